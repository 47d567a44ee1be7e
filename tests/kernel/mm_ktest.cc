// Address spaces on the real page tables: a kernel thread borrows a fresh
// space, maps anonymous memory, faults it in through user copies, copies
// the space as fork does and checks copy-on-write separation, unmaps in
// the middle, and gives every page back when the spaces go.
#include "asm/fixmap.h"
#include "asm/pgtable_user.h"
#include "vorix/err.h"
#include "vorix/ktest.h"
#include "mm/memcontrol_internal.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/mmu_notifier.h"
#include "vorix/mmzone.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/file.h"
#include "vorix/pagemap.h"
#include "vorix/proc_fs.h"
#include "vorix/rmap.h"
#include "vorix/mount.h"
#include "vorix/shmem_fs.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/swap.h"
#include "vorix/syscalls.h"
#include "vorix/timer.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"
#include "vorix/vmalloc.h"
#include "vorix/vmstat.h"
#include "ktest_mm.h"
#include "tests/kernel/ktest_threads.h"

static unsigned long free_pages_now(void)
{
	drain_local_pages(nullptr);
	refresh_cpu_vm_stats(smp_processor_id());
	return global_page_state(NR_FREE_PAGES) + global_page_state(NR_SLAB_UNRECLAIMABLE) +
	       global_page_state(NR_SLAB_RECLAIMABLE);
}

static unsigned long map_anon(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags)
{
	down_write(&mm->mmap_sem);
	unsigned long ret = do_mmap_pgoff(nullptr, addr, len, prot, flags | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

// The frame that maps addr in mm, or 0 (without faulting).
static unsigned long frame_of(mm_struct *mm, unsigned long addr)
{
	down_read(&mm->mmap_sem);
	unsigned long pfn = 0;
	vm_area_struct *vma = find_vma(mm, addr);
	if (vma && vma->vm_start <= addr) {
		page *pg = follow_page(vma, addr, 0);
		if (pg && !IS_ERR(pg))
			pfn = page_to_pfn(pg);
	}
	up_read(&mm->mmap_sem);
	return pfn;
}

static u64 word(unsigned long addr, int gen) { return addr * 31 + (u64)gen; }

static void write_pages(ktest_state *__t, unsigned long base, int n, int gen)
{
	for (int i = 0; i < n; i++) {
		unsigned long a = base + (unsigned long)i * PAGE_SIZE + 8 * (unsigned long)i;
		u64 v = word(a, gen);
		KEXPECT(copy_to_user((void *)a, &v, sizeof(v)) == 0);
	}
}

static int pages_holding(unsigned long base, int n, int gen)
{
	int good = 0;
	for (int i = 0; i < n; i++) {
		unsigned long a = base + (unsigned long)i * PAGE_SIZE + 8 * (unsigned long)i;
		u64 v = 0;
		if (copy_from_user(&v, (const void *)a, sizeof(v)) == 0 && v == word(a, gen))
			good++;
	}
	return good;
}

#define NPAGES 16

static void fork_round(ktest_state *__t)
{
	mm_struct *parent = ktest_user_mm();
	KEXPECT(parent);
	if (!parent)
		return;
	use_mm(parent);

	unsigned long base = map_anon(parent, 0, NPAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, 0);
	KEXPECT(!IS_ERR_VALUE(base));

	// A read of untouched memory maps the shared zero page.
	u64 v = 1;
	KEXPECT(copy_from_user(&v, (const void *)(base + 3 * PAGE_SIZE), sizeof(v)) == 0);
	KEXPECT(v == 0);
	KEXPECT(frame_of(parent, base + 3 * PAGE_SIZE) == zero_pfn);

	write_pages(__t, base, NPAGES, 1);
	KEXPECT(pages_holding(base, NPAGES, 1) == NPAGES);
	KEXPECT(atomic64_read(&parent->anon_rss) == NPAGES);

	// Fork: the child sees the same frames until someone writes.
	mm_struct *child = ktest_user_mm();
	KEXPECT(child);
	KEXPECT(dup_mmap(child, parent) == 0);
	KEXPECT(child->map_count == parent->map_count);
	KEXPECT(atomic64_read(&child->anon_rss) == NPAGES);
	unsigned long pfn_before = frame_of(parent, base);
	KEXPECT(pfn_before && frame_of(child, base) == pfn_before);

	// The child writes: it gets its own copies; the parent keeps its data.
	use_mm(child);
	KEXPECT(pages_holding(base, NPAGES, 1) == NPAGES);
	write_pages(__t, base, NPAGES, 2);
	KEXPECT(pages_holding(base, NPAGES, 2) == NPAGES);
	KEXPECT(frame_of(child, base) != pfn_before);

	use_mm(parent);
	KEXPECT(pages_holding(base, NPAGES, 1) == NPAGES);
	// The parent's pages are its own again: a write reuses them in place.
	write_pages(__t, base, 1, 3);
	KEXPECT(frame_of(parent, base) == pfn_before);

	// munmap inside the region splits it; the hole reads as a fault.
	down_write(&parent->mmap_sem);
	int before = parent->map_count;
	KEXPECT(do_munmap(parent, base + 4 * PAGE_SIZE, 2 * PAGE_SIZE) == 0);
	KEXPECT(parent->map_count == before + 1);
	up_write(&parent->mmap_sem);
	KEXPECT(copy_from_user(&v, (const void *)(base + 4 * PAGE_SIZE), sizeof(v)) != 0);
	unsigned long a6 = base + 6 * PAGE_SIZE + 8 * 6;
	KEXPECT(copy_from_user(&v, (const void *)a6, sizeof(v)) == 0 && v == word(a6, 1));
	KEXPECT(atomic64_read(&parent->anon_rss) == NPAGES - 2);

	unuse_mm(parent);
	mmput(child);
	mmput(parent);
}

KTEST_THREADED(mm_fork_copy_on_write_and_free_pages)
{
	// The first round grows the caches that stay; the second must give
	// back every page it took.
	fork_round(__t);
	unsigned long before = free_pages_now();
	fork_round(__t);
	// Pages can still be on their way back (delayed mm drops, RCU) or
	// briefly held by a kernel thread that woke meanwhile: let those
	// settle; a leak stays.
	unsigned long after = free_pages_now();
	for (int i = 0; i < 50 && after < before; i++) {
		synchronize_rcu();
		msleep(10);
		after = free_pages_now();
	}
	KEXPECT(after >= before);
	printk(KERN_INFO "ktest: mm fork round, free pages %lu -> %lu\n", before, after);
}

// Stack regions grow down to the faulting page and one page more, so the
// page below a stack stays a gap it claims first; they never grow into a
// gap page directly above another region, unless that region is a stack
// too.
KTEST_THREADED(mm_stack_growth_and_guard)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long top = 0x7f0000000000UL;
	unsigned long stack = map_anon(mm, top - 4 * PAGE_SIZE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
				       MAP_FIXED | MAP_GROWSDOWN);
	KEXPECT(stack == top - 4 * PAGE_SIZE);

	// A write below the start grows the region to the page written and
	// the gap page below it.
	u64 v = 7;
	KEXPECT(copy_to_user((void *)(stack - 2 * PAGE_SIZE), &v, sizeof(v)) == 0);
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, stack);
	KEXPECT(vma && vma->vm_start == stack - 3 * PAGE_SIZE);
	up_read(&mm->mmap_sem);

	// A plain region right below the stack: the stack's first page
	// becomes its guard and faults there fail.
	down_read(&mm->mmap_sem);
	unsigned long low = find_vma(mm, stack)->vm_start;
	up_read(&mm->mmap_sem);
	unsigned long below = map_anon(mm, low - PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(below == low - PAGE_SIZE);
	down_read(&mm->mmap_sem);
	vm_area_struct *svma = find_vma(mm, low);
	int r = svma ? handle_mm_fault(mm, svma, low, FAULT_FLAG_WRITE) : 0;
	up_read(&mm->mmap_sem);
	KEXPECT(r & VM_FAULT_SIGBUS);

	// A stack right below another (read-only, so the two stay apart): the
	// upper one's first page faults in, and neither grows.
	unsigned long top2 = 0x7e0000000000UL;
	KEXPECT(map_anon(mm, top2 - 2 * PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_GROWSDOWN) ==
		top2 - 2 * PAGE_SIZE);
	KEXPECT(map_anon(mm, top2 - 3 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED | MAP_GROWSDOWN) ==
		top2 - 3 * PAGE_SIZE);
	down_read(&mm->mmap_sem);
	svma = find_vma(mm, top2 - 2 * PAGE_SIZE);
	r = svma ? handle_mm_fault(mm, svma, top2 - 2 * PAGE_SIZE, FAULT_FLAG_WRITE) : -1;
	KEXPECT(r == 0 && svma->vm_start == top2 - 2 * PAGE_SIZE);
	KEXPECT(find_vma(mm, top2 - 3 * PAGE_SIZE)->vm_start == top2 - 3 * PAGE_SIZE);
	up_read(&mm->mmap_sem);

	unuse_mm(mm);
	mmput(mm);
}

// The region calls on one space: protection changes split and merge and
// are enforced on the next access; mremap grows in place or moves with
// the data; DONTNEED drops private pages; mincore reports residency.
KTEST_THREADED(mm_protect_remap_advise)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0x10000000UL, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(a == 0x10000000UL);
	write_pages(__t, a, 4, 1);

	KEXPECT(sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ) == 0);
	KEXPECT(mm->map_count == 3);
	u64 v = 5;
	KEXPECT(copy_to_user((void *)(a + PAGE_SIZE), &v, sizeof(v)) != 0);	/* read-only now */
	KEXPECT(pages_holding(a, 4, 1) == 4);
	KEXPECT(sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE) == 0);
	KEXPECT(mm->map_count == 1);	/* merged back */
	KEXPECT(copy_to_user((void *)(a + PAGE_SIZE), &v, sizeof(v)) == 0);
	KEXPECT(sys_mprotect(a + 1, PAGE_SIZE, PROT_READ) == -EINVAL);
	KEXPECT(sys_mprotect(a, 8 * PAGE_SIZE, PROT_READ) == -ENOMEM);	/* runs into a hole */

	// Growing in place keeps the address; blocked, it moves with the data.
	KEXPECT(sys_mprotect(a, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE) == -ENOMEM);
	KEXPECT(sys_mremap(a, 4 * PAGE_SIZE, 6 * PAGE_SIZE, 0, 0) == a);
	unsigned long block = map_anon(mm, a + 6 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED);
	KEXPECT(block == a + 6 * PAGE_SIZE);
	KEXPECT(sys_mremap(a, 6 * PAGE_SIZE, 8 * PAGE_SIZE, 0, 0) == (unsigned long)-ENOMEM);
	unsigned long moved = sys_mremap(a, 6 * PAGE_SIZE, 8 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
	KEXPECT(!IS_ERR_VALUE(moved) && moved != a);
	unsigned long w3 = moved + 3 * PAGE_SIZE + 8 * 3;
	KEXPECT(copy_from_user(&v, (const void *)w3, sizeof(v)) == 0 && v == word(a + 3 * PAGE_SIZE + 24, 1));
	KEXPECT(copy_from_user(&v, (const void *)a, sizeof(v)) != 0);	/* the old range is gone */
	KEXPECT(sys_mremap(moved, PAGE_SIZE, 0, 0, 0) == (unsigned long)-EINVAL);
	// A copy of no length onto its own address overlaps it and leaves it be.
	KEXPECT(sys_mremap(moved, 0, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == (unsigned long)-EINVAL);
	KEXPECT(copy_from_user(&v, (const void *)moved, sizeof(v)) == 0 && v == word(a, 1));

	// DONTNEED: private anonymous memory reads back as zeros.
	KEXPECT(sys_madvise(moved, 4 * PAGE_SIZE, MADV_DONTNEED) == 0);
	KEXPECT(copy_from_user(&v, (const void *)w3, sizeof(v)) == 0 && v == 0);
	KEXPECT(sys_madvise(moved, PAGE_SIZE, 5) == -EINVAL);

	// mincore: one touched page after the zeroed range, into a user vector.
	unsigned long vecp = map_anon(mm, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, 0);
	write_pages(__t, moved + 5 * PAGE_SIZE, 1, 2);
	KEXPECT(sys_mincore(moved + 4 * PAGE_SIZE, 4 * PAGE_SIZE, (unsigned char *)vecp) == 0);
	unsigned char vec[4] = {9, 9, 9, 9};
	KEXPECT(copy_from_user(vec, (const void *)vecp, 4) == 0);
	KEXPECT(vec[0] == 0 && vec[1] == 1);
	KEXPECT(sys_mincore(block + PAGE_SIZE, PAGE_SIZE, (unsigned char *)vecp) == -ENOMEM);

	unuse_mm(mm);
	mmput(mm);
}


// mlock reports what stopped its fault-in: a fatal signal ends the call
// with the restart error, not with success over pages never locked.
KTEST_THREADED(mm_mlock_stopped_by_a_fatal_signal_says_so)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, 0);
	KEXPECT(!IS_ERR_VALUE(a));
	ktest_set_pending_kill(true);
	long stopped = sys_mlock(a, 4 * PAGE_SIZE);
	ktest_set_pending_kill(false);
	KEXPECT(stopped == -ERESTARTSYS);
	KEXPECT(sys_mlock(a, 4 * PAGE_SIZE) == 0);
	KEXPECT(sys_munlock(a, 4 * PAGE_SIZE) == 0);
	unuse_mm(mm);
	mmput(mm);
}

