#pragma once
// Building blocks of the 8-bit tables: a byte-to-code-point array, the
// inverse pages derived from it at compile time, and the two per-table
// operations over them.
#include "vorix/nls.h"
#include "vorix/errno.h"

struct nls_page {
	unsigned char c[256];
};

// The page of characters whose code points have high byte hi: the exact
// inverse of c2u over that page (0 where no byte maps there).
constexpr nls_page nls_make_page(const wchar16_t (&c2u)[256], unsigned hi)
{
	nls_page p{};
	for (unsigned b = 1; b < 256; b++)
		if ((c2u[b] >> 8) == hi && c2u[b])
			p.c[c2u[b] & 0xff] = (unsigned char)b;
	return p;
}

// page_uni2charset: one page pointer per high byte of a code point.
struct nls_page_index {
	const unsigned char *p[256];
};

template <const nls_page_index &Pages>
int nls_uni2char(wchar16_t uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	const unsigned char *page = Pages.p[uni >> 8];
	if (!page || !page[uni & 0xff])
		return -EINVAL;
	out[0] = page[uni & 0xff];
	return 1;
}

template <const wchar16_t *C2U>
int nls_char2uni(const unsigned char *raw, int, wchar16_t *uni)
{
	*uni = C2U[*raw];
	return *uni ? 1 : -EINVAL;
}

// Case tables where only A-Z and a-z are partners.
extern const unsigned char nls_ascii_lower[256];
extern const unsigned char nls_ascii_upper[256];
