#pragma once
// A place in the name space: a mount and a dentry on it. A referenced path
// holds one reference on each.
#include "vorix/compiler.h"

struct dentry;
struct vfsmount;

struct path {
	vfsmount *mnt;
	struct dentry *dentry;
};

__BEGIN_C
void path_get(path *path);
void path_put(path *path);
__END_C

static inline bool path_equal(const path *a, const path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
