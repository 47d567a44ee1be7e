// The simulated machine of sched_env.h.
#include "sched_env.h"

#include <cstdlib>
#include <cstring>

#include "vorix/cpu.h"
#include "vorix/jiffies.h"
#include "vorix/kernel_stat.h"
#include "host_support.h"

namespace sim {
u64 clock_ns[NR_CPUS];
// The processor the test is acting as. The current task, the processor id and sched_clock all
// follow it, so assigning to it moves the test to another processor; callers such as the tests'
// queue helpers put the old value back.
int cpu;
unsigned online = 1;
task_struct *curr[NR_CPUS];
int resched_ipis[NR_CPUS];
int softirqs_raised;
int rcu_qs[NR_CPUS];
cpumask_t thread_mask[NR_CPUS], core_mask[NR_CPUS];
int migration_wakeups[NR_CPUS];
// Raised by migration_thread_get and lowered by wake_migration_thread_put, so it reads 0 whenever
// each get has been paired with its put.
int migration_refs;
regs_frame *irq_regs;
static cpumask_t online_mask, possible_mask;
static std::vector<task_struct *> tasks;
static int next_pid = 1;
// Started high-resolution timers; each fires at its soft expiry.
static std::vector<hrtimer *> timers;
// Cross-processor calls, run when their processor next takes an interrupt.
static std::vector<std::pair<int, call_request *>> cross_calls;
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
// No stack is switched: only the current-task record changes, and schedule() carries on in the
// same host thread with prev handed straight back.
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
regs_frame *get_irq_regs(void) { return sim::irq_regs; }
void show_regs(regs_frame *) { host_log_append("<show_regs>\n"); }
void show_stack(task_struct *, unsigned long *) {}
void touch_all_softlockup_watchdogs(void) {}
unsigned long thread_saved_pc(task_struct *) { return 0; }
int task_pid_nr(task_struct *t) { return t->pid; }
int __task_pid_nr_ns(task_struct *t, enum pid_type, pid_namespace *) { return t->pid; }
// Runs func at once on the caller's side without changing sim::cpu, so func still sees the calling
// processor as its own.
int smp_call_function_single(int, void (*func)(void *), void *info, int)
{
	func(info);
	return 0;
}
// This call and the address-space ones below have no model here; reaching one ends the test
// program instead of letting it go on with made-up state.
void __release_kernel_lock(void) { std::abort(); }
int __reacquire_kernel_lock(void) { std::abort(); }
void switch_mm(mm_struct *, mm_struct *, task_struct *) { std::abort(); }
void enter_lazy_tlb(mm_struct *, task_struct *) { std::abort(); }
void mmgrab(mm_struct *) { std::abort(); }
void mmdrop(mm_struct *) { std::abort(); }
void mmdrop_delayed(mm_struct *) { std::abort(); }
unsigned long long cpu_clock(int c) { return sim::clock_ns[c]; }
const cpumask *const cpu_online_mask = &sim::online_mask;
// Shares its storage with cpu_online_mask: clearing a bit to make a processor inactive takes it
// out of both masks. cpu_online() and num_online_cpus() answer from sim::online and do not notice.
const cpumask *const cpu_active_mask = &sim::online_mask;
const cpumask *const cpu_possible_mask = &sim::possible_mask;
const cpumask *topology_thread_cpumask(int c) { return &sim::thread_mask[c]; }
const cpumask *cpu_coregroup_mask(int c) { return &sim::core_mask[c]; }
int arch_update_cpu_topology(void) { return 0; }
// Defined by kernel/sched/hotplug.cc where a test links it.
__attribute__((weak)) int sched_mc_power_savings, sched_smt_power_savings;
void open_softirq(int, void (*)(softirq_action *)) {}
void wake_migration_thread(rq *rq) { sim::migration_wakeups[rq->cpu]++; }
task_struct *migration_thread_get(rq *rq)
{
	sim::migration_refs++;
	return rq->migration_thread;
}
void wake_migration_thread_put(task_struct *mt)
{
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_rq(c)->migration_thread == mt)
			sim::migration_wakeups[c]++;
	sim::migration_refs--;
}
// What the policy calls reach outside the scheduler, where a test links
// kernel/sched/policy.cc; a test that plays them defines its own.
__attribute__((weak)) int capable(int) { return 1; }
__attribute__((weak)) int security_task_setscheduler(task_struct *, int, sched_param *) { return 0; }
__attribute__((weak)) int security_task_getscheduler(task_struct *) { return 0; }
__attribute__((weak)) int security_task_setnice(task_struct *, int) { return 0; }
__attribute__((weak)) task_struct *find_task_by_vpid(int) { return nullptr; }
// Takes no lock and leaves the flags unset. Tasks from alloc_task are zeroed, so this returns null
// until a test gives them a sighand.
__attribute__((weak)) sighand_struct *lock_task_sighand(task_struct *t, unsigned long *) { return t->sighand; }
__attribute__((weak)) void unlock_task_sighand(task_struct *, unsigned long *) {}
__attribute__((weak)) void rt_mutex_adjust_pi(task_struct *) {}
// Test programs with their own affinity calls override this one.
__attribute__((weak)) int set_cpus_allowed_ptr(task_struct *p, const cpumask *mask)
{
	cpumask_copy(&p->cpus_allowed, mask);
	// The count has to match the mask: a mask of processors 0-1 gives 2. The task is not moved,
	// even if its processor is no longer allowed.
	p->rt.nr_cpus_allowed = cpumask_weight(mask);
	return 0;
}
void __rcu_read_lock(void) {}
void __rcu_read_unlock(void) {}
// No sysctl tree on the host: the domains are inspected directly.
void register_sched_domain_sysctl(void) {}
void unregister_sched_domain_sysctl(void) {}
// No cpusets on the host: the scheduler's own partition stands and every
// processor is allowed.
void rebuild_sched_domains(void) {}
// No debug files on the host.
void sysrq_sched_debug_show(void) {}
// Hands out the possible mask, which boot() fills completely, so the result can include processors
// that are not online.
void cpuset_cpus_allowed(task_struct *, cpumask *m) { cpumask_copy(m, cpu_possible_mask); }
void cpuset_cpus_allowed_locked(task_struct *, cpumask *m) { cpumask_copy(m, cpu_possible_mask); }
void cpuset_lock(void) {}
void cpuset_unlock(void) {}

