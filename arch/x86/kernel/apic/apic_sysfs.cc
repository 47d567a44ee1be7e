// The local APIC as the system device "lapic": its registers are saved
// on suspend and restored on resume.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "vorix/init.h"
#include "vorix/sysdev.h"
static sysdev_class lapic_sysclass = {
	.name = "lapic",
	.suspend = lapic_suspend,
	.resume = lapic_resume,
};

static sys_device device_lapic = {
	.id = 0,
	.cls = &lapic_sysclass,
};

static int __init init_lapic_sysfs(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return 0;
	int error = sysdev_class_register(&lapic_sysclass);
	if (!error)
		error = sysdev_register(&device_lapic);
	return error;
}
core_initcall(init_lapic_sysfs);
