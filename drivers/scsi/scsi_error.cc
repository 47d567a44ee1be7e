// The per-host error handler: commands that timed out or failed wait until
// the host is quiet, then each climbs the ladder of aborts and resets.
#include "vorix/bitops.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "scsi_priv.h"

// Caller holds the host lock; the thread runs once every command the
// driver still holds has failed.
extern "C" void scsi_eh_wakeup(Scsi_Host *shost)
{
	if (shost->host_busy != shost->host_failed)
		return;
	wake_up(&shost->eh_wait);
	if ((scsi_logging_level & 7) > 5)
		printk("Waking error handler thread\n");
}

// Host lock held.
static int scsi_eh_queue_locked(scsi_cmnd *cmd, int eh_flag)
{
	Scsi_Host *shost = cmd->device->host;
	if (!shost->ehandler)
		return 0;
	if (scsi_host_set_state(shost, SHOST_RECOVERY) && scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY))
		return 0;
	cmd->eh_eflags |= eh_flag;
	list_add_tail(&cmd->eh_entry, &shost->eh_cmd_q);
	shost->host_failed++;
	scsi_eh_wakeup(shost);
	return 1;
}

extern "C" int scsi_eh_scmd_add(scsi_cmnd *cmd, int eh_flag)
{
	Scsi_Host *shost = cmd->device->host;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	int queued = scsi_eh_queue_locked(cmd, eh_flag);
	spin_unlock_irqrestore(shost->host_lock, flags);
	return queued;
}

extern "C" void scsi_schedule_eh_locked(Scsi_Host *shost)
{
	if (!scsi_host_set_state(shost, SHOST_RECOVERY) || !scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY)) {
		shost->host_eh_scheduled++;
		scsi_eh_wakeup(shost);
	}
}

extern "C" void scsi_schedule_eh(Scsi_Host *shost)
{
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_schedule_eh_locked(shost);
	spin_unlock_irqrestore(shost->host_lock, flags);
}

extern "C" void scsi_abort_cmd_locked(scsi_cmnd *cmd)
{
	if (test_and_set_bit(0, &cmd->state))
		return;		/* completed or timed out already */
	del_timer(&cmd->eh_timeout);
	if (!scsi_eh_queue_locked(cmd, SCSI_EH_CANCEL_CMD))
		printk(KERN_ERR "scsi %u: aborted command 0x%02x has no error handler\n", cmd->device->host->host_no,
		       cmd->cmnd[0]);
}

extern "C" void scsi_eh_finish_cmd(scsi_cmnd *cmd, list_head *done_q)
{
	Scsi_Host *shost = cmd->device->host;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	shost->host_failed--;
	cmd->eh_eflags = 0;
	list_move_tail(&cmd->eh_entry, done_q);
	spin_unlock_irqrestore(shost->host_lock, flags);
}

extern "C" void scsi_eh_flush_done_q(list_head *done_q)
{
	while (!list_empty(done_q)) {
		auto *cmd = list_first_entry(done_q, scsi_cmnd, eh_entry);
		list_del_init(&cmd->eh_entry);
		cmd->eh_eflags = 0;
		bool retry = scsi_device_online(cmd->device) && !scsi_noretry_cmd(cmd) && ++cmd->retries <= cmd->allowed;
		if (!retry && !cmd->result)
			cmd->result = DID_TIME_OUT << 16;
		scsi_eh_finish_for_issuer(cmd, retry);
	}
}

extern "C" int scsi_block_when_processing_errors(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	wait_event(shost->host_wait, shost->shost_state != SHOST_RECOVERY &&
					     shost->shost_state != SHOST_CANCEL_RECOVERY);
	return scsi_device_online(sdev);
}

static void scsi_eh_done(scsi_cmnd *scmd)
{
	completion *done = scmd->device->host->eh_completion;
	if (done)
		complete(done);
}

// The result of the handler's own command, which is never retried by the
// usual path.
static int scsi_eh_completed_normally(scsi_cmnd *scmd)
{
	if (host_byte(scmd->result) == DID_RESET)
		return scsi_check_sense(scmd);
	if (host_byte(scmd->result) != DID_OK || msg_byte(scmd->result))
		return FAILED;
	switch (scmd->result & 0xfe) {
	case SAM_STAT_GOOD:
	case SAM_STAT_CONDITION_MET:
	case SAM_STAT_INTERMEDIATE:
	case SAM_STAT_INTERMEDIATE_CONDITION_MET:
	case SAM_STAT_RESERVATION_CONFLICT:
	case SAM_STAT_COMMAND_TERMINATED:
		return SUCCESS;
	case SAM_STAT_CHECK_CONDITION:
		return scsi_check_sense(scmd);
	default:
		return FAILED;
	}
}

