// The x86-64 half of kernel probes: the out-of-line copy of a probed
// instruction, the breakpoint and single-step traps taken in kernel mode,
// the correction of the processor state after the copy ran, boosting
// (the copy followed by a jump back, run without a trap), faults inside
// probe handling, the return-probe trampoline and jump probes.
#include "vorix/kprobes.h"

#include "asm/alternative.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/extable.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

struct kprobe_ctlblk {
	unsigned long kprobe_status;
	unsigned long kprobe_old_flags;
	unsigned long kprobe_saved_flags;
	unsigned long *jprobe_saved_sp;
	regs_frame jprobe_saved_regs;
	u8 jprobes_stack[MAX_STACK_SIZE];
	prev_kprobe prev;
};

DEFINE_PER_CPU(kprobe *, current_kprobe);
DEFINE_PER_CPU(kprobe_ctlblk, kprobe_ctlblk);

extern "C" char jprobe_return_end[];

namespace {

inline kprobe_ctlblk *get_kprobe_ctlblk(void) { return &per_cpu(kprobe_ctlblk, raw_smp_processor_id()); }

}  // namespace

extern "C" __kprobes kprobe *kprobe_running(void) { return per_cpu(current_kprobe, raw_smp_processor_id()); }
static __kprobes void reset_current_kprobe(void) { per_cpu(current_kprobe, raw_smp_processor_id()) = nullptr; }
static __kprobes void set_current_kprobe_ptr(kprobe *p) { per_cpu(current_kprobe, raw_smp_processor_id()) = p; }

// --- preparing, arming, disarming ----------------------------------------

extern "C" int __kprobes arch_prepare_kprobe(kprobe *p)
{
	p->ainsn.insn = get_insn_slot();
	if (!p->ainsn.insn)
		return -ENOMEM;
	memcpy(p->ainsn.insn, p->addr, MAX_INSN_SIZE);
	// The slot pool sits within rel32 reach of all kernel code.
	BUG_ON(!kprobe_fix_riprel(p->ainsn.insn, (long)p->addr - (long)p->ainsn.insn));
	if (search_exception_tables((unsigned long)p->addr))
		p->ainsn.boostable = -1;
	else
		p->ainsn.boostable = kprobe_can_boost(p->addr) ? 0 : -1;
	p->opcode = *p->addr;
	return 0;
}

// Both return once no processor can still run the byte that was there.
extern "C" void __kprobes arch_arm_kprobe(kprobe *p)
{
	u8 bp = BREAKPOINT_INSTRUCTION;
	text_poke_smp(p->addr, &bp, 1);
}

extern "C" void __kprobes arch_disarm_kprobe(kprobe *p) { text_poke_smp(p->addr, &p->opcode, 1); }

extern "C" void __kprobes arch_remove_kprobe(kprobe *p)
{
	if (p->ainsn.insn) {
		free_insn_slot(p->ainsn.insn, p->ainsn.boostable == 1);
		p->ainsn.insn = nullptr;
	}
}

extern "C" int __kprobes arch_trampoline_kprobe(kprobe *) { return 0; }
extern "C" int arch_init_kprobes(void) { return 0; }
extern "C" unsigned long arch_deref_entry_point(void *entry) { return (unsigned long)entry; }

// --- the breakpoint -------------------------------------------------------

namespace {

void __kprobes save_previous_kprobe(kprobe_ctlblk *kcb)
{
	kcb->prev.kp = kprobe_running();
	kcb->prev.status = kcb->kprobe_status;
	kcb->prev.old_flags = kcb->kprobe_old_flags;
	kcb->prev.saved_flags = kcb->kprobe_saved_flags;
}

void __kprobes restore_previous_kprobe(kprobe_ctlblk *kcb)
{
	set_current_kprobe_ptr(kcb->prev.kp);
	kcb->kprobe_status = kcb->prev.status;
	kcb->kprobe_old_flags = kcb->prev.old_flags;
	kcb->kprobe_saved_flags = kcb->prev.saved_flags;
}

void __kprobes set_current_kprobe(kprobe *p, regs_frame *regs, kprobe_ctlblk *kcb)
{
	set_current_kprobe_ptr(p);
	kcb->kprobe_saved_flags = kcb->kprobe_old_flags = regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_IF);
	if (kprobe_is_IF_modifier(p->ainsn.insn))
		kcb->kprobe_saved_flags &= ~X86_EFLAGS_IF;
}

void __kprobes clear_btf(void)
{
	if (test_thread_flag(THR_DEBUGCTL))
		wrmsrl(MSR_IA32_DEBUGCTLMSR, 0UL);
}

void __kprobes restore_btf(void)
{
	if (test_thread_flag(THR_DEBUGCTL))
		wrmsrl(MSR_IA32_DEBUGCTLMSR, current->thread.debugctl);
}

