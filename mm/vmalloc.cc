// vmalloc: virtually contiguous kernel memory. Named areas (vm_struct)
// over reserved ranges of the window, the mapping and unmapping of page
// ranges in the kernel's page tables, and the small per-processor 4 MB
// blocks that serve short vm_map_ram mappings without the global tree.
// Unmapping never flushes the TLB itself: the range stays reserved until
// the lazy purge (mm/vmalloc_area.cc) has flushed.
#include "asm/pgalloc.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "mm/vmalloc_internal.h"
#include "vorix/bitmap.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/config.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/radix-tree.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Masks the caller's flags for the descriptors and for page arrays taken from kmalloc. The mapped
// pages themselves and alloc_vmap_area get the flags unmasked.
#define GFP_RECLAIM_MASK 0x11ef0u
// Adding the DMA32 zone keeps the physical address of each page below 4 GB, as vmalloc_32 and
// vmalloc_32_user need.
#define GFP_VMALLOC32 (GFP_KERNEL | __GFP_DMA32)

#define VM_WARN(cond, ...) WARN_AT(cond, "mm/vmalloc", __LINE__, __VA_ARGS__)
#define VM_WARN_ON(cond) WARN_ON_AT(cond, "mm/vmalloc", __LINE__)

#define MODULES_VADDR 0xffffffffa0000000UL
#define MODULES_END 0xffffffffff000000UL

#ifndef _PAGE_PROTNONE
#define _PAGE_PROTNONE _PAGE_GLOBAL	/* only when not present */
#endif

extern "C" int vmap_initialized;
// Set last in vmalloc_init. While it is zero vm_unmap_aliases returns at once, because the block
// queues have neither a usable lock nor a list head.
int vmap_initialized;

// The smallest order whose power of two covers size bytes. For three pages, 0x2fff >> 12 is 2 and
// fls64(2) is 2, so four pages are taken; one page gives order 0. Size must not be zero, since
// size - 1 would wrap.
static inline int size_order(unsigned long size)
{
	size = (size - 1) >> PAGE_SHIFT;
	return size ? fls64(size) : 0;
}

// Page tables of the window.

static void bad_entry(const char *what, unsigned long val)
{
	printk(KERN_ERR "mm/vmalloc: bad %s %016lx.\n", what, val);
}

// A table entry is good when, with the address bits and the user bit ignored, its flags equal
// _KERNPG_TABLE exactly; one flag more or less makes it bad. Test for an empty entry first, as
// zero counts as bad too.
static inline bool pud_bad(pud_t e) { return (pud_val(e) & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }
static inline bool pmd_bad(pmd_t e) { return (pmd_val(e) & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }
static inline bool pgd_bad(pgd_t e) { return (pgd_val(e) & ~PTE_PFN_MASK & ~_PAGE_USER) != _KERNPG_TABLE; }

// The range must lie within one page table, be page aligned and not empty: the loop ends only on
// addr == end, after handling at least one page.
static void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	do {
		// Exchanging rather than reading and then clearing leaves no gap in which the processor
		// could set accessed or dirty bits in the entry unseen.
		pteval_t old = __atomic_exchange_n(&pte->pte, (pteval_t)0, __ATOMIC_SEQ_CST);
		VM_WARN_ON(old && !(old & (_PAGE_PRESENT | _PAGE_PROTNONE)));
	} while (pte++, addr += PAGE_SIZE, addr != end);
}

static void vunmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		// The nearer of end and the next 2 MB boundary. From offset 0x1ff000 to 0x201000 the first
		// step stops at 0x200000 and the second at 0x201000, so each call below stays within one
		// table.
		next = pmd_addr_end(addr, end);
		// In a do-while loop continue jumps to the condition, so the entry pointer and addr still
		// advance past the hole.
		if (pmd_none(*pmd))
			continue;
		// A corrupt entry is reported and cleared instead of being followed, and the walk goes on
		// with the next one. Nothing below it is unmapped or freed.
		if (pmd_bad(*pmd)) {
			bad_entry("pmd", pmd_val(*pmd));
			pmd_clear(pmd);
			continue;
		}
		vunmap_pte_range(pmd, addr, next);
	} while (pmd++, addr = next, addr != end);
}

static void vunmap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end)
{
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (pud_none(*pud))
			continue;
		if (pud_bad(*pud)) {
			bad_entry("pud", pud_val(*pud));
			set_pud(pud, __pud(0));
			continue;
		}
		vunmap_pmd_range(pud, addr, next);
	} while (pud++, addr = next, addr != end);
}

// Clears the leaf entries of [addr, end) and leaves the page tables in place for the next user of
// the range. Holes are allowed, so a half-finished mapping can be undone with the same call.
static void vunmap_page_range(unsigned long addr, unsigned long end)
{
	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none(*pgd))
			continue;
		if (pgd_bad(*pgd)) {
			bad_entry("pgd", pgd_val(*pgd));
			set_pgd(pgd, __pgd(0));
			continue;
		}
		vunmap_pud_range(pgd, addr, next);
	} while (pgd++, addr = next, addr != end);
}

