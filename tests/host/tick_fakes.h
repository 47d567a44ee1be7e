#pragma once
// Fakes shared by the tick-layer tests: a clock the test sets, processors
// the test switches between, and clock event devices that record what the
// tick layer asks of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asm/ptrace.h"
#include "host_support.h"
#include "kernel/time/tick-internal.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/timekeeping.h"

static ktime_t fake_now;
// Added to the clock at every read, to model time passing inside a loop.
static ktime_t fake_step;
static int cur_cpu;
static cpumask_t fake_online = {{0x7UL}};	// processors 0-2
static int do_timer_ticks;
static int process_ticks[NR_CPUS];
static int hres_events[NR_CPUS];

extern "C" {
DEFINE_SEQLOCK(xtime_lock);
unsigned int nr_cpu_ids = NR_CPUS;
extern const struct cpumask *const cpu_online_mask;
const struct cpumask *const cpu_online_mask = &fake_online;
int raw_smp_processor_id(void) { return cur_cpu; }
bool cpu_online(unsigned cpu) { return cpumask_test_cpu(cpu, &fake_online); }
bool cpu_possible(unsigned cpu) { return cpu < 4; }
ktime_t ktime_get(void)
{
	ktime_t t = fake_now;
	fake_now += fake_step;
	return t;
}
int timekeeping_valid_for_hres(void) { return 1; }
void do_timer(unsigned long ticks) { do_timer_ticks += (int)ticks; }
void update_process_times(int) { process_ticks[cur_cpu]++; }
void profile_tick(int) {}
regs_frame *get_irq_regs(void) { return nullptr; }
int irq_can_set_affinity(unsigned int) { return 0; }
int irq_set_affinity(unsigned int, const cpumask *) { return 0; }
void tick_oneshot_notify(void) {}
// The high-resolution handler stand-in: runs "the timers" and, like the
// real one, programs the device for the next expiry 10 ms on.
void hrtimer_interrupt(clockevent *dev)
{
	hres_events[cur_cpu]++;
	dev->next_event = KTIME_MAX;
	(void)clockevents_program_event(dev, fake_now + 10000000, fake_now);
}
}

struct fake_dev {
	clockevent evt;
	cpumask_t mask;
	int programs;
	ktime_t fail_before;	// events before this are refused (-ETIME)
	int fail_count;		// refuse this many more, whatever the time
};

static inline fake_dev *as_fake(clockevent *dev) { return (fake_dev *)dev; }

static void fake_set_mode(clockevent_mode, clockevent *) {}
static int fake_next_event(unsigned long, clockevent *dev)
{
	fake_dev *f = as_fake(dev);
	f->programs++;
	if (f->fail_count > 0) {
		f->fail_count--;
		return -ETIME;
	}
	return dev->next_event < f->fail_before ? -ETIME : 0;
}

// The masks the per-CPU devices' broadcast operation was asked to send
// the event to by IPI.
static std::vector<unsigned long> ipis;
static void fake_broadcast(const cpumask *mask) { ipis.push_back(mask->bits[0]); }

static void make_dev(fake_dev *f, const char *name, u32 features, int rating, int cpu)
{
	*f = fake_dev{};
	f->evt.name = name;
	f->evt.features = features;
	f->evt.rating = rating;
	f->evt.shift = 32;
	f->evt.mult = 1ULL << 32;	// one count per ns
	f->evt.max_delta_ns = 1000000000;
	f->evt.min_delta_ns = 1000;
	f->evt.irq = -1;
	cpumask_clear(&f->mask);
	cpumask_set_cpu((unsigned)cpu, &f->mask);
	f->evt.cpumask = &f->mask;
	f->evt.set_mode = fake_set_mode;
	f->evt.set_next_event = fake_next_event;
	f->evt.broadcast = fake_broadcast;
}

static inline unsigned long mask_word(const cpumask *m) { return m->bits[0]; }

#define LAPIC_FEATURES (feat_periodic | feat_oneshot | feat_c3stop)
