// x86 PCI start-up: the "pci=" items of the architecture, the root buses
// and the survey of what firmware assigned, and the hooks the core calls.
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/io_apic.h"
#include "vorix/acpi.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "arch/x86/pci/pci_x86.h"


// Option strings and machine tables set flags here that steer the rest of x86 PCI start-up.
// pci_subsys_init finds the root buses and claims the addresses that firmware assigned;
// pcibios_assign_resources, at the later fs initcall level, has addresses found for what is left.
// The two stages pass state through the resources: a claimed one has a parent, and a device BAR
// whose claim failed is moved to start 0 so that it is assigned anew. The remaining functions are
// hooks for scanning buses, enabling devices, bus mastering and aligning ports.
extern "C" int pci_early_dump_regs;
extern "C" unsigned int pcibios_irq_mask;

int pci_routeirq;
// Highest bus number to probe for peer buses, set by lastbus=. At -1 or 0 that probing is skipped.
int pcibios_last_bus = -1;
// Nonzero once the root buses are scanned, which keeps pci_subsys_init from scanning bus 0 itself.
int pcibios_scanned;
// 0 is undecided, 1 refused by option, 2 requested by option, 3 chosen from the machine table.
// pcibios_init sorts from 2 upwards.
int pci_bf_sort;
// Ceiling that pcibios_set_master applies to latency timers.
unsigned int pcibios_max_latency = 255;
static pci_bus *pci_root_bus;
// Interrupt routing hooks; either may be null, so callers test them first.
int (*pcibios_enable_irq)(pci_dev *dev);
void (*pcibios_disable_irq)(pci_dev *dev);

// Machines whose firmware numbers the devices breadth-first: the sort
// keeps their order unless an option chose already.
static int __init set_bf_sort(const dmi_system_id *d)
{
	if (pci_bf_sort == 0) {
		pci_bf_sort = 3;
		printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", d->ident);
	}
	return 0;
}

// Sets the flag that pcibios_align_resource reads; a bus whose bridge has its ISA bit set is still
// aligned.
static int __init can_skip_ioresource_align(const dmi_system_id *d)
{
	pci_probe |= PCI_CAN_SKIP_ISA_ALIGN;
	printk(KERN_INFO "PCI: %s detected, can skip ISA alignment\n", d->ident);
	return 0;
}

// The vendor and product are joined by literal concatenation into the text that set_bf_sort
// prints, so both arguments must be string literals.
#define BF_SORT(vendor, product) \
	{set_bf_sort, vendor " " product, {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}, nullptr}
static const dmi_system_id __initconst pciprobe_dmi_table[] = {
	BF_SORT("Dell", "PowerEdge 1950"), BF_SORT("Dell", "PowerEdge 1955"), BF_SORT("Dell", "PowerEdge 2900"),
	BF_SORT("Dell", "PowerEdge 2950"), BF_SORT("Dell", "PowerEdge R900"), BF_SORT("HP", "ProLiant BL20p G3"),
	BF_SORT("HP", "ProLiant BL20p G4"), BF_SORT("HP", "ProLiant BL30p G1"), BF_SORT("HP", "ProLiant BL25p G1"),
	BF_SORT("HP", "ProLiant BL35p G1"), BF_SORT("HP", "ProLiant BL45p G1"), BF_SORT("HP", "ProLiant BL45p G2"),
	BF_SORT("HP", "ProLiant BL460c G1"), BF_SORT("HP", "ProLiant BL465c G1"), BF_SORT("HP", "ProLiant BL480c G1"),
	BF_SORT("HP", "ProLiant BL685c G1"), BF_SORT("HP", "ProLiant DL360"), BF_SORT("HP", "ProLiant DL380"),
	BF_SORT("HP", "ProLiant DL385 G2"), BF_SORT("HP", "ProLiant DL585 G2"),
	{},
};

#define SKIP_ALIGN(product)                                                                                  \
	{can_skip_ioresource_align, "IBM System " product,                                                    \
	 {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, product)}, nullptr}
