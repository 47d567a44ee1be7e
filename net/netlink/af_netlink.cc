// Netlink sockets: per-protocol port-id tables, binding, unicast and
// multicast delivery with overrun accounting, dumps streamed over several
// reads, acknowledgements and /proc/net/netlink.
#include "vorix/netlink.h"
#include "net/filter.h"
#include "net/net_namespace.h"
#include "net/netlink/pid_hash.h"
#include "net/scm.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/init.h"
#include "vorix/jhash.h"
#include "vorix/bug.h"
#include "vorix/gfp.h"
#include "vorix/panic.h"
#include "vorix/kmod.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

// Bit numbers in netlink_sock::flags (0x1, 0x2, 0x4, 0x8).
constexpr int NETLINK_KERNEL_SOCKET = 0;
constexpr int NETLINK_RECV_PKTINFO = 1;
constexpr int NETLINK_BROADCAST_SEND_ERROR = 2;
constexpr int NETLINK_RECV_NO_ENOBUFS = 3;
// A bit number in netlink_sock::state, not in flags, so it can share the value 0 with
// NETLINK_KERNEL_SOCKET.
constexpr int NETLINK_CONGESTED = 0;
// A whole value of sk_state that is compared with ==, not a bit number.
constexpr int NETLINK_CONNECTED = 1;
// Where replacement port ids start counting down when the process number is taken. They are
// negative as s32, so they stay clear of process numbers; in the u32 pid field -4097 reads as
// 4294963199.
constexpr int ROVER_START = -4097;

extern rwlock_t nl_table_lock;
// pid is set once by bind or autobind under the table's write lock and
// read without it; the destination by connect; flags and state take
// atomic bit operations (two options set at once from two threads must
// not undo each other); the rest is set before the sock is published.
struct netlink_sock {
	// Has to stay the first member, because nlk_sk casts a sock pointer straight to a
	// netlink_sock.
	struct sock sk;
	// Zero stands for a socket not bound yet. Kernel sockets keep zero too, but are hashed under
	// it, which is how a message sent to pid 0 finds them.
	u32 pid;
	u32 dst_pid;
	// A group number counted from 1, not a mask; 0 means no group.
	u32 dst_group;
	unsigned long flags;
	// Count of the bits set in groups. Its change from zero to nonzero, or back, is what links the
	// sock into the table's mc_list or unlinks it, so the two must be changed together.
	u32 subscriptions __guarded_by(nl_table_lock);
	// How many group bits the groups array has room for. It can trail the table's own count until
	// netlink_realloc_groups runs for this sock, so bit tests on groups check it first.
	u32 ngroups __guarded_by(nl_table_lock);
	unsigned long *groups __guarded_by(nl_table_lock);
	unsigned long state;
	// Senders that found the receive buffer full sleep here in netlink_attachskb; netlink_rcv_wake
	// wakes them once the reader has made room.
	wait_queue_head_t wait;
	netlink_callback *cb __guarded_by(cb_mutex);
	// Points at cb_def_mutex, or at the mutex the protocol's owner passed to
	// netlink_kernel_create. In the second case dumps on different sockets of the protocol exclude
	// one another.
	struct mutex *cb_mutex;
	struct mutex cb_def_mutex;
	void (*netlink_rcv)(sk_buff *skb);
	struct module *module;
	hlist_node mc_node;
	// The opener's effective capabilities: a message asks with no more
	// than these, whoever writes it into an inherited socket.
	kernel_cap_t opener_cap;
};

inline netlink_sock *nlk_sk(struct sock *sk) { return (netlink_sock *)sk; }

// The callback of a socket whose last reference is gone: no dump can run.
static netlink_callback *&netlink_cb_dying(netlink_sock *nlk) __no_lock_analysis { return nlk->cb; }
// The callback as a hint or for display, never followed: netlink_dump
// rechecks it under cb_mutex.
static netlink_callback *netlink_cb_snapshot(const netlink_sock *nlk) __no_lock_analysis { return READ_ONCE(nlk->cb); }
inline bool netlink_is_kernel(struct sock *sk) { return test_bit(NETLINK_KERNEL_SOCKET, &nlk_sk(sk)->flags); }

// Sockets of one protocol chained by port id. The number of chains is 1 << shift and mask is one
// less, so shift 3 goes with mask 7 and 8 chains; nl_pid_hash_rehash changes the two together. rnd
// is the hash key, and changing it moves sockets to other chains.
struct nl_pid_hash {
	hlist_head *table;
	unsigned long rehash_time;
	u32 mask;
	u32 shift;
	u32 entries;
	u32 max_shift;
	u32 rnd;
};

// State of one protocol. registered counts its kernel sockets: the first one created fills in
// groups, listeners, cb_mutex and module, and the release of the last one clears listeners,
// cb_mutex and module again.
struct netlink_table {
	nl_pid_hash hash;
	hlist_head mc_list;
	// The groups of the socks on mc_list ORed together. netlink_has_listeners reads it under RCU
	// without the table lock, so a replaced mask has to outlive a grace period.
	unsigned long *listeners;
	unsigned int nl_nonroot;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int registered;
};

// An array of MAX_LINKS entries indexed by protocol number, so a protocol has to be range-checked
// before it is used as an index.
netlink_table *nl_table;
DEFINE_RWLOCK(nl_table_lock);
atomic_t nl_table_users;
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
ATOMIC_NOTIFIER_HEAD(netlink_chain);
// Next replacement port id, shared by the protocols and moved only while the table is grabbed.
int rover = ROVER_START;

// The listeners mask with the grace period that frees it.
struct listeners_rcu_head {
	rcu_head rcu;
	unsigned long masks[];
};

// Rounds the mask up to whole longs: with 64-bit longs, 32 groups take 8 bytes after the head and
// 65 groups take 16.
inline size_t listeners_size(unsigned int groups) { return sizeof(listeners_rcu_head) + BITS_TO_LONGS(groups) * sizeof(long); }
inline unsigned long *listeners_alloc(unsigned int groups, gfp_t gfp)
{
	auto *l = (listeners_rcu_head *)kzalloc(listeners_size(groups), gfp);
	return l ? l->masks : nullptr;
}
// The rest of the code passes the masks pointer around, but the allocation starts at the head
// before it, so kfree and call_rcu need this step back.
inline listeners_rcu_head *listeners_head(unsigned long *masks)
{
	return container_of((unsigned long(*)[])masks, listeners_rcu_head, masks);
}
void listeners_free_rcu(rcu_head *head) { kfree(container_of(head, listeners_rcu_head, rcu)); }
void listeners_free(unsigned long *masks)
{
	if (masks)
		kfree(listeners_head(masks));
}

// Group numbers start at 1, so group 3 gives 0x4, while 0, meaning no group, gives an empty mask.
inline u32 nl_group_mask(u32 group) { return group ? 1u << (group - 1) : 0; }

// Writers wait for sleeping walkers to leave.
void netlink_table_grab() __acquires(nl_table_lock)
{
	write_lock_irq(&nl_table_lock);
	// The lock alone does not keep out walkers that hold the table by the users count, so a
	// nonzero count means waiting. May sleep, so callers must be in process context without
	// spinlocks held.
	if (atomic_read(&nl_table_users)) {
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue_exclusive(&nl_table_wait, &wait);
		for (;;) {
			// The state is set before the count is read. A wake_up that falls between the test and
			// schedule() then makes this task runnable again instead of being lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (atomic_read(&nl_table_users) == 0)
				break;
			// The lock is dropped for the sleep, so the count has to be read afresh once it is
			// held again: new walkers may have come in meanwhile.
			write_unlock_irq(&nl_table_lock);
			schedule();
			write_lock_irq(&nl_table_lock);
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nl_table_wait, &wait);
	}
}

void netlink_table_ungrab() __releases(nl_table_lock)
{
	write_unlock_irq(&nl_table_lock);
	// Waiters are exclusive, so the walker that ends the count wakes a single one. This wake
	// passes the turn on to the next writer.
	wake_up(&nl_table_wait);
}

