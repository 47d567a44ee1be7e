// Decoding a function's header: BAR sizing, the expansion ROM, bridge
// windows, the interrupt pin and the size of configuration space. A BAR
// that sizes to nothing sensible is left without flags, so nothing claims
// or assigns it.
#include "vorix/pci.h"
#include "vorix/printk.h"


// Turns the configuration header of a function into resources. pci_decode_header chooses by header
// type how many BARs to read, pci_read_bases steps through them, and __pci_read_base sizes each by
// writing ones and reading back which bits stick. The class and header type must be filled in
// before it runs. Bridge windows are read by a separate call that fills the child bus's resources,
// and pci_cfg_space_size finds out whether the extended space answers.
static u64 pci_size(u64 base, u64 maxbase, u64 mask)
{
	u64 size = mask & maxbase;
	if (!size)
		return 0;
	// The lowest address bit that sticks is the size, and one less is the distance from start to
	// end. A memory BAR reading back 0xfff00000 has lowest bit 0x100000 and yields 0xfffff.
	size = (size & ~(size - 1)) - 1;
	// An unchanged readback means either a register that ignores writes or a BAR already at the
	// top of its range. Base 0xfff00000 with size 0xfffff fills the mask and is kept; a fixed
	// 0x00100000 does not and gives 0.
	if (base == maxbase && ((base | size) & mask) != mask)
		return 0;
	return size;
}

static void bar_warning(pci_dev *dev, unsigned int reg, const char *why)
{
	printk(KERN_WARNING "pci %s: reg %x: %s; BAR ignored\n", pci_name(dev), reg, why);
}

// The register after the last BAR of the header: a 64-bit BAR cannot start
// in the last slot.
static unsigned int bars_end(const pci_dev *dev)
{
	// Bridge headers have two BARs and CardBus headers one; the registers that follow have other
	// uses and must not be sized. In a normal header a 64-bit BAR at 0x24 is refused, since its
	// upper half would be at 0x28.
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? PCI_BASE_ADDRESS_2
	       : dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? PCI_BASE_ADDRESS_1 : PCI_BASE_ADDRESS_5 + 4;
}

