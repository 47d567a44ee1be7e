// The generic sock: allocation and release, the owner lock, memory
// accounting of buffers and option memory, default callbacks, and the
// operations a family leaves unsupported.
#include "net/dst.h"
#include "net/filter.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/cpumask.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/panic.h"
#include "vorix/percpu.h"
#include "vorix/swap.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/seq_file.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
// Starting values only: sk_init adjusts them to the memory size, sock_init_data copies the two
// defaults into a new sock, and the two maxima cap SO_SNDBUF and SO_RCVBUF.
u32 sysctl_wmem_max = 122880;
u32 sysctl_rmem_max = 122880;
u32 sysctl_wmem_default = 122880;
u32 sysctl_rmem_default = 122880;
// Limits the option memory of one sock: sock_kmalloc tests both the single request and the running
// sk_omem_alloc total against it.
int sysctl_optmem_max = 20480;
// Ten messages per 5000 ticks, one budget shared by all callers of net_ratelimit.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * 1000, 10);
}

// One instance per CPU in each namespace, indexed by a protocol's inuse_idx. A single CPU's entry
// may go negative, since a sock can be counted in on one CPU and out on another; only the sum over
// the CPUs is meaningful.
struct prot_inuse {
	int val[PROTO_INUSE_NR];
};

namespace {
// Taken for writing to register or unregister, and for reading while the protocol list is printed,
// so that no proto leaves the list in the middle of a walk.
DEFINE_RWLOCK(proto_list_lock);
list_head proto_list __guarded_by(proto_list_lock) = LIST_HEAD_INIT(proto_list);
// In-use slots taken, under the write side of proto_list_lock.
unsigned long proto_inuse_idx[PROTO_INUSE_NR / BITS_PER_LONG] __guarded_by(proto_list_lock);

// Takes the lowest free slot: with 0 and 2 in use the next protocol gets 1. The last slot,
// PROTO_INUSE_NR - 1, is the overflow slot. Its bit is never set, so protocols that come once the
// others are taken share it and their counts mix.
void assign_proto_idx(proto *prot) __requires(proto_list_lock)
{
	prot->inuse_idx = (int)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
	if (unlikely(prot->inuse_idx == PROTO_INUSE_NR - 1)) {
		printk(KERN_ERR "PROTO_INUSE_NR exhausted\n");
		return;
	}
	__set_bit(prot->inuse_idx, proto_inuse_idx);
}

void release_proto_idx(proto *prot) __requires(proto_list_lock)
{
	// The overflow slot has no bit to give back, as assign_proto_idx set none.
	if (prot->inuse_idx != PROTO_INUSE_NR - 1)
		__clear_bit(prot->inuse_idx, proto_inuse_idx);
}

int sock_inuse_init_net(struct net *net)
{
	net->prot_inuse = alloc_percpu(prot_inuse);
	return net->prot_inuse ? 0 : -ENOMEM;
}

void sock_inuse_exit_net(struct net *net)
{
	free_percpu(net->prot_inuse);
	net->prot_inuse = nullptr;
}

// Ties the counters to the life of a namespace, which lets sock_prot_inuse_add and
// sock_prot_inuse_get use net->prot_inuse without a null test.
pernet_operations net_inuse_ops = {
	.list = {},
	.init = sock_inuse_init_net,
	.exit = sock_inuse_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init net_inuse_init()
{
	// No way to carry on: the counters are dereferenced untested as soon as a sock is counted.
	if (register_pernet_subsys(&net_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
} // namespace

// The core level runs before the fs level of proto_init, so the counters exist by the time the
// /proc file can sum them.
core_initcall(net_inuse_init);

extern "C" {

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

// The buffer limits follow the memory size; runs before any socket exists.
void sk_init(void)
{
	// With 4096 pages or fewer all four limits drop to 32767. From 131072 pages on, only the two
	// maxima rise, to 131071, and the defaults keep their static 122880. Sizes in between change
	// nothing.
	if (totalram_pages <= 4096) {
		sysctl_wmem_max = sysctl_rmem_max = 32767;
		sysctl_wmem_default = sysctl_rmem_default = 32767;
	} else if (totalram_pages >= 131072) {
		sysctl_wmem_max = sysctl_rmem_max = 131071;
	}
}

int proto_register(proto *prot, int alloc_slab)
{
	// The cache is created before the list lock is taken, as creating one may sleep and the lock
	// is a spinning one. A failure here leaves nothing to undo, since the proto is not listed yet.
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!prot->slab) {
			printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
	}
	write_guard g(&proto_list_lock);
	list_add(&prot->node, &proto_list);
	// Done under the same hold of the lock as the list insertion, so that a reader of the list
	// never meets a proto without its slot.
	assign_proto_idx(prot);
	return 0;
}

void proto_unregister(proto *prot)
{
	// The proto leaves the list first and its cache is destroyed after the lock is dropped. All
	// its socks must have been freed before the call, as sk_free returns them to this cache.
	write_lock(&proto_list_lock);
	release_proto_idx(prot);
	list_del(&prot->node);
	write_unlock(&proto_list_lock);
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
}

// Allocates obj_size bytes, which covers the protocol's own structure with the sock at its start.
// The result is zeroed and holds a namespace reference, but its reference count and callbacks are
// not set until sock_init_data runs.
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, proto *prot)
{
	struct sock *sk = prot->slab ? (struct sock *)kmem_cache_alloc(prot->slab, priority)
			      : (struct sock *)kmalloc(prot->obj_size, priority);
	if (!sk)
		return nullptr;
	memset(sk, 0, prot->obj_size);
	sk_peer_init_unseen(sk);
	sk->sk_family = (unsigned short)family;
	sk->sk_prot = prot;
	// A refusal comes before the namespace reference is taken, so only the memory has to go back,
	// to the allocator it came from.
	if (security_sk_alloc(sk, family, priority)) {
		if (prot->slab)
			kmem_cache_free(prot->slab, sk);
		else
			kfree(sk);
		return nullptr;
	}
	// sk_free drops this reference.
	sk->sk_net = get_net(net);
	return sk;
}

// The last release of a protocol sock that its socket gave up: the
// protocol's own teardown, out of the lookup tables, orphaned, and the
// socket's reference dropped.
void sk_common_release(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	// Until this call a lookup can still find the sock, so the destroy hook above has to cope with
	// packets that arrive meanwhile. Both hooks are optional.
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	skb_queue_purge(&sk->sk_write_queue);
	// Not necessarily the end of the sock: a write buffer still in flight holds a reference of its
	// own, which sock_wfree drops later.
	sock_put(sk);
}

void sock_prot_inuse_add(struct net *net, proto *prot, int val)
{
	// Keeps the task on the CPU whose counter it picked, and keeps another task on that CPU from
	// running in the middle of the addition.
	preempt_disable();
	per_cpu_ptr(net->prot_inuse, smp_processor_id())->val[prot->inuse_idx] += val;
	preempt_enable();
}

// Walks the possible CPUs, not just those online, because a CPU that went offline may still hold
// part of the count. With +3 on one CPU and -1 on another the result is 2.
int sock_prot_inuse_get(struct net *net, proto *prot)
{
	int res = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			res += per_cpu_ptr(net->prot_inuse, cpu)->val[prot->inuse_idx];
	// The sum is taken without a lock and may see a removal on one CPU but miss the matching
	// addition on another; such a passing negative total is reported as 0.
	return res >= 0 ? res : 0;
}

// A kernel user's sock: its socket goes, and the sock keeps a reference
// on the initial namespace so that its last free has one to drop.
void sk_release_kernel(struct sock *sk)
{
	if (!sk || !sk_socket_owned(sk))
		return;
	// sock_release gives up the socket's reference, so without this extra one the sock could be
	// gone before its namespace is exchanged below.
	sock_hold(sk);
	sock_release(sk_socket_owned(sk));
	// The old namespace is let go only after sock_release, whose teardown may still work in it.
	put_net(sock_net(sk));
	sk->sk_net = get_net(&init_net);
	sock_put(sk);
}

// The peer's credentials of a sock whose last reference is gone.
static void sk_peer_put_unshared(struct sock *sk) __no_lock_analysis
{
	if (sk->sk_peer_cred)
		put_cred(sk->sk_peer_cred);
	put_pid(sk->sk_peer_pid);
}

// Runs once the last reference is gone. The destructor goes first, while the filter, the namespace
// and the security state are still there for it, and the memory of the sock goes last.
void sk_free(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	sk_filter_free(sk);
	// A stamping sock keeps the network stamping on; it ends with it.
	sock_disable_timestamp(sk, SOCK_TIMESTAMP);
	sock_disable_timestamp(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
	// Bytes still charged here were not given back through sock_kfree_s. They are logged, and the
	// sock is freed regardless.
	if (atomic_read(&sk->sk_omem_alloc))
		printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected.\n", "__sk_free",
		       atomic_read(&sk->sk_omem_alloc));
	// A send page left by splicing goes with the sock.
	if (sk->sk_sndmsg_page) {
		put_page(sk->sk_sndmsg_page);
		sk->sk_sndmsg_page = nullptr;
	}
	sk_peer_put_unshared(sk);
	put_net(sk->sk_net);
	security_sk_free(sk);
	// Must lead to the same allocator that sk_alloc chose, so prot->slab may not change while the
	// protocol has socks.
	proto *prot = sk->sk_prot;
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
}

// The read side of sk_callback_lock keeps the wait queue from being detached between the test for
// sleepers and the wakeup. The other default callbacks rely on it in the same way.
void sock_def_wakeup(struct sock *sk)
{
	read_guard g(&sk->sk_callback_lock);
	if (sk_has_sleeper(sk))
		wake_up_interruptible_all(sk->sk_sleep);
}

static void sock_def_error_report(struct sock *sk)
{
	read_guard g(&sk->sk_callback_lock);
	if (sk_has_sleeper(sk))
		wake_up_interruptible_poll(sk->sk_sleep, POLLERR);
	sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
}

static void sock_def_readable(struct sock *sk, int)
{
	read_guard g(&sk->sk_callback_lock);
	// The sync form hints to the scheduler that the waker will soon give up the CPU, so the reader
	// need not preempt it.
	if (sk_has_sleeper(sk))
		wake_up_interruptible_sync_poll(sk->sk_sleep, POLLIN | POLLRDNORM | POLLRDBAND);
	sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

static void sock_def_write_space(struct sock *sk)
{
	read_guard g(&sk->sk_callback_lock);
	// Writers are woken only when at most half of the send buffer is in use, so that they can
	// queue a batch instead of waking for each freed buffer. With a send buffer of 122880 that
	// means 61440 bytes or fewer.
	if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk_sndbuf_hint(sk)) {
		if (sk_has_sleeper(sk))
			wake_up_interruptible_sync_poll(sk->sk_sleep, POLLOUT | POLLWRNORM | POLLWRBAND);
		if (sock_writeable(sk))
			sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
}

// A protocol that keeps anything but a kmalloc pointer or null in sk_user_data has to install its
// own sk_destruct.
static void sock_def_destruct(struct sock *sk) { kfree(sk->sk_user_data); }

// A null sock is allowed, for a sock without a socket: it gets no wait queue, and sk_type stays as
// it was.
void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	sk->sk_send_head = nullptr;
	sk->sk_allocation = GFP_KERNEL;
	sk->sk_rcvbuf = (int)sysctl_rmem_default;
	sk->sk_sndbuf = (int)sysctl_wmem_default;
	sk->sk_state = TCP_CLOSE;
	sk_socket_set_unseen(sk, sock, sock ? &sock->wait : nullptr);
	sock_set_flag(sk, SOCK_ZAPPED);
	if (sock) {
		sk->sk_type = (unsigned short)sock->type;
		sock->sk = sk;
	}
	rwlock_init(&sk->sk_callback_lock);
	rwlock_init(&sk->sk_dst_lock);
	sock_lock_init_unseen(sk);
	// A protocol sets its own callbacks after this call, since these assignments overwrite
	// whatever was there.
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = sock_def_destruct;
	sk->sk_sndmsg_page = nullptr;
	sk->sk_sndmsg_off = 0;
	sk_unshared_covered(sk);
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
	sk->sk_stamp = -1000000000LL;
	// The first reference; for a protocol sock it is the one that sk_common_release drops.
	atomic_set(&sk->sk_refcnt, 1);
	atomic_set(&sk->sk_drops, 0);
}

void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }

// The owner lock is the owned flag, set and cleared under slock; these
// mark for the lock-contract check where it changes hands.
static inline void sock_owner_take(socket_lock_t *l) __acquires(l) __no_lock_analysis {}
static inline void sock_owner_drop(socket_lock_t *l) __releases(l) __no_lock_analysis {}

// The subclass only matters to a lock checker; none runs here.
void lock_sock_nested(struct sock *sk, int)
{
	// slock is held only for moments, while the owned flag may be kept across sleeps. Softirq code
	// takes slock alone and, on finding the sock owned, queues to the backlog as sk_receive_skb
	// does. The lock does not nest: an owner that calls again waits for itself.
	might_sleep();
	spin_lock_bh(&sk->sk_lock.slock);
	while (sk->sk_lock.owned) {
		DEFINE_WAIT(wait);
		for (;;) {
			// The task joins the queue before slock is dropped, so a release in the gap still
			// finds it. Exclusive waiting makes one release wake one waiter. The flag is tested
			// again afterwards, as another task may have taken the sock first.
			prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock_bh(&sk->sk_lock.slock);
			schedule();
			spin_lock_bh(&sk->sk_lock.slock);
			if (!sk->sk_lock.owned)
				break;
		}
		finish_wait(&sk->sk_lock.wq, &wait);
	}
	sk->sk_lock.owned = 1;
	sock_owner_take(&sk->sk_lock);
	spin_unlock_bh(&sk->sk_lock.slock);
}

// Feeds the backlog to the protocol; the spin lock is dropped around it
// while the sock stays owned, so that arrivals keep queueing behind.
static void __release_sock(struct sock *sk) __requires(&sk->sk_lock.slock)
{
	sk_buff *skb = sk->sk_backlog.head;
	do {
		// The whole chain is detached at once, and packets that arrive during the unlocked walk
		// start a new one. If A and B are taken and C arrives while A is handled, C is left for
		// the next round of the outer loop.
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		spin_unlock_bh(&sk->sk_lock.slock);
		do {
			// Read and unlinked before the call, because backlog_rcv may free the buffer or put it
			// on another queue.
			sk_buff *next = skb->next;
			skb->next = nullptr;
			sk->sk_prot->backlog_rcv(sk, skb);
			skb = next;
		} while (skb);
		spin_lock_bh(&sk->sk_lock.slock);
	} while ((skb = sk->sk_backlog.head) != nullptr);
	// Cleared only when the backlog is found empty, so bytes already handled in this run keep
	// counting against the limit in sk_receive_skb. A steady flood is then refused at some point
	// and the loop can end.
	sk->sk_backlog.len = 0;
}

void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_lock.slock);
	// The backlog is drained before the owned flag is cleared; otherwise a newer packet could go
	// straight to the protocol ahead of older ones still waiting.
	if (sk->sk_backlog.tail)
		__release_sock(sk);
	sk->sk_lock.owned = 0;
	sock_owner_drop(&sk->sk_lock);
	if (waitqueue_active(&sk->sk_lock.wq))
		wake_up(&sk->sk_lock.wq);
	spin_unlock_bh(&sk->sk_lock.slock);
}