// A missing table is made under the kernel tables' lock; a racing maker
// may have won, and its table is kept.
template <typename Entry, typename Populate>
static bool ensure_table(Entry *e, Populate populate)
{
	if (READ_ONCE(*(unsigned long *)e))
		return true;
	// Allocated before the lock is taken, because the allocation may sleep and a spinlock holder
	// must not.
	void *table = (void *)__get_free_page(PGALLOC_GFP);
	if (!table)
		return false;
	spin_lock(&init_mm_page_table_lock);
	// Checked again under the lock, since another processor may have filled the entry after the
	// first look. Setting table to null marks the page as used; one still held after the unlock
	// lost the race and is freed.
	if (!READ_ONCE(*(unsigned long *)e)) {
		populate(e, table);
		table = nullptr;
	}
	spin_unlock(&init_mm_page_table_lock);
	if (table)
		free_page((unsigned long)table);
	return true;
}

// Builds the tables down to the last level for addr without setting the entry itself. Tables made
// before a failure stay, and a later attempt finds and uses them.
extern "C" pte_t *kernel_pte_alloc(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!ensure_table(pgd, [](pgd_t *e, void *t) { pgd_populate(e, (pud_t *)t); }))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (!ensure_table(pud, [](pud_t *e, void *t) { pud_populate(e, (pmd_t *)t); }))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!ensure_table(pmd, [](pmd_t *e, void *t) { pmd_populate_kernel(e, (pte_t *)t); }))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

// *nr is the running index into pages, shared by all levels of the walk, so it carries on across
// table boundaries. On failure the entries already set stay, and the callers that own the range
// unmap all of it.
static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot,
			  page **pages, int *nr)
{
	if (!ensure_table(pmd, [](pmd_t *e, void *t) { pmd_populate_kernel(e, (pte_t *)t); }))
		return -ENOMEM;
	pte_t *pte = pte_offset_kernel(pmd, addr);
	do {
		page *pg = pages[*nr];
		// An entry in use means that two owners share the range. Overwriting it would lose the
		// first mapping, so the call fails, with -ENOMEM like every other failure of this walk.
		if (VM_WARN_ON(!pte_none(*pte)))
			return -ENOMEM;
		if (VM_WARN_ON(!pg))
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(pg), prot));
		(*nr)++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	return 0;
}

static int vmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, pgprot_t prot,
			  page **pages, int *nr)
{
	if (!ensure_table(pud, [](pud_t *e, void *t) { pud_populate(e, (pmd_t *)t); }))
		return -ENOMEM;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		if (vmap_pte_range(pmd, addr, next, prot, pages, nr))
			return -ENOMEM;
	} while (pmd++, addr = next, addr != end);
	return 0;
}

static int vmap_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, pgprot_t prot,
			  page **pages, int *nr)
{
	if (!ensure_table(pgd, [](pgd_t *e, void *t) { pgd_populate(e, (pud_t *)t); }))
		return -ENOMEM;
	pud_t *pud = pud_offset(pgd, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		if (vmap_pmd_range(pud, addr, next, prot, pages, nr))
			return -ENOMEM;
	} while (pud++, addr = next, addr != end);
	return 0;
}

// The number of pages mapped, or -ENOMEM. Other processors see the new
// entries only through the reference tables (the vmalloc fault).
static int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot,
				   page **pages)
{
	unsigned long addr = start;
	int nr = 0;

	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		TRY(vmap_pud_range(pgd, addr, next, prot, pages, &nr));
	} while (pgd++, addr = next, addr != end);
	return nr;
}

// Passes on the count of pages mapped, so success is a positive number and not zero. pages must
// hold one entry for each page of the range.
extern "C" int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
					page **pages)
{
	return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

extern "C" void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	vunmap_page_range(addr, addr + size);
}

// Flushes before it returns, unlike the lazily freed areas, so no processor keeps a stale
// translation of the range afterwards.
extern "C" void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	unsigned long end = addr + size;
	vunmap_page_range(addr, end);
	flush_tlb_kernel_range(addr, end);
}

extern "C" int is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	// The module range is tested separately from the vmalloc window. Both ranges exclude their end
	// address.
	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return 1;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

// Walks the kernel tables without a lock, so the caller must keep the mapping alive. Null means
// that a table is missing or that the entry is empty; aligned_vread and aligned_vwrite rely on
// this to step over holes.
extern "C" page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;

	VM_WARN_ON(!is_vmalloc_or_module_addr(vmalloc_addr));
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	pte_t pte = *pte_offset_kernel(pmd, addr);
	if (pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE))
		return pfn_to_page(pte_pfn(pte));
	return nullptr;
}

extern "C" unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
	return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

