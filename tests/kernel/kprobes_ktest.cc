// Kernel probes on functions of this file: handlers around a probed
// instruction, return probes seeing the return value, several probes on
// one address, jump probes, the instructions whose copies need
// correcting, re-entry, page faults in handlers and in stepped copies,
// and the addresses where no probe may go.
#include "asm/sections.h"
#include "asm/traps.h"
#include "vorix/atomic.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/fcntl.h"
#include "vorix/fs_struct.h"
#include "vorix/mount.h"
#include "vorix/syscalls.h"
#include "asm/thread_info.h"
#include "vorix/timer.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/insn.h"
#include "vorix/kprobes.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"

#include "asm/asm.h"
#include "asm/irqflags.h"
#include "asm/ptrace.h"
#include "vorix/uaccess_scope.h"

extern "C" {
noinline int kp_target(int a, int b);
noinline int kp_other(int a);
noinline int kp_recurse(int n);
long kp_riprel(void);
long kp_call(void);
long kp_callee(void);
unsigned long kp_pushf(void);
long kp_jcc(long v);
long kp_mov(long v);
long kp_load(const long *p);
extern long kp_data;
extern unsigned long kp_callee_ret;
extern u8 kp_riprel_load[], kp_call_insn[], kp_pushf_insn[], kp_jcc_insn[], kp_mov_insn[], kp_load_insn[];
}

noinline int kp_target(int a, int b)
{
	asm volatile("" ::: "memory");
	return a * 3 + b;
}

noinline int kp_other(int a)
{
	asm volatile("" ::: "memory");
	return a + 100;
}

// Called through a pointer, so that the recursion stays real calls.
int (*volatile kp_recurse_ptr)(int) = kp_recurse;

noinline int kp_recurse(int n)
{
	asm volatile("" ::: "memory");
	if (n <= 0)
		return 0;
	return 1 + kp_recurse_ptr(n - 1);
}

// Instructions that a copy cannot simply run elsewhere.
asm(".text\n"
    ".globl kp_riprel, kp_riprel_load, kp_call, kp_call_insn, kp_callee\n"
    ".globl kp_pushf, kp_pushf_insn, kp_jcc, kp_jcc_insn, kp_mov, kp_mov_insn\n"
    ".globl kp_load, kp_load_insn\n"
    "kp_riprel:\n"
    "	nop\n"
    "kp_riprel_load:\n"
    "	movq kp_data(%rip), %rax\n"
    "	ret\n"
    "kp_call:\n"
    "	nop\n"
    "kp_call_insn:\n"
    "	call kp_callee\n"
    "	addq $1, %rax\n"
    "	ret\n"
    "kp_callee:\n"
    "	movq (%rsp), %rax\n"
    "	movq %rax, kp_callee_ret(%rip)\n"
    "	movq $41, %rax\n"
    "	ret\n"
    "kp_pushf:\n"
    "	nop\n"
    "kp_pushf_insn:\n"
    "	pushfq\n"
    "	popq %rax\n"
    "	ret\n"
    "kp_jcc:\n"
    "	testq %rdi, %rdi\n"
    "kp_jcc_insn:\n"
    "	je 1f\n"
    "	movq $1, %rax\n"
    "	ret\n"
    "1:	movq $2, %rax\n"
    "	ret\n"
    "kp_mov:\n"
    "	nop\n"
    "kp_mov_insn:\n"
    "	movq %rdi, %rax\n"
    "	ret\n"
    "kp_load:\n"
    "	nop\n"
    "kp_load_insn:\n"
    "	movq (%rdi), %rax\n"
    "	ret\n"
    "kp_load_fixup:\n"
    "	movq $-14, %rax\n"
    "	ret\n"
    _ASM_EXTABLE(kp_load_insn, kp_load_fixup)
    ".data\n"
    ".globl kp_data\n"
    "kp_data: .quad 0x1234567890\n"
    ".globl kp_callee_ret\n"
    "kp_callee_ret: .quad 0\n"
    ".text\n");

