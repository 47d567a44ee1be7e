// The simulated machine of sched_env.h.
#include "sched_env.h"

#include <cstdlib>
#include <cstring>

#include "vorix/jiffies.h"
#include "vorix/kernel_stat.h"

namespace sim {
u64 clock_ns[NR_CPUS];
int cpu;
unsigned online = 1;
task_struct *curr[NR_CPUS];
int resched_ipis[NR_CPUS];
int softirqs_raised;
int rcu_qs[NR_CPUS];
static std::vector<task_struct *> tasks;
static int next_pid = 1;
}  // namespace sim

extern "C" {

rwlock_t tasklist_lock = __RAW_RW_LOCK_UNLOCKED;
unsigned int nr_cpu_ids = NR_CPUS;
void sched_clock_tick(void) {}

u64 sched_clock_cpu(int cpu) { return sim::clock_ns[cpu]; }
unsigned long long sched_clock(void) { return sim::clock_ns[sim::cpu]; }
task_struct *get_current(void) { return sim::curr[sim::cpu]; }
int raw_smp_processor_id(void) { return sim::cpu; }
bool cpu_online(unsigned c) { return c < sim::online; }
bool cpu_possible(unsigned c) { return c < NR_CPUS; }
unsigned num_online_cpus(void) { return sim::online; }
task_struct *switch_to(task_struct *prev, task_struct *next)
{
	sim::curr[sim::cpu] = next;
	return prev;
}
void smp_send_reschedule(int c) { sim::resched_ipis[c]++; }
void raise_softirq(unsigned int) { sim::softirqs_raised++; }
void rcu_sched_qs(int c) { sim::rcu_qs[c]++; }
int printk_ratelimit(void) { return 1; }
void print_modules(void) {}
void show_stack(task_struct *, unsigned long *) {}
void touch_all_softlockup_watchdogs(void) {}
unsigned long thread_saved_pc(task_struct *) { return 0; }
int task_pid_nr(task_struct *t) { return t->pid; }
int __task_pid_nr_ns(task_struct *t, enum pid_type, pid_namespace *) { return t->pid; }
int smp_call_function_single(int, void (*func)(void *), void *info, int)
{
	func(info);
	return 0;
}
void __release_kernel_lock(void) { std::abort(); }
int __reacquire_kernel_lock(void) { std::abort(); }
void switch_mm(mm_struct *, mm_struct *, task_struct *) { std::abort(); }
void enter_lazy_tlb(mm_struct *, task_struct *) { std::abort(); }
void mmgrab(mm_struct *) { std::abort(); }
void mmdrop(mm_struct *) { std::abort(); }
void mmdrop_delayed(mm_struct *) { std::abort(); }
}

namespace sim {
static task_struct *alloc_task(const char *name)
{
	auto *p = (task_struct *)std::calloc(1, sizeof(task_struct));
	auto *ti = (thread_info *)std::calloc(1, sizeof(thread_info));
	p->stack = ti;
	ti->task = p;
	ti->cpu = (u32)cpu;
	std::strncpy(p->comm, name, TASK_COMM_LEN - 1);
	p->lock_depth = -1;
	atomic_set(&p->usage, 2);
	INIT_LIST_HEAD(&p->se.group_node);
	cpumask_setall(&p->cpus_allowed);
	p->rt.nr_cpus_allowed = NR_CPUS;
	tasks.push_back(p);
	return p;
}

void boot(unsigned ncpus)
{
	release_all();
	// The global load count goes with the run queues.
	for (int c = 0; c < NR_CPUS; c++)
		calc_load_migrate(cpu_rq(c));
	std::memset(runqueues, 0, sizeof(runqueues));
	std::memset(kstat, 0, sizeof(kstat));
	std::memset(clock_ns, 0, sizeof(clock_ns));
	std::memset(resched_ipis, 0, sizeof(resched_ipis));
	std::memset(rcu_qs, 0, sizeof(rcu_qs));
	softirqs_raised = 0;
	jiffies = 0;
	online = ncpus;
	cpu = 0;
	host_eflags = 0;
	sysctl_sched_features = SCHED_FEATURES_DEFAULT;
	sysctl_sched_child_runs_first = 1;
	sysctl_sched_compat_yield = 0;
	sched_nr_latency = 5;
	update_sysctl();

	// init_task comes back as a fresh boot task each time.
	task_struct *boot_task = &init_task;
	void *stack = boot_task->stack;
	std::memset(boot_task, 0, sizeof(*boot_task));
	std::memset(stack, 0, sizeof(thread_info));
	boot_task->stack = stack;
	std::strcpy(boot_task->comm, "swapper");
	boot_task->lock_depth = -1;
	boot_task->static_prio = boot_task->normal_prio = boot_task->prio = DEFAULT_PRIO;
	cpumask_setall(&boot_task->cpus_allowed);
	INIT_LIST_HEAD(&boot_task->se.group_node);
	curr[0] = boot_task;

	sched_init();
	for (unsigned c = 1; c < ncpus; c++) {
		cpu = (int)c;
		task_struct *idle = alloc_task("idle");
		curr[c] = idle;
		init_idle(idle, (int)c);
	}
	cpu = 0;
	next_pid = 1;
}

task_struct *make_task(const char *name, int nice, unsigned policy)
{
	task_struct *p = alloc_task(name);
	p->pid = next_pid++;
	p->policy = policy;
	p->static_prio = NICE_TO_PRIO(nice);
	p->normal_prio = p->prio = p->static_prio;
	set_load_weight(p);
	p->sched_class = &fair_sched_class;
	p->se.cfs_rq = &cpu_rq(cpu)->cfs;
	p->rt.rt_rq = &cpu_rq(cpu)->rt;
	return p;
}

task_struct *fork_task(const char *name, int nice, unsigned policy)
{
	task_struct *p = make_task(name, nice, policy);
	sched_fork(p, 0);
	wake_up_new_task(p, 0);
	return p;
}

void release_all()
{
	for (task_struct *p : tasks) {
		std::free(p->stack);
		std::free(p);
	}
	tasks.clear();
}

void tick(u64 ns)
{
	clock_ns[cpu] += ns;
	jiffies++;
	host_eflags = 0;
	scheduler_tick();
}

void resched()
{
	schedule();
	host_eflags = 0;
}
}  // namespace sim
