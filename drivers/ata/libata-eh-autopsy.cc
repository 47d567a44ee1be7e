// The first stages of an EH run: what went wrong with each failed command
// (SError, the queued-error log, result taskfiles, sense of packet devices),
// the actions the link needs, the speed-down step acting on the device's
// error history, and the report.
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_eh.h"
#include "vorix/string.h"

// Allowed speeds as a mask, bit n - 1 for speed n: the next reset runs the
// link below the speed it runs at now, or at spd_limit when that is lower.
extern "C" int sata_down_spd_limit(ata_link *link, u32 spd_limit)
{
	ata_port *ap = link->ap;
	if (!sata_scr_valid(link))
		return -EOPNOTSUPP;
	unsigned int cur = ap->sata_spd;
	u32 sstatus;
	// SStatus gives a speed only while its low four bits read 3, device present and link up; bits
	// 4 to 7 then hold it. Otherwise the recorded ap->sata_spd is used, and a 0 there ends at
	// speed 1 below.
	if (!sata_scr_read(link, SCR_STATUS, &sstatus) && (sstatus & 0xf) == 3)
		cur = (sstatus >> 4) & 0xf;
	u32 mask = ap->spd_limit ? (1u << ap->spd_limit) - 1 : ~0u;
	if (mask <= 1)
		return -EINVAL;
	// Drop the top allowed speed, then everything from the current speed up. With limit 3 and a
	// link running at 3, 0b111 becomes 0b011 and the new limit is 2. With no limit and speed 1,
	// only bit 0 stays: the limit becomes 1, and the next call returns -EINVAL.
	mask &= ~(1u << (fls((int)mask) - 1));
	mask &= cur > 1 ? (1u << (cur - 1)) - 1 : 1u;
	if (!mask)
		return -EINVAL;
	if (spd_limit) {
		// Shifting a 32-bit value by 32 or more is undefined, so so large a limit leaves the mask
		// as it is.
		u32 below = spd_limit < 32 ? mask & ((1u << spd_limit) - 1) : mask;
		mask = below ? below : mask & -mask;
	}
	ap->spd_limit = (unsigned int)fls((int)mask);
	printk(KERN_WARNING "ata%u: limiting SATA link speed to %s\n", ap->log_id, sata_spd_string(ap->spd_limit));
	return 0;
}

// Takes at most one step down per call, in this order: NCQ off, link speed, transfer mode, PIO.
// The result is ATA_EH_RESET when the step asks for a reset and 0 otherwise, which includes
// turning NCQ off.
extern "C" unsigned int ata_eh_speed_down(ata_device *dev, unsigned int eflags, unsigned int err_mask)
{
	int xfer_ok = 0;
	if (!ata_eh_categorize_error(eflags, err_mask, &xfer_ok))
		return 0;
	// The whole tick count: its low 32 bits wrap, and an entry from before
	// a wrap would look recent for ever after.
	u64 now = jiffies;
	// The error goes into the ring before the verdict is asked for, so that it counts as well.
	ata_ering_record(&dev->error_ring, eflags, err_mask, now);
	unsigned int verdict = ata_eh_speed_down_verdict(&dev->error_ring, now);
	ata_port *ap = dev->ap;
	unsigned int action = 0;

	if (verdict & ATA_EH_SPDN_NCQ_OFF && ata_ncq_enabled(dev)) {
		dev->flags |= ATA_DFLAG_NCQ_OFF;
		printk(KERN_WARNING "ata%u.%02u: NCQ disabled due to excessive errors\n", ap->log_id, dev->devno);
		goto done;
	}
	if (verdict & ATA_EH_SPDN_SPEED_DOWN) {
		if (!sata_down_spd_limit(&ap->link, 0)) {
			action = ATA_EH_RESET;
			goto done;
		}
		while (dev->spdn_cnt < 2) {
			static const unsigned int dma_dnxfer_sel[] = {ATA_DNXFER_DMA, ATA_DNXFER_40C};
			static const unsigned int pio_dnxfer_sel[] = {ATA_DNXFER_PIO, ATA_DNXFER_FORCE_PIO0};
			unsigned int sel = dev->xfer_shift != ATA_SHIFT_PIO ? dma_dnxfer_sel[dev->spdn_cnt]
									   : pio_dnxfer_sel[dev->spdn_cnt];
			// Counted before the attempt, so a selector that cannot lower the mask is passed over
			// and the next one is tried in the same call.
			dev->spdn_cnt++;
			if (!ata_down_xfermask_limit(dev, sel)) {
				action = ATA_EH_RESET;
				goto done;
			}
		}
	}
	// Only a parallel link or a packet device is helped by PIO.
	if (verdict & ATA_EH_SPDN_FALLBACK_TO_PIO && dev->spdn_cnt >= 2 &&
	    (ap->cable != ATA_CBL_SATA || dev->class_ == ATA_DEV_ATAPI) && dev->xfer_shift != ATA_SHIFT_PIO) {
		if (!ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO)) {
			dev->spdn_cnt = 0;
			action = ATA_EH_RESET;
			goto done;
		}
	}
	return 0;
