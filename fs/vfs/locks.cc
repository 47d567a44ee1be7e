// File locks and leases at the system-call level: fcntl record locks,
// flock, leases with their break timer, the close and truncate hooks and
// the mandatory-locking checks. The list algorithms are in lock_list.cc.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/pagemap.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/smp_lock.h"
#include "vorix/uaccess.h"

extern "C" {
// Consulted only when a new lease is added; a lease already held can still be changed or dropped
// when this is 0.
int leases_enable = 1;
// In seconds. At 0 or below a break gets no deadline, and the opener waits until the holder gives
// way.
int lease_break_time = 45;
void filelock_init(void);
}

namespace {

inline inode *file_inode_of(file *f) { return f->f_path.dentry->d_inode; }

bool mandatory_lock(const inode *ino)
{
	// Setgid without group execute marks the file: mode 02644 qualifies, 02755 does not. The mount
	// must allow it too.
	return IS_MANDLOCK(ino) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

void lease_release_private_callback(file_lock *fl)
{
	// The request that __break_lease waits with carries this table but no file.
	if (!fl->fl_file)
		return;
	f_delown(fl->fl_file);
	fl->fl_file->f_owner.signum = 0;
}

void lease_break_callback(file_lock *fl) { kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG); }

int lease_mylease_callback(file_lock *fl, file_lock *try_fl) { return fl->fl_file == try_fl->fl_file; }

// With no compare callback, ownership falls back to fl_owner; with no notify callback, blocked
// openers are woken through fl_wait.
const lock_manager_operations lease_manager_ops = {
	.fl_compare_owner = nullptr,
	.fl_notify = nullptr,
	.fl_grant = nullptr,
	.fl_copy_lock = nullptr,
	.fl_release_private = lease_release_private_callback,
	.fl_break = lease_break_callback,
	.fl_mylease = lease_mylease_callback,
	.fl_change = lease_modify,
};

// Turns the user's description into an absolute range with inclusive ends. With a start of 100, a
// length of 50 gives 100-149, a length of -50 gives 50-99, and 0 runs to OFFSET_MAX.
int flock_to_posix_lock(file *filp, file_lock *fl, const flock *l)
{
	long long start;
	switch (l->l_whence) {
	case SEEK_SET:
		start = 0;
		break;
	case SEEK_CUR:
		start = filp->f_pos;
		break;
	case SEEK_END:
		start = i_size_read(file_inode_of(filp));
		break;
	default:
		return -EINVAL;
	}
	// A sum past the largest offset wraps to a negative one, which the
	// checks below refuse; the builtins keep the wrap defined.
	(void)__builtin_add_overflow(start, l->l_start, &start);
	if (start < 0)
		return -EINVAL;
	fl->fl_end = OFFSET_MAX;
	if (l->l_len > 0) {
		long long end;
		(void)__builtin_add_overflow(start, l->l_len - 1, &end);
		fl->fl_end = end;
	} else if (l->l_len < 0) {
		// The end comes from the old start, so it must be set before start moves down.
		fl->fl_end = start - 1;
		start += l->l_len;
		if (start < 0)
			return -EINVAL;
	}
	fl->fl_start = start;
	// A positive length that runs past the largest offset has wrapped to a negative end, which
	// lies below start.
	if (fl->fl_end < fl->fl_start)
		return -EOVERFLOW;
	// The descriptor table is the owner, so threads that share it share their record locks too.
	fl->fl_owner = current_files();
	fl->fl_pid = (unsigned)current->tgid;
	fl->fl_file = filp;
	// Replaces all flags; a caller that wants to sleep adds FL_SLEEP afterwards.
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	switch (l->l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = (unsigned char)l->l_type;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

// Sleep until the request is no longer blocked; -ERESTARTSYS on a signal.
int wait_unblocked(file_lock *fl)
{
	int error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
	// After a signal the request is still on the blocker's list and must come off before the
	// caller frees it.
	if (error)
		locks_delete_block(fl);
	return error;
}

// Completes breaks whose deadline has passed: a lease on its way to F_UNLCK is deleted, one on its
// way to F_RDLCK becomes a plain read lease. The walk ends at the first lease that is not being
// broken. The caller holds the kernel lock.
void time_out_leases(inode *ino)
{
	file_lock **before = &ino->i_flock;
	file_lock *fl;
	while ((fl = *before) && IS_LEASE(fl) && (fl->fl_type & F_INPROGRESS)) {
		// A break time of 0 means no deadline, so such a lease is never timed out.
		if (fl->fl_break_time == 0 || time_before(jiffies, fl->fl_break_time)) {
			before = &fl->fl_next;
			continue;
		}
		(void)lease_modify(before, fl->fl_type & ~F_INPROGRESS);
		// If the lease was deleted, *before already names the next one, and advancing would skip
		// it.
		if (fl == *before)
			before = &fl->fl_next;
	}
}

} // namespace

extern "C" {

struct pid *locks_owner_pid(void)
{
	// The leader's pid stands for the whole thread group. The reference passes to the caller.
	task_struct *leader = current->group_leader ? current->group_leader : current;
	return get_pid(task_pid(leader));
}

void posix_test_lock(file *filp, file_lock *fl)
{
	lock_kernel();
	file_lock *cfl = posix_test_list(file_inode_of(filp)->i_flock, fl);
	if (cfl) {
		// The answer overwrites the question: fl now describes the lock in the way. With no
		// conflict only its type changes, to F_UNLCK.
		__locks_copy_lock(fl, cfl);
		// Translates the holder's pid into the caller's pid namespace; the copied fl_pid is just
		// the number recorded when the lock was taken.
		if (cfl->fl_nspid)
			fl->fl_pid = (unsigned)pid_vnr(cfl->fl_nspid);
	} else {
		fl->fl_type = F_UNLCK;
	}
	unlock_kernel();
}
EXPORT_SYMBOL(posix_test_lock);

int vfs_test_lock(file *filp, file_lock *fl)
{
	// A file system with its own lock method answers alone, and the local list is not consulted.
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}
EXPORT_SYMBOL(vfs_test_lock);

// On FILE_LOCK_DEFERRED fl is left queued on its blocker, so the caller must wait on it or unblock
// it before freeing it.
int posix_lock_file(file *filp, file_lock *fl, file_lock *conflock)
{
	lock_kernel();
	int r = posix_lock_list(&file_inode_of(filp)->i_flock, fl, conflock);
	unlock_kernel();
	return r;
}
EXPORT_SYMBOL(posix_lock_file);

int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf)
{
	// The file system's method is not handed conf, so conf is only filled in on the local path.
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}
EXPORT_SYMBOL(vfs_lock_file);

int posix_lock_file_wait(file *filp, file_lock *fl)
{
	for (;;) {
		// Being woken means the blocker changed, not that the lock was granted, so the whole
		// attempt is made again.
		int error = posix_lock_file(filp, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			return error;
		TRY(wait_unblocked(fl));
	}
}
EXPORT_SYMBOL(posix_lock_file_wait);

int flock_lock_file_wait(file *filp, file_lock *fl)
{
	for (;;) {
		lock_kernel();
		int error = flock_lock_list(&file_inode_of(filp)->i_flock, fl);
		// Released before the wait, so that the holder can get in to drop its lock.
		unlock_kernel();
		if (error != FILE_LOCK_DEFERRED)
			return error;
		TRY(wait_unblocked(fl));
	}
}
EXPORT_SYMBOL(flock_lock_file_wait);

int vfs_cancel_lock(file *filp, file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}
EXPORT_SYMBOL(vfs_cancel_lock);

int posix_unblock_lock(file *, file_lock *waiter)
{
	int status = 0;
	lock_kernel();
	// Test and removal happen under one hold of the kernel lock, so no wake-up falls between them.
	// -ENOENT tells the caller that the request was no longer blocked.
	if (waiter->fl_next)
		locks_delete_block(waiter);
	else
		status = -ENOENT;
	unlock_kernel();
	return status;
}
EXPORT_SYMBOL(posix_unblock_lock);

// A read is only stopped by write locks over the range; a write by any.
// Mandatory flock locks name the access they still allow.
static int lock_may_access(inode *ino, long long start, unsigned long len, bool write)
{
	int result = 1;
	lock_kernel();
	for (file_lock *fl = ino->i_flock; fl; fl = fl->fl_next) {
		if (IS_POSIX(fl)) {
			if (!write && fl->fl_type == F_RDLCK)
				continue;
			if (fl->fl_end < start || fl->fl_start > start + (long long)len)
				continue;
		} else if (IS_FLOCK(fl)) {
			// For a mandatory flock lock the mode bit is a permission: with LOCK_READ set reads go
			// on, without it they are stopped.
			if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & (write ? LOCK_WRITE : LOCK_READ)))
				continue;
		} else {
			continue;
		}
		result = 0;
		break;
	}
	unlock_kernel();
	return result;
}

int lock_may_read(inode *ino, long long start, unsigned long len) { return lock_may_access(ino, start, len, false); }
EXPORT_SYMBOL(lock_may_read);
int lock_may_write(inode *ino, long long start, unsigned long len) { return lock_may_access(ino, start, len, true); }
EXPORT_SYMBOL(lock_may_write);

int fcntl_getlk(file *filp, flock *ul)
{
	flock l;
	if (copy_from_user(&l, ul, sizeof(l)))
		return -EFAULT;
	// The question is which lock would stop this one, so F_UNLCK makes no sense here.
	if (l.l_type != F_RDLCK && l.l_type != F_WRLCK)
		return -EINVAL;
	file_lock fl;
	locks_init_lock(&fl);
	TRY(flock_to_posix_lock(filp, &fl, &l));
	int error = vfs_test_lock(filp, &fl);
	if (error)
		return error;
	l.l_type = fl.fl_type;
	if (fl.fl_type != F_UNLCK) {
		l.l_pid = (int)fl.fl_pid;
		l.l_start = fl.fl_start;
		// Inclusive ends turn back into a length: 100-149 gives 50. A lock that runs to OFFSET_MAX
		// is reported as length 0, the form that means "to the end".
		l.l_len = fl.fl_end == OFFSET_MAX ? 0 : fl.fl_end - fl.fl_start + 1;
		l.l_whence = SEEK_SET;
	}
	if (copy_to_user(ul, &l, sizeof(l)))
		return -EFAULT;
	return 0;
}

// Converts the user's request, checks the open mode, then locks and waits as needed. If the
// descriptor was closed meanwhile, it runs a second time as an unlock of the same range.
int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, flock *ul)
{
	file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOLCK;
	flock l;
	int error = -EFAULT;
	bool undoing = false;
	long long start, end;
	inode *ino = file_inode_of(filp);
	if (copy_from_user(&l, ul, sizeof(l)))
		goto out;
	// Writes through a shared mapping bypass the checks that mandatory locks rely on, so the two
	// are kept apart.
	if (mandatory_lock(ino) && ino->i_mapping && mapping_writably_mapped(ino->i_mapping)) {
		error = -EAGAIN;
		goto out;
	}
// The second pass comes here with l rewritten as an unlock, which neither needs an open mode nor
// enters the close check again, so there is no third.
again:
	error = flock_to_posix_lock(filp, fl, &l);
	if (error)
		goto out;
	// The lock may change the request's range as it merges it.
	start = fl->fl_start;
	end = fl->fl_end;
	// Only F_SETLKW may wait; without FL_SLEEP a conflict returns -EAGAIN at once.
	if (cmd == F_SETLKW)
		fl->fl_flags |= FL_SLEEP;
	// Stands unless the open mode fits: a read lock needs a file open for reading, a write lock
	// one open for writing.
	error = -EBADF;
	switch (l.l_type) {
	case F_RDLCK:
		if (!(file_mode_hint(filp) & FMODE_READ))
			goto out;
		break;
	case F_WRLCK:
		if (!(file_mode_hint(filp) & FMODE_WRITE))
			goto out;
		break;
	case F_UNLCK:
		break;
	default:
		error = -EINVAL;
		goto out;
	}
	error = security_file_lock(filp, (unsigned)fl->fl_type);
	if (error)
		goto out;
	for (;;) {
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		// A signal ends the wait with the request already unlinked, so it can be freed at the end.
		error = wait_unblocked(fl);
		if (error)
			break;
	}
	// A close may have raced with the lock: undo it if the descriptor no
	// longer names this file. close() clears the slot under file_lock and
	// then looks at i_flock unlocked, so the look here takes file_lock too:
	// without it each side can miss the other's store and the lock outlives
	// every descriptor of the file.
	if (!error && l.l_type != F_UNLCK) {
		files_struct *files = current_files();
		spin_lock(&files->file_lock);
		file *f = fcheck_files(files, fd);
		spin_unlock(&files->file_lock);
		if (f != filp) {
			// The range locked, not one the file's size or position
			// now gives.
			l.l_type = F_UNLCK;
			l.l_whence = SEEK_SET;
			l.l_start = start;
			l.l_len = end == OFFSET_MAX ? 0 : end - start + 1;
			undoing = true;
			goto again;
		}
	}
out:
	locks_free_lock(fl);
	// The caller took the lock; how the undo went is not its result.
	return undoing ? 0 : error;
}

