// The two port mechanisms of configuration access and the dispatch that
// sends every core access to them or to the memory-mapped windows.
#include "asm/io.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "arch/x86/pci/pci_x86.h"

// Chooses at arch initcall time how configuration space is reached, then routes accesses by that
// choice. pci_direct_probe tests the port mechanisms and pci_direct_init installs the result;
// raw_pci_read and raw_pci_write pick between raw_pci_ops and raw_pci_ext_ops on each call.
// Accesses through the two port tables hold pci_config_lock, because an address and its data move
// in separate steps. The accessors at the end bypass tables and lock, and serve code that runs
// before the choice is made, such as the northbridge scan.
unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
// Null until a mechanism is installed. pcibios_init gives up on PCI when it still is.
const raw_cfg_ops *raw_pci_ops;
const raw_cfg_ops *raw_pci_ext_ops;

// Whether registers past 256 of a function's space can be reached.
extern "C" bool pci_ext_cfg_avail(pci_dev *) { return raw_pci_ext_ops != nullptr; }
// Covers the whole sequence of address and data. Another access in between would replace the
// address and send the data to the wrong register.
static DEFINE_SPINLOCK(pci_config_lock);

// Domain 0 registers below 256 prefer raw_pci_ops; with that null, or for other domains and
// registers, the extended table serves. When neither fits, the result is -EINVAL and *val is left
// untouched.
extern "C" int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

extern "C" int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

static int pci_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read((unsigned)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int pci_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write((unsigned)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

const pci_ops pci_root_ops = {
	.read = pci_read,
	.write = pci_write,
};

// Bit 31 enables the cycle, and register bits 8 to 11 move up to bits 24 to 27. Bus 0, devfn 0x10,
// register 0x104 gives 0x81001004. The low two register bits are dropped, since the data port
// selects those bytes.
#define PCI_CONF1_ADDRESS(bus, devfn, reg) \
	(0x80000000u | (((unsigned)(reg) & 0xF00) << 16) | ((bus) << 16) | ((devfn) << 8) | ((unsigned)(reg) & 0xFC))

// The domain is ignored; raw_pci_read passes only domain 0 to raw_pci_ops. Bad arguments give all
// ones, the value an absent device would show.
static int pci_conf1_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (bus > 255 || devfn > 255 || reg > 4095) {
		*value = ~0u;
		return -EINVAL;
	}
	unsigned long flags;
	spin_lock_irqsave(&pci_config_lock, flags);
	outl(PCI_CONF1_ADDRESS(bus, devfn, reg), 0xCF8);
	// The data port carries the low address bits: a byte or word at register 0x0e is read from
	// 0xCFE. len must be 1, 2 or 4, as no other value reaches a data port.
	switch (len) {
	case 1:
		*value = inb((u16)(0xCFC + (reg & 3)));
		break;
	case 2:
		*value = inw((u16)(0xCFC + (reg & 2)));
		break;
	case 4:
		*value = inl(0xCFC);
		break;
	}
	spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

// Mirrors pci_conf1_read, with the same limits and port choice.
static int pci_conf1_write(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg > 4095)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&pci_config_lock, flags);
	outl(PCI_CONF1_ADDRESS(bus, devfn, reg), 0xCF8);
	switch (len) {
	case 1:
		outb((u8)value, (u16)(0xCFC + (reg & 3)));
		break;
	case 2:
		outw((u16)value, (u16)(0xCFC + (reg & 2)));
		break;
	case 4:
		outl(value, 0xCFC);
		break;
	}
	spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const raw_cfg_ops pci_direct_conf1 = {
	.read = pci_conf1_read,
	.write = pci_conf1_write,
};

// Each device has its own block of 256 ports: device 3, register 0x10 is port 0xC310.
#define PCI_CONF2_ADDRESS(dev, reg) (u16)(0xC000 | ((dev) << 8) | (reg))

// Type 2 maps device registers straight into I/O space while the window is open. Its port numbers
// leave four bits for the device, so slots 16 and up are refused; *value is not written then, and
// callers must test the result.
static int pci_conf2_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (bus > 255 || devfn > 255 || reg > 255) {
		*value = ~0u;
		return -EINVAL;
	}
	unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	unsigned long flags;
	spin_lock_irqsave(&pci_config_lock, flags);
	// The upper four bits open the window and bits 1 to 3 hold the function, so function 2 writes
	// 0xF4. The bus number goes to 0xCFA before any data moves.
	outb((u8)(0xF0 | (fn << 1)), 0xCF8);
	outb((u8)bus, 0xCFA);
	switch (len) {
	case 1:
		*value = inb(PCI_CONF2_ADDRESS(dev, reg));
		break;
	case 2:
		*value = inw(PCI_CONF2_ADDRESS(dev, reg));
		break;
	case 4:
		*value = inl(PCI_CONF2_ADDRESS(dev, reg));
		break;
	}
	// Closes the window, so that ports from 0xC000 up go back to ordinary I/O devices. It must
	// happen before the lock is released.
	outb(0, 0xCF8);
	spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

static int pci_conf2_write(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (bus > 255 || devfn > 255 || reg > 255)
		return -EINVAL;
	unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
	if (dev & 0x10)
		return PCIBIOS_DEVICE_NOT_FOUND;
	unsigned long flags;
	spin_lock_irqsave(&pci_config_lock, flags);
	outb((u8)(0xF0 | (fn << 1)), 0xCF8);
	outb((u8)bus, 0xCFA);
	switch (len) {
	case 1:
		outb((u8)value, PCI_CONF2_ADDRESS(dev, reg));
		break;
	case 2:
		outw((u16)value, PCI_CONF2_ADDRESS(dev, reg));
		break;
	case 4:
		outl(value, PCI_CONF2_ADDRESS(dev, reg));
		break;
	}
	// Closes the window as the read does, still under the lock.
	outb(0, 0xCF8);
	spin_unlock_irqrestore(&pci_config_lock, flags);
	return 0;
}

const raw_cfg_ops pci_direct_conf2 = {
	.read = pci_conf2_read,
	.write = pci_conf2_write,
};

// Believes a mechanism when bus 0 shows a host bridge or a display, or a
// function of the two vendors whose old chipsets lack both. Firmware of
// this century is trusted without the scan.
extern "C" int pci_sanity_check(const raw_cfg_ops *o)
{
	if (pci_probe & PCI_NO_CHECKS)
		return 1;
	int year;
	if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year > 2000)
		return 1;
	// A function whose read fails is skipped, so with type 2 the refused slots 16 and up do not
	// end the scan.
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		u32 x;
		if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
			continue;
		if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
			return 1;
		if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
			continue;
		if (x == PCI_VENDOR_ID_INTEL || x == PCI_VENDOR_ID_COMPAQ)
			return 1;
	}
	return 0;
}

