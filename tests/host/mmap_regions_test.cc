// The region code of an address space (mm/mmap.cc, mprotect, mremap) over
// a fake address space without page tables: a table of operation
// sequences, each followed by an invariant check of list, tree and counts
// and a comparison with the expected regions. Plus the protection map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asm/pgtable_types.h"
#include "asm/tlb.h"
#include "vorix/backing-dev.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/hugetlb.h"
#include "vorix/mm.h"
#include "vorix/rbtree.h"
#include "vorix/resource.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/syscalls.h"
#include "vorix/vmstat.h"

// ---- the environment of the region code ----

static task_struct fake_task;
static unsigned long fake_rlim[RLIM_NLIMITS];
static long fake_unmapped_pages;	/* pages the page-table fakes were asked to unmap */

extern "C" {
task_struct *get_current(void) { return &fake_task; }
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long totalram_pages = 1UL << 20;
unsigned long totalreserve_pages = 0;

int capable(int) { return 1; }
int security_file_mmap(file *, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return 0;
}
int security_vm_enough_memory_mm(mm_struct *mm, long pages) { return __vm_enough_memory(mm, pages, 1); }
int security_vm_enough_memory(long pages) { return __vm_enough_memory(current->mm, pages, 1); }
int security_file_mprotect(vm_area_struct *, unsigned long, unsigned long) { return 0; }
// A file whose write access a forced read-only remount takes away while
// the map path looks at the inode's locks (see MmapFile).
file *mode_lost_in_lock_check;
int locks_mandatory_locked(inode *)
{
	if (mode_lost_in_lock_check)
		file_mode_unshared(mode_lost_in_lock_check) &= ~FMODE_WRITE;
	return 0;
}
void get_file(file *) {}
void fput(file *) {}
file *fget(unsigned int) { return nullptr; }
int deny_write_access(file *) { return 0; }
void added_exe_file_vma(mm_struct *) {}
void removed_exe_file_vma(mm_struct *) {}
int shmem_zero_setup(vm_area_struct *) { return -ENOSYS; }

// No anonymous records but for the stack growth cases, which need one
// for its lock: no region here is ever faulted.
anon_vma *anon_for_stacks;
int anon_vma_prepare(vm_area_struct *vma)
{
	if (!anon_for_stacks)
		return -ENOMEM;
	vma->anon_vma = anon_for_stacks;
	return 0;
}
void __anon_vma_link(vm_area_struct *) {}
void anon_vma_link(vm_area_struct *) {}
void __anon_vma_merge(vm_area_struct *, vm_area_struct *) {}
void anon_vma_unlink(vm_area_struct *) {}

void lru_add_drain(void) {}
long mlock_vma_pages_range(vm_area_struct *, unsigned long, unsigned long) { return 0; }
void munlock_vma_pages_all(vm_area_struct *) {}
int can_do_mlock(void) { return 1; }
int make_pages_present(unsigned long, unsigned long) { return 0; }

// Page tables: the space has none, so the walks find nothing.
void tlb_gather_mmu(mmu_gather *, mm_struct *, unsigned int) {}
void tlb_finish_mmu(mmu_gather *, unsigned long, unsigned long) {}
unsigned long unmap_vmas(mmu_gather *, vm_area_struct *vma, unsigned long start, unsigned long end,
			 unsigned long *nr_accounted, zap_details *)
{
	for (; vma && vma->vm_start < end; vma = vma->vm_next) {
		unsigned long s = start > vma->vm_start ? start : vma->vm_start;
		unsigned long e = end < vma->vm_end ? end : vma->vm_end;
		fake_unmapped_pages += (long)((e - s) >> PAGE_SHIFT);
		if (vma->vm_flags & VM_ACCOUNT)
			*nr_accounted += (e - s) >> PAGE_SHIFT;
	}
	return end;
}
void free_pgtables(mmu_gather *, vm_area_struct *vma, unsigned long, unsigned long)
{
	for (; vma; vma = vma->vm_next)
		unlink_file_vma(vma);
}
void flush_tlb_mm(mm_struct *) {}
void flush_tlb_page(vm_area_struct *, unsigned long) { std::abort(); }
int __pte_alloc(mm_struct *, pmd_t *, unsigned long) { std::abort(); }

unsigned long mmap_min_addr = 4096;
// Swap and the huge-page pool as the commit checks see them.
long nr_swap_pages;
long total_swap_pages;
unsigned long fake_hugetlb_pages;
unsigned long hugetlb_total_pages(void) { return fake_hugetlb_pages; }
pteval_t __supported_pte_mask = ~0UL;
int anon_down_read_trylock(rw_semaphore *) { return 0; }
// No notifiers are registered and no page tables exist here.
void __mmu_notifier_release(mm_struct *) { std::abort(); }
void __mmu_notifier_invalidate_range_start(mm_struct *, unsigned long, unsigned long) { std::abort(); }
void __mmu_notifier_invalidate_range_end(mm_struct *, unsigned long, unsigned long) { std::abort(); }
void pgd_clear_bad(pgd_t *) { std::abort(); }
void pud_clear_bad(pud_t *) { std::abort(); }
void pmd_clear_bad(pmd_t *) { std::abort(); }
page *pfn_to_page(unsigned long) { std::abort(); }

// The hint when it is free, else a plain first-fit search from 0x10000000.
unsigned long arch_get_unmapped_area(file *, unsigned long addr, unsigned long len, unsigned long,
				     unsigned long flags)
{
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		vm_area_struct *vma = find_vma(current->mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return addr;
	}
	for (addr = 0x10000000UL;; ) {
		vm_area_struct *vma = find_vma(current->mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return addr;
		addr = vma->vm_end;
	}
}
void arch_unmap_area(mm_struct *, unsigned long) {}
void arch_unmap_area_topdown(mm_struct *, unsigned long) {}

// No huge-page regions in these sequences.
const file_operations hugetlbfs_file_operations = {};
hstate hstates[HUGE_MAX_HSTATE];
unsigned int default_hstate_idx;
int is_file_shm_hugepages(file *) { return 0; }
// A region marked huge-page (made by hand below) has 2 MiB pages.
unsigned long vma_kernel_pagesize(vm_area_struct *vma)
{
	return (vma->vm_flags & VM_HUGETLB) ? 2UL << 20 : PAGE_SIZE;
}
file *hugetlb_file_setup(const char *, size_t, int, user_struct **, int) { return ERR_PTR(-ENOMEM); }
void hugetlb_change_protection(vm_area_struct *, unsigned long, unsigned long, pgprot_t) { std::abort(); }
}

unsigned long vm_rlimit(int resource) { return fake_rlim[resource]; }
pmd_t *vm_pmd_alloc_at(mm_struct *, unsigned long) { std::abort(); }

// ---- the fake address space ----

struct fake_space {
	mm_struct mm{};
	pgd_t *pgd;
	fake_space()
	{
		if (!vm_area_cachep)
			mmap_init();
		pgd = (pgd_t *)std::calloc(512, sizeof(pgd_t));
		mm.pgd = pgd;
		mm.mm_rb = RB_ROOT;
		mm.task_size = TASK_SIZE_64;
		mm.mmap_base = 0x10000000UL;
		mm.get_unmapped_area = arch_get_unmapped_area;
		mm.unmap_area = arch_unmap_area;
		mm.start_brk = mm.brk = 0x600000;
		atomic_set(&mm.mm_users, 1);
		fake_task.mm = &mm;
		// Plenty free for the heuristic commit check.
		atomic64_set(&vm_stat[NR_FREE_PAGES], 1L << 20);
	}
	~fake_space()
	{
		exit_mmap(&mm);
		fake_task.mm = nullptr;
		std::free(pgd);
	}
};

// List sorted and disjoint, prev links right, tree in order equal to the
// list, counts matching. Returns what is wrong, or "".
static std::string check_invariants(mm_struct *mm)
{
	std::vector<vm_area_struct *> list;
	vm_area_struct *prev = nullptr;
	unsigned long pages = 0;
	for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
		if (v->vm_prev != prev)
			return "vm_prev broken";
		if (v->vm_start >= v->vm_end || (v->vm_start | v->vm_end) & ~PAGE_MASK)
			return "bad bounds";
		if (prev && prev->vm_end > v->vm_start)
			return "overlap";
		if (v->vm_mm != mm)
			return "vm_mm";
		pages += vma_pages(v);
		list.push_back(v);
		prev = v;
	}
	if ((int)list.size() != mm->map_count)
		return "map_count " + std::to_string(mm->map_count) + " vs " + std::to_string(list.size());
	std::vector<vm_area_struct *> tree;
	for (rb_tree_node *n = rb_first(&mm->mm_rb); n; n = rb_next(n))
		tree.push_back(rb_entry(n, vm_area_struct, vm_rb));
	if (tree != list)
		return "tree differs from list";
	if (pages != mm->total_vm)
		return "total_vm " + std::to_string(mm->total_vm) + " vs " + std::to_string(pages);
	return "";
}

