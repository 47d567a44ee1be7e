// The GART aperture at boot: every processor node's northbridge is asked
// for its aperture, which must agree between nodes, lie below 4 GiB and
// not cover RAM; an AGP bridge's aperture or a fallback one is used where
// firmware left none. Without such northbridges nothing is touched.
#include "asm/e820.h"
#include "asm/gart.h"
#include "asm/x86_init.h"
#include "asm/setup.h"
#include "vorix/bootmem.h"
#include "vorix/cmdline.h"
#include "vorix/dma-mapping.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/panic.h"
#include "vorix/pci_ids.h"
#include "vorix/pci_regs.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
// Two boot-time passes walk the same table of northbridge positions and read the control and base
// registers there. early_gart_iommu_check compares nodes and either clears the enable bits or
// reserves RAM lying under a live aperture. gart_iommu_hole_init later validates the settings
// through aperture_valid and, if they fail, writes one replacement to all nodes. Sizes travel as
// an order n, meaning 32 MiB << n, and the base registers count in units of 32 MiB. Both passes
// depend on flags set by the boot options, so those must be parsed first.
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
int early_pci_allowed(void);
}

int gart_iommu_aperture;

int fix_aperture = 1;
// Order 1 means 32 MiB << 1. The allocation path caps the value at 5, which is 1 GiB.
int fallback_aper_order = 1;	/* 64 MiB */
int fallback_aper_force;
// Zero stops early_gart_iommu_check from changing the memory map; disagreeing apertures are still
// turned off.
int gart_fix_e820 = 1;

// The resource tree links to this record itself, so it has to be static, and it can describe only
// one aperture.
static resource gart_resource = {0, 0, "GART", IORESOURCE_MEM, nullptr, nullptr, nullptr};

// Where processor nodes' northbridges sit: bus 0 from device 24, or the
// top buses on larger machines.
static const struct {
	// dev_limit is exclusive: the first entry covers devices 0x18 to 0x1f, eight nodes.
	u8 bus, dev_base, dev_limit;
} bus_dev_ranges[] = {{0x00, 0x18, 0x20}, {0xff, 0x00, 0x20}, {0xfe, 0x00, 0x20}};

// Only the prefix is compared. Any word other than "off" or "on" keeps the current setting and
// still returns 0.
static int __init parse_gart_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strncmp(p, "off", 3))
		gart_fix_e820 = 0;
	else if (!strncmp(p, "on", 2))
		gart_fix_e820 = 1;
	return 0;
}
early_param("gart_fix_e820", parse_gart_mem);

extern "C" void gart_parse_options(char *p)
{
	// memparse moves p past the number, so the tests below look at whatever follows it.
	if (*p >= '0' && *p <= '9')
		iommu_size = memparse(p, &p);
	if (!strncmp(p, "fullflush", 9))
		iommu_fullflush = 1;
	if (!strncmp(p, "nofullflush", 11))
		iommu_fullflush = 0;
	if (!strncmp(p, "noagp", 5))
		no_agp = 1;
	if (!strncmp(p, "noaperture", 10))
		fix_aperture = 0;
	if (!strncmp(p, "force", 5) || !strncmp(p, "allowed", 7))
		gart_iommu_aperture_allowed = 1;
	if (!strncmp(p, "memaper", 7)) {
		fallback_aper_force = 1;
		p += 7;
		if (*p == '=') {
			++p;
			char *end;
			// "memaper=2" stores order 2, or 128 MiB. If no digits follow the equals sign, end
			// stays at p and the default order is kept.
			int order = (int)simple_strtoul(p, &end, 0);
			if (end != p)
				fallback_aper_order = order;
		}
	}
}

// The sum is formed in 64 bits, so it cannot wrap, and an aperture ending exactly at 4 GiB passes.
// The minimum is the caller's choice: 32 MiB for an AGP bridge, 64 MiB for a northbridge.
static bool aperture_valid(u64 aper_base, u32 aper_size, u32 min_size)
{
	if (!aper_base)
		return false;
	if (aper_base + aper_size > 0x100000000ULL) {
		printk(KERN_INFO "Aperture beyond 4GB. Ignoring.\n");
		return false;
	}
	if (e820_any_mapped(aper_base, aper_base + aper_size, E820_RAM)) {
		printk(KERN_INFO "Aperture pointing to e820 RAM. Ignoring.\n");
		return false;
	}
	if (aper_size < min_size) {
		printk(KERN_INFO "Aperture too small (%d MB) than (%d MB)\n", aper_size >> 20, min_size >> 20);
		return false;
	}
	return true;
}

