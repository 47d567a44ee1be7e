#pragma once
// Control groups: hierarchies of task groups with per-group state of the
// resource controllers (kernel/cgroup*.cc).
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/compiler.h"
#include "vorix/idr.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct css_set;
struct dentry;
struct file;
struct inode;
struct seq_file;
struct super_block;
struct task_struct;

enum cgroup_subsys_id {
	cpuset_subsys_id,
	ns_subsys_id,
	cpu_cgroup_subsys_id,
	cpuacct_subsys_id,
	mem_cgroup_subsys_id,
	devices_subsys_id,
	freezer_subsys_id,
	net_cls_subsys_id,
	CGROUP_SUBSYS_COUNT
};

#define MAX_CGROUP_ROOT_NAMELEN 64
#define CGROUP_RELEASE_AGENT_LEN 4096
#define MAX_CFTYPE_NAME 64
#define CGROUP_SUPER_MAGIC 0x27e0eb

// cgroup_subsys_state flags
#define CSS_ROOT 0
#define CSS_REMOVED 1

// A subsystem state's id (subsystems with use_id): 1 to 65535, with the
// ids of its ancestors from the top down ending in its own.
struct css_id {
	struct cgroup_subsys_state *css;	/* published once the files exist */
	unsigned short id;
	unsigned short depth;
	struct rcu_head rcu_head;
	unsigned short stack[];
};

typedef struct css_id css_id_t;

struct cgroup_subsys_state {
	struct cgroup *cgroup;
	atomic_t refcnt;	/* 1 is the group's own base reference */
	unsigned long flags;
	css_id_t *id;
};

// cgroup flags
#define CGRP_REMOVED 0
#define CGRP_RELEASABLE 1
#define CGRP_NOTIFY_ON_RELEASE 2
#define CGRP_WAIT_ON_RMDIR 3
#define CGRP_CLONE_CHILDREN 4

// Named here for the contracts only: users take cgroup_mutex through
// cgroup_lock, and css_set_lock stays kernel/cgroup's.
__BEGIN_C
extern struct mutex cgroup_mutex;
extern rwlock_t css_set_lock;
__END_C
// The hierarchy's links change under cgroup_mutex; parent, root, top_cgroup
// and the dentry are set when the group is made; subsys[] is filled then
// (and at bind) and read under RCU; release_list is kernel/cgroup's
// release_list_lock's; flags change by atomic bit operations.
struct cgroup {
	unsigned long flags;
	atomic_t count;		/* css sets linked here */
	list_head sibling __guarded_by(cgroup_mutex);
	list_head children __guarded_by(cgroup_mutex);
	cgroup *parent;
	struct dentry *dentry;
	cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	cgroup_root *root;
	cgroup *top_cgroup;
	list_head css_sets __guarded_by(css_set_lock);	/* cg_cgroup_link.cgrp_link_list */
	list_head release_list;
	list_head pidlists __guarded_by(pidlist_mutex);
	struct mutex pidlist_mutex;
	struct rcu_head rcu_head;
	list_head event_list __guarded_by(event_list_lock);
	spinlock_t event_list_lock;
};

// cgroup_root flags
#define ROOT_NOPREFIX 0

struct cgroup_root {
	super_block *sb;
	u64 subsys_bits;
	int hierarchy_id;
	u64 actual_subsys_bits;
	list_head subsys_list;
	cgroup top_cgroup;
	int number_of_cgroups;
	list_head root_list;
	u64 flags;
	char release_agent_path[CGROUP_RELEASE_AGENT_LEN];
	char name[MAX_CGROUP_ROOT_NAMELEN];
};

struct css_set {
	atomic_t refcount;
	hlist_node hlist;
	list_head tasks;	/* task_struct.cg_list, under css_set_lock */
	list_head cg_links;	/* in hierarchy-creation order */
	cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	struct rcu_head rcu_head;
};

struct cg_cgroup_link {
	list_head cgrp_link_list;
	cgroup *cgrp;
	list_head cg_link_list;
	css_set *cg;
};

struct cgroup_map_cb {
	int (*fill)(cgroup_map_cb *cb, const char *key, u64 value);
	void *state;
};

