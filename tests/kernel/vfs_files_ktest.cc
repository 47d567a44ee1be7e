// Open files on the in-memory root: creation flags, reads and writes at
// the file's ends, seeking, descriptor duplication, pipes, locks and epoll,
// all through the system calls with kernel buffers.
#include "asm/thread_info.h"
#include "vorix/aio.h"
#include "vorix/aio_abi.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/bitops.h"
#include "vorix/cdev.h"
#include "vorix/errno.h"
#include "vorix/eventpoll.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/files_stat.h"
#include "vorix/fs.h"
#include "vorix/ktest.h"
#include "vorix/mount.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/vmalloc.h"
#include "fs/vfs/read_write.h"
#include "ktest_log.h"
#include "ktest_mm.h"
#include "ktest_threads.h"
#include "vorix/uaccess_scope.h"

extern "C" long sys_unlink(const char *pathname);

namespace {

bool vfs_ready()
{
	return current->files && current->fs;
}

} // namespace

KTEST(vfs_open_flags_and_errors)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-open";
	(void)sys_unlink(name);
	long fd = sys_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
	if (fd == -ENOENT || fd == -ENOSYS)
		KTEST_SKIP("no root file system");
	KEXPECT(fd >= 0);
	struct {
		const char *path;
		int flags;
		long want;
	} cases[] = {
		{name, O_RDWR | O_CREAT | O_EXCL, -EEXIST},
		{"/", O_WRONLY, -EISDIR},
		{"/", O_RDWR | O_CREAT, -EISDIR},
		{"/ktest-missing/x", O_RDONLY, -ENOENT},
		{"/ktest-open/", O_RDONLY, -ENOTDIR},
		{name, O_RDONLY | O_DIRECTORY, -ENOTDIR},
	};
	for (auto &c : cases) {
		long r = sys_open(c.path, c.flags, 0600);
		KEXPECT(r == c.want);
		if (r >= 0)
			(void)sys_close((unsigned)r);
	}
	// A failed open leaves the lowest descriptor free for the next one.
	long again = sys_open(name, O_RDONLY | O_CLOEXEC, 0);
	KEXPECT(again == fd + 1);
	file *f = fget((unsigned)again);
	KEXPECT(f && (f->f_flags & O_CLOEXEC) && !(f->f_flags & (O_CREAT | O_EXCL | O_TRUNC)));
	if (f)
		fput(f);
	KEXPECT(get_close_on_exec((unsigned)again) == 1);
	KEXPECT(sys_close((unsigned)again) == 0);
	KEXPECT(sys_close((unsigned)again) == -EBADF);
	KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(sys_unlink(name) == 0);
}

KTEST(vfs_read_write_seek_round_trip)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-rw";
	(void)sys_unlink(name);
	long fd = sys_open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		KTEST_SKIP("no root file system");
	static char buf[9000], back[9000];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (char)(i * 7 + 3);
	long w = sys_write((unsigned)fd, buf, sizeof(buf));
	if (w == -EINVAL)
		KTEST_SKIP("files of the root have no write operation yet");
	KEXPECT(w == (long)sizeof(buf));
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_CUR) == (long)sizeof(buf));
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_END) == (long)sizeof(buf));
	KEXPECT(sys_lseek((unsigned)fd, 0, 3) == -EINVAL);
	KEXPECT(sys_lseek((unsigned)fd, -1, SEEK_SET) == -EINVAL);
	KEXPECT(sys_read((unsigned)fd, back, 10) == 0);
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_SET) == 0);
	KEXPECT(sys_read((unsigned)fd, back, sizeof(back)) == (long)sizeof(back));
	KEXPECT(memcmp(buf, back, sizeof(buf)) == 0);
	// Positioned reads leave the position alone.
	memset(back, 0, sizeof(back));
	KEXPECT(sys_pread64((unsigned)fd, back, 100, 4090) == 100);
	KEXPECT(memcmp(back, buf + 4090, 100) == 0);
	KEXPECT(sys_pread64((unsigned)fd, back, 100, -1) == -EINVAL);
	KEXPECT(sys_pread64((unsigned)fd, back, 100, 8990) == 10);
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_CUR) == (long)sizeof(buf));
	// A duplicate shares the position; truncation shortens the file.
	long d = sys_dup((unsigned)fd);
	KEXPECT(d >= 0);
	KEXPECT(sys_lseek((unsigned)d, 5, SEEK_SET) == 5);
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_CUR) == 5);
	KEXPECT(sys_ftruncate((unsigned)fd, 100) == 0);
	KEXPECT(sys_lseek((unsigned)fd, 0, SEEK_END) == 100);
	KEXPECT(sys_close((unsigned)d) == 0);
	KEXPECT(sys_close((unsigned)fd) == 0);
	// A read-only open cannot write or truncate.
	fd = sys_open(name, O_RDONLY, 0);
	KEXPECT(fd >= 0);
	KEXPECT(sys_write((unsigned)fd, buf, 1) == -EBADF);
	KEXPECT(sys_ftruncate((unsigned)fd, 0) == -EINVAL);
	KEXPECT(sys_close((unsigned)fd) == 0);
	// O_TRUNC empties it.
	fd = sys_open(name, O_WRONLY | O_TRUNC, 0);
	KEXPECT(fd >= 0 && sys_lseek((unsigned)fd, 0, SEEK_END) == 0);
	(void)sys_close((unsigned)fd);
	KEXPECT(sys_unlink(name) == 0);
}

