// The x86 platform's own fix-up rows for the PCI core's phases.
#include "asm/io.h"
#include "vorix/dma-mapping.h"
#include "vorix/acpi_pmtmr.h"
#include "vorix/dmi.h"
#include "vorix/list.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/printk.h"
#include "arch/x86/pci/pci_x86.h"

// Adjusts device records and configuration registers for particular chips, which four tables pick
// out by vendor and device id. Most handlers stand alone: they test a class, a revision or a
// register value, then change only what differs. Two groups carry state between calls. The Toshiba
// pair saves a register word from the header table's row and writes it back from the enable
// table's row, while the ASPM quirk fills an array of offsets that its replacement bus accessors
// consult on later writes. The transparent-bridge, video and DAC handlers are listed under device
// 0xffff and so narrow the match by class themselves.
static void pci_fixup_piix4_acpi(pci_dev *d)
{
	// The PIIX4 ACPI function's interrupt is wired to line 9.
	d->irq = 9;
}

static void pci_fixup_transparent_bridge(pci_dev *dev)
{
	// The shift drops the programming interface byte, leaving base class and subclass. The id mask
	// accepts 0x2400 to 0x24ff, so 0x244e passes and 0x2500 does not.
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI && (dev->device & 0xff00) == 0x2400)
		dev->transparent = 1;
}

// The cap is one global, so a single listed chip lowers it to 32 for the whole system, not for
// that device alone.
static void pci_fixup_latency(pci_dev *) { pcibios_max_latency = 32; }

static void pci_fixup_ncr53c810(pci_dev *d)
{
	// Only a class of zero is replaced; a part that reports a class keeps it. The new value reads
	// as base class 01, subclass 00, interface 00, which is SCSI storage.
	if (!d->class_) {
		printk(KERN_WARNING "pci %s: Fixing NCR 53C810 class code\n", pci_name(d));
		d->class_ = 0x010000;
	}
}

static void pci_fixup_umc_ide(pci_dev *d)
{
	printk(KERN_WARNING "pci %s: Fixing base address flags\n", pci_name(d));
	// Regions 0 to 3 are the command and control blocks of an IDE function's two channels. The OR
	// keeps the other flag bits, and region 4 onwards is left alone.
	for (int i = 0; i < 4; i++)
		d->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}

// A fixed region keeps the address firmware gave it when resources are assigned.
static void pci_siemens_interrupt_controller(pci_dev *dev) { dev->resource[0].flags |= IORESOURCE_FIXED; }

static void pci_early_fixup_cyrix_5530(pci_dev *dev)
{
	u8 r;
	pci_read_config_byte(dev, 0x42, &r);
	// Clears bit 1 and keeps the other seven: 0x0f becomes 0x0d.
	r &= 0xfd;
	pci_write_config_byte(dev, 0x42, r);
}

static void pci_fixup_nforce2(pci_dev *dev)
{
	u32 val;
	pci_read_config_dword(dev, 0x6c, &val);
	// Bits 16 to 23 must hold 0x01. A value of 0x1F0FFF01 becomes 0x1F01FF01; a register that
	// already matches is neither written nor logged.
	if ((val & 0x00FF0000) != 0x00010000) {
		printk(KERN_WARNING "pci %s: nForce2 C1 Halt Disconnect fixup\n", pci_name(dev));
		pci_write_config_dword(dev, 0x6c, (val & 0xFF00FFFF) | 0x00010000);
	}
}

