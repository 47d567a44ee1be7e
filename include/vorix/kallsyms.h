#pragma once
// Kernel symbol lookup.
#include "vorix/compiler.h"

#define KSYM_NAME_LEN 128
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + KSYM_NAME_LEN + 2 * (64 * 3 / 10) + 1 + 60)

__BEGIN_C
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
int sprint_symbol(char *buffer, unsigned long address);
__END_C
