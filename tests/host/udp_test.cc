// UDP's port tables: the ephemeral search over crowded ranges, the bind
// conflict rules, the scored lookup, and the receive checks of length,
// checksum and UDP-Lite coverage with the counters they move.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/ipv6.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/route.h"
#include "net/udp.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/sysctl.h"

unsigned long __per_cpu_offset[NR_CPUS];
struct net init_net;
unsigned long totalram_pages = 32768;
volatile unsigned long jiffies;

namespace {
netns_ipv4_core core;
struct net nets[2];
// net_generic ends in a table of pointers, so each instance is laid over one of the raw 256-byte
// buffers below instead of being declared as an object. SetUp connects gens, genbuf and nets again
// before every use.
net_generic *gens[2];
alignas(16) unsigned char genbuf[2][256];
netns_udp udp_ns[2];
// Indexed by namespace, then 0 for UDP or 1 for UDP-Lite, then the two halves each statistic is
// split into, then the counter. SetUp hands out the rows and mib() adds the halves back together.
u64 udp_mib_mem[2][2][2][UDP_MIB_MAX];
int port_low = 32768, port_high = 61000;
u32 next_random = 12345;
// What inet_dualstack_handler returns for a datagram: 1 leaves it to the normal receive path, 0
// says it has been taken. SetUp restores 1.
int diverter_answer = 1;
std::vector<int> icmp_codes;
std::vector<sk_buff *> queued;
} // namespace

// Both namespaces share the one core, so nothing kept there can tell them apart. What separates
// them in these tests is the net pointer and the per-namespace UDP block.
netns_ipv4_core *ipv4_core(const struct net *) { return &core; }

