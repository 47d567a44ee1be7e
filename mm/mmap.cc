// The regions of an address space: lookup, linking, merging, splitting,
// the mmap path, unmapping, the heap, stack growth, special mappings and
// the commit accounting. Every change runs under mmap_sem held for
// writing; lookups need it held for reading.
#include "asm/tlb.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/hugetlb.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/perf_event.h"
#include "vorix/printk.h"
#include "vorix/resource.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/profile.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/vmstat.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

extern "C" {
// The slab cache that regions come from and go back to. mmap_init creates it, so no region can be
// allocated earlier.
kmem_cache *vm_area_cachep;
int sysctl_max_map_count = 65530;
// Chooses the test in __vm_enough_memory: 0 estimates from what could be freed, 1 grants
// everything, and any other value holds the total against a fixed limit.
int sysctl_overcommit_memory = 0;
// Percentage of RAM, huge-page pool excluded, that counts towards the fixed limit.
int sysctl_overcommit_ratio = 50;
// Pages promised so far, over all address spaces. It is charged before the check, so it can
// briefly include requests that are then refused.
atomic_long_t vm_committed_as;

// Indexed by VM_READ|VM_WRITE|VM_EXEC|VM_SHARED: private writable pages
// start read-only, so the first write copies.
const pgprot_t protection_map[16] = {
	__pgprot(0x120), __pgprot(0x8000000000000025UL), __pgprot(0x8000000000000025UL),
	__pgprot(0x8000000000000025UL), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25),
	__pgprot(0x25), __pgprot(0x120), __pgprot(0x8000000000000025UL),
	__pgprot(0x8000000000000027UL), __pgprot(0x8000000000000027UL), __pgprot(0x25),
	__pgprot(0x25), __pgprot(0x27), __pgprot(0x27),
};
}


extern "C" pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	// The four low permission bits index the table directly; other flags are masked off so the
	// index stays within its 16 entries.
	pgprotval_t v = pgprot_val(protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)]);
	if (vm_flags & VM_IO)
		v |= _PAGE_IOMAP;
	return __pgprot(v);
}

// ---- commit accounting ----

static void vm_acct_memory(long pages) { atomic64_add(pages, &vm_committed_as); }
extern "C" void vm_unacct_memory(long pages) { atomic64_add(-pages, &vm_committed_as); }

static long nonneg(long v) { return v < 0 ? 0 : v; }

extern "C" int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charging first means that two racing requests see each other in the total. Every refusal
	// must therefore pass the vm_unacct_memory at the end, while a grant leaves the charge for the
	// caller to give back.
	vm_acct_memory(pages);

	if (sysctl_overcommit_memory == 1)
		return 0;
	if (sysctl_overcommit_memory == 0) {
		long free = nonneg((long)global_page_state(NR_FILE_PAGES)) +
			    nonneg((long)global_page_state(NR_SLAB_RECLAIMABLE)) + vm_free_swap_pages();
		// Without the privilege a 32nd is held back: of 3200 pages, 3100 count, so a request for
		// 3099 passes and one for 3100 does not.
		if (!cap_sys_admin)
			free -= free / 32;
		if (free > pages)
			return 0;
		// Free pages are read only if the reclaimable ones do not suffice, and just the part above
		// the system's reserve is added.
		long n = nonneg((long)global_page_state(NR_FREE_PAGES));
		if (n > (long)totalreserve_pages) {
			n -= (long)totalreserve_pages;
			if (!cap_sys_admin)
				n -= n / 32;
			if (free + n > pages)
				return 0;
		}
	} else {
		long allowed = ((long)totalram_pages - (long)vm_hugetlb_pool_pages()) *
			       sysctl_overcommit_ratio / 100;
		if (!cap_sys_admin)
			allowed -= allowed / 32;
		// Swap is added after the percentage and the holdback, so it counts in full.
		allowed += vm_total_swap_pages();
		// Callers may not hold mmap_sem: a stale count will do here.
		if (mm)
			allowed -= (long)(mm_vm_counts_snapshot(mm).total / 32);
		// Already includes this request, so it is compared with the limit as it stands.
		long committed = atomic64_read(&vm_committed_as);
		if (committed < 0)
			committed = 1;
		if (committed < allowed)
			return 0;
	}
	vm_unacct_memory(pages);
	return -ENOMEM;
}

// Works on references to the counters, so that it serves both holders of mmap_sem for writing and
// stack growth, which holds page_table_lock. Negative pages take a region out again, and must come
// with the same flags and file. A stack counts as such only if it has no file.
static void vm_stat_add(const mm_vm_counts_ref &c, unsigned long flags, file *file, long pages)
{
	if (file) {
		c.shared += pages;
		if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
			c.exec += pages;
	} else if (flags & VM_GROWSDOWN) {
		c.stack += pages;
	}
	if (flags & (VM_IO | VM_RESERVED))
		c.reserved += pages;
}

extern "C" void vm_stat_account(mm_struct *mm, unsigned long flags, file *file, long pages)
	__requires(mm->mmap_sem)
{
	vm_stat_add({mm->total_vm, mm->locked_vm, mm->shared_vm, mm->exec_vm, mm->stack_vm, mm->reserved_vm},
		    flags, file, pages);
}

// Answers whether npages more fit the address-space limit. It reserves nothing, so the caller must
// keep mmap_sem until it has added them to total_vm.
extern "C" int may_expand_vm(mm_struct *mm, unsigned long npages) __requires_shared(mm->mmap_sem)
{
	unsigned long lim = vm_rlimit(RLIMIT_AS);
	if (lim == RLIM_INFINITY)
		return 1;
	return mm->total_vm + npages <= (lim >> PAGE_SHIFT);
}

// ---- lookup ----

