// The page-table walker on a borrowed address space: holes at every
// level, entries of populated tables, the first non-zero callback result
// ending the walk, and huge-page regions next to ordinary ones.
#include "asm/pgtable_user.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/hugetlb.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/pagewalk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

// What the callbacks saw, in order.
struct walk_log {
	struct span {
		unsigned long addr, end;
	} holes[16], tables[16], huge[4];
	int nholes, ntables, nhuge, npresent, nentries;
	int stop_at;	/* the present entry whose callback stops the walk, or 0 */
};

static int log_hole(unsigned long addr, unsigned long end, mm_walk *walk)
{
	auto *l = (walk_log *)walk->private_;
	if (l->nholes < 16)
		l->holes[l->nholes] = {addr, end};
	l->nholes++;
	return 0;
}

static int log_table(pmd_t *, unsigned long addr, unsigned long end, mm_walk *walk)
{
	auto *l = (walk_log *)walk->private_;
	if (l->ntables < 16)
		l->tables[l->ntables] = {addr, end};
	l->ntables++;
	return 0;
}

static int log_entry(pte_t *pte, unsigned long, unsigned long, mm_walk *walk)
{
	auto *l = (walk_log *)walk->private_;
	l->nentries++;
	if (pte_present(*pte) && ++l->npresent == l->stop_at)
		return 77;
	return 0;
}

static int log_huge(pte_t *pte, unsigned long, unsigned long addr, unsigned long end, mm_walk *walk)
{
	auto *l = (walk_log *)walk->private_;
	if (pte_present(*pte) && l->nhuge < 4)
		l->huge[l->nhuge++] = {addr, end};
	return 0;
}

static int walk(mm_struct *mm, unsigned long addr, unsigned long end, mm_walk *w)
{
	down_read(&mm->mmap_sem);
	int r = walk_page_range(addr, end, w);
	up_read(&mm->mmap_sem);
	return r;
}

static void touch(unsigned long addr)
{
	unsigned long v = addr;
	(void)copy_to_user((void *)addr, &v, sizeof(v));
}

KTEST_THREADED(walk_page_range_holes_entries_and_stop)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	// Four table spans of 2 MiB; only the second one is populated, by two
	// pages, and the span before it lies in an empty upper directory.
	const unsigned long base = 0x40000000UL;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, base, 4 * PMD_SIZE, PROT_READ | PROT_WRITE,
				       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(a == base);
	touch(base + PMD_SIZE + 3 * PAGE_SIZE);
	touch(base + PMD_SIZE + 9 * PAGE_SIZE);

	walk_log l = {};
	mm_walk holes_only = {.pte_hole = log_hole, .mm = mm, .private_ = &l};
	KEXPECT(walk(mm, base - PMD_SIZE, base + 4 * PMD_SIZE, &holes_only) == 0);
	// Every span but the populated one is reported, each exactly once.
	const walk_log::span want[] = {{base - PMD_SIZE, base},
				       {base, base + PMD_SIZE},
				       {base + 2 * PMD_SIZE, base + 3 * PMD_SIZE},
				       {base + 3 * PMD_SIZE, base + 4 * PMD_SIZE}};
	KEXPECT(l.nholes == 4);
	for (int i = 0; i < 4 && i < l.nholes; i++)
		KEXPECT(l.holes[i].addr == want[i].addr && l.holes[i].end == want[i].end);

	// Table and entry callbacks: one table, all its entries in the range.
	l = {};
	mm_walk all = {.pmd_entry = log_table, .pte_entry = log_entry, .pte_hole = log_hole, .mm = mm,
		       .private_ = &l};
	KEXPECT(walk(mm, base, base + 4 * PMD_SIZE, &all) == 0);
	KEXPECT(l.ntables == 1 && l.tables[0].addr == base + PMD_SIZE && l.tables[0].end == base + 2 * PMD_SIZE);
	KEXPECT(l.nentries == PTRS_PER_PTE && l.npresent == 2 && l.nholes == 3);
	// A range inside one table gets just its own entries.
	l = {};
	KEXPECT(walk(mm, base + PMD_SIZE + 2 * PAGE_SIZE, base + PMD_SIZE + 5 * PAGE_SIZE, &all) == 0);
	KEXPECT(l.ntables == 1 && l.nentries == 3 && l.npresent == 1 && l.nholes == 0);

	// The first non-zero result ends the walk and is its result.
	l = {};
	l.stop_at = 1;
	KEXPECT(walk(mm, base, base + 4 * PMD_SIZE, &all) == 77);
	KEXPECT(l.npresent == 1 && l.nentries == 4 && l.nholes == 1);

	l = {};
	KEXPECT(walk(mm, base + PAGE_SIZE, base + PAGE_SIZE, &all) == 0);
	KEXPECT(l.nholes == 0 && l.nentries == 0);
	mm_walk no_mm = {.pte_hole = log_hole, .private_ = &l};
	KEXPECT(walk_page_range(base, base + PAGE_SIZE, &no_mm) == -EINVAL);
	KEXPECT(l.nholes == 0);
	unuse_mm(mm);
	mmput(mm);
}

