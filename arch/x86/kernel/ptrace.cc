// The tracer's view of a task's registers: the user areas, the
// whole-set requests and the register sets core files are made from. A
// write is checked so that a tracee never gets a kernel selector, the
// interrupt or I/O privilege flags, or a breakpoint outside user space.
#include "asm/i387.h"
#include "asm/ldt.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/thread_state.h"
#include "asm/user.h"
#include "asm/xsave.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/personality.h"
#include "vorix/ptrace.h"
#include "vorix/regset.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Moves register values between a tracer and a tracee, in a 64-bit or a 32-bit layout. arch_ptrace
// and compat_arch_ptrace take the request: single words go to getreg, putreg or their 32-bit
// forms, and whole sets go through a regset table whose routines loop over those accessors or copy
// FPU, port bitmap or TLS state. The values live in the frame at the top of the tracee's kernel
// stack and in its thread_state, from which the next switch to the task loads selectors, bases and
// debug registers. Writes therefore rely on the tracee being stopped.
#define FS_TLS_SEL 0x63
#define GS_TLS_SEL 0x6b
#define ARCH_SET_GS 0x1001
#define ARCH_SET_FS 0x1002
// These are the only flag bits set_flags lets a tracer change. Bit 9 (IF) and bits 12-13 (IOPL)
// are left out, so they keep the value already in the frame.
#define FLAG_MASK 0x54dd5UL	/* CF PF AF ZF SF TF DF OF NT RF AC */

extern "C" {
long do_arch_prctl(task_struct *task, int code, unsigned long addr);
int do_set_thread_area(task_struct *p, int idx, user_desc *u_info, int can_allocate);
int do_get_thread_area(task_struct *p, int idx, user_desc *u_info);
void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n);
}

// The frame is the last thing below the top of the kernel stack, so the cast comes before the
// subtraction: the 1 is one whole regs_frame, not one byte.
static regs_frame *task_regs(task_struct *p)
{
	return (regs_frame *)((unsigned long)p->stack + THREAD_SIZE) - 1;
}

// A descriptor splits its base in two: bits 16-39 hold the low 24 bits and bits 56-63 the high 8.
// For base 0x12345678 the first part yields 0x345678 and the second 0x12 shifted to 0x12000000.
static unsigned long desc_base(u64 d)
{
	return ((d >> 16) & 0xffffff) | (((d >> 56) & 0xff) << 24);
}

static bool is_ia32(task_struct *t) { return test_tsk_thread_flag(t, THR_IA32); }

// A 32-bit tracee's limit follows the tracer's 3 GB personality bit.
static unsigned long addr_limit(task_struct *t)
{
	if (!is_ia32(t))
		return TASK_SIZE_64;
	return TASK_SIZE_32_OF(current->personality);
}

// The saved selectors are written when a task is switched out, so for the running task they are
// stale and the live register is read instead. CS and SS come from the user frame in both cases.
static u16 get_segment_reg(task_struct *task, unsigned long offset)
{
	unsigned int sel;

	switch (offset) {
	case USER_REGS_OFF(fs):
		if (task == current) {
			savesegment(fs, sel);
			return (u16)sel;
		}
		return task->thread.fs_sel;
	case USER_REGS_OFF(gs):
		if (task == current) {
			savesegment(gs, sel);
			return (u16)sel;
		}
		return task->thread.gs_sel;
	case USER_REGS_OFF(ds):
		if (task == current) {
			savesegment(ds, sel);
			return (u16)sel;
		}
		return task->thread.ds_sel;
	case USER_REGS_OFF(es):
		if (task == current) {
			savesegment(es, sel);
			return (u16)sel;
		}
		return task->thread.es_sel;
	case USER_REGS_OFF(cs):
		return (u16)task_regs(task)->cs;
	default:
		return (u16)task_regs(task)->ss;
	}
}

