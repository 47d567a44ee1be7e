// Pipes and FIFOs: the locked, sleeping read and write around the ring,
// poll, ioctl, asynchronous notification, open and release counting, the
// FIFO open rules, pipefs and the pipe system calls.
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/pipe_fs_i.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"
#include "vorix/printk.h"
#include "fs/vfs/read_write.h"
#include "fs/vfs/file_internal.h"
#include "vorix/aio.h"

// Moves bytes between user segment arrays and a per-inode ring of page buffers, with readers and
// writers sleeping on one shared wait queue. Reads and writes take the inode's i_mutex, call
// pipe_ring_read or pipe_ring_write with an iov_copy cursor, and wake the other side if the ring
// reports a change. The readers and writers counts decide end of file, SIGPIPE and when the ring
// is freed. An anonymous pipe starts with both counts at 1 and two file objects over one inode. A
// FIFO gets its ring and operations table in fifo_open, which may wait for the other side.
#define PIPEFS_MAGIC 0x50495045

namespace {

vfsmount *pipe_mnt;

// Copies between the ring and a user segment array, advancing through it.
struct iov_copy {
	// Must stay the first member: iov_copy_fn receives a pipe_copy pointer and casts it back to
	// the iov_copy around it.
	pipe_copy base;
	const iovec *iov;
	// The segment in use and, in off, the bytes of it already consumed. Both outlive a single ring
	// call, so a transfer that sleeps resumes where it stopped.
	unsigned long seg;
	unsigned long off;
	bool to_user;
};

// Returns the bytes not copied, 0 on success. With segments of 10 and 5 bytes and n = 12, it moves
// 10, steps on and moves 2, leaving seg 1 and off 2. If 4 of the first 10 bytes fault, it returns
// 12 - (10 - 4) = 6. Callers must not ask for more than the segments still hold.
unsigned long iov_copy_fn(pipe_copy *c, char *kaddr, unsigned long n)
{
	iov_copy *ic = (iov_copy *)c;
	while (n) {
		const iovec *v = &ic->iov[ic->seg];
		unsigned long avail = v->iov_len - ic->off;
		if (!avail) {
			ic->seg++;
			ic->off = 0;
			continue;
		}
		unsigned long k = n < avail ? n : avail;
		char *u = (char *)v->iov_base + ic->off;
		unsigned long left = ic->to_user ? copy_to_user(u, kaddr, k) : copy_from_user(kaddr, u, k);
		if (left)
			return n - (k - left);
		ic->off += k;
		kaddr += k;
		n -= k;
	}
	return 0;
}

// Most chunks find nobody asleep: skip the queue's lock then. The barrier
// orders the ring change before the look, against a sleeper or poller that
// queues itself and then looks at the ring (pipe_poll's barrier).
void wake_and_signal(pipe_inode_info *pipe, fasync_struct **fa, int band)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync(&pipe->wait);
	// Sent even when the wait queue is empty, since tasks registered for SIGIO do not sleep there.
	kill_fasync(fa, SIGIO, band);
}

