// Chip quirks of the PCI core: flags other code reads (transfers that
// fail, ISA DMA that hangs, MSI that must stay off), classes and regions
// that chips report wrongly, and settings firmware forgot. One row per
// procedure and device in the tables at the end.
#include "asm/io.h"
#include "asm/io_apic.h"
#include "vorix/delay.h"
#include "vorix/export.h"
#include "vorix/io.h"
#include "vorix/iomap.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "drivers/pci/pci.h"

#define VIA_ID PCI_VENDOR_ID_VIA
#define ATI_ID PCI_VENDOR_ID_ATI

// Bit mask of PCIPCI_* and PCIAGP_* flags for the whole machine, not for one device. The handlers
// here only add bits, so the flags of several matching chips pile up and the order in which they
// match does not matter.
int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);
int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);


static void quirk_mellanox_tavor(pci_dev *dev) { dev->broken_parity_status = 1; }

// PIIX3 with passive release off deadlocks against ISA masters.
static void quirk_passive_release(pci_dev *dev)
{
	pci_dev *d = nullptr;
	// The device that matched only triggers the search. Every PIIX3 found is handled, and each hit
	// is passed back in as the point from which the search goes on.
	while ((d = pci_get_device(PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_82371SB_0, d)) != nullptr) {
		u8 dlc;
		pci_read_config_byte(d, 0x82, &dlc);
		// Shift binds tighter than &, so this tests bit 1. The write is skipped when firmware
		// already set it.
		if (!(dlc & 1 << 1)) {
			dev_info_pci(d, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
	(void)dev;
}

// Several south bridges share this handler, so the test keeps the message to one line however many
// of them are present.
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
	// Offset 0x08 is the revision byte of the standard PCI header. Only revision 0x13 is marked;
	// others leave the flags alone.
	pci_read_config_byte(dev, 0x08, &rev);
	if (rev == 0x13) {
		dev_info_pci(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
		pci_pci_problems |= PCIAGP_FAIL;
	}
}

// Bridges that limit direct transfers: one flag each, reported once.
static void limit_transfers(pci_dev *dev, int test, int set)
{
	// Flags in test say that the work was already done, while set is what gets added. They differ
	// when one chip implies a second limit, as in quirk_alimagik.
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
	if (pci_quirk_after_startup())
		return;
	// Only the ALIMAGIK bit is tested. If a Triton chip set PCIPCI_TRITON earlier, this still runs
	// and adds the missing bit.
	limit_transfers(dev, PCIPCI_ALIMAGIK, PCIPCI_ALIMAGIK | PCIPCI_TRITON);
}
static void quirk_natoma(pci_dev *dev) { limit_transfers(dev, PCIPCI_NATOMA, PCIPCI_NATOMA); }

// Caps the configuration space at 0xa0 (160) bytes, so code that honours cfg_size stays below that
// offset.
static void quirk_citrine(pci_dev *dev) { dev->cfg_size = 0xa0; }

static void quirk_s3_64M(pci_dev *dev)
{
	resource *r = &dev->resource[0];
	// The region must be 64 MB long and aligned to 64 MB. 0xe0000000-0xe3ffffff passes;
	// 0xe0000000-0xe1ffffff is replaced by 0-0x3ffffff, which keeps the right size but no longer
	// names a real address.
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) {
		r->start = 0;
		r->end = 0x3ffffff;
	}
}

static void quirk_dunord(pci_dev *dev)
{
	resource *r = &dev->resource[1];
	// States a 16 MB region based at 0, whatever the chip reported.
	r->start = 0;
	r->end = 0xffffff;
}

static void quirk_transparent_bridge(pci_dev *dev) { dev->transparent = 1; }
static void quirk_eisa_bridge(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	// Class 0x06 (bridge), subclass 0x02 (EISA), programming interface 0. Only the cached class
	// changes; the chip's own register is not written.
	dev->class_ = 0x060200;
}

static void quirk_amd_ordering(pci_dev *dev)
{
	u32 pcic;
	pci_read_config_dword(dev, 0x4c, &pcic);
	// Bits 1 and 2 must both be set. A value of 0x2 gives 2 here, not 6, so it is still corrected.
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_warn_pci(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		// pcic is reused for a second register from here on. Bit 23 of 0x84 is set only together
		// with the correction at 0x4c, so a board whose firmware set both bits keeps its 0x84 as
		// it was.
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= 1 << 23;
		pci_write_config_dword(dev, 0x84, pcic);
	}
}

static void quirk_mediagx_master(pci_dev *dev)
{
	u8 reg;
	pci_read_config_byte(dev, 0x41, &reg);
	// Bit 1 is cleared before the message is printed, so the log shows the value about to be
	// written, not the one found.
	if (reg & 2) {
		reg &= ~2;
		dev_info_pci(dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}

static void quirk_disable_pxb(pci_dev *dev)
{
	// Only revision 0x04 is touched, and there only if bit 6 of word 0x40 is on.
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
	// In an IDE programming interface byte, bits 0 and 2 put the primary and secondary channel in
	// native mode. Clearing both selects legacy mode: 0x8f becomes 0x8a.
	if (prog & 5) {
		prog &= ~5;
		// The low byte of class_ is the programming interface, so it is changed along with the
		// register. Otherwise a driver reading class_ would still see native mode.
		dev->class_ &= ~5u;
		pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
	}
}

static void quirk_ide_samemode(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	u8 prog;
	pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
	// True when exactly one channel is native. 0x8b (bit 0 set, bit 2 clear) is forced to 0x8a,
	// while 0x8f and 0x8a already agree and stay as they are.
	if (((prog & 1) && !(prog & 4)) || (!(prog & 1) && (prog & 4))) {
		dev_info_pci(dev, "IDE mode mismatch; forcing legacy mode\n");
		prog &= ~5;
		dev->class_ &= ~5u;
		pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
	}
}

static void quirk_no_ata_d3(pci_dev *dev)
{
	// The rows for this handler name a vendor with device 0xffff, so it must pick out the IDE
	// controllers itself. The shift drops the programming interface byte, so legacy and native
	// controllers both match.
	if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE)
		dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
}

// MSI that the chip cannot deliver stays off in hardware too. Only the
// enable bits change: no descriptor, vector or INTx state is touched.
extern "C" void pci_msi_off(pci_dev *dev)
{
	u16 control;
	// A device may carry both capabilities, so MSI and MSI-X are looked up separately, and a
	// missing one (position 0) is skipped. Each flags word is read first so that its other bits
	// survive the write.
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSI)) {
		pci_read_config_word(dev, pos + PCI_MSI_FLAGS, &control);
		pci_write_config_word(dev, pos + PCI_MSI_FLAGS, control & ~PCI_MSI_FLAGS_ENABLE);
	}
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_MSIX)) {
		pci_read_config_word(dev, pos + PCI_MSIX_FLAGS, &control);
		pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, control & ~PCI_MSIX_FLAGS_ENABLE);
	}
}
EXPORT_SYMBOL(pci_msi_off);

