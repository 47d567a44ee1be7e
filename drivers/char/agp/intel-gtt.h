#pragma once
// The Intel AGP driver: its chipset table and state, the bridge families'
// operations (drivers/char/agp/intel-agp.cc), the i810's
// (intel-i810.cc) and the integrated-graphics table of the i830 and
// later (intel-gtt.cc).
#include "drivers/char/agp/agp.h"
#include "vorix/ioport.h"

struct pci_dev;
struct pci_device_id;
struct page;

struct intel_private_state {
	pci_dev *gfx_dev;
	char *mmio;		/* the graphics device's 512 KiB register window */
	void *gtt_map;		/* the table, on the i915 and later families */
	int dcache_entries;
	int gtt_entries;	/* stolen or local memory: never changed */
	int gtt_total_entries;
	void *flush_map;	/* the chipset flush page, either method */
	page *flush_page;	/* the i830 method's page, kept once allocated */
	resource flush_resource;	/* the i915 method's page of bus memory */
	bool flush_resource_owned;
};

// The operation table a chipset row selects.
enum intel_agp_table {
	INTEL_NONE, INTEL_GENERIC, INTEL_810, INTEL_815, INTEL_820, INTEL_830MP, INTEL_830, INTEL_840,
	INTEL_845, INTEL_850, INTEL_860, INTEL_7505, INTEL_915, INTEL_G33, INTEL_I965,
};

struct intel_agp_chipset {
	u16 chip_id;
	u16 gmch_chip_id;	/* the graphics device, 0: none */
	int multi_gmch_chip;	/* go on to the next row without the graphics device */
	const char *name;
	intel_agp_table bridge_table;	/* without graphics */
	intel_agp_table gmch_table;	/* with graphics */
};

// Bridge configuration registers.
#define INTEL_APBASE 0x10
#define INTEL_AGPCTRL 0xb0
#define INTEL_APSIZE 0xb4
#define INTEL_ATTBASE 0xb8
#define INTEL_NBXCFG 0x50
#define I830_GMCH_CTRL 0x52
#define I830_GMCH_ENABLED 0x4
// Graphics device configuration registers and the register window.
#define I810_GMADDR 0x10
#define I810_MMADDR 0x14
#define I915_GMADDR 0x18
#define I915_PTEADDR 0x1c
#define I810_PGETBL_CTL 0x2020
#define I810_PGETBL_ENABLED 0x1
#define I810_DRAM_CTL 0x3000
#define I810_GTT_ENTRIES 0x10000
#define I810_WINDOW_SIZE (512 * 1024)

__BEGIN_C
extern intel_private_state intel_private;
extern const intel_agp_chipset intel_agp_chipsets[];
extern const size_t intel_agp_chipset_count;
extern const agp_chipset_ops intel_generic_driver, intel_810_driver, intel_815_driver, intel_820_driver,
	intel_830mp_driver, intel_830_driver, intel_840_driver, intel_845_driver, intel_850_driver, intel_860_driver,
	intel_7505_driver, intel_915_driver, intel_g33_driver, intel_i965_driver;
extern const agp_mask_entry intel_i810_masks[4];
extern const agp_aperture_size intel_i830_sizes[4];

// The row of a bridge and the table it selects; *gfx gets the graphics
// device (a reference) when the row has one and it is there. INTEL_NONE
// with *row null: no row; with *row set: a graphics-only row whose
// graphics device is missing.
intel_agp_table intel_agp_choose(const pci_dev *bridge, const intel_agp_chipset **row, pci_dev **gfx);
int agp_intel_probe(pci_dev *pdev, const pci_device_id *ent);
void agp_intel_remove(pci_dev *pdev);
[[nodiscard]] int agp_intel_resume(pci_dev *pdev);
int agp_intel_init(void);
void agp_intel_cleanup(void);

// Reads the stolen (or local) memory size and sets gtt_entries; the
// aperture size must be current.
void intel_i830_init_gtt_entries(agp_bridge_state *bridge);
u64 intel_i810_mask_memory(agp_bridge_state *bridge, u64 addr, int type);
u64 intel_i965_mask_memory(agp_bridge_state *bridge, u64 addr, int type);
int intel_i830_type_to_mask_type(agp_bridge_state *bridge, int type);
// -EINVAL for the stolen range, a range past the table, a type other than
// the block's or one without an entry format; the table is then unchanged.
[[nodiscard]] int intel_i830_insert_entries(agp_mem_block *mem, long pg_start, int type);
int intel_i830_remove_entries(agp_mem_block *mem, long pg_start, int type);
[[nodiscard]] int intel_i915_insert_entries(agp_mem_block *mem, long pg_start, int type);
int intel_i915_remove_entries(agp_mem_block *mem, long pg_start, int type);

// The i810 family (intel-i810.cc).
int intel_i810_fetch_size(void);
int intel_i810_configure(void);
void intel_i810_agp_enable(agp_bridge_state *bridge, u32 mode);
void intel_i810_cleanup(void);
void intel_i810_tlbflush(agp_mem_block *mem);
[[nodiscard]] int intel_i810_insert_entries(agp_mem_block *mem, long pg_start, int type);
int intel_i810_remove_entries(agp_mem_block *mem, long pg_start, int type);
agp_mem_block *intel_i810_alloc_by_type(size_t pg_count, int type);
void intel_i810_free_by_type(agp_mem_block *curr);
// A block of one page, or of four contiguous ones, whose bus address the
// client programs itself; null for other counts.
agp_mem_block *alloc_agpphysmem_i8xx(size_t pg_count, int type);

// The i830 and later families (intel-gtt.cc).
int intel_i830_fetch_size(void);
int intel_i9xx_fetch_size(void);
[[nodiscard]] int intel_i830_create_gatt_table(agp_bridge_state *bridge);
[[nodiscard]] int intel_i915_create_gatt_table(agp_bridge_state *bridge);
[[nodiscard]] int intel_i965_create_gatt_table(agp_bridge_state *bridge);
int intel_i830_free_gatt_table(agp_bridge_state *bridge);
int intel_i830_configure(void);
int intel_i915_configure(void);
void intel_i830_cleanup(void);
void intel_i915_cleanup(void);
agp_mem_block *intel_i830_alloc_by_type(size_t pg_count, int type);
void intel_i830_setup_flush(void);
void intel_i830_chipset_flush(agp_bridge_state *bridge);
void intel_i915_chipset_flush(agp_bridge_state *bridge);
// Unmaps what table set-up left when registration failed after it.
void intel_gtt_release(void);
__END_C
