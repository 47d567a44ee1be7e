// Queued commands: tags, issue, completion, internal commands and IDENTIFY.
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

unsigned int ata_print_id = 1;
int ata_probe_timeout;
workqueue *ata_wq;

// Caller holds the port lock. Internal commands have a tag of their own.
static ata_queued_cmd *ata_qc_alloc(ata_port *ap, bool internal)
{
	unsigned int tag;
	if (internal) {
		tag = ATA_TAG_INTERNAL;
		if (ap->qc_allocated & (1u << tag))
			return nullptr;
	} else {
		for (tag = 0; tag < ATA_TAG_INTERNAL; tag++)
			if (!(ap->qc_allocated & (1u << tag)))
				break;
		if (tag == ATA_TAG_INTERNAL)
			return nullptr;
	}
	ap->qc_allocated |= 1u << tag;
	ata_queued_cmd *qc = &ap->qcmd[tag];
	memset(qc, 0, sizeof(*qc));
	qc->tag = tag;
	qc->ap = ap;
	qc->dma_dir = DMA_NONE;
	// A command that is never answered reads as a ready drive without error.
	qc->result_tf.command = ATA_DRDY;
	return qc;
}

// Port lock held. None when every ordinary tag is taken, or while the port
// is frozen: the command waits in SCSI until EH has the port running again.
extern "C" ata_queued_cmd *ata_qc_new_init(ata_device *dev)
{
	if (ata_port_is_frozen(dev->ap))
		return nullptr;
	ata_queued_cmd *qc = ata_qc_alloc(dev->ap, false);
	if (qc)
		qc->dev = dev;
	return qc;
}

extern "C" void ata_qc_free(ata_queued_cmd *qc)
{
	qc->ap->qc_allocated &= ~(1u << qc->tag);
	qc->flags = 0;
}

// Caller holds the port lock. A command that cannot go fails at once.
static void ata_qc_fail_sys(ata_queued_cmd *qc)
{
	qc->err_mask |= AC_ERR_SYSTEM;
	ata_qc_complete(qc);
}

// Caller holds the port lock.
extern "C" void ata_qc_issue(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	device *dma_dev = ap->dev;
	qc->flags |= ATA_QCFLAG_ACTIVE;
	ap->qc_active |= 1u << qc->tag;
	// A data protocol with nothing to move would leave the device waiting
	// for a transfer that never comes.
	u8 prot = qc->tf.protocol;
	bool data = prot == ATA_PROT_PIO || prot == ATA_PROT_DMA || prot == ATA_PROT_NCQ || prot == ATAPI_PROT_PIO ||
		    prot == ATAPI_PROT_DMA;
	if (WARN_ON_ONCE_AT(data && (!qc->sg || !qc->n_elem || !qc->nbytes), "drivers/ata/libata-core", __LINE__))
		return ata_qc_fail_sys(qc);
	if (qc->nbytes && qc->dma_dir != DMA_NONE) {
		int n = qc->sg ? dma_map_sg(dma_dev, qc->sg, (int)qc->n_elem, qc->dma_dir) : 0;
		if (n < 1)
			return ata_qc_fail_sys(qc);
		qc->orig_n_elem = qc->n_elem;
		qc->n_elem = (unsigned int)n;
		qc->flags |= ATA_QCFLAG_DMAMAP;
	}
	// A sleeping drive answers nothing until a reset wakes it: let EH do
	// that, and the command goes again afterwards.
	if (qc->dev && qc->dev->flags & ATA_DFLAG_SLEEPING) {
		ata_link *link = &ap->link;
		link->eh_request.action |= ATA_EH_RESET;
		ata_ehi_push_desc(&link->eh_request, "waking up from sleep");
		(void)ata_link_abort(link);
		return;
	}
	// A frozen port takes nothing but what EH itself sends after a thaw.
	if (ata_port_is_frozen(ap))
		return ata_qc_fail_sys(qc);
	if (ata_is_ncq(qc->tf.protocol))
		ap->sactive |= 1u << qc->tag;
	ap->ops->qc_prep(qc);
	unsigned int err = ap->ops->qc_issue(qc);
	if (err) {
		qc->err_mask |= err;
		ata_qc_complete(qc);
	}
}

extern "C" void ata_sg_init(ata_queued_cmd *qc, sg_entry *sg, unsigned int n_elem)
{
	qc->sg = sg;
	qc->n_elem = n_elem;
}

extern "C" void ata_sg_clean(ata_queued_cmd *qc)
{
	if (qc->n_elem)
		dma_unmap_sg(qc->ap->dev, qc->sg, (int)qc->orig_n_elem, qc->dma_dir);
	qc->flags &= ~ATA_QCFLAG_DMAMAP;
	qc->sg = nullptr;
}

