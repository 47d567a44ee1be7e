// Processor hot-plug: the four processor sets, the hot-plug lock that holds
// off removal while code walks the online set, the notifier chain that
// tells every interested part about each step, and bringing a processor
// up and taking one down again.
#include "vorix/export.h"
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/stop_machine.h"

// Each processor set is one word changed by atomic bit operations, and cpu_up and cpu_down move a
// processor through them. Both take cpu_add_remove_lock, which admits one operation at a time and
// also guards the notifier chain. Inside it, cpu_hotplug_begin waits until the readers counted by
// get_online_cpus have left. A callback can refuse a preparation step, and those that had already
// agreed are then told of the failure. Removal runs its decisive step with the whole machine
// stopped and waits for the processor to go idle before declaring it dead.
extern "C" void sched_idle_next(void);


static unsigned long cpu_possible_bits, cpu_present_bits, cpu_online_bits, cpu_active_bits;
// The public masks below are casts of these words, which holds only while a cpumask is exactly one
// long; NR_CPUS therefore cannot exceed 64.
static_assert(sizeof(cpumask) == sizeof(unsigned long));

extern "C" {
const cpumask *const cpu_possible_mask = (const cpumask *)&cpu_possible_bits;
const cpumask *const cpu_present_mask = (const cpumask *)&cpu_present_bits;
const cpumask *const cpu_online_mask = (const cpumask *)&cpu_online_bits;
const cpumask *const cpu_active_mask = (const cpumask *)&cpu_active_bits;

// An id at or past NR_CPUS reads as not in the set, and the bound keeps the shift within the word.
bool cpu_possible(unsigned cpu) { return cpu < NR_CPUS && ((READ_ONCE(cpu_possible_bits) >> cpu) & 1); }
bool cpu_present(unsigned cpu) { return cpu < NR_CPUS && ((READ_ONCE(cpu_present_bits) >> cpu) & 1); }
bool cpu_online(unsigned cpu) { return cpu < NR_CPUS && ((READ_ONCE(cpu_online_bits) >> cpu) & 1); }
bool cpu_active(unsigned cpu) { return cpu < NR_CPUS && ((READ_ONCE(cpu_active_bits) >> cpu) & 1); }
unsigned num_online_cpus(void) { return (unsigned)__builtin_popcountl(READ_ONCE(cpu_online_bits)); }
}

static void change_bit_to(unsigned long *word, unsigned cpu, bool on)
{
	if (cpu >= NR_CPUS)
		return;
	// Atomic updates keep two processors that change different bits of one word from losing each
	// other's change.
	if (on)
		__atomic_fetch_or(word, 1UL << cpu, __ATOMIC_SEQ_CST);
	else
		__atomic_fetch_and(word, ~(1UL << cpu), __ATOMIC_SEQ_CST);
}

extern "C" {
void set_cpu_possible(unsigned cpu, bool on) { change_bit_to(&cpu_possible_bits, cpu, on); }
void set_cpu_present(unsigned cpu, bool on) { change_bit_to(&cpu_present_bits, cpu, on); }
void set_cpu_online(unsigned cpu, bool on) { change_bit_to(&cpu_online_bits, cpu, on); }
void set_cpu_active(unsigned cpu, bool on) { change_bit_to(&cpu_active_bits, cpu, on); }
// Replaces the whole set with a plain store, so a bit change made at the same moment could be
// lost.
void init_cpu_possible(const cpumask *src) { WRITE_ONCE(cpu_possible_bits, cpumask_bits(src)[0]); }
void init_cpu_present(const cpumask *src) { WRITE_ONCE(cpu_present_bits, cpumask_bits(src)[0]); }
void init_cpu_online(const cpumask *src) { WRITE_ONCE(cpu_online_bits, cpumask_bits(src)[0]); }

void boot_cpu_init(void)
{
	// The running processor is already up without having passed through cpu_up, so it is entered
	// in all four sets here.
	unsigned cpu = (unsigned)smp_processor_id();
	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
}
}

// ---- Locks ----

static DEFINE_MUTEX(cpu_add_remove_lock);
static RAW_NOTIFIER_HEAD(cpu_chain);

static struct {
	task_struct *writer_task;
	mutex hotplug_mutex;
	int reader_count;
} cpu_hotplug = {nullptr, __MUTEX_INITIALIZER(cpu_hotplug.hotplug_mutex), 0};

