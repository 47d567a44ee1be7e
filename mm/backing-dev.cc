// Backing devices: their records and counters, congestion waits, and the
// writeback threads: one forker ("bdi-default") that starts a flusher
// ("flush-%s") for each device with dirty data and stops idle ones, and
// the periodic super-block sync thread ("sync_supers").
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/debugfs.h"
#include "vorix/device.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/seq_file.h"
#include "vorix/sched.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vorix/writeback.h"

// Keeps a record per backing device and gives it a flusher thread while there is something to
// write. A record goes through bdi_init, bdi_register, bdi_unregister and bdi_destroy in that
// order; registration puts it on bdi_list, which the forker scans. bdi_wakeup_thread_delayed arms
// a timer in the record, the timer wakes the flusher or, if there is none, the forker, and the
// forker then creates the flusher. The forker and bdi_unregister agree on who owns a flusher
// through wb_lock and the BDI_pending bit. Inodes left on a dying record move to the default
// record, whose lists the forker writes itself.
__BEGIN_C
void sync_supers(void);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__END_C

static void default_unplug(backing_dev_info *bdi, page *page) { default_unplug_io_fn(bdi, page); }

extern "C" {
// Both records are all zeroes until bdi_early_init fills them, so their lists must not be walked
// before that.
backing_dev_info default_backing_dev_info = {};
backing_dev_info noop_backing_dev_info = {};
// Guards changes to bdi_list and the setting of BDI_pending. Where both are held, it is taken
// before a record's wb_lock.
DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);
// Largest drift a processor may hold back, plus one. Counters use 8 until bdi_early_init picks a
// value for the number of processors.
int bdi_stat_batch = 8;
}

// Index 0 is for async and index 1 for sync congestion. All devices share the two queues, so a
// waiter may be woken by a device other than the one it had in mind.
static wait_queue_head_t congestion_wqh[2];
static task_struct *sync_supers_tsk;
static timer_list sync_supers_timer;
// Set once the sync thread and its timer exist; until then bdi_arm_supers_timer does nothing, as
// the timer is not set up.
static bool bdi_started;
// Null until bdi_class_init succeeds; bdi_register tests it to decide whether a record gets a
// class device.
static class_ *bdi_class;
static dentry *bdi_debug_root;

// Names live with the record; registered names are kept here.
static char bdi_names[16][32];
// Counts up with each name stored and is not lowered on unregistration, so a name handed out keeps
// its slot.
static int bdi_names_used;

extern "C" void default_unplug_io_fn(backing_dev_info *, page *) {}

// ---------------------------------------------------------------------
// Counters.

extern "C" void __add_bdi_stat(backing_dev_info *bdi, enum bdi_stat_item item, long amount)
{
	// Each processor gathers changes in its own delta and touches the shared count once the batch
	// is reached. With a batch of 8, a delta of 5 plus 4 makes 9, so 9 goes to the count and the
	// delta returns to 0; 5 plus 2 stays local as 7.
	bdi_counter *c = &bdi->bdi_stat[item];
	unsigned long flags;
	// Interrupts stay off from reading the processor number to storing the delta. An interrupt
	// that counted in between would have its change overwritten, and a move to another processor
	// would update the wrong slot.
	local_irq_save(flags);
	int cpu = raw_smp_processor_id();
	long d = c->delta[cpu] + amount;
	if (d >= bdi_stat_batch || d <= -bdi_stat_batch) {
		__atomic_fetch_add(&c->count, d, __ATOMIC_RELAXED);
		d = 0;
	}
	c->delta[cpu] = (s32)d;
	local_irq_restore(flags);
}

extern "C" long bdi_stat(backing_dev_info *bdi, enum bdi_stat_item item)
{
	// Cheap but approximate: the deltas still held by the processors are left out. bdi_stat_sum is
	// the call to use when that matters.
	long v = __atomic_load_n(&bdi->bdi_stat[item].count, __ATOMIC_RELAXED);
	return v < 0 ? 1 : v;
}

