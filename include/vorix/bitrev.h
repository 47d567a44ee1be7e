/*
 * Reverses the bits of 8-, 16- or 32-bit values, the wider forms swapping their reversed halves.
 */
#pragma once
// Bit reversal through a byte table.
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
extern const u8 byte_rev_table[256];
__END_C

static inline u8 bitrev8(u8 b) { return byte_rev_table[b]; }
static inline u16 bitrev16(u16 x) { return (u16)((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8)); }
// Without the u32 cast, the u16 would promote to int and 0x8000 << 16 would overflow it.
static inline u32 bitrev32(u32 x) { return ((u32)bitrev16(x & 0xffff) << 16) | bitrev16(x >> 16); }
