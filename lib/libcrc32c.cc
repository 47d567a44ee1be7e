// CRC32C for library users. It keeps the state convention of the crypto
// API's "crc32c" hash (the running CRC, no inversion), computed here from
// a table until that API exists to route through.
#include "vorix/crc32c.h"

#define CRC32C_POLY 0x82f63b78u

struct crc32c_table_t {
	u32 v[256];
};

static constexpr crc32c_table_t make_crc32c_table()
{
	crc32c_table_t t{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int j = 0; j < 8; j++)
			crc = (crc >> 1) ^ ((crc & 1) ? CRC32C_POLY : 0);
		t.v[i] = crc;
	}
	return t;
}

static constexpr crc32c_table_t crc32c_table = make_crc32c_table();

extern "C" u32 crc32c(u32 crc, const void *address, unsigned int length)
{
	const unsigned char *p = (const unsigned char *)address;
	const u32 *tab = crc32c_table.v;

	for (; length && ((unsigned long)p & 3); length--)
		crc = (crc >> 8) ^ tab[(crc ^ *p++) & 0xff];
	for (; length >= 4; length -= 4, p += 4) {
		u32 w;
		__builtin_memcpy(&w, p, 4);
		crc ^= w;
		for (int i = 0; i < 4; i++)
			crc = (crc >> 8) ^ tab[crc & 0xff];
	}
	for (; length; length--)
		crc = (crc >> 8) ^ tab[(crc ^ *p++) & 0xff];
	return crc;
}
