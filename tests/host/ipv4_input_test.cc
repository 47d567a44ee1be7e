// The IPv4 receive road and options: header checks as a table, what the
// route lookup's answers count, local delivery's fallbacks, forwarding's
// checks, option parsing, echo and the ICMP token bucket.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "net/dualstack.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/raw.h"
#include "net/route.h"
#include "vorix/etherdevice.h"
#include "vorix/inetdevice.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"

// Feeds hand-built packets to the IPv4 receive, option and forwarding code and checks what comes
// out. The functions that code links against, such as the route lookup, ICMP sending and raw
// delivery, are defined here as small fakes steered by plain globals. A packet goes from packet()
// through ip_rcv to the fake lookup, which attaches fake_rt, and then to the input function the
// test placed there; the fakes record lengths, ICMP errors and counters for the checks. Those
// globals are shared by the fixture's tests, so SetUp must run before each table row and a test
// adjusts fake_rt after it. The checksum and token bucket tests stand alone.
unsigned long __per_cpu_offset[NR_CPUS];
std::string host_log_take();

namespace {
netns_ipv4_core core;
struct net fake_net;
} // namespace
struct net init_net;
namespace {
net_device fake_dev;
rtable fake_rt;
// Two halves because the statistics hold two counter arrays; mib() adds them, so a check does not
// depend on which half the code under test incremented.
u64 ip_mib[2][IPSTATS_MIB_MAX];
// Nonzero makes the fake lookup fail with this value and leave the packet without a route.
int route_err;
// SetUp puts -1 here, so -1 after ip_rcv means the route's input was not reached through
// record_input.
int routed_len;
// 1 declines the packet and 0 takes it, the reverse of raw_takes, where nonzero means taken.
int diverter_answer = 1;
int raw_takes;
bool has_cap_net_raw;
struct sent_icmp {
	int type, code;
	u32 info;
};
std::vector<sent_icmp> icmp_sent;
// The packets in here are already freed when a test looks, so the pointers serve for comparing
// identity and must not be followed. SetUp does not clear this list.
std::vector<std::pair<struct sock *, sk_buff *>> raw_got;
unsigned long mib(int f) { return (unsigned long)(ip_mib[0][f] + ip_mib[1][f]); }

// As the end of the road it owns the packet: it notes the length after trimming, frees the buffer,
// and its 0 becomes the result the tests expect from ip_rcv.
int record_input(sk_buff *skb)
{
	routed_len = (int)skb->len;
	kfree_skb(skb);
	return 0;
}
} // namespace

// The namespace is ignored, so fake_net and init_net count into the same arrays.
netns_ipv4_core *ipv4_core(const struct net *) { return &core; }

extern "C" {
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
void synchronize_net(void) {}
int capable(int) { return has_cap_net_raw; }
void in_dev_finish_destroy(in_device *) {}
// Takes a reference on the packet's behalf, which dst_release gives back. The route is a static
// object, so a count of zero frees nothing.
int ip_route_input(sk_buff *skb, u32, u32, u8, net_device *)
{
	if (route_err)
		return route_err;
	dst_hold(&fake_rt.dst);
	skb->dst = &fake_rt.dst;
	return 0;
}
void dst_release(dst_entry *dst)
{
	if (dst)
		atomic_dec(&dst->__refcnt);
}
// Addresses are held in network order on a little-endian host: 0x0100000a is the bytes 10, 0, 0,
// 1. That one address is local and all others are unicast.
unsigned inet_addr_type(struct net *, u32 addr) { return addr == 0x0100000a ? RTN_LOCAL : RTN_UNICAST; }
void ip_rt_get_source(u8 *addr, rtable *) { memset(addr, 0xAA, 4); }
void ip_send_check(iphdr *iph)
{
	// The field lies inside the summed header, so it must be zero while the sum is taken.
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}
// Keeps the info word in host order, so a test reads an MTU directly as 1400 and a parameter
// problem's pointer from the top byte.
void icmp_send(sk_buff *, int type, int code, __be32 info) { icmp_sent.push_back({type, code, ntohl(info)}); }
void ip_rt_send_redirect(sk_buff *) {}
int dst_output(sk_buff *skb) { return skb_dst(skb)->output(skb); }
int ip_defrag(sk_buff *skb, u32) { kfree_skb(skb); return -EINPROGRESS; }
int raw_local_deliver(sk_buff *, int) { return raw_takes; }
int raw_rcv(struct sock *sk, sk_buff *skb)
{
	raw_got.push_back({sk, skb});
	kfree_skb(skb);
	return 0;
}
int inet_dualstack_handler(int, sk_buff *) { return diverter_answer; }
// A fixed clock of one day, one hour and 5 ms, so the time of day is 01:00:00.005 on every run.
void getnstimeofday(timespec *ts)
{
	ts->tv_sec = 86400 + 3600;
	ts->tv_nsec = 5000000;
}
}

namespace {
struct InputFixture : ::testing::Test {
	// Table tests call this again for each row, which is why counters can be compared with exactly
	// 1. It does not reset the forwarded_ values, resubmitted_to, raw_got or fake_dev.ip_ptr; a
	// test using those must reset them itself.
	void SetUp() override
	{
		memset(ip_mib, 0, sizeof(ip_mib));
		core.ip_statistics.mibs[0] = ip_mib[0];
		core.ip_statistics.mibs[1] = ip_mib[1];
		fake_dev.nd_net = &fake_net;
		fake_dev.ifindex = 2;
		fake_dev.punt_to_diverter = 0;
		// Wipes the reference count, output function and metrics too, so whatever a test sets on
		// the route has to come after SetUp.
		memset(&fake_rt, 0, sizeof(fake_rt));
		fake_rt.dst.dev = &fake_dev;
		fake_rt.dst.input = record_input;
		fake_rt.rt_type = RTN_LOCAL;
		fake_rt.rt_spec_dst = 0x0100000a;
		route_err = 0;
		routed_len = -1;
		diverter_answer = 1;
		raw_takes = 0;
		has_cap_net_raw = false;
		icmp_sent.clear();
	}

