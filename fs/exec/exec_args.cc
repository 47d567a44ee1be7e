// The argument and environment strings of a new program: copied into the
// stack area of the new address space while exec runs, then moved to the
// stack's final place once the loader knows it.
#include "vorix/export.h"
#include "vorix/binfmts.h"

#include "asm/page.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/mmu_context.h"
#include "vorix/random.h"
#include "vorix/resource.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/uaccess.h"
#include "vorix/security.h"

namespace {
constexpr unsigned long STACK_TOP_MAX = 0x7ffffffff000UL;
// Extra room the stack area gets once set up.
constexpr unsigned long STACK_EXPAND = 20 * PAGE_SIZE;
constexpr unsigned int PER_READ_IMPLIES_EXEC = 0x0400000;

unsigned long stack_soft_limit(void)
{
	return current->signal ? current->signal->rlim[RLIMIT_STACK].rlim_cur : 8UL << 20;
}

unsigned long stack_vm_flags(void)
{
	unsigned long flags = VM_STACK_FLAGS;
	if (current->personality & PER_READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	return flags;
}

// Fetches the page of the new stack at pos; when writing, the area's
// growth is charged and held to its allowance.
page *get_arg_page(binprm *bprm, unsigned long pos, int write)
{
	page *pg;
	mm_unshared(bprm->mm);	/* not any task's yet while the strings are copied */
	if (get_user_pages(current, bprm->mm, pos, 1, write, 1, &pg, nullptr) <= 0)
		return nullptr;
	if (write) {
		unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
		acct_arg_size(bprm, size / PAGE_SIZE);
		if (!arg_area_allowed(size, stack_soft_limit())) {
			put_page(pg);
			return nullptr;
		}
	}
	return pg;
}

unsigned long align_stack(unsigned long sp)
{
	if (randomize_va_space && !(current->personality & 0x0040000))
		sp -= random32() % 8192;
	return sp & ~0xfUL;
}

// Moves the area down by shift bytes: the new range is faulted in and the
// pages copied (nothing else lives in the new address space yet), then
// the vacated top is unmapped.
int shift_arg_pages(vm_area_struct *vma, unsigned long shift) __requires(vma->vm_mm->mmap_sem)
{
	mm_struct *mm = vma->vm_mm;
	mm_sem_held_as(vma->vm_mm, mm);
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;

	if (new_start > old_start)
		return -EFAULT;
	vm_area_struct *prev;
	if (find_vma_prev(mm, new_start, &prev) != vma || (prev && prev->vm_end > new_start))
		return -EFAULT;
	// For a moment the region spans old and new range; the unmap of the
	// old range below takes those pages off the counts again, so they are
	// counted here (the offset moves along, so the pages already there
	// keep their index).
	long grown = (long)((old_start - new_start) >> PAGE_SHIFT);
	vma->vm_start = new_start;
	vma->vm_pgoff -= (unsigned long)grown;
	mm->total_vm += (unsigned long)grown;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, grown);
	for (unsigned long addr = old_start; addr < old_end; addr += PAGE_SIZE) {
		page *from, *to;
		if (get_user_pages(current, mm, addr, 1, 0, 1, &from, nullptr) <= 0)
			return -ENOMEM;
		if (get_user_pages(current, mm, addr - shift, 1, 1, 1, &to, nullptr) <= 0) {
			put_page(from);
			return -ENOMEM;
		}
		memcpy(page_address(to), page_address(from), PAGE_SIZE);
		put_page(to);
		put_page(from);
	}
	if (new_end < old_end) {
		// The commit charge covers the region's size, which the move
		// keeps: the pages grown above were never charged, so their
		// unmap must not return a charge either.
		unsigned long account = vma->vm_flags & VM_ACCOUNT;
		vma->vm_flags &= ~VM_ACCOUNT;
		unsigned long gap_start = new_end > old_start ? new_end : old_start;
		int err = 0;
		if (gap_start < old_end && __do_munmap(mm, gap_start, old_end - gap_start))
			err = -ENOMEM;
		else if (new_end < gap_start && __do_munmap(mm, new_end, gap_start - new_end))
			err = -ENOMEM;
		vma->vm_flags |= account;
		return err;
	}
	return 0;
}
} // namespace

extern "C" void acct_arg_size(binprm *bprm, unsigned long pages)
{
	mm_struct *mm = current_mm();
	long diff = (long)(pages - bprm->vma_pages);
	if (!mm || !diff)
		return;
	bprm->vma_pages = pages;
	down_write(&mm->mmap_sem);
	mm->total_vm += diff;
	up_write(&mm->mmap_sem);
}

