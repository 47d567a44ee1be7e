// Control groups: the subsystem table, hierarchies and their binding, css
// sets and their hash, fork and exit, task attachment and the "cgroup"
// file system type. Directories and control files: kernel/cgroup_files.cc.
#include "kernel/cgroup/cgroup_internal.h"
#include "vorix/backing-dev.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/prio_heap.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" {
// Indexed by subsys_id: position i is also the index into the subsys arrays of groups and sets and
// the bit 1 << i in a hierarchy's mask. cgroup_init_early stops the boot with BUG when an entry
// sits at a place other than its id.
cgroup_subsys *const cgroup_subsys_table[CGROUP_SUBSYS_COUNT] = {
	&cpuset_subsys,	 &ns_subsys,	  &cpu_cgroup_subsys, &cpuacct_subsys,
	&mem_cgroup_subsys, &devices_subsys, &freezer_subsys,	 &net_cls_subsys,
};

// Held while hierarchies are mounted, remounted or rebound and while cgroup_clone moves a task.
// Where a directory's i_mutex is needed too, that one is taken first, which is why cgroup_clone
// drops this lock before its directory work.
DEFINE_MUTEX(cgroup_mutex);
// Guards the hash table, the links between sets and groups, and the task lists of the sets. A
// reader may raise a set's reference count under the read lock; the drop to zero happens under the
// write lock, so a set found in the table is alive.
DEFINE_RWLOCK(css_set_lock);
// Home of the subsystems that are not bound to a mounted hierarchy. It is counted in root_count
// but is not put on cgroup_roots.
cgroup_root rootnode;
list_head cgroup_roots = LIST_HEAD_INIT(cgroup_roots);
int root_count;
css_set init_css_set;
}

static cg_cgroup_link init_css_set_link;
static hlist_head css_set_table[CSS_SET_TABLE_SIZE];
static int css_set_count;
static int need_forkexit_callback;
static DEFINE_SPINLOCK(hierarchy_id_lock);
static unsigned long hierarchy_ids[BITS_TO_LONGS(1024)];
static int next_hierarchy_id;

#define dummytop (&rootnode.top_cgroup)

static inline bool notify_on_release(const cgroup *cgrp) { return test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags); }

extern "C" {

void cgroup_lock(void) { mutex_lock(&cgroup_mutex); }
void cgroup_unlock(void) { mutex_unlock(&cgroup_mutex); }

void init_cgroup_housekeeping(cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->sibling);
	INIT_LIST_HEAD(&cgrp->children);
	INIT_LIST_HEAD(&cgrp->css_sets);
	INIT_LIST_HEAD(&cgrp->release_list);
	INIT_LIST_HEAD(&cgrp->pidlists);
	mutex_init(&cgrp->pidlist_mutex);
	INIT_LIST_HEAD(&cgrp->event_list);
	spin_lock_init(&cgrp->event_list_lock);
}

static void init_cgroup_root(cgroup_root *root)
{
	cgroup *cgrp = &root->top_cgroup;
	INIT_LIST_HEAD(&root->subsys_list);
	INIT_LIST_HEAD(&root->root_list);
	// The top group counts itself, so 1 means a hierarchy without child groups, which
	// rebind_subsystems and cgroup_kill_sb test for.
	root->number_of_cgroups = 1;
	cgrp->root = root;
	cgrp->top_cgroup = cgrp;
	init_cgroup_housekeeping(cgrp);
}

// Ids from next_hierarchy_id upward, wrapping to the lowest free one.
static bool init_root_id(cgroup_root *root)
{
	spin_lock(&hierarchy_id_lock);
	unsigned long nbits = sizeof(hierarchy_ids) * 8;
	// There are 1024 bits. After id 1023 next_hierarchy_id is 1024, the forward search finds
	// nothing and the search from 0 returns the lowest free id. Starting past the last id given
	// puts off the reuse of a freed one.
	unsigned long id = find_next_zero_bit(hierarchy_ids, nbits, (unsigned long)next_hierarchy_id);
	if (id >= nbits)
		id = find_first_zero_bit(hierarchy_ids, nbits);
	bool ok = id < nbits;
	if (ok) {
		__set_bit(id, hierarchy_ids);
		root->hierarchy_id = (int)id;
		next_hierarchy_id = (int)id + 1;
	}
	spin_unlock(&hierarchy_id_lock);
	return ok;
}

static void free_root_id(cgroup_root *root)
{
	spin_lock(&hierarchy_id_lock);
	__clear_bit((unsigned long)root->hierarchy_id, hierarchy_ids);
	spin_unlock(&hierarchy_id_lock);
}

static void init_cgroup_css(cgroup_subsys_state *css, cgroup_subsys *ss, cgroup *cgrp)
{
	css->cgroup = cgrp;
	// The base reference, which belongs to the group itself. __css_put therefore takes a fall back
	// to 1, not 0, as the sign that the users are gone.
	atomic_set(&css->refcnt, 1);
	css->flags = 0;
	css->id = nullptr;
	if (cgrp == dummytop)
		set_bit(CSS_ROOT, &css->flags);
	BUG_ON(cgrp->subsys[ss->subsys_id]);
	cgrp->subsys[ss->subsys_id] = css;
}

