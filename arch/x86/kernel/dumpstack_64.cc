// The stack walker over a processor's three kinds of kernel stack: the
// task's process stack, the per-CPU interrupt stack and the exception
// (IST) stacks; and the register, stack and code dump of an oops.
#include "asm/kdebug.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/probe.h"
#include "asm/stacktrace.h"
#include "asm/thread_info.h"
#include "asm/tss.h"
#include "vorix/extable.h"
#include "vorix/nmi.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

#define IRQ_STACK_SIZE 16384
// The interrupt stack's top word is 64 bytes below its end.
#define IRQ_STACK_USED (IRQ_STACK_SIZE - 64)

extern "C" {
DECLARE_PER_CPU(char *, irq_stack_ptr);
}

// Names of the exception stacks, IST 1 to 5, then the lower half of the
// debug stack with its level digit filled in.
static char x86_stack_ids[][8] = {"#SS", "#DF", "NMI", "#DB", "#MC", "#DB[?]"};

static unsigned long *in_exception_stack(unsigned cpu, unsigned long stack, unsigned *usedp,
					 char **idp)
{
	for (unsigned k = 0; k < N_EXCEPTION_STACKS; k++) {
		unsigned long end = per_cpu(orig_ist, cpu).ist[k];

		if (stack >= end)
			continue;
		if (stack >= end - EXCEPTION_STKSZ) {
			if (*usedp & (1u << k))
				break;
			*usedp |= 1u << k;
			*idp = x86_stack_ids[k];
			return (unsigned long *)end;
		}
		// The debug stack's lower level, in use by a nested debug trap.
		if (k == DEBUG_STACK - 1 && stack >= end - DEBUG_STKSZ) {
			unsigned j = N_EXCEPTION_STACKS - 1;
			do {
				++j;
				end -= EXCEPTION_STKSZ;
				x86_stack_ids[j][4] = (char)('1' + (j - N_EXCEPTION_STACKS));
			} while (stack < end - EXCEPTION_STKSZ);
			if (*usedp & (1u << j))
				break;
			*usedp |= 1u << j;
			*idp = x86_stack_ids[j];
			return (unsigned long *)end;
		}
	}
	return nullptr;
}

static bool valid_stack_ptr(const thread_info *tinfo, const void *p, unsigned size, const void *end)
{
	if (end)
		return p < end && p >= (const char *)end - THREAD_SIZE;
	const char *t = (const char *)tinfo;
	return p > (const void *)t && (const char *)p < t + THREAD_SIZE - size;
}

static unsigned long print_context_stack(const thread_info *tinfo, unsigned long *stack,
					 unsigned long bp, const stacktrace_ops *ops, void *data,
					 unsigned long *end)
{
	while (valid_stack_ptr(tinfo, stack, sizeof(*stack), end)) {
		unsigned long addr = *stack;
		if (__kernel_text_address(addr)) {
			if ((unsigned long)stack == bp + sizeof(long)) {
				ops->address(data, addr, 1);
				bp = *(unsigned long *)bp;
			} else {
				ops->address(data, addr, 0);
			}
		}
		stack++;
	}
	return bp;
}

// The thread record of a task: the current one's, or the one at the base
// of the stack that a sleeping task switched away on.
static thread_info *task_stack_info(task_struct *task)
{
	if (task == current)
		return current_thread_info();
	return (thread_info *)(task->thread.switch_sp & ~(THREAD_SIZE - 1));
}

