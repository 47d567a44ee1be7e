// Processor hot-plug from inside: the events every callback sees and
// their order, refusals and the callbacks told about them, the errors of
// cpu_up/cpu_down, the hot-plug lock against readers, and the allowed-set
// changes the migration threads carry out. Needs four processors.
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/processor.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/notifier.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/writeback.h"

extern "C" {
DECLARE_PER_CPU(cpumask_t, cpu_sibling_map);
DECLARE_PER_CPU(cpumask_t, cpu_core_map);
int native_cpu_up(unsigned int cpu);
int native_cpu_disable(void);
}

namespace {
struct recorder {
	notifier_block nb;
	int refuse;		/* event answered with NOTIFY_BAD, or 0 */
	int n;
	unsigned long ev[16];
	int on_cpu[16];		/* processor the callback ran on */
	bool reader_passed;	/* get_online_cpus returned inside a callback */
};

recorder rec[3];

int record(notifier_block *nb, unsigned long action, void *hcpu)
{
	recorder *r = container_of(nb, recorder, nb);
	if ((long)hcpu != 2)
		return NOTIFY_OK;
	if (r->n < 16) {
		r->ev[r->n] = action;
		r->on_cpu[r->n] = raw_smp_processor_id();
		r->n++;
	}
	if (action == CPU_UP_PREPARE) {
		// A callback may walk the online set under the reader side.
		get_online_cpus();
		put_online_cpus();
		r->reader_passed = true;
	}
	return (int)action == r->refuse ? NOTIFY_BAD : NOTIFY_OK;
}

// Three callbacks ahead of every subsystem's: 300, 200, 100.
void add_recorders(int refuse_in_middle)
{
	memset(rec, 0, sizeof(rec));
	for (int i = 0; i < 3; i++) {
		rec[i].nb.notifier_call = record;
		rec[i].nb.priority = 300 - 100 * i;
		(void)register_cpu_notifier(&rec[i].nb);
	}
	rec[1].refuse = refuse_in_middle;
}

void remove_recorders(void)
{
	for (int i = 0; i < 3; i++)
		unregister_cpu_notifier(&rec[i].nb);
}

template <size_t N> bool events_are(const recorder &r, const unsigned long (&want)[N])
{
	if ((size_t)r.n != N)
		return false;
	for (size_t i = 0; i < N; i++)
		if (r.ev[i] != want[i])
			return false;
	return true;
}
const unsigned long down_up[] = {CPU_DOWN_PREPARE, CPU_DYING,	  CPU_DEAD,  CPU_POST_DEAD,
				 CPU_UP_PREPARE,   CPU_STARTING, CPU_ONLINE};
const unsigned long down_refused[] = {CPU_DOWN_PREPARE, CPU_DOWN_FAILED};
const unsigned long up_refused[] = {CPU_UP_PREPARE, CPU_UP_CANCELED};
const unsigned long down_only[] = {CPU_DOWN_PREPARE};
const unsigned long up_only[] = {CPU_UP_PREPARE};

int find_event(const recorder &r, unsigned long ev)
{
	for (int i = 0; i < r.n; i++)
		if (r.ev[i] == ev)
			return i;
	return -1;
}
}  // namespace

