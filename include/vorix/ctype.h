#pragma once
// Character classes over the ISO 8859-1 table in lib/ctype.cc. No locale:
// every parser and formatter of the kernel classifies bytes the same way.
#include "vorix/compiler.h"

#define _CT_U 0x01	/* upper case */
#define _CT_L 0x02	/* lower case */
#define _CT_D 0x04	/* decimal digit */
#define _CT_C 0x08	/* control */
#define _CT_P 0x10	/* punctuation */
#define _CT_S 0x20	/* white space */
#define _CT_X 0x40	/* hexadecimal letter */
#define _CT_SP 0x80	/* hard space */

__BEGIN_C
extern const unsigned char _ctype[256];
__END_C

// Host tests also see the C library's functions of the same names, so there
// the kernel's versions live in a namespace of their own.
#ifdef VORIX_HOST_TEST
namespace vx {
#endif

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline int isalnum(int c) { return (__ismask(c) & (_CT_U | _CT_L | _CT_D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_CT_U | _CT_L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _CT_C) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & _CT_D) != 0; }
static inline int isgraph(int c) { return (__ismask(c) & (_CT_P | _CT_U | _CT_L | _CT_D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _CT_L) != 0; }
static inline int isprint(int c)
{
	return (__ismask(c) & (_CT_P | _CT_U | _CT_L | _CT_D | _CT_SP)) != 0;
}
static inline int ispunct(int c) { return (__ismask(c) & _CT_P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _CT_S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _CT_U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_CT_D | _CT_X)) != 0; }
static inline const char *skip_spaces(const char *s)
{
	while (isspace(*s))
		s++;
	return s;
}
static inline char *skip_spaces(char *s) { return (char *)skip_spaces((const char *)s); }
static inline int isascii(int c) { return (unsigned)c <= 0x7f; }
static inline int toascii(int c) { return c & 0x7f; }

// Case mapping pairs the Latin-1 letters 0x20 apart. A lower-case letter
// whose partner is not upper case (0xDF, 0xFF) has no upper case form.
static inline unsigned char __tolower(unsigned char c) { return isupper(c) ? c + 0x20 : c; }
static inline unsigned char __toupper(unsigned char c)
{
	return islower(c) && isupper(c - 0x20) ? c - 0x20 : c;
}
static inline int tolower(int c) { return __tolower((unsigned char)c); }
static inline int toupper(int c) { return __toupper((unsigned char)c); }

#ifdef VORIX_HOST_TEST
}
#endif
