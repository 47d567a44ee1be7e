// Huge-page pools: one per page size, filled at boot or through the
// control files, with surplus pages borrowed from the page allocator
// and reservations that promise a mapping its pages at fault time.
#include "vorix/bootmem.h"
#include "vorix/cmdline.h"
#include "vorix/cpuset.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/hugetlb.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/sysfs.h"
#include "vorix/vmstat.h"

extern "C" {
// Entries below max_hstate are registered pools, in order of registration. Nothing here moves or
// removes one, so pointers into the array, such as parsed_hstate, stay good.
constinit hstate hstates[HUGE_MAX_HSTATE];
constinit unsigned int max_hstate;
constinit unsigned int default_hstate_idx;
// Guards the pool counters and free lists of all sizes together. The page allocator is called with
// it dropped, so any count read before such a call must be read again afterwards.
DEFINE_SPINLOCK(hugetlb_lock);
constinit int hugepages_treat_as_movable;
constinit int sysctl_hugetlb_shm_group;
constinit unsigned long hugetlb_zero = 0;
constinit unsigned long hugetlb_infinity = ~0UL;
}

// Read at each allocation and rewritten by hugetlb_treat_movable_handler; pages already in a pool
// keep the placement they were allocated with.
static constinit gfp_t htlb_alloc_mask = GFP_HIGHUSER;
static constinit unsigned long default_hstate_size;
// Holds a "hugepages=" count that came before any size was registered, until
// hugetlb_default_hstate_setup knows which pool it belongs to.
static constinit unsigned long default_hstate_max_huge_pages;
// The pool registered last, to which the next "hugepages=" on the command line applies.
static constinit hstate *parsed_hstate;

static void set_page_refcounted(page *page) { set_page_count(page, 1); }

// Needs hugetlb_lock. Pages on a free list have a reference count of zero; whoever dequeues one
// must set the count before handing it out. The total and the node's count move together.
static void enqueue_huge_page(hstate *h, page *page)
{
	int nid = 0;
	list_add(&page->lru, &h->hugepage_freelists[nid]);
	h->free_huge_pages++;
	h->free_huge_pages_node[nid]++;
}

// The first free page of a node the task's cpuset allows. The mask is
// hard-walled, so the test never sleeps under hugetlb_lock.
static page *dequeue_huge_page_node(hstate *h)
{
	for (int nid = 0; nid < HUGETLB_NODES; nid++) {
		if (list_empty(&h->hugepage_freelists[nid]) || !cpuset_node_allowed_softwall(nid, GFP_HIGHUSER))
			continue;
		page *page = list_entry(h->hugepage_freelists[nid].next, struct page, lru);
		list_del(&page->lru);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		return page;
	}
	return nullptr;
}

// Needs hugetlb_lock and a page that is on no list. It lowers only the total counts: callers that
// drop a surplus or free page adjust those counters themselves.
static void update_and_free_page(hstate *h, page *page)
{
	int nid = 0;
	h->nr_huge_pages--;
	h->nr_huge_pages_node[nid]--;
	for (unsigned int i = 0; i < pages_per_huge_page(h); i++)
		page[i].flags &= ~(1UL << PG_locked | 1UL << PG_error | 1UL << PG_referenced |
				   1UL << PG_dirty | 1UL << PG_active | 1UL << PG_reserved |
				   1UL << PG_private | 1UL << PG_writeback);
	// PageHuge recognises a huge page by its destructor, so the mark must go before the page
	// allocator gets the block back. The count is then raised from zero to one for __free_pages to
	// drop.
	set_compound_page_dtor(page, nullptr);
	set_page_refcounted(page);
	__free_pages(page, huge_page_order(h));
}

// Sizes are unique because hugetlb_add_hstate refuses a second pool of the same size. Null means
// no such pool is registered, which that function and the default setup use as their test.
extern "C" hstate *size_to_hstate(unsigned long size)
{
	for (unsigned int i = 0; i < max_hstate; i++)
		if (huge_page_size(&hstates[i]) == size)
			return &hstates[i];
	return nullptr;
}

static hstate *page_hstate(page *page)
{
	return size_to_hstate(PAGE_SIZE << compound_order(page));
}

// The compound destructor of every pool page, run when its last reference goes. While the node has
// surplus pages the freed page returns to the page allocator, shrinking the pool towards its
// persistent size; otherwise it joins the free list. It takes hugetlb_lock, so nobody may drop a
// last reference while holding that lock.
static void free_huge_page(page *page)
{
	hstate *h = page_hstate(page);
	int nid = 0;
	hugepage_subpool *spool = (hugepage_subpool *)page_private(page);

	// The sub-pool pointer left by alloc_huge_page was read above; clearing it here keeps a later
	// user of the page from crediting the wrong sub-pool.
	set_page_private(page, 0);
	page->mapping = nullptr;
	BUG_ON(page_count(page));
	INIT_LIST_HEAD(&page->lru);

	spin_lock(&hugetlb_lock);
	if (h->surplus_huge_pages_node[nid] && huge_page_order(h) <= HUGETLB_MAX_BUDDY_ORDER) {
		update_and_free_page(h, page);
		h->surplus_huge_pages--;
		h->surplus_huge_pages_node[nid]--;
	} else {
		enqueue_huge_page(h, page);
	}
	spin_unlock(&hugetlb_lock);
	// This may free the sub-pool itself, when its mount is gone and this was the last page charged
	// to it.
	hugepage_subpool_put_pages(spool, 1);
}

// Works for tail pages too, since the destructor is looked up on the head page.
extern "C" int PageHuge(page *page)
{
	if (!PageCompound(page))
		return 0;
	page = compound_head(page);
	return get_compound_page_dtor(page) == free_huge_page;
}