extern "C" void dump_trace(task_struct *task, regs_frame *regs, unsigned long *stack,
			   unsigned long bp, const stacktrace_ops *ops, void *data)
{
	unsigned cpu = (unsigned)smp_processor_id();
	unsigned long *irq_stack_end = (unsigned long *)per_cpu(irq_stack_ptr, cpu);
	unsigned used = 0;

	if (!task)
		task = current;
	if (!stack) {
		unsigned long dummy;
		stack = task == current ? &dummy : (unsigned long *)task->thread.switch_sp;
	}
	if (!bp) {
		if (task == current)
			bp = (unsigned long)__builtin_frame_address(0);
		else if (safe_read_ulong((const void *)task->thread.switch_sp, &bp))
			bp = 0;
	}
	const thread_info *tinfo = task_stack_info(task);

	for (;;) {
		char *id;
		unsigned long *estack_end = in_exception_stack(cpu, (unsigned long)stack, &used, &id);

		if (estack_end) {
			if (ops->stack(data, id) < 0)
				break;
			bp = print_context_stack(tinfo, stack, bp, ops, data, estack_end);
			ops->stack(data, "<EOE>");
			// The hardware frame holds the interrupted stack pointer.
			stack = (unsigned long *)estack_end[-2];
			continue;
		}
		if (irq_stack_end) {
			unsigned long *irq_stack = irq_stack_end - IRQ_STACK_USED / sizeof(long);
			if (stack >= irq_stack && stack < irq_stack_end) {
				if (ops->stack(data, "IRQ") < 0)
					break;
				bp = print_context_stack(tinfo, stack, bp, ops, data, irq_stack_end);
				// The interrupt entry left the process stack pointer
				// in the top word.
				stack = (unsigned long *)irq_stack_end[-1];
				irq_stack_end = nullptr;
				ops->stack(data, "EOI");
				continue;
			}
		}
		break;
	}
	print_context_stack(tinfo, stack, bp, ops, data, nullptr);
}

extern "C" void show_stack_log_lvl(task_struct *task, regs_frame *regs, unsigned long *sp,
				   unsigned long bp, const char *log_lvl)
{
	unsigned cpu = (unsigned)smp_processor_id();
	unsigned long *irq_stack_end = (unsigned long *)per_cpu(irq_stack_ptr, cpu);
	unsigned long *irq_stack = irq_stack_end ? irq_stack_end - IRQ_STACK_SIZE / sizeof(long) : nullptr;

	if (!sp) {
		unsigned long here;
		sp = task ? (unsigned long *)task->thread.switch_sp : &here;
	}

	unsigned long *stack = sp;
	for (int i = 0; i < kstack_depth_to_print; i++) {
		if (irq_stack && stack >= irq_stack && stack <= irq_stack_end) {
			if (stack == irq_stack_end) {
				stack = (unsigned long *)irq_stack_end[-1];
				printk(" <EOI> ");
			}
		} else if (((unsigned long)stack & (THREAD_SIZE - 1)) == 0) {
			break;
		}
		unsigned long word;
		if (safe_read_ulong(stack, &word))
			break;
		// The level starts a message of its own: a level prefix
		// counts only at the start of one.
		if (i && i % 4 == 0) {
			printk("\n");
			printk("%s", log_lvl);
		}
		printk(" %016lx", word);
		stack++;
		touch_nmi_watchdog();
	}
	printk("\n");
	show_trace_log_lvl(task, regs, sp, bp, log_lvl);
}

extern "C" void show_registers(regs_frame *regs)
{
	task_struct *cur = current;

	printk("CPU %d ", smp_processor_id());
	__show_regs(regs, 1);
	printk("Process %s (pid: %d, threadinfo %p, task %p)\n", cur->comm, cur->pid,
	       (void *)current_thread_info(), (void *)cur);

	if (!user_mode(regs)) {
		unsigned int code_prologue = (unsigned)code_bytes * 43 / 64;
		unsigned int code_len = (unsigned)code_bytes;
		const u8 *ip = (const u8 *)regs->ip - code_prologue;
		u8 c;

		printk(KERN_EMERG "Stack:\n");
		show_stack_log_lvl(nullptr, regs, (unsigned long *)regs->sp, regs->bp, KERN_EMERG);

		printk(KERN_EMERG "Code: ");
		if ((unsigned long)ip < PAGE_OFFSET || safe_read_u8(ip, &c)) {
			// No readable prologue: start at the faulting byte.
			ip = (const u8 *)regs->ip;
			code_len = code_len - code_prologue + 1;
		}
		for (unsigned i = 0; i < code_len; i++, ip++) {
			if ((unsigned long)ip < PAGE_OFFSET || safe_read_u8(ip, &c)) {
				printk(" Bad RIP value.");
				break;
			}
			if (ip == (const u8 *)regs->ip)
				printk("<%02x> ", c);
			else
				printk("%02x ", c);
		}
	}
	printk("\n");
}
