// inotify: a process watches inodes through a descriptor and reads a
// stream of event records. Each instance is a notification group; each
// watch a mark with a watch descriptor in the instance's map.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/inotify_abi.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/panic.h"
#include "vorix/path.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/cred.h"
#include "vorix/slab.h"
#include "vorix/syscalls.h"
#include "vorix/termios.h"
#include "vorix/uaccess.h"

static_assert(sizeof(inotify_event) == 16, "the record header is 16 bytes");
static_assert(IN_ALL_EVENTS == 0xfff && IN_ISDIR == FS_IN_ISDIR && IN_IGNORED == FS_IN_IGNORED,
	      "inotify bits are the core's bits");

namespace {

// The core passes around pointers to fsn_entry, and container_of turns them back into this type.
// While a watch is live, its attachment and the descriptor map each hold a reference.
struct inotify_inode_mark_entry {
	fsnotify_mark_entry fsn_entry;
	int wd;			/* -1 while not in the map */
};

// An event is shared by all the groups it is delivered to, while the descriptor differs per
// instance, so the descriptor travels in this per-group record.
struct inotify_event_private_data {
	fsnotify_event_private_data fsnotify_event_priv_data;
	int wd;
};

kmem_cache *inotify_inode_mark_cachep, *event_priv_cachep;
vfsmount *inotify_mnt;
atomic_t inotify_grp_num;

// Only these bits reach a reader; copy_event_to_user masks off the rest.
#define INOTIFY_REPORTED_MASK (IN_ALL_EVENTS | IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED | IN_ISDIR)

void inotify_free_event_priv(fsnotify_event_private_data *fsn_event_priv)
{
	kmem_cache_free(event_priv_cachep, container_of(fsn_event_priv, inotify_event_private_data,
							 fsnotify_event_priv_data));
}

// i_lock covers just the lookup. A mark that is found comes back with a reference, which the
// caller must put.
fsnotify_mark_entry *find_mark(fsnotify_group *group, inode *ino)
{
	spin_guard g(&ino->i_lock);
	return fsnotify_find_mark_entry(group, ino);
}

bool inotify_should_send_event(fsnotify_group *group, inode *ino, u32 mask)
{
	fsnotify_mark_entry *entry = find_mark(group, ino);
	if (!entry)
		return false;
	// inotify_arg_to_mask puts FS_EVENT_ON_CHILD in every watch's mask. Left in here, it would
	// make any child's event match, whatever the watch had asked for.
	bool send = (mask & ~FS_EVENT_ON_CHILD) & entry->mask;
	fsnotify_put_mark(entry);
	return send;
}

int inotify_handle_event(fsnotify_group *group, fsnotify_event *event)
{
	// The mark can go away between inotify_should_send_event and this call; that is no error, the
	// event just has no watch to go to.
	fsnotify_mark_entry *entry = find_mark(group, event->to_tell);
	if (unlikely(!entry))
		return 0;
	inotify_inode_mark_entry *ientry = container_of(entry, inotify_inode_mark_entry, fsn_entry);
	inotify_event_private_data *event_priv =
		(inotify_event_private_data *)kmem_cache_alloc(event_priv_cachep, GFP_KERNEL);
	if (unlikely(!event_priv)) {
		fsnotify_put_mark(entry);
		return -ENOMEM;
	}
	event_priv->fsnotify_event_priv_data.group = group;
	// Copied now, because the event may be read after the watch has gone and its wd has turned to
	// -1.
	event_priv->wd = ientry->wd;
	int ret = fsnotify_add_notify_event(group, event, &event_priv->fsnotify_event_priv_data);
	// Any nonzero result leaves the private data unqueued, so it is freed here; on success it
	// stays with the event.
	if (ret) {
		inotify_free_event_priv(&event_priv->fsnotify_event_priv_data);
		// Merged or replaced by the overflow event: still delivered.
		if (ret == -EEXIST || ret == -EOVERFLOW)
			ret = 0;
	}
	// The event is queued before the one-shot mark is destroyed, since destruction queues
	// IN_IGNORED. The reference from find_mark keeps the entry valid until the put below.
	if (entry->mask & IN_ONESHOT)
		fsnotify_destroy_mark_by_entry(entry);
	fsnotify_put_mark(entry);
	return ret;
}

// A repeated call finds wd at -1 and does nothing, so the map's reference is put just once. The
// caller needs a reference of its own if it goes on using the mark.
void inotify_remove_from_idr(fsnotify_group *group, inotify_inode_mark_entry *ientry)
{
	spin_lock(&group->inotify_data.idr_lock);
	int wd = ientry->wd;
	if (wd != -1) {
		void *found = idr_find(group->inotify_data.idr, wd);
		if (found == ientry) {
			idr_remove(group->inotify_data.idr, wd);
			ientry->wd = -1;
			spin_unlock(&group->inotify_data.idr_lock);
			fsnotify_put_mark(&ientry->fsn_entry);	/* the map's reference */
			return;
		}
		// The number belongs to another mark: that map entry is left alone, and this mark merely
		// forgets the number.
		if (found) {
			WARN_ON_AT(1, "fs/notify/inotify/inotify_user", 0);
			ientry->wd = -1;
		}
	}
	spin_unlock(&group->inotify_data.idr_lock);
}

// A watch goes away: its reader sees IN_IGNORED for it.
void inotify_freeing_mark(fsnotify_mark_entry *entry, fsnotify_group *group)
{
	inotify_inode_mark_entry *ientry = container_of(entry, inotify_inode_mark_entry, fsn_entry);
	// The event has no inode or name; the descriptor in its private data tells the reader which
	// watch ended. GFP_NOFS keeps the allocation from re-entering filesystem code.
	fsnotify_event *ignored_event =
		fsnotify_create_event(nullptr, FS_IN_IGNORED, nullptr, FSNOTIFY_EVENT_NONE, nullptr, 0, GFP_NOFS);
	// If memory is short the reader misses this record, but the watch is still taken out of the
	// map and uncounted below.
	if (ignored_event) {
		inotify_event_private_data *event_priv =
			(inotify_event_private_data *)kmem_cache_alloc(event_priv_cachep, GFP_NOFS);
		if (event_priv) {
			event_priv->fsnotify_event_priv_data.group = group;
			// Must be read before inotify_remove_from_idr sets it to -1.
			event_priv->wd = ientry->wd;
			if (fsnotify_add_notify_event(group, ignored_event, &event_priv->fsnotify_event_priv_data))
				inotify_free_event_priv(&event_priv->fsnotify_event_priv_data);
		}
		fsnotify_put_event(ignored_event);
	}
	inotify_remove_from_idr(group, ientry);
	// Pairs with the increment in inotify_new_watch, which is made only for marks that were
	// attached.
	atomic_dec(&group->inotify_data.user->inotify_watches);
}

// A leak report on a group's last close: the group and inode of a mark
// no watch names any more are printed as they happen to stand.
int idr_callback(int id, void *p, void *data) __no_lock_analysis
{
	// Shared by all groups: after the first leftover entry is reported, no later one is printed.
	static bool warned;
	if (warned)
		return 0;
	warned = true;
	inotify_inode_mark_entry *ientry = (inotify_inode_mark_entry *)p;
	printk("inotify closing but id=%d for entry=%p in group=%p still in idr.  Probably leaking memory\n", id, p,
	       data);
	printk(KERN_WARNING "entry->group=%p inode=%p wd=%d\n", (void *)ientry->fsn_entry.group,
	       (void *)ientry->fsn_entry.inode, ientry->wd);
	return 0;
}

void inotify_free_group_priv(fsnotify_group *group)
{
	// A group whose descriptor map could not be made holds neither the
	// map nor the user: its maker gives the user back.
	if (!group->inotify_data.idr)
		return;
	// The marks are gone by now and each took its entry out of the map, so whatever is still found
	// here was leaked.
	idr_for_each(group->inotify_data.idr, idr_callback, group);
	idr_remove_all(group->inotify_data.idr);
	idr_destroy(group->inotify_data.idr);
	kfree(group->inotify_data.idr);
	// The reference that get_uid took in sys_inotify_init1.
	free_uid(group->inotify_data.user);
}

constexpr fsnotify_ops inotify_fsnotify_ops = {
	.should_send_event = inotify_should_send_event,
	.handle_event = inotify_handle_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event_priv = inotify_free_event_priv,
};

void inotify_free_mark(fsnotify_mark_entry *entry)
{
	kmem_cache_free(inotify_inode_mark_cachep, container_of(entry, inotify_inode_mark_entry, fsn_entry));
}

// The name area: the name, its terminator, zeroes up to 16 bytes' steps.
size_t round_event_name_len(const fsnotify_event *event)
{
	if (!event->name_len)
		return 0;
	// A name of 5 gives (5 + 1 + 15) & ~15 = 16; 15 still gives 16, but 16 gives 32, since the
	// terminator needs room too. The masking relies on the header size being a power of two.
	return (event->name_len + 1 + sizeof(inotify_event) - 1) & ~(sizeof(inotify_event) - 1);
}

// Null means an empty queue. An event that does not fit stays queued for a larger read: with a
// 5-byte name it needs 16 + 16 = 32 bytes, so a count of 31 gives -EINVAL. An event that is
// returned has left the queue, and the caller must put it.
fsnotify_event *get_one_event(fsnotify_group *group, size_t count) __requires(group->notification_mutex)
{
	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	fsnotify_event *event = fsnotify_peek_notify_event(group);
	if (sizeof(inotify_event) + round_event_name_len(event) > count)
		return ERR_PTR(-EINVAL);
	fsnotify_remove_notify_event(group);
	return event;
}

ssize_t copy_event_to_user(fsnotify_group *group, fsnotify_event *event, char *buf)
{
	inotify_event ev;
	// Stays -1 when the event carries no private data for this group.
	ev.wd = -1;
	spin_lock(&event->lock);
	fsnotify_event_private_data *fsn_priv = fsnotify_remove_priv_from_event(group, event);
	spin_unlock(&event->lock);
	if (fsn_priv) {
		ev.wd = container_of(fsn_priv, inotify_event_private_data, fsnotify_event_priv_data)->wd;
		inotify_free_event_priv(fsn_priv);
	}
	size_t name_len = round_event_name_len(event);
	ev.len = (unsigned)name_len;
	ev.mask = event->mask & INOTIFY_REPORTED_MASK;
	ev.cookie = event->sync_cookie;
	if (copy_to_user(buf, &ev, sizeof(ev)))
		return -EFAULT;
	buf += sizeof(ev);
	if (name_len) {
		if (copy_to_user(buf, event->file_name, event->name_len))
			return -EFAULT;
		// The name was copied without its terminator; these zeroes supply it and the padding. For
		// a name of 5 in a 16-byte area, 11 bytes are cleared.
		if (clear_user(buf + event->name_len, name_len - event->name_len))
			return -EFAULT;
	}
	return (ssize_t)(sizeof(ev) + name_len);
}

ssize_t inotify_read(file *f, char *buf, size_t count, loff_t *pos)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	char *start = buf;
	ssize_t ret = 0;
	DEFINE_WAIT(wait);

