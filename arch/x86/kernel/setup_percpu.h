#pragma once
// What the per-CPU set-up needs of the per-CPU allocator and CPU set-up.
#include "vorix/types.h"
#include "vorix/compiler.h"

enum pcpu_fc { PCPU_FC_AUTO, PCPU_FC_EMBED, PCPU_FC_PAGE, PCPU_FC_NR };
#define MAX_DMA_ADDRESS (0xffff880000000000UL + 0x1000000UL)

typedef int (*pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef void *(*pcpu_fc_alloc_fn_t)(unsigned int cpu, size_t size, size_t align);
typedef void (*pcpu_fc_free_fn_t)(void *ptr, size_t size);
typedef void (*pcpu_fc_populate_pte_fn_t)(unsigned long addr);

__BEGIN_C
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern int pcpu_chosen_fc;
extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;
int pcpu_embed_first_chunk(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t cpu_distance_fn, pcpu_fc_alloc_fn_t alloc_fn,
			   pcpu_fc_free_fn_t free_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
			  pcpu_fc_free_fn_t free_fn, pcpu_fc_populate_pte_fn_t populate_pte_fn);
void populate_extra_pte(unsigned long vaddr);
void switch_to_new_gdt(int cpu);
void setup_cpu_local_masks(void);
bool cpu_possible(unsigned cpu);
bool cpu_present(unsigned cpu);
__END_C
