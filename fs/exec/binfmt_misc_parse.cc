// The text side of the miscellaneous binary formats: parsing a
// registration, matching a rule, and the rule's status text.
#include "fs/exec/binfmt_misc.h"

#include "vorix/errno.h"
#include "vorix/string.h"

namespace {

// The -1 for a character that is no hex digit lets unquote copy a malformed escape through
// unchanged.
int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Turns "\xHH" into one byte in place, up to the NUL; the new length.
int unquote(char *from)
{
	// p never gets ahead of s, since four characters shrink to one, so rewriting in place is
	// sound: the seven characters of "\x7fELF" become four bytes.
	char *s = from, *p = from;
	while (*s) {
		if (s[0] == '\\' && s[1] == 'x') {
			int hi = hex_value(s[2]);
			// s[3] is read only when s[2] was a digit, so the scan never steps over the
			// terminating NUL.
			int lo = hi >= 0 ? hex_value(s[3]) : -1;
			if (hi >= 0 && lo >= 0) {
				*p++ = (char)(hi << 4 | lo);
				s += 4;
				continue;
			}
		}
		*p++ = *s++;
	}
	return (int)(p - from);
}

// The field that starts at p runs to the next delimiter, which becomes a
// NUL; the next field.
char *field(char *p, char del)
{
	char *e = strchr(p, del);
	if (!e)
		return nullptr;
	*e = '\0';
	return e + 1;
}

bool has_slash(const char *s) { return strchr(s, '/') != nullptr; }

char *put(char *dst, const char *s)
{
	size_t n = strlen(s);
	memcpy(dst, s, n);
	return dst + n;
}

char *put_hex(char *dst, const char *bytes, int n)
{
	static const char digits[] = "0123456789abcdef";
	for (int i = 0; i < n; i++) {
		// Unsigned, or a byte of 0x80 and up could shift to a negative index into digits.
		unsigned char c = (unsigned char)bytes[i];
		*dst++ = digits[c >> 4];
		*dst++ = digits[c & 15];
	}
	return dst;
}

} // namespace

int misc_parse_entry(misc_entry *e, char *buf, size_t count)
{
	if (count < MISC_REG_MIN || count > MISC_REG_MAX)
		return -EINVAL;
	// The first character picks the delimiter, so a rule can choose one that its own fields don't
	// contain.
	char del = buf[0];
	// A line that ends early stops at a delimiter, never past the buffer.
	memset(buf + count, del, 8);
	buf[count + 8] = '\0';

	memset(e, 0, sizeof(*e));
	char *p = buf + 1;
	e->name = p;
	p = field(p, del);
	if (!p || !e->name[0] || !strcmp(e->name, ".") || !strcmp(e->name, "..") || has_slash(e->name))
		return -EINVAL;

	switch (*p++) {
	case 'E':
		break;
	case 'M':
		e->flags = 1UL << MISC_MAGIC;
		break;
	default:
		return -EINVAL;
	}
	if (*p++ != del)
		return -EINVAL;
	e->flags |= 1UL << MISC_ENABLED;

	if (e->flags & (1UL << MISC_MAGIC)) {
		// offset: decimal, empty means 0
		char *s = p;
		long off = 0;
		while (*s >= '0' && *s <= '9') {
			off = off * 10 + (*s - '0');
			// Checked after each digit, so a long run of digits is refused before off can
			// overflow.
			if (off > MISC_BUF_SIZE)
				return -EINVAL;
			s++;
		}
		if (*s++ != del)
			return -EINVAL;
		e->offset = (int)off;
		e->magic = s;
		p = field(s, del);
		if (!p || !e->magic[0])
			return -EINVAL;
		e->mask = p;
		p = field(p, del);
		if (!p)
			return -EINVAL;
		if (!e->mask[0])
			e->mask = nullptr;
		// Decoding waits until the fields are split, so an escaped delimiter can't end the magic
		// early. The magic may now hold NUL bytes, so its length has to come from size, not
		// strlen.
		e->size = unquote(e->magic);
		if (e->mask && unquote(e->mask) != e->size)
			return -EINVAL;
		// Keeps the matcher's reads inside the 128-byte buffer: offset 126 with a two-byte magic
		// just fits, 127 does not.
		if (e->size + e->offset > MISC_BUF_SIZE)
			return -EINVAL;
	} else {
		// offset and mask are ignored; the magic is the extension
		p = field(p, del);
		if (!p)
			return -EINVAL;
		e->magic = p;
		p = field(p, del);
		if (!p || !e->magic[0] || has_slash(e->magic))
			return -EINVAL;
		p = field(p, del);
		if (!p)
			return -EINVAL;
	}

	char *interp = p;
	p = field(p, del);
	if (!p || !interp[0])
		return -EINVAL;
	e->interpreter = interp;

	for (;; p++) {
		if (*p == 'P')
			e->flags |= 1UL << MISC_FMT_PRESERVE_ARGV0;
		else if (*p == 'O')
			e->flags |= 1UL << MISC_FMT_OPEN_BINARY;
		else if (*p == 'C')
			e->flags |= (1UL << MISC_FMT_CREDENTIALS) | (1UL << MISC_FMT_OPEN_BINARY);
		else
			break;
	}
	// One trailing newline is accepted, as echo would add.
	if (*p == '\n')
		p++;
	// Only the appended delimiters may follow the flags.
	if (p != buf + count)
		return -EINVAL;
	return 0;
}

