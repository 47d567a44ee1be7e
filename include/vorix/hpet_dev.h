#pragma once
// Registration of HPET blocks with /dev/hpet (drivers/char/hpet.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

#define HPET_MAX_IRQ 32

struct hpet_registration {
	u64 regs_phys;
	void *address;
	u16 nentries;
	u32 state;	/* bit N: comparator N is the kernel's */
	u32 irq[HPET_MAX_IRQ];
};

__BEGIN_C
// 0 (also for a block already registered), -ENOMEM or -ENODEV.
[[nodiscard]] int hpet_alloc(hpet_registration *hdp);
__END_C
