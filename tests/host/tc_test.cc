// Traffic control's shared pieces: the rate estimator's arithmetic driven
// by its own timer, the statistics writer, size and rate tables, the class
// hash growing, the classification walk and the "cgroup" classifier.
#include <gtest/gtest.h>
#include <cstring>
#include <utility>
#include <vector>
#include "net/gen_stats.h"
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/netlink.h"
#include "vorix/pkt_cls.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/timer.h"

namespace {
// Exercises traffic control's helpers with the kernel services they need defined locally. Timers
// are only recorded in armed, and fire runs a callback by hand, so estimator periods pass without
// waiting. Module references are counted in a list, which lets the classifier tests see who holds
// a module. Requests are built as raw netlink attributes in memory and handed straight to the
// functions under test. Both lists live across tests, so each test kills, puts or unregisters what
// it created.
std::vector<timer_list *> armed;
}

extern "C" {
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
void init_timer_key(timer_list *t, const char *, void *) { t->entry.next = nullptr; }
// Returns 1 for a timer already listed and 0 for a new one. Entries are not removed, so a timer
// stays listed after it has fired and can be fired again.
int mod_timer(timer_list *t, unsigned long expires)
{
	t->expires = expires;
	for (timer_list *a : armed)
		if (a == t)
			return 1;
	armed.push_back(t);
	return 0;
}
// Answers as if the lock were held, since the tests do not take it.
int rtnl_is_locked(void) { return 1; }
int init_cgroup_cls(void);
int exit_cgroup_cls(void);
void __rtnl_assert(const char *, int) {}
int cgroup_add_files(cgroup *, cgroup_subsys *, const cftype[], int) { return 0; }
bool cgroup_lock_live_group(cgroup *) { return true; }
void cgroup_unlock(void) {}
// Module references by module: a going module refuses them.
std::vector<std::pair<module *, int>> module_refs;
bool module_going;
// Finds a module's count by address, adding a zero entry at first sight. The reference is good
// only until the next entry is added, because the vector may then move.
int &module_ref_count(module *m)
{
	for (auto &r : module_refs)
		if (r.first == m)
			return r.second;
	module_refs.push_back({m, 0});
	return module_refs.back().second;
}
int try_module_get(module *m)
{
	// A null module stands for code with no owner to hold: it succeeds even while module_going is
	// set.
	if (m && module_going)
		return 0;
	if (m)
		module_ref_count(m)++;
	return 1;
}
void module_put(module *m)
{
	if (m)
		module_ref_count(m)--;
}
}