long sys_flock(unsigned int fd, unsigned int cmd)
{
	// This reference is held until the end, because the call may sleep while the request points at
	// the file.
	file *filp = fget(fd);
	if (!filp)
		return -EBADF;
	bool can_sleep = !(cmd & LOCK_NB);
	// Removed so that the switch below can compare the bare operation.
	cmd &= ~LOCK_NB;
	bool unlock = cmd == LOCK_UN;
	long error = -EBADF;
	int type;
	file_lock *lock;
	if (!unlock && !(cmd & LOCK_MAND) && !(file_mode_hint(filp) & (FMODE_READ | FMODE_WRITE)))
		goto out_putf;
	if (cmd & LOCK_MAND) {
		// The type keeps its flag and mode bits instead of becoming an F_ value; lock_may_access
		// later reads those bits.
		type = (int)(cmd & (LOCK_MAND | LOCK_RW));
	} else {
		switch (cmd) {
		case LOCK_SH:
			type = F_RDLCK;
			break;
		case LOCK_EX:
			type = F_WRLCK;
			break;
		case LOCK_UN:
			type = F_UNLCK;
			break;
		default:
			error = -EINVAL;
			goto out_putf;
		}
	}
	lock = locks_alloc_lock();
	error = -ENOMEM;
	if (!lock)
		goto out_putf;
	lock->fl_file = filp;
	lock->fl_pid = (unsigned)current->tgid;
	lock->fl_flags = (unsigned char)(FL_FLOCK | (can_sleep ? FL_SLEEP : 0));
	lock->fl_type = (unsigned char)type;
	lock->fl_end = OFFSET_MAX;
	error = security_file_lock(filp, (unsigned)lock->fl_type);
	if (!error) {
		if (filp->f_op && filp->f_op->flock)
			error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, lock);
		else
			error = flock_lock_file_wait(filp, lock);
	}
	// The list holds a copy, so the request is freed whatever the outcome.
	locks_free_lock(lock);
