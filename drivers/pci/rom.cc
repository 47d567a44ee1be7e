// Expansion ROMs: switch the decoder on, map the image and find its real
// length from the chain of images.
#include "asm/io.h"
#include "vorix/export.h"
#include "vorix/io.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "drivers/pci/pci.h"

// Where firmware leaves the boot video device's ROM.
constexpr resource_size_t ROM_SHADOW_START = 0xC0000;
constexpr size_t ROM_SHADOW_SIZE = 0x20000;

extern "C" int pci_enable_rom(pci_dev *pdev)
{
	resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	if (!res->flags || !pdev->rom_base_reg)
		return -1;
	u32 rom_addr = (u32)res->start | PCI_ROM_ADDRESS_ENABLE;
	u32 old;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &old);
	pci_write_config_dword(pdev, pdev->rom_base_reg, (old & ~(u32)PCI_ROM_ADDRESS_MASK) | rom_addr);
	return 0;
}
EXPORT_SYMBOL(pci_enable_rom);

extern "C" void pci_disable_rom(pci_dev *pdev)
{
	if (!pdev->rom_base_reg)
		return;
	u32 rom_addr;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}
EXPORT_SYMBOL(pci_disable_rom);

// The length of the images that carry valid headers, at most `size`.
extern "C" size_t pci_get_rom_size(pci_dev *pdev, const volatile u8 *rom, size_t size)
{
	const volatile u8 *image = rom;
	for (;;) {
		if ((size_t)(image - rom) + 0x1a > size)
			break;
		if (readb(image) != 0x55) {
			printk(KERN_ERR "pci %s: Invalid ROM contents\n", pci_name(pdev));
			break;
		}
		if (readb(image + 1) != 0xAA)
			break;
		unsigned int off = readw(image + 0x18);
		const volatile u8 *pds = image + off;
		if ((size_t)(pds - rom) + 0x16 > size)
			break;
		if (readl(pds) != ('P' | ('C' << 8) | ('I' << 16) | ('R' << 24)))
			break;
		bool last = readb(pds + 0x15) & 0x80;
		unsigned int length = readw(pds + 0x10);
		image += length * 512;
		if (last || !length || (size_t)(image - rom) >= size)
			break;
	}
	return (size_t)(image - rom) > size ? size : (size_t)(image - rom);
}
EXPORT_SYMBOL(pci_get_rom_size);

// The ROM of the boot video device is read from the copy firmware left in
// the legacy video area; its own decoder may be off or the image stale.
extern "C" void *pci_map_rom(pci_dev *pdev, size_t *size)
{
	resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	resource_size_t start;
	size_t len;
	*size = 0;
	if (!res->flags)
		return nullptr;
	// A copy already sits in memory: hand it out as it is.
	if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY)) {
		*size = (size_t)resource_size(res);
		return (void *)(unsigned long)res->start;
	}
	if (res->flags & IORESOURCE_ROM_SHADOW) {
		start = ROM_SHADOW_START;
		len = ROM_SHADOW_SIZE;
	} else {
		if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
			return nullptr;
		start = res->start;
		len = (size_t)resource_size(res);
		if (!len)
			return nullptr;
		if (pci_enable_rom(pdev))
			return nullptr;
	}
	void *rom = ioremap_nocache(start, len);
	if (!rom) {
		if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
			pci_disable_rom(pdev);
		return nullptr;
	}
	*size = pci_get_rom_size(pdev, (const volatile u8 *)rom, len);
	return rom;
}
EXPORT_SYMBOL(pci_map_rom);

// A decoder that was on before, or a shadow copy, stays as it was.
extern "C" void pci_unmap_rom(pci_dev *pdev, void *rom)
{
	if (pdev->resource[PCI_ROM_RESOURCE].flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY))
		return;
	iounmap(rom);
	if (!(pdev->resource[PCI_ROM_RESOURCE].flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
		pci_disable_rom(pdev);
}
EXPORT_SYMBOL(pci_unmap_rom);

// At removal a kernel copy of the image goes with the function.
extern "C" void pci_cleanup_rom(pci_dev *pdev)
{
	resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	if (res->flags & IORESOURCE_ROM_COPY) {
		kfree((void *)(unsigned long)res->start);
		res->flags &= ~IORESOURCE_ROM_COPY;
		res->start = 0;
		res->end = 0;
	}
}
