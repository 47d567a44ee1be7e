// The socket layer: sockfs, the socket file operations, the family
// registry and the socket system calls.
#include "net/compat.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/splice.h"
#include "vorix/netdevice.h"
#include "net/socket_calls.h"
#include "asm/thread_info.h"
#include "vorix/aio.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/nsproxy.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"
#include "vorix/wireless_abi.h"

// Ties sockets to files. Each socket lives inside a sockfs inode, and a file whose f_op is
// socket_file_ops leads back to it through private_data. __sock_create allocates the socket and
// lets the family set it up, sock_alloc_file gives it a file, and fd_install publishes the
// descriptor. Most system calls then look the descriptor up, ask a security hook and pass the work
// to the protocol's table in sock->ops. Closing the file comes back through sock_close to
// sock_release, which a socket without a file reaches by a direct call.
#define SOCKFS_MAGIC 0x534F434B

extern "C" void sk_init(void);
// Sockets allocated and not yet released (/proc/net/sockstat).
extern "C" {
constinit atomic_t sockets_in_use = ATOMIC_INIT(0);
}

namespace {

// Socket and inode share one slab object, so either address gives the other through container_of
// and both are freed together. SOCK_INODE and SOCKET_I rest on this layout and are valid only for
// objects from sock_inode_cachep.
struct socket_alloc {
	socket sock;
	inode vfs_inode;
};

kmem_cache *sock_inode_cachep;
// The internal mount that socket inodes and dentries are created on. sock_init sets it, so
// sock_alloc cannot be used earlier.
vfsmount *sock_mnt;
DEFINE_SPINLOCK(net_family_lock);
// Indexed by family number. Slots are written under net_family_lock, and __sock_create reads the
// entry it uses under RCU.
const net_family_ops *net_families[NPROTO];

// The socket fields are set on each allocation because a slab object is reused with its old
// contents. The null ops and file matter later: sock_release tests both to see how far the set-up
// got.
struct inode *sock_alloc_inode(super_block *)
{
	socket_alloc *ei = (socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	init_waitqueue_head(&ei->sock.wait);
	ei->sock.fasync_list = nullptr;
	ei->sock.state = SS_UNCONNECTED;
	ei->sock.flags = 0;
	ei->sock.ops = nullptr;
	ei->sock.sk = nullptr;
	ei->sock.file = nullptr;
	return &ei->vfs_inode;
}

void sock_destroy_inode(struct inode *inode)
{
	kmem_cache_free(sock_inode_cachep, container_of(inode, socket_alloc, vfs_inode));
}

// The slab constructor, which runs when the slab creates an object and not on each allocation, so
// it prepares only the inode's lasting state.
void init_once(void *foo) { inode_init_once(&((socket_alloc *)foo)->vfs_inode); }

constexpr super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.statfs = simple_statfs,
};

int sockfs_get_sb(fs_type *fs_type, int, const char *, void *, vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "socket:", &sockfs_ops, SOCKFS_MAGIC, mnt);
}

fs_type sock_fs_type = {
	.name = "sockfs",
	.fs_flags = 0,
	.get_sb = sockfs_get_sb,
	.kill_sb = kill_anon_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = LIST_HEAD_INIT(sock_fs_type.fs_supers),
};

int sockfs_delete_dentry(dentry *)
{
	// Socket dentries look hashed only so that the last dput frees them.
	return 1;
}

// Puts the name at the tail of the buffer and returns its start. For inode 1234 the text has 13
// characters, so with buflen 64 it starts at buffer + 50 and the terminator takes the last byte.
char *sockfs_dname(dentry *d, char *buffer, int buflen)
{
	char tmp[64];
	int n = snprintf(tmp, sizeof(tmp), "socket:[%lu]", d->d_inode->i_ino);
	// snprintf returns the length it wanted, so the first test detects a truncated name and the
	// second a caller's buffer that is too small.
	if (n >= (int)sizeof(tmp) || n + 1 > buflen)
		return ERR_PTR(-ENAMETOOLONG);
	char *end = buffer + buflen - (n + 1);
	memcpy(end, tmp, (size_t)n + 1);
	return end;
}

constexpr dentry_operations sockfs_dentry_operations = {
	.d_delete = sockfs_delete_dentry,
	.d_dname = sockfs_dname,
};

ssize_t sock_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t sock_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t sock_sendpage(struct file *file, page *page, int offset, size_t size, loff_t *ppos, int more);
unsigned int sock_poll(struct file *file, poll_table_struct *wait);
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int sock_mmap(struct file *file, vm_area_struct *vma);
int sock_close(struct inode *inode, struct file *filp);
int sock_fasync(int fd, struct file *filp, int on);
// Refuses an open through a path. Files made by sock_alloc_file come from alloc_file and do not
// pass through here.
int sock_no_open(struct inode *, struct file *) { return -ENXIO; }

// Splicing out of a socket is the family's to do, where it can.
ssize_t sock_splice_read(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	struct socket *sock = (struct socket *)in->private_data;
	if (!sock->ops->splice_read)
		return -EINVAL;
	return sock->ops->splice_read(sock, ppos, pipe, len, flags);
}

} // namespace