static unsigned long region_pages(mm_struct *mm)
{
	unsigned long n = 0;
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		n += vma_pages(vma);
	return n;
}

// The size counted in total_vm (what the OOM killer and RLIMIT_AS see) is
// the sum of the regions after every kind of change, in a forked copy too.
KTEST_THREADED(mm_total_vm_follows_the_regions)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0x20000000UL, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(a == 0x20000000UL);
	KEXPECT(mm->total_vm == 8 && region_pages(mm) == 8);
	KEXPECT(sys_mprotect(a + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ) == 0);
	KEXPECT(mm->total_vm == region_pages(mm));
	KEXPECT(sys_munmap(a + 4 * PAGE_SIZE, PAGE_SIZE) == 0);
	KEXPECT(mm->total_vm == 7 && region_pages(mm) == 7);
	unsigned long m = sys_mremap(a + 5 * PAGE_SIZE, 3 * PAGE_SIZE, 6 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
	KEXPECT(!IS_ERR_VALUE(m));
	KEXPECT(mm->total_vm == 10 && region_pages(mm) == 10);
	KEXPECT(sys_mremap(m, 6 * PAGE_SIZE, 2 * PAGE_SIZE, 0, 0) == m);
	KEXPECT(mm->total_vm == region_pages(mm));

	unsigned long stack = map_anon(mm, 0x7e0000000000UL - 2 * PAGE_SIZE, 2 * PAGE_SIZE,
				       PROT_READ | PROT_WRITE, MAP_FIXED | MAP_GROWSDOWN);
	u64 v = 1;
	KEXPECT(copy_to_user((void *)(stack - 3 * PAGE_SIZE), &v, sizeof(v)) == 0);
	KEXPECT(mm->total_vm == region_pages(mm));

	mm->brk = mm->start_brk = 0x30000000UL;
	KEXPECT(sys_brk(mm->brk + 5 * PAGE_SIZE) == 0x30000000UL + 5 * PAGE_SIZE);
	KEXPECT(sys_brk(0x30000000UL + 2 * PAGE_SIZE) == 0x30000000UL + 2 * PAGE_SIZE);
	KEXPECT(mm->total_vm == region_pages(mm));

	// A region that is not copied must not be counted in the copy.
	KEXPECT(sys_madvise(a, PAGE_SIZE, MADV_DONTFORK) == 0);
	mm_struct *child = ktest_user_mm();
	KEXPECT(child);
	if (child) {
		child->total_vm = mm->total_vm;
		child->shared_vm = mm->shared_vm;
		child->exec_vm = mm->exec_vm;
		child->stack_vm = mm->stack_vm;
		child->reserved_vm = mm->reserved_vm;
		KEXPECT(dup_mmap(child, mm) == 0);
		KEXPECT(child->total_vm == region_pages(child) && child->total_vm == mm->total_vm - 1);
		mmput(child);
	}
	unuse_mm(mm);
	mmput(mm);
}