KTEST(vfs_pipe_and_locks)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	int p[2];
	long r = sys_pipe2(p, O_NONBLOCK);
	if (r == -ENFILE || r == -ENOMEM)
		KTEST_SKIP("no pipe file system");
	KEXPECT(r == 0);
	if (r)
		return;
	KEXPECT(sys_pipe2(p, 1) == -EINVAL);
	static char buf[70000], back[70000];
	memset(buf, 'x', sizeof(buf));
	KEXPECT(sys_read((unsigned)p[0], back, 10) == -EAGAIN);
	KEXPECT(sys_write((unsigned)p[1], buf, sizeof(buf)) == 65536);
	KEXPECT(sys_write((unsigned)p[1], buf, 1) == -EAGAIN);
	int n = 0;
	KEXPECT(sys_ioctl((unsigned)p[0], 0x541B, (unsigned long)&n) == 0 && n == 65536);
	KEXPECT(sys_read((unsigned)p[0], back, sizeof(back)) == 65536);
	KEXPECT(sys_lseek((unsigned)p[0], 0, SEEK_SET) == -ESPIPE);
	KEXPECT(sys_close((unsigned)p[1]) == 0);
	KEXPECT(sys_read((unsigned)p[0], back, 10) == 0);
	KEXPECT(sys_close((unsigned)p[0]) == 0);

	// Record locks of one owner merge and split.
	const char *name = "/ktest-lock";
	long fd = sys_open(name, O_RDWR | O_CREAT, 0600);
	if (fd < 0)
		return;
	flock l = {F_WRLCK, SEEK_SET, 0, 100, 0};
	KEXPECT(sys_fcntl((unsigned)fd, F_SETLK, (unsigned long)&l) == 0);
	flock u = {F_UNLCK, SEEK_SET, 40, 20, 0};
	KEXPECT(sys_fcntl((unsigned)fd, F_SETLK, (unsigned long)&u) == 0);
	flock bad = {F_WRLCK, SEEK_SET, 5, -10, 0};
	KEXPECT(sys_fcntl((unsigned)fd, F_SETLK, (unsigned long)&bad) == -EINVAL);
	KEXPECT(sys_flock((unsigned)fd, LOCK_EX | LOCK_NB) == 0);
	KEXPECT(sys_flock((unsigned)fd, LOCK_UN) == 0);
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFD, 0) == 0);
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFD, FD_CLOEXEC) == 0);
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFD, 0) == 1);
	KEXPECT(sys_fcntl((unsigned)fd, F_SETFL, O_RDWR | O_APPEND) == 0);
	KEXPECT(sys_fcntl((unsigned)fd, F_GETFL, 0) == (O_RDWR | O_APPEND | O_LARGEFILE));
	KEXPECT(sys_fcntl((unsigned)fd, F_SETSIG, 65) == -EINVAL);
	KEXPECT(sys_close((unsigned)fd) == 0);
	(void)sys_unlink(name);
}

