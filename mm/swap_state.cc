// The swap cache: a page cache indexed by swap entry, so that every user
// of a slot finds the same page while it is written out or read back,
// and the reads of a slot with the slots around it.
#include "vorix/backing-dev.h"
#include "vorix/buffer_head.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/pagevec.h"
#include "vorix/printk.h"
#include "vorix/radix-tree.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/swap.h"
#include "vorix/swap_state.h"
#include "vorix/swapfile.h"
#include "vorix/vmstat.h"

extern "C" {
address_space swapper_space;
backing_dev_info swap_backing_dev_info;
DECLARE_RWSEM(swap_unplug_sem);
}

static struct {
	unsigned long add_total;
	unsigned long del_total;
	unsigned long find_success;
	unsigned long find_total;
} swap_cache_info;

extern "C" void swap_unplug_io_fn(backing_dev_info *, page *pg)
{
	down_read(&swap_unplug_sem);
	if (PageSwapCache(pg)) {
		swp_entry_t entry = {page_private(pg)};
		(void)WARN_ON_AT(page_count(pg) <= 1, "mm/swap_state", 40);
		bdev *bd = swap_info[swp_type(entry)].bdev;
		if (bd) {
			backing_dev_info *bdi = bd->bd_inode->i_mapping->backing_dev_info;
			if (bdi && bdi->unplug_io_fn)
				bdi->unplug_io_fn(bdi, pg);
		}
	}
	up_read(&swap_unplug_sem);
}

