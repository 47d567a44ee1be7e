// The inet connection tables: the listener's score, the established and
// time-wait lookups, the bind buckets' owners, and the local port chosen
// for a connect over free and crowded ranges.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/inet_timewait_sock.h"
#include "net/net_namespace.h"
#include "net/tcp.h"
#include "vorix/slab.h"

unsigned long __per_cpu_offset[NR_CPUS];
u32 inet_ehash_secret = 0x1234567;

namespace {
int port_low = 40000, port_high = 40009;
u32 port_offset = 0;
int tw_unhashed;
} // namespace

extern "C" {
void inet_get_local_port_range(struct net *, int *low, int *high)
{
	*low = port_low;
	*high = port_high;
}
u32 secure_ipv4_port_ephemeral(u32, u32, u16) { return port_offset; }
// What the IPv6 connect asked the keyed hash about.
u32 v6_offset_args[9];
u32 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport)
{
	memcpy(v6_offset_args, saddr, 16);
	memcpy(v6_offset_args + 4, daddr, 16);
	v6_offset_args[8] = dport;
	return port_offset;
}
int inet_twsk_unhash(inet_timewait_sock *tw)
{
	if (hlist_unhashed(&tw->tw_node))
		return 0;
	hlist_del_init(&tw->tw_node);
	tw_unhashed++;
	return 1;
}
int tw_bind_unhashed, tw_descheduled;
// A time-wait socket's bind-bucket link holds a reference, as its chain
// link does.
int inet_twsk_bind_unhash(inet_timewait_sock *tw, inet_conn_tables *)
{
	if (!tw->tw_tb)
		return 0;
	tw->tw_tb = nullptr;
	tw_bind_unhashed++;
	return 1;
}
void inet_twsk_deschedule(inet_timewait_sock *, inet_timewait_death_row *) { tw_descheduled++; }
void inet_twsk_put(inet_timewait_sock *tw) { atomic_dec(&tw->tw_refcnt); }
// A test socket is never released to its last reference.
void sk_free(struct sock *) { ADD_FAILURE() << "socket freed"; }
// The in-use count of the one protocol here.
int prot_inuse;
void sock_prot_inuse_add(struct net *, proto *, int val) { prot_inuse += val; }
}
atomic_long_t tcp_ext_mib[TCP_EXT_MIB_MAX];

namespace {

struct Tables : ::testing::Test {
	static constexpr unsigned EHASH = 64, BHASH = 16;
	established_bucket ehash[EHASH];
	spinlock_t elocks[4];
	port_bucket_head bhash[BHASH];
	inet_conn_tables h{};
	proto prot{};
	inet_timewait_death_row row{};
	struct net nets[2];
	struct Sock {
		alignas(64) unsigned char mem[sizeof(tcp_sock)];
	};
	std::vector<Sock *> socks;

	void SetUp() override
	{
		prot_inuse = 0;
		memset(ehash, 0, sizeof(ehash));
		memset(bhash, 0, sizeof(bhash));
		h.ehash = ehash;
		h.ehash_locks = elocks;
		h.ehash_mask = EHASH - 1;
		h.ehash_locks_mask = 3;
		h.bhash = bhash;
		h.bhash_size = BHASH;
		h.bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(bound_port), 0, 0, nullptr);
		for (auto &l : elocks)
			spin_lock_init(&l);
		for (auto &b : bhash)
			spin_lock_init(&b.lock);
		inet_hashinfo_init(&h);
		prot.h_hashinfo = &h;
		row.hashinfo = &h;
		tw_unhashed = tw_bind_unhashed = tw_descheduled = 0;
		port_low = 40000;
		port_high = 40009;
		port_offset = 0;
	}
	void TearDown() override
	{
		for (Sock *s : socks) {
			struct sock *sk = (struct sock *)s->mem;
			if (inet_csk(sk)->icsk_bind_hash)
				inet_put_port(sk);
			delete s;
		}
		kmem_cache_destroy(h.bind_bucket_cachep);
	}
	struct sock *make(int ns, __be32 laddr, int state, int dev = 0)
	{
		Sock *s = new Sock();
		memset(s->mem, 0, sizeof(s->mem));
		socks.push_back(s);
		struct sock *sk = (struct sock *)s->mem;
		sk->sk_net = &nets[ns];
		sk->sk_prot = &prot;
		sk->sk_family = AF_INET;
		sk->sk_state = (unsigned char)state;
		sk->sk_bound_dev_if = dev;
		atomic_set(&sk->sk_refcnt, 1);
		INIT_HLIST_NODE(&sk->sk_node);
		INIT_HLIST_NODE(&sk->sk_bind_node);
		inet_sk(sk)->rcv_saddr = laddr;
		inet_sk(sk)->saddr = laddr;
		return sk;
	}
	// bind(): a bucket of reuse mode 0 owned by sk.
	void bind_port(struct sock *sk, u16 port)
	{
		port_bucket_head *head = &bhash[inet_bhashfn(sock_net(sk), port, BHASH)];
		bound_port *tb = nullptr;
		for (hlist_node *n = head->chain.first; n; n = n->next) {
			bound_port *b = hlist_entry(n, bound_port, node);
			if (b->ib_net == sock_net(sk) && b->port == port)
				tb = b;
		}
		if (!tb)
			tb = inet_bind_bucket_create(h.bind_bucket_cachep, sock_net(sk), head, port);
		inet_bind_hash(sk, tb, port);
	}
	int connect(struct sock *sk, __be32 daddr, u16 dport)
	{
		inet_sk(sk)->daddr = daddr;
		inet_sk(sk)->dport = htons(dport);
		return inet_hash_connect(&row, sk);
	}
};

