// The interrupt controller of HyperTransport interrupt lines: a vector and
// destination composed into the two-word message the device sends.
#include "asm/apic.h"
#include "asm/irq_cfg.h"
#include "vorix/errno.h"
#include "vorix/htirq.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

// Routes HyperTransport interrupt lines by writing a vector and a destination into the message
// that the device sends. arch_setup_ht_irq comes first: it allocates the vector, writes the full
// message and installs ht_irq_chip. From then on an affinity change arrives through that table and
// rewrites the vector and destination fields of the existing message.
static int ht_set_affinity(unsigned int irq, const cpumask *mask)
{
	irq_desc *desc = irq_to_desc(irq);
	unsigned int dest = set_desc_affinity(desc, mask);
	if (dest == BAD_DESTINATION)
		return -1;
	ht_irq_msg msg;
	fetch_ht_irq_msg(irq, &msg);
	// Clears the old fields before the OR; otherwise destinations 0x01 and 0x02 would merge into
	// 0x03.
	msg.address_lo &= ~(HT_IRQ_LOW_VECTOR(0xff) | HT_IRQ_LOW_DEST_ID(0xff));
	msg.address_lo |= HT_IRQ_LOW_VECTOR(irq_cfg_of(irq)->vector) | HT_IRQ_LOW_DEST_ID(dest);
	msg.address_hi = (msg.address_hi & 0xff000000u) | HT_IRQ_HIGH_DEST_ID(dest);
	write_ht_irq_msg(irq, &msg);
	return 0;
}

static irq_chip ht_irq_chip = {
	.name = "PCI-HT",
	.startup = nullptr,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = ack_apic_edge,
	.mask = mask_ht_irq,
	.mask_ack = nullptr,
	.unmask = unmask_ht_irq,
	.eoi = nullptr,
	.end = nullptr,
	.set_affinity = ht_set_affinity,
	.retrigger = ioapic_retrigger_irq,
	.set_type = nullptr,
	.set_wake = nullptr,
	.bus_lock = nullptr,
	.bus_sync_unlock = nullptr,
	.fallback_name = nullptr,
};

extern "C" int arch_setup_ht_irq(unsigned int irq, pci_dev *dev)
{
	if (disable_apic)
		return -ENXIO;
	irq_cfg *cfg = irq_cfg_of(irq);
	const cpumask *target = apic->target_cpus();
	int err = assign_irq_vector((int)irq, cfg, target);
	if (err)
		return err;
	// Has to follow assign_irq_vector: the destination must lie inside cfg->domain, the processors
	// on which the vector is valid.
	unsigned int dest = apic->cpu_mask_to_apicid_and(&cfg->domain, target);
	ht_irq_msg msg = ht_compose_msg(cfg->vector, dest, apic->irq_dest_mode != 0, apic->irq_delivery_mode == 1);
	write_ht_irq_msg(irq, &msg);
	set_irq_chip_and_handler_name(irq, &ht_irq_chip, handle_edge_irq, "edge");
	pci_printk(KERN_DEBUG, dev, "irq %d for HT\n", irq);
	return 0;
}