extern "C" void get_online_cpus(void)
{
	might_sleep();
	// The writer already holds hotplug_mutex, so a callback running in its task would deadlock
	// below. The unlocked test is enough, because only a task itself stores its own pointer here.
	if (cpu_hotplug.writer_task == current)
		return;
	mutex_lock(&cpu_hotplug.hotplug_mutex);
	// The mutex covers just the increment. It is the count that holds off a writer, so readers can
	// overlap and sleep.
	cpu_hotplug.reader_count++;
	mutex_unlock(&cpu_hotplug.hotplug_mutex);
}

extern "C" void put_online_cpus(void)
{
	if (cpu_hotplug.writer_task == current)
		return;
	mutex_lock(&cpu_hotplug.hotplug_mutex);
	if (!--cpu_hotplug.reader_count && cpu_hotplug.writer_task)
		wake_up_process(cpu_hotplug.writer_task);
	mutex_unlock(&cpu_hotplug.hotplug_mutex);
}

extern "C" void cpu_maps_update_begin(void) __acquires(cpu_add_remove_lock) { mutex_lock(&cpu_add_remove_lock); }
extern "C" void cpu_maps_update_done(void) __releases(cpu_add_remove_lock) { mutex_unlock(&cpu_add_remove_lock); }

// The writer keeps hotplug_mutex for the whole operation, so new readers
// queue behind it.
static void cpu_hotplug_begin(void) __acquires(cpu_hotplug.hotplug_mutex)
{
	// Stored before waiting, so that the last reader knows whom to wake. One pointer is enough
	// because cpu_add_remove_lock admits a single writer.
	cpu_hotplug.writer_task = current;
	for (;;) {
		mutex_lock(&cpu_hotplug.hotplug_mutex);
		if (!cpu_hotplug.reader_count)
			break;
		// The state is set before the mutex is released. The last reader needs that mutex to send
		// its wake-up, so the wake-up comes after this store and makes the task runnable again; in
		// the other order it could be lost.
		__set_current_state(TASK_UNINTERRUPTIBLE);
		mutex_unlock(&cpu_hotplug.hotplug_mutex);
		schedule();
	}
}

static void cpu_hotplug_done(void) __releases(cpu_hotplug.hotplug_mutex)
{
	cpu_hotplug.writer_task = nullptr;
	mutex_unlock(&cpu_hotplug.hotplug_mutex);
}

// ---- The chain ----

extern "C" int register_cpu_notifier(notifier_block *nb)
{
	// The same lock is held throughout cpu_up and cpu_down, so the chain cannot change during
	// their walks. A callback they run must not register or unregister, as it would wait for its
	// own task.
	cpu_maps_update_begin();
	int ret = raw_notifier_chain_register(&cpu_chain, nb);
	cpu_maps_update_done();
	return ret;
}

extern "C" void unregister_cpu_notifier(notifier_block *nb)
{
	cpu_maps_update_begin();
	(void)raw_notifier_chain_unregister(&cpu_chain, nb);
	cpu_maps_update_done();
}

static int cpu_notify(unsigned long event, unsigned int cpu, int nr_to_call = -1, int *nr_calls = nullptr)
{
	// An nr_to_call of -1 walks the whole chain. nr_calls, when given, receives the number of
	// callbacks run, including one that refused.
	return __raw_notifier_call_chain(&cpu_chain, event, (void *)(unsigned long)cpu, nr_to_call, nr_calls);
}

extern "C" void notify_cpu_starting(unsigned int cpu) { (void)cpu_notify(CPU_STARTING, cpu); }

// ---- Up ----