out_putf:
	fput(filp);
	return error;
}

// Sets the new type and wakes the openers blocked on the lease, who then look at the list again.
// With F_UNLCK the record is freed, so a caller must not use its old pointer afterwards.
int lease_modify(file_lock **before, int arg)
{
	file_lock *fl = *before;
	if (arg > F_UNLCK)
		return -EINVAL;
	fl->fl_type = (unsigned char)arg;
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK)
		locks_delete_lock(before);
	return 0;
}

// On entry *flp is a template for the lease; on success it is redirected to the record in the
// inode's list, be that the file's existing lease or a new copy. The caller holds the kernel lock.
int generic_setlease(file *filp, long arg, file_lock **flp)
{
	struct dentry *d = filp->f_path.dentry;
	inode *ino = d->d_inode;
	file_lock *fl, **before, **my_before = nullptr, *lease;
	int error, rdlease_count = 0, wrlease_count = 0;

	if (current_fsuid() != ino->i_uid && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(ino->i_mode))
		return -EINVAL;
	TRY(security_file_lock(filp, (unsigned)arg));
	// Overdue breaks are completed first, so that leases past their deadline do not count against
	// the new one.
	time_out_leases(ino);
	BUG_ON(!(*flp)->fl_lmops->fl_break);
	lease = *flp;

	// A read lease is refused while the inode is open for writing, a write lease while anyone else
	// holds the dentry or inode.
	if (arg == F_RDLCK && atomic_read(&ino->i_writecount) > 0)
		return -EAGAIN;
	if (arg == F_WRLCK && (atomic_read(&d->d_count) > 1 || atomic_read(&ino->i_count) > 1))
		return -EAGAIN;

	// Finds this file's own lease and counts the others. A lease being broken down to F_UNLCK is
	// counted as a write lease, which also keeps new read leases out until the break is over.
	for (before = &ino->i_flock; (fl = *before) && IS_LEASE(fl); before = &fl->fl_next) {
		if (lease->fl_lmops->fl_mylease(fl, lease))
			my_before = before;
		else if (fl->fl_type == (F_INPROGRESS | F_UNLCK))
			wrlease_count++;
		else
			rdlease_count++;
	}
	error = -EAGAIN;
	if ((arg == F_RDLCK && wrlease_count > 0) ||
	    (arg == F_WRLCK && (rdlease_count > 0 || wrlease_count > 0)))
		return error;
	if (my_before) {
		*flp = *my_before;
		// A file has one lease, so a second request changes the existing record through its link
		// instead of adding another.
		return (*my_before)->fl_lmops->fl_change(my_before, (int)arg);
	}
	if (arg == F_UNLCK)
		return 0;
	if (!leases_enable)
		return -EINVAL;
	file_lock *copy = locks_alloc_lock();
	if (!copy)
		return -ENOMEM;
	locks_copy_lock(copy, lease);
	copy->fl_fasync = nullptr;
	// The walk stopped at the first lock that is not a lease, so leases stay together at the front
	// of the list. Other functions here rely on that when they stop at the first non-lease.
	locks_insert_lock(before, copy);
	*flp = copy;
	return 0;
}

