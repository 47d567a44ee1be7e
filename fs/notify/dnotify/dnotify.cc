// Directory notification (fcntl F_NOTIFY): a process asks for a signal
// when entries of a directory change. One global group; one mark per
// watched directory holding the chain of requests of every watcher.
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/init.h"
#include "vorix/inotify_abi.h"
#include "vorix/panic.h"
#include "vorix/pid.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/err.h"

namespace {

// Signals processes when a directory they registered through fcntl_dirnotify sees an event. Each
// watched directory carries one mark with a chain of requests, keyed by descriptor table and file.
// Events pass dnotify_should_send_event, which tests the mark's combined mask, and then
// dnotify_handle_event, which signals the matching requests and removes the one-shot ones.
// dnotify_flush removes a request and drops a mark left empty. Attaching and flushing run under
// dnotify_mark_mutex, taken before the mark's spinlock; the event path takes no mutex.
struct dnotify_struct {
	dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	file *dn_filp;
	void *dn_owner;		/* the descriptor table that asked */
};

struct dnotify_mark_entry {
	fsnotify_mark_entry fsn_entry;
	dnotify_struct *dn;	/* under fsn_entry.lock */
};

kmem_cache *dnotify_struct_cache, *dnotify_mark_entry_cache;
fsnotify_group *dnotify_group;
DEFINE_MUTEX(dnotify_mark_mutex);

// Mark lock held.
void dnotify_recalc_inode_mask(fsnotify_mark_entry *entry) __requires(entry->lock)
{
	dnotify_mark_entry *dnentry = container_of(entry, dnotify_mark_entry, fsn_entry);
	// Multishot says how long a request lasts, not what it waits for, so it stays out of the mask.
	// An empty chain gives 0.
	u32 new_mask = 0;
	for (dnotify_struct *dn = dnentry->dn; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
	if (entry->mask == new_mask)
		return;
	entry->mask = new_mask;
	if (entry->inode)
		fsnotify_recalc_inode_mask(entry->inode);
}

// Returns the mark with a reference that each caller drops by fsnotify_put_mark, or null.
fsnotify_mark_entry *find_mark(inode *ino)
{
	spin_guard g(&ino->i_lock);
	return fsnotify_find_mark_entry(dnotify_group, ino);
}

bool dnotify_should_send_event(fsnotify_group *group, inode *ino, u32 mask)
{
	if (!S_ISDIR(ino->i_mode))
		return false;
	fsnotify_mark_entry *entry = find_mark(ino);
	if (!entry)
		return false;
	bool send = (mask & ~FS_EVENT_ON_CHILD) & entry->mask;
	fsnotify_put_mark(entry);
	return send;
}

int dnotify_handle_event(fsnotify_group *group, fsnotify_event *event)
{
	fsnotify_mark_entry *entry = find_mark(event->to_tell);
	if (unlikely(!entry))
		return 0;
	dnotify_mark_entry *dnentry = container_of(entry, dnotify_mark_entry, fsn_entry);
	// Every record asks for child events: that bit alone matches nothing.
	u32 test_mask = event->mask & ~FS_EVENT_ON_CHILD;
	spin_lock(&entry->lock);
	// prev addresses the link that leads to dn, so unlinking the head needs no special case. After
	// a removal it stays put, since *prev is already the next record.
	dnotify_struct **prev = &dnentry->dn, *dn;
	while ((dn = *prev) != nullptr) {
		if (!(dn->dn_mask & test_mask)) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FS_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			// Narrows the mark's mask at once, so events that only this request wanted are
			// filtered out early. The mark itself stays even when its chain is now empty.
			dnotify_recalc_inode_mask(entry);
		}
	}
	spin_unlock(&entry->lock);
	fsnotify_put_mark(entry);
	return 0;
}

void dnotify_free_mark(fsnotify_mark_entry *entry)
{
	dnotify_mark_entry *dnentry = container_of(entry, dnotify_mark_entry, fsn_entry);
	kmem_cache_free(dnotify_mark_entry_cache, dnentry);
}

constexpr fsnotify_ops dnotify_fsnotify_ops = {
	.should_send_event = dnotify_should_send_event,
	.handle_event = dnotify_handle_event,
};

// A move out counts as a delete and a move in as a create: DN_CREATE gives FS_EVENT_ON_CHILD |
// FS_CREATE | FS_MOVED_TO.
u32 convert_arg(unsigned long arg)
{
	u32 new_mask = FS_EVENT_ON_CHILD;
	if (arg & DN_MULTISHOT)
		new_mask |= FS_DN_MULTISHOT;
	if (arg & DN_DELETE)
		new_mask |= FS_DELETE | FS_MOVED_FROM;
	if (arg & DN_MODIFY)
		new_mask |= FS_MODIFY;
	if (arg & DN_ACCESS)
		new_mask |= FS_ACCESS;
	if (arg & DN_ATTRIB)
		new_mask |= FS_ATTRIB;
	if (arg & DN_RENAME)
		new_mask |= FS_DN_RENAME;
	if (arg & DN_CREATE)
		new_mask |= FS_CREATE | FS_MOVED_TO;
	return new_mask;
}

// A request of the same owner and file is extended instead: -EEXIST.
int attach_dn(dnotify_struct *dn, dnotify_mark_entry *dnentry, void *id, int fd, file *filp, u32 mask)
{
	for (dnotify_struct *odn = dnentry->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			// Bits only accumulate: DN_CREATE followed by DN_DELETE with DN_MULTISHOT leaves one
			// lasting request for both.
			odn->dn_mask |= mask;
			return -EEXIST;
		}
	}
	dn->dn_mask = mask;
	dn->dn_fd = fd;
	dn->dn_filp = filp;
	dn->dn_owner = id;
	dn->dn_next = dnentry->dn;
	dnentry->dn = dn;
	return 0;
}

}  // namespace

