// A function's bus parameters: memory-write-and-invalidate, the PCI
// Express maximum read request, the PCI-X maximum memory read byte count,
// ARI forwarding, interrupt-pin swizzling through bridges and VGA routing.
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

// ---- Memory-write-and-invalidate ----

// The device's cache-line register must name the processor's line (or a
// multiple of it) before the invalidate command may be used.
static int pci_set_cacheline_size(pci_dev *dev)
{
	// With no known processor line size there is nothing to check the register against.
	if (!pci_cache_line_size)
		return -EINVAL;
	u8 cacheline_size;
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	// The register counts 4-byte units. With a processor line of 16 units (64 bytes), 32 is
	// accepted as it stands, while 24 leaves a remainder of 8 and is rewritten. Zero fails the
	// first test.
	if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
		return 0;
	pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
	// A device may not accept the value, so only the readback shows whether the write took effect.
	pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
	if (cacheline_size == pci_cache_line_size)
		return 0;
	pci_printk(KERN_DEBUG, dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
	return -EINVAL;
}

extern "C" int pci_set_mwi(pci_dev *dev)
{
	// The line size must be settled before the command bit is set, since the device sizes its
	// invalidating writes by it. On failure the command register is not touched.
	int rc = pci_set_cacheline_size(dev);
	if (rc)
		return rc;
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (!(cmd & PCI_COMMAND_INVALIDATE))
		pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_INVALIDATE);
	return 0;
}
EXPORT_SYMBOL(pci_set_mwi);

extern "C" int pci_try_set_mwi(pci_dev *dev) { return pci_set_mwi(dev); }
EXPORT_SYMBOL(pci_try_set_mwi);

// Only the command bit is undone; the cache-line register keeps whatever pci_set_mwi left there.
extern "C" void pci_clear_mwi(pci_dev *dev)
{
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_INVALIDATE)
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
}
EXPORT_SYMBOL(pci_clear_mwi);

// ---- PCI Express maximum read request ----

extern "C" int pcie_get_readrq(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!cap)
		return -EINVAL;
	u16 ctl;
	int ret = pci_read_config_word(dev, cap + PCI_EXP_DEVCTL, &ctl);
	if (ret)
		return ret;
	// The three-bit field is a power-of-two step above 128 bytes, so a field of 2 means 512.
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}
EXPORT_SYMBOL(pcie_get_readrq);

extern "C" int pcie_set_readrq(pci_dev *dev, int rq)
{
	if (rq < 128 || rq > 4096 || (rq & (rq - 1)))
		return -EINVAL;
	// The inverse of the shift in pcie_get_readrq: 512 has 9 trailing zeros, 9 - 7 = 2, and the
	// field becomes 0x2000. The range test above keeps the result between 0 and 5.
	u16 v = (u16)((__builtin_ctz((unsigned)rq) - 7) << 12);
	int cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!cap)
		return -EINVAL;
	u16 ctl;
	int err = pci_read_config_word(dev, cap + PCI_EXP_DEVCTL, &ctl);
	if (err)
		return err;
	// Compared first so that an unchanged value costs no write; the other control bits are carried
	// over.
	if ((ctl & PCI_EXP_DEVCTL_READRQ) != v) {
		ctl = (u16)((ctl & ~PCI_EXP_DEVCTL_READRQ) | v);
		return pci_write_config_word(dev, cap + PCI_EXP_DEVCTL, ctl);
	}
	return 0;
}
EXPORT_SYMBOL(pcie_set_readrq);

// ---- PCI-X maximum memory read byte count ----

extern "C" int pcix_get_max_mmrbc(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u32 stat;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	// This is the largest count the device supports, from its status register; pcix_get_mmrbc
	// reads the count in use from the command register. A field of 3 means 4096 bytes.
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}
EXPORT_SYMBOL(pcix_get_max_mmrbc);

extern "C" int pcix_get_mmrbc(pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u16 cmd;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}
EXPORT_SYMBOL(pcix_get_mmrbc);

extern "C" int pcix_set_mmrbc(pci_dev *dev, int mmrbc)
{
	if (mmrbc < 512 || mmrbc > 4096 || (mmrbc & (mmrbc - 1)))
		return -EINVAL;
	// Gives the field value from 0 to 3: 2048 has 11 trailing zeros, so v is 2.
	unsigned int v = (unsigned)__builtin_ctz((unsigned)mmrbc) - 9;
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u32 stat;
	if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	// Both sides are field values, so the comparison needs no conversion to bytes.
	if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
		return -E2BIG;
	u16 cmd;
	if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
		return -EINVAL;
	unsigned int o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o != v) {
		// Some chipsets lose data when a function reads more at once
		// than it did at start-up.
		if (v > o && dev->bus && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
			return -EIO;
		cmd = (u16)((cmd & ~PCI_X_CMD_MAX_READ) | (v << 2));
		if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
			return -EIO;
	}
	return 0;
}
EXPORT_SYMBOL(pcix_set_mmrbc);