namespace {

// Runs one period of the timer that serves the interval class of expires.
void fire(unsigned long period)
{
	for (timer_list *t : armed) {
		// Matching on the exact expiry relies on jiffies not moving between arming and firing.
		if (t->expires == jiffies + period) {
			t->function(t->data);
			// Leaves at once, because the callback may arm timers and so change the vector being
			// walked.
			return;
		}
	}
	FAIL() << "no timer armed for " << period;
}

// A TCA_RATE attribute laid out as in a message. The payload is the two bytes of e; pad only fills
// the struct and is not counted in the length.
struct est_attr {
	nla_header h;
	gnet_estimator e;
	u16 pad;
};

est_attr est(int interval, int ewma)
{
	est_attr a{};
	a.h.len = NLA_HDRLEN + 2;
	a.h.type = TCA_RATE;
	a.e.interval = (signed char)interval;
	a.e.ewma_log = (unsigned char)ewma;
	return a;
}

TEST(RateEstimator, RefusesIntervalsOutOfRangeAndShortRequests)
{
	gnet_stats_basic b{};
	gnet_stats_rate_est r{};
	spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
	// The values -3 and 4 lie just outside the accepted intervals, -2 to 3.
	for (int interval : {4, -3, 100}) {
		est_attr a = est(interval, 0);
		EXPECT_EQ(gen_new_estimator(&b, &r, &lock, &a.h), -EINVAL) << interval;
	}
	est_attr a = est(0, 0);
	// One byte short of the two-byte payload.
	a.h.len = NLA_HDRLEN + 1;
	EXPECT_EQ(gen_new_estimator(&b, &r, &lock, &a.h), -EINVAL);
	EXPECT_FALSE(gen_estimator_active(&b, &r));
}

TEST(RateEstimator, SmoothsEachPeriodIntoBytesAndPacketsPerSecond)
{
	struct {
		int interval, ewma;
		u64 bytes;
		u32 packets;
		u32 bps, pps;
	} cases[] = {
		{0, 0, 1000, 10, 1000, 10},   // one second, no smoothing
		{0, 2, 1000, 10, 250, 2},     // a quarter of the new rate counts
		{-2, 0, 250, 5, 1000, 20},    // 250 ms periods
		{3, 0, 8000, 80, 1000, 10},   // 8 s periods
		{1, 1, 4000, 0, 1000, 0},     // half of 2000 B/s
	};
	for (auto &c : cases) {
		gnet_stats_basic b{};
		// Counts from before the estimator started must not enter the rate; only the increase made
		// below does.
		b.bytes = 5000;
		b.packets = 7;
		gnet_stats_rate_est r{};
		spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
		est_attr a = est(c.interval, c.ewma);
		ASSERT_EQ(gen_new_estimator(&b, &r, &lock, &a.h), 0);
		EXPECT_TRUE(gen_estimator_active(&b, &r));
		b.bytes += c.bytes;
		b.packets += c.packets;
		// The period doubles with each interval step: -2 gives 250 ticks, 0 gives 1000, 3 gives
		// 8000. In the second case 10 packets in one second, weighted by a quarter, give 2.5,
		// which is stored as 2.
		fire(250UL << (c.interval + 2));
		EXPECT_EQ(r.bps, c.bps) << c.interval << "/" << c.ewma;
		EXPECT_EQ(r.pps, c.pps) << c.interval << "/" << c.ewma;
		// Must come before b and r go out of scope, since the timer works through these pointers.
		gen_kill_estimator(&b, &r);
		EXPECT_FALSE(gen_estimator_active(&b, &r));
		// A killed estimator no longer writes the record.
		b.bytes += 100000;
		r = {};
		// The timer is still listed, so its callback does run; it just finds nothing to update for
		// this record.
		fire(250UL << (c.interval + 2));
		EXPECT_EQ(r.bps, 0u);
	}
}

TEST(RateEstimator, StartsFromTheCurrentRateAndKeepsSmoothing)
{
	gen_estimator_avg e{};
	gnet_stats_rate_est r{};
	// The average is kept with five fraction bits, so this is 1000 B/s.
	e.avbps = 1000ULL << 5;
	// Three periods at 2000 B/s with weight 1/2: 1500, 1750, 1875.
	u32 want[] = {1500, 1750, 1875};
	u64 bytes = 0;
	for (u32 w : want) {
		// The estimator takes the running total and works out the increase itself. The first round
		// moves 1000 halfway to 2000, giving 1500.
		bytes += 2000;
		gen_estimator_update(&e, 1, 2, bytes, 0, &r);
		EXPECT_EQ(r.bps, w);
	}
}

sk_buff *msg_skb() { return alloc_skb(4096, GFP_KERNEL); }

TEST(StatsWriter, NestsTheCountersAndAppendsTheLegacyRecord)
{
	sk_buff *skb = msg_skb();
	spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
	gnet_dump d;
	gnet_stats_basic b = {1234, 5};
	gnet_stats_rate_est r = {100, 2};
	gnet_stats_queue q = {3, 300, 1, 0, 4};
	// Takes the lock on success and keeps it until gnet_stats_finish_copy, so the counters are
	// copied as one consistent set.
	ASSERT_EQ(gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, &lock, &d), 0);
	EXPECT_TRUE(spin_is_locked(&lock));
	ASSERT_EQ(gnet_stats_copy_basic(&d, &b), 0);
	ASSERT_EQ(gnet_stats_copy_rate_est(&d, &r), 0);
	ASSERT_EQ(gnet_stats_copy_queue(&d, &q), 0);
	ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
	EXPECT_FALSE(spin_is_locked(&lock));