extern "C" {
extern const file_operations socket_file_ops;
extern const file_operations bad_sock_fops;
// Also the operations of a socket node in a file system: opening one is
// refused, a socket is reached only through its family.
constinit const file_operations socket_file_ops = {
	.owner = nullptr,
	// The shared refusal: splice tells unseekable files by it.
	.llseek = no_llseek,
	.aio_read = sock_aio_read,
	.aio_write = sock_aio_write,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.compat_ioctl = compat_sock_ioctl,
	.mmap = sock_mmap,
	.open = sock_no_open,
	.release = sock_close,
	.fasync = sock_fasync,
	.sendpage = sock_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_splice_read,
};
constinit const file_operations bad_sock_fops = {.open = sock_no_open};

struct inode *SOCK_INODE(struct socket *sock) { return &container_of(sock, socket_alloc, sock)->vfs_inode; }
struct socket *SOCKET_I(struct inode *inode) { return &container_of(inode, socket_alloc, vfs_inode)->sock; }

// Returns a counted socket with no type, protocol or file yet, or null when no inode can be had.
// The caller owns it and gives it back with sock_release, which also undoes the count.
struct socket *sock_alloc(void)
{
	struct inode *ino = new_inode(sock_mnt->mnt_sb);
	if (!ino)
		return nullptr;
	struct socket *sock = SOCKET_I(ino);
	ino->i_mode = S_IFSOCK | S_IRWXUGO;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	ino->i_fop = &socket_file_ops;
	// Never put on a dirty list: marked dirty for good. The inode is on its
	// super block's lists already, where i_state is read under inode_lock.
	{
		spin_guard g(&inode_lock);
		ino->i_state = I_DIRTY;
	}
	atomic_inc(&sockets_in_use);
	return sock;
}

// Shuts down the protocol side, then settles the inode. Without a file the socket holds the inode
// reference itself and iput drops it. With a file the inode belongs to the file's dentry and goes
// with it, so only the back pointer is cleared. Call it once per socket: a second call would lower
// sockets_in_use again.
void sock_release(struct socket *sock)
{
	if (sock->ops) {
		// The owner is saved because ops is cleared before the put. The module reference goes
		// last, so the release code cannot be unloaded while it runs.
		module *owner = sock->ops->owner;
		sock->ops->release(sock);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->fasync_list)
		printk(KERN_ERR "sock_release: fasync list not empty!\n");
	atomic_dec(&sockets_in_use);
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}

// The first registration of a family wins and a second gets -EEXIST. Only the pointer is stored,
// so ops must stay valid until sock_unregister.
int sock_register(const net_family_ops *ops)
{
	int err;
	if (ops->family >= NPROTO) {
		printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	spin_lock(&net_family_lock);
	if (net_families[ops->family]) {
		err = -EEXIST;
	} else {
		net_families[ops->family] = ops;
		err = 0;
	}
	spin_unlock(&net_family_lock);
	printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
	return err;
}

// An out-of-range family is a kernel bug here, not an error return. Existing sockets are left
// alone; each holds its own reference on its protocol's module.
void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	spin_lock(&net_family_lock);
	net_families[family] = nullptr;
	spin_unlock(&net_family_lock);
	synchronize_sched();
	printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}

// Creates a socket in net and writes *res only on success. Two module references are involved: the
// family's, held just while create runs, and that of the table create leaves in sock->ops, held
// until sock_release. kern tells the security hooks that the kernel itself is asking.
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
	static bool warned;
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	// This old spelling of a packet socket is rewritten before the security hook runs, so the hook
	// judges the family that will really be used.
	if (family == AF_INET && type == SOCK_PACKET) {
		if (!warned) {
			warned = true;
			printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = AF_PACKET;
	}
	int err = security_socket_create(family, type, protocol, kern);
	if (err)
		return err;
	struct socket *sock = sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			printk(KERN_WARNING "socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;
	// An absent family may be a loadable module, asked for by number: family 10 requests
	// net-pf-10. The result is ignored because the look-up below decides.
	if (!net_families[family])
		(void)request_module("net-pf-%d", family);
	rcu_read_lock();
	// The slot is read afresh, since it may have been filled or emptied after the test above. The
	// module reference has to be taken inside the read section, because nothing else keeps the
	// family there once it ends.
	const net_family_ops *pf = rcu_dereference(net_families[family]);
	// The family's module keeps create's code while it runs; one going
	// away is as good as none.
	if (!pf || !try_module_get(pf->owner)) {
		rcu_read_unlock();
		sock_release(sock);
		return -EAFNOSUPPORT;
	}
	rcu_read_unlock();
	err = pf->create(net, sock, protocol);
	if (err < 0) {
		// No reference on the table's owner has been taken yet, so ops is cleared to make
		// sock_release skip both the protocol's release and its module_put.
		sock->ops = nullptr;
		module_put(pf->owner);
		sock_release(sock);
		return err;
	}
	// From here the table create installed pins its own module for the
	// socket's life. If that one is going, the sock create made is
	// released through it while the family's reference still holds.
	if (!try_module_get(sock->ops->owner)) {
		sock->ops->release(sock);
		sock->ops = nullptr;
		module_put(pf->owner);
		sock_release(sock);
		return -EAFNOSUPPORT;
	}
	module_put(pf->owner);
	// The socket is complete from here on, so a plain sock_release undoes everything if the hook
	// refuses.
	err = security_socket_post_create(sock, family, type, protocol, kern);
	if (err) {
		sock_release(sock);
		return err;
	}
	*res = sock;
	return 0;
}

// For requests on behalf of a task: its own network namespace, with kern 0.
int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

// For users inside the kernel: the initial namespace whatever task is running, with kern 1.
// net_sock_create_kern is the same with a namespace of the caller's choice.
int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(&init_net, family, type, protocol, res, 1);
}

int net_sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
	return __sock_create(net, family, type, protocol, res, 1);
}

// Makes a socket with a type but no protocol. ops stays null for the caller to fill in, as
// kernel_accept does. *res is written on every path and is null on failure.
int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	struct socket *sock = nullptr;
	int err = security_socket_create(family, type, protocol, 1);
	if (err)
		goto out;
	sock = sock_alloc();
	if (!sock) {
		err = -ENOMEM;
		goto out;
	}
	sock->type = (short)type;
	err = security_socket_post_create(sock, family, type, protocol, 1);
	if (err) {
		sock_release(sock);
		sock = nullptr;
	}
out:
	*res = sock;
	return err;
}

} // extern "C"

namespace {

// An empty file on a fresh unnamed dentry for sock.
struct file *sock_alloc_file(struct socket *sock, int flags)
{
	qstr name = {};
	name.name = (const unsigned char *)"";
	dentry *d = d_alloc(sock_mnt->mnt_sb->s_root, &name);
	if (!d)
		return ERR_PTR(-ENOMEM);
	d->d_op = &sockfs_dentry_operations;
	// Hands the socket's inode reference to the dentry, so dropping the dentry now drops the inode
	// too.
	d_instantiate(d, SOCK_INODE(sock));
	struct file *f = alloc_file(sock_mnt, d, FMODE_READ | FMODE_WRITE, &socket_file_ops);
	if (!f) {
		// The dentry holds the inode now; keep the socket's inode alive.
		atomic_inc(&SOCK_INODE(sock)->i_count);
		// The extra reference taken above survives this dput, so the socket goes back to the
		// caller as it came, without a file, and sock_release still works on it.
		dput(d);
		return ERR_PTR(-ENFILE);
	}
	// Set only once nothing more can fail, because sock_release reads a non-null file as "the
	// inode belongs to the file".
	sock->file = f;
	// Of the flags only O_NONBLOCK reaches the file. Close-on-exec is a property of the descriptor
	// and was applied when the number was reserved.
	file_flags_unshared(f) = O_RDWR | (flags & O_NONBLOCK);
	f->f_pos = 0;
	f->private_data = sock;
	return f;
}

// Reserves a descriptor and builds its file but does not publish them, so the caller can still
// back out with fput and put_unused_fd. After fd_install that is no longer possible, as other
// threads can use the number. On failure nothing stays reserved and sock is still the caller's.
int sock_alloc_fd_file(struct socket *sock, int flags, struct file **filep)
{
	int fd = get_unused_fd_flags((unsigned)(flags & O_CLOEXEC));
	if (fd < 0)
		return fd;
	struct file *f = sock_alloc_file(sock, flags);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned)fd);
		return (int)PTR_ERR(f);
	}
	*filep = f;
	return fd;
}

} // namespace

