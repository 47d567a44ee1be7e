// Cross-processor function calls. A call to one processor queues a record
// on that processor's queue (the interrupt is sent only when the queue was
// empty); a call to several puts the sender's shared record on a global
// list that every target walks without the lock. The locked bit of a
// record keeps it in use until its target(s) ran it.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/rculist.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

struct call_single_queue {
	spinlock_t lock;
	list_head list __guarded_by(lock);
};

struct call_function_data {
	call_request call;
	atomic_t remaining;	/* targets that have not run it yet */
	cpumask_t targets;	/* the processors that still have to */
};

static call_single_queue call_single_queues[NR_CPUS];
static call_request csd_data[NR_CPUS];
static call_function_data cfd_data[NR_CPUS];

static struct {
	list_head queue;
	spinlock_t lock;
} call_function = {LIST_HEAD_INIT(call_function.queue), __RAW_SPIN_LOCK_UNLOCKED};

extern "C" {
extern int oops_in_progress;
// The architecture's interrupt senders.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const cpumask *mask);
}

static void csd_lock_wait(call_request *data)
{
	while (READ_ONCE(data->flags) & CSD_FLAG_LOCK)
		cpu_relax();
}

// Waits out a previous asynchronous use of the record.
static void csd_lock(call_request *data)
{
	csd_lock_wait(data);
	data->flags = CSD_FLAG_LOCK;
	smp_mb();
}

static void csd_unlock(call_request *data)
{
	WARN_ON_AT(!(data->flags & CSD_FLAG_LOCK), "kernel/smp", 122);
	smp_mb();
	WRITE_ONCE(data->flags, (u16)(data->flags & ~CSD_FLAG_LOCK));
}

static void generic_exec_single(int cpu, call_request *data, int wait)
{
	call_single_queue *q = &call_single_queues[cpu];
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	bool ipi = list_empty(&q->list);
	list_add_tail(&data->list, &q->list);
	spin_unlock_irqrestore(&q->lock, flags);

	// An empty queue means the target is not about to look at it.
	if (ipi)
		arch_send_call_function_single_ipi(cpu);
	if (wait)
		csd_lock_wait(data);
}

// The walkers run without the lock: a record is published with release
// order after everything in it, and read with acquire order. A removed
// record keeps its next link for a walker standing on it.
static list_head *next_call(list_head *pos) { return __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE); }

extern "C" {
void generic_smp_call_function_interrupt(void)
{
	int cpu = smp_processor_id();

	WARN_ON_ONCE_AT(!cpu_online((unsigned)cpu), "kernel/smp", 179);
	smp_mb();
	for (list_head *pos = next_call(&call_function.queue); pos != &call_function.queue;
	     pos = next_call(pos)) {
		call_function_data *data = container_of(pos, call_function_data, call.list);

		if (!cpumask_test_cpu((unsigned)cpu, &data->targets))
			continue;
		if (atomic_read(&data->remaining) == 0)
			continue;
		if (!test_and_clear_bit(cpu, cpumask_bits(&data->targets)))
			continue;

		data->call.func(data->call.info);

		int refs = atomic_dec_return(&data->remaining);
		WARN_ON_AT(refs < 0, "kernel/smp", 220);
		if (refs)
			continue;
		WARN_ON_AT(!cpumask_empty(&data->targets), "kernel/smp", 222);
		spin_lock(&call_function.lock);
		list_del_rcu(&data->call.list);
		spin_unlock(&call_function.lock);
		csd_unlock(&data->call);
	}
}

void generic_smp_call_function_single_interrupt(void)
{
	call_single_queue *q = &call_single_queues[smp_processor_id()];
	LIST_HEAD(list);

	WARN_ON_ONCE_AT(!cpu_online((unsigned)smp_processor_id()), "kernel/smp", 250);
	spin_lock(&q->lock);
	list_splice_init(&q->list, &list);
	spin_unlock(&q->lock);

	while (!list_empty(&list)) {
		call_request *data = list_first_entry(&list, call_request, list);
		list_del(&data->list);
		// A waiting sender's on-stack record may be gone once it is
		// unlocked: nothing of it is read afterwards.
		u16 data_flags = data->flags;
		data->func(data->info);
		if (data_flags & CSD_FLAG_LOCK)
			csd_unlock(data);
	}
}

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	call_request d = {};
	unsigned long flags;
	int this_cpu = smp_processor_id();
	int err = 0;

	WARN_ON_ONCE_AT(cpu_online((unsigned)this_cpu) && irqs_disabled() && !oops_in_progress, "kernel/smp",
			314);
	if (cpu == this_cpu) {
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	} else if ((unsigned)cpu < nr_cpu_ids && cpu_online((unsigned)cpu)) {
		call_request *data = wait ? &d : &csd_data[this_cpu];
		csd_lock(data);
		data->func = func;
		data->info = info;
		generic_exec_single(cpu, data, wait);
	} else {
		err = -ENXIO;
	}
	return err;
}