// High-resolution timers on the simulated clocks.
static hrtimer_cpu_base sim_cpu_base;
// One base serves every timer, so setting it up again in each hrtimer_init is harmless. Time does
// not come from the base but from the clock of the processor being simulated.
static hrtimer_clock_base sim_timer_base;
void hrtimer_init(hrtimer *timer, int, hrtimer_mode)
{
	std::memset(timer, 0, sizeof(*timer));
	sim_timer_base.resolution = 1;
	sim_cpu_base.hres_active = 1;
	sim_timer_base.cpu_base = &sim_cpu_base;
	timer->base = &sim_timer_base;
}
// Returns -1 while the callback runs, 1 if the timer was queued and 0 if it was idle. The pointer
// stays in sim::timers; run_hrtimers passes over it because its state is no longer enqueued.
int hrtimer_try_to_cancel(hrtimer *timer)
{
	if (hrtimer_callback_running(timer))
		return -1;
	int was = hrtimer_is_queued(timer);
	timer->state = HRTIMER_STATE_INACTIVE;
	return was;
}
// Does not wait for a running callback: with a single host thread the wait could not end, so the
// caller gets -1 instead.
int hrtimer_cancel(hrtimer *timer) { return hrtimer_try_to_cancel(timer); }
// Only the pointer is stored, so the request must stay valid until run_hrtimers runs for that
// processor.
void __smp_call_function_single(int cpu, call_request *data, int) { sim::cross_calls.push_back({cpu, data}); }
ktime_t hrtimer_cb_get_time(hrtimer *) { return (ktime_t)sim::clock_ns[sim::cpu]; }
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - timer->_expires;
	if (delta < 0)
		return 0;
	// Counts the whole intervals needed to get past now. With expiry 100, now 350 and interval
	// 100, delta is 250, orun is 3 and the new expiry is 400. A timer due exactly now still moves
	// by one interval; the interval must not be zero.
	u64 orun = (u64)(delta / interval) + 1;
	timer->_expires += (ktime_t)orun * interval;
	timer->_softexpires += (ktime_t)orun * interval;
	return orun;
}
int __hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, unsigned long delta_ns, hrtimer_mode, int)
{
	int was = hrtimer_is_queued(timer);
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);
	timer->state |= HRTIMER_STATE_ENQUEUED;
	// A timer that was started before, even if cancelled since, is still listed. Adding it twice
	// would let run_hrtimers visit it twice in one pass.
	for (hrtimer *t : sim::timers)
		if (t == timer)
			return was;
	sim::timers.push_back(timer);
	return was;
}
}

