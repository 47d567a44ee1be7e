#pragma once
// The generic protocol-side socket (sock), its owner lock, its memory
// accounting and the protocol record.
//
// Lock order (outermost first):
//   the owner lock (lock_sock; a process sleeps holding it) -> rtnl_mutex
//   (multicast membership is changed under the owner lock) -> slock
//   (bh_lock_sock; lock_sock and release_sock take it only briefly);
//   a local socket's readlock -> unix_table_lock; unix_state_lock (two in
//   address order, unix_state_double_lock) -> a receive queue's lock;
//   unix_gc_lock -> a receive queue's lock; sk_callback_lock nests inside
//   unix_state_lock (sock_orphan) and slock (the receive path's wake-ups).
//   The queue locks (sk_receive_queue.lock, sk_write_queue.lock) are
//   innermost. The owner lock is never taken under slock, a table lock or
//   a queue lock.
#include "asm/page.h"
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/list.h"
#include "vorix/net.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/security.h"
#include "vorix/wait.h"

#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, 1, (void *)(m))

struct cred;
struct pid;
struct proto;
struct sk_filter;
struct net;
struct kmem_cache;
struct module;
struct dst_entry;

// Shared TCP state numbers, which the other families reuse.
enum {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT,
	TCP_SYN_RECV,
	TCP_FIN_WAIT1,
	TCP_FIN_WAIT2,
	TCP_TIME_WAIT,
	TCP_CLOSE,
	TCP_CLOSE_WAIT,
	TCP_LAST_ACK,
	TCP_LISTEN,
	TCP_CLOSING,
};

#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_MIN_SNDBUF 2048
#define SOCK_MIN_RCVBUF 256

// Memory is charged to a protocol in whole pages ahead of use.
#define SK_MEM_QUANTUM ((int)PAGE_SIZE)
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1
// In-use counter slots per namespace; the last is shared once they run out.
#define PROTO_INUSE_NR 64

enum sock_flags {
	SOCK_DEAD,
	SOCK_DONE,
	SOCK_URGINLINE,
	SOCK_KEEPOPEN,
	SOCK_LINGER,
	SOCK_DESTROY,
	SOCK_BROADCAST,
	SOCK_TIMESTAMP,
	SOCK_ZAPPED,
	SOCK_USE_WRITE_QUEUE,
	SOCK_DBG,
	SOCK_RCVTSTAMP,
	SOCK_RCVTSTAMPNS,
	SOCK_LOCALROUTE,
	SOCK_QUEUE_SHRUNK,
	SOCK_TIMESTAMPING_TX_HARDWARE,
	SOCK_TIMESTAMPING_TX_SOFTWARE,
	SOCK_TIMESTAMPING_RX_HARDWARE,
	SOCK_TIMESTAMPING_RX_SOFTWARE,
	SOCK_TIMESTAMPING_SOFTWARE,
	SOCK_TIMESTAMPING_RAW_HARDWARE,
	SOCK_TIMESTAMPING_SYS_HARDWARE,
	SOCK_FASYNC,
	SOCK_RXQ_OVFL,
};

// The owner lock: a spin lock for short sections and an owned flag that
// process context holds across sleeps.
// To the lock-contract check the whole record is the owner lock (taken by
// lock_sock, dropped by release_sock); slock is a lock of its own.
struct __capability("sock owner lock") socket_lock_t {
	spinlock_t slock;
	int owned __guarded_by(slock);
	wait_queue_head_t wq;
};

