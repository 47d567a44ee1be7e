// The kernel page tables' entry lock, used by the set-up and vmalloc code
// for the reference tables (init_mm.page_table_lock covers user-style
// walks of the kernel space).
#include "vorix/spinlock_types.h"

extern "C" {
DEFINE_SPINLOCK(init_mm_page_table_lock);
}