// The tracee is stopped: a new selector is only stored, and the switch
// back to it loads it (a refused one becomes the null selector there).
static int set_segment_reg(task_struct *task, unsigned long offset, u16 value)
{
	thread_state *t = &task->thread;

	// A selector must be null or carry privilege level 3 in its low two bits: 0x63 passes, 0x60 is
	// refused. This is what keeps kernel selectors out of the tracee.
	if (value && (value & 3) != 3)
		return -EIO;
	switch (offset) {
	case USER_REGS_OFF(fs):
		// A base set through fs_base has already chosen the selector.
		if ((value == FS_TLS_SEL && !t->fs_sel && t->fs_base) || (!value && t->fs_sel == FS_TLS_SEL && !t->fs_base))
			break;
		t->fs_sel = value;
		break;
	case USER_REGS_OFF(gs):
		// do_arch_prctl keeps a base above 4 GiB as selector 0 plus gs_base, and a lower one as
		// GS_TLS_SEL plus a TLS descriptor with gs_base 0. When a register set carries both base
		// and selector, storing the selector afterwards would undo that choice. So 0x6b written
		// over selector 0 with a nonzero base is ignored, and so is 0 written over 0x6b with a
		// zero base.
		if ((value == GS_TLS_SEL && !t->gs_sel && t->gs_base) || (!value && t->gs_sel == GS_TLS_SEL && !t->gs_base))
			break;
		t->gs_sel = value;
		break;
	case USER_REGS_OFF(ds):
		t->ds_sel = value;
		break;
	case USER_REGS_OFF(es):
		t->es_sel = value;
		break;
	case USER_REGS_OFF(cs):
	case USER_REGS_OFF(ss):
		// Null is allowed for the data segments but not here, because the return to user mode
		// needs a usable code and stack selector. For a 64-bit task a nonzero value is accepted
		// and dropped, so writing back a set that was read before still succeeds.
		if (!value)
			return -EIO;
		// A 64-bit task's code and stack selectors are fixed.
		if (is_ia32(task)) {
			if (offset == USER_REGS_OFF(cs))
				task_regs(task)->cs = value;
			else
				task_regs(task)->ss = value;
		}
		break;
	}
	return 0;
}

// While THR_FORCED_TF is set, the trap flag in the frame is not the tracee's own, so it is hidden
// from the reader. set_flags keeps the other half of this rule.
static unsigned long get_flags(task_struct *task)
{
	unsigned long flags = task_regs(task)->flags;
	if (test_tsk_thread_flag(task, THR_FORCED_TF))
		flags &= ~X86_EFLAGS_TF;
	return flags;
}

static void set_flags(task_struct *task, unsigned long value)
{
	regs_frame *regs = task_regs(task);

	// A tracer that writes TF takes it over as the tracee's own flag, and from then on get_flags
	// shows it. If it writes TF clear while the flag is forced, TF stays set in the frame, so that
	// writing back what get_flags returned does not stop the stepping.
	if (value & X86_EFLAGS_TF)
		clear_tsk_thread_flag(task, THR_FORCED_TF);
	else if (test_tsk_thread_flag(task, THR_FORCED_TF))
		value |= X86_EFLAGS_TF;
	regs->flags = (regs->flags & ~FLAG_MASK) | (value & FLAG_MASK);
}

// Finds the base wherever do_arch_prctl put it. A nonzero saved base wins; otherwise the base is
// in the TLS descriptor, but only if the selector is the one reserved for it. With any other
// selector the answer is 0.
static unsigned long seg_base(task_struct *task, bool gs)
{
	thread_state *t = &task->thread;
	unsigned long base = gs ? t->gs_base : t->fs_base;
	unsigned int sel;

	if (base)
		return base;
	if (task == current) {
		if (gs)
			savesegment(gs, sel);
		else
			savesegment(fs, sel);
	} else {
		sel = gs ? t->gs_sel : t->fs_sel;
	}
	if ((u16)sel == (gs ? GS_TLS_SEL : FS_TLS_SEL))
		return desc_base(t->tls_desc[gs ? 1 : 0]);
	return 0;
}

// Offsets are those of the 64-bit user register block. Selectors, flags and bases need their own
// lookup; the rest share their offset with regs_frame and are read straight from it. The callers
// here pass multiples of 8 and keep within the block.
extern "C" unsigned long getreg(task_struct *child, unsigned long offset)
{
	switch (offset) {
	case USER_REGS_OFF(cs): case USER_REGS_OFF(ss): case USER_REGS_OFF(ds):
	case USER_REGS_OFF(es): case USER_REGS_OFF(fs): case USER_REGS_OFF(gs):
		return get_segment_reg(child, offset);
	case USER_REGS_OFF(flags):
		return get_flags(child);
	case USER_REGS_OFF(fs_base):
		return seg_base(child, false);
	case USER_REGS_OFF(gs_base):
		return seg_base(child, true);
	default:
		return *(unsigned long *)((char *)task_regs(child) + offset);
	}
}