static void events_and_refusals(ktest_state *__t)
{
	// The errors, none of which sends an event.
	add_recorders(0);
	KEXPECT(cpu_down(0) == -EBUSY);
	KEXPECT(cpu_online(0) && cpu_active(0));
	KEXPECT(cpu_up(1) == -EINVAL);
	KEXPECT(cpu_up(NR_CPUS - 1) == -EINVAL);
	KEXPECT(rec[0].n == 0);
	// Below the core: the boot processor is no processor to start, one
	// already started is not started again, and the boot processor does
	// not go.
	KEXPECT(native_cpu_up(0) == -EINVAL);
	KEXPECT(native_cpu_up(1) == -ENOSYS);
	int rc = 0;
	KEXPECT(smp_call_function_single(0, [](void *p) { *(int *)p = native_cpu_disable(); }, &rc, 1) == 0);
	KEXPECT(rc == -EBUSY && cpu_online(0) && cpumask_test_cpu(0, cpu_callout_mask) &&
		cpumask_test_cpu(0, &per_cpu(cpu_core_map, 0)));
	KEXPECT(cpu_online(1));

	// A take-down and a bring-up: every step, in order, the dying one on
	// the processor itself, the starting one on the new processor.
	unsigned long four = ratelimit_pages;
	// kswapd narrowed to processor 0 gets its node's processors back when
	// one comes online.
	task_struct *kswapd = NODE_DATA(0)->kswapd;
	cpumask_t first = {};
	cpumask_set_cpu(0, &first);
	KEXPECT(kswapd && set_cpus_allowed_ptr(kswapd, &first) == 0);
	KEXPECT(cpu_down(2) == 0);
	KEXPECT(!cpu_online(2) && !cpu_active(2));
	// An offline processor is no interrupt destination for either driver.
	cpumask_t two = {};
	cpumask_set_cpu(2, &two);
	KEXPECT(apic_physflat.cpu_mask_to_apicid_and(&two, cpu_possible_mask) == BAD_APICID);
	KEXPECT(apic_flat.cpu_mask_to_apicid_and(&two, cpu_possible_mask) == 0);
	// It has left every sibling and core map, its own emptied.
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(!cpumask_test_cpu(2, &per_cpu(cpu_core_map, c)) &&
				!cpumask_test_cpu(2, &per_cpu(cpu_sibling_map, c)));
	KEXPECT(cpumask_empty(&per_cpu(cpu_core_map, 2)) && cpumask_empty(&per_cpu(cpu_sibling_map, 2)));
	// The dirtying allowance per processor grows as processors go.
	KEXPECT(ratelimit_pages == dirty_calc::ratelimit(vm_total_pages, 3) && ratelimit_pages > four);
	KEXPECT(kswapd && cpumask_equal(&kswapd->cpus_allowed, &first));
	KEXPECT(cpu_down(2) == -EINVAL);
	KEXPECT(cpu_up(2) == 0);
	KEXPECT(cpu_online(2) && cpu_active(2));
	// Back in, each package counts its booted cores once more.
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(per_cpu(cpu_info, c).booted_cores * cpumask_weight(&per_cpu(cpu_sibling_map, c)) ==
				cpumask_weight(&per_cpu(cpu_core_map, c)));
	KEXPECT(ratelimit_pages == four);
	KEXPECT(kswapd && cpumask_equal(&kswapd->cpus_allowed, cpu_possible_mask));
	for (recorder &r : rec) {
		KEXPECT(events_are(r, down_up));
		int d = find_event(r, CPU_DYING), s = find_event(r, CPU_STARTING);
		KEXPECT(d >= 0 && r.on_cpu[d] == 2);
		KEXPECT(s >= 0 && r.on_cpu[s] == 2);
		KEXPECT(r.reader_passed);
	}
	remove_recorders();

	// The middle callback refuses down-prepare: only the first hears of
	// the failure, the last hears nothing, and the processor stays.
	add_recorders(CPU_DOWN_PREPARE);
	KEXPECT(cpu_down(2) == -EINVAL);
	KEXPECT(cpu_online(2) && cpu_active(2));
	KEXPECT(events_are(rec[0], down_refused));
	KEXPECT(events_are(rec[1], down_only));
	KEXPECT(rec[2].n == 0);
	remove_recorders();

	// The same for up-prepare.
	KEXPECT(cpu_down(2) == 0);
	add_recorders(CPU_UP_PREPARE);
	KEXPECT(cpu_up(2) == -EINVAL);
	KEXPECT(!cpu_online(2) && !cpu_active(2));
	KEXPECT(events_are(rec[0], up_refused));
	KEXPECT(events_are(rec[1], up_only));
	KEXPECT(rec[2].n == 0);
	remove_recorders();
	KEXPECT(cpu_up(2) == 0);
	KEXPECT(cpu_online(2) && cpu_active(2));
}

namespace {
struct reader_state {
	volatile int holding;
	volatile int released;
};

int hold_reader(void *data)
{
	auto *s = (reader_state *)data;
	get_online_cpus();
	s->holding = 1;
	msleep(100);
	s->released = 1;
	put_online_cpus();
	return 0;
}
}  // namespace

static void waits_for_readers(ktest_state *__t)
{
	reader_state s = {0, 0};
	task_struct *t = kthread_run(hold_reader, &s, "ktest-reader");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	get_task_struct(t);
	while (!s.holding)
		msleep(1);
	// The last reader leaving wakes the writer, which waited for it.
	KEXPECT(cpu_down(3) == 0);
	KEXPECT(s.released);
	KEXPECT(cpu_up(3) == 0);
	(void)kthread_stop(t);
	put_task_struct(t);
}

namespace {
struct spinner {
	volatile int stop;
	volatile int cpu;
	volatile unsigned long loops;
};

int spin_fn(void *data)
{
	auto *s = (spinner *)data;
	while (!s->stop) {
		s->cpu = raw_smp_processor_id();
		WRITE_ONCE(s->loops, s->loops + 1);
		cpu_relax();
		if ((s->loops & 1023) == 0)
			schedule();	// busy, but lets the migration thread in
	}
	ktest_sleep_until_stopped();
	return 0;
}

// Notes where it first runs, then waits to be stopped.
int where_fn(void *data)
{
	WRITE_ONCE(*(int *)data, raw_smp_processor_id());
	ktest_sleep_until_stopped();
	return 0;
}

cpumask_t mask_of(unsigned long bits)
{
	cpumask_t m;
	cpumask_clear(&m);
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (bits & (1UL << c))
			cpumask_set_cpu(c, &m);
	return m;
}
}  // namespace

