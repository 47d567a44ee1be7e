// Stand-in: the root pointer comes from the table manager's own search.
#include "asm/acpi.h"
#include "asm/fixmap.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/io.h"

extern "C" {
u64 acpi_os_get_root_pointer(void)
{
	u64 pa = 0;
	if (ACPI_FAILURE(acpi_find_root_pointer(&pa)))
		return 0;
	return pa;
}
}

// Until physical devices are bound to namespace objects no device has one.
#include "vorix/ata_acpi.h"
extern "C" {
void *acpi_device_handle(device *) { return nullptr; }
void *acpi_get_child(void *, u64) { return nullptr; }
}