// Start-up, before rest_init makes a second thread: nothing else reaches
// the subsystem or the hierarchy yet.
static void __init cgroup_init_subsys(cgroup_subsys *ss) __no_lock_analysis
{
	printk(KERN_INFO "Initializing cgroup subsys %s\n", ss->name);
	list_add(&ss->sibling, &rootnode.subsys_list);
	ss->root = &rootnode;
	cgroup_subsys_state *css = ss->create(ss, dummytop);
	BUG_ON(IS_ERR(css));
	init_cgroup_css(css, ss, dummytop);
	init_css_set.subsys[ss->subsys_id] = dummytop->subsys[ss->subsys_id];
	if (ss->use_id)
		BUG_ON(cgroup_init_idr(ss, css));
	need_forkexit_callback |= ss->fork || ss->exit;
	mutex_init(&ss->hierarchy_mutex);
	ss->active = 1;
}

void __init cgroup_init_early(void)
{
	// The first reference stands for init_task; cgroup_fork adds one for each child that inherits
	// the set.
	atomic_set(&init_css_set.refcount, 1);
	INIT_LIST_HEAD(&init_css_set.cg_links);
	INIT_LIST_HEAD(&init_css_set.tasks);
	INIT_HLIST_NODE(&init_css_set.hlist);
	css_set_count = 1;
	init_cgroup_root(&rootnode);
	root_count = 1;
	task_lock(&init_task);
	init_task.cgroups = &init_css_set;
	init_task.mems_allowed = NODE_MASK_ALL;
	task_unlock(&init_task);
	// Task lists are kept from the start: every task is on its set's list.
	INIT_LIST_HEAD(&init_task.cg_list);
	list_add(&init_task.cg_list, &init_css_set.tasks);

	init_css_set_link.cg = &init_css_set;
	init_css_set_link.cgrp = dummytop;
	list_add(&init_css_set_link.cgrp_link_list, &rootnode.top_cgroup.css_sets);
	list_add(&init_css_set_link.cg_link_list, &init_css_set.cg_links);

	for (auto &bucket : css_set_table)
		bucket.first = nullptr;

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_subsys *ss = cgroup_subsys_table[i];
		BUG_ON(!ss->name);
		BUG_ON(strlen(ss->name) > 32);
		BUG_ON(!ss->create);
		BUG_ON(!ss->destroy);
		if (ss->subsys_id != i) {
			printk(KERN_ERR "cgroup: Subsys %s id == %d\n", ss->name, ss->subsys_id);
			BUG();
		}
		if (ss->early_init)
			cgroup_init_subsys(ss);
	}
}

extern fs_type cgroup_fs_type;

int __init cgroup_init(void)
{
	int err = bdi_init(&cgroup_backing_dev_info);
	if (err)
		return err;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_subsys *ss = cgroup_subsys_table[i];
		if (!ss->early_init)
			cgroup_init_subsys(ss);
	}
	// The hash is taken over the subsystem state pointers, so the set can go into the table only
	// after both rounds of cgroup_init_subsys have filled them in.
	hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);
	// This comes before the file system is registered, so rootnode gets id 0 ahead of any mount;
	// cgroup_drop_root relies on a mounted hierarchy having another id.
	BUG_ON(!init_root_id(&rootnode));
	err = register_filesystem(&cgroup_fs_type);
	if (err) {
		printk(KERN_ERR "cgroup: cannot register the file system: %d\n", err);
		bdi_destroy(&cgroup_backing_dev_info);
		return err;
	}
	cgroup_files_init();
	return 0;
}

// strsep cuts the list in place. In "a,,b" the empty piece is skipped, and a name that matches no
// subsystem is passed over without a message. Returning 1 tells the __setup handling that the
// option was used.
static int __init cgroup_disable(char *str)
{
	char *token;
	while ((token = strsep(&str, ",")) != nullptr) {
		if (!*token)
			continue;
		for (cgroup_subsys *ss : cgroup_subsys_table) {
			if (!strcmp(token, ss->name)) {
				ss->disabled = 1;
				printk(KERN_INFO "Disabling %s control group subsystem\n", ss->name);
				break;
			}
		}
	}
	return 1;
}
__setup("cgroup_disable=", cgroup_disable);

// ---- css sets ----

static void free_css_set_rcu(rcu_head *head)
{
	kfree(container_of(head, css_set, rcu_head));
}

// Drops one reference. Above 1 the compare-and-exchange loop does it without the lock, so 3
// becomes 2 there. At 1 the lock comes first, since find_css_set may take a reference under the
// read lock; if it just did, the count goes from 2 to 1 and the set lives on.
static void __put_css_set(css_set *cg, bool taskexit)
{
	// Not the last reference: no lock.
	for (;;) {
		int old = atomic_read(&cg->refcount);
		if (old == 1)
			break;
		if (atomic_cmpxchg(&cg->refcount, old, old - 1) == old)
			return;
	}
	write_lock(&css_set_lock);
	if (!atomic_dec_and_test(&cg->refcount)) {
		write_unlock(&css_set_lock);
		return;
	}
	hlist_del(&cg->hlist);
	css_set_count--;
	cg_cgroup_link *link, *saved;
	list_for_each_entry_safe(link, saved, &cg->cg_links, cg_link_list) {
		cgroup *cgrp = link->cgrp;
		list_del(&link->cg_link_list);
		list_del(&link->cgrp_link_list);
		// link_css_set raised this count once for the link. When the last set goes, a group that
		// asked for notification is checked. A task's exit marks the group releasable here, while
		// cgroup_attach_task sets that mark itself.
		if (atomic_dec_and_test(&cgrp->count) && notify_on_release(cgrp)) {
			if (taskexit)
				set_bit(CGRP_RELEASABLE, &cgrp->flags);
			check_for_release(cgrp);
		}
		kfree(link);
	}
	write_unlock(&css_set_lock);
	// A reader under RCU may still hold the pointer it took from a task, so the memory is freed
	// after a grace period.
	call_rcu(&cg->rcu_head, free_css_set_rcu);
}

