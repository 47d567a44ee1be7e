// Local (Unix-domain) sockets: names in the file system and in the
// abstract space, the socket table, creation and release, listening,
// connecting and accepting, socket pairs, shutdown, polling.
#include "asm/checksum.h"
#include "net/net_namespace.h"
#include "net/unix/af_unix_internal.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/pid.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {
// Serialises every change to the socket table and every name lookup in it. Bind and autobind take
// it inside the socket's readlock, so code holding this spinlock must neither sleep nor go for a
// readlock.
DEFINE_SPINLOCK(unix_table_lock);
// Buckets below UNIX_HASH_SIZE hold bound sockets, placed by name hash XOR type for abstract names
// and by inode number for file system names. The extra last bucket holds sockets that were never
// bound, and lookups do not search it.
hlist_head unix_socket_table[UNIX_HASH_SIZE + 1] __guarded_by(unix_table_lock);
}

namespace {

// Counts live sockets for the limit in unix_create1; the destructor gives the slot back, not the
// release, so a released socket with references left still counts.
atomic64_t unix_nr_socks;

proto unix_proto = {
	.name = "UNIX",
	.owner = nullptr,
	.obj_size = sizeof(unix_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = LIST_HEAD_INIT(unix_proto.node),
};

// Lies just past the ordinary buckets. A file system address carries it as its hash, while its
// socket is listed by inode number, so never use that hash to find the bucket.
constexpr unsigned UNIX_FS_HASH = UNIX_HASH_SIZE;

hlist_head *unix_sockets_unbound() { return &unix_socket_table[UNIX_HASH_SIZE]; }

// Folds the high bits into the low ones before masking. For 0x12345678 the first step gives
// 0x1234444C and the second leaves 0x08 in the low byte, which the mask then trims to the table
// size.
unsigned unix_hash_fold(__wsum n)
{
	unsigned hash = (unsigned)n;
	hash ^= hash >> 16;
	hash ^= hash >> 8;
	return hash & (UNIX_HASH_SIZE - 1);
}

// An address is shared by a listener and the sockets made from its connections, so the last holder
// frees it.
void unix_release_addr(unix_bound_name *addr)
{
	if (atomic_dec_and_test(&addr->refcnt))
		kfree(addr);
}

// The table owns one reference to each listed socket, and this drops it. An unlisted socket is
// left alone, so removing twice does no harm. The caller must hold a reference of its own, because
// __sock_put does not free the socket at zero.
void __unix_remove_socket(struct sock *sk) __requires(unix_table_lock)
{
	if (sk_unhashed(sk))
		return;
	// The init form marks the node unhashed, which sk_unhashed relies on here and in the
	// destructor.
	hlist_del_init(&sk->sk_node);
	if (atomic_read(&sk->sk_refcnt) == 1)
		printk(KERN_WARNING "unix: table held the last reference of %p\n", sk);
	__sock_put(sk);
}

void __unix_insert_socket(hlist_head *list, struct sock *sk) __requires(unix_table_lock)
{
	if (!sk_unhashed(sk))
		printk(KERN_WARNING "unix: socket %p inserted twice\n", sk);
	hlist_add_head(&sk->sk_node, list);
	sock_hold(sk);
}

void unix_remove_socket(struct sock *sk)
{
	spin_guard g(&unix_table_lock);
	__unix_remove_socket(sk);
}

void unix_insert_socket(hlist_head *list, struct sock *sk)
{
	spin_guard g(&unix_table_lock);
	__unix_insert_socket(list, sk);
}

// Returns the match without a reference, so the result is good only while the table lock is held.
// The hash must not yet include the type, which is mixed in here. Lengths are compared before
// bytes because abstract names may contain zeros.
struct sock *__unix_find_socket_byname(struct net *net, sockaddr_un *sunname, int len, int type, unsigned hash)
	__requires(unix_table_lock)
{
	hlist_node *node;
	for (node = unix_socket_table[hash ^ (unsigned)type].first; node; node = node->next) {
		struct sock *s = container_of(node, sock, sk_node);
		unix_sock *u = unix_sk(s);
		if (!net_eq(sock_net(s), net))
			continue;
		// The address can be used without a null test because a socket enters these buckets only
		// after its address is set.
		if (u->addr->len == len && !memcmp(u->addr->name, sunname, (size_t)len))
			return s;
	}
	return nullptr;
}

struct sock *unix_find_socket_byname(struct net *net, sockaddr_un *sunname, int len, int type, unsigned hash)
{
	spin_guard g(&unix_table_lock);
	struct sock *s = __unix_find_socket_byname(net, sunname, len, type, hash);
	// The reference is taken before the lock drops; otherwise a release could free the socket
	// between the lookup and the caller's use.
	if (s)
		sock_hold(s);
	return s;
}

// Finds the socket bound to a file by inode identity, so any path or link leading to the same
// inode works. No namespace is compared, unlike the lookup by abstract name. The caller gets a
// reference.
struct sock *unix_find_socket_byinode(struct inode *i)
{
	spin_guard g(&unix_table_lock);
	// Must be the same bucket formula as in unix_bind, or sockets bound to files would never be
	// found.
	for (hlist_node *node = unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)].first; node; node = node->next) {
		struct sock *s = container_of(node, sock, sk_node);
		dentry *d = unix_sk(s)->dentry;
		if (d && d->d_inode == i) {
			sock_hold(s);
			return s;
		}
	}
	return nullptr;
}