	nla_header *tb[TCA_MAX + 1];
	// Parsing fills tb by attribute type. The nest and the legacy record are siblings at the top
	// level, and the nest is then parsed on its own.
	ASSERT_EQ(nla_parse(tb, TCA_MAX, (nla_header *)skb->data, (int)skb->len, nullptr), 0);
	ASSERT_TRUE(tb[TCA_STATS2] && tb[TCA_STATS]);
	nla_header *st[TCA_STATS_APP + 1];
	ASSERT_EQ(nla_parse(st, TCA_STATS_APP, (nla_header *)nla_data(tb[TCA_STATS2]), nla_len(tb[TCA_STATS2]),
			    nullptr),
		  0);
	ASSERT_TRUE(st[TCA_STATS_BASIC] && st[TCA_STATS_RATE_EST] && st[TCA_STATS_QUEUE]);
	EXPECT_EQ(nla_len(st[TCA_STATS_BASIC]), 16);
	gnet_stats_basic_wire w;
	// Copied out, because attribute data is only promised four-byte alignment.
	memcpy(&w, nla_data(st[TCA_STATS_BASIC]), sizeof(w));
	EXPECT_EQ(w.bytes, 1234u);
	EXPECT_EQ(w.packets, 5u);
	// The padding travels in the message too, so it must be zero rather than leftover memory.
	EXPECT_EQ(w.pad, 0u);
	ASSERT_EQ(nla_len(tb[TCA_STATS]), (int)sizeof(tc_stats));
	tc_stats old;
	memcpy(&old, nla_data(tb[TCA_STATS]), sizeof(old));
	EXPECT_EQ(old.bytes, 1234u);
	EXPECT_EQ(old.packets, 5u);
	EXPECT_EQ(old.bps, 100u);
	EXPECT_EQ(old.drops, 1u);
	EXPECT_EQ(old.overlimits, 4u);
	EXPECT_EQ(old.backlog, 300u);
	EXPECT_EQ(old.qlen, 3u);
	kfree_skb(skb);
}

TEST(StatsWriter, NoRoomForTheNestFailsWithTheLockReleased)
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	// Leaves two bytes, less than one attribute header.
	skb_put(skb, skb_tailroom(skb) - 2);
	spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
	gnet_dump d;
	// On failure the lock is already dropped, so the caller must not go on to finish the dump.
	EXPECT_EQ(gnet_stats_start_copy(skb, TCA_STATS2, &lock, &d), -1);
	EXPECT_FALSE(spin_is_locked(&lock));
	kfree_skb(skb);
}

// A TCA_STAB nest with a spec and n data entries.
struct stab_req {
	unsigned char buf[256];
	// Points into this object, so the request must outlive its use.
	nla_header *attr() { return (nla_header *)buf; }
};

// Builds the outer header, then the spec, then the optional data, with off as the running end.
// Each inner length excludes its padding while off is rounded up: four entries give a length of 4
// + 8 = 12.
stab_req stab(const tc_sizespec &s, std::vector<u16> data)
{
	stab_req r{};
	auto *outer = (nla_header *)r.buf;
	auto *base = (nla_header *)(r.buf + NLA_HDRLEN);
	base->type = TCA_STAB_BASE;
	base->len = (u16)(NLA_HDRLEN + sizeof(s));
	memcpy(nla_data(base), &s, sizeof(s));
	int off = NLA_HDRLEN + NLA_ALIGN(base->len);
	if (!data.empty()) {
		auto *d = (nla_header *)(r.buf + off);
		d->type = TCA_STAB_DATA;
		d->len = (u16)(NLA_HDRLEN + data.size() * 2);
		memcpy(nla_data(d), data.data(), data.size() * 2);
		off += NLA_ALIGN(d->len);
	}
	outer->type = TCA_STAB;
	outer->len = (u16)off;
	return r;
}

TEST(SizeTable, RefusesDataThatDisagreesWithTheSpec)
{
	tc_sizespec s{};
	// The spec announces three entries; one request carries four and the other carries none.
	s.tsize = 3;
	stab_req four = stab(s, {1, 2, 3, 4});
	EXPECT_EQ(PTR_ERR(qdisc_get_stab(four.attr())), -EINVAL);
	stab_req none = stab(s, {});
	EXPECT_EQ(PTR_ERR(qdisc_get_stab(none.attr())), -EINVAL);
}