extern "C" int putreg(task_struct *child, unsigned long offset, unsigned long value)
{
	switch (offset) {
	case USER_REGS_OFF(cs): case USER_REGS_OFF(ss): case USER_REGS_OFF(ds):
	case USER_REGS_OFF(es): case USER_REGS_OFF(fs): case USER_REGS_OFF(gs):
		return set_segment_reg(child, offset, (u16)value);
	case USER_REGS_OFF(flags):
		set_flags(child, value);
		return 0;
	case USER_REGS_OFF(fs_base):
	case USER_REGS_OFF(gs_base): {
		// do_arch_prctl picks between descriptor and full base, and only stores the result when
		// child is not the caller. Its failures, whatever their code, are turned into -EIO to
		// match the other register writes.
		bool gs = offset == USER_REGS_OFF(gs_base);
		if (value >= addr_limit(child))
			return -EIO;
		if ((gs ? child->thread.gs_base : child->thread.fs_base) != value)
			return do_arch_prctl(child, gs ? ARCH_SET_GS : ARCH_SET_FS, value) ? -EIO : 0;
		return 0;
	}
	default:
		*(unsigned long *)((char *)task_regs(child) + offset) = value;
		return 0;
	}
}

static unsigned long get_debugreg_of(task_struct *child, unsigned int n)
{
	thread_state *t = &child->thread;
	switch (n) {
	case 0: return t->dr0;
	case 1: return t->dr1;
	case 2: return t->dr2;
	case 3: return t->dr3;
	case 6: return t->dr6;
	case 7: return t->dr7;
	default: return 0;
	}
}

// Stores the value in thread_state; the hardware registers are loaded by the switch to the child,
// which does so only while THR_DEBUG is set. Registers 4 and 5 are refused here although
// get_debugreg_of reads them as 0.
extern "C" int ptrace_set_debugreg(task_struct *child, unsigned int n, unsigned long value)
{
	thread_state *t = &child->thread;

	if (n == 4 || n == 5)
		return -EIO;
	if (n < 4) {
		// The whole watched range (up to 8 bytes) stays in user space.
		unsigned long limit = is_ia32(child) ? addr_limit(child) - 3 : TASK_SIZE_64 - 7;
		// With the 64-bit limit at TASK_SIZE_64 - 7, the highest address accepted is TASK_SIZE_64
		// - 8, whose eight bytes end just below the boundary. A 32-bit child gets the same
		// treatment with four bytes.
		if (value >= limit)
			return -EIO;
		(&t->dr0)[n] = value;
		return 0;
	}
	if (n == 6) {
		if (value >> 32)
			return -EIO;
		t->dr6 = value;
		return 0;
	}
	if (n == 7) {
		// Drops bits 10-15 and the upper half. Each breakpoint then has a nibble from bit 16 up,
		// with its type in the low two bits and its length in the high two, and 0x5554 has a bit
		// set for each refused nibble. Nibble 0xd (write, 4 bytes) tests bit 13, which is clear,
		// and passes; nibble 4 (execute, 2 bytes) tests bit 4, which is set, and fails.
		value &= 0xffff03ffUL;
		// I/O breakpoints, and execution breakpoints with a length.
		for (unsigned int i = 0; i < 4; i++)
			if ((0x5554 >> ((value >> (16 + 4 * i)) & 0xf)) & 1)
				return -EIO;
		t->dr7 = value;
		// The flag makes the context switch load the debug registers for this task. A zero dr7
		// enables nothing, so the flag is dropped and the load is skipped.
		if (value)
			set_tsk_thread_flag(child, THR_DEBUG);
		else
			clear_tsk_thread_flag(child, THR_DEBUG);
	}
	return 0;
}

