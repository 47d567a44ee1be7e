#pragma once
// Shared by the direct-mapping code: how a physical range is cut into
// pieces mapped with one page size each, and how much page-table memory
// mapping up to an end needs. Pure computations, tested on the host.
#include "vorix/types.h"
#include "vorix/compiler.h"

#define NR_RANGE_MR 5

// One piece of a direct-mapping request: [start, end) physical bytes and
// the page sizes allowed (bit PG_LEVEL_2M, bit PG_LEVEL_1G; 0 = 4 KB).
struct direct_map_range {
	u64 start;
	u64 end;
	u32 page_size_mask;
};

__BEGIN_C
int save_mr(direct_map_range *mr, int nr_range, u64 start, u64 end, u32 page_size_mask);
// Fills mr (NR_RANGE_MR entries) for [start, end) and returns how many
// pieces remain after neighbours with equal masks are merged.
int split_mem_range(direct_map_range *mr, u64 start, u64 end, bool use_gbpages);
// "1G", "2M" or "4k".
const char *direct_map_range_size(const direct_map_range *mr);
// Bytes of page-table pages reserved before mapping [start, end).
u64 direct_map_table_bytes(u64 start, u64 end, bool use_gbpages);
__END_C

__BEGIN_C
// Frame numbers of the early page-table pool: first frame, next free
// frame and limit.
extern unsigned long e820_table_start, e820_table_end, e820_table_top;
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
					   unsigned long page_size_mask);
__END_C
