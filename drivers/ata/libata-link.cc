// SATA link control: status and control registers, link speed, debouncing,
// resume, COMRESET and the standard pre- and post-reset steps. Everything
// here sleeps and runs in error handling or probe, with the port owned by it.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/spinlock.h"
#include "vorix/iomap.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/timer.h"

const unsigned long sata_deb_timing_normal[3] = {5, 100, 2000};
const unsigned long sata_deb_timing_hotplug[3] = {25, 500, 2000};
const unsigned long sata_deb_timing_long[3] = {100, 2000, 5000};

extern "C" const char *sata_spd_string(unsigned int spd)
{
	static const char *const names[] = {"1.5 Gbps", "3.0 Gbps", "6.0 Gbps"};
	return spd >= 1 && spd <= 3 ? names[spd - 1] : "<unknown>";
}

extern "C" int sata_scr_valid(ata_link *link)
{
	return link->ap->flags & ATA_FLAG_SATA && link->ap->ops->scr_read ? 1 : 0;
}

extern "C" int sata_scr_read(ata_link *link, unsigned int reg, u32 *val)
{
	ata_port *ap = link->ap;
	if (!sata_scr_valid(link))
		return -EOPNOTSUPP;
	return ap->ops->scr_read(link, reg, val);
}

extern "C" int sata_scr_write(ata_link *link, unsigned int reg, u32 val)
{
	ata_port *ap = link->ap;
	if (!sata_scr_valid(link) || !ap->ops->scr_write)
		return -EOPNOTSUPP;
	return ap->ops->scr_write(link, reg, val);
}

// The read posts the write before the caller goes on.
extern "C" int sata_scr_write_flush(ata_link *link, unsigned int reg, u32 val)
{
	int rc = sata_scr_write(link, reg, val);
	if (rc)
		return rc;
	return sata_scr_read(link, reg, &val);
}

// At registration: the speed the firmware left in SControl is the
// hardware's limit, then the forced limits and link flags apply.
extern "C" int sata_link_init_spd(ata_link *link)
{
	ata_port *ap = link->ap;
	u32 scontrol = 0;
	int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
	if (!rc)
		link->boot_scontrol = scontrol;
	unsigned int spd = (scontrol >> 4) & 0xf;
	if (!rc && spd && (!ap->spd_limit || spd < ap->spd_limit))
		ap->spd_limit = spd;
	// The limits and flags are the port's, kept for its host link; a
	// parallel port's flags are forced too.
	if (link == &ap->link)
		ata_force_link_limits(ap);
	ap->hw_spd_limit = ap->spd_limit;
	return rc;
}

extern "C" bool ata_phys_link_online(ata_link *link)
{
	u32 sstatus;
	return !sata_scr_read(link, SCR_STATUS, &sstatus) && (sstatus & 0xf) == 3;
}

// An unreadable SStatus is neither online nor offline.
extern "C" bool ata_phys_link_offline(ata_link *link)
{
	u32 sstatus;
	return !sata_scr_read(link, SCR_STATUS, &sstatus) && (sstatus & 0xf) != 3;
}

// A host link with a slave link: online when either is, offline only when
// both are.
extern "C" bool ata_link_online(ata_link *link)
{
	ata_link *slave = link->ap->slave_link;
	WARN_ON_ONCE_AT(link == slave, "drivers/ata/libata-link", __LINE__);
	return ata_phys_link_online(link) || (slave && ata_phys_link_online(slave));
}

extern "C" bool ata_link_offline(ata_link *link)
{
	ata_link *slave = link->ap->slave_link;
	WARN_ON_ONCE_AT(link == slave, "drivers/ata/libata-link", __LINE__);
	return ata_phys_link_offline(link) && (!slave || ata_phys_link_offline(slave));
}

