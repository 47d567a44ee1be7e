// A driver's services on real functions: the edu device behind a PCI
// Express root port (the only function below it) and the q35 machine's
// PCI Express network function, which has no driver here. Region requests
// exclusive and selected, the mapped BAR, DMA limits, MWI, the read
// request, swizzling through the root port, the secondary bus reset with
// and without the saved state, and a power round trip to the sleep state.
#include "vorix/iomap.h"
#include "vorix/io.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "drivers/pci/pci.h"
#include "arch/x86/pci/pci_x86.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/bottom_half.h"
#include "vorix/dma-mapping.h"
#include "vorix/acpi.h"
#include "acpi/acpi_link.h"

// The innermost range that starts at start: a request sits below the
// bridge window and the BAR's own resource that start there too.
static resource *find_child(resource *parent, resource_size_t start)
{
	for (resource *r = parent->child; r; r = r->sibling) {
		if (r->start <= start && start <= r->end) {
			resource *d = find_child(r, start);
			return d ? d : r->start == start ? r : nullptr;
		}
	}
	return nullptr;
}

static u32 bar0(pci_dev *dev)
{
	u32 v;
	pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &v);
	return v & ~0xfu;
}

KTEST_THREADED(pci_device_services)
{
	pci_dev *edu = pci_get_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, nullptr);
	if (edu && pci_is_root_bus(edu->bus)) {
		pci_dev_put(edu);
		edu = nullptr;
	}
	if (!edu)
		KTEST_SKIP("no edu device (boot with -device edu behind a root port)");
	pci_dev *port = edu->bus->self;
	KEXPECT(port && pci_is_root_bus(port->bus));
	KEXPECT(pci_enable_device(edu) == 0);
	resource_size_t start = pci_resource_start(edu, 0);

	// Regions: a selected exclusive request, refused twice, released.
	KEXPECT(pci_request_selected_regions_exclusive(edu, 1 << 0, "pcisvc-once") == 0);
	resource *r = find_child(&iomem_resource, start);
	KEXPECT(r && (r->flags & IORESOURCE_EXCLUSIVE) && r->end == pci_resource_end(edu, 0));
	KEXPECT(pci_request_region(edu, 0, "pcisvc-twice") == -EBUSY);
	KEXPECT(pci_request_regions(edu, "pcisvc-twice") == -EBUSY);
	pci_release_selected_regions(edu, 1 << 0);
	r = find_child(&iomem_resource, start);
	KEXPECT(r && r->name && strcmp(r->name, "pcisvc-once") != 0);
	KEXPECT(pci_request_region(edu, 0, "pcisvc-plain") == 0);
	r = find_child(&iomem_resource, start);
	KEXPECT(r && !(r->flags & IORESOURCE_EXCLUSIVE));
	pci_release_region(edu, 0);
	// Held for user space to see in /proc/iomem.
	KEXPECT(pci_request_regions_exclusive(edu, "pcisvc") == 0);

	// The mapped BAR answers with the device's identification.
	void *regs = pci_ioremap_bar(edu, 0);
	KEXPECT(regs && (ioread32(regs) & 0xff) == 0xed);
	iounmap(regs);
	KEXPECT(pci_ioremap_bar(edu, 1) == nullptr);

	KEXPECT(pci_set_dma_max_seg_size(edu, 1 << 20) == 0 && edu->dev.dma_parms->max_segment_size == 1 << 20);
	KEXPECT(pci_set_dma_seg_boundary(edu, 0xffff) == 0 && edu->dev.dma_parms->segment_boundary_mask == 0xffff);

	// MWI: the cache-line register takes the processor's line.
	KEXPECT(pci_set_mwi(edu) == 0);
	u8 cls;
	pci_read_config_byte(edu, PCI_CACHE_LINE_SIZE, &cls);
	KEXPECT(cls && cls % pci_cache_line_size == 0);
	u16 cmd;
	pci_read_config_word(edu, PCI_COMMAND, &cmd);
	printk(KERN_INFO "pcisvc: edu cache line %u words, MWI bit %d\n", cls, !!(cmd & PCI_COMMAND_INVALIDATE));
	pci_clear_mwi(edu);

	// Slot 0 below the port: the pin stays, the port's slot is the root's.
	pci_dev *bridge = nullptr;
	int pin = pci_get_interrupt_pin(edu, &bridge);
	KEXPECT(pin == edu->pin && bridge == port);
	u8 p = edu->pin;
	KEXPECT(pci_common_swizzle(edu, &p) == PCI_SLOT(port->devfn) && p == edu->pin);

	// The only function below its port gets a secondary bus reset, which
	// clears its BARs; the full reset puts the saved header back.
	KEXPECT(pci_probe_reset_function(edu) == 0);
	u32 before = bar0(edu);
	KEXPECT(before == (u32)start);
	KEXPECT(pci_save_state(edu) == 0);
	KEXPECT(__pci_reset_function(edu) == 0);
	KEXPECT(bar0(edu) == 0);
	KEXPECT(pci_restore_state(edu) == 0);
	KEXPECT(bar0(edu) == before);
	KEXPECT(pci_reset_function(edu) == 0);
	KEXPECT(bar0(edu) == before);
	regs = pci_ioremap_bar(edu, 0);
	KEXPECT(regs && (ioread32(regs) & 0xff) == 0xed);
	iounmap(regs);
	KEXPECT(pci_set_pcie_reset_state(edu, pcie_warm_reset) == -EINVAL);
	KEXPECT(pci_reenable_device(edu) == 0);
	KEXPECT(pci_is_enabled(edu));

	// The PCI Express function: read request and a sleep round trip.
	pci_dev *nic = pci_get_class(0x020000, nullptr);
	if (nic && nic->is_pcie) {
		int rq = pcie_get_readrq(nic);
		KEXPECT(rq >= 128 && rq <= 4096);
		KEXPECT(pcie_set_readrq(nic, 96) == -EINVAL);
		KEXPECT(pcie_set_readrq(nic, 8192) == -EINVAL);
		KEXPECT(pcie_set_readrq(nic, 256) == 0);
		printk(KERN_INFO "pcisvc: read request %d, after setting 256: %d\n", rq, pcie_get_readrq(nic));
		KEXPECT(pcie_set_readrq(nic, rq) == 0);
		KEXPECT(pcix_get_mmrbc(nic) == -EINVAL);
		if (nic->pm_cap) {
			KEXPECT(pci_enable_wake(nic, PCI_D3hot, true) == -EINVAL);	/* not allowed to wake */
			KEXPECT(pci_target_state(nic) == PCI_D3hot);
			u32 nic_bar = bar0(nic);
			// The state kept is the one the function reports back.
			KEXPECT(pci_prepare_to_sleep(nic) == 0);
			u16 pmcsr;
			pci_read_config_word(nic, nic->pm_cap + PCI_PM_CTRL, &pmcsr);
			KEXPECT(nic->current_state == (pmcsr & PCI_PM_CTRL_STATE_MASK));
			printk(KERN_INFO "pcisvc: network function asleep in D%d\n", nic->current_state);
			KEXPECT(pci_back_from_sleep(nic) == 0);
			KEXPECT(nic->current_state == PCI_D0);
			KEXPECT(bar0(nic) == nic_bar);
		}
		pci_dev_put(nic);
	} else {
		printk(KERN_INFO "pcisvc: no PCI Express network function\n");
	}
	pci_dev_put(edu);
}