extern "C" {

// On success the file owns the socket, and closing it releases the socket. On failure the caller
// still has to call sock_release.
int sock_map_fd(struct socket *sock, int flags)
{
	struct file *f;
	int fd = sock_alloc_fd_file(sock, flags, &f);
	if (fd >= 0)
		fd_install((unsigned)fd, f);
	return fd;
}

// A socket is recognised by its operations table. *err is written only on failure, so a value set
// beforehand survives a hit.
struct socket *sock_from_file(struct file *file, int *err)
{
	if (file->f_op == &socket_file_ops)
		return (struct socket *)file->private_data;
	*err = -ENOTSOCK;
	return nullptr;
}

// On success the file reference from fget is passed to the caller, who must drop it with fput on
// sock->file.
struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *f = fget((unsigned)fd);
	if (!f) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(f, err);
	if (!sock)
		fput(f);
	return sock;
}

} // extern "C"

namespace {

// Like sockfd_lookup, but fget_light can leave out the reference when the file table is not
// shared. fput_needed records which case it was and must reach fput_light unchanged. *err holds
// -EBADF even on success, so callers set their own result afterwards.
struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	*err = -EBADF;
	struct file *f = fget_light((unsigned)fd, fput_needed);
	if (f) {
		struct socket *sock = sock_from_file(f, err);
		if (sock)
			return sock;
		fput_light(f, *fput_needed);
	}
	return nullptr;
}

// A socket looked up by descriptor for one call; its file is dropped at the
// end of the block (when the light look-up took a reference at all).
class [[nodiscard]] sockfd_light {
public:
	// The look-up writes fput_needed_ while sock_ is being initialised. Members are initialised in
	// declaration order, so a default initialiser on fput_needed_, which comes second, would wipe
	// the value just stored.
	sockfd_light(int fd, int *err) : sock_(sockfd_lookup_light(fd, err, &fput_needed_)) {}
	~sockfd_light()
	{
		// A null sock_ means the look-up failed and has already dropped any file it found.
		if (sock_)
			fput_light(sock_->file, fput_needed_);
	}
	sockfd_light(const sockfd_light &) = delete;
	sockfd_light &operator=(const sockfd_light &) = delete;
	struct socket *get() const { return sock_; }

private:
	struct socket *sock_;
	int fput_needed_;
};

} // namespace

extern "C" {

// kaddr must have room for MAX_SOCK_ADDR bytes. A zero length succeeds and leaves kaddr untouched,
// so the callee has to judge the address by its length.
int move_addr_to_kernel(void *uaddr, int ulen, sockaddr *kaddr)
{
	if (ulen < 0 || ulen > MAX_SOCK_ADDR)
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

// Copies at most what the user has room for but reports the full length: for a 16-byte address and
// a user length of 8, 8 bytes are copied and 16 is written to *ulen, which lets the caller notice
// the truncation. A negative user length gives -EINVAL.
int move_addr_to_user(sockaddr *kaddr, int klen, void *uaddr, int *ulen)
{
	int len;
	if (get_user(len, ulen))
		return -EFAULT;
	if (len > klen)
		len = klen;
	if (len < 0 || len > MAX_SOCK_ADDR)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
		return -EFAULT;
	return put_user(klen, ulen) ? -EFAULT : 0;
}

// The gate for sends: the protocol is called only when the security hook returns 0.
int sock_sendmsg(struct socket *sock, msghdr *msg, size_t size)
{
	int err = security_socket_sendmsg(sock, msg, (int)size);
	if (err)
		return err;
	return sock->ops->sendmsg(nullptr, sock, msg, size);
}

// Skips the security hook, for callers that have already passed it. __sys_recvmmsg uses it for
// each message after the first.
int sock_recvmsg_nosec(struct socket *sock, msghdr *msg, size_t size, int flags)
{
	return sock->ops->recvmsg(nullptr, sock, msg, size, flags);
}

int sock_recvmsg(struct socket *sock, msghdr *msg, size_t size, int flags)
{
	int err = security_socket_recvmsg(sock, msg, (int)size, flags);
	if (err)
		return err;
	return sock_recvmsg_nosec(sock, msg, size, flags);
}

// Signals the tasks registered for asynchronous notice and returns -1 when there can be none.
// SOCK_WAKE_WAITD stays silent while SOCK_ASYNC_WAITDATA is set. SOCK_WAKE_SPACE signals only if
// SOCK_ASYNC_NOSPACE was set, and clears it in the same atomic step, so one shortage of space
// gives one signal.
int sock_wake_async(struct socket *sock, int how, int band)
{
	if (!sock || !sock->fasync_list)
		return -1;
	switch (how) {
	case SOCK_WAKE_WAITD:
		if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
			break;
		kill_fasync(&sock->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
			break;
		kill_fasync(&sock->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&sock->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&sock->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

// Sends from kernel buffers. The address limit is lifted because the protocol copies with user
// accessors, which would otherwise refuse kernel addresses. The old limit must come back on every
// path, or the task could later pass kernel addresses as user ones. kvec is cast to iovec, so the
// two must share a layout.
int kernel_sendmsg(struct socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size)
{
	mm_segment_t saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit.seg = ~0UL;
	msg->msg_iov = (iovec *)vec;
	msg->msg_iovlen = num;
	int result = sock_sendmsg(sock, msg, size);
	current_thread_info()->addr_limit = saved;
	return result;
}

// The receiving twin of kernel_sendmsg, with the same lifted limit. The call goes through
// sock_recvmsg, so the security hook still applies.
int kernel_recvmsg(struct socket *sock, msghdr *msg, kvec *vec, size_t num, size_t size, int flags)
{
	mm_segment_t saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit.seg = ~0UL;
	msg->msg_iov = (iovec *)vec;
	msg->msg_iovlen = num;
	int result = sock_recvmsg(sock, msg, size, flags);
	current_thread_info()->addr_limit = saved;
	return result;
}

// A protocol without a sendpage method falls back to sock_no_sendpage.
ssize_t kernel_sendpage(struct socket *sock, page *page, int offset, size_t size, int flags)
{
	if (sock->ops->sendpage)
		return sock->ops->sendpage(sock, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}

int kernel_bind(struct socket *sock, sockaddr *addr, int addrlen) { return sock->ops->bind(sock, addr, addrlen); }
int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }
int kernel_connect(struct socket *sock, sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}
int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }
// The last argument of getname picks the address: 0 the local one here, 1 the peer's in
// kernel_getpeername. sys_accept4 passes 2 for a connection just accepted.
int kernel_getsockname(struct socket *sock, sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 0);
}
int kernel_getpeername(struct socket *sock, sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 1);
}

// The option calls copy through user accessors; the caller's buffers are
// kernel memory, so the address limit is lifted for the call.
int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	mm_segment_t saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit.seg = ~0UL;
	// SOL_SOCKET options are common to all families and handled by the generic code; other levels
	// belong to the protocol. The two option system calls split them in the same way.
	int err = level == SOL_SOCKET ? sock_getsockopt(sock, level, optname, optval, optlen)
				      : sock->ops->getsockopt(sock, level, optname, optval, optlen);
	current_thread_info()->addr_limit = saved;
	return err;
}

int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	mm_segment_t saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit.seg = ~0UL;
	int err = level == SOL_SOCKET ? sock_setsockopt(sock, level, optname, optval, optlen)
				      : sock->ops->setsockopt(sock, level, optname, optval, optlen);
	current_thread_info()->addr_limit = saved;
	return err;
}

int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
	mm_segment_t saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit.seg = ~0UL;
	int err = sock->ops->ioctl(sock, (unsigned int)cmd, arg);
	current_thread_info()->addr_limit = saved;
	return err;
}
// Accepts a connection without a descriptor or file, so the caller must end the new socket with
// sock_release. On failure after the socket was made, *newsock is null again.
int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	int err = sock_create_lite(sock->sk->sk_family, sock->type, sock->sk->sk_protocol, newsock);
	if (err < 0)
		return err;
	err = sock->ops->accept(sock, *newsock, flags);
	if (err < 0) {
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = sock->ops;
	// The new socket needs a module reference of its own, which sock_release will drop. The
	// listening socket already pins the module, so the unconditional get is enough.
	__module_get((*newsock)->ops->owner);
	return 0;
}

} // extern "C"

