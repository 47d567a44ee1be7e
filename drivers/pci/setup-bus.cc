// Bridge windows: how large and how aligned each must be for what lies
// behind it (sized depth first), then addresses for everything firmware
// left unassigned (parents before children, largest alignment first), and
// the bridges programmed with the windows they were given.
#include "asm/e820.h"
#include "vorix/export.h"
#include "vorix/panic.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Sizing walks the bus tree bottom up, because a bridge window must cover the windows of the
// bridges below it, and assignment then walks it top down, because a child's range comes out of
// its parent's window. Between the two passes a window holds no address: its start field carries
// an alignment or zero, and its length is what counts. A resource's parent pointer marks it as
// placed, and both passes leave placed resources alone. Every root bus is sized before the first
// one is assigned, and bridges are enabled after their windows have been programmed.
unsigned long pci_cardbus_io_size = 0x100;
unsigned long pci_cardbus_mem_size = 0x4000000;
// Minimum room reserved behind a hot-plug bridge, so that a device added later can find space: 256
// bytes of I/O and 2 MiB of memory, before rounding to window granularity.
unsigned long pci_hotplug_io_size = 0x100;
unsigned long pci_hotplug_mem_size = 0x200000;

#define TYPE_MASK (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH)

// A singly linked list whose head is a dummy node on the caller's stack. pdev_sort_resources
// allocates the entries and pbus_assign_resources_sorted frees them; dev and res are borrowed.
struct resource_list {
	resource_list *next;
	pci_dev *dev;
	resource *res;
};

// The end is inclusive, so 0x1000-0x1fff has length 0x1000.
static resource_size_t res_len(const resource *r) { return r->end - r->start + 1; }
static unsigned int dev_class(const pci_dev *dev) { return dev->class_ >> 8; }

// Resources of one bus's devices that have no place yet, sorted so that the
// largest alignments are placed first and smaller ones fill the gaps.
extern "C" void pdev_sort_resources(pci_dev *dev, resource_list *head)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		resource *r = &dev->resource[i];
		// Skips fixed, unused and already placed resources. The loop also covers a bridge's own
		// windows, which are thus placed together with the BARs on the same bus.
		if ((r->flags & IORESOURCE_FIXED) || !r->flags || r->parent)
			continue;
		resource_size_t r_align = resource_alignment(r);
		if (!r_align) {
			printk(KERN_WARNING "pci %s: BAR %d: bogus alignment %pR flags %#lx\n", pci_name(dev), i, r,
			       r->flags);
			continue;
		}
		// Stops at the first entry with a strictly smaller alignment, so equal ones keep their
		// discovery order. Inserting 0x1000 into 0x4000, 0x1000, 0x100 puts it after the existing
		// 0x1000. ln trails one node behind, and starting at the dummy head makes insertion at the
		// front no special case.
		resource_list *ln = head;
		for (resource_list *list = head->next; list; ln = list, list = list->next) {
			if (r_align > resource_alignment(list->res))
				break;
		}
		auto *tmp = (resource_list *)kmalloc(sizeof(resource_list), GFP_KERNEL);
		if (!tmp)
			panic("pdev_sort_resources(): kmalloc() failed!\n");
		tmp->next = ln->next;
		tmp->res = r;
		tmp->dev = dev;
		ln->next = tmp;
	}
}

static void pbus_assign_resources_sorted(pci_bus *bus)
{
	// The list is built over the whole bus before anything is placed, so the alignment order holds
	// across devices and not just within one.
	resource_list head = {nullptr, nullptr, nullptr};
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		unsigned int cls = dev_class(dev);
		if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST || dev->broken)
			continue;
		// An IO-APIC firmware already turned on is left where it is.
		if (cls == PCI_CLASS_SYSTEM_PIC) {
			u16 cmd;
			pci_read_config_word(dev, PCI_COMMAND, &cmd);
			if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
				continue;
		}
		pdev_sort_resources(dev, &head);
	}
	for (resource_list *list = head.next; list;) {
		resource *res = list->res;
		// pci_assign_resource takes an index, recovered here from the position of res in its
		// device's resource array.
		int idx = (int)(res - &list->dev->resource[0]);
		if (pci_assign_resource(list->dev, idx)) {
			// A resource that could not be placed is wiped. With flags at zero, later passes treat
			// it as unused.
			res->start = 0;
			res->end = 0;
			res->flags = 0;
		}
		// The link is read before kfree releases the node holding it.
		resource_list *next = list->next;
		kfree(list);
		list = next;
	}
}

