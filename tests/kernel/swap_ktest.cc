// The swap cache's index: a page added under a swap entry is found by
// it with a reference, a second page for the same entry is refused with
// its marks undone, and a deleted page is gone and counted out; then the
// decisions that let a page leave the swap cache, over a hand-set area.
#include "mm/memcontrol_internal.h"
#include "mm/shmem_internal.h"
#include "mm/vmscan_internal.h"
#include "ktest_files.h"
#include "ktest_mm.h"
#include "ktest_threads.h"
#include "vorix/backing-dev.h"
#include "vorix/bio.h"
#include "vorix/cgroup.h"
#include "vorix/dcache.h"
#include "vorix/memcontrol.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/res_counter.h"
#include "vorix/sched.h"
#include "vorix/shmem_fs.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/stat.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/swap_state.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/swapfile.h"
#include "vorix/vmalloc.h"
#include "vorix/writeback.h"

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

// A private area that nothing allocates from (used, not writable, off the
// priority list), whose slot counts the tests set by hand; the global
// counts and the list's next area are put back when it goes.
namespace {
constexpr unsigned int kSlots = 16;

struct hand_area {
	int type = -1;
	u16 *map = nullptr;
	long saved_nr = 0, saved_total = 0;
	int saved_next = -1;

	bool setup()
	{
		map = (u16 *)vzalloc(kSlots * sizeof(u16));
		if (!map)
			return false;
		spin_lock(&swap_lock);
		for (type = 0; type < MAX_SWAPFILES; type++)
			if (!(swap_info[type].flags & SWAP_AREA_USED))
				break;
		if (type == MAX_SWAPFILES) {
			spin_unlock(&swap_lock);
			vfree(map);
			map = nullptr;
			return false;
		}
		if ((unsigned)type >= nr_swapfiles)
			nr_swapfiles = (unsigned)type + 1;
		swap_info_struct *si = &swap_info[type];
		memset(si, 0, sizeof(*si));
		INIT_LIST_HEAD(&si->extents);
		si->next = -1;
		si->priority = -32768;
		map[0] = SWAP_MAP_BAD;
		si->swap_map = map;
		si->max_pages = kSlots;
		si->good_pages = kSlots - 1;
		si->lowest_free = 1;
		si->highest_free = kSlots - 1;
		si->flags = SWAP_AREA_USED;
		saved_nr = nr_swap_pages;
		saved_total = total_swap_pages;
		saved_next = swap_list.next;
		spin_unlock(&swap_lock);
		return true;
	}
	// Sets a slot's map entry; used says whether swap counts as more than
	// half used for the decisions that look at it.
	void set(unsigned long off, u16 ent, bool full = false)
	{
		spin_lock(&swap_lock);
		swap_info_struct *si = &swap_info[type];
		if (!map[off] && ent)
			si->inuse_pages++;
		else if (map[off] && !ent)
			si->inuse_pages--;
		map[off] = ent;
		total_swap_pages = saved_total + 1000;
		// A release adds one free slot back.
		nr_swap_pages = full ? saved_nr : saved_nr + 1000 - 1;
		spin_unlock(&swap_lock);
	}
	u16 get(unsigned long off)
	{
		spin_lock(&swap_lock);
		u16 v = map[off];
		spin_unlock(&swap_lock);
		return v;
	}
	swp_entry_t entry(unsigned long off) const { return swp_entry((unsigned long)type, off); }
	~hand_area()
	{
		if (!map)
			return;
		spin_lock(&swap_lock);
		swap_info_struct *si = &swap_info[type];
		si->flags = 0;
		si->swap_map = nullptr;
		si->max_pages = 0;
		nr_swap_pages = saved_nr;
		total_swap_pages = saved_total;
		swap_list.next = saved_next;
		spin_unlock(&swap_lock);
		vfree(map);
	}
};

// A locked page in the swap cache under entry (cached false: outside it),
// mapped mapcount times.
page *cached_page(swp_entry_t entry, bool cached, int mapcount)
{
	page *pg = alloc_page(GFP_KERNEL);
	if (!pg)
		return nullptr;
	__SetPageLocked(pg);
	if (cached && add_to_swap_cache(pg, entry, GFP_KERNEL)) {
		__ClearPageLocked(pg);
		put_page(pg);
		return nullptr;
	}
	atomic_set(&pg->_mapcount, mapcount - 1);
	return pg;
}

void drop_page(page *pg)
{
	reset_page_mapcount(pg);
	ClearPageWriteback(pg);
	if (!PageLocked(pg))
		lock_page(pg);
	if (PageSwapCache(pg)) {
		spin_lock_irq(&swapper_space.tree_lock);
		__delete_from_swap_cache(pg);
		spin_unlock_irq(&swapper_space.tree_lock);
		put_page(pg);
	}
	ClearPageDirty(pg);
	unlock_page(pg);
	put_page(pg);
}
} // namespace

