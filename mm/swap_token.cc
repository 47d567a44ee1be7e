// The swap token: the address space that faults from swap most often
// holds it, and reclaim treats its pages as referenced, so that two
// thrashing processes do not keep evicting each other's pages.
#include "vorix/mm_types.h"
#include "vorix/spinlock.h"
#include "vorix/swap_token.h"

extern "C" {
mm_struct *swap_token_mm;
unsigned int global_faults;
DEFINE_SPINLOCK(swap_token_lock);
}

extern "C" void grab_swap_token(mm_struct *mm)
{
	// An approximate clock: no lock.
	global_faults++;

	// The fault path never waits for the token.
	if (!spin_trylock(&swap_token_lock))
		return;
	int current_interval = (int)(global_faults - mm->faultstamp);

	if (!swap_token_mm) {
		mm->token_priority += 2;
		swap_token_mm = mm;
	} else if (mm != swap_token_mm) {
		if (current_interval < (int)mm->last_interval)
			mm->token_priority++;
		else if (mm->token_priority > 0)
			mm->token_priority--;
		if (mm->token_priority > swap_token_mm->token_priority) {
			mm->token_priority += 2;
			swap_token_mm = mm;
		}
	} else {
		mm->token_priority += 2;
	}
	mm->faultstamp = global_faults;
	mm->last_interval = (unsigned int)current_interval;
	spin_unlock(&swap_token_lock);
}

extern "C" void __put_swap_token(mm_struct *mm)
{
	spin_lock(&swap_token_lock);
	if (mm == swap_token_mm)
		swap_token_mm = nullptr;
	spin_unlock(&swap_token_lock);
}
