// Stand-ins until the address-space record, the memory mappings and the
// local APIC driver exist: the kernel page tables' entry lock (the init
// address space's page-table lock), the address space of a mapping and
// the processors that may cache it.
#include "asm/pgtable.h"
#include "vorix/bug.h"
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/spinlock_types.h"

struct mm_struct;
struct vm_area_struct;

extern "C" {
DEFINE_SPINLOCK(init_mm_page_table_lock);

// No address space or mapping can exist yet.
__weak cpumask *mm_cpumask(mm_struct *mm) { BUG(); }
__weak mm_struct *vma_mm(vm_area_struct *vma) { BUG(); }
__weak spinlock_t *mm_page_table_lock(mm_struct *mm) { BUG(); }
}