// Tells the restart code that the reset register at 0xcf9 is there to use.
int port_cf9_safe;

// Returns the type found, 1 or 2, or 0 for none, with type 1 tried first. The ports stay reserved
// for the mechanism that wins; a failed try releases them, which also lets type 2 request the
// range that type 1 held.
extern "C" int pci_direct_probe(void)
{
	if (pci_probe & PCI_PROBE_CONF1) {
		resource *region = request_region(0xCF8, 8, "PCI conf1");
		if (region) {
			unsigned long flags;
			spin_lock_irqsave(&pci_config_lock, flags);
			outb(0x01, 0xCFB);
			u32 tmp = inl(0xCF8);
			outl(0x80000000, 0xCF8);
			// A type-1 address register is a 32-bit latch, so the enable bit just written must
			// read back unchanged.
			bool works = inl(0xCF8) == 0x80000000;
			int sane = 0;
			if (works) {
				// pci_sanity_check reads through pci_conf1_read, which takes this same lock, so
				// holding it here would deadlock. It is taken again to restore the old address.
				spin_unlock_irqrestore(&pci_config_lock, flags);
				sane = pci_sanity_check(&pci_direct_conf1);
				spin_lock_irqsave(&pci_config_lock, flags);
			}
			outl(tmp, 0xCF8);
			spin_unlock_irqrestore(&pci_config_lock, flags);
			if (works && sane) {
				raw_pci_ops = &pci_direct_conf1;
				port_cf9_safe = 1;
				return 1;
			}
			(void)release_resource(region);
			kfree(region);
		}
	}
	if (pci_probe & PCI_PROBE_CONF2) {
		// Type 2 needs both regions; when the second is refused, the first is given back.
		resource *region = request_region(0xCF8, 4, "PCI conf2");
		if (!region)
			return 0;
		resource *region2 = request_region(0xC000, 0x1000, "PCI conf2");
		if (!region2) {
			(void)release_resource(region);
			kfree(region);
			return 0;
		}
		unsigned long flags;
		spin_lock_irqsave(&pci_config_lock, flags);
		outb(0x00, 0xCFB);
		outb(0x00, 0xCF8);
		outb(0x00, 0xCFA);
		bool works = inb(0xCF8) == 0x00 && inb(0xCFA) == 0x00;
		spin_unlock_irqrestore(&pci_config_lock, flags);
		if (works && pci_sanity_check(&pci_direct_conf2)) {
			raw_pci_ops = &pci_direct_conf2;
			port_cf9_safe = 1;
			return 2;
		}
		(void)release_resource(region2);
		kfree(region2);
		(void)release_resource(region);
		kfree(region);
	}
	return 0;
}

