// Enumeration: root buses, the slot scan, bridges and the buses behind
// them, and entering what was found into the device model.
#include "asm/page.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/bug.h"
#include "vorix/hardirq.h"
#include "vorix/timer.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "drivers/pci/pci.h"

// Builds the tree of buses and devices from config space and then publishes it. A root bus is
// created, its 32 slots are probed, and each bridge found is followed in two passes, which call
// back into the same bus scan for whatever lies behind it. Scanning only links devices and buses
// into lists; a separate step adds them to the device model, and is_added keeps a rescan from
// adding them twice. Every change to the lists here is made with pci_bus_sem held for writing.
LIST_HEAD(pci_root_buses);
LIST_HEAD(pci_devices);
DECLARE_RWSEM(pci_bus_sem);

// Gives back the bridge reference taken when the bus was made, then frees the bus itself. A bus
// created without a bridge device has none to drop.
static void release_pcibus_dev(device *dev)
{
	pci_bus *bus = to_pci_bus(dev);
	if (bus->bridge)
		put_device(bus->bridge);
	kfree(bus);
}

// The bus devices set no release function of their own, so the class's dev_release is what frees
// them.
static class_ pcibus_class = {
	.name = "pci_bus",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_attrs = nullptr,
	.dev_kobj = nullptr,
	.dev_uevent = nullptr,
	.netlink_filter = nullptr,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = release_pcibus_dev,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = nullptr,
	.namespace_ = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

static int __init pcibus_class_init(void) { return class_register(&pcibus_class); }
// Runs at the postcore level, ahead of ordinary device initcalls, since bus devices can only be
// added once their class is registered.
postcore_initcall(pcibus_class_init);

// No bus here is tied to a memory node: every bus is near every processor
// slot of the system.
static const cpumask pcibus_cpus = CPU_MASK_ALL;

static ssize_t pci_bus_show_cpumaskaffinity(device *, device_attribute *, char *buf)
{
	// Two bytes of the page are held back for the newline and the closing zero.
	int n = cpumask_scnprintf(buf, (int)PAGE_SIZE - 2, &pcibus_cpus);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

static ssize_t pci_bus_show_cpulistaffinity(device *, device_attribute *, char *buf)
{
	int n = cpulist_scnprintf(buf, (int)PAGE_SIZE - 2, &pcibus_cpus);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

static device_attribute dev_attr_cpuaffinity = __ATTR(cpuaffinity, 0444, pci_bus_show_cpumaskaffinity, nullptr);
static device_attribute dev_attr_cpulistaffinity =
	__ATTR(cpulistaffinity, 0444, pci_bus_show_cpulistaffinity, nullptr);

static pci_bus *pci_alloc_bus(void)
{
	auto *b = (pci_bus *)kzalloc(sizeof(pci_bus), GFP_KERNEL);
	if (b) {
		// A zeroed list head is not an empty list: each must point to itself before anything is
		// added or walked.
		INIT_LIST_HEAD(&b->node);
		INIT_LIST_HEAD(&b->children);
		INIT_LIST_HEAD(&b->devices);
		INIT_LIST_HEAD(&b->slots);
	}
	return b;
}

extern "C" pci_dev *alloc_pci_dev(void)
{
	auto *dev = (pci_dev *)kzalloc(sizeof(pci_dev), GFP_KERNEL);
	if (dev) {
		INIT_LIST_HEAD(&dev->bus_list);
		INIT_LIST_HEAD(&dev->global_list);
		INIT_LIST_HEAD(&dev->msi_list);
		dev->error_state = CHANNEL_NORMAL;
	}
	return dev;
}

// Searches the bus itself and then everything behind it, depth first. The caller must hold
// pci_bus_sem, as the child lists are walked here without taking it.
static pci_bus *pci_do_find_bus(pci_bus *bus, unsigned char busnr)
{
	if (bus->number == busnr)
		return bus;
	pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		pci_bus *tmp = pci_do_find_bus(child, busnr);
		if (tmp)
			return tmp;
	}
	return nullptr;
}

// The lock is dropped before the return and no reference is taken, so the caller must see to it
// that the bus stays.
extern "C" pci_bus *pci_find_bus(int domain, int busnr)
{
	pci_bus *bus;
	down_read(&pci_bus_sem);
	list_for_each_entry(bus, &pci_root_buses, node) {
		if (pci_domain_nr(bus) != domain)
			continue;
		pci_bus *tmp = pci_do_find_bus(bus, (unsigned char)busnr);
		if (tmp) {
			up_read(&pci_bus_sem);
			return tmp;
		}
	}
	up_read(&pci_bus_sem);
	return nullptr;
}
EXPORT_SYMBOL(pci_find_bus);

// Steps through the root buses only: null starts at the first, and null comes back after the last.
extern "C" pci_bus *pci_find_next_bus(const pci_bus *from)
{
	WARN_ON_AT(in_interrupt(), "drivers/pci/search", 107);
	down_read(&pci_bus_sem);
	list_head *n = from ? from->node.next : pci_root_buses.next;
	pci_bus *b = n != &pci_root_buses ? list_entry(n, pci_bus, node) : nullptr;
	up_read(&pci_bus_sem);
	return b;
}
EXPORT_SYMBOL(pci_find_next_bus);

static void release_host_bridge(device *dev) { kfree(dev); }

// Makes a root bus together with a bare device standing for its host bridge. The bus is returned
// unscanned; pci_scan_bus_parented fills in its subordinate number afterwards.
extern "C" pci_bus *pci_create_bus(device *parent, int bus, const pci_ops *ops, void *sysdata)
{
	pci_bus *b = pci_alloc_bus();
	if (!b)
		return nullptr;
	auto *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	if (!dev) {
		kfree(b);
		return nullptr;
	}
	b->sysdata = sysdata;
	b->ops = ops;
	// Checked before anything is linked or initialized, so a duplicate can be undone with plain
	// kfree calls.
	if (pci_find_bus(pci_domain_nr(b), bus)) {
		printk(KERN_DEBUG "PCI: Bus %04x:%02x already known\n", pci_domain_nr(b), bus);
		kfree(dev);
		kfree(b);
		return nullptr;
	}
	down_write(&pci_bus_sem);
	list_add_tail(&b->node, &pci_root_buses);
	up_write(&pci_bus_sem);

	dev->parent = parent;
	dev->release = release_host_bridge;
	device_initialize(dev);
	int error = dev_set_name(dev, "pci%04x:%02x", pci_domain_nr(b), bus);
	if (!error)
		error = device_add(dev);
	// The bus device is not initialized yet at this point, so the bus is unlinked and freed
	// directly. Later failures must go through put_device instead.
	if (error) {
		put_device(dev);
		goto unlink;
	}
	// This reference belongs to the bus and is dropped in release_pcibus_dev.
	b->bridge = get_device(dev);
	b->dev.class_ = &pcibus_class;
	b->dev.parent = b->bridge;
	device_initialize(&b->dev);
	error = dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bus);
	if (!error)
		error = device_add(&b->dev);
	if (!error) {
		// A root bus has the mask form only.
		error = device_create_file(&b->dev, &dev_attr_cpuaffinity);
		if (error)
			device_del(&b->dev);
	}
	if (error) {
		// Unlinked first: dropping the bus device frees the bus.
		down_write(&pci_bus_sem);
		list_del(&b->node);
		up_write(&pci_bus_sem);
		put_device(&b->dev);
		device_unregister(dev);
		return nullptr;
	}
	b->is_added = 0;
	b->number = b->secondary = (unsigned char)bus;
	// A root bus has no bridge windows to limit it, so it starts with the whole I/O and memory
	// space.
	b->resource[0] = &ioport_resource;
	b->resource[1] = &iomem_resource;
	return b;
unlink:
	down_write(&pci_bus_sem);
	list_del(&b->node);
	up_write(&pci_bus_sem);
	kfree(b);
	return nullptr;
}

// The new bus is linked below its parent at once, but its device is only initialized;
// pci_bus_add_child adds it later.
extern "C" pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr)
{
	pci_bus *child = pci_alloc_bus();
	if (!child)
		return nullptr;
	child->parent = parent;
	child->ops = parent->ops;
	child->sysdata = parent->sysdata;
	// A bus that may not use MSI passes that on to every bus behind it.
	child->bus_flags = parent->bus_flags;
	child->dev.class_ = &pcibus_class;
	device_initialize(&child->dev);
	if (dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr)) {
		kfree(child);
		return nullptr;
	}
	child->number = child->secondary = (unsigned char)busnr;
	child->primary = parent->secondary;
	// The end of the range is unknown until the bus has been scanned, so it is left wide open for
	// config accesses to reach any bus numbered behind it.
	child->subordinate = 0xff;
	snprintf(child->name, sizeof(child->name), "PCI Bus %04x:%02x", pci_domain_nr(child), busnr);
	if (dev) {
		child->self = dev;
		child->bridge = get_device(&dev->dev);
		for (int i = 0; i < 4; i++) {
			// The bus shares the bridge's window resources by pointer, so a window placed for the
			// bridge is at once the range of the bus.
			child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
			child->resource[i]->name = child->name;
		}
		dev->subordinate = child;
	}
	down_write(&pci_bus_sem);
	list_add_tail(&child->node, &parent->children);
	up_write(&pci_bus_sem);
	return child;
}