// 1 when the BAR was 64-bit (the next register is its upper half), else 0.
extern "C" int __pci_read_base(pci_dev *dev, int type, resource *res, unsigned int pos)
{
	bool rom = type == PCI_ROM_RESOURCE;
	// For the ROM, ones go only into the address bits, so the enable bit is written back as it was
	// read.
	u32 mask32 = rom ? (u32)PCI_ROM_ADDRESS_MASK : ~0u;
	u32 l = 0, sz = 0;
	res->name = pci_name(dev);
	pci_read_config_dword(dev, (int)pos, &l);
	pci_write_config_dword(dev, (int)pos, l | mask32);
	pci_read_config_dword(dev, (int)pos, &sz);
	// Until this write the register holds the sizing pattern instead of its address, so nothing
	// may return between the two writes.
	pci_write_config_dword(dev, (int)pos, l);

	// Zero means that no BAR is implemented here, and all ones is what a read returns when nothing
	// answers.
	if (!sz || sz == 0xffffffff)
		goto fail;
	if (l == 0xffffffff)
		l = 0;

	bool is64;
	is64 = false;
	u32 mask;
	if (!rom) {
		if (l & PCI_BASE_ADDRESS_SPACE_IO) {
			res->flags = (l & ~PCI_BASE_ADDRESS_IO_MASK) | IORESOURCE_IO;
			l &= (u32)PCI_BASE_ADDRESS_IO_MASK;
			// Only address bits 2 to 15 count for I/O, so a device that leaves the upper half at
			// zero sizes the same: 0x0000ffe1 and 0xffffffe1 both give 0x1f.
			mask = 0xfffcu;
		} else {
			res->flags = (l & ~PCI_BASE_ADDRESS_MEM_MASK) | IORESOURCE_MEM;
			if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
				res->flags |= IORESOURCE_PREFETCH;
			is64 = (l & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64;
			l &= (u32)PCI_BASE_ADDRESS_MEM_MASK;
			mask = (u32)PCI_BASE_ADDRESS_MEM_MASK;
		}
		res->flags |= IORESOURCE_SIZEALIGN;
	} else {
		// The bits are added to the flags that pci_read_bases set beforehand, whereas the BAR
		// branches above assign them afresh.
		res->flags |= (l & IORESOURCE_ROM_ENABLE);
		l &= (u32)PCI_ROM_ADDRESS_MASK;
		mask = (u32)PCI_ROM_ADDRESS_MASK;
	}

	if (is64) {
		if (pos + 4 >= bars_end(dev)) {
			bar_warning(dev, pos, "64-bit BAR without an upper half");
			goto fail;
		}
		u32 lhi = 0, szhi = 0;
		pci_read_config_dword(dev, (int)pos + 4, &lhi);
		pci_write_config_dword(dev, (int)pos + 4, ~0u);
		pci_read_config_dword(dev, (int)pos + 4, &szhi);
		pci_write_config_dword(dev, (int)pos + 4, lhi);
		u64 l64 = ((u64)lhi << 32) | l;
		u64 sz64 = ((u64)szhi << 32) | sz;
		// Both halves are sized as one number. An upper half of 0xffffffff with a lower half of
		// 0x0000000c gives 0xffffffff, a 4 GB BAR; its type bits keep the lower half from failing
		// the zero test above.
		u64 size = pci_size(l64, sz64, ~0xfULL);
		if (!size)
			goto fail64;
		res->start = l64;
		res->end = l64 + size;
		res->flags |= IORESOURCE_MEM_64;
		printk(KERN_DEBUG "pci %s: reg %x %s: %pR\n", pci_name(dev), pos,
		       (res->flags & IORESOURCE_PREFETCH) ? "64bit mmio pref" : "64bit mmio", res);
		return 1;
	fail64:
		res->flags = 0;
		// The result is 1 even though sizing failed, because the next register is still an upper
		// half and must not be read as a BAR of its own.
		return 1;
	}

	{
		u64 size = pci_size(l, sz, mask);
		if (!size)
			goto fail;
		res->start = l;
		res->end = l + size;
		printk(KERN_DEBUG "pci %s: reg %x %s: %pR\n", pci_name(dev), pos,
		       (res->flags & IORESOURCE_IO) ? "io port"
		       : (res->flags & IORESOURCE_PREFETCH) ? "32bit mmio pref" : "32bit mmio", res);
		return 0;
	}
fail:
	res->flags = 0;
	return 0;
}

static void pci_read_bases(pci_dev *dev, unsigned int howmany, int rom)
{
	for (unsigned int pos = 0; pos < howmany; pos++) {
		resource *res = &dev->resource[pos];
		unsigned int reg = PCI_BASE_ADDRESS_0 + (pos << 2);
		// A 64-bit BAR adds one here on top of the loop's own step, so the resource slot of its
		// upper half is passed over.
		pos += (unsigned)__pci_read_base(dev, pci_bar_unknown, res, reg);
	}
	// A rom of 0 means that the header has no ROM register, as for CardBus.
	if (rom) {
		resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_base_reg = (u8)rom;
		// These must be set before the call, which only adds to them for a ROM and clears them all
		// if sizing fails.
		res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
			     IORESOURCE_SIZEALIGN;
		__pci_read_base(dev, PCI_ROM_RESOURCE, res, (unsigned)rom);
	}
}

static void pci_read_irq(pci_dev *dev)
{
	u8 irq = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	// A pin of 0 means that the function uses no interrupt; the line register is then not read and
	// irq stays 0.
	if (irq)
		pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

extern "C" void pci_read_bridge_bases(pci_bus *child)
{
	pci_dev *dev = child->self;
	// A bus without a bridge device above it has no window registers to read.
	if (!dev)
		return;
	if (dev->transparent) {
		printk(KERN_INFO "pci %s: transparent bridge\n", pci_name(dev));
		// Slots from 3 up point to the parent's own resources, so slot 3 is the parent's slot 0.
		// They are shared, not copied.
		for (int i = 3; i < PCI_BUS_NUM_RESOURCES; i++)
			child->resource[i] = child->parent->resource[i - 3];
	}

	resource *res = child->resource[0];
	u8 io_base_lo = 0, io_limit_lo = 0;
	pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	// The register's upper four bits are address bits 12 to 15. A base of 0xd0 and a limit of 0xe0
	// give 0xd000 and 0xe000, and adding 0xfff below makes the window end at 0xefff.
	unsigned long base = (io_base_lo & PCI_IO_RANGE_MASK) << 8;
	unsigned long limit = (io_limit_lo & PCI_IO_RANGE_MASK) << 8;
	if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
		u16 io_base_hi = 0, io_limit_hi = 0;
		pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= (unsigned long)io_base_hi << 16;
		limit |= (unsigned long)io_limit_hi << 16;
	}
	// A base above the limit is how a bridge marks a closed window; the resource is then left as
	// it was.
	if (res && base <= limit) {
		res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
		// Non-zero bounds already in the resource are kept here, unlike the two memory windows
		// below, which overwrite theirs.
		if (!res->start)
			res->start = base;
		if (!res->end)
			res->end = limit + 0xfff;
		printk(KERN_DEBUG "pci %s: bridge io port: %pR\n", pci_name(dev), res);
	}

	res = child->resource[1];
	u16 mem_base_lo = 0, mem_limit_lo = 0;
	pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	// Memory windows come in 1 MB steps: a limit register of 0xe010 becomes 0xe0100000, and the
	// window ends at 0xe01fffff.
	base = (mem_base_lo & PCI_MEMORY_RANGE_MASK) << 16;
	limit = (mem_limit_lo & PCI_MEMORY_RANGE_MASK) << 16;
	if (res && base <= limit) {
		res->flags = (mem_base_lo & PCI_MEMORY_RANGE_TYPE_MASK) | IORESOURCE_MEM;
		res->start = base;
		res->end = limit + 0xfffff;
		printk(KERN_DEBUG "pci %s: bridge 32bit mmio: %pR\n", pci_name(dev), res);
	}

	res = child->resource[2];
	pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	u64 pbase = (mem_base_lo & PCI_PREF_RANGE_MASK) << 16;
	u64 plimit = (mem_limit_lo & PCI_PREF_RANGE_MASK) << 16;
	bool pref64 = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64;
	if (pref64) {
		u32 mem_base_hi = 0, mem_limit_hi = 0;
		pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		// If the upper halves are in reverse order they are ignored, and the window is judged by
		// its lower halves alone.
		if (mem_base_hi <= mem_limit_hi) {
			pbase |= (u64)mem_base_hi << 32;
			plimit |= (u64)mem_limit_hi << 32;
		}
	}
	if (res && pbase <= plimit) {
		res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if (pref64)
			res->flags |= IORESOURCE_MEM_64;
		res->start = pbase;
		res->end = plimit + 0xfffff;
		printk(KERN_DEBUG "pci %s: bridge %sbit mmio pref: %pR\n", pci_name(dev), pref64 ? "64" : "32", res);
	}
}

static int pci_cfg_space_size_ext(pci_dev *dev)
{
	u32 status;
	// The probe is a read of the first dword past the basic space. An error or all ones there
	// means that the extended part does not answer.
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffff)
		return PCI_CFG_SPACE_SIZE;
	return PCI_CFG_SPACE_EXP_SIZE;
}