// Maps the 32-bit user area onto the 64-bit frame, cutting each register to its low half. Flags go
// through get_flags so that a forced TF stays hidden here too.
extern "C" int getreg32(task_struct *child, unsigned int offset, u32 *value)
{
	regs_frame *regs = task_regs(child);

	switch (offset) {
	case USER_REGS32_OFF(ds): *value = get_segment_reg(child, USER_REGS_OFF(ds)); return 0;
	case USER_REGS32_OFF(es): *value = get_segment_reg(child, USER_REGS_OFF(es)); return 0;
	case USER_REGS32_OFF(fs): *value = get_segment_reg(child, USER_REGS_OFF(fs)); return 0;
	case USER_REGS32_OFF(gs): *value = get_segment_reg(child, USER_REGS_OFF(gs)); return 0;
	case USER_REGS32_OFF(cs): *value = (u32)regs->cs; return 0;
	case USER_REGS32_OFF(ss): *value = (u32)regs->ss; return 0;
	case USER_REGS32_OFF(bx): *value = (u32)regs->bx; return 0;
	case USER_REGS32_OFF(cx): *value = (u32)regs->cx; return 0;
	case USER_REGS32_OFF(dx): *value = (u32)regs->dx; return 0;
	case USER_REGS32_OFF(si): *value = (u32)regs->si; return 0;
	case USER_REGS32_OFF(di): *value = (u32)regs->di; return 0;
	case USER_REGS32_OFF(bp): *value = (u32)regs->bp; return 0;
	case USER_REGS32_OFF(ax): *value = (u32)regs->ax; return 0;
	case USER_REGS32_OFF(orig_ax): *value = (u32)regs->orig_ax; return 0;
	case USER_REGS32_OFF(ip): *value = (u32)regs->ip; return 0;
	case USER_REGS32_OFF(sp): *value = (u32)regs->sp; return 0;
	case USER_REGS32_OFF(flags): *value = (u32)get_flags(child); return 0;
	}
	// Debug registers are 4 bytes apart in this layout, so the slot at USER32_DEBUGREG_OFFSET + 28
	// is number 7. Other aligned slots that have no register behind them read as 0 below.
	if (offset >= USER32_DEBUGREG_OFFSET && offset < USER32_AREA_SIZE && !(offset & 3)) {
		*value = (u32)get_debugreg_of(child, (offset - USER32_DEBUGREG_OFFSET) / 4);
		return 0;
	}
	if (offset & 3 || offset > USER32_AREA_SIZE)
		return -EIO;
	*value = 0;
	return 0;
}

// A 32-bit value is zero-extended into its 64-bit slot. Selectors, flags and debug registers take
// the same checked paths as putreg, so a 32-bit tracer gets no looser rules.
extern "C" int putreg32(task_struct *child, unsigned int offset, u32 value)
{
	regs_frame *regs = task_regs(child);

	switch (offset) {
	case USER_REGS32_OFF(cs): return set_segment_reg(child, USER_REGS_OFF(cs), (u16)value);
	case USER_REGS32_OFF(ss): return set_segment_reg(child, USER_REGS_OFF(ss), (u16)value);
	case USER_REGS32_OFF(ds): return set_segment_reg(child, USER_REGS_OFF(ds), (u16)value);
	case USER_REGS32_OFF(es): return set_segment_reg(child, USER_REGS_OFF(es), (u16)value);
	case USER_REGS32_OFF(fs): return set_segment_reg(child, USER_REGS_OFF(fs), (u16)value);
	case USER_REGS32_OFF(gs): return set_segment_reg(child, USER_REGS_OFF(gs), (u16)value);
	case USER_REGS32_OFF(bx): regs->bx = value; return 0;
	case USER_REGS32_OFF(cx): regs->cx = value; return 0;
	case USER_REGS32_OFF(dx): regs->dx = value; return 0;
	case USER_REGS32_OFF(si): regs->si = value; return 0;
	case USER_REGS32_OFF(di): regs->di = value; return 0;
	case USER_REGS32_OFF(bp): regs->bp = value; return 0;
	case USER_REGS32_OFF(ax): regs->ax = value; return 0;
	case USER_REGS32_OFF(ip): regs->ip = value; return 0;
	case USER_REGS32_OFF(sp): regs->sp = value; return 0;
	case USER_REGS32_OFF(orig_ax):
		regs->orig_ax = value;
		// Restart codes are read as 32-bit values when it resumes.
		if ((int)value >= 0)
			task_thread_info(child)->status |= THS_COMPAT;
		return 0;
	case USER_REGS32_OFF(flags):
		set_flags(child, value);
		return 0;
	}
	// The checks are those of the 64-bit path, -EIO for slots 4 and 5 included. Writes to the
	// remaining aligned slots are accepted and ignored.
	if (offset >= USER32_DEBUGREG_OFFSET && offset < USER32_AREA_SIZE && !(offset & 3))
		return ptrace_set_debugreg(child, (offset - USER32_DEBUGREG_OFFSET) / 4, value);
	if (offset & 3 || offset > USER32_AREA_SIZE)
		return -EIO;
	return 0;
}

