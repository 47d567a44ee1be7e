#pragma once
// The page descriptor: one per physical frame, all of them forming one
// array indexed by pfn (the memory model, vorix/mm.h), 64 bytes each.
#include "vorix/atomic.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct address_space;
struct kmem_cache;

struct page {
	unsigned long flags;	/* page-state bits 0-22, zone index in bits 62-63 */
	atomic_t _count;	/* references; 0 while free */
	union {
		atomic_t _mapcount;	/* user mappings minus one; -1 unmapped */
		struct {		/* a slab page */
			u16 inuse;
			u16 objects;
		};
	};
	union {
		struct {
			// Free in the buddy lists: the block order; on a per-CPU
			// list: the migrate type.
			unsigned long priv;
			// Page-cache or anonymous owner; bit 0 set for anonymous.
			address_space *mapping;
		};
		spinlock_t ptl;		/* a page-table page's lock */
		kmem_cache *slab;	/* a slab page's cache */
		page *first_page;	/* a compound tail page's head */
	};
	union {
		unsigned long index;	/* offset within the mapping */
		void *freelist;		/* a slab page's first free object */
	};
	// Free lists, per-CPU lists, LRU or slab partial lists. In the second
	// page of a compound block: the destructor and the order.
	list_head lru;
};
static_assert(sizeof(page) == 64, "the descriptor array is laid out in 64-byte steps");

// The second page of a compound block keeps the block's destructor and
// order in its lru links.
typedef void compound_page_dtor(page *);

// ---- Address spaces and their mapped regions ----
#include "asm/pgtable_types.h"
#include "vorix/cpumask.h"
#include "vorix/prio_tree.h"
#include "vorix/rbtree.h"
#include "vorix/rwsem.h"

struct anon_vma;
struct file;
struct mm_struct;
struct vm_area_struct;
struct task_struct;
struct mmu_notifier_mm;
struct core_state;
struct binfmt;

// The request handed to a region's fault and page_mkwrite operations.
struct vm_fault {
	unsigned int flags;		/* FAULT_FLAG_* */
	unsigned long pgoff;		/* file page of the faulting address */
	void *virtual_address;		/* the faulting address, page-aligned */
	struct page *page;		/* set by the callee, referenced */
};