static void quirk_pcie_mch(pci_dev *dev)
{
	pci_msi_off(dev);
	// Clearing the enable bits covers only what is on now; no_msi is what tells later code not to
	// turn MSI on again.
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
	// This delay is a global, so one matching device changes it for the whole system, while
	// no_d1d2 below applies to this device alone.
	pci_pm_d3_delay = 120;
	dev->no_d1d2 = 1;
}

static void quirk_msi_intx_disable_bug(pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG; }

static void quirk_disable_msi(pci_dev *dev)
{
	// The flag goes on the bus behind the bridge, not on the bridge itself. A device with no
	// subordinate bus has nothing to mark.
	if (dev->subordinate) {
		dev_warn_pci(dev, "MSI quirk detected; subordinate MSI disabled\n");
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
	}
}

static void quirk_cardbus_legacy(pci_dev *dev)
{
	// The XOR is nonzero if any of the 24 class bits differ, so only a CardBus bridge with
	// programming interface 0 goes on: 0x060700 passes, 0x060701 returns. The table row is open to
	// any vendor and device, which makes this the only filter.
	if ((PCI_CLASS_BRIDGE_CARDBUS << 8) ^ dev->class_)
		return;
	pci_write_config_dword(dev, 0x44, 0);
}

static void fixup_rev1_53c810(pci_dev *dev)
{
	// class_ holds all 24 bits, so this matches only a device that reports zero throughout. A part
	// that states its class keeps it.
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
	// The write must come before the read: it changes which id the chip shows, and the read then
	// refreshes the cached one. Whatever looks at dev->device afterwards sees the new id.
	pci_write_config_byte(dev, 0xfc, 0);
	pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

static void quirk_via_acpi(pci_dev *d)
{
	u8 irq;
	pci_read_config_byte(d, 0x42, &irq);
	// The line number is in the low four bits, so 0x29 gives 9. Zero means none was set, and 2 is
	// the cascade input of the legacy interrupt controller, which no device can use; both leave
	// d->irq alone.
	irq &= 0xf;
	if (irq && irq != 2)
		d->irq = irq;
}

static void quirk_tc86c001_ide(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	resource *r = &dev->resource[0];
	// The region is 16 bytes long, so its base must have bit 3 clear. A base of 0x1c08 fails and
	// is reset to 0-0xf, keeping only the size.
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
		// Here the range shrinks to the bridge's own slot, so only functions of that same chip
		// qualify. The other cases move just the low end and keep 18 as the high end: 0x3177 gives
		// slots 16 to 18.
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
	// The checks run from cheap to specific: a known bridge, a line from 1 to 15 (the byte
	// register serves legacy interrupts only), then bus 0 and a slot within the range.
	if (via_vlink_dev_lo == -1)
		return;
	if (dev->irq == 0 || dev->irq > 15)
		return;
	if (dev->bus->number != 0 || (int)PCI_SLOT(dev->devfn) > via_vlink_dev_hi ||
	    (int)PCI_SLOT(dev->devfn) < via_vlink_dev_lo)
		return;
	u8 irq, new_irq = (u8)dev->irq;
	pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	// The interrupt line register must agree with the line the kernel chose in dev->irq. It is
	// written only if it differs, so enabling a device again costs one read.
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
	// Bit 4 set means the SMBus function is switched off; clearing it brings the function up.
	// quirk_sis_503 calls this too, once it has found the real id.
	if (val & 0x10) {
		dev_info_pci(dev, "Enabling SiS 96x SMBus\n");
		pci_write_config_byte(dev, 0x77, val & ~0x10);
	}
}

static void quirk_amd_ide_mode(pci_dev *pdev)
{
	u8 tmp;
	pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
	// The low byte of the class word is the subclass, and 0x01 is IDE. A controller already in
	// another mode is left alone.
	if (tmp == 0x01) {
		pci_read_config_byte(pdev, 0x40, &tmp);
		// Bit 0 of 0x40 has to be set while the class bytes are rewritten. tmp now holds the old
		// value of 0x40, not the subclass, and the last write puts it back.
		pci_write_config_byte(pdev, 0x40, tmp | 1);
		pci_write_config_byte(pdev, PCI_CLASS_PROG, 0x01);
		pci_write_config_byte(pdev, PCI_CLASS_DEVICE, 0x06);
		pci_write_config_byte(pdev, 0x40, tmp);
		// Mass storage, SATA, AHCI: the same bytes as just written to the chip. Without this the
		// cached class would still say IDE and drivers would be matched on that.
		pdev->class_ = 0x010601;
		dev_info_pci(pdev, "set SATA to AHCI mode\n");
	}
}

static void quirk_unhide_mch_dev6(pci_dev *dev)
{
	u8 reg;
	// The bit is judged only if the read succeeded, since reg holds nothing usable after a
	// failure.
	if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
		dev_info_pci(dev, "Enabling MCH 'Overflow' Device\n");
		pci_write_config_byte(dev, 0xf4, reg | 0x02);
	}
}


