// ATA ports as SCSI hosts: the queuecommand entry, completions in SCSI
// terms, recovery handlers and the port's probe.
#include "vorix/async.h"
#include "vorix/blkdev.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

static ata_port *host_port(Scsi_Host *shost) { return *(ata_port **)shost_priv(shost); }

// One channel, one LUN, one target id per device slot. Port lock held.
extern "C" ata_device *__ata_scsi_find_dev(ata_port *ap, const scsi_device *sdev)
{
	if (sdev->channel || sdev->lun || sdev->id >= ata_link_max_devices(&ap->link))
		return nullptr;
	return &ap->link.device[sdev->id];
}

extern "C" ata_device *ata_scsi_find_dev(ata_port *ap, const scsi_device *sdev)
{
	ata_device *dev = __ata_scsi_find_dev(ap, sdev);
	return dev && ata_dev_enabled(dev) ? dev : nullptr;
}

static bool is_pass_thru(u8 op) { return op == ATA_12 || op == ATA_16; }

// Port lock held.
extern "C" void ata_scsi_qc_complete(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	void (*done)(scsi_cmnd *) = qc->scsidone;
	if (is_pass_thru(cmd->cmnd[0])) {
		// The issuer asked for the registers (CK_COND), or the command failed.
		if (cmd->cmnd[2] & 0x20 || qc->err_mask)
			ata_gen_passthru_sense(qc);
		else
			cmd->result = SAM_STAT_GOOD;
	} else if (qc->flags & ATA_QCFLAG_SENSE_VALID && !(qc->err_mask & ~AC_ERR_DEV))
		cmd->result = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;	/* sense fetched by EH */
	else if (qc->err_mask & AC_ERR_TIMEOUT)
		cmd->result = DID_SOFT_ERROR << 16;
	else if (qc->err_mask & (AC_ERR_HOST_BUS | AC_ERR_ATA_BUS | AC_ERR_SYSTEM | AC_ERR_OTHER | AC_ERR_HSM))
		cmd->result = DID_SOFT_ERROR << 16;
	else if (qc->err_mask)
		ata_gen_ata_sense(qc);
	else
		cmd->result = SAM_STAT_GOOD;
	// Without EH nobody else describes the failure.
	if (qc->err_mask && !qc->ap->ops->error_handler)
		ata_dump_status(qc->ap->log_id, &qc->result_tf);
	ata_qc_free(qc);
	done(cmd);
}

// Packet commands: the device's own sense came with the failure (EH's
// autopsy fetched it) or is rebuilt from the registers.
extern "C" void atapi_qc_complete(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	void (*done)(scsi_cmnd *) = qc->scsidone;
	if (qc->ap->ops->error_handler && (qc->err_mask || qc->flags & ATA_QCFLAG_SENSE_VALID)) {
		if (!(qc->flags & ATA_QCFLAG_SENSE_VALID))
			ata_gen_passthru_sense(qc);
		if (cmd->cmnd[0] == ALLOW_MEDIUM_REMOVAL && cmd->device)
			cmd->device->locked = 0;
		cmd->result = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;
	} else if (qc->err_mask & AC_ERR_DEV) {
		// No EH to fetch the device's sense: the slot asks for it and
		// finishes the command when it comes.
		cmd->result = SAM_STAT_CHECK_CONDITION;
		atapi_request_sense(qc);
		return;
	} else if (qc->err_mask) {
		ata_gen_passthru_sense(qc);
	} else {
		// Old devices answer INQUIRY with version 0: say SPC-3 so the midlayer scans them.
		if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 0x03) && scsi_sg_count(cmd)) {
			unsigned long flags;
			u8 *buf = ata_scsi_rbuf_get(cmd, true, &flags);
			bool fix = scsi_bufflen(cmd) > 3 && buf[2] == 0;
			if (fix) {
				buf[2] = 0x05;
				buf[3] = 0x32;
			}
			ata_scsi_rbuf_put(cmd, fix, &flags);
		}
		cmd->result = SAM_STAT_GOOD;
	}
	ata_qc_free(qc);
	done(cmd);
}

extern "C" int atapi_drain_needed(request *rq)
{
	if (rq->cmd_type != REQ_TYPE_BLOCK_PC)
		return 0;
	if (!rq->data_len || rq_data_dir(rq))
		return 0;
	return atapi_cmd_type(rq->cmd[0]) == ATAPI_MISC;
}

