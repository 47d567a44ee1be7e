// A tracer of its own children: stops and their status words, memory and
// register access, system-call stops with a changed result, single steps,
// the exit and exec events, refused register and debug-register writes,
// attach permissions, a tracee killed while stopped, a tracer that dies
// with a stopped or exited tracee, the tracer's choice of signal, requests
// at the exec stop, PTRACE_KILL, steps over calls, the vfork events and
// emulated calls (also stepped), a new thread traced from its start, the
// clone flags that trace or untrace a child, refused requests, a detach
// after a step, and the record of a signal stop, a group stop let
// through, and a step into a handler.
// Numbers and layouts come from the kernel.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include "asm/user.h"
#include "vorix/ptrace.h"
#include "vt.h"

#define EPERM 1
#define ESRCH 3
#define ECHILD 10
#define EIO 5
#define EINVAL 22
#define EFAULT 14
#define WNOHANG 1
#define WUNTRACED 2
#define WSTOPPED 2
#define WNOWAIT 0x01000000
#define P_PID 1
#define CLD_TRAPPED 4

static volatile long shared_word = 0x1111;

static long pt(long req, long pid, unsigned long addr, unsigned long data)
{
	return vt_syscall4(__NR_ptrace, req, pid, addr, data);
}

static long wait_for(long pid, int *status, int options)
{
	return vt_syscall4(__NR_wait4, pid, status, options, 0);
}

static int stopsig(int st) { return (st & 0xff) == 0x7f ? (st >> 8) & 0xffff : -1; }

// In a child: traced by its parent from here on, and stopped until the
// parent lets it go.
static void trace_me_and_stop(void)
{
	if (pt(PTRACE_TRACEME, 0, 0, 0))
		vt_syscall1(__NR_exit_group, 90);
	vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
}

// The tracee stops itself and then makes one call whose result the
// tracer changes; its exit status tells what it saw.
static void traced_child(void)
{
	trace_me_and_stop();
	long r = vt_syscall0(__NR_getpid);
	vt_syscall1(__NR_exit_group, r == 12345 ? shared_word : 91);
}

static void test_basic(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0)
		traced_child();
	// waitid tells the tracer of a trap; WNOWAIT leaves the stop to wait4.
	siginfo_t wi;
	memset(&wi, 0, sizeof(wi));
	vt_expect_ret("stop: waitid", vt_syscall6(__NR_waitid, P_PID, pid, (long)&wi, WSTOPPED | WNOWAIT, 0, 0), 0);
	VT_CHECK("stop: waitid record", wi.si_code == CLD_TRAPPED && wi.si_status == SIGSTOP && wi.si_pid == pid);
	vt_expect_ret("stop: SIGSTOP seen", wait_for(pid, &st, 0), pid);
	VT_CHECK("stop: status", stopsig(st) == SIGSTOP);

	siginfo_t si;
	memset(&si, 0, sizeof(si));
	vt_expect_ret("siginfo: read", pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
	VT_CHECK("siginfo: signal", si.si_signo == SIGSTOP);

	long word = 0;
	vt_expect_ret("peek", pt(PTRACE_PEEKDATA, pid, (unsigned long)&shared_word, (unsigned long)&word), 0);
	VT_CHECK("peek: value", word == 0x1111);
	// A whole word each way, both halves.
	vt_expect_ret("poke: word", pt(PTRACE_POKEDATA, pid, (unsigned long)&shared_word, 0x0123456789abcdefUL), 0);
	vt_expect_ret("peek: word", pt(PTRACE_PEEKDATA, pid, (unsigned long)&shared_word, (unsigned long)&word), 0);
	VT_CHECK("peek: both halves", (unsigned long)word == 0x0123456789abcdefUL);
	vt_expect_ret("poke", pt(PTRACE_POKEDATA, pid, (unsigned long)&shared_word, 42), 0);
	vt_expect_ret("peek: unmapped", pt(PTRACE_PEEKDATA, pid, 16, (unsigned long)&word), -EIO);

	struct user_regs regs;
	vt_expect_ret("getregs", pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
	VT_CHECK("getregs: stopped in kill", regs.orig_ax == __NR_kill && regs.cs == 0x33);
	vt_expect_ret("getregs: bad buffer", pt(PTRACE_GETREGS, pid, 0, 8), -14);

	// Refused and masked user-area writes: no kernel selector, no IOPL,
	// IF stays set, breakpoints only in user space.
	static const struct {
		const char *name;
		unsigned long off, value;
		long want;
	} pokes[] = {
		{"pokeuser: fs rpl 0", USER_REGS_OFF(fs), 0x60, -EIO},
		{"pokeuser: ss kernel", USER_REGS_OFF(ss), 0x18, -EIO},
		{"pokeuser: ss null", USER_REGS_OFF(ss), 0, -EIO},
		{"pokeuser: cs ignored", USER_REGS_OFF(cs), 0x10 | 3, 0},
		{"pokeuser: misaligned", 4, 0, -EIO},
		{"pokeuser: past area", USER_AREA_SIZE, 0, -EIO},
		{"pokeuser: dr4", USER_DEBUGREG_OFFSET + 4 * 8, 0, -EIO},
		{"pokeuser: dr0 kernel", USER_DEBUGREG_OFFSET, 0xffff800000000000UL, -EIO},
		{"pokeuser: dr0 past limit", USER_DEBUGREG_OFFSET, 0x7ffffffff000UL - 7, -EIO},
		{"pokeuser: dr0 last", USER_DEBUGREG_OFFSET, 0x7ffffffff000UL - 8, 0},
		{"pokeuser: dr7 io", USER_DEBUGREG_OFFSET + 7 * 8, 0x00020001, -EIO},
		{"pokeuser: dr7 exec len", USER_DEBUGREG_OFFSET + 7 * 8, 0x00040001, -EIO},
		{"pokeuser: dr7 write", USER_DEBUGREG_OFFSET + 7 * 8, 0x000d0001, 0},
		{"pokeuser: dr7 off", USER_DEBUGREG_OFFSET + 7 * 8, 0, 0},
		{"pokeuser: flags", USER_REGS_OFF(flags), 0x3000 | 0x1, 0},
		{"pokeuser: fs_base past limit", USER_REGS_OFF(fs_base), 0x7ffffffff000UL, -EIO},
	};
	for (unsigned i = 0; i < sizeof(pokes) / sizeof(pokes[0]); i++)
		vt_expect_ret(pokes[i].name, pt(PTRACE_POKEUSR, pid, pokes[i].off, pokes[i].value), pokes[i].want);
	unsigned long v = 0;
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(flags), (unsigned long)&v);
	VT_CHECK("peekuser: flags kept IF, no IOPL", (v & 0x3200) == 0x200 && (v & 1));
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(cs), (unsigned long)&v);
	VT_CHECK("peekuser: cs unchanged", v == 0x33);
	(void)pt(PTRACE_PEEKUSR, pid, USER_DEBUGREG_OFFSET, (unsigned long)&v);
	VT_CHECK("peekuser: dr0", v == 0x7ffffffff000UL - 8);
	(void)pt(PTRACE_POKEUSR, pid, USER_DEBUGREG_OFFSET, 0);
	// DR7's bits 10-15 are never kept.
	(void)pt(PTRACE_POKEUSR, pid, USER_DEBUGREG_OFFSET + 7 * 8, 0x000dfc01);
	(void)pt(PTRACE_PEEKUSR, pid, USER_DEBUGREG_OFFSET + 7 * 8, (unsigned long)&v);
	VT_CHECK("peekuser: dr7 masked", v == 0x000d0001);
	(void)pt(PTRACE_POKEUSR, pid, USER_DEBUGREG_OFFSET + 7 * 8, 0);

	// Bases above 4 GiB live in the MSR with selector 0, lower ones in a
	// TLS descriptor with its selector; a selector write that would undo
	// the choice a base write made changes nothing.
	unsigned long fs0 = 0, b = 0, sel = 1;
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(fs_base), (unsigned long)&fs0);
	long r1 = pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(fs_base), 0x200000000UL);
	long r2 = pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(fs), 0x63);
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(fs_base), (unsigned long)&b);
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(fs), (unsigned long)&sel);
	vt_result("pokeuser: high fs_base kept over fs 0x63", r1 == 0 && r2 == 0 && b == 0x200000000UL && sel == 0,
		  "%ld %ld base %lx sel %lx", r1, r2, b, sel);
	r1 = pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(gs_base), 0x12345000UL);
	r2 = pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(gs), 0);
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(gs_base), (unsigned long)&b);
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(gs), (unsigned long)&sel);
	vt_result("pokeuser: low gs_base by descriptor kept over gs 0", r1 == 0 && r2 == 0 && b == 0x12345000UL &&
		  sel == 0x6b, "%ld %ld base %lx sel %lx", r1, r2, b, sel);
	vt_expect_ret("pokeuser: fs_base restored", pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(fs_base), fs0), 0);

	// One step moves the instruction pointer and stops with SIGTRAP.
	vt_expect_ret("singlestep", pt(PTRACE_SINGLESTEP, pid, 0, 0), 0);
	wait_for(pid, &st, 0);
	struct user_regs after;
	(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&after);
	VT_CHECK("singlestep: SIGTRAP, ip moved", stopsig(st) == SIGTRAP && after.ip != regs.ip);
	(void)pt(PTRACE_PEEKUSR, pid, USER_REGS_OFF(flags), (unsigned long)&v);
	VT_CHECK("singlestep: TF hidden", !(v & 0x100));

	vt_expect_ret("setoptions: unknown bit", pt(PTRACE_SETOPTIONS, pid, 0, 0x80 | PTRACE_O_TRACESYSGOOD), -22);
	vt_expect_ret("setoptions",
		      pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT), 0);

	// The next call: entry stop, exit stop, and a new result.
	int entry_ok = 0, exit_ok = 0;
	for (int i = 0; i < 4 && !exit_ok; i++) {
		(void)pt(PTRACE_SYSCALL, pid, 0, 0);
		wait_for(pid, &st, 0);
		(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
		if (stopsig(st) != (SIGTRAP | 0x80) || regs.orig_ax != __NR_getpid)
			continue;
		if (!entry_ok) {
			entry_ok = regs.ax == (unsigned long)-38;
		} else {
			exit_ok = regs.ax == (unsigned long)pid;
			(void)pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(ax), 12345);
		}
	}
	VT_CHECK("syscall: entry stop", entry_ok);
	VT_CHECK("syscall: exit stop", exit_ok);

	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	unsigned long msg = 0;
	(void)pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg);
	VT_CHECK("exit event", stopsig(st) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)) && msg == (42 << 8));
	(void)pt(PTRACE_CONT, pid, 0, 0);
	vt_expect_ret("exit: reaped", wait_for(pid, &st, 0), pid);
	VT_CHECK("exit: status from poked word and result", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 42);
}

