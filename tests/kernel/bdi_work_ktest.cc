// Work queued for a device that has no flusher yet and nothing dirty: the
// forker sees the queued work, starts the device's flusher, and the work
// is done at once, not after the idle forker's long sleep.
#include "vorix/backing-dev.h"
#include "vorix/delay.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/writeback.h"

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
