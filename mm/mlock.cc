// Memory locking: the mlock calls, locking and unlocking the pages of a
// region, and the per-user accounting of locked shared memory.
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/resource.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/vmstat.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

// Locks and unlocks the pages of address ranges for the mlock family of calls. A system call
// rounds its range to pages and takes mmap_sem for writing; do_mlock or do_mlockall then walks the
// regions, and mlock_fixup merges or splits them so that VM_LOCKED covers just the range, adjusts
// locked_vm, and faults in and marks the pages or unmarks them. The per-page steps run under the
// page lock and keep PG_mlocked and NR_MLOCK in step. Creating, growing and unmapping regions come
// in through the range helpers. Locked shared memory is charged to a user instead of an address
// space, under a spinlock of its own.
extern "C" int can_do_mlock(void)
{
	if (capable(CAP_IPC_LOCK))
		return 1;
	// A nonzero limit is enough here; whether the pages fit under it is for the caller to check.
	return vm_rlimit(RLIMIT_MEMLOCK) != 0;
}

// The flag lets a page through once, so a page in several locked regions counts once in NR_MLOCK.
// Taking it off its LRU list and putting it back makes the list be chosen anew with the flag set.
extern "C" void mlock_vma_page(page *pg)
{
	BUG_ON(!PageLocked(pg));
	if (!test_and_set_bit(PG_mlocked, &pg->flags)) {
		inc_zone_page_state(pg, NR_MLOCK);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
		if (!isolate_lru_page(pg))
			putback_lru_page(pg);
	}
}

extern "C" void munlock_vma_page(page *pg)
{
	// The page lock keeps two lockers or unlockers of one page from interleaving between the flag
	// and the list move.
	BUG_ON(!PageLocked(pg));
	if (TestClearPageMlocked(pg)) {
		dec_zone_page_state(pg, NR_MLOCK);
		if (!isolate_lru_page(pg)) {
			// Another region may still lock the page; SWAP_MLOCK says so, and then it is not
			// counted as unlocked. The putback comes last, so the list is chosen after this
			// answer.
			int ret = try_to_munlock(pg);
			if (ret != SWAP_MLOCK)
				count_vm_event(UNEVICTABLE_PGMUNLOCKED);
			putback_lru_page(pg);
		} else if (PageUnevictable(pg)) {
			// Someone else has the page off the lists, so it cannot be moved here; if it still
			// carries the unevictable flag it is counted as stranded.
			count_vm_event(UNEVICTABLE_PGSTRANDED);
		} else {
			count_vm_event(UNEVICTABLE_PGMUNLOCKED);
		}
	}
}

// The accounting half alone: the caller has already cleared PG_mlocked, once for each call, or
// NR_MLOCK drifts.
extern "C" void count_cleared_mlock(page *pg)
{
	dec_zone_page_state(pg, NR_MLOCK);
	count_vm_event(UNEVICTABLE_PGCLEARED);
}

// Off the unevictable list, unless reclaim holds the page.
extern "C" void putback_cleared_mlock_page(page *pg)
{
	if (!isolate_lru_page(pg))
		putback_lru_page(pg);
	else if (PageUnevictable(pg))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
}

extern "C" void __clear_page_mlock(page *pg)
{
	if (!pg->mapping)
		return;	/* truncated: reclaim sorts it out */
	count_cleared_mlock(pg);
	putback_cleared_mlock_page(pg);
}

// A stack split in two has a lower piece ending where the upper one starts. That start is an
// ordinary page, so only the lowest piece has a guard page.
static bool stack_guard_page(vm_area_struct *vma, unsigned long addr)
{
	return (vma->vm_flags & VM_GROWSDOWN) && vma->vm_start == addr &&
	       !(vma->vm_prev && vma->vm_prev->vm_end == addr && (vma->vm_prev->vm_flags & VM_GROWSDOWN));
}

