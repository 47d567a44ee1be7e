// POSIX clocks and timers. Clock ids 0..15 index the clock table; negative
// ids are CPU-time clocks (kernel/time/posix-cpu-timers.cc). Timers on ordinary
// clocks are hrtimers whose expiry queues a preallocated signal; a
// periodic timer is re-armed when that signal is dequeued, so the overrun
// count is exact. The generation counter in it_requeue_pending keeps
// signals of an earlier arming from re-arming the timer.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/hrtimer.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/pid.h"
#include "vorix/posix-timers.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/time_calls.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"

static kmem_cache *posix_timers_cache;
static DEFINE_IDR(posix_timers_id);
static DEFINE_SPINLOCK(idr_lock);
static k_clock posix_clocks[MAX_CLOCKS];

static inline bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

static inline bool invalid_clockid(clockid_t which_clock)
{
	if (which_clock < 0)
		return false;	/* a CPU-time clock: checked there */
	if ((unsigned)which_clock >= MAX_CLOCKS)
		return true;
	if (posix_clocks[which_clock].clock_getres || posix_clocks[which_clock].res)
		return false;
	return true;
}

static inline bool valid_timespec(const timespec *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < NSEC_PER_SEC;
}

// The common behaviour of a clock slot that is left null.

static int common_clock_getres(clockid_t which_clock, timespec *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = posix_clocks[which_clock].res;
	return 0;
}

static int common_clock_get(clockid_t, timespec *tp)
{
	getnstimeofday(tp);
	return 0;
}

static int common_clock_set(clockid_t, timespec *tp) { return do_sys_settimeofday(tp, nullptr); }

static hrtimer_restart posix_timer_fn(hrtimer *timer);

// Overruns stop at INT_MAX: past it the count would wrap and
// timer_getoverrun would read as a failure.
static inline int overrun_add(int count, u64 more)
{
	const u64 cap = (u64)INT_MAX * 2;	/* enough to saturate from -1 */
	s64 sum = (s64)count + (s64)(more > cap ? cap : more);
	return sum > INT_MAX ? INT_MAX : (int)sum;
}

static int common_timer_create(k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

static int common_nsleep(clockid_t which_clock, int flags, timespec *tsave, timespec *rmtp)
{
	return (int)hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				      which_clock);
}

static void common_timer_get(k_itimer *timr, itimerspec *cur_setting) __requires(timr->it_lock)
{
	hrtimer *timer = &timr->it.real.timer;

	memset(cur_setting, 0, sizeof(*cur_setting));
	ktime_t iv = timr->it.real.interval;
	if (iv) {
		cur_setting->it_interval = ktime_to_timespec(iv);
	} else if (!hrtimer_active(timer) && (timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
		return;
	}
	ktime_t now = timer->base->get_time();
	// A periodic timer waiting for its signal's delivery has not been
	// moved on yet: count what it missed.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) ||
		   (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE))
		timr->it_overrun = overrun_add(timr->it_overrun, hrtimer_forward(timer, now, iv));
	ktime_t remaining = hrtimer_get_expires(timer) - now;
	if (remaining <= 0) {
		// Expired, with its signal still pending: report 1 ns.
		if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ktime_to_timespec(remaining);
	}
}

static int common_timer_set(k_itimer *timr, int flags, itimerspec *new_setting, itimerspec *old_setting)
	__requires(timr->it_lock)
{
	hrtimer *timer = &timr->it.real.timer;

	if (old_setting)
		common_timer_get(timr, old_setting);
	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timr->it_overrun_last = 0;
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
		// A SIGEV_NONE timer is read from its expiry alone: a stale one
		// would go on counting down after the disarming.
		hrtimer_set_expires(timer, 0);
		return 0;
	}

	hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(&timr->it.real.timer, timr->it_clock, mode);
	timr->it.real.timer.function = posix_timer_fn;
	hrtimer_set_expires(timer, timespec_to_ktime(new_setting->it_value));
	timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);

	// SIGEV_NONE timers are only counted down by timer_gettime.
	if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		if (mode == HRTIMER_MODE_REL)
			hrtimer_set_expires(timer, ktime_add_safe(hrtimer_get_expires(timer), timer->base->get_time()));
		return 0;
	}
	(void)hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, mode);
	return 0;
}

static int common_timer_del(k_itimer *timer)
{
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
		return TIMER_RETRY;
	return 0;
}

