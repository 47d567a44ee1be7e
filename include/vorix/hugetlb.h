/*
 * Ties a huge-page mapping to its pool: a vma leads through its file, inode and super block to the
 * mount's hugetlbfs_sb_info, and from there to the hstate that gives the page size and to the
 * hugepage_subpool that may limit the mount. Pool counts are shared under hugetlb_lock, a
 * sub-pool's use under its own lock, and reservation lists under hugetlb_instantiation_mutex. The
 * inline helpers that walk this chain test no pointer, so a caller must already know that it holds
 * a huge-page vma, file or inode.
 */
#pragma once
// Huge pages: the pools (one per page size), sub-pools of the huge-page
// file system's mounts, reservation maps and the entry points of the
// fault, copy, unmap and protection paths over huge-page regions.
#include "vorix/fs.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"

struct user_struct;

#define HUGE_MAX_HSTATE 2
// The per-node arrays of hstate have this many elements, so 0 is the only valid node index.
#define HUGETLB_NODES 1
// Orders above this are larger than the page allocator's biggest block.
#define HUGETLB_MAX_BUDDY_ORDER 14

// Separate bits, so both can be set at once; HUGE_RESV_FLAGS (3) selects or clears the pair.
#define HUGE_RESV_OWNER 1UL
#define HUGE_RESV_UNMAPPED 2UL
#define HUGE_RESV_FLAGS (HUGE_RESV_OWNER | HUGE_RESV_UNMAPPED)

#define HUGETLBFS_MAGIC 0x958458f6
#define HPAGE_PMD_SHIFT 21
#define HPAGE_PMD_SIZE (1UL << HPAGE_PMD_SHIFT)
// With 4 KB base pages this is 21 - 12 = 9, so one such page spans 512 base pages.
#define HPAGE_PMD_SIZE_ORDER (HPAGE_PMD_SHIFT - PAGE_SHIFT)

struct hstate {
	int next_nid_to_alloc;
	int next_nid_to_free;
	unsigned int order;
	// Stored beside order rather than computed from it, so the two have to be set together.
	unsigned long mask;
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;		/* guarded by hugetlb_lock, as are all counts */
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	list_head hugepage_freelists[HUGETLB_NODES];
	unsigned int nr_huge_pages_node[HUGETLB_NODES];
	unsigned int free_huge_pages_node[HUGETLB_NODES];
	unsigned int surplus_huge_pages_node[HUGETLB_NODES];
	char name[32];
};

struct hugepage_subpool {
	spinlock_t lock;
	long count __guarded_by(lock);	/* references; the mount holds one */
	// Not marked as guarded, unlike used_hpages, which may be touched only with lock held.
	long max_hpages;
	long used_hpages __guarded_by(lock);
};

// [from, to) in huge pages; the lists are sorted and never overlap.
struct file_region {
	list_head link;
	// The range is half-open: from 2 and to 5 hold 5 - 2 = 3 huge pages, and a region that starts
	// at 5 touches this one without overlapping it.
	long from;
	long to;
};

// A list of file_region entries with a reference count. The atomic count covers only the map's
// lifetime; it does not order changes to the list.
struct resv_map {
	atomic_t refs;
	list_head regions;
};

__BEGIN_C
extern hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int max_hstate;
// Used by default_hstate() as an unchecked index into hstates, so it must stay below
// HUGE_MAX_HSTATE.
extern unsigned int default_hstate_idx;
// One lock for the counts of all pools, not one for each pool.
extern spinlock_t hugetlb_lock;
// Serialises every huge-page fault, and with them every change of a
// file's reservation list and page cache (mapping, truncation).
extern mutex hugetlb_instantiation_mutex;
extern int hugepages_treat_as_movable;
extern int sysctl_hugetlb_shm_group;
extern const vm_operations_struct hugetlb_vm_ops;
extern const file_operations hugetlbfs_file_operations;

extern unsigned long hugetlb_zero, hugetlb_infinity;
struct sysctl_table;
int hugetlb_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
int hugetlb_overcommit_handler(sysctl_table *table, int write, void *buffer, size_t *length,
			       loff_t *ppos);
int hugetlb_treat_movable_handler(sysctl_table *table, int write, void *buffer, size_t *length,
				  loff_t *ppos);
int user_shm_lock(size_t size, user_struct *user);
void user_shm_unlock(size_t size, user_struct *user);

void hugetlb_add_hstate(unsigned int order);
void hugetlb_default_hstate_setup(void);
hstate *size_to_hstate(unsigned long size);
unsigned long vma_kernel_pagesize(vm_area_struct *vma);
unsigned long vma_mmu_pagesize(vm_area_struct *vma);
unsigned long hugetlb_total_pages(void);
void hugetlb_report_meminfo(seq_file *m);
int hugetlb_report_node_meminfo(int nid, char *buf);
unsigned long set_max_huge_pages(hstate *h, unsigned long count);

// Region lists (mm/hugetlb_region.cc).
[[nodiscard]] long region_chg(list_head *head, long f, long t);
long region_add(list_head *head, long f, long t);
long region_truncate(list_head *head, long end);
long region_count(list_head *head, long f, long t);

hugepage_subpool *hugepage_new_subpool(long nr_blocks);
void hugepage_put_subpool(hugepage_subpool *spool);
[[nodiscard]] int hugepage_subpool_get_pages(hugepage_subpool *spool, long delta);
void hugepage_subpool_put_pages(hugepage_subpool *spool, long delta);

