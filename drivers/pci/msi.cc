// MSI and MSI-X: one descriptor per message, masking for the interrupt
// layer, the messages the architecture composes, restore and release.
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/io.h"
#include "vorix/iomap.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/msi.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "asm/io.h"
#include "drivers/pci/pci.h"

// Switches a device between its INTx line and message interrupts, and keeps enough state to mask,
// rewrite and undo them. The enable calls check their arguments, build descriptors on
// dev->msi_list, let the architecture assign irqs and write messages, and only then turn the
// capability on. MSI uses one descriptor for the whole block of vectors, MSI-X one per table
// entry, all sharing one mapping of the table. Each descriptor caches its last message and mask
// bits, and pci_restore_msi_state replays these. Disabling shuts the hardware side down first and
// frees the descriptors afterwards.
#define PCI_CAP_ID_MSI_TYPE 5
#define PCI_CAP_ID_MSIX_TYPE 0x11

// The enable checks and the shutdown, disable and remove paths all read this flag. Nothing here
// sets it back to 1.
static int pci_msi_enable = 1;

extern "C" void pci_no_msi(void) { pci_msi_enable = 0; }
EXPORT_SYMBOL(pci_no_msi);
extern "C" int pci_msi_enabled(void) { return pci_msi_enable; }
EXPORT_SYMBOL(pci_msi_enabled);

// Does nothing at pos 0, the value for a missing capability. The other control bits are kept.
static void msi_set_enable(pci_dev *dev, int pos, int enable)
{
	if (!pos)
		return;
	u16 control;
	pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
	control &= ~PCI_MSI_FLAGS_ENABLE;
	if (enable)
		control |= PCI_MSI_FLAGS_ENABLE;
	pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
}

// Looks the capability up itself, so it may be called for a device that has none.
static void msix_set_enable(pci_dev *dev, int enable)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
	if (!pos)
		return;
	u16 control;
	pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
	control &= ~PCI_MSIX_FLAGS_ENABLE;
	if (enable)
		control |= PCI_MSIX_FLAGS_ENABLE;
	pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
}

// The result is a power of two exponent: a control word with 0x06 in this field gives 3, meaning
// up to 8 vectors.
static unsigned int msi_multi_cap(u16 control) { return (control & PCI_MSI_FLAGS_QMASK) >> 1; }

// Works from the cached bits and does not update them; msi_mask_irq stores the result, while
// pci_msi_shutdown leaves the cache alone. Bits in mask are cleared, then flag is set: cached 0x0f
// with mask 0x04 and flag 0 writes 0x0b.
static u32 __msi_mask_irq(msi_desc *desc, u32 mask, u32 flag)
{
	u32 mask_bits = desc->masked;
	// Without per-vector masking there is no mask register, so nothing may be written.
	if (!desc->msi_attrib.maskbit)
		return 0;
	mask_bits &= ~mask;
	mask_bits |= flag;
	pci_write_config_dword(desc->dev, desc->mask_pos, mask_bits);
	return mask_bits;
}

static void msi_mask_irq(msi_desc *desc, u32 mask, u32 flag) { desc->masked = __msi_mask_irq(desc, mask, flag); }

// Changes only the mask bit of the entry's vector control word and takes the rest from the cache.
// The cache itself is left to the caller.
static u32 __msix_mask_irq(msi_desc *desc, u32 flag)
{
	u32 mask_bits = desc->masked;
	void *addr = (u8 *)desc->mask_base + msix_entry_offset(desc->msi_attrib.entry_nr, PCI_MSIX_ENTRY_VECTOR_CTRL);
	mask_bits &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
	if (flag)
		mask_bits |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
	writel(mask_bits, addr);
	return mask_bits;
}

// The read back pushes the posted write out to the device, so the mask is in effect on return.
static void msix_mask_irq(msi_desc *desc, u32 flag)
{
	desc->masked = __msix_mask_irq(desc, flag);
	(void)readl(desc->mask_base);
}

