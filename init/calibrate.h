#pragma once
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
extern unsigned long preset_lpj;
extern unsigned long lpj_fine;
// The BogoMIPS continuation line for a loops-per-jiffy value.
void bogomips_text(char *buf, size_t size, unsigned long lpj);
__END_C
