// Event delivery: one event is built per change and handed to every group
// whose marks want it; events on children reach a watching directory.
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/init.h"
#include "vorix/rculist.h"
#include "vorix/srcu.h"
#include "fs/notify/fsnotify_internal.h"

extern "C" {

static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

u32 fsnotify_get_cookie(void) { return (u32)atomic_inc_return(&fsnotify_sync_cookie); }

static bool fsnotify_inode_watches_children(inode *ino)
{
	u32 mask = inode_fsnotify_mask_hint(ino);
	return (mask & FS_EVENT_ON_CHILD) && (mask & FS_EVENTS_POSS_ON_CHILD);
}

void fsnotify_set_child_dentry_flag(inode *ino, unsigned int flag, bool set)
{
	dentry *alias, *child;

	spin_lock(&dcache_lock);
	list_for_each_entry(alias, &ino->i_dentry, d_alias) {
		list_for_each_entry(child, &alias->d_subdirs, d_u.d_child) {
			if (!child->d_inode)
				continue;
			spin_lock(&child->d_lock);
			if (set)
				child->d_flags |= flag;
			else
				child->d_flags &= ~flag;
			spin_unlock(&child->d_lock);
		}
	}
	spin_unlock(&dcache_lock);
}

void __fsnotify_update_child_dentry_flags(inode *ino)
{
	if (S_ISDIR(ino->i_mode))
		fsnotify_set_child_dentry_flag(ino, DCACHE_FSNOTIFY_PARENT_WATCHED, fsnotify_inode_watches_children(ino));
}

void __fsnotify_parent(dentry *d, u32 mask)
{
	bool send = false, update_children = false;

	// A hint: rechecked under d_lock through the parent's mask.
	if (!(d_flags_snapshot(d) & DCACHE_FSNOTIFY_PARENT_WATCHED))
		return;
	spin_lock(&d->d_lock);
	dentry *parent = d->d_parent;
	inode *p_inode = parent->d_inode;
	if (fsnotify_inode_watches_children(p_inode)) {
		if (inode_fsnotify_mask_hint(p_inode) & mask) {
			dget(parent);
			send = true;
		}
	} else {
		// The flag is stale: the parent stopped watching. Fix it lazily.
		dget(parent);
		update_children = true;
	}
	spin_unlock(&d->d_lock);
	if (send) {
		fsnotify(p_inode, mask | FS_EVENT_ON_CHILD, d->d_inode, FSNOTIFY_EVENT_INODE,
			 (const char *)d->d_name.name, 0);
		dput(parent);
	}
	if (unlikely(update_children)) {
		__fsnotify_update_child_dentry_flags(p_inode);
		dput(parent);
	}
}

void __fsnotify_inode_delete(inode *ino) { fsnotify_clear_marks_by_inode(ino); }

void fsnotify(inode *to_tell, u32 mask, void *data, int data_is, const char *file_name, u32 cookie)
{
	fsnotify_group *group;
	fsnotify_event *event = nullptr;
	u32 test_mask = mask & ~FS_EVENT_ON_CHILD;

	if (list_empty(&fsnotify_groups))
		return;
	if (!(test_mask & fsnotify_mask))
		return;
	if (!(test_mask & inode_fsnotify_mask_hint(to_tell)))
		return;
	int idx = srcu_read_lock(&fsnotify_grp_srcu);
	list_for_each_entry(group, &fsnotify_groups, group_list) {
		if (!(test_mask & group->mask))
			continue;
		if (!group->ops->should_send_event(group, to_tell, mask))
			continue;
		// One event for every group, built on first need.
		if (!event) {
			event = fsnotify_create_event(to_tell, mask, data, data_is, file_name, cookie, GFP_KERNEL);
			if (!event)
				break;
		}
		(void)group->ops->handle_event(group, event);
	}
	srcu_read_unlock(&fsnotify_grp_srcu, idx);
	if (event)
		fsnotify_put_event(event);
}

// Calls fn on every live inode of a list (an unmounting super block's).
// The caller holds inode_lock; fn runs without it, and pinning the current
// and the next inode keeps the list walkable while it is dropped.
void fsnotify_walk_live_inodes(list_head *list, void (*fn)(inode *))
{
	inode *ino, *next_i, *need_iput = nullptr;

	list_for_each_entry_safe(ino, next_i, list, i_sb_list) {
		if (ino->i_state & (I_CLEAR | I_FREEING | I_WILL_FREE | I_NEW))
			continue;
		if (!atomic_read(&ino->i_count))
			continue;
		inode *need_iput_tmp = need_iput;
		need_iput = nullptr;
		if (ino != need_iput_tmp)
			__iget(ino);
		else
			need_iput_tmp = nullptr;
		if (&next_i->i_sb_list != list && atomic_read(&next_i->i_count) &&
		    !(next_i->i_state & (I_CLEAR | I_FREEING | I_WILL_FREE))) {
			__iget(next_i);
			need_iput = next_i;
		}
		spin_unlock(&inode_lock);
		if (need_iput_tmp)
			iput(need_iput_tmp);
		fn(ino);
		iput(ino);
		spin_lock(&inode_lock);
	}
	// The last inode pinned as "next" was still being set up and skipped.
	if (need_iput) {
		spin_unlock(&inode_lock);
		iput(need_iput);
		spin_lock(&inode_lock);
	}
}

static void unmount_inode_marks(inode *ino)
{
	fsnotify(ino, FS_UNMOUNT, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
	fsnotify_inode_delete(ino);
}

// Every live inode of an unmounting super block gets FS_UNMOUNT and loses
// its marks.
void fsnotify_unmount_inodes(list_head *list) { fsnotify_walk_live_inodes(list, unmount_inode_marks); }

}  // extern "C"

static int __init fsnotify_init(void)
{
	return init_srcu_struct(&fsnotify_grp_srcu);
}
core_initcall(fsnotify_init);