static std::string layout(mm_struct *mm)
{
	std::string s;
	for (vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
		char buf[96];
		std::snprintf(buf, sizeof(buf), "%s%lx-%lx:%c%c", s.empty() ? "" : " ", v->vm_start >> 12,
			      v->vm_end >> 12, (v->vm_flags & VM_READ) ? 'r' : '-',
			      (v->vm_flags & VM_WRITE) ? 'w' : '-');
		s += buf;
	}
	return s;
}

// ---- operations of a case ----

enum op_kind { MAP, UNMAP, PROTECT, BRK, REMAP };
struct op {
	op_kind kind;
	unsigned long a, b, c, d;	/* page numbers or values, per kind */
	long expect;			/* the call's result */
};

#define P(n) ((unsigned long)(n) << PAGE_SHIFT)
#define RW (PROT_READ | PROT_WRITE)

static long run(mm_struct *mm, const op &o)
{
	switch (o.kind) {
	case MAP: {
		unsigned long r = do_mmap_pgoff(nullptr, P(o.a), P(o.b), o.c,
						MAP_PRIVATE | MAP_ANONYMOUS | (o.d ? o.d : MAP_FIXED), 0);
		return IS_ERR_VALUE(r) ? (long)r : (long)(r >> PAGE_SHIFT);
	}
	case UNMAP:
		return do_munmap(mm, P(o.a), P(o.b));
	case PROTECT:
		return sys_mprotect(P(o.a), P(o.b), o.c);
	case BRK:
		return (long)(sys_brk(o.a) );
	case REMAP: {
		unsigned long r = sys_mremap(P(o.a), P(o.b), P(o.c), o.d, 0);
		return IS_ERR_VALUE(r) ? (long)r : (long)(r >> PAGE_SHIFT);
	}
	}
	return 0;
}

struct region_case {
	const char *name;
	std::vector<op> ops;
	const char *regions;	/* the expected layout after the ops */
};

