// Resources: claiming what firmware assigned, placing what it did not
// inside the bus's windows, writing BARs back and enabling decoding.
#include "asm/e820.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

// Ties a PCI device's resources to the windows of its bus and mirrors the result into config
// space. Ranges that already have an address go through pci_claim_resource, which finds the
// enclosing window and requests the range there. The others go through pci_assign_resource, which
// searches the windows with pci_bus_alloc_resource and then writes the BAR with
// pci_update_resource. Success on either path leaves the resource with a parent, and
// pci_enable_resources refuses to turn on decoding without one, so claiming or assigning has to
// come first.
extern "C" resource *pci_find_parent_resource(const pci_dev *dev, resource *res)
{
	const pci_bus *bus = dev->bus;
	resource *best = nullptr;
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		resource *r = bus->resource[i];
		if (!r)
			continue;
		// A resource with start 0 has no address yet and is matched on type alone. One with an
		// address must fit whole: 0xf0000000-0xf0000fff fits a window 0xe0000000-0xf7ffffff, a
		// range crossing the window's end does not.
		if (res->start && !(res->start >= r->start && res->end <= r->end))
			continue;
		if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM))
			continue;
		// Equal prefetch bits are an exact match and end the search; otherwise the last plain
		// window seen is the fallback.
		if (!((res->flags ^ r->flags) & IORESOURCE_PREFETCH))
			return r;
		if ((res->flags & IORESOURCE_PREFETCH) && !(r->flags & IORESOURCE_PREFETCH))
			best = r;	/* prefetchable may go into a plain window */
	}
	return best;
}
EXPORT_SYMBOL(pci_find_parent_resource);

extern "C" int pci_claim_resource(pci_dev *dev, int resource_)
{
	resource *res = &dev->resource[resource_];
	resource *root = pci_find_parent_resource(dev, res);
	const char *dtype = resource_ < PCI_BRIDGE_RESOURCES ? "device" : "bridge";
	// Lying inside a window is not enough: request_resource also fails when the range overlaps one
	// already claimed there.
	int err = root ? request_resource(root, res) : -EINVAL;
	if (err)
		printk(KERN_ERR "pci %s: BAR %d: %s of %s %pR\n", pci_name(dev), resource_,
		       root ? "address space collision on" : "no parent found for", dtype, res);
	return err;
}
EXPORT_SYMBOL(pci_claim_resource);

// Returns the config offset of the register behind a resource, or 0 if there is none, which
// pci_update_resource takes as nothing to write. Resource 2 gives PCI_BASE_ADDRESS_0 + 8.
extern "C" int pci_resource_bar(pci_dev *dev, int resno, enum pci_bar_type *type)
{
	if (resno < PCI_ROM_RESOURCE) {
		*type = pci_bar_unknown;
		return PCI_BASE_ADDRESS_0 + 4 * resno;
	}
	if (resno == PCI_ROM_RESOURCE) {
		*type = pci_bar_mem32;
		return dev->rom_base_reg;
	}
	printk(KERN_ERR "pci %s: BAR: invalid resource #%d\n", pci_name(dev), resno);
	return 0;
}

extern "C" void pci_update_resource(pci_dev *dev, int resno)
{
	resource *res = &dev->resource[resno];
	if (!res->flags || (res->flags & IORESOURCE_FIXED))
		return;
	// Bridge windows are programmed with the bridge, not here.
	if (resno > PCI_ROM_RESOURCE || (resno == PCI_ROM_RESOURCE && !dev->rom_base_reg))
		return;
	enum pci_bar_type type;
	int reg = pci_resource_bar(dev, resno, &type);
	if (!reg)
		return;
	u32 new_ = (u32)res->start | (u32)(res->flags & 0xf);
	u32 mask = (res->flags & IORESOURCE_IO) ? (u32)PCI_BASE_ADDRESS_IO_MASK : (u32)PCI_BASE_ADDRESS_MEM_MASK;
	if (resno == PCI_ROM_RESOURCE) {
		// A disabled ROM returns here, so its register is not written and IORESOURCE_UNSET stays
		// as it was.
		if (!(res->flags & IORESOURCE_ROM_ENABLE))
			return;
		new_ |= PCI_ROM_ADDRESS_ENABLE;
	}
	pci_write_config_dword(dev, reg, new_);
	u32 check;
	pci_read_config_dword(dev, reg, &check);
	if ((new_ ^ check) & mask)
		printk(KERN_ERR "pci %s: BAR %d: error updating (%#08x != %#08x)\n", pci_name(dev), resno, new_, check);
	// A 64-bit memory BAR spans two registers: start 0x120000000 puts 0x20000000 plus the type
	// bits in the first and 1 in the one at reg + 4.
	if ((new_ & (PCI_BASE_ADDRESS_SPACE | PCI_BASE_ADDRESS_MEM_TYPE_MASK)) ==
	    (PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64)) {
		new_ = (u32)((u64)res->start >> 32);
		pci_write_config_dword(dev, reg + 4, new_);
		pci_read_config_dword(dev, reg + 4, &check);
		if (check != new_)
			printk(KERN_ERR "pci %s: BAR %d: error updating (high %#08x != %#08x)\n", pci_name(dev), resno,
			       new_, check);
	}
	res->flags &= ~IORESOURCE_UNSET;
}

