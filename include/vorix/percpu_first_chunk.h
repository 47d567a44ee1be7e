#pragma once
// The per-CPU allocator's first chunk, which the architecture builds at
// start-up: embedded in boot memory or mapped page by page, and the
// helpers the architecture lends for either way.
#include "vorix/compiler.h"
#include "vorix/types.h"

enum pcpu_fc { PCPU_FC_AUTO, PCPU_FC_EMBED, PCPU_FC_PAGE, PCPU_FC_NR };

typedef int (*pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);

__BEGIN_C
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern int pcpu_chosen_fc;
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
[[nodiscard]] int pcpu_embed_first_chunk(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
			   pcpu_fc_free_fn_t free_fn);
[[nodiscard]] int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
			  pcpu_fc_free_fn_t free_fn, pcpu_fc_populate_pte_fn_t populate_pte_fn);
__END_C
