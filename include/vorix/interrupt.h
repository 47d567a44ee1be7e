#pragma once
// Softirq vectors and their registration. The vectors run in per-vector
// threads once the softirq layer exists; raising one only marks it pending.
#include "vorix/compiler.h"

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

__BEGIN_C
void open_softirq(int nr, void (*action)(softirq_action *));
// Marks the vector pending on this processor; any context.
void raise_softirq(unsigned int nr);
// The same with interrupts already disabled.
void raise_softirq_irqoff(unsigned int nr);
__END_C
