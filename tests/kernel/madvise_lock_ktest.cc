// madvise takes the space's lock as the advice needs it: advice that
// changes the regions (their flags, splits and merges) waits for a
// reader of the space to let go; advice that only drops or reads ahead
// pages runs beside one. A hole punch that drops the lock keeps its file.
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/syscalls.h"
#include "ktest_mm.h"
#include "ktest_threads.h"

namespace {
// Advice 5 is refused before any lock is taken.
const struct {
	int behavior;
	bool waits;
	long ret;
} cases[] = {{MADV_RANDOM, true, 0},	 {MADV_SEQUENTIAL, true, 0}, {MADV_DONTNEED, false, 0},
	     {MADV_WILLNEED, false, 0}, {5, false, -EINVAL}};
constexpr int nr_cases = sizeof(cases) / sizeof(cases[0]);

// One other thread in the space gives each advice when told to.
struct adviser {
	mm_struct *mm;
	unsigned long a;
	long ret[nr_cases];
	completion go, done;
};

int advise_from_another_thread(void *p)
{
	auto *s = (adviser *)p;
	use_mm(s->mm);
	for (int i = 0; i < nr_cases; i++) {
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
	for (int i = 0; i < nr_cases; i++) {
		down_read(&mm->mmap_sem);
		complete(&s.go);
		bool ran_beside = wait_for_completion_timeout(&s.done, HZ / 2) != 0;
		up_read(&mm->mmap_sem);
		if (!ran_beside)
			wait_for_completion(&s.done);
		KEXPECT(ran_beside == !cases[i].waits);
		KEXPECT(s.ret[i] == cases[i].ret);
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

namespace {
struct remover {
	mm_struct *mm;
	unsigned long a;
	long ret;
};

void remove_in_space(void *p)
{
	auto *s = (remover *)p;
	use_mm(s->mm);
	s->ret = sys_madvise(s->a, PAGE_SIZE, MADV_REMOVE);
	unuse_mm(s->mm);
}
}  // namespace

// MADV_REMOVE punches its hole without the space's lock: while it waits
// for the inode, another thread may unmap the region, and the call still
// holds the file (and so the inode it works on).
KTEST_THREADED(madvise_remove_holds_the_file_while_the_space_is_unlocked)
{
	file *f;
	unsigned long a;
	mm_struct *mm = ktest_file_space("kt-madvise-hold", 2 * PAGE_SIZE, 0, &f, &a);
	KEXPECT(mm != nullptr);
	if (!mm)
		return;
	inode *ino = f->f_mapping->host;
	const long refs = atomic64_read(&f->f_count);	/* ours and the region's */
	mutex_lock(&ino->i_mutex);
	static remover s;
	s = {mm, a, 1};
	ktest_thread *t = ktest_thread_start(remove_in_space, &s);
	KEXPECT(t != nullptr);
	if (!t) {
		mutex_unlock(&ino->i_mutex);
		ktest_drop_file_space(mm, f);
		return;
	}
	KEXPECT(ktest_wait_asleep(t));	/* on the inode, the space's lock dropped */
	down_write(&mm->mmap_sem);
	KEXPECT(do_munmap(mm, a, 2 * PAGE_SIZE) == 0);
	up_write(&mm->mmap_sem);
	const long held = atomic64_read(&f->f_count);
	mutex_unlock(&ino->i_mutex);
	KEXPECT(ktest_thread_join(t));
	KEXPECT(held == refs);	/* the region's reference went, the call's stands */
	KEXPECT(s.ret == 0);
	KEXPECT(atomic64_read(&f->f_count) == refs - 1);
	ktest_drop_file_space(mm, f);
}