// Sent straight to the driver with the host in recovery, on the failed
// command itself.
static int scsi_send_eh_cmnd(scsi_cmnd *scmd, const u8 *cmnd, int cmnd_size, int timeout, unsigned int sense_bytes)
{
	Scsi_Host *shost = scmd->device->host;
	eh_save_area ses;
	completion done;
	init_completion(&done);
	scsi_eh_prep_cmnd(scmd, &ses, cmnd, cmnd_size, sense_bytes);
	shost->eh_completion = &done;
	// Drivers may complete through the command's own pointer.
	void (*issuer_done)(scsi_cmnd *) = scmd->scsi_done;
	scmd->scsi_done = scsi_eh_done;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scmd->result = 0;
	int queued = shost->hostt->queuecommand(scmd, scsi_eh_done);
	spin_unlock_irqrestore(shost->host_lock, flags);
	unsigned long left = queued ? 0 : wait_for_completion_timeout(&done, timeout);
	shost->eh_completion = nullptr;
	scmd->scsi_done = issuer_done;
	int rtn = FAILED;
	if (left) {
		rtn = scsi_eh_completed_normally(scmd);
		if (rtn == ADD_TO_MLQUEUE)
			rtn = NEEDS_RETRY;
		else if (rtn != SUCCESS && rtn != NEEDS_RETRY)
			rtn = FAILED;
	} else if (!queued && shost->hostt->eh_abort_handler) {
		(void)shost->hostt->eh_abort_handler(scmd);
	}
	scsi_eh_restore_cmnd(scmd, &ses);
	return rtn;
}