extern "C" void __ata_qc_complete(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	qc->flags &= ~ATA_QCFLAG_ACTIVE;
	ap->qc_active &= ~(1u << qc->tag);
	ap->sactive &= ~(1u << qc->tag);
	if (qc->flags & ATA_QCFLAG_DMAMAP)
		ata_sg_clean(qc);
	qc->complete_fn(qc);
}

extern "C" void fill_result_tf(ata_queued_cmd *qc)
{
	qc->result_tf.flags = qc->tf.flags;
	if (qc->ap->ops->qc_fill_rtf)
		qc->ap->ops->qc_fill_rtf(qc);
}

// What a finished command says about its device: a first transfer in a
// new mode verifies it; commands that change what IDENTIFY reports have EH
// read it again; after SLEEP the drive answers nothing until it is reset.
static void ata_qc_note_device_change(ata_queued_cmd *qc)
{
	ata_device *dev = qc->dev;
	if (!dev)
		return;
	// A data transfer in the new mode went through: later errors are the
	// mode's own. PIO proves nothing for a device that has DMA modes.
	u8 prot = qc->tf.protocol;
	bool data = prot == ATA_PROT_PIO || prot == ATA_PROT_DMA || prot == ATA_PROT_NCQ || prot == ATAPI_PROT_PIO ||
		    prot == ATAPI_PROT_DMA;
	bool pio = prot == ATA_PROT_PIO || prot == ATAPI_PROT_PIO;
	if (dev->flags & ATA_DFLAG_DUBIOUS_XFER && data && !(pio && (dev->mwdma_mask || dev->udma_mask)))
		dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
	switch (qc->tf.command) {
	case ATA_CMD_SET_FEATURES:
		if (qc->tf.feature != SETFEATURES_WC_ON && qc->tf.feature != SETFEATURES_WC_OFF)
			break;
		[[fallthrough]];
	case ATA_CMD_INIT_DEV_PARAMS:
	case ATA_CMD_SET_MULTI:
		qc->ap->link.eh_request.dev_action[dev->devno] |= ATA_EH_REVALIDATE;
		ata_port_schedule_eh(qc->ap);
		break;
	case ATA_CMD_SLEEP:
		dev->flags |= ATA_DFLAG_SLEEPING;
		break;
	}
}

// Caller holds the port lock. A failed command stays with the port for EH,
// which finishes it; internal commands are their issuer's to judge.
extern "C" void ata_qc_complete(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	if (!(qc->flags & ATA_QCFLAG_ACTIVE))
		return;
	if (ap->ops->error_handler) {
		if (qc->err_mask)
			qc->flags |= ATA_QCFLAG_FAILED;
		if (qc->tag == ATA_TAG_INTERNAL || qc->flags & ATA_QCFLAG_FAILED || qc->flags & ATA_QCFLAG_RESULT_TF)
			fill_result_tf(qc);
		if (qc->tag != ATA_TAG_INTERNAL && qc->flags & ATA_QCFLAG_FAILED) {
			ata_qc_schedule_eh(qc);
			return;
		}
		if (qc->tag != ATA_TAG_INTERNAL)
			ata_qc_note_device_change(qc);
	} else if (qc->err_mask || qc->flags & ATA_QCFLAG_RESULT_TF) {
		fill_result_tf(qc);
	}
	__ata_qc_complete(qc);
}

extern "C" int ata_qc_complete_multiple(ata_port *ap, u32 qc_active)
{
	u32 done_mask = ap->qc_active ^ qc_active;
	// A tag the controller calls active that was never issued: its state
	// cannot be trusted, and nothing is completed on its word.
	if (done_mask & qc_active) {
		printk(KERN_ERR "ata%u: illegal qc_active transition (%08x->%08x)\n", ap->log_id, ap->qc_active,
		       qc_active);
		return -EINVAL;
	}
	int n = 0;
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		ata_queued_cmd *qc = &ap->qcmd[tag];
		// A failed command is EH's; completing it again would schedule it twice.
		if (done_mask & (1u << tag) && qc->flags & ATA_QCFLAG_ACTIVE && !(qc->flags & ATA_QCFLAG_FAILED)) {
			ata_qc_complete(qc);
			n++;
		}
	}
	return n;
}

namespace {
struct internal_wait {
	completion done;
	unsigned int err_mask;
	ata_taskfile result_tf;
	bool finished;
	bool failed;
};
}

static void ata_qc_complete_internal(ata_queued_cmd *qc)
{
	auto *w = (internal_wait *)qc->private_data;
	w->err_mask = qc->err_mask;
	w->result_tf = qc->result_tf;
	w->finished = true;
	w->failed = qc->flags & ATA_QCFLAG_FAILED;
	ata_qc_free(qc);
	complete(&w->done);
}