static void allowed_set_changes(ktest_state *__t)
{
	static spinner s;
	s = {};
	task_struct *t = kthread_create(spin_fn, &s, "ktest-spin");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	get_task_struct(t);
	cpumask_t one = mask_of(1UL << 1);
	KEXPECT(set_cpus_allowed_ptr(t, &one) == 0);
	wake_up_process(t);
	while (s.loops < 100)
		msleep(1);

	// A running task restricted elsewhere has moved when the call returns.
	static const unsigned dests[] = {3, 2, 1};
	for (unsigned dest : dests) {
		cpumask_t m = mask_of(1UL << dest);
		KEXPECT(set_cpus_allowed_ptr(t, &m) == 0);
		KEXPECT(task_cpu(t) == (int)dest);
		unsigned long seen = s.loops;
		while (s.loops < seen + 100)
			msleep(1);
		KEXPECT(s.cpu == (int)dest);
	}

	// Offline processors only, no processor at all, none that exists.
	KEXPECT(cpu_down(3) == 0);
	cpumask_t offline = mask_of(1UL << 3), none = mask_of(0), absent = mask_of(1UL << (NR_CPUS - 1));
	KEXPECT(set_cpus_allowed_ptr(t, &offline) == -EINVAL);
	KEXPECT(set_cpus_allowed_ptr(t, &none) == -EINVAL);
	if (!cpu_possible(NR_CPUS - 1))
		KEXPECT(set_cpus_allowed_ptr(t, &absent) == -EINVAL);
	KEXPECT(cpumask_equal(&t->cpus_allowed, &one));

	// A processor taken away under a task pinned to it alone: the task
	// runs on, elsewhere, with its allowed set widened.
	KEXPECT(cpu_down(1) == 0);
	unsigned long seen = s.loops;
	while (s.loops < seen + 100)
		msleep(1);
	KEXPECT(s.cpu != 1 && s.cpu != 3);
	KEXPECT(cpu_online((unsigned)task_cpu(t)));
	KEXPECT(cpumask_weight(&t->cpus_allowed) > 1);
	KEXPECT(cpu_up(1) == 0);
	KEXPECT(cpu_up(3) == 0);

	// A sleeping task only takes the new set; it moves when it wakes.
	int ran_on = -1;
	task_struct *z = kthread_create(where_fn, &ran_on, "ktest-where");
	KEXPECT(!IS_ERR(z));
	if (!IS_ERR(z)) {
		get_task_struct(z);
		KEXPECT(wait_task_inactive(z, TASK_UNINTERRUPTIBLE));
		int before = task_cpu(z), dest = before == 3 ? 2 : 3;
		cpumask_t m = mask_of(1UL << dest);
		KEXPECT(set_cpus_allowed_ptr(z, &m) == 0);
		KEXPECT(task_cpu(z) == before);
		wake_up_process(z);
		while (READ_ONCE(ran_on) < 0)
			msleep(1);
		KEXPECT(ran_on == dest);
		(void)kthread_stop(z);
		put_task_struct(z);
	}

	// A bound kernel thread keeps its set against others' changes.
	s.stop = 1;
	(void)kthread_stop(t);
	put_task_struct(t);
	spinner b = {};
	b.stop = 1;
	t = kthread_create(spin_fn, &b, "ktest-bound");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	get_task_struct(t);
	kthread_bind(t, 2);
	cpumask_t two = mask_of(1UL << 2), other = mask_of(6);
	KEXPECT(set_cpus_allowed_ptr(t, &other) == -EINVAL);
	KEXPECT(set_cpus_allowed_ptr(t, &two) == 0);
	wake_up_process(t);
	(void)kthread_stop(t);
	put_task_struct(t);

	// Every processor's migration thread answers an expedited grace
	// period; all requests end idle again.
	synchronize_sched_expedited();
	char page[128];
	int n = rcu_expedited_torture_stats(page);
	KEXPECT(n == (int)strlen(page) && !strcmp(page, "state: -1 / 0:0 1:0 2:0 3:0\n"));
}

KTEST_THREADED(processor_hotplug)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP("needs four processors");
	events_and_refusals(__t);
	waits_for_readers(__t);
	allowed_set_changes(__t);
}