// Takes a page holding one reference and adds it to the pool by dropping that reference:
// free_huge_page then does the queueing. The page may be in use by someone else as soon as this
// returns.
static void prep_new_huge_page(hstate *h, page *page, int nid)
{
	set_compound_page_dtor(page, free_huge_page);
	spin_lock(&hugetlb_lock);
	h->nr_huge_pages++;
	h->nr_huge_pages_node[nid]++;
	spin_unlock(&hugetlb_lock);
	put_page(page);	/* the destructor puts it on the free list */
}

// Orders above HUGETLB_MAX_BUDDY_ORDER are more than the page allocator can supply; such pools are
// filled only from boot memory. The returned page is already on the free list, so callers may use
// it only as a sign of success.
static page *alloc_fresh_huge_page_node(hstate *h, int nid)
{
	if (huge_page_order(h) > HUGETLB_MAX_BUDDY_ORDER)
		return nullptr;
	page *page = alloc_pages_node(nid, htlb_alloc_mask | __GFP_COMP | __GFP_REPEAT | __GFP_NOWARN,
				      huge_page_order(h));
	if (page)
		prep_new_huge_page(h, page, nid);
	return page;
}

// Tries each node at most once, starting where the last call stopped, so that successive pages are
// spread over the nodes.
static int alloc_fresh_huge_page(hstate *h)
{
	page *page = nullptr;
	int start = h->next_nid_to_alloc;
	do {
		page = alloc_fresh_huge_page_node(h, h->next_nid_to_alloc);
		h->next_nid_to_alloc = (h->next_nid_to_alloc + 1) % HUGETLB_NODES;
	} while (!page && h->next_nid_to_alloc != start);
	count_vm_event(page ? HTLB_BUDDY_PGALLOC : HTLB_BUDDY_PGALLOC_FAIL);
	return page != nullptr;
}

// One free page back to the page allocator, from the next node in turn
// that has one; with acct_surplus only from nodes holding surplus pages.
static int free_pool_huge_page(hstate *h, bool acct_surplus)
{
	int start = h->next_nid_to_free;
	do {
		int nid = h->next_nid_to_free;
		h->next_nid_to_free = (nid + 1) % HUGETLB_NODES;
		if ((!acct_surplus || h->surplus_huge_pages_node[nid]) &&
		    !list_empty(&h->hugepage_freelists[nid])) {
			page *page = list_entry(h->hugepage_freelists[nid].next, struct page, lru);
			list_del(&page->lru);
			h->free_huge_pages--;
			h->free_huge_pages_node[nid]--;
			// Surplus counts drop with the page while the lock is still held, so the persistent
			// size stays the same when a surplus page is released.
			if (acct_surplus) {
				h->surplus_huge_pages--;
				h->surplus_huge_pages_node[nid]--;
			}
			update_and_free_page(h, page);
			return 1;
		}
	} while (h->next_nid_to_free != start);
	return 0;
}

// Borrows one page beyond the persistent pool, up to nr_overcommit_huge_pages. The page comes back
// with a reference count of zero and on no list: alloc_huge_page sets the count for its user,
// while gather_surplus_pages queues the page or drops it.
static page *alloc_buddy_huge_page(hstate *h)
{
	if (huge_page_order(h) > HUGETLB_MAX_BUDDY_ORDER)
		return nullptr;
	// Counted first, so that racing callers cannot pass the limit while
	// the lock is dropped.
	{
		spin_guard g(&hugetlb_lock);
		if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages)
			return nullptr;
		h->nr_huge_pages++;
		h->surplus_huge_pages++;
	}

	page *page = alloc_pages(htlb_alloc_mask | __GFP_COMP | __GFP_REPEAT | __GFP_NOWARN,
				 huge_page_order(h));
	spin_lock(&hugetlb_lock);
	if (page) {
		int nid = 0;
		set_compound_page_dtor(page, free_huge_page);
		// Not on a free list and without users yet.
		put_page_testzero(page);
		// The node counts wait until the allocation has succeeded, unlike the totals, which were
		// raised beforehand and are taken back on failure.
		h->nr_huge_pages_node[nid]++;
		h->surplus_huge_pages_node[nid]++;
		__count_vm_event(HTLB_BUDDY_PGALLOC);
	} else {
		h->nr_huge_pages--;
		h->surplus_huge_pages--;
		__count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	}
	spin_unlock(&hugetlb_lock);
	return page;
}