static void msi_set_mask_bit(unsigned int irq, u32 flag)
{
	msi_desc *desc = irq_to_desc(irq)->msi;
	if (!desc)
		return;
	if (desc->msi_attrib.is_msix) {
		msix_mask_irq(desc, flag);
	} else {
		// MSI vectors are consecutive from dev->irq: with dev->irq 40, irq 42 has offset 2 and
		// uses mask bit 0x4.
		unsigned int offset = irq - desc->dev->irq;
		msi_mask_irq(desc, 1u << offset, flag << offset);
	}
}

extern "C" void mask_msi_irq(unsigned int irq) { msi_set_mask_bit(irq, 1); }
extern "C" void unmask_msi_irq(unsigned int irq) { msi_set_mask_bit(irq, 0); }

// Reads the message from the device itself, so its registers must be reachable;
// get_cached_msi_msg_desc uses the stored copy instead.
extern "C" void read_msi_msg_desc(irq_desc *desc, msi_msg *msg)
{
	msi_desc *entry = desc->msi;
	if (entry->msi_attrib.is_msix) {
		u8 *base = (u8 *)entry->mask_base + msix_entry_offset(entry->msi_attrib.entry_nr, 0);
		msg->address_lo = readl(base + PCI_MSIX_ENTRY_LOWER_ADDR);
		msg->address_hi = readl(base + PCI_MSIX_ENTRY_UPPER_ADDR);
		msg->data = readl(base + PCI_MSIX_ENTRY_DATA);
	} else {
		pci_dev *dev = entry->dev;
		int pos = entry->msi_attrib.pos;
		u16 data;
		pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, &msg->address_lo);
		if (entry->msi_attrib.is_64) {
			pci_read_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, &msg->address_hi);
			pci_read_config_word(dev, pos + PCI_MSI_DATA_64, &data);
		} else {
			// A 32-bit capability has no upper address register, and its data register sits at a
			// different offset.
			msg->address_hi = 0;
			pci_read_config_word(dev, pos + PCI_MSI_DATA_32, &data);
		}
		msg->data = data;
	}
}

extern "C" void read_msi_msg(unsigned int irq, msi_msg *msg) { read_msi_msg_desc(irq_to_desc(irq), msg); }

// The message last written: one must have been.
extern "C" void get_cached_msi_msg_desc(irq_desc *desc, msi_msg *msg)
{
	msi_desc *entry = desc->msi;
	// Descriptors start zeroed, so an all-zero message means write_msi_msg_desc has not stored one
	// yet.
	BUG_ON(!entry->msg.address_lo && !entry->msg.address_hi && !entry->msg.data);
	*msg = entry->msg;
}

extern "C" void get_cached_msi_msg(unsigned int irq, msi_msg *msg) { get_cached_msi_msg_desc(irq_to_desc(irq), msg); }

// Sends the message to the table entry or the capability and caches it. Outside D0 only the
// caching happens.
extern "C" void write_msi_msg_desc(irq_desc *desc, msi_msg *msg)
{
	msi_desc *entry = desc->msi;
	if (entry->dev->current_state != PCI_D0) {
		// Stored only: the restore writes it when the device is back.
	} else if (entry->msi_attrib.is_msix) {
		u8 *base = (u8 *)entry->mask_base + msix_entry_offset(entry->msi_attrib.entry_nr, 0);
		writel(msg->address_lo, base + PCI_MSIX_ENTRY_LOWER_ADDR);
		writel(msg->address_hi, base + PCI_MSIX_ENTRY_UPPER_ADDR);
		writel(msg->data, base + PCI_MSIX_ENTRY_DATA);
	} else {
		pci_dev *dev = entry->dev;
		int pos = entry->msi_attrib.pos;
		u16 msgctl;
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &msgctl);
		// The count field takes the exponent of the vectors in use: multiple 2 sets 0x20, which is
		// 4 vectors.
		msgctl = (u16)((msgctl & ~PCI_MSI_FLAGS_QSIZE) | (entry->msi_attrib.multiple << 4));
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, msgctl);
		pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, msg->address_lo);
		if (entry->msi_attrib.is_64) {
			pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, msg->address_hi);
			pci_write_config_word(dev, pos + PCI_MSI_DATA_64, (u16)msg->data);
		} else {
			pci_write_config_word(dev, pos + PCI_MSI_DATA_32, (u16)msg->data);
		}
	}
	// Updated in every power state, since pci_restore_msi_state takes the message from here.
	entry->msg = *msg;
}

