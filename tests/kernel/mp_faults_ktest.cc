// Paths that several processors run at once: cross-processor calls sent
// from every processor together, printk from every processor with none of
// the text left in the log, the statistics workers folding every
// processor's deltas, claims of I/O ranges from every processor, the FPU
// feature mask the processors found together, hardware event groups
// validated on every processor, and a
// panic while another processor holds the console mutex (run only when
// named: it ends the run).
#include "asm/i387.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "kernel/printk_internal.h"
#include "vorix/console.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mmzone.h"
#include "vorix/perf_event.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/vmstat.h"

extern "C" rwlock_t resource_lock;

namespace {

// One bound kernel thread per online processor running job(cpu), then
// waiting to be stopped.
struct mp_job {
	void (*fn)(unsigned cpu);
	unsigned cpu;
	volatile int done;
};
mp_job jobs[NR_CPUS];
task_struct *job_threads[NR_CPUS];
volatile int jobs_go;

int job_thread(void *data)
{
	auto *j = (mp_job *)data;
	// Sleeping, so that the starter sharing this processor gets to run.
	while (!__atomic_load_n(&jobs_go, __ATOMIC_ACQUIRE))
		msleep(1);
	j->fn(j->cpu);
	__atomic_store_n(&j->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

// Starts fn on every online processor at once and waits up to max_ms for
// all to finish: false if one did not (its thread is left running).
bool run_on_every_cpu(void (*fn)(unsigned), unsigned max_ms)
{
	jobs_go = 0;
	for (unsigned c = 0; c < NR_CPUS; c++) {
		job_threads[c] = nullptr;
		if (!cpu_online(c))
			continue;
		jobs[c] = {fn, c, 0};
		task_struct *t = kthread_create(job_thread, &jobs[c], "ktest-mp/%u", c);
		if (IS_ERR(t))
			continue;
		kthread_bind(t, c);
		wake_up_process(t);
		job_threads[c] = t;
	}
	msleep(20);	/* every thread reaches its start line */
	__atomic_store_n(&jobs_go, 1, __ATOMIC_RELEASE);
	bool all = false;
	for (unsigned ms = 0; ms < max_ms && !all; ms += 10) {
		msleep(10);
		all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (job_threads[c] && !__atomic_load_n(&jobs[c].done, __ATOMIC_ACQUIRE))
				all = false;
	}
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (job_threads[c] && jobs[c].done)
			(void)kthread_stop(job_threads[c]);
	return all;
}

constexpr int kCallRounds = 200;
unsigned long call_hits[NR_CPUS];

void count_call(void *) { __atomic_fetch_add(&call_hits[raw_smp_processor_id()], 1, __ATOMIC_RELAXED); }

void send_calls(unsigned)
{
	for (int i = 0; i < kCallRounds; i++)
		smp_call_function_many(cpu_online_mask, count_call, nullptr, true);
}

void print_lines(unsigned cpu)
{
	for (int i = 0; i < 20; i++)
		printk(KERN_DEBUG "ktest: line %d from cpu %u\n", i, cpu);
}

bool log_written_out(void)
{
	unsigned long flags;
	spin_lock_irqsave(&logbuf_lock, flags);
	bool out = con_start == log_end;
	spin_unlock_irqrestore(&logbuf_lock, flags);
	return out;
}

volatile int console_held;

void hold_console(unsigned)
{
	acquire_console_mutex();
	__atomic_store_n(&console_held, 1, __ATOMIC_RELEASE);
	// Asleep, the processor stays free for the panicking task, which the
	// scheduler may place there.
	for (;;)
		msleep(1000);
}

// Each processor claims and releases a range of its own while the others
// change the same list of the I/O tree.
constexpr unsigned long kIoBase = 0xe000;
resource io_claims[NR_CPUS];
volatile int io_lost;

// Linked among its parent's children (a claim may sit below a bus range).
bool in_io_tree(const resource *r)
{
	read_lock(&resource_lock);
	bool found = false;
	if (r->parent)
		for (resource *c = r->parent->child; c && !found; c = c->sibling)
			found = c == r;
	read_unlock(&resource_lock);
	return found;
}

// Linked anywhere in the top two levels of the I/O tree.
bool linked_in_io_tree(const resource *r)
{
	read_lock(&resource_lock);
	bool found = false;
	for (resource *c = ioport_resource.child; c && !found; c = c->sibling) {
		found = c == r;
		for (resource *g = c->child; g && !found; g = g->sibling)
			found = g == r;
	}
	read_unlock(&resource_lock);
	return found;
}

void claim_and_release(unsigned cpu)
{
	resource *r = &io_claims[cpu];
	for (int i = 0; i < 500; i++) {
		*r = {};
		r->start = kIoBase + cpu * 8;
		r->end = r->start + 7;
		r->name = "ktest";
		r->flags = IORESOURCE_IO | IORESOURCE_BUSY;
		if (request_resource(&ioport_resource, r) != 0 || !in_io_tree(r))
			__atomic_fetch_add(&io_lost, 1, __ATOMIC_RELAXED);
		(void)release_resource(r);
		if (linked_in_io_tree(r))
			__atomic_fetch_add(&io_lost, 1, __ATOMIC_RELAXED);
	}
}

// The MXCSR feature mask this processor reports (0 counts as the default).
u32 fpu_masks[NR_CPUS];
void read_fpu_mask(unsigned)
{
	u8 area[512] __aligned(16);
	kernel_fpu_begin();
	memset(area, 0, sizeof(area));
	fxsave_to(area);
	kernel_fpu_end();
	u32 mask;
	memcpy(&mask, area + 28, sizeof(mask));
	fpu_masks[raw_smp_processor_id()] = mask ? mask : 0xffbf;
}

// Hardware groups validated on every processor at once: each validation
// works on a scratch state of its own.
perf_event perf_groups[NR_CPUS][2];
int perf_refused;
void validate_perf_groups(unsigned cpu)
{
	perf_event *leader = &perf_groups[cpu][0], *member = &perf_groups[cpu][1];
	for (perf_event &ev : perf_groups[cpu]) {
		perf_event *e = &ev;
		*e = perf_event{};
		INIT_LIST_HEAD(&e->sibling_list);
		INIT_LIST_HEAD(&e->group_entry);
		e->group_leader = leader;
		e->attr.type = PERF_TYPE_HARDWARE;
		e->attr.config = PERF_COUNT_HW_CPU_CYCLES;
		e->oncpu = -1;
	}
	if (IS_ERR_OR_NULL(hw_perf_event_init(leader))) {
		__atomic_fetch_add(&perf_refused, 1, __ATOMIC_RELAXED);
		return;
	}
	for (int i = 0; i < 1000; i++) {
		if (IS_ERR_OR_NULL(hw_perf_event_init(member)))
			__atomic_fetch_add(&perf_refused, 1, __ATOMIC_RELAXED);
		else
			member->destroy(member);
	}
	leader->destroy(leader);
}

}  // namespace

// The processors came up together, each saving its FPU state to find the
// MXCSR mask: the shared mask is what all of them report, no less.
KTEST_THREADED(mp_fpu_feature_mask_is_every_processors)
{
	memset(fpu_masks, 0, sizeof(fpu_masks));
	KEXPECT(run_on_every_cpu(read_fpu_mask, 30000));
	u32 all = ~0u;
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			all &= fpu_masks[c];
	KEXPECT(mxcsr_feature_mask == all);
}

// Every processor sends calls to all the others at the same time: each
// call reaches each target exactly once, none is lost on the shared list.
KTEST_THREADED(mp_calls_from_every_processor_reach_every_other)
{
	unsigned n = num_online_cpus();
	if (n < 2)
		KTEST_SKIP("one processor");
	memset(call_hits, 0, sizeof(call_hits));
	KEXPECT(run_on_every_cpu(send_calls, 60000));
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(call_hits[c] == (n - 1) * (unsigned long)kCallRounds);
}

// Every processor prints at the same time: afterwards no text waits in the
// log for a later printk.
KTEST_THREADED(mp_printk_from_every_processor_is_all_written)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	for (int round = 0; round < 5; round++) {
		KEXPECT(run_on_every_cpu(print_lines, 30000));
		// A holder still writing finishes within moments.
		bool out = false;
		for (int i = 0; i < 100 && !out; i++) {
			out = log_written_out();
			if (!out)
				msleep(10);
		}
		KEXPECT(out);
	}
}

// Claims and releases on every processor at once keep the I/O tree whole:
// every claim is in it until released, and none is left behind.
KTEST_THREADED(mp_io_claims_from_every_processor_keep_the_tree)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	io_lost = 0;
	KEXPECT(run_on_every_cpu(claim_and_release, 60000));
	KEXPECT(io_lost == 0);
	for (unsigned c = 0; c < NR_CPUS; c++)
		KEXPECT(io_claims[c].parent == nullptr && !linked_in_io_tree(&io_claims[c]));
}

