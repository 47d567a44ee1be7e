// A device's block request queue: requests become commands (file-system
// ones through the bound upper driver's prepare function, pass-through ones
// here), go to the host, and finish their request with the good bytes.
// Commands carry the request's pages as scatter-gather tables.
#include "vorix/backing-dev.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/scatterlist.h"
#include "asm/irqflags.h"
#include "vorix/scsi_eh.h"
#include "vorix/kobject.h"
#include "vorix/workqueue.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "scsi_priv.h"
#include "scsi_sgpool.h"

#define SD_REQUEUE_LIMIT 5
#define SCSI_BUG_ADDRESS "scsi-maintainers@vorix.invalid"

// A bidirectional command's from-device half lives with the partner request.
static bool scsi_bidi_cmnd(const scsi_cmnd *cmd)
{
	return cmd->request && blk_bidi_rq(cmd->request) && cmd->request->next_rq->special;
}

static scsi_data_buffer *scsi_in(scsi_cmnd *cmd)
{
	return scsi_bidi_cmnd(cmd) ? (scsi_data_buffer *)cmd->request->next_rq->special : &cmd->sdb;
}

extern "C" void __scsi_release_buffers(scsi_cmnd *cmd, int do_bidi_check)
{
	if (cmd->sdb.table.entry_count)
		scsi_free_sgtable(&cmd->sdb);
	memset(&cmd->sdb, 0, sizeof(cmd->sdb));
	if (do_bidi_check && scsi_bidi_cmnd(cmd)) {
		auto *bidi_sdb = (scsi_data_buffer *)cmd->request->next_rq->special;
		scsi_free_sgtable(bidi_sdb);
		kmem_cache_free(scsi_sdb_cache, bidi_sdb);
		cmd->request->next_rq->special = nullptr;
	}
	if (cmd->prot_sdb) {
		if (cmd->prot_sdb->table.entry_count)
			scsi_free_sgtable(cmd->prot_sdb);
		kmem_cache_free(scsi_sdb_cache, cmd->prot_sdb);
		cmd->prot_sdb = nullptr;
	}
}

// The tables; the command itself stays with the request.
extern "C" void scsi_release_buffers(scsi_cmnd *cmd)
{
	__scsi_release_buffers(cmd, 1);
}

static void scsi_release_rq_cmd(request *rq)
{
	auto *cmd = (scsi_cmnd *)rq->special;
	if (!cmd)
		return;
	scsi_release_buffers(cmd);
	scsi_put_command(cmd);
	rq->special = nullptr;
}

static void scsi_blk_end_io(scsi_cmnd *cmd);

// The request's command, or a new one (atomic: none defers the request).
extern "C" scsi_cmnd *scsi_get_cmd_from_req(scsi_device *sdev, request *rq)
{
	auto *cmd = (scsi_cmnd *)rq->special;
	if (!cmd) {
		cmd = scsi_get_command(sdev, GFP_ATOMIC);
		if (!cmd)
			return nullptr;
		rq->special = cmd;
	}
	cmd->request = rq;
	cmd->end_io = scsi_blk_end_io;
	cmd->end_io_data = rq;
	// Once: the timeout file may write 0 between a test and a second read.
	if (unsigned int timeout = blk_rq_timeout_hint(rq->q))
		cmd->timeout_per_command = timeout;
	return cmd;
}

// The request's pages as the table of sdb: chunks from the pools, so an
// atomic caller fails over to deferring rather than to an error.
static int scsi_init_sgtable(request *rq, scsi_data_buffer *sdb, gfp_t gfp)
{
	if (unlikely(scsi_alloc_sgtable(sdb, rq->nr_phys_segments, gfp)))
		return BLKPREP_DEFER;
	int count = blk_rq_map_sg(rq->q, rq, sdb->table.sgl);
	BUG_ON((unsigned int)count > sdb->table.entry_count);
	sdb->table.mapped_count = (unsigned int)count;
	sdb->length = blk_rq_bytes(rq);
	return BLKPREP_OK;
}

