// Real-time bandwidth and fork placement on the real machine: a real-time
// busy loop on every processor is throttled to its budget while a normal
// thread still gets to run, and the children one thread forks in a row
// start on the idle processors.
#include "asm/processor.h"
#include "kernel/sched/internal.h"
#include "tests/kernel/ktest_threads.h"
#include "vorix/async.h"
#include "vorix/cpumask.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

namespace {

// Long enough to contain two throttled ends of period whatever the phase
// of the period timer.
constexpr unsigned HOG_MS = 3100;

struct cpu_slot {
	int cpu;
	bool hog_moved, observer_moved;
	u64 ran_ns, elapsed_ns;
	unsigned long turns;	/* the observer's, while the busy loops ran */
	bool throttled_seen;
};
cpu_slot slots[NR_CPUS];
int hogs_ready, hogs_left, nr_slots, pinned;

bool pin_to(int cpu)
{
	cpumask_t one;
	cpumask_clear(&one);
	cpumask_set_cpu((unsigned)cpu, &one);
	return set_cpus_allowed_ptr(current, &one) == 0 && raw_smp_processor_id() == cpu;
}

// Every thread starts on the tests' processor and moves itself. A busy
// loop that started before the others had moved would borrow the idle
// processors' budget, run nearly the whole period and hold them back
// there; the loops then start apart and the last one's throttled windows
// shrink to almost nothing. So nobody starts until everybody has moved.
void wait_all_pinned()
{
	__atomic_fetch_add(&pinned, 1, __ATOMIC_SEQ_CST);
	unsigned long give_up = jiffies + msecs_to_jiffies(4 * HOG_MS);
	while (__atomic_load_n(&pinned, __ATOMIC_SEQ_CST) < 2 * nr_slots && time_before(jiffies, give_up))
		cond_resched();
}

// The lowest real-time priority: interrupt and softirq threads still
// preempt it, only the fair class waits for the budget to run out.
void hog(void *arg)
{
	cpu_slot *s = (cpu_slot *)arg;
	s->hog_moved = pin_to(s->cpu);
	wait_all_pinned();
	sched_param sp = {1};
	(void)sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
	__atomic_fetch_add(&hogs_ready, 1, __ATOMIC_SEQ_CST);

	u64 ran0 = current->se.sum_exec_runtime;
	unsigned long start = jiffies, end = start + msecs_to_jiffies(HOG_MS);
	// Kernel code is preempted only where it offers to be.
	while (time_before(jiffies, end))
		cond_resched();
	s->ran_ns = current->se.sum_exec_runtime - ran0;
	s->elapsed_ns = (u64)jiffies_to_msecs(jiffies - start) * 1000000ULL;
	sp.sched_priority = 0;
	(void)sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
	__atomic_fetch_sub(&hogs_left, 1, __ATOMIC_SEQ_CST);
}

// A normal thread on the same processor: it runs only while that
// processor's busy loop is throttled.
void observer(void *arg)
{
	cpu_slot *s = (cpu_slot *)arg;
	s->observer_moved = pin_to(s->cpu);
	wait_all_pinned();
	unsigned long give_up = jiffies + msecs_to_jiffies(4 * HOG_MS);
	while (__atomic_load_n(&hogs_left, __ATOMIC_SEQ_CST) > 0 && time_before(jiffies, give_up)) {
		if (__atomic_load_n(&hogs_ready, __ATOMIC_SEQ_CST) == nr_slots) {
			s->turns++;
			if (READ_ONCE(cpu_rq(s->cpu)->rt.rt_throttled))
				s->throttled_seen = true;
		}
		cond_resched();
	}
}

}  // namespace

// With every processor busy in a real-time loop, the budget of the root
// domain as a whole holds: one processor may borrow another's spare
// budget, but together they leave the rest of each period to the fair
// class.
KTEST_THREADED(rt_bandwidth_throttles_busy_loop)
{
	if (sysctl_sched_rt_runtime < 0 || (u64)sysctl_sched_rt_runtime >= (u64)sysctl_sched_rt_period)
		KTEST_SKIP("real-time bandwidth unlimited");
	ktest_thread *h[NR_CPUS] = {}, *o[NR_CPUS] = {};
	// Emulated processors' run-queue clocks and the period timer's clock
	// drift apart by more than the default 5% margin: with several, a
	// budget of half the period (set as the sysctl does) keeps throttling
	// certain, and only one processor's share is measured.
	int saved_runtime = sysctl_sched_rt_runtime;
	bool one = num_online_cpus() == 1;
	if (!one) {
		sysctl_sched_rt_runtime = (int)sysctl_sched_rt_period / 2;
		sched_rt_global_update();
	}
	nr_slots = 0;
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if (cpu_online(c))
			slots[nr_slots++] = {.cpu = (int)c};
	hogs_ready = 0;
	pinned = 0;
	hogs_left = nr_slots;
	for (int i = 0; i < nr_slots; i++) {
		o[i] = ktest_thread_start(observer, &slots[i]);
		h[i] = ktest_thread_start(hog, &slots[i]);
		KEXPECT(o[i] && h[i]);
	}
	u64 ran = 0, elapsed = 0;
	bool normal_ran = false;
	for (int i = 0; i < nr_slots; i++)
		if (h[i])
			KEXPECT(ktest_thread_join(h[i]));
	for (int i = 0; i < nr_slots; i++) {
		if (o[i])
			KEXPECT(ktest_thread_join(o[i]));
		cpu_slot *s = &slots[i];
		KEXPECT(s->hog_moved && s->observer_moved);
		ran += s->ran_ns;
		elapsed += s->elapsed_ns;
		// Most of its budget, whatever it lent or borrowed.
		KEXPECT(s->ran_ns * 100 >= s->elapsed_ns * 35);
		if (s->turns && s->throttled_seen)
			normal_ran = true;
	}
	KEXPECT(hogs_left == 0);
	KEXPECT(normal_ran);
	bool share_ok = !one || ran * 100 <= elapsed * 98;
	KEXPECT(share_ok);
	if (sysctl_sched_rt_runtime != saved_runtime) {
		sysctl_sched_rt_runtime = saved_runtime;
		sched_rt_global_update();
	}
	if (!normal_ran || !share_ok)
		for (int i = 0; i < nr_slots; i++)
			printk("ktest: cpu%d ran %lu of %lu ns, normal thread %lu turns%s, budget %lu\n", slots[i].cpu,
			       slots[i].ran_ns, slots[i].elapsed_ns, slots[i].turns,
			       slots[i].throttled_seen ? " while throttled" : "", cpu_rq(slots[i].cpu)->rt.rt_runtime);
}

