// Lookups in the compressed symbol table: expanding names, finding the
// symbol that covers an address and the address of a name.
#include "vorix/kallsyms.h"
#include "vorix/kallsyms_tables.h"
#include "vorix/string.h"

extern "C" {
// A name is stored as a length byte and that many token numbers. The first expanded character is
// the symbol's type and is left out; names too long for the buffer are cut. A length byte of 3 at
// offset 10 makes the result 14, where the next name starts.
unsigned int kallsyms_expand_symbol(const kallsyms_tables *t, unsigned int off, char *result)
{
	const u8 *data = &t->names[off];
	int len = *data++;
	off += (unsigned)len + 1;
	bool skipped_first = false;
	char *end = result + KSYM_NAME_LEN - 1;
	while (len--) {
		const u8 *tptr = &t->token_table[t->token_index[*data++]];
		while (*tptr) {
			if (skipped_first) {
				if (result < end)
					*result++ = (char)*tptr;
			} else {
				skipped_first = true;
			}
			tptr++;
		}
	}
	*result = '\0';
	return off;
}

char kallsyms_get_symbol_type(const kallsyms_tables *t, unsigned int off)
{
	return (char)t->token_table[t->token_index[t->names[off + 1]]];
}

unsigned int kallsyms_get_symbol_pos_off(const kallsyms_tables *t, unsigned long pos)
{
	// For position 515, marker 2 gives the offset of symbol 512, and three names are then stepped
	// over.
	unsigned int off = (unsigned)t->markers[pos >> 8];
	for (unsigned long i = 0; i < (pos & 0xff); i++)
		off += (unsigned)t->names[off] + 1;
	return off;
}

unsigned long kallsyms_find_pos(const kallsyms_tables *t, unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset)
{
	// Throughout, addresses[low] <= addr and high is past the answer. This needs a non-empty table
	// and an addr not below its first entry, which callers check.
	unsigned long low = 0, high = t->count;
	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (t->addresses[mid] <= addr)
			low = mid;
		else
			high = mid;
	}
	// The first of several symbols at one address is the one reported.
	while (low && t->addresses[low - 1] == t->addresses[low])
		--low;
	unsigned long start = t->addresses[low];
	unsigned long end = 0;
	// Symbols at the same address are passed over, so the size is not 0 for aliases.
	for (unsigned long i = low + 1; i < t->count; i++) {
		if (t->addresses[i] > start) {
			end = t->addresses[i];
			break;
		}
	}
	if (!end) {
		if (addr >= t->inittext_start && addr <= t->inittext_end)
			end = t->inittext_end;
		else
			end = t->end;
	}
	if (symbolsize)
		*symbolsize = end - start;
	if (offset)
		*offset = addr - start;
	return low;
}

unsigned long kallsyms_name_to_addr(const kallsyms_tables *t, const char *name)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	for (unsigned long i = 0; i < t->count; i++) {
		off = kallsyms_expand_symbol(t, off, namebuf);
		// Of several symbols with one name, the first in the table wins.
		if (strcmp(namebuf, name) == 0)
			return t->addresses[i];
	}
	return 0;
}
}