extern "C" void pci_direct_init(int type)
{
	if (type == 0)
		return;
	printk(KERN_INFO "PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		raw_pci_ops = &pci_direct_conf1;
		// A memory-mapped mechanism already installed keeps the extended registers. Type 1 takes
		// them over only when the slot is empty and the processors were set up for it.
		if (raw_pci_ext_ops)
			return;
		if (!(pci_probe & PCI_HAS_IO_ECS))
			return;
		printk(KERN_INFO "PCI: Using configuration type 1 for extended access\n");
		raw_pci_ext_ops = &pci_direct_conf1;
		return;
	}
	raw_pci_ops = &pci_direct_conf2;
}

static int __init pci_arch_init(void)
{
	// The order matters: pci_mmcfg_early_init must come before pci_direct_init, which looks at
	// raw_pci_ext_ops to decide whether type 1 is needed there.
	int type = pci_direct_probe();
	if (!(pci_probe & PCI_PROBE_NOEARLY))
		pci_mmcfg_early_init();
	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
	pci_dmi_probe_lists();
	return 0;
}
arch_initcall(pci_arch_init);

// ---- Early type-1 access: no lock, start-up only ----

extern "C" {
// The offset goes in unmasked, so it must be a multiple of four; being a byte, it reaches only the
// first 256 registers. Bus 0, slot 0x18, function 1, offset 0x80 writes 0x8000c180.
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	// The low two offset bits pick the byte within the dword: offset 0x0e is read from 0xcfe.
	return inb((u16)(0xcfc + (offset & 3)));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	return inw((u16)(0xcfc + (offset & 2)));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	outb(val, (u16)(0xcfc + (offset & 3)));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	outl(0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset, 0xcf8);
	outw(val, (u16)(0xcfc + (offset & 2)));
}

// Masks both bits and compares, so the answer is yes only with type 1 allowed and pci=noearly not
// given.
int early_pci_allowed(void)
{
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

void early_dump_pci_device(u8 bus, u8 slot, u8 func)
{
	printk(KERN_INFO "pci 0000:%02x:%02x.%d config space:", bus, slot, func);
	for (int i = 0; i < 256; i += 4) {
		if (!(i & 0x0f))
			printk("\n  %02x:", i);
		u32 val = read_pci_config(bus, slot, func, (u8)i);
		// Low byte first, which prints the bytes in register order: 0x12345678 comes out as 78 56
		// 34 12.
		for (int j = 0; j < 4; j++) {
			printk(" %02x", val & 0xff);
			val >>= 8;
		}
	}
	printk("\n");
}

// Set by pci=earlydump.
int pci_early_dump_regs;

void early_dump_pci_devices(void)
{
	if (!early_pci_allowed() || !pci_early_dump_regs)
		return;
	for (int bus = 0; bus < 256; bus++)
		for (int slot = 0; slot < 32; slot++)
			for (int func = 0; func < 8; func++) {
				u32 class_ = read_pci_config((u8)bus, (u8)slot, (u8)func, PCI_CLASS_REVISION);
				// All ones means that nothing answered. The loop still tries the other functions
				// of the slot.
				if (class_ == 0xffffffff)
					continue;
				early_dump_pci_device((u8)bus, (u8)slot, (u8)func);
				if (func == 0) {
					u8 type = read_pci_config_byte((u8)bus, (u8)slot, 0, PCI_HEADER_TYPE);
					// Bit 7 of the header type marks a device with several functions. Without it
					// functions 1 to 7 are skipped, since a single-function device may answer for
					// them too and be dumped again.
					if (!(type & 0x80))
						break;
				}
			}
}
}
