#pragma once
// The swap token (mm/swap_token.cc): one address space at a time is
// spared by reclaim while it faults its pages back in from swap.
#include "vorix/compiler.h"
#include "vorix/spinlock_types.h"

struct mm_struct;

__BEGIN_C
extern mm_struct *swap_token_mm;
extern unsigned int global_faults;
extern spinlock_t swap_token_lock;

void grab_swap_token(mm_struct *mm);
void __put_swap_token(mm_struct *mm);
__END_C

static inline bool has_swap_token(mm_struct *mm) { return mm == swap_token_mm; }
static inline void put_swap_token(mm_struct *mm)
{
	if (has_swap_token(mm))
		__put_swap_token(mm);
}
static inline void disable_swap_token(void) { put_swap_token(swap_token_mm); }
