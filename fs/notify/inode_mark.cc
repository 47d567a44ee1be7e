// Marks: a group's interest in one inode. The inode's mask is the union of
// its marks' masks; a directory whose marks want child events flags its
// children's dentries so that their events reach it.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fsnotify_backend.h"
#include "fs/notify/fsnotify_internal.h"

extern "C" {

void fsnotify_get_mark(fsnotify_mark_entry *entry) { atomic_inc(&entry->refcnt); }

// The last put hands the entry to its own free_mark, so a caller must not touch it after giving up
// its reference.
void fsnotify_put_mark(fsnotify_mark_entry *entry)
{
	if (atomic_dec_and_test(&entry->refcnt))
		entry->free_mark(entry);
}

static void fsnotify_recalc_inode_mask_locked(inode *ino) __requires(ino->i_lock)
{
	fsnotify_mark_entry *entry;
	hlist_node *pos;
	u32 mask = 0;
	hlist_for_each_entry(entry, pos, &ino->i_fsnotify_mark_entries, i_list)
		mask |= entry->mask;
	ino->i_fsnotify_mask = mask;
}

void fsnotify_recalc_inode_mask(inode *ino)
{
	spin_lock(&ino->i_lock);
	fsnotify_recalc_inode_mask_locked(ino);
	spin_unlock(&ino->i_lock);
	// This takes dcache_lock and the children's d_lock, so it runs with i_lock dropped.
	__fsnotify_update_child_dentry_flags(ino);
}

// The caller must hold a reference of its own: the attachment reference is dropped below while
// entry->lock is held and the entry is still in use. Of two racing callers, the second finds group
// and inode null and leaves.
void fsnotify_destroy_mark_by_entry(fsnotify_mark_entry *entry)
{
	spin_lock(&entry->lock);
	fsnotify_group *group = entry->group;
	inode *ino = entry->inode;
	// Destroyed already.
	if (!group || !ino) {
		spin_unlock(&entry->lock);
		return;
	}
	// The lock order is mark, group, inode, as in fsnotify_add_mark.
	spin_lock(&group->mark_lock);
	spin_lock(&ino->i_lock);
	hlist_del_init(&entry->i_list);
	entry->inode = nullptr;
	list_del_init(&entry->g_list);
	entry->group = nullptr;
	fsnotify_put_mark(entry);	/* the attachment reference; a lookup holds another */
	fsnotify_recalc_inode_mask_locked(ino);
	spin_unlock(&ino->i_lock);
	spin_unlock(&group->mark_lock);
	spin_unlock(&entry->lock);

	// The entry's own pointers are null by now, hence the locals; this mark's share of num_marks
	// keeps the group alive through the hook.
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(entry, group);
	// Gives back the igrab of fsnotify_add_mark. It may sleep, so it waits until the spinlocks are
	// released.
	iput(ino);
	if (atomic_dec_and_test(&group->num_marks))
		fsnotify_final_destroy_group(group);
}

void fsnotify_clear_marks_by_group(fsnotify_group *group)
{
	fsnotify_mark_entry *entry, *lentry;
	LIST_HEAD(free_list);

	// Destroying a mark takes entry->lock before mark_lock, so it cannot be done during this walk.
	// The marks move to a private list, each with an extra reference, and are destroyed once the
	// lock is dropped.
	spin_lock(&group->mark_lock);
	list_for_each_entry_safe(entry, lentry, &group->mark_entries, g_list) {
		list_add(&entry->free_g_list, &free_list);
		// The entry is left pointing at itself, so the deletion repeated in
		// fsnotify_destroy_mark_by_entry does nothing.
		list_del_init(&entry->g_list);
		fsnotify_get_mark(entry);
	}
	spin_unlock(&group->mark_lock);
	list_for_each_entry_safe(entry, lentry, &free_list, free_g_list) {
		fsnotify_destroy_mark_by_entry(entry);
		fsnotify_put_mark(entry);
	}
}

void fsnotify_clear_marks_by_inode(inode *ino)
{
	fsnotify_mark_entry *entry;
	hlist_node *pos, *n;
	LIST_HEAD(free_list);

	spin_lock(&ino->i_lock);
	hlist_for_each_entry_safe(entry, pos, n, &ino->i_fsnotify_mark_entries, i_list) {
		// free_i_list is separate from free_g_list, so a group being cleared at the same time can
		// hold the same mark on its own private list.
		list_add(&entry->free_i_list, &free_list);
		hlist_del_init(&entry->i_list);
		fsnotify_get_mark(entry);
	}
	spin_unlock(&ino->i_lock);
	fsnotify_mark_entry *lentry;
	list_for_each_entry_safe(entry, lentry, &free_list, free_i_list) {
		fsnotify_destroy_mark_by_entry(entry);
		fsnotify_put_mark(entry);
	}
}

static fsnotify_mark_entry *fsnotify_find_mark_entry_locked(fsnotify_group *group, inode *ino) __requires(ino->i_lock)
{
	fsnotify_mark_entry *entry;
	hlist_node *pos;
	hlist_for_each_entry(entry, pos, &ino->i_fsnotify_mark_entries, i_list) {
		if (fsnotify_mark_group_on_inode(entry) == group) {
			fsnotify_get_mark(entry);
			return entry;
		}
	}
	return nullptr;
}

fsnotify_mark_entry *fsnotify_find_mark_entry(fsnotify_group *group, inode *ino) __requires(ino->i_lock)
{
	return fsnotify_find_mark_entry_locked(group, ino);
}

// The mark is not attached yet: no one else reaches it.
void fsnotify_init_mark(fsnotify_mark_entry *entry, void (*free_mark)(fsnotify_mark_entry *entry)) __no_lock_analysis
{
	spin_lock_init(&entry->lock);
	// This reference is the creator's; attaching the mark takes another.
	atomic_set(&entry->refcnt, 1);
	INIT_HLIST_NODE(&entry->i_list);
	INIT_LIST_HEAD(&entry->g_list);
	INIT_LIST_HEAD(&entry->free_i_list);
	INIT_LIST_HEAD(&entry->free_g_list);
	entry->group = nullptr;
	entry->mask = 0;
	entry->inode = nullptr;
	entry->free_mark = free_mark;
}

int fsnotify_add_mark(fsnotify_mark_entry *entry, fsnotify_group *group, inode *ino)
{
	fsnotify_mark_entry *lentry;
	int ret = 0;

	// The mark pins the inode until it is destroyed.
	if (!igrab(ino))
		return -EINVAL;
	spin_lock(&entry->lock);
	spin_lock(&group->mark_lock);
	spin_lock(&ino->i_lock);
	// The lookup and the insertion share one hold of i_lock, so two threads cannot both attach a
	// mark for the same group and inode.
	lentry = fsnotify_find_mark_entry_locked(group, ino);
	if (!lentry) {
		entry->group = group;
		entry->inode = ino;
		hlist_add_head(&entry->i_list, &ino->i_fsnotify_mark_entries);
		list_add(&entry->g_list, &group->mark_entries);
		fsnotify_get_mark(entry);
		atomic_inc(&group->num_marks);
		fsnotify_recalc_inode_mask_locked(ino);
	}
	spin_unlock(&ino->i_lock);
	spin_unlock(&group->mark_lock);
	spin_unlock(&entry->lock);
	if (lentry) {
		ret = -EEXIST;
		// The loser returns its own igrab and the reference the lookup took; its entry stays
		// unattached and still belongs to the caller.
		iput(ino);
		fsnotify_put_mark(lentry);
	} else {
		__fsnotify_update_child_dentry_flags(ino);
	}
	return ret;
}

}  // extern "C"