#define KEXPECT_ROW(cond, row)                                         \
	do {                                                           \
		if (!(cond))                                           \
			ktest_fail(__t, __FILE__, __LINE__, row);      \
	} while (0)

// Whether a page may leave the swap cache: only when nothing else needs
// its slot, never under write-back. A wrong yes lets a write fault change
// a page that another holder of the slot reads back later.
KTEST(swap_cache_release_decisions)
{
	hand_area a;
	if (!a.setup())
		KTEST_SKIP("no free swap area record");

	struct reuse_row {
		const char *name;
		int mapcount;
		bool cached;
		u16 refs;	/* slot references besides the cache */
		bool writeback;
		int want;
		bool leaves;
	} reuse_rows[] = {
		{"reuse: unmapped, one slot user", 0, true, 1, false, 1, true},
		{"reuse: unmapped, two slot users", 0, true, 2, false, 0, false},
		{"reuse: mapped once, cache alone", 1, true, 0, false, 1, true},
		{"reuse: mapped once, another slot user", 1, true, 1, false, 0, false},
		{"reuse: mapped twice", 2, true, 0, false, 0, false},
		{"reuse: under write-back", 1, true, 0, true, 1, false},
		{"reuse: mapped once, not cached", 1, false, 0, false, 1, false},
		{"reuse: unmapped, not cached", 0, false, 0, false, 0, false},
	};
	for (const reuse_row &r : reuse_rows) {
		swp_entry_t e = a.entry(3);
		a.set(3, r.cached ? (u16)(SWAP_HAS_CACHE | r.refs) : 0);
		page *pg = cached_page(e, r.cached, r.mapcount);
		KEXPECT_ROW(pg, r.name);
		if (!pg)
			continue;
		if (r.writeback)
			SetPageWriteback(pg);
		KEXPECT_ROW(reuse_swap_page(pg) == r.want, r.name);
		KEXPECT_ROW(PageSwapCache(pg) == (r.cached && !r.leaves), r.name);
		if (r.leaves) {
			KEXPECT_ROW(PageDirty(pg) && a.get(3) == r.refs, r.name);
		} else if (r.cached) {
			KEXPECT_ROW(a.get(3) == (SWAP_HAS_CACHE | r.refs), r.name);
		}
		drop_page(pg);
		a.set(3, 0);
	}

	struct free_row {
		const char *name;
		u16 refs;
		bool writeback;
		int want;
	} free_rows[] = {
		{"free: cache alone", 0, false, 1},
		{"free: another slot user", 1, false, 0},
		{"free: under write-back", 0, true, 0},
	};
	for (const free_row &r : free_rows) {
		swp_entry_t e = a.entry(5);
		a.set(5, (u16)(SWAP_HAS_CACHE | r.refs));
		page *pg = cached_page(e, true, 0);
		KEXPECT_ROW(pg, r.name);
		if (!pg)
			continue;
		if (r.writeback)
			SetPageWriteback(pg);
		KEXPECT_ROW(try_to_free_swap(pg) == r.want, r.name);
		KEXPECT_ROW(PageSwapCache(pg) == !r.want, r.name);
		KEXPECT_ROW(a.get(5) == (r.want ? 0 : (SWAP_HAS_CACHE | r.refs)), r.name);
		if (r.want)
			KEXPECT_ROW(PageDirty(pg), r.name);
		drop_page(pg);
		a.set(5, 0);
	}

	// Write-out of a page whose slot nobody else holds: no I/O, the slot
	// and the cache let go of it (the area has no device to write to).
	{
		a.set(6, SWAP_HAS_CACHE);
		page *pg = cached_page(a.entry(6), true, 0);
		KEXPECT(pg);
		if (pg) {
			writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			KEXPECT(swap_writepage(pg, &wbc) == 0);
			KEXPECT(!PageLocked(pg) && !PageWriteback(pg) && !PageSwapCache(pg));
			KEXPECT(a.get(6) == 0);
			drop_page(pg);
		}
		a.set(6, 0);
	}

	// A page table lets go of its reference: the page goes too when the
	// cache alone is left, it can be locked, and nothing maps it or swap
	// is more than half used.
	struct unmap_row {
		const char *name;
		u16 refs;
		int mapcount;
		bool locked, full;
		bool leaves;
	} unmap_rows[] = {
		{"unmap: last user, unmapped", 1, 0, false, false, true},
		{"unmap: another user left", 2, 0, false, false, false},
		{"unmap: page locked elsewhere", 1, 0, true, false, false},
		{"unmap: mapped, swap not half used", 1, 1, false, false, false},
		{"unmap: mapped, swap more than half used", 1, 1, false, true, true},
	};
	for (const unmap_row &r : unmap_rows) {
		swp_entry_t e = a.entry(7);
		a.set(7, (u16)(SWAP_HAS_CACHE | r.refs), r.full);
		page *pg = cached_page(e, true, r.mapcount);
		KEXPECT_ROW(pg, r.name);
		if (!pg)
			continue;
		if (!r.locked)
			unlock_page(pg);
		KEXPECT_ROW(free_swap_and_cache(e) == 1, r.name);
		KEXPECT_ROW(PageSwapCache(pg) == !r.leaves, r.name);
		KEXPECT_ROW(a.get(7) == (r.leaves ? 0 : (SWAP_HAS_CACHE | (r.refs - 1))), r.name);
		drop_page(pg);
		a.set(7, 0);
	}
	KEXPECT(free_swap_and_cache(swp_entry_t{0}) == 0);
}

