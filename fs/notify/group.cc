// Notification groups: one per listener, listed for delivery under SRCU,
// with the union of their marks' masks kept up to date.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"
#include "fs/notify/fsnotify_internal.h"

extern "C" {
srcu_struct fsnotify_grp_srcu;
DEFINE_MUTEX(fsnotify_grp_mutex);	/* writers of fsnotify_groups */
LIST_HEAD(fsnotify_groups);
u32 fsnotify_mask;			/* union of every listed group's mask */

// Rebuilds the union from nothing, so the bits of a departed group drop out; fsnotify() tests the
// result before it walks any group.
void fsnotify_recalc_global_mask(void)
{
	fsnotify_group *group;
	u32 mask = 0;
	int idx = srcu_read_lock(&fsnotify_grp_srcu);
	list_for_each_entry(group, &fsnotify_groups, group_list)
		mask |= group->mask;
	srcu_read_unlock(&fsnotify_grp_srcu, idx);
	fsnotify_mask = mask;
}

// With marks of 0x2 and 0x100 the mask is 0x102; once the second mark goes it falls to 0x2, and
// the change is passed on to the global union.
void fsnotify_recalc_group_mask(fsnotify_group *group)
{
	u32 mask = 0, old_mask = group->mask;
	fsnotify_mark_entry *entry;

	spin_lock(&group->mark_lock);
	list_for_each_entry(entry, &group->mark_entries, g_list)
		mask |= entry->mask;
	spin_unlock(&group->mark_lock);
	group->mask = mask;
	if (old_mask != mask)
		fsnotify_recalc_global_mask();
}

void fsnotify_final_destroy_group(fsnotify_group *group)
{
	fsnotify_flush_notify(group);
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

// Unlist the group; deliveries already running finish first.
static void __fsnotify_evict_group(fsnotify_group *group)
{
	// Eviction can come through fsnotify_evict_group and again at the last put; the flag keeps the
	// second from unlinking the entry twice.
	if (group->on_group_list)
		list_del_rcu(&group->group_list);
	group->on_group_list = false;
}

void fsnotify_evict_group(fsnotify_group *group)
{
	mutex_lock(&fsnotify_grp_mutex);
	__fsnotify_evict_group(group);
	mutex_unlock(&fsnotify_grp_mutex);
}

void fsnotify_put_group(fsnotify_group *group)
{
	// The count drops under the mutex so that fsnotify_obtain_group, which searches under it too,
	// cannot pick up a group whose count has reached zero.
	mutex_lock(&fsnotify_grp_mutex);
	if (!atomic_dec_and_test(&group->refcnt)) {
		mutex_unlock(&fsnotify_grp_mutex);
		return;
	}
	__fsnotify_evict_group(group);
	mutex_unlock(&fsnotify_grp_mutex);
	// A delivery that found the group before it was unlisted may still be using it, so this wait
	// comes before the marks and the group go.
	synchronize_srcu(&fsnotify_grp_srcu);
	fsnotify_recalc_global_mask();
	fsnotify_clear_marks_by_group(group);
	// The group's own count: the last mark to go destroys it otherwise.
	if (atomic_dec_and_test(&group->num_marks))
		fsnotify_final_destroy_group(group);
}

fsnotify_group *fsnotify_obtain_group(unsigned int group_num, u32 mask, const fsnotify_ops *ops)
{
	fsnotify_group *group, *tgroup;

	group = (fsnotify_group *)kzalloc(sizeof(*group), GFP_KERNEL);
	if (!group)
		return ERR_PTR(-ENOMEM);
	atomic_set(&group->refcnt, 1);
	group->on_group_list = false;
	group->group_num = group_num;
	group->mask = mask;
	mutex_init(&group->notification_mutex);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = ~0u;
	spin_lock_init(&group->mark_lock);
	atomic_set(&group->num_marks, 0);
	INIT_LIST_HEAD(&group->mark_entries);
	group->ops = ops;

	mutex_lock(&fsnotify_grp_mutex);
	list_for_each_entry(tgroup, &fsnotify_groups, group_list) {
		if (tgroup->group_num != group_num)
			continue;
		// A listed number is shared only if ops and mask match; then the new allocation is dropped
		// and the listed group gains a reference.
		if (tgroup->ops != ops || tgroup->mask != mask) {
			mutex_unlock(&fsnotify_grp_mutex);
			kfree(group);
			return ERR_PTR(-EEXIST);
		}
		atomic_inc(&tgroup->refcnt);
		mutex_unlock(&fsnotify_grp_mutex);
		kfree(group);
		return tgroup;
	}
	// The listed group counts as one: with two marks attached num_marks is 3, and it cannot reach
	// zero before fsnotify_put_group drops this count.
	atomic_inc(&group->num_marks);
	group->on_group_list = true;
	list_add_tail_rcu(&group->group_list, &fsnotify_groups);
	mutex_unlock(&fsnotify_grp_mutex);
	if (mask)
		fsnotify_recalc_global_mask();
	return group;
}

}  // extern "C"