// The lock-free pinning walk: it takes present pages as far as they allow
// the access (a read-only page stops a write walk, not a read walk), an
// untouched page stops it, and get_user_pages_fast faults in the rest.
KTEST_THREADED(mm_get_user_pages_fast)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0x40000000UL, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(a == 0x40000000UL);
	write_pages(__t, a, 4, 1);
	page *pages[8];

	int n = __get_user_pages_fast(a, 8, 1, pages);
	KEXPECT(n == 4);	/* page 4 was never touched */
	for (int i = 0; i < n; i++) {
		KEXPECT(page_to_pfn(pages[i]) == frame_of(mm, a + i * PAGE_SIZE));
		put_page(pages[i]);
	}
	KEXPECT(sys_mprotect(a, 2 * PAGE_SIZE, PROT_READ) == 0);
	KEXPECT(__get_user_pages_fast(a, 2, 1, pages) == 0);
	n = __get_user_pages_fast(a, 2, 0, pages);
	KEXPECT(n == 2);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);

	// The slow part faults the untouched pages in.
	n = get_user_pages_fast(a + 2 * PAGE_SIZE, 6, 1, pages);
	KEXPECT(n == 6);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
	KEXPECT(frame_of(mm, a + 7 * PAGE_SIZE) != 0);
	// A range running past the mapping pins what exists, then stops.
	KEXPECT(get_user_pages_fast(a + 6 * PAGE_SIZE, 4, 0, pages) == 2);
	put_page(pages[0]);
	put_page(pages[1]);
	unuse_mm(mm);
	mmput(mm);
}

struct seen_entries {
	unsigned long addr[4], frame[4];
	page *table[4];
	int n, stop_at;
};

static int note_entry(pte_t *pte, page *token, unsigned long addr, void *data)
{
	auto *s = (seen_entries *)data;
	if (s->n == s->stop_at || s->n == 4)
		return -EINTR;
	s->addr[s->n] = addr;
	s->frame[s->n] = pte_present(*pte) ? pte_pfn(*pte) : 0;
	s->table[s->n++] = token;
	return 0;
}

// A driver's walk over the entries of a range: a missing table is made,
// each entry is seen once, in order, with its table page, and the first
// non-zero result ends the walk; the kernel's own tables too.
KTEST_THREADED(mm_apply_to_page_range_visits_every_entry)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	// Two pages each side of a table boundary.
	unsigned long a = 0x40200000UL - 2 * PAGE_SIZE;
	KEXPECT(map_anon(mm, a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED) == a);
	write_pages(__t, a, 1, 1);
	seen_entries s = {};
	s.stop_at = -1;
	KEXPECT(apply_to_page_range(mm, a, 4 * PAGE_SIZE, note_entry, &s) == 0);
	KEXPECT(s.n == 4);
	for (int i = 0; i < s.n; i++)
		KEXPECT(s.addr[i] == a + (unsigned long)i * PAGE_SIZE);
	KEXPECT(s.frame[0] && s.frame[0] == frame_of(mm, a));
	KEXPECT(!s.frame[1] && !s.frame[2] && !s.frame[3]);
	KEXPECT(s.table[0] == s.table[1] && s.table[2] == s.table[3] && s.table[1] != s.table[2]);
	s = {};
	s.stop_at = 2;
	KEXPECT(apply_to_page_range(mm, a, 4 * PAGE_SIZE, note_entry, &s) == -EINTR && s.n == 2);

	vm_struct *area = alloc_vm_area(2 * PAGE_SIZE);
	KEXPECT(area);
	if (area) {
		s = {};
		s.stop_at = -1;
		KEXPECT(apply_to_page_range(&init_mm, (unsigned long)area->addr, 2 * PAGE_SIZE, note_entry, &s) == 0);
		KEXPECT(s.n == 2 && s.addr[1] == (unsigned long)area->addr + PAGE_SIZE && !s.frame[0] && !s.frame[1]);
		free_vm_area(area);
	}
	unuse_mm(mm);
	mmput(mm);
}

// The buffered write path's copies from user segments: the atomic one
// stops short at a page not faulted in yet, the other brings it in.
KTEST_THREADED(mm_iov_iter_copy_faults_pages_in)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0x40000000UL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(a == 0x40000000UL);
	char pattern[16];
	memset(pattern, 0x5a, sizeof(pattern));
	KEXPECT(copy_to_user((void *)(a + PAGE_SIZE - 16), pattern, 16) == 0);
	iovec iov = {(void *)(a + PAGE_SIZE - 16), 32};
	iov_iter it = {&iov, 1, 0, 32};
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(pg);
	if (pg) {
		char *k = (char *)page_address(pg);
		KEXPECT(iov_iter_copy_from_user_atomic(pg, &it, 100, 32) < 32);
		KEXPECT(frame_of(mm, a + PAGE_SIZE) == 0);
		memset(k, 0xff, PAGE_SIZE);
		KEXPECT(iov_iter_copy_from_user(pg, &it, 100, 32) == 32);
		KEXPECT(!memcmp(k + 100, pattern, 16));
		bool zero = true;
		for (int i = 116; i < 132; i++)
			zero = zero && !k[i];
		KEXPECT(zero && k[132] == (char)0xff);
		iovec two[2] = {{(void *)(a + PAGE_SIZE - 16), 8}, {(void *)(a + PAGE_SIZE - 8), 8}};
		it = {two, 2, 0, 16};
		memset(k, 0, PAGE_SIZE);
		KEXPECT(iov_iter_copy_from_user(pg, &it, 0, 16) == 16 && !memcmp(k, pattern, 16));
		__free_page(pg);
	}
	unuse_mm(mm);
	mmput(mm);
}

// tmpfs file handles: the root directory's handle finds it again; a
// wrong generation or a short handle finds nothing; no parent is given.
KTEST(mm_shmem_file_handles)
{
	super_block *sb = shm_mnt->mnt_sb;
	dentry *root = shm_mnt->mnt_root;
	const export_ops *ops = sb->s_export_op;
	KEXPECT(ops && ops->encode_fh && ops->fh_to_dentry && ops->get_parent);
	if (!ops)
		return;
	u32 fh[4] = {};
	int len = 2;
	KEXPECT(ops->encode_fh(root, fh, &len, 0) == 255);
	len = 4;
	KEXPECT(ops->encode_fh(root, fh, &len, 0) == 1 && len == 3);
	KEXPECT(fh[0] == root->d_inode->i_generation && fh[1] == (u32)root->d_inode->i_ino && fh[2] == 0);
	dentry *de = ops->fh_to_dentry(sb, fh, 3, 1);
	KEXPECT(de == root);
	if (de)
		dput(de);
	KEXPECT(!ops->fh_to_dentry(sb, fh, 2, 1));
	fh[0]++;
	KEXPECT(!ops->fh_to_dentry(sb, fh, 3, 1));
	KEXPECT(ops->get_parent(root) == ERR_PTR(-ESTALE));
}