// The users count holds the table against writers (netlink_table_grab
// waits for it to drain) after the lock itself is dropped.
void netlink_lock_table() __acquires_shared(nl_table_lock) __no_lock_analysis
{
	read_lock(&nl_table_lock);
	// Counted under the read lock, so the count cannot rise while a writer holds the lock: a
	// walker either comes after the writer or is seen by it.
	atomic_inc(&nl_table_users);
	read_unlock(&nl_table_lock);
}

// Ends a hold that netlink_lock_table took as a users count.
void netlink_unlock_table() __releases_shared(nl_table_lock) __no_lock_analysis
{
	if (atomic_dec_and_test(&nl_table_users))
		wake_up(&nl_table_wait);
}

inline hlist_head *nl_pid_hashfn(nl_pid_hash *hash, u32 pid) { return &hash->table[jhash2(&pid, 1, hash->rnd) & hash->mask]; }

// Atomic allocation, because rehashing runs with the table write-locked and interrupts off. Small
// tables come from kzalloc and larger ones from whole pages.
hlist_head *nl_pid_hash_zalloc(size_t size)
{
	if (size <= PAGE_SIZE)
		return (hlist_head *)kzalloc(size, GFP_ATOMIC);
	return (hlist_head *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
}

// size must be the one given at allocation, since it decides which allocator gets the memory back.
void nl_pid_hash_free(hlist_head *table, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(table);
	else
		free_pages((unsigned long)table, get_order(size));
}

// Takes no reference, so the result holds good only as long as the caller holds the table. Port
// ids are unique per namespace and protocol, hence the namespace test beside the pid.
struct sock *__netlink_lookup(struct net *net, int protocol, u32 pid)
{
	nl_pid_hash *hash = &nl_table[protocol].hash;
	hlist_head *head = nl_pid_hashfn(hash, pid);
	for (hlist_node *n = head->first; n; n = n->next) {
		struct sock *sk = container_of(n, struct sock, sk_node);
		if (net_eq(sock_net(sk), net) && nlk_sk(sk)->pid == pid)
			return sk;
	}
	return nullptr;
}

struct sock *netlink_lookup(struct net *net, int protocol, u32 pid)
{
	read_lock(&nl_table_lock);
	struct sock *sk = __netlink_lookup(net, protocol, pid);
	// The reference is taken before the lock is dropped; otherwise netlink_release could unhash
	// and free the sock in between. The caller ends it with sock_put.
	if (sk)
		sock_hold(sk);
	read_unlock(&nl_table_lock);
	return sk;
}

// Rehashes every socket into a table of 1 << (shift + grow) chains under a
// new key; false when the table is at its largest or memory is short.
bool nl_pid_hash_rehash(nl_pid_hash *hash, int grow)
{
	u32 omask = hash->mask, mask = omask, shift = hash->shift;
	if (grow) {
		if (++shift > hash->max_shift)
			return false;
		// Adds one more low bit to the mask: 7 becomes 15, doubling 8 chains to 16.
		mask = mask * 2 + 1;
	}
	size_t size = sizeof(hlist_head) * (mask + 1);
	hlist_head *table = nl_pid_hash_zalloc(size);
	if (!table)
		return false;
	hlist_head *otable = hash->table;
	size_t osize = sizeof(hlist_head) * (omask + 1);
	// Table, mask and key have to be in place before the loop below, because nl_pid_hashfn reads
	// them to choose the new chain. The old table and mask live on in otable and omask for the
	// walk.
	hash->table = table;
	hash->mask = mask;
	hash->shift = shift;
	hash->rnd = random32();
	for (u32 i = 0; i <= omask; i++) {
		hlist_node *n = otable[i].first;
		while (n) {
			// Saved first, as hlist_add_head overwrites n->next when it links the node into its
			// new chain.
			hlist_node *next = n->next;
			struct sock *sk = container_of(n, struct sock, sk_node);
			hlist_add_head(n, nl_pid_hashfn(hash, nlk_sk(sk)->pid));
			n = next;
		}
	}
	nl_pid_hash_free(otable, osize);
	// Holds off the next rebuild at the same size for ten minutes; growth does not look at this
	// time.
	hash->rehash_time = jiffies + 10 * 60 * HZ;
	return true;
}

// Rebuilds for one of two reasons. An average chain above 1 asks for a larger table: 8 entries at
// shift 2 average 2, so 4 chains become 8. A chain longer than the average asks for a new key,
// once rehash_time has passed. True tells the caller that its chain head may be stale; it is also
// returned when the rebuild at the same size fails, where looking the head up again does no harm.
bool nl_pid_hash_dilute(nl_pid_hash *hash, int len)
{
	int avg = (int)(hash->entries >> hash->shift);
	if (unlikely(avg > 1) && nl_pid_hash_rehash(hash, 1))
		return true;
	if (unlikely(len > avg) && time_after(jiffies, hash->rehash_time)) {
		nl_pid_hash_rehash(hash, 0);
		return true;
	}
	return false;
}

// Binds the sock to pid and hashes it. The address test comes before the already-bound test, and
// netlink_autobind relies on the two codes: -EADDRINUSE makes it search again, -EBUSY means
// another thread bound this socket first. The hash takes no reference, so a sock must be unhashed
// before its last one goes.
int netlink_insert(struct sock *sk, struct net *net, u32 pid)
{
	nl_pid_hash *hash = &nl_table[sk->sk_protocol].hash;
	int len = 0;
	int err;
	netlink_table_grab();
	hlist_head *head = nl_pid_hashfn(hash, pid);
	for (hlist_node *n = head->first; n; n = n->next) {
		struct sock *osk = container_of(n, struct sock, sk_node);
		if (net_eq(sock_net(osk), net) && nlk_sk(osk)->pid == pid) {
			err = -EADDRINUSE;
			goto out;
		}
		len++;
	}
	err = -EBUSY;
	if (nlk_sk(sk)->pid)
		goto out;
	err = -ENOMEM;
	if (hash->entries == ~0u)
		goto out;
	// A rebuild has freed the table that head points into, so the chain has to be looked up again.
	if (len && nl_pid_hash_dilute(hash, len))
		head = nl_pid_hashfn(hash, pid);
	hash->entries++;
	nlk_sk(sk)->pid = pid;
	hlist_add_head(&sk->sk_node, head);
	err = 0;
out:
	netlink_table_ungrab();
	return err;
}

// The groups of a sock off every table list (being released or freed):
// no walker reaches them.
unsigned long *&netlink_groups_unlisted(netlink_sock *nlk) __no_lock_analysis { return nlk->groups; }

// Rebuilds the mask from scratch instead of clearing single bits, since another subscriber may
// still want a group that one sock has left. Must follow a change to groups or to mc_list under
// the same table hold.
void netlink_update_listeners(struct sock *sk) __requires(nl_table_lock)
{
	netlink_table *tbl = &nl_table[sk->sk_protocol];
	unsigned long *listeners = tbl->listeners;
	if (!listeners)
		return;
	for (unsigned int i = 0; i < BITS_TO_LONGS(tbl->groups); i++) {
		unsigned long mask = 0;
		for (hlist_node *n = tbl->mc_list.first; n; n = n->next) {
			netlink_sock *nlk = container_of(n, netlink_sock, mc_node);
			// A subscriber sized before the protocol gained groups has a shorter array; the longs
			// it lacks count as empty.
			if (i < BITS_TO_LONGS(nlk->ngroups) && nlk->groups)
				mask |= nlk->groups[i];
		}
		listeners[i] = mask;
	}
}

// Touches mc_list only when the count leaves or reaches zero: 0 to 2 links the sock, 2 to 1 leaves
// it where it is. Linking a node twice would corrupt the list. The caller changes the group bits
// itself.
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions) __requires(nl_table_lock)
{
	netlink_sock *nlk = nlk_sk(sk);
	if (nlk->subscriptions && !subscriptions)
		hlist_del_init(&nlk->mc_node);
	else if (!nlk->subscriptions && subscriptions)
		hlist_add_head(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

void netlink_remove(struct sock *sk)
{
	netlink_table_grab();
	// An unbound socket was never hashed, so neither the unlink nor the entries count applies to
	// it.
	if (!hlist_unhashed(&sk->sk_node)) {
		hlist_del_init(&sk->sk_node);
		nl_table[sk->sk_protocol].hash.entries--;
	}
	// The count is left as it was after the unlink: netlink_release reads it later to tell whether
	// the listeners mask needs rebuilding.
	if (nlk_sk(sk)->subscriptions)
		hlist_del_init(&nlk_sk(sk)->mc_node);
	netlink_table_ungrab();
}

// Passes when the protocol opened this operation to ordinary users through netlink_set_nonroot, or
// when the caller has CAP_NET_ADMIN.
bool netlink_capable(struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].nl_nonroot & flag) || capable(CAP_NET_ADMIN);
}

