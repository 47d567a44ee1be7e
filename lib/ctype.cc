// The character class table: ISO 8859-1.
#include "vorix/ctype.h"

#define C _CT_C
#define CS (_CT_C | _CT_S)
#define SP (_CT_S | _CT_SP)
#define P _CT_P
#define D _CT_D
#define UX (_CT_U | _CT_X)
#define LX (_CT_L | _CT_X)
#define U _CT_U
#define L _CT_L

const unsigned char _ctype[256] = {
	C, C, C, C, C, C, C, C,				/* 0x00-0x07 */
	C, CS, CS, CS, CS, CS, C, C,			/* 0x08-0x0f */
	C, C, C, C, C, C, C, C,				/* 0x10-0x17 */
	C, C, C, C, C, C, C, C,				/* 0x18-0x1f */
	SP, P, P, P, P, P, P, P,			/* 0x20-0x27 */
	P, P, P, P, P, P, P, P,				/* 0x28-0x2f */
	D, D, D, D, D, D, D, D,				/* 0x30-0x37 */
	D, D, P, P, P, P, P, P,				/* 0x38-0x3f */
	P, UX, UX, UX, UX, UX, UX, U,			/* 0x40-0x47 */
	U, U, U, U, U, U, U, U,				/* 0x48-0x4f */
	U, U, U, U, U, U, U, U,				/* 0x50-0x57 */
	U, U, U, P, P, P, P, P,				/* 0x58-0x5f */
	P, LX, LX, LX, LX, LX, LX, L,			/* 0x60-0x67 */
	L, L, L, L, L, L, L, L,				/* 0x68-0x6f */
	L, L, L, L, L, L, L, L,				/* 0x70-0x77 */
	L, L, L, P, P, P, P, C,				/* 0x78-0x7f */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,	/* 0x80-0x8f */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,	/* 0x90-0x9f */
	SP, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,	/* 0xa0-0xaf */
	P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,	/* 0xb0-0xbf */
	U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U,	/* 0xc0-0xcf */
	U, U, U, U, U, U, U, P, U, U, U, U, U, U, U, L,	/* 0xd0-0xdf */
	L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,	/* 0xe0-0xef */
	L, L, L, L, L, L, L, P, L, L, L, L, L, L, L, L,	/* 0xf0-0xff */
};