static long __mlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	mm_struct *mm = vma->vm_mm;
	vma_mm_sem_read(vma);
	mm_sem_read_as(vma->vm_mm, mm);
	unsigned long addr = start;
	// FOLL_GET takes a reference on each page returned, which put_page drops below once the page
	// is marked.
	unsigned int gup_flags = FOLL_TOUCH | FOLL_GET;
	page *pages[16];

	// Faulting for write makes the private copies now, so a later store to locked memory does not
	// have to fault for one.
	if (vma->vm_flags & VM_WRITE)
		gup_flags |= FOLL_WRITE;
	// The guard page below a stack is never touched.
	if (stack_guard_page(vma, start))
		addr += PAGE_SIZE;

	int nr_pages = (int)((end - addr) >> PAGE_SHIFT);
	while (nr_pages > 0) {
		cond_resched();
		int ret = __get_user_pages(current, mm, addr, nr_pages < 16 ? nr_pages : 16, gup_flags,
					   pages, nullptr);
		if (ret < 0)
			return ret;
		if (ret == 0)
			break;
		// New pages may still wait in this CPU's batch, where isolate_lru_page would not find them
		// on a list.
		lru_add_drain();
		for (int i = 0; i < ret; i++) {
			page *pg = pages[i];
			// Tested without the lock to skip cheaply, then again under it, since truncation can
			// detach the page in between.
			if (pg->mapping) {
				lock_page(pg);
				if (pg->mapping)
					mlock_vma_page(pg);
				unlock_page(pg);
			}
			put_page(pg);
		}
		// Advances by what was obtained: 40 pages go as 16, 16 and 8, and a short batch resumes at
		// the first page it missed.
		addr += (unsigned long)ret * PAGE_SIZE;
		nr_pages -= ret;
	}
	return 0;
}

static bool plain_lockable(vm_area_struct *vma)
{
	return !(vma->vm_flags & (VM_DONTEXPAND | VM_RESERVED | VM_HUGETLB));
}

// Returns how many pages must not count as locked: 0 for an ordinary region, even if faulting in
// stopped early, or the whole range where VM_LOCKED is taken away again. mmap_region subtracts
// this from what it adds to locked_vm.
extern "C" long mlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	long nr_pages = (long)((end - start) >> PAGE_SHIFT);
	BUG_ON(!(vma->vm_flags & VM_LOCKED));

	if (vma->vm_flags & (VM_IO | VM_PFNMAP))
		goto no_mlock;
	if (plain_lockable(vma)) {
		(void)__mlock_vma_pages_range(vma, start, end);
		return 0;
	}
	// What cannot be locked is only faulted in, as far as it goes.
	(void)make_pages_present(start, end);
no_mlock:
	vma->vm_flags &= ~VM_LOCKED;
	return nr_pages;
}

extern "C" void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	lru_add_drain();
	// Cleared before the walk, since munlock_vma_page looks for locked regions mapping the page
	// and would find this one.
	vma->vm_flags &= ~VM_LOCKED;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		page *pg = follow_page(vma, addr, FOLL_GET | FOLL_DUMP);
		if (pg && !IS_ERR(pg)) {
			lock_page(pg);
			if (pg->mapping)
				munlock_vma_page(pg);
			unlock_page(pg);
			put_page(pg);
		}
		cond_resched();
	}
}

void munlock_vma_pages_all(vm_area_struct *vma)
{
	munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
}

// Gives [start, end), which must lie inside vma, the new flags. A merge may free vma, so *prev
// hands back the region now standing there and callers go on from its vm_next.
static int mlock_fixup(mm_struct *mm, vm_area_struct *vma, vm_area_struct **prev, unsigned long start,
		       unsigned long end, unsigned long newflags) __requires(mm->mmap_sem)
{
	int ret = 0;
	bool lock = newflags & VM_LOCKED;

	if (newflags == vma->vm_flags || (vma->vm_flags & (VM_IO | VM_PFNMAP)))
		goto out;
	if (!plain_lockable(vma)) {
		if (lock)
			(void)make_pages_present(start, end);
		goto out;
	}

	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		vm_area_struct *merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma,
						   vma->vm_file, pgoff);
		if (merged) {
			vma = merged;
			goto success;
		}
	}
	// The first split makes the lower piece the new one and the second the upper, so vma stays the
	// part to change.
	if (start != vma->vm_start) {
		ret = split_vma(mm, vma, start, 1);
		if (ret)
			goto out;
	}
	if (end != vma->vm_end) {
		ret = split_vma(mm, vma, end, 0);
		if (ret)
			goto out;
	}