// Gives the sock room for as many groups as its protocol has now. It has to run before the group
// bits are touched, as a fresh sock has no array at all. The array does not shrink, and calling
// again without growth changes nothing.
int netlink_realloc_groups(struct sock *sk)
{
	netlink_sock *nlk = nlk_sk(sk);
	int err = 0;
	netlink_table_grab();
	unsigned int groups = nl_table[sk->sk_protocol].groups;
	if (!nl_table[sk->sk_protocol].registered) {
		err = -ENOENT;
		goto out;
	}
	if (nlk->ngroups >= groups)
		goto out;
	{
		auto *new_groups = (unsigned long *)krealloc(nlk->groups, BITS_TO_LONGS(groups) * sizeof(long), GFP_ATOMIC);
		if (!new_groups) {
			err = -ENOMEM;
			goto out;
		}
		// krealloc leaves the added part unset, and stray bits there would read as memberships.
		// Going from 32 to 100 groups with 64-bit longs means 1 long becomes 2, so 8 bytes are
		// cleared.
		memset((char *)new_groups + BITS_TO_LONGS(nlk->ngroups) * sizeof(long), 0,
		       (BITS_TO_LONGS(groups) - BITS_TO_LONGS(nlk->ngroups)) * sizeof(long));
		nlk->groups = new_groups;
		nlk->ngroups = groups;
	}
out:
	netlink_table_ungrab();
	return err;
}

// Runs when the sock's last reference goes. netlink_release already ends a running dump, so a
// callback found here was left on the sock afterwards, by a dump started while someone else still
// held a reference.
void netlink_sock_destruct(struct sock *sk)
{
	netlink_sock *nlk = nlk_sk(sk);
	netlink_callback *&cb = netlink_cb_dying(nlk);
	if (cb) {
		if (cb->done)
			cb->done(cb);
		kfree_skb(cb->skb);
		kfree(cb);
		cb = nullptr;
	}
	skb_queue_purge(&sk->sk_receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
		return;
	}
	WARN_ON_AT(atomic_read(&sk->sk_rmem_alloc), "net/netlink/af_netlink", __LINE__);
	WARN_ON_AT(atomic_read(&sk->sk_wmem_alloc), "net/netlink/af_netlink", __LINE__);
	// netlink_release frees the groups and clears the pointer, so one still set here means the
	// sock was freed without going through it.
	WARN_ON_AT(netlink_groups_unlisted(nlk), "net/netlink/af_netlink", __LINE__);
}

// Installed on kernel sockets, whose messages go straight to netlink_rcv. Being called means
// something was queued on one, where nobody would read it.
void netlink_data_ready(struct sock *, int) { BUG(); }

proto netlink_proto = {
	.name = "NETLINK",
	.owner = nullptr,
	.obj_size = sizeof(netlink_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = {},
};

}
extern "C" const socket_ops netlink_ops;
namespace {

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol)
{
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	netlink_sock *nlk = nlk_sk(sk);
	// A mutex passed in belongs to the protocol's owner and must be initialised already; only the
	// sock's own one is set up here.
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		nlk->cb_mutex = &nlk->cb_def_mutex;
		mutex_init(nlk->cb_mutex);
	}
	init_waitqueue_head(&nlk->wait);
	INIT_HLIST_NODE(&nlk->mc_node);
	INIT_HLIST_NODE(&sk->sk_node);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = (unsigned char)protocol;
	return 0;
}

// Tries the process number first and then the rover. A second socket of the same process on one
// protocol therefore gets a number such as 4294963199 instead of the process number.
int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	// The process's number as its own pid namespace gives it.
	s32 pid = task_pid_vnr(current->group_leader);
	for (;;) {
		netlink_table_grab();
		while (__netlink_lookup(net, sk->sk_protocol, (u32)pid)) {
			pid = rover;
			// Past the most negative number the count starts over;
			// decrementing it would overflow.
			rover = rover == INT_MIN ? ROVER_START : rover - 1;
		}
		netlink_table_ungrab();
		// The table is let go between the search and the insert, which grabs it itself. Another
		// socket may take the number in that gap, and the loop then searches again.
		int err = netlink_insert(sk, net, (u32)pid);
		if (err == -EADDRINUSE)
			continue;
		// Another thread bound the socket meanwhile.
		if (err == -EBUSY)
			err = 0;
		return err;
	}
}

void netlink_overrun(struct sock *sk)
{
	netlink_sock *nlk = nlk_sk(sk);
	if (!test_bit(NETLINK_RECV_NO_ENOBUFS, &nlk->flags)) {
		// test_and_set_bit lets the error through once per spell of congestion; the mark stays
		// until netlink_rcv_wake finds the queue empty. The drop count below rises for every loss,
		// even with the error turned off.
		if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

void netlink_rcv_wake(struct sock *sk)
{
	netlink_sock *nlk = nlk_sk(sk);
	// The congestion mark goes only when the queue is fully drained, not as soon as usage falls
	// below the limit. Until then senders stay asleep and broadcasts skip this sock.
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(NETLINK_CONGESTED, &nlk->state);
	if (!test_bit(NETLINK_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

// Returns the sock with a reference held, or an ERR_PTR, never null. An absent receiver and one
// connected to somebody else give the same error.
struct sock *netlink_getsockbypid(struct sock *ssk, u32 pid)
{
	struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, pid);
	if (!sock)
		return ERR_PTR(-ECONNREFUSED);
	// A connected socket takes only what its peer sends.
	netlink_sock *nlk = nlk_sk(sock);
	if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_pid != nlk_sk(ssk)->pid) {
		sock_put(sock);
		return ERR_PTR(-ECONNREFUSED);
	}
	return sock;
}

// Gives back unused tail room of a buffer that wastes more than half.
sk_buff *netlink_trim(sk_buff *skb, gfp_t allocation)
{
	// Takes over the caller's reference and returns the buffer to use from then on. With truesize
	// 4096, 1500 unused bytes are kept (3000 is less than 4096) and 2100 lead to a copy. Failing
	// to allocate is not an error: the untrimmed buffer goes on.
	int delta = (int)(skb->end - skb->tail);
	// A copy would lose the 32-bit companion a message may carry.
	if (skb_is_nonlinear(skb) || skb_shinfo(skb)->frag_list || delta * 2 < (int)skb->truesize)
		return skb;
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, allocation);
		if (!nskb)
			return skb;
		kfree_skb(skb);
		skb = nskb;
	}
	sk_buff *copy = skb_copy_expand(skb, skb_headroom(skb), 0, allocation);
	if (!copy)
		return skb;
	memcpy(copy->cb, skb->cb, sizeof(skb->cb));
	kfree_skb(skb);
	return copy;
}

int netlink_unicast_kernel(struct sock *sk, sk_buff *skb)
{
	int ret = -ECONNREFUSED;
	netlink_sock *nlk = nlk_sk(sk);
	if (nlk->netlink_rcv) {
		// The length is read before the handler runs, because a handler such as netlink_rcv_skb
		// pulls the messages off the buffer as it works through them.
		ret = (int)skb->len;
		skb_set_owner_r(skb, sk);
		// Runs in the sender's own context, so the request has been handled by the time the send
		// returns. The reference to skb is dropped right after; a handler that needs it longer
		// takes its own, as netlink_dump_start does.
		nlk->netlink_rcv(skb);
	}
	kfree_skb(skb);
	sock_put(sk);
	return ret;
}

// Carried from receiver to receiver during one broadcast. skb2 is a spare clone: a receiver that
// takes it or spoils it sets it to null, and one skipped by tx_filter leaves it for the next.
// failure stays set after a failed clone, while delivery_failure is set only on behalf of
// receivers that asked for send errors.
struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 pid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	sk_buff *skb, *skb2;
	int (*tx_filter)(struct sock *dsk, sk_buff *skb, void *data);
	void *tx_data;
};