extern "C" long bdi_stat_sum(backing_dev_info *bdi, enum bdi_stat_item item)
{
	bdi_counter *c = &bdi->bdi_stat[item];
	long v = __atomic_load_n(&c->count, __ATOMIC_RELAXED);
	// Walks all NR_CPUS slots, so a delta left by a processor now offline still counts. No lock is
	// held, so a delta folded into the count meanwhile can be missed or the sum be slightly stale.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		v += __atomic_load_n(&c->delta[cpu], __ATOMIC_RELAXED);
	// A sum taken during updates can dip below zero; callers get 0 instead.
	return v < 0 ? 0 : v;
}

extern "C" unsigned long bdi_stat_error(backing_dev_info *)
{
	// Bounds how far bdi_stat may be from the sum: 4 processors with a batch of 8 give 32, though
	// each holds back at most 7.
	return (unsigned long)nr_cpu_ids * (unsigned long)bdi_stat_batch;
}

// ---------------------------------------------------------------------
// Congestion.

extern "C" void clear_bdi_congested(backing_dev_info *bdi, int sync)
{
	int bit = sync ? BDI_sync_congested : BDI_async_congested;
	// The argument is used as an index here, so it must be exactly 0 or 1, not just zero or
	// nonzero.
	wait_queue_head_t *wqh = &congestion_wqh[sync];
	clear_bit(bit, &bdi->state);
	// The cleared bit must be visible before the queue is checked. Otherwise a task could still
	// see congestion and go to sleep just after this side found the queue empty.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (waitqueue_active(wqh))
		wake_up(wqh);
}

extern "C" void set_bdi_congested(backing_dev_info *bdi, int sync)
{
	set_bit(sync ? BDI_sync_congested : BDI_async_congested, &bdi->state);
}

extern "C" long congestion_wait(int sync, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[sync];
	if (!waitqueue_set_up(wqh)) {
		// Before start-up set the queues up, there is nothing to wait for.
		return 0;
	}
	DEFINE_WAIT(wait);
	// Queued before sleeping, so a wake-up arriving between the two ends the sleep at once instead
	// of being lost.
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	// Counted as I/O wait. The result is the number of jiffies left: 0 means the full timeout
	// passed without a wake-up.
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}

// ---------------------------------------------------------------------
// Records.

static void wakeup_timer_fn(unsigned long data)
{
	backing_dev_info *bdi = (backing_dev_info *)data;
	// Holding wb_lock keeps the task from being stopped and freed under the wake-up: the forker
	// and bdi_unregister both clear the pointer under this lock before they stop the thread.
	spin_lock_bh(&bdi->wb_lock);
	if (bdi->wb.task)
		wake_up_process(bdi->wb.task);
	else if (default_backing_dev_info.wb.task)
		wake_up_process(default_backing_dev_info.wb.task);
	spin_unlock_bh(&bdi->wb_lock);
}

extern "C" void bdi_wakeup_thread_delayed(backing_dev_info *bdi)
{
	// The interval is in hundredths of a second, hence the factor of ten: 500 gives 5000 ms.
	// Calling again while the timer is pending moves it to the later time.
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	mod_timer(&bdi->wb.wakeup_timer, jiffies + timeout);
}

extern "C" int bdi_has_dirty_io(backing_dev_info *bdi)
{
	// The lists change under inode_lock. The forker calls this without it, so there the answer is
	// a hint that the next pass corrects.
	return !list_empty(&bdi->wb.b_dirty) || !list_empty(&bdi->wb.b_io) ||
	       !list_empty(&bdi->wb.b_more_io);
}

static bool bdi_has_work(backing_dev_info *bdi) { return bdi_work_queued_hint(bdi); }

// Before bdi_init returns no one else reaches the record.
static void bdi_ratios_set_up(backing_dev_info *bdi) __no_lock_analysis
{
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 1U << 31;
}