static const region_case cases[] = {
	// Joining the front of a region moves its offset down with its start:
	// the next map below merges again.
	{"adjacent anonymous maps merge",
	 {{MAP, 0x100, 4, RW, 0, 0x100}, {MAP, 0x104, 4, RW, 0, 0x104}, {MAP, 0xfc, 4, RW, 0, 0xfc},
	  {MAP, 0xfa, 2, RW, 0, 0xfa}},
	 "fa-108:rw"},
	{"a map filling a hole merges both neighbours",
	 {{MAP, 0x100, 2, RW, 0, 0x100}, {MAP, 0x104, 2, RW, 0, 0x104}, {MAP, 0x102, 2, RW, 0, 0x102}},
	 "100-106:rw"},
	{"different protections stay apart",
	 {{MAP, 0x100, 4, RW, 0, 0x100}, {MAP, 0x104, 4, PROT_READ, 0, 0x104}},
	 "100-104:rw 104-108:r-"},
	{"a map over a mapped range replaces it",
	 {{MAP, 0x100, 8, RW, 0, 0x100}, {MAP, 0x102, 2, PROT_READ, 0, 0x102}},
	 "100-102:rw 102-104:r- 104-108:rw"},
	{"unmap in the middle splits",
	 {{MAP, 0x100, 8, RW, 0, 0x100}, {UNMAP, 0x103, 2, 0, 0, 0}},
	 "100-103:rw 105-108:rw"},
	{"unmap across regions and holes",
	 {{MAP, 0x100, 2, RW, 0, 0x100}, {MAP, 0x104, 2, PROT_READ, 0, 0x104}, {MAP, 0x108, 2, RW, 0, 0x108},
	  {UNMAP, 0x101, 8, 0, 0, 0}},
	 "100-101:rw 109-10a:rw"},
	{"unmap of nothing and bad unmaps",
	 {{MAP, 0x100, 2, RW, 0, 0x100}, {UNMAP, 0x200, 2, 0, 0, 0}, {UNMAP, 0x100, 0, 0, 0, -EINVAL}},
	 "100-102:rw"},
	{"mprotect splits and merges back",
	 {{MAP, 0x100, 6, RW, 0, 0x100}, {PROTECT, 0x102, 2, PROT_READ, 0, 0},
	  {PROTECT, 0x102, 2, RW, 0, 0}},
	 "100-106:rw"},
	{"mprotect of the tail merges with the next region",
	 {{MAP, 0x100, 4, RW, 0, 0x100}, {MAP, 0x104, 4, PROT_READ, 0, 0x104},
	  {PROTECT, 0x102, 2, PROT_READ, 0, 0}},
	 "100-102:rw 102-104:r- 104-108:r-"},	/* VM_ACCOUNT keeps them apart */
	// Regions that are not writable carry no charge, so a changed part
	// can join its neighbour: the boundary moves, and the offset with it
	// (a map right after the moved region still merges).
	{"mprotect of the tail moves the boundary down",
	 {{MAP, 0x100, 4, PROT_READ | PROT_EXEC, 0, 0x100}, {MAP, 0x104, 4, PROT_READ, 0, 0x104},
	  {PROTECT, 0x102, 2, PROT_READ, 0, 0}, {MAP, 0x108, 2, PROT_READ, 0, 0x108}},
	 "100-102:r- 102-10a:r-"},
	{"mprotect of the head moves the boundary up",
	 {{MAP, 0x100, 4, PROT_READ, 0, 0x100}, {MAP, 0x104, 4, PROT_READ | PROT_EXEC, 0, 0x104},
	  {PROTECT, 0x104, 2, PROT_READ, 0, 0}, {MAP, 0x108, 2, PROT_READ | PROT_EXEC, 0, 0x108}},
	 "100-106:r- 106-10a:r-"},
	{"mprotect over a hole changes the part before it",
	 {{MAP, 0x100, 2, RW, 0, 0x100}, {MAP, 0x104, 2, RW, 0, 0x104}, {PROTECT, 0x100, 6, PROT_READ, 0, -ENOMEM}},
	 "100-102:r- 104-106:rw"},
	{"brk grows, merges and shrinks",
	 {{BRK, 0x602000, 0, 0, 0, 0x602000}, {BRK, 0x605000, 0, 0, 0, 0x605000},
	  {BRK, 0x603800, 0, 0, 0, 0x603800}},
	 "600-604:rw"},
	{"brk below its start and into the next mapping is refused",
	 {{MAP, 0x608, 2, RW, 0, 0x608}, {BRK, 0x500000, 0, 0, 0, 0x600000},
	  {BRK, 0x607800, 0, 0, 0, 0x600000}, {BRK, 0x606000, 0, 0, 0, 0x606000}},
	 "600-606:rw 608-60a:rw"},
	{"mremap grows in place",
	 {{MAP, 0x100, 2, RW, 0, 0x100}, {REMAP, 0x100, 2, 4, 0, 0x100}},
	 "100-104:rw"},
	{"mremap shrinks",
	 {{MAP, 0x100, 6, RW, 0, 0x100}, {REMAP, 0x100, 6, 2, 0, 0x100}},
	 "100-102:rw"},
	{"mremap blocked without MAYMOVE",
	 {{MAP, 0x100, 2, RW, 0, 0x100}, {MAP, 0x102, 1, PROT_READ, 0, 0x102},
	  {REMAP, 0x100, 2, 4, 0, -ENOMEM}, {REMAP, 0x100, 2, 0, 0, -EINVAL}},
	 "100-102:rw 102-103:r-"},
	{"mremap moves the region elsewhere",
	 {{MAP, 0x10000, 2, RW, 0, 0x10000}, {MAP, 0x10002, 1, PROT_READ, 0, 0x10002},
	  {REMAP, 0x10000, 2, 4, MREMAP_MAYMOVE, 0x10003}},
	 "10002-10003:r- 10003-10007:rw"},
};

class MmapRegions : public ::testing::TestWithParam<region_case> {};

TEST_P(MmapRegions, OperationsKeepTheInvariants)
{
	const region_case &c = GetParam();
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	for (size_t i = 0; i < c.ops.size(); i++) {
		// The system calls take mmap_sem themselves.
		bool syscall = c.ops[i].kind == PROTECT || c.ops[i].kind == BRK || c.ops[i].kind == REMAP;
		if (!syscall)
			down_write(&mm->mmap_sem);
		long r = run(mm, c.ops[i]);
		if (!syscall)
			up_write(&mm->mmap_sem);
		EXPECT_EQ(r, c.ops[i].expect) << "op " << i;
		EXPECT_EQ(check_invariants(mm), "") << "after op " << i;
	}
	EXPECT_EQ(layout(mm), c.regions);
}

INSTANTIATE_TEST_SUITE_P(Table, MmapRegions, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<region_case> &i) {
				 std::string n = i.param.name;
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

TEST(MmapArgs, ErrorsOfTheMapPath)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	struct {
		unsigned long addr, len, prot, flags;
		long expect;
	} rows[] = {
		{0, 0, RW, MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL},
		{0, ~0UL - 100, RW, MAP_PRIVATE | MAP_ANONYMOUS, -ENOMEM},	/* rounding wraps */
		{0, 4096, RW, MAP_ANONYMOUS, -EINVAL},				/* no type */
		{0, 4096, RW, MAP_SHARED | MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL},
	};
	for (auto &r : rows) {
		down_write(&mm->mmap_sem);
		long got = (long)do_mmap_pgoff(nullptr, r.addr, r.len, r.prot, r.flags, 0);
		up_write(&mm->mmap_sem);
		EXPECT_EQ(got, r.expect) << r.len << " " << r.flags;
	}
	// The address space limit refuses what would pass it.
	fake_rlim[RLIMIT_AS] = P(4);
	down_write(&mm->mmap_sem);
	EXPECT_EQ((long)do_mmap_pgoff(nullptr, 0, P(5), RW, MAP_PRIVATE | MAP_ANONYMOUS, 0), -ENOMEM);
	EXPECT_FALSE(IS_ERR_VALUE(do_mmap_pgoff(nullptr, 0, P(4), RW, MAP_PRIVATE | MAP_ANONYMOUS, 0)));
	up_write(&mm->mmap_sem);
	EXPECT_EQ(check_invariants(mm), "");
}