// 0 on delivery, -1 when the receiver has no room; congestion is the
// receiver now being over its buffer.
int netlink_broadcast_deliver(struct sock *sk, sk_buff *skb, int *congested)
{
	netlink_sock *nlk = nlk_sk(sk);
	// The test looks at what is charged already, not at this packet, so one packet may go over the
	// limit. With a limit of 1000 and 900 in use, a packet charged at 300 is queued, usage becomes
	// 1200 and congested is set to 1.
	if (atomic_read(&sk->sk_rmem_alloc) <= sk_rcvbuf_hint(sk) && !test_bit(NETLINK_CONGESTED, &nlk->state)) {
		skb_set_owner_r(skb, sk);
		skb_queue_tail(&sk->sk_receive_queue, skb);
		sk->sk_data_ready(sk, (int)skb->len);
		*congested = atomic_read(&sk->sk_rmem_alloc) > sk_rcvbuf_hint(sk);
		return 0;
	}
	return -1;
}

void do_one_broadcast(struct sock *sk, netlink_broadcast_data *p) __requires_shared(nl_table_lock)
{
	netlink_sock *nlk = nlk_sk(sk);
	if (p->exclude_sk == sk)
		return;
	// Skips the addressee pid, which the unicast path serves, and non-members. Group 0 wraps to
	// the largest unsigned value here and so matches nobody.
	if (nlk->pid == p->pid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	if (!net_eq(sock_net(sk), p->net))
		return;
	// After one failed clone no more are tried: the remaining members are told of the loss
	// instead.
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	sock_hold(sk);
	// Every receiver gets a clone, never the packet itself: its socket
	// filter may cut its copy short, and a cut made on the packet would
	// reach every clone made from it for the receivers after it.
	if (!p->skb2)
		p->skb2 = skb_clone(p->skb, p->allocation);
	if (!p->skb2) {
		netlink_overrun(sk);
		p->failure = 1;
		if (test_bit(NETLINK_BROADCAST_SEND_ERROR, &nlk->flags))
			p->delivery_failure = 1;
	} else if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
		// skipped by the sender's filter: the copy serves the next one
	} else if (sk_filter(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
	} else {
		int congested = 0;
		if (netlink_broadcast_deliver(sk, p->skb2, &congested) < 0) {
			netlink_overrun(sk);
			if (test_bit(NETLINK_BROADCAST_SEND_ERROR, &nlk->flags))
				p->delivery_failure = 1;
			// This receiver's filter may have cut the copy.
			kfree_skb(p->skb2);
			p->skb2 = nullptr;
		} else {
			p->congested |= congested;
			p->delivered = 1;
			p->skb2 = nullptr;
		}
	}
	sock_put(sk);
}

int netlink_getsockopt_int(char *optval, int *optlen, int val)
{
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < (int)sizeof(int))
		return -EINVAL;
	// The value is written back as a full int and the length is set to 4, however large a buffer
	// the caller offered.
	len = sizeof(int);
	if (put_user(len, optlen) || copy_to_user(optval, &val, sizeof(val)))
		return -EFAULT;
	return 0;
}

void netlink_destroy_callback(netlink_callback *cb)
{
	kfree_skb(cb->skb);
	kfree(cb);
}

// Produces the next piece of the running dump, called once at the start and then from
// netlink_recvmsg as the reader makes room. The dump function's result steers it: a positive value
// means more may follow, and zero or a negative value ends the dump.
int netlink_dump(struct sock *sk)
{
	netlink_sock *nlk = nlk_sk(sk);
	int len, err = -ENOBUFS;
	mutex_lock(nlk->cb_mutex);
	netlink_callback *cb = nlk->cb;
	sk_buff *skb;
	nlmsghdr *nlh;
	// The caller's look at the callback was made without the mutex, so the dump may have ended
	// since.
	if (!cb) {
		err = -EINVAL;
		goto errout;
	}
	skb = sock_rmalloc(sk, NLMSG_GOODSIZE, 0, GFP_KERNEL);
	if (!skb)
		goto errout;
	memset(&NETLINK_CB(skb), 0, sizeof(netlink_skb_parms));
	len = cb->dump(skb, cb);
	// The callback stays on the sock for the next piece. The mutex protects the callback, not the
	// queue, so it can be dropped before queueing.
	if (len > 0) {
		mutex_unlock(nlk->cb_mutex);
		if (sk_filter(sk, skb)) {
			kfree_skb(skb);
		} else {
			skb_queue_tail(&sk->sk_receive_queue, skb);
			sk->sk_data_ready(sk, (int)skb->len);
		}
		return 0;
	}
	// The closing message goes behind whatever the last call wrote, with the pid and sequence
	// number of the request so that the reader can pair them. Its payload is the final result,
	// which is how an error in mid-dump reaches the reader.
	nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
	// No room for the closing message: this piece is thrown away but the callback stays, so the
	// dump is not over and a later read calls it again.
	if (!nlh) {
		kfree_skb(skb);
		goto errout;
	}
	memcpy(nlmsg_data(nlh), &len, sizeof(len));
	if (sk_filter(sk, skb)) {
		kfree_skb(skb);
	} else {
		skb_queue_tail(&sk->sk_receive_queue, skb);
		sk->sk_data_ready(sk, (int)skb->len);
	}
	if (cb->done)
		cb->done(cb);
	// Cleared under the mutex before the callback is freed, so that netlink_release and another
	// netlink_dump cannot pick it up.
	nlk->cb = nullptr;
	mutex_unlock(nlk->cb_mutex);
	netlink_destroy_callback(cb);
	return 0;
errout:
	mutex_unlock(nlk->cb_mutex);
	return err;
}

} // namespace

extern "C" {

int netlink_release(struct socket *sock);
int netlink_bind(struct socket *sock, sockaddr *addr, int addr_len);
int netlink_connect(struct socket *sock, sockaddr *addr, int alen, int flags);
int netlink_getname(struct socket *sock, sockaddr *addr, int *addr_len, int peer);
int netlink_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int netlink_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int netlink_sendmsg(kiocb *kiocb, struct socket *sock, msghdr *msg, size_t len);
int netlink_recvmsg(kiocb *kiocb, struct socket *sock, msghdr *msg, size_t len, int flags);

kernel_cap_t *netlink_skb_eff_cap(sk_buff *skb) { return &NETLINK_CB(skb).eff_cap; }

int netlink_create(struct net *net, struct socket *sock, int protocol)
{
	module *mod = nullptr;
	struct mutex *cb_mutex;
	int err = 0;

	sock->state = SS_UNCONNECTED;
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;

	netlink_lock_table();
	// The hold has to be dropped around the module load: a module that registers its protocol goes
	// through netlink_kernel_create, which grabs the table and would wait for this very hold.
	if (!nl_table[protocol].registered) {
		netlink_unlock_table();
		(void)request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
		netlink_lock_table();
	}
	// Tested again, since the load may have failed. The module reference is taken while the table
	// is held, so the entry cannot be cleared in between; netlink_release gives it back.
	if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
		mod = nl_table[protocol].module;
	else
		err = -EPROTONOSUPPORT;
	cb_mutex = nl_table[protocol].cb_mutex;
	netlink_unlock_table();
	if (err < 0)
		return err;

	err = __netlink_create(net, sock, cb_mutex, protocol);
	if (err < 0) {
		module_put(mod);
		return err;
	}
	sock_prot_inuse_add(net, &netlink_proto, 1);
	nlk_sk(sock->sk)->module = mod;
	nlk_sk(sock->sk)->opener_cap = current_cred()->cap_effective;
	return 0;
}

// Takes the socket apart in a fixed order: out of the hash and mc_list first, so that no new
// sender finds it, then the dump, the blocked senders, the notifier and the protocol's table
// entry, and the sock's reference last. A sender that looked it up earlier may still hold one, so
// the memory can outlive this call.
int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	netlink_remove(sk);
	sock_orphan(sk);
	netlink_sock *nlk = nlk_sk(sk);

	mutex_lock(nlk->cb_mutex);
	// Taken off the sock under the mutex, which waits for a dump step in progress; after that this
	// function alone owns the callback and can end it without the lock.
	netlink_callback *cb = nlk->cb;
	nlk->cb = nullptr;
	mutex_unlock(nlk->cb_mutex);
	if (cb) {
		if (cb->done)
			cb->done(cb);
		netlink_destroy_callback(cb);
	}

	sock->sk = nullptr;
	// Senders asleep in netlink_attachskb wake, drop their reference and look the pid up again,
	// which now fails with -ECONNREFUSED.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);

	// Sockets that were never bound, and kernel sockets with their pid of 0, send no notice.
	if (nlk->pid) {
		netlink_notify n = {sock_net(sk), (int)nlk->pid, sk->sk_protocol};
		atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
	}
	module_put(nlk->module);

	netlink_table_grab();
	if (netlink_is_kernel(sk)) {
		netlink_table *tbl = &nl_table[sk->sk_protocol];
		BUG_ON(tbl->registered == 0);
		// The last kernel socket takes the shared state with it. netlink_has_listeners may still
		// be reading the mask without the table lock, so it is unhooked first and freed after a
		// grace period.
		if (--tbl->registered == 0) {
			unsigned long *old = tbl->listeners;
			tbl->listeners = nullptr;
			if (old)
				call_rcu(&listeners_head(old)->rcu, listeners_free_rcu);
			tbl->module = nullptr;
			tbl->cb_mutex = nullptr;
		}
	} else if (nlk->subscriptions) {
		// The sock is already off mc_list, so the rebuild drops the groups that it alone was
		// listening to.
		netlink_update_listeners(sk);
	}
	netlink_table_ungrab();

	kfree(netlink_groups_unlisted(nlk));
	netlink_groups_unlisted(nlk) = nullptr;
	if (!netlink_is_kernel(sk))
		sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	sock_put(sk);
	return 0;
}

