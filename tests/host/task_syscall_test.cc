// Which system call another task is in, from the registers saved at the
// top of its kernel stack: the snapshot is void (-EAGAIN) whenever the
// task runs or ran between the two waits for it to be off its processor.
#include <gtest/gtest.h>

#include <vector>

#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/ptrace.h"
#include "vorix/sched.h"

// Checks task_current_syscall against a register frame written by hand at the top of a static
// stack. The answers of wait_task_inactive are scripted in waits and consumed through next_wait,
// which lets a test play a task that stayed blocked or one that moved between the two waits. The
// fixture sets up a blocked task with two equal answers, and a test then changes the one thing it
// is about. A second call within a test must rewind next_wait first.
extern "C" int task_current_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
				    unsigned long *sp, unsigned long *pc);

namespace {
task_struct me, target;
alignas(16) unsigned char target_stack[THREAD_SIZE];
std::vector<unsigned long> waits;	/* what each wait_task_inactive answers */
size_t next_wait;

// The cast applies before the subtraction, so this steps back one whole frame from the stack's
// end: the frame's last byte is the stack's last byte.
regs_frame *regs_of(task_struct *t) { return (regs_frame *)((unsigned long)t->stack + THREAD_SIZE) - 1; }

struct TaskSyscall : ::testing::Test {
	void SetUp() override
	{
		// The target is global and tests change its stack, state and status, so all three are
		// restored for each test.
		target.stack = target_stack;
		target.state = 1;
		task_thread_info(&target)->status = 0;
		regs_frame *r = regs_of(&target);
		*r = {};
		r->sp = 0x7ffd0000;
		r->ip = 0x401000;
		r->orig_ax = 0;
		// Distinct values make a swapped register visible. Only dx serves both calling
		// conventions, as the third argument.
		r->di = 1, r->si = 2, r->dx = 3, r->r10 = 4, r->r8 = 5, r->r9 = 6;
		r->bx = 11, r->cx = 12, r->bp = 16;
		// Two equal nonzero answers mean the task did not run in between.
		waits = { 7, 7 };
		next_wait = 0;
	}
};
} // namespace

extern "C" {
task_struct *get_current(void) { return &me; }
int raw_smp_processor_id(void) { return 0; }
// An exhausted script answers 0, which counts as a failed wait.
unsigned long wait_task_inactive(task_struct *, long) { return next_wait < waits.size() ? waits[next_wait++] : 0; }
}

TEST_F(TaskSyscall, ArgumentsInCallOrderForBothCallingConventions)
{
	long nr = 0;
	unsigned long args[6] = {}, sp = 0, ip = 0;
	regs_of(&target)->orig_ax = 0xffffffff00000010UL;	/* only the low 32 bits count */
	ASSERT_EQ(task_current_syscall(&target, &nr, args, 6, &sp, &ip), 0);
	EXPECT_EQ(nr, 16);
	EXPECT_EQ(sp, 0x7ffd0000u);
	EXPECT_EQ(ip, 0x401000u);
	EXPECT_EQ(std::vector<unsigned long>(args, args + 6), (std::vector<unsigned long>{ 1, 2, 3, 4, 5, 6 }));

	task_thread_info(&target)->status = THS_COMPAT;
	// The first call used up both answers.
	next_wait = 0;
	// The 99s mark slots that must stay untouched: with maxargs 3 only bx, cx and dx are stored,
	// giving 11, 12, 3.
	unsigned long three[6] = { 99, 99, 99, 99, 99, 99 };
	ASSERT_EQ(task_current_syscall(&target, &nr, three, 3, &sp, &ip), 0);
	EXPECT_EQ(std::vector<unsigned long>(three, three + 6),
		  (std::vector<unsigned long>{ 11, 12, 3, 99, 99, 99 }));
}

TEST_F(TaskSyscall, BlockedOutsideACallLeavesTheArgumentsAlone)
{
	long nr = 0;
	unsigned long args[6] = { 99, 99, 99, 99, 99, 99 }, sp, ip;
	// A saved number of -1 means the task is blocked but not in a system call. The snapshot still
	// succeeds.
	regs_of(&target)->orig_ax = (unsigned long)-1L;
	ASSERT_EQ(task_current_syscall(&target, &nr, args, 6, &sp, &ip), 0);
	EXPECT_EQ(nr, -1);
	EXPECT_EQ(args[0], 99u);
	EXPECT_EQ(args[5], 99u);
}

TEST_F(TaskSyscall, RacesAndBadCountsAreRefused)
{
	long nr;
	unsigned long args[6], sp, ip;
	// Six arguments are the most a call has, so asking for seven is refused.
	EXPECT_EQ(task_current_syscall(&target, &nr, args, 7, &sp, &ip), -EINVAL);
	const struct {
		const char *what;
		long state;
		std::vector<unsigned long> waits;
	} table[] = {
		{ "running", 0, { 7, 7 } },
		{ "changed state before the first wait", 1, { 0 } },
		{ "ran between the waits", 1, { 7, 8 } },
		{ "changed state before the second wait", 1, { 7, 0 } },
	};
	for (auto &row : table) {
		target.state = row.state;
		waits = row.waits;
		next_wait = 0;
		EXPECT_EQ(task_current_syscall(&target, &nr, args, 6, &sp, &ip), -EAGAIN) << row.what;
	}
	target.state = 1;
	// State and waits are good again here, so the missing stack alone must cause the refusal.
	target.stack = nullptr;
	waits = { 7, 7 };
	next_wait = 0;
	EXPECT_EQ(task_current_syscall(&target, &nr, args, 6, &sp, &ip), -EAGAIN) << "no stack";
}
