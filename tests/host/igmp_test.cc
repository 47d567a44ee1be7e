// The IGMP state machine over host devices: filter counters and the
// delivery decision, the version 3 change reports a sequence of changes
// sends, queries of each version and the fall-back they cause, version 1
// and 2 reports and leaves, and current-state reports split at the MTU.
#include <set>
#include "ipv4_route_env.h"
#include "net/checksum.h"
#include "net/ip.h"
#include "net/ipv4/igmp_internal.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ip.h"
#include "vorix/jiffies.h"
#include "vorix/skbuff.h"

using namespace ipv4env;

namespace {
std::set<timer_list *> pending;
std::vector<std::vector<unsigned char>> sent;
// Link-layer multicast filters the devices hold.
int mc_filters;
} // namespace

extern "C" {
// Timers that fire only when a test says so.
int mod_timer(timer_list *t, unsigned long expires)
{
	bool was = pending.count(t) != 0;
	pending.insert(t);
	t->expires = expires;
	return was;
}
void add_timer(timer_list *t) { pending.insert(t); }
int del_timer(timer_list *t) { return (int)pending.erase(t); }
int del_timer_sync(timer_list *t) { return del_timer(t); }
void init_timer_key(timer_list *, const char *, void *) {}

int ip_local_out(sk_buff *skb)
{
	iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons((u16)(skb_tail_pointer(skb) - skb_network_header(skb)));
	sent.emplace_back(skb_network_header(skb), skb_tail_pointer(skb));
	kfree_skb(skb);
	return 0;
}
int arp_mc_map(__be32 addr, u8 *haddr, net_device *, int)
{
	u32 a = ntohl(addr);
	u8 m[6] = {1, 0, 0x5e, (u8)((a >> 16) & 0x7f), (u8)(a >> 8), (u8)a};
	memcpy(haddr, m, 6);
	return 0;
}
int dev_mc_add(net_device *, void *, int, int)
{
	mc_filters++;
	return 0;
}
// Received messages here are linear.
u32 skb_checksum(const sk_buff *skb, int offset, int len, u32 csum) { return csum_partial(skb->data + offset, len, csum); }
int dev_mc_delete(net_device *, void *, int, int)
{
	mc_filters--;
	return 0;
}
}

namespace {

void fire(timer_list *t)
{
	ASSERT_TRUE(pending.count(t)) << "timer not pending";
	pending.erase(t);
	t->function(t->data);
}

// A sent report as text: "type dst" then one "rtype:group:src,src" per record.
std::string decode(const std::vector<unsigned char> &p)
{
	char b[64];
	auto *iph = (const iphdr *)p.data();
	std::string s;
	snprintf(b, sizeof(b), "%s ttl%d tos%x%s", ipstr(iph->daddr).c_str(), iph->ttl, iph->tos,
		 iph->ihl == 6 && p[20] == 0x94 && p[21] == 4 ? " ra" : "");
	s = b;
	const unsigned char *m = p.data() + iph->ihl * 4;
	size_t mlen = p.size() - iph->ihl * 4;
	EXPECT_EQ(ip_compute_csum(m, (int)mlen), 0) << "bad checksum";
	if (m[0] != IGMPV3_HOST_MEMBERSHIP_REPORT) {
		snprintf(b, sizeof(b), " %02x %s", m[0], ipstr(*(const u32 *)(m + 4)).c_str());
		return s + b;
	}
	unsigned ngrec = m[6] << 8 | m[7];
	size_t off = 8;
	for (unsigned g = 0; g < ngrec; g++) {
		unsigned nsrc = m[off + 2] << 8 | m[off + 3];
		snprintf(b, sizeof(b), " %d:%s:", m[off], ipstr(*(const u32 *)(m + off + 4)).c_str());
		s += b;
		for (unsigned i = 0; i < nsrc; i++)
			s += (i ? "," : "") + ipstr(*(const u32 *)(m + off + 8 + 4 * i));
		off += 8 + 4 * nsrc;
	}
	EXPECT_EQ(off, mlen);
	return s;
}

std::vector<std::string> take()
{
	std::vector<std::string> out;
	for (auto &p : sent)
		out.push_back(decode(p));
	sent.clear();
	return out;
}

struct Igmp : ::testing::Test {
	net_device *eth = nullptr;
	in_device *in_dev = nullptr;
	u32 g = 0;
	void SetUp() override { make(1500); }
	void make(unsigned mtu, int force = 0)
	{
		boot();
		net_device *lo = init_net.loopback_dev;
		if (!(lo->flags & IFF_UP))
			dev_up(lo);
		eth = add_dev("eth0", IFF_BROADCAST | IFF_MULTICAST, mtu);
		in_dev = __in_dev_get_rtnl(eth);
		IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) = force;
		dev_up(eth);
		req r = addr_req(RTM_NEWADDR, eth, "10.0.0.1", 24);
		ASSERT_EQ(call(r), 0);
		req rt = route_req(RTM_NEWROUTE, "224.0.0.0", 4, NLM_F_CREATE, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_LINK);
		rt.u32a(RTA_OIF, (u32)eth->ifindex);
		ASSERT_EQ(call(rt), 0);
		g = ip("224.1.1.1");
		drain();
	}
	void TearDown() override
	{
		clear_devices();
		pending.clear();
		sent.clear();
	}
	// Runs the interface's change reports to their end.
	std::vector<std::string> drain()
	{
		for (int i = 0; i < 10 && pending.count(&in_dev->mr_ifc_timer); i++)
			fire(&in_dev->mr_ifc_timer);
		EXPECT_FALSE(pending.count(&in_dev->mr_ifc_timer));
		return take();
	}
	ip_mc_list *group(u32 a)
	{
		for (ip_mc_list *im = in_dev->mc_list; im; im = im->next)
			if (im->multiaddr == a)
				return im;
		return nullptr;
	}
};

