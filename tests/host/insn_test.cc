// The instruction decoder on encodings with known parts: prefixes, REX,
// escapes, groups, ModRM/SIB/displacement forms, every immediate kind,
// memory offsets, and invalid sequences, in 64- and 32-bit code.
#include <gtest/gtest.h>
#include <vector>
#include "vorix/insn.h"

namespace {

// One encoding and the size in bytes expected for each part. REX has no column of its own: movabs
// lists 1 prefix, 1 opcode and 4 + 4 immediate bytes, and its length of 11 includes the REX byte.
// Wide or double immediates are split over imm and imm2, as in enter with 2 + 1 or a far jump with
// 4 + 2.
struct enc {
	const char *name;
	std::vector<u8> bytes;
	// 1 decodes as 64-bit code, 0 as 32-bit. The same bytes can differ: 0x50 has operand size 8 in
	// one and 4 in the other, and 0x48 is a REX prefix in one and an opcode in the other.
	int x86_64;
	int length;
	// nprefix counts repeated prefixes too, so f3 66 f3 gives 3. Only four distinct ones fit: in
	// the row with five, the fifth is taken as the opcode, which ends the instruction at length 5
	// before the 0x90.
	int nprefix, nopcode, modrm, sib, disp, imm, imm2;
	// Bytes per operand: 2 with a 66 prefix, 8 with REX.W, which wins if both are present, as in
	// the movabs row.
	int opsize;
};

// Sizes of each part (0 = absent), operand size after decoding.
const enc cases[] = {
	{"nop", {0x90}, 1, 1, 0, 1, 0, 0, 0, 0, 0, 4},
	{"add r/m", {0x01, 0xd8}, 1, 2, 0, 1, 1, 0, 0, 0, 0, 4},
	{"add eax, imm32", {0x05, 1, 2, 3, 4}, 1, 5, 0, 1, 0, 0, 0, 4, 0, 4},
	{"66 add ax, imm16", {0x66, 0x05, 1, 2}, 1, 4, 1, 1, 0, 0, 0, 2, 0, 2},
	{"movabs rax, imm64", {0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 11, 1, 1, 0, 0, 0, 4, 4, 8},
	{"mov eax, imm32 (32-bit)", {0xb8, 1, 2, 3, 4}, 0, 5, 0, 1, 0, 0, 0, 4, 0, 4},
	{"rip-relative load", {0x8b, 0x05, 1, 2, 3, 4}, 1, 6, 0, 1, 1, 0, 4, 0, 0, 4},
	{"sib disp8", {0x8b, 0x44, 0x24, 0x08}, 1, 4, 0, 1, 1, 1, 1, 0, 0, 4},
	{"sib no base disp32", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 1, 7, 0, 1, 1, 1, 4, 0, 0, 4},
	{"mod 2 disp32", {0x8b, 0x80, 1, 2, 3, 4}, 1, 6, 0, 1, 1, 0, 4, 0, 0, 4},
	{"16-bit addressing disp16", {0x67, 0x8b, 0x06, 1, 2}, 0, 5, 1, 1, 1, 0, 2, 0, 0, 4},
	{"16-bit addressing no sib", {0x67, 0x8b, 0x44, 0x10}, 0, 4, 1, 1, 1, 0, 1, 0, 0, 4},
	{"moffs64", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 9, 0, 1, 0, 0, 0, 4, 4, 4},
	{"moffs32 with 67", {0x67, 0xa1, 1, 2, 3, 4}, 1, 6, 1, 1, 0, 0, 0, 4, 0, 4},
	{"moffs16 with 67 (32-bit)", {0x67, 0xa1, 1, 2}, 0, 4, 1, 1, 0, 0, 0, 2, 0, 4},
	{"66 mov ax, imm16 (32-bit)", {0x66, 0xb8, 1, 2}, 0, 4, 1, 1, 0, 0, 0, 2, 0, 2},
	{"enter", {0xc8, 0x10, 0x00, 0x01}, 1, 4, 0, 1, 0, 0, 0, 2, 1, 4},
	{"ret imm16", {0xc2, 8, 0}, 1, 3, 0, 1, 0, 0, 0, 2, 0, 8},
	{"test al, imm8 (group)", {0xf6, 0xc0, 0x01}, 1, 3, 0, 1, 1, 0, 0, 1, 0, 4},
	{"f3 test al, imm8 (group, no variant)", {0xf3, 0xf6, 0xc0, 0x01}, 1, 4, 1, 1, 1, 0, 0, 1, 0, 4},
	{"not al (group)", {0xf6, 0xd0}, 1, 2, 0, 1, 1, 0, 0, 0, 0, 4},
	{"test eax, imm32 (group)", {0xf7, 0xc0, 1, 2, 3, 4}, 1, 6, 0, 1, 1, 0, 0, 4, 0, 4},
	{"call r/m (group, 64)", {0xff, 0xd0}, 1, 2, 0, 1, 1, 0, 0, 0, 0, 8},
	{"inc r/m (group)", {0xff, 0xc0}, 1, 2, 0, 1, 1, 0, 0, 0, 0, 4},
	{"push (force 64)", {0x50}, 1, 1, 0, 1, 0, 0, 0, 0, 0, 8},
	{"push (32-bit)", {0x50}, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4},
	{"push imm32", {0x68, 1, 2, 3, 4}, 1, 5, 0, 1, 0, 0, 0, 4, 0, 8},
	{"imul imm8", {0x6b, 0xc0, 0x05}, 1, 3, 0, 1, 1, 0, 0, 1, 0, 4},
	{"jmp rel8", {0xeb, 0xfe}, 1, 2, 0, 1, 0, 0, 0, 1, 0, 8},
	{"call rel32", {0xe8, 1, 2, 3, 4}, 1, 5, 0, 1, 0, 0, 0, 4, 0, 8},
	{"far jmp (32-bit)", {0xea, 1, 2, 3, 4, 0x10, 0}, 0, 7, 0, 1, 0, 0, 0, 4, 2, 4},
	{"far jmp 16 (32-bit)", {0x66, 0xea, 1, 2, 0x10, 0}, 0, 6, 1, 1, 0, 0, 0, 2, 2, 2},
	{"far jmp rex.w: selector only", {0x48, 0xea, 0x10, 0}, 1, 4, 0, 1, 0, 0, 0, 0, 2, 8},
	{"jcc rel32", {0x0f, 0x84, 1, 2, 3, 4}, 1, 6, 0, 2, 0, 0, 0, 4, 0, 8},
	{"f2 jcc rel32 (no variant)", {0xf2, 0x0f, 0x84, 1, 2, 3, 4}, 1, 7, 1, 2, 0, 0, 0, 4, 0, 8},
	{"syscall", {0x0f, 0x05}, 1, 2, 0, 2, 0, 0, 0, 0, 0, 4},
	{"bt r/m, imm8 (group)", {0x0f, 0xba, 0xe0, 3}, 1, 4, 0, 2, 1, 0, 0, 1, 0, 4},
	{"pshufd (66)", {0x66, 0x0f, 0x70, 0xc1, 0x1b}, 1, 5, 1, 2, 1, 0, 0, 1, 0, 2},
	{"popcnt (F3 variant)", {0xf3, 0x0f, 0xb8, 0xc0}, 1, 4, 1, 2, 1, 0, 0, 0, 0, 4},
	{"0F B8 without F3", {0x0f, 0xb8, 0xc0}, 1, 2, 0, 2, 0, 0, 0, 0, 0, 4},
	{"pshufb (0F 38)", {0x66, 0x0f, 0x38, 0x00, 0xc1}, 1, 5, 1, 3, 1, 0, 0, 0, 0, 2},
	{"0F 3A has no table", {0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 1, 3, 0, 3, 0, 0, 0, 0, 0, 4},
	{"cmpxchg8b (group 19)", {0x0f, 0xc7, 0x0f}, 1, 3, 0, 2, 1, 0, 0, 0, 0, 4},
	{"lock rex.w add", {0xf0, 0x48, 0x01, 0x18}, 1, 4, 1, 1, 1, 0, 0, 0, 0, 8},
	{"repeated prefixes", {0xf3, 0x66, 0xf3, 0x90}, 1, 4, 3, 1, 0, 0, 0, 0, 0, 2},
	{"rex is an opcode in 32-bit", {0x48}, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4},
	{"five distinct prefixes", {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90}, 1, 5, 4, 1, 0, 0, 0, 0, 0, 4},
};

TEST(Insn, DecodesTheParts)
{
	for (const auto &c : cases) {
		std::vector<u8> buf = c.bytes;
		// Pads the buffer, so the decoder may look past a short encoding without leaving it. The
		// filler is not part of the instruction, so a decoder that takes too many bytes shows up
		// in the length or in a part's size.
		buf.resize(32, 0xcc);
		insn in;
		insn_init(&in, buf.data(), c.x86_64);
		// This one call runs all the decoding steps, so every part can be checked after it.
		insn_get_length(&in);
		EXPECT_EQ(in.length, c.length) << c.name;
		EXPECT_EQ(in.prefixes.size, c.nprefix) << c.name;
		EXPECT_EQ(in.opcode.size, c.nopcode) << c.name;
		EXPECT_EQ(in.modrm.size, c.modrm) << c.name;
		EXPECT_EQ(in.sib.size, c.sib) << c.name;
		EXPECT_EQ(in.displacement.size, c.disp) << c.name;
		EXPECT_EQ(in.immediate.size, c.imm) << c.name;
		EXPECT_EQ(in.immediate2.size, c.imm2) << c.name;
		EXPECT_EQ(in.operand_size, c.opsize) << c.name;
	}
}

TEST(Insn, ValuesAreSignExtendedAndSplit)
{
	const u8 movabs[] = {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
	insn in;
	insn_init(&in, movabs, 1);
	insn_get_immediate(&in);
	// The eight bytes are little-endian: the first four form the low half in immediate, the last
	// four the high half in immediate2. The casts compare bit patterns, whatever the sign of the
	// fields.
	EXPECT_EQ((u32)in.immediate.value, 0x55667788u);
	EXPECT_EQ((u32)in.immediate2.value, 0x11223344u);
	EXPECT_EQ(in.rex.value, 0x48);

	const u8 disp8[] = {0x8b, 0x45, 0xf8};
	insn_init(&in, disp8, 1);
	insn_get_displacement(&in);
	// The single byte 0xf8 is widened with its sign, so it reads as -8 and not 248.
	EXPECT_EQ(in.displacement.value, -8);

	const u8 ret16[] = {0xc2, 0xf8, 0xff};
	insn_init(&in, ret16, 1);
	insn_get_immediate(&in);
	// The same holds for two bytes: 0xfff8 becomes -8.
	EXPECT_EQ(in.immediate.value, -8);

	const u8 enter[] = {0xc8, 0x10, 0x00, 0x01};
	insn_init(&in, enter, 1);
	insn_get_immediate(&in);
	// Enter has two separate operands, a 16-bit one and an 8-bit one, and not the halves of one
	// number.
	EXPECT_EQ(in.immediate.value, 0x10);
	EXPECT_EQ(in.immediate2.value, 1);
}

TEST(Insn, PrefixesKeepTheLastInByteThree)
{
	const u8 bytes[] = {0xf3, 0x66, 0xf3, 0x90};
	insn in;
	insn_init(&in, bytes, 1);
	insn_get_prefixes(&in);
	EXPECT_EQ(in.prefixes.bytes[0], 0xf3);
	EXPECT_EQ(in.prefixes.bytes[1], 0x66);
	// Byte 3 was still free, so the last prefix is written there and f3 also stays in byte 0,
	// where it was first seen.
	EXPECT_EQ(in.prefixes.bytes[3], 0xf3);

	// The last prefix moves to byte 3, the old byte-3 value to its slot.
	const u8 four[] = {0x66, 0x2e, 0x3e, 0xf0, 0x66, 0x90};
	insn_init(&in, four, 1);
	insn_get_prefixes(&in);
	// Five bytes but four distinct values: the second 66 is counted in the size and takes no new
	// slot. At that point f0 is in byte 3 and 66 in byte 0, and the two trade places.
	EXPECT_EQ(in.prefixes.size, 5);
	EXPECT_EQ(in.prefixes.bytes[0], 0xf0);
	EXPECT_EQ(in.prefixes.bytes[3], 0x66);
}

TEST(Insn, RipRelativeOnlyIn64BitCode)
{
	const u8 bytes[] = {0x8b, 0x05, 1, 2, 3, 4};
	insn in;
	insn_init(&in, bytes, 1);
	EXPECT_EQ(insn_rip_relative(&in), 1);
	// A fresh insn_init is needed because decoded parts are kept in the struct. The ModRM byte
	// 0x05 has mod 0 and r/m 5, which means a plain 32-bit displacement in 32-bit code.
	insn_init(&in, bytes, 0);
	EXPECT_EQ(insn_rip_relative(&in), 0);
	// r/m 5 with a displacement is the frame pointer, not the instruction
	// pointer.
	const u8 others[][4] = {{0x8b, 0x44, 0x24, 0x08}, {0x8b, 0x45, 0x08}, {0x8b, 0xc5}};
	// ModRM 0x44 has r/m 4 and so a SIB byte, 0x45 has r/m 5 but mod 1, and 0xc5 has mod 3, a
	// register operand. None of them is the mod 0, r/m 5 form.
	for (const auto &o : others) {
		insn_init(&in, o, 1);
		EXPECT_EQ(insn_rip_relative(&in), 0) << (int)o[1];
	}
}

TEST(Insn, StepsRunTheirPredecessors)
{
	// The 66 prefix shortens the immediate of opcode 0x81 from four bytes to two, so the step for
	// the immediate depends on prefixes having been read before it.
	const u8 bytes[] = {0x66, 0x81, 0xc0, 0x34, 0x12};
	insn in;
	insn_init(&in, bytes, 1);
	insn_get_immediate(&in);
	// Only the immediate was asked for, yet the steps before it are marked done, SIB and
	// displacement included, although this encoding has neither.
	EXPECT_TRUE(in.prefixes.done && in.opcode.done && in.modrm.done && in.sib.done && in.displacement.done);
	EXPECT_EQ(in.immediate.value, 0x1234);
	insn_get_immediate(&in);	/* a second call changes nothing */
	insn_get_length(&in);
	// One prefix, one opcode, one ModRM and two immediate bytes. A repeated step that read its
	// bytes again would make this larger.
	EXPECT_EQ(in.length, 5);
}

} // namespace
