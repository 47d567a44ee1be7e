// The services that keep several processors in step, each exercised with
// every online processor taking part: cross-processor calls (to chosen
// subsets, and from all processors at once), TLB shootdown of a kernel
// mapping, stop_machine, RCU with a reader on each processor, and the
// per-CPU and object allocators with objects freed on another processor.
#include "asm/irqflags.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/tlbflush.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/percpu.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/stop_machine.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/vmalloc.h"
#include "vorix/wait.h"

namespace {

// ---- One kernel thread bound to each online processor ----

struct per_cpu_job {
	void (*fn)(unsigned cpu, void *arg);
	void *arg;
	volatile int go;
	int done;	/* threads finished, atomic */
	wait_queue_head_t wq;
};

struct bound_worker {
	per_cpu_job *job;
	unsigned cpu;
	volatile int finished;
};
bound_worker workers[NR_CPUS];

int bound_worker_fn(void *data)
{
	auto *w = (bound_worker *)data;
	per_cpu_job *job = w->job;
	wait_event(job->wq, job->go);
	job->fn(w->cpu, job->arg);
	__atomic_fetch_add(&job->done, 1, __ATOMIC_SEQ_CST);
	w->finished = 1;
	ktest_sleep_until_stopped();
	return 0;
}

// Runs fn(cpu, arg) in a thread bound to each online processor, all
// released at once; false when a thread could not be had or did not
// finish.
bool run_on_every_cpu(void (*fn)(unsigned cpu, void *arg), void *arg)
{
	static per_cpu_job job;
	task_struct *threads[NR_CPUS] = {};
	int started = 0;
	bool ok = true;

	job.fn = fn;
	job.arg = arg;
	job.go = 0;
	job.done = 0;
	init_waitqueue_head(&job.wq);
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c))
			continue;
		workers[c] = {&job, c, 0};
		task_struct *t = kthread_create(bound_worker_fn, &workers[c], "ktest-smp/%u", c);
		if (IS_ERR(t)) {
			ok = false;
			continue;
		}
		kthread_bind(t, c);
		threads[c] = t;
		started++;
		wake_up_process(t);
	}
	job.go = 1;
	smp_mb();
	wake_up_all(&job.wq);
	for (int i = 0; i < 20000 && __atomic_load_n(&job.done, __ATOMIC_SEQ_CST) < started; i++)
		msleep(1);
	if (__atomic_load_n(&job.done, __ATOMIC_SEQ_CST) < started)
		return false;	/* a stuck thread keeps its job: leave it */
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (threads[c])
			(void)kthread_stop(threads[c]);
	return ok;
}

unsigned online_count(void) { return num_online_cpus(); }

// ---- Cross-processor calls ----

unsigned call_hits[NR_CPUS];
void count_call(void *) { __atomic_fetch_add(&call_hits[raw_smp_processor_id()], 1, __ATOMIC_SEQ_CST); }

constexpr int STORM_ROUNDS = 100;

void call_storm(unsigned, void *)
{
	for (int i = 0; i < STORM_ROUNDS; i++)
		(void)smp_call_function(count_call, nullptr, 1);
}

}  // namespace

