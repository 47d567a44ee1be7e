// The system-call tracing hooks: which reports run, in which order, and
// what the entry hook tells the entry code to run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/step.h"
#include "vorix/syscalls.h"
#include "vorix/utrace.h"

// Drives syscall_trace_enter and syscall_trace_leave with the hooks they call defined here. Each
// reporting hook appends a word to calls, so one string comparison checks both which reports ran
// and in what order. The tests set the flags in ti and task, build a register frame and call the
// hooks under test directly. That state is global and outlives a case, so each case sets the
// fields it depends on and clears calls first.
static task_struct task;
static thread_info ti;
static std::string calls;
static bool engine_cancels;
static int notified;
static siginfo forced;

extern "C" {
task_struct *get_current(void) { return &task; }
thread_info *current_thread_info(void) { return &ti; }
bool utrace_report_syscall_entry(regs_frame *)
{
	calls += "engine-entry ";
	// True makes the entry hook answer -1 instead of the call number.
	return engine_cancels;
}
void utrace_report_syscall_exit(regs_frame *) { calls += "engine-exit "; }
void ptrace_notify(int exit_code)
{
	calls += "ptrace ";
	notified = exit_code;
}
int send_sig(int sig, task_struct *, int)
{
	calls += "sig" + std::to_string(sig) + " ";
	return 0;
}
int force_sig_info(int sig, siginfo *info, task_struct *)
{
	calls += "force" + std::to_string(sig) + " ";
	// Copied by value, so the record can still be examined once the hook has returned.
	forced = *info;
	return 0;
}
void __secure_computing(int) { calls += "seccomp "; }
int access_process_vm(task_struct *, unsigned long, void *, int, int) { return 0; }
// The traced task has no address space.
mm_struct *get_task_mm(task_struct *) { return nullptr; }
void mmput(mm_struct *) {}
}

struct trace_case {
	const char *name;
	unsigned long thread_flags;
	unsigned ptrace;
	unsigned long utrace_flags;
	bool cancels;
	// The call number when the call is to run, -1 when it is to be skipped.
	long entry_result;	// orig_ax is 39
	const char *entry_calls;
	const char *leave_calls;
};

#define TRACE (1UL << THR_SYSCALL_TRACE)
#define STEP (1UL << THR_SINGLESTEP)
#define EMU (1UL << THR_SYSCALL_EMU)
#define BOTH (UTRACE_EVENT(SYSCALL_ENTRY) | UTRACE_EVENT(SYSCALL_EXIT))

TEST(SyscallTrace, ReportsRunEnginesFirstAndOnlyWhenFlagged)
{
	static const trace_case cases[] = {
		{"engine then tracer", TRACE, 0x1, BOTH, false, 39, "engine-entry ptrace ", "engine-exit ptrace "},
		{"engine cancels", TRACE, 0x1, BOTH, true, -1, "engine-entry ptrace ", "engine-exit ptrace "},
		{"engine alone", TRACE, 0, BOTH, false, 39, "engine-entry ", "engine-exit "},
		// Without the trace flag nothing is reported, whatever the mask.
		{"mask without flag", 0, 0x1, BOTH, true, 39, "", ""},
		{"emulation skips", EMU, 0, 0, false, -1, "", ""},
		{"emulation asks the engine", EMU, 0, UTRACE_EVENT(SYSCALL_ENTRY), false, -1, "engine-entry ", ""},
		// A step over the call ends in a step trap, after the engine's report.
		{"step", STEP, 0x1, BOTH, false, 39, "", "engine-exit force5 "},
		{"step under emulation", STEP | EMU, 0x1, 0, false, -1, "ptrace ", ""},
	};
	for (const trace_case &c : cases) {
		ti.flags = c.thread_flags;
		task.ptrace = c.ptrace;
		task.utrace_flags = c.utrace_flags;
		// A nonzero code left here would be sent as a signal and add a "sig" word to the expected
		// strings.
		task.exit_code = 0;
		engine_cancels = c.cancels;
		regs_frame regs{};
		regs.orig_ax = 39;
		regs.cs = 0x33;
		regs.ip = 0x401000;
		calls.clear();
		EXPECT_EQ(syscall_trace_enter(&regs), c.entry_result) << c.name;
		EXPECT_EQ(calls, c.entry_calls) << c.name;
		// Cleared again so that the second string holds only the reports of the way out.
		calls.clear();
		syscall_trace_leave(&regs);
		EXPECT_EQ(calls, c.leave_calls) << c.name;
	}
	// Only the "step" case forces a signal, so forced still holds its record after the loop. The
	// address is that frame's ip.
	EXPECT_EQ(forced.si_signo, SIGTRAP);
	EXPECT_EQ(forced.si_code, TRAP_BRKPT);
	EXPECT_EQ(forced.si_addr, (void *)0x401000);
}

TEST(SyscallTrace, TraceSysgoodTagsTheStopAndTheTracersSignalIsSent)
{
	ti.flags = TRACE;
	task.ptrace = 0x1 | 0x4;
	task.utrace_flags = 0;
	// Plays the signal the tracer chose during the stop. ptrace_notify here leaves it alone, so
	// the entry hook finds it afterwards, sends it and clears it.
	task.exit_code = SIGUSR1;
	regs_frame regs{};
	// Call number 0 is a valid result and must stay distinct from the -1 that skips a call.
	regs.orig_ax = 0;
	calls.clear();
	EXPECT_EQ(syscall_trace_enter(&regs), 0);
	EXPECT_EQ(notified, SIGTRAP | 0x80);
	EXPECT_EQ(calls, "ptrace sig" + std::to_string(SIGUSR1) + " ");
	EXPECT_EQ(task.exit_code, 0);
}