// The taskfile moves fewer bytes than the list holds: the list ends there.
static void ata_sg_trim(ata_queued_cmd *qc, unsigned int nbytes)
{
	sg_entry *sg;
	unsigned int i, total = 0;
	for_each_sg(qc->sg, sg, qc->n_elem, i) {
		if (total + sg->length >= nbytes) {
			sg->length = nbytes - total;
			qc->n_elem = i + 1;
			return;
		}
		total += sg->length;
	}
}

extern "C" int ata_scsi_translate(ata_device *dev, scsi_cmnd *cmd, void (*done)(scsi_cmnd *),
				  ata_xlat_func_t xlat_func)
{
	ata_port *ap = dev->ap;
	ata_queued_cmd *qc = ata_qc_new_init(dev);
	if (!qc) {
		cmd->result = SAM_STAT_TASK_SET_FULL;
		done(cmd);
		return 0;
	}
	ata_tf_reset(dev, &qc->tf);
	qc->scsicmd = cmd;
	qc->scsidone = done;
	if (cmd->sc_data_direction == DMA_FROM_DEVICE || cmd->sc_data_direction == DMA_TO_DEVICE) {
		if (!scsi_bufflen(cmd) || !scsi_sg_count(cmd)) {
			printk(KERN_WARNING "ata%u.%02u: WARNING: zero len r/w req\n", ap->log_id, dev->devno);
			goto err_did;
		}
		ata_sg_init(qc, scsi_sglist(cmd), scsi_sg_count(cmd));
		qc->dma_dir = cmd->sc_data_direction;
	}
	qc->complete_fn = ata_scsi_qc_complete;
	if (xlat_func(qc))
		goto early_finish;
	// The taskfile must move what the caller's buffer holds, in its direction;
	// the list may run on past it with the request's pad and drain.
	if (qc->nbytes) {
		bool write = qc->tf.flags & ATA_TFLAG_WRITE;
		if (qc->dma_dir == DMA_NONE || qc->pad_bytes > scsi_extra_len(cmd) || qc->nbytes - qc->pad_bytes > scsi_bufflen(cmd) ||
		    write != (cmd->sc_data_direction == DMA_TO_DEVICE))
			goto err_did;
		ata_sg_trim(qc, qc->nbytes);
	} else if (qc->dma_dir != DMA_NONE) {
		qc->sg = nullptr;
		qc->n_elem = 0;
		qc->dma_dir = DMA_NONE;
	}
	scsi_set_resid(cmd, (int)(scsi_bufflen(cmd) - (qc->nbytes - qc->pad_bytes)));
	if (ap->ops->qc_defer) {
		if (int rc = ap->ops->qc_defer(qc)) {
			ata_qc_free(qc);
			return rc == 1 ? SCSI_MLQUEUE_DEVICE_BUSY : SCSI_MLQUEUE_HOST_BUSY;
		}
	}
	ata_qc_issue(qc);
	return 0;
early_finish:
	ata_qc_free(qc);
	done(cmd);
	return 0;
err_did:
	ata_qc_free(qc);
	cmd->result = DID_ERROR << 16;
	done(cmd);
	return 0;
}

static int __ata_scsi_queuecmd(scsi_cmnd *cmd, void (*done)(scsi_cmnd *), ata_device *dev)
{
	static constexpr u8 group_len[8] = {6, 10, 10, 12, 16, 12, 10, 10};
	u8 op = cmd->cmnd[0];
	ata_xlat_func_t xlat = nullptr;
	if (dev->class_ == ATA_DEV_ATA) {
		if (!cmd->cmd_len || cmd->cmd_len > dev->cdb_len)
			goto bad_cdb_len;
		xlat = ata_get_xlat_func(dev, op);
	} else {
		if (!cmd->cmd_len)
			goto bad_cdb_len;
		if (op == ATA_16 && atapi_passthru16) {
			if (cmd->cmd_len > 16)
				goto bad_cdb_len;
			xlat = ata_scsi_pass_thru;
		} else {
			unsigned int len = group_len[op >> 5];
			if (len > cmd->cmd_len || len > dev->cdb_len)
				goto bad_cdb_len;
			xlat = atapi_xlat;
		}
	}
	if (xlat)
		return ata_scsi_translate(dev, cmd, done, xlat);
	ata_scsi_simulate(dev, cmd, done);
	return 0;
bad_cdb_len:
	cmd->result = DID_ERROR << 16;
	done(cmd);
	return 0;
}

// A SAS host's one ATA device; the caller holds its host lock.
extern "C" int ata_sas_queuecmd(scsi_cmnd *cmd, void (*done)(scsi_cmnd *), ata_port *ap)
{
	ata_device *dev = &ap->link.device[0];
	if (ata_dev_enabled(dev))
		return __ata_scsi_queuecmd(cmd, done, dev);
	cmd->result = DID_BAD_TARGET << 16;
	done(cmd);
	return 0;
}