// Lookups without references, the bus numbers below the root, and removing
// what sits behind a root port (the bus stays) before a rescan brings it
// back without touching a second root port.
KTEST_THREADED(pci_bus_lookup_and_removal)
{
	pci_dev *edu = pci_get_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, nullptr);
	if (edu && pci_is_root_bus(edu->bus)) {
		pci_dev_put(edu);
		edu = nullptr;
	}
	if (!edu)
		KTEST_SKIP("no edu device (boot with -device edu behind a root port)");
	pci_dev *port = edu->bus->self;
	pci_bus *root = port->bus;
	KEXPECT(no_pci_devices() == 0);
	int refs = atomic_read(&edu->dev.kobj.kref.refcount);
	KEXPECT(pci_find_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, nullptr) == edu);
	KEXPECT(atomic_read(&edu->dev.kobj.kref.refcount) == refs);
	KEXPECT(pci_find_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, edu) == nullptr);
	KEXPECT(atomic_read(&edu->dev.kobj.kref.refcount) == refs);
	KEXPECT(pci_bus_max_busnr(edu->bus) == edu->bus->subordinate);
	KEXPECT(pci_bus_max_busnr(root) >= edu->bus->number);
	unsigned char highest = 0;
	pci_bus *b;
	list_for_each_entry(b, &root->children, node)
		if (b->subordinate > highest)
			highest = b->subordinate;
	KEXPECT(pci_bus_max_busnr(root) == (highest > root->subordinate ? highest : root->subordinate));
	// With the root's own range end cut back, the buses below still count.
	unsigned char saved = root->subordinate;
	root->subordinate = root->number;
	KEXPECT(pci_bus_max_busnr(root) == highest && highest >= edu->bus->number);
	root->subordinate = saved;
	pci_dev_put(edu);

	pci_bus *behind = port->subordinate;
	pci_remove_behind_bridge(port);
	KEXPECT(list_empty(&behind->devices));
	KEXPECT(port->subordinate == behind);
	KEXPECT(pci_find_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, nullptr) == nullptr);

	// A second root port, disabled for the rescan: the rescan of the bus
	// behind the first port leaves it alone.
	pci_dev *other = nullptr;
	list_for_each_entry(b, &root->children, node)
		if (b->self && b->self != port && pci_is_enabled(b->self))
			other = b->self;
	KEXPECT(other);
	int other_cnt = 0;
	bool other_master = other && other->is_busmaster;
	while (other && pci_is_enabled(other)) {
		pci_disable_device(other);
		other_cnt++;
	}
	pci_rescan_bus(behind);
	edu = pci_get_device(PCI_VENDOR_ID_QEMU, PCI_DEVICE_ID_QEMU_EDU, nullptr);
	KEXPECT(edu && edu->bus == behind);
	pci_dev_put(edu);
	if (other) {
		KEXPECT(!pci_is_enabled(other) && !other->is_busmaster);
		while (other_cnt--)
			KEXPECT(pci_enable_device(other) == 0);
		if (other_master)
			pci_set_master(other);
	}
}