TEST(SizeTable, EqualRequestsShareOneTableAndLengthsFollowIt)
{
	tc_sizespec s{};
	s.cell_log = 6;  // 64-byte cells
	s.size_log = 2;
	s.overhead = 10;
	s.tsize = 4;
	stab_req r = stab(s, {1, 2, 3, 4});
	qdisc_size_table *a = qdisc_get_stab(r.attr());
	ASSERT_FALSE(IS_ERR(a));
	qdisc_size_table *b = qdisc_get_stab(r.attr());
	// An equal request yields the same table with one more reference, so each get needs its own
	// put.
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->refcnt, 2);
	struct {
		unsigned pkt, want;
	} cases[] = {
		{0, 1 << 2},        // 10 bytes: slot 0
		{60, 2 << 2},       // 70 bytes: slot 1
		{250, 5 << 2},      // slot 4, past the table: last * 1 + entry 0
		{500, 8 << 2},      // slot 7: last * 1 + entry 3
	};
	// The slot is the length plus overhead, shifted down by cell_log. Beyond the table, whole
	// multiples of its last entry are added: 500 + 10 falls in slot 7, and 7 is one full table of
	// 4 plus slot 3, so 4 + 4 = 8, then shifted by size_log to 32.
	for (auto &c : cases)
		EXPECT_EQ(qdisc_stab_len(c.pkt, a), c.want) << c.pkt;
	qdisc_put_stab(b);
	qdisc_put_stab(a);

	tc_sizespec plain{};
	// With no entries only the overhead applies: 1000 - 100 is 900, while 40 - 100 would be
	// negative and is raised to 1.
	plain.overhead = -100;
	stab_req p = stab(plain, {});
	qdisc_size_table *t = qdisc_get_stab(p.attr());
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(qdisc_stab_len(1000, t), 900u);
	EXPECT_EQ(qdisc_stab_len(40, t), 1u);  // never below one byte
	qdisc_put_stab(t);
}

TEST(RateTable, NeedsAFullTableAndSharesEqualSpecs)
{
	struct {
		nla_header h;
		u32 data[256];
	} tab{};
	tab.h.len = NLA_HDRLEN + TC_RTAB_SIZE;
	tc_ratespec r{};
	r.cell_log = 3;
	r.rate = 125000;
	// Without a table the request can only share an existing one, and none with this spec exists
	// yet.
	EXPECT_EQ(qdisc_get_rtab(&r, nullptr), nullptr);
	// One entry short of the full 256.
	tab.h.len = NLA_HDRLEN + TC_RTAB_SIZE - 4;
	EXPECT_EQ(qdisc_get_rtab(&r, &tab.h), nullptr);
	tab.h.len = NLA_HDRLEN + TC_RTAB_SIZE;
	tc_ratespec zero = r;
	zero.rate = 0;
	EXPECT_EQ(qdisc_get_rtab(&zero, &tab.h), nullptr);
	qdisc_rate_table *a = qdisc_get_rtab(&r, &tab.h);
	ASSERT_NE(a, nullptr);
	// The same call that failed above now succeeds, because the spec matches the table just
	// created.
	EXPECT_EQ(qdisc_get_rtab(&r, nullptr), a);
	EXPECT_EQ(a->refcnt, 2);
	qdisc_put_rtab(a);
	qdisc_put_rtab(a);
}

TEST(ClassHash, GrowsPastThreeQuartersAndStillFindsEveryClass)
{
	Qdisc_class_hash h;
	ASSERT_EQ(qdisc_class_hash_init(&h), 0);
	EXPECT_EQ(h.hashsize, 4u);
	Qdisc_class_common cl[4];
	for (u32 i = 0; i < 4; i++) {
		cl[i].classid = TC_H_MAKE(0x10000U, i + 1);
		qdisc_class_hash_insert(&h, &cl[i]);
		qdisc_class_hash_grow(nullptr, &h);
		// Three classes in four buckets are exactly three quarters and do not grow the table; the
		// fourth exceeds that and doubles it.
		EXPECT_EQ(h.hashsize, i < 3 ? 4u : 8u) << i;
	}
	// Growing moves the classes to new buckets, so each one is looked up again afterwards.
	for (auto &c : cl)
		EXPECT_EQ(qdisc_class_find(&h, c.classid), &c);
	qdisc_class_hash_remove(&h, &cl[2]);
	EXPECT_EQ(qdisc_class_find(&h, cl[2].classid), nullptr);
	EXPECT_EQ(h.hashelems, 3u);
	qdisc_class_hash_destroy(&h);
}