// Reclaim that finds a swap-cache page it may not evict (mlocked) puts it
// on the unevictable list and lets its slot go: the page stays in memory
// for as long as it is locked, and a slot held all that time is swap
// space lost. The page is put at the tail of its list, where the first
// batch of a full scan of the zone takes it.
KTEST(reclaim_culling_a_swap_cache_page_frees_its_slot)
{
	hand_area a;
	if (!a.setup())
		KTEST_SKIP("no free swap area record");
	a.set(4, SWAP_HAS_CACHE);
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (!pg)
		return;
	__SetPageLocked(pg);
	SetPageSwapBacked(pg);
	KEXPECT(add_to_swap_cache(pg, a.entry(4), GFP_KERNEL) == 0);
	SetPageMlocked(pg);
	unlock_page(pg);
	lru_cache_add_lru(pg, LRU_INACTIVE_ANON);
	lru_add_drain();

	struct zone *zone = page_zone(pg);
	spin_lock_irq(&zone->lru_lock);
	KEXPECT(PageLRU(pg));
	list_move_tail(&pg->lru, &zone->lru[LRU_INACTIVE_ANON].list);
	// A short list still gets its batch.
	zone->lru[LRU_INACTIVE_ANON].nr_saved_scan = SWAP_CLUSTER_MAX;
	spin_unlock_irq(&zone->lru_lock);

	scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.swappiness = 100;
	shrink_zone(0, zone, &sc);

	KEXPECT(PageUnevictable(pg));
	KEXPECT(!PageSwapCache(pg));
	if (a.get(4))
		printk("ktest: culled page's slot still %#x\n", a.get(4));
	KEXPECT(a.get(4) == 0);

	ClearPageMlocked(pg);
	if (isolate_lru_page(pg) == 0)
		putback_lru_page(pg);
	lru_add_drain();
	lock_page(pg);
	if (PageSwapCache(pg))
		delete_from_swap_cache(pg);
	ClearPageDirty(pg);
	unlock_page(pg);
	put_page(pg);
	a.set(4, 0);
}

// /proc/swaps lists an area only once swap-on has enabled it: a swap-on
// still setting up may yet fail and close its file, and the listing holds
// only swapon_mutex. The RAM disk here takes discards and holds the first
// until the test has read the listing, which pauses swap-on between its
// checks and the enabling.
namespace {
make_request_fn_t *held_make_request;
completion discard_arrived, discard_release;
int hold_discards(blkdev_queue *q, bio *b)
{
	if (!(b->rw & (1UL << BIO_RW_DISCARD)))
		return held_make_request(q, b);
	complete(&discard_arrived);
	wait_for_completion(&discard_release);
	bio_endio(b, -EOPNOTSUPP);
	return 0;
}
long swapon_result;
void swapon_worker(void *path)
{
	kernel_uaccess_scope ds;
	swapon_result = sys_swapon((const char *)path, 0x8000 | 3);
}
} // namespace