void sock_wfree(sk_buff *skb)
{
	struct sock *sk = skb->sk;
	// The charge goes first so that the write_space callback sees the new room. The reference is
	// dropped last, as it may be the final one and the callback still uses the sock.
	atomic_sub((int)skb->truesize, &sk->sk_wmem_alloc);
	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE))
		sk->sk_write_space(sk);
	sock_put(sk);
}

// Unlike sock_wfree this drops no reference. For an accounting protocol the bytes become credit in
// sk_forward_alloc; the protocol's total shrinks only when __sk_mem_reclaim returns whole quanta.
void sock_rfree(sk_buff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->truesize, &sk->sk_rmem_alloc);
	if (sk_has_account(sk))
		sk->sk_forward_alloc += (int)skb->truesize;
}

// Books the request first, rounded up to whole quanta, and then decides: 1 keeps the booking, 0
// undoes it. One byte more than a quantum books two. The sock's credit is counted in bytes, the
// protocol's total in quanta.
int __sk_mem_schedule(struct sock *sk, int size, int kind)
{
	proto *prot = sk->sk_prot;
	int amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
	sk->sk_forward_alloc += amt * SK_MEM_QUANTUM;
	int allocated = atomic_add_return(amt, prot->memory_allocated);

	// The three limits: up to sysctl_mem[0] a request is granted and any pressure ends, above
	// sysctl_mem[1] the pressure hook is called, and above sysctl_mem[2] only the stream-sender
	// case further down can still succeed.
	if (allocated <= prot->sysctl_mem[0]) {
		if (prot->memory_pressure && *prot->memory_pressure)
			*prot->memory_pressure = 0;
		return 1;
	}
	if (allocated > prot->sysctl_mem[1] && prot->enter_memory_pressure)
		prot->enter_memory_pressure(sk);
	if (allocated <= prot->sysctl_mem[2]) {
		// Every sock is guaranteed its minimum.
		if (kind == SK_MEM_RECV) {
			if (atomic_read(&sk->sk_rmem_alloc) < prot->sysctl_rmem[0])
				return 1;
		} else if (sk->sk_type == SOCK_STREAM) {
			if (sk->sk_wmem_queued < prot->sysctl_wmem[0])
				return 1;
		} else if (atomic_read(&sk->sk_wmem_alloc) < prot->sysctl_wmem[0]) {
			return 1;
		}
		// A protocol without a pressure flag gets no fair-share test; once past its minimum it
		// falls through to the steps below.
		if (prot->memory_pressure) {
			if (!*prot->memory_pressure)
				return 1;
			int socks = prot->sockets_allocated ? atomic_read(prot->sockets_allocated) : 1;
			if (socks <= 0)
				socks = 1;
			int used = sk->sk_wmem_queued + atomic_read(&sk->sk_rmem_alloc) + sk->sk_forward_alloc;
			// Under pressure a sock may grow as long as all socks, if each used as much as this
			// one, would stay below the hard limit. With a limit of 1000 quanta and 100 socks, a
			// use of 9 quanta passes (900) and 10 does not, since 1000 is not above 1000. The use
			// already includes this request.
			if ((long)prot->sysctl_mem[2] > (long)socks * ((used + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM))
				return 1;
		}
	}
	if (kind == SK_MEM_SEND && sk->sk_type == SOCK_STREAM) {
		sk_stream_moderate_sndbuf(sk);
		// A stream sender at or over its send buffer is granted even now, since the buffer limit
		// itself holds it back; one below that limit is refused.
		if (sk->sk_wmem_queued + size >= sk->sk_sndbuf)
			return 1;
	}
	sk->sk_forward_alloc -= amt * SK_MEM_QUANTUM;
	atomic_sub(amt, prot->memory_allocated);
	return 0;
}

// Returns the whole quanta of unused credit and keeps the rest: of two and a half quanta, two go
// back. The mask relies on SK_MEM_QUANTUM being a power of two.
void __sk_mem_reclaim(struct sock *sk)
{
	proto *prot = sk->sk_prot;
	atomic_sub(sk->sk_forward_alloc / SK_MEM_QUANTUM, prot->memory_allocated);
	sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1;
	// Pressure starts above sysctl_mem[1] but ends only below sysctl_mem[0], which keeps the flag
	// from flapping around a single limit.
	if (prot->memory_pressure && *prot->memory_pressure && atomic_read(prot->memory_allocated) < prot->sysctl_mem[0])
		*prot->memory_pressure = 0;
}

sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	// Compares what is already charged, not the new size, so the last buffer admitted may
	// overshoot the limit. A nonzero force skips the test. sock_rmalloc works alike for the
	// receive side.
	if (force || atomic_read(&sk->sk_wmem_alloc) < sk_sndbuf_hint(sk)) {
		sk_buff *skb = alloc_skb((unsigned)size, priority);
		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

sk_buff *sock_rmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || atomic_read(&sk->sk_rmem_alloc) < sk_rcvbuf_hint(sk)) {
		sk_buff *skb = alloc_skb((unsigned)size, priority);
		if (skb) {
			skb_set_owner_r(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	// The unsigned comparison turns a negative size into a huge one and so refuses it. The total
	// must stay strictly below the limit: with 20480 allowed and 20000 charged, 479 bytes fit and
	// 480 do not.
	if ((unsigned)size <= (unsigned)sysctl_optmem_max &&
	    atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
		// Charged before kmalloc, which may sleep, so that others see the claim meanwhile; a
		// failed allocation takes it back.
		atomic_add(size, &sk->sk_omem_alloc);
		void *mem = kmalloc((size_t)size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_omem_alloc);
	}
	return nullptr;
}

// The size must be the one given to sock_kmalloc, as nothing here records it; a mismatch shows up
// as leakage in sk_free.
void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->sk_omem_alloc);
}

} // extern "C"

