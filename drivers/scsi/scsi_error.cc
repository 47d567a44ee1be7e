// The per-host error handler: commands that timed out or failed wait until
// the host is quiet, then each climbs the ladder of aborts and resets.
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/delay.h"
#include "vorix/scsi_ioctl.h"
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
	// With 3 commands busy and 2 failed the thread sleeps on; it is woken when the counts meet, so
	// recovery does not start while the driver still works on a command.
	if (shost->host_busy != shost->host_failed)
		return;
	wake_up(&shost->eh_wait);
	if (scsi_log_level(SCSI_LOG_ERROR) > 5)
		printk("Waking error handler thread\n");
}

// Host lock held.
static int scsi_eh_queue_locked(Scsi_Host *shost, scsi_cmnd *cmd, int eh_flag) __requires(shost->host_lock)
{
	// Returning 0 means the command was not queued and stays the caller's to finish.
	if (!shost->ehandler)
		return 0;
	// A non-zero return is a refused state change. A host that cannot enter plain recovery is
	// tried with the cancel form; if both refuse, nothing is queued.
	if (scsi_host_set_state(shost, SHOST_RECOVERY) && scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY))
		return 0;
	// From here the command sits on eh_cmd_q and counts as failed until scsi_eh_finish_cmd takes
	// it off. The count must rise before the wakeup test, which compares it with host_busy.
	cmd->eh_eflags |= eh_flag;
	list_add_tail(&cmd->eh_entry, &shost->eh_cmd_q);
	shost->host_failed++;
	scsi_eh_wakeup(shost);
	return 1;
}

extern "C" int scsi_eh_scmd_add(scsi_cmnd *cmd, int eh_flag)
{
	Scsi_Host *shost = cmd->device->host;
	spin_guard_irqsave g(shost->host_lock);
	return scsi_eh_queue_locked(shost, cmd, eh_flag);
}

extern "C" void scsi_schedule_eh_locked(Scsi_Host *shost)
{
	// True when either state change was accepted. The scheduled count gives the thread work even
	// with no failed command, but it still waits until host_failed equals host_busy.
	if (!scsi_host_set_state(shost, SHOST_RECOVERY) || !scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY)) {
		shost->host_eh_scheduled++;
		scsi_eh_wakeup(shost);
	}
}

extern "C" void scsi_schedule_eh(Scsi_Host *shost)
{
	spin_guard_irqsave g(shost->host_lock);
	scsi_schedule_eh_locked(shost);
}

extern "C" void scsi_abort_cmd_locked(scsi_cmnd *cmd)
{
	// Bit 0 is the claim on the command: the first to set it decides how the command ends, and a
	// later abort does nothing.
	if (test_and_set_bit(0, &cmd->state))
		return;		/* completed or timed out already */
	del_timer(&cmd->eh_timeout);
	// On success the handler owns the command and aborts it later; the cancel flag is what sends
	// it to scsi_eh_abort_cmds and not to the sense request.
	if (scsi_eh_queue_locked(cmd->device->host, cmd, SCSI_EH_CANCEL_CMD))
		return;
	printk(KERN_ERR "scsi %u: aborted command 0x%02x has no error handler\n", cmd->device->host->host_no,
	       cmd->cmnd[0]);
	// A recovery running while the host is deleted still collects the failed
	// commands of its transport; otherwise, claimed and off its timer, the
	// command would never finish.
	if (cmd->device->host->shost_state != SHOST_DEL_RECOVERY)
		scsi_finish_timed_out(cmd);
}

extern "C" void scsi_eh_finish_cmd(scsi_cmnd *cmd, list_head *done_q)
{
	Scsi_Host *shost = cmd->device->host;
	spin_guard_irqsave g(shost->host_lock);
	// Balances the increment made when the command was queued. The command moves to another list,
	// so callers that loop over the work list must use the _safe walk. The host lock is taken here
	// and must not be held by the caller.
	shost->host_failed--;
	cmd->eh_eflags = 0;
	list_move_tail(&cmd->eh_entry, done_q);
}

