// Queueing failed commands for the error handler and waking it: refused
// without a thread or when the host cannot enter recovery, and the thread
// woken only once every outstanding command has failed.
#include <gtest/gtest.h>
#include "host_support.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"

int scsi_logging_level;

extern "C" {
// The thread and the command paths are not run here.
int del_timer(timer_list *) { return 0; }
task_struct *kthread_create(int (*)(void *), void *, const char *, ...) { return nullptr; }
int kthread_stop(task_struct *) { return 0; }
int kthread_should_stop(void) { return 0; }
void msleep(unsigned int) {}
scsi_cmnd *scsi_get_command(scsi_device *, gfp_t) { return nullptr; }
void scsi_put_command(scsi_cmnd *) {}
}
void scsi_eh_finish_for_issuer(scsi_cmnd *, bool) {}
void scsi_run_host_pending_locked(Scsi_Host *) {}

extern "C" {
// The moves the error handler's queueing asks for, as the host state machine allows them.
int scsi_host_set_state(Scsi_Host *shost, scsi_host_state state)
{
	scsi_host_state old = shost->shost_state;
	bool ok = old == state || (state == SHOST_RECOVERY && old == SHOST_RUNNING) ||
		  (state == SHOST_CANCEL_RECOVERY && (old == SHOST_CANCEL || old == SHOST_RECOVERY));
	if (!ok)
		return -22;
	shost->shost_state = state;
	return 0;
}
}

namespace {
struct Fixture {
	scsi_device sdev = {};
	scsi_cmnd cmd = {};
	Scsi_Host shost = {};	/* last: its private data follows it */
	Fixture(scsi_host_state state, bool thread, unsigned int busy)
	{
		spin_lock_init(&shost.default_lock);
		shost.host_lock = &shost.default_lock;
		INIT_LIST_HEAD(&shost.eh_cmd_q);
		init_waitqueue_head(&shost.eh_wait);
		shost.shost_state = state;
		shost.ehandler = thread ? (task_struct *)&shost : nullptr;
		shost.host_busy = busy;
		sdev.host = &shost;
		cmd.device = &sdev;
		INIT_LIST_HEAD(&cmd.eh_entry);
	}
};

TEST(ScsiEh, ScmdAdd)
{
	scsi_logging_level = 6;	/* error recovery above 5: the wake-up is logged */
	(void)host_log_take();
	struct Case {
		scsi_host_state state;
		bool thread;
		unsigned int busy;
		int queued;
		scsi_host_state after;
		bool woken;
	};
	static const Case cases[] = {
		{SHOST_RUNNING, true, 1, 1, SHOST_RECOVERY, true},
		{SHOST_RUNNING, true, 3, 1, SHOST_RECOVERY, false},
		{SHOST_RECOVERY, true, 1, 1, SHOST_RECOVERY, true},
		{SHOST_CANCEL, true, 1, 1, SHOST_CANCEL_RECOVERY, true},
		{SHOST_RUNNING, false, 1, 0, SHOST_RUNNING, false},
		{SHOST_DEL, true, 1, 0, SHOST_DEL, false},
		{SHOST_CREATED, true, 1, 0, SHOST_CREATED, false},
	};
	for (const Case &c : cases) {
		Fixture f(c.state, c.thread, c.busy);
		EXPECT_EQ(scsi_eh_scmd_add(&f.cmd, 0x1), c.queued) << c.state;
		EXPECT_EQ(f.shost.shost_state, c.after) << c.state;
		EXPECT_EQ(f.shost.host_failed, (unsigned int)c.queued) << c.state;
		EXPECT_EQ(f.cmd.eh_eflags, c.queued ? 0x1 : 0) << c.state;
		EXPECT_EQ(!list_empty(&f.shost.eh_cmd_q), c.queued == 1) << c.state;
		EXPECT_EQ(host_log_take(), c.woken ? "Waking error handler thread\n" : "") << c.state;
	}
	scsi_logging_level = 0;
}

TEST(ScsiEh, WakeupWhenAllFailed)
{
	scsi_logging_level = 6;
	(void)host_log_take();
	Fixture f(SHOST_RECOVERY, true, 2);
	f.shost.host_failed = 1;
	scsi_eh_wakeup(&f.shost);
	EXPECT_EQ(host_log_take(), "");
	f.shost.host_busy = 1;
	scsi_eh_wakeup(&f.shost);
	EXPECT_EQ(host_log_take(), "Waking error handler thread\n");
	scsi_logging_level = 5;
	scsi_eh_wakeup(&f.shost);
	EXPECT_EQ(host_log_take(), "");
	scsi_logging_level = 0;
}
} // namespace
