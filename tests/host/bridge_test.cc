// The bridge's forwarding table and spanning tree on the host: learning
// and ageing of addresses, local entries, the record dump; BPDU wire
// format; the protocol's reaction to BPDUs and to its timers, as tables
// of events; and two bridges joined twice converging to one blocked port.
#include <gtest/gtest.h>
#include <malloc.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "host_support.h"
#include "net/bridge/br_private.h"
#include "net/llc.h"
#include "vorix/etherdevice.h"
#include "vorix/jhash.h"
#include "vorix/kmod.h"
#include "vorix/netfilter.h"
#include "vorix/skbuff.h"

namespace {

std::set<timer_list *> pending;
struct sent_frame {
	net_device *dev;
	std::vector<u8> bytes;
	u8 ip_summed;
};
std::vector<sent_frame> sent;

// The bridge family's hook walks: where each was called from, and the
// verdict the test makes each hook point give.
struct hook_call {
	unsigned int hook;
	net_device *in, *out;
	bool operator==(const hook_call &) const = default;
};
std::vector<hook_call> hook_calls;
unsigned int hook_verdict[NF_BR_NUMHOOKS];
std::vector<sk_buff *> stolen;
std::vector<net_device *> passed_up;
std::vector<u8> passed_up_type; // the packet type of each
// Runs inside a rate-limited warning: what another CPU does meanwhile.
std::function<void()> on_ratelimit;
// Object caches that refuse to allocate, by name.
std::set<std::string> refused_caches;
// Runs once as the armed lock is next taken plainly (the softirq path):
// what another CPU did just before.
raw_spinlock_t *armed_lock;
std::function<void()> on_armed_lock;

} // namespace

bool host_slab_refuse(const char *name, gfp_t) { return refused_caches.count(name) != 0; }

extern "C" void _raw_spin_lock(raw_spinlock_t *l)
{
	if (l == armed_lock && on_armed_lock) {
		auto f = std::move(on_armed_lock);
		on_armed_lock = nullptr;
		f();
	}
	do_raw_spin_lock(l);
}

extern "C" {
volatile unsigned long jiffies = 1000000;
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
void init_timer_key(timer_list *t, const char *, void *)
{
	t->entry.next = nullptr;
	t->entry.prev = nullptr;
}
int mod_timer(timer_list *t, unsigned long expires)
{
	int was = t->entry.next != nullptr;
	t->expires = expires;
	t->entry.next = &t->entry;
	pending.insert(t);
	return was;
}
int del_timer(timer_list *t)
{
	int was = t->entry.next != nullptr;
	t->entry.next = nullptr;
	pending.erase(t);
	return was;
}
int del_timer_sync(timer_list *t) { return del_timer(t); }
unsigned long round_jiffies(unsigned long j) { return (j + 999) / 1000 * 1000; }
int net_ratelimit(void)
{
	if (on_ratelimit)
		on_ratelimit();
	return 1;
}
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
subprocess_info *call_usermodehelper_setup(char *, char **, char **, gfp_t) { return nullptr; }
int call_usermodehelper_exec(subprocess_info *, int) { return -ENOENT; }
int llc_mac_hdr_init(sk_buff *skb, const unsigned char *sa, const unsigned char *da)
{
	unsigned short len = (unsigned short)skb->len;
	auto *eth = (ethhdr *)skb_push(skb, ETH_HLEN);
	skb->mac_header = (u32)(skb->data - skb->head);
	eth->h_proto = htons(len);
	memcpy(eth->h_dest, da, 6);
	memcpy(eth->h_source, sa, 6);
	return 0;
}
int nf_hook_slow(u8 pf, unsigned int hook, sk_buff *skb, net_device *in, net_device *out, nf_okfn_t, int)
{
	EXPECT_EQ(pf, NFPROTO_BRIDGE);
	hook_calls.push_back({hook, in, out});
	switch (hook_verdict[hook]) {
	case NF_DROP:
		kfree_skb(skb);
		return -EPERM;
	case NF_STOLEN:
		stolen.push_back(skb);
		return 0;
	}
	return 1;
}
int netif_receive_skb(sk_buff *skb)
{
	passed_up.push_back(skb->dev);
	passed_up_type.push_back(skb->pkt_type);
	kfree_skb(skb);
	return 0;
}
// Freed memory is overwritten, so that a pointer kept across a
// reallocation of the frame's buffer reads garbage.
void kfree(const void *p)
{
	if (!p)
		return;
	memset(const_cast<void *>(p), 0xa5, malloc_usable_size(const_cast<void *>(p)));
	asm volatile("" : : "r"(p) : "memory"); // the stores stay
	free(const_cast<void *>(p));
}
int dev_queue_xmit(sk_buff *skb)
{
	sent.push_back({skb->dev, std::vector<u8>(skb->data, skb->data + skb->len), skb->ip_summed});
	kfree_skb(skb);
	return 0;
}
}

namespace {

// Runs every timer due up to the time given, in expiry order.
void advance_to(unsigned long until)
{
	for (;;) {
		timer_list *next = nullptr;
		for (timer_list *t : pending)
			if (!time_after(t->expires, until) && (!next || time_before(t->expires, next->expires)))
				next = t;
		if (!next)
			break;
		if (time_after(next->expires, jiffies))
			jiffies = next->expires;
		del_timer(next);
		next->function(next->data);
	}
	jiffies = until;
}
void advance(unsigned long ms) { advance_to(jiffies + ms); }

struct test_dev {
	alignas(32) net_device dev;
	bridge br; // the private area follows the device
};
static_assert(offsetof(test_dev, br) == sizeof(net_device));

struct port_dev {
	net_device dev{};
	bridge_port *p = nullptr;
};

// A bridge as br_add_bridge leaves it, open, with ports added as
// br_add_if does.
struct test_bridge {
	std::unique_ptr<test_dev> td = std::make_unique<test_dev>();
	std::vector<std::unique_ptr<port_dev>> ports;
	bridge *br = &td->br;

	explicit test_bridge(const char *name, u8 last_mac_byte, int stp_mode = BR_KERNEL_STP)
	{
		net_device *dev = &td->dev;
		strcpy(dev->name, name);
		dev->dev_addr = dev->perm_addr;
		dev->flags = IFF_UP;
		br->dev = dev;
		spin_lock_init(&br->lock);
		INIT_LIST_HEAD(&br->ports);
		spin_lock_init(&br->hash_lock);
		br->bridge_id.prio[0] = 0x80;
		memcpy(br->group_addr, br_group_address, 6);
		br->designated_root = br->bridge_id;
		br->max_age = br->cfg_max_age = 20000;
		br->hello_time = br->cfg_hello_time = 2000;
		br->forward_delay = br->cfg_forward_delay = 15000;
		br->ageing_time = 300000;
		br->stp_mode = stp_mode;
		br_stp_timer_init(br);
		mac_byte = last_mac_byte;
	}
	~test_bridge()
	{
		br_fdb_flush(br);
		for (auto &pd : ports)
			list_del(&pd->p->list);
		for (auto &pd : ports) {
			br_fdb_delete_by_port(br, pd->p, 1);
			del_timer(&pd->p->message_age_timer);
			del_timer(&pd->p->forward_delay_timer);
			del_timer(&pd->p->hold_timer);
			free(pd->p);
		}
		del_timer(&br->hello_timer);
		del_timer(&br->tcn_timer);
		del_timer(&br->topology_change_timer);
		del_timer(&br->gc_timer);
	}
	u8 mac_byte;

	bridge_port *add_port(const u8 *addr = nullptr)
	{
		auto pd = std::make_unique<port_dev>();
		net_device *dev = &pd->dev;
		snprintf(dev->name, sizeof(dev->name), "%.8s.%u", td->dev.name, (unsigned)(ports.size() + 1) % 100);
		dev->dev_addr = dev->perm_addr;
		const u8 a[6] = {0x02, 0, 0, 0, mac_byte, (u8)(ports.size() + 1)};
		memcpy(dev->dev_addr, addr ? addr : a, 6);
		dev->flags = IFF_UP;
		dev->type = ARPHRD_ETHER;
		auto *p = (bridge_port *)calloc(1, sizeof(bridge_port));
		p->br = br;
		p->dev = dev;
		p->path_cost = 100;
		p->priority = 32;
		p->port_no = (u16)(ports.size() + 1);
		br_init_port(p);
		p->state = BR_STATE_DISABLED;
		br_stp_port_timer_init(p);
		EXPECT_EQ(br_fdb_insert(br, p, dev->dev_addr), 0);
		dev->br_port = p;
		list_add_tail(&p->list, &br->ports);
		pd->p = p;
		ports.push_back(std::move(pd));
		br_stp_recalculate_bridge_id(br);
		return p;
	}
	void open() { br_stp_enable_bridge(br); }
	bridge_port *port(int n) { return ports[(size_t)n - 1]->p; }
};

const u8 mac_a[6] = {0x02, 0x11, 0x11, 0x11, 0x11, 0x01};
const u8 mac_b[6] = {0x02, 0x11, 0x11, 0x11, 0x11, 0x02};
const u8 mac_c[6] = {0x02, 0x11, 0x11, 0x11, 0x11, 0x03};

// Every entry in the table, expired or not.
size_t table_size(bridge *br)
{
	size_t n = 0;
	for (auto &h : br->hash)
		for (hlist_node *e = h.first; e; e = e->next)
			++n;
	return n;
}

std::vector<__fdb_entry> dump(bridge *br, unsigned long max = 64, unsigned long skip = 0)
{
	std::vector<__fdb_entry> v(max);
	int n = br_fdb_fillbuf(br, v.data(), max, skip);
	v.resize((size_t)n);
	return v;
}

struct BridgeFdb : ::testing::Test {
	static void SetUpTestSuite() { ASSERT_EQ(br_fdb_init(), 0); }
	static void TearDownTestSuite() { br_fdb_fini(); }
	void SetUp() override
	{
		sent.clear();
		(void)host_log_take();
	}
};

TEST_F(BridgeFdb, LearnsOnlyOnLearningAndForwardingPortsAndMovesEntries)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port(), *p2 = b.add_port();
	const struct {
		u8 state;
		bool learns;
	} cases[] = {{BR_STATE_DISABLED, false}, {BR_STATE_LISTENING, false}, {BR_STATE_BLOCKING, false},
		     {BR_STATE_LEARNING, true},  {BR_STATE_FORWARDING, true}};
	for (auto &c : cases) {
		br_fdb_flush(b.br);
		p1->state = c.state;
		br_fdb_update(b.br, p1, mac_a);
		fdb_entry *f = __br_fdb_get(b.br, mac_a);
		EXPECT_EQ(f != nullptr, c.learns) << (int)c.state;
		if (f) {
			EXPECT_EQ(f->dst, p1);
			EXPECT_FALSE(f->local_entry);
			EXPECT_FALSE(f->static_entry);
		}
	}
	// Seen behind the other port: the same entry moves, none is added.
	p2->state = BR_STATE_FORWARDING;
	jiffies = jiffies + 5000;
	br_fdb_update(b.br, p2, mac_a);
	fdb_entry *f = __br_fdb_get(b.br, mac_a);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->dst, p2);
	EXPECT_EQ(f->last_used, jiffies);
	EXPECT_EQ(dump(b.br).size(), 3u); // two local entries and one learned
}

