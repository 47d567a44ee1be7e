#pragma once
// The IO-APICs as the firmware tables describe them.
#include "asm/fixmap.h"
#include "asm/mpspec.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

// The first and last (inclusive) GSI an IO-APIC serves.
struct mp_ioapic_gsi {
	int gsi_base;
	int gsi_end;
};

__BEGIN_C
extern mpc_ioapic mp_ioapics[MAX_IO_APICS];
extern int nr_ioapics;
extern mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
extern int skip_ioapic_setup;

extern int nr_ioapic_registers[MAX_IO_APICS];
extern int noioapicquirk;
extern int noioapicreroute;
extern int sis_apic_bug;
extern int disable_timer_pin_1;
extern int no_timer_check;
extern int timer_through_8259;
extern int enable_update_mptable;

// Records one IO-APIC of the MADT (ACPI ID, register page, first GSI).
void mp_register_ioapic(int id, u32 address, u32 gsi_base);
// The index of the IO-APIC that serves a GSI, or -1.
int mp_find_ioapic(int gsi);
// The pin of a GSI on that IO-APIC, or -1.
int mp_find_ioapic_pin(int ioapic, int gsi);

// The hardware redirection entry of one pin.
struct ioapic_route_entry {
	u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1, irr : 1,
		trigger : 1, mask : 1, __reserved_2 : 15;
	u32 __reserved_3 : 24, dest : 8;
} __packed;
static_assert(sizeof(ioapic_route_entry) == 8);

struct io_apic_irq_attr {
	int ioapic;
	int ioapic_pin;
	int trigger;
	int polarity;
};

struct irq_desc;
struct irq_chip;
struct cpumask;
struct pci_dev;
extern irq_chip ioapic_chip;
extern irq_chip lapic_chip;

ioapic_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, ioapic_route_entry e);
void clear_IO_APIC_pin(int apic, int pin);
// Every routing entry saved around a local APIC mode switch.
ioapic_route_entry **alloc_ioapic_entries(void);
void free_ioapic_entries(ioapic_route_entry **rows);
[[nodiscard]] int save_IO_APIC_setup(ioapic_route_entry **rows);
void mask_IO_APIC_setup(ioapic_route_entry **rows);
[[nodiscard]] int restore_IO_APIC_setup(ioapic_route_entry **rows);
void clear_IO_APIC(void);
int pin_2_irq(int idx, int apic, int pin);
[[nodiscard]] int io_apic_set_pci_routing(pci_dev *dev, int irq, io_apic_irq_attr *attr);
void setup_IO_APIC_irq_extra(u32 gsi);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, io_apic_irq_attr *attr);
int set_ioapic_affinity_irq_desc(irq_desc *desc, const cpumask *mask);
int io_apic_unique_id(int id);
int io_apic_get_version(int ioapic);
int io_apic_get_redir_entries(int ioapic);
void probe_nr_irqs_gsi(void);
void ioapic_init_mappings(void);
void ioapic_insert_resources(void);
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void setup_ioapic_dest(void);
void disable_IO_APIC(void);

// GSI registration (arch/x86/kernel/acpi/gsi.cc): an IRQ is its GSI.
int acpi_register_gsi(pci_dev *dev, u32 gsi, int trigger, int polarity);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
int mp_register_gsi(pci_dev *dev, u32 gsi, int trigger, int polarity);
[[nodiscard]] int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base);
[[nodiscard]] int acpi_unregister_ioapic(void *handle, u32 gsi_base);
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
__END_C
