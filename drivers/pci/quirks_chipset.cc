// Chip quirks of the PCI core: flags other code reads (transfers that
// fail, ISA DMA that hangs, MSI that must stay off), classes and regions
// that chips report wrongly, and settings firmware forgot. One row per
// procedure and device in the tables at the end.
#include "vorix/delay.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

int pci_pci_problems;
int isa_dma_bridge_buggy;

#define dev_info_pci(p, fmt, ...) \
	printk(KERN_INFO "%s %s: " fmt, dev_driver_string(&(p)->dev), pci_name(p), ##__VA_ARGS__)
#define dev_warn_pci(p, fmt, ...) \
	printk(KERN_WARNING "%s %s: " fmt, dev_driver_string(&(p)->dev), pci_name(p), ##__VA_ARGS__)

static void quirk_mellanox_tavor(pci_dev *dev) { dev->broken_parity_status = 1; }

// PIIX3 with passive release off deadlocks against ISA masters.
static void quirk_passive_release(pci_dev *dev)
{
	pci_dev *d = nullptr;
	while ((d = pci_get_device(PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_82371SB_0, d)) != nullptr) {
		u8 dlc;
		pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 1 << 1)) {
			dev_info_pci(d, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
	(void)dev;
}

static void quirk_isa_dma_hangs(pci_dev *dev)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_info_pci(dev, "Activating ISA DMA hang workarounds\n");
	}
}

static void quirk_nopcipci(pci_dev *dev)
{
	if (!(pci_pci_problems & PCIPCI_FAIL)) {
		dev_info_pci(dev, "Disabling direct PCI/PCI transfers\n");
		pci_pci_problems |= PCIPCI_FAIL;
	}
}

static void quirk_nopciamd(pci_dev *dev)
{
	u8 rev;
	pci_read_config_byte(dev, 0x08, &rev);
	if (rev == 0x13) {
		dev_info_pci(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
		pci_pci_problems |= PCIAGP_FAIL;
	}
}

// Bridges that limit direct transfers: one flag each, reported once.
static void limit_transfers(pci_dev *dev, int test, int set)
{
	if (!(pci_pci_problems & test)) {
		dev_info_pci(dev, "Limiting direct PCI/PCI transfers\n");
		pci_pci_problems |= set;
	}
}
static void quirk_triton(pci_dev *dev) { limit_transfers(dev, PCIPCI_TRITON, PCIPCI_TRITON); }
static void quirk_viaetbf(pci_dev *dev) { limit_transfers(dev, PCIPCI_VIAETBF, PCIPCI_VIAETBF); }
static void quirk_vsfx(pci_dev *dev) { limit_transfers(dev, PCIPCI_VSFX, PCIPCI_VSFX); }
static void quirk_alimagik(pci_dev *dev)
{
	limit_transfers(dev, PCIPCI_ALIMAGIK, PCIPCI_ALIMAGIK | PCIPCI_TRITON);
}
static void quirk_natoma(pci_dev *dev) { limit_transfers(dev, PCIPCI_NATOMA, PCIPCI_NATOMA); }

static void quirk_citrine(pci_dev *dev) { dev->cfg_size = 0xa0; }

static void quirk_s3_64M(pci_dev *dev)
{
	resource *r = &dev->resource[0];
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) {
		r->start = 0;
		r->end = 0x3ffffff;
	}
}

static void quirk_dunord(pci_dev *dev)
{
	resource *r = &dev->resource[1];
	r->start = 0;
	r->end = 0xffffff;
}

static void quirk_transparent_bridge(pci_dev *dev) { dev->transparent = 1; }
static void quirk_eisa_bridge(pci_dev *dev) { dev->class_ = 0x060200; }

static void quirk_amd_ordering(pci_dev *dev)
{
	u32 pcic;
	pci_read_config_dword(dev, 0x4c, &pcic);
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_warn_pci(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= 1 << 23;
		pci_write_config_dword(dev, 0x84, pcic);
	}
}

static void quirk_mediagx_master(pci_dev *dev)
{
	u8 reg;
	pci_read_config_byte(dev, 0x41, &reg);
	if (reg & 2) {
		reg &= ~2;
		dev_info_pci(dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}

static void quirk_disable_pxb(pci_dev *dev)
{
	if (dev->revision != 0x04)
		return;
	u16 config;
	pci_read_config_word(dev, 0x40, &config);
	if (config & (1 << 6)) {
		config &= ~(1 << 6);
		pci_write_config_word(dev, 0x40, config);
		dev_info_pci(dev, "C0 revision 450NX. Disabling PCI restreaming\n");
	}
}

static void quirk_svwks_csb5ide(pci_dev *dev)
{
	u8 prog;
	pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
	if (prog & 5) {
		prog &= ~5;
		dev->class_ &= ~5u;
		pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
	}
}

static void quirk_ide_samemode(pci_dev *dev)
{
	u8 prog;
	pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
	if (((prog & 1) && !(prog & 4)) || (!(prog & 1) && (prog & 4))) {
		dev_info_pci(dev, "IDE mode mismatch; forcing legacy mode\n");
		prog &= ~5;
		dev->class_ &= ~5u;
		pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
	}
}

static void quirk_no_ata_d3(pci_dev *dev)
{
	if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE)
		dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
}

// MSI that the chip cannot deliver stays off in hardware too.
static void pci_msi_off(pci_dev *dev)
{
	u16 control;
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSI)) {
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control & ~PCI_MSI_FLAGS_ENABLE);
	}
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX)) {
		pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control & ~PCI_MSIX_FLAGS_ENABLE);
	}
}