namespace {

struct probe_log {
	int pre, post, fault;
	long arg;
	unsigned long post_flags_tf;
};
probe_log plog[4];

int pre0(kprobe *, regs_frame *regs)
{
	plog[0].pre++;
	plog[0].arg = (long)regs->di;
	return 0;
}
void post0(kprobe *, regs_frame *regs, unsigned long)
{
	plog[0].post++;
	plog[0].post_flags_tf |= regs->flags & X86_EFLAGS_TF;
}
int pre1(kprobe *, regs_frame *regs)
{
	plog[1].pre++;
	plog[1].arg = (long)regs->di;
	return 0;
}
void post1(kprobe *, regs_frame *, unsigned long) { plog[1].post++; }

void reset_logs(void) { memset(plog, 0, sizeof(plog)); }

kprobe make_probe(void *addr, kprobe_pre_handler_t pre, kprobe_post_handler_t post)
{
	kprobe p;
	memset(&p, 0, sizeof(p));
	p.addr = (kprobe_opcode_t *)addr;
	p.pre_handler = pre;
	p.post_handler = post;
	return p;
}

int call_target(int a, int b)
{
	int (*volatile fn)(int, int) = kp_target;
	return fn(a, b);
}

int call_other(int a)
{
	int (*volatile fn)(int) = kp_other;
	return fn(a);
}

}  // namespace

KTEST(kprobe_runs_pre_and_post_handlers)
{
	reset_logs();
	// Warm first: the breakpoint must replace code already run.
	for (int i = 0; i < 1000; i++)
		call_target(i, 1);
	u8 first = *(u8 *)kp_target;
	kprobe p = make_probe((void *)kp_target, pre0, post0);
	KEXPECT(register_kprobe(&p) == 0);
	KEXPECT(*(u8 *)kp_target == BREAKPOINT_INSTRUCTION);
	KEXPECT(get_kprobe((void *)kp_target) == &p);
	for (int i = 0; i < 3; i++)
		KEXPECT(call_target(i + 5, 1) == (i + 5) * 3 + 1);
	KEXPECT(plog[0].pre == 3 && plog[0].post == 3);
	KEXPECT(plog[0].arg == 7);
	// The post-handler runs after the step, with the trap flag cleared.
	KEXPECT(plog[0].post_flags_tf == 0);
	KEXPECT(p.nmissed == 0);

	// Disabled: the original byte is back and nothing runs.
	KEXPECT(disable_kprobe(&p) == 0);
	KEXPECT(*(u8 *)kp_target == first);
	KEXPECT(call_target(1, 1) == 4 && plog[0].pre == 3);
	KEXPECT(enable_kprobe(&p) == 0);
	KEXPECT(call_target(1, 1) == 4 && plog[0].pre == 4);

	unregister_kprobe(&p);
	KEXPECT(*(u8 *)kp_target == first);
	KEXPECT(get_kprobe((void *)kp_target) == nullptr);
	KEXPECT(call_target(2, 2) == 8 && plog[0].pre == 4);
	// Once gone it cannot be enabled or disabled.
	KEXPECT(enable_kprobe(&p) == -EINVAL && disable_kprobe(&p) == -EINVAL);

	// By symbol name, and a probe without post-handler (boosted later).
	reset_logs();
	kprobe s = make_probe(nullptr, pre0, nullptr);
	s.symbol_name = "kp_other";
	KEXPECT(register_kprobe(&s) == 0);
	KEXPECT(s.addr == (kprobe_opcode_t *)kp_other);
	for (int i = 0; i < 4; i++)
		KEXPECT(call_other(i) == i + 100);
	KEXPECT(plog[0].pre == 4 && plog[0].post == 0);
	unregister_kprobe(&s);
}

namespace {

long ret_seen[2];
int ret_order[2], ret_calls;
int entry_calls;

int ret_handler0(kretprobe_inst *, regs_frame *regs)
{
	ret_seen[0] = (long)regs->ax;
	ret_order[0] = ++ret_calls;
	return 0;
}
int ret_handler1(kretprobe_inst *, regs_frame *regs)
{
	ret_seen[1] = (long)regs->ax;
	ret_order[1] = ++ret_calls;
	return 0;
}
int ret_entry(kretprobe_inst *ri, regs_frame *regs)
{
	entry_calls++;
	*(long *)ri->data = (long)regs->di;
	return 0;
}

kretprobe make_retprobe(void *addr, kretprobe_handler_t h, int maxactive)
{
	kretprobe rp;
	memset(&rp, 0, sizeof(rp));
	rp.kp.addr = (kprobe_opcode_t *)addr;
	rp.handler = h;
	rp.maxactive = maxactive;
	return rp;
}

}  // namespace

