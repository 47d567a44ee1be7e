// signalfd: the calling thread's pending signals of a chosen set, read as
// fixed 128-byte records instead of being delivered to handlers.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/signalfd_abi.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

// Lets a task collect its signals by reading a descriptor. sys_signalfd4 creates a context with
// the complement of the wanted set, or replaces the set of an existing descriptor. A read takes
// matching signals off the pending queues and turns each into a user record, while poll only tests
// those queues. Both act on the task that calls them, not on the one that made the descriptor. The
// set and the queues are used under that task's siglock, and sleepers wait on the signalfd_wqh of
// the same sighand.
static_assert(sizeof(signalfd_siginfo) == 128, "the user record is 128 bytes");
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_int) == 44 &&
		      __builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48 &&
		      __builtin_offsetof(signalfd_siginfo, ssi_addr) == 72,
	      "field offsets as user programs read them");

namespace {

// The signals the descriptor does NOT take (the complement of the mask).
struct signalfd_ctx {
	sigset_t sigmask;
};

int signalfd_release(inode *ino, file *f)
{
	kfree(f->private_data);
	return 0;
}

// If only signal 2 is wanted, notmask has every bit set but bit 1, so the result is true only when
// bit 1 is pending.
bool signal_allowed(const sigset_t *pending, const sigset_t *notmask)
{
	return (pending->sig[0] & ~notmask->sig[0]) != 0;
}

unsigned int signalfd_poll(file *f, poll_table *wait)
{
	signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;

	// Registering before the test means a signal that arrives between the two still wakes the
	// poller.
	poll_wait(f, &current->sighand->signalfd_wqh, wait);
	spin_guard_irq g(&current->sighand->siglock);
	// Signals sent to this thread and those sent to the whole process are queued apart, so both
	// are checked.
	if (signal_allowed(&current->pending.signal, &ctx->sigmask) ||
	    signal_allowed(&current->signal->shared_pending.signal, &ctx->sigmask))
		return POLLIN;
	return 0;
}

// Fill a record by the class in the code's upper 16 bits; 0 or -EFAULT.
int signalfd_copyinfo(signalfd_siginfo *uinfo, const siginfo *kinfo)
{
	signalfd_siginfo r;
	// Fields that a class does not fill must read as 0, and no stack bytes may reach the user.
	memset(&r, 0, sizeof(r));
	r.ssi_signo = (unsigned)kinfo->si_signo;
	r.ssi_errno = kinfo->si_errno;
	// Drops the class bits but keeps the sign: 0x30001 becomes 1, and -1 stays -1.
	r.ssi_code = (int)(short)kinfo->si_code;
	switch ((unsigned)kinfo->si_code & 0xffff0000u) {
	case 0 << 16:	/* kill */
		r.ssi_pid = (unsigned)kinfo->si_pid;
		r.ssi_uid = (unsigned)kinfo->si_uid;
		break;
	case 1 << 16:	/* timer */
		r.ssi_tid = (unsigned)kinfo->si_tid;
		r.ssi_overrun = (unsigned)kinfo->si_overrun;
		r.ssi_ptr = (unsigned long)kinfo->si_ptr;
		r.ssi_int = kinfo->si_int;
		break;
	case 2 << 16:	/* poll */
		r.ssi_band = (unsigned)kinfo->si_band;
		r.ssi_fd = kinfo->si_fd;
		break;
	case 3 << 16:	/* fault */
		r.ssi_addr = (unsigned long)kinfo->si_addr;
		break;
	case 4 << 16:	/* child */
		r.ssi_pid = (unsigned)kinfo->si_pid;
		r.ssi_uid = (unsigned)kinfo->si_uid;
		r.ssi_status = kinfo->si_status;
		r.ssi_utime = (unsigned long)kinfo->si_utime;
		r.ssi_stime = (unsigned long)kinfo->si_stime;
		break;
	// Small negative codes land here too, as -1 & 0xffff0000 is 0xffff0000 and matches no case
	// above.
	default:	/* real-time queue, message queue and the rest */
		r.ssi_pid = (unsigned)kinfo->si_pid;
		r.ssi_uid = (unsigned)kinfo->si_uid;
		r.ssi_ptr = (unsigned long)kinfo->si_ptr;
		r.ssi_int = kinfo->si_int;
		break;
	}
	return copy_to_user(uinfo, &r, sizeof(r)) ? -EFAULT : 0;
}

// One signal, waiting for the first record unless nonblock.
ssize_t signalfd_dequeue(signalfd_ctx *ctx, siginfo *info, bool nonblock)
{
	DECLARE_WAITQUEUE(wait, current);
	ssize_t ret;

	spin_lock_irq(&current->sighand->siglock);
	ret = dequeue_signal(current, &ctx->sigmask, info);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&current->sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	add_wait_queue(&current->sighand->signalfd_wqh, &wait);
	for (;;) {
		// Set before the queues are checked, so a wake that comes after the lock is dropped makes
		// the task runnable and schedule() does not miss it.
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret != 0)
			break;
		// The dequeue above found no wanted signal, so what is pending needs ordinary handling
		// first.
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&current->sighand->siglock);
		schedule();
		spin_lock_irq(&current->sighand->siglock);
	}
	spin_unlock_irq(&current->sighand->siglock);
	remove_wait_queue(&current->sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

// Only whole records are returned: a 300-byte buffer takes at most 2, and one under 128 bytes
// fails with -EINVAL.
ssize_t signalfd_read(file *f, char *buf, size_t count, loff_t *ppos)
{
	signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
	signalfd_siginfo *siginfo = (signalfd_siginfo *)buf;
	bool nonblock = file_flags_hint(f) & O_NONBLOCK;
	ssize_t ret, total = 0;
	struct siginfo info;

	count /= sizeof(signalfd_siginfo);
	if (!count)
		return -EINVAL;
	do {
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (unlikely(ret <= 0))
			break;
		ret = signalfd_copyinfo(siginfo, &info);
		if (ret < 0)
			break;
		siginfo++;
		total += sizeof(signalfd_siginfo);
		nonblock = true;	/* only the first record waits */
	} while (--count);
	// Records already copied are reported even if a later step failed; the error shows only when
	// there are none.
	return total ? total : ret;
}

constexpr file_operations signalfd_fops = {
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
};

}  // namespace