// Register-set operations.

static int put_words(void *kbuf, void *ubuf, unsigned int at, const void *src, unsigned int len)
{
	// A non-null kbuf selects the kernel buffer and ubuf is then not looked at. The ptrace
	// requests pass a null kbuf, so they take the user copy, where any bytes left uncopied become
	// -EFAULT.
	if (kbuf) {
		memcpy((char *)kbuf + at, src, len);
		return 0;
	}
	return copy_to_user((char *)ubuf + at, src, len) ? -EFAULT : 0;
}

static int get_words(const void *kbuf, const void *ubuf, unsigned int at, void *dst, unsigned int len)
{
	if (kbuf) {
		memcpy(dst, (const char *)kbuf + at, len);
		return 0;
	}
	return copy_from_user(dst, (const char *)ubuf + at, len) ? -EFAULT : 0;
}

// The part of [pos, pos + count) inside a register block of size bytes:
// false when pos is past it (nothing to copy, and no error).
static bool clamp_window(unsigned int size, unsigned int pos, unsigned int *count)
{
	if (pos >= size)
		return false;
	// Compared by subtraction, which cannot wrap because pos is below size here. With size 512,
	// pos 500 and count 100, count becomes 12.
	if (*count > size - pos)
		*count = size - pos;
	return true;
}

static int genregs_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		       void *kbuf, void *ubuf)
{
	// pos selects the register while the buffer is filled from its start, so pos 16 with count 16
	// puts registers 2 and 3 at buffer offsets 0 and 8. Only whole words are handled.
	for (unsigned int i = 0; i < count / 8; i++) {
		unsigned long v = getreg(target, pos + i * 8);
		int err = put_words(kbuf, ubuf, i * 8, &v, 8);
		if (err)
			return err;
	}
	return 0;
}

static int genregs_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		       const void *kbuf, const void *ubuf)
{
	// Registers are written one by one as they are read. An error stops the loop and leaves the
	// earlier registers changed.
	for (unsigned int i = 0; i < count / 8; i++) {
		unsigned long v;
		int err = get_words(kbuf, ubuf, i * 8, &v, 8);
		if (!err)
			err = putreg(target, pos + i * 8, v);
		if (err)
			return err;
	}
	return 0;
}

static int genregs32_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
			 void *kbuf, void *ubuf)
{
	for (unsigned int i = 0; i < count / 4; i++) {
		u32 v;
		int err = getreg32(target, pos + i * 4, &v);
		if (!err)
			err = put_words(kbuf, ubuf, i * 4, &v, 4);
		if (err)
			return err;
	}
	return 0;
}

static int genregs32_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
			 const void *kbuf, const void *ubuf)
{
	for (unsigned int i = 0; i < count / 4; i++) {
		u32 v;
		int err = get_words(kbuf, ubuf, i * 4, &v, 4);
		if (!err)
			err = putreg32(target, pos + i * 4, v);
		if (err)
			return err;
	}
	return 0;
}

// Reports the full set or nothing: a task that never used the FPU has no registers worth showing.
static int fpu_active(task_struct *target, const user_regset *regset)
{
	return (target->flags & TASK_USED_FPU) ? (int)regset->n : 0;
}

static int xfpregs_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		       void *kbuf, void *ubuf)
{
	// init_fpu has to succeed before anything else, since the code below uses fpu_area without a
	// further test.
	int err = init_fpu(target);
	if (err)
		return err;
	if (!clamp_window(512, pos, &count))
		return 0;
	return put_words(kbuf, ubuf, 0, (const char *)&target->thread.fpu_area->fxsave + pos, count);
}

