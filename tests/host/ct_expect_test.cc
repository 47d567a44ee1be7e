// Expectations and helpers over host entries: table sizing, insertion
// with its clash, class and table limits, the consuming lookup, timeouts,
// and the helper registry and its scrubbing on unregistration.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <set>
#include <string>
#include <vector>
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/netfilter/nf_conntrack_helper.h"
#include "net/net_namespace.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/percpu.h"
#include "vorix/rtnetlink.h"

// Builds connection entries by hand and runs the expectation, helper and extension code on them,
// with timers, logging and allocation replaced by small stubs. The fixture sets up both tables and
// registers one helper on port 2121; a test then makes an entry, gives it the helper through
// helped(), adds expectations with relate() and looks them up with tuples from back(). State is
// shared through test_ns, test_stat, armed and jiffies, which SetUp resets. Entries are locals of
// the test body, so they drop their expectations before TearDown takes the tables down.
struct net init_net;
list_head net_namespace_list;
volatile unsigned long jiffies;

namespace {
netns_ct test_ns;
ip_conntrack_stat test_stat;
// Membership is what "pending" means here: add_timer and mod_timer insert, del_timer and fire()
// erase.
std::set<timer_list *> armed;
std::vector<std::string> logged;
} // namespace

extern "C" {
netns_ct *nf_ct_pernet(const net *) { return &test_ns; }
unsigned int nf_conntrack_htable_size;
DEFINE_SPINLOCK(nf_conntrack_lock);
unsigned long __per_cpu_offset[NR_CPUS];
int param_set_uint(const char *, param_entry *) { return 0; }
int param_get_uint(char *, param_entry *) { return 0; }
// As the kernel's: the old block stays for the caller to free, and what
// was not copied is left unset.
void *__krealloc(const void *p, size_t n, gfp_t)
{
	// Counts the block's usable size, not the size once asked for, so a block moves only when it
	// really cannot hold n.
	size_t have = p ? malloc_usable_size((void *)p) : 0;
	if (have >= n)
		return (void *)p;
	void *q = malloc(n);
	if (q) {
		// The fill makes memory that the caller forgot to clear show up in the tests that count
		// zero bytes.
		memset(q, 0xee, n);
		if (p)
			memcpy(q, p, have);
	}
	return q;
}
nf_ct_nulls_head *nf_ct_alloc_hashtable(unsigned int *sizep, int *vmalloced, bool)
{
	*sizep = (*sizep + 511) / 512 * 512;
	*vmalloced = 0;
	return (nf_ct_nulls_head *)calloc(*sizep, sizeof(nf_ct_nulls_head));
}
void nf_ct_free_hashtable(nf_ct_nulls_head *hash, int, unsigned int) { free(hash); }
void init_timer_key(timer_list *timer, const char *, void *) { timer->entry.next = nullptr; }
void add_timer(timer_list *timer) { armed.insert(timer); }
int mod_timer(timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	// The result is 1 if the timer was already pending and 0 if this call armed it.
	return !armed.insert(timer).second;
}
// Returns 0 for a timer that is not pending, which tells the caller that the handler has the
// removal in hand.
int del_timer(timer_list *timer) { return (int)armed.erase(timer); }
bool net_ratelimit(void) { return true; }
int printk(const char *fmt, ...)
{
	// Keeps the bare format without expanding it, so tests can match its literal text only.
	logged.push_back(fmt);
	return 0;
}
void rtnl_lock(void) {}
void rtnl_unlock(void) {}
void synchronize_rcu(void) {}
void rcu_barrier(void) {}
}

