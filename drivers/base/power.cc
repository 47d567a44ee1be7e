// The "power" group of every device: whether it may wake the system.
#include "drivers/base/base.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/string.h"

static ssize_t wake_show(device *dev, device_attribute *, char *buf)
{
	const char *s = dev->power.can_wakeup ? (dev->power.should_wakeup ? "enabled" : "disabled") : "";
	return scnprintf(buf, PAGE_SIZE, "%s\n", s);
}

static ssize_t wake_store(device *dev, device_attribute *, const char *buf, size_t n)
{
	if (!dev->power.can_wakeup)
		return -EINVAL;
	const char *cp = (const char *)memchr(buf, '\n', n);
	size_t len = cp ? (size_t)(cp - buf) : n;
	if (len == 7 && !strncmp(buf, "enabled", 7))
		dev->power.should_wakeup = 1;
	else if (len == 8 && !strncmp(buf, "disabled", 8))
		dev->power.should_wakeup = 0;
	else
		return -EINVAL;
	return (ssize_t)n;
}

static device_attribute dev_attr_wakeup = __ATTR(wakeup, 0644, wake_show, wake_store);

static attribute *power_attrs[] = {
	&dev_attr_wakeup.attr,
	nullptr,
};
static const attribute_group pm_attr_group = {
	.name = "power",
	.attrs = power_attrs,
};

int dpm_sysfs_add(device *dev) { return sysfs_create_group(&dev->kobj, &pm_attr_group); }

void dpm_sysfs_remove(device *dev) { sysfs_remove_group(&dev->kobj, &pm_attr_group); }
