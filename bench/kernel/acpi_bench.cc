// The interpreter's work at start-up: the host bridge's _PRT evaluated
// into a routing table, and QEMU's DSDT parsed and loaded into a scratch
// namespace (the live one is set aside meanwhile).
#include "acpi/acpixf.h"
#include "drivers/acpi/aml/aml.h"
#include "vorix/acpi.h"
#include "vorix/ktest.h"
#include "vorix/slab.h"
#include "vorix/string.h"

KBENCH(acpi_prt_evaluate, 50)
{
	acpi_handle root;
	if (acpi_disabled || ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_.PCI0", &root)))
		return;
	for (unsigned long i = 0; i < __iterations; i++) {
		acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
		if (ACPI_SUCCESS(acpi_get_irq_routing_table(root, &buf)))
			kfree(buf.pointer);
	}
}

KBENCH(acpi_dsdt_load, 10)
{
	acpi_table_header *dsdt = nullptr;
	if (acpi_disabled || ACPI_FAILURE(acpi_get_table(ACPI_SIG_DSDT, 0, &dsdt)) || !dsdt)
		return;
	u32 len = dsdt->length;
	auto *copy = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!copy)
		return;
	memcpy(copy, dsdt, len);
	acpi_ex_enter_interpreter();
	aml_node live = aml_root;
	for (unsigned long i = 0; i < __iterations; i++) {
		memset(&aml_root, 0, sizeof(aml_root));
		if (ACPI_SUCCESS(acpi_initialize_subsystem()))
			(void)aml_load_table(copy + sizeof(acpi_table_header), len - (u32)sizeof(acpi_table_header),
					     copy[8]);
		aml_namespace_reset();
	}
	aml_root = live;
	acpi_ex_exit_interpreter();
	kfree(copy);
}