KTEST_THREADED(smp_cross_calls_reach_exactly_their_targets)
{
	if (online_count() < 2)
		KTEST_SKIP("one processor");

	// Masks as sets of processors: all the others, each other one alone,
	// every second processor, none.
	enum { ALL_OTHERS, ONE, EVERY_SECOND, NONE };
	struct mask_case {
		int kind;
		unsigned which;
	};
	mask_case cases[NR_CPUS + 3];
	int ncases = 0;
	cases[ncases++] = {ALL_OTHERS, 0};
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			cases[ncases++] = {ONE, c};
	cases[ncases++] = {EVERY_SECOND, 0};
	cases[ncases++] = {NONE, 0};

	for (int wait = 1; wait >= 0; wait--) {
		for (int i = 0; i < ncases; i++) {
			cpumask_t mask = CPU_MASK_NONE;
			for (unsigned c = 0; c < NR_CPUS; c++) {
				if (!cpu_online(c))
					continue;
				bool in = cases[i].kind == ALL_OTHERS ||
					  (cases[i].kind == ONE && c == cases[i].which) ||
					  (cases[i].kind == EVERY_SECOND && c % 2 == 0);
				if (in)
					cpumask_set_cpu(c, &mask);
			}
			memset(call_hits, 0, sizeof(call_hits));
			preempt_disable();
			unsigned me = (unsigned)smp_processor_id();
			smp_call_function_many(&mask, count_call, nullptr, wait);
			preempt_enable();
			// Without waiting, the calls still arrive, once each.
			unsigned want = 0;
			for (unsigned c = 0; c < NR_CPUS; c++)
				if (cpumask_test_cpu(c, &mask) && c != me)
					want++;
			for (int spin = 0; spin < 1000; spin++) {
				unsigned got = 0;
				for (unsigned c = 0; c < NR_CPUS; c++)
					got += __atomic_load_n(&call_hits[c], __ATOMIC_SEQ_CST);
				if (got >= want)
					break;
				msleep(1);
			}
			for (unsigned c = 0; c < NR_CPUS; c++) {
				unsigned expect = cpumask_test_cpu(c, &mask) && c != me ? 1 : 0;
				KEXPECT(__atomic_load_n(&call_hits[c], __ATOMIC_SEQ_CST) == expect);
			}
		}
	}

	// Every processor calls all the others at once, many times: each
	// call arrives exactly once, none is lost or run twice.
	memset(call_hits, 0, sizeof(call_hits));
	KEXPECT(run_on_every_cpu(call_storm, nullptr));
	unsigned n = online_count();
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(call_hits[c] == (n - 1) * STORM_ROUNDS);
}

namespace {
volatile u64 *tlb_probe_va;
u64 tlb_seen[NR_CPUS];
void read_probe(void *) { tlb_seen[raw_smp_processor_id()] = *tlb_probe_va; }
}  // namespace

// A kernel mapping changed on one processor, then flushed everywhere:
// every processor reads the new page, none a stale translation of the old.
KTEST_THREADED(smp_tlb_shootdown_drops_stale_kernel_mappings)
{
	if (online_count() < 2)
		KTEST_SKIP("one processor");
	page *pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	KEXPECT(pg[0] && pg[1]);
	if (!pg[0] || !pg[1]) {
		if (pg[0])
			__free_page(pg[0]);
		if (pg[1])
			__free_page(pg[1]);
		return;
	}
	*(u64 *)page_address(pg[0]) = 0x1111111111111111ULL;
	*(u64 *)page_address(pg[1]) = 0x2222222222222222ULL;
	void *va = vmap(&pg[0], 1, VM_MAP, PAGE_KERNEL);
	KEXPECT(va != nullptr);
	if (!va) {
		__free_page(pg[0]);
		__free_page(pg[1]);
		return;
	}
	int level;
	pte_t *pte = lookup_address((unsigned long)va, &level);
	KEXPECT(pte != nullptr);
	tlb_probe_va = (volatile u64 *)va;

	for (int round = 0; pte && round < 4; round++) {
		int from = round % 2, to = 1 - from;
		u64 want_old = *(u64 *)page_address(pg[from]), want_new = *(u64 *)page_address(pg[to]);
		// Every processor caches the translation to the old page.
		memset(tlb_seen, 0, sizeof(tlb_seen));
		KEXPECT(on_each_cpu(read_probe, nullptr, 1) == 0);
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c))
				KEXPECT(tlb_seen[c] == want_old);
		set_pte(pte, pfn_pte(page_to_pfn(pg[to]), PAGE_KERNEL));
		flush_tlb_kernel_range((unsigned long)va, (unsigned long)va + PAGE_SIZE);
		memset(tlb_seen, 0, sizeof(tlb_seen));
		KEXPECT(on_each_cpu(read_probe, nullptr, 1) == 0);
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c))
				KEXPECT(tlb_seen[c] == want_new);
	}
	// Back to the page vmap mapped (four rounds end there), then unmapped.
	vunmap(va);
	__free_page(pg[0]);
	__free_page(pg[1]);
}