	// A frame of frame_len bytes whose header says tot_len; the mutation
	// runs before the checksum unless it asks for a bad one.
	static sk_buff *packet(unsigned frame_len, unsigned tot_len, unsigned ihl = 5, unsigned version = 4,
			       bool bad_csum = false, const std::vector<u8> &opts = {})
	{
		// The 64 spare bytes are split by the reserve below into 32 of headroom and 32 of
		// tailroom.
		sk_buff *skb = alloc_skb(frame_len + 64, GFP_ATOMIC);
		skb_reserve(skb, 32);
		u8 *p = skb_put(skb, frame_len);
		memset(p, 0, frame_len);
		skb_reset_network_header(skb);
		// A shorter frame has no room for a header and stays all zeros, as in the 19-byte case.
		if (frame_len >= 20) {
			auto *iph = (iphdr *)p;
			iph->version = (u8)version;
			iph->ihl = (u8)ihl;
			iph->tot_len = htons((u16)tot_len);
			iph->ttl = 64;
			iph->protocol = 17;
			iph->saddr = 0x0200000a;
			iph->daddr = 0x0100000a;
			if (!opts.empty())
				memcpy(p + 20, opts.data(), std::min<size_t>(opts.size(), frame_len - 20));
			// An IHL may claim more than the frame holds: IHL 15 means 60 bytes, but in a 40-byte
			// frame the sum stops at 40 and stays inside the buffer. With IHL 4 the result is 16,
			// below the minimum, and the checksum is left at 0.
			unsigned hl = std::min(ihl * 4, frame_len);
			iph->check = 0;
			if (hl >= 20)
				iph->check = ip_fast_csum(iph, hl / 4);
			// Flipping one bit of a correct checksum is enough to make the header sum nonzero.
			if (bad_csum)
				iph->check ^= 0x1;
		}
		skb->dev = &fake_dev;
		skb->pkt_type = PACKET_HOST;
		return skb;
	}
};

// Each row breaks one thing in an otherwise valid packet, so the counter it names points at a
// single check. A total length beyond the frame has a counter of its own, apart from the header
// errors.
TEST_F(InputFixture, HeaderChecksCountAndDrop)
{
	struct {
		const char *name;
		unsigned frame, tot, ihl, version;
		bool bad_csum;
		int counter;	 // -1: reaches the route's input
		int routed_len;	 // the length the input saw
	} cases[] = {
		{"good", 60, 60, 5, 4, false, -1, 60},
		{"link padding trimmed", 120, 100, 5, 4, false, -1, 100},
		{"19-byte packet", 19, 19, 5, 4, false, IPSTATS_MIB_INHDRERRORS, -1},
		{"IHL 4", 60, 60, 4, 4, false, IPSTATS_MIB_INHDRERRORS, -1},
		{"version 6", 60, 60, 5, 6, false, IPSTATS_MIB_INHDRERRORS, -1},
		{"bad checksum", 60, 60, 5, 4, true, IPSTATS_MIB_INHDRERRORS, -1},
		{"total beyond the frame", 100, 120, 5, 4, false, IPSTATS_MIB_INTRUNCATEDPKTS, -1},
		{"total below the header", 60, 16, 5, 4, false, IPSTATS_MIB_INHDRERRORS, -1},
		{"options past the frame", 40, 40, 15, 4, false, IPSTATS_MIB_INHDRERRORS, -1},
	};
	for (const auto &c : cases) {
		SetUp();
		sk_buff *skb = packet(c.frame, c.tot, c.ihl, c.version, c.bad_csum);
		int rc = ip_rcv(skb, &fake_dev, nullptr, &fake_dev);
		EXPECT_EQ(mib(IPSTATS_MIB_INRECEIVES), 1u) << c.name;
		// Octets are counted from the frame as it arrived: the padded row counts 120 here although
		// 100 bytes reach the route's input.
		EXPECT_EQ(mib(IPSTATS_MIB_INOCTETS), c.frame) << c.name;
		if (c.counter < 0) {
			EXPECT_EQ(rc, 0) << c.name;
			EXPECT_EQ(routed_len, c.routed_len) << c.name;
			// A good packet must leave both error counters alone, not merely arrive.
			EXPECT_EQ(mib(IPSTATS_MIB_INHDRERRORS) + mib(IPSTATS_MIB_INTRUNCATEDPKTS), 0u) << c.name;
		} else {
			EXPECT_EQ(rc, NET_RX_DROP) << c.name;
			EXPECT_EQ(routed_len, -1) << c.name;
			EXPECT_EQ(mib(c.counter), 1u) << c.name;
		}
	}
}

// The frame is dropped before the receive counter is touched. packet() marks frames as
// PACKET_HOST, so the type is changed afterwards.
TEST_F(InputFixture, OtherHostFramesAreFreedUncounted)
{
	sk_buff *skb = packet(60, 60);
	skb->pkt_type = PACKET_OTHERHOST;
	EXPECT_EQ(ip_rcv(skb, &fake_dev, nullptr, &fake_dev), NET_RX_DROP);
	EXPECT_EQ(mib(IPSTATS_MIB_INRECEIVES), 0u);
}

// On a punting device the two unreachable errors go to the diverter instead of their counters:
// -ENETUNREACH with a declining diverter leaves INNOROUTES at 0. The last row has a diverter that
// would accept, yet delivers stays 0, because -EINVAL is not offered to it.
TEST_F(InputFixture, RouteFailuresCountOrPunt)
{
	struct {
		const char *name;
		int err, punt, diverter;
		int counter;
		unsigned delivers;
	} cases[] = {
		{"host unreachable", -EHOSTUNREACH, 0, 1, IPSTATS_MIB_INADDRERRORS, 0},
		{"net unreachable", -ENETUNREACH, 0, 1, IPSTATS_MIB_INNOROUTES, 0},
		{"martian", -EINVAL, 0, 1, -1, 0},
		{"punted and taken", -EHOSTUNREACH, 1, 0, -1, 1},
		{"punted and declined", -ENETUNREACH, 1, 1, -1, 0},
		{"punting device, other error", -EINVAL, 1, 0, -1, 0},
	};
	for (const auto &c : cases) {
		SetUp();
		route_err = c.err;
		fake_dev.punt_to_diverter = c.punt;
		diverter_answer = c.diverter;
		ip_rcv(packet(60, 60), &fake_dev, nullptr, &fake_dev);
		EXPECT_EQ(routed_len, -1) << c.name;
		// A counter of -1 matches neither name, so both of these checks then demand 0.
		EXPECT_EQ(mib(IPSTATS_MIB_INADDRERRORS), c.counter == IPSTATS_MIB_INADDRERRORS ? 1u : 0u) << c.name;
		EXPECT_EQ(mib(IPSTATS_MIB_INNOROUTES), c.counter == IPSTATS_MIB_INNOROUTES ? 1u : 0u) << c.name;
		EXPECT_EQ(mib(IPSTATS_MIB_INDELIVERS), c.delivers) << c.name;
	}
}

int resubmitted_to;
// The packet is left unfreed here because the negative answer passes it on to the next handler,
// which takes over ownership.
int handler_resubmit(sk_buff *) { return -17; }
int handler_udp(sk_buff *skb)
{
	resubmitted_to = 17;
	kfree_skb(skb);
	return 0;
}
// Both entries need netns_ok, since SetUp places the device in fake_net and not in init_net.
const net_protocol resubmit_proto = {.handler = handler_resubmit, .netns_ok = 1};
const net_protocol udp_proto = {.handler = handler_udp, .netns_ok = 1};

TEST_F(InputFixture, LocalDeliveryFallbacks)
{
	struct {
		const char *name;
		int raw, diverter;
		unsigned delivers, unknown, icmps;
	} cases[] = {
		{"nobody wants it", 0, 1, 0, 1, 1},
		{"a raw socket took it", 1, 1, 1, 0, 0},
		{"the diverter took it", 0, 0, 1, 0, 0},
	};
	// No handler is registered for protocol 99 while these rows run. With raw 0 and a declining
	// diverter the packet ends as unknown with one ICMP error; either taker turns that into one
	// delivery and no error.
	for (const auto &c : cases) {
		SetUp();
		raw_takes = c.raw;
		diverter_answer = c.diverter;
		// SetUp pointed the route at record_input, so local delivery has to be put in after it.
		fake_rt.dst.input = ip_local_deliver;
		sk_buff *skb = packet(60, 60);
		ip_hdr(skb)->protocol = 99;
		// The protocol was changed after packet() summed the header; without a new checksum ip_rcv
		// would drop the packet as a header error.
		ip_send_check(ip_hdr(skb));
		ip_rcv(skb, &fake_dev, nullptr, &fake_dev);
		EXPECT_EQ(mib(IPSTATS_MIB_INDELIVERS), c.delivers) << c.name;
		EXPECT_EQ(mib(IPSTATS_MIB_INUNKNOWNPROTOS), c.unknown) << c.name;
		// Stops the test on a wrong count, so that reading element 0 below cannot go past the end.
		ASSERT_EQ(icmp_sent.size(), c.icmps) << c.name;
		if (c.icmps) {
			EXPECT_EQ(icmp_sent[0].type, ICMP_DEST_UNREACH);
			EXPECT_EQ(icmp_sent[0].code, ICMP_PROT_UNREACH);
		}
	}
	// A handler answering -17 hands the packet to protocol 17.
	SetUp();
	ASSERT_EQ(inet_add_protocol(&resubmit_proto, 99), 0);
	ASSERT_EQ(inet_add_protocol(&udp_proto, 17), 0);
	// An occupied slot refuses a second registration, even of the same handler.
	EXPECT_EQ(inet_add_protocol(&udp_proto, 17), -1);
	fake_rt.dst.input = ip_local_deliver;
	sk_buff *skb = packet(60, 60);
	ip_hdr(skb)->protocol = 99;
	ip_send_check(ip_hdr(skb));
	ip_rcv(skb, &fake_dev, nullptr, &fake_dev);
	EXPECT_EQ(resubmitted_to, 17);
	// Two handlers saw the packet, but it counts as one delivery.
	EXPECT_EQ(mib(IPSTATS_MIB_INDELIVERS), 1u);
	// Removal needs the entry that is really registered: slot 17 holds udp_proto, so this is
	// refused and the handler stays. The next two calls empty the table, which outlives this test
	// and is used again for protocol 99.
	EXPECT_EQ(inet_del_protocol(&resubmit_proto, 17), -1);
	EXPECT_EQ(inet_del_protocol(&resubmit_proto, 99), 0);
	EXPECT_EQ(inet_del_protocol(&udp_proto, 17), 0);
}

// Multicast and broadcast routes count their packets and bytes; a shared
// buffer is replaced by a clone and the sharer keeps its own reference.
TEST_F(InputFixture, RouteTypeCountersAndSharedBuffers)
{
	struct {
		unsigned type;
		int pkts, octets;
	} cases[] = {
		{RTN_MULTICAST, IPSTATS_MIB_INMCASTPKTS, IPSTATS_MIB_INMCASTOCTETS},
		{RTN_BROADCAST, IPSTATS_MIB_INBCASTPKTS, IPSTATS_MIB_INBCASTOCTETS},
	};
	for (const auto &c : cases) {
		SetUp();
		fake_rt.rt_type = (u16)c.type;
		EXPECT_EQ(ip_rcv(packet(120, 100), &fake_dev, nullptr, &fake_dev), 0);
		EXPECT_EQ(mib(c.pkts), 1u) << c.type;
		// 100 is the IP length after the 20 bytes of padding are gone, unlike the general octet
		// counter, which takes the whole frame.
		EXPECT_EQ(mib(c.octets), 100u) << c.type;
		EXPECT_EQ(mib(IPSTATS_MIB_INMCASTPKTS) + mib(IPSTATS_MIB_INBCASTPKTS), 1u) << c.type;
	}
	SetUp();
	sk_buff *skb = packet(120, 100);
	// The count is now 2. ip_rcv gives up one reference when it swaps in its clone, so 1 must
	// remain for the test to free at the end.
	skb_get(skb);
	EXPECT_EQ(ip_rcv(skb, &fake_dev, nullptr, &fake_dev), 0);
	EXPECT_EQ(routed_len, 100);
	EXPECT_EQ(atomic_read(&skb->users), 1);
	EXPECT_EQ(skb->len, 120u); // the padding is trimmed off the clone only
	kfree_skb(skb);
}

// Outside the first namespace a handler must say it can work there; one
// that does not is not called, and the packet goes uncounted.
int unready_calls;
int handler_unready(sk_buff *skb)
{
	unready_calls++;
	kfree_skb(skb);
	return 0;
}
// netns_ok is left at zero, which is the whole difference from the entries above.
const net_protocol unready_proto = {.handler = handler_unready};

TEST_F(InputFixture, HandlerNotReadyForTheNamespaceIsSkipped)
{
	ASSERT_EQ(inet_add_protocol(&unready_proto, 99), 0);
	for (struct net *ns : {&fake_net, &init_net}) {
		SetUp();
		unready_calls = 0;
		fake_dev.nd_net = ns;
		fake_rt.dst.input = ip_local_deliver;
		sk_buff *skb = packet(60, 60);
		ip_hdr(skb)->protocol = 99;
		ip_send_check(ip_hdr(skb));
		// Empties the log first, so the comparison below sees just what this packet caused.
		host_log_take();
		ip_rcv(skb, &fake_dev, nullptr, &fake_dev);
		const bool foreign = ns != &init_net;
		EXPECT_EQ(unready_calls, foreign ? 0 : 1);
		EXPECT_EQ(mib(IPSTATS_MIB_INDELIVERS), foreign ? 0u : 1u);
		EXPECT_EQ(host_log_take(), foreign ? "ip_local_deliver_finish: proto 99 isn't netns-ready\n" : "");
		// The skipped packet is not treated as an unknown protocol: its sender gets no ICMP error.
		EXPECT_TRUE(icmp_sent.empty());
	}
	fake_dev.nd_net = &fake_net;
	EXPECT_EQ(inet_del_protocol(&unready_proto, 99), 0);
}

// Received options, parsed in place.
TEST_F(InputFixture, ReceivedOptionsAsATable)
{
	// The pointer counts from the start of the IP header, so the first option byte is 20. RR with
	// length 6 and pointer 4 is blamed at 22, its pointer byte. After a one-byte option, an RR
	// claiming 12 bytes is blamed at 21, its own start. A full timestamp whose overflow count is
	// already 15 is blamed at 23, the byte holding the count.
	struct {
		const char *name;
		std::vector<u8> opts;
		int rc;
		int pointer; // the parameter problem's pointer, or -1 for none
	} cases[] = {
		{"RR length 3 pointer 4 is full", {7, 3, 4, 0}, 0, -1},
		{"RR length 7 pointer 8 is full", {7, 7, 8, 0, 0, 0, 0, 0}, 0, -1},
		{"RR length 6 pointer 4", {7, 6, 4, 0, 0, 0, 0, 0}, -EINVAL, 22},
		{"RR length below 2", {7, 1, 0, 0}, -EINVAL, 20},
		{"option past the area", {1, 7, 12, 4}, -EINVAL, 21},
		{"TS full with overflow 15", {68, 4, 5, 0xF0}, -EINVAL, 23},
		{"TS full with overflow 14", {68, 4, 5, 0xE0}, 0, -1},
		{"TS pointer below 5", {68, 8, 4, 0, 0, 0, 0, 0}, -EINVAL, 22},
		{"two RR options", {7, 3, 4, 7, 3, 4, 0, 0}, -EINVAL, 23},
		{"CIPSO refused", {134, 4, 0, 0}, -EINVAL, 20},
		{"router alert", {148, 4, 0, 0}, 0, -1},
		{"unknown option accepted on receive", {130, 4, 0, 0}, 0, -1},
	};
	for (const auto &c : cases) {
		SetUp();
		// Rounds the options up to whole 32-bit words: 4 bytes give IHL 6 and 8 bytes give IHL 7.
		unsigned ihl = 5 + (unsigned)(c.opts.size() + 3) / 4;
		sk_buff *skb = packet(ihl * 4, ihl * 4, ihl, 4, false, c.opts);
		// The route is lent without a reference, so the pointer must be cleared before the packet
		// is freed or the count would be lowered once too often.
		skb->dst = &fake_rt.dst;
		ip_options *opt = &IPCB(skb)->opt;
		memset(opt, 0, sizeof(*opt));
		// The parser has to be told how many option bytes follow the 20-byte header; the caller
		// sets this after clearing the rest.
		opt->optlen = (unsigned char)((ihl - 5) * 4);
		EXPECT_EQ(ip_options_compile(&fake_net, opt, skb), c.rc) << c.name;
		if (c.pointer < 0) {
			EXPECT_TRUE(icmp_sent.empty()) << c.name;
		} else {
			ASSERT_EQ(icmp_sent.size(), 1u) << c.name;
			EXPECT_EQ(icmp_sent[0].type, ICMP_PARAMETERPROB);
			EXPECT_EQ((int)(icmp_sent[0].info >> 24), c.pointer) << c.name;
		}
		skb->dst = nullptr;
		kfree_skb(skb);
	}
}

// A source-routed packet passes only where the interface and "all" both
// accept source routes; a refusal is logged only with log_martians on.
TEST_F(InputFixture, SourceRouteNeedsBothSettings)
{
	static ipv4_devconf all;
	static in_device in_dev;
	// Acceptance needs both settings, while logging needs just one of them: the last two rows set
	// the log switch on opposite sides and expect the same message.
	struct {
		const char *name;
		int dev_accept, all_accept, dev_log, all_log;
		bool delivered;
		const char *log;
	} cases[] = {
		{"both accept", 1, 1, 1, 1, true, ""},
		{"interface refuses, quietly", 0, 1, 0, 0, false, ""},
		{"all refuses, interface logs", 1, 0, 1, 0, false, "<6>source route option 10.0.0.2 -> 10.0.0.1\n"},
		{"interface refuses, all logs", 0, 1, 0, 1, false, "<6>source route option 10.0.0.2 -> 10.0.0.1\n"},
	};
	for (const auto &c : cases) {
		SetUp();
		memset(&all, 0, sizeof(all));
		memset(&in_dev, 0, sizeof(in_dev));
		in_dev.dev = &fake_dev;
		// The static object must not be released, so its count starts far above what one packet
		// can drop.
		atomic_set(&in_dev.refcnt, 100);
		fake_net.ipv4.devconf_all = &all;
		fake_dev.ip_ptr = &in_dev;
		IN_DEV_CONF_GET(&in_dev, ACCEPT_SOURCE_ROUTE) = c.dev_accept;
		IPV4_DEVCONF(all, ACCEPT_SOURCE_ROUTE) = c.all_accept;
		IN_DEV_CONF_GET(&in_dev, LOG_MARTIANS) = c.dev_log;
		IPV4_DEVCONF(all, LOG_MARTIANS) = c.all_log;
		host_log_take();
		// A loose source route already walked to its end.
		sk_buff *skb = packet(28, 28, 7, 4, false, {131, 7, 8, 10, 0, 0, 9, 0});
		// The option is 7 bytes long and its pointer is 8, past the end, so no hop is left and the
		// packet counts as arrived at its destination.
		ip_rcv(skb, &fake_dev, nullptr, &fake_dev);
		EXPECT_EQ(routed_len >= 0, c.delivered) << c.name;
		EXPECT_EQ(host_log_take(), c.log) << c.name;
		// Detached again so that later tests do not run with this device's settings.
		fake_dev.ip_ptr = nullptr;
		fake_net.ipv4.devconf_all = nullptr;
	}
}

// Router-alert sockets for the packet's protocol, bound to no device or
// to the receiving one and in its namespace: each earlier one gets a clone,
// the last the packet itself.
TEST_F(InputFixture, RouterAlertChainClonesForAllButTheLast)
{
	struct net other_net;
	static inet_sock socks[5];
	// The packet has protocol 17 and arrives on interface 2 in fake_net. Sockets 0 and 2 match;
	// socket 1 wants protocol 6, socket 3 is bound to interface 9 and socket 4 lives in another
	// namespace.
	struct {
		u16 proto;
		int bound;
		struct net *net;
	} conf[] = {{17, 0, &fake_net}, {6, 0, &fake_net}, {17, 2, &fake_net}, {17, 9, &fake_net}, {17, 0, &other_net}};
	ip_ra_chain links[5];
	for (int i = 0; i < 5; i++) {
		memset(&socks[i], 0, sizeof(socks[i]));
		socks[i].num = conf[i].proto;
		socks[i].sk.sk_bound_dev_if = conf[i].bound;
		socks[i].sk.sk_net = conf[i].net;
		links[i] = {i < 4 ? &links[i + 1] : nullptr, &socks[i].sk, nullptr};
	}
	// The chain head is global while the links are on this stack, so the old head must be back
	// before the test returns.
	ip_ra_chain *saved = ip_ra_chain_head;
	ip_ra_chain_head = &links[0];
	raw_got.clear();
	sk_buff *skb = packet(40, 40);
	EXPECT_EQ(ip_call_ra_chain(skb), 1);
	ASSERT_EQ(raw_got.size(), 2u);
	EXPECT_EQ(raw_got[0].first, &socks[0].sk);
	// The first match got a copy. The original is reserved for the last match, since handing it
	// over gives up ownership.
	EXPECT_NE(raw_got[0].second, skb);
	EXPECT_EQ(raw_got[1].first, &socks[2].sk);
	EXPECT_EQ(raw_got[1].second, skb);

	// Nobody wants protocol 1: the caller keeps the packet.
	raw_got.clear();
	skb = packet(40, 40);
	ip_hdr(skb)->protocol = 1;
	EXPECT_EQ(ip_call_ra_chain(skb), 0);
	EXPECT_TRUE(raw_got.empty());
	kfree_skb(skb);
	ip_ra_chain_head = saved;
}

TEST_F(InputFixture, ReceivedOptionsAreRewritten)
{
	// Bytes after the end of the list are zeroed; the TS overflow counts up;
	// RR records the local address.
	sk_buff *skb = packet(36, 36, 9, 4, false, {0, 5, 6, 7, 68, 4, 5, 0xE1, 7, 7, 4, 0, 0, 0, 0, 0});
	skb->dst = &fake_rt.dst;
	ip_options *opt = &IPCB(skb)->opt;
	memset(opt, 0, sizeof(*opt));
	opt->optlen = 16;
	ASSERT_EQ(ip_options_compile(&fake_net, opt, skb), 0);
	const u8 *o = skb_network_header(skb) + 20;
	// The list opens with an end marker, so the timestamp and RR bytes behind it are not parsed
	// but wiped like the rest.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(o[i], 0) << i;
	EXPECT_TRUE(opt->is_changed);

	sk_buff *skb2 = packet(32, 32, 8, 4, false, {68, 4, 5, 0xE1, 7, 7, 4, 0, 0, 0, 0, 0});
	skb2->dst = &fake_rt.dst;
	opt = &IPCB(skb2)->opt;
	memset(opt, 0, sizeof(*opt));
	opt->optlen = 12;
	ASSERT_EQ(ip_options_compile(&fake_net, opt, skb2), 0);
	o = skb_network_header(skb2) + 20;
	// The timestamp option is full, so its overflow count in the high four bits goes from 14 to
	// 15, and the flag 1 in the low bits stays: 0xE1 becomes 0xF1.
	EXPECT_EQ(o[3], 0xF1);
	EXPECT_EQ(o[6], 8);
	EXPECT_EQ(memcmp(o + 7, "\x0a\x00\x00\x01", 4), 0);
	EXPECT_TRUE(opt->rr_needaddr);
	skb->dst = skb2->dst = nullptr;
	kfree_skb(skb);
	kfree_skb(skb2);
}

// Options from a socket are held to stricter rules than received ones: option 130 passes on
// receive but needs the capability here, and a source route must start with pointer 4 and whole
// addresses, so length 7 or 11 but not 9.
TEST_F(InputFixture, SocketOptionsAsATable)
{
	struct {
		const char *name;
		std::vector<u8> bytes;
		bool cap;
		int rc;
	} cases[] = {
		{"security option without CAP_NET_RAW", {130, 4, 0, 0}, false, -EINVAL},
		{"security option with CAP_NET_RAW", {130, 4, 0, 0}, true, 0},
		{"CIPSO even with CAP_NET_RAW", {134, 4, 0, 0}, true, -EINVAL},
		{"LSRR pointer not 4", {131, 7, 8, 1, 2, 3, 4, 0}, false, -EINVAL},
		{"LSRR length not 3 + 4n", {131, 9, 4, 1, 2, 3, 4, 5, 6, 0, 0, 0}, false, -EINVAL},
		{"TS with an unknown flag without CAP_NET_RAW", {68, 8, 5, 2, 0, 0, 0, 0}, false, -EINVAL},
	};
	for (const auto &c : cases) {
		has_cap_net_raw = c.cap;
		ip_options *opt = nullptr;
		EXPECT_EQ(ip_options_get(&fake_net, &opt, (unsigned char *)c.bytes.data(), (int)c.bytes.size()), c.rc)
			<< c.name;
		// A refusal must leave the caller's pointer null, which also makes the kfree below
		// harmless.
		EXPECT_EQ(opt != nullptr, c.rc == 0) << c.name;
		kfree(opt);
	}
	// An LSRR of length 11: the first address becomes the first hop.
	const u8 lsrr[] = {131, 11, 4, 10, 0, 0, 5, 10, 0, 0, 6, 0};
	ip_options *opt = nullptr;
	ASSERT_EQ(ip_options_get(&fake_net, &opt, (unsigned char *)lsrr, sizeof(lsrr)), 0);
	EXPECT_EQ(opt->faddr, 0x0500000au);
	EXPECT_EQ(opt->optlen, 12);
	// The offset is counted from the start of an IP header, 20 bytes before the options, though
	// these sit in a buffer of their own.
	EXPECT_EQ(opt->srr, 20);
	EXPECT_EQ(memcmp(opt->__data + 3, "\x0a\x00\x00\x06", 4), 0);
	// Undo restores what the socket gave.
	ip_options_undo(opt);
	EXPECT_EQ(memcmp(opt->__data, lsrr, 11), 0);
	kfree(opt);
}

TEST_F(InputFixture, EchoReversesASourceRoute)
{
	// Received LSRR with recorded hops A then B (pointer 12), final slot C.
	struct {
		const char *name;
		u32 saddr;
		int reply_len;
	} cases[] = {
		{"route reversed", 0x0200000a, 11},
		{"first hop equal to the source dropped", 0x0a0000c0, 7},
	};
	for (const auto &c : cases) {
		SetUp();
		std::vector<u8> o = {131, 15, 12, 192, 0, 0, 10, 192, 0, 0, 11, 192, 0, 0, 12, 0};
		sk_buff *skb = packet(36, 36, 9, 4, false, o);
		ip_hdr(skb)->saddr = c.saddr;
		skb->dst = &fake_rt.dst;
		ip_options *opt = &IPCB(skb)->opt;
		memset(opt, 0, sizeof(*opt));
		opt->optlen = 16;
		ASSERT_EQ(ip_options_compile(&fake_net, opt, skb), 0) << c.name;
		// Taken after parsing, so the comparison below shows whether building the reply wrote into
		// the received header.
		std::vector<u8> before(skb_network_header(skb), skb_network_header(skb) + 36);
		ip_options_buf reply;
		ASSERT_EQ(ip_options_echo(&reply.opt, skb), 0) << c.name;
		EXPECT_EQ(reply.opt.faddr, 0x0b0000c0u) << c.name;
		EXPECT_EQ(reply.data[0], 131);
		EXPECT_EQ(reply.data[1], c.reply_len) << c.name;
		EXPECT_EQ(reply.data[2], 4);
		if (c.reply_len == 11) {
			EXPECT_EQ(memcmp(reply.data + 3, "\xc0\x00\x00\x0a", 4), 0);
			EXPECT_EQ(memcmp(reply.data + 7, "\x0a\x00\x00\x01", 4), 0);
		} else {
			EXPECT_EQ(memcmp(reply.data + 3, "\x0a\x00\x00\x01", 4), 0);
		}
		// Lengths 11 and 7 are padded up to whole words.
		EXPECT_EQ(reply.opt.optlen % 4, 0);
		EXPECT_EQ(std::vector<u8>(skb_network_header(skb), skb_network_header(skb) + 36), before) << c.name;
		skb->dst = nullptr;
		kfree_skb(skb);
	}
}

int forwarded_ttl = -1;
bool forwarded_csum_ok;
int forwarded_summed = -1;
u32 forwarded_priority;
// Ends the forwarding road: it copies out what the tests compare and then frees the packet, so the
// fields must be read first. A header with a right checksum sums to 0.
int record_output(sk_buff *skb)
{
	forwarded_ttl = ip_hdr(skb)->ttl;
	forwarded_summed = skb->ip_summed;
	forwarded_priority = skb->priority;
	forwarded_csum_ok = ip_fast_csum(ip_hdr(skb), ip_hdr(skb)->ihl) == 0;
	kfree_skb(skb);
	return 0;
}

// An out_ttl of -1 means nothing was sent, matching the value forwarded_ttl is reset to. The route
// MTU is 1400, so 1500 bytes with DF come back as an ICMP error carrying 1400, while without DF
// they reach the output with TTL 63.
TEST_F(InputFixture, ForwardingChecksAsATable)
{
	struct {
		const char *name;
		int ttl, len, df, pkt_type;
		int icmp_type, icmp_code;
		u32 info;
		int out_ttl;
	} cases[] = {
		{"TTL 2 leaves with TTL 1", 2, 60, 0, PACKET_HOST, -1, -1, 0, 1},
		{"TTL 1 expires", 1, 60, 0, PACKET_HOST, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, -1},
		{"DF beyond the route MTU", 64, 1500, 1, PACKET_HOST, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 1400, -1},
		{"no DF beyond the MTU goes on", 64, 1500, 0, PACKET_HOST, -1, -1, 0, 63},
		{"not for this host at link level", 64, 60, 0, PACKET_OTHERHOST, -1, -1, 0, -1},
	};
	for (const auto &c : cases) {
		SetUp();
		forwarded_ttl = -1;
		fake_rt.rt_type = RTN_UNICAST;
		fake_rt.dst.input = ip_forward;
		fake_rt.dst.output = record_output;
		// Metric numbers start at 1 and the array at 0, hence the minus one.
		fake_rt.dst.metrics[RTAX_MTU - 1] = 1400;
		if (c.pkt_type == PACKET_HOST) {
			sk_buff *skb = packet((unsigned)c.len, (unsigned)c.len);
			ip_hdr(skb)->ttl = (u8)c.ttl;
			if (c.df)
				ip_hdr(skb)->frag_off = htons(IP_DF);
			// TTL and DF are changed after packet() took its sum, so the header needs a new one to
			// get through ip_rcv.
			ip_send_check(ip_hdr(skb));
			ip_rcv(skb, &fake_dev, nullptr, &fake_dev);
		} else {
			// ip_rcv drops other hosts' frames first; ask forwarding directly.
			sk_buff *o = packet((unsigned)c.len, (unsigned)c.len);
			o->pkt_type = (u8)c.pkt_type;
			// From here to the memset the test does what the receive road would have done: a route
			// with its own reference, and a control block without leftover options.
			dst_hold(&fake_rt.dst);
			o->dst = &fake_rt.dst;
			memset(IPCB(o), 0, sizeof(inet_skb_parm));
			EXPECT_EQ(ip_forward(o), NET_RX_DROP) << c.name;
		}
		EXPECT_EQ(forwarded_ttl, c.out_ttl) << c.name;
		if (c.out_ttl > 0) {
			EXPECT_TRUE(forwarded_csum_ok) << c.name;
		}
		EXPECT_EQ(mib(IPSTATS_MIB_OUTFORWDATAGRAMS), c.out_ttl > 0 ? 1u : 0u) << c.name;
		if (c.icmp_type < 0) {
			EXPECT_TRUE(icmp_sent.empty()) << c.name;
		} else {
			ASSERT_EQ(icmp_sent.size(), 1u) << c.name;
			EXPECT_EQ(icmp_sent[0].type, c.icmp_type) << c.name;
			EXPECT_EQ(icmp_sent[0].code, c.icmp_code) << c.name;
			EXPECT_EQ(icmp_sent[0].info, c.info) << c.name;
		}
	}
}

// A sum of the received bytes covers the header the TTL change rewrites;
// a transport checksum still to be filled in by the sender's device must
// survive, or the packet leaves with the bare pseudo-header seed.
TEST_F(InputFixture, ForwardingDropsOnlyAReceivedChecksum)
{
	struct {
		int in, out;
	} cases[] = {
		{CHECKSUM_COMPLETE, CHECKSUM_NONE},
		{CHECKSUM_PARTIAL, CHECKSUM_PARTIAL},
		{CHECKSUM_UNNECESSARY, CHECKSUM_UNNECESSARY},
		{CHECKSUM_NONE, CHECKSUM_NONE},
	};
	for (const auto &c : cases) {
		SetUp();
		forwarded_summed = -1;
		fake_rt.rt_type = RTN_UNICAST;
		fake_rt.dst.output = record_output;
		// Well above the 60-byte packet, so the size check does not interfere.
		fake_rt.dst.metrics[RTAX_MTU - 1] = 1500;
		sk_buff *skb = packet(60, 60);
		skb->ip_summed = (u8)c.in;
		dst_hold(&fake_rt.dst);
		skb->dst = &fake_rt.dst;
		memset(IPCB(skb), 0, sizeof(inet_skb_parm));
		EXPECT_EQ(ip_forward(skb), 0) << c.in;
		EXPECT_EQ(forwarded_summed, c.out) << c.in;
	}
}

// A forwarded packet queues by its type of service.
TEST_F(InputFixture, ForwardingPriorityFollowsTheTypeOfService)
{
	const struct {
		u8 tos;
		u32 priority;
	} cases[] = {
		{0x00, 0}, // best effort
		{0x02, 1}, // filler
		{0x08, 2}, // bulk
		{0x10, 6}, // interactive
		{0x18, 4}, // interactive bulk
		{0x1e, 4},
		{0xe0 | 0x10, 6}, // precedence bits do not count
	};
	for (const auto &c : cases) {
		SetUp();
		// 0 is a valid priority, so the reset value has to be one that no row expects.
		forwarded_priority = ~0u;
		fake_rt.rt_type = RTN_UNICAST;
		fake_rt.dst.output = record_output;
		fake_rt.dst.metrics[RTAX_MTU - 1] = 1500;
		sk_buff *skb = packet(60, 60);
		ip_hdr(skb)->tos = c.tos;
		ip_send_check(ip_hdr(skb));
		dst_hold(&fake_rt.dst);
		skb->dst = &fake_rt.dst;
		memset(IPCB(skb), 0, sizeof(inet_skb_parm));
		EXPECT_EQ(ip_forward(skb), 0) << (int)c.tos;
		EXPECT_EQ(forwarded_priority, c.priority) << (int)c.tos;
	}
}

TEST(IcmpRateLimit, BurstOfSixThenOnePerInterval)
{
	const int limit = 1000;
	// With last at 0 the first call sees 100000 units gone by, far more than the bucket holds, so
	// it starts full.
	unsigned long tokens = 0, last = 0;
	unsigned long now = 100000;
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += xrlim_allow_tokens(&tokens, &last, now, limit);
	EXPECT_EQ(allowed, 6);
	// The burst emptied the bucket. 999 units do not pay for a message costing 1000; one unit
	// later they do, which also shows that the refusal did not lose what had built up.
	EXPECT_EQ(xrlim_allow_tokens(&tokens, &last, now + limit - 1, limit), 0);
	EXPECT_EQ(xrlim_allow_tokens(&tokens, &last, now + limit, limit), 1);
	EXPECT_EQ(xrlim_allow_tokens(&tokens, &last, now + limit, limit), 0);
	// A long quiet period refills no more than six.
	now += 100 * limit;
	allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += xrlim_allow_tokens(&tokens, &last, now, limit);
	EXPECT_EQ(allowed, 6);
}
} // namespace