extern "C" int bdi_init(backing_dev_info *bdi)
{
	// The caller fills in name, capabilities and state; they are not touched here. The record must
	// not be in use, since its lists and counters are reset without looking at what they held.
	bdi->dev = nullptr;
	bdi_ratios_set_up(bdi);
	spin_lock_init(&bdi->wb_lock);
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->work_list);

	bdi->wb = bdi_writeback{};
	bdi->wb.bdi = bdi;
	// Starts the age of the last periodic flush at now; a zero would look like a flush long
	// overdue or in the future, depending on jiffies.
	bdi->wb.last_old_flush = jiffies;
	INIT_LIST_HEAD(&bdi->wb.b_dirty);
	INIT_LIST_HEAD(&bdi->wb.b_io);
	INIT_LIST_HEAD(&bdi->wb.b_more_io);
	init_timer_key(&bdi->wb.wakeup_timer, "bdi->wb.wakeup_timer", nullptr);
	bdi->wb.wakeup_timer.function = wakeup_timer_fn;
	bdi->wb.wakeup_timer.data = (unsigned long)bdi;
	init_timer_key(&bdi->laptop_mode_wb_timer, "bdi->laptop_mode_wb_timer", nullptr);

	for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
		bdi->bdi_stat[i] = bdi_counter{};
	bdi->dirty_exceeded = 0;
	// The one step that can fail; its error is the result of bdi_init.
	return prop_local_init_percpu(&bdi->completions);
}

extern "C" void bdi_destroy(backing_dev_info *bdi)
{
	// Its flusher stops first: one still writing an inode would put it
	// back on these lists after they were handed on, to go with the record.
	bdi_unregister(bdi);
	// An inode dirtied after the unregistration arms the wake-up timer
	// again; it must not fire on a record its owner frees next.
	del_timer_sync(&bdi->wb.wakeup_timer);
	// Both sets of inode lists change under this one lock, so no one sees an inode halfway between
	// the records.
	spin_lock(&inode_lock);
	if (bdi_has_dirty_io(bdi)) {
		// The forker runs with the default record's wb and writes these lists at the top of its
		// loop, so the inodes still reach their storage path without a flusher of their own.
		bdi_writeback *dst = &default_backing_dev_info.wb;
		list_splice_init(&bdi->wb.b_dirty, &dst->b_dirty);
		list_splice_init(&bdi->wb.b_io, &dst->b_io);
		list_splice_init(&bdi->wb.b_more_io, &dst->b_more_io);
	}
	spin_unlock(&inode_lock);
	// Its guaranteed share leaves with it, or the sum of the minimums
	// would keep it and hold back every other device for good.
	(void)bdi_set_min_ratio(bdi, 0);
	prop_local_destroy_percpu(&bdi->completions);
}

static int bdi_forker_thread(void *ptr);

static void bdi_debug_register(backing_dev_info *bdi, const char *name);
static void bdi_debug_unregister(backing_dev_info *bdi);

static void bdi_unregister_dev_files(backing_dev_info *bdi)
{
	// Clearing the pointer lets a later bdi_register go ahead, since it returns early while a
	// device is set.
	if (bdi->dev) {
		device_unregister(bdi->dev);
		bdi->dev = nullptr;
	}
}

extern "C" int bdi_register(backing_dev_info *bdi, device *parent, const char *fmt, ...)
{
	// Registering twice is harmless and reports success; the second name is ignored.
	if (bdi->dev || test_bit(BDI_registered, &bdi->state))
		return 0;

	// Nothing registers before the class exists but the early records,
	// which then go without a class device.
	if (bdi_class && fmt) {
		// The arguments are walked twice, once for the device name and once for the stored copy. A
		// va_list that has been consumed can't be read again, so each use starts its own.
		va_list args;
		va_start(args, fmt);
		device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
		va_end(args);
		if (IS_ERR(dev))
			return (int)PTR_ERR(dev);
		bdi->dev = dev;
	}

	if (fmt && bdi_names_used < 16) {
		char *name = bdi_names[bdi_names_used++];
		va_list args;
		va_start(args, fmt);
		// Cut to 31 characters and a terminator if longer.
		vsnprintf(name, sizeof(bdi_names[0]), fmt, args);
		va_end(args);
		bdi->name = name;
	} else if (bdi->dev) {
		// With the sixteen slots used up, the name points into the device. bdi_unregister replaces
		// it before the device goes.
		bdi->name = dev_name(bdi->dev);
	}

	// The record with this capability carries the forker itself, which scans for all others; its
	// thread is therefore started here and not on demand.
	if (bdi_cap_flush_forker(bdi)) {
		bdi_writeback *wb = &bdi->wb;
		task_struct *t = kthread_run(bdi_forker_thread, wb, "bdi-%s", bdi->name);
		if (IS_ERR(t)) {
			bdi_unregister_dev_files(bdi);
			return (int)PTR_ERR(t);
		}
		wb->task = t;
	}

	bdi_debug_register(bdi, bdi->dev ? dev_name(bdi->dev) : bdi->name);
	clear_bit(BDI_gone, &bdi->state);
	// Set before the record joins the list, because the forker warns about any listed record
	// without this bit.
	set_bit(BDI_registered, &bdi->state);
	spin_lock_bh(&bdi_lock);
	// Added with the RCU variant so that readers walking the list without bdi_lock see a fully
	// linked entry.
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);
	return 0;
}