extern "C" void write_msi_msg(unsigned int irq, msi_msg *msg) { write_msi_msg_desc(irq_to_desc(irq), msg); }

// The descriptor comes back zeroed and not on any list; the caller links it into dev->msi_list,
// and free_msi_irqs frees it from there.
static msi_desc *alloc_msi_entry(pci_dev *dev)
{
	auto *desc = (msi_desc *)kzalloc(sizeof(msi_desc), GFP_KERNEL);
	if (!desc)
		return nullptr;
	INIT_LIST_HEAD(&desc->list);
	desc->dev = dev;
	return desc;
}

// Releases irqs, the table mapping and the descriptors. Drivers must have freed their handlers
// before: a vector that still has an action stops the kernel.
static void free_msi_irqs(pci_dev *dev)
{
	msi_desc *entry, *tmp;
	list_for_each_entry(entry, &dev->msi_list, list) {
		// Zero means no irq was assigned, as after a setup that failed part way.
		if (!entry->irq)
			continue;
		// One MSI descriptor stands for 2^multiple irqs: multiple 2 checks four in a row.
		unsigned int nvec = 1u << entry->msi_attrib.multiple;
		for (unsigned int i = 0; i < nvec; i++)
			BUG_ON(irq_desc_action_snapshot(irq_to_desc(entry->irq + i)));
	}
	// Runs while the descriptors with their irq numbers are still on the list.
	arch_teardown_msi_irqs(dev);
	list_for_each_entry_safe(entry, tmp, &dev->msi_list, list) {
		// All MSI-X entries share one mapping, so it is undone once, with the last entry.
		if (entry->msi_attrib.is_msix && list_is_last(&entry->list, &dev->msi_list))
			iounmap(entry->mask_base);
		list_del(&entry->list);
		kfree(entry);
	}
}

// On some functions INTx-disable also stops MSI: their INTx bit stays as it is.
static void pci_intx_for_msi(pci_dev *dev, int enable)
{
	if (!(dev->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG))
		pci_intx(dev, enable);
}

// No architecture here vetoes a device's MSI.
extern "C" __weak int arch_msi_check_device(pci_dev *, int, int) { return 0; }

// Returns 0 if nvec messages of this type may be tried, else an error. The global switch, the
// device, each bus up to the root and the architecture can all refuse.
static int pci_msi_check_device(pci_dev *dev, int nvec, int type)
{
	if (!pci_msi_enable || !dev || dev->no_msi)
		return -EINVAL;
	if (nvec < 1)
		return -ERANGE;
	// A bridge anywhere above that cannot pass messages rules MSI out.
	for (pci_bus *bus = dev->bus; bus; bus = bus->parent)
		if (bus->bus_flags & PCI_BUS_FLAGS_NO_MSI)
			return -EINVAL;
	if (!pci_find_capability(dev, type))
		return -EINVAL;
	return arch_msi_check_device(dev, nvec, type);
}

