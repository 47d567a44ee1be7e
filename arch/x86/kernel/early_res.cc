// The early reservation table: physical ranges that must not be handed out
// (kernel image, ramdisk, BIOS areas, ...) from the head code until the
// boot allocator takes them over. Used entries are contiguous from the
// first; an entry with end 0 ends the table.
#include "arch/x86/kernel/early_res.h"
#include "asm/e820.h"
#include "asm/page.h"
#include "vorix/bootmem.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

struct early_res_entry {
	u64 start;
	u64 end;	/* exclusive */
	char name[16];
	u8 overlap_ok;
};

static early_res_entry early_res[MAX_EARLY_RES] __initdata = {
	{.start = 0, .end = PAGE_SIZE, .name = "BIOS data page", .overlap_ok = 0},
};

static int __init early_res_count(void)
{
	int n = 0;
	while (n < MAX_EARLY_RES && early_res[n].end)
		n++;
	return n;
}

static bool overlaps(const early_res_entry &r, u64 start, u64 end)
{
	return end > r.start && start < r.end;
}

// The first used entry overlapping [start, end), or the first free slot,
// or MAX_EARLY_RES when neither exists.
static int __init find_overlapped_early(u64 start, u64 end)
{
	int i;
	for (i = 0; i < MAX_EARLY_RES && early_res[i].end; i++)
		if (overlaps(early_res[i], start, end))
			break;
	return i;
}

static void __init drop_range(int i)
{
	int n = early_res_count();
	memmove(&early_res[i], &early_res[i + 1], (size_t)(n - 1 - i) * sizeof(early_res[0]));
	memset(&early_res[n - 1], 0, sizeof(early_res[0]));
}

static void __init __reserve_early(u64 start, u64 end, const char *name, bool overlap_ok)
{
	int i = find_overlapped_early(start, end);
	if (i >= MAX_EARLY_RES)
		panic("Too many early reservations");
	early_res_entry *r = &early_res[i];
	if (r->end)
		panic("Overlapping early reservations %llx-%llx %s to %llx-%llx %s\n",
		      (unsigned long long)start, (unsigned long long)(end - 1), name ? name : "",
		      (unsigned long long)r->start, (unsigned long long)(r->end - 1), r->name);
	r->start = start;
	r->end = end;
	r->overlap_ok = overlap_ok;
	// A slot freed earlier may still hold its old name.
	memset(r->name, 0, sizeof(r->name));
	if (name)
		strncpy(r->name, name, sizeof(r->name) - 1);
}

// Reservations that allow overlap give way to a new one: each is replaced
// by its parts below and above the new range. Stops at the first overlap
// that is not allowed, for the caller to report.
static void __init drop_overlaps_that_are_ok(u64 start, u64 end)
{
	for (int i = 0; i < MAX_EARLY_RES && early_res[i].end; i++) {
		early_res_entry *r = &early_res[i];
		if (!overlaps(*r, start, end))
			continue;
		if (!r->overlap_ok)
			return;

		char name[sizeof(r->name)];
		memcpy(name, r->name, sizeof(name));
		u64 lower_start = r->start, lower_end = r->start < start ? start : 0;
		u64 upper_start = end, upper_end = r->end > end ? r->end : 0;

		drop_range(i);
		i--;	/* the next entry moved into this slot */
		if (lower_end)
			__reserve_early(lower_start, lower_end, name, true);
		if (upper_end)
			__reserve_early(upper_start, upper_end, name, true);
	}
}

extern "C" void __init reserve_early_overlap_ok(u64 start, u64 end, const char *name)
{
	drop_overlaps_that_are_ok(start, end);
	__reserve_early(start, end, name, true);
}

extern "C" void __init reserve_early(u64 start, u64 end, const char *name)
{
	if (start >= end)
		return;
	drop_overlaps_that_are_ok(start, end);
	__reserve_early(start, end, name, false);
}

extern "C" void __init free_early(u64 start, u64 end)
{
	int i = find_overlapped_early(start, end);
	if (i >= MAX_EARLY_RES || early_res[i].start != start || early_res[i].end != end)
		panic("free_early on not reserved area: %llx-%llx!", (unsigned long long)start,
		      (unsigned long long)(end - 1));
	drop_range(i);
}

extern "C" void __init early_res_to_bootmem(u64 start, u64 end)
{
	int count = early_res_count();
	printk(KERN_INFO "(%d early reservations) ==> bootmem [%010llx - %010llx]\n", count,
	       (unsigned long long)start, (unsigned long long)end);
	for (int i = 0; i < count; i++) {
		const early_res_entry *r = &early_res[i];
		printk(KERN_INFO "  #%d [%010llx - %010llx] %16s", i, (unsigned long long)r->start,
		       (unsigned long long)r->end, r->name);
		u64 final_start = max(start, r->start);
		u64 final_end = min(end, r->end);
		if (final_start >= final_end) {
			printk(KERN_CONT "\n");
			continue;
		}
		printk(KERN_CONT " ==> [%010llx - %010llx]\n", (unsigned long long)final_start,
		       (unsigned long long)final_end);
		(void)reserve_bootmem_generic(final_start, final_end - final_start, BOOTMEM_DEFAULT);
	}
}

bool __init early_res_first_overlap(u64 start, u64 end, u64 *res_end)
{
	int i = find_overlapped_early(start, end);
	if (i >= MAX_EARLY_RES || !early_res[i].end)
		return false;
	*res_end = early_res[i].end;
	return true;
}

bool __init early_res_trim(u64 *addrp, u64 *sizep, u64 align)
{
	u64 addr = *addrp, last = *addrp + *sizep;
restart:
	for (int i = 0; i < MAX_EARLY_RES && early_res[i].end; i++) {
		const early_res_entry *r = &early_res[i];
		if (r->start > addr && r->start < last) {
			last = r->start;
			goto restart;
		}
		if (r->end > addr && r->end < last) {
			// Aligning up may swallow the rest of the candidate.
			if (!e820_align_up(r->end, align, &addr) || addr >= last)
				return false;
			goto restart;
		}
		if (r->start <= addr && r->end >= last)
			return false;
	}
	*addrp = addr;
	*sizep = last - addr;
	return true;
}
