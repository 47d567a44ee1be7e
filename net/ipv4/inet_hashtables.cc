// The shared lookup tables of connection-oriented inet sockets, and the
// choice of a local port for a connect without a bind.
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/ipv4/inet_established.h"
#include "net/inet_timewait_sock.h"
#include "net/ip.h"
#include "net/ipv6.h"
#include "net/tcp.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/slab.h"

// Tracks TCP-style sockets in three tables: ports in use, listeners, and established connections
// with their time-wait entries. Incoming packets are looked up by four-tuple first and by listener
// second, and a found socket is returned with a reference taken under the bucket lock. A connect
// either searches the port range for a free port or checks the one already bound, then hashes the
// socket. Where both are needed, the port bucket's lock is taken before the established bucket's.
// Most of the locks are plain spinlocks, so callers keep bottom halves disabled around them.
void inet_hashinfo_init(inet_conn_tables *h)
{
	atomic_set(&h->bound_socket_count, 0);
	for (auto &l : h->listening_hash)
		listen_bucket_init_unseen(&l);
}
EXPORT_SYMBOL(inet_hashinfo_init);

// The caller holds head->lock, and the new bucket is linked before it has an owner. Returns null
// when the atomic allocation fails.
bound_port *inet_bind_bucket_create(kmem_cache *cachep, struct net *net, port_bucket_head *head, unsigned short snum)
{
	auto *tb = (bound_port *)kmem_cache_alloc(cachep, GFP_ATOMIC);
	if (tb) {
		tb->ib_net = net;
		tb->port = snum;
		tb->fastreuse = 0;
		tb->num_owners = 0;
		tb->owners.first = nullptr;
		hlist_add_head(&tb->node, &head->chain);
	}
	return tb;
}

