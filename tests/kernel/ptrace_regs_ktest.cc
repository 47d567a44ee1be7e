// What a tracer may write into a stopped task's registers, seen from the
// task's saved state: selectors of 64-bit and 32-bit tasks, the flags a
// single-step owns, the debug registers and the flag that switches them in.
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/thread_state.h"
#include "asm/user.h"
#include "ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" {
// The checks call these directly on a sleeping thread, so no tracer attaches to it.
unsigned long getreg(task_struct *child, unsigned long offset);
int putreg(task_struct *child, unsigned long offset, unsigned long value);
int getreg32(task_struct *child, unsigned int offset, u32 *value);
int putreg32(task_struct *child, unsigned int offset, u32 value);
int ptrace_set_debugreg(task_struct *child, unsigned int n, unsigned long value);
}

// Parks the test thread: it sleeps here until the registers have been checked and put back.
static completion ptrace_regs_go;
static void ptrace_regs_wait(void *) { wait_for_completion(&ptrace_regs_go); }

static regs_frame *frame_of(task_struct *p)
{
	// The cast comes before the subtraction, so -1 steps back one whole regs_frame from the
	// stack's top end.
	return (regs_frame *)((unsigned long)p->stack + THREAD_SIZE) - 1;
}

// Leaves registers, selectors, bases and debug registers changed; the caller saves them before and
// restores them after.
static void check_regs(ktest_state *__t, task_struct *p)
{
	regs_frame *regs = frame_of(p);
	thread_state *t = &p->thread;

	// Selectors: RPL 3 only; a 64-bit task's cs and ss never move, a
	// 32-bit task's do.
	regs->cs = 0x33;
	regs->ss = 0x2b;
	// The low two bits are the RPL: 0x60 has 0 and 0x2a has 2, so both are refused.
	KEXPECT(putreg(p, USER_REGS_OFF(fs), 0x60) == -EIO);
	KEXPECT(putreg(p, USER_REGS_OFF(ds), 0x2a) == -EIO);
	KEXPECT(putreg(p, USER_REGS_OFF(ss), 0) == -EIO);
	// Success does not mean stored here: a valid selector returns 0 while the saved cs keeps 0x33.
	KEXPECT(putreg(p, USER_REGS_OFF(cs), 0x23) == 0 && regs->cs == 0x33);
	KEXPECT(putreg(p, USER_REGS_OFF(ss), 0x1b) == 0 && regs->ss == 0x2b);
	// Only the low 16 bits count, so 0x1002b is stored as 0x2b.
	KEXPECT(putreg(p, USER_REGS_OFF(ds), 0x1002b) == 0 && t->ds_sel == 0x2b);
	// This flag alone makes the same thread be treated as a 32-bit task; it is cleared again
	// before the 64-bit cases below.
	set_tsk_thread_flag(p, THR_IA32);
	KEXPECT(putreg32(p, USER_REGS32_OFF(cs), 0x23) == 0 && regs->cs == 0x23);
	KEXPECT(putreg32(p, USER_REGS32_OFF(ss), 0x2b) == 0 && regs->ss == 0x2b);
	KEXPECT(putreg32(p, USER_REGS32_OFF(ss), 0x18) == -EIO && regs->ss == 0x2b);
	KEXPECT(putreg32(p, USER_REGS32_OFF(es), 0x10) == -EIO);
	KEXPECT(putreg32(p, USER_REGS32_OFF(es), 0x2b) == 0 && t->es_sel == 0x2b);
	clear_tsk_thread_flag(p, THR_IA32);

	// A base already chose its selector: 0x63 over an MSR base, or 0 over
	// a TLS one, changes nothing; other values are taken.
	t->fs_sel = 0;
	// This base needs more than 32 bits, so no descriptor can hold it.
	t->fs_base = 0x200000000UL;
	KEXPECT(putreg(p, USER_REGS_OFF(fs), 0x63) == 0 && t->fs_sel == 0);
	t->gs_sel = 0x6b;
	t->gs_base = 0;
	KEXPECT(putreg(p, USER_REGS_OFF(gs), 0) == 0 && t->gs_sel == 0x6b);
	KEXPECT(putreg(p, USER_REGS_OFF(gs), 0x2b) == 0 && t->gs_sel == 0x2b);
	// With the base gone, the 0x63 that was ignored above is now stored.
	t->fs_base = 0;
	KEXPECT(putreg(p, USER_REGS_OFF(fs), 0x63) == 0 && t->fs_sel == 0x63);

	// Flags: IF and IOPL stay; a step's TF is hidden and kept unless the
	// tracer takes TF over.
	regs->flags = 0x202;
	// The value asks for IOPL 3 (0x3000) and leaves out IF (0x200). The result keeps IF from
	// 0x202, drops the IOPL bits and gains only NT, AC and CF.
	KEXPECT(putreg(p, USER_REGS_OFF(flags), 0x3000 | 0x4000 | 0x40000 | 0x1) == 0);
	KEXPECT(regs->flags == (0x202 | 0x4000 | 0x40000 | 0x1));
	// 0x302 is 0x202 plus TF (0x100); with THR_FORCED_TF set, both readers must report 0x202.
	regs->flags = 0x302;
	set_tsk_thread_flag(p, THR_FORCED_TF);
	KEXPECT(getreg(p, USER_REGS_OFF(flags)) == 0x202);
	u32 v32 = 0;
	KEXPECT(getreg32(p, USER_REGS32_OFF(flags), &v32) == 0 && v32 == 0x202);
	KEXPECT(putreg32(p, USER_REGS32_OFF(flags), 0x202) == 0 && (regs->flags & 0x100));
	KEXPECT(test_tsk_thread_flag(p, THR_FORCED_TF));
	// Writing TF explicitly clears THR_FORCED_TF, which is why the next read shows 0x302 instead
	// of hiding the bit.
	KEXPECT(putreg(p, USER_REGS_OFF(flags), 0x302) == 0 && (regs->flags & 0x100));
	KEXPECT(!test_tsk_thread_flag(p, THR_FORCED_TF));
	KEXPECT(getreg(p, USER_REGS_OFF(flags)) == 0x302);

	// A 32-bit orig_ax marks the restart codes as 32-bit ones, unless it
	// says "no system call".
	task_thread_info(p)->status &= ~THS_COMPAT;
	// The value is zero-extended, not sign-extended, into the 64-bit orig_ax.
	KEXPECT(putreg32(p, USER_REGS32_OFF(orig_ax), 0xffffffffu) == 0 && regs->orig_ax == 0xffffffffUL);
	KEXPECT(!(task_thread_info(p)->status & THS_COMPAT));
	KEXPECT(putreg32(p, USER_REGS32_OFF(orig_ax), 3) == 0 && regs->orig_ax == 3);
	KEXPECT(task_thread_info(p)->status & THS_COMPAT);
	task_thread_info(p)->status &= ~THS_COMPAT;

	// Debug registers.
	static const struct {
		// In dr7, each slot has four bits from bit 16 up: two of type, then two of length.
		// 0x000d0001 enables slot 0 for 4-byte writes; 0x00020001 asks for I/O, and 0x00400001 and
		// 0x80000000 give an execute slot a length other than one byte. The last is refused
		// although no slot is enabled.
		unsigned int n;
		unsigned long value;
		int want;
	} drs[] = {
		{4, 0, -EIO}, {5, 0, -EIO}, {8, 1, 0},
		{0, 0x7fffffffeff8UL, 0}, {3, 0x7fffffffeff9UL, -EIO},
		{6, 0x100000000UL, -EIO}, {6, 0xffff0ff0UL, 0},
		{7, 0x00020001, -EIO}, {7, 0x00400001, -EIO}, {7, 0x80000000UL, -EIO}, {7, 0x000d0001, 0},
	};
	for (const auto &d : drs)
		KEXPECT(ptrace_set_debugreg(p, d.n, d.value) == d.want);
	// A refused write leaves its register alone, so dr3 is still 0. The highest accepted address,
	// 0x7fffffffeff8, ends 8 bytes later at 0x7ffffffff000.
	KEXPECT(t->dr0 == 0x7fffffffeff8UL && t->dr3 == 0 && t->dr6 == 0xffff0ff0UL);
	KEXPECT(t->dr7 == 0x000d0001 && test_tsk_thread_flag(p, THR_DEBUG));
	// The upper half and bits 10 to 15 are masked off, leaving 0; with no slot enabled, THR_DEBUG
	// goes away too.
	KEXPECT(ptrace_set_debugreg(p, 7, 0xffffffff0000fc00UL) == 0 && t->dr7 == 0);
	KEXPECT(!test_tsk_thread_flag(p, THR_DEBUG));
	KEXPECT(getreg32(p, USER32_DEBUGREG_OFFSET + 6 * 4, &v32) == 0 && v32 == 0xffff0ff0u);
	KEXPECT(getreg32(p, USER32_DEBUGREG_OFFSET + 4 * 4, &v32) == 0 && v32 == 0);
	KEXPECT(putreg32(p, USER32_DEBUGREG_OFFSET + 5 * 4, 0) == -EIO);
	// The address limit follows this flag: 0xffffdffc is now the highest address taken, and
	// 0x100000000 is refused though it passes for a 64-bit task.
	set_tsk_thread_flag(p, THR_IA32);
	KEXPECT(putreg32(p, USER32_DEBUGREG_OFFSET + 1 * 4, 0xffffdffcu) == 0 && t->dr1 == 0xffffdffcUL);
	KEXPECT(putreg32(p, USER32_DEBUGREG_OFFSET + 1 * 4, 0xffffdffdu) == -EIO && t->dr1 == 0xffffdffcUL);
	KEXPECT(ptrace_set_debugreg(p, 2, 0x100000000UL) == -EIO);
	clear_tsk_thread_flag(p, THR_IA32);
	KEXPECT(getreg32(p, USER32_AREA_SIZE, &v32) == 0 && v32 == 0);
	KEXPECT(getreg32(p, USER32_AREA_SIZE + 4, &v32) == -EIO);
	// Offsets must be multiples of 4, which 282 and 101 are not.
	KEXPECT(getreg32(p, 282, &v32) == -EIO);
	KEXPECT(putreg32(p, 100, 5) == 0 && putreg32(p, 101, 5) == -EIO);
}

