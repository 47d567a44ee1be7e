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