extern "C" int bdi_register_dev(backing_dev_info *bdi, dev_t dev)
{
	// Names the record by its numbers: major 8, minor 16 becomes "8:16".
	return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}

// Super blocks still naming a device that goes (a disk pulled out under
// its mount) write back through the default one instead.
static void bdi_prune_sb(backing_dev_info *bdi)
{
	super_block *sb;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		// Only the pointer changes; sb_lock keeps the list of super blocks steady meanwhile.
		if (sb->s_bdi == bdi)
			sb->s_bdi = &default_backing_dev_info;
	}
	spin_unlock(&sb_lock);
}

static int bdi_sched_wait(void *)
{
	// The wait-on-bit action: sleep once, then return 0 so that the waiter checks the bit again. A
	// nonzero result would end the wait early.
	schedule();
	return 0;
}

extern "C" void bdi_unregister(backing_dev_info *bdi)
{
	// Makes a second call a no-op, so bdi_destroy can call this without knowing whether the owner
	// already did.
	if (!test_bit(BDI_registered, &bdi->state))
		return;
	bdi_prune_sb(bdi);
	del_timer_sync(&bdi->wb.wakeup_timer);
	if (!bdi_cap_flush_forker(bdi)) {
		// Every registered record is on the list, whatever it can do: one
		// left there would be walked once freed, or added twice when its
		// device comes back.
		spin_lock_bh(&bdi_lock);
		// After this the forker can't pick the record any more. It sets BDI_pending under the same
		// lock, so the wait below sees any work it had already begun and no new work can start.
		list_del_rcu(&bdi->bdi_list);
		spin_unlock_bh(&bdi_lock);
		synchronize_rcu();
		// list_del_rcu leaves the forward pointer for readers still on the entry. Once the grace
		// period is over it can be reset, and list_empty then tells that the record is off the
		// list.
		INIT_LIST_HEAD(&bdi->bdi_list);
	}
	if (!bdi_cap_flush_forker(bdi) && bdi_cap_writeback_dirty(bdi)) {
		// Asleep until the forker has done with it: a waiter spinning on
		// the bit would keep a forker of lower priority off its processor.
		(void)out_of_line_wait_on_bit(&bdi->state, BDI_pending, bdi_sched_wait, TASK_UNINTERRUPTIBLE);
		// Out of the record before it stops: a wake-up timer armed again
		// meanwhile must not find a thread that is gone.
		task_struct *task;
		{
			spin_guard_bh g(&bdi->wb_lock);
			// Whoever takes the pointer out under wb_lock has to stop the thread. If the forker
			// got it first, this finds null and the stop was done before BDI_pending was cleared.
			task = bdi->wb.task;
			bdi->wb.task = nullptr;
		}
		if (task) {
			// A frozen flusher must run to see the stop.
			thaw_process(task);
			// Returns after the thread has exited, so from here on no flusher uses the record.
			kthread_stop(task);
		}
	}
	clear_bit(BDI_registered, &bdi->state);
	set_bit(BDI_gone, &bdi->state);
	bdi_debug_unregister(bdi);
	// A name borrowed from the device goes with it.
	if (bdi->dev && bdi->name == dev_name(bdi->dev))
		bdi->name = "gone";
	bdi_unregister_dev_files(bdi);
}

