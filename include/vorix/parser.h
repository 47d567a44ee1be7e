#pragma once
// Option-string matching against a table of patterns (lib/parser.cc),
// used to parse mount options. A pattern is literal text with up to
// MAX_OPT_ARGS conversions: %s (optionally with a width), %d, %u, %o,
// %x, and %% for a literal percent sign.
#include "vorix/compiler.h"

// The table ends with an entry whose pattern is NULL; it matches anything
// and supplies the token for an unknown option.
struct match_token {
	int token;
	const char *pattern;
};
typedef struct match_token match_table_t[];

enum { MAX_OPT_ARGS = 3 };

// A piece of the matched string, not NUL-terminated.
struct substring {
	char *from;
	char *to;
};

__BEGIN_C
int match_token(char *s, const match_table_t table, substring args[]);
[[nodiscard]] int match_int(substring *s, int *result);
[[nodiscard]] int match_octal(substring *s, int *result);
[[nodiscard]] int match_hex(substring *s, int *result);
size_t match_strlcpy(char *dest, const substring *src, size_t size);
char *match_strdup(const substring *s);
__END_C