// The owner's operations on a region; a null slot is not supported.
struct vm_operations_struct {
	void (*open)(vm_area_struct *vma);
	void (*close)(vm_area_struct *vma);
	int (*fault)(vm_area_struct *vma, vm_fault *vmf);
	int (*page_mkwrite)(vm_area_struct *vma, vm_fault *vmf);
	// Reads or writes len bytes of another task's region; the bytes done
	// or a negative errno.
	int (*access)(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	// Clears one entry while the region is unmapped; the old entry.
	pte_t (*unmap_pte)(vm_area_struct *vma, unsigned long addr, pte_t *ptep, int fullmm);
};

// No field names a lock: the holders reach the mm by paths the analysis
// cannot tie (current's, a region's vm_mm, a reverse-map walk's).
// The bounds and offset change with vm_mm's mmap_sem written and, while
// the region is in a file's tree or an anon_vma's list, that lock too, so
// a reverse-map walk under either reads them; a stack grows with mmap_sem
// read and its anon_vma's lock (expand_downwards). The list, tree, flags
// and protection are mmap_sem's; reclaim tests VM_LOCKED without it.
// The file, operations and private data are set before the region is
// linked.
struct vm_area_struct {
	mm_struct *vm_mm;		/* set at creation */
	unsigned long vm_start;
	unsigned long vm_end;		/* first address after the region */
	vm_area_struct *vm_next, *vm_prev;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;		/* VM_* */
	rb_tree_node vm_rb;
	// File regions, under the mapping's i_mmap_lock: the node in its
	// priority tree, or, for a duplicate range or a non-linear region,
	// the list of equals.
	union {
		struct {
			list_head list;
			void *parent;	/* aligns with prio_tree_node.parent */
			vm_area_struct *head;
		} vm_set;
		raw_prio_tree_node prio_tree_node;
	} shared;
	list_head anon_vma_node;	/* under anon_vma->lock */
	// Set once, under its lock and vm_mm's page_table_lock with mmap_sem
	// read (anon_vma_prepare), or with mmap_sem written.
	struct anon_vma *anon_vma;
	const vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;		/* in pages */
	struct file *vm_file;
	void *vm_private_data;
	unsigned long vm_truncate_count;	/* under the mapping's i_mmap_lock */
};

// The architecture's part of an address space: the local descriptor
// table and the vDSO base.
struct mm_context_t {
	void *ldt __guarded_by(lock);
	int size __guarded_by(lock);
	void *vdso;	/* set by exec before the mm is shared */
	struct mutex lock;	/* changes of the LDT (arch/x86/kernel/ldt.cc) */
};

// The LDT and its count as a processor loads them on switching to the
// address space, without the lock: a change stores the table before the
// count and then has every processor that runs the space reload both.
static inline void *ldt_seen(const mm_context_t *pc) __no_lock_analysis { return READ_ONCE(pc->ldt); }
static inline int ldt_count_seen(const mm_context_t *pc) __no_lock_analysis { return READ_ONCE(pc->size); }
// The LDT of an address space nobody else uses: being set up, or past
// its last user.
static inline void *&unshared_ldt(mm_context_t *pc) __no_lock_analysis { return pc->ldt; }
static inline int &unshared_ldt_count(mm_context_t *pc) __no_lock_analysis { return pc->size; }

#define AT_VECTOR_SIZE 44

// Orders the address spaces that may hold swap entries (mm/swapfile.cc).
extern "C" spinlock_t mmlist_lock;
// Chooses the swap token's holder (mm/swap_token.cc).
extern "C" spinlock_t swap_token_lock;

// The region tree and the counts of pages mapped change under mmap_sem
// (the fault path's growth and its find_vma cache with it held for read);
// a holder that reaches the mm as current's or as a region's vm_mm ties
// the names with mm_sem_held_as (include/vorix/mm.h). The search
// functions, bases, limits, code and data bounds, the auxiliary vector
// and the format are set by exec before the mm is shared; pgd is set
// before the mm is published and stays.
struct mm_struct {
	vm_area_struct *mmap __guarded_by(mmap_sem);	/* regions sorted by address */
	rb_root mm_rb __guarded_by(mmap_sem);
	// The last find_vma result: find_vma stores it with mmap_sem only
	// read (mm_mmap_cache_hint), the changes of the tree clear it.
	vm_area_struct *mmap_cache __guarded_by(mmap_sem);
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr,
					   unsigned long len, unsigned long pgoff,
					   unsigned long flags);
	void (*unmap_area)(mm_struct *mm, unsigned long addr);
	unsigned long mmap_base;
	unsigned long task_size;
	unsigned long cached_hole_size __guarded_by(mmap_sem);	/* largest hole below free_area_cache */
	unsigned long free_area_cache __guarded_by(mmap_sem);	/* where the next search starts */
	pgd_t *pgd;
	atomic_t mm_users;		/* tasks using the user space */
	atomic_t mm_count;		/* references to the record; users count one */
	int map_count __guarded_by(mmap_sem);
	rw_semaphore mmap_sem;
	spinlock_t page_table_lock;
	list_head mmlist __guarded_by(mmlist_lock);	/* on the swap-off list */