// Process context. The AC_ERR_* mask, 0 on success.
extern "C" unsigned int ata_exec_internal_sg(ata_device *dev, ata_taskfile *tf, const u8 *cdb, int dma_dir,
					     sg_entry *sgl, unsigned int n_elem, unsigned long timeout)
{
	ata_port *ap = dev->ap;
	internal_wait w;
	init_completion(&w.done);
	w.err_mask = 0;
	w.finished = false;
	w.failed = false;
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	if (ata_port_is_frozen(ap)) {
		spin_unlock_irqrestore(ap->lock, flags);
		return AC_ERR_SYSTEM;
	}
	ata_queued_cmd *qc = ata_qc_alloc(ap, true);
	if (!qc) {
		spin_unlock_irqrestore(ap->lock, flags);
		return AC_ERR_OTHER;
	}
	qc->dev = dev;
	qc->tf = *tf;
	if (cdb)
		memcpy(qc->cdb, cdb, dev->cdb_len ? dev->cdb_len : 12);
	qc->dma_dir = (dma_data_direction)dma_dir;
	if (dma_dir != DMA_NONE) {
		ata_sg_init(qc, sgl, n_elem);
		unsigned int bytes = 0;
		for (unsigned int i = 0; i < n_elem; i++)
			bytes += sgl[i].length;
		qc->nbytes = bytes;
	}
	qc->flags |= ATA_QCFLAG_RESULT_TF;
	qc->complete_fn = ata_qc_complete_internal;
	qc->private_data = &w;
	// Commands EH holds stay out of the completion masks meanwhile.
	u32 preempted_qc_active = ap->qc_active, preempted_sactive = ap->sactive;
	ap->qc_active = 0;
	ap->sactive = 0;
	ata_qc_issue(qc);
	spin_unlock_irqrestore(ap->lock, flags);

	// Without a time of the caller's, the parameter's, else the ladder's,
	// which then learns from a time-out.
	bool eh_timeout = false;
	if (!timeout && ata_probe_timeout) {
		timeout = msecs_to_jiffies((unsigned int)ata_probe_timeout * 1000);
	} else if (!timeout) {
		eh_timeout = true;
		timeout = msecs_to_jiffies(ata_internal_cmd_timeout(dev, tf->command));
	}
	if (!wait_for_completion_timeout(&w.done, timeout)) {
		spin_lock_irqsave(ap->lock, flags);
		if (!w.finished) {
			// The hardware keeps nothing of ours after this.
			if (ap->ops->freeze)
				ap->ops->freeze(ap);
			qc->err_mask |= AC_ERR_TIMEOUT;
			ata_qc_complete(qc);
		}
		spin_unlock_irqrestore(ap->lock, flags);
		wait_for_completion(&w.done);
		if (ap->msg_mask & ATA_MSG_WARN)
			printk(KERN_WARNING "ata%u.%02u: qc timeout (cmd 0x%x)\n", ap->log_id, dev->devno, tf->command);
		if (eh_timeout)
			ata_internal_cmd_timed_out(dev, tf->command);
		if (ap->ops->thaw)
			ap->ops->thaw(ap);
	}
	// The controller may have to forget the failed command before the next one.
	if ((w.err_mask || w.failed) && ap->ops->post_internal_cmd)
		ap->ops->post_internal_cmd(qc);
	// A command EH aborted carries no mask of its own; it failed all the same.
	if (w.failed) {
		if (w.result_tf.command & (ATA_ERR | ATA_DF))
			w.err_mask |= AC_ERR_DEV;
		if (!w.err_mask)
			w.err_mask |= AC_ERR_OTHER;
		if (w.err_mask & ~AC_ERR_OTHER)
			w.err_mask &= ~AC_ERR_OTHER;
	}
	spin_lock_irqsave(ap->lock, flags);
	ap->qc_active = preempted_qc_active;
	ap->sactive = preempted_sactive;
	spin_unlock_irqrestore(ap->lock, flags);
	*tf = w.result_tf;
	return w.err_mask;
}

// A single buffer as a one-entry list.
extern "C" unsigned int ata_exec_internal(ata_device *dev, ata_taskfile *tf, const u8 *cdb, int dma_dir,
					  void *buf, unsigned int buflen, unsigned long timeout)
{
	sg_entry sg = {};
	unsigned int n_elem = 0;
	if (dma_dir != DMA_NONE && buf) {
		sg_set_buf(&sg, buf, buflen);
		sg_mark_end(&sg);
		n_elem = 1;
	}
	return ata_exec_internal_sg(dev, tf, cdb, dma_dir, n_elem ? &sg : nullptr, n_elem, timeout);
}

// Process context, device owned by EH or probe. The AC_ERR_* mask.
extern "C" unsigned int ata_do_simple_cmd(ata_device *dev, u8 cmd)
{
	ata_taskfile tf;
	ata_tf_reset(dev, &tf);
	tf.command = cmd;
	tf.flags |= ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
}