void inet_bind_bucket_destroy(kmem_cache *cachep, bound_port *tb)
{
	// A bucket lives as long as it has owners, so this can be called after each removal and frees
	// only on the last. The caller holds the chain's lock.
	if (hlist_empty(&tb->owners)) {
		__hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

// Needs the port bucket's lock held, since it changes the owner list. The count, the list and
// icsk_bind_hash change together, and __inet_put_port undoes all of them.
void inet_bind_hash(struct sock *sk, bound_port *tb, unsigned short snum)
{
	inet_connection_sock *icsk = inet_csk(sk);
	atomic_inc(&((inet_conn_tables *)sk->sk_prot->h_hashinfo)->bound_socket_count);
	inet_sk(sk)->num = snum;
	hlist_add_head(&sk->sk_bind_node, &tb->owners);
	tb->num_owners++;
	icsk->icsk_bind_hash = tb;
}

static void __inet_put_port(struct sock *sk)
{
	auto *h = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	inet_connection_sock *icsk = inet_csk(sk);
	// The chain is found from num, so this must come before num is cleared below.
	port_bucket_head *head = &h->bhash[inet_bhashfn(sock_net(sk), inet_sk(sk)->num, h->bhash_size)];
	spin_lock(&head->lock);
	bound_port *tb = icsk->icsk_bind_hash;
	if (tb) {
		atomic_dec(&h->bound_socket_count);
		__hlist_del(&sk->sk_bind_node);
		INIT_HLIST_NODE(&sk->sk_bind_node);
		tb->num_owners--;
		// Cleared under the lock, so a second call finds no bucket and does nothing.
		icsk->icsk_bind_hash = nullptr;
		inet_sk(sk)->num = 0;
		inet_bind_bucket_destroy(h->bind_bucket_cachep, tb);
	}
	spin_unlock(&head->lock);
}

void inet_put_port(struct sock *sk)
{
	local_bh_disable();
	__inet_put_port(sk);
	local_bh_enable();
}
EXPORT_SYMBOL(inet_put_port);

void __inet_inherit_port(struct sock *sk, struct sock *child)
{
	auto *table = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	const u16 port = inet_sk(child)->num;
	port_bucket_head *head = &table->bhash[inet_bhashfn(sock_net(sk), port, table->bhash_size)];
	spin_lock(&head->lock);
	// Read under the lock because __inet_put_port may clear it. The child joins the listener's own
	// bucket, so the port stays taken after the listener goes.
	bound_port *tb = inet_csk(sk)->icsk_bind_hash;
	if (tb)
		inet_bind_hash(child, tb, port);
	spin_unlock(&head->lock);
}
EXPORT_SYMBOL(__inet_inherit_port);

static bool ehash_match(const struct sock *sk, u32 hash, struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			u16 hnum, int dif)
{
	const inet_sock *inet = inet_sk(sk);
	// Addresses are seen from the incoming packet: its source is the socket's peer and its
	// destination the socket's own address. Ports differ in byte order, sport being network order
	// and hnum host order. The hash comes first to reject most strangers cheaply.
	return sk->sk_hash == hash && sock_net(sk) == net && inet->daddr == saddr && inet->rcv_saddr == daddr &&
	       inet->dport == sport && inet->num == hnum && sk_bound_dev_matches(sk, dif);
}

static bool tw_match(const inet_timewait_sock *tw, u32 hash, struct net *net, __be32 saddr, __be16 sport,
		     __be32 daddr, u16 hnum, int dif)
{
	// Same test as ehash_match on the time-wait fields. An entry not bound to a device accepts any
	// dif.
	return tw->tw_hash == hash && tw->tw_net == net && tw->tw_daddr == saddr && tw->tw_rcv_saddr == daddr &&
	       tw->tw_dport == sport && tw->tw_num == hnum && (!tw->tw_bound_dev_if || tw->tw_bound_dev_if == dif);
}

// The chains are walked under the bucket lock rather than locklessly: a
// socket found here cannot be freed before its reference is taken.
struct sock *__inet_lookup_established(struct net *net, inet_conn_tables *h, __be32 saddr, __be16 sport,
				       __be32 daddr, u16 hnum, int dif)
{
	const u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
	established_bucket *head = inet_ehash_bucket(h, hash);
	spinlock_t *lock = inet_ehash_lockp(h, hash);
	struct sock *found = nullptr;
	spin_lock(lock);
	for (hlist_node *n = head->chain.first; n; n = n->next) {
		struct sock *sk = hlist_entry(n, struct sock, sk_node);
		if (ehash_match(sk, hash, net, saddr, sport, daddr, hnum, dif)) {
			sock_hold(sk);
			found = sk;
			goto out;
		}
	}
	for (hlist_node *n = head->twchain.first; n; n = n->next) {
		inet_timewait_sock *tw = hlist_entry(n, inet_timewait_sock, tw_node);
		if (tw_match(tw, hash, net, saddr, sport, daddr, hnum, dif)) {
			atomic_inc(&tw->tw_refcnt);
			// The caller may thus get a time-wait entry cast to a struct sock, with its reference
			// held in tw_refcnt, and must tell the two apart before using other fields.
			found = (struct sock *)tw;
			goto out;
		}
	}
out:
	spin_unlock(lock);
	return found;
}
EXPORT_SYMBOL(__inet_lookup_established);

// Returns -1 for no match, otherwise a higher value for a more specific listener. An IPv4 wildcard
// scores 1, a dual-stack wildcard 0, and an IPv4 listener bound to both the address and the device
// 1 + 2 + 2 = 5.
static int listener_score(const struct sock *sk, struct net *net, u16 hnum, __be32 daddr, int dif)
{
	const inet_sock *inet = inet_sk(sk);
	if (sock_net(sk) != net || inet->num != hnum || ipv6_only_sock(sk))
		return -1;
	// A dual-stack IPv6 listener takes IPv4 connections too, but any IPv4
	// listener of equal standing comes first.
	int score = sk->sk_family == AF_INET ? 1 : 0;
	if (inet->rcv_saddr) {
		if (inet->rcv_saddr != daddr)
			return -1;
		score += 2;
	}
	if (const int bound = sk_bound_dev_if_hint(sk)) {
		if (bound != dif)
			return -1;
		score += 2;
	}
	return score;
}

struct sock *__inet_lookup_listener(struct net *net, inet_conn_tables *h, __be32 daddr, u16 hnum, int dif)
{
	listen_bucket_head *ilb = &h->listening_hash[inet_lhashfn(net, hnum)];
	struct sock *result = nullptr;
	int hiscore = -1;
	spin_lock(&ilb->lock);
	for (hlist_node *n = ilb->head.first; n; n = n->next) {
		struct sock *sk = hlist_entry(n, struct sock, sk_node);
		int score = listener_score(sk, net, hnum, daddr, dif);
		// Strictly greater, so among equals the first in the chain wins, which is the latest one
		// hashed. Starting at -1 lets a score of 0 through.
		if (score > hiscore) {
			result = sk;
			hiscore = score;
		}
	}
	if (result)
		sock_hold(result);
	spin_unlock(&ilb->lock);
	return result;
}
EXPORT_SYMBOL(__inet_lookup_listener);

struct sock *__inet_lookup(struct net *net, inet_conn_tables *h, __be32 saddr, __be16 sport, __be32 daddr,
			   __be16 dport, int dif)
{
	u16 hnum = ntohs(dport);
	struct sock *sk = __inet_lookup_established(net, h, saddr, sport, daddr, hnum, dif);
	return sk ? sk : __inet_lookup_listener(net, h, daddr, hnum, dif);
}
EXPORT_SYMBOL(__inet_lookup);

// Inlined into the IPv4 insertion, which every accepted connection takes.
static __always_inline int ehash_insert(struct sock *sk, u32 hash, inet_timewait_sock *tw)
{
	auto *h = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	int twrefcnt = 0;
	sk->sk_hash = hash;
	established_bucket *head = inet_ehash_bucket(h, sk->sk_hash);
	spinlock_t *lock = inet_ehash_lockp(h, sk->sk_hash);
	spin_lock(lock);
	// The socket goes in and the time-wait entry comes out under one lock, so a lookup never finds
	// the four-tuple missing. That relies on both having the same hash, hence the warning.
	hlist_add_head(&sk->sk_node, &head->chain);
	if (tw) {
		TCP_WARN_ON(sk->sk_hash != tw->tw_hash);
		twrefcnt = inet_twsk_unhash(tw);
	}
	spin_unlock(lock);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	// The references the unhashed entry gave up, which the caller must drop itself.
	return twrefcnt;
}

int inet_ehash_insert(struct sock *sk, u32 hash, inet_timewait_sock *tw) { return ehash_insert(sk, hash, tw); }

int __inet_hash_nolisten(struct sock *sk, inet_timewait_sock *tw)
{
	inet_sock *inet = inet_sk(sk);
	return ehash_insert(sk, inet_ehashfn(sock_net(sk), inet->rcv_saddr, inet->num, inet->daddr, inet->dport), tw);
}
EXPORT_SYMBOL(__inet_hash_nolisten);

void inet_listen_insert(struct sock *sk)
{
	auto *h = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	listen_bucket_head *ilb = &h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->num)];
	spin_lock(&ilb->lock);
	hlist_add_head(&sk->sk_node, &ilb->head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	spin_unlock(&ilb->lock);
}

void __inet_hash_listen(struct sock *sk)
{
	// Listeners are keyed by local port, all others by four-tuple. inet_unhash picks its lock by
	// the same state test, so the state must still tell the right table then.
	if (sk->sk_state != TCP_LISTEN)
		__inet_hash_nolisten(sk, nullptr);
	else
		inet_listen_insert(sk);
}

void inet_hash(struct sock *sk)
{
	if (sk->sk_state != TCP_CLOSE) {
		local_bh_disable();
		__inet_hash_listen(sk);
		local_bh_enable();
	}
}
EXPORT_SYMBOL(inet_hash);

void inet_unhash(struct sock *sk)
{
	auto *h = (inet_conn_tables *)sk->sk_prot->h_hashinfo;
	// An early exit without the lock. The test is repeated under it, as another path may unhash
	// the socket in between, and the in-use count must fall just once.
	if (sk_unhashed(sk))
		return;
	spinlock_t *lock;
	if (sk->sk_state == TCP_LISTEN)
		lock = &h->listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->num)].lock;
	else
		lock = inet_ehash_lockp(h, sk->sk_hash);
	spin_lock_bh(lock);
	if (!sk_unhashed(sk)) {
		hlist_del_init(&sk->sk_node);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	spin_unlock_bh(lock);
}
EXPORT_SYMBOL(inet_unhash);