// Exec with and without the exec event: the event stop, or a SIGTRAP.
static void test_exec(int with_event)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		char *argv[] = {"/init", "exit3", 0};
		char *envp[] = {0};
		trace_me_and_stop();
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit_group, 92);
	}
	wait_for(pid, &st, 0);
	if (with_event)
		(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	if (with_event)
		VT_CHECK("exec: event stop", stopsig(st) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)));
	else
		VT_CHECK("exec: SIGTRAP stop", stopsig(st) == SIGTRAP);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK(with_event ? "exec: event, program ran" : "exec: trap, program ran",
		 (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 3);
}

// FPU registers set by the tracer at the exec stop, before the program
// has used the FPU: the x87 control word reaches the program, a reserved
// MXCSR bit does not (it would make the state unloadable).
static void test_exec_fpregs(void)
{
	int st = 0;
	unsigned char fx[512];
	long pid = fork();
	if (pid == 0) {
		char *argv[] = {"/init", "fpcw", 0};
		char *envp[] = {0};
		(void)pt(PTRACE_TRACEME, 0, 0, 0);
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit_group, 92);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("fpregs: exec stop", stopsig(st) == SIGTRAP);
	vt_expect_ret("fpregs: get", pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)fx), 0);
	unsigned int mx = 0x40001f80;
	fx[0] = 0x7f, fx[1] = 0x0c;
	memcpy(fx + 24, &mx, 4);
	vt_expect_ret("fpregs: set", pt(PTRACE_SETFPREGS, pid, 0, (unsigned long)fx), 0);
	memset(fx, 0, sizeof(fx));
	(void)pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)fx);
	memcpy(&mx, fx + 24, 4);
	VT_CHECK("fpregs: read back", fx[0] == 0x7f && fx[1] == 0x0c && mx == 0x1f80);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_result("fpregs: program sees them", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 0, "status %x", st);
}