extern "C" void pci_setup_cardbus(pci_bus *bus)
{
	pci_dev *bridge = bus->self;
	printk(KERN_INFO "pci %s: CardBus bridge, secondary bus %04x:%02x\n", pci_name(bridge), pci_domain_nr(bus),
	       bus->number);
	static const struct {
		int base, limit;
		unsigned long type;
		const char *what;
	} windows[] = {
		{PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0, IORESOURCE_IO, "IO"},
		{PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1, IORESOURCE_IO, "IO"},
		{PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0, IORESOURCE_MEM, "PREFETCH"},
		{PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1, IORESOURCE_MEM, "MEM"},
	};
	for (int i = 0; i < 4; i++) {
		resource *res = bus->resource[i];
		// A window whose resource is absent or of another type is skipped, and its registers keep
		// their contents. The table order has to match the bus resource order: two I/O windows,
		// then two memory windows.
		if (!res || !(res->flags & windows[i].type))
			continue;
		printk(KERN_INFO "pci %s:   %s window: %#08lx-%#08lx\n", pci_name(bridge), windows[i].what,
		       (unsigned long)res->start, (unsigned long)res->end);
		pci_write_config_dword(bridge, windows[i].base, (u32)res->start);
		pci_write_config_dword(bridge, windows[i].limit, (u32)res->end);
	}
}
EXPORT_SYMBOL(pci_setup_cardbus);

// Programs a PCI-to-PCI bridge with its bus's windows; a closed window is
// written with its base above its limit.
static void pci_setup_bridge(pci_bus *bus)
{
	pci_dev *bridge = bus->self;
	// An enabled bridge may be forwarding traffic, so its windows are not rewritten.
	if (pci_is_enabled(bridge))
		return;
	printk(KERN_INFO "pci %s: PCI bridge, secondary bus %04x:%02x\n", pci_name(bridge), pci_domain_nr(bus),
	       bus->number);

	resource *res = bus->resource[0];
	u32 l, io_upper16;
	if (res && (res->flags & IORESOURCE_IO)) {
		pci_read_config_dword(bridge, PCI_IO_BASE, &l);
		l &= 0xffff0000;
		// The low word packs base and limit in 4 KiB units, and the upper address halves go to a
		// second register. For 0x12000-0x13fff the base gives 0x20 and the limit 0x3000, so the
		// low word is 0x3020 and io_upper16 is 0x00010001.
		l |= ((u32)res->start >> 8) & 0x00f0;
		l |= (u32)res->end & 0xf000;
		io_upper16 = ((u32)res->end & 0xffff0000) | ((u32)res->start >> 16);
		printk(KERN_INFO "pci %s:   IO window: %#04lx-%#04lx\n", pci_name(bridge), (unsigned long)res->start,
		       (unsigned long)res->end);
	} else {
		io_upper16 = 0;
		l = 0x00f0;
		printk(KERN_INFO "pci %s:   IO window: disabled\n", pci_name(bridge));
	}
	// The window is closed while its two halves disagree.
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
	pci_write_config_dword(bridge, PCI_IO_BASE, l);
	// Written last: until now the upper base was 0xffff and the upper limit 0, so no I/O address
	// could fall inside the window.
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);

	res = bus->resource[1];
	if (res && (res->flags & IORESOURCE_MEM)) {
		// Base in the low half, limit in the high half, both in 1 MiB units: 0xe0000000-0xe01fffff
		// becomes 0xe010e000. The low 20 bits of the limit are implied to be ones.
		l = ((u32)(res->start >> 16) & 0xfff0) | ((u32)res->end & 0xfff00000);
		printk(KERN_INFO "pci %s:   MEM window: %#08lx-%#08lx\n", pci_name(bridge), (unsigned long)res->start,
		       (unsigned long)res->end);
	} else {
		l = 0x0000fff0;
		printk(KERN_INFO "pci %s:   MEM window: disabled\n", pci_name(bridge));
	}
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);

	// Cleared first so that the old upper limit does not combine with the new lower half.
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
	res = bus->resource[2];
	u32 bu = 0, lu = 0;
	bool mem64 = res && (res->flags & IORESOURCE_MEM_64);
	if (res && (res->flags & IORESOURCE_PREFETCH)) {
		l = ((u32)(res->start >> 16) & 0xfff0) | ((u32)res->end & 0xfff00000);
		if (mem64) {
			bu = (u32)((u64)res->start >> 32);
			lu = (u32)((u64)res->end >> 32);
		}
		int width = mem64 ? 16 : 8;
		printk(KERN_INFO "pci %s:   PREFETCH window: %#0*llx-%#0*llx\n", pci_name(bridge), width,
		       (unsigned long long)res->start, width, (unsigned long long)res->end);
	} else {
		l = 0x0000fff0;
		printk(KERN_INFO "pci %s:   PREFETCH window: disabled\n", pci_name(bridge));
	}
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
	if (mem64) {
		// The upper base goes before the upper limit, so a window above 4 GiB stays closed until
		// its limit is written.
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
		pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
	}
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