extern "C" {
// The port range comes from two variables, so a test can shrink it to a handful of ports and fill
// it completely. The namespace is ignored.
void inet_get_local_port_range(struct net *, int *low, int *high)
{
	*low = port_low;
	*high = port_high;
}
u32 random32(void) { return next_random; }
int net_ratelimit(void) { return 0; }
int net_msg_warn = 1;
// No memberships here: a group's datagrams reach a socket only when it
// asked for all of them; anything else passes.
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32, int)
{
	return !ipv4_is_multicast(loc_addr) || inet_sk(sk)->mc_all;
}
// Stands in for the socket layer's queueing and accepts everything: sk_rcvbuf is not consulted and
// no wakeup is made. The socket's own list owns the buffer, while the queued vector just notes the
// pointer and must not be used to free it.
int sock_queue_rcv_skb(struct sock *sk, sk_buff *skb)
{
	queued.push_back(skb);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	return 0;
}
int sk_filter(struct sock *, sk_buff *) { return 0; }
void sock_rfree(sk_buff *) {}
// Packs type and code into one number so that a table can name both: type 3 with code 3 is
// recorded as 3 * 100 + 3 = 303.
void icmp_send(sk_buff *, int type, int code, __be32) { icmp_codes.push_back(type * 100 + code); }
int icmp_errors_queued;
__be16 icmp_error_port;
// Counts the error and remembers the port, still in network byte order. The buffer is neither kept
// nor freed here, so it stays with the caller.
void ip_icmp_error(struct sock *, sk_buff *, int, __be16 port, u32, u8 *)
{
	icmp_errors_queued++;
	icmp_error_port = port;
}
// The security module labels each flow; the lookup records the label it saw.
struct sock *classified_sk;
u32 routed_secid;
// Writes a recognisable label into the flow. If the route lookup later sees 0x5a, the
// classification ran before it and on the same flow.
void security_sk_classify_flow(sock *sk, flowi *fl)
{
	classified_sk = sk;
	fl->secid = 0x5a;
}
// The route an output lookup answers; none means the network is unreachable.
rtable *route_answer;
// The label is recorded before the failure return, so a test can read routed_secid even when no
// route exists. On failure *rp is left as it was, and on success no reference is taken on the
// route.
int ip_route_output_flow(struct net *, rtable **rp, flowi *fl, sock *, int)
{
	routed_secid = fl->secid;
	if (!route_answer)
		return -ENETUNREACH;
	*rp = route_answer;
	return 0;
}
// Every attempt to build a packet fails here, so no test transmits. A send that gets past routing
// and confirmation ends with this error.
int ip_append_data(sock *, int (*)(void *, char *, int, int, int, sk_buff *), void *, int, int, ipcm_cookie *,
		   rtable **, unsigned int)
{
	return -EINVAL;
}
int ip_push_pending_frames(sock *) { return 0; }
void ip_flush_pending_frames(sock *) {}
int ip_generic_getfrag(void *, char *, int, int, int, sk_buff *) { return -EFAULT; }
int memcpy_fromiovecend(unsigned char *, const iovec *, int, int) { return -EFAULT; }
ssize_t ip_append_page(sock *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }
ssize_t sock_no_sendpage(struct socket *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }
void lock_sock(struct sock *) {}
void release_sock(struct sock *) {}
void sock_prot_inuse_add(struct net *, proto *, int) {}
// Behaves like an empty non-blocking queue: no buffer, with the reason passed back through err.
sk_buff *__skb_recv_datagram(struct sock *, unsigned, int *, int *err)
{
	*err = -EAGAIN;
	return nullptr;
}
int skb_copy_datagram_iovec(const struct sk_buff *, int, iovec *, int) { return -EFAULT; }
int skb_copy_and_csum_datagram_iovec(sk_buff *, int, iovec *) { return -EFAULT; }
void skb_free_datagram(struct sock *, sk_buff *skb) { kfree_skb(skb); }
void skb_free_datagram_locked(struct sock *, sk_buff *skb) { kfree_skb(skb); }
int skb_kill_datagram(struct sock *, sk_buff *skb, unsigned int)
{
	kfree_skb(skb);
	return 0;
}
void sock_recv_ts_and_drops(msghdr *, struct sock *, sk_buff *) {}
void ip_cmsg_recv(msghdr *, sk_buff *) {}
int ip_recv_error(sock *, msghdr *, int) { return -EAGAIN; }
unsigned int datagram_poll(struct file *, struct socket *, poll_table_struct *) { return 0; }
int ip_setsockopt(sock *, int, int, char *, unsigned int) { return -ENOPROTOOPT; }
int ip_getsockopt(sock *, int, int, char *, int *) { return -ENOPROTOOPT; }
int compat_ip_setsockopt(sock *, int, int, char *, unsigned int) { return -ENOPROTOOPT; }
int compat_ip_getsockopt(sock *, int, int, char *, int *) { return -ENOPROTOOPT; }
void sk_common_release(struct sock *) {}
int ip4_datagram_connect(struct sock *, sockaddr *, int) { return -EINVAL; }
int inet_add_protocol(const net_protocol *, unsigned char) { return 0; }
void inet_register_protosw(inet_protosw *) {}
const socket_ops inet_dgram_ops = {};
int register_pernet_subsys(pernet_operations *) { return 0; }
int snmp_mib_init(snmp_pair *, size_t) { return 0; }
void snmp_mib_free(snmp_pair *) {}
sysctl_table_header *register_sysctl_paths(const sysctl_path *, sysctl_table *) { return nullptr; }
int proc_dointvec_minmax(sysctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int inet_dualstack_handler(int, sk_buff *) { return diverter_answer; }
// Does nothing because the routes in these tests are locals or members with a hand-set count, not
// objects that could be freed through a last reference.
void dst_release(dst_entry *) {}
// An obsolete cached route is forgotten and reported as missing, which makes the caller look up a
// new one. The cookie is ignored.
dst_entry *sk_dst_check(struct sock *sk, u32)
{
	dst_entry *dst = sk->sk_dst_cache;
	if (dst && dst->obsolete)
		return sk->sk_dst_cache = nullptr;
	return dst;
}
sk_buff *skb_segment(sk_buff *, int) { return nullptr; }
void sk_free(struct sock *) {}
// Copies through memcpy, so the address may have any alignment, then widens the 32-bit value to
// unsigned long. It does not fail, and the user pointer is treated as ordinary memory.
int __get_user_4(const void *p, unsigned long *v)
{
	u32 x;
	memcpy(&x, p, 4);
	*v = x;
	return 0;
}
// The value arrives widened to unsigned long, and its low 32 bits are what get stored.
int __put_user_4(unsigned long v, void *p)
{
	u32 x = (u32)v;
	memcpy(p, &x, 4);
	return 0;
}
int ip_cmsg_send(struct net *, msghdr *, ipcm_cookie *) { return -EINVAL; }
int sock_tx_timestamp(msghdr *, struct sock *, u8 *) { return 0; }
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
page *virt_to_page(const void *) { return nullptr; }
int proto_register(proto *, int) { return 0; }
void proto_unregister(proto *) {}
int udplite4_proc_init(void) { return 0; }
}
// The destination-unreachable codes as the ICMP layer converts them.
const icmp_err icmp_err_convert[16] = {
	{ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0}, {EOPNOTSUPP, 0},
	{ENETUNREACH, 1}, {EHOSTDOWN, 1},    {ENONET, 1},	{ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
	{EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

namespace {
// Owns the sockets a test creates and resets all the state the stubs share. The port tables hold
// plain pointers to these sockets, so freeing sockets and emptying tables have to go together.
struct UdpFixture : ::testing::Test {
	std::vector<udp_sock *> socks;

	// Called by the test framework before each test and again by hand before each row of a table.
	// It therefore has to undo whatever the previous row left: sockets, bound ports, counters,
	// port range and recorded errors.
	void SetUp() override
	{
		drop_socks();
		// Both port tables start empty again. Rows bind the same port, such as 53, over and over,
		// and an entry left behind would point at a socket freed just above.
		udp_init();
		udp_table_init(&udplite_table);
		memset(udp_mib_mem, 0, sizeof(udp_mib_mem));
		for (int n = 0; n < 2; n++) {
			memset(genbuf[n], 0, sizeof(genbuf[n]));
			gens[n] = (net_generic *)genbuf[n];
			nets[n].gen = gens[n];
			udp_ns[n].udp_statistics.mibs[0] = udp_mib_mem[n][0][0];
			udp_ns[n].udp_statistics.mibs[1] = udp_mib_mem[n][0][1];
			udp_ns[n].udplite_statistics.mibs[0] = udp_mib_mem[n][1][0];
			udp_ns[n].udplite_statistics.mibs[1] = udp_mib_mem[n][1][1];
			// The pointer table begins at the offset of ptr inside the raw buffer. Identifiers
			// count from one, so slot 0 belongs to udp_net_id 1, which is set after the loop.
			void **slots = (void **)(genbuf[n] + offsetof(net_generic, ptr));
			slots[0] = &udp_ns[n];
		}
		udp_net_id = 1;
		port_low = 32768;
		port_high = 61000;
		diverter_answer = 1;
		route_answer = nullptr;
		icmp_codes.clear();
		queued.clear();
	}
	void TearDown() override { drop_socks(); }
	// Buffers are purged first because the list head lies inside the socket being freed. Clearing
	// the vector makes a second call harmless, which matters since both SetUp and TearDown come
	// here.
	void drop_socks()
	{
		for (auto *s : socks) {
			skb_queue_purge(&s->inet.sk.sk_receive_queue);
			free(s);
		}
		socks.clear();
	}
	// Builds an unbound IPv4 socket in namespace n. All arguments default to the plainest case:
	// any address, no reuse, no device, UDP. The fixture keeps ownership, so callers must not free
	// the result.
	struct sock *new_sock(int n = 0, __be32 addr = 0, int reuse = 0, int dev = 0, bool lite = false)
	{
		auto *up = (udp_sock *)calloc(1, sizeof(udp_sock));
		socks.push_back(up);
		struct sock *sk = &up->inet.sk;
		sk->sk_net = &nets[n];
		sk->sk_family = AF_INET;
		sk->sk_reuse = (unsigned char)reuse;
		sk->sk_bound_dev_if = dev;
		// The protocol decides which port table the socket goes into, so the same port can be
		// bound once for UDP and once for UDP-Lite.
		sk->sk_prot = lite ? &udplite_prot : &udp_prot;
		sk->sk_rcvbuf = 1 << 20;
		// This one reference is the creator's. A successful bind adds the table's, which is why
		// tests expect 2 while a socket is bound and 1 after it is unhashed.
		atomic_set(&sk->sk_refcnt, 1);
		// The queue is a circular list and needs its head pointing at itself, not zeroes:
		// drop_socks and queued_all walk it even when nothing was received.
		skb_queue_head_init(&sk->sk_receive_queue);
		sk->sk_data_ready = [](struct sock *, int) {};
		// Sets both the address the socket receives on and the one it sends from. Zero means any
		// address.
		up->inet.rcv_saddr = up->inet.saddr = addr;
		if (lite)
			up->pcflag = UDPLITE_BIT;
		return sk;
	}
	// Every datagram queued on a socket, in the order of the sockets.
	std::vector<sk_buff *> queued_all()
	{
		std::vector<sk_buff *> v;
		for (auto *s : socks)
			for (sk_buff *skb = s->inet.sk.sk_receive_queue.next;
			     skb != (sk_buff *)&s->inet.sk.sk_receive_queue; skb = skb->next)
				v.push_back(skb);
		return v;
	}
	// Adds both halves of a counter, so a test need not know in which of the two the code under
	// test counted.
	unsigned long mib(int n, bool lite, int f)
	{
		return (unsigned long)(udp_mib_mem[n][lite][0][f] + udp_mib_mem[n][lite][1][f]);
	}
};

// The search over a simulated table of bound ports, as cases.
TEST(UdpPortSearch, CrowdedRangesAsTable)
{
	// A range with taken_hi below taken_lo, written 0 and -1, binds nothing because the filling
	// loop does not run. free_port is left out of the filling and is then the single right answer.
	struct {
		const char *name;
		int low, high;
		int taken_lo, taken_hi; // every port of [taken_lo, taken_hi] is bound
		int free_port;		// one port left free in it, or 0
		bool found;
	} cases[] = {
		{"empty range", 32768, 61000, 0, -1, 0, true},
		{"all but one taken", 40000, 40999, 40000, 40999, 40517, true},
		{"every port taken", 40000, 40999, 40000, 40999, 0, false},
		{"four-port range, three taken", 40000, 40003, 40000, 40003, 40002, true},
		{"single-port range free", 50000, 50000, 0, -1, 0, true},
		{"single-port range taken", 50000, 50000, 50000, 50000, 0, false},
		{"whole space, one free", 1, 65535, 1, 65535, 12345, true},
	};
	// The starting values include both ends of the 32-bit range and the top bit alone, where
	// scaling or stepping a random number into a port range could overflow or leave the range.
	for (u32 rnd : {0u, 1u, 0x80000000u, 0xffffffffu, 0x12345678u}) {
		for (const auto &c : cases) {
			std::set<int> bound;
			for (int p = c.taken_lo; p <= c.taken_hi; p++)
				if (p != c.free_port)
					bound.insert(p);
			// A mix other than zero moves every port to another slot, so the search must work from
			// the hash and cannot take the low bits of the port as the slot.
			const unsigned long mix = 0x1240;
			int locked = -1, released = 0;
			unsigned int tried = 0;
			unsigned int got = udp_pick_ephemeral(
				c.low, c.high, rnd,
				[&](u16 first, unsigned long *bitmap) {
					locked = (int)udp_hashfn(mix, first);
					for (int p : bound)
						if (udp_hashfn(mix, (unsigned)p) == (unsigned)locked)
							udp_port_map_set(bitmap, (unsigned)p);
				},
				[&](u16 first) {
					// A release has to name the slot taken last. Any other slot would mean that an
					// unlock is paired with the wrong lock.
					EXPECT_EQ((int)udp_hashfn(mix, first), locked);
					released++;
				},
				&tried);
			// Failure is reported as port 0, and only after every slot has been tried and
			// released. This holds even for a range of one port, where most slots contain no
			// candidate.
			if (!c.found) {
				EXPECT_EQ(got, 0u) << c.name << " rnd " << rnd;
				EXPECT_EQ(tried, (unsigned)UDP_HTABLE_SIZE) << c.name;
				EXPECT_EQ(released, UDP_HTABLE_SIZE) << c.name;
				continue;
			}
			EXPECT_GE((int)got, c.low) << c.name << " rnd " << rnd;
			EXPECT_LE((int)got, c.high) << c.name << " rnd " << rnd;
			EXPECT_EQ(bound.count((int)got), 0u) << c.name << " rnd " << rnd;
			if (c.free_port) {
				EXPECT_EQ((int)got, c.free_port) << c.name << " rnd " << rnd;
			}
			// The winning slot stays locked for the caller.
			EXPECT_EQ((int)udp_hashfn(mix, got), locked) << c.name;
			// Each attempt but the winning one gave its slot back, so there is exactly one release
			// fewer than there are attempts.
			EXPECT_EQ(released + 1, (int)tried) << c.name;
		}
	}
}

// The mix is added in units of 64: 64 * 3 moves port 53 by 3 to slot 56. Port 53 + 128 = 181 wraps
// round to slot 53. The last check wants two mixes that differ by one unit to part the same port.
TEST(UdpPortSearch, SlotsSpreadByNamespace)
{
	EXPECT_EQ(udp_hashfn(0, 53), 53u);
	EXPECT_EQ(udp_hashfn(64 * 3, 53), 56u);
	EXPECT_EQ(udp_hashfn(0, 53 + 128), 53u);
	EXPECT_NE(udp_hashfn(0x1000, 53), udp_hashfn(0x1040, 53));
}

// Ten sockets fill a range of ten ports exactly, whatever random start each gets, and the eleventh
// must fail. Then the range is tried from another namespace and protocol, and after one port is
// released.
TEST_F(UdpFixture, EphemeralBindOverRealTable)
{
	port_low = 40000;
	port_high = 40009;
	std::set<unsigned> ports;
	for (int i = 0; i < 10; i++) {
		next_random = (u32)(i * 0x9e3779b9u);
		struct sock *sk = new_sock();
		ASSERT_EQ(udp_v4_get_port(sk, 0), 0) << i;
		unsigned p = inet_sk(sk)->num;
		EXPECT_GE(p, 40000u);
		EXPECT_LE(p, 40009u);
		// Both hash fields keep the whole port number rather than the slot, so a port can be
		// compared without working the hash backwards.
		EXPECT_EQ(udp_sk(sk)->udp_port_hash, p);
		EXPECT_EQ(sk->sk_hash, p);
		EXPECT_EQ(atomic_read(&sk->sk_refcnt), 2) << "the table holds a reference";
		ports.insert(p);
	}
	// Ten distinct values out of ten possible ports show that no port was handed out twice.
	EXPECT_EQ(ports.size(), 10u);
	EXPECT_EQ(udp_v4_get_port(new_sock(), 0), 1) << "full range";
	// The same range is free in another namespace and for UDP-Lite.
	EXPECT_EQ(udp_v4_get_port(new_sock(1), 0), 0);
	EXPECT_EQ(udp_v4_get_port(new_sock(0, 0, 0, 0, true), 0), 0);
	// Unhashing gives the port back.
	struct sock *first = &socks[0]->inet.sk;
	// Has to be read before unhashing, which sets num to 0.
	unsigned freed = inet_sk(first)->num;
	udp_lib_unhash(first);
	EXPECT_EQ(inet_sk(first)->num, 0);
	EXPECT_EQ(atomic_read(&first->sk_refcnt), 1);
	struct sock *again = new_sock();
	ASSERT_EQ(udp_v4_get_port(again, 0), 0);
	// Only one port of the range is free at this point, so the answer is fixed and does not depend
	// on the random start.
	EXPECT_EQ(inet_sk(again)->num, freed);
}

// Each row binds one socket to port 5353 and then a second to the same port. The want column is
// the second bind's return value, where a conflict is a plain 1 and not a negative error code.
TEST_F(UdpFixture, BindConflictsAsTable)
{
	const __be32 A = 0x0100007f, B = 0x0200007f;
	struct {
		const char *name;
		__be32 addr1;
		int reuse1, dev1;
		__be32 addr2;
		int reuse2, dev2, net2;
		int want; // 0 bound, 1 in use
		// The default lets the IPv4 rows leave this column out; two rows at the end set it.
		int v6first = -1; // first socket is IPv6: 1 kept to IPv6, 0 dual-stack
	} cases[] = {
		{"same wildcard", 0, 0, 0, 0, 0, 0, 0, 1},
		{"wildcard then specific", 0, 0, 0, A, 0, 0, 0, 1},
		{"specific then wildcard", A, 0, 0, 0, 0, 0, 0, 1},
		{"two addresses", A, 0, 0, B, 0, 0, 0, 0},
		{"same address", A, 0, 0, A, 0, 0, 0, 1},
		{"reuse on both", 0, 1, 0, 0, 1, 0, 0, 0},
		{"reuse on one", 0, 1, 0, 0, 0, 0, 0, 1},
		{"two devices", 0, 0, 2, 0, 0, 3, 0, 0},
		{"one device, one unbound", 0, 0, 2, 0, 0, 0, 0, 1},
		{"other namespace", 0, 0, 0, 0, 0, 0, 1, 0},
		{"IPv6-only socket first", 0, 0, 0, 0, 0, 0, 0, 0, 1},
		{"dual-stack IPv6 socket first", 0, 0, 0, 0, 0, 0, 0, 1, 0},
	};
	for (const auto &c : cases) {
		SetUp();
		struct sock *first = new_sock(0, c.addr1, c.reuse1, c.dev1);
		// The socket only points at this object, so it must stay alive through the second bind,
		// when the first socket is examined for a conflict. It lasts until the end of the row.
		ipv6_pinfo v6{};
		if (c.v6first >= 0) {
			first->sk_family = AF_INET6;
			v6.ipv6only = (u8)c.v6first;
			inet_sk(first)->pinet6 = &v6;
		}
		ASSERT_EQ(udp_v4_get_port(first, 5353), 0) << c.name;
		EXPECT_EQ(udp_v4_get_port(new_sock(c.net2, c.addr2, c.reuse2, c.dev2), 5353), c.want) << c.name;
	}
}

// A matching socket starts at 1 and gains 2 for each of bound address, peer address, peer port and
// device that it sets and the datagram matches. Candidate 2 sets three of them: 1 + 2 * 3 = 7.
// Candidate 4 sets all four and reaches 9. A set field that does not match rules the socket out.
TEST_F(UdpFixture, LookupScoresAsTable)
{
	const __be32 L = 0x0100000a, R = 0x0200000a;
	const __be16 P = htons(53), RP = htons(4000);
	// Candidates on port 53, each with its own reuse so that all bind.
	struct cand {
		__be32 laddr, raddr;
		__be16 rport;
		int dev;
	} cands[] = {
		{0, 0, 0, 0},	  // 0: wildcard, score 1
		{L, 0, 0, 0},	  // 1: bound address, 3
		{L, R, RP, 0},	  // 2: connected, 7
		{0, 0, 0, 2},	  // 3: bound device, 3
		{L, R, RP, 2},	  // 4: everything, 9
		{0, 0x0300000a, 0, 0}, // 5: connected elsewhere, never
	};
	struct {
		const char *name;
		std::vector<int> present;
		__be32 saddr;
		__be16 sport;
		int dif;
		int want; // index into cands, or -1
	} cases[] = {
		{"wildcard only", {0}, R, RP, 1, 0},
		{"bound beats wildcard", {0, 1}, R, RP, 1, 1},
		{"bound beats wildcard, other order", {1, 0}, R, RP, 1, 1},
		{"connected beats bound", {0, 1, 2}, R, RP, 1, 2},
		{"connected peer port mismatch", {0, 2}, R, htons(4001), 1, 0},
		{"device mismatch excluded", {3}, R, RP, 1, -1},
		{"device match", {0, 3}, R, RP, 2, 3},
		{"equal scores: first met stays", {1, 3}, R, RP, 2, 3},
		{"all of them", {0, 1, 2, 3, 4}, R, RP, 2, 4},
		{"connected elsewhere", {5}, R, RP, 1, -1},
	};
	for (const auto &c : cases) {
		SetUp();
		std::vector<struct sock *> made;
		for (int i : c.present) {
			// Reuse is on for every candidate because several of them would otherwise conflict on
			// port 53.
			struct sock *sk = new_sock(0, cands[i].laddr, 1, cands[i].dev);
			inet_sk(sk)->daddr = cands[i].raddr;
			inet_sk(sk)->dport = cands[i].rport;
			ASSERT_EQ(udp_v4_get_port(sk, 53), 0) << c.name;
			made.push_back(sk);
		}
		struct sock *got = __udp4_lib_lookup(&nets[0], c.saddr, c.sport, L, P, c.dif, &udp_table);
		// The want column numbers a candidate, not a position in the row, so it is translated
		// through present to the socket made for it. In a row with {1, 3}, candidate 3 is made[1].
		struct sock *want = nullptr;
		if (c.want >= 0)
			for (size_t k = 0; k < c.present.size(); k++)
				if (c.present[k] == c.want)
					want = made[k];
		// The table keeps the most recent bind first.
		EXPECT_EQ(got, want) << c.name;
		// A successful lookup returns the socket with a reference held, which the caller has to
		// give back.
		if (got)
			__sock_put(got);
		// The same query from the other namespace must find nothing, although both share one
		// table.
		EXPECT_EQ(__udp4_lib_lookup(&nets[1], c.saddr, c.sport, L, P, c.dif, &udp_table), nullptr) << c.name;
	}
}

// A datagram from 10.0.0.2:4000 to 10.0.0.1:port as the IP layer hands it
// over: data at the UDP header, the route local.
struct Datagram {
	// The buffer only points at this device and route, so the receive call must run while the
	// object is alive. The object does not free skb, since the receive path takes it over.
	net_device dev{};
	rtable rt{};
	sk_buff *skb = nullptr;

	// lenfield goes into the header as given, so it may disagree with the payload. For UDP-Lite
	// the same field carries the coverage, with 0 for the whole datagram. check_mode is 0 for no
	// checksum, 1 for a correct one and 2 for a damaged one; cov is how many bytes it covers,
	// counted from the UDP header.
	Datagram(struct net *net, int proto, int payload, int lenfield, int check_mode, int cov, unsigned rt_flags = 0,
		 u16 port = 53)
	{
		dev.nd_net = net;
		dev.ifindex = 1;
		rt.dst.dev = &dev;
		rt.rt_iif = 1;
		rt.rt_flags = rt_flags;
		atomic_set(&rt.dst.__refcnt, 1);
		skb = alloc_skb(256, GFP_ATOMIC);
		skb_reserve(skb, 64);
		auto *iph = (iphdr *)skb_put(skb, sizeof(iphdr));
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = (u8)proto;
		iph->saddr = 0x0200000a;
		iph->daddr = 0x0100000a;
		skb_reset_network_header(skb);
		u8 *d = skb_put(skb, (unsigned)(8 + payload));
		auto *uh = (udphdr *)d;
		for (int i = 0; i < payload; i++)
			d[8 + i] = (u8)(i * 7 + 1);
		uh->source = htons(4000);
		uh->dest = htons(port);
		uh->len = htons((u16)lenfield);
		// The checksum field lies within the bytes being summed, so it must be zero until the sum
		// is done.
		uh->check = 0;
		int len = 8 + payload;
		if (check_mode) {
			u32 s = 0;
			// The pseudo-header: both addresses, which are adjacent in the IP header, then
			// protocol and length. UDP takes the length from its header field. UDP-Lite uses the
			// real length, because its field holds the coverage instead.
			s = csum_partial(&iph->saddr, 8, 0);
			s = csum_add(s, htons((u16)proto));
			s = csum_add(s, htons((u16)(proto == IPPROTO_UDP ? lenfield : len)));
			uh->check = csum_fold(csum_partial(d, cov, s));
			// A stored zero means that no checksum was sent, so a sum that folds to zero is
			// written as 0xffff, its equal in ones' complement.
			if (!uh->check)
				uh->check = 0xffff;
			if (check_mode == 2)
				uh->check ^= 0x0101;
		}
		// Moves the start of data from the IP header to the UDP header. The transport header is
		// marked after this step because it is taken from the current start of data, while the
		// network header was marked before it.
		__skb_pull(skb, sizeof(iphdr));
		skb_reset_transport_header(skb);
		skb->dev = &dev;
		skb->dst = &rt.dst;
		// Says that no hardware has checked the sum, which leaves the verification to the code
		// under test.
		skb->ip_summed = CHECKSUM_NONE;
	}
};

// An IPv6 socket on the port: kept off IPv4 it never takes an IPv4
// datagram, even where its device would outscore a wildcard IPv4 socket;
// a dual-stack one takes what no IPv4 socket does.
TEST_F(UdpFixture, Ipv6OnlySocketsTakeNoIpv4Datagrams)
{
	const __be32 L = 0x0100000a, R = 0x0200000a;
	struct {
		const char *name;
		int v6only;
		bool with_v4;
		int want; // 0 none, 1 the IPv6 socket, 2 the IPv4 one
	} cases[] = {
		{"IPv6-only alone", 1, false, 0},
		{"IPv6-only on a device, IPv4 wildcard", 1, true, 2},
		{"dual-stack alone", 0, false, 1},
	};
	for (const auto &c : cases) {
		SetUp();
		ipv6_pinfo v6{};
		v6.ipv6only = (u8)c.v6only;
		// Bound to device 1, where the datagram arrives, this socket would score 3 against 1 for
		// the IPv4 wildcard. In the row with both sockets, only the IPv6-only flag can make the
		// IPv4 one win.
		struct sock *s6 = new_sock(0, 0, 0, 1);
		s6->sk_family = AF_INET6;
		inet_sk(s6)->pinet6 = &v6;
		ASSERT_EQ(udp_v4_get_port(s6, 53), 0) << c.name;
		struct sock *s4 = nullptr;
		if (c.with_v4) {
			s4 = new_sock();
			ASSERT_EQ(udp_v4_get_port(s4, 53), 0) << c.name;
		}
		struct sock *want = c.want == 1 ? s6 : c.want == 2 ? s4 : nullptr;
		struct sock *got = __udp4_lib_lookup(&nets[0], R, htons(4000), L, htons(53), 1, &udp_table);
		EXPECT_EQ(got, want) << c.name;
		if (got)
			__sock_put(got);
		// A broadcast goes to every matching socket instead of the best one, so it tests the
		// IPv6-only rule on a separate path from the lookup above.
		Datagram b(&nets[0], IPPROTO_UDP, 12, 20, 1, 20, RTCF_BROADCAST);
		EXPECT_EQ(udp_rcv(b.skb), 0);
		EXPECT_EQ(skb_queue_len(&s6->sk_receive_queue), c.v6only ? 0u : 1u) << c.name << ": broadcast";
		// Empties the queue while the datagram's route and device still exist.
		skb_queue_purge(&s6->sk_receive_queue);
		if (s4) {
			EXPECT_EQ(skb_queue_len(&s4->sk_receive_queue), 1u) << c.name << ": broadcast";
			skb_queue_purge(&s4->sk_receive_queue);
		}
	}
}

// A payload of 12 makes a datagram of 20 bytes with its header. A length of 21 is refused, 7
// cannot hold the header, and 14 cuts the datagram to 14 bytes. For UDP-Lite 21 and 7 are refused
// as coverages. A missing checksum is accepted for UDP but counts as an error for UDP-Lite.
TEST_F(UdpFixture, ReceiveChecksAsTable)
{
	struct {
		const char *name;
		int proto, payload, lenfield, check_mode, cov;
		bool bound;
		int queued_len;		 // -1: not queued
		int counter;		 // counter that moves by one
		int icmp;		 // 303 for port unreachable, 0 none
	} cases[] = {
		{"good", IPPROTO_UDP, 12, 20, 1, 20, true, 20, UDP_MIB_NUM, 0},
		{"length beyond the packet", IPPROTO_UDP, 12, 21, 1, 20, true, -1, UDP_MIB_INERRORS, 0},
		{"length below the header", IPPROTO_UDP, 12, 7, 1, 20, true, -1, UDP_MIB_INERRORS, 0},
		{"length below the packet trims", IPPROTO_UDP, 12, 14, 1, 14, true, 14, UDP_MIB_NUM, 0},
		{"bad checksum, dropped by the reader", IPPROTO_UDP, 12, 20, 2, 20, true, 20, UDP_MIB_INERRORS, 0},
		{"zero checksum", IPPROTO_UDP, 12, 20, 0, 20, true, 20, UDP_MIB_NUM, 0},
		{"no socket", IPPROTO_UDP, 12, 20, 1, 20, false, -1, UDP_MIB_NOPORTS, 303},
		{"no socket, bad checksum", IPPROTO_UDP, 12, 20, 2, 20, false, -1, UDP_MIB_INERRORS, 0},
		{"lite full coverage", IPPROTO_UDPLITE, 12, 0, 1, 20, true, 20, UDP_MIB_NUM, 0},
		{"lite partial coverage", IPPROTO_UDPLITE, 12, 8, 1, 8, true, 20, UDP_MIB_NUM, 0},
		{"lite coverage 7", IPPROTO_UDPLITE, 12, 7, 1, 20, true, -1, UDP_MIB_INERRORS, 0},
		{"lite coverage beyond", IPPROTO_UDPLITE, 12, 21, 1, 20, true, -1, UDP_MIB_INERRORS, 0},
		{"lite zero checksum", IPPROTO_UDPLITE, 12, 0, 0, 20, true, -1, UDP_MIB_INERRORS, 0},
	};
	for (const auto &c : cases) {
		SetUp();
		bool lite = c.proto == IPPROTO_UDPLITE;
		if (c.bound) {
			ASSERT_EQ(udp_v4_get_port(new_sock(0, 0, 0, 0, lite), 53), 0) << c.name;
		}
		Datagram d(&nets[0], c.proto, c.payload, c.lenfield, c.check_mode, c.cov);
		int rc = lite ? udplite_rcv(d.skb) : udp_rcv(d.skb);
		// The handler returns 0 even for a datagram it refuses. The outcome shows in the queue,
		// the counters and the ICMP record.
		EXPECT_EQ(rc, 0) << c.name;
		std::vector<sk_buff *> q = queued_all();
		if (c.queued_len < 0) {
			EXPECT_TRUE(q.empty()) << c.name;
		} else {
			ASSERT_EQ(q.size(), 1u) << c.name;
			EXPECT_EQ((int)q[0]->len, c.queued_len) << c.name;
			// What the reader would find: a bad sum stays unverified.
			EXPECT_EQ(first_packet_length(&socks[0]->inet.sk), c.check_mode == 2 ? 0u : (unsigned)c.queued_len)
				<< c.name;
		}
		// Runs after first_packet_length on purpose: a queued datagram with a bad checksum is
		// counted as an error when the reader meets it, not on arrival. Every counter is compared,
		// so a wrong one that moves fails the row too. UDP_MIB_NUM stands for none of them.
		for (int f = UDP_MIB_INDATAGRAMS; f < UDP_MIB_MAX; f++)
			EXPECT_EQ(mib(0, lite, f), f == c.counter ? 1u : 0u) << c.name << " counter " << f;
		EXPECT_EQ(icmp_codes.size(), c.icmp ? 1u : 0u) << c.name;
		if (c.icmp && !icmp_codes.empty()) {
			EXPECT_EQ(icmp_codes[0], c.icmp) << c.name;
		}
	}
}

// With no socket bound the datagram would normally be counted and answered with port unreachable.
// An answer of 0 from the handler stops both.
TEST_F(UdpFixture, DiverterTakesUnclaimedDatagrams)
{
	diverter_answer = 0;
	Datagram d(&nets[0], IPPROTO_UDP, 12, 20, 1, 20);
	EXPECT_EQ(udp_rcv(d.skb), 0);
	EXPECT_TRUE(icmp_codes.empty());
	EXPECT_EQ(mib(0, false, UDP_MIB_NOPORTS), 0u);
}

// Four sockets share port 53, three of them in the receiving namespace, so three copies are
// expected. The second half sends a broadcast to port 54, where nobody listens.
TEST_F(UdpFixture, BroadcastCopiesToEveryMatch)
{
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(udp_v4_get_port(new_sock(0, 0, 1, 0), 53), 0);
	ASSERT_EQ(udp_v4_get_port(new_sock(1, 0, 1, 0), 53), 0); // another namespace
	Datagram d(&nets[0], IPPROTO_UDP, 12, 20, 1, 20, RTCF_BROADCAST);
	EXPECT_EQ(udp_rcv(d.skb), 0);
	EXPECT_EQ(queued_all().size(), 3u);
	SetUp();
	Datagram none(&nets[0], IPPROTO_UDP, 12, 20, 1, 20, RTCF_BROADCAST, 54);
	EXPECT_EQ(udp_rcv(none.skb), 0);
	EXPECT_TRUE(icmp_codes.empty()) << "no port unreachable for a broadcast";
}

// The datagram is 20 bytes long and a lenfield of 12 covers the header and 4 bytes of payload. A
// required minimum of 13 refuses it and 12 accepts it. A minimum of 0 demands full coverage, which
// a lenfield of 0 declares.
TEST_F(UdpFixture, LiteReceiveCoverageRules)
{
	struct {
		const char *name;
		int pcrlen, lenfield;
		bool queued;
	} cases[] = {
		{"full required, partial sent", 0, 12, false},
		{"minimum 16, coverage 12", 16, 12, false},
		{"minimum 13, coverage 12", 13, 12, false},
		{"minimum 12, coverage 12", 12, 12, true},
		{"minimum 16, full sent", 16, 0, true},
	};
	for (const auto &c : cases) {
		SetUp();
		struct sock *sk = new_sock(0, 0, 0, 0, true);
		udp_sk(sk)->pcflag |= UDPLITE_RECV_CC;
		udp_sk(sk)->pcrlen = (u16)c.pcrlen;
		ASSERT_EQ(udp_v4_get_port(sk, 53), 0);
		// The checksum must be right for the coverage declared, so that a refusal can only come
		// from the coverage rule. Coverage 0 therefore sums all 20 bytes.
		Datagram d(&nets[0], IPPROTO_UDPLITE, 12, c.lenfield, 1, c.lenfield ? c.lenfield : 20);
		udplite_rcv(d.skb);
		EXPECT_EQ(queued_all().size(), c.queued ? 1u : 0u) << c.name;
		EXPECT_EQ(mib(0, true, UDP_MIB_INERRORS), c.queued ? 0u : 1u) << c.name;
	}
}
// An ICMP error about a datagram sent from 10.0.0.1:53 to 10.0.0.2:4000,
// as the ICMP layer hands it on: data at the quoted IP header.
TEST_F(UdpFixture, IcmpErrorsAsTable)
{
	// A soft error reaches the socket only with recverr set, and a hard one also when the socket
	// is connected. Code 16 has no entry in the 16-element conversion table and must come out as
	// EHOSTUNREACH instead of indexing past the end.
	struct {
		const char *name;
		int type, code;
		bool connected, recverr;
		int pmtudisc;
		int want_err; // the socket error left, 0 none
		int queued;   // errors queued for IP_RECVERR
	} cases[] = {
		{"port unreachable, connected", 3, 3, true, false, IP_PMTUDISC_WANT, ECONNREFUSED, 0},
		{"port unreachable, unconnected", 3, 3, false, false, IP_PMTUDISC_WANT, 0, 0},
		{"port unreachable, unconnected, recverr", 3, 3, false, true, IP_PMTUDISC_WANT, ECONNREFUSED, 1},
		{"host unreachable is soft", 3, 1, true, false, IP_PMTUDISC_WANT, 0, 0},
		{"host unreachable with recverr", 3, 1, true, true, IP_PMTUDISC_WANT, EHOSTUNREACH, 1},
		{"protocol unreachable is hard", 3, 2, true, false, IP_PMTUDISC_WANT, ENOPROTOOPT, 0},
		{"code above 15", 3, 16, true, true, IP_PMTUDISC_WANT, EHOSTUNREACH, 1},
		{"fragmentation needed", 3, 4, true, false, IP_PMTUDISC_WANT, EMSGSIZE, 0},
		{"fragmentation needed, discovery off", 3, 4, true, true, IP_PMTUDISC_DONT, 0, 0},
		{"source quench ignored", 4, 0, true, true, IP_PMTUDISC_WANT, 0, 0},
		{"parameter problem is hard", 12, 0, true, false, IP_PMTUDISC_WANT, EPROTO, 0},
		{"time exceeded is soft", 11, 0, true, false, IP_PMTUDISC_WANT, 0, 0},
		{"time exceeded with recverr", 11, 0, false, true, IP_PMTUDISC_WANT, EHOSTUNREACH, 1},
	};
	// Static so that the error-report lambda can use it without a capture; a lambda with captures
	// would not convert to the function pointer the socket holds.
	static int reported;
	for (const auto &c : cases) {
		SetUp();
		icmp_errors_queued = 0;
		reported = 0;
		struct sock *sk = new_sock(0, 0x0100000a);
		sk->sk_error_report = [](struct sock *) { reported++; };
		inet_sock *inet = inet_sk(sk);
		inet->recverr = c.recverr;
		inet->pmtudisc = (u8)c.pmtudisc;
		if (c.connected) {
			inet->daddr = 0x0200000a;
			inet->dport = htons(4000);
			sk->sk_state = TCP_ESTABLISHED;
		} else {
			sk->sk_state = TCP_CLOSE;
		}
		ASSERT_EQ(udp_v4_get_port(sk, 53), 0) << c.name;

		net_device dev{};
		dev.nd_net = &nets[0];
		dev.ifindex = 1;
		sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
		skb_reserve(skb, 16);
		u8 *p = skb_put(skb, sizeof(icmphdr) + sizeof(iphdr) + sizeof(udphdr));
		memset(p, 0, sizeof(icmphdr) + sizeof(iphdr) + sizeof(udphdr));
		// Marked at the ICMP header before the data start moves on, since the error handler still
		// needs the type and code after the pull.
		skb_reset_transport_header(skb);
		auto *ih = (icmphdr *)p;
		ih->type = (u8)c.type;
		ih->code = (u8)c.code;
		auto *iph = (iphdr *)(p + sizeof(icmphdr));
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = IPPROTO_UDP;
		// The quoted packet is one this host sent, so its source is the local socket and its
		// destination the peer. The handler has to swap the two ends for its lookup.
		iph->saddr = 0x0100000a;
		iph->daddr = 0x0200000a;
		auto *uh = (udphdr *)(iph + 1);
		uh->source = htons(53);
		uh->dest = htons(4000);
		__skb_pull(skb, sizeof(icmphdr));
		skb->dev = &dev;
		udp_err(skb, 0);
		// The error handler only reads the buffer, which still belongs to the caller.
		kfree_skb(skb);
		EXPECT_EQ(sk->sk_err, c.want_err) << c.name;
		EXPECT_EQ(reported, c.want_err ? 1 : 0) << c.name;
		EXPECT_EQ(icmp_errors_queued, c.queued) << c.name;
		if (c.queued) {
			EXPECT_EQ(icmp_error_port, htons(4000)) << c.name;
		}
		// The two that remain are the creator's reference and the port table's.
		EXPECT_EQ(atomic_read(&sk->sk_refcnt), 2) << c.name << ": the lookup's reference is dropped";
	}
}
// MSG_CONFIRM marks the next hop's entry as just confirmed, whether or not
// the call then sends; nothing else touches it.
TEST_F(UdpFixture, SendConfirmsTheNextHop)
{
	struct {
		const char *name;
		unsigned flags;
		bool confirmed;
	} cases[] = {
		{"confirm and probe", MSG_CONFIRM | MSG_PROBE, true},
		{"confirm alone", MSG_CONFIRM, true},
		{"probe alone", MSG_PROBE, false},
		{"neither", 0, false},
	};
	for (const auto &c : cases) {
		SetUp();
		alignas(8) unsigned char nbuf[sizeof(neighbour) + 8] = {};
		auto *n = (neighbour *)nbuf;
		// An old value that differs from the jiffies set below, so the check can tell a refreshed
		// entry from an untouched one: 1000 against 5.
		n->confirmed = 5;
		net_device dev{};
		rtable rt{};
		rt.dst.dev = &dev;
		rt.dst.neighbour = n;
		atomic_set(&rt.dst.__refcnt, 1);
		route_answer = &rt;
		jiffies = 1000;
		struct sock *sk = new_sock(0, 0x0100000a);
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(4000);
		to.sin_addr.s_addr = 0x0200000a;
		msghdr msg{};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		msg.msg_flags = c.flags;
		int rc = udp_sendmsg(nullptr, sk, &msg, 0);
		// Only confirm and probe together end in success without sending. The other rows go on to
		// ip_append_data, whose stub fails, so their return code says nothing about confirmation
		// and is not checked.
		if ((c.flags & MSG_PROBE) && (c.flags & MSG_CONFIRM)) {
			EXPECT_EQ(rc, 0) << c.name;
		}
		EXPECT_EQ(n->confirmed, c.confirmed ? 1000ul : 5ul) << c.name;
	}
}

// A send that looks its route up has the security module label the flow first.
TEST_F(UdpFixture, SendRoutesTheLabelledFlow)
{
	// Cleared here because SetUp does not reset these two, and earlier sends may have left values
	// in them.
	classified_sk = nullptr;
	routed_secid = 0;
	struct sock *sk = new_sock(0, 0x0100000a);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(4000);
	to.sin_addr.s_addr = 0x0200000a;
	msghdr msg{};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	// SetUp left no route to answer with, so the send stops at the lookup. That is far enough,
	// because the stub records the label before it fails.
	EXPECT_EQ(udp_sendmsg(nullptr, sk, &msg, 0), -ENETUNREACH);
	EXPECT_EQ(classified_sk, sk);
	EXPECT_EQ(routed_secid, 0x5au);
}
} // namespace