namespace {

// Waits for send-buffer room; returns the time left.
long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);
	clear_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
	for (;;) {
		// The exits do not tell the caller why the wait ended. sock_alloc_send_pskb loops round
		// and tests error, shutdown, room and signals itself.
		if (!timeo)
			break;
		if (signal_pending(current))
			break;
		set_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags);
		// Joins the wait queue before the conditions are tested, so a wakeup between a test and
		// the sleep is not lost.
		prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->sk_wmem_alloc) < sk_sndbuf_hint(sk))
			break;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			break;
		if (sk->sk_err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk_sleep_owned(sk), &wait);
	return timeo;
}

} // namespace

extern "C" {

// Returns a buffer charged to the sock, with header_len bytes of linear room and data_len bytes in
// pages, or null with a negative error in *errcode. On success *errcode is left untouched.
sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
			      int *errcode)
{
	gfp_t gfp_mask = sk->sk_allocation;
	if (gfp_mask & __GFP_WAIT)
		gfp_mask |= __GFP_REPEAT;
	long timeo = sock_sndtimeo(sk, noblock);
	int err;
	for (;;) {
		// A pending error is reported first and consumed by that, then a shutdown; only after both
		// does the room in the send buffer count.
		err = sock_error_take(sk);
		if (err != 0)
			goto failure;
		err = -EPIPE;
		if (sk->sk_shutdown & SEND_SHUTDOWN)
			goto failure;
		if (atomic_read(&sk->sk_wmem_alloc) < sk_sndbuf_hint(sk)) {
			sk_buff *skb = alloc_skb((unsigned)header_len, gfp_mask);
			err = -ENOBUFS;
			if (!skb)
				goto failure;
			if (data_len) {
				int npages = (int)((data_len + PAGE_SIZE - 1) >> PAGE_SHIFT);
				// Added before skb_set_owner_w below, so that the page data is part of what the
				// sock is charged.
				skb->truesize += (unsigned)data_len;
				skb_shinfo(skb)->nr_frags = (unsigned short)npages;
				for (int i = 0; i < npages; i++) {
					page *pg = alloc_pages(sk->sk_allocation, 0);
					if (!pg) {
						// kfree_skb frees the pages got so far.
						skb_shinfo(skb)->nr_frags = (unsigned short)i;
						kfree_skb(skb);
						goto failure;
					}
					skb_frag_struct *frag = &skb_shinfo(skb)->frags[i];
					frag->page = pg;
					frag->page_offset = 0;
					// The last fragment takes the remainder: with 4096-byte pages, 5000 bytes
					// become fragments of 4096 and 904.
					frag->size = (unsigned)(i == npages - 1 ? data_len - (unsigned long)i * PAGE_SIZE
										   : PAGE_SIZE);
				}
			}
			// The sock is charged only once the buffer is complete, so the failure path above has
			// no charge to undo.
			skb_set_owner_w(skb, sk);
			return skb;
		}
		set_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
		set_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags);
		err = -EAGAIN;
		// Tested before signals, so a non-blocking caller gets -EAGAIN even with a signal pending.
		if (!timeo)
			goto failure;
		if (signal_pending(current)) {
			err = sock_intr_errno(timeo);
			goto failure;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
failure:
	*errcode = err;
	return nullptr;
}

sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode);
}

