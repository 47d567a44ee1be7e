// The in-kernel inotify interface. It keeps its own watch lists on inodes
// and handles, apart from the notification core, and is fed by the same
// VFS hooks. A watch is referenced by its user (the initial count) and by
// whoever is working on it; its inode and handle stay referenced until the
// last put.
#include "vorix/inotify.h"

#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"

struct inotify_handle {
	struct idr idr __guarded_by(mutex);	/* watch descriptor -> watch */
	struct mutex mutex;
	list_head watches __guarded_by(mutex);
	atomic_t count;
	u32 last_wd __guarded_by(mutex);
	const inotify_operations *in_ops;
};

namespace {

atomic_t inotify_cookie = ATOMIC_INIT(0);

void get_inotify_handle(inotify_handle *ih) { atomic_inc(&ih->count); }

void put_inotify_handle(inotify_handle *ih)
{
	if (atomic_dec_and_test(&ih->count)) {
		idr_remove_all(&ih->idr);
		idr_destroy(&ih->idr);
		kfree(ih);
	}
}

// The handle is not returned yet: nobody else reaches it.
void handle_set_up(inotify_handle *ih) __no_lock_analysis
{
	idr_init(&ih->idr);
	INIT_LIST_HEAD(&ih->watches);
	mutex_init(&ih->mutex);
	ih->last_wd = 0;
}

// Descriptors grow over the handle's life, so one just freed is not
// handed out again soon.
int inotify_handle_get_wd(inotify_handle *ih, inotify_watch *watch) __requires(ih->mutex)
{
	int ret, wd;
	do {
		if (!idr_pre_get(&ih->idr, GFP_NOFS))
			return -ENOSPC;
		ret = idr_get_new_above(&ih->idr, watch, ih->last_wd + 1, &wd);
	} while (ret == -EAGAIN);
	if (ret)
		return ret;
	watch->wd = wd;
	ih->last_wd = wd;
	return 0;
}

// Children of an inode with in-kernel watches carry the flag that sends
// their events to the parent. Called with the inode's inotify_mutex held.
void set_dentry_child_flags(inode *ino, bool watched)
{
	fsnotify_set_child_dentry_flag(ino, DCACHE_INOTIFY_PARENT_WATCHED, watched);
}

// Unlinks a watch without telling its user. The inode's mutex is held too.
void remove_watch_no_event(inotify_watch *watch, inotify_handle *ih) __requires(ih->mutex)
{
	list_del(&watch->i_list);
	list_del(&watch->h_list);
	if (!inotify_inode_watched(watch->inode))
		set_dentry_child_flags(watch->inode, false);
	idr_remove(&ih->idr, watch->wd);
}

inotify_watch *inode_find_handle(inode *ino, inotify_handle *ih)
{
	inotify_watch *watch;
	list_for_each_entry(watch, &ino->inotify_watches, i_list) {
		if (watch->ih == ih)
			return watch;
	}
	return nullptr;
}

void link_watch(inotify_handle *ih, inotify_watch *watch, inode *ino) __requires(ih->mutex)
{
	get_inotify_handle(ih);
	watch->ih = ih;
	watch->inode = igrab(ino);	/* the caller holds a reference */
	list_add(&watch->h_list, &ih->watches);
	list_add(&watch->i_list, &ino->inotify_watches);
}

enum pin_kind { PIN_NONE, PIN_ACTIVE, PIN_HELD };

// Pins the watch's super block before the inode's mutex is taken, so that
// removal cannot race with the unmount that removes the watch itself.
// Entered with the handle's mutex held; returns with it dropped and, unless
// PIN_NONE (the watch is gone), a watch reference taken.
// PIN_HELD also leaves s_umount held for reading, for unpin_and_kill to
// drop: the analysis cannot name a lock kept on a looked-up record.
pin_kind pin_to_kill(inotify_handle *ih, inotify_watch *watch) __releases(&ih->mutex) __no_lock_analysis
{
	super_block *sb = watch->inode->i_sb;
	s32 wd = watch->wd;

	if (atomic_inc_not_zero(&sb->s_active)) {
		get_inotify_watch(watch);
		mutex_unlock(&ih->mutex);
		return PIN_ACTIVE;
	}
	spin_lock(&sb_lock);
	sb->s_count++;
	spin_unlock(&sb_lock);
	mutex_unlock(&ih->mutex);
	down_read(&sb->s_umount);
	if (!sb->s_root) {
		// Shut down: unmounting removed the watch already.
		drop_super(sb);
		return PIN_NONE;
	}
	// The last active reference went while we waited: look again.
	mutex_lock(&ih->mutex);
	if (idr_find(&ih->idr, wd) != watch || watch->inode->i_sb != sb) {
		mutex_unlock(&ih->mutex);
		drop_super(sb);
		return PIN_NONE;
	}
	get_inotify_watch(watch);
	mutex_unlock(&ih->mutex);
	return PIN_HELD;
}

void unpin_and_kill(inotify_watch *watch, pin_kind how)
{
	super_block *sb = watch->inode->i_sb;
	put_inotify_watch(watch);
	if (how == PIN_ACTIVE)
		deactivate_super(sb);
	else if (how == PIN_HELD)
		drop_super(sb);
}

// Removes the pinned watch if the descriptor still names it.
void kill_pinned(inotify_handle *ih, inotify_watch *watch, s32 wd, pin_kind how)
{
	inode *ino = watch->inode;
	mutex_lock(&ino->inotify_mutex);
	mutex_lock(&ih->mutex);
	if (idr_find(&ih->idr, wd) == watch)
		inotify_remove_watch_locked(ih, watch);
	mutex_unlock(&ih->mutex);
	mutex_unlock(&ino->inotify_mutex);
	unpin_and_kill(watch, how);
}

void inode_parent_flag(dentry *d) __requires(&d->d_lock)
{
	dentry *parent = d->d_parent;
	if (parent && parent->d_inode && inotify_inode_watched(parent->d_inode))
		d->d_flags |= DCACHE_INOTIFY_PARENT_WATCHED;
	else
		d->d_flags &= ~DCACHE_INOTIFY_PARENT_WATCHED;
}

void unmount_inode_watches(inode *ino)
{
	if (!inotify_inode_watched(ino))
		return;
	inotify_watch *watch, *next;
	mutex_lock(&ino->inotify_mutex);
	list_for_each_entry_safe(watch, next, &ino->inotify_watches, i_list) {
		inotify_handle *ih = watch->ih;
		get_inotify_watch(watch);
		mutex_lock(&ih->mutex);
		ih->in_ops->handle_event(watch, watch->wd, IN_UNMOUNT, 0, nullptr, nullptr);
		inotify_remove_watch_locked(ih, watch);
		mutex_unlock(&ih->mutex);
		put_inotify_watch(watch);
	}
	mutex_unlock(&ino->inotify_mutex);
}

} // namespace