// Called with hugetlb_lock held; returns with it held.
static int gather_surplus_pages(hstate *h, long delta) __requires(hugetlb_lock)
{
	LIST_HEAD(surplus_list);
	// Pages missing once the new reservation is added to the old ones. With 4 reserved, 3 asked
	// for and 5 free, 4 + 3 - 5 = 2 must be borrowed.
	long needed = (long)h->resv_huge_pages + delta - (long)h->free_huge_pages;
	long allocated = 0;
	int ret = 0;

	if (needed <= 0) {
		h->resv_huge_pages += delta;
		return 0;
	}
	for (;;) {
		// Allocation may sleep and alloc_buddy_huge_page takes the lock itself, so it is dropped
		// for the whole round.
		spin_unlock(&hugetlb_lock);
		for (long i = 0; i < needed; i++) {
			page *page = alloc_buddy_huge_page(h);
			if (!page) {
				// Not enough: every page gathered so far goes back.
				spin_lock(&hugetlb_lock);
				// With needed at zero the loop below keeps nothing, and the reservation count has
				// not been raised yet, so a failure leaves it unchanged.
				needed = 0;
				ret = -ENOMEM;
				goto free;
			}
			list_add(&page->lru, &surplus_list);
		}
		allocated += needed;
		spin_lock(&hugetlb_lock);
		// Others may have taken or freed pages meanwhile. If one of the 5 free pages went during
		// the round above, 7 - (4 + 2) = 1 and another round starts.
		needed = (long)h->resv_huge_pages + delta - ((long)h->free_huge_pages + allocated);
		if (needed <= 0)
			break;
	}
	// Turns the overshoot into the number of pages to keep. With 3 allocated and needed at -1, 2
	// are queued and the third goes back.
	needed += allocated;
	// Raised under the same hold of the lock that found enough pages and that queues them, so no
	// other fault can take them as unpromised in between.
	h->resv_huge_pages += delta;
	ret = 0;
free:
	// Keep as many as the reservation still needs; the rest go back.
	{
		page *page, *tmp;
		list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
			if ((--needed) < 0)
				break;
			list_del(&page->lru);
			enqueue_huge_page(h, page);
		}
		if (!list_empty(&surplus_list)) {
			// put_page ends in free_huge_page, which takes hugetlb_lock, so the lock must be
			// dropped first. The list is local, so walking it unlocked is fine.
			spin_unlock(&hugetlb_lock);
			list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
				list_del(&page->lru);
				// The gathered pages have a count of zero; it is set to one so that put_page
				// reaches zero and runs the destructor.
				init_page_count(page);
				put_page(page);	/* the destructor decides its fate */
			}
			spin_lock(&hugetlb_lock);
		}
	}
	return ret;
}

// Called with hugetlb_lock held.
static void return_unused_surplus_pages(hstate *h, unsigned long unused_resv_pages) __requires(hugetlb_lock)
{
	// The promise is withdrawn first, for pools of every size; only then are borrowed pages
	// released. With 5 unused reservations and 3 surplus pages, at most 3 are freed, and fewer if
	// no free page is left on a node with surplus.
	h->resv_huge_pages -= unused_resv_pages;
	if (huge_page_order(h) > HUGETLB_MAX_BUDDY_ORDER)
		return;
	unsigned long nr_pages = unused_resv_pages < h->surplus_huge_pages ? unused_resv_pages
									    : h->surplus_huge_pages;
	while (nr_pages--)
		if (!free_pool_huge_page(h, true))
			break;
}

// Free pages are summed only over nodes the current task may use, since dequeue_huge_page_node
// will pass over the others when the fault comes.
static unsigned long cpuset_mems_nr(const unsigned int *array)
{
	unsigned long nr = 0;
	nodemask_t allowed = task_mems_allowed_hint(current);
	for (int nid = 0; nid < HUGETLB_NODES; nid++)
		if (node_isset(nid, allowed))
			nr += array[nid];
	return nr;
}

// Changes the pool-wide reservation by delta pages: positive reserves, negative gives back, zero
// does nothing. A failed reservation leaves the reserved count as it was. It may sleep when delta
// is positive, because gathering drops the lock to allocate.
static int hugetlb_acct_memory(hstate *h, long delta)
{
	spin_guard g(&hugetlb_lock);
	if (delta > 0) {
		if (gather_surplus_pages(h, delta) < 0)
			return -ENOMEM;
		if (delta > (long)cpuset_mems_nr(h->free_huge_pages_node)) {
			// gather_surplus_pages has already added delta to the reservation, so refusing here
			// must take it out again along with any pages borrowed for it.
			return_unused_surplus_pages(h, (unsigned long)delta);
			return -ENOMEM;
		}
	}
	if (delta < 0)
		return_unused_surplus_pages(h, (unsigned long)-delta);
	return 0;
}

// ---------------------------------------------------------------------
// Sub-pools.

// Nobody else reaches the new pool before it is returned.
extern "C" hugepage_subpool *hugepage_new_subpool(long nr_blocks) __no_lock_analysis
{
	hugepage_subpool *spool = (hugepage_subpool *)kmalloc(sizeof(*spool), GFP_KERNEL);
	if (!spool)
		return nullptr;
	spin_lock_init(&spool->lock);
	// This reference belongs to the creator and is dropped by hugepage_put_subpool. Pages in use
	// do not raise count; they keep the structure alive through used_hpages.
	spool->count = 1;
	spool->max_hpages = nr_blocks;
	spool->used_hpages = 0;
	return spool;
}

// Called with the lock held, and drops it. The sub-pool is freed once both the references and the
// charged pages are gone, whichever ends last. The decision is made under the lock, but the free
// must follow the unlock because the lock lies inside the structure. Callers may not touch the
// sub-pool afterwards.
static void unlock_or_release_subpool(hugepage_subpool *spool) __releases(&spool->lock)
{
	bool free = !spool->count && !spool->used_hpages;
	spin_unlock(&spool->lock);
	if (free)
		kfree(spool);
}

extern "C" void hugepage_put_subpool(hugepage_subpool *spool)
{
	spin_lock(&spool->lock);
	BUG_ON(!spool->count);
	spool->count--;
	unlock_or_release_subpool(spool);
}

// Charges all of delta or nothing. A null sub-pool means no limit. With a maximum of 10 and 8
// used, a request for 2 succeeds and one for 3 gets -ENOMEM.
extern "C" int hugepage_subpool_get_pages(hugepage_subpool *spool, long delta)
{
	if (!spool)
		return 0;
	int ret = 0;
	spin_lock(&spool->lock);
	if (spool->used_hpages + delta <= spool->max_hpages)
		spool->used_hpages += delta;
	else
		ret = -ENOMEM;
	spin_unlock(&spool->lock);
	return ret;
}

