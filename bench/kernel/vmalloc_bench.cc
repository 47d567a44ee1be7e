// vmalloc and vfree of 64 KB: area reservation, 16 page allocations and
// mappings, and the lazy unmapping with its batched purges.
#include "vorix/ktest.h"
#include "vorix/vmalloc.h"

KBENCH(vmalloc_vfree_64k, 2000)
{
	for (unsigned long i = 0; i < __iterations; i++) {
		void *p = vmalloc(64 * 1024);
		if (p)
			vfree(p);
	}
}