const __be32 A = htonl(0x0a000001), B = htonl(0x0a000002), PEER = htonl(0x0a000063);

TEST_F(Tables, ListenerScoresAsTable)
{
	// Added in this order; the most recent of equal scores wins (the
	// bound address and the bound device score alike).
	struct sock *wild = make(0, 0, TCP_LISTEN), *wild2 = make(0, 0, TCP_LISTEN);
	struct sock *bound = make(0, A, TCP_LISTEN), *dev = make(0, 0, TCP_LISTEN, 3);
	struct sock *both = make(0, B, TCP_LISTEN, 3), *other = make(1, A, TCP_LISTEN);
	for (struct sock *sk : {wild, wild2, bound, dev, both, other}) {
		inet_sk(sk)->num = 80;
		inet_hash(sk);
	}
	EXPECT_EQ(prot_inuse, 6);
	struct {
		int ns;
		__be32 daddr;
		u16 port;
		int dif;
		struct sock *want;
	} cases[] = {
		{0, A, 80, 1, bound}, {0, B, 80, 1, wild2}, {0, B, 80, 3, both}, {0, A, 80, 3, dev},
		{0, PEER, 80, 3, dev}, {1, A, 80, 1, other}, {1, B, 80, 1, nullptr}, {0, A, 81, 1, nullptr},
	};
	for (auto &c : cases) {
		struct sock *got = __inet_lookup_listener(&nets[c.ns], &h, c.daddr, c.port, c.dif);
		EXPECT_EQ(got, c.want) << "ns " << c.ns << " dst " << std::hex << ntohl(c.daddr) << " dif " << c.dif;
		if (got) {
			EXPECT_EQ(atomic_read(&got->sk_refcnt), 2);
			sock_put(got);
		}
	}
	inet_unhash(bound);
	EXPECT_EQ(__inet_lookup_listener(&nets[0], &h, A, 80, 1), wild2);
	sock_put(wild2);
	EXPECT_EQ(prot_inuse, 5);
}

TEST_F(Tables, EstablishedLookupMatchesTheFourTuple)
{
	struct sock *sk = make(0, A, TCP_ESTABLISHED, 2);
	inet_sk(sk)->num = 5000;
	inet_sk(sk)->daddr = PEER;
	inet_sk(sk)->dport = htons(80);
	inet_hash(sk);
	struct {
		int ns;
		__be32 saddr;
		u16 sport;
		__be32 daddr;
		u16 port;
		int dif;
		bool found;
	} cases[] = {
		{0, PEER, 80, A, 5000, 2, true},  {0, PEER, 81, A, 5000, 2, false}, {0, PEER, 80, B, 5000, 2, false},
		{0, A, 80, PEER, 5000, 2, false}, {0, PEER, 80, A, 5001, 2, false}, {0, PEER, 80, A, 5000, 1, false},
		{1, PEER, 80, A, 5000, 2, false},
	};
	for (auto &c : cases) {
		struct sock *got =
			__inet_lookup_established(&nets[c.ns], &h, c.saddr, htons(c.sport), c.daddr, c.port, c.dif);
		EXPECT_EQ(got != nullptr, c.found) << c.sport << " " << c.port << " dif " << c.dif;
		if (got)
			sock_put(got);
	}
	inet_unhash(sk);
	EXPECT_EQ(__inet_lookup_established(&nets[0], &h, PEER, htons(80), A, 5000, 2), nullptr);
	EXPECT_EQ(prot_inuse, 0);
}