namespace {

// Turns a vectored read or write on the file into a message without an address or control data.
// The segment lengths are added up because the message calls take the total separately.
ssize_t do_sock_rw(kiocb *iocb, const iovec *iov, unsigned long nr_segs, bool write)
{
	struct file *f = iocb->ki_filp;
	struct socket *sock = (struct socket *)f->private_data;
	size_t size = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		size += iov[i].iov_len;
	// An empty read returns at once instead of waiting for a message. An empty write goes on,
	// since a datagram of no bytes is valid.
	if (!write && size == 0)
		return 0;
	msghdr msg = {};
	msg.msg_iov = (iovec *)iov;
	msg.msg_iovlen = nr_segs;
	msg.msg_flags = (file_flags_hint(f) & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	if (write) {
		// On a record-based socket each write forms one whole record, so it carries the end mark.
		if (sock->type == SOCK_SEQPACKET)
			msg.msg_flags |= MSG_EOR;
		return sock_sendmsg(sock, &msg, size);
	}
	return sock_recvmsg(sock, &msg, size, (int)msg.msg_flags);
}

ssize_t sock_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos)
{
	// Sockets have no file position, so a read or write at an offset is refused.
	if (pos != 0)
		return -ESPIPE;
	return do_sock_rw(iocb, iov, nr_segs, false);
}

ssize_t sock_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos)
{
	if (pos != 0)
		return -ESPIPE;
	return do_sock_rw(iocb, iov, nr_segs, true);
}

ssize_t sock_sendpage(struct file *file, page *page, int offset, size_t size, loff_t *, int more)
{
	auto *sock = (struct socket *)file->private_data;
	int flags = (file_flags_hint(file) & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	// The splice code's hint that more pages follow becomes MSG_MORE, so the protocol may hold
	// back a partial packet.
	if (more)
		flags |= MSG_MORE;
	return kernel_sendpage(sock, page, offset, size, flags);
}

unsigned int sock_poll(struct file *file, poll_table_struct *wait)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->poll(file, sock, wait);
}

int sock_mmap(struct file *file, vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->mmap(file, sock, vma);
}

// Runs when the last reference to the file goes. sock->file is still set at that point, so
// sock_release leaves the inode to the dentry.
int sock_close(struct inode *inode, struct file *)
{
	if (!inode) {
		printk(KERN_DEBUG "sock_close: NULL inode\n");
		return 0;
	}
	sock_release(SOCKET_I(inode));
	return 0;
}

int sock_fasync(int fd, struct file *filp, int on)
{
	struct socket *sock = (struct socket *)filp->private_data;
	struct sock *sk = sock->sk;
	if (!sk)
		return -EINVAL;
	// The socket lock keeps the SOCK_FASYNC flag in step with the list: the flag is set exactly
	// when the list is not empty.
	lock_sock(sk);
	int err = fasync_helper(fd, filp, on, &sock->fasync_list);
	if (!sock->fasync_list)
		sock_reset_flag(sk, SOCK_FASYNC);
	else
		sock_set_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	// fasync_helper returns a positive value when it changed the list; callers of this method see
	// just 0 or an error.
	return err < 0 ? err : 0;
}

// The VLAN configuration handler, when the VLAN facility is up.
DEFINE_MUTEX(vlan_ioctl_mutex);
int (*vlan_ioctl_hook)(struct net *net, void *arg);
DEFINE_MUTEX(br_ioctl_mutex);
// Null while no bridge code has registered a handler. It is called and replaced under
// br_ioctl_mutex, and the VLAN and DLCI hooks follow the same scheme with their own mutexes.
int (*br_ioctl_hook)(struct net *, unsigned int, void *);
DEFINE_MUTEX(dlci_ioctl_mutex);
int (*dlci_ioctl_hook)(unsigned int, void *);

