#pragma once
// Packed binary-coded decimal, as clocks and firmware tables keep numbers.
#include "vorix/compiler.h"

__BEGIN_C
unsigned bcd2bin(unsigned char val);
unsigned char bin2bcd(unsigned val);
__END_C
