// Per-CPU counters. Deltas are changed only by their own processor with
// preemption off; the total only under the counter's lock.
#include "vorix/percpu_counter.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Adds gather in a small per-processor delta and move to the shared total once they reach a batch,
// so the lock is seldom needed but the total alone is approximate. Summing adds the online deltas
// under the lock for a closer value. Initialised counters sit on a mutex-guarded list, which the
// hotplug callback walks to fold a dead processor's delta into each total.
static LIST_HEAD(percpu_counters);
static DEFINE_MUTEX(percpu_counters_lock);

extern "C" {

int percpu_counter_batch = 32;

void percpu_counter_set(percpu_counter *fbc, s64 amount)
{
	spin_lock(&fbc->lock);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_possible(cpu))
			*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	spin_unlock(&fbc->lock);
}

void __percpu_counter_add(percpu_counter *fbc, s64 amount, s32 batch)
{
	preempt_disable();
	s32 *pcount = per_cpu_ptr(fbc->counters, smp_processor_id());
	s64 count = *pcount + amount;
	// With batch 32 and a delta of 30, adding 1 stores 31, while adding 2 moves all 32 to the
	// total. Anything below the batch fits the s32 delta.
	if (count >= batch || count <= -batch) {
		spin_lock(&fbc->lock);
		fbc->count += count;
		*pcount = 0;
		spin_unlock(&fbc->lock);
	} else {
		*pcount = (s32)count;
	}
	preempt_enable();
}

s64 __percpu_counter_sum(percpu_counter *fbc)
{
	spin_lock(&fbc->lock);
	s64 ret = fbc->count;
	// Offline processors can be skipped because their deltas are folded into count when they die.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			ret += *per_cpu_ptr(fbc->counters, cpu);
	spin_unlock(&fbc->lock);
	return ret;
}

} // extern "C"

// Before the counter is on the list no one else reaches it.
static void percpu_counter_set_up(percpu_counter *fbc, s64 amount) __no_lock_analysis
{
	spin_lock_init(&fbc->lock);
	fbc->count = amount;
}

extern "C" {

int __percpu_counter_init(percpu_counter *fbc, s64 amount, void *)
{
	percpu_counter_set_up(fbc, amount);
	fbc->counters = alloc_percpu(s32);
	if (!fbc->counters)
		return -ENOMEM;
	mutex_lock(&percpu_counters_lock);
	// Listed only once the deltas exist, since the fold dereferences them for every counter it
	// finds.
	list_add(&fbc->list, &percpu_counters);
	mutex_unlock(&percpu_counters_lock);
	return 0;
}

void percpu_counter_destroy(percpu_counter *fbc)
{
	// Null after a failed init or an earlier destroy; such a counter is not on the list.
	if (!fbc->counters)
		return;
	mutex_lock(&percpu_counters_lock);
	// Unlink before freeing, or a concurrent fold could touch freed deltas.
	list_del(&fbc->list);
	mutex_unlock(&percpu_counters_lock);
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

static void percpu_counter_fold_cpu(unsigned int cpu)
{
	mutex_lock(&percpu_counters_lock);
	percpu_counter *fbc;
	list_for_each_entry(fbc, &percpu_counters, list) {
		unsigned long flags;
		spin_lock_irqsave(&fbc->lock, flags);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		spin_unlock_irqrestore(&fbc->lock, flags);
	}
	mutex_unlock(&percpu_counters_lock);
}

} // extern "C"

static void compute_batch_value(void)
{
	int nr = (int)num_online_cpus();
	// Twenty online processors give 40; four keep the floor of 32.
	percpu_counter_batch = 2 * nr > 32 ? 2 * nr : 32;
}

static int percpu_counter_hotcpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	compute_batch_value();
	if (action == CPU_DEAD)
		percpu_counter_fold_cpu((unsigned int)(unsigned long)hcpu);
	return NOTIFY_OK;
}

static notifier_block percpu_counter_nb = {
	.notifier_call = percpu_counter_hotcpu_callback,
};

static int __init percpu_counter_startup(void)
{
	compute_batch_value();
	return register_cpu_notifier(&percpu_counter_nb);
}
device_initcall(percpu_counter_startup);
