// The "devices" controller: each group's allow list, edited through
// devices.allow and devices.deny and checked on mknod and device opens.
#include "vorix/capability.h"
#include "vorix/cgroup.h"
#include "vorix/device_cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/rculist.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/stat.h"

// Keeps a list of permitted devices per control group and decides from it whether a task may open
// or create a device node. A new group starts with its parent's list, and the topmost one with a
// single entry that permits everything. Writes to the control files are parsed and applied under
// devcgroup_mutex, while access checks and listing walk the lists under the RCU read lock. The
// embedded css is what the cgroup core holds; the container_of helpers lead from it back to this
// structure.
struct dev_cgroup {
	cgroup_subsys_state css;
	list_head whitelist;
};

// Serializes the list edits of devcgroup_access_write and the copying of a parent's list, so a new
// group cannot inherit a half-made change.
static DEFINE_MUTEX(devcgroup_mutex);

static inline dev_cgroup *cgroup_to_devcgroup(cgroup *cgrp)
{
	return container_of(cgroup_css(cgrp, devices_subsys_id), dev_cgroup, css);
}

static inline dev_cgroup *task_devcgroup(task_struct *task)
{
	return container_of(task_subsys_state(task, devices_subsys_id), dev_cgroup, css);
}

static cgroup_subsys_state *devcgroup_create(cgroup_subsys *, cgroup *cgrp)
{
	// The variable hides the type of the same name, so the type needs the struct keyword here.
	auto *dev_cgroup = (struct dev_cgroup *)kzalloc(sizeof(struct dev_cgroup), GFP_KERNEL);
	if (!dev_cgroup)
		return ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&dev_cgroup->whitelist);
	if (!cgrp->parent) {
		auto *wh = (dev_whitelist_item *)kzalloc(sizeof(dev_whitelist_item), GFP_KERNEL);
		if (!wh) {
			kfree(dev_cgroup);
			return ERR_PTR(-ENOMEM);
		}
		wh->minor = wh->major = DEVCG_WILDCARD;
		wh->type = DEV_ALL;
		wh->access = ACC_MASK;
		list_add(&wh->list, &dev_cgroup->whitelist);
	} else {
		mutex_lock(&devcgroup_mutex);
		int ret = dev_whitelist_copy(&dev_cgroup->whitelist, &cgroup_to_devcgroup(cgrp->parent)->whitelist);
		mutex_unlock(&devcgroup_mutex);
		if (ret) {
			kfree(dev_cgroup);
			return ERR_PTR(ret);
		}
	}
	return &dev_cgroup->css;
}

static void devcgroup_destroy(cgroup_subsys *, cgroup *cgrp)
{
	// The list head lives inside the structure, so the entries must be cleared before it is freed.
	dev_cgroup *dev_cgroup = cgroup_to_devcgroup(cgrp);
	dev_whitelist_clear(&dev_cgroup->whitelist);
	kfree(dev_cgroup);
}

