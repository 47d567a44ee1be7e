// The "clocksource" system class: device 0 shows the current and the
// available sources and takes an override.
#include "vorix/clocksource.h"
#include "vorix/init.h"
#include "vorix/sysdev.h"

extern "C" {
// Sysfs glue for the clock source code: the attribute callbacks drop their device and attribute
// arguments, hand the buffer to an extern "C" function and return its result unchanged. An
// initcall registers the class, then its device, then the two files, since the device names the
// class and the files hang on the device.
ssize_t sysfs_show_current_clocksources(char *buf);
ssize_t sysfs_override_clocksource(const char *buf, size_t count);
ssize_t sysfs_show_available_clocksources(char *buf);
}
static ssize_t current_clocksource_show(sys_device *, sysdev_attribute *, char *buf)
{
	return sysfs_show_current_clocksources(buf);
}
static ssize_t current_clocksource_store(sys_device *, sysdev_attribute *, const char *buf, size_t count)
{
	return sysfs_override_clocksource(buf, count);
}
static ssize_t available_clocksource_show(sys_device *, sysdev_attribute *, char *buf)
{
	return sysfs_show_available_clocksources(buf);
}
static SYSDEV_ATTR(current_clocksource, 0644, current_clocksource_show, current_clocksource_store);
// Mode 0444 goes with the null store callback: this list can only be read.
static SYSDEV_ATTR(available_clocksource, 0444, available_clocksource_show, nullptr);

static sysdev_class clocksource_sysclass = {
	.name = "clocksource",
};
static sys_device device_clocksource = {
	.id = 0,
	.cls = &clocksource_sysclass,
};

// Later steps run only while error is 0, so the first failure is what the initcall returns.
static int __init init_clocksource_sysfs(void)
{
	int error = sysdev_class_register(&clocksource_sysclass);
	if (!error)
		error = sysdev_register(&device_clocksource);
	if (!error)
		error = sysdev_create_file(&device_clocksource, &attr_current_clocksource);
	if (!error)
		error = sysdev_create_file(&device_clocksource, &attr_available_clocksource);
	return error;
}
device_initcall(init_clocksource_sysfs);
