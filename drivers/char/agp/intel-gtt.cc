// The graphics translation table of Intel chipsets with integrated
// graphics from the i830 on: the table the firmware set up, how much
// memory it took for the display before the kernel ran (its entries at
// the start of the table are never changed), the entry formats, inserting
// and removing blocks around that range, and the chipset write flush.
// Also the chipset table the PCI driver (intel-agp.cc) searches.
#include "drivers/char/agp/intel-gtt.h"
#include "asm/io.h"
#include "vorix/errno.h"
#include "vorix/io.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "asm/e820.h"
#include "asm/page.h"

#define I830_GMCH_GMS_MASK 0x70
#define I855_GMCH_GMS_MASK 0xf0
#define G33_PGETBL_SIZE_MASK 0x300
#define I965_PGETBL_SIZE_MASK 0xe
#define I830_RDRAM_CHANNEL_TYPE 0x3010

// The single state of the driver: agp_intel_probe resets it, table set-up fills in the mappings,
// insert and remove go through them, and intel_gtt_release takes them down. It has room for one
// bridge at a time.
intel_private_state intel_private;

namespace {
bool id_in(u16 id, const u16 *ids, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (ids[i] == id)
			return true;
	return false;
}

constexpr u16 i965_group[] = {0x2970, 0x2980, 0x2990, 0x29a0, 0x2a00, 0x2a10};
constexpr u16 g33_group[] = {0x29b0, 0x29c0, 0x29d0};
constexpr u16 igd_group[] = {0xa000, 0xa010};
constexpr u16 g4x_group[] = {0x2a40, 0x2e00, 0x2e10, 0x2e20, 0x2e30, 0x2e40};
constexpr u16 igdng_group[] = {0x0040, 0x0044, 0x0062, 0x006a};
// Bridges whose rows pick the 915, G33 and i965 operation tables.
constexpr u16 table_915[] = {0x2588, 0x2580, 0x2590, 0x2770, 0x27a0, 0x27ac};
constexpr u16 table_g33[] = {0x29c0, 0x29b0, 0x29d0, 0xa010, 0xa000};
// The three table lists repeat the graphics column of intel_agp_chipsets. A chipset added there
// and not here would get no stolen memory for codes from 0x60 up, and its flush page would be
// looked up in the i915 register.
constexpr u16 table_i965[] = {0x2970, 0x2980, 0x2990, 0x29a0, 0x2a00, 0x2a10, 0x2a40, 0x2e00,
			      0x2e10, 0x2e20, 0x2e40, 0x2e30, 0x0040, 0x0044, 0x0062, 0x006a};
#define IN(id, set) id_in((id), (set), sizeof(set) / sizeof((set)[0]))

const char *drv(agp_bridge_state *b) { return dev_driver_string(&b->dev->dev); }
const char *name(agp_bridge_state *b) { return pci_name(b->dev); }

// Table overhead in KiB: the table itself plus its page of control.
int gtt_overhead_kib(agp_bridge_state *bridge, u16 gmch_ctrl)
{
	u16 id = bridge->dev->device;
	int size;
	if (IN(id, i965_group)) {
		// This family keeps the table size in a device register and not in the bridge's control
		// word, so the register window must be mapped before the overhead is worked out.
		switch (readl(intel_private.mmio + I810_PGETBL_CTL) & I965_PGETBL_SIZE_MASK) {
		case 0x0: size = 512; break;
		case 0x2: size = 256; break;
		case 0x4: size = 128; break;
		case 0x6: size = 1024; break;
		case 0x8: size = 2048; break;
		case 0xa: size = 1536; break;
		default:
			printk(KERN_INFO "%s %s: unknown page table size, assuming 512KB\n", drv(bridge), name(bridge));
			size = 512;
		}
		return size + 4;
	}
	if (IN(id, g33_group)) {
		switch (gmch_ctrl & G33_PGETBL_SIZE_MASK) {
		case 0x100: size = 1024; break;
		case 0x200: size = 2048; break;
		default:
			printk(KERN_INFO "%s %s: unknown page table size 0x%x, assuming 512KB\n", drv(bridge), name(bridge),
			       gmch_ctrl & G33_PGETBL_SIZE_MASK);
			size = 512;
		}
		return size + 4;
	}
	// For these families nothing but the control page is charged: 32 MiB of stolen memory leaves
	// 32764 KiB, or 8191 entries.
	if (IN(id, g4x_group) || IN(id, igdng_group) || IN(id, igd_group))
		return 4;
	// The aperture in MB equals its table in KiB.
	return (bridge->current_size ? bridge->current_size->size : 0) + 4;
}

// Stolen memory in KiB from the GMS field; 0 for an encoding the chipset lacks.
int stolen_kib(u16 id, u16 gms)
{
	bool t915 = IN(id, table_915), tg33 = IN(id, table_g33), ti965 = IN(id, table_i965);
	switch (gms) {
	case 0x10: return 1024;
	case 0x20: return 4 * 1024;
	case 0x30: return 8 * 1024;
	case 0x40: return 16 * 1024;
	case 0x50: return 32 * 1024;
	// From here up a code counts only for the families named beside it: 0x60 gives 48 MiB on
	// bridge 0x2580 and 0 on bridge 0x3580.
	case 0x60: return (t915 || tg33 || ti965) ? 48 * 1024 : 0;
	case 0x70: return (t915 || tg33 || ti965) ? 64 * 1024 : 0;
	case 0x80: return (tg33 || ti965) ? 128 * 1024 : 0;
	case 0x90: return (tg33 || ti965) ? 256 * 1024 : 0;
	case 0xa0: return ti965 ? 96 * 1024 : 0;
	case 0xb0: return ti965 ? 160 * 1024 : 0;
	case 0xc0: return ti965 ? 224 * 1024 : 0;
	case 0xd0: return ti965 ? 352 * 1024 : 0;
	default: return 0;
	}
}

u32 *gtt_entry(long i)
{
	// gtt_map is set by the i915 and i965 table set-up and stays null on the i830, so this one
	// test lets both generations share insert, remove and scratch fill. The index counts 32-bit
	// entries, not bytes.
	if (intel_private.gtt_map)
		return (u32 *)intel_private.gtt_map + i;
	return (u32 *)(intel_private.mmio + I810_GTT_ENTRIES) + i;
}

int num_entries(agp_bridge_state *b) { return b->current_size ? b->current_size->num_entries : 0; }
}  // namespace