namespace {

int lock_private_copies;
void count_copy(file_lock *, file_lock *) { lock_private_copies++; }
void count_release(file_lock *) { lock_private_copies--; }
const file_lock_operations counted_lock_ops = {
	.fl_copy_lock = count_copy,
	.fl_release_private = count_release,
};

// An asynchronous-style read method that first asks to be run again (kicked
// at once, or later by another thread) and then queues its request, which
// completes before the method returns.
struct deferred_read {
	int calls;
	bool kick_now;
	bool rerun_before_kick;
	kiocb *iocb;
	ktest_thread *kicker;
	bool thread_ran;
};
deferred_read dr;

void kick_job(void *) { kick_iocb(dr.iocb); }

ssize_t deferred_aio_read(kiocb *iocb, const iovec *, unsigned long, loff_t)
{
	dr.iocb = iocb;
	switch (dr.calls++) {
	case 0:
		if (!dr.kick_now)
			dr.kicker = ktest_thread_start(kick_job, nullptr);
		// Without a thread to kick it later the caller would sleep for good.
		if (!dr.kicker)
			kick_iocb(iocb);
		return -EIOCBRETRY;
	case 1:
		dr.rerun_before_kick = !dr.kick_now && !test_bit(KIF_KICKED, &iocb->ki_flags);
		if (dr.kicker && ktest_thread_join(dr.kicker)) {
			dr.kicker = nullptr;
			dr.thread_ran = true;
		}
		iocb->ki_pos += 7;
		(void)aio_complete(iocb, 7, 0);
		return -EIOCBQUEUED;
	}
	return -EIO;
}

const file_operations deferred_read_fops = {
	.aio_read = deferred_aio_read,
};

// A read method that moves at most 100 bytes a call and, as the generic
// methods do, advances the request's position itself.
struct short_read {
	int calls;
	loff_t pos[8];
};
short_read sr;

ssize_t short_aio_read(kiocb *iocb, const iovec *iov, unsigned long, loff_t pos)
{
	if (sr.calls < 8)
		sr.pos[sr.calls] = pos;
	sr.calls++;
	size_t n = iov[0].iov_len < 100 ? iov[0].iov_len : 100;
	memset(iov[0].iov_base, 'a' + (int)(pos / 100), n);
	iocb->ki_pos = pos + (loff_t)n;
	return (ssize_t)n;
}

const file_operations short_read_fops = {
	.aio_read = short_aio_read,
};


// A read the file system queues and can cancel: the cancel method ends
// the I/O and drops the reference it is handed.
int cancels;

int queued_cancel(kiocb *iocb, io_event *)
{
	cancels++;
	(void)aio_complete(iocb, -EINTR, 0);
	(void)aio_put_req(iocb);
	return 0;
}

ssize_t queued_aio_read(kiocb *iocb, const iovec *, unsigned long, loff_t)
{
	iocb->ki_cancel = queued_cancel;
	return -EIOCBQUEUED;
}

const file_operations queued_read_fops = {
	.aio_read = queued_aio_read,
};

} // namespace

// A conflict report describes the lock it found without taking a share of
// that lock's private data: the caller's record is never released.
KTEST(vfs_lock_test_report_holds_no_private_data)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-lock-report";
	long fd = sys_open(name, O_RDWR | O_CREAT, 0600);
	KEXPECT(fd >= 0);
	if (fd < 0)
		return;
	file *filp = fget((unsigned)fd);
	static char owner_a, owner_b;
	file_lock held;
	locks_init_lock(&held);
	held.fl_owner = &owner_a;
	held.fl_flags = FL_POSIX;
	held.fl_type = F_WRLCK;
	held.fl_start = 10;
	held.fl_end = 19;
	held.fl_file = filp;
	held.fl_ops = &counted_lock_ops;
	lock_private_copies = 0;
	KEXPECT(posix_lock_file(filp, &held, nullptr) == 0);
	int after_insert = lock_private_copies;

	file_lock probe;
	locks_init_lock(&probe);
	probe.fl_owner = &owner_b;
	probe.fl_flags = FL_POSIX;
	probe.fl_type = F_RDLCK;
	probe.fl_start = 15;
	probe.fl_end = 15;
	probe.fl_file = filp;
	posix_test_lock(filp, &probe);
	KEXPECT(probe.fl_type == F_WRLCK && probe.fl_start == 10 && probe.fl_end == 19);
	KEXPECT(probe.fl_owner == &owner_a);
	KEXPECT(probe.fl_ops == nullptr && probe.fl_lmops == nullptr);
	KEXPECT(lock_private_copies == after_insert);

	file_lock unlock;
	locks_init_lock(&unlock);
	unlock.fl_owner = &owner_a;
	unlock.fl_flags = FL_POSIX;
	unlock.fl_type = F_UNLCK;
	unlock.fl_end = OFFSET_MAX;
	unlock.fl_file = filp;
	KEXPECT(posix_lock_file(filp, &unlock, nullptr) == 0);
	locks_release_private(&held);
	KEXPECT(lock_private_copies == -1);
	fput(filp);
	(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

namespace {

// File systems' lock methods: one that takes every lock and cannot undo
// one, one whose file grows as the lock is taken (a racing append).
int unlocks_asked;
int lock_without_undo(file *, int, file_lock *fl)
{
	if (fl->fl_type != F_UNLCK)
		return 0;
	unlocks_asked++;
	return -EIO;
}

int lock_as_the_file_grows(file *filp, int, file_lock *fl)
{
	if (fl->fl_type == F_UNLCK)
		unlocks_asked++;
	else
		i_size_write(filp->f_path.dentry->d_inode, 100);
	return posix_lock_file(filp, fl, nullptr);
}

} // namespace

// A lock taken through a descriptor that meanwhile names another file (a
// racing close) is dropped again, and the caller sees the lock's result.
KTEST(vfs_lock_through_a_reused_descriptor_is_undone)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-lock-undo", *other_name = "/ktest-lock-undo2";
	long fd = sys_open(name, O_RDWR | O_CREAT, 0600);
	long other = sys_open(other_name, O_RDWR | O_CREAT, 0600);
	KEXPECT(fd >= 0 && other >= 0);
	if (fd < 0 || other < 0)
		return;
	file *filp = fget((unsigned)fd);
	flock l = {F_WRLCK, SEEK_SET, 0, 10, 0};
	KEXPECT(fcntl_setlk((unsigned)other, filp, F_SETLK, &l) == 0);
	static char stranger;
	file_lock probe;
	locks_init_lock(&probe);
	probe.fl_owner = &stranger;
	probe.fl_flags = FL_POSIX;
	probe.fl_type = F_WRLCK;
	probe.fl_end = OFFSET_MAX;
	probe.fl_file = filp;
	posix_test_lock(filp, &probe);
	KEXPECT(probe.fl_type == F_UNLCK);
	KEXPECT(filp->f_path.dentry->d_inode->i_flock == nullptr);

	// The undo's own failure is not the caller's result, and the undo
	// drops the range locked even when the file's end moved meanwhile.
	static const struct {
		int (*method)(file *, int, file_lock *);
		flock l;
	} cases[] = {
		{lock_without_undo, {F_WRLCK, SEEK_SET, 0, 10, 0}},
		{lock_as_the_file_grows, {F_WRLCK, SEEK_END, 0, 10, 0}},
	};
	const file_operations *saved = filp->f_op;
	for (const auto &c : cases) {
		file_operations fops = *saved;
		fops.lock = c.method;
		filp->f_op = &fops;
		unlocks_asked = 0;
		flock cl = c.l;
		KEXPECT(fcntl_setlk((unsigned)other, filp, F_SETLK, &cl) == 0);
		KEXPECT(unlocks_asked == 1);
		filp->f_op = saved;
		KEXPECT(filp->f_path.dentry->d_inode->i_flock == nullptr);
		flock all = {F_UNLCK, SEEK_SET, 0, 0, 0};
		(void)fcntl_setlk((unsigned)fd, filp, F_SETLK, &all);
	}
	fput(filp);
	(void)sys_close((unsigned)fd);
	(void)sys_close((unsigned)other);
	(void)sys_unlink(name);
	(void)sys_unlink(other_name);
}

