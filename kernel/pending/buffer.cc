// Stand-ins for buffer heads until the block layer builds them: no page
// carries buffers, so there are none to free, invalidate or look up, and
// dirtying a page of a mapping without its own dirtying operation is the
// plain kind.
#include "vorix/pagemap.h"

extern "C" {
__weak int try_to_free_buffers(page *) { return 0; }
__weak void block_invalidatepage(page *, unsigned long) {}
__weak int __set_page_dirty_buffers(page *page) { return __set_page_dirty_nobuffers(page); }
__weak void invalidate_bh_lrus(void) {}
}
