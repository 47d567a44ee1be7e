// The table of memory-technology devices: registration by slot, the users
// told of every device, lending devices out by number or name with use
// counts, /proc/mtd and the "mtd" class in sysfs.
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/mtd.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

// Holds the table that the rest of the MTD code looks devices up in; mtd_table_mutex guards its
// slots, the use counts and the list of users. add_mtd_device takes the first free slot, derives
// shifts and masks, creates the sysfs devices and then tells the users, and del_mtd_device takes a
// device out again if nobody holds it. The get functions pin the driver's module and raise the use
// count, and put_mtd_device reverses both. The class and the backing-device records come from
// init_mtd, which has to run before devices are added.
#define MTD_DEVT(index) MKDEV(MTD_CHAR_MAJOR, (index) * 2)

extern "C" {
// The position in the table is mtd->index, and a null slot is free. Freed slots are used again, so
// a number can later stand for another device.
mtd_device *mtd_table[MAX_MTD_DEVICES];
DEFINE_MUTEX(mtd_table_mutex);
EXPORT_SYMBOL(mtd_table);
EXPORT_SYMBOL(mtd_table_mutex);
}

static LIST_HEAD(mtd_notifiers);	/* mtd_table_mutex; newest user first */

// Devices whose driver gives no backing-device record get one by type:
// only RAM and ROM can be mapped straight into user space.
static backing_dev_info mtd_bdi_unmappable = {.capabilities = BDI_CAP_MAP_COPY};
static backing_dev_info mtd_bdi_ro_mappable = {
	.capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_EXEC_MAP | BDI_CAP_READ_MAP};
static backing_dev_info mtd_bdi_rw_mappable = {
	.capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_EXEC_MAP | BDI_CAP_READ_MAP |
			BDI_CAP_WRITE_MAP};

static int mtd_cls_suspend(device *dev, int)
{
	mtd_device *mtd = (mtd_device *)dev_get_drvdata(dev);
	// The read-only twins belong to the same class but are created without driver data, so mtd is
	// null for them and there is nothing to suspend.
	if (mtd && mtd->suspend)
		return mtd->suspend(mtd);
	return 0;
}

static int mtd_cls_resume(device *dev)
{
	mtd_device *mtd = (mtd_device *)dev_get_drvdata(dev);
	if (mtd && mtd->resume)
		mtd->resume(mtd);
	return 0;
}

static class_ mtd_class = {
	.name = "mtd",
	.owner = THIS_MODULE,
	.suspend = mtd_cls_suspend,
	.resume = mtd_cls_resume,
};

static const char *mtd_type_word(u8 type)
{
	switch (type) {
	case MTD_ABSENT: return "absent";
	case MTD_RAM: return "ram";
	case MTD_ROM: return "rom";
	case MTD_NORFLASH: return "nor";
	case MTD_NANDFLASH: return "nand";
	case MTD_DATAFLASH: return "dataflash";
	case MTD_UBIVOLUME: return "ubi";
	default: return "unknown";
	}
}

static ssize_t mtd_type_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", mtd_type_word(dev_to_mtd(dev)->type));
}
static ssize_t mtd_flags_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%lx\n", (unsigned long)dev_to_mtd(dev)->flags);
}
static ssize_t mtd_size_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)dev_to_mtd(dev)->size);
}
static ssize_t mtd_erasesize_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)dev_to_mtd(dev)->erasesize);
}
static ssize_t mtd_writesize_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)dev_to_mtd(dev)->writesize);
}
static ssize_t mtd_subpagesize_show(device *dev, device_attribute *, char *buf)
{
	mtd_device *mtd = dev_to_mtd(dev);
	// The shift counts halvings of the write size: 2048 with a shift of 2 gives 512.
	return snprintf(buf, PAGE_SIZE, "%u\n", mtd->writesize >> mtd->subpage_sft);
}
static ssize_t mtd_oobsize_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)dev_to_mtd(dev)->oobsize);
}
static ssize_t mtd_numeraseregions_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned)dev_to_mtd(dev)->numeraseregions);
}
static ssize_t mtd_name_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", dev_to_mtd(dev)->name);
}

static DEVICE_ATTR(type, 0444, mtd_type_show, nullptr);
static DEVICE_ATTR(flags, 0444, mtd_flags_show, nullptr);
static DEVICE_ATTR(size, 0444, mtd_size_show, nullptr);
static DEVICE_ATTR(erasesize, 0444, mtd_erasesize_show, nullptr);
static DEVICE_ATTR(writesize, 0444, mtd_writesize_show, nullptr);
static DEVICE_ATTR(subpagesize, 0444, mtd_subpagesize_show, nullptr);
static DEVICE_ATTR(oobsize, 0444, mtd_oobsize_show, nullptr);
static DEVICE_ATTR(numeraseregions, 0444, mtd_numeraseregions_show, nullptr);
static DEVICE_ATTR(name, 0444, mtd_name_show, nullptr);