// Family, type, protocol, namespace and proto are set before the sock is
// published (the reply socket alone rewrites its protocol for each reply,
// under the slock that covers it). The counters are atomic and sk_flags takes
// atomic bit operations. The state, an inet listener's accept backlog and the
// send-side accounting (queued, forward_alloc, send head and page, route caps
// and segmentation limits) are under the socket lock in either form: the
// owner's, or slock while no process owns the sock; the analysis cannot tell
// the two apart, so they name no lock (TCP asserts it for its queues,
// sk_queue_covered). Options only the owner changes (bound device, option
// bits, priority, mark, timeouts, filter) name the owner lock; the paths
// without it read them through hints. The reuse flag is set by setsockopt
// under the owner lock and read by bind conflicts on other owners of the port,
// time-wait records among them, which no lock of theirs covers.
struct sock {
	unsigned short sk_family;
	volatile unsigned char sk_state;
	unsigned char sk_reuse;
	// The device sends leave by and receives must arrive on (0: any);
	// lookups and route look-ups read it through sk_bound_dev_if_hint.
	int sk_bound_dev_if __guarded_by(sk_lock);
	// The lookup links and key are under the protocol's table locks.
	hlist_node sk_node;
	atomic_t sk_refcnt;
	unsigned int sk_hash; // of the protocol's lookup key; 0 when none
	struct net *sk_net;
	// Among the owners of the bound port. Time-wait records share this
	// head, so a walk of the owners reads both through it.
	hlist_node sk_bind_node;
	// Options set under the owner lock; their byte holds no bit another
	// lock covers (the low two are spare, so the tests of the others keep
	// their single-instruction form). The checksum option names no lock:
	// every datagram send tests it in place without the owner lock.
	unsigned char : 2, sk_no_check : 2, sk_userlocks : 4 __guarded_by(sk_lock);
	unsigned char sk_protocol;
	unsigned short sk_type;
	// The buffer sizes: setsockopt sets them under the owner lock and TCP
	// grows or trims them under the socket lock in either form (slock while
	// no process owns the sock, which excludes the owner's writes), so no
	// write is lost; every store is a size valid on its own. Paths without
	// either form read them through sk_rcvbuf_hint and sk_sndbuf_hint.
	// They name no lock, the analysis not telling the forms apart.
	int sk_rcvbuf;
	socket_lock_t sk_lock;
	// Set with sk_socket under sk_callback_lock (graft, orphan); the
	// wake-ups and /proc (sock_i_uid, sock_i_ino) read them under it. The
	// readers covered by what the analysis cannot name take them through
	// accessors: the socket's own calls, whose file holds the socket
	// (sk_sleep_owned, sk_socket_owned); TCP under the socket lock in either
	// form, its close orphaning under the owner lock (sk_sleep_locked,
	// sk_socket_locked); a local socket's peer under the state lock its
	// release orphans under (unix_socket_state_locked).
	wait_queue_head_t *sk_sleep __guarded_by(sk_callback_lock);
	// The cached route, under sk_dst_lock for callers without the owner
	// lock, and what its device offloads.
	struct dst_entry *sk_dst_cache __guarded_by(sk_dst_lock);
	rwlock_t sk_dst_lock;
	int sk_route_caps;
	int sk_gso_type;
	unsigned int sk_gso_max_size;
	unsigned short sk_gso_max_segs;
	atomic_t sk_rmem_alloc;
	atomic_t sk_wmem_alloc;
	atomic_t sk_omem_alloc;
	int sk_sndbuf; // as sk_rcvbuf
	int sk_wmem_queued;
	// UDP charges only received buffers to it, under slock alone: its
	// receive path queues while a task owns the sock, and the frees of
	// queued buffers take slock (sock_queue_rcv_skb's callers with
	// accounting hold it; the others do not touch it).
	int sk_forward_alloc;
	// Senders asleep in a stream wait, counted by the owner around its
	// sleep; TCP's handshake reads it through sk_write_pending_hint.
	unsigned short sk_write_pending __guarded_by(sk_lock);
	// A byte of its own: a local socket's peer sets it under the peer's
	// state lock, which does not exclude an owner changing the options
	// beside it. Under the socket lock in either form for the inet
	// families, under unix_state_lock for local sockets; poll reads it
	// without either (sk_shutdown_hint).
	unsigned char sk_shutdown;
	// How the sends allocate: set at creation; a block driver that took the
	// socket over sets it before each of its sends, which it alone makes.
	gfp_t sk_allocation;
	// The partly filled page that sends and splices copy into, and its
	// fill offset; the sock holds one reference on it.
	struct page *sk_sndmsg_page;
	sk_buff *sk_send_head;
	u32 sk_sndmsg_off;
	sk_buff_head sk_receive_queue;
	sk_buff_head sk_write_queue;
	sk_buff_head sk_error_queue;
	unsigned long sk_flags;
	proto *sk_prot;
	// A pending error: stored as one word by whoever meets it (an ICMP
	// error, the receive path, a local peer under its own state lock, a
	// netlink overrun) and taken by xchg (sock_error), so no one lock
	// covers it. The soft error is TCP's and the route's, under the
	// socket lock in either form; getsockopt takes it by xchg.
	int sk_err;
	int sk_err_soft;
	atomic_t sk_drops;
	// A listener's accepted connections not yet taken, and its limit. The
	// inet families keep them under the socket lock in either form (the
	// receive path adds under slock while no process owns the listener,
	// accept takes and listen sets the limit under the owner lock); a local
	// socket's limit (listen's, or its datagram queue's) is under its state
	// lock. They name no lock, the families' locks differing; /proc,
	// TCP_INFO and a local socket's poll read them through hints.
	unsigned short sk_ack_backlog;
	unsigned short sk_max_ack_backlog;
	// The tags a send gives its packets; the senders read them through
	// sk_priority_hint and sk_mark_hint.
	u32 sk_priority __guarded_by(sk_lock);
	// The peer's credentials (SO_PEERCRED): a listen or connect replaces
	// and puts them while a reader may be copying them out.
	spinlock_t sk_peer_lock;
	struct pid *sk_peer_pid __guarded_by(sk_peer_lock);
	const struct cred *sk_peer_cred __guarded_by(sk_peer_lock);
	long sk_rcvtimeo __guarded_by(sk_lock);
	long sk_sndtimeo __guarded_by(sk_lock);
	// Published under RCU for the receive path.
	struct sk_filter *sk_filter __guarded_by(sk_lock);
	rwlock_t sk_callback_lock;
	unsigned long sk_lingertime __guarded_by(sk_lock);
	int sk_rcvlowat __guarded_by(sk_lock);
	// The last received packet's stamp (-1 s: none yet; 0: it came before
	// stamps were asked for): one word, stored by receives that need not
	// own the sock and read once by sock_last_stamp, so it names no lock.
	s64 sk_stamp;
	u32 sk_mark __guarded_by(sk_lock);
	struct socket *sk_socket __guarded_by(sk_callback_lock); // as sk_sleep
	// The owner's; set before the protocol can call back into them.
	void *sk_user_data;
	void *sk_security;
	// Set before the sock is published.
	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk, int bytes);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	void (*sk_destruct)(struct sock *sk);
	// Packets that arrived while process context owned the sock; the
	// owner's release_sock feeds them to the protocol's backlog_rcv.
	struct {
		sk_buff *head;
		sk_buff *tail;
		int len;
	} sk_backlog __guarded_by(sk_lock.slock);
};