KTEST(kretprobe_sees_return_value)
{
	ret_seen[0] = ret_seen[1] = 0;
	ret_calls = 0;
	entry_calls = 0;
	kretprobe rp = make_retprobe((void *)kp_target, ret_handler0, 0);
	rp.entry_handler = ret_entry;
	rp.data_size = sizeof(long);
	KEXPECT(register_kretprobe(&rp) == 0);
	KEXPECT(rp.maxactive == 8);
	KEXPECT(call_target(10, 3) == 33);
	KEXPECT(ret_seen[0] == 33 && entry_calls == 1);

	// Two return probes on one function: both run once, the later first,
	// and the function still returns to its caller.
	kretprobe rp2 = make_retprobe((void *)kp_target, ret_handler1, 2);
	KEXPECT(register_kretprobe(&rp2) == 0);
	ret_calls = 0;
	KEXPECT(call_target(4, 4) == 16);
	KEXPECT(ret_seen[0] == 16 && ret_seen[1] == 16);
	KEXPECT(ret_calls == 2 && ret_order[0] != ret_order[1]);
	kretprobe *both[2] = {&rp, &rp2};
	unregister_kretprobes(both, 2);
	ret_calls = 0;
	KEXPECT(call_target(1, 0) == 3 && ret_calls == 0);
	KEXPECT(get_kprobe((void *)kp_target) == nullptr);

	// One instance and a nested second call: the inner one is a miss.
	kretprobe one = make_retprobe((void *)kp_recurse, ret_handler0, 1);
	KEXPECT(register_kretprobe(&one) == 0);
	ret_calls = 0;
	int (*volatile rec)(int) = kp_recurse;
	KEXPECT(rec(1) == 1);
	KEXPECT(one.nmissed == 1 && ret_calls == 1 && ret_seen[0] == 1);
	unregister_kretprobe(&one);
	KEXPECT(rec(3) == 3);
}

KTEST(kprobe_aggregate_at_one_address)
{
	reset_logs();
	u8 first = *(u8 *)kp_target;
	kprobe a = make_probe((void *)kp_target, pre0, post0);
	kprobe b = make_probe((void *)kp_target, pre1, nullptr);
	KEXPECT(register_kprobe(&a) == 0);
	KEXPECT(register_kprobe(&b) == 0);
	kprobe *ap = get_kprobe((void *)kp_target);
	KEXPECT(ap && ap != &a && ap != &b);
	KEXPECT(call_target(2, 0) == 6);
	KEXPECT(plog[0].pre == 1 && plog[1].pre == 1 && plog[0].post == 1);
	KEXPECT(plog[1].arg == 2);

	// Disabling every member removes the breakpoint; one back rearms it.
	KEXPECT(disable_kprobe(&a) == 0);
	KEXPECT(*(u8 *)kp_target == BREAKPOINT_INSTRUCTION);
	KEXPECT(call_target(2, 0) == 6 && plog[0].pre == 1 && plog[1].pre == 2);
	KEXPECT(disable_kprobe(&b) == 0);
	KEXPECT(*(u8 *)kp_target == first);
	KEXPECT(enable_kprobe(&b) == 0);
	KEXPECT(*(u8 *)kp_target == BREAKPOINT_INSTRUCTION);
	KEXPECT(enable_kprobe(&a) == 0);

	// One leaves: the other goes on without a gap.
	unregister_kprobe(&a);
	KEXPECT(*(u8 *)kp_target == BREAKPOINT_INSTRUCTION);
	KEXPECT(get_kprobe((void *)kp_target) == ap);
	KEXPECT(call_target(3, 0) == 9 && plog[0].pre == 1 && plog[1].pre == 3 && plog[0].post == 1);
	// A third joins the aggregate that remains.
	kprobe c = make_probe((void *)kp_target, pre0, nullptr);
	KEXPECT(register_kprobe(&c) == 0);
	KEXPECT(call_target(3, 0) == 9 && plog[0].pre == 2 && plog[1].pre == 4);
	kprobe *rest[2] = {&b, &c};
	unregister_kprobes(rest, 2);
	KEXPECT(get_kprobe((void *)kp_target) == nullptr);
	KEXPECT(*(u8 *)kp_target == first);
	KEXPECT(call_target(3, 0) == 9 && plog[1].pre == 4);
}