// ---- ARI forwarding ----

extern "C" void pci_enable_ari(pci_dev *dev)
{
	// Forwarding is a setting of the bridge above, so it is handled once, through device 0,
	// function 0.
	if (!dev->is_pcie || dev->devfn)
		return;
	if (!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI))
		return;
	pci_dev *bridge = dev->bus ? dev->bus->self : nullptr;
	if (!bridge || !bridge->is_pcie)
		return;
	int pos = pci_find_capability(bridge, PCI_CAP_ID_EXP);
	if (!pos)
		return;
	u16 flags;
	pci_read_config_word(bridge, pos + PCI_EXP_FLAGS, &flags);
	// The second set of device registers read below belongs to version 2 of the capability, so
	// older versions stop here.
	if ((flags & PCI_EXP_FLAGS_VERS) < 2)
		return;
	u32 cap;
	pci_read_config_dword(bridge, pos + PCI_EXP_DEVCAP2, &cap);
	if (!(cap & PCI_EXP_DEVCAP2_ARI))
		return;
	u16 ctrl;
	pci_read_config_word(bridge, pos + PCI_EXP_DEVCTL2, &ctrl);
	ctrl |= PCI_EXP_DEVCTL2_ARI;
	pci_write_config_word(bridge, pos + PCI_EXP_DEVCTL2, ctrl);
	// Recorded for pci_swizzle_interrupt_pin, which then treats functions behind this bridge as
	// slot 0.
	bridge->ari_enabled = 1;
}

// ---- Interrupt pins ----

extern "C" u8 pci_swizzle_interrupt_pin(pci_dev *dev, u8 pin)
{
	// Behind a bridge that forwards ARI every function sits in slot 0.
	unsigned int slot = (dev->bus && dev->bus->self && dev->bus->self->ari_enabled) ? 0 : PCI_SLOT(dev->devfn);
	// Pins run from 1 to 4, hence the shift to zero base and back: pin 1 in slot 5 gives (0 + 5) %
	// 4 + 1 = 2.
	return (u8)((((pin - 1) + slot) % 4) + 1);
}
EXPORT_SYMBOL(pci_swizzle_interrupt_pin);

extern "C" int pci_get_interrupt_pin(pci_dev *dev, pci_dev **bridge)
{
	u8 pin = dev->pin;
	// Without a pin *bridge is left unset, so callers must check for -1 before using it.
	if (!pin)
		return -1;
	// Each step rotates the pin by the slot on the present bus and then moves to the bridge above.
	// The order matters, because the rotation needs the slot of the device below. It ends with the
	// device that sits on the root bus.
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*bridge = dev;
	return pin;
}
EXPORT_SYMBOL(pci_get_interrupt_pin);

extern "C" u8 pci_common_swizzle(pci_dev *dev, u8 *pinp)
{
	// Makes the same climb as pci_get_interrupt_pin, but with the caller's pin, which must already
	// be 1 to 4 because zero is not tested for.
	u8 pin = *pinp;
	while (!pci_is_root_bus(dev->bus)) {
		pin = pci_swizzle_interrupt_pin(dev, pin);
		dev = dev->bus->self;
	}
	*pinp = pin;
	return (u8)PCI_SLOT(dev->devfn);
}
EXPORT_SYMBOL(pci_common_swizzle);

// ---- VGA routing ----

// No architecture procedure is installed on this platform; start-up code
// of another may give one.
static int (*arch_set_vga_state)(pci_dev *dev, bool decode, unsigned int command_bits, bool change_bridge);

extern "C" void pci_register_set_vga_state(int (*func)(pci_dev *, bool, unsigned int, bool))
{
	arch_set_vga_state = func;
}

extern "C" int pci_set_vga_state(pci_dev *dev, bool decode, unsigned int command_bits, bool change_bridge)
{
	WARN_ON_AT(command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY), "drivers/pci/pci", 2582);
	if (arch_set_vga_state) {
		// A non-zero result from the procedure ends the call before any register here is changed.
		int rc = arch_set_vga_state(dev, decode, command_bits, change_bridge);
		if (rc)
			return rc;
	}
	u16 cmd;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	cmd = decode ? (u16)(cmd | command_bits) : (u16)(cmd & ~command_bits);
	pci_write_config_word(dev, PCI_COMMAND, cmd);
	if (!change_bridge)
		return 0;
	// Every bridge up to the root must agree for VGA cycles to reach the device, so the whole path
	// is updated. A bus with no bridge device is skipped.
	for (pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
		cmd = decode ? (u16)(cmd | PCI_BRIDGE_CTL_VGA) : (u16)(cmd & ~PCI_BRIDGE_CTL_VGA);
		pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
	}
	return 0;
}
EXPORT_SYMBOL(pci_set_vga_state);
