#pragma once
// Shared between the range bookkeeping (mm/vmalloc_area.cc) and the page
// table side of vmalloc (mm/vmalloc.cc).
#include "asm/pgtable.h"
#include "vorix/kernel_pte.h"
#include "vorix/spinlock_types.h"
#include "vorix/vmalloc.h"

__BEGIN_C
extern spinlock_t vmap_area_lock;
extern list_head vmap_area_list;
extern unsigned long vmap_area_pcpu_hole;

// Pages of lazily freed address space that may be pending before a purge.
unsigned long lazy_max_pages(void);
// Reserves [addr, addr + size) with addr in [vstart, vend): the record,
// or ERR_PTR(-ENOMEM / -EBUSY).
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
			   unsigned long vend, int node, gfp_t gfp_mask);
void free_vmap_area(vmap_area *va);
void free_vmap_area_noflush(vmap_area *va);
// Purges every lazily freed area and waits for a purge in progress.
void purge_vmap_area_lazy(void);
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync, int force_flush);
vmap_area *__find_vmap_area(unsigned long addr);
void __insert_vmap_area(vmap_area *va);

void setup_vmalloc_vm(vm_struct *vm, vmap_area *va, unsigned long flags, void *caller);
void insert_vmalloc_vmlist(vm_struct *vm);

// The page-table side, called by the bookkeeping.
void purge_fragmented_blocks_allcpus(void);
__END_C
