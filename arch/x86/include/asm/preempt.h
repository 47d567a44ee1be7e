#pragma once
// The running thread's preemption count, in its thread record at the base
// of the kernel stack: one %gs load of the per-CPU kernel_stack word, then
// a plain access, inlined into every caller. The count belongs to the
// thread, so a count held across a switch stays with its task.
// (Host tests supply out-of-line versions: tests/host/include/asm/preempt.h.)
#include "asm/percpu.h"
#include "asm/thread_info_layout.h"
#include "vorix/compiler.h"

__BEGIN_C
DECLARE_PER_CPU(unsigned long, kernel_stack);
__END_C

static __always_inline int *__preempt_count_ptr(void)
{
	return (int *)(percpu_read(kernel_stack) - THREAD_INFO_FROM_KERNEL_STACK +
		       TI_preempt_count);
}

__BEGIN_C
__always_inline int preempt_count(void) { return *__preempt_count_ptr(); }
__always_inline void preempt_count_set(int count) { *__preempt_count_ptr() = count; }
__always_inline void add_preempt_count(int val) { *__preempt_count_ptr() += val; }
__always_inline void sub_preempt_count(int val) { *__preempt_count_ptr() -= val; }
__END_C