// The fork event with every option set: the event stop and its record,
// the child attached and stopped before it runs, PTRACE_SYSCALL at the
// event giving the call's exit stop at once, and the traced parent
// hearing of its child's exit.
static void test_fork_event(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		trace_me_and_stop();
		long c = fork();
		if (c == 0)
			vt_syscall1(__NR_exit_group, 4);
		int cs = 0;
		vt_syscall4(__NR_wait4, c, &cs, 0, 0);
		vt_syscall1(__NR_exit_group, ((cs >> 8) & 0xff) == 4 ? 9 : 95);
	}
	wait_for(pid, &st, 0);
	vt_expect_ret("setoptions: 0xff", pt(PTRACE_SETOPTIONS, pid, 0, 0xff), -EINVAL);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("fork: event stop", stopsig(st) == (SIGTRAP | (PTRACE_EVENT_FORK << 8)));
	unsigned long child = 0;
	(void)pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&child);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	vt_expect_ret("fork: siginfo", pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
	VT_CHECK("fork: siginfo names the event", si.si_signo == SIGTRAP && si.si_code == 0x105 && si.si_pid == pid);
	vt_expect_ret("fork: child stopped", wait_for((long)child, &st, 0), (long)child);
	VT_CHECK("fork: child attached with SIGSTOP", stopsig(st) == SIGSTOP);

	(void)pt(PTRACE_SYSCALL, pid, 0, 0);
	vt_expect_ret("fork: syscall stop at once", wait_for(pid, &st, 0), pid);
	struct user_regs regs;
	(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
	VT_CHECK("fork: exit stop of the call", stopsig(st) == (SIGTRAP | 0x80) && regs.ax == child);

	vt_expect_ret("fork: child detached", pt(PTRACE_DETACH, (long)child, 0, 0), 0);
	int exited = 0;
	for (int i = 0; i < 8 && !exited; i++) {
		(void)pt(PTRACE_CONT, pid, 0, 0);
		wait_for(pid, &st, 0);
		exited = (st & 0x7f) == 0;
	}
	VT_CHECK("fork: traced parent saw its child's exit", exited && ((st >> 8) & 0xff) == 9);
}

// A traced process whose fork is refused keeps its tracing intact.
static void test_fork_refused(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		unsigned long nproc0[2] = {0, 0};
		(void)pt(PTRACE_TRACEME, 0, 0, 0);
		if (vt_syscall1(__NR_setuid, 1000) || vt_syscall2(__NR_setrlimit, 6, nproc0))
			vt_syscall1(__NR_exit_group, 97);
		long r = vt_syscall0(__NR_fork);
		if (r == 0)
			vt_syscall1(__NR_exit_group, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		vt_syscall1(__NR_exit_group, r == -11 ? 10 : 96);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("fork refused: still traced", stopsig(st) == SIGSTOP);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("fork refused: EAGAIN, exit", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 10);
}

// A tracee killed in its stop is reaped once and leaves nothing behind.
static void test_kill_stopped(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0)
		traced_child();
	wait_for(pid, &st, 0);
	vt_syscall2(__NR_kill, pid, SIGKILL);
	vt_expect_ret("kill stopped: reaped", wait_for(pid, &st, 0), pid);
	VT_CHECK("kill stopped: SIGKILL", (st & 0x7f) == SIGKILL);
	vt_expect_ret("kill stopped: no zombie", wait_for(-1, &st, WNOHANG), -ECHILD);
}

// Attach to a sibling, its tracer dies with it in the attach's SIGSTOP
// stop: the SIGSTOP is delivered (its real parent sees it stopped), and
// after SIGCONT it runs on.
static void test_tracer_dies(void)
{
	int fds[2], st = 0;
	char c;
	if (pipe(fds))
		return;
	long tracee = fork();
	if (tracee == 0) {
		close(fds[1]);
		vt_syscall3(__NR_read, fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, 5);
	}
	long tracer = fork();
	if (tracer == 0) {
		long r = pt(PTRACE_ATTACH, tracee, 0, 0);
		if (r)
			vt_syscall1(__NR_exit_group, 60);
		if (pt(PTRACE_ATTACH, tracee, 0, 0) != -EPERM)
			vt_syscall1(__NR_exit_group, 61);
		wait_for(tracee, &st, 0);
		vt_syscall1(__NR_exit_group, stopsig(st) == SIGSTOP ? 0 : 62);
	}
	wait_for(tracer, &st, 0);
	VT_CHECK("attach: stop seen, second attach refused", st == 0);
	vt_expect_ret("tracer died: stop delivered", wait_for(tracee, &st, WUNTRACED), tracee);
	VT_CHECK("tracer died: stopped by SIGSTOP", stopsig(st) == SIGSTOP);
	vt_syscall2(__NR_kill, tracee, SIGCONT);
	(void)vt_syscall3(__NR_write, fds[1], "x", 1);
	vt_expect_ret("tracer died: tracee ran on", wait_for(tracee, &st, 0), tracee);
	VT_CHECK("tracer died: exit status", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 5);
	close(fds[0]);
	close(fds[1]);
}

// The tracer dies with its tracee stopped for a handled signal that the
// tracer has already waited for: the signal is not lost.
static volatile int usr1_hits;
static void on_usr1(int sig) { (void)sig; usr1_hits++; }

static void test_tracer_dies_signal(void)
{
	int fds[2], st = 0;
	char c;
	if (pipe(fds))
		return;
	long tracee = fork();
	if (tracee == 0) {
		signal(SIGUSR1, on_usr1);
		close(fds[1]);
		// Interrupted by the signals; the write ends the wait.
		while (vt_syscall3(__NR_read, fds[0], &c, 1) != 1)
			;
		vt_syscall1(__NR_exit_group, usr1_hits == 1 ? 6 : 94);
	}
	long tracer = fork();
	if (tracer == 0) {
		if (pt(PTRACE_ATTACH, tracee, 0, 0))
			vt_syscall1(__NR_exit_group, 70);
		wait_for(tracee, &st, 0);
		if (stopsig(st) != SIGSTOP)
			vt_syscall1(__NR_exit_group, 71);
		(void)pt(PTRACE_CONT, tracee, 0, 0);
		vt_syscall2(__NR_kill, tracee, SIGUSR1);
		wait_for(tracee, &st, 0);
		vt_syscall1(__NR_exit_group, stopsig(st) == SIGUSR1 ? 0 : 72);
	}
	wait_for(tracer, &st, 0);
	VT_CHECK("tracer died: signal stop seen", st == 0);
	(void)vt_syscall3(__NR_write, fds[1], "x", 1);
	vt_expect_ret("tracer died: tracee exits", wait_for(tracee, &st, 0), tracee);
	VT_CHECK("tracer died: stopped signal delivered", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 6);
	close(fds[0]);
	close(fds[1]);
}

// Detaching at a system-call stop with a signal delivers that signal.
static void test_detach_signal(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		usr1_hits = 0;
		signal(SIGUSR1, on_usr1);
		trace_me_and_stop();
		(void)vt_syscall0(__NR_getpid);
		vt_syscall1(__NR_exit_group, usr1_hits == 1 ? 11 : 98);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SYSCALL, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("detach: at a call stop", stopsig(st) == SIGTRAP);
	vt_expect_ret("detach: with SIGUSR1", pt(PTRACE_DETACH, pid, 0, SIGUSR1), 0);
	wait_for(pid, &st, 0);
	VT_CHECK("detach: the signal was delivered", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 11);
}

// Permissions: another user's process, the first process, oneself.
static void test_permissions(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		int bad = 0;
		bad |= pt(PTRACE_ATTACH, vt_syscall0(__NR_getpid), 0, 0) != -EPERM;
		bad |= (vt_syscall1(__NR_setuid, 1000) != 0) << 1;
		bad |= (pt(PTRACE_ATTACH, 1, 0, 0) != -EPERM) << 2;
		bad |= (pt(PTRACE_ATTACH, vt_syscall0(__NR_getppid), 0, 0) != -EPERM) << 3;
		bad |= (pt(PTRACE_PEEKDATA, 1, 0, 0) != -ESRCH) << 4;
		vt_syscall1(__NR_exit_group, bad);
	}
	wait_for(pid, &st, 0);
	vt_result("attach: refused without rights", st == 0, "mask %d", (st >> 8) & 0xff);
	vt_expect_ret("attach: no such pid", pt(PTRACE_ATTACH, 99999, 0, 0), -ESRCH);
}

