// swapon and swapoff, the map from slots to disk pages (extents) and
// /proc/swaps.
#include "asm/pgtable_user.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/swapfile.h"
#include "vorix/memcontrol.h"
#include "vorix/vmalloc.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/swap_state.h"
#include "vorix/swapops.h"
#include "vorix/writeback.h"

extern "C" {
file *filp_open(const char *filename, int flags, int mode);
long sys_swapon(const char *specialfile, int swap_flags);
}

// A partition swaps in whole pages: claimed for swap alone, with its old
// block size kept for when the area goes.
static int swap_claim_bdev(file *f, bdev **bdp, unsigned int *old_block_size)
{
	bdev *bd = I_BDEV(f->f_mapping->host);
	int error = bd_claim(bd, (void *)sys_swapon);
	if (error)
		return -EBUSY;
	*old_block_size = bd->bd_block_size;
	error = set_blocksize(bd, PAGE_SIZE);
	if (error) {
		bd_release(bd);
		return error;
	}
	*bdp = bd;
	return 0;
}

static void swap_release_bdev(bdev *bd, unsigned int old_block_size)
{
	(void)set_blocksize(bd, (int)old_block_size);
	bd_release(bd);
}

static DEFINE_MUTEX(swapon_mutex);

static void destroy_swap_extents(swap_info_struct *sis)
{
	while (!list_empty(&sis->extents)) {
		swap_extent *se = list_entry(sis->extents.next, swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
	sis->cursor_extent = nullptr;
}

// Appends a run of slots, joining it to the last extent when both runs
// are contiguous; 1 for a new extent, 0 for a joined one.
static int add_swap_extent(swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
			   unsigned long start_block)
{
	if (!list_empty(&sis->extents)) {
		swap_extent *se = list_entry(sis->extents.prev, swap_extent, list);
		BUG_ON(se->first_page + se->page_count != start_page);
		if (se->first_block + se->page_count == start_block) {
			se->page_count += nr_pages;
			return 0;
		}
	}
	swap_extent *new_se = (swap_extent *)kmalloc(sizeof(*new_se), GFP_KERNEL);
	if (!new_se)
		return -ENOMEM;
	new_se->first_page = start_page;
	new_se->page_count = nr_pages;
	new_se->first_block = start_block;
	list_add_tail(&new_se->list, &sis->extents);
	return 1;
}

// The slots of a regular file: whole pages of page-aligned, contiguous
// blocks found through bmap; pages that are not are skipped.
// Tells the device that every slot's old contents are dead, the header
// page excepted; stops at the first refusal.
static int discard_swap(swap_info_struct *si)
{
	swap_extent *se;
	list_for_each_entry(se, &si->extents, list) {
		sector_t start = (sector_t)se->first_block << (PAGE_SHIFT - 9);
		sector_t nr = (sector_t)se->page_count << (PAGE_SHIFT - 9);
		if (se->first_page == 0) {
			start += 1 << (PAGE_SHIFT - 9);
			nr -= 1 << (PAGE_SHIFT - 9);
			if (!nr)
				continue;
		}
		TRY(blkdev_issue_discard(si->bdev, start, nr, GFP_KERNEL, DISCARD_FL_BARRIER));
		cond_resched();
	}
	return 0;
}

static int setup_swap_extents(swap_info_struct *sis, inode *ino, unsigned long long *span)
{
	int nr_extents = 0;
	if (S_ISBLK(ino->i_mode)) {
		int ret = add_swap_extent(sis, 0, sis->max_pages, 0);
		{
			spin_guard g(&swap_lock);
			*span = sis->good_pages;
		}
		sis->cursor_extent = list_entry(sis->extents.prev, swap_extent, list);
		return ret;
	}

	unsigned blkbits = ino->i_blkbits;
	unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blkbits);
	unsigned long page_no = 0;
	unsigned long long lowest_block = ~0ULL, highest_block = 0;
	u64 probe_block = 0;
	u64 last_block = (u64)(i_size_read(ino) >> blkbits);

	while (probe_block + blocks_per_page <= last_block && page_no < sis->max_pages) {
		cond_resched();
		u64 first_block = bmap(ino, probe_block);
		if (first_block == 0)
			goto bad_bmap;
		// Not page-aligned on disk: try the next block.
		if (first_block & (blocks_per_page - 1)) {
			probe_block++;
			continue;
		}
		bool contiguous = true;
		for (unsigned off = 1; off < blocks_per_page; off++) {
			u64 block = bmap(ino, probe_block + off);
			if (block == 0)
				goto bad_bmap;
			if (block != first_block + off) {
				contiguous = false;
				break;
			}
		}
		if (!contiguous) {
			probe_block++;
			continue;
		}
		first_block >>= (PAGE_SHIFT - blkbits);
		if (page_no) {	/* slot 0 is the header */
			if (first_block < lowest_block)
				lowest_block = first_block;
			if (first_block > highest_block)
				highest_block = first_block;
		}
		nr_extents += TRY(add_swap_extent(sis, page_no, 1, (unsigned long)first_block));
		page_no++;
		probe_block += blocks_per_page;
	}
	if (page_no == 0)
		page_no = 1;
	sis->max_pages = (unsigned int)page_no;
	{
		spin_guard g(&swap_lock);
		sis->highest_free = (unsigned int)page_no - 1;
		sis->good_pages = (unsigned int)page_no - 1;
	}
	*span = highest_block >= lowest_block ? 1 + highest_block - lowest_block : 0;
	if (!list_empty(&sis->extents))
		sis->cursor_extent = list_entry(sis->extents.prev, swap_extent, list);
	return nr_extents;

bad_bmap:
	printk(KERN_ERR "swapon: swapfile has holes\n");
	return -EINVAL;
}

// The first free slot of the table, cleared and marked used; none when the
// table is full.
static swap_info_struct *claim_swap_slot(unsigned int *typep)
{
	spin_guard g(&swap_lock);
	unsigned int type;
	for (type = 0; type < nr_swapfiles; type++)
		if (!(swap_info[type].flags & SWAP_AREA_USED))
			break;
	if (type >= MAX_SWAPFILES)
		return nullptr;
	if (type >= nr_swapfiles)
		nr_swapfiles = type + 1;
	swap_info_struct *p = &swap_info[type];
	memset(p, 0, sizeof(*p));
	INIT_LIST_HEAD(&p->extents);
	p->flags = SWAP_AREA_USED;
	p->next = -1;
	*typep = type;
	return p;
}

// A solid-state device starts its clusters at a random place; one that
// discards is marked so.
static void note_swap_device(swap_info_struct *p)
{
	blkdev_queue *q = bdev_get_queue(p->bdev);
	bool nonrot = q && blk_queue_nonrot(q);
	// A device without discard refuses the first extent: no "D". The
	// discard sleeps, so it runs before swap_lock is taken.
	bool discards = discard_swap(p) == 0;
	spin_guard g(&swap_lock);
	if (nonrot) {
		p->flags |= SWAP_AREA_NONROT;
		if (p->highest_free)
			p->cluster_next = 1 + (random32() % p->highest_free);
	}
	if (discards)
		p->flags |= SWAP_AREA_DISCARDABLE;
}

// Puts the checked area on the priority list, writable, its pages counted.
// The map is published here, under swapon_mutex: /proc/swaps lists the
// areas that have one, and an area still being set up may yet fail and
// close its file without that mutex.
static void enable_swap_area(swap_info_struct *p, unsigned int type, int swap_flags, u16 *swap_map,
			     const char *name, int nr_extents, unsigned long long span)
{
	mutex_guard m(&swapon_mutex);
	spin_guard g(&swap_lock);
	if (swap_flags & 0x8000)
		p->priority = swap_flags & 0x7fff;
	else
		p->priority = --least_priority;
	p->flags |= SWAP_AREA_WRITABLE;
	p->swap_map = swap_map;
	nr_swap_pages += p->good_pages;
	total_swap_pages += p->good_pages;
	printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s\n",
	       p->good_pages << (PAGE_SHIFT - 10), name, p->priority, nr_extents,
	       span << (PAGE_SHIFT - 10), (p->flags & SWAP_AREA_NONROT) ? "SS" : "",
	       (p->flags & SWAP_AREA_DISCARDABLE) ? "D" : "");
	swap_list_insert((int)type);
}