extern "C" void scsi_eh_flush_done_q(list_head *done_q)
{
	while (!list_empty(done_q)) {
		auto *cmd = list_first_entry(done_q, scsi_cmnd, eh_entry);
		list_del_init(&cmd->eh_entry);
		cmd->eh_eflags = 0;
		// The order matters: retries goes up only for an online device whose command may be
		// retried. With allowed 5, a count of 4 becomes 5 and goes again, while 5 becomes 6 and is
		// finished.
		bool retry = scsi_device_online(cmd->device) && !scsi_noretry_cmd(cmd) && ++cmd->retries <= cmd->allowed;
		if (retry) {
			if (scsi_log_level(SCSI_LOG_ERROR) > 2)
				printk(KERN_INFO "%s: flush retry cmd: %p\n", current->comm, cmd);
		} else {
			// Recovery ended without the command ever finishing on its own.
			if (!cmd->result)
				cmd->result |= DRIVER_TIMEOUT << 24;
			if (scsi_log_level(SCSI_LOG_ERROR) > 2)
				printk(KERN_INFO "%s: flush finish cmd: %p\n", current->comm, cmd);
		}
		scsi_eh_finish_for_issuer(cmd, retry);
	}
}

extern "C" int scsi_block_when_processing_errors(scsi_device *sdev)
{
	// Sleeps until recovery is over, so it must not be called in atomic context. The result is
	// non-zero when the device is still online.
	Scsi_Host *shost = sdev->host;
	// A reset a user asked for holds the host as recovery does.
	wait_event(shost->host_wait, !scsi_host_in_recovery(shost));
	int online = scsi_device_online(sdev);
	if (scsi_log_level(SCSI_LOG_ERROR) > 5)
		printk("%s: rtn: %d\n", "scsi_block_when_processing_errors", online);
	return online;
}

static bool eh_log(int level)
{
	return (int)scsi_log_level(SCSI_LOG_ERROR) > level;
}

static void scsi_eh_done(scsi_cmnd *scmd)
{
	if (eh_log(3))
		printk("%s scmd: %p result: %x\n", "scsi_eh_done", scmd, scmd->result);
	// Null when no command of the handler is being waited for, so a completion that arrives after
	// the wait has ended wakes nobody.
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
	// The mask drops bit 0 and all bytes above the status. A reservation conflict counts as
	// success because the device did answer, which is all recovery asks.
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
static void scsi_eh_abort_own_cmnd(scsi_cmnd *scmd);
// Borrows the failed command: saves its fields, puts in the new CDB or a sense request, points
// completion at scsi_eh_done, waits, and puts the fields back. The return value is SUCCESS,
// NEEDS_RETRY or FAILED. It sleeps, and serves one command per host at a time because
// eh_completion is a single pointer.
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
	// Cleared so that the failed command's old result is not taken for the answer to this one.
	scmd->result = 0;
	scsi_log_send(scmd);
	int queued = shost->hostt->queuecommand(scmd, scsi_eh_done);
	spin_unlock_irqrestore(shost->host_lock, flags);
	// A non-zero return from the driver is a refusal: there is nothing to wait for, left stays 0,
	// and the result is FAILED without an abort.
	unsigned long left = queued ? 0 : wait_for_completion_timeout(&done, timeout);
	shost->eh_completion = nullptr;
	scmd->scsi_done = issuer_done;
	scsi_log_completion(scmd, SUCCESS);
	if (eh_log(3))
		printk("%s: scmd: %p, timeleft: %ld\n", "scsi_send_eh_cmnd", scmd, (long)left);
	// Zero time left stays FAILED. For an answered command the many possible verdicts are narrowed
	// to the three that the callers test.
	int rtn = FAILED;
	if (left) {
		rtn = scsi_eh_completed_normally(scmd);
		if (eh_log(3))
			printk("%s: scsi_eh_completed_normally %x\n", "scsi_send_eh_cmnd", rtn);
		if (rtn == ADD_TO_MLQUEUE)
			rtn = NEEDS_RETRY;
		else if (rtn != SUCCESS && rtn != NEEDS_RETRY)
			rtn = FAILED;
	} else if (!queued) {
		// The driver accepted the command and still holds it. It has to be taken back before the
		// restore below, which rewrites the CDB and buffers the driver may be using.
		scsi_eh_abort_own_cmnd(scmd);
	}
	// The sense buffer is not among the restored fields. That is how requested sense reaches
	// scsi_eh_get_sense, and also why a TEST UNIT READY sent this way wipes sense the command had
	// before.
	scsi_eh_restore_cmnd(scmd, &ses);
	return rtn;
}