namespace {

int poll_registrations;
void count_registration(file *, wait_queue_head_t *, poll_table *) { poll_registrations++; }

} // namespace

// A poll table whose callback is empty reports readiness and registers
// nowhere; one with a callback gets the file's queue.
KTEST(vfs_poll_table_without_callback_only_reports)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	int p[2];
	long r = sys_pipe2(p, O_NONBLOCK);
	if (r == -ENFILE || r == -ENOMEM)
		KTEST_SKIP("no pipe file system");
	KEXPECT(r == 0);
	if (r)
		return;
	file *rd = fget((unsigned)p[0]);
	KEXPECT(sys_write((unsigned)p[1], "x", 1) == 1);
	poll_registrations = 0;
	poll_table report_only = {.qproc = nullptr, .key = ~0UL};
	KEXPECT((rd->f_op->poll(rd, &report_only) & POLLIN) != 0);
	poll_table counting;
	init_poll_funcptr(&counting, count_registration);
	KEXPECT((rd->f_op->poll(rd, &counting) & POLLIN) != 0);
	KEXPECT(poll_registrations == 1);
	fput(rd);
	(void)sys_close((unsigned)p[0]);
	(void)sys_close((unsigned)p[1]);
}

// Two pollable files. Polling the first while its events are being
// handed out makes the second ready, as an event arriving from another
// processor during the transfer would.
namespace {
wait_queue_head_t first_wq, second_wq;
bool second_ready, fire_during_transfer;

unsigned first_poll(file *f, poll_table *pt)
{
	poll_wait(f, &first_wq, pt);
	if (!pt && fire_during_transfer) {
		fire_during_transfer = false;
		second_ready = true;
		wake_up(&second_wq);
	}
	return POLLIN;
}

unsigned second_poll(file *f, poll_table *pt)
{
	poll_wait(f, &second_wq, pt);
	return second_ready ? POLLIN : 0;
}

const file_operations first_fops = {.poll = first_poll};
const file_operations second_fops = {.poll = second_poll};
} // namespace

