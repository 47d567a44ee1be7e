// Converting the per-CPU sample buffers into the event stream: a worker
// per CPU every 100 jiffies, and at task exit and before an executable
// mapping goes away, so that every address is turned into a (file,
// offset) pair while its mapping still exists. Tasks named by unconverted
// samples are kept from being freed until every CPU has converted twice.
#include "asm/current.h"
#include "drivers/oprofile/cpu_buffer.h"
#include "drivers/oprofile/oprof.h"
#include "drivers/oprofile/sync_stream.h"
#include "vorix/cpumask.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/module.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/profile.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/workqueue.h"

namespace {

LIST_HEAD(dying_tasks);
LIST_HEAD(dead_tasks);
cpumask marked_cpus;
DEFINE_SPINLOCK(task_mortuary);
int work_enabled;

constexpr unsigned long DEFAULT_TIMER_EXPIRE = 100;	/* jiffies */

// ---- the task mortuary ----

int task_free_notify(notifier_block *, unsigned long, void *data)
{
	task_struct *task = (task_struct *)data;
	unsigned long flags;
	spin_lock_irqsave(&task_mortuary, flags);
	list_add(&task->tasks, &dying_tasks);
	spin_unlock_irqrestore(&task_mortuary, flags);
	return NOTIFY_OK;
}

// Every CPU has converted once more: the tasks that were dying at the
// last round can no longer be named by any sample.
void process_task_mortuary(void)
{
	LIST_HEAD(local_dead);
	unsigned long flags;
	spin_lock_irqsave(&task_mortuary, flags);
	list_splice_init(&dead_tasks, &local_dead);
	list_splice_init(&dying_tasks, &dead_tasks);
	spin_unlock_irqrestore(&task_mortuary, flags);
	task_struct *task, *ttask;
	list_for_each_entry_safe(task, ttask, &local_dead, tasks) {
		list_del(&task->tasks);
		free_task(task);
	}
}

void free_all_tasks(void)
{
	process_task_mortuary();
	process_task_mortuary();
}

void mark_done(int cpu)
{
	cpumask_set_cpu((unsigned)cpu, &marked_cpus);
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_online((unsigned)i))
			continue;
		if (!cpumask_test_cpu((unsigned)i, &marked_cpus))
			return;
	}
	process_task_mortuary();
	cpumask_clear(&marked_cpus);
}

// ---- address-space look-ups for the encoder ----

struct sync_ctx {
	mm_struct *mm;
	unsigned long exec_cookie;
};

unsigned long fast_get_dcookie(path *p)
{
	unsigned long cookie;
	if (get_dcookie(p, &cookie))
		return INVALID_COOKIE;
	return cookie;
}

// The pass's mm, read-locked by take_tasks_mm from one task switch to the
// next, across callbacks. No code.
static inline void ctx_mm_held(const mm_struct *mm) __asserts_shared_held(mm->mmap_sem) { (void)mm; }

// The cookie of the task's executable: its first executable file mapping.
unsigned long get_exec_dcookie(mm_struct *mm) __requires_shared(mm->mmap_sem)
{
	if (!mm)
		return NO_COOKIE;
	for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!vma->vm_file || !(vma->vm_flags & VM_EXECUTABLE))
			continue;
		return fast_get_dcookie(&vma->vm_file->f_path);
	}
	return NO_COOKIE;
}

// The pass holds the address space of the task it is in, read-locked,
// from one task switch to the next.
// Drops the lock a switch before left in the pass's record, across callbacks, when there is an mm.
void release_mm(mm_struct *mm) __no_lock_analysis
{
	if (!mm)
		return;
	up_read(&mm->mmap_sem);
	mmput(mm);
}

// Held on a non-null return, on the returned mm, which no contract can name.
mm_struct *take_tasks_mm(task_struct *task) __no_lock_analysis
{
	mm_struct *mm = get_task_mm(task);
	if (mm)
		down_read(&mm->mmap_sem);
	return mm;
}

void ctx_task_switch(void *priv, unsigned long word, op_task_info *info)
{
	sync_ctx *c = (sync_ctx *)priv;
	task_struct *task = (task_struct *)word;
	mm_struct *oldmm = c->mm;
	release_mm(oldmm);
	c->mm = take_tasks_mm(task);
	info->mm_changed = c->mm != oldmm;
	if (info->mm_changed) {
		ctx_mm_held(c->mm);	/* none, or taken just above */
		c->exec_cookie = get_exec_dcookie(c->mm);
	}
	info->pid = (unsigned long)task->pid;
	info->tgid = (unsigned long)task->tgid;
	info->cookie = c->exec_cookie;
}

bool ctx_have_mm(void *priv) { return ((sync_ctx *)priv)->mm != nullptr; }

unsigned long ctx_lookup(void *priv, unsigned long addr, unsigned long *offset)
{
	mm_struct *mm = ((sync_ctx *)priv)->mm;
	ctx_mm_held(mm);
	for (vm_area_struct *vma = find_vma(mm, addr); vma; vma = vma->vm_next) {
		if (addr < vma->vm_start || addr >= vma->vm_end)
			continue;
		if (vma->vm_file) {
			*offset = (vma->vm_pgoff << PAGE_SHIFT) + addr - vma->vm_start;
			return fast_get_dcookie(&vma->vm_file->f_path);
		}
		// Anonymous memory: the address itself.
		*offset = addr;
		return NO_COOKIE;
	}
	*offset = addr;
	return INVALID_COOKIE;
}

void ctx_add(void *, unsigned long word) { add_event_entry(word); }
void ctx_lost_no_mm(void *) { atomic_inc(&oprofile_stats.sample_lost_no_mm); }
void ctx_lost_no_mapping(void *) { atomic_inc(&oprofile_stats.sample_lost_no_mapping); }
void ctx_bt_lost(void *) { atomic_inc(&oprofile_stats.bt_lost_no_mapping); }

