#pragma once
// The preemption count. The kernel is not preemptible: the count only
// records nesting (and, in its softirq field, disabled bottom halves), so
// that code can tell the context it runs in.
#include "asm/preempt.h"
#include "vorix/compiler.h"

#define SOFTIRQ_SHIFT 8
#define SOFTIRQ_OFFSET (1 << SOFTIRQ_SHIFT)
#define SOFTIRQ_MASK (0xff << SOFTIRQ_SHIFT)
// Disabling bottom halves and serving a softirq both count one step.
#define SOFTIRQ_DISABLE_OFFSET SOFTIRQ_OFFSET

// preempt_count(), preempt_count_set(), add_/sub_preempt_count() come
// from asm/preempt.h.

#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define preempt_disable()                \
	do {                             \
		add_preempt_count(1);    \
		barrier();               \
	} while (0)
#define preempt_enable()                 \
	do {                             \
		barrier();               \
		sub_preempt_count(1);    \
	} while (0)
#define preempt_enable_no_resched() preempt_enable()
