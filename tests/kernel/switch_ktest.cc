// The task switch proper, before the scheduler can run threads: a switch
// to a hand-built task and back must land on the right stacks and keep
// the per-CPU view of the running task in step.
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/tss.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"

static task_struct *switch_back_to;
static task_struct *seen_current, *seen_prev;
static unsigned long seen_kernel_stack, seen_sp0, seen_sp;

static void record_and_return(void)
{
	unsigned long sp;

	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	seen_sp = sp;
	seen_current = current;
	seen_kernel_stack = percpu_read(kernel_stack);
	seen_sp0 = per_cpu(init_tss, smp_processor_id()).x86_tss.sp0;
	switch_to(current, switch_back_to);
	for (;;)
		;	/* never resumed */
}

// The first switch into the task resumes at the entry written below the
// words that the switch pops.
static void build_task(task_struct *p, void *stack, void (*entry)(void))
{
	memset((void *)p, 0, sizeof(*p));
	memset(stack, 0, THREAD_SIZE);
	p->stack = stack;
	task_thread_info(p)->task = p;
	p->thread.kstack_top = (unsigned long)stack + THREAD_SIZE;
	unsigned long *sp = (unsigned long *)((unsigned long)stack + THREAD_SIZE - 72);
	sp[7] = (unsigned long)entry;	/* 16-byte aligned slot, as a call leaves it */
	sp[6] = 0x2;			/* flags: interrupts off */
	p->thread.switch_sp = (unsigned long)sp;
}

KTEST(switch_to_a_task_and_back)
{
	unsigned order = get_order(THREAD_SIZE + sizeof(task_struct));
	unsigned long mem = __get_free_pages(GFP_KERNEL, order);
	KEXPECT(mem != 0);
	if (!mem)
		return;
	void *stack = (void *)mem;
	task_struct *p = (task_struct *)(mem + THREAD_SIZE);
	build_task(p, stack, record_and_return);

	task_struct *me = current;
	unsigned long my_kernel_stack = percpu_read(kernel_stack);
	unsigned long flags;
	local_irq_save(flags);
	switch_back_to = me;
	seen_prev = switch_to(me, p);
	local_irq_restore(flags);

	KEXPECT(seen_current == p);
	KEXPECT(seen_kernel_stack == (unsigned long)stack + THREAD_SIZE - KERNEL_STACK_OFFSET);
	KEXPECT(seen_sp0 == (unsigned long)stack + THREAD_SIZE);
	KEXPECT(seen_sp > (unsigned long)stack && seen_sp < (unsigned long)stack + THREAD_SIZE);
	// Back on our own stack, told who ran before us.
	KEXPECT(seen_prev == p);
	KEXPECT(current == me);
	KEXPECT(percpu_read(kernel_stack) == my_kernel_stack);
	KEXPECT(p->thread.switch_sp > (unsigned long)stack &&
		p->thread.switch_sp < (unsigned long)stack + THREAD_SIZE);
	free_pages(mem, order);
}

// A new task's frame: a copy of the parent's, returning 0, on its own
// stack, marked to take the fork-return path at its first switch.
KTEST(copy_thread_builds_the_first_frame)
{
	unsigned order = get_order(THREAD_SIZE + sizeof(task_struct));
	unsigned long mem = __get_free_pages(GFP_KERNEL, order);
	KEXPECT(mem != 0);
	if (!mem)
		return;
	task_struct *p = (task_struct *)(mem + THREAD_SIZE);
	memset((void *)p, 0, sizeof(*p));
	p->stack = (void *)mem;

	static const struct {
		unsigned long cs, sp, want_sp_is_frame;
	} cases[] = {
		{__KERNEL_CS, 0, 1},
		{__KERNEL_CS, (unsigned long)-1, 1},
		{__USER_CS, 0x7fff0000, 0},
		{__USER_CS, (unsigned long)-1, 1},
	};
	for (const auto &c : cases) {
		regs_frame regs;
		memset(&regs, 0x5a, sizeof(regs));
		regs.cs = c.cs;
		memset((void *)mem, 0, PAGE_SIZE);
		KEXPECT(copy_thread(0, c.sp, 0, p, &regs) == 0);
		regs_frame *child = (regs_frame *)(mem + THREAD_SIZE) - 1;
		KEXPECT(child->ax == 0);
		KEXPECT(child->ip == regs.ip && child->r15 == regs.r15 && child->cs == c.cs);
		KEXPECT(child->sp == (c.want_sp_is_frame ? (unsigned long)child : c.sp));
		KEXPECT(p->thread.switch_sp == (unsigned long)child);
		KEXPECT(p->thread.kstack_top == mem + THREAD_SIZE);
		KEXPECT(test_tsk_thread_flag(p, THR_FORK));
	}
	free_pages(mem, order);
}