int sock_error(struct sock *sk)
{
	if (likely(!sk->sk_err))
		return 0;
	// Fetches and clears in one step: an error is handed out once, and one stored at the same
	// moment is not lost. The plain test above spares the common case the atomic operation.
	return -xchg(&sk->sk_err, 0);
}

// The caller counts the drop of a buffer refused here.
int sock_queue_rcv_skb(struct sock *sk, sk_buff *skb)
{
	// On any error return the buffer is not freed and stays with the caller; on 0 it belongs to
	// the receive queue.
	if ((unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned)sk_rcvbuf_hint(sk))
		return -ENOMEM;
	int err = sk_filter(sk, skb);
	if (err)
		return err;
	// More memory is booked only when the credit left in sk_forward_alloc does not cover the
	// buffer.
	if (sk_has_account(sk) && (int)skb->truesize > sk->sk_forward_alloc &&
	    !__sk_mem_schedule(sk, (int)skb->truesize, SK_MEM_RECV))
		return -ENOBUFS;
	// Read now, because a reader may take and free the buffer as soon as the queue lock is
	// dropped.
	int len = (int)skb->len;
	// The pointer carries no reference to the device, which may vanish while the buffer waits in
	// the queue.
	skb->dev = nullptr;
	skb_orphan(skb);
	skb_set_owner_r(skb, sk);
	unsigned long flags;
	spin_lock_irqsave(&sk->sk_receive_queue.lock, flags);
	skb->dropcount = (u32)atomic_read(&sk->sk_drops);
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	spin_unlock_irqrestore(&sk->sk_receive_queue.lock, flags);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, len);
	return 0;
}