static int xfpregs_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		       const void *kbuf, const void *ubuf)
{
	int err = init_fpu(target);
	if (err)
		return err;
	if (!clamp_window(512, pos, &count))
		return 0;
	i387_fxsave_struct *fx = &target->thread.fpu_area->fxsave;
	// A failed copy does not return at once. Part of the area may already have been overwritten,
	// so the MXCSR mask below must still be applied before the error is passed on.
	err = get_words(kbuf, ubuf, 0, (char *)fx + pos, count);
	// Reserved MXCSR bits would make the restore fault.
	fx->mxcsr &= mxcsr_feature_mask;
	target->flags |= TASK_USED_FPU;
	// The restore loads x87 and SSE from the area only when marked present.
	if (task_thread_info(target)->status & THS_XSAVE)
		target->thread.fpu_area->xsave.xsave_hdr.xstate_bv |= XSTATE_FPSSE;
	return err;
}

// The selectors of a stopped task: its saved DS and its user CS.
static void fpu_env_of(user_i387_ia32_struct *env, task_struct *target)
{
	convert_from_fxsr(env, &target->thread.fpu_area->fxsave, (u32)task_regs(target)->cs,
			  0xffff0000u | target->thread.ds_sel);
}

static int fpregs_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		      void *kbuf, void *ubuf)
{
	user_i387_ia32_struct env;
	int err = init_fpu(target);
	if (err)
		return err;
	// The 32-bit tracer expects the older x87 layout, so a converted copy is built on the stack
	// and the requested window is cut from that.
	fpu_env_of(&env, target);
	if (!clamp_window(sizeof(env), pos, &count))
		return 0;
	return put_words(kbuf, ubuf, 0, (const char *)&env + pos, count);
}

static int fpregs_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		      const void *kbuf, const void *ubuf)
{
	user_i387_ia32_struct env;
	int err = init_fpu(target);
	if (err)
		return err;
	target->flags |= TASK_USED_FPU;
	// Filling env from the current state first means that a write of only part of the set leaves
	// the other fields as they were. The FXSAVE area changes only after the copy has succeeded.
	fpu_env_of(&env, target);
	if (!clamp_window(sizeof(env), pos, &count))
		return 0;
	err = get_words(kbuf, ubuf, 0, (char *)&env + pos, count);
	if (err)
		return err;
	convert_to_fxsr(&target->thread.fpu_area->fxsave, &env);
	// This layout carries x87 state only, so just that component is marked present, unlike
	// xfpregs_set, which marks SSE as well.
	if (task_thread_info(target)->status & THS_XSAVE)
		target->thread.fpu_area->xsave.xsave_hdr.xstate_bv |= XSTATE_FP;
	return 0;
}

static int ioperm_active(task_struct *target, const user_regset *regset)
{
	// The bitmap length in units of the set: 8192 bytes give 1024 entries of 8 in the 64-bit table
	// and 2048 entries of 4 in the 32-bit one.
	return (int)(target->thread.io_bitmap_bytes / regset->size);
}

static int ioperm_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
		      void *kbuf, void *ubuf)
{
	// A task without a bitmap gets an error rather than a block of closed ports. The 8192 below
	// equals n times size in both tables.
	if (!target->thread.io_bitmap)
		return -ENXIO;
	if (!clamp_window(8192, pos, &count))
		return 0;
	return put_words(kbuf, ubuf, 0, (const char *)target->thread.io_bitmap + pos, count);
}

static int regset_tls_active(task_struct *target, const user_regset *)
{
	// Counts up to the last used slot, so gaps are included: with only slot 1 filled the result is
	// 2.
	int n = GDT_ENTRY_TLS_ENTRIES;
	while (n > 0 && !target->thread.tls_desc[n - 1])
		n--;
	return n;
}

static int regset_tls_get(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
			  void *kbuf, void *ubuf)
{
	unsigned int first = pos / sizeof(user_desc), n = count / sizeof(user_desc);

	// Only whole descriptors are moved, and the range must stay within the TLS slots. Starting at
	// slot 2 with two entries gives 4 and is refused when there are three slots.
	if (pos % sizeof(user_desc) || count % sizeof(user_desc) || first + n > GDT_ENTRY_TLS_ENTRIES)
		return -EINVAL;
	for (unsigned int i = 0; i < n; i++) {
		user_desc info;
		// Slots are counted from 0 in tls_desc, but user_desc carries the GDT index, hence the
		// added GDT_ENTRY_TLS_MIN.
		fill_user_desc(&info, (int)(GDT_ENTRY_TLS_MIN + first + i), target->thread.tls_desc[first + i]);
		int err = put_words(kbuf, ubuf, i * (unsigned int)sizeof(info), &info, sizeof(info));
		if (err)
			return err;
	}
	return 0;
}