// A port mechanism that shows nothing on bus 0 is still believed when the
// firmware is dated after 2000 (QEMU's is).
static int empty_bus_read(unsigned int, unsigned int, unsigned int, int, int, u32 *value)
{
	*value = 0xffff;
	return 0;
}
static int empty_bus_write(unsigned int, unsigned int, unsigned int, int, int, u32) { return 0; }

KTEST(pci_sanity_check_trusts_recent_firmware)
{
	int year;
	if (!dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) || year <= 2000)
		KTEST_SKIP("firmware not dated after 2000");
	const raw_cfg_ops empty = {.read = empty_bus_read, .write = empty_bus_write};
	KEXPECT(pci_sanity_check(&empty) == 1);
}

// The lookups that may sleep still answer from interrupt context, but each
// says where it was called wrongly. Named only: the warnings would fail a
// whole run.
KTEST(pci_lookups_warn_in_interrupt_context)
{
	if (!strstr(saved_command_line, "ktest=pci_lookups_warn_in_interrupt_context"))
		KTEST_SKIP("leaves warnings: runs only when named");
	pci_bus *root = pci_find_next_bus(nullptr);
	if (!root)
		KTEST_SKIP("no PCI bus");
	static const pci_device_id none[] = {{0xfffe, 0xfffe, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
	local_bh_disable();
	pci_bus *again = pci_find_next_bus(nullptr);
	pci_dev *host = pci_get_slot(root, 0);
	int present = pci_dev_present(none);
	local_bh_enable();
	KEXPECT(again == root);
	KEXPECT(host != nullptr);
	KEXPECT(present == 0);
	pci_dev_put(host);
}

// The masks a function may take are the platform's to decide: below 24
// bits nothing is served, and with dual-address cycles forbidden no mask
// above 32 bits is.
KTEST(pci_dma_masks_follow_the_platform)
{
	pci_dev *dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	if (!dev)
		KTEST_SKIP("no PCI function");
	u64 saved = dev->dma_mask, saved_coherent = dev->dev.coherent_dma_mask;
	int saved_forbid = forbid_dac;
	const struct {
		int forbid;
		u64 mask;
		int result;
	} rows[] = {
		{0, DMA_BIT_MASK(64), 0}, {0, DMA_BIT_MASK(32), 0}, {0, DMA_BIT_MASK(20), -EIO},
		{1, DMA_BIT_MASK(64), -EIO}, {1, DMA_BIT_MASK(32), 0},
	};
	for (const auto &r : rows) {
		forbid_dac = r.forbid;
		dev->dma_mask = dev->dev.coherent_dma_mask = 0x1234;
		KEXPECT(pci_set_dma_mask(dev, r.mask) == r.result);
		KEXPECT(dev->dma_mask == (r.result ? 0x1234 : r.mask));
		KEXPECT(pci_set_consistent_dma_mask(dev, r.mask) == r.result);
		KEXPECT(dev->dev.coherent_dma_mask == (r.result ? 0x1234 : r.mask));
	}
	forbid_dac = saved_forbid;
	dev->dma_mask = saved;
	dev->dev.coherent_dma_mask = saved_coherent;
	pci_dev_put(dev);
}

extern "C" void pcibios_align_resource(void *data, resource *res, resource_size_t size, resource_size_t align);

// I/O starts step over the ISA aliases (bits 8-9) unless the option lets a
// bus that forwards no ISA cycles skip that, a root bus included; memory
// is left alone.
KTEST(pci_io_alignment_avoids_isa_aliases)
{
	static pci_bus bus;
	static pci_dev dev;
	dev.bus = &bus;
	const unsigned int saved_probe = pci_probe;
	const struct {
		bool skip;
		u16 bridge_ctl;
		unsigned long flags;
		resource_size_t start, want;
	} rows[] = {
		{false, PCI_BRIDGE_CTL_ISA, IORESOURCE_IO, 0x1100, 0x1400},
		{false, 0, IORESOURCE_IO, 0x1100, 0x1400},
		{true, PCI_BRIDGE_CTL_ISA, IORESOURCE_IO, 0x1100, 0x1400},
		{true, 0, IORESOURCE_IO, 0x1100, 0x1100},
		{false, 0, IORESOURCE_IO, 0x1040, 0x1040},
		{false, 0, IORESOURCE_MEM, 0x1100, 0x1100},
	};
	for (const auto &r : rows) {
		bus.bridge_ctl = r.bridge_ctl;
		pci_probe = r.skip ? saved_probe | PCI_CAN_SKIP_ISA_ALIGN : saved_probe & ~PCI_CAN_SKIP_ISA_ALIGN;
		resource res{};
		res.start = r.start;
		res.end = r.start + 0xf;
		res.flags = r.flags;
		pcibios_align_resource(&dev, &res, 0x10, 0x10);
		KEXPECT(res.start == r.want);
	}
	pci_probe = saved_probe;
}

extern "C" void pcibios_penalize_isa_irq(int irq, int active);

// A line an ISA PnP device uses or may use weighs on the router that is in
// charge: the ACPI link driver's penalties when ACPI routes interrupts.
KTEST(pci_isa_penalties_reach_the_acpi_links)
{
	if (acpi_noirq)
		KTEST_SKIP("ACPI does not route interrupts");
	const int before = acpi_irq_penalty[7];
	pcibios_penalize_isa_irq(7, 1);
	const int used = acpi_irq_penalty[7] - before;
	pcibios_penalize_isa_irq(7, 0);
	const int possible = acpi_irq_penalty[7] - before - used;
	KEXPECT(used > possible && possible > 0);
	acpi_irq_penalty[7] = before;
}

extern "C" int pcibios_lookup_irq(pci_dev *dev, int assign);

// Two functions on one routing-table link (INT A of one slot): looking one
// up gives both its line and names the other as sharing it, though
// firmware had given them that line already.
KTEST(pci_pirq_link_shared_by_two_functions)
{
	if (!strstr(saved_command_line, "ktest=pci_pirq_link_shared_by_two_functions"))
		KTEST_SKIP("needs the routing table and two functions on one link: runs only when named");
	pci_dev *a = pci_get_bus_and_slot(0, PCI_DEVFN(4, 0));
	pci_dev *b = pci_get_bus_and_slot(0, PCI_DEVFN(4, 1));
	KEXPECT(a && b);
	if (!a || !b)
		return;
	KEXPECT(pcibios_lookup_irq(a, 1) == 1);
	KEXPECT(a->irq != 0 && b->irq == a->irq);
	pr_info("pirq: %s and %s on IRQ %u\n", pci_name(a), pci_name(b), a->irq);
	pci_dev_put(a);
	pci_dev_put(b);
}

// A fixture tree on configuration space of our own, in a domain of its
// own: at each depth below the fixture's root one function answers
// at devfn 0 (a PCI bridge, or the endpoint at the bottom), whatever bus
// number the scan gives it. Its BARs and ROM size to nothing and its status
// register ignores writes, so the scan meets nothing but bus numbers.
#define FX_DEPTHS 6
static u8 fx_cfg[FX_DEPTHS][256];
static bool fx_present[FX_DEPTHS];

static u8 *fx_space(pci_bus *bus, unsigned int devfn)
{
	int depth = 0;
	for (pci_bus *b = bus; b->parent; b = b->parent)
		depth++;
	return devfn == 0 && depth < FX_DEPTHS && fx_present[depth] ? fx_cfg[depth] : nullptr;
}

static int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	u8 *cfg = fx_space(bus, devfn);
	u32 v = 0;
	for (int i = 0; i < size; i++)
		v |= (u32)(cfg ? cfg[where + i] : 0xff) << (8 * i);
	*val = v;
	return 0;
}

static int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	u8 *cfg = fx_space(bus, devfn);
	for (int i = 0; cfg && i < size; i++) {
		int reg = where + i;
		bool fixed = (reg >= PCI_STATUS && reg < PCI_STATUS + 2) ||
			     (reg >= PCI_ROM_ADDRESS && reg < PCI_ROM_ADDRESS + 4) ||
			     (reg >= PCI_ROM_ADDRESS1 && reg < PCI_ROM_ADDRESS1 + 4);
		if (!fixed)
			cfg[reg] = (u8)(val >> (8 * i));
	}
	return 0;
}