TEST(MmapArgs, SplitStopsAtTheMapCountLimit)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	int saved = sysctl_max_map_count;
	sysctl_max_map_count = 2;
	down_write(&mm->mmap_sem);
	unsigned long fixed = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
	EXPECT_EQ(do_mmap_pgoff(nullptr, P(0x100), P(4), RW, fixed, 0), P(0x100));
	EXPECT_EQ(do_mmap_pgoff(nullptr, P(0x200), P(2), PROT_READ, fixed, 0), P(0x200));
	// map_count == max: a new mapping still passes (greater-than)...
	EXPECT_EQ(do_mmap_pgoff(nullptr, P(0x300), P(2), RW, fixed, 0), P(0x300));
	// ...but a split does not (greater-or-equal); a whole region goes.
	EXPECT_EQ(do_munmap(mm, P(0x101), P(1)), -ENOMEM);
	EXPECT_EQ(do_munmap(mm, P(0x200), P(2)), 0);
	up_write(&mm->mmap_sem);
	sysctl_max_map_count = saved;
	EXPECT_EQ(check_invariants(mm), "");
	EXPECT_EQ(layout(mm), "100-104:rw 300-302:rw");
}

// A huge-page region split off its huge-page boundary is refused as such
// before the map count is looked at.
TEST(MmapArgs, SplitOfAHugePageRegionOffItsPageSize)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	int saved = sysctl_max_map_count;
	vm_area_struct *vma = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	ASSERT_TRUE(vma);
	INIT_LIST_HEAD(&vma->anon_vma_node);
	vma->vm_mm = mm;
	vma->vm_start = 0x40000000UL;
	vma->vm_end = 0x40400000UL;
	vma->vm_flags = VM_READ | VM_WRITE | VM_HUGETLB;
	down_write(&mm->mmap_sem);
	ASSERT_EQ(insert_vm_struct(mm, vma), 0);
	for (int max : {saved, 1}) {	/* below and at the map count limit */
		sysctl_max_map_count = max;
		EXPECT_EQ(split_vma(mm, vma, 0x40000000UL + P(1), 0), -EINVAL) << max;
	}
	sysctl_max_map_count = 1;
	EXPECT_EQ(split_vma(mm, vma, 0x40200000UL, 0), -ENOMEM);
	sysctl_max_map_count = saved;
	EXPECT_EQ(split_vma(mm, vma, 0x40200000UL, 0), 0);
	up_write(&mm->mmap_sem);
	EXPECT_EQ(mm->map_count, 2);
}

TEST(ProtectionMap, EntriesAndIoBit)
{
	struct {
		unsigned long flags;
		pgprotval_t prot;
	} rows[] = {
		{0, 0x120},
		{VM_READ, 0x8000000000000025UL},
		{VM_READ | VM_WRITE, 0x8000000000000025UL},	/* private: copy on write */
		{VM_SHARED | VM_READ, 0x8000000000000025UL},
		{VM_SHARED | VM_WRITE, 0x8000000000000027UL},
		{VM_SHARED | VM_READ | VM_WRITE, 0x8000000000000027UL},
		{VM_EXEC, 0x25},
		{VM_EXEC | VM_WRITE, 0x25},
		{VM_SHARED | VM_EXEC, 0x25},
		{VM_SHARED | VM_EXEC | VM_WRITE, 0x27},
		{VM_SHARED, 0x120},
		{VM_READ | VM_IO, 0x8000000000000425UL},
	};
	for (auto &r : rows)
		EXPECT_EQ(pgprot_val(vm_get_page_prot(r.flags)), r.prot) << std::hex << r.flags;
}

TEST(CommitAccounting, NeverModeAllowsRatioOfRamPlusSwap)
{
	fake_space space;
	int saved_mode = sysctl_overcommit_memory, saved_ratio = sysctl_overcommit_ratio;
	sysctl_overcommit_memory = 2;
	sysctl_overcommit_ratio = 50;
	atomic64_set(&vm_committed_as, 0);
	long allowed = (long)totalram_pages / 2;	/* no swap, no huge pages */
	// Without CAP_SYS_ADMIN 1/32 is kept back.
	long user_allowed = allowed - allowed / 32;
	EXPECT_EQ(__vm_enough_memory(nullptr, user_allowed - 1, 0), 0);
	EXPECT_EQ(__vm_enough_memory(nullptr, 2, 0), -ENOMEM);	/* over the limit now */
	EXPECT_EQ(atomic64_read(&vm_committed_as), user_allowed - 1);	/* refusal gave it back */
	EXPECT_EQ(__vm_enough_memory(nullptr, 2, 1), 0);	/* the admin reserve */
	atomic64_set(&vm_committed_as, 0);
	sysctl_overcommit_memory = saved_mode;
	sysctl_overcommit_ratio = saved_ratio;
}

// The map path decides from one look at the file's mode: a shared writable
// request whose write access goes while it runs is refused or stays shared,
// never turned into a private writable copy. The driver's mmap records the
// flags it is given and refuses, which leaves nothing mapped.
TEST(MmapFile, SharedWritableStaysSharedWhenWriteAccessGoes)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	static super_block sb;
	static inode ino;
	static dentry d;
	static file f;
	static unsigned long seen;
	static const file_operations fops = {
		.mmap = [](file *, vm_area_struct *vma) {
			seen = vma->vm_flags;
			return -ENODEV;
		},
	};
	sb.s_flags = MS_MANDLOCK;	/* the lock check runs between the mode tests */
	ino.i_sb = &sb;
	ino.i_mode = S_IFREG | S_ISGID | 0644;
	d.d_inode = &ino;
	f.f_path.dentry = &d;
	f.f_op = &fops;
	file_mode_unshared(&f) = FMODE_READ | FMODE_WRITE;
	seen = 0;
	mode_lost_in_lock_check = &f;
	down_write(&mm->mmap_sem);
	long got = (long)do_mmap_pgoff(&f, 0, P(1), RW, MAP_SHARED, 0);
	up_write(&mm->mmap_sem);
	mode_lost_in_lock_check = nullptr;
	EXPECT_EQ(got, -ENODEV);
	EXPECT_EQ(seen & (VM_SHARED | VM_MAYWRITE | VM_WRITE), VM_SHARED | VM_MAYWRITE | VM_WRITE) << std::hex << seen;
	EXPECT_EQ(check_invariants(mm), "");
	EXPECT_EQ(layout(mm), "");
}