extern "C" {
void intel_i830_init_gtt_entries(agp_bridge_state *bridge)
{
	u16 gmch_ctrl = 0;
	u16 id = bridge->dev->device;
	(void)pci_read_config_word(bridge->dev, I830_GMCH_CTRL, &gmch_ctrl);
	int overhead = gtt_overhead_kib(bridge, gmch_ctrl);
	long bytes = 0;
	bool local = false;
	// These two bridges read the same codes differently: 0x20 is 512 KiB here and 4 MiB in
	// stolen_kib.
	if (id == 0x2560 || id == 0x3575) {
		switch (gmch_ctrl & I830_GMCH_GMS_MASK) {
		case 0x10: {
			// Local memory on the card's own channel, not taken from RAM.
			static constexpr int rdram_mb[] = {0, 16, 32, 64};
			u8 rdct = readb(intel_private.mmio + I830_RDRAM_CHANNEL_TYPE);
			// Bits 3 and 4 pick the size and bit 5 doubles it: a reading of 0x28 gives index 1, 16
			// MiB, times 2, so 32 MiB.
			bytes = (long)rdram_mb[(rdct >> 3) & 3] * 1024 * 1024 * (((rdct & 0x20) >> 5) + 1);
			local = true;
			break;
		}
		// With a 128 MiB aperture the overhead is 132 KiB, so 380 KiB remain and 95 entries are
		// reserved.
		case 0x20: bytes = (512 - overhead) * 1024L; break;
		case 0x30: bytes = (1024 - overhead) * 1024L; break;
		case 0x40: bytes = (8 * 1024 - overhead) * 1024L; break;
		default: bytes = 0;
		}
	} else {
		int kib = stolen_kib(id, gmch_ctrl & I855_GMCH_GMS_MASK);
		bytes = kib ? (kib - overhead) * 1024L : 0;
	}
	// An overhead larger than the stolen memory makes the count negative and is treated as no
	// stolen memory, so gtt_entries does not go below 0.
	if (bytes > 0) {
		printk(KERN_INFO "%s %s: detected %dK %s memory\n", drv(bridge), name(bridge), (int)(bytes / 1024),
		       local ? "local" : "stolen");
		intel_private.gtt_entries = (int)(bytes / 4096);
	} else {
		printk(KERN_INFO "%s %s: no pre-allocated video memory detected\n", drv(bridge), name(bridge));
		intel_private.gtt_entries = 0;
	}
}

u64 intel_i810_mask_memory(agp_bridge_state *bridge, u64 addr, int type)
{
	return addr | bridge->driver->mask_table[type].mask;
}

// Physical address bits 32-35 go to entry bits 4-7.
u64 intel_i965_mask_memory(agp_bridge_state *bridge, u64 addr, int type)
{
	// The entry is cut to 32 bits when it is written, so the high bits are moved down: address
	// 0x345678000 shifted by 28 is 0x34, masked to 0x30, and with mask 0x1 the entry becomes
	// 0x45678031. Page alignment keeps entry bits 4 to 7 free for this.
	return addr | ((addr >> 28) & 0xf0) | bridge->driver->mask_table[type].mask;
}

int intel_i830_type_to_mask_type(agp_bridge_state *, int type)
{
	if (type < AGP_MEM_USER_TYPES)
		return type;
	if (type == AGP_MEM_USER_CACHED)
		return AGP_MEM_CACHED;
	return 0;
}

int intel_i830_insert_entries(agp_mem_block *mem, long pg_start, int type)
{
	agp_bridge_state *bridge = mem->bridge;
	if (mem->page_count == 0)
		return 0;
	// The first entries map memory the display may be using, so a block that starts among them is
	// refused before anything is written.
	if (pg_start < intel_private.gtt_entries) {
		printk(KERN_DEBUG "%s %s: pg_start == 0x%.8lx, intel_private.gtt_entries == 0x%.8x\n", drv(bridge),
		       name(bridge), (unsigned long)pg_start, intel_private.gtt_entries);
		printk(KERN_INFO "%s %s: trying to insert into local/stolen memory\n", drv(bridge), name(bridge));
		return -EINVAL;
	}
	long end = pg_start + (long)mem->page_count;
	// A 512 MiB aperture asks for 131072 entries, while the i915's 256 KiB table holds 65536, so
	// the limit drops to 65536.
	long limit = num_entries(bridge);
	// An aperture the firmware made larger than the table must not
	// reach past the table's mapping.
	if (intel_private.gtt_map && intel_private.gtt_total_entries < limit)
		limit = intel_private.gtt_total_entries;
	if (end < pg_start || end > limit)
		return -EINVAL;
	if (type != (int)mem->type)
		return -EINVAL;
	int mask_type = bridge->driver->type_to_mask_type(bridge, type);
	if (mask_type != 0 && mask_type != AGP_MEM_PHYSICAL && mask_type != AGP_MEM_CACHED)
		return -EINVAL;
	// The pages' data has to reach memory before the graphics device reads it through the new
	// entries. The flag spares a block the costly flush when it is bound again.
	if (!mem->is_flushed) {
		bridge->driver->cache_flush();
		mem->is_flushed = true;
	}
	// The read of the last entry after the loop forces the posted writes out to the device, so the
	// entries are in place when this returns.
	for (size_t i = 0; i < mem->page_count; i++)
		writel((u32)bridge->driver->mask_memory(bridge, agp_platform_page_phys(mem->pages[i]), mask_type),
		       gtt_entry(pg_start + (long)i));
	(void)readl(gtt_entry(end - 1));
	return 0;
}

int intel_i830_remove_entries(agp_mem_block *mem, long pg_start, int)
{
	agp_bridge_state *bridge = mem->bridge;
	if (mem->page_count == 0)
		return 0;
	if (pg_start < intel_private.gtt_entries) {
		printk(KERN_INFO "%s %s: trying to disable local/stolen memory\n", drv(bridge), name(bridge));
		return -EINVAL;
	}
	long end = pg_start + (long)mem->page_count;
	// Freed entries point at the scratch page rather than at nothing, so a stray access still
	// lands on a real page. The upper limit is checked on insert only, so pg_start must be the one
	// the block was inserted at.
	for (long i = pg_start; i < end; i++)
		writel((u32)bridge->scratch_page, gtt_entry(i));
	(void)readl(gtt_entry(end - 1));
	return 0;
}
}