// Messages from interrupt handlers: one every 200 ms at the most.
extern "C" int ata_ratelimit(void)
{
	static DEFINE_SPINLOCK(ata_ratelimit_lock);
	static unsigned long next_allowed;
	unsigned long flags;
	int rc = 0;
	spin_lock_irqsave(&ata_ratelimit_lock, flags);
	if (time_after_eq(jiffies, next_allowed)) {
		rc = 1;
		next_allowed = jiffies + msecs_to_jiffies(200);
	}
	spin_unlock_irqrestore(&ata_ratelimit_lock, flags);
	return rc;
}

// Device-initiated power management: SControl's transitions allowed or
// not, and the device told it may start them for the lowest policy.
extern "C" int ata_dev_set_dipm(ata_device *dev, unsigned int policy)
{
	ata_link *link = dev->link;
	ata_port *ap = link->ap;
	if (!(ap->flags & ATA_FLAG_IPM) || !ata_dev_enabled(dev)) {
		ap->lpm_policy = ATA_LPM_UNKNOWN;
		return -EINVAL;
	}
	u32 scontrol;
	int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
	if (rc)
		return rc;
	switch (policy) {
	case ATA_LPM_MIN_POWER:
		// Both transitions allowed.
		scontrol &= ~(0x3u << 8);
		rc = sata_scr_write(link, SCR_CONTROL, scontrol);
		if (rc)
			return rc;
		if (dev->flags & ATA_DFLAG_DIPM)
			(void)ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_DIPM);
		return 0;
	case ATA_LPM_MED_POWER:
		// Partial only.
		scontrol = (scontrol & ~(0x1u << 8)) | (0x1u << 9);
		break;
	default:
		// Neither partial nor slumber.
		scontrol |= 0x3u << 8;
		break;
	}
	return sata_scr_write(link, SCR_CONTROL, scontrol);
}

// The host's side first, then the device's; a failure leaves the port at
// full performance.
extern "C" void ata_dev_enable_pm(ata_device *dev, unsigned int policy)
{
	ata_port *ap = dev->link->ap;
	int rc = 0;
	if (ap->ops->lpm_enable)
		rc = ap->ops->lpm_enable(ap, policy);
	if (!rc)
		rc = ata_dev_set_dipm(dev, policy);
	ap->lpm_policy = rc ? (unsigned int)ATA_LPM_MAX_POWER : policy;
}

static unsigned int sata_target_spd(const ata_port *ap)
{
	// spd_limit is the highest speed allowed; 0 lets the link pick.
	return ap->spd_limit;
}

static bool sata_set_spd_needed(ata_link *link, u32 *scontrol)
{
	ata_port *ap = link->ap;
	u32 sctl;
	if (sata_scr_read(link, SCR_CONTROL, &sctl))
		return false;
	if (scontrol)
		*scontrol = sctl;
	return ((sctl >> 4) & 0xf) != sata_target_spd(ap);
}

extern "C" int sata_set_spd(ata_link *link)
{
	ata_port *ap = link->ap;
	u32 sctl;
	int rc = sata_scr_read(link, SCR_CONTROL, &sctl);
	if (rc)
		return rc;
	if (((sctl >> 4) & 0xf) == sata_target_spd(ap))
		return 0;
	sctl = (sctl & ~0xf0u) | sata_target_spd(ap) << 4;
	rc = sata_scr_write(link, SCR_CONTROL, sctl);
	return rc ? rc : 1;
}

extern "C" int sata_link_debounce(ata_link *link, const unsigned long *params, unsigned long deadline)
{
	unsigned long interval = params[0], duration = params[1];
	unsigned long t = jiffies + msecs_to_jiffies((unsigned int)params[2]);
	if (time_before(t, deadline))
		deadline = t;
	u32 sstatus;
	int rc = sata_scr_read(link, SCR_STATUS, &sstatus);
	if (rc)
		return rc;
	u32 last = sstatus & 0xf;
	unsigned long last_jiffies = jiffies;
	for (;;) {
		msleep((unsigned int)interval);
		rc = sata_scr_read(link, SCR_STATUS, &sstatus);
		if (rc)
			return rc;
		u32 cur = sstatus & 0xf;
		if (cur == last) {
			// DET 1 is on its way somewhere: wait for it to settle.
			if (cur == 1 && time_before(jiffies, deadline))
				continue;
			if (time_after(jiffies, last_jiffies + msecs_to_jiffies((unsigned int)duration)))
				return 0;
			continue;
		}
		last = cur;
		last_jiffies = jiffies;
		if (time_after(jiffies, deadline))
			return -EPIPE;
	}
}

