#pragma once
// Virtual memory layout constants of the kernel.
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PMD_SHIFT 21
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PUD_SHIFT 30
#define PGDIR_SHIFT 39

#define __PAGE_OFFSET 0xffff880000000000UL
#define __START_KERNEL_map 0xffffffff80000000UL
#define LOAD_PHYSICAL_ADDR 0x1000000UL
#define __START_KERNEL (__START_KERNEL_map + LOAD_PHYSICAL_ADDR)
#define THREAD_SIZE 8192UL

#ifndef __ASSEMBLY__
#include "vorix/types.h"

#define PAGE_OFFSET __PAGE_OFFSET

// The smallest order whose block of pages holds size bytes (0 for up to a page).
static inline unsigned int get_order(unsigned long size)
{
	return size <= PAGE_SIZE ? 0 : (unsigned int)(63 - __builtin_clzl((size - 1) >> PAGE_SHIFT)) + 1;
}
extern "C" unsigned long phys_base;

// Physical to kernel virtual through the direct mapping, and back. Kernel
// image addresses translate through the image mapping and the load offset.
static inline unsigned long __phys_addr(unsigned long x)
{
	if (x >= __START_KERNEL_map)
		return x - __START_KERNEL_map + phys_base;
	return x - PAGE_OFFSET;
}
#define __pa(x) __phys_addr((unsigned long)(x))
#define __va(x) ((void *)((unsigned long)(x) + PAGE_OFFSET))
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
#endif

#ifndef __ASSEMBLY__
// Whole-page clear and copy (arch/x86/lib/page_64.S), with the
// string-move variants for processors with fast repeated moves.
extern "C" {
void clear_page(void *page);
void clear_page_c(void *page);
void copy_page(void *to, void *from);
void copy_page_c(void *to, void *from);
}
#endif
