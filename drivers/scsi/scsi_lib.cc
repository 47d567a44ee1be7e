// Commands: allocation, dispatch to the host driver, completion, time-outs
// and the decision over each result.
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/mutex.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/workqueue.h"
#include "scsi_priv.h"
#include "scsi_sgpool.h"

// Finished commands wait here for process context, where the disposition
// is decided and the issuer's completion runs.
static DEFINE_SPINLOCK(scsi_done_lock);
static LIST_HEAD(scsi_done_q);
static void scsi_done_work_fn(work_item *);
static DECLARE_WORK(scsi_done_work, scsi_done_work_fn);

// Completions and refused commands sent again run on a queue of their own:
// on the shared one they would wait behind a work item that is itself
// waiting for a SCSI command (a unit's "delete" flushing its disk's cache).
static workqueue *scsi_wq;

extern "C" int scsi_init_wq(void)
{
	scsi_wq = create_workqueue("scsi_wq");
	return scsi_wq ? 0 : -ENOMEM;
}

extern "C" void scsi_exit_wq(void)
{
	destroy_workqueue(scsi_wq);
	scsi_wq = nullptr;
}
static void scsi_backoff_work_fn(work_item *);

static void scsi_cmd_init(scsi_cmnd *cmd, scsi_device *sdev)
{
	cmd->device = sdev;
	cmd->jiffies_at_alloc = jiffies;
	cmd->sc_data_direction = DMA_NONE;
	cmd->timeout_per_command = sdev->timeout ? sdev->timeout : 30 * HZ;
	INIT_LIST_HEAD(&cmd->list);
	INIT_LIST_HEAD(&cmd->eh_entry);
	init_timer(&cmd->eh_timeout);
	INIT_DELAYED_WORK(&cmd->backoff_work, scsi_backoff_work_fn);
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

extern "C" scsi_cmnd *scsi_get_command(scsi_device *sdev, gfp_t gfp)
{
	Scsi_Host *shost = sdev->host;
	unsigned long flags;
	// The command holds the device until it is put.
	scsi_device_hold(sdev);
	scsi_cmnd *cmd = __scsi_get_command(shost, gfp);
	if (!cmd) {
		scsi_device_put(sdev);
		return nullptr;
	}
	scsi_cmd_init(cmd, sdev);
	spin_lock_irqsave(&sdev->list_lock, flags);
	list_add_tail(&cmd->device_link, &sdev->cmd_list);
	spin_unlock_irqrestore(&sdev->list_lock, flags);
	return cmd;
}

extern "C" void scsi_put_command(scsi_cmnd *cmd)
{
	scsi_device *sdev = cmd->device;
	unsigned long flags;
	spin_lock_irqsave(&sdev->list_lock, flags);
	BUG_ON(list_empty(&cmd->device_link));
	list_del_init(&cmd->device_link);
	spin_unlock_irqrestore(&sdev->list_lock, flags);
	__scsi_put_command(sdev->host, cmd, &sdev->sdev_gendev);
	scsi_device_put(sdev);
}

// The command is ours now: its disposition is decided in process context.
static void scsi_done_queue(scsi_cmnd *cmd)
{
	unsigned long flags;
	spin_lock_irqsave(&scsi_done_lock, flags);
	list_add_tail(&cmd->list, &scsi_done_q);
	spin_unlock_irqrestore(&scsi_done_lock, flags);
	queue_work(scsi_wq, &scsi_done_work);
}

static void scsi_times_out(unsigned long data)
{
	auto *cmd = (scsi_cmnd *)data;
	if (test_and_set_bit(0, &cmd->state))
		return;		/* completed first */
	scsi_log_completion(cmd, TIMEOUT_ERROR);
	if (scsi_eh_scmd_add(cmd, SCSI_EH_CANCEL_CMD))
		return;
	scsi_finish_timed_out(cmd);
}

// A claimed command no handler will recover (none, or the host is going
// away): it finishes as timed out rather than waiting for ever.
void scsi_finish_timed_out(scsi_cmnd *cmd)
{
	set_host_byte(cmd, DID_TIME_OUT);
	scsi_done_queue(cmd);
}

// The driver's completion: any context, the host lock may be held.
static void scsi_done(scsi_cmnd *cmd)
{
	if (test_and_set_bit(0, &cmd->state)) {
		// The time-out owns it; the handler need not abort what is done.
		WRITE_ONCE(cmd->serial_number, 0);
		return;
	}
	del_timer(&cmd->eh_timeout);
	scsi_done_queue(cmd);
}

// A command that never reached the driver finishes with its result as it is.
void scsi_complete_unsent(scsi_cmnd *cmd)
{
	cmd->state = SCSI_CMD_UNSENT;
	cmd->serial_number = 0;
	scsi_done(cmd);
}

// One step of the unit's back-off: as long as an unplug delay of its queue.
static unsigned long scsi_backoff_step_delay(const scsi_device *sdev)
{
	const blkdev_queue *q = sdev->request_queue;
	return q && q->unplug_delay ? q->unplug_delay : msecs_to_jiffies(3);
}

// Caller holds the host lock. 0 when the driver took the command (or it
// finished at once), else the reason it waits on the host's pending list.
// With to_queue, a host's or target's refusal is not kept there: the
// caller puts the request back in its queue, where the back-off holds it.
static int scsi_dispatch_cmd_locked(Scsi_Host *shost, scsi_cmnd *cmd, bool to_queue = false)
	__requires(shost->host_lock)
{
	scsi_device *sdev = cmd->device;
	scsi_host_lock_held(sdev); // shost is its host
	scsi_target *starget = sdev->sdev_target;
	// A host being removed still takes commands: its disks flush their caches
	// on the way out.
	if (sdev->sdev_state == SDEV_OFFLINE || sdev->sdev_state == SDEV_DEL || shost->shost_state == SHOST_DEL) {
		cmd->result = DID_NO_CONNECT << 16;
		scsi_complete_unsent(cmd);
		return 0;
	}
	// Tested here, under the lock the block moves the state under: once
	// the block returns the driver gets nothing more for the unit. The
	// command waits (in its queue, or on the pending list) for the unblock.
	if (scsi_device_blocked_state(sdev)) {
		if (!to_queue)
			list_add_tail(&cmd->list, &shost->pending);
		if (scsi_log_level(SCSI_LOG_MLQUEUE) > 3)
			printk("queuecommand : device blocked \n");
		return SCSI_MLQUEUE_DEVICE_BLOCKED;
	}
	if (scsi_host_in_recovery(shost) || (shost->can_queue > 0 && (int)shost->host_busy >= shost->can_queue)) {
		if (!to_queue)
			list_add_tail(&cmd->list, &shost->pending);
		return SCSI_MLQUEUE_HOST_BUSY;
	}
	cmd->state = 0;
	cmd->result = 0;
	cmd->serial_number = shost->next_serial++;
	if (!cmd->serial_number)
		cmd->serial_number = shost->next_serial++;
	shost->host_busy++;
	sdev->device_busy++;
	if (starget)
		scsi_target_busy(shost, starget)++;
	cmd->eh_timeout.data = (unsigned long)cmd;
	cmd->eh_timeout.function = scsi_times_out;
	mod_timer(&cmd->eh_timeout, jiffies + cmd->timeout_per_command);
	cmd->scsi_done = scsi_done;
	int rtn = shost->hostt->queuecommand(cmd, scsi_done);
	if (rtn) {
		// Busy: the command waits for the next completion on this host,
		// or for its back-off when none is outstanding.
		del_timer(&cmd->eh_timeout);
		shost->host_busy--;
		sdev->device_busy--;
		if (starget)
			scsi_target_busy(shost, starget)--;
		if (rtn != SCSI_MLQUEUE_DEVICE_BUSY && rtn != SCSI_MLQUEUE_TARGET_BUSY)
			rtn = SCSI_MLQUEUE_HOST_BUSY;
		if (rtn == SCSI_MLQUEUE_DEVICE_BUSY)
			scsi_device_backoff_start(sdev);
		else if (rtn == SCSI_MLQUEUE_HOST_BUSY)
			shost->blocked_count = shost->blocked_reset_value;
		else if (starget)
			scsi_target_blocked(shost, starget) = starget->blocked_reset_value;
		if (!(to_queue && (rtn == SCSI_MLQUEUE_HOST_BUSY || (rtn == SCSI_MLQUEUE_TARGET_BUSY && starget)))) {
			list_add_tail(&cmd->list, &shost->pending);
			// With nothing outstanding no completion will send it again:
			// the refusal's back-off does.
			if (!shost->host_busy) {
				unsigned int steps = rtn == SCSI_MLQUEUE_DEVICE_BUSY ? sdev->blocked_reset_value
						     : rtn == SCSI_MLQUEUE_HOST_BUSY ? shost->blocked_reset_value
						     : starget ? starget->blocked_reset_value : 1;
				unsigned long delay = (steps ? steps : 1) * scsi_backoff_step_delay(sdev);
				get_device(&shost->shost_gendev);
				if (!queue_delayed_work(scsi_wq, &shost->pending_work, delay))
					put_device(&shost->shost_gendev);
			}
		}
		if (scsi_log_level(SCSI_LOG_MLQUEUE) > 3)
			printk("queuecommand : request rejected\n");
	}
	return rtn;
}

static int scsi_dispatch(scsi_cmnd *cmd, bool to_queue)
{
	scsi_device *sdev = cmd->device;
	Scsi_Host *shost = sdev->host;
	bool log = scsi_log_level(SCSI_LOG_MLQUEUE) > 3;
	int rtn = 0;
	sdev->iorequest_cnt++;
	if (scsi_device_state_hint(sdev) == SDEV_DEL) {
		cmd->result = DID_NO_CONNECT << 16;
		scsi_complete_unsent(cmd);
		goto out;
	}
	// Units before SCSI-3 take their LUN in the CDB as well.
	if (sdev->scsi_level > 0 && sdev->scsi_level <= 3)
		cmd->cmnd[1] = (u8)((cmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0));
	if (shost->reset_pending) {
		unsigned long settle = shost->last_reset + 2 * HZ;
		while (time_before(jiffies, settle))
			mdelay(1);
		shost->reset_pending = 0;
	}
	scsi_log_send(cmd);
	if (cmd->cmd_len > shost->max_cmd_len) {
		if (log)
			printk("queuecommand : command too long. cdb_size=%d host->max_cmd_len=%d\n", cmd->cmd_len,
			       shost->max_cmd_len);
		cmd->result = DID_ABORT << 16;
		scsi_complete_unsent(cmd);
		goto out;
	}
	{
		spin_guard_irqsave g(shost->host_lock);
		rtn = scsi_dispatch_cmd_locked(shost, cmd, to_queue);
	}
out:
	if (log)
		printk("leaving scsi_dispatch_cmnd()\n");
	return rtn;
}

// A command held back for its blocked unit waits for the unblock: taken.
extern "C" int scsi_dispatch_cmd(scsi_cmnd *cmd)
{
	int rtn = scsi_dispatch(cmd, false);
	return rtn == SCSI_MLQUEUE_DEVICE_BLOCKED ? 0 : rtn;
}

// The first command on the pending list whose unit is not blocked: those
// of a blocked unit must not hold back the other units' behind them.
static scsi_cmnd *scsi_first_sendable_pending(Scsi_Host *shost) __requires(shost->host_lock)
{
	scsi_cmnd *cmd;
	list_for_each_entry(cmd, &shost->pending, list) {
		scsi_host_lock_held(cmd->device); // shost is its host
		if (!scsi_device_blocked_state(cmd->device))
			return cmd;
	}
	return nullptr;
}

// Caller holds the host lock: resend what the driver refused.
void scsi_run_host_pending_locked(Scsi_Host *shost)
{
	while (!scsi_host_in_recovery(shost)) {
		scsi_cmnd *cmd = scsi_first_sendable_pending(shost);
		if (!cmd)
			break;
		list_del_init(&cmd->list);
		if (scsi_dispatch_cmd_locked(shost, cmd))
			break;
	}
}

// A unit leaves its blocked state: what waited for it on the pending list
// goes now, not at the next completion, which may never come.
void scsi_kick_host_pending(Scsi_Host *shost)
{
	if (list_empty(&shost->pending))
		return;
	get_device(&shost->shost_gendev);
	if (!queue_delayed_work(scsi_wq, &shost->pending_work, 0))
		put_device(&shost->shost_gendev);
}

// The host's refused commands, sent again after their back-off.
void scsi_host_pending_work_fn(work_item *work)
{
	auto *shost = container_of(work, Scsi_Host, pending_work.work);
	{
		spin_guard_irqsave g(shost->host_lock);
		scsi_run_host_pending_locked(shost);
	}
	put_device(&shost->shost_gendev);
}

extern "C" int scsi_execute_async_cmd(scsi_cmnd *cmd)
{
	if (!cmd->cmd_len || cmd->cmd_len > MAX_COMMAND_SIZE)
		return -EINVAL;
	Scsi_Host *shost = cmd->device->host;
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	scsi_set_resid(cmd, 0);
	(void)shost;
	// A refused command waits on the host's pending list; it is not lost.
	(void)scsi_dispatch(cmd, false);
	return 0;
}

// The request function's dispatch: 0, or SCSI_MLQUEUE_HOST_BUSY or
// SCSI_MLQUEUE_TARGET_BUSY when the command was refused, or
// SCSI_MLQUEUE_DEVICE_BLOCKED when its unit is blocked, and its request is
// to go back in the queue.
int scsi_dispatch_from_queue(scsi_cmnd *cmd)
{
	if (!cmd->cmd_len || cmd->cmd_len > MAX_COMMAND_SIZE)
		return -EINVAL;
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	scsi_set_resid(cmd, 0);
	int rtn = scsi_dispatch(cmd, true);
	if (rtn == SCSI_MLQUEUE_HOST_BUSY || rtn == SCSI_MLQUEUE_DEVICE_BLOCKED ||
	    (rtn == SCSI_MLQUEUE_TARGET_BUSY && cmd->device->sdev_target))
		return rtn;
	return 0;
}

// A look without the host lock, so that completions on a host that never
// backed off do not take it: a back-off begun after the look ends with the
// next completion.
static bool scsi_host_backing_off(Scsi_Host *shost) __no_lock_analysis { return READ_ONCE(shost->blocked_count); }

static bool scsi_target_backing_off(scsi_target *starget) __no_lock_analysis
{
	return READ_ONCE(starget->blocked_count);
}

// The host's and the target's back-off end.
static void scsi_host_clear_blocked(Scsi_Host *shost, scsi_target *starget)
{
	if (!scsi_host_backing_off(shost) && !(starget && scsi_target_backing_off(starget)))
		return;
	spin_guard_irqsave g(shost->host_lock);
	shost->blocked_count = 0;
	if (starget)
		scsi_target_blocked(shost, starget) = 0;
}

// Process context: give the finished command to its issuer.
extern "C" void scsi_finish_command(scsi_cmnd *cmd)
{
	scsi_device *sdev = cmd->device;
	// Something came back: whoever said it was busy is not any more.
	scsi_host_clear_blocked(sdev->host, sdev->sdev_target);
	scsi_device_backoff_end(sdev);
	if ((cmd->sense_buffer[0] & 0x70) == 0x70)
		cmd->result |= DRIVER_SENSE << 24;
	if (scsi_log_level(SCSI_LOG_MLCOMPLETE) > 4)
		printk(KERN_INFO "%s %s: Notifying upper driver of completion (result %x)\n",
		       dev_driver_string(&sdev->sdev_gendev), dev_name(&sdev->sdev_gendev), cmd->result);
	if (cmd->result)
		cmd->device->ioerr_cnt++;
	cmd->device->iodone_cnt++;
	if (cmd->end_io)
		cmd->end_io(cmd);
}

// A command the driver gave back: the counts drop and a handler waiting
// for the host to go quiet may now run.
extern "C" void scsi_device_unbusy(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	spin_guard_irqsave g(shost->host_lock);
	shost->host_busy--;
	if (scsi_target *starget = sdev->sdev_target)
		scsi_target_busy(shost, starget)--;
	if (unlikely(scsi_host_in_recovery(shost) && (shost->host_failed || shost->host_eh_scheduled)))
		scsi_eh_wakeup(shost);
	scsi_host_lock_held(sdev);
	sdev->device_busy--;
}

static void scsi_release_busy(scsi_cmnd *cmd)
{
	scsi_device_unbusy(cmd->device);
	Scsi_Host *shost = cmd->device->host;
	spin_guard_irqsave g(shost->host_lock);
	scsi_run_host_pending_locked(shost);
}

bool scsi_host_is_busy(const Scsi_Host *shost)
{
	return (shost->can_queue > 0 && (int)shost->host_busy >= shost->can_queue) || shost->blocked_count ||
	       scsi_host_self_blocked(shost);
}

bool scsi_target_is_busy(const Scsi_Host *shost, scsi_target *starget)
{
	if (!starget)
		return false;
	return (starget->can_queue > 0 && scsi_target_busy(shost, starget) >= starget->can_queue) ||
	       scsi_target_blocked(shost, starget);
}

// Devices that found their target busy get their turn once it is not;
// those whose target still is keep their place.
static void scsi_run_starved(Scsi_Host *shost)
{
	LIST_HEAD(starved);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	list_splice_init(&shost->starved_devices, &starved);
	while (!list_empty(&starved)) {
		if (scsi_host_is_busy(shost))
			break;
		auto *sdev = list_first_entry(&starved, scsi_device, starved_entry);
		if (scsi_target_is_busy(shost, sdev->sdev_target)) {
			list_move_tail(&sdev->starved_entry, &shost->starved_devices);
			continue;
		}
		list_del_init(&sdev->starved_entry);
		// On the list it is alive; the reference keeps it so unlocked.
		scsi_device_ref_locked(shost, sdev);
		spin_unlock_irqrestore(shost->host_lock, flags);
		if (blkdev_queue *q = sdev->request_queue)
			blk_run_queue(q);
		scsi_device_put(sdev);
		spin_lock_irqsave(shost->host_lock, flags);
	}
	list_splice(&starved, &shost->starved_devices);
	spin_unlock_irqrestore(shost->host_lock, flags);
}

// A target that takes one unit at a time: this device's queue goes
// first, and when it sends nothing the target's other units get a turn.
static void scsi_run_single_lun(blkdev_queue *q, scsi_device *current_sdev)
{
	Scsi_Host *shost = current_sdev->host;
	scsi_target *starget = current_sdev->sdev_target;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_target_active(shost, starget) = nullptr;
	spin_unlock_irqrestore(shost->host_lock, flags);
	blk_run_queue(q);
	// The others in batches, each held while the host lock is dropped.
	constexpr int BATCH = 8;
	for (int skip = 0;; skip += BATCH) {
		scsi_device *batch[BATCH];
		int n = 0, seen = 0;
		scsi_device *sdev;
		spin_lock_irqsave(shost->host_lock, flags);
		if (scsi_target_active(shost, starget)) {
			spin_unlock_irqrestore(shost->host_lock, flags);
			return;
		}
		list_for_each_entry(sdev, &shost->__devices, siblings) {
			scsi_host_lock_held(sdev); // shost is its host
			if (sdev == current_sdev || sdev->sdev_target != starget || sdev->sdev_state == SDEV_DEL)
				continue;
			if (seen++ < skip)
				continue;
			scsi_device_ref_locked(shost, sdev);
			batch[n++] = sdev;
			if (n == BATCH)
				break;
		}
		spin_unlock_irqrestore(shost->host_lock, flags);
		for (int i = 0; i < n; i++) {
			if (!scsi_target_active_hint(starget) && batch[i]->request_queue)
				blk_run_queue(batch[i]->request_queue);
			scsi_device_put(batch[i]);
		}
		if (n < BATCH)
			return;
	}
}

// The host's refused commands first, then the devices kept waiting by a
// busy target, then the device's own queue.
extern "C" void scsi_run_queue(blkdev_queue *q)
{
	auto *sdev = (scsi_device *)q->queuedata;
	if (sdev) {
		Scsi_Host *shost = sdev->host;
		unsigned long flags;
		if (sdev->sdev_target && sdev->sdev_target->single_lun)
			scsi_run_single_lun(q, sdev);
		spin_lock_irqsave(shost->host_lock, flags);
		scsi_run_host_pending_locked(shost);
		bool starved = !list_empty(&shost->starved_devices);
		spin_unlock_irqrestore(shost->host_lock, flags);
		if (starved)
			scsi_run_starved(shost);
	}
	blk_run_queue(q);
}

extern "C" void scsi_run_host_queues(Scsi_Host *shost)
{
	scsi_device *sdev;
	shost_for_each_device(sdev, shost)
		if (sdev->request_queue)
			scsi_run_queue(sdev->request_queue);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_run_host_pending_locked(shost);
	spin_unlock_irqrestore(shost->host_lock, flags);
}

static void scsi_requeue(scsi_cmnd *cmd)
{
	Scsi_Host *shost = cmd->device->host;
	spin_guard_irqsave g(shost->host_lock);
	scsi_dispatch_cmd_locked(shost, cmd);
}

// A command to be sent again: back to the head of its queue, so that a
// unit blocked or stopped meanwhile holds it, or, sent past the queue,
// straight to the host.
static void scsi_retry(scsi_cmnd *cmd)
{
	if (!scsi_queue_retry(cmd, SCSI_MLQUEUE_EH_RETRY))
		scsi_requeue(cmd);
}

// A command sent past the queue that the unit answered busy: no plugged
// queue holds it back, so it waits out the unit's back-off here, a step
// each delay while the unit has nothing outstanding, and goes when the
// count is spent or a completion ended it.
static void scsi_backoff_work_fn(work_item *work)
{
	auto *cmd = container_of(work, scsi_cmnd, backoff_work.work);
	scsi_device *sdev = cmd->device;
	if (scsi_device_blocked(sdev) && (scsi_device_busy_snapshot(sdev) || scsi_device_backoff_step(sdev))) {
		queue_delayed_work(scsi_wq, &cmd->backoff_work, scsi_backoff_step_delay(sdev));
		return;
	}
	scsi_requeue(cmd);
}

static void scsi_softirq_done(scsi_cmnd *cmd)
{
	// A time-out running on another processor must be over before the issuer frees the command.
	del_timer_sync(&cmd->eh_timeout);
	// Not by its serial: a driver that finishes a command after its time-out
	// clears that, and the command still holds its place in the counts.
	if (cmd->state & SCSI_CMD_UNSENT) {
		// Finished before it reached the driver.
		scsi_finish_command(cmd);
		return;
	}
	int disposition = scsi_disposition_in_time(cmd, scsi_decide_disposition(cmd), jiffies);
	scsi_log_completion(cmd, disposition);
	switch (disposition) {
	case NEEDS_RETRY:
	case ADD_TO_MLQUEUE:
		scsi_release_busy(cmd);
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		// A busy unit is given its back-off before it is asked again.
		if (disposition == ADD_TO_MLQUEUE) {
			if (scsi_queue_retry(cmd, SCSI_MLQUEUE_DEVICE_BUSY))
				return;
			scsi_device_backoff_start(cmd->device);
			queue_delayed_work(scsi_wq, &cmd->backoff_work, scsi_backoff_step_delay(cmd->device));
			return;
		}
		scsi_retry(cmd);
		return;
	case FAILED:
		if (scsi_eh_scmd_add(cmd, 0))
			return;
		[[fallthrough]];
	default:
		scsi_release_busy(cmd);
		scsi_finish_command(cmd);
	}
}

static void scsi_done_work_fn(work_item *)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&scsi_done_lock, flags);
		scsi_cmnd *cmd = list_empty(&scsi_done_q) ? nullptr : list_first_entry(&scsi_done_q, scsi_cmnd, list);
		if (cmd)
			list_del_init(&cmd->list);
		spin_unlock_irqrestore(&scsi_done_lock, flags);
		if (!cmd)
			return;
		scsi_softirq_done(cmd);
	}
}

