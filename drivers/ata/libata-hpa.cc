// The host protected area: the device hides sectors past a maximum address
// set by firmware. We read the native maximum and, when asked to ignore the
// area, raise the maximum to it so that the whole disk is seen.
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/printk.h"

int libata_ignore_hpa;

static void ata_native_max_tf(const ata_device *dev, ata_taskfile *tf)
{
	*tf = {};
	tf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA;
	tf->protocol = ATA_PROT_NODATA;
	tf->device = ATA_LBA;
	if (ata_id_has_lba48(dev->id)) {
		tf->command = ATA_CMD_READ_NATIVE_MAX_EXT;
		tf->flags |= ATA_TFLAG_LBA48;
	} else {
		tf->command = ATA_CMD_READ_NATIVE_MAX;
	}
}

static void ata_set_max_tf(const ata_device *dev, u64 new_sectors, ata_taskfile *tf)
{
	u64 addr = new_sectors - 1;
	*tf = {};
	tf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA;
	tf->protocol = ATA_PROT_NODATA;
	tf->device = ATA_LBA;
	if (ata_id_has_lba48(dev->id)) {
		tf->command = ATA_CMD_SET_MAX_EXT;
		tf->flags |= ATA_TFLAG_LBA48;
		tf->prev_lba_low = (u8)(addr >> 24);
		tf->prev_lba_mid = (u8)(addr >> 32);
		tf->prev_lba_high = (u8)(addr >> 40);
	} else {
		tf->command = ATA_CMD_SET_MAX;
		tf->device |= (u8)((addr >> 24) & 0xf);
	}
	tf->lba_low = (u8)addr;
	tf->lba_mid = (u8)(addr >> 8);
	tf->lba_high = (u8)(addr >> 16);
}

// 0 with *max, -EACCES when the device refused the command, -EIO otherwise.
static int ata_read_native_max_address(ata_device *dev, u64 *max)
{
	ata_taskfile tf;
	ata_native_max_tf(dev, &tf);
	unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	if (err_mask) {
		printk(KERN_WARNING "ata%u.%02u: failed to read native max address (err_mask=0x%x)\n",
		       dev->ap->log_id, dev->devno, err_mask);
		if (err_mask == AC_ERR_DEV && tf.feature & ATA_ABORTED)
			return -EACCES;
		return -EIO;
	}
	*max = ata_tf_read_block(&tf, dev) + 1;
	if (dev->horkage & ATA_HORKAGE_HPA_SIZE)
		(*max)--;
	return 0;
}

static int ata_set_max_sectors(ata_device *dev, u64 new_sectors)
{
	ata_taskfile tf;
	ata_set_max_tf(dev, new_sectors, &tf);
	unsigned int err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE, nullptr, 0, 0);
	if (err_mask) {
		printk(KERN_WARNING "ata%u.%02u: failed to set max address (err_mask=0x%x)\n", dev->ap->log_id,
		       dev->devno, err_mask);
		if (err_mask == AC_ERR_DEV && tf.feature & (ATA_ABORTED | ATA_IDNF))
			return -EACCES;
		return -EIO;
	}
	return 0;
}

static bool ata_id_hpa_enabled(const u16 *id)
{
	return (id[83] & 0xc000) == 0x4000 && (id[87] & 0xc000) == 0x4000 && id[85] & 0x400 && id[82] & 0x400;
}

extern "C" int ata_hpa_resize(ata_device *dev, bool print_info)
{
	u64 sectors = ata_id_n_sectors(dev->id), native;
	if (dev->class_ != ATA_DEV_ATA || !(dev->id[49] & 0x200) || !ata_id_hpa_enabled(dev->id) ||
	    dev->horkage & ATA_HORKAGE_BROKEN_HPA)
		return 0;
	int rc = ata_read_native_max_address(dev, &native);
	if (rc) {
		// Asked to unlock, only a refusal lets us go on without it.
		if (rc == -EACCES || !libata_ignore_hpa) {
			printk(KERN_WARNING "ata%u.%02u: HPA support seems broken, skipping HPA handling\n",
			       dev->ap->log_id, dev->devno);
			dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
			if (rc == -EACCES)
				rc = 0;
		}
		return rc;
	}
	dev->n_native_sectors = native;
	if (native <= sectors || !libata_ignore_hpa) {
		if (!print_info || native == sectors)
			return 0;
		if (native > sectors)
			printk(KERN_INFO "ata%u.%02u: HPA detected: current %llu, native %llu\n", dev->ap->log_id,
			       dev->devno, (unsigned long long)sectors, (unsigned long long)native);
		else
			printk(KERN_WARNING "ata%u.%02u: native sectors (%llu) is smaller than sectors (%llu)\n",
			       dev->ap->log_id, dev->devno, (unsigned long long)native, (unsigned long long)sectors);
		return 0;
	}
	rc = ata_set_max_sectors(dev, native);
	if (rc == -EACCES) {
		printk(KERN_WARNING "ata%u.%02u: device aborted resize (%llu -> %llu), skipping HPA handling\n",
		       dev->ap->log_id, dev->devno, (unsigned long long)sectors, (unsigned long long)native);
		dev->horkage |= ATA_HORKAGE_BROKEN_HPA;
		return 0;
	}
	if (rc)
		return rc;
	rc = ata_dev_reread_id(dev, 0);
	if (rc) {
		printk(KERN_ERR "ata%u.%02u: failed to re-read IDENTIFY data after HPA resizing\n", dev->ap->log_id,
		       dev->devno);
		return rc;
	}
	if (print_info)
		printk(KERN_INFO "ata%u.%02u: HPA unlocked: %llu -> %llu, native %llu\n", dev->ap->log_id, dev->devno,
		       (unsigned long long)sectors, (unsigned long long)ata_id_n_sectors(dev->id),
		       (unsigned long long)native);
	return 0;
}
