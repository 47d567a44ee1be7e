// The kernel's printf and scanf, and the simple_strto*/strict_strto*
// number parsers. Everything here runs in any context: no locks, no
// allocation (except kvasprintf), no floating point.
#include "vorix/printk.h"
#include "vorix/bug.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/ioport.h"
#include "vorix/kallsyms.h"
#include "vorix/slab.h"

static size_t str_len(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

// Digits of unsigned values, with the decimal base resolved when the
// prefix allows it: "0x" plus a hex digit is hexadecimal, "0" octal.
static unsigned int simple_guess_base(const char *cp)
{
	if (cp[0] == '0') {
		if (__tolower(cp[1]) == 'x' && isxdigit(cp[2]))
			return 16;
		return 8;
	}
	return 10;
}

bool simple_strtoull_fits(const char *cp, char **endp, unsigned int base, unsigned long long *res)
{
	unsigned long long result = 0;
	bool fits = true;

	if (!base)
		base = simple_guess_base(cp);
	if (base == 16 && cp[0] == '0' && __tolower(cp[1]) == 'x')
		cp += 2;
	while (isxdigit(*cp)) {
		unsigned int value = isdigit(*cp) ? *cp - '0' : __tolower(*cp) - 'a' + 10;
		if (value >= base)
			break;
		if (__builtin_mul_overflow(result, base, &result) || __builtin_add_overflow(result, value, &result))
			fits = false;
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	*res = result;
	return fits;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;
	(void)simple_strtoull_fits(cp, endp, base, &result);
	return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)(0UL - simple_strtoul(cp + 1, endp, base));
	return (long)simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long long)(0ULL - simple_strtoull(cp + 1, endp, base));
	return (long long)simple_strtoull(cp, endp, base);
}

// The whole string must be the number, optionally followed by one newline
// (the way text arrives from a write to a sysfs or proc file).
int strict_strtoull(const char *cp, unsigned int base, unsigned long long *res)
{
	char *tail;
	unsigned long long val;
	size_t len;

	*res = 0;
	len = str_len(cp);
	if (len == 0)
		return -EINVAL;
	val = simple_strtoull(cp, &tail, base);
	if (tail == cp)
		return -EINVAL;
	if (*tail == '\0' || (*tail == '\n' && (size_t)(tail - cp) + 1 == len)) {
		*res = val;
		return 0;
	}
	return -EINVAL;
}

int strict_strtoul(const char *cp, unsigned int base, unsigned long *res)
{
	unsigned long long v;
	int ret = strict_strtoull(cp, base, &v);
	*res = v;
	return ret;
}

int strict_strtoll(const char *cp, unsigned int base, long long *res)
{
	unsigned long long v;
	int ret;

	if (*cp == '-') {
		ret = strict_strtoull(cp + 1, base, &v);
		v = 0ULL - v;
	} else {
		ret = strict_strtoull(cp, base, &v);
	}
	*res = (long long)v;
	return ret;
}

int strict_strtol(const char *cp, unsigned int base, long *res)
{
	long long v;
	int ret = strict_strtoll(cp, base, &v);
	*res = v;
	return ret;
}

// A digit run of the format. Wraps in 32 bits like the int it becomes;
// callers decide what a value that wrapped negative means.
static int skip_atoi(const char **s)
{
	unsigned int i = 0;

	while (isdigit(**s))
		i = i * 10 + *((*s)++) - '0';
	return (int)i;
}

// Decimal digits without division: a value below 100000 is split into
// nibbles, q = 4096 d3 + 256 d2 + 16 d1 + d0, and since
//   4096 = 4000 + 90 + 6,  256 = 200 + 50 + 6,  16 = 10 + 6
// each decimal position is a small weighted sum of nibbles plus the carry
// from the position below. The sums stay below 1029 (below 69 for the
// hundreds), where (x * 0xCD) >> 11 and (x * 0xD) >> 7 equal x / 10.
// Digits are written least significant first; returns the digit count
// that is significant (at least 1).
static int dec_group(char d[5], unsigned int q)
{
	unsigned int n0 = q & 0xf, n1 = (q >> 4) & 0xf, n2 = (q >> 8) & 0xf, n3 = q >> 12;
	unsigned int s, c;

	s = 6 * (n3 + n2 + n1) + n0;
	c = (s * 0xcd) >> 11;
	d[0] = '0' + (s - 10 * c);

	s = c + 9 * n3 + 5 * n2 + n1;
	c = (s * 0xcd) >> 11;
	d[1] = '0' + (s - 10 * c);

	s = c + 2 * n2;
	c = (s * 0xd) >> 7;
	d[2] = '0' + (s - 10 * c);

	s = c + 4 * n3;
	c = (s * 0xcd) >> 11;
	d[3] = '0' + (s - 10 * c);

	d[4] = '0' + c;

	int n = 5;
	while (n > 1 && d[n - 1] == '0')
		n--;
	return n;
}