// A regular file's i_mutex is held from the checks to the end only for a
// file (did_down), which the analysis cannot follow.
extern "C" long sys_swapon(const char *specialfile, int swap_flags) __no_lock_analysis
{
	swap_info_struct *p;
	char *name = nullptr;
	file *swap_file = nullptr;
	address_space *mapping;
	inode *ino = nullptr;
	page *pg = nullptr;
	swap_header *header;
	u16 *swap_map = nullptr;
	unsigned int type, last_page = 0;
	unsigned long long span = 0;
	int error, nr_extents = 0, good;
	bool did_down = false, claimed = false;
	bdev *bd = nullptr;
	unsigned int old_block_size = 0;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	p = claim_swap_slot(&type);
	if (!p)
		return -EPERM;

	name = getname(specialfile);
	error = (int)PTR_ERR(name);
	if (IS_ERR(name)) {
		name = nullptr;
		goto bad_swap_2;
	}
	swap_file = filp_open(name, O_RDWR | O_LARGEFILE, 0);
	error = (int)PTR_ERR(swap_file);
	if (IS_ERR(swap_file)) {
		swap_file = nullptr;
		goto bad_swap_2;
	}
	mapping = swap_file->f_mapping;
	ino = mapping->host;
	{
		// Another swap-on failing, or a swapoff, clears its file under
		// swap_lock before closing it.
		spin_guard g(&swap_lock);
		p->swap_file = swap_file;
		error = 0;
		for (unsigned int i = 0; i < nr_swapfiles; i++) {
			swap_info_struct *q = &swap_info[i];
			if (i != type && q->swap_file && mapping == q->swap_file->f_mapping)
				error = -EBUSY;
		}
	}
	if (error)
		goto bad_swap;

	error = -EINVAL;
	if (S_ISBLK(ino->i_mode)) {
		if (swap_claim_bdev(swap_file, &bd, &old_block_size))
			goto bad_swap;
		claimed = true;
		p->bdev = bd;
		p->old_block_size = old_block_size;
	} else if (S_ISREG(ino->i_mode)) {
		p->bdev = ino->i_sb->s_bdev;
		mutex_lock(&ino->i_mutex);
		did_down = true;
		if (IS_SWAPFILE(ino)) {
			error = -EBUSY;
			goto bad_swap;
		}
	} else {
		goto bad_swap;
	}

	if (!mapping->a_ops->readpage) {
		error = -EINVAL;
		goto bad_swap;
	}
	pg = read_mapping_page(mapping, 0, swap_file);
	if (IS_ERR(pg)) {
		error = (int)PTR_ERR(pg);
		pg = nullptr;
		goto bad_swap;
	}
	header = (swap_header *)page_address(pg);

	error = swap_header_check(header, (unsigned long)(i_size_read(ino) >> PAGE_SHIFT), S_ISREG(ino->i_mode),
				  &last_page);
	if (error)
		goto bad_swap;
	p->lowest_free = 1;
	p->cluster_next = 1;
	p->highest_free = last_page - 1;

	swap_map = (u16 *)vzalloc((unsigned long)last_page * sizeof(u16));
	if (!swap_map) {
		error = -ENOMEM;
		goto bad_swap;
	}
	good = swap_map_from_header(header, swap_map, last_page);
	if (good < 0) {
		error = good;
		goto bad_swap;
	}
	p->good_pages = (unsigned int)good;
	p->max_pages = last_page;
	if ((error = swap_cgroup_swapon((int)type, last_page)))
		goto bad_swap;

	nr_extents = setup_swap_extents(p, ino, &span);
	if (nr_extents < 0) {
		error = nr_extents;
		goto bad_swap;
	}
	if (!p->good_pages) {
		printk(KERN_WARNING "Empty swap-file\n");
		error = -EINVAL;
		goto bad_swap;
	}
	if (p->bdev)
		note_swap_device(p);
	enable_swap_area(p, type, swap_flags, swap_map, name, nr_extents, span);
	error = 0;
	if (S_ISREG(ino->i_mode))
		ino->i_flags |= S_SWAPFILE;
	goto out;

bad_swap:
	if (claimed)
		swap_release_bdev(bd, old_block_size);
	destroy_swap_extents(p);
bad_swap_2:
	swap_cgroup_swapoff((int)type);
	spin_lock(&swap_lock);
	p->swap_file = nullptr;
	p->swap_map = nullptr;
	p->flags = 0;
	spin_unlock(&swap_lock);
	vfree(swap_map);
	// The file's last close may free its inode (unlinked meanwhile): what
	// belongs to the inode goes first.
	if (pg) {
		page_cache_release(pg);
		pg = nullptr;
	}
	if (did_down) {
		mutex_unlock(&ino->i_mutex);
		did_down = false;
	}
	if (swap_file)
		filp_close(swap_file, nullptr);
out:
	if (pg)
		page_cache_release(pg);
	if (name)
		putname(name);
	if (did_down)
		mutex_unlock(&ino->i_mutex);
	return error;
}

