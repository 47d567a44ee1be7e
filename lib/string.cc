// String and memory routines. The kernel has no C library, so these are
// the only definitions of the standard names. None of them may be written
// in a way the compiler could turn back into a call of itself: loops are
// plain and the flags forbid loop-to-libcall distribution.
#define VORIX_STRING_IMPL
#include "vorix/string.h"
#include "vorix/bug.h"
#include "vorix/ctype.h"
#include "vorix/types.h"

namespace {

// Unaligned, alias-safe word access for the block moves.
typedef u64 __attribute__((may_alias, aligned(1))) uword;

// The unsigned parameter turns bytes from 0x80 up into 128 to 255 instead of negative values
// before the lookup.
inline unsigned char fold(unsigned char c) { return __tolower(c); }

}  // namespace

__BEGIN_C

// Lengths are full 64-bit counts: a copy of 4 GiB or more is done whole.
// The block loop needs eight registers; kept apart, it leaves the short
// copies (headers, addresses) a leaf without saved registers.
static noinline void *memcpy_blocks(void *dst, const void *src, size_t n)
{
	char *d = (char *)dst;
	const char *s = (const char *)src;

	for (; n >= 64; n -= 64, d += 64, s += 64) {
		// All eight words are loaded before any is stored.
		u64 a = ((const uword *)s)[0], b = ((const uword *)s)[1];
		u64 c = ((const uword *)s)[2], e = ((const uword *)s)[3];
		u64 f = ((const uword *)s)[4], g = ((const uword *)s)[5];
		u64 h = ((const uword *)s)[6], i = ((const uword *)s)[7];
		((uword *)d)[0] = a;
		((uword *)d)[1] = b;
		((uword *)d)[2] = c;
		((uword *)d)[3] = e;
		((uword *)d)[4] = f;
		((uword *)d)[5] = g;
		((uword *)d)[6] = h;
		((uword *)d)[7] = i;
	}
	for (; n >= 8; n -= 8, d += 8, s += 8)
		*(uword *)d = *(const uword *)s;
	while (n--)
		*d++ = *s++;
	return dst;
}

// The regions must not overlap; memmove is the one that handles overlap. Copies below 64 bytes are
// finished here: 29 bytes go as three words and five single bytes.
void *memcpy(void *dst, const void *src, size_t n)
{
	if (n >= 64)
		return memcpy_blocks(dst, src, n);
	char *d = (char *)dst;
	const char *s = (const char *)src;

	for (; n >= 8; n -= 8, d += 8, s += 8)
		*(uword *)d = *(const uword *)s;
	while (n--)
		*d++ = *s++;
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	char *d = (char *)dst;
	// The multiplication repeats the byte in all eight positions: 0xAB becomes 0xABABABABABABABAB.
	u64 v = 0x0101010101010101ULL * (unsigned char)c;

	if (n >= 8) {
		// One unaligned store covers the head; the rest is aligned.
		size_t head = (8 - ((uintptr_t)d & 7)) & 7;
		*(uword *)d = v;
		// Only the bytes up to the boundary are counted as done. For an address ending in 5, head
		// is 3, and the other five bytes of the first store are written again by the code below.
		d += head;
		n -= head;
	}
	for (; n >= 64; n -= 64, d += 64) {
		((uword *)d)[0] = v;
		((uword *)d)[1] = v;
		((uword *)d)[2] = v;
		((uword *)d)[3] = v;
		((uword *)d)[4] = v;
		((uword *)d)[5] = v;
		((uword *)d)[6] = v;
		((uword *)d)[7] = v;
	}
	for (; n >= 8; n -= 8, d += 8)
		*(uword *)d = v;
	while (n--)
		*d++ = (char)c;
	return dst;
}

// Picks the direction that reads each source byte before it is overwritten: forwards when the
// destination lies lower, backwards from the end when it lies higher. Equal pointers need no
// copying.
void *memmove(void *dst, const void *src, size_t n)
{
	char *d = (char *)dst;
	const char *s = (const char *)src;

	if (d < s) {
		while (n--)
			*d++ = *s++;
	} else if (d > s) {
		d += n;
		s += n;
		while (n--)
			*--d = *--s;
	}
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;

	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;

	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return nullptr;
}

// Unlike memchr, a miss gives the address just past the area, not nullptr.
void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = (unsigned char *)addr;

	for (; size; size--, p++)
		if (*p == (unsigned char)c)
			break;
	return p;
}

size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *p = s;

	while (count-- && *p)
		p++;
	return p - s;
}

char *strcpy(char *dst, const char *src)
{
	char *d = dst;

	while ((*d++ = *src++) != 0)
		;
	return dst;
}

