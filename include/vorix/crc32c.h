#pragma once
// CRC32C (reflected polynomial 0x82F63B78): the state after the
// data, with no inversion before or after.
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
u32 crc32c(u32 crc, const void *address, unsigned int length);
__END_C
