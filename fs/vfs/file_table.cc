// Open files: allocation against the system-wide limit, references, the
// final release, and the per-super-block open-file lists.
#include "vorix/export.h"
#include "vorix/fsnotify.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/eventpoll.h"
#include "vorix/file.h"
#include "vorix/file_lock.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "fs/vfs/file_internal.h"

extern "C" {
// Creates, counts and releases open file objects. get_empty_filp applies the system-wide limit and
// returns a file with one reference; get_file and fget add more, and the fput that drops the last
// one runs __fput. Memory and credentials go after an RCU grace period, which lets fget look a
// file up without a lock and leave it to get_file_rcu to refuse a dying one. files_lock guards the
// lists walked for read-only remounts. files_init must come before the first allocation, as it
// creates the cache.
files_stat_struct files_stat = {0, 0, 8192};
spinlock_t files_lock = __SPIN_LOCK_UNLOCKED(files_lock);
}

namespace {

kmem_cache *filp_cachep;
atomic64_t nr_files_count;
int old_max;

long approx_nr_files()
{
	long n = atomic64_read(&nr_files_count);
	return n < 0 ? 1 : n;
}

void file_free_rcu(rcu_head *head)
{
	file *f = container_of(head, file, f_u.fu_rcuhead);
	put_cred(f->f_cred);
	kmem_cache_free(filp_cachep, f);
}

void file_free(file *f)
{
	atomic64_dec(&nr_files_count);
	call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

// Drops the last reference: the release steps in their fixed order.
void __fput(file *f)
{
	dentry *d = f->f_path.dentry;
	vfsmount *mnt = f->f_path.mnt;
	inode *ino = d->d_inode;

	fsnotify_close(f);
	// Registered with epoll instances: leave them before going.
	if (unlikely(!list_empty(&f->f_ep_links)))
		eventpoll_release_file(f);
	locks_remove_flock(f);
	// A zero last argument takes the file off the driver's notification list, which must happen
	// before release.
	if ((file_flags_hint(f) & FASYNC) && f->f_op && f->f_op->fasync)
		f->f_op->fasync(-1, f, 0);
	if (f->f_op && f->f_op->release)
		f->f_op->release(ino, f);
	security_file_free(f);
	if (S_ISCHR(ino->i_mode) && ino->i_cdev && !IS_ERR(ino->i_cdev))
		cdev_put(ino->i_cdev);
	fops_put(f->f_op);
	if (struct pid *&owner = released_file_owner(&f->f_owner)) {
		put_pid(owner);
		owner = nullptr;
	}
	// Must precede the clearing of f_path below: fs_may_remount_ro and mark_files_ro follow the
	// dentry of files on the list.
	file_kill(f);
	if (file_mode_hint(f) & FMODE_WRITE) {
		put_write_access(ino);
		// Special files took no share of the mount's write count in init_file, so they return
		// none.
		if (!special_file(ino->i_mode))
			mnt_drop_write(mnt);
	}
	f->f_path.dentry = nullptr;
	f->f_path.mnt = nullptr;
	file_free(f);
	// The dentry and mount references go last, since the steps above still use the inode. Both
	// pointers were saved because the file may no longer be touched.
	dput(d);
	if (mnt)
		mnt->mnt_expiry_mark = 0;
	mntput(mnt);
}

} // namespace

extern "C" {

int get_max_files(void) { return files_stat.max_files; }

unsigned long current_nofile_limit(void)
{
	signal_struct *sig = current->signal;
	return sig ? sig->rlim[RLIMIT_NOFILE].rlim_cur : INR_OPEN;
}

file *get_empty_filp(void)
{
	const cred *c = current_cred();
	// A caller with CAP_SYS_ADMIN may go past the limit.
	if (approx_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		long exact = atomic64_read(&nr_files_count);
		if (exact >= files_stat.max_files) {
			// Logged only when the count exceeds the last one logged, so repeated failures at one
			// level do not fill the log.
			if (approx_nr_files() > old_max) {
				printk(KERN_INFO "VFS: file-max limit %d reached\n", get_max_files());
				old_max = (int)approx_nr_files();
			}
			return nullptr;
		}
	}
	file *f = (file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (!f)
		return nullptr;
	// Counted before the security hook, because file_free on its failure path lowers the count
	// again and later puts the credentials.
	atomic64_inc(&nr_files_count);
	f->f_cred = get_cred(c);
	if (security_file_alloc(f)) {
		file_free(f);
		return nullptr;
	}
	INIT_LIST_HEAD(&f->f_u.fu_list);
	atomic64_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	spin_lock_init(&f->f_lock);
	INIT_LIST_HEAD(&f->f_ep_links);
	return f;
}

// The file takes over the caller's dentry reference but gets its own on the mount; __fput drops
// both.
int init_file(file *f, vfsmount *mnt, struct dentry *d, unsigned int mode, const file_operations *fop)
{
	int error = 0;
	f->f_path.dentry = d;
	f->f_path.mnt = mntget(mnt);
	f->f_mapping = d->d_inode->i_mapping;
	file_mode_unshared(f) = mode;
	f->f_op = fop;
	// A writable regular file needs its own share of the mount's write count.
	if ((mode & FMODE_WRITE) && !special_file(d->d_inode->i_mode)) {
		error = mnt_want_write(mnt);
		if (error)
			printk(KERN_WARNING "init_file: no write access to the mount (%d)\n", error);
	}
	return error;
}

file *alloc_file(vfsmount *mnt, struct dentry *d, unsigned int mode, const file_operations *fop)
{
	file *f = get_empty_filp();
	if (!f)
		return nullptr;
	(void)init_file(f, mnt, d, mode, fop);
	return f;
}

void get_file(file *f) { atomic64_inc(&f->f_count); }

void fput(file *f)
{
	if (atomic64_add_return(-1, &f->f_count) == 0)
		__fput(f);
}

// Take a reference only while the count is non-zero: a file in its final
// release counts as absent.
static file *get_file_rcu(file *f) { return atomic64_inc_not_zero(&f->f_count) ? f : nullptr; }

file *fget(unsigned int fd)
{
	files_struct *files = current_files();
	rcu_read_lock();
	file *f = fcheck_files(files, fd);
	if (f)
		f = get_file_rcu(f);
	rcu_read_unlock();
	return f;
}

file *fget_light(unsigned int fd, int *fput_needed)
{
	files_struct *files = current_files();
	*fput_needed = 0;
	// With a single user of the table no other task can close the descriptor meanwhile, so the
	// file is borrowed without a reference. Otherwise a reference is taken, and *fput_needed tells
	// the caller to drop it.
	if (atomic_read(&files->count) == 1)
		return fcheck_files(files, fd);
	rcu_read_lock();
	file *f = fcheck_files(files, fd);
	if (f) {
		f = get_file_rcu(f);
		if (f)
			*fput_needed = 1;
	}
	rcu_read_unlock();
	return f;
}

// Skips the release hook and the dentry and mount puts of __fput, so it suits a file whose path
// was not set up.
void put_filp(file *f)
{
	if (atomic64_add_return(-1, &f->f_count) == 0) {
		security_file_free(f);
		file_kill(f);
		file_free(f);
	}
}

void file_move(file *f, list_head *list)
{
	if (!list)
		return;
	spin_lock(&files_lock);
	list_move(&f->f_u.fu_list, list);
	spin_unlock(&files_lock);
}

void file_kill(file *f)
{
	if (!list_empty(&f->f_u.fu_list)) {
		spin_lock(&files_lock);
		// The entry is left as an empty list, so a second call finds nothing to do.
		list_del_init(&f->f_u.fu_list);
		spin_unlock(&files_lock);
	}
}

int fs_may_remount_ro(super_block *sb)
{
	spin_guard g(&files_lock);
	file *f;
	list_for_each_entry(f, &sb->s_files, f_u.fu_list) {
		inode *ino = f->f_path.dentry->d_inode;
		// An open file with no links also blocks the remount: its final release still has to free
		// it on disk.
		if (ino->i_nlink == 0 || (S_ISREG(ino->i_mode) && (file_mode_hint(f) & FMODE_WRITE)))
			return 0;
	}
	return 1;
}

void mark_files_ro(super_block *sb)
{
retry:
	spin_lock(&files_lock);
	file *f;
	list_for_each_entry(f, &sb->s_files, f_u.fu_list) {
		if (!S_ISREG(f->f_path.dentry->d_inode->i_mode))
			continue;
		if (!atomic64_read(&f->f_count) || !(file_mode_hint(f) & FMODE_WRITE))
			continue;
		spin_lock(&f->f_lock);
		f->f_mode &= ~FMODE_WRITE;
		spin_unlock(&f->f_lock);
		// The final release sees no write bit now: the inode's writer
		// count goes back here, with the mount's, or exec refuses the
		// file for good.
		put_write_access(f->f_path.dentry->d_inode);
		// This extra reference keeps the mount in place once files_lock, and with it the hold on
		// the file, is gone.
		vfsmount *mnt = mntget(f->f_path.mnt);
		spin_unlock(&files_lock);
		mnt_drop_write(mnt);
		mntput(mnt);
		// The list may have changed while unlocked, so the walk starts over. The file just handled
		// has lost its write bit and is passed by.
		goto retry;
	}
	spin_unlock(&files_lock);
}

long get_nr_files(void) { return approx_nr_files(); }

void files_init(unsigned long mempages)
{
	filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// Allows one file per 10 KiB of memory: 262144 pages of 4 KiB give 104857. Small machines get
	// the floor of 8192.
	unsigned long n = mempages * (PAGE_SIZE / 1024) / 10;
	files_stat.max_files = n > 8192 ? (int)n : 8192;
	files_defer_init();
	atomic64_set(&nr_files_count, 0);
}

} // extern "C"

// Modules that hold files (binary formats among them) release them here.
EXPORT_SYMBOL(fput);
