#pragma once
// Shared between the address-space files of mm/: helpers over the
// neighbours' state, the file region tree and the MMU-notifier hooks.
#include "vorix/backing-dev.h"
#include "vorix/memory_model.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/prio_tree.h"
#include "vorix/stat.h"
#include "vorix/vm_rlimit.h"

// Personality bits that change mapping behaviour.
#ifndef READ_IMPLIES_EXEC
#define READ_IMPLIES_EXEC 0x0400000
#endif
#ifndef ADDR_NO_RANDOMIZE
#define ADDR_NO_RANDOMIZE 0x0040000
#endif
#ifndef ADDR_COMPAT_LAYOUT
#define ADDR_COMPAT_LAYOUT 0x0200000
#endif
#ifndef ADDR_LIMIT_3GB
#define ADDR_LIMIT_3GB 0x8000000
#endif

#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
#define FIRST_USER_ADDRESS 0UL

static inline void flush_cache_mm(mm_struct *) {}

__BEGIN_C
// Counts kept by the swap code; absent (weak) until swap areas exist.
extern long nr_swap_pages __attribute__((weak));
extern long total_swap_pages __attribute__((weak));
// The huge-page pool (mm/hugetlb.cc), absent until huge pages exist.
unsigned long hugetlb_total_pages(void) __attribute__((weak));

// TLB flushes (asm/tlbflush.h, which host builds lack).
void flush_tlb_mm(mm_struct *mm);
void flush_tlb_page(vm_area_struct *vma, unsigned long va);

void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
		  unsigned long end);
void munlock_vma_pages_all(vm_area_struct *vma);

// MMU notifiers (mm/mmu_notifier.cc); the hooks run only when the space
// has a notifier record.
void __mmu_notifier_release(mm_struct *mm);
void __mmu_notifier_invalidate_range_start(mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_invalidate_range_end(mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_invalidate_page(mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(mm_struct *mm, unsigned long address, pte_t pte);
int __mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long address);
__END_C

static inline void mmu_notifier_release(mm_struct *mm)
{
	if (mm->mmu_notifier_mm)
		__mmu_notifier_release(mm);
}
static inline void mmu_notifier_invalidate_range_start(mm_struct *mm, unsigned long s, unsigned long e)
{
	if (mm->mmu_notifier_mm)
		__mmu_notifier_invalidate_range_start(mm, s, e);
}
static inline void mmu_notifier_invalidate_range_end(mm_struct *mm, unsigned long s, unsigned long e)
{
	if (mm->mmu_notifier_mm)
		__mmu_notifier_invalidate_range_end(mm, s, e);
}
static inline void mmu_notifier_invalidate_page(mm_struct *mm, unsigned long a)
{
	if (mm->mmu_notifier_mm)
		__mmu_notifier_invalidate_page(mm, a);
}
static inline void mmu_notifier_change_pte(mm_struct *mm, unsigned long a, pte_t pte)
{
	if (mm->mmu_notifier_mm)
		__mmu_notifier_change_pte(mm, a, pte);
}

static inline long vm_free_swap_pages(void)
{
	if (!&nr_swap_pages)
		return 0;
	return nr_swap_pages < 0 ? 0 : nr_swap_pages;
}
static inline long vm_total_swap_pages(void) { return &total_swap_pages ? total_swap_pages : 0; }
static inline unsigned long vm_hugetlb_pool_pages(void)
{
	return hugetlb_total_pages ? hugetlb_total_pages() : 0;
}
__BEGIN_C
int is_file_shm_hugepages(file *f);
unsigned long vma_kernel_pagesize(vm_area_struct *vma);
extern const file_operations hugetlbfs_file_operations;
__END_C
static inline bool vm_is_file_hugepages(file *f)
{
	return f->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages(f);
}
static inline unsigned long vm_huge_page_size(vm_area_struct *vma) { return vma_kernel_pagesize(vma); }

static inline bool vm_mapping_cap_account_dirty(address_space *mapping)
{
	return mapping && mapping->backing_dev_info &&
	       !(mapping->backing_dev_info->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}

static inline bool vm_mandatory_locked(inode *ino)
{
	if (!IS_MANDLOCK(ino) || (ino->i_mode & (S_ISGID | S_IXGRP)) != S_ISGID)
		return false;
	return locks_mandatory_locked(ino) != 0;
}

// A private mapping that may become writable: its pages are copied on write.
static inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The entry for addr with its table lock held, the tables above it
// allocated as needed; null when an allocation fails (mm/gup.cc).
pte_t *get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptl) __try_acquires(true, *ptl);

static inline unsigned long linear_page_index(vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

__BEGIN_C
[[nodiscard]] long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
__END_C

// Makes [start, end) of *vmap a vma of its own with flags pending, merging
// with a neighbour when possible; *vmap is the result and *prev is left as
// both flag-changing calls expect.
[[nodiscard]] int vma_merge_or_split(mm_struct *mm, vm_area_struct **prev, vm_area_struct **vmap,
				     unsigned long start, unsigned long end, unsigned long flags)
	__requires(mm->mmap_sem);