// Which optional windows the bridge implements: a window register that
// keeps a written pattern exists.
static void pci_bridge_check_ranges(pci_bus *bus)
{
	pci_dev *bridge = bus->self;
	resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	// The plain memory window needs no probe, since every PCI-to-PCI bridge has one.
	b_res[1].flags |= IORESOURCE_MEM;

	u16 io;
	pci_read_config_word(bridge, PCI_IO_BASE, &io);
	// A nonzero value already proves that the register exists. Only a zero one is probed with a
	// pattern, and zero is put back afterwards.
	if (!io) {
		pci_write_config_word(bridge, PCI_IO_BASE, 0xf0f0);
		pci_read_config_word(bridge, PCI_IO_BASE, &io);
		pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io)
		b_res[0].flags |= IORESOURCE_IO;
	// This bridge's prefetchable window registers are broken.
	if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == 0x0001)
		return;
	u32 pmem;
	pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	if (!pmem) {
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xfff0fff0);
		pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (pmem) {
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64)
			b_res[2].flags |= IORESOURCE_MEM_64;
	}
	// The type bits claim 64-bit support, but the upper base register must also hold a written
	// value; if it reads back zero, the window is treated as 32-bit. The saved value is restored
	// either way.
	if (b_res[2].flags & IORESOURCE_MEM_64) {
		u32 save, tmp;
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &save);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		if (!tmp)
			b_res[2].flags &= ~IORESOURCE_MEM_64;
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, save);
	}
}

static resource *find_free_bus_resource(pci_bus *bus, unsigned long type)
{
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		resource *r = bus->resource[i];
		// The global I/O and memory ranges are no bridge windows and must not be resized. A window
		// that already has a parent has been placed, so it is not free either.
		if (!r || r == &ioport_resource || r == &iomem_resource)
			continue;
		if ((r->flags & TYPE_MASK) == type && !r->parent)
			return r;
	}
	return nullptr;
}

// The I/O window: small ranges may share the 1 KiB aliases, so they are
// summed apart; the window is 4 KiB-aligned.
static void pbus_size_io(pci_bus *bus, resource_size_t min_size)
{
	resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO);
	if (!b_res)
		return;
	resource_size_t size = 0, size1 = 0;
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			resource *r = &dev->resource[i];
			if (r->parent || !(r->flags & IORESOURCE_IO))
				continue;
			resource_size_t r_size = res_len(r);
			if (r_size < 0x400)
				size += r_size;
			else
				size1 += r_size;
		}
	}
	// The minimum is compared with the sum of the small ranges alone; ranges of 0x400 and up are
	// added on top of it.
	if (size < min_size)
		size = min_size;
	size = ALIGN(size + size1, (resource_size_t)4096);
	if (!size) {
		// With nothing behind the bridge and no minimum, the window is dropped and takes no
		// address space.
		b_res->flags = 0;
		return;
	}
	// With IORESOURCE_STARTALIGN, start states the required alignment and not an address. Ranges
	// totalling 0x520 bytes give 0x1000-0x1fff: length 4 KiB, aligned to 4 KiB.
	b_res->start = 4096;
	b_res->end = b_res->start + size - 1;
	b_res->flags |= IORESOURCE_STARTALIGN;
}

static int log2_floor(resource_size_t v)
{
	// Zero yields -1, and a value that is no power of two rounds down: 0x100000 gives 20, and so
	// does 0x180000.
	int n = -1;
	while (v) {
		v >>= 1;
		n++;
	}
	return n;
}

