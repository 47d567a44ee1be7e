// Stand-ins for the controllers that are not built yet: each is switched
// off, so no hierarchy can bind it and /proc/cgroups shows it disabled.
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/slab.h"

static cgroup_subsys_state pending_top_state;

static cgroup_subsys_state *pending_create(cgroup_subsys *ss, cgroup *cgrp)
{
	if (cgrp->parent)
		return (cgroup_subsys_state *)ERR_PTR(-ENODEV);
	(void)ss;
	return &pending_top_state;
}

static void pending_destroy(cgroup_subsys *, cgroup *) {}

extern "C" {
cgroup_subsys mem_cgroup_subsys = {
	.create = pending_create,
	.destroy = pending_destroy,
	.subsys_id = mem_cgroup_subsys_id,
	.disabled = 1,
	.name = "memory",
};
}
