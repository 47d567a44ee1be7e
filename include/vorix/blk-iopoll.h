#pragma once
// Polled completion: a driver hands its interrupt work to the BLOCK_IOPOLL
// softirq, which calls its poll hook with a budget per run.
#include "vorix/compiler.h"
#include "vorix/list.h"

struct blk_iopoll;
typedef int(blk_iopoll_fn)(blk_iopoll *, int);

struct blk_iopoll {
	list_head list;
	unsigned long state;	/* bit 0 scheduled, bit 1 disable pending */
	unsigned long data;
	int weight;
	blk_iopoll_fn *poll;
};

enum {
	IOPOLL_F_SCHED = 0,
	IOPOLL_F_DISABLE = 1,
};

__BEGIN_C
extern int blk_iopoll_enabled;
void blk_iopoll_init(blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_enable(blk_iopoll *iop);
// Sleeps until the instance is off every list.
void blk_iopoll_disable(blk_iopoll *iop);
// For an enabled instance whose scheduled bit the caller has just set.
void blk_iopoll_sched(blk_iopoll *iop);
void __blk_iopoll_complete(blk_iopoll *iop);
void blk_iopoll_complete(blk_iopoll *iop);
int blk_iopoll_setup(void);
__END_C