namespace {

// Fires a pending timer the way the timer wheel would.
void fire(timer_list *t)
{
	// Taken off before the handler runs, so that the handler finds its own timer no longer
	// pending.
	ASSERT_TRUE(armed.erase(t));
	t->function(t->data);
}

// A TCP connection over IPv4 with both tuples filled in. Addresses are given as raw network-order
// words, ports in host order.
struct entry {
	nf_conn ct{};
	entry(u32 src, u32 dst, u16 dport, bool confirmed = true)
	{
		atomic_set(&ct.use, 1);
		ct.ct_net = &init_net;
		nf_ct_tuple &o = ct.tuplehash[0].tuple;
		o.src.l3num = 2;
		o.src.u3.ip = src;
		o.dst.u3.ip = dst;
		o.src.u.all = htons(40000);
		o.dst.u.all = htons(dport);
		o.dst.protonum = 6;
		// The reply is the original with its ends swapped, so a connection to port 2121 has 2121
		// as its reply source port, which is what the helper is matched on.
		nf_ct_tuple &r = ct.tuplehash[1].tuple;
		r = o;
		r.src.u3.ip = dst;
		r.dst.u3.ip = src;
		r.src.u.all = o.dst.u.all;
		r.dst.u.all = o.src.u.all;
		r.dst.dir = 1;
		if (confirmed)
			ct.status |= CTS_CONFIRMED;
	}
	~entry()
	{
		// As the entry's destruction does.
		nf_ct_remove_expectations(&ct);
		// The extension area holds the helper data with the list of expectations, so it can go
		// only after they are removed.
		kfree(ct.ext);
	}
};

// Class 0 allows one expectation per master for 30 seconds; in class 1 a maximum of 0 means no
// limit.
nf_conntrack_expect_policy policy[2] = {{.max_expected = 1, .timeout = 30}, {.max_expected = 0, .timeout = 5}};
// expect_class_max is the highest class index, not a count: 1 here for two policies.
nf_ct_helper_def helper = {.name = "exptest", .expect_policy = policy, .expect_class_max = 1};

class CtExpect : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(&test_ns, 0, sizeof(test_ns));
		test_ns.stat = &test_stat;
		// A nulls list ends in a marker, not a null pointer, so the zeroes left by memset would
		// not end a walk.
		test_ns.unconfirmed.first = nf_ct_nulls_marker(1u << 30);
		memset(&test_stat, 0, sizeof(test_stat));
		armed.clear();
		logged.clear();
		jiffies = 1000;
		// Zero makes the init call work out the size from the connection buckets; a size left from
		// an earlier test would be kept.
		nf_ct_expect_hsize = 0;
		nf_conntrack_htable_size = 1024;
		ASSERT_EQ(nf_conntrack_helper_init(), 0);
		ASSERT_EQ(nf_conntrack_expect_init(&init_net), 0);
		helper.tuple.src.l3num = 2;
		helper.tuple.dst.protonum = 6;
		helper.tuple.src.u.all = htons(2121);
		ASSERT_EQ(nf_conntrack_helper_register(&helper), 0);
		// A ring with init_net as its one member, so that a walk over all namespaces, as on
		// unregistering a helper, reaches test_ns.
		net_namespace_list.next = net_namespace_list.prev = &init_net.list;
		init_net.list.next = init_net.list.prev = &net_namespace_list;
	}
	void TearDown() override
	{
		// The unregistration test has already removed the helper, and it must not be removed
		// twice.
		if (nf_ct_helper_count)
			nf_conntrack_helper_unregister(&helper);
		nf_conntrack_expect_fini(&init_net);
		nf_conntrack_helper_fini();
	}
	// A master whose reply source is the helper's port gets the helper
	// (before it is confirmed, as a new connection does).
	void helped(entry &m)
	{
		// The whole status is saved and put back, so an entry built unconfirmed stays unconfirmed.
		unsigned long status = m.ct.status;
		m.ct.status &= ~CTS_CONFIRMED;
		ASSERT_EQ(__nf_ct_try_assign_helper(&m.ct, GFP_ATOMIC), 0);
		m.ct.status = status;
		ASSERT_NE(nfct_help(&m.ct), nullptr);
		ASSERT_EQ(nfct_help(&m.ct)->helper, &helper);
	}
	// Expects a connection from the master's server to its client, both read from the reply tuple.
	// The caller owns one use of the result and must put it.
	nf_conntrack_expect *make(entry &m, u16 dport, unsigned int class_ = 0, bool with_src_port = false)
	{
		nf_conntrack_expect *e = nf_ct_expect_alloc(&m.ct);
		nf_inet_addr s{}, d{};
		s.ip = m.ct.tuplehash[1].tuple.src.u3.ip;
		d.ip = m.ct.tuplehash[1].tuple.dst.u3.ip;
		__be16 dp = htons(dport), sp = htons(20);
		nf_ct_expect_init(e, class_, 2, &s, &d, 6, with_src_port ? &sp : nullptr, &dp);
		return e;
	}
	// With out set, the caller keeps its use and must put it. Otherwise the use is dropped here: a
	// linked expectation lives on through its table and timer, and a refused one is freed.
	int relate(entry &m, u16 dport, unsigned int class_ = 0, nf_conntrack_expect **out = nullptr)
	{
		nf_conntrack_expect *e = make(m, dport, class_);
		int ret = nf_ct_expect_related(e);
		if (out)
			*out = e;
		else
			nf_ct_expect_put(e);
		return ret;
	}
	// The tuple of the server's connection back to the client's port.
	static nf_ct_tuple back(const entry &m, u16 dport, u16 sport = 20)
	{
		nf_ct_tuple t{};
		t.src.l3num = 2;
		t.src.u3.ip = m.ct.tuplehash[1].tuple.src.u3.ip;
		t.dst.u3.ip = m.ct.tuplehash[1].tuple.dst.u3.ip;
		t.src.u.all = htons(sport);
		t.dst.u.all = htons(dport);
		t.dst.protonum = 6;
		return t;
	}
};