TEST_F(Tables, BucketLivesWhileItHasOwners)
{
	struct sock *a = make(0, A, TCP_CLOSE), *b = make(0, B, TCP_CLOSE);
	bind_port(a, 7000);
	bind_port(b, 7000);
	bound_port *tb = inet_csk(a)->icsk_bind_hash;
	ASSERT_EQ(tb, inet_csk(b)->icsk_bind_hash);
	EXPECT_EQ(tb->num_owners, 2);
	EXPECT_EQ(atomic_read(&h.bound_socket_count), 2);
	inet_put_port(a);
	EXPECT_EQ(inet_sk(a)->num, 0);
	EXPECT_EQ(tb->num_owners, 1);
	// A child of a listener owns the listener's bucket as well.
	struct sock *child = make(0, B, TCP_CLOSE);
	inet_sk(child)->num = 7000;
	__inet_inherit_port(b, child);
	EXPECT_EQ(inet_csk(child)->icsk_bind_hash, tb);
	EXPECT_EQ(atomic_read(&h.bound_socket_count), 2);
	inet_put_port(b);
	inet_put_port(child);
	EXPECT_EQ(atomic_read(&h.bound_socket_count), 0);
	EXPECT_TRUE(hlist_empty(&bhash[inet_bhashfn(&nets[0], 7000, BHASH)].chain));
}

TEST_F(Tables, ConnectPortsAdvanceByWhatWasExamined)
{
	port_offset = 3;
	auto ring = [](int base, int k) { return (u16)(port_low + (base - port_low + k) % 10); };
	struct sock *c0 = make(0, A, TCP_SYN_SENT);
	ASSERT_EQ(connect(c0, PEER, 80), 0);
	u16 p0 = inet_sk(c0)->num;
	EXPECT_GE(p0, port_low);
	EXPECT_LE(p0, port_high);
	EXPECT_EQ(ntohs(inet_sk(c0)->sport), p0);
	EXPECT_EQ(inet_csk(c0)->icsk_bind_hash->fastreuse, -1);
	EXPECT_EQ(__inet_lookup_established(&nets[0], &h, PEER, htons(80), A, p0, 0), c0);
	sock_put(c0);
	// The first port was free and the hint moved by one: the next connect
	// starts one further on. Bound by bind(), that port and the one after
	// it are skipped even though their four-tuples are free.
	struct sock *b1 = make(0, A, TCP_CLOSE), *b2 = make(0, A, TCP_CLOSE);
	bind_port(b1, ring(p0, 1));
	bind_port(b2, ring(p0, 2));
	struct sock *c1 = make(0, A, TCP_SYN_SENT);
	ASSERT_EQ(connect(c1, PEER, 80), 0);
	EXPECT_EQ(inet_sk(c1)->num, ring(p0, 3));
	// That connect examined three ports, so the next one starts three on,
	// not at the ports given back meanwhile.
	inet_put_port(b1);
	inet_put_port(b2);
	struct sock *c2 = make(0, A, TCP_SYN_SENT);
	ASSERT_EQ(connect(c2, PEER, 80), 0);
	EXPECT_EQ(inet_sk(c2)->num, ring(p0, 4));
}

TEST_F(Tables, ConnectOverCrowdedRanges)
{
	// Every port taken by bind(): no port, however free the four-tuples.
	for (int p = port_low; p <= port_high; p++)
		bind_port(make(0, B, TCP_CLOSE), (u16)p);
	struct sock *c = make(0, A, TCP_SYN_SENT);
	EXPECT_EQ(connect(c, PEER, 80), -EADDRNOTAVAIL);
	EXPECT_TRUE(sk_unhashed(c));
	EXPECT_EQ(inet_csk(c)->icsk_bind_hash, nullptr);

	// Another namespace's bindings do not count.
	struct sock *other = make(1, A, TCP_SYN_SENT);
	EXPECT_EQ(connect(other, PEER, 80), 0);

	// Connect-made ports are shared between destinations but not by one
	// four-tuple: ten connects to one peer exhaust the range of ten.
	port_low = 41000;
	port_high = 41009;
	std::vector<u16> got;
	for (int i = 0; i < 10; i++) {
		struct sock *s = make(0, A, TCP_SYN_SENT);
		ASSERT_EQ(connect(s, PEER, 80), 0) << i;
		got.push_back(inet_sk(s)->num);
	}
	std::sort(got.begin(), got.end());
	EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
	EXPECT_EQ(connect(make(0, A, TCP_SYN_SENT), PEER, 80), -EADDRNOTAVAIL);
	EXPECT_EQ(connect(make(0, A, TCP_SYN_SENT), PEER, 443), 0);
	EXPECT_EQ(connect(make(0, A, TCP_SYN_SENT), B, 80), 0);
}