static const address_space_operations swap_aops = {
	.writepage = swap_writepage,
	.sync_page = block_sync_page,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

static int __init swap_cache_init(void)
{
	INIT_RADIX_TREE(&swapper_space.page_tree, __GFP_HIGH | __GFP_NOWARN);
	spin_lock_init(&swapper_space.tree_lock);
	spin_lock_init(&swapper_space.private_lock);
	INIT_LIST_HEAD(&swapper_space.private_list);
	INIT_LIST_HEAD(&swapper_space.i_mmap_nonlinear);
	swapper_space.a_ops = &swap_aops;
	swap_backing_dev_info.name = "swap";
	swap_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED;
	swap_backing_dev_info.unplug_io_fn = swap_unplug_io_fn;
	(void)bdi_init(&swap_backing_dev_info);
	swapper_space.backing_dev_info = &swap_backing_dev_info;
	return 0;
}
subsys_initcall(swap_cache_init);

extern "C" unsigned long total_swapcache_pages(void) { return READ_ONCE(swapper_space.nrpages); }

extern "C" void show_swap_cache_info(void)
{
	printk("%lu pages in swap cache\n", total_swapcache_pages());
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
	       swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
	printk("Free swap  = %ldkB\n", nr_swap_pages << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

extern "C" int __add_to_swap_cache(page *pg, swp_entry_t entry)
{
	BUG_ON(!PageLocked(pg));
	BUG_ON(PageSwapCache(pg));
	get_page(pg);
	SetPageSwapCache(pg);
	set_page_private(pg, entry.val);

	spin_lock_irq(&swapper_space.tree_lock);
	int error = radix_tree_insert(&swapper_space.page_tree, entry.val, pg);
	if (likely(!error)) {
		swapper_space.nrpages++;
		__inc_zone_page_state(pg, NR_FILE_PAGES);
		swap_cache_info.add_total++;
	}
	spin_unlock_irq(&swapper_space.tree_lock);

	if (unlikely(error)) {
		set_page_private(pg, 0UL);
		ClearPageSwapCache(pg);
		put_page(pg);
	}
	return error;
}

// Preloads only what the insertion lacks. The first entry of another area
// lies far above the last (the area number is in the top bits): the tree
// grows by eight levels and takes its seventeen nodes, all of this
// processor's pool and more. Refilling the whole pool then asked reclaim,
// whose allocations may not use the reserves, for eleven nodes at once on
// every page it tried to swap out, and under pressure it failed them all
// although each page's slot sat under a node already there.
extern "C" int add_to_swap_cache(page *pg, swp_entry_t entry, gfp_t gfp_mask)
{
	unsigned int need;
	{
		spin_guard_irq g(&swapper_space.tree_lock);
		need = radix_tree_insert_nodes(&swapper_space.page_tree, entry.val);
	}
	TRY(radix_tree_preload_nr(gfp_mask, need));
	int error = __add_to_swap_cache(pg, entry);
	radix_tree_preload_end();
	return error;
}

extern "C" void __delete_from_swap_cache(page *pg) __requires(swapper_space.tree_lock)
{
	BUG_ON(!PageLocked(pg));
	BUG_ON(!PageSwapCache(pg));
	BUG_ON(PageWriteback(pg));
	radix_tree_delete(&swapper_space.page_tree, page_private(pg));
	set_page_private(pg, 0UL);
	ClearPageSwapCache(pg);
	swapper_space.nrpages--;
	__dec_zone_page_state(pg, NR_FILE_PAGES);
	swap_cache_info.del_total++;
}

extern "C" void delete_from_swap_cache(page *pg)
{
	swp_entry_t entry = {page_private(pg)};
	spin_lock_irq(&swapper_space.tree_lock);
	__delete_from_swap_cache(pg);
	spin_unlock_irq(&swapper_space.tree_lock);
	swapcache_free(entry, pg);
	put_page(pg);
}

extern "C" int add_to_swap(page *pg)
{
	BUG_ON(!PageLocked(pg));
	BUG_ON(!PageUptodate(pg));
	swp_entry_t entry = get_swap_page();
	if (!entry.val)
		return 0;
	// Reclaim's own allocation must not dig into the reserves it is
	// trying to refill.
	int err = add_to_swap_cache(pg, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
	if (!err) {
		SetPageDirty(pg);
		return 1;
	}
	swapcache_free(entry, nullptr);
	return 0;
}

extern "C" int try_to_free_swap(page *pg)
{
	BUG_ON(!PageLocked(pg));
	if (!PageSwapCache(pg) || PageWriteback(pg))
		return 0;
	if (swap_entry_count(swp_entry_t{page_private(pg)}))
		return 0;
	delete_from_swap_cache(pg);
	SetPageDirty(pg);
	return 1;
}

extern "C" int reuse_swap_page(page *pg)
{
	BUG_ON(!PageLocked(pg));
	int count = page_mapcount(pg);
	if (count <= 1 && PageSwapCache(pg)) {
		count += swap_entry_count(swp_entry_t{page_private(pg)});
		if (count == 1 && !PageWriteback(pg)) {
			delete_from_swap_cache(pg);
			SetPageDirty(pg);
		}
	}
	return count == 1;
}

// An unmapped swap-cache page whose lock is free leaves the cache when
// nothing else needs its slot.
static void free_swap_cache(page *pg)
{
	if (PageSwapCache(pg) && !page_mapped(pg) && trylock_page(pg)) {
		try_to_free_swap(pg);
		unlock_page(pg);
	}
}

extern "C" void free_page_and_swap_cache(page *pg)
{
	free_swap_cache(pg);
	put_page(pg);
}

extern "C" void free_pages_and_swap_cache(page **pages, int nr)
{
	lru_add_drain();
	while (nr) {
		int todo = nr < PAGEVEC_SIZE ? nr : PAGEVEC_SIZE;
		for (int i = 0; i < todo; i++)
			free_swap_cache(pages[i]);
		release_pages(pages, todo, 0);
		pages += todo;
		nr -= todo;
	}
}

extern "C" page *lookup_swap_cache(swp_entry_t entry)
{
	page *pg = find_get_page(&swapper_space, entry.val);
	if (pg)
		swap_cache_info.find_success++;
	swap_cache_info.find_total++;
	return pg;
}

extern "C" page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *, unsigned long)
{
	page *found_page, *new_page = nullptr;
	int err;

	do {
		found_page = find_get_page(&swapper_space, entry.val);
		if (found_page)
			break;
		if (!new_page) {
			new_page = alloc_page(gfp_mask);
			if (!new_page)
				break;
		}
		err = radix_tree_preload(gfp_mask & GFP_KERNEL);
		if (err)
			break;
		err = swapcache_prepare(entry);
		if (err == -EEXIST) {
			// Another task is reading the slot: wait for its page.
			radix_tree_preload_end();
			cond_resched();
			continue;
		}
		if (err) {
			radix_tree_preload_end();
			break;
		}
		__SetPageLocked(new_page);
		SetPageSwapBacked(new_page);
		err = __add_to_swap_cache(new_page, entry);
		if (likely(!err)) {
			radix_tree_preload_end();
			lru_cache_add_lru(new_page, LRU_INACTIVE_ANON);
			// A failed submission leaves the page unlocked and not
			// up to date: its users see the read error.
			(void)swap_readpage(new_page);
			return new_page;
		}
		radix_tree_preload_end();
		ClearPageSwapBacked(new_page);
		__ClearPageLocked(new_page);
		swapcache_free(entry, nullptr);
	} while (err != -ENOMEM);

	if (new_page)
		put_page(new_page);
	return found_page;
}

extern "C" page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr)
{
	unsigned long offset;
	int nr_pages = valid_swaphandles(entry, &offset);
	for (; nr_pages > 0; nr_pages--, offset++) {
		page *pg = read_swap_cache_async(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr);
		if (!pg)
			break;
		put_page(pg);
	}
	lru_add_drain();
	return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

extern "C" int free_swap_and_cache(swp_entry_t entry)
{
	int ent = swap_free_entry(entry);
	if (ent < 0)
		return 0;
	if (ent != SWAP_HAS_CACHE)
		return 1;
	page *pg = find_get_page(&swapper_space, entry.val);
	if (pg) {
		if (trylock_page(pg)) {
			if (PageSwapCache(pg) && !PageWriteback(pg) && (!page_mapped(pg) || vm_swap_full())) {
				delete_from_swap_cache(pg);
				SetPageDirty(pg);
			}
			unlock_page(pg);
		}
		put_page(pg);
	}
	return 1;
}

extern "C" int reclaim_swap_cache_slot(swp_entry_t entry)
{
	page *pg = find_get_page(&swapper_space, entry.val);
	if (!pg)
		return 0;
	int ret = 0;
	if (trylock_page(pg)) {
		ret = try_to_free_swap(pg);
		unlock_page(pg);
	}
	put_page(pg);
	return ret;
}
