// The physical memory map in E820 form: read from the boot parameter block,
// cleaned up, edited by the command line, searched for free memory at
// start-up, and registered as I/O-memory resources.
#include "asm/e820.h"
#include "arch/x86/kernel/early_res.h"
#include "asm/page.h"
#include "asm/setup.h"
#include "asm/x86_init.h"
#include "arch/x86/kernel/setup_steps.h"
#include "vorix/bootmem.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/firmware_map.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Keeps two memory maps: a working one that command-line options and early reservations edit, and
// a saved one close to what firmware reported. Edits append pieces in no order and may leave empty
// entries, so a sanitising pass must follow before code that needs sorted, non-overlapping ranges.
// Start-up fills the map, copies it, applies the options, then searches it for free memory and
// page limits. Later the entries become I/O-memory resources in two passes, and the largest hole
// below 4 GB is chosen for PCI.
#define LOWMEMSIZE 0x9f000ULL
#define HIGH_MEMORY 0x100000ULL
#define MAX_GAP_END 0x100000000ULL
// The smallest hole that e820_setup_gap accepts, 4 MB.
#define MIN_GAP_SIZE 0x400000UL
// Chipset register window that must not be claimed as a memory resource.
#define E820_NO_RESOURCE_START 0xfed1c000ULL

extern "C" {
// The working map; read after start-up too (e820_any_mapped).
e820map e820;
// The map as the firmware and boot loader gave it, before command-line edits.
e820map e820_saved __initdata;
// Set once an option has asked for a change to the map; finish_e820_parsing does nothing without
// it.
int userdef __initdata;
// Physical end of the kernel image, set before the options are parsed.
u64 e820_kernel_end __initdata;
// Replaced by e820_setup_gap with the start of the hole it picks.
unsigned long pci_mem_start = 0x10000000;
}

// One resource per entry of `e820`, so that late start-up can insert the
// ones left out at first.
static resource *e820_res __initdata;
// Taken when the array is allocated, so the late pass walks exactly the slots that exist even if
// the map's count differs by then.
static u32 e820_res_count __initdata;

// The end is exclusive: the first address after the entry. The sum can wrap, so unchecked firmware
// entries are tested for that separately.
static u64 entry_end(const e820entry &e) { return e.addr + e.size; }

// Resources keep the returned pointer as their name, so these must be strings that stay valid, as
// literals do.
static const char *e820_type_to_string(unsigned type)
{
	switch (type) {
	case E820_RESERVED_KERN:
	case E820_RAM:
		return "System RAM";
	case E820_ACPI:
		return "ACPI Tables";
	case E820_NVS:
		return "ACPI Non-volatile Storage";
	case E820_UNUSABLE:
		return "Unusable memory";
	default:
		return "reserved";
	}
}

// Continues a line the caller has begun; the caller also ends it.
static void __init e820_print_type(unsigned type)
{
	switch (type) {
	case E820_RAM:
	case E820_RESERVED_KERN:
		printk(KERN_CONT "(usable)");
		break;
	case E820_RESERVED:
		printk(KERN_CONT "(reserved)");
		break;
	case E820_ACPI:
		printk(KERN_CONT "(ACPI data)");
		break;
	case E820_NVS:
		printk(KERN_CONT "(ACPI NVS)");
		break;
	case E820_UNUSABLE:
		printk(KERN_CONT "(unusable)");
		break;
	default:
		printk(KERN_CONT "type %u", type);
		break;
	}
}

// Appends without sorting, merging or checking for overlap, which is left to the next sanitise.
// When the table is full the entry is dropped with a message and the count stays unchanged.
static void __init __e820_add_region(e820map *e820x, u64 start, u64 size, unsigned type)
{
	u32 x = e820x->nr_map;
	if (x >= ARRAY_SIZE(e820x->map)) {
		printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
		return;
	}
	e820x->map[x].addr = start;
	e820x->map[x].size = size;
	e820x->map[x].type = type;
	e820x->nr_map = x + 1;
}