// Widens the buses above the child until one already reaches max or the root bus is met, which has
// no bridge to write to. With max 5 and parents ending at 3 and 4, both are raised to 5. It does
// nothing when the platform keeps the firmware's numbers.
static void pci_fixup_parent_subordinate_busnr(pci_bus *child, int max)
{
	pci_bus *parent = child->parent;
	if (!pcibios_assign_all_busses())
		return;
	while (parent->parent && parent->subordinate < max) {
		parent->subordinate = (unsigned char)max;
		pci_write_config_byte(parent->self, PCI_SUBORDINATE_BUS, (u8)max);
		parent = parent->parent;
	}
}

// Handles one bridge in one of two passes and returns the highest bus number seen so far. Pass 0
// follows bridges whose numbers can be kept; pass 1 hands out new ones, by which time the numbers
// kept on this bus are known. All paths leave through out, where the control register is restored.
extern "C" int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass)
{
	u32 buses = 0;
	pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	// One byte each, lowest first: 0x00050302 means primary 2, secondary 3, subordinate 5. The top
	// byte is a latency timer and is kept when the numbers are rewritten.
	int primary = buses & 0xff, secondary = (buses >> 8) & 0xff, subordinate = (buses >> 16) & 0xff;
	int broken = 0;
	// The primary must be the bus the bridge sits on, and the secondary must be higher. On bus 2,
	// a secondary of 2 or less is rejected.
	if (!pass && (primary != bus->number || secondary <= bus->number)) {
		printk(KERN_DEBUG "pci %s: bus configuration invalid, reconfiguring\n", pci_name(dev));
		broken = 1;
	}
	u16 bctl = 0;
	pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	// Probing empty slots ends in master aborts. With this bit off they read as all ones and are
	// not reported as errors.
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);

	pci_bus *child;
	// A bridge an earlier scan followed keeps its numbers: clearing them
	// for renumbering would cut off the buses behind it, which are not
	// numbered again. A rescan walks the bus behind it once more.
	if (dev->subordinate) {
		if (!pass) {
			child = dev->subordinate;
			unsigned int cmax = pci_scan_child_bus(child);
			if ((int)cmax > max)
				max = (int)cmax;
			if (child->subordinate > max)
				max = child->subordinate;
		}
		goto out;
	}
	if ((secondary || subordinate) && !pcibios_assign_all_busses() && dev->hdr_type != PCI_HEADER_TYPE_CARDBUS &&
	    !broken) {
		// Bridges with usable numbers were dealt with in pass 0.
		if (pass)
			goto out;
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = (unsigned char)primary;
			child->subordinate = (unsigned char)subordinate;
			child->bridge_ctl = bctl;
		} else if (child->self != dev) {
			// Two bridges claim one bus number: the firmware lied.
			printk(KERN_WARNING "pci %s: bus %02x is already behind another bridge; not scanning it\n",
			       pci_name(dev), secondary);
			goto out;
		}
		unsigned int cmax = pci_scan_child_bus(child);
		if ((int)cmax > max)
			max = (int)cmax;
		if (child->subordinate > max)
			max = child->subordinate;
	} else {
		if (!pass) {
			// Clears the numbers so that a stale range cannot claim accesses meant for another
			// bridge. Pass 1 then reads zeroes and lands in this branch again, where a number is
			// assigned.
			if (pcibios_assign_all_busses() || broken)
				pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & 0xff000000);
			goto out;
		}
		if (max >= 255) {
			printk(KERN_WARNING "pci %s: no bus number left for the bus behind it\n", pci_name(dev));
			goto out;
		}
		// Status bits are cleared by writing ones, so errors left from earlier probing are wiped.
		pci_write_config_word(dev, PCI_STATUS, 0xffff);
		if (pci_find_bus(pci_domain_nr(bus), max + 1))
			goto out;
		child = pci_add_new_bus(bus, dev, ++max);
		if (!child)
			goto out;
		// For a child numbered 1 below bus 0 with a zero top byte this gives 0x00ff0100: primary
		// 0, secondary 1, and an open end of 0xff.
		buses = (buses & 0xff000000) | ((unsigned int)child->primary << 0) |
			((unsigned int)child->secondary << 8) | ((unsigned int)child->subordinate << 16);
		if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			buses = (buses & 0x00ffffff) | (176u << 24);
		pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
		if (dev->hdr_type != PCI_HEADER_TYPE_CARDBUS) {
			child->bridge_ctl = bctl;
			// Raised before the walk as well, so that the buses it
			// numbers behind the child are reachable while it scans.
			pci_fixup_parent_subordinate_busnr(child, max);
			max = (int)pci_scan_child_bus(child);
		} else {
			int i;
			// The bus behind a CardBus bridge is not scanned. Up to three more numbers are
			// reserved for cards plugged in later: if the child is 5 and nothing clashes, max
			// becomes 8.
			for (i = 0; i < 3; i++) {
				if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
					break;
				bool stop = false;
				// When the parents' ranges are fixed, the reserve must not run past them, and it
				// is halved if it would. With max 5 and a parent ending at 7, the loop stops at i
				// = 2 and reserves one number, so max becomes 6.
				for (pci_bus *parent = bus; !pcibios_assign_all_busses() && parent->parent;
				     parent = parent->parent)
					if (parent->subordinate > max && parent->subordinate <= max + i) {
						stop = true;
						break;
					}
				if (stop) {
					i /= 2;
					break;
				}
			}
			max += i;
		}
		// Bridges found by the walk raise the buses above them only up
		// to the first one still being scanned (its end is not known
		// yet): the buses above the child learn the final number here.
		pci_fixup_parent_subordinate_busnr(child, max);
		// Replaces the open end of 0xff with the highest number really used, both in the record
		// and in the bridge.
		child->subordinate = (unsigned char)max;
		pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
	}
	snprintf(child->name, sizeof(child->name),
		 dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);
