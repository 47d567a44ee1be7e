// The clock-event registry and the periodic tick over fake devices: which
// device a processor takes, the emulated period of a one-shot device, and
// the tick owner advancing time.
#include <gtest/gtest.h>

#include "kernel/time/tick-internal.h"
#include "asm/ptrace.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/timekeeping.h"

static ktime_t fake_now;
static int do_timer_calls, process_ticks, broadcast_offers;
static int cur_cpu;
static unsigned online = 0x1;
static int can_set_affinity;
static int routed_irq = -1;
static unsigned long routed_mask;

extern "C" {
DEFINE_SEQLOCK(xtime_lock);
ktime_t ktime_get(void) { return fake_now; }
static int hres_valid;
int timekeeping_valid_for_hres(void) { return hres_valid; }
void do_timer(unsigned long ticks) { do_timer_calls += (int)ticks; }
void update_process_times(int) { process_ticks++; }
void profile_tick(int) {}
regs_frame *get_irq_regs(void) { return nullptr; }
int raw_smp_processor_id(void) { return cur_cpu; }
bool cpu_online(unsigned cpu) { return (online >> cpu) & 1; }
int irq_can_set_affinity(unsigned int) { return can_set_affinity; }
int irq_set_affinity(unsigned int irq, const cpumask *mask)
{
	routed_irq = (int)irq;
	routed_mask = mask->bits[0];
	return 0;
}
int tick_check_broadcast_device(clockevent *) { return ++broadcast_offers, 0; }
int tick_is_broadcast_device(clockevent *) { return 0; }
int tick_device_uses_broadcast(clockevent *, int) { return 0; }
int tick_broadcast_oneshot_active(void) { return 0; }
int tick_broadcast_oneshot_available(void) { return 0; }
void tick_broadcast_on_off(unsigned long, int *) {}
void tick_broadcast_oneshot_control(unsigned long) {}
void tick_shutdown_broadcast(unsigned int *) {}
void tick_shutdown_broadcast_oneshot(unsigned int *) {}
void tick_suspend_broadcast(void) {}
int tick_resume_broadcast(void) { return 0; }
void tick_handle_periodic_broadcast(clockevent *) {}
void tick_setup_oneshot(clockevent *, void (*)(clockevent *), ktime_t) {}
void tick_oneshot_notify(void) {}
void tick_resume_oneshot(void) {}
}

struct fake_dev {
	clockevent evt;
	int modes_set;
	unsigned long last_ticks;
	int programs;
	ktime_t fail_before;	// set_next_event fails for events before this
};

static void fake_set_mode(clockevent_mode, clockevent *dev) { ((fake_dev *)dev)->modes_set++; }
static int fake_next_event(unsigned long ticks, clockevent *dev)
{
	fake_dev *f = (fake_dev *)dev;
	f->programs++;
	f->last_ticks = ticks;
	return dev->next_event < f->fail_before ? -ETIME : 0;
}

static cpumask_t cpu0_mask = {{1UL}};

static fake_dev make_dev(const char *name, u32 features, int rating)
{
	fake_dev f{};
	f.evt.name = name;
	f.evt.features = features;
	f.evt.rating = rating;
	f.evt.shift = 32;
	f.evt.mult = div_sc(1000000000UL, 1000000000UL, 32);	// 1 tick per ns
	f.evt.max_delta_ns = 1000000000;
	f.evt.min_delta_ns = 1000;
	f.evt.irq = -1;
	f.evt.cpumask = &cpu0_mask;
	f.evt.set_mode = fake_set_mode;
	f.evt.set_next_event = fake_next_event;
	return f;
}

static fake_dev lapic = make_dev("lapic", feat_periodic | feat_oneshot, 100);
static fake_dev pit = make_dev("pit", feat_periodic | feat_oneshot, 0);
static fake_dev oneshot = make_dev("oneshot", feat_oneshot, 200);

TEST(Tick, FirstDeviceTakesTheTickAndDoTimer)
{
	tick_init();
	fake_now = 5000000;
	clockevents_register_device(&lapic.evt);
	EXPECT_EQ(tick_get_device(0)->evtdev, &lapic.evt);
	EXPECT_EQ(tick_do_timer_cpu, 0);
	EXPECT_EQ(tick_period, 1000000);
	EXPECT_EQ(tick_next_period, 5000000);
	EXPECT_EQ(lapic.evt.mode, mode_periodic);
	EXPECT_EQ(lapic.evt.event_handler, tick_handle_periodic);

	lapic.evt.event_handler(&lapic.evt);
	EXPECT_EQ(do_timer_calls, 1);
	EXPECT_EQ(process_ticks, 1);
	EXPECT_EQ(tick_next_period, 6000000);
}

TEST(Tick, LowerRatedPitIsOfferedAsBroadcast)
{
	clockevents_register_device(&pit.evt);
	EXPECT_EQ(tick_get_device(0)->evtdev, &lapic.evt);
	EXPECT_EQ(broadcast_offers, 1);
	EXPECT_EQ(pit.evt.mode, mode_unused);
}

TEST(Tick, OneShotOnlyDeviceEmulatesThePeriodInWholeSteps)
{
	// The next period is already 3.5 periods past: programming fails
	// until the expiry is in the future.
	fake_now = tick_next_period + 3500000;
	oneshot.fail_before = fake_now;
	clockevents_register_device(&oneshot.evt);
	EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot.evt);
	EXPECT_EQ(oneshot.evt.mode, mode_oneshot);
	EXPECT_EQ(oneshot.evt.next_event, tick_next_period + 4 * tick_period);
	// The old device was released and shut off.
	EXPECT_EQ(lapic.evt.mode, mode_unused);

	// Each tick programs the next period from the last event.
	fake_now = oneshot.evt.next_event;
	ktime_t last = oneshot.evt.next_event;
	oneshot.evt.event_handler(&oneshot.evt);
	EXPECT_EQ(oneshot.evt.next_event, last + tick_period);
	EXPECT_EQ(oneshot.last_ticks, (unsigned long)tick_period);
}

