// Costs of keeping processors in step, with four online: a cross-processor
// call round trip, a TLB shootdown of every other processor, and the same
// kernel-thread work done by four threads on one processor and on four.
// Under the emulator one processor runs at a time, so the last pair shows
// what spreading work costs in instructions, not a speed-up.
#include "asm/tlbflush.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"

extern "C" void flush_tlb_others_ipi(const cpumask *mask, mm_struct *mm, unsigned long va);

static void nothing(void *) {}

static int other_cpu(int me)
{
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if (cpu_online(c) && (int)c != me)
			return (int)c;
	return me;
}

KBENCH_4_CPUS(smp_ipi_round_trip, 2000)
{
	preempt_disable();
	int target = other_cpu(smp_processor_id());
	for (unsigned long i = 0; i < __iterations; i++)
		(void)smp_call_function_single(target, nothing, nullptr, 1);
	preempt_enable();
}

KBENCH_4_CPUS(smp_tlb_shootdown, 2000)
{
	preempt_disable();
	cpumask_t others = CPU_MASK_NONE;
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if (cpu_online(c) && (int)c != smp_processor_id())
			cpumask_set_cpu(c, &others);
	for (unsigned long i = 0; i < __iterations; i++)
		flush_tlb_others_ipi(&others, current->active_mm, PAGE_OFFSET);
	preempt_enable();
}

// ---- The same work on one processor and on four ----

namespace {
constexpr int WORKERS = 4;
struct work_share {
	unsigned long units;
	unsigned long sum;
	completion *all_done;
	int *left;
};
work_share shares[WORKERS];

// One unit: an object allocated, filled, summed and freed.
int worker(void *data)
{
	auto *w = (work_share *)data;
	for (unsigned long i = 0; i < w->units; i++) {
		auto *p = (unsigned long *)kmalloc(128, GFP_KERNEL);
		if (!p)
			continue;
		for (int k = 0; k < 16; k++)
			p[k] = i * 31 + (unsigned long)k;
		for (int k = 0; k < 16; k++)
			w->sum += p[k];
		kfree(p);
	}
	if (__atomic_sub_fetch(w->left, 1, __ATOMIC_SEQ_CST) == 0)
		complete(w->all_done);
	ktest_sleep_until_stopped();
	return 0;
}

// Four threads share the units; spread puts thread i on the i-th online
// processor, otherwise all on the first.
void run_workers(unsigned long units, bool spread)
{
	completion done;
	int left = WORKERS;
	task_struct *t[WORKERS] = {};
	unsigned cpus[WORKERS];
	unsigned n = 0;
	init_completion(&done);
	for (unsigned c = 0; c < nr_cpu_ids && n < WORKERS; c++)
		if (cpu_online(c))
			cpus[n++] = c;
	for (int i = 0; i < WORKERS; i++) {
		shares[i] = {units / WORKERS, 0, &done, &left};
		t[i] = kthread_create(worker, &shares[i], "kbench-work/%d", i);
		if (IS_ERR(t[i])) {
			t[i] = nullptr;
			if (__atomic_sub_fetch(&left, 1, __ATOMIC_SEQ_CST) == 0)
				complete(&done);
			continue;
		}
		kthread_bind(t[i], spread ? cpus[i % n] : cpus[0]);
	}
	for (int i = 0; i < WORKERS; i++)
		if (t[i])
			wake_up_process(t[i]);
	wait_for_completion(&done);
	for (int i = 0; i < WORKERS; i++)
		if (t[i])
			(void)kthread_stop(t[i]);
}
}  // namespace

KBENCH_4_CPUS(kthread_work_1cpu, 40000) { run_workers(__iterations, false); }
KBENCH_4_CPUS(kthread_work_4cpu, 40000) { run_workers(__iterations, true); }
