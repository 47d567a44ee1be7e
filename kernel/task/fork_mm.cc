// Address spaces: made empty for exec, copied for fork, shared by threads
// and borrowed by kernel threads; released in two steps: the mappings
// when the last user goes (mmput), the record and its page directory when
// the last reference goes (__mmdrop). A last reference dropped by the
// context switch is handed to this CPU's "desched/%d" thread instead.
#include "asm/pgalloc.h"
#include "asm/tlbflush.h"
#include "kernel/task/fork_internal.h"
#include "vorix/aio.h"
#include "vorix/swap_token.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/futex.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/binfmts.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/proc_fs.h"
#include "vorix/mm_types.h"
#include "vorix/mmu_notifier.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define MMF_INIT_MASK 0x1ffUL
#define TASK_UNMAPPED_BASE_32 0x55555000UL
#define TASK_UNMAPPED_BASE_32_3GB 0x40000000UL
#define ADDR_LIMIT_3GB 0x8000000

extern "C" unsigned long default_dump_filter;
DEFINE_SPINLOCK(mmlist_lock);

static list_head delayed_drop_list[NR_CPUS];
static task_struct *desched_task[NR_CPUS];

void init_delayed_drop_lists(void)
{
	for (auto &l : delayed_drop_list)
		INIT_LIST_HEAD(&l);
}

static unsigned long unmapped_base(const task_struct *owner)
{
	if (!test_tsk_thread_flag(owner, THR_IA32))
		return TASK_UNMAPPED_BASE_64;
	return (owner->personality & ADDR_LIMIT_3GB) ? TASK_UNMAPPED_BASE_32_3GB : TASK_UNMAPPED_BASE_32;
}

extern "C" mm_struct *mm_init(mm_struct *mm, task_struct *p)
{
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	mm_unshared(mm);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->flags = current_mm() ? (current_mm()->flags & MMF_INIT_MASK) : default_dump_filter;
	mm->core_state = nullptr;
	mm_nr_ptes_excl(mm) = 0;
	atomic64_set(&mm->file_rss, 0);
	atomic64_set(&mm->anon_rss, 0);
	spin_lock_init(&mm->page_table_lock);
	mm->free_area_cache = unmapped_base(p);
	mm->cached_hole_size = ~0UL;
	spin_lock_init(&mm->ioctx_lock);
	mm_ioctx_list_unshared(mm).first = nullptr;
	mm->owner = p;
	INIT_LIST_HEAD(&mm->delayed_drop);
	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	mm->def_flags = 0;
	mm->mmu_notifier_mm = nullptr;
	return mm;
}

extern "C" void __init mm_init_owner(mm_struct *mm, task_struct *p) { mm->owner = p; }

