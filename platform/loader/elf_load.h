#pragma once
#include "loader.h"

// The kernel image as the loader places it: every loadable segment at its
// physical address plus the load offset.
struct kernel_image {
	u64 offset;	/* load offset */
	u64 start;	/* lowest target address */
	u64 end;	/* end of the highest segment, page-aligned */
	u64 entry;	/* physical entry point */
	u32 file_used;	/* bytes of the file that loading reads */
};

// Checks the ELF64 file at [file, file + size) and computes where it goes.
// Stops the loader on a file it cannot place.
void elf_inspect(u32 file, u32 size, u64 offset, kernel_image *img);

// Copies the segments of the (already checked) file to their places and
// clears the rest of each segment.
void elf_load(u32 file, const kernel_image *img);