// Writable while the bytes in flight take at most a quarter of the send buffer. With a buffer of
// 8000, 2000 bytes still pass (8000 <= 8000) and 2001 do not (8004). The margin avoids waking
// writers for every small piece of room.
bool unix_writable(const struct sock *sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk_sndbuf_hint(sk); }

void unix_write_space(struct sock *sk)
{
	read_guard g(&sk->sk_callback_lock);
	if (unix_writable(sk)) {
		if (sk_has_sleeper(sk))
			wake_up_interruptible_sync_poll(sk->sk_sleep, POLLOUT | POLLWRNORM | POLLWRBAND);
		sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
	}
}

// Runs when the last reference goes, which may be long after unix_release_sock. It drops what the
// socket still owns by then: unread buffers, its share of the address and its slot in the socket
// count.
void unix_sock_destructor(struct sock *sk)
{
	unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	if (atomic_read(&sk->sk_wmem_alloc) != 0 || !sk_unhashed(sk) || sk_socket_unshared(sk))
		printk(KERN_WARNING "unix: released socket %p still accounted, listed or attached\n", sk);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_INFO "Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (u->addr)
		unix_release_addr(u->addr);
	atomic64_dec(&unix_nr_socks);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// Installs pid and cred (references the caller took) as the peer's, and
// puts the ones they replace once no reader can be copying them.
void set_peercred(struct sock *sk, struct pid *pid, const struct cred *cred)
{
	struct pid *old_pid;
	const struct cred *old_cred;
	{
		spin_guard g(&sk->sk_peer_lock);
		old_pid = sk->sk_peer_pid;
		old_cred = sk->sk_peer_cred;
		sk->sk_peer_pid = pid;
		sk->sk_peer_cred = cred;
	}
	put_pid(old_pid);
	if (old_cred)
		put_cred(old_cred);
}

// Records the calling process, by its thread group leader, with a fresh reference to each object,
// as set_peercred expects.
void init_peercred(struct sock *sk) { set_peercred(sk, get_pid(task_pid(current->group_leader)), get_cred(current_cred())); }

void copy_peercred(struct sock *sk, struct sock *peersk)
{
	struct pid *pid;
	const struct cred *cred;
	{
		// The references are taken under the source's lock, which is dropped before set_peercred
		// takes the destination's. The two peer locks never nest, so they need no order between
		// them.
		spin_guard g(&peersk->sk_peer_lock);
		pid = get_pid(peersk->sk_peer_pid);
		cred = peersk->sk_peer_cred ? get_cred(peersk->sk_peer_cred) : nullptr;
	}
	set_peercred(sk, pid, cred);
}

} // namespace

extern "C" {

// Takes the reference under the state lock, so the peer cannot be swapped and dropped between
// reading the pointer and holding it. Returns null when there is no peer.
struct sock *unix_peer_get(struct sock *s)
{
	spin_guard g(&unix_sk(s)->lock);
	struct sock *peer = unix_peer(s);
	if (peer)
		sock_hold(peer);
	return peer;
}

// One lock when the sockets are one (or there is no second), else both in
// address order. The check sees both taken and both dropped; it cannot
// follow the branches that take one.
void unix_state_double_lock(struct sock *sk1, struct sock *sk2) __no_lock_analysis
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_lock(sk1);
		return;
	}
	// Two threads locking the same pair with the arguments swapped still take the lower address
	// first, so neither can wait for the other in a circle.
	if (sk1 < sk2) {
		unix_state_lock(sk1);
		unix_state_lock(sk2);
	} else {
		unix_state_lock(sk2);
		unix_state_lock(sk1);
	}
}

// Outside the analysis: drops one lock or two, as the double lock took.
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2) __no_lock_analysis
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_unlock(sk1);
		return;
	}
	unix_state_unlock(sk1);
	unix_state_unlock(sk2);
}

// Poll tests it without the peer's state lock.
bool unix_recvq_full(const struct sock *sk)
{
	// The test is strict, so a queue holds one more than the backlog: a limit of 10 is full at 11
	// entries, and a backlog of 0 still admits one.
	return skb_queue_len(&sk->sk_receive_queue) > sk_max_ack_backlog_hint(sk);
}

