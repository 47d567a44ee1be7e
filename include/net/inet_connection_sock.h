/*
 * Extends an inet_sock with the state of a listening or connected socket, so one pointer serves as
 * both types through inet_csk. Work that depends on the address family goes through icsk_af_ops,
 * and congestion control through icsk_ca_ops with its state in icsk_ca_priv. Requests and finished
 * children wait in icsk_accept_queue, while the accept backlog is counted in the sock itself. The
 * inline helpers take no lock, so callers must keep other writers out.
 */
#pragma once
// Connection-oriented inet sockets: the part shared by the protocols that
// listen, accept and retransmit.
#include "net/inet_sock.h"
#include "net/request_sock.h"
#include "vorix/timer.h"

struct bound_port;
struct tcp_congestion_ops;
struct flowi;

// The address family's part of a connection socket.
struct inet_connection_sock_af_ops {
	int (*queue_xmit)(sk_buff *skb, int ipfragok);
	void (*send_check)(struct sock *sk, int len, sk_buff *skb);
	int (*rebuild_header)(struct sock *sk);
	int (*conn_request)(struct sock *sk, sk_buff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, sk_buff *skb, request_sock *req, dst_entry *dst);
	int (*remember_stamp)(struct sock *sk);
	u16 net_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *optlen);
	// For 32-bit callers, whose option layouts may differ; none means the
	// native ones serve.
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char *optval, int *optlen);
	void (*addr2sockaddr)(struct sock *sk, sockaddr *uaddr);
};

// Which send timer is armed (icsk_pending).
#define ICSK_TIME_RETRANS 1
// These are plain values, not bits: icsk_pending holds one at a time.
#define ICSK_TIME_DACK 2
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_KEEPOPEN 4

// Delayed-ACK state bits (icsk_ack.pending).
enum inet_csk_ack_state_t {
	// These are bits that can be set together: scheduled with the timer running is 1 | 2 = 3.
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};

// 16 * 8 = 128 bytes, the limit for a congestion module's private state. It must change together
// with the array length of icsk_ca_priv, where the 16 is written again.
#define ICSK_CA_PRIV_SIZE (16 * sizeof(u64))

struct inet_connection_sock {
	inet_sock icsk_inet; // first: a sock pointer is a connection-sock pointer
	request_sock_queue icsk_accept_queue;
	bound_port *icsk_bind_hash;
	unsigned long icsk_timeout;
	timer_list icsk_retransmit_timer;
	timer_list icsk_delack_timer;
	timer_list icsk_keepalive_timer; // keepalive, or the listener's request pruner
	u32 icsk_rto;
	u32 icsk_pmtu_cookie;
	const tcp_congestion_ops *icsk_ca_ops;
	const inet_connection_sock_af_ops *icsk_af_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u8 icsk_ca_state;
	u8 icsk_retransmits;
	u8 icsk_pending;
	u8 icsk_backoff;
	u8 icsk_syn_retries;
	u8 icsk_probes_out;
	u16 icsk_ext_hdr_len;
	// inet_csk_delack_init clears this group as a whole, so zero must be a valid start for a field
	// added here.
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 blocked;
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} icsk_ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
	} icsk_mtup;
	u64 icsk_ca_priv[16]; // the congestion module's per-socket state
};

// Casts the const away, so even a const sock yields a writable pointer. Valid only for a sock that
// was allocated as an inet_connection_sock.
static inline inet_connection_sock *inet_csk(const struct sock *sk) { return (inet_connection_sock *)sk; }
static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }

// The request-sock record of IPv4 connection sockets.
struct inet_request_sock {
	// Stays first, because inet_rsk casts a request_sock pointer straight to this type.
	request_sock req;
	__be32 loc_addr;
	__be32 rmt_addr;
	__be16 rmt_port;
	// Four bits hold a window shift up to 15, enough for TCP's maximum of 14. The fields share
	// storage, so writing one rewrites its neighbours and concurrent writers must be kept apart.
	u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
		no_srccheck : 1;
	ip_options *opt;
};
static inline inet_request_sock *inet_rsk(const request_sock *req) { return (inet_request_sock *)req; }

