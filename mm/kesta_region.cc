// The five reserved shared-memory regions of the platform's shared-memory
// driver: 8 MiB blocks taken at start-up while large blocks are easy to
// find; the first 1613 pages of each are pinned for good. A block that
// cannot be had is reported by its own line, not the allocator's dump.
#include "vorix/export.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/printk.h"

#define KESTA_ORDER 11
#define KESTA_PINNED_BYTES 0x64d000UL

extern "C" {
unsigned long kesta_region_start;
unsigned long kesta_region_start_stby;
unsigned long kesta_region_start_app[3];
}
// The driver module finds the blocks through these.
EXPORT_SYMBOL(kesta_region_start);
EXPORT_SYMBOL(kesta_region_start_stby);
EXPORT_SYMBOL(kesta_region_start_app);

static unsigned long kesta_alloc(void)
{
	unsigned long addr = __get_free_pages(GFP_KERNEL | __GFP_NOWARN, KESTA_ORDER);
	if (!addr)
		return 0;
	// Reserved and referenced: never freed, swapped or reclaimed.
	for (unsigned long off = 0; off < KESTA_PINNED_BYTES; off += PAGE_SIZE) {
		page *pg = virt_to_page((void *)(addr + off));
		SetPageReserved(pg);
		get_page(pg);
	}
	return addr;
}

extern "C" void __init kesta_region_init(void)
{
	kesta_region_start = kesta_alloc();
	if (!kesta_region_start) {
		printk(KERN_ERR "kesta_region_init failed (insufficient memory)\n");
		return;
	}
	kesta_region_start_stby = kesta_alloc();
	if (!kesta_region_start_stby)
		printk(KERN_ERR "kesta_region_init failed to get stby kesta memory)\n");
	for (int i = 0; i < 3; i++) {
		kesta_region_start_app[i] = kesta_alloc();
		if (!kesta_region_start_app[i])
			printk(KERN_ERR "kesta_region_init failed to get APP region %d kesta memory)\n", i);
	}
}