TEST_F(CtExpect, TableSizedFromConnectionBuckets)
{
	// 1024 connection buckets: 4 expectation buckets asked, 512 made, limit 16.
	EXPECT_EQ(nf_ct_expect_hsize, 512u);
	EXPECT_EQ(nf_ct_expect_max, 16u);
	nf_conntrack_expect_fini(&init_net);
	nf_ct_expect_hsize = 0;
	// 16384 / 256 asks for 64 buckets and the limit is four times that, 256. It follows the
	// buckets asked for, not the 512 the allocator rounds up to.
	nf_conntrack_htable_size = 16384;
	ASSERT_EQ(nf_conntrack_expect_init(&init_net), 0);
	EXPECT_EQ(nf_ct_expect_max, 256u);
	EXPECT_EQ(nf_ct_expect_hsize, 512u);
	nf_conntrack_expect_fini(&init_net);
	nf_ct_expect_hsize = 0;
	// 100 / 256 is 0, which is raised to one bucket, so the limit is 4.
	nf_conntrack_htable_size = 100;
	ASSERT_EQ(nf_conntrack_expect_init(&init_net), 0);
	EXPECT_EQ(nf_ct_expect_max, 4u) << "at least one bucket";
}

TEST_F(CtExpect, InitFillsTupleAndMask)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	nf_conntrack_expect *e = make(m, 3000, 0, false);
	EXPECT_EQ(e->tuple.src.u3.ip, 0x0200000au);
	// An IPv4 address fills just the first of the mask's words; the rest stay zero and are not
	// compared.
	EXPECT_EQ(e->mask.src_u3.all[0], 0xFFFFFFFFu);
	EXPECT_EQ(e->mask.src_u3.all[1], 0u);
	// No source port was given, so its mask is zero and any port matches.
	EXPECT_EQ(e->mask.src_u_all, 0);
	EXPECT_EQ(e->tuple.dst.u.all, htons(3000));
	EXPECT_EQ(e->master, &m.ct);
	EXPECT_EQ(atomic_read(&e->use), 1);
	nf_ct_expect_put(e);
	e = make(m, 3000, 0, true);
	EXPECT_EQ(e->mask.src_u_all, 0xFFFF);
	nf_ct_expect_put(e);
}

TEST_F(CtExpect, ConnectionBackConsumesExpectation)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	ASSERT_EQ(relate(m, 3000), 0);
	EXPECT_EQ(test_ns.expect_count, 1u);
	EXPECT_EQ(test_stat.expect_create, 1u);
	EXPECT_EQ(nfct_help(&m.ct)->expecting[0], 1);
	// Any source port (no value mask); a different destination port misses.
	nf_ct_tuple miss = back(m, 3001);
	EXPECT_EQ(nf_ct_find_expectation(&init_net, &miss), nullptr);
	nf_ct_tuple other_src = back(m, 3000);
	other_src.src.u3.ip = 0x0900000a;
	EXPECT_EQ(nf_ct_find_expectation(&init_net, &other_src), nullptr) << "the source address is masked in";
	nf_ct_tuple t = back(m, 3000, 12345);
	// This lookup takes a use but leaves the expectation in place. Two calls take two uses, both
	// given back through found.
	EXPECT_NE(nf_ct_expect_find_get(&init_net, &t), nullptr);
	nf_conntrack_expect *found = nf_ct_expect_find_get(&init_net, &t);
	nf_ct_expect_put(found);
	nf_ct_expect_put(found);
	// This lookup unlinks what it finds and leaves the caller one use, put at the end of the test.
	nf_conntrack_expect *e = nf_ct_find_expectation(&init_net, &t);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->master, &m.ct);
	EXPECT_EQ(test_ns.expect_count, 0u);
	EXPECT_EQ(test_stat.expect_delete, 1u);
	EXPECT_EQ(nfct_help(&m.ct)->expecting[0], 0);
	EXPECT_TRUE(armed.empty()) << "its timer was stopped";
	EXPECT_EQ(nf_ct_find_expectation(&init_net, &t), nullptr) << "used once";
	nf_ct_expect_put(e);
}