extern "C" void __init e820_add_region(u64 start, u64 size, int type)
{
	__e820_add_region(&e820, start, size, (unsigned)type);
}

extern "C" void __init e820_print_map(const char *who)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		printk(KERN_INFO " %s: %016llx - %016llx ", who, (unsigned long long)e820.map[i].addr,
		       (unsigned long long)entry_end(e820.map[i]));
		e820_print_type(e820.map[i].type);
		printk(KERN_CONT "\n");
	}
}

// Sanitising: every entry contributes a start and an end change point;
// walking the sorted points while tracking the covering entries yields
// non-overlapping ranges in which the highest type number wins, so that
// reserved-like types beat usable RAM where firmware entries overlap.
struct change_member {
	// Also the entry's identity: an end point finds what it closes in overlap_list by comparing
	// this pointer.
	e820entry *pbios;
	u64 addr;
	bool start;
};
static change_member change_point_list[2 * E820MAX] __initdata;
// The sort swaps these pointers and leaves the points themselves in place.
static change_member *change_point[2 * E820MAX] __initdata;
// The entries covering the current address, in no particular order.
static e820entry *overlap_list[E820MAX] __initdata;
// The result is built apart from the input because the change points still refer to the input's
// entries while it grows.
static e820entry new_bios[E820MAX] __initdata;

// Returns 0 with the map rewritten, or -1 with it untouched when there are fewer than two entries
// or one wraps past the address space. For example, type 1 over 0-100 and type 2 over 40-60 become
// type 1 at 0-40, type 2 at 40-60 and type 1 at 60-100.
extern "C" int __init sanitize_e820_map(e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
	if (*pnr_map < 2)
		return -1;
	u32 old_nr = *pnr_map;
	// The work arrays hold at most E820MAX entries' worth of points.
	BUG_ON(max_nr_map < 0 || old_nr > (u32)max_nr_map || old_nr > E820MAX);
	// Splitting can yield more ranges than there were entries, as two can become three, so the
	// output needs a bound of its own.
	u32 out_cap = min_t(u32, (u32)max_nr_map, E820MAX);

	for (u32 i = 0; i < old_nr; i++)
		if (biosmap[i].addr + biosmap[i].size < biosmap[i].addr)
			return -1;

	u32 chg_nr = 0;
	for (u32 i = 0; i < old_nr; i++) {
		// This is where entries emptied by e820_remove_range disappear.
		if (biosmap[i].size == 0)
			continue;
		change_point_list[chg_nr] = {&biosmap[i], biosmap[i].addr, true};
		change_point[chg_nr] = &change_point_list[chg_nr];
		chg_nr++;
		change_point_list[chg_nr] = {&biosmap[i], entry_end(biosmap[i]), false};
		change_point[chg_nr] = &change_point_list[chg_nr];
		chg_nr++;
	}

	// By address; at equal addresses start points before end points, so
	// that abutting entries of one type merge.
	for (bool still_changing = true; still_changing;) {
		// Neighbours are swapped until a whole pass changes nothing. Points that tie completely
		// are not swapped, or the loop would never end.
		still_changing = false;
		for (u32 i = 1; i < chg_nr; i++) {
			change_member *cur = change_point[i], *last = change_point[i - 1];
			if (cur->addr < last->addr ||
			    (cur->addr == last->addr && cur->start && !last->start)) {
				change_point[i] = last;
				change_point[i - 1] = cur;
				still_changing = true;
			}
		}
	}

	u32 overlap_entries = 0, new_bios_entry = 0;
	// Zero means that no range is open. An entry whose own type is 0 therefore counts as a hole.
	unsigned last_type = 0;
	u64 last_addr = 0;
	for (u32 chgidx = 0; chgidx < chg_nr; chgidx++) {
		change_member *cp = change_point[chgidx];
		if (cp->start) {
			overlap_list[overlap_entries++] = cp->pbios;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->pbios) {
					// The last element fills the vacated slot; order is irrelevant because only
					// the highest type is looked for.
					overlap_list[i] = overlap_list[overlap_entries - 1];
					break;
				}
			}
			overlap_entries--;
		}

		unsigned current_type = 0;
		for (u32 i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		// The open range simply goes on. Type 1 at 0-100 and at 100-200 gives one range 0-200, as
		// the second start is seen before the first end.
		if (current_type == last_type)
			continue;
		// The type changes here, so the open range ends at this point's address.
		if (last_type != 0) {
			new_bios[new_bios_entry].size = cp->addr - last_addr;
			// An empty range is overwritten by the next one.
			if (new_bios[new_bios_entry].size != 0 && ++new_bios_entry >= out_cap)
				break;
		}
		if (current_type != 0) {
			new_bios[new_bios_entry].addr = cp->addr;
			new_bios[new_bios_entry].type = current_type;
			last_addr = cp->addr;
		}
		last_type = current_type;
	}

	// Slots beyond the new count keep their old contents and must not be read.
	memcpy(biosmap, new_bios, new_bios_entry * sizeof(e820entry));
	*pnr_map = new_bios_entry;
	return 0;
}

