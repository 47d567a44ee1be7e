// The exception table's order and search. Tables are sorted once (the
// kernel's at start-up, a module's when it is loaded) and searched by
// bisection afterwards.
#include "vorix/extable.h"
#include "vorix/sort.h"

static int cmp_ex(const void *a, const void *b)
{
	const ex_table_record *x = (const ex_table_record *)a, *y = (const ex_table_record *)b;
	if (x->fault_insn > y->fault_insn)
		return 1;
	if (x->fault_insn < y->fault_insn)
		return -1;
	return 0;
}

extern "C" void sort_extable(ex_table_record *start, ex_table_record *finish)
{
	sort(start, (size_t)(finish - start), sizeof(ex_table_record), cmp_ex, nullptr);
}

extern "C" const ex_table_record *search_extable(const ex_table_record *first,
						 const ex_table_record *last, unsigned long value)
{
	// Some processors report a kernel address with its upper half cleared.
	if (!(value >> 32))
		value |= 0xffffffffUL << 32;

	// Indexes, so that no pointer ever steps below the table.
	long lo = 0, hi = last - first;
	while (lo <= hi) {
		long mid = lo + (hi - lo) / 2;
		if (first[mid].fault_insn == value)
			return &first[mid];
		if (first[mid].fault_insn < value)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	return nullptr;
}

extern "C" void trim_extable_init_entries(const ex_table_record **table, unsigned int *num,
					  unsigned long init_start, u32 init_size)
{
	auto in_init = [&](const ex_table_record *e) { return e->fault_insn - init_start < init_size; };

	// In the sorted table the start-up code's entries form one run at an
	// end, because that code lies in its own allocation.
	while (*num && in_init(&(*table)[0])) {
		(*table)++;
		(*num)--;
	}
	while (*num && in_init(&(*table)[*num - 1]))
		(*num)--;
}
