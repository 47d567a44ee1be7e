// The character-set registry, the built-in "default" table and the
// conversions between UTF-8, UTF-16 and UTF-32.
#include "vorix/nls.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "fs/nls/nls_table.h"

namespace {

// Converts text between Unicode encodings and keeps the linked list of character-set tables that
// load_nls searches by name. The row table drives both single-character converters, and the string
// converters call those for what is not plain ASCII. Registration, removal and lookup share the
// list under nls_lock; a lookup also takes a reference on the owning module, which unload_nls
// gives back. A name not found leads to one module request and, if that succeeds, a second search.
struct utf8_row {
	int cmask, cval, shift;
	long lmask, lval;
};

// Row n describes n-byte sequences: lead byte test, payload shift, largest value, and smallest
// value that needs this length. The row with cmask 0 ends both loops.
constexpr utf8_row utf8_table[] = {
	{0x80, 0x00, 0 * 6, 0x7F, 0},
	{0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
	{0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
	{0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
	{0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
	{0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
	{0, 0, 0, 0, 0},
};

constexpr unicode_t UNICODE_MAX = 0x10FFFF;
constexpr unicode_t PLANE_SIZE = 0x10000;
constexpr unicode_t SURROGATE_MASK = 0xFFFFF800;
constexpr unicode_t SURROGATE_PAIR = 0xD800;
constexpr unicode_t SURROGATE_LOW = 0x400;
constexpr unicode_t SURROGATE_BITS = 0x3FF;

} // namespace

// The two case tables shared by the tables that pair only A-Z and a-z.
constinit const unsigned char nls_ascii_lower[256] = {
#define L(c) ((c) >= 'A' && (c) <= 'Z' ? (c) + 32 : 0)
#define R8(b) L(b), L(b + 1), L(b + 2), L(b + 3), L(b + 4), L(b + 5), L(b + 6), L(b + 7)
#define R64(b) R8(b), R8(b + 8), R8(b + 16), R8(b + 24), R8(b + 32), R8(b + 40), R8(b + 48), R8(b + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef L
};
// R8 and R64 expand where they are used, so they pick up this second L; 'a' (97) gives 65, and
// bytes without a partner give 0.
constinit const unsigned char nls_ascii_upper[256] = {
#define L(c) ((c) >= 'a' && (c) <= 'z' ? (c) - 32 : 0)
	R64(0), R64(64), R64(128), R64(192)
#undef L
#undef R64
#undef R8
};

extern "C" {

// Returns the sequence length or -1; *pu is written only on success. The first byte is read before
// inlen is looked at, so at least one must be there. For E2 82 AC, l grows from 0xE2 to 0x3882 to
// 0xE20AC, and the third row masks it to 0x20AC.
int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
	int nc = 0;
	long c0 = *s;
	long l = c0;
	for (const utf8_row *t = utf8_table; t->cmask; t++) {
		nc++;
		if ((c0 & t->cmask) == t->cval) {
			l &= t->lmask;
			// The lower bound refuses overlong forms: C0 80 yields 0, below 0x80. The five- and
			// six-byte rows start above UNICODE_MAX, so they can only fail.
			if (l < t->lval || l > (long)UNICODE_MAX ||
			    (l & SURROGATE_MASK) == SURROGATE_PAIR)
				return -1;
			*pu = (unicode_t)l;
			return nc;
		}
		if (inlen <= nc)
			return -1;
		s++;
		// The XOR clears the top two bits of a continuation byte 10xxxxxx, so a bit left in 0xC0
		// marks a bad one.
		int c = (*s ^ 0x80) & 0xFF;
		if (c & 0xC0)
			return -1;
		l = (l << 6) | c;
	}
	return -1;
}
EXPORT_SYMBOL(utf8_to_utf32);

int utf32_to_utf8(unicode_t u, u8 *s, int maxlen)
{
	if (!s)
		return 0;
	unsigned long l = u;
	if (l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR)
		return -1;
	int nc = 0;
	// maxlen drops with each row, so a length is tried only if it fits; nothing is written on
	// failure.
	for (const utf8_row *t = utf8_table; t->cmask && maxlen; t++, maxlen--) {
		nc++;
		if (l <= (unsigned long)t->lmask) {
			int c = t->shift;
			*s = (u8)(t->cval | (l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = (u8)(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}
EXPORT_SYMBOL(utf32_to_utf8);

// Stops at a NUL or after len bytes and appends no terminator. The caller must provide room for up
// to len units, as no input byte yields more than one.
int utf8s_to_utf16s(const u8 *s, int len, wchar16_t *pwcs)
{
	wchar16_t *op = pwcs;
	while (len > 0 && *s) {
		if (*s & 0x80) {
			unicode_t u;
			int size = utf8_to_utf32(s, len, &u);
			if (size < 0)
				return -EINVAL;
			if (u >= PLANE_SIZE) {
				// U+1F600 becomes 0xF600 here, then the pair D83D DE00.
				u -= PLANE_SIZE;
				*op++ = (wchar16_t)(SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS));
				*op++ = (wchar16_t)(SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS));
			} else {
				*op++ = (wchar16_t)u;
			}
			s += size;
			len -= size;
		} else {
			*op++ = *s++;
			len--;
		}
	}
	return (int)(op - pwcs);
}
EXPORT_SYMBOL(utf8s_to_utf16s);

static inline unicode_t get_utf16(unsigned c, enum utf16_endian endian)
{
	if (endian == UTF16_BIG_ENDIAN)
		return ((c & 0xff) << 8) | ((c >> 8) & 0xff);
	return c;
}

} // extern "C"

namespace {

// One copy per byte order, so that the per-unit loop does not test it.
template <utf16_endian endian>
int utf16s_to_utf8s_order(const wchar16_t *pwcs, int inlen, u8 *s, int maxlen)
{
	u8 *op = s;
	while (inlen > 0 && maxlen > 0) {
		unicode_t u = get_utf16(*pwcs, endian);
		if (!u)
			break;
		pwcs++;
		inlen--;
		if (u < 0x80) {
			*op++ = (u8)u;
			maxlen--;
			continue;
		}
		if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
			if (u & SURROGATE_LOW)
				continue;	// a low half on its own
			if (inlen <= 0)
				break;
			unicode_t v = get_utf16(*pwcs, endian);
			// Only the high half is dropped; pwcs still points at v, which the next pass reads
			// afresh.
			if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW))
				continue;	// the next unit stands on its own
			u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
			pwcs++;
			inlen--;
		}
		int size = utf32_to_utf8(u, op, maxlen);
		if (size == -1)
			continue;	// does not fit; a later, shorter one may
		op += size;
		maxlen -= size;
	}
	return (int)(op - s);
}

} // namespace

extern "C" {

int utf16s_to_utf8s(const wchar16_t *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxlen)
{
	if (endian == UTF16_BIG_ENDIAN)
		return utf16s_to_utf8s_order<UTF16_BIG_ENDIAN>(pwcs, inlen, s, maxlen);
	return utf16s_to_utf8s_order<UTF16_LITTLE_ENDIAN>(pwcs, inlen, s, maxlen);
}
EXPORT_SYMBOL(utf16s_to_utf8s);

} // extern "C"

// The registry.
static nls_table *tables;
static DEFINE_SPINLOCK(nls_lock);

extern "C" int register_nls(nls_table *nls)
{
	if (nls->next)
		return -EBUSY;
	spin_guard g(&nls_lock);
	// The last table on the list has a null next, so the test above cannot recognise it.
	for (nls_table *t = tables; t; t = t->next)
		if (t == nls)
			return -EBUSY;
	nls->next = tables;
	tables = nls;
	return 0;
}
EXPORT_SYMBOL(register_nls);

extern "C" int unregister_nls(nls_table *nls)
{
	spin_guard g(&nls_lock);
	for (nls_table **tmp = &tables; *tmp; tmp = &(*tmp)->next) {
		if (*tmp == nls) {
			*tmp = nls->next;
			// register_nls refuses a table whose next is set, so clearing it allows another
			// registration.
			nls->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL(unregister_nls);

static nls_table *find_nls(const char *charset)
{
	spin_guard g(&nls_lock);
	for (nls_table *nls = tables; nls; nls = nls->next) {
		// The module reference is taken under the lock, so the table cannot be unregistered
		// between match and reference.
		if (!strcmp(nls->charset, charset) || (nls->alias && !strcmp(nls->alias, charset)))
			return try_module_get(nls->owner) ? nls : nullptr;
	}
	return nullptr;
}

extern "C" nls_table *load_nls(const char *charset)
{
	nls_table *nls = find_nls(charset);
	if (nls)
		return nls;
	if (__request_module(true, "nls_%s", charset) != 0)
		return nullptr;
	return find_nls(charset);
}
EXPORT_SYMBOL(load_nls);

extern "C" void unload_nls(nls_table *nls)
{
	if (nls)
		module_put(nls->owner);
}
EXPORT_SYMBOL(unload_nls);

// The built-in fallback: the identity over U+0000..U+00FF.
static constexpr wchar16_t default_c2u[256] = {
#define I8(b) b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7
#define I64(b) I8(b), I8(b + 8), I8(b + 16), I8(b + 24), I8(b + 32), I8(b + 40), I8(b + 48), I8(b + 56)
	I64(0), I64(64), I64(128), I64(192)
#undef I64
#undef I8
};
static constexpr nls_page default_page0 = nls_make_page(default_c2u, 0);
static constexpr nls_page_index make_default_pages()
{
	nls_page_index x{};
	x.p[0x00] = default_page0.c;
	return x;
}
static constexpr nls_page_index default_pages = make_default_pages();

static constinit nls_table default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = nls_uni2char<default_pages>,
	.char2uni = nls_char2uni<default_c2u>,
	.charset2lower = nls_ascii_lower,
	.charset2upper = nls_ascii_upper,
	.owner = nullptr,
	.next = nullptr,
};

// Never returns null: if "utf8" cannot be loaded the caller gets default_table, which is not put
// on the list.
extern "C" nls_table *load_nls_default(void)
{
	nls_table *def = load_nls("utf8");
	return def ? def : &default_table;
}
EXPORT_SYMBOL(load_nls_default);