static inline void get_css_set(css_set *cg) { atomic_inc(&cg->refcount); }
static inline void put_css_set(css_set *cg) { __put_css_set(cg, false); }
static inline void put_css_set_taskexit(css_set *cg) { __put_css_set(cg, true); }

// Tells whether cg is the set find_css_set wants. Equal state pointers are not enough, since a
// hierarchy without subsystems has none, so the groups are compared too. Both link lists pass
// through the hierarchies in the same order, because mounts and find_css_set append at the tail;
// one step on each list therefore lands on the same root.
static bool compare_css_sets(css_set *cg, css_set *old_cg, cgroup *new_cgrp,
			     cgroup_subsys_state *const tmpl[CGROUP_SUBSYS_COUNT])
{
	if (memcmp(tmpl, cg->subsys, sizeof(cg->subsys)))
		return false;
	list_head *l1 = &cg->cg_links, *l2 = &old_cg->cg_links;
	for (;;) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cg->cg_links) {
			BUG_ON(l2 != &old_cg->cg_links);
			break;
		}
		BUG_ON(l2 == &old_cg->cg_links);
		cgroup *c1 = list_entry(l1, cg_cgroup_link, cg_link_list)->cgrp;
		cgroup *c2 = list_entry(l2, cg_cgroup_link, cg_link_list)->cgrp;
		BUG_ON(c1->root != c2->root);
		if (c1->root == new_cgrp->root) {
			if (c1 != new_cgrp)
				return false;
		} else if (c1 != c2) {
			return false;
		}
	}
	return true;
}

static void free_cg_links(list_head *tmp)
{
	cg_cgroup_link *link, *saved;
	list_for_each_entry_safe(link, saved, tmp, cgrp_link_list) {
		list_del(&link->cgrp_link_list);
		kfree(link);
	}
}

// Runs ahead of the locked section, because a GFP_KERNEL allocation may sleep. Spare links are
// chained through cgrp_link_list. On failure the ones made so far are freed and tmp is left empty,
// so the caller has nothing to clean up.
static int allocate_cg_links(int count, list_head *tmp)
{
	INIT_LIST_HEAD(tmp);
	for (int i = 0; i < count; i++) {
		auto *link = (cg_cgroup_link *)kmalloc(sizeof(cg_cgroup_link), GFP_KERNEL);
		if (!link) {
			free_cg_links(tmp);
			return -ENOMEM;
		}
		list_add(&link->cgrp_link_list, tmp);
	}
	return 0;
}

static void link_css_set(list_head *tmp, css_set *cg, cgroup *cgrp)
{
	BUG_ON(list_empty(tmp));
	cg_cgroup_link *link = list_first_entry(tmp, cg_cgroup_link, cgrp_link_list);
	link->cg = cg;
	link->cgrp = cgrp;
	atomic_inc(&cgrp->count);
	list_move(&link->cgrp_link_list, &cgrp->css_sets);
	// Appending keeps the hierarchy order that compare_css_sets depends on; adding at the head
	// could trip its BUG_ON on differing roots.
	list_add_tail(&link->cg_link_list, &cg->cg_links);
}

// The set holding the old set's groups with cgrp in place of the old one
// of cgrp's hierarchy: shared when it exists, else made.
static css_set *find_css_set(css_set *oldcg, cgroup *cgrp)
{
	cgroup_subsys_state *tmpl[CGROUP_SUBSYS_COUNT];
	cgroup_root *root = cgrp->root;
	// A hierarchy mask of binary 101 takes entries 0 and 2 from cgrp and the rest from oldcg.
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		tmpl[i] = (root->subsys_bits & (1ULL << i)) ? cgrp->subsys[i] : oldcg->subsys[i];

	unsigned int bucket = css_set_hash(tmpl);
	read_lock(&css_set_lock);
	hlist_node *node;
	for (node = css_set_table[bucket].first; node; node = node->next) {
		css_set *cg = container_of(node, css_set, hlist);
		if (compare_css_sets(cg, oldcg, cgrp, tmpl)) {
			get_css_set(cg);
			read_unlock(&css_set_lock);
			return cg;
		}
	}
	read_unlock(&css_set_lock);

	auto *res = (css_set *)kzalloc(sizeof(css_set), GFP_KERNEL);
	if (!res)
		return nullptr;
	list_head tmp;
	// One link per hierarchy, rootnode included, since a set belongs to one group in each. Mount
	// and unmount change root_count under cgroup_mutex, so callers must hold it; otherwise the
	// spare list could run short or have links left over, and a BUG_ON would fire.
	if (allocate_cg_links(root_count, &tmp)) {
		kfree(res);
		return nullptr;
	}
	atomic_set(&res->refcount, 1);
	INIT_LIST_HEAD(&res->cg_links);
	INIT_LIST_HEAD(&res->tasks);
	INIT_HLIST_NODE(&res->hlist);
	memcpy(res->subsys, tmpl, sizeof(res->subsys));

	write_lock(&css_set_lock);
	cg_cgroup_link *link;
	list_for_each_entry(link, &oldcg->cg_links, cg_link_list) {
		cgroup *c = link->cgrp;
		if (c->root == cgrp->root)
			c = cgrp;
		link_css_set(&tmp, res, c);
	}
	BUG_ON(!list_empty(&tmp));
	css_set_count++;
	hlist_add_head(&res->hlist, &css_set_table[bucket]);
	write_unlock(&css_set_lock);
	return res;
}

