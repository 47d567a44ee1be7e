#pragma once
// Sizes of the four table levels and the fixed windows of the kernel's
// half of the address space.
#include "asm/page.h"

#define PTRS_PER_PGD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512

#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define PUD_SIZE (1UL << PUD_SHIFT)
#define PUD_MASK (~(PUD_SIZE - 1))
#define PMD_MASK (~(PMD_SIZE - 1))

#define VMALLOC_START 0xffffc90000000000UL
#define VMALLOC_END 0xffffe8ffffffffffUL
#define VMEMMAP_START 0xffffea0000000000UL

// The kernel image window: the first 512 MB hold the image, the whole
// window is one PMD table (level2_kernel_pgt).
#define KERNEL_IMAGE_SIZE (512UL * 1024 * 1024)
#define KERNEL_MAP_END (__START_KERNEL_map + PUD_SIZE)