// Called with the host lock held, which is the port lock too.
extern "C" int ata_scsi_queuecmd(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	ata_port *ap = host_port(cmd->device->host);
	ata_device *dev = ata_scsi_find_dev(ap, cmd->device);
	if (!dev) {
		cmd->result = DID_BAD_TARGET << 16;
		done(cmd);
		return 0;
	}
	return __ata_scsi_queuecmd(cmd, done, dev);
}

#define ATAPI_MAX_DRAIN (16 << 10)

static int ata_scsi_dev_config(scsi_device *sdev, ata_device *dev)
{
	blkdev_queue *q = sdev->request_queue;
	// Head unload: ATA-7 or later with the feature in word 84 (valid, bit 13).
	if (!ata_head_unload_supported(dev->id))
		dev->flags |= ATA_DFLAG_NO_UNLOAD;
	sdev->max_sectors = dev->max_sectors;
	if (q)
		blk_queue_max_sectors(q, dev->max_sectors);
	if (dev->class_ == ATA_DEV_ATAPI) {
		if (q) {
			// Packet devices move whole dwords; reads they end short are drained.
			blk_queue_update_dma_pad(q, 3);
			void *buf = kmalloc(ATAPI_MAX_DRAIN, GFP_NOIO);
			if (!buf) {
				printk(KERN_ERR "ata%u.%02u: drain buffer allocation failed\n", dev->ap->log_id, dev->devno);
				return -ENOMEM;
			}
			if (int rc = blk_queue_dma_drain(q, atapi_drain_needed, buf, ATAPI_MAX_DRAIN)) {
				kfree(buf);
				return rc;
			}
		}
	} else {
		sdev->manage_start_stop = 1;
	}
	if (q)
		blk_queue_update_dma_alignment(q, ATA_SECT_SIZE - 1);
	// A drive that notifies media changes itself: its unit says so.
	if (dev->flags & ATA_DFLAG_AN)
		sdev->supported_events |= 1UL << SDEV_EVT_MEDIA_CHANGE;
	// The host may take fewer commands than the drive queues.
	int depth = (int)dev->ncq_depth;
	if (depth > sdev->host->can_queue)
		depth = sdev->host->can_queue;
	sdev->tagged_supported = depth > 1;
	if (depth > 0)
		scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, depth);
	else
		scsi_adjust_queue_depth(sdev, 0, 1);
	sdev->allow_restart = 1;
	return 0;
}

// What every unit of an ATA port gets: the translation takes the 10-byte
// forms, and a deferred command goes again at the next chance.
static void ata_scsi_sdev_config(scsi_device *sdev)
{
	sdev->use_rw10 = true;
	sdev->use_ms10 = true;
	sdev->blocked_reset_value = 1;
}

extern "C" int ata_sas_slave_configure(scsi_device *sdev, ata_port *ap)
{
	ata_scsi_sdev_config(sdev);
	(void)ata_scsi_dev_config(sdev, &ap->link.device[0]);
	return 0;
}

extern "C" int ata_scsi_slave_config(scsi_device *sdev)
{
	ata_port *ap = host_port(sdev->host);
	ata_scsi_sdev_config(sdev);
	ata_device *dev = ata_scsi_find_dev(ap, sdev);
	return dev ? ata_scsi_dev_config(sdev, dev) : 0;
}

extern "C" int ata_scsi_change_queue_depth(scsi_device *sdev, int queue_depth)
{
	ata_port *ap = host_port(sdev->host);
	ata_device *dev = ata_scsi_find_dev(ap, sdev);
	if (queue_depth < 1 || queue_depth == (int)sdev->queue_depth || !dev || !ata_dev_enabled(dev))
		return (int)sdev->queue_depth;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	dev->flags &= ~ATA_DFLAG_NCQ_OFF;
	// Depth 1 is how a user turns queuing off.
	if (queue_depth == 1 || !ata_ncq_enabled(dev)) {
		dev->flags |= ATA_DFLAG_NCQ_OFF;
		queue_depth = 1;
	}
	spin_unlock_irqrestore(ap->lock, flags);
	int limit = (int)ata_id_queue_depth(dev->id);
	if (limit > sdev->host->can_queue)
		limit = sdev->host->can_queue;
	if (limit > ATA_MAX_QUEUE - 1)
		limit = ATA_MAX_QUEUE - 1;
	if (queue_depth > limit)
		queue_depth = limit;
	if (queue_depth == (int)sdev->queue_depth)
		return -EINVAL;
	scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, queue_depth);
	return queue_depth;
}

