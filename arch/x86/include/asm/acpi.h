#pragma once
// What the x86 boot code reads from the ACPI tables before the interpreter
// runs (arch/x86/kernel/acpi/boot.cc).
#include "asm/hpet.h"
#include "vorix/acpi.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

// Interrupt models of acpi_irq_model.
#define ACPI_IRQ_MODEL_PIC 0
#define ACPI_IRQ_MODEL_IOAPIC 1
#define ACPI_IRQ_MODEL_IOSAPIC 2
#define ACPI_IRQ_MODEL_PLATFORM 3

// Trigger and polarity as the ACPI layer passes them to GSI registration.
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1

#define MAX_LOCAL_APIC 256

__BEGIN_C
extern int acpi_force;
extern int acpi_lapic;
extern int acpi_ioapic;
extern int acpi_irq_model;
extern u64 acpi_lapic_addr;
extern u8 acpi_sci_flags;
extern int acpi_sci_override_gsi;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;

// Steps of the architecture set-up, in this order.
int acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);

// The number of GSIs the MADT's IO-APICs serve (0 when ACPI is off or the
// IO-APICs did not come from the MADT).
int acpi_probe_gsi(void);

// Early table mappings: both null/zero-safe.
void *__acpi_map_table(unsigned long phys, unsigned long size);
void __acpi_unmap_table(void *map, unsigned long size);

// The edge/level control registers in PIC mode (trigger 1 edge, 3 level).
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);

// The PCI layer's MMCONFIG set-up once the interpreter is up
// (arch/x86/pci/mmconfig-shared.cc).
void pci_mmcfg_late_init(void);

void disable_acpi(void);
__END_C
