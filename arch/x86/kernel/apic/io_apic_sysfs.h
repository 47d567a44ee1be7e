#pragma once
// The system-device record of one IO-APIC and its saved routing entries.
#include "asm/io_apic.h"
#include "vorix/sysdev.h"

struct sysdev_ioapic {
	sys_device dev;
	ioapic_route_entry entry[];	/* one per pin */
};

__BEGIN_C
// One record per IO-APIC, from the level-6 initcall on (null when its
// allocation or registration failed).
extern sysdev_ioapic *mp_ioapic_data[MAX_IO_APICS];
int ioapic_suspend(sys_device *dev, int state);
int ioapic_resume(sys_device *dev);
__END_C