namespace {

long jp_seen_a, jp_seen_b;

int jp_entry(int a, int b)
{
	jp_seen_a = a;
	jp_seen_b = b;
	jprobe_return();
	return 0;
}

int jp_entry2(int, int)
{
	jprobe_return();
	return 0;
}

}  // namespace

KTEST(jprobe_sees_arguments)
{
	jprobe jp;
	memset(&jp, 0, sizeof(jp));
	jp.kp.addr = (kprobe_opcode_t *)kp_target;
	jp.entry = (void *)jp_entry;
	KEXPECT(register_jprobe(&jp) == 0);
	jp_seen_a = jp_seen_b = 0;
	KEXPECT(call_target(7, 9) == 30);
	KEXPECT(jp_seen_a == 7 && jp_seen_b == 9);
	// One address carries one jump probe.
	jprobe jp2;
	memset(&jp2, 0, sizeof(jp2));
	jp2.kp.addr = (kprobe_opcode_t *)kp_target;
	jp2.entry = (void *)jp_entry2;
	KEXPECT(register_jprobe(&jp2) == -EEXIST);
	// A plain probe may join it.
	reset_logs();
	kprobe k = make_probe((void *)kp_target, pre0, nullptr);
	KEXPECT(register_kprobe(&k) == 0);
	KEXPECT(call_target(1, 2) == 5 && jp_seen_a == 1 && jp_seen_b == 2 && plog[0].pre == 1);
	unregister_kprobe(&k);
	unregister_jprobe(&jp);
	KEXPECT(call_target(2, 2) == 8 && jp_seen_a == 1);
}

KTEST(kprobe_refused_addresses)
{
	// Inside an instruction: the first instruction of kp_target longer
	// than one byte is found by decoding.
	const u8 *p = (const u8 *)kp_target;
	unsigned long off = 0;
	for (int i = 0; i < 4; i++) {
		insn in;
		insn_init(&in, p + off, 1);
		insn_get_length(&in);
		if (in.length > 1)
			break;
		off += in.length;
	}
	kprobe mid = make_probe((void *)(p + off + 1), pre0, nullptr);
	KEXPECT(register_kprobe(&mid) == -EINVAL);
	KEXPECT(get_kprobe((void *)(p + off + 1)) == nullptr);
	// The instruction after it is a boundary.
	kprobe next = make_probe((void *)(p + off), pre0, nullptr);
	KEXPECT(register_kprobe(&next) == 0);
	unregister_kprobe(&next);

	// The probe-handling code itself, and the blacklist.
	kprobe self = make_probe((void *)kretprobe_trampoline, pre0, nullptr);
	KEXPECT(register_kprobe(&self) == -EINVAL);
	kprobe self2 = make_probe((void *)register_kprobe, pre0, nullptr);
	KEXPECT(register_kprobe(&self2) == -EINVAL);
	kprobe bl = make_probe(nullptr, pre0, nullptr);
	bl.symbol_name = "preempt_schedule";
	KEXPECT(register_kprobe(&bl) == -EINVAL);
	// The page-fault handler, which a probe's own faults go through.
	kprobe pf = make_probe((void *)do_page_fault, pre0, nullptr);
	int pf_ret = register_kprobe(&pf);
	KEXPECT(pf_ret == -EINVAL);
	if (pf_ret == 0)
		unregister_kprobe(&pf);
	// Both a symbol and an address; an unknown symbol; no address; data.
	kprobe both = make_probe((void *)kp_target, pre0, nullptr);
	both.symbol_name = "kp_target";
	KEXPECT(register_kprobe(&both) == -EINVAL);
	kprobe unknown = make_probe(nullptr, pre0, nullptr);
	unknown.symbol_name = "no_such_function_here";
	KEXPECT(register_kprobe(&unknown) == -EINVAL);
	kprobe none = make_probe(nullptr, pre0, nullptr);
	KEXPECT(register_kprobe(&none) == -EINVAL);
	kprobe data = make_probe((void *)&kp_data, pre0, nullptr);
	KEXPECT(register_kprobe(&data) == -EINVAL);
	// No return probe on the context switch.
	kretprobe sw;
	memset(&sw, 0, sizeof(sw));
	sw.kp.symbol_name = "__switch_to";
	sw.handler = ret_handler0;
	KEXPECT(register_kretprobe(&sw) == -EINVAL);
	kprobe *empty[1] = {&none};
	KEXPECT(register_kprobes(empty, 0) == -EINVAL);
	// A failing member rolls back the ones before it.
	kprobe ok = make_probe((void *)kp_other, pre0, nullptr);
	kprobe *arr[2] = {&ok, &data};
	KEXPECT(register_kprobes(arr, 2) == -EINVAL);
	KEXPECT(get_kprobe((void *)kp_other) == nullptr);
	KEXPECT(*(u8 *)kp_other != BREAKPOINT_INSTRUCTION);
}

