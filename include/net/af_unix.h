#pragma once
// The local socket family's per-socket state, names and control block.
#include "net/scm.h"
#include "net/sock.h"
#include "vorix/mutex.h"
#include "vorix/path.h"
#include "vorix/un.h"

#define UNIX_HASH_SIZE 256

struct user_struct;
// Covers the in-flight accounting and the collector's lists.
extern spinlock_t unix_gc_lock;

struct unix_bound_name {
	atomic_t refcnt;
	int len;
	unsigned hash;
	sockaddr_un name[0];
};

struct unix_skb_parms {
	struct pid *pid;
	const struct cred *cred;
	scm_fp_list *fp;
	// Who the files in flight are charged to, with a reference; set
	// with fp and read only while fp is set.
	user_struct *fp_user;
	u32 secid;
};
static_assert(sizeof(unix_skb_parms) <= sizeof(((sk_buff *)nullptr)->cb));

#define UNIXCB(skb) (*(unix_skb_parms *)&((skb)->cb))

struct unix_sock {
	sock sk;
	unix_bound_name *addr;
	struct dentry *dentry;
	struct vfsmount *mnt;
	mutex readlock;
	struct sock *peer __guarded_by(lock);
	list_head link __guarded_by(unix_gc_lock);
	atomic64_t inflight;
	spinlock_t lock;
	unsigned int gc_candidate : 1 __guarded_by(unix_gc_lock);
	unsigned int gc_maybe_cycle : 1 __guarded_by(unix_gc_lock);
	unsigned char recursion_level;
	wait_queue_head_t peer_wait;
	// Parked on the peer's peer_wait while a poll waits for room there;
	// private_ is that peer. It passes the wake-up on to our own queue, so
	// no poller ever sleeps on a queue we hold no reference to.
	wait_queue_t peer_wake;
};

static inline unix_sock *unix_sk(struct sock *sk) { return (unix_sock *)sk; }
#define unix_peer(sk) (unix_sk(sk)->peer)
// The peer without its lock where no other call can change it: a connected
// stream socket's stays until its release, and a releasing socket has no
// other call left.
static inline struct sock *&unix_peer_settled(struct sock *sk) __no_lock_analysis { return unix_sk(sk)->peer; }
// The peer of a socket no other path reaches yet (just made or paired).
static inline struct sock *&unix_peer_unseen(struct sock *sk) __no_lock_analysis { return unix_sk(sk)->peer; }
// Another socket's peer, for a comparison only: its owner may change it at
// any moment, so the answer is a hint with the lock or without.
static inline struct sock *unix_peer_hint(struct sock *sk) __no_lock_analysis { return READ_ONCE(unix_sk(sk)->peer); }
// A local socket's socket under its state lock, which its release orphans
// and its accept grafts it under: a peer's or /proc's read.
static inline struct socket *unix_socket_state_locked(struct sock *sk) __requires(&unix_sk(sk)->lock) __no_lock_analysis
{
	return sk->sk_socket;
}
static inline void unix_state_lock(struct sock *s) __acquires(&unix_sk(s)->lock) { spin_lock(&unix_sk(s)->lock); }
static inline void unix_state_unlock(struct sock *s) __releases(&unix_sk(s)->lock) { spin_unlock(&unix_sk(s)->lock); }

#define UNIX_GC_CANDIDATE_MAX 16000
#define UNIX_MAX_RECURSION 4

__BEGIN_C
extern unsigned int unix_tot_inflight __guarded_by(unix_gc_lock);
// Whether a collection is worth starting, without the lock: a stale count
// starts one for nothing or leaves it to the next release or send.
static inline unsigned int unix_tot_inflight_hint(void) __no_lock_analysis { return READ_ONCE(unix_tot_inflight); }
struct sock *unix_get_socket(struct file *filp);
void unix_inflight(struct file *fp);
void unix_notinflight(struct file *fp);
[[nodiscard]] int unix_charge_inflight(user_struct *user, unsigned int count);
void unix_uncharge_inflight(user_struct *user, unsigned int count);
void unix_gc(void);
void wait_for_unix_gc(void);
void unix_release_sock_gc_hook(void);
__END_C
