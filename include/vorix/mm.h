#pragma once
// Page descriptors and the physical page allocator's interface: the
// memory model's conversions, descriptor helpers, compound blocks, the
// boot-time zone set-up and the allocator's tunables.
#include "asm/page.h"
#include "vorix/gfp.h"
#include "vorix/mm_types.h"
#include "vorix/mmzone.h"
#include "vorix/page-flags.h"

// The memory model: sparse sections and the descriptor array at a fixed
// base, the direct mapping. Inline in the kernel, where they are on every
// page path; out of line for host tests, which lay out a simulated memory
// map of their own.
#ifndef VORIX_HOST
#include "vorix/memory_model.h"
static inline page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
static inline unsigned long page_to_pfn(const page *page) { return (unsigned long)(page - vmemmap); }
static inline void *page_address(const page *page) { return __va(PFN_PHYS(page_to_pfn(page))); }
static inline page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
#endif

__BEGIN_C
#ifdef VORIX_HOST
page *pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const page *page);
#endif
// The frame has a descriptor.
int pfn_valid(unsigned long pfn);
// The pageblock bitmap of the section holding pfn (3 bits per pageblock).
unsigned long *pfn_to_pageblock_bitmap(unsigned long pfn);
#ifdef VORIX_HOST
// Direct-mapped kernel address of a page, and back.
void *page_address(const page *page);
page *virt_to_page(const void *addr);
#endif
__END_C

#define PAGE_MAPPING_ANON 1UL

static inline enum zone_type page_zonenum(const page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline int page_to_nid(const page *) { return 0; }
static inline void set_page_zone(page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_links(page *page, enum zone_type zone, unsigned long nid, unsigned long pfn)
{
	set_page_zone(page, zone);
}

static inline unsigned long page_private(const page *page) { return page->priv; }
static inline void set_page_private(page *page, unsigned long v) { page->priv = v; }

// Compound blocks: the head carries PG_head, every further page PG_tail
// and a pointer to the head; the second page keeps destructor and order.
static inline page *compound_head(page *page)
{
	return PageTail(page) ? page->first_page : page;
}
static inline void set_compound_page_dtor(page *page, compound_page_dtor *dtor)
{
	page[1].lru.next = (list_head *)(void *)dtor;
}
static inline compound_page_dtor *get_compound_page_dtor(page *page)
{
	return (compound_page_dtor *)(void *)page[1].lru.next;
}
static inline unsigned int compound_order(page *page)
{
	return PageHead(page) ? (unsigned int)(unsigned long)page[1].lru.prev : 0;
}
static inline void set_compound_order(page *page, unsigned long order)
{
	page[1].lru.prev = (list_head *)order;
}

static inline int page_count(page *page) { return atomic_read(&compound_head(page)->_count); }
static inline void set_page_count(page *page, int v) { atomic_set(&page->_count, v); }
static inline void init_page_count(page *page) { atomic_set(&page->_count, 1); }
static inline void get_page(page *page) { atomic_inc(&compound_head(page)->_count); }
// A reference unless the count is already zero (the page is being freed).
static inline bool get_page_unless_zero(page *page) { return atomic_inc_not_zero(&page->_count); }
// Drops one reference; true when it was the last.
static inline bool put_page_testzero(page *page) { return atomic_dec_and_test(&page->_count); }
static inline int page_mapcount(page *page) { return atomic_read(&page->_mapcount) + 1; }
static inline void reset_page_mapcount(page *page) { atomic_set(&page->_mapcount, -1); }

#define page_to_virt(page) page_address(page)
#define virt_to_pfn(addr) page_to_pfn(virt_to_page(addr))

// Hash table flags of alloc_large_system_hash.
#define HASH_EARLY 0x00000001	/* from the boot-time allocator */
#define HASH_SMALL 0x00000002	/* may be smaller than a page */

// Message levels of the memory set-up's self-checks and traces.
enum mminit_level {
	MMINIT_WARNING,
	MMINIT_VERIFY,
	MMINIT_TRACE,
};

__BEGIN_C
extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
// Pages above the high watermarks of the page-cache zones (build_all_zonelists).
extern unsigned long vm_total_pages;
extern int min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long highest_memmap_pfn;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern int mminit_loglevel;

// Allocation core (mm/page_alloc.cc).
void build_all_zonelists(void);
unsigned int nr_free_pagecache_pages(void);
unsigned int nr_free_buffer_pages(void);
void prep_compound_page(page *page, unsigned long order);
void split_page(page *page, unsigned int order);
void bad_page(page *page);
int zone_watermark_ok(struct zone *z, int order, unsigned long mark, int classzone_idx,
		      int alloc_flags);
void setup_per_zone_wmarks(void);
// Module-level initcall: the boot default of min_free_kbytes, then the
// watermarks, reserves and inactive ratios.
int init_per_zone_wmark_min(void);
void calculate_zone_inactive_ratio(struct zone *zone);
// The post-write effects of the "min_free_kbytes" and "lowmem_reserve_ratio"
// sysctls; the sysctl layer stores the value first.
[[nodiscard]] int min_free_kbytes_sysctl_handler(int write);
[[nodiscard]] int lowmem_reserve_ratio_sysctl_handler(int write);

// Freeing (mm/page_free.cc).
void __free_pages_ok(page *page, unsigned int order);
void free_compound_page(page *page);
void drain_local_pages(void *unused);
void drain_all_pages(void);
void zone_pcp_update(struct zone *zone);
void page_alloc_init(void);
int zone_batchsize(struct zone *zone);
void setup_pageset(per_cpu_pageset *p, unsigned long batch);
// Sets "percpu_pagelist_fraction" and re-sizes every per-CPU set; -EINVAL
// below 8, with nothing changed.
[[nodiscard]] int percpu_pagelist_fraction_set(int fraction);

// Zone and node set-up at boot (mm/zone_init.cc).
void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
void remove_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn);
void remove_all_active_ranges(void);
typedef int work_fn_t(unsigned long start_pfn, unsigned long end_pfn, void *data);
void work_with_active_regions(int nid, work_fn_t *work_fn, void *data);
void sparse_memory_present_with_active_regions(int nid);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
int early_pfn_to_nid(unsigned long pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
void set_dma_reserve(unsigned long new_dma_reserve);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      int context);
void alloc_node_mem_map(pglist_data *pgdat);
void __free_pages_bootmem(page *page, unsigned int order);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long limit);
void mminit_verify_zonelist(void);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);