// A tracee's own stop is seen and it resumes; the signal the tracer
// passes back on a signal stop is delivered.
static void test_signal_pass(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		usr1_hits = 0;
		signal(SIGUSR1, on_usr1);
		trace_me_and_stop();
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGUSR2);
		vt_syscall1(__NR_exit_group, usr1_hits == 1 ? 8 : 93);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("signal: own SIGSTOP seen", stopsig(st) == SIGSTOP);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("signal: SIGUSR2 stop", stopsig(st) == SIGUSR2);
	// Replaced by SIGUSR1, which the handler counts.
	(void)pt(PTRACE_CONT, pid, 0, SIGUSR1);
	wait_for(pid, &st, 0);
	VT_CHECK("signal: handler ran once", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 8);
}

// What the tracer does with a signal stop: 0 drops the signal; another
// number is delivered as sent by the tracer; a number the tracee blocks
// is left pending.
static volatile int usr1_code = -1, usr1_pid = -1;
static void on_usr1_info(int sig, siginfo_t *si, void *uc)
{
	(void)sig, (void)uc;
	usr1_hits++;
	usr1_code = si->si_code;
	usr1_pid = si->si_pid;
}

static void test_signal_choices(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		unsigned long mask[2] = {1UL << (SIGUSR1 - 1), 0}, pending[2] = {0, 0};
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_usr1_info;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGUSR1, &sa, 0);
		usr1_hits = 0;
		(void)pt(PTRACE_TRACEME, 0, 0, 0);
		long me = vt_syscall0(__NR_getpid);
		vt_syscall2(__NR_kill, me, SIGSTOP);
		vt_syscall2(__NR_kill, me, SIGUSR2);	/* dropped by the tracer */
		int bad = usr1_hits != 0;
		vt_syscall2(__NR_kill, me, SIGUSR2);	/* made SIGUSR1 */
		bad |= (usr1_hits != 1 || usr1_code != 0 || usr1_pid != vt_syscall0(__NR_getppid)) << 1;
		vt_syscall4(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, mask, 0, 8);
		vt_syscall2(__NR_kill, me, SIGUSR2);	/* made SIGUSR1, blocked */
		vt_syscall2(__NR_rt_sigpending, pending, 8);
		bad |= (usr1_hits != 1 || !(pending[0] & mask[0])) << 2;
		vt_syscall1(__NR_exit_group, 20 + bad);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("signal choice: SIGSTOP", stopsig(st) == SIGSTOP);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	static const unsigned long choices[] = {0, SIGUSR1, SIGUSR1};
	int stops = 0;
	for (unsigned i = 0; i < 3; i++) {
		wait_for(pid, &st, 0);
		stops += stopsig(st) == SIGUSR2;
		(void)pt(PTRACE_CONT, pid, 0, choices[i]);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("signal choice: three SIGUSR2 stops", stops == 3);
	vt_result("signal choice: dropped, SI_USER from the tracer, blocked stays pending",
		  (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 20, "status %x", st);
}

// At the exec event stop: PTRACE_SYSCALL gives the call's exit stop at
// once, a detach with a signal drops the signal.
static void test_exec_stop_requests(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		char *argv[] = {"/init", "exit3", 0};
		char *envp[] = {0};
		trace_me_and_stop();
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit_group, 92);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("exec stop: event", stopsig(st) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)));
	(void)pt(PTRACE_SYSCALL, pid, 0, 0);
	vt_expect_ret("exec stop: syscall stop at once", wait_for(pid, &st, 0), pid);
	struct user_regs regs;
	(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
	vt_result("exec stop: exit stop of execve",
		  stopsig(st) == (SIGTRAP | 0x80) && regs.ax == 0 && regs.orig_ax == __NR_execve,
		  "stop %x orig_ax %lx ax %lx", stopsig(st), regs.orig_ax, regs.ax);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_result("exec stop: runs on", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 3, "status %x", st);

	pid = fork();
	if (pid == 0) {
		char *argv[] = {"/init", "exit3", 0};
		char *envp[] = {0};
		trace_me_and_stop();
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit_group, 92);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_expect_ret("exec stop: detach with SIGUSR1", pt(PTRACE_DETACH, pid, 0, SIGUSR1), 0);
	wait_for(pid, &st, 0);
	vt_result("exec stop: detach signal dropped", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 3, "status %x", st);
}

// PTRACE_KILL: nothing while the tracee runs, the end of it when stopped,
// whatever the stop.
static void test_ptrace_kill(void)
{
	int fds[2], st = 0;
	char c;
	if (pipe(fds))
		return;
	long pid = fork();
	if (pid == 0) {
		char *argv[] = {"/init", "exit3", 0};
		char *envp[] = {0};
		trace_me_and_stop();
		vt_syscall3(__NR_read, fds[0], &c, 1);
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit_group, 92);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	vt_expect_ret("ptrace kill: running tracee", pt(PTRACE_KILL, pid, 0, 0), 0);
	vt_expect_ret("ptrace kill: running tracee lives", wait_for(pid, &st, WNOHANG), 0);
	(void)vt_syscall3(__NR_write, fds[1], "x", 1);
	wait_for(pid, &st, 0);
	VT_CHECK("ptrace kill: exec stop", stopsig(st) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)));
	vt_expect_ret("ptrace kill: stopped tracee", pt(PTRACE_KILL, pid, 0, 0), 0);
	vt_expect_ret("ptrace kill: reaped", wait_for(pid, &st, 0), pid);
	vt_result("ptrace kill: killed", (st & 0x7f) == SIGKILL, "status %x", st);
	close(fds[0]);
	close(fds[1]);
}

