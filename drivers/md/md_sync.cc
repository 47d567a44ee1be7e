// The md management pass, the resync and recovery thread, and the mdstat
// file that shows them.
#include "drivers/md/md_priv.h"
#include "vorix/export.h"
#include "vorix/blkdev.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/proc_fs.h"
#include "vorix/raid/bitmap.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/sysctl.h"
#include "vorix/sysfs.h"
#include "vorix/timer.h"
#include "vorix/kthread.h"

static int sysctl_speed_limit_min = 1000;
static int sysctl_speed_limit_max = 200000;

// The array's own limit is loaded once, so the test and the returned value agree even if it is
// changed meanwhile. Zero means unset and selects the system-wide limit.
extern "C" int md_speed_min(const mddev *md)
{
	int local = READ_ONCE(md->sync_speed_min);
	return local ? local : sysctl_speed_limit_min;
}
extern "C" int md_speed_max(const mddev *md)
{
	int local = READ_ONCE(md->sync_speed_max);
	return local ? local : sysctl_speed_limit_max;
}
extern "C" int md_speed_min_system(void) { return sysctl_speed_limit_min; }
extern "C" int md_speed_max_system(void) { return sysctl_speed_limit_max; }

// The system-wide resync limits, KiB/s per disk, for arrays without their own.
static sysctl_table raid_table[] = {
	{.number = 1, .name = "speed_limit_min", .data = &sysctl_speed_limit_min, .maxlen = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec},
	{.number = 2, .name = "speed_limit_max", .data = &sysctl_speed_limit_max, .maxlen = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec},
	{},
};
static sysctl_table raid_dir_table[] = {
	{.number = 4, .name = "raid", .mode = 0555, .child = raid_table},
	{},
};
static sysctl_table raid_root_table[] = {
	{.number = 7, .name = "dev", .mode = 0555, .child = raid_dir_table},
	{},
};
static sysctl_table_header *raid_table_header;

void md_sysctl_init(void) { raid_table_header = register_sysctl_table(raid_root_table); }

// Resync I/O is counted here when submitted and in the disk's statistics
// when done, so that only foreign I/O makes the two differ.
extern "C" void md_sync_acct(bdev *bd, unsigned long nr_sectors)
{
	// Relaxed order is enough because the counter guards no other data. It may wrap, as
	// is_mddev_idle works with differences of 32-bit values.
	__atomic_fetch_add(&bd->bd_disk->sync_io, (int)nr_sectors, __ATOMIC_RELAXED);
}

// KiB per second since the oldest speed mark.
static int sync_speed(mddev *md, sector_t io_sectors)
{
	// The extra second avoids dividing by zero right after a mark, and the extra 1 in the result
	// keeps the speed above zero. For example, 20480 sectors after 9 seconds give 10240 / 10 + 1 =
	// 1025 KiB/s.
	unsigned long secs = (jiffies - md->resync_mark) / HZ + 1;
	long long done = (long long)io_sectors - (long long)md->resync_mark_cnt;
	return (int)(done / 2 / (long long)secs) + 1;
}

// 1 when no member's disk saw more than 64 sectors of foreign I/O since
// the last look; `init` only takes the first look.
static int is_mddev_idle(mddev *md, int init)
{
	int idle = 1;
	rdev *rd;
	rdev_for_each(rd, md) {
		gendisk *disk = rd->bd->bd_disk;
		// Resync sectors submitted but not finished push this value down, so they are not mistaken
		// for foreign I/O.
		int curr_events = (int)(disk->part0.dkstats.sectors[0] + disk->part0.dkstats.sectors[1]) -
				  __atomic_load_n(&disk->sync_io, __ATOMIC_RELAXED);
		// The stored count moves only when the limit is passed, so slow foreign I/O adds up: from
		// 100, a reading of 150 still counts as idle, and a later 180 counts as busy and becomes
		// the new base. The loop does not stop at the first busy disk, so each one's base is
		// refreshed.
		if (init || curr_events - (int)rd->last_events > 64) {
			rd->last_events = (sector_t)(unsigned)curr_events;
			idle = 0;
		}
	}
	return idle;
}

// The completion side of md_do_sync: `blocks` must add up to the sectors that were counted into
// recovery_active for the request, or the waits for zero there would never end.
extern "C" void md_done_sync(mddev *md, int blocks, int ok)
{
	atomic_sub(blocks, &md->recovery_active);
	wake_up(&md->recovery_wait);
	if (!ok) {
		// The failure is only flagged here; md_do_sync notices it on its next step and winds down
		// itself.
		set_bit(MD_RECOVERY_INTR, &md->recovery);
		md_wakeup_thread(md_thread_running(md));
	}
}