static void free_unmap_vmap_area(vmap_area *va)
{
	// The entries must go first. Once the area is handed over, a purge on another processor may
	// flush and release the range, and an entry cleared after that flush could live on in a TLB.
	vunmap_page_range(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

// Small mappings: per-processor blocks of 1024 pages. A block's pages are
// handed out once each; freed pages turn dirty and the block goes when
// all are dirty, or when it is fragmented with nothing left in use.

#define VMAP_MAX_ALLOC 64
#define VMAP_BBMAP_BITS 1024
// With 4 KB pages this is 4 MB. It is the alignment of a block as well as its size, so the low 22
// bits of an address are its offset in the block.
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * PAGE_SIZE)

// One queue per processor. Where both locks are held, the queue's lock is taken before a block's
// lock.
struct vmap_block_queue {
	spinlock_t lock;
	list_head free __guarded_by(lock);	/* blocks with pages never handed out */
};

// Pages in use are 1024 - free - dirty: with free 24 and dirty 900, 100 are still mapped by
// callers. Bits in alloc_map are set on hand-out and not cleared on release, because a stale TLB
// entry may still point at a freed page. The block sits on its queue exactly as long as free is
// above zero.
struct vmap_block {
	spinlock_t lock;
	vmap_area *va;
	// The queue of the processor that made the block. It stays the same whichever processor later
	// frees pages of the block.
	vmap_block_queue *vbq;
	unsigned long free __guarded_by(lock);
	unsigned long dirty __guarded_by(lock);
	DECLARE_BITMAP(alloc_map, VMAP_BBMAP_BITS) __guarded_by(lock);
	DECLARE_BITMAP(dirty_map, VMAP_BBMAP_BITS) __guarded_by(lock);
	list_head free_list __guarded_by(vbq->lock);
	struct rcu_head rcu_head;
	// Links the block into the private list of purge_fragmented_blocks once it has left its queue.
	list_head purge;
};

static vmap_block_queue vmap_block_queues[NR_CPUS];

// Whether the block is fragmented with nothing of it in use, without its
// lock: a hint for the queue walk, which looks again under the lock.
static bool vb_fragmented_hint(const vmap_block *vb) __no_lock_analysis
{
	unsigned long free = READ_ONCE(vb->free), dirty = READ_ONCE(vb->dirty);
	return free + dirty == VMAP_BBMAP_BITS && dirty != VMAP_BBMAP_BITS;
}

// The block is not in the tree nor on a queue yet: nobody else reaches it.
static void vb_set_up(vmap_block *vb, vmap_area *va) __no_lock_analysis
{
	spin_lock_init(&vb->lock);
	vb->va = va;
	vb->free = VMAP_BBMAP_BITS;
	vb->dirty = 0;
	bitmap_zero(vb->alloc_map, VMAP_BBMAP_BITS);
	bitmap_zero(vb->dirty_map, VMAP_BBMAP_BITS);
	INIT_LIST_HEAD(&vb->free_list);
}
// Serialises insertion and removal in the block tree. Lookups take only the RCU read lock, which
// is why blocks are freed through call_rcu.
static DEFINE_SPINLOCK(vmap_block_tree_lock);
static RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

// Numbers the 4 MB slots from VMALLOC_START rounded down to a block boundary. Every address inside
// a block gives the same index, so vb_free finds the block from any page of it.
static inline unsigned long addr_to_vb_idx(unsigned long addr)
{
	return (addr - (VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1))) / VMAP_BLOCK_SIZE;
}

// Returns the block or an error pointer, never null. The block is only queued here; vb_alloc must
// search again to take pages from it.
static vmap_block *new_vmap_block(gfp_t gfp_mask)
{
	vmap_block *vb = (vmap_block *)kmalloc(sizeof(*vb), gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(!vb))
		return ERR_PTR(-ENOMEM);

	vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END,
					-1, gfp_mask);
	if (IS_ERR(va)) {
		kfree(vb);
		return (vmap_block *)va;
	}
	// Reserves tree nodes while sleeping may still be allowed. The insertion below runs under a
	// spinlock and could not wait for memory, and the reserve is what lets a failure there be
	// treated as a bug.
	int err = radix_tree_preload(gfp_mask);
	if (unlikely(err)) {
		kfree(vb);
		free_vmap_area(va);
		return ERR_PTR(err);
	}

	vb_set_up(vb, va);

	spin_lock(&vmap_block_tree_lock);
	err = radix_tree_insert(&vmap_block_tree, addr_to_vb_idx(va->va_start), vb);
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(err);
	radix_tree_preload_end();

	vmap_block_queue *vbq = &vmap_block_queues[smp_processor_id()];
	vb->vbq = vbq;
	spin_lock(&vbq->lock);
	list_add(&vb->free_list, &vbq->free);
	spin_unlock(&vbq->lock);
	return vb;
}

static void rcu_free_vb(rcu_head *head)
{
	kfree(container_of(head, vmap_block, rcu_head));
}