// VIA north bridges next to an early 686B or 8231 lose data when the
// latency counter is off: byte 0x76 bit 4 set, bit 5 clear.
static void quirk_vialatency(pci_dev *dev)
{
	pci_dev *p = pci_get_device(VIA_ID, 0x0686, nullptr);
	bool hit = false;
	if (p) {
		// The 8231 is looked up only if there is no 686B. A 686B of another revision therefore
		// ends the matter, even with an early 8231 present.
		hit = p->revision >= 0x40 && p->revision <= 0x42;
		pci_dev_put(p);
	} else if ((p = pci_get_device(VIA_ID, 0x8231, nullptr)) != nullptr) {
		hit = p->revision >= 0x10 && p->revision <= 0x12;
		pci_dev_put(p);
	}
	if (!hit)
		return;
	u8 busarb;
	pci_read_config_byte(dev, 0x76, &busarb);
	// Both bits change in one write, so the chip never sees a half-made setting. A value of 0x20
	// becomes 0x10, and the other six bits are kept.
	busarb &= ~(1 << 5);
	busarb |= 1 << 4;
	pci_write_config_byte(dev, 0x76, busarb);
	dev_info_pci(dev, "Applying VIA southbridge workaround\n");
}

static void quirk_xio2000a(pci_dev *dev)
{
	dev_warn_pci(dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
	if (!dev->subordinate)
		return;
	pci_dev *pdev;
	// Walks the devices directly on the secondary bus; buses further down are not visited. Devices
	// without the fast back-to-back bit are not written.
	list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
		u16 command;
		pci_read_config_word(pdev, PCI_COMMAND, &command);
		if (command & PCI_COMMAND_FAST_BACK)
			pci_write_config_word(pdev, PCI_COMMAND, command & ~PCI_COMMAND_FAST_BACK);
	}
}

