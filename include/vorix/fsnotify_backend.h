#pragma once
// The file-change notification core (fs/notify/): listeners (groups) put
// marks on inodes; the VFS reports events through fsnotify(), which builds
// one event and hands it to every interested group.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/path.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"
#include "vorix/wait.h"

#define FS_ACCESS 0x00000001
#define FS_MODIFY 0x00000002
#define FS_ATTRIB 0x00000004
#define FS_CLOSE_WRITE 0x00000008
#define FS_CLOSE_NOWRITE 0x00000010
#define FS_OPEN 0x00000020
#define FS_MOVED_FROM 0x00000040
#define FS_MOVED_TO 0x00000080
#define FS_CREATE 0x00000100
#define FS_DELETE 0x00000200
#define FS_DELETE_SELF 0x00000400
#define FS_MOVE_SELF 0x00000800
#define FS_UNMOUNT 0x00002000
#define FS_Q_OVERFLOW 0x00004000
#define FS_IN_IGNORED 0x00008000
#define FS_EVENT_ON_CHILD 0x08000000
#define FS_DN_RENAME 0x10000000
#define FS_DN_MULTISHOT 0x20000000
#define FS_IN_ISDIR 0x40000000
#define FS_IN_ONESHOT 0x80000000
#define FS_EVENTS_POSS_ON_CHILD 0x000003ff

#define FSNOTIFY_EVENT_NONE 0
#define FSNOTIFY_EVENT_PATH 1
#define FSNOTIFY_EVENT_INODE 2
#define FSNOTIFY_EVENT_FILE 3

struct inode;
struct dentry;
struct file;
struct fsnotify_group;
struct fsnotify_event;
struct fsnotify_mark_entry;
struct fasync_struct;
struct user_struct;
struct idr;

struct fsnotify_ops {
	bool (*should_send_event)(fsnotify_group *group, inode *inode, u32 mask);
	int (*handle_event)(fsnotify_group *group, fsnotify_event *event);
	void (*free_group_priv)(fsnotify_group *group);
	void (*freeing_mark)(fsnotify_mark_entry *entry, fsnotify_group *group);
	void (*free_event_priv)(struct fsnotify_event_private_data *priv);
};

struct inotify_group_private_data {
	spinlock_t idr_lock;
	::idr *idr __pt_guarded_by(idr_lock);	/* its preload takes the map's own lock */
	u32 last_wd __guarded_by(idr_lock);
	fasync_struct *fa;
	user_struct *user;
};

struct fsnotify_group {
	list_head group_list;		/* in fsnotify_groups */
	u32 mask;			/* union of the marks' masks */
	atomic_t refcnt;
	unsigned int group_num;
	const fsnotify_ops *ops;

	mutex notification_mutex;
	list_head notification_list __guarded_by(notification_mutex);
	wait_queue_head_t notification_waitq;
	unsigned int q_len __guarded_by(notification_mutex);
	unsigned int max_events;

	spinlock_t mark_lock;
	atomic_t num_marks;		/* one per mark, plus one while alive */
	list_head mark_entries __guarded_by(mark_lock);

	bool on_group_list;
	union {
		void *private_data;
		inotify_group_private_data inotify_data;
	};
};

struct fsnotify_event_holder {
	fsnotify_event *event;
	list_head event_list;
};

struct fsnotify_event_private_data {
	fsnotify_group *group;
	list_head event_list;
};

struct fsnotify_event {
	fsnotify_event_holder holder __guarded_by(lock);	/* for the first queue: no allocation */
	spinlock_t lock;
	::inode *to_tell;		/* no reference */
	union {
		struct path path;
		::inode *inode;
	};
	int data_type;
	atomic_t refcnt;
	u32 mask;
	u32 sync_cookie;
	char *file_name;
	size_t name_len;
	list_head private_data_list __guarded_by(lock);
};