extern "C" int sata_link_resume(ata_link *link, const unsigned long *params, unsigned long deadline)
{
	ata_port *ap = link->ap;
	u32 scontrol;
	int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
	if (rc)
		return rc;
	int tries = 5;
	do {
		scontrol = (scontrol & 0x0f0) | 0x300;
		rc = sata_scr_write(link, SCR_CONTROL, scontrol);
		if (rc)
			return rc;
		// Some controllers need time before SControl reads back the new value.
		msleep(200);
		rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
		if (rc)
			return rc;
	} while ((scontrol & 0xf0f) != 0x300 && --tries);
	if ((scontrol & 0xf0f) != 0x300) {
		printk(KERN_ERR "ata%u: failed to resume link (SControl %X)\n", ap->log_id, scontrol);
		return 0;
	}
	if (tries < 5)
		printk(KERN_WARNING "ata%u: link resume succeeded after %d retries\n", ap->log_id, 5 - tries);
	rc = sata_link_debounce(link, params, deadline);
	if (rc)
		return rc;
	u32 serror;
	rc = sata_scr_read(link, SCR_ERROR, &serror);
	if (!rc)
		rc = sata_scr_write(link, SCR_ERROR, serror);
	return rc == -EINVAL ? 0 : rc;
}

extern "C" int sata_link_hardreset(ata_link *link, const unsigned long *timing, unsigned long deadline, bool *online,
				   int (*check_ready)(ata_link *link))
{
	ata_port *ap = link->ap;
	u32 scontrol;
	int rc;
	if (online)
		*online = false;
	if (sata_set_spd_needed(link, &scontrol)) {
		// The PHY goes off while the speed changes, so the reset below uses it.
		scontrol = (scontrol & 0x0f0) | 0x304;
		rc = sata_scr_write(link, SCR_CONTROL, scontrol);
		if (rc)
			goto out;
		rc = sata_set_spd(link);
		if (rc < 0)
			goto out;
	}
	rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
	if (rc)
		goto out;
	scontrol = (scontrol & 0x0f0) | 0x301;
	rc = sata_scr_write_flush(link, SCR_CONTROL, scontrol);
	if (rc)
		goto out;
	// COMRESET needs at least 1 ms asserted.
	msleep(1);
	rc = sata_link_resume(link, timing, deadline);
	if (rc)
		goto out;
	if (ata_phys_link_offline(link))
		return 0;
	if (online)
		*online = true;
	if (check_ready)
		rc = ata_wait_ready(link, deadline, check_ready);
out:
	if (rc && rc != -EAGAIN) {
		if (online)
			*online = false;
		printk(KERN_ERR "ata%u: COMRESET failed (errno=%d)\n", ap->log_id, rc);
	}
	return rc;
}

extern "C" const unsigned long *sata_ehc_deb_timing(const ata_eh_context *ehc)
{
	return ehc->info.flags & ATA_EHI_HOTPLUGGED ? sata_deb_timing_hotplug : sata_deb_timing_normal;
}

// Classification is left to the softreset that follows.
extern "C" int sata_std_hardreset(ata_link *link, unsigned int *, unsigned long deadline)
{
	bool online;
	int rc = sata_link_hardreset(link, sata_ehc_deb_timing(&link->eh_ctx), deadline, &online, nullptr);
	return online ? -EAGAIN : rc;
}

