// The swap entries of tmpfs pages that are out of the page cache: 16 in
// the inode, then index pages of 512 words below one top page (leaves
// for the first 256 top entries, middle pages of leaves for the last
// 256). Each leaf counts its entries in use in its private word. All
// under info->lock.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/shmem_fs.h"
#include "vorix/swap.h"
#include "vorix/swap_state.h"
#include "vorix/swapfile.h"
#include "mm/shmem_internal.h"

#define ENTRIES_PER_PAGE 512UL
#define LEAF_SPAN ENTRIES_PER_PAGE
#define MIDDLE_SPAN (ENTRIES_PER_PAGE * ENTRIES_PER_PAGE)
#define TOP_LEAVES 256UL

LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

static unsigned long *index_words(page *pg) { return (unsigned long *)page_address(pg); }

// The word for idx, or null when an index level is missing. A missing
// level is filled from *newpage when one is given (it is then used up).
unsigned long *shmem_swp_entry(shmem_inode_info *info, unsigned long idx, page **newpage)
{
	if (idx < SHMEM_NR_DIRECT)
		return &info->direct[idx];
	idx -= SHMEM_NR_DIRECT;

	auto level = [newpage](unsigned long *slot) -> page * {
		if (!*slot && newpage && *newpage) {
			*slot = (unsigned long)*newpage;
			*newpage = nullptr;
		}
		return (page *)*slot;
	};
	page *top = level((unsigned long *)&info->indirect);
	if (!top)
		return nullptr;
	unsigned long *words = index_words(top);
	page *leaf;
	if (idx < TOP_LEAVES * LEAF_SPAN) {
		leaf = level(&words[idx / LEAF_SPAN]);
	} else {
		idx -= TOP_LEAVES * LEAF_SPAN;
		page *middle = level(&words[TOP_LEAVES + idx / MIDDLE_SPAN]);
		if (!middle)
			return nullptr;
		leaf = level(&index_words(middle)[(idx % MIDDLE_SPAN) / LEAF_SPAN]);
	}
	if (!leaf)
		return nullptr;
	return &index_words(leaf)[idx % LEAF_SPAN];
}

void shmem_swp_set(shmem_inode_info *info, unsigned long *entry, unsigned long value) __requires(info->lock)
{
	bool in_direct = entry >= info->direct && entry < info->direct + SHMEM_NR_DIRECT;
	long delta = (value != 0) - (*entry != 0);
	*entry = value;
	info->swapped = (unsigned long)((long)info->swapped + delta);
	if (!in_direct) {
		page *leaf = virt_to_page(entry);
		set_page_private(leaf, (unsigned long)((long)page_private(leaf) + delta));
	}
}

// Index pages wholly inside [from, upto) are unlinked and freed, and the
// top page too when from reaches back to it; the number freed.
static unsigned long free_index_pages(shmem_inode_info *info, unsigned long from, unsigned long upto)
{
	page *top = (page *)info->indirect;
	if (!top)
		return 0;
	auto inside = [from, upto](unsigned long base, unsigned long span) {
		return base >= from && base + span <= upto;
	};
	unsigned long freed = 0;
	unsigned long *words = index_words(top);
	unsigned long base = SHMEM_NR_DIRECT;
	for (unsigned long i = 0; i < TOP_LEAVES; i++, base += LEAF_SPAN)
		if (words[i] && inside(base, LEAF_SPAN)) {
			__free_page((page *)words[i]);
			words[i] = 0;
			freed++;
		}
	for (unsigned long i = TOP_LEAVES; i < ENTRIES_PER_PAGE; i++) {
		if (!words[i]) {
			base += MIDDLE_SPAN;
			continue;
		}
		page *middle = (page *)words[i];
		unsigned long *mw = index_words(middle);
		unsigned long mbase = base;
		for (unsigned long j = 0; j < ENTRIES_PER_PAGE; j++, mbase += LEAF_SPAN)
			if (mw[j] && inside(mbase, LEAF_SPAN)) {
				__free_page((page *)mw[j]);
				mw[j] = 0;
				freed++;
			}
		if (inside(base, MIDDLE_SPAN)) {
			__free_page(middle);
			words[i] = 0;
			freed++;
		}
		base += MIDDLE_SPAN;
	}
	if (from <= SHMEM_NR_DIRECT && upto == ~0UL) {
		__free_page(top);
		info->indirect = nullptr;
		freed++;
	}
	return freed;
}

