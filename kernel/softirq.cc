// Softirqs: ten vectors per processor, each served by a thread of its own
// ("sirq-%s/%d"). With softirq preemption off the classic inline rounds at
// interrupt exit and at the end of a bottom-half-disabled section run too;
// a vector never runs twice at once on one processor, whichever path runs
// it. Tasklets ride on the HI and TASKLET vectors.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/err.h"
#include "vorix/export.h"
#include "vorix/hardirq.h"
#include "vorix/hrtimer.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/kallsyms.h"
#include "vorix/kthread.h"
#include "vorix/nmi.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "kernel/softirq_internal.h"

#define MAX_SOFTIRQ_RESTART 20
#define TASKLET_RETRY_BUDGET 1000000

extern "C" {
const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};
EXPORT_SYMBOL(softirq_to_name);
softirq_action softirq_vec[NR_SOFTIRQS];
int softirq_preemption = 1;
EXPORT_SYMBOL(softirq_preemption);
list_head softirq_work_list[NR_CPUS][NR_SOFTIRQS];
EXPORT_SYMBOL(softirq_work_list);
unsigned int kstat_softirqs[NR_CPUS][NR_SOFTIRQS];
void tick_check_idle(int cpu);
}

struct ksoftirqd_record {
	int nr;
	unsigned long cpu;
	task_struct *thread;
	int running;
};

struct tasklet_head {
	tasklet *head;
	tasklet **tail;
};

// Changed only by its own processor with interrupts disabled.
struct softirq_cpu {
	unsigned long irq_stat;		/* pending vectors */
	u32 softirq_running;		/* vectors being run now */
	ksoftirqd_record ksoftirqd[NR_SOFTIRQS];
	tasklet_head tasklet_vec;
	tasklet_head tasklet_hi_vec;
};
static softirq_cpu softirq_cpus[NR_CPUS];

static inline softirq_cpu *this_softirq_cpu(void) { return &softirq_cpus[smp_processor_id()]; }

extern "C" unsigned long local_softirq_pending(void) { return READ_ONCE(this_softirq_cpu()->irq_stat); }

// Lock-free like the timer dump beside it in the unknown-NMI report.
extern "C" void softirq_show_this_cpu(void)
{
	softirq_cpu *sc = this_softirq_cpu();
	char buf[NR_SOFTIRQS * 24];
	int n = 0;

	for (unsigned nr = 0; nr < NR_SOFTIRQS; nr++) {
		const ksoftirqd_record &rec = sc->ksoftirqd[nr];
		n += snprintf(buf + n, sizeof(buf) - (size_t)n, " %s:%lx%s", softirq_to_name[nr],
			      rec.thread ? (unsigned long)READ_ONCE(rec.thread->state) : ~0UL,
			      READ_ONCE(rec.running) ? "+" : "");
	}
	printk(KERN_EMERG "softirq cpu %d: pending %03lx running %03x threads%s\n", smp_processor_id(),
	       READ_ONCE(sc->irq_stat), READ_ONCE(sc->softirq_running), buf);
}

