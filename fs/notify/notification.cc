// Event records and the per-group queues that hold them for readers.
// An event's first queue uses its embedded holder; a full queue gets one
// overflow event instead, and an event equal to the last queued one is
// merged into it.
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "fs/notify/fsnotify_internal.h"

static kmem_cache *fsnotify_event_cachep;
static kmem_cache *fsnotify_event_holder_cachep;
// Queued in place of events that do not fit; never freed.
static fsnotify_event q_overflow_event;

static void fsnotify_init_event_holder(fsnotify_event_holder *holder)
{
	holder->event = nullptr;
	INIT_LIST_HEAD(&holder->event_list);
}

extern "C" {

bool fsnotify_notify_queue_is_empty(fsnotify_group *group) { return list_empty(&group->notification_list); }

static void fsnotify_get_event(fsnotify_event *event) { atomic_inc(&event->refcnt); }

void fsnotify_put_event(fsnotify_event *event)
{
	if (!event || !atomic_dec_and_test(&event->refcnt))
		return;
	if (event->data_type == FSNOTIFY_EVENT_PATH)
		path_put(&event->path);
	kfree(event->file_name);
	kmem_cache_free(fsnotify_event_cachep, event);
}

fsnotify_event_private_data *fsnotify_remove_priv_from_event(fsnotify_group *group, fsnotify_event *event)
{
	fsnotify_event_private_data *lpriv;
	list_for_each_entry(lpriv, &event->private_data_list, event_list) {
		if (lpriv->group == group) {
			list_del(&lpriv->event_list);
			return lpriv;
		}
	}
	return nullptr;
}

static bool event_compare(fsnotify_event *old, fsnotify_event *nw)
{
	if (old->mask != nw->mask || old->to_tell != nw->to_tell || old->data_type != nw->data_type ||
	    old->name_len != nw->name_len)
		return false;
	switch (old->data_type) {
	case FSNOTIFY_EVENT_INODE:
		// Nameless events are equal; named ones need equal names.
		if (!old->name_len)
			return true;
		return !strcmp(old->file_name, nw->file_name);
	case FSNOTIFY_EVENT_PATH:
		return old->path.mnt == nw->path.mnt && old->path.dentry == nw->path.dentry;
	case FSNOTIFY_EVENT_NONE:
		return old->mask & FS_Q_OVERFLOW;
	}
	return false;
}

int fsnotify_add_notify_event(fsnotify_group *group, fsnotify_event *event, fsnotify_event_private_data *priv)
{
	fsnotify_event_holder *holder = nullptr;
	list_head *list = &group->notification_list;
	int rc = 0;

alloc_holder:
	if (!list_empty(&event->holder.event_list)) {
		holder = (fsnotify_event_holder *)kmem_cache_alloc(fsnotify_event_holder_cachep, GFP_KERNEL);
		if (!holder)
			return -ENOMEM;
		fsnotify_init_event_holder(holder);
	}

	mutex_lock(&group->notification_mutex);
	if (group->q_len >= group->max_events) {
		event = &q_overflow_event;
		rc = -EOVERFLOW;
		priv = nullptr;	/* the overflow event carries no private data */
	}

	spin_lock(&event->lock);
	if (list_empty(&event->holder.event_list)) {
		if (unlikely(holder))
			kmem_cache_free(fsnotify_event_holder_cachep, holder);
		holder = &event->holder;
	} else if (unlikely(!holder)) {
		// The embedded holder got used meanwhile: get another one.
		spin_unlock(&event->lock);
		mutex_unlock(&group->notification_mutex);
		goto alloc_holder;
	}

	if (!list_empty(list)) {
		fsnotify_event_holder *last = list_entry(list->prev, fsnotify_event_holder, event_list);
		if (event_compare(last->event, event)) {
			spin_unlock(&event->lock);
			mutex_unlock(&group->notification_mutex);
			if (holder != &event->holder)
				kmem_cache_free(fsnotify_event_holder_cachep, holder);
			return -EEXIST;
		}
	}

	group->q_len++;
	holder->event = event;
	fsnotify_get_event(event);
	list_add_tail(&holder->event_list, list);
	if (priv)
		list_add_tail(&priv->event_list, &event->private_data_list);
	spin_unlock(&event->lock);
	mutex_unlock(&group->notification_mutex);
	__wake_up(&group->notification_waitq, TASK_NORMAL, 1, nullptr);
	return rc;
}

fsnotify_event *fsnotify_remove_notify_event(fsnotify_group *group)
{
	fsnotify_event_holder *holder =
		list_first_entry(&group->notification_list, fsnotify_event_holder, event_list);
	fsnotify_event *event = holder->event;

	spin_lock(&event->lock);
	holder->event = nullptr;
	list_del_init(&holder->event_list);
	spin_unlock(&event->lock);
	if (holder != &event->holder)
		kmem_cache_free(fsnotify_event_holder_cachep, holder);
	group->q_len--;
	return event;
}

fsnotify_event *fsnotify_peek_notify_event(fsnotify_group *group)
{
	return list_first_entry(&group->notification_list, fsnotify_event_holder, event_list)->event;
}

void fsnotify_flush_notify(fsnotify_group *group)
{
	mutex_lock(&group->notification_mutex);
	while (!fsnotify_notify_queue_is_empty(group)) {
		fsnotify_event *event = fsnotify_remove_notify_event(group);
		if (group->ops->free_event_priv) {
			spin_lock(&event->lock);
			fsnotify_event_private_data *priv = fsnotify_remove_priv_from_event(group, event);
			spin_unlock(&event->lock);
			if (priv)
				group->ops->free_event_priv(priv);
		}
		fsnotify_put_event(event);
	}
	mutex_unlock(&group->notification_mutex);
}

static void initialize_event(fsnotify_event *event)
{
	fsnotify_init_event_holder(&event->holder);
	spin_lock_init(&event->lock);
	atomic_set(&event->refcnt, 1);
	INIT_LIST_HEAD(&event->private_data_list);
}

fsnotify_event *fsnotify_create_event(inode *to_tell, u32 mask, void *data, int data_type, const char *name,
				      u32 cookie, gfp_t gfp)
{
	fsnotify_event *event = (fsnotify_event *)kmem_cache_zalloc(fsnotify_event_cachep, gfp);
	if (!event)
		return nullptr;
	initialize_event(event);
	if (name) {
		event->file_name = kstrdup(name, gfp);
		if (!event->file_name) {
			kmem_cache_free(fsnotify_event_cachep, event);
			return nullptr;
		}
		event->name_len = strlen(event->file_name);
	}
	event->sync_cookie = cookie;
	event->to_tell = to_tell;
	event->data_type = data_type;
	switch (data_type) {
	case FSNOTIFY_EVENT_FILE: {
		file *f = (file *)data;
		event->path = f->f_path;
		path_get(&event->path);
		event->data_type = FSNOTIFY_EVENT_PATH;
		break;
	}
	case FSNOTIFY_EVENT_PATH:
		event->path = *(struct path *)data;
		path_get(&event->path);
		break;
	case FSNOTIFY_EVENT_INODE:
		event->inode = (inode *)data;
		break;
	case FSNOTIFY_EVENT_NONE:
		event->inode = nullptr;
		event->path.dentry = nullptr;
		event->path.mnt = nullptr;
		break;
	default:
		break;
	}
	event->mask = mask;
	return event;
}

}  // extern "C"

static int __init fsnotify_notification_init(void)
{
	fsnotify_event_cachep = kmem_cache_create("fsnotify_event", sizeof(fsnotify_event), 0, SLAB_PANIC, nullptr);
	fsnotify_event_holder_cachep =
		kmem_cache_create("fsnotify_event_holder", sizeof(fsnotify_event_holder), 0, SLAB_PANIC, nullptr);
	initialize_event(&q_overflow_event);
	q_overflow_event.mask = FS_Q_OVERFLOW;
	return 0;
}
subsys_initcall(fsnotify_notification_init);
