// Message-signalled interrupts: the address/data pair a device writes to
// raise a line, composed from the line's vector and destination, and the
// HPET channels that deliver their timer this way.
#include "asm/apic.h"
#include "asm/irq_cfg.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"
#include "vorix/printk.h"

extern "C" {
void hpet_msi_unmask(unsigned int irq);
void hpet_msi_mask(unsigned int irq);
void hpet_msi_write(unsigned int irq, msi_msg *msg);
void hpet_msi_read(unsigned int irq, msi_msg *msg);
}

#define MSI_ADDR_BASE_LO 0xfee00000u
#define MSI_ADDR_DEST_MODE_LOGICAL (1u << 2)
#define MSI_ADDR_REDIRECTION_LOWPRI (1u << 3)
// Keeps the low eight bits of the APIC ID and puts them in bits 12-19: ID 3 gives 0x3000, so the
// address becomes 0xfee03000.
#define MSI_ADDR_DEST_ID(d) (((d) & 0xffu) << 12)
#define MSI_DATA_LEVEL_ASSERT (1u << 14)
#define MSI_DATA_DELIVERY_LOWPRI (1u << 8)

// Allocates as well as composes: on success the line, or the block of count lines starting at irq,
// holds vectors. On an error msg is left unwritten, so callers must not pass it on.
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
	// Has to follow the vector assignment, as the destination is picked from cfg->domain and the
	// vector below must be valid in that domain.
	unsigned int dest = apic->cpu_mask_to_apicid_and(&cfg->domain, target);
	bool lowpri = apic->irq_delivery_mode == 1;
	msg->address_hi = 0;
	msg->address_lo = MSI_ADDR_BASE_LO | (apic->irq_dest_mode ? MSI_ADDR_DEST_MODE_LOGICAL : 0) |
			  (lowpri ? MSI_ADDR_REDIRECTION_LOWPRI : 0) | MSI_ADDR_DEST_ID(dest);
	// For a block this is the first line's vector. Vector 0x41 gives 0x4041 with fixed delivery
	// and 0x4141 with lowest priority, which must agree with the hint bit in the address.
	msg->data = MSI_DATA_LEVEL_ASSERT | (lowpri ? MSI_DATA_DELIVERY_LOWPRI : 0) | cfg->vector;
	return 0;
}

// A new destination rewrites only the vector and the destination ID.
static void retarget_msg(msi_msg *msg, unsigned int vector, unsigned int dest)
{
	// The delivery bits above the vector stay: 0x4041 moved to vector 0x52 becomes 0x4052. The
	// address mask likewise spares bits 2 and 3, the destination mode and the redirection hint.
	msg->data = (msg->data & ~0xffu) | vector;
	msg->address_lo = (msg->address_lo & ~0xffff0u) | MSI_ADDR_DEST_ID(dest);
}

static int hpet_msi_set_affinity(unsigned int irq, const cpumask *mask)
{
	irq_desc *desc = irq_to_desc(irq);
	// May change the line's vector, so cfg->vector is read only afterwards. On BAD_DESTINATION the
	// channel keeps its old message.
	unsigned int dest = set_desc_affinity(desc, mask);
	if (dest == BAD_DESTINATION)
		return -1;
	msi_msg msg;
	hpet_msi_read(irq, &msg);
	retarget_msg(&msg, irq_cfg_of(irq)->vector, dest);
	hpet_msi_write(irq, &msg);
	return 0;
}

static irq_chip hpet_msi_type = {
	.name = "HPET_MSI",
	.startup = nullptr,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = ack_apic_edge,
	.mask = hpet_msi_mask,
	.mask_ack = nullptr,
	.unmask = hpet_msi_unmask,
	.eoi = nullptr,
	.end = nullptr,
	.set_affinity = hpet_msi_set_affinity,
	.retrigger = ioapic_retrigger_irq,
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
	irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	desc->status |= IRQ_MOVE_IN_PROCESS;
	spin_unlock_irqrestore(&desc->lock, flags);
	set_irq_chip_and_handler_name(irq, &hpet_msi_type, handle_edge_irq, "edge");
	return 0;
}


// ---- PCI MSI and MSI-X ----

#include "vorix/pci.h"

static int msi_set_affinity(unsigned int irq, const cpumask *mask)
{
	irq_desc *desc = irq_to_desc(irq);
	unsigned int dest = set_desc_affinity(desc, mask);
	if (dest == BAD_DESTINATION)
		return -1;
	msi_msg msg;
	// Starts from the cached message, where the HPET variant reads its channel back.
	get_cached_msi_msg(irq, &msg);
	retarget_msg(&msg, irq_cfg_of(irq)->vector, dest);
	write_msi_msg(irq, &msg);
	return 0;
}