// ---------------------------------------------------------------------
// Swap-off: every slot in use is read back and put where its users are.

// Installs the page in place of the swap entry, charged to the memory
// group that owned the slot; 1 when replaced, -ENOMEM when the charge fails.
static int unuse_pte(vm_area_struct *vma, pmd_t *pmd, unsigned long addr, swp_entry_t entry, page *pg)
{
	mem_cgroup *memcg = nullptr;
	if (mem_cgroup_try_charge_swapin(vma->vm_mm, pg, GFP_KERNEL, &memcg))
		return -ENOMEM;
	spinlock_t *ptl = pte_lockptr(vma->vm_mm, pmd);
	spin_lock(ptl);
	pte_t *pte = pte_offset_map(pmd, addr);
	int ret = 0;
	if (pte_val(*pte) == pte_val(swp_entry_to_pte(entry))) {
		atomic64_add(1, &vma->vm_mm->anon_rss);
		get_page(pg);
		set_pte(pte, pte_mkold(mk_pte(pg, vma->vm_page_prot)));
		page_add_anon_rmap(pg, vma, addr);
		swap_free(entry);
		// The page is wanted again: keep it off the inactive list.
		activate_page(pg);
		ret = 1;
	}
	spin_unlock(ptl);
	if (ret)
		mem_cgroup_commit_charge_swapin(pg, memcg);
	else
		mem_cgroup_cancel_charge_swapin(memcg);
	return ret;
}

