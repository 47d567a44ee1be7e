// Hexadecimal dumps: one row of 16 or 32 bytes per line, in groups of
// 1, 2, 4 or 8 bytes, with an optional ASCII column.
#include "vorix/hexdump.h"
#include "vorix/ctype.h"
#include "vorix/printk.h"

static const char hex_asc[] = "0123456789abcdef";

// Groups are little-endian values read bytewise: the data need not be
// aligned to the group size.
static u64 get_le(const u8 *p, int size)
{
	u64 v = 0;

	// Starts at the highest address, so the bytes 34 12 give 0x1234.
	for (int i = size - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

__BEGIN_C

void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
			size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t lx = 0, ascii_column;

	if (!linebuflen)
		return;
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (!len)
		goto out;
	if (len > (size_t)rowsize)
		len = rowsize;
	// Also covers group sizes that are not 1, 2, 4 or 8 (0 included).
	if (groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	// Tested after the clipping to one row: 10 bytes in groups of 4 would leave a partial group,
	// so they are printed bytewise.
	if (len % groupsize)
		groupsize = 1;

	if (groupsize > 1) {
		size_t ngroups = len / groupsize;
		for (size_t j = 0; j < ngroups; j++) {
			const char *sep = j ? " " : "";
			u64 v = get_le(ptr + j * groupsize, groupsize);
			// scnprintf returns the characters actually stored, without the terminator, so lx
			// stays below linebuflen and the remaining size never reaches zero.
			if (groupsize == 8)
				lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
						(unsigned long long)v);
			else if (groupsize == 4)
				lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, (u32)v);
			else
				lx += scnprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, (u16)v);
		}
		// Follows the groups present, so a short row has its ASCII further left; the bytewise
		// column depends on rowsize alone. Four groups of 4 give 38: 35 characters of hex, then
		// padding up to index 37.
		ascii_column = (2 * groupsize + 1) * ngroups + 2;
	} else {
		size_t j;
		for (j = 0; j < len && lx + 3 <= linebuflen; j++) {
			linebuf[lx++] = hex_asc[ptr[j] >> 4];
			linebuf[lx++] = hex_asc[ptr[j] & 0xf];
			linebuf[lx++] = ' ';
		}
		// Drops the last trailing space; its place can take the terminator when the buffer is
		// exactly full.
		if (j)
			lx--;
		ascii_column = 3 * rowsize + 2;
	}
	if (!ascii)
		goto out;
	while (lx < linebuflen - 1 && lx < ascii_column - 1)
		linebuf[lx++] = ' ';
	// Needs room for the character and the terminator.
	for (size_t j = 0; j < len && lx + 2 <= linebuflen; j++)
		linebuf[lx++] = isascii(ptr[j]) && isprint(ptr[j]) ? ptr[j] : '.';
out:
	linebuf[lx] = '\0';
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	// The longest row, 32 single bytes with ASCII, takes 97 + 32 characters and the terminator,
	// 130 in all.
	char linebuf[200];

	// Repeated here because the loop advances by rowsize: a 0 would never end, and another width
	// would not match the bytes printed per row.
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : rowsize;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%*p: %s\n", level, prefix_str, 16, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

__END_C