// The i915 and later families write the same entries through the table's
// own mapping (gtt_map) instead of the register window.
extern "C" int intel_i915_insert_entries(agp_mem_block *mem, long pg_start, int type)
{
	return intel_i830_insert_entries(mem, pg_start, type);
}

extern "C" int intel_i915_remove_entries(agp_mem_block *mem, long pg_start, int type)
{
	return intel_i830_remove_entries(mem, pg_start, type);
}

#define ROW(id, gid, nm, bt, gt) {id, gid, 0, nm, bt, gt}
// The columns are the host bridge's id, the id of its graphics device or 0, the name for the log,
// the table for the AGP port and the table for the integrated graphics. Bridge 0x1130 uses
// INTEL_810 when device 0x1132 is present and INTEL_815 when it is not.
const intel_agp_chipset intel_agp_chipsets[] = {
	ROW(0x7180, 0, "440LX", INTEL_GENERIC, INTEL_NONE),
	ROW(0x7190, 0, "440BX", INTEL_GENERIC, INTEL_NONE),
	ROW(0x71a0, 0, "440GX", INTEL_GENERIC, INTEL_NONE),
	ROW(0x7120, 0x7121, "i810", INTEL_NONE, INTEL_810),
	ROW(0x7122, 0x7123, "i810", INTEL_NONE, INTEL_810),
	ROW(0x7124, 0x7125, "i810", INTEL_NONE, INTEL_810),
	ROW(0x1130, 0x1132, "i815", INTEL_815, INTEL_810),
	ROW(0x2500, 0, "i820", INTEL_820, INTEL_NONE),
	ROW(0x2501, 0, "i820", INTEL_820, INTEL_NONE),
	ROW(0x3575, 0x3577, "830M", INTEL_830MP, INTEL_830),
	ROW(0x1a21, 0, "i840", INTEL_840, INTEL_NONE),
	ROW(0x1a30, 0, "845G", INTEL_845, INTEL_NONE),
	ROW(0x2560, 0x2562, "830M", INTEL_845, INTEL_830),
	ROW(0x358c, 0x358e, "854", INTEL_845, INTEL_830),
	ROW(0x3340, 0, "855PM", INTEL_845, INTEL_NONE),
	ROW(0x3580, 0x3582, "855GM", INTEL_845, INTEL_830),
	ROW(0x2530, 0, "i850", INTEL_850, INTEL_NONE),
	ROW(0x2531, 0, "i860", INTEL_860, INTEL_NONE),
	ROW(0x2570, 0x2572, "865", INTEL_845, INTEL_830),
	ROW(0x2578, 0, "i875", INTEL_845, INTEL_NONE),
	ROW(0x2550, 0, "E7505", INTEL_7505, INTEL_NONE),
	ROW(0x255d, 0, "E7205", INTEL_7505, INTEL_NONE),
	ROW(0x2588, 0x258a, "E7221 (i915)", INTEL_NONE, INTEL_915),
	ROW(0x2580, 0x2582, "915G", INTEL_NONE, INTEL_915),
	ROW(0x2590, 0x2592, "915GM", INTEL_NONE, INTEL_915),
	ROW(0x2770, 0x2772, "945G", INTEL_NONE, INTEL_915),
	ROW(0x27a0, 0x27a2, "945GM", INTEL_NONE, INTEL_915),
	ROW(0x27ac, 0x27ae, "945GME", INTEL_NONE, INTEL_915),
	ROW(0x2970, 0x2972, "946GZ", INTEL_NONE, INTEL_I965),
	ROW(0x2980, 0x2982, "G35", INTEL_NONE, INTEL_I965),
	ROW(0x2990, 0x2992, "965Q", INTEL_NONE, INTEL_I965),
	ROW(0x29a0, 0x29a2, "965G", INTEL_NONE, INTEL_I965),
	ROW(0x2a00, 0x2a02, "965GM", INTEL_NONE, INTEL_I965),
	ROW(0x2a10, 0x2a12, "965GME/GLE", INTEL_NONE, INTEL_I965),
	ROW(0x29c0, 0x29c2, "G33", INTEL_NONE, INTEL_G33),
	ROW(0x29b0, 0x29b2, "Q35", INTEL_NONE, INTEL_G33),
	ROW(0x29d0, 0x29d2, "Q33", INTEL_NONE, INTEL_G33),
	ROW(0xa010, 0xa011, "IGD", INTEL_NONE, INTEL_G33),
	ROW(0xa000, 0xa001, "IGD", INTEL_NONE, INTEL_G33),
	ROW(0x2a40, 0x2a42, "Mobile Intel® GM45 Express", INTEL_NONE, INTEL_I965),
	ROW(0x2e00, 0x2e02, "Intel Integrated Graphics Device", INTEL_NONE, INTEL_I965),
	ROW(0x2e10, 0x2e12, "Q45/Q43", INTEL_NONE, INTEL_I965),
	ROW(0x2e20, 0x2e22, "G45/G43", INTEL_NONE, INTEL_I965),
	ROW(0x2e40, 0x2e42, "B43", INTEL_NONE, INTEL_I965),
	ROW(0x2e30, 0x2e32, "G41", INTEL_NONE, INTEL_I965),
	ROW(0x0040, 0x0042, "IGDNG/D", INTEL_NONE, INTEL_I965),
	ROW(0x0044, 0x0046, "IGDNG/M", INTEL_NONE, INTEL_I965),
	ROW(0x0062, 0x0046, "IGDNG/MA", INTEL_NONE, INTEL_I965),
	ROW(0x006a, 0x0046, "IGDNG/MC2", INTEL_NONE, INTEL_I965),
};
#undef ROW
const size_t intel_agp_chipset_count = sizeof(intel_agp_chipsets) / sizeof(intel_agp_chipsets[0]);

