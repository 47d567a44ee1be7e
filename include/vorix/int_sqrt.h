#pragma once
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
// The largest r with r * r <= x.
unsigned long int_sqrt(u64 x);
__END_C
