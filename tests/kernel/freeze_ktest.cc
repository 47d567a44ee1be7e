// Freezing every task at once: a freezable thread (the writeback forker
// and flushers among them) parks at its freezing point and comes back on thaw; one that never reaches such a point makes
// the freeze fail after its 20 seconds, is named, and keeps no request.
#include "fs/proc/internal.h"
#include "vorix/backing-dev.h"
#include "vorix/blkdev.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/ktest.h"
#include "vorix/oom.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/writeback.h"
#include "ktest_threads.h"

extern "C" char *saved_command_line;

namespace {

volatile bool workers_stop;

void freezable_worker(void *)
{
	set_freezable();
	while (!workers_stop) {
		(void)try_to_freeze();
		(void)schedule_timeout_interruptible(1);
	}
	current->flags |= PF_NOFREEZE;
}

// Sleeps in ticks without ever looking for a freeze request.
void stubborn_worker(void *)
{
	char comm[sizeof(current->comm)];
	memcpy(comm, current->comm, sizeof(comm));
	strlcpy(current->comm, "ktest-stubborn", sizeof(current->comm));
	set_freezable();
	while (!workers_stop)
		(void)schedule_timeout_uninterruptible(1);
	current->flags |= PF_NOFREEZE;
	memcpy(current->comm, comm, sizeof(comm));
}

// Workers sleep in ticks: wake them so that they see the stop at once. A
// worker past its check but not yet asleep misses the wake-up and sleeps
// its tick, which the join takes for a thread that will never end: wake
// it again after a tick.
bool stop_worker(ktest_thread *w)
{
	workers_stop = true;
	for (int i = 0; i < 100; i++) {
		(void)wake_up_process(ktest_thread_task(w));
		if (ktest_thread_join(w))
			return true;
		(void)schedule_timeout_uninterruptible(1);
	}
	return false;
}

// The flags word of p's /proc stat line (the seventh field after the name).
unsigned long stat_flags(task_struct *p)
{
	static char buf[512];
	seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf) - 1;
	if (proc_tid_stat(&m, task_active_pid_ns(p), task_pid(p), p) != 0)
		return ~0UL;
	buf[m.count] = '\0';
	char *s = strrchr(buf, ')');
	for (int field = 0; s && field < 7; field++)
		s = strchr(s + 1, ' ');
	return s ? simple_strtoul(s + 1, nullptr, 10) : ~0UL;
}

} // namespace

KTEST_THREADED(freeze_processes_parks_and_thaws)
{
	// A device with write-back queued gets its flusher thread.
	bdev *bd = open_by_devnum(MKDEV(1, 14), FMODE_READ | FMODE_WRITE);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	backing_dev_info *bdi = bd->bd_inode->i_mapping->backing_dev_info;
	buffer_head *bh = __getblk(bd, 0, bd->bd_block_size);
	lock_buffer(bh);
	memset(bh->b_data, 0x5a, bh->b_size);
	set_buffer_uptodate(bh);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	brelse(bh);
	bdi_start_writeback(bdi, 1);
	for (int i = 0; i < 10 * HZ && !bdi->wb.task; i++)
		(void)schedule_timeout_uninterruptible(1);
	task_struct *flusher = bdi->wb.task;
	KEXPECT(flusher);
	if (flusher)
		get_task_struct(flusher);

	workers_stop = false;
	ktest_thread *w = ktest_thread_start(freezable_worker, nullptr);
	KEXPECT(w);
	if (!w)
		return;
	ktest_yield();
	task_struct *p = ktest_thread_task(w);
	KEXPECT(freeze_processes() == 0);
	KEXPECT(frozen(p));
	// /proc shows the frozen bit among the flags, where it always was.
	KEXPECT((stat_flags(p) & (PF_FROZEN | PF_FREEZING)) == (PF_FROZEN | PF_FREEZING));
	// The writeback forker parks too: it starts no flusher while frozen.
	task_struct *forker = default_backing_dev_info.wb.task;
	KEXPECT(forker && frozen(forker));
	// So do the flushers: no write reaches a device being suspended.
	KEXPECT(flusher && frozen(flusher));
	KEXPECT(oom_killer_disabled);
	thaw_processes();
	KEXPECT(!frozen(p) && !freezing(p));
	KEXPECT(!(stat_flags(p) & PF_FROZEN));
	KEXPECT(!oom_killer_disabled);
	KEXPECT(stop_worker(w));
	if (flusher)
		put_task_struct(flusher);
	KEXPECT(sync_blockdev(bd) == 0);
	KEXPECT(blkdev_put(bd, FMODE_READ | FMODE_WRITE) == 0);
}

KTEST_THREADED(freeze_processes_refused)
{
	// Waits out the whole 20 s deadline.
	if (!strstr(saved_command_line, "ktest=freeze_processes_refused"))
		KTEST_SKIP("waits 20 seconds: runs only when named");
	workers_stop = false;
	ktest_thread *good = ktest_thread_start(freezable_worker, nullptr);
	ktest_thread *bad = ktest_thread_start(stubborn_worker, nullptr);
	KEXPECT(good && bad);
	if (!good || !bad)
		return;
	ktest_yield();
	KEXPECT(freeze_processes() == -EBUSY);
	// The one that did freeze stays frozen; no request is left pending.
	KEXPECT(frozen(ktest_thread_task(good)));
	KEXPECT(!freezing(ktest_thread_task(bad)) && !frozen(ktest_thread_task(bad)));
	KEXPECT(!oom_killer_disabled);
	thaw_processes();
	KEXPECT(!frozen(ktest_thread_task(good)));
	KEXPECT(stop_worker(good));
	KEXPECT(stop_worker(bad));
}