// The memory report: the free areas and the frame counts.
void show_mem(void);
__END_C

// memmap_init_zone contexts.
enum memmap_context {
	MEMMAP_EARLY,
	MEMMAP_HOTPLUG,
};

// ---- Address spaces: regions, faults, the mapping calls ----
#include "vorix/mman.h"

#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_PFNMAP 0x00000400UL
#define VM_DENYWRITE 0x00000800UL
#define VM_EXECUTABLE 0x00001000UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQ_READ 0x00008000UL
#define VM_RAND_READ 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_RESERVED 0x00080000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_HUGETLB 0x00400000UL
#define VM_NONLINEAR 0x00800000UL
#define VM_INSERTPAGE 0x02000000UL
#define VM_ALWAYSDUMP 0x04000000UL
#define VM_CAN_NONLINEAR 0x08000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_PFN_AT_MMAP 0x40000000UL
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_RESERVED | VM_PFNMAP)
#define VM_STACK_FLAGS (VM_GROWSDOWN | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT)
static_assert(VM_SPECIAL == 0xc4400UL);

#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_NONLINEAR 0x02
#define FAULT_FLAG_MKWRITE 0x04

#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_WRITE 0x0008
#define VM_FAULT_HWPOISON 0x0010
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_HWPOISON)

// Software entry bits of user page tables.
#define _PAGE_BIT_PROTNONE 8		/* present for the kernel, no access for the user */
#define _PAGE_BIT_SPECIAL 9		/* no page record behind the frame */
#define _PAGE_PROTNONE (1UL << _PAGE_BIT_PROTNONE)
#define _PAGE_SPECIAL (1UL << _PAGE_BIT_SPECIAL)
#define _PAGE_FILE _PAGE_DIRTY		/* non-present: a non-linear file entry */
#define _PAGE_USERTABLE 0x67UL		/* directory entries of user tables */

// The layout of a 64-bit address space.
#define TASK_SIZE_64 0x7ffffffff000UL
// A 32-bit address space ends below the page its system-call entry is
// fixed at, or at 3 GiB when the personality asks for that limit.
#define TASK_SIZE_32 0xffffe000UL
#define TASK_SIZE_32_3GB 0xc0000000UL
#define TASK_SIZE_32_OF(personality) (((personality) & 0x8000000 /* ADDR_LIMIT_3GB */) ? TASK_SIZE_32_3GB : TASK_SIZE_32)
#define TASK_UNMAPPED_BASE_64 0x2aaaaaaab000UL
#define STACK_TOP_64 TASK_SIZE_64
#define SYSPAGE_UADDR_64 0x7fffffffd000UL
#define SYSPAGE_UADDR_32 0xffffc000UL
#define SYSPAGE_UADDR_32_3GB 0xbfffe000UL