// The clock's operation, or the common one for a null slot; negative ids
// go to the CPU-time clocks.
#define CLOCK_DISPATCH(clock, call, cpu_fn, common_fn, ...)                        \
	((clock) < 0 ? cpu_fn(__VA_ARGS__)                                          \
		     : posix_clocks[clock].call ? posix_clocks[clock].call(__VA_ARGS__) \
						: common_fn(__VA_ARGS__))

static int posix_ktime_get_ts(clockid_t, timespec *tp)
{
	ktime_get_ts(tp);
	return 0;
}

static int posix_get_monotonic_raw(clockid_t, timespec *tp)
{
	getrawmonotonic(tp);
	return 0;
}

static int posix_get_realtime_coarse(clockid_t, timespec *tp)
{
	*tp = current_kernel_time();
	return 0;
}

static int posix_get_monotonic_coarse(clockid_t, timespec *tp)
{
	*tp = get_monotonic_coarse();
	return 0;
}

static int posix_get_coarse_res(clockid_t, timespec *tp)
{
	*tp = ns_to_timespec(HRTIMER_LOW_RES_NSEC);
	return 0;
}

static int no_timer_create(k_itimer *) { return -EOPNOTSUPP; }
static int no_nsleep(clockid_t, int, timespec *, timespec *) { return -EOPNOTSUPP; }

