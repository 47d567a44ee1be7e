// Connection tracking over host packets: the tuple hash, and the TCP
// tracker's state machine, window checks and option scan driven by
// tables of segments.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "net/netfilter/nf_conntrack.h"
#include "net/net_namespace.h"
#include "vorix/sysctl.h"
#include "vorix/jiffies.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/tcp_abi.h"
#include "vorix/udp_abi.h"

// Calls the tracker's TCP, UDP and ICMP handler tables and its tuple hash directly, on packets
// laid out in host memory. The kernel services the handlers need are replaced at link time by
// small functions that record each refresh, kill and log line in globals. Tests read those
// globals, the verdict and the connection entry to judge a segment. A TCP test first opens the
// entry with a segment, then feeds that same segment and the ones after it. The globals outlive a
// test, so each test has to start from cleared records.
struct net init_net;

namespace {
// One namespace serves every lookup, whichever net is passed in, so a setting changed here is seen
// by all later tests until it is put back.
netns_ct test_ns;
// The timeout passed to each refresh, in call order, so an index matches the number of the segment
// fed since the last clear.
std::vector<unsigned long> refreshes;
int kills;
// What the kill function answers: true when the entry was removed by this call, false when it was
// already on its way out.
bool kill_result = true;
std::vector<std::string> logged;
} // namespace