static const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

// Depths first..last-1 become unnumbered bridges, last the endpoint.
static void fx_build(int first, int last)
{
	for (int d = first; d < FX_DEPTHS; d++) {
		memset(fx_cfg[d], 0, sizeof(fx_cfg[d]));
		fx_present[d] = d <= last;
		if (d > last)
			continue;
		bool bridge = d < last;
		u32 id = 0x7e57u | (bridge ? 0x0b00u : 0x0e00u) << 16;
		memcpy(&fx_cfg[d][PCI_VENDOR_ID], &id, 4);
		fx_cfg[d][PCI_HEADER_TYPE] = bridge ? PCI_HEADER_TYPE_BRIDGE : PCI_HEADER_TYPE_NORMAL;
		fx_cfg[d][PCI_CLASS_DEVICE] = bridge ? 0x04 : 0x00;
		fx_cfg[d][PCI_CLASS_DEVICE + 1] = bridge ? 0x06 : 0xff;
	}
}

// Takes a fixture's root bus, emptied by the test, back off the list.
static void drop_fixture_root(ktest_state *__t, pci_bus *root)
{
	KEXPECT(list_empty(&root->devices) && list_empty(&root->children));
	down_write(&pci_bus_sem);
	list_del(&root->node);
	up_write(&pci_bus_sem);
	kfree(root);
}