// On failure the count is written back unchanged, so the map stays as it was.
static int __init sanitize_map(e820map *e820x)
{
	u32 nr = e820x->nr_map;
	int ret = sanitize_e820_map(e820x->map, ARRAY_SIZE(e820x->map), &nr);
	e820x->nr_map = nr;
	return ret;
}

// False at the first entry whose end overflows; the entries before it are
// kept.
static bool __init __append_e820_map(const e820entry *biosmap, u32 nr_map)
{
	for (u32 i = 0; i < nr_map; i++) {
		u64 start = biosmap[i].addr, size = biosmap[i].size;
		// Unsigned wrap shows the overflow. A non-empty entry ending exactly at 2^64 wraps to 0
		// and is refused too.
		if (start + size < start)
			return false;
		e820_add_region(start, size, (int)biosmap[i].type);
	}
	return true;
}

// Turns the parts of old_type entries inside the range into new_type and returns the number of
// bytes changed. Entries of other types are left alone. New pieces go to the end of the table, so
// the caller sanitises afterwards.
static u64 __init __e820_update_range(e820map *e820x, u64 start, u64 size, unsigned old_type,
				      unsigned new_type)
{
	// With equal types, an appended piece would match old_type again and be counted twice.
	BUG_ON(old_type == new_type);
	// Clamped so that the end cannot wrap; callers may pass a huge size to mean everything above
	// start.
	if (size > ~0ULL - start)
		size = ~0ULL - start;
	u64 end = start + size;
	printk(KERN_DEBUG "e820 update range: %016llx - %016llx ", (unsigned long long)start,
	       (unsigned long long)end);
	e820_print_type(old_type);
	printk(KERN_CONT " ==> ");
	e820_print_type(new_type);
	printk(KERN_CONT "\n");

	u64 real_updated_size = 0;
	// Pieces appended during the walk are visited too.
	for (u32 i = 0; i < e820x->nr_map; i++) {
		e820entry *ei = &e820x->map[i];
		if (ei->type != old_type)
			continue;
		u64 ei_end = entry_end(*ei);
		// Entirely inside the range: retyped in place, with no new entry.
		if (ei->addr >= start && ei_end <= end) {
			ei->type = new_type;
			real_updated_size += ei->size;
			continue;
		}
		// The range lies strictly inside the entry, which becomes three. Updating 40-60 in 0-100
		// appends 40-60 with the new type and 60-100 with the old one, and shrinks the original to
		// 0-40.
		if (ei->addr < start && ei_end > end) {
			__e820_add_region(e820x, start, size, new_type);
			__e820_add_region(e820x, end, ei_end - end, ei->type);
			ei->size = start - ei->addr;
			real_updated_size += size;
			continue;
		}
		// What remains is an overlap at one edge, or none at all.
		u64 final_start = max(start, ei->addr);
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		__e820_add_region(e820x, final_start, final_end - final_start, new_type);
		real_updated_size += final_end - final_start;
		ei->size -= final_end - final_start;
		// When the tail was cut the start stays: 0-100 updated over 50-150 keeps 0-50. When the
		// front was cut the start must move: 100-200 over 50-150 becomes 150-200.
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_updated_size;
}

extern "C" u64 __init e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
	return __e820_update_range(&e820, start, size, old_type, new_type);
}

