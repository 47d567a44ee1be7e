// Regions of raw frames (device registers, physical memory): frames are
// inserted one by one with their memory type registered, and looked up
// again so that a debugger can reach them, since they have no pages.
#include "asm/io.h"
#include "asm/pat.h"
#include "asm/pgtable_user.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/io.h"
#include "vorix/mm.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "mm/vm_internal.h"

// The middle table over address when it holds a table of entries; null
// when a level is missing, bad or maps a large page.
static pmd_t *follow_pmd(mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud) || pud_large(*pud) || pud_bad(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_large(*pmd) || pmd_bad(*pmd))
		return nullptr;
	return pmd;
}

extern "C" int follow_pte(mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
{
	pmd_t *pmd = follow_pmd(mm, address);
	if (!pmd)
		return -EINVAL;
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	pte_t *ptep = pte_offset_map(pmd, address);
	// A region made PROT_NONE still maps its frame.
	if (!pte_mapped(*ptep)) {
		spin_unlock(ptl);
		return -EINVAL;
	}
	*ptepp = ptep;
	*ptlp = ptl;
	return 0;
}

extern "C" int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	int ret = follow_pte(vma->vm_mm, address, &ptep, &ptl);
	if (ret)
		return ret;
	*pfn = pte_pfn(*ptep);
	spin_unlock(ptl);
	return 0;
}

extern "C" int follow_phys(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
			   resource_size_t *phys)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	if (follow_pte(vma->vm_mm, address, &ptep, &ptl))
		return -EINVAL;
	pte_t pte = *ptep;
	int ret = -EINVAL;
	if (!(flags & FOLL_WRITE) || pte_write(pte)) {
		*prot = (unsigned long)pgprot_val(pte_pgprot(pte));
		*phys = (resource_size_t)pte_pfn(pte) << PAGE_SHIFT;
		ret = 0;
	}
	spin_unlock(ptl);
	return ret;
}

// Reached through a region's access operation: ptrace and /proc/PID/mem
// read device memory with the type the mapping itself uses.
extern "C" int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	unsigned long prot;
	resource_size_t phys;
	if (follow_phys(vma, addr, write ? FOLL_WRITE : 0, &prot, &phys))
		return -EINVAL;
	unsigned long offset = addr & (PAGE_SIZE - 1);
	if ((unsigned long)len > PAGE_SIZE - offset)
		len = (int)(PAGE_SIZE - offset);
	void *maddr = ioremap_prot(phys, PAGE_SIZE, prot);
	if (!maddr)
		return -EINVAL;
	if (write)
		__memcpy_toio((volatile u8 *)maddr + offset, buf, (unsigned)len);
	else
		__memcpy_fromio(buf, (const volatile u8 *)maddr + offset, (unsigned)len);
	iounmap(maddr);
	return len;
}


static int insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
{
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		set_pte(pte, pte_mkspecial(pfn_pte(pfn, prot)));
		ret = 0;
	}
	spin_unlock(ptl);
	return ret;
}

extern "C" int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	pgprot_t prot = vma->vm_page_prot;
	if (track_pfn_vma_new(vma, &prot, pfn, PAGE_SIZE))
		return -EINVAL;
	int ret = insert_pfn(vma, addr, pfn, prot);
	if (ret)
		untrack_pfn_vma(vma, pfn, PAGE_SIZE);
	return ret;
}

extern "C" int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}
