// Chipset corrections that must happen before the PCI core runs: bus 0 is
// walked with the early type-1 accessors and each matching function's
// procedure runs (some only once, however many functions match).
#include "asm/acpi.h"
#include "asm/io.h"
#include "vorix/init.h"
#include "vorix/acpi.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"
#include "asm/setup.h"

extern "C" {
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
int early_pci_allowed(void);
extern int force_iommu;
// Read by the GART aperture code: a VIA chipset must not get one.
int gart_iommu_aperture_disabled;
// Nonzero keeps via_bugs from setting the disabled flag, however much memory there is.
int gart_iommu_aperture_allowed;
}

// Ignores the table it is given; nvidia_bugs decides on the return value of acpi_table_parse
// alone.
static int __init nvidia_hpet_check(acpi_table_header *) { return 0; }

static void __init nvidia_bugs(int, int, int)
{
	if (acpi_use_timer_override)
		return;
	if (acpi_table_parse("HPET", nvidia_hpet_check)) {
		acpi_skip_timer_override = 1;
		printk(KERN_INFO "Nvidia board detected. Ignoring ACPI timer override.\n");
		printk(KERN_INFO "If you got timer trouble try acpi_use_timer_override\n");
	}
}

static void __init via_bugs(int, int, int)
{
	// The shift gives 0x100000 page frames, which is 4 GiB with 4 KiB pages. At or below that,
	// only force_iommu leads to the aperture being disabled.
	if ((max_pfn > (1UL << (32 - 12)) || force_iommu) && !gart_iommu_aperture_allowed) {
		printk(KERN_INFO "Looks like a VIA chipset. Disabling IOMMU. Override with iommu=allowed\n");
		gart_iommu_aperture_disabled = 1;
	}
}

static void __init fix_hypertransport_config(int num, int slot, int func)
{
	u32 htcfg = read_pci_config((u8)num, (u8)slot, (u8)func, 0x68);
	if (htcfg & (1 << 18)) {
		printk(KERN_INFO "Detected use of extended apic ids on hypertransport bus\n");
		// Bit 17 is written only when bit 18 is set and bit 17 is still clear. The whole dword is
		// read first and written back, so the other bits keep their values.
		if ((htcfg & (1 << 17)) == 0) {
			printk(KERN_INFO "Enabling hypertransport extended apic interrupt broadcast\n");
			printk(KERN_INFO "Note this is a bios bug, please contact your hw vendor\n");
			htcfg |= (1 << 17);
			write_pci_config((u8)num, (u8)slot, (u8)func, 0x68, htcfg);
		}
	}
}

// Not a plain getter: it changes registers 0x70 and 0xac before it reads the revision, the low
// byte of the dword at 0x8.
static u32 __init ati_ixp4x0_rev(int num, int slot, int func)
{
	u32 d = read_pci_config((u8)num, (u8)slot, (u8)func, 0x70);
	d |= 1 << 8;
	write_pci_config((u8)num, (u8)slot, (u8)func, 0x70, d);
	u8 b = read_pci_config_byte((u8)num, (u8)slot, (u8)func, 0xac);
	b &= ~(1 << 5);
	write_pci_config_byte((u8)num, (u8)slot, (u8)func, 0xac, b);
	return read_pci_config((u8)num, (u8)slot, (u8)func, 0x8) & 0xff;
}

// Does not look at acpi_use_timer_override itself, so callers must test it first.
static void __init ati_skip_override(const char *chip, u32 rev)
{
	acpi_skip_timer_override = 1;
	printk(KERN_INFO "%s revision 0x%x\n", chip, rev);
	printk(KERN_INFO "Ignoring ACPI timer override.\n");
	printk(KERN_INFO "If you got timer trouble try acpi_use_timer_override\n");
}

static void __init ati_bugs(int num, int slot, int func)
{
	// Returning here also leaves out the register writes in ati_ixp4x0_rev.
	if (acpi_use_timer_override)
		return;
	u32 rev = ati_ixp4x0_rev(num, slot, func);
	bool skip = rev < 0x82;
	if (!skip) {
		// Port 0xcd6 selects the register and 0xcd7 reads it, so the order matters. Revisions
		// below 0x82 skip the override without this probe.
		outb(0x72, 0xcd6);
		skip = !(inb(0xcd7) & 0x2);
	}
	if (skip)
		ati_skip_override("SB4X0", rev);
}

