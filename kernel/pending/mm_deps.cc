// Stand-ins for the address-space code's neighbours until they land: no
// swap areas exist, so no swap entry can be valid, and the executable-file
// count is kept in the address space itself. Each is weak, so the owner's
// definition replaces it without a link conflict.
#include "vorix/compiler.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "mm/vm_deps.h"

extern "C" {
__weak int swap_duplicate(unsigned long entry)
{
	printk(KERN_ERR "swap_duplicate: bad swap entry %lx (no swap yet)\n", entry);
	return -EINVAL;
}
__weak void free_swap_and_cache(unsigned long entry)
{
	printk(KERN_ERR "free_swap_and_cache: bad swap entry %lx (no swap yet)\n", entry);
}
__weak void added_exe_file_vma(mm_struct *mm) { mm->num_exe_file_vmas++; }
__weak void removed_exe_file_vma(mm_struct *mm) { mm->num_exe_file_vmas--; }
}
