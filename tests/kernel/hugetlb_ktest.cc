// The page walk on huge entries: follow_page finds the base page inside a
// huge page (2 MiB or, with the gigantic size as default, 1 GiB) at any
// offset, takes the reference it is asked for, refuses a write on a
// read-only entry and finds nothing before the fault.
#include "asm/pgtable_user.h"
#include "vorix/err.h"
#include "vorix/file.h"
#include "vorix/hugetlb.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/swap.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

static page *lookup(mm_struct *mm, unsigned long addr, unsigned int flags)
{
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, addr);
	page *pg = vma && vma->vm_start <= addr ? follow_page(vma, addr, flags) : nullptr;
	up_read(&mm->mmap_sem);
	return pg;
}

KTEST(follow_page_huge_entry)
{
	hstate *h = default_hstate();
	const unsigned long sz = huge_page_size(h);
	// Its machine cases reserve the pool on the command line; the run of
	// every test has none.
	if (!h->free_huge_pages)
		KTEST_SKIP("no huge pages reserved");
	user_struct *user = nullptr;
	file *f = hugetlb_file_setup("ktest-follow", sz, 0, &user, HUGETLB_ANONHUGE_INODE);
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	mm_struct *mm = ktest_use_user_mm(f);
	KEXPECT(mm);
	if (!mm)
		return;
	unsigned long a = ktest_mmap_shared(mm, f, 0, sz, 0);
	KEXPECT(!IS_ERR_VALUE(a) && (a & (sz - 1)) == 0);
	if (IS_ERR_VALUE(a))
		goto out;
	KEXPECT(lookup(mm, a, 0) == nullptr);
	{
		// The first, a middle and the last base page of the huge page.
		const unsigned long offs[] = {0, sz / 2 + 5 * PAGE_SIZE + 24, sz - 8};
		for (unsigned long off : offs) {
			unsigned long v = 0x5a5a0000UL + off;
			KEXPECT(copy_to_user((void *)(a + off), &v, sizeof(v)) == 0);
		}
		page *first = lookup(mm, a, 0);
		KEXPECT(first && !IS_ERR(first));
		if (!first || IS_ERR(first))
			goto out;
		for (unsigned long off : offs) {
			int before = page_count(first);
			page *pg = lookup(mm, a + off, FOLL_GET);
			KEXPECT(pg && !IS_ERR(pg));
			if (!pg || IS_ERR(pg))
				continue;
			KEXPECT(page_to_pfn(pg) == page_to_pfn(first) + (off >> PAGE_SHIFT));
			KEXPECT(page_count(first) == before + 1);
			unsigned long got = *(unsigned long *)((char *)page_address(pg) + (off & ~PAGE_MASK));
			KEXPECT(got == 0x5a5a0000UL + off);
			put_page(pg);
			KEXPECT(page_count(first) == before);
			KEXPECT(lookup(mm, a + off, FOLL_WRITE) == pg);
		}
		KEXPECT(sys_mprotect(a, sz, PROT_READ) == 0);
		KEXPECT(lookup(mm, a + offs[1], FOLL_WRITE) == nullptr);
		KEXPECT(lookup(mm, a + offs[1], 0) == first + (offs[1] >> PAGE_SHIFT));
	}
out:
	unuse_mm(mm);
	mmput(mm);
	fput(f);
}
