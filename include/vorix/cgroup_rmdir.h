#pragma once
// Waking an rmdir of a group that waits for a controller to drop the
// references it holds on the group's state.
#include "vorix/compiler.h"

struct cgroup;

__BEGIN_C
void cgroup_wakeup_rmdir_waiter(cgroup *cgrp);
__END_C
