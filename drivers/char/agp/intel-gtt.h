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

__BEGIN_C
extern intel_private_state intel_private;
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