// A memory window of the given type for the resources whose flags under
// mask equal type. 1 when such a window was free to size.
static int pbus_size_mem(pci_bus *bus, unsigned long mask, unsigned long type, resource_size_t min_size)
{
	resource *b_res = find_free_bus_resource(bus, type);
	if (!b_res)
		return 0;
	// The 64-bit flag comes off and returns at the end only if every resource counted below has it
	// too, because one 32-bit BAR forces the whole window below 4 GiB.
	unsigned long mem64_mask = b_res->flags & IORESOURCE_MEM_64;
	b_res->flags &= ~IORESOURCE_MEM_64;

	// Slot n gathers alignments of 2^(n+20), so the table spans 1 MiB to 2 GiB.
	resource_size_t aligns[12] = {};
	int max_order = 0;
	resource_size_t size = 0;
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			resource *r = &dev->resource[i];
			if (r->parent || (r->flags & mask) != type)
				continue;
			resource_size_t r_size = res_len(r);
			resource_size_t align = resource_alignment(r);
			// 16 MiB gives order 4. Alignment 0 is mapped to 12 and 4 GiB also yields 12; both are
			// rejected below, and clearing the flags keeps the resource out of assignment too.
			int order = align ? log2_floor(align) - 20 : 12;
			if (order > 11) {
				printk(KERN_WARNING "pci %s: BAR %d bad alignment %llx: %pR\n", pci_name(dev), i,
				       (unsigned long long)align, r);
				r->flags = 0;
				continue;
			}
			size += r_size;
			// Alignments below 1 MiB share slot 0, as a memory window cannot be finer than that.
			if (order < 0)
				order = 0;
			// A range longer than its alignment adds to the size but not to the alignment table.
			if (r_size == align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
			mem64_mask &= r->flags & IORESOURCE_MEM_64;
		}
	}
	if (size < min_size)
		size = min_size;

	// Finds a window alignment that can be smaller than the largest BAR's, using the small BARs to
	// fill the space in front of the large one. With one 1 MiB and one 16 MiB BAR, min_align goes
	// 1, 1, 2, 4, 8 MiB over orders 0 to 4. The total of 17 MiB is then rounded to 24 MiB, giving
	// start 8 MiB and end 32 MiB - 1.
	resource_size_t align = 0, min_align = 0;
	for (int order = 0; order <= max_order; order++) {
		resource_size_t align1 = (resource_size_t)1 << (order + 20);
		if (!align)
			min_align = align1;
		else if (ALIGN(align + min_align, min_align) < align1)
			min_align = align1 >> 1;
		align += aligns[order];
	}
	size = ALIGN(size, min_align);
	if (!size) {
		b_res->flags = 0;
		// Still 1: the window exists but has nothing to hold, so the caller must not take its type
		// as unsupported.
		return 1;
	}
	b_res->start = min_align;
	b_res->end = size + min_align - 1;
	b_res->flags |= IORESOURCE_STARTALIGN | mem64_mask;
	return 1;
}

static void pci_bus_size_cardbus(pci_bus *bus)
{
	pci_dev *bridge = bus->self;
	resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	// Sizes here are fixed and not summed from devices, as cards come and go. IORESOURCE_SIZEALIGN
	// makes the length double as the alignment, so start can be 0.
	b_res[0].start = 0;
	b_res[0].end = pci_cardbus_io_size - 1;
	b_res[0].flags |= IORESOURCE_IO | IORESOURCE_SIZEALIGN;
	b_res[1].start = 0;
	b_res[1].end = pci_cardbus_io_size - 1;
	b_res[1].flags |= IORESOURCE_IO | IORESOURCE_SIZEALIGN;

	u16 ctrl;
	pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		// Read back because a bridge without a prefetchable window 0 may not keep the bit; the
		// test below relies on what the register really holds.
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	// With a prefetchable window the bridge gets one of each kind;
	// without, one plain window twice as large.
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
		b_res[2].start = 0;
		b_res[2].end = pci_cardbus_mem_size - 1;
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_SIZEALIGN;
		b_res[3].start = 0;
		b_res[3].end = pci_cardbus_mem_size - 1;
		b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
	} else {
		b_res[3].start = 0;
		// 128 MiB with the default size, the same total as the two windows above.
		b_res[3].end = pci_cardbus_mem_size * 2 - 1;
		b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
	}
}