// Returns the bytes read, 0 at end of file, or an error if nothing was read before it. A blocking
// reader sleeps while the ring is empty and a writer remains.
ssize_t pipe_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t)
{
	file *filp = iocb->ki_filp;
	inode *ino = filp->f_path.dentry->d_inode;
	size_t total_len = iov_length(iov, nr_segs);
	if (total_len == 0)
		return 0;
	iov_copy dst = {{iov_copy_fn}, iov, 0, 0, true};
	int do_wakeup = 0;
	ssize_t ret = 0;
	mutex_lock(&ino->i_mutex);
	pipe_inode_info *pipe = ino->i_pipe;
	for (;;) {
		if (pipe->nrbufs) {
			long r = pipe_ring_read(pipe, &dst.base, total_len - (size_t)ret, &do_wakeup);
			if (r < 0) {
				if (!ret)
					ret = r;
				break;
			}
			ret += r;
			if ((size_t)ret == total_len)
				break;
			// A short result with buffers left means a later buffer failed. The retry gets that
			// error as r < 0, and the bytes already read are still what is returned.
			if (pipe->nrbufs)
				continue;
		}
		// Tested after the ring, so buffered data is delivered before end of file is reported.
		if (!pipe->writers)
			break;
		// A writer asleep on a full ring has more to give, so a partial read waits for it. If
		// 100000 bytes are written to an empty ring and read with one call, the first pass takes
		// 65536 and the reader then waits for the other 34464.
		if (!pipe->waiting_writers) {
			if (ret)
				break;
			if (file_flags_hint(filp) & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		// Freed slots must be announced before sleeping, or this reader and a writer waiting for
		// room could both sleep on.
		if (do_wakeup)
			wake_and_signal(pipe, &pipe->fasync_writers, POLL_OUT);
		pipe_wait(pipe);
	}
	mutex_unlock(&ino->i_mutex);
	// Done after the unlock so that the woken task does not run straight into the held mutex. The
	// pipe stays allocated because this open file still counts as a reader.
	if (do_wakeup)
		wake_and_signal(pipe, &pipe->fasync_writers, POLL_OUT);
	if (ret > 0)
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
	return ret;
}

// Returns the bytes written, or an error if there were none. A write of up to one page lands in a
// single buffer and is not mixed with other writers' data; a longer one may be split where it
// sleeps.
ssize_t pipe_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t)
{
	file *filp = iocb->ki_filp;
	inode *ino = filp->f_path.dentry->d_inode;
	size_t total_len = iov_length(iov, nr_segs);
	if (total_len == 0)
		return 0;
	iov_copy src = {{iov_copy_fn}, iov, 0, 0, false};
	int do_wakeup = 0;
	ssize_t ret = 0;
	bool first = true;
	mutex_lock(&ino->i_mutex);
	pipe_inode_info *pipe = ino->i_pipe;
	for (;;) {
		// Tested on each pass, because the last reader may close while this writer sleeps in
		// pipe_wait.
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		long r = pipe_ring_write(pipe, &src.base, total_len - (size_t)ret, first, &do_wakeup);
		// Merging into the last buffer is for the first pass; what remains after that starts on a
		// new page.
		first = false;
		if (r < 0) {
			if (!ret)
				ret = r;
			break;
		}
		ret += r;
		if ((size_t)ret == total_len)
			break;
		// Room left after a short result means a copy or an allocation failed. The retry either
		// makes progress or returns the error.
		if (pipe->nrbufs < PIPE_BUFFERS)
			continue;
		if (file_flags_hint(filp) & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		// Readers must hear of the new data before this task sleeps. Clearing the flag keeps the
		// same data from being announced again at the end.
		if (do_wakeup) {
			wake_and_signal(pipe, &pipe->fasync_readers, POLL_IN);
			do_wakeup = 0;
		}
		// Tells pipe_read that more data is pending. Both updates run under the mutex, because
		// pipe_wait returns with it held again.
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	mutex_unlock(&ino->i_mutex);
	if (do_wakeup)
		wake_and_signal(pipe, &pipe->fasync_readers, POLL_IN);
	if (ret > 0)
		file_update_time(filp);
	return ret;
}

// Installed for the direction an end was not opened for, so a read on a write end fails with
// -EBADF.
ssize_t bad_pipe_r(file *, char *, size_t, loff_t *) { return -EBADF; }
ssize_t bad_pipe_w(file *, const char *, size_t, loff_t *) { return -EBADF; }

long pipe_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	inode *ino = filp->f_path.dentry->d_inode;
	if (cmd != 0x541B)
		return -EINVAL;
	// The mutex keeps the ring from changing during the sum. It is dropped before put_user, which
	// may fault and sleep.
	mutex_lock(&ino->i_mutex);
	int count = (int)pipe_ring_bytes(ino->i_pipe);
	mutex_unlock(&ino->i_mutex);
	return put_user(count, (int *)arg);
}

unsigned int pipe_poll(file *filp, poll_table *wait)
{
	inode *ino = filp->f_path.dentry->d_inode;
	// Runs without the mutex, so the mask is a snapshot; a later read or write may still find the
	// ring changed.
	pipe_inode_info *pipe = ino->i_pipe;
	poll_wait(filp, &pipe->wait, wait);
	// Queued before the ring is read; pairs with wake_and_signal's barrier.
	smp_mb();
	unsigned int mask = 0;
	unsigned nrbufs = READ_ONCE(pipe->nrbufs);
	if (file_mode_hint(filp) & FMODE_READ) {
		mask = nrbufs ? POLLIN | POLLRDNORM : 0;
		// A reader whose f_version equals w_counter has seen no writer open since its own open, so
		// it gets no hang-up. A non-blocking FIFO reader that stored 1 gets POLLHUP once a writer
		// has raised the counter to 2 and closed. Pipe read ends store 0, which differs from the
		// starting value 1.
		if (!pipe->writers && filp->f_version != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (file_mode_hint(filp) & FMODE_WRITE) {
		mask |= nrbufs < PIPE_BUFFERS ? POLLOUT | POLLWRNORM : 0;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

// Takes back the counts an open added. The ring is freed when both reach zero, under the mutex
// that fifo_open and pipe_open_counts take before looking at i_pipe.
int pipe_release(inode *ino, int decr, int decw)
{
	mutex_lock(&ino->i_mutex);
	pipe_inode_info *pipe = ino->i_pipe;
	pipe->readers -= decr;
	pipe->writers -= decw;
	if (!pipe->readers && !pipe->writers) {
		free_pipe_info(ino);
	} else {
		// Sleepers on both sides must look again: a reader may now be at end of file, a writer may
		// now get -EPIPE.
		wake_up_interruptible_sync(&pipe->wait);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	mutex_unlock(&ino->i_mutex);
	return 0;
}

// One-sided opens register on a single list, under the inode mutex.
static int pipe_fasync_one(int fd, file *filp, int on, bool writers)
{
	inode *ino = filp->f_path.dentry->d_inode;
	mutex_lock(&ino->i_mutex);
	pipe_inode_info *pipe = ino->i_pipe;
	int retval = fasync_helper(fd, filp, on, writers ? &pipe->fasync_writers : &pipe->fasync_readers);
	mutex_unlock(&ino->i_mutex);
	return retval;
}

int pipe_read_fasync(int fd, file *filp, int on) { return pipe_fasync_one(fd, filp, on, false); }
int pipe_write_fasync(int fd, file *filp, int on) { return pipe_fasync_one(fd, filp, on, true); }

// Registers on both lists or on neither: if the second registration fails, the first is removed.
int pipe_rdwr_fasync(int fd, file *filp, int on)
{
	inode *ino = filp->f_path.dentry->d_inode;
	pipe_inode_info *pipe = ino->i_pipe;
	mutex_lock(&ino->i_mutex);
	int retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if (retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		if (retval < 0)
			(void)fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	mutex_unlock(&ino->i_mutex);
	return retval;
}

int pipe_read_release(inode *ino, file *) { return pipe_release(ino, 1, 0); }
int pipe_write_release(inode *ino, file *) { return pipe_release(ino, 0, 1); }
// A file open for both directions was counted on both sides, so it must be dropped from both.
int pipe_rdwr_release(inode *ino, file *filp)
{
	return pipe_release(ino, (file_mode_hint(filp) & FMODE_READ) ? 1 : 0, (file_mode_hint(filp) & FMODE_WRITE) ? 1 : 0);
}

// Adds to the counts of an existing ring without waiting for a partner. It fails with -ENOENT if
// the ring has already been freed.
int pipe_open_counts(inode *ino, file *filp, bool r, bool w)
{
	int ret = -ENOENT;
	mutex_lock(&ino->i_mutex);
	if (ino->i_pipe) {
		ret = 0;
		if (r)
			ino->i_pipe->readers++;
		if (w)
			ino->i_pipe->writers++;
	}
	mutex_unlock(&ino->i_mutex);
	return ret;
}

int pipe_read_open(inode *ino, file *filp) { return pipe_open_counts(ino, filp, true, false); }
int pipe_write_open(inode *ino, file *filp) { return pipe_open_counts(ino, filp, false, true); }
int pipe_rdwr_open(inode *ino, file *filp)
{
	return pipe_open_counts(ino, filp, file_mode_hint(filp) & FMODE_READ, file_mode_hint(filp) & FMODE_WRITE);
}

} // namespace

extern "C" {

const file_operations read_pipefifo_fops = {
	.llseek = no_llseek,
	.read = do_sync_read,
	.write = bad_pipe_w,
	.aio_read = pipe_read,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = pipe_read_open,
	.release = pipe_read_release,
	.fasync = pipe_read_fasync,
};

const file_operations write_pipefifo_fops = {
	.llseek = no_llseek,
	.read = bad_pipe_r,
	.write = do_sync_write,
	.aio_write = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = pipe_write_open,
	.release = pipe_write_release,
	.fasync = pipe_write_fasync,
};

const file_operations rdwr_pipefifo_fops = {
	.llseek = no_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = pipe_read,
	.aio_write = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = pipe_rdwr_open,
	.release = pipe_rdwr_release,
	.fasync = pipe_rdwr_fasync,
};

page *pipe_page_alloc(void) { return alloc_page(GFP_HIGHUSER); }
void *pipe_page_address(page *pg) { return page_address(pg); }
void pipe_page_put(page *pg) { put_page(pg); }
int pipe_page_single_ref(page *pg) { return page_count(pg) == 1; }

// Returns 0 with the page locked when the buffer holds the sole reference, and 1 without touching
// the page when it is shared.
int generic_pipe_buf_steal(pipe_inode_info *, pipe_buffer *buf)
{
	page *pg = buf->page;
	if (page_count(pg) == 1) {
		__lock_page(pg);
		return 0;
	}
	return 1;
}

void generic_pipe_buf_get(pipe_inode_info *, pipe_buffer *buf) { get_page(buf->page); }

// Call with the pipe lock held. The task is queued before the lock is dropped, so a wake-up in
// between makes schedule return instead of being lost. It may return for a signal or an unrelated
// wake-up, so callers must test their condition again.
void pipe_wait(pipe_inode_info *pipe)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &wait);
	pipe_lock(pipe);
}

// A pipe without an inode (a splice's internal one) has no lock: conditional.
void pipe_lock(pipe_inode_info *pipe) __no_lock_analysis
{
	if (pipe->inode)
		mutex_lock(&pipe->inode->i_mutex);
}

// The same condition: a pipe without an inode had nothing to lock.
void pipe_unlock(pipe_inode_info *pipe) __no_lock_analysis
{
	if (pipe->inode)
		mutex_unlock(&pipe->inode->i_mutex);
}

// Locks by ascending address, so two tasks naming the same pair in opposite order cannot deadlock.
// Equal pipes are refused because the mutex would be taken twice.
void pipe_double_lock(pipe_inode_info *p1, pipe_inode_info *p2)
{
	BUG_ON(p1 == p2);
	if (p1 < p2) {
		pipe_lock(p1);
		pipe_lock(p2);
	} else {
		pipe_lock(p2);
		pipe_lock(p1);
	}
}

// Zeroed memory gives an empty ring with no readers or writers; callers set those counts. A null
// inode makes a pipe that pipe_lock does not lock. Returns null when memory is short.
pipe_inode_info *alloc_pipe_info(inode *ino)
{
	pipe_inode_info *pipe = (pipe_inode_info *)kzalloc(sizeof(*pipe), GFP_KERNEL);
	if (pipe) {
		init_waitqueue_head(&pipe->wait);
		pipe->r_counter = pipe->w_counter = 1;
		pipe->inode = ino;
	}
	return pipe;
}

void __free_pipe_info(pipe_inode_info *pipe)
{
	pipe_ring_release_all(pipe);
	kfree(pipe);
}

void free_pipe_info(inode *ino)
{
	__free_pipe_info(ino->i_pipe);
	// A cleared pointer makes the next fifo_open allocate a new ring and makes pipe_open_counts
	// fail.
	ino->i_pipe = nullptr;
}

} // extern "C"

namespace {

int pipefs_delete_dentry(struct dentry *)
{
	// Pipe dentries look hashed only so that the last dput frees them.
	return 1;
}

// Builds the name at the tail of the buffer and returns its start. For inode 1234, "pipe:[1234]"
// has 11 characters, so with buflen 4096 it starts at offset 4084 and ends with its terminator.
char *pipefs_dname(struct dentry *d, char *buffer, int buflen)
{
	char tmp[64];
	int n = snprintf(tmp, sizeof(tmp), "pipe:[%lu]", d->d_inode->i_ino);
	if (n >= (int)sizeof(tmp) || n + 1 > buflen)
		return ERR_PTR(-ENAMETOOLONG);
	char *end = buffer + buflen - (n + 1);
	memcpy(end, tmp, (size_t)n + 1);
	return end;
}

const dentry_operations pipefs_dentry_operations = {
	.d_delete = pipefs_delete_dentry,
	.d_dname = pipefs_dname,
};

inode *get_pipe_inode()
{
	inode *ino = new_inode(pipe_mnt->mnt_sb);
	if (!ino)
		return nullptr;
	pipe_inode_info *pipe = alloc_pipe_info(ino);
	if (!pipe) {
		iput(ino);
		return nullptr;
	}
	ino->i_pipe = pipe;
	// Both ends are counted here because their files are built directly, without an open call that
	// would count them. The release of each end takes its count back.
	pipe->readers = pipe->writers = 1;
	ino->i_fop = &rdwr_pipefifo_fops;
	{
		// Never put on a dirty list: marked dirty for good. On its super
		// block's lists already, where i_state is read under inode_lock.
		spin_guard g(&inode_lock);
		ino->i_state = I_DIRTY;
	}
	ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
	return ino;
}

int pipefs_get_sb(fs_type *fs_type, int, const char *, void *, vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "pipe:", nullptr, PIPEFS_MAGIC, mnt);
}

fs_type pipe_fs_type = {
	.name = "pipefs",
	.fs_flags = 0,
	.get_sb = pipefs_get_sb,
	.kill_sb = kill_anon_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = LIST_HEAD_INIT(pipe_fs_type.fs_supers),
};

} // namespace

extern "C" {

file *create_write_pipe(int flags)
{
	inode *ino = get_pipe_inode();
	if (!ino)
		return ERR_PTR(-ENFILE);
	qstr name = {};
	name.name = (const unsigned char *)"";
	struct dentry *d = d_alloc(pipe_mnt->mnt_sb->s_root, &name);
	if (!d) {
		free_pipe_info(ino);
		iput(ino);
		return ERR_PTR(-ENOMEM);
	}
	d->d_op = &pipefs_dentry_operations;
	// From here the dentry owns the inode reference. Earlier failures must use iput, later ones
	// dput.
	d_instantiate(d, ino);
	file *f = alloc_file(pipe_mnt, d, FMODE_WRITE, &write_pipefifo_fops);
	if (!f) {
		free_pipe_info(ino);
		dput(d);
		return ERR_PTR(-ENFILE);
	}
	f->f_mapping = ino->i_mapping;
	file_flags_unshared(f) = O_WRONLY | (flags & O_NONBLOCK);
	f->f_version = 0;
	return f;
}

// For a write end that was not installed in a descriptor table. It frees the ring directly,
// whatever the counts say, so no read end may still be in use.
void free_write_pipe(file *f)
{
	free_pipe_info(f->f_path.dentry->d_inode);
	// The path is copied and cleared first, so put_filp sees an empty one and the references are
	// dropped afterwards from the copy.
	path p = f->f_path;
	f->f_path.dentry = nullptr;
	f->f_path.mnt = nullptr;
	put_filp(f);
	path_put(&p);
}

// Shares the write end's mount and dentry, hence its inode and ring, and takes a path reference of
// its own. The reader count was already set in get_pipe_inode.
file *create_read_pipe(file *wrf, int flags)
{
	file *f = get_empty_filp();
	if (!f)
		return ERR_PTR(-ENFILE);
	f->f_path = wrf->f_path;
	path_get(&wrf->f_path);
	f->f_mapping = wrf->f_path.dentry->d_inode->i_mapping;
	f->f_pos = 0;
	file_flags_unshared(f) = O_RDONLY | (flags & O_NONBLOCK);
	f->f_op = &read_pipefifo_fops;
	file_mode_unshared(f) = FMODE_READ;
	f->f_version = 0;
	return f;
}

int do_pipe_flags(int *fd, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	file *fw = create_write_pipe(flags);
	if (IS_ERR(fw))
		return (int)PTR_ERR(fw);
	file *fr = create_read_pipe(fw, flags);
	int error = (int)PTR_ERR(fr);
	if (IS_ERR(fr))
		goto err_write_pipe;
	// Both descriptors are reserved before either file is installed. Once installed, a file is
	// visible to other threads and could no longer be undone by the error labels.
	error = get_unused_fd_flags((unsigned)flags);
	if (error < 0)
		goto err_read_pipe;
	{
		int fdr = error;
		error = get_unused_fd_flags((unsigned)flags);
		if (error < 0) {
			put_unused_fd((unsigned)fdr);
			goto err_read_pipe;
		}
		int fdw = error;
		fd_install((unsigned)fdr, fr);
		fd_install((unsigned)fdw, fw);
		fd[0] = fdr;
		fd[1] = fdw;
	}
	return 0;
// The labels undo in reverse order and fall through: the read end drops its path reference first,
// then the write end frees the ring.
err_read_pipe:
	path_put(&fr->f_path);
	put_filp(fr);
err_write_pipe:
	free_write_pipe(fw);
	return error;
}

long sys_pipe2(int *fildes, int flags)
{
	int fd[2];
	int error = do_pipe_flags(fd, flags);
	if (!error) {
		// The files are already installed at this point, so undoing means closing both
		// descriptors.
		if (copy_to_user(fildes, fd, sizeof(fd))) {
			(void)sys_close((unsigned)fd[0]);
			(void)sys_close((unsigned)fd[1]);
			error = -EFAULT;
		}
	}
	return error;
}

long sys_pipe(int *fildes) { return sys_pipe2(fildes, 0); }

} // extern "C"

namespace {

// Waits for a new open, counted in *cnt, rather than for a partner being present. If a writer
// raises the counter from 1 to 2 and closes before this task runs, the wait still succeeds. A
// signal gives -ERESTARTSYS if the counter has not moved.
int wait_for_partner(inode *ino, unsigned int *cnt)
{
	int cur = (int)*cnt;
	while (cur == (int)*cnt) {
		pipe_wait(ino->i_pipe);
		if (signal_pending(current))
			break;
	}
	return cur == (int)*cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(inode *ino) { wake_up_interruptible(&ino->i_pipe->wait); }

// The first opener creates the ring, and later ones share it through i_pipe. On success the file's
// operations are replaced to match its mode, so further calls bypass def_fifo_fops.
int fifo_open(inode *ino, file *filp)
{
	int ret;
	mutex_lock(&ino->i_mutex);
	pipe_inode_info *pipe = ino->i_pipe;
	if (!pipe) {
		ret = -ENOMEM;
		pipe = alloc_pipe_info(ino);
		if (!pipe)
			goto err_nocleanup;
		ino->i_pipe = pipe;
	}
	filp->f_version = 0;
	// Other mode bits are dropped so that the switch can compare exact values.
	file_mode_unshared(filp) &= (FMODE_READ | FMODE_WRITE);

	switch (file_mode_hint(filp)) {
	case FMODE_READ:
		filp->f_op = &read_pipefifo_fops;
		// Raising the counter is what releases a writer waiting in wait_for_partner; the wake-up
		// just makes it look.
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(ino);
		if (!pipe->writers) {
			if (file_flags_hint(filp) & O_NONBLOCK) {
				// No hang-up until a writer has come and gone.
				filp->f_version = pipe->w_counter;
			} else if (wait_for_partner(ino, &pipe->w_counter)) {
				goto err_rd;
			}
		}
		break;
	case FMODE_WRITE:
		// A non-blocking writer fails at once when there is no reader, before it is counted or
		// wakes anyone.
		ret = -ENXIO;
		if ((file_flags_hint(filp) & O_NONBLOCK) && !pipe->readers)
			goto err;
		filp->f_op = &write_pipefifo_fops;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(ino);
		if (!pipe->readers && wait_for_partner(ino, &pipe->r_counter))
			goto err_wr;
		break;
	// This opener is its own partner, so it does not wait.
	case FMODE_READ | FMODE_WRITE:
		filp->f_op = &rdwr_pipefifo_fops;
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(ino);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	mutex_unlock(&ino->i_mutex);
	return 0;

// The open was interrupted, so its count is taken back. The ring goes too if nobody else is
// counted.
err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
err:
	if (!pipe->readers && !pipe->writers)
		free_pipe_info(ino);
err_nocleanup:
	mutex_unlock(&ino->i_mutex);
	return ret;
}

int init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		// The kernel's own mount, which supplies the super block for each pipe inode. If mounting
		// fails, the registration is taken back.
		pipe_mnt = vfs_kern_mount(&pipe_fs_type, 0, "pipefs", nullptr);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			(void)unregister_filesystem(&pipe_fs_type);
		}
	}
	return err;
}

} // namespace

extern "C" const file_operations def_fifo_fops = {
	.open = fifo_open,
};

fs_initcall(init_pipe_fs);