extern "C" int bprm_mm_init(binprm *bprm)
{
	mm_struct *mm = bprm->mm = mm_alloc();
	int err = -ENOMEM;
	if (!mm)
		goto err;
	// The caller's LDT goes on into the new program.
	err = init_new_context(current, mm);
	if (err)
		goto err;
	err = -ENOMEM;
	{
		vm_area_struct *vma = (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
		bprm->vma = vma;
		if (!vma)
			goto err;
		down_write(&mm->mmap_sem);
		vma->vm_mm = mm;
		vma->vm_end = STACK_TOP_MAX;
		vma->vm_start = vma->vm_end - PAGE_SIZE;
		vma->vm_flags = stack_vm_flags() | mm->def_flags;
		vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
		err = security_file_mmap(nullptr, 0, 0, 0, vma->vm_start, 1);
		if (!err)
			err = insert_vm_struct(mm, vma);
		if (err) {
			up_write(&mm->mmap_sem);
			kmem_cache_free(vm_area_cachep, vma);
			bprm->vma = nullptr;
			goto err;
		}
		mm->stack_vm = mm->total_vm = 1;
		up_write(&mm->mmap_sem);
		bprm->p = vma->vm_end - sizeof(void *);
	}
	return 0;
err:
	if (mm) {
		bprm->mm = nullptr;
		mmput(mm);
	}
	return err;
}

// The i-th pointer of a user vector: 64-bit, or 32-bit from a 32-bit exec.
static int get_arg_ptr(const char *const *argv, int i, bool compat, const char **p)
{
	if (compat) {
		u32 v;
		if (get_user(v, (u32 *)argv + i))
			return -EFAULT;
		*p = (const char *)(unsigned long)v;
		return 0;
	}
	return get_user(*p, const_cast<const char **>(argv + i)) ? -EFAULT : 0;
}

static int count_vector(const char *const *argv, int max, bool compat)
{
	int i = 0;
	if (!argv)
		return 0;
	for (;;) {
		const char *p;
		if (get_arg_ptr(argv, i, compat, &p))
			return -EFAULT;
		if (!p)
			break;
		if (i++ >= max)
			return -E2BIG;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		_cond_resched();
	}
	return i;
}

extern "C" int count_arg_vector(const char *const *argv, int max) { return count_vector(argv, max, false); }
extern "C" int compat_count_arg_vector(const u32 *argv, int max)
{
	return count_vector((const char *const *)argv, max, true);
}

static int copy_vector_strings(int argc, const char *const *argv, binprm *bprm, bool compat)
{
	page *kmapped_page = nullptr;
	char *kaddr = nullptr;
	unsigned long kpos = 0;
	int ret;

	while (argc-- > 0) {
		const char *str;
		if (get_arg_ptr(argv, argc, compat, &str)) {
			ret = -EFAULT;
			goto out;
		}
		long len = strnlen_user(str, MAX_ARG_STRLEN);
		if (!len) {
			ret = -EFAULT;
			goto out;
		}
		if (len > (long)MAX_ARG_STRLEN) {
			ret = -E2BIG;
			goto out;
		}
		// The string goes to [p - len, p), copied backwards page by page.
		unsigned long pos = bprm->p;
		str += len;
		bprm->p -= len;
		while (len > 0) {
			if (fatal_signal_pending(current)) {
				ret = -ERESTARTNOHAND;
				goto out;
			}
			_cond_resched();
			long offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = offset;
			if (bytes_to_copy > len)
				bytes_to_copy = len;
			offset -= bytes_to_copy;
			pos -= bytes_to_copy;
			str -= bytes_to_copy;
			len -= bytes_to_copy;
			if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
				page *pg = get_arg_page(bprm, pos, 1);
				if (!pg) {
					ret = -E2BIG;
					goto out;
				}
				if (kmapped_page)
					put_page(kmapped_page);
				kmapped_page = pg;
				kaddr = (char *)page_address(kmapped_page);
				kpos = pos & PAGE_MASK;
			}
			if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
	ret = 0;
out:
	if (kmapped_page)
		put_page(kmapped_page);
	return ret;
}

extern "C" int copy_strings(int argc, const char *const *argv, binprm *bprm)
{
	return copy_vector_strings(argc, argv, bprm, false);
}
extern "C" int compat_copy_strings(int argc, const u32 *argv, binprm *bprm)
{
	return copy_vector_strings(argc, (const char *const *)argv, bprm, true);
}

extern "C" int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm)
{
	mm_segment_t old = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit.seg = ~0UL;
	int r = copy_strings(argc, argv, bprm);
	current_thread_info()->addr_limit = old;
	return r;
}

extern "C" int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack)
{
	mm_struct *mm = current_mm();
	vm_area_struct *vma = bprm->vma;
	vm_area_struct *prev = nullptr;
	int ret = 0;

	stack_top = align_stack(stack_top);
	stack_top = (stack_top + PAGE_SIZE - 1) & PAGE_MASK;
	if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr)
		return -ENOMEM;

	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm_exec_layout(mm).arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, vma->vm_mm);	/* bprm's stack region is in the new mm */
	unsigned long vm_flags = stack_vm_flags();
	if (executable_stack == EXSTACK_ENABLE_X)
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags;
	if (vm_flags != vma->vm_flags) {
		(void)find_vma_prev(mm, vma->vm_start, &prev);
		ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
		if (ret)
			goto out_unlock;
	}
	if (stack_shift) {
		ret = shift_arg_pages(vma, stack_shift);
		if (ret)
			goto out_unlock;
	}
	{
		unsigned long stack_base;
		unsigned long stack_size = vma->vm_end - vma->vm_start;
		unsigned long rlim = stack_soft_limit() & PAGE_MASK;
		if (stack_size + STACK_EXPAND > rlim)
			stack_base = vma->vm_end - rlim;
		else
			stack_base = vma->vm_start - STACK_EXPAND;
		if (expand_stack(vma, stack_base))
			ret = -EFAULT;
	}
out_unlock:
	up_write(&mm->mmap_sem);
	if (current->group_leader == current)
		map_syspage(current);
	return ret;
}

extern "C" int remove_arg_zero(binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		unsigned long offset = bprm->p & ~PAGE_MASK;
		page *pg = get_arg_page(bprm, bprm->p, 0);
		if (!pg)
			return -EFAULT;
		const char *kaddr = (const char *)page_address(pg);
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;
		bool done = offset < PAGE_SIZE;
		put_page(pg);
		if (done)
			break;
	}
	bprm->p++;
	bprm->argc--;
	return 0;
}

// Formats in modules build the new stack through these.
EXPORT_SYMBOL(copy_strings_kernel);
EXPORT_SYMBOL(setup_arg_pages);
EXPORT_SYMBOL(remove_arg_zero);
