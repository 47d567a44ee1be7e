#pragma once
// The first per-CPU chunk: its layout record and the two builders that
// place it at boot (mm/percpu_first_chunk.cc), and the per-CPU allocator
// that adopts it (pcpu_setup_first_chunk).
#include "asm/percpu.h"
#include "vorix/compiler.h"
#include "vorix/config.h"
#include "vorix/types.h"

#define PCPU_MIN_UNIT_SIZE (64UL << 10)
// Units of a group that no processor uses carry this processor number.
#define PCPU_EMPTY_UNIT NR_CPUS

struct pcpu_group_info {
	int nr_units;			/* units in the group */
	unsigned long base_offset;	/* of the group's first unit from the chunk base */
	unsigned int *cpu_map;		/* processor of each unit */
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;		/* of this record, for freeing */
	int nr_groups;
	pcpu_group_info groups[];
};

typedef int (*pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);

__BEGIN_C
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
// The "percpu_alloc" choice (enum pcpu_fc of the architecture set-up).
extern int pcpu_chosen_fc;

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info *ai);
// A layout, or an error pointer (-ENOMEM).
pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
				       pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai);
[[nodiscard]] int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr);
[[nodiscard]] int pcpu_embed_first_chunk(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
					 pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
					 pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn);
[[nodiscard]] int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
					pcpu_fc_free_fn_t free_fn,
					pcpu_fc_populate_pte_fn_t populate_pte_fn);

// Dynamic per-CPU areas, zeroed in every processor's unit: a per-CPU
// pointer, or null. May sleep. Sizes 1 to PCPU_MIN_UNIT_SIZE, alignment
// at most a page.
void *__alloc_percpu(size_t size, size_t align);
// From the area kept for modules' static per-CPU data.
void *__alloc_reserved_percpu(size_t size, size_t align);
// Null is ignored. Any context.
void free_percpu(void *ptr);
// Of an address already adjusted for one processor.
phys_addr_t per_cpu_ptr_to_phys(void *addr);
__END_C

#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
// One processor's copy of a dynamic per-CPU area.
#define per_cpu_ptr(ptr, cpu) \
	((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[(cpu)]))