// The counterpart of a successful charge, called for unused reservations and by free_huge_page for
// each page. The sub-pool may be gone on return.
extern "C" void hugepage_subpool_put_pages(hugepage_subpool *spool, long delta)
{
	if (!spool)
		return;
	spin_lock(&spool->lock);
	spool->used_hpages -= delta;
	unlock_or_release_subpool(spool);
}

// ---------------------------------------------------------------------
// Reservations.

static unsigned long vma_private_word(vm_area_struct *vma) { return (unsigned long)vma->vm_private_data; }

// In a private region vm_private_data holds the map pointer with the HUGE_RESV_FLAGS bits packed
// into it, so the flags are masked off before use. Shared regions keep their reservations in the
// file's list and get null here, as does a private region without a map.
static resv_map *vma_resv_map(vm_area_struct *vma)
{
	if (vma->vm_flags & VM_MAYSHARE)
		return nullptr;
	return (resv_map *)(vma_private_word(vma) & ~HUGE_RESV_FLAGS);
}

static void set_vma_resv_map(vm_area_struct *vma, resv_map *map)
{
	// Flags already set survive a change of map pointer.
	vma->vm_private_data = (void *)((unsigned long)map | (vma_private_word(vma) & HUGE_RESV_FLAGS));
}

static void set_vma_resv_flags(vm_area_struct *vma, unsigned long flags)
{
	vma->vm_private_data = (void *)(vma_private_word(vma) | flags);
}

bool is_vma_resv_set(vm_area_struct *vma, unsigned long flag)
{
	return (vma_private_word(vma) & flag) != 0;
}

void hugetlb_mark_unmapped(vm_area_struct *vma) { set_vma_resv_flags(vma, HUGE_RESV_UNMAPPED); }

static resv_map *resv_map_alloc(void)
{
	resv_map *map = (resv_map *)kmalloc(sizeof(*map), GFP_KERNEL);
	if (!map)
		return nullptr;
	atomic_set(&map->refs, 1);
	INIT_LIST_HEAD(&map->regions);
	return map;
}

// Regions copied by the open operation share the map, so only the last holder empties and frees
// it.
static void resv_map_put(resv_map *map)
{
	if (atomic_dec_and_test(&map->refs)) {
		region_truncate(&map->regions, 0);
		kfree(map);
	}
}

// Used at fork: dup_mmap calls this on the child's region before the open operation. With map and
// flags cleared, open finds nothing to count and the child cannot draw on or give back the
// parent's reservation.
extern "C" void reset_vma_resv_huge_pages(vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_MAYSHARE))
		vma->vm_private_data = nullptr;
}

// Index into the file in huge-page units. vm_pgoff counts small pages, so it is scaled by the
// order. With order 9 and 4 KB pages, an address 4 MB into a region whose vm_pgoff is 1024 gives 2
// + 2 = 4.
static long vma_hugecache_offset(hstate *h, vm_area_struct *vma, unsigned long address)
{
	return (long)(((address - vma->vm_start) >> huge_page_shift(h)) +
		      (vma->vm_pgoff >> huge_page_order(h)));
}

// Returns 0 when a reservation covers the page, 1 when a page must be charged, or a negative
// error. It only asks: vma_commit_reservation records the page once the allocation has succeeded,
// so a failed fault leaves no entry for a page that never came.
long vma_needs_reservation(hstate *h, vm_area_struct *vma, unsigned long addr)
{
	address_space *mapping = vma->vm_file->f_mapping;
	long idx = vma_hugecache_offset(h, vma, addr);

	if (vma->vm_flags & VM_MAYSHARE)
		return region_chg(&mapping->host->i_mapping->private_list, idx, idx + 1);
	if (!is_vma_resv_set(vma, HUGE_RESV_OWNER))
		return 1;
	long err = region_chg(&vma_resv_map(vma)->regions, idx, idx + 1);
	// The owner's whole range was charged when it was mapped, so a missing entry in its map means
	// "not used yet", not "not reserved". Only errors are passed on.
	return err < 0 ? err : 0;
}

// In a shared file's list an entry means reserved; in an owner's private map it means consumed.
// hugetlb_vm_op_close relies on the second meaning to count what was left over.
static void vma_commit_reservation(hstate *h, vm_area_struct *vma, unsigned long addr)
{
	address_space *mapping = vma->vm_file->f_mapping;
	long idx = vma_hugecache_offset(h, vma, addr);
	if (vma->vm_flags & VM_MAYSHARE)
		region_add(&mapping->host->i_mapping->private_list, idx, idx + 1);
	else if (is_vma_resv_set(vma, HUGE_RESV_OWNER))
		region_add(&vma_resv_map(vma)->regions, idx, idx + 1);
}

// Whether the page a fault takes comes out of a reservation. A shared
// region draws on the file's list: an index reserved there (chg 0) is
// covered even through a mapping made without reserve, while one that is
// not (the file grown again after a truncation, or a mapping without
// reserve) has no claim on pages promised to others. A private region
// has reserves only in the task that made it.
static bool vma_has_reserves(vm_area_struct *vma, long chg)
{
	if (vma->vm_flags & VM_MAYSHARE)
		return chg == 0;
	if (vma->vm_flags & VM_NORESERVE)
		return false;
	return is_vma_resv_set(vma, HUGE_RESV_OWNER);
}

// With 5 pages free and 5 reserved, a region without a claim gets null although the list is not
// empty, and alloc_huge_page then tries a surplus page. avoid_reserve puts even an owner under
// that rule.
static page *dequeue_huge_page_vma(hstate *h, vm_area_struct *vma, bool avoid_reserve, long chg)
	__requires(hugetlb_lock)
{
	bool has_reserves = vma_has_reserves(vma, chg);
	// Without reserves of its own a region may not take pages others
	// were promised.
	if ((!has_reserves || avoid_reserve) && h->free_huge_pages - h->resv_huge_pages == 0)
		return nullptr;
	page *page = dequeue_huge_page_node(h);
	// One promise is used up together with the page. A page taken beside the reservation leaves
	// the count alone, as the promise is still to be met.
	if (page && !avoid_reserve && has_reserves)
		h->resv_huge_pages--;
	return page;
}