// 0 when the device is ready; a second RETRY counts as ready.
static int scsi_eh_tur(scsi_cmnd *scmd)
{
	static const u8 tur_command[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
	for (int tries = 0;; tries++) {
		int rtn = scsi_send_eh_cmnd(scmd, tur_command, 6, 10 * HZ, 0);
		if (eh_log(3))
			printk(KERN_INFO "%s: scmd %p rtn %x\n", "scsi_eh_tur", scmd, rtn);
		// The first NEEDS_RETRY is often just the report of the reset that went before, so the
		// command is sent once more.
		if (rtn == NEEDS_RETRY && tries == 0)
			continue;
		return rtn == SUCCESS || rtn == NEEDS_RETRY ? 0 : 1;
	}
}

// 0 when the unit started; only units that may be restarted are asked.
static int scsi_eh_try_stu(scsi_cmnd *scmd)
{
	static const u8 stu_command[6] = {START_STOP, 0, 0, 0, 1, 0};
	// 1 means not started, so for such a unit the caller moves on to another means.
	if (!scmd->device->allow_restart)
		return 1;
	int rtn = NEEDS_RETRY;
	blkdev_queue *q = scmd->device->request_queue;
	// Once: the timeout file may write 0 between a test and a second read.
	unsigned int q_timeout = q ? blk_rq_timeout_hint(q) : 0;
	int timeout = q_timeout ? (int)q_timeout : 30 * HZ;
	// At most two tries; a NEEDS_RETRY on the second counts as failure, unlike in scsi_eh_tur.
	for (int i = 0; rtn == NEEDS_RETRY && i < 2; i++)
		rtn = scsi_send_eh_cmnd(scmd, stu_command, 6, timeout, 0);
	return rtn == SUCCESS ? 0 : 1;
}

static bool scsi_eh_ready_after(scsi_cmnd *scmd)
{
	// An offline device counts as done too: its commands should leave the work list, and
	// scsi_eh_flush_done_q then fails them instead of retrying.
	return !scsi_device_online(scmd->device) || !scsi_eh_tur(scmd);
}

// A unit of shost that saw a reset: the unit attention it reports next is
// retried, not failed.
static void scsi_mark_reset_locked(Scsi_Host *shost, scsi_device *sdev) __requires(shost->host_lock)
{
	scsi_host_lock_held(sdev);	/* shost is its host */
	sdev->reset_seen = true;
	sdev->expect_unit_attention = true;
}

static void scsi_eh_mark_device(Scsi_Host *shost, unsigned int channel, unsigned int id, bool all_ids)
{
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_device *sdev;
	// The raw list is walked under the host lock without taking device references, so nothing in
	// this loop may sleep.
	list_for_each_entry(sdev, &shost->__devices, siblings) {
		if (sdev->channel == channel && (all_ids || sdev->id == id))
			scsi_mark_reset_locked(shost, sdev);
	}
	spin_unlock_irqrestore(shost->host_lock, flags);
}

static int scsi_try_to_abort_cmd(scsi_cmnd *scmd)
{
	const scsi_host_template *t = scmd->device->host->hostt;
	// A driver without the handler reports FAILED, and the caller goes on to something wider. The
	// reset functions below treat a missing handler alike.
	return t->eh_abort_handler ? t->eh_abort_handler(scmd) : FAILED;
}

static int scsi_try_bus_device_reset(scsi_cmnd *scmd)
{
	const scsi_host_template *t = scmd->device->host->hostt;
	int rtn = t->eh_device_reset_handler ? t->eh_device_reset_handler(scmd) : FAILED;
	// The marks are set only after a reset that worked, and the lock is taken only now, so the
	// driver's handler runs without it.
	if (rtn == SUCCESS) {
		Scsi_Host *shost = scmd->device->host;
		spin_guard_irqsave g(shost->host_lock);
		scsi_mark_reset_locked(shost, scmd->device);
	}
	return rtn;
}

static int scsi_try_target_reset(scsi_cmnd *scmd)
{
	Scsi_Host *shost = scmd->device->host;
	int rtn = shost->hostt->eh_target_reset_handler ? shost->hostt->eh_target_reset_handler(scmd) : FAILED;
	if (rtn == SUCCESS)
		scsi_eh_mark_device(shost, scmd->device->channel, scmd->device->id, false);
	return rtn;
}

static void scsi_eh_settle(Scsi_Host *shost)
{
	// Sleeps for BUS_RESET_SETTLE_TIME seconds unless the driver's template opts out, so no
	// spinlock may be held.
	if (!shost->hostt->skip_settle_delay)
		msleep(BUS_RESET_SETTLE_TIME * 1000);
}

static int scsi_try_bus_reset(scsi_cmnd *scmd)
{
	Scsi_Host *shost = scmd->device->host;
	if (eh_log(3))
		printk(KERN_INFO "%s: Snd Bus RST\n", "scsi_try_bus_reset");
	int rtn = shost->hostt->eh_bus_reset_handler ? shost->hostt->eh_bus_reset_handler(scmd) : FAILED;
	if (rtn == SUCCESS) {
		// The wait comes before the marking, which needs the spinlock. The id argument 0 is
		// ignored because all_ids is true.
		scsi_eh_settle(shost);
		scsi_eh_mark_device(shost, scmd->device->channel, 0, true);
	}
	return rtn;
}

static int scsi_try_host_reset(scsi_cmnd *scmd)
{
	Scsi_Host *shost = scmd->device->host;
	if (eh_log(3))
		printk(KERN_INFO "%s: Snd Host RST\n", "scsi_try_host_reset");
	int rtn = shost->hostt->eh_host_reset_handler ? shost->hostt->eh_host_reset_handler(scmd) : FAILED;
	if (rtn == SUCCESS) {
		scsi_eh_settle(shost);
		// last_channel is itself a valid channel, hence <=: with last_channel 1, channels 0 and 1
		// are marked.
		for (unsigned int c = 0; c <= shost->last_channel; c++)
			scsi_eh_mark_device(shost, c, 0, true);
	}
	return rtn;
}

// The handler's own command never came back: get it out of the driver by
// the smallest means that works.
static void scsi_eh_abort_own_cmnd(scsi_cmnd *scmd)
{
	// Goes from the narrowest means to the widest and stops at the first success, so other devices
	// are disturbed no more than needed. The last result is dropped, as nothing wider remains.
	if (scsi_try_to_abort_cmd(scmd) == SUCCESS)
		return;
	if (scsi_try_bus_device_reset(scmd) == SUCCESS)
		return;
	if (scsi_try_target_reset(scmd) == SUCCESS)
		return;
	if (scsi_try_bus_reset(scmd) == SUCCESS)
		return;
	(void)scsi_try_host_reset(scmd);
}

// Failed commands that came back without sense: ask for it, and finish
// those it explains. 1 when none is left to recover.
extern "C" int scsi_eh_get_sense(list_head *work_q, list_head *done_q)
{
	scsi_cmnd *scmd, *next;
	list_for_each_entry_safe(scmd, next, work_q, eh_entry) {
		// Timed-out commands are left to the abort step. The mask finds sense that is already
		// there: response codes such as 0x70 and 0x72 both pass it, a cleared buffer does not.
		if ((scmd->eh_eflags & SCSI_EH_CANCEL_CMD) || (scmd->sense_buffer[0] & 0x70) == 0x70)
			continue;
		bool verbose = eh_log(2);
		if (verbose) {
			const device *dev = &scmd->device->sdev_gendev;
			if (scmd->request && scmd->request->rq_disk)
				printk(KERN_INFO "%s %s: [%s] %s: requesting sense\n", dev_driver_string(dev), dev_name(dev),
				       scmd->request->rq_disk->disk_name, current->comm);
			else
				printk(KERN_INFO "%s %s: %s: requesting sense\n", dev_driver_string(dev), dev_name(dev),
				       current->comm);
		}
		// A null CDB with a sense length makes the prepare step build REQUEST SENSE, reading into
		// the command's own sense buffer.
		int rtn = scsi_send_eh_cmnd(scmd, nullptr, 0, 10 * HZ, SCSI_SENSE_BUFFERSIZE);
		if (rtn != SUCCESS)
			continue;
		if (verbose) {
			printk(KERN_INFO "sense requested for %p result %x\n", scmd, scmd->result);
			scsi_print_sense("bh", scmd);
		}
		// Judges the command's original result, which has been restored, together with the sense
		// just fetched. For SUCCESS the retries are used up on purpose, so that the flush finishes
		// the command and does not send it again.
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

// Timed-out commands: one the driver finished meanwhile counts as aborted.
// 1 when none is left to recover.
extern "C" int scsi_eh_abort_cmds(list_head *work_q, list_head *done_q)
{
	scsi_cmnd *scmd, *next;
	list_for_each_entry_safe(scmd, next, work_q, eh_entry) {
		if (!(scmd->eh_eflags & SCSI_EH_CANCEL_CMD))
			continue;
		if (eh_log(2))
			printk(KERN_INFO "%s: aborting cmd:0x%p\n", current->comm, scmd);
		// A serial number of 0 marks a command the driver no longer holds, so there is nothing to
		// abort. It may change while this runs, hence the single marked read.
		int rtn = READ_ONCE(scmd->serial_number) ? scsi_try_to_abort_cmd(scmd) : SUCCESS;
		if (rtn == SUCCESS) {
			// The abort is done, so the flag goes even if the device then fails its test; such a
			// command stays on work_q for the resets.
			scmd->eh_eflags &= ~SCSI_EH_CANCEL_CMD;
			if (scsi_eh_ready_after(scmd))
				scsi_eh_finish_cmd(scmd, done_q);
		} else if (eh_log(2)) {
			printk(KERN_INFO "%s: aborting cmd failed:0x%p\n", current->comm, scmd);
		}
	}
	return list_empty(work_q);
}

// Each command of sdev on the list goes to done_q.
static void scsi_eh_finish_device(scsi_device *sdev, list_head *work_q, list_head *done_q)
{
	scsi_cmnd *scmd, *next;
	list_for_each_entry_safe(scmd, next, work_q, eh_entry)
		if (scmd->device == sdev)
			scsi_eh_finish_cmd(scmd, done_q);
}

static scsi_cmnd *scsi_eh_first_of(scsi_device *sdev, list_head *work_q)
{
	scsi_cmnd *scmd;
	list_for_each_entry(scmd, work_q, eh_entry)
		if (scmd->device == sdev)
			return scmd;
	return nullptr;
}

static int scsi_eh_stu(Scsi_Host *shost, list_head *work_q, list_head *done_q)
{
	scsi_device *sdev;
	// The walk holds a reference on the current device and drops it when it moves on, so leaving
	// early must drop it by hand.
	shost_for_each_device(sdev, shost) {
		if (list_empty(work_q)) {
			scsi_device_put(sdev);	/* the walk's reference */
			break;
		}
		scsi_cmnd *stu = nullptr, *scmd;
		list_for_each_entry(scmd, work_q, eh_entry) {
			// Picks a command whose sense is valid and judged FAILED. Commands without sense give
			// no reason to try a start.
			if (scmd->device == sdev && (scmd->sense_buffer[0] & 0x70) == 0x70 && scsi_check_sense(scmd) == FAILED) {
				stu = scmd;
				break;
			}
		}
		if (!stu)
			continue;
		if (eh_log(3))
			printk(KERN_INFO "%s: Sending START_UNIT to sdev: 0x%p\n", current->comm, sdev);
		// One command speaks for its device: once the unit starts and answers, all of that
		// device's commands leave the work list together.
		if (!scsi_eh_try_stu(stu)) {
			if (scsi_eh_ready_after(stu))
				scsi_eh_finish_device(sdev, work_q, done_q);
		} else if (eh_log(3)) {
			printk(KERN_INFO "%s: START_UNIT failed to sdev: 0x%p\n", current->comm, sdev);
		}
	}
	return list_empty(work_q);
}

static int scsi_eh_bus_device_reset(Scsi_Host *shost, list_head *work_q, list_head *done_q)
{
	scsi_device *sdev;
	shost_for_each_device(sdev, shost) {
		if (list_empty(work_q)) {
			scsi_device_put(sdev);	/* the walk's reference */
			break;
		}
		// Any one command will do to carry the reset; a device with no command left on the list is
		// not reset.
		scsi_cmnd *bdr = scsi_eh_first_of(sdev, work_q);
		if (!bdr)
			continue;
		if (eh_log(3))
			printk(KERN_INFO "%s: Sending BDR sdev: 0x%p\n", current->comm, sdev);
		if (scsi_try_bus_device_reset(bdr) == SUCCESS) {
			if (scsi_eh_ready_after(bdr))
				scsi_eh_finish_device(sdev, work_q, done_q);
		} else if (eh_log(3)) {
			printk(KERN_INFO "%s: BDR failed sdev:0x%p\n", current->comm, sdev);
		}
	}
	return list_empty(work_q);
}

// Targets in increasing id order, each reset once.
static int scsi_eh_target_reset(Scsi_Host *, list_head *work_q, list_head *done_q)
{
	// Lower bound for the next target. With commands for ids 5, 2, 5 and 9 the rounds take 2, 5
	// and 9, even when a reset fails and its commands stay on the list.
	unsigned int id = 0;
	for (;;) {
		scsi_cmnd *tgtr = nullptr, *scmd, *next;
		list_for_each_entry(scmd, work_q, eh_entry)
			if (scmd->device->id >= id && (!tgtr || scmd->device->id < tgtr->device->id))
				tgtr = scmd;
		if (!tgtr)
			break;
		id = tgtr->device->id;
		if (eh_log(3))
			printk(KERN_INFO "%s: Sending target reset to target %d\n", current->comm, id);
		if (scsi_try_target_reset(tgtr) == SUCCESS) {
			// Each command is tested on its own, so those of a unit that does not answer stay for
			// the bus reset.
			list_for_each_entry_safe(scmd, next, work_q, eh_entry)
				if (scmd->device->id == id && scsi_eh_ready_after(scmd))
					scsi_eh_finish_cmd(scmd, done_q);
		} else if (eh_log(3)) {
			printk(KERN_INFO "%s: Target reset failed target: %d\n", current->comm, id);
		}
		// Adding one to the largest id would wrap to 0 and start the round over.
		if (id == ~0u)
			break;
		id++;
	}
	return list_empty(work_q);
}

static int scsi_eh_bus_reset(Scsi_Host *shost, list_head *work_q, list_head *done_q)
{
	// One reset per channel that still has a command waiting. The first such command carries it,
	// and afterwards each command on the channel is tested.
	for (unsigned int channel = 0; channel <= shost->last_channel; channel++) {
		if (list_empty(work_q))
			break;
		scsi_cmnd *chan = nullptr, *scmd, *next;
		list_for_each_entry(scmd, work_q, eh_entry) {
			if (scmd->device->channel == channel) {
				chan = scmd;
				break;
			}
		}
		if (!chan)
			continue;
		if (eh_log(3))
			printk(KERN_INFO "%s: Sending BRST chan: %d\n", current->comm, channel);
		if (scsi_try_bus_reset(chan) == SUCCESS) {
			list_for_each_entry_safe(scmd, next, work_q, eh_entry)
				if (scmd->device->channel == channel && scsi_eh_ready_after(scmd))
					scsi_eh_finish_cmd(scmd, done_q);
		} else if (eh_log(3)) {
			printk(KERN_INFO "%s: BRST failed chan: %d\n", current->comm, channel);
		}
	}
	return list_empty(work_q);
}

static int scsi_eh_host_reset(list_head *work_q, list_head *done_q)
{
	// list_first_entry on an empty list would give a pointer to no command, so this test must come
	// first.
	if (list_empty(work_q))
		return 1;
	auto *first = list_first_entry(work_q, scsi_cmnd, eh_entry);
	if (eh_log(3))
		printk(KERN_INFO "%s: Sending HRST\n", current->comm);
	if (scsi_try_host_reset(first) == SUCCESS) {
		scsi_cmnd *scmd, *next;
		// A command leaves if its device is offline, or starts and answers, or answers without a
		// start. The last test also serves units that may not be restarted, for which
		// scsi_eh_try_stu returns 1.
		list_for_each_entry_safe(scmd, next, work_q, eh_entry)
			if (!scsi_device_online(scmd->device) || (!scsi_eh_try_stu(scmd) && !scsi_eh_tur(scmd)) ||
			    !scsi_eh_tur(scmd))
				scsi_eh_finish_cmd(scmd, done_q);
	} else if (eh_log(3)) {
		printk(KERN_INFO "%s: HRST failed\n", current->comm);
	}
	return list_empty(work_q);
}

static void scsi_eh_offline_sdevs(list_head *work_q, list_head *done_q)
{
	scsi_cmnd *scmd, *next;
	list_for_each_entry_safe(scmd, next, work_q, eh_entry) {
		const device *dev = &scmd->device->sdev_gendev;
		printk(KERN_INFO "%s %s: Device offlined - not ready after error recovery\n", dev_driver_string(dev),
		       dev_name(dev));
		{
			// The lock covers the state change alone. The block must close before
			// scsi_eh_finish_cmd, which takes the same lock again.
			spin_guard_irqsave g(scmd->device->host->host_lock);
			(void)scsi_device_set_state(scmd->device, SDEV_OFFLINE);
		}
		scsi_eh_finish_cmd(scmd, done_q);
	}
}

// What get_sense and the aborts left climbs the ladder, one rung for all
// of them at a time; what even a host reset leaves goes offline.
extern "C" void scsi_eh_ready_devs(Scsi_Host *shost, list_head *work_q, list_head *done_q)
{
	// Each step returns 1 once work_q is empty, and the && chain then skips the wider ones. Going
	// offline is reached only when all five return 0.
	if (!scsi_eh_stu(shost, work_q, done_q) && !scsi_eh_bus_device_reset(shost, work_q, done_q) &&
	    !scsi_eh_target_reset(shost, work_q, done_q) && !scsi_eh_bus_reset(shost, work_q, done_q) &&
	    !scsi_eh_host_reset(work_q, done_q))
		scsi_eh_offline_sdevs(work_q, done_q);
}

static void scsi_eh_prt_fail_stats(Scsi_Host *shost, list_head *work_q)
{
	// The counts serve the log alone, so the walk over devices and commands is skipped when it
	// would not be printed.
	if (!eh_log(1))
		return;
	int total = 0, devices = 0;
	scsi_device *sdev;
	shost_for_each_device(sdev, shost) {
		int failed = 0, cancel = 0;
		scsi_cmnd *scmd;
		list_for_each_entry(scmd, work_q, eh_entry) {
			if (scmd->device != sdev)
				continue;
			if (scmd->eh_eflags & SCSI_EH_CANCEL_CMD)
				cancel++;
			else
				failed++;
		}
		if (!failed && !cancel)
			continue;
		if (eh_log(3))
			printk(KERN_INFO "%s %s: %s: cmds failed: %d, cancel: %d\n", dev_driver_string(&sdev->sdev_gendev),
			       dev_name(&sdev->sdev_gendev), "scsi_eh_prt_fail_stats", failed, cancel);
		total += failed + cancel;
		devices++;
	}
	if (eh_log(2))
		printk("Total of %d commands on %d devices require eh work\n", total, devices);
}

static void scsi_unjam_host(Scsi_Host *shost)
{
	LIST_HEAD(work);
	LIST_HEAD(done);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// Takes the whole queue in one go, after which work is private to this thread and needs no
	// lock. host_failed is not changed here; it falls as each command is finished.
	list_splice_init(&shost->eh_cmd_q, &work);
	spin_unlock_irqrestore(shost->host_lock, flags);
	scsi_eh_prt_fail_stats(shost, &work);
	// Both steps return 1 when nothing is left. The flush below runs in any case, since each step
	// may have moved commands to done.
	if (!scsi_eh_get_sense(&work, &done) && !scsi_eh_abort_cmds(&work, &done))
		scsi_eh_ready_devs(shost, &work, &done);
	scsi_eh_flush_done_q(&done);
}

static void scsi_eh_lock_done(request *rq, int) __requires(rq->q->queue_lock)
{
	// The block layer calls this with the queue lock held, so the form that expects the lock is
	// used. It drops the request that scsi_eh_lock_door allocated.
	__blk_put_request(rq->q, rq);
}

// A unit that was locked before the resets forgot it: lock it again,
// without waiting.
static void scsi_eh_lock_door(scsi_device *sdev)
{
	blkdev_queue *q = sdev->request_queue;
	if (!q)
		return;
	// May sleep for memory, so this runs in the thread without the host lock. If no request can be
	// had, the door just stays unlocked.
	request *rq = blk_get_request(q, READ, GFP_KERNEL);
	if (!rq)
		return;
	static const u8 cdb[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, SCSI_REMOVAL_PREVENT, 0};
	memcpy(rq->cmd, cdb, sizeof(cdb));
	rq->cmd_len = 6;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->cmd_flags |= REQ_QUIET;
	rq->timeout = 10 * HZ;
	rq->retries = 5;
	// The 1 puts the request at the head of the queue, ahead of waiting I/O. The callback frees
	// it, so rq must not be touched after this call.
	blk_execute_rq_nowait(q, nullptr, rq, 1, scsi_eh_lock_done);
}

static void scsi_restart_operations(Scsi_Host *shost)
{
	scsi_device *sdev;
	// The lock requests are queued before the host is set running, so they are already in place
	// when the held commands start to flow.
	shost_for_each_device(sdev, shost)
		if (scsi_device_online(sdev) && sdev->locked)
			scsi_eh_lock_door(sdev);
	if (eh_log(3))
		printk(KERN_INFO "%s: waking up host to restart\n", "scsi_restart_operations");
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// A host being removed refuses RUNNING, so CANCEL and then DEL are tried. If all three refuse,
	// the state is one recovery cannot have left from.
	if (scsi_host_set_state(shost, SHOST_RUNNING) && scsi_host_set_state(shost, SHOST_CANCEL))
		BUG_ON(scsi_host_set_state(shost, SHOST_DEL));
	shost->host_eh_scheduled = 0;
	spin_unlock_irqrestore(shost->host_lock, flags);
	// Comes after the state change, so that sleepers in scsi_block_when_processing_errors find the
	// host out of recovery when they test again.
	wake_up_all(&shost->host_wait);
	scsi_run_host_queues(shost);
}

// Work for the handler, and every command the driver still holds has failed.
static bool scsi_eh_wanted(Scsi_Host *shost)
{
	// Both counts are read under the host lock so that they belong together. A scheduled run with
	// no failed command needs host_busy to be 0.
	spin_guard_irqsave g(shost->host_lock);
	return (shost->host_failed || shost->host_eh_scheduled) && shost->host_failed == shost->host_busy;
}

static int scsi_error_handler(void *data)
{
	auto *shost = (Scsi_Host *)data;
	while (!kthread_should_stop()) {
		if (scsi_log_level(SCSI_LOG_ERROR) > 1 && !scsi_eh_wanted(shost))
			printk("Error handler scsi_eh_%d sleeping\n", shost->host_no);
		// The condition is tested again after each wakeup, so an early one does no harm. A signal
		// or a stop request goes back to the loop test.
		int r = wait_event_interruptible(shost->eh_wait, kthread_should_stop() || scsi_eh_wanted(shost));
		if (r || kthread_should_stop())
			continue;
		if (scsi_log_level(SCSI_LOG_ERROR) > 1)
			printk("Error handler scsi_eh_%d waking up\n", shost->host_no);
		// A transport with a strategy of its own recovers every command itself.
		if (shost->transportt && shost->transportt->eh_strategy)
			shost->transportt->eh_strategy(shost);
		else if (shost->hostt->eh_strategy_handler)
			shost->hostt->eh_strategy_handler(shost);
		else
			scsi_unjam_host(shost);
		// Runs after whichever strategy was used, as it is what takes the host out of recovery and
		// restarts its queues.
		scsi_restart_operations(shost);
	}
	if (scsi_log_level(SCSI_LOG_ERROR) > 1)
		printk("Error handler scsi_eh_%d exiting\n", shost->host_no);
	// With this cleared, scsi_eh_queue_locked refuses commands and scsi_eh_stop_thread has nothing
	// to stop.
	shost->ehandler = nullptr;
	return 0;
}

int scsi_eh_start_thread(Scsi_Host *shost)
{
	// kthread_run returns an error pointer, not null, on failure. Until ehandler is set below,
	// failed commands are not queued for recovery.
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

// The command made for a requested reset has no issuer, but a driver may still call its scsi_done
// pointer, so it needs a function that does nothing.
static void scsi_reset_provider_done_command(scsi_cmnd *) {}

// A kind that fails falls through to the next wider reset.
extern "C" int scsi_reset_provider(scsi_device *sdev, int flag)
{
	Scsi_Host *shost = sdev->host;
	scsi_cmnd *cmd = scsi_get_command(sdev, GFP_KERNEL);
	if (!cmd)
		return FAILED;
	// The command is never queued; it only tells the driver's reset handlers which device is
	// meant, so it has no CDB.
	cmd->scsi_done = scsi_reset_provider_done_command;
	cmd->cmd_len = 0;
	cmd->sc_data_direction = DMA_BIDIRECTIONAL;
	unsigned long flags;
	// Counted: two users may reset at once, and the host stays held until
	// the last of them is done.
	spin_lock_irqsave(shost->host_lock, flags);
	shost->tmf_active++;
	spin_unlock_irqrestore(shost->host_lock, flags);
	int rtn = FAILED;
	// The flag picks the starting point: SCSI_TRY_RESET_BUS tries the bus and then the host, and
	// leaves out the device and target resets.
	switch (flag) {
	case SCSI_TRY_RESET_DEVICE:
		rtn = scsi_try_bus_device_reset(cmd);
		if (rtn == SUCCESS)
			break;
		[[fallthrough]];
	case SCSI_TRY_RESET_TARGET:
		rtn = scsi_try_target_reset(cmd);
		if (rtn == SUCCESS)
			break;
		[[fallthrough]];
	case SCSI_TRY_RESET_BUS:
		rtn = scsi_try_bus_reset(cmd);
		if (rtn == SUCCESS)
			break;
		[[fallthrough]];
	case SCSI_TRY_RESET_HOST:
		rtn = scsi_try_host_reset(cmd);
		break;
	default:
		rtn = FAILED;
	}
	spin_lock_irqsave(shost->host_lock, flags);
	// Dropped on each path, failed or unknown kinds included; otherwise the host would stay held.
	// The wakeup and queue run below must follow it to have an effect.
	shost->tmf_active--;
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (eh_log(3))
		printk(KERN_INFO "%s: waking up host to restart after TMF\n", "scsi_reset_provider");
	wake_up_all(&shost->host_wait);
	scsi_run_host_queues(shost);
	scsi_put_command(cmd);
	return rtn;
}

// A host driver that reset a bus or a target on its own says so: the
// units behind it will report the reset and are not to be failed for it.
extern "C" void scsi_report_bus_reset(Scsi_Host *shost, int channel)
{
	scsi_device *sdev;
	// Takes no lock itself: the caller must hold the host lock, which both the device list and the
	// marking need.
	list_for_each_entry(sdev, &shost->__devices, siblings) {
		if ((int)sdev->channel == channel)
			scsi_mark_reset_locked(shost, sdev);
	}
}

extern "C" void scsi_report_device_reset(Scsi_Host *shost, int channel, int target)
{
	scsi_device *sdev;
	list_for_each_entry(sdev, &shost->__devices, siblings) {
		// The device's numbers are unsigned and the arguments are int, so the casts keep the
		// comparison signed. All LUNs of the target are marked.
		if ((int)sdev->channel == channel && (int)sdev->id == target)
			scsi_mark_reset_locked(shost, sdev);
	}
}
