// The memory-type policy: which caching type a request is granted, which
// answers a caller may accept, and the checks made when physical frames are
// mapped into a process. No page attribute table is used, so nothing is
// recorded and two mappings of one range never conflict by registry; a
// caller that asked for an uncached kind is still never handed write-back.
#include "asm/cpuinfo.h"
#include "asm/pat.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/ioport.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

extern "C" const char *cattr_name(unsigned long flags)
{
	switch (flags & _PAGE_CACHE_MASK) {
	case _PAGE_CACHE_UC:
		return "uncached";
	case _PAGE_CACHE_UC_MINUS:
		return "uncached-minus";
	case _PAGE_CACHE_WB:
		return "write-back";
	case _PAGE_CACHE_WC:
		return "write-combining";
	default:
		return "broken";
	}
}

extern "C" void pat_init(void) {}

extern "C" int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
	BUG_ON(start >= end);
	if (new_type) {
		if (req_type == ~0UL)
			*new_type = _PAGE_CACHE_WB;
		else if (req_type == _PAGE_CACHE_WC)
			*new_type = _PAGE_CACHE_UC_MINUS;
		else
			*new_type = req_type & _PAGE_CACHE_MASK;
	}
	return 0;
}

extern "C" int free_memtype(u64, u64) { return 0; }
extern "C" void io_free_memtype(u64, u64) {}

// A request for an uncached kind may not be answered with write-back,
// except in the ISA range, which the firmware owns.
extern "C" bool is_new_memtype_allowed(u64 start, u64 end, unsigned long req, unsigned long got)
{
	if (is_ISA_range(start, end - 1))
		return true;
	if ((req == _PAGE_CACHE_UC_MINUS || req == _PAGE_CACHE_WC) && got == _PAGE_CACHE_WB)
		return false;
	return true;
}

extern "C" int io_reserve_memtype(u64 start, u64 end, unsigned long *type)
{
	static bool warned;
	if (iomem_map_sanity_check(start, (unsigned long)(end - start)) && !warned) {
		warned = true;
		printk(KERN_INFO "Info: mapping multiple BARs. Your kernel is fine.");
	}
	unsigned long req = *type, got;
	if (reserve_memtype(start, end, req, &got))
		return -EBUSY;
	if (!is_new_memtype_allowed(start, end, req, got) || kernel_map_sync_memtype(start, end - start, got) < 0) {
		free_memtype(start, end);
		return -EBUSY;
	}
	*type = got;
	return 0;
}

extern "C" pgprot_t pgprot_writecombine(pgprot_t prot)
{
	if (boot_cpu_data.family > 3)
		return __pgprot(pgprot_val(prot) | _PAGE_CACHE_UC_MINUS);
	return prot;
}

// Frames of RAM keep the type the kernel gave them; only device memory (or
// the BIOS area below 1 MiB) is reserved with the mapping's type.
extern "C" int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
	for (unsigned long pfn = (unsigned long)(paddr >> PAGE_SHIFT);
	     pfn < (unsigned long)((paddr + size) >> PAGE_SHIFT); pfn++)
		if (pfn >= 256 && page_is_ram(pfn))
			return 0;
	unsigned long want = pgprot_val(*vma_prot) & _PAGE_CACHE_MASK, got;
	if (reserve_memtype(paddr, paddr + size, want, &got))
		return -EINVAL;
	if (got != want) {
		if (strict_prot || !is_new_memtype_allowed(paddr, paddr + size, want, got)) {
			free_memtype(paddr, paddr + size);
			printk(KERN_ERR "%s:%d map pfn expected mapping type %s for %Lx-%Lx, got %s\n",
			       current->comm, current->pid, cattr_name(want), (unsigned long long)paddr,
			       (unsigned long long)(paddr + size), cattr_name(got));
			return -EINVAL;
		}
		*vma_prot = __pgprot((pgprot_val(*vma_prot) & ~_PAGE_CACHE_MASK) | got);
	}
	if (kernel_map_sync_memtype(paddr, size, got) < 0) {
		free_memtype(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

static bool is_linear_pfn_mapping(const vm_area_struct *vma) { return vma->vm_flags & VM_PFN_AT_MMAP; }

extern "C" int track_pfn_vma_new(vm_area_struct *vma, pgprot_t *prot, unsigned long, unsigned long)
{
	if (!is_linear_pfn_mapping(vma))
		return 0;
	u64 paddr = (u64)vma->vm_pgoff << PAGE_SHIFT;
	return reserve_pfn_range(paddr, vma->vm_end - vma->vm_start, prot, 0);
}

// The copy must get the type the original's entries carry, which the
// original's registration may have changed from what its region asked.
extern "C" int track_pfn_vma_copy(vm_area_struct *vma)
{
	if (!is_linear_pfn_mapping(vma))
		return 0;
	unsigned long prot;
	resource_size_t paddr;
	if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
		WARN_ON_ONCE_AT(1, "arch/x86/mm/pat", __LINE__);
		return -EINVAL;
	}
	pgprot_t pgprot = __pgprot(prot);
	return reserve_pfn_range(paddr, vma->vm_end - vma->vm_start, &pgprot, 1);
}

extern "C" void untrack_pfn_vma(vm_area_struct *, unsigned long, unsigned long) {}

extern "C" pgprot_t phys_mem_access_prot(file *, unsigned long, unsigned long, pgprot_t vma_prot)
{
	return vma_prot;
}

// O_SYNC asks for an uncached view of physical memory.
extern "C" int phys_mem_access_prot_allowed(file *file, unsigned long, unsigned long, pgprot_t *vma_prot)
{
	unsigned long flags = (file_flags_hint(file) & O_SYNC) ? _PAGE_CACHE_UC_MINUS : _PAGE_CACHE_WB;
	*vma_prot = __pgprot((pgprot_val(*vma_prot) & ~_PAGE_CACHE_MASK) | flags);
	return 1;
}

extern "C" unsigned long arch_vm_get_page_prot(unsigned long vm_flags)
{
	return (vm_flags & VM_IO) ? _PAGE_IOMAP : 0;
}