success:
	{
		long nr_pages = (long)((end - start) >> PAGE_SHIFT);
		mm->locked_vm += (unsigned long)(lock ? nr_pages : -nr_pages);
	}
	vma->vm_flags = newflags;
	if (lock) {
		// In the errors mlock reports: a range that cannot be faulted
		// in is short of memory, memory short for now is worth a retry.
		ret = (int)__mlock_vma_pages_range(vma, start, end);
		if (ret == -EFAULT)
			ret = -ENOMEM;
		else if (ret == -ENOMEM)
			ret = -EAGAIN;
	} else {
		munlock_vma_pages_range(vma, start, end);
	}
out:
	*prev = vma;
	return ret;
}

// Expects a page-aligned range. On a gap it returns -ENOMEM, but the regions handled before the
// gap keep their new state.
static int do_mlock(unsigned long start, size_t len, int on) __requires(current_mm()->mmap_sem)
{
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	vm_area_struct *prev;
	vm_area_struct *vma = find_vma_prev(current_mm(), start, &prev);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	// For a range that begins mid-region, vma_merge expects the region itself as prev.
	if (start > vma->vm_start)
		prev = vma;

	int error = 0;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
		if (on)
			newflags |= VM_LOCKED;
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = mlock_fixup(current_mm(), vma, &prev, nstart, tmp, newflags);
		if (error)
			break;
		nstart = tmp;
		// A merge may have reached past tmp, so the walk resumes at the end of the merged region.
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			break;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			break;
		}
	}
	return error;
}

static bool within_memlock(unsigned long pages)
{
	unsigned long lim = vm_rlimit(RLIMIT_MEMLOCK);
	return lim == RLIM_INFINITY || pages <= (lim >> PAGE_SHIFT) || capable(CAP_IPC_LOCK);
}

extern "C" long sys_mlock(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	(void)lru_add_drain_all();
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	// The offset of start is added before rounding: with 4 KiB pages, start 0x1ffe and len 4 give
	// 0x1002, rounded to 0x2000, so both pages touched are locked.
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	int error = -ENOMEM;
	// The full length is counted, including pages of the range that are locked already.
	if (within_memlock(mm->locked_vm + (len >> PAGE_SHIFT)))
		error = do_mlock(start, len, 1);
	up_write(&mm->mmap_sem);
	return error;
}

extern "C" long sys_munlock(unsigned long start, size_t len)
{
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	int ret = do_mlock(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

static int do_mlockall(int flags) __requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	unsigned int def_flags = (flags & MCL_FUTURE) ? VM_LOCKED : 0;
	// Covers regions created later; flags of 0, from sys_munlockall, clears it and unlocks the
	// present ones.
	mm->def_flags = def_flags;
	if (flags == MCL_FUTURE)
		return 0;

	vm_area_struct *prev = nullptr;
	for (vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
		if (flags & MCL_CURRENT)
			newflags |= VM_LOCKED;
		(void)mlock_fixup(mm, vma, &prev, vma->vm_start, vma->vm_end, newflags);
	}
	return 0;
}

extern "C" long sys_mlockall(int flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	(void)lru_add_drain_all();
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	int ret = -ENOMEM;
	if (!(flags & MCL_CURRENT) || within_memlock(mm->total_vm))
		ret = do_mlockall(flags);
	up_write(&mm->mmap_sem);
	return ret;
}

extern "C" long sys_munlockall(void)
{
	mm_struct *mm = current_mm();
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());
	int ret = do_mlockall(0);
	up_write(&mm->mmap_sem);
	return ret;
}

// ---- locked shared memory per user ----

static DEFINE_SPINLOCK(shmlock_user_lock);

// Charges whole pages, rounded up, and takes a reference on user that user_shm_unlock drops. The
// unlock must pass the same size, or locked_shm does not return to its old value.
extern "C" int user_shm_lock(size_t size, user_struct *user)
{
	unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long lim = vm_rlimit(RLIMIT_MEMLOCK);
	int allowed = 0;

	spin_lock(&shmlock_user_lock);
	if (lim == RLIM_INFINITY || locked + user->locked_shm <= (lim >> PAGE_SHIFT) ||
	    capable(CAP_IPC_LOCK)) {
		get_uid(user);
		user->locked_shm += locked;
		allowed = 1;
	}
	spin_unlock(&shmlock_user_lock);
	return allowed;
}

extern "C" void user_shm_unlock(size_t size, user_struct *user)
{
	spin_lock(&shmlock_user_lock);
	user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	spin_unlock(&shmlock_user_lock);
	free_uid(user);
}
