// The controller pair as the system device "i8259": saved on suspend,
// set up again on resume, silenced at shutdown.
#include "asm/i8259.h"
#include "vorix/init.h"
#include "vorix/sysdev.h"

extern "C" {
int i8259A_suspend(void *);
int i8259A_resume(void *);
int i8259A_shutdown(void *);
}
static int i8259A_sysdev_suspend(sys_device *, int) { return i8259A_suspend(nullptr); }
static int i8259A_sysdev_resume(sys_device *) { return i8259A_resume(nullptr); }
static int i8259A_sysdev_shutdown(sys_device *) { return i8259A_shutdown(nullptr); }

static sysdev_class i8259_sysdev_class = {
	.name = "i8259",
	.shutdown = i8259A_sysdev_shutdown,
	.suspend = i8259A_sysdev_suspend,
	.resume = i8259A_sysdev_resume,
};

static sys_device device_i8259A = {
	.id = 0,
	.cls = &i8259_sysdev_class,
};

static int __init i8259A_init_sysfs(void)
{
	int error = sysdev_class_register(&i8259_sysdev_class);
	if (!error)
		error = sysdev_register(&device_i8259A);
	return error;
}
device_initcall(i8259A_init_sysfs);
