#pragma once
#include "boot_block.h"
#include "multiboot.h"

struct memory_map {
	u32 nr;
	boot_e820_entry map[BOOT_E820_MAX];
};

// Fills the map from the Multiboot memory map, or from the lower/upper
// sizes when there is none.
void memmap_from_multiboot(const multiboot_info *mbi, memory_map *mm);

// True when every byte of [start, end) is usable RAM and no other kind of
// entry overlaps it.
bool memmap_is_ram(const memory_map *mm, u64 start, u64 end);

// The highest page-aligned block of size bytes in usable RAM between
// 1 MB and limit that overlaps none of the nr ranges in avoid; 0 if none.
u64 memmap_find_top(const memory_map *mm, u64 size, u64 limit, const range *avoid, int nr);
