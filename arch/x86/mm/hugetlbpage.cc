// Huge-page tables of user address spaces: a 2 MiB page is a large page
// directory entry, a 1 GiB page a large upper-directory entry. Page directories are never shared between processes,
// so there is nothing to unshare.
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/pgtable_user.h"
#include "vorix/cmdline.h"
#include "vorix/err.h"
#include "vorix/hugetlb.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" pte_t *huge_pte_alloc(mm_struct *mm, unsigned long addr, unsigned long sz)
{
	if (sz != PMD_SIZE && sz != PUD_SIZE)
		return nullptr;
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud = vm_pud_alloc(mm, pgd, addr);
	if (!pud || sz == PUD_SIZE)
		return (pte_t *)pud;
	return (pte_t *)vm_pmd_alloc(mm, pud, addr);
}

extern "C" pte_t *huge_pte_offset(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, addr);
	// An empty upper entry of a 1 GiB region is handed back as is, so
	// that faults and walks see it as an empty huge entry.
	if (pud_none(*pud) || pud_large(*pud))
		return pud_none(*pud) ? nullptr : (pte_t *)pud;
	return (pte_t *)pmd_offset(pud, addr);
}

extern "C" int huge_pmd_unshare(mm_struct *, unsigned long *, pte_t *) { return 0; }

extern "C" int pmd_huge(pmd_t pmd) { return pmd_large(pmd); }
extern "C" int pud_huge(pud_t pud) { return pud_large(pud); }

// Huge pages here are always reached through the page tables.
extern "C" page *follow_huge_addr(mm_struct *, unsigned long, int) { return ERR_PTR(-EINVAL); }

extern "C" page *follow_huge_pmd(mm_struct *, unsigned long address, pmd_t *pmd, int)
{
	return pmd_page(*pmd) + ((address & ~PMD_MASK) >> PAGE_SHIFT);
}

extern "C" page *follow_huge_pud(mm_struct *, unsigned long address, pud_t *pud, int)
{
	return pud_page(*pud) + ((address & ~PUD_MASK) >> PAGE_SHIFT);
}

// 1 GiB pages need the processor's large upper-directory entries; their
// pool is filled from boot memory.
static int __init setup_hugepagesz(char *opt)
{
	unsigned long ps = memparse(opt, &opt);
	if (ps == PMD_SIZE)
		hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
	else if (ps == PUD_SIZE && boot_cpu_has(X86_FEATURE_GBPAGES))
		hugetlb_add_hstate(PUD_SHIFT - PAGE_SHIFT);
	else
		printk(KERN_ERR "hugepagesz: Unsupported page size %lu M\n", ps >> 20);
	return 1;
}
__setup("hugepagesz=", setup_hugepagesz);
