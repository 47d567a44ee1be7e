#pragma once
// The page cache's lock-free look-up of one page, inline for the buffered
// read's page loop; find_get_page (mm/filemap.cc) is the same for callers
// elsewhere.
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/radix-tree.h"
#include "vorix/rcupdate.h"

static __always_inline page *find_get_page_inline(address_space *mapping, unsigned long offset)
{
	page *page;
	rcu_read_lock();
repeat:
	page = nullptr;
	{
		void **pagep = __radix_tree_lookup_slot(&mapping->page_tree, offset);
		if (pagep) {
			page = (struct page *)radix_tree_deref_slot(pagep);
			if (unlikely(!page))
				goto out;
			// An indirect pointer: the tree was being reshaped.
			if (unlikely((unsigned long)page & RADIX_TREE_INDIRECT_PTR))
				goto repeat;
			if (!get_page_unless_zero(page))
				goto repeat;
			// The slot may have been reused between the load and the
			// reference: check it still holds this page.
			if (unlikely(page != *pagep)) {
				put_page(page);
				goto repeat;
			}
		}
	}
out:
	rcu_read_unlock();
	return page;
}
