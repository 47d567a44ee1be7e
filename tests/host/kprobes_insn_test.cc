// The rules the probe mechanics apply to one instruction's bytes: which
// copies need their RIP-relative displacement moved, which may later run
// without a single-step, what must be corrected after the step, and which
// offsets of a function start an instruction.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "vorix/kprobes.h"

namespace {

std::vector<u8> padded(std::vector<u8> b)
{
	b.resize(MAX_INSN_SIZE + 8, 0x90);
	return b;
}

struct modrm_case {
	const char *name;
	std::vector<u8> bytes;
	bool modrm;
};

TEST(KprobesInsn, ModrmPresence)
{
	const modrm_case cases[] = {
		{"mov r, r/m", {0x8b, 0xc0}, true},
		{"prefixes and REX before mov", {0x66, 0xf0, 0x48, 0x8b, 0x05}, true},
		{"nop", {0x90}, false},
		{"push rbp", {0x55}, false},
		{"movzx (two-byte)", {0x0f, 0xb6, 0x05}, true},
		{"syscall (two-byte, none)", {0x0f, 0x05}, false},
		{"jcc rel32 (two-byte, none)", {0x0f, 0x84}, false},
		{"group 5", {0xff, 0x15}, true},
		{"call rel32", {0xe8}, false},
	};
	for (const auto &c : cases) {
		auto b = padded(c.bytes);
		EXPECT_EQ(kprobe_insn_has_modrm(b.data()), c.modrm) << c.name;
	}
}

struct riprel_case {
	const char *name;
	std::vector<u8> bytes;
	int disp_at;	// -1: the copy must stay unchanged
};

TEST(KprobesInsn, RipRelativeDisplacementFollowsTheCopy)
{
	const riprel_case cases[] = {
		{"mov rax, [rip+d]", {0x48, 0x8b, 0x05, 0x10, 0, 0, 0}, 3},
		{"lock add [rip+d], eax", {0xf0, 0x01, 0x05, 0x10, 0, 0, 0}, 3},
		{"movzx eax, byte [rip+d]", {0x0f, 0xb6, 0x05, 0x10, 0, 0, 0}, 3},
		{"cmp byte [rip+d], imm8", {0x80, 0x3d, 0x10, 0, 0, 0, 0x01}, 2},
		{"call [rip+d]", {0xff, 0x15, 0x10, 0, 0, 0}, 2},
		{"mov eax, [rsp+8] (not relative)", {0x8b, 0x44, 0x24, 0x08}, -1},
		{"mov eax, [rbp+d32] (mod 2)", {0x8b, 0x85, 0x10, 0, 0, 0}, -1},
		{"mov eax, imm32 (no ModRM)", {0xb8, 0x05, 0x10, 0, 0}, -1},
	};
	for (const auto &c : cases) {
		auto b = padded(c.bytes);
		auto before = b;
		ASSERT_TRUE(kprobe_fix_riprel(b.data(), -0x1000)) << c.name;
		if (c.disp_at < 0) {
			EXPECT_EQ(b, before) << c.name;
			continue;
		}
		s32 disp;
		memcpy(&disp, b.data() + c.disp_at, 4);
		EXPECT_EQ(disp, 0x10 - 0x1000) << c.name;
		b[c.disp_at] = before[c.disp_at];
		b[c.disp_at + 1] = before[c.disp_at + 1];
		b[c.disp_at + 2] = before[c.disp_at + 2];
		b[c.disp_at + 3] = before[c.disp_at + 3];
		EXPECT_EQ(b, before) << c.name << ": bytes beside the displacement changed";
	}
	// A displacement pushed past 32 bits is refused.
	auto b = padded({0x48, 0x8b, 0x05, 0xf0, 0xff, 0xff, 0x7f});
	EXPECT_FALSE(kprobe_fix_riprel(b.data(), 0x100));
	b = padded({0x48, 0x8b, 0x05, 0, 0, 0, 0});
	EXPECT_TRUE(kprobe_fix_riprel(b.data(), 0x7fffffffL));
	EXPECT_FALSE(kprobe_fix_riprel(b.data(), 1));
}

struct boost_case {
	const char *name;
	std::vector<u8> bytes;
	bool boost;
};

TEST(KprobesInsn, BoostCandidates)
{
	const boost_case cases[] = {
		{"mov rdi, rax", {0x48, 0x89, 0xc7}, true},
		{"push rbp", {0x55}, true},
		{"ret", {0xc3}, true},
		{"iret", {0xcf}, true},
		{"int3", {0xcc}, false},
		{"je rel8", {0x74, 0x02}, false},
		{"je rel32", {0x0f, 0x84, 0, 0, 0, 0}, false},
		{"cmovz (two-byte)", {0x0f, 0x44, 0xc1}, true},
		{"movzx (two-byte)", {0x0f, 0xb6, 0xc0}, true},
		{"rdtsc (two-byte)", {0x0f, 0x31}, true},
		{"cpuid (two-byte, not listed)", {0x0f, 0xa2}, false},
		{"call rel32", {0xe8, 0, 0, 0, 0}, false},
		{"jmp rel32", {0xe9, 0, 0, 0, 0}, false},
		{"in al, dx", {0xec}, true},
		{"group 5 call", {0xff, 0xd0}, false},
		{"cld", {0xfc}, true},
		{"hlt", {0xf4}, false},
		{"cs prefix", {0x2e, 0x90}, false},
		{"far call", {0x9a}, false},
		{"bound", {0x62}, false},
		{"address-size prefix", {0x67, 0x90}, false},
		{"movsxd", {0x63, 0xc0}, true},
		{"lock and REX before add", {0xf0, 0x48, 0x01, 0x07}, true},
		{"aam", {0xd4, 0x0a}, true},
		{"shift group", {0xd1, 0xe0}, false},
	};
	for (const auto &c : cases) {
		auto b = padded(c.bytes);
		EXPECT_EQ(kprobe_can_boost(b.data()), c.boost) << c.name;
	}
	// Prefixes only, or 0x0f as the last byte of the window.
	std::vector<u8> pfx(MAX_INSN_SIZE + 8, 0x66);
	EXPECT_FALSE(kprobe_can_boost(pfx.data()));
	std::vector<u8> esc(MAX_INSN_SIZE + 8, 0x66);
	esc[MAX_INSN_SIZE - 1] = 0x0f;
	esc[MAX_INSN_SIZE] = 0x44;
	EXPECT_FALSE(kprobe_can_boost(esc.data()));
}

TEST(KprobesInsn, InterruptFlagModifiers)
{
	for (u8 op : {0xfa, 0xfb, 0xcf, 0x9d}) {
		auto b = padded({op});
		EXPECT_TRUE(kprobe_is_IF_modifier(b.data())) << int(op);
		b = padded({0x48, op});
		EXPECT_TRUE(kprobe_is_IF_modifier(b.data())) << "REX " << int(op);
	}
	for (u8 op : {0x9c, 0x90, 0xc3}) {
		auto b = padded({op});
		EXPECT_FALSE(kprobe_is_IF_modifier(b.data())) << int(op);
	}
}

struct resume_case {
	const char *name;
	std::vector<u8> bytes;
	bool ip_final, fix_ret, fix_flags;
	int boost;
};

TEST(KprobesInsn, ResumeCorrections)
{
	const resume_case cases[] = {
		{"pushf", {0x9c}, false, false, true, 2},
		{"REX pushf", {0x48, 0x9c}, false, false, true, 2},
		{"ret", {0xc3}, true, false, false, 1},
		{"ret imm16", {0xc2, 8, 0}, true, false, false, 1},
		{"far ret", {0xcb}, true, false, false, 1},
		{"iret", {0xcf}, true, false, false, 1},
		{"call rel32", {0xe8, 0, 0, 0, 0}, false, true, false, 2},
		{"call *rax", {0xff, 0xd0}, true, true, false, 0},
		{"call *[rip+d]", {0xff, 0x15, 0, 0, 0, 0}, true, true, false, 0},
		{"jmp *rax", {0xff, 0xe0}, true, false, false, 1},
		{"inc dword [rax] (group 5, /0)", {0xff, 0x00}, false, false, false, 2},
		{"mov", {0x48, 0x89, 0xc7}, false, false, false, 2},
	};
	for (const auto &c : cases) {
		auto b = padded(c.bytes);
		kprobe_resume r;
		kprobe_resume_rule(b.data(), &r);
		EXPECT_EQ(r.ip_final, c.ip_final) << c.name;
		EXPECT_EQ(r.fix_pushed_ret, c.fix_ret) << c.name;
		EXPECT_EQ(r.fix_pushed_flags, c.fix_flags) << c.name;
		EXPECT_EQ(r.set_boost, c.boost) << c.name;
	}
}

TEST(KprobesInsn, InstructionBoundaries)
{
	// push rbp; mov rbp, rsp; mov rax, [rip+0]; movabs rcx, imm64; ret
	std::vector<u8> f = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x8b, 0x05, 0, 0, 0, 0,
			     0x48, 0xb9, 1, 2, 3, 4, 5, 6, 7, 8, 0xc3};
	f.resize(f.size() + MAX_INSN_SIZE, 0x90);
	const unsigned long starts[] = {0, 1, 4, 11, 21, 22};
	for (unsigned long off = 0; off <= 22; off++) {
		bool want = false;
		for (unsigned long s : starts)
			want |= s == off;
		EXPECT_EQ(kprobe_insn_boundary(f.data(), off), want) << "offset " << off;
	}
}

}  // namespace