// The page for a fault, or an error pointer holding the fault code.
page *alloc_huge_page(vm_area_struct *vma, unsigned long addr, bool avoid_reserve)
{
	hstate *h = hstate_vma(vma);
	inode *inode = vma->vm_file->f_mapping->host;
	hugepage_subpool *spool = subpool_inode(inode);

	// The charge, the dequeue and the commit below act on this answer, so the region's
	// reservations must not change between here and the commit.
	long chg = vma_needs_reservation(h, vma, addr);
	if (chg < 0)
		return ERR_PTR(-VM_FAULT_OOM);
	// A page taken beside the reservation (the owner's copy on write) is
	// one more page of the mount: freeing it gives one back.
	long charge = chg ? chg : avoid_reserve ? 1 : 0;
	if (charge && hugepage_subpool_get_pages(spool, charge))
		return ERR_PTR(-VM_FAULT_SIGBUS);

	spin_lock(&hugetlb_lock);
	page *page = dequeue_huge_page_vma(h, vma, avoid_reserve, chg);
	spin_unlock(&hugetlb_lock);
	if (!page) {
		page = alloc_buddy_huge_page(h);
		if (!page) {
			hugepage_subpool_put_pages(spool, charge);
			return ERR_PTR(-VM_FAULT_SIGBUS);
		}
	}
	// Pages from the free list and from alloc_buddy_huge_page both arrive with a count of zero.
	set_page_refcounted(page);
	// free_huge_page reads this to credit the page back to the sub-pool it was charged to.
	set_page_private(page, (unsigned long)spool);
	vma_commit_reservation(h, vma, addr);
	return page;
}

// Reserves huge pages for the index range from..to, in three steps that are undone in reverse on
// failure: work out how many are new, charge the sub-pool, then reserve in the pool. A shared
// range pays only for what is not yet reserved: for 0..10 with 4 indexes already listed, chg is 6.
// A private mapping pays for the full length and becomes the owner of a new map.
extern "C" int hugetlb_reserve_pages(inode *inode, long from, long to, vm_area_struct *vma,
				     unsigned long vm_flags)
{
	hstate *h = hstate_inode(inode);
	hugepage_subpool *spool = subpool_inode(inode);
	long chg;

	if (vm_flags & VM_NORESERVE)
		return 0;
	// Faults change the file's list too (a mapping without reserve, or one
	// over a range reserved earlier), from any process.
	mutex_guard g(&hugetlb_instantiation_mutex);
	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		chg = region_chg(&inode->i_mapping->private_list, from, to);
	} else {
		resv_map *map = resv_map_alloc();
		if (!map)
			return -ENOMEM;
		chg = to - from;
		set_vma_resv_map(vma, map);
		set_vma_resv_flags(vma, HUGE_RESV_OWNER);
	}
	int ret;
	if (chg < 0) {
		ret = (int)chg;
		goto out_err;
	}
	if (hugepage_subpool_get_pages(spool, chg)) {
		ret = -ENOSPC;
		goto out_err;
	}
	ret = hugetlb_acct_memory(h, chg);
	if (ret < 0) {
		hugepage_subpool_put_pages(spool, chg);
		goto out_err;
	}
	// The file's list is changed only after both charges have succeeded, so the error path has
	// nothing to remove from it.
	if (!vma || (vma->vm_flags & VM_MAYSHARE))
		region_add(&inode->i_mapping->private_list, from, to);
	return 0;
out_err:
	// A refused mapping is freed without being closed: its map goes here.
	if (vma && !(vma->vm_flags & VM_MAYSHARE)) {
		resv_map_put(vma_resv_map(vma));
		vma->vm_private_data = nullptr;
	}
	return ret;
}

// Called after a file is cut at offset, with freed being the pages it actually held there. If 8
// reserved indexes are dropped and 5 had pages, the 3 unused ones are returned here; the sub-pool
// gets the other 5 back through free_huge_page.
extern "C" void hugetlb_unreserve_pages(inode *inode, long offset, long freed)
{
	hstate *h = hstate_inode(inode);
	long chg = region_truncate(&inode->i_mapping->private_list, offset);
	hugepage_subpool *spool = subpool_inode(inode);

	spin_lock(&inode->i_lock);
	// i_blocks counts 512-byte units, so one 2 MB page is worth 4096.
	inode->i_blocks -= (u64)((huge_page_size(h) / 512) * (unsigned long)freed);
	spin_unlock(&inode->i_lock);
	hugepage_subpool_put_pages(spool, chg - freed);
	hugetlb_acct_memory(h, -(chg - freed));
}

static void hugetlb_vm_op_open(vm_area_struct *vma)
{
	// A copy of a private region shares its record of consumed pages.
	resv_map *map = vma_resv_map(vma);
	if (map)
		atomic_inc(&map->refs);
}

