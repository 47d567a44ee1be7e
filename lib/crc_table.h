#pragma once
// Byte tables of reflected (least significant bit first) CRCs, built at
// compile time from the polynomial.
#include "vorix/types.h"

struct crc32_table {
	u32 v[256];
};

static constexpr crc32_table make_reflected_crc_table(u32 poly)
{
	crc32_table t{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int j = 0; j < 8; j++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		t.v[i] = crc;
	}
	return t;
}
