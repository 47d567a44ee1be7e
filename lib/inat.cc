// Opcode attribute tables of the instruction decoder, built at compile
// time from the one-byte, 0x0F and 0x0F 0x38 opcode maps and the ModRM
// groups. Only what the decoder needs to find the instruction's parts is
// recorded: prefixes, escapes, groups, ModRM, immediates, operand size.
#include "vorix/insn.h"

namespace {

constexpr insn_attr_t IMM(unsigned kind) { return (insn_attr_t)kind << INAT_IMM_SHIFT; }
constexpr insn_attr_t GRP(unsigned n) { return (insn_attr_t)n << INAT_GRP_SHIFT; }
constexpr insn_attr_t ESC(unsigned n) { return (insn_attr_t)n << INAT_ESC_SHIFT; }
constexpr insn_attr_t M = INAT_MODRM;
constexpr insn_attr_t F64 = INAT_FORCE64;
constexpr insn_attr_t Ib = IMM(INAT_IMM_BYTE);
constexpr insn_attr_t Iw = IMM(INAT_IMM_WORD);
constexpr insn_attr_t Iz = IMM(INAT_IMM_VWORD32);
constexpr insn_attr_t Iv = IMM(INAT_IMM_VWORD);
constexpr insn_attr_t Ap = IMM(INAT_IMM_PTR);

struct table {
	insn_attr_t e[256];
};

constexpr table primary()
{
	table t{};
	// The eight arithmetic rows: r/m forms, then AL/eAX with an immediate.
	for (unsigned row = 0; row < 0x40; row += 8) {
		for (unsigned i = 0; i < 4; i++)
			t.e[row + i] = M;
		t.e[row + 4] = Ib;
		t.e[row + 5] = Iz;
	}
	t.e[0x0f] = ESC(1);
	t.e[0x26] = INAT_PFX_ES;
	t.e[0x2e] = INAT_PFX_CS;
	t.e[0x36] = INAT_PFX_SS;
	t.e[0x3e] = INAT_PFX_DS;
	for (unsigned i = 0x40; i < 0x50; i++)
		t.e[i] = INAT_REX;
	for (unsigned i = 0x50; i < 0x60; i++)
		t.e[i] = F64;
	t.e[0x62] = M;
	t.e[0x63] = M;
	t.e[0x64] = INAT_PFX_FS;
	t.e[0x65] = INAT_PFX_GS;
	t.e[0x66] = INAT_PFX_OPNDSZ;
	t.e[0x67] = INAT_PFX_ADDRSZ;
	t.e[0x68] = Iz | F64;
	t.e[0x69] = Iz | M;
	t.e[0x6a] = Ib | F64;
	t.e[0x6b] = Ib | M;
	for (unsigned i = 0x70; i < 0x80; i++)
		t.e[i] = Ib | F64;
	t.e[0x80] = GRP(1) | Ib | M;
	t.e[0x81] = GRP(1) | Iz | M;
	t.e[0x82] = GRP(1) | Ib | M;
	t.e[0x83] = GRP(1) | Ib | M;
	for (unsigned i = 0x84; i < 0x8f; i++)
		t.e[i] = M;
	t.e[0x8f] = GRP(2) | M | F64;
	t.e[0x9a] = Ap;
	t.e[0x9c] = F64;
	t.e[0x9d] = F64;
	for (unsigned i = 0xa0; i < 0xa4; i++)
		t.e[i] = INAT_MOFFSET;
	t.e[0xa8] = Ib;
	t.e[0xa9] = Iz;
	for (unsigned i = 0xb0; i < 0xb8; i++)
		t.e[i] = Ib;
	for (unsigned i = 0xb8; i < 0xc0; i++)
		t.e[i] = Iv;
	t.e[0xc0] = GRP(3) | Ib | M;
	t.e[0xc1] = GRP(3) | Ib | M;
	t.e[0xc2] = Iw | F64;
	t.e[0xc3] = F64;
	t.e[0xc4] = M;
	t.e[0xc5] = M;
	t.e[0xc6] = GRP(4) | Ib | M;
	t.e[0xc7] = GRP(4) | Iz | M;
	t.e[0xc8] = Iw | INAT_SCNDIMM;
	t.e[0xc9] = F64;
	t.e[0xca] = Iw;
	t.e[0xcd] = Ib;
	for (unsigned i = 0xd0; i < 0xd4; i++)
		t.e[i] = GRP(3) | M;
	t.e[0xd4] = Ib;
	t.e[0xd5] = Ib;
	for (unsigned i = 0xd8; i < 0xe0; i++)
		t.e[i] = M;
	for (unsigned i = 0xe0; i < 0xe4; i++)
		t.e[i] = Ib | F64;
	for (unsigned i = 0xe4; i < 0xe8; i++)
		t.e[i] = Ib;
	t.e[0xe8] = Iz | F64;
	t.e[0xe9] = Iz | F64;
	t.e[0xea] = Ap;
	t.e[0xeb] = Ib | F64;
	t.e[0xf0] = INAT_PFX_LOCK;
	t.e[0xf2] = INAT_PFX_REPNE;
	t.e[0xf3] = INAT_PFX_REPE;
	t.e[0xf6] = GRP(5) | M;
	t.e[0xf7] = GRP(6) | M;
	t.e[0xfe] = GRP(7) | M;
	t.e[0xff] = GRP(8) | M;
	return t;
}

// 0x0F xx without a prefix that selects a variant.
constexpr table escape1()
{
	table t{};
	t.e[0x00] = GRP(9) | M;
	t.e[0x01] = GRP(10) | M;
	t.e[0x02] = M;
	t.e[0x03] = M;
	t.e[0x0d] = M;
	t.e[0x0f] = M | Ib;	/* 3DNow!: the suffix byte reads as an immediate */
	for (unsigned i = 0x10; i < 0x18; i++)
		t.e[i] = M;
	t.e[0x18] = GRP(11) | M;
	for (unsigned i = 0x19; i < 0x20; i++)
		t.e[i] = M;
	for (unsigned i = 0x20; i < 0x24; i++)
		t.e[i] = M;
	for (unsigned i = 0x28; i < 0x30; i++)
		t.e[i] = M;
	t.e[0x38] = ESC(2);
	t.e[0x3a] = ESC(3);
	for (unsigned i = 0x40; i < 0x70; i++)
		t.e[i] = M;
	t.e[0x70] = M | Ib;
	t.e[0x71] = GRP(12) | M | Ib;
	t.e[0x72] = GRP(13) | M | Ib;
	t.e[0x73] = GRP(14) | M | Ib;
	for (unsigned i = 0x74; i < 0x77; i++)
		t.e[i] = M;
	for (unsigned i = 0x78; i < 0x80; i++)
		t.e[i] = M;
	for (unsigned i = 0x80; i < 0x90; i++)
		t.e[i] = Iz | F64;
	for (unsigned i = 0x90; i < 0xa0; i++)
		t.e[i] = M;
	t.e[0xa0] = F64;
	t.e[0xa1] = F64;
	t.e[0xa3] = M;
	t.e[0xa4] = M | Ib;
	t.e[0xa5] = M;
	t.e[0xa7] = GRP(15) | M;
	t.e[0xa8] = F64;
	t.e[0xa9] = F64;
	t.e[0xab] = M;
	t.e[0xac] = M | Ib;
	t.e[0xad] = M;
	t.e[0xae] = GRP(16) | M;
	t.e[0xaf] = M;
	for (unsigned i = 0xb0; i < 0xb8; i++)
		t.e[i] = M;
	t.e[0xb8] = INAT_VARIANT;	/* only with 0xF3 (POPCNT) */
	t.e[0xb9] = GRP(17) | M;
	t.e[0xba] = GRP(18) | M | Ib;
	for (unsigned i = 0xbb; i < 0xc0; i++)
		t.e[i] = M;
	t.e[0xc0] = M;
	t.e[0xc1] = M;
	t.e[0xc2] = M | Ib;
	t.e[0xc3] = M;
	t.e[0xc4] = M | Ib;
	t.e[0xc5] = M | Ib;
	t.e[0xc6] = M | Ib;
	t.e[0xc7] = GRP(19) | M;
	for (unsigned i = 0xd0; i < 0x100; i++)
		t.e[i] = M;
	return t;
}

// The variants of 0x0F xx: those that differ from the base row carry
// INAT_VARIANT there; the others are copies.
constexpr table escape1_66() { return escape1(); }

constexpr table escape1_f3()
{
	table t = escape1();
	t.e[0xb8] = M;
	return t;
}

constexpr table escape2()
{
	table t{};
	for (unsigned i = 0; i < 0x100; i++)
		t.e[i] = M;
	return t;
}

struct group {
	insn_attr_t e[8];
};

constexpr group plain_group() { return group{}; }

constexpr group group5()
{
	group g{};
	g.e[0] = Ib | M;
	return g;
}

constexpr group group6()
{
	group g{};
	g.e[0] = Iz | M;
	return g;
}

constexpr group group8()
{
	group g{};
	g.e[2] = F64;
	g.e[4] = F64;
	g.e[6] = F64;
	return g;
}

constexpr table primary_table = primary();
constexpr table escape1_table = escape1();
constexpr table escape1_66_table = escape1_66();
constexpr table escape1_f3_table = escape1_f3();
constexpr table escape2_table = escape2();
constexpr table escape2_66_table = escape2();
constexpr table escape2_f2_table = escape2();
constexpr group group5_table = group5();
constexpr group group6_table = group6();
constexpr group group8_table = group8();
constexpr group plain_table = plain_group();

// [escape][variant]: none, 0x66, 0xF2, 0xF3.
constexpr const table *escape_tables[4][4] = {
	{nullptr, nullptr, nullptr, nullptr},
	{&escape1_table, &escape1_66_table, nullptr, &escape1_f3_table},
	{&escape2_table, &escape2_66_table, &escape2_f2_table, nullptr},
	{nullptr, nullptr, nullptr, nullptr},
};

// [group][variant]; groups 1-4 and 12-18 have none.
constexpr const group *group_tables[20][4] = {
	{}, {}, {}, {}, {},
	{&group5_table}, {&group6_table}, {&plain_table}, {&group8_table},
	{&plain_table}, {&plain_table}, {&plain_table},
	{}, {}, {}, {}, {}, {}, {},
	{&plain_table, &plain_table, nullptr, &plain_table},
};

static_assert(primary_table.e[0x81] == (GRP(1) | Iz | M));
static_assert(escape1_table.e[0x38] == ESC(2));

unsigned variant_of(u8 last_prefix)
{
	unsigned kind = primary_table.e[last_prefix] & INAT_PFX_MASK;
	return kind <= INAT_PFX_REPE ? kind : 0;
}

// Table slot of a prefix kind: none, 0x66, 0xF2, 0xF3 (kinds 0-3).
constexpr unsigned slot(unsigned kind) { return kind; }

} // namespace