// Reclaim of a page in a non-linear region: the cluster scan finds it
// away from its linear place, leaves a file entry there, and the next
// access brings the same file page back at the same address; the same
// when the region had its access rights taken away (protnone entries).
KTEST_THREADED(mm_nonlinear_unmap_leaves_file_entry)
{
	for (int protnone = 0; protnone < 2; protnone++) {
		file *f;
		unsigned long a;
		mm_struct *mm = ktest_file_space("ktest-nonlinear", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
		KEXPECT(mm);
		if (!mm)
			return;
		KEXPECT(a == 0x50000000UL);
		write_pages(__t, a, 4, 1);
		// File page 3 at the first address of the region.
		KEXPECT(sys_remap_file_pages(a, PAGE_SIZE, 0, 3, 0) == 0);
		unsigned long w = a + 3 * PAGE_SIZE + 8 * 3;	/* where write_pages put page 3's word */
		u64 want = word(w, 1), v = 0;
		KEXPECT(copy_from_user(&v, (const void *)(a + 8 * 3), sizeof(v)) == 0 && v == want);

		down_read(&mm->mmap_sem);
		vm_area_struct *vma = find_vma(mm, a);
		page *pg = vma ? follow_page(vma, a, FOLL_GET) : nullptr;
		up_read(&mm->mmap_sem);
		KEXPECT(pg && !IS_ERR(pg));
		if (protnone)
			KEXPECT(sys_mprotect(a, 4 * PAGE_SIZE, PROT_NONE) == 0);
		if (pg && !IS_ERR(pg)) {
			KEXPECT(pg->index == 3);
			// The page is mapped here and at its linear place; the
			// scan first only clears the young bits and spends its
			// budget on the neighbours, so reclaim comes back a few
			// times.
			lock_page(pg);
			int r = SWAP_AGAIN;
			for (int i = 0; i < 8 && r != SWAP_SUCCESS; i++)
				r = try_to_unmap(pg, TTU_UNMAP | TTU_IGNORE_ACCESS);
			if (r != SWAP_SUCCESS)
				printk(KERN_ERR "ktest: nonlinear unmap, protnone %d: %d\n", protnone, r);
			KEXPECT(r == SWAP_SUCCESS);
			unlock_page(pg);
			put_page(pg);
		}
		KEXPECT(frame_of(mm, a) == 0 && frame_of(mm, a + 3 * PAGE_SIZE) == 0);
		if (protnone)
			KEXPECT(sys_mprotect(a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE) == 0);
		v = 0;
		KEXPECT(copy_from_user(&v, (const void *)(a + 8 * 3), sizeof(v)) == 0 && v == want);
		ktest_drop_file_space(mm, f);
	}
}

// A secondary MMU that still uses a page keeps it mapped in a non-linear
// region too: the cluster scan asks the space's notifiers for the young
// state, as the single-entry unmap does.
namespace {
struct young_mirror {
	mmu_notifier mn;
	int asked;
};
int mirror_young(mmu_notifier *mn, mm_struct *, unsigned long)
{
	container_of(mn, young_mirror, mn)->asked++;
	return 1;
}
const mmu_notifier_ops young_mirror_ops = {
	.clear_flush_young = mirror_young,
};
}  // namespace

KTEST_THREADED(mm_nonlinear_cluster_unmap_asks_the_notifiers)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-nonlinear-young", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	write_pages(__t, a, 4, 1);
	KEXPECT(sys_remap_file_pages(a, PAGE_SIZE, 0, 3, 0) == 0);
	u64 v = 0;
	KEXPECT(copy_from_user(&v, (const void *)(a + 8 * 3), sizeof(v)) == 0);
	static young_mirror ym;
	ym = {};
	ym.mn.ops = &young_mirror_ops;
	KEXPECT(mmu_notifier_register(&ym.mn, mm) == 0);
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, a);
	page *pg = vma ? follow_page(vma, a, FOLL_GET) : nullptr;
	up_read(&mm->mmap_sem);
	KEXPECT(pg && !IS_ERR(pg));
	if (pg && !IS_ERR(pg)) {
		lock_page(pg);
		int r = SWAP_AGAIN;
		for (int i = 0; i < 8 && r != SWAP_SUCCESS; i++)
			r = try_to_unmap(pg, TTU_UNMAP | TTU_IGNORE_ACCESS);
		KEXPECT(r != SWAP_SUCCESS);
		unlock_page(pg);
		put_page(pg);
	}
	KEXPECT(ym.asked > 0);
	KEXPECT(frame_of(mm, a) != 0);
	mmu_notifier_unregister(&ym.mn, mm);
	ktest_drop_file_space(mm, f);
}

// Reclaim meets a locked non-linear region: its cluster scan unmaps
// nothing, mlocks a neighbour only under that page's own lock, and
// reports the page sought mlocked.
KTEST_THREADED(mm_nonlinear_locked_cluster_keeps_its_pages)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-nonlinear-locked", 3 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	write_pages(__t, a, 3, 1);
	// File page 1 at the first two addresses, page 2 beside them; then
	// the region is locked.
	KEXPECT(sys_remap_file_pages(a, PAGE_SIZE, 0, 1, 0) == 0);
	KEXPECT(sys_mlock(a, 3 * PAGE_SIZE) == 0);
	page *pg = find_get_page(f->f_mapping, 1);
	KEXPECT(pg);
	if (pg) {
		lock_page(pg);
		KEXPECT(try_to_unmap(pg, TTU_UNMAP) == SWAP_MLOCK);
		KEXPECT(PageMlocked(pg) && page_mapcount(pg) == 2);
		unlock_page(pg);
		put_page(pg);
	}
	KEXPECT(frame_of(mm, a) && frame_of(mm, a) == frame_of(mm, a + PAGE_SIZE));
	ktest_drop_file_space(mm, f);
}

// The fault report names the region's file by the last part of its path
// as d_path forms it: a shared-memory file is not in any directory, and
// shows as deleted. The machine case expects the line.
KTEST_THREADED(mm_print_vma_addr_names_the_file)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-vma-addr", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	KEXPECT(a == 0x50000000UL);
	print_vma_addr("mm-vma-addr: ", a + PAGE_SIZE + 16);
	printk(KERN_CONT "\n");
	ktest_drop_file_space(mm, f);
}