int __inet_check_established(inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			     inet_timewait_sock **twp)
{
	const inet_sock *inet = inet_sk(sk);
	// The names are swapped on purpose: the matchers take the view of an incoming packet, whose
	// destination is this socket's own address.
	__be32 daddr = inet->rcv_saddr, saddr = inet->daddr;
	int dif = sk_bound_dev_if_hint(sk);
	struct net *net = sock_net(sk);
	const u32 hash = inet_ehashfn(net, daddr, lport, saddr, inet->dport);
	return inet_check_established_chain(
		death_row, sk, lport, twp, hash,
		[&](const inet_timewait_sock *t) { return tw_match(t, hash, net, saddr, inet->dport, daddr, lport, dif); },
		[&](const struct sock *s) { return ehash_match(s, hash, net, saddr, inet->dport, daddr, lport, dif); });
}
EXPORT_SYMBOL(__inet_check_established);

// Binds and hashes sk, choosing a port if num is 0. check_established must return 0 only with sk
// hashed; hash inserts without checking and returns the time-wait references to drop.
int __inet_hash_connect(inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			int (*check_established)(inet_timewait_death_row *, struct sock *, u16, inet_timewait_sock **),
			int (*hash)(struct sock *sk, inet_timewait_sock *tw))
{
	inet_conn_tables *hinfo = death_row->hashinfo;
	const unsigned short snum = inet_sk(sk)->num;
	struct net *net = sock_net(sk);
	// Starts at 1 for the reference check_established takes on a time-wait entry it hands back.
	int twrefcnt = 1;

	if (!snum) {
		static u32 hint;
		int low, high;
		inet_get_local_port_range(net, &low, &high);
		int remaining = high - low + 1;
		u32 offset = hint + port_offset;
		inet_timewait_sock *tw = nullptr;
		bound_port *tb = nullptr;
		port_bucket_head *head = nullptr;
		int i, port = 0;

		local_bh_disable();
		for (i = 1; i <= remaining; i++) {
			// Visits each port in the range once, wrapping at the end. With low 1000, high 1009
			// and offset 7, the order is 1008, 1009, 1000 and so on.
			port = low + (int)((i + offset) % (u32)remaining);
			head = &hinfo->bhash[inet_bhashfn(net, (u16)port, hinfo->bhash_size)];
			spin_lock(&head->lock);
			tb = nullptr;
			for (hlist_node *n = head->chain.first; n; n = n->next) {
				bound_port *b = hlist_entry(n, bound_port, node);
				if (b->ib_net == net && b->port == port) {
					tb = b;
					break;
				}
			}
			if (tb) {
				// Only buckets marked -1, as this search marks its own, can be shared, and then
				// only if the four-tuple is free.
				if (tb->fastreuse >= 0)
					goto next_port;
				if (!check_established(death_row, sk, (u16)port, &tw))
					goto ok;
				goto next_port;
			}
			tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, net, head, (u16)port);
			if (!tb) {
				spin_unlock(&head->lock);
				break;
			}
			tb->fastreuse = -1;
			goto ok;
		next_port:
			spin_unlock(&head->lock);
		}
		local_bh_enable();
		return -EADDRNOTAVAIL;

	ok:
		// Moves the next search past this port: if i was 3 at offset 7, the same port_offset now
		// gives 10 and starts at 1001.
		hint += i;
		inet_bind_hash(sk, tb, (u16)port);
		// False after a successful check_established, which has already hashed the socket. A fresh
		// bucket skipped that check, so the socket is hashed here.
		if (sk_unhashed(sk)) {
			inet_sk(sk)->sport = htons((u16)port);
			twrefcnt += hash(sk, tw);
		}
		if (tw)
			twrefcnt += inet_twsk_bind_unhash(tw, hinfo);
		spin_unlock(&head->lock);
		if (tw) {
			inet_twsk_deschedule(tw, death_row);
			// The entry is in no table by now, so the gathered references are dropped after the
			// bucket lock is released.
			while (twrefcnt) {
				twrefcnt--;
				inet_twsk_put(tw);
			}
		}
		local_bh_enable();
		return 0;
	}

	port_bucket_head *head = &hinfo->bhash[inet_bhashfn(net, snum, hinfo->bhash_size)];
	bound_port *tb = inet_csk(sk)->icsk_bind_hash;
	spin_lock_bh(&head->lock);
	// As the port's sole owner, sk has no rival in the bucket and is hashed without the four-tuple
	// check.
	if (tb && tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
		hash(sk, nullptr);
		spin_unlock_bh(&head->lock);
		return 0;
	}
	// Only the spinlock is released. Bottom halves stay off through check_established, which takes
	// its bucket lock plainly.
	spin_unlock(&head->lock);
	int ret = check_established(death_row, sk, snum, nullptr);
	local_bh_enable();
	return ret;
}

int inet_hash_connect(inet_timewait_death_row *death_row, struct sock *sk)
{
	const inet_sock *inet = inet_sk(sk);
	// The offset is derived from the addresses and the remote port, so different destinations
	// start their search at different places in the range.
	return __inet_hash_connect(death_row, sk, secure_ipv4_port_ephemeral(inet->rcv_saddr, inet->daddr, inet->dport),
				   __inet_check_established, __inet_hash_nolisten);
}
EXPORT_SYMBOL(inet_hash_connect);