// Returns how many members need recovery, where nonzero makes md_check_recovery start one. Removal
// comes first, so that a slot freed from a failed member can be given to a spare in the same pass.
static int remove_and_add_spares(mddev *md) __requires(md->reconfig_mutex)
{
	int spares = 0;
	md->curr_resync_completed = 0;
	rdev *rd;
	rdev_for_each(rd, md) {
		// A member with I/O still pending keeps its slot until a later pass, and so does a blocked
		// one.
		if (rd->raid_disk >= 0 && !test_bit(Blocked, &rd->flags) &&
		    (test_bit(Faulty, &rd->flags) || !test_bit(In_sync, &rd->flags)) &&
		    atomic_read(&rd->nr_pending) == 0) {
			if (md->pers->hot_remove_disk(md, rd->raid_disk) == 0) {
				// The link is named after the slot, so it has to go before the slot number is
				// cleared.
				md_rdev_unlink(md, rd->raid_disk);
				rd->raid_disk = -1;
			}
		}
	}
	// A read-only array gets no new members; for it this function only removes.
	if (md_degraded(md) && !md->ro && !md->recovery_disabled) {
		rdev_for_each(rd, md) {
			// Members already holding a slot but not yet in sync count too, so that an interrupted
			// recovery is started again.
			if (rd->raid_disk >= 0 && !test_bit(In_sync, &rd->flags) && !test_bit(Faulty, &rd->flags) &&
			    !test_bit(Blocked, &rd->flags))
				spares++;
			if (rd->raid_disk < 0 && !test_bit(Faulty, &rd->flags)) {
				// A new member holds nothing valid yet, so its recovery starts from the beginning.
				rd->recovery_offset = 0;
				if (md->pers->hot_add_disk(md, rd) == 0) {
					// A missing link costs only the sysfs entry, so the recovery goes ahead
					// regardless.
					if (md_rdev_link(md, rd))
						printk(KERN_WARNING "md: cannot register rd%d for %s\n", rd->raid_disk,
						       mdname(md));
					spares++;
					md_new_event(md);
				} else {
					// The first refusal ends the search, and the remaining spares are not offered
					// on this pass.
					break;
				}
			}
		}
	}
	return spares;
}