// A hint is rounded down to its page, then raised to mmap_min_addr (rounded
// up) when it lies below; one that rounds to 0 asks for no place. With
// MAP_FIXED the address is taken as it is, and an unaligned one is refused.
TEST(MmapArgs, HintsAreRoundedAndKeptAboveTheMinimum)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	unsigned long saved = mmap_min_addr;
	mmap_min_addr = 0x10800;
	struct {
		unsigned long hint, flags;
		long expect;
	} rows[] = {
		{0x1234, 0, 0x11000},
		{0x10fff, 0, 0x11000},
		{0x12345, 0, 0x12000},
		{0xfff, 0, 0x10000000},
		{0x12345, MAP_FIXED, -EINVAL},
	};
	for (auto &r : rows) {
		fake_space space;
		mm_struct *mm = &space.mm;
		down_write(&mm->mmap_sem);
		long got = (long)do_mmap_pgoff(nullptr, r.hint, P(1), RW, MAP_PRIVATE | MAP_ANONYMOUS | r.flags, 0);
		up_write(&mm->mmap_sem);
		EXPECT_EQ(got, r.expect) << std::hex << r.hint;
	}
	mmap_min_addr = saved;
}

// pgoff + len in pages that wraps is refused before any address is chosen.
TEST(MmapArgs, OffsetThatWrapsIsAnOverflow)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	down_write(&mm->mmap_sem);
	EXPECT_EQ((long)do_mmap_pgoff(nullptr, 0, P(2), RW, MAP_PRIVATE | MAP_ANONYMOUS, ~0UL), -EOVERFLOW);
	EXPECT_EQ(mm->map_count, 0);
	up_write(&mm->mmap_sem);
}

// A file to map: its open mode, its inode's flags and whether it can be
// mapped at all (a file system without mmap).
struct fake_file {
	super_block sb{};
	inode ino{};
	dentry d{};
	address_space as{};
	file f{};
	fake_file(unsigned int fmode, unsigned int iflags, bool mappable)
	{
		static const file_operations fops = {.mmap = [](file *, vm_area_struct *) { return 0; }};
		static const file_operations no_mmap = {};
		ino.i_sb = &sb;
		ino.i_mode = S_IFREG | 0644;
		ino.i_flags = iflags;
		INIT_PRIO_TREE_ROOT(&as.i_mmap);
		INIT_LIST_HEAD(&as.i_mmap_nonlinear);
		d.d_inode = &ino;
		f.f_path.dentry = &d;
		f.f_mapping = &as;
		f.f_op = mappable ? &fops : &no_mmap;
		file_mode_unshared(&f) = fmode;
	}
};

// The checks of a file mapping by its type and the file's open mode; what
// the region may later become follows the mode: a shared mapping of a file
// open only for reading can never be made writable.
TEST(MmapFile, TypeAndOpenModeDecideTheRegion)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	const unsigned int R = FMODE_READ, W = FMODE_WRITE;
	struct {
		const char *what;
		unsigned int fmode, iflags;
		bool mappable;
		unsigned long prot, type;
		long expect;
		unsigned long set, clear;	/* region flags present and absent */
		long reprotect;			/* mprotect to read-write afterwards */
	} rows[] = {
		{"shared of a read-only file", R, 0, true, PROT_READ, MAP_SHARED, 0, VM_MAYSHARE | VM_MAYREAD,
		 VM_SHARED | VM_MAYWRITE, -EACCES},
		{"shared writable of a read-only file", R, 0, true, RW, MAP_SHARED, -EACCES, 0, 0, 0},
		{"shared writable", R | W, 0, true, RW, MAP_SHARED, 0,
		 VM_SHARED | VM_MAYSHARE | VM_MAYWRITE | VM_WRITE, VM_ACCOUNT, 0},
		{"shared of an append-only file open for writing", R | W, S_APPEND, true, PROT_READ, MAP_SHARED,
		 -EACCES, 0, 0, 0},
		{"private writable of a read-only file", R, 0, true, RW, MAP_PRIVATE, 0,
		 VM_MAYWRITE | VM_WRITE | VM_ACCOUNT, VM_SHARED | VM_MAYSHARE, 0},
		{"private of a write-only file", W, 0, true, PROT_READ, MAP_PRIVATE, -EACCES, 0, 0, 0},
		{"no mapping type", R, 0, true, PROT_READ, MAP_SHARED | MAP_PRIVATE, -EINVAL, 0, 0, 0},
		{"file system without mmap", R, 0, false, PROT_READ, MAP_PRIVATE, -ENODEV, 0, 0, 0},
	};
	for (auto &r : rows) {
		fake_space space;
		mm_struct *mm = &space.mm;
		fake_file ff(r.fmode, r.iflags, r.mappable);
		down_write(&mm->mmap_sem);
		long got = (long)do_mmap_pgoff(&ff.f, P(0x100), P(2), r.prot, r.type | MAP_FIXED, 0);
		vm_area_struct *vma = find_vma(mm, P(0x100));
		up_write(&mm->mmap_sem);
		if (r.expect) {
			EXPECT_EQ(got, r.expect) << r.what;
			EXPECT_EQ(mm->map_count, 0) << r.what;
			continue;
		}
		EXPECT_EQ(got, (long)P(0x100)) << r.what;
		ASSERT_TRUE(vma) << r.what;
		EXPECT_EQ(vma->vm_file, &ff.f) << r.what;
		EXPECT_EQ(vma->vm_flags & (r.set | r.clear), r.set) << r.what << std::hex << " " << vma->vm_flags;
		// Only a shared region counts as a writer of the file.
		EXPECT_EQ(ff.as.i_mmap_writable, (vma->vm_flags & VM_SHARED) ? 1u : 0u) << r.what;
		EXPECT_EQ(sys_mprotect(P(0x100), P(2), RW), r.reprotect) << r.what;
		down_write(&mm->mmap_sem);
		EXPECT_EQ(do_munmap(mm, P(0x100), P(2)), 0);
		up_write(&mm->mmap_sem);
		EXPECT_EQ(ff.as.i_mmap_writable, 0u) << r.what;
		EXPECT_EQ(check_invariants(mm), "") << r.what;
	}
}

