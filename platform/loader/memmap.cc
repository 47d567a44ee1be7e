// The firmware memory map, as the loader receives and passes it on.
#include "memmap.h"

// Turns the boot loader's memory description into a flat table, then answers whether a range is
// usable and where a block can go. memmap_from_multiboot resets the table and has to run first,
// since both queries read nothing but the table. It appends through this helper, which keeps nr
// within BOOT_E820_MAX. Entries are neither sorted nor merged, so the queries have to cope with
// any order and with overlaps.
static void add(memory_map *mm, u64 addr, u64 size, u32 type)
{
	if (mm->nr == BOOT_E820_MAX) {
		lprintf("loader: warning: memory map entry %016llx-%016llx dropped, table full\n",
			addr, addr + size);
		return;
	}
	mm->map[mm->nr++] = {addr, size, type};
}

void memmap_from_multiboot(const multiboot_info *mbi, memory_map *mm)
{
	mm->nr = 0;
	if (mbi->flags & MB_INFO_MMAP) {
		u32 p = mbi->mmap_addr, end = mbi->mmap_addr + mbi->mmap_length;
		while (p + sizeof(multiboot_mmap_entry) <= end) {
			const multiboot_mmap_entry *e = (const multiboot_mmap_entry *)p;
			// Types 1-5 are E820 types already; anything else the
			// kernel must not use.
			u32 type = e->type >= 1 && e->type <= 5 ? e->type : E820_RESERVED;
			add(mm, e->addr, e->len, type);
			if (e->size < 20)
				break;
			p += e->size + 4;
		}
		if (mm->nr)
			return;
	}
	if (!(mbi->flags & MB_INFO_MEMORY))
		fatal("no memory information from the boot loader");
	add(mm, 0, (u64)mbi->mem_lower << 10, E820_RAM);
	add(mm, MB(1), (u64)mbi->mem_upper << 10, E820_RAM);
}

bool memmap_is_ram(const memory_map *mm, u64 start, u64 end)
{
	for (u32 i = 0; i < mm->nr; i++) {
		const boot_e820_entry &e = mm->map[i];
		if (e.type != E820_RAM && e.size && overlaps(start, end, e.addr, e.addr + e.size))
			return false;
	}
	// Several RAM entries may cover the range together: with 0-0x1000 and 0x1000-0x3000, a test of
	// 0x800-0x2000 moves pos to 0x1000 and then to 0x3000. A pass that gains nothing has found a
	// gap.
	u64 pos = start;
	while (pos < end) {
		u64 next = pos;
		for (u32 i = 0; i < mm->nr; i++) {
			const boot_e820_entry &e = mm->map[i];
			if (e.type == E820_RAM && e.addr <= pos && pos < e.addr + e.size &&
			    e.addr + e.size > next)
				next = e.addr + e.size;
		}
		if (next == pos)
			return false;
		pos = next;
	}
	return true;
}

u64 memmap_find_top(const memory_map *mm, u64 size, u64 limit, const range *avoid, int nr)
{
	u64 best = 0;
	size = align_up(size, PAGE_SIZE);
	for (u32 i = 0; i < mm->nr; i++) {
		const boot_e820_entry &e = mm->map[i];
		if (e.type != E820_RAM)
			continue;
		u64 lo = align_up(e.addr > MB(1) ? e.addr : MB(1), PAGE_SIZE);
		u64 hi = align_down(e.addr + e.size < limit ? e.addr + e.size : limit, PAGE_SIZE);
		if (hi <= lo || hi - lo < size)
			continue;
		// Start at the top: with hi 0x8000000 and size 0x2000, a is 0x7ffe000. An avoided range
		// starting at 0x7fff000 moves it to 0x7ffd000.
		u64 a = hi - size;
		for (;;) {
			int k = 0;
			while (k < nr && !overlaps(a, a + size, avoid[k].start, avoid[k].end))
				k++;
			if (k == nr)
				break;
			// Slide below the range in the way and look again.
			u64 below = align_down(avoid[k].start, PAGE_SIZE);
			// No room is left above lo. Setting a to 0 makes the test after the loop fail, because
			// lo is at least 1 MB.
			if (below < lo + size) {
				a = 0;
				break;
			}
			a = below - size;
		}
		if (a >= lo && a > best && memmap_is_ram(mm, a, a + size))
			best = a;
	}
	return best;
}