extern "C" intel_agp_table intel_agp_choose(const pci_dev *bridge, const intel_agp_chipset **row, pci_dev **gfx)
{
	*row = nullptr;
	*gfx = nullptr;
	for (size_t i = 0; i < intel_agp_chipset_count; i++) {
		const intel_agp_chipset *c = &intel_agp_chipsets[i];
		if (c->chip_id != bridge->device)
			continue;
		*row = c;
		if (c->gmch_chip_id) {
			// The lookup returns a counted reference. Passing g back in as the starting point
			// drops the old reference, so just the one handed out through gfx remains.
			pci_dev *g = pci_get_device(PCI_VENDOR_ID_INTEL, c->gmch_chip_id, nullptr);
			// A second function of the graphics device is not the one.
			if (g && PCI_FUNC(g->devfn) != 0)
				g = pci_get_device(PCI_VENDOR_ID_INTEL, c->gmch_chip_id, g);
			if (g) {
				*gfx = g;
				return c->gmch_table;
			}
			if (c->multi_gmch_chip)
				continue;
		}
		// This is reached when the row names no graphics device or the device is not present. The
		// result may be INTEL_NONE; row is set by then, which lets the probe tell this case from
		// an unknown bridge.
		return c->bridge_table;
	}
	return INTEL_NONE;
}