// The command's data tables, the partner request's for a bidirectional
// one. What cannot be had now defers the request and gives the command back.
extern "C" int scsi_init_io(scsi_cmnd *cmd, gfp_t gfp)
{
	request *rq = cmd->request;
	__scsi_release_buffers(cmd, 0);
	int error = BLKPREP_OK;
	if (rq->bio) {
		BUG_ON(!rq->nr_phys_segments);
		error = scsi_init_sgtable(rq, &cmd->sdb, gfp);
	}
	if (error == BLKPREP_OK && blk_bidi_rq(rq)) {
		auto *bidi_sdb = (scsi_data_buffer *)kmem_cache_zalloc(scsi_sdb_cache, GFP_ATOMIC);
		if (!bidi_sdb) {
			error = BLKPREP_DEFER;
		} else {
			rq->next_rq->special = bidi_sdb;
			if (rq->next_rq->bio)
				error = scsi_init_sgtable(rq->next_rq, bidi_sdb, GFP_ATOMIC);
		}
	}
	if (error == BLKPREP_OK)
		return BLKPREP_OK;
	scsi_release_buffers(cmd);
	if (error == BLKPREP_DEFER)
		rq->cmd_flags &= ~REQ_DONTPREP;
	rq->special = nullptr;
	scsi_put_command(cmd);
	return error;
}

extern "C" int scsi_setup_fs_cmnd(scsi_device *sdev, request *rq)
{
	scsi_cmnd *cmd = scsi_get_cmd_from_req(sdev, rq);
	if (!cmd)
		return BLKPREP_DEFER;
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	int ret = scsi_init_io(cmd, GFP_ATOMIC);
	if (ret == BLKPREP_OK)
		cmd->sc_data_direction = !blk_rq_bytes(rq) ? DMA_NONE
					 : rq_data_dir(rq) == WRITE ? DMA_TO_DEVICE
								    : DMA_FROM_DEVICE;
	return ret;
}

extern "C" int scsi_setup_blk_pc_cmnd(scsi_device *sdev, request *rq)
{
	// Up to the variable-length form; the host's own limit is checked at dispatch.
	if (!rq->cmd_len || rq->cmd_len > SCSI_MAX_VARLEN_CDB_SIZE)
		return BLKPREP_KILL;
	scsi_cmnd *cmd = scsi_get_cmd_from_req(sdev, rq);
	if (!cmd)
		return BLKPREP_DEFER;
	int ret = scsi_init_io(cmd, GFP_ATOMIC);
	if (ret != BLKPREP_OK)
		return ret;
	if (!blk_rq_bytes(rq))
		cmd->sc_data_direction = DMA_NONE;
	else
		cmd->sc_data_direction = rq_data_dir(rq) == WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
	memcpy(cmd->cmnd, rq->cmd, rq->cmd_len);
	cmd->cmd_len = rq->cmd_len;
	if (rq->timeout)
		cmd->timeout_per_command = rq->timeout;
	cmd->allowed = rq->retries;
	return BLKPREP_OK;
}

extern "C" int scsi_prep_return(blkdev_queue *q, request *rq, int ret)
{
	auto *sdev = (scsi_device *)q->queuedata;
	switch (ret) {
	case BLKPREP_KILL:
		rq->errors = DID_NO_CONNECT << 16;
		scsi_release_rq_cmd(rq);
		break;
	case BLKPREP_DEFER:
		scsi_release_rq_cmd(rq);
		// Nothing in flight will run the queue again: the unplug timer must.
		if (sdev && !scsi_queue_inflight_hint(sdev))
			blk_plug_device(q);
		break;
	default:
		rq->cmd_flags |= REQ_DONTPREP;
	}
	return ret;
}

extern "C" int scsi_prep_state_check(scsi_device *sdev, request *)
{
	switch (scsi_device_state_hint(sdev)) {
	case SDEV_RUNNING:
		return BLKPREP_OK;
	case SDEV_OFFLINE:
		printk(KERN_ERR "%s %s: rejecting I/O to offline device\n", dev_driver_string(&sdev->sdev_gendev),
		       dev_name(&sdev->sdev_gendev));
		return BLKPREP_KILL;
	case SDEV_DEL:
		printk(KERN_ERR "%s %s: rejecting I/O to dead device\n", dev_driver_string(&sdev->sdev_gendev),
		       dev_name(&sdev->sdev_gendev));
		return BLKPREP_KILL;
	case SDEV_QUIESCE:
	case SDEV_BLOCK:
	case SDEV_CREATED_BLOCK:
		return BLKPREP_DEFER;
	default:
		return BLKPREP_KILL;
	}
}