out:
	pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}

// Runs when the last reference goes. The saved capability blocks hang off the device, so they must
// be freed before it.
static void pci_release_dev(device *dev)
{
	pci_dev *pci_dev_ = to_pci_dev(dev);
	pci_vpd_release(pci_dev_);
	while (hlist_node *n = pci_dev_->saved_cap_space.first) {
		pci_dev_->saved_cap_space.first = n->next;
		kfree(container_of(n, pci_cap_saved_state, next));
	}
	kfree(pci_dev_);
}

// Needs bus, devfn, vendor and device filled in. On failure the name may already be allocated, and
// the caller frees it with the device.
extern "C" int pci_setup_device(pci_dev *dev)
{
	u8 hdr_type;
	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;
	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	// The low seven bits give the layout, the top bit says there are more functions: 0x81 is a
	// bridge header on a multifunction device.
	dev->hdr_type = hdr_type & 0x7f;
	dev->multifunction = !!(hdr_type & 0x80);
	dev->dma_mask = 0xffffffff;
	if (dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
			 PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn)))
		return -ENOMEM;
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (pos) {
		u16 flags;
		pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &flags);
		dev->is_pcie = 1;
		dev->pcie_cap = (u8)pos;
		dev->pcie_type = (u8)((flags & PCI_EXP_FLAGS_TYPE) >> 4);
	}
	u32 class_;
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_);
	// The low byte is the revision and the rest the class: 0x06040001 is class 0x060400, revision
	// 1.
	dev->revision = class_ & 0xff;
	dev->class_ = class_ >> 8;
	printk(KERN_DEBUG "pci %s: [%04x:%04x] type %d class 0x%06x\n", pci_name(dev), dev->vendor, dev->device,
	       dev->hdr_type, dev->class_);
	dev->cfg_size = pci_cfg_space_size(dev);
	dev->current_state = PCI_UNKNOWN;
	// Early fixups get their chance before the rest of the header is decoded.
	pci_fixup_device(pci_fixup_early, dev);
	return pci_decode_header(dev);
}

