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
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/hugetlb.h"
#include "vorix/mm.h"
#include "vorix/rbtree.h"
#include "vorix/resource.h"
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

// No anonymous records: no region here is ever faulted.
int anon_vma_prepare(vm_area_struct *) { return -ENOMEM; }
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

// A plain first-fit search from 0x10000000.
unsigned long arch_get_unmapped_area(file *, unsigned long addr, unsigned long len, unsigned long,
				     unsigned long flags)
{
	if (flags & MAP_FIXED)
		return addr;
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
	{"adjacent anonymous maps merge",
	 {{MAP, 0x100, 4, RW, 0, 0x100}, {MAP, 0x104, 4, RW, 0, 0x104}, {MAP, 0xfc, 4, RW, 0, 0xfc}},
	 "fc-108:rw"},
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
