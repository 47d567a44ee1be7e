/*
 * Declares what the control-group core, its file code and the option parser share: the parsed
 * mount options, the global locks, the list of roots and the helpers that work on them.
 * cgroup_mutex guards changes to the hierarchy, while css_set_lock is held shared during a walk
 * over a group's tasks. The lock annotations on the prototypes state what a caller holds
 * afterwards.
 */
#pragma once
// Shared between the control-group core, its files and the host tests.
#include "vorix/cgroup.h"

#define CSS_SET_HASH_BITS 7
// 1 << 7 gives 128 buckets, matching the 0 to 127 range of css_set_hash.
#define CSS_SET_TABLE_SIZE (1 << CSS_SET_HASH_BITS)

struct cgroup_sb_opts {
	u64 subsys_bits;
	u64 flags;
	// This string and name are allocated by the parser and released by cgroup_free_options.
	char *release_agent;
	bool clone_children;
	char *name;
	bool none;
	cgroup_root *new_root;
};

__BEGIN_C
[[nodiscard]] int cgroup_parse_options(char *data, cgroup_sb_opts *opts, cgroup_subsys *const table[], int count);
void cgroup_free_options(cgroup_sb_opts *opts);
unsigned int css_set_hash(cgroup_subsys_state *const css[CGROUP_SUBSYS_COUNT]);

extern cgroup_subsys *const cgroup_subsys_table[CGROUP_SUBSYS_COUNT];
extern struct mutex cgroup_mutex;
extern rwlock_t css_set_lock;
void cgroup_lock(void) __acquires(cgroup_mutex);
void cgroup_unlock(void) __releases(cgroup_mutex);
// True means cgroup_mutex is held and the caller must call cgroup_unlock; on false there is
// nothing to unlock.
bool cgroup_lock_live_group(cgroup *cgrp) __try_acquires(true, cgroup_mutex);
// The lock stays held until cgroup_iter_end, so a loop body in between must not sleep.
void cgroup_iter_start(cgroup *cgrp, cgroup_iter *it) __acquires_shared(css_set_lock);
void cgroup_iter_end(cgroup *cgrp, cgroup_iter *it) __releases_shared(css_set_lock);
extern cgroup_root rootnode;
extern list_head cgroup_roots;
extern int root_count;

#define for_each_subsys(root, ss) list_for_each_entry(ss, &(root)->subsys_list, sibling)

cgroup *task_cgroup_from_root(task_struct *task, cgroup_root *root);
void check_for_release(cgroup *cgrp);
[[nodiscard]] int cgroup_populate_dir(cgroup *cgrp);
[[nodiscard]] int cgroup_create_root_dir(super_block *sb);
[[nodiscard]] int cgroup_attach_task_locked(cgroup *cgrp, task_struct *tsk);
extern const struct inode_operations cgroup_dir_inode_operations;
extern const struct dentry_operations cgroup_dops;
extern const struct file_operations proc_cgroup_operations;
void cgroup_files_init(void);
extern struct backing_dev_info cgroup_backing_dev_info;
void init_cgroup_housekeeping(cgroup *cgrp);
void cgroup_wakeup_rmdir_waiter(cgroup *cgrp);
__END_C