extern "C" int scsi_prep_fn(blkdev_queue *q, request *rq)
{
	auto *sdev = (scsi_device *)q->queuedata;
	int ret = BLKPREP_KILL;
	if (sdev)
		ret = scsi_prep_state_check(sdev, rq);
	if (ret == BLKPREP_OK)
		ret = blk_pc_request(rq) ? scsi_setup_blk_pc_cmnd(sdev, rq) : BLKPREP_KILL;
	return scsi_prep_return(q, rq, ret);
}

static unsigned int scsi_sense_length(const u8 *sb)
{
	if ((sb[0] & 0x70) != 0x70)
		return 0;
	unsigned int n = 8 + sb[7];
	return n < SCSI_SENSE_BUFFERSIZE ? n : SCSI_SENSE_BUFFERSIZE;
}

// Another command of the device may go now. Its request is complete and
// may already serve another I/O on another processor: only the command is
// touched here.
extern "C" void scsi_next_command(scsi_cmnd *cmd)
{
	scsi_device *sdev = cmd->device;
	blkdev_queue *q = sdev->request_queue;
	// The device must outlive the command's release.
	scsi_device_hold(sdev);
	__scsi_release_buffers(cmd, 0);
	scsi_put_command(cmd);
	if (q)
		scsi_run_queue(q);
	scsi_device_put(sdev);
}

// The rest of the request gets a command prepared afresh.
extern "C" void scsi_requeue_command(blkdev_queue *q, scsi_cmnd *cmd)
{
	request *rq = cmd->request;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	rq->cmd_flags &= ~REQ_DONTPREP;
	spin_unlock_irqrestore(q->queue_lock, flags);
	scsi_release_rq_cmd(rq);
	spin_lock_irqsave(q->queue_lock, flags);
	blk_requeue_request(q, rq);
	spin_unlock_irqrestore(q->queue_lock, flags);
	scsi_run_queue(q);
}

// The same command goes again from the head of the queue; a busy reason
// makes its owner back off first. The device's busy count was dropped
// when the command came back.
extern "C" int __scsi_queue_insert(scsi_cmnd *cmd, int reason, int unbusy)
{
	scsi_device *sdev = cmd->device;
	Scsi_Host *shost = sdev->host;
	request *rq = cmd->request;
	if (scsi_log_level(SCSI_LOG_MLQUEUE) > 1)
		printk("Inserting command %p into mlqueue\n", cmd);
	switch (reason) {
	case SCSI_MLQUEUE_HOST_BUSY: {
		spin_guard_irqsave g(shost->host_lock);
		shost->blocked_count = shost->blocked_reset_value;
		break;
	}
	case SCSI_MLQUEUE_DEVICE_BUSY:
		scsi_device_backoff_start(sdev);
		break;
	case SCSI_MLQUEUE_TARGET_BUSY:
		if (scsi_target *starget = sdev->sdev_target) {
			spin_guard_irqsave g(shost->host_lock);
			scsi_target_blocked(shost, starget) = starget->blocked_reset_value;
		}
		break;
	}
	(void)unbusy;
	blkdev_queue *q = rq->q;
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	blk_requeue_request(q, rq);
	spin_unlock_irqrestore(q->queue_lock, flags);
	scsi_run_queue(q);
	return 0;
}

extern "C" int scsi_queue_insert(scsi_cmnd *cmd, int reason)
{
	return __scsi_queue_insert(cmd, reason, 1);
}

// The unit has answered one of its queue's commands.
static void scsi_inflight_done(blkdev_queue *q, scsi_device *sdev)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	scsi_queue_lock_held(sdev); // q is its queue
	sdev->queue_inflight--;
	spin_unlock_irqrestore(q->queue_lock, flags);
}

