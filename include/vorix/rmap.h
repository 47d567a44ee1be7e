#pragma once
// Reverse mapping: from a physical page to the entries that map it. An
// anonymous page's mapping points (low bit set) at an anon_vma that lists
// every region that may hold the page.
#include "vorix/list.h"
#include "vorix/mm_types.h"
#include "vorix/spinlock_types.h"

struct anon_vma {
	spinlock_t lock;
	list_head head __guarded_by(lock);	/* regions, through anon_vma_node */
};

// try_to_unmap modes (low byte) and flags, and its results.
#define TTU_UNMAP 0
#define TTU_MIGRATION 1
#define TTU_MUNLOCK 2
#define TTU_ACTION_MASK 0xff
#define TTU_IGNORE_MLOCK 0x100
#define TTU_IGNORE_ACCESS 0x200
#define TTU_IGNORE_HWPOISON 0x400

#define SWAP_SUCCESS 0
#define SWAP_AGAIN 1
#define SWAP_FAIL 2
#define SWAP_MLOCK 3

struct mem_cgroup;

__BEGIN_C
void anon_vma_init(void);
[[nodiscard]] int anon_vma_prepare(vm_area_struct *vma);
void anon_vma_link(vm_area_struct *vma);
void __anon_vma_link(vm_area_struct *vma);
void __anon_vma_merge(vm_area_struct *vma, vm_area_struct *next);
void anon_vma_unlink(vm_area_struct *vma);
// The page's record, locked under the read-side lock, or null; callers go
// through page_lock_anon_vma, which names the lock it returns held.
anon_vma *page_lock_anon_vma_returned(struct page *page);
void page_unlock_anon_vma(anon_vma *anon_vma) __releases(anon_vma->lock);

void page_add_new_anon_rmap(struct page *page, vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(struct page *page, vm_area_struct *vma, unsigned long address);
void __page_set_anon_rmap(struct page *page, vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);

unsigned long page_address_in_vma(struct page *page, vm_area_struct *vma);
// The entry mapping page at address, its table's lock taken into *ptlp;
// null, holding nothing, when page is not mapped there.
pte_t *page_check_address(struct page *page, mm_struct *mm, unsigned long address,
			  spinlock_t **ptlp, int sync) __try_acquires(true, *ptlp);
int page_mapped_in_vma(struct page *page, vm_area_struct *vma);

int page_referenced(struct page *page, int is_locked, mem_cgroup *cnt, unsigned long *vm_flags);
int page_mkclean(struct page *page);
int try_to_unmap(struct page *page, unsigned int flags);
int try_to_munlock(struct page *page);
__END_C

// Tells the analysis that the record just returned is locked. Generates
// no code.
static inline void anon_vma_locked(anon_vma *av) __asserts_held(av->lock) { (void)av; }

// True with the page's record, locked, in *avp, where the contract names it.
static inline bool page_lock_anon_vma(struct page *page, anon_vma **avp) __try_acquires(true, (*avp)->lock)
{
	*avp = page_lock_anon_vma_returned(page);
	if (!*avp)
		return false;
	anon_vma_locked(*avp);
	return true;
}

static inline int PageAnon(const struct page *page)
{
	return ((unsigned long)page->mapping & 1UL) != 0;
}
