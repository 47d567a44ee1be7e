// Stand-in boot allocator until the memory subsystem provides the real
// one: hands out zeroed memory from a static pool in the image and never
// takes any back. Reservations are not tracked yet.
#include "vorix/bootmem.h"
#include "vorix/compiler.h"
#include "vorix/panic.h"
#include "vorix/string.h"

static char pool[1 << 20] __aligned(4096);
static unsigned long pool_used;

extern "C" {
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	if (align == 0)
		align = SMP_CACHE_BYTES;
	unsigned long start = ALIGN(pool_used, align);
	if (start > sizeof(pool) || size > sizeof(pool) - start)
		return nullptr;
	pool_used = start + size;
	memset(pool + start, 0, size);
	return pool + start;
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	void *p = __alloc_bootmem_nopanic(size, align, goal);
	if (!p)
		panic("Out of memory");
	return p;
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return __alloc_bootmem(size, align, goal);
}

void free_bootmem(unsigned long addr, unsigned long size) {}

int reserve_bootmem_generic(unsigned long phys, unsigned long len, int flags) { return 0; }
}

// Stand-in until the zone set-up is built: nothing reads the active
// ranges yet, so none are recorded.
extern "C" void add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn) {}