// One step of a state machine, run from the array's thread. Each call does at most one large
// thing, namely reaping a finished sync thread or starting a new one, then wakes the thread again
// so that another pass can continue from the flags left behind.
extern "C" void md_check_recovery(mddev *md)
{
	if (md->bm)
		bitmap_daemon_work(md);
	if (md_ro_hint(md))
		return;
	// A signal to the array's thread asks for immediate safe mode. It has to be flushed, since a
	// pending signal would make later interruptible sleeps return at once.
	if (signal_pending(current)) {
		if (md_pers_running(md)->sync_request && !md_external_hint(md)) {
			printk(KERN_INFO "md: %s in immediate safe mode\n", mdname(md));
			md_safemode_hint_set(md, 2);
		}
		flush_signals(current);
	}
	// A test without the lock, so that idle passes stay cheap. It works on hints, and whatever is
	// acted upon is tested again under the lock.
	if (!((md->flags && !md_external_hint(md)) || test_bit(MD_RECOVERY_NEEDED, &md->recovery) ||
	      test_bit(MD_RECOVERY_DONE, &md->recovery) || (md_safemode_hint(md) == 1 && !md_external_hint(md)) ||
	      (md_safemode_hint(md) == 2 && !atomic_read(&md->writes_pending) && !md_in_sync_hint(md) &&
	       md_recovery_cp_hint(md) == MaxSector)))
		return;
	// Never waits for the lock. The flags stay set when it is busy, so a later pass finds the same
	// work.
	if (!mutex_trylock(&md->reconfig_mutex))
		return;
	int spares = 0;
	bool became_clean = false;
	// On a read-only array only the removal half of the call has an effect.
	if (md->ro) {
		remove_and_add_spares(md);
		clear_bit(MD_RECOVERY_NEEDED, &md->recovery);
		goto unlock;
	}
	if (!md->external) {
		spin_lock_irq(&md->write_lock);
		// The unlocked test is repeated here because a write may have begun since. An array with
		// an unfinished resync is not marked clean even when no writes are pending.
		if (md->safemode && !atomic_read(&md->writes_pending) && !md->in_sync &&
		    md->recovery_cp == MaxSector) {
			md->in_sync = 1;
			became_clean = true;
			if (md->persistent)
				set_bit(MD_CHANGE_CLEAN, &md->flags);
		}
		// Mode 1 is a single request and is used up here, while mode 2 stays in force.
		if (md->safemode == 1)
			md->safemode = 0;
		spin_unlock_irq(&md->write_lock);
		// Sent after the spinlock is released, as that section runs with interrupts off.
		if (became_clean)
			sysfs_notify(&md->kobj, nullptr, "array_state");
	}
	// Comes after the clean transition above so that one superblock write covers it as well.
	if (md->flags)
		md_update_sb(md, 0);
	{
		// A member failed since the last pass: its watchers learn it here,
		// where the failure's superblock write has been done.
		rdev *rd;
		rdev_for_each(rd, md)
			if (test_and_clear_bit(StateChanged, &rd->flags))
				sysfs_notify(&rd->kobj, nullptr, "state");
	}
	// The sync thread is still at work, so a request for another look has to wait until it sets
	// MD_RECOVERY_DONE.
	if (test_bit(MD_RECOVERY_RUNNING, &md->recovery) && !test_bit(MD_RECOVERY_DONE, &md->recovery)) {
		clear_bit(MD_RECOVERY_NEEDED, &md->recovery);
		goto unlock;
	}
	// The thread has finished and is parked in end_sync; stopping it lets it leave that loop.
	if (md->sync_thread) {
		md_sync_thread_stop(md);
		// Recovered members are made active only after an uninterrupted run that was not a
		// requested one. This precedes the forced superblock write, so their new state is recorded
		// by it.
		if (!test_bit(MD_RECOVERY_INTR, &md->recovery) && !test_bit(MD_RECOVERY_REQUESTED, &md->recovery) &&
		    md->pers->spare_active && md->pers->spare_active(md))
			sysfs_notify(&md->kobj, nullptr, "degraded");
		md_update_sb(md, 1);
		if (!md_degraded(md)) {
			rdev *rd;
			rdev_for_each(rd, md)
				rd->saved_raid_disk = -1;
		}
		// Replaces the whole flag word, so the finished run's kind and result are gone and only
		// the request for another look remains.
		md->recovery = 1 << MD_RECOVERY_NEEDED;
		sysfs_notify(&md->kobj, nullptr, "sync_action");
		md_new_event(md);
		goto unlock;
	}
	// Set before a thread exists; the unlock path clears it again if none was started.
	set_bit(MD_RECOVERY_RUNNING, &md->recovery);
	clear_bit(MD_RECOVERY_NEEDED, &md->recovery);
	clear_bit(MD_RECOVERY_INTR, &md->recovery);
	clear_bit(MD_RECOVERY_DONE, &md->recovery);
	if (test_bit(MD_RECOVERY_FROZEN, &md->recovery))
		goto unlock;
	if (md->reshape_position != MaxSector) {
		goto unlock; // reshaping is not built
	} else if ((spares = remove_and_add_spares(md))) {
		clear_bit(MD_RECOVERY_SYNC, &md->recovery);
		clear_bit(MD_RECOVERY_CHECK, &md->recovery);
		clear_bit(MD_RECOVERY_REQUESTED, &md->recovery);
		set_bit(MD_RECOVERY_RECOVER, &md->recovery);
	} else if (md->recovery_cp < MaxSector) {
		// A checkpoint short of MaxSector means an earlier resync did not finish.
		set_bit(MD_RECOVERY_SYNC, &md->recovery);
		clear_bit(MD_RECOVERY_RECOVER, &md->recovery);
	} else if (!test_bit(MD_RECOVERY_SYNC, &md->recovery)) {
		goto unlock;
	}
	if (md->pers->sync_request) {
		// An internal bitmap is kept on the members themselves, so all of it is written out when
		// recovery brings in a member that may not have it.
		if (spares && md->bm && !md->bitmap_file)
			bitmap_write_all(md->bm);
		md_sync_thread_set(md, md_register_thread(md_do_sync, md, "resync"));
		if (!md->sync_thread) {
			printk(KERN_ERR "%s: could not start resync thread...\n", mdname(md));
			md->recovery = 0;
		} else {
			md_wakeup_thread(md->sync_thread);
		}
		sysfs_notify(&md->kobj, nullptr, "sync_action");
		md_new_event(md);
	}
unlock:
	// Each path that starts no thread comes through here, so MD_RECOVERY_RUNNING does not outlive
	// the pass without one.
	if (!md->sync_thread) {
		clear_bit(MD_RECOVERY_RUNNING, &md->recovery);
		// A recovery asked for but not started is no longer pending.
		if (test_and_clear_bit(MD_RECOVERY_RECOVER, &md->recovery))
			sysfs_notify(&md->kobj, nullptr, "sync_action");
	}
	mutex_unlock(&md->reconfig_mutex);
	// Another pass settles what this one left (a reaped thread leaves
	// `needed`, which would otherwise refuse the next sync_action).
	md_wakeup_thread(md_thread_running(md));
}