// An item that becomes ready while a wait is copying events out is kept
// for the next wait, not lost.
KTEST(epoll_item_ready_during_a_transfer_is_kept)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	init_waitqueue_head(&first_wq);
	init_waitqueue_head(&second_wq);
	second_ready = fire_during_transfer = false;
	long ep = sys_epoll_create1(0);
	int first = anon_inode_getfd("[ktest-first]", &first_fops, nullptr, O_RDWR);
	int second = anon_inode_getfd("[ktest-second]", &second_fops, nullptr, O_RDWR);
	KEXPECT(ep >= 0 && first >= 0 && second >= 0);
	if (ep >= 0 && first >= 0 && second >= 0) {
		epoll_event ev = {EPOLLIN | EPOLLET, 1};
		KEXPECT(sys_epoll_ctl((int)ep, EPOLL_CTL_ADD, first, &ev) == 0);
		ev = {EPOLLIN | EPOLLET, 2};
		KEXPECT(sys_epoll_ctl((int)ep, EPOLL_CTL_ADD, second, &ev) == 0);
		fire_during_transfer = true;
		epoll_event out[4];
		KEXPECT(sys_epoll_wait((int)ep, out, 4, 0) == 1 && out[0].data == 1);
		KEXPECT(!fire_during_transfer);
		KEXPECT(sys_epoll_wait((int)ep, out, 4, 0) == 1 && out[0].data == 2);
		KEXPECT(sys_epoll_wait((int)ep, out, 4, 0) == 0);
	}
	if (first >= 0)
		(void)sys_close((unsigned)first);
	if (second >= 0)
		(void)sys_close((unsigned)second);
	if (ep >= 0)
		(void)sys_close((unsigned)ep);
}

// Claimed character-device ranges of one major refuse any overlap: from
// either side and one that covers an existing range whole; adjacent ranges
// are taken. A node opened through the number map is attached to its cdev
// until the cdev goes.
namespace {
int chr_opens;
int chr_open(inode *, file *)
{
	chr_opens++;
	return 0;
}
const file_operations chr_test_fops = {
	.open = chr_open,
};
} // namespace

// A forced read-only remount takes write access away from every file open
// for writing; closing them afterwards leaves no writer counted on their
// inodes (an inode still counted as written refuses exec with ETXTBSY).
// Byte counts carry into and borrow from whole 512-byte blocks.
KTEST(vfs_inode_byte_counts_carry_and_borrow)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	const char *name = "/ktest-bytes";
	long fd = sys_open(name, O_RDWR | O_CREAT, 0600);
	if (fd < 0)
		KTEST_SKIP("no root file system");
	file *f = fget((unsigned)fd);
	KEXPECT(f != nullptr);
	if (f) {
		inode *ino = f->f_path.dentry->d_inode;
		u64 blocks = ino->i_blocks;
		unsigned short bytes = ino->i_bytes;
		inode_set_bytes(ino, 0);
		inode_add_bytes(ino, 511);
		inode_add_bytes(ino, 1);
		KEXPECT(ino->i_blocks == 1 && ino->i_bytes == 0);
		inode_sub_bytes(ino, 1);
		KEXPECT(ino->i_blocks == 0 && ino->i_bytes == 511);
		inode_add_bytes(ino, 1027);
		KEXPECT(ino->i_blocks == 3 && ino->i_bytes == 2 && inode_get_bytes(ino) == 1538);
		inode_sub_bytes(ino, 515);
		KEXPECT(ino->i_blocks == 1 && ino->i_bytes == 511);
		inode_sub_bytes(ino, 511);
		KEXPECT(ino->i_blocks == 1 && ino->i_bytes == 0);
		inode_set_bytes(ino, 1537);
		KEXPECT(ino->i_blocks == 3 && ino->i_bytes == 1);
		ino->i_blocks = blocks;
		ino->i_bytes = bytes;
		fput(f);
	}
	(void)sys_close((unsigned)fd);
	(void)sys_unlink(name);
}

// At the system's file limit only an administrator gets new files; the
// refusal is reported once per count, again once the count has climbed.
KTEST(vfs_file_limit_refuses_users_and_reports_each_new_count_once)
{
	cred *user = prepare_creds();
	KEXPECT(user != nullptr);
	if (!user)
		return;
	cap_lower(user->cap_effective, CAP_SYS_ADMIN);
	const int saved_max = files_stat.max_files;
	const char *msg = "VFS: file-max limit";
	// One file of the administrator's first: a refusal at a count no higher
	// than the last one reported (none yet: 0) says nothing.
	file *admin[2] = {get_empty_filp()};
	KEXPECT(admin[0] != nullptr);
	files_stat.max_files = (int)get_nr_files();
	unsigned from = log_end;
	const cred *old = override_creds(user);
	file *refused[2] = {get_empty_filp(), get_empty_filp()};
	revert_creds(old);
	KEXPECT(!refused[0] && !refused[1]);
	KEXPECT(times_logged_since(from, msg) == 1);
	admin[1] = get_empty_filp();
	KEXPECT(admin[1] != nullptr);
	old = override_creds(user);
	file *later[2] = {get_empty_filp(), get_empty_filp()};
	revert_creds(old);
	KEXPECT(!later[0] && !later[1]);
	KEXPECT(times_logged_since(from, msg) == 2);
	files_stat.max_files = saved_max;
	file *made[] = {refused[0], refused[1], later[0], later[1], admin[0], admin[1]};
	for (file *f : made)
		if (f)
			put_filp(f);
	abort_creds(user);
}