// The caller must hold neither the block's lock nor its queue's lock, and the block must be off
// its queue with all its pages unmapped.
static void free_vmap_block(vmap_block *vb)
{
	// Removed from the tree before the range is released. Otherwise a new block placed on the same
	// 4 MB slot would find its index taken.
	spin_lock(&vmap_block_tree_lock);
	vmap_block *tmp = (vmap_block *)radix_tree_delete(&vmap_block_tree,
							  addr_to_vb_idx(vb->va->va_start));
	spin_unlock(&vmap_block_tree_lock);
	BUG_ON(tmp != vb);

	free_vmap_area_noflush(vb->va);
	// A tree reader on another processor may still be looking at this block, so the memory is
	// freed only after a grace period.
	call_rcu(&vb->rcu_head, rcu_free_vb);
}

static void purge_fragmented_blocks(int cpu)
{
	LIST_HEAD(purge);
	vmap_block_queue *vbq = &vmap_block_queues[cpu];
	vmap_block *vb, *n_vb;

	spin_lock(&vbq->lock);
	list_for_each_entry_safe(vb, n_vb, &vbq->free, free_list) {
		if (!vb_fragmented_hint(vb))
			continue;
		// The hint was read without the lock, so the counts are tested again here. Free 24 with
		// dirty 1000 qualifies; free 0 with dirty 1000 does not, as 24 pages are still in use.
		spin_lock(&vb->lock);
		if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
			// Makes the block look used up before its lock is dropped, so no allocation can be
			// served from it. No unmapping is needed: the dirty pages were unmapped when freed and
			// the others were never handed out.
			vb->free = 0;
			vb->dirty = VMAP_BBMAP_BITS;
			bitmap_fill(vb->alloc_map, VMAP_BBMAP_BITS);
			bitmap_fill(vb->dirty_map, VMAP_BBMAP_BITS);
			list_del(&vb->free_list);
			list_add_tail(&vb->purge, &purge);
		}
		spin_unlock(&vb->lock);
	}
	spin_unlock(&vbq->lock);

	// Freed only after the queue's lock is dropped. The list is local, so it needs no lock.
	list_for_each_entry_safe(vb, n_vb, &purge, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

extern "C" void purge_fragmented_blocks_allcpus(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			purge_fragmented_blocks(cpu);
}

// Returns an address or an error pointer. The size is rounded up to a power of two pages, so
// vb_free must be given the same size to return the same number of pages.
static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	int order = size_order(size);

	for (;;) {
		unsigned long addr = 0;
		bool purge = false;
		int cpu = smp_processor_id();
		vmap_block_queue *vbq = &vmap_block_queues[cpu];
		vmap_block *vb;

		spin_lock(&vbq->lock);
		list_for_each_entry(vb, &vbq->free, free_list) {
			spin_lock(&vb->lock);
			// A cheap test that skips the bitmap search. Passing it is not enough, because the
			// region must also be contiguous and aligned to its own size.
			if (vb->free < 1UL << order) {
				spin_unlock(&vb->lock);
				continue;
			}
			int i = bitmap_find_free_region(vb->alloc_map, VMAP_BBMAP_BITS, order);
			if (i < 0) {
				// Fragmented, and nothing of it in use.
				if (vb->free + vb->dirty == VMAP_BBMAP_BITS)
					purge = true;
				spin_unlock(&vb->lock);
				continue;
			}
			// Region 8 of a block starts 0x8000 bytes into it. For order 2 that covers pages 8 to
			// 11, and free drops by 4.
			addr = vb->va->va_start + ((unsigned long)i << PAGE_SHIFT);
			vb->free -= 1UL << order;
			// A block with nothing left to hand out leaves the queue here. The later release of
			// its last dirty page therefore need not touch the queue.
			if (vb->free == 0)
				list_del(&vb->free_list);
			spin_unlock(&vb->lock);
			break;
		}
		spin_unlock(&vbq->lock);
		// Deferred until the queue's lock is dropped, because the purge takes that lock itself.
		if (purge)
			purge_fragmented_blocks(cpu);
		if (addr)
			return (void *)addr;

		// After adding a block the loop starts over instead of taking pages directly: the task may
		// by then run on another processor, or others may have used the block up.
		vb = new_vmap_block(gfp_mask);
		if (IS_ERR(vb))
			return vb;
	}
}