static attribute *mtd_attrs[] = {
	&dev_attr_type.attr,	   &dev_attr_flags.attr,	   &dev_attr_size.attr,
	&dev_attr_erasesize.attr,  &dev_attr_writesize.attr,	   &dev_attr_subpagesize.attr,
	&dev_attr_oobsize.attr,	   &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
	nullptr,
};
// A group without a name puts its attributes straight into the device's own directory.
static attribute_group mtd_group = {.name = nullptr, .attrs = mtd_attrs};
static const attribute_group *mtd_groups[] = {&mtd_group, nullptr};

// The read-only twin goes with the last reference to the device itself.
static void mtd_release(device *dev)
{
	device_destroy(&mtd_class, dev->devt + 1);
}

// The attributes hang on this type and not on the class, so the read-only twin, which
// device_create makes without the type, does not get them.
static const device_type mtd_devtype = {
	.name = "mtd",
	.groups = mtd_groups,
	.release = mtd_release,
};

// Gives the exponent of a power of two and 0 for other values: 0x20000 gives 17, 0x30000 gives 0.
// The size 1 gives 0 as well, so a shift of 0 tells users to work with the size itself.
static u32 mtd_pow2_shift(u32 v)
{
	return (v && !(v & (v - 1))) ? (u32)__ffs(v) : 0;
}

extern "C" {

// Returns 0, or 1 when the table is full or the device cannot be registered; the failure value is
// not an errno. A backing-device record supplied by the driver is kept.
int add_mtd_device(mtd_device *mtd)
{
	if (!mtd->backing_dev_info) {
		switch (mtd->type) {
		case MTD_RAM: mtd->backing_dev_info = &mtd_bdi_rw_mappable; break;
		case MTD_ROM: mtd->backing_dev_info = &mtd_bdi_ro_mappable; break;
		default: mtd->backing_dev_info = &mtd_bdi_unmappable; break;
		}
	}
	BUG_ON(mtd->writesize == 0);

	mutex_lock(&mtd_table_mutex);
	int i = 0;
	while (i < MAX_MTD_DEVICES && mtd_table[i])
		i++;
	if (i == MAX_MTD_DEVICES) {
		mutex_unlock(&mtd_table_mutex);
		return 1;
	}
	mtd_table[i] = mtd;
	mtd->index = i;
	mtd->usecount = 0;

	mtd->erasesize_shift = mtd_pow2_shift(mtd->erasesize);
	mtd->writesize_shift = mtd_pow2_shift(mtd->writesize);
	// A shift of 17 gives the mask 0x1ffff. With a shift of 0 the mask is 0 too and says nothing
	// about alignment.
	mtd->erasesize_mask = mtd->erasesize_shift ? (1U << mtd->erasesize_shift) - 1 : 0;
	mtd->writesize_mask = mtd->writesize_shift ? (1U << mtd->writesize_shift) - 1 : 0;

	// Done before the users hear of the device, so that they find it unlocked. A failure is logged
	// but does not stop the registration, since reading may still work.
	if ((mtd->flags & MTD_WRITEABLE) && (mtd->flags & MTD_POWERUP_LOCK) && mtd->unlock) {
		if (mtd->unlock(mtd, 0, mtd->size))
			printk(KERN_WARNING "%s: unlock failed, writes may not work\n", mtd->name);
	}

	mtd->dev.type = &mtd_devtype;
	mtd->dev.class_ = &mtd_class;
	// Slot 3 gives minor 6 to mtd3 and minor 7 to mtd3ro, created below.
	mtd->dev.devt = MTD_DEVT(i);
	dev_set_drvdata(&mtd->dev, mtd);
	bool registered = false;
	if (!dev_set_name(&mtd->dev, "mtd%d", i)) {
		registered = device_register(&mtd->dev) == 0;
		// A failed registration still holds the name until its last put.
		if (!registered)
			put_device(&mtd->dev);
	}
	if (!registered) {
		// Frees the slot again; no user has been told of the device yet, so there is nothing else
		// to take back from them.
		mtd_table[i] = nullptr;
		mutex_unlock(&mtd_table_mutex);
		return 1;
	}
	(void)device_create(&mtd_class, mtd->dev.parent, MTD_DEVT(i) + 1, nullptr, "mtd%dro", i);

	// The users come last, when the slot and the sysfs device are in place. Their add runs with
	// mtd_table_mutex held, so it must not call get_mtd_device, put_mtd_device or anything else
	// here that takes the mutex.
	mtd_user *user;
	list_for_each_entry(user, &mtd_notifiers, list)
		user->add(mtd);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}
EXPORT_SYMBOL(add_mtd_device);

int del_mtd_device(mtd_device *mtd)
{
	mutex_guard g(&mtd_table_mutex);
	// The index alone proves nothing: a device that was never added, or is already removed, may
	// carry the number of a slot that now belongs to another.
	if (mtd->index < 0 || mtd->index >= MAX_MTD_DEVICES || mtd_table[mtd->index] != mtd)
		return -ENODEV;
	// A device in use stays fully registered, and the caller may try again after the last put.
	if (mtd->usecount) {
		printk(KERN_NOTICE "Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name,
		       mtd->usecount);
		return -EBUSY;
	}
	device_unregister(&mtd->dev);
	mtd_user *user;
	list_for_each_entry(user, &mtd_notifiers, list)
		user->remove(mtd);
	// Cleared after the remove calls, which still find the device in its slot. As in
	// add_mtd_device, those calls run under the mutex.
	mtd_table[mtd->index] = nullptr;
	return 0;
}
EXPORT_SYMBOL(del_mtd_device);

}	// extern "C"