// The saved map feeds the firmware map list, so a change that should show there has to be made
// here as well as in the working map.
extern "C" u64 __init e820_update_range_saved(u64 start, u64 size, unsigned old_type,
					      unsigned new_type)
{
	return __e820_update_range(&e820_saved, start, size, old_type, new_type);
}

// Cuts the range out of the working map and returns the bytes removed. With checktype zero,
// old_type is ignored and entries of all types are cut. The map may then hold empty or unsorted
// entries until it is sanitised.
extern "C" u64 __init e820_remove_range(u64 start, u64 size, unsigned old_type, int checktype)
{
	if (size > ~0ULL - start)
		size = ~0ULL - start;
	u64 end = start + size;
	u64 real_removed_size = 0;

	for (u32 i = 0; i < e820.nr_map; i++) {
		e820entry *ei = &e820.map[i];
		if (checktype && ei->type != old_type)
			continue;
		u64 ei_end = entry_end(*ei);
		if (ei->addr >= start && ei_end <= end) {
			// Left empty for the next sanitise to drop.
			real_removed_size += ei->size;
			memset(ei, 0, sizeof(*ei));
			continue;
		}
		// A hole in the middle: the part above it is appended with its old type and the original
		// keeps the part below.
		if (ei->addr < start && ei_end > end) {
			e820_add_region(end, ei_end - end, (int)ei->type);
			ei->size = start - ei->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = max(start, ei->addr);
		u64 final_end = min(end, ei_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		ei->size -= final_end - final_start;
		if (ei->addr < final_start)
			continue;
		ei->addr = final_end;
	}
	return real_removed_size;
}

// Prints the map only when sanitising succeeded.
extern "C" void __init update_e820(void)
{
	if (sanitize_map(&e820))
		return;
	printk(KERN_INFO "modified physical RAM map:\n");
	e820_print_map("modified");
}

static void __init update_e820_saved(void) { (void)sanitize_map(&e820_saved); }

// Fills the working map from the boot parameters and returns the name of the source, which
// setup_memory_map prints before each entry.
extern "C" const char *__init default_machine_specific_memory_setup(void)
{
	u32 new_nr = boot_params.e820_entries;
	sanitize_e820_map(boot_params.e820_map, ARRAY_SIZE(boot_params.e820_map), &new_nr);
	boot_params.e820_entries = (u8)new_nr;

	// The sanitiser's result is not consulted; its two refusal cases are tested again here, so a
	// table it left untouched for either reason leads to the fallback.
	bool usable = new_nr >= 2;
	for (u32 i = 0; usable && i < new_nr; i++)
		if (entry_end(boot_params.e820_map[i]) < boot_params.e820_map[i].addr)
			usable = false;
	if (usable) {
		__append_e820_map(boot_params.e820_map, new_nr);
		return "BIOS-e820";
	}

	// No usable table: fall back to the older memory-size reports.
	const char *who;
	u64 mem_size;
	// The larger of the two sizes wins, and a tie goes to alt_mem_k.
	if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
		mem_size = boot_params.screen_info.ext_mem_k;
		who = "BIOS-88";
	} else {
		mem_size = boot_params.alt_mem_k;
		who = "BIOS-e801";
	}
	e820.nr_map = 0;
	e820_add_region(0, LOWMEMSIZE, E820_RAM);
	// The size is in kilobytes counted from 1 MB: 64512 KB is 63 MB, so RAM ends at 64 MB. The
	// space between LOWMEMSIZE and 1 MB is left out of the map.
	e820_add_region(HIGH_MEMORY, mem_size << 10, E820_RAM);
	return who;
}

extern "C" void __init setup_memory_map(void)
{
	const char *who = x86_init.resources.memory_setup();
	// Copied before the options are parsed, so that their edits reach only the working map.
	memcpy(&e820_saved, &e820, sizeof(e820));
	printk(KERN_INFO "BIOS-provided physical RAM map:\n");
	e820_print_map(who);
}

// Adds the entries of an extra boot record to the working map and sanitises the result. pa_data is
// the record's physical address, needed to map it again when it is long.
extern "C" void __init parse_e820_ext(setup_data *sdata, unsigned long pa_data)
{
	// Both lengths come from the header while the caller's mapping is in use, before sdata may be
	// replaced.
	u32 entries = sdata->len / sizeof(e820entry);
	u32 map_len = sdata->len + sizeof(setup_data);
	// The caller mapped one page; a longer record is mapped whole.
	bool remapped = map_len > PAGE_SIZE;
	if (remapped) {
		sdata = (setup_data *)early_memremap(pa_data, map_len);
		if (!sdata)
			return;
	}
	__append_e820_map((const e820entry *)sdata->data, entries);
	(void)sanitize_map(&e820);
	if (remapped)
		early_iounmap(sdata, map_len);
	printk(KERN_INFO "extended physical RAM map:\n");
	e820_print_map("extended");
}

// A limit at or below the end of the kernel image leaves no memory above
// it for the page tables start-up builds next: refuse it, keep the map.
static bool __init limit_below_kernel(const char *opt, const char *arg, u64 limit)
{
	if (limit > e820_kernel_end)
		return false;
	printk(KERN_WARNING "%s=%s refused: the kernel image ends at 0x%llx, all memory kept\n",
	       opt, arg, (unsigned long long)e820_kernel_end);
	return true;
}

// With mem=512M, RAM from 512 MB up is removed while reserved and ACPI entries there stay. A limit
// that does not clear the kernel image is refused before anything changes.
static int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "nopentium")) {
		printk(KERN_WARNING "mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}
	// Kept for the refusal message, because memparse moves p past the number.
	const char *arg = p;
	u64 mem_size = memparse(p, &p);
	if (mem_size != 0 && limit_below_kernel("mem", arg, mem_size))
		return -EINVAL;
	userdef = 1;
	// "mem=" with no valid size must not remove all of memory.
	if (mem_size == 0)
		return -EINVAL;
	e820_remove_range(mem_size, ~0ULL - mem_size, E820_RAM, 1);
	return 0;
}
early_param("mem", parse_memopt);

// The character after the size selects the action: @ adds RAM, # ACPI data and $ a reserved range
// at the address that follows. For example, 16M@0x1000000 adds RAM from 16 MB to 32 MB. A size
// alone is an upper limit, as with mem=.
static int __init parse_memmap_opt(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strncmp(p, "exactmap", 8)) {
		// Starts from an empty map, which later memmap options fill.
		e820.nr_map = 0;
		userdef = 1;
		return 0;
	}

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	// No digits were consumed, so there is no size to act on.
	if (p == oldp)
		return -EINVAL;
	userdef = 1;
	if (*p == '@') {
		u64 start_at = memparse(p + 1, &p);
		e820_add_region(start_at, mem_size, E820_RAM);
	} else if (*p == '#') {
		u64 start_at = memparse(p + 1, &p);
		e820_add_region(start_at, mem_size, E820_ACPI);
	} else if (*p == '$') {
		u64 start_at = memparse(p + 1, &p);
		e820_add_region(start_at, mem_size, E820_RESERVED);
	} else {
		if (limit_below_kernel("memmap", oldp, mem_size))
			return -EINVAL;
		e820_remove_range(mem_size, ~0ULL - mem_size, E820_RAM, 1);
	}
	return *p == '\0' ? 0 : -EINVAL;
}
early_param("memmap", parse_memmap_opt);