// The thread sleeps (its state is not running): wake it.
static void wakeup_softirqd(softirq_cpu *sc, unsigned int nr)
{
	task_struct *tsk = sc->ksoftirqd[nr].thread;
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

static void trigger_softirqs(softirq_cpu *sc)
{
	for (unsigned long pending = sc->irq_stat; pending; pending &= pending - 1)
		wakeup_softirqd(sc, (unsigned)__builtin_ctzl(pending));
}

extern "C" {
void open_softirq(int nr, void (*action)(softirq_action *)) { softirq_vec[nr].action = action; }

// The tracer's walk over the vectors' actions: as with the gate table, the
// names are formatted and dropped, there being no event sink for them.
void wkr_dump_softirq_vec(void *unused)
{
	char sym[KSYM_SYMBOL_LEN];
	for (int nr = 0; nr < NR_SOFTIRQS; nr++)
		sprint_symbol(sym, (unsigned long)softirq_vec[nr].action);
}
EXPORT_SYMBOL(wkr_dump_softirq_vec);

void raise_softirq_irqoff(unsigned int nr)
{
	softirq_cpu *sc = this_softirq_cpu();
	sc->irq_stat |= 1UL << nr;
	wakeup_softirqd(sc, nr);
}

// Pending only: the thread is woken at the next interrupt exit or tick
// (for callers that hold locks the wake-up would take).
void __raise_softirq_irqoff(unsigned int nr) { this_softirq_cpu()->irq_stat |= 1UL << nr; }

void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void local_bh_disable(void)
{
	add_preempt_count(SOFTIRQ_DISABLE_OFFSET);
	barrier();
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE_AT(!irqs_disabled(), "kernel/softirq", 254);
	sub_preempt_count(SOFTIRQ_DISABLE_OFFSET);
}

// One count of preemption stays while pending vectors run, so that the
// section end is not mistaken for a preemption point.
void local_bh_enable_ip(unsigned long)
{
	sub_preempt_count(SOFTIRQ_DISABLE_OFFSET - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	sub_preempt_count(1);
}

void local_bh_enable(void) { local_bh_enable_ip((unsigned long)__builtin_return_address(0)); }

void __do_softirq(void)
{
	softirq_cpu *sc = this_softirq_cpu();
	int cpu = smp_processor_id();

	if (softirq_preemption) {
		if (sc->irq_stat)
			trigger_softirqs(sc);
		return;
	}

	add_preempt_count(SOFTIRQ_OFFSET);
	int budget = MAX_SOFTIRQ_RESTART;
	unsigned long pending = sc->irq_stat;
	unsigned long available;
	for (;;) {
		sc->irq_stat = 0;
		available = ~0UL;
		for (unsigned nr = 0; nr < NR_SOFTIRQS; nr++) {
			unsigned long mask = 1UL << nr;
			if (!(pending & mask))
				continue;
			// Its thread is in the middle of it: the work stays
			// pending for that thread instead of being lost.
			if (sc->softirq_running & mask) {
				available &= ~mask;
				sc->irq_stat |= mask;
				continue;
			}
			sc->softirq_running |= (u32)mask;
			kstat_softirqs[cpu][nr]++;
			local_irq_enable();
			softirq_vec[nr].action(&softirq_vec[nr]);
			rcu_bh_qs(cpu);
			cond_resched_softirq_context();
			local_irq_disable();
			sc->softirq_running &= ~(u32)mask;
		}
		pending = sc->irq_stat;
		if (!(pending & available) || --budget == 0)
			break;
	}
	if (pending)
		trigger_softirqs(sc);
	_local_bh_enable();
}

void irq_enter(void)
{
	int cpu = smp_processor_id();

	if (idle_cpu(cpu) && !in_interrupt()) {
		add_preempt_count(HARDIRQ_OFFSET);
		tick_check_idle(cpu);
	} else {
		add_preempt_count(HARDIRQ_OFFSET);
	}
}

void irq_exit(void)
{
	sub_preempt_count(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		do_softirq();
}

void softirq_check_pending_idle(void)
{
	static int rate_limit;

	if (rate_limit < 10) {
		printk(KERN_ERR "NOHZ: local_softirq_pending %02x\n", (unsigned)local_softirq_pending());
		rate_limit++;
	}
}
}

// The per-vector thread. It works through its vector while that stays
// pending, and steps aside while the inline path runs the same vector.
static int run_ksoftirqd(void *arg)
{
	ksoftirqd_record *rec = (ksoftirqd_record *)arg;
	unsigned long mask = 1UL << rec->nr;
	sched_param param = {.sched_priority = 49};

	(void)sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
	current->extra_flags |= PFE_SOFTIRQ;
	set_current_state(TASK_INTERRUPTIBLE);

	while (!kthread_should_stop()) {
		if (!(local_softirq_pending() & mask))
			schedule();
		__set_current_state(TASK_RUNNING);
		rec->running = 1;

		while (local_softirq_pending() & mask) {
			if (!cpu_online((unsigned)rec->cpu))
				goto wait_to_die;
			local_irq_disable();
			softirq_cpu *sc = this_softirq_cpu();
			if (sc->softirq_running & mask) {
				local_irq_enable();
				set_current_state(TASK_INTERRUPTIBLE);
				schedule();
				continue;
			}
			sc->softirq_running |= (u32)mask;
			sc->irq_stat &= ~mask;
			// Counted here as inline: by default every run is a
			// thread's, and /proc/softirqs would never move.
			kstat_softirqs[rec->cpu][rec->nr]++;
			local_bh_disable();
			local_irq_enable();

			softirq_vec[rec->nr].action(&softirq_vec[rec->nr]);
			rcu_bh_qs((int)rec->cpu);

			local_irq_disable();
			sc->softirq_running &= ~(u32)mask;
			_local_bh_enable();
			local_irq_enable();

			__might_sleep("kernel/softirq", 1088, 0);
			_cond_resched();
		}
		set_current_state(TASK_INTERRUPTIBLE);
		rec->running = 0;
	}
	__set_current_state(TASK_RUNNING);
	return 0;

wait_to_die:
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Tasklets.

static void tasklet_common_schedule(tasklet *t, tasklet_head *head, unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	// Whoever holds the run bit sees the scheduled bit and runs it again.
	if (tasklet_trylock(t)) {
		for (;;) {
			unsigned long old = READ_ONCE(t->state);
			if (old & TASKLET_STATEF_SCHED) {
				t->next = nullptr;
				*head->tail = t;
				head->tail = &t->next;
				raise_softirq_irqoff(nr);
				tasklet_unlock(t);
				break;
			}
			// The runner already ran it; let go unless it was
			// scheduled again meanwhile (the bit must be seen
			// clear while the lock is released).
			if (cmpxchg(&t->state, old, old & ~TASKLET_STATEF_RUN) == old)
				break;
		}
	}
	local_irq_restore(flags);
}

// Parks a disabled tasklet off the list, releasing its run bit. An enable
// that came between the runner's look at the count and this store found
// no pending bit to act on: whichever of the two then sees the other's
// step (count back to 0 here, the pending bit there) requeues it, once.
static void publish_disabled(tasklet *t, void (*requeue)(tasklet *))
{
	smp_mb();
	WRITE_ONCE(t->state, TASKLET_STATEF_PENDING);
	smp_mb();
	if (!atomic_read(&t->count) && test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
		requeue(t);
}

static void tasklet_action_common(tasklet_head *head, void (*requeue)(tasklet *))
{
	local_irq_disable();
	tasklet *list = head->head;
	head->head = nullptr;
	head->tail = &head->head;
	local_irq_enable();

	int budget = TASKLET_RETRY_BUDGET;
	while (list) {
		tasklet *t = list;
		list = list->next;

		if (!tasklet_trylock(t)) {
			WARN_ON_AT(true, "kernel/softirq", 696);
			continue;
		}
		t->next = nullptr;
		if (atomic_read(&t->count)) {
			publish_disabled(t, requeue);
			continue;
		}
		if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
			WARN_ON_AT(true, "kernel/softirq", 722);

		for (;;) {
			t->func(t->data);
			bool again = false;
			while (cmpxchg(&t->state, TASKLET_STATEF_RUN, 0UL) != TASKLET_STATEF_RUN) {
				if (atomic_read(&t->count)) {
					publish_disabled(t, requeue);
					break;
				}
				if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
					again = true;
					break;
				}
				if (!--budget) {
					printk("hm, tasklet state: %08lx\n", t->state);
					WARN_ON_AT(true, "kernel/softirq", 749);
					tasklet_unlock(t);
					break;
				}
			}
			if (!again)
				break;
		}
	}
}

extern "C" {
void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void __tasklet_schedule(tasklet *t) { tasklet_common_schedule(t, &this_softirq_cpu()->tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet *t) { tasklet_common_schedule(t, &this_softirq_cpu()->tasklet_hi_vec, HI_SOFTIRQ); }
void __tasklet_hi_schedule_first(tasklet *t) { __tasklet_hi_schedule(t); }

void tasklet_enable(tasklet *t)
{
	if (!atomic_dec_and_test(&t->count))
		return;
	if (test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
		tasklet_schedule(t);
}

void tasklet_hi_enable(tasklet *t)
{
	if (!atomic_dec_and_test(&t->count))
		return;
	if (test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
		tasklet_hi_schedule(t);
}

void tasklet_action(softirq_action *) { tasklet_action_common(&this_softirq_cpu()->tasklet_vec, tasklet_schedule); }
void tasklet_hi_action(softirq_action *)
{
	tasklet_action_common(&this_softirq_cpu()->tasklet_hi_vec, tasklet_hi_schedule);
}

void tasklet_unlock_wait(tasklet *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state)) {
		barrier();
		cpu_relax();
	}
}

void tasklet_kill(tasklet *t)
{
	if (in_interrupt())
		printk("Attempt to kill tasklet from interrupt\n");

	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do
			msleep(1);
		while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void tasklet_kill_immediate(tasklet *t, unsigned int cpu)
{
	if (unlikely(cpu_online(cpu)))
		BUG_AT("kernel/softirq", 1124);
	if (unlikely(test_bit(TASKLET_STATE_RUN, &t->state)))
		BUG_AT("kernel/softirq", 1125);

	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	tasklet_head *head = &softirq_cpus[cpu].tasklet_vec;
	for (tasklet **i = &head->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (*i == nullptr)
				head->tail = i;
			return;
		}
	}
	BUG_AT("kernel/softirq", 1140);
}
}

// Tasklet hrtimers. The timer's own callback must not run the user's
// function in hard-interrupt context: it hands it to a HI tasklet, and the
// tasklet restarts the timer when asked to.
static hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer *timer)
{
	tasklet_hrtimer *ttimer = container_of(timer, tasklet_hrtimer, timer);

	if (hrtimer_is_hres_active(timer)) {
		tasklet_hi_schedule(&ttimer->tasklet);
		return HRTIMER_NORESTART;
	}
	return ttimer->function(timer);
}

static void __tasklet_hrtimer_trampoline(unsigned long data)
{
	tasklet_hrtimer *ttimer = (tasklet_hrtimer *)data;

	if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART)
		(void)hrtimer_start_expires(&ttimer->timer, HRTIMER_MODE_ABS);
}

extern "C" void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *),
				     int which_clock, hrtimer_mode mode)
{
	hrtimer_init(&ttimer->timer, which_clock, mode);
	ttimer->timer.function = __hrtimer_tasklet_trampoline;
	tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, (unsigned long)ttimer);
	ttimer->function = function;
}