// Value below 100000, no leading zeros.
static char *put_dec_trunc(char *buf, unsigned int q)
{
	char d[5];
	int n = dec_group(d, q);

	for (int i = 0; i < n; i++)
		*buf++ = d[i];
	return buf;
}

// Value below 100000, always five digits.
static char *put_dec_full(char *buf, unsigned int q)
{
	dec_group(buf, q);
	return buf + 5;
}

static char *put_dec(char *buf, unsigned long long num)
{
	while (num >= 100000) {
		unsigned int rem = (unsigned int)(num % 100000);
		num /= 100000;
		buf = put_dec_full(buf, rem);
	}
	return put_dec_trunc(buf, (unsigned int)num);
}

// The kinds of format piece, in the decoder's order.
enum format_type {
	FORMAT_TYPE_NONE,	/* literal text */
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_NRCHARS,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

#define ZEROPAD 1
#define SIGN 2
#define PLUS 4
#define SPACE 8
#define LEFT 16
#define SMALL 32
#define SPECIAL 64

struct format_spec {
	s32 type;
	s32 flags;
	s32 field_width;
	s32 base;
	s32 precision;
	s32 qualifier;
};

// Where the output goes. Every character is counted; only those below
// size are stored, so a short or absent buffer measures the output.
struct outbuf {
	char *buf;
	size_t size;
	size_t pos;
};

static inline void put(outbuf *o, char c)
{
	if (o->pos < o->size)
		o->buf[o->pos] = c;
	o->pos++;
}

static inline void put_n(outbuf *o, char c, long n)
{
	while (n-- > 0)
		put(o, c);
}

static const char hex_asc[] = "0123456789abcdef";
// Or-ing 0x20 makes these lower case and leaves the digits alone.
static const char hex_asc_upper[] = "0123456789ABCDEF";

static inline char *pack_hex_byte(char *p, u8 b)
{
	*p++ = hex_asc[b >> 4];
	*p++ = hex_asc[b & 0xf];
	return p;
}

static void number(outbuf *o, unsigned long long num, format_spec spec)
{
	// 22 octal digits are the most a 64-bit value needs.
	char tmp[24];
	char sign = 0;
	char locase = (spec.flags & SMALL) ? 0x20 : 0;
	bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
	long width = spec.field_width;
	long precision = spec.precision;
	int i;

	if (spec.flags & LEFT)
		spec.flags &= ~ZEROPAD;
	if (spec.flags & SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0ULL - num;
			width--;
		} else if (spec.flags & PLUS) {
			sign = '+';
			width--;
		} else if (spec.flags & SPACE) {
			sign = ' ';
			width--;
		}
	}
	if (need_pfx)
		width -= spec.base == 16 ? 2 : 1;

	i = 0;
	if (num == 0) {
		tmp[i++] = '0';
	} else if (spec.base == 10) {
		i = put_dec(tmp, num) - tmp;
	} else {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = hex_asc_upper[num & mask] | locase;
			num >>= shift;
		} while (num);
	}

	if (i > precision)
		precision = i;
	width -= precision;
	if (!(spec.flags & (ZEROPAD | LEFT)))
		put_n(o, ' ', width);
	if (sign)
		put(o, sign);
	if (need_pfx) {
		put(o, '0');
		if (spec.base == 16)
			put(o, 'X' | locase);
	}
	if ((spec.flags & (ZEROPAD | LEFT)) == ZEROPAD)
		put_n(o, '0', width);
	put_n(o, '0', precision - i);
	while (--i >= 0)
		put(o, tmp[i]);
	if (spec.flags & LEFT)
		put_n(o, ' ', width);
}

static void string(outbuf *o, const char *s, format_spec spec)
{
	long len = 0;
	long width = spec.field_width;

	// Small values are NULL or a NULL structure pointer plus an offset.
	if ((unsigned long)s < 4096)
		s = "<NULL>";
	// The precision is checked first: a field it bounds need not end in
	// a NUL, and the byte after it may not be readable.
	while ((spec.precision < 0 || len < spec.precision) && s[len])
		len++;
	if (!(spec.flags & LEFT))
		put_n(o, ' ', width - len);
	for (long i = 0; i < len; i++)
		put(o, s[i]);
	if (spec.flags & LEFT)
		put_n(o, ' ', width - len);
}