// Fills exactly count bytes. Once src reaches its terminator it stops advancing, so the rest is
// padded with zeros; a source of count characters or more leaves dst without a terminator.
char *strncpy(char *dst, const char *src, size_t count)
{
	char *d = dst;

	for (; count; count--, d++) {
		*d = *src;
		if (*src)
			src++;
	}
	return dst;
}

// Returns the full length of src, so a result of size or more means truncation: "hello" into 4
// bytes stores "hel" and returns 5. src must be terminated even when it is cut, because its whole
// length is measured.
size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t ret = strlen(src);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dst, src, len);
		dst[len] = '\0';
	}
	return ret;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

// count limits the characters taken from src, not the size of dst; the terminator comes on top, so
// up to count + 1 bytes are written after the old text.
char *strncat(char *dst, const char *src, size_t count)
{
	if (count) {
		char *d = dst + strlen(dst);
		while (count-- && *src)
			*d++ = *src++;
		*d = '\0';
	}
	return dst;
}

// count is the size of the whole buffer. The result is the length the joined string would have
// had, so count or more means it was cut.
size_t strlcat(char *dst, const char *src, size_t count)
{
	size_t dsize = strlen(dst);
	size_t len = strlen(src);
	size_t res = dsize + len;

	// A destination already as long as its buffer is a caller's bug.
	BUG_ON(dsize >= count);
	dst += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dst, src, len);
	dst[len] = '\0';
	return res;
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		// Compared as unsigned, so bytes from 0x80 up sort after ASCII.
		unsigned char c1 = *a, c2 = *b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

int strncmp(const char *a, const char *b, size_t count)
{
	for (; count; count--, a++, b++) {
		unsigned char c1 = *a, c2 = *b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strnicmp(const char *a, const char *b, size_t len)
{
	// The zero start makes a len of 0 compare as equal.
	unsigned char c1 = 0, c2 = 0;

	while (len--) {
		c1 = *a++;
		c2 = *b++;
		// Stopping before folding is fine: at least one byte is 0 here, and the difference is 0
		// only if both strings end together.
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = fold(c1);
		c2 = fold(c2);
		if (c1 != c2)
			break;
	}
	return (int)c1 - (int)c2;
}

int strcasecmp(const char *a, const char *b)
{
	int c1, c2;

	do {
		c1 = fold(*a++);
		c2 = fold(*b++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *a, const char *b, size_t n)
{
	int c1, c2;

	if (!n)
		return 0;
	do {
		c1 = fold(*a++);
		c2 = fold(*b++);
	} while (--n && c1 == c2 && c1 != 0);
	return c1 - c2;
}

// The match is tested before the end of the string, so searching for 0 returns the terminator's
// address.
char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (!*s)
			return nullptr;
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;

	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

// The terminator ends the search before it is compared, so looking for 0 gives nullptr, unlike
// strchr.
char *strnchr(const char *s, size_t count, int c)
{
	for (; count-- && *s; s++)
		if (*s == (char)c)
			return (char *)s;
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;

	for (; *s; s++, n++) {
		const char *a = accept;
		while (*a && *a != *s)
			a++;
		// Reaching the end of accept means that the character is not in the set.
		if (!*a)
			break;
	}
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;

	for (; *s; s++, n++)
		for (const char *r = reject; *r; r++)
			if (*r == *s)
				return n;
	return n;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		for (const char *t = ct; *t; t++)
			if (*t == *cs)
				return (char *)cs;
	return nullptr;
}

// Cuts the next token off in place and moves *s past the delimiter. Adjacent delimiters give empty
// tokens: "a,,b" yields "a", "" and "b". After the last token *s is nullptr, and the next call
// returns nullptr.
char *strsep(char **s, const char *ct)
{
	char *start = *s;

	if (!start)
		return nullptr;
	char *end = strpbrk(start, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return start;
}

char *strstr(const char *haystack, const char *needle)
{
	size_t l2 = strlen(needle);

	if (!l2)
		return (char *)haystack;
	// l1 is the length still left in haystack; stopping when it drops below l2 keeps memcmp inside
	// the string.
	for (size_t l1 = strlen(haystack); l1 >= l2; l1--, haystack++)
		if (!memcmp(haystack, needle, l2))
			return (char *)haystack;
	return nullptr;
}

// Trailing space is cut off in the buffer itself, while leading space is only skipped. The result
// may therefore point inside s, and the caller must keep the original pointer if it has to free
// the buffer.
char *strstrip(char *s)
{
	size_t size = strlen(s);

	if (!size)
		return s;
	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	while (*s && isspace(*s))
		s++;
	return s;
}

// Equal apart from at most one newline at the end of either string: "on\n" matches "on", but
// "on\n\n" does not.
bool sysfs_streq(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	if (*a == *b)
		return true;
	if (*a == '\n' && !a[1] && !*b)
		return true;
	if (*b == '\n' && !b[1] && !*a)
		return true;
	return false;
}

__END_C