static void hugetlb_vm_op_close(vm_area_struct *vma)
{
	hstate *h = hstate_vma(vma);
	resv_map *map = vma_resv_map(vma);
	if (!map)
		return;
	long start = vma_hugecache_offset(h, vma, vma->vm_start);
	long end = vma_hugecache_offset(h, vma, vma->vm_end);
	// The map lists pages already consumed, so the rest of the range is unused reservation: 8
	// pages with 3 consumed leave 5. It must be counted before the put below, which may free the
	// map.
	unsigned long reserve = (unsigned long)((end - start) - region_count(&map->regions, start, end));
	resv_map_put(map);
	// Only the owner holds a reservation to give back.
	if (reserve && is_vma_resv_set(vma, HUGE_RESV_OWNER)) {
		hugetlb_acct_memory(h, -(long)reserve);
		hugepage_subpool_put_pages(subpool_inode(vma->vm_file->f_mapping->host), (long)reserve);
	}
}

static int hugetlb_vm_op_fault(vm_area_struct *, vm_fault *)
{
	BUG();	/* huge-page faults go to hugetlb_fault */
	return 0;
}

extern "C" constinit const vm_operations_struct hugetlb_vm_ops = {
	.open = hugetlb_vm_op_open,
	.close = hugetlb_vm_op_close,
	.fault = hugetlb_vm_op_fault,
};

extern "C" unsigned long vma_kernel_pagesize(vm_area_struct *vma)
{
	if (!is_vm_hugetlb_page(vma))
		return PAGE_SIZE;
	return huge_page_size(hstate_vma(vma));
}

extern "C" unsigned long vma_mmu_pagesize(vm_area_struct *vma) { return vma_kernel_pagesize(vma); }

// ---------------------------------------------------------------------
// Sizing.

// delta -1 makes a surplus page persistent, +1 the reverse.
static int adjust_pool_surplus(hstate *h, int delta)
{
	int start = h->next_nid_to_alloc;
	int nid = start;
	do {
		if (delta < 0 && h->surplus_huge_pages_node[nid]) {
			h->surplus_huge_pages_node[nid]--;
			h->surplus_huge_pages--;
			return 1;
		}
		if (delta > 0 && h->surplus_huge_pages_node[nid] < h->nr_huge_pages_node[nid]) {
			h->surplus_huge_pages_node[nid]++;
			h->surplus_huge_pages++;
			return 1;
		}
		nid = (nid + 1) % HUGETLB_NODES;
	} while (nid != start);
	return 0;
}

// Brings the persistent pool as near to count as it can and returns the size reached, which
// callers store as max_huge_pages. Pools beyond the page allocator's largest order cannot be
// resized and just report their present limit.
extern "C" unsigned long set_max_huge_pages(hstate *h, unsigned long count)
{
	if (huge_page_order(h) > HUGETLB_MAX_BUDDY_ORDER)
		return h->max_huge_pages;

	spin_lock(&hugetlb_lock);
	// Surplus pages are adopted before any are allocated. This costs no memory, and free_huge_page
	// gives pages back while surplus remains, so a fresh page would not stay in the pool.
	while (h->surplus_huge_pages && count > persistent_huge_pages(h))
		if (!adjust_pool_surplus(h, -1))
			break;
	while (count > persistent_huge_pages(h)) {
		// The lock is dropped for each allocation, so the loop tests the size afresh every time. A
		// failure or a pending signal ends the growth with what has been gained.
		spin_unlock(&hugetlb_lock);
		int ret = alloc_fresh_huge_page(h);
		spin_lock(&hugetlb_lock);
		if (!ret)
			goto out;
		if (signal_pending(current))
			goto out;
	}

	{
		// Pages in use and pages promised stay; the rest of the excess
		// goes now, the kept part becomes surplus.
		unsigned long min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
		if (count > min_count)
			min_count = count;
		while (min_count < persistent_huge_pages(h))
			if (!free_pool_huge_page(h, false))
				break;
		while (count < persistent_huge_pages(h))
			if (!adjust_pool_surplus(h, 1))
				break;
	}
out:
	unsigned long ret = persistent_huge_pages(h);
	spin_unlock(&hugetlb_lock);
	return ret;
}

// ---------------------------------------------------------------------
// Control files.

static kobject *hugepages_kobj;
static kobject *hstate_kobjs[HUGE_MAX_HSTATE];

// The index is shared between hstate_kobjs and hstates, so the position of the object gives the
// pool.
static hstate *kobj_to_hstate(kobject *kobj)
{
	for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
		if (hstate_kobjs[i] == kobj)
			return &hstates[i];
	BUG();
	return nullptr;
}

static ssize_t nr_hugepages_show(kobject *kobj, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_huge_pages);
}

static ssize_t nr_hugepages_store(kobject *kobj, kobj_attribute *, const char *buf, size_t len)
{
	unsigned long count;
	if (strict_strtoul(buf, 10, &count))
		return -EINVAL;
	hstate *h = kobj_to_hstate(kobj);
	// Stores the size reached, which may differ from the number written.
	h->max_huge_pages = set_max_huge_pages(h, count);
	return (ssize_t)len;
}

static ssize_t nr_overcommit_hugepages_show(kobject *kobj, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_overcommit_huge_pages);
}

static ssize_t nr_overcommit_hugepages_store(kobject *kobj, kobj_attribute *, const char *buf,
					     size_t count)
{
	unsigned long input;
	if (strict_strtoul(buf, 10, &input))
		return -EINVAL;
	hstate *h = kobj_to_hstate(kobj);
	spin_lock(&hugetlb_lock);
	h->nr_overcommit_huge_pages = input;
	spin_unlock(&hugetlb_lock);
	return (ssize_t)count;
}

static ssize_t free_hugepages_show(kobject *kobj, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->free_huge_pages);
}
static ssize_t resv_hugepages_show(kobject *kobj, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->resv_huge_pages);
}
static ssize_t surplus_hugepages_show(kobject *kobj, kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->surplus_huge_pages);
}

