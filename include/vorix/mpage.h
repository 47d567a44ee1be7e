#pragma once
// Multi-page I/O for block file systems (fs/blockio/mpage.cc): contiguous blocks
// of consecutive pages in one bio, buffer heads only where needed.
#include "vorix/buffer_head.h"
#include "vorix/list.h"

struct writeback_control;

__BEGIN_C
int mpage_readpage(page *page, get_block_t *get_block);
int mpage_readpages(address_space *mapping, list_head *pages, unsigned nr_pages, get_block_t *get_block);
[[nodiscard]] int mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_t *get_block);
[[nodiscard]] int mpage_writepage(page *page, get_block_t *get_block, writeback_control *wbc);
__END_C