static int unuse_pte_range(vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
			   swp_entry_t entry, page *pg)
{
	pte_t want = swp_entry_to_pte(entry);
	pte_t *pte = pte_offset_map(pmd, addr);
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		// Unlocked glance first; unuse_pte checks again under the lock.
		if (READ_ONCE(pte->pte) == pte_val(want))
			if (int ret = unuse_pte(vma, pmd, addr, entry, pg))
				return ret;
	}
	return 0;
}

static int unuse_vma(vm_area_struct *vma, swp_entry_t entry, page *pg)
{
	unsigned long addr, end;
	if (PageAnon(pg) && pg->mapping) {
		// The page was already mapped once: it can sit at one address.
		addr = page_address_in_vma(pg, vma);
		if (addr == (unsigned long)-EFAULT)
			return 0;
		end = addr + PAGE_SIZE;
	} else {
		addr = vma->vm_start;
		end = vma->vm_end;
	}
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	for (unsigned long next; addr != end; pgd++, addr = next) {
		next = pgd_addr_end(addr, end);
		if (pgd_none_or_clear_bad(pgd))
			continue;
		pud_t *pud = pud_offset(pgd, addr);
		for (unsigned long pnext, a = addr; a != next; pud++, a = pnext) {
			pnext = pud_addr_end(a, next);
			if (pud_none_or_clear_bad(pud))
				continue;
			pmd_t *pmd = pmd_offset(pud, a);
			for (unsigned long mnext, b = a; b != pnext; pmd++, b = mnext) {
				mnext = pmd_addr_end(b, pnext);
				if (pmd_none_or_clear_bad(pmd))
					continue;
				if (int ret = unuse_pte_range(vma, pmd, b, mnext, entry, pg))
					return ret;
			}
		}
	}
	return 0;
}