static kobj_attribute nr_hugepages_attr = __ATTR(nr_hugepages, 0644, nr_hugepages_show, nr_hugepages_store);
static kobj_attribute nr_overcommit_hugepages_attr =
	__ATTR(nr_overcommit_hugepages, 0644, nr_overcommit_hugepages_show, nr_overcommit_hugepages_store);
static kobj_attribute free_hugepages_attr = __ATTR_RO(free_hugepages);
static kobj_attribute resv_hugepages_attr = __ATTR_RO(resv_hugepages);
static kobj_attribute surplus_hugepages_attr = __ATTR_RO(surplus_hugepages);

static attribute *hstate_attrs[] = {
	&nr_hugepages_attr.attr, &nr_overcommit_hugepages_attr.attr, &free_hugepages_attr.attr,
	&resv_hugepages_attr.attr, &surplus_hugepages_attr.attr, nullptr,
};

static const attribute_group hstate_attr_group = {
	.attrs = hstate_attrs,
};

static void hugetlb_sysfs_init(void)
{
	hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
	if (!hugepages_kobj)
		return;
	for (unsigned int i = 0; i < max_hstate; i++) {
		hstate *h = &hstates[i];
		hstate_kobjs[i] = kobject_create_and_add(h->name, hugepages_kobj);
		if (!hstate_kobjs[i] || sysfs_create_group(hstate_kobjs[i], &hstate_attr_group)) {
			if (hstate_kobjs[i])
				kobject_put(hstate_kobjs[i]);
			// Cleared so that kobj_to_hstate cannot match an object that has been released. The
			// other sizes are still registered.
			hstate_kobjs[i] = nullptr;
			printk(KERN_ERR "Hugetlb: Unable to add hstate %s", h->name);
		}
	}
}

// The handler works on a private copy of the table entry pointing at tmp, so the parsed number
// does not land in max_huge_pages directly; that field takes the size set_max_huge_pages reached.
extern "C" int hugetlb_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *length,
				      loff_t *ppos)
{
	hstate *h = default_hstate();
	unsigned long tmp = h->max_huge_pages;
	sysctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	int ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (write && !ret)
		h->max_huge_pages = set_max_huge_pages(h, tmp);
	else if (write)
		h->max_huge_pages = set_max_huge_pages(h, h->max_huge_pages);
	return 0;
}

extern "C" int hugetlb_overcommit_handler(sysctl_table *table, int write, void *buffer,
					  size_t *length, loff_t *ppos)
{
	hstate *h = default_hstate();
	unsigned long tmp = h->nr_overcommit_huge_pages;
	sysctl_table t = *table;
	t.data = &tmp;
	t.maxlen = sizeof(unsigned long);
	int ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
	if (write) {
		spin_lock(&hugetlb_lock);
		h->nr_overcommit_huge_pages = tmp;
		spin_unlock(&hugetlb_lock);
	}
	(void)ret;
	return 0;
}

extern "C" int hugetlb_treat_movable_handler(sysctl_table *table, int write, void *buffer,
					     size_t *length, loff_t *ppos)
{
	proc_dointvec(table, write, buffer, length, ppos);
	// Affects only allocations made from now on.
	htlb_alloc_mask = hugepages_treat_as_movable ? GFP_HIGHUSER_MOVABLE : GFP_HIGHUSER;
	return 0;
}

// Reports the default pool alone. The size is in kilobytes: order 9 with 4 KB pages gives 1 << (9
// + 12 - 10) = 2048.
extern "C" void hugetlb_report_meminfo(seq_file *m)
{
	if (!max_hstate)
		return;
	hstate *h = default_hstate();
	seq_printf(m,
		   "HugePages_Total:   %5lu\n"
		   "HugePages_Free:    %5lu\n"
		   "HugePages_Rsvd:    %5lu\n"
		   "HugePages_Surp:    %5lu\n"
		   "Hugepagesize:   %8lu kB\n",
		   h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
		   1UL << (huge_page_order(h) + PAGE_SHIFT - 10));
}

extern "C" int hugetlb_report_node_meminfo(int nid, char *buf)
{
	if (!max_hstate)
		return 0;
	hstate *h = default_hstate();
	return sprintf(buf,
		       "Node %d HugePages_Total: %5u\n"
		       "Node %d HugePages_Free:  %5u\n"
		       "Node %d HugePages_Surp:  %5u\n",
		       nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
		       h->surplus_huge_pages_node[nid]);
}

// Counted in small pages, for the default pool only: 10 huge pages of order 9 make 5120.
extern "C" unsigned long hugetlb_total_pages(void)
{
	if (!max_hstate)
		return 0;
	hstate *h = default_hstate();
	return h->nr_huge_pages * pages_per_huge_page(h);
}

// ---------------------------------------------------------------------
// Boot.