// ---------------------------------------------------------------------
// The forker.

static int bdi_forker_thread(void *ptr)
{
	bdi_writeback *me = (bdi_writeback *)ptr;

	current->flags |= PF_FLUSHER | PF_SWAPWRITE;
	// Kernel threads are not frozen by default; this opts in, and try_to_freeze in the idle branch
	// is where it happens.
	set_freezable();
	set_user_nice(current, 0);

	for (;;) {
		task_struct *task = nullptr;
		backing_dev_info *bdi = nullptr;
		enum { NO_ACTION, FORK_THREAD, KILL_THREAD } action = NO_ACTION;

		// Own work comes first: the default record gets no separate flusher, as the scan below
		// skips it.
		if (bdi_has_dirty_io(me->bdi) || bdi_has_work(me->bdi)) {
			del_timer(&me->wakeup_timer);
			(void)wb_do_writeback(me, 0);
		}

		spin_lock_bh(&bdi_lock);
		// Set before the scan, not after. A wake-up that comes while the list is walked makes the
		// task runnable again, and schedule_timeout then returns at once instead of sleeping over
		// new work.
		set_current_state(TASK_INTERRUPTIBLE);

		backing_dev_info *it;
		list_for_each_entry(it, &bdi_list, bdi_list) {
			// Skips records that need no writeback and the forker's own.
			if (!bdi_cap_writeback_dirty(it) || bdi_cap_flush_forker(it))
				continue;
			WARN_AT(!test_bit(BDI_registered, &it->state), "mm/backing-dev", 357,
				"bdi %p/%s is not registered!\n", (void *)it, it->name);
			bool have_dirty_io = bdi_has_work(it) || bdi_has_dirty_io(it);

			if (!it->wb.task && have_dirty_io) {
				// Set while bdi_lock is held, so bdi_unregister either removes the record before
				// it is picked or waits for this bit.
				set_bit(BDI_pending, &it->state);
				bdi = it;
				action = FORK_THREAD;
				// One record per pass: creating or stopping a thread sleeps, which is not allowed
				// under the lock, and the list may change once it is dropped. The loop then scans
				// again from the start.
				break;
			}
			spin_lock(&it->wb_lock);
			// The idle limit is the larger of 300000 jiffies and the writeback interval, so a
			// flusher that wakes at a long interval is not stopped between two rounds.
			unsigned long idle = 300000;
			unsigned long iv = msecs_to_jiffies(dirty_writeback_interval * 10);
			if (iv > idle)
				idle = iv;
			// time_after compares correctly even when jiffies wraps around.
			if (it->wb.task && !have_dirty_io && time_after(jiffies, it->wb.last_active + idle)) {
				task = it->wb.task;
				// Taken out under wb_lock so that the wake-up timer can't find a thread about to
				// exit; from now on it wakes the forker instead.
				it->wb.task = nullptr;
				spin_unlock(&it->wb_lock);
				set_bit(BDI_pending, &it->state);
				bdi = it;
				action = KILL_THREAD;
				break;
			}
			spin_unlock(&it->wb_lock);
		}
		spin_unlock_bh(&bdi_lock);

		// Work queued for the default record since the top of the loop must not wait for the
		// timeout, so the sleep state is undone and the idle branch falls straight through.
		if (bdi_has_work(me->bdi))
			__set_current_state(TASK_RUNNING);

		switch (action) {
		case FORK_THREAD:
			__set_current_state(TASK_RUNNING);
			// Creates the thread without starting it, so the record can point to it before it runs
			// its first instruction.
			task = kthread_create(bdi_writeback_thread, &bdi->wb, "flush-%s", bdi->name);
			if (IS_ERR(task)) {
				// No thread to be had, perhaps for lack of memory, which writeback may relieve.
				// The forker writes up to 1024 pages itself without waiting for them, and the next
				// pass tries the fork again.
				writeback_control wbc = {};
				wbc.sync_mode = WB_SYNC_NONE;
				wbc.nr_to_write = 1024;
				wbc.range_cyclic = 1;
				writeback_inodes_wb(&bdi->wb, &wbc);
			} else {
				spin_lock_bh(&bdi->wb_lock);
				bdi->wb.task = task;
				spin_unlock_bh(&bdi->wb_lock);
				wake_up_process(task);
			}
			break;
		case KILL_THREAD:
			__set_current_state(TASK_RUNNING);
			// Sleeps until the flusher is gone. BDI_pending stays set meanwhile, which holds
			// bdi_unregister back.
			kthread_stop(task);
			break;
		case NO_ACTION: {
			long t;
			// With nothing dirty, or an interval of 0, the sleep is the long one. An interval of 0
			// used directly would be a timeout of 0 and turn the loop into a spin.
			if (!bdi_has_dirty_io(me->bdi) || !dirty_writeback_interval) {
				unsigned long iv = msecs_to_jiffies(dirty_writeback_interval * 10);
				t = (long)(iv > 300000 ? iv : 300000);
			} else {
				t = (long)msecs_to_jiffies(dirty_writeback_interval * 10);
			}
			schedule_timeout(t);
			try_to_freeze();
			// Leaves out the steps after the switch, as no record was picked and bdi is null.
			continue;
		}
		}

		clear_bit(BDI_pending, &bdi->state);
		// The cleared bit must be seen before the wait queue is looked at, or a waiter in
		// bdi_unregister could be missed and sleep on.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&bdi->state, BDI_pending);
	}
	return 0;
}

