// Attribute files: one page per open file holds the value one show call
// produced, so reads in pieces see one snapshot; every write is one store
// of the bytes of that call. Pollers wake on sysfs_notify.
#include "fs/sysfs/sysfs.h"
#include "vorix/bug.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/gfp.h"
#include "vorix/kallsyms.h"
#include "vorix/module.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

// Serves kobject attributes as files and adds, removes, chmods and notifies them. Open allocates a
// sysfs_buffer and links it to the node's shared sysfs_open_dirent; reads and writes pass its page
// through show and store, and release undoes both. Notify raises the shared event count, which
// poll compares with the count the buffer noted at its last fill. Separately, a single-threaded
// workqueue runs queued callbacks while their kobject and owning module are held.
struct sysfs_open_dirent {
	atomic_t refs;
	atomic_t event;
	wait_queue_head_t poll;
	list_head buffers;
};

struct sysfs_buffer {
	size_t count __guarded_by(mutex);
	char *page __guarded_by(mutex);
	const sysfs_ops *ops;
	struct mutex mutex;
	// Set at open, once a write has copied its bytes, and by a poll that reports an event; only a
	// successful fill clears it.
	int stale __guarded_by(mutex);
	int event __guarded_by(mutex);
	list_head list;
};

// Poll compares the event of the last fill and marks the buffer stale
// without the mutex, which a reader filling it may hold across a slow
// show: a mark lost to such a fill is made again by the next poll, which
// still sees the fill's older event.
static int sysfs_buffer_event_hint(const sysfs_buffer *buffer) __no_lock_analysis { return READ_ONCE(buffer->event); }
static void sysfs_buffer_mark_stale(sysfs_buffer *buffer) __no_lock_analysis { WRITE_ONCE(buffer->stale, 1); }

// Guards every node's open pointer; taken from interrupts by notify.
static DEFINE_SPINLOCK(sysfs_open_dirent_lock);
static char last_sysfs_file[PATH_MAX];

static inline sysfs_dirent *file_sd(file *f) { return (sysfs_dirent *)f->f_path.dentry->d_fsdata; }

// Returns 0 with page and count set, or a negative errno; on an error stale and count keep their
// old values.
static int fill_read_buffer(dentry *dentry, sysfs_buffer *buffer) __requires(buffer->mutex)
{
	sysfs_dirent *attr_sd = (sysfs_dirent *)dentry->d_fsdata;
	kobject *kobj = attr_sd->parent->dir.kobj;
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page)
		return -ENOMEM;
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	// Read before show: a notify that arrives while show runs leaves this at, say, 1 with the node
	// at 2, so the next poll still reports it.
	buffer->event = atomic_read(&attr_sd->attr.open->event);
	ssize_t count = buffer->ops->show(kobj, attr_sd->attr.attr, buffer->page);
	sysfs_put_active_two(attr_sd);

	// A count that reaches the page size is cut instead of failing the read: with 4096-byte pages,
	// 4096 becomes 4095.
	if (count >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_SYMBOL_LEN];
		sprint_symbol(sym, (unsigned long)buffer->ops->show);
		printk("fill_read_buffer: %s returned bad count\n", sym);
		count = PAGE_SIZE - 1;
	}
	if (count < 0)
		return (int)count;
	buffer->count = (size_t)count;
	buffer->stale = 0;
	return 0;
}

static ssize_t sysfs_read_file(file *f, char *buf, size_t count, loff_t *ppos)
{
	sysfs_buffer *buffer = (sysfs_buffer *)f->private_data;
	mutex_guard g(&buffer->mutex);
	// Position 0 calls show again, so seeking back to the start gets a fresh value. Later
	// positions reuse the page unless it is stale.
	if (buffer->stale || *ppos == 0) {
		ssize_t retval = fill_read_buffer(f->f_path.dentry, buffer);
		if (retval)
			return retval;
	}
	return simple_read_from_buffer(buf, count, ppos, buffer->page, buffer->count);
}

