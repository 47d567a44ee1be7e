// The transmit watchdog over a fake two-queue device: which queue states
// call the driver's time-out (a table), the timer and device references
// it keeps, the once-only message, and the queues frozen while it looks.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>
#include "vorix/netdevice.h"
#include "vorix/pkt_sched.h"
#include "vorix/timer.h"

namespace {
// These globals are the only channel between the stubs below and the tests. One timer state serves
// every device, so a case must not leave two devices armed at once.
int timer_armed;
unsigned long timer_expires;
int schedules;
// reset_counts clears messages but leaves all_messages running for the whole process, so
// first_message keeps the very first text printed.
int messages, all_messages;
std::string first_message;
int timeouts;
bool frozen_in_timeout;
} // namespace

extern "C" {
volatile unsigned long jiffies;
Qdisc noop_qdisc;
// As in the kernel, returns whether the timer was already pending. The watchdog relies on this to
// take a device reference only for a newly armed timer.
int mod_timer(timer_list *, unsigned long expires)
{
	int was = timer_armed;
	timer_armed = 1;
	timer_expires = expires;
	return was;
}
int del_timer(timer_list *)
{
	int was = timer_armed;
	timer_armed = 0;
	return was;
}
// Without rounding, the tests can compare expiry times exactly.
unsigned long round_jiffies(unsigned long j) { return j; }
void __netif_schedule(Qdisc *) { schedules++; }
char *netdev_drivername(const net_device *, char *buffer, int) { return strcpy(buffer, "fakedrv"); }
int vprintk(const char *fmt, va_list ap)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	messages++;
	if (!all_messages++)
		first_message = buf;
	return 0;
}
}