TEST_F(CtExpect, UnconfirmedMasterIsNotMatched)
{
	entry m(0x0100000a, 0x0200000a, 2121, false);
	helped(m);
	ASSERT_EQ(relate(m, 3000), 0);
	nf_ct_tuple t = back(m, 3000);
	// The tuple matches, but a master not yet confirmed must not gain related connections; the
	// expectation is kept for later.
	EXPECT_EQ(nf_ct_find_expectation(&init_net, &t), nullptr);
	EXPECT_EQ(test_ns.expect_count, 1u) << "still there";
	m.ct.status |= CTS_CONFIRMED;
	nf_conntrack_expect *e = nf_ct_find_expectation(&init_net, &t);
	ASSERT_NE(e, nullptr);
	nf_ct_expect_put(e);
}

TEST_F(CtExpect, PermanentAndInactive)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	nf_conntrack_expect *e;
	ASSERT_EQ(relate(m, 3000, 1, &e), 0);
	e->flags |= NF_CT_EXPECT_PERMANENT;
	nf_ct_tuple t = back(m, 3000);
	for (int i = 0; i < 3; i++) {
		// A permanent expectation stays linked, so each hit takes a fresh use that has to be put.
		nf_conntrack_expect *f = nf_ct_find_expectation(&init_net, &t);
		ASSERT_EQ(f, e);
		nf_ct_expect_put(f);
	}
	EXPECT_EQ(test_ns.expect_count, 1u);
	// Inactive wins over permanent: the entry stays in the table but is no longer found.
	e->flags |= NF_CT_EXPECT_INACTIVE;
	EXPECT_EQ(nf_ct_find_expectation(&init_net, &t), nullptr);
	nf_ct_expect_put(e);
}

TEST_F(CtExpect, SameExpectationAgainExtendsTimeout)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	nf_conntrack_expect *first;
	ASSERT_EQ(relate(m, 3000, 0, &first), 0);
	EXPECT_EQ(first->timeout.expires, 1000u + 30 * HZ);
	jiffies = 5000;
	// The equal expectation is not inserted; it restarts the first one's timer from jiffies 5000,
	// so the count and expect_create stay at 1.
	ASSERT_EQ(relate(m, 3000), 0);
	EXPECT_EQ(test_ns.expect_count, 1u);
	EXPECT_EQ(test_stat.expect_create, 1u);
	EXPECT_EQ(first->timeout.expires, 5000u + 30 * HZ);
	nf_ct_expect_put(first);
}

TEST_F(CtExpect, ClashingExpectationIsBusy)
{
	entry m1(0x0100000a, 0x0200000a, 2121);
	entry m2(0x0300000a, 0x0200000a, 2121);
	helped(m1);
	helped(m2);
	ASSERT_EQ(relate(m1, 3000), 0);
	// Another master expecting the same destination from the same server.
	nf_conntrack_expect *e = nf_ct_expect_alloc(&m2.ct);
	// Filled in by hand because make() would use m2's own client address, and the two would not
	// clash.
	nf_inet_addr s{}, d{};
	s.ip = 0x0200000a;
	d.ip = 0x0100000a;
	__be16 dp = htons(3000);
	nf_ct_expect_init(e, 0, 2, &s, &d, 6, nullptr, &dp);
	EXPECT_EQ(nf_ct_expect_related(e), -EBUSY);
	// From any source it still overlaps.
	nf_ct_expect_init(e, 0, 2, nullptr, &d, 6, nullptr, &dp);
	// A refused expectation is not linked, so the same object could be filled in again for this
	// second try.
	EXPECT_EQ(nf_ct_expect_related(e), -EBUSY);
	nf_ct_expect_put(e);
	EXPECT_EQ(test_ns.expect_count, 1u);
}

