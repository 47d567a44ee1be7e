#pragma once
// The vector side of every interrupt line: which vector it arrives on and
// on which processors that vector is live (arch/x86/kernel/apic/vector.cc).
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/types.h"

struct irq_desc;
struct msi_msg;
struct pci_dev;
struct msi_desc;

// One IO-APIC pin that feeds a line; never freed.
struct irq_pin_list {
	int apic;
	int pin;
	irq_pin_list *next;
};

// vector_lock guards every field.
struct irq_cfg {
	irq_pin_list *irq_2_pin;
	cpumask_t domain;
	cpumask_t old_domain;
	unsigned int move_cleanup_count;
	u8 vector;
	u8 move_in_progress : 1;
};

// Device vectors start here; vectors below are exceptions, the clean-up
// IPI and the boot-time ISA vectors.
#define FIRST_DEVICE_VECTOR 0x41
#define BAD_DESTINATION 0xFFFFu

__BEGIN_C
extern irq_cfg irq_cfgx[];
extern int nr_irqs_gsi;

irq_cfg *irq_cfg_of(unsigned int irq);

// Vector assignment; 0, -EBUSY while the line moves, -ENOSPC when full.
[[nodiscard]] int assign_irq_vector(int irq, irq_cfg *cfg, const cpumask *mask);
[[nodiscard]] int assign_irq_vector_block(int irq, int count, const cpumask *mask);
// The same with vector_lock held.
[[nodiscard]] int __assign_irq_vector(int irq, irq_cfg *cfg, const cpumask *mask);
[[nodiscard]] int __assign_irq_vector_block(int irq, int count, const cpumask *mask);
void __clear_irq_vector(int irq, irq_cfg *cfg);
// Whether the block allocator serves every assignment (decided once).
bool vector_block_capable(void);
// Resets the allocators' search positions (tests and a fresh boot only).
void reset_vector_allocator(void);

void lock_vector_lock(void);
void unlock_vector_lock(void);

// The destination for a new affinity, or BAD_DESTINATION.
unsigned int set_desc_affinity(irq_desc *desc, const cpumask *mask);
void __irq_complete_move(irq_desc *desc, unsigned int vector);
void irq_complete_move(irq_desc *desc);
void irq_force_complete_move(unsigned int irq);
void __setup_vector_irq(int cpu);
// Resends a line's vector to the first processor of its domain.
int ioapic_retrigger_irq(unsigned int irq);
// The acknowledgement of every edge line served at a vector; called by the
// flow handler with the descriptor lock held.
void ack_apic_edge(unsigned int irq);

// The first line of a free run of count lines above the GSIs, or 0.
int create_irq_nr(unsigned int irq_want, int count, int node);
int create_irq(void);
void destroy_irq(unsigned int irq);

[[nodiscard]] int msi_compose_msg(pci_dev *pdev, unsigned int irq, unsigned int count, msi_msg *msg);
[[nodiscard]] int arch_setup_hpet_msi(unsigned int irq, unsigned int id);
__END_C