	for (;;) {
		// Joining the wait queue before looking at the event queue means that an event arriving
		// between the look and schedule() wakes the task instead of being missed.
		prepare_to_wait(&group->notification_waitq, &wait, TASK_INTERRUPTIBLE);
		mutex_lock(&group->notification_mutex);
		fsnotify_event *kevent = get_one_event(group, count);
		// The copy to user memory may fault and sleep, so the queue's mutex is not held across it.
		mutex_unlock(&group->notification_mutex);
		if (kevent) {
			if (IS_ERR(kevent)) {
				ret = PTR_ERR(kevent);
				break;
			}
			ret = copy_event_to_user(group, kevent, buf);
			fsnotify_put_event(kevent);
			if (ret < 0)
				break;
			buf += ret;
			// The next event is measured against the space that is left.
			count -= (size_t)ret;
			continue;
		}
		// ret is set ahead of each test, so whichever break is taken leaves the matching error
		// behind.
		ret = -EAGAIN;
		if (file_flags_hint(f) & O_NONBLOCK)
			break;
		ret = -EINTR;
		if (signal_pending(current))
			break;
		// Records already copied are returned at once; a read sleeps only while it has nothing to
		// give.
		if (start != buf)
			break;
		schedule();
	}
	finish_wait(&group->notification_waitq, &wait);
	// Bytes delivered win over every error but a bad address. With a count of 40 and two 32-byte
	// records, the second does not fit in the remaining 8, so the read returns 32 and that record
	// stays queued.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

unsigned int inotify_poll(file *f, poll_table *wait)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	poll_wait(f, &group->notification_waitq, wait);
	mutex_guard g(&group->notification_mutex);
	return fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
}

long inotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	if (cmd != FIONREAD)
		return -ENOTTY;
	// Adds up the sizes a read would produce: one event without a name and one with a 5-byte name
	// give 16 + 32 = 48.
	int send_len = 0;
	fsnotify_event_holder *holder;
	{
		mutex_guard g(&group->notification_mutex);
		list_for_each_entry(holder, &group->notification_list, event_list)
			send_len += (int)(sizeof(inotify_event) + round_event_name_len(holder->event));
	}
	return put_user(send_len, (int *)arg);
}

int inotify_fasync(int fd, file *f, int on)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	// fasync_helper returns a positive value when it changes the list, which is folded into 0
	// here.
	return fasync_helper(fd, f, on, &group->inotify_data.fa) >= 0 ? 0 : -EIO;
}

int inotify_release(inode *ignored, file *f)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	// Counted down before the group (and its user reference) can go.
	atomic_dec(&group->inotify_data.user->inotify_devs);
	// The file's reference still holds the group while its marks go. The put then unlists it,
	// waits for running deliveries and drops the group's own count.
	fsnotify_clear_marks_by_group(group);
	fsnotify_put_group(group);
	return 0;
}

constexpr file_operations inotify_fops = {
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = inotify_fasync,
};

u32 inotify_arg_to_mask(u32 arg)
{
	// FS_UNMOUNT is added so that a watch hears of an unmount without asking, and
	// FS_EVENT_ON_CHILD so that a watched directory flags its children. Request-only bits such as
	// IN_MASK_ADD are not stored.
	return (arg & (IN_ALL_EVENTS | IN_ONESHOT)) | FS_IN_IGNORED | FS_UNMOUNT | FS_EVENT_ON_CHILD;
}