// Sanitises what the options left behind, since they append out of order and leave emptied
// entries. A map of fewer than two entries fails too, so exactmap has to be followed by at least
// two regions.
extern "C" void __init finish_e820_parsing(void)
{
	if (!userdef)
		return;
	if (sanitize_map(&e820) < 0) {
		early_printk("Invalid user supplied memory map");
		panic("Invalid user supplied memory map");
	}
	printk(KERN_INFO "user-defined physical RAM map:\n");
	e820_print_map("user");
}

// Tells whether some entry of the type overlaps the half-open range; type 0 accepts all types. An
// entry that merely touches an edge does not count.
extern "C" int e820_any_mapped(u64 start, u64 end, unsigned type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *ei = &e820.map[i];
		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || entry_end(*ei) <= start)
			continue;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(e820_any_mapped);

// Relies on a sanitised (sorted) map.
extern "C" int e820_all_mapped(u64 start, u64 end, unsigned type)
{
	// start advances over each entry that covers it. For 20-80 with entries 0-50 and 50-100 it
	// moves to 50, then to 100, which is past the end, so the range is covered. A hole stops the
	// advance, and the walk ends with 0.
	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *ei = &e820.map[i];
		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || entry_end(*ei) <= start)
			continue;
		if (ei->addr <= start)
			start = entry_end(*ei);
		if (start >= end)
			return 1;
	}
	return 0;
}