void __kprobes prepare_singlestep(kprobe *p, regs_frame *regs)
{
	clear_btf();
	regs->flags |= X86_EFLAGS_TF;
	regs->flags &= ~X86_EFLAGS_IF;
	// A probed breakpoint is stepped in place: its copy would trap again.
	if (p->opcode == BREAKPOINT_INSTRUCTION)
		regs->ip = (unsigned long)p->addr;
	else
		regs->ip = (unsigned long)p->ainsn.insn;
}

void __kprobes setup_singlestep(kprobe *p, regs_frame *regs, kprobe_ctlblk *kcb)
{
	if (p->ainsn.boostable == 1 && !p->post_handler) {
		// The copy is followed by a jump back: no trap needed.
		reset_current_kprobe();
		regs->ip = (unsigned long)p->ainsn.insn;
		return;
	}
	prepare_singlestep(p, regs);
	kcb->kprobe_status = KPROBE_HIT_SS;
}

int __kprobes reenter_kprobe(kprobe *p, regs_frame *regs, kprobe_ctlblk *kcb)
{
	switch (kcb->kprobe_status) {
	case KPROBE_HIT_SSDONE:
		// Hit from a post-handler: this probe stays off from now on.
		// Exception context cannot wait for the other processors; one
		// that still runs the breakpoint finds the byte restored and
		// runs the instruction in place.
		text_poke(p->addr, &p->opcode, 1);
		regs->ip = (unsigned long)p->addr;
		reset_current_kprobe();
		return 1;
	case KPROBE_HIT_ACTIVE:
		save_previous_kprobe(kcb);
		set_current_kprobe(p, regs, kcb);
		kprobes_inc_nmissed_count(p);
		prepare_singlestep(p, regs);
		kcb->kprobe_status = KPROBE_REENTER;
		return 1;
	case KPROBE_HIT_SS:
		if (p == kprobe_running()) {
			regs->flags &= ~X86_EFLAGS_TF;
			regs->flags |= kcb->kprobe_saved_flags;
			return 0;
		}
		WARN_ON_AT(1, "arch/x86/kernel/kprobes", __LINE__);
		return 0;
	default:
		WARN_ON_AT(1, "arch/x86/kernel/kprobes", __LINE__);
		return 0;
	}
}

int __kprobes kprobe_handler(regs_frame *regs)
{
	kprobe_opcode_t *addr = (kprobe_opcode_t *)(regs->ip - 1);
	if (*addr != BREAKPOINT_INSTRUCTION) {
		// Removed by another processor after we hit it: run it as it is.
		regs->ip = (unsigned long)addr;
		return 1;
	}
	kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	kprobe *p = get_kprobe(addr);
	if (p) {
		if (kprobe_running())
			return reenter_kprobe(p, regs, kcb);
		set_current_kprobe(p, regs, kcb);
		kcb->kprobe_status = KPROBE_HIT_ACTIVE;
		// A pre-handler that redirected execution (a jump probe) keeps
		// the probe current until its break handler.
		if (p->pre_handler && p->pre_handler(p, regs))
			return 1;
		setup_singlestep(p, regs, kcb);
		return 1;
	}
	p = kprobe_running();
	if (p && p->break_handler && p->break_handler(p, regs)) {
		setup_singlestep(p, regs, kcb);
		return 1;
	}
	return 0;
}

// --- after the step ---------------------------------------------------------

void __kprobes resume_execution(kprobe *p, regs_frame *regs, kprobe_ctlblk *kcb)
{
	unsigned long *tos = (unsigned long *)regs->sp;
	unsigned long copy_ip = (unsigned long)p->ainsn.insn;
	unsigned long orig_ip = (unsigned long)p->addr;
	kprobe_resume r;
	kprobe_resume_rule(p->ainsn.insn, &r);

	regs->flags &= ~X86_EFLAGS_TF;
	if (r.fix_pushed_flags) {
		*tos &= ~(X86_EFLAGS_TF | X86_EFLAGS_IF);
		*tos |= kcb->kprobe_old_flags;
	}
	if (r.fix_pushed_ret)
		*tos = orig_ip + (*tos - copy_ip);
	if (r.set_boost == 1)
		p->ainsn.boostable = 1;
	if (!r.ip_final) {
		if (p->ainsn.boostable == 0) {
			if (regs->ip > copy_ip && (regs->ip - copy_ip) + 5 < MAX_INSN_SIZE) {
				// A jump back right after the copy lets later hits skip the trap.
				u8 *jmp = (u8 *)regs->ip;
				s32 rel = (s32)((long)(orig_ip + (regs->ip - copy_ip)) - (long)(regs->ip + 5));
				jmp[0] = 0xe9;
				memcpy(jmp + 1, &rel, 4);
				p->ainsn.boostable = 1;
			} else {
				p->ainsn.boostable = -1;
			}
		}
		regs->ip += orig_ip - copy_ip;
	}
	restore_btf();
}