TEST_F(BridgeFdb, EntriesAgeOutAfterTheHoldTimeAndCollectionReArms)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port();
	p1->state = BR_STATE_FORWARDING;
	br_fdb_update(b.br, p1, mac_a);
	advance(100000);
	br_fdb_update(b.br, p1, mac_b); // 200 s younger
	advance(199999);
	EXPECT_NE(__br_fdb_get(b.br, mac_a), nullptr); // one jiffy short of 300 s
	advance(1);
	EXPECT_EQ(__br_fdb_get(b.br, mac_a), nullptr);
	// The collection drops it, keeps the younger one and re-arms at that
	// one's expiry plus a quarter second, rounded to a whole second.
	unsigned long b_expiry = __br_fdb_get(b.br, mac_b)->last_used + 300000;
	EXPECT_EQ(table_size(b.br), 3u);
	br_fdb_cleanup((unsigned long)b.br);
	EXPECT_EQ(table_size(b.br), 2u);
	auto entries = dump(b.br);
	ASSERT_EQ(entries.size(), 2u);
	EXPECT_TRUE(timer_pending(&b.br->gc_timer));
	EXPECT_EQ(b.br->gc_timer.expires, round_jiffies(std::min(b_expiry, jiffies + 15000) + 250));
	// During a topology change the hold time is the forward delay.
	b.br->topology_change = 1;
	advance(15000);
	EXPECT_EQ(__br_fdb_get(b.br, mac_b), nullptr);
	br_fdb_cleanup((unsigned long)b.br);
	EXPECT_EQ(table_size(b.br), 1u); // the local entry never ages
	EXPECT_TRUE(dump(b.br)[0].is_local);
}

TEST_F(BridgeFdb, AgeingTimeZeroLearnsNothingAndExpiresLearnedAtOnce)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port();
	p1->state = BR_STATE_FORWARDING;
	br_fdb_update(b.br, p1, mac_a);
	b.br->ageing_time = 0;
	EXPECT_EQ(__br_fdb_get(b.br, mac_a), nullptr);
	br_fdb_update(b.br, p1, mac_b);
	b.br->ageing_time = 300000;
	EXPECT_EQ(__br_fdb_get(b.br, mac_b), nullptr);
	EXPECT_NE(__br_fdb_get(b.br, mac_a), nullptr);
}

TEST_F(BridgeFdb, LocalEntriesStayAndWarn)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port(mac_a);
	bridge_port *p2 = b.add_port();
	p2->state = BR_STATE_FORWARDING;
	(void)host_log_take();
	br_fdb_update(b.br, p2, mac_a);
	EXPECT_NE(host_log_take().find("br0.2: received packet with own address as source address"), std::string::npos);
	fdb_entry *f = __br_fdb_get(b.br, mac_a);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->dst, p1);
	EXPECT_TRUE(f->local_entry && f->static_entry);

	// A port whose address was learned elsewhere replaces the entry.
	br_fdb_update(b.br, p2, mac_c);
	bridge_port *p3 = b.add_port(mac_c);
	EXPECT_NE(host_log_take().find("br0.3 adding interface with same address as a received packet"), std::string::npos);
	f = __br_fdb_get(b.br, mac_c);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->dst, p3);
	EXPECT_TRUE(f->local_entry);
	EXPECT_EQ(br_fdb_insert(b.br, p3, mac_c), 0); // again: nothing changes
	EXPECT_EQ(dump(b.br).size(), 3u);
	const u8 group[6] = {0x01, 0, 0x5e, 0, 0, 1}, zero[6] = {};
	EXPECT_EQ(br_fdb_insert(b.br, p3, group), -EINVAL);
	EXPECT_EQ(br_fdb_insert(b.br, p3, zero), -EINVAL);
}

TEST_F(BridgeFdb, RemovingAPortRepointsASharedLocalAddress)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port(mac_a);
	bridge_port *p2 = b.add_port(mac_a);
	p1->state = BR_STATE_FORWARDING;
	br_fdb_update(b.br, p1, mac_b);
	// Without the do-all flag, static entries stay; learned ones go.
	br_fdb_delete_by_port(b.br, p1, 0);
	EXPECT_EQ(__br_fdb_get(b.br, mac_b), nullptr);
	ASSERT_NE(__br_fdb_get(b.br, mac_a), nullptr);
	EXPECT_EQ(__br_fdb_get(b.br, mac_a)->dst, p1);
	list_del(&p1->list); // as del_nbp unlinks it afterwards
	list_add(&p1->list, &b.br->ports);
	br_fdb_delete_by_port(b.br, p1, 1);
	fdb_entry *f = __br_fdb_get(b.br, mac_a);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->dst, p2);
	// An address change of a port moves its local entry, to the other
	// port that still has the old address.
	br_fdb_changeaddr(p2, mac_c);
	ASSERT_NE(__br_fdb_get(b.br, mac_a), nullptr);
	EXPECT_EQ(__br_fdb_get(b.br, mac_a)->dst, p1);
	ASSERT_NE(__br_fdb_get(b.br, mac_c), nullptr);
	EXPECT_TRUE(__br_fdb_get(b.br, mac_c)->local_entry);
	EXPECT_EQ(__br_fdb_get(b.br, mac_c)->dst, p2);
}

// A port's removal disables it and then deletes its entries under the
// table lock; a learner that saw it forwarding before that and takes the
// lock after must neither add nor move an entry onto it.
TEST_F(BridgeFdb, NothingIsLearntOntoAPortBeingRemoved)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port(), *p2 = b.add_port();
	p1->state = p2->state = BR_STATE_FORWARDING;
	br_fdb_update(b.br, p2, mac_b);
	for (const u8 *mac : {mac_a, mac_b}) {
		SCOPED_TRACE(mac == mac_a ? "new address" : "address behind another port");
		p1->state = BR_STATE_FORWARDING;
		armed_lock = &b.br->hash_lock;
		on_armed_lock = [&] {
			p1->state = BR_STATE_DISABLED;
			br_fdb_delete_by_port(b.br, p1, 1);
		};
		br_fdb_update(b.br, p1, mac);
		EXPECT_FALSE(on_armed_lock); // the window was reached
		armed_lock = nullptr;
		for (const auto &e : dump(b.br))
			EXPECT_NE(e.port_no, p1->port_no);
	}
	EXPECT_EQ(__br_fdb_get(b.br, mac_a), nullptr);
	ASSERT_NE(__br_fdb_get(b.br, mac_b), nullptr);
	EXPECT_EQ(__br_fdb_get(b.br, mac_b)->dst, p2);
}

// The collection comes back for the first entry due, when that is before
// a forward delay from now; without learned entries a forward delay on.
TEST_F(BridgeFdb, CollectionReArmsForTheFirstEntryDue)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port();
	p1->state = BR_STATE_FORWARDING;
	br_fdb_cleanup((unsigned long)b.br);
	EXPECT_EQ(b.br->gc_timer.expires, round_jiffies(jiffies + 15000 + 250));
	br_fdb_update(b.br, p1, mac_a);
	advance(2000);
	br_fdb_update(b.br, p1, mac_b);
	advance(300000 - 7000);
	// mac_a is due in 5 s, mac_b in 7 s: both before the forward delay.
	br_fdb_cleanup((unsigned long)b.br);
	EXPECT_EQ(b.br->gc_timer.expires, round_jiffies(jiffies + 5000 + 250));
	EXPECT_EQ(table_size(b.br), 3u);
}

// A port's new address replaces its old local entry, which goes when no
// other port has that address.
TEST_F(BridgeFdb, AnAddressChangeDropsTheOldLocalEntry)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p1 = b.add_port(mac_a);
	b.add_port();
	br_fdb_changeaddr(p1, mac_c);
	EXPECT_EQ(__br_fdb_get(b.br, mac_a), nullptr);
	fdb_entry *f = __br_fdb_get(b.br, mac_c);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->dst, p1);
	EXPECT_TRUE(f->local_entry && f->static_entry);
	EXPECT_EQ(table_size(b.br), 2u);
}