extern "C" unsigned int ata_dev_set_feature(ata_device *dev, u8 enable, u8 feature)
{
	ata_taskfile tf;
	ata_tf_reset(dev, &tf);
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	tf.command = ATA_CMD_SET_FEATURES;
	tf.feature = enable;
	tf.count = feature;
	// A spinning-up drive takes its time before it answers.
	return ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, enable == SETFEATURES_SPINUP ? 30 * HZ : 0);
}

// The old drives' translation of CHS addresses; 0x80 (invalid) for a geometry it cannot take.
static unsigned int ata_dev_init_params(ata_device *dev, u16 heads, u16 sectors)
{
	if (sectors < 1 || sectors > 255 || heads < 1 || heads > 16)
		return AC_ERR_INVALID;
	ata_taskfile tf = {};
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	tf.command = ATA_CMD_INIT_DEV_PARAMS;
	tf.count = (u8)sectors;
	tf.device = 0xa0 | ((heads - 1) & 0xf);
	unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	// Drives that do not need it may refuse it.
	if (err_mask == AC_ERR_DEV && tf.feature & ATA_ABORTED)
		err_mask = 0;
	return err_mask;
}

// IDENTIFY as an internal PIO-in command of one sector.
extern "C" unsigned int ata_do_dev_read_id(ata_device *dev, ata_taskfile *tf, u16 *id)
{
	return ata_exec_internal(dev, tf, nullptr, DMA_FROM_DEVICE, id, ATA_SECT_SIZE, 10 * HZ);
}

extern "C" int ata_dev_read_id(ata_device *dev, unsigned int *p_class, unsigned int flags, u16 *id)
{
	unsigned int class_ = *p_class;
	bool may_fallback = true, tried_spinup = false;
	const char *reason;
	unsigned int err_mask;
	int rc;
	if (dev->ap->msg_mask & ATA_MSG_CTL)
		printk(KERN_DEBUG "ata%u.%02u: %s: ENTER\n", dev->ap->log_id, dev->devno, "ata_dev_read_id");
	for (;;) {
		if (class_ != ATA_DEV_ATA && class_ != ATA_DEV_ATAPI && class_ != ATA_DEV_SEMB) {
			rc = -ENODEV;
			reason = "unsupported class";
			err_mask = 0;
			goto err_out;
		}
		ata_taskfile tf;
		ata_tf_reset(dev, &tf);
		tf.flags = ATA_TFLAG_DEVICE;
		tf.protocol = ATA_PROT_PIO;
		tf.command = class_ == ATA_DEV_ATAPI ? ATA_CMD_ID_ATAPI : ATA_CMD_ID_ATA;
		err_mask = dev->ap->ops->read_id ? dev->ap->ops->read_id(dev, &tf, id) : ata_do_dev_read_id(dev, &tf, id);
		if (err_mask) {
			if (err_mask & AC_ERR_NODEV_HINT) {
				printk(KERN_DEBUG "ata%u.%02u: NODEV after polling detection\n", dev->ap->log_id,
				       dev->devno);
				return -ENOENT;
			}
			if (*p_class == ATA_DEV_SEMB) {
				printk(KERN_INFO "ata%u.%02u: IDENTIFY failed on device w/ SEMB sig, disabled\n",
				       dev->ap->log_id, dev->devno);
				*p_class = ATA_DEV_SEMB_UNSUP;
				return 0;
			}
			// A device of the other kind refuses the command: ask the other way once.
			if (err_mask == AC_ERR_DEV && tf.feature & ATA_ABORTED) {
				if (may_fallback) {
					may_fallback = false;
					class_ = class_ == ATA_DEV_ATAPI ? ATA_DEV_ATA : ATA_DEV_ATAPI;
					continue;
				}
				printk(KERN_DEBUG "ata%u.%02u: both IDENTIFYs aborted, assuming NODEV\n",
				       dev->ap->log_id, dev->devno);
				return -ENOENT;
			}
			rc = -EIO;
			reason = "I/O error";
			goto err_out;
		}
		swap_buf_le16(id, ATA_ID_WORDS);
		if (class_ == ATA_DEV_SEMB)
			class_ = ATA_DEV_ATA;
		// The words must say the kind of device that answered.
		rc = -EINVAL;
		reason = "device reports invalid type";
		err_mask = 0;
		if (id[0] == 0xffff || (id[0] == 0 && id[49] == 0))
			goto err_out;
		if (class_ == ATA_DEV_ATA ? (id[0] & 0x8000) && !ata_id_is_cfa(id) : !(id[0] & 0x8000))
			goto err_out;
		// A drive powered up in standby spins up on request; its first
		// IDENTIFY may be incomplete until then.
		if (!tried_spinup && (id[2] == 0x37c8 || id[2] == 0x738c)) {
			tried_spinup = true;
			err_mask = ata_dev_set_feature(dev, SETFEATURES_SPINUP, 0);
			if (err_mask && id[2] != 0x738c) {
				rc = -EIO;
				reason = "SPINUP failed";
				goto err_out;
			}
			if (id[2] == 0x37c8)
				continue;
		}
		if (flags & ATA_READID_POSTRESET && class_ == ATA_DEV_ATA &&
		    (ata_id_major_version(id) < 4 || !(id[49] & 0x200))) {
			err_mask = ata_dev_init_params(dev, id[3], id[6]);
			if (err_mask) {
				rc = -EIO;
				reason = "INIT_DEV_PARAMS failed";
				goto err_out;
			}
			// The current geometry changed: read it again.
			flags &= ~ATA_READID_POSTRESET;
			continue;
		}
		break;
	}
	*p_class = class_;
	return 0;
err_out:
	if (dev->ap->msg_mask & ATA_MSG_WARN)
		printk(KERN_WARNING "ata%u.%02u: failed to IDENTIFY (%s, err_mask=0x%x)\n", dev->ap->log_id,
		       dev->devno, reason, err_mask);
	return rc;
}

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "libata."
static char ata_force_param_buf[4096] __initdata;
module_param_string(force, ata_force_param_buf, sizeof(ata_force_param_buf), 0);
// "libata.atapi_an": ask ATAPI devices for media-change notifications.
static int libata_atapi_an;
// "libata.atapi_enabled" 0 leaves packet devices alone; "libata.atapi_dmadir"
// sends every packet DMA with its direction bit.
static int libata_atapi_enabled = 1;
static int libata_atapi_dmadir;
module_param_named(dma, libata_dma_mask, int, 0444);
module_param_named(atapi_enabled, libata_atapi_enabled, int, 0444);
module_param_named(atapi_dmadir, libata_atapi_dmadir, int, 0444);
module_param_named(atapi_an, libata_atapi_an, int, 0444);
module_param_named(ignore_hpa, libata_ignore_hpa, int, 0644);
module_param(ata_probe_timeout, int, 0444);
module_param(atapi_passthru16, int, 0444);

