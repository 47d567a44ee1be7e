// The "dm" directory of each mapped device's disk in sysfs: its name,
// uuid and whether it is suspended.
#include "drivers/md/dm.h"
#include "vorix/dm_ioctl_abi.h"
#include "vorix/errno.h"
#include "vorix/kobject.h"
#include "vorix/printk.h"
#include "vorix/sysfs.h"

namespace {

// Serves read-only sysfs attributes of a mapped device. dm_sysfs_init adds the directory under the
// disk's device, and a read enters at dm_attr_show, which finds the attribute's own show function
// and the mapped device, then calls one with the other. dm_sysfs_exit drops the directory's
// reference.
struct dm_sysfs_attr {
	attribute attr;
	ssize_t (*show)(mapped_device *md, char *buf);
};

ssize_t dm_attr_name_show(mapped_device *md, char *buf)
{
	char name[DM_NAME_LEN];
	if (dm_copy_name_and_uuid(md, name, nullptr))
		return -EIO;
	// The two extra bytes leave room for the newline and the terminating null after the longest
	// name.
	return snprintf(buf, DM_NAME_LEN + 2, "%s\n", name);
}

ssize_t dm_attr_uuid_show(mapped_device *md, char *buf)
{
	char uuid[DM_UUID_LEN];
	if (dm_copy_name_and_uuid(md, nullptr, uuid))
		return -EIO;
	return snprintf(buf, DM_UUID_LEN + 2, "%s\n", uuid);
}

ssize_t dm_attr_suspended_show(mapped_device *md, char *buf)
{
	// Four bytes hold the digit, the newline and the null.
	return snprintf(buf, 4, "%d\n", dm_suspended_md(md) ? 1 : 0);
}

constinit dm_sysfs_attr dm_attr_name = {{.name = "name", .owner = nullptr, .mode = 0444}, dm_attr_name_show};
constinit dm_sysfs_attr dm_attr_uuid = {{.name = "uuid", .owner = nullptr, .mode = 0444}, dm_attr_uuid_show};
constinit dm_sysfs_attr dm_attr_suspended = {{.name = "suspended", .owner = nullptr, .mode = 0444},
					     dm_attr_suspended_show};

constinit attribute *dm_attrs[] = {&dm_attr_name.attr, &dm_attr_uuid.attr, &dm_attr_suspended.attr, nullptr};

ssize_t dm_attr_show(kobject *kobj, attribute *attr, char *page)
{
	auto *dm_attr = container_of(attr, dm_sysfs_attr, attr);
	if (!dm_attr->show)
		return -EIO;
	// The reference taken here keeps the mapped device alive while show runs, and dm_put must
	// follow on every path after it.
	mapped_device *md = dm_get_from_kobject(kobj);
	if (!md)
		return -EINVAL;
	ssize_t ret = dm_attr->show(md, page);
	dm_put(md);
	return ret;
}

constinit const sysfs_ops dm_sysfs_ops = {
	.show = dm_attr_show,
};

// The directory lives inside the mapped device, which frees it.
void dm_kobject_release(kobject *) {}

constinit kobj_type dm_ktype = {
	.release = dm_kobject_release,
	.sysfs_ops = &dm_sysfs_ops,
	.default_attrs = dm_attrs,
};

} // namespace

extern "C" {

int dm_sysfs_init(mapped_device *md)
{
	return kobject_init_and_add(dm_kobject(md), &dm_ktype, &disk_to_dev(dm_disk(md))->kobj, "%s", "dm");
}

void dm_sysfs_exit(mapped_device *md) { kobject_put(dm_kobject(md)); }

} // extern "C"