	atomic_long_t file_rss;
	atomic_long_t anon_rss;
	// The peak of the two: the paths that drop pages hold mmap_sem read
	// or written, or only a page-table lock, so it is raised by a
	// compare-and-swap maximum (update_hiwater_rss) and read whole
	// (mm_hiwater_rss_snapshot); plain only in an mm not yet shared.
	unsigned long hiwater_rss;
	// The peak of total_vm, raised with mmap_sem written before regions
	// are dropped; /proc reads it as mm_hiwater_vm_snapshot.
	unsigned long hiwater_vm __guarded_by(mmap_sem);
	// Pages mapped, by kind: changed with mmap_sem written, or by a
	// stack's growth with it read and page_table_lock held
	// (mm_vm_counts_growing); /proc and the OOM killer read them as a
	// snapshot (mm_vm_counts_snapshot).
	unsigned long total_vm __guarded_by(mmap_sem), locked_vm __guarded_by(mmap_sem);
	unsigned long shared_vm __guarded_by(mmap_sem), exec_vm __guarded_by(mmap_sem);
	unsigned long stack_vm __guarded_by(mmap_sem), reserved_vm __guarded_by(mmap_sem);
	unsigned long def_flags __guarded_by(mmap_sem);	/* VM_LOCKED for mlockall's future mappings */
	// Added to under page_table_lock with mmap_sem read; taken from with
	// mmap_sem written, or once the mm is dead (mm_nr_ptes_excl); /proc
	// reads mm_nr_ptes_snapshot.
	unsigned long nr_ptes __guarded_by(page_table_lock);
	unsigned long start_code, end_code, start_data, end_data;
	// Exec sets these in the mm it builds (mm_exec_layout); later the
	// heap's end moves under mmap_sem written.
	unsigned long start_brk __guarded_by(mmap_sem), brk __guarded_by(mmap_sem);
	unsigned long start_stack __guarded_by(mmap_sem);
	unsigned long arg_start __guarded_by(mmap_sem), arg_end __guarded_by(mmap_sem);
	unsigned long env_start __guarded_by(mmap_sem), env_end __guarded_by(mmap_sem);
	unsigned long saved_auxv[AT_VECTOR_SIZE];

	cpumask_t cpu_vm_mask;		/* processors that may cache translations; atomic bits */
	mm_context_t context;
	// Dump mode and core-dump filter (0x1ff): changed by atomic bit
	// operations only (mm_set_dump_mode), read unlocked.
	unsigned long flags;
	// Set by a dump with mmap_sem written, checked by exit and exec with
	// it read; the dumper reads and clears it without (mm_dump_core_state).
	struct core_state *core_state __guarded_by(mmap_sem);
	spinlock_t ioctx_lock;
	hlist_head ioctx_list __guarded_by(ioctx_lock);
	task_struct *owner;	/* moved at exit under the new owner's task lock; read under RCU */
	// The executable and the count of its mappings, which drop it at
	// the last; exec sets them in the mm it builds.
	struct file *exe_file __guarded_by(mmap_sem);
	unsigned long num_exe_file_vmas __guarded_by(mmap_sem);
	struct binfmt *binfmt;
	// The swap token's claim; a new user resets it without the lock
	// (mm_swap_token_claim_reset).
	unsigned int faultstamp __guarded_by(swap_token_lock);	/* global_faults at its last token request */
	unsigned int token_priority __guarded_by(swap_token_lock);
	unsigned int last_interval __guarded_by(swap_token_lock);
	// Set once, with mmap_sem written and every region's locks held;
	// tested unlocked, freed with the record.
	struct mmu_notifier_mm *mmu_notifier_mm;
	// On a processor's delayed_drop_list: added to by its context switch,
	// taken by its desched thread, both with interrupts off.
	list_head delayed_drop;
};

// The dump mode's two bits in one atomic step: the core-dump filter
// beside them is changed by atomic operations from /proc.
static inline void mm_set_dump_mode(mm_struct *mm, unsigned long mode)
{
	unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&mm->flags, &old, (old & ~3UL) | (mode & 3), false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED))
		;
}