int vfs_setlease(file *filp, long arg, file_lock **lease)
{
	// fcntl_setlease calls this with the kernel lock already held, so the lock is taken twice and
	// must nest.
	lock_kernel();
	int error;
	if (filp->f_op && filp->f_op->setlease)
		error = filp->f_op->setlease(filp, arg, lease);
	else
		error = generic_setlease(filp, arg, lease);
	unlock_kernel();
	return error;
}

int fcntl_setlease(unsigned int fd, file *filp, long arg)
{
	// Only the three plain types 0 to 2 get through, so a caller cannot pass in the break flag.
	if (arg < 0 || arg >= 3)
		return -EINVAL;
	file_lock fl;
	locks_init_lock(&fl);
	fl.fl_owner = current_files();
	fl.fl_pid = (unsigned)current->tgid;
	fl.fl_file = filp;
	fl.fl_flags = FL_LEASE;
	fl.fl_type = (unsigned char)arg;
	fl.fl_end = OFFSET_MAX;
	fl.fl_lmops = &lease_manager_ops;
	file_lock *flp = &fl;
	inode *ino = file_inode_of(filp);

	// Held across both steps, so that the lease flp points to cannot be broken and freed before
	// the signal entry is attached to it.
	lock_kernel();
	int error = vfs_setlease(filp, arg, &flp);
	// After an unlock flp may point to a freed record, so the code below must not run.
	if (error || arg == F_UNLCK)
		goto out_unlock;
	error = fasync_helper((int)fd, filp, 1, &flp->fl_fasync);
	if (error < 0) {
		// The new lease goes again at once, wherever it sits among the
		// others (timing it out would stop at the first lease not being
		// broken).
		for (file_lock **before = &ino->i_flock; *before && IS_LEASE(*before); before = &(*before)->fl_next) {
			if (*before == flp) {
				(void)lease_modify(before, F_UNLCK);
				break;
			}
		}
		goto out_unlock;
	}
	// The calling task becomes the one to be signalled when the lease is broken.
	error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
out_unlock:
	unlock_kernel();
	return error;
}

