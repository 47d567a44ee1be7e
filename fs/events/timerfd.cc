// timerfd: a high-resolution timer behind a descriptor; reads return the
// number of expirations since the last read. Periodic timers are moved
// forward when the count is consumed, not from the timer callback.
#include "asm/processor.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/hrtimer.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "fs/events/wait_ready.h"

#define TFD_TIMER_ABSTIME 1
#define TFD_CLOEXEC O_CLOEXEC
#define TFD_NONBLOCK O_NONBLOCK

namespace {

struct timerfd_ctx {
	hrtimer tmr;
	ktime_t tintv;		/* 0: one-shot */
	wait_queue_head_t wqh;	/* its lock guards ticks and expired */
	u64 ticks;
	int expired;
	int clockid;
};

hrtimer_restart timerfd_tmrproc(hrtimer *htmr)
{
	timerfd_ctx *ctx = container_of(htmr, timerfd_ctx, tmr);
	spin_guard_irqsave g(&ctx->wqh.lock);
	ctx->expired = 1;
	ctx->ticks++;
	__wake_up_locked(&ctx->wqh, TASK_NORMAL);
	return HRTIMER_NORESTART;
}

ktime_t timerfd_get_remaining(timerfd_ctx *ctx)
{
	ktime_t remaining = hrtimer_get_remaining(&ctx->tmr);
	return remaining < 0 ? 0 : remaining;
}

// Seconds past what 64-bit nanoseconds hold saturate.
ktime_t timespec_to_ktime_sat(const timespec *ts)
{
	if ((unsigned long)ts->tv_sec > (unsigned long)(KTIME_MAX / NSEC_PER_SEC - 1))
		return KTIME_MAX;
	return (ktime_t)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

void timerfd_setup(timerfd_ctx *ctx, int flags, const itimerspec *ktmr)
{
	hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timespec_to_ktime_sat(&ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec_to_ktime_sat(&ktmr->it_interval);
	hrtimer_init(&ctx->tmr, ctx->clockid, htmode);
	hrtimer_set_expires(&ctx->tmr, texp);
	ctx->tmr.function = timerfd_tmrproc;
	if (texp != 0)
		(void)hrtimer_start(&ctx->tmr, texp, htmode);
}

// An expired periodic timer: forward past now, restart, and return the
// intervals skipped beyond the one already counted. Lock held.
u64 timerfd_forward(timerfd_ctx *ctx)
{
	u64 skipped = hrtimer_forward_now(&ctx->tmr, ctx->tintv);
	(void)hrtimer_start_expires(&ctx->tmr, HRTIMER_MODE_ABS);
	return skipped ? skipped - 1 : 0;
}

int timerfd_release(inode *ino, file *f)
{
	timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
	(void)hrtimer_cancel(&ctx->tmr);
	kfree(ctx);
	return 0;
}

unsigned int timerfd_poll(file *f, poll_table *wait)
{
	timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
	poll_wait(f, &ctx->wqh, wait);
	spin_guard_irqsave g(&ctx->wqh.lock);
	return ctx->ticks ? POLLIN : 0;
}

ssize_t timerfd_read(file *f, char *buf, size_t count, loff_t *ppos)
{
	timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
	ssize_t res = 0;
	u64 ticks = 0;

	if (count < sizeof(ticks))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	res = wait_ready_locked(&ctx->wqh, f, [ctx] { return ctx->ticks != 0; });
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv)
			ticks += timerfd_forward(ctx);
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks)
		res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

constexpr file_operations timerfd_fops = {
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
};

bool timespec_ok(const timespec *ts) { return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC; }

}  // namespace

extern "C" {

file *timerfd_fget(int fd)
{
	file *f = fget((unsigned)fd);
	if (!f)
		return ERR_PTR(-EBADF);
	if (f->f_op != &timerfd_fops) {
		fput(f);
		return ERR_PTR(-EINVAL);
	}
	return f;
}

long sys_timerfd_create(int clockid, int flags)
{
	if ((flags & ~(TFD_CLOEXEC | TFD_NONBLOCK)) || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
		return -EINVAL;
	timerfd_ctx *ctx = (timerfd_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	ctx->clockid = clockid;
	hrtimer_init(&ctx->tmr, clockid, HRTIMER_MODE_ABS);
	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & (TFD_CLOEXEC | TFD_NONBLOCK)));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

long sys_timerfd_settime(int ufd, int flags, const itimerspec *utmr, itimerspec *otmr)
{
	itimerspec ktmr, kotmr;

	if (copy_from_user(&ktmr, utmr, sizeof(ktmr)))
		return -EFAULT;
	if ((flags & ~TFD_TIMER_ABSTIME) || !timespec_ok(&ktmr.it_value) || !timespec_ok(&ktmr.it_interval))
		return -EINVAL;
	file *f = timerfd_fget(ufd);
	if (IS_ERR(f))
		return PTR_ERR(f);
	timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;

	// A running callback must finish before the timer is set up again.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (hrtimer_try_to_cancel(&ctx->tmr) >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	if (ctx->expired && ctx->tintv)
		(void)hrtimer_forward_now(&ctx->tmr, ctx->tintv);
	kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
	kotmr.it_interval = ktime_to_timespec(ctx->tintv);
	timerfd_setup(ctx, flags, &ktmr);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(f);
	if (otmr && copy_to_user(otmr, &kotmr, sizeof(kotmr)))
		return -EFAULT;
	return 0;
}

long sys_timerfd_gettime(int ufd, itimerspec *otmr)
{
	itimerspec kotmr;
	file *f = timerfd_fget(ufd);
	if (IS_ERR(f))
		return PTR_ERR(f);
	timerfd_ctx *ctx = (timerfd_ctx *)f->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward(ctx);
	}
	kotmr.it_value = ktime_to_timespec(timerfd_get_remaining(ctx));
	kotmr.it_interval = ktime_to_timespec(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(f);
	return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

}  // extern "C"