static int __init ata_init(void)
{
	(void)ata_parse_force_param(ata_force_param_buf);
	// Hot-plug and rescans run one at a time, away from the EH threads.
	ata_wq = create_workqueue("ata");
	if (!ata_wq)
		goto fail;
	ata_aux_wq = create_singlethread_workqueue("ata_aux");
	if (!ata_aux_wq)
		goto fail;
	printk(KERN_DEBUG "libata version 3.00 loaded.\n");
	return 0;
fail:
	if (ata_wq)
		destroy_workqueue(ata_wq);
	ata_wq = nullptr;
	ata_force_free();
	return -ENOMEM;
}
subsys_initcall(ata_init);

// SET FEATURES – transfer mode, then the device is identified again.
static int ata_dev_set_xfermode(ata_device *dev)
{
	ata_port *ap = dev->ap;
	const char *text = "";
	if (dev->horkage & ATA_HORKAGE_NOSETXFER && ap->flags & ATA_FLAG_SATA && ata_id_is_sata(dev->id)) {
		printk(KERN_INFO "ata%u.%02u: configured for %s (SET_XFERMODE skipped)\n", ap->log_id, dev->devno,
		       ata_mode_string(ata_xfer_mode2mask(dev->xfer_mode)));
		return 0;
	}
	if (dev->horkage & ATA_HORKAGE_NOSETXFER)
		printk(KERN_WARNING "ata%u.%02u: NOSETXFER but PATA detected - can't skip SETXFER, might malfunction\n",
		       ap->log_id, dev->devno);
	ata_taskfile tf;
	unsigned int err_mask = 0;
	if (ata_setxfer_tf(dev, &tf))
		err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 15 * HZ);
	if (err_mask & ~AC_ERR_DEV) {
		printk(KERN_ERR "ata%u.%02u: failed to set xfermode (err_mask=0x%x)\n", ap->log_id, dev->devno,
		       err_mask);
		return -EIO;
	}
	u16 *id = (u16 *)kmalloc(ATA_SECT_SIZE, GFP_KERNEL);
	if (!id)
		return -ENOMEM;
	unsigned int cls = dev->class_;
	int err = ata_dev_read_id(dev, &cls, 0, id);
	if (!err && cls != dev->class_)
		err = -ENODEV;
	if (err) {
		kfree(id);
		printk(KERN_ERR "ata%u.%02u: revalidation failed (errno=%d)\n", ap->log_id, dev->devno, err);
		return err;
	}
	if (err_mask) {
		if (!ata_setxfer_err_ignorable(dev, id)) {
			kfree(id);
			printk(KERN_ERR "ata%u.%02u: failed to set xfermode (err_mask=0x%x)\n", ap->log_id,
			       dev->devno, err_mask);
			return -EIO;
		}
		text = " (device error ignored)";
	}
	memcpy(dev->id, id, ATA_SECT_SIZE);
	kfree(id);
	printk(KERN_INFO "ata%u.%02u: configured for %s%s\n", ap->log_id, dev->devno,
	       ata_mode_string(ata_xfer_mode2mask(dev->xfer_mode)), text);
	return 0;
}

