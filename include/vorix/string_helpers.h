#pragma once
// Human-readable sizes and argument vectors (lib/string_helpers.cc,
// lib/argv_split.cc).
#include "vorix/types.h"
#include "vorix/compiler.h"

enum string_size_units {
	STRING_UNITS_10,	/* 1000: B, kB, MB, ... */
	STRING_UNITS_2,		/* 1024: B, KiB, MiB, ... */
};

__BEGIN_C
// Three significant digits, the fraction truncated: "1.99 KiB". Returns
// 0, or -EINVAL for an unknown unit system (nothing written).
[[nodiscard]] int string_get_size(u64 size, enum string_size_units units, char *buf, int len);

// Words split at white space (no quoting), each separately allocated;
// the vector ends with NULL. NULL when an allocation fails.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
__END_C