extern "C" void pci_bus_size_bridges(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		if (dev_class(dev) == PCI_CLASS_BRIDGE_CARDBUS)
			pci_bus_size_cardbus(b);
		else
			pci_bus_size_bridges(b);
	}
	// A root bus has no bridge above it, so there is no window to size.
	if (!bus->self)
		return;
	resource_size_t min_io_size = 0, min_mem_size = 0;
	switch (dev_class(bus->self)) {
	case PCI_CLASS_BRIDGE_CARDBUS:
		// The parent's walk already gave this bridge its fixed windows through
		// pci_bus_size_cardbus.
		return;
	case PCI_CLASS_BRIDGE_PCI:
		// Must come before the sizing calls, which find a window by the type flags set here.
		pci_bridge_check_ranges(bus);
		if (bus->self->is_hotplug_bridge) {
			min_io_size = pci_hotplug_io_size;
			min_mem_size = pci_hotplug_mem_size;
		}
		[[fallthrough]];
	default: {
		pbus_size_io(bus, min_io_size);
		// A prefetchable window takes the prefetchable BARs; without
		// one, the memory window takes both kinds.
		unsigned long mask = IORESOURCE_MEM;
		unsigned long prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if (pbus_size_mem(bus, prefmask, prefmask, min_mem_size))
			mask = prefmask;
		else
			min_mem_size += min_mem_size;
		pbus_size_mem(bus, mask, IORESOURCE_MEM, min_mem_size);
		break;
	}
	}
}

extern "C" void pci_bus_assign_resources(pci_bus *bus)
{
	// Comes before the descent: the windows of the bridges on this bus need addresses before
	// anything behind them can be placed.
	pbus_assign_resources_sorted(bus);
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		pci_bus_assign_resources(b);
		switch (dev_class(dev)) {
		case PCI_CLASS_BRIDGE_PCI:
			pci_setup_bridge(b);
			break;
		case PCI_CLASS_BRIDGE_CARDBUS:
			pci_setup_cardbus(b);
			break;
		default:
			printk(KERN_INFO "pci %s: not setting up bridge for bus %04x:%02x\n", pci_name(dev),
			       pci_domain_nr(b), b->number);
			break;
		}
	}
}
EXPORT_SYMBOL(pci_bus_assign_resources);

extern "C" void pci_bus_dump_resources(pci_bus *bus)
{
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		resource *res = bus->resource[i];
		// An end of 0 marks an empty window, which is not printed.
		if (!res || !res->end)
			continue;
		const char *kind = (res->flags & IORESOURCE_IO)         ? "io: "
				   : (res->flags & IORESOURCE_PREFETCH) ? "pref mem"
									: "mem:";
		printk(KERN_DEBUG "pci_bus %s: resource %d %s %pR\n", dev_name(&bus->dev), i, kind, res);
	}
	pci_bus *b;
	list_for_each_entry(b, &bus->children, node)
		pci_bus_dump_resources(b);
}

// Bridges whose windows were set up decode them from now on.
extern "C" void pci_enable_bridges(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->subordinate)
			continue;
		// The bridge is enabled before the descent, so the path from the root is open first. Bus
		// mastering lets it pass on requests coming from devices behind it. A bridge that is
		// already on is left alone, but its children are still visited.
		if (!pci_is_enabled(dev)) {
			(void)pci_enable_device(dev);
			pci_set_master(dev);
		}
		pci_enable_bridges(dev->subordinate);
	}
}

// Both memory windows written with their base above their limit, so the
// bridge forwards no memory cycles.
extern "C" void pci_disable_bridge_window(pci_dev *dev)
{
	pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	// The upper base is raised to its maximum while the upper limit is 0, so the prefetchable
	// window is closed for 64-bit addresses too.
	pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

extern "C" void pci_fixup_cardbus(pci_bus *) {}
EXPORT_SYMBOL(pci_fixup_cardbus);

extern "C" void pci_assign_unassigned_resources(void)
{
	pci_bus *bus;
	// The order of the three loops matters: assignment needs finished window sizes, and the dump
	// shows final addresses only after all roots are done.
	list_for_each_entry(bus, &pci_root_buses, node)
		pci_bus_size_bridges(bus);
	list_for_each_entry(bus, &pci_root_buses, node) {
		pci_bus_assign_resources(bus);
		pci_enable_bridges(bus);
	}
	list_for_each_entry(bus, &pci_root_buses, node)
		pci_bus_dump_resources(bus);
}
