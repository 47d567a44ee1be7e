#pragma once
// The compressed symbol table as the lookups read it: the image's own
// (kernel/module/kallsyms.cc) or one a test builds.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct kallsyms_tables {
	const unsigned long *addresses;
	unsigned long count;
	const u8 *names;
	const unsigned long *markers;
	const u8 *token_table;
	const u16 *token_index;
	unsigned long text_start, text_end;	/* [_text, _etext] */
	unsigned long inittext_start, inittext_end;
	unsigned long end;	/* _end */
};

__BEGIN_C
// Expands the symbol at name offset off into result (128 bytes, the type
// letter dropped) and returns the offset of the next one.
unsigned int kallsyms_expand_symbol(const kallsyms_tables *t, unsigned int off, char *result);
char kallsyms_get_symbol_type(const kallsyms_tables *t, unsigned int off);
unsigned int kallsyms_get_symbol_pos_off(const kallsyms_tables *t, unsigned long pos);
// The index of the symbol covering addr, with its size and offset.
unsigned long kallsyms_find_pos(const kallsyms_tables *t, unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset);
unsigned long kallsyms_name_to_addr(const kallsyms_tables *t, const char *name);
__END_C
