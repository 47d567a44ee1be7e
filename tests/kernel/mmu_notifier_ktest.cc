// MMU notifiers on a fresh address space: the range hooks around an
// unmapping, one release when the space goes, none more when the notifier
// is unregistered afterwards, and the space's notifier record freed with
// the space.
#include "mm/slub_internal.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/mmu_notifier.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"
#include "ktest_mm.h"

struct heard {
	mmu_notifier mn;
	int releases, starts, ends;
	unsigned long start, end;
};

static heard *heard_of(mmu_notifier *mn) { return container_of(mn, heard, mn); }

static void heard_release(mmu_notifier *mn, mm_struct *) { heard_of(mn)->releases++; }

static void heard_start(mmu_notifier *mn, mm_struct *, unsigned long start, unsigned long end)
{
	heard *h = heard_of(mn);
	h->starts++;
	h->start = start;
	h->end = end;
}

static void heard_end(mmu_notifier *mn, mm_struct *, unsigned long, unsigned long) { heard_of(mn)->ends++; }

static const mmu_notifier_ops heard_ops = {
	.release = heard_release,
	.invalidate_range_start = heard_start,
	.invalidate_range_end = heard_end,
};

// Objects of SIZE's kmalloc cache in use, exact once the processors' own
// slabs went back to the lists.
static long kmalloc_in_use(size_t size)
{
	kmem_cache *s = &kmalloc_caches[kmalloc_index(size)];
	flush_all(s);
	long free = 0;
	unsigned long flags;
	page *pg;
	spin_lock_irqsave(&s->node.list_lock, flags);
	list_for_each_entry(pg, &s->node.partial, lru)
		free += pg->objects - pg->inuse;
	spin_unlock_irqrestore(&s->node.list_lock, flags);
	return (long)atomic64_read(&s->node.total_objects) - free;
}

KTEST_THREADED(mmu_notifier_hooks_release_once_and_record_freed)
{
	enum { ROUNDS = 64 };
	long before = kmalloc_in_use(sizeof(mmu_notifier_mm));
	for (int i = 0; i < ROUNDS; i++) {
		mm_struct *mm = ktest_user_mm();
		KEXPECT(mm);
		if (!mm)
			return;
		heard h = {};
		h.mn.ops = &heard_ops;
		KEXPECT(mmu_notifier_register(&h.mn, mm) == 0);
		if (i == 0) {
			use_mm(mm);
			down_write(&mm->mmap_sem);
			unsigned long a = do_mmap_pgoff(nullptr, 0x40000000UL, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
							MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
			up_write(&mm->mmap_sem);
			KEXPECT(a == 0x40000000UL);
			u64 v = 1;
			KEXPECT(copy_to_user((void *)(a + PAGE_SIZE), &v, sizeof(v)) == 0);
			down_write(&mm->mmap_sem);
			KEXPECT(do_munmap(mm, a + PAGE_SIZE, 2 * PAGE_SIZE) == 0);
			up_write(&mm->mmap_sem);
			KEXPECT(h.starts == 1 && h.ends == 1);
			KEXPECT(h.start == a + PAGE_SIZE && h.end == a + 3 * PAGE_SIZE);
			unuse_mm(mm);
		}
		// The registration holds the record: the space's tear-down
		// releases the notifier, the unregistering does not again.
		mmput(mm);
		KEXPECT(h.releases == 1);
		mmu_notifier_unregister(&h.mn, mm);
		KEXPECT(h.releases == 1);
	}
	KEXPECT(kmalloc_in_use(sizeof(mmu_notifier_mm)) - before < ROUNDS / 2);
}
