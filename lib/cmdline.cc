// Number lists and memory sizes as boot options give them.
#include "vorix/cmdline.h"
#include "vorix/printk.h"

__BEGIN_C

int get_option(char **str, int *pint)
{
	char *cur = *str;

	if (!cur || !*cur)
		return 0;
	*pint = (int)simple_strtol(cur, str, 0);
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

// A range a-b stores a .. b-1 from the entry that holds a; the next
// get_option stores b itself. Only what fits before the array's end is
// stored; returns how many were stored, or -1 when b < a.
static long store_range(char **str, int *ints, long room)
{
	long a = *ints;
	long b = simple_strtol(++*str, nullptr, 0);
	long n = 0;

	if (b < a)
		return -1;
	for (long v = a; v < b && n < room; v++, n++)
		ints[n] = (int)v;
	return n;
}

char *get_options(const char *str, int nints, int *ints)
{
	char *cur = (char *)str;
	int i = 1;

	if (nints < 1)
		return cur;
	while (i < nints) {
		int res = get_option(&cur, ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			long room = nints - i;
			long n = store_range(&cur, ints + i, room);
			if (n < 0)
				break;
			if (n == room) {
				// The range did not fit whole (or ends exactly here).
				i = nints;
				break;
			}
			i += (int)n;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *end;
	unsigned long long ret = simple_strtoull(ptr, &end, 0);

	switch (*end) {
	case 'G':
	case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		end++;
		break;
	default:
		break;
	}
	if (retptr)
		*retptr = end;
	return ret;
}

__END_C
