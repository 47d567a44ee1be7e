#pragma once
// An address space's count of the mappings of its executable, kept as
// mappings of that file come and go.
#include "vorix/compiler.h"
#include "vorix/mm_types.h"

__BEGIN_C
void added_exe_file_vma(mm_struct *mm) __requires(mm->mmap_sem);
void removed_exe_file_vma(mm_struct *mm) __requires(mm->mmap_sem);
__END_C