done:
	// The errors that led to this step must not bring on the next one by themselves. When no step
	// was taken, the return above leaves the ring alone and the history keeps growing.
	if (!(verdict & ATA_EH_SPDN_KEEP_ERRORS))
		ata_ering_clear(&dev->error_ring);
	return action;
}

// The caller's buffer must hold at least 96 bytes, the length also given in the CDB. Returns the
// error mask of the internal command, 0 on success.
extern "C" unsigned int atapi_eh_request_sense(ata_device *dev, u8 *sense_buf, u8 dfl_sense_key)
{
	u8 cdb[16] = {0x03, 0, 0, 0, 96};	/* REQUEST SENSE */
	memset(sense_buf, 0, 96);
	// A device that cannot answer still leaves a usable fixed-format sense.
	sense_buf[0] = 0x70;
	sense_buf[2] = dfl_sense_key;
	ata_taskfile tf;
	ata_tf_reset(dev, &tf);	/* addressed to its own device */
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.command = ATA_CMD_PACKET;
	if (dev->ap->flags & ATA_FLAG_PIO_DMA) {
		tf.protocol = ATAPI_PROT_DMA;
		tf.feature |= 0x01;
	} else {
		tf.protocol = ATAPI_PROT_PIO;
		// For PIO the byte count limit travels in LBA mid and high: 96 + 0 * 256 = 96, the whole
		// buffer.
		tf.lba_mid = 96;
		tf.lba_high = 0;
	}
	return ata_exec_internal(dev, &tf, cdb, DMA_FROM_DEVICE, sense_buf, 96, 0);
}

extern "C" void ata_eh_analyze_ncq_error(ata_link *link)
{
	ata_port *ap = link->ap;
	ata_eh_context *ehc = &link->eh_ctx;
	ata_device *dev = &ap->link.device[0];
	// The log is read with a command, so the port must not be frozen. It is only of use when
	// queued commands are active and the device error is still booked on the link.
	if (ata_port_is_frozen(ap) || !ap->sactive || !(ehc->info.err_mask & AC_ERR_DEV))
		return;
	// The driver analysed the failure itself.
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		const ata_queued_cmd *qc = &ap->qcmd[tag];
		if (qc->flags & ATA_QCFLAG_FAILED && qc->err_mask)
			return;
	}
	if (!ap->ncq_log)
		return;
	ata_taskfile tf = {};
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
	tf.protocol = ATA_PROT_PIO;
	tf.command = ATA_CMD_READ_LOG_EXT;
	tf.lba_low = ATA_LOG_SATA_NCQ;
	tf.count = 1;
	tf.prev_count = 0;
	tf.device = 0x40;
	unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, ap->ncq_log, ATA_SECT_SIZE, 0);
	if (err_mask) {
		printk(KERN_ERR "ata%u: failed to read log page 10h (errno=%d)\n", ap->log_id, -EIO);
		return;
	}
	unsigned int tag = 0, csum = 0;
	ata_taskfile rtf;
	int rc = ata_ncq_log_decode((const u8 *)ap->ncq_log, &tag, &rtf, &csum);
	// A bad checksum only earns a warning; rc alone decides whether the tag and registers are
	// used.
	if (csum)
		printk(KERN_WARNING "ata%u.%02u: invalid checksum 0x%x on log page 10h\n", ap->log_id, dev->devno,
		       csum);
	if (rc) {
		printk(KERN_ERR "ata%u: failed to read log page 10h (errno=%d)\n", ap->log_id, rc);
		return;
	}
	// The tag is the device's word, so it must match an active command before that command is
	// blamed.
	if (!(ap->sactive & (1u << tag))) {
		printk(KERN_ERR "ata%u: log page 10h reported inactive tag %d\n", ap->log_id, tag);
		return;
	}
	ata_queued_cmd *qc = &ap->qcmd[tag];
	qc->result_tf = rtf;
	qc->result_tf.protocol = qc->tf.protocol;
	qc->err_mask |= AC_ERR_DEV | AC_ERR_NCQ;
	// The error now belongs to one command. Left on the link, it would be spread by the autopsy to
	// every failed command there.
	ehc->info.err_mask &= ~AC_ERR_DEV;
}
EXPORT_SYMBOL(ata_eh_analyze_ncq_error);

