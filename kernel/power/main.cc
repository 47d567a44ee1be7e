// /sys/power: "state" offers no sleep state in this system, and the
// power-management flags word.
#include "vorix/export.h"
#include "vorix/kobject.h"
#include "vorix/pm.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/string.h"

extern "C" {
kobject *power_kobj;
int pm_flags;
}

static ssize_t state_show(kobject *, kobj_attribute *, char *) { return 0; }

static ssize_t state_store(kobject *, kobj_attribute *, const char *buf, size_t n)
{
	const char *p = (const char *)memchr(buf, '\n', n);
	size_t len = p ? (size_t)(p - buf) : n;
	// Hibernation is not part of this system; nothing else is a state.
	if (len == 4 && !strncmp(buf, "disk", 4))
		return -ENOSYS;
	return -EINVAL;
}

static kobj_attribute state_attr = __ATTR(state, 0644, state_show, state_store);

static attribute *g[] = {
	&state_attr.attr,
	nullptr,
};

static const attribute_group attr_group = {
	.attrs = g,
};

static int __init pm_init(void)
{
	power_kobj = kobject_create_and_add("power", nullptr);
	if (!power_kobj)
		return -ENOMEM;
	return sysfs_create_group(power_kobj, &attr_group);
}
core_initcall(pm_init);

// Drivers in modules read which power interface is active.
EXPORT_SYMBOL(pm_flags);
