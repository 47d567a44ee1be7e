// The 64-bit side of interrupt dispatch: the interrupt-stack nesting
// count, the stack-overflow check, and soft interrupts on the interrupt
// stack.
#include "asm/hw_irq.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/bug.h"
#include "vorix/hardirq.h"
#include "vorix/interrupt.h"
#include "vorix/irqdesc.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

// Room for thread_info, one register frame and 128 bytes.
#define STACK_WARN_MARGIN 400

extern "C" {
// -1 off the interrupt stack, otherwise the nesting depth on it minus one.
DEFINE_PER_CPU(int, irq_count) = -1;
}

static void stack_overflow_check(regs_frame *regs)
{
	static bool warned;
	unsigned long base = (unsigned long)current->stack;
	if (regs->sp >= base && regs->sp <= base + THREAD_SIZE &&
	    regs->sp < base + STACK_WARN_MARGIN && !warned) {
		warned = true;
		printk(KERN_WARNING "do_IRQ: %s near stack overflow (cur:%Lx,sp:%lx)\n", current->comm,
		       (unsigned long long)base, regs->sp);
	}
}

extern "C" bool handle_irq(unsigned int irq, regs_frame *regs)
{
	stack_overflow_check(regs);
	irq_desc *desc = irq_to_desc(irq);
	if (unlikely(!desc))
		return false;
	// A line given a handler but never a flow handler has none: report
	// it as a bad interrupt rather than call through a null pointer.
	irq_flow_handler_t flow = desc->handle_irq ? desc->handle_irq : handle_bad_irq;
	flow(irq, desc);
	return true;
}

extern "C" void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending()) {
		call_softirq();
		WARN_ON_ONCE_AT(softirq_count(), "arch/x86/kernel/irq_64", 81);
	}
	local_irq_restore(flags);
}