KTEST(vfs_mark_files_ro_leaves_no_writers_behind)
{
	if (!vfs_ready())
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	if (sys_mkdir("/ktest-mro", 0755) != 0)
		KTEST_SKIP("no root file system");
	long mounted = do_mount((char *)"none", (char *)"/ktest-mro", (char *)"ramfs", 0, nullptr);
	KEXPECT(mounted == 0);
	if (mounted)
		return;
	long fds[3] = {sys_open("/ktest-mro/a", O_RDWR | O_CREAT, 0600), sys_open("/ktest-mro/b", O_WRONLY | O_CREAT, 0600),
		       sys_open("/ktest-mro/a", O_RDONLY, 0)};
	KEXPECT(fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0);
	inode *ino[2];
	super_block *sb = nullptr;
	for (int i = 0; i < 2; i++) {
		file *f = fget((unsigned)fds[i]);
		KEXPECT(f);
		if (!f)
			return;
		ino[i] = f->f_path.dentry->d_inode;
		sb = ino[i]->i_sb;
		fput(f);
		KEXPECT(atomic_read(&ino[i]->i_writecount) == 1);
	}
	mark_files_ro(sb);
	for (int i = 0; i < 2; i++) {
		file *f = fget((unsigned)fds[i]);
		KEXPECT(f && !(f->f_mode & FMODE_WRITE));
		if (f)
			fput(f);
		KEXPECT(sys_write((unsigned)fds[i], "x", 1) == -EBADF);
	}
	for (long fd : fds)
		KEXPECT(sys_close((unsigned)fd) == 0);
	KEXPECT(atomic_read(&ino[0]->i_writecount) == 0);
	KEXPECT(atomic_read(&ino[1]->i_writecount) == 0);
	KEXPECT(sys_umount((char *)"/ktest-mro", 0) == 0);
	KEXPECT(sys_rmdir("/ktest-mro") == 0);
}

KTEST(chrdev_ranges_refuse_overlaps_and_nodes_follow_the_cdev)
{
	dev_t base;
	KEXPECT(alloc_chrdev_region(&base, 100, 10, "ktest-chr") == 0);
	unsigned major = MAJOR(base);
	KEXPECT(MINOR(base) == 100 && major > 0 && major < CHRDEV_MAJOR_HASH_SIZE);
	static const struct {
		const char *row;
		unsigned first, count;
		int ret;
	} rows[] = {
		{"from below", 95, 6, -EBUSY},
		{"from above", 109, 5, -EBUSY},
		{"covering it", 90, 30, -EBUSY},
		{"inside it", 102, 2, -EBUSY},
		{"just below", 98, 2, 0},
		{"just above", 110, 2, 0},
	};
	for (auto &r : rows) {
		int ret = register_chrdev_region(MKDEV(major, r.first), r.count, "ktest-chr");
		if (ret != r.ret)
			printk(KERN_ERR "ktest: %s: %d\n", r.row, ret);
		KEXPECT(ret == r.ret);
		if (ret == 0)
			unregister_chrdev_region(MKDEV(major, r.first), r.count);
	}

	cdev *c = cdev_alloc();
	KEXPECT(c);
	if (c) {
		c->ops = &chr_test_fops;
		KEXPECT(cdev_add(c, MKDEV(major, 104), 2) == 0);
		static inode ino;
		static file f;
		ino = inode{};
		INIT_LIST_HEAD(&ino.i_devices);
		ino.i_rdev = MKDEV(major, 105);
		f = file{};
		f.f_op = &def_chr_fops;
		chr_opens = 0;
		KEXPECT(chrdev_open(&ino, &f) == 0);
		KEXPECT(ino.i_cdev == c && f.f_op == &chr_test_fops && chr_opens == 1);
		KEXPECT(cdev_index(&ino) == 1);
		cdev_put(c);	/* the file's last release */
		cdev_del(c);
		KEXPECT(!ino.i_cdev && list_empty(&ino.i_devices));
	}
	// Overlapping cdevs: the smallest covering range serves the number,
	// whichever was added first.
	cdev *small = cdev_alloc(), *wide = cdev_alloc();
	KEXPECT(small && wide);
	if (small && wide) {
		small->ops = wide->ops = &chr_test_fops;
		KEXPECT(cdev_add(small, MKDEV(major, 103), 1) == 0);
		KEXPECT(cdev_add(wide, MKDEV(major, 100), 10) == 0);
		static inode ino;
		ino = inode{};
		INIT_LIST_HEAD(&ino.i_devices);
		ino.i_rdev = MKDEV(major, 103);
		KEXPECT(cdev_index(&ino) == 0);
		ino.i_rdev = MKDEV(major, 104);
		KEXPECT(cdev_index(&ino) == 4);
		cdev_del(small);
		ino.i_rdev = MKDEV(major, 103);
		KEXPECT(cdev_index(&ino) == 3);
		cdev_del(wide);
		KEXPECT(cdev_index(&ino) == -1);
	}
	unregister_chrdev_region(base, 10);
	KEXPECT(register_chrdev_region(MKDEV(major, 90), 30, "ktest-chr") == 0);
	unregister_chrdev_region(MKDEV(major, 90), 30);
}

