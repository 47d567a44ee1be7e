// madvise takes the space's lock as the advice needs it: advice that
// changes the regions (their flags, splits and merges) waits for a
// reader of the space to let go; advice that only drops or reads ahead
// pages runs beside one.
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/syscalls.h"
#include "ktest_mm.h"

namespace {
const struct {
	int behavior;
	bool waits;
} cases[] = {{MADV_RANDOM, true}, {MADV_SEQUENTIAL, true}, {MADV_DONTNEED, false}, {MADV_WILLNEED, false}};

// One other thread in the space gives each advice when told to.
struct adviser {
	mm_struct *mm;
	unsigned long a;
	long ret[4];
	completion go, done;
};

int advise_from_another_thread(void *p)
{
	auto *s = (adviser *)p;
	use_mm(s->mm);
	for (int i = 0; i < 4; i++) {
		wait_for_completion(&s->go);
		s->ret[i] = sys_madvise(s->a, PAGE_SIZE, cases[i].behavior);
		complete(&s->done);
	}
	unuse_mm(s->mm);
	return 0;
}
}  // namespace

KTEST_THREADED(madvise_takes_the_space_lock_as_the_advice_needs)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("kt-madvise", 4 * PAGE_SIZE, 0, &f, &a);
	KEXPECT(mm != nullptr);
	if (!mm)
		return;
	static adviser s;
	s.mm = mm;
	s.a = a + PAGE_SIZE;
	init_completion(&s.go);
	init_completion(&s.done);
	task_struct *t = kthread_run(advise_from_another_thread, &s, "kt-madvise");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		ktest_drop_file_space(mm, f);
		return;
	}
	for (int i = 0; i < 4; i++) {
		down_read(&mm->mmap_sem);
		complete(&s.go);
		bool ran_beside = wait_for_completion_timeout(&s.done, HZ / 2) != 0;
		up_read(&mm->mmap_sem);
		if (!ran_beside)
			wait_for_completion(&s.done);
		KEXPECT(ran_beside == !cases[i].waits);
		KEXPECT(s.ret[i] == 0);
		if (ran_beside == cases[i].waits)
			printk(KERN_INFO "ktest: madvise %d %s a reader\n", cases[i].behavior,
			       cases[i].waits ? "ran beside" : "waited for");
	}
	// The last region-changing advice took effect on its page alone.
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = find_vma(mm, a + PAGE_SIZE);
	KEXPECT(vma && vma->vm_start == a + PAGE_SIZE && (vma->vm_flags & VM_SEQ_READ));
	up_read(&mm->mmap_sem);
	ktest_drop_file_space(mm, f);
}