// With bus numbers assigned by the kernel, a rescan leaves the bridges it
// already followed as they are, and a bridge hot-added in place of a
// removed one may need more numbers than the subtree it replaces: every
// bus above it must end at the new highest number, or the buses past the
// old end are out of reach of the bridges above.
KTEST(pci_renumbered_bridge_raises_the_buses_above)
{
	static pci_sysdata sd = {.domain = 0x7e57, .node = -1, .iommu = nullptr};
	auto *root = (pci_bus *)kzalloc(sizeof(pci_bus), GFP_KERNEL);
	KEXPECT(root);
	if (!root)
		return;
	INIT_LIST_HEAD(&root->node);
	INIT_LIST_HEAD(&root->children);
	INIT_LIST_HEAD(&root->devices);
	INIT_LIST_HEAD(&root->slots);
	root->ops = &fx_ops;
	root->sysdata = &sd;
	// Listed, so that bus numbers in use are found as on a real tree.
	down_write(&pci_bus_sem);
	list_add_tail(&root->node, &pci_root_buses);
	up_write(&pci_bus_sem);
	unsigned int saved_probe = pci_probe;
	pci_probe |= PCI_ASSIGN_ALL_BUSSES;

	// Root, bridges A, B, C, the endpoint on bus 3.
	fx_build(0, 3);
	root->subordinate = (unsigned char)pci_scan_child_bus(root);
	KEXPECT(root->subordinate == 3);
	pci_dev *a = list_empty(&root->devices) ? nullptr : list_first_entry(&root->devices, pci_dev, bus_list);
	KEXPECT(a && a->subordinate);
	if (!a || !a->subordinate)
		goto out;
	{
		pci_bus *bus1 = a->subordinate;
		KEXPECT(bus1->number == 1 && bus1->subordinate == 3 && fx_cfg[0][PCI_SUBORDINATE_BUS] == 3);
		pci_dev *b = pci_get_slot(bus1, 0);
		KEXPECT(b);
		pci_dev_put(b);

		// A rescan of bus 1 finds B already followed: its numbers and
		// the buses behind it stay as they are.
		pci_bus *bus2 = b ? b->subordinate : nullptr;
		KEXPECT(pci_scan_child_bus(bus1) == 3);
		KEXPECT(b && b->subordinate == bus2 && list_is_singular(&bus1->children));
		KEXPECT(fx_cfg[1][PCI_PRIMARY_BUS] == 1 && fx_cfg[1][PCI_SECONDARY_BUS] == 2 &&
			fx_cfg[1][PCI_SUBORDINATE_BUS] == 3);
		if (b)
			pci_remove_bus_device(b);
		KEXPECT(list_empty(&bus1->devices) && list_empty(&bus1->children));

		// B again, now with C and D behind it: buses 2 to 4. Scanned as
		// the hot-plug driver scans a new bridge, from the lowest free
		// number of bus 1's range.
		fx_build(1, 4);
		KEXPECT(pci_scan_slot(bus1, 0) == 1);
		b = pci_get_slot(bus1, 0);
		KEXPECT(b);
		pci_dev_put(b);
		if (!b)
			goto out;
		int max = 1;
		for (int pass = 0; pass < 2; pass++)
			max = pci_scan_bridge(bus1, b, max, pass);
		KEXPECT(max == 4);
		KEXPECT(b->subordinate && b->subordinate->number == 2 && b->subordinate->subordinate == 4);
		KEXPECT(fx_cfg[1][PCI_SECONDARY_BUS] == 2 && fx_cfg[1][PCI_SUBORDINATE_BUS] == 4);
		KEXPECT(bus1->subordinate == 4);
		KEXPECT(fx_cfg[0][PCI_SUBORDINATE_BUS] == 4);
		KEXPECT(pci_bus_max_busnr(root) == 4);
	}
out:
	pci_probe = saved_probe;
	if (a)
		pci_remove_bus_device(a);
	drop_fixture_root(__t, root);
}

