#pragma once
// Docking stations and bays: callbacks for the devices that depend on one,
// and a notifier for dock events.
#include "acpi/acpixf.h"

struct notifier_block;

struct dock_hotplug_ops {
	void (*handler)(acpi_handle handle, u32 event, void *context);
	void (*uevent)(acpi_handle handle, u32 event, void *context);
};

__BEGIN_C
int dock_init(void);
void dock_exit(void);
int is_dock_device(acpi_handle handle);
int register_dock_notifier(notifier_block *nb);
void unregister_dock_notifier(notifier_block *nb);
int register_hotplug_dock_device(acpi_handle handle, const dock_hotplug_ops *ops, void *context);
void unregister_hotplug_dock_device(acpi_handle handle);
__END_C