static const dmi_system_id __initconst can_skip_pciprobe_dmi_table[] = {
	SKIP_ALIGN("x3800"), SKIP_ALIGN("x3850"), SKIP_ALIGN("x3950"),
	{},
};

// pci_arch_init calls this ahead of pcibios_init, which acts on pci_bf_sort.
extern "C" void __init pci_dmi_probe_lists(void)
{
	(void)dmi_check_system(pciprobe_dmi_table);
	(void)dmi_check_system(can_skip_pciprobe_dmi_table);
}

// Base 0 takes the radix from the prefix: 0x1f is 31 and 010 is 8. On malformed text it returns
// false, and the callers keep the old setting.
static bool take_number(const char *s, unsigned long *v) { return !strict_strtoul(s, 0, v); }

// Handles one item. Null means that it was consumed; an unknown item is returned unchanged so that
// the caller can deal with it. Order matters: off, conf1 and conf2 assign pci_probe outright and
// wipe the flags of earlier items, while the others add or clear single bits.
extern "C" char *pcibios_setup(char *str)
{
	unsigned long v;
	if (!strcmp(str, "off")) {
		// With no probe bits left, pci_direct_probe tries neither port mechanism and
		// early_pci_allowed answers no.
		pci_probe = 0;
		return nullptr;
	} else if (!strcmp(str, "bfsort")) {
		pci_bf_sort = 2;
		return nullptr;
	} else if (!strcmp(str, "nobfsort")) {
		pci_bf_sort = 1;
		return nullptr;
	} else if (!strcmp(str, "conf1")) {
		// Leaves a single mechanism, drops MMCONFIG, and makes pci_sanity_check accept the choice
		// without scanning bus 0.
		pci_probe = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
		return nullptr;
	} else if (!strcmp(str, "conf2")) {
		pci_probe = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
		return nullptr;
	} else if (!strcmp(str, "nommconf")) {
		pci_probe &= ~PCI_PROBE_MMCONF;
		return nullptr;
	} else if (!strcmp(str, "check_enable_amd_mmconf")) {
		pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
		return nullptr;
	} else if (!strcmp(str, "noacpi")) {
		acpi_noirq = 1;
		return nullptr;
	} else if (!strcmp(str, "noearly")) {
		pci_probe |= PCI_PROBE_NOEARLY;
		return nullptr;
	} else if (!strcmp(str, "usepirqmask")) {
		pci_probe |= PCI_USE_PIRQ_MASK;
		return nullptr;
	} else if (!strncmp(str, "irqmask=", 8)) {
		if (take_number(str + 8, &v))
			pcibios_irq_mask = (unsigned int)v;
		return nullptr;
	} else if (!strncmp(str, "lastbus=", 8)) {
		if (take_number(str + 8, &v))
			pcibios_last_bus = (int)v;
		return nullptr;
	} else if (!strcmp(str, "rom")) {
		pci_probe |= PCI_ASSIGN_ROMS;
		return nullptr;
	} else if (!strcmp(str, "norom")) {
		pci_probe |= PCI_NOASSIGN_ROMS;
		return nullptr;
	} else if (!strcmp(str, "assign-busses")) {
		pci_probe |= PCI_ASSIGN_ALL_BUSSES;
		return nullptr;
	} else if (!strcmp(str, "use_crs")) {
		pci_probe |= PCI_USE__CRS;
		return nullptr;
	} else if (!strcmp(str, "earlydump")) {
		pci_early_dump_regs = 1;
		return nullptr;
	} else if (!strcmp(str, "routeirq")) {
		pci_routeirq = 1;
		return nullptr;
	} else if (!strcmp(str, "skip_isa_align")) {
		pci_probe |= PCI_CAN_SKIP_ISA_ALIGN;
		return nullptr;
	} else if (!strcmp(str, "noioapicquirk")) {
		noioapicquirk = 1;
		return nullptr;
	} else if (!strcmp(str, "ioapicreroute")) {
		// A value of -1 is final: neither of the two reroute options changes it.
		if (noioapicreroute != -1)
			noioapicreroute = 0;
		return nullptr;
	} else if (!strcmp(str, "noioapicreroute")) {
		if (noioapicreroute != -1)
			noioapicreroute = 1;
		return nullptr;
	}
	return str;
}