extern "C" vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_sem)
{
	if (!mm)
		return nullptr;
	// The last region found is tried first. It answers only if it contains addr; a region merely
	// above addr might not be the nearest one.
	vm_area_struct *vma = mm_mmap_cache_hint(mm);
	if (vma && vma->vm_start <= addr && vma->vm_end > addr)
		return vma;

	vm_area_struct *found = nullptr;
	rb_tree_node *node = mm->mm_rb.rb_node;
	while (node) {
		vm_area_struct *v = rb_entry(node, vm_area_struct, vm_rb);
		// Every region ending above addr is a candidate, and going left looks for a lower one.
		// With regions 1000-3000 and 5000-6000, address 4000 gives the second, so callers must
		// compare vm_start themselves.
		if (v->vm_end > addr) {
			found = v;
			if (v->vm_start <= addr)
				break;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	if (found)
		mm_set_mmap_cache_hint(mm, found);
	return found;
}

extern "C" vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
	__requires_shared(mm->mmap_sem)
{
	vm_area_struct *prev = nullptr;
	if (!mm) {
		*pprev = nullptr;
		return nullptr;
	}
	rb_tree_node *node = mm->mm_rb.rb_node;
	while (node) {
		vm_area_struct *v = rb_entry(node, vm_area_struct, vm_rb);
		if (addr < v->vm_end) {
			// A region containing addr ends the descent; prev is
			// then its list predecessor.
			if (addr >= v->vm_start) {
				*pprev = v->vm_prev;
				return v;
			}
			node = node->rb_left;
		} else {
			// The last node where the descent turned right is the highest region ending at or
			// below addr.
			prev = v;
			node = node->rb_right;
		}
	}
	*pprev = prev;
	// Nothing contains addr, so the answer is whatever follows prev, or the first region if none
	// lies below.
	return prev ? prev->vm_next : mm->mmap;
}

// The insertion point of [addr, end): the region containing or following
// addr (returned), the region before it, and the tree link and parent.
static vm_area_struct *find_vma_prepare(mm_struct *mm, unsigned long addr, vm_area_struct **pprev,
					rb_tree_node ***rb_link, rb_tree_node **rb_parent)
{
	vm_area_struct *vma = nullptr;
	rb_tree_node **link = &mm->mm_rb.rb_node;
	rb_tree_node *parent = nullptr, *rb_prev = nullptr;

	while (*link) {
		parent = *link;
		vm_area_struct *v = rb_entry(parent, vm_area_struct, vm_rb);
		if (v->vm_end > addr) {
			vma = v;
			// When a region contains addr, the link returned is the one leading to that region,
			// not an empty slot. Callers must clear the overlap and search again before they link
			// anything there.
			if (v->vm_start <= addr)
				break;
			link = &parent->rb_left;
		} else {
			rb_prev = parent;
			link = &parent->rb_right;
		}
	}
	*pprev = rb_prev ? rb_entry(rb_prev, vm_area_struct, vm_rb) : nullptr;
	*rb_link = link;
	*rb_parent = parent;
	return vma;
}

// ---- linking ----

static void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
			    rb_tree_node *rb_parent) __requires(mm->mmap_sem)
{
	vm_area_struct *next;
	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		// With nothing before it the new region is the lowest, so its parent in the tree is the
		// region that follows it.
		next = rb_parent ? rb_entry(rb_parent, vm_area_struct, vm_rb) : nullptr;
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

static void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rb_tree_node **rb_link,
			  rb_tree_node *rb_parent)
{
	// The link must come from a find_vma_prepare with no change to the tree since, or the node is
	// hung in the wrong place.
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	rb_insert_color(&vma->vm_rb, &mm->mm_rb);
}

// Files the region of a file with the file's mapping.
static void __vma_link_file(vm_area_struct *vma, address_space *mapping) __requires(mapping->i_mmap_lock)
{
	file *f = vma->vm_file;
	// The count goes down by one for each region that denies writing; __remove_shared_vm_struct
	// gives it back.
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_dec(&f->f_path.dentry->d_inode->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		mapping->i_mmap_writable++;
	if (unlikely(vma->vm_flags & VM_NONLINEAR)) {
		// A nonlinear region has no fixed relation between address and file offset, so it is kept
		// on a plain list and not in the tree sorted by offset.
		vma->shared.vm_set.parent = nullptr;
		list_add_tail(&vma->shared.vm_set.list, &mapping->i_mmap_nonlinear);
	} else {
		vma_prio_tree_insert(vma, &mapping->i_mmap);
	}
}

static void __vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
		       rb_tree_node **rb_link, rb_tree_node *rb_parent) __requires(mm->mmap_sem)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
	__anon_vma_link(vma);
}

// The file's and the anonymous record's locks are taken only when the
// region has them, which the analysis cannot follow.
extern "C" void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
			 rb_tree_node **rb_link, rb_tree_node *rb_parent) __no_lock_analysis
{
	address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	if (mapping) {
		// The file's lock comes before the anon record's, here and in vma_adjust; taking them the
		// other way round could deadlock. Both are held while the region becomes visible, so a
		// reverse-mapping walk does not meet it half linked.
		spin_lock(&mapping->i_mmap_lock);
		vma->vm_truncate_count = mapping->truncate_count;
	}
	anon_vma *av = vma->anon_vma;
	if (av)
		spin_lock(&av->lock);

	__vma_link(mm, vma, prev, rb_link, rb_parent);
	if (mapping)
		__vma_link_file(vma, mapping);

	if (av)
		spin_unlock(&av->lock);
	if (mapping)
		spin_unlock(&mapping->i_mmap_lock);
	mm->map_count++;
}