// Sets up one descriptor for the block, with MSI off in the device until the irqs and message are
// ready. On failure the descriptor is freed and INTx is left as it was.
static int msi_capability_init(pci_dev *dev, int nvec)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
	msi_set_enable(dev, pos, 0);
	u16 control;
	pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
	msi_desc *entry = alloc_msi_entry(dev);
	if (!entry)
		return -ENOMEM;
	entry->msi_attrib.is_msix = 0;
	entry->msi_attrib.is_64 = !!(control & PCI_MSI_FLAGS_64BIT);
	entry->msi_attrib.entry_nr = 0;
	entry->msi_attrib.maskbit = !!(control & PCI_MSI_FLAGS_MASKBIT);
	// Kept because dev->irq is overwritten below; pci_msi_shutdown puts it back.
	entry->msi_attrib.default_irq = dev->irq;
	entry->msi_attrib.pos = (u8)pos;
	// The mask register lies further on when the capability has an upper address word.
	entry->mask_pos = (u8)(pos + (entry->msi_attrib.is_64 ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32));
	if (entry->msi_attrib.maskbit)
		pci_read_config_dword(dev, entry->mask_pos, &entry->masked);
	u32 mask = msi_capable_mask(msi_multi_cap(control));
	// Vectors start masked, so none can fire before unmask_msi_irq is called for it.
	msi_mask_irq(entry, mask, mask);
	list_add_tail(&entry->list, &dev->msi_list);

	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSI);
	if (ret) {
		msi_mask_irq(entry, mask, ~mask);
		free_msi_irqs(dev);
		return ret;
	}
	// INTx goes off before MSI goes on, so the device does not signal both ways.
	pci_intx_for_msi(dev, 0);
	msi_set_enable(dev, pos, 1);
	dev->msi_enabled = 1;
	// The first irq of the block, from which msi_set_mask_bit counts its offsets.
	dev->irq = entry->irq;
	return 0;
}

// Returns 0 on success, a negative error, or a positive count when nvec is more than the device
// can do. Asking for 8 where 4 are possible returns 4 with nothing enabled, and the caller may
// retry with that.
extern "C" int pci_enable_msi_block(pci_dev *dev, unsigned int nvec)
{
	int pos = dev ? pci_find_capability(dev, PCI_CAP_ID_MSI) : 0;
	if (!pos)
		return -EINVAL;
	u16 msgctl;
	pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &msgctl);
	unsigned int maxvec = 1u << msi_multi_cap(msgctl);
	if (nvec > maxvec)
		return (int)maxvec;
	int status = pci_msi_check_device(dev, (int)nvec, PCI_CAP_ID_MSI);
	if (status)
		return status;
	WARN_ON_AT(!!dev->msi_enabled, "drivers/pci/msi", 729);
	if (dev->msix_enabled) {
		pci_printk(KERN_INFO, dev, "can't enable MSI (MSI-X already enabled)\n");
		return -EINVAL;
	}
	return msi_capability_init(dev, (int)nvec);
}
EXPORT_SYMBOL(pci_enable_msi_block);

// Returns the device to INTx but keeps the descriptor and irqs, which pci_disable_msi frees
// afterwards.
extern "C" void pci_msi_shutdown(pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
	msi_set_enable(dev, pos, 0);
	pci_intx_for_msi(dev, 1);
	dev->msi_enabled = 0;
	BUG_ON(list_empty(&dev->msi_list));
	// MSI has a single descriptor, so the first is the one.
	msi_desc *desc = list_first_entry(&dev->msi_list, msi_desc, list);
	u16 ctrl;
	pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &ctrl);
	u32 mask = msi_capable_mask(msi_multi_cap(ctrl));
	(void)__msi_mask_irq(desc, mask, ~mask);
	dev->irq = desc->msi_attrib.default_irq;
}
EXPORT_SYMBOL(pci_msi_shutdown);

extern "C" void pci_disable_msi(pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msi_enabled)
		return;
	// Must come before the freeing, because the shutdown still reads the descriptor.
	pci_msi_shutdown(dev);
	free_msi_irqs(dev);
}
EXPORT_SYMBOL(pci_disable_msi);

extern "C" int pci_msix_table_size(pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
	if (!pos)
		return 0;
	u16 control;
	pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
	// The field holds the size less one: 7 means 8 entries, and 0 means one.
	return (control & PCI_MSIX_FLAGS_QSIZE) + 1;
}
EXPORT_SYMBOL(pci_msix_table_size);