// Result taskfile of one failed command: its classes and the link's actions.
static unsigned int ata_eh_analyze_tf(ata_queued_cmd *qc)
{
	const ata_taskfile &tf = qc->result_tf;
	ata_port *ap = qc->ap;
	u8 stat = tf.command;
	// In a result taskfile, command holds the status and feature the error register. Status 0x51
	// has DRDY without BUSY or DRQ and goes on to the ERR test; 0xd0 has BUSY set, so the rest is
	// not looked at and the link is reset.
	if ((stat & (ATA_BUSY | ATA_DRQ | ATA_DRDY)) != ATA_DRDY) {
		qc->err_mask |= AC_ERR_HSM;
		return ATA_EH_RESET;
	}
	if (!(stat & (ATA_ERR | ATA_DF)))
		return 0;
	qc->err_mask |= AC_ERR_DEV;
	if (qc->dev->class_ == ATA_DEV_ATA) {
		(void)ata_eh_analyze_tf_regs(stat, tf.feature, ATA_DEV_ATA, &qc->err_mask);
	} else if (qc->dev->class_ == ATA_DEV_ATAPI && !ata_port_is_frozen(ap) && qc->scsicmd) {
		// A packet device puts the sense key in the upper four bits of its error register: 0x60
		// gives key 6, unit attention.
		unsigned int tmp = atapi_eh_request_sense(qc->dev, qc->scsicmd->sense_buffer, tf.feature >> 4);
		if (!tmp)
			qc->flags |= ATA_QCFLAG_SENSE_VALID;
		else
			qc->err_mask |= tmp;
	}
	// The mask already carries the link's own errors, so a bus error seen on the link asks for a
	// reset here too.
	return qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS) ? ATA_EH_RESET : 0;
}

static void ata_ehi_hotplugged(ata_eh_info *ehi)
{
	ehi->probe_devs |= (1u << ATA_MAX_DEVICES) - 1;
	ehi->flags |= ATA_EHI_HOTPLUGGED;
	ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
	// Through the link's mask this reaches each failed command, which then counts as hit by the
	// bus and not by its device.
	ehi->err_mask |= AC_ERR_ATA_BUS;
}