namespace {

struct fake_dev {
	net_device dev{};
	netdev_queue txq[2]{};
	Qdisc pfifo{};
	net_device_ops ops{};
	fake_dev(int timeo = 100)
	{
		strcpy(dev.name, "fake0");
		dev._tx = txq;
		dev.num_tx_queues = 2;
		dev.watchdog_timeo = timeo;
		spin_lock_init(&dev.tx_global_lock);
		// Samples the frozen state during the call, because the queues are thawed again before
		// dev_watchdog returns.
		ops.ndo_tx_timeout = [](net_device *d) {
			timeouts++;
			frozen_in_timeout = netif_tx_queue_frozen(&d->_tx[0]) && netif_tx_queue_frozen(&d->_tx[1]);
		};
		dev.netdev_ops = &ops;
		for (auto &q : txq) {
			q.dev = &dev;
			q.qdisc = &pfifo;
			spin_lock_init(&q._xmit_lock);
		}
		set_bit(__LINK_STATE_START, &dev.state);
		set_bit(__LINK_STATE_PRESENT, &dev.state);
	}
	// The timer fires: it is no longer pending when its function runs.
	void fire()
	{
		// Were the timer still marked pending, re-arming would take no new reference while the
		// fired timer's was given back, and the count would end at 0 instead of 1.
		timer_armed = 0;
		dev_watchdog((unsigned long)&dev);
	}
};

void reset_counts()
{
	// Far above the largest age subtracted below (1000), so no stamp wraps or lands on 0, which
	// means "never stamped".
	jiffies = 100000;
	timer_armed = 0;
	schedules = messages = timeouts = 0;
	frozen_in_timeout = false;
}

TEST(Watchdog, TimesOutOnlyAStoppedQueueIdleTooLong)
{
	struct Case {
		const char *name;
		bool stopped1, carrier, running, noop;
		unsigned long queue_age, dev_age; // jiffies since the last transmit; 0 for the queue: none
		int timeouts;
		bool rearmed;
	};
	// With a timeout of 100 and jiffies at 100000, age 150 gives a stamp of 99850, whose deadline
	// 99950 has passed. Age 100 gives a deadline of exactly 100000, which is not yet late.
	const Case cases[] = {
		{"stopped-stale", true, true, true, false, 150, 0, 1, true},
		{"stopped-recent", true, true, true, false, 50, 0, 0, true},
		{"stopped-exactly-timeo", true, true, true, false, 100, 0, 0, true},
		{"running-stale", false, true, true, false, 150, 0, 0, true},
		{"queue-unstamped-device-stale", true, true, true, false, 0, 150, 1, true},
		{"queue-unstamped-device-recent", true, true, true, false, 0, 50, 0, true},
		{"no-carrier", true, false, true, false, 150, 0, 0, false},
		{"down", true, true, false, false, 150, 0, 0, false},
		{"noop", true, true, true, true, 150, 0, 0, false},
	};
	for (const Case &c : cases) {
		reset_counts();
		fake_dev d;
		d.txq[0].trans_start = jiffies;
		// A stamp of 0 makes the watchdog fall back to the device's own stamp, which is what the
		// two "queue-unstamped" rows vary.
		d.txq[1].trans_start = c.queue_age ? jiffies - c.queue_age : 0;
		d.dev.trans_start = jiffies - c.dev_age;
		if (c.stopped1)
			netif_tx_stop_queue(&d.txq[1]);
		if (!c.carrier)
			set_bit(__LINK_STATE_NOCARRIER, &d.dev.state);
		if (!c.running)
			clear_bit(__LINK_STATE_START, &d.dev.state);
		if (c.noop)
			d.txq[0].qdisc = d.txq[1].qdisc = &noop_qdisc;
		__netdev_watchdog_up(&d.dev);
		EXPECT_EQ(atomic_read(&d.dev.refcnt), 1) << c.name;
		d.fire();
		EXPECT_EQ(timeouts, c.timeouts) << c.name;
		EXPECT_EQ(timer_armed, c.rearmed ? 1 : 0) << c.name;
		// When the watchdog does not re-arm, the fired timer's reference is given back with none
		// to replace it.
		EXPECT_EQ(atomic_read(&d.dev.refcnt), c.rearmed ? 1 : 0) << c.name;
		if (c.rearmed) {
			EXPECT_EQ(timer_expires, jiffies + 100) << c.name;
		}
		EXPECT_FALSE(netif_tx_queue_frozen(&d.txq[0]) || netif_tx_queue_frozen(&d.txq[1])) << c.name;
		if (c.timeouts) {
			EXPECT_TRUE(frozen_in_timeout) << c.name;
		}
		// Unlocking reschedules the queues that are not stopped.
		EXPECT_EQ(schedules, c.stopped1 ? 1 : 2) << c.name;
	}
}

TEST(Watchdog, WarnsOncePerBootAndKeepsCallingTheDriver)
{
	fake_dev d;
	reset_counts();
	netif_tx_stop_queue(&d.txq[1]);
	// Queue 1 has no stamp of its own, so this device stamp decides: 99000 + 100 is long past.
	d.dev.trans_start = jiffies - 1000;
	__netdev_watchdog_up(&d.dev);
	d.fire();
	d.fire();
	EXPECT_EQ(timeouts, 2);
	// An earlier case may already have warned: this process is one boot.
	EXPECT_LE(messages, 1);
	fake_dev e;
	reset_counts();
	netif_tx_stop_queue(&e.txq[1]);
	e.dev.trans_start = jiffies - 1000;
	e.fire();
	EXPECT_EQ(timeouts, 1);
	// The once-only message is shared by all devices: a second device times out without printing.
	EXPECT_EQ(messages, 0);
}

TEST(Watchdog, ArmsOnlyForDriversWithATimeout)
{
	reset_counts();
	fake_dev d(0);
	__netdev_watchdog_up(&d.dev);
	// A zero timeout is replaced by a default that is stored in the device, so the timer expires
	// at 105000.
	EXPECT_EQ(d.dev.watchdog_timeo, 5000);
	EXPECT_EQ(timer_expires, jiffies + 5000);
	// Arming again does not take a second reference.
	__netdev_watchdog_up(&d.dev);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 1);
	dev_watchdog_down(&d.dev);
	EXPECT_EQ(timer_armed, 0);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
	// No timer is pending now, so no reference is dropped; otherwise the count would fall to -1.
	dev_watchdog_down(&d.dev);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);

	fake_dev quiet;
	quiet.dev.netdev_ops = nullptr;
	__netdev_watchdog_up(&quiet.dev);
	EXPECT_EQ(timer_armed, 0);
	EXPECT_EQ(atomic_read(&quiet.dev.refcnt), 0);
}

TEST(Watchdog, MessageNamesDeviceDriverAndQueue)
{
	reset_counts();
	fake_dev d;
	netif_tx_stop_queue(&d.txq[1]);
	d.txq[1].trans_start = jiffies - 500;
	d.fire();
	EXPECT_EQ(timeouts, 1);
	// Holds whether this case runs alone or after the others, since each device here is named
	// fake0 and only its queue 1 ever times out.
	EXPECT_EQ(all_messages, 1);
	EXPECT_EQ(first_message, "<6>NETDEV WATCHDOG: fake0 (fakedrv): transmit queue 1 timed out\n");
}

TEST(Watchdog, TransStartIsTheLatestStamp)
{
	fake_dev d;
	d.dev.trans_start = 1000;
	d.txq[0].trans_start = 0;
	d.txq[1].trans_start = 1500;
	EXPECT_EQ(dev_trans_start(&d.dev), 1500u);
	// The latest stamp is also written back to the device, so lowering the queue's stamp to 900
	// afterwards cannot lower the result.
	EXPECT_EQ(d.dev.trans_start, 1500u);
	d.txq[1].trans_start = 900;
	EXPECT_EQ(dev_trans_start(&d.dev), 1500u);
}

} // namespace