int netlink_bind(struct socket *sock, sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (sockaddr_nl *)addr;
	int err;

	// The address must hold all its fields.
	if (addr_len < (int)sizeof(sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	if (nladdr->nl_groups) {
		if (!netlink_capable(sock, NL_NONROOT_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}
	// A bound socket can be bound again to change its groups, but its port id is fixed: another
	// nl_pid, even 0, is refused.
	if (nlk->pid) {
		if (nladdr->nl_pid != nlk->pid)
			return -EINVAL;
	} else {
		err = nladdr->nl_pid ? netlink_insert(sk, net, nladdr->nl_pid) : netlink_autobind(sock);
		if (err)
			return err;
	}
	// With no groups asked for and none set in the low 32, the table need not be grabbed. It also
	// means that groups is known to exist below.
	if (!nladdr->nl_groups) {
		read_lock(&nl_table_lock);
		bool none = nlk->groups == nullptr || !(u32)nlk->groups[0];
		read_unlock(&nl_table_lock);
		if (none)
			return 0;
	}

	netlink_table_grab();
	// Bind replaces the low 32 groups only, so the count changes by the difference there. A sock
	// in groups 1, 2 and 40 has count 3; binding mask 0x4 gives 3 + 1 - 2 = 2, for groups 3 and
	// 40.
	netlink_update_subscriptions(sk, nlk->subscriptions + __builtin_popcount(nladdr->nl_groups) -
						 __builtin_popcount((u32)nlk->groups[0]));
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | nladdr->nl_groups;
	netlink_update_listeners(sk);
	netlink_table_ungrab();
	return 0;
}

int netlink_connect(struct socket *sock, sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (sockaddr_nl *)addr;
	int err = 0;

	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	// Undoes an earlier connect: the sock takes messages from any sender again and has no default
	// destination.
	if (addr->sa_family == AF_UNSPEC) {
		sk->sk_state = 0;
		nlk->dst_pid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_groups && !netlink_capable(sock, NL_NONROOT_SEND))
		return -EPERM;
	if (!nlk->pid)
		err = netlink_autobind(sock);
	if (err == 0) {
		sk->sk_state = NETLINK_CONNECTED;
		nlk->dst_pid = nladdr->nl_pid;
		// A connected socket sends to one group, the lowest one set: mask 0x6 gives group 2, and
		// an empty mask gives 0.
		nlk->dst_group = (u32)__builtin_ffs((int)nladdr->nl_groups);
	}
	return err;
}

int netlink_getname(struct socket *sock, sockaddr *addr, int *addr_len, int peer)
{
	struct sock *sk = sock->sk;
	netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (sockaddr_nl *)addr;
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	*addr_len = sizeof(*nladdr);
	if (peer) {
		nladdr->nl_pid = nlk->dst_pid;
		// Only the group number was kept by connect, so a mask of 0x6 given there comes back as
		// 0x2.
		nladdr->nl_groups = nl_group_mask(nlk->dst_group);
	} else {
		nladdr->nl_pid = nlk->pid;
		read_lock(&nl_table_lock);
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
		read_unlock(&nl_table_lock);
	}
	return 0;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	netlink_sock *nlk = nlk_sk(sk);
	unsigned int val = 0;
	int err;

	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// A value shorter than an int is not read and leaves val at 0. That turns the flag options off
	// and makes the membership options fail with -EINVAL.
	if (optlen >= sizeof(int) && get_user(val, (unsigned int *)optval))
		return -EFAULT;

	switch (optname) {
	case NETLINK_PKTINFO:
		if (val)
			set_bit(NETLINK_RECV_PKTINFO, &nlk->flags);
		else
			clear_bit(NETLINK_RECV_PKTINFO, &nlk->flags);
		return 0;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_capable(sock, NL_NONROOT_RECV))
			return -EPERM;
		err = netlink_realloc_groups(sk);
		if (err)
			return err;
		netlink_table_grab();
		// Groups count from 1, so val 1 is bit 0. The check sits inside the table hold because
		// ngroups is guarded by it.
		if (!val || val - 1 >= nlk->ngroups) {
			netlink_table_ungrab();
			return -EINVAL;
		}
		int old = test_bit(val - 1, nlk->groups) ? 1 : 0;
		int subscribe = optname == NETLINK_ADD_MEMBERSHIP;
		// Subtracting the old membership keeps the count right on repeats: joining a group twice
		// adds 1 - 1 = 0, and leaving one that was not joined adds 0 - 0.
		netlink_update_subscriptions(sk, nlk->subscriptions + subscribe - old);
		if (subscribe)
			__set_bit(val - 1, nlk->groups);
		else
			__clear_bit(val - 1, nlk->groups);
		netlink_update_listeners(sk);
		netlink_table_ungrab();
		return 0;
	}
	case NETLINK_BROADCAST_ERROR:
		if (val)
			set_bit(NETLINK_BROADCAST_SEND_ERROR, &nlk->flags);
		else
			clear_bit(NETLINK_BROADCAST_SEND_ERROR, &nlk->flags);
		return 0;
	case NETLINK_NO_ENOBUFS:
		if (val) {
			set_bit(NETLINK_RECV_NO_ENOBUFS, &nlk->flags);
			// The mark may have been set before the option was, so it is cleared here and the
			// senders waiting on it are let go.
			clear_bit(NETLINK_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			clear_bit(NETLINK_RECV_NO_ENOBUFS, &nlk->flags);
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	netlink_sock *nlk = nlk_sk(sock->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	switch (optname) {
	case NETLINK_PKTINFO:
		return netlink_getsockopt_int(optval, optlen, test_bit(NETLINK_RECV_PKTINFO, &nlk->flags) ? 1 : 0);
	case NETLINK_BROADCAST_ERROR:
		return netlink_getsockopt_int(optval, optlen, test_bit(NETLINK_BROADCAST_SEND_ERROR, &nlk->flags) ? 1 : 0);
	case NETLINK_NO_ENOBUFS:
		return netlink_getsockopt_int(optval, optlen, test_bit(NETLINK_RECV_NO_ENOBUFS, &nlk->flags) ? 1 : 0);
	default:
		return -ENOPROTOOPT;
	}
}

// Charges skb to the receiver or waits for room. 0 means charged, with both references still held.
// 1 means it slept: the sock reference is gone but skb is kept, so the caller must look the
// receiver up again. On a negative result both are gone.
int netlink_attachskb(struct sock *sk, sk_buff *skb, long *timeo, struct sock *ssk)
{
	netlink_sock *nlk = nlk_sk(sk);
	if (atomic_read(&sk->sk_rmem_alloc) > sk_rcvbuf_hint(sk) || test_bit(NETLINK_CONGESTED, &nlk->state)) {
		DECLARE_WAITQUEUE(wait, current);
		if (!*timeo) {
			// Only messages from the kernel count as an overrun for the receiver. A user's sender
			// learns of the full buffer through -EAGAIN and can try again.
			if (!ssk || netlink_is_kernel(ssk))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&nlk->wait, &wait);
		// Tested again once the task is on the wait queue. Room made since the first test would
		// otherwise go unnoticed, and the sender would sleep with nobody to wake it.
		if ((atomic_read(&sk->sk_rmem_alloc) > sk_rcvbuf_hint(sk) || test_bit(NETLINK_CONGESTED, &nlk->state)) &&
		    !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nlk->wait, &wait);
		sock_put(sk);
		if (signal_pending(current)) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	skb_set_owner_r(skb, sk);
	return 0;
}

int netlink_sendskb(struct sock *sk, sk_buff *skb)
{
	// Read before queueing, because a reader may take the buffer and free it as soon as it is on
	// the queue.
	int len = (int)skb->len;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk, len);
	sock_put(sk);
	return len;
}

void netlink_detachskb(struct sock *sk, sk_buff *skb)
{
	kfree_skb(skb);
	sock_put(sk);
}

// Uses up skb whatever the outcome and returns the length sent or a negative error. Each pass
// looks the receiver up anew, since it may have closed while this sender slept; timeo carries the
// time left, so retries do not extend the total wait.
int netlink_unicast(struct sock *ssk, sk_buff *skb, u32 pid, int nonblock)
{
	skb = netlink_trim(skb, GFP_KERNEL);
	long timeo = sock_sndtimeo(ssk, nonblock);
	for (;;) {
		struct sock *sk = netlink_getsockbypid(ssk, pid);
		if (IS_ERR(sk)) {
			kfree_skb(skb);
			return (int)PTR_ERR(sk);
		}
		if (netlink_is_kernel(sk))
			return netlink_unicast_kernel(sk, skb);
		if (sk_filter(sk, skb)) {
			// A message that the receiver's filter rejects counts as sent, so the sender cannot
			// tell the difference.
			int err = (int)skb->len;
			kfree_skb(skb);
			sock_put(sk);
			return err;
		}
		int err = netlink_attachskb(sk, skb, &timeo, ssk);
		if (err == 1)
			continue;
		if (err)
			return err;
		return netlink_sendskb(sk, skb);
	}
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	BUG_ON(!netlink_is_kernel(sk));
	int res = 0;
	rcu_read_lock();
	// The count first: a mask grows before the count does, so the mask
	// read after it holds at least that many groups.
	unsigned int groups = READ_ONCE(nl_table[sk->sk_protocol].groups);
	smp_rmb();
	unsigned long *listeners = rcu_dereference(nl_table[sk->sk_protocol].listeners);
	// Group 0 wraps to a huge number and fails the range test, giving 0. The answer is a hint: a
	// subscriber may come or go right after it.
	if (listeners && group - 1 < groups)
		res = test_bit(group - 1, listeners);
	rcu_read_unlock();
	return res;
}

int netlink_broadcast_filtered(struct sock *ssk, sk_buff *skb, u32 pid, u32 group, gfp_t allocation,
			       int (*filter)(struct sock *dsk, sk_buff *skb, void *data), void *filter_data)
{
	netlink_broadcast_data info = {};
	skb = netlink_trim(skb, allocation);
	info.exclude_sk = ssk;
	info.net = sock_net(ssk);
	info.pid = pid;
	info.group = group;
	info.allocation = allocation;
	info.skb = skb;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	// Holds the table by the count, not the lock, so the clones made during the walk may sleep if
	// allocation allows it. Subscriptions cannot change until the walk ends.
	netlink_lock_table();
	for (hlist_node *n = nl_table[ssk->sk_protocol].mc_list.first; n; n = n->next)
		do_one_broadcast(&container_of(n, netlink_sock, mc_node)->sk, &info);
	netlink_unlock_table();

	consume_skb(skb);
	// A loss at a receiver that set NETLINK_BROADCAST_ERROR outweighs deliveries to others.
	// Otherwise one delivery is enough for 0, and -ESRCH means that nobody took the message.
	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	consume_skb(info.skb2);
	if (info.delivered) {
		// Gives receivers that are now over their limit a chance to run and read, when the caller
		// is allowed to sleep and is not a real-time task.
		if (info.congested && (allocation & __GFP_WAIT) && !rt_task(current))
			yield();
		return 0;
	}
	return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, sk_buff *skb, u32 pid, u32 group, gfp_t allocation)
{
	return netlink_broadcast_filtered(ssk, skb, pid, group, allocation, nullptr, nullptr);
}

void netlink_set_err(struct sock *ssk, u32 pid, u32 group, int code)
{
	read_lock(&nl_table_lock);
	for (hlist_node *n = nl_table[ssk->sk_protocol].mc_list.first; n; n = n->next) {
		netlink_sock *nlk = container_of(n, netlink_sock, mc_node);
		struct sock *sk = &nlk->sk;
		if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->pid == pid)
			continue;
		if (group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		// code is a negative errno, such as -ENOBUFS, while sk_err holds the positive value.
		sk->sk_err = -code;
		sk->sk_error_report(sk);
	}
	read_unlock(&nl_table_lock);
}

int netlink_sendmsg(kiocb *, struct socket *sock, msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	netlink_sock *nlk = nlk_sk(sk);
	auto *addr = (sockaddr_nl *)msg->msg_name;
	u32 dst_pid, dst_group;
	sk_buff *skb;
	int err;
	scm_cookie scm;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	err = scm_send(sock, msg, &scm);
	if (err < 0)
		return err;

	if (msg->msg_namelen) {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(sockaddr_nl) || addr->nl_family != AF_NETLINK)
			goto out;
		dst_pid = addr->nl_pid;
		// One group per message: of several bits set in the address the lowest is used.
		dst_group = (u32)__builtin_ffs((int)addr->nl_groups);
		err = -EPERM;
		if (dst_group && !netlink_capable(sock, NL_NONROOT_SEND))
			goto out;
	} else {
		dst_pid = nlk->dst_pid;
		dst_group = nlk->dst_group;
	}

	// The receiver needs a port id to answer to, so an unbound sender is given one before the
	// message is built.
	if (!nlk->pid) {
		err = netlink_autobind(sock);
		if (err)
			goto out;
	}

	err = -EMSGSIZE;
	if (len > (size_t)sk_sndbuf_hint(sk) - 32)
		goto out;
	err = -ENOBUFS;
	skb = alloc_skb((unsigned)len, GFP_KERNEL);
	if (!skb)
		goto out;
	memset(&NETLINK_CB(skb), 0, sizeof(netlink_skb_parms));
	// The sender's id comes from the socket, not from anything the caller wrote, so replies and
	// dumps go to this socket.
	NETLINK_CB(skb).pid = nlk->pid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).creds = scm.creds;
	NETLINK_CB(skb).loginuid = (u32)-1;
	NETLINK_CB(skb).sessionid = (u32)-1;
	security_task_getsecid(current, &NETLINK_CB(skb).sid);

	err = -EFAULT;
	if (memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len)) {
		kfree_skb(skb);
		goto out;
	}
	err = security_netlink_send(sk, skb);
	if (err) {
		kfree_skb(skb);
		goto out;
	}
	NETLINK_CB(skb).eff_cap = cap_intersect(NETLINK_CB(skb).eff_cap, nlk->opener_cap);
	if (dst_group) {
		// The broadcast and the unicast below each use up one reference, so a second one is
		// needed. The unicast follows even for a group message, and its result is the one
		// returned.
		atomic_inc(&skb->users);
		(void)netlink_broadcast(sk, skb, dst_pid, dst_group, GFP_KERNEL);
	}
	err = netlink_unicast(sk, skb, dst_pid, msg->msg_flags & MSG_DONTWAIT);
out:
	scm_destroy(&scm);
	return err;
}

int netlink_recvmsg(kiocb *, struct socket *sock, msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	netlink_sock *nlk = nlk_sk(sk);
	int noblock = flags & MSG_DONTWAIT;
	int copied = 0, err;
	scm_cookie scm = {};

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb)
		goto out;

	{
		// A message carrying a companion in the 32-bit layout (wireless
		// events) gives that companion to a 32-bit receiver.
		sk_buff *data_skb = skb;
		if ((flags & MSG_CMSG_COMPAT) && skb_shinfo(skb)->frag_list)
			data_skb = skb_shinfo(skb)->frag_list;
		msg->msg_namelen = 0;
		copied = (int)data_skb->len;
		// A 100-byte message read into 60 bytes copies 60 and sets MSG_TRUNC in msg_flags; the
		// rest is lost. The call returns 60, or 100 when the caller itself passed MSG_TRUNC.
		if ((size_t)copied > len) {
			copied = (int)len;
			msg->msg_flags |= MSG_TRUNC;
		}
		err = skb_copy_datagram_iovec(data_skb, 0, msg->msg_iov, copied);
		if (flags & MSG_TRUNC)
			copied = (int)data_skb->len;
	}

	if (msg->msg_name) {
		auto *addr = (sockaddr_nl *)msg->msg_name;
		addr->nl_family = AF_NETLINK;
		addr->nl_pad = 0;
		addr->nl_pid = NETLINK_CB(skb).pid;
		addr->nl_groups = nl_group_mask(NETLINK_CB(skb).dst_group);
		msg->msg_namelen = sizeof(*addr);
	}
	if (test_bit(NETLINK_RECV_PKTINFO, &nlk->flags)) {
		nl_pktinfo info = {NETLINK_CB(skb).dst_group};
		(void)put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
	}
	// Kernel messages carry zero credentials: pid 0, uid 0, gid 0.
	scm.creds = *NETLINK_CREDS(skb);
	skb_free_datagram(sk, skb);

	// The next piece of a dump is made only once the queue is down to half the buffer, so a long
	// dump keeps pace with its reader. With a limit of 100000 that is at 50000 or less.
	if (netlink_cb_snapshot(nlk) && atomic_read(&sk->sk_rmem_alloc) <= sk_rcvbuf_hint(sk) / 2)
		(void)netlink_dump(sk);

	scm_recv(sock, msg, &scm, flags);
out:
	// Reached on failure as well, so that senders are woken whenever the queue allows it.
	netlink_rcv_wake(sk);
	return err ? err : copied;
}

// Creates the kernel's end of a protocol, bound to pid 0, and returns null on any failure. input
// is called for messages sent to it. A second kernel socket with the same namespace and unit
// fails, because netlink_insert finds pid 0 taken.
struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups, void (*input)(sk_buff *skb),
				   struct mutex *cb_mutex, module *mod)
{
	struct socket *sock;
	unsigned long *listeners = nullptr;

	BUG_ON(!nl_table);
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, cb_mutex, unit) < 0)
		goto out_sock_release_nosk;
	{
		struct sock *sk = sock->sk;
		// The bind address carries a 32-bit group mask, so there are at least that many groups to
		// match it.
		if (groups < 32)
			groups = 32;
		listeners = listeners_alloc(groups, GFP_KERNEL);
		if (!listeners)
			goto out_sock_release;

		sk->sk_data_ready = netlink_data_ready;
		if (input)
			nlk_sk(sk)->netlink_rcv = input;
		if (netlink_insert(sk, net, 0))
			goto out_sock_release;

		netlink_sock *nlk = nlk_sk(sk);
		set_bit(NETLINK_KERNEL_SOCKET, &nlk->flags);

		netlink_table_grab();
		// The first kernel socket of the protocol sets the shared state. Later ones, for other
		// namespaces, discard their own mask and are only counted, so their groups, cb_mutex and
		// mod do not change the entry.
		if (!nl_table[unit].registered) {
			nl_table[unit].groups = groups;
			rcu_assign_pointer(nl_table[unit].listeners, listeners);
			nl_table[unit].cb_mutex = cb_mutex;
			nl_table[unit].module = mod;
			nl_table[unit].registered = 1;
		} else {
			listeners_free(listeners);
			nl_table[unit].registered++;
		}
		netlink_table_ungrab();
		// A namespace's own kernel sockets do not keep it alive.
		put_net(sock_net(sk));
		return sk;
	}

