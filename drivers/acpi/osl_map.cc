// The root pointer and the table mappings for the table manager and the
// interpreter.
#include "asm/acpi.h"
#include "vorix/acpi.h"
#include "vorix/init.h"
#include "vorix/io.h"

extern "C" {
// The table manager's own search finds the root pointer: there is no
// firmware interface here that hands it over.
u64 acpi_os_get_root_pointer(void)
{
	u64 pa = 0;
	if (ACPI_FAILURE(acpi_find_root_pointer(&pa)))
		return 0;
	return pa;
}

// Early in start-up tables come through the boot-time windows; once the
// permanent mappings are in force (or the windows are gone) each table
// gets a mapping of its own that stays.
void *acpi_os_map_memory(u64 phys, unsigned long size)
{
	if (acpi_gbl_permanent_mmap || system_state != SYSTEM_BOOTING)
		return ioremap_nocache(phys, size);
	return __acpi_map_table((unsigned long)phys, size);
}

void acpi_os_unmap_memory(void *virt, unsigned long size)
{
	if (acpi_gbl_permanent_mmap || system_state != SYSTEM_BOOTING)
		iounmap(virt);
	else
		__acpi_unmap_table(virt, size);
}

void early_acpi_os_unmap_memory(void *virt, unsigned long size)
{
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(virt, size);
}

}