// Checks a kernel copy of an address and returns its length in normal form. The hash is written
// only for abstract names, so callers preset it. The buffer must have a spare byte after len,
// because a file system name gets its terminator there.
int unix_mkname(sockaddr_un *sunaddr, int len, unsigned *hashp)
{
	if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (sunaddr->sun_path[0]) {
		// The kernel copy has room for the terminator: a full-length
		// name is cut one byte short of sockaddr_storage's end at most.
		((char *)sunaddr)[len] = 0;
		// Counts the family, the string and its terminator. "/tmp/s" passed with length 8 gives 6
		// + 1 + 2 = 9, and so does the same name passed with its terminator included.
		return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
	}
	*hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
	// In an abstract name every byte counts, zeros too, so its length stays as the caller gave it.
	return len;
}

// A wake-up on the peer's peer_wait: room there. Runs under that queue's
// lock; the entry leaves the queue, and the next poll parks it again.
int unix_dgram_peer_wake_relay(wait_queue_t *q, unsigned, int, void *key) __no_lock_analysis
{
	unix_sock *u = container_of(q, unix_sock, peer_wake);
	list_del_init(&q->task_list);
	q->private_ = nullptr;
	read_guard g(&u->sk.sk_callback_lock);
	if (u->sk.sk_sleep)
		wake_up_interruptible_poll(u->sk.sk_sleep, key);
	return 0;
}

// Parks the relay on the other socket's peer_wait and returns true only if this call did so. A
// socket has one relay entry, and a non-null private_ means it is already queued; adding it twice
// would corrupt the list.
bool unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
	unix_sock *u = unix_sk(sk);
	wait_queue_head_t *q = &unix_sk(other)->peer_wait;
	spin_guard g(&q->lock);
	if (u->peer_wake.private_)
		return false;
	u->peer_wake.private_ = other;
	list_add(&u->peer_wake.task_list, &q->task_list);
	return true;
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	unix_sock *u = unix_sk(sk);
	wait_queue_head_t *q = &unix_sk(other)->peer_wait;
	spin_guard g(&q->lock);
	// Acts only if the relay is still parked at this peer. It may have fired already, or never
	// have been parked.
	if (u->peer_wake.private_ == other) {
		list_del_init(&u->peer_wake.task_list);
		u->peer_wake.private_ = nullptr;
	}
}

// The association changed: a poller asleep for room at the old peer looks
// again at the new one.
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
	unix_dgram_peer_wake_disconnect(sk, other);
	read_guard g(&sk->sk_callback_lock);
	if (sk_has_sleeper(sk))
		wake_up_interruptible_poll(sk->sk_sleep, POLLOUT | POLLWRNORM | POLLWRBAND);
}

// Called when sk leaves the peer other. Datagrams still queued are thrown away, and senders
// waiting for room are woken. The former peer sees ECONNRESET only if data was lost, it is alive
// and it still points at sk.
void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	if (!skb_queue_empty(&sk->sk_receive_queue)) {
		skb_queue_purge(&sk->sk_receive_queue);
		wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
		if (!sock_flag(other, SOCK_DEAD) && unix_peer_hint(other) == sk) {
			other->sk_err = ECONNRESET;
			other->sk_error_report(other);
		}
	}
}

// Tears a socket down and drops the creation reference; the memory goes once peers and lookups
// have let go too. With embrion set, the socket is a connection that was never accepted, and its
// client gets ECONNRESET even with nothing unread.
void unix_release_sock(struct sock *sk, int embrion)
{
	unix_sock *u = unix_sk(sk);
	// Unlisting first stops new lookups. A connect that already found the socket sees SOCK_DEAD
	// under the state lock and looks the name up again.
	unix_remove_socket(sk);

	// Before the orphaning: a relay parked at the peer wakes our queue.
	if (struct sock *peer = unix_peer_settled(sk))
		unix_dgram_peer_wake_disconnect(sk, peer);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	// The path is detached under the lock but put only at the end, since dput may sleep and the
	// state lock is a spinlock.
	dentry *d = u->dentry;
	u->dentry = nullptr;
	vfsmount *mnt = u->mnt;
	u->mnt = nullptr;
	// Saved before it is overwritten: the drain below needs to know whether the queue held
	// connections or data.
	int state = sk->sk_state;
	sk->sk_state = TCP_CLOSE;
	unix_state_unlock(sk);

	// Connectors and senders asleep for room here must wake and find the socket dead.
	wake_up_interruptible_all(&u->peer_wait);

	struct sock *skpair = unix_peer_settled(sk);
	if (skpair) {
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			unix_state_lock(skpair);
			skpair->sk_shutdown = SHUTDOWN_MASK;
			// Unread data means the peer's bytes were lost, so it gets an error and not a plain
			// end of file.
			if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
				skpair->sk_err = ECONNRESET;
			unix_state_unlock(skpair);
			skpair->sk_state_change(skpair);
			read_lock(&skpair->sk_callback_lock);
			sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
			read_unlock(&skpair->sk_callback_lock);
		}
		sock_put(skpair);
		unix_peer_settled(sk) = nullptr;
	}

	sk_buff *skb;
	while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		// On a listener each queued buffer stands for an unaccepted connection, whose socket is
		// released here. The recursion goes one level deep, since those sockets are established
		// and not listening.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		kfree_skb(skb);
	}
	if (d) {
		dput(d);
		mntput(mnt);
	}
	sock_put(sk);

	// A released socket may have been the last outside reference of a
	// cycle of sockets in flight.
	if (unix_tot_inflight_hint())
		unix_gc();
}