static int unuse_mm(mm_struct *mm, swp_entry_t entry, page *pg)
{
	if (!down_read_trylock(&mm->mmap_sem)) {
		// Whoever holds it may wait for this page: let go of it.
		activate_page(pg);
		unlock_page(pg);
		down_read(&mm->mmap_sem);
		lock_page(pg);
	}
	int ret = 0;
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma && !(vma->vm_flags & VM_HUGETLB) && (ret = unuse_vma(vma, entry, pg)))
			break;
	}
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : 0;
}

// The next slot in use after prev, wrapping once; 0 when none is left.
static unsigned int find_next_to_unuse(swap_info_struct *si, unsigned int prev)
{
	unsigned int max = si->max_pages, i = prev;
	int count;
	for (;;) {
		if (++i >= max) {
			if (!prev) {
				i = 0;
				break;
			}
			max = prev + 1;
			prev = 0;
			i = 1;
		}
		count = READ_ONCE(si->swap_map[i]);
		if (count && (count & SWAP_COUNT_MASK) != SWAP_MAP_BAD)
			break;
	}
	return i;
}

static int swap_count(u16 ent) { return ent & SWAP_COUNT_MASK; }

static int try_to_unuse(unsigned int type)
{
	swap_info_struct *si = &swap_info[type];
	mm_struct *start_mm = &init_mm;
	unsigned int i = 0;
	int retval = 0;
	bool reset_overflow = false;

	atomic_inc(&init_mm.mm_users);
	while ((i = find_next_to_unuse(si, i)) != 0) {
		if (signal_pending(current)) {
			retval = -EINTR;
			break;
		}
		u16 *swap_map = &si->swap_map[i];
		swp_entry_t entry = swp_entry(type, i);
		page *pg = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		if (!pg) {
			if (!READ_ONCE(*swap_map))
				continue;
			retval = -ENOMEM;
			break;
		}
		if (atomic_read(&start_mm->mm_users) == 1) {
			mmput(start_mm);
			start_mm = &init_mm;
			atomic_inc(&init_mm.mm_users);
		}
		wait_on_page_locked(pg);
		wait_on_page_writeback(pg);
		lock_page(pg);
		wait_on_page_writeback(pg);
		if (!PageUptodate(pg)) {
			// The slot cannot be read: its contents are lost to
			// everyone, so the area must stay.
			unlock_page(pg);
			put_page(pg);
			retval = -EIO;
			break;
		}

		int count = swap_count(READ_ONCE(*swap_map));
		int shmem = 0;
		if (count) {
			if (start_mm == &init_mm)
				shmem = shmem_unuse(entry, pg);
			else
				retval = unuse_mm(start_mm, entry, pg);
		}
		if (swap_count(READ_ONCE(*swap_map)) && !shmem && !retval) {
			bool adopt = swap_count(READ_ONCE(*swap_map)) >= count;
			// The walk goes once round from the old start; a space
			// adopted on the way starts the next slot's walk.
			mm_struct *new_start = start_mm, *prev_mm = start_mm;
			atomic_inc(&new_start->mm_users);
			atomic_inc(&prev_mm->mm_users);
			spin_lock(&mmlist_lock);
			for (list_head *p = &start_mm->mmlist; !retval && !shmem && swap_count(READ_ONCE(*swap_map)) &&
							       (p = p->next) != &start_mm->mmlist;) {
				mm_struct *mm = list_entry(p, mm_struct, mmlist);
				if (!atomic_inc_not_zero(&mm->mm_users))
					continue;
				spin_unlock(&mmlist_lock);
				mmput(prev_mm);
				prev_mm = mm;
				cond_resched();

				int before = swap_count(READ_ONCE(*swap_map));
				if (mm == &init_mm) {
					adopt = true;
					shmem = shmem_unuse(entry, pg);
				} else {
					retval = unuse_mm(mm, entry, pg);
				}
				if (adopt && swap_count(READ_ONCE(*swap_map)) < before) {
					mmput(new_start);
					atomic_inc(&mm->mm_users);
					new_start = mm;
					adopt = false;
				}
				spin_lock(&mmlist_lock);
			}
			spin_unlock(&mmlist_lock);
			mmput(prev_mm);
			mmput(start_mm);
			start_mm = new_start;
		}
		// tmpfs has unlocked and released the page.
		if (shmem > 0)
			continue;
		if (shmem < 0) {
			retval = shmem;
			break;
		}
		if (retval) {
			unlock_page(pg);
			put_page(pg);
			break;
		}

		// Someone else took the page out of the cache: look again later.
		if (!PageSwapCache(pg) || page_private(pg) != entry.val) {
			unlock_page(pg);
			put_page(pg);
			cond_resched();
			continue;
		}
		if (swap_count(READ_ONCE(*swap_map)) == SWAP_MAP_OVERFLOW) {
			// A saturated count can never drop to 0: the cache alone
			// keeps the slot until the page leaves it below.
			spin_lock(&swap_lock);
			*swap_map = SWAP_HAS_CACHE;
			spin_unlock(&swap_lock);
			reset_overflow = true;
		}
		if (swap_count(READ_ONCE(*swap_map)) && PageDirty(pg)) {
			writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			(void)swap_writepage(pg, &wbc);
			lock_page(pg);
			wait_on_page_writeback(pg);
		}
		if (PageSwapCache(pg) && page_private(pg) == entry.val)
			delete_from_swap_cache(pg);
		// Only memory holds the contents now.
		SetPageDirty(pg);
		unlock_page(pg);
		put_page(pg);
		cond_resched();
	}
	mmput(start_mm);
	if (reset_overflow) {
		printk(KERN_WARNING "swapoff: cleared swap entry overflow\n");
		swap_overflow = 0;
	}
	return retval;
}