struct cftype {
	char name[MAX_CFTYPE_NAME];
	int private_;
	int mode;
	size_t max_write_len;
	int (*open)(inode *inode, file *file);
	ssize_t (*read)(cgroup *cgrp, cftype *cft, file *file, char *buf, size_t nbytes, loff_t *ppos);
	u64 (*read_u64)(cgroup *cgrp, cftype *cft);
	s64 (*read_s64)(cgroup *cgrp, cftype *cft);
	int (*read_map)(cgroup *cgrp, cftype *cft, cgroup_map_cb *cb);
	int (*read_seq_string)(cgroup *cgrp, cftype *cft, seq_file *m);
	ssize_t (*write)(cgroup *cgrp, cftype *cft, file *file, const char *buf, size_t nbytes, loff_t *ppos);
	int (*write_u64)(cgroup *cgrp, cftype *cft, u64 val);
	int (*write_s64)(cgroup *cgrp, cftype *cft, s64 val);
	int (*write_string)(cgroup *cgrp, cftype *cft, const char *buffer);
	int (*trigger)(cgroup *cgrp, unsigned int event);
	int (*release)(inode *inode, file *file);
	int (*register_event)(cgroup *cgrp, cftype *cft, struct eventfd_ctx *eventfd, const char *args);
	void (*unregister_event)(cgroup *cgrp, cftype *cft, struct eventfd_ctx *eventfd);
};

struct cgroup_subsys {
	cgroup_subsys_state *(*create)(cgroup_subsys *ss, cgroup *cgrp);
	int (*pre_destroy)(cgroup_subsys *ss, cgroup *cgrp);
	void (*destroy)(cgroup_subsys *ss, cgroup *cgrp);
	int (*can_attach)(cgroup_subsys *ss, cgroup *cgrp, task_struct *tsk, bool threadgroup);
	void (*attach)(cgroup_subsys *ss, cgroup *cgrp, cgroup *old_cgrp, task_struct *tsk, bool threadgroup);
	void (*fork)(cgroup_subsys *ss, task_struct *task);
	void (*exit)(cgroup_subsys *ss, task_struct *task);
	int (*populate)(cgroup_subsys *ss, cgroup *cgrp);
	void (*post_clone)(cgroup_subsys *ss, cgroup *cgrp);
	void (*bind)(cgroup_subsys *ss, cgroup *root);
	// Fixed in the build, or set once at start-up (active, and disabled
	// by the boot option).
	int subsys_id;
	int active;
	int disabled;
	int early_init;
	bool use_id;
	struct idr idr __guarded_by(id_lock);	/* looked up under RCU */
	spinlock_t id_lock;
	const char *name;
	struct mutex hierarchy_mutex;
	cgroup_root *root __guarded_by(cgroup_mutex);	/* the hierarchy it is bound to */
	list_head sibling __guarded_by(cgroup_mutex);
};

struct ptr_heap;
struct cgroup_scanner {
	cgroup *cg;
	bool (*test_task)(task_struct *p, cgroup_scanner *scan);
	void (*process_task)(task_struct *p, cgroup_scanner *scan);
	// Optional: a heap prepared by the caller, so that the scan cannot
	// fail for memory once the caller has changed its state.
	ptr_heap *heap;
	void *data;
};

struct cgroup_iter {
	list_head *cg_link;
	list_head *task;
};

__BEGIN_C
extern cgroup_subsys cpuset_subsys, ns_subsys, cpu_cgroup_subsys, cpuacct_subsys, mem_cgroup_subsys,
	devices_subsys, freezer_subsys, net_cls_subsys;
extern css_set init_css_set;