static void vb_free(const void *addr, unsigned long size)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	int order = size_order(size);
	unsigned long offset = (unsigned long)addr & (VMAP_BLOCK_SIZE - 1);

	// The RCU read lock covers only the lookup. The block cannot vanish afterwards, because the
	// pages being freed are not dirty yet and a block is freed only when none of its pages is in
	// use.
	rcu_read_lock();
	vmap_block *vb = (vmap_block *)radix_tree_lookup(&vmap_block_tree,
							 addr_to_vb_idx((unsigned long)addr));
	rcu_read_unlock();
	BUG_ON(!vb);

	// Unmapped before the pages are marked dirty. Dirty means that only a TLB flush is still due,
	// and vm_unmap_aliases acts on that.
	vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

	spin_lock(&vb->lock);
	// The bit number is the page offset in the block: 0x5000 gives bit 5. A non-zero result means
	// that some of these pages were already dirty, so they were freed twice.
	BUG_ON(bitmap_allocate_region(vb->dirty_map, (int)(offset >> PAGE_SHIFT), order));
	vb->dirty += 1UL << order;
	if (vb->dirty == VMAP_BBMAP_BITS) {
		// All pages being dirty implies that all were handed out, so the block has already left
		// its queue and can be freed directly.
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

extern "C" void vm_unmap_aliases(void)
{
	// An empty range written backwards, so that the first dirty run replaces both ends.
	unsigned long start = ULONG_MAX, end = 0;
	int flush = 0;

	if (unlikely(!vmap_initialized))
		return;

	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		vmap_block_queue *vbq = &vmap_block_queues[cpu];
		vmap_block *vb;
		spin_lock(&vbq->lock);
		list_for_each_entry(vb, &vbq->free, free_list) {
			spin_lock(&vb->lock);
			unsigned long i = find_first_bit(vb->dirty_map, VMAP_BBMAP_BITS);
			while (i < VMAP_BBMAP_BITS) {
				// i is the first dirty page of a run and j the first clean one after it. Dirty
				// pages 3 to 5 give i = 3 and j = 6, which is offsets 0x3000 up to 0x6000. Runs
				// are merged into one covering range, and the bits stay set, so a later call finds
				// them again.
				unsigned long j = find_next_zero_bit(vb->dirty_map, VMAP_BBMAP_BITS, i);
				unsigned long s = vb->va->va_start + (i << PAGE_SHIFT);
				unsigned long e = vb->va->va_start + (j << PAGE_SHIFT);
				flush = 1;
				if (s < start)
					start = s;
				if (e > end)
					end = e;
				i = find_next_bit(vb->dirty_map, VMAP_BBMAP_BITS, j);
			}
			spin_unlock(&vb->lock);
		}
		spin_unlock(&vbq->lock);
	}
	__purge_vmap_area_lazy(&start, &end, 1, flush);
}

// The count must be the one given to vm_map_ram, because it alone decides whether the address
// belongs to a block or to an area of its own.
extern "C" void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;

	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(addr & (PAGE_SIZE - 1));

	// At most 64 pages come from a block; 65 or more have their own vmap_area, found by its
	// address.
	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(mem, size);
		return;
	}
	vmap_area *va = find_vmap_area(addr);
	BUG_ON(!va);
	free_unmap_vmap_area(va);
}

extern "C" void *vm_map_ram(page **pages, unsigned int count, int node, pgprot_t prot)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	void *mem;

	if (unlikely(!count))
		return nullptr;
	if (likely(count <= VMAP_MAX_ALLOC)) {
		mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node,
						GFP_KERNEL);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
		mem = (void *)addr;
	}
	// Some entries may be set when this fails. vm_unmap_ram clears the whole range, holes
	// included, and gives the addresses back.
	if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

extern "C" void __init vmalloc_init(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		spin_lock_init(&vmap_block_queues[cpu].lock);
		INIT_LIST_HEAD(&vmap_block_queues[cpu].free);
	}

	// Areas placed before the allocators worked.
	for (vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		// These areas have a vm_struct but no vmap_area. Without one, find_vmap_area could not
		// find them and their ranges would be missing from the area tree.
		vmap_area *va = (vmap_area *)kzalloc(sizeof(*va), GFP_NOWAIT);
		BUG_ON(!va);
		va->flags = VM_VM_AREA;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->priv = tmp;
		__insert_vmap_area(va);
	}
	vmap_area_pcpu_hole = VMALLOC_END;
	vmap_initialized = 1;
}

// Named areas.

static vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
				     unsigned long flags, unsigned long start, unsigned long end,
				     int node, gfp_t gfp_mask, void *caller)
{
	BUG_ON(in_interrupt());
	// Aligns the area to a power of two above its size, within the two limits. For 0x3000 bytes
	// fls64 gives 14, so the alignment is 16 KB.
	if (flags & VM_IOREMAP) {
		int bit = fls64(size);
		if (bit > IOREMAP_MAX_ORDER)
			bit = IOREMAP_MAX_ORDER;
		else if (bit < PAGE_SHIFT)
			bit = PAGE_SHIFT;
		align = 1UL << bit;
	}

	// Yields zero for a zero size, and also for a size so close to the top of the range that
	// rounding up wraps. Both are refused.
	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;

	vm_struct *area = (vm_struct *)kzalloc(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK);
	if (unlikely(!area))
		return nullptr;

	// One guard page after every area.
	size += PAGE_SIZE;
	vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	setup_vmalloc_vm(area, va, flags, caller);
	if (!(flags & VM_UNLIST))
		insert_vmalloc_vmlist(area);
	return area;
}

extern "C" vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				    unsigned long end)
{
	// The return address has to be taken in the outermost function to name the real caller, which
	// is why each wrapper passes its own.
	return __get_vm_area_node(size, 1, flags, start, end, -1, GFP_KERNEL,
				  __builtin_return_address(0));
}

extern "C" vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
					   unsigned long start, unsigned long end, void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, -1, GFP_KERNEL, caller);
}

extern "C" vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL,
				  __builtin_return_address(0));
}

