// Recovery after the autopsy: reset the link, revalidate the devices we
// know, identify new ones, set transfer modes, and give each failing device
// a few more chances before it is disabled. Runs only in the EH thread.
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

static unsigned int ata_eh_dev_action(const ata_device *dev)
{
	const ata_eh_context *ehc = &dev->ap->link.eh_ctx;
	return ehc->info.action | ehc->info.dev_action[dev->devno];
}

extern "C" void ata_eh_detach_dev(ata_device *dev)
{
	ata_port *ap = dev->ap;
	ata_eh_context *ehc = &ap->link.eh_ctx;
	unsigned long flags;
	ata_dev_disable(dev);
	spin_lock_irqsave(ap->lock, flags);
	dev->flags &= ~ATA_DFLAG_DETACH;
	if (ata_scsi_offline_dev(dev)) {
		dev->flags |= ATA_DFLAG_DETACHED;
		ap->state_flags |= ATA_PFLAG_SCSI_HOTPLUG;
	}
	ap->link.eh_request.dev_action[dev->devno] &= ~ATA_EH_PERDEV_MASK;
	ehc->info.dev_action[dev->devno] &= ~ATA_EH_PERDEV_MASK;
	ehc->transfer_mode_before[dev->devno] = 0;
	ehc->ncq_was_on &= ~(1u << dev->devno);
	spin_unlock_irqrestore(ap->lock, flags);
}

static int ata_count_probe_trials_cb(ata_ering_entry *ent, void *arg)
{
	auto *trials = (u64 *)arg;
	u64 now = trials[1];
	if (ent->timestamp + msecs_to_jiffies(ATA_EH_PROBE_TRIAL_INTERVAL) < now)
		return -1;
	trials[0]++;
	return 0;
}

// 1 when the device was set up for a fresh probe.
extern "C" int ata_eh_schedule_probe(ata_device *dev)
{
	ata_port *ap = dev->ap;
	ata_eh_context *ehc = &ap->link.eh_ctx;
	unsigned int bit = 1u << dev->devno;
	if (!(ehc->info.probe_devs & bit) || ehc->probed_mask & bit)
		return 0;
	ata_eh_detach_dev(dev);
	ata_dev_init(dev);
	ehc->probed_mask |= bit;
	ehc->info.action |= ATA_EH_RESET;
	ehc->transfer_mode_before[dev->devno] = 0;
	ehc->ncq_was_on &= ~bit;
	// A successful IDENTIFY clears the ring, so only failed probes in a row
	// count. The whole tick count: its low 32 bits wrap.
	u64 now = jiffies;
	u64 trials[2] = {0, now};
	ata_ering_record(&dev->error_ring, 0, AC_ERR_OTHER, now);
	ata_ering_map(&dev->error_ring, ata_count_probe_trials_cb, trials);
	if (trials[0] > ATA_EH_PROBE_TRIALS)
		(void)sata_down_spd_limit(&ap->link, 1);
	return 1;
}

static int atapi_eh_tur(ata_device *dev, u8 *r_sense_key)
{
	u8 cdb[16] = {0x00};	/* TEST UNIT READY */
	ata_taskfile tf;
	ata_tf_reset(dev, &tf);	/* addressed to its own device */
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.command = ATA_CMD_PACKET;
	tf.protocol = ATAPI_PROT_NODATA;
	unsigned int err_mask = ata_exec_internal(dev, &tf, cdb, DMA_NONE, nullptr, 0, 0);
	if (err_mask == AC_ERR_DEV)
		*r_sense_key = tf.feature >> 4;
	return (int)err_mask;
}

// A packet device reports every reset as a unit attention: take it now so
// that the next command of a user does not fail with it.
extern "C" int atapi_eh_clear_ua(ata_device *dev)
{
	for (int i = 0; i < ATA_EH_UA_TRIES; i++) {
		u8 sense_key = 0;
		unsigned int err_mask = (unsigned int)atapi_eh_tur(dev, &sense_key);
		if (err_mask && err_mask != AC_ERR_DEV) {
			printk(KERN_WARNING "ata%u.%02u: TEST_UNIT_READY failed (err_mask=0x%x)\n", dev->ap->log_id,
			       dev->devno, err_mask);
			return -EIO;
		}
		if (!err_mask || sense_key != UNIT_ATTENTION)
			return 0;
		err_mask = atapi_eh_request_sense(dev, (u8 *)dev->ap->sector_buf, sense_key);
		if (err_mask) {
			printk(KERN_WARNING "ata%u.%02u: failed to clear UNIT ATTENTION (err_mask=0x%x)\n",
			       dev->ap->log_id, dev->devno, err_mask);
			return -EIO;
		}
	}
	printk(KERN_WARNING "ata%u.%02u: UNIT ATTENTION persists after %d tries\n", dev->ap->log_id, dev->devno,
	       ATA_EH_UA_TRIES);
	return 0;
}