void cgroup_init_early(void);
[[nodiscard]] int cgroup_init_checked(void);
int cgroup_init(void);
void cgroup_fork(task_struct *child);
void cgroup_fork_callbacks(task_struct *child);
void cgroup_post_fork(task_struct *child);
void cgroup_exit(task_struct *tsk, int run_callbacks);
void cgroup_lock(void) __acquires(cgroup_mutex);
void cgroup_unlock(void) __releases(cgroup_mutex);
bool cgroup_lock_live_group(cgroup *cgrp) __try_acquires(true, cgroup_mutex);
[[nodiscard]] int cgroup_add_file(cgroup *cgrp, cgroup_subsys *subsys, const cftype *cft);
[[nodiscard]] int cgroup_add_files(cgroup *cgrp, cgroup_subsys *subsys, const cftype cft[], int count);
[[nodiscard]] int cgroup_path(const cgroup *cgrp, char *buf, int buflen);
int cgroup_task_count(const cgroup *cgrp);
bool cgroup_is_descendant(const cgroup *cgrp, task_struct *task);
[[nodiscard]] int cgroup_attach_task(cgroup *cgrp, task_struct *tsk);
[[nodiscard]] int cgroup_clone(task_struct *tsk, cgroup_subsys *subsys, const char *nodename);
struct pid;
// A task given new namespaces moves to a new group named by its pid in the
// "ns" hierarchy; 0 while that is not mounted.
[[nodiscard]] int ns_cgroup_clone(task_struct *tsk, struct pid *pid);
void cgroup_iter_start(cgroup *cgrp, cgroup_iter *it);
task_struct *cgroup_iter_next(cgroup *cgrp, cgroup_iter *it);
void cgroup_iter_end(cgroup *cgrp, cgroup_iter *it);
void __css_put(cgroup_subsys_state *css);
[[nodiscard]] int cgroup_scan_tasks(cgroup_scanner *scan);
bool cgroup_freezing_or_frozen(task_struct *task);
unsigned short css_id(cgroup_subsys_state *css);
unsigned short css_depth(cgroup_subsys_state *css);
cgroup_subsys_state *css_lookup(cgroup_subsys *ss, int id);
cgroup_subsys_state *css_get_next(cgroup_subsys *ss, int id, cgroup_subsys_state *root, int *foundid);
bool css_is_ancestor(cgroup_subsys_state *cg, const cgroup_subsys_state *root);
void free_css_id(cgroup_subsys *ss, cgroup_subsys_state *css);
[[nodiscard]] int cgroup_alloc_css_id(cgroup_subsys *ss, cgroup *parent, cgroup *child);
[[nodiscard]] int cgroup_init_idr(cgroup_subsys *ss, cgroup_subsys_state *rootcss);
void sched_move_task(task_struct *tsk);
__END_C

static inline bool cgroup_is_removed(const cgroup *cgrp) { return test_bit(CGRP_REMOVED, &cgrp->flags); }

// The task's state of one subsystem; the caller holds RCU, the task lock or
// cgroup_mutex.
static inline cgroup_subsys_state *task_subsys_state(task_struct *task, int subsys_id);
static inline cgroup *task_cgroup(task_struct *task, int subsys_id);
static inline cgroup_subsys_state *cgroup_css(cgroup *cgrp, int subsys_id)
{
	return cgrp->subsys[subsys_id];
}
static inline void css_get(cgroup_subsys_state *css)
{
	if (!test_bit(CSS_ROOT, &css->flags))
		atomic_inc(&css->refcnt);
}
static inline void css_put(cgroup_subsys_state *css)
{
	if (!test_bit(CSS_ROOT, &css->flags))
		__css_put(css);
}
// Holds a group against finishing its removal meanwhile (a charge being
// committed); the release wakes an rmdir waiting on it.
static inline void cgroup_exclude_rmdir(cgroup_subsys_state *css) { css_get(css); }
__BEGIN_C
void cgroup_release_and_wakeup_rmdir(cgroup_subsys_state *css);
__END_C

#include "vorix/sched.h"

// The task's css set, for readers under RCU or css_set_lock: writers swap
// it under alloc_lock with rcu_assign_pointer, and a set is freed a grace
// period after its last put (which takes css_set_lock).
static inline css_set *task_css_set(task_struct *task) __no_lock_analysis { return rcu_dereference(task->cgroups); }

static inline cgroup_subsys_state *task_subsys_state(task_struct *task, int subsys_id)
{
	return task_css_set(task)->subsys[subsys_id];
}
static inline cgroup *task_cgroup(task_struct *task, int subsys_id)
{
	return task_subsys_state(task, subsys_id)->cgroup;
}

// The whole-group half of a subsystem's can_attach: the first non-zero
// answer of check for the other threads of task's group, or 0.
template <typename Check> inline int cgroup_check_other_threads(task_struct *task, Check check)
{
	int ret = 0;
	rcu_read_lock();
	for (task_struct *t = next_thread(task); t != task && !ret; t = next_thread(t))
		ret = check(t);
	rcu_read_unlock();
	return ret;
}
