#pragma once
#include "vorix/compiler.h"

__BEGIN_C
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
extern int panic_timeout;
extern int panic_on_oops;
__END_C