// Refused requests: signal numbers past 64, an unknown request, faulting
// buffers, a second attach or TRACEME; the old options request sets the
// known bits it is given; the signal record of a call stop is made up and
// a write to it is ignored; a tracee that is not stopped takes no request.
static void test_request_errors(void)
{
	int fds[2], st = 0;
	char c;
	if (pipe(fds))
		return;
	long pid = fork();
	if (pid == 0) {
		int bad = pt(PTRACE_TRACEME, 0, 0, 0) != 0;
		bad |= (pt(PTRACE_TRACEME, 0, 0, 0) != -EPERM) << 1;
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		vt_syscall3(__NR_read, fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, 50 + bad);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("requests: SIGSTOP stop", stopsig(st) == SIGSTOP);
	static const struct {
		const char *name;
		long req;
		unsigned long addr, data;
		long want;
	} cases[] = {
		{"requests: cont with signal 65", PTRACE_CONT, 0, 65, -EIO},
		{"requests: syscall with signal 65", PTRACE_SYSCALL, 0, 65, -EIO},
		{"requests: detach with signal 65", PTRACE_DETACH, 0, 65, -EIO},
		{"requests: unknown request", 0x4299, 0, 0, -EIO},
		{"requests: peek to a bad buffer", PTRACE_PEEKDATA, (unsigned long)&shared_word, 8, -EFAULT},
		{"requests: event message to a bad buffer", PTRACE_GETEVENTMSG, 0, 8, -EFAULT},
		{"requests: signal record to a bad buffer", PTRACE_GETSIGINFO, 0, 8, -EFAULT},
		{"requests: signal record from a bad buffer", PTRACE_SETSIGINFO, 0, 8, -EFAULT},
		{"requests: old options, unknown bit", PTRACE_OLDSETOPTIONS, 0, 0x80 | PTRACE_O_TRACESYSGOOD, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, pt(cases[i].req, pid, cases[i].addr, cases[i].data), cases[i].want);
	vt_expect_ret("requests: second attach", pt(PTRACE_ATTACH, pid, 0, 0), -EPERM);

	// The read's entry stop carries the option the refused request set.
	(void)pt(PTRACE_SYSCALL, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_result("requests: old options set the good bit", stopsig(st) == (SIGTRAP | 0x80), "stop %x", stopsig(st));
	siginfo_t si, back;
	memset(&si, 0x5a, sizeof(si));
	vt_expect_ret("requests: call stop record", pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
	vt_result("requests: call stop record made up",
		  si.si_signo == SIGTRAP && si.si_code == (SIGTRAP | 0x80) && si.si_errno == 0 && si.si_pid == pid &&
			  si.si_uid == 0,
		  "signo %d code %x errno %d pid %d", si.si_signo, si.si_code, si.si_errno, (int)si.si_pid);
	si.si_code = 0x1234;
	vt_expect_ret("requests: call stop record write", pt(PTRACE_SETSIGINFO, pid, 0, (unsigned long)&si), 0);
	memset(&back, 0, sizeof(back));
	(void)pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&back);
	VT_CHECK("requests: call stop record write ignored", back.si_code == (SIGTRAP | 0x80));

	(void)pt(PTRACE_CONT, pid, 0, 0);
	long word = 0;
	vt_expect_ret("requests: running tracee", pt(PTRACE_PEEKDATA, pid, (unsigned long)&shared_word,
							 (unsigned long)&word), -ESRCH);
	(void)vt_syscall3(__NR_write, fds[1], "x", 1);
	wait_for(pid, &st, 0);
	vt_result("requests: traceme once, then refused", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 50,
		  "status %x", st);
	close(fds[0]);
	close(fds[1]);
}

// A tracee let go after a single step runs on untraced, with no step
// trap left to kill it.
static void test_detach_after_step(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		trace_me_and_stop();
		for (volatile int i = 0; i < 100; i++)
			;
		vt_syscall1(__NR_exit_group, 18);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SINGLESTEP, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("detach after step: step stop", stopsig(st) == SIGTRAP);
	vt_expect_ret("detach after step: detach", pt(PTRACE_DETACH, pid, 0, 0), 0);
	wait_for(pid, &st, 0);
	vt_result("detach after step: ran on to its exit", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 18, "status %x",
		  st);
}

// A single step over a system call stops with a plain SIGTRAP after the
// call instruction, never with a call stop.
static void test_step_over_syscall(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		trace_me_and_stop();
		for (int i = 0; i < 3; i++)
			(void)vt_syscall0(__NR_getppid);
		vt_syscall1(__NR_exit_group, 12);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
	int steps = 0, plain = 1, after_call = 0;
	for (; steps < 20000; steps++) {
		(void)pt(PTRACE_SINGLESTEP, pid, 0, 0);
		wait_for(pid, &st, 0);
		if (stopsig(st) < 0)
			break;
		plain &= stopsig(st) == SIGTRAP;
		struct user_regs regs;
		unsigned long word = 0;
		(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
		(void)pt(PTRACE_PEEKTEXT, pid, regs.ip - 2, (unsigned long)&word);
		if ((word & 0xffff) == 0x050f)
			after_call++;
	}
	VT_CHECK("step over call: only SIGTRAP stops", plain);
	vt_result("step over call: stopped after each call", after_call >= 3, "%d", after_call);
	vt_result("step over call: exit", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 12, "status %x", st);
}

// vfork with both vfork options: the child is attached and stopped before
// it runs, the vfork stop follows once the child let go of the memory,
// then the vfork-done stop; both name the child.
static void test_vfork_events(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		trace_me_and_stop();
		long c = vt_syscall0(__NR_vfork);
		if (c == 0)
			vt_syscall1(__NR_exit, 7);
		int cs = 0;
		vt_syscall4(__NR_wait4, c, &cs, 0, 0);
		vt_syscall1(__NR_exit_group, ((cs >> 8) & 0xff) == 7 ? 13 : 99);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	long child = 0;
	int vfork_stop = 0, done_stop = 0, child_stop = 0, order_ok = 1;
	unsigned long msg = 0, done_msg = 0;
	for (int i = 0; i < 24; i++) {
		long w = wait_for(-1, &st, 0x40000000 /* __WALL */);
		if (w <= 0)
			break;
		// Orphans of earlier cases come here too, but only exited.
		if (w != pid) {
			if (stopsig(st) == SIGSTOP && (!child || child == w)) {
				child = w;
				child_stop++;
			}
			if (stopsig(st) >= 0)
				(void)pt(PTRACE_CONT, w, 0, 0);
			continue;
		}
		if (stopsig(st) < 0)
			break;
		if (stopsig(st) == (SIGTRAP | (PTRACE_EVENT_VFORK << 8))) {
			vfork_stop++;
			order_ok &= !done_stop;
			(void)pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg);
		} else if (stopsig(st) == (SIGTRAP | (PTRACE_EVENT_VFORK_DONE << 8))) {
			done_stop++;
			(void)pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&done_msg);
		}
		(void)pt(PTRACE_CONT, pid, 0, 0);
	}
	VT_CHECK("vfork: child attached, stopped first", child_stop == 1);
	VT_CHECK("vfork: vfork then vfork-done stop", vfork_stop == 1 && done_stop == 1 && order_ok);
	VT_CHECK("vfork: both name the child", msg == (unsigned long)child && done_msg == msg);
	vt_result("vfork: parent saw its child's exit", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 13, "status %x", st);
}

// A tracee that exits stays its tracer's zombie; when the tracer dies
// without waiting, the real parent, asleep in wait all along, is woken
// and reaps it. The tracer is no child of the real parent, so only the
// detach can wake it.
static void test_tracer_dies_zombie(void)
{
	int fds[2], res[2], st = 0;
	char c = 1;
	if (pipe(fds) || pipe(res))
		return;
	long tracee = fork();
	if (tracee == 0) {
		close(fds[1]);
		vt_syscall3(__NR_read, fds[0], &c, 1);
		vt_syscall1(__NR_exit_group, 14);
	}
	long helper = fork();
	if (helper == 0 && fork() == 0) {
		siginfo_t wi;
		c = 80;
		if (!pt(PTRACE_ATTACH, tracee, 0, 0)) {
			wait_for(tracee, &st, 0);
			(void)pt(PTRACE_CONT, tracee, 0, 0);
			(void)vt_syscall3(__NR_write, fds[1], "x", 1);
			memset(&wi, 0, sizeof(wi));
			c = vt_syscall6(__NR_waitid, P_PID, tracee, (long)&wi, 4 /* WEXITED */ | WNOWAIT, 0, 0) ? 81
			    : wi.si_pid == tracee && wi.si_status == 14 ? 0 : 82;
		}
		(void)vt_syscall3(__NR_write, fds[1], "x", 1);
		(void)vt_syscall3(__NR_write, res[1], &c, 1);
		vt_syscall1(__NR_exit_group, 0);
	}
	if (helper == 0)
		vt_syscall1(__NR_exit_group, 0);
	close(fds[0]);
	close(fds[1]);
	wait_for(helper, &st, 0);
	vt_expect_ret("tracer died: real parent reaps the zombie", wait_for(tracee, &st, 0), tracee);
	vt_result("tracer died: zombie's status", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 14, "status %x", st);
	c = 1;
	(void)vt_syscall3(__NR_read, res[0], &c, 1);
	vt_result("tracer died: tracer saw the zombie", c == 0, "%d", c);
	close(res[0]);
	close(res[1]);
}

// PTRACE_SYSEMU: the tracee stops at the call's entry and the call does
// not run; the result is what the tracer left in the register.
static void test_sysemu(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		trace_me_and_stop();
		long r = vt_syscall0(__NR_getppid);
		vt_syscall1(__NR_exit_group, r == 777 ? 15 : 100);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
	int emulated = 0;
	struct user_regs regs;
	for (int i = 0; i < 4 && !emulated; i++) {
		vt_expect_ret("sysemu", pt(PTRACE_SYSEMU, pid, 0, 0), 0);
		wait_for(pid, &st, 0);
		(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
		if (stopsig(st) == (SIGTRAP | 0x80) && regs.orig_ax == __NR_getppid) {
			emulated = 1;
			(void)pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(ax), 777);
		}
	}
	VT_CHECK("sysemu: entry stop", emulated);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_result("sysemu: call not run, result from the tracer", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 15,
		  "status %x", st);
}

// PTRACE_SYSEMU_SINGLESTEP: plain step traps up to the next call, whose
// entry stop ends the stepping and whose call does not run.
static void test_sysemu_step(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		trace_me_and_stop();
		long r = vt_syscall0(__NR_getppid);
		vt_syscall1(__NR_exit_group, r == 777 ? 17 : 101);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
	int steps = 0, plain = 1, emulated = 0;
	for (; steps < 20000 && !emulated; steps++) {
		if (pt(PTRACE_SYSEMU_SINGLESTEP, pid, 0, 0))
			break;
		wait_for(pid, &st, 0);
		if (stopsig(st) == (SIGTRAP | 0x80)) {
			struct user_regs regs;
			(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
			emulated = regs.orig_ax == __NR_getppid;
			(void)pt(PTRACE_POKEUSR, pid, USER_REGS_OFF(ax), 777);
		} else {
			plain &= stopsig(st) == SIGTRAP;
			if (stopsig(st) < 0)
				break;
		}
	}
	vt_result("sysemu step: step traps, then the entry stop", plain && emulated && steps > 1, "plain %d steps %d",
		  plain, steps);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_result("sysemu step: call not run, result from the tracer", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 17,
		  "status %x", st);
}

// Clone flags of a tracee: CLONE_PTRACE traces the child with no event
// asked for, and it stops before it runs; CLONE_UNTRACED gives no fork
// event even when one is asked for.
static void test_clone_flags(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		int c1st = 0, c2st = 0;
		trace_me_and_stop();
		long c1 = vt_syscall6(__NR_clone, 0x00002000 /* CLONE_PTRACE */ | SIGCHLD, 0, 0, 0, 0, 0);
		if (c1 == 0)
			vt_syscall1(__NR_exit_group, 61);
		(void)wait_for(c1, &c1st, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGSTOP);
		long c2 = vt_syscall6(__NR_clone, 0x00800000 /* CLONE_UNTRACED */ | SIGCHLD, 0, 0, 0, 0, 0);
		if (c2 == 0)
			vt_syscall1(__NR_exit_group, 62);
		(void)wait_for(c2, &c2st, 0);
		vt_syscall1(__NR_exit_group, 40 + (c1st != (61 << 8)) + ((c2st != (62 << 8)) << 1));
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	long w = -1;
	for (int i = 0; i < 8; i++) {
		w = wait_for(-1, &st, 0x40000000 /* __WALL */);
		if (w == pid && stopsig(st) > 0) {
			(void)pt(PTRACE_CONT, pid, 0, stopsig(st) == SIGCHLD ? SIGCHLD : 0);
			continue;
		}
		if (w <= 0 || w == pid || stopsig(st) >= 0)
			break;
	}
	vt_result("clone flags: CLONE_PTRACE child stopped by SIGSTOP", w > 0 && w != pid && stopsig(st) == SIGSTOP,
		  "pid %ld status %x", w, st);
	if (w > 0 && w != pid)
		(void)pt(PTRACE_DETACH, w, 0, 0);
	// The children's exits reach the tracee as SIGCHLD stops.
	while (wait_for(pid, &st, 0) == pid && stopsig(st) == SIGCHLD)
		(void)pt(PTRACE_CONT, pid, 0, SIGCHLD);
	VT_CHECK("clone flags: second SIGSTOP stop", stopsig(st) == SIGSTOP);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	while (wait_for(pid, &st, 0) == pid && stopsig(st) == SIGCHLD)
		(void)pt(PTRACE_CONT, pid, 0, SIGCHLD);
	vt_result("clone flags: no event for CLONE_UNTRACED, both children ran", (st & 0x7f) == 0 &&
		  ((st >> 8) & 0xff) == 40, "status %x", st);
}

// A thread created by a tracee with the clone event asked for: the event
// stop names it, and it is traced and stopped before it first runs.
static void *thread_body(void *arg) { return arg; }

static void test_clone_event(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		pthread_t t;
		void *ret = 0;
		trace_me_and_stop();
		if (pthread_create(&t, 0, thread_body, (void *)17) || pthread_join(t, &ret))
			vt_syscall1(__NR_exit_group, 101);
		vt_syscall1(__NR_exit_group, ret == (void *)17 ? 16 : 102);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACECLONE);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("clone: event stop", stopsig(st) == (SIGTRAP | (PTRACE_EVENT_CLONE << 8)));
	unsigned long thread = 0;
	(void)pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&thread);
	vt_expect_ret("clone: event names the thread", wait_for((long)thread, &st, 0x40000000 /* __WALL */),
		      (long)thread);
	VT_CHECK("clone: thread traced, SIGSTOP first", stopsig(st) == SIGSTOP);
	(void)pt(PTRACE_CONT, (long)thread, 0, 0);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	vt_expect_ret("clone: thread's exit", wait_for((long)thread, &st, 0x40000000), (long)thread);
	for (int i = 0; i < 4; i++) {
		wait_for(pid, &st, 0);
		if (stopsig(st) < 0)
			break;
		(void)pt(PTRACE_CONT, pid, 0, 0);
	}
	vt_result("clone: process ran on", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 16, "status %x", st);
}

// At a signal stop: the record the tracer writes is what the handler
// gets; /proc shows the engine's events and its stop; a detach with 0
// drops the signal.
static volatile int usr1_errno = -1;
static void on_usr1_errno(int sig, siginfo_t *si, void *uc)
{
	(void)sig, (void)uc;
	usr1_hits++;
	usr1_errno = si->si_errno;
}

static void test_signal_stop_record(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_usr1_errno;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGUSR1, &sa, 0);
		usr1_hits = 0;
		(void)pt(PTRACE_TRACEME, 0, 0, 0);
		long me = vt_syscall0(__NR_getpid);
		vt_syscall2(__NR_kill, me, SIGSTOP);
		vt_syscall2(__NR_kill, me, SIGUSR1);	/* its record rewritten */
		int bad = usr1_hits != 1 || usr1_errno != 55;
		vt_syscall2(__NR_kill, me, SIGUSR2);	/* dropped by the detach */
		vt_syscall1(__NR_exit_group, 30 + bad);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("signal record: SIGUSR1 stop", stopsig(st) == SIGUSR1);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	(void)pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si);
	si.si_errno = 55;
	vt_expect_ret("signal record: set", pt(PTRACE_SETSIGINFO, pid, 0, (unsigned long)&si), 0);

	char path[32], text[1024];
	const char *digits = "0123456789";
	char num[12];
	int n = 0;
	for (long v = pid; v; v /= 10)
		num[n++] = digits[v % 10];
	memcpy(path, "/proc/", 6);
	for (int i = 0; i < n; i++)
		path[6 + i] = num[n - 1 - i];
	memcpy(path + 6 + n, "/status", 8);
	long len = vt_read_file(path, text, sizeof(text));
	vt_result("signal record: /proc status names the events and the stop",
		  len > 0 && strstr(text, "\nUtrace:\t5f0f\n") != 0, "%s", len > 0 ? text : "unreadable");

	(void)pt(PTRACE_CONT, pid, 0, SIGUSR1);
	wait_for(pid, &st, 0);
	VT_CHECK("signal record: SIGUSR2 stop", stopsig(st) == SIGUSR2);
	vt_expect_ret("signal record: detach with 0", pt(PTRACE_DETACH, pid, 0, 0), 0);
	wait_for(pid, &st, 0);
	vt_result("signal record: handler got it, detach dropped the signal",
		  (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 30, "status %x", st);
}

