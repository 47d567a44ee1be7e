// The x86 platform's own fix-up rows for the PCI core's phases.
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "arch/x86/pci/pci_x86.h"

static void pci_fixup_piix4_acpi(pci_dev *d)
{
	// The PIIX4 ACPI function's interrupt is wired to line 9.
	d->irq = 9;
}

static void pci_fixup_transparent_bridge(pci_dev *dev)
{
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI && (dev->device & 0xff00) == 0x2400)
		dev->transparent = 1;
}

static void pci_fixup_latency(pci_dev *) { pcibios_max_latency = 32; }

static void pci_fixup_ncr53c810(pci_dev *d)
{
	if (!d->class_) {
		printk(KERN_WARNING "pci %s: Fixing NCR 53C810 class code\n", pci_name(d));
		d->class_ = 0x010000;
	}
}

static void pci_fixup_umc_ide(pci_dev *d)
{
	printk(KERN_WARNING "pci %s: Fixing base address flags\n", pci_name(d));
	for (int i = 0; i < 4; i++)
		d->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}

static void pci_siemens_interrupt_controller(pci_dev *dev) { dev->resource[0].flags |= IORESOURCE_FIXED; }

static void pci_early_fixup_cyrix_5530(pci_dev *dev)
{
	u8 r;
	pci_read_config_byte(dev, 0x42, &r);
	r &= 0xfd;
	pci_write_config_byte(dev, 0x42, r);
}

static void pci_fixup_nforce2(pci_dev *dev)
{
	u32 val;
	pci_read_config_dword(dev, 0x6c, &val);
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
	if (config & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		pdev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
		printk(KERN_DEBUG "pci %s: Boot video device\n", pci_name(pdev));
	}
}

extern "C" void hpet_force_quirks(pci_dev *dev);

extern const pci_fixup pcibios_fixups_early[] = {
	{0x1078, 0x0100, pci_early_fixup_cyrix_5530},
	{0, 0, nullptr},
};

extern const pci_fixup pcibios_fixups_header[] = {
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

extern const pci_fixup pcibios_fixups_final[] = {
	{0xffff, 0xffff, pci_fixup_video},
	{0, 0, nullptr},
};