// The first aligned address of a usable entry at or above `start`, or
// false when there is none inside the entry.
static bool __init first_candidate(const e820entry *ei, u64 start, u64 align, u64 *addr)
{
	if (ei->type != E820_RAM)
		return false;
	return e820_align_up(max(ei->addr, start), align, addr) && *addr < entry_end(*ei);
}

// Returns the first suitable address in map order, or ~0 when there is none. The area must be RAM,
// clear of the early reservations and end no later than end. Nothing is reserved here; that is up
// to the caller.
extern "C" u64 __init find_e820_area(u64 start, u64 end, u64 size, u64 align)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *ei = &e820.map[i];
		u64 addr;
		if (!first_candidate(ei, start, align, &addr))
			continue;
		u64 ei_last = entry_end(*ei);
		// Compared with the room left, not by adding size to addr, because that sum could wrap for
		// a huge size.
		bool fits = size <= ei_last - addr;
		u64 res_end;
		// Each overlap moves the candidate past the reservation, and the new place is tested
		// again. With res_end at 0x2800 and an alignment of 0x1000, the next try is 0x3000.
		while (fits && early_res_first_overlap(addr, addr + size, &res_end))
			fits = e820_align_up(res_end, align, &addr) && addr <= ei_last &&
			       size <= ei_last - addr;
		if (!fits || addr + size > end)
			continue;
		return addr;
	}
	return ~0ULL;
}

// Finds the first free area at or above start, whatever its size, and reports that size through
// sizep. On failure it returns ~0 and leaves sizep alone.
extern "C" u64 __init find_e820_area_size(u64 start, u64 *sizep, u64 align)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *ei = &e820.map[i];
		u64 addr;
		if (!first_candidate(ei, start, align, &addr))
			continue;
		u64 size = entry_end(*ei) - addr;
		if (!early_res_trim(&addr, &size, align))
			continue;
		*sizep = size;
		return addr;
	}
	return ~0ULL;
}

