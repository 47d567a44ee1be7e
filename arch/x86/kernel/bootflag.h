#pragma once
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
extern int sbf_port;
// The flag byte is valid when no reserved bit is set and its parity is odd.
bool sbf_value_valid(u8 v);
// What is written back: only the PnP bit kept, with odd parity.
u8 sbf_new_value(u8 v);
__END_C