// Sends each request to its handler by number. Device-private and wireless requests go to the
// devices, ownership is handled here, and VLAN, bridge and DLCI requests go to their hooks. The
// family sees only what remains, so it cannot override the earlier groups.
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	void *argp = (void *)arg;
	int pid;
	// Device-private and wireless requests name a device whatever the
	// family; a family that refuses all requests must not hide them.
	if ((cmd >= 0x89F0 && cmd <= 0x89FF) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
		return dev_ioctl(sock_net(sock->sk), cmd, argp);
	switch (cmd) {
	case 0x8901:	/* FIOSETOWN */
	case 0x8902:	/* SIOCSPGRP */
		if (get_user(pid, (int *)argp))
			return -EFAULT;
		return f_setown(file, (unsigned long)pid, 1);
	case 0x8903:	/* FIOGETOWN */
	case 0x8904:	/* SIOCGPGRP */
		return put_user(f_getown(file), (int *)argp) ? -EFAULT : 0;
	case 0x8982:	/* SIOCGIFVLAN */
	case 0x8983: {	/* SIOCSIFVLAN */
		long err = -ENOPKG;
		// This test without the lock only decides whether to load the module. The mutex must not
		// be held during the load, because a module registering its hook needs it. The hook is
		// therefore tested again under the lock, and -ENOPKG stands if it is still absent.
		if (!vlan_ioctl_hook)
			(void)request_module("8021q");
		mutex_lock(&vlan_ioctl_mutex);
		// Called with the mutex held, so vlan_ioctl_set cannot swap the handler out in the middle
		// of a call.
		if (vlan_ioctl_hook)
			err = vlan_ioctl_hook(sock_net(sock->sk), argp);
		mutex_unlock(&vlan_ioctl_mutex);
		return err;
	}
	case 0x8940:
	case 0x8941:
	case 0x89A0:
	case 0x89A1: {
		// The bridge's socket-level requests, while its code is there.
		long err = -ENOPKG;
		if (!br_ioctl_hook)
			(void)request_module("bridge");
		mutex_lock(&br_ioctl_mutex);
		if (br_ioctl_hook)
			err = br_ioctl_hook(sock_net(sock->sk), cmd, argp);
		mutex_unlock(&br_ioctl_mutex);
		return err;
	}
	case 0x8980:	/* SIOCADDDLCI */
	case 0x8981: {	/* SIOCDELDLCI */
		// The frame-relay module's requests, while it is there.
		long err = -ENOPKG;
		if (!dlci_ioctl_hook)
			(void)request_module("dlci");
		mutex_lock(&dlci_ioctl_mutex);
		if (dlci_ioctl_hook)
			err = dlci_ioctl_hook(cmd, argp);
		mutex_unlock(&dlci_ioctl_mutex);
		return err;
	}
	default: {
		// The devices are tried only on -ENOIOCTLCMD; any other result of the family, error or
		// not, is final.
		long err = sock->ops->ioctl(sock, cmd, arg);
		// What the family leaves goes to the devices.
		return err == -ENOIOCTLCMD ? dev_ioctl(sock_net(sock->sk), cmd, argp) : err;
	}
	}
}

} // namespace

extern "C" {

// Installs a handler, or removes it when hook is null. Taking the mutex waits out a call in
// progress, so on return the previous handler is no longer running through this hook.
// dlci_ioctl_set and brioctl_set work alike.
void vlan_ioctl_set(int (*hook)(struct net *net, void *arg))
{
	mutex_lock(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
	mutex_unlock(&vlan_ioctl_mutex);
}

void dlci_ioctl_set(int (*hook)(unsigned int, void *))
{
	mutex_lock(&dlci_ioctl_mutex);
	dlci_ioctl_hook = hook;
	mutex_unlock(&dlci_ioctl_mutex);
}

void brioctl_set(int (*hook)(struct net *, unsigned int, void *))
{
	mutex_lock(&br_ioctl_mutex);
	br_ioctl_hook = hook;
	mutex_unlock(&br_ioctl_mutex);
}

// The bits of type outside SOCK_TYPE_MASK carry flags: SOCK_STREAM | SOCK_NONBLOCK splits into
// type SOCK_STREAM and a non-blocking file. Unknown flags are refused before anything is
// allocated.
long sys_socket(int family, int type, int protocol)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	struct socket *sock;
	int retval = sock_create(family, type, protocol, &sock);
	if (retval < 0)
		return retval;
	// The SOCK_ flags are masked with the O_ names and not translated, so each pair must have the
	// same value.
	retval = sock_map_fd(sock, flags & (O_CLOEXEC | O_NONBLOCK));
	if (retval < 0)
		sock_release(sock);
	return retval;
}

// Creates two sockets, joins them, and publishes the descriptors only when both files exist. What
// must be undone changes on the way: a socket without a file needs sock_release, while one with a
// file goes through fput.
long sys_socketpair(int family, int type, int protocol, int *usockvec)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	struct socket *sock1, *sock2;
	struct file *newfile1, *newfile2;
	int fd1, fd2, err;

	err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		return err;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0)
		goto out_release_1;
	err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0)
		goto out_release_both;
	fd1 = sock_alloc_fd_file(sock1, flags & (O_CLOEXEC | O_NONBLOCK), &newfile1);
	if (fd1 < 0) {
		err = fd1;
		goto out_release_both;
	}
	fd2 = sock_alloc_fd_file(sock2, flags & (O_CLOEXEC | O_NONBLOCK), &newfile2);
	if (fd2 < 0) {
		err = fd2;
		// sock1 already belongs to newfile1, so this fput releases it; only sock2, which got no
		// file, is released directly. Jumping to out_release_both would release sock1 twice.
		fput(newfile1);
		put_unused_fd((unsigned)fd1);
		sock_release(sock2);
		return err;
	}
	fd_install((unsigned)fd1, newfile1);
	fd_install((unsigned)fd2, newfile2);
	// Both descriptors are already visible to other threads, so a failed copy to the user is
	// undone by closing them as the user would.
	if (put_user(fd1, &usockvec[0]) || put_user(fd2, &usockvec[1])) {
		(void)sys_close((unsigned)fd1);
		(void)sys_close((unsigned)fd2);
		return -EFAULT;
	}
	return 0;

out_release_both:
	sock_release(sock2);
out_release_1:
	sock_release(sock1);
	return err;
}