bool misc_entry_matches(const misc_entry *e, const char *buf, const char *name)
{
	if (!(e->flags & (1UL << MISC_ENABLED)))
		return false;
	if (!(e->flags & (1UL << MISC_MAGIC))) {
		// Only the text after the last dot counts, and case matters: "a.tar.gz" matches "gz" but
		// not "tar.gz".
		const char *dot = strrchr(name, '.');
		return dot && !strcmp(dot + 1, e->magic);
	}
	for (int i = 0; i < e->size; i++) {
		// XOR leaves the differing bits and the mask drops those that don't matter: 0x4d against
		// 0x4c gives 0x01, which a mask of 0xfe clears, so the byte matches.
		char c = (char)(buf[e->offset + i] ^ e->magic[i]);
		if (e->mask)
			c = (char)(c & e->mask[i]);
		if (c)
			return false;
	}
	return true;
}

size_t misc_entry_status(const misc_entry *e, bool facility_enabled, char *page)
{
	(void)facility_enabled;
	char *dp = page;
	dp = put(dp, (e->flags & (1UL << MISC_ENABLED)) ? "enabled" : "disabled");
	dp = put(dp, "\ninterpreter ");
	dp = put(dp, e->interpreter);
	dp = put(dp, "\nflags: ");
	if (e->flags & (1UL << MISC_FMT_PRESERVE_ARGV0))
		*dp++ = 'P';
	if (e->flags & (1UL << MISC_FMT_OPEN_BINARY))
		*dp++ = 'O';
	if (e->flags & (1UL << MISC_FMT_CREDENTIALS))
		*dp++ = 'C';
	*dp++ = '\n';
	if (!(e->flags & (1UL << MISC_MAGIC))) {
		dp = put(dp, "extension .");
		dp = put(dp, e->magic);
		*dp++ = '\n';
	} else {
		dp = put(dp, "offset ");
		char num[12];
		int n = 0, v = e->offset;
		// Digits come out lowest first and are then copied backwards: 60 is stored as '0', '6' and
		// printed "60". The do loop makes offset 0 print "0".
		do {
			num[n++] = (char)('0' + v % 10);
			v /= 10;
		} while (v);
		while (n)
			*dp++ = num[--n];
		dp = put(dp, "\nmagic ");
		dp = put_hex(dp, e->magic, e->size);
		if (e->mask) {
			dp = put(dp, "\nmask ");
			dp = put_hex(dp, e->mask, e->size);
		}
		*dp++ = '\n';
	}
	*dp = '\0';
	return (size_t)(dp - page);
}

int misc_parse_command(const char *buf, size_t count)
{
	// Must come before the newline test, which reads buf[count - 1]. A lone newline gets past it,
	// drops to length 0 and ends as -EINVAL.
	if (!count)
		return 0;
	if (buf[count - 1] == '\n')
		count--;
	if (count == 1 && buf[0] == '0')
		return 2;
	if (count == 1 && buf[0] == '1')
		return 1;
	if (count == 2 && buf[0] == '-' && buf[1] == '1')
		return 3;
	return -EINVAL;
}