// The AGP capability of a bridge, walked with a step limit.
static u32 find_cap(int bus, int slot, int func, int cap)
{
	if (!(read_pci_config_16((u8)bus, (u8)slot, (u8)func, PCI_STATUS) & PCI_STATUS_CAP_LIST))
		return 0;
	u32 pos = read_pci_config_byte((u8)bus, (u8)slot, (u8)func, PCI_CAPABILITY_LIST);
	// A list that loops back on itself ends after 48 steps. Pointers below 0x40 would land in the
	// standard header, so they end the walk too, as does the terminating 0.
	for (int bytes = 0; bytes < 48 && pos >= 0x40; bytes++) {
		pos &= ~3u;
		u8 id = read_pci_config_byte((u8)bus, (u8)slot, (u8)func, (u8)(pos + PCI_CAP_LIST_ID));
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = read_pci_config_byte((u8)bus, (u8)slot, (u8)func, (u8)(pos + PCI_CAP_LIST_NEXT));
	}
	return 0;
}

static u64 read_agp(int bus, int slot, int func, int cap, u32 *order)
{
	u32 apsize = read_pci_config_16((u8)bus, (u8)slot, (u8)func, (u8)(cap + 0x14)) & 0xfff;
	// The size is encoded by the number of set bits, with more bits meaning a smaller aperture. If
	// a low bit is set, the upper four count as set too: 0x030 becomes 0xf30, six bits, order 1,
	// 64 MiB.
	if (apsize & 0xff)
		apsize |= 0xf00;
	int nbits = __builtin_popcount(apsize);
	*order = nbits > 7 ? 0 : (u32)(7 - nbits);
	u32 aper_low = read_pci_config((u8)bus, (u8)slot, (u8)func, 0x10);
	u32 aper_hi = read_pci_config((u8)bus, (u8)slot, (u8)func, 0x14);
	u64 aper = (aper_low & ~((1u << 22) - 1)) | ((u64)aper_hi << 32);
	printk(KERN_INFO "Aperture from AGP @ %Lx old size %u MB\n", (unsigned long long)aper, 32u);
	// A size that runs past 4 GiB is replaced by order 0, 32 MiB, and the base is then judged with
	// that. APSIZE 0 gives order 7, 4 GiB, which fits only at base 0, and aperture_valid rejects
	// that base.
	if (aper + (32ULL << 20 << *order) > 0x100000000ULL) {
		printk(KERN_INFO "Aperture size %u MB (APSIZE %x) is not right, using settings from NB\n",
		       32u << *order, apsize);
		*order = 0;
	}
	printk(KERN_INFO "Aperture from AGP @ %Lx size %u MB (APSIZE %x)\n", (unsigned long long)aper,
	       32u << *order, apsize);
	if (!aperture_valid(aper, (32u * 1024 * 1024) << *order, 32u << 20))
		return 0;
	return aper;
}

// 0 with *valid_agp clear when no AGP bridge exists; 0 with it set when one
// exists but its aperture cannot be used.
static u64 search_agp_bridge(u32 *order, int *valid_agp)
{
	// The first bridge with an AGP capability ends the search, even if read_agp finds its aperture
	// unusable. *valid_agp is only ever set here, so the caller must start it at 0.
	for (int bus = 0; bus < 256; bus++) {
		for (int slot = 0; slot < 32; slot++) {
			for (int func = 0; func < 8; func++) {
				u32 class_ = read_pci_config((u8)bus, (u8)slot, (u8)func, PCI_CLASS_REVISION);
				if (class_ == 0xffffffff)
					break;
				unsigned int c = class_ >> 16;
				if (c == PCI_CLASS_BRIDGE_HOST || c == PCI_CLASS_BRIDGE_OTHER) {
					u32 cap = find_cap(bus, slot, func, PCI_CAP_ID_AGP);
					if (!cap)
						break;
					*valid_agp = 1;
					printk(KERN_INFO "AGP bridge at %02x:%02x:%02x\n", bus, slot, func);
					return read_agp(bus, slot, func, (int)cap, order);
				}
				// Bit 7 of the header type marks a multi-function device; without it, functions 1
				// to 7 are not probed.
				if (!(read_pci_config_byte((u8)bus, (u8)slot, (u8)func, PCI_HEADER_TYPE) & 0x80))
					break;
			}
		}
	}
	printk(KERN_INFO "No AGP bridge found\n");
	return 0;
}