extern "C" void ata_eh_link_autopsy(ata_link *link)
{
	ata_port *ap = link->ap;
	ata_eh_info *ehi = &link->eh_ctx.info;
	if (ehi->flags & ATA_EHI_NO_AUTOPSY)
		return;
	u32 serror = 0;
	// A link without SCR access is no error: -EOPNOTSUPP skips both branches below. Any other
	// failure asks for a reset and a probe of all devices.
	int rc = ap->ops->scr_read ? ap->ops->scr_read(link, SCR_ERROR, &serror) : -EOPNOTSUPP;
	if (!rc) {
		ehi->serror |= serror;
		// The interrupt handler clears SError as it collects it: what it
		// saw counts as much as what the register holds now.
		unsigned int hotplugged = 0;
		ehi->action |= ata_eh_analyze_serror_bits(ehi->serror, &ehi->err_mask, &hotplugged);
		if (hotplugged)
			ata_ehi_hotplugged(ehi);
	} else if (rc != -EOPNOTSUPP) {
		ehi->probe_devs |= (1u << ATA_MAX_DEVICES) - 1;
		ehi->action |= ATA_EH_RESET;
		ehi->err_mask |= AC_ERR_OTHER;
	}
	// Must come before the loop, which copies the link's error mask into the failed commands.
	ata_eh_analyze_ncq_error(link);
	// AC_ERR_OTHER only stands for an unknown cause and goes once a more precise class is there.
	if (ehi->err_mask & ~AC_ERR_OTHER)
		ehi->err_mask &= ~AC_ERR_OTHER;

	unsigned int all_err_mask = 0, eflags = 0;
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		ata_queued_cmd *qc = &ap->qcmd[tag];
		if (!(qc->flags & ATA_QCFLAG_FAILED) || !qc->dev || ata_dev_phys_link(qc->dev) != link)
			continue;
		qc->err_mask |= ehi->err_mask;
		ehi->action |= ata_eh_analyze_tf(qc);
		// After a bus error, what the device said about the command cannot be relied on.
		if (qc->err_mask & AC_ERR_ATA_BUS)
			qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
		if (qc->err_mask & ~AC_ERR_OTHER)
			qc->err_mask &= ~AC_ERR_OTHER;
		// The sense data now tells the cause. The mask may become 0, and the report then leaves
		// the command out.
		if (qc->flags & ATA_QCFLAG_SENSE_VALID)
			qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);
		// I/O is always marked for retry. Other commands are not when the mask has AC_ERR_INVALID
		// or is exactly AC_ERR_DEV; AC_ERR_DEV with AC_ERR_TIMEOUT is retried.
		if (qc->flags & ATA_QCFLAG_IO || (!(qc->err_mask & AC_ERR_INVALID) && qc->err_mask != AC_ERR_DEV))
			qc->flags |= ATA_QCFLAG_RETRY;
		// With several failed commands, the device of the highest tag stays, and the per-device
		// actions and the speed-down go to it.
		ehi->dev = qc->dev;
		all_err_mask |= qc->err_mask;
		if (qc->flags & ATA_QCFLAG_IO)
			eflags |= ATA_EFLAG_IS_IO;
	}
	if (ata_port_is_frozen(ap) || all_err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT))
		ehi->action |= ATA_EH_RESET;
	else if ((eflags & ATA_EFLAG_IS_IO && all_err_mask) || (!(eflags & ATA_EFLAG_IS_IO) && all_err_mask & ~AC_ERR_DEV))
		ehi->action |= ATA_EH_REVALIDATE;
	if (ehi->dev) {
		// Moved from the link to the device, so that revalidation touches only the one that
		// failed.
		ehi->dev_action[ehi->dev->devno] |= ehi->action & ATA_EH_PERDEV_MASK;
		ehi->action &= ~ATA_EH_PERDEV_MASK;
	}

	ata_device *dev = ehi->dev;
	// A link error may come without a failed command. Where no slave is possible, device 0 is the
	// only candidate.
	if (!dev && !(ap->flags & ATA_FLAG_SLAVE_POSS) && ata_dev_enabled(&ap->link.device[0]))
		dev = &ap->link.device[0];
	if (!dev)
		return;
	if (dev->flags & ATA_DFLAG_DUBIOUS_XFER)
		eflags |= ATA_EFLAG_DUBIOUS_XFER;
	ehi->action |= ata_eh_speed_down(dev, eflags, all_err_mask);
}

extern "C" void ata_eh_autopsy(ata_port *ap)
{
	ata_link *link;
	ata_for_each_link(link, ap, EDGE)
		ata_eh_link_autopsy(link);
	// The slave link has no EH of its own: what its registers show is for
	// the host link to recover.
	ata_link *slave = ap->slave_link;
	if (!slave)
		return;
	ata_eh_info *mi = &ap->link.eh_ctx.info, *si = &slave->eh_ctx.info;
	si->flags |= mi->flags & ATA_EHI_TO_SLAVE_MASK;
	ata_eh_link_autopsy(slave);
	ata_eh_about_to_do(slave, nullptr, ATA_EH_ALL_ACTIONS);
	// The actions are copied before ata_eh_done clears them on the slave, or they would be lost.
	// Index 1 is the device behind the slave link.
	mi->action |= si->action;
	mi->dev_action[1] |= si->dev_action[1];
	mi->flags |= si->flags;
	ata_eh_done(slave, nullptr, ATA_EH_ALL_ACTIONS);
}