int __kprobes post_kprobe_handler(regs_frame *regs)
{
	kprobe *cur = kprobe_running();
	if (!cur)
		return 0;
	kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	resume_execution(cur, regs, kcb);
	regs->flags |= kcb->kprobe_saved_flags;
	if (kcb->kprobe_status != KPROBE_REENTER && cur->post_handler) {
		kcb->kprobe_status = KPROBE_HIT_SSDONE;
		cur->post_handler(cur, regs, 0);
	}
	if (kcb->kprobe_status == KPROBE_REENTER)
		restore_previous_kprobe(kcb);
	else
		reset_current_kprobe();
	// Someone else single-steps through the probe point.
	if (regs->flags & X86_EFLAGS_TF)
		return 0;
	return 1;
}

}  // namespace

extern "C" int __kprobes kprobe_fault_handler(regs_frame *regs, int trapnr)
{
	kprobe *cur = kprobe_running();
	kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	switch (kcb->kprobe_status) {
	case KPROBE_HIT_SS:
	case KPROBE_REENTER:
		// The copy faulted: the fault is taken again at the probed address.
		// The step is abandoned, so its trap flag goes; the interrupted
		// code's own comes back with the flags at hit.
		regs->ip = (unsigned long)cur->addr;
		regs->flags &= ~X86_EFLAGS_TF;
		regs->flags |= kcb->kprobe_old_flags;
		if (kcb->kprobe_status == KPROBE_REENTER)
			restore_previous_kprobe(kcb);
		else
			reset_current_kprobe();
		return 0;
	case KPROBE_HIT_ACTIVE:
	case KPROBE_HIT_SSDONE:
		kprobes_inc_nmissed_count(cur);
		if (cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
			return 1;
		if (fixup_exception(regs))
			return 1;
		return 0;
	}
	return 0;
}

extern "C" int __kprobes kprobe_exceptions_notify(notifier_block *, unsigned long val, void *data)
{
	auto *args = (die_args *)data;
	if (args->regs && user_mode(args->regs))
		return NOTIFY_DONE;
	switch (val) {
	case DIE_INT3:
		if (kprobe_handler(args->regs))
			return NOTIFY_STOP;
		break;
	case DIE_DEBUG:
		if (post_kprobe_handler(args->regs))
			return NOTIFY_STOP;
		break;
	case DIE_GPF:
		if (kprobe_running() && kprobe_fault_handler(args->regs, args->trapnr))
			return NOTIFY_STOP;
		break;
	}
	return NOTIFY_DONE;
}

// --- return probes ----------------------------------------------------------

extern "C" void __kprobes arch_prepare_kretprobe(kretprobe_inst *ri, regs_frame *regs)
{
	unsigned long *sara = (unsigned long *)regs->sp;
	ri->ret_addr = (kprobe_opcode_t *)*sara;
	*sara = (unsigned long)&kretprobe_trampoline;
}

// A probed function returns here. The frame built below is laid out as an
// exception frame: general registers, three slots (error code, ip, cs),
// the flags and the stack pointer, whose slot then receives the real
// return address.
asm(".pushsection .kprobes.text, \"ax\"\n"
    ".globl kretprobe_trampoline\n"
    ".type kretprobe_trampoline, @function\n"
    "kretprobe_trampoline:\n"
    "	pushq %rsp\n"
    "	pushfq\n"
    "	subq $24, %rsp\n"
    "	pushq %rdi\n"
    "	pushq %rsi\n"
    "	pushq %rdx\n"
    "	pushq %rcx\n"
    "	pushq %rax\n"
    "	pushq %r8\n"
    "	pushq %r9\n"
    "	pushq %r10\n"
    "	pushq %r11\n"
    "	pushq %rbx\n"
    "	pushq %rbp\n"
    "	pushq %r12\n"
    "	pushq %r13\n"
    "	pushq %r14\n"
    "	pushq %r15\n"
    "	movq %rsp, %rdi\n"
    "	call trampoline_handler\n"
    "	movq %rax, 152(%rsp)\n"
    "	popq %r15\n"
    "	popq %r14\n"
    "	popq %r13\n"
    "	popq %r12\n"
    "	popq %rbp\n"
    "	popq %rbx\n"
    "	popq %r11\n"
    "	popq %r10\n"
    "	popq %r9\n"
    "	popq %r8\n"
    "	popq %rax\n"
    "	popq %rcx\n"
    "	popq %rdx\n"
    "	popq %rsi\n"
    "	popq %rdi\n"
    "	addq $24, %rsp\n"
    "	popfq\n"
    "	ret\n"
    ".size kretprobe_trampoline, .-kretprobe_trampoline\n"
    ".popsection\n");

static_assert(__builtin_offsetof(regs_frame, sp) == 152);
static_assert(__builtin_offsetof(regs_frame, orig_ax) == 120);

extern "C" __kprobes __used void *trampoline_handler(regs_frame *regs)
{
	hlist_head empty_rp = HLIST_HEAD_INIT;
	hlist_head *head;
	unsigned long flags;
	unsigned long orig_ret_address = 0;
	unsigned long trampoline_address = (unsigned long)&kretprobe_trampoline;
	kretprobe_inst *last = nullptr;

	kretprobe_hash_lock(current, &head, &flags);
	regs->cs = 0x10;
	regs->ip = trampoline_address;
	regs->orig_ax = ~0UL;

	// Instances of this task are newest first; several return probes on
	// one function stacked trampoline addresses over the real one.
	hlist_node *n = head->first;
	while (n) {
		hlist_node *next = n->next;
		kretprobe_inst *ri = container_of(n, kretprobe_inst, hlist);
		if (ri->task != current) {
			n = next;
			continue;
		}
		last = ri;
		if (ri->rp && ri->rp->handler) {
			set_current_kprobe_ptr(&ri->rp->kp);
			get_kprobe_ctlblk()->kprobe_status = KPROBE_HIT_ACTIVE;
			ri->rp->handler(ri, regs);
			reset_current_kprobe();
		}
		orig_ret_address = (unsigned long)ri->ret_addr;
		recycle_rp_inst(ri, &empty_rp);
		if (orig_ret_address != trampoline_address)
			break;
		n = next;
	}
	if (!orig_ret_address || orig_ret_address == trampoline_address) {
		printk("kretprobe BUG!: Processing kretprobe %p @ %p\n", last ? (void *)last->rp : nullptr,
		       last && last->rp ? (void *)last->rp->kp.addr : nullptr);
		BUG();
	}
	kretprobe_hash_unlock(current, &flags);

	while (empty_rp.first) {
		kretprobe_inst *ri = container_of(empty_rp.first, kretprobe_inst, hlist);
		hlist_del(&ri->hlist);
		kfree(ri);
	}
	return (void *)orig_ret_address;
}

// --- jump probes ------------------------------------------------------------

namespace {

inline unsigned long min_stack_size(unsigned long addr)
{
	unsigned long top = (unsigned long)current_thread_info() + THREAD_SIZE;
	unsigned long n = top - addr;
	return n < MAX_STACK_SIZE ? n : MAX_STACK_SIZE;
}

}  // namespace

extern "C" int __kprobes setjmp_pre_handler(kprobe *p, regs_frame *regs)
{
	jprobe *jp = container_of(p, jprobe, kp);
	kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	kcb->jprobe_saved_regs = *regs;
	kcb->jprobe_saved_sp = (unsigned long *)regs->sp;
	unsigned long addr = (unsigned long)kcb->jprobe_saved_sp;
	memcpy(kcb->jprobes_stack, (void *)addr, min_stack_size(addr));
	regs->flags &= ~X86_EFLAGS_IF;
	regs->ip = (unsigned long)jp->entry;
	return 1;
}

extern "C" __kprobes noinline void jprobe_return(void)
{
	kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	asm volatile("xchg %%rbx, %%rsp\n"
		     "int3\n"
		     ".globl jprobe_return_end\n"
		     "jprobe_return_end:\n"
		     "nop\n"
		     :
		     : "b"(kcb->jprobe_saved_sp)
		     : "memory");
	__builtin_unreachable();
}
EXPORT_SYMBOL(jprobe_return);

extern "C" int __kprobes longjmp_break_handler(kprobe *p, regs_frame *regs)
{
	kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	unsigned long addr = regs->ip - 1;
	unsigned long stack_addr = (unsigned long)kcb->jprobe_saved_sp;
	if (addr > (unsigned long)&jprobe_return && addr < (unsigned long)jprobe_return_end) {
		if (stack_addr != regs->sp) {
			regs_frame *saved = &kcb->jprobe_saved_regs;
			printk(KERN_ERR "current sp %p does not match saved sp %p\n", (void *)regs->sp,
			       (void *)stack_addr);
			printk(KERN_ERR "Saved registers for jprobe %p\n", (void *)p);
			show_registers(saved);
			printk(KERN_ERR "Current registers\n");
			show_registers(regs);
			BUG();
		}
		*regs = kcb->jprobe_saved_regs;
		memcpy((void *)stack_addr, kcb->jprobes_stack, min_stack_size(stack_addr));
		return 1;
	}
	return 0;
}