// Allocates and lists an unbound socket. A null sock makes an unattached one, as
// unix_stream_connect needs. Null comes back both at the limit and when memory runs out, and
// unix_create reports either as ENOMEM.
struct sock *unix_create1(struct net *net, struct socket *sock)
{
	// Counting before testing keeps simultaneous creators from all passing the limit on the same
	// old value.
	atomic64_inc(&unix_nr_socks);
	if (atomic64_read(&unix_nr_socks) > 2 * (long)get_max_files()) {
		atomic64_dec(&unix_nr_socks);
		return nullptr;
	}
	struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
	if (!sk) {
		atomic64_dec(&unix_nr_socks);
		return nullptr;
	}
	sock_init_data(sock, sk);
	sk->sk_write_space = unix_write_space;
	// Serves as the queue limit for datagram sockets; listen replaces it with the caller's
	// backlog.
	sk->sk_max_ack_backlog = (unsigned short)net->unx.sysctl_max_dgram_qlen;
	sk->sk_destruct = unix_sock_destructor;
	unix_sock *u = unix_sk(sk);
	u->dentry = nullptr;
	u->mnt = nullptr;
	u->addr = nullptr;
	unix_peer_unseen(sk) = nullptr;
	spin_lock_init(&u->lock);
	atomic64_set(&u->inflight, 0);
	INIT_LIST_HEAD(&u->link);
	mutex_init(&u->readlock);
	init_waitqueue_head(&u->peer_wait);
	init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
	// Comes after the fields are set, because from here on other threads can reach the socket
	// through the table.
	unix_insert_socket(unix_sockets_unbound(), sk);
	sock_prot_inuse_add(net, sk->sk_prot, 1);
	return sk;
}

} // extern "C"

namespace {

int unix_create(struct net *net, struct socket *sock, int protocol)
{
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// Raw is treated as datagram. The type changes before unix_create1 runs, so the sock is
		// set up from the new value and lookups by type match.
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create1(net, sock) ? 0 : -ENOMEM;
}

int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	// Cleared first, so a second release finds nothing to do.
	sock->sk = nullptr;
	unix_release_sock(sk, 0);
	return 0;
}

} // namespace

extern "C" {

// Gives an unbound socket an abstract name of a zero byte and five hex digits, such as "00001". A
// socket that already has an address succeeds unchanged. Gives up with ENOSPC after 0x100000 names
// in a row were taken.
int unix_autobind(struct socket *sock)
{
	static u32 ordernum = 1;
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	unix_sock *u = unix_sk(sk);
	int err = 0;
	unsigned retries = 0;

	// Shared with unix_bind, so of two racing binds one sets the address and the other finds it
	// set.
	mutex_lock(&u->readlock);
	if (u->addr)
		goto out;
	err = -ENOMEM;
	{
		unix_bound_name *addr = (unix_bound_name *)kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL);
		if (!addr)
			goto out;
		addr->name->sun_family = AF_UNIX;
		atomic_set(&addr->refcnt, 1);
retry:
		// The length is 5 digits + 1 leading zero byte + 2 for the family = 8. The string's
		// terminator is not part of the name.
		addr->len = snprintf(addr->name->sun_path + 1, 6, "%05x", ordernum) + 1 + (int)sizeof(short);
		addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));
		spin_lock(&unix_table_lock);
		// Advances even when the name turns out to be free, so the next caller starts further on.
		// The mask keeps the number within five digits.
		ordernum = (ordernum + 1) & 0xFFFFF;
		if (__unix_find_socket_byname(net, addr->name, addr->len, sock->type, addr->hash)) {
			spin_unlock(&unix_table_lock);
			// A long run of taken names would otherwise hog the processor; the table lock has to
			// be dropped first.
			cond_resched();
			if (retries++ == 0xFFFFF) {
				err = -ENOSPC;
				kfree(addr);
				goto out;
			}
			goto retry;
		}
		// The type is mixed in only after the search, since the lookup adds it by itself.
		addr->hash ^= (unsigned)sk->sk_type;
		// Removal, address and insertion share one hold of the lock, so no lookup sees the socket
		// in a named bucket without its address, or misses it halfway.
		__unix_remove_socket(sk);
		u->addr = addr;
		__unix_insert_socket(&unix_socket_table[addr->hash], sk);
		spin_unlock(&unix_table_lock);
		err = 0;
	}