// find_vma gives the first region ending above the address, find_vma_prev
// also the one before it, wherever the address falls: before the first
// region, inside one, in a hole, past the last.
TEST(RegionLookup, FirstRegionEndingAboveAndItsPredecessor)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	down_write(&mm->mmap_sem);
	// Seven regions kept apart by their protections and holes.
	unsigned long starts[] = {0x100, 0x104, 0x110, 0x120, 0x122, 0x130, 0x140};
	for (int i = 0; i < 7; i++)
		ASSERT_EQ(do_mmap_pgoff(nullptr, P(starts[i]), P(2), (i & 1) ? PROT_READ : RW,
					MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
			  P(starts[i]));
	struct {
		unsigned long addr;
		int vma, prev;	/* indexes into starts, -1 for none */
	} rows[] = {
		{0x0ff, 0, -1}, {0x100, 0, -1}, {0x101, 0, -1}, {0x102, 1, 0}, {0x105, 1, 0},
		{0x10f, 2, 1},  {0x121, 3, 2},  {0x122, 4, 3},  {0x12f, 5, 4}, {0x141, 6, 5},
		{0x142, -1, 6}, {0x900, -1, 6},
	};
	auto region = [&](int i) -> unsigned long { return i < 0 ? 0 : P(starts[i]); };
	for (int pass = 0; pass < 2; pass++) {	/* cold, then with the cache set */
		for (auto &r : rows) {
			unsigned long a = P(r.addr) + 0x10;
			vm_area_struct *v = find_vma(mm, a);
			EXPECT_EQ(v ? v->vm_start : 0, region(r.vma)) << std::hex << r.addr;
			vm_area_struct *prev = (vm_area_struct *)1;
			v = find_vma_prev(mm, a, &prev);
			EXPECT_EQ(v ? v->vm_start : 0, region(r.vma)) << std::hex << r.addr;
			EXPECT_EQ(prev ? prev->vm_start : 0, region(r.prev)) << std::hex << r.addr;
		}
	}
	up_write(&mm->mmap_sem);
}

// The heuristic commit check: file, reclaimable slab and free swap pages
// count as free, the free pages less the reserve only when those fall
// short; callers without CAP_SYS_ADMIN leave 1/32 of each. A refusal gives
// the charge back.
TEST(CommitAccounting, GuessModeCountsReclaimablePages)
{
	fake_space space;
	int saved_mode = sysctl_overcommit_memory;
	sysctl_overcommit_memory = 0;
	struct {
		long file, slab, swap, free, reserve, pages;
		int admin, expect;
	} rows[] = {
		{3000, 200, 0, 0, 0, 3199, 1, 0},
		{3000, 200, 0, 0, 0, 3200, 1, -ENOMEM},		/* free pages 0: none to add */
		{3000, 200, 0, 0, 0, 3099, 0, 0},			/* 3200 - 100 */
		{3000, 200, 0, 0, 0, 3100, 0, -ENOMEM},
		{2000, 0, 1200, 0, 0, 3199, 1, 0},			/* free swap counts */
		{3000, 200, 0, 1000, 200, 3999, 1, 0},		/* + 1000 - reserve */
		{3000, 200, 0, 1000, 200, 4000, 1, -ENOMEM},
		{3000, 200, 0, 1000, 200, 3874, 0, 0},		/* 3100 + 800 - 25 */
		{3000, 200, 0, 1000, 200, 3875, 0, -ENOMEM},
		{3000, 200, 0, 200, 200, 3200, 1, -ENOMEM},		/* all free pages reserved */
		{-50, 3200, 0, -7, 0, 3199, 1, 0},			/* negative counts are 0 */
		{-50, 3200, 0, -7, 0, 3200, 1, -ENOMEM},
	};
	for (auto &r : rows) {
		atomic64_set(&vm_stat[NR_FILE_PAGES], r.file);
		atomic64_set(&vm_stat[NR_SLAB_RECLAIMABLE], r.slab);
		atomic64_set(&vm_stat[NR_FREE_PAGES], r.free);
		nr_swap_pages = r.swap;
		totalreserve_pages = (unsigned long)r.reserve;
		atomic64_set(&vm_committed_as, 10);
		EXPECT_EQ(__vm_enough_memory(nullptr, r.pages, r.admin), r.expect) << r.pages << " " << r.free;
		EXPECT_EQ(atomic64_read(&vm_committed_as), r.expect ? 10 : 10 + r.pages) << r.pages;
	}
	atomic64_set(&vm_stat[NR_FILE_PAGES], 0);
	atomic64_set(&vm_stat[NR_SLAB_RECLAIMABLE], 0);
	atomic64_set(&vm_stat[NR_FREE_PAGES], 1L << 20);
	nr_swap_pages = 0;
	totalreserve_pages = 0;
	atomic64_set(&vm_committed_as, 0);
	sysctl_overcommit_memory = saved_mode;
}

// The strict limit takes the huge-page pool off the RAM, adds the swap
// and keeps back 1/32 of the caller's own size.
TEST(CommitAccounting, NeverModeCountsSwapPoolAndCallerSize)
{
	fake_space space;
	int saved_mode = sysctl_overcommit_memory;
	sysctl_overcommit_memory = 2;
	fake_hugetlb_pages = 1UL << 18;
	total_swap_pages = 5000;
	space.mm.total_vm = 3200;
	long allowed = (long)(totalram_pages - fake_hugetlb_pages) / 2 + 5000 - 100;
	atomic64_set(&vm_committed_as, 0);
	EXPECT_EQ(__vm_enough_memory(&space.mm, allowed - 1, 1), 0);
	EXPECT_EQ(__vm_enough_memory(&space.mm, 1, 1), -ENOMEM);
	EXPECT_EQ(atomic64_read(&vm_committed_as), allowed - 1);
	// Without an address space nothing is kept back for one.
	EXPECT_EQ(__vm_enough_memory(nullptr, 1, 1), 0);
	atomic64_set(&vm_committed_as, 0);
	space.mm.total_vm = 0;
	fake_hugetlb_pages = 0;
	total_swap_pages = 0;
	sysctl_overcommit_memory = saved_mode;
}