cgroup *task_cgroup_from_root(task_struct *task, cgroup_root *root)
{
	cgroup *res = nullptr;
	read_lock(&css_set_lock);
	css_set *cg = task_css_set(task);
	// init_css_set holds the top group of each hierarchy, so its links need no search.
	if (cg == &init_css_set) {
		res = &root->top_cgroup;
	} else {
		cg_cgroup_link *link;
		list_for_each_entry(link, &cg->cg_links, cg_link_list) {
			if (link->cgrp->root == root) {
				res = link->cgrp;
				break;
			}
		}
	}
	read_unlock(&css_set_lock);
	BUG_ON(!res);
	return res;
}

// Walks up from cgrp, at most to the top group, looking for the task's group in that hierarchy.
// The result is true also when the two groups are the same, and dummytop passes without a look at
// the task.
bool cgroup_is_descendant(const cgroup *cgrp, task_struct *task)
{
	if (cgrp == dummytop)
		return true;
	cgroup *target = task_cgroup_from_root(task, cgrp->root);
	while (cgrp != target && cgrp != cgrp->top_cgroup)
		cgrp = cgrp->parent;
	return cgrp == target;
}

// Adds up the reference counts of the sets, not the lengths of their task lists, so a reference
// held briefly, such as the one in cgroup_attach_task, raises the result for that time.
int cgroup_task_count(const cgroup *cgrp)
{
	int count = 0;
	read_lock(&css_set_lock);
	cg_cgroup_link *link;
	list_for_each_entry(link, &cgrp->css_sets, cgrp_link_list)
		count += atomic_read(&link->cg->refcount);
	read_unlock(&css_set_lock);
	return count;
}

// ---- task iteration ----

static void cgroup_advance_iter(cgroup *cgrp, cgroup_iter *it)
{
	list_head *l = it->cg_link;
	// Sets with no listed tasks are skipped, so a non-null cg_link means that it->task is a real
	// task; null marks the end.
	do {
		l = l->next;
		if (l == &cgrp->css_sets) {
			it->cg_link = nullptr;
			return;
		}
	} while (list_empty(&list_entry(l, cg_cgroup_link, cgrp_link_list)->cg->tasks));
	it->cg_link = l;
	it->task = list_entry(l, cg_cgroup_link, cgrp_link_list)->cg->tasks.next;
}

// Returns with css_set_lock held for reading until cgroup_iter_end, which must be called also when
// the caller stops early or the group has no tasks. The code in between must not sleep.
void cgroup_iter_start(cgroup *cgrp, cgroup_iter *it)
{
	read_lock(&css_set_lock);
	it->cg_link = &cgrp->css_sets;
	cgroup_advance_iter(cgrp, it);
}

task_struct *cgroup_iter_next(cgroup *cgrp, cgroup_iter *it)
{
	if (!it->cg_link)
		return nullptr;
	task_struct *res = list_entry(it->task, task_struct, cg_list);
	list_head *l = it->task->next;
	css_set *cg = list_entry(it->cg_link, cg_cgroup_link, cgrp_link_list)->cg;
	if (l == &cg->tasks)
		cgroup_advance_iter(cgrp, it);
	else
		it->task = l;
	return res;
}

void cgroup_iter_end(cgroup *cgrp, cgroup_iter *it) { read_unlock(&css_set_lock); }

// ---- fork and exit ----

void cgroup_fork(task_struct *child)
{
	task_lock(current);
	css_set *cg = current->cgroups;
	// Taken under task_lock, so that the parent cannot be switched to another set and this one
	// dropped in between.
	get_css_set(cg);
	task_unlock(current);
	new_task_cgroups(child) = cg;
	// Stays empty until cgroup_post_fork. A move before then changes child->cgroups alone, and
	// cgroup_post_fork lists the child on whichever set it has by that time.
	INIT_LIST_HEAD(&child->cg_list);
}

void cgroup_fork_callbacks(task_struct *child)
{
	if (!need_forkexit_callback)
		return;
	for (cgroup_subsys *ss : cgroup_subsys_table)
		if (ss->fork)
			ss->fork(ss, child);
}

void cgroup_post_fork(task_struct *child)
{
	write_lock(&css_set_lock);
	task_lock(child);
	if (list_empty(&child->cg_list))
		list_add(&child->cg_list, &child->cgroups->tasks);
	task_unlock(child);
	write_unlock(&css_set_lock);
}

