/*
 * Matches devices with ACPI namespace handles: a bus type registers an acpi_bus_glue whose
 * callbacks find the handle for a device or a bridge, and other calls translate between handles
 * and devices.
 */
#pragma once
// Buses that bind their devices to namespace objects.
#include "acpi/acpixf.h"
#include "vorix/device.h"
#include "vorix/list.h"

struct acpi_bus_glue {
	list_head list;
	bus_type *bus;
	int (*find_device)(device *dev, acpi_handle *handle);		/* 0 when found */
	int (*find_bridge_handle)(device *dev, acpi_handle *handle);	/* 0 when found */
};

__BEGIN_C
[[nodiscard]] int register_acpi_bus_type(acpi_bus_glue *type);
int unregister_acpi_bus_type(acpi_bus_glue *type);
acpi_handle acpi_get_child(acpi_handle parent, u64 address);
device *acpi_get_physical_device(acpi_handle handle);
void *acpi_device_handle(device *dev);
int init_acpi_device_notify(void);
__END_C

#define DEVICE_ACPI_HANDLE(dev) ((acpi_handle)acpi_device_handle(dev))