extern "C" {

inotify_handle *inotify_init(const inotify_operations *ops)
{
	auto *ih = static_cast<inotify_handle *>(kmalloc(sizeof(inotify_handle), GFP_KERNEL));
	if (!ih)
		return ERR_PTR(-ENOMEM);
	handle_set_up(ih);
	ih->in_ops = ops;
	atomic_set(&ih->count, 1);
	return ih;
}
EXPORT_SYMBOL(inotify_init);

void inotify_init_watch(inotify_watch *watch)
{
	INIT_LIST_HEAD(&watch->h_list);
	INIT_LIST_HEAD(&watch->i_list);
	atomic_set(&watch->count, 1);
}
EXPORT_SYMBOL(inotify_init_watch);

void get_inotify_watch(inotify_watch *watch) { atomic_inc(&watch->count); }
EXPORT_SYMBOL(get_inotify_watch);

void put_inotify_watch(inotify_watch *watch)
{
	if (atomic_dec_and_test(&watch->count)) {
		inotify_handle *ih = watch->ih;
		iput(watch->inode);
		ih->in_ops->destroy_watch(watch);
		put_inotify_handle(ih);
	}
}
EXPORT_SYMBOL(put_inotify_watch);

int pin_inotify_watch(inotify_watch *watch)
{
	super_block *sb = watch->inode->i_sb;
	if (atomic_inc_not_zero(&sb->s_active)) {
		get_inotify_watch(watch);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(pin_inotify_watch);

void unpin_inotify_watch(inotify_watch *watch)
{
	super_block *sb = watch->inode->i_sb;
	put_inotify_watch(watch);
	deactivate_super(sb);
}
EXPORT_SYMBOL(unpin_inotify_watch);

s32 inotify_find_watch(inotify_handle *ih, inode *ino, inotify_watch **watchp)
{
	// The inode's list changes under its own mutex, for other handles too.
	mutex_guard ig(&ino->inotify_mutex);
	mutex_guard hg(&ih->mutex);
	inotify_watch *old = inode_find_handle(ino, ih);
	if (!old)
		return -ENOENT;
	get_inotify_watch(old);
	*watchp = old;
	return old->wd;
}
EXPORT_SYMBOL(inotify_find_watch);

s32 inotify_find_update_watch(inotify_handle *ih, inode *ino, u32 mask)
{
	bool mask_add = mask & IN_MASK_ADD;
	mask &= IN_ALL_EVENTS | IN_ONESHOT;
	if (!mask)
		return -EINVAL;

	mutex_guard ig(&ino->inotify_mutex);
	mutex_guard hg(&ih->mutex);
	inotify_watch *old = inode_find_handle(ino, ih);
	if (!old)
		return -ENOENT;
	if (mask_add)
		old->mask |= mask;
	else
		old->mask = mask;
	return old->wd;
}
EXPORT_SYMBOL(inotify_find_update_watch);

s32 inotify_add_watch(inotify_handle *ih, inotify_watch *watch, inode *ino, u32 mask)
{
	mask &= IN_ALL_EVENTS | IN_ONESHOT;
	if (!mask)
		return -EINVAL;
	watch->mask = mask;

	mutex_guard ig(&ino->inotify_mutex);
	mutex_guard hg(&ih->mutex);
	TRY(inotify_handle_get_wd(ih, watch));
	bool newly_watched = !inotify_inode_watched(ino);
	link_watch(ih, watch, ino);
	if (newly_watched)
		set_dentry_child_flags(ino, true);
	return watch->wd;
}
EXPORT_SYMBOL(inotify_add_watch);

// The caller holds old's inode mutex, so the inode is watched already.
s32 inotify_clone_watch(inotify_watch *old, inotify_watch *new_watch)
{
	inotify_handle *ih = old->ih;
	new_watch->mask = old->mask;
	mutex_guard g(&ih->mutex);
	TRY(inotify_handle_get_wd(ih, new_watch));
	link_watch(ih, new_watch, old->inode);
	return new_watch->wd;
}
EXPORT_SYMBOL(inotify_clone_watch);

// The caller holds the inode's mutex and drops the temporary reference
// taken here once it has let go of it.
void inotify_evict_watch(inotify_watch *watch)
{
	get_inotify_watch(watch);
	mutex_lock(&watch->ih->mutex);
	inotify_remove_watch_locked(watch->ih, watch);
	mutex_unlock(&watch->ih->mutex);
}
EXPORT_SYMBOL(inotify_evict_watch);

void inotify_remove_watch_locked(inotify_handle *ih, inotify_watch *watch) __requires(ih->mutex)
{
	remove_watch_no_event(watch, ih);
	ih->in_ops->handle_event(watch, watch->wd, IN_IGNORED, 0, nullptr, nullptr);
}
EXPORT_SYMBOL(inotify_remove_watch_locked);

int inotify_rm_wd(inotify_handle *ih, u32 wd)
{
	mutex_lock(&ih->mutex);
	// The map ignores a descriptor's top bit: such a one names no watch.
	auto *watch = static_cast<inotify_watch *>(idr_find(&ih->idr, (int)wd));
	if (!watch || watch->wd != (s32)wd) {
		mutex_unlock(&ih->mutex);
		return -EINVAL;
	}
	pin_kind how = pin_to_kill(ih, watch);
	if (how != PIN_NONE)
		kill_pinned(ih, watch, (s32)wd, how);
	return 0;
}
EXPORT_SYMBOL(inotify_rm_wd);

int inotify_rm_watch(inotify_handle *ih, inotify_watch *watch) { return inotify_rm_wd(ih, (u32)watch->wd); }
EXPORT_SYMBOL(inotify_rm_watch);

void inotify_destroy(inotify_handle *ih)
{
	for (;;) {
		mutex_lock(&ih->mutex);
		if (list_empty(&ih->watches)) {
			mutex_unlock(&ih->mutex);
			break;
		}
		inotify_watch *watch = list_first_entry(&ih->watches, inotify_watch, h_list);
		s32 wd = watch->wd;
		pin_kind how = pin_to_kill(ih, watch);
		if (how != PIN_NONE)
			kill_pinned(ih, watch, wd, how);
	}
	put_inotify_handle(ih);	/* the reference of inotify_init */
}
EXPORT_SYMBOL(inotify_destroy);

void inotify_inode_queue_event(inode *ino, u32 mask, u32 cookie, const char *name, inode *n_inode)
{
	if (!inotify_inode_watched(ino))
		return;
	inotify_watch *watch, *next;
	mutex_lock(&ino->inotify_mutex);
	list_for_each_entry_safe(watch, next, &ino->inotify_watches, i_list) {
		u32 watch_mask = watch->mask;
		if (!(watch_mask & mask))
			continue;
		inotify_handle *ih = watch->ih;
		mutex_lock(&ih->mutex);
		if (watch_mask & IN_ONESHOT)
			remove_watch_no_event(watch, ih);
		ih->in_ops->handle_event(watch, watch->wd, mask, cookie, name, n_inode);
		mutex_unlock(&ih->mutex);
	}
	mutex_unlock(&ino->inotify_mutex);
}
EXPORT_SYMBOL(inotify_inode_queue_event);

void inotify_dentry_parent_queue_event(dentry *d, u32 mask, u32 cookie, const char *name)
{
	// A hint: rechecked under d_lock through the parent's watches.
	if (!(d_flags_snapshot(d) & DCACHE_INOTIFY_PARENT_WATCHED))
		return;
	spin_lock(&d->d_lock);
	dentry *parent = d->d_parent;
	inode *ino = parent->d_inode;
	if (ino && inotify_inode_watched(ino)) {
		dget(parent);
		spin_unlock(&d->d_lock);
		inotify_inode_queue_event(ino, mask, cookie, name, d->d_inode);
		dput(parent);
	} else {
		spin_unlock(&d->d_lock);
	}
}
EXPORT_SYMBOL(inotify_dentry_parent_queue_event);

u32 inotify_get_cookie(void) { return (u32)atomic_inc_return(&inotify_cookie); }
EXPORT_SYMBOL(inotify_get_cookie);

// Called with inode_lock held, like the core's walk it shares.
void inotify_unmount_inodes(list_head *list) { fsnotify_walk_live_inodes(list, unmount_inode_watches); }
EXPORT_SYMBOL(inotify_unmount_inodes);

void inotify_inode_is_dead(inode *ino)
{
	inotify_watch *watch, *next;
	mutex_lock(&ino->inotify_mutex);
	list_for_each_entry_safe(watch, next, &ino->inotify_watches, i_list) {
		inotify_handle *ih = watch->ih;
		mutex_lock(&ih->mutex);
		inotify_remove_watch_locked(ih, watch);
		mutex_unlock(&ih->mutex);
	}
	mutex_unlock(&ino->inotify_mutex);
}
EXPORT_SYMBOL(inotify_inode_is_dead);

void inotify_d_instantiate(dentry *d, inode *ino)
{
	if (!ino)
		return;
	spin_lock(&d->d_lock);
	inode_parent_flag(d);
	spin_unlock(&d->d_lock);
}
EXPORT_SYMBOL(inotify_d_instantiate);

void inotify_d_move(dentry *d)
{
	spin_lock(&d->d_lock);
	inode_parent_flag(d);
	spin_unlock(&d->d_lock);
}
EXPORT_SYMBOL(inotify_d_move);

} // extern "C"