[[nodiscard]] int hugetlb_reserve_pages(inode *inode, long from, long to, vm_area_struct *vma,
					unsigned long vm_flags);
// The caller must already hold the mutex, because the file's reservation list may change only
// under it.
void hugetlb_unreserve_pages(inode *inode, long offset, long freed) __requires(hugetlb_instantiation_mutex);
void reset_vma_resv_huge_pages(vm_area_struct *vma);

int hugetlb_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, unsigned int flags);
[[nodiscard]] int follow_hugetlb_page(mm_struct *mm, vm_area_struct *vma, page **pages, vm_area_struct **vmas,
			unsigned long *position, int *length, int i, unsigned int flags);
[[nodiscard]] int copy_hugetlb_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *vma);
void __unmap_hugepage_range(vm_area_struct *vma, unsigned long start, unsigned long end,
			    page *ref_page);
void unmap_hugepage_range(vm_area_struct *vma, unsigned long start, unsigned long end,
			  page *ref_page);
void hugetlb_change_protection(vm_area_struct *vma, unsigned long address, unsigned long end,
			       pgprot_t newprot);
int PageHuge(page *page);

// The architecture's huge-page tables (arch/x86/mm/hugetlbpage.cc).
pte_t *huge_pte_alloc(mm_struct *mm, unsigned long addr, unsigned long sz);
pte_t *huge_pte_offset(mm_struct *mm, unsigned long addr);
// The address is passed by pointer and may be moved by the call, so a loop over a range has to
// carry on from the updated value.
int huge_pmd_unshare(mm_struct *mm, unsigned long *addr, pte_t *ptep);
int pmd_huge(pmd_t pmd);
int pud_huge(pud_t pud);
page *follow_huge_addr(mm_struct *mm, unsigned long address, int write);
page *follow_huge_pmd(mm_struct *mm, unsigned long address, pmd_t *pmd, int write);
page *follow_huge_pud(mm_struct *mm, unsigned long address, pud_t *pud, int write);

// The huge-page file system (fs/hugetlbfs/inode.cc).
#define HUGETLB_SHMFS_INODE 1
#define HUGETLB_ANONHUGE_INODE 2
file *hugetlb_file_setup(const char *name, size_t size, int acctflag, user_struct **user,
			 int creat_flags);
unsigned long hugetlb_get_unmapped_area(file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);
int is_file_shm_hugepages(file *file);
__END_C

static inline hstate *default_hstate(void) { return &hstates[default_hstate_idx]; }
// An order of 9 over 4 KB pages gives 4096 << 9, or 2 MB; an order of 18 gives 1 GB.
static inline unsigned long huge_page_size(const hstate *h) { return PAGE_SIZE << h->order; }
static inline unsigned long huge_page_mask(const hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(const hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(const hstate *h) { return h->order + PAGE_SHIFT; }
static inline unsigned int pages_per_huge_page(const hstate *h) { return 1U << h->order; }
// Surplus pages are counted in nr_huge_pages as well: 10 pages with 3 surplus leave 7. Hold
// hugetlb_lock so that both counts come from the same moment; the subtraction is unsigned and
// would wrap if surplus were the larger.
static inline unsigned long persistent_huge_pages(const hstate *h)
{
	return h->nr_huge_pages - h->surplus_huge_pages;
}

// A huge-page mount's own data.
struct hugetlbfs_sb_info {
	long max_inodes;	/* -1: no limit */
	long free_inodes __guarded_by(stat_lock);	/* -1: unlimited */
	spinlock_t stat_lock;
	struct hstate *hstate;
	hugepage_subpool *spool;	/* null: no page limit */
};

// Whether the mount counts no inodes, without stat_lock: the count is -1
// from mount on then, and a counted one never drops below 0.
static inline bool hugetlbfs_inodes_unlimited(const hugetlbfs_sb_info *sbinfo) __no_lock_analysis
{
	// A counted mount that has run out holds 0, which must not pass for unlimited, so the test is
	// strictly below 0.
	return sbinfo->free_inodes < 0;
}

// The cast is unchecked: for a super block of another file system, s_fs_info would be misread as
// this record.
static inline hugetlbfs_sb_info *HUGETLBFS_SB(super_block *sb)
{
	return (hugetlbfs_sb_info *)sb->s_fs_info;
}
static inline hstate *hstate_inode(inode *i) { return HUGETLBFS_SB(i->i_sb)->hstate; }
// Null when the mount has no page limit, so callers must allow for that.
static inline hugepage_subpool *subpool_inode(inode *i) { return HUGETLBFS_SB(i->i_sb)->spool; }
static inline hstate *hstate_file(file *f) { return hstate_inode(f->f_path.dentry->d_inode); }
// Reads vm_file without a test, so a vma with no file must not get here; is_vm_hugetlb_page tells
// huge-page regions apart beforehand.
static inline hstate *hstate_vma(vm_area_struct *vma) { return hstate_file(vma->vm_file); }
static inline bool is_vm_hugetlb_page(vm_area_struct *vma) { return vma->vm_flags & VM_HUGETLB; }
static inline bool is_file_hugepages(file *f)
{
	// A shared-memory file can have operations other than hugetlbfs_file_operations, so comparing
	// f_op alone would miss it. The second test runs only when the first fails.
	return f->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages(f);
}