// Links vma into list and tree only (the region is new and not yet
// visible to reverse mapping); used by split and copies.
static void __insert_vm_struct(mm_struct *mm, vm_area_struct *vma) __requires(mm->mmap_sem)
{
	vm_area_struct *prev;
	rb_tree_node **rb_link, *rb_parent;
	// The caller must already have made room, as vma_adjust does by shrinking the old region
	// before it inserts the new one. An overlap here stops the kernel.
	vm_area_struct *next = find_vma_prepare(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	BUG_ON(next && next->vm_start < vma->vm_end);
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

// Undoes __vma_link_file step by step. The flags must still be those the region was filed with, or
// the wrong counter or structure is touched.
static void __remove_shared_vm_struct(vm_area_struct *vma, file *f, address_space *mapping)
	__requires(mapping->i_mmap_lock)
{
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_inc(&f->f_path.dentry->d_inode->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		mapping->i_mmap_writable--;
	if (unlikely(vma->vm_flags & VM_NONLINEAR))
		list_del_init(&vma->shared.vm_set.list);
	else
		vma_prio_tree_remove(vma, &mapping->i_mmap);
}

extern "C" void unlink_file_vma(vm_area_struct *vma)
{
	file *f = vma->vm_file;
	if (!f)
		return;
	address_space *mapping = f->f_mapping;
	spin_lock(&mapping->i_mmap_lock);
	__remove_shared_vm_struct(vma, f, mapping);
	spin_unlock(&mapping->i_mmap_lock);
}

// Beside the region's open and close: its mm is written or dead.
static void vma_get_file(vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	get_file(vma->vm_file);
	vma_op_mm_held(vma);
	if (vma->vm_flags & VM_EXECUTABLE)
		added_exe_file_vma(vma->vm_mm);
}

static void vma_put_file(vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	// Dropping the region's reference may be the last one, so f must not be used afterwards unless
	// the caller holds its own.
	fput(vma->vm_file);
	vma_op_mm_held(vma);
	if (vma->vm_flags & VM_EXECUTABLE)
		removed_exe_file_vma(vma->vm_mm);
}

extern "C" vm_area_struct *remove_vma(vm_area_struct *vma)
{
	// Read before the region is freed, so that a caller can walk and free a detached run with the
	// return value.
	vm_area_struct *next = vma->vm_next;
	might_sleep();
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	vma_put_file(vma);
	kmem_cache_free(vm_area_cachep, vma);
	return next;
}

// ---- adjusting, merging, splitting ----

// Locks the file and anonymous record only when the region has them,
// which the analysis cannot follow.
extern "C" void vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end,
			   unsigned long pgoff, vm_area_struct *insert) __no_lock_analysis
{
	// Gives vma new bounds and offset in one step under the locks that reverse mapping uses. With
	// insert, vma gives up a part to that new region; without it, a changed end moves the border
	// with next or swallows next entirely. The caller works out pgoff to match start.
	mm_struct *mm = vma->vm_mm;
	vm_area_struct *next;
	vm_area_struct *importer;
	address_space *mapping;
	prio_tree_root *root;
	anon_vma *av;
	file *f;
	long adjust_next;
	int remove_next;
	bool second_pass = false;

// Everything is worked out afresh on the second pass, because next was freed and end was cut back
// to its end.
again:
	next = vma->vm_next;
	importer = nullptr;
	mapping = nullptr;
	root = nullptr;
	av = nullptr;
	f = vma->vm_file;
	adjust_next = 0;
	remove_next = 0;

	if (next && !insert) {
		// The second pass of the mprotect case that swallows two
		// regions takes the next one whole as well.
		if (end >= next->vm_end || second_pass) {
			// vma swallows next (and, for the mprotect case, the one
			// after it).
			remove_next = 1 + (end > next->vm_end);
			end = next->vm_end;
			av = next->anon_vma;
			importer = vma;
		} else if (end > next->vm_start) {
			// The border moves up into next: if next covers 3000-6000 and end is 4000, adjust_next
			// is 1 page and next then starts at 4000.
			adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
			av = next->anon_vma;
			importer = vma;
		} else if (end < vma->vm_end) {
			// The border moves down: if vma ends at 4000 and end is 3000, adjust_next is -1, so
			// next starts at 3000 and takes over the page.
			adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
			av = next->anon_vma;
			importer = next;
		}
	}

	if (f) {
		mapping = f->f_mapping;
		if (!(vma->vm_flags & VM_NONLINEAR))
			root = &mapping->i_mmap;
		spin_lock(&mapping->i_mmap_lock);
		// The two regions had been truncated to different points, so the one gaining pages forgets
		// its mark and is looked at again in full.
		if (importer && vma->vm_truncate_count != next->vm_truncate_count)
			importer->vm_truncate_count = 0;
		if (insert) {
			insert->vm_truncate_count = vma->vm_truncate_count;
			__vma_link_file(insert, mapping);
		}
	}

	// The anon record to lock: vma's when the work inserts, imports or
	// moves vm_start; next's when only next changes.
	if (vma->anon_vma && (insert || importer || start != vma->vm_start))
		av = vma->anon_vma;
	if (av) {
		spin_lock(&av->lock);
		// The region taking over pages needs the record they belong to, or reverse mapping would
		// no longer find them through it.
		if (importer && !importer->anon_vma) {
			importer->anon_vma = av;
			__anon_vma_link(importer);
		}
	}

	// The tree is ordered by offset and size, so a region must be out of it while they change and
	// go back in afterwards.
	if (root) {
		vma_prio_tree_remove(vma, root);
		if (adjust_next)
			vma_prio_tree_remove(next, root);
	}

	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	if (adjust_next) {
		// A negative adjust_next wraps as unsigned, and the addition then moves the start and
		// offset down as intended.
		next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
		next->vm_pgoff += (unsigned long)adjust_next;
	}

	if (root) {
		if (adjust_next)
			vma_prio_tree_insert(next, root);
		vma_prio_tree_insert(vma, root);
	}

	if (remove_next) {
		// next is swallowed: off the list and the tree.
		vma->vm_next = next->vm_next;
		if (next->vm_next)
			next->vm_next->vm_prev = vma;
		rb_erase(&next->vm_rb, &mm->mm_rb);
		// The lookup hint must not keep pointing at a region that is about to be freed.
		if (mm->mmap_cache == next)
			mm->mmap_cache = vma;
		if (f)
			__remove_shared_vm_struct(next, f, mapping);
		// Before the record's lock goes: a reverse-mapping walk holding
		// it may be on its way through next.
		if (next->anon_vma)
			__anon_vma_merge(vma, next);
	} else if (insert) {
		__insert_vm_struct(mm, insert);
	}

	if (av)
		spin_unlock(&av->lock);
	if (mapping)
		spin_unlock(&mapping->i_mmap_lock);

	// Done after the spinlocks are dropped, since fput may sleep. The regions merged as two are
	// now one, so one file reference and one map_count go.
	if (remove_next) {
		vma_put_file(next);
		mm->map_count--;
		kmem_cache_free(vm_area_cachep, next);
		// end reached past the first next, so the one after it has to go as well. The second pass
		// sees end below that region's end and relies on second_pass to take it whole.
		if (remove_next == 2) {
			second_pass = true;
			goto again;
		}
	}
}

// Flags equal but for VM_CAN_NONLINEAR, the same file, no close operation.
static bool is_mergeable_vma(vm_area_struct *vma, file *f, unsigned long vm_flags)
{
	if ((vma->vm_flags ^ vm_flags) & ~VM_CAN_NONLINEAR)
		return false;
	if (vma->vm_file != f)
		return false;
	if (vma->vm_ops && vma->vm_ops->close)
		return false;
	return true;
}

// A region without a record takes on its neighbour's; two different records cannot be joined here.
static bool is_mergeable_anon_vma(anon_vma *a, anon_vma *b) { return !a || !b || a == b; }

// May [.., vm_pgoff) be prepended to vma?
static bool can_vma_merge_before(vm_area_struct *vma, unsigned long vm_flags, anon_vma *av, file *f,
				 unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(av, vma->anon_vma) &&
	       vma->vm_pgoff == vm_pgoff;
}

static bool can_vma_merge_after(vm_area_struct *vma, unsigned long vm_flags, anon_vma *av, file *f,
				unsigned long vm_pgoff)
{
	// The offsets must run on: a region at offset 10 with 4 pages takes only a range starting at
	// offset 14, since one region has one linear mapping.
	return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(av, vma->anon_vma) &&
	       vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

extern "C" vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr,
				     unsigned long end, unsigned long vm_flags, anon_vma *av,
				     file *f, unsigned long pgoff)
{
	// Tries to cover [addr, end) by stretching a neighbour instead of adding a region, and returns
	// the region now covering it, or null if nothing was changed. It serves both an empty range
	// and a part of an existing region whose flags are to change. On success, neighbouring regions
	// may have been freed, so pointers the caller holds to them are stale.
	unsigned long pglen = (end - addr) >> PAGE_SHIFT;

	if (vm_flags & VM_SPECIAL)
		return nullptr;

	vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	// area keeps the region after prev, even when next moves on because the range takes up all of
	// that region.
	vm_area_struct *area = next;
	if (next && next->vm_end == end)	/* the range replaces next */
		next = next->vm_next;

	// The range continues prev. If it also meets next, and prev and next themselves agree on their
	// anon record, all three become one; otherwise prev just grows to end.
	if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, av, f, pgoff)) {
		if (next && end == next->vm_start &&
		    can_vma_merge_before(next, vm_flags, av, f, pgoff + pglen) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma)) {
			vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
		} else {
			vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
		}
		return prev;
	}

	if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, av, f, pgoff + pglen)) {
		// The range is the tail of prev with new flags: prev shrinks to addr and next, which is
		// area here, grows down over it. In the other case area is stretched from addr to next's
		// end, its offset pglen before next's.
		if (prev && addr < prev->vm_end)	/* the mprotect case */
			vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
		else
			vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
		return area;
	}
	return nullptr;
}