// A command of a request to be sent again goes back to the head of its
// queue: with SCSI_MLQUEUE_DEVICE_BUSY (the unit answered busy) it waits
// out the unit's back-off, and a unit blocked or stopped meanwhile holds
// it either way. False for a command that did not come from a queue.
bool scsi_queue_retry(scsi_cmnd *cmd, int reason)
{
	request *rq = cmd->request;
	if (!rq || cmd->end_io != scsi_blk_end_io)
		return false;
	scsi_inflight_done(rq->q, cmd->device);
	(void)__scsi_queue_insert(cmd, reason, 0);
	return true;
}

static void scsi_io_completion_pc(scsi_cmnd *cmd, request *rq)
{
	blkdev_queue *q = rq->q;
	rq->errors = cmd->result;
	rq->resid_len = scsi_get_resid(cmd) > 0 ? (unsigned int)scsi_get_resid(cmd) : 0;
	if (scsi_bidi_cmnd(cmd)) {
		int r = scsi_in(cmd)->resid;
		rq->next_rq->resid_len = r > 0 ? (unsigned int)r : 0;
	}
	int error = 0;
	if (cmd->result) {
		scsi_sense_hdr sshdr;
		bool valid = scsi_command_normalize_sense(cmd, &sshdr);
		if (valid && rq->sense) {
			unsigned int n = scsi_sense_length(cmd->sense_buffer);
			memcpy(rq->sense, cmd->sense_buffer, n);
			rq->sense_len = n;
		}
		if (!(valid && scsi_sense_is_deferred(&sshdr)))
			error = -EIO;
	}
	scsi_device *sdev = cmd->device;
	// The device must outlive the command's release.
	scsi_device_hold(sdev);
	scsi_release_rq_cmd(rq);
	// The bios' completions may sleep (direct I/O dirties its pages).
	blk_end_request_all(rq, error);
	scsi_run_queue(q);
	scsi_device_put(sdev);
}

// Ends the good bytes of the command's request and decides about the rest.
extern "C" void scsi_io_completion(scsi_cmnd *cmd, unsigned int good_bytes)
{
	auto *rq = cmd->request;
	blkdev_queue *q = rq->q;
	scsi_device *sdev = cmd->device;
	scsi_inflight_done(q, sdev);
	if (blk_pc_request(rq)) {
		scsi_io_completion_pc(cmd, rq);
		return;
	}
	int result = cmd->result;
	scsi_sense_hdr sshdr = {};
	bool sense_valid = false, sense_deferred = false;
	if (result) {
		sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
		sense_deferred = sense_valid && scsi_sense_is_deferred(&sshdr);
	}
	if (scsi_log_level(SCSI_LOG_HLCOMPLETE) > 1)
		printk("%u sectors total, %d bytes done.\n", blk_rq_sectors(rq), good_bytes);
	if (sense_valid && sshdr.sense_key == RECOVERED_ERROR) {
		if (!(sshdr.asc == 0 && sshdr.ascq == 0x1d) && !blk_rq_quiet(rq))
			scsi_print_sense("", cmd);
		result = 0;
	}
	BUG_ON(blk_bidi_rq(rq));
	if (good_bytes > scsi_bufflen(cmd))
		good_bytes = scsi_bufflen(cmd);
	// Ending the good bytes clears the count of passes that moved nothing.
	int idle_passes = rq->errors;
	// The good bytes the upper driver counted before a bad block are good
	// data: they end without error, and the failed rest ends below.
	if (!blk_end_request(rq, 0, good_bytes)) {
		scsi_next_command(cmd);
		return;
	}
	if (!result) {
		// A short but clean command (a 65535-block limit, a shortened
		// tail): the rest goes as a new command. One that moves nothing
		// at all is tried a few times, not forever.
		if (!good_bytes && ++idle_passes >= SD_REQUEUE_LIMIT) {
			scsi_release_rq_cmd(rq);
			blk_end_request_all(rq, -EIO);
			blk_run_queue(q);
			return;
		}
		if (!good_bytes)
			rq->errors = idle_passes;
		scsi_requeue_command(q, cmd);
		return;
	}
	const char *description;
	int action = scsi_io_completion_action(cmd, &sshdr, sense_valid, sense_deferred, &description);
	// The command's buffer covers the whole request: once part of it is
	// done, only a fresh command for the rest lines up with the request.
	if (good_bytes && (action == SCSI_IO_ACTION_RETRY || action == SCSI_IO_ACTION_DELAYED_RETRY)) {
		if (action == SCSI_IO_ACTION_DELAYED_RETRY)
			scsi_device_backoff_start(sdev);
		action = SCSI_IO_ACTION_REPREP;
	}
	switch (action) {
	case SCSI_IO_ACTION_REPREP:
		scsi_requeue_command(q, cmd);
		return;
	case SCSI_IO_ACTION_RETRY:
		(void)__scsi_queue_insert(cmd, SCSI_MLQUEUE_EH_RETRY, 0);
		return;
	case SCSI_IO_ACTION_DELAYED_RETRY:
		(void)__scsi_queue_insert(cmd, SCSI_MLQUEUE_DEVICE_BUSY, 0);
		return;
	default:
		break;
	}
	if (!blk_rq_quiet(rq)) {
		const device *dev = &sdev->sdev_gendev;
		if (description) {
			if (rq->rq_disk)
				printk(KERN_INFO "%s %s: [%s] %s\n", dev_driver_string(dev), dev_name(dev),
				       rq->rq_disk->disk_name, description);
			else
				printk(KERN_INFO "%s %s: %s\n", dev_driver_string(dev), dev_name(dev), description);
		}
		scsi_print_result(cmd);
		if (driver_byte(result) & DRIVER_SENSE)
			scsi_print_sense("", cmd);
		scsi_print_command(cmd);
	}
	scsi_release_buffers(cmd);
	if (!blk_end_request_err(rq, -EIO))
		scsi_next_command(cmd);
	else
		scsi_requeue_command(q, cmd);
}