// One change to a group's filter: a socket joining with no sources
// (join), switching its empty filter to include (to_in) or changing
// sources (add / del).
struct change {
	char op; // j join, l leave, a add sources, d delete sources, i empty filter to include
	int mode;
	std::vector<const char *> srcs;
	int delta;
	int want;
};

struct filter_case {
	const char *name;
	std::vector<change> changes;
	int sfmode;
	unsigned long ex, in;
	// Accepted by the interface: sources 10.0.0.5, .6 and .7.
	bool s5, s6, s7;
};

void apply(in_device *in_dev, u32 g, const change &c)
{
	std::vector<u32> s;
	for (auto *a : c.srcs)
		s.push_back(ip(a));
	switch (c.op) {
	case 'j':
		ip_mc_inc_group(in_dev, g);
		break;
	case 'l':
		ip_mc_dec_group(in_dev, g);
		break;
	case 'i':
		EXPECT_EQ(ip_mc_add_src(in_dev, &g, MCAST_INCLUDE, 0, nullptr, 0), 0);
		EXPECT_EQ(ip_mc_del_src(in_dev, &g, MCAST_EXCLUDE, 0, nullptr, 0), 0);
		break;
	case 'a':
		EXPECT_EQ(ip_mc_add_src(in_dev, &g, c.mode, (int)s.size(), s.data(), c.delta), c.want);
		break;
	case 'd':
		EXPECT_EQ(ip_mc_del_src(in_dev, &g, c.mode, (int)s.size(), s.data(), c.delta), c.want);
		break;
	}
}