namespace {
unsigned long spin_count[NR_CPUS];	/* atomic reads and writes */
volatile int spin_stop;

void spin_worker(unsigned cpu, void *)
{
	while (!spin_stop) {
		unsigned long n = __atomic_load_n(&spin_count[cpu], __ATOMIC_RELAXED) + 1;
		__atomic_store_n(&spin_count[cpu], n, __ATOMIC_RELAXED);
		cpu_relax();
		if ((n & 1023) == 0)
			schedule();	/* a yield point, and a quiescent state */
	}
}

struct stop_report {
	int ran_on;
	bool irqs_off;
	bool others_still;
};

int stopped_fn(void *data)
{
	auto *r = (stop_report *)data;
	unsigned long before[NR_CPUS], after[NR_CPUS];
	r->ran_on = raw_smp_processor_id();
	r->irqs_off = irqs_disabled();
	for (unsigned c = 0; c < NR_CPUS; c++)
		before[c] = __atomic_load_n(&spin_count[c], __ATOMIC_RELAXED);
	mdelay(5);
	for (unsigned c = 0; c < NR_CPUS; c++)
		after[c] = __atomic_load_n(&spin_count[c], __ATOMIC_RELAXED);
	r->others_still = memcmp(before, after, sizeof(before)) == 0;
	return 42;
}

struct stop_round {
	stop_report report;
	int ret;
};

void stop_from_here(unsigned cpu, void *arg)
{
	// Only the first processor's thread stops the machine; the others
	// keep their counters going.
	if (cpu != cpumask_first(cpu_online_mask)) {
		spin_worker(cpu, nullptr);
		return;
	}
	auto *r = (stop_round *)arg;
	// Let every spinner start.
	for (int i = 0; i < 1000; i++) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c) && c != cpu && !__atomic_load_n(&spin_count[c], __ATOMIC_RELAXED))
				all = false;
		if (all)
			break;
		msleep(1);
	}
	r->ret = stop_machine(stopped_fn, &r->report, nullptr);
	// The spinners run again afterwards.
	unsigned long mark[NR_CPUS];
	for (unsigned c = 0; c < NR_CPUS; c++)
		mark[c] = __atomic_load_n(&spin_count[c], __ATOMIC_RELAXED);
	for (int i = 0; i < 1000; i++) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c) && c != cpu && __atomic_load_n(&spin_count[c], __ATOMIC_RELAXED) == mark[c])
				all = false;
		if (all)
			break;
		msleep(1);
	}
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c) && c != cpu && __atomic_load_n(&spin_count[c], __ATOMIC_RELAXED) == mark[c])
			r->ret = -1;
	spin_stop = 1;
}
}  // namespace

// While stop_machine's function runs, with interrupts off, no other
// processor runs anything else; afterwards they all go on.
KTEST_THREADED(smp_stop_machine_holds_every_processor)
{
	if (online_count() < 2)
		KTEST_SKIP("one processor");
	memset(spin_count, 0, sizeof(spin_count));
	spin_stop = 0;
	stop_round r = {{-1, false, false}, 0};
	KEXPECT(run_on_every_cpu(stop_from_here, &r));
	KEXPECT(r.ret == 42);
	KEXPECT(r.report.ran_on >= 0 && cpu_online((unsigned)r.report.ran_on));
	KEXPECT(r.report.irqs_off);
	KEXPECT(r.report.others_still);
}

namespace {
int stop_mask_hits[NR_CPUS];
int count_stop_hit(void *)
{
	unsigned cpu = (unsigned)raw_smp_processor_id();
	__atomic_fetch_add(&stop_mask_hits[cpu], 1, __ATOMIC_RELAXED);
	return irqs_disabled() ? (int)cpu + 1 : -1000;
}
}  // namespace