extern "C" {
int do_posix_clock_nosettime(clockid_t, timespec *) { return -EINVAL; }
int do_posix_clock_nonanosleep(clockid_t, int, timespec *, timespec *) { return -EOPNOTSUPP; }

bool posix_clock_id_invalid(clockid_t which_clock) { return invalid_clockid(which_clock); }

void register_posix_clock(clockid_t clock_id, k_clock *new_clock)
{
	if ((unsigned)clock_id >= MAX_CLOCKS) {
		printk("POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	posix_clocks[clock_id] = *new_clock;
}
}

static int __init init_posix_timers(void)
{
	k_clock clock_realtime = {};
	clock_realtime.clock_getres = hrtimer_get_res;
	k_clock clock_monotonic = {};
	clock_monotonic.clock_getres = hrtimer_get_res;
	clock_monotonic.clock_get = posix_ktime_get_ts;
	clock_monotonic.clock_set = do_posix_clock_nosettime;
	k_clock clock_monotonic_raw = {};
	clock_monotonic_raw.clock_getres = hrtimer_get_res;
	clock_monotonic_raw.clock_get = posix_get_monotonic_raw;
	clock_monotonic_raw.clock_set = do_posix_clock_nosettime;
	clock_monotonic_raw.timer_create = no_timer_create;
	clock_monotonic_raw.nsleep = no_nsleep;
	k_clock clock_realtime_coarse = {};
	clock_realtime_coarse.clock_getres = posix_get_coarse_res;
	clock_realtime_coarse.clock_get = posix_get_realtime_coarse;
	clock_realtime_coarse.clock_set = do_posix_clock_nosettime;
	clock_realtime_coarse.timer_create = no_timer_create;
	clock_realtime_coarse.nsleep = no_nsleep;
	k_clock clock_monotonic_coarse = clock_realtime_coarse;
	clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;

	register_posix_clock(CLOCK_REALTIME, &clock_realtime);
	register_posix_clock(CLOCK_MONOTONIC, &clock_monotonic);
	register_posix_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
	register_posix_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
	register_posix_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);

	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
	idr_init(&posix_timers_id);
	return 0;
}
device_initcall(init_posix_timers);

extern "C" int posix_timer_event(k_itimer *timr, int si_private)
{
	int ret = -1;

	timr->sigq->info.si_sys_private = si_private;
	rcu_read_lock();
	task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
	if (task) {
		int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
		ret = send_sigqueue(timr->sigq, task, shared);
	}
	rcu_read_unlock();
	// Above 0: ignored, so no dequeue will re-arm the timer.
	return ret > 0;
}

// Runs in the HRTIMER softirq thread.
static hrtimer_restart posix_timer_fn(hrtimer *timer)
{
	k_itimer *timr = container_of(timer, k_itimer, it.real.timer);
	unsigned long flags;
	int si_private = 0;
	hrtimer_restart ret = HRTIMER_NORESTART;

	spin_lock_irqsave(&timr->it_lock, flags);
	if (timr->it.real.interval)
		si_private = ++timr->it_requeue_pending;

	if (posix_timer_event(timr, si_private) && timr->it.real.interval) {
		// Nobody re-arms an ignored periodic timer but itself; a tiny
		// interval must not keep this thread busy.
		ktime_t now = hrtimer_cb_get_time(timer);
		if (timr->it.real.interval < NSEC_PER_MSEC)
			now += NSEC_PER_MSEC;
		timr->it_overrun = overrun_add(timr->it_overrun, hrtimer_forward(timer, now, timr->it.real.interval));
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
	}
	spin_unlock_irqrestore(&timr->it_lock, flags);
	return ret;
}

// The timer if it exists and belongs to the caller's process; it_lock is
// then held with interrupts off (flags saved). It returns a lock held that
// it cannot name before the record is found; callers go through
// lock_timer, which names it.
static k_itimer *lock_timer_returned(int timer_id, unsigned long *flags) __no_lock_analysis
{
	// The id map drops the sign bit: a negative id would find the timer
	// of the id without it.
	if (timer_id < 0)
		return nullptr;
	spin_lock_irqsave(&idr_lock, *flags);
	k_itimer *timr = (k_itimer *)idr_find(&posix_timers_id, timer_id);
	if (timr) {
		spin_lock(&timr->it_lock);
		if (timr->it_signal == current->signal) {
			spin_unlock(&idr_lock);
			return timr;
		}
		spin_unlock(&timr->it_lock);
	}
	spin_unlock_irqrestore(&idr_lock, *flags);
	return nullptr;
}

// Tells the analysis that the record just returned is locked. Generates
// no code.
static inline void k_itimer_locked(k_itimer *timr) __asserts_held(timr->it_lock) { (void)timr; }

// True with the timer, locked, in *timrp, where the contract names it.
static inline bool lock_timer(int timer_id, k_itimer **timrp, unsigned long *flags)
	__try_acquires(true, (*timrp)->it_lock)
{
	*timrp = lock_timer_returned(timer_id, flags);
	if (!*timrp)
		return false;
	k_itimer_locked(*timrp);
	return true;
}

static inline void unlock_timer(k_itimer *timr, unsigned long flags) __releases(timr->it_lock)
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

static void schedule_next_timer(k_itimer *timr) __requires(timr->it_lock)
{
	hrtimer *timer = &timr->it.real.timer;

	if (!timr->it.real.interval)
		return;
	timr->it_overrun =
		overrun_add(timr->it_overrun, hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval));
	// A clock set back before the delivery leaves no expiry behind now:
	// nothing overran, and -1 would read as a failure.
	timr->it_overrun_last = timr->it_overrun < 0 ? 0 : timr->it_overrun;
	timr->it_overrun = -1;
	++timr->it_requeue_pending;
	(void)hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

extern "C" void do_schedule_next_timer(siginfo *info)
{
	unsigned long flags;
	k_itimer *timr;

	if (!lock_timer(info->si_tid, &timr, &flags))
		return;
	if (timr->it_requeue_pending == info->si_sys_private) {
		if (timr->it_clock < 0)
			posix_cpu_timer_schedule(timr);
		else
			schedule_next_timer(timr);
		int last = timr->it_overrun_last;
		info->si_overrun = overrun_add(info->si_overrun, last > 0 ? (u64)last : 0);
	}
	unlock_timer(timr, flags);
}

static k_itimer *alloc_posix_timer(void)
{
	k_itimer *tmr = (k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (unlikely(!tmr->sigq)) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	memset(&tmr->sigq->info, 0, sizeof(siginfo));
	return tmr;
}

static void release_posix_timer(k_itimer *tmr, bool id_set)
{
	if (id_set) {
		unsigned long flags;
		spin_lock_irqsave(&idr_lock, flags);
		idr_remove(&posix_timers_id, tmr->it_id);
		spin_unlock_irqrestore(&idr_lock, flags);
	}
	put_pid(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	kmem_cache_free(posix_timers_cache, tmr);
}

// Signals that stop, kill or dump core cannot notify a timer.
static inline bool bad_timer_signal(int signo)
{
	const unsigned long bad = sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) |
				  sigmask(SIGBUS) | sigmask(SIGFPE) | sigmask(SIGKILL) | sigmask(SIGSEGV) |
				  sigmask(SIGALRM) | sigmask(SIGSTOP) | sigmask(SIGXCPU) | sigmask(SIGXFSZ) |
				  sigmask(SIGSYS);
	if (signo < 1 || signo > _NSIG)
		return true;
	return signo < SIGRTMIN && (sigmask(signo) & bad);
}

// The task a sigevent targets, or null if it is not acceptable.
static task_struct *good_sigevent(sigevent *event)
{
	task_struct *rtn = current->group_leader;

	if ((event->sigev_notify & SIGEV_THREAD_ID) &&
	    (!(rtn = find_task_by_vpid(event->sigev_notify_thread_id)) || !same_thread_group(rtn, current) ||
	     (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL))
		return nullptr;
	if (((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) && bad_timer_signal(event->sigev_signo))
		return nullptr;
	return rtn;
}

extern "C" {
long sys_timer_create(int which_clock, sigevent *timer_event_spec, int *created_timer_id)
{
	int error, new_timer_id;
	bool it_id_set = false;
	sigevent event;

	if (invalid_clockid(which_clock))
		return -EINVAL;
	k_itimer *new_timer = alloc_posix_timer();
	if (unlikely(!new_timer))
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	it_overrun_unseen(new_timer) = -1;

	for (;;) {
		if (unlikely(!idr_pre_get(&posix_timers_id, GFP_KERNEL))) {
			error = -EAGAIN;
			goto out;
		}
		spin_lock_irq(&idr_lock);
		error = idr_get_new(&posix_timers_id, new_timer, &new_timer_id);
		spin_unlock_irq(&idr_lock);
		if (error != -EAGAIN)
			break;
	}
	if (error) {
		// The id map is full.
		error = -EAGAIN;
		goto out;
	}
	it_id_set = true;
	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;

	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	if (timer_event_spec) {
		if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
			error = -EFAULT;
			goto out;
		}
		rcu_read_lock();
		task_struct *target = good_sigevent(&event);
		new_timer->it_pid = target ? get_pid(task_pid(target)) : nullptr;
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
	} else {
		event.sigev_notify = SIGEV_SIGNAL;
		event.sigev_signo = SIGALRM;
		// The whole value reaches the signal's receiver: no stack bytes
		// beside the id.
		event.sigev_value.sival_ptr = nullptr;
		event.sigev_value.sival_int = new_timer->it_id;
		new_timer->it_pid = get_pid(task_pid(current->group_leader));
	}

	new_timer->it_sigev_notify = event.sigev_notify;
	new_timer->sigq->info.si_signo = event.sigev_signo;
	new_timer->sigq->info.si_value = event.sigev_value;
	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	error = CLOCK_DISPATCH(which_clock, timer_create, posix_cpu_timer_create, common_timer_create, new_timer);
	if (error)
		goto out;

	// Published under it_lock, which lock_timer reads it_signal under: the
	// id is already findable. it_lock nests outside the siglock.
	spin_lock_irq(&new_timer->it_lock);
	spin_lock(&current->sighand->siglock);
	new_timer->it_signal = current->signal;
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock(&current->sighand->siglock);
	spin_unlock_irq(&new_timer->it_lock);
	return 0;
out:
	release_posix_timer(new_timer, it_id_set);
	return error;
}

long sys_timer_gettime(int timer_id, itimerspec *setting)
{
	itimerspec cur_setting;
	unsigned long flags;

	k_itimer *timr;
	if (!lock_timer(timer_id, &timr, &flags))
		return -EINVAL;
	CLOCK_DISPATCH(timr->it_clock, timer_get, posix_cpu_timer_get, common_timer_get, timr, &cur_setting);
	unlock_timer(timr, flags);
	if (copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
		return -EFAULT;
	return 0;
}

long sys_timer_getoverrun(int timer_id)
{
	unsigned long flags;
	k_itimer *timr;
	if (!lock_timer(timer_id, &timr, &flags))
		return -EINVAL;
	int overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

long sys_timer_settime(int timer_id, int flags, const itimerspec *new_setting, itimerspec *old_setting)
{
	itimerspec new_spec, old_spec;
	itimerspec *rtn = old_setting ? &old_spec : nullptr;
	unsigned long flag;
	int error;

	if (!new_setting)
		return -EINVAL;
	if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
		return -EFAULT;
	if (!valid_timespec(&new_spec.it_interval) || !valid_timespec(&new_spec.it_value))
		return -EINVAL;
	for (;;) {
		k_itimer *timr;
		if (!lock_timer(timer_id, &timr, &flag))
			return -EINVAL;
		error = CLOCK_DISPATCH(timr->it_clock, timer_set, posix_cpu_timer_set, common_timer_set, timr, flags,
				       &new_spec, rtn);
		unlock_timer(timr, flag);
		if (error != TIMER_RETRY)
			break;
		// The callback runs: wait for it, and do not ask again for
		// the old value (it was taken).
		rtn = nullptr;
		if (timr->it_clock >= 0)
			hrtimer_wait_for_timer(&timr->it.real.timer);
		else
			cpu_relax();
	}
	if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
		error = -EFAULT;
	return error;
}
}

static inline int timer_delete_hook(k_itimer *timer)
{
	return CLOCK_DISPATCH(timer->it_clock, timer_del, posix_cpu_timer_del, common_timer_del, timer);
}

extern "C" long sys_timer_delete(int timer_id)
{
	unsigned long flags;
	k_itimer *timer;

	for (;;) {
		if (!lock_timer(timer_id, &timer, &flags))
			return -EINVAL;
		if (timer_delete_hook(timer) != TIMER_RETRY)
			break;
		unlock_timer(timer, flags);
		if (timer->it_clock >= 0)
			hrtimer_wait_for_timer(&timer->it.real.timer);
		else
			cpu_relax();
	}
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	// A concurrent lock_timer fails from now on.
	timer->it_signal = nullptr;
	unlock_timer(timer, flags);
	release_posix_timer(timer, true);
	return 0;
}

// At process exit, when no other thread is left.
static void itimer_delete(k_itimer *timer)
{
	unsigned long flags;

	for (;;) {
		spin_lock_irqsave(&timer->it_lock, flags);
		if (timer_delete_hook(timer) != TIMER_RETRY)
			break;
		spin_unlock_irqrestore(&timer->it_lock, flags);
		if (timer->it_clock >= 0)
			hrtimer_wait_for_timer(&timer->it.real.timer);
		else
			cpu_relax();
	}
	list_del(&timer->list);
	timer->it_signal = nullptr;
	spin_unlock_irqrestore(&timer->it_lock, flags);
	release_posix_timer(timer, true);
}

extern "C" {
void exit_itimers(signal_struct *sig)
{
	while (!list_empty(&sig->posix_timers)) {
		k_itimer *tmr = list_entry(sig->posix_timers.next, k_itimer, list);
		itimer_delete(tmr);
	}
}

long sys_clock_settime(int which_clock, const timespec *tp)
{
	timespec new_tp;

	if (invalid_clockid(which_clock))
		return -EINVAL;
	if (copy_from_user(&new_tp, tp, sizeof(*tp)))
		return -EFAULT;
	return CLOCK_DISPATCH(which_clock, clock_set, posix_cpu_clock_set, common_clock_set, which_clock, &new_tp);
}

long sys_clock_gettime(int which_clock, timespec *tp)
{
	timespec kernel_tp;

	if (invalid_clockid(which_clock))
		return -EINVAL;
	int error = CLOCK_DISPATCH(which_clock, clock_get, posix_cpu_clock_get, common_clock_get, which_clock,
				   &kernel_tp);
	if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
		error = -EFAULT;
	return error;
}

long sys_clock_getres(int which_clock, timespec *tp)
{
	timespec rtn_tp;

	if (invalid_clockid(which_clock))
		return -EINVAL;
	int error = CLOCK_DISPATCH(which_clock, clock_getres, posix_cpu_clock_getres, common_clock_getres,
				   which_clock, &rtn_tp);
	if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
		error = -EFAULT;
	return error;
}

long sys_clock_nanosleep(int which_clock, int flags, const timespec *rqtp, timespec *rmtp)
{
	timespec t;

	if (invalid_clockid(which_clock))
		return -EINVAL;
	if (copy_from_user(&t, rqtp, sizeof(timespec)))
		return -EFAULT;
	if (!valid_timespec(&t))
		return -EINVAL;
	return CLOCK_DISPATCH(which_clock, nsleep, posix_cpu_nsleep, common_nsleep, which_clock, flags, &t, rmtp);
}

long clock_nanosleep_restart(restart_block *restart_block)
{
	clockid_t which_clock = (clockid_t)restart_block->arg0;
	if (which_clock < 0)
		return posix_cpu_nsleep_restart(restart_block);
	if (posix_clocks[which_clock].nsleep_restart)
		return posix_clocks[which_clock].nsleep_restart(restart_block);
	return hrtimer_nanosleep_restart(restart_block);
}
}
