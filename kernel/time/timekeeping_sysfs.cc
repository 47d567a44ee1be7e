// The "timekeeping" system class: its one device stops the clock on a
// system suspend and puts the slept time in on resume.
#include "vorix/init.h"
#include "vorix/sysdev.h"
#include "vorix/timekeeping.h"

static int timekeeping_sysdev_suspend(sys_device *, int) { return timekeeping_suspend(); }
static int timekeeping_sysdev_resume(sys_device *) { return timekeeping_resume(); }

static sysdev_class timekeeping_sysclass = {
	.name = "timekeeping",
	.suspend = timekeeping_sysdev_suspend,
	.resume = timekeeping_sysdev_resume,
};

static sys_device device_timer = {
	.id = 0,
	.cls = &timekeeping_sysclass,
};

static int __init timekeeping_init_device(void)
{
	int error = sysdev_class_register(&timekeeping_sysclass);
	if (!error)
		error = sysdev_register(&device_timer);
	return error;
}
device_initcall(timekeeping_init_device);