// Drops the caller's reference on the sock on every path. A filtered or refused packet also gives
// 0; a nonzero result can come only from backlog_rcv.
int sk_receive_skb(struct sock *sk, sk_buff *skb, const int nested)
{
	int rc = 0;
	if (sk_filter(sk, skb))
		goto discard_and_relse;
	skb->dev = nullptr;
	// An early estimate without the lock, which spares a flooded sock the locking. The backlog
	// branch repeats the test under slock with the exact length.
	if (atomic_read(&sk->sk_rmem_alloc) + sk_backlog_len_hint(sk) + (int)skb->truesize > sk_rcvbuf_hint(sk)) {
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	}
	if (nested)
		bh_lock_sock_nested(sk);
	else
		bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		rc = sk->sk_prot->backlog_rcv(sk, skb);
	} else if (atomic_read(&sk->sk_rmem_alloc) + sk->sk_backlog.len + (int)skb->truesize > sk_rcvbuf_hint(sk)) {
		bh_unlock_sock(sk);
		atomic_inc(&sk->sk_drops);
		goto discard_and_relse;
	} else {
		sk_add_backlog(sk, skb);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
	return rc;
discard_and_relse:
	kfree_skb(skb);
	sock_put(sk);
	return rc;
}

int sk_wait_data(struct sock *sk, long *timeo)
{
	DEFINE_WAIT(wait);
	// Queued before the sock is released, so data that arrives in between wakes the task.
	prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
	release_sock(sk);
	// release_sock may just have moved backlog packets to the receive queue, in which case there
	// is nothing to wait for.
	if (skb_queue_empty(&sk->sk_receive_queue))
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	clear_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
	finish_wait(sk_sleep_owned(sk), &wait);
	// Zero may mean a timeout, a signal or a stray wakeup, so the caller has to test its
	// conditions again.
	return !skb_queue_empty(&sk->sk_receive_queue);
}

