// MMU notifiers. Lists are read under RCU and changed under the record's
// lock; registration also holds every lock of the address space, so no
// hook runs at that moment.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mm.h"
#include "vorix/list.h"
#include "vorix/mmu_notifier.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "mm/vm_internal.h"

// Tells registered listeners about changes to an address space's page tables. Registering links a
// notifier into a record hung off the mm, created on first use, and takes an mm_count reference
// that unregistering drops. The event functions walk that list and call the hooks each notifier
// supplies. The release hook is run by whichever path unlinks the notifier, either the emptying of
// the whole list or mmu_notifier_unregister. The record is freed last and must be empty by then.
#define MMU_NOTIFIER_POISON ((mmu_notifier_mm *)0x00100100)

// The record must already exist, as it is dereferenced unchecked. The next pointer is read only
// after the body has run, so a notifier must stay readable throughout its own hook.
#define for_each_notifier(mn, mm)                                                         \
	for (hlist_node *__n = READ_ONCE((mm)->mmu_notifier_mm->list.first);             \
	     __n && ((mn) = hlist_entry(__n, mmu_notifier, hlist), true); __n = READ_ONCE(__n->next))

extern "C" void __mmu_notifier_release(mm_struct *mm)
{
	mmu_notifier_mm *nm = mm->mmu_notifier_mm;
	spin_lock(&nm->lock);
	while (nm->list.first) {
		mmu_notifier *mn = hlist_entry(nm->list.first, mmu_notifier, hlist);
		// The init form leaves the node reading as unhashed, which is how a later
		// mmu_notifier_unregister knows not to call release again.
		hlist_del_init_rcu(&mn->hlist);
		spin_unlock(&nm->lock);
		rcu_read_lock();
		if (mn->ops->release)
			mn->ops->release(mn, mm);
		rcu_read_unlock();
		spin_lock(&nm->lock);
	}
	spin_unlock(&nm->lock);
	// Every release that unregister may have started has returned.
	synchronize_sched();
}

extern "C" int __mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long address)
{
	mmu_notifier *mn;
	int young = 0;
	rcu_read_lock();
	for_each_notifier(mn, mm)
		if (mn->ops->clear_flush_young)
			young |= mn->ops->clear_flush_young(mn, mm, address);
	rcu_read_unlock();
	return young;
}

extern "C" void __mmu_notifier_change_pte(mm_struct *mm, unsigned long address, pte_t pte)
{
	mmu_notifier *mn;
	rcu_read_lock();
	for_each_notifier(mn, mm) {
		// A notifier without change_pte is told to invalidate the address instead, so it still
		// learns that the old entry is stale.
		if (mn->ops->change_pte)
			mn->ops->change_pte(mn, mm, address, pte);
		else if (mn->ops->invalidate_page)
			mn->ops->invalidate_page(mn, mm, address);
	}
	rcu_read_unlock();
}

extern "C" void __mmu_notifier_invalidate_page(mm_struct *mm, unsigned long address)
{
	mmu_notifier *mn;
	rcu_read_lock();
	for_each_notifier(mn, mm)
		if (mn->ops->invalidate_page)
			mn->ops->invalidate_page(mn, mm, address);
	rcu_read_unlock();
}

extern "C" void __mmu_notifier_invalidate_range_start(mm_struct *mm, unsigned long start,
						      unsigned long end)
{
	mmu_notifier *mn;
	rcu_read_lock();
	for_each_notifier(mn, mm)
		if (mn->ops->invalidate_range_start)
			mn->ops->invalidate_range_start(mn, mm, start, end);
	rcu_read_unlock();
}

extern "C" void __mmu_notifier_invalidate_range_end(mm_struct *mm, unsigned long start,
						    unsigned long end)
{
	mmu_notifier *mn;
	rcu_read_lock();
	for_each_notifier(mn, mm)
		if (mn->ops->invalidate_range_end)
			mn->ops->invalidate_range_end(mn, mm, start, end);
	rcu_read_unlock();
}

// The space's lock is taken here only when the caller does not hold it,
// which the analysis cannot follow.
static int do_mmu_notifier_register(mmu_notifier *mn, mm_struct *mm, bool take_mmap_sem) __no_lock_analysis
{
	BUG_ON(atomic_read(&mm->mm_users) <= 0);

	mmu_notifier_mm *nm = (mmu_notifier_mm *)kmalloc(sizeof(*nm), GFP_KERNEL);
	if (unlikely(!nm))
		return -ENOMEM;
	if (take_mmap_sem)
		down_write(&mm->mmap_sem);
	int ret = mm_take_all_locks(mm);
	if (unlikely(ret))
		goto out_cleanup;

	if (!mm->mmu_notifier_mm) {
		nm->list.first = nullptr;
		__raw_spin_lock_init(&nm->lock, "&(&mmu_notifier_mm->lock)->rlock", nullptr);
		mm->mmu_notifier_mm = nm;
		// The mm owns the record now, so the kfree below does nothing. If a record already existed
		// or the locks could not be taken, nm is still set and the spare is freed there.
		nm = nullptr;
	}
	// Pins the mm structure until mmu_notifier_unregister calls mmdrop, so each successful
	// registration needs exactly one unregister, even if release has already run.
	atomic_inc(&mm->mm_count);
	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_add_head_rcu(&mn->hlist, &mm->mmu_notifier_mm->list);
	spin_unlock(&mm->mmu_notifier_mm->lock);
	mm_drop_all_locks(mm);
out_cleanup:
	if (take_mmap_sem)
		up_write(&mm->mmap_sem);
	kfree(nm);
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	return ret;
}

extern "C" int mmu_notifier_register(mmu_notifier *mn, mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, true);
}
EXPORT_SYMBOL(mmu_notifier_register);

extern "C" int __mmu_notifier_register(mmu_notifier *mn, mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, false);
}
EXPORT_SYMBOL(__mmu_notifier_register);

// The space's last reference is going: nothing can register on it or
// walk its list any more.
static bool notifier_list_empty_at_end(const mmu_notifier_mm *nm) __no_lock_analysis
{
	return !nm->list.first;
}

extern "C" void __mmu_notifier_mm_destroy(mm_struct *mm)
{
	BUG_ON(!notifier_list_empty_at_end(mm->mmu_notifier_mm));
	kfree(mm->mmu_notifier_mm);
	// Not null, so a late use stands out instead of looking like an mm without notifiers.
	mm->mmu_notifier_mm = MMU_NOTIFIER_POISON;
}

extern "C" void mmu_notifier_unregister(mmu_notifier *mn, mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	spin_lock(&mm->mmu_notifier_mm->lock);
	// Still hashed means release has not been called yet, so it is called here. Otherwise only the
	// wait and the mmdrop remain to be done.
	if (!hlist_unhashed(&mn->hlist)) {
		hlist_del_rcu(&mn->hlist);
		spin_unlock(&mm->mmu_notifier_mm->lock);
		rcu_read_lock();
		if (mn->ops->release)
			mn->ops->release(mn, mm);
		rcu_read_unlock();
	} else {
		spin_unlock(&mm->mmu_notifier_mm->lock);
	}
	// Every hook that may still be running has returned.
	synchronize_sched();
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}
EXPORT_SYMBOL(mmu_notifier_unregister);
