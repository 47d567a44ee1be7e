// Chipsets whose HPET the firmware neither enables nor describes: fix-ups
// on their bridges find or switch it on and leave its base in
// force_hpet_address; where the method is undocumented only with
// "hpet=force". Resume redoes what was done.
#include "asm/hpet.h"
#include "asm/io.h"
#include "vorix/device.h"
#include "vorix/io.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

// Matches each PCI device handed to hpet_force_quirks against a table of bridge IDs and runs the
// hook of any row that fits. An enabling hook first checks that no HPET address is known, then
// works on its chipset's registers and publishes the base in force_hpet_address. When a hook has
// itself switched the timer on, it also leaves a resume type and the handle needed to reach the
// registers again, either rcba_base or cached_dev. force_hpet_resume picks its replay by that
// type, so address, type and handle must stay consistent with each other.
enum {
	NONE_FORCE_HPET_RESUME,
	OLD_ICH_FORCE_HPET_RESUME,
	ICH_FORCE_HPET_RESUME,
	VT8237_FORCE_HPET_RESUME,
	NVIDIA_FORCE_HPET_RESUME,
	ATI_FORCE_HPET_RESUME,
};

extern "C" {
extern unsigned long hpet_address;
extern unsigned long force_hpet_address;
// Zero-initialised, which equals NONE_FORCE_HPET_RESUME; it stays so unless a hook had to enable
// the timer itself, and resume then does nothing.
int force_hpet_resume_type;
}
// Stays mapped only after ich_force_enable_hpet has set the enable bit itself, because resume
// writes through it; the other paths unmap it and reset it to null.
static void *rcba_base;
// The bridge whose config space resume rewrites; the ICH variant goes through rcba_base instead
// and leaves this null.
static pci_dev *cached_dev;

#define quirk_msg(dev, fmt, ...) pci_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)

// Either address counts, so once one hook has published a base, later matching bridges are left
// untouched.
static bool hpet_known(void) { return hpet_address || force_hpet_address; }