const op_sync_ops kernel_sync_ops = {
	.task_switch = ctx_task_switch,
	.have_mm = ctx_have_mm,
	.lookup = ctx_lookup,
	.add = ctx_add,
	.lost_no_mm = ctx_lost_no_mm,
	.lost_no_mapping = ctx_lost_no_mapping,
	.bt_lost_no_mapping = ctx_bt_lost,
};

// ---- hooks ----

int task_exit_notify(notifier_block *, unsigned long, void *)
{
	sync_buffer(raw_smp_processor_id());
	return 0;
}

// Converts before an executable mapping disappears under its samples.
int munmap_notify(notifier_block *, unsigned long, void *data)
{
	unsigned long addr = (unsigned long)data;
	mm_struct *mm = current_mm();
	if (!mm)
		return 0;
	down_read(&mm->mmap_sem);
	vm_area_struct *mpnt = find_vma(mm, addr);
	bool exec = mpnt && mpnt->vm_file && (mpnt->vm_flags & VM_EXEC);
	up_read(&mm->mmap_sem);
	if (exec)
		sync_buffer(raw_smp_processor_id());
	return 0;
}

int module_load_notify(notifier_block *, unsigned long val, void *)
{
	if (val != MODULE_STATE_COMING)
		return 0;
	mutex_lock(&buffer_mutex);
	add_event_entry(ESCAPE_CODE);
	add_event_entry(MODULE_LOADED_CODE);
	mutex_unlock(&buffer_mutex);
	return 0;
}

notifier_block task_free_nb = {.notifier_call = task_free_notify};
notifier_block task_exit_nb = {.notifier_call = task_exit_notify};
notifier_block munmap_nb = {.notifier_call = munmap_notify};
notifier_block module_load_nb = {.notifier_call = module_load_notify};

// ---- the per-CPU workers ----

void wq_sync_buffer(work_struct *work)
{
	oprofile_cpu_buffer *b = container_of(work, oprofile_cpu_buffer, work.work);
	if (b->cpu != smp_processor_id()) {
		printk(KERN_DEBUG "WQ on CPU%d, prefer CPU%d\n", smp_processor_id(), b->cpu);
		if (!cpu_online((unsigned)b->cpu)) {
			(void)cancel_delayed_work(&b->work);
			return;
		}
	}
	sync_buffer(b->cpu);
	if (READ_ONCE(work_enabled))
		(void)schedule_delayed_work_on(b->cpu, &b->work, DEFAULT_TIMER_EXPIRE);
}

}  // namespace

extern "C" void start_cpu_work(void)
{
	WRITE_ONCE(work_enabled, 1);
	for (int i = 0; i < NR_CPUS; i++) {
		oprofile_cpu_buffer *b = &op_cpu_buffer[i];
		INIT_DELAYED_WORK(&b->work, wq_sync_buffer);
		if (!cpu_online((unsigned)i))
			continue;
		// Spread the first runs so the CPUs do not convert together.
		(void)schedule_delayed_work_on(i, &b->work, DEFAULT_TIMER_EXPIRE + (unsigned long)i);
	}
}

extern "C" void end_cpu_work(void)
{
	WRITE_ONCE(work_enabled, 0);
	for (int i = 0; i < NR_CPUS; i++)
		(void)cancel_delayed_work_sync(&op_cpu_buffer[i].work);
}

static void flush_cpu_work(void) { flush_scheduled_work(); }

extern "C" void sync_buffer(int cpu)
{
	mutex_lock(&buffer_mutex);
	sync_ctx ctx = {};
	op_sync_pass pass;
	op_sync_begin(&pass, &kernel_sync_ops, &ctx, cpu);
	op_cpu_buffer_reset(cpu);
	// Only what is there now: the writers keep adding behind us.
	unsigned long available = op_cpu_buffer_entries(cpu);
	for (unsigned long i = 0; i < available; i++) {
		op_entry entry;
		if (!op_cpu_buffer_read_entry(&entry, cpu))
			break;
		op_sync_entry(&pass, entry.sample->eip, entry.sample->event, entry.data, entry.size);
	}
	release_mm(ctx.mm);
	mark_done(cpu);
	mutex_unlock(&buffer_mutex);
}

extern "C" int sync_start(void)
{
	cpumask_clear(&marked_cpus);
	int err = task_handoff_register(&task_free_nb);
	if (err)
		goto out1;
	err = profile_event_register(PROFILE_EVENT_TASK_EXIT, &task_exit_nb);
	if (err)
		goto out2;
	err = profile_event_register(PROFILE_EVENT_MUNMAP, &munmap_nb);
	if (err)
		goto out3;
	err = register_module_notifier(&module_load_nb);
	if (err)
		goto out4;
	start_cpu_work();
	return 0;
out4:
	(void)profile_event_unregister(PROFILE_EVENT_MUNMAP, &munmap_nb);
out3:
	(void)profile_event_unregister(PROFILE_EVENT_TASK_EXIT, &task_exit_nb);
out2:
	(void)task_handoff_unregister(&task_free_nb);
	free_all_tasks();
out1:
	return err;
}

extern "C" void sync_stop(void)
{
	end_cpu_work();
	(void)unregister_module_notifier(&module_load_nb);
	(void)profile_event_unregister(PROFILE_EVENT_MUNMAP, &munmap_nb);
	(void)profile_event_unregister(PROFILE_EVENT_TASK_EXIT, &task_exit_nb);
	(void)task_handoff_unregister(&task_free_nb);
	flush_cpu_work();
	free_all_tasks();
}