// /proc of a tracee stopped by a tracer's second thread: the state is the
// tracing stop and TracerPid names that thread; a child that exited and
// is not yet reaped shows as a zombie.
static volatile long attach_tid, attach_state;
static void *attach_body(void *arg)
{
	long pid = (long)arg;
	int st = 0;
	attach_tid = vt_syscall0(__NR_gettid);
	if (pt(PTRACE_ATTACH, pid, 0, 0) || wait_for(pid, &st, 0x40000000 /* __WALL */) != pid) {
		attach_state = -1;
		return 0;
	}
	attach_state = 1;
	while (attach_state != 2)
		vt_syscall0(__NR_sched_yield);
	(void)pt(PTRACE_DETACH, pid, 0, 0);
	return 0;
}

// Field n (from 1) of a "stat" line, as an unsigned number.
static unsigned long long stat_field(const char *text, int n)
{
	const char *p = strrchr(text, ')');
	if (!p)
		return 0;
	for (int f = 2; f < n && *p; p++)
		if (*p == ' ')
			f++;
	unsigned long long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (unsigned long long)(*p++ - '0');
	return v;
}

static void test_proc_states(void)
{
	char path[48], text[2048], want[48];
	long pid = fork();
	if (pid == 0) {
		for (;;)
			vt_syscall0(__NR_pause);
	}
	pthread_t t;
	attach_state = 0;
	pthread_create(&t, 0, attach_body, (void *)pid);
	while (attach_state == 0)
		vt_syscall0(__NR_sched_yield);
	snprintf(path, sizeof(path), "/proc/%ld/status", pid);
	long len = vt_read_file(path, text, sizeof(text));
	snprintf(want, sizeof(want), "\nTracerPid:\t%ld\n", attach_tid);
	vt_result("proc states: traced stop and the tracing thread",
		  attach_state == 1 && len > 0 && strstr(text, "\nState:\tt (tracing stop)\n") && strstr(text, want),
		  "%ld %s", attach_tid, len > 0 ? text : "unreadable");
	snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	len = vt_read_file(path, text, sizeof(text));
	vt_result("proc states: stat letter t", len > 0 && strstr(text, ") t "), "%s", len > 0 ? text : "unreadable");
	// With two threads the process line hides the wait address, the
	// thread's own line shows it (0: running).
	char self[48];
	snprintf(self, sizeof(self), "/proc/self/task/%ld/stat", vt_syscall0(__NR_gettid));
	len = vt_read_file("/proc/self/stat", text, sizeof(text));
	unsigned long long whole = len > 0 ? stat_field(text, 35) : 0, threads = stat_field(text, 20);
	len = vt_read_file(self, text, sizeof(text));
	vt_result("proc states: wchan of a process with threads", threads == 2 && whole == ~0ULL && len > 0 &&
		  stat_field(text, 35) == 0 && stat_field(text, 20) == 2, "%llu %llu %s", threads, whole, text);
	attach_state = 2;
	pthread_join(t, 0);
	int st = 0;
	vt_syscall2(__NR_kill, pid, SIGKILL);
	wait_for(pid, &st, 0);

	pid = fork();
	if (pid == 0)
		vt_syscall1(__NR_exit_group, 0);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	vt_syscall6(__NR_waitid, P_PID, pid, (long)&si, 4 /* WEXITED */ | WNOWAIT, 0, 0);
	snprintf(path, sizeof(path), "/proc/%ld/status", pid);
	len = vt_read_file(path, text, sizeof(text));
	int zs = len > 0 && strstr(text, "\nState:\tZ (zombie)\n") != 0;
	snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
	len = vt_read_file(path, text, sizeof(text));
	vt_result("proc states: zombie", zs && len > 0 && strstr(text, ") Z "), "%s", len > 0 ? text : "unreadable");
	wait_for(pid, &st, 0);
}