// Pages a region maps without access rights (protnone entries) are still
// mapped: munlock after mprotect(PROT_NONE) lets the locked pages go, and
// a forced read (as a debugger's) gets the page, written or never touched.
KTEST_THREADED(mm_protnone_pages_are_mapped_pages)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0x40000000UL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(a == 0x40000000UL);
	write_pages(__t, a, 1, 1);
	KEXPECT(sys_mlock(a, PAGE_SIZE) == 0);
	down_read(&mm->mmap_sem);
	page *pg = follow_page(find_vma(mm, a), a, FOLL_GET);
	up_read(&mm->mmap_sem);
	KEXPECT(pg && !IS_ERR(pg) && PageMlocked(pg));
	KEXPECT(sys_mprotect(a, 2 * PAGE_SIZE, PROT_NONE) == 0);
	KEXPECT(sys_munlock(a, PAGE_SIZE) == 0);
	if (pg && !IS_ERR(pg)) {
		KEXPECT(!PageMlocked(pg) && !PageUnevictable(pg));
		put_page(pg);
	}

	for (int i = 0; i < 2; i++) {
		unsigned long at = a + (unsigned long)i * PAGE_SIZE;
		page *got = nullptr;
		down_read(&mm->mmap_sem);
		int n = get_user_pages(current, mm, at, 1, 0, 1, &got, nullptr);
		up_read(&mm->mmap_sem);
		KEXPECT(n == 1);
		if (n == 1) {
			u64 v = *(u64 *)page_address(got);
			KEXPECT(v == (i == 0 ? word(a, 1) : 0));
			put_page(got);
		}
	}
	unuse_mm(mm);
	mmput(mm);
}

// The reverse-mapping walks reach entries that map a page without access
// rights (protnone): the reference test finds their young bit, cleaning
// takes their dirty bit (else a write after access returns would go
// unseen by writeback), reclaim unmaps them, and a locked protnone region
// keeps its page locked when another space munlocks the same page.
KTEST_THREADED(mm_rmap_walks_see_protnone_entries)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-rmap-protnone", 2 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	write_pages(__t, a, 1, 1);	/* page 0: a young, dirty entry */
	KEXPECT(sys_mlock(a + PAGE_SIZE, PAGE_SIZE) == 0);
	KEXPECT(sys_mprotect(a, 2 * PAGE_SIZE, PROT_NONE) == 0);
	page *pg = find_get_page(f->f_mapping, 0);
	page *locked = find_get_page(f->f_mapping, 1);
	KEXPECT(pg && locked && PageMlocked(locked));
	if (pg) {
		long rss = atomic64_read(&mm->file_rss);
		unsigned long fl = 0;
		lock_page(pg);
		ClearPageReferenced(pg);
		KEXPECT(page_referenced(pg, 1, nullptr, &fl) == 1);
		KEXPECT(page_mkclean(pg) == 1);
		set_page_dirty(pg);	/* as clear_page_dirty_for_io passes it on */
		KEXPECT(page_mkclean(pg) == 0);
		KEXPECT(try_to_unmap(pg, TTU_UNMAP | TTU_IGNORE_ACCESS) == SWAP_SUCCESS);
		KEXPECT(page_mapcount(pg) == 0 && atomic64_read(&mm->file_rss) == rss - 1);
		unlock_page(pg);
		put_page(pg);
	}

	// Another space locks and unlocks page 1: the first still holds it
	// locked, without access rights.
	mm_struct *other = ktest_user_mm();
	KEXPECT(other);
	if (other && locked) {
		use_mm(other);
		unsigned long b = ktest_mmap_shared(other, f, 0, 2 * PAGE_SIZE, 0);
		KEXPECT(!IS_ERR_VALUE(b));
		KEXPECT(sys_mlock(b + PAGE_SIZE, PAGE_SIZE) == 0);
		KEXPECT(sys_munlock(b + PAGE_SIZE, PAGE_SIZE) == 0);
		KEXPECT(PageMlocked(locked));
		use_mm(mm);
		mmput(other);
	}
	if (locked)
		put_page(locked);
	KEXPECT(sys_mprotect(a, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE) == 0);
	KEXPECT(pages_holding(a, 1, 1) == 1);
	ktest_drop_file_space(mm, f);
}

// The reference walk of a page a locked region maps ends at that region:
// it reports the lock and no reference, and leaves the young bit of a
// fork child's entry, listed after the parent's, as it was.
KTEST_THREADED(mm_page_referenced_stops_at_a_locked_region)
{
	mm_struct *mm = ktest_user_mm();
	mm_struct *child = ktest_user_mm();
	KEXPECT(mm && child);
	if (!mm || !child)
		return;
	use_mm(mm);
	unsigned long a = map_anon(mm, 0x40000000UL, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT(a == 0x40000000UL);
	write_pages(__t, a, 1, 1);
	KEXPECT(sys_mlock(a, PAGE_SIZE) == 0);
	KEXPECT(dup_mmap(child, mm) == 0);	/* the child's region is not locked */
	// The child reads the shared page: its entry, old after the copy, is young.
	use_mm(child);
	KEXPECT(pages_holding(a, 1, 1) == 1);
	use_mm(mm);
	down_read(&mm->mmap_sem);
	page *pg = follow_page(find_vma(mm, a), a, FOLL_GET);
	up_read(&mm->mmap_sem);
	KEXPECT(pg && !IS_ERR(pg) && page_mapcount(pg) == 2);
	if (pg && !IS_ERR(pg)) {
		unsigned long fl = 0;
		lock_page(pg);
		ClearPageReferenced(pg);
		KEXPECT(page_referenced(pg, 1, nullptr, &fl) == 0);
		KEXPECT(fl & VM_LOCKED);
		spinlock_t *ptl;
		pte_t *pte = page_check_address(pg, child, a, &ptl, 0);
		KEXPECT(pte);
		if (pte) {
			KEXPECT(pte_young(*pte));
			spin_unlock(ptl);
		}
		unlock_page(pg);
		put_page(pg);
	}
	unuse_mm(mm);
	mmput(child);
	mmput(mm);
}

// remap_file_pages over pages the region maps without access rights:
// each one, written or only read before the protection went, is unmapped
// and released before its file entry takes the place.
KTEST_THREADED(mm_nonlinear_remap_over_protnone_pages)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-nl-protnone", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	write_pages(__t, a, 2, 1);
	u64 v;
	KEXPECT(copy_from_user(&v, (const void *)(a + 2 * PAGE_SIZE), sizeof(v)) == 0);
	page *pg[3];
	for (int i = 0; i < 3; i++)
		pg[i] = find_get_page(f->f_mapping, (unsigned long)i);
	KEXPECT(pg[0] && pg[1] && pg[2]);
	long rss = atomic64_read(&mm->file_rss);
	KEXPECT(sys_mprotect(a, 4 * PAGE_SIZE, PROT_NONE) == 0);
	// Pages 0 and 1 were written (dirty entries), page 2 only read.
	KEXPECT(sys_remap_file_pages(a, 3 * PAGE_SIZE, 0, 1, MAP_NONBLOCK) == 0);
	KEXPECT(atomic64_read(&mm->file_rss) == rss - 3);
	for (int i = 0; i < 3; i++) {
		if (!pg[i])
			continue;
		KEXPECT(page_mapcount(pg[i]) == 0);
		put_page(pg[i]);
	}
	KEXPECT(sys_mprotect(a, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE) == 0);
	// File page 1 now at the first address.
	v = 0;
	KEXPECT(copy_from_user(&v, (const void *)(a + 8), sizeof(v)) == 0 && v == word(a + PAGE_SIZE + 8, 1));
	ktest_drop_file_space(mm, f);
}

