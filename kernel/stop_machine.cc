// Stop-machine: runs a function on one processor (or a set) while every
// other online processor spins with interrupts disabled. Each processor's
// "kstop" worker walks the same states; the last to acknowledge a state
// moves all of them to the next.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/atomic.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/stop_machine.h"
#include "vorix/workqueue.h"

// Holds the online processors in step while a function runs. __stop_machine fills the shared
// active and idle records, publishes the first state and queues stop_cpu on each online processor;
// the workers then move state along through the acknowledgement count, and the final flush makes
// active.fnret ready to read. Creation and destruction are counted under setup_lock, so
// overlapping users share one workqueue, while lock lets one run at a time use the shared records.
enum stopmachine_state {
	STOPMACHINE_NONE,
	STOPMACHINE_PREPARE,
	STOPMACHINE_DISABLE_IRQ,
	STOPMACHINE_RUN,
	STOPMACHINE_EXIT,
};

struct stop_machine_data {
	int (*fn)(void *);
	void *data;
	int fnret;
};

static int state;
static unsigned int num_threads;
static atomic_t thread_ack;
static DEFINE_MUTEX(lock);
static DEFINE_MUTEX(startup_lock);
static DEFINE_MUTEX(setup_lock);
static int refcount;
static workqueue *stop_machine_wq;
static stop_machine_data active, idle;
static const cpumask *active_cpus;
static work_item *stop_machine_work;

static void set_state(int newstate)
{
	// The count must be reset before the new state can be seen, hence the barrier: a worker that
	// saw the state first would decrement the old count. With four workers, each state takes four
	// decrements.
	atomic_set(&thread_ack, (int)num_threads);
	smp_wmb();
	WRITE_ONCE(state, newstate);
}

static void ack_state(void)
{
	// Acknowledging EXIT also steps state, to a value past the enum. No worker acts on it, since
	// all have already recorded EXIT in curstate and leave the loop.
	if (atomic_dec_and_test(&thread_ack))
		set_state(state + 1);
}

static unsigned first_online_cpu(void)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			return cpu;
	return 0;
}

// The per-processor part, in this processor's "kstop" worker.
static void stop_cpu(work_item *)
{
	int curstate = STOPMACHINE_NONE;
	stop_machine_data *smdata = &idle;
	unsigned cpu = (unsigned)smp_processor_id();

	// Nobody starts before every item is queued.
	mutex_lock(&startup_lock);
	mutex_unlock(&startup_lock);

	// Without a mask the first online processor alone runs fn; with one, each online processor in
	// it does, all in the same state.
	if (!active_cpus) {
		if (cpu == first_online_cpu())
			smdata = &active;
	} else if (cpumask_test_cpu(cpu, active_cpus)) {
		smdata = &active;
	}

	do {
		cpu_relax();
		int s = READ_ONCE(state);
		if (s != curstate) {
			curstate = s;
			switch (curstate) {
			case STOPMACHINE_DISABLE_IRQ:
				local_irq_disable();
				break;
			case STOPMACHINE_RUN: {
				int err = smdata->fn(smdata->data);
				// Several workers may share active, so zero is not stored: a success must not hide
				// another processor's error.
				if (err)
					smdata->fnret = err;
				break;
			}
			default:
				break;
			}
			ack_state();
		}
	} while (curstate != STOPMACHINE_EXIT);

	local_irq_enable();
}

static int chill(void *) { return 0; }

extern "C" {
int stop_machine_create(void)
{
	mutex_lock(&setup_lock);
	if (refcount)
		goto done;
	stop_machine_wq = create_rt_workqueue("kstop");
	if (!stop_machine_wq)
		goto err_out;
	stop_machine_work = (work_item *)kzalloc(sizeof(work_item) * NR_CPUS, GFP_KERNEL);
	if (!stop_machine_work)
		goto err_out;
done:
	refcount++;
	mutex_unlock(&setup_lock);
	return 0;

err_out:
	if (stop_machine_wq)
		destroy_workqueue(stop_machine_wq);
	stop_machine_wq = nullptr;
	mutex_unlock(&setup_lock);
	return -ENOMEM;
}

void stop_machine_destroy(void)
{
	mutex_lock(&setup_lock);
	refcount--;
	if (refcount)
		goto done;
	destroy_workqueue(stop_machine_wq);
	stop_machine_wq = nullptr;
	kfree(stop_machine_work);
	stop_machine_work = nullptr;
done:
	mutex_unlock(&setup_lock);
}

// The caller must keep the set of online processors fixed, as stop_machine does: with fewer
// workers than num_threads the states would never advance.
int __stop_machine(int (*fn)(void *), void *data, const cpumask *cpus)
{
	mutex_lock(&lock);
	num_threads = num_online_cpus();
	active_cpus = cpus;
	active.fn = fn;
	active.data = data;
	active.fnret = 0;
	idle.fn = chill;
	idle.data = nullptr;
	idle.fnret = 0;

	set_state(STOPMACHINE_PREPARE);

	mutex_lock(&startup_lock);
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		work_item *sm_work = &stop_machine_work[cpu];
		INIT_WORK(sm_work, stop_cpu);
		(void)queue_work_on((int)cpu, stop_machine_wq, sm_work);
	}
	mutex_unlock(&startup_lock);

	flush_workqueue(stop_machine_wq);
	int ret = active.fnret;
	mutex_unlock(&lock);
	return ret;
}

int stop_machine(int (*fn)(void *), void *data, const cpumask *cpus)
{
	int ret = stop_machine_create();
	if (ret)
		return ret;
	get_online_cpus();
	ret = __stop_machine(fn, data, cpus);
	put_online_cpus();
	stop_machine_destroy();
	return ret;
}
}