// IPv6 sockets in the same tables: their addresses in pinet6.
struct Tables6 : Tables {
	std::vector<ipv6_pinfo *> infos;
	void TearDown() override
	{
		Tables::TearDown();
		for (ipv6_pinfo *np : infos)
			delete np;
	}
	struct sock *make6(int ns, const in6_addr &laddr, int state, int dev = 0)
	{
		struct sock *sk = make(ns, 0, state, dev);
		sk->sk_family = AF_INET6;
		auto *np = new ipv6_pinfo();
		infos.push_back(np);
		np->rcv_saddr = np->saddr = laddr;
		inet_sk(sk)->pinet6 = np;
		return sk;
	}
	int connect6(struct sock *sk, const in6_addr &daddr, u16 dport)
	{
		inet_sk(sk)->pinet6->daddr = daddr;
		inet_sk(sk)->dport = htons(dport);
		return inet6_hash_connect(&row, sk);
	}
};

in6_addr v6(u32 last)
{
	in6_addr a{};
	a.s6_addr32[0] = htonl(0x20010db8);
	a.s6_addr32[3] = htonl(last);
	return a;
}
const in6_addr ANY6{}, A6 = v6(1), B6 = v6(2), PEER6 = v6(0x63);

TEST_F(Tables6, ListenerScoresAsTable)
{
	struct sock *wild = make6(0, ANY6, TCP_LISTEN), *bound = make6(0, A6, TCP_LISTEN);
	struct sock *dev = make6(0, ANY6, TCP_LISTEN, 3), *other = make6(1, B6, TCP_LISTEN);
	// An IPv4 listener on the port is never an IPv6 socket's answer.
	struct sock *v4 = make(0, 0, TCP_LISTEN);
	for (struct sock *sk : {wild, bound, dev, other, v4}) {
		inet_sk(sk)->num = 80;
		if (sk->sk_family == AF_INET6)
			__inet6_hash(sk, nullptr);
		else
			inet_hash(sk);
	}
	EXPECT_EQ(prot_inuse, 5);
	struct {
		int ns;
		in6_addr daddr;
		u16 port;
		int dif;
		struct sock *want;
	} cases[] = {
		{0, A6, 80, 1, bound}, {0, B6, 80, 1, wild}, {0, B6, 80, 3, dev}, {0, A6, 80, 3, dev},
		{1, B6, 80, 1, other}, {1, A6, 80, 1, nullptr}, {0, A6, 81, 1, nullptr},
	};
	for (auto &c : cases) {
		struct sock *got = inet6_lookup_listener(&nets[c.ns], &h, &c.daddr, c.port, c.dif);
		EXPECT_EQ(got, c.want) << "ns " << c.ns << " dst " << ntohl(c.daddr.s6_addr32[3]) << " dif " << c.dif;
		if (got)
			sock_put(got);
	}
	inet_unhash(wild);
	EXPECT_EQ(inet6_lookup_listener(&nets[0], &h, &B6, 80, 1), nullptr);
}