extern "C" {

int dir_notify_enable = 1;

void dnotify_flush(file *filp, void *id)
{
	inode *ino = filp->f_path.dentry->d_inode;
	if (!S_ISDIR(ino->i_mode))
		return;
	fsnotify_mark_entry *entry = find_mark(ino);
	if (!entry)
		return;
	dnotify_mark_entry *dnentry = container_of(entry, dnotify_mark_entry, fsn_entry);
	mutex_lock(&dnotify_mark_mutex);
	spin_lock(&entry->lock);
	dnotify_struct **prev = &dnentry->dn, *dn;
	while ((dn = *prev) != nullptr) {
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(entry);
			// attach_dn keeps one record per owner and file, so there is no second to look for.
			break;
		}
		prev = &dn->dn_next;
	}
	spin_unlock(&entry->lock);
	// The mutex still keeps fcntl_dirnotify from attaching a record, so an empty chain cannot fill
	// before the mark is destroyed.
	if (!dnentry->dn)
		fsnotify_destroy_mark_by_entry(entry);
	fsnotify_recalc_group_mask(dnotify_group);
	mutex_unlock(&dnotify_mark_mutex);
	fsnotify_put_mark(entry);
}

int fcntl_dirnotify(int fd, file *filp, unsigned long arg)
{
	void *id = current_files();
	bool destroy = false;
	int error = 0;

	if (!dir_notify_enable)
		return -EINVAL;
	// No event bits means cancel; it succeeds even for something that is not a directory, as this
	// comes before the -ENOTDIR test.
	if ((arg & ~DN_MULTISHOT) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}
	inode *ino = filp->f_path.dentry->d_inode;
	if (!S_ISDIR(ino->i_mode))
		return -ENOTDIR;

	// GFP_KERNEL allocations may sleep, so both are made before the spinlock is taken; whichever
	// turns out unneeded is released at out_err.
	dnotify_struct *dn = (dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	dnotify_mark_entry *new_dnentry =
		(dnotify_mark_entry *)kmem_cache_alloc(dnotify_mark_entry_cache, GFP_KERNEL);
	if (!new_dnentry) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	u32 mask = convert_arg(arg);
	fsnotify_mark_entry *new_entry = &new_dnentry->fsn_entry;
	fsnotify_init_mark(new_entry, dnotify_free_mark);
	new_entry->mask = mask;
	new_dnentry->dn = nullptr;

	mutex_lock(&dnotify_mark_mutex);
	fsnotify_mark_entry *entry = find_mark(ino);
	dnotify_mark_entry *dnentry;
	if (entry) {
		dnentry = container_of(entry, dnotify_mark_entry, fsn_entry);
	} else {
		error = fsnotify_add_mark(new_entry, dnotify_group, ino);
		if (error) {
			mutex_unlock(&dnotify_mark_mutex);
			goto out_err;
		}
		entry = new_entry;
		dnentry = new_dnentry;
		new_entry = nullptr;	/* attached: its creation reference is the lookup's */
	}
	spin_lock(&entry->lock);

	{
		rcu_read_lock();
		// Looked up under the mutex that dnotify_flush also takes, so a flush cannot remove
		// records between this check and attach_dn. On a mismatch error is still 0, and the call
		// returns success without a request.
		file *f = fcheck_files(current_files(), (unsigned)fd);
		rcu_read_unlock();
		// Closed (or replaced) while we set up: nothing to watch.
		if (f != filp) {
			// Only a mark added by this call is destroyed; one found on the inode may carry other
			// requests.
			destroy = dnentry == new_dnentry;
			goto out;
		}
	}
	error = __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
	if (error) {
		destroy = dnentry == new_dnentry;
		goto out;
	}
	error = attach_dn(dn, dnentry, id, fd, filp, mask);
	if (!error)
		dn = nullptr;
	else if (error == -EEXIST)
		error = 0;
	dnotify_recalc_inode_mask(entry);
out:
	spin_unlock(&entry->lock);
	if (destroy)
		fsnotify_destroy_mark_by_entry(entry);
	fsnotify_recalc_group_mask(dnotify_group);
	mutex_unlock(&dnotify_mark_mutex);
	fsnotify_put_mark(entry);
out_err:
	// Still set if an existing mark was used or adding failed; the put drops the creation
	// reference of the unused one.
	if (new_entry)
		fsnotify_put_mark(new_entry);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	return error;
}

}  // extern "C"

static int __init dnotify_init(void)
{
	// SLAB_PANIC makes a failed creation fatal, so neither cache pointer is tested.
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLAB_PANIC, nullptr);
	dnotify_mark_entry_cache =
		kmem_cache_create("dnotify_mark_entry", sizeof(dnotify_mark_entry), 0, SLAB_PANIC, nullptr);
	dnotify_group = fsnotify_obtain_group(~0u, 0, &dnotify_fsnotify_ops);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	return 0;
}
module_init(dnotify_init);
