// Work queued for a device that has no flusher yet and nothing dirty: the
// forker sees the queued work, starts the device's flusher, and the work
// is done at once, not after the idle forker's long sleep. Work queued
// while the flusher is between its last look at the list and its sleep is
// done at once too, and so is the forker's own (it flushes the default
// device).
#include "asm/processor.h"
#include "vorix/backing-dev.h"
#include "vorix/delay.h"
#include "vorix/cpumask.h"
#include "vorix/device.h"
#include "vorix/jiffies.h"
#include "vorix/kprobes.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/timer.h"
#include "vorix/printk.h"
#include "vorix/wait.h"
#include "vorix/writeback.h"
#include "ktest_threads.h"

static backing_dev_info idle_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-idle"};

static bool work_list_empty(backing_dev_info *bdi)
{
	spin_guard_bh g(&bdi->wb_lock);
	return list_empty(&bdi->work_list);
}

KTEST_THREADED(bdi_work_queued_without_a_flusher_starts_one)
{
	KEXPECT(bdi_init(&idle_bdi) == 0);
	KEXPECT(bdi_register(&idle_bdi, nullptr, "ktest-idle") == 0);
	KEXPECT(!bdi_has_dirty_io(&idle_bdi));
	__bdi_start_writeback(&idle_bdi, 16, 1, 0);
	// The periodic interval is seconds and the idle forker sleeps minutes:
	// two seconds is far beyond a prompt start even under emulation.
	unsigned long deadline = jiffies + 2 * HZ;
	bool done = false;
	while (!(done = work_list_empty(&idle_bdi)) && time_before(jiffies, deadline))
		msleep(10);
	if (!done)
		printk(KERN_INFO "ktest: bdi work still queued, flusher %p\n", (void *)idle_bdi.wb.task);
	KEXPECT(done);
	KEXPECT(idle_bdi.wb.task != nullptr);
	bdi_destroy(&idle_bdi);
}

static backing_dev_info race_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-race"};
static int race_armed, race_in_window, race_queued;
static task_struct *race_task;

// Runs as the flusher's pass over its list returns, before it goes to sleep:
// the flusher is still running, so the queuer's wake-up does nothing, and
// only its own look before sleeping can find the new work. The waits count
// delay loops: a processor held here may be the one that keeps the time.
static int race_hold(kretprobe_inst *, regs_frame *)
{
	if (current != race_task || !__atomic_exchange_n(&race_armed, 0, __ATOMIC_ACQ_REL))
		return 0;
	__atomic_store_n(&race_in_window, 1, __ATOMIC_RELEASE);
	for (int us = 0; us < 2000000 && !__atomic_load_n(&race_queued, __ATOMIC_ACQUIRE); us++)
		udelay(1);
	return 0;
}

static void pin(task_struct *p, int cpu)
{
	cpumask_t m{};
	m.bits[0] = cpu < 0 ? (1UL << num_online_cpus()) - 1 : 1UL << cpu;
	(void)set_cpus_allowed_ptr(p, &m);
}

// With background, until the device's standing background request is
// served (nothing is dirty, so one pass serves it); else its work list.
static bool wait_served(backing_dev_info *bdi, bool background, unsigned long timeout)
{
	unsigned long deadline = jiffies + timeout;
	bool done;
	while (!(done = background ? !writeback_in_progress(bdi) : work_list_empty(bdi)) &&
	       time_before(jiffies, deadline))
		msleep(10);
	return done;
}

static bool wait_list_empty(backing_dev_info *bdi, unsigned long timeout) { return wait_served(bdi, false, timeout); }

// Holds flusher, bdi's, where its pass over the list returns, queues work
// (or a background request) meanwhile and lets it go: whether that is
// served within a second.
static bool queued_in_the_window_is_done_at_once(ktest_state *__t, backing_dev_info *bdi, task_struct *flusher,
						 bool background = false)
{
	race_task = flusher;
	__atomic_store_n(&race_in_window, 0, __ATOMIC_RELEASE);
	__atomic_store_n(&race_queued, 0, __ATOMIC_RELEASE);
	// Flusher and queuer on processors of their own: the flusher is held
	// with preemption off, and the queuer must get to run meanwhile.
	pin(current, 0);
	pin(flusher, 1);
	kretprobe rp = {};
	rp.kp.addr = (kprobe_opcode_t *)wb_do_writeback;
	rp.handler = race_hold;
	rp.maxactive = 4;
	KEXPECT(register_kretprobe(&rp) == 0);
	__atomic_store_n(&race_armed, 1, __ATOMIC_RELEASE);
	__bdi_start_writeback(bdi, 16, 1, 0);
	for (int us = 0; us < 2000000 && !__atomic_load_n(&race_in_window, __ATOMIC_ACQUIRE); us++)
		udelay(1);
	KEXPECT(race_in_window);
	if (background)
		bdi_start_background_writeback(bdi);
	else
		__bdi_start_writeback(bdi, 16, 1, 0);
	__atomic_store_n(&race_queued, 1, __ATOMIC_RELEASE);
	// The periodic pass comes seconds later (the idle forker's, minutes):
	// one second is far beyond a prompt pick-up even under emulation.
	bool at_once = wait_served(bdi, background, HZ);
	__atomic_store_n(&race_armed, 0, __ATOMIC_RELEASE);
	unregister_kretprobe(&rp);
	pin(current, -1);
	pin(flusher, -1);
	return at_once;
}

