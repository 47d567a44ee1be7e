#pragma once
// Host tests: the kernel's layout constants, with the direct mapping moved
// to wherever a test keeps its simulated physical memory (host_page_offset
// is the host address of physical 0; by default the kernel's own base).
#include "arch/x86/include/asm/page.h"
#include "vorix/compiler.h"

__BEGIN_C
extern unsigned long host_page_offset;
__END_C

#undef __va
#undef __pa
#define __va(x) ((void *)((unsigned long)(x) + host_page_offset))
#define __pa(x) ((unsigned long)(x) - host_page_offset)