int inotify_update_existing_watch(fsnotify_group *group, inode *ino, u32 arg)
{
	u32 mask = inotify_arg_to_mask(arg);
	fsnotify_mark_entry *entry = find_mark(group, ino);
	if (!entry)
		return -ENOENT;
	inotify_inode_mark_entry *ientry = container_of(entry, inotify_inode_mark_entry, fsn_entry);
	// Read first: a removal racing with the update sets it to -1.
	int wd = READ_ONCE(ientry->wd);
	// Both masks are taken under one hold of the lock, so the comparison below covers exactly this
	// update.
	spin_lock(&entry->lock);
	u32 old_mask = entry->mask;
	if (arg & IN_MASK_ADD)
		entry->mask |= mask;
	else
		entry->mask = mask;
	u32 new_mask = entry->mask;
	spin_unlock(&entry->lock);
	if (old_mask != new_mask) {
		// A union can lose a bit only by being recomputed, so dropped bits force that; added bits
		// do so only where the union lacks them. Going from IN_OPEN | IN_MODIFY to IN_OPEN drops
		// IN_MODIFY, and both unions are rebuilt.
		u32 dropped = old_mask & ~new_mask;
		if (dropped || (new_mask & ~inode_fsnotify_mask_hint(ino)))
			fsnotify_recalc_inode_mask(ino);
		if (dropped || (new_mask & ~group->mask))
			fsnotify_recalc_group_mask(group);
	}
	fsnotify_put_mark(entry);
	return wd;
}

