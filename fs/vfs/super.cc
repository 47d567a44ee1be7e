// Super blocks: finding or creating an instance (sget and the get_sb
// helpers), anonymous device numbers, active and passive references,
// shutdown, remounting, and mounting a type without attaching it.
//
// sb_lock guards super_blocks, every type's list of instances, s_count and
// the still-active test. s_umount is never waited for under sb_lock: every
// walk pins the super block with s_count, drops sb_lock, then takes
// s_umount. unnamed_dev_lock guards the anonymous-number allocator.
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/idr.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"

extern "C" {
LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
}

static constinit const super_operations default_op = {};

// Sets up a record nobody else sees yet; it is returned with s_umount
// held for writing, which the analysis cannot name.
static super_block *alloc_super(fs_type *type) __no_lock_analysis
{
	super_block *s = (super_block *)kzalloc(sizeof(super_block), GFP_USER);
	if (!s)
		return nullptr;
	if (security_sb_alloc(s)) {
		kfree(s);
		return nullptr;
	}
	s->s_bdi = &default_backing_dev_info;
	INIT_LIST_HEAD(&s->s_files);
	INIT_LIST_HEAD(&s->s_instances);
	INIT_HLIST_HEAD(&s->s_anon);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_dentry_lru);
	INIT_LIST_HEAD(&s->s_list);
	init_rwsem(&s->s_umount);
	mutex_init(&s->s_lock);
	down_write(&s->s_umount);
	s->s_count = S_BIAS;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_dquot.dqio_mutex);
	mutex_init(&s->s_dquot.dqonoff_mutex);
	init_rwsem(&s->s_dquot.dqptr_sem);
	init_waitqueue_head(&s->s_wait_unfrozen);
	s->s_maxbytes = MAX_NON_LFS;
	s->dq_op = nullptr;
	s->s_qcop = nullptr;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	(void)type;
	return s;
}

// The last pin is gone: no one else reaches the record.
static char *options_unpinned(super_block *s) __no_lock_analysis { return s->s_options; }

static void destroy_super(super_block *s)
{
	security_sb_free(s);
	kfree(s->s_subtype);
	kfree(options_unpinned(s));
	kfree(s);
}

// sb_lock held. Frees the record with the last pin; 1 when it did.
static int __put_super(super_block *sb) __requires(sb_lock)
{
	if (!--sb->s_count) {
		destroy_super(sb);
		return 1;
	}
	return 0;
}

extern "C" {

int __put_super_and_need_restart(super_block *sb) __requires(sb_lock)
{
	if (list_empty(&sb->s_list)) {
		__put_super(sb);
		return 1;
	}
	--sb->s_count;
	BUG_ON(sb->s_count == 0);
	return 0;
}

} // extern "C"