TEST_F(CtExpect, ClassLimitEvictsOldest)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	nf_conntrack_expect *old;
	ASSERT_EQ(relate(m, 3000, 0, &old), 0);
	// The class limit is 1, so adding 3001 pushes out 3000 instead of failing, and expecting[0]
	// stays at 1.
	ASSERT_EQ(relate(m, 3001), 0);
	EXPECT_EQ(test_ns.expect_count, 1u);
	EXPECT_EQ(nfct_help(&m.ct)->expecting[0], 1);
	nf_ct_tuple t0 = back(m, 3000), t1 = back(m, 3001);
	EXPECT_EQ(nf_ct_expect_find_get(&init_net, &t0), nullptr) << "the older one went";
	nf_conntrack_expect *e = nf_ct_expect_find_get(&init_net, &t1);
	ASSERT_NE(e, nullptr);
	nf_ct_expect_put(e);
	EXPECT_EQ(atomic_read(&old->use), 1) << "only the caller's use is left";
	nf_ct_expect_put(old);
	// Class 1 has no limit, so other classes do not evict.
	ASSERT_EQ(relate(m, 4000, 1), 0);
	ASSERT_EQ(relate(m, 4001, 1), 0);
	// One from class 0 and two from class 1.
	EXPECT_EQ(test_ns.expect_count, 3u);
}

TEST_F(CtExpect, NamespaceLimitRefuses)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	// Class 1 has no limit of its own, so the 16 ports from 5000 to 5015 fill the namespace and
	// the next one meets the table limit.
	for (u16 p = 0; p < 16; p++)
		ASSERT_EQ(relate(m, (u16)(5000 + p), 1), 0);
	EXPECT_EQ(relate(m, 6000, 1), -EMFILE);
	ASSERT_FALSE(logged.empty());
	EXPECT_NE(logged.back().find("nf_conntrack: expectation table full"), std::string::npos);
	EXPECT_EQ(test_ns.expect_count, 16u);
}

TEST_F(CtExpect, MasterWithoutHelperIsShutDown)
{
	entry m(0x0100000a, 0x0200000a, 80, false);
	// Called directly because helped() insists on finding a helper. Having none is not an error
	// here, so the result is still 0.
	ASSERT_EQ(__nf_ct_try_assign_helper(&m.ct, GFP_ATOMIC), 0);
	EXPECT_EQ(nfct_help(&m.ct), nullptr) << "no helper for port 80";
	EXPECT_EQ(relate(m, 3000), -ESHUTDOWN);
	EXPECT_EQ(test_ns.expect_count, 0u);
}

TEST_F(CtExpect, TimeoutUnlinks)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	nf_conntrack_expect *e;
	ASSERT_EQ(relate(m, 3000, 0, &e), 0);
	EXPECT_EQ(atomic_read(&e->use), 3) << "caller, table and timer";
	// Drops the table's and the timer's uses, leaving the caller's.
	fire(&e->timeout);
	EXPECT_EQ(test_ns.expect_count, 0u);
	EXPECT_EQ(nfct_help(&m.ct)->expecting[0], 0);
	EXPECT_EQ(atomic_read(&e->use), 1);
	nf_ct_expect_put(e);
	// A timer that already ran out cannot be stopped: the lookup misses.
	ASSERT_EQ(relate(m, 3001, 0, &e), 0);
	// Off the pending set with its handler not yet run, as when a lookup comes between the expiry
	// and the handler. del_timer then returns 0 and the lookup must leave the expectation alone.
	armed.erase(&e->timeout);
	nf_ct_tuple t = back(m, 3001);
	EXPECT_EQ(nf_ct_find_expectation(&init_net, &t), nullptr);
	// The late handler does the unlinking. Without it the expectation would outlive m, since
	// removal by the master also passes over timers it cannot stop.
	e->timeout.function(e->timeout.data);
	nf_ct_expect_put(e);
}