namespace {

int special_pre(kprobe *, regs_frame *) { return 0; }

}  // namespace

KTEST(kprobe_copies_of_special_instructions)
{
	// A RIP-relative load reads the same memory from the copy.
	kprobe r = make_probe(kp_riprel_load, special_pre, post0);
	KEXPECT(register_kprobe(&r) == 0);
	KEXPECT(kp_riprel() == 0x1234567890L);
	unregister_kprobe(&r);

	// A relative call: the callee runs and returns after the call.
	kprobe c = make_probe(kp_call_insn, special_pre, post0);
	KEXPECT(register_kprobe(&c) == 0);
	KEXPECT(kp_call() == 42);
	// The pushed return address is the one after the probed call.
	KEXPECT(kp_callee_ret == (unsigned long)kp_call_insn + 5);
	kp_callee_ret = 0;
	KEXPECT(kp_call() == 42 && kp_callee_ret == (unsigned long)kp_call_insn + 5);
	unregister_kprobe(&c);

	// pushf shows the caller's own flags, not the stepping ones.
	kprobe f = make_probe(kp_pushf_insn, special_pre, nullptr);
	unsigned long want = kp_pushf();
	KEXPECT(register_kprobe(&f) == 0);
	unsigned long got = kp_pushf();
	KEXPECT(!(got & X86_EFLAGS_TF));
	KEXPECT((got & X86_EFLAGS_IF) == (want & X86_EFLAGS_IF));
	local_irq_disable();
	got = kp_pushf();
	local_irq_enable();
	KEXPECT(!(got & X86_EFLAGS_IF) && !(got & X86_EFLAGS_TF));
	unregister_kprobe(&f);

	// A conditional jump is never boosted and goes both ways.
	kprobe j = make_probe(kp_jcc_insn, special_pre, nullptr);
	KEXPECT(register_kprobe(&j) == 0);
	KEXPECT(j.ainsn.boostable == -1);
	for (int i = 0; i < 3; i++) {
		KEXPECT(kp_jcc(0) == 2);
		KEXPECT(kp_jcc(5) == 1);
	}
	KEXPECT(j.ainsn.boostable == -1);
	unregister_kprobe(&j);

	// A register move without post-handler is boosted after its first
	// step, and still right afterwards.
	reset_logs();
	kprobe m = make_probe(kp_mov_insn, pre0, nullptr);
	KEXPECT(register_kprobe(&m) == 0);
	KEXPECT(m.ainsn.boostable == 0);
	KEXPECT(kp_mov(11) == 11);
	KEXPECT(m.ainsn.boostable == 1);
	KEXPECT(kp_mov(12) == 12 && kp_mov(13) == 13);
	KEXPECT(plog[0].pre == 3);
	unregister_kprobe(&m);
	// With a post-handler it keeps single-stepping.
	reset_logs();
	kprobe m2 = make_probe(kp_mov_insn, pre0, post0);
	KEXPECT(register_kprobe(&m2) == 0);
	KEXPECT(kp_mov(1) == 1 && kp_mov(2) == 2);
	KEXPECT(plog[0].pre == 2 && plog[0].post == 2);
	unregister_kprobe(&m2);
}