KTEST_THREADED(proc_swaps_lists_no_area_before_it_is_enabled)
{
	if (!current->files || !current->fs)
		KTEST_SKIP("no file-system context");
	kernel_uaccess_scope ds;
	static const char node[] = "/ktest-swapdev";
	(void)sys_mkdir("/ktsw", 0755);
	KEXPECT(sys_mount((char *)"proc", (char *)"/ktsw", (char *)"proc", 0, nullptr) == 0);
	(void)sys_unlink(node);
	KEXPECT(sys_mknod(node, S_IFBLK | 0600, (1 << 8) | 7) == 0);	/* as user space encodes it */
	static char hdr[4096];
	memset(hdr, 0, sizeof(hdr));
	unsigned int version = 1, last_page = 64;
	memcpy(hdr + 1024, &version, 4);
	memcpy(hdr + 1028, &last_page, 4);
	memcpy(hdr + 4086, "SWAPSPACE2", 10);
	long fd = sys_open(node, O_RDWR, 0);
	KEXPECT(fd >= 0);
	if (fd < 0)
		return;
	KEXPECT(sys_pwrite64((unsigned)fd, hdr, sizeof(hdr), 0) == (long)sizeof(hdr));
	KEXPECT(sys_fsync((unsigned)fd) == 0);
	(void)sys_close((unsigned)fd);

	bdev *bd = open_by_devnum(MKDEV(1, 7), FMODE_READ);
	KEXPECT(!IS_ERR(bd));
	if (IS_ERR(bd))
		return;
	blkdev_queue *q = bdev_get_queue(bd);
	unsigned int old_max_discard = q->limits.max_discard_sectors;
	held_make_request = q->make_request_fn;
	q->make_request_fn = hold_discards;
	q->limits.max_discard_sectors = 1U << 16;
	queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, q);
	init_completion(&discard_arrived);
	init_completion(&discard_release);

	static char buf[1024];
	ktest_thread *w = ktest_thread_start(swapon_worker, (void *)node);
	KEXPECT(w);
	if (w) {
		KEXPECT(wait_for_completion_timeout(&discard_arrived, 10 * HZ) != 0);
		KEXPECT(read_text("/ktsw/swaps", buf, sizeof(buf)) > 0);
		KEXPECT(!strstr(buf, node));
		complete(&discard_release);
		KEXPECT(ktest_thread_join(w));
		KEXPECT(swapon_result == 0);
		// Refused discards leave the area without "D".
		KEXPECT(read_text("/ktsw/swaps", buf, sizeof(buf)) > 0);
		KEXPECT(strstr(buf, node) && strstr(buf, "\t3\n"));
		// The memory-commitment test is made for the calling process.
		mm_struct *mm = ktest_user_mm();
		KEXPECT(mm);
		if (mm) {
			use_mm(mm);
			KEXPECT(sys_swapoff(node) == 0);
			unuse_mm(mm);
			mmput(mm);
		}
	}
	queue_flag_clear_unlocked(QUEUE_FLAG_DISCARD, q);
	q->limits.max_discard_sectors = old_max_discard;
	q->make_request_fn = held_make_request;
	(void)blkdev_put(bd, FMODE_READ);
	(void)sys_unlink(node);
	KEXPECT(sys_umount((char *)"/ktsw", 0) == 0);
}

// Swap-off hands a tmpfs page back to its file while the page's group is
// at its limit: the charge is made while the task may still wait, so the
// group reclaims a clean page of its own instead of the insert, which
// cannot wait, failing swap-off with -ENOMEM.
namespace {
mem_cgroup *unuse_group_join(vfsmount **mnt)
{
	*mnt = do_kern_mount("cgroup", 0, "none", (void *)"memory");
	if (IS_ERR(*mnt))
		return nullptr;
	if (cgroup_clone(current, &mem_cgroup_subsys, "unuse"))
		return nullptr;
	mem_cgroup *mem = mem_cgroup_from_task(current);
	return mem != root_mem_cgroup ? mem : nullptr;
}

bool unuse_group_leave(vfsmount *mnt)
{
	cgroup *grp = task_cgroup(current, mem_cgroup_subsys_id);
	cgroup_lock();
	bool ok = cgroup_attach_task(grp->parent, current) == 0;
	cgroup_unlock();
	dentry *d = dget(grp->dentry);
	inode *dir = d->d_parent->d_inode;
	mutex_lock(&dir->i_mutex);
	ok = vfs_rmdir(dir, d) == 0 && ok;
	mutex_unlock(&dir->i_mutex);
	dput(d);
	mntput(mnt);
	return ok;
}

inode unuse_clean_inode;
super_block unuse_clean_sb;
const address_space_operations unuse_clean_aops = {};
} // namespace

