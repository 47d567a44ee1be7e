// The byte bit-reversal table, computed at compile time.
#include "vorix/bitrev.h"

namespace {
struct rev_table {
	u8 v[256];
};

constexpr rev_table make_rev_table()
{
	rev_table t{};
	for (int i = 0; i < 256; i++) {
		u8 r = 0;
		// Bit b moves to bit 7 - b, so i = 0x01 gives 0x80 and i = 0x06 gives 0x60.
		for (int b = 0; b < 8; b++)
			if (i & (1 << b))
				r |= (u8)(0x80 >> b);
		t.v[i] = r;
	}
	return t;
}
constexpr rev_table rev = make_rev_table();
static_assert(rev.v[1] == 0x80 && rev.v[0x0f] == 0xf0 && rev.v[0xa5] == 0xa5);
} // namespace

extern "C" {
// R yields 8 entries and R64 yields 64, so four R64 copy the 256 entries of rev.
const u8 byte_rev_table[256] = {
#define R(i) rev.v[i], rev.v[i + 1], rev.v[i + 2], rev.v[i + 3], rev.v[i + 4], rev.v[i + 5], \
	rev.v[i + 6], rev.v[i + 7]
#define R64(i) R(i), R(i + 8), R(i + 16), R(i + 24), R(i + 32), R(i + 40), R(i + 48), R(i + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R
};
}
