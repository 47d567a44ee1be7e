// Link reset: prereset decides, the chosen method runs under a ladder of
// deadlines, and what the link reports is checked against the classes found.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

static void ata_eh_set_pio0(ata_port *ap)
{
	for (ata_device &dev : ata_link_devices(&ap->link))
		dev.pio_mode = XFER_PIO_0;
}

static void ata_eh_classes_none(unsigned int *classes)
{
	for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
		classes[i] = ATA_DEV_NONE;
}

// Resets the port's link: prereset decides whether and how, the ladder of
// tries gives each its own deadline, and the classes found are checked
// against what the link says before anyone identifies a device.
extern "C" int ata_eh_reset(ata_link *link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
			    ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
	ata_port *ap = link->ap;
	ata_eh_context *ehc = &link->eh_ctx;
	unsigned int *classes = ehc->classes;
	unsigned int lflags = ap->link_flags;
	bool verbose = !(ehc->info.flags & ATA_EHI_QUIET);
	int max_tries = 0, try_ = 0, rc = 0;
	unsigned long deadline = 0, now, flags;
	ata_reset_fn_t reset;
	u32 sstatus;

	while (ata_eh_reset_timeouts[max_tries] != ~0UL)
		max_tries++;
	if (lflags & ATA_LFLAG_NO_HRST)
		hardreset = nullptr;
	if (lflags & ATA_LFLAG_NO_SRST)
		softreset = nullptr;

	// Back-to-back resets confuse some devices: give the last one time.
	if (ehc->info.flags & ATA_EHI_DID_RESET) {
		now = jiffies;
		if (time_before(now, ehc->last_reset))
			printk(KERN_WARNING "ata%u: last reset lies in the future\n", ap->log_id);
		deadline = ehc->last_reset + msecs_to_jiffies(ATA_EH_RESET_COOL_DOWN);
		if (time_before(now, deadline))
			msleep(jiffies_to_msecs(deadline - now));
	}

	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags |= ATA_PFLAG_RESETTING;
	spin_unlock_irqrestore(ap->lock, flags);
	ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
	ata_eh_set_pio0(ap);

	reset = nullptr;
	ehc->info.action &= ~ATA_EH_RESET;
	if (hardreset) {
		reset = hardreset;
		ehc->info.action |= ATA_EH_HARDRESET;
	} else if (softreset) {
		reset = softreset;
		ehc->info.action |= ATA_EH_SOFTRESET;
	}

	if (prereset) {
		rc = prereset(link, jiffies + msecs_to_jiffies(ATA_EH_PRERESET_TIMEOUT));
		if (rc == -ENOENT) {
			printk(KERN_DEBUG "ata%u: port disabled. ignoring.\n", ap->log_id);
			ehc->info.action &= ~ATA_EH_RESET;
			ata_eh_classes_none(classes);
			rc = 0;
			goto out;
		}
		if (rc) {
			printk(KERN_ERR "ata%u: prereset failed (errno=%d)\n", ap->log_id, rc);
			goto out;
		}
		// Prereset found nothing worth resetting.
		if (reset && !(ehc->info.action & ATA_EH_RESET)) {
			ata_eh_classes_none(classes);
			if (ap->state_flags & ATA_PFLAG_FROZEN)
				ata_eh_thaw_port(ap);
			goto out;
		}
	}

retry:
	ata_eh_freeze_port(ap);
	deadline = jiffies + msecs_to_jiffies((unsigned int)ata_eh_reset_timeouts[try_++]);
	if (reset) {
		if (verbose)
			printk(KERN_INFO "ata%u: %s resetting link\n", ap->log_id, reset == softreset ? "soft" : "hard");
		ehc->last_reset = jiffies;
		ehc->info.flags |= reset == hardreset ? ATA_EHI_DID_HARDRESET : ATA_EHI_DID_SOFTRESET;
		for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
			classes[i] = ATA_DEV_UNKNOWN;
		rc = reset(link, classes, deadline);
		if (rc && rc != -EAGAIN)
			goto fail;
		// The hardreset brought the link up but left the device to be classified.
		if (reset == hardreset && !(lflags & ATA_LFLAG_NO_SRST) && !ata_phys_link_offline(link) && rc == -EAGAIN) {
			if (!softreset) {
				printk(KERN_ERR "ata%u: follow-up softreset required but no softreset avaliable\n",
				       ap->log_id);
				rc = -EINVAL;
				goto fail;
			}
			ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
			for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
				classes[i] = ATA_DEV_UNKNOWN;
			rc = softreset(link, classes, deadline);
			if (rc)
				goto fail;
		}
		rc = 0;
	} else {
		if (verbose)
			printk(KERN_INFO "ata%u: no reset method available, skipping reset\n", ap->log_id);
		if (!(lflags & ATA_LFLAG_ASSUME_CLASS))
			lflags |= ATA_LFLAG_ASSUME_ATA;
	}

	for (ata_device &dev : ata_link_devices(&ap->link)) {
		dev.pio_mode = XFER_PIO_0;
		dev.flags &= ~ATA_DFLAG_SLEEPING;
		if (ata_phys_link_offline(link))
			continue;
		if (lflags & ATA_LFLAG_ASSUME_ATA)
			classes[dev.devno] = ATA_DEV_ATA;
		else if (lflags & ATA_LFLAG_ASSUME_SEMB)
			classes[dev.devno] = ATA_DEV_SEMB_UNSUP;
	}
	if (!sata_scr_read(link, SCR_STATUS, &sstatus))
		ap->sata_spd = (sstatus >> 4) & 0xf;

	ata_eh_thaw_port(ap);
	if (postreset)
		postreset(link, classes);

	// What the interrupt handler asked for before the reset is answered by it.
	spin_lock_irqsave(ap->lock, flags);
	memset(&link->eh_request, 0, sizeof(link->eh_request));
	ap->state_flags &= ~ATA_PFLAG_EH_PENDING;
	spin_unlock_irqrestore(ap->lock, flags);
	if (ap->state_flags & ATA_PFLAG_FROZEN)
		ata_eh_thaw_port(ap);

	{
		int nr_unknown = 0;
		for (ata_device &dev : ata_link_devices(&ap->link)) {
			unsigned int *c = &classes[dev.devno];
			if (ata_phys_link_online(link)) {
				if (*c == ATA_DEV_UNKNOWN) {
					printk(KERN_DEBUG "ata%u.%02u: link online but device misclassifed\n", ap->log_id,
					       dev.devno);
					*c = ATA_DEV_NONE;
					nr_unknown++;
				}
			} else if (ata_phys_link_offline(link)) {
				if (ata_class_enabled(*c))
					printk(KERN_DEBUG "ata%u.%02u: link offline, clearing class %d to NONE\n",
					       ap->log_id, dev.devno, *c);
				*c = ATA_DEV_NONE;
			} else if (*c == ATA_DEV_UNKNOWN) {
				printk(KERN_DEBUG "ata%u.%02u: link status unknown, clearing UNKNOWN to NONE\n",
				       ap->log_id, dev.devno);
				*c = ATA_DEV_NONE;
			}
		}
		if (classify && nr_unknown) {
			if (try_ < max_tries) {
				printk(KERN_WARNING "ata%u: link online but %d devices misclassified, retrying\n",
				       ap->log_id, nr_unknown);
				rc = -EAGAIN;
				goto fail;
			}
			printk(KERN_WARNING "ata%u: link online but %d devices misclassified, device detection might fail\n",
			       ap->log_id, nr_unknown);
		}
	}

	ata_eh_done(link, nullptr, ATA_EH_RESET);
	ehc->last_reset = jiffies;
	ehc->info.action |= ATA_EH_REVALIDATE;
	rc = 0;
out:
	ehc->info.flags &= ~ATA_EHI_HOTPLUGGED;
	spin_lock_irqsave(ap->lock, flags);
	ap->state_flags &= ~ATA_PFLAG_RESETTING;
	spin_unlock_irqrestore(ap->lock, flags);
	return rc;

fail:
	if (try_ >= max_tries)
		goto out;
	now = jiffies;
	if (time_before(now, deadline)) {
		unsigned int left = jiffies_to_msecs(deadline - now);
		printk(KERN_WARNING "ata%u: reset failed (errno=%d), retrying in %u secs\n", ap->log_id, rc,
		       (left + 999) / 1000);
		msleep(left);
	}
	// A link that keeps failing may hold at a lower speed.
	if (try_ == max_tries - 1 || rc == -EPIPE)
		(void)sata_down_spd_limit(link, 0);
	if (hardreset)
		reset = hardreset;
	goto retry;
}