// ---------------------------------------------------------------------
// Super-block sync.

static int bdi_sync_supers(void *)
{
	set_user_nice(current, 0);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		// Sleeps first and syncs after, so each pass is started by a wake-up from
		// sync_supers_timer_fn.
		schedule();
		sync_supers();
	}
	return 0;
}

extern "C" void bdi_arm_supers_timer(void)
{
	// An interval of 0 switches the periodic sync off: the timer is not armed again until this is
	// called with a nonzero interval.
	if (!dirty_writeback_interval || !bdi_started)
		return;
	unsigned long next = msecs_to_jiffies(dirty_writeback_interval * 10) + jiffies;
	// Rounded up to a whole second so that this timer fires together with others and wakes an idle
	// processor less often.
	mod_timer(&sync_supers_timer, round_jiffies_up(next));
}

static void sync_supers_timer_fn(unsigned long)
{
	wake_up_process(sync_supers_tsk);
	// The timer fires once per arming, so it sets itself up again here, picking up a changed
	// interval.
	bdi_arm_supers_timer();
}

static void bdi_early_init(void);

static int default_bdi_init(void)
{
	init_waitqueue_head(&congestion_wqh[0]);
	init_waitqueue_head(&congestion_wqh[1]);

	// The thread must exist before the timer is armed, because the timer function wakes it without
	// a check.
	sync_supers_tsk = kthread_run(bdi_sync_supers, nullptr, "sync_supers");
	BUG_ON(IS_ERR(sync_supers_tsk));
	init_timer_key(&sync_supers_timer, "sync_supers_timer", nullptr);
	sync_supers_timer.function = sync_supers_timer_fn;
	sync_supers_timer.data = 0;
	// Must come before the next call, which returns early without it.
	bdi_started = true;
	bdi_arm_supers_timer();

	// The default record needs its lists, lock and capabilities before bdi_register starts the
	// forker on it.
	bdi_early_init();
	return bdi_register(&default_backing_dev_info, nullptr, "default");
}
// Runs after the postcore level, so bdi_class_init has already had its turn and the default record
// can get a class device.
subsys_initcall(default_bdi_init);

