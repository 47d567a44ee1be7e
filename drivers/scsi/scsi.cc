// Devices of a host and of a target: look-ups, the host-wide walk, and
// the queue depth with its reaction to QUEUE FULL.
#include "vorix/blkdev.h"
#include "vorix/jiffies.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"

extern "C" scsi_device *__scsi_device_lookup(Scsi_Host *shost, unsigned int channel, unsigned int id,
					     unsigned int lun)
{
	scsi_device *sdev;
	list_for_each_entry(sdev, &shost->__devices, siblings)
		if (sdev->channel == channel && sdev->id == id && sdev->lun == lun)
			return sdev;
	return nullptr;
}

extern "C" scsi_device *scsi_device_lookup(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_device *sdev = __scsi_device_lookup(shost, channel, id, lun);
	if (sdev) {
		scsi_host_lock_held(sdev); // shost is its host
		if (sdev->sdev_state != SDEV_DEL && sdev->sdev_state != SDEV_CANCEL)
			scsi_device_ref_locked(shost, sdev);
		else
			sdev = nullptr;
	}
	spin_unlock_irqrestore(shost->host_lock, flags);
	return sdev;
}

extern "C" scsi_device *__scsi_device_lookup_by_target(scsi_target *starget, unsigned int lun)
{
	Scsi_Host *shost = dev_to_shost(starget->dev.parent);
	scsi_device *sdev;
	list_for_each_entry(sdev, &shost->__devices, siblings) {
		scsi_host_lock_held(sdev); // the caller's, of shost
		if (sdev->sdev_target == starget && sdev->lun == lun && sdev->sdev_state != SDEV_DEL)
			return sdev;
	}
	return nullptr;
}

extern "C" scsi_device *scsi_device_lookup_by_target(scsi_target *starget, unsigned int lun)
{
	Scsi_Host *shost = dev_to_shost(starget->dev.parent);
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	scsi_device *sdev = __scsi_device_lookup_by_target(starget, lun);
	if (sdev) {
		scsi_host_lock_held(sdev); // shost is its host
		if (sdev->sdev_state != SDEV_CANCEL)
			scsi_device_ref_locked(shost, sdev);
		else
			sdev = nullptr;
	}
	spin_unlock_irqrestore(shost->host_lock, flags);
	return sdev;
}

extern "C" scsi_device *__scsi_iterate_devices(Scsi_Host *shost, scsi_device *prev)
{
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	// A unit removed while the walk held it is off the list, its links
	// pointing at itself: its place is lost, so the walk starts again
	// (what it did to a unit it is given again does the same twice).
	list_head *pos = prev && !list_empty(&prev->siblings) ? prev->siblings.next : shost->__devices.next;
	scsi_device *next = nullptr;
	for (; pos != &shost->__devices; pos = pos->next) {
		scsi_device *sdev = list_entry(pos, scsi_device, siblings);
		scsi_host_lock_held(sdev); // shost is its host
		if (sdev->sdev_state != SDEV_DEL && sdev->sdev_state != SDEV_CANCEL) {
			scsi_device_ref_locked(shost, sdev);
			next = sdev;
			break;
		}
	}
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (prev)
		scsi_device_put(prev);
	return next;
}

extern "C" void __starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *, void *))
{
	Scsi_Host *shost = dev_to_shost(starget->dev.parent);
	scsi_device *sdev;
	list_for_each_entry(sdev, &shost->__devices, siblings)
		if (sdev->channel == starget->channel && sdev->id == starget->id)
			fn(sdev, data);
}

extern "C" void starget_for_each_device(scsi_target *starget, void *data, void (*fn)(scsi_device *, void *))
{
	Scsi_Host *shost = dev_to_shost(starget->dev.parent);
	scsi_device *sdev = nullptr;
	while ((sdev = __scsi_iterate_devices(shost, sdev)))
		if (sdev->channel == starget->channel && sdev->id == starget->id)
			fn(sdev, data);
}

static void set_queue_depth(scsi_device *sdev, int tagged, int tags)
{
	sdev->queue_depth = (unsigned int)tags;
	switch (tagged) {
	case MSG_ORDERED_TAG:
		sdev->ordered_tags = 1;
		sdev->simple_tags = 1;
		break;
	case MSG_SIMPLE_TAG:
		sdev->ordered_tags = 0;
		sdev->simple_tags = 1;
		break;
	default:
		printk(KERN_WARNING "%s %s: scsi_adjust_queue_depth, bad queue type, disabled\n",
		       dev_driver_string(&sdev->sdev_gendev), dev_name(&sdev->sdev_gendev));
		[[fallthrough]];
	case 0:
		sdev->ordered_tags = sdev->simple_tags = 0;
		break;
	}
}

// Under the queue's lock once the device has a queue.
extern "C" void scsi_adjust_queue_depth(scsi_device *sdev, int tagged, int tags)
{
	if (tags <= 0)
		return;
	blkdev_queue *q = sdev->request_queue;
	if (!q) {
		set_queue_depth(sdev, tagged, tags);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	set_queue_depth(sdev, tagged, tags);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

// A device that keeps saying its task set is full at the same depth gets
// that depth; one that keeps failing below 8 commands gets no tags at all.
extern "C" int scsi_track_queue_full(scsi_device *sdev, int depth)
{
	unsigned long now = jiffies >> 4;
	if (sdev->last_queue_full_time == now)
		return 0;
	sdev->last_queue_full_time = now;
	if (sdev->last_queue_full_depth != (unsigned int)depth) {
		sdev->last_queue_full_count = 1;
		sdev->last_queue_full_depth = (unsigned int)depth;
	} else {
		sdev->last_queue_full_count++;
	}
	if (sdev->last_queue_full_count <= 10)
		return 0;
	if (sdev->last_queue_full_depth < 8) {
		scsi_adjust_queue_depth(sdev, 0, sdev->host->cmd_per_lun);
		return -1;
	}
	scsi_adjust_queue_depth(sdev, sdev->ordered_tags ? MSG_ORDERED_TAG : MSG_SIMPLE_TAG, depth);
	return depth;
}

