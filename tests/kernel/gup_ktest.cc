// A forced write (a debugger's) into a private read-only file mapping
// writes the private copy it made, never the file: not even when another
// thread of the space drops that copy between the copy-on-write fault and
// the look-up that follows it.
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/mmu_notifier.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

namespace {
struct zapper {
	mmu_notifier mn;
	mm_struct *mm;
	unsigned long a;
	bool armed;
	long ret;
	completion go, done;
};

// The copy-on-write break reports its new entry here, under the table
// lock: wake the zapper (on this processor) for the pinning loop's next
// reschedule point, which lies between the fault and the look-up.
void copied(mmu_notifier *mn, mm_struct *, unsigned long, pte_t)
{
	zapper *z = container_of(mn, zapper, mn);
	if (!z->armed)
		return;
	z->armed = false;
	complete(&z->go);
	set_tsk_need_resched(current);
}

const mmu_notifier_ops zapper_ops = {
	.change_pte = copied,
};

int zap_the_copy(void *p)
{
	auto *z = (zapper *)p;
	use_mm(z->mm);
	wait_for_completion(&z->go);
	z->ret = sys_madvise(z->a, PAGE_SIZE, MADV_DONTNEED);
	unuse_mm(z->mm);
	complete(&z->done);
	return 0;
}
}  // namespace

KTEST_THREADED(gup_forced_write_never_reaches_the_file_page)
{
	file *f = shmem_file_setup("kt-gup-cow", PAGE_SIZE, VM_NORESERVE);
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	mm_struct *mm = ktest_use_user_mm(f);
	KEXPECT(mm);
	if (!mm)
		return;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(f, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 0);
	up_write(&mm->mmap_sem);
	KEXPECT(!IS_ERR_VALUE(a));
	if (IS_ERR_VALUE(a)) {
		ktest_drop_file_space(mm, f);
		return;
	}
	// A read maps the file's own page, read-only.
	u64 v = 1;
	KEXPECT(copy_from_user(&v, (void *)a, sizeof(v)) == 0 && v == 0);
	page *file_page = find_get_page(f->f_mapping, 0);
	KEXPECT(file_page);

	static zapper z;
	z = {};
	z.mn.ops = &zapper_ops;
	z.mm = mm;
	z.a = a;
	init_completion(&z.go);
	init_completion(&z.done);
	KEXPECT(mmu_notifier_register(&z.mn, mm) == 0);
	task_struct *t = kthread_create(zap_the_copy, &z, "kt-gup-zap");
	KEXPECT(!IS_ERR(t));
	if (!IS_ERR(t)) {
		kthread_bind(t, smp_processor_id());
		wake_up_process(t);
		z.armed = true;

		page *pg = nullptr;
		down_read(&mm->mmap_sem);
		int n = get_user_pages(current, mm, a, 1, 1, 1, &pg, nullptr);
		vm_area_struct *vma = find_vma(mm, a);
		// The copy stays read-only to the process.
		KEXPECT(follow_page(vma, a, FOLL_WRITE) == nullptr);
		up_read(&mm->mmap_sem);
		// Not armed: the copy was never made; the zapper still runs.
		if (z.armed) {
			z.armed = false;
			complete(&z.go);
		}
		wait_for_completion(&z.done);
		KEXPECT(z.ret == 0);
		KEXPECT(n == 1);
		if (n == 1) {
			KEXPECT(pg != file_page && PageAnon(pg));
			*(volatile u64 *)page_address(pg) = 0x5858585858585858ULL;
			put_page(pg);
		}
	}
	mmu_notifier_unregister(&z.mn, mm);
	if (file_page) {
		KEXPECT(*(volatile u64 *)page_address(file_page) == 0);
		put_page(file_page);
	}
	ktest_drop_file_space(mm, f);
}