// Fills the two static records once (name, window, lists).
static void bdi_early_init(void)
{
	static bool done;
	// A second run would reset the lists of a record in use and lose the inodes on them.
	if (done)
		return;
	done = true;

	backing_dev_info *d = &default_backing_dev_info;
	d->name = "default";
	// Turns kilobytes into pages: 128 kB with 4096-byte pages would be 32.
	d->ra_pages = VM_MAX_READAHEAD * 1024 / PAGE_CACHE_SIZE;
	d->state = 0;
	d->capabilities = BDI_CAP_MAP_COPY;
	d->unplug_io_fn = default_unplug;
	(void)bdi_init(d);

	backing_dev_info *n = &noop_backing_dev_info;
	n->name = "noop";
	// This record is set up but not registered here, so the forker does not see it.
	n->capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	(void)bdi_init(n);

	// Falls back to one processor while the number is still 0.
	int cpus = nr_cpu_ids ? (int)nr_cpu_ids : 1;
	bdi_stat_batch = bdi_stat_batch_for((unsigned)cpus);
}

// ---------------------------------------------------------------------
// Class attributes.

__BEGIN_C
int snprintf(char *buf, size_t size, const char *fmt, ...);
__END_C

extern "C" ssize_t read_ahead_kb_show(backing_dev_info *bdi, char *buf)
{
	// Pages to kilobytes: with 4 kB pages the shift is 2, so 32 pages read as 128.
	return snprintf(buf, 4096, "%lld\n", (long long)(bdi->ra_pages << (PAGE_SHIFT - 10)));
}

extern "C" ssize_t read_ahead_kb_store(backing_dev_info *bdi, const char *buf, size_t count)
{
	unsigned long long kb;
	TRY(bdi_parse_attr_number(buf, count, &kb));
	// Rounds down to whole pages. With 4 kB pages, 130 is stored as 32 pages and reads back as
	// 128, and anything below 4 becomes 0.
	bdi->ra_pages = (unsigned long)(kb >> (PAGE_SHIFT - 10));
	return (ssize_t)count;
}

extern "C" ssize_t min_ratio_show(backing_dev_info *bdi, char *buf)
{
	return snprintf(buf, 4096, "%lld\n", (long long)bdi_min_ratio_hint(bdi));
}

extern "C" ssize_t min_ratio_store(backing_dev_info *bdi, const char *buf, size_t count)
{
	unsigned long long v;
	TRY(bdi_parse_attr_number(buf, count, &v));
	// Values beyond 32 bits are held at the maximum instead of being cut: 4294967297 would
	// otherwise turn into 1 and pass for a small ratio.
	TRY(bdi_set_min_ratio(bdi, v > 0xffffffffULL ? 0xffffffffU : (unsigned)v));
	return (ssize_t)count;
}

extern "C" ssize_t max_ratio_show(backing_dev_info *bdi, char *buf)
{
	return snprintf(buf, 4096, "%lld\n", (long long)bdi_max_ratio_hint(bdi));
}

extern "C" ssize_t max_ratio_store(backing_dev_info *bdi, const char *buf, size_t count)
{
	unsigned long long v;
	TRY(bdi_parse_attr_number(buf, count, &v));
	TRY(bdi_set_max_ratio(bdi, v > 0xffffffffULL ? 0xffffffffU : (unsigned)v));
	return (ssize_t)count;
}

// ---------------------------------------------------------------------
// The "bdi" class and its debug files.

namespace {

// The record was attached as driver data when bdi_register created the device.
backing_dev_info *dev_bdi(device *dev) { return (backing_dev_info *)dev_get_drvdata(dev); }

ssize_t bdi_ra_show(device *dev, device_attribute *, char *buf) { return read_ahead_kb_show(dev_bdi(dev), buf); }
ssize_t bdi_ra_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	return read_ahead_kb_store(dev_bdi(dev), buf, count);
}
ssize_t bdi_min_show(device *dev, device_attribute *, char *buf) { return min_ratio_show(dev_bdi(dev), buf); }
ssize_t bdi_min_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	return min_ratio_store(dev_bdi(dev), buf, count);
}
ssize_t bdi_max_show(device *dev, device_attribute *, char *buf) { return max_ratio_show(dev_bdi(dev), buf); }
ssize_t bdi_max_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	return max_ratio_store(dev_bdi(dev), buf, count);
}