// One failed command as the error report gives it.
static void ata_eh_report_qc(const ata_queued_cmd *qc)
{
	char buf[320];
	unsigned int id = qc->ap->log_id, devno = qc->dev ? qc->dev->devno : 0;
	const ata_taskfile &r = qc->result_tf;
	if (!qc->err_mask)
		return;
	if (qc->tf.protocol == ATAPI_PROT_NODATA || qc->tf.protocol == ATAPI_PROT_PIO ||
	    qc->tf.protocol == ATAPI_PROT_DMA) {
		if (qc->scsicmd)
			scsi_print_command(qc->scsicmd);
	} else {
		const char *name = ata_get_cmd_descript(qc->tf.command);
		if (name)
			printk(KERN_ERR "ata%u.%02u: failed command: %s\n", id, devno, name);
	}
	ata_eh_qc_desc(buf, sizeof(buf), qc);
	printk(KERN_ERR "ata%u.%02u: %s", id, devno, buf);
	// The same buffer serves each line in turn, so it must be printed before the next call fills
	// it.
	if (ata_eh_status_desc(buf, sizeof(buf), r.command) > 0)
		printk(KERN_ERR "ata%u.%02u: %s", id, devno, buf);
	if (ata_eh_error_desc(buf, sizeof(buf), qc->tf.command, r.feature) > 0)
		printk(KERN_ERR "ata%u.%02u: %s", id, devno, buf);
}

// One link's part of the report; a port with a slave link names its links.
static void ata_eh_link_report(ata_link *link)
{
	ata_port *ap = link->ap;
	ata_eh_info *ehi = &link->eh_ctx.info;
	if (ehi->flags & ATA_EHI_QUIET)
		return;
	int nr_failed = 0;
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		const ata_queued_cmd *qc = &ap->qcmd[tag];
		if (!(qc->flags & ATA_QCFLAG_FAILED) || !qc->dev || ata_dev_phys_link(qc->dev) != link)
			continue;
		// Quiet device errors and commands fully explained by their sense data are not reason
		// enough for a report.
		if ((qc->flags & ATA_QCFLAG_QUIET && qc->err_mask == AC_ERR_DEV) ||
		    (qc->flags & ATA_QCFLAG_SENSE_VALID && !qc->err_mask))
			continue;
		nr_failed++;
	}
	if (!nr_failed && !ehi->err_mask)
		return;
	char lname[16];
	if (ap->slave_link)
		snprintf(lname, sizeof(lname), "ata%u.%02u", ap->log_id, (unsigned)link->pmp);
	else
		snprintf(lname, sizeof(lname), "ata%u", ap->log_id);
	const char *frozen = ata_port_is_frozen(ap) ? " frozen" : "";
	char tries_buf[5] = "";
	// The count shows only once eh_runs_left has fallen below its maximum. The buffer has room for
	// " t", two digits and the terminator.
	if (ap->eh_runs_left < ATA_EH_MAX_TRIES)
		snprintf(tries_buf, sizeof(tries_buf), " t%d", ap->eh_runs_left);
	if (ehi->dev) {
		printk(KERN_INFO "ata%u.%02u: exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ap->log_id,
		       ehi->dev->devno, ehi->err_mask, ap->sactive, ehi->serror, ehi->action, frozen, tries_buf);
		if (ehi->desc[0])
			printk(KERN_INFO "ata%u.%02u: %s\n", ap->log_id, ehi->dev->devno, ehi->desc);
	} else {
		printk(KERN_INFO "%s: exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", lname, ehi->err_mask,
		       ap->sactive, ehi->serror, ehi->action, frozen, tries_buf);
		if (ehi->desc[0])
			printk(KERN_ERR "%s: %s\n", lname, ehi->desc);
	}
	if (ehi->serror) {
		char buf[256];
		ata_eh_serror_desc(buf, sizeof(buf), ehi->serror);
		printk(KERN_INFO "%s: %s", lname, buf);
	}
	for (unsigned int tag = 0; tag < ATA_MAX_QUEUE; tag++) {
		const ata_queued_cmd *qc = &ap->qcmd[tag];
		// This test is wider than the count above: once there is a report, quiet commands with an
		// error are listed too.
		if (qc->flags & ATA_QCFLAG_FAILED && qc->dev && ata_dev_phys_link(qc->dev) == link && qc->err_mask)
			ata_eh_report_qc(qc);
	}
}

extern "C" void ata_eh_report(ata_port *ap)
{
	ata_link *link;
	ata_for_each_link(link, ap, HOST_FIRST)
		ata_eh_link_report(link);
}