void cgroup_exit(task_struct *tsk, int run_callbacks)
{
	if (run_callbacks && need_forkexit_callback)
		for (cgroup_subsys *ss : cgroup_subsys_table)
			if (ss->exit)
				ss->exit(ss, tsk);
	if (!list_empty(&tsk->cg_list)) {
		write_lock(&css_set_lock);
		if (!list_empty(&tsk->cg_list))
			list_del_init(&tsk->cg_list);
		write_unlock(&css_set_lock);
	}
	task_lock(tsk);
	css_set *cg = tsk->cgroups;
	// init_css_set is lent without a reference; the put further down is for the set the task had
	// before.
	tsk->cgroups = &init_css_set;
	task_unlock(tsk);
	// The task's fair entity follows it to the top group before the group
	// it leaves can be removed.
	if (cg && cg->subsys[cpu_cgroup_subsys_id] != init_css_set.subsys[cpu_cgroup_subsys_id])
		sched_move_task(tsk);
	if (cg)
		put_css_set_taskexit(cg);
}

// ---- references ----

void __css_put(cgroup_subsys_state *css)
{
	cgroup *cgrp = css->cgroup;
	rcu_read_lock();
	int val = atomic_sub_return(1, &css->refcnt);
	if (val == 1) {
		if (notify_on_release(cgrp)) {
			set_bit(CGRP_RELEASABLE, &cgrp->flags);
			check_for_release(cgrp);
		}
		cgroup_wakeup_rmdir_waiter(cgrp);
	}
	rcu_read_unlock();
	WARN_ON_ONCE_AT(val < 1, "kernel/cgroup", 3595);
}

// ---- attach ----

int cgroup_attach_task(cgroup *cgrp, task_struct *tsk)
{
	cgroup *oldcgrp = task_cgroup_from_root(tsk, cgrp->root);
	if (cgrp == oldcgrp)
		return 0;
	cgroup_subsys *ss;
	for_each_subsys(cgrp->root, ss) {
		if (ss->can_attach) {
			int retval = ss->can_attach(ss, cgrp, tsk, false);
			if (retval)
				return retval;
		}
	}
	task_lock(tsk);
	css_set *cg = tsk->cgroups;
	get_css_set(cg);
	task_unlock(tsk);
	css_set *newcg = find_css_set(cg, cgrp);
	put_css_set(cg);
	if (!newcg)
		return -ENOMEM;

	task_lock(tsk);
	// Checked under task_lock, which cgroup_exit also takes for its switch to init_css_set. The
	// reference on a set given to a task after that switch would not be dropped by its exit.
	if (tsk->flags & PF_EXITING) {
		task_unlock(tsk);
		put_css_set(newcg);
		return -ESRCH;
	}
	// The reference from find_css_set passes to the task here. The task's former reference on cg
	// is now this function's to drop, which it does after synchronize_rcu.
	rcu_assign_pointer(tsk->cgroups, newcg);
	task_unlock(tsk);

	write_lock(&css_set_lock);
	if (!list_empty(&tsk->cg_list))
		list_move(&tsk->cg_list, &newcg->tasks);
	write_unlock(&css_set_lock);

	for_each_subsys(cgrp->root, ss)
		if (ss->attach)
			ss->attach(ss, cgrp, oldcgrp, tsk, false);
	set_bit(CGRP_RELEASABLE, &oldcgrp->flags);
	synchronize_rcu();
	put_css_set(cg);
	cgroup_wakeup_rmdir_waiter(cgrp);
	return 0;
}

// ---- automatic child groups ----

// Makes a child group named nodename under tsk's group in subsys's
// hierarchy and moves tsk there; 0 without doing anything while subsys is
// not mounted.
int cgroup_clone(task_struct *tsk, cgroup_subsys *subsys, const char *nodename)
{
	BUG_ON(!subsys->active);
	mutex_lock(&cgroup_mutex);
	for (;;) {
		cgroup_root *root = subsys->root;
		if (root == &rootnode) {
			mutex_unlock(&cgroup_mutex);
			return 0;
		}
		// A hierarchy being unmounted gets no new groups.
		if (!atomic_inc_not_zero(&root->sb->s_active)) {
			mutex_unlock(&cgroup_mutex);
			return 0;
		}
		task_lock(tsk);
		cgroup *parent = task_cgroup(tsk, subsys->subsys_id);
		css_set *cg = tsk->cgroups;
		// This reference keeps the parent group in use, and the one on s_active keeps the
		// hierarchy mounted, while cgroup_mutex is dropped for the directory work.
		get_css_set(cg);
		task_unlock(tsk);
		mutex_unlock(&cgroup_mutex);

		int ret;
		inode *dir = parent->dentry->d_inode;
		mutex_lock(&dir->i_mutex);
		dentry *dentry = lookup_one_len(nodename, parent->dentry, (int)strlen(nodename));
		if (IS_ERR(dentry)) {
			ret = (int)PTR_ERR(dentry);
			printk(KERN_INFO "cgroup: Couldn't allocate dentry for %s: %ld\n", nodename, PTR_ERR(dentry));
			goto out_release;
		}
		ret = vfs_mkdir(dir, dentry, 0755);
		{
			cgroup *child = (cgroup *)dentry->d_fsdata;
			dput(dentry);
			if (ret) {
				printk(KERN_INFO "Failed to create cgroup %s: %d\n", nodename, ret);
				goto out_release;
			}

			mutex_lock(&cgroup_mutex);
			if (root != subsys->root || parent != task_cgroup(tsk, subsys->subsys_id)) {
				// Remounted or moved meanwhile: the new group stays, empty.
				mutex_unlock(&dir->i_mutex);
				put_css_set(cg);
				deactivate_super(root->sb);
				printk(KERN_INFO "Race in cgroup_clone() - leaking cgroup %s\n", nodename);
				continue;
			}
			cgroup_subsys *ss;
			for_each_subsys(root, ss)
				if (ss->post_clone)
					ss->post_clone(ss, child);
			ret = cgroup_attach_task(child, tsk);
			mutex_unlock(&cgroup_mutex);
		}
	out_release:
		mutex_unlock(&dir->i_mutex);
		mutex_lock(&cgroup_mutex);
		put_css_set(cg);
		mutex_unlock(&cgroup_mutex);
		deactivate_super(root->sb);
		return ret;
	}
}

