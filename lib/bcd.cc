// Packed BCD: one decimal digit per nibble.
#include "vorix/bcd.h"

__BEGIN_C

unsigned bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }

unsigned char bin2bcd(unsigned val) { return (unsigned char)(((val / 10) << 4) + val % 10); }

__END_C