static void insert_aperture_resource(u32 aper_base, u32 aper_size)
{
	gart_resource.start = aper_base;
	// The end is inclusive. For an aperture that ends at 4 GiB the 32-bit sum wraps to 0, and
	// subtracting 1 gives the right 0xffffffff.
	gart_resource.end = aper_base + aper_size - 1;
	if (insert_resource(&iomem_resource, &gart_resource))
		printk(KERN_WARNING "GART: aperture resource collides\n");
}

extern "C" void __init early_gart_iommu_check(void)
{
	if (!early_pci_allowed())
		return;
	bool fix = false, first = true, enabled = false;
	u32 last_order = 0, last_base = 0;
	u64 aper_base = 0, aper_size = 0;
	for (auto &r : bus_dev_ranges) {
		for (int slot = r.dev_base; slot < r.dev_limit; slot++) {
			if (!early_is_k8_nb(read_pci_config(r.bus, (u8)slot, 3, 0x00)))
				continue;
			u32 ctl = read_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTURECTL);
			bool on = ctl & GARTEN;
			// Bits 1 to 3 hold the order: a control value with those bits equal to 1 means 64 MiB.
			// A base register value of 0x40 gives 0x40 << 25 = 0x80000000.
			u32 order = (ctl >> 1) & 7;
			u32 base = (read_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTUREBASE) & 0x7fff) << 25;
			// Comparing each node with the one before is enough, since any difference among them
			// shows up between some neighbours.
			if (!first && (order != last_order || base != last_base || on != enabled))
				fix = true;
			first = false;
			last_order = order;
			last_base = base;
			enabled = on;
			aper_size = (32ULL << 20) << order;
			aper_base = base;
		}
	}
	// Nothing needs doing if no northbridge was found, or if all agree that the aperture is off.
	if (first || (!fix && !enabled))
		return;
	if (!aper_base || !aper_size || aper_base + aper_size > 0x100000000ULL)
		fix = true;
	if (fix) {
		for (auto &r : bus_dev_ranges)
			for (int slot = r.dev_base; slot < r.dev_limit; slot++) {
				if (!early_is_k8_nb(read_pci_config(r.bus, (u8)slot, 3, 0x00)))
					continue;
				u32 ctl = read_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTURECTL);
				write_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTURECTL, ctl & ~GARTEN);
			}
		return;
	}
	// The firmware map lists RAM under an aperture that is switched on, so the range is marked
	// reserved to keep it from being used as ordinary memory.
	if (gart_fix_e820 && enabled && e820_any_mapped(aper_base, aper_base + aper_size, E820_RAM)) {
		printk(KERN_INFO "update e820 for GART\n");
		e820_add_region(aper_base, aper_size, E820_RESERVED);
		update_e820();
	}
}