// Process context, once per command: the good bytes as the upper driver
// counts them.
static void scsi_blk_end_io(scsi_cmnd *cmd)
{
	auto *rq = cmd->request;
	unsigned int good = cmd->result ? 0 : scsi_bufflen(cmd);
	if (!blk_pc_request(rq)) {
		unsigned int all = good;
		device_driver *drv = cmd->device->sdev_gendev.driver;
		if (drv && to_scsi_driver(drv)->done)
			good = (unsigned int)to_scsi_driver(drv)->done(cmd);
		// What the driver says it did not move is not good data, unless
		// the upper driver counted the bytes itself.
		int resid = scsi_get_resid(cmd);
		if (good == all && resid > 0) {
			good -= (unsigned int)resid < good ? (unsigned int)resid : good;
			// Only whole blocks: the rest of the request goes again from a block's start.
			unsigned int block = cmd->device->logical_block_size > 512 ? cmd->device->logical_block_size : 512;
			good -= good % block;
		}
	}
	scsi_io_completion(cmd, good);
}

// A request that must never reach its handler without a command.
[[noreturn]] static void scsi_impossible_request(request *rq, const char *where)
{
	printk(KERN_CRIT "impossible request in %s.\nplease mail a stack trace to " SCSI_BUG_ADDRESS "\n", where);
	blk_dump_rq_flags(rq, "foo");
	BUG();
}

// A prepared request for a device that is gone: it finishes with no
// connection, through the normal completion, which lowers the counts.
static void scsi_kill_request(request *rq, blkdev_queue *q) __requires(q->queue_lock)
{
	auto *cmd = (scsi_cmnd *)rq->special;
	blk_start_request(rq);
	if (unlikely(!cmd))
		scsi_impossible_request(rq, "scsi_kill_request");
	scsi_device *sdev = cmd->device;
	const device *dev = &sdev->sdev_gendev;
	if (rq->rq_disk)
		printk(KERN_INFO "%s %s: [%s] killing request\n", dev_driver_string(dev), dev_name(dev),
		       rq->rq_disk->disk_name);
	else
		printk(KERN_INFO "%s %s: killing request\n", dev_driver_string(dev), dev_name(dev));
	memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	scsi_set_resid(cmd, 0);
	if (!cmd->cmd_len)
		cmd->cmd_len = (unsigned short)COMMAND_SIZE(cmd->cmnd[0]);
	cmd->result = DID_NO_CONNECT << 16;
	sdev->iorequest_cnt++;
	scsi_queue_lock_held(sdev); // q is its queue
	sdev->queue_inflight++;
	scsi_complete_unsent(cmd);
}

