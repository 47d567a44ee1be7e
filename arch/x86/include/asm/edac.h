#pragma once
// Rewrites memory in place so that the memory controller stores the
// corrected data back: a locked add of 0 to every 32-bit word.
#include "vorix/types.h"

static inline void edac_atomic_scrub(void *va, u32 size)
{
	u32 *virt_addr = (u32 *)va;
	for (u32 i = 0; i < size / 4; i++, virt_addr++)
		__asm__ __volatile__("lock; addl $0, %0" : "+m"(*virt_addr));
}
