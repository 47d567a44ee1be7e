// The i810 family: its graphics device translates the aperture through
// the generic table in main memory, reached through the device's register
// window, and may have 4 MB of dedicated video memory that blocks of the
// DCACHE type map. The physical blocks here serve the i830 and later too.
#include "drivers/char/agp/intel-gtt.h"
#include "asm/io.h"
#include "vorix/errno.h"
#include "vorix/io.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/vmalloc.h"

// Sets up the i810 aperture and fills or frees the blocks that are mapped into it. The size is
// chosen first, because configuration reads the current size to know how many entries to point at
// the scratch page. Table entries are written through the mapped register window but checked
// through the bridge's in-memory table, so both views must describe the same table. Blocks come in
// three kinds (normal, physical and dedicated memory), and the type stored at allocation decides
// how a block is inserted and freed.
#define I810_SMRAM_MISCC 0x70
#define I810_GMS 0xc0
#define I810_GFX_MEM_WIN_32M 0x10000
#define I810_DRAM_ROW_0_SDRAM 0x1
#define I810_DCACHE_PAGES 1024

#define bridge_printk(level, fmt, ...)                                                             \
	printk(level "%s %s: " fmt, dev_driver_string(&agp_bridge->dev->dev), pci_name(agp_bridge->dev), \
	       ##__VA_ARGS__)

namespace {
// Entries are four bytes wide, so entry 5 lies at window offset 0x10014.
u32 *window_entry(long i) { return (u32 *)(intel_private.mmio + I810_GTT_ENTRIES) + i; }

u32 gfx_config(int where)
{
	u32 v = 0;
	(void)pci_read_config_dword(intel_private.gfx_dev, where, &v);
	return v;
}

void free_page_array(agp_mem_block *mem)
{
	// The flag records which allocator supplied the array, and the release must match it.
	if (mem->vmalloc_flag)
		vfree(mem->pages);
	else
		kfree(mem->pages);
	mem->pages = nullptr;
}
}  // namespace

extern "C" {

int intel_i810_fetch_size(void)
{
	u32 smram_miscc = 0;
	(void)pci_read_config_dword(agp_bridge->dev, I810_SMRAM_MISCC, &smram_miscc);
	if (!(smram_miscc & I810_GMS)) {
		bridge_printk(KERN_WARNING, "i810 is disabled\n");
		return 0;
	}
	// A set window bit picks row 1 of the size table, a clear one row 0.
	int index = (smram_miscc & I810_GFX_MEM_WIN_32M) ? 1 : 0;
	const agp_aperture_size *values = agp_bridge->driver->size_table;
	agp_bridge->previous_size = agp_bridge->current_size = &values[index];
	agp_bridge->aperture_size_idx = index;
	return values[index].size;
}

int intel_i810_configure(void)
{
	// An existing mapping is kept, so configuring again without a cleanup does not map the window
	// twice.
	if (!intel_private.mmio) {
		// The mask drops the low 19 bits, matching the 512 KiB window: 0xe0081008 becomes
		// 0xe0080000.
		u32 reg = gfx_config(I810_MMADDR) & 0xfff80000;
		intel_private.mmio = (char *)ioremap_nocache(reg, I810_WINDOW_SIZE);
		if (!intel_private.mmio) {
			bridge_printk(KERN_ERR, "can't remap memory\n");
			return -ENOMEM;
		}
	}
	// 1024 pages of 4 KiB make the 4 MB. Without the bit the count is not set here, and a zero
	// count makes intel_i810_alloc_by_type refuse DCACHE blocks.
	if (readl(intel_private.mmio + I810_DRAM_CTL) & I810_DRAM_ROW_0_SDRAM) {
		bridge_printk(KERN_INFO, "detected 4MB dedicated video ram\n");
		intel_private.dcache_entries = I810_DCACHE_PAGES;
	}
	agp_bridge->gart_bus_addr = gfx_config(I810_GMADDR) & ~0xfu;
	// The read back pushes the posted write out to the device before the entries are filled.
	writel((u32)agp_bridge->gatt_bus_addr | I810_PGETBL_ENABLED, intel_private.mmio + I810_PGETBL_CTL);
	(void)readl(intel_private.mmio + I810_PGETBL_CTL);
	int n = agp_bridge->current_size->num_entries;
	// Unused entries point at the scratch page, which the insert check accepts as free.
	for (int i = 0; i < n; i++)
		writel((u32)agp_bridge->scratch_page, window_entry(i));
	(void)readl(window_entry(n - 1));
	global_cache_flush();
	return 0;
}

// The graphics device is set up by its own driver.
void intel_i810_agp_enable(agp_bridge_state *, u32) {}

void intel_i810_cleanup(void)
{
	if (!intel_private.mmio)
		return;
	// The table is switched off while the window is still mapped. Clearing the pointer afterwards
	// lets a later configure map it again.
	writel(0, intel_private.mmio + I810_PGETBL_CTL);
	(void)readl(intel_private.mmio + I810_PGETBL_CTL);
	iounmap(intel_private.mmio);
	intel_private.mmio = nullptr;
}

// The table is read through the graphics device, which sees the writes
// at once.
void intel_i810_tlbflush(agp_mem_block *) {}

// The range, occupancy and type checks come before the first entry write, so an error leaves the
// table as it was.
int intel_i810_insert_entries(agp_mem_block *mem, long pg_start, int type)
{
	agp_bridge_state *bridge = mem->bridge;
	if (mem->page_count == 0)
		return 0;
	long num_entries = bridge->current_size->num_entries;
	long end = pg_start + (long)mem->page_count;
	if (pg_start < 0 || end < pg_start || end > num_entries)
		return -EINVAL;
	// Zero and the scratch page both count as free; one other value in the range refuses the whole
	// block.
	for (long j = pg_start; j < end; j++) {
		u32 e = bridge->gatt_table[j];
		if (e != 0 && e != (u32)bridge->scratch_page)
			return -EBUSY;
	}
	if ((u32)type != mem->type)
		return -EINVAL;
	int mask_type = bridge->driver->type_to_mask_type(bridge, type);
	switch (mask_type) {
	// Entry j becomes j * 4096 with the two low bits set, so entry 2 holds 0x2003. The page array
	// is not touched, as these blocks have none.
	case AGP_MEM_DCACHE:
		if (!mem->is_flushed) {
			global_cache_flush();
			mem->is_flushed = true;
		}
		// The dedicated memory lies at the same offsets as the aperture.
		for (long j = pg_start; j < end; j++)
			writel((u32)(j * 4096) | 3, window_entry(j));
		break;
	case AGP_MEM_NORMAL:
	case AGP_MEM_PHYSICAL:
		// One flush per block is enough: the flag stays set when the block is removed and inserted
		// again.
		if (!mem->is_flushed) {
			global_cache_flush();
			mem->is_flushed = true;
		}
		for (size_t i = 0; i < mem->page_count; i++)
			writel((u32)bridge->driver->mask_memory(bridge, agp_platform_page_phys(mem->pages[i]), mask_type),
			       window_entry(pg_start + (long)i));
		break;
	default:
		return -EINVAL;
	}
	(void)readl(window_entry(end - 1));
	return 0;
}

// There is no range check here, so the caller must pass the start at which the block was inserted.
int intel_i810_remove_entries(agp_mem_block *mem, long pg_start, int)
{
	if (mem->page_count == 0)
		return 0;
	long end = pg_start + (long)mem->page_count;
	for (long i = pg_start; i < end; i++)
		writel((u32)mem->bridge->scratch_page, window_entry(i));
	(void)readl(window_entry(end - 1));
	return 0;
}

agp_mem_block *alloc_agpphysmem_i8xx(size_t pg_count, int type)
{
	page *pages[4] = {};
	if (pg_count == 1) {
		pages[0] = (agp_bridge->driver->alloc_page)(agp_bridge);
		if (!pages[0])
			return nullptr;
	} else if (pg_count == 4) {
		if (!agp_platform_alloc_coherent(agp_bridge->dev, 4, pages))
			return nullptr;
		// A failure may come after some pages have changed, so all four go back to write-back
		// before they are freed.
		if (agp_platform_set_pages_uc(pages, 4)) {
			(void)agp_platform_set_pages_wb(pages, 4);
			agp_platform_free_coherent(agp_bridge->dev, 4, pages[0]);
			return nullptr;
		}
		// The set takes one extra reference, on its first page, and counts once;
		// intel_i810_free_by_type undoes both.
		agp_platform_get_page(pages[0]);
		atomic_inc(&agp_bridge->current_memory_agp);
	} else {
		return nullptr;
	}
	agp_mem_block *mem = agp_create_memory(1);
	if (!mem) {
		if (pg_count == 1) {
			agp_bridge->driver->destroy_page(pages[0], AGP_PAGE_UNMAP);
			agp_bridge->driver->destroy_page(pages[0], AGP_PAGE_FREE);
		} else {
			(void)agp_platform_set_pages_wb(pages, 4);
			agp_platform_put_page(pages[0]);
			agp_platform_free_coherent(agp_bridge->dev, 4, pages[0]);
			atomic_dec(&agp_bridge->current_memory_agp);
		}
		return nullptr;
	}
	for (size_t i = 0; i < pg_count; i++)
		mem->pages[i] = pages[i];
	mem->page_count = pg_count;
	mem->type = (u32)type;
	mem->physical = (u32)agp_platform_page_phys(pages[0]);
	return mem;
}

agp_mem_block *intel_i810_alloc_by_type(size_t pg_count, int type)
{
	if (type == AGP_MEM_DCACHE) {
		// Only the whole dedicated memory, and only where there is some.
		if (!intel_private.dcache_entries || pg_count != (size_t)intel_private.dcache_entries)
			return nullptr;
		agp_mem_block *mem = agp_create_memory(1);
		if (!mem)
			return nullptr;
		// Dedicated memory has no system pages behind it, so the page array goes at once and
		// freeing such a block must not look at it.
		free_page_array(mem);
		mem->type = AGP_MEM_DCACHE;
		mem->page_count = pg_count;
		mem->num_scratch_pages = 0;
		return mem;
	}
	if (type == AGP_MEM_PHYSICAL)
		return alloc_agpphysmem_i8xx(pg_count, type);
	return nullptr;
}

void intel_i810_free_by_type(agp_mem_block *curr)
{
	agp_free_key(curr->key);
	if (curr->type == AGP_MEM_PHYSICAL) {
		// The page count tells the two allocation paths of alloc_agpphysmem_i8xx apart, so it must
		// not change during the block's life.
		if (curr->page_count == 4) {
			(void)agp_platform_set_pages_wb(curr->pages, 4);
			agp_platform_put_page(curr->pages[0]);
			agp_platform_free_coherent(curr->bridge->dev, 4, curr->pages[0]);
			atomic_dec(&curr->bridge->current_memory_agp);
		} else {
			curr->bridge->driver->destroy_page(curr->pages[0], AGP_PAGE_UNMAP);
			curr->bridge->driver->destroy_page(curr->pages[0], AGP_PAGE_FREE);
		}
		free_page_array(curr);
	}
	kfree(curr);
}
}
