#pragma once
// The architecture's per-address-space context (the local descriptor
// table on x86): set up for a new address space, torn down with it.
#include "vorix/compiler.h"

struct task_struct;
struct mm_struct;

__BEGIN_C
// A copy of the current task's table, for the address space fork or
// exec makes.
[[nodiscard]] int init_new_context(task_struct *tsk, mm_struct *mm);
// An empty table, as mm_alloc starts an address space.
void init_empty_context(mm_struct *mm);
void destroy_context(mm_struct *mm);
__END_C
