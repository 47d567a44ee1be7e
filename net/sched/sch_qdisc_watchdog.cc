// The disciplines' watchdog: a discipline that holds packets back until a
// time (a shaper) throttles itself and sleeps on a high-resolution timer,
// which wakes the root discipline of its queue.
#include "vorix/hrtimer.h"
#include "vorix/netdevice.h"
#include "vorix/pkt_sched.h"
#include "vorix/time_abi.h"

namespace {

// The discipline the device's transmit path runs for this one's queue.
Qdisc *qdisc_root(const Qdisc *q) { return q->dev_queue->qdisc; }

hrtimer_restart qdisc_watchdog_expired(hrtimer *timer)
{
	auto *wd = container_of(timer, qdisc_watchdog, timer);
	wd->qdisc->flags &= ~TCQ_F_THROTTLED;
	__netif_schedule(qdisc_root(wd->qdisc));
	return HRTIMER_NORESTART;
}

} // namespace

extern "C" {

void qdisc_watchdog_init(qdisc_watchdog *wd, Qdisc *qdisc)
{
	hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	wd->timer.function = qdisc_watchdog_expired;
	wd->qdisc = qdisc;
}

// Throttles the discipline until expires (scheduler ticks on the
// monotonic clock). A root being torn down is not woken again.
void qdisc_watchdog_schedule(qdisc_watchdog *wd, psched_time_t expires)
{
	if (test_bit(__QDISC_STATE_DEACTIVATED, &qdisc_root(wd->qdisc)->state))
		return;
	wd->qdisc->flags |= TCQ_F_THROTTLED;
	hrtimer_start(&wd->timer, PSCHED_TICKS2NS(expires), HRTIMER_MODE_ABS);
}

// May sleep: waits out an expiry already running.
void qdisc_watchdog_cancel(qdisc_watchdog *wd)
{
	hrtimer_cancel(&wd->timer);
	wd->qdisc->flags &= ~TCQ_F_THROTTLED;
}

} // extern "C"
