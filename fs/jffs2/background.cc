// The JFFS2 collector thread, one per writable mount. It sleeps until a
// writer finds work for it (unchecked nodes after mount, too few free
// blocks while dirt can be reclaimed, or many very dirty blocks), then
// runs one collection pass at a time at a low priority, so that space is
// ready before writers must collect it themselves.
#include "fs/jffs2/nodelist.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/mtd.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

extern "C" void jffs2_set_inocache_state(jffs2_sb_info *c, jffs2_inode_cache *ic, int state)
{
	spin_lock(&c->inocache_lock);
	ic->state = state;
	wake_up(&c->inocache_wq);
	spin_unlock(&c->inocache_lock);
}

static bool inocache_left_state(jffs2_sb_info *c, u32 ino, int state)
{
	spin_lock(&c->inocache_lock);
	jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
	bool left = !ic || ic->state != state;
	spin_unlock(&c->inocache_lock);
	return left;
}

extern "C" void jffs2_wait_inocache_change(jffs2_sb_info *c, u32 ino, int state)
{
	// The timeout covers state changes made without the wake-up.
	wait_event_timeout(c->inocache_wq, inocache_left_state(c, ino, state), HZ / 10);
}

extern "C" bool jffs2_thread_should_wake(jffs2_sb_info *c)
{
	if (c->unchecked_size)
		return true;
	// Pending blocks may keep free or wasted space, so this can go below 0.
	s64 dirty = (s64)c->dirty_size + c->erasing_size - (s64)c->nr_erasing_blocks * c->sector_size;
	if (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_gctrigger && dirty > (s64)c->nospc_dirty_size)
		return true;
	u32 nr_very_dirty = 0;
	list_head *pos;
	list_for_each(pos, &c->very_dirty_list) {
		if (++nr_very_dirty == c->vdirty_blocks_gctrigger)
			return true;
	}
	return false;
}

extern "C" void jffs2_garbage_collect_trigger(jffs2_sb_info *c)
{
	spin_lock(&c->erase_completion_lock);
	if (c->gc_task && jffs2_thread_should_wake(c))
		send_sig(SIGHUP, c->gc_task, 1);
	spin_unlock(&c->erase_completion_lock);
}

static void block_sighup(bool block)
{
	spin_lock_irq(&current->sighand->siglock);
	if (block)
		sigaddset(&current->blocked, SIGHUP);
	else
		sigdelset(&current->blocked, SIGHUP);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

static int jffs2_garbage_collect_thread(void *_c)
{
	jffs2_sb_info *c = (jffs2_sb_info *)_c;
	allow_signal(SIGKILL);
	allow_signal(SIGSTOP);
	allow_signal(SIGCONT);
	allow_signal(SIGHUP);
	block_sighup(true);
	spin_lock(&c->erase_completion_lock);
	c->gc_task = current;
	spin_unlock(&c->erase_completion_lock);
	complete(&c->gc_thread_start);
	set_user_nice(current, 10);
	set_freezable();
	for (;;) {
		block_sighup(false);
	again:
		spin_lock(&c->erase_completion_lock);
		if (!jffs2_thread_should_wake(c)) {
			set_current_state(TASK_INTERRUPTIBLE);
			spin_unlock(&c->erase_completion_lock);
			if (!signal_pending(current))
				schedule();
			__set_current_state(TASK_RUNNING);
		} else {
			spin_unlock(&c->erase_completion_lock);
		}
		// Writers wake the thread often; a pause keeps it from taking
		// alloc_sem from them on every wake-up.
		schedule_timeout_interruptible(msecs_to_jiffies(50));
		if (kthread_should_stop())
			goto die;
		while (signal_pending(current) || freezing(current)) {
			if (try_to_freeze())
				goto again;
			siginfo info;
			spin_lock_irq(&current->sighand->siglock);
			int signr = dequeue_signal(current, &current->blocked, &info);
			spin_unlock_irq(&current->sighand->siglock);
			if (signr == SIGKILL)
				goto die;
			if (signr == SIGSTOP) {
				set_current_state(TASK_STOPPED);
				schedule();
				__set_current_state(TASK_RUNNING);
			}
			if (!signr)
				break;
		}
		block_sighup(true);
		int ret = jffs2_garbage_collect_pass(c);
		if (ret == -ENOSPC) {
			printk(KERN_NOTICE "No space for garbage collection. Aborting GC thread\n");
			goto die;
		}
	}
die:
	spin_lock(&c->erase_completion_lock);
	c->gc_task = nullptr;
	spin_unlock(&c->erase_completion_lock);
	// The mount may be gone as soon as this completes.
	complete(&c->gc_thread_exit);
	return 0;
}

extern "C" int jffs2_start_garbage_collect_thread(jffs2_sb_info *c)
{
	init_completion(&c->gc_thread_start);
	init_completion(&c->gc_thread_exit);
	task_struct *tsk = kthread_run(jffs2_garbage_collect_thread, c, "jffs2_gcd_mtd%d", c->mtd->index);
	if (IS_ERR(tsk)) {
		printk(KERN_WARNING "fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(tsk));
		complete(&c->gc_thread_exit);
		return (int)PTR_ERR(tsk);
	}
	c->gc_started = true;
	wait_for_completion(&c->gc_thread_start);
	return task_pid_vnr(tsk);
}

// Also waits for a thread that ended by itself: it may still be on its
// way out, touching this mount.
extern "C" void jffs2_stop_garbage_collect_thread(jffs2_sb_info *c)
{
	spin_lock(&c->erase_completion_lock);
	if (c->gc_task)
		send_sig(SIGKILL, c->gc_task, 1);
	spin_unlock(&c->erase_completion_lock);
	if (c->gc_started) {
		wait_for_completion(&c->gc_thread_exit);
		c->gc_started = false;
	}
}