// Flags that may differ between regions sharing an anon record.
static bool anon_compatible(vm_area_struct *a, vm_area_struct *b)
{
	return !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC | VM_CAN_NONLINEAR)) &&
	       a->vm_file == b->vm_file && !(b->vm_ops && b->vm_ops->close);
}

extern "C" anon_vma *find_mergeable_anon_vma(vm_area_struct *vma) __requires_shared(vma->vm_mm->mmap_sem)
{
	// Looks for a neighbour whose record vma can share, so that the two can still merge if a later
	// permission change makes their flags equal. The offsets must run on across the border, as for
	// a merge.
	vm_area_struct *near = vma->vm_next;
	if (near && near->anon_vma && vma->vm_end == near->vm_start && anon_compatible(vma, near) &&
	    vma->vm_pgoff + vma_pages(vma) == near->vm_pgoff)
		return near->anon_vma;

	vm_area_struct *prev;
	BUG_ON(find_vma_prev(vma->vm_mm, vma->vm_start, &prev) != vma);
	near = prev;
	if (near && near->anon_vma && near->vm_end == vma->vm_start && anon_compatible(vma, near) &&
	    near->vm_pgoff + vma_pages(near) == vma->vm_pgoff)
		return near->anon_vma;
	return nullptr;
}

extern "C" int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
	__requires(mm->mmap_sem)
{
	// A huge page cannot belong to two regions, so the cut must fall on a huge-page border.
	if ((vma->vm_flags & VM_HUGETLB) && (addr & (vm_huge_page_size(vma) - 1)))
		return -EINVAL;
	// Checked before anything is allocated, as a split adds one region.
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;

	vm_area_struct *nw = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!nw)
		return -ENOMEM;
	*nw = *vma;
	// The copy starts out equal to vma, and just the end facing the cut is moved. Cutting
	// 1000-5000 at 3000 gives nw 1000-3000 with new_below, else 3000-5000 with its offset 2 pages
	// further on.
	if (new_below) {
		nw->vm_end = addr;
	} else {
		nw->vm_start = addr;
		nw->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	// The copy holds the file in its own right and the driver is told of it, both before
	// vma_adjust makes it reachable.
	vma_get_file(nw);
	if (nw->vm_ops && nw->vm_ops->open)
		nw->vm_ops->open(nw);

	// Shrinks vma and inserts nw in one step under the locks. With new_below, nw still starts at
	// vma's old start, which is what gives vma's new offset.
	if (new_below)
		vma_adjust(vma, addr, vma->vm_end,
			   vma->vm_pgoff + ((addr - nw->vm_start) >> PAGE_SHIFT), nw);
	else
		vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, nw);
	return 0;
}

// Isolates [start, end) for a change of flags, by merging if possible and otherwise by splitting
// at whichever ends are not borders yet. After a merge *vmap is the merged region. The caller
// still sets the flags, and a failed second split leaves the first in place.
int vma_merge_or_split(mm_struct *mm, vm_area_struct **prev, vm_area_struct **vmap,
		       unsigned long start, unsigned long end, unsigned long flags) __requires(mm->mmap_sem)
{
	vm_area_struct *vma = *vmap;
	unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	vm_area_struct *merged = vma_merge(mm, *prev, start, end, flags, vma->anon_vma, vma->vm_file, pgoff);
	if (merged) {
		*vmap = merged;
		return 0;
	}
	*prev = vma;
	if (start != vma->vm_start) {
		TRY(split_vma(mm, vma, start, 1));
	}
	if (end != vma->vm_end) {
		TRY(split_vma(mm, vma, end, 0));
	}
	return 0;
}

// ---- the free-range search ----

extern "C" unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	unsigned long task_size = mm && mm->task_size ? mm->task_size : TASK_SIZE_64;

	if (len > task_size)
		return (unsigned long)-ENOMEM;
	unsigned long (*get_area)(file *, unsigned long, unsigned long, unsigned long, unsigned long) =
		mm ? mm->get_unmapped_area : nullptr;
	// A file's own search takes precedence over the address space's, for instance to meet
	// alignment needs of its device.
	if (f && f->f_op && f->f_op->get_unmapped_area)
		get_area = f->f_op->get_unmapped_area;
	if (!get_area)
		get_area = arch_get_unmapped_area;
	addr = get_area(f, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	// Whatever the search returned is checked again. Comparing with task_size - len avoids the
	// overflow addr + len could have; len was checked against task_size above.
	if (addr > task_size - len)
		return (unsigned long)-ENOMEM;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	return addr;
}

// ---- creating regions ----

