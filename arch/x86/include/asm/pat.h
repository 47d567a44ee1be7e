#pragma once
// Memory types of mappings: the two cache bits of a page entry. Without a
// page attribute table no type is recorded, so reservations never
// conflict; what remains is the policy of which type a request gets and
// which answers a caller may accept.
#include "asm/pgtable_types.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

#define _PAGE_CACHE_MASK (_PAGE_PCD | _PAGE_PWT)
#define _PAGE_CACHE_WB 0UL
#define _PAGE_CACHE_WC _PAGE_PWT
#define _PAGE_CACHE_UC_MINUS _PAGE_PCD
#define _PAGE_CACHE_UC (_PAGE_PCD | _PAGE_PWT)

#define ISA_START_ADDRESS 0xa0000UL
#define ISA_END_ADDRESS 0x100000UL

static inline bool is_ISA_range(phys_addr_t s, phys_addr_t e)
{
	return s >= ISA_START_ADDRESS && e < ISA_END_ADDRESS;
}

struct vm_area_struct;
struct file;

__BEGIN_C
const char *cattr_name(unsigned long flags);
void pat_init(void);
[[nodiscard]] int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type);
int free_memtype(u64 start, u64 end);
[[nodiscard]] int io_reserve_memtype(u64 start, u64 end, unsigned long *type);
void io_free_memtype(u64 start, u64 end);
bool is_new_memtype_allowed(u64 start, u64 end, unsigned long req, unsigned long got);
[[nodiscard]] int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags);
pgprot_t pgprot_writecombine(pgprot_t prot);
[[nodiscard]] int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot);
[[nodiscard]] int track_pfn_vma_new(vm_area_struct *vma, pgprot_t *prot, unsigned long pfn, unsigned long size);
[[nodiscard]] int track_pfn_vma_copy(vm_area_struct *vma);
void untrack_pfn_vma(vm_area_struct *vma, unsigned long pfn, unsigned long size);
pgprot_t phys_mem_access_prot(file *file, unsigned long pfn, unsigned long size, pgprot_t vma_prot);
int phys_mem_access_prot_allowed(file *file, unsigned long pfn, unsigned long size, pgprot_t *vma_prot);
unsigned long arch_vm_get_page_prot(unsigned long vm_flags);
int page_is_ram(unsigned long pagenr);
__END_C