extern "C" void __init gart_iommu_hole_init(void)
{
	if (gart_iommu_aperture_disabled || !fix_aperture || !early_pci_allowed())
		return;
	printk(KERN_INFO "Checking aperture...\n");
	u32 agp_aper_order = 0, aper_order = 0, last_aper_order = 0, aper_alloc = 0, last_aper_base = 0;
	int valid_agp = 0, node = 0;
	u64 agp_aper_base = 0;
	bool fix = false, seen = false;
	if (!fallback_aper_force)
		agp_aper_base = search_agp_bridge(&agp_aper_order, &valid_agp);
	for (auto &r : bus_dev_ranges) {
		// The breaks below leave only the current bus range; testing fix here keeps the remaining
		// ranges from being scanned as well.
		for (int slot = r.dev_base; slot < r.dev_limit && !fix; slot++) {
			if (!early_is_k8_nb(read_pci_config(r.bus, (u8)slot, 3, 0x00)))
				continue;
			iommu_detected = 1;
			gart_iommu_aperture = 1;
			x86_init.iommu.iommu_init = gart_iommu_init;
			u32 ctl = read_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTURECTL);
			// Translation is turned off before the settings are judged. The order bits stay in ctl
			// and are decoded below.
			ctl &= ~GARTEN;
			write_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTURECTL, ctl);
			aper_order = (ctl >> 1) & 7;
			// Order 7 shifts out of 32 bits and gives 0, which aperture_valid refuses as too
			// small.
			u32 aper_size = (32u * 1024 * 1024) << aper_order;
			u32 aper_base = (read_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTUREBASE) & 0x7fff) << 25;
			printk(KERN_INFO "Node %d: aperture @ %Lx size %u MB\n", node++, (unsigned long long)aper_base,
			       aper_size >> 20);
			if (!aperture_valid(aper_base, aper_size, 64u << 20)) {
				// A 32 MiB aperture fails the 64 MiB minimum but is kept if it matches the AGP
				// bridge's, which read_agp has already checked against 32 MiB.
				if (valid_agp && agp_aper_base && agp_aper_base == aper_base &&
				    agp_aper_order == aper_order) {
					static bool told;
					// 1 << 20 pages of 4 KiB are 4 GiB, so the warning is for machines with memory
					// beyond that, and it appears once however many nodes match.
					if (!no_iommu && max_pfn > (1UL << 20) && !told) {
						told = true;
						printk(KERN_ERR "you are using iommu with agp, but GART size is less than 64M\n");
						printk(KERN_ERR "please increase GART size in your BIOS setup\n");
						printk(KERN_ERR "if BIOS doesn't have that option, contact your HW vendor!\n");
					}
				} else {
					fix = true;
					break;
				}
			}
			// Order 0 passes above only as an AGP aperture, so the first
			// node's order may be 0 and must still be compared.
			if (seen && (aper_order != last_aper_order || aper_base != last_aper_base)) {
				fix = true;
				break;
			}
			seen = true;
			last_aper_order = aper_order;
			last_aper_base = aper_base;
		}
	}
	if (!fix && !fallback_aper_force) {
		// The base is still 0 when no northbridge was found, and then no resource is entered.
		if (last_aper_base)
			insert_aperture_resource(last_aper_base, (32u * 1024 * 1024) << last_aper_order);
		return;
	}
	if (!fallback_aper_force && agp_aper_base) {
		// The cast drops nothing, because read_agp returns only apertures that end at or below 4
		// GiB.
		aper_alloc = (u32)agp_aper_base;
		aper_order = agp_aper_order;
	} else if (!valid_agp) {
		// No AGP bridge: leave the aperture to the IOMMU set-up, off.
		if (!fallback_aper_force)
			aper_order = 0;
		aper_alloc = 0;
	} else {
		printk(KERN_INFO "Your BIOS doesn't leave a aperture memory hole\n");
		printk(KERN_INFO "Please enable the IOMMU option in the BIOS setup\n");
		printk(KERN_INFO "This costs you %d MB of RAM\n", 32 << fallback_aper_order);
		aper_order = (u32)(fallback_aper_order > 5 ? 5 : fallback_aper_order);
		u32 aper_size = (32u * 1024 * 1024) << aper_order;
		// Aligning to the size, at least 32 MiB, leaves the low 25 bits of the address clear, so
		// the shift by 25 below loses nothing.
		void *p = __alloc_bootmem_nopanic(aper_size, aper_size, 512UL << 20);
		if (!p || __pa(p) + aper_size > 0x100000000ULL) {
			printk(KERN_ERR "Cannot allocate aperture memory hole (%p,%uK)\n", p, aper_size >> 10);
			if (p)
				free_bootmem(__pa(p), aper_size);
			// Clearing p sends a block above 4 GiB to the same panic as a failed allocation.
			p = nullptr;
		}
		if (!p)
			panic("Not enough memory for aperture");
		aper_alloc = (u32)__pa(p);
		printk(KERN_INFO "Mapping aperture over %d KB of RAM @ %lx\n", aper_size >> 10,
		       (unsigned long)aper_alloc);
		insert_aperture_resource(aper_alloc, aper_size);
	}
	// All nodes are rewritten, including those that passed, so that they agree. A block at
	// 0x20000000 is stored as 0x10, and the control value carries only the order.
	for (auto &r : bus_dev_ranges)
		for (int slot = r.dev_base; slot < r.dev_limit; slot++) {
			if (!early_is_k8_nb(read_pci_config(r.bus, (u8)slot, 3, 0x00)))
				continue;
			write_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTURECTL, aper_order << 1);
			write_pci_config(r.bus, (u8)slot, 3, AMD64_GARTAPERTUREBASE, aper_alloc >> 25);
		}
	set_up_gart_resume(aper_order, aper_alloc);
}
