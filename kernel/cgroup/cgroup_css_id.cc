// Ids of subsystem states: small numbers that a controller can keep where
// a pointer would outlive its group (swap slots), with the ancestors' ids
// so that "lies below" is one comparison.
#include "kernel/cgroup/cgroup_internal.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"

// Numbers the states of a subsystem through its idr and answers lookups by number, ancestry tests
// and walks over a subtree in id order. An id's stack lists the ids on the path from the root down
// to itself, copied from the parent at creation, so a parent needs its id first. The calls that
// change the idr take id_lock, while readers follow the pointers under RCU. A state can be looked
// up only while its id's back pointer css is set.
#define CSS_ID_MAX 65535

extern "C" {

unsigned short css_id(cgroup_subsys_state *css)
{
	css_id_t *cssid = rcu_dereference(css->id);
	return cssid ? cssid->id : 0;
}

unsigned short css_depth(cgroup_subsys_state *css)
{
	css_id_t *cssid = rcu_dereference(css->id);
	return cssid ? cssid->depth : 0;
}

// With root at depth 1 holding id 5 and a child stack of 1, 5, 9, stack[1] is 5 and the answer is
// true. A state counts as its own ancestor, and a missing id on either side gives false.
bool css_is_ancestor(cgroup_subsys_state *child, const cgroup_subsys_state *root)
{
	css_id_t *child_id = rcu_dereference(child->id);
	css_id_t *root_id = rcu_dereference(root->id);
	if (!child_id || !root_id || child_id->depth < root_id->depth)
		return false;
	return child_id->stack[root_id->depth] == root_id->id;
}

static void free_css_id_rcu(rcu_head *head) { kfree(container_of(head, css_id_t, rcu_head)); }

void free_css_id(cgroup_subsys *ss, cgroup_subsys_state *css)
{
	css_id_t *id = css->id;
	if (!id)
		return;
	BUG_ON(!ss->use_id);
	// Both pointers go before the idr entry, so new lookups find no state, while readers already
	// holding the id keep valid memory until the grace period ends.
	rcu_assign_pointer(id->css, nullptr);
	rcu_assign_pointer(css->id, nullptr);
	spin_lock(&ss->id_lock);
	idr_remove(&ss->idr, id->id);
	spin_unlock(&ss->id_lock);
	call_rcu(&id->rcu_head, free_css_id_rcu);
}

static css_id_t *get_new_cssid(cgroup_subsys *ss, int depth)
{
	size_t size = sizeof(css_id_t) + sizeof(unsigned short) * (size_t)(depth + 1);
	auto *newid = (css_id_t *)kzalloc(size, GFP_KERNEL);
	if (!newid)
		return ERR_PTR(-ENOMEM);
	// May sleep to allocate, so it runs before the spinlock is taken.
	if (unlikely(!idr_pre_get(&ss->idr, GFP_KERNEL))) {
		kfree(newid);
		return ERR_PTR(-ENOMEM);
	}
	int myid;
	spin_lock(&ss->id_lock);
	// Numbering starts at 1, which leaves 0 free to mean "no id" in css_id.
	int error = idr_get_new_above(&ss->idr, newid, 1, &myid);
	spin_unlock(&ss->id_lock);
	if (error) {
		kfree(newid);
		return ERR_PTR(error == -EAGAIN ? -ENOMEM : error);
	}
	// An id of 65536 would be cut to 0 in the unsigned short, so it is given back instead.
	if (myid > CSS_ID_MAX) {
		spin_lock(&ss->id_lock);
		idr_remove(&ss->idr, myid);
		spin_unlock(&ss->id_lock);
		kfree(newid);
		return ERR_PTR(-ENOSPC);
	}
	newid->id = (unsigned short)myid;
	newid->depth = (unsigned short)depth;
	return newid;
}

int cgroup_init_idr(cgroup_subsys *ss, cgroup_subsys_state *rootcss)
{
	spin_lock_init(&ss->id_lock);
	idr_init(&ss->idr);
	css_id_t *newid = get_new_cssid(ss, 0);
	if (IS_ERR(newid))
		return (int)PTR_ERR(newid);
	newid->stack[0] = newid->id;
	newid->css = rootcss;
	rootcss->id = newid;
	return 0;
}

int cgroup_alloc_css_id(cgroup_subsys *ss, cgroup *parent, cgroup *child)
{
	int subsys_id = ss->subsys_id;
	cgroup_subsys_state *parent_css = parent->subsys[subsys_id];
	cgroup_subsys_state *child_css = child->subsys[subsys_id];
	css_id_t *parent_id = parent_css->id;
	int depth = parent_id->depth + 1;
	css_id_t *child_id = get_new_cssid(ss, depth);
	if (IS_ERR(child_id))
		return (int)PTR_ERR(child_id);
	for (int i = 0; i < depth; i++)
		child_id->stack[i] = parent_id->stack[i];
	child_id->stack[depth] = child_id->id;
	// The back pointer waits for the group's files (cgroup_populate_dir).
	rcu_assign_pointer(child_css->id, child_id);
	return 0;
}

cgroup_subsys_state *css_lookup(cgroup_subsys *ss, int id)
{
	BUG_ON(!ss->use_id);
	auto *cssid = (css_id_t *)idr_find(&ss->idr, id);
	if (unlikely(!cssid))
		return nullptr;
	return rcu_dereference(cssid->css);
}

// Finds the first state at or below root whose number is id or higher. A caller continues the walk
// from *foundid + 1; *foundid is left untouched when nothing is found.
cgroup_subsys_state *css_get_next(cgroup_subsys *ss, int id, cgroup_subsys_state *root, int *foundid)
{
	BUG_ON(!ss->use_id);
	css_id_t *rootid = css_id(root) ? root->id : nullptr;
	if (!rootid)
		return nullptr;
	int depth = rootid->depth;
	int tmpid = id;
	cgroup_subsys_state *ret = nullptr;
	for (;;) {
		spin_lock(&ss->id_lock);
		auto *tmp = (css_id_t *)idr_get_next(&ss->idr, &tmpid);
		spin_unlock(&ss->id_lock);
		if (!tmp)
			break;
		if (tmp->depth >= depth && tmp->stack[depth] == rootid->id) {
			ret = rcu_dereference(tmp->css);
			if (ret) {
				*foundid = tmpid;
				break;
			}
		}
		tmpid = tmpid + 1;
	}
	return ret;
}

}