// A root bus whose bus device the device model refuses (its name is taken
// in the bus class) is taken back whole: nothing of it stays in the list
// of root buses, which stays sound.
// Named only: the device model warns of the name it refuses.
KTEST(pci_root_bus_refused_by_the_device_model_is_undone)
{
	if (!strstr(saved_command_line, "ktest=pci_root_bus_refused_by_the_device_model_is_undone"))
		KTEST_SKIP("leaves a warning: runs only when named");
	static pci_sysdata sd = {.domain = 0x7e59, .node = -1, .iommu = nullptr};
	pci_bus *first = pci_create_bus(nullptr, 5, &fx_ops, &sd);
	KEXPECT(first);
	if (!first)
		return;
	// Out of the list the number looks free, but the first bus's device
	// still holds the name. The host bridge hangs below the first one so
	// that only the bus device's name collides.
	down_write(&pci_bus_sem);
	list_del(&first->node);
	up_write(&pci_bus_sem);
	KEXPECT(!pci_create_bus(first->bridge, 5, &fx_ops, &sd));
	KEXPECT(!pci_find_bus(0x7e59, 5));
	bool sound = true;
	int ours = 0;
	down_read(&pci_bus_sem);
	pci_bus *b;
	list_for_each_entry(b, &pci_root_buses, node) {
		if (b->node.next->prev != &b->node || b->node.prev->next != &b->node)
			sound = false;
		if (pci_domain_nr(b) == 0x7e59)
			ours++;
	}
	up_read(&pci_bus_sem);
	KEXPECT(sound && ours == 0);

	device *host = first->bridge;
	pci_remove_bus_affinity_files(first);
	device_unregister(&first->dev);
	device_unregister(host);
}