// A grow-down region reached below its start grows to the address's page,
// within the stack and address-space limits and the commit limit, and
// counts the pages it took as stack; a refusal leaves it as it was.
TEST(StackGrowth, LimitsAndCounts)
{
	static anon_vma av;
	spin_lock_init(&av.lock);
	INIT_LIST_HEAD(&av.head);
	anon_for_stacks = &av;
	const unsigned long top = 0x70000000UL;
	struct {
		const char *what;
		unsigned long addr;		/* below the region's start at top - 4 pages */
		unsigned long stack_pages, as_pages;	/* limits, 0 for none */
		bool strict_commit;		/* overcommit never, with no room left */
		long grown;			/* pages added, -1 for a refusal */
	} rows[] = {
		{"inside", top - P(1), 0, 0, false, 0},
		{"two pages below", top - P(6) + 0x123, 0, 0, false, 2},
		{"up to the stack limit", top - P(6), 6, 0, false, 2},
		{"past the stack limit", top - P(7), 6, 0, false, -1},
		{"up to the address-space limit", top - P(5), 0, 5, false, 1},
		{"past the address-space limit", top - P(6), 0, 5, false, -1},
		{"past the commit limit", top - P(5), 0, 0, true, -1},
	};
	int saved_mode = sysctl_overcommit_memory;
	for (auto &r : rows) {
		for (unsigned long &l : fake_rlim)
			l = RLIM_INFINITY;
		fake_space space;
		mm_struct *mm = &space.mm;
		down_write(&mm->mmap_sem);
		ASSERT_EQ(do_mmap_pgoff(nullptr, top - P(4), P(4), RW,
					MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, 0),
			  top - P(4));
		up_write(&mm->mmap_sem);
		if (r.stack_pages)
			fake_rlim[RLIMIT_STACK] = P(r.stack_pages);
		if (r.as_pages)
			fake_rlim[RLIMIT_AS] = P(r.as_pages);
		if (r.strict_commit) {
			sysctl_overcommit_memory = 2;
			atomic64_set(&vm_committed_as, 1L << 40);
		}
		long committed = atomic64_read(&vm_committed_as);
		unsigned long total = mm->total_vm, stack = mm->stack_vm;
		down_read(&mm->mmap_sem);
		vm_area_struct *vma = find_extend_vma(mm, r.addr);
		up_read(&mm->mmap_sem);
		sysctl_overcommit_memory = saved_mode;
		down_read(&mm->mmap_sem);
		vm_area_struct *stackv = find_vma(mm, top - P(1));
		up_read(&mm->mmap_sem);
		long grown = r.grown < 0 ? 0 : r.grown;
		EXPECT_EQ(vma != nullptr, r.grown >= 0) << r.what;
		EXPECT_EQ(stackv->vm_start, top - P(4 + grown)) << r.what;
		EXPECT_EQ(stackv->vm_pgoff, (top >> PAGE_SHIFT) - 4 - grown) << r.what;
		EXPECT_EQ(mm->total_vm, total + grown) << r.what;
		EXPECT_EQ(mm->stack_vm, stack + grown) << r.what;
		EXPECT_EQ(atomic64_read(&vm_committed_as), committed + grown) << r.what;
		atomic64_set(&vm_committed_as, 0);
		EXPECT_EQ(check_invariants(mm), "") << r.what;
	}
	// A region without VM_GROWSDOWN does not grow.
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	down_write(&mm->mmap_sem);
	ASSERT_EQ(do_mmap_pgoff(nullptr, P(0x200), P(2), RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), P(0x200));
	EXPECT_EQ(find_extend_vma(mm, P(0x1ff)), nullptr);
	EXPECT_EQ(find_vma(mm, P(0x200))->vm_start, P(0x200));
	up_write(&mm->mmap_sem);
	anon_for_stacks = nullptr;
}

// The heap stays within RLIMIT_DATA, counted with the data segment.
TEST(Heap, DataLimitCountsTheDataSegment)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	mm->start_data = 0x400000;
	mm->end_data = 0x401000;
	fake_rlim[RLIMIT_DATA] = P(4);
	EXPECT_EQ(sys_brk(0x603000), 0x603000UL);
	EXPECT_EQ(sys_brk(0x603001), 0x603000UL);	/* one byte over */
	EXPECT_EQ(sys_brk(0x602000), 0x602000UL);	/* shrinking is fine */
	EXPECT_EQ(check_invariants(mm), "");
	EXPECT_EQ(layout(mm), "600-602:rw");
}

// A special mapping serves the pages of its array by offset from its start,
// a reference taken on the head of a compound page; past the array's end
// the access fails.
TEST(SpecialMapping, PagesByOffsetWithTheHeadCounted)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	static page pg[3];
	for (page &p : pg)
		p = page{};
	for (page &p : pg)
		atomic_set(&p._count, 1);
	__SetPageTail(&pg[2]);	/* the second page of a compound with pg[1] at its head */
	pg[2].first_page = &pg[1];
	static page *pages[] = {&pg[0], &pg[2], nullptr};
	down_write(&mm->mmap_sem);
	ASSERT_EQ(install_special_mapping(mm, P(0x500), P(3), VM_READ | VM_MAYREAD, pages), 0);
	vm_area_struct *vma = find_vma(mm, P(0x500));
	up_write(&mm->mmap_sem);
	ASSERT_TRUE(vma);
	EXPECT_EQ(vma->vm_end, P(0x503));
	EXPECT_EQ(vma->vm_flags, VM_READ | VM_MAYREAD | VM_DONTEXPAND);
	EXPECT_EQ(mm->total_vm, 3UL);
	struct {
		unsigned long page_index;
		int expect;
		page *got, *counted;
	} rows[] = {
		{0, 0, &pg[0], &pg[0]},
		{1, 0, &pg[2], &pg[1]},
		{2, VM_FAULT_SIGBUS, nullptr, nullptr},
	};
	for (auto &r : rows) {
		vm_fault vmf = {.flags = 0, .pgoff = vma->vm_pgoff + r.page_index, .virtual_address = nullptr, .page = nullptr};
		int before = r.counted ? atomic_read(&r.counted->_count) : 0;
		EXPECT_EQ(vma->vm_ops->fault(vma, &vmf), r.expect) << r.page_index;
		EXPECT_EQ(vmf.page, r.got) << r.page_index;
		if (r.counted) {
			EXPECT_EQ(atomic_read(&r.counted->_count), before + 1) << r.page_index;
		}
	}
	EXPECT_EQ(atomic_read(&pg[2]._count), 1);	/* a tail's own count stays */
	EXPECT_EQ(check_invariants(mm), "");
}