// Turns a set-up device into a counted one and links it. From device_initialize on it must be
// released by dropping references, not by kfree.
extern "C" void pci_device_add(pci_dev *dev, pci_bus *bus)
{
	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	pci_dev_get(dev);
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.dma_parms = &dev->dma_parms;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	dev->dma_parms.max_segment_size = 65536;
	dev->dma_parms.segment_boundary_mask = 0xffffffff;
	pci_fixup_device(pci_fixup_header, dev);
	dev->state_saved = 0;
	pci_msi_init_pci_dev(dev);
	pci_pm_init(dev);
	platform_pci_wakeup_init(dev);
	// A function without the capability simply has no VPD.
	(void)pci_vpd_pci22_init(dev);
	pci_allocate_cap_save_buffers(dev);
	pci_enable_ari(dev);
	// Linked last, so that anyone who walks the lists under the lock finds the device with its
	// setup done.
	down_write(&pci_bus_sem);
	list_add_tail(&dev->bus_list, &bus->devices);
	list_add_tail(&dev->global_list, &pci_devices);
	pci_slot_attach_device(dev);
	up_write(&pci_bus_sem);
}

static bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l)
{
	if (pci_bus_read_config_dword(bus, (unsigned)devfn, PCI_VENDOR_ID, l))
		return false;
	// All ones or all zeroes, in the whole word or in either pattern of halves, mean that nothing
	// answers at this address.
	if (*l == 0xffffffff || *l == 0x00000000 || *l == 0x0000ffff || *l == 0xffff0000)
		return false;
	int delay = 1;
	// This value means the device is there but still starting up and asks for a retry. The waits
	// double, 1, 2, 4 and so on up to 32768 ms, about 65 seconds in all, before it is given up.
	while (*l == 0xffff0001) {
		msleep((unsigned)delay);
		delay *= 2;
		if (pci_bus_read_config_dword(bus, (unsigned)devfn, PCI_VENDOR_ID, l))
			return false;
		if (delay > 60 * 1000) {
			printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
			       PCI_SLOT(devfn), PCI_FUNC(devfn));
			return false;
		}
	}
	return true;
}

