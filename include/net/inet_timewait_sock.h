#pragma once
// The small socket that holds a closed connection's four-tuple for the
// time-wait period, and the death row that ends it.
#include "net/inet_hashtables.h"
#include "net/ipv6.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

// The common head matches struct sock's first fields, so that a lookup or
// a walk of a port's owners can meet either and tell them apart by the
// state.
struct inet_timewait_sock {
	unsigned short tw_family;
	volatile unsigned char tw_state; // TCP_TIME_WAIT
	unsigned char tw_reuse;
	int tw_bound_dev_if;
	hlist_node tw_node; // in the time-wait chain
	atomic_t tw_refcnt;
	unsigned int tw_hash;
	struct net *tw_net;
	hlist_node tw_bind_node; // among the bucket's owners
	proto *tw_prot;
	unsigned char tw_substate;
	__be32 tw_daddr;
	__be32 tw_rcv_saddr;
	__be16 tw_dport;
	u16 tw_num;
	__be16 tw_sport;
	u8 tw_ipv6only : 1, tw_transparent : 1;
	in6_addr tw_v6_daddr, tw_v6_rcv_saddr; // for an IPv6 socket's

	int tw_timeout;
	unsigned long tw_ttd;
	bound_port *tw_tb;
	hlist_node tw_death_node;
};

static_assert(offsetof(inet_timewait_sock, tw_family) == offsetof(struct sock, sk_family));
static_assert(offsetof(inet_timewait_sock, tw_state) == offsetof(struct sock, sk_state));
static_assert(offsetof(inet_timewait_sock, tw_reuse) == offsetof(struct sock, sk_reuse));
static_assert(offsetof(inet_timewait_sock, tw_bound_dev_if) == offsetof(struct sock, sk_bound_dev_if));
static_assert(offsetof(inet_timewait_sock, tw_node) == offsetof(struct sock, sk_node));
static_assert(offsetof(inet_timewait_sock, tw_refcnt) == offsetof(struct sock, sk_refcnt));
static_assert(offsetof(inet_timewait_sock, tw_hash) == offsetof(struct sock, sk_hash));
static_assert(offsetof(inet_timewait_sock, tw_net) == offsetof(struct sock, sk_net));
static_assert(offsetof(inet_timewait_sock, tw_bind_node) == offsetof(struct sock, sk_bind_node));

static inline inet_timewait_sock *inet_twsk(const struct sock *sk) { return (inet_timewait_sock *)sk; }
static inline bool inet_twsk_dead_hashed(const inet_timewait_sock *tw) { return !hlist_unhashed(&tw->tw_death_node); }

#define INET_TWDR_RECYCLE_SLOTS_LOG 5
#define INET_TWDR_RECYCLE_SLOTS (1 << INET_TWDR_RECYCLE_SLOTS_LOG)
#define INET_TWDR_RECYCLE_TICK 7 // 128 jiffies a calendar slot
#define INET_TWDR_TWKILL_SLOTS 8
#define INET_TWDR_TWKILL_QUOTA 100

struct inet_timewait_death_row {
	int twcal_hand __guarded_by(death_lock);
	unsigned long twcal_jiffie __guarded_by(death_lock);
	timer_list twcal_timer;
	hlist_head twcal_row[INET_TWDR_RECYCLE_SLOTS] __guarded_by(death_lock);
	spinlock_t death_lock; // the row lock
	int tw_count __guarded_by(death_lock);
	int period;
	u32 thread_slots __guarded_by(death_lock);
	work_struct twkill_work;
	timer_list tw_timer;
	int slot __guarded_by(death_lock);
	hlist_head cells[INET_TWDR_TWKILL_SLOTS] __guarded_by(death_lock);
	// Set up with the row, and sysctl words read whole.
	inet_conn_tables *hashinfo;
	int sysctl_tw_recycle;
	int sysctl_max_tw_buckets;
};

// A row's count of records for a report or the limit on new ones: a
// stale count lets one record more or fewer in for a moment.
static inline int inet_twdr_count_hint(const inet_timewait_death_row *twdr) __no_lock_analysis
{
	return READ_ONCE(twdr->tw_count);
}
// The slots left to the kill work, for its loop's test: each pass looks
// again under the row lock.
static inline u32 inet_twdr_thread_slots_hint(const inet_timewait_death_row *twdr) __no_lock_analysis
{
	return READ_ONCE(twdr->thread_slots);
}

__BEGIN_C
inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, int state);
void __inet_twsk_hashdance(inet_timewait_sock *tw, struct sock *sk, inet_conn_tables *hashinfo);
void inet_twsk_schedule(inet_timewait_sock *tw, inet_timewait_death_row *twdr, const int timeo, const int timewait_len);
void inet_twsk_deschedule(inet_timewait_sock *tw, inet_timewait_death_row *twdr);
int inet_twsk_unhash(inet_timewait_sock *tw);
int inet_twsk_bind_unhash(inet_timewait_sock *tw, inet_conn_tables *hashinfo);
void inet_twsk_put(inet_timewait_sock *tw);
void inet_twsk_purge(inet_conn_tables *hashinfo, inet_timewait_death_row *twdr, int family);
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(work_struct *work);
void inet_twdr_twcal_tick(unsigned long data);
__END_C