KTEST_THREADED(bdi_work_queued_as_the_flusher_goes_idle_is_not_left)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	KEXPECT(bdi_init(&race_bdi) == 0);
	KEXPECT(bdi_register(&race_bdi, nullptr, "ktest-race") == 0);
	__bdi_start_writeback(&race_bdi, 16, 1, 0);
	KEXPECT(wait_list_empty(&race_bdi, 2 * HZ) && race_bdi.wb.task);
	KEXPECT(queued_in_the_window_is_done_at_once(__t, &race_bdi, race_bdi.wb.task));
	KEXPECT(wait_list_empty(&race_bdi, 10 * HZ));
	KEXPECT(queued_in_the_window_is_done_at_once(__t, &race_bdi, race_bdi.wb.task, true));
	KEXPECT(wait_served(&race_bdi, true, 10 * HZ));
	bdi_destroy(&race_bdi);
}

KTEST_THREADED(bdi_work_queued_as_the_forker_goes_idle_is_not_left)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	task_struct *forker = default_backing_dev_info.wb.task;
	KEXPECT(forker != nullptr);
	if (forker)
		KEXPECT(queued_in_the_window_is_done_at_once(__t, &default_backing_dev_info, forker));
}

static backing_dev_info clean_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-clean"};
static task_struct *clean_flusher;
static int clean_passes;

static int count_pass(kprobe *, regs_frame *)
{
	if (current == __atomic_load_n(&clean_flusher, __ATOMIC_ACQUIRE))
		__atomic_fetch_add(&clean_passes, 1, __ATOMIC_RELAXED);
	return 0;
}

// A flusher whose device has nothing dirty sleeps until it is woken: it
// does not come round every write-back interval to find nothing to do.
KTEST_THREADED(bdi_flusher_with_nothing_dirty_sleeps_until_woken)
{
	// A short interval, set before the flusher first sleeps, so that a
	// timed sleep would come round many times.
	unsigned int saved = dirty_writeback_interval;
	dirty_writeback_interval = 5;
	KEXPECT(bdi_init(&clean_bdi) == 0);
	KEXPECT(bdi_register(&clean_bdi, nullptr, "ktest-clean") == 0);
	__bdi_start_writeback(&clean_bdi, 16, 1, 0);
	KEXPECT(wait_list_empty(&clean_bdi, 2 * HZ) && clean_bdi.wb.task);
	KEXPECT(!bdi_has_dirty_io(&clean_bdi));
	kprobe kp = {};
	kp.addr = (kprobe_opcode_t *)wb_do_writeback;
	kp.pre_handler = count_pass;
	KEXPECT(register_kprobe(&kp) == 0);
	__atomic_store_n(&clean_passes, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&clean_flusher, clean_bdi.wb.task, __ATOMIC_RELEASE);
	// The pass the start-up wake-up may still owe, then a quiet half second.
	msleep(100);
	int before = __atomic_load_n(&clean_passes, __ATOMIC_RELAXED);
	msleep(500);
	int passes = __atomic_load_n(&clean_passes, __ATOMIC_RELAXED) - before;
	__atomic_store_n(&clean_flusher, nullptr, __ATOMIC_RELEASE);
	unregister_kprobe(&kp);
	dirty_writeback_interval = saved;
	if (passes)
		printk(KERN_INFO "ktest: idle flusher made %d passes\n", passes);
	KEXPECT(passes == 0);
	// Work queued later still wakes it.
	__bdi_start_writeback(&clean_bdi, 16, 1, 0);
	KEXPECT(wait_list_empty(&clean_bdi, 2 * HZ));
	bdi_destroy(&clean_bdi);
}

