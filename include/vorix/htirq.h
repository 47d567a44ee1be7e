#pragma once
// Interrupts from HyperTransport interrupt capabilities: each interrupt
// index has a two-word message written through the capability's
// index/data register pair.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct pci_dev;

#define HT_CAPTYPE_IRQ 0x80
#define HT_IRQ_LOW_BASE 0xf8000000u
#define HT_IRQ_LOW_VECTOR(v) (((v) & 0xffu) << 16)
#define HT_IRQ_LOW_DEST_ID(d) (((d) & 0xffu) << 8)
#define HT_IRQ_LOW_DM_LOGICAL 0x40u
#define HT_IRQ_LOW_MT_ARBITRATED 0x04u
#define HT_IRQ_LOW_IRQ_MASKED 0x01u
#define HT_IRQ_HIGH_DEST_ID(d) ((d) >> 8)

struct ht_irq_msg {
	u32 address_lo;
	u32 address_hi;
};

typedef void(ht_irq_update_t)(pci_dev *dev, int irq, ht_irq_msg *msg);

struct ht_irq_cfg {
	pci_dev *dev;
	ht_irq_update_t *update;
	unsigned int pos;	/* the capability */
	unsigned int idx;	/* register index of the low word */
	ht_irq_msg msg;		/* as last written; all ones before the first */
};

// The message for a vector and destination, masked.
static inline ht_irq_msg ht_compose_msg(unsigned int vector, unsigned int dest, bool logical, bool lowest_prio)
{
	ht_irq_msg m;
	m.address_lo = HT_IRQ_LOW_BASE | HT_IRQ_LOW_VECTOR(vector) | HT_IRQ_LOW_DEST_ID(dest) |
		       (logical ? HT_IRQ_LOW_DM_LOGICAL : 0) | (lowest_prio ? HT_IRQ_LOW_MT_ARBITRATED : 0) |
		       HT_IRQ_LOW_IRQ_MASKED;
	m.address_hi = HT_IRQ_HIGH_DEST_ID(dest);
	return m;
}

__BEGIN_C
[[nodiscard]] int __ht_create_irq(pci_dev *dev, int idx, ht_irq_update_t *update);
[[nodiscard]] int ht_create_irq(pci_dev *dev, int idx);
void ht_destroy_irq(unsigned int irq);
void write_ht_irq_msg(unsigned int irq, ht_irq_msg *msg);
void fetch_ht_irq_msg(unsigned int irq, ht_irq_msg *msg);
void mask_ht_irq(unsigned int irq);
void unmask_ht_irq(unsigned int irq);
[[nodiscard]] int arch_setup_ht_irq(unsigned int irq, pci_dev *dev);
__END_C
