// Fix-ups: per-chip corrections run at fixed points of a device's life.
// The tables hold the rows for the chipsets this kernel meets; each row
// names a vendor and device (0xffff matches any).
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "drivers/pci/pci.h"

extern "C" int no_irq_affinity;

static void quirk_io_region(pci_dev *dev, unsigned int region, unsigned int size, int nr, const char *name)
{
	region &= ~(size - 1);
	if (!region)
		return;
	resource *res = &dev->resource[nr];
	res->name = pci_name(dev);
	res->start = region;
	res->end = region + size - 1;
	res->flags = IORESOURCE_IO;
	if (!pci_claim_resource(dev, nr))
		printk(KERN_INFO "pci %s: quirk: region %04x-%04x claimed by %s\n", pci_name(dev), region,
		       region + size - 1, name);
}

static void piix4_io_quirk(pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
	u32 devres;
	pci_read_config_dword(dev, (int)port, &devres);
	if ((devres & enable) != enable)
		return;
	u32 mask = (devres >> 16) & 15;
	u32 base = devres & 0xffff;
	u32 size = 16;
	for (;;) {
		unsigned int bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	base &= -size;
	printk(KERN_INFO "pci %s: %s PIO at %04x-%04x\n", pci_name(dev), name, base, base + size - 1);
}

static void piix4_mem_quirk(pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
	u32 devres;
	pci_read_config_dword(dev, (int)port, &devres);
	if ((devres & enable) != enable)
		return;
	u32 base = devres & 0xffff0000;
	u32 mask = (devres & 0x3f) << 16;
	u32 size = 128 << 16;
	for (;;) {
		unsigned int bit = size >> 1;
		if ((bit & mask) == bit)
			break;
		size = bit;
	}
	base &= -size;
	printk(KERN_INFO "pci %s: %s MMIO at %04x-%04x\n", pci_name(dev), name, base, base + size - 1);
}

static void quirk_piix4_acpi(pci_dev *dev)
{
	u32 region, res_a;
	pci_read_config_dword(dev, 0x40, &region);
	quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	pci_read_config_dword(dev, 0x90, &region);
	quirk_io_region(dev, region, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
	pci_read_config_dword(dev, 0x5c, &res_a);
	piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
	piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
	if (res_a & (1 << 29)) {
		piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
	}
	if (res_a & (1 << 30)) {
		piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
		piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
	}
	piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
	piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

static void ich6_lpc_acpi_gpio(pci_dev *dev)
{
	u32 region;
	u8 enable;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x80) {
		pci_read_config_dword(dev, 0x40, &region);
		region &= ~3u;
		if (region >= 0x1000)
			quirk_io_region(dev, region, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	}
	pci_read_config_byte(dev, 0x4c, &enable);
	if (enable & 0x10) {
		pci_read_config_dword(dev, 0x48, &region);
		region &= ~3u;
		if (region >= 0x1000)
			quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
	}
}

static void ich6_lpc_generic_decode(pci_dev *dev, unsigned int reg, const char *name, int dynsize)
{
	u32 val;
	pci_read_config_dword(dev, (int)reg, &val);
	if (!(val & 1))
		return;
	u32 base = val & 0xfffc;
	u32 size = dynsize ? 16 : 128;
	base &= ~(size - 1);
	printk(KERN_INFO "pci %s: %s PIO at %04x-%04x\n", pci_name(dev), name, base, base + size - 1);
}

static void quirk_ich6_lpc(pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0);
	ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 1);
}

static void ich7_lpc_generic_decode(pci_dev *dev, unsigned int reg, const char *name)
{
	u32 val;
	pci_read_config_dword(dev, (int)reg, &val);
	if (!(val & 1))
		return;
	u32 base = val & 0xfffc;
	u32 mask = (val >> 16) & 0xfc;
	mask |= 3;
	printk(KERN_INFO "pci %s: %s PIO at %04x (mask %04x)\n", pci_name(dev), name, base, mask);
}

static void quirk_ich7_lpc(pci_dev *dev)
{
	ich6_lpc_acpi_gpio(dev);
	ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
	ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
	ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
	ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

// A function that does not answer its own class (Intel host bridges that
// report "other") keeps working; nothing to correct on the emulated ones.
static constexpr pci_fixup pci_fixups_early[] = {
	{0, 0, nullptr},
};

static constexpr pci_fixup pci_fixups_header[] = {
	{PCI_VENDOR_ID_INTEL, 0x7113, quirk_piix4_acpi},
	{PCI_VENDOR_ID_INTEL, 0x719b, quirk_piix4_acpi},
	{PCI_VENDOR_ID_INTEL, 0x2640, quirk_ich6_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2641, quirk_ich6_lpc},
	{PCI_VENDOR_ID_INTEL, 0x27b8, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x27b9, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x27bd, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2810, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2811, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2812, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2814, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2815, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2912, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2914, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2916, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2918, quirk_ich7_lpc},
	{PCI_VENDOR_ID_INTEL, 0x3a16, quirk_ich7_lpc},
	{0, 0, nullptr},
};

// E7520/7320/7525 hubs before revision 0x0a route interrupts wrongly when
// they are balanced: the hub's device 8 says whether this one does.
static void quirk_intel_irqbalance(pci_dev *dev)
{
	u8 config, rev;
	pci_read_config_byte(dev, PCI_CLASS_REVISION, &rev);
	if (rev > 0x09)
		return;
	pci_read_config_byte(dev, 0xf4, &config);
	pci_write_config_byte(dev, 0xf4, config | 0x2);
	u16 word;
	pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
	if (!(word & (1 << 13))) {
		printk(KERN_INFO "%s %s: Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n",
		       dev_driver_string(&dev->dev), pci_name(dev));
		noirqdebug = 1;
		printk(KERN_INFO "IRQ lockup detection disabled\n");
		no_irq_affinity = 1;
	}
	if (!(config & 0x2))
		pci_write_config_byte(dev, 0xf4, config);
}

static constexpr pci_fixup pci_fixups_final[] = {
	{PCI_VENDOR_ID_INTEL, 0x3590, quirk_intel_irqbalance},
	{PCI_VENDOR_ID_INTEL, 0x359e, quirk_intel_irqbalance},
	{PCI_VENDOR_ID_INTEL, 0x3592, quirk_intel_irqbalance},
	{0, 0, nullptr},
};

// The chip rows of drivers/pci/quirks_chipset.cc, after these.
extern const pci_fixup pci_chipset_fixups_early[];
extern const pci_fixup pci_chipset_fixups_header[];
extern const pci_fixup pci_chipset_fixups_final[];
extern const pci_fixup pci_chipset_fixups_final_ranges[];
extern const pci_fixup pci_chipset_fixups_enable[];

// The architecture's own rows, run after the core's in each phase.
extern const pci_fixup pcibios_fixups_early[];
extern const pci_fixup pcibios_fixups_header[];
extern const pci_fixup pcibios_fixups_final[];

static void run_fixups(const pci_fixup *f, pci_dev *dev)
{
	for (; f->hook; f++)
		if ((f->vendor == dev->vendor || f->vendor == 0xffff) && (f->device == dev->device || f->device == 0xffff))
			f->hook(dev);
}

extern "C" void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
	switch (pass) {
	case pci_fixup_early:
		run_fixups(pci_fixups_early, dev);
		run_fixups(pci_chipset_fixups_early, dev);
		run_fixups(pcibios_fixups_early, dev);
		break;
	case pci_fixup_header:
		run_fixups(pci_fixups_header, dev);
		run_fixups(pci_chipset_fixups_header, dev);
		run_fixups(pcibios_fixups_header, dev);
		break;
	case pci_fixup_final:
		run_fixups(pci_fixups_final, dev);
		run_fixups(pci_chipset_fixups_final, dev);
		run_fixups(pci_chipset_fixups_final_ranges, dev);
		run_fixups(pcibios_fixups_final, dev);
		break;
	case pci_fixup_enable:
		run_fixups(pci_chipset_fixups_enable, dev);
		break;
	case pci_fixup_resume:
	case pci_fixup_suspend:
	case pci_fixup_resume_early:
	default:
		break;
	}
}

static int __init pci_apply_final_quirks(void)
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		pci_fixup_device(pci_fixup_final, dev);
	return 0;
}
fs_initcall_sync(pci_apply_final_quirks);