// The VGA device whose decoding is on, and to which every bridge above
// forwards VGA cycles, is the one firmware booted on.
static void pci_fixup_video(pci_dev *pdev)
{
	if ((pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
		return;
	// One bridge without VGA forwarding ends the search with no flag set, because legacy VGA
	// cycles then cannot reach this device. A bus may have no bridge device of its own, as a root
	// bus does, so self is tested before use.
	for (pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
		pci_dev *bridge = bus->self;
		if (bridge && (bridge->hdr_type == PCI_HEADER_TYPE_BRIDGE || bridge->hdr_type == PCI_HEADER_TYPE_CARDBUS)) {
			u16 config;
			pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config);
			if (!(config & PCI_BRIDGE_CTL_VGA))
				return;
		}
	}
	u16 config;
	pci_read_config_word(pdev, PCI_COMMAND, &config);
	// Either decoding bit is enough. The flag sends ROM users to the copy firmware left in low
	// memory, which belongs to the boot display, so no other device may carry it.
	if (config & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		pdev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
		printk(KERN_DEBUG "pci %s: Boot video device\n", pci_name(pdev));
	}
}


// The maker's FPGA: its two prefetchable regions (2 and 4) must fall in
// one 64-bit prefetchable window of the bridge above it, programmed
// before the core reads that bridge's windows.
static void pci_fixup_early_zemla_fpga(pci_dev *dev)
{
	// The return value is added to the index so that a BAR taking two slots has its upper half
	// skipped: a return of 1 at index 2 makes 4 the next BAR read.
	for (unsigned int i = 0; i < 6; i++)
		i += (unsigned int)__pci_read_base(dev, 0 /* type from the BAR */, &dev->resource[i], PCI_BASE_ADDRESS_0 + (i << 2));
	struct {
		int nr;
		const char *name;
	} shown[] = {{1, "zemla_local"}, {4, "zemla_cpp_mem"}, {2, "velk_mem"}};
	for (auto &r : shown) {
		const resource *res = &dev->resource[r.nr];
		// The end address is inclusive, hence the + 1: 0x1000 to 0x1fff is 0x1000 long. A region
		// with both ends zero is shown with length 0 rather than 1.
		unsigned long long len = (res->start || res->end) ? res->end - res->start + 1 : 0;
		printk(KERN_INFO "%s:%d: %s: start=%016llx len=%llx end=%016llx\n", __func__, __LINE__, r.name,
		       (unsigned long long)res->start, len, (unsigned long long)res->end);
	}
	pci_dev *bridge = dev->bus->self;
	// On a root bus there is no window to program, so the work ends with the log lines.
	if (!bridge)
		return;
	const resource *velk = &dev->resource[2], *cpp = &dev->resource[4];
	u64 base, limit;
	// The window runs from the start of the lower region to the end of the higher one, and takes
	// in any gap between them.
	if (velk->start <= cpp->start) {
		base = velk->start;
		limit = cpp->end;
	} else {
		base = cpp->start;
		limit = velk->end;
	}
	// The register keeps address bits 31 to 20 in its own bits 15 to 4, and the low 1 marks a
	// 64-bit window. A base of 0x3812300000 gives 0x1231 here and 0x38 for the upper half.
	u16 w = (u16)(((base >> 16) & 0xfff0) | 1);
	pci_write_config_word(bridge, PCI_PREF_MEMORY_BASE, w);
	printk(KERN_INFO "%s:%d: wrote 0x%X to my bridge @ PCI_PREF_MEMORY_BASE(0x%x)\n", __func__, __LINE__, w,
	       PCI_PREF_MEMORY_BASE);
	// The limit is packed the same way, and the bridge takes its low 20 bits as ones: 0x38323fffff
	// gives 0x3231 and still covers the last byte.
	w = (u16)(((limit >> 16) & 0xfff0) | 1);
	pci_write_config_word(bridge, PCI_PREF_MEMORY_LIMIT, w);
	printk(KERN_INFO "%s:%d: wrote 0x%X to my bridge @ PCI_PREF_MEMORY_LIMIT(0x%x)\n", __func__, __LINE__, w,
	       PCI_PREF_MEMORY_LIMIT);
	u32 d = (u32)(base >> 32);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, d);
	printk(KERN_INFO "%s:%d: wrote 0x%X to my bridge @ PCI_PREF_BASE_UPPER32(0x%x)\n", __func__, __LINE__, d,
	       PCI_PREF_BASE_UPPER32);
	d = (u32)(limit >> 32);
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, d);
	printk(KERN_INFO "%s_%d: wrote 0x%X to my bridge @ PCI_PREF_LIMIT_UPPER32(0x%x)\n", __func__, __LINE__, d,
	       PCI_PREF_LIMIT_UPPER32);
}

