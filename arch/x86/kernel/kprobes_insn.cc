// What the probe mechanics need to know of one x86-64 instruction: where
// its ModRM byte is, whether it addresses memory relative to itself,
// whether its copy may run without a single-step, and how the processor
// state must be corrected after the copy ran.
#include "vorix/insn.h"
#include "vorix/kprobes.h"
#include "vorix/string.h"

namespace {

// One bit per opcode byte, built from ranges.
struct opcode_set {
	// Eight 32-bit words give 256 bits. Opcode 0xc4 is word 6 (0xc4 >> 5), bit 4 (0xc4 & 31).
	u32 w[8];
	constexpr bool test(u8 b) const { return (w[b >> 5] >> (b & 31)) & 1; }
};

// Both ends belong to the range.
struct range {
	u8 lo, hi;
};

template <unsigned N>
constexpr opcode_set make_set(const range (&r)[N])
{
	opcode_set s{};
	// b is wider than u8 so that a range ending at 0xff terminates: b reaches 256, where a u8
	// would wrap to 0 and loop on.
	for (unsigned i = 0; i < N; i++)
		for (unsigned b = r[i].lo; b <= r[i].hi; b++)
			s.w[b >> 5] |= 1u << (b & 31);
	return s;
}

constexpr range onebyte_modrm_r[] = {
	{0x00, 0x03}, {0x08, 0x0b}, {0x10, 0x13}, {0x18, 0x1b}, {0x20, 0x23}, {0x28, 0x2b},
	{0x30, 0x33}, {0x38, 0x3b}, {0x62, 0x63}, {0x69, 0x69}, {0x6b, 0x6b}, {0x80, 0x8f},
	{0xc0, 0xc1}, {0xc4, 0xc7}, {0xd0, 0xd3}, {0xd8, 0xdf}, {0xf6, 0xf7}, {0xfe, 0xff},
};
constexpr range twobyte_modrm_r[] = {
	{0x00, 0x03}, {0x0d, 0x0d}, {0x0f, 0x18}, {0x20, 0x24}, {0x26, 0x26}, {0x28, 0x2f},
	{0x40, 0x76}, {0x7c, 0x7f}, {0x90, 0x9f}, {0xa3, 0xa7}, {0xab, 0xb7}, {0xba, 0xc7},
	{0xd0, 0xfe},
};
constexpr range twobyte_boost_r[] = {
	{0x02, 0x03}, {0x06, 0x06}, {0x08, 0x09}, {0x20, 0x23}, {0x31, 0x31}, {0x40, 0x4f},
	{0x60, 0x6b}, {0x6e, 0x6f}, {0x74, 0x77}, {0x7e, 0x7f}, {0x90, 0xa1}, {0xa3, 0xa5},
	{0xa8, 0xa9}, {0xab, 0xad}, {0xaf, 0xb7}, {0xbb, 0xc1}, {0xc8, 0xcf}, {0xd1, 0xd3},
	{0xd5, 0xd5}, {0xd8, 0xd9}, {0xdb, 0xdd}, {0xdf, 0xdf}, {0xe1, 0xe2}, {0xe5, 0xe5},
	{0xe8, 0xe9}, {0xeb, 0xed}, {0xef, 0xef}, {0xf1, 0xf3}, {0xf5, 0xf5}, {0xf8, 0xfa},
	{0xfc, 0xfe},
};

constexpr opcode_set onebyte_has_modrm = make_set(onebyte_modrm_r);
constexpr opcode_set twobyte_has_modrm = make_set(twobyte_modrm_r);
constexpr opcode_set twobyte_is_boostable = make_set(twobyte_boost_r);

bool is_legacy_prefix(u8 b)
{
	switch (b) {
	case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
	case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
		return true;
	}
	return false;
}

bool is_rex(u8 b) { return (b & 0xf0) == 0x40; }

template <typename T>
T *skip_rex(T *insn)
{
	// A REX prefix counts only directly before the opcode, so one byte at most is skipped, after
	// the legacy prefixes.
	if (is_rex(*insn))
		insn++;
	return insn;
}

// The opcode after the prefixes and one REX byte.
template <typename T>
T *skip_prefixes(T *insn)
{
	int n = 0;
	// The counter bounds the scan when the buffer holds nothing but prefix bytes.
	while (is_legacy_prefix(*insn) && n++ < MAX_INSN_SIZE)
		insn++;
	return skip_rex(insn);
}

}  // namespace

extern "C" bool kprobe_insn_has_modrm(const u8 *insn)
{
	insn = skip_prefixes(insn);
	if (*insn == 0x0f)
		return twobyte_has_modrm.test(insn[1]);
	return onebyte_has_modrm.test(*insn);
}