extern "C" vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL,
				  caller);
}

extern "C" vm_struct *get_vm_area_node(unsigned long size, unsigned long flags, int node,
				       gfp_t gfp_mask)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, node, gfp_mask,
				  __builtin_return_address(0));
}

// The descriptor of the live area starting at addr. An area already
// freed lazily still holds its range but no longer its descriptor.
static vm_struct *detach_vm_area(const void *addr, vmap_area **pva)
{
	vm_struct *vm = nullptr;

	// Finding the area and taking its descriptor away happen under one lock, so of two racing
	// frees only one gets the descriptor and the other gets null. *pva is set only on success.
	spin_lock(&vmap_area_lock);
	vmap_area *va = __find_vmap_area((unsigned long)addr);
	if (va && (va->flags & VM_VM_AREA) && !(va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING))) {
		vm = (vm_struct *)va->priv;
		va->flags &= ~VM_VM_AREA;
		va->priv = nullptr;
		*pva = va;
	}
	spin_unlock(&vmap_area_lock);
	return vm;
}

extern "C" vm_struct *remove_vm_area(const void *addr)
{
	vmap_area *va;
	vm_struct *vm = detach_vm_area(addr, &va);
	if (!vm)
		return nullptr;

	// VM_UNLIST marks a descriptor that is not on vmlist. The search has no end test and would run
	// off the list looking for one.
	if (!(vm->flags & VM_UNLIST)) {
		write_lock(&vmlist_lock);
		vm_struct **p, *tmp;
		for (p = &vmlist; (tmp = *p) != vm; p = &tmp->next)
			;
		*p = tmp->next;
		write_unlock(&vmlist_lock);
	}
	// Unmapped only after unlisting: vread and vwrite hold vmlist_lock while they use an area, so
	// none can still be inside it.
	free_unmap_vmap_area(va);
	// Takes the guard page off, so the returned descriptor shows the usable size. The caller now
	// owns it and must free it.
	vm->size -= PAGE_SIZE;
	return vm;
}

// With deallocate_pages zero only the mapping and the descriptor go, and the pages stay with
// whoever passed them to vmap.
static void __vunmap(const void *addr, int deallocate_pages)
{
	if (!addr)
		return;
	if ((PAGE_SIZE - 1) & (unsigned long)addr) {
		VM_WARN(true, KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
		return;
	}
	vm_struct *area = remove_vm_area(addr);
	if (unlikely(!area)) {
		VM_WARN(true, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (deallocate_pages) {
		for (unsigned int i = 0; i < area->nr_pages; i++) {
			BUG_ON(!area->pages[i]);
			__free_page(area->pages[i]);
		}
		// A large page array is itself a vmalloc area, so this recurses. It ends quickly, since
		// each array is 512 times smaller than the memory it describes.
		if (area->flags & VM_VPAGES)
			vfree(area->pages);
		else
			kfree(area->pages);
	}
	kfree(area);
}

extern "C" void vfree(const void *addr)
{
	BUG_ON(in_interrupt());
	__vunmap(addr, 1);
}

extern "C" void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	might_sleep();
	__vunmap(addr, 0);
}

// Maps all but the guard page. On success *pages is moved past the pages used and zero is
// returned; on failure *pages is unchanged.
extern "C" int map_vm_area(vm_struct *area, pgprot_t prot, page ***pages)
{
	unsigned long addr = (unsigned long)area->addr;
	unsigned long end = addr + area->size - PAGE_SIZE;

	int err = vmap_page_range_noflush(addr, end, prot, *pages);
	if (err > 0) {
		*pages += err;
		err = 0;
	}
	return err;
}

extern "C" void *vmap(page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	might_sleep();
	if (count > totalram_pages)
		return nullptr;
	vm_struct *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags,
					     __builtin_return_address(0));
	if (!area)
		return nullptr;
	// The area is already listed and may be partly mapped. vunmap undoes both and leaves the
	// caller's pages alone.
	if (map_vm_area(area, prot, &pages)) {
		vunmap(area->addr);
		return nullptr;
	}
	return area->addr;
}

// Owns area on failure: the descriptor, its range and the pages obtained so far are all released
// before null is returned.
static void *__vmalloc_area_node(vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node,
				 void *caller)
{
	unsigned int nr_pages = (unsigned int)((area->size - PAGE_SIZE) >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_pages * sizeof(page *);
	page **pages;

	area->nr_pages = nr_pages;
	// 4 MB is 1024 pages, whose pointers take 8192 bytes, more than a page, so the array comes
	// from vmalloc. That two-page area needs only 16 bytes of pointers, which come from kmalloc.
	if (array_size > PAGE_SIZE) {
		pages = (page **)__vmalloc_node(array_size, 1, gfp_mask | __GFP_ZERO, PAGE_KERNEL,
						node, caller);
		area->flags |= VM_VPAGES;
	} else {
		pages = (page **)kmalloc(array_size, (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO);
	}
	area->pages = pages;
	area->caller = caller;
	// vfree cannot be used here, as nr_pages is already set and it would walk a null array. The
	// area is taken down by hand instead.
	if (!area->pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}

	for (unsigned int i = 0; i < area->nr_pages; i++) {
		page *pg = node < 0 ? alloc_page(gfp_mask) : alloc_pages_node(node, gfp_mask, 0);
		if (unlikely(!pg)) {
			// Cuts the count to the pages really obtained, so that vfree does not meet the empty
			// slots after them.
			area->nr_pages = i;
			goto fail;
		}
		area->pages[i] = pg;
	}
	if (map_vm_area(area, prot, &pages))
		goto fail;
	return area->addr;

fail:
	vfree(area->addr);
	return nullptr;
}

extern "C" void *__vmalloc_area(vm_struct *area, gfp_t gfp_mask, pgprot_t prot)
{
	return __vmalloc_area_node(area, gfp_mask, prot, -1, __builtin_return_address(0));
}

extern "C" void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
				pgprot_t prot, int node, void *caller)
{
	size = PAGE_ALIGN(size);
	// Refuses requests for more pages than the machine has before any address space is reserved.
	if (!size || (size >> PAGE_SHIFT) > totalram_pages)
		return nullptr;

	vm_struct *area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNLIST, VMALLOC_START,
					     VMALLOC_END, node, gfp_mask, caller);
	if (!area)
		return nullptr;

	void *addr = __vmalloc_area_node(area, gfp_mask, prot, node, caller);
	// Listed only once complete: vread must not meet a half-made area.
	if (addr)
		insert_vmalloc_vmlist(area);
	return addr;
}

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
	return __vmalloc_node(size, 1, gfp_mask, prot, -1, __builtin_return_address(0));
}