static int devcgroup_can_attach(cgroup_subsys *, cgroup *, task_struct *task, bool)
{
	// A task may move itself without privilege; moving another task needs CAP_SYS_ADMIN.
	if (current != task && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

static char type_to_char(short type)
{
	if (type == DEV_ALL)
		return 'a';
	if (type == DEV_CHAR)
		return 'c';
	if (type == DEV_BLOCK)
		return 'b';
	return 'X';
}

static int devcgroup_seq_read(cgroup *cgrp, cftype *, seq_file *m)
{
	dev_cgroup *devcgroup = cgroup_to_devcgroup(cgrp);
	rcu_read_lock();
	dev_whitelist_item *wh;
	list_for_each_entry_rcu(wh, &devcgroup->whitelist, list) {
		// Four bytes hold the three access letters and the terminator. An entry with no access
		// bits prints an empty string.
		char maj[12], min[12], acc[4];
		int n = 0;
		// One look at the bits a writer may be changing under us.
		short access = READ_ONCE(wh->access);
		if (access & ACC_READ)
			acc[n++] = 'r';
		if (access & ACC_WRITE)
			acc[n++] = 'w';
		if (access & ACC_MKNOD)
			acc[n++] = 'm';
		acc[n] = 0;
		set_majmin(maj, wh->major);
		set_majmin(min, wh->minor);
		seq_printf(m, "%c %s:%s %s\n", type_to_char(wh->type), maj, min, acc);
	}
	rcu_read_unlock();
	return 0;
}

static int devcgroup_access_write(cgroup *cgrp, cftype *cft, const char *buffer)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	dev_whitelist_item wh;
	// Parsed into a local item before the mutex is taken, so malformed input returns without
	// touching any list.
	int ret = devcgroup_parse_item(buffer, &wh);
	if (ret)
		return ret;
	dev_cgroup *devcgroup = cgroup_to_devcgroup(cgrp);
	mutex_lock(&devcgroup_mutex);
	switch (cft->private_) {
	case DEVCG_ALLOW:
		// A group cannot be given what its parent lacks. The test and the addition share one hold
		// of the mutex, so the parent's entry cannot be withdrawn in between. The topmost group
		// has no parent and skips the test.
		if (cgrp->parent && !devcgroup_parent_grants(&cgroup_to_devcgroup(cgrp->parent)->whitelist, &wh))
			ret = -EPERM;
		else
			ret = dev_whitelist_add(&devcgroup->whitelist, &wh);
		break;
	case DEVCG_DENY:
		dev_whitelist_rm(&devcgroup->whitelist, &wh);
		break;
	default:
		ret = -EINVAL;
	}
	mutex_unlock(&devcgroup_mutex);
	return ret;
}

// One write handler serves two files, and private_ tells it which list operation to perform.
static constinit cftype dev_cgroup_files[] = {
	{.name = "allow", .private_ = DEVCG_ALLOW, .write_string = devcgroup_access_write},
	{.name = "deny", .private_ = DEVCG_DENY, .write_string = devcgroup_access_write},
	{.name = "list", .private_ = DEVCG_LIST, .read_seq_string = devcgroup_seq_read},
};

static int devcgroup_populate(cgroup_subsys *ss, cgroup *cgrp)
{
	return cgroup_add_files(cgrp, ss, dev_cgroup_files, (int)ARRAY_SIZE(dev_cgroup_files));
}

extern "C" {
cgroup_subsys devices_subsys = {
	.create = devcgroup_create,
	.destroy = devcgroup_destroy,
	.can_attach = devcgroup_can_attach,
	.populate = devcgroup_populate,
	.subsys_id = devices_subsys_id,
	.name = "devices",
};

static int devcgroup_check(int mode, dev_t dev, short access)
{
	// Anything but a block device counts as a character device, so callers must filter out other
	// file types first, as both functions below do.
	short type = S_ISBLK(mode) ? DEV_BLOCK : DEV_CHAR;
	rcu_read_lock();
	int ret = dev_whitelist_check(&task_devcgroup(current)->whitelist, type, MAJOR(dev), MINOR(dev), access);
	rcu_read_unlock();
	return ret;
}

int devcgroup_inode_permission(inode *inode, int mask)
{
	if (!S_ISBLK(inode->i_mode) && !S_ISCHR(inode->i_mode))
		return 0;
	if (!inode->i_rdev)
		return 0;
	// Only the read and write bits are translated; other bits in mask have no effect on the check.
	short access = 0;
	if (mask & MAY_WRITE)
		access |= ACC_WRITE;
	if (mask & MAY_READ)
		access |= ACC_READ;
	return devcgroup_check(inode->i_mode, inode->i_rdev, access);
}

// Creating a node is checked for the mknod right alone. A group allowed only that may create the
// node yet is refused when it opens it for reading or writing.
int devcgroup_inode_mknod(int mode, dev_t dev)
{
	if (!S_ISBLK(mode) && !S_ISCHR(mode))
		return 0;
	return devcgroup_check(mode, dev, ACC_MKNOD);
}
}