__BEGIN_C
extern int sysctl_local_port_range[2];
extern const char inet_csk_timer_bug_msg[];
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_clear_xmit_timer(struct sock *sk, const int what);
void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when, const unsigned long max_when);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);
void inet_csk_delete_keepalive_timer(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
int inet_csk_get_port(struct sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const struct sock *sk, const bound_port *tb);
dst_entry *inet_csk_route_req(struct sock *sk, const request_sock *req);
struct sock *inet_csk_clone(struct sock *sk, const request_sock *req, const gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
int inet_csk_listen_start(struct sock *sk, const int nr_table_entries);
void inet_csk_listen_stop(struct sock *sk);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, request_sock *req, unsigned long timeout);
// The link handed back through prevp has the type that inet_csk_reqsk_queue_drop takes as prev.
request_sock *inet_csk_search_req(const struct sock *sk, request_sock ***prevp, const __be16 rport,
				  const __be32 raddr, const __be32 laddr);
void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval, const unsigned long timeout,
				const unsigned long max_rto);
void inet_csk_reqsk_queue_drop(struct sock *sk, request_sock *req, request_sock **prev);
void inet_csk_reqsk_queue_add(struct sock *sk, request_sock *req, struct sock *child);
void inet_csk_addr2sockaddr(struct sock *sk, sockaddr *uaddr);
int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
__END_C

static inline void inet_csk_schedule_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }
static inline int inet_csk_ack_scheduled(const struct sock *sk) { return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED; }
// The time-out after icsk_backoff doublings, at most max_when. The count
// goes on with every retransmission a long retry limit allows: from 32 on
// the doubled value is past any limit (and a shift by the count would wrap).
static inline unsigned long inet_csk_rto_backoff(const inet_connection_sock *icsk, unsigned long max_when)
{
	if (icsk->icsk_backoff >= 32)
		return max_when;
	// Widened before the shift, so a 32-bit value moved by at most 31 loses no bits. With icsk_rto
	// 200 and a backoff of 3 this is 1600; a max_when of 1000 then returns 1000.
	const u64 when = (u64)icsk->icsk_rto << icsk->icsk_backoff;
	return when < max_when ? (unsigned long)when : max_when;
}
static inline void inet_csk_delack_init(struct sock *sk)
{
	// Clears only the bookkeeping; icsk_delack_timer lies outside the group and is not stopped
	// here.
	__builtin_memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack));
}
static inline int inet_csk_reqsk_queue_len(const struct sock *sk)
{
	const listen_sock *lopt = reqsk_listen_opt(&inet_csk(sk)->icsk_accept_queue);
	// Without a listen table the length reads as 0, so callers need not check for one first.
	return lopt ? lopt->qlen : 0;
}
static inline int inet_csk_reqsk_queue_young(const struct sock *sk)
{
	const listen_sock *lopt = reqsk_listen_opt(&inet_csk(sk)->icsk_accept_queue);
	return lopt ? lopt->qlen_young : 0;
}
static inline int inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	const listen_sock *lopt = reqsk_listen_opt(&inet_csk(sk)->icsk_accept_queue);
	// True once qlen reaches 2^max_qlen_log: with a log of 8, 255 >> 8 is 0 and 256 >> 8 is 1. No
	// listen table counts as not full.
	return lopt && (lopt->qlen >> lopt->max_qlen_log);
}
static inline bool inet_csk_reqsk_queue_empty(const struct sock *sk)
{
	// Looks at the accept list alone; requests counted in qlen may still be waiting when this is
	// true.
	return inet_csk(sk)->icsk_accept_queue.rskq_accept_head == nullptr;
}
// The comparison is strict: with a maximum of 5, a backlog of 5 is not yet full and 6 is. A
// maximum of 0 therefore still leaves room for one.
static inline bool sk_acceptq_is_full(const struct sock *sk) { return sk->sk_ack_backlog > sk->sk_max_ack_backlog; }
// Neither checks the limit nor locks. Each call needs one matching sk_acceptq_removed, or the
// count drifts and sk_acceptq_is_full answers wrongly.
static inline void sk_acceptq_added(struct sock *sk) { sk->sk_ack_backlog++; }
static inline void sk_acceptq_removed(struct sock *sk) { sk->sk_ack_backlog--; }
