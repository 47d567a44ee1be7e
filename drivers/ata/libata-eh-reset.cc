// Link reset: prereset decides, the chosen method runs under a ladder of
// deadlines, and what the link reports is checked against the classes found.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

// The slowest timing is the only one a device is sure to take after a reset.
static void ata_eh_set_pio0(ata_port *ap)
{
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		dev.pio_mode = XFER_PIO_0;
		if (ap->ops->set_piomode)
			ap->ops->set_piomode(ap, &dev);
	}
}

static void ata_eh_classes_none(unsigned int *classes)
{
	for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
		classes[i] = ATA_DEV_NONE;
}

static void ata_eh_set_resetting(ata_port *ap, bool on)
{
	unsigned long flags;

	spin_lock_irqsave(ap->lock, flags);
	if (on)
		ap->state_flags |= ATA_PFLAG_RESETTING;
	else
		ap->state_flags &= ~ATA_PFLAG_RESETTING;
	spin_unlock_irqrestore(ap->lock, flags);
}

// Back-to-back resets confuse some devices: give the last one time.
static void ata_eh_reset_cool_down(ata_port *ap, ata_eh_context *ehc)
{
	if (!(ehc->info.flags & ATA_EHI_DID_RESET))
		return;
	unsigned long now = jiffies;
	if (time_before(now, ehc->last_reset))
		printk(KERN_WARNING "ata%u: last reset lies in the future\n", ap->log_id);
	unsigned long deadline = ehc->last_reset + msecs_to_jiffies(ATA_EH_RESET_COOL_DOWN);
	if (time_before(now, deadline))
		msleep(jiffies_to_msecs(deadline - now));
}

// One try of the chosen method. A hardreset that brings the link up but
// leaves the device unclassified is followed by a softreset.
static int ata_eh_reset_try(ata_link *link, ata_reset_fn_t reset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
			    unsigned int lflags, unsigned long deadline, bool verbose)
{
	ata_port *ap = link->ap;
	ata_eh_context *ehc = &link->eh_ctx;
	unsigned int *classes = ehc->classes;

	if (verbose)
		printk(KERN_INFO "ata%u: %s resetting link\n", ap->log_id, reset == softreset ? "soft" : "hard");
	ehc->last_reset = jiffies;
	ehc->info.flags |= reset == hardreset ? ATA_EHI_DID_HARDRESET : ATA_EHI_DID_SOFTRESET;
	for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
		classes[i] = ATA_DEV_UNKNOWN;
	int rc = reset(link, classes, deadline);
	if (rc && rc != -EAGAIN)
		return rc;
	if (reset == hardreset && !(lflags & ATA_LFLAG_NO_SRST) && !ata_phys_link_offline(link) && rc == -EAGAIN) {
		if (!softreset) {
			printk(KERN_ERR "ata%u: follow-up softreset required but no softreset avaliable\n", ap->log_id);
			return -EINVAL;
		}
		ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
		for (unsigned int i = 0; i < ATA_MAX_DEVICES; i++)
			classes[i] = ATA_DEV_UNKNOWN;
		return softreset(link, classes, deadline);
	}
	return 0;
}

// After a reset that worked: the classes the link's flags assume, the link
// speed, the thaw and the driver's postreset.
static void ata_eh_reset_settle(ata_link *link, unsigned int lflags, ata_postreset_fn_t postreset)
{
	ata_port *ap = link->ap;
	unsigned int *classes = link->eh_ctx.classes;
	unsigned long flags;
	u32 sstatus;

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
}

// Checks the classes found against what the link says; returns how many
// devices an online link left unclassified.
static int ata_eh_reset_check_classes(ata_link *link)
{
	ata_port *ap = link->ap;
	int nr_unknown = 0;

	for (ata_device &dev : ata_link_devices(&ap->link)) {
		unsigned int *c = &link->eh_ctx.classes[dev.devno];
		if (ata_phys_link_online(link)) {
			if (*c == ATA_DEV_UNKNOWN) {
				printk(KERN_DEBUG "ata%u.%02u: link online but device misclassifed\n", ap->log_id,
				       dev.devno);
				*c = ATA_DEV_NONE;
				nr_unknown++;
			}
		} else if (ata_phys_link_offline(link)) {
			if (ata_class_enabled(*c))
				printk(KERN_DEBUG "ata%u.%02u: link offline, clearing class %d to NONE\n", ap->log_id,
				       dev.devno, *c);
			*c = ATA_DEV_NONE;
		} else if (*c == ATA_DEV_UNKNOWN) {
			printk(KERN_DEBUG "ata%u.%02u: link status unknown, clearing UNKNOWN to NONE\n", ap->log_id,
			       dev.devno);
			*c = ATA_DEV_NONE;
		}
	}
	return nr_unknown;
}