namespace {

int outer_pre(kprobe *, regs_frame *)
{
	plog[2].pre++;
	call_other(1);
	return 0;
}
void outer_post(kprobe *, regs_frame *, unsigned long)
{
	plog[2].post++;
	call_other(2);
}

}  // namespace

KTEST(kprobe_reentry_counts_a_miss)
{
	reset_logs();
	u8 other_first = *(u8 *)kp_other;
	kprobe inner = make_probe((void *)kp_other, pre1, post1);
	kprobe outer = make_probe((void *)kp_target, outer_pre, nullptr);
	KEXPECT(register_kprobe(&inner) == 0);
	KEXPECT(register_kprobe(&outer) == 0);
	KEXPECT(call_target(1, 1) == 4);
	// The inner probe was hit inside the outer pre-handler: a miss.
	KEXPECT(plog[2].pre == 1 && plog[1].pre == 0 && inner.nmissed == 1);
	KEXPECT(call_other(5) == 105 && plog[1].pre == 1);
	unregister_kprobe(&outer);

	// Hit from a post-handler: disarmed for good, still registered.
	kprobe outer2 = make_probe((void *)kp_target, nullptr, outer_post);
	KEXPECT(register_kprobe(&outer2) == 0);
	KEXPECT(call_target(1, 1) == 4 && plog[2].post == 1);
	KEXPECT(*(u8 *)kp_other == other_first);
	KEXPECT(get_kprobe((void *)kp_other) == &inner);
	int before = plog[1].pre;
	KEXPECT(call_other(3) == 103 && plog[1].pre == before);
	unregister_kprobe(&outer2);
	unregister_kprobe(&inner);
	KEXPECT(*(u8 *)kp_other == other_first);
}

namespace {

// A pre-handler that reads an unmapped address through the exception
// table, and a fault handler that lets the fix-up finish the job.
long faulting_read_ret;
int faults_seen, fault_trapnr;

int faulting_pre(kprobe *, regs_frame *)
{
	faulting_read_ret = kp_load((const long *)16);
	return 0;
}

int count_fault(kprobe *, regs_frame *, int trapnr)
{
	faults_seen++;
	fault_trapnr = trapnr;
	return 0;
}

}  // namespace

KTEST(kprobe_handler_page_fault_goes_to_the_probe)
{
	// Alone, and as the running member of an aggregate: the page fault
	// reaches the probe's fault handler and counts a miss before the
	// exception-table fix-up ends it.
	for (int members = 1; members <= 2; members++) {
		faults_seen = 0;
		fault_trapnr = 0;
		faulting_read_ret = 0;
		kprobe f = make_probe((void *)kp_target, faulting_pre, nullptr);
		f.fault_handler = count_fault;
		kprobe quiet = make_probe((void *)kp_target, nullptr, nullptr);
		KEXPECT(register_kprobe(&f) == 0);
		if (members == 2)
			KEXPECT(register_kprobe(&quiet) == 0);
		KEXPECT(call_target(4, 1) == 13);
		KEXPECT(faulting_read_ret == -EFAULT);
		KEXPECT(faults_seen == 1 && fault_trapnr == 14);
		KEXPECT(f.nmissed == 1);
		if (members == 2) {
			KEXPECT(quiet.nmissed == 1);
			unregister_kprobe(&quiet);
		}
		unregister_kprobe(&f);
	}
}