extern "C" void ata_eh_park_issue_cmd(ata_device *dev, int park)
{
	ata_eh_context *ehc = &dev->ap->link.eh_ctx;
	unsigned int bit = 1u << dev->devno;
	ata_taskfile tf;
	ata_tf_reset(dev, &tf);
	tf.flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf.protocol = ATA_PROT_NODATA;
	if (park) {
		ehc->parked_mask |= bit;
		// IDLE IMMEDIATE with the UNLOAD FEATURE signature.
		tf.command = ATA_CMD_IDLEIMMEDIATE;
		tf.feature = 0x44;
		tf.lba_low = 0x4c;
		tf.lba_mid = 0x4e;
		tf.lba_high = 0x55;
	} else {
		ehc->parked_mask &= ~bit;
		tf.command = ATA_CMD_CHK_POWER;
	}
	unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	// The device confirms the unload with 0xc4 in LBA low.
	if (park && (err_mask || tf.lba_low != 0xc4)) {
		printk(KERN_ERR "ata%u.%02u: head unload failed!\n", dev->ap->log_id, dev->devno);
		ehc->parked_mask &= ~bit;
	}
}

// Unloads the heads asked for and keeps them so until the latest deadline;
// a new request while we wait may move it.
static void ata_eh_park(ata_port *ap)
{
	ata_link *link = &ap->link;
	ata_eh_context *ehc = &link->eh_ctx;
	unsigned long flags, deadline;
	do {
		spin_lock_irqsave(ap->lock, flags);
		INIT_COMPLETION(ap->park_wakeup);
		for (ata_device &dev : ata_link_devices(&ap->link)) {
			ehc->info.dev_action[dev.devno] |= link->eh_request.dev_action[dev.devno] & ATA_EH_PARK;
			link->eh_request.dev_action[dev.devno] &= ~ATA_EH_PARK;
		}
		spin_unlock_irqrestore(ap->lock, flags);
		deadline = jiffies;
		for (ata_device &dev : ata_link_devices(&ap->link)) {
			if (dev.class_ != ATA_DEV_ATA || !(ata_eh_dev_action(&dev) & ATA_EH_PARK))
				continue;
			unsigned long until = dev.park_until;
			if (time_before(deadline, until))
				deadline = until;
			else if (time_before_eq(until, jiffies))
				continue;
			if (ehc->parked_mask & (1u << dev.devno))
				continue;
			ata_eh_park_issue_cmd(&dev, 1);
		}
		unsigned long now = jiffies;
		if (time_before_eq(deadline, now))
			break;
		deadline = wait_for_completion_timeout(&ap->park_wakeup, deadline - now);
	} while (deadline);
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		if (!(ehc->parked_mask & (1u << dev.devno)))
			continue;
		ata_eh_park_issue_cmd(&dev, 0);
		ata_eh_done(link, &dev, ATA_EH_PARK);
	}
}

static int ata_eh_revalidate_and_attach(ata_port *ap, ata_device **r_failed_dev)
{
	ata_eh_context *ehc = &ap->link.eh_ctx;
	unsigned int new_mask = 0, readid_flags = 0;
	unsigned long flags;
	ata_device *dev = nullptr;
	int rc = 0;
	if (ehc->info.flags & ATA_EHI_DID_RESET)
		readid_flags |= ATA_READID_POSTRESET;
	// The second device first: its presence can change how the first answers.
	for (int i = (int)ata_link_max_devices(&ap->link) - 1; i >= 0; i--) {
		dev = &ap->link.device[i];
		unsigned int action = ata_eh_dev_action(dev);
		if (action & ATA_EH_REVALIDATE && ata_dev_enabled(dev)) {
			if (ata_phys_link_offline(&ap->link)) {
				rc = -EIO;
				goto err;
			}
			ata_eh_about_to_do(&ap->link, dev, ATA_EH_REVALIDATE);
			rc = ata_dev_revalidate(dev, ehc->classes[dev->devno], readid_flags);
			if (rc)
				goto err;
			ata_eh_done(&ap->link, dev, ATA_EH_REVALIDATE);
			ehc->info.flags |= ATA_EHI_SETMODE;
			ata_scsi_schedule_rescan(ap);
		} else if (dev->class_ == ATA_DEV_UNKNOWN && ehc->tries[dev->devno] &&
			   ata_class_enabled(ehc->classes[dev->devno])) {
			dev->class_ = ehc->classes[dev->devno];
			if (dev->class_ == ATA_DEV_PMP)
				rc = -EINVAL;	/* no port multipliers here */
			else
				rc = ata_dev_read_id(dev, &dev->class_, readid_flags, dev->id);
			ehc->classes[dev->devno] = dev->class_;
			dev->class_ = ATA_DEV_UNKNOWN;
			if (!rc) {
				ata_ering_clear(&dev->error_ring);
				new_mask |= 1u << dev->devno;
			} else if (rc == -ENOENT) {
				// IDENTIFY went to nobody: the port may have frozen for it.
				ata_eh_thaw_port(ap);
				rc = 0;
			} else {
				goto err;
			}
		}
	}
	// A reset may have found another cable; a forced one still wins.
	if (ehc->info.flags & ATA_EHI_DID_RESET) {
		if (ap->ops->cable_detect)
			ap->cable = ap->ops->cable_detect(ap);
		ata_force_cbl(ap);
	}
	for (ata_device &d : ata_link_devices(&ap->link)) {
		dev = &d;
		if (!(new_mask & (1u << dev->devno)))
			continue;
		dev->class_ = ehc->classes[dev->devno];
		if (dev->class_ == ATA_DEV_PMP)
			continue;
		ehc->info.flags |= ATA_EHI_PRINTINFO;
		rc = ata_dev_configure(dev);
		ehc->info.flags &= ~ATA_EHI_PRINTINFO;
		if (rc) {
			dev->class_ = ATA_DEV_UNKNOWN;
			goto err;
		}
		spin_lock_irqsave(ap->lock, flags);
		ap->state_flags |= ATA_PFLAG_SCSI_HOTPLUG;
		spin_unlock_irqrestore(ap->lock, flags);
		ehc->info.flags |= ATA_EHI_SETMODE;
	}
	return 0;
err:
	*r_failed_dev = dev;
	return rc;
}

