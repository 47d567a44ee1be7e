// Removing from the memory map the RAM that the firmware's MTRRs leave
// uncached: RAM above or between the write-back ranges becomes reserved.
#include "arch/x86/kernel/cpu/mtrr/mtrr.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/e820.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sort.h"

extern "C" int mtrr_trim_disabled(void);

namespace {
// Page frame numbers with both ends included. An end of 0 marks a free slot, which is why the
// table must be zeroed before use.
struct res_range {
	unsigned long start;
	unsigned long end;
};

constexpr int RANGE_NUM = 256;
res_range range[RANGE_NUM];

// Appends an entry and returns the new count. When the table is full the range is dropped and the
// count comes back unchanged.
int add_range(res_range *r, int nr, unsigned long start, unsigned long end)
{
	if (nr >= RANGE_NUM)
		return nr;
	r[nr].start = start;
	r[nr].end = end;
	return nr + 1;
}

// Joins the range to the first entry it overlaps or touches.
int add_range_with_merge(res_range *r, int nr, unsigned long start, unsigned long end)
{
	for (int i = 0; i < nr; i++) {
		if (!r[i].end)
			continue;
		unsigned long common_start = start > r[i].start ? start : r[i].start;
		unsigned long common_end = end < r[i].end ? end : r[i].end;
		// The + 1 lets neighbours join. For an entry 0x000-0x0ff and a new 0x100-0x1ff,
		// common_start is 0x100 and common_end 0x0ff, so they merge into 0x000-0x1ff; a start of
		// 0x101 would leave a gap and is skipped.
		if (common_start > common_end + 1)
			continue;
		r[i].start = start < r[i].start ? start : r[i].start;
		r[i].end = end > r[i].end ? end : r[i].end;
		return nr;
	}
	return add_range(r, nr, start, end);
}

// Cuts start to end, both included, out of the table. An entry may vanish, lose its head, lose its
// tail or be split in two.
void subtract_range(res_range *r, unsigned long start, unsigned long end)
{
	for (int j = 0; j < RANGE_NUM; j++) {
		if (!r[j].end)
			continue;
		if (start <= r[j].start && end >= r[j].end) {
			r[j].start = 0;
			r[j].end = 0;
			continue;
		}
		if (start <= r[j].start && end < r[j].end && r[j].start < end + 1) {
			r[j].start = end + 1;
			continue;
		}
		if (start > r[j].start && end >= r[j].end && r[j].end > start - 1) {
			r[j].end = start - 1;
			continue;
		}
		// The hole lies inside the entry, so the upper part needs a slot of its own. Cutting
		// 0x140-0x17f from 0x100-0x1ff leaves 0x100-0x13f here and puts 0x180-0x1ff in the first
		// free slot.
		if (start > r[j].start && end < r[j].end) {
			int i;
			for (i = 0; i < RANGE_NUM; i++)
				if (r[i].end == 0)
					break;
			if (i < RANGE_NUM) {
				r[i].end = r[j].end;
				r[i].start = end + 1;
			} else {
				printk("<3>run of slot in ranges\n");
			}
			r[j].end = start - 1;
			continue;
		}
	}
}

int cmp_range(const void *x1, const void *x2)
{
	const res_range *r1 = (const res_range *)x1, *r2 = (const res_range *)x2;
	return r1->start < r2->start ? -1 : r1->start > r2->start;
}

struct var_mtrr_range {
	unsigned long base_pfn, size_pfn;
	u8 type;
};
var_mtrr_range range_state[MTRR_MAX_VAR_RANGES];

// Takes an exclusive limit, unlike the table's inclusive ends, and asks for RAM entries alone to
// become reserved.
u64 real_trim_memory(unsigned long start_pfn, unsigned long limit_pfn)
{
	u64 trim_start = (u64)start_pfn << PAGE_SHIFT, trim_size = ((u64)limit_pfn << PAGE_SHIFT) - trim_start;
	return e820_update_range(trim_start, trim_size, E820_RAM, E820_RESERVED);
}
} // namespace