KTEST(kprobe_stepped_copy_fault_restarts_at_probe)
{
	// The copy of a load that has a fix-up faults in its slot: the fault
	// is taken again at the probed address, where the fix-up is found.
	reset_logs();
	long v = 77;
	kprobe p = make_probe(kp_load_insn, pre0, post0);
	KEXPECT(register_kprobe(&p) == 0);
	KEXPECT(p.ainsn.boostable == -1);
	KEXPECT(kp_load(&v) == 77);
	clear_ti_thread_flag(current_thread_info(), THR_SINGLESTEP);
	KEXPECT(kp_load((const long *)16) == -EFAULT);
	KEXPECT(plog[0].pre == 2 && plog[0].post == 1);
	// The abandoned step left no trap flag behind to trip over later.
	KEXPECT(!test_thread_flag(THR_SINGLESTEP));
	KEXPECT(kp_load(&v) == 77 && plog[0].pre == 3 && plog[0].post == 2);
	unregister_kprobe(&p);

	// Likewise a general-protection fault: a non-canonical address.
	reset_logs();
	KEXPECT(register_kprobe(&p) == 0);
	KEXPECT(kp_load((const long *)0x8000000000000000UL) == -EFAULT);
	KEXPECT(kp_load(&v) == 77 && plog[0].pre == 2 && plog[0].post == 1);
	KEXPECT(!test_thread_flag(THR_SINGLESTEP));
	unregister_kprobe(&p);
}

// --- probes on code another processor is running ---------------------------

extern "C" {
noinline int kp_hot(int a);
noinline int kp_hot_sched(int a);
}

noinline int kp_hot(int a)
{
	asm volatile("" ::: "memory");
	return a + 1;
}

// Gives the processor away on every call, as a probed sleeping path would.
noinline int kp_hot_sched(int a)
{
	asm volatile("" ::: "memory");
	schedule();
	return a + 2;
}

namespace {

struct hot_loop {
	int (*fn)(int);
	bool schedules;
	volatile unsigned long calls;
	volatile int stop;
	completion done;
};

int hot_loop_thread(void *data)
{
	auto *h = (hot_loop *)data;
	int v = 0;
	while (!READ_ONCE(h->stop)) {
		v = h->fn(v) & 0xffff;
		h->calls = h->calls + 1;
		// Without a pass through the scheduler this processor would hold
		// up every grace period, probe or not.
		if (!h->schedules && (h->calls & 255) == 0)
			cond_resched();
	}
	complete(&h->done);
	return 0;
}

atomic_t hot_hits;
int hot_pre(kprobe *, regs_frame *)
{
	atomic_inc(&hot_hits);
	return 0;
}

// Waits until the loop has made `n` more calls (false after about 10 s).
bool loop_advances(hot_loop *h, unsigned long n)
{
	unsigned long from = h->calls;
	for (int i = 0; i < 10000; i++) {
		if (h->calls - from >= n)
			return true;
		msleep(1);
	}
	return false;
}

// A probe registered or armed again while another processor runs the
// probed function is hit by that processor's very next calls, and a
// disarmed or unregistered one is not hit, also on a function that
// schedules on every call.
void probe_a_running_loop(ktest_state *__t, int (*fn)(int), bool schedules)
{
	hot_loop h = {fn, schedules, 0, 0, {}};
	init_completion(&h.done);
	unsigned int other = cpumask_next(smp_processor_id(), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	task_struct *t = kthread_create(hot_loop_thread, &h, "kp-hot/%u", other);
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	kthread_bind(t, other);
	wake_up_process(t);
	KEXPECT(loop_advances(&h, 10));
	for (int round = 0; round < 40; round++) {
		kprobe kp = make_probe((void *)fn, hot_pre, nullptr);
		atomic_set(&hot_hits, 0);
		KEXPECT(register_kprobe(&kp) == 0);
		// Every call that began after the registration returned is hit
		// (one may have been under way then).
		unsigned long from = h.calls;
		KEXPECT(loop_advances(&h, 3));
		unsigned long now = h.calls;
		KEXPECT(atomic_read(&hot_hits) >= (int)(now - from) - 1);
		// Disarmed, the probe stays registered and is not hit; armed
		// again, it is hit again. Not every call: under a heavily loaded
		// emulator the other processor has been seen to run a stale
		// translation of the restored byte for a while after the patch.
		KEXPECT(disable_kprobe(&kp) == 0);
		int off = atomic_read(&hot_hits);
		KEXPECT(loop_advances(&h, 3));
		KEXPECT(atomic_read(&hot_hits) == off);
		KEXPECT(*(u8 *)fn != 0xcc);
		KEXPECT(enable_kprobe(&kp) == 0);
		KEXPECT(*(u8 *)fn == 0xcc);
		off = atomic_read(&hot_hits);
		KEXPECT(loop_advances(&h, 3));
		KEXPECT(atomic_read(&hot_hits) > off);
		unregister_kprobe(&kp);
		int hits = atomic_read(&hot_hits);
		KEXPECT(loop_advances(&h, 3));
		KEXPECT(atomic_read(&hot_hits) == hits);
		KEXPECT(*(u8 *)fn != 0xcc);
	}
	WRITE_ONCE(h.stop, 1);
	wait_for_completion(&h.done);
}

}  // namespace

KTEST_THREADED(kprobe_reaches_code_running_elsewhere)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	probe_a_running_loop(__t, kp_hot, false);
	probe_a_running_loop(__t, kp_hot_sched, true);
}