TEST_F(BridgeFdb, FillbufRecordsSkipAndStop)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	b.add_port();
	bridge_port *p = b.add_port();
	p->state = BR_STATE_FORWARDING;
	p->port_no = 0x1ff;
	br_fdb_update(b.br, p, mac_a);
	advance(2500);
	auto all = dump(b.br);
	ASSERT_EQ(all.size(), 3u);
	auto learned = std::find_if(all.begin(), all.end(), [](const __fdb_entry &e) { return !e.is_local; });
	ASSERT_NE(learned, all.end());
	EXPECT_EQ(memcmp(learned->mac_addr, mac_a, 6), 0);
	EXPECT_EQ(learned->port_no, 0xff);
	EXPECT_EQ(learned->port_hi, 0x01);
	EXPECT_EQ(learned->ageing_timer_value, 250u); // clock ticks
	for (auto &e : all) {
		if (e.is_local) {
			EXPECT_EQ(e.ageing_timer_value, 0u);
		}
	}
	EXPECT_EQ(dump(b.br, 2).size(), 2u);
	EXPECT_EQ(dump(b.br, 64, 2).size(), 1u);
	EXPECT_EQ(dump(b.br, 64, 3).size(), 0u);
	EXPECT_EQ(dump(b.br, 64, 10).size(), 0u);
	// The records come in bucket order.
	auto skipped = dump(b.br, 64, 1);
	EXPECT_EQ(memcmp(skipped.data(), all.data() + 1, 2 * sizeof(__fdb_entry)), 0);
	EXPECT_EQ(br_mac_hash(mac_a) & 0xff, br_mac_hash(mac_a) & 0xff);
}

// An entry past its hold time but not yet collected is neither dumped
// nor counted among the entries to skip.
TEST_F(BridgeFdb, FillbufLeavesOutExpiredEntries)
{
	test_bridge b("br0", 0x10, BR_NO_STP);
	bridge_port *p = b.add_port();
	p->state = BR_STATE_FORWARDING;
	br_fdb_update(b.br, p, mac_a);
	br_fdb_update(b.br, p, mac_b);
	advance(300000 - 10);
	br_fdb_update(b.br, p, mac_b);
	advance(10);
	ASSERT_EQ(table_size(b.br), 3u);
	auto live = dump(b.br);
	ASSERT_EQ(live.size(), 2u);
	for (auto &e : live)
		EXPECT_NE(memcmp(e.mac_addr, mac_a, 6), 0);
	EXPECT_EQ(dump(b.br, 64, 1).size(), 1u);
	EXPECT_EQ(dump(b.br, 64, 2).size(), 0u);
	// Refreshed on another CPU past the clock this one read: just seen.
	__br_fdb_get(b.br, mac_b)->last_used = jiffies + 1;
	for (auto &e : dump(b.br))
		EXPECT_EQ(e.ageing_timer_value, 0u);
	__br_fdb_get(b.br, mac_b)->last_used = jiffies;
	// During a topology change the forward delay ages the younger one too.
	b.br->topology_change = 1;
	advance(15000);
	EXPECT_EQ(dump(b.br).size(), 1u);
}

TEST_F(BridgeFdb, BucketHashIsOneMixOfTheLastFourBytes)
{
	br_fdb_set_salt(0x12345678);
	u32 word;
	memcpy(&word, mac_a + 2, 4);
	u32 a = word + 0x9e3779b9u, b = 0x9e3779b9u, c = 0x12345678;
	__jhash_mix(a, b, c);
	EXPECT_EQ(br_mac_hash(mac_a), c);
	const u8 other_prefix[6] = {0x0a, 0x0b, 0x11, 0x11, 0x11, 0x01};
	EXPECT_EQ(br_mac_hash(other_prefix), br_mac_hash(mac_a));
}

// BPDU wire format.
std::vector<u8> config_bpdu(const u8 root[8], u32 cost, const u8 bridge_id[8], u16 port, u16 age = 0,
			    u16 max_age = 0x1400, u16 hello = 0x0200, u16 fwd = 0x0f00, u8 flags = 0)
{
	std::vector<u8> v = {0, 0, 0, 0, flags};
	v.insert(v.end(), root, root + 8);
	for (int s = 24; s >= 0; s -= 8)
		v.push_back((u8)(cost >> s));
	v.insert(v.end(), bridge_id, bridge_id + 8);
	for (u16 x : {port, age, max_age, hello, fwd}) {
		v.push_back((u8)(x >> 8));
		v.push_back((u8)x);
	}
	return v;
}

TEST(BridgeBpdu, EncodeAndDecodeTimesAndFields)
{
	br_config_bpdu in{};
	in.topology_change = 1;
	in.topology_change_ack = 1;
	const u8 root[8] = {0x80, 0, 2, 0, 0, 0, 0, 1}, bid[8] = {0x80, 0, 2, 0, 0, 0, 0, 2};
	memcpy(&in.root, root, 8);
	memcpy(&in.bridge_id, bid, 8);
	in.root_path_cost = 0x01020304;
	in.port_id = 0x8002;
	in.message_age = 3;
	in.max_age = 20000;
	in.hello_time = 2000;
	in.forward_delay = 15000;
	u8 buf[35];
	ASSERT_EQ(br_bpdu_encode_config(&in, buf), 35u);
	auto want = config_bpdu(root, 0x01020304, bid, 0x8002, 0, 0x1400, 0x0200, 0x0f00, 0x81);
	EXPECT_EQ(std::vector<u8>(buf, buf + 35), want);
	br_config_bpdu out{};
	ASSERT_EQ(br_bpdu_decode(buf, 35, &out), 1);
	EXPECT_EQ(out.max_age, 20000);
	EXPECT_EQ(out.hello_time, 2000);
	EXPECT_EQ(out.forward_delay, 15000);
	EXPECT_EQ(out.message_age, 0);
	EXPECT_EQ(out.port_id, 0x8002);
	EXPECT_EQ(out.root_path_cost, 0x01020304u);
	EXPECT_TRUE(out.topology_change && out.topology_change_ack);
	// Received times round up: 1/256 s is 4 jiffies.
	buf[27] = 0;
	buf[28] = 1;
	ASSERT_EQ(br_bpdu_decode(buf, 35, &out), 1);
	EXPECT_EQ(out.message_age, 4);
	const struct {
		std::vector<u8> bytes;
		int want;
	} cases[] = {
		{{0, 0, 0, 0x80}, 2},			      // a TCN of exactly 4 bytes
		{{0, 0, 0}, 0},				      // too short
		{{0, 0, 1, 0x80}, 0},			      // not protocol 0 version 0
		{{0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0}, // unknown type
		{std::vector<u8>(want.begin(), want.begin() + 34), 0}, // short configuration
		{want, 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(br_bpdu_decode(c.bytes.data(), (unsigned)c.bytes.size(), &out), c.want) << c.bytes.size();
}

// Delivers a BPDU as the LLC layer would: the data after the LLC header.
void deliver_bpdu(net_device *dev, const std::vector<u8> &bpdu, const u8 *dest = br_group_address)
{
	sk_buff *skb = alloc_skb(128 + (unsigned)bpdu.size(), GFP_ATOMIC);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, dest, 6);
	memcpy(eth->h_source, mac_c, 6);
	eth->h_proto = htons((u16)(bpdu.size() + 3));
	u8 *llc = skb_put(skb, 3);
	llc[0] = llc[1] = 0x42;
	llc[2] = 3;
	memcpy(skb_put(skb, (unsigned)bpdu.size()), bpdu.data(), bpdu.size());
	skb->mac_header = 0;
	skb->network_header = ETH_HLEN;
	__skb_pull(skb, ETH_HLEN + 3);
	skb->dev = dev;
	br_stp_rcv(nullptr, skb, dev);
}

// The same with only two bytes of the BPDU in the frame's own buffer,
// which they fill to its end, and the rest chained behind: reading the
// BPDU has to move the buffer.
void deliver_split_bpdu(net_device *dev, const std::vector<u8> &bpdu)
{
	const unsigned head = ETH_HLEN + 3 + 2;
	sk_buff *skb = alloc_skb(head, GFP_ATOMIC);
	skb_reserve(skb, skb_tailroom(skb) - (int)head);
	skb_reset_mac_header(skb);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, br_group_address, 6);
	memcpy(eth->h_source, mac_c, 6);
	eth->h_proto = htons((u16)(bpdu.size() + 3));
	u8 *llc = skb_put(skb, 3);
	llc[0] = llc[1] = 0x42;
	llc[2] = 3;
	memcpy(skb_put(skb, 2), bpdu.data(), 2);
	ASSERT_EQ(skb_tailroom(skb), 0);
	sk_buff *rest = alloc_skb((unsigned)bpdu.size(), GFP_ATOMIC);
	memcpy(skb_put(rest, (unsigned)bpdu.size() - 2), bpdu.data() + 2, bpdu.size() - 2);
	skb_shinfo(skb)->frag_list = rest;
	skb->len += rest->len;
	skb->data_len += rest->len;
	skb->network_header = skb->mac_header + ETH_HLEN;
	__skb_pull(skb, ETH_HLEN + 3);
	skb->dev = dev;
	br_stp_rcv(nullptr, skb, dev);
}

std::vector<u8> sent_bpdu_on(net_device *dev)
{
	for (auto it = sent.rbegin(); it != sent.rend(); ++it)
		if (it->dev == dev)
			return std::vector<u8>(it->bytes.begin() + 17, it->bytes.end());
	return {};
}

struct BridgeStp : BridgeFdb {};

TEST_F(BridgeStp, ABetterRootTakesTheRootPortThroughListeningAndLearning)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port(), *p2 = b.add_port();
	b.open();
	EXPECT_TRUE(br_is_root_bridge(b.br));
	EXPECT_EQ(p1->state, BR_STATE_LISTENING);
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 9}, peer[8] = {0x10, 0, 2, 0, 0, 0, 0, 9};
	deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, peer, 0x8001, 0x0100 /* 1 s */));
	EXPECT_FALSE(br_is_root_bridge(b.br));
	EXPECT_EQ(b.br->root_port, 1);
	EXPECT_EQ(b.br->root_path_cost, 100u);
	EXPECT_EQ(memcmp(&b.br->designated_root, root, 8), 0);
	EXPECT_FALSE(timer_pending(&b.br->hello_timer));
	// The message age timer counts down from max age less the BPDU's age.
	EXPECT_EQ(p1->message_age_timer.expires, jiffies + 20000 - 1000);
	// The other port stays designated: it relays the root's information
	// with its own bridge id and the message age grown by 3 jiffies.
	auto relayed = sent_bpdu_on(&b.ports[1]->dev);
	ASSERT_EQ(relayed.size(), 35u);
	EXPECT_EQ(memcmp(relayed.data() + 5, root, 8), 0);
	EXPECT_EQ(relayed[16], 100);
	EXPECT_EQ(memcmp(relayed.data() + 17, &b.br->bridge_id, 8), 0);
	EXPECT_EQ((relayed[27] << 8 | relayed[28]), (1003 * 256) / 1000);
	const struct {
		unsigned long after;
		u8 root_port_state;
	} steps[] = {{14999, BR_STATE_LISTENING}, {1, BR_STATE_LEARNING}, {14999, BR_STATE_LEARNING}, {1, BR_STATE_FORWARDING}};
	for (auto &s : steps) {
		// Keep the root's information fresh, as its hellos would.
		deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, peer, 0x8001));
		advance(s.after);
		EXPECT_EQ(p1->state, s.root_port_state) << jiffies;
	}
	EXPECT_EQ(p2->state, BR_STATE_FORWARDING);
	EXPECT_NE(host_log_take().find("br0: port 1(br0.1) entering forwarding state"), std::string::npos);
}