// An IPv4 lookup also finds IPv6 listeners that take IPv4-mapped traffic:
// below an IPv4 listener of the same standing, never an IPv6-only one.
TEST_F(Tables6, DualStackListenerAnswersIPv4AfterIPv4Listeners)
{
	struct sock *v4 = make(0, 0, TCP_LISTEN), *dual = make6(0, ANY6, TCP_LISTEN);
	struct sock *dualdev = make6(0, ANY6, TCP_LISTEN, 3), *only6 = make6(0, ANY6, TCP_LISTEN);
	inet_sk(only6)->pinet6->ipv6only = 1;
	for (struct sock *sk : {v4, dual, dualdev, only6}) {
		inet_sk(sk)->num = 80;
		if (sk->sk_family == AF_INET6)
			__inet6_hash(sk, nullptr);
		else
			inet_hash(sk);
	}
	struct {
		bool v4_hashed;
		int dif;
		struct sock *want;
	} cases[] = {{true, 1, v4}, {true, 3, dualdev}, {false, 1, dual}, {false, 3, dualdev}};
	for (auto &c : cases) {
		if (!c.v4_hashed)
			inet_unhash(v4);
		struct sock *got = __inet_lookup_listener(&nets[0], &h, A, 80, c.dif);
		EXPECT_EQ(got, c.want) << "v4 " << c.v4_hashed << " dif " << c.dif;
		if (got)
			sock_put(got);
	}
}

TEST_F(Tables6, ConnectStartsWhereTheDestinationsHashSays)
{
	auto ring = [](int base, int k) { return (u16)(port_low + (base - port_low + k) % 10); };
	struct sock *s1 = make6(0, A6, TCP_SYN_SENT), *s2 = make6(0, A6, TCP_SYN_SENT);
	ASSERT_EQ(connect6(s1, PEER6, 80), 0);
	EXPECT_EQ(memcmp(v6_offset_args, &A6, 16), 0);
	EXPECT_EQ(memcmp(v6_offset_args + 4, &PEER6, 16), 0);
	EXPECT_EQ(v6_offset_args[8], htons(80));
	// The first port was free: the hint moved by one, and the next
	// destination's offset of 4 starts its search four further on.
	port_offset = 4;
	ASSERT_EQ(connect6(s2, B6, 80), 0);
	EXPECT_EQ(inet_sk(s2)->num, ring(inet_sk(s1)->num, 5));
	// Only the last words of the addresses feed the established hash.
	in6_addr far = PEER6;
	far.s6_addr32[1] = htonl(9);
	EXPECT_EQ(inet6_ehashfn(&nets[0], &A6, 5000, &PEER6, htons(80)), inet6_ehashfn(&nets[0], &A6, 5000, &far, htons(80)));
	EXPECT_NE(inet6_ehashfn(&nets[0], &A6, 5000, &PEER6, htons(80)), inet6_ehashfn(&nets[0], &A6, 5000, &B6, htons(80)));
}

TEST_F(Tables6, ConnectChecksTheWholeAddresses)
{
	// Ten connects to one peer exhaust the range of ten.
	for (int i = 0; i < 10; i++) {
		struct sock *s = make6(0, A6, TCP_SYN_SENT);
		ASSERT_EQ(connect6(s, PEER6, 80), 0) << i;
		EXPECT_EQ(s->sk_hash, inet6_ehashfn(&nets[0], &A6, inet_sk(s)->num, &PEER6, htons(80)));
		EXPECT_EQ(ntohs(inet_sk(s)->sport), inet_sk(s)->num);
	}
	EXPECT_EQ(connect6(make6(0, A6, TCP_SYN_SENT), PEER6, 80), -EADDRNOTAVAIL);
	// A peer that differs only above the hashed last word is another one.
	in6_addr peer2 = PEER6;
	peer2.s6_addr32[1] = htonl(7);
	EXPECT_EQ(connect6(make6(0, A6, TCP_SYN_SENT), peer2, 80), 0);
	// A time-wait socket of the four-tuple that may not be reused blocks
	// its port; an IPv4 one with the same low words does not.
	port_low = port_high = 42000;
	inet_timewait_sock tw{};
	tw.tw_family = AF_INET6;
	tw.tw_net = &nets[0];
	tw.tw_prot = &prot;
	tw.tw_v6_daddr = B6;
	tw.tw_v6_rcv_saddr = A6;
	tw.tw_dport = htons(80);
	tw.tw_num = 42000;
	tw.tw_hash = inet6_ehashfn(&nets[0], &A6, 42000, &B6, htons(80));
	hlist_add_head(&tw.tw_node, &inet_ehash_bucket(&h, tw.tw_hash)->twchain);
	inet_timewait_sock tw4 = tw;
	tw4.tw_family = AF_INET;
	tw4.tw_v6_daddr = PEER6;
	tw4.tw_hash = inet6_ehashfn(&nets[0], &A6, 42000, &PEER6, htons(80));
	hlist_add_head(&tw4.tw_node, &inet_ehash_bucket(&h, tw4.tw_hash)->twchain);
	// A first connect makes the port's bucket, so later ones run the
	// four-tuple check on it.
	ASSERT_EQ(connect6(make6(0, A6, TCP_SYN_SENT), v6(0x77), 80), 0);
	struct sock *blocked = make6(0, A6, TCP_SYN_SENT), *free4 = make6(0, A6, TCP_SYN_SENT);
	EXPECT_EQ(connect6(blocked, B6, 80), -EADDRNOTAVAIL);
	EXPECT_EQ(connect6(free4, PEER6, 80), 0);
	EXPECT_EQ(inet_sk(free4)->num, 42000);
	hlist_del_init(&tw.tw_node);
	hlist_del_init(&tw4.tw_node);
}