// Installed through the class, so each device created in it gets these files. The null entry ends
// the array and must stay last.
device_attribute bdi_dev_attrs[] = {
	__ATTR(read_ahead_kb, 0644, bdi_ra_show, bdi_ra_store),
	__ATTR(min_ratio, 0644, bdi_min_show, bdi_min_store),
	__ATTR(max_ratio, 0644, bdi_max_show, bdi_max_store),
	__ATTR_NULL,
};

unsigned long list_count(const list_head *head)
{
	unsigned long n = 0;
	// Walks the whole list, so the caller must hold the lock that guards it, here inode_lock.
	for (const list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

int bdi_debug_stats_show(seq_file *m, void *)
{
	auto *bdi = (backing_dev_info *)m->private_;
	bdi_writeback *wb = &bdi->wb;
	spin_lock(&inode_lock);
	unsigned long nr_dirty = list_count(&wb->b_dirty), nr_io = list_count(&wb->b_io),
		      nr_more_io = list_count(&wb->b_more_io);
	// Dropped before the limits are worked out; the three lengths belong together, the figures
	// after them are taken later.
	spin_unlock(&inode_lock);
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	unsigned long bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
// Pages to kilobytes, as in the read-ahead attribute.
#define K(x) ((x) << (PAGE_SHIFT - 10))
	seq_printf(m,
		   "BdiWriteback:     %8lu kB\n"
		   "BdiReclaimable:   %8lu kB\n"
		   "BdiDirtyThresh:   %8lu kB\n"
		   "DirtyThresh:      %8lu kB\n"
		   "BackgroundThresh: %8lu kB\n"
		   "b_dirty:          %8lu\n"
		   "b_io:             %8lu\n"
		   "b_more_io:        %8lu\n"
		   "bdi_list:         %8u\n"
		   "state:            %8lx\n",
		   (unsigned long)K(bdi_stat(bdi, BDI_WRITEBACK)), (unsigned long)K(bdi_stat(bdi, BDI_RECLAIMABLE)),
		   K(bdi_thresh), K(dirty_thresh), K(background_thresh), nr_dirty, nr_io, nr_more_io,
		   !list_empty(&bdi->bdi_list), bdi->state);
#undef K
	return 0;
}

// The record passed to debugfs_create_file arrives as i_private, and single_open hands it on as
// the private pointer of the seq_file.
int bdi_debug_stats_open(inode *inode, file *file) { return single_open(file, bdi_debug_stats_show, inode->i_private); }

const file_operations bdi_debug_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bdi_debug_stats_open,
	.release = single_release,
};

} // namespace

static void bdi_debug_register(backing_dev_info *bdi, const char *name)
{
	// Debug files are optional: without the root, or if the directory can't be made, registration
	// goes on without them.
	if (!bdi_debug_root)
		return;
	auto *dir = debugfs_create_dir(name, bdi_debug_root);
	if (IS_ERR_OR_NULL(dir))
		return;
	bdi->debug_dir = dir;
	bdi->debug_stats = debugfs_create_file("stats", 0444, dir, bdi, &bdi_debug_stats_fops);
}

static void bdi_debug_unregister(backing_dev_info *bdi)
{
	// The file goes before its directory, as a directory that still has entries can't be removed.
	if (bdi->debug_stats)
		debugfs_remove((dentry *)bdi->debug_stats);
	if (bdi->debug_dir)
		debugfs_remove((dentry *)bdi->debug_dir);
	// Cleared so that a later registration or a second call does not work on removed entries.
	bdi->debug_stats = bdi->debug_dir = nullptr;
}

static int bdi_class_init(void)
{
	bdi_class = class_create(nullptr, "bdi");
	if (IS_ERR(bdi_class)) {
		int err = (int)PTR_ERR(bdi_class);
		// bdi_register tests this pointer for null alone, so an error value must not stay in it.
		bdi_class = nullptr;
		return err;
	}
	bdi_class->dev_attrs = bdi_dev_attrs;
	auto *root = debugfs_create_dir("bdi", nullptr);
	bdi_debug_root = IS_ERR_OR_NULL(root) ? nullptr : root;
	return 0;
}
postcore_initcall(bdi_class_init);