static ssize_t sysfs_write_file(file *f, const char *buf, size_t count, loff_t *ppos)
{
	sysfs_buffer *buffer = (sysfs_buffer *)f->private_data;
	mutex_guard g(&buffer->mutex);
	if (!buffer->page)
		buffer->page = (char *)get_zeroed_page(GFP_KERNEL);
	if (!buffer->page)
		return -ENOMEM;
	// Longer writes are cut to leave room for the terminator: with 4096-byte pages, a write of
	// 5000 bytes passes 4095 to store and puts the zero in page[4095].
	if (count >= PAGE_SIZE)
		count = PAGE_SIZE - 1;
	if (copy_from_user(buffer->page, buf, count))
		return -EFAULT;
	// The page now holds written bytes, not shown text, so the next read must refill it at any
	// position.
	buffer->stale = 1;
	buffer->page[count] = 0;
	if (!count)
		return 0;
	sysfs_dirent *attr_sd = file_sd(f);
	kobject *kobj = attr_sd->parent->dir.kobj;
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	ssize_t len = (int)buffer->ops->store(kobj, attr_sd->attr.attr, buffer->page, count);
	sysfs_put_active_two(attr_sd);
	if (len > 0)
		*ppos += len;
	return len;
}

// Links buffer to the node's sysfs_open_dirent, making one for the first opener. The allocation
// may sleep, so it runs outside the spinlock and the node is checked again afterwards: if two
// openers both allocate, the second joins the first one's and frees its own.
static int sysfs_get_open_dirent(sysfs_dirent *sd, sysfs_buffer *buffer)
{
	sysfs_open_dirent *od, *new_od = nullptr;
retry:
	spin_lock_irq(&sysfs_open_dirent_lock);
	if (!sd->attr.open && new_od) {
		sd->attr.open = new_od;
		new_od = nullptr;
	}
	od = sd->attr.open;
	if (od) {
		atomic_inc(&od->refs);
		list_add_tail(&buffer->list, &od->buffers);
	}
	spin_unlock_irq(&sysfs_open_dirent_lock);
	if (od) {
		kfree(new_od);
		return 0;
	}
	new_od = (sysfs_open_dirent *)kmalloc(sizeof(*new_od), GFP_KERNEL);
	if (!new_od)
		return -ENOMEM;
	atomic_set(&new_od->refs, 0);
	// Starts at 1 while a new buffer's event is 0, so a poll before the first read reports a
	// change.
	atomic_set(&new_od->event, 1);
	init_waitqueue_head(&new_od->poll);
	INIT_LIST_HEAD(&new_od->buffers);
	goto retry;
}

static void sysfs_put_open_dirent(sysfs_dirent *sd, sysfs_buffer *buffer)
{
	sysfs_open_dirent *od = sd->attr.open;
	unsigned long flags;
	spin_lock_irqsave(&sysfs_open_dirent_lock, flags);
	list_del(&buffer->list);
	// The close that takes refs to 0 detaches od under the lock, so notify can no longer find it,
	// and keeps the pointer to free; other closes clear theirs.
	if (atomic_dec_and_test(&od->refs))
		sd->attr.open = nullptr;
	else
		od = nullptr;
	spin_unlock_irqrestore(&sysfs_open_dirent_lock, flags);
	kfree(od);
}

// The file is not open yet: nothing else reaches its buffer.
static void sysfs_buffer_set_up(sysfs_buffer *buffer, const sysfs_ops *ops) __no_lock_analysis
{
	mutex_init(&buffer->mutex);
	buffer->stale = 1;
	buffer->ops = ops;
}

// Requires both the inode's permission bits and a matching show or store for the modes asked for.
// The active references are dropped again before returning, so an open file does not hold them;
// read, write and poll take them anew.
static int sysfs_open_file(inode *ino, file *f)
{
	sysfs_dirent *attr_sd = file_sd(f);
	kobject *kobj = attr_sd->parent->dir.kobj;
	sysfs_buffer *buffer;
	const sysfs_ops *ops;
	int error;

	// Diagnostic only: the oops report names the last file opened.
	char *p = d_path(&f->f_path, last_sysfs_file, sizeof(last_sysfs_file));
	// d_path builds the path at the end of the array; memmove brings it to the start because the
	// two ranges may overlap.
	if (!IS_ERR(p))
		memmove(last_sysfs_file, p, strlen(p) + 1);

	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	if (kobj->ktype && kobj->ktype->sysfs_ops) {
		ops = kobj->ktype->sysfs_ops;
	} else {
		warn_slowpath_fmt("fs/sysfs/file", 357, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
				  kobject_name(kobj));
		error = -EACCES;
		goto err_out;
	}
	error = -EACCES;
	// Even a privileged opener may not write a file without write bits.
	if (file_mode_hint(f) & FMODE_WRITE) {
		if (!(ino->i_mode & S_IWUGO) || !ops->store)
			goto err_out;
	}
	if (file_mode_hint(f) & FMODE_READ) {
		if (!(ino->i_mode & S_IRUGO) || !ops->show)
			goto err_out;
	}
	error = -ENOMEM;
	buffer = (sysfs_buffer *)kzalloc(sizeof(*buffer), GFP_KERNEL);
	if (!buffer)
		goto err_out;
	sysfs_buffer_set_up(buffer, ops);
	f->private_data = buffer;
	error = sysfs_get_open_dirent(attr_sd, buffer);
	if (error) {
		kfree(buffer);
		goto err_out;
	}
	sysfs_put_active_two(attr_sd);
	return 0;
err_out:
	sysfs_put_active_two(attr_sd);
	return error;
}