extern "C" mm_struct *mm_alloc(void)
{
	mm_struct *mm = (mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	if (!mm_init(mm, current))
		return nullptr;
	init_empty_context(mm);
	return mm;
}

extern "C" void __mmdrop(mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	pgd_free(mm, mm->pgd);
	destroy_context(mm);
	mmu_notifier_mm_destroy(mm);
	kmem_cache_free(mm_cachep, mm);
}

extern "C" void mmgrab(mm_struct *mm) { atomic_inc(&mm->mm_count); }

extern "C" void mmdrop(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

// From the context switch, interrupts off: the freeing waits for this
// CPU's desched thread.
extern "C" void __mmdrop_delayed(mm_struct *mm)
{
	int cpu = smp_processor_id();
	list_add_tail(&mm->delayed_drop, &delayed_drop_list[cpu]);
	if (task_struct *t = desched_task[cpu])
		wake_up_process(t);
}

extern "C" void mmdrop_delayed(mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop_delayed(mm);
}

extern "C" void mmput(mm_struct *mm)
{
	might_sleep();
	if (!atomic_dec_and_test(&mm->mm_users))
		return;
	exit_aio(mm);
	exit_mmap(mm);
	put_swap_token(mm);
	if (!list_empty(&mm->mmlist)) {
		spin_lock(&mmlist_lock);
		list_del(&mm->mmlist);
		spin_unlock(&mmlist_lock);
	}
	mm_unshared(mm);
	set_mm_exe_file(mm, nullptr);
	if (mm->binfmt)
		module_put(mm->binfmt->module);
	mm->binfmt = nullptr;
	mmdrop(mm);
}

extern "C" mm_struct *get_task_mm(task_struct *task)
{
	task_lock(task);
	mm_struct *mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			atomic_inc(&mm->mm_users);
	}
	task_unlock(task);
	return mm;
}

extern "C" mm_struct *dup_mm(task_struct *tsk)
{
	mm_struct *oldmm = current_mm();
	if (!oldmm)
		return nullptr;
	mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	mm_swap_token_claim_reset(mm);
	if (!mm_init(mm, tsk))
		return nullptr;
	if (init_new_context(tsk, mm)) {
		pgd_free(mm, mm->pgd);
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	if (dup_mmap(mm, oldmm))
		goto fail;
	mm->hiwater_rss = (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
	mm_unshared(mm);
	mm->hiwater_vm = mm->total_vm;
	if (mm->binfmt && !try_module_get(mm->binfmt->module))
		goto fail;
	return mm;

fail:
	// No reference was taken on the format's module for this copy.
	mm->binfmt = nullptr;
	mmput(mm);
	return nullptr;
}

// The clean-up of a task leaving its address space by exit or exec: wake
// a vfork parent, and clear and wake the child-tid word.
extern "C" void mm_release(task_struct *tsk, mm_struct *mm)
{
	// The user locks a dying or exec'ing thread holds: mark them and wake.
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
	if (unlikely(tsk->pi_state_cache)) {
		kfree(tsk->pi_state_cache);
		tsk->pi_state_cache = nullptr;
	}
	deactivate_mm(tsk, mm);

	if (completion *vfork_done = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork_done);
	}
	if (tsk->clear_child_tid) {
		if (!(tsk->flags & PF_SIGNALED) && atomic_read(&mm->mm_users) > 1) {
			(void)__put_user_4(0, tsk->clear_child_tid);
			futex_wake_tid(tsk->clear_child_tid);
		}
		tsk->clear_child_tid = nullptr;
	}
}

// The deferred release threads.
static int desched_thread(void *data)
{
	int cpu = (int)(long)data;

	set_user_nice(current, -10);
	current->flags |= PF_NOFREEZE;
	current->extra_flags |= PFE_SOFTIRQ;
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		bool freed = false;
		while (!list_empty(&delayed_drop_list[cpu])) {
			mm_struct *mm = list_first_entry(&delayed_drop_list[cpu], mm_struct, delayed_drop);
			// The switch appends with interrupts off, and a preemption
			// midway through the unlink would switch: keep them off.
			local_irq_disable();
			list_del(&mm->delayed_drop);
			local_irq_enable();
			__set_current_state(TASK_RUNNING);
			__mmdrop(mm);
			freed = true;
		}
		if (freed) {
			set_current_state(TASK_INTERRUPTIBLE);
			continue;
		}
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

static int cpu_callback(notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE: {
		BUG_ON(desched_task[cpu]);
		INIT_LIST_HEAD(&delayed_drop_list[cpu]);
		task_struct *p = kthread_create(desched_thread, hcpu, "desched/%d", cpu);
		if (IS_ERR(p)) {
			printk("desched_thread for %i failed\n", cpu);
			return NOTIFY_BAD;
		}
		desched_task[cpu] = p;
		kthread_bind(p, (unsigned)cpu);
		break;
	}
	case CPU_ONLINE:
		wake_up_process(desched_task[cpu]);
		break;
	case CPU_UP_CANCELED:
		kthread_bind(desched_task[cpu], (unsigned)smp_processor_id());
		[[fallthrough]];
	case CPU_DEAD: {
		task_struct *p = desched_task[cpu];
		desched_task[cpu] = nullptr;
		kthread_stop(p);
		while (!list_empty(&delayed_drop_list[cpu])) {
			mm_struct *mm = list_first_entry(&delayed_drop_list[cpu], mm_struct, delayed_drop);
			list_del(&mm->delayed_drop);
			__mmdrop_delayed(mm);
		}
		// The softirq code's own notifier moves the dead CPU's tasklets.
		break;
	}
	}
	return NOTIFY_OK;
}

static notifier_block cpu_nfb = {.notifier_call = cpu_callback};

extern "C" void __init spawn_desched_task(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	cpu_callback(&cpu_nfb, CPU_UP_PREPARE, cpu);
	cpu_callback(&cpu_nfb, CPU_ONLINE, cpu);
	register_cpu_notifier(&cpu_nfb);
}