static pci_dev *pci_scan_device(pci_bus *bus, int devfn)
{
	u32 l;
	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l))
		return nullptr;
	pci_dev *dev = alloc_pci_dev();
	if (!dev)
		return nullptr;
	dev->bus = bus;
	dev->devfn = (unsigned)devfn;
	// The vendor is the low half, the device the high half: 0x56781234 is vendor 1234, device
	// 5678.
	dev->vendor = l & 0xffff;
	dev->device = (l >> 16) & 0xffff;
	if (pci_setup_device(dev)) {
		// device_initialize has not run, so no release function will clean up: the name and the
		// record are freed by hand.
		kfree((void *)dev->dev.kobj.name);
		kfree(dev);
		return nullptr;
	}
	return dev;
}

extern "C" pci_dev *pci_scan_single_device(pci_bus *bus, int devfn)
{
	pci_dev *dev = pci_get_slot(bus, (unsigned)devfn);
	if (dev) {
		// The lookup's reference is dropped at once, so the caller gets none of its own, whether
		// the device was known or new.
		pci_dev_put(dev);
		return dev;
	}
	dev = pci_scan_device(bus, devfn);
	if (!dev)
		return nullptr;
	pci_device_add(dev, bus);
	return dev;
}

// Counts the functions not yet added to the device model, so a rescan that finds nothing new
// returns 0.
extern "C" int pci_scan_slot(pci_bus *bus, int devfn)
{
	int nr = 0;
	pci_dev *dev = pci_scan_single_device(bus, devfn);
	if (dev && !dev->is_added)
		nr++;
	// Functions 1 to 7 are probed only if function 0 exists and says there are more. Gaps are
	// allowed, so a missing function does not end the loop.
	if (dev && dev->multifunction) {
		for (int fn = 1; fn < 8; fn++) {
			pci_dev *d = pci_scan_single_device(bus, devfn + fn);
			if (d) {
				if (!d->is_added)
					nr++;
				d->multifunction = 1;
			}
		}
	}
	return nr;
}