extern "C" {
const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];
netns_ct *nf_ct_pernet(const net *) { return &test_ns; }
// Answering true for every protocol lets the refusal texts through, so the tests can compare them.
bool nf_ct_log_invalid(const net *, u8) { return true; }
void nf_log_packet(u8, unsigned int, const sk_buff *, const net_device *, const net_device *, const nf_loginfo *,
		   const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	logged.push_back(buf);
}
// Only the timeout is noted. The entry is left untouched, so nothing expires while a test runs.
void __nf_ct_refresh_acct(nf_conn *, unsigned int, const sk_buff *, unsigned long extra, int)
{
	refreshes.push_back(extra);
}
// The entry is not freed, which is why a test can still read its state after a kill.
bool __nf_ct_kill_acct(nf_conn *, unsigned int, const sk_buff *, int)
{
	kills++;
	return kill_result;
}
int seq_printf(seq_file *, const char *, ...) { return 0; }
int proc_dointvec(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_jiffies(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
// Declared here because the option scan is called directly by one test. It sits in the extern "C"
// block so that the linkage matches.
void tcp_options(const sk_buff *skb, unsigned int dataoff, const tcphdr *tcph, tcp_dir_state *state);
// The ICMP tracker's error path, not driven here.
u16 nf_ip_checksum(sk_buff *, unsigned int, unsigned int, u8) { return 0; }
bool nf_ct_get_tuplepr(const sk_buff *, unsigned int, u16, nf_ct_tuple *) { return false; }
bool nf_ct_invert_tuple(nf_ct_tuple *, const nf_ct_tuple *, const nf_ct_l3proto_ops *, const nf_ct_l4proto_ops *)
{
	return false;
}
const nf_ct_l4proto_ops *__nf_ct_l4proto_find(u16, u8) { return nullptr; }
nf_ct_tuple_hash *nf_conntrack_find_get(net *, const nf_ct_tuple *) { return nullptr; }
nf_ct_l3proto_ops nf_conntrack_l3proto_ipv4;
}

namespace {

// Offset of the transport header, the size of an IPv4 header without options. Those 20 bytes stay
// zero, so the handlers must rely on their arguments and not on an IP header.
constexpr unsigned DATAOFF = 20;

// One TCP segment in host byte order; make_skb does the swapping. Only the length of the payload
// matters, as its bytes are zero.
struct seg {
	int dir; // 0 original, 1 reply
	u8 flags;
	u32 seq, ack;
	u16 win;
	unsigned payload = 0;
	std::vector<u8> opts = {};
};

sk_buff *make_skb(const seg &s)
{
	// The header length counts 32-bit words, so options are rounded up to four bytes: 9 bytes
	// become 12, and the length field below becomes 8. The padding is zero, which the option scan
	// reads as end of list.
	unsigned optlen = (unsigned)(s.opts.size() + 3) / 4 * 4;
	unsigned len = DATAOFF + 20 + optlen + s.payload;
	sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	unsigned char *p = skb_put(skb, len);
	memset(p, 0, len);
	auto *th = (tcphdr *)(p + DATAOFF);
	th->source = htons(s.dir ? 80 : 40000);
	th->dest = htons(s.dir ? 40000 : 80);
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(s.ack);
	th->doff = (unsigned short)((20 + optlen) / 4);
	((u8 *)th)[13] = s.flags;
	th->window = htons(s.win);
	if (!s.opts.empty())
		memcpy(p + DATAOFF + 20, s.opts.data(), s.opts.size());
	return skb;
}

struct fixture : ::testing::Test {
	nf_conn ct{};
	void SetUp() override
	{
		// Some tests call SetUp again halfway to start a fresh connection, so the entry must be
		// wiped here and not just at construction. The lock is initialised after the wipe, which
		// would otherwise undo it.
		memset(&ct, 0, sizeof(ct));
		spin_lock_init(&ct.lock);
		ct.ct_net = &init_net;
		// Marks the second tuple as the reply direction; the wipe already left the first one at 0.
		ct.tuplehash[1].tuple.dst.dir = 1;
		refreshes.clear();
		kills = 0;
		kill_result = true;
		logged.clear();
		// make_skb leaves the TCP checksum at zero, so verification has to stay off for these
		// packets.
		test_ns.sysctl_checksum = 0;
	}
	const nf_ct_l4proto_ops &tcp = nf_conntrack_l4proto_tcp4;
	// Asks only whether the segment may start a connection, and sets up the entry's TCP state. It
	// does not run the state machine, so callers feed the same segment afterwards.
	bool open(const seg &s)
	{
		sk_buff *skb = make_skb(s);
		bool r = tcp.new_conn(&ct, skb, DATAOFF);
		kfree_skb(skb);
		return r;
	}
	int feed(const seg &s)
	{
		sk_buff *skb = make_skb(s);
		// The direction reaches the handler through this value. Original segments are passed as
		// new even late in a connection.
		unsigned ctinfo = s.dir ? CT_ESTABLISHED + CT_IS_REPLY : CT_NEW;
		int r = tcp.packet(&ct, skb, DATAOFF, ctinfo, NFPROTO_IPV4, NF_INET_PRE_ROUTING);
		// The core marks the reply as seen after a reply's packet passes.
		if (r > 0 && s.dir)
			ct.status |= CTS_SEEN_REPLY;
		kfree_skb(skb);
		return r;
	}
	// Runs only the header check that comes before any entry exists, hence no connection is
	// passed.
	int check(u8 flags)
	{
		sk_buff *skb = make_skb({0, flags, 1, 0, 100});
		unsigned ctinfo;
		int r = tcp.error(&init_net, skb, DATAOFF, &ctinfo, NFPROTO_IPV4, NF_INET_PRE_ROUTING);
		kfree_skb(skb);
		return r;
	}
	// Returns a pointer to the live setting, or null if the name is not in the table, whose end is
	// an entry without a name. A write lasts beyond the test, so the caller must restore the old
	// value.
	int *sysctl(const char *name)
	{
		for (sysctl_table *t = tcp.ctl_table; t->name; t++)
			if (!strcmp(t->name, name))
				return (int *)t->data;
		return nullptr;
	}
};

constexpr u8 S = TCPHDR_SYN, A = TCPHDR_ACK, F = TCPHDR_FIN, R = TCPHDR_RST;

// A whole connection, segment by segment: the state after each, and the
// timeout chosen.
TEST_F(fixture, handshake_data_and_close_follow_the_table)
{
	struct step {
		seg s;
		int verdict;
		u8 state;
		unsigned long timeout;
	};
	// The numbers follow TCP's counting: 100 bytes from 1001 end at 1101, and the FIN takes one
	// more, so the peer acknowledges 1102. Unanswered data shortens the five-day timeout to 300
	// seconds, and the reply that acknowledges it brings the five days back.
	const std::vector<step> steps = {
		{{0, S, 1000, 0, 8192}, NF_ACCEPT, TCP_CONNTRACK_SYN_SENT, 120 * HZ},
		{{1, S | A, 5000, 1001, 8192}, NF_ACCEPT, TCP_CONNTRACK_SYN_RECV, 60 * HZ},
		{{0, A, 1001, 5001, 8192}, NF_ACCEPT, TCP_CONNTRACK_ESTABLISHED, 5 * 24 * 3600UL * HZ},
		{{0, A, 1001, 5001, 8192, 100}, NF_ACCEPT, TCP_CONNTRACK_ESTABLISHED, 300 * HZ},
		{{1, A, 5001, 1101, 8192}, NF_ACCEPT, TCP_CONNTRACK_ESTABLISHED, 5 * 24 * 3600UL * HZ},
		{{0, F | A, 1101, 5001, 8192}, NF_ACCEPT, TCP_CONNTRACK_FIN_WAIT, 120 * HZ},
		{{1, F | A, 5001, 1102, 8192}, NF_ACCEPT, TCP_CONNTRACK_LAST_ACK, 30 * HZ},
		{{0, A, 1102, 5002, 8192}, NF_ACCEPT, TCP_CONNTRACK_TIME_WAIT, 120 * HZ},
	};
	// The first segment is used twice, once to open the entry and again as step 0 of the loop.
	ASSERT_TRUE(open(steps[0].s));
	for (size_t i = 0; i < steps.size(); i++) {
		SCOPED_TRACE(i);
		refreshes.clear();
		EXPECT_EQ(feed(steps[i].s), steps[i].verdict);
		EXPECT_EQ(ct.proto.tcp.state, steps[i].state);
		ASSERT_EQ(refreshes.size(), 1u);
		EXPECT_EQ(refreshes[0], steps[i].timeout);
		// Step 2 is the ACK that completes the handshake. It can make the entry assured because
		// feed marked the reply as seen after step 1.
		if (i >= 2)
			EXPECT_TRUE(ct.status & CTS_ASSURED);
		else
			EXPECT_FALSE(ct.status & CTS_ASSURED);
	}
	// The original side sent the first FIN, so the flag belongs to direction 0.
	EXPECT_TRUE(ct.proto.tcp.seen[0].flags & CT_TCP_FLAG_CLOSE_INIT);
	EXPECT_EQ(kills, 0);
}

// A SYN on a closed tuple is a new connection: the old entry goes and the
// hook runs again; if the entry is already going, the SYN is dropped.
TEST_F(fixture, syn_after_time_wait_repeats_the_hook)
{
	for (bool killed : {true, false}) {
		SCOPED_TRACE(killed);
		SetUp();
		// Must follow SetUp, which sets the result back to true.
		kill_result = killed;
		ASSERT_TRUE(open({0, S, 1000, 0, 8192}));
		feed({0, S, 1000, 0, 8192});
		feed({1, S | A, 5000, 1001, 8192});
		feed({0, A, 1001, 5001, 8192});
		feed({0, F | A, 1001, 5001, 8192});
		feed({1, F | A, 5001, 1002, 8192});
		feed({0, A, 1002, 5002, 8192});
		ASSERT_EQ(ct.proto.tcp.state, TCP_CONNTRACK_TIME_WAIT);
		EXPECT_EQ(feed({0, S, 90000, 0, 8192}), killed ? -NF_REPEAT : NF_DROP);
		// The kill is tried once in both rounds; only its answer decides between repeating and
		// dropping.
		EXPECT_EQ(kills, 1);
	}
}

TEST_F(fixture, reset_before_any_reply_kills_at_once)
{
	ASSERT_TRUE(open({0, S, 1000, 0, 8192}));
	feed({0, S, 1000, 0, 8192});
	// The reset acknowledges 1001, the SYN's 1000 plus one. feed sets the seen-reply bit only
	// after the handler returns, so the handler still finds the connection unanswered.
	EXPECT_EQ(feed({1, R | A, 0, 1001, 0}), NF_ACCEPT);
	EXPECT_EQ(kills, 1);
	EXPECT_EQ(ct.proto.tcp.state, TCP_CONNTRACK_CLOSE);
}

// The flag check of the error function: PSH, ECE and CWR are ignored.
TEST_F(fixture, flag_combinations)
{
	struct {
		u8 flags;
		bool valid;
	} cases[] = {
		{S, true},
		{S | TCPHDR_URG | TCPHDR_PSH, true},
		{S | A, true},
		{R, true},
		{R | A, true},
		{F | A, true},
		{A | TCPHDR_PSH | TCPHDR_ECE | TCPHDR_CWR, true},
		{F, false},
		{S | F, false},
		{S | R, false},
		{0, false},
		{TCPHDR_PSH, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.flags);
		EXPECT_EQ(check(c.flags), c.valid ? NF_ACCEPT : -NF_ACCEPT);
	}
	EXPECT_NE(std::find(logged.begin(), logged.end(), "nf_ct_tcp: invalid TCP flag combination "), logged.end());
}

TEST_F(fixture, short_and_truncated_headers_are_refused)
{
	// Only 12 of the 20 bytes of a minimal TCP header are present.
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	memset(skb_put(skb, DATAOFF + 12), 0, DATAOFF + 12);
	unsigned ctinfo;
	EXPECT_EQ(tcp.error(&init_net, skb, DATAOFF, &ctinfo, NFPROTO_IPV4, NF_INET_PRE_ROUTING), -NF_ACCEPT);
	kfree_skb(skb);
	seg s{0, S, 1, 0, 100};
	// This packet holds exactly 20 header bytes. A length field of 15 claims 60 bytes, more than
	// there are, and 4 claims 16, less than the minimum.
	skb = make_skb(s);
	((tcphdr *)(skb->data + DATAOFF))->doff = 15;
	EXPECT_EQ(tcp.error(&init_net, skb, DATAOFF, &ctinfo, NFPROTO_IPV4, NF_INET_PRE_ROUTING), -NF_ACCEPT);
	((tcphdr *)(skb->data + DATAOFF))->doff = 4;
	EXPECT_EQ(tcp.error(&init_net, skb, DATAOFF, &ctinfo, NFPROTO_IPV4, NF_INET_PRE_ROUTING), -NF_ACCEPT);
	kfree_skb(skb);
	ASSERT_EQ(logged.size(), 3u);
	EXPECT_EQ(logged[0], "nf_ct_tcp: short packet ");
	EXPECT_EQ(logged[1], "nf_ct_tcp: truncated/malformed packet ");
}

// Picking up a connection in progress depends on the loose setting.
TEST_F(fixture, lone_ack_opens_only_when_loose)
{
	int *loose = sysctl("nf_conntrack_tcp_loose");
	ASSERT_NE(loose, nullptr);
	EXPECT_EQ(*loose, 1);
	EXPECT_TRUE(open({0, A, 1000, 7000, 1000}));
	EXPECT_TRUE(ct.proto.tcp.seen[0].flags & CT_TCP_FLAG_BE_LIBERAL);
	// With no handshake to learn from, the limit comes from this one segment: its end, 1000, plus
	// its window, 1000, gives 2000.
	EXPECT_EQ(ct.proto.tcp.seen[0].td_maxend, 1000u + 1000u);
	*loose = 0;
	// Clears the entry but not the loose setting, so the next open runs with it off.
	SetUp();
	EXPECT_FALSE(open({0, A, 1000, 7000, 1000}));
	*loose = 1;
	// Segments that cannot start anything never do.
	EXPECT_FALSE(open({0, S | A, 1000, 7000, 1000}));
	EXPECT_FALSE(open({0, R, 1000, 0, 0}));
}

// Four identical ACKs in a row count as retransmissions and cut the
// timeout even in ESTABLISHED.
TEST_F(fixture, repeated_ack_cuts_the_timeout)
{
	ASSERT_TRUE(open({0, S, 1000, 0, 8192}));
	feed({0, S, 1000, 0, 8192});
	feed({1, S | A, 5000, 1001, 8192});
	feed({0, A, 1001, 5001, 8192});
	refreshes.clear();
	for (int i = 0; i < 4; i++)
		feed({1, A, 5001, 1001, 8192});
	ASSERT_EQ(refreshes.size(), 4u);
	// The first ACK is new and the next three repeat it, so the count is 3 and the fourth refresh
	// gets the short timeout.
	EXPECT_EQ(ct.proto.tcp.retrans, 3);
	EXPECT_EQ(refreshes[0], 5 * 24 * 3600UL * HZ);
	EXPECT_EQ(refreshes[3], 300UL * HZ);
}

// Out-of-window segments are refused with the first failed bound named.
TEST_F(fixture, window_bounds)
{
	// Each row breaks one bound and keeps the other number valid. The server acknowledged 1001 and
	// offered 8192, so data at 201001 is far too high. The subtractions wrap below zero on
	// purpose: 1001 - 200000 is 4294768297, which must still count as before 1001. An ACK of 10001
	// covers data the server never sent, as it stands at 5001.
	struct {
		seg s;
		const char *why;
	} cases[] = {
		{{0, A, 1001 + 200000, 5001, 8192, 10}, "SEQ is over the upper bound (over the window of the receiver)"},
		{{0, A, 1001u - 200000u, 5001, 8192, 10}, "SEQ is under the lower bound (already ACKed data retransmitted)"},
		{{0, A, 1001, 5001 + 5000, 8192}, "ACK is over the upper bound (ACKed data not seen yet)"},
		{{0, A, 1001, 5001u - 100000u, 8192}, "ACK is under the lower bound (possible overly delayed ACK)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		SetUp();
		ASSERT_TRUE(open({0, S, 1000, 0, 8192}));
		feed({0, S, 1000, 0, 8192});
		feed({1, S | A, 5000, 1001, 8192});
		feed({0, A, 1001, 5001, 8192});
		logged.clear();
		EXPECT_EQ(feed(c.s), -NF_ACCEPT);
		ASSERT_EQ(logged.size(), 1u);
		EXPECT_EQ(logged[0], std::string("nf_ct_tcp: ") + c.why + " ");
		EXPECT_EQ(ct.proto.tcp.state, TCP_CONNTRACK_ESTABLISHED);
	}
}

// The SYN option scan: scale capped at 14, SACK permission, and option
// sizes that would run past the header end the walk.
TEST_F(fixture, syn_options)
{
	// In the last row nine bytes are padded to twelve, so the closing 4 is followed by a length of
	// 0. That is below the two-byte minimum and ends the scan without granting SACK, while the
	// scale of 9 read earlier is kept. In the row that starts with 0, the end-of-list byte hides
	// the scale behind it.
	struct {
		std::vector<u8> opts;
		u8 scale, flags;
	} cases[] = {
		{{3, 3, 15, 1}, 14, CT_TCP_FLAG_WINDOW_SCALE},
		{{3, 3, 7, 1}, 7, CT_TCP_FLAG_WINDOW_SCALE},
		{{1, 1, 4, 2}, 0, CT_TCP_FLAG_SACK_PERM},
		{{4, 2, 3, 3, 2, 0, 0, 0}, 2, CT_TCP_FLAG_SACK_PERM | CT_TCP_FLAG_WINDOW_SCALE},
		// An MSS claiming 40 bytes in an 8-byte area stops the scan there.
		{{2, 40, 3, 3, 9, 4, 2, 0}, 0, 0},
		{{0, 3, 3, 9}, 0, 0},
		{{1, 1, 1, 3, 3, 9, 1, 1, 4}, 9, CT_TCP_FLAG_WINDOW_SCALE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.opts.size());
		sk_buff *skb = make_skb({0, S, 1, 0, 100, 0, c.opts});
		tcp_dir_state st{};
		// Bits that no row expects, set beforehand to show that the scan replaces old flags and
		// does not add to them.
		st.flags = 0xC0;
		tcp_options(skb, DATAOFF, (const tcphdr *)(skb->data + DATAOFF), &st);
		EXPECT_EQ(st.td_scale, c.scale);
		EXPECT_EQ(st.flags, c.flags);
		kfree_skb(skb);
	}
}

// Both ends must offer scaling for it to be used.
TEST_F(fixture, window_scale_needs_both_sides)
{
	ASSERT_TRUE(open({0, S, 1000, 0, 8192, 0, {3, 3, 7, 1}}));
	feed({0, S, 1000, 0, 8192, 0, {3, 3, 7, 1}});
	feed({1, S | A, 5000, 1001, 8192});
	// The client's offer of 7 was already recorded from its SYN, so the answer without the option
	// has to take it back to 0.
	EXPECT_EQ(ct.proto.tcp.seen[0].td_scale, 0);
	EXPECT_EQ(ct.proto.tcp.seen[1].td_scale, 0);
	SetUp();
	ASSERT_TRUE(open({0, S, 1000, 0, 8192, 0, {3, 3, 7, 1}}));
	feed({0, S, 1000, 0, 8192, 0, {3, 3, 7, 1}});
	feed({1, S | A, 5000, 1001, 8192, 0, {3, 3, 5, 1}});
	EXPECT_EQ(ct.proto.tcp.seen[0].td_scale, 7);
	EXPECT_EQ(ct.proto.tcp.seen[1].td_scale, 5);
}

// An out-of-sync SYN+ACK answering a SYN we ignored kills the entry.
TEST_F(fixture, out_of_sync_synack_kills)
{
	ASSERT_TRUE(open({0, S, 1000, 0, 8192}));
	feed({0, S, 1000, 0, 8192});
	feed({1, S | A, 5000, 1001, 8192});
	feed({0, A, 1001, 5001, 8192});
	// The client's new SYN is ignored in ESTABLISHED and remembered...
	EXPECT_EQ(feed({0, S, 70000, 0, 8192}), NF_ACCEPT);
	EXPECT_EQ(ct.proto.tcp.state, TCP_CONNTRACK_ESTABLISHED);
	// ...and the server's answer to it shows both ends resynchronised.
	EXPECT_EQ(feed({1, S | A, 9000, 70001, 8192}), NF_DROP);
	// The answer acknowledges 70001, the ignored SYN's 70000 plus one, which ties it to that SYN
	// and not to the tracked connection.
	EXPECT_EQ(kills, 1);
}

// Values go in as given, without byte swapping. Starting from zero matters because the unused
// address words are hashed or compared too.
nf_ct_tuple tuple_of(u32 s, u32 d, u16 sp, u16 dp, u8 proto)
{
	nf_ct_tuple t{};
	t.src.u3.ip = s;
	t.dst.u3.ip = d;
	t.src.u.all = sp;
	t.dst.u.all = dp;
	t.src.l3num = 2;
	t.dst.protonum = proto;
	return t;
}

TEST(conntrack_hash, bucket_stays_in_range_and_depends_on_every_key)
{
	nf_ct_tuple base = tuple_of(0x0100000a, 0x0200000a, 1234, 80, 6);
	// Sizes that are not powers of two are included, and size 1 allows only bucket 0.
	for (unsigned size : {1u, 7u, 512u, 1000u, 16384u})
		for (unsigned seed = 0; seed < 50; seed++)
			EXPECT_LT(__hash_conntrack(&base, size, seed), size);
	// The direction byte is not part of the key.
	nf_ct_tuple rev = base;
	rev.dst.dir = 1;
	EXPECT_EQ(__hash_conntrack(&base, 1u << 20, 7), __hash_conntrack(&rev, 1u << 20, 7));
	// Each variant changes one key: source address, destination address, source port, destination
	// port, protocol. A table of 2^20 buckets makes a chance collision unlikely.
	std::vector<nf_ct_tuple> variants = {
		tuple_of(0x0300000a, 0x0200000a, 1234, 80, 6), tuple_of(0x0100000a, 0x0300000a, 1234, 80, 6),
		tuple_of(0x0100000a, 0x0200000a, 1235, 80, 6), tuple_of(0x0100000a, 0x0200000a, 1234, 81, 6),
		tuple_of(0x0100000a, 0x0200000a, 1234, 80, 17),
	};
	unsigned h0 = __hash_conntrack(&base, 1u << 20, 7);
	for (auto &v : variants)
		EXPECT_NE(__hash_conntrack(&v, 1u << 20, 7), h0);
	// Other seeds give other buckets.
	std::set<unsigned> seen;
	for (unsigned seed = 0; seed < 16; seed++)
		seen.insert(__hash_conntrack(&base, 1u << 20, seed));
	// A few of the 16 seeds may share a bucket; at least 13 different ones are required.
	EXPECT_GT(seen.size(), 12u);
}

TEST(conntrack_hash, equal_tuples_ignore_direction_only)
{
	nf_ct_tuple a = tuple_of(1, 2, 3, 4, 6), b = a;
	b.dst.dir = 1;
	EXPECT_TRUE(nf_ct_tuple_equal(&a, &b));
	b = a;
	b.src.l3num = 10;
	EXPECT_FALSE(nf_ct_tuple_equal(&a, &b));
	b = a;
	// The last address word is not used by IPv4 but still counts in the comparison.
	b.src.u3.all[3] = 1;
	EXPECT_FALSE(nf_ct_tuple_equal(&a, &b));
	b = a;
	b.dst.protonum = 17;
	EXPECT_FALSE(nf_ct_tuple_equal(&a, &b));
}

// ICMP: only the queries open a connection, and only query and answer
// types invert into each other.
TEST(conntrack_icmp, queries_open_and_pairs_invert)
{
	// The pairs are 8 and 0, 13 and 14, 15 and 16, 17 and 18. Types 19 and 255 lie above the
	// highest pair and must be refused.
	const struct {
		u8 type;
		int inverse; // -1: cannot be inverted
		bool opens;
	} cases[] = {
		{8, 0, true},	  {0, 8, false},   {13, 14, true},  {14, 13, false}, {15, 16, true},  {16, 15, false},
		{17, 18, true},	  {18, 17, false}, {3, -1, false},  {11, -1, false}, {5, -1, false},  {19, -1, false},
		{255, -1, false},
	};
	for (const auto &c : cases) {
		nf_ct_tuple orig{}, inv{};
		orig.dst.u.icmp.type = c.type;
		orig.dst.u.icmp.code = 3;
		orig.src.u.icmp.id = 0x1234;
		bool ok = nf_conntrack_l4proto_icmp.invert_tuple(&inv, &orig);
		EXPECT_EQ(ok, c.inverse >= 0) << (int)c.type;
		if (ok) {
			EXPECT_EQ(inv.dst.u.icmp.type, c.inverse);
			EXPECT_EQ(inv.dst.u.icmp.code, 3);
			EXPECT_EQ(inv.src.u.icmp.id, 0x1234);
		}
		nf_conn ct{};
		ct.tuplehash[0].tuple = orig;
		// The packet is null: the decision has to come from the type in the entry's original
		// tuple.
		EXPECT_EQ(nf_conntrack_l4proto_icmp.new_conn(&ct, nullptr, 0), c.opens) << (int)c.type;
	}
}

// UDP's header checks, before any tracking: each refusal logs its text.
TEST(conntrack_udp, header_checks)
{
	// Static so that the lambda can count without a capture, which it needs to convert to a plain
	// function pointer.
	static int checksums;
	static struct nf_afinfo af = {.family = NFPROTO_IPV4,
			       .checksum = [](sk_buff *, unsigned int, unsigned int, u8) -> u16 {
				       checksums++;
				       return 1; // bad
			       }};
	nf_afinfo[NFPROTO_IPV4] = &af;
	test_ns.sysctl_checksum = 1;
	// A length of 21 exceeds the 20 bytes present, and 7 is less than the 8-byte header. A length
	// of 12 within 20 bytes is allowed and gets as far as the checksum, which always fails here. A
	// zero checksum or the local output hook skips that step, so the packet is accepted.
	const struct {
		unsigned datalen; // bytes after the IP header
		u16 ulen, check;
		unsigned hook;
		int want;
		const char *msg;
		int checked;
	} cases[] = {
		{7, 7, 1, NF_INET_PRE_ROUTING, -NF_ACCEPT, "nf_ct_udp: short packet ", 0},
		{20, 21, 1, NF_INET_PRE_ROUTING, -NF_ACCEPT, "nf_ct_udp: truncated/malformed packet ", 0},
		{20, 7, 1, NF_INET_PRE_ROUTING, -NF_ACCEPT, "nf_ct_udp: truncated/malformed packet ", 0},
		{20, 20, 0, NF_INET_PRE_ROUTING, NF_ACCEPT, nullptr, 0},
		{20, 12, 1, NF_INET_PRE_ROUTING, -NF_ACCEPT, "nf_ct_udp: bad UDP checksum ", 1},
		{20, 20, 1, NF_INET_LOCAL_OUT, NF_ACCEPT, nullptr, 0},
	};
	for (const auto &c : cases) {
		sk_buff *skb = alloc_skb(DATAOFF + c.datalen + 16, GFP_KERNEL);
		unsigned char *p = skb_put(skb, DATAOFF + c.datalen);
		memset(p, 0, DATAOFF + c.datalen);
		// Seven bytes cannot hold the header, so the length and checksum of that row are not
		// written.
		if (c.datalen >= 8) {
			auto *uh = (udphdr *)(p + DATAOFF);
			uh->len = htons(c.ulen);
			uh->check = c.check;
		}
		logged.clear();
		checksums = 0;
		unsigned ctinfo = 0;
		EXPECT_EQ(nf_conntrack_l4proto_udp4.error(&init_net, skb, DATAOFF, &ctinfo, NFPROTO_IPV4, c.hook), c.want)
			<< c.datalen << " " << c.ulen;
		if (c.msg) {
			ASSERT_EQ(logged.size(), 1u);
			EXPECT_EQ(logged[0], c.msg);
		} else {
			EXPECT_TRUE(logged.empty());
		}
		EXPECT_EQ(checksums, c.checked) << "a zero checksum field is never verified";
		kfree_skb(skb);
	}
	// Both globals are shared with the other tests, so they go back to their starting values.
	test_ns.sysctl_checksum = 0;
	nf_afinfo[NFPROTO_IPV4] = nullptr;
}

} // namespace