TEST_F(Igmp, FilterCountersAndDelivery)
{
	const filter_case cases[] = {
		{"one member, no filter", {{'j'}}, MCAST_EXCLUDE, 1, 0, true, true, true},
		{"include one source", {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}}, MCAST_INCLUDE, 0, 1, true,
		 false, false},
		{"exclude one source", {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}}, MCAST_EXCLUDE, 1, 0, false, true,
		 true},
		{"two excludes overlap",
		 {{'j'}, {'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}, {'a', MCAST_EXCLUDE, {"10.0.0.5", "10.0.0.6"}, 1}},
		 MCAST_EXCLUDE, 2, 0, false, true, true},
		{"an include beside a plain member",
		 {{'j'}, {'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}}, MCAST_EXCLUDE, 1, 1, true, true, true},
		{"two includes", {{'j'}, {'j'}, {'i'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}, {'a', MCAST_INCLUDE, {"10.0.0.7"}, 1}},
		 MCAST_INCLUDE, 0, 2, true, false, true},
		{"include emptied", {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}, {'d', MCAST_INCLUDE, {"10.0.0.5"}, 1}},
		 MCAST_INCLUDE, 0, 1, false, false, false},
		{"exclude back to include",
		 {{'j'}, {'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.6"}, 1}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1},
		  {'d', MCAST_EXCLUDE, {"10.0.0.5"}, 0}},
		 MCAST_INCLUDE, 0, 1, false, true, false},
		{"refusals",
		 {{'j'}, {'d', MCAST_EXCLUDE, {"10.0.0.9"}, 1, -ESRCH}, {'d', MCAST_INCLUDE, {}, 0, -EINVAL},
		  {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}, {'d', MCAST_EXCLUDE, {"10.0.0.5", "10.0.0.9"}, 1, -ESRCH}},
		 MCAST_EXCLUDE, 1, 0, true, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (const auto &ch : c.changes)
			apply(in_dev, g, ch);
		ip_mc_list *im = group(g);
		ASSERT_NE(im, nullptr);
		EXPECT_EQ(im->sfmode, c.sfmode);
		EXPECT_EQ(im->sfcount[MCAST_EXCLUDE], c.ex);
		EXPECT_EQ(im->sfcount[MCAST_INCLUDE], c.in);
		EXPECT_EQ(!!ip_check_mc(in_dev, g, ip("10.0.0.5"), IPPROTO_UDP), c.s5);
		EXPECT_EQ(!!ip_check_mc(in_dev, g, ip("10.0.0.6"), IPPROTO_UDP), c.s6);
		EXPECT_EQ(!!ip_check_mc(in_dev, g, ip("10.0.0.7"), IPPROTO_UDP), c.s7);
		EXPECT_TRUE(ip_check_mc(in_dev, g, ip("10.0.0.5"), IPPROTO_IGMP)) << "IGMP for a joined group";
		EXPECT_TRUE(ip_check_mc(in_dev, g, 0, IPPROTO_UDP)) << "source 0";
		EXPECT_FALSE(ip_check_mc(in_dev, ip("224.9.9.9"), ip("10.0.0.5"), IPPROTO_IGMP)) << "not joined";
		while (group(g))
			ip_mc_dec_group(in_dev, g);
		drain();
	}
	u32 none = ip("224.7.7.7");
	EXPECT_EQ(ip_mc_add_src(in_dev, &none, MCAST_EXCLUDE, 0, nullptr, 0), -ESRCH);
	EXPECT_EQ(ip_mc_del_src(in_dev, &none, MCAST_EXCLUDE, 0, nullptr, 0), -ESRCH);
	EXPECT_EQ(ip_mc_add_src(nullptr, &none, MCAST_EXCLUDE, 0, nullptr, 0), -ENODEV);
}

struct report_case {
	const char *name;
	std::vector<change> before; // drained before the changes
	std::vector<change> changes;
	std::vector<std::string> reports;
};

TEST_F(Igmp, ChangeReports)
{
	const std::string hdr = "224.0.0.22 ttl1 tosc0 ra";
	const report_case cases[] = {
		{"join", {}, {{'j'}}, {hdr + " 4:224.1.1.1:", hdr + " 4:224.1.1.1:"}},
		{"join with one source", {}, {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}},
		 {hdr + " 5:224.1.1.1:10.0.0.5 3:224.1.1.1:10.0.0.5", hdr + " 5:224.1.1.1:10.0.0.5 3:224.1.1.1:10.0.0.5"}},
		{"leave", {{'j'}}, {{'l'}}, {hdr + " 3:224.1.1.1:", hdr + " 3:224.1.1.1:"}},
		{"leave an include group", {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}}, {{'l'}},
		 {hdr + " 6:224.1.1.1:10.0.0.5", hdr + " 6:224.1.1.1:10.0.0.5"}},
		{"block a source", {{'j'}}, {{'a', MCAST_EXCLUDE, {"10.0.0.6"}, 1}},
		 {hdr + " 6:224.1.1.1:10.0.0.6", hdr + " 6:224.1.1.1:10.0.0.6"}},
		{"unblock a source", {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.6"}, 1}}, {{'d', MCAST_EXCLUDE, {"10.0.0.6"}, 1}},
		 {hdr + " 5:224.1.1.1:10.0.0.6", hdr + " 5:224.1.1.1:10.0.0.6"}},
		{"exclude to include", {{'j'}}, {{'i'}, {'a', MCAST_INCLUDE, {"10.0.0.7"}, 1}},
		 {hdr + " 5:224.1.1.1:10.0.0.7 3:224.1.1.1:10.0.0.7", hdr + " 5:224.1.1.1:10.0.0.7 3:224.1.1.1:10.0.0.7"}},
		// An exclude member joins beside an include member of 10.0.0.5:
		// only the source no one wants is blocked and in the change to
		// exclude.
		{"exclude beside include", {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}},
		 {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5", "10.0.0.6"}, 1}},
		 {hdr + " 6:224.1.1.1:10.0.0.6 4:224.1.1.1:10.0.0.6", hdr + " 6:224.1.1.1:10.0.0.6 4:224.1.1.1:10.0.0.6"}},
		{"the all-hosts group is not reported", {}, {}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (const auto &ch : c.before)
			apply(in_dev, g, ch);
		drain();
		for (const auto &ch : c.changes)
			apply(in_dev, g, ch);
		EXPECT_EQ(drain(), c.reports);
		while (group(g))
			ip_mc_dec_group(in_dev, g);
		drain();
	}
	// The robustness value sets the retransmissions.
	in_dev->mr_qrv = 3;
	ip_mc_inc_group(in_dev, g);
	EXPECT_EQ(drain().size(), 3u);
	ip_mc_dec_group(in_dev, g);
	EXPECT_EQ(drain().size(), 3u);
	EXPECT_EQ(in_dev->mc_tomb, nullptr) << "deleted group kept after its reports";
	// A source blocked under a higher robustness value (3, above) outlives
	// the left group's own retransmissions: the tomb record stays for its
	// last one.
	for (const auto &ch : std::vector<change>{{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5", "10.0.0.6"}, 1}})
		apply(in_dev, g, ch);
	drain();
	apply(in_dev, g, {'d', MCAST_INCLUDE, {"10.0.0.5"}, 1});
	in_dev->mr_qrv = 2;
	ip_mc_dec_group(in_dev, g);
	const std::string both = hdr + " 6:224.1.1.1:10.0.0.6 6:224.1.1.1:10.0.0.5";
	EXPECT_EQ(drain(), (std::vector<std::string>{both, both, hdr + " 6:224.1.1.1:10.0.0.5"}));
	EXPECT_EQ(in_dev->mc_tomb, nullptr) << "deleted group kept after its reports";
}

sk_buff *igmp_skb(net_device *dev, const std::vector<unsigned char> &m, bool good_sum = true)
{
	sk_buff *skb = alloc_skb(256, GFP_ATOMIC);
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	unsigned char *p = skb_put(skb, (unsigned)m.size());
	memcpy(p, m.data(), m.size());
	if (m.size() >= 4) {
		p[2] = p[3] = 0;
		u16 c = ip_compute_csum(p, (int)m.size());
		memcpy(p + 2, &c, 2);
		if (!good_sum)
			p[2] ^= 0x5a;
	}
	skb->dev = dev;
	skb->ip_summed = CHECKSUM_NONE;
	return skb;
}

struct query_case {
	const char *name;
	std::vector<unsigned char> msg;
	bool good_sum;
	int version;
	unsigned long maxdelay;
	int qrv;
};

TEST_F(Igmp, QueriesAndVersionFallback)
{
	const query_case cases[] = {
		{"version 1 query", {0x11, 0, 0, 0, 0, 0, 0, 0}, true, 1, 10 * HZ, 2},
		{"version 2 query", {0x11, 100, 0, 0, 0, 0, 0, 0}, true, 2, 10 * HZ, 2},
		{"ten bytes: ignored", {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 3, 10 * HZ, 2},
		{"bad checksum: dropped", {0x11, 0, 0, 0, 0, 0, 0, 0}, false, 3, 10 * HZ, 2},
		{"short: dropped", {0x11, 0, 0, 0}, true, 3, 10 * HZ, 2},
		{"version 3, floating code", {0x11, 0x80, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}, true, 3, 12800, 5},
		{"version 3, plain code", {0x11, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 3, 2500, 2},
		{"version 3, sources missing", {0x11, 25, 0, 0, 0, 0, 0, 0, 4, 0, 0, 2}, true, 3, 10 * HZ, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ip_mc_inc_group(in_dev, g);
		drain();
		EXPECT_EQ(igmp_rcv(igmp_skb(eth, c.msg, c.good_sum)), 0);
		EXPECT_EQ(igmp_version(in_dev), c.version);
		EXPECT_EQ(in_dev->mr_maxdelay, c.maxdelay);
		EXPECT_EQ(in_dev->mr_qrv, c.qrv);
		// A general query of version 1 or 2 arms the group's timer; of
		// version 3 the general-query timer.
		ip_mc_list *im = group(g);
		if (c.version < 3)
			EXPECT_TRUE(pending.count(&im->timer));
		else if (c.maxdelay != 10 * HZ)
			EXPECT_TRUE(pending.count(&in_dev->mr_gq_timer));
		else
			EXPECT_FALSE(pending.count(&im->timer) || pending.count(&in_dev->mr_gq_timer));
		TearDown();
		make(1500);
	}
}

// Version 3 queries for one group, with and without sources: whether the
// group's report is scheduled, and what it then reports.
TEST_F(Igmp, GroupAndSourceQueries)
{
	struct {
		const char *name;
		std::vector<change> state;
		std::vector<const char *> query; // the listed sources
		const char *group;
		std::string report; // empty: no report scheduled
	} cases[] = {
		{"group query", {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}}, {}, "224.1.1.1", " 2:224.1.1.1:10.0.0.5"},
		{"another group", {{'j'}}, {}, "224.1.1.2", ""},
		{"excluded source only", {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}}, {"10.0.0.5"}, "224.1.1.1", ""},
		{"a source not excluded", {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}}, {"10.0.0.5", "10.0.0.6"},
		 "224.1.1.1", " 2:224.1.1.1:10.0.0.5"},
		// Beside an include-mode filter no excluded source is taken as
		// settled: the group answers.
		{"exclude beside include",
		 {{'j'}, {'a', MCAST_EXCLUDE, {"10.0.0.5"}, 1}, {'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.6"}, 1}},
		 {"10.0.0.5"}, "224.1.1.1", " 2:224.1.1.1:10.0.0.5"},
		{"included source asked", {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5", "10.0.0.6"}, 1}},
		 {"10.0.0.6", "10.0.0.7"}, "224.1.1.1", " 1:224.1.1.1:10.0.0.6"},
		{"no included source asked", {{'j'}, {'i'}, {'a', MCAST_INCLUDE, {"10.0.0.5"}, 1}}, {"10.0.0.7"},
		 "224.1.1.1", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (const auto &ch : c.state)
			apply(in_dev, g, ch);
		drain();
		ip_mc_list *im = group(g);
		ASSERT_NE(im, nullptr);
		ASSERT_FALSE(pending.count(&im->timer));
		u32 qg = ip(c.group);
		std::vector<unsigned char> m = {0x11, 10, 0, 0};
		m.insert(m.end(), (unsigned char *)&qg, (unsigned char *)&qg + 4);
		m.insert(m.end(), {2, 0, 0, (unsigned char)c.query.size()});
		for (auto *a : c.query) {
			u32 s = ip(a);
			m.insert(m.end(), (unsigned char *)&s, (unsigned char *)&s + 4);
		}
		igmp_rcv(igmp_skb(eth, m));
		EXPECT_FALSE(pending.count(&in_dev->mr_gq_timer));
		EXPECT_EQ(pending.count(&im->timer) != 0, !c.report.empty());
		if (pending.count(&im->timer)) {
			fire(&im->timer);
			EXPECT_EQ(take(), std::vector<std::string>{"224.0.0.22 ttl1 tosc0 ra" + c.report});
		}
		while (group(g))
			ip_mc_dec_group(in_dev, g);
		drain();
	}
}

// A query moves a pending report only when the report would come later
// than the query allows; a rejoin asks for a report at once.
TEST_F(Igmp, QueriesAndRejoinsRescheduleReports)
{
	TearDown();
	make(1500, 2);
	ip_mc_inc_group(in_dev, g);
	ip_mc_list *im = group(g);
	ASSERT_TRUE(pending.count(&im->timer));
	const std::vector<unsigned char> q10s = {0x11, 100, 0, 0, 0, 0, 0, 0}, q1s = {0x11, 10, 0, 0, 0, 0, 0, 0};
	im->timer.expires = jiffies + 3;
	igmp_rcv(igmp_skb(eth, q10s));
	EXPECT_EQ(im->timer.expires, jiffies + 3) << "due sooner than the query asks: kept";
	im->timer.expires = jiffies + 5 * HZ;
	igmp_rcv(igmp_skb(eth, q1s));
	ASSERT_TRUE(pending.count(&im->timer));
	EXPECT_LE(im->timer.expires, jiffies + HZ + 2) << "due later than the query allows: moved";
	im->timer.expires = jiffies + 5 * HZ;
	ip_mc_rejoin_group(im);
	ASSERT_TRUE(pending.count(&im->timer));
	EXPECT_EQ(im->timer.expires, jiffies + 2);
	ip_mc_dec_group(in_dev, g);
	take();

	// Under version 3 a rejoin is a state-change report; a version 2
	// query then ends the change reports and forgets the left groups.
	TearDown();
	make(1500);
	ip_mc_inc_group(in_dev, g);
	drain();
	ip_mc_rejoin_group(group(g));
	EXPECT_EQ(drain().size(), 2u);
	ip_mc_inc_group(in_dev, ip("224.1.1.2"));
	drain();
	ip_mc_dec_group(in_dev, ip("224.1.1.2"));
	ASSERT_NE(in_dev->mc_tomb, nullptr);
	ASSERT_TRUE(pending.count(&in_dev->mr_ifc_timer));
	igmp_rcv(igmp_skb(eth, q10s));
	EXPECT_EQ(in_dev->mc_tomb, nullptr);
	EXPECT_FALSE(pending.count(&in_dev->mr_ifc_timer));
	EXPECT_EQ(in_dev->mr_ifc_count, 0);
}

TEST_F(Igmp, OlderVersionsReportAndLeave)
{
	struct {
		int force;
		std::string report, leave;
	} cases[] = {
		{2, "224.1.1.1 ttl1 tosc0 ra 16 224.1.1.1", "224.0.0.2 ttl1 tosc0 ra 17 224.1.1.1"},
		{1, "224.1.1.1 ttl1 tosc0 ra 12 224.1.1.1", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.force);
		TearDown();
		make(1500, c.force);
		ip_mc_inc_group(in_dev, g);
		ip_mc_list *im = group(g);
		ASSERT_TRUE(pending.count(&im->timer)) << "first report is due";
		EXPECT_EQ(drain(), std::vector<std::string>{}) << "no version 3 reports";
		fire(&im->timer);
		EXPECT_EQ(take(), std::vector<std::string>{c.report});
		ASSERT_TRUE(pending.count(&im->timer)) << "unsolicited repeat";
		ip_mc_dec_group(in_dev, g);
		EXPECT_EQ(take(), c.leave.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.leave});
		// Another host's report cannot be heard here without a frame; a
		// group that never reported sends no leave.
		ip_mc_inc_group(in_dev, ip("224.1.1.2"));
		ip_mc_dec_group(in_dev, ip("224.1.1.2"));
		EXPECT_EQ(take(), std::vector<std::string>{});
	}
}

// Another host's version 2 report for the group: as a multicast frame it
// stops this host's pending report; as a unicast frame, or looped back
// from this host, it changes nothing.
TEST_F(Igmp, OtherHostsReportSuppressesOurs)
{
	struct {
		const char *name;
		int pkt_type, iif;
		bool stopped;
	} cases[] = {
		{"multicast frame", PACKET_MULTICAST, 1, true},
		{"unicast frame", PACKET_HOST, 1, false},
		{"our own, looped back", PACKET_MULTICAST, 0, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		TearDown();
		make(1500, 2);
		ip_mc_inc_group(in_dev, g);
		ip_mc_list *im = group(g);
		ASSERT_TRUE(pending.count(&im->timer));
		fire(&im->timer); // this host reported once; the repeat is due
		take();
		ASSERT_TRUE(pending.count(&im->timer));
		static rtable rt;
		memset(&rt, 0, sizeof(rt));
		atomic_set(&rt.dst.__refcnt, 1000);
		rt.fl.iif = c.iif ? eth->ifindex : 0;
		std::vector<unsigned char> m = {0x16, 0, 0, 0, 224, 1, 1, 1};
		sk_buff *skb = igmp_skb(eth, m);
		skb_dst_set(skb, &rt.dst);
		skb->pkt_type = (u8)c.pkt_type;
		igmp_rcv(skb);
		EXPECT_EQ(!pending.count(&im->timer), c.stopped);
		EXPECT_EQ(im->reporter == 0, c.stopped) << "the other host is the last reporter";
		// Leaving sends a leave only when this host reported last.
		ip_mc_dec_group(in_dev, g);
		EXPECT_EQ(take().size(), c.stopped ? 0u : 1u);
	}
}

TEST_F(Igmp, CurrentStateReportSplitsAtTheMtu)
{
	TearDown();
	make(100);
	for (int i = 1; i <= 20; i++)
		ip_mc_inc_group(in_dev, ip("224.2.0.0") | (u32)i << 24);
	drain();
	std::vector<unsigned char> q = {0x11, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	igmp_rcv(igmp_skb(eth, q));
	fire(&in_dev->mr_gq_timer);
	size_t records = 0;
	ASSERT_GE(sent.size(), 3u);
	for (auto &p : sent) {
		EXPECT_LE(p.size(), 100u);
		std::string s = decode(p);
		for (size_t at = 0; (at = s.find(" 2:224.2.0.", at)) != std::string::npos; at++)
			records++;
		EXPECT_EQ(s.find("224.0.0.1:"), std::string::npos) << "all-hosts reported";
	}
	EXPECT_EQ(records, 20u);
	sent.clear();
}

// Sources of one group: an include list goes on in the next packet, an
// exclude list is cut where the packet ends.
TEST_F(Igmp, SourceListsAtTheMtu)
{
	struct {
		bool include;
		size_t packets, sources;
		const char *record;
	} cases[] = {{true, 2, 20, " 1:224.1.1.1:"}, {false, 1, 15, " 2:224.1.1.1:"}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.include ? "include" : "exclude");
		TearDown();
		make(100);
		ip_mc_inc_group(in_dev, g);
		if (c.include)
			apply(in_dev, g, {'i'});
		for (int i = 1; i <= 20; i++) {
			u32 src = ip("10.1.0.0") | (u32)i << 24;
			ASSERT_EQ(ip_mc_add_src(in_dev, &g, c.include ? MCAST_INCLUDE : MCAST_EXCLUDE, 1, &src, 1), 0);
		}
		drain();
		std::vector<unsigned char> q = {0x11, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
		igmp_rcv(igmp_skb(eth, q));
		fire(&in_dev->mr_gq_timer);
		EXPECT_EQ(sent.size(), c.packets);
		size_t sources = 0;
		for (auto &p : sent) {
			EXPECT_LE(p.size(), 100u);
			std::string s = decode(p);
			size_t at = s.find(c.record);
			ASSERT_NE(at, std::string::npos) << s;
			for (size_t i = at; (i = s.find("10.1.0.", i)) != std::string::npos; i++)
				sources++;
		}
		EXPECT_EQ(sources, c.sources);
		sent.clear();
	}
}

// A bonding master changing its link type drops the filters mapped for
// the old type and maps every group again for the new one.
TEST_F(Igmp, LinkTypeChangeRemapsTheFilters)
{
	int before = mc_filters;
	ip_mc_inc_group(in_dev, g);
	EXPECT_EQ(mc_filters, before + 1);
	ASSERT_TRUE(group(g)->loaded);
	call_netdevice_notifiers(NETDEV_BONDING_OLDTYPE, eth);
	EXPECT_FALSE(group(g)->loaded);
	EXPECT_FALSE(group(ip("224.0.0.1"))->loaded);
	EXPECT_EQ(mc_filters, before - 1) << "the all-hosts filter goes too";
	call_netdevice_notifiers(NETDEV_BONDING_NEWTYPE, eth);
	EXPECT_TRUE(group(g)->loaded);
	EXPECT_EQ(mc_filters, before + 1);
	ip_mc_dec_group(in_dev, g);
	drain();
}

} // namespace
