// The user-visible signal layouts against the frame table of the system,
// the restart decision for interrupted calls, the id rule of kill, and the
// reboot call's magic numbers.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "asm/i387.h"
#include "asm/sigcontext.h"
#include "vorix/errno.h"
#include "vorix/nsproxy.h"
#include "vorix/reboot.h"
#include "vorix/signal.h"

namespace {

// One row of a layout check: the field's name for the failure message, its actual offset, and the
// offset that user space relies on.
struct offset_case {
	const char *field;
	size_t got;
	size_t want;
};

// Expands to a braced offset_case. The member may be a nested path such as uc.uc_stack.ss_sp, and
// #member turns it into the printed name.
#define AT(type, member, want) {#member, offsetof(type, member), want}

TEST(SignalFrame, EveryFieldSitsWhereHandlersReadIt)
{
	// Offsets from the frame start as user space sees them.
	const offset_case frame[] = {
		AT(rt_sigframe, pretcode, 0),
		AT(rt_sigframe, uc.uc_flags, 8),
		AT(rt_sigframe, uc.uc_link, 16),
		AT(rt_sigframe, uc.uc_stack.ss_sp, 24),
		AT(rt_sigframe, uc.uc_stack.ss_flags, 32),
		AT(rt_sigframe, uc.uc_stack.ss_size, 40),
		AT(rt_sigframe, uc.uc_mcontext, 48),
		AT(rt_sigframe, uc.uc_sigmask, 304),
		AT(rt_sigframe, info, 312),
	};
	for (const auto &c : frame)
		EXPECT_EQ(c.got, c.want) << c.field;
	// The parts add up: the context at 48 takes 256 bytes and ends at 304, the signal mask takes 8
	// to reach 312, and the 128-byte siginfo ends at 440.
	EXPECT_EQ(sizeof(rt_sigframe), 440u);

	// Registers take 8 bytes each until the 2-byte segment selectors from 144. fs ends at 150, and
	// err starts at the next multiple of 8, which is 152.
	const offset_case sc[] = {
		AT(sigcontext, r8, 0), AT(sigcontext, r9, 8), AT(sigcontext, r10, 16),
		AT(sigcontext, r11, 24), AT(sigcontext, r12, 32), AT(sigcontext, r13, 40),
		AT(sigcontext, r14, 48), AT(sigcontext, r15, 56), AT(sigcontext, di, 64),
		AT(sigcontext, si, 72), AT(sigcontext, bp, 80), AT(sigcontext, bx, 88),
		AT(sigcontext, dx, 96), AT(sigcontext, ax, 104), AT(sigcontext, cx, 112),
		AT(sigcontext, sp, 120), AT(sigcontext, ip, 128), AT(sigcontext, flags, 136),
		AT(sigcontext, cs, 144), AT(sigcontext, gs, 146), AT(sigcontext, fs, 148),
		AT(sigcontext, err, 152), AT(sigcontext, trapno, 160), AT(sigcontext, oldmask, 168),
		AT(sigcontext, cr2, 176), AT(sigcontext, fpstate, 184), AT(sigcontext, reserved1, 192),
	};
	for (const auto &c : sc)
		EXPECT_EQ(c.got, c.want) << c.field;
	EXPECT_EQ(sizeof(sigcontext), 256u);
}

TEST(SignalFrame, RecordsExchangedWithUserSpace)
{
	// Several fields share an offset on purpose: si_pid, si_tid, si_band and si_addr all start at
	// 16, and the signal's code tells which of them is valid. The shared part starts at 16, not
	// 12, because it holds 8-byte members.
	const offset_case info[] = {
		AT(siginfo, si_signo, 0), AT(siginfo, si_errno, 4), AT(siginfo, si_code, 8),
		AT(siginfo, si_pid, 16), AT(siginfo, si_uid, 20), AT(siginfo, si_tid, 16),
		AT(siginfo, si_overrun, 20), AT(siginfo, si_ptr, 24), AT(siginfo, si_band, 16),
		AT(siginfo, si_fd, 24), AT(siginfo, si_addr, 16), AT(siginfo, si_status, 24),
		AT(siginfo, si_utime, 32), AT(siginfo, si_stime, 40),
	};
	for (const auto &c : info)
		EXPECT_EQ(c.got, c.want) << c.field;
	EXPECT_EQ(sizeof(siginfo), 128u);

	const offset_case other[] = {
		AT(k_sigaction, sa_handler, 0), AT(k_sigaction, sa_flags, 8),
		AT(k_sigaction, sa_restorer, 16), AT(k_sigaction, sa_mask, 24),
		AT(stack_t, ss_sp, 0), AT(stack_t, ss_flags, 8), AT(stack_t, ss_size, 16),
	};
	for (const auto &c : other)
		EXPECT_EQ(c.got, c.want) << c.field;
	EXPECT_EQ(sizeof(k_sigaction), 32u);
	// ss_flags ends at 12, and 4 bytes of padding bring ss_size to 16.
	EXPECT_EQ(sizeof(stack_t), 24u);
}

TEST(SignalCodes, KernelCodesNarrowToTheUserCode)
{
	// User space sees the low 16 bits; the class picks the fields.
	struct {
		// code is the kernel's value, user what remains after narrowing to 16 bits, and cls the
		// class held above those bits.
		int code, user, cls;
	} cases[] = {
		{SEGV_MAPERR, 1, 3}, {SEGV_ACCERR, 2, 3}, {FPE_INTDIV, 1, 3}, {BUS_ADRALN, 1, 3},
		{CLD_EXITED, 1, 4}, {CLD_CONTINUED, 6, 4}, {POLL_IN, 1, 2}, {SI_TIMER, -2, 1},
		{SI_QUEUE, -1, 0}, {SI_TKILL, -6, 0}, {SI_KERNEL, 0x80, 0}, {SI_USER, 0, 0},
	};
	for (const auto &c : cases) {
		EXPECT_EQ((short)c.code, c.user) << c.code;
		// A negative code has its upper bits filled with ones by the sign, so they hold no class.
		// For those rows cls is not compared.
		if (c.code >= 0) {
			EXPECT_EQ((c.code & __SI_MASK) >> 16, c.cls) << c.code;
		}
	}
	// Class 1 in the upper half and 0xfffe in the lower, which reads as -2 once narrowed to a
	// short.
	EXPECT_EQ(SI_TIMER, 0x1fffe);
}

TEST(SignalRestart, DecisionTable)
{
	using ra = restart_action;
	// ax is the interrupted call's return value, handler says whether a user handler will run, and
	// flags are that handler's sa_flags.
	struct {
		long ax;
		bool handler;
		unsigned long flags;
		ra want;
	} cases[] = {
		// A handler runs.
		{-ERESTARTSYS, true, 0, ra::eintr},
		{-ERESTARTSYS, true, SA_RESTART, ra::reexecute},
		{-ERESTARTNOHAND, true, SA_RESTART, ra::eintr},
		{-ERESTART_RESTARTBLOCK, true, SA_RESTART, ra::eintr},
		{-ERESTARTNOINTR, true, 0, ra::reexecute},
		// No handler (ignored or stop-and-continue).
		{-ERESTARTSYS, false, 0, ra::reexecute},
		{-ERESTARTNOHAND, false, 0, ra::reexecute},
		{-ERESTARTNOINTR, false, 0, ra::reexecute},
		{-ERESTART_RESTARTBLOCK, false, 0, ra::restart_block},
		// Ordinary results are left alone.
		{0, true, 0, ra::none},
		{-EINTR, true, SA_RESTART, ra::none},
		{-EAGAIN, false, 0, ra::none},
		{-515, true, SA_RESTART, ra::none},
		{512, true, SA_RESTART, ra::none},
	};
	// The last two rows guard the edges: -515 lies between the restart codes yet is not one of
	// them, so a range test would be wrong, and 512 is a positive result that merely equals
	// ERESTARTSYS without its sign.
	for (const auto &c : cases)
		EXPECT_EQ(signal_restart_action(c.ax, c.handler, c.flags), c.want)
			<< "ax " << c.ax << " handler " << c.handler << " flags " << c.flags;
}

// Each triple is real, effective and saved id. A signal is permitted when the sender's real or
// effective id equals the target's real or saved id. The all-zero sender is refused as well, so id
// 0 has no exemption in this function.
TEST(KillPermission, IdRule)
{
	struct {
		kill_ids sender, target;
		bool want;
	} cases[] = {
		{{1000, 1000, 1000}, {1000, 1000, 1000}, true},
		// Sender's effective id against the target's saved or real id.
		{{5, 1000, 5}, {7, 7, 1000}, true},
		{{5, 1000, 5}, {1000, 7, 7}, true},
		// Sender's real id against the target's saved or real id.
		{{1000, 5, 5}, {7, 7, 1000}, true},
		{{1000, 5, 5}, {1000, 7, 7}, true},
		// The target's effective id never counts.
		{{1000, 1000, 1000}, {7, 1000, 7}, false},
		// Nor does the sender's saved id.
		{{5, 5, 1000}, {1000, 1000, 1000}, false},
		{{0, 0, 0}, {1000, 1000, 1000}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kill_ids_permitted(c.sender, c.target), c.want)
			<< c.sender.uid << "/" << c.sender.euid << "/" << c.sender.suid << " -> "
			<< c.target.uid << "/" << c.target.euid << "/" << c.target.suid;
}

TEST(Reboot, MagicPairs)
{
	// Any of these four is accepted as the second number, but only together with 0xfee1dead as the
	// first.
	const unsigned int magic2s[] = {0x28121969, 0x05121996, 0x16041998, 0x20112000};
	for (unsigned int m2 : magic2s) {
		EXPECT_TRUE(reboot_magic_valid(0xfee1dead, m2)) << std::hex << m2;
		// One above the right first number, to show that a good second number does not make up for
		// it.
		EXPECT_FALSE(reboot_magic_valid(0xfee1deae, m2)) << std::hex << m2;
	}
	EXPECT_FALSE(reboot_magic_valid(0xfee1dead, 0));
	EXPECT_FALSE(reboot_magic_valid(0xfee1dead, 0x28121968));
	EXPECT_FALSE(reboot_magic_valid(0, 0x28121969));
}

} // namespace

namespace {

// An exception counts if its bit is set in the status word and clear in the control word. With
// status 0x0005 and control 0x0001, invalid is masked, 0x0004 is left, and the code is FPE_FLTDIV.
// Denormal (0x02) and underflow (0x10) share FPE_FLTUND.
TEST(FpuFaultCodes, X87RanksTheUnmaskedExceptions)
{
	struct {
		u16 swd, cwd;
		int want;
	} cases[] = {
		{0x0001, 0x0000, FPE_FLTINV}, {0x0004, 0x0000, FPE_FLTDIV}, {0x0008, 0x0000, FPE_FLTOVF},
		{0x0002, 0x0000, FPE_FLTUND}, {0x0010, 0x0000, FPE_FLTUND}, {0x0020, 0x0000, FPE_FLTRES},
		// Invalid outranks everything; divide outranks overflow.
		{0x003f, 0x0000, FPE_FLTINV}, {0x000c, 0x0000, FPE_FLTDIV},
		// Masked exceptions do not count; none left is a spurious trap.
		{0x0005, 0x0001, FPE_FLTDIV}, {0x0020, 0x0020, 0}, {0x0000, 0x0000, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(x87_fpe_code(c.swd, c.cwd), c.want) << std::hex << c.swd << "/" << c.cwd;
}

// MXCSR holds the flags in bits 0 to 5 and their masks 7 bits higher, so 0x0200 masks flag 0x0004.
// From 0x0224 that leaves 0x0020, giving FPE_FLTRES. Where x87 would rank 0x0005 as invalid, two
// unmasked flags here give 0.
TEST(FpuFaultCodes, SimdNeedsExactlyOneFlag)
{
	struct {
		u32 mxcsr;
		int want;
	} cases[] = {
		{0x0001, FPE_FLTINV}, {0x0002, FPE_FLTUND}, {0x0010, FPE_FLTUND}, {0x0004, FPE_FLTDIV},
		{0x0008, FPE_FLTOVF}, {0x0020, FPE_FLTRES},
		{0x0005, 0},		// two flags
		{0x0004 | 0x0200, 0},	// divide flag masked
		{0x0024 | 0x0200, FPE_FLTRES},	// divide masked leaves precision
		{0x1f80, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(simd_fpe_code(c.mxcsr), c.want) << std::hex << c.mxcsr;
}

} // namespace

#include "vorix/seccomp.h"
#include "vorix/step.h"

namespace {

// Call numbers mean different things in the two tables, so compat must pick the list. The 64-bit
// list is read 0, write 1, exit 60 and rt_sigreturn 15; the 32-bit one is read 3, write 4, exit 1
// and sigreturn 119. Number 1 is in both, as write and as exit. exit_group, 231 or 252, is refused
// in both.
TEST(Seccomp, StrictModeLists)
{
	struct {
		int nr;
		bool compat, allowed;
	} cases[] = {
		{0, false, true},    {1, false, true},	  {60, false, true},  {15, false, true},
		{39, false, false},  {231, false, false}, {2, false, false},  {119, false, false},
		{3, true, true},     {4, true, true},	  {1, true, true},    {119, true, true},
		{0, true, false},    {173, true, false},  {252, true, false}, {15, true, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(seccomp_strict_allows(c.nr, c.compat), c.allowed)
			<< c.nr << (c.compat ? " (32-bit)" : "");
}

TEST(SingleStep, InstructionThatSetsTrapFlag)
{
	// The user code segment selectors for 64-bit and 32-bit code. They decide whether bytes 0x40
	// to 0x4f are REX prefixes or instructions.
	const unsigned long cs64 = 0x33, cs32 = 0x23;
	struct {
		std::vector<unsigned char> bytes;
		unsigned long cs;
		bool sets_tf;
	} cases[] = {
		{{0x9d}, cs64, true},
		{{0xcf}, cs64, true},
		{{0x9c}, cs64, false},			// pushf
		{{0x66, 0xf3, 0x2e, 0x9d}, cs64, true},	// prefixes skipped
		{{0x48, 0xcf}, cs64, true},		// REX in 64-bit code
		{{0x48, 0x9d}, cs32, false},		// dec eax in 32-bit code
		{{0x66, 0x66}, cs64, false},		// ran out of bytes
		{{}, cs64, false},
	};
	// The empty case passes a length of 0 with a data pointer that may be null, so the function
	// must check the length before it reads.
	for (const auto &c : cases)
		EXPECT_EQ(insn_sets_tf(c.bytes.data(), (int)c.bytes.size(), c.cs), c.sets_tf)
			<< c.bytes.size() << " bytes";

	// Fifteen prefixes use up the instruction: the POPF after them is
	// never reached.
	std::vector<unsigned char> long_insn(15, 0x66);
	long_insn.push_back(0x9d);
	EXPECT_FALSE(insn_sets_tf(long_insn.data(), (int)long_insn.size(), cs64));
	// Dropping one prefix leaves 14 and the POPF, exactly the 15 bytes an x86 instruction may
	// have, so the opcode is reached.
	long_insn.erase(long_insn.begin());
	EXPECT_TRUE(insn_sets_tf(long_insn.data(), (int)long_insn.size(), cs64));
}

// A code is the type's three letters as a little-endian number: "uts" is the bytes 75 74 73, read
// as 0x737475. Zero accepts any type. 0x747475 differs from "uts" in the last letter only, so all
// three have to be compared.
TEST(Setns, TypeCodes)
{
	struct {
		int nstype;
		bool uts, pid;
	} cases[] = {
		{0, true, true}, {0x737475, true, false}, {0x646970, false, true},
		{0x74656e, false, false}, {0x747475, false, false},
	};
	// The first member is the length of the name to compare. The hooks can stay null because
	// matching does not call them.
	const ns_operations uts = {3, "uts", 0, nullptr, nullptr, nullptr};
	const ns_operations pid = {3, "pid", 0, nullptr, nullptr, nullptr};
	const ns_operations too_long = {4, "utsx", 0, nullptr, nullptr, nullptr};
	for (const auto &c : cases) {
		EXPECT_EQ(ns_type_matches(&uts, c.nstype) != 0, c.uts) << std::hex << c.nstype;
		EXPECT_EQ(ns_type_matches(&pid, c.nstype) != 0, c.pid) << std::hex << c.nstype;
	}
	// A table comparing more than the three bytes of a code never matches.
	EXPECT_FALSE(ns_type_matches(&too_long, 0x737475));
	// Zero is accepted before any comparison, so the length does not matter.
	EXPECT_TRUE(ns_type_matches(&too_long, 0));
}

} // namespace