// The file's last reference is gone and the buffer is off the node's
// list: nothing else reaches it.
static void sysfs_buffer_free(sysfs_buffer *buffer) __no_lock_analysis
{
	if (buffer->page)
		free_page((unsigned long)buffer->page);
	kfree(buffer);
}

static int sysfs_release(inode *, file *f)
{
	sysfs_buffer *buffer = (sysfs_buffer *)f->private_data;
	sysfs_put_open_dirent(file_sd(f), buffer);
	sysfs_buffer_free(buffer);
	return 0;
}

// Reports an event when the node's count differs from the one noted at the last fill, or when the
// active references can't be had. With 1 noted and one notify since, the node is at 2, and polls
// keep reporting until a fill notes 2.
static unsigned int sysfs_poll(file *f, poll_table *wait)
{
	sysfs_buffer *buffer = (sysfs_buffer *)f->private_data;
	sysfs_dirent *attr_sd = file_sd(f);
	sysfs_open_dirent *od = attr_sd->attr.open;

	if (!sysfs_get_active_two(attr_sd))
		goto trigger;
	// Comes before the comparison, so a notify that lands between the two still wakes the poller.
	poll_wait(f, &od->poll, wait);
	sysfs_put_active_two(attr_sd);
	if (sysfs_buffer_event_hint(buffer) != atomic_read(&od->event))
		goto trigger;
	return DEFAULT_POLLMASK;
trigger:
	sysfs_buffer_mark_stale(buffer);
	return DEFAULT_POLLMASK | POLLERR | POLLPRI;
}

constinit const file_operations sysfs_file_operations = {
	.llseek = generic_file_llseek,
	.read = sysfs_read_file,
	.write = sysfs_write_file,
	.poll = sysfs_poll,
	.open = sysfs_open_file,
	.release = sysfs_release,
};

// The node keeps the attr pointer, not a copy, so attr must outlive the node.
int sysfs_add_file_mode(sysfs_dirent *dir_sd, const attribute *attr, int type, umode_t amode)
{
	umode_t mode = (umode_t)((amode & S_IALLUGO) | S_IFREG);
	sysfs_dirent *sd = sysfs_new_dirent(attr->name, mode, type);
	if (!sd)
		return -ENOMEM;
	sd->attr.attr = (attribute *)attr;
	sysfs_addrm_cxt acxt;
	sysfs_addrm_start(&acxt, dir_sd);
	int rc = sysfs_add_one(&acxt, sd);
	sysfs_addrm_finish(&acxt);
	if (rc)
		__sysfs_put(sd);
	return rc;
}

int sysfs_add_file(sysfs_dirent *dir_sd, const attribute *attr, int type)
{
	return sysfs_add_file_mode(dir_sd, attr, type, attr->mode);
}

extern "C" {

// The lock keeps a closing file from freeing od before the wake-up. With no file open there is no
// count to raise.
void sysfs_notify_dirent(sysfs_dirent *sd)
{
	unsigned long flags;
	spin_lock_irqsave(&sysfs_open_dirent_lock, flags);
	sysfs_open_dirent *od = sd->attr.open;
	if (od) {
		atomic_inc(&od->event);
		wake_up_interruptible(&od->poll);
	}
	spin_unlock_irqrestore(&sysfs_open_dirent_lock, flags);
}

void sysfs_notify(kobject *k, const char *dir, const char *attr)
{
	sysfs_dirent *sd = k->sd;
	mutex_lock(&sysfs_mutex);
	if (sd && dir)
		sd = sysfs_find_dirent(sd, nullptr, dir);
	if (sd && attr)
		sd = sysfs_find_dirent(sd, nullptr, attr);
	// The reference keeps the node valid after sysfs_mutex is dropped.
	sd = __sysfs_get(sd);
	mutex_unlock(&sysfs_mutex);
	if (sd) {
		// sysfs_notify_dirent reads sd->attr, so nodes of another type are skipped.
		if (sysfs_type(sd) == SYSFS_KOBJ_ATTR)
			sysfs_notify_dirent(sd);
		__sysfs_put(sd);
	}
}

int sysfs_create_file(kobject *kobj, const attribute *attr)
{
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}

void sysfs_remove_file(kobject *kobj, const attribute *attr)
{
	(void)sysfs_hash_and_remove(kobj->sd, nullptr, attr->name);
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group)
{
	sysfs_dirent *dir_sd;
	if (group && !kobj->sd)
		dir_sd = nullptr;
	else if (group)
		dir_sd = sysfs_get_dirent(kobj->sd, nullptr, (const unsigned char *)group);
	else
		dir_sd = __sysfs_get(kobj->sd);
	if (!dir_sd)
		return -ENOENT;
	int error = sysfs_add_file(dir_sd, attr, SYSFS_KOBJ_ATTR);
	__sysfs_put(dir_sd);
	return error;
}

void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group)
{
	sysfs_dirent *dir_sd;
	if (group && !kobj->sd)
		dir_sd = nullptr;
	else if (group)
		dir_sd = sysfs_get_dirent(kobj->sd, nullptr, (const unsigned char *)group);
	else
		dir_sd = __sysfs_get(kobj->sd);
	if (dir_sd) {
		(void)sysfs_hash_and_remove(dir_sd, nullptr, attr->name);
		__sysfs_put(dir_sd);
	}
}