// The midlayer's own finish for a command the EH gave up or retried.
void scsi_eh_finish_for_issuer(scsi_cmnd *cmd, bool retry)
{
	scsi_release_busy(cmd);
	if (retry) {
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		scsi_retry(cmd);
	} else {
		scsi_finish_command(cmd);
	}
}

namespace {
struct sync_wait {
	completion done;
};
}

static void scsi_sync_end_io(scsi_cmnd *cmd)
{
	complete(&((sync_wait *)cmd->end_io_data)->done);
}

extern "C" int scsi_execute(scsi_device *sdev, const u8 *cmd, dma_data_direction data_direction, void *buffer,
			    unsigned int bufflen, u8 *sense, int timeout, int retries, int flags, int *resid)
{
	scsi_cmnd *scmd = scsi_get_command(sdev, GFP_KERNEL);
	if (!scmd)
		return -ENOMEM;
	sync_wait w;
	init_completion(&w.done);
	unsigned int cdb_len = COMMAND_SIZE(cmd[0]);
	memcpy(scmd->cmnd, cmd, cdb_len);
	scmd->cmd_len = (unsigned short)cdb_len;
	scmd->sc_data_direction = bufflen ? data_direction : DMA_NONE;
	if (scsi_sdb_map_kern(&scmd->sdb, buffer, bufflen, GFP_KERNEL)) {
		scsi_put_command(scmd);
		return DRIVER_ERROR << 24;
	}
	scmd->allowed = retries;
	if (timeout)
		scmd->timeout_per_command = timeout;
	scmd->end_io = scsi_sync_end_io;
	scmd->end_io_data = &w;
	(void)flags;
	int err = scsi_execute_async_cmd(scmd);
	if (err) {
		scsi_free_sgtable(&scmd->sdb);
		scsi_put_command(scmd);
		return err;
	}
	wait_for_completion(&w.done);
	int result = scmd->result;
	int left = scsi_get_resid(scmd);
	// What the device did not send must not look like data.
	if (left > 0 && (unsigned int)left <= bufflen)
		memset((u8 *)buffer + bufflen - left, 0, left);
	if (sense)
		memcpy(sense, scmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
	if (resid)
		*resid = left;
	scsi_free_sgtable(&scmd->sdb);
	scsi_put_command(scmd);
	return result;
}

extern "C" int scsi_execute_req(scsi_device *sdev, const u8 *cmd, dma_data_direction data_direction, void *buffer,
				unsigned int bufflen, scsi_sense_hdr *sshdr, int timeout, int retries, int *resid)
{
	u8 *sense = nullptr;
	if (sshdr) {
		sense = (u8 *)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
		if (!sense)
			return DRIVER_ERROR << 24;
	}
	int result = scsi_execute(sdev, cmd, data_direction, buffer, bufflen, sense, timeout, retries, 0, resid);
	if (sshdr)
		(void)scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, sshdr);
	kfree(sense);
	return result;
}