// Given a mask, stop_machine runs the function once on every processor in
// it, with interrupts off (the others only wait), and answers one of their
// results.
KTEST_THREADED(smp_stop_machine_runs_on_every_processor_of_its_mask)
{
	if (online_count() < 2)
		KTEST_SKIP("one processor");
	// All but the first: the processor a run without a mask would use.
	cpumask_t mask = CPU_MASK_NONE;
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c) && c != cpumask_first(cpu_online_mask))
			cpumask_set_cpu(c, &mask);
	memset(stop_mask_hits, 0, sizeof(stop_mask_hits));
	int ret = stop_machine(count_stop_hit, nullptr, &mask);
	KEXPECT(ret > 0 && cpumask_test_cpu((unsigned)ret - 1, &mask));
	for (unsigned c = 0; c < NR_CPUS; c++)
		KEXPECT(stop_mask_hits[c] == (cpumask_test_cpu(c, &mask) ? 1 : 0));
}

namespace {
constexpr unsigned long RCU_LIVE = 0x1173, RCU_DEAD = 0xdead;
struct rcu_obj {
	volatile unsigned long magic;
	unsigned long gen;
};
rcu_obj *rcu_gp;
volatile int rcu_readers_stop;
int rcu_bad_reads;
unsigned long rcu_reads[NR_CPUS];
rcu_head rcu_heads[NR_CPUS];
int rcu_callbacks_run;

void rcu_cb(rcu_head *) { __atomic_fetch_add(&rcu_callbacks_run, 1, __ATOMIC_SEQ_CST); }

void rcu_reader(unsigned cpu, void *)
{
	do {
		rcu_read_lock();
		rcu_obj *p = rcu_dereference(rcu_gp);
		unsigned long m1 = p->magic;
		for (int i = 0; i < 50; i++)
			cpu_relax();
		unsigned long m2 = p->magic;
		rcu_read_unlock();
		if (m1 != RCU_LIVE || m2 != RCU_LIVE)
			__atomic_fetch_add(&rcu_bad_reads, 1, __ATOMIC_SEQ_CST);
		if ((++rcu_reads[cpu] & 63) == 0)
			schedule();	/* a quiescent state for the writer */
	} while (!rcu_readers_stop);
	// A callback queued on each processor runs once a grace period ends.
	call_rcu(&rcu_heads[cpu], rcu_cb);
}

void rcu_writer_or_reader(unsigned cpu, void *)
{
	if (cpu != cpumask_first(cpu_online_mask)) {
		rcu_reader(cpu, nullptr);
		return;
	}
	for (int round = 0; round < 30; round++) {
		auto *n = (rcu_obj *)kmalloc(sizeof(rcu_obj), GFP_KERNEL);
		if (!n)
			break;
		n->magic = RCU_LIVE;
		n->gen = (unsigned long)round;
		rcu_obj *old = rcu_gp;
		rcu_assign_pointer(rcu_gp, n);
		synchronize_rcu();
		// No reader can still hold it: poison, then free.
		old->magic = RCU_DEAD;
		kfree(old);
	}
	rcu_readers_stop = 1;
	rcu_reader(cpu, nullptr);
}
}  // namespace

// Readers on every processor never see an object that a writer freed
// after synchronize_rcu; a callback queued on each processor runs.
KTEST_THREADED(smp_rcu_readers_on_every_processor)
{
	if (online_count() < 2)
		KTEST_SKIP("one processor");
	auto *first = (rcu_obj *)kmalloc(sizeof(rcu_obj), GFP_KERNEL);
	KEXPECT(first != nullptr);
	if (!first)
		return;
	first->magic = RCU_LIVE;
	first->gen = ~0UL;
	rcu_gp = first;
	rcu_readers_stop = 0;
	rcu_bad_reads = 0;
	rcu_callbacks_run = 0;
	memset(rcu_reads, 0, sizeof(rcu_reads));
	KEXPECT(run_on_every_cpu(rcu_writer_or_reader, nullptr));
	rcu_barrier();
	KEXPECT(rcu_bad_reads == 0);
	KEXPECT(rcu_callbacks_run == (int)online_count());
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpu_online(c))
			KEXPECT(rcu_reads[c] > 0);
	KEXPECT(rcu_gp->gen == 29);
	kfree(rcu_gp);
	rcu_gp = nullptr;
}