// The unit goes: once it was the device's, EH detaches the device too, so
// that a later scan finds the port afresh.
extern "C" void ata_scsi_slave_destroy(scsi_device *sdev)
{
	ata_port *ap = host_port(sdev->host);
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		if (dev.sdev != sdev)
			continue;
		// Without EH nobody detaches it, but the pointer must go all the same.
		dev.sdev = nullptr;
		if (ap->ops->error_handler) {
			dev.flags |= ATA_DFLAG_DETACH;
			ata_port_schedule_eh(ap);
		}
	}
	spin_unlock_irqrestore(ap->lock, flags);
	if (blkdev_queue *q = sdev->request_queue) {
		kfree(q->dma_drain_buffer);
		q->dma_drain_buffer = nullptr;
		q->dma_drain_size = 0;
	}
}

// Scans asked for by the user go to EH: a reset, and a probe of the
// devices not there yet; what EH finds the hot-plug work adds.
extern "C" int ata_scsi_user_scan(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	ata_port *ap = host_port(shost);
	if (!ap->ops->error_handler)
		return -EOPNOTSUPP;
	if ((channel != SCAN_WILD_CARD && channel) || (lun != SCAN_WILD_CARD && lun))
		return -EINVAL;
	unsigned long flags;
	// A unit being removed loses its files before its detach request
	// reaches EH (the removal asks for it last, under the scan lock):
	// asked for in between, the probe would find the going device still
	// there and add nothing. Under the same lock it waits for that.
	mutex_lock(&shost->scan_mutex);
	spin_lock_irqsave(ap->lock, flags);
	ata_eh_info *ehi = &ap->link.eh_request;
	if (id == SCAN_WILD_CARD) {
		ehi->probe_devs |= (1u << ATA_MAX_DEVICES) - 1;
	} else if (id < ata_link_max_devices(&ap->link)) {
		ehi->probe_devs |= 1u << ap->link.device[id].devno;
	} else {
		spin_unlock_irqrestore(ap->lock, flags);
		mutex_unlock(&shost->scan_mutex);
		return -EINVAL;
	}
	ehi->action |= ATA_EH_RESET;
	ata_port_schedule_eh(ap);
	spin_unlock_irqrestore(ap->lock, flags);
	mutex_unlock(&shost->scan_mutex);
	ata_port_wait_eh(ap);
	return 0;
}

static const scsi_transport_template ata_scsi_transport_template = {
	.user_scan = ata_scsi_user_scan,
};

