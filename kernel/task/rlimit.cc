// The rules a new resource limit must pass against the old one.
#include "vorix/errno.h"
#include "vorix/resource.h"

// The checks of a new limit against the old one; 0 or the errno.
extern "C" int rlimit_check(unsigned int resource, const rlimit *old, const rlimit *n, bool can_raise,
			    unsigned long nr_open)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (n->rlim_cur > n->rlim_max)
		return -EINVAL;
	if (n->rlim_max > old->rlim_max && !can_raise)
		return -EPERM;
	if (resource == RLIMIT_NOFILE && n->rlim_max > nr_open)
		return -EPERM;
	return 0;
}