// A classifier kind that answers a fixed class, or refuses (-1).
int fixed_classify(sk_buff *, tcf_proto *tp, tcf_result *res)
{
	// The pointer itself carries the number; it is not followed.
	auto v = (long)tp->data;
	if (v < 0)
		return -1;
	res->classid = (u32)v;
	return 0;
}

TEST(Classify, FirstMatchingFilterOfTheProtocolOrAnyWins)
{
	// Packets and filters hold the protocol in network byte order, hence the swaps.
	u16 ip = __builtin_bswap16(0x0800), arp = __builtin_bswap16(0x0806), all = __builtin_bswap16(0x0003);
	tcf_proto f[3] = {};
	f[0] = {.next = &f[1], .classify = fixed_classify, .protocol = arp, .data = (void *)1L};
	f[1] = {.next = &f[2], .classify = fixed_classify, .protocol = all, .data = (void *)-1L};
	f[2] = {.next = nullptr, .classify = fixed_classify, .protocol = all, .data = (void *)3L};
	struct {
		u16 proto;
		u32 want;
	} cases[] = {{arp, 1}, {ip, 3}};
	// The ARP packet stops at the first filter. The IP packet skips it, is refused by the second,
	// and the walk goes on to the third, which answers 3.
	for (auto &c : cases) {
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb->protocol = c.proto;
		tcf_result res{};
		EXPECT_EQ(tc_classify(skb, f, &res), 0);
		EXPECT_EQ(res.classid, c.want);
		kfree_skb(skb);
	}
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb->protocol = ip;
	tcf_result res{};
	// Now both filters that accept any protocol refuse, so the walk ends without a match.
	f[2].data = (void *)-1L;
	EXPECT_EQ(tc_classify(skb, f, &res), -1);
	kfree_skb(skb);
}

TEST(Classify, AutomaticPriorityFallsBelowTheNextFilter)
{
	EXPECT_EQ(tcf_auto_prio(nullptr), 0xC0000000U);
	tcf_proto next{};
	// The priority sits in the upper 16 bits, so the step from 5 to 4 is one unit of that half.
	next.prio = TC_H_MAKE(0x00050000U, 0);
	EXPECT_EQ(tcf_auto_prio(&next), 0x00040000U);
}

int kind_destroys;
void count_destroy(tcf_proto *) { kind_destroys++; }

// A kind in use keeps its module; one whose module is going is not found.
TEST(ClassifierKinds, LookupHoldsTheModuleUntilTheFilterIsDestroyed)
{
	// Static, because module_refs keeps this address after the test ends.
	static module owner_mod;
	static tcf_proto_ops owned = {.next = nullptr, .kind = "ktowned", .destroy = count_destroy, .owner = &owner_mod};
	ASSERT_EQ(register_tcf_proto_ops(&owned), 0);
	struct {
		nla_header h;
		char name[8];
	} kind = {{sizeof(kind), TCA_KIND}, "ktowned"};
	const tcf_proto_ops *ops = tcf_proto_lookup_ops(&kind.h);
	ASSERT_EQ(ops, &owned);
	EXPECT_EQ(module_ref_count(&owner_mod), 1);
	// Allocated rather than local, as tcf_destroy takes over the filter: it calls the kind's
	// destroy and gives back the module reference taken by the lookup.
	auto *tp = (tcf_proto *)kzalloc(sizeof(tcf_proto), GFP_KERNEL);
	tp->ops = ops;
	tcf_destroy(tp);
	EXPECT_EQ(kind_destroys, 1);
	EXPECT_EQ(module_ref_count(&owner_mod), 0);

	module_going = true;
	// The kind is still registered, but its module can't be held, so the lookup reports nothing
	// and leaves no reference behind.
	EXPECT_EQ(tcf_proto_lookup_ops(&kind.h), nullptr);
	module_going = false;
	EXPECT_EQ(module_ref_count(&owner_mod), 0);
	EXPECT_EQ(unregister_tcf_proto_ops(&owned), 0);
}