void __smp_call_function_single(int cpu, call_request *data, int wait)
{
	csd_lock(data);
	WARN_ON_ONCE_AT(wait && irqs_disabled() && cpu_online((unsigned)smp_processor_id()) && !oops_in_progress,
			"kernel/smp", 364);
	generic_exec_single(cpu, data, wait);
}

void smp_call_function_many(const cpumask *mask, void (*func)(void *info), void *info, bool wait)
{
	unsigned long flags;
	int cpu = smp_processor_id();

	WARN_ON_ONCE_AT(cpu_online((unsigned)cpu) && irqs_disabled() && !oops_in_progress, "kernel/smp", 399);

	int first = -1, second = -1;
	for (unsigned c = 0; c < nr_cpu_ids && second < 0; c++) {
		if ((int)c == cpu || !cpumask_test_cpu(c, mask) || !cpu_online(c))
			continue;
		if (first < 0)
			first = (int)c;
		else
			second = (int)c;
	}
	if (first < 0)
		return;
	if (second < 0) {
		(void)smp_call_function_single(first, func, info, wait);
		return;
	}

	call_function_data *data = &cfd_data[cpu];
	csd_lock(&data->call);
	if (unlikely(atomic_read(&data->remaining) || !cpumask_empty(&data->targets)))
		BUG_AT("kernel/smp", 425);

	data->call.func = func;
	data->call.info = info;
	cpumask_clear(&data->targets);
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if ((int)c != cpu && cpumask_test_cpu(c, mask) && cpu_online(c))
			cpumask_set_cpu(c, &data->targets);
	int refs = cpumask_weight(&data->targets);
	// The mask may have lost its processors meanwhile.
	if (unlikely(!refs)) {
		csd_unlock(&data->call);
		return;
	}

	spin_lock_irqsave(&call_function.lock, flags);
	atomic_set(&data->remaining, refs);
	list_add_rcu(&data->call.list, &call_function.queue);
	spin_unlock_irqrestore(&call_function.lock, flags);

	smp_mb();
	arch_send_call_function_ipi_mask(&data->targets);
	if (wait)
		csd_lock_wait(&data->call);
}

int smp_call_function(void (*func)(void *info), void *info, int wait)
{
	cpumask_t online = CPU_MASK_NONE;

	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if (cpu_online(c))
			cpumask_set_cpu(c, &online);
	smp_call_function_many(&online, func, info, wait);
	return 0;
}

void ipi_call_lock(void) __acquires(call_function.lock) { spin_lock(&call_function.lock); }
void ipi_call_unlock(void) __releases(call_function.lock) { spin_unlock(&call_function.lock); }
void ipi_call_lock_irq(void) __acquires(call_function.lock) { spin_lock_irq(&call_function.lock); }
void ipi_call_unlock_irq(void) __releases(call_function.lock) { spin_unlock_irq(&call_function.lock); }
}

static int hotplug_cfd(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	if (action == CPU_UP_PREPARE || action == CPU_UP_PREPARE_FROZEN)
		cpumask_clear(&cfd_data[cpu].targets);
	return NOTIFY_OK;
}

static notifier_block hotplug_cfd_notifier = {
	.notifier_call = hotplug_cfd,
	.next = nullptr,
	.priority = 0,
};

// Before any other processor runs: no queue is shared yet.
extern "C" int __init init_call_single_data(void) __no_lock_analysis
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		INIT_LIST_HEAD(&call_single_queues[cpu].list);
		spin_lock_init(&call_single_queues[cpu].lock);
	}
	hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	(void)register_cpu_notifier(&hotplug_cfd_notifier);
	return 0;
}
early_initcall(init_call_single_data);