extern "C" int pcibios_assign_all_busses(void) { return (pci_probe & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0; }

extern "C" void pcibios_fixup_bus(pci_bus *b)
{
	// Only a root bus has no parent, so only there may the windows read from the northbridge
	// replace the defaults.
	if (!b->parent)
		x86_pci_root_bus_res_quirks(b);
	pci_read_bridge_bases(b);
	if (pci_probe & PCI_NOASSIGN_ROMS) {
		pci_dev *dev;
		list_for_each_entry(dev, &b->devices, bus_list) {
			resource *r = &dev->resource[PCI_ROM_RESOURCE];
			// A ROM that is claimed or has an address from firmware is kept. The others lose their
			// flags, so pcibios_assign_resources passes over them.
			if (r->parent || r->start)
				continue;
			r->start = r->end = 0;
			r->flags = 0;
		}
	}
}

// Scans a root bus and adds its devices. The sysdata must live as long as the bus, so it is freed
// here only when the scan fails. Null is returned for a failed allocation or scan.
static pci_bus *pci_scan_bus_on_node(int busno, const pci_ops *ops, int node)
{
	auto *sd = (pci_sysdata *)kzalloc(sizeof(pci_sysdata), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busno);
		return nullptr;
	}
	sd->node = node;
	pci_bus *bus = pci_scan_bus_parented(nullptr, busno, ops, sd);
	if (!bus)
		kfree(sd);
	else
		pci_bus_add_devices(bus);
	return bus;
}

// Node -1 means no particular NUMA node.
extern "C" pci_bus *pci_scan_bus_with_sysdata(int busno) { return pci_scan_bus_on_node(busno, &pci_root_ops, -1); }

// x86 adds no files of its own to a device's sysfs directory.
extern "C" int pcibios_add_platform_entries(pci_dev *) { return 0; }

// A root bus that is already known is returned as it is, so a repeated call does not scan twice.
// Unlike pci_scan_bus_on_node, this leaves adding the devices to the caller.
extern "C" pci_bus *pcibios_scan_root(int busnum)
{
	pci_bus *bus = nullptr;
	while ((bus = pci_find_next_bus(bus)) != nullptr)
		if (bus->number == busnum)
			return bus;
	auto *sd = (pci_sysdata *)kzalloc(sizeof(pci_sysdata), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, not probing PCI bus %02x\n", busnum);
		return nullptr;
	}
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnum);
	bus = pci_scan_bus_parented(nullptr, busnum, &pci_root_ops, sd);
	if (!bus)
		kfree(sd);
	return bus;
}

// Looks for a peer bus that no bridge led to. The first device that answers is enough to have the
// whole bus scanned; a bus already known is left alone.
extern "C" void pcibios_scan_specific_bus(int busn)
{
	if (pci_find_bus(0, busn))
		return;
	// Steps of eight try function 0 of each of the 32 slots, which a PCI device must implement.
	for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
		u32 l;
		if (!raw_pci_read(0, (unsigned)busn, devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 && l != 0xffff) {
			printk(KERN_INFO "PCI: Discovered peer bus %02x\n", busn);
			pci_scan_bus_on_node(busn, &pci_root_ops, 0);
			return;
		}
	}
}

// ---- Survey and assignment ----

static void pcibios_allocate_bus_resources(list_head *bus_list)
{
	pci_bus *bus;
	// A bus is handled before its children, because a bridge window must be in the tree before
	// anything behind it can be claimed inside it.
	list_for_each_entry(bus, bus_list, node) {
		// A root bus has no bridge device of its own, so there is nothing to claim for it.
		pci_dev *dev = bus->self;
		if (dev) {
			for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
				resource *r = &dev->resource[idx];
				if (!r->flags)
					continue;
				if (!r->start || pci_claim_resource(dev, idx) < 0) {
					printk(KERN_INFO "pci %s: BAR %d: can't allocate resource\n", pci_name(dev), idx);
					// Clearing the flags disables the window, so that nothing behind the bridge is
					// placed in a range it does not hold.
					r->flags = 0;
				}
			}
		}
		pcibios_allocate_bus_resources(&bus->children);
	}
}

