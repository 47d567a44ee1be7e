// The direct mapping of a range uses the largest pages that alignment
// allows: 4 KB up to the first 2 MB boundary, 2 MB up to the first 1 GB
// boundary, 1 GB pages through the middle, then 2 MB and 4 KB for the tail.
#include "arch/x86/mm/mm_internal.h"
#include "asm/pgtable_64_types.h"
#include "asm/pgtable_types.h"
#include "vorix/bug.h"

static u64 round_up_to(u64 x, u64 size) { return (x + size - 1) & ~(size - 1); }
static u64 round_down_to(u64 x, u64 size) { return x & ~(size - 1); }

extern "C" int save_mr(direct_map_range *mr, int nr_range, u64 start, u64 end, u32 page_size_mask)
{
	if (start < end) {
		BUG_ON(nr_range >= NR_RANGE_MR);
		mr[nr_range].start = start;
		mr[nr_range].end = end;
		mr[nr_range].page_size_mask = page_size_mask;
		nr_range++;
	}
	return nr_range;
}

extern "C" int split_mem_range(direct_map_range *mr, u64 start, u64 end, bool use_gbpages)
{
	const u32 mask_2m = 1u << PG_LEVEL_2M;
	const u32 mask_big = mask_2m | (use_gbpages ? 1u << PG_LEVEL_1G : 0);
	int nr = 0;
	u64 pos = start;

	// Head up to the first 2 MB boundary.
	u64 s = pos, e = min(round_up_to(pos, PMD_SIZE), end);
	if (s < e) {
		nr = save_mr(mr, nr, s, e, 0);
		pos = e;
	}

	// 2 MB pages up to the first 1 GB boundary.
	s = round_up_to(pos, PMD_SIZE);
	e = min(round_up_to(pos, PUD_SIZE), round_down_to(end, PMD_SIZE));
	if (s < e) {
		nr = save_mr(mr, nr, s, e, mask_2m);
		pos = e;
	}

	// The gigabyte-aligned middle.
	s = round_up_to(pos, PUD_SIZE);
	e = round_down_to(end, PUD_SIZE);
	if (s < e) {
		nr = save_mr(mr, nr, s, e, mask_big);
		pos = e;
	}

	// 2 MB pages of the tail.
	s = round_up_to(pos, PMD_SIZE);
	e = round_down_to(end, PMD_SIZE);
	if (s < e) {
		nr = save_mr(mr, nr, s, e, mask_2m);
		pos = e;
	}

	// The last partial 2 MB.
	nr = save_mr(mr, nr, pos, end, 0);

	for (int i = 0; nr > 1 && i < nr - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		mr[i].end = mr[i + 1].end;
		for (int j = i + 1; j < nr - 1; j++)
			mr[j] = mr[j + 1];
		nr--;
		i--;
	}
	return nr;
}

extern "C" const char *direct_map_range_size(const direct_map_range *mr)
{
	if (mr->page_size_mask & (1u << PG_LEVEL_1G))
		return "1G";
	if (mr->page_size_mask & (1u << PG_LEVEL_2M))
		return "2M";
	return "4k";
}

extern "C" u64 direct_map_table_bytes(u64 start, u64 end, bool use_gbpages)
{
	u64 puds = round_up_to(end, PUD_SIZE) >> PUD_SHIFT;
	u64 pmds = use_gbpages ? round_up_to(end % PUD_SIZE, PMD_SIZE) >> PMD_SHIFT
			       : round_up_to(end, PMD_SIZE) >> PMD_SHIFT;
	u64 ptes = round_up_to(end % PMD_SIZE, PAGE_SIZE) >> PAGE_SHIFT;
	// A start inside a 2 MB page needs a table for the head as well.
	if (start % PMD_SIZE)
		ptes += PTRS_PER_PTE;

	return round_up_to(puds * sizeof(pud_t), PAGE_SIZE) +
	       round_up_to(pmds * sizeof(pmd_t), PAGE_SIZE) +
	       round_up_to(ptes * sizeof(pte_t), PAGE_SIZE);
}