namespace {

long kp_file(const char *path, int flags, char *buf, long n)
{
	long fd = sys_open(path, flags, 0);
	if (fd < 0)
		return fd;
	long r = flags == O_RDONLY ? sys_read((unsigned)fd, buf, (size_t)n) : sys_write((unsigned)fd, buf, (size_t)n);
	(void)sys_close((unsigned)fd);
	return r;
}

// Lines of the listing naming kp_target, and of those the disabled ones.
void count_listed(char *buf, long n, int *lines, int *disabled)
{
	*lines = *disabled = 0;
	buf[n > 0 ? n : 0] = 0;
	for (char *l = buf; l && *l;) {
		char *nl = strchr(l, '\n');
		if (nl)
			*nl = 0;
		if (strstr(l, "kp_target+0x0")) {
			(*lines)++;
			*disabled += strstr(l, "[DISABLED]") != nullptr;
		}
		l = nl ? nl + 1 : nullptr;
	}
}

}  // namespace

// The debugfs files: every member of an aggregate listed with its own
// state; global disarming removes the breakpoint and keeps the probes.
KTEST(kprobe_debugfs_list_and_enabled)
{
	if (!current->fs || !current->fs->root.dentry)
		KTEST_SKIP("no root file system");
	kernel_uaccess_scope ds;
	(void)sys_mkdir("/kpd", 0755);
	KEXPECT(do_mount((char *)"debugfs", (char *)"/kpd", (char *)"debugfs", 0, nullptr) == 0);
	u8 first = *(u8 *)kp_target;
	kprobe a = make_probe((void *)kp_target, pre0, nullptr);
	kprobe b = make_probe((void *)kp_target, pre1, nullptr);
	KEXPECT(register_kprobe(&a) == 0 && register_kprobe(&b) == 0);
	KEXPECT(disable_kprobe(&a) == 0);
	static char buf[4096];
	int lines, disabled;
	count_listed(buf, kp_file("/kpd/kprobes/list", O_RDONLY, buf, sizeof(buf) - 1), &lines, &disabled);
	KEXPECT(lines == 2 && disabled == 1);
	char state[4] = {};
	KEXPECT(kp_file("/kpd/kprobes/enabled", O_RDONLY, state, 3) == 2 && !strcmp(state, "1\n"));
	KEXPECT(kp_file("/kpd/kprobes/enabled", O_WRONLY, (char *)"0", 1) == 1);
	KEXPECT(*(u8 *)kp_target == first);
	count_listed(buf, kp_file("/kpd/kprobes/list", O_RDONLY, buf, sizeof(buf) - 1), &lines, &disabled);
	KEXPECT(lines == 2);
	KEXPECT(kp_file("/kpd/kprobes/enabled", O_WRONLY, (char *)"1", 1) == 1);
	KEXPECT(*(u8 *)kp_target == BREAKPOINT_INSTRUCTION);
	kprobe *both[2] = {&a, &b};
	unregister_kprobes(both, 2);
	KEXPECT(*(u8 *)kp_target == first);
	KEXPECT(sys_umount((char *)"/kpd", 0) == 0);
}