// Claims the BARs that firmware assigned. Pass 0 takes those whose decoding is enabled, pass 1 the
// disabled ones, so an address in use wins over one that is merely written down.
static void pcibios_allocate_resources(int pass)
{
	pci_dev *dev = nullptr;
	// pci_get_device drops the reference on the device passed in and takes one on the device
	// returned, so running the loop to null leaves none held.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		u16 command;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		for (int idx = 0; idx < PCI_ROM_RESOURCE; idx++) {
			resource *r = &dev->resource[idx];
			if (r->parent || !r->start)
				continue;
			// I/O and memory decoding have separate enable bits, so the BARs of one device can
			// fall into different passes.
			int disabled = (r->flags & IORESOURCE_IO) ? !(command & PCI_COMMAND_IO)
								 : !(command & PCI_COMMAND_MEMORY);
			if (pass == disabled) {
				printk(KERN_DEBUG "pci %s: BAR %d: reserving %pR (d=%d, p=%d)\n", pci_name(dev), idx, r,
				       disabled, pass);
				if (pci_claim_resource(dev, idx) < 0) {
					printk(KERN_INFO "pci %s: BAR %d: can't allocate resource\n", pci_name(dev), idx);
					// Keeps the size and gives up the address: [0xf0000000, 0xf000ffff] becomes
					// [0, 0xffff]. The end must be changed first, while start still holds the old
					// base.
					r->end -= r->start;
					r->start = 0;
				}
			}
		}
		// One pass is enough to switch the ROMs off. The resource keeps its address, which
		// pcibios_assign_resources may claim later.
		if (!pass) {
			resource *r = &dev->resource[PCI_ROM_RESOURCE];
			if (r->flags & IORESOURCE_ROM_ENABLE) {
				r->flags &= ~IORESOURCE_ROM_ENABLE;
				u32 reg;
				pci_read_config_dword(dev, dev->rom_base_reg, &reg);
				// Only the enable bit changes; the address held in the same register stays.
				pci_write_config_dword(dev, dev->rom_base_reg, reg & ~(u32)PCI_ROM_ADDRESS_ENABLE);
			}
		}
	}
}

// The order sets the priority: bridge windows, enabled BARs, then disabled BARs. The e820 and I/O
// APIC entries come last, so they do not take ranges ahead of the devices.
extern "C" void pcibios_resource_survey(void)
{
	printk(KERN_DEBUG "PCI: Allocating resources\n");
	pcibios_allocate_bus_resources(&pci_root_buses);
	pcibios_allocate_resources(0);
	pcibios_allocate_resources(1);
	e820_reserve_resources_late();
	ioapic_insert_resources();
}

// Unless pci=rom was given, ROMs first try to keep their firmware addresses; those that clash are
// reset to start 0. The general assignment must follow, since it works around whatever was
// claimed.
static int __init pcibios_assign_resources(void)
{
	if (!(pci_probe & PCI_ASSIGN_ROMS)) {
		pci_dev *dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
			resource *r = &dev->resource[PCI_ROM_RESOURCE];
			if (!r->flags || !r->start || r->parent)
				continue;
			if (pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
				r->end -= r->start;
				r->start = 0;
			}
		}
	}
	pci_assign_unassigned_resources();
	return 0;
}
fs_initcall(pcibios_assign_resources);