// Takes sizet bytes of free RAM for good by marking them reserved in both maps. Failure is
// reported as 0, unlike the ~0 of the search functions.
extern "C" u64 __init early_reserve_e820(u64 startt, u64 sizet, u64 align)
{
	u64 size = 0, start = startt;
	for (;;) {
		start = find_e820_area_size(start, &size, align);
		if (start == ~0ULL)
			return 0;
		if (size >= sizet)
			break;
		// Too small, so the search resumes just after this area.
		start += size;
	}

	// The top of the area, to keep low memory for those who need it.
	u64 addr = ALIGN_DOWN(start + size - sizet, align ? align : 1);
	// Aligning down may fall below the area, where the memory need not be free.
	if (addr < start)
		return 0;
	e820_update_range(addr, sizet, E820_RAM, E820_RESERVED);
	e820_update_range_saved(addr, sizet, E820_RAM, E820_RESERVED);
	printk(KERN_INFO "update e820 for early_reserve_e820\n");
	// The updates append split pieces at the end, so both maps must be sorted again before the
	// next search.
	update_e820();
	update_e820_saved();
	return addr;
}

// Returns the page number just after the highest entry of the type, limited by limit_pfn and
// MAXMEM_PFN, or 0 if none qualifies.
static unsigned long __init e820_end_pfn(unsigned long limit_pfn, unsigned type)
{
	unsigned long last_pfn = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *ei = &e820.map[i];
		if (ei->type != type)
			continue;
		unsigned long start_pfn = ei->addr >> PAGE_SHIFT;
		// Rounds down, so a partly covered last page is not counted.
		unsigned long end_pfn = entry_end(*ei) >> PAGE_SHIFT;
		if (start_pfn >= limit_pfn)
			continue;
		// The entry crosses the limit; no other entry could give a higher answer.
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	if (last_pfn > MAXMEM_PFN)
		last_pfn = MAXMEM_PFN;
	printk(KERN_INFO "last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, MAXMEM_PFN);
	return last_pfn;
}

extern "C" unsigned long __init e820_end_of_ram_pfn(void)
{
	return e820_end_pfn(MAXMEM_PFN, E820_RAM);
}

extern "C" unsigned long __init e820_end_of_low_ram_pfn(void)
{
	// The limit is 4 GB as a page number: 2^20 with 4 KB pages.
	return e820_end_pfn(1UL << (32 - PAGE_SHIFT), E820_RAM);
}

extern "C" void __init e820_register_active_regions(int nid, unsigned long start_pfn,
						    unsigned long last_pfn)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *ei = &e820.map[i];
		if (ei->type != E820_RAM)
			continue;
		// Whole pages only.
		unsigned long ei_startpfn = PFN_UP(ei->addr);
		// RAM at 0x1800-0x5400 gives pages 2 up to but not including 5; the partial pages at both
		// ends are dropped.
		unsigned long ei_endpfn = PFN_DOWN(entry_end(*ei));
		if (ei_startpfn >= ei_endpfn || ei_endpfn <= start_pfn || ei_startpfn >= last_pfn)
			continue;
		// Clipped to the requested page range, as an entry may reach beyond it on either side.
		add_active_range((unsigned)nid, max(ei_startpfn, start_pfn), min(ei_endpfn, last_pfn));
	}
}

extern "C" void __init e820_reserve_resources(void)
{
	// One slot per entry. Skipped entries still use theirs, so slot and entry numbers stay in
	// step.
	resource *res = (resource *)alloc_bootmem(sizeof(resource) * e820.nr_map);
	e820_res = res;
	e820_res_count = e820.nr_map;
	for (u32 i = 0; i < e820.nr_map; i++, res++) {
		const e820entry *ei = &e820.map[i];
		if (ei->addr == E820_NO_RESOURCE_START || ei->size == 0)
			continue;
		res->name = e820_type_to_string(ei->type);
		res->start = ei->addr;
		// Resource ends are inclusive, unlike the ends used in the map.
		res->end = entry_end(*ei) - 1;
		res->flags = IORESOURCE_MEM;
		// Reserved ranges above 1 MB wait for late start-up, when the PCI
		// survey has claimed what it finds there.
		if (ei->type != E820_RESERVED || res->start < HIGH_MEMORY) {
			res->flags |= IORESOURCE_BUSY;
			(void)insert_resource(&iomem_resource, res);
		}
	}

	// The firmware list is built from the saved map, so command-line limits do not show in it.
	for (u32 i = 0; i < e820_saved.nr_map; i++) {
		const e820entry *entry = &e820_saved.map[i];
		(void)firmware_map_add_early(entry->addr, entry_end(*entry) - 1,
					     e820_type_to_string(entry->type));
	}
}