static void takeover_tasklets(unsigned int cpu)
{
	softirq_cpu *dead = &softirq_cpus[cpu];

	local_irq_disable();
	softirq_cpu *sc = this_softirq_cpu();
	if (&dead->tasklet_vec.head != dead->tasklet_vec.tail) {
		*sc->tasklet_vec.tail = dead->tasklet_vec.head;
		sc->tasklet_vec.tail = dead->tasklet_vec.tail;
		dead->tasklet_vec.head = nullptr;
		dead->tasklet_vec.tail = &dead->tasklet_vec.head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	if (&dead->tasklet_hi_vec.head != dead->tasklet_hi_vec.tail) {
		*sc->tasklet_hi_vec.tail = dead->tasklet_hi_vec.head;
		sc->tasklet_hi_vec.tail = dead->tasklet_hi_vec.tail;
		dead->tasklet_hi_vec.head = nullptr;
		dead->tasklet_hi_vec.tail = &dead->tasklet_hi_vec.head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);
	local_irq_enable();
}

// Remote softirqs: work records raised on another processor's vector.

static void __local_trigger(call_request *cp, int softirq)
{
	list_head *head = &softirq_work_list[smp_processor_id()][softirq];

	list_add_tail(&cp->list, head);
	// The first record raises; later ones ride on that raise.
	if (head->next == &cp->list)
		raise_softirq_irqoff((unsigned)softirq);
}

static void remote_softirq_receive(void *data)
{
	call_request *cp = (call_request *)data;
	unsigned long flags;

	local_irq_save(flags);
	__local_trigger(cp, cp->tag);
	local_irq_restore(flags);
}

extern "C" {
void __send_remote_softirq(call_request *cp, int cpu, int this_cpu, int softirq)
{
	if (cpu == this_cpu || !cpu_online((unsigned)cpu)) {
		__local_trigger(cp, softirq);
		return;
	}
	cp->func = remote_softirq_receive;
	cp->info = cp;
	cp->flags = 0;
	cp->tag = (u16)softirq;
	__smp_call_function_single(cpu, cp, 0);
}

void send_remote_softirq(call_request *cp, int cpu, int softirq)
{
	unsigned long flags;

	local_irq_save(flags);
	__send_remote_softirq(cp, cpu, smp_processor_id(), softirq);
	local_irq_restore(flags);
}

int on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	unsigned long flags;

	int ret = smp_call_function(func, info, wait);
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return ret;
}
}