extern "C" int ata_set_mode(ata_link *link, ata_device **r_failed_dev)
{
	ata_port *ap = link->ap;
	ata_eh_context *ehc = &link->eh_ctx;
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		if (!ata_dev_enabled(&dev) || dev.flags & ATA_DFLAG_DUBIOUS_XFER)
			continue;
		// Errors from before this mode change say nothing about the new mode.
		if (ata_ering_entry *ent = ata_ering_top(&dev.error_ring))
			ent->eflags &= ~ATA_EFLAG_DUBIOUS_XFER;
	}
	int rc = ata_do_set_mode(link, r_failed_dev);
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		if (!ata_dev_enabled(&dev))
			continue;
		bool ncq_was_on = ehc->ncq_was_on & (1u << dev.devno);
		if (dev.xfer_mode != ehc->transfer_mode_before[dev.devno] || ata_ncq_enabled(&dev) != ncq_was_on)
			dev.flags |= ATA_DFLAG_DUBIOUS_XFER;
	}
	return rc;
}

static bool ata_link_has_enabled_dev(ata_port *ap)
{
	for (ata_device &dev : ata_link_devices(&ap->link))
		if (ata_dev_enabled(&dev))
			return true;
	return false;
}

static bool ata_eh_skip_recovery(ata_port *ap)
{
	ata_eh_context *ehc = &ap->link.eh_ctx;
	if (ap->link_flags & ATA_LFLAG_DISABLED || ehc->info.flags & ATA_EHI_NO_RECOVERY)
		return true;
	if (ap->state_flags & ATA_PFLAG_FROZEN || ata_link_has_enabled_dev(ap))
		return false;
	if (ehc->info.action & ATA_EH_RESET && !(ehc->info.flags & ATA_EHI_DID_RESET))
		return false;
	// Something answered the last reset that nobody identified yet.
	for (ata_device &dev : ata_link_devices(&ap->link))
		if (dev.class_ == ATA_DEV_UNKNOWN && ehc->classes[dev.devno] != ATA_DEV_NONE)
			return false;
	return true;
}

static void ata_eh_handle_dev_fail(ata_device *dev, int err)
{
	ata_port *ap = dev->ap;
	ata_eh_context *ehc = &ap->link.eh_ctx;
	int *tries = &ehc->tries[dev->devno];
	if (err != -EAGAIN)
		(*tries)--;
	switch (err) {
	case -ENODEV:
		// The device may be gone or another one: look at the port afresh.
		ehc->info.probe_devs |= 1u << dev->devno;
		[[fallthrough]];
	case -EINVAL:
		if (*tries > 1)
			*tries = 1;
		[[fallthrough]];
	case -EIO:
		// The last chance goes at a lower speed.
		if (*tries == 1) {
			(void)sata_down_spd_limit(&ap->link, 0);
			if (dev->pio_mode > XFER_PIO_0)
				(void)ata_down_xfermask_limit(dev, ATA_DNXFER_PIO);
		}
		break;
	}
	if (ata_dev_enabled(dev) && !*tries) {
		ata_dev_disable(dev);
		if (ata_phys_link_offline(&ap->link))
			ata_eh_detach_dev(dev);
		if (ata_eh_schedule_probe(dev)) {
			*tries = ATA_EH_DEV_TRIES;
			memset(ehc->timeout_idx[dev->devno], 0, sizeof(ehc->timeout_idx[dev->devno]));
		}
	} else {
		ehc->info.action |= ATA_EH_RESET;
	}
}

