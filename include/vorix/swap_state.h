#pragma once
// The swap cache and swap I/O (mm/swap_state.cc, mm/page_io.cc).
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/swap.h"
#include "vorix/swapfile.h"

struct page;
struct vm_area_struct;
struct writeback_control;
struct backing_dev_info;
struct address_space;

__BEGIN_C
extern struct address_space swapper_space;
extern struct backing_dev_info swap_backing_dev_info;
// Held for reading by unplugs of swap-cache pages; swap-off drains them.
extern struct rw_semaphore swap_unplug_sem;

unsigned long total_swapcache_pages(void);
[[nodiscard]] int __add_to_swap_cache(struct page *pg, swp_entry_t entry);
[[nodiscard]] int add_to_swap_cache(struct page *pg, swp_entry_t entry, gfp_t gfp_mask);
void __delete_from_swap_cache(struct page *pg);
void delete_from_swap_cache(struct page *pg);
// 1 when the locked page got a slot and the swap cache.
int add_to_swap(struct page *pg);
int try_to_free_swap(struct page *pg);
int reuse_swap_page(struct page *pg);
struct page *lookup_swap_cache(swp_entry_t entry);
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr);
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr);
// Drops a page table's reference; 1 when the entry was valid.
int free_swap_and_cache(swp_entry_t entry);
void swap_unplug_io_fn(struct backing_dev_info *bdi, struct page *pg);

// tmpfs takes back a page read for swap-off: 1 when a file held the
// entry (the page is then unlocked and released), 0 when none, or an error.
[[nodiscard]] int shmem_unuse(swp_entry_t entry, struct page *pg);

[[nodiscard]] int swap_readpage(struct page *pg);
[[nodiscard]] int swap_writepage(struct page *pg, writeback_control *wbc);
__END_C

// Swap is more than half used.
static inline bool vm_swap_full(void)
{
	return nr_swap_pages * 2 < total_swap_pages;
}
