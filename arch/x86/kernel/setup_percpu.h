#pragma once
// What the per-CPU set-up needs of the per-CPU allocator and CPU set-up.
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/percpu_first_chunk.h"

#define MAX_DMA_ADDRESS (0xffff880000000000UL + 0x1000000UL)

__BEGIN_C
void populate_extra_pte(unsigned long vaddr);
void switch_to_new_gdt(int cpu);
void setup_cpu_local_masks(void);
bool cpu_possible(unsigned cpu);
bool cpu_present(unsigned cpu);
__END_C