static int remote_softirq_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(long)hcpu;

		local_irq_disable();
		for (int i = 0; i < NR_SOFTIRQS; i++) {
			list_head *head = &softirq_work_list[cpu][i];
			if (list_empty(head))
				continue;
			list_head *local_head = &softirq_work_list[smp_processor_id()][i];
			list_splice_init(head, local_head);
			raise_softirq_irqoff((unsigned)i);
		}
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static notifier_block remote_softirq_cpu_notifier = {
	.notifier_call = remote_softirq_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

extern "C" void __init softirq_init(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		softirq_cpu *sc = &softirq_cpus[cpu];
		sc->tasklet_vec.head = nullptr;
		sc->tasklet_vec.tail = &sc->tasklet_vec.head;
		sc->tasklet_hi_vec.head = nullptr;
		sc->tasklet_hi_vec.tail = &sc->tasklet_hi_vec.head;
		for (int i = 0; i < NR_SOFTIRQS; i++)
			INIT_LIST_HEAD(&softirq_work_list[cpu][i]);
	}
	(void)register_cpu_notifier(&remote_softirq_cpu_notifier);
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// The threads follow their processor's life.
int cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned cpu = (unsigned)(long)hcpu;
	softirq_cpu *sc = &softirq_cpus[cpu];

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		for (int i = 0; i < NR_SOFTIRQS; i++) {
			sc->ksoftirqd[i].nr = i;
			sc->ksoftirqd[i].cpu = cpu;
			sc->ksoftirqd[i].thread = nullptr;
		}
		for (int i = 0; i < NR_SOFTIRQS; i++) {
			task_struct *p = kthread_create(run_ksoftirqd, &sc->ksoftirqd[i], "sirq-%s/%d",
							softirq_to_name[i], (int)cpu);
			if (IS_ERR(p)) {
				printk("ksoftirqd %d for %i failed\n", i, (int)cpu);
				// A refused bring-up is not cancelled to this
				// callback: the threads made so far go now.
				while (--i >= 0) {
					(void)kthread_stop(sc->ksoftirqd[i].thread);
					sc->ksoftirqd[i].thread = nullptr;
				}
				return NOTIFY_BAD;
			}
			kthread_bind(p, cpu);
			sc->ksoftirqd[i].thread = p;
		}
		break;
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		for (int i = 0; i < NR_SOFTIRQS; i++)
			if (sc->ksoftirqd[i].thread)
				wake_up_process(sc->ksoftirqd[i].thread);
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		for (int i = 0; i < NR_SOFTIRQS; i++) {
			task_struct *p = sc->ksoftirqd[i].thread;
			if (!p)
				continue;
			sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
			(void)sched_setscheduler_nocheck(p, SCHED_FIFO, &param);
			sc->ksoftirqd[i].thread = nullptr;
			(void)kthread_stop(p);
		}
		takeover_tasklets(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static notifier_block cpu_nfb = {
	.notifier_call = cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init spawn_ksoftirqd(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	int err = cpu_callback(&cpu_nfb, CPU_UP_PREPARE, cpu);

	BUG_ON(err == NOTIFY_BAD);
	cpu_callback(&cpu_nfb, CPU_ONLINE, cpu);
	(void)register_cpu_notifier(&cpu_nfb);
	return 0;
}
early_initcall(spawn_ksoftirqd);

static int __init softirq_preempt_setup(char *str)
{
	if (!strncmp(str, "off", 3))
		softirq_preemption = 0;
	else
		softirq_preemption = (int)simple_strtol(str, nullptr, 0);
	if (!softirq_preemption)
		printk("turning off softirq preemption!\n");
	return 1;
}
__setup("softirq-preempt=", softirq_preempt_setup);
