// Address translation's port and identifier choice over crowded ranges,
// with a stand-in for the connection table that says which tuples are
// taken.
#include <gtest/gtest.h>
#include <set>
#include "net/netfilter/nf_nat.h"
#include "vorix/byteorder.h"

namespace {
std::set<unsigned> taken; // ports (host order) of the manipulated side
nf_nat_manip_type taken_side = IP_NAT_MANIP_SRC;
int used_calls;
} // namespace

extern "C" {
int nf_nat_used_tuple(const nf_ct_tuple *t, const nf_conn *)
{
	used_calls++;
	__be16 p = taken_side == IP_NAT_MANIP_SRC ? t->src.u.all : t->dst.u.all;
	if (t->dst.protonum == 1)
		p = t->src.u.icmp.id;
	return taken.count(ntohs(p)) ? 1 : 0;
}
u32 secure_ipv4_port_ephemeral(u32, u32, u16) { return 12345; }
void inet_proto_csum_replace4(u16 *, sk_buff *, u32, u32, int) {}
int skb_make_writable(sk_buff *, unsigned int) { return 1; }
}

namespace {

nf_ct_tuple tcp_tuple(u16 sport, u16 dport)
{
	nf_ct_tuple t{};
	t.src.u3.ip = 0x0200000a;
	t.dst.u3.ip = 0x020510ac;
	t.src.u.all = htons(sport);
	t.dst.u.all = htons(dport);
	t.src.l3num = 2;
	t.dst.protonum = 6;
	return t;
}

nf_nat_addr_range ports(u16 lo, u16 hi, u32 extra = 0)
{
	return nf_nat_addr_range{IP_NAT_RANGE_PROTO_SPECIFIED | extra, 0, 0, htons(lo), htons(hi)};
}

struct nat_ports : ::testing::Test {
	void SetUp() override
	{
		taken.clear();
		taken_side = IP_NAT_MANIP_SRC;
		used_calls = 0;
	}
	const nf_nat_proto_ops &tcp = nf_nat_protocol_tcp;
};

// Without a range, a source port moves within its own class of ports.
TEST_F(nat_ports, source_port_keeps_its_class)
{
	struct {
		u16 port;
		unsigned lo, hi;
	} cases[] = {{80, 1, 511}, {1, 1, 511}, {511, 1, 511}, {512, 600, 1023}, {700, 600, 1023},
		     {1023, 600, 1023}, {1024, 1024, 65535}, {40000, 1024, 65535}};
	nf_nat_addr_range none{};
	for (auto &c : cases) {
		SCOPED_TRACE(c.port);
		SetUp();
		taken.insert(c.port);
		nf_ct_tuple t = tcp_tuple(c.port, 80);
		ASSERT_TRUE(tcp.unique_tuple(&t, &none, IP_NAT_MANIP_SRC, nullptr));
		unsigned got = ntohs(t.src.u.all);
		EXPECT_GE(got, c.lo);
		EXPECT_LE(got, c.hi);
		EXPECT_FALSE(taken.count(got));
	}
}

TEST_F(nat_ports, destination_port_never_moves_without_a_range)
{
	nf_nat_addr_range none{};
	nf_ct_tuple t = tcp_tuple(40000, 80);
	EXPECT_FALSE(tcp.unique_tuple(&t, &none, IP_NAT_MANIP_DST, nullptr));
	EXPECT_EQ(ntohs(t.dst.u.all), 80);
	EXPECT_EQ(used_calls, 0);
}

// A range with one free port finds it whatever the rover says; a full
// range finds nothing after trying each port once.
TEST_F(nat_ports, crowded_range)
{
	for (unsigned p = 1000; p <= 1009; p++)
		if (p != 1007)
			taken.insert(p);
	nf_nat_addr_range r = ports(1000, 1009);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		nf_ct_tuple t = tcp_tuple(5555, 80);
		used_calls = 0;
		ASSERT_TRUE(tcp.unique_tuple(&t, &r, IP_NAT_MANIP_SRC, nullptr));
		EXPECT_EQ(ntohs(t.src.u.all), 1007);
		EXPECT_LE(used_calls, 10);
	}
	taken.insert(1007);
	nf_ct_tuple t = tcp_tuple(5555, 80);
	used_calls = 0;
	EXPECT_FALSE(tcp.unique_tuple(&t, &r, IP_NAT_MANIP_SRC, nullptr));
	EXPECT_EQ(used_calls, 10);
	// The random flag searches the same range from a keyed start.
	taken.erase(1003);
	t = tcp_tuple(5555, 80);
	nf_nat_addr_range rr = ports(1000, 1009, IP_NAT_RANGE_PROTO_RANDOM);
	ASSERT_TRUE(tcp.unique_tuple(&t, &rr, IP_NAT_MANIP_SRC, nullptr));
	EXPECT_EQ(ntohs(t.src.u.all), 1003);
}

// Two clients with the same port: once the first mapping is taken the
// second gets another port; the destination kind searches its own side.
TEST_F(nat_ports, second_client_gets_another_port)
{
	nf_nat_addr_range r = ports(2000, 2999);
	nf_ct_tuple a = tcp_tuple(4000, 80);
	ASSERT_TRUE(tcp.unique_tuple(&a, &r, IP_NAT_MANIP_SRC, nullptr));
	taken.insert(ntohs(a.src.u.all));
	nf_ct_tuple b = tcp_tuple(4000, 80);
	ASSERT_TRUE(tcp.unique_tuple(&b, &r, IP_NAT_MANIP_SRC, nullptr));
	EXPECT_NE(a.src.u.all, b.src.u.all);
	taken.clear();
	taken_side = IP_NAT_MANIP_DST;
	taken.insert(8000);
	nf_ct_tuple d = tcp_tuple(4000, 80);
	nf_nat_addr_range dr = ports(8000, 8001);
	ASSERT_TRUE(tcp.unique_tuple(&d, &dr, IP_NAT_MANIP_DST, nullptr));
	EXPECT_EQ(ntohs(d.dst.u.all), 8001);
	EXPECT_EQ(ntohs(d.src.u.all), 4000);
}

TEST_F(nat_ports, range_membership)
{
	nf_conntrack_man_proto lo, hi;
	lo.all = htons(1);
	hi.all = htons(255);
	struct {
		u16 id;
		bool in;
	} cases[] = {{1, true}, {255, true}, {128, true}, {0, false}, {256, false}, {65535, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.id);
		nf_ct_tuple t = tcp_tuple(c.id, c.id);
		t.dst.protonum = 1;
		t.src.u.icmp.id = htons(c.id);
		for (auto mt : {IP_NAT_MANIP_SRC, IP_NAT_MANIP_DST}) {
			EXPECT_EQ(nf_nat_protocol_icmp.in_range(&t, mt, &lo, &hi), c.in);
			EXPECT_EQ(nf_nat_protocol_tcp.in_range(&t, mt, &lo, &hi), c.in);
		}
	}
}

TEST_F(nat_ports, icmp_identifier_search)
{
	nf_nat_addr_range r = ports(10, 12);
	taken.insert(10);
	taken.insert(11);
	nf_ct_tuple t = tcp_tuple(0, 0);
	t.dst.protonum = 1;
	ASSERT_TRUE(nf_nat_protocol_icmp.unique_tuple(&t, &r, IP_NAT_MANIP_SRC, nullptr));
	EXPECT_EQ(ntohs(t.src.u.icmp.id), 12);
	taken.insert(12);
	EXPECT_FALSE(nf_nat_protocol_icmp.unique_tuple(&t, &r, IP_NAT_MANIP_SRC, nullptr));
}

} // namespace