// The header checksum against known headers: a textbook one, one with an
// option word, and one whose words sum to all ones (the result is 0).
TEST(IpFastCsum, KnownHeaders)
{
	static const struct {
		std::vector<u8> hdr;
		u16 want; // as stored, network order
	} cases[] = {
		{{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0,
		  0xa8, 0x00, 0xc7},
		 0xb861},
		{{0x46, 0x00, 0x00, 0x20, 0x12, 0x34, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0xe0,
		  0x00, 0x00, 0x16, 0x94, 0x04, 0x00, 0x00},
		 0},
		{std::vector<u8>(20, 0xff), 0x0000},
	};
	// The option header's value is worked out by 16-bit sums below.
	for (const auto &c : cases) {
		// A plain reference to compare with: add big-endian 16-bit words, fold the carries back
		// in, invert. Ten words of 0xffff give 0x9fff6, which folds to 0xfff6 + 9 = 0xffff, and
		// inverted that is 0.
		u32 sum = 0;
		for (size_t i = 0; i < c.hdr.size(); i += 2)
			sum += (u32)c.hdr[i] << 8 | c.hdr[i + 1];
		while (sum >> 16)
			sum = (sum & 0xffff) + (sum >> 16);
		u16 ref = (u16)~sum;
		// 0 in the table means no separate known value is checked; the reference sum still is.
		if (c.want) {
			EXPECT_EQ(ref, c.want);
		}
		u16 got = ip_fast_csum(c.hdr.data(), (unsigned)c.hdr.size() / 4);
		// The function's result is in stored byte order, so on a little-endian host it is swapped
		// before it meets the reference.
		EXPECT_EQ((u16)(got >> 8 | got << 8), ref) << c.hdr.size() << " bytes";
		// Stored, the header sums to zero.
		std::vector<u8> h = c.hdr;
		// Low byte first puts the result into the header just as a 16-bit store on this host
		// would.
		h[10] = (u8)got;
		h[11] = (u8)(got >> 8);
		EXPECT_EQ(ip_fast_csum(h.data(), (unsigned)h.size() / 4), 0) << c.hdr.size() << " bytes";
	}
}