extern "C" int vma_wants_writenotify(vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	// Decides whether the first write to a clean page should fault, so that it is noticed. Private
	// or unwritable regions already start without the write bit.
	if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return 0;
	if (vma->vm_ops && vma->vm_ops->page_mkwrite)
		return 1;
	// A driver that chose its own protection keeps it.
	if (pgprot_val(vma->vm_page_prot) != pgprot_val(vm_get_page_prot(vm_flags)))
		return 0;
	if (vm_flags & (VM_PFNMAP | VM_INSERTPAGE))
		return 0;
	return vma->vm_file && vm_mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

static bool is_hugetlb_file(file *f) { return f && vm_is_file_hugepages(f); }

// Private writable mappings are charged against the commit limit.
static bool accountable_mapping(file *f, unsigned long vm_flags)
{
	if (is_hugetlb_file(f))
		return false;
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

extern "C" unsigned long mmap_region(file *f, unsigned long addr, unsigned long len,
				     unsigned long flags, unsigned long vm_flags, unsigned long pgoff)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	vm_area_struct *vma, *prev;
	rb_tree_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	int correct_wcount = 0;
	int error;
	inode *ino = f ? f->f_path.dentry->d_inode : nullptr;

	// Clear whatever the range overlaps.
	for (;;) {
		// Repeated because an unmap changes the tree; the pass that finds no overlap also leaves
		// the link and prev valid for what follows.
		vma = find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
		if (!vma || vma->vm_start >= addr + len)
			break;
		if (do_munmap(mm, addr, len))
			return (unsigned long)-ENOMEM;
	}

	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;

	if (flags & MAP_NORESERVE) {
		// Under strict accounting the request not to reserve is ignored, except for huge pages,
		// which are not charged here.
		if (sysctl_overcommit_memory != 2)
			vm_flags |= VM_NORESERVE;
		if (is_hugetlb_file(f))
			vm_flags |= VM_NORESERVE;
	}
	if (accountable_mapping(f, vm_flags)) {
		// From here until the region stands, every way out must give the charge back. VM_ACCOUNT
		// records it in the region, so that unmapping returns it.
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return (unsigned long)-ENOMEM;
		vm_flags |= VM_ACCOUNT;
	}

	// With a merge there is no new region and the driver's mmap is not called; the file reference
	// of the existing region serves.
	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
	if (vma)
		goto out;

	vma = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;
	INIT_LIST_HEAD(&vma->anon_vma_node);

	if (f) {
		error = -EINVAL;
		if (vm_flags & VM_GROWSDOWN)
			goto free_vma;
		if (vm_flags & VM_DENYWRITE) {
			// Denies writing while the driver's mmap runs. Linking the region takes a lasting
			// denial, and this temporary one is then given back.
			error = deny_write_access(f);
			if (error)
				goto free_vma;
			correct_wcount = 1;
		}
		vma->vm_file = f;
		// The region's own reference, separate from the caller's, which the caller still drops.
		get_file(f);
		error = f->f_op->mmap(f, vma);
		if (error)
			goto unmap_and_free_vma;
		if (vm_flags & VM_EXECUTABLE)
			added_exe_file_vma(mm);
		// The driver may have moved the region or changed its flags.
		addr = vma->vm_start;
		pgoff = vma->vm_pgoff;
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	}

	// The private protection for the same permissions lacks the write bit, so the first store to a
	// page faults.
	if (vma_wants_writenotify(vma))
		vma->vm_page_prot = vm_get_page_prot(vm_flags & ~VM_SHARED);

	// The driver's mmap may have moved the region: find the link again.
	find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
	vma_link(mm, vma, prev, rb_link, rb_parent);
	f = vma->vm_file;
	if (correct_wcount)
		atomic_inc(&ino->i_writecount);

out:
	perf_event_mmap(vma);
	// The page count is added after merging and linking alike, as neither of them touches
	// total_vm.
	mm->total_vm += len >> PAGE_SHIFT;
	vm_stat_account(mm, vm_flags, f, (long)(len >> PAGE_SHIFT));
	if (vm_flags & VM_LOCKED) {
		long nr = mlock_vma_pages_range(vma, addr, addr + len);
		if (nr < 0)
			return (unsigned long)nr;
		// nr counts pages that could not be locked: 0 adds the whole length, and the full length
		// adds nothing.
		mm->locked_vm += (len >> PAGE_SHIFT) - (unsigned long)nr;
	} else if ((flags & MAP_POPULATE) && !(flags & MAP_NONBLOCK)) {
		// Populating is a hint: the mapping stands without it.
		(void)make_pages_present(addr, addr + len);
	}
	return addr;

unmap_and_free_vma:
	if (correct_wcount)
		atomic_inc(&ino->i_writecount);
	// Cleared so that undoing the driver's work treats the region as one without a file. It was
	// never linked, so it has no place in the file's structures to leave.
	vma->vm_file = nullptr;
	fput(f);
	// Undo whatever the driver mapped; this also returns the charge.
	unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
	// The unmap returned the charge because the region carries VM_ACCOUNT; giving it back again
	// below would count it twice.
	charged = 0;
free_vma:
	kmem_cache_free(vm_area_cachep, vma);
unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)error;
}

static bool mount_noexec(file *f)
{
	return f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNT_NOEXEC);
}

static inline bool page_cache_offsets(file *f)
{
	umode_t mode = f->f_path.dentry->d_inode->i_mode;
	return S_ISREG(mode) || S_ISBLK(mode);
}

extern "C" unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len,
				       unsigned long prot, unsigned long flags, unsigned long pgoff)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	// Kept as asked for, so that the security hook can tell it from the permissions after the
	// personality has added execution.
	unsigned long reqprot = prot;

	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		if (!(f && mount_noexec(f)))
			prot |= PROT_EXEC;
	if (!len)
		return (unsigned long)-EINVAL;
	// Without MAP_FIXED the address is only a hint: it is rounded down to a page and lifted above
	// the lowest allowed address. Zero stays zero and leaves the choice open.
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	// A length close to the top of the range rounds up past it to zero.
	if (!len)
		return (unsigned long)-ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return (unsigned long)-EOVERFLOW;
	// Every byte of a page-cache mapping has a position a file can have;
	// devices with their own mmap (/dev/kmem) take addresses as offsets.
	if (f && page_cache_offsets(f) &&
	    pgoff + (len >> PAGE_SHIFT) > (unsigned long)(MAX_LFS_FILESIZE >> PAGE_SHIFT))
		return (unsigned long)-EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return (unsigned long)-ENOMEM;

	addr = get_unmapped_area(f, addr, len, pgoff, flags);
	// Negative error codes are not page aligned, so this one test tells them from an address.
	if (addr & ~PAGE_MASK)
		return addr;

	unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
				 (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_LOCKED)) |
				 mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	// The bits are equal by value, which lets prot and flags be ORed into vm_flags without
	// translation.
	static_assert(PROT_READ == VM_READ && PROT_WRITE == VM_WRITE && PROT_EXEC == VM_EXEC);
	static_assert(MAP_GROWSDOWN == VM_GROWSDOWN && MAP_DENYWRITE == VM_DENYWRITE &&
		      MAP_EXECUTABLE == VM_EXECUTABLE && MAP_LOCKED == VM_LOCKED);

	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return (unsigned long)-EPERM;
	// Also reached without MAP_LOCKED when mlockall has put VM_LOCKED into def_flags.
	if (vm_flags & VM_LOCKED) {
		unsigned long lim = vm_rlimit(RLIMIT_MEMLOCK);
		if (lim != RLIM_INFINITY && mm->locked_vm + (len >> PAGE_SHIFT) > (lim >> PAGE_SHIFT) &&
		    !capable(CAP_IPC_LOCK))
			return (unsigned long)-EAGAIN;
	}

	if (f) {
		inode *ino = f->f_path.dentry->d_inode;
		// One read: a forced read-only remount dropping FMODE_WRITE between
		// the checks would leave a writable shared request private.
		unsigned int fmode = file_mode_hint(f);
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if ((prot & PROT_WRITE) && !(fmode & FMODE_WRITE))
				return (unsigned long)-EACCES;
			if (IS_APPEND(ino) && (fmode & FMODE_WRITE))
				return (unsigned long)-EACCES;
			if (vm_mandatory_locked(ino))
				return (unsigned long)-EAGAIN;
			// Sharing a file not opened for writing ends up without VM_SHARED, so it is handled
			// like a private mapping that cannot become writable; VM_MAYSHARE still shows what was
			// asked.
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(fmode & FMODE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(fmode & FMODE_READ))
				return (unsigned long)-EACCES;
			if (mount_noexec(f)) {
				if (vm_flags & VM_EXEC)
					return (unsigned long)-EPERM;
				// mprotect must not be able to add execution later either.
				vm_flags &= ~VM_MAYEXEC;
			}
			if (!f->f_op || !f->f_op->mmap)
				return (unsigned long)-ENODEV;
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_PRIVATE:
			// Private anonymous memory is numbered by its address, so neighbouring regions have
			// offsets that run on and can merge. With 4 KiB pages, address 0x5000 gets offset 5.
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	}

	int error = security_file_mmap(f, reqprot, prot, flags, addr, 0);
	if (error)
		return (unsigned long)error;
	return mmap_region(f, addr, len, flags, vm_flags, pgoff);
}

