/*
 * Checks the conversions between the legacy x87 layout and the fxsave layout, then the initial
 * state area and the xsave sizing. The tag word tests go both ways: packing drops the register
 * class, so unpacking has to work it out again from the register contents that set_reg plants. The
 * environment test sends a whole legacy image through both conversions. Each test builds its own
 * data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "asm/i387.h"
#include "asm/xsave.h"
#include "vorix/errno.h"

namespace {

// A 10-byte x87 register: four significand words, then sign|exponent.
void set_reg(i387_fxsave_struct *fx, int slot, u16 exp, u64 sig)
{
	// Registers sit 16 bytes apart but fill only 10; the remaining 6 are left alone.
	u8 *p = (u8 *)fx->st_space + slot * 16;
	memcpy(p, &sig, 8);
	memcpy(p + 8, &exp, 2);
}

TEST(FpuTagWord, FullToAbridged)
{
	// The full word has two bits per register, with 3 meaning empty; the abridged one has a single
	// bit, set when not empty. In 0x3ff3 only registers 1 and 7 differ from 3, giving 0x82.
	struct {
		u16 full;
		u16 abridged;
	} cases[] = {
		{0xffff, 0x00},	// all empty
		{0x0000, 0xff},	// all valid
		{0x5555, 0xff},	// all zero
		{0xaaaa, 0xff},	// all special
		{0xfffc, 0x01},
		{0x7fff, 0x80},
		{0xbfff, 0x80},
		{0x3ff3, 0x82},
	};
	for (auto &c : cases)
		EXPECT_EQ(twd_i387_to_fxsr(c.full), c.abridged) << std::hex << c.full;
}

TEST(FpuTagWord, AbridgedToFullClassifiesByStackSlot)
{
	i387_fxsave_struct fx = {};
	const u32 top = 3;
	fx.swd = top << 11;
	// Physical register i lives in stack slot (i - top) & 7.
	struct {
		u16 exp;
		u64 sig;
		u32 tag;
	} regs[8] = {
		{0x3fff, 0x8000000000000000ull, 0},	// normal
		{0x0000, 0, 1},				// zero
		{0x8000, 0, 1},				// negative zero
		{0x0000, 1, 2},				// denormal
		{0x7fff, 0x8000000000000000ull, 2},	// infinity
		{0x4000, 0x4000000000000000ull, 2},	// unnormal
		{0xbfff, 0xc000000000000000ull, 0},	// negative normal
		{0x3fff, 0x8000000000000000ull, 3},	// empty despite contents
	};
	for (u32 i = 0; i < 8; i++) {
		// With TOP at 3, physical register 0 goes to slot (0 - 3) & 7 = 5.
		set_reg(&fx, (int)((i - top) & 7), regs[i].exp, regs[i].sig);
		if (regs[i].tag != 3)
			fx.twd |= (u16)(1u << i);
	}
	u32 twd = twd_fxsr_to_i387(&fx);
	EXPECT_EQ(twd >> 16, 0xffffu);
	for (u32 i = 0; i < 8; i++)
		EXPECT_EQ((twd >> (2 * i)) & 3, regs[i].tag) << "register " << i;
	EXPECT_EQ(twd_i387_to_fxsr((u16)twd), fx.twd);
}

TEST(FpuConvert, EnvironmentRoundTrip)
{
	user_i387_ia32_struct env = {};
	env.cwd = 0x037f;
	env.swd = 0x3800 | 0x41;	// TOP 7
	env.twd = 0xfffc;		// physical 0 valid
	env.fip = 0x12345678;
	env.fcs = (0x05d9u << 16) | 0x23;
	env.foo = 0x9abcdef0;
	env.fos = 0x2b;
	// Distinct bytes make a misplaced register show up in the comparisons.
	for (int i = 0; i < 80; i++)
		((u8 *)env.st_space)[i] = (u8)(i + 1);
	// Stack slot 1 = physical 0 under TOP 7: a normal number.
	((u8 *)env.st_space)[17] = 0x80;
	((u8 *)env.st_space)[18] = 0xff;
	((u8 *)env.st_space)[19] = 0x3f;

	i387_fxsave_struct fx;
	// The fill keeps a field the conversion skips from passing as a correct zero.
	memset(&fx, 0xee, sizeof(fx));
	convert_to_fxsr(&fx, &env);
	EXPECT_EQ(fx.cwd, 0x037f);
	EXPECT_EQ(fx.twd, 0x01);
	EXPECT_EQ(fx.fop, 0x05d9);
	EXPECT_EQ(fx.rip, 0x12345678u);
	EXPECT_EQ(fx.rdp, 0x9abcdef0u);
	EXPECT_EQ(0, memcmp((u8 *)fx.st_space + 16, (u8 *)env.st_space + 10, 10));

	user_i387_ia32_struct back;
	// The code and data selectors come from these arguments, not from the fxsave image, so fcs
	// returns as 0x33 and not the original 0x23.
	convert_from_fxsr(&back, &fx, 0x33, 0xffff0000u | 0x2b);
	EXPECT_EQ(back.cwd, 0xffff037fu);
	EXPECT_EQ(back.swd, 0xffff0000u | env.swd);
	EXPECT_EQ(back.twd, 0xfffffffcu);
	EXPECT_EQ(back.fip, env.fip);
	EXPECT_EQ(back.foo, env.foo);
	EXPECT_EQ(back.fcs, 0x33u);
	EXPECT_EQ(back.fos, 0xffff002bu);
	EXPECT_EQ(0, memcmp(back.st_space, env.st_space, sizeof(env.st_space)));
}

TEST(FpuArea, InitialContents)
{
	alignas(64) u8 area[832];
	memset(area, 0xaa, sizeof(area));
	fpu_area_init(area, sizeof(area));
	auto *xs = (xsave_struct *)area;
	EXPECT_EQ(xs->i387.cwd, 0x037f);
	EXPECT_EQ(xs->i387.mxcsr, 0x1f80u);
	EXPECT_EQ(xs->xsave_hdr.xstate_bv, 0u);
	// Clearing the two nonzero fields lets the loop demand zero from every byte.
	xs->i387.cwd = 0;
	xs->i387.mxcsr = 0;
	for (size_t i = 0; i < sizeof(area); i++)
		ASSERT_EQ(area[i], 0) << "byte " << i;
}

TEST(XstateSizing, FeaturesFromCpuid)
{
	struct {
		u32 eax, edx;
		int err;
		u64 mask;
	} cases[] = {
		{0x7, 0, 0, 0x7},
		{0x3, 0, 0, 0x3},
		{0xe7, 0x1, 0, 0x7},	// later components are not enabled
		{0x5, 0, -EINVAL, 0x5},	// no SSE: reported as found
		{0x2, 0x1, -EINVAL, 0x100000002ull},
	};
	// Bits 0 and 1 are both required. The mask is filled in on failure too, with edx as its upper
	// half: 0x2 and 0x1 give 0x100000002.
	for (auto &c : cases) {
		u64 mask = 0;
		EXPECT_EQ(xstate_features(c.eax, c.edx, &mask), c.err) << std::hex << c.eax;
		EXPECT_EQ(mask, c.mask) << std::hex << c.eax;
	}
}

TEST(XstateSizing, FrameSizesAndReservedBytes)
{
	xstate_sizes s = xstate_sizes_for(0x340);
	EXPECT_EQ(s.xstate_size, 0x340u);
	EXPECT_EQ(s.sig_xstate_size, 0x344u);
	EXPECT_EQ(s.sig_xstate_ia32_size, 0x340u + 116);

	sw_reserved_bytes sw;
	memset(&sw, 0xff, sizeof(sw));
	fill_sw_reserved(&sw, s.sig_xstate_size, 0x7, s.xstate_size);
	// Little-endian fields: 0x344 at byte 4, the mask 7 at byte 8, 0x340 at byte 16. The rest must
	// be zeroed over the 0xff fill.
	u8 want[48] = {0x53, 0x58, 0x50, 0x46, 0x44, 0x03, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0,
		       0x40, 0x03};
	EXPECT_EQ(0, memcmp(&sw, want, sizeof(want)));
}

}  // namespace