TEST_F(BridgeStp, SupersedingFollowsRootCostBridgeAndPort)
{
	// Each row: a BPDU on port 1, which already holds root r1 (r2 for the
	// first row), cost 10, bridge b1 (b2), port 0x8003 from a neighbour
	// (or, "self" rows, its own designated information); whether it
	// replaces the port's information.
	const u8 r1[8] = {0x10, 0, 2, 0, 0, 0, 0, 1}, r2[8] = {0x10, 0, 2, 0, 0, 0, 0, 2};
	const u8 b1[8] = {0x20, 0, 2, 0, 0, 0, 0, 1}, b2[8] = {0x20, 0, 2, 0, 0, 0, 0, 2};
	const u8 self[8] = {0x80, 0, 0x02, 0, 0, 0, 0x50, 1};
	const struct {
		const char *name;
		bool from_self;
		const u8 *root;
		u32 cost;
		const u8 *bridge;
		u16 port;
		bool replaces;
	} cases[] = {
		{"lower root", false, r1, 50, b2, 0x8002, true},
		{"higher root", false, r2, 0, b1, 0x8001, false},
		{"lower cost", false, r1, 5, b2, 0x8002, true},
		{"higher cost", false, r1, 20, b1, 0x8001, false},
		{"lower bridge", false, r1, 10, b1 - 0, 0x8009, true},
		{"higher bridge", false, r1, 10, b2, 0x8001, false},
		{"same neighbour, any port", false, r1, 10, b1, 0x8004, true},
		{"own bpdu, higher port", true, self, 0, self, 0x8002, false},
		{"own bpdu, same port", true, self, 0, self, 0x8001, true},
	};
	for (auto &c : cases) {
		test_bridge b("br0", 0x50);
		bridge_port *p1 = b.add_port();
		b.add_port();
		b.open();
		ASSERT_EQ(memcmp(&b.br->bridge_id, self, 8), 0);
		bool first = c.cost == 50;
		if (!c.from_self)
			deliver_bpdu(&b.ports[0]->dev, config_bpdu(first ? r2 : r1, 10, first ? b2 : b1, 0x8003));
		// A recorded BPDU leaves its message age (1 s) in the port.
		deliver_bpdu(&b.ports[0]->dev, config_bpdu(c.root, c.cost, c.bridge, c.port, 0x0100));
		bool replaced = !memcmp(&p1->designated_root, c.root, 8) && p1->designated_cost == c.cost &&
				!memcmp(&p1->designated_bridge, c.bridge, 8) && p1->designated_port == c.port &&
				p1->message_age_base == jiffies - 1000;
		EXPECT_EQ(replaced, c.replaces) << c.name;
		advance(100000);
	}
}

TEST_F(BridgeStp, IgnoredBpdus)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port();
	b.open();
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 1};
	auto bpdu = config_bpdu(root, 0, root, 0x8001);
	const u8 other_group[6] = {0x01, 0x80, 0xc2, 0, 0, 0x0e};
	deliver_bpdu(&b.ports[0]->dev, bpdu, other_group);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	deliver_bpdu(&b.ports[0]->dev, std::vector<u8>(bpdu.begin(), bpdu.begin() + 34));
	EXPECT_TRUE(br_is_root_bridge(b.br));
	b.br->stp_mode = BR_NO_STP;
	deliver_bpdu(&b.ports[0]->dev, bpdu);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	b.br->stp_mode = BR_KERNEL_STP;
	b.td->dev.flags = 0;
	deliver_bpdu(&b.ports[0]->dev, bpdu);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	b.td->dev.flags = IFF_UP;
	p1->state = BR_STATE_DISABLED;
	deliver_bpdu(&b.ports[0]->dev, bpdu);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	p1->state = BR_STATE_BLOCKING;
	// After the changed group address, that one counts.
	memcpy(b.br->group_addr, other_group, 6);
	deliver_bpdu(&b.ports[0]->dev, bpdu, other_group);
	EXPECT_FALSE(br_is_root_bridge(b.br));
}

TEST_F(BridgeStp, ABpduSpreadOverBuffersIsRead)
{
	test_bridge b("br0", 0x50);
	b.add_port();
	b.open();
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 1};
	deliver_split_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, root, 0x8001));
	EXPECT_FALSE(br_is_root_bridge(b.br));
	EXPECT_EQ(b.br->root_port, 1);
}

TEST_F(BridgeStp, LostNeighbourMakesTheBridgeRootAgain)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port();
	b.add_port();
	b.open();
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 1};
	deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, root, 0x8001));
	ASSERT_EQ(b.br->root_port, 1);
	(void)host_log_take();
	advance(20000);
	EXPECT_NE(host_log_take().find("br0: neighbor 1000.02:00:00:00:00:01 lost on port 1(br0.1)"), std::string::npos);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	EXPECT_EQ(b.br->root_port, 0);
	EXPECT_EQ(p1->designated_port, p1->port_id);
	EXPECT_TRUE(timer_pending(&b.br->hello_timer));
	EXPECT_EQ(b.br->topology_change, 1);
}

TEST_F(BridgeStp, TcnOnADesignatedPortIsAcknowledged)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port();
	b.br->forward_delay = 0; // forwarding at once: no later detection
	b.open();
	advance(1000); // past the hold time of the first hello
	sent.clear();
	(void)host_log_take();
	deliver_bpdu(&b.ports[0]->dev, {0, 0, 0, 0x80});
	std::string log = host_log_take();
	EXPECT_NE(log.find("br0: received tcn bpdu on port 1(br0.1)"), std::string::npos);
	EXPECT_NE(log.find("br0: topology change detected, propagating"), std::string::npos);
	auto reply = sent_bpdu_on(&b.ports[0]->dev);
	ASSERT_EQ(reply.size(), 35u);
	EXPECT_EQ(reply[4], 0x81); // topology change and its acknowledgement
	EXPECT_EQ(p1->change_ack, 0);
	EXPECT_TRUE(timer_pending(&p1->hold_timer));
	// A second TCN within the hold time waits for the hold timer.
	sent.clear();
	deliver_bpdu(&b.ports[0]->dev, {0, 0, 0, 0x80});
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(p1->config_pending, 1);
	advance(2000);
	EXPECT_GE(sent.size(), 1u);
	EXPECT_EQ(p1->config_pending, 0);
	// The topology change ends forward delay plus max age after the TCN.
	advance(32999);
	EXPECT_TRUE(b.br->topology_change);
	advance(1);
	EXPECT_EQ(b.br->topology_change, 0);
	EXPECT_EQ(b.br->topology_change_detected, 0);
}

TEST_F(BridgeStp, APortReachingForwardingIsATopologyChange)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port();
	b.open();
	ASSERT_EQ(p1->state, BR_STATE_LISTENING);
	(void)host_log_take();
	advance(15000);
	EXPECT_EQ(p1->state, BR_STATE_LEARNING);
	EXPECT_EQ(b.br->topology_change, 0);
	advance(15000);
	EXPECT_EQ(p1->state, BR_STATE_FORWARDING);
	EXPECT_EQ(b.br->topology_change, 1);
	std::string log = host_log_take();
	EXPECT_NE(log.find("br0: port 1(br0.1) entering learning state"), std::string::npos);
	EXPECT_NE(log.find("br0: topology change detected, propagating"), std::string::npos);
}