KTEST_THREADED(ptrace_regs_writes_are_checked_and_masked)
{
	init_completion(&ptrace_regs_go);
	ktest_thread *th = ktest_thread_start(ptrace_regs_wait, nullptr);
	KEXPECT(th != nullptr);
	if (!th)
		return;
	// The saved state may be edited only while the thread sleeps.
	KEXPECT(ktest_wait_asleep(th));
	task_struct *p = ktest_thread_task(th);
	regs_frame saved_regs = *frame_of(p);
	thread_state *t = &p->thread;
	u16 fs_sel = t->fs_sel, gs_sel = t->gs_sel, ds_sel = t->ds_sel, es_sel = t->es_sel;
	unsigned long fs_base = t->fs_base, gs_base = t->gs_base;
	// Packed without dr4 and dr5, so dr6 is at index 4 and dr7 at index 5.
	unsigned long dr[6] = {t->dr0, t->dr1, t->dr2, t->dr3, t->dr6, t->dr7};
	u32 status = task_thread_info(p)->status;

	check_regs(__t, p);

	clear_tsk_thread_flag(p, THR_IA32);
	clear_tsk_thread_flag(p, THR_FORCED_TF);
	clear_tsk_thread_flag(p, THR_DEBUG);
	task_thread_info(p)->status = status;
	t->dr0 = dr[0], t->dr1 = dr[1], t->dr2 = dr[2], t->dr3 = dr[3], t->dr6 = dr[4], t->dr7 = dr[5];
	t->fs_sel = fs_sel, t->gs_sel = gs_sel, t->ds_sel = ds_sel, t->es_sel = es_sel;
	t->fs_base = fs_base, t->gs_base = gs_base;
	*frame_of(p) = saved_regs;
	// Wake the thread only after everything is restored, since it resumes from this state.
	complete(&ptrace_regs_go);
	KEXPECT(ktest_thread_join(th));
}