static void quirk_via_ioapic(pci_dev *dev)
{
	// With no I/O APIC known to the kernel the routing is turned off with 0, otherwise all five
	// low bits are set. The value depends on nr_ioapics, so that count must be final before this
	// runs.
	u8 tmp = nr_ioapics < 1 ? 0 : 0x1f;
	dev_info_pci(dev, "%sbling VIA external APIC routing\n", tmp == 0 ? "Disa" : "Ena");
	pci_write_config_byte(dev, 0x58, tmp);
}

static void quirk_via_vt8237_bypass_apic_deassert(pci_dev *dev)
{
	u8 misc;
	pci_read_config_byte(dev, 0x5b, &misc);
	// Bit 3 is the bypass switch. If it is already on, nothing is logged or written.
	if (!(misc & 0x08)) {
		dev_info_pci(dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
		pci_write_config_byte(dev, 0x5b, misc | 0x08);
	}
}

static void quirk_amd_ioapic(pci_dev *dev)
{
	if (dev->revision >= 0x02) {
		dev_warn_pci(dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
		dev_warn_pci(dev, "        : booting with the \"noapic\" option\n");
	}
}

static void quirk_amd_8131_mmrbc(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	// Revisions up to 0x12 are affected. The limit is recorded on the secondary bus, where the
	// PCI-X devices sit, and is or-ed in, so it can stand beside the no-MSI flag that
	// quirk_disable_msi sets on the same bus.
	if (dev->subordinate && dev->revision <= 0x12) {
		dev_info_pci(dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
		dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
	}
}

// JMicron controllers come up with their SATA and PATA halves split the
// way firmware chose; this unifies them so one driver sees both.
static void quirk_jmicron_ata(pci_dev *pdev)
{
	// The settings belong to the whole chip and are reached through function 0; running this for
	// each function would only repeat it.
	if (PCI_FUNC(pdev->devfn))
		return;
	u32 conf1, conf5;
	pci_read_config_dword(pdev, 0x40, &conf1);
	pci_read_config_dword(pdev, 0x80, &conf5);
	// The mode bits are cleared first, so that what firmware chose cannot mix with the values
	// or-ed in below.
	conf1 &= ~0x00CFF302u;
	conf5 &= ~(1u << 24);
	switch (pdev->device) {
	case 0x2360:
	case 0x2362:
		conf1 |= 0x0002A100;
		break;
	case 0x2365:
	case 0x2366:
		// These two models need the extra bit in 0x80 and then the same 0x40 value as 0x2361 and
		// 0x2363, hence the fall through.
		conf5 |= 1u << 24;
		[[fallthrough]];
	case 0x2361:
	case 0x2363:
		conf1 |= 0x00C2A1B3;
		break;
	case 0x2368:
		conf1 |= 0x00C00000;
		break;
	}
	pci_write_config_dword(pdev, 0x40, conf1);
	pci_write_config_dword(pdev, 0x80, conf5);
	u8 hdr;
	// The writes above can change how many functions the chip shows and what class it has, so the
	// cached header fields are read again. Bit 7 is the multifunction mark and the rest is the
	// type: 0x80 gives type 0 with multifunction set.
	pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
	pdev->hdr_type = hdr & 0x7f;
	pdev->multifunction = !!(hdr & 0x80);
	u32 cls;
	pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cls);
	// The dword holds the revision in its low byte and the class in the upper 24 bits, so the
	// shift leaves class_ in its usual form.
	pdev->class_ = cls >> 8;
}

static void quirk_reroute_to_boot_interrupts_intel(pci_dev *dev)
{
	// noioapicquirk turns off all the boot interrupt handlers, while noioapicreroute stops just
	// this one. No register is written here; the variant is left for the interrupt code to act on.
	if (noioapicquirk || noioapicreroute)
		return;
	dev->irq_reroute_variant = INTEL_IRQ_REROUTE_VARIANT;
	dev_info_pci(dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}

static void quirk_disable_intel_boot_interrupt(pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u16 pci_config_word;
	pci_read_config_word(dev, 0x40, &pci_config_word);
	pci_config_word |= 0x4000;
	pci_write_config_word(dev, 0x40, pci_config_word);
	dev_info_pci(dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

// This bridge takes its boot-interrupt switches through an index/data
// port pair that bit 0 of dword 0x64 opens.
static void quirk_disable_broadcom_boot_interrupt(pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u32 pci_config_dword;
	pci_read_config_dword(dev, 0x64, &pci_config_dword);
	// The ports answer only while bit 0 is set, so this must come before the loop. The saved dword
	// is written back at the end, which returns the bit to the state firmware left it in.
	pci_write_config_dword(dev, 0x64, pci_config_dword | 1);
	void *index = ioport_map(0xc00, 1), *data = ioport_map(0xc01, 1);
	// Covers indexes 0x10 to 0x2f, 32 entries. Each needs the index written before the data, or
	// the zero would land in the entry selected before.
	for (unsigned int irq = 0x10; irq < 0x30; irq++) {
		iowrite8((u8)irq, index);
		iowrite8(0, data);
	}
	ioport_unmap(index);
	ioport_unmap(data);
	pci_write_config_dword(dev, 0x64, pci_config_dword);
	dev_info_pci(dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

static void quirk_disable_amd_813x_boot_interrupt(pci_dev *dev)
{
	// Revision 0x13 is left out along with systems that turned the quirks off. For the rest, only
	// bit 0 of dword 0x40 is cleared.
	if (noioapicquirk || dev->revision == 0x13)
		return;
	u32 pci_config_dword;
	pci_read_config_dword(dev, 0x40, &pci_config_dword);
	pci_write_config_dword(dev, 0x40, pci_config_dword & ~1u);
	dev_info_pci(dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

static void quirk_disable_amd_8111_boot_interrupt(pci_dev *dev)
{
	if (noioapicquirk)
		return;
	u16 pci_config_word;
	pci_read_config_word(dev, 0x56, &pci_config_word);
	// The whole word is the switch here: any nonzero value is replaced by 0, and nothing else in
	// it is kept.
	if (!pci_config_word) {
		dev_info_pci(dev, "boot interrupts on device [%04x:%04x] already disabled\n", dev->vendor,
			     dev->device);
		return;
	}
	pci_write_config_word(dev, 0x56, 0);
	dev_info_pci(dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

static void quirk_netmos(pci_dev *dev)
{
	// The subsystem id encodes the ports: the high digit of its low byte counts the parallel ones
	// and the low digit the serial ones. 0x0012 means one parallel and two serial.
	unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
	unsigned int num_serial = dev->subsystem_device & 0xf;
	switch (dev->device) {
	case 0x9835:
		// This one board is left as it is, so its class stays what the chip reports even if the id
		// digits would call for a change.
		if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
			return;
		[[fallthrough]];
	case 0x9735:
	case 0x9745:
	case 0x9845:
	case 0x9855:
		if ((dev->class_ >> 8) == PCI_CLASS_COMMUNICATION_SERIAL && num_parallel) {
			dev_info_pci(dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER "
				     "(use parport_serial)\n",
				     dev->device, num_parallel, num_serial);
			// Only class and subclass change and the programming interface byte is carried over:
			// 0x070002 becomes 0x078002. That keeps a plain serial driver from claiming a card
			// that also has parallel ports.
			dev->class_ = (PCI_CLASS_COMMUNICATION_OTHER << 8) | (dev->class_ & 0xff);
		}
		break;
	}
}

// Intel 10/100 controllers whose firmware left their interrupt unmasked
// raise it before any driver is there to take it.
static bool e100_id(unsigned int d)
{
	static const u16 ranges[][2] = {
		{0x1029, 0x1029}, {0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057}, {0x1059, 0x1059},
		{0x1064, 0x106b}, {0x1091, 0x1095}, {0x1209, 0x1209}, {0x1229, 0x1229}, {0x2449, 0x2449},
		{0x2459, 0x2459}, {0x245d, 0x245d}, {0x27dc, 0x27dc},
	};
	// Both ends of a range belong to it, so a single id is written as a pair of equal values.
	for (auto &r : ranges)
		if (d >= r[0] && d <= r[1])
			return true;
	return false;
}

static void quirk_e100_interrupt(pci_dev *dev)
{
	if (!e100_id(dev->device))
		return;
	u16 command;
	pci_read_config_word(dev, PCI_COMMAND, &command);
	// The registers can be reached only if memory decoding is on and region 0 has an address;
	// otherwise the mapping below would point at nothing that answers.
	if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0))
		return;
	if (dev->pm_cap) {
		u16 pmcsr;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
		// A nonzero state means D1 to D3, where the registers do not respond. A device without a
		// power management capability skips this test.
		if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != 0)
			return;
	}
	u8 *csr = (u8 *)ioremap_nocache(pci_resource_start(dev, 0), 8);
	if (!csr) {
		dev_warn_pci(dev, "Can't map e100 registers\n");
		return;
	}
	// Byte 3 is the interrupt mask: zero means interrupts are on, and writing 1 masks them. The
	// mapping is dropped on both paths.
	if (!readb(csr + 3)) {
		dev_warn_pci(dev, "Firmware left e100 interrupts enabled; disabling\n");
		writeb(1, csr + 3);
	}
	iounmap(csr);
}

static void quirk_disable_aspm_l0s(pci_dev *dev) { dev_info_pci(dev, "Disabling L0s\n"); }

static void quirk_via_cx700_pci_parking_caching(pci_dev *dev)
{
	u8 b;
	pci_read_config_byte(dev, 0x76, &b);
	// The two settings are independent, and b is read afresh for the second. Parking is one bit of
	// 0x76, while for caching any nonzero value in 0x72 leads to all three registers being
	// rewritten.
	if (b & 0x40) {
		dev_info_pci(dev, "Disabling VIA CX700 PCI parking\n");
		pci_write_config_byte(dev, 0x76, b & ~0x40);
	}
	pci_read_config_byte(dev, 0x72, &b);
	if (b != 0) {
		dev_info_pci(dev, "Disabling VIA CX700 PCI caching\n");
		pci_write_config_byte(dev, 0x72, 0);
		pci_write_config_byte(dev, 0x75, 1);
		pci_write_config_byte(dev, 0x77, 0);
	}
}

// These chips hang when their product data is read past 128 bytes.
static void quirk_brcm_570x_limit_vpd(pci_dev *dev)
{
	// For 0x1639 the high digit of the revision must be 0, so 0x0f is limited and 0x10 is not. The
	// other ids are limited at any revision.
	bool limit = dev->device == 0x164a || dev->device == 0x164c || dev->device == 0x16aa ||
		     dev->device == 0x16ac || (dev->device == 0x1639 && (dev->revision & 0xf0) == 0);
	if (limit && dev->vpd)
		dev->vpd->len = 0x80;
}

static void quirk_msi_intx_disable_ati_bug(pci_dev *dev)
{
	// Whether the flag is needed depends on another chip: the ATI device 0x4385, with a revision
	// from 0x30 to 0x3a. The reference taken here is dropped once the revision has been read.
	pci_dev *p = pci_get_device(ATI_ID, 0x4385, nullptr);
	if (!p)
		return;
	if (p->revision >= 0x30 && p->revision <= 0x3a)
		dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
	pci_dev_put(p);
}

static void quirk_ioapic_rmw(pci_dev *dev)
{
	if (pci_quirk_after_startup())
		return;
	// The table row matches any SiS device, so this narrows it to the one at bus 0, slot 0,
	// function 0. The flag is global and concerns the I/O APIC code, not this device.
	if (dev->devfn == 0 && dev->bus->number == 0)
		sis_apic_bug = 1;
}

// A SiS 503 may really be a 96x south bridge wearing an old id: bit 6 of
// byte 0x40 shows the true one.
static void quirk_sis_503(pci_dev *dev)
{
	u8 reg;
	u16 devid;
	pci_read_config_byte(dev, 0x40, &reg);
	// The id must be read after this write, because the bit decides which id the chip shows. If
	// the new id is neither 0x0960-0x096f nor 0x0018, the old byte is put back and the device
	// stays a 503.
	pci_write_config_byte(dev, 0x40, reg | (1 << 6));
	pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
	if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
		pci_write_config_byte(dev, 0x40, reg);
		return;
	}
	dev->device = devid;
	// Called directly, so the SMBus is enabled whether or not the table rows for the new id are
	// tried on this device again.
	quirk_sis_96x_smbus(dev);
}

// Short names for the tables below. They are defined after the headers and handlers, so that a
// macro as short as this cannot replace a name in them.
#define I PCI_VENDOR_ID_INTEL
#define VIA PCI_VENDOR_ID_VIA
#define ATI PCI_VENDOR_ID_ATI
#define AMD PCI_VENDOR_ID_AMD
#define SI 0x1039
#define AL 0x10b9
#define NEC 0x1033
#define SW 0x1166
#define BC 0x14e4

// A const at namespace scope is local to its file in C++, so extern is needed for the PCI core to
// link to the table. The row with a null handler ends it and must stay last.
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
	{0x197b, 0x2360, quirk_jmicron_ata},
	{0x197b, 0x2361, quirk_jmicron_ata},
	{0x197b, 0x2362, quirk_jmicron_ata},
	{0x197b, 0x2363, quirk_jmicron_ata},
	{0x197b, 0x2365, quirk_jmicron_ata},
	{0x197b, 0x2366, quirk_jmicron_ata},
	{0x197b, 0x2368, quirk_jmicron_ata},
	{VIA, 0x324e, quirk_via_cx700_pci_parking_caching},
	{0, 0, nullptr},
};

// quirk_via_bridge has to be in a pass that runs before the enable table, as it sets the slot
// range used there.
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
	{0x9710, 0xffff, quirk_netmos},
	{SI, 0x0008, quirk_sis_503},
	{0, 0, nullptr},
};

// A device may have several rows, and each handler does its own part: AMD 0x7450 gets the MSI,
// MMRBC and boot interrupt handlers. Rows with 0xffff match broadly, so their handlers check the
// device themselves.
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
	{VIA, 0x0305, quirk_vialatency},
	{VIA, 0x8391, quirk_vialatency},
	{VIA, 0x3112, quirk_vialatency},
	{0x104c, 0x8231, quirk_xio2000a},
	{VIA, 0x0686, quirk_via_ioapic},
	{VIA, 0x3227, quirk_via_vt8237_bypass_apic_deassert},
	{AMD, 0x7410, quirk_amd_ioapic},
	{AMD, 0x7450, quirk_amd_8131_mmrbc},
	{I, 0x0329, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x032a, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x032c, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x0330, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x0332, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x0370, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x0372, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x2670, quirk_reroute_to_boot_interrupts_intel},
	{I, 0x25ac, quirk_disable_intel_boot_interrupt},
	{SW, 0x0205, quirk_disable_broadcom_boot_interrupt},
	{AMD, 0x7450, quirk_disable_amd_813x_boot_interrupt},
	{AMD, 0x746b, quirk_disable_amd_8111_boot_interrupt},
	{I, 0xffff, quirk_e100_interrupt},
	{I, 0x10a7, quirk_disable_aspm_l0s},
	{I, 0x10a9, quirk_disable_aspm_l0s},
	{I, 0x10b6, quirk_disable_aspm_l0s},
	{I, 0x10c6, quirk_disable_aspm_l0s},
	{I, 0x10c7, quirk_disable_aspm_l0s},
	{I, 0x10c8, quirk_disable_aspm_l0s},
	{I, 0x10d6, quirk_disable_aspm_l0s},
	{I, 0x10db, quirk_disable_aspm_l0s},
	{I, 0x10dd, quirk_disable_aspm_l0s},
	{I, 0x10e1, quirk_disable_aspm_l0s},
	{I, 0x10ec, quirk_disable_aspm_l0s},
	{I, 0x10f1, quirk_disable_aspm_l0s},
	{I, 0x10f4, quirk_disable_aspm_l0s},
	{I, 0x1508, quirk_disable_aspm_l0s},
	{BC, 0x164a, quirk_brcm_570x_limit_vpd},
	{BC, 0x164c, quirk_brcm_570x_limit_vpd},
	{BC, 0x16aa, quirk_brcm_570x_limit_vpd},
	{BC, 0x16ac, quirk_brcm_570x_limit_vpd},
	{BC, 0x1639, quirk_brcm_570x_limit_vpd},
	{BC, 0x163a, quirk_brcm_570x_limit_vpd},
	{ATI, 0x4390, quirk_msi_intx_disable_ati_bug},
	{ATI, 0x4391, quirk_msi_intx_disable_ati_bug},
	{ATI, 0x4392, quirk_msi_intx_disable_ati_bug},
	{ATI, 0x4393, quirk_msi_intx_disable_ati_bug},
	{ATI, 0x4394, quirk_msi_intx_disable_ati_bug},
	{SI, 0xffff, quirk_ioapic_rmw},
	{I, 0x25e2, quirk_intel_pcie_pm},
	{I, 0x25e3, quirk_intel_pcie_pm},
	{I, 0x25e4, quirk_intel_pcie_pm},
	{I, 0x25e5, quirk_intel_pcie_pm},
	{I, 0x25e6, quirk_intel_pcie_pm},
	{I, 0x25e7, quirk_intel_pcie_pm},
	{I, 0x25f7, quirk_intel_pcie_pm},
	{I, 0x25f8, quirk_intel_pcie_pm},
	{I, 0x25f9, quirk_intel_pcie_pm},
	{I, 0x25fa, quirk_intel_pcie_pm},
	{I, 0x2601, quirk_intel_pcie_pm},
	{I, 0x2602, quirk_intel_pcie_pm},
	{I, 0x2603, quirk_intel_pcie_pm},
	{I, 0x2604, quirk_intel_pcie_pm},
	{I, 0x2605, quirk_intel_pcie_pm},
	{I, 0x2606, quirk_intel_pcie_pm},
	{I, 0x2607, quirk_intel_pcie_pm},
	{I, 0x2608, quirk_intel_pcie_pm},
	{I, 0x2609, quirk_intel_pcie_pm},
	{I, 0x260a, quirk_intel_pcie_pm},
	{I, 0x260b, quirk_intel_pcie_pm},
	{0, 0, nullptr},
};

// Matches any VIA device; quirk_via_vlink sorts out by slot and line which ones need the write.
extern const pci_fixup pci_chipset_fixups_enable[] = {
	{VIA, 0xffff, quirk_via_vlink},
	{0, 0, nullptr},
};
