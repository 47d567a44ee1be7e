// The kernel's own address space, the record helpers the architecture
// code reaches by name, and kernel threads borrowing a user space.
#include "asm/pgtable.h"
#include "vorix/mm.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "mm/vm_internal.h"
#include "vorix/spinlock.h"

extern "C" {
// The kernel page tables' entry lock, used by the set-up and vmalloc code
// for the reference tables (init_mm.page_table_lock covers user-style
// walks of the kernel space).
DEFINE_SPINLOCK(init_mm_page_table_lock);

constinit mm_struct init_mm = {
	.mmap = nullptr,
	.mm_rb = RB_ROOT,
	.pgd = init_level4_pgt,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.cpu_vm_mask = CPU_MASK_ALL,
	.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
	.delayed_drop = LIST_HEAD_INIT(init_mm.delayed_drop),
};

cpumask *mm_cpumask(mm_struct *mm) { return &mm->cpu_vm_mask; }
mm_struct *vma_mm(vm_area_struct *vma) { return vma->vm_mm; }
spinlock_t *mm_page_table_lock(mm_struct *mm) { return &mm->page_table_lock; }

void use_mm(mm_struct *mm)
{
	task_struct *tsk = current;

	task_lock(tsk);
	mm_struct *active_mm = tsk->active_mm;
	if (active_mm != mm) {
		atomic_inc(&mm->mm_count);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	switch_mm(active_mm, mm, tsk);
	task_unlock(tsk);

	// Early kernel threads run on no space at all.
	if (active_mm != mm && active_mm)
		mmdrop(active_mm);
}

void unuse_mm(mm_struct *mm)
{
	task_struct *tsk = current;

	task_lock(tsk);
	tsk->mm = nullptr;
	// mm stays active, lazily, until the next switch.
	enter_lazy_tlb(mm, tsk);
	task_unlock(tsk);
}
}

unsigned long vm_rlimit(int resource)
{
	task_struct *t = current;
	if (!t->signal)
		return RLIM_INFINITY;
	return READ_ONCE(t->signal->rlim[resource].rlim_cur);
}