// Takes over the caller's reference on dst, which must not be null as its device is read below.
// The old route is released after the lock is dropped.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	write_lock(&sk->sk_dst_lock);
	dst_entry *old = sk->sk_dst_cache;
	sk->sk_dst_cache = dst;
	write_unlock(&sk->sk_dst_lock);
	dst_release(old);
	sk_set_route_caps(sk, dst);
}

void sk_set_route_caps(struct sock *sk, const struct dst_entry *dst)
{
	sk->sk_route_caps = (int)netdev_features_hint(dst->dev);
	// With generic segmentation the stack itself can split what the device cannot, so all the TSO
	// kinds may be offered.
	if (sk->sk_route_caps & NETIF_F_GSO)
		sk->sk_route_caps |= NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6;
	// No route here adds header room of its own (no transformations), so
	// segmentation the route allows is kept.
	int gso = sk->sk_gso_type << NETIF_F_GSO_SHIFT;
	// Each bit of the sock's segmentation type must be offered; a sock with no type set skips
	// this.
	if (gso && (sk->sk_route_caps & gso) == gso) {
		sk->sk_route_caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
		sk->sk_gso_max_size = netdev_gso_max_size_hint(dst->dev);
		sk->sk_gso_max_segs = dst->dev->gso_max_segs;
	}
}

