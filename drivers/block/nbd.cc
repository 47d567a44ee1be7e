// Network block devices: nbd0, nbd1, ... on major 43, whose sectors a
// server reads and writes at the other end of a connected stream socket.
// A client program hands over the socket and then sits in "do-it", where
// its task receives the replies; a kernel thread per connection sends the
// requests the queue hands over. When the connection ends every request
// still outstanding fails and the device is emptied.
#include "vorix/bio.h"
#include "vorix/bitops.h"
#include "vorix/blk_abi.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/byteorder.h"
#include "vorix/capability.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/nbd_abi.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/socket_abi.h"
#include "vorix/spinlock.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "net/sock.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "nbd."

#define NBD_MAJOR 43

namespace {

constexpr int NBD_SANITY = 0x68797548;

enum : unsigned {
	DBG_IOCTL = 0x0004,
	DBG_INIT = 0x0010,
	DBG_BLKDEV = 0x0100,
	DBG_RX = 0x0200,
	DBG_TX = 0x0400,
};

static_assert(sizeof(nbd_request) == 28);
static_assert(sizeof(nbd_reply) == 16);

struct nbd_device {
	int flags;
	int hard_error;	/* with client_pid: the running "do-it"'s, claimed under tx_lock */
	struct socket *conn_socket __guarded_by(tx_lock);
	file *socket_file __guarded_by(tx_lock);	/* and queue_lock when it changes */
	int magic;
	spinlock_t queue_lock;
	list_head sent_list __guarded_by(queue_lock);
	request *sending_req __guarded_by(tx_lock);
	wait_queue_head_t sending_wait;
	list_head to_send_list __guarded_by(queue_lock);
	wait_queue_head_t to_send_wait;
	struct mutex tx_lock;
	gendisk *disk;
	// block_size, byte_size and send_timeout: set by the ioctls under
	// tx_lock, read by the sender under it and by the size updates.
	int block_size;
	u64 byte_size;
	pid_t client_pid;
	int send_timeout;
};

// The socket without tx_lock, for the receive loop (under queue_lock,
// with its file, nbd_recv_socket) and for a sender, which holds tx_lock.
static struct socket *nbd_socket_snapshot(const nbd_device *lo) __no_lock_analysis { return READ_ONCE(lo->conn_socket); }
// The socket file, for the receive loop under queue_lock: the file is set
// and taken away under queue_lock as well as tx_lock.
static file *nbd_socket_file_locked(const nbd_device *lo) __requires(&lo->queue_lock) __no_lock_analysis
{
	return lo->socket_file;
}
// Whether there is a socket file, for the request path under queue_lock:
// the file is set and taken away under queue_lock as well as tx_lock.
static bool nbd_has_socket_file(const nbd_device *lo) __requires(&lo->queue_lock) __no_lock_analysis
{
	return lo->socket_file != nullptr;
}
// The request being sent, for the receiver waiting until a reply's request
// is no longer in its send: cleared under tx_lock, woken after.
static request *nbd_sending_snapshot(const nbd_device *lo) __no_lock_analysis { return READ_ONCE(lo->sending_req); }

nbd_device *nbd_dev;
DEFINE_SPINLOCK(nbd_lock);
unsigned int nbds_max = 16;
int max_part;
int part_shift;
unsigned int debugflags;

#define dprintk(flags, fmt, ...)                                \
	do {                                                    \
		if (debugflags & (flags))                       \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);  \
	} while (0)

const char *ioctl_cmd_to_ascii(unsigned cmd)
{
	switch (cmd) {
	case NBD_SET_SOCK: return "set-sock";
	case NBD_SET_BLKSIZE: return "set-blksize";
	case NBD_SET_SIZE: return "set-size";
	case NBD_DO_IT: return "do-it";
	case NBD_CLEAR_SOCK: return "clear-sock";
	case NBD_CLEAR_QUE: return "clear-que";
	case NBD_PRINT_DEBUG: return "print-debug";
	case NBD_SET_SIZE_BLOCKS: return "set-size-blocks";
	case NBD_DISCONNECT: return "disconnect";
	case BLKROSET: return "set-read-only";
	case BLKFLSBUF: return "flush-buffer-cache";
	}
	return "unknown";
}