extern "C" int pci_cfg_space_size(pci_dev *dev)
{
	// Host bridges are probed at once, without needing a PCI Express or PCI-X capability first.
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST)
		return pci_cfg_space_size_ext(dev);
	if (pci_find_capability(dev, PCI_CAP_ID_EXP))
		return pci_cfg_space_size_ext(dev);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (pos) {
		u32 status;
		pci_read_config_dword(dev, pos + 4, &status);
		// A PCI-X function is probed only if one of the top two bits of this dword is set.
		if (status & (0x40000000u | 0x80000000u))
			return pci_cfg_space_size_ext(dev);
	}
	return PCI_CFG_SPACE_SIZE;
}

// Decodes the header of a function whose vendor and device are known.
// 0, or -EIO when the header type is not one the core knows.
extern "C" int pci_decode_header(pci_dev *dev)
{
	// Drops the programming interface byte, leaving base class and subclass to compare.
	unsigned int c = dev->class_ >> 8;
	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (c == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		// An IDE controller in compatibility mode answers at the fixed legacy ports whatever its
		// BARs say. This has to follow pci_read_bases, whose results it replaces: bit 0 clear
		// covers the first channel, bit 2 clear the second.
		if (c == PCI_CLASS_STORAGE_IDE) {
			u8 progif;
			pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
			if ((progif & 1) == 0) {
				dev->resource[0] = {0x1F0, 0x1F7, pci_name(dev), IORESOURCE_IO | IORESOURCE_FIXED, nullptr, nullptr, nullptr};
				dev->resource[1] = {0x3F6, 0x3F6, pci_name(dev), IORESOURCE_IO | IORESOURCE_FIXED, nullptr, nullptr, nullptr};
			}
			if ((progif & 4) == 0) {
				dev->resource[2] = {0x170, 0x177, pci_name(dev), IORESOURCE_IO | IORESOURCE_FIXED, nullptr, nullptr, nullptr};
				dev->resource[3] = {0x376, 0x376, pci_name(dev), IORESOURCE_IO | IORESOURCE_FIXED, nullptr, nullptr, nullptr};
			}
		}
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		if (c != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		// Programming interface 1 marks a bridge that decodes subtractively; pci_read_bridge_bases
		// uses the flag to share the parent's resources.
		dev->transparent = ((dev->class_ & 0xff) == 1);
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		// A port with a hot-plug capable slot gets room for what may come.
		if (int pos = pci_find_capability(dev, PCI_CAP_ID_EXP)) {
			u16 flags;
			u32 sltcap;
			pci_read_config_word(dev, pos + PCI_EXP_FLAGS, &flags);
			pci_read_config_dword(dev, pos + 0x14, &sltcap);
			if ((flags & 0x0100) && (sltcap & 0x40))
				dev->is_hotplug_bridge = 1;
		}
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		if (c != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		pci_read_config_word(dev, 0x40, &dev->subsystem_vendor);
		pci_read_config_word(dev, 0x42, &dev->subsystem_device);
		break;
	default:
		printk(KERN_ERR "pci %s: unknown header type %02x, ignoring device\n", pci_name(dev), dev->hdr_type);
		return -EIO;
	}
	return 0;
bad:
	printk(KERN_ERR "pci %s: ignoring class %02x (doesn't match header type %02x)\n", pci_name(dev), c,
	       dev->hdr_type);
	// A mismatch still returns 0: the device stays, but with its class cleared and none of its
	// BARs decoded.
	dev->class_ = PCI_CLASS_NOT_DEFINED;
	return 0;
}
