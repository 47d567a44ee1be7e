#pragma once
// The first-chunk layout with the static size given, so that it can be
// computed for any image (mm/percpu_first_chunk.cc; host tests).
#include "vorix/percpu.h"

#define LOCAL_DISTANCE 10

__BEGIN_C
pcpu_alloc_info *pcpu_layout_first_chunk(size_t static_size, size_t reserved_size, ssize_t dyn_size,
					 size_t atom_size, pcpu_fc_cpu_distance_fn_t cpu_distance_fn);
__END_C

// The dynamic allocator's chunks (mm/percpu.cc), open to the host tests.
#include "vorix/list.h"

struct vm_struct;

#define PCPU_SLOT_BASE_SHIFT 5	/* 1-31 bytes share the same slot */
#define PCPU_DFL_MAP_ALLOC 16	/* start a map with 16 entries */

struct pcpu_chunk {
	list_head list;			/* in pcpu_slot[], under pcpu_lock */
	int free_size;			/* free bytes in a unit */
	int contig_hint;		/* upper bound of the largest free block */
	void *base_addr;		/* plus a unit offset gives that unit */
	int map_used;
	int map_alloc;
	int *map;			/* signed sizes: > 0 free, < 0 allocated */
	vm_struct **vms;		/* one area per group; null for the first chunk */
	bool immutable;			/* fully mapped, never populated or freed */
	unsigned long populated[];	/* pages mapped in every unit */
};

__BEGIN_C
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_nr_slots;
extern list_head *pcpu_slot;
extern pcpu_chunk *pcpu_first_chunk;
extern pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern int pcpu_warn_limit;

int pcpu_alloc_area(pcpu_chunk *chunk, int size, int align);
void pcpu_free_area(pcpu_chunk *chunk, int freeme);
int pcpu_chunk_slot(const pcpu_chunk *chunk);
// The reclaim work's body: frees every completely free chunk but one.
void pcpu_reclaim_now(void);
__END_C
