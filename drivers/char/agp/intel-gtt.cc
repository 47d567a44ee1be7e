// The graphics translation table of Intel chipsets with integrated
// graphics: how much memory the firmware took for the display before the
// kernel ran (its entries at the start of the table are never changed),
// the entry formats, and inserting and removing blocks around that range.
// The PCI driver that finds these chipsets is not registered yet; this is
// its table logic.
#include "drivers/char/agp/intel-gtt.h"
#include "asm/io.h"
#include "vorix/errno.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

#define I830_GMCH_CTRL 0x52
#define I830_GMCH_GMS_MASK 0x70
#define I855_GMCH_GMS_MASK 0xf0
#define G33_PGETBL_SIZE_MASK 0x300
#define I965_PGETBL_SIZE_MASK 0xe
#define I810_PGETBL_CTL 0x2020
#define I830_RDRAM_CHANNEL_TYPE 0x3010
#define I810_GTT_ENTRIES 0x10000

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
	if (id == 0x2560 || id == 0x3575) {
		switch (gmch_ctrl & I830_GMCH_GMS_MASK) {
		case 0x10: {
			// Local memory on the card's own channel, not taken from RAM.
			static constexpr int rdram_mb[] = {0, 16, 32, 64};
			u8 rdct = readb(intel_private.mmio + I830_RDRAM_CHANNEL_TYPE);
			bytes = (long)rdram_mb[(rdct >> 3) & 3] * 1024 * 1024 * (((rdct & 0x20) >> 5) + 1);
			local = true;
			break;
		}
		case 0x20: bytes = (512 - overhead) * 1024L; break;
		case 0x30: bytes = (1024 - overhead) * 1024L; break;
		case 0x40: bytes = (8 * 1024 - overhead) * 1024L; break;
		default: bytes = 0;
		}
	} else {
		int kib = stolen_kib(id, gmch_ctrl & I855_GMCH_GMS_MASK);
		bytes = kib ? (kib - overhead) * 1024L : 0;
	}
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
	if (pg_start < intel_private.gtt_entries) {
		printk(KERN_DEBUG "%s %s: pg_start == 0x%.8lx, intel_private.gtt_entries == 0x%.8x\n", drv(bridge),
		       name(bridge), (unsigned long)pg_start, intel_private.gtt_entries);
		printk(KERN_INFO "%s %s: trying to insert into local/stolen memory\n", drv(bridge), name(bridge));
		return -EINVAL;
	}
	long end = pg_start + (long)mem->page_count;
	if (end < pg_start || end > num_entries(bridge))
		return -EINVAL;
	if (type != (int)mem->type)
		return -EINVAL;
	int mask_type = bridge->driver->type_to_mask_type(bridge, type);
	if (mask_type != 0 && mask_type != AGP_MEM_PHYSICAL && mask_type != AGP_MEM_CACHED)
		return -EINVAL;
	if (!mem->is_flushed) {
		bridge->driver->cache_flush();
		mem->is_flushed = true;
	}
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