// Unmapping a range of a file drops its pages from every region that maps
// them, linear and non-linear alike, and leaves the rest mapped.
KTEST_THREADED(mm_unmap_mapping_range_reaches_every_region)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-unmap-range", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	unsigned long b = ktest_mmap_shared(mm, f, 0x50100000UL, 4 * PAGE_SIZE, MAP_FIXED);
	KEXPECT(a == 0x50000000UL && b == 0x50100000UL);
	write_pages(__t, a, 4, 1);
	// b goes non-linear: file page 3 at its first address.
	KEXPECT(sys_remap_file_pages(b, PAGE_SIZE, 0, 3, 0) == 0);
	u64 v = 0;
	KEXPECT(copy_from_user(&v, (const void *)b, sizeof(v)) == 0);
	unsigned long pfn3 = frame_of(mm, a + 3 * PAGE_SIZE);
	KEXPECT(pfn3 && frame_of(mm, b) == pfn3);

	unmap_mapping_range(f->f_mapping, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 0);
	KEXPECT(frame_of(mm, a) && frame_of(mm, a + PAGE_SIZE));
	KEXPECT(frame_of(mm, a + 2 * PAGE_SIZE) == 0 && frame_of(mm, a + 3 * PAGE_SIZE) == 0);
	KEXPECT(frame_of(mm, b) == 0);
	// The pages stay in the file: the next access maps them again.
	KEXPECT(copy_from_user(&v, (const void *)(a + 3 * PAGE_SIZE + 8 * 3), sizeof(v)) == 0 &&
		v == word(a + 3 * PAGE_SIZE + 8 * 3, 1));
	ktest_drop_file_space(mm, f);
}

// Writes through a private mapping of a file give the space its own
// copies, whether the page was read first (the write copies the mapped
// file page) or not (the fault copies at once); the shared mapping of the
// same file keeps seeing the file's data, and each copy counts as
// anonymous in place of a file page.
KTEST_THREADED(mm_private_file_write_copies_the_page)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-private-cow", 2 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	write_pages(__t, a, 2, 1);
	unsigned long b = 0x50100000UL;
	down_write(&mm->mmap_sem);
	KEXPECT(do_mmap_pgoff(f, b, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0) == b);
	up_write(&mm->mmap_sem);

	// A read maps the file's own page.
	u64 v = 0;
	KEXPECT(copy_from_user(&v, (const void *)b, sizeof(v)) == 0 && v == word(a, 1));
	KEXPECT(frame_of(mm, b) && frame_of(mm, b) == frame_of(mm, a));
	long file_rss = atomic64_read(&mm->file_rss), anon_rss = atomic64_read(&mm->anon_rss);

	for (int i = 0; i < 2; i++) {	/* page 0 was read first, page 1 never */
		unsigned long pb = b + (unsigned long)i * PAGE_SIZE + 8 * (unsigned long)i;
		unsigned long pa = a + (unsigned long)i * PAGE_SIZE + 8 * (unsigned long)i;
		v = 0x5eed0000 + (u64)i;
		KEXPECT(copy_to_user((void *)pb, &v, sizeof(v)) == 0);
		u64 seen = 0;
		KEXPECT(copy_from_user(&seen, (const void *)pb, sizeof(seen)) == 0 && seen == v);
		KEXPECT(copy_from_user(&seen, (const void *)pa, sizeof(seen)) == 0 && seen == word(pa, 1));
		KEXPECT(frame_of(mm, pb) && frame_of(mm, pb) != frame_of(mm, pa));
	}
	// The read page's file count moved to the anonymous one; the page
	// never read was a copy from the start.
	KEXPECT(atomic64_read(&mm->file_rss) == file_rss - 1);
	KEXPECT(atomic64_read(&mm->anon_rss) == anon_rss + 2);
	ktest_drop_file_space(mm, f);
}

// A region may carry a restart address from an interrupted pass that lies
// below its range (it was split off or moved since): a later truncation
// still takes only the private copies of its hole, not those before it.
KTEST_THREADED(mm_unmap_mapping_range_ignores_a_stale_restart_address)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-unmap-restart", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	unsigned long b = 0x50100000UL;
	down_write(&mm->mmap_sem);
	KEXPECT(do_mmap_pgoff(f, b, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0) == b);
	up_write(&mm->mmap_sem);
	write_pages(__t, b, 4, 1);	/* private copies of every page */
	unsigned long pfn0 = frame_of(mm, b), pfn1 = frame_of(mm, b + PAGE_SIZE);
	KEXPECT(pfn0 && pfn1);

	down_write(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, b);
	KEXPECT(vma && vma->vm_start == b);
	if (vma)
		vma->vm_truncate_count = b - 16 * PAGE_SIZE;
	up_write(&mm->mmap_sem);

	unmap_mapping_range(f->f_mapping, 2 * PAGE_SIZE, 2 * PAGE_SIZE, 1);
	KEXPECT(frame_of(mm, b) == pfn0 && frame_of(mm, b + PAGE_SIZE) == pfn1);
	KEXPECT(frame_of(mm, b + 2 * PAGE_SIZE) == 0 && frame_of(mm, b + 3 * PAGE_SIZE) == 0);
	KEXPECT(pages_holding(b, 2, 1) == 2);
	ktest_drop_file_space(mm, f);
}

// MADV_REMOVE frees a range of a shared file mapping: it reads back as
// zeros, its neighbours keep their data, and the space's lock is whole
// again after the call dropped and retook it.
KTEST_THREADED(mm_madvise_remove_punches_a_hole)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-madv-remove", 4 * PAGE_SIZE, 0x50000000UL, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	KEXPECT(a == 0x50000000UL);
	write_pages(__t, a, 4, 1);
	KEXPECT(sys_madvise(a + PAGE_SIZE, 2 * PAGE_SIZE, MADV_REMOVE) == 0);
	KEXPECT(down_write_trylock(&mm->mmap_sem));
	up_write(&mm->mmap_sem);
	for (int i = 0; i < 4; i++) {
		unsigned long w = a + (unsigned long)i * PAGE_SIZE + 8 * (unsigned long)i;
		u64 v = ~0ULL;
		KEXPECT(copy_from_user(&v, (const void *)w, sizeof(v)) == 0);
		KEXPECT(v == (i == 1 || i == 2 ? 0 : word(w, 1)));
	}
	ktest_drop_file_space(mm, f);
}

// The reference walk of a group's reclaim counts only its own spaces'
// entries (another group's leave their young bits), and the munlock walk
// skips a locked private region that maps its own copy of the file page.
KTEST_THREADED(mm_rmap_walks_group_and_locked_copies)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("ktest-rmap", PAGE_SIZE, 0, &f, &a);
	KEXPECT(mm);
	if (!mm)
		return;
	KEXPECT(!IS_ERR_VALUE(a));
	write_pages(__t, a, 1, 1);
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, a);
	page *pg = vma ? follow_page(vma, a, FOLL_GET) : nullptr;
	up_read(&mm->mmap_sem);
	KEXPECT(pg && !IS_ERR(pg));
	if (pg && !IS_ERR(pg)) {
		static int not_a_group;
		mem_cgroup *other = reinterpret_cast<mem_cgroup *>(&not_a_group);
		mem_cgroup *own = mem_cgroup_from_task(current);
		unsigned long fl = 0;
		struct {
			const char *row;
			mem_cgroup *group;
			int refs;
		} rows[] = {
			{"another group's walk", other, 0},
			{"own group's walk", own, 1},
			{"again, young bit cleared", own, 0},
		};
		ClearPageReferenced(pg);
		for (auto &r : rows) {
			int n = page_referenced(pg, 0, r.group, &fl);
			if (n != r.refs)
				printk(KERN_ERR "ktest: %s: %d references\n", r.row, n);
			KEXPECT(n == r.refs);
		}

		// A locked private writable region: mlock faults in its own copy.
		down_write(&mm->mmap_sem);
		unsigned long p = do_mmap_pgoff(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_LOCKED, 0);
		up_write(&mm->mmap_sem);
		KEXPECT(!IS_ERR_VALUE(p));
		KEXPECT(frame_of(mm, p) && frame_of(mm, p) != page_to_pfn(pg));
		// The page may still sit in another processor's add vector.
		KEXPECT(lru_add_drain_all() == 0);
		lock_page(pg);
		int iso = isolate_lru_page(pg);
		KEXPECT(iso == 0);
		int r = try_to_munlock(pg);
		KEXPECT(r != SWAP_MLOCK);
		KEXPECT(!PageMlocked(pg));
		if (iso == 0)
			putback_lru_page(pg);
		unlock_page(pg);
		put_page(pg);
	}
	ktest_drop_file_space(mm, f);
}

