#pragma once
// An address space's count of the mappings of its executable, kept as
// mappings of that file come and go.
#include "vorix/compiler.h"

struct mm_struct;

__BEGIN_C
void added_exe_file_vma(mm_struct *mm);
void removed_exe_file_vma(mm_struct *mm);
__END_C