/* Table set-up, configure and clean-up from the i830 on. */

#define I830_GMCH_MEM_64M 0x1
#define I915_IFPADDR 0x60
#define I965_IFPADDR 0x70
#define I830_FLUSH_BYTES 1024

namespace {
u32 gfx_config(int where)
{
	u32 v = 0;
	(void)pci_read_config_dword(intel_private.gfx_dev, where, &v);
	return v;
}

int make_current(int index)
{
	const agp_aperture_size *values = agp_bridge->driver->size_table;
	agp_bridge->previous_size = agp_bridge->current_size = &values[index];
	agp_bridge->aperture_size_idx = index;
	return values[index].size;
}

// The firmware's table stays in use: its base, and the stolen range in it.
int adopt_firmware_table(agp_bridge_state *bridge)
{
	// The entries are reached through gtt_entry and not through these pointers, so both stay null.
	bridge->gatt_table_real = nullptr;
	bridge->gatt_table = nullptr;
	// The low 12 bits are not part of the address: 0x7ffc0001 gives the base 0x7ffc0000, and
	// enable_table puts the enable bit back.
	bridge->gatt_bus_addr = readl(intel_private.mmio + I810_PGETBL_CTL) & 0xfffff000;
	bridge->driver->cache_flush();
	intel_i830_init_gtt_entries(bridge);
	return 0;
}

void *map_window(u32 base)
{
	intel_private.mmio = (char *)ioremap_nocache(base, I810_WINDOW_SIZE);
	return intel_private.mmio;
}

void enable_table(void)
{
	u16 gmch_ctrl = 0;
	(void)pci_read_config_word(agp_bridge->dev, I830_GMCH_CTRL, &gmch_ctrl);
	(void)pci_write_config_word(agp_bridge->dev, I830_GMCH_CTRL, gmch_ctrl | I830_GMCH_ENABLED);
	// The bridge's graphics enable is already set; now the table base goes in together with its
	// own enable bit, and the read-back makes sure the write has arrived.
	writel((u32)agp_bridge->gatt_bus_addr | I810_PGETBL_ENABLED, intel_private.mmio + I810_PGETBL_CTL);
	(void)readl(intel_private.mmio + I810_PGETBL_CTL);
}

// Every entry above the stolen range points at the scratch page.
void scratch_fill(long to)
{
	// Starting at gtt_entries leaves the firmware's display entries alone. If the stolen range
	// covers the whole table nothing is written, and the test below then skips the read-back.
	for (long i = intel_private.gtt_entries; i < to; i++)
		writel((u32)agp_bridge->scratch_page, gtt_entry(i));
	if (intel_private.gtt_entries < to)
		(void)readl(gtt_entry(to - 1));
}

// The i915 method: one page of bus memory that the chipset watches; the
// firmware may have placed it already.
void intel_i915_setup_flush(void)
{
	resource *r = &intel_private.flush_resource;
	// A start that is set means that the page is in place, so a second configure, as on resume,
	// keeps it.
	if (r->start)
		return;
	*r = {};
	r->name = "Intel Flush Page";
	r->flags = IORESOURCE_MEM;
	pci_dev *dev = agp_bridge->dev;
	bool pair = IN(dev->device, table_g33) || IN(dev->device, table_i965);
	u64 reg;
	if (pair) {
		u32 lo = 0, hi = 0;
		(void)pci_read_config_dword(dev, I965_IFPADDR, &lo);
		(void)pci_read_config_dword(dev, I965_IFPADDR + 4, &hi);
		reg = ((u64)hi << 32) | lo;
	} else {
		u32 v = 0;
		(void)pci_read_config_dword(dev, I915_IFPADDR, &v);
		reg = v;
	}
	// Bit 0 says that the register is in use and the rest is the address: 0xfec10001 gives a page
	// from 0xfec10000 to 0xfec10fff.
	if (reg & 1) {
		r->start = reg & ~1ULL;
		r->end = r->start + PAGE_SIZE - 1;
		intel_private.flush_resource_owned = true;
		// Something else claiming the range does not move the chipset's page.
		if (insert_resource(&iomem_resource, r))
			intel_private.flush_resource_owned = false;
	} else {
		if (pci_bus_alloc_resource(dev->bus, r, PAGE_SIZE, PAGE_SIZE, pci_mem_start, 0, pcibios_align_resource,
					   dev)) {
			r->start = r->end = 0;
			return;
		}
		intel_private.flush_resource_owned = true;
		// The upper half is written first; the lower half carries the enable bit, so the address
		// is complete when it takes effect.
		if (pair) {
			(void)pci_write_config_dword(dev, I965_IFPADDR + 4, (u32)(r->start >> 32));
			(void)pci_write_config_dword(dev, I965_IFPADDR, (u32)r->start | 1);
		} else {
			(void)pci_write_config_dword(dev, I915_IFPADDR, (u32)r->start | 1);
		}
	}
	if (!r->start)
		return;
	intel_private.flush_map = ioremap_nocache(r->start, PAGE_SIZE);
	if (!intel_private.flush_map)
		printk(KERN_INFO "%s %s: can't ioremap flush page - no chipset flushing", drv(agp_bridge),
		       name(agp_bridge));
}
}  // namespace