extern "C" {

long sys_signalfd4(int ufd, const sigset_t *user_mask, size_t sizemask, int flags)
{
	sigset_t sigmask;

	if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	// A wrong size and an unreadable mask give the same error.
	if (sizemask != sizeof(sigset_t) || copy_from_user(&sigmask, user_mask, sizeof(sigmask)))
		return -EINVAL;
	// Removed before the complement is taken, so both end up as excluded and the descriptor never
	// takes them.
	sigdelsetmask(&sigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	sigmask.sig[0] = ~sigmask.sig[0];

	if (ufd == -1) {
		signalfd_ctx *ctx = (signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = sigmask;
		int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
					  O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
		// On failure the context still belongs to this function; on success signalfd_release frees
		// it.
		if (fd < 0)
			kfree(ctx);
		return fd;
	}
	// For an existing descriptor the flags are checked above but not applied.
	file *f = fget((unsigned)ufd);
	if (!f)
		return -EBADF;
	// private_data may be read as a signalfd_ctx only if the file has these operations.
	if (f->f_op != &signalfd_fops) {
		fput(f);
		return -EINVAL;
	}
	signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
	// The lock keeps a reader's dequeue or a poll from using the set while it changes.
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = sigmask;
	spin_unlock_irq(&current->sighand->siglock);
	// Waiting readers re-check against the new mask.
	__wake_up(&current->sighand->signalfd_wqh, TASK_NORMAL, 1, nullptr);
	fput(f);
	return ufd;
}

long sys_signalfd(int ufd, const sigset_t *user_mask, size_t sizemask)
{
	return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

}  // extern "C"
