#pragma once
// Calls of the address-space code into its neighbours: the LRU lists and
// swap cache, dirty throttling, the security hooks and the program
// loader's executable-file count.
#include "vorix/compiler.h"
#include "vorix/exe_file_vma.h"
#include "vorix/mm_types.h"
#include "vorix/security.h"
#include "vorix/swap_state.h"
#include "vorix/swapops.h"

struct file;

__BEGIN_C
// Page references and the LRU (mm/swap.cc).
void put_page(struct page *page);
void lru_add_drain(void);
void lru_cache_add_active_or_unevictable(struct page *page, vm_area_struct *vma);
void free_page_and_swap_cache(struct page *page);
void free_pages_and_swap_cache(struct page **pages, int nr);
void mark_page_accessed(struct page *page);
int set_page_dirty(struct page *page);
void lock_page(struct page *page);
void unlock_page(struct page *page);
int trylock_page(struct page *page);
// Shared anonymous mappings are shared-memory objects (mm/shmem.cc).
[[nodiscard]] int shmem_zero_setup(vm_area_struct *vma);
__END_C

__BEGIN_C
// Dirty throttling and file times (mm/page-writeback.cc, fs/vfs/inode.cc).
void balance_dirty_pages_ratelimited_nr(struct address_space *mapping, unsigned long nr);
void file_update_time(struct file *file);
__END_C

__BEGIN_C
// LRU placement of mlocked pages (mm/vmscan.cc, mm/swap.cc).
[[nodiscard]] int lru_add_drain_all(void);
[[nodiscard]] int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);
__END_C

__BEGIN_C
// The vsyscall gate region (arch/x86/kernel/vsyscall_64.cc).
vm_area_struct *get_gate_vma(task_struct *tsk) __attribute__((weak));
int in_gate_area(task_struct *task, unsigned long addr) __attribute__((weak));
__END_C