out:
	mutex_unlock(&u->readlock);
	return err;
}

// Resolves a destination to a referenced socket. A file system name needs write permission on a
// socket inode, and a mismatched type gives EPROTOTYPE. For an abstract name the type is part of
// the key, so a mismatch is ECONNREFUSED. The error is written only when null is returned.
struct sock *unix_find_other(struct net *net, sockaddr_un *sunname, int len, int type, unsigned hash, int *error)
{
	struct sock *u;
	int err;
	if (sunname->sun_path[0]) {
		path p;
		err = kern_path(sunname->sun_path, LOOKUP_FOLLOW, &p);
		if (err)
			goto fail;
		struct inode *ino = p.dentry->d_inode;
		err = inode_permission(ino, MAY_WRITE);
		if (err)
			goto put_fail;
		// Covers both a file that is no socket and a socket file nobody is bound to any more, such
		// as one left behind by an ended process.
		err = -ECONNREFUSED;
		if (!S_ISSOCK(ino->i_mode))
			goto put_fail;
		u = unix_find_socket_byinode(ino);
		if (!u)
			goto put_fail;
		if (u->sk_type == type)
			touch_atime(p.mnt, p.dentry);
		path_put(&p);
		err = -EPROTOTYPE;
		if (u->sk_type != type) {
			sock_put(u);
			goto fail;
		}
		return u;
put_fail:
		path_put(&p);
		goto fail;
	}
	err = -ECONNREFUSED;
	u = unix_find_socket_byname(net, sunname, len, type, hash);
	if (u) {
		dentry *d = unix_sk(u)->dentry;
		if (d)
			touch_atime(unix_sk(u)->mnt, d);
		return u;
	}
fail:
	*error = err;
	return nullptr;
}

} // extern "C"