// Takes the module and driver references of a found device; the caller
// holds mtd_table_mutex.
static mtd_device *mtd_get_locked(mtd_device *mtd)
{
	// The module is pinned before get_device runs, as that may be the module's code. If get_device
	// refuses, the pin is given back and the use count stays as it was.
	if (!try_module_get(mtd->owner))
		return (mtd_device *)ERR_PTR(-ENODEV);
	if (mtd->get_device) {
		int err = mtd->get_device(mtd);
		if (err) {
			module_put(mtd->owner);
			return (mtd_device *)ERR_PTR(err);
		}
	}
	mtd->usecount++;
	return mtd;
}

extern "C" {

// Takes three forms: a null mtd with a number takes whatever is in that slot, a device with -1
// checks that it is still in the table, and a device with a number demands that the two match.
// Failure is an ERR_PTR, not null. The device is compared by address, so a stale pointer is not
// followed before it is found in the table.
mtd_device *get_mtd_device(mtd_device *mtd, int num)
{
	mutex_guard g(&mtd_table_mutex);
	mtd_device *ret = nullptr;
	if (num == -1) {
		for (int i = 0; i < MAX_MTD_DEVICES; i++)
			if (mtd && mtd_table[i] == mtd)
				ret = mtd;
	} else if (num >= 0 && num < MAX_MTD_DEVICES) {
		ret = mtd_table[num];
		if (mtd && mtd != ret)
			ret = nullptr;
	}
	if (!ret)
		return (mtd_device *)ERR_PTR(-ENODEV);
	return mtd_get_locked(ret);
}
EXPORT_SYMBOL(get_mtd_device);

mtd_device *get_mtd_device_nm(const char *name)
{
	mutex_guard g(&mtd_table_mutex);
	// Names are not checked for duplicates when devices are added; if two share one, the lower
	// slot wins.
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		if (mtd_table[i] && !strcmp(name, mtd_table[i]->name))
			return mtd_get_locked(mtd_table[i]);
	return (mtd_device *)ERR_PTR(-ENODEV);
}
EXPORT_SYMBOL(get_mtd_device_nm);

void put_mtd_device(mtd_device *mtd)
{
	mutex_lock(&mtd_table_mutex);
	// Catches a put without a matching get, which would otherwise drive the count below zero.
	BUG_ON(mtd->usecount <= 0);
	mtd->usecount--;
	if (mtd->put_device)
		mtd->put_device(mtd);
	mutex_unlock(&mtd_table_mutex);
	module_put(mtd->owner);
}
EXPORT_SYMBOL(put_mtd_device);

void register_mtd_user(mtd_user *user)
{
	mutex_guard g(&mtd_table_mutex);
	// Joining the list and walking the table happen under one hold of the mutex, so a device added
	// at the same time is announced to this user once, neither missed nor repeated.
	list_add(&user->list, &mtd_notifiers);
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		if (mtd_table[i])
			user->add(mtd_table[i]);
}
EXPORT_SYMBOL(register_mtd_user);

int unregister_mtd_user(mtd_user *user)
{
	mutex_guard g(&mtd_table_mutex);
	// The user sees a remove for each device still present, so it can free what its add set up
	// without a separate cleanup.
	for (int i = 0; i < MAX_MTD_DEVICES; i++)
		if (mtd_table[i])
			user->remove(mtd_table[i]);
	list_del(&user->list);
	return 0;
}
EXPORT_SYMBOL(unregister_mtd_user);

// Writes the pieces one after another from offset to, skipping empty ones. A short write stops the
// loop but leaves the result 0, so callers have to compare *retlen with the total they asked for.
// On an error *retlen still counts what was written before it.
int default_mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen)
{
	size_t total = 0;
	int ret = 0;
	if (!mtd->write) {
		ret = -EROFS;
	} else {
		for (unsigned long i = 0; i < count; i++) {
			if (!vecs[i].iov_len)
				continue;
			size_t thislen = 0;
			ret = mtd->write(mtd, to, vecs[i].iov_len, &thislen, (const u8 *)vecs[i].iov_base);
			total += thislen;
			if (ret || thislen != vecs[i].iov_len)
				break;
			to += vecs[i].iov_len;
		}
	}
	if (retlen)
		*retlen = total;
	return ret;
}
EXPORT_SYMBOL(default_mtd_writev);

}	// extern "C"