// ---- unmapping ----

extern "C" void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
			     unsigned long start, unsigned long end)
{
	// The regions must be off the list already, or not on it yet, so that what follows prev is the
	// first region that stays.
	vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	mmu_gather tlb;
	unsigned long nr_accounted = 0;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, 0);
	update_hiwater_rss(mm);
	// Pages go before page tables, and the charge of the regions' accounted pages is collected on
	// the way.
	unmap_vmas(&tlb, vma, start, end, &nr_accounted, nullptr);
	vm_unacct_memory((long)nr_accounted);
	// Tables are freed only between the neighbours that remain, as a table page at the edge may
	// serve them too. A ceiling of 0 means there is no region above.
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

// Takes [vma .. end) off the list and tree; the run keeps its own links.
static void detach_vmas_to_be_unmapped(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev,
				       unsigned long end) __requires(mm->mmap_sem)
{
	vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	vm_area_struct *tail_vma = nullptr;

	vma->vm_prev = nullptr;
	do {
		rb_erase(&vma->vm_rb, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma)
		vma->vm_prev = prev;
	// Ends the detached run with null, which is where unmap_region and remove_vma_list stop.
	tail_vma->vm_next = nullptr;

	unsigned long addr;
	// Tells the free-range search about the hole: a search from below gets its lower edge, any
	// other its upper edge.
	if (mm->unmap_area == arch_unmap_area)
		addr = prev ? prev->vm_end : mm->mmap_base;
	else
		addr = vma ? vma->vm_start : mm->mmap_base;
	if (mm->unmap_area)
		mm->unmap_area(mm, addr);
	// The hint may be one of the regions just taken off.
	mm->mmap_cache = nullptr;
}

static void remove_vma_list(mm_struct *mm, vm_area_struct *vma) __requires(mm->mmap_sem)
{
	update_hiwater_vm(mm);
	do {
		long nrpages = (long)vma_pages(vma);
		mm->total_vm -= (unsigned long)nrpages;
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
}

extern "C" int do_munmap(mm_struct *mm, unsigned long start, size_t len) __requires(mm->mmap_sem)
{
	unsigned long task_size = mm->task_size ? mm->task_size : TASK_SIZE_64;

	// Written without start + len, which could wrap.
	if (start > task_size || len > task_size - start)
		return -EINVAL;
	return __do_munmap(mm, start, len);
}

extern "C" int __do_munmap(mm_struct *mm, unsigned long start, size_t len) __requires(mm->mmap_sem)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (len == 0)
		return -EINVAL;

	vm_area_struct *prev;
	vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (!vma)
		return 0;
	unsigned long end = start + len;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		// The new region is the upper piece, so vma keeps what lies below start and becomes prev.
		TRY(split_vma(mm, vma, start, 0));
		prev = vma;
	}
	vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		// Here the new region is the lower piece, which is to go, and last keeps what lies from
		// end on. If this fails the first split stays, which leaves the memory mapped as before.
		TRY(split_vma(mm, last, end, 1));
	}
	// Looked up anew, because either split may have put a new region at the start of the range.
	vma = prev ? prev->vm_next : mm->mmap;

	// Unlocked while the pages are still mapped, as the walk finds them through the page tables.
	if (mm->locked_vm) {
		for (vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
			if (tmp->vm_flags & VM_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_pages_all(tmp);
			}
		}
	}

	// The order matters: off the list first, so no lookup finds the regions and unmap_region sees
	// the neighbours that remain; then the pages and tables; and last the regions, which both
	// steps still read.
	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

extern "C" long sys_munmap(unsigned long addr, size_t len)
{
	mm_struct *mm = current_mm();
	profile_munmap(addr);
	down_write(&mm->mmap_sem);
	int ret = do_munmap(mm, addr, len);
	up_write(&mm->mmap_sem);
	return ret;
}

// ---- the heap ----

extern "C" unsigned long do_brk(unsigned long addr, unsigned long len) __requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	vm_area_struct *vma, *prev;
	rb_tree_node **rb_link, *rb_parent;
	unsigned long pgoff = addr >> PAGE_SHIFT;

	len = PAGE_ALIGN(len);
	if (!len)
		return addr;
	int error = security_file_mmap(nullptr, 0, 0, 0, addr, 1);
	if (error)
		return (unsigned long)error;

	unsigned long flags = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;

	// An int is enough, since only the bits below a page are tested: an aligned address leaves
	// none, and an error such as -ENOMEM keeps its value.
	error = (int)get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (error & ~PAGE_MASK)
		return (unsigned long)(long)error;

	if (mm->def_flags & VM_LOCKED) {
		unsigned long lim = vm_rlimit(RLIMIT_MEMLOCK);
		if (lim != RLIM_INFINITY && mm->locked_vm + (len >> PAGE_SHIFT) > (lim >> PAGE_SHIFT) &&
		    !capable(CAP_IPC_LOCK))
			return (unsigned long)-EAGAIN;
	}

	for (;;) {
		vma = find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
		if (!vma || vma->vm_start >= addr + len)
			break;
		if (do_munmap(mm, addr, len))
			return (unsigned long)-ENOMEM;
	}

	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return (unsigned long)-ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
		return (unsigned long)-ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff);
	if (!vma) {
		vma = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
		if (!vma) {
			// The charge was made before the merge was tried, so it must be returned when no
			// region can be had.
			vm_unacct_memory((long)(len >> PAGE_SHIFT));
			return (unsigned long)-ENOMEM;
		}
		vma->vm_mm = mm;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = pgoff;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		INIT_LIST_HEAD(&vma->anon_vma_node);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	mm->total_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED) {
		// Nonzero means the pages could not be locked, and then they are not counted.
		if (!mlock_vma_pages_range(vma, addr, addr + len))
			mm->locked_vm += len >> PAGE_SHIFT;
	}
	return addr;
}

