// Scanning a host: INQUIRY at each target, a device for every answer.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "scsi_priv.h"

#define SCSI_INQ_PNP_SIZE 36
#define SCSI_INQ_LEN 256

scsi_device *scsi_alloc_sdev(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	auto *sdev = (scsi_device *)kzalloc(sizeof(scsi_device), GFP_KERNEL);
	if (!sdev)
		return nullptr;
	sdev->host = shost;
	sdev->channel = channel;
	sdev->id = id;
	sdev->lun = lun;
	sdev->sdev_state = SDEV_CREATED;
	sdev->queue_depth = shost->cmd_per_lun > 0 ? shost->cmd_per_lun : 1;
	sdev->max_sectors = shost->max_sectors;
	sdev->timeout = 30 * HZ;
	sdev->refs = 1;
	sdev->use_rw10 = 1;
	sdev->logical_block_size = 512;
	INIT_LIST_HEAD(&sdev->siblings);
	if (shost->hostt->slave_alloc && shost->hostt->slave_alloc(sdev)) {
		kfree(sdev);
		return nullptr;
	}
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	list_add_tail(&sdev->siblings, &shost->__devices);
	spin_unlock_irqrestore(shost->host_lock, flags);
	return sdev;
}

void scsi_free_sdev(scsi_device *sdev)
{
	Scsi_Host *shost = sdev->host;
	unsigned long flags;
	spin_lock_irqsave(shost->host_lock, flags);
	list_del_init(&sdev->siblings);
	spin_unlock_irqrestore(shost->host_lock, flags);
	if (shost->hostt->slave_destroy)
		shost->hostt->slave_destroy(sdev);
	if (!--sdev->refs) {
		scsi_free_queue(sdev);
		kfree(sdev->inquiry);
		kfree(sdev);
	}
}

// INQUIRY with the standard length first, then as long as the device says.
static int scsi_probe_lun(scsi_device *sdev, u8 *inq, int *bflags)
{
	*bflags = 0;
	int try_len = SCSI_INQ_PNP_SIZE;
	for (int pass = 1; pass <= 2; pass++) {
		u8 cdb[6] = {INQUIRY, 0, 0, 0, (u8)try_len, 0};
		u8 sense[SCSI_SENSE_BUFFERSIZE];
		int result = 0, resid = 0;
		memset(inq, 0, try_len);
		for (int tries = 0; tries < 3; tries++) {
			result = scsi_execute_req(sdev, cdb, 6, DMA_FROM_DEVICE, inq, try_len, sense, HZ / 2 + HZ * 3, 0,
						  &resid);
			if (result < 0)
				return result;
			if (!result)
				break;
			scsi_sense_hdr sshdr;
			// A reset or power-on notice: ask again.
			if (!(driver_byte(result) & DRIVER_SENSE) || !scsi_normalize_sense(sense, sizeof(sense), &sshdr) ||
			    sshdr.sense_key != UNIT_ATTENTION)
				break;
		}
		if (result)
			return -EIO;
		int response_len = inq[4] + 5;
		if (response_len > SCSI_INQ_LEN)
			response_len = SCSI_INQ_LEN;
		if (pass == 1 && response_len > try_len) {
			try_len = response_len;
			continue;
		}
		if (response_len < try_len - resid)
			try_len = response_len;
		else
			try_len -= resid;
		break;
	}
	// Short answers get blanks where the strings belong.
	if (try_len < SCSI_INQ_PNP_SIZE) {
		memset(inq + try_len, ' ', SCSI_INQ_PNP_SIZE - try_len);
		try_len = SCSI_INQ_PNP_SIZE;
	}
	sdev->inquiry_len = (u8)try_len;
	return 0;
}

static const char *const scsi_device_types[] = {
	"Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
	"WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
	"Medium Changer   ", "Communications   ", "ASC IT8          ", "ASC IT8          ",
	"RAID             ", "Enclosure        ", "Direct-Access-RBC", "Optical card     ",
	"Bridge controller", "Object storage   ", "Automation/Drive ",
};

const char *scsi_device_type(unsigned int type)
{
	if (type == 0x1e)
		return "Well-known LUN   ";
	if (type == 0x1f)
		return "No Device        ";
	return type < ARRAY_SIZE(scsi_device_types) ? scsi_device_types[type] : "Unknown          ";
}

