// "unload_heads": a disk's heads unloaded for a while, as a laptop does
// when it falls. The store asks EH to park and wakes its wait; the show
// tells how long the heads stay parked.
#include "vorix/completion.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

// Backs the unload_heads attribute: reading gives the milliseconds left of a park, writing starts,
// changes or forbids one. Both handlers go through park_dev, which sets *pap before it can return
// nullptr, so they can take ap->lock first and test the device under it. A write leaves a deadline
// in dev->park_until and a request for EH; a read reports time left only while EH is in progress
// with the device's bit in parked_mask.
static ata_device *park_dev(device *d, ata_port **pap)
{
	scsi_device *sdev = to_scsi_device(d);
	ata_port *ap = *(ata_port **)shost_priv(sdev->host);
	*pap = ap;
	if (sdev->channel || sdev->lun || sdev->id >= ata_link_max_devices(&ap->link))
		return nullptr;
	return &ap->link.device[sdev->id];
}

static ssize_t ata_scsi_park_show(device *d, device_attribute *, char *buf)
{
	ata_port *ap;
	ata_device *dev = park_dev(d, &ap);
	unsigned long flags, msecs = 0;
	ssize_t rc = 0;
	spin_lock_irqsave(ap->lock, flags);
	if (!dev || !ata_dev_enabled(dev)) {
		rc = -ENODEV;
	} else if (dev->flags & ATA_DFLAG_NO_UNLOAD) {
		rc = -EOPNOTSUPP;
	} else {
		unsigned long now = jiffies;
		if (ap->state_flags & ATA_PFLAG_EH_IN_PROGRESS && ap->link.eh_ctx.parked_mask & (1u << dev->devno) &&
		    time_after(dev->park_until, now))
			msecs = jiffies_to_msecs(dev->park_until - now);
	}
	spin_unlock_irqrestore(ap->lock, flags);
	return rc ? rc : snprintf(buf, 20, "%u\n", (unsigned int)msecs);
}

static ssize_t ata_scsi_park_store(device *d, device_attribute *, const char *buf, size_t len)
{
	ata_port *ap;
	ata_device *dev = park_dev(d, &ap);
	char *end;
	long input = simple_strtol(buf, &end, 10);
	if (end == buf || (*end && *end != '\n') || input < -2)
		return -EINVAL;
	ssize_t rc = (ssize_t)len;
	// Too long a time is cut, not refused: 45000 parks for 30000 ms, and the write still returns
	// -EOVERFLOW.
	if (input > 30000) {
		rc = -EOVERFLOW;
		input = 30000;
	}
	unsigned long flags;
	spin_lock_irqsave(ap->lock, flags);
	if (!dev || !ata_dev_enabled(dev)) {
		rc = -ENODEV;
	} else if (dev->class_ != ATA_DEV_ATA) {
		rc = -EOPNOTSUPP;
	} else if (input >= 0) {
		if (dev->flags & ATA_DFLAG_NO_UNLOAD) {
			rc = -EOPNOTSUPP;
		} else {
			// The deadline is in place before EH is scheduled and its waiter woken. An input of 0
			// puts it at the present moment, so the show reports 0.
			dev->park_until = jiffies + msecs_to_jiffies((unsigned int)input);
			ap->link.eh_request.dev_action[dev->devno] |= ATA_EH_PARK;
			ata_port_schedule_eh(ap);
			complete(&ap->park_wakeup);
		}
	} else if (input == -1) {
		// -1 permits unloading again; -2, the lowest input accepted, forbids it.
		dev->flags &= ~ATA_DFLAG_NO_UNLOAD;
	} else {
		dev->flags |= ATA_DFLAG_NO_UNLOAD;
	}
	spin_unlock_irqrestore(ap->lock, flags);
	return rc;
}
DEVICE_ATTR(unload_heads, 0644, ata_scsi_park_show, ata_scsi_park_store);