// delta is the original's address minus the copy's. With the original at 0x1000 and the copy at
// 0x3000 it is -0x2000, and a displacement of 0x500 becomes -0x1b00. True also means that there
// was nothing to correct; on false the copy is unchanged.
extern "C" bool kprobe_fix_riprel(u8 *copy, long delta)
{
	u8 *p = skip_prefixes(copy);
	bool modrm;
	if (*p == 0x0f) {
		modrm = twobyte_has_modrm.test(p[1]);
		p += 2;
	} else {
		modrm = onebyte_has_modrm.test(*p);
		p += 1;
	}
	// Mod 00 with r/m 101 means RIP plus a 32-bit displacement in 64-bit mode; the mask ignores
	// the register field between them.
	if (!modrm || (*p & 0xc7) != 0x05)
		return true;
	s32 disp;
	// The displacement follows ModRM directly and may be unaligned, hence memcpy.
	memcpy(&disp, p + 1, 4);
	long moved = (long)disp + delta;
	// The sum is formed in 64 bits and must survive the round trip through s32, because the
	// processor sign-extends the field.
	if (moved != (long)(s32)moved)
		return false;
	disp = (s32)moved;
	memcpy(p + 1, &disp, 4);
	return true;
}

extern "C" bool kprobe_can_boost(const u8 *insn)
{
	for (int i = 0; i < MAX_INSN_SIZE; i++) {
		u8 b = insn[i];
		if (b == 0x0f) {
			// A 0x0f in the last byte has no second opcode byte inside the buffer to look up.
			if (i + 1 >= MAX_INSN_SIZE)
				return false;
			return twobyte_is_boostable.test(insn[i + 1]);
		}
		if (is_rex(b))
			continue;
		switch (b) {
		case 0x64: case 0x65: case 0x66: case 0xf0: case 0xf2: case 0xf3:
		case 0x26: case 0x36: case 0x3e:
			// This continues the outer loop. 0x2e and 0x67 are missing from the list on purpose of
			// the result: they reach the tests below and make the answer false.
			continue;
		}
		switch (b & 0xf0) {
		case 0x60:
			return b != 0x62 && b != 0x67;
		case 0x70:
			return false;	// conditional jumps go elsewhere
		case 0xc0:
			return (b >= 0xc2 && b <= 0xcb) || b == 0xcf;
		case 0xd0:
			return b == 0xd4 || b == 0xd5 || b == 0xd7;
		case 0xe0:
			// Bit 2 selects 0xe4-0xe7 and 0xec-0xef, the port instructions; the relative calls and
			// jumps 0xe8, 0xe9 and 0xeb lack it and are refused.
			return (b & 0x04) || b == 0xea;
		case 0xf0:
			return b == 0xf5 || (b >= 0xf8 && b <= 0xfd);
		default:
			return b != 0x2e && b != 0x9a;
		}
	}
	return false;
}

extern "C" bool kprobe_is_IF_modifier(const u8 *insn)
{
	// Skipping REX lets 48 cf (iretq) match as cf, beside cli, sti and popf.
	switch (*skip_rex(insn)) {
	case 0xfa: case 0xfb: case 0xcf: case 0x9d:
		return true;
	}
	return false;
}

extern "C" void kprobe_resume_rule(const u8 *copy, kprobe_resume *r)
{
	*r = {};
	// Opcodes not listed below keep this value and no flags.
	r->set_boost = 2;
	const u8 *p = skip_rex(copy);
	switch (*p) {
	case 0x9c:
		r->fix_pushed_flags = true;
		break;
	case 0xc2: case 0xc3: case 0xca: case 0xcb: case 0xcf: case 0xea:
		r->ip_final = true;
		r->set_boost = 1;
		break;
	case 0xe8:
		r->fix_pushed_ret = true;
		break;
	case 0xff:
		// The middle ModRM bits extend opcode 0xff. Masking with 0x30 joins the near and far
		// forms: ff d0 (call *%rax) gives 0x10, ff e0 (jmp *%rax) gives 0x20.
		if ((p[1] & 0x30) == 0x10) {
			r->fix_pushed_ret = true;
			r->ip_final = true;
			r->set_boost = 0;
		} else if ((p[1] & 0x30) == 0x20) {
			r->ip_final = true;
			r->set_boost = 1;
		}
		break;
	}
}

// Decodes forward from buf, which must itself start an instruction. With lengths 3 and 5, offsets
// 0, 3 and 8 give true, while 4 overshoots to 8 and gives false.
extern "C" bool kprobe_insn_boundary(const u8 *buf, unsigned long offset)
{
	unsigned long at = 0;
	while (at < offset) {
		insn in;
		insn_init(&in, buf + at, 1);
		insn_get_length(&in);
		if (!in.length)
			return false;
		at += in.length;
	}
	return at == offset;
}
