// Stand-ins for the swap cache until it is built: no page ever enters it
// (its address space stays empty).
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/swap.h"
#include "vorix/sysinfo.h"

extern "C" {
address_space swapper_space;

void show_swap_cache_info(void)
{
	printk("%lu pages in swap cache\n", 0UL);
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", 0UL, 0UL, 0UL, 0UL);
	printk("Free swap  = %ldkB\n", 0L);
	printk("Total swap = %lukB\n", 0UL);
}
}