const char *nbdcmd_to_ascii(int cmd)
{
	switch (cmd) {
	case NBD_CMD_READ: return "read";
	case NBD_CMD_WRITE: return "write";
	case NBD_CMD_DISC: return "disconnect";
	}
	return "invalid";
}

inline nbd_device *rq_nbd(request *req) { return (nbd_device *)req->rq_disk->private_data; }

void nbd_end_request(request *req)
{
	int error = req->errors ? -EIO : 0;
	blkdev_queue *q = req->q;
	dprintk(DBG_BLKDEV, "%s: request %p: %s\n", req->rq_disk->disk_name, (void *)req, error ? "failed" : "done");
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	__blk_end_request_all(req, error);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

// Fires when one send took longer than the device allows.
void nbd_xmit_timeout(unsigned long arg)
{
	auto *t = (task_struct *)arg;
	if (!signal_pending(t))
		printk(KERN_WARNING "nbd: killing hung xmit (%s, pid: %d)\n", t->comm, t->pid);
	force_sig(SIGKILL, t);
}

void sock_shutdown(nbd_device *lo) __requires(lo->tx_lock)
{
	if (lo->conn_socket) {
		printk(KERN_WARNING "%s: shutting down socket\n", lo->disk->disk_name);
		(void)kernel_sock_shutdown(lo->conn_socket, SHUT_RDWR);
		lo->conn_socket = nullptr;
	}
}

// Senders run under tx_lock (the send thread and the ioctl take it).
static void nbd_sender_holds_tx_lock(nbd_device *lo) __asserts_held(lo->tx_lock) { (void)lo; }

// The socket the receive loop uses for one transfer, with a reference on
// its file in *held. The loop holds no lock: a "clear-sock" and a new
// "set-sock" meanwhile give it another socket, which a further
// "clear-sock" may let go while the loop still waits on it.
struct socket *nbd_recv_socket(nbd_device *lo, file **held)
{
	spin_lock_irq(&lo->queue_lock);
	file *f = nbd_socket_file_locked(lo);
	struct socket *sock = nbd_socket_snapshot(lo);
	if (f && sock && SOCKET_I(f->f_dentry->d_inode) == sock) {
		get_file(f);
	} else {
		f = nullptr;
		sock = nullptr;
	}
	spin_unlock_irq(&lo->queue_lock);
	*held = f;
	return sock;
}

// One whole transfer; the last chunk's byte count, or the error that
// ended it. Only SIGKILL may interrupt it: the client's signals would
// otherwise cut requests in half on the wire.
int sock_xmit(nbd_device *lo, bool send, void *buf, int size, int msg_flags)
{
	file *held = nullptr;
	struct socket *sock = send ? nbd_socket_snapshot(lo) : nbd_recv_socket(lo, &held);
	if (unlikely(!sock)) {
		printk(KERN_ERR "%s: Attempted %s on closed socket in sock_xmit\n", lo->disk->disk_name,
		       send ? "send" : "recv");
		return -EINVAL;
	}
	sigset_t blocked, oldset;
	sigfillset(&blocked);
	sigdelsetmask(&blocked, sigmask(SIGKILL));
	(void)sigprocmask(SIG_SETMASK, &blocked, &oldset);

	int result;
	do {
		sock->sk->sk_allocation = GFP_NOIO;
		kvec iov = {buf, (size_t)size};
		msghdr msg = {};
		msg.msg_flags = msg_flags | MSG_NOSIGNAL;
		if (send) {
			// A timeout whose jiffies overflowed the count is
			// negative: no limit, not one already past.
			timer_list ti;
			bool timed = lo->send_timeout > 0;
			if (timed) {
				setup_timer(&ti, nbd_xmit_timeout, (unsigned long)current);
				(void)mod_timer(&ti, jiffies + (unsigned long)lo->send_timeout);
			}
			result = kernel_sendmsg(sock, &msg, &iov, 1, (size_t)size);
			if (timed)
				(void)del_timer_sync(&ti);
		} else {
			result = kernel_recvmsg(sock, &msg, &iov, 1, (size_t)size, msg.msg_flags);
		}
		if (signal_pending(current)) {
			siginfo info;
			unsigned long flags;
			spin_lock_irqsave(&current->sighand->siglock, flags);
			int sig = dequeue_signal(current, &current->blocked, &info);
			spin_unlock_irqrestore(&current->sighand->siglock, flags);
			printk(KERN_WARNING "nbd (pid %d: %s) got signal %d\n", current->pid, current->comm, sig);
			if (send) {
				nbd_sender_holds_tx_lock(lo);
				sock_shutdown(lo);
			} else {
				mutex_guard g(&lo->tx_lock);
				sock_shutdown(lo);
			}
			result = -EINTR;
			break;
		}
		if (result <= 0) {
			if (result == 0)
				result = -EPIPE;
			break;
		}
		size -= result;
		buf = (char *)buf + result;
	} while (size > 0);

	(void)sigprocmask(SIG_SETMASK, &oldset, nullptr);
	if (held)
		fput(held);
	return result;
}

int sock_send_bvec(nbd_device *lo, bvec *bv, int flags)
{
	return sock_xmit(lo, true, (char *)page_address(bv->bv_page) + bv->bv_offset, (int)bv->bv_len, flags);
}

int sock_recv_bvec(nbd_device *lo, bvec *bv)
{
	return sock_xmit(lo, false, (char *)page_address(bv->bv_page) + bv->bv_offset, (int)bv->bv_len,
			 MSG_WAITALL);
}

int nbd_send_req(nbd_device *lo, request *req)
{
	nbd_request r = {};
	unsigned long size = blk_rq_bytes(req);
	r.magic = htonl(NBD_REQUEST_MAGIC);
	r.type = htonl(req->cmd[0]);
	r.from = __builtin_bswap64((u64)blk_rq_pos(req) << 9);
	r.len = htonl((u32)size);
	memcpy(r.handle, &req, sizeof(req));

	dprintk(DBG_TX, "%s: request %p: sending control (%s@%llu,%uB)\n", lo->disk->disk_name, (void *)req,
		nbdcmd_to_ascii(req->cmd[0]), (unsigned long long)blk_rq_pos(req) << 9, blk_rq_bytes(req));
	int result = sock_xmit(lo, true, &r, sizeof(r), req->cmd[0] == NBD_CMD_WRITE ? MSG_MORE : 0);
	if (result <= 0) {
		printk(KERN_ERR "%s: Send control failed (result %d)\n", lo->disk->disk_name, result);
		return -EIO;
	}
	if (req->cmd[0] != NBD_CMD_WRITE)
		return 0;
	for (bio *b = req->bio; b; b = b->next) {
		bvec *bv;
		int i;
		bio_for_each_segment(bv, b, i) {
			// The last segment of the last bio ends the message.
			int flags = (!b->next && i == b->vec_count - 1) ? 0 : MSG_MORE;
			dprintk(DBG_TX, "%s: request %p: sending %d bytes data\n", lo->disk->disk_name, (void *)req,
				(int)bv->bv_len);
			result = sock_send_bvec(lo, bv, flags);
			if (result <= 0) {
				printk(KERN_ERR "%s: Send data failed (result %d)\n", lo->disk->disk_name, result);
				return -EIO;
			}
		}
	}
	return 0;
}

// The request a reply names. The handle is only compared, never followed:
// a server can name anything.
request *nbd_find_request(nbd_device *lo, request *xreq)
{
	int err = wait_event_interruptible(lo->sending_wait, nbd_sending_snapshot(lo) != xreq);
	if (unlikely(err))
		return (request *)ERR_PTR(err);
	spin_lock_irq(&lo->queue_lock);
	request *req;
	list_for_each_entry(req, &lo->sent_list, queue_link) {
		if (req != xreq)
			continue;
		list_del_init(&req->queue_link);
		spin_unlock_irq(&lo->queue_lock);
		return req;
	}
	spin_unlock_irq(&lo->queue_lock);
	return (request *)ERR_PTR(-ENOENT);
}

// One reply: the request it completes (with its data received), or the
// error that ends the connection.
request *nbd_read_stat(nbd_device *lo)
{
	nbd_reply reply;
	reply.magic = 0;
	int result = sock_xmit(lo, false, &reply, sizeof(reply), MSG_WAITALL);
	if (result <= 0) {
		printk(KERN_ERR "%s: Receive control failed (result %d)\n", lo->disk->disk_name, result);
		lo->hard_error = result ? result : -EPIPE;
		return (request *)ERR_PTR(lo->hard_error);
	}
	if (ntohl(reply.magic) != NBD_REPLY_MAGIC) {
		printk(KERN_ERR "%s: Wrong magic (0x%lx)\n", lo->disk->disk_name,
		       (unsigned long)ntohl(reply.magic));
		lo->hard_error = -EPROTO;
		return (request *)ERR_PTR(-EPROTO);
	}
	request *xreq;
	memcpy(&xreq, reply.handle, sizeof(xreq));
	request *req = nbd_find_request(lo, xreq);
	if (unlikely(IS_ERR(req))) {
		result = (int)PTR_ERR(req);
		if (result != -ENOENT)
			return req;
		printk(KERN_ERR "%s: Unexpected reply (%p)\n", lo->disk->disk_name, (void *)xreq);
		lo->hard_error = -EBADR;
		return (request *)ERR_PTR(-EBADR);
	}
	if (ntohl(reply.error)) {
		printk(KERN_ERR "%s: Other side returned error (%d)\n", lo->disk->disk_name,
		       (int)ntohl(reply.error));
		req->errors++;
		return req;
	}
	dprintk(DBG_RX, "%s: request %p: got reply\n", lo->disk->disk_name, (void *)req);
	if (req->cmd[0] == NBD_CMD_READ) {
		for (bio *b = req->bio; b; b = b->next) {
			bvec *bv;
			int i;
			bio_for_each_segment(bv, b, i) {
				result = sock_recv_bvec(lo, bv);
				if (result <= 0) {
					printk(KERN_ERR "%s: Receive data failed (result %d)\n", lo->disk->disk_name,
					       result);
					req->errors++;
					return req;
				}
				dprintk(DBG_RX, "%s: request %p: got %d bytes data\n", lo->disk->disk_name,
					(void *)req, (int)bv->bv_len);
			}
		}
	}
	return req;
}

ssize_t pid_show(device *dev, device_attribute *attr, char *buf)
{
	gendisk *disk = dev_to_disk(dev);
	return sprintf(buf, "%ld\n", (long)((nbd_device *)disk->private_data)->client_pid);
}

device_attribute pid_attr = __ATTR(pid, S_IRUGO, pid_show, nullptr);

// Receives until the connection breaks; the error that broke it.
int nbd_do_it(nbd_device *lo)
{
	BUG_ON(lo->magic != NBD_SANITY);
	int ret = sysfs_create_file(&disk_to_dev(lo->disk)->kobj, &pid_attr.attr);
	if (ret) {
		printk(KERN_ERR "nbd: sysfs_create_file failed!");
		return ret;
	}
	request *req;
	while (!IS_ERR(req = nbd_read_stat(lo)))
		nbd_end_request(req);
	// A signal while waiting for a send names no hard error of its own.
	if (!lo->hard_error)
		lo->hard_error = (int)PTR_ERR(req);
	sysfs_remove_file(&disk_to_dev(lo->disk)->kobj, &pid_attr.attr);
	return 0;
}

// The first request of one of the device's lists, taken off it.
request *take_first(nbd_device *lo, list_head *list)
{
	spin_lock_irq(&lo->queue_lock);
	request *req = nullptr;
	if (!list_empty(list)) {
		req = list_first_entry(list, request, queue_link);
		list_del_init(&req->queue_link);
	}
	spin_unlock_irq(&lo->queue_lock);
	return req;
}

// Fails every request sent and not answered; the caller holds tx_lock and
// has taken the socket away. A receive loop still running (a "clear-sock"
// during "do-it") may take requests off the list meanwhile.
void nbd_clear_que(nbd_device *lo) __requires(lo->tx_lock)
{
	BUG_ON(lo->magic != NBD_SANITY);
	BUG_ON(lo->conn_socket);
	BUG_ON(lo->sending_req);
	for (request *req; (req = take_first(lo, &lo->sent_list));) {
		req->errors++;
		nbd_end_request(req);
	}
}

// The socket file, taken away: no request is queued after this.
file *take_socket_file(nbd_device *lo) __requires(lo->tx_lock)
{
	spin_lock_irq(&lo->queue_lock);
	file *f = lo->socket_file;
	lo->socket_file = nullptr;
	lo->conn_socket = nullptr;
	spin_unlock_irq(&lo->queue_lock);
	return f;
}

void nbd_handle_req(nbd_device *lo, request *req)
{
	if (!blk_fs_request(req))
		goto error_out;
	req->cmd[0] = NBD_CMD_READ;
	if (rq_data_dir(req))
		req->cmd[0] = NBD_CMD_WRITE;
	req->errors = 0;

	mutex_lock(&lo->tx_lock);
	if (unlikely(!lo->conn_socket)) {
		mutex_unlock(&lo->tx_lock);
		printk(KERN_ERR "%s: Attempted send on closed socket\n", lo->disk->disk_name);
		goto error_out;
	}
	lo->sending_req = req;
	if (nbd_send_req(lo, req) != 0) {
		printk(KERN_ERR "%s: Request send failed\n", lo->disk->disk_name);
		req->errors++;
		nbd_end_request(req);
	} else {
		spin_lock_irq(&lo->queue_lock);
		list_add(&req->queue_link, &lo->sent_list);
		spin_unlock_irq(&lo->queue_lock);
	}
	lo->sending_req = nullptr;
	mutex_unlock(&lo->tx_lock);
	wake_up_all(&lo->sending_wait);
	return;

error_out:
	req->errors++;
	nbd_end_request(req);
}

int nbd_thread(void *data)
{
	auto *lo = (nbd_device *)data;
	set_user_nice(current, -20);
	while (!kthread_should_stop() || !list_empty(&lo->to_send_list)) {
		(void)wait_event_interruptible(lo->to_send_wait,
					       kthread_should_stop() || !list_empty(&lo->to_send_list));
		request *req = take_first(lo, &lo->to_send_list);
		if (req)
			nbd_handle_req(lo, req);
	}
	return 0;
}

// Called with the shared queue lock held and interrupts off.
void do_nbd_request(blkdev_queue *q) __requires(q->queue_lock)
{
	request *req;
	while ((req = blk_fetch_request(q)) != nullptr) {
		spin_unlock_irq(q->queue_lock);
		dprintk(DBG_BLKDEV, "%s: request %p: dequeued (flags=%x)\n", req->rq_disk->disk_name, (void *)req,
			(unsigned)req->cmd_type);
		nbd_device *lo = rq_nbd(req);
		BUG_ON(lo->magic != NBD_SANITY);
		// Under the device's lock, so that a connection ending takes
		// the file away either before this look or after the request
		// is on the list it drains.
		spin_lock_irq(&lo->queue_lock);
		if (unlikely(!nbd_has_socket_file(lo))) {
			spin_unlock_irq(&lo->queue_lock);
			printk(KERN_ERR "%s: Attempted send on closed socket\n", lo->disk->disk_name);
			req->errors++;
			nbd_end_request(req);
			spin_lock_irq(q->queue_lock);
			continue;
		}
		list_add_tail(&req->queue_link, &lo->to_send_list);
		spin_unlock_irq(&lo->queue_lock);
		wake_up(&lo->to_send_wait);
		spin_lock_irq(q->queue_lock);
	}
}

void nbd_update_size(nbd_device *lo, bdev *bd)
{
	i_size_write(bd->bd_inode, (loff_t)lo->byte_size);
	(void)set_blocksize(bd, lo->block_size);
	set_capacity(lo->disk, lo->byte_size >> 9);
}

// The connection from "do-it" to its end; called and returning with
// tx_lock held, released while the connection runs.
int nbd_run(nbd_device *lo, bdev *bd) __requires(lo->tx_lock)
{
	if (lo->client_pid)
		return -EBUSY;
	if (!lo->socket_file)
		return -EINVAL;
	// The connection's socket file stays held until cleared below; each
	// receive also holds the file of the socket it uses (nbd_recv_socket).
	file *held = lo->socket_file;
	get_file(held);
	// Claimed before the lock goes, or a second "do-it" could pass the
	// check above meanwhile.
	lo->client_pid = current->pid;
	mutex_unlock(&lo->tx_lock);

	task_struct *thread = kthread_create(nbd_thread, lo, "%s", lo->disk->disk_name);
	if (IS_ERR(thread)) {
		fput(held);
		mutex_lock(&lo->tx_lock);
		lo->client_pid = 0;
		return (int)PTR_ERR(thread);
	}
	wake_up_process(thread);
	lo->hard_error = 0;
	int error = nbd_do_it(lo);
	(void)kthread_stop(thread);
	mutex_lock(&lo->tx_lock);
	// Given up only under the lock: a second "do-it" before the clean-up
	// below would start on the socket this one is about to shut down.
	lo->client_pid = 0;
	if (error) {
		fput(held);
		return error;
	}
	sock_shutdown(lo);
	file *f = take_socket_file(lo);
	// Requests queued after the send thread drained its list and
	// before the file went have no one to send them.
	for (request *req; (req = take_first(lo, &lo->to_send_list));) {
		printk(KERN_ERR "%s: Attempted send on closed socket\n", lo->disk->disk_name);
		req->errors++;
		nbd_end_request(req);
	}
	nbd_clear_que(lo);
	printk(KERN_WARNING "%s: queue cleared\n", lo->disk->disk_name);
	if (f)
		fput(f);
	fput(held);
	lo->byte_size = 0;
	i_size_write(bd->bd_inode, 0);
	set_capacity(lo->disk, 0);
	if (max_part > 0)
		(void)ioctl_by_bdev(bd, BLKRRPART, 0);
	return lo->hard_error;
}

int __nbd_ioctl(bdev *bd, nbd_device *lo, unsigned cmd, unsigned long arg) __requires(lo->tx_lock)
{
	switch (cmd) {
	case NBD_DISCONNECT: {
		printk(KERN_INFO "%s: NBD_DISCONNECT\n", lo->disk->disk_name);
		if (!lo->conn_socket)
			return -EINVAL;
		request sreq = {};
		INIT_LIST_HEAD(&sreq.queue_link);
		sreq.cmd = sreq.cmd_inline;
		sreq.cmd_type = REQ_TYPE_SPECIAL;
		sreq.cmd[0] = NBD_CMD_DISC;
		sreq.sector = (sector_t)-1;
		sreq.rq_disk = lo->disk;
		(void)nbd_send_req(lo, &sreq);
		return 0;
	}
	case NBD_CLEAR_SOCK: {
		file *f = take_socket_file(lo);
		nbd_clear_que(lo);
		if (f)
			fput(f);
		return 0;
	}
	case NBD_SET_SOCK: {
		if (lo->socket_file)
			return -EBUSY;
		file *f = fget((unsigned)arg);
		if (!f)
			return -EINVAL;
		inode *ino = f->f_dentry->d_inode;
		if (!S_ISSOCK(ino->i_mode)) {
			fput(f);
			return -EINVAL;
		}
		{
			spin_guard_irq queue(&lo->queue_lock);
			lo->socket_file = f;
		}
		lo->conn_socket = SOCKET_I(ino);
		if (max_part > 0)
			atomic_set(&bd->bd_rescan_needed, 1);
		return 0;
	}
	case NBD_SET_BLKSIZE:
		lo->block_size = (int)arg;
		lo->byte_size &= -(u64)arg;
		nbd_update_size(lo, bd);
		return 0;
	case NBD_SET_SIZE:
		lo->byte_size = arg & ~(u64)(lo->block_size - 1);
		nbd_update_size(lo, bd);
		return 0;
	case NBD_SET_TIMEOUT:
		lo->send_timeout = (int)(arg * HZ);
		return 0;
	case NBD_SET_SIZE_BLOCKS:
		lo->byte_size = (u64)lo->block_size * arg;
		nbd_update_size(lo, bd);
		return 0;
	case NBD_DO_IT:
		return nbd_run(lo, bd);
	case NBD_CLEAR_QUE:
		return 0;
	case NBD_PRINT_DEBUG: {
		spin_guard_irq queue(&lo->queue_lock);
		printk(KERN_INFO "%s: next = %p, prev = %p, head = %p\n", bd->bd_disk->disk_name,
		       (void *)lo->sent_list.next, (void *)lo->sent_list.prev, (void *)&lo->sent_list);
		return 0;
	}
	}
	return -ENOTTY;
}

int nbd_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	auto *lo = (nbd_device *)bd->bd_disk->private_data;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	BUG_ON(lo->magic != NBD_SANITY);
	dprintk(DBG_IOCTL, "%s: nbd_ioctl cmd=%s(0x%x) arg=%lu\n", lo->disk->disk_name, ioctl_cmd_to_ascii(cmd),
		cmd, arg);
	mutex_lock(&lo->tx_lock);
	int error = __nbd_ioctl(bd, lo, cmd, arg);
	mutex_unlock(&lo->tx_lock);
	return error;
}