// A region handed in whole is refused where it overlaps another, and one
// that carries a charge is refused past the commit limit.
TEST(InsertRegion, OverlapAndCharge)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	mm_struct *mm = &space.mm;
	auto region = [&](unsigned long start, unsigned long pages, unsigned long flags) {
		vm_area_struct *v = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
		INIT_LIST_HEAD(&v->anon_vma_node);
		v->vm_mm = mm;
		v->vm_start = P(start);
		v->vm_end = P(start + pages);
		v->vm_flags = flags;
		return v;
	};
	int saved_mode = sysctl_overcommit_memory;
	down_write(&mm->mmap_sem);
	vm_area_struct *a = region(0x100, 4, VM_READ);
	ASSERT_EQ(insert_vm_struct(mm, a), 0);
	EXPECT_EQ(a->vm_pgoff, 0x100UL);	/* anonymous: its start in pages */
	vm_area_struct *b = region(0x103, 2, VM_READ);
	EXPECT_EQ(insert_vm_struct(mm, b), -ENOMEM);
	b->vm_start = P(0x104);
	b->vm_flags |= VM_ACCOUNT;
	sysctl_overcommit_memory = 2;
	atomic64_set(&vm_committed_as, 1L << 40);
	EXPECT_EQ(insert_vm_struct(mm, b), -ENOMEM);
	EXPECT_EQ(atomic64_read(&vm_committed_as), 1L << 40);
	sysctl_overcommit_memory = 1;
	atomic64_set(&vm_committed_as, 0);
	EXPECT_EQ(insert_vm_struct(mm, b), 0);
	EXPECT_EQ(atomic64_read(&vm_committed_as), 1);
	sysctl_overcommit_memory = saved_mode;
	mm->total_vm = 5;	/* the regions came in whole, uncounted */
	up_write(&mm->mmap_sem);
	EXPECT_EQ(check_invariants(mm), "");
	EXPECT_EQ(layout(mm), "100-104:r- 104-105:r-");
}

// A shared writable region is write-protected for dirty tracking only when
// its owner wants to hear of the first write or its file counts dirty
// pages, and never when a driver chose the protection or maps raw frames.
TEST(WriteNotify, WhoseFirstWriteFaults)
{
	static backing_dev_info counts{}, no_counts{};
	no_counts.capabilities = BDI_CAP_NO_ACCT_DIRTY;
	static const vm_operations_struct mkwrite_ops = {
		.page_mkwrite = [](vm_area_struct *, vm_fault *) { return 0; },
	};
	const unsigned long SW = VM_SHARED | VM_WRITE | VM_READ;
	struct {
		const char *what;
		unsigned long flags;
		bool mkwrite, own_prot;
		backing_dev_info *bdi;	/* null: no file */
		int expect;
	} rows[] = {
		{"private writable", VM_WRITE | VM_READ, true, false, &counts, 0},
		{"shared read-only", VM_SHARED | VM_READ, true, false, &counts, 0},
		{"owner asks", SW, true, true, nullptr, 1},
		{"driver's own protection", SW, false, true, &counts, 0},
		{"raw frames", SW | VM_PFNMAP, false, false, &counts, 0},
		{"inserted pages", SW | VM_INSERTPAGE, false, false, &counts, 0},
		{"file counting dirty pages", SW, false, false, &counts, 1},
		{"file not counting them", SW, false, false, &no_counts, 0},
		{"no file", SW, false, false, nullptr, 0},
	};
	for (auto &r : rows) {
		static address_space as;
		static file f;
		as.backing_dev_info = r.bdi;
		f.f_mapping = &as;
		vm_area_struct vma{};
		vma.vm_flags = r.flags;
		vma.vm_ops = r.mkwrite ? &mkwrite_ops : nullptr;
		vma.vm_file = r.bdi ? &f : nullptr;
		vma.vm_page_prot = vm_get_page_prot(r.flags);
		if (r.own_prot)
			vma.vm_page_prot = __pgprot(pgprot_val(vma.vm_page_prot) | _PAGE_PCD);
		EXPECT_EQ(vma_wants_writenotify(&vma), r.expect) << r.what;
	}
}

// The free-range search of a file's own: an answer past the top of the
// space for the length, or not on a page, is refused; an errno passes.
TEST(MmapArgs, FileSearchAnswersAreChecked)
{
	for (unsigned long &l : fake_rlim)
		l = RLIM_INFINITY;
	fake_space space;
	static unsigned long answer;
	static const file_operations fops = {
		.get_unmapped_area = [](file *, unsigned long, unsigned long, unsigned long, unsigned long) {
			return answer;
		},
	};
	static file f;
	f.f_op = &fops;
	struct {
		unsigned long answer, len;
		long expect;
	} rows[] = {
		{P(0x100), P(1), (long)P(0x100)},
		{TASK_SIZE_64 - P(1), P(1), (long)(TASK_SIZE_64 - P(1))},
		{TASK_SIZE_64 - P(1), P(2), -ENOMEM},
		{P(0x100) + 8, P(1), -EINVAL},
		{(unsigned long)-EBADF, P(1), -EBADF},
		{P(0x100), TASK_SIZE_64 + P(1), -ENOMEM},	/* longer than the space */
	};
	down_write(&space.mm.mmap_sem);
	for (auto &r : rows) {
		answer = r.answer;
		EXPECT_EQ((long)get_unmapped_area(&f, 0, r.len, 0, 0), r.expect) << std::hex << r.answer;
	}
	up_write(&space.mm.mmap_sem);
}