// Once the bridge itself is better than what a port heard, the port is
// designated and no longer waits for that information to age.
TEST_F(BridgeStp, ADesignatedPortStopsAgeingItsNeighboursInformation)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port();
	b.open();
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 1};
	deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, root, 0x8001));
	ASSERT_EQ(b.br->root_port, 1);
	ASSERT_TRUE(timer_pending(&p1->message_age_timer));
	br_stp_set_bridge_priority(b.br, 0x0000);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	EXPECT_EQ(p1->designated_port, p1->port_id);
	EXPECT_FALSE(timer_pending(&p1->message_age_timer));
}

TEST_F(BridgeStp, TcnOnTheRootPortIsIgnored)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port();
	b.open();
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 1};
	deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, root, 0x8001));
	ASSERT_EQ(b.br->root_port, 1);
	(void)host_log_take();
	deliver_bpdu(&b.ports[0]->dev, {0, 0, 0, 0x80});
	EXPECT_EQ(host_log_take().find("received tcn bpdu"), std::string::npos);
	EXPECT_EQ(p1->change_ack, 0);
}

TEST_F(BridgeStp, PortStateSelectionWithoutStpAndWithoutForwardDelay)
{
	const struct {
		int mode;
		unsigned long fwd;
		u8 first, later;
	} cases[] = {
		{BR_NO_STP, 15000, BR_STATE_LEARNING, BR_STATE_FORWARDING},
		{BR_KERNEL_STP, 15000, BR_STATE_LISTENING, BR_STATE_LEARNING},
		{BR_KERNEL_STP, 0, BR_STATE_FORWARDING, BR_STATE_FORWARDING},
		{BR_NO_STP, 0, BR_STATE_FORWARDING, BR_STATE_FORWARDING},
	};
	for (auto &c : cases) {
		test_bridge b("br0", 0x50, c.mode);
		b.br->forward_delay = c.fwd;
		bridge_port *p = b.add_port();
		b.open();
		EXPECT_EQ(p->state, c.first) << c.mode << " " << c.fwd;
		advance(15000);
		EXPECT_EQ(p->state, c.later) << c.mode << " " << c.fwd;
		// Disabling the port forgets what it learned.
		br_fdb_update(b.br, p, mac_a);
		(void)host_log_take();
		br_stp_disable_port(p);
		EXPECT_EQ(p->state, BR_STATE_DISABLED);
		EXPECT_NE(host_log_take().find("br0: port 1(br0.1) entering disabled state"), std::string::npos);
		EXPECT_EQ(__br_fdb_get(b.br, mac_a), nullptr);
		EXPECT_NE(__br_fdb_get(b.br, p->dev->dev_addr), nullptr);
	}
}

TEST_F(BridgeStp, EnablingWithoutTheUserProgramFallsBackToTheKernel)
{
	test_bridge b("br0", 0x50, BR_NO_STP);
	b.add_port();
	(void)host_log_take();
	br_stp_set_enabled(b.br, 1);
	EXPECT_EQ(b.br->stp_mode, BR_KERNEL_STP);
	EXPECT_NE(host_log_take().find("br0: starting userspace STP failed, starting kernel STP"), std::string::npos);
	br_stp_set_enabled(b.br, 1);
	EXPECT_EQ(b.br->stp_mode, BR_KERNEL_STP);
	br_stp_set_enabled(b.br, 0);
	EXPECT_EQ(b.br->stp_mode, BR_NO_STP);
}

TEST_F(BridgeStp, BridgeIdFollowsTheLowestPortAddressUnlessSet)
{
	test_bridge b("br0", 0x50);
	b.add_port(mac_b);
	EXPECT_EQ(memcmp(b.br->bridge_id.addr, mac_b, 6), 0);
	b.add_port(mac_a);
	EXPECT_EQ(memcmp(b.br->bridge_id.addr, mac_a, 6), 0);
	EXPECT_EQ(memcmp(b.td->dev.dev_addr, mac_a, 6), 0);
	EXPECT_TRUE(br_is_root_bridge(b.br)); // the root id followed
	b.br->flags |= BR_SET_MAC_ADDR;
	b.add_port((const u8[6]){0x02, 0, 0, 0, 0, 0});
	EXPECT_EQ(memcmp(b.br->bridge_id.addr, mac_a, 6), 0);
	b.open();
	br_stp_set_bridge_priority(b.br, 0x1000);
	EXPECT_EQ(b.br->bridge_id.prio[0], 0x10);
	EXPECT_EQ(b.port(1)->designated_bridge.prio[0], 0x10);
}

// Port 2 hears port 1 on its segment and blocks, holding this bridge's
// own information; a higher address then must not leave it the old id as
// a root better than the bridge itself.
TEST_F(BridgeStp, ANewBridgeAddressReplacesTheOldOneInPortInformation)
{
	test_bridge b("br0", 0x50);
	b.add_port();
	bridge_port *p2 = b.add_port();
	b.open();
	br_id self = b.br->bridge_id;
	deliver_bpdu(&b.ports[1]->dev, config_bpdu((const u8 *)&self, 0, (const u8 *)&self, 0x8001));
	ASSERT_EQ(p2->state, BR_STATE_BLOCKING);
	const u8 higher[6] = {0x02, 0x7f, 0, 0, 0, 0};
	br_stp_change_bridge_id(b.br, higher);
	EXPECT_EQ(memcmp(b.td->dev.dev_addr, higher, 6), 0);
	EXPECT_TRUE(br_is_root_bridge(b.br));
	EXPECT_EQ(b.br->root_port, 0);
	EXPECT_EQ(memcmp(&p2->designated_root, &b.br->bridge_id, 8), 0);
	EXPECT_EQ(memcmp(&p2->designated_bridge, &b.br->bridge_id, 8), 0);
	EXPECT_EQ(p2->state, BR_STATE_BLOCKING);
}

// Two ports hear the same root at the same root path cost from two
// neighbours, the lower neighbour on port 1: the port whose own path cost
// is lower becomes the root port and forwards, the other blocks; costs
// swapped at run time swap the roles.
TEST_F(BridgeStp, LowerOwnPathCostTakesTheRootPortOfTwoEqualOffers)
{
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 1};
	const u8 n1[8] = {0x20, 0, 2, 0, 0, 0, 0, 1}, n2[8] = {0x20, 0, 2, 0, 0, 0, 0, 2};
	const struct {
		u32 cost1, cost2;
		int root_port;
	} cases[] = {{200, 100, 2}, {100, 200, 1}};
	for (auto &c : cases) {
		SCOPED_TRACE("own costs " + std::to_string(c.cost1) + " and " + std::to_string(c.cost2));
		test_bridge b("br0", 0x50);
		bridge_port *p1 = b.add_port(), *p2 = b.add_port();
		p1->path_cost = c.cost1;
		p2->path_cost = c.cost2;
		b.open();
		auto hellos = [&](unsigned long ms) {
			for (unsigned long t = 0; t < ms; t += 2000) {
				deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 50, n1, 0x8001));
				deliver_bpdu(&b.ports[1]->dev, config_bpdu(root, 50, n2, 0x8001));
				advance(2000);
			}
		};
		hellos(40000);
		bridge_port *rp = c.root_port == 1 ? p1 : p2, *other = c.root_port == 1 ? p2 : p1;
		EXPECT_EQ(b.br->root_port, c.root_port);
		EXPECT_EQ(b.br->root_path_cost, 150u);
		EXPECT_EQ(rp->state, BR_STATE_FORWARDING);
		EXPECT_EQ(other->state, BR_STATE_BLOCKING);
		br_stp_set_path_cost(p1, c.cost2);
		br_stp_set_path_cost(p2, c.cost1);
		EXPECT_EQ(b.br->root_port, 3 - c.root_port);
		EXPECT_EQ(rp->state, BR_STATE_BLOCKING);
		hellos(40000);
		EXPECT_EQ(b.br->root_port, 3 - c.root_port);
		EXPECT_EQ(b.br->root_path_cost, 150u);
		EXPECT_EQ(other->state, BR_STATE_FORWARDING);
		EXPECT_EQ(rp->state, BR_STATE_BLOCKING);
	}
}

// A relayed configuration BPDU ages by the time since the root's BPDU came
// in plus 3 jiffies; one that would reach max age (20 s here) is not sent.
TEST_F(BridgeStp, RelayedMessageAgeGrowsAndStopsAtMaxAge)
{
	const u8 root[8] = {0x10, 0, 2, 0, 0, 0, 0, 9};
	const struct {
		u16 age; // as received, 1/256 s
		unsigned long held; // a second reception this long after the first waits for the hold timer
		bool relayed;
	} cases[] = {
		{5118, 0, true},  // 19993 + 3 jiffies
		{5119, 0, false}, // 19997 + 3 jiffies
		{0x0100, 10, true},
		{0, 400, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE("age " + std::to_string(c.age) + " held " + std::to_string(c.held));
		test_bridge b("br0", 0x50);
		b.add_port();
		b.add_port();
		b.open();
		sent.clear();
		unsigned long received = jiffies;
		deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, root, 0x8001, c.age));
		ASSERT_EQ(b.br->root_port, 1);
		if (c.held) {
			ASSERT_FALSE(sent_bpdu_on(&b.ports[1]->dev).empty());
			advance(c.held);
			received = jiffies;
			sent.clear();
			deliver_bpdu(&b.ports[0]->dev, config_bpdu(root, 0, root, 0x8001, c.age));
			EXPECT_TRUE(sent.empty());
			advance_to(round_jiffies(received - c.held + 1000));
		}
		auto relayed = sent_bpdu_on(&b.ports[1]->dev);
		ASSERT_EQ(!relayed.empty(), c.relayed);
		if (!c.relayed)
			continue;
		unsigned long age = (c.age * 1000ul + 255) / 256 + (jiffies - received) + 3;
		EXPECT_EQ((unsigned)(relayed[27] << 8 | relayed[28]), age * 256 / 1000);
	}
}