extern "C" unsigned int pci_scan_child_bus(pci_bus *bus)
{
	unsigned int max = bus->secondary;
	printk(KERN_DEBUG "pci_bus %04x:%02x: scanning bus\n", pci_domain_nr(bus), bus->number);
	// Eight functions per slot, so a step of 8 visits slots 0 to 31.
	for (int devfn = 0; devfn < 0x100; devfn += 8)
		pci_scan_slot(bus, devfn);
	// A child bus is marked later by pci_bus_add_child. A root bus does not pass through there, so
	// it is marked here, or a rescan would repeat the fixups.
	if (!bus->is_added) {
		printk(KERN_DEBUG "pci_bus %04x:%02x: fixups for bus\n", pci_domain_nr(bus), bus->number);
		pcibios_fixup_bus(bus);
		if (pci_is_root_bus(bus))
			bus->is_added = 1;
	}
	// Every bridge on the bus goes through pass 0 before any goes through pass 1. Otherwise a
	// newly assigned number could collide with one a later bridge already holds.
	for (int pass = 0; pass < 2; pass++) {
		pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_list) {
			if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
				max = (unsigned)pci_scan_bridge(bus, dev, (int)max, pass);
		}
	}
	printk(KERN_DEBUG "pci_bus %04x:%02x: bus scan returning with max=%02x\n", pci_domain_nr(bus), bus->number,
	       max);
	return max;
}

// The bus comes back scanned but with its devices not yet published; pci_bus_add_devices does
// that, once resources are settled.
extern "C" pci_bus *pci_scan_bus_parented(device *parent, int bus, const pci_ops *ops, void *sysdata)
{
	pci_bus *b = pci_create_bus(parent, bus, ops, sysdata);
	if (b)
		b->subordinate = (unsigned char)pci_scan_child_bus(b);
	return b;
}

extern "C" int pci_bus_add_device(pci_dev *dev)
{
	int retval = device_add(&dev->dev);
	if (retval)
		return retval;
	// Set only after device_add has succeeded, so pci_bus_add_devices leaves out whatever lies
	// behind a bridge that failed.
	dev->is_added = 1;
	// The device works without its proc and sysfs files.
	(void)pci_proc_attach_device(dev);
	(void)pci_create_sysfs_dev_files(dev);
	return 0;
}

static int pci_bus_add_child(pci_bus *bus)
{
	// The bridge is the parent in the device tree and has to be set before device_add places the
	// bus there.
	if (bus->bridge)
		bus->dev.parent = bus->bridge;
	int retval = device_add(&bus->dev);
	if (retval)
		return retval;
	bus->is_added = 1;
	// The bus works without them.
	(void)device_create_file(&bus->dev, &dev_attr_cpuaffinity);
	(void)device_create_file(&bus->dev, &dev_attr_cpulistaffinity);
	return 0;
}