extern "C" void hugetlb_add_hstate(unsigned int order)
{
	if (size_to_hstate(PAGE_SIZE << order)) {
		printk(KERN_WARNING "hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order == 0);
	hstate *h = &hstates[max_hstate++];
	h->order = order;
	// Clears the offset within a huge page. For order 9 and 4 KB pages the low 21 bits are zero
	// and the name becomes "hugepages-2048kB".
	h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
	h->nr_huge_pages = 0;
	h->free_huge_pages = 0;
	for (int i = 0; i < HUGETLB_NODES; i++)
		INIT_LIST_HEAD(&h->hugepage_freelists[i]);
	h->next_nid_to_alloc = 0;
	h->next_nid_to_free = 0;
	snprintf(h->name, sizeof(h->name), "hugepages-%lukB", huge_page_size(h) / 1024);
	parsed_hstate = h;
}

// Pools of pages larger than the page allocator's biggest block are
// filled from boot memory while the command line is parsed; each page
// carries its own list link until hugetlb_init takes it.
struct huge_bootmem_page {
	huge_bootmem_page *next;
	struct hstate *hstate;
};
static constinit huge_bootmem_page *huge_boot_pages;

// The block is aligned to its own size, as a huge-page mapping needs. The list link is written
// into the block's first bytes, because the pool cannot take the page yet.
static bool __init alloc_bootmem_huge_page(hstate *h)
{
	void *addr = __alloc_bootmem_nopanic(huge_page_size(h), huge_page_size(h), 0);
	if (!addr)
		return false;
	BUG_ON(__pa(addr) & (huge_page_size(h) - 1));
	auto *m = (huge_bootmem_page *)addr;
	m->hstate = h;
	m->next = huge_boot_pages;
	huge_boot_pages = m;
	return true;
}

static void __init hugetlb_hstate_alloc_bootmem(hstate *h)
{
	unsigned long i;
	for (i = 0; i < h->max_huge_pages; ++i)
		if (!alloc_bootmem_huge_page(h))
			break;
	// Records what was really obtained, so a shortage of boot memory shows in the limit.
	h->max_huge_pages = i;
}

// Boot pages become pool pages; their memory was never counted as RAM.
static void __init gather_bootmem_prealloc(void)
{
	while (huge_boot_pages) {
		huge_bootmem_page *m = huge_boot_pages;
		// The link lives inside the page itself, so it is read before the page joins the pool and
		// can be handed to a user.
		huge_boot_pages = m->next;
		hstate *h = m->hstate;
		page *pg = virt_to_page(m);
		unsigned long n = pages_per_huge_page(h);
		for (unsigned long i = 0; i < n; i++) {
			// Boot pages start reserved, each with its own reference. A compound page keeps its
			// count on the head alone, so the tails are set to zero before the pages are joined.
			ClearPageReserved(pg + i);
			WARN_ON_AT(page_count(pg + i) != 1, "mm/hugetlb", __LINE__);
			if (i)
				set_page_count(pg + i, 0);
		}
		prep_compound_page(pg, huge_page_order(h));
		prep_new_huge_page(h, pg, 0);
		totalram_pages += n;
	}
}

// Sets the count for the pool named last. Two counts in a row for one pool are caught by comparing
// the target with that of the previous call: in "hugepages=10 hugepages=20" the second is ignored.
// A value that does not parse counts as 0.
static int __init hugetlb_nrpages_setup(char *s)
{
	static constinit unsigned long *last_mhp;
	unsigned long *mhp;

	// Before any "hugepagesz=" the count is for the default pool.
	if (!max_hstate)
		mhp = &default_hstate_max_huge_pages;
	else
		mhp = &parsed_hstate->max_huge_pages;
	if (mhp == last_mhp) {
		printk(KERN_WARNING "hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	unsigned long n;
	if (sscanf(s, "%lu", &n) <= 0)
		n = 0;
	*mhp = n;
	last_mhp = mhp;
	// Oversized pages must be taken now, while boot memory is still available; other pools wait
	// for hugetlb_init.
	if (max_hstate && parsed_hstate->order > HUGETLB_MAX_BUDDY_ORDER)
		hugetlb_hstate_alloc_bootmem(parsed_hstate);
	return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);

static int __init hugetlb_default_setup(char *s)
{
	default_hstate_size = memparse(s, &s);
	return 1;
}
__setup("default_hugepagesz=", hugetlb_default_setup);

static void __init hugetlb_hstate_alloc_pages(hstate *h)
{
	unsigned long i;
	for (i = 0; i < h->max_huge_pages; ++i)
		if (!alloc_fresh_huge_page(h))
			break;
	h->max_huge_pages = i;
}

static void pretty_size(char *buf, size_t n, unsigned long size)
{
	if (size >= (1UL << 30))
		snprintf(buf, n, "%lu GB", size >> 30);
	else if (size >= (1UL << 20))
		snprintf(buf, n, "%lu MB", size >> 20);
	else
		snprintf(buf, n, "%lu KB", size >> 10);
}

// Runs its work once, however often it is called. With no usable "default_hugepagesz=" it falls
// back to the HPAGE_PMD_SIZE pool, adding it if needed, so a default pool always exists
// afterwards. A count given before any size is then handed to that pool.
extern "C" void hugetlb_default_hstate_setup(void)
{
	static constinit bool done;
	if (done)
		return;
	done = true;
	if (!size_to_hstate(default_hstate_size)) {
		default_hstate_size = HPAGE_PMD_SIZE;
		if (!size_to_hstate(default_hstate_size))
			hugetlb_add_hstate(HPAGE_PMD_SIZE_ORDER);
	}
	default_hstate_idx = (unsigned int)(size_to_hstate(default_hstate_size) - hstates);
	if (default_hstate_max_huge_pages)
		default_hstate()->max_huge_pages = default_hstate_max_huge_pages;
}

// The default pool must be settled first, since that may register a size and set its page count.
// Boot pages are then moved into their pools before the free counts are printed, and the control
// files come last, when the pools are filled.
static int __init hugetlb_init(void)
{
	hugetlb_default_hstate_setup();
	gather_bootmem_prealloc();
	for (unsigned int i = 0; i < max_hstate; i++) {
		hstate *h = &hstates[i];
		if (h->order <= HUGETLB_MAX_BUDDY_ORDER)
			hugetlb_hstate_alloc_pages(h);
		char buf[32];
		pretty_size(buf, sizeof(buf), huge_page_size(h));
		printk(KERN_INFO "HugeTLB registered %s page size, pre-allocated %ld pages\n", buf,
		       (long)h->free_huge_pages);
	}
	hugetlb_sysfs_init();
	return 0;
}
module_init(hugetlb_init);