extern "C" int pci_bus_alloc_resource(pci_bus *bus, resource *res, resource_size_t size, resource_size_t align,
				      resource_size_t min, unsigned int type_mask,
				      void (*alignf)(void *, resource *, resource_size_t, resource_size_t),
				      void *alignf_data)
{
	// Callers pass only the extra bits that must agree. With IORESOURCE_PREFETCH in the mask a
	// prefetchable resource gets prefetchable windows only; with 0 it may also use a plain one.
	type_mask |= IORESOURCE_IO | IORESOURCE_MEM;
	// A BAR without 64-bit addressing cannot hold an address above 4 GB.
	resource_size_t max = (res->flags & IORESOURCE_MEM_64) ? ~(resource_size_t)0 : 0xffffffffULL;
	int ret = -ENOMEM;
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		resource *r = bus->resource[i];
		if (!r)
			continue;
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		// A plain resource never goes into a prefetchable window.
		if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
			continue;
		ret = allocate_resource(r, res, size, r->start ? r->start : min, max, align, alignf, alignf_data);
		if (ret == 0)
			break;
	}
	return ret;
}
EXPORT_SYMBOL(pci_bus_alloc_resource);

extern "C" int pci_assign_resource(pci_dev *dev, int resno)
{
	resource *res = &dev->resource[resno];
	// Taken before the search, because a successful allocation overwrites start and end.
	resource_size_t size = res->end - res->start + 1;
	resource_size_t align = resource_alignment(res);
	if (!align) {
		printk(KERN_INFO "pci %s: BAR %d: can't allocate resource (bogus alignment) %pR flags %#lx\n",
		       pci_name(dev), resno, res, res->flags);
		return -EINVAL;
	}
	resource_size_t min = (res->flags & IORESOURCE_IO) ? 0x1000 : pci_mem_start;
	int ret = -ENOMEM;
	// A prefetchable resource looks for a prefetchable window first; a
	// transparent bridge lets the search go on to the bus above.
	for (pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource,
					     dev);
		if (ret < 0 && (res->flags & IORESOURCE_PREFETCH))
			ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
		// Stops on success or at the first bridge that is not transparent, since such a bridge
		// forwards only what its own windows cover.
		if (ret >= 0 || !bus->self || !bus->self->transparent)
			break;
	}
	if (ret) {
		printk(KERN_INFO "pci %s: BAR %d: can't allocate %s resource %pR\n", pci_name(dev), resno,
		       (res->flags & IORESOURCE_IO) ? "I/O" : "mem", res);
		return ret;
	}
	// The resource now holds a real address, so start must no longer be read as an alignment.
	res->flags &= ~IORESOURCE_STARTALIGN;
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, resno);
	return 0;
}
EXPORT_SYMBOL(pci_assign_resource);

extern "C" int pci_enable_resources(pci_dev *dev, int mask)
{
	u16 cmd, old_cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old_cmd = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		resource *r = &dev->resource[i];
		if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
			continue;
		// No parent means the range was neither claimed nor assigned. Returning before the write
		// leaves the command register untouched, even if earlier resources had already set bits in
		// cmd.
		if (!r->parent) {
			printk(KERN_ERR "pci %s: device not available because of BAR %d %pR collisions\n", pci_name(dev),
			       i, r);
			return -EINVAL;
		}
		if (r->flags & IORESOURCE_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & IORESOURCE_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old_cmd) {
		printk(KERN_INFO "pci %s: enabling device (%04x -> %04x)\n", pci_name(dev), old_cmd, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}
