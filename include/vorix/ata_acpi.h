#pragma once
// What the disk drivers need of the firmware's namespace: the object bound
// to a device, a child object by address and method evaluation.
#include "acpi/acpi_types.h"
#include "vorix/acpi.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct device;

__BEGIN_C
void *acpi_device_handle(device *dev);
void *acpi_get_child(void *parent, u64 address);
acpi_status acpi_evaluate_object(void *handle, const char *pathname, acpi_object_list *args, acpi_buffer *ret);
__END_C