static void ich_force_enable_hpet(pci_dev *dev)
{
	u32 val, rcba;

	if (hpet_known())
		return;
	pci_read_config_dword(dev, 0xf0, &rcba);
	// Drops the low 14 bits, leaving a base aligned to the 0x4000 bytes mapped below: 0xfed1c001
	// becomes 0xfed1c000.
	rcba &= 0xffffc000;
	if (rcba == 0) {
		quirk_msg(dev, "RCBA disabled; cannot force enable HPET\n");
		return;
	}
	rcba_base = ioremap_nocache(rcba, 0x4000);
	if (!rcba_base) {
		quirk_msg(dev, "ioremap failed; cannot force enable HPET\n");
		return;
	}
	val = readl((char *)rcba_base + 0x3404);
	// Bit 7 is the enable and the low two bits choose one of four bases 4 KiB apart: 0x82 means
	// enabled at 0xfed02000.
	if (val & 0x80) {
		// Already on: only its address is to be learnt.
		force_hpet_address = 0xfed00000 | ((val & 0x3) << 12);
		quirk_msg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
		iounmap(rcba_base);
		rcba_base = nullptr;
		return;
	}
	// Adds only the enable bit, so the base selection already in the register survives.
	writel(val | 0x80, (char *)rcba_base + 0x3404);
	// The read-back shows whether the bit was accepted, and the address is then derived from what
	// the chipset really holds.
	val = readl((char *)rcba_base + 0x3404);
	if (!(val & 0x80)) {
		force_hpet_address = 0;
		iounmap(rcba_base);
		rcba_base = nullptr;
		quirk_msg(dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = 0xfed00000 | ((val & 0x3) << 12);
	force_hpet_resume_type = ICH_FORCE_HPET_RESUME;
	quirk_msg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}

static void old_ich_force_hpet(pci_dev *dev)
{
	u32 val, gen_cntl;

	if (hpet_known())
		return;
	pci_read_config_dword(dev, 0xd0, &gen_cntl);
	// Bits 15 to 17 form one field, with the enable on top and the base selection below:
	// 0x00030000 gives 6, so enabled, selection 2, base 0xfed02000.
	val = (gen_cntl >> 15) & 0x7;
	if (val & 0x4) {
		force_hpet_address = 0xfed00000 | ((val & 0x3) << 12);
		quirk_msg(dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	// The whole field is cleared before the enable goes in, which forces selection 0 and base
	// 0xfed00000; the register's other bits are kept.
	gen_cntl &= ~(0x7U << 15);
	gen_cntl |= 0x4U << 15;
	pci_write_config_dword(dev, 0xd0, gen_cntl);
	pci_read_config_dword(dev, 0xd0, &gen_cntl);
	val = (gen_cntl >> 15) & 0x7;
	if (!(val & 0x4)) {
		quirk_msg(dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = 0xfed00000 | ((val & 0x3) << 12);
	cached_dev = dev;
	force_hpet_resume_type = OLD_ICH_FORCE_HPET_RESUME;
	quirk_msg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}

static void old_ich_force_enable_hpet_user(pci_dev *dev)
{
	if (hpet_force_user)
		old_ich_force_hpet(dev);
}

// Callers test hpet_known() first, so the boot option hint is logged only while no HPET address is
// known.
static bool user_forced(void)
{
	if (hpet_force_user)
		return true;
	printk(KERN_INFO "HPET not enabled in BIOS. You might try hpet=force boot option\n");
	return false;
}

static void vt8237_force_enable_hpet(pci_dev *dev)
{
	u32 val;

	if (hpet_known() || !user_forced())
		return;
	pci_read_config_dword(dev, 0x68, &val);
	if (val & 0x80) {
		// The enable flag shares the register with the base, so the low ten bits are masked off:
		// 0xfed00080 yields 0xfed00000.
		force_hpet_address = val & ~0x3ffU;
		quirk_msg(dev, "HPET at 0x%lx\n", force_hpet_address);
		return;
	}
	// One write sets both the base and the enable in bit 7.
	pci_write_config_dword(dev, 0x68, 0xfed00080);
	pci_read_config_dword(dev, 0x68, &val);
	if (!(val & 0x80)) {
		quirk_msg(dev, "Failed to force enable HPET\n");
		return;
	}
	force_hpet_address = val & ~0x3ffU;
	cached_dev = dev;
	force_hpet_resume_type = VT8237_FORCE_HPET_RESUME;
	quirk_msg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}

// Changes bits in registers 0xac and 0x70 before reading the revision from the low byte of config
// dword 0x8. Neither change is undone, even if the caller then rejects the revision.
static u32 ati_ixp4x0_rev(pci_dev *dev)
{
	u32 d;
	u8 b;

	pci_read_config_byte(dev, 0xac, &b);
	b &= ~(1 << 5);
	pci_write_config_byte(dev, 0xac, b);
	pci_read_config_dword(dev, 0x70, &d);
	d |= 1 << 8;
	pci_write_config_dword(dev, 0x70, d);
	pci_read_config_dword(dev, 0x8, &d);
	d &= 0xff;
	quirk_msg(dev, "SB4X0 revision 0x%x\n", d);
	return d;
}

static void ati_force_enable_hpet(pci_dev *dev)
{
	u32 d, val;
	u8 b;

	if (hpet_known() || !user_forced())
		return;
	d = ati_ixp4x0_rev(dev);
	if (d < 0x82)
		return;
	pci_write_config_dword(dev, 0x14, 0xfed00000);
	// The base is held in val and published only after both enable bits below have read back as
	// set.
	pci_read_config_dword(dev, 0x14, &val);
	// The power-management index register's enable bit.
	outb(0x72, 0xcd6);
	b = inb(0xcd7);
	b |= 0x1;
	// The index is selected again before each data access, so no step relies on an earlier
	// selection still standing.
	outb(0x72, 0xcd6);
	outb(b, 0xcd7);
	outb(0x72, 0xcd6);
	b = inb(0xcd7);
	if (!(b & 0x1))
		return;
	pci_read_config_dword(dev, 0x64, &d);
	d |= 1 << 10;
	pci_write_config_dword(dev, 0x64, d);
	pci_read_config_dword(dev, 0x64, &d);
	if (!(d & (1 << 10)))
		return;
	force_hpet_address = val;
	force_hpet_resume_type = ATI_FORCE_HPET_RESUME;
	quirk_msg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
}

static void nvidia_force_enable_hpet(pci_dev *dev)
{
	u32 val;

	if (hpet_known() || !user_forced())
		return;
	pci_write_config_dword(dev, 0x44, 0xfed00001);
	pci_read_config_dword(dev, 0x44, &val);
	// Bit 0 is a flag rather than part of the address: 0xfed00001 becomes 0xfed00000.
	force_hpet_address = val & 0xfffffffe;
	force_hpet_resume_type = NVIDIA_FORCE_HPET_RESUME;
	quirk_msg(dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
	cached_dev = dev;
}

static void force_disable_hpet_msi(pci_dev *) { hpet_msi_disable = 1; }

// The walk stops at the null hook, so new rows belong above the last one.
static constexpr pci_fixup hpet_force_fixups_header[] = {
	{PCI_VENDOR_ID_INTEL, 0x2640, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x2641, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x2670, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x27b8, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x27b9, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x27bd, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x2811, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x2815, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x2916, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x3a16, ich_force_enable_hpet},
	{PCI_VENDOR_ID_INTEL, 0x24d0, old_ich_force_hpet},
	{PCI_VENDOR_ID_INTEL, 0x24dc, old_ich_force_hpet},
	{PCI_VENDOR_ID_INTEL, 0x2480, old_ich_force_enable_hpet_user},
	{PCI_VENDOR_ID_INTEL, 0x248c, old_ich_force_enable_hpet_user},
	{PCI_VENDOR_ID_INTEL, 0x24c0, old_ich_force_enable_hpet_user},
	{PCI_VENDOR_ID_INTEL, 0x24cc, old_ich_force_enable_hpet_user},
	{PCI_VENDOR_ID_INTEL, 0x25a1, old_ich_force_enable_hpet_user},
	{0x1106, 0x3177, vt8237_force_enable_hpet},
	{0x1106, 0x3227, vt8237_force_enable_hpet},
	{0x1002, 0x4372, ati_force_enable_hpet},
	{0x10de, 0x0050, nvidia_force_enable_hpet},
	{0x10de, 0x0051, nvidia_force_enable_hpet},
	{0x10de, 0x0260, nvidia_force_enable_hpet},
	{0x10de, 0x0360, nvidia_force_enable_hpet},
	{0x10de, 0x0361, nvidia_force_enable_hpet},
	{0x10de, 0x0362, nvidia_force_enable_hpet},
	{0x10de, 0x0363, nvidia_force_enable_hpet},
	{0x10de, 0x0364, nvidia_force_enable_hpet},
	{0x10de, 0x0365, nvidia_force_enable_hpet},
	{0x10de, 0x0366, nvidia_force_enable_hpet},
	{0x10de, 0x0367, nvidia_force_enable_hpet},
	{0x1002, 0x4385, force_disable_hpet_msi},
	{0, 0, nullptr},
};

// Every device passes here in the header phase; the rows pick the bridges.
extern "C" void hpet_force_quirks(pci_dev *dev)
{
	for (const pci_fixup *f = hpet_force_fixups_header; f->hook; f++)
		if (f->vendor == dev->vendor && f->device == dev->device)
			f->hook(dev);
}

// A bridge that no longer takes the enable after resume leaves the
// machine without its clock's counter: said loudly, not fatal, so that
// the log can be read.
static void resume_failed(void) { printk(KERN_ERR "HPET: force enable at resume failed\n"); }

extern "C" void force_hpet_resume(void)
{
	u32 val, gen_cntl;

	switch (force_hpet_resume_type) {
	case ICH_FORCE_HPET_RESUME:
		if (!force_hpet_address || !rcba_base)
			return;
		val = readl((char *)rcba_base + 0x3404);
		// Written only if the bit was lost, leaving a register that is still enabled alone.
		if (!(val & 0x80))
			writel(val | 0x80, (char *)rcba_base + 0x3404);
		val = readl((char *)rcba_base + 0x3404);
		if (!(val & 0x80))
			return resume_failed();
		break;
	case OLD_ICH_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		pci_read_config_dword(cached_dev, 0xd0, &gen_cntl);
		// Selects base 0 just as old_ich_force_hpet did, so the timer returns at the address
		// already published.
		gen_cntl &= ~(0x7U << 15);
		gen_cntl |= 0x4U << 15;
		pci_write_config_dword(cached_dev, 0xd0, gen_cntl);
		pci_read_config_dword(cached_dev, 0xd0, &gen_cntl);
		if (!(((gen_cntl >> 15) & 0x7) & 0x4))
			return resume_failed();
		break;
	case VT8237_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		// The same constant as at boot, which keeps the base in step with force_hpet_address.
		pci_write_config_dword(cached_dev, 0x68, 0xfed00080);
		pci_read_config_dword(cached_dev, 0x68, &val);
		if (!(val & 0x80))
			return resume_failed();
		break;
	case NVIDIA_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		pci_write_config_dword(cached_dev, 0x44, 0xfed00001);
		break;
	case ATI_FORCE_HPET_RESUME:
		if (!force_hpet_address || !cached_dev)
			return;
		pci_write_config_dword(cached_dev, 0x14, 0xfed00000);
		break;
	default:
		return;
	}
	printk(KERN_DEBUG "Force enabled HPET at resume\n");
}