void walk_supers(bool (*want)(super_block *sb), void (*fn)(super_block *sb, void *arg), void *arg, sb_hold hold)
{
	super_block *sb;

	spin_lock(&sb_lock);
restart:
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (want && !want(sb))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (hold == sb_hold::read) {
			down_read(&sb->s_umount);
			fn(sb, arg);
			up_read(&sb->s_umount);
		} else if (hold == sb_hold::write) {
			down_write(&sb->s_umount);
			fn(sb, arg);
			up_write(&sb->s_umount);
		} else {
			fn(sb, arg);
		}
		spin_lock(&sb_lock);
		if (__put_super_and_need_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

extern "C" {

void put_super(super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

// kill_sb, through the ops pointer, drops the s_umount taken here, out of
// the analysis' sight.
void deactivate_super(super_block *s) __no_lock_analysis
{
	fs_type *fs = s->s_type;
	if (atomic_dec_and_lock(&s->s_active, &sb_lock)) {
		s->s_count -= S_BIAS - 1;
		spin_unlock(&sb_lock);
		down_write(&s->s_umount);
		fs->kill_sb(s);
		put_filesystem(fs);
		put_super(s);
	}
}

// Entered with s_umount held for writing (from sget), which kill_sb or
// up_write drops; the analysis cannot name a lock held on a returned record.
void deactivate_locked_super(super_block *s) __no_lock_analysis
{
	fs_type *fs = s->s_type;
	if (atomic_dec_and_lock(&s->s_active, &sb_lock)) {
		s->s_count -= S_BIAS - 1;
		spin_unlock(&sb_lock);
		fs->kill_sb(s);
		put_filesystem(fs);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

} // extern "C"

// Pins a super block found on a list and lets the list go, so that its
// s_umount can be waited for.
static void pin_super_unlock_list(super_block *s) __releases(sb_lock)
{
	s->s_count++;
	spin_unlock(&sb_lock);
}

// With s_umount held for writing: turns the pin into an active reference
// unless the super block is shutting down (false, the pin kept).
static bool activate_pinned_super(super_block *s) __requires(&s->s_umount) __excludes(sb_lock)
{
	if (!s->s_root)
		return false;
	spin_lock(&sb_lock);
	bool live = s->s_count > S_BIAS;
	if (live) {
		atomic_inc(&s->s_active);
		s->s_count--;
	}
	spin_unlock(&sb_lock);
	return live;
}

// Takes an active reference on a super block found on a list, unless it is
// shutting down. Entered with sb_lock held; returns with it released, and
// with s_umount held for writing when it returns 1.
static int grab_super(super_block *s) __releases(sb_lock) __try_acquires(1, &s->s_umount)
{
	pin_super_unlock_list(s);
	down_write(&s->s_umount);
	if (activate_pinned_super(s))
		return 1;
	up_write(&s->s_umount);
	put_super(s);
	yield();
	return 0;
}

// The device's mounted super block with an active reference and s_umount
// held for writing, or null; one shutting down is waited out. Outside the
// analysis: a lock on the record handed back.
extern "C" super_block *get_active_super(bdev *bd) __no_lock_analysis
{
	if (!bd)
		return nullptr;
	super_block *sb;
retry:
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_bdev != bd)
			continue;
		if (grab_super(sb))
			return sb;
		goto retry;	/* grab_super dropped the list lock */
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

// s_umount held for reading on a super block get_super_by handed back: the
// caller takes it over from here, so the analysis checks it is dropped on
// every path (no code; outside the analysis, as its body takes nothing).
static inline void umount_read_handed(super_block *sb) __acquires_shared(sb->s_umount) __no_lock_analysis
{
	(void)sb;
}

extern "C" {

void generic_shutdown_super(super_block *sb)
{
	const super_operations *sop = sb->s_op;

	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		if (sop->sync_fs)
			(void)sop->sync_fs(sb, 1);
		get_fs_excl();
		sb->s_flags &= ~MS_ACTIVE;
		(void)invalidate_inodes(sb);
		if (sop->put_super)
			sop->put_super(sb);
		if (invalidate_inodes(sb)) {
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
			// The remaining inodes still point at this super block:
			// keep its memory for good rather than leave them dangling.
			spin_lock(&sb_lock);
			sb->s_count++;
			spin_unlock(&sb_lock);
		}
		put_fs_excl();
	}
	spin_lock(&sb_lock);
	list_del_init(&sb->s_list);
	list_del(&sb->s_instances);
	spin_unlock(&sb_lock);
	umount_write_handed(sb);
	up_write(&sb->s_umount);
}

// Returns the super block, found or new, with s_umount held for writing
// (outside the analysis: a lock on the record handed back).
super_block *sget(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
		  void *data) __no_lock_analysis
{
	super_block *s = nullptr;
	super_block *old;
	int err;

retry:
	spin_lock(&sb_lock);
	if (test) {
		list_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			if (!grab_super(old))
				goto retry;
			if (s) {
				up_write(&s->s_umount);
				destroy_super(s);
			}
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(type);
		if (!s)
			return ERR_PTR(-ENOMEM);
		goto retry;
	}
	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		up_write(&s->s_umount);
		destroy_super(s);
		return ERR_PTR(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	list_add(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	get_filesystem(type);
	return s;
}

// Undoes user_get_super: s_umount held for reading and a pin.
void drop_super(super_block *sb) __releases_shared(sb->s_umount)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

// The first mounted super block that matches, with s_umount held for
// reading and a pin; one being set up or shut down is passed over.
// Outside the analysis: a lock on the record handed back.
static super_block *get_super_by(bool (*match)(const super_block *, const void *), const void *key) __no_lock_analysis
{
	super_block *sb;

	spin_lock(&sb_lock);
rescan:
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (match(sb, key)) {
			sb->s_count++;
			spin_unlock(&sb_lock);
			down_read(&sb->s_umount);
			if (sb->s_root)
				return sb;
			up_read(&sb->s_umount);
			spin_lock(&sb_lock);
			if (__put_super_and_need_restart(sb))
				goto rescan;
		}
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

static bool on_dev(const super_block *sb, const void *dev) { return sb->s_dev == *(const dev_t *)dev; }
static bool on_bdev(const super_block *sb, const void *bd) { return sb->s_bdev == bd; }

// Returns the super block with s_umount held for reading.
super_block *user_get_super(dev_t dev) { return get_super_by(on_dev, &dev); }

super_block *get_super(bdev *bd) { return bd ? get_super_by(on_bdev, bd) : nullptr; }

long sys_ustat(unsigned dev, void *ubuf)
{
	struct ustat_record {
		int f_tfree;
		int pad;
		unsigned long f_tinode;
		char f_fname[6];
		char f_fpack[6];
		int pad2;
	};
	static_assert(sizeof(ustat_record) == 32, "ustat record is 32 bytes");

	super_block *s = user_get_super(new_decode_dev(dev));
	if (!s)
		return -EINVAL;
	umount_read_handed(s);
	kstatfs sbuf;
	int err = vfs_statfs(s->s_root, &sbuf);
	drop_super(s);
	if (err)
		return err;
	ustat_record tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (int)sbuf.f_bfree;
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int do_remount_sb(super_block *sb, int flags, void *data, int force)
{
	int retval;

	if (sb->s_frozen != 0)
		return -EBUSY;
	if (!(flags & MS_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
		return -EACCES;
	sb_flags_begin(sb);
	shrink_dcache_sb(sb);
	// Data and inodes still dirty go out while writing is allowed: a
	// volume made read-only is taken for consistent on its device.
	(void)sync_filesystem(sb);

	// Read-write to read-only: no file may still be open for writing.
	if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY)) {
		if (force)
			mark_files_ro(sb);
		else if (!fs_may_remount_ro(sb))
			return -EBUSY;
	}

	if (sb->s_op->remount_fs) {
		retval = sb->s_op->remount_fs(sb, &flags, (char *)data);
		if (retval)
			return retval;
	}
	sb_flags_update(sb, MS_RMT_MASK, flags & MS_RMT_MASK);
	return 0;
}

} // extern "C"

// Anonymous device numbers: minors of major 0, the lowest free one first.
static DEFINE_IDA(unnamed_dev_ida);
static DEFINE_SPINLOCK(unnamed_dev_lock);
static int unnamed_dev_start;

extern "C" {

static int get_anon_bdev(dev_t *p)
{
	int dev;
	int error;

retry:
	if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
		return -ENOMEM;
	{
		spin_guard g(&unnamed_dev_lock);
		error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
		if (!error)
			unnamed_dev_start = dev + 1;
	}
	if (error == -EAGAIN)
		goto retry;
	else if (error)
		return -EAGAIN;

	if ((dev & 0x7fffffff) == (1 << MINORBITS)) {
		spin_guard g(&unnamed_dev_lock);
		ida_remove(&unnamed_dev_ida, dev);
		if (unnamed_dev_start > dev)
			unnamed_dev_start = dev;
		return -EMFILE;
	}
	*p = MKDEV(0, dev & MINORMASK);
	return 0;
}

static void free_anon_bdev(dev_t dev)
{
	int slot = MINOR(dev);
	spin_guard g(&unnamed_dev_lock);
	ida_remove(&unnamed_dev_ida, slot);
	if (slot < unnamed_dev_start)
		unnamed_dev_start = slot;
}

int set_anon_super(super_block *s, void *)
{
	int err = get_anon_bdev(&s->s_dev);
	if (!err)
		s->s_bdi = &noop_backing_dev_info;
	return err;
}

void kill_anon_super(super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

} // extern "C"

static int ns_test_super(super_block *sb, void *data) { return sb->s_fs_info == data; }

static int ns_set_super(super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

static int compare_single(super_block *, void *) { return 1; }

// A new instance: flags, contents, then active. A failed fill is torn down
// through the type's own kill_sb.
static int fill_new_super(super_block *s, int flags, void *data, int (*fill_super)(super_block *, void *, int))
{
	s->s_flags = flags;
	int error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return error;
	}
	s->s_flags |= MS_ACTIVE;
	return 0;
}

extern "C" {

int get_sb_ns(fs_type *fs_type, int flags, void *data, int (*fill_super)(super_block *, void *, int),
	      vfsmount *mnt)
{
	super_block *sb = sget(fs_type, ns_test_super, ns_set_super, data);
	if (IS_ERR(sb))
		return PTR_ERR(sb);
	if (!sb->s_root) {
		int err = fill_new_super(sb, flags, data, fill_super);
		if (err)
			return err;
	}
	simple_set_mnt(mnt, sb);
	return 0;
}

int get_sb_nodev(fs_type *fs_type, int flags, void *data, int (*fill_super)(super_block *, void *, int),
		 vfsmount *mnt)
{
	super_block *s = sget(fs_type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	int error = fill_new_super(s, flags, data, fill_super);
	if (error)
		return error;
	simple_set_mnt(mnt, s);
	return 0;
}

int get_sb_single(fs_type *fs_type, int flags, void *data, int (*fill_super)(super_block *, void *, int),
		  vfsmount *mnt)
{
	super_block *s = sget(fs_type, compare_single, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	if (!s->s_root) {
		int error = fill_new_super(s, flags, data, fill_super);
		if (error)
			return error;
	} else {
		umount_write_handed(s);
		int error = do_remount_sb(s, flags, data, 0);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
	}
	simple_set_mnt(mnt, s);
	return 0;
}

vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data)
{
	vfsmount *mnt;
	char *secdata = nullptr;
	int error;

	if (!type)
		return ERR_PTR(-ENODEV);

	error = -ENOMEM;
	mnt = alloc_vfsmnt(name);
	if (!mnt)
		goto out;

	if (data && !(type->fs_flags & FS_BINARY_MOUNTDATA)) {
		secdata = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		if (!secdata)
			goto out_mnt;
		error = security_sb_copy_data((char *)data, secdata);
		if (error)
			goto out_free_secdata;
	}

	error = type->get_sb(type, flags, name, data, mnt);
	if (error < 0)
		goto out_free_secdata;
	BUG_ON(!mnt->mnt_sb);
	// A file system should name the device its writeback goes to.
	WARN_ON_AT(!mnt->mnt_sb->s_bdi || mnt->mnt_sb->s_bdi == &default_backing_dev_info, "fs/vfs/super.cc",
		   __LINE__);

	error = security_sb_kern_mount(mnt->mnt_sb, flags, secdata);
	if (error)
		goto out_sb;

	WARN_AT(mnt->mnt_sb->s_maxbytes < 0, "fs/vfs/super.cc", __LINE__,
		"%s set sb->s_maxbytes to negative value (%lld)\n", type->name, (long long)mnt->mnt_sb->s_maxbytes);

	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	umount_write_handed(mnt->mnt_sb);
	up_write(&mnt->mnt_sb->s_umount);
	kfree(secdata);
	return mnt;
out_sb:
	dput(mnt->mnt_root);
	deactivate_locked_super(mnt->mnt_sb);
out_free_secdata:
	kfree(secdata);
out_mnt:
	free_vfsmnt(mnt);
out:
	return ERR_PTR(error);
}

} // extern "C"

static vfsmount *fs_set_subtype(vfsmount *mnt, const char *fstype)
{
	int err;
	const char *subtype = strchr(fstype, '.');
	if (subtype) {
		subtype++;
		err = -EINVAL;
		if (!subtype[0])
			goto err;
	} else {
		subtype = "";
	}
	mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
	err = -ENOMEM;
	if (!mnt->mnt_sb->s_subtype)
		goto err;
	return mnt;
err:
	mntput(mnt);
	return ERR_PTR(err);
}

extern "C" {

vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data)
{
	fs_type *type = get_fs_type(fstype);
	if (!type)
		return ERR_PTR(-ENODEV);
	vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
		mnt = fs_set_subtype(mnt, fstype);
	put_filesystem(type);
	return mnt;
}

vfsmount *kern_mount_data(fs_type *type, void *data)
{
	return vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
}

void sync_supers(void)
{
	walk_supers([](super_block *sb) { return sb->s_op->write_super && sb->s_dirt; },
		    [](super_block *sb, void *) {
			    if (sb->s_root && sb->s_dirt)
				    sb->s_op->write_super(sb);
		    },
		    nullptr, sb_hold::read);
}

void lock_super(super_block *sb) __acquires(&sb->s_lock)
{
	get_fs_excl();
	mutex_lock(&sb->s_lock);
}

void unlock_super(super_block *sb) __releases(&sb->s_lock)
{
	put_fs_excl();
	mutex_unlock(&sb->s_lock);
}

} // extern "C"
