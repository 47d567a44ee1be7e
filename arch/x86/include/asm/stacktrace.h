/*
 * Declares a stack walk that hands what it finds to a table of callbacks, so one walker can serve
 * several kinds of output.
 */
#pragma once
// The stack walker over the process, interrupt and exception stacks.
#include "asm/ptrace.h"
#include "vorix/compiler.h"

struct task_struct;

// Every callback gets an opaque data pointer first, which lets a consumer keep its own state. Only
// stack returns a value; the others cannot stop the walk.
struct stacktrace_ops {
	void (*warning)(void *data, const char *msg);
	void (*warning_symbol)(void *data, const char *msg, unsigned long symbol);
	void (*address)(void *data, unsigned long address, int reliable);
	// A negative result ends the walk.
	int (*stack)(void *data, const char *name);
};

__BEGIN_C
void dump_trace(task_struct *task, regs_frame *regs, unsigned long *stack, unsigned long bp,
		const stacktrace_ops *ops, void *data);
void show_trace(task_struct *task, regs_frame *regs, unsigned long *stack, unsigned long bp);
void show_trace_log_lvl(task_struct *task, regs_frame *regs, unsigned long *stack,
			unsigned long bp, const char *log_lvl);
void show_stack(task_struct *task, unsigned long *sp);
void show_stack_log_lvl(task_struct *task, regs_frame *regs, unsigned long *sp, unsigned long bp,
			const char *log_lvl);
void printk_address(unsigned long address, int reliable);
void dump_stack(void);
__END_C