extern "C" void *vmalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, -1,
			      __builtin_return_address(0));
}

extern "C" void *vzalloc(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, -1,
			      __builtin_return_address(0));
}

extern "C" void *vmalloc_node(unsigned long size, int node)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node,
			      __builtin_return_address(0));
}

extern "C" void *vmalloc_exec(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL_EXEC, -1,
			      __builtin_return_address(0));
}

extern "C" void *vmalloc_32(unsigned long size)
{
	return __vmalloc_node(size, 1, GFP_VMALLOC32, PAGE_KERNEL, -1,
			      __builtin_return_address(0));
}

// Sets the flag that remap_vmalloc_range demands. Memory from plain vmalloc lacks it and is
// refused there.
static void mark_user_mappable(void *ret)
{
	if (!ret)
		return;
	vmap_area *va = find_vmap_area((unsigned long)ret);
	((vm_struct *)va->priv)->flags |= VM_USERMAP;
}

extern "C" void *vmalloc_user(unsigned long size)
{
	// The pages must be zeroed, since they can be mapped into user space and old kernel data would
	// show there.
	void *ret = __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
				   PAGE_KERNEL, -1, __builtin_return_address(0));
	mark_user_mappable(ret);
	return ret;
}

extern "C" void *vmalloc_32_user(unsigned long size)
{
	void *ret = __vmalloc_node(size, 1, GFP_VMALLOC32 | __GFP_ZERO, PAGE_KERNEL, -1,
				   __builtin_return_address(0));
	mark_user_mappable(ret);
	return ret;
}

// Areas whose page tables exist everywhere at once, for callers that
// cannot take a vmalloc fault.
extern "C" vm_struct *alloc_vm_area(unsigned long size)
{
	// As a VM_IOREMAP area it is read by vread as zeros and skipped by vwrite. No pages are
	// attached; only the tables are built.
	vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;

	unsigned long addr = (unsigned long)area->addr;
	unsigned long end = addr + size;
	for (; addr < end; addr += PAGE_SIZE) {
		if (!kernel_pte_alloc(addr)) {
			free_vm_area(area);
			return nullptr;
		}
	}
	// Copies the new upper-level entries into the other page tables, so that no processor has to
	// fault them in.
	vmalloc_sync_all();
	return area;
}

