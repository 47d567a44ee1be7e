#pragma once
// MMU notifiers: a module that mirrors a process's page tables hears of
// every change to them.
#include "vorix/list.h"
#include "vorix/mm_types.h"
#include "vorix/spinlock_types.h"

struct mmu_notifier;

struct mmu_notifier_ops {
	void (*release)(mmu_notifier *mn, mm_struct *mm);
	int (*clear_flush_young)(mmu_notifier *mn, mm_struct *mm, unsigned long address);
	void (*change_pte)(mmu_notifier *mn, mm_struct *mm, unsigned long address, pte_t pte);
	void (*invalidate_page)(mmu_notifier *mn, mm_struct *mm, unsigned long address);
	void (*invalidate_range_start)(mmu_notifier *mn, mm_struct *mm, unsigned long start,
				       unsigned long end);
	void (*invalidate_range_end)(mmu_notifier *mn, mm_struct *mm, unsigned long start,
				     unsigned long end);
};

struct mmu_notifier {
	hlist_node hlist;
	const mmu_notifier_ops *ops;
};

// The list is changed under lock and walked under RCU.
struct mmu_notifier_mm {
	hlist_head list __guarded_by(lock);
	spinlock_t lock;
};

__BEGIN_C
[[nodiscard]] int mmu_notifier_register(mmu_notifier *mn, mm_struct *mm);
[[nodiscard]] int __mmu_notifier_register(mmu_notifier *mn, mm_struct *mm);
void mmu_notifier_unregister(mmu_notifier *mn, mm_struct *mm);
void __mmu_notifier_mm_destroy(mm_struct *mm);
__END_C

// The address space record is being freed: so is its notifier record.
static inline void mmu_notifier_mm_destroy(mm_struct *mm)
{
	if (mm->mmu_notifier_mm)
		__mmu_notifier_mm_destroy(mm);
}