static void symbol_string(outbuf *o, void *ptr, format_spec spec, char ext)
{
	unsigned long value = (unsigned long)ptr;
	char sym[KSYM_SYMBOL_LEN];

	sym[0] = '\0';
	if (ext == 's' || ext == 'f') {
		unsigned long size, offset;
		char *modname;
		if (!kallsyms_lookup(value, &size, &offset, &modname, sym))
			sym[0] = '\0';
	} else {
		sprint_symbol(sym, value);
	}
	string(o, sym, spec);
}

static void resource_string(outbuf *o, const resource *res, format_spec spec)
{
	// "[" two 64-bit hex numbers with "0x", "-", "]" and the NUL.
	char sym[4 * sizeof(resource_size_t) + 8];
	outbuf local = {sym, sizeof(sym) - 1, 0};
	format_spec num = {
		.type = 0,
		.flags = SPECIAL | SMALL | ZEROPAD,
		.field_width = -1,
		.base = 16,
		.precision = -1,
		.qualifier = -1,
	};

	if (res->flags & IORESOURCE_IO)
		num.field_width = 4;
	else if (res->flags & IORESOURCE_MEM)
		num.field_width = 8;
	put(&local, '[');
	number(&local, res->start, num);
	put(&local, '-');
	number(&local, res->end, num);
	put(&local, ']');
	sym[local.pos < local.size ? local.pos : local.size] = '\0';
	string(o, sym, spec);
}

static void mac_address_string(outbuf *o, const u8 *addr, format_spec spec, char fmt)
{
	char mac[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac;

	for (int i = 0; i < 6; i++) {
		p = pack_hex_byte(p, addr[i]);
		if (fmt == 'M' && i != 5)
			*p++ = ':';
	}
	*p = '\0';
	string(o, mac, spec);
}

static char *ip4_string(char *p, const u8 *addr, bool leading_zeros)
{
	for (int i = 0; i < 4; i++) {
		char temp[5];
		int digits = put_dec_trunc(temp, addr[i]) - temp;
		if (leading_zeros) {
			while (digits < 3)
				temp[digits++] = '0';
		}
		while (digits--)
			*p++ = temp[digits];
		if (i != 3)
			*p++ = '.';
	}
	*p = '\0';
	return p;
}

static char *ip6_compressed_string(char *p, const u8 *addr)
{
	unsigned int zerolength[8] = {};
	int longest = 1;
	int colonpos = -1;
	bool needcolon = false;
	bool use_ipv4;
	int range;

	bool low_zero = true;
	for (int i = 0; i < 8; i++)
		low_zero = low_zero && addr[i] == 0;
	bool mapped = low_zero && addr[8] == 0 && addr[9] == 0 && addr[10] == 0xff && addr[11] == 0xff;
	bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	use_ipv4 = mapped || isatap;
	range = use_ipv4 ? 6 : 8;

	for (int i = 0; i < range; i++) {
		for (int j = i; j < range && addr[2 * j] == 0 && addr[2 * j + 1] == 0; j++)
			zerolength[i]++;
	}
	for (int i = 0; i < range; i++) {
		if ((int)zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		u8 hi = addr[2 * i], lo = addr[2 * i + 1];
		if (hi) {
			if (hi > 0x0f)
				p = pack_hex_byte(p, hi);
			else
				*p++ = hex_asc[hi];
			p = pack_hex_byte(p, lo);
		} else if (lo > 0x0f) {
			p = pack_hex_byte(p, lo);
		} else {
			*p++ = hex_asc[lo];
		}
		needcolon = true;
	}
	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, false);
	}
	*p = '\0';
	return p;
}

