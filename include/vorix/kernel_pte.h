#pragma once
// Kernel page-table entries made on demand, for mappings built outside
// the direct map (vmalloc, ioremap).
#include "asm/pgtable_types.h"
#include "vorix/compiler.h"

__BEGIN_C
// The kernel page-table entry of addr, with every table above it made
// (nullptr when a table cannot be allocated).
pte_t *kernel_pte_alloc(unsigned long addr);
__END_C