// INQUIRY for one page of vital product data: 0, -EIO for an answer about
// another page, or the command's result.
static int scsi_vpd_inquiry(scsi_device *sdev, u8 *buffer, u8 page, unsigned int len)
{
	const u8 cdb[6] = {INQUIRY, 0x01, page, (u8)(len >> 8), (u8)len, 0};
	memset(buffer, 0, len);
	int result = scsi_execute_req(sdev, cdb, DMA_FROM_DEVICE, buffer, len, nullptr, 30 * HZ, 3, nullptr);
	if (result)
		return result;
	return buffer[1] == page ? 0 : -EIO;
}

// A copy of the page (the caller frees it), or none when the device lists no such page.
extern "C" u8 *scsi_get_vpd_page(scsi_device *sdev, u8 page)
{
	unsigned int len = 255;
	auto *buf = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!buf)
		return nullptr;
	if (scsi_vpd_inquiry(sdev, buf, 0, len))
		goto fail;
	if (page == 0)
		return buf;
	{
		bool listed = false;
		for (unsigned int i = 0; i < buf[3] && 4 + i < len; i++)
			if (buf[4 + i] == page) {
				listed = true;
				break;
			}
		if (!listed)
			goto fail;
	}
	if (scsi_vpd_inquiry(sdev, buf, page, len))
		goto fail;
	if (unsigned int full = ((unsigned int)buf[2] << 8 | buf[3]) + 4; full > len) {
		kfree(buf);
		len = full;
		buf = (u8 *)kmalloc(len, GFP_KERNEL);
		if (!buf)
			return nullptr;
		if (scsi_vpd_inquiry(sdev, buf, page, len))
			goto fail;
	}
	return buf;
fail:
	kfree(buf);
	return nullptr;
}