// For the sock's owner, without sk_dst_lock (as __sk_dst_get).
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie) __no_lock_analysis
{
	dst_entry *dst = sk->sk_dst_cache;
	// A nonzero obsolete mark only raises the question; the route's check operation decides
	// whether it still holds. The pointer returned is borrowed from the cache.
	if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
		sk->sk_dst_cache = nullptr;
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	read_lock(&sk->sk_dst_lock);
	dst_entry *dst = sk->sk_dst_cache;
	if (dst)
		dst_hold(dst);
	read_unlock(&sk->sk_dst_lock);
	if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
		write_lock(&sk->sk_dst_lock);
		// The cache may have changed since the read lock was dropped, so the release applies to
		// whatever is there now; throwing out a fresh route costs just a new lookup. The second
		// release drops the hold taken above.
		dst_entry *old = sk->sk_dst_cache;
		sk->sk_dst_cache = nullptr;
		write_unlock(&sk->sk_dst_lock);
		dst_release(old);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

int sock_common_recvmsg(kiocb *iocb, struct socket *sock, msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	// The protocol takes MSG_DONTWAIT as a separate argument, so it is split off from the other
	// flags.
	int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

// The lock keeps the socket attached while its inode is read. A sock without a socket yields 0,
// which cannot be told from the real user id 0.
int sock_i_uid(struct sock *sk)
{
	read_guard_bh g(&sk->sk_callback_lock);
	return sk->sk_socket ? (int)SOCK_INODE(sk->sk_socket)->i_uid : 0;
}

unsigned long sock_i_ino(struct sock *sk)
{
	read_guard_bh g(&sk->sk_callback_lock);
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
}

int sock_no_bind(struct socket *, sockaddr *, int) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *, sockaddr *, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *, sockaddr *, int *, int) { return -EOPNOTSUPP; }
// Returns an event mask, not an error code, so zero means that nothing is ready.
unsigned int sock_no_poll(struct file *, struct socket *, poll_table_struct *) { return 0; }
int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(struct socket *, int, int, char *, unsigned int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(struct socket *, int, int, char *, int *) { return -EOPNOTSUPP; }
int sock_no_sendmsg(kiocb *, struct socket *, msghdr *, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(kiocb *, struct socket *, msghdr *, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(struct file *, struct socket *, vm_area_struct *) { return -ENODEV; }
// Sends the piece of the page as an ordinary message through the socket's own sendmsg. The range
// from offset on must lie within the page.
ssize_t sock_no_sendpage(struct socket *sock, page *page, int offset, size_t size, int flags)
{
	msghdr msg = {};
	msg.msg_flags = (unsigned)flags;
	kvec iov = {(char *)page_address(page) + offset, size};
	return kernel_sendmsg(sock, &msg, &iov, 1, size);
}

} // extern "C"

// /proc/net/protocols: every registered protocol with its size, sockets in
// use and what it implements.
namespace {

char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

int proto_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
		   "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
	read_lock(&proto_list_lock);
	proto *p;
	list_for_each_entry(p, &proto_list, node) {
		// The socket count is that of the namespace the file was opened in, while memory and
		// pressure cover the whole protocol. A protocol without such accounting shows -1 and NI.
		seq_printf(seq, "%-9s %4u %6d  %6d   %-3s %6u   %-3s  %-10s", p->name, p->obj_size,
			   sock_prot_inuse_get(net, p), p->memory_allocated ? atomic_read(p->memory_allocated) : -1,
			   p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI", p->max_header,
			   p->slab ? "yes" : "no", p->owner ? p->owner->name : "kernel");
		// The order must match the two-letter headings above, from cl for close to em for
		// enter_memory_pressure; a new entry needs its heading at the same place.
		const void *methods[] = {
			(const void *)p->close,	     (const void *)p->connect,	   (const void *)p->disconnect,
			(const void *)p->accept,     (const void *)p->ioctl,	   (const void *)p->init,
			(const void *)p->destroy,    (const void *)p->shutdown,	   (const void *)p->setsockopt,
			(const void *)p->getsockopt, (const void *)p->sendmsg,	   (const void *)p->recvmsg,
			(const void *)p->sendpage,   (const void *)p->bind,	   (const void *)p->backlog_rcv,
			(const void *)p->hash,	     (const void *)p->unhash,	   (const void *)p->get_port,
			(const void *)p->enter_memory_pressure,
		};
		for (const void *m : methods)
			seq_printf(seq, " %2c", proto_method_implemented(m));
		seq_putc(seq, '\n');
	}
	read_unlock(&proto_list_lock);
	return 0;
}

// The open helper stores the namespace that proto_seq_show reads from private_; single_release_net
// is its counterpart at close.
int proto_seq_open(inode *inode, file *file) { return single_open_net(inode, file, proto_seq_show); }

constexpr file_operations proto_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proto_seq_open,
	.release = single_release_net,
};

int proto_init_net(struct net *net) { return proc_net_fops_create(net, "protocols", 0444, &proto_seq_fops) ? 0 : -ENOMEM; }

void proto_exit_net(struct net *net) { proc_net_remove(net, "protocols"); }

pernet_operations proto_net_ops = {
	.list = {},
	.init = proto_init_net,
	.exit = proto_exit_net,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init proto_init() { return register_pernet_subsys(&proto_net_ops); }

} // namespace

fs_initcall(proto_init);