extern "C" unsigned long sys_brk(unsigned long brk)
{
	mm_struct *mm = current_mm();

	rwsem_write_guard g(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	// Failure is reported by returning the unchanged break and never an error code, so callers
	// compare the result with what they asked for.
	if (brk < mm->start_brk)
		return mm->brk;

	unsigned long rlim = vm_rlimit(RLIMIT_DATA);
	// The limit covers the program's initialised data together with the heap.
	if (rlim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim)
		return mm->brk;

	unsigned long newbrk = PAGE_ALIGN(brk);
	unsigned long oldbrk = PAGE_ALIGN(mm->brk);
	// A move within one page changes only the recorded break: with 4 KiB pages, 0x5100 to 0x5f00
	// both round to 0x6000 and nothing is mapped.
	if (oldbrk != newbrk) {
		if (brk <= mm->brk) {
			if (do_munmap(mm, newbrk, oldbrk - newbrk))
				return mm->brk;
		} else {
			// Keep at least a page between the heap and the next mapping.
			if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
				return mm->brk;
			if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
				return mm->brk;
		}
	}
	// The exact byte is stored, not the rounded one; later calls round it again.
	mm->brk = brk;
	return brk;
}

// ---- stacks ----

static int expand_downwards(vm_area_struct *vma, unsigned long address)
{
	// The record must exist before its lock can be taken. That lock is what keeps two faults from
	// growing this stack at once, as mmap_sem is held only for reading.
	if (unlikely(anon_vma_prepare(vma)))
		return -ENOMEM;
	address &= PAGE_MASK;
	TRY(security_file_mmap(nullptr, 0, 0, 0, address, 1));

	anon_vma *av = vma->anon_vma;
	spin_guard g(&av->lock);
	// Another fault may have grown the stack this far while the lock was awaited.
	if (address >= vma->vm_start)
		return 0;
	mm_struct *mm = vma->vm_mm;
	unsigned long size = vma->vm_end - address;
	unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
	// The offset shrinks with the start, and would pass below zero.
	if (grow > vma->vm_pgoff)
		return -ENOMEM;

	unsigned long as = vm_rlimit(RLIMIT_AS);
	unsigned long stack = vm_rlimit(RLIMIT_STACK);
	unsigned long memlock = vm_rlimit(RLIMIT_MEMLOCK);
	// The whole stack is held against its limit in bytes, not just the part being added.
	if (size > stack)
		return -ENOMEM;
	{
		// mmap_sem is only read here and the anon_vma lock is this
		// stack's: another stack of the mm may grow at once, so the
		// limits are checked against the counts they are added to.
		spin_guard counts(&mm->page_table_lock);
		mm_vm_counts_ref c = mm_vm_counts_growing(mm);
		if (as != RLIM_INFINITY && c.total + grow > (as >> PAGE_SHIFT))
			return -ENOMEM;
		if ((vma->vm_flags & VM_LOCKED) && memlock != RLIM_INFINITY &&
		    c.locked + grow > (memlock >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
		if (security_vm_enough_memory_mm(mm, (long)grow))
			return -ENOMEM;
		c.total += grow;
		if (vma->vm_flags & VM_LOCKED)
			c.locked += grow;
		vm_stat_add(c, vma->vm_flags, vma->vm_file, (long)grow);
	}
	// Start and offset move together, so the pages already there keep their offsets. Growing from
	// 0x8000 to 0x6000 with 4 KiB pages takes 2 off vm_pgoff.
	vma->vm_start = address;
	vma->vm_pgoff -= grow;
	return 0;
}

extern "C" int expand_stack(vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}
extern "C" int expand_stack_downwards(vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}

extern "C" vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_sem)
{
	addr &= PAGE_MASK;
	vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	// The old start is kept because only the new part below it has to be locked in; expand_stack
	// moves vm_start.
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED) {
		if (mlock_vma_pages_range(vma, addr, start) < 0)
			return nullptr;
	}
	return vma;
}

// ---- whole regions handed in by the kernel ----

extern "C" int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
	vm_area_struct *prev;
	rb_tree_node **rb_link, *rb_parent;

	if (!vma->vm_file) {
		BUG_ON(vma->anon_vma);
		// Anonymous regions are numbered by address, as in do_mmap_pgoff. This is possible only
		// while there are no pages, hence the check for a record.
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	vm_area_struct *next = find_vma_prepare(mm, vma->vm_start, &prev, &rb_link, &rb_parent);
	// Refuses an overlap instead of unmapping it. On failure the region still belongs to the
	// caller, who must free it.
	if (next && next->vm_start < vma->vm_end)
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
		return -ENOMEM;
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

extern "C" vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len,
				    unsigned long pgoff)
{
	vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	mm_struct *mm = vma->vm_mm;
	vm_area_struct *prev;
	rb_tree_node **rb_link, *rb_parent;

	// An anonymous region without a record has no pages of its own yet, so it can take the offset
	// of its new address and merge with neighbours there. Pages that exist keep the offset they
	// were given.
	if (!vma->vm_file && !vma->anon_vma)
		pgoff = addr >> PAGE_SHIFT;

	find_vma_prepare(mm, addr, &prev, &rb_link, &rb_parent);
	vm_area_struct *nv = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma,
				       vma->vm_file, pgoff);
	if (nv) {
		// The source itself may have been merged into the result.
		if (vma_start >= nv->vm_start && vma_start < nv->vm_end)
			*vmap = nv;
		return nv;
	}
	nv = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!nv)
		return nullptr;
	*nv = *vma;
	nv->vm_start = addr;
	nv->vm_end = addr + len;
	nv->vm_pgoff = pgoff;
	// The copied node still holds the source's links, so it is reset before the region is linked
	// into the record's list.
	INIT_LIST_HEAD(&nv->anon_vma_node);
	vma_get_file(nv);
	if (nv->vm_ops && nv->vm_ops->open)
		nv->vm_ops->open(nv);
	vma_link(mm, nv, prev, rb_link, rb_parent);
	return nv;
}

// ---- special mappings ----

static void special_mapping_close(vm_area_struct *) {}

static int special_mapping_fault(vm_area_struct *vma, vm_fault *vmf)
{
	// The fault's offset includes the region's base, which is taken off to give an index into the
	// pages.
	unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
	page **pages = (page **)vma->vm_private_data;
	// The array ends with a null entry. Stepping one at a time stops there, so an index beyond the
	// end gives SIGBUS instead of a read past the array.
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		page *pg = *pages;
		// The reference is for the mapping being made; the array keeps its own.
		get_page(pg);
		vmf->page = pg;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

// The empty close has a purpose: is_mergeable_vma refuses regions that have one, so special
// mappings stay separate. The table's address also identifies them to vma_is_special_mapping.
static const vm_operations_struct special_mapping_vmops = {
	.open = nullptr,
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

extern "C" int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
				       unsigned long vm_flags, page **pages) __requires(mm->mmap_sem)
{
	vm_area_struct *vma = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma)
		return -ENOMEM;
	INIT_LIST_HEAD(&vma->anon_vma_node);
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = &special_mapping_vmops;
	// Only the pointer is stored, so the array must outlive the mapping.
	vma->vm_private_data = pages;

	int ret = security_file_mmap(nullptr, 0, 0, 0, vma->vm_start, 1);
	if (!ret)
		ret = insert_vm_struct(mm, vma);
	// Nothing has been linked or counted yet, so freeing the region undoes it all.
	if (ret) {
		kmem_cache_free(vm_area_cachep, vma);
		return ret;
	}
	mm->total_vm += len >> PAGE_SHIFT;
	perf_event_mmap(vma);
	return 0;
}