int fcntl_getlease(file *filp)
{
	int type = F_UNLCK;
	lock_kernel();
	inode *ino = file_inode_of(filp);
	time_out_leases(ino);
	for (file_lock *fl = ino->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
		if (fl->fl_file == filp) {
			// During a break fl_type already holds the target, so a write lease broken by a reader
			// is reported as F_RDLCK.
			type = fl->fl_type & ~F_INPROGRESS;
			break;
		}
	}
	unlock_kernel();
	return type;
}

// Marks the inode's leases as breaking, signals their holders and, unless the opener cannot or
// must not wait, sleeps until no lease is in progress. The inode's list only ever gets the marks;
// new_fl serves purely as something to wait on.
int __break_lease(inode *ino, unsigned int mode)
{
	int error = 0, future;
	file_lock *fl, *flock;
	// The opener's access in FMODE bits (open passes its access-mode form).
	int want_write = (mode & FMODE_WRITE) != 0;
	bool i_have_this_lease = false;

	file_lock *new_fl = locks_alloc_lock();
	// Kept aside for now: the failure matters only if this call would have to wait.
	int alloc_err = new_fl ? 0 : -ENOMEM;
	if (new_fl) {
		new_fl->fl_owner = current_files();
		new_fl->fl_pid = (unsigned)current->tgid;
		new_fl->fl_flags = FL_LEASE;
		new_fl->fl_type = want_write ? F_WRLCK : F_RDLCK;
		new_fl->fl_end = OFFSET_MAX;
		new_fl->fl_lmops = &lease_manager_ops;
	}

	lock_kernel();
	time_out_leases(ino);
	flock = ino->i_flock;
	// Leases lead the list, so if the first entry is not one there are none.
	if (!flock || !IS_LEASE(flock))
		goto out;
	for (fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next)
		if (fl->fl_owner == current_files())
			i_have_this_lease = true;

	// A writer needs every lease gone. For a reader a write lease is only reduced to a read lease,
	// a running break keeps its target, and plain read leases are no obstacle.
	if (want_write) {
		future = F_UNLCK | F_INPROGRESS;
	} else if (flock->fl_type & F_INPROGRESS) {
		future = flock->fl_type;
	} else if (flock->fl_type & F_WRLCK) {
		future = F_RDLCK | F_INPROGRESS;
	} else {
		goto out;
	}

	{
		unsigned long break_time = 0;
		if (lease_break_time > 0) {
			break_time = jiffies + (unsigned long)lease_break_time * HZ;
			// 0 is reserved for "no deadline", so a sum that wraps to exactly 0 is moved to 1.
			if (break_time == 0)
				break_time++;
		}
		// Fails before any lease has been marked, so the holders are not disturbed.
		if (alloc_err && !i_have_this_lease && !(mode & O_NONBLOCK)) {
			error = alloc_err;
			goto out;
		}
		for (fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
			// A lease already heading for the same type is neither signalled again nor given more
			// time. One that is breaking to F_RDLCK does get a new deadline and signal when a
			// writer arrives.
			if (fl->fl_type != future) {
				fl->fl_type = (unsigned char)future;
				fl->fl_break_time = break_time;
				fl->fl_lmops->fl_break(fl);
			}
		}
	}
	// An opener that holds a lease here would be waiting for itself.
	if (i_have_this_lease || (mode & O_NONBLOCK)) {
		error = -EAGAIN;
		goto out;
	}

restart:
	{
		unsigned long break_time = flock->fl_break_time;
		long timeout = 0;
		if (break_time != 0) {
			timeout = (long)(break_time - jiffies);
			// A passed deadline becomes a wait of 1 tick, because a timeout of 0 below means
			// waiting without limit.
			if (timeout <= 0)
				timeout = 1;
		}
		locks_insert_block(flock, new_fl);
		unlock_kernel();
		DEFINE_WAIT(wait);
		// The task goes on the wait queue before fl_next is tested, so a wake-up between the test
		// and the sleep is not lost.
		prepare_to_wait(&new_fl->fl_wait, &wait, TASK_INTERRUPTIBLE);
		long left = 1;
		if (new_fl->fl_next && !signal_pending(current))
			left = timeout ? schedule_timeout(timeout) : (schedule(), 1);
		finish_wait(&new_fl->fl_wait, &wait);
		lock_kernel();
		// A signal counts only while the request is still blocked; if the break finished at the
		// same moment, the open goes ahead.
		bool interrupted = signal_pending(current) && new_fl->fl_next;
		// After a timeout or signal the request is still queued. It must be off before it is
		// queued again or freed.
		locks_delete_block(new_fl);
		if (interrupted) {
			error = -ERESTARTSYS;
			goto out;
		}
		// left reaches 0 only when the timeout ran out; the lease is then changed without its
		// holder.
		if (left == 0)
			time_out_leases(ino);
		// Read afresh from the inode, since the lease waited on may have been freed during the
		// sleep.
		for (flock = ino->i_flock; flock && IS_LEASE(flock); flock = flock->fl_next) {
			if (flock->fl_type & F_INPROGRESS)
				goto restart;
		}
		error = 0;
	}
out:
	unlock_kernel();
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

void lease_get_mtime(inode *ino, timespec *time)
{
	// The first lease can be broken and freed under an unlocked look.
	lock_kernel();
	file_lock *flock = ino->i_flock;
	bool write_lease = flock && IS_LEASE(flock) && (flock->fl_type & F_WRLCK);
	unlock_kernel();
	if (write_lease)
		*time = current_fs_time(ino->i_sb);
	else
		*time = ino->i_mtime;
}

void locks_remove_posix(file *filp, fl_owner_t owner)
{
	// Spares files without locks the rest of the work.
	if (!inode_has_locks_hint(file_inode_of(filp)))
		return;
	file_lock lock;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	// Covers the whole range, for which posix_lock_list allocates nothing, so on the local path
	// closing cannot fail for lack of memory. It removes every lock of this owner on the inode,
	// also those taken through other descriptors.
	lock.fl_end = OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = (unsigned)current->tgid;
	lock.fl_file = filp;
	(void)vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	// The record lives on the stack and never reaches locks_free_lock, so private state that a
	// file system attached is released by hand.
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_flock(file *filp)
{
	inode *ino = file_inode_of(filp);
	if (!inode_has_locks_hint(ino))
		return;
	// The file system drops its own lock first; the local list is swept in either case.
	if (filp->f_op && filp->f_op->flock) {
		file_lock fl;
		locks_init_lock(&fl);
		fl.fl_pid = (unsigned)current->tgid;
		fl.fl_file = filp;
		fl.fl_flags = FL_FLOCK;
		fl.fl_type = F_UNLCK;
		fl.fl_end = OFFSET_MAX;
		filp->f_op->flock(filp, F_SETLKW, &fl);
		if (fl.fl_ops && fl.fl_ops->fl_release_private)
			fl.fl_ops->fl_release_private(&fl);
	}
	lock_kernel();
	file_lock **before = &ino->i_flock;
	file_lock *fl;
	while ((fl = *before) != nullptr) {
		if (fl->fl_file == filp) {
			if (IS_FLOCK(fl)) {
				// Deletion moves the next lock into *before, hence no advance.
				locks_delete_lock(before);
				continue;
			}
			if (IS_LEASE(fl)) {
				(void)lease_modify(before, F_UNLCK);
				continue;
			}
			// By now no POSIX lock may still refer to this file, as its fl_file would soon point
			// to freed memory.
			BUG();
		}
		before = &fl->fl_next;
	}
	unlock_kernel();
}

int locks_mandatory_locked(inode *ino)
{
	fl_owner_t owner = current_files();
	lock_kernel();
	file_lock *fl;
	for (fl = ino->i_flock; fl; fl = fl->fl_next) {
		if (!IS_POSIX(fl))
			continue;
		// Leaving early keeps fl non-null, and that is what the return value tests; a walk that
		// reaches the end gives 0.
		if (fl->fl_owner != owner)
			break;
	}
	unlock_kernel();
	return fl ? -EAGAIN : 0;
}

int locks_mandatory_area(int read_write, inode *ino, file *filp, long long offset, unsigned long count)
{
	file_lock fl;
	locks_init_lock(&fl);
	fl.fl_owner = current_files();
	fl.fl_pid = (unsigned)current->tgid;
	fl.fl_file = filp;
	// FL_ACCESS makes this a probe: posix_lock_list looks for conflicts and may queue the request,
	// but adds no lock.
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	if (filp && !(file_flags_hint(filp) & O_NONBLOCK))
		fl.fl_flags |= FL_SLEEP;
	// Without a file there is no O_NONBLOCK to honour, so the probe waits.
	if (!filp)
		fl.fl_flags |= FL_SLEEP;
	// As a write, the probe conflicts with any other owner's lock over the range; as a read, only
	// with write locks.
	fl.fl_type = read_write == 2 ? F_WRLCK : F_RDLCK;
	fl.fl_start = offset;
	// Inclusive end: offset 100 and count 50 probe 100-149.
	fl.fl_end = offset + (long long)count - 1;
	int error;
	for (;;) {
		lock_kernel();
		error = posix_lock_list(&ino->i_flock, &fl, nullptr);
		unlock_kernel();
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_event_interruptible(fl.fl_wait, !fl.fl_next);
		if (!error) {
			// The mode may have changed during the sleep. If the file is no longer under mandatory
			// locking, the access goes ahead with 0.
			if (mandatory_lock(ino))
				continue;
		}
		// The record is on this stack frame and must not stay queued after a signal; if it was
		// woken this does nothing.
		locks_delete_block(&fl);
		break;
	}
	return error;
}

} // extern "C"

static int filelock_setup(void)
{
	// Runs at the core level, ahead of the later init levels, so that the cache exists before
	// their code allocates locks.
	filelock_init();
	return 0;
}
core_initcall(filelock_setup);