struct fsnotify_mark_entry {
	u32 mask;
	atomic_t refcnt;
	::inode *inode __guarded_by(lock);	/* set and cleared under the inode's i_lock too */
	fsnotify_group *group __guarded_by(lock);	/* likewise */
	hlist_node i_list;		/* in the inode's marks, under its i_lock */
	list_head g_list;		/* in the group's marks, under mark_lock */
	spinlock_t lock;
	list_head free_i_list;
	list_head free_g_list;
	void (*free_mark)(fsnotify_mark_entry *entry);
};

// The group of a mark, read with only the i_lock of the inode whose list
// holds it: the mark joins and leaves that list under it, group set.
static inline fsnotify_group *fsnotify_mark_group_on_inode(const fsnotify_mark_entry *entry) __no_lock_analysis
{
	return entry->group;
}

__BEGIN_C
extern u32 fsnotify_mask;
extern list_head fsnotify_groups;
extern spinlock_t inode_lock;	/* fs/vfs/inode.cc; the unmount walks need it */

void fsnotify(inode *to_tell, u32 mask, void *data, int data_is, const char *name, u32 cookie);
void __fsnotify_parent(dentry *dentry, u32 mask);
void __fsnotify_update_child_dentry_flags(inode *inode);
u32 fsnotify_get_cookie(void);
void __fsnotify_inode_delete(inode *inode);
void fsnotify_unmount_inodes(list_head *list) __requires(inode_lock);
void fsnotify_walk_live_inodes(list_head *list, void (*fn)(inode *)) __requires(inode_lock);
// Sets or clears a dentry flag on the children of all of a directory's names.
void fsnotify_set_child_dentry_flag(inode *ino, unsigned int flag, bool set);

fsnotify_event *fsnotify_create_event(inode *to_tell, u32 mask, void *data, int data_is, const char *name,
				      u32 cookie, gfp_t gfp);
[[nodiscard]] int fsnotify_add_notify_event(fsnotify_group *group, fsnotify_event *event,
					    fsnotify_event_private_data *priv);
fsnotify_event *fsnotify_peek_notify_event(fsnotify_group *group) __requires(group->notification_mutex);
fsnotify_event *fsnotify_remove_notify_event(fsnotify_group *group) __requires(group->notification_mutex);
// Unlocked by poll, as a hint a reader rechecks under notification_mutex.
bool fsnotify_notify_queue_is_empty(fsnotify_group *group);
fsnotify_event_private_data *fsnotify_remove_priv_from_event(fsnotify_group *group, fsnotify_event *event)
	__requires(event->lock);
void fsnotify_put_event(fsnotify_event *event);
void fsnotify_flush_notify(fsnotify_group *group);

fsnotify_group *fsnotify_obtain_group(unsigned int group_num, u32 mask, const fsnotify_ops *ops);
void fsnotify_put_group(fsnotify_group *group);
void fsnotify_evict_group(fsnotify_group *group);
void fsnotify_recalc_group_mask(fsnotify_group *group);
void fsnotify_recalc_global_mask(void);
void fsnotify_final_destroy_group(fsnotify_group *group);

void fsnotify_init_mark(fsnotify_mark_entry *entry, void (*free_mark)(fsnotify_mark_entry *entry));
[[nodiscard]] int fsnotify_add_mark(fsnotify_mark_entry *entry, fsnotify_group *group, inode *inode);
fsnotify_mark_entry *fsnotify_find_mark_entry(fsnotify_group *group, inode *inode);
void fsnotify_get_mark(fsnotify_mark_entry *entry);
void fsnotify_put_mark(fsnotify_mark_entry *entry);
void fsnotify_destroy_mark_by_entry(fsnotify_mark_entry *entry);
void fsnotify_clear_marks_by_group(fsnotify_group *group);
void fsnotify_clear_marks_by_inode(inode *inode);
void fsnotify_recalc_inode_mask(inode *inode);

// dnotify (fs/notify/dnotify/dnotify.cc).
extern int dir_notify_enable;
[[nodiscard]] int fcntl_dirnotify(int fd, file *filp, unsigned long arg);
void dnotify_flush(file *filp, void *owner);

// inotify limits.
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;
__END_C