// MM made current with a region of LEN bytes at 0x50000000 where a driver
// maps its memory: shared, as a driver's mmap is (a private one would copy
// on write).
static unsigned long use_mm_with_driver_region(ktest_state *__t, mm_struct *mm, unsigned long len)
{
	use_mm(mm);
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, 0x50000000UL, len, PROT_READ | PROT_WRITE,
					MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(a == 0x50000000UL);
	return a;
}

// A buffer from vmalloc_user mapped into a process from its second page on:
// the process reads what the kernel wrote and the kernel sees what the
// process wrote; an area not made for users, an unaligned address and a
// mapping longer than the area are refused.
KTEST_THREADED(mm_remap_vmalloc_range_maps_a_buffer)
{
	mm_struct *mm = ktest_user_mm();
	char *buf = (char *)vmalloc_user(3 * PAGE_SIZE);
	char *plain = (char *)vmalloc(2 * PAGE_SIZE);
	KEXPECT(mm && buf && plain);
	if (!mm || !buf || !plain)
		return;
	for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
		buf[i] = (char)(i / PAGE_SIZE * 7 + i % 251);
	unsigned long a = use_mm_with_driver_region(__t, mm, 2 * PAGE_SIZE);
	down_write(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, a);
	KEXPECT(remap_vmalloc_range(vma, plain, 0) == -EINVAL);
	KEXPECT(remap_vmalloc_range(vma, buf + 8, 0) == -EINVAL);
	KEXPECT(remap_vmalloc_range(vma, buf, 2) == -EINVAL);
	KEXPECT(remap_vmalloc_range(vma, buf, 1) == 0);
	KEXPECT(vma->vm_flags & VM_RESERVED);
	up_write(&mm->mmap_sem);
	static char seen[2 * PAGE_SIZE];
	KEXPECT(copy_from_user(seen, (const void *)a, sizeof(seen)) == 0);
	bool same = true;
	for (unsigned long i = 0; i < sizeof(seen); i++)
		same &= seen[i] == buf[PAGE_SIZE + i];
	KEXPECT(same);
	KEXPECT(put_user((char)0x5a, (char *)(a + PAGE_SIZE + 3)) == 0);
	KEXPECT(buf[2 * PAGE_SIZE + 3] == 0x5a);
	KEXPECT(frame_of(mm, a) == page_to_pfn(vmalloc_to_page(buf + PAGE_SIZE)));
	unuse_mm(mm);
	mmput(mm);
	vfree(plain);
	vfree(buf);
}

// follow_pfn and follow_phys look through a driver's raw-frame mapping only:
// a write needs a writable entry, and a region made PROT_NONE still maps its
// frame (ptrace reaches it through the region's access operation).
KTEST_THREADED(mm_follow_pfn_looks_through_raw_frame_mappings)
{
	mm_struct *mm = ktest_user_mm();
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(mm && pg);
	if (!mm || !pg)
		return;
	unsigned long pfn = page_to_pfn(pg);
	unsigned long a = use_mm_with_driver_region(__t, mm, 2 * PAGE_SIZE);
	down_write(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, a);
	unsigned long got = 0;
	KEXPECT(follow_pfn(vma, a, &got) == -EINVAL);
	KEXPECT(remap_pfn_range(vma, a, pfn, PAGE_SIZE, vma->vm_page_prot) == 0);
	KEXPECT(follow_pfn(vma, a, &got) == 0 && got == pfn);
	KEXPECT(follow_pfn(vma, a + PAGE_SIZE, &got) == -EINVAL);
	unsigned long prot = 0;
	resource_size_t phys = 0;
	KEXPECT(follow_phys(vma, a, FOLL_WRITE, &prot, &phys) == 0);
	KEXPECT(phys == (resource_size_t)pfn << PAGE_SHIFT && (prot & _PAGE_RW));
	up_write(&mm->mmap_sem);

	static const struct {
		const char *row;
		unsigned long prot;
		int read, write;
	} rows[] = {
		{"read-only", PROT_READ, 0, -EINVAL},
		{"no access", PROT_NONE, 0, -EINVAL},
	};
	for (auto &r : rows) {
		KEXPECT(sys_mprotect(a, PAGE_SIZE, r.prot) == 0);
		down_read(&mm->mmap_sem);
		vma = find_vma(mm, a);
		got = 0;
		int rd = follow_pfn(vma, a, &got);
		int wr = follow_phys(vma, a, FOLL_WRITE, &prot, &phys);
		up_read(&mm->mmap_sem);
		if (rd != r.read || wr != r.write || got != pfn)
			printk(KERN_ERR "ktest: %s: follow_pfn %d (pfn %lx), write %d\n", r.row, rd, got, wr);
		KEXPECT(rd == r.read && got == pfn && wr == r.write);
	}
	unuse_mm(mm);
	mmput(mm);
	__free_page(pg);
}

