// What recovery needs of the SCSI side: a device taken offline, and the
// upper drivers told to look again at a device that was revalidated.
#include "vorix/libata.h"
#include "vorix/scsi_device.h"
#include "vorix/spinlock.h"
#include "vorix/workqueue.h"

// Port lock held. 1 when SCSI had a device to take offline.
extern "C" int ata_scsi_offline_dev(ata_device *dev)
{
	if (!dev->sdev)
		return 0;
	scsi_host_lock_held(dev->sdev); // the port lock is its host lock
	(void)scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
	return 1;
}

// A removable device's medium changed: SCSI tells user space.
extern "C" void ata_scsi_media_change_notify(ata_device *dev)
{
	if (dev->sdev)
		sdev_evt_send_simple(dev->sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
}

// The device raised an asynchronous notification: clear SNotification
// and pass a medium change of an ATAPI device on.
extern "C" int sata_async_notification(ata_port *ap)
{
	if (!(ap->flags & ATA_FLAG_AN))
		return 0;
	u32 sntf;
	if (!sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf))
		(void)sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
	ata_device *dev = &ap->link.device[0];
	if (dev->class_ == ATA_DEV_ATAPI && dev->flags & ATA_DFLAG_AN)
		ata_scsi_media_change_notify(dev);
	return 0;
}

workqueue *ata_aux_wq;

extern "C" void ata_scsi_dev_rescan(work_item *work)
{
	ata_port *ap = container_of(work, ata_port, scsi_rescan_task);
	for (ata_device &dev : ata_link_devices(&ap->link)) {
		unsigned long flags;
		spin_lock_irqsave(ap->lock, flags);
		scsi_device *sdev = ata_dev_enabled(&dev) ? dev.sdev : nullptr;
		// The reference keeps the unit while the port lock is dropped. The
		// port lock is the host lock scsi_device_get takes: count it here.
		if (sdev) {
			scsi_host_lock_held(sdev);
			if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL)
				sdev = nullptr;
			else
				sdev->refs++;
		}
		spin_unlock_irqrestore(ap->lock, flags);
		if (!sdev)
			continue;
		scsi_rescan_device(&sdev->sdev_gendev);
		scsi_device_put(sdev);
	}
}

extern "C" void ata_scsi_schedule_rescan(ata_port *ap)
{
	if (ata_aux_wq && ap->scsi_rescan_task.func)
		queue_work(ata_aux_wq, &ap->scsi_rescan_task);
}
