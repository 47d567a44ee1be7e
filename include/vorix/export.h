#pragma once
// Exported symbols: named addresses that loadable modules link against.
// EXPORT_SYMBOL puts a record in "__ksymtab" (or "__ksymtab_gpl",
// "__ksymtab_gpl_future"), the name in "__ksymtab_strings"; the image's
// tables lie between __start___ksymtab... and __stop___ksymtab..., a
// module's are found by section name when it is loaded. The symbol needs
// C linkage: modules refer to it by its plain name.
#include "vorix/compiler.h"

struct kernel_symbol {
	unsigned long value;
	const char *name;
};
static_assert(sizeof(kernel_symbol) == 16);
static_assert(__builtin_offsetof(kernel_symbol, name) == 8);

#define __EXPORT_SYMBOL(sym, sec)                                                          \
	static const char __kstrtab_##sym[] __used __section("__ksymtab_strings")         \
		__aligned(1) = #sym;                                                         \
	static const kernel_symbol __ksymtab_##sym __used __section("__ksymtab" sec)      \
		__aligned(8) = {(unsigned long)&sym, __kstrtab_##sym}

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl")
#define EXPORT_SYMBOL_GPL_FUTURE(sym) __EXPORT_SYMBOL(sym, "_gpl_future")

__BEGIN_C
extern const kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const kernel_symbol __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];
__END_C