// The address is copied into the kernel once, and the security hook and the protocol both work on
// that copy, so a change in user memory cannot come between check and use.
long sys_bind(int fd, sockaddr *umyaddr, int addrlen)
{
	sockaddr_storage address;
	int err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = move_addr_to_kernel(umyaddr, addrlen, (sockaddr *)&address);
	if (err >= 0) {
		err = security_socket_bind(sock, (sockaddr *)&address, addrlen);
		if (!err)
			err = sock->ops->bind(sock, (sockaddr *)&address, addrlen);
	}
	return err;
}

long sys_listen(int fd, int backlog)
{
	int err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	int somaxconn = sock_net(sock->sk)->sysctl_somaxconn;
	// Compared as unsigned, so a negative backlog counts as huge and is also cut to the
	// namespace's limit: with a limit of 128, both -1 and 1000 become 128.
	if ((unsigned)backlog > (unsigned)somaxconn)
		backlog = somaxconn;
	err = security_socket_listen(sock, backlog);
	if (!err)
		err = sock->ops->listen(sock, backlog);
	return err;
}

// Accepts one connection onto a new descriptor. The new socket takes its type and protocol table
// from the listener, but its file flags come only from the flags argument, so a non-blocking
// listener does not make the new socket non-blocking.
long sys_accept4(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags)
{
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	int err, len, newfd;
	struct file *newfile;
	sockaddr_storage address;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	struct socket *newsock = sock_alloc();
	if (!newsock) {
		err = -ENFILE;
		goto out_put;
	}
	newsock->type = sock->type;
	newsock->ops = sock->ops;
	// The listening socket pins this module already.
	__module_get(newsock->ops->owner);
	// The descriptor and file are obtained before accept is called, so running out of either
	// cannot lose a connection already taken from the queue.
	newfd = sock_alloc_fd_file(newsock, flags & (O_CLOEXEC | O_NONBLOCK), &newfile);
	if (unlikely(newfd < 0)) {
		err = newfd;
		sock_release(newsock);
		goto out_put;
	}
	err = security_socket_accept(sock, newsock);
	if (err)
		goto out_fd;
	// The listener's own file flags are passed on, which lets a non-blocking listener return
	// instead of waiting.
	err = sock->ops->accept(sock, newsock, (int)file_flags_hint(sock->file));
	if (err < 0)
		goto out_fd;
	if (upeer_sockaddr) {
		// The peer may have gone since the accept; the caller is then told that the connection was
		// aborted.
		if (newsock->ops->getname(newsock, (sockaddr *)&address, &len, 2) < 0) {
			err = -ECONNABORTED;
			goto out_fd;
		}
		err = move_addr_to_user((sockaddr *)&address, len, upeer_sockaddr, upeer_addrlen);
		if (err < 0)
			goto out_fd;
	}
	fd_install((unsigned)newfd, newfile);
	err = newfd;
out_put:
	return err;
out_fd:
	// The file owns newsock by now, so this fput releases it through sock_close. The number was
	// never installed and is simply returned.
	fput(newfile);
	put_unused_fd((unsigned)newfd);
	goto out_put;
}