// Frees the swap entries of [from, to) and the index pages wholly inside
// [from, upto), to and upto ~0 for everything from from on; the number of
// index pages freed.
unsigned long shmem_free_swp_range(shmem_inode_info *info, unsigned long from, unsigned long to, unsigned long upto)
	__requires(info->lock)
{
	if (to > info->next_index)
		to = info->next_index;
	for (unsigned long idx = from; idx < to; idx++) {
		unsigned long *entry = shmem_swp_entry(info, idx, nullptr);
		if (!entry) {
			// A missing level: skip to the next leaf.
			if (idx >= SHMEM_NR_DIRECT)
				idx = SHMEM_NR_DIRECT + ((idx - SHMEM_NR_DIRECT) / LEAF_SPAN + 1) * LEAF_SPAN - 1;
			continue;
		}
		if (idx >= SHMEM_NR_DIRECT && (idx - SHMEM_NR_DIRECT) % LEAF_SPAN == 0 &&
		    !page_private(virt_to_page(entry))) {
			idx += LEAF_SPAN - 1;	/* an empty leaf */
			continue;
		}
		if (*entry) {
			(void)free_swap_and_cache(swp_entry_t{*entry});
			shmem_swp_set(info, entry, 0);
		}
	}
	return upto > from ? free_index_pages(info, from, upto) : 0;
}

// The index holding entry, or -1.
static long find_swap_entry(shmem_inode_info *info, unsigned long entry) __requires(info->lock)
{
	for (unsigned long idx = 0; idx < info->next_index; idx++) {
		unsigned long *e = shmem_swp_entry(info, idx, nullptr);
		if (!e) {
			if (idx >= SHMEM_NR_DIRECT)
				idx = SHMEM_NR_DIRECT + ((idx - SHMEM_NR_DIRECT) / LEAF_SPAN + 1) * LEAF_SPAN - 1;
			continue;
		}
		if (idx >= SHMEM_NR_DIRECT && (idx - SHMEM_NR_DIRECT) % LEAF_SPAN == 0 &&
		    !page_private(virt_to_page(e))) {
			idx += LEAF_SPAN - 1;
			continue;
		}
		if (*e == entry)
			return (long)idx;
	}
	return -1;
}

// Swap-off hands tmpfs a page read back from a slot: the file that holds
// the slot takes the page into its page cache.
extern "C" int shmem_unuse(swp_entry_t entry, page *pg)
{
	int found = 0, error = 0;
	mutex_lock(&shmem_swaplist_mutex);
	list_head *p, *next;
	list_for_each_safe(p, next, &shmem_swaplist) {
		shmem_inode_info *info = list_entry(p, shmem_inode_info, swaplist);
		spin_lock(&info->lock);
		if (!info->swapped) {
			list_del_init(&info->swaplist);
			spin_unlock(&info->lock);
			continue;
		}
		long idx = find_swap_entry(info, entry.val);
		if (idx < 0) {
			spin_unlock(&info->lock);
			cond_resched();
			continue;
		}
		inode *ino = igrab(&info->vfs_inode);
		spin_unlock(&info->lock);
		// The next search starts at this file. Deletion looks at its
		// link without the mutex, and moving the head out from beside
		// a lone entry leaves that entry looking unlisted for a moment.
		if (shmem_swaplist.next != &info->swaplist)
			list_move_tail(&shmem_swaplist, &info->swaplist);
		mutex_unlock(&shmem_swaplist_mutex);
		found = 1;
		if (!ino) {
			// The file is going: its truncation frees the slot.
			unlock_page(pg);
			put_page(pg);
			return 1;
		}
		// Charged while this task may still wait for the group to
		// reclaim; the insert below cannot.
		error = mem_cgroup_cache_charge(pg, current_mm(), GFP_KERNEL);
		if (!error)
			error = radix_tree_preload(GFP_KERNEL);
		if (!error) {
			address_space *mapping = ino->i_mapping;
			spin_lock(&info->lock);
			unsigned long *e = shmem_swp_entry(info, (unsigned long)idx, nullptr);
			if (e && *e == entry.val) {
				int err = add_to_page_cache_locked(pg, mapping, (unsigned long)idx, GFP_NOWAIT);
				bool take = !err;
				if (err == -EEXIST) {
					// An up-to-date page already there wins.
					page *cached = find_get_page(mapping, (unsigned long)idx);
					take = cached && PageUptodate(cached);
					if (cached)
						put_page(cached);
				}
				if (take) {
					delete_from_swap_cache(pg);
					set_page_dirty(pg);
					info->flags |= SHMEM_PAGEIN;
					shmem_swp_set(info, e, 0);
					swap_free(entry);
				} else if (err != -EEXIST) {
					error = err;
				}
			}
			spin_unlock(&info->lock);
			radix_tree_preload_end();
		}
		unlock_page(pg);
		put_page(pg);
		iput(ino);
		return error ? error : found;
	}
	mutex_unlock(&shmem_swaplist_mutex);
	return 0;
}
