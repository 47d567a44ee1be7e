// Mapping a device's memory region into a process: uncached, and only
// memory space; the write-combining type is not offered. A debugger
// reaches the frames through the region's access operation.
#include "asm/cpuinfo.h"
#include "asm/pgtable_types.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/pci.h"

static const vm_operations_struct pci_mmap_ops = {
	.open = nullptr,
	.close = nullptr,
	.fault = nullptr,
	.page_mkwrite = nullptr,
	.access = generic_access_phys,
	.unmap_pte = nullptr,
};

extern "C" int pci_mmap_page_range(pci_dev *, vm_area_struct *vma, int mmap_state, int write_combine)
{
	if (mmap_state == pci_mmap_io)
		return -EINVAL;
	if (write_combine)
		return -EINVAL;
	pgprotval_t prot = pgprot_val(vma->vm_page_prot) | _PAGE_IOMAP;
	if (boot_cpu_data.family > 3)
		prot |= _PAGE_PCD;
	vma->vm_page_prot = __pgprot(prot);
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot))
		return -EAGAIN;
	vma->vm_ops = &pci_mmap_ops;
	return 0;
}
