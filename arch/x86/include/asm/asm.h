#pragma once
// Exception-table entries from inline assembly and from .S files: the
// faulting instruction's address and where to resume (or, below 16, how
// many bytes to skip).
#if defined(__ASSEMBLY__) && defined(VORIX_HOST)
#define _ASM_EXTABLE(from, to)          \
	.pushsection __ex_table, "aw";  \
	.balign 8;                      \
	.quad from, to;                 \
	.popsection
#elif defined(__ASSEMBLY__)
#define _ASM_EXTABLE(from, to)          \
	.pushsection __ex_table, "a";   \
	.balign 8;                      \
	.quad from, to;                 \
	.popsection
#elif defined(VORIX_HOST)
// Host programs are position-independent: the table must be writable
// for its relocations.
#define _ASM_EXTABLE(from, to)                  \
	" .pushsection __ex_table, \"aw\"\n"    \
	" .balign 8\n"                          \
	" .quad " #from ", " #to "\n"           \
	" .popsection\n"
#else
#define _ASM_EXTABLE(from, to)                  \
	" .pushsection __ex_table, \"a\"\n"     \
	" .balign 8\n"                          \
	" .quad " #from ", " #to "\n"           \
	" .popsection\n"
#endif
