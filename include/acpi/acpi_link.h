#pragma once
// Interrupt link devices and the descriptors of their resource templates.
#include "acpi/acpi_resource.h"
#include "acpi/acpixf.h"

// One descriptor of a template; only interrupt descriptors carry more
// than their type.
struct acpi_irq_resource {
	u8 type;
	u8 triggering;	/* 0 level, 1 edge */
	u8 polarity;	/* 0 active high, 1 active low */
	u8 sharable;
	u32 count;
	u32 interrupts[16];
};

// The descriptor at *pos, which moves past it; false at the end or on a
// descriptor that runs past the template.
bool acpi_link_next_irq_descriptor(const u8 *p, u32 len, u32 *pos, acpi_irq_resource *out);

__BEGIN_C
extern int acpi_irq_penalty[256];
extern int acpi_irq_balance;
int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity, char **name);
int acpi_pci_link_free_irq(acpi_handle handle);
void acpi_penalize_isa_irq(int irq, int active);
int acpi_irq_penalty_init(void);
void acpi_unregister_gsi(u32 gsi);
int acpi_irq_isa(char *str);
int acpi_irq_pci(char *str);
__END_C