namespace {
volatile int children_stop;
int spin_then_park(void *)
{
	while (!children_stop)
		cpu_relax();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}
}  // namespace

// Waits, busy, until every processor outside taken runs nothing and its
// load history, as placement at fork reads it, is below one task's.
static bool free_processors_settle(unsigned long taken)
{
	unsigned idx = 0;
	sched_domain *sd;
	for_each_domain(raw_smp_processor_id(), sd)
		if (sd->forkexec_idx > idx)
			idx = sd->forkexec_idx;
	unsigned long deadline = jiffies + 2 * HZ;
	for (;;) {
		bool settled = true;
		for (unsigned c = 0; c < nr_cpu_ids; c++)
			if (cpu_online(c) && !(taken & (1UL << c)) &&
			    (cpu_rq((int)c)->nr_running || target_load((int)c, (int)idx) >= SCHED_LOAD_SCALE))
				settled = false;
		if (settled)
			return true;
		if (time_after(jiffies, deadline))
			return false;
		cpu_relax();
	}
}

// What each processor runs, for the failure message.
static void print_runnable(const char *when)
{
	printk("ktest: %s: parent %d on cpu%d\n", when, current->pid, raw_smp_processor_id());
	read_lock(&tasklist_lock);
	task_struct *g, *t;
	do_each_thread(g, t) {
		if (t->state == TASK_RUNNING)
			printk("ktest:   cpu%u %d %s%s\n", task_cpu(t), t->pid, t->comm,
			       cpu_rq((int)task_cpu(t))->curr == t ? " (current)" : "");
	} while_each_thread(g, t);
	read_unlock(&tasklist_lock);
}

KTEST_THREADED(fork_places_children_on_idle_processors)
{
	unsigned n = num_online_cpus();
	if (n < 4)
		KTEST_SKIP("fewer than four processors");
	// The disk ports' probes run now on every processor in short bursts:
	// one that lands on a free processor between the settling and the
	// fork makes it as loaded as the parent's, and the child rightly
	// stays home.
	async_synchronize_full();
	children_stop = 0;
	// The parent stays busy on its processor; each child is placed while
	// the earlier ones run on theirs.
	unsigned long seen = 1UL << raw_smp_processor_id();
	bool distinct = true;
	char why[3][160];
	for (unsigned i = 0; i < 3; i++) {
		// The start-up's own threads may still be passing through: a
		// processor busy with one is as loaded as a child's, and the
		// choice between them is the scheduler's to make.
		bool settled = free_processors_settle(seen);
		KEXPECT(settled);
		if (!settled)
			print_runnable("not settled");
		int len = 0;
		for (unsigned c = 0; c < n && len < 150; c++) {
			struct rq *rq = cpu_rq((int)c);
			len += snprintf(why[i] + len, sizeof(why[i]) - (size_t)len, " cpu%u:%lu/%lu/%s", c,
					rq->nr_running, target_load((int)c, 1), rq->curr->comm);
		}
		long pid = kernel_thread(spin_then_park, nullptr, CLONE_FS | CLONE_FILES);
		KEXPECT(pid > 0);
		task_struct *child = pid > 0 ? find_task_by_pid((int)pid) : nullptr;
		KEXPECT(child);
		if (!child)
			break;
		unsigned long bit = 1UL << task_cpu(child);
		if (seen & bit) {
			distinct = false;
			printk("ktest: child %u on cpu%u, taken; before it:%s\n", i, task_cpu(child), why[i]);
			print_runnable("after the fork");
		}
		seen |= bit;
	}
	children_stop = 1;
	KEXPECT(distinct);
	KEXPECT(__builtin_popcountl(seen) == 4);
}
