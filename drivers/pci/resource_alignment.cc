// Forced BAR alignment: the user names functions (pci=resource_alignment=
// or the bus's "resource_alignment" file) whose memory BARs must be moved
// to an alignment of their own, for example so that each sits alone in a
// page that can be handed to a guest. The header-phase fix-up releases
// the BARs so that resource assignment places them again.
#include "asm/page.h"
#include "vorix/device.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "drivers/pci/pci.h"

// Keeps one text parameter that lists PCI functions with an optional alignment order, and applies
// it to a device's memory resources. The sysfs handlers and the exported accessors share the text
// buffer, and a spinlock covers each read and write of it. The text is parsed afresh on every
// lookup, so a new value affects later lookups but moves nothing by itself. The fix-up turns a
// matching function's resources into plain sizes based at zero, which must happen before addresses
// are assigned.
#define RESOURCE_ALIGNMENT_PARAM_SIZE 2048

static char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
static spinlock_t resource_alignment_lock = __SPIN_LOCK_UNLOCKED(resource_alignment_lock);

extern "C" resource_size_t pci_specified_resource_alignment(pci_dev *dev)
{
	resource_size_t align = 0;
	// Held for the whole parse, since p walks the shared buffer itself.
	spin_lock(&resource_alignment_lock);
	const char *p = resource_alignment_param;
	while (*p) {
		int count = 0, order = -1;
		// The order prefix is optional. "20@0000:02:00.0" gives order 20, hence 0x100000, while in
		// "02:00.0" the %d reads 2 but ':' follows instead of '@', so p stays put and the address
		// is parsed from its start.
		if (sscanf(p, "%d%n", &order, &count) == 1 && p[count] == '@')
			p += count + 1;
		else
			order = -1;
		unsigned int seg, bus, slot, func;
		// The form with a domain is tried first; "02:00.0" yields two fields here and falls
		// through to the short form, which means domain 0. Text that fits neither ends the search,
		// so entries after it are not reached.
		if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
			seg = 0;
			if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
				printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
				break;
			}
		}
		p += count;
		if (seg == (unsigned int)pci_domain_nr(dev->bus) && bus == dev->bus->number &&
		    slot == PCI_SLOT(dev->devfn) && func == PCI_FUNC(dev->devfn)) {
			// An order past the address width is no alignment at all.
			if (order < 0)
				align = PAGE_SIZE;
			else if (order < 64)
				align = (resource_size_t)1 << order;
			// The first matching entry decides, even when its order was too large and align is
			// still 0.
			break;
		}
		if (*p != ';' && *p != ',')
			break;
		p++;
	}
	spin_unlock(&resource_alignment_lock);
	return align;
}
EXPORT_SYMBOL(pci_specified_resource_alignment);

extern "C" int pci_is_reassigndev(pci_dev *dev) { return pci_specified_resource_alignment(dev) != 0; }
EXPORT_SYMBOL(pci_is_reassigndev);

extern "C" ssize_t pci_set_resource_alignment_param(const char *buf, size_t count)
{
	// Leaves room for the terminator: at most 2047 characters are stored, and the return value is
	// the stored length.
	if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1)
		count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
	spin_lock(&resource_alignment_lock);
	memcpy(resource_alignment_param, buf, count);
	resource_alignment_param[count] = '\0';
	spin_unlock(&resource_alignment_lock);
	return (ssize_t)count;
}
EXPORT_SYMBOL(pci_set_resource_alignment_param);

extern "C" ssize_t pci_get_resource_alignment_param(char *buf, size_t size)
{
	spin_lock(&resource_alignment_lock);
	size_t count = strlen(resource_alignment_param);
	if (count > size)
		count = size;
	// No terminator is copied, so the caller has to go by the returned length.
	memcpy(buf, resource_alignment_param, count);
	spin_unlock(&resource_alignment_lock);
	return (ssize_t)count;
}
EXPORT_SYMBOL(pci_get_resource_alignment_param);

static ssize_t pci_resource_alignment_show(bus_type *, char *buf)
{
	return pci_get_resource_alignment_param(buf, PAGE_SIZE);
}

static ssize_t pci_resource_alignment_store(bus_type *, const char *buf, size_t count)
{
	return pci_set_resource_alignment_param(buf, count);
}

static BUS_ATTR(resource_alignment, 0644, pci_resource_alignment_show, pci_resource_alignment_store);

static int __init pci_resource_alignment_sysfs_init(void)
{
	return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment);
}
late_initcall(pci_resource_alignment_sysfs_init);

extern "C" void quirk_resource_alignment(pci_dev *dev)
{
	resource_size_t align = pci_specified_resource_alignment(dev);
	if (!align)
		return;
	if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
		pci_printk(KERN_WARNING, dev, "Can't reassign resources to host bridge.\n");
		return;
	}
	pci_printk(KERN_INFO, dev, "Disabling memory decoding and releasing memory resources.\n");
	u16 command;
	// Decoding goes off before the addresses are dropped, so the function does not answer at a
	// range that may be given to something else.
	pci_read_config_word(dev, PCI_COMMAND, &command);
	command &= ~PCI_COMMAND_MEMORY;
	pci_write_config_word(dev, PCI_COMMAND, command);
	for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
		resource *r = &dev->resource[i];
		if (!(r->flags & IORESOURCE_MEM))
			continue;
		// A 0x100-byte BAR with align 0x1000 becomes 0 to 0xfff. A BAR already at least as large
		// as align keeps its size.
		resource_size_t size = r->end - r->start + 1;
		if (size < align) {
			size = align;
			pci_printk(KERN_INFO, dev, "Rounding up size of resource #%d to %#llx.\n", i, (unsigned long long)size);
		}
		r->end = size - 1;
		r->start = 0;
	}
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
		for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + 4; i++) {
			resource *r = &dev->resource[i];
			if (!(r->flags & IORESOURCE_MEM))
				continue;
			// Only the length survives: 0xe0000000-0xe01fffff becomes 0-0x1fffff.
			r->end = r->end - r->start;
			r->start = 0;
		}
		// Closed windows: each base above its limit.
		pci_write_config_word(dev, PCI_IO_BASE, 0x00f0);
		pci_write_config_word(dev, PCI_IO_BASE_UPPER16, 0);
		pci_write_config_word(dev, PCI_IO_LIMIT_UPPER16, 0);
		// Base 0xfff00000 against limit 0x000fffff.
		pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
		pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
		pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0);
		pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	}
}