namespace sim {
// Builds a zeroed task with its own thread_info, placed on the processor in sim::cpu, so set that
// first. The tasks list owns both allocations; they are freed by release_all, whatever the usage
// count says.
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
	// Zeroed memory is not an empty list; the head has to point to itself before list code touches
	// it.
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
	// Also drops the queues' pointers to the tasks freed above. It has to follow the
	// calc_load_migrate loop, which still needs the old queues.
	std::memset(runqueues, 0, sizeof(runqueues));
	std::memset(kstat, 0, sizeof(kstat));
	std::memset(clock_ns, 0, sizeof(clock_ns));
	std::memset(resched_ipis, 0, sizeof(resched_ipis));
	std::memset(rcu_qs, 0, sizeof(rcu_qs));
	softirqs_raised = 0;
	irq_regs = nullptr;
	timers.clear();
	cross_calls.clear();
	jiffies = 0;
	online = ncpus;
	cpumask_clear(&online_mask);
	cpumask_setall(&possible_mask);
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (c < ncpus)
			cpumask_set_cpu(c, &online_mask);
		// Default topology: each processor is alone in its core and its package. Tests wanting
		// shared cores overwrite these masks after boot() and before building domains.
		cpumask_clear(&thread_mask[c]);
		cpumask_set_cpu(c, &thread_mask[c]);
		cpumask_copy(&core_mask[c], &thread_mask[c]);
	}
	std::memset(migration_wakeups, 0, sizeof(migration_wakeups));
	migration_refs = 0;
	cpu = 0;
	host_eflags = 0;
	sysctl_sched_features = SCHED_FEATURES_DEFAULT;
	sysctl_sched_child_runs_first = 1;
	sysctl_sched_compat_yield = 0;
	sched_nr_latency = 5;
	update_sysctl();

	// init_task comes back as a fresh boot task each time.
	task_struct *boot_task = &init_task;
	// The boot task's stack does not come from alloc_task, so its pointer is saved across the wipe
	// and the same memory is used again.
	void *stack = boot_task->stack;
	std::memset(boot_task, 0, sizeof(*boot_task));
	std::memset(stack, 0, sizeof(thread_info));
	boot_task->stack = stack;
	std::strcpy(boot_task->comm, "swapper");
	boot_task->lock_depth = -1;
	boot_task->static_prio = boot_task->normal_prio = boot_task->prio = DEFAULT_PRIO;
	cpumask_setall(&boot_task->cpus_allowed);
	INIT_LIST_HEAD(&boot_task->se.group_node);
	// From here get_current() returns the boot task, which must hold before sched_init runs on
	// processor 0.
	curr[0] = boot_task;

	sched_init();
	for (unsigned c = 1; c < ncpus; c++) {
		// Makes alloc_task stamp the idle task with this processor, and lets init_idle run as if
		// on it.
		cpu = (int)c;
		task_struct *idle = alloc_task("idle");
		// Forked from the boot task, as the kernel's idle tasks are.
		idle->static_prio = idle->normal_prio = idle->prio = DEFAULT_PRIO;
		curr[c] = idle;
		init_idle(idle, (int)c);
	}
	cpu = 0;
	// Idle tasks keep pid 0 from the zeroed allocation, so the first task a test makes gets pid 1
	// on every boot.
	next_pid = 1;
}

// Only builds the task on the processor in sim::cpu; nothing is queued. The class is fair whatever
// the policy, so a caller wanting a real-time task must set sched_class and the priorities itself.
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

// Takes the scheduler's own fork and wake-up path, so unlike make_task it leaves the task
// runnable, on the processor that path settles on.
task_struct *fork_task(const char *name, int nice, unsigned policy)
{
	task_struct *p = make_task(name, nice, policy);
	sched_fork(p, 0);
	wake_up_new_task(p, 0);
	return p;
}

// Nothing is dequeued first: tasks still queued leave stale pointers behind until boot() wipes the
// run queues. The boot task is not in the list and survives.
void release_all()
{
	for (task_struct *p : tasks) {
		std::free(p->stack);
		std::free(p);
	}
	tasks.clear();
}

void run_hrtimers()
{
	for (size_t i = 0; i < cross_calls.size();) {
		if (cross_calls[i].first != cpu) {
			i++;
			continue;
		}
		call_request *c = cross_calls[i].second;
		// Removed before it runs, because func may queue another call and reallocate the vector.
		// The index stays put, since the next entry has slid into this slot.
		cross_calls.erase(cross_calls.begin() + (long)i);
		c->func(c->info);
	}
	// Walks by index and rereads the size, since a callback may start a new timer and grow the
	// vector; that timer is then looked at in the same pass.
	for (size_t i = 0; i < timers.size(); i++) {
		hrtimer *t = timers[i];
		// Timers belong to no processor: the first one to get here with its clock at or past the
		// soft expiry fires them.
		if (!(t->state & HRTIMER_STATE_ENQUEUED) || t->_softexpires > (ktime_t)clock_ns[cpu])
			continue;
		t->state = HRTIMER_STATE_CALLBACK;
		hrtimer_restart r = t->function(t);
		// The return value alone decides whether the timer stays armed. A restarting callback must
		// move the expiry itself, as with hrtimer_forward, or the timer fires again on the next
		// pass.
		t->state = r == HRTIMER_RESTART ? HRTIMER_STATE_ENQUEUED : HRTIMER_STATE_INACTIVE;
	}
	host_eflags = 0;
}

void tick(u64 ns)
{
	// Only this processor's clock advances, while jiffies is global: ticking four processors once
	// each by 1 ms adds 1 ms to each clock but 4 to jiffies.
	clock_ns[cpu] += ns;
	jiffies = jiffies + 1;
	host_eflags = 0;
	// Cross calls and timers go first, so scheduler_tick sees whatever their callbacks changed.
	run_hrtimers();
	scheduler_tick();
}

// Schedules on the processor in sim::cpu. When it returns, curr for that processor is the task
// picked, recorded by switch_to if there was a switch.
void resched()
{
	schedule();
	host_eflags = 0;
}
}  // namespace sim
