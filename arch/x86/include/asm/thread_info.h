#pragma once
// The per-thread record at the base of every 8192-byte kernel stack, and
// its flag and status bits. The entry code reads it through the offsets
// below; the static_asserts keep both views in step.
#include "asm/page.h"
#include "asm/thread_info_layout.h"

// Thread flags (bit numbers).
#define THR_SYSCALL_TRACE 0
#define THR_NOTIFY_RESUME 1
#define THR_SIGPENDING 2
#define THR_NEED_RESCHED 3
#define THR_SINGLESTEP 4
#define THR_SYSCALL_EMU 6
#define THR_SYSCALL_AUDIT 7
#define THR_SECCOMP 8
#define THR_KERNEL_TRACE 9
#define THR_MCE_NOTIFY 10
#define THR_NO_TSC 16
#define THR_IA32 17
#define THR_FORK 18
#define THR_DEBUG 21
#define THR_IO_BITMAP 22
#define THR_FREEZE 23		/* asked to enter the refrigerator */
#define THR_DEBUGCTL 25
#define THR_DS_AREA 26
#define THR_SYSCALL_TRACEPOINT 28
#define THR_FORCED_TF 24	/* the kernel set TF for single-stepping, not the user */

// Masks that decide the entry and exit paths.
#define THR_WORK_SYSCALL_ENTRY 0x100003d1
#define THR_ALLWORK_MASK 0x1000feff
#define THR_WORK_MASK 0x0000fc2e
#define THR_WORK_SYSCALL_EXIT 0x10000291
#define THR_WORK_KEPT_AFTER_TRACE 0xeffffd2e
#define THR_DO_NOTIFY_MASK 0x00000406
#define THR_WORK_CTXSW_NEXT 0x6610000
#define THR_WORK_CTXSW_PREV 0x6410000

// Thread status bits (touched only by the thread itself).
#define THS_USED_FPU 0x0001
#define THS_COMPAT 0x0002
#define THS_POLLING 0x0004
#define THS_RESTORE_SIGMASK 0x0008	/* restore saved_sigmask on the way out */
#define THS_XSAVE 0x0010

// Preemption-count fields above the softirq byte (vorix/preempt.h): the
// hard-interrupt levels and the NMI bit that the exception return tests.
#define HARDIRQ_MASK 0x03ff0000
#define NMI_MASK 0x04000000
#define HARDIRQ_OFFSET 0x00010000
#define NMI_OFFSET 0x04000000

#ifndef __ASSEMBLY__
#include "asm/percpu.h"
#include "vorix/compiler.h"
#include "vorix/preempt.h"
#include "vorix/types.h"

struct task_struct;

// What a system call interrupted by a signal resumes with.
struct restart_block {
	long (*fn)(restart_block *);
	unsigned long arg0, arg1, arg2, arg3;
};

typedef struct {
	unsigned long seg;
} mm_segment_t;

struct thread_info {
	task_struct *task;
	u32 flags;		/* THR_*, changed with locked operations by others */
	u32 status;		/* THS_*, the thread's own */
	u32 cpu;
	int preempt_count;
	mm_segment_t addr_limit;
	restart_block restart;
	void *sysenter_return;
	int uaccess_err;	/* set to -EFAULT by skip-form fix-ups */
};

static_assert(__builtin_offsetof(thread_info, task) == TI_task);
static_assert(__builtin_offsetof(thread_info, flags) == TI_flags);
static_assert(__builtin_offsetof(thread_info, status) == TI_status);
static_assert(__builtin_offsetof(thread_info, cpu) == TI_cpu);
static_assert(__builtin_offsetof(thread_info, preempt_count) == TI_preempt_count);
static_assert(__builtin_offsetof(thread_info, addr_limit) == TI_addr_limit);
static_assert(__builtin_offsetof(thread_info, restart) == TI_restart_block);
static_assert(__builtin_offsetof(thread_info, sysenter_return) == TI_sysenter_return);
static_assert(__builtin_offsetof(thread_info, uaccess_err) == TI_uaccess_err);
static_assert(sizeof(thread_info) == TI_SIZE);
static_assert(THREAD_INFO_FROM_KERNEL_STACK == THREAD_SIZE - KERNEL_STACK_OFFSET);

static_assert(THR_WORK_SYSCALL_ENTRY == ((1 << THR_SYSCALL_TRACE) | (1 << THR_SINGLESTEP) |
		(1 << THR_SYSCALL_EMU) | (1 << THR_SYSCALL_AUDIT) | (1 << THR_SECCOMP) |
		(1 << THR_KERNEL_TRACE) | (1 << THR_SYSCALL_TRACEPOINT)));
static_assert(THR_WORK_MASK == ((1 << THR_NOTIFY_RESUME) | (1 << THR_SIGPENDING) |
		(1 << THR_NEED_RESCHED) | (1 << 5) | 0xfc00));
static_assert(THR_DO_NOTIFY_MASK == ((1 << THR_NOTIFY_RESUME) | (1 << THR_SIGPENDING) |
		(1 << THR_MCE_NOTIFY)));
static_assert(THR_WORK_CTXSW_NEXT == ((1 << THR_NO_TSC) | (1 << THR_IO_BITMAP) |
		(1 << THR_DEBUGCTL) | (1 << THR_DS_AREA) | (1 << THR_DEBUG)));
static_assert(THR_WORK_CTXSW_PREV == (THR_WORK_CTXSW_NEXT & ~(1 << THR_DEBUG)));

__BEGIN_C
DECLARE_PER_CPU(unsigned long, kernel_stack);
__END_C

#ifdef VORIX_HOST
extern "C" thread_info *current_thread_info(void);
#else
static __always_inline thread_info *current_thread_info(void)
{
	return (thread_info *)(percpu_read(kernel_stack) - THREAD_INFO_FROM_KERNEL_STACK);
}
#endif

static inline void set_ti_thread_flag(thread_info *ti, int flag)
{
	__atomic_fetch_or(&ti->flags, 1u << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_ti_thread_flag(thread_info *ti, int flag)
{
	__atomic_fetch_and(&ti->flags, ~(1u << flag), __ATOMIC_SEQ_CST);
}
static inline bool test_ti_thread_flag(const thread_info *ti, int flag)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}
static inline bool test_and_clear_ti_thread_flag(thread_info *ti, int flag)
{
	return (__atomic_fetch_and(&ti->flags, ~(1u << flag), __ATOMIC_SEQ_CST) >> flag) & 1;
}
#define test_thread_flag(flag) test_ti_thread_flag(current_thread_info(), (flag))

static_assert((SOFTIRQ_MASK & (HARDIRQ_MASK | NMI_MASK)) == 0);
// Any hard or soft interrupt level, or NMI.
static inline int irq_count_bits(void) { return preempt_count() & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK); }
static inline bool in_nmi(void) { return preempt_count() & NMI_MASK; }
#endif
