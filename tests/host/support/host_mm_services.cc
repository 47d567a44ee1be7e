// Host stand-ins (weak) for the services the page allocator calls: one
// processor, nothing to reclaim, no other processor to stop. Tests that
// script one of them define their own.
#include <cstdlib>

// Answers the page allocator's questions with fixed values and runs the work it hands over
// directly on the calling thread. Cross-processor calls become plain function calls, while reclaim
// and the out-of-memory path report back without freeing a page. The setters drop what they are
// given, so the matching queries give the same answer before and after a set.
struct zone;
struct zonelist;
struct nodemask;
struct notifier_block;
struct cpumask;
struct sysinfo;
struct reclaim_state;
struct delayed_work;
struct timer_list;

#define HOST_WEAK __attribute__((weak))

extern "C" {
HOST_WEAK unsigned num_online_cpus(void) { return 1; }
// Calls func once and returns after it has finished, so the last argument makes no difference.
HOST_WEAK int on_each_cpu(void (*func)(void *), void *info, int) { func(info); return 0; }
// The result of fn is passed back, so a failure inside it still reaches the caller; the mask is
// ignored.
HOST_WEAK int stop_machine(int (*fn)(void *), void *data, const cpumask *) { return fn(data); }
HOST_WEAK int register_cpu_notifier(notifier_block *) { return 0; }
HOST_WEAK void get_online_cpus(void) {}
HOST_WEAK void put_online_cpus(void) {}
// The statistics folding workers are never run.
HOST_WEAK int schedule_delayed_work_on(int, delayed_work *, unsigned long) { return 1; }
HOST_WEAK int cancel_delayed_work_sync(delayed_work *) { return 0; }
// The delay comes back unrounded: 250 stays 250, whatever the clock reads.
HOST_WEAK unsigned long __round_jiffies_relative(unsigned long j, int) { return j; }
HOST_WEAK unsigned long round_jiffies_relative(unsigned long j) { return j; }
HOST_WEAK void init_timer_deferrable_key(timer_list *, const char *, void *) {}

HOST_WEAK int oom_killer_disabled;
HOST_WEAK void wakeup_kswapd(zone *, int) {}
HOST_WEAK unsigned long try_to_free_pages(zonelist *, int, unsigned, nodemask *) { return 0; }
// The claim succeeds each time, even twice without a clear between, because neither function keeps
// any state.
HOST_WEAK int try_set_zone_oom(zonelist *, unsigned) { return 1; }
HOST_WEAK void clear_zonelist_oom(zonelist *, unsigned) {}
HOST_WEAK void out_of_memory(zonelist *, unsigned, int) {}
HOST_WEAK long congestion_wait(int, long) { return 0; }
HOST_WEAK long schedule_timeout_uninterruptible(long) { return 0; }
HOST_WEAK void si_swapinfo(sysinfo *) {}
HOST_WEAK void show_swap_cache_info(void) {}
HOST_WEAK long nr_blockdev_pages(void) { return 0; }
HOST_WEAK void show_mem(void) {}

HOST_WEAK int current_is_memalloc(void) { return 0; }
HOST_WEAK void current_set_memalloc(int) {}
HOST_WEAK int current_is_memdie(void) { return 0; }
HOST_WEAK int current_is_rt(void) { return 0; }
HOST_WEAK void current_set_reclaim_state(reclaim_state *) {}

HOST_WEAK int number_of_cpusets = 1;
HOST_WEAK int cpuset_memory_pressure_enabled;
// Both node checks allow every node and every set of flags, so no allocation is turned away on
// cpuset grounds.
HOST_WEAK int __cpuset_node_allowed_softwall(int, unsigned) { return 1; }
HOST_WEAK int __cpuset_node_allowed_hardwall(int, unsigned) { return 1; }
HOST_WEAK int cpuset_mem_spread_node(void) { return 0; }
HOST_WEAK void __cpuset_memory_pressure_bump(void) {}
HOST_WEAK void cpuset_init_current_mems_allowed(void) {}

HOST_WEAK void add_taint(unsigned) {}
HOST_WEAK int printk_ratelimit(void) { return 1; }
HOST_WEAK void memory_present(int, unsigned long, unsigned long) {}
HOST_WEAK void free_bootmem(unsigned long, unsigned long) {}
}