// Flags of get_user_pages' callers.
#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
#define FOLL_DUMP 0x08
#define FOLL_FORCE 0x10
// get_user_pages' own: a forced write already broke copy-on-write here.
#define FOLL_COW 0x4000

// The unmap details of the zap walk (truncation).
struct zap_details {
	vm_area_struct *nonlinear_vma;
	struct address_space *check_mapping;
	unsigned long first_index, last_index;
	spinlock_t *i_mmap_lock;
	unsigned long truncate_count;
};

struct mmu_gather;
struct vfsmount;
struct inode;

__BEGIN_C
extern mm_struct init_mm;
extern struct kmem_cache *vm_area_cachep;
extern int sysctl_max_map_count;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern atomic_long_t vm_committed_as;
extern int randomize_va_space;
extern int sysctl_legacy_va_layout;
extern unsigned long zero_pfn;
extern const pgprot_t protection_map[16];

// Address-space record helpers the architecture code reaches by name.
cpumask *mm_cpumask(mm_struct *mm);
mm_struct *vma_mm(vm_area_struct *vma);
spinlock_t *mm_page_table_lock(mm_struct *mm);

// Regions (mm/mmap.cc). Callers hold mmap_sem (for writing when changing).
static inline mm_struct *current_mm(void);
// Tells the analysis that mm is the address space whose mmap_sem the
// caller holds under another name (current's, a region's vm_mm): no code.
static inline void mm_sem_held_as(const mm_struct *held, const mm_struct *mm) __requires(held->mmap_sem)
	__asserts_held(mm->mmap_sem)
{
	(void)held;
	(void)mm;
}
// The same, for mmap_sem held for reading.
static inline void mm_sem_read_as(const mm_struct *held, const mm_struct *mm) __requires_shared(held->mmap_sem)
	__asserts_shared_held(mm->mmap_sem)
{
	(void)held;
	(void)mm;
}
// An mm no other task can reach: being built by fork or exec, or past
// its last user. No code.
static inline void mm_unshared(const mm_struct *mm) __asserts_held(mm->mmap_sem) { (void)mm; }
// A core dump's mm: its other tasks wait in coredump_wait, so none
// changes the regions while the dump reads them. No code.
static inline void mm_dump_frozen(const mm_struct *mm) __asserts_held(mm->mmap_sem) { (void)mm; }
// A region's open, close and mmap operations run with its mm's mmap_sem
// written, or with the mm past its last user. No code.
static inline void vma_op_mm_held(const vm_area_struct *vma) __asserts_held(vma->vm_mm->mmap_sem) { (void)vma; }
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_sem);
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
	__requires_shared(mm->mmap_sem);
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_sem);
// The start address, or a negative errno in the last page of addresses.
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flags, unsigned long pgoff)
	__requires(current_mm()->mmap_sem);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  unsigned long flags, unsigned long vm_flags, unsigned long pgoff)
	__requires(current_mm()->mmap_sem);
unsigned long do_brk(unsigned long addr, unsigned long len) __requires(current_mm()->mmap_sem);
[[nodiscard]] int do_munmap(mm_struct *mm, unsigned long start, size_t len) __requires(mm->mmap_sem);
// do_munmap without the address-space limit, for exec moving its stack
// down from where it was built, above the limit of a 32-bit program.
[[nodiscard]] int __do_munmap(mm_struct *mm, unsigned long start, size_t len) __requires(mm->mmap_sem);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags) __requires(current_mm()->mmap_sem);
// The architecture's name of a special region ("[vdso]", "[vsyscall]"), or none.
const char *arch_vma_name(vm_area_struct *vma);
[[nodiscard]] int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					  unsigned long vm_flags, struct page **pages) __requires(mm->mmap_sem);
[[nodiscard]] int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len,
			 unsigned long pgoff);
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr,
			  unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, unsigned long pgoff);
void vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end,
		unsigned long pgoff, vm_area_struct *insert);
[[nodiscard]] int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
	__requires(mm->mmap_sem);
void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_tree_node **rb_link,
	      rb_tree_node *rb_parent);
