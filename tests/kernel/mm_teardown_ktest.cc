// Tear-down of a space's pages against other users of the same space: a
// thread that runs while munmap takes a break must find the pages gone,
// not reach them through translations the gather has not flushed yet.
#include "asm/pgtable_user.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/sched_abi.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

// More than one block of zapping work, so that munmap comes to a break.
#define BREAK_PAGES 1100
#define PROBED 16

struct zap_break_probe {
	mm_struct *mm;
	unsigned long base;
	completion ready;
	completion done;
	int go;
	int ran_in_break;	/* mmap_sem still held by the munmap */
	int gone;		/* probed pages whose entry was already cleared */
	int stale;		/* of those, pages that still read */
};

// The entry for addr read without locks: the reader is the only one
// running while munmap waits.
static bool entry_cleared(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return true;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return true;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return true;
	return pte_none(*pte_offset_map(pmd, addr));
}

static int zap_break_reader(void *data)
{
	zap_break_probe *p = (zap_break_probe *)data;
	use_mm(p->mm);
	complete(&p->ready);
	set_current_state(TASK_UNINTERRUPTIBLE);
	while (!READ_ONCE(p->go)) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	p->ran_in_break = rwsem_is_locked(&p->mm->mmap_sem);
	for (int i = 0; i < PROBED; i++) {
		unsigned long a = p->base + (unsigned long)i * PAGE_SIZE;
		if (!entry_cleared(p->mm, a))
			continue;
		p->gone++;
		u64 v;
		// Once the translations are gone this faults and waits for the
		// munmap to finish, and then finds nothing there.
		if (copy_from_user(&v, (const void *)a, sizeof(v)) == 0)
			p->stale++;
	}
	unuse_mm(p->mm);
	complete(&p->done);
	return 0;
}

KTEST_THREADED(mm_munmap_break_leaves_no_stale_translation)
{
	mm_struct *mm = ktest_user_mm();
	KEXPECT(mm);
	if (!mm)
		return;
	use_mm(mm);
	unsigned long len = BREAK_PAGES * PAGE_SIZE;
	down_write(&mm->mmap_sem);
	unsigned long base = do_mmap_pgoff(nullptr, 0x40000000UL, len, PROT_READ | PROT_WRITE,
					   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(base == 0x40000000UL);

	// Static: the reader finishes its last call on it after waking us.
	static zap_break_probe p;
	p = {};
	p.mm = mm;
	p.base = base;
	init_completion(&p.ready);
	init_completion(&p.done);
	// Both on one processor, the reader above this thread: it runs as
	// soon as this one gives way, and on the translations it left.
	cpumask_t saved = current->cpus_allowed, here{};
	unsigned int cpu = raw_smp_processor_id();
	here.bits[0] = 1UL << cpu;
	KEXPECT(set_cpus_allowed_ptr(current, &here) == 0);
	task_struct *reader = kthread_create(zap_break_reader, &p, "kt-zap-break");
	KEXPECT(!IS_ERR(reader));
	if (IS_ERR(reader)) {
		(void)set_cpus_allowed_ptr(current, &saved);
		unuse_mm(mm);
		mmput(mm);
		return;
	}
	kthread_bind(reader, cpu);
	sched_param sp = {.sched_priority = 1};
	KEXPECT(sched_setscheduler_nocheck(reader, SCHED_FIFO, &sp) == 0);
	wake_up_process(reader);
	wait_for_completion(&p.ready);

	for (unsigned long i = 0; i < BREAK_PAGES; i++) {
		u64 v = i + 1;
		KEXPECT(copy_to_user((void *)(base + i * PAGE_SIZE), &v, sizeof(v)) == 0);
	}
	// The probed pages' translations are the freshest.
	for (int i = 0; i < PROBED; i++) {
		u64 v = 0;
		KEXPECT(copy_from_user(&v, (const void *)(base + (unsigned long)i * PAGE_SIZE), sizeof(v)) == 0);
		KEXPECT(v == (u64)i + 1);
	}

	down_write(&mm->mmap_sem);
	WRITE_ONCE(p.go, 1);
	wake_up_process(reader);
	set_tsk_need_resched(current);	/* the break comes after the first block */
	KEXPECT(__do_munmap(mm, base, len) == 0);
	up_write(&mm->mmap_sem);
	wait_for_completion(&p.done);

	if (!p.ran_in_break || p.stale)
		printk(KERN_ERR "ktest: munmap break: reader ran in it %d, %d entries gone, %d still read\n",
		       p.ran_in_break, p.gone, p.stale);
	KEXPECT(p.ran_in_break && p.gone > 0);
	KEXPECT(p.stale == 0);
	(void)set_cpus_allowed_ptr(current, &saved);
	unuse_mm(mm);
	mmput(mm);
}