void pci_remove_bus_affinity_files(pci_bus *bus)
{
	device_remove_file(&bus->dev, &dev_attr_cpuaffinity);
	device_remove_file(&bus->dev, &dev_attr_cpulistaffinity);
}

// Adds all devices of this bus first and then goes down behind the bridges, because a bridge must
// be in the device model before what hangs below it. Failures are logged and the rest goes on.
extern "C" void pci_bus_add_devices(pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->is_added)
			continue;
		if (pci_bus_add_device(dev))
			printk(KERN_ERR "pci %s: Error adding device, continuing\n", pci_name(dev));
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->is_added || !dev->subordinate)
			continue;
		pci_bus *child = dev->subordinate;
		pci_bus_add_devices(child);
		if (!child->is_added && pci_bus_add_child(child))
			printk(KERN_ERR "pci %s: Error adding bus, continuing\n", pci_name(dev));
	}
}

// Orders by domain, then bus, then devfn, so that 0000:01:1f.0 comes before 0000:02:00.0.
static int pci_sort_bf_cmp(const device *d_a, const device *d_b)
{
	const pci_dev *a = to_pci_dev(d_a), *b = to_pci_dev(d_b);
	if (pci_domain_nr(a->bus) != pci_domain_nr(b->bus))
		return pci_domain_nr(a->bus) < pci_domain_nr(b->bus) ? -1 : 1;
	if (a->bus->number != b->bus->number)
		return a->bus->number < b->bus->number ? -1 : 1;
	if (a->devfn != b->devfn)
		return a->devfn < b->devfn ? -1 : 1;
	return 0;
}

extern "C" void pci_sort_breadthfirst(void) { (void)bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }

// Visits each device below top without recursion, a bridge before the devices behind it, until the
// callback returns nonzero. The callback runs with pci_bus_sem held for reading and the device's
// mutex held, so it must not add or remove devices or take that mutex.
extern "C" void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata)
{
	down_read(&pci_bus_sem);
	pci_bus *bus = top;
	list_head *next = bus->devices.next;
	for (;;) {
		// End of this bus's list: go on after the bridge that led here, or stop if this was the
		// starting bus.
		if (next == &bus->devices) {
			if (bus == top)
				break;
			next = bus->self->bus_list.next;
			bus = bus->self->bus;
			continue;
		}
		pci_dev *dev = list_entry(next, pci_dev, bus_list);
		if (dev->subordinate) {
			next = dev->subordinate->devices.next;
			bus = dev->subordinate;
		} else {
			next = dev->bus_list.next;
		}
		mutex_lock(&dev->dev.mutex);
		int ret = cb(dev, userdata);
		mutex_unlock(&dev->dev.mutex);
		if (ret)
			break;
	}
	up_read(&pci_bus_sem);
}

extern "C" unsigned int pci_rescan_bus(pci_bus *bus)
{
	unsigned int max = pci_scan_child_bus(bus);
	// Only what lies below this bus is sized, placed and enabled: the
	// rest of the tree keeps its windows, and bridges disabled elsewhere
	// stay disabled.
	down_read(&pci_bus_sem);
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list)
		if (dev->subordinate)
			pci_bus_size_bridges(dev->subordinate);
	up_read(&pci_bus_sem);
	// Windows are placed and bridges enabled before the devices are added, since adding a device
	// can bind its driver at once, and the driver expects its resources to be usable.
	pci_bus_assign_resources(bus);
	pci_enable_bridges(bus);
	pci_bus_add_devices(bus);
	return max;
}

// The highest bus number in use below a bus: its own range end, or that of
// any bus behind it.
extern "C" unsigned char pci_bus_max_busnr(pci_bus *bus)
{
	unsigned char max = bus->subordinate;
	pci_bus *child;
	list_for_each_entry(child, &bus->children, node) {
		unsigned char n = pci_bus_max_busnr(child);
		if (n > max)
			max = n;
	}
	return max;
}