static int regset_tls_set(task_struct *target, const user_regset *, unsigned int pos, unsigned int count,
			  const void *kbuf, const void *ubuf)
{
	user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
	unsigned int first = pos / sizeof(user_desc), n = count / sizeof(user_desc);

	if (pos % sizeof(user_desc) || count % sizeof(user_desc) || first + n > GDT_ENTRY_TLS_ENTRIES)
		return -EINVAL;
	// All entries are read before any is installed, so a bad user pointer leaves the target's
	// descriptors untouched.
	if (get_words(kbuf, ubuf, 0, infobuf, n * (unsigned int)sizeof(user_desc)))
		return -EFAULT;
	set_tls_desc(target, (int)(GDT_ENTRY_TLS_MIN + first), infobuf, (int)n);
	return 0;
}

// The order matters: arch_ptrace picks entry 0 for general registers and entry 1 for floating
// point. n times size is the byte count of a whole-set request, here 27 * 8 = 216 and 64 * 8 =
// 512.
static const user_regset x86_64_regsets[] = {
	{ .get = genregs_get, .set = genregs_set, .active = nullptr, .n = 27, .size = 8, .align = 8,
	  .bias = 0, .core_note_type = NT_PRSTATUS },
	{ .get = xfpregs_get, .set = xfpregs_set, .active = fpu_active, .n = 64, .size = 8, .align = 8,
	  .bias = 0, .core_note_type = NT_PRFPREG },
	{ .get = ioperm_get, .set = nullptr, .active = ioperm_active, .n = 1024, .size = 8, .align = 8,
	  .bias = 0, .core_note_type = NT_386_IOPERM },
};

// compat_arch_ptrace uses indexes 0, 1 and 2 with fixed sizes 68, 108 and 512. They must stay
// equal to 17 * 4, 27 * 4 and 128 * 4 here.
static const user_regset x86_32_regsets[] = {
	{ .get = genregs32_get, .set = genregs32_set, .active = nullptr, .n = 17, .size = 4, .align = 4,
	  .bias = 0, .core_note_type = NT_PRSTATUS },
	{ .get = fpregs_get, .set = fpregs_set, .active = fpu_active, .n = 27, .size = 4, .align = 4,
	  .bias = 0, .core_note_type = NT_PRFPREG },
	{ .get = xfpregs_get, .set = xfpregs_set, .active = fpu_active, .n = 128, .size = 4, .align = 4,
	  .bias = 0, .core_note_type = NT_PRXFPREG },
	{ .get = regset_tls_get, .set = regset_tls_set, .active = regset_tls_active, .n = 3, .size = 16,
	  .align = 16, .bias = GDT_ENTRY_TLS_MIN, .core_note_type = NT_386_TLS },
	{ .get = ioperm_get, .set = nullptr, .active = ioperm_active, .n = 2048, .size = 4, .align = 4,
	  .bias = 0, .core_note_type = NT_386_IOPERM },
};

// n must equal the number of entries in the table it points to.
static const user_regset_view user_x86_64_view = {
	.name = "x86_64", .regsets = x86_64_regsets, .n = 3, .e_machine = 62,
};
static const user_regset_view user_x86_32_view = {
	.name = "i386", .regsets = x86_32_regsets, .n = 5, .e_machine = 3,
};

extern "C" const user_regset_view *task_user_regset_view(task_struct *task)
{
	return is_ia32(task) ? &user_x86_32_view : &user_x86_64_view;
}

static long copy_regset_to_user(task_struct *target, const user_regset_view *view, unsigned int set,
				unsigned int size, void *data)
{
	// set indexes the table directly and must be below view->n. The whole range is checked with
	// access_ok first, then the set is copied from position 0.
	const user_regset *rs = &view->regsets[set];
	if (!access_ok(1, data, size))
		return -EFAULT;
	if (!rs->get)
		return -EOPNOTSUPP;
	return rs->get(target, rs, 0, size, nullptr, data);
}

