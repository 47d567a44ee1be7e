#pragma once
// Character-set tables and Unicode conversions for file systems whose
// on-disk names are 16-bit Unicode (FAT long names, Joliet, NTFS).
#include "vorix/types.h"
#include "vorix/compiler.h"

struct module;

// One 16-bit Unicode unit as stored on disk (the C++ keyword wchar_t is
// not available as a type name).
typedef u16 wchar16_t;
// One full code point.
typedef u32 unicode_t;

// Byte order of the units handed to utf16s_to_utf8s.
enum utf16_endian {
	UTF16_HOST_ENDIAN = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

// The longest character any table writes for one code point (utf8).
#define NLS_MAX_CHARSET_SIZE 6

struct nls_table {
	const char *charset;
	const char *alias;
	// Result: bytes written (1 for the 8-bit tables), -ENAMETOOLONG when
	// boundlen <= 0, -EINVAL when the code point has no character.
	int (*uni2char)(wchar16_t uni, unsigned char *out, int boundlen);
	// Result: bytes consumed, -EINVAL when the character has no code point.
	int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar16_t *uni);
	const unsigned char *charset2lower;
	const unsigned char *charset2upper;
	module *owner;
	nls_table *next;
};

__BEGIN_C
// Registry; load_nls and load_nls_default may sleep (module request).
[[nodiscard]] int register_nls(nls_table *nls);
int unregister_nls(nls_table *nls);
nls_table *load_nls(const char *charset);
void unload_nls(nls_table *nls);
nls_table *load_nls_default(void);

// Pure conversions, callable from any context.
int utf8_to_utf32(const u8 *s, int len, unicode_t *pu);
int utf32_to_utf8(unicode_t u, u8 *s, int maxlen);
int utf8s_to_utf16s(const u8 *s, int len, wchar16_t *pwcs);
int utf16s_to_utf8s(const wchar16_t *pwcs, int len, enum utf16_endian endian, u8 *s, int maxlen);

// Start-up registration of the built-in tables.
int init_nls_cp437(void);
int init_nls_ascii(void);
int init_nls_iso8859_1(void);
int init_nls_utf8(void);
__END_C

// Case partners: a 0 entry means the character is its own partner.
static inline unsigned char nls_tolower(const nls_table *t, unsigned char c)
{
	unsigned char nc = t->charset2lower[c];
	return nc ? nc : c;
}

static inline unsigned char nls_toupper(const nls_table *t, unsigned char c)
{
	unsigned char nc = t->charset2upper[c];
	return nc ? nc : c;
}

// Case-insensitive comparison of two byte strings under one table's case
// pairs; 0 when equal.
static inline int nls_strnicmp(const nls_table *t, const unsigned char *s1, const unsigned char *s2, int len)
{
	while (len--) {
		if (nls_tolower(t, *s1++) != nls_tolower(t, *s2++))
			return 1;
	}
	return 0;
}
