// Message-signalled interrupts: the address/data pair a device writes to
// raise a line, composed from the line's vector and destination, and the
// HPET channels that deliver their timer this way.
#include "asm/apic.h"
#include "asm/irq_cfg.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"

extern "C" {
void hpet_msi_unmask(unsigned int irq);
void hpet_msi_mask(unsigned int irq);
void hpet_msi_write(unsigned int irq, msi_msg *msg);
void hpet_msi_read(unsigned int irq, msi_msg *msg);
}

#define MSI_ADDR_BASE_LO 0xfee00000u
#define MSI_ADDR_DEST_MODE_LOGICAL (1u << 2)
#define MSI_ADDR_REDIRECTION_LOWPRI (1u << 3)
#define MSI_ADDR_DEST_ID(d) (((d) & 0xffu) << 12)
#define MSI_DATA_LEVEL_ASSERT (1u << 14)
#define MSI_DATA_DELIVERY_LOWPRI (1u << 8)

extern "C" int msi_compose_msg(pci_dev *, unsigned int irq, unsigned int count, msi_msg *msg)
{
	if (disable_apic)
		return -ENXIO;
	irq_cfg *cfg = irq_cfg_of(irq);
	const cpumask *target = apic->target_cpus();
	int err = count == 1 ? assign_irq_vector((int)irq, cfg, target)
			     : assign_irq_vector_block((int)irq, (int)count, target);
	if (err)
		return err;
	unsigned int dest = apic->cpu_mask_to_apicid_and(&cfg->domain, target);
	bool lowpri = apic->irq_delivery_mode == 1;
	msg->address_hi = 0;
	msg->address_lo = MSI_ADDR_BASE_LO | (apic->irq_dest_mode ? MSI_ADDR_DEST_MODE_LOGICAL : 0) |
			  (lowpri ? MSI_ADDR_REDIRECTION_LOWPRI : 0) | MSI_ADDR_DEST_ID(dest);
	msg->data = MSI_DATA_LEVEL_ASSERT | (lowpri ? MSI_DATA_DELIVERY_LOWPRI : 0) | cfg->vector;
	return 0;
}

// A new destination rewrites only the vector and the destination ID.
static void retarget_msg(msi_msg *msg, unsigned int vector, unsigned int dest)
{
	msg->data = (msg->data & ~0xffu) | vector;
	msg->address_lo = (msg->address_lo & ~0xffff0u) | MSI_ADDR_DEST_ID(dest);
}

static void ack_msi_edge(unsigned int irq)
{
	irq_complete_move(irq_to_desc(irq));
	ack_APIC_irq();
}

static int hpet_msi_set_affinity(unsigned int irq, const cpumask *mask)
{
	irq_desc *desc = irq_to_desc(irq);
	unsigned int dest = set_desc_affinity(desc, mask);
	if (dest == BAD_DESTINATION)
		return -1;
	msi_msg msg;
	hpet_msi_read(irq, &msg);
	retarget_msg(&msg, irq_cfg_of(irq)->vector, dest);
	hpet_msi_write(irq, &msg);
	return 0;
}

static int msi_retrigger_irq(unsigned int irq)
{
	irq_cfg *cfg = irq_cfg_of(irq);
	cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(cpumask_first(&cfg->domain), &one);
	apic->send_IPI_mask(&one, cfg->vector);
	return 1;
}

static irq_chip hpet_msi_type = {
	.name = "HPET_MSI",
	.startup = nullptr,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = ack_msi_edge,
	.mask = hpet_msi_mask,
	.mask_ack = nullptr,
	.unmask = hpet_msi_unmask,
	.eoi = nullptr,
	.end = nullptr,
	.set_affinity = hpet_msi_set_affinity,
	.retrigger = msi_retrigger_irq,
	.set_type = nullptr,
	.set_wake = nullptr,
	.bus_lock = nullptr,
	.bus_sync_unlock = nullptr,
	.fallback_name = nullptr,
};

extern "C" int arch_setup_hpet_msi(unsigned int irq, unsigned int)
{
	msi_msg msg;
	int err = msi_compose_msg(nullptr, irq, 1, &msg);
	if (err)
		return err;
	hpet_msi_write(irq, &msg);
	irq_to_desc(irq)->status |= IRQ_MOVE_IN_PROCESS;
	set_irq_chip_and_handler_name(irq, &hpet_msi_type, handle_edge_irq, "edge");
	return 0;
}