// Two ports of one bridge on one segment: the one with the lower port id
// stays designated and forwards, the other blocks; a priority that gives
// the blocked port the lower id turns the roles round.
TEST_F(BridgeStp, PortPriorityDecidesBetweenTwoPortsOnOneSegment)
{
	test_bridge b("br0", 0x50);
	bridge_port *p1 = b.add_port(), *p2 = b.add_port();
	std::map<net_device *, net_device *> wire = {{&b.ports[0]->dev, &b.ports[1]->dev},
						     {&b.ports[1]->dev, &b.ports[0]->dev}};
	auto run = [&](unsigned long ms) {
		for (unsigned long t = 0; t < ms; t += 10) {
			while (!sent.empty()) {
				sent_frame f = sent.front();
				sent.erase(sent.begin());
				deliver_bpdu(wire[f.dev], std::vector<u8>(f.bytes.begin() + 17, f.bytes.end()));
			}
			advance(10);
		}
	};
	b.open();
	run(40000);
	EXPECT_EQ(p1->state, BR_STATE_FORWARDING);
	EXPECT_EQ(p2->state, BR_STATE_BLOCKING);
	EXPECT_EQ(p2->designated_port, p1->port_id);
	br_stp_set_port_priority(p1, 40);
	EXPECT_EQ(p1->port_id, 40 << 10 | 1);
	EXPECT_EQ(p1->designated_port, p1->port_id); // still designated
	br_stp_set_port_priority(p1, 32);
	br_stp_set_port_priority(p2, 0);
	EXPECT_EQ(p2->port_id, 2);
	EXPECT_EQ(p2->state, BR_STATE_LISTENING);
	run(40000);
	EXPECT_EQ(p2->state, BR_STATE_FORWARDING);
	EXPECT_EQ(p1->state, BR_STATE_BLOCKING);
	EXPECT_EQ(p1->designated_port, 2);
}

// Two bridges joined by two links: every frame one sends arrives on the
// peer port of the other.
TEST_F(BridgeStp, TwoBridgesJoinedTwiceConvergeToOneBlockedPort)
{
	test_bridge a("bra", 0x10), b("brb", 0x20);
	a.add_port();
	a.add_port();
	b.add_port();
	b.add_port();
	std::map<net_device *, net_device *> wire = {{&a.ports[0]->dev, &b.ports[0]->dev},
						     {&a.ports[1]->dev, &b.ports[1]->dev},
						     {&b.ports[0]->dev, &a.ports[0]->dev},
						     {&b.ports[1]->dev, &a.ports[1]->dev}};
	b.open();
	a.open();
	unsigned frames = 0;
	for (int ms = 0; ms < 60000; ms += 10) {
		while (!sent.empty()) {
			sent_frame f = sent.front();
			sent.erase(sent.begin());
			ASSERT_EQ(memcmp(f.bytes.data(), br_group_address, 6), 0);
			ASSERT_EQ(f.bytes[14], 0x42);
			deliver_bpdu(wire[f.dev], std::vector<u8>(f.bytes.begin() + 17, f.bytes.end()));
			++frames;
		}
		advance(10);
	}
	EXPECT_TRUE(br_is_root_bridge(a.br));
	EXPECT_FALSE(br_is_root_bridge(b.br));
	EXPECT_EQ(b.br->root_port, 1);
	int blocked = 0, forwarding = 0;
	for (test_bridge *t : {&a, &b})
		for (auto &p : t->ports) {
			blocked += p->p->state == BR_STATE_BLOCKING;
			forwarding += p->p->state == BR_STATE_FORWARDING;
		}
	EXPECT_EQ(blocked, 1);
	EXPECT_EQ(forwarding, 3);
	EXPECT_EQ(b.port(2)->state, BR_STATE_BLOCKING);
	// Hellos every 2 s on the root's two ports, a few answers: bounded.
	EXPECT_LT(frames, 120u);
}

// Every stage of the frame path passes its hook point with the devices
// the hooks are told of; a hook that drops or steals a frame ends its way.
struct BridgeHooks : BridgeFdb {
	void SetUp() override
	{
		BridgeFdb::SetUp();
		hook_calls.clear();
		passed_up.clear();
		for (auto &v : hook_verdict)
			v = NF_ACCEPT;
		for (int h = 0; h < NF_BR_NUMHOOKS; h++)
			list_add(&dummy_entries[h], &nf_hooks[NFPROTO_BRIDGE][h]);
	}
	void TearDown() override
	{
		for (auto &e : dummy_entries)
			list_del(&e);
		for (sk_buff *skb : stolen)
			kfree_skb(skb);
		stolen.clear();
	}
	list_head dummy_entries[NF_BR_NUMHOOKS];
};

sk_buff *frame(net_device *dev, const u8 *dest, const u8 *src, u16 proto = 0x0800)
{
	sk_buff *skb = alloc_skb(128 + 64, GFP_ATOMIC);
	skb_reserve(skb, 64);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, dest, 6);
	memcpy(eth->h_source, src, 6);
	eth->h_proto = htons(proto);
	memset(skb_put(skb, 46), 0, 46);
	skb->mac_header = (u32)(skb->data - skb->head);
	__skb_pull(skb, ETH_HLEN);
	skb->protocol = htons(proto);
	skb->dev = dev;
	return skb;
}

TEST_F(BridgeHooks, EachStagePassesItsHookPoint)
{
	test_bridge b("br0", 0x60, BR_NO_STP);
	b.br->forward_delay = 0;
	for (int i = 0; i < 3; i++)
		b.add_port()->dev->mtu = 1500;
	b.open();
	net_device *d1 = &b.ports[0]->dev, *d2 = &b.ports[1]->dev, *d3 = &b.ports[2]->dev;
	br_fdb_update(b.br, b.port(2), mac_b);
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	using V = std::vector<hook_call>;
	const struct {
		const char *what;
		const u8 *dest;
		V calls;
		std::vector<net_device *> sent_on, up;
	} cases[] = {
		{"known unicast",
		 mac_b,
		 V{{NF_BR_PRE_ROUTING, d1, nullptr}, {NF_BR_FORWARD, d1, d2}, {NF_BR_POST_ROUTING, nullptr, d2}},
		 {d2},
		 {}},
		{"unknown unicast floods",
		 mac_c,
		 V{{NF_BR_PRE_ROUTING, d1, nullptr},
		   {NF_BR_FORWARD, d1, d2},
		   {NF_BR_POST_ROUTING, nullptr, d2},
		   {NF_BR_FORWARD, d1, d3},
		   {NF_BR_POST_ROUTING, nullptr, d3}},
		 {d2, d3},
		 {}},
		{"a port's own address is the host's",
		 d3->dev_addr,
		 V{{NF_BR_PRE_ROUTING, d1, nullptr}, {NF_BR_LOCAL_IN, d1, nullptr}},
		 {},
		 {&b.td->dev}},
		{"broadcast goes up and out",
		 bcast,
		 V{{NF_BR_PRE_ROUTING, d1, nullptr},
		   {NF_BR_LOCAL_IN, d1, nullptr},
		   {NF_BR_FORWARD, d1, d2},
		   {NF_BR_POST_ROUTING, nullptr, d2},
		   {NF_BR_FORWARD, d1, d3},
		   {NF_BR_POST_ROUTING, nullptr, d3}},
		 {d2, d3},
		 {&b.td->dev}},
	};
	for (auto &c : cases) {
		hook_calls.clear();
		passed_up.clear();
		sent.clear();
		EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, c.dest, mac_a)), nullptr) << c.what;
		EXPECT_EQ(hook_calls, c.calls) << c.what;
		std::vector<net_device *> on;
		for (auto &f : sent)
			on.push_back(f.dev);
		EXPECT_EQ(on, c.sent_on) << c.what;
		EXPECT_EQ(passed_up, c.up) << c.what;
	}
	// The host's own frames start at local-out.
	hook_calls.clear();
	sent.clear();
	br_deliver(b.port(2), frame(&b.td->dev, mac_b, b.td->dev.dev_addr));
	EXPECT_EQ(hook_calls, (V{{NF_BR_LOCAL_OUT, nullptr, d2}, {NF_BR_POST_ROUTING, nullptr, d2}}));
	EXPECT_EQ(sent.size(), 1u);
	// So do its BPDUs, which a hook may drop.
	br_stp_set_enabled(b.br, 1);
	hook_calls.clear();
	sent.clear();
	hook_verdict[NF_BR_LOCAL_OUT] = NF_DROP;
	br_transmit_config(b.port(1));
	EXPECT_EQ(hook_calls, (V{{NF_BR_LOCAL_OUT, nullptr, d1}}));
	EXPECT_TRUE(sent.empty());
}

