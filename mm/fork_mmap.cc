// Copying an address space's regions and page tables into a fresh one at
// fork. Do-not-copy regions are left out; locked regions are copied
// unlocked; file regions join the file's region tree next to their
// source.
#include "asm/tlbflush.h"
#include "vorix/hugetlb.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "mm/vm_neighbours.h"
#include "mm/vm_internal.h"

extern "C" int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
	int retval = 0;

	down_write(&oldmm->mmap_sem);
	flush_cache_mm(oldmm);
	// The new space is not visible to anyone yet.
	down_write(&mm->mmap_sem);
	// What the parent's mmap_sem covers was copied with the rest before
	// it was held: another of its threads may since have mapped, unmapped
	// or moved the heap, and its last mapping of the executable may have
	// taken the file with it.
	mm->total_vm = oldmm->total_vm;
	mm->shared_vm = oldmm->shared_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;
	mm->reserved_vm = oldmm->reserved_vm;
	mm->brk = oldmm->brk;
	mm->exe_file = oldmm->exe_file;
	if (mm->exe_file)
		get_file(mm->exe_file);
	mm->num_exe_file_vmas = oldmm->num_exe_file_vmas;

	mm->locked_vm = 0;
	mm->mmap = nullptr;
	mm->mmap_cache = nullptr;
	mm->free_area_cache = oldmm->mmap_base;
	mm->cached_hole_size = ~0UL;
	mm->map_count = 0;
	cpumask_clear(&mm->cpu_vm_mask);
	mm->mm_rb = RB_ROOT;

	vm_area_struct **pprev = &mm->mmap;
	vm_area_struct *prev = nullptr;
	rb_tree_node **rb_link = &mm->mm_rb.rb_node;
	rb_tree_node *rb_parent = nullptr;

	for (vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			long pages = -(long)vma_pages(mpnt);
			mm->total_vm += (unsigned long)pages;
			vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, pages);
			continue;
		}
		unsigned long charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			charge = vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, (long)charge)) {
				retval = -ENOMEM;
				goto out;
			}
		}
		vm_area_struct *tmp = (vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
		if (!tmp) {
			if (charge)
				vm_unacct_memory((long)charge);
			retval = -ENOMEM;
			goto out;
		}
		*tmp = *mpnt;
		tmp->vm_mm = mm;
		tmp->vm_flags &= ~VM_LOCKED;
		tmp->vm_next = tmp->vm_prev = nullptr;
		INIT_LIST_HEAD(&tmp->anon_vma_node);
		anon_vma_link(tmp);

		if (file *f = tmp->vm_file) {
			inode *ino = f->f_path.dentry->d_inode;
			address_space *mapping = f->f_mapping;
			get_file(f);
			if (tmp->vm_flags & VM_DENYWRITE)
				atomic_dec(&ino->i_writecount);
			spin_lock(&mapping->i_mmap_lock);
			if (tmp->vm_flags & VM_SHARED)
				mapping->i_mmap_writable++;
			tmp->vm_truncate_count = mpnt->vm_truncate_count;
			if (tmp->vm_flags & VM_NONLINEAR)
				list_add(&tmp->shared.vm_set.list, &mpnt->shared.vm_set.list);
			else
				vma_prio_tree_add(tmp, mpnt);
			spin_unlock(&mapping->i_mmap_lock);
		}

		// Link in order at the end of the list and the right edge of the tree.
		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;

		rb_link_node(&tmp->vm_rb, rb_parent, rb_link);
		rb_insert_color(&tmp->vm_rb, &mm->mm_rb);
		rb_link = &tmp->vm_rb.rb_right;
		rb_parent = &tmp->vm_rb;

		mm->map_count++;
		// A child owns no huge-page reservation of its parent's.
		if (tmp->vm_flags & VM_HUGETLB)
			reset_vma_resv_huge_pages(tmp);
		retval = copy_page_range(mm, oldmm, mpnt);

		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			goto out;
	}
out:
	up_write(&mm->mmap_sem);
	// The parent's writable entries became read-only: drop stale ones.
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	return retval;
}