// Usable RAM rounded up to a boundary suited to its place, so that PCI
// allocations do not land right after RAM that firmware may extend.
static u64 ram_alignment(u64 pos)
{
	// The step grows with the address: 64 KB below 1 MB, 1 MB below 16 MB, and 64 MB from there
	// on.
	if (pos < 0x100000)
		return 64 * 1024;
	if (pos < 16 * 0x100000)
		return 0x100000;
	return 64 * 0x100000;
}

// Second resource pass: first inserts the entries still outside the resource tree, then claims the
// space between each RAM end and its rounded boundary. Slots that already have a parent are passed
// over.
extern "C" void __init e820_reserve_resources_late(void)
{
	resource *res = e820_res;
	for (u32 i = 0; res && i < e820_res_count; i++, res++)
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);

	for (u32 i = 0; i < e820.nr_map; i++) {
		const e820entry *entry = &e820.map[i];
		if (entry->type != E820_RAM)
			continue;
		u64 start = entry_end(*entry), boundary = 0;
		// RAM ending at 0x7ff0000 is rounded to 0x8000000, so 0x7ff0000-0x7ffffff becomes the
		// buffer. An end already on a boundary needs none.
		if (!e820_align_up(start, ram_alignment(start), &boundary) || boundary == start)
			continue;
		reserve_region_with_split(&iomem_resource, start, boundary - 1, "RAM buffer");
	}
}

// Without hibernation there is no saved image whose regions to mark.
extern "C" void __init e820_mark_nosave_regions(unsigned long) {}

// Picks the largest hole below 4 GB for PCI memory. It walks the map from the top down and
// therefore relies on sorted entries. With RAM up to 0x80000000 and a reserved range from
// 0xe0000000 to 4 GB, the hole starts at 0x80000000 and is 0x60000000 long.
extern "C" void __init e820_setup_gap(void)
{
	unsigned long gapstart = 0x10000000, gapsize = MIN_GAP_SIZE;
	bool found = false;
	// The lowest entry start seen so far, beginning at 4 GB. Entries wholly above 4 GB neither
	// lower it nor form a gap.
	u64 last = MAX_GAP_END;

	for (int i = (int)e820.nr_map - 1; i >= 0; i--) {
		u64 start = e820.map[i].addr;
		u64 end = entry_end(e820.map[i]);
		if (last > end) {
			unsigned long gap = (unsigned long)(last - end);
			// With equal sizes the later match wins, which is the lower hole.
			if (gap >= gapsize) {
				gapsize = gap;
				gapstart = (unsigned long)end;
				found = true;
			}
		}
		if (start < last)
			last = start;
	}

	if (!found) {
		// With no hole of at least 4 MB, the start is placed 1 MB above the page limit max_pfn.
		gapstart = (max_pfn << PAGE_SHIFT) + 1024 * 1024;
		printk(KERN_ERR "PCI: Warning: Cannot find a gap in the 32bit address range\n"
				"PCI: Unassigned devices with 32bit resource registers may break!\n");
	}
	pci_mem_start = gapstart;
	printk(KERN_INFO "Allocating PCI resources starting at %lx (gap: %lx:%lx)\n", pci_mem_start,
	       gapstart, gapsize);
}
