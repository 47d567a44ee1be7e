#pragma once
// CRC-32 in both bit orders, table driven, with no inversion before or
// after: callers start from their initial value and invert as their format
// requires.
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
// Reflected bit order, polynomial 0xEDB88320.
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
// Normal bit order (most significant bit first), polynomial 0x04C11DB7.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
__END_C

static inline u32 crc32(u32 crc, const void *p, size_t len)
{
	return crc32_le(crc, (const unsigned char *)p, len);
}
