// A device's block request queue: requests become commands (file-system
// ones through the bound upper driver's prepare function, pass-through ones
// here), go to the host, and finish their request with the good bytes.
// Commands carry one contiguous buffer, so a request's pages are copied
// into it before a write and out of it after a read.
#include "vorix/backing-dev.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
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

// Bounded so that the atomic allocation of the copy buffer stays likely.
#define SCSI_QUEUE_MAX_SECTORS 256
#define SD_REQUEUE_LIMIT 5

static void scsi_copy_rq(request *rq, u8 *buf, unsigned int len, bool to_buf)
{
	bio *b;
	rq_for_each_bio(b, rq) {
		bvec *bv;
		int i;
		bio_for_each_segment(bv, b, i) {
			if (!len)
				return;
			unsigned int n = bv->bv_len < len ? bv->bv_len : len;
			u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset;
			if (to_buf)
				memcpy(buf, mem, n);
			else
				memcpy(mem, buf, n);
			buf += n;
			len -= n;
		}
	}
}

static void scsi_release_rq_cmd(request *rq)
{
	auto *cmd = (scsi_cmnd *)rq->special;
	if (!cmd)
		return;
	kfree(cmd->sdb_buf);
	scsi_put_command(cmd);
	rq->special = nullptr;
}

static void scsi_blk_end_io(scsi_cmnd *cmd);

// A command for the request with a copy buffer of the request's size.
static scsi_cmnd *scsi_get_rq_cmd(scsi_device *sdev, request *rq)
{
	scsi_cmnd *cmd = scsi_get_command(sdev, GFP_ATOMIC);
	if (!cmd)
		return nullptr;
	unsigned int len = blk_rq_bytes(rq);
	if (len) {
		cmd->sdb_buf = kmalloc(len, GFP_ATOMIC | __GFP_NOWARN);
		if (!cmd->sdb_buf) {
			scsi_put_command(cmd);
			return nullptr;
		}
		if (rq_data_dir(rq) == WRITE)
			scsi_copy_rq(rq, (u8 *)cmd->sdb_buf, len, true);
		cmd->sc_data_direction = rq_data_dir(rq) == WRITE ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
	}
	cmd->sdb_length = len;
	cmd->end_io = scsi_blk_end_io;
	cmd->end_io_data = rq;
	cmd->request = rq;
	if (rq->q->rq_timeout)
		cmd->timeout_per_command = rq->q->rq_timeout;
	rq->special = cmd;
	return cmd;
}

extern "C" int scsi_setup_fs_cmnd(scsi_device *sdev, request *rq)
{
	if (rq->special)
		scsi_release_rq_cmd(rq);
	scsi_cmnd *cmd = scsi_get_rq_cmd(sdev, rq);
	if (!cmd)
		return BLKPREP_DEFER;
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	return BLKPREP_OK;
}

extern "C" int scsi_setup_blk_pc_cmnd(scsi_device *sdev, request *rq)
{
	if (!rq->cmd_len || rq->cmd_len > MAX_COMMAND_SIZE)
		return BLKPREP_KILL;
	if (rq->special)
		scsi_release_rq_cmd(rq);
	scsi_cmnd *cmd = scsi_get_rq_cmd(sdev, rq);
	if (!cmd)
		return BLKPREP_DEFER;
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
		if (sdev && !sdev->queue_inflight)
			blk_plug_device(q);
		break;
	default:
		rq->cmd_flags |= REQ_DONTPREP;
	}
	return ret;
}

