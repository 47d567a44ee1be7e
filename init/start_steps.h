/*
 * Declares the start-up steps and shared variables that init/main.cc uses, so that it need not
 * include a header from each subsystem. The first group serves start_kernel, roughly in the order
 * of its calls; the second serves rest_init, the first kernel thread and the hand-over to user
 * space. The declarations do not express which step depends on which: that order is kept by the
 * call sequence in init/main.cc.
 */
#pragma once
// The steps of start-up that other subsystems provide.
#include "asm/preempt.h"
#include "init/boot_options.h"
#include "vorix/buffer_head.h"
#include "vorix/completion.h"
#include "vorix/types.h"

// Used here only through pointers, so the full definition is not needed.
struct task_struct;
typedef int (*thread_fn)(void *);

#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define O_RDWR 02

// These names have C linkage; a definition must see this header or say extern "C" itself, or the
// link will not match them.
__BEGIN_C
void smp_setup_processor_id(void);
void cgroup_init_early(void);
void core_imv_update(void);
void early_init_irq_lock_class(void);
void lock_kernel(void);
void unlock_kernel(void);
void tick_init(void);
void boot_cpu_init(void);
void setup_per_cpu_areas(void);
void smp_prepare_boot_cpu(void);
void build_all_zonelists(void);
void page_alloc_init(void);
void pidhash_init(void);
void vfs_caches_init_early(void);
void sort_main_extable(void);
void trap_init(void);
void mem_init(void);
void kmem_cache_init(void);
void vmalloc_init(void);
void sched_init(void);
void rcu_init(void);
int early_irq_init(void);
void init_IRQ(void);
void prio_tree_init(void);
void init_timers(void);
void hrtimers_init(void);
void softirq_init(void);
void timekeeping_init(void);
void time_init(void);
int profile_init(void);
extern gfp_t gfp_allowed_mask;
void kmem_cache_init_late(void);
extern unsigned long min_low_pfn;
void page_cgroup_init(void);
void idr_init_cache(void);
// May be null; start_kernel tests it before the call.
extern void (*late_time_init)(void);
void sched_clock_init(void);
void calibrate_delay(void);
void pidmap_init(void);
void anon_vma_init(void);
void cred_init(void);
void fork_init(unsigned long mempages);
void proc_caches_init(void);
void key_init(void);
int security_init(void);
void vfs_caches_init(unsigned long mempages);
void radix_tree_init(void);
void signals_init(void);
void page_writeback_init(void);
void proc_root_init(void);
int cgroup_init(void);
void cpuset_init(void);
void imv_init_complete(void);
void check_bugs(void);
void acpi_early_init(void);
void syspage_init(void);
void kesta_region_init(void);

// rest_init and the first kernel thread
void rcu_scheduler_starting(void);
// Returns the new thread's id, which rest_init passes to find_task_by_pid, or a negative value on
// failure.
long kernel_thread(thread_fn fn, void *arg, unsigned long flags);
int kthreadd(void *unused);
extern task_struct *kthreadd_task;
task_struct *find_task_by_pid(long pid);
// Defined in init/main.cc and completed once kthreadd_task is set.
extern completion kthreadd_done;
void init_idle_bootup_task(task_struct *idle);
void schedule(void);
[[noreturn]] void cpu_idle(void);
int preempt_count(void);
// do_one_initcall uses this to put back the count it read before the initcall.
void preempt_count_set(int count);
int task_pid_nr(task_struct *t);
s64 ktime_get_ns(void);
void flush_scheduled_work(void);
void init_workqueues(void);
void cpuset_init_smp(void);
void usermodehelper_init(void);
void init_tmpfs(void);
void driver_init(void);
void init_irq_proc(void);
unsigned num_online_cpus(void);
bool cpu_possible(unsigned cpu);
bool cpu_present(unsigned cpu);
bool cpu_online(unsigned cpu);
int cpu_up(unsigned cpu);
void smp_prepare_cpus(unsigned max_cpus);
void smp_cpus_done(unsigned max_cpus);
void spawn_desched_task(void);
void sched_init_smp(void);
int qev_eusb_init(void);
void set_cpus_allowed_all(task_struct *t);
void cad_pid_set_current(void);
long sys_access(const char *filename, int mode);
void prepare_namespace(void);
// Returns to the caller only on failure; init_post relies on that to fall through to the next
// candidate.
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
void async_synchronize_full(void);
void imv_unref_core_init(void);
void free_initmem(void);
void mark_rodata_ro(void);
long sys_open(const char *filename, int flags, int mode);
long sys_dup(unsigned fd);
void current_make_unkillable(void);
__END_C

#define VORIX_RELEASE "2.6.32.59"
