// CRC-32, one table step per byte, four per aligned 32-bit word. The
// big-endian order runs the same reflected procedure on a byte-swapped CRC
// with a byte-swapped table, which keeps the word steps in memory order.
#include "lib/crc_table.h"
#include "vorix/crc32.h"

#define CRCPOLY_LE 0xedb88320u
#define CRCPOLY_BE 0x04c11db7u

static constexpr crc32_table make_be_table()
{
	crc32_table t{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 24;
		for (int j = 0; j < 8; j++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? CRCPOLY_BE : 0);
		t.v[i] = __builtin_bswap32(crc);
	}
	return t;
}

static constexpr crc32_table crc32table_le = make_reflected_crc_table(CRCPOLY_LE);
static constexpr crc32_table crc32table_be = make_be_table();
static_assert(crc32table_le.v[1] == 0x77073096u);
static_assert(crc32table_be.v[1] == 0xb71dc104u);

static u32 crc32_reflected(u32 crc, const unsigned char *p, size_t len, const u32 *tab)
{
	for (; len && ((unsigned long)p & 3); len--)
		crc = (crc >> 8) ^ tab[(crc ^ *p++) & 0xff];
	for (; len >= 4; len -= 4, p += 4) {
		u32 w;
		__builtin_memcpy(&w, p, 4);
		crc ^= w;
		crc = (crc >> 8) ^ tab[crc & 0xff];
		crc = (crc >> 8) ^ tab[crc & 0xff];
		crc = (crc >> 8) ^ tab[crc & 0xff];
		crc = (crc >> 8) ^ tab[crc & 0xff];
	}
	for (; len; len--)
		crc = (crc >> 8) ^ tab[(crc ^ *p++) & 0xff];
	return crc;
}

extern "C" {
u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_reflected(crc, p, len, crc32table_le.v);
}

u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	return __builtin_bswap32(crc32_reflected(__builtin_bswap32(crc), p, len, crc32table_be.v));
}
}