// Moves only the start of an I/O resource; memory resources pass through unchanged.
extern "C" void pcibios_align_resource(void *data, resource *res, resource_size_t size, resource_size_t align)
{
	(void)size;
	(void)align;
	auto *dev = (pci_dev *)data;
	if (!(res->flags & IORESOURCE_IO))
		return;
	if ((pci_probe & PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA))
		return;
	resource_size_t start = res->start;
	// Old ISA cards decode just ten address bits, so ports with bit 8 or 9 set may be aliases of
	// theirs. A start of 0x1100 moves up to 0x1400, while 0x1080 stays because 0x1080 & 0x300 is
	// 0.
	if (start & 0x300)
		res->start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
}

extern "C" void pcibios_set_master(pci_dev *dev)
{
	u8 lat;
	pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	// With the default ceiling of 255, a timer of 0 becomes 64 and one of 32 is left without a
	// write. With a ceiling of 40, 0 becomes 40 and so does 100.
	if (lat < 16)
		lat = (64 <= pcibios_max_latency) ? 64 : (u8)pcibios_max_latency;
	else if (lat > pcibios_max_latency)
		lat = (u8)pcibios_max_latency;
	else
		return;
	printk(KERN_DEBUG "pci %s: setting latency timer to %d\n", pci_name(dev), lat);
	pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

extern "C" int pcibios_enable_device(pci_dev *dev, int mask)
{
	int err = pci_enable_resources(dev, mask);
	if (err < 0)
		return err;
	// A device using MSI or MSI-X does not signal through its interrupt pin, so no pin is routed
	// for it.
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_enable_irq)
		return pcibios_enable_irq(dev);
	return 0;
}

// No platform way to hold a PCI Express link in reset.
extern "C" int pcibios_set_pcie_reset_state(pci_dev *, enum pcie_reset_state) { return -EINVAL; }

// Uses the same MSI test as pcibios_enable_device, so a pin is released only for devices that are
// not using messages.
extern "C" void pcibios_disable_device(pci_dev *dev)
{
	if (!dev->msi_enabled && !dev->msix_enabled && pcibios_disable_irq)
		pcibios_disable_irq(dev);
}

static void pcibios_init(void)
{
	if (!raw_pci_ops) {
		printk(KERN_WARNING "PCI: System does not support PCI\n");
		return;
	}
	// The size is counted in four-byte words, hence the shift: 32 bytes become 8, 64 become 16 and
	// 128 become 32.
	pci_cache_line_size = 32 >> 2;
	if (boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family >= 6)
		pci_cache_line_size = 64 >> 2;
	else if (boot_cpu_data.family > 6 && boot_cpu_data.vendor == X86_VENDOR_INTEL)
		pci_cache_line_size = 128 >> 2;
	// The buses must have been scanned by now, because the survey walks the buses and devices
	// already found.
	pcibios_resource_survey();
	if (pci_bf_sort >= 2)
		pci_sort_breadthfirst();
}

static int __init pci_subsys_init(void)
{
	// ACPI, started first, put in its interrupt hooks and scanned its
	// root bridges: the legacy scan and routing table are not needed.
	if (!pcibios_scanned && !acpi_noirq && pcibios_enable_irq) {
		printk(KERN_INFO "PCI: Using ACPI for IRQ routing\n");
		// Marks the scan as done, so the test further down does not scan bus 0 again.
		pcibios_scanned++;
		if (pci_routeirq) {
			printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
			pci_dev *dev = nullptr;
			while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
				(void)pcibios_enable_irq(dev);
		}
	}
	if (!raw_pci_ops) {
		printk("PCI: System does not support PCI\n");
	} else {
		if (!pcibios_scanned++) {
			printk("PCI: Probing PCI hardware\n");
			pci_root_bus = pcibios_scan_root(0);
			if (pci_root_bus)
				pci_bus_add_devices(pci_root_bus);
		}
		// Runs after an ACPI scan too. Starting at 0 is fine, because pcibios_scan_specific_bus
		// returns at once for a known bus.
		if (pcibios_last_bus > 0 && pcibios_last_bus < 256)
			for (int busn = 0; busn <= pcibios_last_bus; busn++)
				pcibios_scan_specific_bus(busn);
		pcibios_irq_init();
	}
	pcibios_init();
	return 0;
}
subsys_initcall(pci_subsys_init);