static int scsi_add_lun(scsi_device *sdev, u8 *inq)
{
	sdev->inquiry = (u8 *)kmalloc(sdev->inquiry_len, GFP_KERNEL);
	if (!sdev->inquiry)
		return -ENOMEM;
	memcpy(sdev->inquiry, inq, sdev->inquiry_len);
	sdev->vendor = (const char *)sdev->inquiry + 8;
	sdev->model = (const char *)sdev->inquiry + 16;
	sdev->rev = (const char *)sdev->inquiry + 32;
	sdev->type = (char)(inq[0] & 0x1f);
	sdev->removable = (inq[1] & 0x80) >> 7;
	sdev->scsi_level = (char)(inq[2] & 0x07);
	if (sdev->scsi_level >= 2 || (sdev->scsi_level == 1 && (inq[3] & 0x0f) == 1))
		sdev->scsi_level++;
	sdev->tagged_supported = (inq[7] & 0x02) >> 1;
	if (sdev->type == TYPE_ROM)
		sdev->removable = 1;
	sdev->lockable = sdev->removable;
	sdev->write_allowed = sdev->type != TYPE_ROM && sdev->type != 0x04 /* WORM */;
	printk(KERN_NOTICE "scsi %u:%u:%u:%u: %s%.8s %.16s %.4s PQ: %d ANSI: %d%s\n", sdev->host->host_no,
	       sdev->channel, sdev->id, sdev->lun, scsi_device_type(sdev->type), sdev->vendor, sdev->model, sdev->rev,
	       inq[0] >> 5, inq[2] & 0x07, (inq[3] & 0x0f) == 1 ? " CCS" : "");
	const scsi_host_template *t = sdev->host->hostt;
	if (t->slave_configure) {
		int err = t->slave_configure(sdev);
		if (err) {
			printk(KERN_ERR "scsi %u:%u:%u:%u: failed to configure device\n", sdev->host->host_no,
			       sdev->channel, sdev->id, sdev->lun);
			return -ENODEV;
		}
	}
	sdev->sdev_state = SDEV_RUNNING;
	// Upper drivers bound by the sysfs addition find the queue there.
	sdev->request_queue = scsi_alloc_queue(sdev);
	if (!sdev->request_queue)
		return -ENOMEM;
	return scsi_sysfs_add_sdev(sdev);
}

static void scsi_probe_and_add_lun(Scsi_Host *shost, unsigned int channel, unsigned int id, unsigned int lun)
{
	scsi_device *sdev = scsi_alloc_sdev(shost, channel, id, lun);
	if (!sdev)
		return;
	sdev->sdev_state = SDEV_RUNNING;	/* lets the probe through */
	auto *inq = (u8 *)kzalloc(SCSI_INQ_LEN, GFP_KERNEL);
	int bflags;
	int err = inq ? scsi_probe_lun(sdev, inq, &bflags) : -ENOMEM;
	// Peripheral qualifier 3: nothing can be here.
	if (!err && (inq[0] >> 5) == 3)
		err = -ENODEV;
	if (!err)
		err = scsi_add_lun(sdev, inq);
	kfree(inq);
	if (err) {
		scsi_sysfs_remove_sdev(sdev);
		scsi_free_sdev(sdev);
	}
}

extern "C" void scsi_scan_host(Scsi_Host *shost)
{
	for (unsigned int channel = 0; channel <= shost->max_channel; channel++)
		for (unsigned int id = 0; id < shost->max_id; id++) {
			if ((int)id == shost->this_id)
				continue;
			scsi_probe_and_add_lun(shost, channel, id, 0);
		}
}

extern "C" int scsi_device_set_state(scsi_device *sdev, scsi_device_state state)
{
	if (sdev->sdev_state == SDEV_DEL && state != SDEV_DEL)
		return -EINVAL;
	sdev->sdev_state = state;
	return 0;
}

extern "C" int scsi_device_get(scsi_device *sdev)
{
	if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL)
		return -ENXIO;
	unsigned long flags;
	spin_lock_irqsave(sdev->host->host_lock, flags);
	sdev->refs++;
	spin_unlock_irqrestore(sdev->host->host_lock, flags);
	return 0;
}

extern "C" void scsi_device_put(scsi_device *sdev)
{
	unsigned long flags;
	spin_lock_irqsave(sdev->host->host_lock, flags);
	bool last = --sdev->refs == 0;
	spin_unlock_irqrestore(sdev->host->host_lock, flags);
	if (last) {
		scsi_free_queue(sdev);
		kfree(sdev->inquiry);
		kfree(sdev);
	}
}

extern "C" void scsi_remove_device(scsi_device *sdev)
{
	(void)scsi_device_set_state(sdev, SDEV_CANCEL);
	scsi_sysfs_remove_sdev(sdev);
	(void)scsi_device_set_state(sdev, SDEV_DEL);
	scsi_free_sdev(sdev);
}
