// Stand-in locks until the page-table page code (with its list of
// page directories) and the init address space record exist: the kernel
// page tables' entry lock and the page-directory list lock.
#include "asm/pgtable.h"
#include "vorix/spinlock_types.h"

extern "C" {
DEFINE_SPINLOCK(init_mm_page_table_lock);
DEFINE_SPINLOCK(pgd_lock);
}