// A huge-page region right after an ordinary one, in one top-level span:
// its page goes to hugetlb_entry, the ordinary pages to the table walk,
// and the huge entry is still mapped afterwards (not cleared as a bad
// table entry). A huge page with no entry is a hole.
KTEST(walk_page_range_huge_region_beside_small)
{
	hstate *h = default_hstate();
	const unsigned long sz = huge_page_size(h);
	if (!h->free_huge_pages || sz != PMD_SIZE)
		KTEST_SKIP("no 2 MiB huge pages reserved");
	user_struct *user = nullptr;
	file *f = hugetlb_file_setup("ktest-walk", sz, 0, &user, HUGETLB_ANONHUGE_INODE);
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	mm_struct *mm = ktest_use_user_mm(f);
	KEXPECT(mm);
	if (!mm)
		return;
	const unsigned long base = 0x40000000UL;
	down_write(&mm->mmap_sem);
	unsigned long small = do_mmap_pgoff(nullptr, base, sz, PROT_READ | PROT_WRITE,
					   MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	unsigned long huge = do_mmap_pgoff(f, base + sz, sz, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, 0);
	// The same file again, untouched, where no upper directory exists.
	unsigned long far = do_mmap_pgoff(f, base + PUD_SIZE, sz, PROT_READ, MAP_FIXED | MAP_SHARED, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(small == base && huge == base + sz && far == base + PUD_SIZE);
	if (small != base || huge != base + sz || far != base + PUD_SIZE)
		goto out;
	touch(base);
	touch(base + sz + 5 * PAGE_SIZE);
	{
		walk_log l = {};
		mm_walk all = {.pmd_entry = log_table,
			       .pte_entry = log_entry,
			       .pte_hole = log_hole,
			       .hugetlb_entry = log_huge,
			       .mm = mm,
			       .private_ = &l};
		KEXPECT(walk(mm, base, base + 3 * sz, &all) == 0);
		KEXPECT(l.ntables == 1 && l.npresent == 1);
		KEXPECT(l.nhuge == 1 && l.huge[0].addr == base + sz && l.huge[0].end == base + 2 * sz);
		KEXPECT(l.nholes == 1 && l.holes[0].addr == base + 2 * sz && l.holes[0].end == base + 3 * sz);
		// A huge page without an entry is a hole of its own size.
		l = {};
		KEXPECT(walk(mm, base + PUD_SIZE, base + PUD_SIZE + sz, &all) == 0);
		KEXPECT(l.nhuge == 0 && l.nholes == 1 && l.holes[0].addr == base + PUD_SIZE &&
			l.holes[0].end == base + PUD_SIZE + sz);
		unsigned long v = 0;
		KEXPECT(copy_from_user(&v, (const void *)(base + sz + 5 * PAGE_SIZE), sizeof(v)) == 0);
		KEXPECT(v == base + sz + 5 * PAGE_SIZE);
	}
out:
	unuse_mm(mm);
	mmput(mm);
	fput(f);
}