// Quirks, the firmware's commands and the protected area of an identified
// device: what probe and revalidation share. 1: the device is to be disabled.
static int ata_dev_configure_quirks(ata_device *dev, bool print_info)
{
	ata_port *ap = dev->ap;
	// Until recovery lowers them, the device may use every mode it has.
	if (!dev->pio_mask && !dev->mwdma_mask && !dev->udma_mask) {
		dev->pio_mask = 0x7f;
		dev->mwdma_mask = 0x1f;
		dev->udma_mask = 0xff;
	}
	dev->horkage |= ata_dev_blacklisted(dev);
	ata_force_horkage(dev);
	if (dev->horkage & ATA_HORKAGE_DISABLE) {
		printk(KERN_INFO "ata%u.%02u: unsupported device, disabling\n", ap->log_id, dev->devno);
		return 1;
	}
	if (dev->class_ == ATA_DEV_ATAPI && (!libata_atapi_enabled || ap->flags & ATA_FLAG_NO_ATAPI)) {
		printk(KERN_WARNING "ata%u.%02u: WARNING: ATAPI is %s, device ignored.\n", ap->log_id, dev->devno,
		       libata_atapi_enabled ? "not supported with this driver" : "disabled");
		return 1;
	}
	// The device wants the slower link: reset at 1.5 Gbps and identify again.
	if (dev->horkage & ATA_HORKAGE_1_5_GBPS && ap->flags & ATA_FLAG_SATA && ap->spd_limit != 1) {
		ap->spd_limit = 1;
		if (ap->sata_spd > 1) {
			printk(KERN_INFO "ata%u.%02u: applying link speed limit horkage to 1.5 Gbps\n", ap->log_id,
			       dev->devno);
			return -EAGAIN;
		}
	}
	if (int err = ata_acpi_on_devcfg(dev))
		return err;
	if (dev->class_ == ATA_DEV_ATA) {
		if (int err = ata_hpa_resize(dev, print_info))
			return err;
	}
	// The firmware's commands and the unlocked area may have changed the
	// words (the multiple count, the capacity): configure from the new ones.
	ata_dev_configure_id(dev, ap->flags & ATA_FLAG_NCQ && dev->class_ == ATA_DEV_ATA);
	if (dev->horkage & ATA_HORKAGE_NONCQ) {
		dev->flags &= ~ATA_DFLAG_NCQ;
		dev->ncq_depth = 0;
	}
	// A parallel device behind a SATA bridge: the bridge's limits apply.
	if (!(dev->horkage & ATA_HORKAGE_BRIDGE_OK) && ap->cable == ATA_CBL_SATA && !ata_id_is_sata(dev->id)) {
		if (print_info && ap->msg_mask & ATA_MSG_DRV)
			printk(KERN_INFO "ata%u.%02u: applying bridge limits\n", ap->log_id, dev->devno);
		dev->udma_mask &= 0x3f;
		if (dev->max_sectors > 256)
			dev->max_sectors = 256;
	}
	if (dev->horkage & ATA_HORKAGE_IPM)
		ap->lpm_policy = ATA_LPM_MAX_POWER;
	if (!(dev->horkage & ATA_HORKAGE_IPM)) {
		if (dev->id[76] != 0 && dev->id[76] != 0xffff && dev->id[76] & 0x200)
			dev->flags |= ATA_DFLAG_HIPM;
		if (dev->id[78] != 0 && dev->id[78] != 0xffff && dev->id[78] & 0x8)
			dev->flags |= ATA_DFLAG_DIPM;
	}
	return 0;
}

// Packet devices: the packet length and the features the driver turns on.
// Returns the text that follows the mode in the ATAPI line, or null when the
// device cannot be driven.
static const char *ata_dev_configure_atapi(ata_device *dev, char *buf, size_t len)
{
	ata_port *ap = dev->ap;
	const u16 *id = dev->id;
	dev->flags &= ~(ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ);
	dev->ncq_depth = 0;
	dev->n_sectors = 0;
	if ((id[0] & 3) > 1) {
		if (ap->msg_mask & ATA_MSG_WARN)
			printk(KERN_WARNING "ata%u.%02u: unsupported CDB len\n", ap->log_id, dev->devno);
		if (ap->msg_mask & ATA_MSG_PROBE)
			printk(KERN_DEBUG "ata%u.%02u: %s: EXIT, err\n", ap->log_id, dev->devno, "ata_dev_configure");
		return nullptr;
	}
	dev->cdb_len = (id[0] & 3) == 1 ? 16 : 12;
	dev->max_sectors = 256;
	// Tapes move long records in one command, and their error bit sticks.
	if (((id[0] >> 8) & 0x1f) == 1) {
		dev->max_sectors = 65535;
		dev->horkage |= ATA_HORKAGE_STUCK_ERR;
	}
	const char *an = "";
	// Media-change notifications, when asked for and both ends can.
	if (libata_atapi_an && ap->flags & ATA_FLAG_AN && id[76] != 0 && id[76] != 0xffff && id[78] & (1u << 5)) {
		unsigned int err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_AN);
		if (err_mask)
			printk(KERN_ERR "ata%u.%02u: failed to enable ATAPI AN (err_mask=0x%x)\n", ap->log_id,
			       dev->devno, err_mask);
		else {
			dev->flags |= ATA_DFLAG_AN;
			an = ", ATAPI AN";
		}
	}
	const char *intr = "";
	if ((id[0] & 0x60) == 0x20) {
		dev->flags |= ATA_DFLAG_CDB_INTR;
		intr = ", CDB intr";
	}
	const char *dmadir = "";
	if (libata_atapi_dmadir || (ata_id_major_version(id) >= 7 && id[62] & 0x8000)) {
		dev->flags |= ATA_DFLAG_DMADIR;
		dmadir = ", DMADIR";
	}
	snprintf(buf, len, "%s%s%s", an, intr, dmadir);
	return buf;
}