// The last major's ranges stay in that major (the step past it must not
// wrap to major 0) and a range running past the last number is refused.
KTEST(chrdev_last_major_ranges_stay_in_it)
{
	const unsigned top = (1U << 12) - 1;
	KEXPECT(register_chrdev_region(MKDEV(top, 0), 16, "ktest-top") == 0);
	KEXPECT(register_chrdev_region(MKDEV(top, 16), 16, "ktest-top") == 0);
	KEXPECT(register_chrdev_region(MKDEV(top, 8), 1, "ktest-top") == -EBUSY);
	unregister_chrdev_region(MKDEV(top, 16), 16);
	unregister_chrdev_region(MKDEV(top, 0), 16);
	KEXPECT(register_chrdev_region(MKDEV(top, 0), 32, "ktest-top") == 0);
	unregister_chrdev_region(MKDEV(top, 0), 32);
	KEXPECT(register_chrdev_region(MKDEV(top, MINORMASK - 15), 32, "ktest-top") == -EINVAL);
	KEXPECT(register_chrdev_region(MKDEV(top, MINORMASK - 15), 16, "ktest-top") == 0);
	unregister_chrdev_region(MKDEV(top, MINORMASK - 15), 16);
}

// A cdev whose last reference is gone is being released (its inodes
// detached, a dynamic one freed): an open racing with that cannot take it.
KTEST(chrdev_released_cdev_cannot_be_taken)
{
	dev_t base;
	KEXPECT(alloc_chrdev_region(&base, 0, 4, "ktest-chr") == 0);
	static cdev c;
	cdev_init(&c, &chr_test_fops);
	KEXPECT(cdev_add(&c, base, 4) == 0);
	static inode ino;
	static file f;
	ino = inode{};
	INIT_LIST_HEAD(&ino.i_devices);
	ino.i_rdev = base + 1;
	f = file{};
	f.f_op = &def_chr_fops;
	KEXPECT(chrdev_open(&ino, &f) == 0 && ino.i_cdev == &c);
	cdev_put(&c);	/* the file's last release */
	cdev_del(&c);
	KEXPECT(!ino.i_cdev && atomic_read(&c.kobj.refcount) == 0);
	KEXPECT(cdev_get(&c) == nullptr);
	KEXPECT(atomic_read(&c.kobj.refcount) == 0);
	unregister_chrdev_region(base, 4);
}

// /dev/kmem above the direct map: vmalloc space is read and written
// through the area walk, page by page; other kernel addresses end the
// transfer. The file methods are called directly, as the read calls
// refuse negative positions before they reach them.
KTEST(kmem_reaches_vmalloc_space)
{
	static inode ino;
	static file f;
	ino = inode{};
	INIT_LIST_HEAD(&ino.i_devices);
	ino.i_rdev = MKDEV(1, 2);
	f = file{};
	f.f_op = &def_chr_fops;
	f.f_mapping = &ino.i_data;
	KEXPECT(chrdev_open(&ino, &f) == 0);
	char *area = (char *)vmalloc(2 * PAGE_SIZE);
	static char buf[2 * PAGE_SIZE];
	KEXPECT(area && f.f_op && f.f_op->read && f.f_op->write);
	if (area && f.f_op && f.f_op->read && f.f_op->write) {
		for (unsigned i = 0; i < 2 * PAGE_SIZE; i++)
			area[i] = (char)(i * 7 + 1);
		kernel_uaccess_scope ds;
		// Across the two pages of the area.
		loff_t pos = (loff_t)(unsigned long)(area + PAGE_SIZE - 100);
		KEXPECT(f.f_op->read(&f, buf, 300, &pos) == 300);
		KEXPECT(pos == (loff_t)(unsigned long)(area + PAGE_SIZE + 200));
		KEXPECT(memcmp(buf, area + PAGE_SIZE - 100, 300) == 0);
		memset(buf, 0x5a, 300);
		pos = (loff_t)(unsigned long)(area + PAGE_SIZE - 100);
		KEXPECT(f.f_op->write(&f, buf, 300, &pos) == 300);
		KEXPECT(area[PAGE_SIZE - 101] == (char)((PAGE_SIZE - 101) * 7 + 1));
		KEXPECT(area[PAGE_SIZE - 100] == 0x5a && area[PAGE_SIZE + 199] == 0x5a);
		KEXPECT(area[PAGE_SIZE + 200] == (char)((PAGE_SIZE + 200) * 7 + 1));
		// The kernel image is neither directly mapped nor vmalloc space.
		pos = (loff_t)(unsigned long)&ino;
		KEXPECT(f.f_op->read(&f, buf, 16, &pos) == -ENXIO);
	}
	vfree(area);
	cdev_put(ino.i_cdev);
	cd_forget(&ino);
}