bool vma_is_special_mapping(const vm_area_struct *vma)
{
	return vma->vm_ops == &special_mapping_vmops;
}

// ---- tear-down of a whole address space ----

extern "C" void exit_mmap(mm_struct *mm)
{
	mm_unshared(mm);
	// Secondary users of the page tables are told first, while the pages are still mapped.
	mmu_notifier_release(mm);

	// Munlocking finds pages through the page tables, so it has to come before the unmapping.
	if (mm->locked_vm) {
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_flags & VM_LOCKED)
				munlock_vma_pages_all(vma);
	}
	vm_area_struct *vma = mm->mmap;
	if (!vma)
		return;

	mmu_gather tlb;
	unsigned long nr_accounted = 0;
	lru_add_drain();
	flush_cache_mm(mm);
	tlb_gather_mmu(&tlb, mm, 1);
	// Covers the whole space in one pass and returns where it stopped, which bounds the final TLB
	// flush.
	unsigned long end = unmap_vmas(&tlb, vma, 0, -1UL, &nr_accounted, nullptr);
	vm_unacct_memory((long)nr_accounted);
	free_pgtables(&tlb, vma, FIRST_USER_ADDRESS, 0);
	tlb_finish_mmu(&tlb, 0, end);

	// The regions go last, as both the unmapping and the freeing of tables walk them.
	while (vma)
		vma = remove_vma(vma);
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->mmap_cache = nullptr;
	mm->map_count = 0;
	// A page table still counted here means that some range was missed above.
	BUG_ON(mm_nr_ptes_excl(mm));
}

// ---- all locks of one address space ----

static DEFINE_MUTEX(mm_all_locks_mutex);

#define AS_MM_ALL_LOCKS 24

// Each lock is taken once however many regions share it, marked by a bit
// in its record, and held past the return: the analysis cannot follow that
// here nor in the unlocking and the two calls below.
static void vm_lock_anon_vma(anon_vma *av) __no_lock_analysis
{
	// List heads are aligned, so bit 0 of the pointer is free to serve as the mark. While it is
	// set the list cannot be followed, which is acceptable because its users need the lock held
	// here.
	if (!test_bit(0, (unsigned long *)&av->head.next)) {
		spin_lock(&av->lock);
		if (__test_and_set_bit(0, (unsigned long *)&av->head.next))
			BUG();
	}
}

// Taken once per mapping, marked by a flag bit, and held past the return.
static void vm_lock_mapping(address_space *mapping) __no_lock_analysis
{
	if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
		// Marked before locking, with an atomic operation since other code changes these flags
		// too. The mutex in mm_take_all_locks keeps a second taker out, so finding the bit set
		// here is a bug.
		if (test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags))
			BUG();
		spin_lock(&mapping->i_mmap_lock);
	}
}

// Every region's locks, held past the return until mm_drop_all_locks.
extern "C" int mm_take_all_locks(mm_struct *mm) __no_lock_analysis
{
	// The caller must hold mmap_sem for writing: if a read lock can be had, it does not. That
	// keeps the list of regions fixed until the locks are dropped.
	BUG_ON(down_read_trylock(&mm->mmap_sem));
	// Two address spaces may share files, and two takers going through them in different orders
	// would deadlock, so one runs at a time.
	mutex_lock(&mm_all_locks_mutex);

	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	// A pass of its own, so that all file locks are taken before any anon lock, the order used
	// elsewhere.
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->anon_vma)
			vm_lock_anon_vma(vma->anon_vma);
	}
	return 0;

out_unlock:
	// Works after a partial run, as the marks show which locks were taken; it also releases the
	// mutex.
	mm_drop_all_locks(mm);
	return -EINTR;
}

// Drops the lock its mark says vm_lock_anon_vma took.
static void vm_unlock_anon_vma(anon_vma *av) __no_lock_analysis
{
	if (test_bit(0, (unsigned long *)&av->head.next)) {
		// The mark is cleared before the lock goes, so the next holder finds the list pointer
		// whole.
		if (!__test_and_clear_bit(0, (unsigned long *)&av->head.next))
			BUG();
		spin_unlock(&av->lock);
	}
}

// Drops the lock its flag says vm_lock_mapping took.
static void vm_unlock_mapping(address_space *mapping) __no_lock_analysis
{
	if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
		spin_unlock(&mapping->i_mmap_lock);
		if (!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags))
			BUG();
	}
}

// Drops what mm_take_all_locks took.
extern "C" void mm_drop_all_locks(mm_struct *mm) __no_lock_analysis
{
	BUG_ON(down_read_trylock(&mm->mmap_sem));
	// One pass is enough here, since the order of unlocking cannot cause a deadlock.
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma)
			vm_unlock_anon_vma(vma->anon_vma);
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_unlock_mapping(vma->vm_file->f_mapping);
	}
	mutex_unlock(&mm_all_locks_mutex);
}

extern "C" void mmap_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC,
					   nullptr);
	atomic64_set(&vm_committed_as, 0);
}

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			       unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	file *f = nullptr;

	if (!(flags & MAP_ANONYMOUS)) {
		// Huge pages of a file come from its own file system, whatever
		// the descriptor.
		if (flags & MAP_HUGETLB)
			return -EINVAL;
		f = fget((unsigned int)fd);
		if (!f)
			return -EBADF;
	} else if (flags & MAP_HUGETLB) {
		// An unlinked file of the internal huge-page mount backs it; the
		// mapping itself makes the reservation.
		user_struct *user = nullptr;
		hstate *h = default_hstate();
		// Rounded up to whole huge pages: with 2 MiB pages, 3 MiB becomes 4 MiB.
		len = (len + huge_page_size(h) - 1) & huge_page_mask(h);
		f = hugetlb_file_setup("anon_hugepage", len, (int)VM_NORESERVE, &user, HUGETLB_ANONHUGE_INODE);
		if (IS_ERR(f))
			return PTR_ERR(f);
		flags &= ~(unsigned long)MAP_ANONYMOUS;
	}
	// Not for a process to choose: do_mmap_pgoff would turn them into region flags, and the
	// mapping could deny writing to the file.
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);

	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	unsigned long ret = do_mmap_pgoff(f, addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	// Drops the reference taken above whether or not mapping worked; a region that was created
	// holds its own.
	if (f)
		fput(f);
	return (long)ret;
}