// The command-set line of a disk: "ATA-n", or "CFA" for flash cards; both
// warn of drives that may hide part of themselves behind a key.
static const char *ata_dev_revision(ata_device *dev, char *buf, size_t len)
{
	const u16 *id = dev->id;
	unsigned int major = ata_id_major_version(id);
	bool drm;
	if (ata_id_is_cfa(id)) {
		drm = id[162] & 1;
		snprintf(buf, len, "CFA");
	} else {
		drm = major >= 8 && (id[48] & 0xc000) == 0x4000 && id[48] & 1;
		snprintf(buf, len, "ATA-%u", major);
	}
	if (drm)
		printk(KERN_WARNING "ata%u.%02u: supports DRM functions and may not be fully accessable.\n",
		       dev->ap->log_id, dev->devno);
	return buf;
}

// "NCQ (depth n)" when the host queues as deep as the drive, else both
// depths; auto-activate is turned on where both ends have it. 0 or -EIO.
static int ata_dev_ncq_desc(ata_device *dev, char *buf, size_t len)
{
	ata_port *ap = dev->ap;
	const u16 *id = dev->id;
	buf[0] = 0;
	if (!ata_id_has_ncq(id))
		return 0;
	if (dev->horkage & ATA_HORKAGE_NONCQ) {
		snprintf(buf, len, "NCQ (not used)");
		return 0;
	}
	unsigned int hdepth = 0;
	if (ap->flags & ATA_FLAG_NCQ) {
		hdepth = ATA_MAX_QUEUE - 1;
		if (ap->scsi_host && ap->scsi_host->can_queue >= 0 && (unsigned int)ap->scsi_host->can_queue < hdepth)
			hdepth = (unsigned int)ap->scsi_host->can_queue;
	}
	const char *aa = "";
	if (!(dev->horkage & ATA_HORKAGE_BROKEN_FPDMA_AA) && ap->flags & ATA_FLAG_FPDMA_AA && id[76] != 0 &&
	    id[76] != 0xffff && id[78] & (1u << 2)) {
		unsigned int err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_FPDMA_AA);
		if (err_mask) {
			printk(KERN_ERR "ata%u.%02u: failed to enable AA(error_mask=0x%x)\n", ap->log_id, dev->devno,
			       err_mask);
			// A plain refusal is the drive's answer; anything else, and it is never asked again.
			if (err_mask != AC_ERR_DEV) {
				dev->horkage |= ATA_HORKAGE_BROKEN_FPDMA_AA;
				return -EIO;
			}
		} else
			aa = ", AA";
	}
	unsigned int ddepth = ata_id_queue_depth(id);
	if (hdepth >= ddepth)
		snprintf(buf, len, "NCQ (depth %u)%s", ddepth, aa);
	else
		snprintf(buf, len, "NCQ (depth %u/%u)%s", hdepth, ddepth, aa);
	return 0;
}