// 0 when the device is ready; a second RETRY counts as ready.
static int scsi_eh_tur(scsi_cmnd *scmd)
{
	static const u8 tur_command[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
	for (int tries = 0;; tries++) {
		int rtn = scsi_send_eh_cmnd(scmd, tur_command, 6, 10 * HZ, 0);
		if ((scsi_logging_level & 7) > 3)
			printk(KERN_INFO "%s: scmd %p rtn %x\n", __func__, scmd, rtn);
		if (rtn == NEEDS_RETRY && tries == 0)
			continue;
		return rtn == SUCCESS || rtn == NEEDS_RETRY ? 0 : 1;
	}
}

// Failed commands that came back without sense: ask for it, and finish
// those it explains. 1 when none is left to recover.
extern "C" int scsi_eh_get_sense(list_head *work_q, list_head *done_q)
{
	scsi_cmnd *scmd, *next;
	list_for_each_entry_safe(scmd, next, work_q, eh_entry) {
		if ((scmd->eh_eflags & SCSI_EH_CANCEL_CMD) || (scmd->sense_buffer[0] & 0x70) == 0x70)
			continue;
		bool verbose = (scsi_logging_level & 7) > 2;
		if (verbose) {
			const device *dev = &scmd->device->sdev_gendev;
			if (scmd->request && scmd->request->rq_disk)
				printk(KERN_INFO "%s %s: [%s] %s: requesting sense\n", dev_driver_string(dev), dev_name(dev),
				       scmd->request->rq_disk->disk_name, current->comm);
			else
				printk(KERN_INFO "%s %s: %s: requesting sense\n", dev_driver_string(dev), dev_name(dev),
				       current->comm);
		}
		int rtn = scsi_send_eh_cmnd(scmd, nullptr, 0, 10 * HZ, SCSI_SENSE_BUFFERSIZE);
		if (rtn != SUCCESS)
			continue;
		if (verbose) {
			printk(KERN_INFO "sense requested for %p result %x\n", scmd, scmd->result);
			scsi_print_sense("bh", scmd);
		}
		rtn = scsi_decide_disposition(scmd);
		// The sense settles it: the issuer sees the error, or the command goes again.
		if (rtn == SUCCESS)
			scmd->retries = scmd->allowed;
		else if (rtn != NEEDS_RETRY)
			continue;
		scsi_eh_finish_cmd(scmd, done_q);
	}
	return list_empty(work_q);
}

// What get_sense left: timed-out commands climb the ladder until their
// device answers or goes offline; then every one goes to done_q, to be
// retried or given back with what the recovery made of it.
extern "C" void scsi_eh_ready_devs(Scsi_Host *shost, list_head *work_q, list_head *done_q)
{
	scsi_cmnd *cmd, *next;
	list_for_each_entry_safe(cmd, next, work_q, eh_entry) {
		scsi_device *sdev = cmd->device;
		if (cmd->eh_eflags & SCSI_EH_CANCEL_CMD) {
			int rung = scsi_eh_ladder(cmd, scsi_eh_tur);
			printk(KERN_INFO "scsi %u:%u:%u:%u: timed-out command 0x%02x recovered by %s\n",
			       shost->host_no, sdev->channel, sdev->id, sdev->lun, cmd->cmnd[0], scsi_eh_rung_name(rung));
		}
		// A retry starts from a cleared result; otherwise the issuer learns
		// that the command never finished on its own.
		if (!cmd->result)
			cmd->result = DRIVER_TIMEOUT << 24 | DID_TIME_OUT << 16;
		else if (host_byte(cmd->result) == DID_OK && (cmd->result & 0xff) == SAM_STAT_GOOD)
			cmd->result |= DID_TIME_OUT << 16;
		scsi_eh_finish_cmd(cmd, done_q);
	}
}

static void scsi_unjam_host(Scsi_Host *shost)
{
	LIST_HEAD(work);
	LIST_HEAD(done);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	list_splice_init(&shost->eh_cmd_q, &work);
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (!scsi_eh_get_sense(&work, &done))
		scsi_eh_ready_devs(shost, &work, &done);
	scsi_eh_flush_done_q(&done);
}

static void scsi_restart_operations(Scsi_Host *shost)
{
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	if (scsi_host_set_state(shost, SHOST_RUNNING) && scsi_host_set_state(shost, SHOST_CANCEL))
		(void)scsi_host_set_state(shost, SHOST_DEL);
	shost->host_eh_scheduled = 0;
	scsi_run_host_pending_locked(shost);
	spin_unlock_irqrestore(shost->host_lock, flags);
	wake_up_all(&shost->host_wait);
}

static int scsi_error_handler(void *data)
{
	auto *shost = (Scsi_Host *)data;
	while (!kthread_should_stop()) {
		int r = wait_event_interruptible(
			shost->eh_wait, kthread_should_stop() ||
						((shost->host_failed || shost->host_eh_scheduled) &&
						 shost->host_failed == shost->host_busy));
		if (r || kthread_should_stop())
			continue;
		// A host with a strategy of its own recovers every command itself.
		if (shost->hostt->eh_strategy_handler)
			shost->hostt->eh_strategy_handler(shost);
		else
			scsi_unjam_host(shost);
		scsi_restart_operations(shost);
	}
	shost->ehandler = nullptr;
	return 0;
}

int scsi_eh_start_thread(Scsi_Host *shost)
{
	task_struct *t = kthread_run(scsi_error_handler, shost, "scsi_eh_%u", shost->host_no);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	shost->ehandler = t;
	return 0;
}

void scsi_eh_stop_thread(Scsi_Host *shost)
{
	if (shost->ehandler)
		(void)kthread_stop(shost->ehandler);
}

extern "C" int scsi_reset_provider(scsi_device *sdev, int flag)
{
	Scsi_Host *shost = sdev->host;
	const scsi_host_template *t = shost->hostt;
	scsi_cmnd *cmd = scsi_get_command(sdev, GFP_KERNEL);
	if (!cmd)
		return FAILED;
	int (*handler)(scsi_cmnd *) = nullptr;
	switch (flag) {
	case 1:
		handler = t->eh_device_reset_handler;
		break;
	case 2:
		handler = t->eh_bus_reset_handler;
		break;
	case 3:
		handler = t->eh_host_reset_handler;
		break;
	case 4:
		handler = t->eh_target_reset_handler;
		break;
	}
	int rtn = FAILED;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	bool ok = !scsi_host_set_state(shost, SHOST_RECOVERY);
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (ok) {
		if (handler)
			rtn = handler(cmd);
		if (rtn == SUCCESS && flag != 3) {
			sdev->reset_seen = 1;
			sdev->expect_unit_attention = 1;
		}
		scsi_restart_operations(shost);
	}
	scsi_put_command(cmd);
	return rtn;
}

// A host driver that reset a bus or a target on its own says so: the
// units behind it will report the reset and are not to be failed for it.
extern "C" void scsi_report_bus_reset(Scsi_Host *shost, int channel)
{
	scsi_device *sdev;
	list_for_each_entry(sdev, &shost->__devices, siblings) {
		if ((int)sdev->channel == channel) {
			sdev->reset_seen = 1;
			sdev->expect_unit_attention = 1;
		}
	}
}

extern "C" void scsi_report_device_reset(Scsi_Host *shost, int channel, int target)
{
	scsi_device *sdev;
	list_for_each_entry(sdev, &shost->__devices, siblings) {
		if ((int)sdev->channel == channel && (int)sdev->id == target) {
			sdev->reset_seen = 1;
			sdev->expect_unit_attention = 1;
		}
	}
}