// No slot in use anywhere: no address space holds swap any more. swap_lock
// held.
static void drain_mmlist(void) __requires(swap_lock)
{
	for (unsigned int i = 0; i < nr_swapfiles; i++)
		if (swap_info[i].inuse_pages)
			return;
	spin_lock(&mmlist_lock);
	list_head *p, *next;
	list_for_each_safe(p, next, &init_mm.mmlist)
		list_del_init(p);
	spin_unlock(&mmlist_lock);
}

extern "C" long sys_swapoff(const char *specialfile)
{
	swap_info_struct *p = nullptr;
	file *swap_file, *victim;
	address_space *mapping;
	char *pathname;
	int type, err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	pathname = getname(specialfile);
	if (IS_ERR(pathname))
		return PTR_ERR(pathname);
	victim = filp_open(pathname, O_RDWR | O_LARGEFILE, 0);
	putname(pathname);
	if (IS_ERR(victim))
		return PTR_ERR(victim);

	mapping = victim->f_mapping;
	spin_lock(&swap_lock);
	for (type = swap_list.head; type >= 0; type = swap_info[type].next) {
		p = &swap_info[type];
		if ((p->flags & SWAP_AREA_WRITABLE) == SWAP_AREA_WRITABLE && p->swap_file->f_mapping == mapping)
			break;
	}
	if (type < 0) {
		spin_unlock(&swap_lock);
		err = -EINVAL;
		goto out;
	}
	// Only the test: the charge it makes is taken back at once.
	if (security_vm_enough_memory((long)p->good_pages)) {
		spin_unlock(&swap_lock);
		err = -ENOMEM;
		goto out;
	}
	vm_unacct_memory((long)p->good_pages);
	swap_list_remove(type);
	nr_swap_pages -= p->good_pages;
	total_swap_pages -= p->good_pages;
	p->flags &= ~SWAP_AREA_WRITABLE;
	spin_unlock(&swap_lock);

	current->flags |= PF_OOM_ORIGIN;
	err = try_to_unuse((unsigned)type);
	current->flags &= ~PF_OOM_ORIGIN;
	if (err) {
		// Back in the list, as it was.
		spin_lock(&swap_lock);
		if (p->priority < 0)
			p->priority = --least_priority;
		swap_list_insert(type);
		nr_swap_pages += p->good_pages;
		total_swap_pages += p->good_pages;
		p->flags |= SWAP_AREA_WRITABLE;
		spin_unlock(&swap_lock);
		goto out;
	}
	// Unplugs in flight still read the extents.
	down_write(&swap_unplug_sem);
	up_write(&swap_unplug_sem);
	destroy_swap_extents(p);
	mutex_lock(&swapon_mutex);
	spin_lock(&swap_lock);
	drain_mmlist();
	p->highest_free = 0;
	while (p->flags >= SWAP_AREA_SCAN_UNIT) {
		spin_unlock(&swap_lock);
		schedule_timeout_uninterruptible(1);
		spin_lock(&swap_lock);
	}
	swap_file = p->swap_file;
	u16 *swap_map;
	swap_map = p->swap_map;
	bdev *bd;
	bd = p->bdev;
	unsigned int old_block_size;
	old_block_size = p->old_block_size;
	p->swap_file = nullptr;
	p->max_pages = 0;
	p->swap_map = nullptr;
	p->flags = 0;
	spin_unlock(&swap_lock);
	mutex_unlock(&swapon_mutex);
	vfree(swap_map);
	swap_cgroup_swapoff((int)type);

	{
		inode *ino = swap_file->f_mapping->host;
		if (S_ISBLK(ino->i_mode)) {
			swap_release_bdev(bd, old_block_size);
		} else {
			mutex_lock(&ino->i_mutex);
			ino->i_flags &= ~S_SWAPFILE;
			mutex_unlock(&ino->i_mutex);
		}
	}
	filp_close(swap_file, nullptr);
	err = 0;
out:
	filp_close(victim, nullptr);
	return err;
}