// Whether the host takes another command now; the same back-off as a
// target's, with the host's own count.
static bool scsi_host_queue_ready(Scsi_Host *shost, scsi_device *sdev) __requires(shost->host_lock)
{
	if (scsi_host_in_recovery(shost))
		return false;
	if (!shost->host_busy && shost->blocked_count) {
		if (--shost->blocked_count)
			return false;
		if (scsi_log_level(SCSI_LOG_MLQUEUE) > 3)
			printk("scsi%d unblocking host at zero depth\n", shost->host_no);
	}
	if (scsi_host_is_busy(shost)) {
		if (list_empty(&sdev->starved_entry))
			list_add_tail(&sdev->starved_entry, &shost->starved_devices);
		return false;
	}
	list_del_init(&sdev->starved_entry);
	return true;
}

// Whether the target, then the host, takes another command now. One that
// said it was busy waits that many passes with nothing outstanding; a
// device turned away waits on the host's starved list.
static bool scsi_target_host_ready(Scsi_Host *shost, scsi_device *sdev)
{
	scsi_target *starget = sdev->sdev_target;
	spin_guard_irqsave g(shost->host_lock);
	if (!starget)
		return scsi_host_queue_ready(shost, sdev);
	if (starget->single_lun) {
		scsi_device *&active = scsi_target_active(shost, starget);
		if (active && active != sdev)
			return false;
		active = sdev;
	}
	if (!scsi_target_busy(shost, starget) && scsi_target_blocked(shost, starget)) {
		if (--scsi_target_blocked(shost, starget))
			return false;
		if (scsi_log_level(SCSI_LOG_MLQUEUE) > 3)
			printk(KERN_INFO "%s %s: unblocking target at zero depth\n", dev_driver_string(&starget->dev),
			       dev_name(&starget->dev));
	}
	if (scsi_target_is_busy(shost, starget)) {
		if (list_empty(&sdev->starved_entry))
			list_add_tail(&sdev->starved_entry, &shost->starved_devices);
		return false;
	}
	list_del_init(&sdev->starved_entry);
	return scsi_host_queue_ready(shost, sdev);
}

static void scsi_request_fn(blkdev_queue *q) __requires(q->queue_lock)
{
	auto *sdev = (scsi_device *)q->queuedata;
	request *rq;
	if (!sdev) {
		while ((rq = blk_fetch_request(q))) {
			rq->errors = DID_NO_CONNECT << 16;
			__blk_end_request_all(rq, -ENXIO);
		}
		return;
	}
	scsi_queue_lock_held(sdev); // q is its queue
	Scsi_Host *shost = sdev->host;
	unsigned int depth = sdev->queue_depth ? sdev->queue_depth : 1;
	while (!blk_queue_plugged(q) && !scsi_host_self_blocked(shost) && (rq = blk_peek_request(q))) {
		// A device that said it was busy waits that many unplug delays.
		if (scsi_device_blocked(sdev) && !sdev->queue_inflight) {
			if (scsi_device_backoff_step(sdev)) {
				blk_plug_device(q);
				break;
			}
			if (scsi_log_level(SCSI_LOG_MLQUEUE) > 3)
				printk(KERN_INFO "%s %s: unblocking device at zero depth\n",
				       dev_driver_string(&sdev->sdev_gendev), dev_name(&sdev->sdev_gendev));
		}
		if (sdev->queue_inflight >= depth || scsi_device_blocked(sdev))
			break;
		// Prepared before the device went away.
		if (!scsi_device_online(sdev)) {
			printk(KERN_ERR "%s %s: rejecting I/O to offline device\n", dev_driver_string(&sdev->sdev_gendev),
			       dev_name(&sdev->sdev_gendev));
			scsi_kill_request(rq, q);
			continue;
		}
		auto *cmd = (scsi_cmnd *)rq->special;
		blk_start_request(rq);
		sdev->queue_inflight++;
		spin_unlock_irq(q->queue_lock);
		if (unlikely(!cmd))
			scsi_impossible_request(rq, "scsi_request_fn");
		int rtn = 0;
		if (scsi_target_host_ready(shost, sdev))
			rtn = scsi_dispatch_from_queue(cmd);
		else
			rtn = SCSI_MLQUEUE_HOST_BUSY;
		if (rtn == -EINVAL) {
			cmd->result = DID_ABORT << 16;
			scsi_blk_end_io(cmd);
		}
		spin_lock_irq(q->queue_lock);
		if (rtn == SCSI_MLQUEUE_DEVICE_BLOCKED) {
			// The unblock starts the queue again; one that came while the
			// lock was dropped found the request still out, so look again.
			blk_requeue_request(q, rq);
			--sdev->queue_inflight;
			// Read under the queue lock: the unblock moves the state
			// before it takes that lock to start the queue.
			if (scsi_state_blocked(scsi_device_state_hint(sdev)))
				break;
			continue;
		}
		if (rtn == SCSI_MLQUEUE_HOST_BUSY || rtn == SCSI_MLQUEUE_TARGET_BUSY) {
			// Back at the head; with nothing outstanding the unplug
			// delay brings the next pass.
			blk_requeue_request(q, rq);
			if (!--sdev->queue_inflight)
				blk_plug_device(q);
			break;
		}
	}
}