static long copy_regset_from_user(task_struct *target, const user_regset_view *view, unsigned int set,
				  unsigned int size, const void *data)
{
	const user_regset *rs = &view->regsets[set];
	if (!access_ok(0, data, size))
		return -EFAULT;
	// A set without a writer, such as the port bitmap, is read-only and answers -EOPNOTSUPP.
	if (!rs->set)
		return -EOPNOTSUPP;
	return rs->set(target, rs, 0, size, nullptr, data);
}

extern "C" long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	// The view follows the caller, not the child: a 64-bit tracer gets the 64-bit layout even when
	// its tracee is a 32-bit task.
	const user_regset_view *view = task_user_regset_view(current);
	unsigned long v;

	switch (request) {
	case PTRACE_PEEKUSR:
		if ((addr & 7) || addr >= USER_AREA_SIZE)
			return -EIO;
		// Parts of the user area that are neither registers nor debug registers read as 0. Writing
		// to them fails with -EIO, unlike in putreg32.
		v = 0;
		if (addr < sizeof(user_regs))
			v = getreg(child, addr);
		else if (addr >= USER_DEBUGREG_OFFSET && addr < USER_DEBUGREG_OFFSET + 64)
			v = get_debugreg_of(child, (unsigned int)(addr - USER_DEBUGREG_OFFSET) / 8);
		return put_user(v, (unsigned long *)data);
	case PTRACE_POKEUSR:
		if ((addr & 7) || addr >= USER_AREA_SIZE)
			return -EIO;
		if (addr < sizeof(user_regs))
			return putreg(child, addr, data);
		if (addr >= USER_DEBUGREG_OFFSET && addr < USER_DEBUGREG_OFFSET + 64)
			return ptrace_set_debugreg(child, (unsigned int)(addr - USER_DEBUGREG_OFFSET) / 8, data);
		return -EIO;
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, view, 0, view->regsets[0].n * view->regsets[0].size,
					   (void *)data);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, view, 0, view->regsets[0].n * view->regsets[0].size,
					     (const void *)data);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, view, 1, view->regsets[1].n * view->regsets[1].size,
					   (void *)data);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, view, 1, view->regsets[1].n * view->regsets[1].size,
					     (const void *)data);
	case PTRACE_GET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return do_get_thread_area(child, (int)addr, (user_desc *)data);
	case PTRACE_SET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return do_set_thread_area(child, (int)addr, (user_desc *)data, 0);
	case PTRACE_ARCH_PRCTL:
		// The arguments are swapped compared with the system call: data holds the code and addr
		// the address.
		return do_arch_prctl(child, (int)data, addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// Serves a 32-bit tracer, with addresses widened from 32 bits. The 32-bit view is named outright,
// so the layout does not depend on what kind of task the child is.
extern "C" long compat_arch_ptrace(task_struct *child, long request, u32 addr, u32 data)
{
	void *udata = (void *)(unsigned long)data;
	long ret;
	u32 v;

	switch (request) {
	case PTRACE_PEEKUSR:
		ret = getreg32(child, addr, &v);
		if (!ret)
			ret = put_user(v, (u32 *)udata);
		break;
	case PTRACE_POKEUSR:
		ret = putreg32(child, addr, data);
		break;
	case PTRACE_GETREGS:
		ret = copy_regset_to_user(child, &user_x86_32_view, 0, 68, udata);
		break;
	case PTRACE_SETREGS:
		ret = copy_regset_from_user(child, &user_x86_32_view, 0, 68, udata);
		break;
	case PTRACE_GETFPREGS:
		ret = copy_regset_to_user(child, &user_x86_32_view, 1, 108, udata);
		break;
	case PTRACE_SETFPREGS:
		ret = copy_regset_from_user(child, &user_x86_32_view, 1, 108, udata);
		break;
	case PTRACE_GETFPXREGS:
		ret = copy_regset_to_user(child, &user_x86_32_view, 2, 512, udata);
		break;
	case PTRACE_SETFPXREGS:
		ret = copy_regset_from_user(child, &user_x86_32_view, 2, 512, udata);
		break;
	case PTRACE_GET_THREAD_AREA:
	case PTRACE_SET_THREAD_AREA:
		ret = arch_ptrace(child, request, addr, data);
		break;
	default:
		ret = compat_ptrace_request(child, request, addr, data);
		break;
	}
	// Keeps the low 32 bits and sign-extends them, so that a negative error code stays negative in
	// the full register.
	return (long)(int)ret;
}
