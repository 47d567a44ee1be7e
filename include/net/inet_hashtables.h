#pragma once
// The tables that find connection-oriented inet sockets: established
// (with a time-wait chain per bucket), listening, and bound local ports.
#include "net/inet_sock.h"
#include "net/ipv6.h"
#include "net/sock.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct inet_timewait_sock;
struct inet_timewait_death_row;
struct kmem_cache;

// One bound local port in one namespace.
struct bound_port {
	struct net *ib_net;
	unsigned short port;
	signed short fastreuse; // 1 all owners reuse, 0 not, -1 made by the connect search
	int num_owners;
	hlist_node node;   // in the bind chain
	hlist_head owners; // sockets, through their bind node
};

struct port_bucket_head {
	spinlock_t lock;
	hlist_head chain __guarded_by(lock);
};

struct established_bucket {
	hlist_head chain;    // full sockets, through sk_node
	hlist_head twchain;  // time-wait sockets, through tw_node
};

#define INET_LHTABLE_SIZE 32

struct listen_bucket_head {
	spinlock_t lock;
	hlist_head head __guarded_by(lock);
};

// Buckets of tables not in use yet: empty, their locks free.
static inline void port_bucket_init_unseen(port_bucket_head *b) __no_lock_analysis
{
	spin_lock_init(&b->lock);
	b->chain.first = nullptr;
}
static inline void listen_bucket_init_unseen(listen_bucket_head *b) __no_lock_analysis
{
	spin_lock_init(&b->lock);
	b->head.first = nullptr;
}

struct inet_conn_tables {
	established_bucket *ehash;
	spinlock_t *ehash_locks;
	u32 ehash_mask;
	u32 ehash_locks_mask;
	port_bucket_head *bhash;
	u32 bhash_size;
	kmem_cache *bind_bucket_cachep;
	listen_bucket_head listening_hash[INET_LHTABLE_SIZE];
	atomic_t bound_socket_count;
};

static inline u32 inet_net_mix(const struct net *net) { return (u32)((unsigned long)net >> 6); }

static inline u32 inet_ehash_mix(const struct net *net, u32 x, u32 y, u32 z)
{
	u32 a = x + 0x9e3779b9u, b = y + 0x9e3779b9u, c = z + inet_ehash_secret + inet_net_mix(net);
	// Three-word mix, as the lookup2 hash does it.
	a -= b; a -= c; a ^= (c >> 13);
	b -= c; b -= a; b ^= (a << 8);
	c -= a; c -= b; c ^= (b >> 13);
	a -= b; a -= c; a ^= (c >> 12);
	b -= c; b -= a; b ^= (a << 16);
	c -= a; c -= b; c ^= (b >> 5);
	a -= b; a -= c; a ^= (c >> 3);
	b -= c; b -= a; b ^= (a << 10);
	c -= a; c -= b; c ^= (b >> 15);
	return c;
}
static inline u32 inet_ehashfn(const struct net *net, __be32 laddr, u16 lport, __be32 faddr, __be16 fport)
{
	return inet_ehash_mix(net, laddr, faddr, (u32)lport << 16 | (u32)fport);
}
// IPv6: the last words of the addresses and the ports folded together.
static inline u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport,
				const struct in6_addr *faddr, __be16 fport)
{
	return inet_ehash_mix(net, laddr->s6_addr32[3], faddr->s6_addr32[3], (u32)lport ^ (u32)fport);
}
static inline u32 inet_lhashfn(const struct net *net, u16 lport) { return (lport + inet_net_mix(net)) & (INET_LHTABLE_SIZE - 1); }
static inline u32 inet_bhashfn(const struct net *net, u16 lport, u32 bhash_size) { return (lport + inet_net_mix(net)) & (bhash_size - 1); }
static inline established_bucket *inet_ehash_bucket(inet_conn_tables *h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }
static inline spinlock_t *inet_ehash_lockp(inet_conn_tables *h, u32 hash) { return &h->ehash_locks[hash & h->ehash_locks_mask]; }

__BEGIN_C
void inet_hashinfo_init(inet_conn_tables *h);
bound_port *inet_bind_bucket_create(kmem_cache *cachep, struct net *net, port_bucket_head *head, unsigned short snum);
void inet_bind_bucket_destroy(kmem_cache *cachep, bound_port *tb);
void inet_bind_hash(struct sock *sk, bound_port *tb, unsigned short snum);
void inet_put_port(struct sock *sk);
void __inet_inherit_port(struct sock *sk, struct sock *child);
void inet_hash(struct sock *sk);
void __inet_hash_listen(struct sock *sk);
int __inet_hash_nolisten(struct sock *sk, inet_timewait_sock *tw);
// The two insertions both families share, bottom halves disabled: a
// listener into its listening bucket; any other socket into the
// established table under hash in place of tw, answering the references
// the caller drops on tw.
void inet_listen_insert(struct sock *sk);
int inet_ehash_insert(struct sock *sk, u32 hash, inet_timewait_sock *tw);
void inet_unhash(struct sock *sk);
struct sock *__inet_lookup_established(struct net *net, inet_conn_tables *h, __be32 saddr, __be16 sport,
				       __be32 daddr, u16 hnum, int dif);
struct sock *__inet_lookup_listener(struct net *net, inet_conn_tables *h, __be32 daddr, u16 hnum, int dif);
// Established first, then listening; the result holds a reference and
// may be a time-wait socket (sk_state TCP_TIME_WAIT).
struct sock *__inet_lookup(struct net *net, inet_conn_tables *h, __be32 saddr, __be16 sport, __be32 daddr,
			   __be16 dport, int dif);
int __inet_check_established(inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			     inet_timewait_sock **twp);
int __inet_hash_connect(inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			int (*check_established)(inet_timewait_death_row *, struct sock *, u16, inet_timewait_sock **),
			int (*hash)(struct sock *sk, inet_timewait_sock *tw));
int inet_hash_connect(inet_timewait_death_row *death_row, struct sock *sk);
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u32 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport);
// The IPv6 variants, for a protocol module: the same tables and port
// choice over sockets whose inet_sock.pinet6 holds their addresses.
struct sock *inet6_lookup_listener(struct net *net, inet_conn_tables *h, const struct in6_addr *daddr, u16 hnum,
				   int dif);
int __inet6_hash(struct sock *sk, inet_timewait_sock *tw);
int __inet6_check_established(inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			      inet_timewait_sock **twp);
int inet6_hash_connect(inet_timewait_death_row *death_row, struct sock *sk);
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
void inet_get_local_port_range(struct net *net, int *low, int *high);
__END_C