// The highest address the host can reach by DMA.
extern "C" u64 scsi_calculate_bounce_limit(Scsi_Host *shost)
{
	if (shost->hostt->unchecked_isa_dma)
		return 0xffffff;
	// Bus addresses are physical addresses here: the parent's mask holds.
	device *host_dev = shost->shost_gendev.parent;
	if (host_dev && host_dev->dma_mask)
		return *host_dev->dma_mask;
	return 0xffffffff;
}

extern "C" blkdev_queue *__scsi_alloc_queue(Scsi_Host *shost, request_fn_proc *request_fn)
{
	blkdev_queue *q = blk_init_queue(request_fn, nullptr);
	if (!q)
		return nullptr;
	if (shost->sg_tablesize) {
		blk_queue_max_hw_segments(q, shost->sg_tablesize);
		blk_queue_max_phys_segments(q, SCSI_MAX_SG_CHAIN_SEGMENTS);
	}
	blk_queue_max_hw_sectors(q, shost->max_sectors);
	blk_queue_max_sectors(q, shost->max_sectors);
	blk_queue_bounce_limit(q, scsi_calculate_bounce_limit(shost));
	blk_queue_segment_boundary(q, shost->dma_boundary_mask);
	blk_queue_max_segment_size(q, 65536);
	blk_queue_dma_alignment(q, 0x03);
	return q;
}

// 1 when a request given now would only wait: the host or unit is busy.
extern "C" int scsi_lld_busy(blkdev_queue *q)
{
	auto *sdev = (scsi_device *)q->queuedata;
	if (!sdev)
		return 0;
	Scsi_Host *shost = sdev->host;
	if (scsi_host_in_recovery(shost))
		return 1;
	unsigned int busy, blocked;
	{
		spin_guard_irqsave g(shost->host_lock);
		busy = shost->host_busy;
		blocked = shost->blocked_count;
	}
	if ((shost->can_queue > 0 && (int)busy >= shost->can_queue) || blocked || scsi_host_self_blocked(shost))
		return 1;
	if (scsi_target *starget = sdev->sdev_target) {
		spin_guard_irqsave g(shost->host_lock);
		if (scsi_target_is_busy(shost, starget))
			return 1;
	}
	unsigned int depth = sdev->queue_depth ? sdev->queue_depth : 1;
	return scsi_queue_inflight_hint(sdev) >= depth || scsi_device_blocked(sdev);
}

extern "C" blkdev_queue *scsi_alloc_queue(scsi_device *sdev)
{
	blkdev_queue *q = __scsi_alloc_queue(sdev->host, scsi_request_fn);
	if (!q)
		return nullptr;
	q->queuedata = sdev;
	blk_queue_prep_rq(q, scsi_prep_fn);
	blk_queue_lld_busy(q, scsi_lld_busy);
	if (sdev->max_sectors && (int)sdev->max_sectors < queue_max_sectors(q)) {
		blk_queue_max_hw_sectors(q, sdev->max_sectors);
		blk_queue_max_sectors(q, sdev->max_sectors);
	}
	return q;
}

