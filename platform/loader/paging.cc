// The page tables the kernel is entered with: the first 4 GB mapped to
// themselves with 2 MB pages, which covers the image, the boot parameter
// block, the ramdisk and this loader.
#include "paging.h"

#define PTE_PRESENT 0x1ull
#define PTE_WRITE 0x2ull
#define PTE_LARGE 0x80ull

alignas(4096) static u64 pml4[512];
alignas(4096) static u64 pdpt[512];
alignas(4096) static u64 pd[4][512];

u32 paging_build_identity(void)
{
	memset(pml4, 0, sizeof(pml4));
	memset(pdpt, 0, sizeof(pdpt));
	pml4[0] = (u32)pdpt | PTE_PRESENT | PTE_WRITE;
	for (unsigned g = 0; g < 4; g++) {
		pdpt[g] = (u32)pd[g] | PTE_PRESENT | PTE_WRITE;
		for (unsigned i = 0; i < 512; i++)
			pd[g][i] = (((u64)g << 30) + ((u64)i << 21)) | PTE_PRESENT | PTE_WRITE | PTE_LARGE;
	}
	return (u32)pml4;
}
