#pragma once
// The boot-time allocator.
#include "vorix/types.h"
#include "vorix/compiler.h"

#define BOOTMEM_DEFAULT 0
#define BOOTMEM_EXCLUSIVE 1
#define SMP_CACHE_BYTES 64

__BEGIN_C
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void free_bootmem(unsigned long addr, unsigned long size);
int reserve_bootmem_generic(unsigned long phys, unsigned long len, int flags);
__END_C

#define alloc_bootmem(x) __alloc_bootmem(x, SMP_CACHE_BYTES, 0)