extern "C" void scsi_free_queue(scsi_device *sdev)
{
	blkdev_queue *q = sdev->request_queue;
	if (!q)
		return;
	sdev->request_queue = nullptr;
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	q->queuedata = nullptr;
	// Requests still waiting (a quiesced or blocked unit held them back)
	// are ended here: nobody would run this queue again.
	q->request_fn(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
	blk_cleanup_queue(q);
}

// ---- Device events: queued by any context, reported from a worker ----

extern "C" scsi_event *sdev_evt_alloc(scsi_event_type type, gfp_t gfp)
{
	auto *evt = (scsi_event *)kzalloc(sizeof(scsi_event), gfp);
	if (!evt)
		return nullptr;
	evt->evt_type = type;
	INIT_LIST_HEAD(&evt->node);
	return evt;
}

extern "C" void sdev_evt_send(scsi_device *sdev, scsi_event *evt)
{
	unsigned long flags;
	spin_lock_irqsave(&sdev->list_lock, flags);
	list_add_tail(&evt->node, &sdev->event_list);
	spin_unlock_irqrestore(&sdev->list_lock, flags);
	schedule_work(&sdev->event_work);
}

extern "C" void sdev_evt_send_simple(scsi_device *sdev, scsi_event_type type, gfp_t gfp)
{
	scsi_event *evt = sdev_evt_alloc(type, gfp);
	if (!evt) {
		printk(KERN_ERR "%s %s: event %d eaten due to OOM\n", dev_driver_string(&sdev->sdev_gendev),
		       dev_name(&sdev->sdev_gendev), type);
		return;
	}
	sdev_evt_send(sdev, evt);
}

static void scsi_evt_emit(scsi_device *sdev, const scsi_event *evt)
{
	char media_change[] = "SDEV_MEDIA_CHANGE=1";
	char *envp[2] = {};
	if (evt->evt_type == SDEV_EVT_MEDIA_CHANGE)
		envp[0] = media_change;
	(void)kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}

extern "C" void scsi_evt_thread(work_item *work)
{
	scsi_device *sdev = container_of(work, scsi_device, event_work);
	for (;;) {
		LIST_HEAD(events);
		unsigned long flags;
		spin_lock_irqsave(&sdev->list_lock, flags);
		list_splice_init(&sdev->event_list, &events);
		spin_unlock_irqrestore(&sdev->list_lock, flags);
		if (list_empty(&events))
			return;
		while (!list_empty(&events)) {
			auto *evt = list_first_entry(&events, scsi_event, node);
			list_del(&evt->node);
			scsi_evt_emit(sdev, evt);
			kfree(evt);
		}
	}
}

// At release: no event is left behind or running.
void scsi_evt_flush(scsi_device *sdev)
{
	(void)cancel_work_sync(&sdev->event_work);
	while (!list_empty(&sdev->event_list)) {
		auto *evt = list_first_entry(&sdev->event_list, scsi_event, node);
		list_del(&evt->node);
		kfree(evt);
	}
}

// The page of a scatter-gather list that holds byte *offset, mapped; the
// offset becomes one within that page and the length is cut at its end.
// Interrupts are off.
extern "C" void *scsi_kmap_atomic_sg(sg_entry *sgl, int sg_count, size_t *offset, size_t *len)
{
	(void)WARN_ON_AT(!irqs_disabled(), "drivers/scsi/scsi_lib", __LINE__);
	size_t sg_len = 0, len_complete = 0;
	sg_entry *sg = sgl;
	int i;
	for (i = 0; i < sg_count; i++, sg = sg_next(sg)) {
		len_complete = sg_len;
		sg_len += sg->length;
		if (sg_len > *offset)
			break;
	}
	if (i == sg_count) {
		printk(KERN_ERR "%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg", sg_len,
		       *offset, sg_count);
		(void)WARN_ON_AT(true, "drivers/scsi/scsi_lib", __LINE__);
		return nullptr;
	}
	*offset = *offset - len_complete + sg->offset;
	size_t index = *offset >> PAGE_SHIFT;
	*offset &= ~PAGE_MASK;
	size_t left = PAGE_SIZE - *offset;
	if (*len > left)
		*len = left;
	return (u8 *)page_address(sg_page(sg) + index) + *offset;
}

// Every page stays mapped on this machine: nothing to undo.
extern "C" void scsi_kunmap_atomic_sg(void *virt)
{
	(void)virt;
}