static irq_chip msi_chip = {
	.name = "PCI-MSI",
	.startup = nullptr,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = ack_apic_edge,
	.mask = mask_msi_irq,
	.mask_ack = nullptr,
	.unmask = unmask_msi_irq,
	.eoi = nullptr,
	.end = nullptr,
	.set_affinity = msi_set_affinity,
	.retrigger = ioapic_retrigger_irq,
	.set_type = nullptr,
	.set_wake = nullptr,
	.bus_lock = nullptr,
	.bus_sync_unlock = nullptr,
	.fallback_name = nullptr,
};

// If composing fails, no line has been attached to desc yet, and the caller still owns the lines
// and must destroy them.
static int setup_msi_irq(pci_dev *dev, msi_desc *desc, unsigned int irq, unsigned int count)
{
	msi_msg msg;
	int ret = msi_compose_msg(dev, irq, count, &msg);
	if (ret < 0)
		return ret;
	// Every line of a block points at the descriptor; the first one last,
	// since attaching records the line in the descriptor.
	for (unsigned int i = count; i-- > 0;)
		(void)set_irq_msi(irq + i, desc);
	// One message serves the whole block: a device with several MSI vectors varies the low bits of
	// the data itself.
	write_msi_msg(irq, &msg);
	for (unsigned int i = 0; i < count; i++)
		set_irq_chip_and_handler_name(irq + i, &msi_chip, handle_edge_irq, "edge");
	printk(KERN_DEBUG "%s %s: irq %d for MSI/MSI-X\n", dev_driver_string(&dev->dev),
	       dev_name(&dev->dev), irq);
	return 0;
}

// Returns 0 on success, a negative error, or a positive count the caller may retry with. For MSI
// the single descriptor covers a power-of-two block; for MSI-X each descriptor on the list gets
// one line, and nvec is not consulted.
extern "C" int arch_setup_msi_irqs(pci_dev *dev, int nvec, int type)
{
	if (type == PCI_CAP_ID_MSI) {
		msi_desc *desc = list_first_entry(&dev->msi_list, msi_desc, list);
		unsigned int log2 = msi_log2_roundup((unsigned)nvec);
		unsigned int count = 1u << log2;
		if (count > 1 && !vector_block_capable())
			return 1;
		int irq = create_irq_nr((unsigned)nr_irqs_gsi, (int)count, 0);
		if (!irq)
			return count > 1 ? (int)(count / 2) : -ENOSPC;
		// Stored as a log2, from which the teardown works out how many lines to free.
		desc->msi_attrib.multiple = log2 & 7;
		desc->irq = (unsigned)irq;
		int ret = setup_msi_irq(dev, desc, (unsigned)irq, count);
		if (ret) {
			for (unsigned int i = 0; i < count; i++)
				destroy_irq((unsigned)irq + i);
			desc->irq = 0;
		}
		return ret;
	}
	msi_desc *desc;
	unsigned int want = (unsigned)nr_irqs_gsi;
	list_for_each_entry(desc, &dev->msi_list, list) {
		int irq = create_irq_nr(want, 1, 0);
		if (!irq)
			return -ENOSPC;
		// The next search starts past this line, so lines rise in list order.
		want = (unsigned)irq + 1;
		int ret = setup_msi_irq(dev, desc, (unsigned)irq, 1);
		if (ret < 0) {
			// Only the entries set up so far are left for the teardown
			// and counted as available.
			destroy_irq((unsigned)irq);
			return ret;
		}
		desc->irq = (unsigned)irq;
	}
	return 0;
}

extern "C" void arch_teardown_msi_irqs(pci_dev *dev)
{
	msi_desc *desc;
	list_for_each_entry(desc, &dev->msi_list, list) {
		// Zero marks a descriptor without lines, which lets this run after a partly failed setup.
		if (!desc->irq)
			continue;
		// With multiple at 2, four lines are freed, irq to irq + 3.
		unsigned int nvec = desc->msi_attrib.is_msix ? 1 : 1u << desc->msi_attrib.multiple;
		for (unsigned int i = 0; i < nvec; i++) {
			(void)set_irq_msi(desc->irq + i, nullptr);
			destroy_irq(desc->irq + i);
		}
		// Cleared only after the loop, which still needs the base number; a repeated teardown then
		// skips this entry.
		desc->irq = 0;
	}
}
