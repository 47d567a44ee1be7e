#pragma once
// The integrated-graphics table logic of the Intel AGP driver
// (drivers/char/agp/intel-gtt.cc).
#include "drivers/char/agp/agp.h"

struct pci_dev;

struct intel_private_state {
	pci_dev *gfx_dev;
	char *mmio;		/* the graphics device's 512 KiB register window */
	void *gtt_map;		/* the table, on the i915 and later families */
	int dcache_entries;
	int gtt_entries;	/* stolen or local memory: never changed */
	int gtt_total_entries;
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

__BEGIN_C
extern intel_private_state intel_private;
extern const intel_agp_chipset intel_agp_chipsets[];
extern const size_t intel_agp_chipset_count;
// The row of a bridge and the table it selects; *gfx gets the graphics
// device (a reference) when the row has one and it is there. INTEL_NONE
// with *row null: no row; with *row set: a graphics-only row whose
// graphics device is missing.
intel_agp_table intel_agp_choose(const pci_dev *bridge, const intel_agp_chipset **row, pci_dev **gfx);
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
__END_C