// A function the device model refuses (its name is taken) is reported and
// left out, and so is the bus behind it: nothing below a device that is
// not there may appear. Named only: the device model warns of the name.
KTEST(pci_function_refused_by_the_device_model_is_skipped)
{
	if (!strstr(saved_command_line, "ktest=pci_function_refused_by_the_device_model_is_skipped"))
		KTEST_SKIP("leaves a warning: runs only when named");
	static pci_sysdata sd = {.domain = 0x7e5a, .node = -1, .iommu = nullptr};
	auto *root = (pci_bus *)kzalloc(sizeof(pci_bus), GFP_KERNEL);
	auto *taken = (device *)kzalloc(sizeof(device), GFP_KERNEL);
	KEXPECT(root && taken);
	if (!root || !taken) {
		kfree(root);
		kfree(taken);
		return;
	}
	INIT_LIST_HEAD(&root->node);
	INIT_LIST_HEAD(&root->children);
	INIT_LIST_HEAD(&root->devices);
	INIT_LIST_HEAD(&root->slots);
	root->ops = &fx_ops;
	root->sysdata = &sd;
	down_write(&pci_bus_sem);
	list_add_tail(&root->node, &pci_root_buses);
	up_write(&pci_bus_sem);

	// A bridge on the root, the endpoint behind it.
	fx_build(0, 1);
	root->subordinate = (unsigned char)pci_scan_child_bus(root);
	pci_dev *a = list_empty(&root->devices) ? nullptr : list_first_entry(&root->devices, pci_dev, bus_list);
	KEXPECT(a && a->subordinate && !list_empty(&a->subordinate->devices));
	if (a && a->subordinate && !list_empty(&a->subordinate->devices)) {
		pci_dev *e = list_first_entry(&a->subordinate->devices, pci_dev, bus_list);
		device_initialize(taken);
		taken->release = (void (*)(device *))kfree;
		KEXPECT(dev_set_name(taken, "%s", pci_name(a)) == 0 && device_add(taken) == 0);
		pci_bus_add_devices(root);
		KEXPECT(!a->is_added && !a->subordinate->is_added && !e->is_added);
		device_unregister(taken);
		taken = nullptr;
	}
	if (taken)
		put_device(taken);
	if (a)
		pci_remove_bus_device(a);
	drop_fixture_root(__t, root);
}