// How many times a record is on the device list; -1 if the walk does not
// come back to the head (a record added twice makes a loop).
static int times_listed(backing_dev_info *bdi)
{
	int n = 0, seen = 0;
	spin_guard_bh g(&bdi_lock);
	backing_dev_info *it;
	list_for_each_entry(it, &bdi_list, bdi_list) {
		if (it == bdi)
			n++;
		if (++seen > 4096)
			return -1;
	}
	return n;
}

static backing_dev_info nowb_bdi = {.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK, .name = "ktest-nowb"};

// A device that is never written back is listed while registered like any
// other, so its unregistration takes it off the list too: else the list
// would hold a record its owner frees, or hold it twice once the device
// comes back.
KTEST_THREADED(bdi_unregister_takes_any_device_off_the_list)
{
	KEXPECT(bdi_init(&nowb_bdi) == 0);
	KEXPECT(bdi_register(&nowb_bdi, nullptr, "ktest-nowb") == 0);
	KEXPECT(times_listed(&nowb_bdi) == 1);
	// A second registration creates nothing.
	device *dev = nowb_bdi.dev;
	KEXPECT(bdi_register(&nowb_bdi, nullptr, "ktest-nowb") == 0);
	KEXPECT(nowb_bdi.dev == dev && times_listed(&nowb_bdi) == 1);
	bdi_unregister(&nowb_bdi);
	int listed = times_listed(&nowb_bdi);
	KEXPECT(listed == 0 && !nowb_bdi.dev);
	// Still listed, registering it again would make the list a loop.
	if (listed != 0)
		return;
	KEXPECT(bdi_register(&nowb_bdi, nullptr, "ktest-nowb") == 0);
	KEXPECT(times_listed(&nowb_bdi) == 1);
	bdi_destroy(&nowb_bdi);
	KEXPECT(times_listed(&nowb_bdi) == 0);
}

static backing_dev_info late_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-late"};

// A disk pulled out: its record is unregistered first and destroyed later
// with its queue. An inode of it dirtied in between arms the record's
// delayed wake-up again; the destruction must not leave it armed on a
// record that is freed next.
KTEST_THREADED(bdi_destroy_stops_a_wakeup_armed_after_unregister)
{
	KEXPECT(bdi_init(&late_bdi) == 0);
	KEXPECT(bdi_register(&late_bdi, nullptr, "ktest-late") == 0);
	bdi_unregister(&late_bdi);
	// What __mark_inode_dirty does for the first dirty inode of a device.
	bdi_wakeup_thread_delayed(&late_bdi);
	KEXPECT(timer_pending(&late_bdi.wb.wakeup_timer));
	bdi_destroy(&late_bdi);
	bool armed = timer_pending(&late_bdi.wb.wakeup_timer);
	KEXPECT(!armed);
	if (armed)
		del_timer_sync(&late_bdi.wb.wakeup_timer);
}

static backing_dev_info pend_bdi = {.capabilities = BDI_CAP_MAP_COPY, .name = "ktest-pend"};

static void unregister_pend_bdi(void *) { bdi_unregister(&pend_bdi); }

// Unregistering a device while the forker is starting (or stopping) its
// flusher waits for the forker to finish, asleep: spinning on the pending
// bit would hold its processor from a forker of lower priority.
KTEST_THREADED(bdi_unregister_sleeps_while_its_flusher_is_pending)
{
	KEXPECT(bdi_init(&pend_bdi) == 0);
	KEXPECT(bdi_register(&pend_bdi, nullptr, "ktest-pend") == 0);
	// What the forker sets while it creates the device's flusher.
	set_bit(BDI_pending, &pend_bdi.state);
	ktest_thread *t = ktest_thread_start(unregister_pend_bdi, nullptr);
	KEXPECT(t != nullptr);
	if (t) {
		// Off the list and past the grace period for the list's readers,
		// then only the bit holds it.
		unsigned long deadline = jiffies + 2 * HZ;
		while (!list_empty(&pend_bdi.bdi_list) && time_before(jiffies, deadline))
			msleep(10);
		KEXPECT(ktest_wait_asleep(t));
		KEXPECT(pend_bdi.dev != nullptr);
	}
	clear_bit(BDI_pending, &pend_bdi.state);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&pend_bdi.state, BDI_pending);
	if (t)
		KEXPECT(ktest_thread_join(t));
	KEXPECT(!pend_bdi.dev);
	bdi_destroy(&pend_bdi);
}
