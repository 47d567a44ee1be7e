// 32-bit signal frames: the IA-32 layouts of the plain and the rt frame,
// their return through sigreturn and rt_sigreturn, the 32-bit signal
// information, and the signal calls whose records are 32-bit.
#include "arch/x86/ia32/ia32.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/asm.h"
#include "asm/i387.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/thread_info.h"
#include "asm/traps.h"
#include "asm/xsave.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mm_types.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

// Delivers signals to 32-bit programs and brings the programs back afterwards. A setup routine
// places the frame through get_sigframe, which also stores the FPU block, then writes the
// registers, the blocked mask and a return address, and last of all points the register frame at
// the handler. The handler returns into a sigreturn call, which finds the same frame from the
// stack pointer and undoes the work: mask first, then segments and registers, then the FPU block.
// Calls such as sigaction convert their 32-bit records in kernel memory and leave the work to the
// common routines.
extern "C" int check_for_xstate(i387_fxsave_struct *fx, void *fpstate, sw_reserved_bytes *sw);

namespace {
// The flags a frame may change: AC, OF, DF, TF, SF, ZF, AF, PF, CF.
constexpr u32 FIX_EFLAGS = 0x40DD5;
// The legacy x87 header in front of the FXSAVE image of a 32-bit FPU block.
constexpr unsigned int FPSTATE_IA32_HEADER = 112;
// Zero in this half-word tells an i386 program that the FXSAVE image follows the legacy
// environment.
constexpr u16 X86_FXSR_MAGIC = 0x0000;

// The register record a handler can edit. Its trapno, err, sp_at_signal and cr2 words are written
// for the handler but are not read back on return.
struct sigcontext_ia32 {
	u32 gs, fs, es, ds;
	u32 di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err, ip, cs, flags, sp_at_signal, ss;
	// User address of the FPU block, or 0 when the task had no FPU state to save. On return, 0
	// drops the task's current FPU state.
	u32 fpstate;
	// Signals 1 to 32 of the blocked mask. The plain frame keeps the upper half in extramask; the
	// rt return reads uc_sigmask and ignores this word.
	u32 oldmask;
	u32 cr2;
};
static_assert(sizeof(sigcontext_ia32) == 88);
static_assert(__builtin_offsetof(sigcontext_ia32, ip) == 56);
static_assert(__builtin_offsetof(sigcontext_ia32, fpstate) == 76);

// Three fixed words and 29 variable ones give 128 bytes. How many of the variable words are filled
// depends on si_code.
struct siginfo32 {
	s32 si_signo, si_errno, si_code;
	s32 fields[29];
};
static_assert(sizeof(siginfo32) == 128);

// Sits at offset 144 of the rt frame, after four words and the 128-byte signal information, so its
// register record starts at 144 + 20 = 164.
struct ucontext_ia32 {
	u32 uc_flags;
	u32 uc_link;
	compat_sigaltstack uc_stack;
	sigcontext_ia32 uc_mcontext;
	u32 uc_sigmask[2];
};

struct ia32_sigframe {
	u32 pretcode;
	s32 sig;
	sigcontext_ia32 sc;
	// Holds the place of an FPU area so that extramask stays at 8 + 88 + 624 = 720. The real block
	// lies above the frame and is found through sc.fpstate.
	u8 fpstate_unused[624];
	u32 extramask;
	u8 retcode[8];
	u32 pad;
};
static_assert(sizeof(ia32_sigframe) == 736);
static_assert(__builtin_offsetof(ia32_sigframe, extramask) == 720);
static_assert(__builtin_offsetof(ia32_sigframe, retcode) == 724);

// After pretcode come the handler's three stack arguments, so pinfo and puc must be the user
// addresses of info and uc in this same frame.
struct ia32_rt_sigframe {
	u32 pretcode;
	s32 sig;
	u32 pinfo;
	u32 puc;
	siginfo32 info;
	ucontext_ia32 uc;
	u8 retcode[8];
};
static_assert(sizeof(ia32_rt_sigframe) == 268);
static_assert(__builtin_offsetof(ia32_rt_sigframe, uc.uc_mcontext) == 164);
static_assert(__builtin_offsetof(ia32_rt_sigframe, uc.uc_sigmask) == 252);

// pop %eax; mov $119, %eax; int $0x80 -- and mov $173, %eax; int $0x80.
constexpr u8 SIGRETURN_CODE[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
// Without a pop, the stack pointer is frame + 4 when the call is made, against frame + 8 for the
// plain frame. The two sigreturn routines subtract exactly these amounts.
constexpr u8 RT_SIGRETURN_CODE[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};

// The top address counts as on the stack, since an empty stack points there, and the base does
// not: with base 0x1000 and size 0x2000, 0x3000 is on it and 0x1000 is off. A size of 0 makes the
// answer false for every sp.
bool on_alt_stack(unsigned long sp)
{
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

// Numbers the selectors in the order of sigcontext_ia32: 0 gs, 1 fs, 2 es, otherwise ds. They are
// read from the processor because the register frame is not where the 32-bit entry's data
// selectors are taken from here.
u32 sel_of(int which)
{
	u32 v;
	switch (which) {
	case 0: __asm__ __volatile__("movl %%gs, %0" : "=r"(v)); break;
	case 1: __asm__ __volatile__("movl %%fs, %0" : "=r"(v)); break;
	case 2: __asm__ __volatile__("movl %%es, %0" : "=r"(v)); break;
	default: __asm__ __volatile__("movl %%ds, %0" : "=r"(v)); break;
	}
	return v & 0xffff;
}

// A selector the processor refuses loads the null selector instead.
#define LOAD_SEG_SAFE(seg, value)                                                   \
	__asm__ __volatile__("1: movl %k0, %%" #seg "\n"                            \
			     "2:\n"                                                 \
			     ".pushsection .fixup, \"ax\"\n"                        \
			     "3: xorl %k0, %k0\n"                                   \
			     "   movl %k0, %%" #seg "\n"                            \
			     "   jmp 2b\n"                                          \
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)                   \
			     : "+r"(value)                                          \
			     :                                                      \
			     : "memory")

// The 32-bit FPU block: the legacy environment, the status word and a
// magic, then the FXSAVE (or XSAVE) image of the task's area.
bool cpu_uses_xsave(void) { return current_thread_info()->status & THS_XSAVE; }

// The code and data selectors of the 32-bit environment are taken from the registers at this
// moment and passed in beside the image.
void fpu_env_of_current(user_i387_ia32_struct *env, const i387_fxsave_struct *fx)
{
	u32 cs, ds;
	savesegment(cs, cs);
	savesegment(ds, ds);
	convert_from_fxsr(env, fx, cs & 0xffff, ds & 0xffff);
}

// 1, or -1 on a fault.
int save_i387_fxsave(unsigned long fp)
{
	thread_xstate *area = current->thread.fpu_area;
	user_i387_ia32_struct env;
	fpu_env_of_current(&env, &area->fxsave);
	u16 tail[2] = {area->fxsave.swd, X86_FXSR_MAGIC};
	// The environment and the 4-byte tail fill the 112-byte header, and the image follows it. The
	// caller has already checked the whole range and flushed the registers into the area.
	if (copy_to_user((void *)fp, &env, sizeof(env)) ||
	    copy_to_user((char *)fp + sizeof(env), tail, sizeof(tail)) ||
	    copy_to_user((char *)fp + FPSTATE_IA32_HEADER, area, xstate_size))
		return -1;
	return 1;
}

// 1 saved, 0 nothing to save, negative on error.
int save_i387_xstate_ia32(unsigned long fp)
{
	task_struct *tsk = current;

	// A task that has not used the FPU gets no block. get_sigframe tests the same flag before it
	// reserves the space.
	if (!(tsk->flags & TASK_USED_FPU))
		return 0;
	if (!access_ok(VERIFY_WRITE, (void *)fp, sig_xstate_ia32_size))
		return -EACCES;
	// The handler starts with a fresh FPU state on first use.
	tsk->flags &= ~TASK_USED_FPU;
	// The live registers must reach fpu_area before it is copied out, and a task switch in the
	// middle of that flush would disturb the lazy FPU ownership.
	preempt_disable();
	unlazy_fpu(tsk);
	preempt_enable();
	if (!cpu_uses_xsave())
		return save_i387_fxsave(fp);

	// x87 and SSE are always marked present, so that a handler that edits
	// only the legacy part has its changes restored.
	tsk->thread.fpu_area->xsave.xsave_hdr.xstate_bv |= XSTATE_FPSSE;
	if (save_i387_fxsave(fp) < 0)
		return -1;
	// These bytes lie inside the image just copied, at 112 + 464 = 576 from fp, so they must be
	// written after it or the image would overwrite them. The second magic closes the block at its
	// very end, which lets the return path detect a truncated one.
	if (copy_to_user((char *)fp + FPSTATE_IA32_HEADER + 464, &fx_sw_reserved_ia32,
			 sizeof(fx_sw_reserved_ia32)) ||
	    put_user((u32)FP_XSTATE_MAGIC2, (u32 *)(fp + sig_xstate_ia32_size - XSTATE_MAGIC2_BYTES)))
		return -1;
	return 1;
}

// 0, or 1 when either copy faulted. The legacy environment is taken after
// the image, so its fields win over the image's.
int restore_i387_fxsave(unsigned long fp, unsigned int size)
{
	thread_xstate *area = current->thread.fpu_area;
	user_i387_ia32_struct env;
	// A fault is remembered rather than returned at once, so the MXCSR mask below is applied to
	// whatever part did arrive.
	int err = copy_from_user(area, (const char *)fp + FPSTATE_IA32_HEADER, size) != 0;
	// Reserved MXCSR bits are never loaded.
	area->fxsave.mxcsr &= mxcsr_feature_mask;
	if (copy_from_user(&env, (const void *)fp, sizeof(env)))
		return 1;
	convert_to_fxsr(&area->fxsave, &env);
	return err;
}

int restore_i387_xstate_ia32(unsigned long fp)
{
	task_struct *tsk = current;
	int err;

	// Drops the live registers first. Otherwise a later flush could write the handler's FPU state
	// over the state about to be loaded into fpu_area.
	preempt_disable();
	clear_fpu(tsk);
	preempt_enable();
	if (!fp) {
		tsk->flags &= ~TASK_USED_FPU;
		return 0;
	}
	if (!access_ok(VERIFY_READ, (void *)fp, sig_xstate_ia32_size))
		return -EACCES;
	// The area must exist before the frame is copied into it, and a task whose flag is clear may
	// have none yet. init_fpu can fail, and its error ends the return.
	if (!(tsk->flags & TASK_USED_FPU)) {
		err = init_fpu(tsk);
		if (err)
			return err;
	}
	if (cpu_uses_xsave()) {
		xsave_hdr_struct *hdr = &tsk->thread.fpu_area->xsave.xsave_hdr;
		sw_reserved_bytes sw;

		// Zero means the block carries valid extended state and sw describes it. Otherwise just
		// the 512-byte FXSAVE part is taken and the header is set to x87 and SSE.
		if (!check_for_xstate((i387_fxsave_struct *)(fp + FPSTATE_IA32_HEADER), (void *)fp, &sw)) {
			err = restore_i387_fxsave(fp, sw.xstate_size);
			// The header came from user memory, so unsupported component bits and the reserved
			// fields are cleared; XRSTOR faults on them. With pcntxt_mask 7 and sw.xstate_bv 3,
			// the last step also clears bit 2, and that component starts in its initial state.
			hdr->xstate_bv &= pcntxt_mask;
			memset(hdr->reserved1, 0, sizeof(hdr->reserved1));
			memset(hdr->reserved2, 0, sizeof(hdr->reserved2));
			// Components the frame does not carry start afresh.
			hdr->xstate_bv &= ~(pcntxt_mask & ~sw.xstate_bv);
		} else {
			hdr->xstate_bv = XSTATE_FPSSE;
			err = restore_i387_fxsave(fp, FXSAVE_SIZE);
		}
	} else {
		err = restore_i387_fxsave(fp, FXSAVE_SIZE);
	}
	tsk->flags |= TASK_USED_FPU;
	return err;
}

// Chooses the stack, reserves and fills the FPU block there, and returns the frame address below
// it. A failed save gives -1, which the callers reject because it is not below 4 GB.
unsigned long get_sigframe(const k_sigaction *ka, regs_frame *regs, unsigned long size, unsigned long *fpstate)
{
	unsigned long sp = (u32)regs->sp;
	if (ka->sa_flags & SA_ONSTACK) {
		// A task already on its alternate stack continues below its current sp, so a nested signal
		// does not overwrite the frames in use.
		if (current->sas_ss_size && !on_alt_stack(sp))
			sp = current->sas_ss_sp + current->sas_ss_size;
	} else if ((regs->ss & 0xffff) != __USER_DS && !(ka->sa_flags & SA_RESTORER) && ka->sa_restorer) {
		// Old i386 convention: with a non-flat stack segment and no SA_RESTORER flag, sa_restorer
		// holds the stack top to switch to.
		sp = (unsigned long)ka->sa_restorer;
	}
	*fpstate = 0;
	if (current->flags & TASK_USED_FPU) {
		sp -= sig_xstate_ia32_size;
		*fpstate = sp;
		if (save_i387_xstate_ia32(sp) < 0)
			return (unsigned long)-1L;
	}
	// Leaves the address 4 below a multiple of 16, the alignment the i386 ABI gives a function
	// just entered by a call. With sp 0xffffd000 and size 736, the result is 0xffffcd1c. An sp
	// smaller than the frame wraps to a huge value and fails the callers' 4 GB test.
	return ((sp - size + 4) & ~15UL) - 4;
}

// Builds the record in kernel memory and copies it once. It must run before the caller changes
// regs, since it saves the interrupted ip, sp and flags from there.
int ia32_setup_sigcontext(sigcontext_ia32 *usc, unsigned long fpstate, regs_frame *regs, u32 mask)
{
	sigcontext_ia32 sc;
	task_struct *me = current;
	sc.gs = sel_of(0);
	sc.fs = sel_of(1);
	sc.es = sel_of(2);
	sc.ds = sel_of(3);
	sc.di = (u32)regs->di;
	sc.si = (u32)regs->si;
	sc.bp = (u32)regs->bp;
	sc.sp = (u32)regs->sp;
	sc.bx = (u32)regs->bx;
	sc.dx = (u32)regs->dx;
	sc.cx = (u32)regs->cx;
	sc.ax = (u32)regs->ax;
	sc.trapno = (u32)me->thread.trap_nr;
	sc.err = (u32)me->thread.trap_error;
	sc.ip = (u32)regs->ip;
	sc.cs = (u32)regs->cs;
	sc.flags = (u32)regs->flags;
	sc.sp_at_signal = (u32)regs->sp;
	sc.ss = (u32)regs->ss;
	sc.fpstate = (u32)fpstate;
	sc.oldmask = mask;
	sc.cr2 = (u32)me->thread.fault_addr;
	return copy_to_user(usc, &sc, sizeof(sc)) ? -EFAULT : 0;
}

// 0, or non-zero when the context could not be read or restored.
int ia32_restore_sigcontext(regs_frame *regs, const sigcontext_ia32 *usc, u32 *pax)
{
	sigcontext_ia32 sc;
	// A restart armed by a call interrupted before the signal must not be resumed by the restored
	// context.
	current_thread_info()->restart.fn = do_no_restart_syscall;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return 1;

	// Privilege level 3 is forced into the selector. A selector that already matches is not
	// reloaded, which matters for gs and fs because a load also replaces the segment base.
	u32 v = sc.gs | 3;
	if (v != sel_of(0))
		native_load_gs_index(v);
	v = sc.fs | 3;
	if (v != sel_of(1))
		LOAD_SEG_SAFE(fs, v);
	v = sc.ds | 3;
	if (v != sel_of(3))
		LOAD_SEG_SAFE(ds, v);
	v = sc.es | 3;
	if (v != sel_of(2))
		LOAD_SEG_SAFE(es, v);

	regs->di = sc.di;
	regs->si = sc.si;
	regs->bp = sc.bp;
	regs->sp = sc.sp;
	regs->bx = sc.bx;
	regs->dx = sc.dx;
	regs->cx = sc.cx;
	regs->ip = sc.ip;
	// User privilege is forced; a selector the processor refuses makes the
	// return to user mode fault, which the task gets as SIGSEGV.
	regs->cs = sc.cs | 3;
	regs->ss = sc.ss | 3;
	// Other bits keep their current value, so a frame cannot turn interrupts off or raise IOPL.
	// With sc.flags 0x3247 and regs->flags 0x202 the result is 0x247.
	regs->flags = (regs->flags & ~(unsigned long)FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	// Marks the frame as not coming from a system call, so the restored ax is not mistaken for a
	// result that asks for a restart.
	regs->orig_ax = (unsigned long)-1L;
	if (restore_i387_xstate_ia32(sc.fpstate))
		return 1;
	*pax = sc.ax;
	return 0;
}

// SIGKILL and SIGSTOP are taken out because the mask comes from user memory. The pending flag
// depends on the blocked set, so it is recomputed under the same lock.
void set_blocked(unsigned long mask)
{
	sigset_t set;
	siginitset(&set, mask & ~SIG_KERNEL_ONLY_MASK);
	spin_lock_irq(&current->sighand->siglock);
	current->blocked = set;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

// Gives 0 when the task has no mm or no vdso is mapped. The setup routines then return through the
// code bytes in the frame itself.
unsigned long vdso32_base(void)
{
	return current_mm() ? (unsigned long)current_mm()->context.vdso : 0;
}
} // namespace

extern "C" {
// Reads the native record by byte offset, narrows its 64-bit values to 32 bits, and copies out
// just the words that were filled, so unset stack contents do not reach the program.
int copy_siginfo_to_user32(void *uto, const siginfo *from)
{
	siginfo32 *to = (siginfo32 *)uto;
	const u8 *raw = (const u8 *)from;
	auto w32 = [&](int off) { return *(const s32 *)(raw + off); };
	auto w64 = [&](int off) { return *(const u64 *)(raw + off); };
	siginfo32 k;
	if (!access_ok(VERIFY_WRITE, to, sizeof(*to)))
		return -EFAULT;
	k.si_signo = from->si_signo;
	k.si_errno = from->si_errno;
	// The upper half selects the layout inside the kernel and is cut off for the program: 0x30001
	// selects case 3 and is stored as 1.
	k.si_code = (s16)from->si_code;
	int n = 0;
	if (from->si_code < 0) {
		k.fields[0] = w32(16);
		k.fields[1] = w32(20);
		k.fields[2] = (s32)w64(24);
		n = 3;
	} else {
		k.fields[0] = w32(16);
		n = 1;
		switch ((u32)from->si_code >> 16) {
		case 1:
			k.fields[1] = w32(20);
			k.fields[2] = (s32)w64(24);
			n = 3;
			break;
		case 2:
			k.fields[1] = w32(24);
			n = 2;
			break;
		case 3:
			break;
		case 4:
			k.fields[1] = w32(20);
			k.fields[2] = w32(24);
			k.fields[3] = (s32)w64(32);
			k.fields[4] = (s32)w64(40);
			n = 5;
			break;
		case 5:
		case 6:
			k.fields[1] = w32(20);
			k.fields[2] = w32(24);
			n = 3;
			break;
		default:
			k.fields[1] = w32(20);
			n = 2;
			break;
		}
	}
	// Three fixed words plus n variable ones: n = 3 copies 24 bytes and leaves the rest of the
	// user record untouched.
	return copy_to_user(to, &k, 12 + 4 * n) ? -EFAULT : 0;
}
EXPORT_SYMBOL(copy_siginfo_to_user32);

int copy_siginfo_from_user32(siginfo *to, const void *ufrom)
{
	const siginfo32 *from = (const siginfo32 *)ufrom;
	siginfo32 k;
	if (copy_from_user(&k, from, sizeof(k)))
		return -EFAULT;
	// Clears the parts of the larger native record that the 32-bit one has no value for. The third
	// word is then zero-extended, as a 32-bit pointer must be.
	memset(to, 0, sizeof(*to));
	u8 *raw = (u8 *)to;
	to->si_signo = k.si_signo;
	to->si_errno = k.si_errno;
	to->si_code = k.si_code;
	*(s32 *)(raw + 16) = k.fields[0];
	*(s32 *)(raw + 20) = k.fields[1];
	*(u64 *)(raw + 24) = (u32)k.fields[2];
	return 0;
}
EXPORT_SYMBOL(copy_siginfo_from_user32);

int ia32_setup_frame(int sig, const k_sigaction *ka, sigset_t *set, regs_frame *regs)
{
	unsigned long fpstate;
	unsigned long addr = get_sigframe(ka, regs, sizeof(ia32_sigframe), &fpstate);
	ia32_sigframe *frame = (ia32_sigframe *)addr;
	// The first test catches both the -1 of a failed FPU save and a wrapped address, before the
	// pointer is narrowed to 32 bits.
	if (addr >= 0x100000000UL || !access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	if (put_user(sig, &frame->sig))
		return -EFAULT;
	if (ia32_setup_sigcontext(&frame->sc, fpstate, regs, (u32)set->sig[0]))
		return -EFAULT;
	if (put_user((u32)(set->sig[0] >> 32), &frame->extramask))
		return -EFAULT;
	u32 ret;
	// The program's own restorer comes first, then the vdso, then the code in the frame. That code
	// is written in all three cases.
	if (ka->sa_flags & SA_RESTORER)
		ret = (u32)(unsigned long)ka->sa_restorer;
	else if (vdso32_base())
		ret = (u32)(vdso32_base() + VDSO32_SIGRETURN_OFFSET);
	else
		ret = (u32)(unsigned long)&frame->retcode;
	if (put_user(ret, &frame->pretcode) || copy_to_user(frame->retcode, SIGRETURN_CODE, 8))
		return -EFAULT;

	// From here nothing can fail. Earlier errors return with regs unchanged, so the interrupted
	// context is still intact for the caller.
	regs->sp = addr;
	regs->ip = (u32)(unsigned long)ka->sa_handler;
	// The signal number also goes in ax, for handlers built to take their arguments in registers;
	// the rt frame adds info in dx and the context in cx.
	regs->ax = sig;
	regs->dx = 0;
	regs->cx = 0;
	u32 ds = __USER_DS;
	__asm__ __volatile__("movl %k0, %%ds\n\tmovl %k0, %%es" ::"r"(ds) : "memory");
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
	return 0;
}

int ia32_setup_rt_frame(int sig, const k_sigaction *ka, siginfo *info, sigset_t *set, regs_frame *regs)
{
	unsigned long fpstate;
	unsigned long addr = get_sigframe(ka, regs, sizeof(ia32_rt_sigframe), &fpstate);
	ia32_rt_sigframe *frame = (ia32_rt_sigframe *)addr;
	if (addr >= 0x100000000UL || !access_ok(VERIFY_WRITE, frame, sizeof(*frame)))
		return -EFAULT;
	// head[0] stands for pretcode and is not copied. The 12 bytes from head[1] fill sig, pinfo and
	// puc.
	u32 head[4] = {0, (u32)sig, (u32)(unsigned long)&frame->info, (u32)(unsigned long)&frame->uc};
	if (copy_to_user(&frame->sig, &head[1], 12))
		return -EFAULT;
	if (copy_siginfo_to_user32(&frame->info, info))
		return -EFAULT;
	// The interrupted sp decides SS_ONSTACK, so it is read before regs->sp is moved to the new
	// frame.
	unsigned long usp = (u32)regs->sp;
	u32 uc_head[5] = {boot_cpu_has(X86_FEATURE_XSAVE) ? 1u : 0u, 0, (u32)current->sas_ss_sp,
			  (u32)(!current->sas_ss_size ? SS_DISABLE : on_alt_stack(usp) ? SS_ONSTACK : 0),
			  (u32)current->sas_ss_size};
	if (copy_to_user(&frame->uc, uc_head, sizeof(uc_head)))
		return -EFAULT;
	if (ia32_setup_sigcontext(&frame->uc.uc_mcontext, fpstate, regs, (u32)set->sig[0]))
		return -EFAULT;
	u32 mask[2] = {(u32)set->sig[0], (u32)(set->sig[0] >> 32)};
	if (copy_to_user(frame->uc.uc_sigmask, mask, sizeof(mask)))
		return -EFAULT;
	u32 ret;
	if (ka->sa_flags & SA_RESTORER)
		ret = (u32)(unsigned long)ka->sa_restorer;
	else if (vdso32_base())
		ret = (u32)(vdso32_base() + VDSO32_RT_SIGRETURN_OFFSET);
	else
		ret = (u32)(unsigned long)&frame->retcode;
	if (put_user(ret, &frame->pretcode) || copy_to_user(frame->retcode, RT_SIGRETURN_CODE, 8))
		return -EFAULT;

	regs->sp = addr;
	regs->ip = (u32)(unsigned long)ka->sa_handler;
	regs->ax = sig;
	regs->dx = (u32)(unsigned long)&frame->info;
	regs->cx = (u32)(unsigned long)&frame->uc;
	u32 ds = __USER_DS;
	__asm__ __volatile__("movl %k0, %%ds\n\tmovl %k0, %%es" ::"r"(ds) : "memory");
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
	return 0;
}

// The handler's ret and the pop in the return code removed 8 bytes, so the frame starts at sp - 8.
// The result becomes the restored ax, because the call's return value lands in that register. A
// bad frame raises a fault signal instead.
long sys32_sigreturn(regs_frame *regs)
{
	ia32_sigframe *frame = (ia32_sigframe *)(unsigned long)((u32)regs->sp - 8);
	u32 lo, hi, ax;
	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (get_user(lo, &frame->sc.oldmask) || get_user(hi, &frame->extramask))
		goto badframe;
	set_blocked(join64(lo, hi));
	if (ia32_restore_sigcontext(regs, &frame->sc, &ax))
		goto badframe;
	return (s32)ax;
badframe:
	signal_fault(regs, frame, "32bit sigreturn");
	return 0;
}

long sys32_sigaltstack(const compat_sigaltstack *uss, compat_sigaltstack *uoss, regs_frame *regs);

long sys32_rt_sigreturn(regs_frame *regs)
{
	ia32_rt_sigframe *frame = (ia32_rt_sigframe *)(unsigned long)((u32)regs->sp - 4);
	u32 mask[2], ax;
	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	if (copy_from_user(mask, frame->uc.uc_sigmask, sizeof(mask)))
		goto badframe;
	set_blocked(join64(mask[0], mask[1]));
	if (ia32_restore_sigcontext(regs, &frame->uc.uc_mcontext, &ax))
		goto badframe;
	{
		// regs already holds the interrupted sp, which is what the alternate stack check needs.
		// Just -EFAULT spoils the return; a refusal, such as for a stack in use, is ignored.
		regs_frame copy = *regs;
		if (sys32_sigaltstack(&frame->uc.uc_stack, nullptr, &copy) == -EFAULT)
			goto badframe;
	}
	return (s32)ax;
badframe:
	signal_fault(regs, frame, "32bit rt sigreturn");
	return 0;
}

long sys32_sigaltstack(const compat_sigaltstack *uss, compat_sigaltstack *uoss, regs_frame *regs)
{
	stack_t in, out;
	if (uss) {
		compat_sigaltstack c;
		if (copy_from_user(&c, uss, sizeof(c)))
			return -EFAULT;
		in.ss_sp = compat_ptr(c.ss_sp);
		in.ss_flags = c.ss_flags;
		in.ss_size = c.ss_size;
	}
	int ret;
	{
		// in and out are kernel objects passed where user pointers are expected. The scope ends
		// before the copy to the program, which is checked as user memory again.
		kernel_uaccess_scope lifted;
		ret = do_sigaltstack(uss ? &in : nullptr, uoss ? &out : nullptr, (u32)regs->sp);
	}
	if (ret >= 0 && uoss) {
		compat_sigaltstack c = {(u32)(unsigned long)out.ss_sp, out.ss_flags, (u32)out.ss_size};
		if (copy_to_user(uoss, &c, sizeof(c)))
			return -EFAULT;
	}
	return ret;
}

long sys32_sigsuspend(int, int, u32 mask)
{
	sigset_t set;
	// The mask has 32 bits, so signals 33 to 64 are unblocked during the wait.
	siginitset(&set, (unsigned long)mask & ~SIG_KERNEL_ONLY_MASK);
	spin_lock_irq(&current->sighand->siglock);
	current->saved_sigmask = current->blocked;
	current->blocked = set;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	// The old mask is not put back here: the handler must first run under the temporary one. The
	// flag asks the signal path to restore saved_sigmask, and THR_SIGPENDING sends the task
	// through that path.
	current_thread_info()->status |= THS_RESTORE_SIGMASK;
	set_ti_thread_flag(current_thread_info(), THR_SIGPENDING);
	return -ERESTARTNOHAND;
}

// The old record has a one-word mask placed before the flags. Signals above 32 are therefore
// unblocked in the new action and missing from the reported one.
long sys32_sigaction(int sig, const old_sigaction32 *act, old_sigaction32 *oact)
{
	k_sigaction k, o;
	if (act) {
		old_sigaction32 a;
		if (copy_from_user(&a, act, sizeof(a)))
			return -EFAULT;
		k.sa_handler = (void (*)(int))(unsigned long)a.sa_handler;
		k.sa_flags = a.sa_flags;
		k.sa_restorer = (void (*)(void))(unsigned long)a.sa_restorer;
		siginitset(&k.sa_mask, a.sa_mask);
	}
	int ret = do_sigaction(sig, act ? &k : nullptr, oact ? &o : nullptr);
	if (!ret && oact) {
		old_sigaction32 a = {(u32)(unsigned long)o.sa_handler, (u32)o.sa_mask.sig[0], (u32)o.sa_flags,
				     (u32)(unsigned long)o.sa_restorer};
		if (copy_to_user(oact, &a, sizeof(a)))
			return -EFAULT;
	}
	return ret;
}

long sys32_rt_sigaction(int sig, const sigaction32 *act, sigaction32 *oact, unsigned int sigsetsize)
{
	// The set size must be 8 bytes, the two words of sa_mask; this is checked before any user
	// memory is read.
	if (sigsetsize != sizeof(u64))
		return -EINVAL;
	k_sigaction k, o;
	if (act) {
		sigaction32 a;
		if (copy_from_user(&a, act, sizeof(a)))
			return -EFAULT;
		k.sa_handler = (void (*)(int))(unsigned long)a.sa_handler;
		k.sa_flags = a.sa_flags;
		k.sa_restorer = (void (*)(void))(unsigned long)a.sa_restorer;
		siginitset(&k.sa_mask, join64(a.sa_mask[0], a.sa_mask[1]));
	}
	int ret = do_sigaction(sig, act ? &k : nullptr, oact ? &o : nullptr);
	if (!ret && oact) {
		sigaction32 a = {(u32)(unsigned long)o.sa_handler, (u32)o.sa_flags, (u32)(unsigned long)o.sa_restorer,
				 {(u32)o.sa_mask.sig[0], (u32)(o.sa_mask.sig[0] >> 32)}};
		if (copy_to_user(oact, &a, sizeof(a)))
			return -EFAULT;
	}
	return ret;
}

long sys32_rt_sigprocmask(int how, const u32 *set, u32 *oset, unsigned int sigsetsize)
{
	sigset_t s;
	if (set) {
		u32 w[2];
		if (copy_from_user(w, set, sizeof(w)))
			return -EFAULT;
		siginitset(&s, join64(w[0], w[1]));
	}
	long ret;
	{
		kernel_uaccess_scope lifted;
		// The new and the old set share s, so the call has to read the new one before it stores
		// the old one. The size is judged by the call itself.
		ret = sys_rt_sigprocmask(how, set ? &s : nullptr, oset ? &s : nullptr, sigsetsize);
	}
	if (ret)
		return ret;
	if (oset) {
		u32 w[2] = {(u32)s.sig[0], (u32)(s.sig[0] >> 32)};
		if (copy_to_user(oset, w, sizeof(w)))
			return -EFAULT;
	}
	return 0;
}

long sys32_rt_sigpending(u32 *set, unsigned int sigsetsize)
{
	sigset_t s;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_rt_sigpending(&s, sigsetsize);
	}
	if (!ret) {
		u32 w[2] = {(u32)s.sig[0], (u32)(s.sig[0] >> 32)};
		if (copy_to_user(set, w, sigsetsize))
			return -EFAULT;
	}
	return ret;
}

long sys32_rt_sigqueueinfo(int pid, int sig, const siginfo32 *uinfo)
{
	siginfo info;
	if (copy_siginfo_from_user32(&info, uinfo))
		return -EFAULT;
	// info is a kernel copy, so the scope must cover the call; it ends when the function returns.
	kernel_uaccess_scope lifted;
	return sys_rt_sigqueueinfo(pid, sig, &info);
}
}