TEST_F(BridgeHooks, DroppedOrStolenFramesGoNoFurther)
{
	test_bridge b("br0", 0x60, BR_KERNEL_STP);
	b.br->forward_delay = 0;
	for (int i = 0; i < 2; i++)
		b.add_port()->dev->mtu = 1500;
	b.open();
	net_device *d1 = &b.ports[0]->dev;
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	// A spanning-tree frame accepted at local-in goes on to the port's
	// protocol handlers; stolen or dropped there, it is the hook's.
	for (unsigned int v : {NF_ACCEPT, NF_STOLEN, NF_DROP}) {
		hook_calls.clear();
		hook_verdict[NF_BR_LOCAL_IN] = v;
		sk_buff *skb = frame(d1, br_group_address, mac_a, 0x0026);
		sk_buff *got = br_handle_frame(b.port(1), skb);
		EXPECT_EQ(got, v == NF_ACCEPT ? skb : nullptr) << v;
		EXPECT_EQ(hook_calls, (std::vector<hook_call>{{NF_BR_LOCAL_IN, d1, nullptr}})) << v;
		if (got)
			kfree_skb(got);
	}
	hook_verdict[NF_BR_LOCAL_IN] = NF_ACCEPT;
	for (unsigned int hook : {NF_BR_PRE_ROUTING, NF_BR_FORWARD, NF_BR_POST_ROUTING}) {
		for (auto &v : hook_verdict)
			v = NF_ACCEPT;
		hook_verdict[hook] = NF_DROP;
		sent.clear();
		passed_up.clear();
		EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, bcast, mac_a)), nullptr);
		EXPECT_TRUE(sent.empty()) << hook;
		// The local copy is made before forwarding and goes up regardless.
		EXPECT_EQ(passed_up.size(), hook == NF_BR_PRE_ROUTING ? 0u : 1u) << hook;
	}
}

// Only learning and forwarding ports learn a frame's source; only a
// forwarding one passes it on; the others drop it before any hook point.
TEST_F(BridgeHooks, PortStateDecidesWhatAFrameDoes)
{
	test_bridge b("br0", 0x80, BR_NO_STP);
	b.br->forward_delay = 0;
	for (int i = 0; i < 2; i++)
		b.add_port()->dev->mtu = 1500;
	b.open();
	bridge_port *p1 = b.port(1);
	net_device *d1 = &b.ports[0]->dev, *d2 = &b.ports[1]->dev;
	ASSERT_EQ(b.port(2)->state, BR_STATE_FORWARDING);
	const struct {
		u8 state;
		bool learns, forwards;
	} cases[] = {{BR_STATE_DISABLED, false, false},
		     {BR_STATE_LISTENING, false, false},
		     {BR_STATE_BLOCKING, false, false},
		     {BR_STATE_LEARNING, true, false},
		     {BR_STATE_FORWARDING, true, true}};
	for (auto &c : cases) {
		for (bool at_finish : {false, true}) {
			SCOPED_TRACE(std::to_string(c.state) + (at_finish ? " after pre-routing" : " on arrival"));
			br_fdb_flush(b.br);
			hook_calls.clear();
			sent.clear();
			passed_up.clear();
			p1->state = c.state;
			sk_buff *skb = frame(d1, mac_c, mac_a);
			if (at_finish) {
				// The state changed while the frame was at its hook.
				EXPECT_EQ(br_handle_frame_finish(skb), 0);
			} else {
				EXPECT_EQ(br_handle_frame(p1, skb), nullptr);
				EXPECT_EQ(hook_calls.size(), c.learns ? 1u + 2u * c.forwards : 0u);
			}
			bool learnt = __br_fdb_get(b.br, mac_a) != nullptr;
			// A frame that reached its continuation is judged there only
			// for disabled and learning ports.
			bool passes = at_finish ? c.state != BR_STATE_DISABLED && c.state != BR_STATE_LEARNING : c.forwards;
			EXPECT_EQ(learnt, c.learns);
			ASSERT_EQ(sent.size(), passes ? 1u : 0u);
			if (passes) {
				EXPECT_EQ(sent[0].dev, d2);
			}
			EXPECT_TRUE(passed_up.empty());
		}
	}
}

// 01:80:C2:00:00:0X frames: pause frames go nowhere; the rest go to the
// port's own protocol handlers, learnt from, unless the bridge runs no
// spanning tree and the group is the tree's, which is bridged as any
// multicast; a group past the range is bridged too.
TEST_F(BridgeHooks, LinkLocalGroupsStayOnTheLink)
{
	enum fate_t { DROPPED, KEPT, BRIDGED };
	const struct {
		int stp_mode;
		u8 last;
		u16 proto;
		fate_t fate;
	} cases[] = {
		{BR_NO_STP, 0x00, 0x0026, BRIDGED},    {BR_KERNEL_STP, 0x00, 0x0026, KEPT},
		{BR_USER_STP, 0x00, 0x0026, KEPT},     {BR_NO_STP, 0x0e, 0x0026, KEPT},
		{BR_KERNEL_STP, 0x0f, 0x0026, KEPT},   {BR_NO_STP, 0x01, 0x8808, DROPPED},
		{BR_KERNEL_STP, 0x01, 0x8808, DROPPED}, {BR_NO_STP, 0x10, 0x0026, BRIDGED},
		{BR_KERNEL_STP, 0x10, 0x0026, BRIDGED},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.stp_mode) + " " + std::to_string(c.last) + " " + std::to_string(c.proto));
		test_bridge b("br0", 0x90, BR_NO_STP);
		b.br->forward_delay = 0;
		for (int i = 0; i < 2; i++)
			b.add_port()->dev->mtu = 1500;
		b.open();
		b.br->stp_mode = c.stp_mode;
		b.port(1)->state = b.port(2)->state = BR_STATE_FORWARDING;
		net_device *d1 = &b.ports[0]->dev;
		hook_calls.clear();
		sent.clear();
		passed_up.clear();
		const u8 dest[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, c.last};
		sk_buff *skb = frame(d1, dest, mac_a, c.proto);
		sk_buff *got = br_handle_frame(b.port(1), skb);
		EXPECT_EQ(got, c.fate == KEPT ? skb : nullptr);
		if (got)
			kfree_skb(got);
		EXPECT_EQ(sent.size(), c.fate == BRIDGED ? 1u : 0u);
		EXPECT_EQ(passed_up.size(), c.fate == BRIDGED ? 1u : 0u);
		EXPECT_EQ(__br_fdb_get(b.br, mac_a) != nullptr, c.fate != DROPPED);
		if (c.fate == KEPT) {
			EXPECT_EQ(hook_calls, (std::vector<hook_call>{{NF_BR_LOCAL_IN, d1, nullptr}}));
		}
		if (c.fate == DROPPED) {
			EXPECT_TRUE(hook_calls.empty());
		}
	}
}

// A promiscuous bridge interface also sees unicast it forwards, through a
// copy of its own.
TEST_F(BridgeHooks, PromiscuousBridgeGetsACopyOfForwardedFrames)
{
	test_bridge b("br0", 0xa0, BR_NO_STP);
	b.br->forward_delay = 0;
	for (int i = 0; i < 2; i++)
		b.add_port()->dev->mtu = 1500;
	b.open();
	net_device *d1 = &b.ports[0]->dev, *d2 = &b.ports[1]->dev;
	br_fdb_update(b.br, b.port(2), mac_b);
	for (bool promisc : {false, true}) {
		SCOPED_TRACE(promisc ? "promiscuous" : "not promiscuous");
		b.td->dev.flags = IFF_UP | (promisc ? IFF_PROMISC : 0);
		sent.clear();
		passed_up.clear();
		hook_calls.clear();
		EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, mac_b, mac_a)), nullptr);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(sent[0].dev, d2);
		EXPECT_EQ(sent[0].bytes.size(), ETH_HLEN + 46u);
		EXPECT_EQ(passed_up, promisc ? std::vector<net_device *>{&b.td->dev} : std::vector<net_device *>{});
	}
}

// Out of buffer heads: a flood ends at the first copy it cannot make,
// counted as a dropped transmission, and lets go of the frame; a local
// copy that cannot be made is only lost. Out of table entries: nothing is
// learnt, and a port's own address cannot be added.
TEST_F(BridgeHooks, OutOfMemoryLosesCopiesAndEntriesOnly)
{
	skb_init();
	test_bridge b("br0", 0xb0, BR_NO_STP);
	b.br->forward_delay = 0;
	for (int i = 0; i < 3; i++)
		b.add_port()->dev->mtu = 1500;
	b.open();
	net_device *d1 = &b.ports[0]->dev, *d2 = &b.ports[1]->dev;
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	sk_buff *skb = frame(d1, mac_c, mac_a);
	skb_get(skb);
	sent.clear();
	refused_caches = {"skbuff_head_cache"};
	br_flood_forward(b.br, skb);
	refused_caches.clear();
	EXPECT_EQ(atomic_read(&skb->users), 1);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(b.td->dev.stats.tx_dropped, 1u);
	kfree_skb(skb);
	// With one port to forward to, the frame itself goes out.
	b.port(3)->state = BR_STATE_BLOCKING;
	passed_up.clear();
	skb = frame(d1, bcast, mac_a);
	refused_caches = {"skbuff_head_cache"};
	EXPECT_EQ(br_handle_frame(b.port(1), skb), nullptr);
	refused_caches.clear();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].dev, d2);
	EXPECT_TRUE(passed_up.empty());
	EXPECT_EQ(b.td->dev.stats.tx_dropped, 1u);

	br_fdb_flush(b.br);
	refused_caches = {"bridge_fdb_cache"};
	br_fdb_update(b.br, b.port(1), mac_a);
	EXPECT_EQ(__br_fdb_get(b.br, mac_a), nullptr);
	EXPECT_EQ(br_fdb_insert(b.br, b.port(1), mac_c), -ENOMEM);
	refused_caches.clear();
	EXPECT_EQ(__br_fdb_get(b.br, mac_c), nullptr);
}

