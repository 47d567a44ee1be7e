// The swap cache's index: a page added under a swap entry is found by
// it with a reference, a second page for the same entry is refused with
// its marks undone, and a deleted page is gone and counted out.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/swap_state.h"
#include "vorix/swapfile.h"

KTEST(swap_cache_insert_lookup_delete)
{
	// Entries of an area that does not exist: the index alone is used.
	const swp_entry_t entries[] = {swp_entry(31, 7), swp_entry(0, 1), swp_entry(5, SWP_OFFSET_MASK)};
	page *pages[3];
	unsigned long before = total_swapcache_pages();
	for (int i = 0; i < 3; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KEXPECT(pages[i]);
		if (!pages[i])
			return;
		__SetPageLocked(pages[i]);
		KEXPECT(add_to_swap_cache(pages[i], entries[i], GFP_KERNEL) == 0);
		KEXPECT(PageSwapCache(pages[i]) && page_private(pages[i]) == entries[i].val);
		KEXPECT(page_count(pages[i]) == 2);
		KEXPECT(page_mapping(pages[i]) == &swapper_space);
	}
	KEXPECT(total_swapcache_pages() == before + 3);

	page *dup = alloc_page(GFP_KERNEL);
	KEXPECT(dup);
	if (dup) {
		__SetPageLocked(dup);
		KEXPECT(add_to_swap_cache(dup, entries[0], GFP_KERNEL) == -EEXIST);
		KEXPECT(!PageSwapCache(dup) && page_private(dup) == 0 && page_count(dup) == 1);
		__ClearPageLocked(dup);
		put_page(dup);
	}

	for (int i = 0; i < 3; i++) {
		page *found = lookup_swap_cache(entries[i]);
		KEXPECT(found == pages[i]);
		if (found) {
			KEXPECT(page_count(found) == 3);
			put_page(found);
		}
	}
	KEXPECT(!lookup_swap_cache(swp_entry(31, 8)));

	for (int i = 0; i < 3; i++) {
		spin_lock_irq(&swapper_space.tree_lock);
		__delete_from_swap_cache(pages[i]);
		spin_unlock_irq(&swapper_space.tree_lock);
		KEXPECT(!PageSwapCache(pages[i]) && page_private(pages[i]) == 0);
		KEXPECT(!lookup_swap_cache(entries[i]));
		put_page(pages[i]);	/* the cache's reference */
		__ClearPageLocked(pages[i]);
		put_page(pages[i]);
	}
	KEXPECT(total_swapcache_pages() == before);
}