extern "C" int ata_eh_recover(ata_port *ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
			      ata_reset_fn_t hardreset, ata_postreset_fn_t postreset, ata_link **r_failed_link)
{
	ata_eh_context *ehc = &ap->link.eh_ctx;
	unsigned long flags;
	int rc = 0;

	if (ehc->info.action & ATA_EH_ENABLE_LINK) {
		ata_eh_about_to_do(&ap->link, nullptr, ATA_EH_ENABLE_LINK);
		spin_lock_irqsave(ap->lock, flags);
		ap->link_flags &= ~ATA_LFLAG_DISABLED;
		spin_unlock_irqrestore(ap->lock, flags);
		ata_eh_done(&ap->link, nullptr, ATA_EH_ENABLE_LINK);
	}
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		ehc->tries[dev.devno] = ap->link_flags & ATA_LFLAG_NO_RETRY ? 1 : ATA_EH_DEV_TRIES;
		// Only revalidation and parking stay per device.
		ehc->info.action |= ehc->info.dev_action[dev.devno] & ~ATA_EH_PERDEV_MASK;
		ehc->info.dev_action[dev.devno] &= ATA_EH_PERDEV_MASK;
		if (dev.flags & ATA_DFLAG_DETACH)
			ata_eh_detach_dev(&dev);
		if (!ata_dev_enabled(&dev))
			(void)ata_eh_schedule_probe(&dev);
	}

	for (;;) {
		ata_device *failed = nullptr;
		rc = 0;
		if (ap->state_flags & ATA_PFLAG_UNLOADING)
			break;
		if (ata_eh_skip_recovery(ap))
			ehc->info.action = 0;
		for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
			ehc->classes[i] = ATA_DEV_UNKNOWN;

		if (ehc->info.action & ATA_EH_RESET) {
			int nr_unknown = 0;
			for (ata_device &dev : ata_link_devices(&ap->link))
				nr_unknown += dev.class_ == ATA_DEV_UNKNOWN;
			rc = ata_eh_reset(&ap->link, nr_unknown, prereset, softreset, hardreset, postreset);
			if (rc) {
				printk(KERN_ERR "ata%u: reset failed, giving up\n", ap->log_id);
				break;
			}
		}

		ata_eh_park(ap);
		rc = ata_eh_revalidate_and_attach(ap, &failed);
		if (!rc && ehc->info.flags & ATA_EHI_SETMODE) {
			rc = ata_set_mode(&ap->link, &failed);
			if (!rc)
				ehc->info.flags &= ~ATA_EHI_SETMODE;
		}
		if (!rc && ehc->info.flags & ATA_EHI_DID_RESET) {
			for (ata_device &dev : ata_link_devices(&ap->link)) {
				if (dev.class_ != ATA_DEV_ATAPI)
					continue;
				rc = atapi_eh_clear_ua(&dev);
				if (rc) {
					failed = &dev;
					break;
				}
			}
		}
		if (!rc) {
			if (ehc->info.action & ATA_EH_LPM) {
				for (ata_device &dev : ata_link_devices(&ap->link))
					ata_dev_enable_pm(&dev, ap->lpm_policy);
				ata_eh_done(&ap->link, nullptr, ATA_EH_LPM);
			}
			ehc->info.flags = 0;
			break;
		}
		if (!failed)
			break;
		ata_eh_handle_dev_fail(failed, rc);
	}
	if (rc && r_failed_link)
		*r_failed_link = &ap->link;
	return rc;
}

// Forgets what was known of the device, keeping its error history.
extern "C" void ata_dev_init(ata_device *dev)
{
	// What an earlier device was slowed down to does not bind the next one.
	ata_port *ap = dev->ap;
	ap->spd_limit = ap->hw_spd_limit;
	// Detach requests are set in the high bits from the SCSI side, under
	// the host lock, at any time.
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	dev->flags &= ATA_DFLAG_DETACH | ATA_DFLAG_DETACHED;
	dev->horkage = 0;
	spin_unlock_irqrestore(ap->lock, flags);
	dev->class_ = ATA_DEV_UNKNOWN;
	dev->n_sectors = 0;
	dev->n_native_sectors = 0;
	dev->ncq_depth = 0;
	dev->pio_mask = dev->mwdma_mask = dev->udma_mask = 0;
	dev->pio_mode = dev->dma_mode = dev->xfer_mode = 0;
	memset(dev->id, 0, sizeof(dev->id));
}