extern "C" int ata_std_prereset(ata_link *link, unsigned long deadline)
{
	ata_port *ap = link->ap;
	ata_eh_context *ehc = &link->eh_ctx;
	if (ehc->info.action & ATA_EH_HARDRESET)
		return 0;
	if (ap->flags & ATA_FLAG_SATA) {
		int rc = sata_link_resume(link, sata_ehc_deb_timing(ehc), deadline);
		if (rc && rc != -EOPNOTSUPP)
			printk(KERN_WARNING "ata%u: failed to resume link for reset (errno=%d)\n", ap->log_id, rc);
	}
	// Nothing to talk to: a softreset would only time out.
	if (ata_phys_link_offline(link))
		ehc->info.action &= ~ATA_EH_SOFTRESET;
	return 0;
}

extern "C" void ata_std_postreset(ata_link *link, unsigned int *)
{
	ata_port *ap = link->ap;
	u32 serror, sstatus, scontrol;
	if (!sata_scr_read(link, SCR_ERROR, &serror))
		(void)sata_scr_write(link, SCR_ERROR, serror);
	if (sata_scr_read(link, SCR_STATUS, &sstatus))
		return;
	(void)sata_scr_read(link, SCR_CONTROL, &scontrol);
	if ((sstatus & 0xf) == 3)
		printk(KERN_INFO "ata%u: SATA link up %s (SStatus %X SControl %X)\n", ap->log_id,
		       sata_spd_string((sstatus >> 4) & 0xf), sstatus, scontrol);
	else
		printk(KERN_INFO "ata%u: SATA link down (SStatus %X SControl %X)\n", ap->log_id, sstatus, scontrol);
}

extern "C" int ata_wait_ready(ata_link *link, unsigned long deadline, int (*check_ready)(ata_link *link))
{
	ata_port *ap = link->ap;
	unsigned long start = jiffies;
	unsigned long nodev_deadline = start + msecs_to_jiffies(800);
	bool warned = false;
	if (time_after(nodev_deadline, deadline))
		nodev_deadline = deadline;
	for (;;) {
		int ready = check_ready(link);
		if (ready > 0)
			return 0;
		// A device may show 0xff for a moment after a reset: keep waiting
		// while the link says something is there.
		if (ready == -ENODEV) {
			if (ata_link_online(link))
				ready = 0;
			else if (ap->flags & ATA_FLAG_SATA && !ata_link_offline(link) &&
				 time_before(jiffies, nodev_deadline))
				ready = 0;
		}
		if (ready)
			return ready;
		if (time_after(jiffies, deadline))
			return -EBUSY;
		if (!warned && time_after(jiffies, start + 5000) && time_after(deadline, jiffies + 3000)) {
			printk(KERN_WARNING "ata%u: link is slow to respond, please be patient (ready=%d)\n",
			       ap->log_id, ready);
			warned = true;
		}
		msleep(50);
	}
}

extern "C" int ata_wait_after_reset(ata_link *link, unsigned long deadline, int (*check_ready)(ata_link *link))
{
	// Devices need a moment after reset before their status means anything.
	msleep(150);
	return ata_wait_ready(link, deadline, check_ready);
}

extern "C" u32 ata_wait_register(void *reg, u32 mask, u32 val, unsigned long interval, unsigned long timeout)
{
	u32 tmp = ioread32(reg);
	unsigned long deadline = jiffies + msecs_to_jiffies((unsigned int)timeout);
	while ((tmp & mask) == val && time_before(jiffies, deadline)) {
		msleep((unsigned int)interval);
		tmp = ioread32(reg);
	}
	return tmp;
}

extern "C" unsigned int ata_dev_classify(const ata_taskfile *tf)
{
	switch (tf->lba_mid | tf->lba_high << 8) {
	case 0x0000:
		return ATA_DEV_ATA;
	case 0xeb14:
		return ATA_DEV_ATAPI;
	case 0x9669:
		return ATA_DEV_PMP;
	case 0xc33c:
		return ATA_DEV_SEMB;
	default:
		return ATA_DEV_UNKNOWN;
	}
}
