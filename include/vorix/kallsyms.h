/*
 * Converts between kernel addresses and symbol names, for the image and for live modules. The
 * calls that write text are given no buffer length, so the caller has to provide enough room up
 * front.
 */
#pragma once
// Kernel symbol lookup.
#include "vorix/compiler.h"

#define KSYM_NAME_LEN 128
// Comes to 245: 18 for the format with its terminator, 128 for the name, 38 for two numbers at 19
// each (192 / 10 truncated), then 1 and 60.
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + KSYM_NAME_LEN + 2 * (64 * 3 / 10) + 1 + 60)

__BEGIN_C
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
int sprint_symbol(char *buffer, unsigned long address);
[[nodiscard]] int lookup_symbol_name(unsigned long addr, char *symname);
[[nodiscard]] int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
			char *name);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
void __print_symbol(const char *fmt, unsigned long address);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, void *, unsigned long), void *data);
// Live modules' symbols (kernel/module/module_kallsyms.cc); each takes module_mutex.
[[nodiscard]] int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, void *, unsigned long), void *data);
__END_C
