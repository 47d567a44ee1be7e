#pragma once
// Number lists and memory sizes in boot options (lib/cmdline.cc).
#include "vorix/compiler.h"

__BEGIN_C
// 0: no number; 1: a number, end of list; 2: a number and a comma;
// 3: a number starting a range a-b (the pointer stays on the '-').
int get_option(char **str, int *pint);
// ints[0] receives how many numbers were stored in ints[1..nints-1].
char *get_options(const char *str, int nints, int *ints);
// A number with an optional K, M or G suffix (powers of 1024).
unsigned long long memparse(const char *ptr, char **retptr);
__END_C