static proc_dir_entry *proc_mtd;

// Rebuilds the whole table in the page on each call and then returns the part from off, so a
// reader that takes several calls may see devices come or go between them.
static int mtd_proc_read(char *page, char **start, long off, int count, int *eof, void *)
{
	int len;
	{
		mutex_guard g(&mtd_table_mutex);
		len = snprintf(page, PAGE_SIZE, "dev:    size   erasesize  name\n");
		for (int i = 0; i < MAX_MTD_DEVICES && len < (int)PAGE_SIZE; i++) {
			mtd_device *mtd = mtd_table[i];
			if (!mtd)
				continue;
			int n = snprintf(page + len, PAGE_SIZE - len, "mtd%d: %8.8llx %8.8x \"%s\"\n", i,
					 (unsigned long long)mtd->size, mtd->erasesize, mtd->name);
			// snprintf returns the length it wanted, not what fitted: with 20 bytes left and a
			// line of 30, len would pass the end of the page. The clamp stops it at the
			// terminating zero.
			len = min_t(int, len + n, (int)PAGE_SIZE - 1);
		}
	}
	if (off >= len) {
		*eof = 1;
		return 0;
	}
	*start = page + off;
	len -= (int)off;
	// For a text of 100 bytes and a count of 40, off 0 returns 40 and leaves *eof alone; off 80
	// leaves 20, which are returned with *eof set.
	if (len > count)
		return count;
	*eof = 1;
	return len;
}

extern "C" {

int init_mtd(void)
{
	int ret = class_register(&mtd_class);
	if (ret)
		goto err_reg;
	ret = bdi_init(&mtd_bdi_unmappable);
	if (ret)
		goto err_bdi1;
	ret = bdi_init(&mtd_bdi_ro_mappable);
	if (ret)
		goto err_bdi2;
	ret = bdi_init(&mtd_bdi_rw_mappable);
	if (ret)
		goto err_bdi3;
	ret = bdi_register(&mtd_bdi_unmappable, nullptr, "mtd-unmap");
	if (ret)
		goto err_bdi4;
	ret = bdi_register(&mtd_bdi_ro_mappable, nullptr, "mtd-romap");
	if (ret)
		goto err_bdi4;
	ret = bdi_register(&mtd_bdi_rw_mappable, nullptr, "mtd-rwmap");
	if (ret)
		goto err_bdi4;
	proc_mtd = create_proc_entry("mtd", 0444, nullptr);
	// The devices work without /proc/mtd, so a missing entry does not fail the start.
	if (proc_mtd)
		proc_mtd->read_proc = mtd_proc_read;
	return 0;

// Each label falls into the next, undoing the steps backwards from the one that failed. The three
// registrations share this label because all three records are initialised by then.
err_bdi4:
	bdi_destroy(&mtd_bdi_rw_mappable);
err_bdi3:
	bdi_destroy(&mtd_bdi_ro_mappable);
err_bdi2:
	bdi_destroy(&mtd_bdi_unmappable);
err_bdi1:
	class_unregister(&mtd_class);
err_reg:
	printk(KERN_ERR "Error registering mtd class or bdi: %d\n", ret);
	return ret;
}

void cleanup_mtd(void)
{
	// The proc entry goes first and may be absent, as init_mtd carries on without it.
	if (proc_mtd)
		remove_proc_entry("mtd", nullptr);
	class_unregister(&mtd_class);
	bdi_destroy(&mtd_bdi_unmappable);
	bdi_destroy(&mtd_bdi_ro_mappable);
	bdi_destroy(&mtd_bdi_rw_mappable);
}

}	// extern "C"

device_initcall(init_mtd);