// ---- binding ----

static int rebind_subsystems(cgroup_root *root, u64 final_bits) __requires(cgroup_mutex)
{
	cgroup *cgrp = &root->top_cgroup;
	// With actual bits 0011 and final bits 0110, added is 0100, removed is 0001, and 0010 stays as
	// it is.
	u64 added = final_bits & ~root->actual_subsys_bits;
	u64 removed = root->actual_subsys_bits & ~final_bits;
	// Both refusals come before the first change, so a caller that gets -EBUSY finds the bindings
	// as they were.
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if ((added & (1ULL << i)) && cgroup_subsys_table[i]->root != &rootnode)
			return -EBUSY;
	}
	// Just the top group's states are handed over below, so a hierarchy with child groups is
	// refused, even when the mask would not change.
	if (root->number_of_cgroups > 1)
		return -EBUSY;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_subsys *ss = cgroup_subsys_table[i];
		u64 bit = 1ULL << i;
		if (added & bit) {
			BUG_ON(cgrp->subsys[i]);
			BUG_ON(!dummytop->subsys[i]);
			BUG_ON(dummytop->subsys[i]->cgroup != dummytop);
			mutex_lock(&ss->hierarchy_mutex);
			// The state object itself changes hands and its address stays the same, so the sets
			// that point to it need no update.
			cgrp->subsys[i] = dummytop->subsys[i];
			cgrp->subsys[i]->cgroup = cgrp;
			list_move(&ss->sibling, &root->subsys_list);
			ss->root = root;
			if (ss->bind)
				ss->bind(ss, cgrp);
			mutex_unlock(&ss->hierarchy_mutex);
		} else if (removed & bit) {
			BUG_ON(cgrp->subsys[i] != dummytop->subsys[i]);
			BUG_ON(cgrp->subsys[i]->cgroup != cgrp);
			mutex_lock(&ss->hierarchy_mutex);
			if (ss->bind)
				ss->bind(ss, dummytop);
			dummytop->subsys[i]->cgroup = dummytop;
			cgrp->subsys[i] = nullptr;
			ss->root = &rootnode;
			list_move(&ss->sibling, &rootnode.subsys_list);
			mutex_unlock(&ss->hierarchy_mutex);
		} else if (final_bits & bit) {
			BUG_ON(!cgrp->subsys[i]);
		} else {
			BUG_ON(cgrp->subsys[i]);
		}
	}
	root->subsys_bits = root->actual_subsys_bits = final_bits;
	synchronize_rcu();
	return 0;
}

static int parse_cgroupfs_options(char *data, cgroup_sb_opts *opts)
{
	return cgroup_parse_options(data, opts, cgroup_subsys_table, CGROUP_SUBSYS_COUNT);
}

// ---- the file system type ----

static int cgroup_test_super(super_block *sb, void *data)
{
	auto *opts = (cgroup_sb_opts *)data;
	auto *root = (cgroup_root *)sb->s_fs_info;
	// As the sget test, 1 means that this superblock serves the mount. A name must match if one
	// was given, and the mask must be equal if subsystems or none were asked for. A mount by name
	// alone thus finds its hierarchy whatever subsystems it has.
	if (opts->name && strcmp(opts->name, root->name))
		return 0;
	if ((opts->subsys_bits || opts->none) && opts->subsys_bits != root->subsys_bits)
		return 0;
	return 1;
}

static int cgroup_set_super(super_block *sb, void *data)
{
	auto *opts = (cgroup_sb_opts *)data;
	if (!opts->new_root)
		return -EINVAL;
	int ret = set_anon_super(sb, nullptr);
	if (ret)
		return ret;
	sb->s_fs_info = opts->new_root;
	opts->new_root->sb = sb;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = CGROUP_SUPER_MAGIC;
	return 0;
}

static cgroup_root *cgroup_root_from_opts(cgroup_sb_opts *opts)
{
	// Null is not an error here: a mount by name alone can still join an existing hierarchy, and
	// cgroup_set_super refuses it with -EINVAL when there is none.
	if (!opts->subsys_bits && !opts->none)
		return nullptr;
	auto *root = (cgroup_root *)kzalloc(sizeof(cgroup_root), GFP_KERNEL);
	if (!root)
		return ERR_PTR(-ENOMEM);
	if (!init_root_id(root)) {
		kfree(root);
		return ERR_PTR(-ENOMEM);
	}
	init_cgroup_root(root);
	root->subsys_bits = opts->subsys_bits;
	root->flags = opts->flags;
	if (opts->release_agent)
		strcpy(root->release_agent_path, opts->release_agent);
	if (opts->name)
		strcpy(root->name, opts->name);
	if (opts->clone_children)
		set_bit(CGRP_CLONE_CHILDREN, &root->top_cgroup.flags);
	return root;
}