long sys_accept(int fd, sockaddr *upeer_sockaddr, int *upeer_addrlen)
{
	return sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

long sys_connect(int fd, sockaddr *uservaddr, int addrlen)
{
	sockaddr_storage address;
	int err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = move_addr_to_kernel(uservaddr, addrlen, (sockaddr *)&address);
	if (err >= 0) {
		err = security_socket_connect(sock, (sockaddr *)&address, addrlen);
		// The file flags go along so that the protocol can tell whether to wait for the connection
		// to complete.
		if (!err)
			err = sock->ops->connect(sock, (sockaddr *)&address, addrlen, (int)file_flags_hint(sock->file));
	}
	return err;
}

// Serves both name calls: peer picks the security hook and is passed on to getname. The protocol
// fills len, and move_addr_to_user applies the user's limit to it.
static long do_getname(int fd, sockaddr *usockaddr, int *usockaddr_len, int peer)
{
	sockaddr_storage address;
	int len, err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = peer ? security_socket_getpeername(sock) : security_socket_getsockname(sock);
	if (!err)
		err = sock->ops->getname(sock, (sockaddr *)&address, &len, peer);
	if (!err)
		err = move_addr_to_user((sockaddr *)&address, len, usockaddr, usockaddr_len);
	return err;
}

long sys_getsockname(int fd, sockaddr *usockaddr, int *usockaddr_len)
{
	return do_getname(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, sockaddr *usockaddr, int *usockaddr_len)
{
	return do_getname(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, void *buff, size_t len, unsigned flags, sockaddr *addr, int addr_len)
{
	sockaddr_storage address;
	int err;
	// Message sizes and results travel as int, so a longer request is cut to the largest int and
	// becomes a short send, not an error. sys_recvfrom does the same.
	if (len > 2147483647)
		len = 2147483647;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	iovec iov = {buff, len};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	// Without an address msg_name stays null from the zeroed header, which is how sys_send uses
	// this call on a connected socket.
	if (addr) {
		err = move_addr_to_kernel(addr, addr_len, (sockaddr *)&address);
		if (err < 0)
			goto out_put;
		msg.msg_name = &address;
		msg.msg_namelen = addr_len;
	}
	// A non-blocking file makes every send behave as if MSG_DONTWAIT had been given; the protocol
	// looks only at the message flags.
	if (file_flags_hint(sock->file) & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	err = sock_sendmsg(sock, &msg, len);
out_put:
	return err;
}

long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned flags, sockaddr *addr, int *addr_len)
{
	sockaddr_storage address;
	int err, err2;
	if (size > 2147483647)
		size = 2147483647;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	iovec iov = {ubuf, size};
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_name = &address;
	// Starts as the size of the buffer; after the receive, msg_namelen is taken as the length of
	// the sender's address.
	msg.msg_namelen = sizeof(address);
	if (file_flags_hint(sock->file) & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, size, (int)flags);
	// The address is copied out only after a successful receive. If that copy fails, its error
	// replaces the byte count.
	if (err >= 0 && addr) {
		err2 = move_addr_to_user((sockaddr *)&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	return err;
}

long sys_send(int fd, void *buff, size_t len, unsigned flags) { return sys_sendto(fd, buff, len, flags, nullptr, 0); }

long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen)
{
	int err;
	// Checked before the cast to unsigned below, which would turn -1 into 4294967295.
	if (optlen < 0)
		return -EINVAL;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = security_socket_setsockopt(sock, level, optname);
	if (!err) {
		if (level == SOL_SOCKET)
			err = sock_setsockopt(sock, level, optname, optval, (unsigned)optlen);
		else
			err = sock->ops->setsockopt(sock, level, optname, optval, (unsigned)optlen);
	}
	return err;
}

long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen)
{
	int err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = security_socket_getsockopt(sock, level, optname);
	if (!err) {
		if (level == SOL_SOCKET)
			err = sock_getsockopt(sock, level, optname, optval, optlen);
		else
			err = sock->ops->getsockopt(sock, level, optname, optval, optlen);
	}
	return err;
}

long sys_shutdown(int fd, int how)
{
	int err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = security_socket_shutdown(sock, how);
	if (!err)
		err = sock->ops->shutdown(sock, how);
	return err;
}

} // extern "C"

namespace {
// Control data up to this many bytes stays in a stack buffer; longer data is allocated.
constexpr int CTL_STACK = 36;
// The header is read by the caller; msg_sys ends with the receive's flags.
long do_recvmsg_sock(struct socket *sock, msghdr_abi *umsg, msghdr &msg_sys, unsigned flags, bool nosec);

// The header, in the caller's layout.
[[nodiscard]] int get_msghdr(msghdr *k, msghdr_abi *u, unsigned flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return get_compat_msghdr(k, (const compat_msghdr *)u);
	return copy_from_user(k, u, sizeof(*k)) ? -EFAULT : 0;
}
// Checks the segments and copies them into iov, in the layout the flags name. The result is their
// total length, which both callers use as the message size, or a negative error.
[[nodiscard]] int verify_msg_iovec(msghdr *k, iovec *iov, sockaddr *addr, int mode, unsigned flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return verify_compat_iovec(k, iov, addr, mode);
	return verify_iovec(k, iov, addr, mode);
}
} // namespace

// Reads the header, the segments and the control data into the kernel in that order, then sends.
// The labels at the end undo these steps in reverse, so each failure jumps to the label for what
// it has already obtained. Small messages need no allocation, as both segments and control data
// have stack buffers.
extern "C" long do_sendmsg(int fd, msghdr_abi *umsg, unsigned flags)
{
	msghdr msg_sys;
	sockaddr_storage address;
	iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	unsigned char ctl[CTL_STACK] __attribute__((aligned(8)));
	unsigned char *ctl_buf = ctl;
	int err, total_len, iov_size = 0;
	size_t ctl_len;

	err = get_msghdr(&msg_sys, umsg, flags);
	if (err)
		return err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	err = -EMSGSIZE;
	// The count is limited before it is multiplied by the segment size, so iov_size cannot
	// overflow its int.
	if (msg_sys.msg_iovlen > UIO_MAXIOV)
		goto out_put;
	err = -ENOMEM;
	iov_size = (int)(msg_sys.msg_iovlen * sizeof(iovec));
	if (msg_sys.msg_iovlen > UIO_FASTIOV) {
		iov = (iovec *)sock_kmalloc(sock->sk, iov_size, GFP_KERNEL);
		if (!iov)
			goto out_put;
	}
	err = verify_msg_iovec(&msg_sys, iov, (sockaddr *)&address, VERIFY_READ, flags);
	if (err < 0)
		goto out_freeiov;
	total_len = err;

	err = -ENOBUFS;
	// The length is cast to int for the allocator below, so anything larger is refused first.
	if (msg_sys.msg_controllen > 2147483647)
		goto out_freeiov;
	ctl_len = msg_sys.msg_controllen;
	if (ctl_len && (flags & MSG_CMSG_COMPAT)) {
		// Rebuilt in native form, on the stack or in option memory.
		err = cmsghdr_from_user_compat_to_kern(&msg_sys, sock->sk, ctl, sizeof(ctl));
		if (err)
			goto out_freeiov;
		// The native form can differ in size from the 32-bit one and may lie in allocated memory,
		// so both pointer and length are read back for the send and the later free.
		ctl_buf = (unsigned char *)msg_sys.msg_control;
		ctl_len = msg_sys.msg_controllen;
	} else if (ctl_len) {
		if (ctl_len > sizeof(ctl)) {
			ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, (int)ctl_len, GFP_KERNEL);
			if (!ctl_buf)
				goto out_freeiov;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, msg_sys.msg_control, ctl_len))
			goto out_freectl;
		msg_sys.msg_control = ctl_buf;
	}
	msg_sys.msg_flags = flags;
	if (file_flags_hint(sock->file) & O_NONBLOCK)
		msg_sys.msg_flags |= MSG_DONTWAIT;
	err = sock_sendmsg(sock, &msg_sys, (size_t)total_len);
out_freectl:
	// Only an allocated buffer differs from ctl. sock_kfree_s needs the allocated size back, as
	// the memory is charged to the socket, which is why ctl_len is kept.
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, (int)ctl_len);
out_freeiov:
	if (iov != iovstack)
		sock_kfree_s(sock->sk, iov, iov_size);
out_put:
	return err;
}

extern "C" long do_recvmsg(int fd, msghdr_abi *umsg, unsigned flags)
{
	// The header first, as for a send: a bad one is EFAULT whatever fd is.
	msghdr msg_sys;
	int err = get_msghdr(&msg_sys, umsg, flags);
	if (err)
		return err;
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	return do_recvmsg_sock(sock, umsg, msg_sys, flags, false);
}