// A reset asked for from outside EH (a reset ioctl): EH does it, and the
// caller waits for that run.
extern "C" int ata_scsi_eh_reset(scsi_cmnd *cmd)
{
	Scsi_Host *shost = cmd->device->host;
	ata_port *ap = host_port(shost);
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->link.eh_request.action |= ATA_EH_RESET;
	ata_port_schedule_eh(ap);
	// The caller already holds the host in recovery: wake the thread directly.
	scsi_host_lock_held_as(shost);	/* ap->lock is its host lock */
	if (!shost->host_eh_scheduled) {
		shost->host_eh_scheduled++;
		wake_up(&shost->eh_wait);
	}
	spin_unlock_irqrestore(ap->lock, flags);
	wait_event(ap->eh_waiters,
		   !(READ_ONCE(ap->state_flags) & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
	return ata_dev_enabled(&ap->link.device[0]) ? SUCCESS : FAILED;
}

const char *const ata_lpm_policy_names[4] = {"max_performance", "min_power", "max_performance", "medium_power"};

static ata_port *attr_port(device *dev) { return host_port((Scsi_Host *)dev_get_drvdata(dev)); }

// The policy takes effect in the next EH run, which enables it on every
// device of the port (ata_dev_enable_pm).
extern "C" void ata_lpm_schedule(ata_port *ap, unsigned int policy)
{
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->lpm_policy = policy;
	ap->link.eh_request.action |= ATA_EH_LPM;
	ap->link.eh_request.flags |= ATA_EHI_NO_AUTOPSY;
	ata_port_schedule_eh(ap);
	spin_unlock_irqrestore(ap->lock, flags);
}

static ssize_t ata_scsi_lpm_show(device *dev, device_attribute *, char *buf)
{
	ata_port *ap = attr_port(dev);
	if (ap->lpm_policy > 3)
		return -EINVAL;
	return snprintf(buf, 32, "%s\n", ata_lpm_policy_names[ap->lpm_policy]);
}

static ssize_t ata_scsi_lpm_put(device *dev, device_attribute *, const char *buf, size_t count)
{
	static const char *const names[] = {"min_power\n", "max_performance\n", "medium_power\n"};
	static const unsigned int policies[] = {ATA_LPM_MIN_POWER, ATA_LPM_MAX_POWER, ATA_LPM_MED_POWER};
	ata_port *ap = attr_port(dev);
	for (unsigned int i = 0; i < 3; i++) {
		size_t n = strlen(names[i]);
		if (count == n && !memcmp(buf, names[i], n)) {
			ata_lpm_schedule(ap, policies[i]);
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}
DEVICE_ATTR(link_power_management_policy, 0644, ata_scsi_lpm_show, ata_scsi_lpm_put);

static ssize_t ata_scsi_em_message_show(device *dev, device_attribute *, char *buf)
{
	ata_port *ap = attr_port(dev);
	if (ap->ops->em_show && ap->flags & ATA_FLAG_EM)
		return ap->ops->em_show(ap, buf);
	return -EINVAL;
}

static ssize_t ata_scsi_em_message_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	ata_port *ap = attr_port(dev);
	if (ap->ops->em_store && ap->flags & ATA_FLAG_EM)
		return ap->ops->em_store(ap, buf, count);
	return -EINVAL;
}
DEVICE_ATTR(em_message, 0644, ata_scsi_em_message_show, ata_scsi_em_message_store);

static ssize_t ata_scsi_em_message_type_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 16, "%d\n", attr_port(dev)->em_message_type);
}
DEVICE_ATTR(em_message_type, 0444, ata_scsi_em_message_type_show, nullptr);

static ata_device *attr_dev(device *dev)
{
	scsi_device *sdev = to_scsi_device(dev);
	return ata_scsi_find_dev(host_port(sdev->host), sdev);
}

static ssize_t ata_scsi_activity_show(device *d, device_attribute *, char *buf)
{
	ata_device *dev = attr_dev(d);
	if (dev && dev->ap->ops->sw_activity_show && dev->ap->flags & ATA_FLAG_SW_ACTIVITY)
		return dev->ap->ops->sw_activity_show(dev, buf);
	return -EINVAL;
}

static ssize_t ata_scsi_activity_store(device *d, device_attribute *, const char *buf, size_t count)
{
	ata_device *dev = attr_dev(d);
	if (!dev || !dev->ap->ops->sw_activity_store || !(dev->ap->flags & ATA_FLAG_SW_ACTIVITY))
		return -EINVAL;
	char *end;
	unsigned long val = simple_strtoul(buf, &end, 0);
	if (end == buf || val > 2)
		return -EINVAL;
	ssize_t rc = dev->ap->ops->sw_activity_store(dev, (unsigned int)val);
	return rc ? rc : (ssize_t)count;
}
DEVICE_ATTR(sw_activity, 0644, ata_scsi_activity_show, ata_scsi_activity_store);

// The port as a SCSI host: its one channel, its device slots as ids.
static int ata_scsi_add_host(ata_port *ap, device *parent, const scsi_host_template *sht)
{
	Scsi_Host *shost = scsi_host_alloc(sht, sizeof(ata_port *));
	if (!shost)
		return -ENOMEM;
	*(ata_port **)shost_priv(shost) = ap;
	// The port's lock is the host's: queuecommand already holds it.
	shost->host_lock = ap->lock;
	shost->max_id = 16;
	shost->max_lun = 1;
	shost->max_channel = 1;
	shost->max_cmd_len = 16;
	shost->unique_id = ap->log_id;
	// A port that defers a command takes it at the next chance.
	shost->blocked_reset_value = 1;
	shost->dma_dev = ap->dev;
	shost->transportt = &ata_scsi_transport_template;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	ap->scsi_host = shost;
	spin_unlock_irqrestore(ap->lock, flags);
	int err = scsi_add_host(shost, parent);
	if (err) {
		spin_lock_irqsave(ap->lock, flags);
		ap->scsi_host = nullptr;
		spin_unlock_irqrestore(ap->lock, flags);
		scsi_host_put(shost);
	}
	return err;
}

extern "C" int ata_scsi_add_hosts(ata_host *host, const scsi_host_template *sht)
{
	for (unsigned int i = 0; i < host->port_count; i++) {
		int rc = ata_scsi_add_host(host->ports[i], host->dev, sht);
		if (!rc)
			continue;
		while (i--) {
			ata_port *ap = host->ports[i];
			Scsi_Host *shost = ap->scsi_host;
			scsi_remove_host(shost);
			ap->scsi_host = nullptr;
			scsi_host_put(shost);
		}
		return rc;
	}
	return 0;
}