TEST_F(CtExpect, MasterGoingRemovesItsExpectations)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	ASSERT_EQ(relate(m, 3000, 1), 0);
	ASSERT_EQ(relate(m, 3001, 1), 0);
	nf_conntrack_expect *e;
	ASSERT_EQ(relate(m, 3002, 0, &e), 0);
	// Removes this one expectation and gives up its table and timer uses; the two in class 1 stay.
	nf_ct_unexpect_related(e);
	EXPECT_EQ(test_ns.expect_count, 2u);
	EXPECT_EQ(atomic_read(&e->use), 1);
	nf_ct_expect_put(e);
	// The entry's destructor calls this again and finds the list empty.
	nf_ct_remove_expectations(&m.ct);
	EXPECT_EQ(test_ns.expect_count, 0u);
	EXPECT_TRUE(armed.empty());
	EXPECT_TRUE(hlist_empty(&nfct_help(&m.ct)->expectations));
}

TEST_F(CtExpect, HelperFoundByServerPortAndName)
{
	entry m(0x0100000a, 0x0200000a, 2121);
	helped(m);
	// Dirties the private area so that the clearing on reassignment can be seen.
	memset(nfct_help(&m.ct)->help.data, 0xAA, 32);
	m.ct.status = 0;
	ASSERT_EQ(__nf_ct_try_assign_helper(&m.ct, GFP_ATOMIC), 0);
	EXPECT_EQ(nfct_help(&m.ct)->help.data[31], 0) << "reassigning clears the private area";
	// The reply tuple's source port changed away from 2121 (NAT, say).
	m.ct.tuplehash[1].tuple.src.u.all = htons(2200);
	ASSERT_EQ(__nf_ct_try_assign_helper(&m.ct, GFP_ATOMIC), 0);
	// The helper area stays with the entry and just its helper pointer is cleared, unlike an entry
	// that never had a helper, where nfct_help gives null.
	EXPECT_EQ(nfct_help(&m.ct)->helper, nullptr);
	entry udp(0x0100000a, 0x0200000a, 2121, false);
	// Changing the reply tuple is enough, as the helper is looked up by that one.
	udp.ct.tuplehash[1].tuple.dst.protonum = 17;
	ASSERT_EQ(__nf_ct_try_assign_helper(&udp.ct, GFP_ATOMIC), 0);
	EXPECT_EQ(nfct_help(&udp.ct), nullptr) << "the protocol counts";
	rcu_read_lock();
	EXPECT_EQ(__nf_conntrack_helper_find_byname("exptest"), &helper);
	EXPECT_EQ(__nf_conntrack_helper_find_byname("exptes"), nullptr);
	rcu_read_unlock();
}

TEST_F(CtExpect, UnregisterScrubsExpectationsAndEntries)
{
	// SetUp leaves test_ns without a connection table, which unregistration walks to find entries
	// that use the helper.
	test_ns.htable_size = 512;
	int vm;
	test_ns.hash = nf_ct_alloc_hashtable(&test_ns.htable_size, &vm, true);
	// Each chain needs its own end marker; the zeroes from calloc would not end a walk.
	for (unsigned i = 0; i < test_ns.htable_size; i++)
		test_ns.hash[i].first = nf_ct_nulls_marker(i);
	entry m(0x0100000a, 0x0200000a, 2121);
	entry u(0x0300000a, 0x0200000a, 2121, false);
	helped(m);
	helped(u);
	// One entry sits in a hash chain and the other on the unconfirmed list, so both places must be
	// searched for the helper to vanish from both.
	nf_ct_nulls_add_head(&m.ct.tuplehash[0].hnnode, &test_ns.hash[7]);
	nf_ct_nulls_add_head(&u.ct.tuplehash[0].hnnode, &test_ns.unconfirmed);
	ASSERT_EQ(relate(m, 3000), 0);
	nf_conntrack_helper_unregister(&helper);
	EXPECT_EQ(nf_ct_helper_count, 0u);
	EXPECT_EQ(test_ns.expect_count, 0u);
	EXPECT_EQ(nfct_help(&m.ct)->helper, nullptr);
	EXPECT_EQ(nfct_help(&u.ct)->helper, nullptr);
	EXPECT_EQ(relate(m, 3001), -ESHUTDOWN);
	free(test_ns.hash);
	test_ns.hash = nullptr;
	test_ns.htable_size = 0;
}

