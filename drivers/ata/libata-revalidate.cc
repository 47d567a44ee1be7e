// Revalidation: after a reset the device must still be the one we know, by
// class, model and serial number, and its capacity must not have moved.
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Decides after a reset whether the device is still the known one. ata_dev_revalidate checks the
// class, has ata_dev_reread_id fetch fresh identify data and compare it through
// ata_dev_same_device, then configures the device again and checks its capacity against the one
// saved on entry. A step that fails goes to the shared exit, which logs the error code and returns
// it.
extern "C" int ata_dev_same_device(ata_device *dev, unsigned int new_class, const u16 *new_id)
{
	unsigned char model[2][41], serial[2][21];
	if (dev->class_ != new_class) {
		printk(KERN_INFO "ata%u.%02u: class mismatch %d != %d\n", dev->ap->log_id, dev->devno, dev->class_,
		       new_class);
		return 0;
	}
	// The model is 20 words from word 27: 40 characters and a terminator, hence 41. The serial
	// number is 20 characters from word 10, hence 21.
	ata_id_c_string(dev->id, model[0], 27, sizeof(model[0]));
	ata_id_c_string(new_id, model[1], 27, sizeof(model[1]));
	ata_id_c_string(dev->id, serial[0], 10, sizeof(serial[0]));
	ata_id_c_string(new_id, serial[1], 10, sizeof(serial[1]));
	if (strcmp((char *)model[0], (char *)model[1])) {
		printk(KERN_INFO "ata%u.%02u: model number mismatch '%s' != '%s'\n", dev->ap->log_id, dev->devno,
		       model[0], model[1]);
		return 0;
	}
	if (strcmp((char *)serial[0], (char *)serial[1])) {
		printk(KERN_INFO "ata%u.%02u: serial number mismatch '%s' != '%s'\n", dev->ap->log_id, dev->devno,
		       serial[0], serial[1]);
		return 0;
	}
	return 1;
}

extern "C" int ata_dev_reread_id(ata_device *dev, unsigned int readid_flags)
{
	// The fresh data goes to the port's sector_buf, so dev->id keeps the old identity until the
	// comparison has passed.
	u16 *id = (u16 *)dev->ap->sector_buf;
	unsigned int class_ = dev->class_;
	int rc = ata_dev_read_id(dev, &class_, readid_flags, id);
	if (rc)
		return rc;
	if (!ata_dev_same_device(dev, class_, id))
		return -ENODEV;
	memcpy(dev->id, id, sizeof(dev->id));
	return 0;
}

extern "C" int ata_dev_revalidate(ata_device *dev, unsigned int new_class, unsigned int readid_flags)
{
	// Saved before ata_dev_configure, which may change both.
	u64 n_sectors = dev->n_sectors, n_native_sectors = dev->n_native_sectors;
	int rc;
	if (!ata_dev_enabled(dev)) {
		rc = -ENODEV;
		goto fail;
	}
	// We do not drive port multipliers: a device turning into one is gone.
	if (new_class == ATA_DEV_PMP) {
		printk(KERN_INFO "ata%u.%02u: class mismatch %u != %u\n", dev->ap->log_id, dev->devno, dev->class_,
		       new_class);
		rc = -ENODEV;
		goto fail;
	}
	rc = ata_dev_reread_id(dev, readid_flags);
	if (rc)
		goto fail;
	rc = ata_dev_configure(dev);
	if (rc)
		goto fail;
	if (dev->class_ != ATA_DEV_ATA || !n_sectors || dev->n_sectors == n_sectors)
		return 0;
	printk(KERN_WARNING "ata%u.%02u: n_sectors mismatch %llu != %llu\n", dev->ap->log_id, dev->devno,
	       (unsigned long long)n_sectors, (unsigned long long)dev->n_sectors);
	// The area was unlocked behind our back: keep what the disk layer knows.
	if (dev->n_native_sectors == n_native_sectors && dev->n_sectors > n_sectors &&
	    dev->n_sectors == n_native_sectors) {
		printk(KERN_WARNING "ata%u.%02u: new n_sectors matches native, probably late HPA unlock, continuing\n",
		       dev->ap->log_id, dev->devno);
		// Say 1000 sectors were known of a native 1200 and the device now reports 1200: it is
		// accepted, and n_sectors goes back to 1000.
		dev->n_sectors = n_sectors;
		return 0;
	}
	// Both old sizes go back, so another attempt compares with the known capacity and not with the
	// one just refused.
	dev->n_sectors = n_sectors;
	dev->n_native_sectors = n_native_sectors;
	rc = -ENODEV;
fail:
	printk(KERN_ERR "ata%u.%02u: revalidation failed (errno=%d)\n", dev->ap->log_id, dev->devno, rc);
	return rc;
}