// The backlog without slock: its length for the receive limit and the
// owner's test before it waits (release_sock feeds what came after), both
// hints; and the backlog of a socket no other path can reach yet.
static inline int sk_backlog_len_hint(const struct sock *sk) __no_lock_analysis { return READ_ONCE(sk->sk_backlog.len); }
static inline bool sk_backlog_queued_hint(const struct sock *sk) __no_lock_analysis
{
	return READ_ONCE(sk->sk_backlog.tail) != nullptr;
}
static inline void sk_backlog_init_unseen(struct sock *sk) __no_lock_analysis
{
	sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
	sk->sk_backlog.len = 0;
}
// The owner lock of a sock no other path can reach yet, free.
static inline void sock_lock_init_unseen(struct sock *sk) __no_lock_analysis
{
	spin_lock_init(&sk->sk_lock.slock);
	sk->sk_lock.owned = 0;
	init_waitqueue_head(&sk->sk_lock.wq);
}

struct proto {
	const char *name;
	module *owner;
	unsigned int obj_size;
	kmem_cache *slab;
	int inuse_idx;
	list_head node;
	// The transport operations the address families call; a null slot
	// is not supported.
	void (*close)(struct sock *sk, long timeout);
	int (*connect)(struct sock *sk, sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	int (*sendmsg)(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len);
	int (*recvmsg)(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, sk_buff *skb);
	void (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	atomic_t *memory_allocated;
	// Connection-oriented protocols: their lookup tables (an
	// inet_conn_tables for the inet ones), request and time-wait records.
	void *h_hashinfo;
	struct request_sock_ops *rsk_prot;
	kmem_cache *twsk_slab;
	unsigned int twsk_obj_size;
	int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
	void (*twsk_destructor)(struct sock *sktw);
	atomic_t *orphan_count;
	// Memory accounting of a protocol that charges pages (memory_allocated
	// set): its pressure state and limits, in pages (mem) and bytes.
	void (*enter_memory_pressure)(struct sock *sk);
	int *memory_pressure;
	int *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	atomic_t *sockets_allocated;
	unsigned int max_header;
};

__BEGIN_C
int net_ratelimit(void);
// net.core.warnings: the debug messages about malformed packets.
extern int net_msg_warn;
[[nodiscard]] int proto_register(proto *prot, int alloc_slab);
void proto_unregister(proto *prot);
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, proto *prot);
void sk_free(struct sock *sk);
void sock_init_data(struct socket *sock, struct sock *sk);
void lock_sock_nested(struct sock *sk, int subclass) __acquires(&sk->sk_lock);
void lock_sock(struct sock *sk) __acquires(&sk->sk_lock);
void release_sock(struct sock *sk) __releases(&sk->sk_lock);
[[nodiscard]] int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);
[[nodiscard]] int sk_receive_skb(struct sock *sk, sk_buff *skb, const int nested);
int sk_wait_data(struct sock *sk, long *timeo) __requires(&sk->sk_lock);
sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
			      int *errcode);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