// A process's "mem" opened before an exec reads nothing after it; one
// opened afresh reads the new image ("oldmem" in main).
static void test_mem_after_exec(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		long fd = vt_syscall3(__NR_open, "/proc/self/mem", 0, 0), v = 0;
		if (vt_syscall4(__NR_pread64, fd, (long)&v, sizeof(v), (long)&shared_word) != 8 || v != shared_word)
			vt_syscall1(__NR_exit_group, 93);
		vt_syscall2(__NR_dup2, fd, 9);
		char *argv[] = {"/init", "oldmem", 0};
		char *envp[] = {0};
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit_group, 94);
	}
	wait_for(pid, &st, 0);
	vt_result("mem: an open from before exec gives EIO", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 0, "status %x",
		  st);
}

// A job-control stop the tracer lets through stops the tracee for real;
// the tracer hears of it and its PTRACE_CONT runs the tracee again.
static void test_group_stop(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		(void)pt(PTRACE_TRACEME, 0, 0, 0);
		long me = vt_syscall0(__NR_getpid);
		vt_syscall2(__NR_kill, me, SIGSTOP);
		vt_syscall2(__NR_kill, me, SIGSTOP);	/* let through */
		vt_syscall1(__NR_exit_group, 40);
	}
	wait_for(pid, &st, 0);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	VT_CHECK("group stop: second SIGSTOP signal stop", stopsig(st) == SIGSTOP);
	(void)pt(PTRACE_CONT, pid, 0, SIGSTOP);
	vt_expect_ret("group stop: reported", wait_for(pid, &st, WUNTRACED), pid);
	vt_result("group stop: stopped by SIGSTOP", stopsig(st) == SIGSTOP, "status %x", st);
	siginfo_t si;
	vt_expect_ret("group stop: no event, no signal record", pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si),
		      -EINVAL);
	vt_expect_ret("group stop: tracer resumes", pt(PTRACE_CONT, pid, 0, 0), 0);
	wait_for(pid, &st, 0);
	vt_result("group stop: tracee ran on", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 40, "status %x", st);
}