int sysfs_chmod_file(kobject *kobj, attribute *attr, umode_t mode)
{
	mutex_guard g(&sysfs_mutex);
	sysfs_dirent *sd = kobj->sd ? sysfs_find_dirent(kobj->sd, nullptr, attr->name) : nullptr;
	if (!sd)
		return -ENOENT;
	iattr newattrs;
	memset(&newattrs, 0, sizeof(newattrs));
	// Only the permission bits change and the file type stays: a node at 0100644 given 0600
	// becomes 0100600.
	newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (sd->mode & ~S_IALLUGO));
	newattrs.ia_valid = ATTR_MODE;
	return sysfs_sd_setattr(sd, &newattrs);
}

void sysfs_printk_last_file(void) { printk(KERN_EMERG "last sysfs file: %s\n", last_sysfs_file); }

} // extern "C"

// ---- Deferred callbacks ----

struct sysfs_schedule_callback_struct {
	list_head workq_list;
	kobject *kobj;
	void (*func)(void *);
	void *data;
	module *owner;
	work_item work;
};

static workqueue *sysfs_workqueue;
static DEFINE_MUTEX(sysfs_workq_mutex);
static LIST_HEAD(sysfs_workq);

// The entry leaves the list only after func has returned, so until then another request for the
// same kobject gets -EAGAIN.
static void sysfs_schedule_callback_work(work_item *work)
{
	auto *ss = container_of(work, sysfs_schedule_callback_struct, work);
	ss->func(ss->data);
	kobject_put(ss->kobj);
	module_put(ss->owner);
	mutex_lock(&sysfs_workq_mutex);
	list_del(&ss->workq_list);
	mutex_unlock(&sysfs_workq_mutex);
	kfree(ss);
}

extern "C" int sysfs_schedule_callback(kobject *kobj, void (*func)(void *), void *data, module *owner)
{
	// The module that owns func stays until func has returned.
	if (!try_module_get(owner))
		return -ENODEV;
	sysfs_schedule_callback_struct *ss, *tmp;
	{
		mutex_guard g(&sysfs_workq_mutex);
		list_for_each_entry_safe(ss, tmp, &sysfs_workq, workq_list) {
			// The match is on the kobject alone: a second request is refused even if its func or
			// data differ.
			if (ss->kobj == kobj) {
				module_put(owner);
				return -EAGAIN;
			}
		}
		if (!sysfs_workqueue) {
			sysfs_workqueue = create_singlethread_workqueue("sysfsd");
			if (!sysfs_workqueue) {
				module_put(owner);
				return -ENOMEM;
			}
		}
		ss = (sysfs_schedule_callback_struct *)kmalloc(sizeof(*ss), GFP_KERNEL);
		if (!ss) {
			module_put(owner);
			return -ENOMEM;
		}
		kobject_get(kobj);
		ss->kobj = kobj;
		ss->func = func;
		ss->data = data;
		ss->owner = owner;
		INIT_WORK(&ss->work, sysfs_schedule_callback_work);
		INIT_LIST_HEAD(&ss->workq_list);
		list_add_tail(&ss->workq_list, &sysfs_workq);
	}
	// The worker frees ss, so it must not be touched after this call.
	queue_work(sysfs_workqueue, &ss->work);
	return 0;
}