// Configuration from freshly read IDENTIFY words, without touching the
// transfer mode: recovery sets that for every device at once.
extern "C" int ata_dev_configure(ata_device *dev)
{
	ata_port *ap = dev->ap;
	if (!ata_dev_enabled(dev)) {
		if (ap->msg_mask & ATA_MSG_INFO)
			printk(KERN_INFO "ata%u.%02u: %s: ENTER/EXIT -- nodev\n", ap->log_id, dev->devno,
			       "ata_dev_configure");
		return 0;
	}
	if (ap->msg_mask & ATA_MSG_PROBE)
		printk(KERN_DEBUG "ata%u.%02u: %s: ENTER\n", ap->log_id, dev->devno, "ata_dev_configure");
	// The quirk table and the firmware go by the names and words as read.
	ata_dev_configure_id(dev, ap->flags & ATA_FLAG_NCQ && dev->class_ == ATA_DEV_ATA);
	bool print_info = ap->link.eh_ctx.info.flags & ATA_EHI_PRINTINFO;
	bool print_drv = print_info && ap->msg_mask & ATA_MSG_DRV;
	int err = ata_dev_configure_quirks(dev, print_info);
	if (err == 1) {
		ata_dev_disable(dev);
		return 0;
	}
	if (err)
		return err;
	const u16 *id = dev->id;
	if (ap->msg_mask & ATA_MSG_PROBE)
		printk(KERN_DEBUG "ata%u.%02u: %s: cfg 49:%04x 82:%04x 83:%04x 84:%04x 85:%04x 86:%04x 87:%04x 88:%04x\n",
		       ap->log_id, dev->devno, "ata_dev_configure", id[49], id[82], id[83], id[84], id[85], id[86], id[87],
		       id[88]);
	char atapi_desc[40];
	const char *atapi_text = "";
	if (dev->class_ == ATA_DEV_ATAPI) {
		atapi_text = ata_dev_configure_atapi(dev, atapi_desc, sizeof(atapi_desc));
		if (!atapi_text)
			return -EINVAL;
	}
	// After the tape's limit: the quirk caps it too.
	if (dev->horkage & ATA_HORKAGE_MAX_SEC_128 && dev->max_sectors > 128)
		dev->max_sectors = 128;
	const char *max_mode = ata_mode_string(ata_id_xfermask(id));
	if (dev->class_ == ATA_DEV_ATA) {
		char rev[8], ncq[24];
		ata_dev_revision(dev, rev, sizeof(rev));
		if (int err = ata_dev_ncq_desc(dev, ncq, sizeof(ncq)))
			return err;
		if (print_drv) {
			printk(KERN_INFO "ata%u.%02u: %s: %s, %s, max %s\n", ap->log_id, dev->devno, rev, dev->model,
			       dev->fw, max_mode);
			if (dev->flags & ATA_DFLAG_LBA)
				printk(KERN_INFO "ata%u.%02u: %llu sectors, multi %u: %s %s\n", ap->log_id, dev->devno,
				       (unsigned long long)dev->n_sectors, dev->multi_count,
				       dev->flags & ATA_DFLAG_LBA48 ? "LBA48" : "LBA", ncq);
			else {
				bool cur = ata_id_current_chs_valid(id);
				printk(KERN_INFO "ata%u.%02u: %llu sectors, multi %u, CHS %u/%u/%u\n", ap->log_id,
				       dev->devno, (unsigned long long)dev->n_sectors, dev->multi_count,
				       cur ? id[54] : id[1], cur ? id[55] : id[3], cur ? id[56] : id[6]);
			}
		}
	} else if (print_drv)
		printk(KERN_INFO "ata%u.%02u: ATAPI: %s, %s, max %s%s\n", ap->log_id, dev->devno, dev->model, dev->fw,
		       max_mode, atapi_text);
	if (ap->ops->dev_config)
		ap->ops->dev_config(dev);
	if (print_info && dev->horkage & ATA_HORKAGE_DIAGNOSTIC) {
		printk(KERN_WARNING "ata%u.%02u: Drive reports diagnostics failure. This may indicate a drive\n",
		       ap->log_id, dev->devno);
		printk(KERN_WARNING "ata%u.%02u: fault or invalid emulation. Contact drive vendor for information.\n",
		       ap->log_id, dev->devno);
	}
	if (print_info && dev->horkage & ATA_HORKAGE_FIRMWARE_WARN) {
		printk(KERN_WARNING "ata%u.%02u: WARNING: device requires firmware update to be fully functional.\n",
		       ap->log_id, dev->devno);
		printk(KERN_WARNING "ata%u.%02u:          contact the vendor or visit "
				    "https://vorix.org/storage/ata-device-issues.\n",
		       ap->log_id, dev->devno);
	}
	return 0;
}

extern "C" int ata_do_set_mode(ata_link *link, ata_device **r_failed_dev)
{
	ata_port *ap = link->ap;
	// Two ports' EH can pick modes at once: the claim of a simplex host's DMA
	// is taken before the mode is set, in one step, and the loser picks again
	// (seeing the owner now, it falls back to PIO).
	bool claimed = false;
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		if (!ata_dev_enabled(&dev))
			continue;
		int err = ata_dev_pick_mode(&dev);
		if (!err && dev.dma_mode != 0xff) {
			int claim = ata_simplex_claim_dma(ap);
			claimed |= claim == ATA_DMA_CLAIM_NEW;
			if (claim == ATA_DMA_CLAIM_LOST)
				err = ata_dev_pick_mode(&dev);
		}
		if (!err)
			err = ata_dev_set_xfermode(&dev);
		if (err) {
			// A port that fails keeps no claim it took here.
			if (claimed)
				ata_simplex_release_dma(ap);
			*r_failed_dev = &dev;
			return err;
		}
	}
	return 0;
}