// The offloads of the route the caller has just cached in the sock.
void sk_set_route_caps(struct sock *sk, const struct dst_entry *dst);
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
void sk_release_kernel(struct sock *sk);
int sock_common_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags);
int sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
void sock_prot_inuse_add(struct net *net, proto *prot, int val);
int sock_prot_inuse_get(struct net *net, proto *prot);
sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
sk_buff *sock_rmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
void sock_wfree(sk_buff *skb);
void sock_rfree(sk_buff *skb);
sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
[[nodiscard]] int sock_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
[[nodiscard]] int sock_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
[[nodiscard]] int sock_queue_rcv_skb(struct sock *sk, sk_buff *skb);
void sock_def_wakeup(struct sock *sk);
void sk_common_release(struct sock *sk);
int sock_error(struct sock *sk);
void sock_enable_timestamp(struct sock *sk, int flag);
void sock_disable_timestamp(struct sock *sk, int flag);
// The receive stamp of the last packet (now, when the packet came before
// stamps were asked for); -ENOENT before the first packet.
[[nodiscard]] int sock_last_stamp(struct sock *sk, s64 *ns);
[[nodiscard]] int sock_get_timestamp(struct sock *sk, void *userstamp);
[[nodiscard]] int sock_get_timestampns(struct sock *sk, void *userstamp);
void __sock_recv_timestamp(msghdr *msg, struct sock *sk, sk_buff *skb);
// The transmit stamps the sock asks for, as tx_flags bits for a send's
// buffers; 0.
int sock_tx_timestamp(msghdr *msg, struct sock *sk, u8 *tx_flags);
void sock_recv_ts_and_drops(msghdr *msg, struct sock *sk, sk_buff *skb);
void sk_filter_free(struct sock *sk);