// Waits out a failed try's deadline; a link that keeps failing may hold at
// a lower speed.
static void ata_eh_reset_back_off(ata_link *link, int rc, bool last_but_one, unsigned long deadline)
{
	unsigned long now = jiffies;

	if (time_before(now, deadline)) {
		unsigned int left = jiffies_to_msecs(deadline - now);
		printk(KERN_WARNING "ata%u: reset failed (errno=%d), retrying in %u secs\n", link->ap->log_id, rc,
		       (left + 999) / 1000);
		msleep(left);
	}
	if (last_but_one || rc == -EPIPE)
		(void)sata_down_spd_limit(link, 0);
}

// Resets the port's link: prereset decides whether and how, the ladder of
// tries gives each its own deadline, and the classes found are checked
// against what the link says before anyone identifies a device.
extern "C" int ata_eh_reset(ata_link *link, int classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
			    ata_reset_fn_t hardreset, ata_postreset_fn_t postreset)
{
	ata_port *ap = link->ap;
	ata_eh_context *ehc = &link->eh_ctx;
	unsigned int lflags = ap->link_flags;
	bool verbose = !(ehc->info.flags & ATA_EHI_QUIET);
	int max_tries = 0, try_ = 0, rc = 0;
	ata_reset_fn_t reset = nullptr;

	while (ata_eh_reset_timeouts[max_tries] != ~0UL)
		max_tries++;
	if (lflags & ATA_LFLAG_NO_HRST)
		hardreset = nullptr;
	if (lflags & ATA_LFLAG_NO_SRST)
		softreset = nullptr;

	ata_eh_reset_cool_down(ap, ehc);
	ata_eh_set_resetting(ap, true);
	ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
	ata_eh_set_pio0(ap);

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
			ata_eh_classes_none(ehc->classes);
			rc = 0;
			goto out;
		}
		if (rc) {
			printk(KERN_ERR "ata%u: prereset failed (errno=%d)\n", ap->log_id, rc);
			goto out;
		}
		// Prereset found nothing worth resetting.
		if (reset && !(ehc->info.action & ATA_EH_RESET)) {
			ata_eh_classes_none(ehc->classes);
			if (ap->state_flags & ATA_PFLAG_FROZEN)
				ata_eh_thaw_port(ap);
			goto out;
		}
	}

	for (;;) {
		ata_eh_freeze_port(ap);
		unsigned long deadline = jiffies + msecs_to_jiffies((unsigned int)ata_eh_reset_timeouts[try_++]);
		if (reset) {
			rc = ata_eh_reset_try(link, reset, softreset, hardreset, lflags, deadline, verbose);
		} else {
			if (verbose)
				printk(KERN_INFO "ata%u: no reset method available, skipping reset\n", ap->log_id);
			if (!(lflags & ATA_LFLAG_ASSUME_CLASS))
				lflags |= ATA_LFLAG_ASSUME_ATA;
			rc = 0;
		}
		if (!rc) {
			ata_eh_reset_settle(link, lflags, postreset);
			int nr_unknown = ata_eh_reset_check_classes(link);
			if (classify && nr_unknown) {
				if (try_ < max_tries) {
					printk(KERN_WARNING "ata%u: link online but %d devices misclassified, retrying\n",
					       ap->log_id, nr_unknown);
					rc = -EAGAIN;
				} else {
					printk(KERN_WARNING
					       "ata%u: link online but %d devices misclassified, device detection might fail\n",
					       ap->log_id, nr_unknown);
				}
			}
			if (!rc) {
				ata_eh_done(link, nullptr, ATA_EH_RESET);
				ehc->last_reset = jiffies;
				ehc->info.action |= ATA_EH_REVALIDATE;
				break;
			}
		}
		if (try_ >= max_tries)
			break;
		ata_eh_reset_back_off(link, rc, try_ == max_tries - 1, deadline);
		if (hardreset)
			reset = hardreset;
	}
out:
	ehc->info.flags &= ~ATA_EHI_HOTPLUGGED;
	ata_eh_set_resetting(ap, false);
	return rc;
}