namespace {

// A kernel copy of a user's address with room for a terminator.
struct unix_addr_buf {
	sockaddr_un sun;
	char pad[MAX_SOCK_ADDR + 2 - sizeof(sockaddr_un)];
};

// Binds once, to a file it creates or to an abstract name. The file is made before the table lock
// is taken, because path work sleeps; the name becomes visible to connectors only when the socket
// is listed.
int unix_bind(struct socket *sock, sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	unix_sock *u = unix_sk(sk);
	unix_addr_buf buf;
	sockaddr_un *sunaddr = &buf.sun;
	unsigned hash = 0;
	int err;
	nameidata nd;
	dentry *d = nullptr;
	unix_bound_name *addr;
	hlist_head *list;

	if (addr_len < (int)sizeof(short) || addr_len > (int)sizeof(sockaddr_un))
		return -EINVAL;
	memcpy(&buf, uaddr, (size_t)addr_len);
	if (sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	// An address with only a family asks for an automatic name.
	if (addr_len == (int)sizeof(short))
		return unix_autobind(sock);
	err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;

	mutex_lock(&u->readlock);
	err = -EINVAL;
	if (u->addr)
		goto out;
	err = -ENOMEM;
	addr = (unix_bound_name *)kmalloc(sizeof(*addr) + (size_t)addr_len, GFP_KERNEL);
	if (!addr)
		goto out;
	// The normalised length is copied, so a file system name is stored with its terminator.
	memcpy(addr->name, sunaddr, (size_t)addr_len);
	addr->len = addr_len;
	addr->hash = hash ^ (unsigned)sk->sk_type;
	atomic_set(&addr->refcnt, 1);

	if (sunaddr->sun_path[0]) {
		err = path_lookup(sunaddr->sun_path, LOOKUP_PARENT, &nd);
		if (err)
			goto out_mknod_parent;
		// Returns with the parent directory's i_mutex held, even on failure, hence the separate
		// unlock label below.
		d = lookup_create(&nd, 0);
		err = (int)PTR_ERR(d);
		if (IS_ERR(d))
			goto out_mknod_unlock;
		{
			int mode = S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask());
			err = mnt_want_write(nd.path.mnt);
			if (err)
				goto out_mknod_dput;
			// The file must not exist yet: an existing one, even a stale socket, ends as
			// EADDRINUSE through the error path.
			err = vfs_mknod(nd.path.dentry->d_inode, d, mode, 0);
			mnt_drop_write(nd.path.mnt);
		}
		if (err)
			goto out_mknod_dput;
		mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
		dput(nd.path.dentry);
		// The parent's reference is swapped for the new file's, so nd.path now owns the dentry and
		// mount that pass to the socket below.
		nd.path.dentry = d;
		addr->hash = UNIX_FS_HASH;
	}

	spin_lock(&unix_table_lock);
	if (!sunaddr->sun_path[0]) {
		err = -EADDRINUSE;
		// Searching and listing under one hold of the lock keeps two sockets from claiming the
		// same abstract name.
		if (__unix_find_socket_byname(net, sunaddr, addr_len, sk->sk_type, hash)) {
			unix_release_addr(addr);
			goto out_unlock;
		}
		list = &unix_socket_table[addr->hash];
	} else {
		list = &unix_socket_table[d->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
		u->dentry = nd.path.dentry;
		u->mnt = nd.path.mnt;
	}
	err = 0;
	__unix_remove_socket(sk);
	u->addr = addr;
	__unix_insert_socket(list, sk);
out_unlock:
	spin_unlock(&unix_table_lock);
out:
	mutex_unlock(&u->readlock);
	return err;

out_mknod_dput:
	dput(d);
out_mknod_unlock:
	mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
	path_put(&nd.path);
out_mknod_parent:
	// Callers expect one error for a taken name, whichever name space it lives in.
	if (err == -EEXIST)
		err = -EADDRINUSE;
	unix_release_addr(addr);
	goto out;
}

// Turns a bound stream or seqpacket socket into a listener. Calling it again on a listener is
// allowed and changes the backlog.
int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	unix_sock *u = unix_sk(sk);
	int err = -EOPNOTSUPP;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		goto out;
	err = -EINVAL;
	if (!u->addr)
		goto out;
	unix_state_lock(sk);
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		goto out_unlock;
	// A larger backlog may make room for sleeping connectors. They retest under the state lock
	// held here, so they see the new value even though the wake-up comes first.
	if (backlog > sk->sk_max_ack_backlog)
		wake_up_interruptible_all(&u->peer_wait);
	sk->sk_max_ack_backlog = (unsigned short)backlog;
	sk->sk_state = TCP_LISTEN;
	// Stores the listener's own identity in its peer fields; each connecting client copies it from
	// there as that of its peer.
	init_peercred(sk);
	err = 0;
out_unlock:
	unix_state_unlock(sk);
out:
	return err;
}

// Builds the server-side socket itself and queues it on the listener, so the client is connected
// before anyone calls accept. Both ends then point at each other, each pointer holding a
// reference.
int unix_stream_connect(struct socket *sock, sockaddr *uaddr, int addr_len, int flags)
{
	unix_addr_buf buf;
	sockaddr_un *sunaddr = &buf.sun;
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	unix_sock *u = unix_sk(sk), *newu, *otheru;
	struct sock *newsk = nullptr, *other = nullptr;
	sk_buff *skb = nullptr;
	unsigned hash = 0;
	int st, err;
	long timeo;

	if (addr_len < (int)sizeof(short) || addr_len > (int)sizeof(sockaddr_un))
		return -EINVAL;
	memcpy(&buf, uaddr, (size_t)addr_len);
	err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		goto out;
	addr_len = err;

	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->addr) {
		err = unix_autobind(sock);
		if (err)
			goto out;
	}
	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	// Everything that may sleep is allocated before the state locks are taken.
	err = -ENOMEM;
	newsk = unix_create1(sock_net(sk), nullptr);
	if (!newsk)
		goto out;
	// A one-byte buffer owned by newsk is the token placed in the listener's queue; accept reads
	// the new socket from its sk field.
	skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (!skb)
		goto out;

restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
	if (!other)
		goto out;
	unix_state_lock(other);
	// The listener was released between lookup and lock. The name may belong to a new socket by
	// now, so it is resolved again.
	if (sock_flag(other, SOCK_DEAD)) {
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->sk_state != TCP_LISTEN)
		goto out_unlock;
	if (other->sk_shutdown & RCV_SHUTDOWN)
		goto out_unlock;
	if (unix_recvq_full(other)) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;
		// Returns with the listener's lock dropped, so the signal exit below goes to out and not
		// to out_unlock. After a time-out timeo is 0, and a queue that is still full then ends in
		// EAGAIN.
		timeo = unix_wait_for_peer(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
		sock_put(other);
		goto restart;
	}

	// Read before taking our own lock. A socket connecting to itself would be listening, so it
	// fails here with EINVAL before it could block on the lock it already holds.
	st = sk->sk_state;
	switch (st) {
	case TCP_CLOSE:
		break;
	case TCP_ESTABLISHED:
		err = -EISCONN;
		goto out_unlock;
	default:
		err = -EINVAL;
		goto out_unlock;
	}
	unix_state_lock(sk);
	// The state was read without our lock; if another thread changed it meanwhile, the whole
	// attempt starts over.
	if (sk->sk_state != st) {
		unix_state_unlock(sk);
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}
	err = security_unix_stream_connect(sock, unix_socket_state_locked(other), newsk);
	if (err) {
		unix_state_unlock(sk);
		goto out_unlock;
	}