KTEST(shmem_swapoff_charges_the_page_while_it_may_wait)
{
	if (!mem_cgroup_ready || mem_cgroup_disabled())
		KTEST_SKIP("no memory controller");
	if (!shm_mnt || IS_ERR(shm_mnt))
		KTEST_SKIP("tmpfs has no internal mount");
	hand_area a;
	if (!a.setup())
		KTEST_SKIP("no free swap area record");
	vfsmount *mnt = nullptr;
	mem_cgroup *mem = unuse_group_join(&mnt);
	KEXPECT(mem);
	if (!mem)
		return;
	bool owners = do_swap_account && swap_cgroup_swapon(a.type, kSlots) == 0;
	task_struct *owner = init_mm.owner;
	init_mm.owner = current;

	// A clean page of a plain file fills the group to its limit; its
	// short list gets its scan at once.
	address_space *m = ktest_mapping(&unuse_clean_inode, &unuse_clean_sb, &unuse_clean_aops, PAGE_SHIFT);
	m->backing_dev_info = &default_backing_dev_info;
	page *clean = find_or_create_page(m, 0, GFP_HIGHUSER_MOVABLE);
	KEXPECT(clean);
	if (clean) {
		SetPageUptodate(clean);
		unlock_page(clean);
		*mem_cgroup_nr_saved_scan(mem, page_zone(clean), LRU_INACTIVE_FILE) = SWAP_CLUSTER_MAX;
		put_page(clean);
	}
	lru_add_drain();
	KEXPECT(mem->res.usage == PAGE_SIZE);
	KEXPECT(res_counter_set_limit(&mem->res, PAGE_SIZE) == 0);

	// A tmpfs page out in a slot, read back into the swap cache.
	file *f = shmem_file_setup("ktest-unuse", PAGE_SIZE, VM_NORESERVE);
	KEXPECT(!IS_ERR(f));
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (!IS_ERR(f) && pg) {
		shmem_inode_info *info = SHMEM_I(f->f_mapping->host);
		swp_entry_t e = a.entry(5);
		a.set(5, SWAP_HAS_CACHE | 1);
		__SetPageLocked(pg);
		SetPageSwapBacked(pg);
		memset(page_address(pg), 'q', PAGE_SIZE);
		SetPageUptodate(pg);
		KEXPECT(add_to_swap_cache(pg, e, GFP_KERNEL) == 0);
		spin_lock(&info->lock);
		shmem_swp_set(info, &info->direct[0], e.val);
		info->alloced = 1;
		info->next_index = 1;
		spin_unlock(&info->lock);
		mutex_lock(&shmem_swaplist_mutex);
		list_add_tail(&info->swaplist, &shmem_swaplist);
		mutex_unlock(&shmem_swaplist_mutex);

		get_page(pg);	/* the reference swap-off hands over */
		int got = shmem_unuse(e, pg);
		if (got != 1)
			printk("ktest: shmem_unuse gave %d at group usage %llu\n", got,
			       (unsigned long long)mem->res.usage);
		KEXPECT(got == 1);
		page *back = find_get_page(f->f_mapping, 0);
		KEXPECT(back == pg);
		if (back) {
			KEXPECT(!PageSwapCache(back) && ((char *)page_address(back))[100] == 'q');
			put_page(back);
		}
		KEXPECT(info->swapped == 0 && a.get(5) == 0);
		KEXPECT(m->nrpages == 0);
		if (PageSwapCache(pg)) {
			// Not taken: leave nothing in the hand-made area.
			lock_page(pg);
			delete_from_swap_cache(pg);
			unlock_page(pg);
		}
		put_page(pg);
		a.set(5, 0);
	} else if (pg) {
		put_page(pg);
	}
	if (!IS_ERR(f))
		fput(f);
	truncate_inode_pages(m, 0);
	KEXPECT(res_counter_set_limit(&mem->res, RESOURCE_MAX) == 0);
	init_mm.owner = owner;
	if (owners)
		swap_cgroup_swapoff(a.type);
	KEXPECT(unuse_group_leave(mnt));
}
