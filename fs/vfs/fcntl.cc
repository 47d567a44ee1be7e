// fcntl: descriptor and status flags, the lock and lease commands, and the
// SIGIO owner machinery drivers use to signal readiness.
#include "vorix/fsnotify.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/uaccess.h"

namespace {

// The stored owner types: a process, a process group, a single thread.
constexpr int OWNER_PROCESS = PIDTYPE_PID;
constexpr int OWNER_PGRP = PIDTYPE_PGID;
// A marker rather than a list index: signal_owner looks such an owner up under PIDTYPE_PID and
// uses this value to choose single-thread delivery.
constexpr int OWNER_THREAD = PIDTYPE_MAX;

rwlock_t fasync_lock = __RW_LOCK_UNLOCKED(fasync_lock);
kmem_cache *fasync_cache;

inode *file_inode_of(file *f) { return f->f_path.dentry->d_inode; }

int setfl(int fd, file *filp, unsigned long arg)
{
	inode *ino = file_inode_of(filp);
	unsigned int old = file_flags_hint(filp);
	// The XOR is nonzero only when the bit changes, so on an append-only inode O_APPEND can be
	// neither set nor cleared, while repeating its current value passes.
	if (((arg ^ old) & O_APPEND) && IS_APPEND(ino))
		return -EPERM;
	if ((arg & O_NOATIME) && !(old & O_NOATIME))
		if (current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	if (arg & O_DIRECT) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op && filp->f_op->check_flags) {
		int error = filp->f_op->check_flags((int)arg);
		if (error)
			return error;
	}
	if (((arg ^ old) & FASYNC) && filp->f_op && filp->f_op->fasync) {
		int error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	// Taken only after the fasync callback, because a callback that uses fasync_helper takes
	// f_lock there. Reading f_flags again, instead of reusing old, keeps changes made since then
	// to bits outside SETFL_MASK.
	spin_guard g(&filp->f_lock);
	filp->f_flags = (unsigned)((arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK));
	return 0;
}

// Without force an existing owner is kept, and the caller still sees success. A null p with force
// clears the owner. The saved uid and euid belong to the task setting the owner; sigio_perm later
// tests them against each receiver.
void f_modown(file *filp, pid *p, int type, bool force)
{
	unsigned long flags;
	// Interrupts are off because send_sigio takes this lock for reading and may run in interrupt
	// context; a reader interrupting the writer on the same CPU would spin forever.
	write_lock_irqsave(&filp->f_owner.lock, flags);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(p);
		filp->f_owner.pid_type = type;
		if (p) {
			const cred *c = current_cred();
			filp->f_owner.uid = c->uid;
			filp->f_owner.euid = c->euid;
		}
	}
	write_unlock_irqrestore(&filp->f_owner.lock, flags);
}

int f_setown_ex(file *filp, unsigned long arg)
{
	f_owner_ex owner;
	if (copy_from_user(&owner, (void *)arg, sizeof(owner)))
		return -EFAULT;
	int type;
	switch (owner.type) {
	case F_OWNER_TID:
		type = OWNER_THREAD;
		break;
	case F_OWNER_PID:
		type = OWNER_PROCESS;
		break;
	case F_OWNER_PGRP:
		type = OWNER_PGRP;
		break;
	default:
		return -EINVAL;
	}
	rcu_read_lock();
	pid *p = find_vpid(owner.pid);
	int ret;
	if (owner.pid && !p)
		ret = -ESRCH;
	else
		ret = __f_setown(filp, p, type, 1);
	rcu_read_unlock();
	return ret;
}

int f_getown_ex(file *filp, unsigned long arg)
{
	f_owner_ex owner;
	int ret = 0;
	read_lock(&filp->f_owner.lock);
	owner.pid = pid_vnr(filp->f_owner.pid);
	switch (filp->f_owner.pid_type) {
	case OWNER_THREAD:
		owner.type = F_OWNER_TID;
		break;
	case OWNER_PROCESS:
		owner.type = F_OWNER_PID;
		break;
	case OWNER_PGRP:
		owner.type = F_OWNER_PGRP;
		break;
	default:
		WARN_ON_AT(1, "fs/fcntl", 0);
		ret = -EINVAL;
		break;
	}
	read_unlock(&filp->f_owner.lock);
	// Copying waits until the lock is dropped, since touching user memory may sleep. After an
	// unknown pid_type nothing is copied, as owner.type was never set.
	if (!ret && copy_to_user((void *)arg, &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

constexpr long band_table[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

// Passes when whoever set the owner had euid 0, or when their uid or euid equals the receiver's
// uid or saved uid; the security hook can still veto. A task without credentials is refused.
bool sigio_perm(task_struct *p, fown_struct *fown, int sig) __requires_shared(fown->lock)
{
	const cred *c = p->real_cred ? p->real_cred : p->cred;
	bool ok = c && ((fown->euid == 0) || fown->euid == c->suid || fown->euid == c->uid ||
			fown->uid == c->suid || fown->uid == c->uid);
	return ok && !security_file_send_sigiotask(p, fown, sig);
}

void send_sigio_to_task(task_struct *p, fown_struct *fown, int fd, int reason, bool group)
	__requires_shared(fown->lock)
{
	int signum = READ_ONCE(fown->signum);
	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		siginfo si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		BUG_ON((reason & 0xffff0000) != 0x20000);
		// POLL_IN gives index 0 and band 0x41. Being unsigned, a reason below POLL_IN wraps to a
		// huge index and gets -1, like one past the table.
		unsigned idx = (unsigned)(reason - POLL_IN);
		si.si_band = idx < 6 ? band_table[idx] : -1;
		si.si_fd = fd;
		// Zero means the signal was sent. On failure, or with signum 0, delivery falls through to
		// plain SIGIO, which carries no fd or band.
		if (!do_send_sig_info(signum, &si, p, group))
			return;
	}
	(void)do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

void send_sigurg_to_task(task_struct *p, fown_struct *fown, bool group) __requires_shared(fown->lock)
{
	if (sigio_perm(p, fown, SIGURG))
		(void)do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

// SIGURG when urg, else the owner's SIGIO signal for fd and band.
void signal_owner_task(task_struct *t, fown_struct *fown, bool urg, int fd, int band, bool group)
	__requires_shared(fown->lock)
{
	if (urg)
		send_sigurg_to_task(t, fown, group);
	else
		send_sigio_to_task(t, fown, fd, band, group);
}

// Requires a non-null fown->pid, which both callers test under the lock. Members of a process
// group are signalled one by one; a process is signalled as a whole, a thread alone.
void signal_owner(fown_struct *fown, bool urg, int fd, int band) __requires_shared(fown->lock)
{
	pid *p = fown->pid;
	int type = fown->pid_type;
	read_lock(&tasklist_lock);
	if (type == OWNER_PGRP) {
		for (hlist_node *n = p->tasks[PIDTYPE_PGID].first; n; n = n->next)
			signal_owner_task(hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node), fown, urg, fd, band, true);
	} else {
		task_struct *t = pid_task(p, PIDTYPE_PID);
		if (t)
			signal_owner_task(t, fown, urg, fd, band, type != OWNER_THREAD);
	}
	read_unlock(&tasklist_lock);
}

} // namespace

extern "C" {

int __f_setown(file *filp, pid *p, int type, int force)
{
	int err = security_file_set_fowner(filp);
	if (err)
		return err;
	f_modown(filp, p, type, force != 0);
	return 0;
}

// A negative arg names a process group: -500 becomes OWNER_PGRP with number 500, and f_getown
// negates it again. Unlike in f_setown_ex, a number that matches nothing is not reported as
// -ESRCH.
int f_setown(file *filp, unsigned long arg, int force)
{
	int who = (int)arg;
	int type = OWNER_PROCESS;
	if (who < 0) {
		type = OWNER_PGRP;
		who = -who;
	}
	// Keeps the pid found below from being freed before f_modown takes its own reference.
	rcu_read_lock();
	pid *p = find_vpid(who);
	int result = __f_setown(filp, p, type, force);
	rcu_read_unlock();
	return result;
}

void f_delown(file *filp) { f_modown(filp, nullptr, OWNER_PROCESS, true); }

int f_getown(file *filp)
{
	read_guard g(&filp->f_owner.lock);
	int p = pid_vnr(filp->f_owner.pid);
	return filp->f_owner.pid_type == OWNER_PGRP ? -p : p;
}

void send_sigio(fown_struct *fown, int fd, int band)
{
	read_lock(&fown->lock);
	if (fown->pid)
		signal_owner(fown, false, fd, band);
	read_unlock(&fown->lock);
}

int send_sigurg(fown_struct *fown)
{
	read_guard g(&fown->lock);
	if (!fown->pid)
		return 0;
	signal_owner(fown, true, 0, 0);
	return 1;
}

// Returns 1 when an entry was added or removed, 0 when none was, and -ENOMEM if allocation fails.
// Turning on twice for one file only updates the fd.
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp)
{
	fasync_struct *fa, **fp;
	fasync_struct *new_fa = nullptr;
	int result = 0;
	if (on) {
		// Allocated before the spinlocks, since GFP_KERNEL may sleep; if the file is already
		// listed, the spare is freed.
		new_fa = (fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
		if (!new_fa)
			return -ENOMEM;
	}
	spin_lock(&filp->f_lock);
	write_lock_irq(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file == filp) {
			if (on) {
				fa->fa_fd = fd;
				kmem_cache_free(fasync_cache, new_fa);
			} else {
				*fp = fa->fa_next;
				// No grace period is needed: signal_fasync_list walks under the read side of
				// fasync_lock, so it can't be on this entry.
				kmem_cache_free(fasync_cache, fa);
				filp->f_flags &= ~FASYNC;
				result = 1;
			}
			goto out;
		}
	}
	if (on) {
		new_fa->magic = FASYNC_MAGIC;
		new_fa->fa_file = filp;
		new_fa->fa_fd = fd;
		new_fa->fa_next = *fapp;
		*fapp = new_fa;
		filp->f_flags |= FASYNC;
		result = 1;
	}
out:
	write_unlock_irq(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

// Out of line: every pipe and tty write calls kill_fasync, nearly always
// with no list, and the signal path inlined into it made that test
// save registers first.
static noinline void signal_fasync_list(fasync_struct **fp, int sig, int band)
{
	read_lock(&fasync_lock);
	for (fasync_struct *fa = *fp; fa; fa = fa->fa_next) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		fown_struct *fown = &fa->fa_file->f_owner;
		// This is the only use of sig: send_sigio sends the owner's signum, or SIGIO when that is
		// 0, so SIGURG for an owner without a chosen signal is skipped rather than arriving as
		// SIGIO.
		if (!(sig == SIGURG && fown->signum == 0))
			send_sigio(fown, fa->fa_fd, band);
	}
	read_unlock(&fasync_lock);
}

void kill_fasync(fasync_struct **fp, int sig, int band)
{
	// An unlocked hint; signal_fasync_list reads the head again under fasync_lock, and a list
	// emptied meanwhile just ends its loop.
	if (*fp)
		signal_fasync_list(fp, sig, band);
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	file *filp = fget(fd);
	if (!filp)
		return -EBADF;
	long err = security_file_fcntl(filp, cmd, arg);
	if (err) {
		fput(filp);
		return err;
	}
	// The fget reference is held throughout, so cases must break, not return, to reach fput.
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
		err = f_dupfd(arg, filp, cmd == F_DUPFD_CLOEXEC ? O_CLOEXEC : 0);
		break;
	case F_GETFD:
		err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec(fd, (int)(arg & FD_CLOEXEC));
		break;
	case F_GETFL:
		err = file_flags_hint(filp);
		break;
	case F_SETFL:
		err = setfl((int)fd, filp, arg);
		break;
	case F_GETLK:
		err = fcntl_getlk(filp, (flock *)arg);
		break;
	case F_SETLK:
	case F_SETLKW:
		err = fcntl_setlk(fd, filp, cmd, (flock *)arg);
		break;
	case F_GETOWN:
		err = f_getown(filp);
		break;
	case F_SETOWN:
		err = f_setown(filp, arg, 1);
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		// arg is unsigned, so a negative number also lands above 64. Zero is accepted and selects
		// plain SIGIO.
		if (arg > 64) {
			err = -EINVAL;
			break;
		}
		err = 0;
		filp->f_owner.signum = (int)arg;
		break;
	case F_GETLEASE:
		err = fcntl_getlease(filp);
		break;
	case F_SETLEASE:
		err = fcntl_setlease(fd, filp, (long)arg);
		break;
	case F_NOTIFY:
		err = fcntl_dirnotify(fd, filp, arg);
		break;
	default:
		err = -EINVAL;
		break;
	}
	fput(filp);
	return err;
}

void fasync_init(void)
{
	// The test makes repeated calls harmless, and SLAB_PANIC stops the system if creation fails,
	// so no error is returned.
	if (!fasync_cache)
		fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
}

} // extern "C"

static int fcntl_setup(void)
{
	fasync_init();
	return 0;
}
module_init(fcntl_setup);