static void cgroup_drop_root(cgroup_root *root)
{
	if (!root)
		return;
	BUG_ON(!root->hierarchy_id);
	free_root_id(root);
	kfree(root);
}

extern const super_operations cgroup_ops;

static int cgroup_get_sb(fs_type *fs_type, int flags, const char *unused_dev_name, void *data, vfsmount *mnt)
{
	cgroup_sb_opts opts;
	mutex_lock(&cgroup_mutex);
	int ret = parse_cgroupfs_options((char *)data, &opts);
	mutex_unlock(&cgroup_mutex);
	if (ret)
		goto out_err;

	{
		cgroup_root *new_root = cgroup_root_from_opts(&opts);
		if (IS_ERR(new_root)) {
			ret = (int)PTR_ERR(new_root);
			goto out_err;
		}
		opts.new_root = new_root;
		super_block *sb = sget(fs_type, cgroup_test_super, cgroup_set_super, &opts);
		if (IS_ERR(sb)) {
			ret = (int)PTR_ERR(sb);
			cgroup_drop_root(opts.new_root);
			goto out_err;
		}
		auto *root = (cgroup_root *)sb->s_fs_info;
		if (root != opts.new_root) {
			// An existing hierarchy matched.
			cgroup_drop_root(opts.new_root);
		} else {
			sb->s_op = &cgroup_ops;
			ret = cgroup_create_root_dir(sb);
			if (ret) {
				// The superblock owns the root by now. Dropping it runs cgroup_kill_sb, which
				// frees the root, so calling cgroup_drop_root here as well would free it twice.
				deactivate_locked_super(sb);
				goto out_err;
			}
			inode *rinode = sb->s_root->d_inode;
			mutex_lock(&rinode->i_mutex);
			mutex_lock(&cgroup_mutex);
			list_head tmp;
			cgroup_root *existing;
			// A hierarchy of the same name but with another mask did not match in
			// cgroup_test_super. It is caught here, which keeps names unique among the mounted
			// hierarchies.
			if (root->name[0]) {
				list_for_each_entry(existing, &cgroup_roots, root_list) {
					if (!strcmp(existing->name, root->name)) {
						ret = -EBUSY;
						goto drop_new_super;
					}
				}
			}
			// css_set_count is read without css_set_lock. Sets are added under cgroup_mutex, which
			// is held here, but may go away at any time, so the links are enough and those left
			// over are freed after the loop.
			ret = allocate_cg_links(css_set_count, &tmp);
			if (ret)
				goto drop_new_super;
			ret = rebind_subsystems(root, root->subsys_bits);
			if (ret == -EBUSY) {
				free_cg_links(&tmp);
				goto drop_new_super;
			}
			BUG_ON(ret);
			list_add(&root->root_list, &cgroup_roots);
			root_count++;
			sb->s_root->d_fsdata = &root->top_cgroup;
			root->top_cgroup.dentry = sb->s_root;
			write_lock(&css_set_lock);
			// Gives each set in the table its group in the new hierarchy, so that the rule of one
			// link per hierarchy holds again before cgroup_mutex is released.
			for (auto &bucket : css_set_table) {
				for (hlist_node *node = bucket.first; node; node = node->next) {
					css_set *cg = container_of(node, css_set, hlist);
					link_css_set(&tmp, cg, &root->top_cgroup);
				}
			}
			write_unlock(&css_set_lock);
			free_cg_links(&tmp);
			BUG_ON(!list_empty(&root->top_cgroup.sibling));
			BUG_ON(!list_empty(&root->top_cgroup.children));
			BUG_ON(root->number_of_cgroups != 1);
			(void)cgroup_populate_dir(&root->top_cgroup);
			mutex_unlock(&cgroup_mutex);
			mutex_unlock(&rinode->i_mutex);
			sb->s_flags |= MS_ACTIVE;
			goto done;
		drop_new_super:
			mutex_unlock(&cgroup_mutex);
			mutex_unlock(&rinode->i_mutex);
			deactivate_locked_super(sb);
			goto out_err;
		}
	done:
		simple_set_mnt(mnt, sb);
	}
	cgroup_free_options(&opts);
	return 0;
out_err:
	cgroup_free_options(&opts);
	return ret;
}

static void cgroup_kill_sb(super_block *sb)
{
	auto *root = (cgroup_root *)sb->s_fs_info;
	BUG_ON(!root);
	BUG_ON(root->number_of_cgroups != 1);
	BUG_ON(!list_empty(&root->top_cgroup.children));
	BUG_ON(!list_empty(&root->top_cgroup.sibling));
	mutex_lock(&cgroup_mutex);
	// Mask 0 sends the subsystems back to rootnode. It adds none, and the checks above exclude
	// child groups, so -EBUSY cannot arise.
	int ret = rebind_subsystems(root, 0);
	BUG_ON(ret);
	write_lock(&css_set_lock);
	cg_cgroup_link *link, *saved;
	list_for_each_entry_safe(link, saved, &root->top_cgroup.css_sets, cgrp_link_list) {
		list_del(&link->cg_link_list);
		list_del(&link->cgrp_link_list);
		kfree(link);
	}
	write_unlock(&css_set_lock);
	// A mount that failed before joining cgroup_roots ends here too; its root_list is still empty
	// and root_count did not include it.
	if (!list_empty(&root->root_list)) {
		list_del(&root->root_list);
		root_count--;
	}
	mutex_unlock(&cgroup_mutex);
	kill_litter_super(sb);
	// Freed last, as the root directory's d_fsdata points into this structure while the superblock
	// is taken down.
	cgroup_drop_root(root);
}