// ---------------------------------------------------------------------
// /proc/swaps

// The walk holds swapon_mutex from start to stop.
static void *swap_start(seq_file *, loff_t *pos) __acquires(swapon_mutex)
{
	mutex_lock(&swapon_mutex);
	if (!*pos)
		return SEQ_START_TOKEN;
	loff_t l = *pos;
	for (unsigned int i = 0; i < nr_swapfiles; i++) {
		swap_info_struct *si = &swap_info[i];
		if (!(swap_flags_hint(si) & SWAP_AREA_USED) || !si->swap_map)
			continue;
		if (!--l)
			return si;
	}
	return nullptr;
}

static void *swap_next(seq_file *, void *v, loff_t *pos)
{
	unsigned int i = v == SEQ_START_TOKEN ? 0 : (unsigned int)((swap_info_struct *)v - swap_info) + 1;
	++*pos;
	for (; i < nr_swapfiles; i++) {
		swap_info_struct *si = &swap_info[i];
		if (!(swap_flags_hint(si) & SWAP_AREA_USED) || !si->swap_map)
			continue;
		return si;
	}
	return nullptr;
}

static void swap_stop(seq_file *, void *) __releases(swapon_mutex) { mutex_unlock(&swapon_mutex); }

static int swap_show(seq_file *swap, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	swap_info_struct *si = (swap_info_struct *)v;
	unsigned int good, inuse;
	int prio;
	{
		spin_guard g(&swap_lock);
		good = si->good_pages;
		inuse = si->inuse_pages;
		prio = si->priority;
	}
	file *f = si->swap_file;
	int len = seq_path(swap, &f->f_path, " \t\n\\");
	seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(f->f_path.dentry->d_inode->i_mode) ? "partition" : "file\t",
		   good << (PAGE_SHIFT - 10), inuse << (PAGE_SHIFT - 10), prio);
	return 0;
}

static const seq_operations swaps_op = {
	.start = swap_start,
	.stop = swap_stop,
	.next = swap_next,
	.show = swap_show,
};

static int swaps_open(inode *, file *f) { return seq_open(f, &swaps_op); }

static const file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = swaps_open,
	.release = seq_release,
};

static int __init procswaps_init(void)
{
	proc_create("swaps", 0, nullptr, &proc_swaps_operations);
	return 0;
}
__initcall(procswaps_init);

static int __init max_swapfiles_check(void) { return 0; }
late_initcall(max_swapfiles_check);

// The tracer's walk over the areas in priority order, under swap_lock:
// swapoff unlinks an area holding that lock alone. There is no event sink
// here, so nothing is reported per area.
extern "C" void wkr_dump_swap_files(void *unused)
{
	spin_guard g(&swap_lock);
	for (int type = swap_list.head; type >= 0; type = swap_info[type].next)
		barrier();
}
