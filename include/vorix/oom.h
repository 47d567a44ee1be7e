#pragma once
// The out-of-memory killer as the page allocator calls it.
#include "vorix/compiler.h"
#include "vorix/gfp.h"

struct zonelist;

__BEGIN_C
// When set, allocations never call the killer.
extern int oom_killer_disabled;
// 1 when the zonelist's zones were claimed for the killer, 0 when another
// task holds a claim on one of them.
int try_set_zone_oom(zonelist *zonelist, gfp_t gfp_mask);
void clear_zonelist_oom(zonelist *zonelist, gfp_t gfp_mask);
void out_of_memory(zonelist *zonelist, gfp_t gfp_mask, int order);
__END_C