// Only the address of css is handed over, and the classifier reads the class from the memory
// behind it, so this layout must match the classifier's own.
struct cls_state {
	cgroup_subsys_state css;
	u32 classid;
};

TEST(CgroupClassifier, ClassifiesOnlyStraightFromTheSendingTask)
{
	char buf[16] = {};
	auto *k = (nla_header *)buf;
	// Seven bytes are the six letters and the terminator.
	k->len = NLA_HDRLEN + 7;
	k->type = TCA_KIND;
	memcpy(buf + NLA_HDRLEN, "cgroup", 7);
	// The kind registers itself at start-up; here by hand.
	ASSERT_EQ(init_cgroup_cls(), 0);
	// A kind name can be registered only once.
	EXPECT_EQ(init_cgroup_cls(), -EEXIST);
	const tcf_proto_ops *ops = tcf_proto_lookup_ops(k);
	ASSERT_NE(ops, nullptr);

	static css_set cs{};
	static cls_state st{};
	st.classid = 0x10002;
	// Kept so that the task's real groups can be put back at the end; later tests share init_task.
	css_set *old = init_task.cgroups;
	cs.subsys[net_cls_subsys_id] = &st.css;
	init_task.cgroups = &cs;

	Qdisc q{};
	spin_lock_init(&q.root_lock);
	tcf_proto tp{};
	tp.q = &q;
	tp.ops = ops;
	tp.classify = ops->classify;
	tp.protocol = __builtin_bswap16(0x0003);
	// Options carrying an action are refused; a plain request creates the head.
	struct {
		nla_header opt;
		nla_header act;
	} withact{{2 * NLA_HDRLEN, TCA_OPTIONS}, {NLA_HDRLEN, TCA_CGROUP_ACT}};
	nla_header *tca[TCA_MAX + 1] = {};
	unsigned long fh = 0;
	EXPECT_EQ(ops->change(&tp, 0, 1, tca, &fh), -EINVAL);  // no options
	tca[TCA_OPTIONS] = &withact.opt;
	EXPECT_EQ(ops->change(&tp, 0, 0, tca, &fh), -EINVAL);  // no handle
	// The refusal must leave no head behind, or the plain request with the same handle would not
	// be a first creation.
	EXPECT_EQ(ops->change(&tp, 0, 1, tca, &fh), -EOPNOTSUPP);
	nla_header empty = {NLA_HDRLEN, TCA_OPTIONS};
	tca[TCA_OPTIONS] = &empty;
	EXPECT_EQ(ops->change(&tp, 0, 1, tca, &fh), 0);
	// Once the head exists with handle 1, another handle does not match it.
	EXPECT_EQ(ops->change(&tp, 0, 2, tca, &fh), -ENOENT);

	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	struct {
		int bh_levels;
		u32 classid;
		int want;
	} cases[] = {
		{0, 0x10002, -1},  // not through the transmit path's bottom-half section
		{1, 0x10002, 0},   // a task's own send
		{2, 0x10002, -1},  // softirq: forwarded or timer-driven
		{1, 0, -1},        // the group has no class
	};
	for (auto &c : cases) {
		st.classid = c.classid;
		// Sets the bottom-half nesting the classifier looks at. One level is what a task's own
		// transmit adds; a second means the send began inside a softirq.
		preempt_count_set(c.bh_levels * SOFTIRQ_OFFSET);
		tcf_result res{};
		EXPECT_EQ(tc_classify(skb, &tp, &res), c.want) << c.bh_levels << " " << c.classid;
		// The result is only meaningful on a match.
		if (c.want == 0) {
			EXPECT_EQ(res.classid, c.classid);
		}
		// Put back at once, so that the code after the loop does not run as if inside a softirq.
		preempt_count_set(0);
	}
	kfree_skb(skb);
	// Single deletion is not offered; destroying the whole filter is the way to release the head.
	EXPECT_EQ(ops->delete_(&tp, 1), -EOPNOTSUPP);
	ops->destroy(&tp);
	init_task.cgroups = old;
	// Unregistered last, after the filter that uses the kind is gone, and the name can then no
	// longer be found.
	EXPECT_EQ(exit_cgroup_cls(), 0);
	EXPECT_EQ(tcf_proto_lookup_ops(k), nullptr);
}

} // namespace
