// Stand-ins for the address-space code's neighbours until they land: the
// executable-file count is kept in the address space itself. Each is
// weak, so the owner's definition replaces it without a link conflict.
#include "vorix/compiler.h"
#include "vorix/mm.h"
#include "vorix/exe_file_vma.h"

extern "C" {
__weak void added_exe_file_vma(mm_struct *mm) { mm->num_exe_file_vmas++; }
__weak void removed_exe_file_vma(mm_struct *mm) { mm->num_exe_file_vmas--; }
}