// Datagram and stream helpers.
sk_buff *__skb_recv_datagram(struct sock *sk, unsigned flags, int *peeked, int *err);
sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, sk_buff *skb);
void skb_free_datagram_locked(struct sock *sk, sk_buff *skb);
[[nodiscard]] int skb_copy_datagram_iovec(const struct sk_buff *from, int offset, iovec *to, int size);
[[nodiscard]] int skb_copy_datagram_from_iovec(sk_buff *skb, int offset, const iovec *from, int from_offset, int len);
[[nodiscard]] int skb_copy_datagram_const_iovec(const sk_buff *skb, int offset, const iovec *to, int to_offset, int len);
[[nodiscard]] int skb_kill_datagram(struct sock *sk, sk_buff *skb, unsigned int flags);
// Copies all after hlen into the iovec while checking the whole buffer's
// checksum: -EINVAL on a bad sum (the bytes may be copied already).
[[nodiscard]] int skb_copy_and_csum_datagram_iovec(sk_buff *skb, int hlen, iovec *iov);
// The folded sum of the first len bytes with skb->csum: 0 when valid, and
// the buffer is marked verified.
u16 __skb_checksum_complete_head(sk_buff *skb, int len);
u16 __skb_checksum_complete(sk_buff *skb);
[[nodiscard]] int sk_stream_wait_connect(struct sock *sk, long *timeo_p) __requires(&sk->sk_lock);
[[nodiscard]] int sk_stream_wait_memory(struct sock *sk, long *timeo_p) __requires(&sk->sk_lock);
void sk_stream_wait_close(struct sock *sk, long timeout) __requires(&sk->sk_lock);
[[nodiscard]] int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_write_space(struct sock *sk);
void sk_stream_kill_queues(struct sock *sk);
unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table_struct *wait);
// datagram_poll with the family's own rule for room to send, which may
// wait on more queues than the socket's own.
unsigned int datagram_poll_with(struct file *file, struct socket *sock, poll_table_struct *wait,
				bool (*writable)(struct file *file, struct sock *sk, poll_table_struct *wait));
__END_C