extern "C" insn_attr_t inat_get_opcode_attribute(u8 opcode)
{
	return primary_table.e[opcode];
}

extern "C" insn_attr_t inat_get_escape_attribute(u8 opcode, u8 last_prefix, insn_attr_t esc_attr)
{
	unsigned esc = (esc_attr & INAT_ESC_MASK) >> INAT_ESC_SHIFT;
	const table *t = escape_tables[esc][0];
	if (!t)
		return 0;
	unsigned v = variant_of(last_prefix);
	if ((t->e[opcode] & INAT_VARIANT) && v) {
		t = escape_tables[esc][slot(v)];
		if (!t)
			return 0;
	}
	return t->e[opcode];
}

extern "C" insn_attr_t inat_get_group_attribute(u8 modrm, u8 last_prefix, insn_attr_t grp_attr)
{
	unsigned grp = (grp_attr & INAT_GRP_MASK) >> INAT_GRP_SHIFT;
	insn_attr_t common = grp_attr & ~INAT_GRP_MASK;
	const group *g = grp < 20 ? group_tables[grp][0] : nullptr;
	if (!g)
		return common;
	unsigned reg = (modrm >> 3) & 7;
	unsigned v = variant_of(last_prefix);
	if ((g->e[reg] & INAT_VARIANT) && v) {
		g = group_tables[grp][slot(v)];
		if (!g)
			return common;
	}
	return common | g->e[reg];
}