// A step from a signal stop with the signal given stops at the first
// instruction of the handler.
static void test_step_into_handler(void)
{
	int st = 0;
	long pid = fork();
	if (pid == 0) {
		usr1_hits = 0;
		signal(SIGUSR1, on_usr1);
		(void)pt(PTRACE_TRACEME, 0, 0, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGUSR1);
		vt_syscall1(__NR_exit_group, usr1_hits == 1 ? 41 : 103);
	}
	wait_for(pid, &st, 0);
	VT_CHECK("step into handler: SIGUSR1 stop", stopsig(st) == SIGUSR1);
	(void)pt(PTRACE_SINGLESTEP, pid, 0, SIGUSR1);
	wait_for(pid, &st, 0);
	struct user_regs regs;
	(void)pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
	vt_result("step into handler: SIGTRAP at its first instruction",
		  stopsig(st) == SIGTRAP && regs.ip == (unsigned long)on_usr1, "stop %x ip %lx", stopsig(st),
		  (unsigned long)regs.ip);
	(void)pt(PTRACE_CONT, pid, 0, 0);
	wait_for(pid, &st, 0);
	vt_result("step into handler: handler ran once", (st & 0x7f) == 0 && ((st >> 8) & 0xff) == 41, "status %x", st);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exit3"))
		return 3;
	if (argc > 1 && !strcmp(argv[1], "oldmem")) {
		long v = 0, old = vt_syscall4(__NR_pread64, 9, (long)&v, sizeof(v), (long)&shared_word);
		long fd = vt_syscall3(__NR_open, "/proc/self/mem", 0, 0);
		long fresh = vt_syscall4(__NR_pread64, fd, (long)&v, sizeof(v), (long)&shared_word);
		return (old != -EIO) | (fresh != 8) << 1;
	}
	if (argc > 1 && !strcmp(argv[1], "fpcw")) {
		unsigned short cw = 0;
		unsigned int mx = 0;
		__asm__ volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(cw), "=m"(mx));
		return (cw != 0x0c7f) | (mx != 0x1f80) << 1;
	}
	test_basic();
	test_exec(1);
	test_exec(0);
	test_exec_fpregs();
	test_kill_stopped();
	test_fork_event();
	test_fork_refused();
	test_tracer_dies();
	test_tracer_dies_signal();
	test_detach_signal();
	test_permissions();
	test_signal_pass();
	test_signal_choices();
	test_exec_stop_requests();
	test_ptrace_kill();
	test_request_errors();
	test_step_over_syscall();
	test_detach_after_step();
	test_vfork_events();
	test_tracer_dies_zombie();
	test_sysemu();
	test_sysemu_step();
	test_clone_event();
	test_clone_flags();
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_signal_stop_record();
	test_proc_states();
	test_mem_after_exec();
	test_group_stop();
	test_step_into_handler();
	vt_end();
}