namespace {

// Runs body(fd, ctx) in a user address space with a file of fops open and
// a context of four events; the body destroys the context.
template <typename F> void with_aio_file(ktest_state *__t, const file_operations *fops, F body)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	int fd = anon_inode_getfd("[ktest-aio]", fops, nullptr, O_RDONLY);
	KEXPECT(fd >= 0);
	unsigned long ctx = 0;
	{
		kernel_uaccess_scope ds;
		if (fd >= 0 && sys_io_setup(4, &ctx) == 0)
			body(fd, ctx);
		else
			KEXPECT(false);
	}
	if (fd >= 0)
		(void)sys_close((unsigned)fd);
	unuse_mm(mm);
	mmput(mm);
}

iocb aio_read_cb(int fd, void *buf, size_t len, loff_t pos, uint64_t data)
{
	iocb cb = {};
	cb.aio_data = data;
	cb.aio_lio_opcode = IOCB_CMD_PREAD;
	cb.aio_fildes = (uint32_t)fd;
	cb.aio_buf = (uint64_t)(unsigned long)buf;
	cb.aio_nbytes = len;
	cb.aio_offset = pos;
	return cb;
}

} // namespace

// An asynchronous read that its method moves in short steps is run again
// from where the method left the position, not past it.
KTEST_THREADED(vfs_aio_short_reads_resume_at_the_method_position)
{
	with_aio_file(__t, &short_read_fops, [&](int fd, unsigned long ctx) {
		sr = {};
		static char buf[300];
		static iocb cb;
		cb = aio_read_cb(fd, buf, sizeof(buf), 1000, 0);
		iocb *cbs[] = {&cb};
		KEXPECT(sys_io_submit(ctx, 1, cbs) == 1);
		io_event ev = {};
		KEXPECT(sys_io_getevents(ctx, 1, 1, &ev, nullptr) == 1);
		KEXPECT(ev.res == (int64_t)sizeof(buf));
		KEXPECT(sr.calls == 3);
		if (sr.pos[1] != 1100 || sr.pos[2] != 1200)
			printk(KERN_ERR "ktest: short reads at %lld, %lld, %lld\n", sr.pos[0], sr.pos[1], sr.pos[2]);
		KEXPECT(sr.pos[0] == 1000 && sr.pos[1] == 1100 && sr.pos[2] == 1200);
		KEXPECT(buf[0] == 'a' + 10 && buf[100] == 'a' + 11 && buf[299] == 'a' + 12);
		KEXPECT(sys_io_destroy(ctx) == 0);
	});
}

// Cancelling a queued request, by io_cancel or by destroying its context,
// calls its method once and frees it: io_destroy waits for every request.
KTEST_THREADED(vfs_aio_cancel_frees_queued_requests)
{
	with_aio_file(__t, &queued_read_fops, [&](int fd, unsigned long ctx) {
		cancels = 0;
		static char buf[16];
		static iocb cb[2];
		for (int i = 0; i < 2; i++)
			cb[i] = aio_read_cb(fd, buf, sizeof(buf), 0, 40 + (uint64_t)i);
		iocb *cbs[] = {&cb[0], &cb[1]};
		KEXPECT(sys_io_submit(ctx, 2, cbs) == 2);
		io_event ev = {};
		KEXPECT(sys_io_cancel(ctx, &cb[0], &ev) == 0);
		KEXPECT(ev.obj == (uint64_t)(unsigned long)&cb[0] && ev.data == 40);
		KEXPECT(cancels == 1);
		// Gone from the context: no second cancel, no event.
		KEXPECT(sys_io_cancel(ctx, &cb[0], &ev) == -EINVAL);
		timespec zero = {};
		KEXPECT(sys_io_getevents(ctx, 0, 1, &ev, &zero) == 0);
		// The second is still queued: destroying the context cancels it.
		KEXPECT(sys_io_destroy(ctx) == 0);
		KEXPECT(cancels == 2);
	});
}

// A synchronous read over such a method sleeps until it is kicked, runs
// it again, and takes the queued request's result and position.
KTEST_THREADED(vfs_sync_read_waits_for_retry_and_queued_result)
{
	static const bool kick_now[] = {true, false};
	for (bool now : kick_now) {
		static file f;
		f.f_op = &deferred_read_fops;
		dr = {};
		dr.kick_now = now;
		char buf[16];
		loff_t pos = 100;
		ssize_t r;
		{
			kernel_uaccess_scope ds;
			r = do_sync_read(&f, buf, sizeof(buf), &pos);
		}
		KEXPECT(r == 7);
		KEXPECT(pos == 107);
		KEXPECT(dr.calls == 2);
		KEXPECT(!dr.rerun_before_kick);
		KEXPECT(!dr.kicker);
		KEXPECT(dr.kick_now || dr.thread_ran);
	}
}
