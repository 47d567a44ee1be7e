#pragma once
// Where the running thread's record lies and the offsets of its fields:
// plain numbers, so that the entry code and the per-CPU accessors
// (asm/preempt.h) can use them without the structure (asm/thread_info.h).

// The per-CPU kernel_stack word is the stack top less the five words of
// the hardware interrupt frame.
#define KERNEL_STACK_OFFSET 40
#define THREAD_INFO_FROM_KERNEL_STACK (8192 - KERNEL_STACK_OFFSET)

#define TI_task 0
#define TI_flags 8
#define TI_status 12
#define TI_cpu 16
#define TI_preempt_count 20
#define TI_addr_limit 24
#define TI_restart_block 32
#define TI_sysenter_return 72
#define TI_uaccess_err 80
#define TI_SIZE 88
