// Forcing dirty data out: sync for every file system, fsync and fdatasync
// for one file, sync_file_range for part of a file's pages, and the
// per-file-system sync that mounting and sync use.
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/workqueue.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/stat.h"
#include "vorix/sysrq.h"
#include "vorix/writeback.h"
#include "fs/vfs/internal.h"

#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
#define VALID_SYNC_FILE_RANGE_FLAGS \
	(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)

namespace {

int __sync_filesystem(super_block *sb, int wait)
{
	if (sb->s_bdi == &noop_backing_dev_info)
		return 0;
	if (wait)
		sync_inodes_sb(sb);
	else
		writeback_inodes_sb(sb);
	if (sb->s_op && sb->s_op->sync_fs)
		(void)sb->s_op->sync_fs(sb, wait);
	return __sync_blockdev(sb->s_bdev, wait);
}

DEFINE_MUTEX(sync_mutex);

// walk_supers asks it under sb_lock.
bool take_sync_mark(super_block *sb) __requires(sb_lock)
{
	bool need = sb->s_need_sync;
	sb->s_need_sync = 0;
	return need;
}

void sync_filesystems(int wait)
{
	mutex_lock(&sync_mutex);
	// The marks make sure a restarted walk syncs no instance twice.
	super_block *sb;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list)
		sb->s_need_sync = 1;
	spin_unlock(&sb_lock);
	walk_supers(
		take_sync_mark,
		[](super_block *sb, void *wait) {
			if (!(sb->s_flags & MS_RDONLY) && sb->s_root)
				(void)__sync_filesystem(sb, *(int *)wait);
		},
		&wait, sb_hold::read);
	mutex_unlock(&sync_mutex);
}

long do_fsync(unsigned int fd, int datasync)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long ret = vfs_fsync(f, f->f_path.dentry, datasync);
	fput(f);
	return ret;
}

} // namespace

extern "C" {

int sync_filesystem(super_block *sb)
{
	WARN_ON_AT(!rwsem_is_locked(&sb->s_umount), "fs/sync", 110);
	if (sb->s_flags & MS_RDONLY)
		return 0;
	int ret = __sync_filesystem(sb, 0);
	if (ret < 0)
		return ret;
	return __sync_filesystem(sb, 1);
}

int vfs_fsync_range(file *f, dentry *d, loff_t start, loff_t end, int datasync)
{
	address_space *mapping;
	const file_operations *fop;
	if (f) {
		mapping = f->f_mapping;
		fop = f->f_op;
	} else {
		mapping = d->d_inode->i_mapping;
		fop = d->d_inode->i_fop;
	}
	if (!fop || !fop->fsync)
		return -EINVAL;
	int ret = filemap_write_and_wait_range(mapping, start, end);
	mutex_guard g(&mapping->host->i_mutex);
	int err = fop->fsync(f, d, datasync);
	return ret ? ret : err;
}

int vfs_fsync(file *f, dentry *d, int datasync) { return vfs_fsync_range(f, d, 0, LLONG_MAX, datasync); }

int do_sync_mapping_range(address_space *mapping, loff_t offset, loff_t endbyte, unsigned int flags)
{
	if (!mapping)
		return -EINVAL;
	int ret = 0;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = wait_on_page_writeback_range(mapping, (unsigned long)(offset >> PAGE_CACHE_SHIFT),
						   (unsigned long)(endbyte >> PAGE_CACHE_SHIFT));
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_ALL);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = wait_on_page_writeback_range(mapping, (unsigned long)(offset >> PAGE_CACHE_SHIFT),
						   (unsigned long)(endbyte >> PAGE_CACHE_SHIFT));
	return ret;
}

long sys_sync(void)
{
	wakeup_flusher_threads(0);
	sync_filesystems(0);
	sync_all_bdevs(0);
	sync_filesystems(1);
	sync_all_bdevs(1);
	if (laptop_mode)
		laptop_sync_completion();
	return 0;
}

long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }

long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	if (flags & ~VALID_SYNC_FILE_RANGE_FLAGS)
		return -EINVAL;
	loff_t endbyte = (loff_t)((unsigned long long)offset + (unsigned long long)nbytes);
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	endbyte = nbytes == 0 ? LLONG_MAX : endbyte - 1;

	file *f = fget((unsigned int)fd);
	if (!f)
		return -EBADF;
	long ret;
	umode_t mode = f->f_path.dentry->d_inode->i_mode;
	if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
		ret = -ESPIPE;
	else
		ret = do_sync_mapping_range(f->f_mapping, offset, endbyte, flags);
	fput(f);
	return ret;
}

// From the system-request key, possibly in atomic context: the work is
// queued; twice, to catch what was locked the first time.
static void do_sync_work(work_item *work)
{
	sync_filesystems(0);
	sync_filesystems(0);
	printk("Emergency Sync complete\n");
	kfree(work);
}

void emergency_sync(void)
{
	work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

// The generic fsync of simple block file systems: the inode, the super
// block, then the whole device.
int file_fsync(file *filp, dentry *dentry, int datasync)
{
	inode *ino = dentry->d_inode;
	super_block *sb = ino->i_sb;
	int ret = write_inode_now(ino, 0);
	if (sb->s_dirt && sb->s_op->write_super)
		sb->s_op->write_super(sb);
	int err = sync_blockdev(sb->s_bdev);
	return ret ? ret : err;
}

// Thaws every frozen device; no s_umount is held across a thaw, which
// takes it for writing. The passive reference keeps the super block and
// its device pointer valid meanwhile.
static void do_thaw_all(work_item *work)
{
	walk_supers(nullptr,
		    [](super_block *sb, void *) {
			    char b[DISK_NAME_LEN];
			    if (!sb->s_bdev)
				    return;
			    while (bd_freeze_count_hint(sb->s_bdev) && !thaw_bdev(sb->s_bdev, sb))
				    printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(sb->s_bdev, b));
		    },
		    nullptr, sb_hold::none);
	kfree(work);
	printk(KERN_WARNING "Emergency Thaw complete\n");
}

// Remounts every block-device file system read-only, forced; from the
// system-request key, so the walk runs from the shared work queue.
static void do_emergency_remount(work_item *work)
{
	walk_supers(nullptr,
		    [](super_block *sb, void *) {
			    walk_umount_held(sb);
			    if (sb->s_root && sb->s_bdev && !(sb->s_flags & MS_RDONLY))
				    (void)do_remount_sb(sb, MS_RDONLY, nullptr, 1);
		    },
		    nullptr, sb_hold::write);
	kfree(work);
	printk("Emergency Remount complete\n");
}

void emergency_remount(void)
{
	work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

void emergency_thaw_all(void)
{
	work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}

} // extern "C"