// A driver's page inserted into its region: refused outside the region and
// for an anonymous page, and a second insert at one address finds the entry
// in use. A raw-frame region is never pinned: get_user_pages fails at once.
KTEST_THREADED(mm_driver_insertions_refuse_what_they_must)
{
	mm_struct *mm = ktest_user_mm();
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(mm && pg);
	if (!mm || !pg)
		return;
	unsigned long a = use_mm_with_driver_region(__t, mm, 2 * PAGE_SIZE);
	unsigned long anon = map_anon(mm, 0x60000000UL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	write_pages(__t, anon, 1, 1);
	down_write(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, a);
	page *anon_pg = follow_page(find_vma(mm, anon), anon, FOLL_GET);
	KEXPECT(anon_pg && !IS_ERR(anon_pg) && PageAnon(anon_pg));
	const struct {
		unsigned long addr;
		page *pg;
		int ret;
	} rows[] = {
		{a - PAGE_SIZE, pg, -EFAULT}, {a + 2 * PAGE_SIZE, pg, -EFAULT}, {a, anon_pg, -EINVAL},
		{a, pg, 0},		      {a, pg, -EBUSY},
	};
	for (auto &r : rows) {
		if (!r.pg || IS_ERR(r.pg))
			continue;
		int ret = vm_insert_page(vma, r.addr, r.pg);
		if (ret != r.ret)
			printk(KERN_ERR "ktest: vm_insert_page at %lx: %d, not %d\n", r.addr, ret, r.ret);
		KEXPECT(ret == r.ret);
	}
	// A copy-on-write region takes no raw frames in part of it.
	vm_area_struct *avma = find_vma(mm, anon);
	KEXPECT(remap_pfn_range(avma, anon + PAGE_SIZE, page_to_pfn(pg), PAGE_SIZE, avma->vm_page_prot) == -EINVAL);
	up_write(&mm->mmap_sem);
	KEXPECT(frame_of(mm, a) == page_to_pfn(pg) && page_count(pg) == 2);

	down_write(&mm->mmap_sem);
	unsigned long raw = do_mmap_pgoff(nullptr, 0x70000000UL, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
					  MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, 0);
	vm_area_struct *rvma = find_vma(mm, raw);
	KEXPECT(raw == 0x70000000UL &&
		remap_pfn_range(rvma, raw + PAGE_SIZE, page_to_pfn(pg), PAGE_SIZE, rvma->vm_page_prot) == 0);
	up_write(&mm->mmap_sem);
	down_read(&mm->mmap_sem);
	page *got = nullptr;
	KEXPECT(get_user_pages(current, mm, raw + PAGE_SIZE, 1, 0, 1, &got, nullptr) == -EFAULT && !got);
	// The inserted page pins as any other.
	KEXPECT(get_user_pages(current, mm, a, 1, 0, 0, nullptr, nullptr) == 1);
	up_read(&mm->mmap_sem);
	if (anon_pg && !IS_ERR(anon_pg))
		put_page(anon_pg);
	unuse_mm(mm);
	mmput(mm);
	KEXPECT(page_count(pg) == 1);
	__free_page(pg);
}

// A driver's shared mapping with write notification: the driver's page has
// no mapping, so once page_mkwrite returns the write fault makes it
// writable instead of retrying as for a truncated page.
namespace {
page *driver_page;
int driver_mkwrite_calls;
int driver_fault(vm_area_struct *, vm_fault *vmf)
{
	get_page(driver_page);
	vmf->page = driver_page;
	return 0;
}
int driver_page_mkwrite(vm_area_struct *, vm_fault *)
{
	driver_mkwrite_calls++;
	return 0;
}
const vm_operations_struct driver_vm_ops = {
	.fault = driver_fault,
	.page_mkwrite = driver_page_mkwrite,
};
}  // namespace

KTEST_THREADED(mm_driver_page_mkwrite_makes_the_page_writable)
{
	mm_struct *mm = ktest_user_mm();
	driver_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KEXPECT(mm && driver_page);
	if (!mm || !driver_page)
		return;
	driver_mkwrite_calls = 0;
	use_mm(mm);
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, 0x52000000UL, PAGE_SIZE, PROT_READ | PROT_WRITE,
					MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, 0);
	KEXPECT(a == 0x52000000UL);
	vm_area_struct *vma = find_vma(mm, a);
	vma->vm_ops = &driver_vm_ops;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags & ~VM_SHARED);
	up_write(&mm->mmap_sem);
	char c = 1;
	KEXPECT(copy_from_user(&c, (const void *)a, 1) == 0 && c == 0);	/* mapped read-only */
	down_read(&mm->mmap_sem);
	int r = handle_mm_fault(mm, vma, a, FAULT_FLAG_WRITE);
	bool writable = follow_page(vma, a, FOLL_WRITE) == driver_page;
	up_read(&mm->mmap_sem);
	KEXPECT(!(r & VM_FAULT_ERROR) && writable && driver_mkwrite_calls == 1);
	if (writable)
		KEXPECT(put_user((char)0x77, (char *)a) == 0 && *(char *)page_address(driver_page) == 0x77);
	unuse_mm(mm);
	mmput(mm);
	ClearPageDirty(driver_page);
	put_page(driver_page);
}

// Two faults on one empty entry of a file mapping: the one that finds the
// entry filled by the other gives back the reference its fault took.
namespace {
mm_struct *raced_mm;
int raced_faults;
int raced_fault(vm_area_struct *vma, vm_fault *vmf)
{
	// The first fault lets a second one map the page before it returns.
	if (raced_faults++ == 0)
		(void)handle_mm_fault(raced_mm, vma, (unsigned long)vmf->virtual_address, 0);
	get_page(driver_page);
	vmf->page = driver_page;
	return 0;
}
const vm_operations_struct raced_vm_ops = {
	.fault = raced_fault,
};
}  // namespace

KTEST_THREADED(mm_file_fault_that_lost_the_race_drops_its_page)
{
	mm_struct *mm = ktest_user_mm();
	driver_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KEXPECT(mm && driver_page);
	if (!mm || !driver_page)
		return;
	raced_mm = mm;
	raced_faults = 0;
	use_mm(mm);
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, 0x53000000UL, PAGE_SIZE, PROT_READ,
					MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, 0);
	KEXPECT(a == 0x53000000UL);
	vm_area_struct *vma = find_vma(mm, a);
	vma->vm_ops = &raced_vm_ops;
	downgrade_write(&mm->mmap_sem);
	int r = handle_mm_fault(mm, vma, a, 0);
	bool mapped = follow_page(vma, a, 0) == driver_page;
	up_read(&mm->mmap_sem);
	// One reference of its own, one of the entry.
	KEXPECT(r == 0 && mapped && raced_faults == 2 && page_count(driver_page) == 2);
	unuse_mm(mm);
	mmput(mm);
	KEXPECT(page_count(driver_page) == 1);
	put_page(driver_page);
}

// The program file stays with the address space while a region maps it
// as the executable, through a split, and goes with the last such region
// or with the address space.
KTEST_THREADED(mm_exe_file_goes_with_the_last_executable_region)
{
	file *f = shmem_file_setup("ktest-exe", 4 * PAGE_SIZE, VM_NORESERVE);
	mm_struct *mm = ktest_user_mm();
	KEXPECT(!IS_ERR(f) && mm);
	if (IS_ERR(f) || !mm)
		return;
	use_mm(mm);
	set_mm_exe_file(mm, f);
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(f, 0x54000000UL, 4 * PAGE_SIZE, PROT_READ | PROT_EXEC,
					MAP_PRIVATE | MAP_FIXED | MAP_EXECUTABLE, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(a == 0x54000000UL && mm->num_exe_file_vmas == 1);
	KEXPECT(sys_munmap(a + PAGE_SIZE, PAGE_SIZE) == 0);
	KEXPECT(mm->exe_file == f && mm->num_exe_file_vmas == 2);
	KEXPECT(sys_munmap(a, PAGE_SIZE) == 0);
	KEXPECT(mm->exe_file == f && mm->num_exe_file_vmas == 1);
	KEXPECT(sys_munmap(a + 2 * PAGE_SIZE, 2 * PAGE_SIZE) == 0);
	KEXPECT(mm->exe_file == nullptr && atomic64_read(&f->f_count) == 1);
	unuse_mm(mm);
	mmput(mm);

	// An address space that ends while it still names the file lets go of it.
	mm = ktest_user_mm();
	KEXPECT(mm != nullptr);
	if (mm) {
		set_mm_exe_file(mm, f);
		KEXPECT(atomic64_read(&f->f_count) == 2);
		mmput(mm);
		KEXPECT(atomic64_read(&f->f_count) == 1);
	}
	fput(f);
}

extern "C" {
vm_area_struct *get_gate_vma(task_struct *tsk);
int in_gate_area(task_struct *task, unsigned long addr);
int in_gate_area_no_task(unsigned long addr);
}

// Without a task the whole 8 MB vsyscall window counts as the gate area; a
// 64-bit task has the gate page as a region of its own, a 32-bit task none.
KTEST(mm_gate_area_by_task_kind)
{
	static const struct {
		unsigned long addr;
		int in;
	} window[] = {
		{VSYSCALL_START - 1, 0}, {VSYSCALL_START, 1}, {VSYSCALL_START + PAGE_SIZE, 1},
		{VSYSCALL_END - 1, 1},	 {VSYSCALL_END, 0},
	};
	for (const auto &w : window)
		KEXPECT(in_gate_area_no_task(w.addr) == w.in);

	task_struct *tsk = current;
	vm_area_struct *gate = get_gate_vma(tsk);
	KEXPECT(gate && gate->vm_start == VSYSCALL_START);
	KEXPECT(in_gate_area(tsk, VSYSCALL_START));

	bool was_32bit = test_tsk_thread_flag(tsk, THR_IA32);
	set_tsk_thread_flag(tsk, THR_IA32);
	KEXPECT(get_gate_vma(tsk) == nullptr);
	KEXPECT(!in_gate_area(tsk, VSYSCALL_START));
	if (!was_32bit)
		clear_tsk_thread_flag(tsk, THR_IA32);
}