int inotify_new_watch(fsnotify_group *group, inode *ino, u32 arg)
{
	u32 mask = inotify_arg_to_mask(arg);
	int ret;
	int wd;

	inotify_inode_mark_entry *tmp =
		(inotify_inode_mark_entry *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
	if (unlikely(!tmp))
		return -ENOMEM;
	fsnotify_init_mark(&tmp->fsn_entry, inotify_free_mark);
	tmp->fsn_entry.mask = mask;
	tmp->wd = -1;

	ret = -ENOSPC;
	if (atomic_read(&group->inotify_data.user->inotify_watches) >= inotify_max_user_watches)
		goto out;
	// idr_pre_get may sleep, so it stocks memory before the spinlock is taken. Another thread can
	// use that stock up first; the allocation then returns -EAGAIN and the loop stocks again. The
	// descriptor must be in place before the mark is attached, as events can arrive from then on.
	for (;;) {
		ret = -ENOMEM;
		if (unlikely(!idr_pre_get(group->inotify_data.idr, GFP_KERNEL)))
			goto out;
		spin_lock(&group->inotify_data.idr_lock);
		// Above the last one given: a freed descriptor is not reused soon.
		ret = idr_get_new_above(group->inotify_data.idr, tmp, (int)group->inotify_data.last_wd + 1, &tmp->wd);
		spin_unlock(&group->inotify_data.idr_lock);
		if (ret != -EAGAIN)
			break;
	}
	if (ret)
		goto out;
	// Kept: a one-shot event or a removal may end the watch as soon as it
	// is attached, setting its descriptor to -1.
	wd = tmp->wd;
	fsnotify_get_mark(&tmp->fsn_entry);	/* the map's reference */
	ret = fsnotify_add_mark(&tmp->fsn_entry, group, ino);
	if (ret) {
		// The mark was never attached, so inotify_freeing_mark will not run for it: the map entry
		// and its reference are undone here.
		inotify_remove_from_idr(group, tmp);
		goto out;
	}
	spin_lock(&group->inotify_data.idr_lock);
	group->inotify_data.last_wd = (u32)wd;
	spin_unlock(&group->inotify_data.idr_lock);
	atomic_inc(&group->inotify_data.user->inotify_watches);
	ret = wd;
	if (mask & ~group->mask)
		fsnotify_recalc_group_mask(group);
out:
	// Drops the creator's reference on both paths. After a failure this frees the mark; after
	// success the attachment and the map keep it for as long as the watch lives.
	fsnotify_put_mark(&tmp->fsn_entry);
	return ret;
}

int inotify_update_watch(fsnotify_group *group, inode *ino, u32 arg)
{
	for (;;) {
		int ret = inotify_update_existing_watch(group, ino, arg);
		if (ret == -ENOENT)
			ret = inotify_new_watch(group, ino, arg);
		// Another thread attached a watch first: update that one.
		if (ret != -EEXIST)
			return ret;
	}
}

// Only the maker knows the new group's number: nothing else reaches its
// map yet.
static bool inotify_group_map_set_up(inotify_group_private_data *data) __no_lock_analysis
{
	spin_lock_init(&data->idr_lock);
	data->idr = (::idr *)kzalloc(sizeof(::idr), GFP_KERNEL);
	// The null idr tells inotify_free_group_priv that there is nothing to release.
	if (!data->idr)
		return false;
	idr_init(data->idr);
	data->last_wd = 0;
	return true;
}

fsnotify_group *inotify_new_group(user_struct *user, unsigned int max_events)
{
	// Numbers count down: the first instance gets 0xfffffffe - 1 = 0xfffffffd, the next
	// 0xfffffffc. A fresh number makes fsnotify_obtain_group create a group instead of sharing a
	// listed one.
	unsigned int num = 0xfffffffeu - (unsigned)atomic_inc_return(&inotify_grp_num);
	fsnotify_group *group = fsnotify_obtain_group(num, 0, &inotify_fsnotify_ops);
	if (IS_ERR(group))
		return group;
	group->max_events = max_events;
	if (!inotify_group_map_set_up(&group->inotify_data)) {
		// Frees the group but not the user reference, which the caller drops on any error from
		// here.
		fsnotify_put_group(group);
		return ERR_PTR(-ENOMEM);
	}
	group->inotify_data.fa = nullptr;
	group->inotify_data.user = user;
	return group;
}

file *inotify_fget(int fd, int *fput_needed, long *err)
{
	file *f = fget_light((unsigned)fd, fput_needed);
	if (!f) {
		*err = -EBADF;
		return nullptr;
	}
	// Only a file with these operations has a group in private_data; the callers cast it without a
	// further check.
	if (f->f_op != &inotify_fops) {
		fput_light(f, *fput_needed);
		*err = -EINVAL;
		return nullptr;
	}
	return f;
}

int inotifyfs_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "inotify", nullptr, 0x2BAD1DEA, mnt);
}

fs_type inotify_fs_type = {
	.name = "inotifyfs",
	.get_sb = inotifyfs_get_sb,
	.kill_sb = kill_anon_super,
};

}  // namespace

