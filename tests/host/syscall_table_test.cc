// The 64-bit call table: every number dispatches somewhere, the built
// calls sit at their own numbers, the rest answer -ENOSYS.
#include <gtest/gtest.h>

#include "asm/unistd_64.h"
#include "vorix/syscalls.h"

// The built calls' subsystems are not linked here; these mark their slots.
extern "C" long sys_sched_yield(void) { return 1001; }
extern "C" long sys_syslog(int, char *, int) { return 1002; }
extern "C" long sys_readahead(int, loff_t, size_t) { return 1187; }
extern "C" long sys_fadvise64(int, loff_t, size_t, int) { return 1221; }
// The whole-frame entry stubs are machine code in the image.
extern "C" {
void stub_clone(void) {}
void stub_fork(void) {}
void stub_vfork(void) {}
void stub_execve(void) {}
void stub_rt_sigreturn(void) {}
void stub_sigaltstack(void) {}
void stub_iopl(void) {}
}

static long call(unsigned long nr)
{
	return ((long (*)(long, long, long, long, long, long))sys_call_table[nr])(0, 0, 0, 0, 0, 0);
}

TEST(SyscallTable, EverySlotFilled)
{
	static_assert(sizeof(sys_call_table) == 303 * sizeof(sys_call_ptr_t));
	for (unsigned long nr = 0; nr < NR_syscalls; nr++)
		EXPECT_NE(sys_call_table[nr], nullptr) << nr;
}

TEST(SyscallTable, SlotsAnswerTheirNumber)
{
	static const struct {
		unsigned long nr;
		long result;
	} cases[] = {
		// The reserved numbers; a built call's number is its owner's to
		// test (a stand-in answering -ENOSYS is not the system's answer).
		{__NR_msa, -38},   {__NR_setvrf, -38}, {__NR_getvrf, -38},
		{134, -38},	   {236, -38},	      {__NR_sched_yield, 1001},
		{__NR_syslog, 1002},
		{__NR_readahead, 1187}, {__NR_fadvise64, 1221},
	};
	for (const auto &c : cases)
		EXPECT_EQ(call(c.nr), c.result) << c.nr;
}

// Numbers that have no call at all must share the one -ENOSYS routine, so
// nothing else can be hiding in a gap.
TEST(SyscallTable, GapsPointAtNiSyscall)
{
	for (unsigned long nr : {134UL, 163UL, 174UL, 177UL, 179UL, 181UL, 185UL, 205UL, 211UL,
				 214UL, 215UL, 236UL, 245UL, 256UL, 279UL})
		EXPECT_EQ(sys_call_table[nr], (sys_call_ptr_t)sys_ni_syscall) << nr;
}

TEST(SyscallTable, WholeFrameCallsGoThroughStubs)
{
	static const struct {
		unsigned long nr;
		sys_call_ptr_t stub;
	} cases[] = {
		{15, stub_rt_sigreturn}, {56, stub_clone},	 {57, stub_fork}, {58, stub_vfork},
		{59, stub_execve},	 {131, stub_sigaltstack}, {172, stub_iopl},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sys_call_table[c.nr], c.stub) << c.nr;
}
