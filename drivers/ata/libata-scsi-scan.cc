// SCSI units for ATA devices: added when a probe or EH finds a device,
// removed when EH finds it gone. The hot-plug work does both after EH,
// away from the EH thread that the removal would otherwise wait on.
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/jiffies.h"
#include "vorix/libata.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

#define ATA_SCSI_SCAN_TRIES 5

static ata_device *ata_scsi_first_unattached(ata_port *ap)
{
	for (ata_device &dev : ata_link_devices(&ap->link))
		if (ata_dev_enabled(&dev) && !dev.sdev)
			return &dev;
	return nullptr;
}

extern "C" void ata_scsi_scan_host(ata_port *ap, int sync)
{
	int tries = ATA_SCSI_SCAN_TRIES;
	ata_device *last_failed = nullptr;
	if (ap->flags & ATA_FLAG_DISABLED)
		return;
	for (;;) {
		for (ata_device &dev : ata_link_devices(&ap->link)) {
			if (!ata_dev_enabled(&dev) || dev.sdev)
				continue;
			scsi_device *sdev = __scsi_add_device(ap->scsi_host, 0, dev.devno, 0);
			if (IS_ERR(sdev))
				continue;
			unsigned long flags;
			spin_lock_irqsave(ap->lock, flags);
			dev.sdev = sdev;
			spin_unlock_irqrestore(ap->lock, flags);
			// The unit's own life keeps it; the device only points at it.
			scsi_device_put(sdev);
		}
		ata_device *dev = ata_scsi_first_unattached(ap);
		if (!dev)
			return;
		if (!sync)
			break;
		// A pass that fails on a device the last one did not is progress.
		if (dev != last_failed) {
			last_failed = dev;
			msleep(100);
			continue;
		}
		if (--tries) {
			msleep(100);
			continue;
		}
		printk(KERN_ERR "ata%u: WARNING: synchronous SCSI scan failed without making any progress,\n"
				"                  switching to async\n",
		       ap->log_id);
		break;
	}
	(void)queue_delayed_work(ata_aux_wq, &ap->hotplug_task, round_jiffies_up_relative(HZ));
}

extern "C" void ata_scsi_handle_link_detach(ata_link *link)
{
	ata_port *ap = link->ap;
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		bool detached = dev.flags & ATA_DFLAG_DETACHED;
		dev.flags &= ~ATA_DFLAG_DETACHED;
		spin_unlock_irqrestore(ap->lock, flags);
		if (!detached)
			continue;
		// The scan mutex keeps a scan from adding the unit back meanwhile.
		mutex_lock(&ap->scsi_host->scan_mutex);
		spin_lock_irqsave(ap->lock, flags);
		scsi_device *sdev = dev.sdev;
		dev.sdev = nullptr;
		if (sdev) {
			// The port lock is the host lock scsi_device_get would take.
			scsi_host_lock_held(sdev);
			if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL) {
				printk(KERN_WARNING "ata%u.%02u: SCSI unit already going\n", ap->log_id, dev.devno);
				sdev = nullptr;
			} else {
				sdev->refs++;
				(void)scsi_device_set_state(sdev, SDEV_OFFLINE);
			}
		}
		spin_unlock_irqrestore(ap->lock, flags);
		mutex_unlock(&ap->scsi_host->scan_mutex);
		if (!sdev)
			continue;
		printk(KERN_INFO "ata%u.%02u: detaching (SCSI %s)\n", ap->log_id, dev.devno,
		       dev_name(&sdev->sdev_gendev));
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
}

extern "C" void ata_scsi_hotplug(work_item *work)
{
	ata_port *ap = container_of(work, ata_port, hotplug_task.work);
	if (READ_ONCE(ap->state_flags) & ATA_PFLAG_UNLOADING)
		return;
	ata_scsi_handle_link_detach(&ap->link);
	ata_scsi_scan_host(ap, 0);
}