static void ip6_addr_string(outbuf *o, const u8 *addr, format_spec spec, const char *fmt)
{
	char ip6[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
	char *p = ip6;

	if (fmt[0] == 'I' && fmt[2] == 'c') {
		ip6_compressed_string(ip6, addr);
	} else {
		for (int i = 0; i < 16; i++) {
			p = pack_hex_byte(p, addr[i]);
			if (fmt[0] == 'I' && (i & 1) && i != 15)
				*p++ = ':';
		}
		*p = '\0';
	}
	string(o, ip6, spec);
}

static void ip4_addr_string(outbuf *o, const u8 *addr, format_spec spec, const char *fmt)
{
	char ip4[sizeof("255.255.255.255")];

	ip4_string(ip4, addr, fmt[0] == 'i');
	string(o, ip4, spec);
}

// fmt is the format text right after the 'p'.
static void pointer(outbuf *o, const char *fmt, void *ptr, format_spec spec)
{
	if (!ptr) {
		string(o, "(null)", spec);
		return;
	}
	switch (*fmt) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
		symbol_string(o, ptr, spec, *fmt);
		return;
	case 'R':
		resource_string(o, (const resource *)ptr, spec);
		return;
	case 'M':
	case 'm':
		mac_address_string(o, (const u8 *)ptr, spec, *fmt);
		return;
	case 'I':
	case 'i':
		if (fmt[1] == '6') {
			ip6_addr_string(o, (const u8 *)ptr, spec, fmt);
			return;
		}
		if (fmt[1] == '4') {
			ip4_addr_string(o, (const u8 *)ptr, spec, fmt);
			return;
		}
		break;
	}
	spec.flags |= SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(void *);
		spec.flags |= ZEROPAD;
	}
	spec.base = 16;
	number(o, (unsigned long)ptr, spec);
}

// Decodes one piece of the format into spec and returns how many format
// characters it used. A width or precision taken from the arguments stops
// the decoding; the caller fetches the int and calls again, and decoding
// resumes where it stopped.
static int format_decode(const char *fmt, format_spec *spec)
{
	const char *start = fmt;

	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = spec->field_width == INT_MIN ? INT_MAX : -spec->field_width;
			spec->flags |= LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	while (*fmt && *fmt != '%')
		fmt++;
	if (fmt != start || !*fmt)
		return fmt - start;

	spec->flags = 0;
	for (;;) {
		fmt++;
		if (*fmt == '-')
			spec->flags |= LEFT;
		else if (*fmt == '+')
			spec->flags |= PLUS;
		else if (*fmt == ' ')
			spec->flags |= SPACE;
		else if (*fmt == '#')
			spec->flags |= SPECIAL;
		else if (*fmt == '0')
			spec->flags |= ZEROPAD;
		else
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return ++fmt - start;
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return ++fmt - start;
		}
	}