// Builds the set of write-back pages from the variable ranges, then reserves RAM outside it up to
// end_pfn. Returns 1 when the memory map changed and 0 when nothing was done.
extern "C" int __init mtrr_trim_uncached_memory(unsigned long end_pfn)
{
	unsigned long i, base, size, highest_pfn = 0;
	u8 type;
	int num[MTRR_NUM_TYPES + 1];

	if (!mtrr_if || mtrr_if->vendor != 0 || mtrr_trim_disabled())
		return 0;
	u32 def, dummy __attribute__((unused));
	rdmsr(MTRRdefType_MSR, def, dummy);
	// The method relies on memory outside the ranges being uncached, so any other default type
	// ends it here.
	if ((def & 0xff) != MTRR_TYPE_UNCACHABLE)
		return 0;

	for (i = 0; i < num_var_ranges; i++) {
		mtrr_if->get((unsigned)i, &base, &size, &type);
		range_state[i].base_pfn = base;
		range_state[i].size_pfn = size;
		range_state[i].type = type;
		if (type == MTRR_TYPE_WRBACK && base + size > highest_pfn)
			highest_pfn = base + size;
	}
	if (!highest_pfn) {
		printk("<6>CPU MTRRs all blank - virtualized system.\n");
		return 0;
	}

	for (int t = 0; t <= MTRR_NUM_TYPES; t++)
		num[t] = 0;
	for (i = 0; i < num_var_ranges; i++) {
		type = range_state[i].type;
		if (type >= MTRR_NUM_TYPES)
			continue;
		// Blank registers are counted in the extra slot past the real types, so they don't pass
		// for uncachable ranges.
		if (!range_state[i].size_pfn)
			type = MTRR_NUM_TYPES;
		num[type]++;
	}
	if (!num[MTRR_TYPE_WRBACK])
		return 0;
	// Continues only if the registers in use are all write-back or uncachable; with other types
	// the sums differ.
	if (num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE] != (int)num_var_ranges - num[MTRR_NUM_TYPES])
		return 0;

	for (int j = 0; j < RANGE_NUM; j++)
		range[j].start = range[j].end = 0;
	int nr_range = 0;
	// Starts the set with the memory from 4G (page 0x100000) up to mtrr_tom2, which counts as
	// covered without a variable range.
	if (mtrr_tom2)
		nr_range = add_range(range, nr_range, 0x100000 >> 0, (unsigned long)(mtrr_tom2 >> PAGE_SHIFT) - 1);
	for (i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_WRBACK)
			continue;
		nr_range = add_range_with_merge(range, nr_range, range_state[i].base_pfn,
						range_state[i].base_pfn + range_state[i].size_pfn - 1);
	}
	for (i = 0; i < num_var_ranges; i++) {
		if (range_state[i].type != MTRR_TYPE_UNCACHABLE && range_state[i].type != MTRR_TYPE_WRPROT)
			continue;
		size = range_state[i].size_pfn;
		if (!size)
			continue;
		base = range_state[i].base_pfn;
		if (base < (1UL << (20 - PAGE_SHIFT)) && mtrr_state.have_fixed && (mtrr_state.enabled & 1)) {
			printk("<4>WARNING: BIOS bug: VAR MTRR %lu contains strange UC entry under 1M, check with your system vendor!\n",
			       i);
			if (base + size <= (1UL << (20 - PAGE_SHIFT)))
				continue;
			// Keeps the part above 1M, page 0x100. An entry at 0xa0 of size 0x160 loses 0x60 pages
			// and becomes 0x100 of size 0x100.
			size -= (1UL << (20 - PAGE_SHIFT)) - base;
			base = 1UL << (20 - PAGE_SHIFT);
		}
		subtract_range(range, base, base + size - 1);
	}

	// The non-empty entries, in order of their start.
	nr_range = 0;
	for (int j = 0; j < RANGE_NUM; j++)
		if (range[j].end)
			range[nr_range++] = range[j];
	// Splitting puts upper parts into whatever slot is free, and the gap search below compares
	// neighbours, so the order has to be restored first.
	sort(range, (size_t)nr_range, sizeof(res_range), cmp_range, nullptr);
	res_range *r = range;
	if (!nr_range)
		return 0;

	u64 total_trim_size = 0;
	if (r[0].start)
		total_trim_size += real_trim_memory(0, r[0].start);
	// Ranges 0x0-0xbffff and 0x100000-0x13ffff leave pages 0xc0000-0xfffff to be trimmed.
	for (int j = 0; j < nr_range - 1; j++)
		if (r[j].end + 1 != r[j + 1].start)
			total_trim_size += real_trim_memory(r[j].end + 1, r[j + 1].start);
	if (r[nr_range - 1].end + 1 < end_pfn)
		total_trim_size += real_trim_memory(r[nr_range - 1].end + 1, end_pfn);

	if (total_trim_size) {
		printk("<4>WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
		       (unsigned long long)(total_trim_size >> 20));
		warn_slowpath_null("arch/x86/kernel/cpu/mtrr/trim.cc", __LINE__);
		printk("<6>update e820 for mtrr\n");
		update_e820();
		return 1;
	}
	return 0;
}
