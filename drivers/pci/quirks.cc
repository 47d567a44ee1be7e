// Fix-ups: per-chip corrections run at fixed points of a device's life.
// The tables hold the rows for the chipsets this kernel meets; each row
// names a vendor and device (0xffff matches any).
#include "asm/io.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/io.h"
#include "vorix/iomap.h"
#include "vorix/ioport.h"
#include "vorix/string.h"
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



static void quirk_ali7101_acpi(pci_dev *dev)
{
	u16 region;
	pci_read_config_word(dev, 0xe0, &region);
	quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
	pci_read_config_word(dev, 0xe2, &region);
	quirk_io_region(dev, region, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

static void quirk_ich4_lpc_acpi(pci_dev *dev)
{
	u32 region;
	u8 enable;
	pci_read_config_byte(dev, 0x44, &enable);
	if (enable & 0x10) {
		pci_read_config_dword(dev, 0x40, &region);
		region &= ~3u;
		if (region >= 0x1000)
			quirk_io_region(dev, region, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
	}
	pci_read_config_byte(dev, 0x5c, &enable);
	if (enable & 0x10) {
		pci_read_config_dword(dev, 0x58, &region);
		region &= ~3u;
		if (region >= 0x1000)
			quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
	}
}

static void quirk_vt82c586_acpi(pci_dev *dev)
{
	if (dev->revision & 0x10) {
		u32 region;
		pci_read_config_dword(dev, 0x48, &region);
		region &= ~3u;
		quirk_io_region(dev, region, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
	}
}

static void quirk_vt82c686_acpi(pci_dev *dev)
{
	quirk_vt82c586_acpi(dev);
	u16 hm;
	pci_read_config_word(dev, 0x70, &hm);
	quirk_io_region(dev, hm & 0xfff0u, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
	u32 smb;
	pci_read_config_dword(dev, 0x90, &smb);
	quirk_io_region(dev, smb & 0xfff0u, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

static void quirk_vt8235_acpi(pci_dev *dev)
{
	u16 pm, smb;
	pci_read_config_word(dev, 0x88, &pm);
	quirk_io_region(dev, pm & 0xff80u, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
	pci_read_config_word(dev, 0xd0, &smb);
	quirk_io_region(dev, smb & 0xfff0u, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

// Firmware that leaves bus-master status set keeps the processor out of
// its deeper idle states.
static void quirk_tigerpoint_bm_sts(pci_dev *dev)
{
	u32 pmbase;
	pci_read_config_dword(dev, 0x40, &pmbase);
	pmbase &= 0xff80;
	void *port = ioport_map(pmbase, 2);
	u16 pm1a = (u16)ioread16(port);
	if (pm1a & 0x10) {
		dev_info_pci(dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
		iowrite16(0x10, port);
	}
	ioport_unmap(port);
}

static void quirk_ati_exploding_mce(pci_dev *dev)
{
	dev_info_pci(dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	// Touching these ports raises a machine check: keep drivers off them.
	request_region(0x3b0, 0x0c, "RadeonIGP");
	request_region(0x3d3, 0x01, "RadeonIGP");
}

// Boards whose firmware hides the SMBus controller, known by the
// subsystem ids of their host bridge.
int asus_hides_smbus;

struct hides_smbus_board {
	u16 subsys_vendor, device;
	u16 subsys[4];
};
static constexpr hides_smbus_board hides_smbus_boards[] = {
	{0x1043, 0x1a30, {0x8025, 0x8070, 0x8088, 0x1626}},
	{0x1043, 0x2560, {0x8093, 0x80b1, 0x80b2}},
	{0x1043, 0x2530, {0x8030}},
	{0x1043, 0x255d, {0x8070}},
	{0x1043, 0x254c, {0x80c9}},
	{0x1043, 0x3580, {0x1821, 0x1897, 0x1751}},
	{0x1043, 0x3340, {0x184b, 0x186a}},
	{0x1043, 0x2570, {0x80f2}},
	{0x1043, 0x2590, {0x1882, 0x1977}},
	{0x103c, 0x3340, {0x088c, 0x0890}},
	{0x103c, 0x2570, {0x006a, 0x12bc, 0x12bd}},
	{0x103c, 0x2578, {0x12bf}},
	{0x144d, 0x3340, {0xc00c}},
	{0x0e11, 0x3340, {0x0058}},
	{0x0e11, 0x7123, {0xb16c}},
	{0x0e11, 0x24c2, {0x00b8, 0x00b9, 0x00ba}},
	{0x0e11, 0x1132, {0x001a}},
};

static void asus_hides_smbus_hostbridge(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	for (const auto &b : hides_smbus_boards) {
		if (b.subsys_vendor != dev->subsystem_vendor || b.device != dev->device)
			continue;
		for (u16 sd : b.subsys)
			if (sd && sd == dev->subsystem_device)
				asus_hides_smbus = 1;
	}
}

static void asus_hides_smbus_lpc(pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	u16 val;
	pci_read_config_word(dev, 0xf2, &val);
	if (val & 0x8) {
		pci_write_config_word(dev, 0xf2, val & ~0x8);
		pci_read_config_word(dev, 0xf2, &val);
		if (val & 0x8)
			dev_info_pci(dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
		else
			dev_info_pci(dev, "Enabled i801 SMBus device\n");
	}
}

// The ICH6 keeps its hiding bit in the root complex register block,
// reached through memory: map it, clear the bit, unmap.
static void *asus_rcba_base;

static void asus_hides_smbus_lpc_ich6_suspend(pci_dev *dev)
{
	if (!asus_hides_smbus)
		return;
	WARN_ON_AT(asus_rcba_base, "drivers/pci/quirks", 1361);
	u32 rcba;
	pci_read_config_dword(dev, 0xf0, &rcba);
	asus_rcba_base = ioremap_nocache(rcba & 0xffffc000, 0x4000);
}

static void asus_hides_smbus_lpc_ich6_resume_early(pci_dev *)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	volatile u32 *reg = (volatile u32 *)((u8 *)asus_rcba_base + 0x3418);
	u32 val = readl(reg);
	writel(val & 0xfffffff7, reg);
}

static void asus_hides_smbus_lpc_ich6_resume(pci_dev *dev)
{
	if (!asus_hides_smbus || !asus_rcba_base)
		return;
	iounmap(asus_rcba_base);
	asus_rcba_base = nullptr;
	dev_info_pci(dev, "Enabled ICH6/i801 SMBus device\n");
}

static void asus_hides_smbus_lpc_ich6(pci_dev *dev)
{
	asus_hides_smbus_lpc_ich6_suspend(dev);
	asus_hides_smbus_lpc_ich6_resume_early(dev);
	asus_hides_smbus_lpc_ich6_resume(dev);
}

static void asus_hides_ac97_lpc(pci_dev *dev)
{
	if (dev->subsystem_vendor != 0x1043)
		return;
	u8 val;
	pci_read_config_byte(dev, 0x50, &val);
	if (val & 0xc0) {
		pci_write_config_byte(dev, 0x50, val & ~0xc0);
		pci_read_config_byte(dev, 0x50, &val);
		if (val & 0xc0)
			dev_info_pci(dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
		else
			dev_info_pci(dev, "Enabled onboard AC97/MC97 devices\n");
	}
}

// The Alder's I/O APIC function lists its register window as BAR 0 but
// is no device a driver may take: the window goes into the tree as is.
static void quirk_alder_ioapic(pci_dev *pdev)
{
	if (pci_quirk_after_startup())
		return;
	if ((pdev->class_ >> 8) != 0xff00)
		return;
	resource *r = &pdev->resource[0];
	if (r->start && r->end - r->start + 1 > 0 && insert_resource(&iomem_resource, r))
		printk(KERN_WARNING "pci %s: I/O APIC window %08llx-%08llx not inserted\n", pci_name(pdev),
		       (unsigned long long)r->start, (unsigned long long)r->end);
	for (int i = 1; i < 6; i++)
		memset(&pdev->resource[i], 0, sizeof(pdev->resource[i]));
}

// The P64H2 can decode its I/O window in 1 KiB steps, which the bridge
// registers alone cannot say.
static void quirk_p64h2_1k_io(pci_dev *dev)
{
	u16 en1k;
	pci_read_config_word(dev, 0x40, &en1k);
	if (!(en1k & 0x200))
		return;
	dev_info_pci(dev, "Enable I/O Space to 1KB granularity\n");
	u8 io_base_lo, io_limit_lo;
	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	unsigned long base = (unsigned long)(io_base_lo & 0xfc) << 8;
	unsigned long limit = (unsigned long)(io_limit_lo & 0xfc) << 8;
	if (base <= limit) {
		resource *res = &dev->resource[PCI_BRIDGE_RESOURCES];
		res->start = base;
		res->end = limit + 0x3ff;
	}
}

static void quirk_p64h2_1k_io_fix_iobl(pci_dev *dev)
{
	u16 en1k;
	pci_read_config_word(dev, 0x40, &en1k);
	if (!(en1k & 0x200))
		return;
	resource *res = &dev->resource[PCI_BRIDGE_RESOURCES];
	u16 iobl_adr;
	pci_read_config_word(dev, PCI_IO_BASE, &iobl_adr);
	u16 iobl_adr_1k = (u16)(iobl_adr | (res->start >> 8) | (res->end & 0xfc00));
	if (iobl_adr != iobl_adr_1k) {
		dev_info_pci(dev, "Fixing P64H2 IOBL_ADR from 0x%x to 0x%x for 1KB granularity\n", iobl_adr,
			     iobl_adr_1k);
		pci_write_config_word(dev, PCI_IO_BASE, iobl_adr_1k);
	}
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
	{PCI_VENDOR_ID_INTEL, 0x27bc, quirk_tigerpoint_bm_sts},
	{0x10b9, 0x7101, quirk_ali7101_acpi},
	{PCI_VENDOR_ID_INTEL, 0x2410, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x2420, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x2440, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x244c, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x2480, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x248c, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x24c0, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x24cc, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x24d0, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_INTEL, 0x25a1, quirk_ich4_lpc_acpi},
	{PCI_VENDOR_ID_VIA, 0x3040, quirk_vt82c586_acpi},
	{PCI_VENDOR_ID_VIA, 0x3057, quirk_vt82c686_acpi},
	{PCI_VENDOR_ID_VIA, 0x3177, quirk_vt8235_acpi},
	{PCI_VENDOR_ID_INTEL, 0x1a30, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x2560, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x2530, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x255d, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x254c, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x3580, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x3340, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x2570, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x2590, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x2578, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x7123, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x24c2, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x1132, asus_hides_smbus_hostbridge},
	{PCI_VENDOR_ID_INTEL, 0x2410, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2440, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x24c0, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2480, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x248c, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x24cc, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x24d0, asus_hides_smbus_lpc},
	{PCI_VENDOR_ID_INTEL, 0x2641, asus_hides_smbus_lpc_ich6},
	{PCI_VENDOR_ID_VIA, 0x3227, asus_hides_ac97_lpc},
	{PCI_VENDOR_ID_INTEL, 0x0008, quirk_alder_ioapic},
	{PCI_VENDOR_ID_INTEL, 0x1460, quirk_p64h2_1k_io},
	{0, 0, nullptr},
};

// Forced alignment comes after every chip correction of the phase, so no
// quirk that rewrites a BAR undoes it.
static constexpr pci_fixup pci_fixups_header_last[] = {
	{0xffff, 0xffff, quirk_resource_alignment},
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
		pci_printk(KERN_INFO, dev, "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
		noirqdebug = 1;
		printk(KERN_INFO "IRQ lockup detection disabled\n");
		no_irq_affinity = 1;
	}
	if (!(config & 0x2))
		pci_write_config_byte(dev, 0xf4, config);
}

// USB controllers are taken from the firmware before their drivers bind.
extern "C" void quirk_usb_early_handoff(pci_dev *dev);

static constexpr pci_fixup pci_fixups_final[] = {
	{PCI_VENDOR_ID_INTEL, 0x3590, quirk_intel_irqbalance},
	{PCI_VENDOR_ID_INTEL, 0x359e, quirk_intel_irqbalance},
	{PCI_VENDOR_ID_INTEL, 0x3592, quirk_intel_irqbalance},
	{PCI_VENDOR_ID_ATI, 0xcab0, quirk_ati_exploding_mce},
	{PCI_VENDOR_ID_INTEL, 0x1460, quirk_p64h2_1k_io_fix_iobl},
	{0xffff, 0xffff, quirk_usb_early_handoff},
	{0, 0, nullptr},
};

// The chip rows of drivers/pci/quirks_chipset.cc, after these.
extern const pci_fixup pci_chipset_fixups_early[];
extern const pci_fixup pci_chipset_fixups_header[];
extern const pci_fixup pci_chipset_fixups_final[];
extern const pci_fixup pci_chipset_fixups_enable[];
// The MSI rows of drivers/pci/quirks_msi.cc.
extern const pci_fixup pci_msi_fixups_early[];
extern const pci_fixup pci_msi_fixups_header[];
extern const pci_fixup pci_msi_fixups_final[];

// The architecture's own rows, run after the core's in each phase.
extern const pci_fixup pcibios_fixups_early[];
extern const pci_fixup pcibios_fixups_header[];
extern const pci_fixup pcibios_fixups_final[];
extern const pci_fixup pcibios_fixups_enable[];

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
		run_fixups(pci_msi_fixups_early, dev);
		run_fixups(pcibios_fixups_early, dev);
		break;
	case pci_fixup_header:
		run_fixups(pci_fixups_header, dev);
		run_fixups(pci_chipset_fixups_header, dev);
		run_fixups(pci_msi_fixups_header, dev);
		run_fixups(pci_fixups_header_last, dev);
		run_fixups(pcibios_fixups_header, dev);
		break;
	case pci_fixup_final:
		run_fixups(pci_fixups_final, dev);
		run_fixups(pci_chipset_fixups_final, dev);
		run_fixups(pci_msi_fixups_final, dev);
		run_fixups(pcibios_fixups_final, dev);
		break;
	case pci_fixup_enable:
		run_fixups(pci_chipset_fixups_enable, dev);
		run_fixups(pcibios_fixups_enable, dev);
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