// The extension area: room for a preallocating type is made in every new
// area, so adding it later never moves the area; any other type added
// later grows it, and the present types are moved along.
TEST(CtExtend, PreallocatedRoomAndMoves)
{
	// Static, because the move callback is a plain function pointer and its lambda can capture
	// nothing.
	static int moves;
	static nf_ct_ext_type_def nat = {.move =
						 [](void *n, void *o) {
							 moves++;
							 EXPECT_EQ(memcmp(n, o, 48), 0);
						 },
					 .id = NF_CT_EXT_NAT,
					 .flags = NF_CT_EXT_F_PREALLOC,
					 .len = 48,
					 .align = 8};
	static nf_ct_ext_type_def acct = {.id = NF_CT_EXT_ACCT, .len = 32, .align = 8};
	// Bytes of the area's header before the data, counted in each alloc_size below.
	const unsigned head = __builtin_offsetof(nf_ct_ext_area, data);
	ASSERT_EQ(nf_ct_extend_register(&acct), 0);
	EXPECT_EQ(acct.alloc_size, head + 32);
	ASSERT_EQ(nf_ct_extend_register(&nat), 0);
	EXPECT_EQ(nf_ct_extend_register(&nat), -EBUSY);
	EXPECT_EQ(nf_ct_extend_register(&acct), -EBUSY);
	// Registering nat raises the size of a type that was already there: 32 bytes of its own plus
	// 48 kept for nat. nat does not count itself twice.
	EXPECT_EQ(acct.alloc_size, head + 32 + 48);
	EXPECT_EQ(nat.alloc_size, head + 48);
	{
		nf_conn ct{};
		auto *a = (unsigned char *)__nf_ct_ext_add(&ct, NF_CT_EXT_ACCT, GFP_ATOMIC);
		ASSERT_NE(a, nullptr);
		memset(a, 0xab, 32);
		const nf_ct_ext_area *area = ct.ext;
		EXPECT_EQ(__nf_ct_ext_add(&ct, NF_CT_EXT_ACCT, GFP_ATOMIC), nullptr) << "already there";
		auto *n = (unsigned char *)__nf_ct_ext_add(&ct, NF_CT_EXT_NAT, GFP_ATOMIC);
		ASSERT_NE(n, nullptr);
		// The first area was made with nat's 48 bytes to spare, so it is still the same block and
		// the move callback did not run.
		EXPECT_EQ(ct.ext, area);
		EXPECT_EQ(moves, 0);
		EXPECT_GE(n, a + 32);
		EXPECT_LE(n + 48, (const unsigned char *)area + malloc_usable_size((void *)area));
		EXPECT_EQ(a[31], 0xab);
		// A late type must be zeroed when added, as the room kept for it may hold leftover bytes.
		EXPECT_EQ(std::count(n, n + 48, 0), 48);
		nf_ct_ext_free(&ct);
	}
	{
		nf_conn ct{};
		// The other order: this area has room for nat alone, so adding acct needs 32 bytes more
		// and has to move it.
		auto *n = (unsigned char *)__nf_ct_ext_add(&ct, NF_CT_EXT_NAT, GFP_ATOMIC);
		ASSERT_NE(n, nullptr);
		memset(n, 0x5c, 48);
		auto *a = (unsigned char *)__nf_ct_ext_add(&ct, NF_CT_EXT_ACCT, GFP_ATOMIC);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(moves, 1);
		// Pointers into the old area, such as n, are stale after the move, so nat is looked up
		// again.
		auto *moved = (unsigned char *)__nf_ct_ext_find(&ct, NF_CT_EXT_NAT);
		EXPECT_EQ(std::count(moved, moved + 48, 0x5c), 48);
		EXPECT_EQ(std::count(a, a + 32, 0), 32);
		// acct was placed last, so the recorded length ends exactly where its 32 bytes do.
		EXPECT_EQ(ct.ext->len, (unsigned)(a - (unsigned char *)ct.ext) + 32);
		nf_ct_ext_free(&ct);
	}
	// With the preallocating type gone, new areas no longer make room for it.
	nf_ct_extend_unregister(&nat);
	EXPECT_EQ(acct.alloc_size, head + 32);
	nf_ct_extend_unregister(&acct);
}

} // namespace