static int _cpu_up(unsigned int cpu, int tasks_frozen)
{
	unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
	int nr_calls = 0;
	int ret;

	if (cpu_online(cpu) || !cpu_present(cpu))
		return -EINVAL;

	cpu_hotplug_begin();
	ret = cpu_notify(CPU_UP_PREPARE | mod, cpu, -1, &nr_calls);
	if (ret == NOTIFY_BAD) {
		// The refusing callback is counted too. If the third one refuses, nr_calls drops from 3 to
		// 2 and only the two that agreed hear CPU_UP_CANCELED.
		nr_calls--;
		printk("%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
		ret = -EINVAL;
		goto out_notify;
	}
	ret = __cpu_up(cpu);
	// Every callback had agreed by now, so the cancellation uses the full count.
	if (ret)
		goto out_notify;
	BUG_ON(!cpu_online(cpu));
	set_cpu_active(cpu, true);
	(void)cpu_notify(CPU_ONLINE | mod, cpu);
	goto out;

out_notify:
	(void)cpu_notify(CPU_UP_CANCELED | mod, cpu, nr_calls, nullptr);
out:
	cpu_hotplug_done();
	return ret;
}

extern "C" int cpu_up(unsigned int cpu)
{
	if (!cpu_possible(cpu)) {
		printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		printk(KERN_ERR "please check additional_cpus= boot parameter\n");
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err = _cpu_up(cpu, 0);
	cpu_maps_update_done();
	return err;
}


// ---- Down ----

struct take_cpu_down_param {
	unsigned long mod;
	unsigned int cpu;
};

// On the dying processor, with every other one stopped.
static int take_cpu_down(void *data)
{
	auto *param = (take_cpu_down_param *)data;
	int err = __cpu_disable();
	if (err < 0)
		return err;
	// The processor is already disabled, so a refusal can no longer be honoured and is treated as
	// a bug.
	if (cpu_notify(CPU_DYING | param->mod, param->cpu) == NOTIFY_BAD)
		BUG();
	sched_idle_next();
	return 0;
}

static void report_stranded_tasks(unsigned int cpu)
{
	task_struct *p;
	write_lock_irq(&tasklist_lock);
	for_each_process(p) {
		// Tasks that have used no processor time are passed over. The rest are only reported, not
		// moved.
		if (task_cpu(p) != (int)cpu || (!p->utime && !p->stime))
			continue;
		printk(KERN_WARNING "Task %s (pid = %d) is on cpu %d\t\t\t\t(state = %ld, flags = %x) \n", p->comm,
		       task_pid_nr(p), cpu, p->state, p->flags);
	}
	write_unlock_irq(&tasklist_lock);
}

static int _cpu_down(unsigned int cpu, int tasks_frozen)
{
	unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
	take_cpu_down_param tcd = {mod, cpu};
	cpumask_t old_allowed, one;
	int nr_calls = 0;
	int err;

	// The last online processor cannot be removed; cpu_add_remove_lock keeps the count from
	// changing after the test.
	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_online(cpu))
		return -EINVAL;

	cpu_hotplug_begin();
	err = cpu_notify(CPU_DOWN_PREPARE | mod, cpu, -1, &nr_calls);
	if (err == NOTIFY_BAD) {
		set_cpu_active(cpu, true);
		// As in _cpu_up, the callback that refused is left out of the failure notice.
		nr_calls--;
		(void)cpu_notify(CPU_DOWN_FAILED | mod, cpu, nr_calls, nullptr);
		printk("%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
		err = -EINVAL;
		goto out_release;
	}

	// The caller must not run on the processor it takes away.
	cpumask_copy(&old_allowed, &current->cpus_allowed);
	(void)set_cpus_allowed_ptr(current, cpu_active_mask);

	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	err = __stop_machine(take_cpu_down, &tcd, &one);
	if (err) {
		set_cpu_active(cpu, true);
		// All callbacks had accepted CPU_DOWN_PREPARE, so the whole chain is told this time.
		if (cpu_notify(CPU_DOWN_FAILED | mod, cpu) == NOTIFY_BAD)
			BUG();
		goto out_allowed;
	}
	BUG_ON(cpu_online(cpu));

	// It ends in its idle task, which stops it for good.
	while (!idle_cpu((int)cpu))
		yield();

	__cpu_die(cpu);
	if (cpu_notify(CPU_DEAD | mod, cpu) == NOTIFY_BAD)
		BUG();
	report_stranded_tasks(cpu);

out_allowed:
	(void)set_cpus_allowed_ptr(current, &old_allowed);
out_release:
	cpu_hotplug_done();
	// Sent after the hot-plug mutex is dropped, so a callback may wait for work that itself calls
	// get_online_cpus. cpu_add_remove_lock is still held.
	if (!err && cpu_notify(CPU_POST_DEAD | mod, cpu) == NOTIFY_BAD)
		BUG();
	return err;
}

extern "C" int cpu_down(unsigned int cpu)
{
	// Set up before any lock is taken or set changed, so a failure here leaves nothing to undo.
	int err = stop_machine_create();
	if (err)
		return err;
	cpu_maps_update_begin();
	set_cpu_active(cpu, false);
	// No processor may still be placing tasks on it.
	synchronize_sched();
	err = _cpu_down(cpu, 0);
	// A refusal leaves an online processor active again.
	if (err)
		set_cpu_active(cpu, cpu_online(cpu));
	cpu_maps_update_done();
	stop_machine_destroy();
	return err;
}

// CPU sets and hot-plug events for drivers in modules.
EXPORT_SYMBOL(cpu_possible_mask);
EXPORT_SYMBOL(cpu_present_mask);
EXPORT_SYMBOL(cpu_online_mask);
EXPORT_SYMBOL(cpu_active_mask);
EXPORT_SYMBOL(register_cpu_notifier);
EXPORT_SYMBOL(unregister_cpu_notifier);
EXPORT_SYMBOL(cpu_down);
