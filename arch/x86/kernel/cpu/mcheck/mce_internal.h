#pragma once
// What the machine-check files share among themselves.
#include "asm/mce.h"
#include "asm/percpu.h"

#define MCE_RING_SIZE 16

struct mce_frame_ring {
	unsigned short start;
	unsigned short end;
	unsigned long frames[MCE_RING_SIZE];
};

struct work_item;
struct timer_list;

__BEGIN_C
DECLARE_PER_CPU(mce_record, injectm);
DECLARE_PER_CPU(mce_frame_ring, mce_ring);
DECLARE_PER_CPU(work_item, mce_work);
DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(mce_banks_t, mce_banks_owned);
DECLARE_PER_CPU(unsigned long, mce_next_interval);
void memory_failure(unsigned long pfn, int trapno);
__END_C

// MCG_CAP of the running processor, through the injection-aware accessor.
static inline u64 mce_read_cap(void) { return mce_rdmsrl(MSR_IA32_MCG_CAP); }
