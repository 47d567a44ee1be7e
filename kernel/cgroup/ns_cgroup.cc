// The "ns" controller: a group per namespace creation, and tasks move only
// down their own subtree.
#include "vorix/capability.h"
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Creating a group and moving a task both rest on cgroup_is_descendant, asked about the caller,
// the task being moved, or both, and a failed test gives -EPERM. The state is a bare
// cgroup_subsys_state that create allocates and destroy frees through the group's subsys slot.
// ns_cgroup_clone passes ns_subsys to cgroup_clone with a pid number as the name.
static cgroup_subsys_state *ns_create(cgroup_subsys *ss, cgroup *cgrp)
{
	if (!capable(CAP_SYS_ADMIN))
		return ERR_PTR(-EPERM);
	if (!cgroup_is_descendant(cgrp, current))
		return ERR_PTR(-EPERM);
	auto *css = (cgroup_subsys_state *)kzalloc(sizeof(cgroup_subsys_state), GFP_KERNEL);
	return css ? css : ERR_PTR(-ENOMEM);
}

static void ns_destroy(cgroup_subsys *, cgroup *cgrp) { kfree(cgrp->subsys[ns_subsys_id]); }

static int ns_can_attach(cgroup_subsys *, cgroup *cgrp, task_struct *task, bool threadgroup)
{
	if (current != task) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!cgroup_is_descendant(cgrp, current))
			return -EPERM;
	}
	// A task moving itself skips the capability test but still has to pass this one.
	if (!cgroup_is_descendant(cgrp, task))
		return -EPERM;
	if (!threadgroup)
		return 0;
	return cgroup_check_other_threads(task, [cgrp](task_struct *t) { return cgroup_is_descendant(cgrp, t) ? 0 : -EPERM; });
}

extern "C" {
int ns_cgroup_clone(task_struct *task, struct pid *pid)
{
	// Fits the longest 32-bit value, -2147483648, with its terminator.
	char name[12];
	snprintf(name, sizeof(name), "%d", pid_vnr(pid));
	return cgroup_clone(task, &ns_subsys, name);
}

cgroup_subsys ns_subsys = {
	.create = ns_create,
	.destroy = ns_destroy,
	.can_attach = ns_can_attach,
	.subsys_id = ns_subsys_id,
	.name = "ns",
};
}