// The page counts for /proc, without mmap_sem: each is one word stored
// whole, and a report a moment old is as good as a locked one.
struct mm_vm_counts {
	unsigned long total, locked, shared, exec, stack, reserved;
};
static inline mm_vm_counts mm_vm_counts_snapshot(const mm_struct *mm)
{
	return {READ_ONCE(mm->total_vm), READ_ONCE(mm->locked_vm), READ_ONCE(mm->shared_vm),
		READ_ONCE(mm->exec_vm), READ_ONCE(mm->stack_vm), READ_ONCE(mm->reserved_vm)};
}
// The peak for /proc without mmap_sem: a word that only grows but for
// mremap's put-back, so a stale value is at worst one call old.
static inline unsigned long mm_hiwater_vm_snapshot(const mm_struct *mm)
{
	return READ_ONCE(mm->hiwater_vm);
}
// The page-table count for /proc: one word, and a report a moment old
// is as good as a locked one.
static inline unsigned long mm_nr_ptes_snapshot(const mm_struct *mm) { return READ_ONCE(mm->nr_ptes); }
// The count where no table can be added without page_table_lock: every
// allocation holds mmap_sem read, so mmap_sem written or an mm no other
// task reaches keeps them out.
static inline unsigned long &mm_nr_ptes_excl(mm_struct *mm) __no_lock_analysis { return mm->nr_ptes; }
// The rss peak without a lock: it only grows, one compare-and-swap at a
// time.
static inline unsigned long mm_hiwater_rss_snapshot(const mm_struct *mm)
{
	return __atomic_load_n(&mm->hiwater_rss, __ATOMIC_RELAXED);
}

// A new user of mm starts its claim on the swap token afresh, without
// swap_token_lock on the fork path: the claim only weighs the choice, and
// a raise lost to the reset, or the reset to a raise, shifts it no more
// than one fault would.
static inline void mm_swap_token_claim_reset(mm_struct *mm) __no_lock_analysis
{
	WRITE_ONCE(mm->token_priority, 0U);
	WRITE_ONCE(mm->last_interval, 0U);
}

// The dumping thread's rendezvous, without mmap_sem: every other user of
// the mm waits in exit_mm until the dumper clears it, and no other dump
// starts while it is set.
static inline struct core_state *&mm_dump_core_state(mm_struct *mm) __no_lock_analysis { return mm->core_state; }

// find_vma's cache, loaded and stored whole by lookups that hold mmap_sem
// for reading at once: a stale region is checked against the address
// before use, and only a writer of the tree, excluding them, clears it.
static inline vm_area_struct *mm_mmap_cache_hint(const mm_struct *mm) __requires_shared(mm->mmap_sem)
	__no_lock_analysis
{
	return READ_ONCE(mm->mmap_cache);
}
static inline void mm_set_mmap_cache_hint(mm_struct *mm, vm_area_struct *vma) __requires_shared(mm->mmap_sem)
	__no_lock_analysis
{
	WRITE_ONCE(mm->mmap_cache, vma);
}

// The counts as a stack's growth changes them, with mmap_sem only read:
// page_table_lock keeps two stacks of the mm growing at once apart.
struct mm_vm_counts_ref {
	unsigned long &total, &locked, &shared, &exec, &stack, &reserved;
};
static inline mm_vm_counts_ref mm_vm_counts_growing(mm_struct *mm) __requires(mm->page_table_lock)
	__no_lock_analysis
{
	return {mm->total_vm, mm->locked_vm, mm->shared_vm, mm->exec_vm, mm->stack_vm, mm->reserved_vm};
}

// The layout exec fills in, or boot gives init_mm: no other task changes
// that mm until the new program runs, and /proc only reads it.
struct mm_layout_ref {
	unsigned long &start_brk, &brk, &start_stack, &arg_start, &arg_end, &env_start, &env_end;
};
static inline mm_layout_ref mm_exec_layout(mm_struct *mm) __no_lock_analysis
{
	return {mm->start_brk, mm->brk, mm->start_stack, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end};
}

// The layout for /proc and a core dump's notes, without mmap_sem: only
// the heap's end moves after exec, and a report a moment old will do.
struct mm_layout {
	unsigned long start_brk, brk, start_stack, arg_start, arg_end, env_start, env_end;
};
static inline mm_layout mm_layout_snapshot(const mm_struct *mm) __no_lock_analysis
{
	return {READ_ONCE(mm->start_brk), READ_ONCE(mm->brk), READ_ONCE(mm->start_stack),
		READ_ONCE(mm->arg_start), READ_ONCE(mm->arg_end), READ_ONCE(mm->env_start),
		READ_ONCE(mm->env_end)};
}

// A new mm's list, before any task uses the mm.
static inline hlist_head &mm_ioctx_list_unshared(mm_struct *mm) __no_lock_analysis { return mm->ioctx_list; }
