#pragma once
// The in-kernel inotify interface: kernel code (modules) watches inodes
// through a handle and its own watch records, and receives the VFS events
// directly from the notification hooks.
//
// Lock order: the inode's inotify_mutex, then the handle's mutex; both are
// held while handle_event runs, so a handler must not call back into the
// interface.
#include "vorix/atomic.h"
#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/idr.h"
#include "vorix/inotify_abi.h"
#include "vorix/list.h"
#include "vorix/mutex.h"

struct inotify_handle;

// Allocated and freed by the interface's user; the interface holds
// references on its inode and handle while it is added.
struct inotify_watch {
	list_head h_list;	/* in the handle's watches */
	list_head i_list;	/* in the inode's inotify_watches */
	inotify_handle *ih;
	struct inode *inode;
	s32 wd;
	u32 mask;
	atomic_t count;
};

struct inotify_operations {
	void (*handle_event)(inotify_watch *watch, u32 wd, u32 mask, u32 cookie, const char *name,
			     struct inode *n_inode);
	void (*destroy_watch)(inotify_watch *watch);
};

extern "C" {

inotify_handle *inotify_init(const inotify_operations *ops);
void inotify_destroy(inotify_handle *ih);
void inotify_init_watch(inotify_watch *watch);
void get_inotify_watch(inotify_watch *watch);
void put_inotify_watch(inotify_watch *watch);
int pin_inotify_watch(inotify_watch *watch);
void unpin_inotify_watch(inotify_watch *watch);
[[nodiscard]] s32 inotify_find_watch(inotify_handle *ih, struct inode *inode, inotify_watch **watchp);
[[nodiscard]] s32 inotify_find_update_watch(inotify_handle *ih, struct inode *inode, u32 mask);
[[nodiscard]] s32 inotify_add_watch(inotify_handle *ih, inotify_watch *watch, struct inode *inode, u32 mask);
[[nodiscard]] s32 inotify_clone_watch(inotify_watch *old, inotify_watch *new_watch);
void inotify_evict_watch(inotify_watch *watch);
[[nodiscard]] int inotify_rm_wd(inotify_handle *ih, u32 wd);
[[nodiscard]] int inotify_rm_watch(inotify_handle *ih, inotify_watch *watch);
void inotify_remove_watch_locked(inotify_handle *ih, inotify_watch *watch);

void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const char *name,
			       struct inode *n_inode);
void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const char *name);
u32 inotify_get_cookie(void);
void inotify_unmount_inodes(list_head *list) __requires(inode_lock);
void inotify_inode_is_dead(struct inode *inode);
void inotify_d_instantiate(struct dentry *dentry, struct inode *inode);
void inotify_d_move(struct dentry *dentry);

} // extern "C"

// The hooks' fast tests: an inode nobody watches through the interface
// costs one load. The list is only a hint here; the calls recheck it
// under the inode's mutex.
static inline bool inotify_inode_watched(const struct inode *inode)
{
	return !list_empty(&inode->inotify_watches);
}

static inline void inotify_queue(struct inode *inode, u32 mask, u32 cookie, const char *name,
				 struct inode *n_inode)
{
	if (unlikely(inotify_inode_watched(inode)))
		inotify_inode_queue_event(inode, mask, cookie, name, n_inode);
}

static inline void inotify_queue_parent(struct dentry *dentry, u32 mask, u32 cookie, const char *name)
{
	if (unlikely(d_flags_snapshot(dentry) & DCACHE_INOTIFY_PARENT_WATCHED))
		inotify_dentry_parent_queue_event(dentry, mask, cookie, name);
}