extern "C" {

int intel_i830_fetch_size(void)
{
	u16 id = agp_bridge->dev->device;
	if (id != 0x2560 && id != 0x3575)
		return make_current(0);
	u16 gmch_ctrl = 0;
	(void)pci_read_config_word(agp_bridge->dev, I830_GMCH_CTRL, &gmch_ctrl);
	return make_current((gmch_ctrl & I830_GMCH_MEM_64M) ? 1 : 0);
}

int intel_i9xx_fetch_size(void)
{
	// The length of the graphics device's resource 2 is the aperture: 256 MiB shifted by 20 gives
	// 256, row index 2. A size that is not in the table returns 0 and leaves current_size alone.
	long aper_mb = (long)(pci_resource_len(intel_private.gfx_dev, 2) >> 20);
	for (int i = 0; i < agp_bridge->driver->size_count; i++)
		if (agp_bridge->driver->size_table[i].size == aper_mb)
			return make_current(i);
	return 0;
}

int intel_i830_create_gatt_table(agp_bridge_state *bridge)
{
	if (!map_window(gfx_config(I810_MMADDR) & 0xfff80000))
		return -ENOMEM;
	return adopt_firmware_table(bridge);
}

int intel_i915_create_gatt_table(agp_bridge_state *bridge)
{
	u16 id = bridge->dev->device;
	// At four bytes an entry, 1 MiB holds 262144 entries and 256 KiB holds 65536.
	u32 size = (IN(id, g33_group) || IN(id, igd_group)) ? 1024 * 1024 : 256 * 1024;
	intel_private.gtt_map = ioremap_nocache(gfx_config(I915_PTEADDR) & ~0xfu, size);
	if (!intel_private.gtt_map)
		return -ENOMEM;
	intel_private.gtt_total_entries = (int)(size / 4);
	if (!map_window(gfx_config(I810_GMADDR) & 0xfff80000)) {
		iounmap(intel_private.gtt_map);
		// The pointer must be null again, because a failed probe also calls intel_gtt_release,
		// which would otherwise unmap it a second time.
		intel_private.gtt_map = nullptr;
		return -ENOMEM;
	}
	return adopt_firmware_table(bridge);
}

// The table follows the register window in the device's register range.
int intel_i965_create_gatt_table(agp_bridge_state *bridge)
{
	u16 id = bridge->dev->device;
	u32 base = gfx_config(I810_GMADDR) & 0xfff00000;
	// The size is also the table's offset: a 512 KiB table starts 512 KiB above the base, a 2 MiB
	// one starts 2 MiB above it.
	u32 size = (IN(id, g4x_group) || IN(id, igdng_group)) ? 2 * 1024 * 1024 : 512 * 1024;
	intel_private.gtt_map = ioremap_nocache((phys_addr_t)base + size, size);
	if (!intel_private.gtt_map)
		return -ENOMEM;
	intel_private.gtt_total_entries = (int)(size / 4);
	if (!map_window(base)) {
		iounmap(intel_private.gtt_map);
		intel_private.gtt_map = nullptr;
		return -ENOMEM;
	}
	return adopt_firmware_table(bridge);
}

// The table is the firmware's: nothing to free.
int intel_i830_free_gatt_table(agp_bridge_state *) { return 0; }

int intel_i830_configure(void)
{
	agp_bridge->gart_bus_addr = gfx_config(I810_GMADDR) & ~0xfu;
	enable_table();
	if (agp_bridge->driver->wants_scratch_page)
		scratch_fill(num_entries(agp_bridge));
	global_cache_flush();
	intel_i830_setup_flush();
	return 0;
}

int intel_i915_configure(void)
{
	agp_bridge->gart_bus_addr = gfx_config(I915_GMADDR) & ~0xfu;
	enable_table();
	// The whole mapped table is filled, not just the part the aperture covers.
	// intel_i830_configure stops at the aperture's entry count instead, as its set-up records no
	// table length.
	scratch_fill(intel_private.gtt_total_entries);
	global_cache_flush();
	intel_i915_setup_flush();
	return 0;
}

void intel_i830_cleanup(void)
{
	if (intel_private.mmio)
		iounmap(intel_private.mmio);
	// Clearing the pointer lets this run twice, once as the bridge's own clean-up and again from
	// intel_gtt_release.
	intel_private.mmio = nullptr;
}

void intel_gtt_release(void)
{
	// The i915 method's page is a mapping; the i830 method's page is kept
	// for the next bridge.
	if (intel_private.flush_map && intel_private.flush_resource.start)
		iounmap(intel_private.flush_map);
	intel_private.flush_map = nullptr;
	if (intel_private.flush_resource_owned)
		(void)release_resource(&intel_private.flush_resource);
	// The range is cleared only now, since a nonzero start is what marks flush_map as a mapping in
	// the test above and as already set up in intel_i915_setup_flush.
	intel_private.flush_resource.start = intel_private.flush_resource.end = 0;
	intel_private.flush_resource_owned = false;
	if (intel_private.gtt_map)
		iounmap(intel_private.gtt_map);
	intel_private.gtt_map = nullptr;
	intel_i830_cleanup();
}

void intel_i915_cleanup(void) { intel_gtt_release(); }

agp_mem_block *intel_i830_alloc_by_type(size_t pg_count, int type)
{
	if (type == AGP_MEM_PHYSICAL)
		return alloc_agpphysmem_i8xx(pg_count, type);
	return nullptr;
}

// The page is allocated once and kept for any later bridge.
void intel_i830_setup_flush(void)
{
	if (!intel_private.flush_page)
		intel_private.flush_page = agp_platform_alloc_page();
	// The address is looked up each time, because a new probe carries the page over but resets
	// flush_map. If the allocation failed, flush_page stays null and intel_i830_chipset_flush
	// returns at once.
	if (intel_private.flush_page)
		intel_private.flush_map = agp_platform_page_address(intel_private.flush_page);
}

// Writes the chipset holds are pushed out by writing the flush page
// through the cache and flushing those lines.
void intel_i830_chipset_flush(agp_bridge_state *)
{
	if (!intel_private.flush_page)
		return;
	memset(intel_private.flush_map, 0, I830_FLUSH_BYTES);
	// With the cache line flush only the 1 KiB just written is pushed out; without it the whole
	// cache is written back, and a failure there is only logged.
	if (agp_platform_has_clflush())
		agp_platform_clflush(intel_private.flush_map, I830_FLUSH_BYTES);
	else if (agp_platform_wbinvd_all() != 0)
		printk(KERN_ERR "Timed out waiting for cache flush.\n");
}

void intel_i915_chipset_flush(agp_bridge_state *)
{
	// One write to the watched page is enough, with no cache work, because the page is mapped
	// uncached.
	if (intel_private.flush_map)
		writel(1, intel_private.flush_map);
}
}