static void __init ati_bugs_contd(int num, int slot, int func)
{
	// The polarity fix is set before acpi_use_timer_override is tested, so that option does not
	// suppress it. Revision 0x40 gets only the fix, 0x39 gets nothing, and 0x38 goes on to the bit
	// 14 test.
	u32 rev = read_pci_config((u8)num, (u8)slot, (u8)func, 0x8) & 0xff;
	if (rev >= 0x40)
		acpi_fix_pin2_polarity = 1;
	if (rev >= 0x40 || rev > 0x38 || acpi_use_timer_override)
		return;
	u32 d = read_pci_config((u8)num, (u8)slot, (u8)func, 0x64);
	if (!(d & (1 << 14)))
		ati_skip_override("SB600", rev);
}

#define QFLAG_APPLY_ONCE 0x1
#define QFLAG_APPLIED 0x2
#define QFLAG_DONE (QFLAG_APPLY_ONCE | QFLAG_APPLIED)
#define ANY 0xffffffffu

// ANY in vendor or device matches every ID. In class_mask it means all class bits must agree,
// while a zero mask would ignore the class.
struct early_qrk {
	u32 vendor, device, class_, class_mask, flags;
	void (*f)(int num, int slot, int func);
};

// The entry with a null f ends the scan and must stay last. Flags are updated at run time, so the
// table cannot be const.
static early_qrk early_qrk[] = {
	{PCI_VENDOR_ID_NVIDIA, ANY, PCI_CLASS_BRIDGE_PCI, ANY, QFLAG_APPLY_ONCE, nvidia_bugs},
	{PCI_VENDOR_ID_VIA, ANY, PCI_CLASS_BRIDGE_PCI, ANY, QFLAG_APPLY_ONCE, via_bugs},
	{PCI_VENDOR_ID_AMD, 0x1100, PCI_CLASS_BRIDGE_HOST, ANY, 0, fix_hypertransport_config},
	{PCI_VENDOR_ID_ATI, 0x4372, 0x0c05, ANY, 0, ati_bugs},
	{PCI_VENDOR_ID_ATI, 0x4385, 0x0c05, ANY, 0, ati_bugs_contd},
	{0, 0, 0, 0, 0, nullptr},
};

// Whether the slot has more functions to look at.
static bool __init check_dev_quirk(int num, int slot, int func)
{
	u16 class_ = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_CLASS_DEVICE);
	// Config reads of an absent function return all ones; false then ends the scan of this slot.
	if (class_ == 0xffff)
		return false;
	u16 vendor = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_VENDOR_ID);
	u16 device = read_pci_config_16((u8)num, (u8)slot, (u8)func, PCI_DEVICE_ID);
	for (int i = 0; early_qrk[i].f; i++) {
		struct early_qrk *q = &early_qrk[i];
		if ((q->vendor == ANY || q->vendor == vendor) && (q->device == ANY || q->device == device) &&
		    !((q->class_ ^ class_) & q->class_mask)) {
			// With APPLY_ONCE the flags go from 1 to 3 after the first match, and later matches
			// are skipped. Without it they become 2, which never equals 3, so f runs each time.
			if ((q->flags & QFLAG_DONE) != QFLAG_DONE)
				q->f(num, slot, func);
			q->flags |= QFLAG_APPLIED;
		}
	}
	// Bit 7 of the header type marks a multi-function device.
	u8 type = read_pci_config_byte((u8)num, (u8)slot, (u8)func, PCI_HEADER_TYPE);
	return type & 0x80;
}

extern "C" void __init early_quirks(void)
{
	if (!early_pci_allowed())
		return;
	for (int slot = 0; slot < 32; slot++)
		for (int func = 0; func < 8; func++)
			if (!check_dev_quirk(0, slot, func))
				break;
}
