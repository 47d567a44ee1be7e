// Matching option strings against pattern tables. Numbers are only
// delimited here; the match_int family converts them afterwards.
#include "vorix/parser.h"
#include "vorix/ctype.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Whether the whole of s matches pattern p; fills args with the pieces.
static bool match_one(char *s, const char *p, substring args[])
{
	int argc = 0;

	// A null pattern matches any string, which is what ends the scan in match_token.
	if (!p)
		return true;
	for (;;) {
		const char *meta = strchr(p, '%');
		size_t width = (size_t)-1;

		if (!meta)
			return strcmp(p, s) == 0;
		// If s is shorter than this literal text, the comparison fails at its NUL, so the skip
		// below stays inside the string.
		if (strncmp(p, s, meta - p))
			return false;
		s += meta - p;
		p = meta + 1;
		if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}
		if (isdigit(*p))
			width = simple_strtoul(p, (char **)&p, 10);
		if (argc >= MAX_OPT_ARGS)
			return false;
		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t len = strlen(s);
			if (!len)
				return false;
			// The width caps only %s: with %3s, "abcdef" yields "abc" and matching resumes at
			// "def".
			args[argc].to = s + (width > len ? len : width);
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto number;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto number;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto number;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		number:
			// No digits were consumed, so "size=%d" rejects "size=".
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

__BEGIN_C

int match_token(char *s, const match_table_t table, substring args[])
{
	const struct match_token *p;

	// The first match wins, so order matters, and the table must end with an entry that matches
	// everything.
	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

static int match_number(substring *s, int *result, unsigned int base)
{
	size_t len = s->to - s->from;
	// A piece is not NUL-terminated at its end, so it is converted from a copy; otherwise digits
	// following it in the string would be read too.
	char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	char *end;
	int ret = 0;

	if (!buf)
		return -ENOMEM;
	memcpy(buf, s->from, len);
	buf[len] = '\0';
	*result = (int)simple_strtol(buf, &end, base);
	// Nothing was converted, though *result has already been overwritten.
	if (end == buf)
		ret = -EINVAL;
	kfree(buf);
	return ret;
}

int match_int(substring *s, int *result) { return match_number(s, result, 0); }
int match_octal(substring *s, int *result) { return match_number(s, result, 8); }
int match_hex(substring *s, int *result) { return match_number(s, result, 16); }

size_t match_strlcpy(char *dest, const substring *src, size_t size)
{
	// The full length is returned even when the copy is cut: five characters with size 4 store
	// three and a NUL, and return 5.
	size_t ret = src->to - src->from;

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring *s)
{
	size_t len = s->to - s->from;
	// The caller owns the copy; null means the allocation failed.
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (p) {
		memcpy(p, s->from, len);
		p[len] = '\0';
	}
	return p;
}

__END_C