// With bus numbers assigned by the kernel, a CardBus bridge gets the next
// number and keeps three more for the cards behind it, fewer when a bus
// already uses one of them; its latency timer is set for CardBus.
KTEST(pci_cardbus_bridge_reserves_bus_numbers)
{
	static pci_sysdata sd = {.domain = 0x7e5b, .node = -1, .iommu = nullptr};
	static const struct {
		int in_the_way;	/* number of a bus already there, or 0 */
		int end;
	} rows[] = {{0, 4}, {3, 2}};
	unsigned int saved_probe = pci_probe;
	pci_probe |= PCI_ASSIGN_ALL_BUSSES;
	for (const auto &r : rows) {
		auto *buses = (pci_bus *)kcalloc(2, sizeof(pci_bus), GFP_KERNEL);
		KEXPECT(buses);
		if (!buses)
			break;
		for (int i = 0; i < 2; i++) {
			pci_bus &b = buses[i];
			INIT_LIST_HEAD(&b.node);
			INIT_LIST_HEAD(&b.children);
			INIT_LIST_HEAD(&b.devices);
			INIT_LIST_HEAD(&b.slots);
			b.ops = &fx_ops;
			b.sysdata = &sd;
		}
		pci_bus *root = &buses[0], *other = &buses[1];
		other->number = other->secondary = (unsigned char)r.in_the_way;
		down_write(&pci_bus_sem);
		list_add_tail(&root->node, &pci_root_buses);
		if (r.in_the_way)
			list_add_tail(&other->node, &pci_root_buses);
		up_write(&pci_bus_sem);

		fx_build(0, 0);
		fx_cfg[0][PCI_HEADER_TYPE] = PCI_HEADER_TYPE_CARDBUS;
		fx_cfg[0][PCI_CLASS_DEVICE] = 0x07;
		fx_cfg[0][PCI_CLASS_DEVICE + 1] = 0x06;
		fx_cfg[0][PCI_SECONDARY_BUS] = 0x09;	/* firmware's numbers are not kept */
		fx_cfg[0][PCI_SUBORDINATE_BUS] = 0x09;
		KEXPECT(pci_scan_child_bus(root) == (unsigned int)r.end);
		pci_dev *cb = list_empty(&root->devices) ? nullptr
							  : list_first_entry(&root->devices, pci_dev, bus_list);
		KEXPECT(cb && cb->subordinate);
		if (cb && cb->subordinate) {
			pci_bus *child = cb->subordinate;
			KEXPECT(child->number == 1 && child->primary == 0 && child->subordinate == r.end);
			KEXPECT(strcmp(child->name, "PCI CardBus 7e5b:01") == 0);
		}
		KEXPECT(fx_cfg[0][PCI_PRIMARY_BUS] == 0 && fx_cfg[0][PCI_SECONDARY_BUS] == 1 &&
			fx_cfg[0][PCI_SUBORDINATE_BUS] == r.end && fx_cfg[0][PCI_SEC_LATENCY_TIMER] == 176);
		if (cb)
			pci_remove_bus_device(cb);
		down_write(&pci_bus_sem);
		list_del(&root->node);
		if (r.in_the_way)
			list_del(&other->node);
		up_write(&pci_bus_sem);
		kfree(buses);
	}
	pci_probe = saved_probe;
}
