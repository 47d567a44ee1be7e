// A memory group's record is freed a grace period after its last
// reference: walkers by css id and swap-owner look-ups find it under RCU
// alone and test its flags before they try to take it.
#include "mm/memcontrol_internal.h"
#include "vorix/err.h"
#include "vorix/ktest.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"

KTEST(memcg_record_outlives_its_rcu_readers)
{
	// A child of the top group that no hierarchy links in.
	static cgroup child;
	child.parent = root_mem_cgroup->css.cgroup;
	cgroup_subsys_state *css = mem_cgroup_subsys.create(&mem_cgroup_subsys, &child);
	KEXPECT(!IS_ERR(css));
	if (IS_ERR(css))
		return;
	mem_cgroup *mem = container_of(css, mem_cgroup, css);
	set_bit(CSS_REMOVED, &css->flags);
	rcu_read_lock();
	// A reader found it; the last swap slot it owned goes meanwhile.
	mem_cgroup_put(mem);
	// The allocator hands out the object freed last first.
	void *next = kmalloc(sizeof(mem_cgroup), GFP_ATOMIC);
	KEXPECT(next && next != mem);
	KEXPECT(!css_tryget(css));
	rcu_read_unlock();
	kfree(next);
	synchronize_rcu();
}