static void quirk_pcie_mch(pci_dev *dev)
{
	pci_msi_off(dev);
	dev->no_msi = 1;
}

static void quirk_pcie_pxh(pci_dev *dev)
{
	pci_msi_off(dev);
	dev->no_msi = 1;
	dev_warn_pci(dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

static void quirk_intel_pcie_pm(pci_dev *dev)
{
	pci_pm_d3_delay = 120;
	dev->no_d1d2 = 1;
}

static void quirk_msi_intx_disable_bug(pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG; }

static void quirk_disable_msi(pci_dev *dev)
{
	if (dev->subordinate) {
		dev_warn_pci(dev, "MSI quirk detected; subordinate MSI disabled\n");
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	}
}

static void quirk_cardbus_legacy(pci_dev *dev)
{
	if ((PCI_CLASS_BRIDGE_CARDBUS << 8) ^ dev->class_)
		return;
	pci_write_config_dword(dev, 0x44, 0);
}

static void fixup_rev1_53c810(pci_dev *dev)
{
	if (dev->class_ == PCI_CLASS_NOT_DEFINED) {
		dev_info_pci(dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
		dev->class_ = 0x010000;
	}
}

static void fixup_ti816x_class(pci_dev *dev)
{
	if (dev->class_ == PCI_CLASS_NOT_DEFINED) {
		dev_info_pci(dev, "Setting PCI class for 816x PCIe device\n");
		dev->class_ = 0x040000;
	}
}

static void quirk_vt82c598_id(pci_dev *dev)
{
	pci_write_config_byte(dev, 0xfc, 0);
	pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

static void quirk_via_acpi(pci_dev *d)
{
	u8 irq;
	pci_read_config_byte(d, 0x42, &irq);
	irq &= 0xf;
	if (irq && irq != 2)
		d->irq = irq;
}

static void quirk_tc86c001_ide(pci_dev *dev)
{
	resource *r = &dev->resource[0];
	if (r->start & 0x8) {
		r->start = 0;
		r->end = 0xf;
	}
}

// The device numbers on bus 0 whose line the VIA south bridge misroutes.
static int via_vlink_dev_lo = -1, via_vlink_dev_hi = 18;

static void quirk_via_bridge(pci_dev *dev)
{
	switch (dev->device) {
	case 0x0686:
		via_vlink_dev_lo = via_vlink_dev_hi = (int)PCI_SLOT(dev->devfn);
		break;
	case 0x3227:
	case 0x3337:
		via_vlink_dev_lo = 15;
		break;
	case 0x3177:
		via_vlink_dev_lo = 16;
		break;
	default:
		via_vlink_dev_lo = 17;
		break;
	}
}

static void quirk_via_vlink(pci_dev *dev)
{
	if (via_vlink_dev_lo == -1)
		return;
	if (dev->irq == 0 || dev->irq > 15)
		return;
	if (dev->bus->number != 0 || (int)PCI_SLOT(dev->devfn) > via_vlink_dev_hi ||
	    (int)PCI_SLOT(dev->devfn) < via_vlink_dev_lo)
		return;
	u8 irq, new_irq = (u8)dev->irq;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	if (new_irq != irq) {
		dev_info_pci(dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, new_irq);
		udelay(15);
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, new_irq);
	}
}

static void quirk_sis_96x_smbus(pci_dev *dev)
{
	u8 val = 0;
	pci_read_config_byte(dev, 0x77, &val);
	if (val & 0x10) {
		dev_info_pci(dev, "Enabling SiS 96x SMBus\n");
		pci_write_config_byte(dev, 0x77, val & ~0x10);
	}
}

static void quirk_amd_ide_mode(pci_dev *pdev)
{
	u8 tmp;
	pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
	if (tmp == 0x01) {
		pci_read_config_byte(pdev, 0x40, &tmp);
		pci_write_config_byte(pdev, 0x40, tmp | 1);
		pci_write_config_byte(pdev, PCI_CLASS_PROG, 0x01);
		pci_write_config_byte(pdev, PCI_CLASS_DEVICE, 0x06);
		pci_write_config_byte(pdev, 0x40, tmp);
		pdev->class_ = 0x010601;
		dev_info_pci(pdev, "set SATA to AHCI mode\n");
	}
}

static void quirk_unhide_mch_dev6(pci_dev *dev)
{
	u8 reg;
	if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
		dev_info_pci(dev, "Enabling MCH 'Overflow' Device\n");
		pci_write_config_byte(dev, 0xf4, reg | 0x02);
	}
}

#define I PCI_VENDOR_ID_INTEL
#define VIA PCI_VENDOR_ID_VIA
#define ATI PCI_VENDOR_ID_ATI
#define AMD PCI_VENDOR_ID_AMD
#define SI 0x1039
#define AL 0x10b9
#define NEC 0x1033
#define SW 0x1166
#define BC 0x14e4

extern const pci_fixup pci_chipset_fixups_early[] = {
	{SW, 0x0212, quirk_svwks_csb5ide},
	{I, 0x248a, quirk_ide_samemode},
	{SW, 0xffff, quirk_no_ata_d3},
	{ATI, 0xffff, quirk_no_ata_d3},
	{AL, 0xffff, quirk_no_ata_d3},
	{VIA, 0xffff, quirk_no_ata_d3},
	{0x104c, 0xb800, fixup_ti816x_class},
	{I, 0x0329, quirk_pcie_pxh},
	{I, 0x032a, quirk_pcie_pxh},
	{I, 0x032c, quirk_pcie_pxh},
	{I, 0x0320, quirk_pcie_pxh},
	{I, 0x0321, quirk_pcie_pxh},
	{I, 0x2570, quirk_unhide_mch_dev6},
	{I, 0x2578, quirk_unhide_mch_dev6},
	{0, 0, nullptr},
};

extern const pci_fixup pci_chipset_fixups_header[] = {
	{0x1014, 0x028c, quirk_citrine},
	{0x5333, 0x8880, quirk_s3_64M},
	{0x5333, 0x88f0, quirk_s3_64M},
	{0x5544, 0x0001, quirk_dunord},
	{I, 0x124b, quirk_transparent_bridge},
	{0x1179, 0x0605, quirk_transparent_bridge},
	{I, 0x0482, quirk_eisa_bridge},
	{0x1000, 0x0001, fixup_rev1_53c810},
	{VIA, 0x0597, quirk_vt82c598_id},
	{VIA, 0x3040, quirk_via_acpi},
	{VIA, 0x3057, quirk_via_acpi},
	{VIA, 0x0686, quirk_via_bridge},
	{VIA, 0x8231, quirk_via_bridge},
	{VIA, 0x3074, quirk_via_bridge},
	{VIA, 0x3147, quirk_via_bridge},
	{VIA, 0x3109, quirk_via_bridge},
	{VIA, 0x3177, quirk_via_bridge},
	{VIA, 0x3227, quirk_via_bridge},
	{VIA, 0x3337, quirk_via_bridge},
	{0x102f, 0x0105, quirk_tc86c001_ide},
	{SI, 0x0961, quirk_sis_96x_smbus},
	{SI, 0x0962, quirk_sis_96x_smbus},
	{SI, 0x0963, quirk_sis_96x_smbus},
	{SI, 0x0018, quirk_sis_96x_smbus},
	{ATI, 0x4380, quirk_amd_ide_mode},
	{ATI, 0x4390, quirk_amd_ide_mode},
	{AMD, 0x7800, quirk_amd_ide_mode},
	{0, 0, nullptr},
};

extern const pci_fixup pci_chipset_fixups_final[] = {
	{0x15b3, 0x5a44, quirk_mellanox_tavor},
	{0x15b3, 0x5a46, quirk_mellanox_tavor},
	{I, 0x1237, quirk_passive_release},
	{VIA, 0x0586, quirk_isa_dma_hangs},
	{VIA, 0x0596, quirk_isa_dma_hangs},
	{I, 0x7000, quirk_isa_dma_hangs},
	{AL, 0x1533, quirk_isa_dma_hangs},
	{NEC, 0x0001, quirk_isa_dma_hangs},
	{NEC, 0x002d, quirk_isa_dma_hangs},
	{NEC, 0x003b, quirk_isa_dma_hangs},
	{SI, 0x5597, quirk_nopcipci},
	{SI, 0x0496, quirk_nopcipci},
	{AMD, 0x7454, quirk_nopciamd},
	{I, 0x7030, quirk_triton},
	{I, 0x7100, quirk_triton},
	{I, 0x122d, quirk_triton},
	{I, 0x1250, quirk_triton},
	{VIA, 0x0597, quirk_viaetbf},
	{VIA, 0x0576, quirk_vsfx},
	{AL, 0x1647, quirk_alimagik},
	{AL, 0x1651, quirk_alimagik},
	{I, 0x1237, quirk_natoma},
	{I, 0x7180, quirk_natoma},
	{I, 0x7181, quirk_natoma},
	{I, 0x7190, quirk_natoma},
	{I, 0x7191, quirk_natoma},
	{I, 0x7192, quirk_natoma},
	{0xffff, 0xffff, quirk_cardbus_legacy},
	{AMD, 0x700c, quirk_amd_ordering},
	{0x1078, 0x0001, quirk_mediagx_master},
	{I, 0x84cb, quirk_disable_pxb},
	{I, 0x3590, quirk_pcie_mch},
	{I, 0x3592, quirk_pcie_mch},
	{I, 0x359e, quirk_pcie_mch},
	{BC, 0x1668, quirk_msi_intx_disable_bug},
	{BC, 0x1669, quirk_msi_intx_disable_bug},
	{BC, 0x166a, quirk_msi_intx_disable_bug},
	{BC, 0x166b, quirk_msi_intx_disable_bug},
	{BC, 0x1678, quirk_msi_intx_disable_bug},
	{BC, 0x1679, quirk_msi_intx_disable_bug},
	{ATI, 0x4373, quirk_msi_intx_disable_bug},
	{ATI, 0x4374, quirk_msi_intx_disable_bug},
	{ATI, 0x4375, quirk_msi_intx_disable_bug},
	{AMD, 0x7450, quirk_disable_msi},
	{VIA, 0xa238, quirk_disable_msi},
	{ATI, 0x5a3f, quirk_disable_msi},
	{0, 0, nullptr},
};

extern const pci_fixup pci_chipset_fixups_enable[] = {
	{VIA, 0xffff, quirk_via_vlink},
	{0, 0, nullptr},
};

// The Intel PM quirk covers three ranges of bridge ids.
static void quirk_intel_pcie_pm_ranges(pci_dev *dev)
{
	unsigned int d = dev->device;
	if ((d >= 0x25e2 && d <= 0x25e7) || (d >= 0x25f7 && d <= 0x25fa) || (d >= 0x2601 && d <= 0x260b))
		quirk_intel_pcie_pm(dev);
}
extern const pci_fixup pci_chipset_fixups_final_ranges[] = {
	{I, 0xffff, quirk_intel_pcie_pm_ranges},
	{0, 0, nullptr},
};
