// Stand-ins for reclaim, swap and the out-of-memory killer until the
// virtual-memory subsystem is built: nothing can be reclaimed, there is no
// swap, and running out of memory with nothing to kill stops the system.
// Also the task state the page allocator reads, for the one boot task.
#include "vorix/backing-dev.h"
#include "vorix/oom.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/swap.h"
#include "vorix/sysinfo.h"

struct reclaim_state;

static int boot_task_memalloc;
static reclaim_state *boot_task_reclaim_state;

extern "C" {
int oom_killer_disabled;

void wakeup_kswapd(struct zone *, int) {}
unsigned long try_to_free_pages(zonelist *, int, gfp_t, nodemask *) { return 0; }
void si_swapinfo(sysinfo *val)
{
	val->freeswap = 0;
	val->totalswap = 0;
}
void show_swap_cache_info(void)
{
	printk("%lu pages in swap cache\n", 0UL);
	printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", 0UL, 0UL, 0UL, 0UL);
	printk("Free swap  = %ldkB\n", 0L);
	printk("Total swap = %lukB\n", 0UL);
}
long nr_blockdev_pages(void) { return 0; }

int try_set_zone_oom(zonelist *, gfp_t) { return 1; }
void clear_zonelist_oom(zonelist *, gfp_t) {}
void out_of_memory(zonelist *, gfp_t gfp_mask, int order)
{
	panic("Out of memory: no task can be killed yet (order %d, mode 0x%x)\n", order, gfp_mask);
}

// No device queues yet, so nothing is ever congested.
long congestion_wait(int, long) { return 0; }

int current_is_memalloc(void) { return boot_task_memalloc; }
void current_set_memalloc(int on) { boot_task_memalloc = on; }
int current_is_memdie(void) { return 0; }
int current_is_rt(void) { return 0; }
void current_set_reclaim_state(reclaim_state *rs) { boot_task_reclaim_state = rs; }
}
