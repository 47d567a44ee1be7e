#pragma once
// Softirq vectors, their per-vector threads and tasklets. Every vector of
// every processor has a thread "sirq-%s/%d" of its own; with softirq
// preemption on (the default) all vectors run there, otherwise also inline
// at interrupt exit and at the end of a bottom-half-disabled section.
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/compiler.h"
#include "vorix/config.h"
#include "vorix/hrtimer.h"
#include "vorix/list.h"

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	BLOCK_IOPOLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS,
};

struct softirq_action {
	void (*action)(softirq_action *);
};

struct call_request;

__BEGIN_C
extern const char *const softirq_to_name[NR_SOFTIRQS];
extern softirq_action softirq_vec[NR_SOFTIRQS];
// 1: every vector runs in its thread ("softirq-preempt=" at boot).
extern int softirq_preemption;
// Remote softirq work per processor and vector.
extern list_head softirq_work_list[NR_CPUS][NR_SOFTIRQS];
// Inline runs per processor and vector.
extern unsigned int kstat_softirqs[NR_CPUS][NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(softirq_action *));
// The tracer's state dump of the vectors' actions; the argument is unused.
void wkr_dump_softirq_vec(void *unused);
// Marks the vector pending on this processor and wakes its thread; any context.
void raise_softirq(unsigned int nr);
// The same with interrupts already disabled.
void raise_softirq_irqoff(unsigned int nr);
// Marks it pending without waking its thread; interrupts disabled.
void __raise_softirq_irqoff(unsigned int nr);
// The pending vectors of this processor (bit nr: vector nr).
unsigned long local_softirq_pending(void);
// The architecture's entry: runs pending vectors, on the interrupt stack
// when it has one; returns at once in interrupt context.
void do_softirq(void);
// Interrupts disabled: the inline softirq rounds, or with softirq
// preemption on, a wake-up of the pending vectors' threads.
void __do_softirq(void);
void irq_enter(void);
void irq_exit(void);
void softirq_init(void);
void softirq_check_pending_idle(void);

// Raises the vector on another processor with cp queued on its work list.
void send_remote_softirq(call_request *cp, int cpu, int softirq);
void __send_remote_softirq(call_request *cp, int cpu, int this_cpu, int softirq);
__END_C

// Tasklets: one instance runs at a time, on the processor that scheduled
// it. The run bit is the tasklet's lock; a disabled tasklet (count
// nonzero) taken off its list keeps only the pending-while-disabled bit.
enum {
	TASKLET_STATE_SCHED = 0,
	TASKLET_STATE_RUN = 1,
	TASKLET_STATE_PENDING = 2,
};
#define TASKLET_STATEF_SCHED (1UL << TASKLET_STATE_SCHED)
#define TASKLET_STATEF_RUN (1UL << TASKLET_STATE_RUN)
#define TASKLET_STATEF_PENDING (1UL << TASKLET_STATE_PENDING)

struct tasklet {
	tasklet *next;
	unsigned long state;
	atomic_t count;
	void (*func)(unsigned long);
	unsigned long data;
};
typedef tasklet tasklet_struct;

#define DECLARE_TASKLET(name, func, data) tasklet name = {nullptr, 0, ATOMIC_INIT(0), func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data) tasklet name = {nullptr, 0, ATOMIC_INIT(1), func, data}

__BEGIN_C
void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data);
// The caller set the scheduled bit (it was clear).
void __tasklet_schedule(tasklet *t);
void __tasklet_hi_schedule(tasklet *t);
void __tasklet_hi_schedule_first(tasklet *t);
void tasklet_enable(tasklet *t);
void tasklet_hi_enable(tasklet *t);
// Process context: waits until the tasklet is neither scheduled nor running.
void tasklet_kill(tasklet *t);
void tasklet_unlock_wait(tasklet *t);
// A dead processor's scheduled tasklet, taken off that processor's list.
void tasklet_kill_immediate(tasklet *t, unsigned int cpu);
void tasklet_action(softirq_action *a);
void tasklet_hi_action(softirq_action *a);
__END_C

static inline bool tasklet_trylock(tasklet *t) { return !test_and_set_bit(TASKLET_STATE_RUN, &t->state); }
static inline void tasklet_unlock(tasklet *t)
{
	smp_mb();
	clear_bit(TASKLET_STATE_RUN, &t->state);
}
static inline void tasklet_schedule(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
static inline void tasklet_hi_schedule_first(tasklet *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule_first(t);
}
static inline void tasklet_disable_nosync(tasklet *t)
{
	atomic_inc(&t->count);
	smp_mb();
}
static inline void tasklet_disable(tasklet *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}

// A high-resolution timer whose callback runs from a HI tasklet while its
// processor is in high-resolution mode (the timer then fires in
// hard-interrupt context), and directly from the timer otherwise.
struct tasklet_hrtimer {
	hrtimer timer;
	::tasklet tasklet;
	hrtimer_restart (*function)(hrtimer *);
};

__BEGIN_C
void tasklet_hrtimer_init(tasklet_hrtimer *ttimer, hrtimer_restart (*function)(hrtimer *), int which_clock,
			  hrtimer_mode mode);
__END_C