// Frees the range and the descriptor but no pages. The area must still be live, and a second call
// for it stops at the BUG_ON or uses freed memory.
extern "C" void free_vm_area(vm_struct *area)
{
	vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

extern "C" void pcpu_free_vm_areas(vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	// The array itself is freed too, so it must come from kmalloc and not be used afterwards.
	kfree(vms);
}

// Reading and writing through the window.

static long aligned_vread(char *buf, char *addr, unsigned long count)
{
	long copied = 0;
	while (count) {
		unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
		// Stops at the page boundary, because neighbouring pages need not be neighbours in
		// physical memory. From offset 0xff0, 0x20 bytes are copied as 0x10 and 0x10.
		unsigned long length = min(PAGE_SIZE - offset, count);
		page *p = vmalloc_to_page(addr);
		// Copies through the page's own kernel address and not through addr, so a missing page
		// gives zeros instead of a fault.
		if (p)
			memcpy(buf, (char *)page_address(p) + offset, length);
		else
			memset(buf, 0, length);
		addr += length;
		buf += length;
		copied += length;
		count -= length;
	}
	return copied;
}

static long aligned_vwrite(char *buf, char *addr, unsigned long count)
{
	long copied = 0;
	while (count) {
		unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
		unsigned long length = min(PAGE_SIZE - offset, count);
		// A missing page is skipped, yet its bytes still count as copied and buf moves on with
		// addr.
		page *p = vmalloc_to_page(addr);
		if (p)
			memcpy((char *)page_address(p) + offset, buf, length);
		addr += length;
		buf += length;
		copied += length;
		count -= length;
	}
	return copied;
}

// Returns 0 if no listed area ends beyond addr, otherwise the full length asked for. Gaps, device
// mappings and the tail after the last area read as zeros. The walk only moves forward, so vmlist
// must be sorted by address.
extern "C" long vread(char *buf, char *addr, unsigned long count)
{
	char *buf_start = buf;
	unsigned long buflen = count;

	// Cuts the count where the address would wrap. At 0xfffffffffffff000 a count of 0x2000 becomes
	// 0x1000, while buflen keeps the full length for the zero fill at the end.
	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;

	read_lock(&vmlist_lock);
	for (vm_struct *tmp = vmlist; count && tmp; tmp = tmp->next) {
		char *vaddr = (char *)tmp->addr;
		if (addr >= vaddr + tmp->size - PAGE_SIZE)
			continue;
		while (addr < vaddr) {
			if (count == 0)
				goto finished;
			*buf++ = '\0';
			addr++;
			count--;
		}
		unsigned long n = vaddr + tmp->size - PAGE_SIZE - addr;
		if (n > count)
			n = count;
		if (!(tmp->flags & VM_IOREMAP))
			aligned_vread(buf, addr, n);
		else
			memset(buf, 0, n);
		buf += n;
		addr += n;
		count -= n;
	}
finished:
	read_unlock(&vmlist_lock);

	if (buf == buf_start)
		return 0;
	// The list ran out, or the count was cut, before the buffer was full.
	if (buf != buf_start + buflen)
		memset(buf, 0, buflen - (buf - buf_start));
	return (long)buflen;
}

extern "C" long vwrite(char *buf, char *addr, unsigned long count)
{
	unsigned long buflen = count;
	// Counts the areas written to, not bytes. It only decides between returning the full length
	// and zero.
	int copied = 0;

	if ((unsigned long)addr + count < count)
		count = -(unsigned long)addr;

	read_lock(&vmlist_lock);
	for (vm_struct *tmp = vmlist; count && tmp; tmp = tmp->next) {
		char *vaddr = (char *)tmp->addr;
		if (addr >= vaddr + tmp->size - PAGE_SIZE)
			continue;
		while (addr < vaddr) {
			if (count == 0)
				goto finished;
			// Bytes that fall into a gap are dropped, but buf moves along with addr so that later
			// bytes land at their proper addresses.
			buf++;
			addr++;
			count--;
		}
		unsigned long n = vaddr + tmp->size - PAGE_SIZE - addr;
		if (n > count)
			n = count;
		// Device mappings are stepped over, as a stray write could have effects on the hardware.
		if (!(tmp->flags & VM_IOREMAP)) {
			aligned_vwrite(buf, addr, n);
			copied++;
		}
		buf += n;
		addr += n;
		count -= n;
	}
finished:
	read_unlock(&vmlist_lock);
	return copied ? (long)buflen : 0;
}

// Maps a user-mappable area (vmalloc_user, vmalloc_32_user) into a user
// mapping from page pgoff of the area on. Process context, the mapping's
// mm write-locked by the caller (a driver's mmap). -EINVAL for an address
// that does not start such an area or a mapping that runs past its end;
// otherwise the first error of inserting a page.
extern "C" int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff)
{
	if ((unsigned long)addr & (PAGE_SIZE - 1))
		return -EINVAL;
	vmap_area *va = find_vmap_area((unsigned long)addr);
	if (!va || !(va->flags & VM_VM_AREA) || va->va_start != (unsigned long)addr)
		return -EINVAL;
	vm_struct *area = (vm_struct *)va->priv;
	if (!(area->flags & VM_USERMAP))
		return -EINVAL;
	unsigned long usize = vma->vm_end - vma->vm_start;
	unsigned long avail = area->size - PAGE_SIZE;
	// The offset is tested first, so that neither the shift nor the subtraction can overflow. With
	// three usable pages and pgoff 1, a two-page mapping fits and a three-page one is refused.
	if (pgoff > avail >> PAGE_SHIFT || usize > avail - (pgoff << PAGE_SHIFT))
		return -EINVAL;
	const char *src = (const char *)addr + (pgoff << PAGE_SHIFT);
	for (unsigned long uaddr = vma->vm_start; uaddr < vma->vm_end; uaddr += PAGE_SIZE, src += PAGE_SIZE) {
		// Each page is looked up separately, since the area is contiguous only in its virtual
		// addresses.
		int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(src));
		if (ret)
			return ret;
	}
	vma->vm_flags |= VM_RESERVED;
	return 0;
}