out_sock_release:
	// Not yet a kernel socket: it still holds its namespace, and its
	// release counts it out of the in-use figure as it does a user's.
	listeners_free(listeners);
	sock_prot_inuse_add(sock_net(sock->sk), &netlink_proto, 1);
	sock_release(sock);
	return nullptr;

out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}

// Accepts null. sock_release leads back to netlink_release, which counts the kernel socket out of
// its table entry.
void netlink_kernel_release(struct sock *sk)
{
	if (!sk || !sk_socket_owned(sk))
		return;
	// The namespace may be going: the release runs in the initial one.
	if (!maybe_get_net(sock_net(sk)))
		sk->sk_net = get_net(&init_net);
	sock_release(sk_socket_owned(sk));
}

// The caller must hold the table. The count changes at once, but members' own arrays grow only
// when they next join a group or bind with one.
int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	netlink_table *tbl = &nl_table[sk->sk_protocol];
	if (groups < 32)
		groups = 32;
	// A new mask is needed only when the count passes into another long: with 64-bit longs, 32 to
	// 60 groups fits in place, while 32 to 70 needs a second long.
	if (BITS_TO_LONGS(tbl->groups) < BITS_TO_LONGS(groups)) {
		unsigned long *n = listeners_alloc(groups, GFP_ATOMIC);
		if (!n)
			return -ENOMEM;
		unsigned long *old = tbl->listeners;
		if (old)
			memcpy(n, old, BITS_TO_LONGS(tbl->groups) * sizeof(long));
		rcu_assign_pointer(tbl->listeners, n);
		if (old)
			call_rcu(&listeners_head(old)->rcu, listeners_free_rcu);
	}
	// Pairs with the smp_rmb in netlink_has_listeners: whoever sees the new count also sees a mask
	// long enough for it.
	smp_wmb();
	WRITE_ONCE(tbl->groups, groups);
	return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
	netlink_table_grab();
	int err = __netlink_change_ngroups(sk, groups);
	netlink_table_ungrab();
	return err;
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group) __requires(nl_table_lock)
{
	netlink_table *tbl = &nl_table[ksk->sk_protocol];
	hlist_node *n = tbl->mc_list.first;
	while (n) {
		// Read first, because losing its last group takes the sock off this list and resets the
		// node.
		hlist_node *next = n->next;
		netlink_sock *nlk = container_of(n, netlink_sock, mc_node);
		if (group - 1 < nlk->ngroups && test_bit(group - 1, nlk->groups)) {
			__clear_bit(group - 1, nlk->groups);
			netlink_update_subscriptions(&nlk->sk, nlk->subscriptions - 1);
		}
		n = next;
	}
	netlink_update_listeners(ksk);
}

void netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
	netlink_table_grab();
	__netlink_clear_multicast_users(ksk, group);
	netlink_table_ungrab();
}

void netlink_set_nonroot(int protocol, unsigned int flags)
{
	// The unsigned cast turns a negative protocol into a large number, so one comparison covers
	// both ends of the range.
	if ((unsigned)protocol < MAX_LINKS)
		nl_table[protocol].nl_nonroot = flags;
}

struct sock *netlink_getsockbyfilp(struct file *filp)
{
	int err;
	struct socket *sock = sock_from_file(filp, &err);
	if (!sock)
		return ERR_PTR(-ENOTSOCK);
	struct sock *sk = sock->sk;
	if (!sk || sk->sk_family != AF_NETLINK)
		return ERR_PTR(-EINVAL);
	// The caller gets its own reference, independent of the file, and must end it with sock_put.
	sock_hold(sk);
	return sk;
}

// Attaches a dump to the requesting socket and sends its first piece; later ones follow from
// netlink_recvmsg. It returns -EINTR even on success, which netlink_rcv_skb takes as a sign to
// send no acknowledgement.
int netlink_dump_start(struct sock *ssk, sk_buff *skb, const nlmsghdr *nlh,
		       int (*dump)(sk_buff *skb, netlink_callback *), int (*done)(netlink_callback *))
{
	auto *cb = (netlink_callback *)kzalloc(sizeof(netlink_callback), GFP_KERNEL);
	if (!cb)
		return -ENOBUFS;
	cb->dump = dump;
	cb->done = done;
	cb->nlh = nlh;
	// nlh points into skb, and the dump outlives the handling of this request, so the callback
	// keeps the buffer until netlink_destroy_callback.
	atomic_inc(&skb->users);
	cb->skb = skb;

	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).pid);
	if (!sk) {
		netlink_destroy_callback(cb);
		return -ECONNREFUSED;
	}
	netlink_sock *nlk = nlk_sk(sk);
	mutex_lock(nlk->cb_mutex);
	// One dump per socket at a time: a second request gets -EBUSY until the first has been read to
	// its end.
	if (nlk->cb) {
		mutex_unlock(nlk->cb_mutex);
		netlink_destroy_callback(cb);
		sock_put(sk);
		return -EBUSY;
	}
	nlk->cb = cb;
	mutex_unlock(nlk->cb_mutex);
	(void)netlink_dump(sk);
	sock_put(sk);
	// The request is answered by the dump, not acknowledged.
	return -EINTR;
}

sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	// The cleared control block is what marks a kernel message: pid 0 and zero credentials, unless
	// the caller fills them in.
	sk_buff *skb = alloc_skb((unsigned)nlmsg_total_size((int)payload), flags);
	if (skb)
		memset(&NETLINK_CB(skb), 0, sizeof(netlink_skb_parms));
	return skb;
}

void netlink_ack(sk_buff *in_skb, nlmsghdr *nlh, int err)
{
	size_t payload = sizeof(nlmsgerr);
	// A failure sends the whole request back, a success only its header. For a 36-byte request the
	// payload is 20 + 20 = 40 bytes on failure and 20 on success.
	if (err)
		payload += (size_t)nlmsg_len(nlh);
	sk_buff *skb = nlmsg_new(payload, GFP_KERNEL);
	if (!skb) {
		struct sock *sk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol, NETLINK_CB(in_skb).pid);
		if (sk) {
			// Without memory for the reply the requester would wait in vain, so the loss is raised
			// as an error on its socket.
			sk->sk_err = ENOBUFS;
			sk->sk_error_report(sk);
			sock_put(sk);
		}
		return;
	}
	nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).pid, nlh->nlmsg_seq, NLMSG_ERROR, (int)payload, 0);
	auto *errmsg = (nlmsgerr *)nlmsg_data(rep);
	errmsg->error = err;
	memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
	(void)netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).pid, MSG_DONTWAIT);
}

// Runs the handler over the messages packed into one buffer, pulling each off the front when done.
// A handler's error goes back in an acknowledgement and does not stop the messages after it; the
// function itself returns 0.
int netlink_rcv_skb(sk_buff *skb, int (*cb)(sk_buff *, nlmsghdr *))
{
	while (skb->len >= (unsigned)nlmsg_total_size(0)) {
		auto *nlh = (nlmsghdr *)skb->data;
		int err = 0;
		// A length shorter than the header or longer than what is left makes the next boundary
		// unknown, so the remainder is dropped without a reply.
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		// Non-requests and control types do not reach the handler, but are still acknowledged if
		// they ask for it.
		if (!(nlh->nlmsg_flags & NLM_F_REQUEST) || nlh->nlmsg_type < NLMSG_MIN_TYPE)
			goto ack;
		err = cb(skb, nlh);
		if (err == -EINTR)
			goto skip;
ack:
		if (nlh->nlmsg_flags & NLM_F_ACK || err)
			netlink_ack(skb, nlh, err);
skip:
		// Messages start on 4-byte boundaries, so a length of 18 advances 20. The last one may
		// lack its padding, hence the clamp to what is left.
		unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

int nlmsg_notify(struct sock *sk, sk_buff *skb, u32 pid, unsigned int group, int report, gfp_t flags)
{
	int err = 0;
	if (group) {
		int exclude_pid = 0;
		if (report) {
			// Multicast and unicast each use up one reference. The requester is left out of the
			// multicast because it gets its own copy below, and would otherwise see the message
			// twice.
			atomic_inc(&skb->users);
			exclude_pid = (int)pid;
		}
		err = nlmsg_multicast(sk, skb, (u32)exclude_pid, group, flags);
	}
	if (report) {
		int err2 = nlmsg_unicast(sk, skb, pid);
		// Having no group listeners is no failure when the requester was to be told as well, so
		// the unicast result replaces -ESRCH. Another multicast error is kept.
		if (!err || err == -ESRCH)
			err = err2;
	}
	return err;
}

int netlink_register_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&netlink_chain, nb); }

} // extern "C"

extern "C" const socket_ops netlink_ops = {
	.family = AF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

namespace {

const net_family_ops netlink_family_ops = {
	.family = AF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

int netlink_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops\n");
	// Held across the whole table, which keeps the chains and the groups pointers valid while rows
	// are printed. Only sockets of the reader's namespace are shown.
	read_lock(&nl_table_lock);
	for (int i = 0; i < MAX_LINKS; i++) {
		nl_pid_hash *hash = &nl_table[i].hash;
		for (u32 j = 0; j <= hash->mask; j++) {
			for (hlist_node *n = hash->table[j].first; n; n = n->next) {
				struct sock *s = container_of(n, struct sock, sk_node);
				if (!net_eq(sock_net(s), net))
					continue;
				netlink_sock *nlk = nlk_sk(s);
				// The send count holds no base unit for the sock itself
				// here: it is the bytes charged, as it stands.
				seq_printf(seq, "%p %-3d %-6d %08x %-8d %-8d %p %-8d %-8d\n", s, s->sk_protocol, nlk->pid,
					   nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s),
					   sk_wmem_alloc_get(s), netlink_cb_snapshot(nlk), atomic_read(&s->sk_refcnt),
					   atomic_read(&s->sk_drops));
			}
		}
	}
	read_unlock(&nl_table_lock);
	return 0;
}

int netlink_seq_open(inode *inode, file *file) { return single_open_net(inode, file, netlink_seq_show); }

constexpr file_operations netlink_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netlink_seq_open,
	.release = single_release_net,
};

int netlink_net_init(struct net *net)
{
	if (!proc_net_fops_create(net, "netlink", 0, &netlink_seq_fops))
		return -ENOMEM;
	return 0;
}

void netlink_net_exit(struct net *net) { proc_net_remove(net, "netlink"); }

pernet_operations netlink_net_ops = {
	.list = {},
	.init = netlink_net_init,
	.exit = netlink_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init netlink_proto_init()
{
	int err = proto_register(&netlink_proto, 0);
	if (err != 0)
		return err;
	// Comes before sock_register, because netlink_create indexes nl_table as soon as the family
	// can be used.
	nl_table = (netlink_table *)kzalloc(sizeof(*nl_table) * MAX_LINKS, GFP_KERNEL);
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");

	u32 max_shift = netlink_pid_hash_max_shift(totalram_pages);

	for (int i = 0; i < MAX_LINKS; i++) {
		nl_pid_hash *hash = &nl_table[i].hash;
		// Tables start with a single chain, so mask and shift are 0, and grow through
		// nl_pid_hash_dilute as sockets are bound.
		hash->table = nl_pid_hash_zalloc(sizeof(hlist_head));
		if (!hash->table) {
			while (i-- > 0)
				nl_pid_hash_free(nl_table[i].hash.table, sizeof(hlist_head));
			kfree(nl_table);
			panic("netlink_init: Cannot allocate nl_table\n");
		}
		hash->max_shift = max_shift;
		hash->shift = 0;
		hash->mask = 0;
		hash->rehash_time = jiffies;
	}

	if (sock_register(&netlink_family_ops))
		panic("netlink_init: Cannot register the family\n");
	if (register_pernet_subsys(&netlink_net_ops))
		panic("netlink_init: Cannot register the proc file\n");
	return 0;
}

} // namespace

core_initcall(netlink_proto_init);
