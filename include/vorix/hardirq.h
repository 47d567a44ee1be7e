#pragma once
// Interrupt context, read from the preemption count: any softirq, hard
// interrupt or NMI level.
#include "asm/thread_info.h"

static inline int in_interrupt(void) { return irq_count_bits(); }
static inline int in_irq(void) { return preempt_count() & HARDIRQ_MASK; }
static inline int in_softirq(void) { return softirq_count(); }