void unlink_file_vma(vm_area_struct *vma);
vm_area_struct *remove_vma(vm_area_struct *vma);
[[nodiscard]] int expand_stack(vm_area_struct *vma, unsigned long address);
[[nodiscard]] int expand_stack_downwards(vm_area_struct *vma, unsigned long address);
struct anon_vma *find_mergeable_anon_vma(vm_area_struct *vma) __requires_shared(vma->vm_mm->mmap_sem);
// For helpers reached with a region alone (anon_vma_prepare from the
// fault, mmap and mremap paths): every caller holds the region's
// mmap_sem, read at least. No code.
static inline void vma_mm_sem_read(const vm_area_struct *vma) __asserts_shared_held(vma->vm_mm->mmap_sem)
{
	(void)vma;
}
// Releases every region and page table of a space without users.
void exit_mmap(mm_struct *mm);
// Copies oldmm's regions and page tables into the fresh mm (fork); both
// mmap_sems are taken inside. 0 or -ENOMEM; on failure mm keeps what
// was copied and the caller tears it down with mmput.
[[nodiscard]] int dup_mmap(mm_struct *mm, mm_struct *oldmm);
[[nodiscard]] int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);
void vm_stat_account(mm_struct *mm, unsigned long flags, struct file *file, long pages)
	__requires(mm->mmap_sem);
int may_expand_vm(mm_struct *mm, unsigned long npages) __requires_shared(mm->mmap_sem);
pgprot_t vm_get_page_prot(unsigned long vm_flags);
int vma_wants_writenotify(vm_area_struct *vma);
[[nodiscard]] int mm_take_all_locks(mm_struct *mm);
void mm_drop_all_locks(mm_struct *mm);
// Sets up the region cache and the commit counter (start-up).
void mmap_init(void);

// The layout (arch/x86/mm/mmap.cc). The searches run in current's mm
// and move its hint, with mmap_sem written.
void arch_pick_mmap_layout(mm_struct *mm);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags) __requires(current_mm()->mmap_sem);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags) __requires(current_mm()->mmap_sem);
void arch_unmap_area(mm_struct *mm, unsigned long addr) __requires(mm->mmap_sem);
void arch_unmap_area_topdown(mm_struct *mm, unsigned long addr) __requires(mm->mmap_sem);
unsigned long mmap_rnd(void);
unsigned long arch_randomize_brk(mm_struct *mm);
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);

// Faults and page tables (mm/memory.cc).
int handle_mm_fault(mm_struct *mm, vm_area_struct *vma, unsigned long address, unsigned int flags);
struct page *vm_normal_page(vm_area_struct *vma, unsigned long addr, pte_t pte);
[[nodiscard]] int __pud_alloc(mm_struct *mm, pgd_t *pgd, unsigned long address);
[[nodiscard]] int __pmd_alloc(mm_struct *mm, pud_t *pud, unsigned long address);
[[nodiscard]] int __pte_alloc(mm_struct *mm, pmd_t *pmd, unsigned long address);
[[nodiscard]] int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
void print_bad_pte(vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);
[[nodiscard]] int copy_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *vma);
unsigned long unmap_vmas(mmu_gather *tlb, vm_area_struct *start_vma, unsigned long start_addr,
			 unsigned long end_addr, unsigned long *nr_accounted, zap_details *details);
unsigned long zap_page_range(vm_area_struct *vma, unsigned long address, unsigned long size,
			     zap_details *details);
int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size);
void free_pgtables(mmu_gather *tlb, vm_area_struct *start_vma, unsigned long floor,
		   unsigned long ceiling);
void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
			 int even_cows);
// Unmaps and frees the file bytes [offset, end] of a hole punch; -ENOSYS
// when the inode cannot punch holes.
[[nodiscard]] int vmtruncate_range(struct inode *inode, loff_t offset, loff_t end);
int init_zero_pfn(void);
void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, unsigned int full_mm_flush);
void tlb_finish_mmu(mmu_gather *tlb, unsigned long start, unsigned long end);

// Pinning and remote access (mm/memory.cc, mm/gup.cc).
[[nodiscard]] int __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, int nr_pages,
		     unsigned int foll_flags, struct page **pages, vm_area_struct **vmas) __requires_shared(mm->mmap_sem);