extern "C" int scsi_prep_state_check(scsi_device *sdev, request *)
{
	switch (sdev->sdev_state) {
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

// Process context, once per command.
static void scsi_blk_end_io(scsi_cmnd *cmd)
{
	auto *rq = (request *)cmd->end_io_data;
	blkdev_queue *q = rq->q;
	scsi_device *sdev = cmd->device;
	unsigned long flags;
	if (blk_pc_request(rq)) {
		if (cmd->sc_data_direction == DMA_FROM_DEVICE)
			scsi_copy_rq(rq, (u8 *)cmd->sdb_buf, cmd->sdb_length, false);
		rq->errors = cmd->result;
		rq->resid_len = cmd->resid > 0 ? (unsigned int)cmd->resid : 0;
		if (rq->sense) {
			unsigned int n = scsi_sense_length(cmd->sense_buffer);
			memcpy(rq->sense, cmd->sense_buffer, n);
			rq->sense_len = n;
		}
		int error = cmd->result ? -EIO : 0;
		scsi_release_rq_cmd(rq);
		spin_lock_irqsave(q->queue_lock, flags);
		sdev->queue_inflight--;
		spin_unlock_irqrestore(q->queue_lock, flags);
		// The bios' completions may sleep (direct I/O dirties its pages).
		blk_end_request_all(rq, error);
		blk_run_queue(q);
		return;
	}
	unsigned int good = cmd->result ? 0 : cmd->sdb_length;
	device_driver *drv = sdev->sdev_gendev.driver;
	if (drv && to_scsi_driver(drv)->done)
		good = (unsigned int)to_scsi_driver(drv)->done(cmd);
	if (good > cmd->sdb_length)
		good = cmd->sdb_length;
	if (cmd->sc_data_direction == DMA_FROM_DEVICE)
		scsi_copy_rq(rq, (u8 *)cmd->sdb_buf, good, false);
	int result = cmd->result;
	scsi_release_rq_cmd(rq);
	spin_lock_irqsave(q->queue_lock, flags);
	sdev->queue_inflight--;
	spin_unlock_irqrestore(q->queue_lock, flags);
	if (blk_end_request(rq, 0, good)) {
		// The rest: a failure ends it; a short but clean command (a
		// 65535-block limit, a shortened tail) sends another; a clean
		// command that moved nothing is tried a few times.
		if (result || (!good && ++rq->errors >= SD_REQUEUE_LIMIT)) {
			blk_end_request_all(rq, -EIO);
		} else {
			rq->cmd_flags &= ~REQ_DONTPREP;
			spin_lock_irqsave(q->queue_lock, flags);
			blk_requeue_request(q, rq);
			spin_unlock_irqrestore(q->queue_lock, flags);
		}
	}
	blk_run_queue(q);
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
	unsigned int depth = sdev->queue_depth ? sdev->queue_depth : 1;
	while (sdev->queue_inflight < depth && !READ_ONCE(sdev->host->host_self_blocked) && (rq = blk_peek_request(q))) {
		auto *cmd = (scsi_cmnd *)rq->special;
		blk_start_request(rq);
		sdev->queue_inflight++;
		spin_unlock_irq(q->queue_lock);
		if (scsi_execute_async_cmd(cmd)) {
			cmd->result = DID_ABORT << 16;
			scsi_blk_end_io(cmd);
		}
		spin_lock_irq(q->queue_lock);
	}
}

extern "C" blkdev_queue *scsi_alloc_queue(scsi_device *sdev)
{
	blkdev_queue *q = blk_init_queue(scsi_request_fn, nullptr);
	if (!q)
		return nullptr;
	q->queuedata = sdev;
	blk_queue_prep_rq(q, scsi_prep_fn);
	unsigned int max = sdev->max_sectors ? sdev->max_sectors : SCSI_QUEUE_MAX_SECTORS;
	if (max > SCSI_QUEUE_MAX_SECTORS)
		max = SCSI_QUEUE_MAX_SECTORS;
	blk_queue_max_hw_sectors(q, max);
	blk_queue_max_sectors(q, max);
	Scsi_Host *shost = sdev->host;
	if (shost->sg_tablesize) {
		blk_queue_max_hw_segments(q, shost->sg_tablesize);
		blk_queue_max_phys_segments(q, shost->sg_tablesize);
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