namespace {
constexpr int ALLOC_ROUNDS = 40;
constexpr int HANDOFF = 8;
void *handoff[NR_CPUS][HANDOFF];
page *handoff_page[NR_CPUS];
int alloc_failures;
int alloc_corrupt;

unsigned long pattern(unsigned owner, unsigned cpu, int round)
{
	return 0x5a5a000000000000UL | (unsigned long)owner << 32 | (unsigned long)cpu << 16 | (unsigned)round;
}

void alloc_everywhere(unsigned cpu, void *)
{
	for (int round = 0; round < ALLOC_ROUNDS; round++) {
		auto *p = alloc_percpu(unsigned long);
		if (!p) {
			__atomic_fetch_add(&alloc_failures, 1, __ATOMIC_SEQ_CST);
			continue;
		}
		for (unsigned c = 0; c < nr_cpu_ids; c++)
			if (cpu_possible(c))
				*per_cpu_ptr(p, c) = pattern(cpu, c, round);
		for (unsigned c = 0; c < nr_cpu_ids; c++)
			if (cpu_possible(c) && *per_cpu_ptr(p, c) != pattern(cpu, c, round))
				__atomic_fetch_add(&alloc_corrupt, 1, __ATOMIC_SEQ_CST);
		free_percpu(p);
		if ((round & 7) == 0)
			cond_resched();
	}
	// Objects and a page for the next processor to check and free.
	for (int i = 0; i < HANDOFF; i++) {
		auto *o = (unsigned long *)kmalloc(64 << (i % 4), GFP_KERNEL);
		if (o)
			*o = pattern(cpu, cpu, i);
		else
			__atomic_fetch_add(&alloc_failures, 1, __ATOMIC_SEQ_CST);
		handoff[cpu][i] = o;
	}
	page *pg = alloc_pages(GFP_KERNEL, (unsigned)(cpu % 3));
	if (pg)
		*(unsigned long *)page_address(pg) = pattern(cpu, cpu, 99);
	handoff_page[cpu] = pg;
}

void free_from_neighbour(unsigned cpu, void *)
{
	unsigned from = cpu;
	// The previous online processor's objects, round the ring.
	do
		from = (from + NR_CPUS - 1) % NR_CPUS;
	while (!cpu_online(from));
	for (int i = 0; i < HANDOFF; i++) {
		auto *o = (unsigned long *)handoff[from][i];
		if (!o)
			continue;
		if (*o != pattern(from, from, i))
			__atomic_fetch_add(&alloc_corrupt, 1, __ATOMIC_SEQ_CST);
		kfree(o);
		handoff[from][i] = nullptr;
	}
	if (page *pg = handoff_page[from]) {
		if (*(unsigned long *)page_address(pg) != pattern(from, from, 99))
			__atomic_fetch_add(&alloc_corrupt, 1, __ATOMIC_SEQ_CST);
		__free_pages(pg, from % 3);
		handoff_page[from] = nullptr;
	}
}
}  // namespace

// Every processor allocates per-CPU areas, objects and pages at once;
// what one allocates another checks and frees.
KTEST_THREADED(smp_percpu_allocators_from_every_processor)
{
	if (online_count() < 2)
		KTEST_SKIP("one processor");
	alloc_failures = 0;
	alloc_corrupt = 0;
	memset(handoff, 0, sizeof(handoff));
	memset(handoff_page, 0, sizeof(handoff_page));
	KEXPECT(run_on_every_cpu(alloc_everywhere, nullptr));
	KEXPECT(run_on_every_cpu(free_from_neighbour, nullptr));
	KEXPECT(alloc_failures == 0);
	KEXPECT(alloc_corrupt == 0);
	for (unsigned c = 0; c < NR_CPUS; c++) {
		KEXPECT(handoff_page[c] == nullptr);
		for (int i = 0; i < HANDOFF; i++)
			KEXPECT(handoff[c][i] == nullptr);
	}
}