// What the frame path does to a frame on its way: one without a usable
// source goes nowhere; a shared buffer is left to its other holders; a
// frame for the bridge's own address is marked for the host, also when
// the routing hook moved and rewrote it to that address, and counted on
// the bridge interface; a group frame counts as multicast; a forwarded
// frame loses its receive checksum; one put together by receive offload
// is not forwarded; a flood goes back out of its own port only with
// hairpin mode; no frame leaves by its arrival port or a blocked one.
TEST_F(BridgeHooks, FramesAreMadeReadyForTheirWay)
{
	test_bridge b("br0", 0xc0, BR_NO_STP);
	b.br->forward_delay = 0;
	for (int i = 0; i < 3; i++)
		b.add_port()->dev->mtu = 1500;
	b.open();
	net_device *br_dev = &b.td->dev, *d1 = &b.ports[0]->dev, *d2 = &b.ports[1]->dev, *d3 = &b.ports[2]->dev;
	memcpy(br_dev->dev_addr, d2->dev_addr, 6);
	br_fdb_update(b.br, b.port(3), mac_b);
	auto reset = [] {
		sent.clear();
		passed_up.clear();
		passed_up_type.clear();
		hook_calls.clear();
	};

	// No source to learn: dropped before anything sees it.
	const u8 zero[6] = {}, group_src[6] = {0x03, 0x11, 0x11, 0x11, 0x11, 0x11};
	for (const u8 *src : {zero, group_src}) {
		reset();
		EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, mac_b, src)), nullptr);
		EXPECT_TRUE(hook_calls.empty());
		EXPECT_TRUE(sent.empty());
		EXPECT_EQ(__br_fdb_get(b.br, src), nullptr);
	}

	// Shared: the other holder's frame keeps its interface and reference.
	reset();
	sk_buff *held = frame(d1, mac_b, mac_a);
	skb_get(held);
	EXPECT_EQ(br_handle_frame(b.port(1), held), nullptr);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].dev, d3);
	EXPECT_EQ(held->dev, d1);
	EXPECT_EQ(atomic_read(&held->users), 1);
	kfree_skb(held);

	// For the host: marked, counted once with its length, not forwarded.
	reset();
	unsigned long rx_packets = br_dev->stats.rx_packets, rx_bytes = br_dev->stats.rx_bytes;
	sk_buff *skb = frame(d1, d2->dev_addr, mac_a);
	skb->pkt_type = PACKET_OTHERHOST;
	EXPECT_EQ(br_handle_frame(b.port(1), skb), nullptr);
	EXPECT_EQ(passed_up, std::vector<net_device *>{br_dev});
	EXPECT_EQ(passed_up_type, std::vector<u8>{PACKET_HOST});
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(br_dev->stats.rx_packets, rx_packets + 1);
	EXPECT_EQ(br_dev->stats.rx_bytes, rx_bytes + 46);

	// The routing hook may send a frame up the port's own stack, or turn
	// it towards the host, which the bridge then sees.
	for (int verdict : {1, 0}) {
		SCOPED_TRACE(verdict ? "routed" : "rewritten");
		reset();
		static int hook_verdict_now;
		static const u8 *rewrite_to;
		hook_verdict_now = verdict;
		rewrite_to = d2->dev_addr;
		br_should_route_hook = [](sk_buff *s) {
			// As a hook that needs a private header moves the buffer.
			EXPECT_EQ(pskb_expand_head(s, 0, 0, GFP_ATOMIC), 0);
			memcpy(((ethhdr *)skb_mac_header(s))->h_dest, rewrite_to, 6);
			return hook_verdict_now;
		};
		skb = frame(d1, mac_c, mac_a);
		skb->pkt_type = PACKET_OTHERHOST;
		sk_buff *got = br_handle_frame(b.port(1), skb);
		br_should_route_hook = nullptr;
		if (verdict) {
			EXPECT_EQ(got, skb);
			EXPECT_TRUE(hook_calls.empty());
			kfree_skb(got);
			continue;
		}
		EXPECT_EQ(got, nullptr);
		EXPECT_EQ(passed_up_type, std::vector<u8>{PACKET_HOST});
		EXPECT_TRUE(sent.empty());
	}

	// A group frame: counted as multicast on the bridge interface.
	reset();
	unsigned long multicast = br_dev->stats.multicast;
	const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, group, mac_a)), nullptr);
	EXPECT_EQ(br_dev->stats.multicast, multicast + 1);
	EXPECT_EQ(passed_up.size(), 1u);
	EXPECT_EQ(sent.size(), 2u);

	// Forwarded: the checksum of the arrival is none on the way out; a
	// receive-offload aggregate is dropped with a warning, a segmentation
	// offload frame goes.
	const struct {
		unsigned short gso_size, gso_type;
		bool sent;
	} offloads[] = {{0, 0, true}, {1448, 0, false}, {1448, 1, true}};
	for (auto &o : offloads) {
		SCOPED_TRACE(std::to_string(o.gso_size) + " " + std::to_string(o.gso_type));
		reset();
		(void)host_log_take();
		skb = frame(d1, mac_b, mac_a);
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb_shinfo(skb)->gso_size = o.gso_size;
		skb_shinfo(skb)->gso_type = o.gso_type;
		EXPECT_EQ(br_handle_frame(b.port(1), skb), nullptr);
		ASSERT_EQ(sent.size(), o.sent ? 1u : 0u);
		if (o.sent) {
			EXPECT_EQ(sent[0].ip_summed, CHECKSUM_NONE);
		} else {
			EXPECT_NE(host_log_take().find(std::string(d1->name) +
						       ": received packets cannot be forwarded while LRO is enabled"),
				  std::string::npos);
		}
	}

	// An unknown destination floods back out of the arrival port only
	// when that port has hairpin mode.
	for (bool hairpin : {false, true}) {
		SCOPED_TRACE(hairpin ? "hairpin" : "no hairpin");
		reset();
		b.port(1)->flags = hairpin ? BR_HAIRPIN_MODE : 0;
		EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, mac_c, mac_a)), nullptr);
		std::vector<net_device *> on;
		for (auto &f : sent)
			on.push_back(f.dev);
		const std::vector<net_device *> want = hairpin ? std::vector<net_device *>{d1, d2, d3}
							      : std::vector<net_device *>{d2, d3};
		EXPECT_EQ(on, want);
	}
	b.port(1)->flags = 0;

	// To one port: not back out of the arrival port, nor out of a port
	// that does not forward; the host's own frames neither.
	reset();
	br_fdb_update(b.br, b.port(1), mac_c);
	EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, mac_c, mac_a)), nullptr);
	b.port(3)->state = BR_STATE_BLOCKING;
	EXPECT_EQ(br_handle_frame(b.port(1), frame(d1, mac_b, mac_a)), nullptr);
	br_deliver(b.port(3), frame(br_dev, mac_b, br_dev->dev_addr));
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(hook_calls.size(), 2u); // the two pre-routing walks
}

// The port is removed on another CPU while its frame is on the way up
// (while the frame's source, the other port's address, is warned about):
// the frame still reaches the bridge it came to.
TEST_F(BridgeFdb, AFrameGoingUpOutlivesItsPortsRemoval)
{
	test_bridge b("br0", 0x70, BR_NO_STP);
	b.br->forward_delay = 0;
	bridge_port *p1 = b.add_port();
	b.add_port()->dev->mtu = 1500;
	b.open();
	net_device *d1 = &b.ports[0]->dev;
	const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	passed_up.clear();
	sent.clear();
	on_ratelimit = [&] { d1->br_port = nullptr; };
	EXPECT_EQ(br_handle_frame_finish(frame(d1, bcast, b.ports[1]->dev.dev_addr)), 0);
	on_ratelimit = nullptr;
	d1->br_port = p1;
	EXPECT_EQ(passed_up, std::vector<net_device *>{&b.td->dev});
	EXPECT_EQ(sent.size(), 1u);
}

// What leaves a port of MTU 1500: the length after the Ethernet header
// counts, less a VLAN tag; segmentation-offload frames are split later.
TEST_F(BridgeFdb, PortMtuBoundsFramesLeavingIt)
{
	test_bridge b("br0", 0x70, BR_NO_STP);
	net_device *d1 = b.add_port()->dev;
	d1->mtu = 1500;
	const struct {
		u16 proto;
		unsigned payload;
		bool gso, sent;
	} cases[] = {
		{0x0800, 1500, false, true},  {0x0800, 1501, false, false}, {0x8100, 1504, false, true},
		{0x8100, 1505, false, false}, {0x0800, 1501, true, true},
		// Shorter than its tag: no length to exceed the MTU with.
		{0x8100, 2, false, true},
	};
	for (auto &c : cases) {
		sent.clear();
		sk_buff *skb = alloc_skb(ETH_HLEN + c.payload, GFP_ATOMIC);
		auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
		memcpy(eth->h_dest, mac_b, 6);
		memcpy(eth->h_source, mac_a, 6);
		eth->h_proto = htons(c.proto);
		memset(skb_put(skb, c.payload), 0, c.payload);
		__skb_pull(skb, ETH_HLEN);
		skb->protocol = htons(c.proto);
		skb->dev = d1;
		if (c.gso)
			skb_shinfo(skb)->gso_size = 1448;
		EXPECT_EQ(br_dev_queue_push_xmit(skb), 0);
		ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.proto << " " << c.payload << " " << c.gso;
		if (c.sent) {
			EXPECT_EQ(sent[0].bytes.size(), ETH_HLEN + c.payload);
		}
	}
}

} // namespace

