// Sizes for people: "1.50 KiB", "123 MB".
#include "vorix/string_helpers.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

// Scales a byte count by 1000 or 1024 and prints it with about three significant digits and a
// unit; the unit tables and divisor are indexed by the same enum.
static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
static const char *const *const units_str[] = {units_10, units_2};
static const unsigned int divisor[] = {1000, 1024};

__BEGIN_C

int string_get_size(u64 size, enum string_size_units units, char *buf, int len)
{
	char tmp[8];
	u64 remainder = 0;
	unsigned int i = 0;

	if ((unsigned)units >= ARRAY_SIZE(divisor))
		return -EINVAL;
	const u64 div = divisor[units];
	tmp[0] = '\0';
	if (size >= div) {
		while (size >= div && i + 1 < ARRAY_SIZE(units_10)) {
			remainder = size % div;
			size /= div;
			i++;
		}
		int j = 0;
		// Counts the decimals that bring the number to three digits: 12345 by 1000 is 12 remainder
		// 345, so j is 1 and "12.3 kB" comes out.
		for (u64 cap = size; cap * 10 < 1000; cap *= 10)
			j++;
		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03lld", (long long)(remainder * 1000 / div));
			tmp[j + 1] = '\0';
		}
	}
	if (len > 0)
		snprintf(buf, len, "%lld%s %s", (long long)size, tmp, units_str[units][i]);
	return 0;
}

__END_C
