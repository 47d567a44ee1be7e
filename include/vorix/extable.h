#pragma once
// The exception table: instructions that may fault in kernel mode and
// where execution resumes when they do. Entries are sorted by fault_insn
// before the first search.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct ex_table_record {
	unsigned long fault_insn;
	// Resume address; below EXTABLE_SKIP_LIMIT, bytes to skip instead.
	unsigned long fixup_target;
};
static_assert(sizeof(ex_table_record) == 16);
static_assert(__builtin_offsetof(ex_table_record, fixup_target) == 8);

#define EXTABLE_SKIP_LIMIT 16

struct regs_frame;

__BEGIN_C
extern ex_table_record __start___ex_table[], __stop___ex_table[];

void sort_extable(ex_table_record *start, ex_table_record *finish);
void sort_main_extable(void);
// Binary search of the sorted run [first, last] (both inclusive).
const ex_table_record *search_extable(const ex_table_record *first, const ex_table_record *last,
				      unsigned long value);
const ex_table_record *search_exception_tables(unsigned long addr);
// Loaded modules' tables (the module loader's).
const ex_table_record *search_module_extables(unsigned long addr);
// Drops the leading and trailing entries of a sorted table that lie in
// [init_start, init_start + init_size).
void trim_extable_init_entries(const ex_table_record **table, unsigned int *num,
			       unsigned long init_start, u32 init_size);
// Applies the fix-up for a kernel-mode fault at regs->ip: 1 if there was
// one, else 0.
int fixup_exception(regs_frame *regs);

int core_kernel_text(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
int is_module_text_address(unsigned long addr);
__END_C