// Maps the table, makes a descriptor for each requested entry and fills entries[].vector. Returns
// 0, a negative error, or the number of irqs that could be had.
static int msix_capability_init(pci_dev *dev, msix_entry *entries, int nvec)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
	u16 control;
	pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
	control &= ~PCI_MSIX_FLAGS_ENABLE;
	pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	u32 table_offset;
	pci_read_config_dword(dev, pos + PCI_MSIX_TABLE, &table_offset);
	// The low three bits select the BAR, the rest is the offset in it: 0x2003 means BAR 3, offset
	// 0x2000.
	int bir = table_offset & PCI_MSIX_FLAGS_BIRMASK;
	table_offset &= ~PCI_MSIX_FLAGS_BIRMASK;
	int nr_entries = (control & PCI_MSIX_FLAGS_QSIZE) + 1;
	resource_size_t phys = pci_resource_start(dev, bir) + table_offset;
	// The BAR must be assigned memory and hold the whole table: 8 entries of 16 bytes at 0x2000
	// need a BAR of at least 0x2080 bytes.
	if (!(pci_resource_flags(dev, bir) & IORESOURCE_MEM) || !pci_resource_start(dev, bir) ||
	    table_offset + (resource_size_t)nr_entries * PCI_MSIX_ENTRY_SIZE > pci_resource_len(dev, bir)) {
		pci_printk(KERN_WARNING, dev, "MSI-X table does not lie inside BAR %d\n", bir);
		return -EINVAL;
	}
	void *base = ioremap_nocache(phys, (unsigned long)nr_entries * PCI_MSIX_ENTRY_SIZE);
	if (!base)
		return -ENOMEM;
	for (int i = 0; i < nvec; i++) {
		msi_desc *entry = alloc_msi_entry(dev);
		if (!entry) {
			// For the first entry no descriptor holds the mapping yet, so it is undone here;
			// later, free_msi_irqs does it through the last entry.
			if (!i)
				iounmap(base);
			else
				free_msi_irqs(dev);
			return -ENOMEM;
		}
		entry->msi_attrib.is_msix = 1;
		entry->msi_attrib.is_64 = 1;
		entry->msi_attrib.entry_nr = entries[i].entry;
		entry->msi_attrib.default_irq = dev->irq;
		entry->msi_attrib.pos = (u8)pos;
		entry->mask_base = base;
		// Adding at the tail keeps the list in the order of entries[], which the loop that hands
		// out the vectors depends on.
		list_add_tail(&entry->list, &dev->msi_list);
	}
	int ret = arch_setup_msi_irqs(dev, nvec, PCI_CAP_ID_MSIX);
	if (ret < 0) {
		// Turns a failure into a hint: if 3 of 8 irqs were assigned, the result is 3. All of them
		// are still released below.
		int avail = 0;
		msi_desc *entry;
		list_for_each_entry(entry, &dev->msi_list, list)
			if (entry->irq)
				avail++;
		if (avail)
			ret = avail;
	}
	if (ret) {
		free_msi_irqs(dev);
		return ret;
	}
	// The function-wide mask holds every vector back while the entries are masked one by one.
	control |= PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE;
	pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	int i = 0;
	msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list) {
		entries[i].vector = entry->irq;
		(void)set_irq_msi(entry->irq, entry);
		// Caches the word as the device has it, so later mask changes keep its other bits.
		entry->masked = readl((u8 *)entry->mask_base +
				      msix_entry_offset(entry->msi_attrib.entry_nr, PCI_MSIX_ENTRY_VECTOR_CTRL));
		msix_mask_irq(entry, 1);
		i++;
	}
	pci_intx_for_msi(dev, 0);
	dev->msix_enabled = 1;
	// With each entry masked by itself the function-wide mask can go; vectors then open singly
	// through unmask_msi_irq.
	control &= ~PCI_MSIX_FLAGS_MASKALL;
	pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	return 0;
}