// The protocol's uniqueness rule for time-wait sockets, as a table.
bool tw_reusable;
int twsk_unique_stub(struct sock *, struct sock *, void *) { return tw_reusable; }

// The connect-made port of an earlier connection, now in time-wait, is
// taken over only when the rule allows it: the time-wait socket leaves
// both its chain and its bucket, is descheduled, and every reference the
// takeover counted is dropped again.
TEST_F(Tables, ConnectTakesOverATimeWaitTuple)
{
	prot.twsk_unique = twsk_unique_stub;
	port_low = port_high = 43000;
	struct sock *old = make(0, A, TCP_SYN_SENT);
	ASSERT_EQ(connect(old, PEER, 80), 0);
	inet_unhash(old);
	inet_timewait_sock tw{};
	tw.tw_family = AF_INET;
	tw.tw_net = &nets[0];
	tw.tw_prot = &prot;
	tw.tw_daddr = PEER;
	tw.tw_rcv_saddr = A;
	tw.tw_dport = htons(80);
	tw.tw_num = 43000;
	tw.tw_hash = old->sk_hash;
	tw.tw_tb = inet_csk(old)->icsk_bind_hash;
	atomic_set(&tw.tw_refcnt, 3); // the chain, the bucket and the death row
	hlist_add_head(&tw.tw_node, &inet_ehash_bucket(&h, tw.tw_hash)->twchain);

	tw_reusable = false;
	struct sock *refused = make(0, A, TCP_SYN_SENT);
	EXPECT_EQ(connect(refused, PEER, 80), -EADDRNOTAVAIL);
	EXPECT_FALSE(hlist_unhashed(&tw.tw_node));
	EXPECT_EQ(atomic_read(&tw.tw_refcnt), 3);

	tw_reusable = true;
	const long recycled0 = atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TIMEWAITRECYCLED]);
	struct sock *c = make(0, A, TCP_SYN_SENT);
	ASSERT_EQ(connect(c, PEER, 80), 0);
	EXPECT_EQ(inet_sk(c)->num, 43000);
	EXPECT_EQ(inet_csk(c)->icsk_bind_hash, inet_csk(old)->icsk_bind_hash);
	EXPECT_TRUE(hlist_unhashed(&tw.tw_node));
	EXPECT_EQ(tw_bind_unhashed, 1);
	EXPECT_EQ(tw_descheduled, 1);
	// Left: the death row's, which the descheduling drops.
	EXPECT_EQ(atomic_read(&tw.tw_refcnt), 1);
	EXPECT_EQ(atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TIMEWAITRECYCLED]), recycled0 + 1);
	struct sock *got = __inet_lookup_established(&nets[0], &h, PEER, htons(80), A, 43000, 0);
	EXPECT_EQ(got, c);
	if (got)
		sock_put(got);
}

TEST_F(Tables, BoundConnectChecksItsFourTuple)
{
	// The only owner of its port is hashed at once.
	struct sock *a = make(0, A, TCP_SYN_SENT);
	bind_port(a, 6000);
	EXPECT_EQ(connect(a, PEER, 80), 0);
	EXPECT_EQ(inet_sk(a)->num, 6000);
	EXPECT_TRUE(sk_hashed(a));
	// A second owner of the port needs a free four-tuple.
	struct sock *b = make(0, A, TCP_SYN_SENT);
	b->sk_reuse = 1;
	bind_port(b, 6000);
	EXPECT_EQ(connect(b, PEER, 80), -EADDRNOTAVAIL);
	EXPECT_TRUE(sk_unhashed(b));
	EXPECT_EQ(connect(b, PEER, 81), 0);
	EXPECT_TRUE(sk_hashed(b));
}

} // namespace
