// Stand-in first-chunk builder until the per-CPU allocator is built: one
// unit per possible processor from boot memory, each a copy of the
// image's per-CPU data followed by the reserved and dynamic space.
#include "arch/x86/kernel/setup_percpu.h"
#include "asm/page.h"
#include "asm/sections.h"
#include "init/boot_options.h"
#include "vorix/errno.h"
#include "vorix/string.h"

extern "C" {
void *pcpu_base_addr;
static unsigned long unit_offsets[NR_CPUS];
const unsigned long *pcpu_unit_offsets = unit_offsets;

int pcpu_embed_first_chunk(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t)
{
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	size_t unit = ALIGN(static_size + reserved_size + (size_t)dyn_size, (size_t)PAGE_SIZE);
	char *base = (char *)alloc_fn(0, unit * nr_cpu_ids, PAGE_SIZE);
	if (!base)
		return -ENOMEM;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		unit_offsets[cpu] = cpu * unit;
		memcpy(base + cpu * unit, __per_cpu_load, static_size);
	}
	pcpu_base_addr = base;
	return 0;
}

int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn,
			  pcpu_fc_populate_pte_fn_t)
{
	return pcpu_embed_first_chunk(reserved_size, 0x5000, PAGE_SIZE, nullptr, alloc_fn, free_fn);
}

void populate_extra_pte(unsigned long) {}
}
