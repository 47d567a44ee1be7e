// CRC32C for library users. It keeps the state convention of the crypto
// API's "crc32c" hash (the running CRC, no inversion), computed here from
// a table until that API exists to route through.
#include "lib/crc_table.h"
#include "vorix/crc32c.h"

#define CRC32C_POLY 0x82f63b78u

static constexpr crc32_table crc32c_table = make_reflected_crc_table(CRC32C_POLY);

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