const bdev_operations nbd_fops = {
	.locked_ioctl = nbd_ioctl,
};

} // namespace

module_param(nbds_max, uint, 0444);
module_param(max_part, int, 0444);
module_param(debugflags, uint, 0644);

static void nbd_free_disks(int made)
{
	while (made-- > 0) {
		blk_cleanup_queue(nbd_dev[made].disk->queue);
		put_disk(nbd_dev[made].disk);
	}
	kfree(nbd_dev);
	nbd_dev = nullptr;
}

static int __init nbd_init(void)
{
	if (max_part < 0) {
		printk(KERN_CRIT "nbd: max_part must be >= 0\n");
		return -EINVAL;
	}
	nbd_dev = (nbd_device *)kcalloc(nbds_max, sizeof(*nbd_dev), GFP_KERNEL);
	if (!nbd_dev)
		return -ENOMEM;
	part_shift = 0;
	if (max_part > 0)
		part_shift = fls(max_part);
	if ((1UL << part_shift) > DISK_MAX_PARTS || nbds_max > 1UL << (MINORBITS - part_shift)) {
		kfree(nbd_dev);
		nbd_dev = nullptr;
		return -EINVAL;
	}
	for (unsigned i = 0; i < nbds_max; i++) {
		gendisk *disk = alloc_disk(1 << part_shift);
		if (!disk) {
			nbd_free_disks((int)i);
			return -ENOMEM;
		}
		nbd_dev[i].disk = disk;
		disk->queue = blk_init_queue(do_nbd_request, &nbd_lock);
		if (!disk->queue) {
			put_disk(disk);
			nbd_free_disks((int)i);
			return -ENOMEM;
		}
		queue_flag_set_unlocked(QUEUE_FLAG_NONROT, disk->queue);
	}
	if (register_blkdev(NBD_MAJOR, "nbd")) {
		nbd_free_disks((int)nbds_max);
		return -EIO;
	}
	printk(KERN_INFO "nbd: registered device at major %d\n", NBD_MAJOR);
	dprintk(DBG_INIT, "nbd: debugflags=0x%x\n", debugflags);
	for (unsigned i = 0; i < nbds_max; i++) {
		nbd_device *lo = &nbd_dev[i];
		gendisk *disk = lo->disk;
		lo->magic = NBD_SANITY;
		lo->flags = 0;
		INIT_LIST_HEAD(&lo->sent_list);
		INIT_LIST_HEAD(&lo->to_send_list);
		spin_lock_init(&lo->queue_lock);
		mutex_init(&lo->tx_lock);
		init_waitqueue_head(&lo->sending_wait);
		init_waitqueue_head(&lo->to_send_wait);
		lo->block_size = 1024;
		lo->byte_size = 0;
		disk->major = NBD_MAJOR;
		disk->first_minor = (int)i << part_shift;
		disk->fops = &nbd_fops;
		disk->private_data = lo;
		sprintf(disk->disk_name, "nbd%d", (int)i);
		set_capacity(disk, 0);
		add_disk(disk);
	}
	return 0;
}
device_initcall(nbd_init);

// Never called while nbd is built in; kept for the module build.
[[maybe_unused]] static void nbd_cleanup(void)
{
	for (unsigned i = 0; i < nbds_max; i++) {
		gendisk *disk = nbd_dev[i].disk;
		nbd_dev[i].magic = 0;
		if (disk) {
			del_gendisk(disk);
			blk_cleanup_queue(disk->queue);
			put_disk(disk);
		}
	}
	unregister_blkdev(NBD_MAJOR, "nbd");
	kfree(nbd_dev);
	printk(KERN_INFO "nbd: unregistered device at major %d\n", NBD_MAJOR);
}