static int cgroup_remount(super_block *sb, int *flags, char *data)
{
	auto *root = (cgroup_root *)sb->s_fs_info;
	cgroup *cgrp = &root->top_cgroup;
	cgroup_sb_opts opts;
	mutex_lock(&cgrp->dentry->d_inode->i_mutex);
	mutex_lock(&cgroup_mutex);
	int ret = parse_cgroupfs_options(data, &opts);
	if (ret)
		goto out;
	// The flags and the name are fixed at the first mount, while the subsystems and the release
	// agent may change. Leaving out the name is accepted.
	if (opts.flags != root->flags || (opts.name && strcmp(opts.name, root->name))) {
		ret = -EINVAL;
		goto out;
	}
	ret = rebind_subsystems(root, opts.subsys_bits);
	if (ret)
		goto out;
	(void)cgroup_populate_dir(cgrp);
	if (opts.release_agent)
		strcpy(root->release_agent_path, opts.release_agent);
out:
	cgroup_free_options(&opts);
	mutex_unlock(&cgroup_mutex);
	mutex_unlock(&cgrp->dentry->d_inode->i_mutex);
	return ret;
}

static int cgroup_show_options(seq_file *seq, vfsmount *vfs)
{
	auto *root = (cgroup_root *)vfs->mnt_sb->s_fs_info;
	mutex_lock(&cgroup_mutex);
	cgroup_subsys *ss;
	for_each_subsys(root, ss)
		seq_printf(seq, ",%s", ss->name);
	if (test_bit(ROOT_NOPREFIX, (unsigned long *)&root->flags))
		seq_puts(seq, ",noprefix");
	if (root->release_agent_path[0])
		seq_printf(seq, ",release_agent=%s", root->release_agent_path);
	if (test_bit(CGRP_CLONE_CHILDREN, &root->top_cgroup.flags))
		seq_puts(seq, ",clone_children");
	if (root->name[0])
		seq_printf(seq, ",name=%s", root->name);
	mutex_unlock(&cgroup_mutex);
	return 0;
}

constinit const super_operations cgroup_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.remount_fs = cgroup_remount,
	.show_options = cgroup_show_options,
};

constinit fs_type cgroup_fs_type = {
	.name = "cgroup",
	.get_sb = cgroup_get_sb,
	.kill_sb = cgroup_kill_sb,
};
}

// Whether t1 started after (time, t2): later start times order first,
// equal ones by task address.
static bool started_after_time(const task_struct *t1, u64 time, const task_struct *t2)
{
	if (t1->start_time != time)
		return t1->start_time > time;
	return t1 > t2;
}

static int started_after(void *p1, void *p2)
{
	auto *t2 = (task_struct *)p2;
	return started_after_time((task_struct *)p1, t2->start_time, t2);
}

// Calls process for every task of the group that passes test, without
// css_set_lock held during the calls. Tasks are handed out in batches of
// the earliest-started not yet seen, so that a task joining the group
// while a batch is processed is still reached by a later batch.
extern "C" int cgroup_scan_tasks(cgroup_scanner *scan)
{
	ptr_heap tmp_heap, *heap = scan->heap;
	if (!heap) {
		heap = &tmp_heap;
		int ret = heap_init(heap, PAGE_SIZE, GFP_KERNEL, started_after);
		if (ret)
			return ret;
	} else {
		// A heap lent by the caller has its order replaced and its content discarded, but it is
		// not freed at the end.
		heap->gt = started_after;
	}
	u64 latest_time = 0;
	// With time 0 and a null task the first pass accepts even a task whose start time is 0, as its
	// address is above null.
	const task_struct *latest_task = nullptr;
	for (;;) {
		heap->size = 0;
		cgroup_iter it;
		task_struct *p;
		cgroup_iter_start(scan->cg, &it);
		while ((p = cgroup_iter_next(scan->cg, &it))) {
			if (scan->test_task && !scan->test_task(p, scan))
				continue;
			if (!started_after_time(p, latest_time, latest_task))
				continue;
			// A full heap pushes out the latest-started task, which may be p itself. References
			// follow the content: p gains one if it is kept, and the task pushed out loses its
			// own. With room for 2 and start times 30, 10 and 20, the task of 30 goes out and is
			// met again in the next batch.
			auto *dropped = (task_struct *)heap_insert(heap, p);
			if (!dropped) {
				get_task_struct(p);
			} else if (dropped != p) {
				get_task_struct(p);
				put_task_struct(dropped);
			}
		}
		cgroup_iter_end(scan->cg, &it);
		if (!heap->size)
			break;
		// The top of the heap started last of this batch: the next
		// batch starts after it.
		latest_time = ((task_struct *)heap->ptrs[0])->start_time;
		// The put below may free this task. The pointer is kept to compare addresses and is not
		// followed again.
		latest_task = (task_struct *)heap->ptrs[0];
		for (int i = 0; i < heap->size; i++) {
			auto *q = (task_struct *)heap->ptrs[i];
			scan->process_task(q, scan);
			put_task_struct(q);
		}
	}
	if (heap == &tmp_heap)
		heap_free(heap);
	return 0;
}