	sock_hold(sk);
	unix_peer_unseen(newsk) = sk;
	newsk->sk_state = TCP_ESTABLISHED;
	newsk->sk_type = sk->sk_type;
	// Runs in the client's context, so the server side sees the connecting process as its peer.
	init_peercred(newsk);
	newu = unix_sk(newsk);
	// The embryo has no socket until accept grafts one.
	sk_socket_set_unseen(newsk, nullptr, &newu->peer_wait);
	otheru = unix_sk(other);
	// The new socket reports the listener's name but stays in the unbound bucket, so lookups keep
	// finding only the listener.
	if (otheru->addr) {
		atomic_inc(&otheru->addr->refcnt);
		newu->addr = otheru->addr;
	}
	if (otheru->dentry) {
		newu->dentry = dget(otheru->dentry);
		newu->mnt = mntget(otheru->mnt);
	}
	copy_peercred(sk, other);
	sock->state = SS_CONNECTED;
	sk->sk_state = TCP_ESTABLISHED;
	sock_hold(newsk);
	// Orders the reference and states written above before the peer pointer, which some readers
	// test without our lock.
	smp_mb();
	unix_peer(sk) = newsk;
	unix_state_unlock(sk);

	spin_lock(&other->sk_receive_queue.lock);
	// Queued under the listener's state lock, so it cannot be released or fill up between the
	// checks above and this point.
	__skb_queue_tail(&other->sk_receive_queue, skb);
	spin_unlock(&other->sk_receive_queue.lock);
	unix_state_unlock(other);
	other->sk_data_ready(other, 0);
	sock_put(other);
	return 0;

out_unlock:
	unix_state_unlock(other);	/* only reached with other found and locked */
out:
	// The token goes first, then the embryo it belonged to. Either may be null here if allocation
	// never got that far.
	kfree_skb(skb);
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

// Joins two fresh sockets, each holding a reference to the other. Datagram pairs get only the peer
// pointers, since they have no connected state.
int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_peer_unseen(ska) = skb;
	unix_peer_unseen(skb) = ska;
	init_peercred(ska);
	init_peercred(skb);
	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

// Takes the oldest finished connection off the queue and attaches its socket to newsock; the
// handshake was already done by the connecting side.
int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	int err = -EOPNOTSUPP;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		goto out;
	err = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out;
	{
		sk_buff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
		if (!skb) {
			// Nothing came and no error was set; returning 0 would claim success with no socket
			// attached.
			if (err == 0)
				err = -EINVAL;
			goto out;
		}
		struct sock *tsk = skb->sk;
		// Only the token is freed. The socket lives on by its creation reference, which newsock
		// takes over.
		skb_free_datagram(sk, skb);
		// One place came free, so one waiting connector is woken.
		wake_up_interruptible(&unix_sk(sk)->peer_wait);
		unix_state_lock(tsk);
		newsock->state = SS_CONNECTED;
		sock_graft(tsk, newsock);
		unix_state_unlock(tsk);
		return 0;
	}
out:
	return err;
}

int unix_getname(struct socket *sock, sockaddr *uaddr, int *uaddr_len, int peer)
{
	sockaddr_un *sunaddr = (sockaddr_un *)uaddr;
	// unix_peer_get returns a reference, so one is taken for our own socket too and both cases are
	// dropped the same way.
	if (!peer)
		sock_hold(sock->sk);
	sock_ref sk(peer ? unix_peer_get(sock->sk) : sock->sk);
	if (!sk)
		return -ENOTCONN;
	unix_sock *u = unix_sk(sk.get());
	spin_guard g(&u->lock);
	if (!u->addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		*uaddr_len = sizeof(short);
	} else {
		*uaddr_len = u->addr->len;
		memcpy(sunaddr, u->addr->name, (size_t)*uaddr_len);
	}
	return 0;
}