qualifier:
	spec->qualifier = -1;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z' || *fmt == 't') {
		spec->qualifier = *fmt++;
		if (spec->qualifier == *fmt) {
			if (spec->qualifier == 'l') {
				spec->qualifier = 'L';
				fmt++;
			} else if (spec->qualifier == 'h') {
				spec->qualifier = 'H';
				fmt++;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return ++fmt - start;
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return ++fmt - start;
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return fmt - start;
	case 'n':
		spec->type = FORMAT_TYPE_NRCHARS;
		return ++fmt - start;
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return ++fmt - start;
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= SMALL;
		[[fallthrough]];
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= SIGN;
		break;
	case 'u':
		break;
	default:
		spec->type = FORMAT_TYPE_INVALID;
		return fmt - start;
	}

	if (spec->qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (spec->qualifier == 'l')
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
	else if (spec->qualifier == 'Z' || spec->qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (spec->qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (spec->qualifier == 'H')
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
	else if (spec->qualifier == 'h')
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
	else
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
	return ++fmt - start;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	format_spec spec = {};
	const char *conv = fmt;
	outbuf o;

	// A length from a wrapped subtraction: refuse rather than overrun.
	if (WARN_ON_ONCE_AT((int)size < 0, "lib/vsprintf.cc", __LINE__))
		return 0;
	if ((uintptr_t)buf + size < (uintptr_t)buf)
		size = ~(uintptr_t)0 - (uintptr_t)buf;
	o = {buf, size, 0};

	// A '*' at the very end still resumes its conversion, which then
	// finds no conversion character and prints as text.
	while (*fmt || spec.type == FORMAT_TYPE_WIDTH || spec.type == FORMAT_TYPE_PRECISION) {
		// Where this conversion began, for an invalid one to restart from.
		if (spec.type != FORMAT_TYPE_WIDTH && spec.type != FORMAT_TYPE_PRECISION)
			conv = fmt;
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);
		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			for (int i = 0; i < read; i++)
				put(&o, old_fmt[i]);
			break;
		case FORMAT_TYPE_WIDTH:
			spec.field_width = va_arg(args, int);
			break;
		case FORMAT_TYPE_PRECISION:
			spec.precision = va_arg(args, int);
			break;
		case FORMAT_TYPE_CHAR: {
			char c = (unsigned char)va_arg(args, int);
			if (!(spec.flags & LEFT))
				put_n(&o, ' ', (long)spec.field_width - 1);
			put(&o, c);
			if (spec.flags & LEFT)
				put_n(&o, ' ', (long)spec.field_width - 1);
			break;
		}
		case FORMAT_TYPE_STR:
			string(&o, va_arg(args, char *), spec);
			break;
		case FORMAT_TYPE_PTR:
			pointer(&o, fmt + 1, va_arg(args, void *), spec);
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_INVALID:
			// Only the '%' is taken; the rest prints as text.
			put(&o, '%');
			fmt = conv + 1;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			put(&o, '%');
			break;
		case FORMAT_TYPE_NRCHARS:
			// The store matches the pointer's type, so %hhn cannot write
			// past a char.
			switch (spec.qualifier) {
			case 'l':
				*va_arg(args, long *) = o.pos;
				break;
			case 'L':
				*va_arg(args, long long *) = o.pos;
				break;
			case 'z':
			case 'Z':
				*va_arg(args, size_t *) = o.pos;
				break;
			case 't':
				*va_arg(args, ptrdiff_t *) = o.pos;
				break;
			case 'h':
				*va_arg(args, short *) = o.pos;
				break;
			case 'H':
				*va_arg(args, signed char *) = o.pos;
				break;
			default:
				*va_arg(args, int *) = o.pos;
				break;
			}
			break;
		default: {
			unsigned long long num;
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FORMAT_TYPE_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FORMAT_TYPE_LONG:
				num = va_arg(args, long);
				break;
			case FORMAT_TYPE_SIZE_T:
				num = va_arg(args, size_t);
				break;
			case FORMAT_TYPE_PTRDIFF:
				num = va_arg(args, ptrdiff_t);
				break;
			case FORMAT_TYPE_UBYTE:
				num = (unsigned char)va_arg(args, int);
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)va_arg(args, int);
				break;
			case FORMAT_TYPE_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)va_arg(args, int);
				break;
			case FORMAT_TYPE_INT:
				num = (int)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
				break;
			}
			number(&o, num, spec);
			break;
		}
		}
	}

	if (size > 0)
		buf[o.pos < size ? o.pos : size - 1] = '\0';
	return (int)o.pos;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);

	if ((size_t)i < size)
		return i;
	return size ? (int)(size - 1) : 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	int len;
	char *p;

	va_copy(aq, ap);
	len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)kmalloc(len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt && *str) {
		// White space in the format matches any amount, including none.
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
		}

		if (*fmt != '%' && *fmt) {
			if (*fmt != *str)
				break;
			fmt++;
			str++;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// A suppressed conversion skips a word of the format and the input.
		if (*fmt == '*') {
			while (!isspace(*fmt) && *fmt != '%' && *fmt)
				fmt++;
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt))
			field_width = skip_atoi(&fmt);

		int qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;
		// Counting needs no input, so it works at the very end too.
		if (*fmt == 'n') {
			fmt++;
			*va_arg(args, int *) = str - buf;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width <= 0)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width < 0)
				field_width = INT_MAX;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_spaces(str);
		char digit = *str;
		if (is_sign && digit == '-')
			digit = str[1];
		if (!digit || (base == 16 && !isxdigit(digit)) ||
		    ((base == 10 || base == 0) && !isdigit(digit)) ||
		    (base == 8 && (!isdigit(digit) || digit > '7'))) {
			// Take the failed conversion's pointer, so that a %n after it
			// gets its own.
			(void)va_arg(args, void *);
			break;
		}

		char *next;
		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned char *) = simple_strtoul(str, &next, base);
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned short *) = simple_strtoul(str, &next, base);
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned long *) = simple_strtoul(str, &next, base);
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = simple_strtoll(str, &next, base);
			else
				*va_arg(args, unsigned long long *) = simple_strtoull(str, &next, base);
			break;
		case 'Z':
		case 'z':
			*va_arg(args, size_t *) = simple_strtoul(str, &next, base);
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned int *) = simple_strtoul(str, &next, base);
			break;
		}
		num++;
		str = next;
	}

	// The input ran out (or a conversion failed) with a %n up next: a
	// caller counting consumed characters still gets its answer.
	if (fmt[0] == '%' && fmt[1] == 'n')
		*va_arg(args, int *) = str - buf;
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
