#pragma once
// How far a netlink protocol's port-id hash may grow with the machine's
// memory: its chain heads may fill one page per 512 pages of RAM (per 2048
// below 512 MiB), rounded up to a whole order of pages.
#include "asm/page.h"
#include "vorix/list.h"
#include "vorix/types.h"

// The largest shift (log2 of the chain count) for a machine of ram_pages.
static inline u32 netlink_pid_hash_max_shift(unsigned long ram_pages)
{
	unsigned long limit = ram_pages >= (128 * 1024) ? ram_pages >> 9 : ram_pages >> 11;
	// limit counts pages of chain heads, not bytes.
	unsigned long heads = (PAGE_SIZE << get_order(limit * PAGE_SIZE)) / sizeof(hlist_head);
	if (heads > 0xffffffffUL)
		heads = 0xffffffffUL;
	return (u32)(63 - __builtin_clzl(heads));
}