int unix_shutdown(struct socket *sock, int mode)
{
	struct sock *sk = sock->sk;
	// Maps the caller's 0, 1, 2 to the bits 1, 2, 3: receive, send, both. A mode of 3 becomes 4
	// and masks to 0, which does nothing.
	mode = (mode + 1) & (RCV_SHUTDOWN | SEND_SHUTDOWN);
	if (!mode)
		return 0;
	unix_state_lock(sk);
	sk->sk_shutdown |= (unsigned char)mode;
	struct sock *other = unix_peer(sk);
	// Held because the peer is used after our lock is dropped; the two state locks are never held
	// together here.
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sock_ref held(other);
	sk->sk_state_change(sk);
	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		// The directions cross over: our end of sending is the peer's end of receiving, and the
		// other way round. Datagram peers are left alone, as others may send to them.
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(other);
		other->sk_shutdown |= (unsigned char)peer_mode;
		unix_state_unlock(other);
		other->sk_state_change(other);
		read_lock(&other->sk_callback_lock);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
		read_unlock(&other->sk_callback_lock);
	}
	return 0;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	long amount = 0;
	switch (cmd) {
	case 0x5411:	/* SIOCOUTQ */
		amount = sk_wmem_alloc_get(sk);
		return put_user((int)amount, (int *)arg) ? -EFAULT : 0;
	case 0x541B: {	/* SIOCINQ */
		// A listener's queue holds connection tokens, so their sizes would mean nothing as
		// readable bytes.
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		spin_lock(&sk->sk_receive_queue.lock);
		// Connected types report everything queued; a datagram socket reports only the next
		// datagram, which is as much as one receive can return.
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			sk_buff *skb;
			skb_queue_walk(&sk->sk_receive_queue, skb)
				amount += skb->len;
		} else {
			sk_buff *skb = skb_peek(&sk->sk_receive_queue);
			if (skb)
				amount = skb->len;
		}
		spin_unlock(&sk->sk_receive_queue.lock);
		return put_user((int)amount, (int *)arg) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

unsigned int unix_poll(struct file *file, struct socket *sock, poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	// Registers before looking at the state, so a change that lands between the two still wakes
	// the poller.
	sock_poll_wait(file, sk_sleep_owned(sk), wait);
	unsigned int mask = 0;
	if (sk->sk_err)
		mask |= POLLERR;
	const unsigned char shutdown = sk_shutdown_hint(sk);
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	// A receive shutdown counts as readable, because a read then returns at once with end of file.
	if (!skb_queue_empty(&sk->sk_receive_queue) || (shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	// A stream socket that is neither connected nor listening polls as hung up, so a fresh one
	// reports POLLHUP together with POLLOUT.
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	if (unix_writable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

// Room to send also needs room at a peer that is not connected back, whose
// queue fills with the datagrams of everyone sending to it. The poller
// waits on our own queue, never on the peer's: a connect or release may
// drop the peer while it sleeps. The relay parked at the peer, which the
// peer change takes off under our state lock, passes the wake-up on.
bool unix_dgram_writable(struct file *, struct sock *sk, poll_table_struct *)
{
	if (!unix_writable(sk))
		return false;
	spin_guard g(&unix_sk(sk)->lock);
	struct sock *other = unix_peer(sk);
	// A peer connected back to us is exempt, as is a peer with room; only a full queue shared with
	// other senders needs the relay.
	if (!other || unix_peer_hint(other) == sk || !unix_recvq_full(other))
		return true;
	const bool parked = unix_dgram_peer_wake_connect(sk, other);
	// The room may have come before the relay was there to see it.
	if (unix_recvq_full(other))
		return false;
	// Removes only a relay this call parked; one left by an earlier poll stays and costs at most a
	// spare wake-up.
	if (parked)
		unix_dgram_peer_wake_disconnect(sk, other);
	return true;
}

unsigned int unix_dgram_poll(struct file *file, struct socket *sock, poll_table_struct *wait)
{
	return datagram_poll_with(file, sock, wait, unix_dgram_writable);
}

const net_family_ops unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

} // namespace

extern "C" {

// Enter with the other socket's state lock held; it is dropped before sleeping and not taken
// again. Returns the time left, and the caller must look the peer up and check it anew.
long unix_wait_for_peer(struct sock *other, long timeo)
{
	unix_sock *u = unix_sk(other);
	DEFINE_WAIT(wait);
	// Queued before the lock is dropped, so room made right after the test below still wakes us.
	prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
	bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
		     unix_recvq_full(other);
	unix_state_unlock(other);
	if (sched)
		timeo = schedule_timeout(timeo);
	// Room wakes one sender only: one that leaves now on a signal or its
	// time-out hands a wake-up it took on to the next.
	if (sched && (!timeo || signal_pending(current)))
		abort_exclusive_wait(&u->peer_wait, &wait, TASK_INTERRUPTIBLE, nullptr);
	else
		finish_wait(&u->peer_wait, &wait);
	return timeo;
}

// The stream table; seqpacket shares its connect, listen and accept, while bind, release, name and
// shutdown serve all three types.
const socket_ops unix_stream_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = nullptr,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

// Datagram sockets refuse listen and accept, and their poll also considers room at the peer.
const socket_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

// Connects like a stream but polls like a datagram socket, with send and receive calls of its own.
const socket_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = nullptr,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

static int __init af_unix_init(void)
{
	for (auto &h : unix_socket_table)
		h.first = nullptr;
	// The protocol comes before the family: once the family is registered, a socket call can reach
	// unix_create1, which allocates from this protocol.
	int rc = proto_register(&unix_proto, 1);
	if (rc != 0) {
		printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", __func__);
		return rc;
	}
	rc = sock_register(&unix_family_ops);
	if (rc)
		return rc;
	return unix_register_pernet();
}
fs_initcall(af_unix_init);

} // extern "C"