TEST(Clockevents, DeltaConversionsAndProgrammingLimits)
{
	clockevent big{};
	big.shift = 32;
	big.mult = 1ULL << 40;
	EXPECT_EQ(clockevent_delta2ns(1, &big), 1000u);
	// The PIT's numbers.
	clockevent p{};
	p.shift = 32;
	p.mult = div_sc(1193182, 1000000000, 32);
	EXPECT_EQ(p.mult, 5124677u);
	EXPECT_EQ(clockevent_delta2ns(0x7fff, &p), 27461866u);
	EXPECT_EQ(clockevent_delta2ns(0xf, &p), 12571u);

	fake_dev d = make_dev("d", feat_oneshot, 1);
	d.evt.mode = mode_oneshot;
	EXPECT_EQ(clockevents_program_event(&d.evt, 100, 200), -ETIME);
	EXPECT_EQ(clockevents_program_event(&d.evt, 200, 200), -ETIME);
	EXPECT_EQ(clockevents_program_event(&d.evt, 300, 200), 0);
	EXPECT_EQ(d.last_ticks, 1000u);	// raised to the minimum
	EXPECT_EQ(clockevents_program_event(&d.evt, 5000000000LL, 0), 0);
	EXPECT_EQ(d.last_ticks, 1000000000u);	// cut to the maximum
	EXPECT_EQ(d.evt.next_event, 5000000000LL);
	d.evt.mode = mode_shutdown;
	int before = d.programs;
	EXPECT_EQ(clockevents_program_event(&d.evt, 7000, 0), 0);
	EXPECT_EQ(d.programs, before);
}

// Which devices a processor takes over its current one (a one-shot-only
// device of rating 200 on processor 0): one without one-shot mode never,
// an equal rating never, and a device that can serve several processors
// only where its interrupt can be routed, never over a processor's own.
TEST(Tick, WhichNewDeviceAProcessorTakes)
{
	static cpumask_t cpus01 = {{0x3UL}};
	struct {
		int cpu;
		u32 features;
		int rating;
		const cpumask *mask;
		int can_route;
		bool taken;
	} cases[] = {
		{0, feat_periodic, 500, &cpu0_mask, 1, false},
		{0, feat_oneshot, 200, &cpu0_mask, 1, false},
		{1, feat_periodic | feat_oneshot, 300, &cpus01, 0, false},
		{0, feat_periodic | feat_oneshot, 300, &cpus01, 1, false},
		{1, feat_periodic | feat_oneshot, 300, &cpus01, 1, true},
	};
	static fake_dev devs[5];
	for (unsigned i = 0; i < 5; i++) {
		SCOPED_TRACE(i);
		auto &c = cases[i];
		devs[i] = make_dev("new", c.features, c.rating);
		devs[i].evt.cpumask = c.mask;
		devs[i].evt.irq = 8;
		cur_cpu = c.cpu;
		can_set_affinity = c.can_route;
		routed_irq = -1;
		int offers = broadcast_offers;
		clockevents_register_device(&devs[i].evt);
		EXPECT_EQ(tick_get_device(c.cpu)->evtdev == &devs[i].evt, c.taken);
		if (c.taken) {
			EXPECT_EQ(devs[i].evt.mode, mode_periodic);
			EXPECT_EQ(routed_irq, 8);
			EXPECT_EQ(routed_mask, 0x2UL);
		} else {
			EXPECT_EQ(devs[i].evt.mode, mode_unused);
			EXPECT_GT(broadcast_offers, offers);
		}
	}
	EXPECT_EQ(tick_get_device(0)->evtdev, &oneshot.evt);
	cur_cpu = 0;
	can_set_affinity = 0;
}

TEST(Tick, DyingTickOwnerHandsDoTimerToTheFirstOnlineProcessor)
{
	// The dying processor is already offline when told.
	struct {
		int owner, dying;
		unsigned online;
		int next_owner;
	} cases[] = {
		{1, 1, 0x5, 0},
		{0, 0, 0xc, 2},
		{2, 1, 0x5, 2},	// not the owner: nothing moves
		{0, 0, 0x0, -1},
	};
	for (auto &c : cases) {
		tick_do_timer_cpu = c.owner;
		online = c.online;
		int cpu = c.dying;
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &cpu);
		EXPECT_EQ(tick_do_timer_cpu, c.next_owner) << c.owner << " " << c.dying;
	}
	online = 0x1;
	tick_do_timer_cpu = 0;
}

// An emulated period whose tick came 2.5 periods late: the lost ticks are
// caught up only where the clock source moves by itself.
TEST(Tick, LateEmulatedTickCatchesUpOnlyWithAFreeRunningClock)
{
	ASSERT_EQ(tick_get_device(0)->evtdev, &oneshot.evt);
	for (int valid : {0, 1}) {
		hres_valid = valid;
		ktime_t last = oneshot.evt.next_event;
		fake_now = last + 2500000;
		oneshot.fail_before = fake_now;
		int calls = do_timer_calls;
		oneshot.evt.event_handler(&oneshot.evt);
		EXPECT_EQ(do_timer_calls - calls, valid ? 3 : 1) << valid;
		EXPECT_EQ(oneshot.evt.next_event, last + 3 * tick_period) << valid;
	}
	hres_valid = 0;
}
