#pragma once
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/delay.h"

__BEGIN_C
// The BogoMIPS continuation line for a loops-per-jiffy value.
void bogomips_text(char *buf, size_t size, unsigned long lpj);
__END_C