// Two-event groups validated against the counters on every processor at
// once all fit: no validation sees another's events.
KTEST_THREADED(mp_perf_groups_validated_on_every_processor)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	static perf_event probe;
	probe = perf_event{};
	INIT_LIST_HEAD(&probe.sibling_list);
	probe.group_leader = &probe;
	probe.attr.type = PERF_TYPE_HARDWARE;
	if (IS_ERR_OR_NULL(hw_perf_event_init(&probe)))
		KTEST_SKIP("no hardware counters");
	probe.destroy(&probe);
	perf_refused = 0;
	KEXPECT(run_on_every_cpu(validate_perf_groups, 120000));
	KEXPECT(perf_refused == 0);
}

// The per-processor workers fold the statistics deltas of every processor
// within a few seconds, without any counter passing its threshold.
KTEST_THREADED(mp_vmstat_workers_fold_every_processor)
{
	struct zone *z = nullptr;
	struct zone *zone;
	for_each_populated_zone(zone)
		z = zone;
	KEXPECT(z != nullptr);
	if (!z)
		return;
	long before = (long)atomic64_read(&z->vm_stat[NR_BOUNCE]);
	unsigned n = 0;
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c))
			continue;
		(void)smp_call_function_single(
			(int)c, [](void *zp) { __inc_zone_state((struct zone *)zp, NR_BOUNCE); }, z, 1);
		n++;
	}
	bool folded = false;
	for (int i = 0; i < 500 && !folded; i++) {
		msleep(10);
		folded = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c) && READ_ONCE(z->pageset[c].vm_stat_diff[NR_BOUNCE]))
				folded = false;
	}
	KEXPECT(folded);
	KEXPECT((long)atomic64_read(&z->vm_stat[NR_BOUNCE]) == before + (long)n);
	mod_zone_page_state(z, NR_BOUNCE, -(int)n);
}

// A processor holds the console mutex and is then stopped by the panic of
// another: the panic still gets to the console.
KTEST_THREADED(mp_panic_with_the_console_held_elsewhere)
{
	if (!strstr(saved_command_line, "ktest=mp_panic_with_the_console_held_elsewhere"))
		KTEST_SKIP("ends the run: runs only when named");
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	unsigned me = (unsigned)raw_smp_processor_id();
	unsigned other = 0;
	while (other == me || !cpu_online(other))
		other++;
	mp_job *j = &jobs[other];
	*j = {hold_console, other, 0};
	task_struct *t = kthread_create(job_thread, j, "ktest-hold/%u", other);
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	kthread_bind(t, other);
	jobs_go = 1;
	wake_up_process(t);
	while (!__atomic_load_n(&console_held, __ATOMIC_ACQUIRE))
		msleep(1);
	printk(KERN_INFO "ktest: console mutex held by cpu %u\n", other);
	panic("ktest: console held by cpu %u", other);
}
