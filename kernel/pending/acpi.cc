// Stand-ins until the ACPI OS services layer is built: the table manager's
// mappings are the boot-time early mappings (tables are only read during
// start-up so far), the root pointer comes from the table manager's own
// search, and the interface machine list is empty.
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

// Once start-up has left the boot stage (the PCI layer reads its table at
// an initcall level) the early windows are gone; tables map as cached
// device memory then.
void *acpi_os_map_memory(u64 phys, unsigned long size)
{
	if (system_state != SYSTEM_BOOTING)
		return ioremap_cache(phys, size);
	// One early window is the most that can be mapped at once.
	if ((((unsigned long)phys & ~PAGE_MASK) + size + PAGE_SIZE - 1) >> PAGE_SHIFT > NR_FIX_BTMAPS)
		return nullptr;
	return __acpi_map_table((unsigned long)phys, size);
}

void acpi_os_unmap_memory(void *virt, unsigned long size)
{
	if (system_state != SYSTEM_BOOTING) {
		iounmap(virt);
		return;
	}
	__acpi_unmap_table(virt, size);
}

void early_acpi_os_unmap_memory(void *virt, unsigned long size)
{
	if (system_state != SYSTEM_BOOTING) {
		iounmap(virt);
		return;
	}
	if (!acpi_gbl_permanent_mmap)
		__acpi_unmap_table(virt, size);
}

extern const dmi_system_id acpi_osi_dmi_table[];
const dmi_system_id acpi_osi_dmi_table[] = {{}};
}

// Until the ACPI interpreter is built there is no namespace: no device has
// an object, and evaluating a method fails.
#include "vorix/ata_acpi.h"
extern "C" {
void *acpi_device_handle(device *) { return nullptr; }
void *acpi_get_child(void *, u64) { return nullptr; }
acpi_status acpi_evaluate_object(void *, const char *, acpi_object_list *, acpi_buffer *) { return AE_NO_ACPI_TABLES; }
}
