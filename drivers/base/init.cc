// Start-up of the device model, before the initcalls.
#include "drivers/base/base.h"
#include "vorix/errno.h"
#include "vorix/init.h"

extern "C" {
kobject *firmware_kobj;
}

int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	return firmware_kobj ? 0 : -ENOMEM;
}

// Each step goes on regardless of the earlier ones' failures.
extern "C" void __init driver_init(void)
{
	(void)devices_init();
	(void)buses_init();
	(void)classes_init();
	(void)firmware_init();
	(void)platform_bus_init();
	(void)system_bus_init();
	cpu_dev_init();
}
