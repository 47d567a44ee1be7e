#pragma once
// Kernel virtual areas. Only what start-up needs before vmalloc works is
// declared here so far: the area descriptor, the list vmalloc adopts, the
// early registration and the page-range mapping.
#include "asm/pgtable_types.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

#define VM_IOREMAP 0x00000001UL
#define VM_ALLOC 0x00000002UL
#define VM_MAP 0x00000004UL
#define VM_USERMAP 0x00000008UL
#define VM_VPAGES 0x00000010UL
#define VM_UNLIST 0x00000020UL

struct page;

struct vm_struct {
	vm_struct *next;		/* address-ordered vmlist */
	void *addr;
	unsigned long size;		/* includes a trailing guard page */
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	void *caller;
};

__BEGIN_C
extern vm_struct *vmlist;
// Makes the kernel's virtual mappings present in every page table.
void vmalloc_sync_all(void);
// Places an area in the vmalloc window before vmalloc works.
void vm_area_register_early(vm_struct *vm, size_t align);
[[nodiscard]] int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot,
					   struct page **pages);
__END_C