static void pci_fixup_header_zemla_fpga(pci_dev *dev)
{
	// The flag is set whatever the BARs declare, to agree with the prefetchable window that the
	// early handler builds around regions 2 and 4.
	dev->resource[1].flags |= IORESOURCE_PREFETCH;
	dev->resource[2].flags |= IORESOURCE_PREFETCH;
	dev->resource[4].flags |= IORESOURCE_PREFETCH;
}

// The SB600's HPET BAR overlaps what firmware placed there: hide it.
static void sb600_disable_hpet_bar(pci_dev *dev)
{
	u8 rev;
	pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
	if (rev > 0x2e)
		return;
	// Port 0xcd6 selects a register and 0xcd7 carries its data, so the index must be written
	// before the read. Setting bit 7 keeps the other bits.
	outb(0x55, 0xcd6);
	u8 val = inb(0xcd7);
	outb(val | 0x80, 0xcd7);
}

static const dmi_system_id toshiba_ohci1394_dmi_table[] = {
	{nullptr, "Toshiba PS5 based laptop", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PS5")}, nullptr},
	{nullptr, "Toshiba PSM4 based laptop", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4")}, nullptr},
	{nullptr, "Toshiba A40 based laptop", {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U")}, nullptr},
	{},
};

// These laptops lose the controller's setup across its firmware power-up:
// kept at the header phase, put back when a driver enables it.
static u16 toshiba_line_size;

static void pci_pre_fixup_toshiba_ohci1394(pci_dev *dev)
{
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	// Recorded as unpowered, so that a later change to full power is not skipped as already done.
	dev->current_state = PCI_D3cold;
	// The word read takes in the latency timer in the next byte as well, so both registers are
	// saved.
	pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_line_size);
}

static void pci_post_fixup_toshiba_ohci1394(pci_dev *dev)
{
	// The same DMI test guards both halves. On another machine nothing was saved, and the write
	// below would put zero in the register.
	if (!dmi_check_system(toshiba_ohci1394_dmi_table))
		return;
	pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_line_size);
	u8 line;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
	dev->irq = line;
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, (u32)pci_resource_start(dev, 0));
	pci_write_config_dword(dev, PCI_BASE_ADDRESS_1, (u32)pci_resource_start(dev, 1));
}

static const dmi_system_id msi_k8t_dmi_table[] = {
	{nullptr, "MSI-K8T-Neo2Fir", {DMI_MATCH(DMI_SYS_VENDOR, "MSI"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E")}, nullptr},
	{},
};

static void pci_fixup_msi_k8t_onboard_sound(pci_dev *dev)
{
	if (!dmi_check_system(msi_k8t_dmi_table))
		return;
	u8 val;
	pci_read_config_byte(dev, 0x50, &val);
	// A set bit 6 means the sound device is off. If it is clear there is nothing to do or to
	// report.
	if (!(val & 0x40))
		return;
	pci_write_config_byte(dev, 0x50, val & ~0x40);
	// Read back because the chip may not accept the change; the message depends on what the
	// register now holds.
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0x40)
		pci_printk(KERN_INFO, dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
	else
		pci_printk(KERN_INFO, dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
}

// VIA north bridges corrupt data with their memory write queue on.
static void pci_fixup_via_northbridge_bug(pci_dev *d)
{
	// By default register 0x55 keeps bits 0 to 4. Device 0x3099 uses 0x95 instead and also has its
	// latency timer zeroed, and two revisions of 0x0305 may keep bit 5 too. A value of 0xe5
	// becomes 0x05 under mask 0x1f and 0x25 under 0x3f.
	int where = 0x55;
	int mask = 0x1f;
	if (d->device == 0x3099) {
		pci_write_config_byte(d, PCI_LATENCY_TIMER, 0);
		where = 0x95;
	} else if (d->device == 0x0305 && (d->revision == 0x81 || d->revision == 0x84)) {
		mask = 0x3f;
	}
	u8 v;
	pci_read_config_byte(d, where, &v);
	if (v & ~mask) {
		printk(KERN_WARNING "%s %s: Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & "
				    "%02x -> %02x\n",
		       dev_driver_string(&d->dev), pci_name(d), d->device, d->revision, where, v, mask, v & mask);
		pci_write_config_byte(d, where, (u8)(v & mask));
	}
}

// i450 host bridges hide further root buses that no bridge leads to.
static void pci_fixup_i450gx(pci_dev *d)
{
	u8 busno;
	pci_read_config_byte(d, 0x4a, &busno);
	printk(KERN_INFO "%s %s: i440KX/GX host bridge; secondary bus %02x\n", dev_driver_string(&d->dev),
	       pci_name(d), busno);
	(void)pci_scan_bus_with_sysdata(busno);
	pcibios_last_bus = -1;
}

static void pci_fixup_i450nx(pci_dev *d)
{
	pci_printk(KERN_WARNING, d, "Searching for i450NX host bridges\n");
	// Each of the two expanders has three bytes, at 0xd0 and at 0xd3: its first bus, then a pair
	// that places the second bus at suba + 1. With values 0, 2 and 4, the first scan is skipped
	// and bus 3 is scanned.
	for (int pxb = 0; pxb < 2; pxb++) {
		u8 busno, suba, subb;
		pci_read_config_byte(d, 0xd0 + pxb * 3, &busno);
		pci_read_config_byte(d, 0xd1 + pxb * 3, &suba);
		pci_read_config_byte(d, 0xd2 + pxb * 3, &subb);
		if (busno)
			pcibios_scan_root(busno);
		if (suba < subb)
			pcibios_scan_root(suba + 1);
	}
	pcibios_last_bus = -1;
}

// Behind the MCH root ports link power management breaks the link: the
// bus gets accessors that keep the ASPM field of each function's link
// control register at zero.
extern "C" int quirk_aspm_offset[6 * 8];
// Six device ids by eight functions: device 0x3597, function 1 uses slot 2 * 8 + 1 = 17. Zero
// means that no link control register is known for that function.
int quirk_aspm_offset[6 * 8];

// Passes reads through unchanged; it is here because replacing a bus's ops replaces both accessors
// together.
static int quirk_pcie_aspm_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int quirk_pcie_aspm_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	// These ops are installed only on the bus below a port with a checked id, so self exists and
	// the index stays within the array.
	int offset = (int)(bus->self->device - 0x3595) * 8 + (int)PCI_FUNC(devfn);
	// The first test keeps an empty slot from matching a write to offset 0. Clearing the two low
	// bits turns 0x43 into 0x40.
	if (quirk_aspm_offset[offset] && where == quirk_aspm_offset[offset])
		value &= ~3u;
	return raw_pci_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static const pci_ops quirk_pcie_aspm_ops = {
	.read = quirk_pcie_aspm_read,
	.write = quirk_pcie_aspm_write,
};

extern "C" void pcie_rootport_aspm_quirk(pci_dev *pdev)
{
	pci_bus *pbus = pdev->subordinate;
	if (!pbus)
		return;
	if (pdev->device < 0x3595 || pdev->device > 0x359a)
		return;
	int base = (int)(pdev->device - 0x3595) * 8;
	// With no devices left, the offsets are cleared and the parent's accessors restored, so stale
	// entries cannot alter writes to whatever appears there next.
	if (list_empty(&pbus->devices)) {
		for (int i = 0; i < 8; i++)
			quirk_aspm_offset[base + i] = 0;
		pbus->ops = pbus->parent->ops;
		return;
	}
	pci_dev *dev;
	// The offsets are filled in before the ops are switched, so the filter does not run on entries
	// that are still unset.
	list_for_each_entry(dev, &pbus->devices, bus_list) {
		int cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
		quirk_aspm_offset[base + (int)PCI_FUNC(dev->devfn)] = cap ? cap + PCI_EXP_LNKCTL : 0;
	}
	pbus->ops = &quirk_pcie_aspm_ops;
}

extern "C" void hpet_force_quirks(pci_dev *dev);

// The tables carry no count; the row with a null handler marks the end and must stay last.
extern const pci_fixup pcibios_fixups_early[] = {
	{ZEMLA_PCIE_VENDOR_ID, ZEMLA_PCIE_DEVICE_ID, pci_fixup_early_zemla_fpga},
	{PCI_VENDOR_ID_ATI, 0x4385, sb600_disable_hpet_bar},
	{0x1078, 0x0100, pci_early_fixup_cyrix_5530},
	{PCI_VENDOR_ID_INTEL, 0x7113, acpi_pm_check_blacklist},
	{PCI_VENDOR_ID_INTEL, 0x24c0, acpi_pm_check_graylist},
	{0x1166, 0x0009, acpi_pm_check_graylist},
	{0, 0, nullptr},
};

extern const pci_fixup pcibios_fixups_header[] = {
	{ZEMLA_PCIE_VENDOR_ID, ZEMLA_PCIE_DEVICE_ID, pci_fixup_header_zemla_fpga},
	{0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394},
	{PCI_VENDOR_ID_VIA, 0x3227, pci_fixup_msi_k8t_onboard_sound},
	{PCI_VENDOR_ID_VIA, 0x3099, pci_fixup_via_northbridge_bug},
	{PCI_VENDOR_ID_VIA, 0x3112, pci_fixup_via_northbridge_bug},
	{PCI_VENDOR_ID_VIA, 0x3102, pci_fixup_via_northbridge_bug},
	{PCI_VENDOR_ID_VIA, 0x0305, pci_fixup_via_northbridge_bug},
	{PCI_VENDOR_ID_INTEL, 0x84c4, pci_fixup_i450gx},
	{PCI_VENDOR_ID_INTEL, 0x84ca, pci_fixup_i450nx},
	{0x110a, 0x0015, pci_siemens_interrupt_controller},
	{0x10de, 0x01e0, pci_fixup_nforce2},
	{PCI_VENDOR_ID_INTEL, 0xffff, pci_fixup_transparent_bridge},
	{PCI_VENDOR_ID_INTEL, 0x7113, pci_fixup_piix4_acpi},
	{0x1039, 0x5598, pci_fixup_latency},
	{0x1039, 0x5597, pci_fixup_latency},
	{0x1000, 0x0001, pci_fixup_ncr53c810},
	{0x1060, 0x673a, pci_fixup_umc_ide},
	{0xffff, 0xffff, hpet_force_quirks},
	{0, 0, nullptr},
};

// These bridges corrupt dual-address cycles: no device may be given a DMA
// mask above 32 bits, unless the user asked for it with "iommu=usedac".
extern "C" void via_no_dac(pci_dev *dev)
{
	// Only a setting of zero is changed. Any other value is a choice already made and is kept.
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI && forbid_dac == 0) {
		printk(KERN_INFO "%s %s: disabling DAC on VIA PCI bridge\n", dev_driver_string(&dev->dev),
		       pci_name(dev));
		forbid_dac = 1;
	}
}

extern const pci_fixup pcibios_fixups_final[] = {
	{0xffff, 0xffff, pci_fixup_video},
	{PCI_VENDOR_ID_VIA, 0xffff, via_no_dac},
	{PCI_VENDOR_ID_INTEL, 0x3595, pcie_rootport_aspm_quirk},
	{PCI_VENDOR_ID_INTEL, 0x3596, pcie_rootport_aspm_quirk},
	{PCI_VENDOR_ID_INTEL, 0x3597, pcie_rootport_aspm_quirk},
	{PCI_VENDOR_ID_INTEL, 0x3598, pcie_rootport_aspm_quirk},
	{PCI_VENDOR_ID_INTEL, 0x3599, pcie_rootport_aspm_quirk},
	{PCI_VENDOR_ID_INTEL, 0x359a, pcie_rootport_aspm_quirk},
	{0, 0, nullptr},
};

// This row needs its partner with the same ids in the header table, which saves what is restored
// here.
extern const pci_fixup pcibios_fixups_enable[] = {
	{0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394},
	{0, 0, nullptr},
};