extern "C" {

int inotify_max_user_instances;
int inotify_max_user_watches;
int inotify_max_queued_events;

long sys_inotify_init1(int flags)
{
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	// The number is only reserved here; it names no file until fd_install, so the error paths can
	// still hand it back.
	int fd = get_unused_fd_flags((unsigned)(flags & O_CLOEXEC));
	if (fd < 0)
		return fd;
	long ret;
	file *f = get_empty_filp();
	if (!f) {
		ret = -ENFILE;
		goto out_put_fd;
	}
	{
		user_struct *user = get_uid(current_user());
		if (unlikely(atomic_read(&user->inotify_devs) >= inotify_max_user_instances)) {
			free_uid(user);
			ret = -EMFILE;
			goto out_put_filp;
		}
		fsnotify_group *group = inotify_new_group(user, (unsigned)inotify_max_queued_events);
		if (IS_ERR(group)) {
			free_uid(user);
			ret = PTR_ERR(group);
			goto out_put_filp;
		}
		(void)init_file(f, inotify_mnt, dget(inotify_mnt->mnt_root), FMODE_READ, &inotify_fops);
		file_flags_unshared(f) = O_RDONLY | (flags & O_NONBLOCK);
		f->private_data = group;
		// Raised once nothing can fail any more, so no error path has to lower it; inotify_release
		// does that.
		atomic_inc(&user->inotify_devs);
		// Must come last: from here another thread can use or close the descriptor, so the file
		// has to be complete, and neither it nor the group is touched afterwards.
		fd_install((unsigned)fd, f);
		return fd;
	}
out_put_filp:
	put_filp(f);
out_put_fd:
	put_unused_fd((unsigned)fd);
	return ret;
}

long sys_inotify_init(void) { return sys_inotify_init1(0); }

long sys_inotify_add_watch(int fd, const char *pathname, u32 mask)
{
	int fput_needed;
	long ret;
	file *f = inotify_fget(fd, &fput_needed, &ret);
	if (!f)
		return ret;
	unsigned flags = 0;
	if (!(mask & IN_DONT_FOLLOW))
		flags |= LOOKUP_FOLLOW;
	if (mask & IN_ONLYDIR)
		flags |= LOOKUP_DIRECTORY;
	struct path p;
	ret = user_path_at(AT_FDCWD, pathname, flags, &p);
	if (!ret) {
		// Watching an inode takes read permission on it.
		ret = inode_permission(p.dentry->d_inode, MAY_READ);
		if (!ret)
			ret = inotify_update_watch((fsnotify_group *)f->private_data, p.dentry->d_inode, mask);
		// An attached mark pins the inode itself, so the path is no longer needed.
		path_put(&p);
	}
	fput_light(f, fput_needed);
	return ret;
}

long sys_inotify_rm_watch(int fd, int wd)
{
	int fput_needed;
	long ret;
	file *f = inotify_fget(fd, &fput_needed, &ret);
	if (!f)
		return ret;
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	spin_lock(&group->inotify_data.idr_lock);
	// The map ignores a descriptor's top bit: a negative one names no watch.
	inotify_inode_mark_entry *ientry = (inotify_inode_mark_entry *)idr_find(group->inotify_data.idr, wd);
	if (!ientry || ientry->wd != wd) {
		spin_unlock(&group->inotify_data.idr_lock);
		fput_light(f, fput_needed);
		return -EINVAL;
	}
	// Taken under idr_lock: once that is dropped, a racing removal could put the map's reference
	// and free the mark.
	fsnotify_get_mark(&ientry->fsn_entry);
	spin_unlock(&group->inotify_data.idr_lock);
	// Ends in inotify_freeing_mark, which takes idr_lock itself, so the lock has to be released
	// first.
	fsnotify_destroy_mark_by_entry(&ientry->fsn_entry);
	fsnotify_put_mark(&ientry->fsn_entry);
	fput_light(f, fput_needed);
	return 0;
}

}  // extern "C"

static int __init inotify_user_setup(void)
{
	int ret = register_filesystem(&inotify_fs_type);
	if (unlikely(ret))
		panic("inotify: register_filesystem returned %d!\n", ret);
	inotify_mnt = vfs_kern_mount(&inotify_fs_type, 0, "inotifyfs", nullptr);
	if (IS_ERR(inotify_mnt))
		panic("inotify: kern_mount ret %ld!\n", PTR_ERR(inotify_mnt));
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark_entry", sizeof(inotify_inode_mark_entry), 0,
						      SLAB_PANIC, nullptr);
	event_priv_cachep = kmem_cache_create("inotify_event_private_data", sizeof(inotify_event_private_data), 0,
					      SLAB_PANIC, nullptr);
	// Starting limits. The queue limit is copied into each group when it is made, so a later
	// change affects new instances only; the two per-user limits are read at each check.
	inotify_max_queued_events = 16384;
	inotify_max_user_instances = 128;
	inotify_max_user_watches = 8192;
	return 0;
}
module_init(inotify_user_setup);
