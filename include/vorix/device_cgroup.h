#pragma once
// The "devices" controller's allow lists (security/device_cgroup*.cc).
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"

#define ACC_MKNOD 1
#define ACC_READ 2
#define ACC_WRITE 4
#define ACC_MASK (ACC_MKNOD | ACC_READ | ACC_WRITE)

#define DEV_BLOCK 1
#define DEV_CHAR 2
#define DEV_ALL 4

#define DEVCG_WILDCARD 0xFFFFFFFFu

#define DEVCG_ALLOW 1
#define DEVCG_DENY 2
#define DEVCG_LIST 3

struct dev_whitelist_item {
	u32 major, minor;
	short type;
	short access;
	list_head list;
	rcu_head rcu;
};

__BEGIN_C
[[nodiscard]] int devcgroup_parse_item(const char *text, dev_whitelist_item *wh);
bool devcgroup_parent_grants(list_head *parent, const dev_whitelist_item *wh);
[[nodiscard]] int dev_whitelist_add(list_head *list, const dev_whitelist_item *wh);
void dev_whitelist_rm(list_head *list, const dev_whitelist_item *wh);
void dev_whitelist_clear(list_head *list);
[[nodiscard]] int dev_whitelist_copy(list_head *dest, list_head *orig);
// 0 when some item of the list grants the access to the node, else -EPERM.
[[nodiscard]] int dev_whitelist_check(list_head *list, short type, u32 major, u32 minor, short access);
void set_majmin(char *str, unsigned m);
void whitelist_item_free(rcu_head *rcu);

// The VFS's checks of device inodes against the caller's group.
struct inode;
[[nodiscard]] int devcgroup_inode_permission(inode *inode, int mask);
[[nodiscard]] int devcgroup_inode_mknod(int mode, dev_t dev);
__END_C