// Each entries[i].entry must be a distinct table index below the table size. A request for more
// than the table holds returns that size as a positive number, with nothing enabled.
extern "C" int pci_enable_msix(pci_dev *dev, msix_entry *entries, int nvec)
{
	if (!entries)
		return -EINVAL;
	int status = pci_msi_check_device(dev, nvec, PCI_CAP_ID_MSIX);
	if (status)
		return status;
	int nr_entries = pci_msix_table_size(dev);
	if (nvec > nr_entries)
		return nr_entries;
	for (int i = 0; i < nvec; i++) {
		if (entries[i].entry >= nr_entries)
			return -EINVAL;
		// Two requests for one table entry would share a single message and mask, so duplicates
		// are refused.
		for (int j = i + 1; j < nvec; j++)
			if (entries[i].entry == entries[j].entry)
				return -EINVAL;
	}
	WARN_ON_AT(!!dev->msix_enabled, "drivers/pci/msi", 805);
	if (dev->msi_enabled) {
		pci_printk(KERN_INFO, dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
		return -EINVAL;
	}
	return msix_capability_init(dev, entries, nvec);
}
EXPORT_SYMBOL(pci_enable_msix);

// Masks the entries without touching the cached mask state, then goes back to INTx. The
// descriptors and the mapping remain for pci_disable_msix to free.
extern "C" void pci_msix_shutdown(pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list)
		(void)__msix_mask_irq(entry, 1);
	msix_set_enable(dev, 0);
	pci_intx_for_msi(dev, 1);
	dev->msix_enabled = 0;
}
EXPORT_SYMBOL(pci_msix_shutdown);

extern "C" void pci_disable_msix(pci_dev *dev)
{
	if (!pci_msi_enable || !dev || !dev->msix_enabled)
		return;
	pci_msix_shutdown(dev);
	free_msi_irqs(dev);
}
EXPORT_SYMBOL(pci_disable_msix);

// Frees the irqs and descriptors only; it writes no device register and leaves the enabled flags
// set.
extern "C" void msi_remove_pci_irq_vectors(pci_dev *dev)
{
	if (!pci_msi_enable || !dev)
		return;
	if (dev->msi_enabled || dev->msix_enabled)
		free_msi_irqs(dev);
}

// Rewrites the device's registers from the cached messages and masks. The device must already be
// in D0, or write_msi_msg would only store the message again.
extern "C" void pci_restore_msi_state(pci_dev *dev)
{
	if (dev->msi_enabled) {
		int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
		msi_desc *entry = irq_to_desc(dev->irq)->msi;
		pci_intx_for_msi(dev, 0);
		// MSI stays off while address and data are rewritten, so no half-restored message is sent.
		msi_set_enable(dev, pos, 0);
		write_msi_msg(dev->irq, &entry->msg);
		u16 control;
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		// Passing the cached bits as the flag leaves the cache unchanged and puts the same value
		// back in the register.
		msi_mask_irq(entry, msi_capable_mask(msi_multi_cap(control)), entry->masked);
		// The vector count and the enable bit go out together, as the last step.
		control = (u16)((control & ~PCI_MSI_FLAGS_QSIZE) | (entry->msi_attrib.multiple << 4) | PCI_MSI_FLAGS_ENABLE);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control);
	}
	if (dev->msix_enabled && !list_empty(&dev->msi_list)) {
		int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX);
		pci_intx_for_msi(dev, 0);
		u16 control;
		pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		// As at setup, the function-wide mask covers the time in which the table is rewritten.
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control | PCI_MSIX_FLAGS_MASKALL | PCI_MSIX_FLAGS_ENABLE);
		msi_desc *entry;
		list_for_each_entry(entry, &dev->msi_list, list) {
			write_msi_msg(entry->irq, &entry->msg);
			// An entry that was masked before stays masked; the others open again.
			msix_mask_irq(entry, entry->masked & 1);
		}
		control = (u16)((control | PCI_MSIX_FLAGS_ENABLE) & ~PCI_MSIX_FLAGS_MASKALL);
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control);
	}
}
EXPORT_SYMBOL(pci_restore_msi_state);

// Gives the device an empty descriptor list and turns both capabilities off, whatever state they
// were in before. The list must be set up before any enable call adds to it.
extern "C" void pci_msi_init_pci_dev(pci_dev *dev)
{
	INIT_LIST_HEAD(&dev->msi_list);
	int pos = pci_find_capability(dev, PCI_CAP_ID_MSI);
	if (pos)
		msi_set_enable(dev, pos, 0);
	msix_set_enable(dev, 0);
}