namespace {
// Receives one message into the user's segments, then writes the address, flags and control length
// back into the user's header. compat picks which header layout is written. The byte count is
// parked in len while err serves these copies, and restored at the end.
long do_recvmsg_sock(struct socket *sock, msghdr_abi *umsg, msghdr &msg_sys, unsigned flags, bool nosec)
{
	iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	sockaddr_storage addr;
	int err, iov_size = 0, total_len, len;

	bool compat = flags & MSG_CMSG_COMPAT;
	compat_msghdr *cmsg = (compat_msghdr *)umsg;
	err = -EMSGSIZE;
	if (msg_sys.msg_iovlen > UIO_MAXIOV)
		goto out_put;
	err = -ENOMEM;
	iov_size = (int)(msg_sys.msg_iovlen * sizeof(iovec));
	if (msg_sys.msg_iovlen > UIO_FASTIOV) {
		iov = (iovec *)sock_kmalloc(sock->sk, iov_size, GFP_KERNEL);
		if (!iov)
			goto out_put;
	}
	{
		// Saved first because both fields change: msg_name is redirected to the kernel's address
		// buffer, and msg_control moves forward as control data is written.
		void *uaddr = msg_sys.msg_name;
		unsigned long cmsg_ptr = (unsigned long)msg_sys.msg_control;
		err = verify_msg_iovec(&msg_sys, iov, (sockaddr *)&addr, VERIFY_WRITE, flags);
		if (err < 0)
			goto out_freeiov;
		total_len = err;
		// The message flags start with only the two control-data options, so whatever else is in
		// them afterwards was set by the receive.
		msg_sys.msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);
		if (file_flags_hint(sock->file) & O_NONBLOCK)
			flags |= MSG_DONTWAIT;
		err = nosec ? sock_recvmsg_nosec(sock, &msg_sys, (size_t)total_len, (int)flags)
			    : sock_recvmsg(sock, &msg_sys, (size_t)total_len, (int)flags);
		if (err < 0)
			goto out_freeiov;
		len = err;
		if (uaddr) {
			err = move_addr_to_user((sockaddr *)&addr, msg_sys.msg_namelen, uaddr,
						compat ? (int *)&cmsg->msg_namelen : &umsg->msg_namelen);
			if (err < 0)
				goto out_freeiov;
		}
		// MSG_CMSG_COMPAT is a marker internal to the kernel and is kept out of what the user
		// sees.
		err = put_user(msg_sys.msg_flags & ~MSG_CMSG_COMPAT, compat ? &cmsg->msg_flags : &umsg->msg_flags)
			      ? -EFAULT
			      : 0;
		if (err)
			goto out_freeiov;
		// The distance msg_control has moved is the amount of control data delivered: from 0x1000
		// to 0x1018 makes 24 bytes.
		unsigned long used = (unsigned long)msg_sys.msg_control - cmsg_ptr;
		err = (compat ? put_user((u32)used, &cmsg->msg_controllen) : put_user(used, &umsg->msg_controllen))
			      ? -EFAULT
			      : 0;
		if (err)
			goto out_freeiov;
		err = len;
	}
out_freeiov:
	if (iov != iovstack)
		sock_kfree_s(sock->sk, iov, iov_size);
out_put:
	return err;
}

} // namespace

extern "C" {

// The compat flag is reserved for the 32-bit entry points. From a native caller it would have the
// header read in the wrong layout, so it is refused here and in sys_recvmsg.
long sys_sendmsg(int fd, msghdr_abi *msg, unsigned flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return do_sendmsg(fd, msg, flags);
}

long sys_recvmsg(int fd, msghdr_abi *msg, unsigned flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return do_recvmsg(fd, msg, flags);
}

// The multi-message receive core; the native table has no entry for it,
// the 32-bit calls reach it.
long __sys_recvmmsg(int fd, mmsghdr_abi *mmsg, unsigned int vlen, unsigned int flags, timespec *timeout)
{
	int err, datagrams = 0;
	timespec end_time = {};
	if (timeout) {
		// The nanoseconds must form a proper fraction of a second; the deadline is then fixed
		// once, so time spent in each receive counts against it.
		if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L)
			return -EINVAL;
		ktime_get_ts(&end_time);
		end_time = timespec_add(end_time, *timeout);
	}
	// 32-bit callers pass 32-byte entries: header, then the length word.
	bool compat = flags & MSG_CMSG_COMPAT;
	size_t stride = compat ? sizeof(compat_mmsghdr) : sizeof(mmsghdr_abi);
	size_t len_at = compat ? offsetof(compat_mmsghdr, msg_len) : offsetof(mmsghdr_abi, msg_len);
	sockfd_light held(fd, &err);
	struct socket *sock = held.get();
	if (!sock)
		return err;
	// Reports and clears an error left on the socket, such as one stored by an earlier call of
	// this method, before any message is read.
	err = sock_error(sock->sk);
	if (err)
		goto out_put;
	// vlen is unsigned: a count past the largest int is still a count.
	for (char *entry = (char *)mmsg; (unsigned int)datagrams < vlen; entry += stride) {
		msghdr msg_sys;
		err = get_msghdr(&msg_sys, (msghdr_abi *)entry, flags);
		// MSG_WAITFORONE is this loop's; a family that checks its flags
		// would refuse it.
		if (!err)
			err = (int)do_recvmsg_sock(sock, (msghdr_abi *)entry, msg_sys, flags & ~MSG_WAITFORONE,
						   datagrams != 0);
		if (err < 0)
			break;
		if (put_user((unsigned)err, (unsigned *)(entry + len_at))) {
			err = -EFAULT;
			break;
		}
		++datagrams;
		// With MSG_WAITFORONE only the first message may be waited for; the rest are taken only if
		// already there.
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;
		if (timeout) {
			timespec now;
			ktime_get_ts(&now);
			*timeout = timespec_sub(end_time, now);
			// Time is checked only after a message has arrived, and the remaining time is written
			// back to timeout. A passed deadline is stored as zero, not as a negative time.
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			if (timeout->tv_sec == 0 && timeout->tv_nsec == 0)
				break;
		}
		if (msg_sys.msg_flags & MSG_OOB)
			break;
	}
out_put:
	// An error after some datagrams is reported by the next call.
	if (err < 0 && datagrams && err != -EAGAIN)
		sock->sk->sk_err = -err;
	// Messages already delivered outrank an error: if the third receive fails, the result is 2.
	// With vlen 0 the loop never runs and the result is 0.
	return datagrams ? datagrams : err;
}

// Order matters here: the inode cache must exist before the mount, because mounting sockfs
// allocates its first inode from it, and the file system must be registered before it is mounted.
// SLAB_PANIC makes a failed cache creation fatal, so that result is not checked.
static int __init sock_init(void)
{
	sk_init();
	skb_init();
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
	int err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	sock_mnt = vfs_kern_mount(&sock_fs_type, 0, "sockfs", nullptr);
	if (IS_ERR(sock_mnt)) {
		err = (int)PTR_ERR(sock_mnt);
		(void)unregister_filesystem(&sock_fs_type);
		// An ERR_PTR must not stay in sock_mnt, where it would look like a valid mount.
		sock_mnt = nullptr;
	}
	return err;
}
// Runs at the core level, ahead of the later initcall levels, so code started there finds sockfs
// mounted.
core_initcall(sock_init);

} // extern "C"