// Whether process context owns the sock: read under slock by the receive
// path and the timers, or by the owner itself, for whom it cannot change.
static inline bool sock_owned_by_user(const struct sock *sk) __no_lock_analysis { return sk->sk_lock.owned; }
// Tells the analysis that the sock's lock covers list, one of its queues,
// in place of the queue's own: the caller owns the sock or holds its
// slock while no process does, which the analysis cannot tell apart.
// Generates no code.
static inline void sk_queue_covered(const struct sock *sk, const sk_buff_head *list) __asserts_held(&list->lock)
{
	(void)sk;
	(void)list;
}
// The receive path's hold on a sock: the owner lock's spin lock, taken
// with bottom halves already off.
#define bh_lock_sock(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_lock_sock_nested(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_unlock_sock(__sk) spin_unlock(&((__sk)->sk_lock.slock))
static inline void sk_add_backlog(struct sock *sk, sk_buff *skb) __requires(&sk->sk_lock.slock)
{
	if (!sk->sk_backlog.tail)
		sk->sk_backlog.head = skb;
	else
		sk->sk_backlog.tail->next = skb;
	sk->sk_backlog.tail = skb;
	skb->next = nullptr;
	sk->sk_backlog.len += (int)skb->truesize;
}
static inline void sock_hold(struct sock *sk) { atomic_inc(&sk->sk_refcnt); }
static inline void __sock_put(struct sock *sk) { atomic_dec(&sk->sk_refcnt); }
static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}
static inline bool sock_flag(const struct sock *sk, sock_flags flag) { return test_bit(flag, &sk->sk_flags); }
static inline void sock_set_flag(struct sock *sk, sock_flags flag) { set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, sock_flags flag) { clear_bit(flag, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}
// Tells the analysis that the owner lock covers a sock no other path
// reaches: one being built or cloned, or freed after its last reference,
// though no one holds the lock. Generates no code.
static inline void sk_unshared_covered(const struct sock *sk) __asserts_held(&sk->sk_lock) { (void)sk; }
// Tells the analysis that slock covers what the owner lock covers on a
// sock no process can own (a kernel reply socket: it has no file).
// Generates no code.
static inline void sk_unownable_covered(const struct sock *sk) __requires(&sk->sk_lock.slock) __asserts_held(&sk->sk_lock)
{
	(void)sk;
}
// Whether a filter is attached, without the owner lock: one attached or
// dropped meanwhile is met by the next packet (sk_filter runs it under RCU).
static inline bool sk_has_filter_hint(const struct sock *sk) __no_lock_analysis
{
	return READ_ONCE(sk->sk_filter) != nullptr;
}
// The peer's credentials of a sock no other path reaches yet, none.
static inline void sk_peer_init_unseen(struct sock *sk) __no_lock_analysis
{
	spin_lock_init(&sk->sk_peer_lock);
	sk->sk_peer_pid = nullptr;
	sk->sk_peer_cred = nullptr;
}
static inline struct net *sock_net(const struct sock *sk) { return sk->sk_net; }
// The shutdown bits for poll, which takes no lock: a shutdown meanwhile
// wakes the sleepers again.
static inline unsigned char sk_shutdown_hint(const struct sock *sk) { return READ_ONCE(sk->sk_shutdown); }
// Whether a sender waits for the connection or for memory: TCP's handshake
// reads it under slock while no process owns the sock, which excludes the
// owner's counting.
static inline unsigned short sk_write_pending_hint(const struct sock *sk) __no_lock_analysis
{
	return sk->sk_write_pending;
}
// A listener's backlog and its limit for the readers without its locks
// (/proc, TCP_INFO, a local peer's poll): a snapshot.
static inline unsigned short sk_ack_backlog_hint(const struct sock *sk) { return READ_ONCE(sk->sk_ack_backlog); }
static inline unsigned short sk_max_ack_backlog_hint(const struct sock *sk) { return READ_ONCE(sk->sk_max_ack_backlog); }
// The buffer sizes for paths without the socket lock (poll, the
// write-space wake-ups, the receive paths of the families that do not
// take it, a send that does not own the sock): a size set or tuned
// meanwhile applies from the next test.
// The queued send bytes for poll, which takes no socket lock: one that
// meets a full queue sets SOCK_NOSPACE and tests again, and the ACK that
// frees room after that wakes it.
static inline int sk_wmem_queued_hint(const struct sock *sk) { return READ_ONCE(sk->sk_wmem_queued); }
static inline int sk_rcvbuf_hint(const struct sock *sk) { return READ_ONCE(sk->sk_rcvbuf); }
static inline int sk_sndbuf_hint(const struct sock *sk) { return READ_ONCE(sk->sk_sndbuf); }
static inline int sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->sk_node); }
static inline int sk_hashed(const struct sock *sk) { return !sk_unhashed(sk); }
// The timeouts, low-water mark and linger time, set under the owner lock,
// read by calls that need not own the sock (and by getsockopt): one set
// meanwhile applies from the next call.
static inline long sock_rcvtimeo(const struct sock *sk, int noblock) __no_lock_analysis
{
	return noblock ? 0 : READ_ONCE(sk->sk_rcvtimeo);
}
static inline long sock_sndtimeo(const struct sock *sk, int noblock) __no_lock_analysis
{
	return noblock ? 0 : READ_ONCE(sk->sk_sndtimeo);
}
static inline int sock_rcvlowat_hint(const struct sock *sk) __no_lock_analysis { return READ_ONCE(sk->sk_rcvlowat); }
static inline unsigned long sock_lingertime_hint(const struct sock *sk) __no_lock_analysis
{
	return READ_ONCE(sk->sk_lingertime);
}
// The tags of the packets a send builds without the owner lock (and from
// the transmit path): a send racing setsockopt tags them old or new.
static inline u32 sk_priority_hint(const struct sock *sk) __no_lock_analysis { return READ_ONCE(sk->sk_priority); }
static inline u32 sk_mark_hint(const struct sock *sk) __no_lock_analysis { return READ_ONCE(sk->sk_mark); }
// The bound device for the lookups, which hold a table lock or RCU and
// not the owner lock, and for route look-ups on paths without it: a
// rebinding meanwhile drops the cached route, so the next send routes
// again.
static inline int sk_bound_dev_if_hint(const struct sock *sk) __no_lock_analysis
{
	return READ_ONCE(sk->sk_bound_dev_if);
}
// Whether a lookup may give a packet that arrived on dif to the sock: it
// is bound to no device or to that one.
static inline bool sk_bound_dev_matches(const struct sock *sk, int dif)
{
	const int bound = sk_bound_dev_if_hint(sk);
	return !bound || bound == dif;
}
// Whether two owners of a port are kept apart by the devices they are
// bound to: both bound, to different devices.
static inline bool sk_bound_devs_apart(const struct sock *sk, const struct sock *sk2)
{
	const int a = sk_bound_dev_if_hint(sk), b = sk_bound_dev_if_hint(sk2);
	return a && b && a != b;
}
// The user's buffer and binding locks, set under the owner lock: the
// protocol reads them under the socket lock in either form (slock while
// no process owns the sock excludes their writers too).
static inline unsigned char sk_userlocks_hint(const struct sock *sk) __no_lock_analysis { return sk->sk_userlocks; }
// Memory is short: unless the user fixed its size, the send buffer
// shrinks to half of what is queued, never below the minimum. One store:
// poll reads the size unlocked and must not meet a half below the minimum.
static inline void sk_stream_moderate_sndbuf(struct sock *sk)
{
	if (sk_userlocks_hint(sk) & SOCK_SNDBUF_LOCK)
		return;
	const int half = sk->sk_wmem_queued / 2;
	const int trimmed = sk->sk_sndbuf < half ? sk->sk_sndbuf : half;
	sk->sk_sndbuf = trimmed < SOCK_MIN_SNDBUF ? SOCK_MIN_SNDBUF : trimmed;
}
static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
	int lowat = sock_rcvlowat_hint(sk);
	int v = waitall ? len : (lowat < len ? lowat : len);
	return v ? v : 1;
}
[[nodiscard]] static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }
static inline int sk_wmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_wmem_alloc); }
static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
static inline bool sock_writeable(const struct sock *sk) { return atomic_read(&sk->sk_wmem_alloc) < (sk_sndbuf_hint(sk) >> 1); }
static inline int sock_error_take(struct sock *sk) { return -xchg(&sk->sk_err, 0); }
// The socket and its wait queue for a caller that holds the socket: a
// call through its file (the release that orphans the sock waits for the
// file's last reference), or the kernel user of a socket it made.
static inline struct socket *sk_socket_owned(const struct sock *sk) __no_lock_analysis { return sk->sk_socket; }
static inline wait_queue_head_t *sk_sleep_owned(const struct sock *sk) __no_lock_analysis { return sk->sk_sleep; }
// TCP's, under the socket lock in either form: its close orphans the sock
// under the owner lock, which slock while no process owns the sock excludes.
static inline struct socket *sk_socket_locked(const struct sock *sk) __no_lock_analysis { return sk->sk_socket; }
static inline wait_queue_head_t *sk_sleep_locked(const struct sock *sk) __no_lock_analysis { return sk->sk_sleep; }
// A poller and a waker each change one thing and then look at the
// other's: the poller its entry on the wait queue, then the socket's
// state; the waker the state, then whether anyone waits. Each side's full
// barrier keeps its look from passing its change, so at least one of them
// sees the other and no wake-up is lost.
static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wq, poll_table *p)
{
	if (p && wq) {
		poll_wait(filp, wq, p);
		smp_mb();
	}
}
// The waker's look, under sk_callback_lock.
static inline bool sk_has_sleeper(const struct sock *sk) __no_lock_analysis
{
	smp_mb();
	return sk->sk_sleep && waitqueue_active(sk->sk_sleep);
}
// The socket and its wait queue of a sock no other path reaches yet.
static inline void sk_socket_set_unseen(struct sock *sk, struct socket *sock, wait_queue_head_t *sleep) __no_lock_analysis
{
	sk->sk_socket = sock;
	sk->sk_sleep = sleep;
}
// A sock's socket in its destructor: no reference to it is left.
static inline struct socket *sk_socket_unshared(const struct sock *sk) __no_lock_analysis { return sk->sk_socket; }
static inline void sk_wake_async(struct sock *sk, int how, int band) __requires_shared(&sk->sk_callback_lock)
{
	if (sock_flag(sk, SOCK_FASYNC))
		sock_wake_async(sk->sk_socket, how, band);
}
// TCP's, under the socket lock in either form (as sk_socket_locked).
static inline void sk_wake_async_locked(struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SOCK_FASYNC))
		sock_wake_async(sk_socket_locked(sk), how, band);
}
static inline void sock_orphan(struct sock *sk)
{
	write_lock_bh(&sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	sk->sk_sleep = nullptr;
	write_unlock_bh(&sk->sk_callback_lock);
}
static inline void sock_graft(struct sock *sk, struct socket *parent)
{
	write_lock_bh(&sk->sk_callback_lock);
	sk->sk_sleep = &parent->wait;
	parent->sk = sk;
	sk->sk_socket = parent;
	security_sock_graft(sk, parent);
	write_unlock_bh(&sk->sk_callback_lock);
}
static inline void skb_set_owner_w(sk_buff *skb, struct sock *sk)
{
	sock_hold(sk);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
}
// The segmentation type a TCP over IPv4 sock gives its large buffers.
#define SK_GSO_TCPV4 0x1
// The route's device (in hardware or in software) segments this sock's
// large buffers.
static inline bool sk_can_gso(const struct sock *sk)
{
	const int gso = sk->sk_gso_type << 16;
	return gso && (sk->sk_route_caps & gso) == gso;
}
// A protocol that charges its memory in pages ahead of use.
static inline bool sk_has_account(const struct sock *sk) { return sk->sk_prot->memory_allocated != nullptr; }
// Whole pages that freed buffers left in the forward allocation go back to
// the protocol's total, where other socks short of memory can use them.
static inline void sk_mem_reclaim(struct sock *sk)
{
	if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}
// The same once more than a page is held, for the frees of a read that
// may schedule again soon: a page's worth stays at hand.
static inline void sk_mem_reclaim_partial(struct sock *sk)
{
	if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}
// A stream sock's queued send bytes are charged against the memory it
// scheduled ahead: the two move together.
static inline void sk_wmem_queued_add(struct sock *sk, int bytes)
{
	sk->sk_wmem_queued += bytes;
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= bytes;
}
// Whether size more bytes may be queued for sending, scheduling pages
// ahead when what is held does not cover them.
static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	return !sk_has_account(sk) || size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
static inline void skb_set_owner_r(sk_buff *skb, struct sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	if (sk_has_account(sk))
		sk->sk_forward_alloc -= (int)skb->truesize;
}

#ifdef __cplusplus
#include "vorix/ref_owner.h"
using sock_ref = ref_owner<struct sock, sock_put>;
#endif