// Ten marks three seconds apart: once all are in use, the speed is averaged over roughly the last
// 30 seconds, so short bursts and pauses even out.
#define SYNC_MARKS 10
#define SYNC_MARK_STEP (3 * HZ)

DECLARE_WAIT_QUEUE_HEAD(resync_wait);

namespace {

// Whether some member of each array lives on the same whole disk.
bool share_a_disk(mddev *a, mddev *b)
{
	// Compares whole disks, so two partitions of one disk count as shared.
	rdev *ra, *rb;
	rdev_for_each(ra, a)
		rdev_for_each(rb, b)
			if (ra->bd->bd_whole == rb->bd->bd_whole)
				return true;
	return false;
}

bool must_stop(mddev *md)
{
	return kthread_should_stop() || test_bit(MD_RECOVERY_INTR, &md->recovery);
}

// Arrays that share a disk resync one at a time: seeking between two
// resyncs on one spindle makes both crawl. curr_resync 2 means "waiting
// to start", 1 "yielded to a lower array"; the array whose record lies
// lower yields, so two of them never wait for each other. False when the
// thread was told to stop while it waited.
bool serialise_resync(mddev *md, const char *desc)
{
	do {
		// Taken up again after a yield: a pass that ended at 1 has only found nobody to wait for,
		// and must claim 2 and look once more before starting.
		md->curr_resync = 2;
	try_again:
		if (must_stop(md))
			return false;
		// The walk holds a reference to `other`, so leaving it early requires mddev_put.
		for (mddev *other = next_mddev(nullptr); other; other = next_mddev(other)) {
			if (other == md || md_parallel_resync_hint(md) || !md_curr_resync_snapshot(other) ||
			    !share_a_disk(md, other))
				continue;
			// With A below B and both at 2, A drops to 1 and then waits because B's 2 is not less.
			// B sees A at 1, which is less than its own 2, and starts.
			if (md < other && md->curr_resync == 2) {
				md->curr_resync = 1;
				wake_up(&resync_wait);
			}
			if (md > other && md->curr_resync == 1)
				continue;
			DEFINE_WAIT(wq);
			// Queued before the values are read again, so that a wake-up arriving in between is
			// not lost.
			prepare_to_wait(&resync_wait, &wq, TASK_INTERRUPTIBLE);
			if (!must_stop(md) && md_curr_resync_snapshot(other) >= md->curr_resync) {
				printk(KERN_INFO "md: delaying %s of %s until %s has finished (they share one or more physical units)\n",
				       desc, mdname(md), mdname(other));
				mddev_put(other);
				// With a signal pending, the interruptible sleep would return immediately and this
				// would spin.
				flush_signals(current);
				schedule();
				finish_wait(&resync_wait, &wq);
				// The list may have changed during the sleep, and the reference has been given up,
				// so the walk starts over.
				goto try_again;
			}
			finish_wait(&resync_wait, &wq);
		}
	} while (md->curr_resync < 2);
	return true;
}

// The end of every resync run, finished, interrupted or never started.
void end_sync(mddev *md)
{
	// Cleared before the wake-up below, so that an array waiting in serialise_resync no longer
	// sees this one as busy.
	md->curr_resync = 0;
	md->curr_resync_completed = 0;
	// The limit set by user space is lifted only after a complete run; an interrupted one keeps it
	// for the next attempt.
	if (!test_bit(MD_RECOVERY_INTR, &md->recovery))
		md_resync_max_lift(md);
	sysfs_notify(&md->kobj, nullptr, "sync_completed");
	wake_up(&resync_wait);
	// Set before waking the array's thread, which looks for this bit to know that the sync thread
	// can be reaped.
	set_bit(MD_RECOVERY_DONE, &md->recovery);
	md_wakeup_thread(md_thread_running(md));
	// The thread record outlives this pass; wait to be stopped.
	while (!kthread_should_stop()) {
		// The state is set before the stop test, so a stop request landing between the test and
		// schedule() still wakes the thread.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}

} // namespace

// Body of the sync thread. It picks a range from the recovery flags, waits its turn among arrays
// sharing a disk, steps through the range with the personality's sync_request, then drains the I/O
// and records how far it got. Each route past the first test finishes in end_sync, which lets
// md_check_recovery reap the thread.
void md_do_sync(mddev *md)
{
	if (test_bit(MD_RECOVERY_DONE, &md->recovery) || md_ro_hint(md))
		return;
	const char *desc;
	if (test_bit(MD_RECOVERY_SYNC, &md->recovery))
		desc = test_bit(MD_RECOVERY_CHECK, &md->recovery)	  ? "data-check"
		       : test_bit(MD_RECOVERY_REQUESTED, &md->recovery) ? "requested-resync"
									   : "resync";
	else
		desc = test_bit(MD_RECOVERY_RESHAPE, &md->recovery) ? "reshape" : "recovery";

	sector_t j = 0, max_sectors;
	if (test_bit(MD_RECOVERY_SYNC, &md->recovery)) {
		// A requested run begins at the minimum set for it and a plain resync at the saved
		// checkpoint. With a bitmap, a plain resync begins at 0.
		max_sectors = md_resync_max_sectors_sync(md);
		md->resync_mismatches = 0;
		if (test_bit(MD_RECOVERY_REQUESTED, &md->recovery))
			j = md_resync_min_sync(md);
		else if (!md->bm)
			j = md_recovery_cp_hint(md);
	} else {
		max_sectors = md_dev_sectors_sync(md);
		// Starts at the least advanced member being rebuilt: offsets 4096 and 0 give 0. With no
		// such member j stays at MaxSector and the main loop does not run.
		j = MaxSector;
		rdev *rd;
		rdev_for_each(rd, md)
			if (rd->raid_disk >= 0 && !test_bit(Faulty, &rd->flags) && !test_bit(In_sync, &rd->flags) &&
			    rd->recovery_offset < j)
				j = rd->recovery_offset;
	}
	if (!serialise_resync(md, desc)) {
		set_bit(MD_RECOVERY_INTR, &md->recovery);
		end_sync(md);
		return;
	}
	printk(KERN_INFO "md: %s of RAID array %s\n", desc, mdname(md));
	printk(KERN_INFO "md: minimum _guaranteed_  speed: %d KB/sec/disk.\n", md_speed_min(md));
	printk(KERN_INFO "md: using maximum available idle IO bandwidth (but not more than %d KB/sec) for %s.\n",
	       md_speed_max(md), desc);
	unsigned long mark[SYNC_MARKS];
	sector_t mark_cnt[SYNC_MARKS];
	// All marks start out equal, so until the ring has filled the speed is measured from the
	// beginning of the run.
	for (int m = 0; m < SYNC_MARKS; m++) {
		mark[m] = jiffies;
		mark_cnt[m] = 0;
	}
	int last_mark = 0;
	(void)is_mddev_idle(md, 1);
	md->resync_mark = mark[0];
	md->resync_mark_cnt = 0;
	printk(KERN_INFO "md: using %dk window, over a total of %llu blocks.\n", 128,
	       (unsigned long long)max_sectors / 2);
	atomic_set(&md->recovery_active, 0);
	// Values 1 and 2 are waiting states to other arrays, so only a larger start is published as a
	// position.
	if (j > 2 && j != MaxSector) {
		printk(KERN_INFO "md: resuming %s of %s from checkpoint.\n", desc, mdname(md));
		md->curr_resync = j;
	}
	md->curr_resync_completed = md->curr_resync;
	sector_t io_sectors = 0, last_check = 0;
	bool first = true;
	while (j < max_sectors) {
		// A checkpoint every sixteenth of the way, and halfway to a limit
		// user space set, so the recorded progress keeps up with either.
		if (!test_bit(MD_RECOVERY_RESHAPE, &md->recovery) &&
		    (md->curr_resync > md->curr_resync_completed + max_sectors / 16 ||
		     (j - md->curr_resync_completed) * 2 >= md_resync_max_sync(md) - md->curr_resync_completed)) {
			// Requests still held back in the queue would never complete, so they are released
			// before waiting for the count to reach zero.
			blk_unplug(md->queue);
			wait_event(md->recovery_wait, atomic_read(&md->recovery_active) == 0);
			// Correct only after the wait: everything below this position has then completed. With
			// the last checkpoint at 0 and a limit of 1000, the halfway rule fires at 500 and next
			// at 750.
			md->curr_resync_completed = md->curr_resync;
			set_bit(MD_CHANGE_CLEAN, &md->flags);
			sysfs_notify(&md->kobj, nullptr, "sync_completed");
		}
		if (kthread_should_stop() || test_bit(MD_RECOVERY_INTR, &md->recovery)) {
			printk(KERN_INFO "md: md_do_sync() got signal ... exiting\n");
			// A stop request is recorded as an interruption too, so that the code after the loop
			// saves a partial position and not a finished one.
			set_bit(MD_RECOVERY_INTR, &md->recovery);
			goto out;
		}
		if (j >= md_resync_max_sync(md)) {
			// Held at the limit user space set, a recovery as much as a
			// resync; record the position and wait for a raise. Only user
			// space ends the wait, so it sleeps interruptibly.
			wait_event(md->recovery_wait, atomic_read(&md->recovery_active) == 0);
			md->curr_resync_completed = j;
			sysfs_notify(&md->kobj, nullptr, "sync_completed");
			flush_signals(current);
			(void)wait_event_interruptible(md->recovery_wait, md_resync_max_sync(md) > j ||
										  kthread_should_stop() ||
										  test_bit(MD_RECOVERY_INTR, &md->recovery));
			// Goes back to the top, so the stop tests run before any further I/O, whichever
			// condition ended the sleep.
			continue;
		}
		int skipped = 0;
		// Below the minimum speed, the personality is told to press on.
		bool go_faster = sync_speed(md, io_sectors) < md_speed_min(md);
		sector_t sectors = md_pers_running(md)->sync_request(md, j, &skipped, go_faster);
		// No progress means the personality could not continue; treated as an interruption, since
		// j would otherwise stand still forever.
		if (sectors == 0) {
			set_bit(MD_RECOVERY_INTR, &md->recovery);
			goto out;
		}
		// Skipped sectors advance the position but caused no I/O, so they count neither as in
		// flight nor towards the speed.
		if (!skipped) {
			io_sectors += sectors;
			// A fast request may complete before this line and push the counter below zero for a
			// moment. The waits for zero in this function run in this same thread, so they see it
			// only after the addition.
			atomic_add((int)sectors, &md->recovery_active);
		}
		j += sectors;
		if (j > 1)
			md->curr_resync = j;
		md->curr_mark_cnt = io_sectors;
		if (first) {
			md_new_event(md);
			first = false;
		}
		// Speed is looked at once per 256 sectors of real I/O, the 128k window announced above,
		// and not at all once the end is reached.
		if (last_check + 256 > io_sectors || j >= max_sectors)
			continue;
		last_check = io_sectors;
		if (test_bit(MD_RECOVERY_INTR, &md->recovery))
			break;
	repeat:
		// Once a step has passed, the slot after the newest holds the oldest mark: it becomes the
		// base for the speed and is then overwritten. After slot 9 comes slot 0.
		if (time_after_eq(jiffies, mark[last_mark] + SYNC_MARK_STEP)) {
			int next = (last_mark + 1) % SYNC_MARKS;
			md->resync_mark = mark[next];
			md->resync_mark_cnt = mark_cnt[next];
			mark[next] = jiffies;
			// Leaves out sectors still in flight, so the mark counts only finished work.
			mark_cnt[next] = io_sectors - atomic_read(&md->recovery_active);
			last_mark = next;
		}
		if (kthread_should_stop())
			continue;
		blk_unplug(md->queue);
		cond_resched();
		{
			// Held to the minimum speed while the members serve other I/O.
			int currspeed = sync_speed(md, io_sectors);
			// At or below the minimum the resync is never held back. Above it, it pauses when over
			// the maximum or when a member's disk serves other I/O.
			if (currspeed > md_speed_min(md) &&
			    (currspeed > md_speed_max(md) || !is_mddev_idle(md, 0))) {
				msleep_interruptible(500);
				// The speed is measured again after each pause, and the marks may move on
				// meanwhile, so the hold ends once the average has dropped or the disks are idle.
				goto repeat;
			}
		}
	}
	printk(KERN_INFO "md: %s: %s done.\n", mdname(md), desc);
out:
	// Reached from both the finished and the interrupted paths; the position may be recorded only
	// after all submitted I/O is done.
	blk_unplug(md->queue);
	wait_event(md->recovery_wait, atomic_read(&md->recovery_active) == 0);
	{
		int skipped = 0;
		// The personality gets one last call at the end position, whichever way the loop was left.
		// Its result is not used and nothing is added to recovery_active.
		md_pers_running(md)->sync_request(md, max_sectors, &skipped, 1);
	}
	// A check records no progress, and a value up to 2 is a waiting state, not a position.
	if (!test_bit(MD_RECOVERY_CHECK, &md->recovery) && md->curr_resync > 2) {
		bool intr = test_bit(MD_RECOVERY_INTR, &md->recovery);
		if (test_bit(MD_RECOVERY_SYNC, &md->recovery)) {
			if (intr) {
				// An interrupted run may move the checkpoint forward but not back.
				if (md->curr_resync >= md_recovery_cp_hint(md)) {
					printk(KERN_INFO "md: checkpointing %s of %s.\n", desc, mdname(md));
					md_recovery_cp_record(md, md->curr_resync);
				}
			} else {
				md_recovery_cp_record(md, MaxSector);
			}
		} else {
			// A finished recovery marks its members valid to MaxSector; an interrupted one marks
			// them only up to the position reached. Offsets already further along are left alone.
			if (!intr)
				md->curr_resync = MaxSector;
			rdev *rd;
			rdev_for_each(rd, md)
				if (rd->raid_disk >= 0 && !test_bit(Faulty, &rd->flags) &&
				    !test_bit(In_sync, &rd->flags) && rd->recovery_offset < md->curr_resync)
					rd->recovery_offset = md->curr_resync;
		}
	}
	// Makes the next md_check_recovery pass write the superblocks, which carry the positions set
	// above.
	set_bit(MD_CHANGE_DEVS, &md->flags);
	end_sync(md);
}

/* ---- /proc/mdstat ---- */

static void status_resync(seq_file *seq, mddev *md, sector_t pos) __requires(md->reconfig_mutex)
{
	sector_t end = test_bit(MD_RECOVERY_SYNC, &md->recovery) ? md->resync_max_sectors : md->dev_sectors;
	if (!end)
		return;
	// Sectors still in flight are not shown as done.
	sector_t resync = pos - atomic_read(&md->recovery_active);
	// Shifting first keeps the product small, and adding 1 avoids a zero divisor. At 1048576 of
	// 2097152 sectors this is 1024000 / 2049 = 499: nine equals signs, eleven dots and 49.9%.
	unsigned long per_milli = (unsigned long)((resync >> 10) * 1000 / ((end >> 10) + 1));
	seq_printf(seq, "[");
	for (unsigned long i = 0; i < per_milli / 50; i++)
		seq_printf(seq, "=");
	seq_printf(seq, ">");
	for (unsigned long i = 0; i < 20 - per_milli / 50; i++)
		seq_printf(seq, ".");
	seq_printf(seq, "] ");
	seq_printf(seq, " %s =%3u.%u%% (%llu/%llu)",
		   test_bit(MD_RECOVERY_RESHAPE, &md->recovery) ? "reshape"
		   : test_bit(MD_RECOVERY_CHECK, &md->recovery) ? "check"
		   : test_bit(MD_RECOVERY_SYNC, &md->recovery)	? "resync"
								: "recovery",
		   (unsigned)(per_milli / 10), (unsigned)(per_milli % 10), (unsigned long long)resync / 2,
		   (unsigned long long)end / 2);
	unsigned long dt = (jiffies - md->resync_mark) / HZ;
	if (!dt)
		dt = 1;
	// The in-flight count can exceed what was submitted since the mark, so a negative result is
	// shown as zero.
	long long db = (long long)md->curr_mark_cnt - atomic_read(&md->recovery_active) - (long long)md->resync_mark_cnt;
	if (db < 0)
		db = 0;
	// Dividing by 32 early and late keeps the numbers small, and the 1 avoids a zero divisor. With
	// 3200000 sectors left and 320000 done in 10 seconds: 3200000 / 10001 = 319, times 10, over
	// 32, is 99 seconds, printed as 1.6min.
	unsigned long rt = (unsigned long)((end - resync) / ((unsigned long long)db / 32 + 1) * dt / 32);
	seq_printf(seq, " finish=%lu.%lumin", rt / 60, (rt % 60) / 6);
	seq_printf(seq, " speed=%ldK/sec", (long)(db / 2 / (long long)dt));
}

// What one open of mdstat has seen: the event count when it last read
// the header, against which poll reports a change.
struct mdstat_seen {
	int event;
};

// One array's lines, under its reconfiguration lock.
static void md_seq_array(seq_file *seq, mddev *md) __requires(md->reconfig_mutex)
{
	// A record with no personality, geometry or members has nothing to show.
	if (!md->pers && !md->raid_disks && list_empty(&md->disks))
		return;
	seq_printf(seq, "%s : %sactive", mdname(md), md->pers ? "" : "in");
	if (md->pers) {
		if (md->ro == 1)
			seq_printf(seq, " (read-only)");
		if (md->ro == 2)
			seq_printf(seq, " (auto-read-only)");
		seq_printf(seq, " %s", md->pers->name);
	}
	sector_t size = 0;
	rdev *rd;
	rdev_for_each(rd, md) {
		char b[BDEVNAME_SIZE];
		seq_printf(seq, " %s[%d]", bdevname(rd->bd, b), rd->desc_nr);
		if (test_bit(WriteMostly, &rd->flags))
			seq_printf(seq, "(W)");
		if (test_bit(Faulty, &rd->flags)) {
			seq_printf(seq, "(F)");
			// Faulty members are left out of the size, which is printed only while the array is
			// not running.
			continue;
		}
		if (rd->raid_disk < 0)
			seq_printf(seq, "(S)");
		size += rd->sectors;
	}
	if (!list_empty(&md->disks)) {
		if (md->pers)
			seq_printf(seq, "\n      %llu blocks", (unsigned long long)md->array_sectors / 2);
		else
			seq_printf(seq, "\n      %llu blocks", (unsigned long long)size / 2);
	}
	if (md->persistent) {
		if (md->major_version != 0 || md->minor_version != 90)
			seq_printf(seq, " super %d.%d", md->major_version, md->minor_version);
	} else if (md->external) {
		seq_printf(seq, " super external:%s", md->metadata_type);
	} else {
		seq_printf(seq, " super non-persistent");
	}
	if (md->pers) {
		md->pers->status(seq, md);
		seq_printf(seq, "\n      ");
		// One snapshot is used for all the branches, so they agree even while the sync thread
		// moves on. Values 1 and 2 mean waiting for another array, and 0 with an unfinished
		// checkpoint means not started.
		sector_t pos = md_curr_resync_snapshot(md);
		if (pos > 2) {
			status_resync(seq, md, pos);
			seq_printf(seq, "\n      ");
		} else if (pos == 1 || pos == 2) {
			seq_printf(seq, "\tresync=DELAYED\n      ");
		} else if (md->recovery_cp < MaxSector) {
			seq_printf(seq, "\tresync=PENDING\n      ");
		}
	} else {
		seq_printf(seq, "\n       ");
	}
	{
		if (md->bm) {
			bitmap *b = md->bm;
			unsigned long chunk_kb = b->chunk_bytes >> 10;
			seq_printf(seq, "bitmap: %lu/%lu pages [%luKB], ",
				   bitmap_pages_in_use(b), b->counter_page_count, bitmap_pages_in_use(b) << 2);
			// A chunk below 1 KiB shifts down to 0 and is printed in bytes.
			if (chunk_kb)
				seq_printf(seq, "%luKB chunk", chunk_kb);
			else
				seq_printf(seq, "%luB chunk", b->chunk_bytes);
			if (file *f = bitmap_status_file(b)) {
				seq_printf(seq, ", file: ");
				(void)seq_path(seq, &f->f_path, " \t\n");
				// The file comes with a reference, which ends here.
				fput(f);
			}
			seq_printf(seq, "\n");
		}
	}
	seq_printf(seq, "\n");
}

// The event count is noted before anything is printed, so an event arriving during the output is
// still reported by the next poll.
static int md_seq_show(seq_file *seq, void *)
{
	((mdstat_seen *)seq->private_)->event = md_event_count_read();
	seq_printf(seq, "Personalities : ");
	spin_lock(&pers_lock);
	md_personality *p;
	list_for_each_entry(p, &pers_list, list)
		seq_printf(seq, "[%s] ", p->name);
	spin_unlock(&pers_lock);
	seq_printf(seq, "\n");
	for (mddev *md = next_mddev(nullptr); md; md = next_mddev(md)) {
		if (mutex_lock_interruptible(&md->reconfig_mutex)) {
			// Leaving the walk early, so the reference that next_mddev took must be dropped by
			// hand.
			mddev_put(md);
			return -EINTR;
		}
		md_seq_array(seq, md);
		mutex_unlock(&md->reconfig_mutex);
	}
	md_seq_pending(seq);
	return 0;
}

static int md_seq_open(inode *, file *f)
{
	auto *seen = (mdstat_seen *)kmalloc(sizeof(mdstat_seen), GFP_KERNEL);
	if (!seen)
		return -ENOMEM;
	// Starts at the present count, so a poll before the first read reports only events since the
	// open.
	seen->event = md_event_count_read();
	int err = single_open(f, md_seq_show, seen);
	// After a failed open no release will run, so the record is freed here.
	if (err)
		kfree(seen);
	return err;
}

static int md_seq_release(inode *ino, file *f)
{
	// Fetched first, because single_release frees the seq_file that holds the pointer.
	void *seen = ((seq_file *)f->private_data)->private_;
	int err = single_release(ino, f);
	kfree(seen);
	return err;
}

// Always readable; an array event since this open last read the header
// also raises the error and priority bits (what monitors select for).
static unsigned int mdstat_poll(file *f, poll_table *wait)
{
	auto *seen = (mdstat_seen *)((seq_file *)f->private_data)->private_;
	// Registers before comparing the counts, so an event in between wakes the poller.
	poll_wait(f, &md_event_waiters, wait);
	unsigned int mask = POLLIN | POLLRDNORM;
	if (seen->event != md_event_count_read())
		mask |= POLLERR | POLLPRI;
	return mask;
}

static const file_operations md_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mdstat_poll,
	.open = md_seq_open,
	.release = md_seq_release,
};

void md_proc_init(void) { proc_create("mdstat", 0444, nullptr, &md_seq_fops); }

// The resync engine, for personalities built as modules.
EXPORT_SYMBOL_GPL(md_check_recovery);
EXPORT_SYMBOL_GPL(md_do_sync);
EXPORT_SYMBOL_GPL(md_done_sync);