[[nodiscard]] int get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, int nr_pages,
		   int write, int force, struct page **pages, vm_area_struct **vmas) __requires_shared(mm->mmap_sem);
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// Lock-free, no faults, any context: the pages pinned (maybe 0).
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
struct page *follow_page(vm_area_struct *vma, unsigned long address, unsigned int foll_flags);
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, int write);
[[nodiscard]] int make_pages_present(unsigned long addr, unsigned long end);
[[nodiscard]] int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn,
				  unsigned long size, pgprot_t prot);
[[nodiscard]] int vm_insert_page(vm_area_struct *vma, unsigned long addr, struct page *page);
// fn runs for every entry of [addr, addr + size), with the table page as
// token; the first non-zero result stops the walk and is returned.
typedef int (*pte_fn_t)(pte_t *pte, struct page *token, unsigned long addr, void *data);
[[nodiscard]] int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				      void *data);
// Raw-frame regions (mm/memory_pfn.cc).
[[nodiscard]] int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] int follow_pte(mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
	__try_acquires(0, *ptlp);
[[nodiscard]] int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn);
[[nodiscard]] int follow_phys(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
			      resource_size_t *phys);
[[nodiscard]] int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
struct page *get_dump_page(unsigned long addr);

// Locking (mm/mlock.cc).
int can_do_mlock(void);
long mlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void mlock_vma_page(struct page *page);
void munlock_vma_page(struct page *page);
// The page's mlocked bit was just cleared outside munlock: fix the count
// and its list.
void __clear_page_mlock(struct page *page);
// Its two halves, for a caller that clears the bit under a lock the list
// move (the zone lock, taken with interrupts) may not nest in.
void count_cleared_mlock(struct page *page);
void putback_cleared_mlock_page(struct page *page);

// Protection changes (mm/mprotect.cc).
[[nodiscard]] int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
				 unsigned long end, unsigned long newflags) __requires(vma->vm_mm->mmap_sem);

// Temporarily run on another task's space (kernel threads).
void use_mm(mm_struct *mm);
void unuse_mm(mm_struct *mm);

// The syspage (mm/syspage.cc).
void syspage_init(void);
void map_syspage(task_struct *task);
long start_export_task_ustime(void);
void stop_export_task_ustime(task_struct *task);
void set_syspage_exiting_bays(unsigned int value);
// The tick's updates: the running task's published times, and the
// ticks-since-boot field after the 64-bit counter advanced.
void syspage_update_task_times(task_struct *task, unsigned long utime, unsigned long stime);
void syspage_update_ticks(u64 jiffies_64_now);
// The reserved shared-memory regions (mm/kesta_region.cc).
void kesta_region_init(void);
extern unsigned long kesta_region_start;
extern unsigned long kesta_region_start_stby;
extern unsigned long kesta_region_start_app[3];
extern void *syspage_kaddr;
__END_C

// The table below addr, allocated when missing; null when that fails
// (mm/memory.cc). The last also takes the table's lock into *ptlp, and
// takes nothing when it returns null.
pud_t *vm_pud_alloc(mm_struct *mm, pgd_t *pgd, unsigned long a);
pmd_t *vm_pmd_alloc(mm_struct *mm, pud_t *pud, unsigned long a);
// The middle table over a, the tables above it allocated when missing.
pmd_t *vm_pmd_alloc_at(mm_struct *mm, unsigned long a);
pte_t *vm_pte_alloc_map_lock(mm_struct *mm, pmd_t *pmd, unsigned long a, spinlock_t **ptlp)
	__try_acquires(true, *ptlp);

static inline unsigned long vma_pages(const vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline unsigned long get_mm_rss(mm_struct *mm)
{
	return (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
}
static inline unsigned long get_mm_hiwater_rss(mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm), hi = mm_hiwater_rss_snapshot(mm);
	return hi > rss ? hi : rss;
}
// Before pages go. Two droppers of one mm may run at once, so a plain
// store could put a lower rss over the other's higher peak.
static inline void update_hiwater_rss(mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);
	unsigned long hi = __atomic_load_n(&mm->hiwater_rss, __ATOMIC_RELAXED);
	while (hi < rss &&
	       !__atomic_compare_exchange_n(&mm->hiwater_rss, &hi, rss, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}
static inline void update_hiwater_vm(mm_struct *mm) __requires(mm->mmap_sem)
{
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
}
// The region of mm overlapping [start, end), or none.
static inline vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start,
						    unsigned long end) __requires_shared(mm->mmap_sem)
{
	vm_area_struct *vma = find_vma(mm, start);
	if (vma && end <= vma->vm_start)
		vma = nullptr;
	return vma;
}
