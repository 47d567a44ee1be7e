// A swap area's slot-owner table exists only while swap is accounted:
// with the memory controller off ("cgroup_disable=memory") or with
// "noswapaccount", swap-on builds none and no slot records an owner.
// cgroup.cmake boots it both ways; the suite runs it with accounting on.
#include "mm/memcontrol_internal.h"
#include "vorix/ktest.h"
#include "vorix/memcontrol.h"
#include "vorix/swapfile.h"

KTEST(memcg_swap_owner_table_only_while_accounted)
{
	bool accounted = !mem_cgroup_disabled() && really_do_swap_account;
	KEXPECT(!!do_swap_account == accounted);
	// The last area: no boot of the test image swaps on that many.
	int type = MAX_SWAPFILES - 1;
	KEXPECT(!swap_flags_hint(&swap_info[type]));
	KEXPECT(swap_cgroup_swapon(type, 3 * 2048) == 0);
	unsigned long last = swp_entry((unsigned long)type, 3 * 2048 - 1).val;
	KEXPECT(swap_cgroup_record(last, 7) == 0);
	KEXPECT(lookup_swap_cgroup(last) == (accounted ? 7 : 0));
	KEXPECT(swap_cgroup_record(last, 0) == (accounted ? 7 : 0));
	swap_cgroup_swapoff(type);
	KEXPECT(lookup_swap_cgroup(last) == 0);
}
