#pragma once
// What the disk drivers need of the firmware's namespace: the object bound
// to a device, a child object by address and method evaluation.
#include "vorix/acpi.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct device;

#define ACPI_TYPE_BUFFER 3
#define ACPI_ALLOCATE_BUFFER ((unsigned long)-1)

struct acpi_buffer {
	unsigned long length;	/* ACPI_ALLOCATE_BUFFER: the interpreter allocates, the caller kfree()s */
	void *pointer;
};

union acpi_object {
	u32 type;
	struct {
		u32 type;
		u32 length;
		u8 *pointer;
	} buffer;
};

struct acpi_object_list {
	u32 count;
	acpi_object *pointer;
};

__BEGIN_C
void *acpi_device_handle(device *dev);
void *acpi_get_child(void *parent, u64 address);
acpi_status acpi_evaluate_object(void *handle, const char *pathname, acpi_object_list *args, acpi_buffer *ret);
__END_C
