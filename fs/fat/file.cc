// FAT regular files: the generic page-cache paths, truncation, attribute
// changes, fsync and the attribute ioctls.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/backing-dev.h"
#include "vorix/buffer_head.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fsnotify.h"
#include "vorix/generic_file_ops.h"
#include "vorix/jiffies.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/security.h"
#include "vorix/splice.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// Serves open FAT regular files and the inode changes behind them. Plain reads, writes and mmap go
// to the generic page-cache routines, while truncation, attribute changes, fsync and the attribute
// ioctls have their own code here. Size and mode changes meet in fat_setattr: growth is
// zero-filled by fat_cont_expand before the other changes, and fat_truncate has fat_free cut the
// cluster chain after a size has come down. These paths keep i_size, the allocated size
// mmu_private and the chain start i_start in step. The set ioctl also goes through fat_setattr,
// with i_mutex held.
extern "C" int simple_fsync(file *file, struct dentry *dentry, int datasync);

static int fat_ioctl_get_attributes(inode *inode, u32 *user_attr)
{
	u32 attr;
	// Shuts out fat_ioctl_set_attributes, which updates the mode and the saved attributes in
	// separate steps.
	mutex_lock(&inode->i_mutex);
	attr = fat_make_attrs(inode);
	mutex_unlock(&inode->i_mutex);
	return copy_to_user(user_attr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

static int fat_ioctl_set_attributes(file *file, u32 *user_attr)
{
	inode *inode = file->f_path.dentry->d_inode;
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	int is_dir = S_ISDIR(inode->i_mode);
	u32 attr, oldattr;
	iattr ia = {};
	int err;

	if (copy_from_user(&attr, user_attr, sizeof(attr)))
		return -EFAULT;

	mutex_lock(&inode->i_mutex);
	err = mnt_want_write_file(file);
	if (err)
		goto out_unlock_inode;

	// The volume and directory bits cannot be changed here.
	oldattr = fat_make_attrs(inode);
	// Only the low byte of the request counts. A request of 0x21 on a directory becomes 0x31,
	// because 0x10 is the directory bit.
	attr &= 0xff & ~(ATTR_VOLUME | ATTR_DIR);
	attr |= (MSDOS_I(inode)->i_attrs & ATTR_VOLUME) | (is_dir ? ATTR_DIR : 0);

	ia.ia_valid = ATTR_MODE | ATTR_CTIME;
	ia.ia_ctime = current_fs_time(inode->i_sb);
	// The attribute byte has no execute bits, so a file keeps the ones it has; a directory starts
	// from 0777.
	if (is_dir)
		ia.ia_mode = fat_make_mode(sbi, (u8)attr, 0777);
	else
		ia.ia_mode = fat_make_mode(sbi, (u8)attr, 0666 | (inode->i_mode & 0111));

	// The root directory has no entry to hold anything but its type.
	err = -EINVAL;
	if (inode->i_ino == MSDOS_ROOT_INO && attr != ATTR_DIR)
		goto out_drop_write;

	// Old and new attributes are tested together, so setting the system bit, clearing it, or
	// changing anything else on an inode that has it all need the capability.
	if (sbi->options.sys_immutable && ((attr | oldattr) & ATTR_SYS) && !capable(CAP_VORIX_IMMUTABLE)) {
		err = -EPERM;
		goto out_drop_write;
	}

	// fat_setattr is called directly below, so the security hook and the change notification have
	// to be issued here.
	err = security_inode_setattr(file->f_path.dentry, &ia);
	if (err)
		goto out_drop_write;

	err = fat_setattr(file->f_path.dentry, &ia);
	if (err)
		goto out_drop_write;

	fsnotify_change(file->f_path.dentry, ia.ia_valid);
	// Keeps S_IMMUTABLE following the system bit, as fat_fill_inode does when the inode is loaded.
	if (sbi->options.sys_immutable) {
		if (attr & ATTR_SYS)
			inode->i_flags |= S_IMMUTABLE;
		else
			inode->i_flags &= ~S_IMMUTABLE;
	}

	// Saved only once fat_setattr has returned 0, so a failed request leaves i_attrs as it was.
	fat_save_attrs(inode, (u8)attr);
	mark_inode_dirty(inode);
out_drop_write:
	mnt_drop_write(file->f_path.mnt);
out_unlock_inode:
	mutex_unlock(&inode->i_mutex);
	return err;
}

extern "C" long fat_generic_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	inode *inode = filp->f_path.dentry->d_inode;
	u32 *user_attr = (u32 *)arg;

	switch (cmd) {
	case FAT_IOCTL_GET_ATTRIBUTES:
		return fat_ioctl_get_attributes(inode, user_attr);
	case FAT_IOCTL_SET_ATTRIBUTES:
		return fat_ioctl_set_attributes(filp, user_attr);
	default:
		return -ENOTTY;
	}
}

static long fat_generic_compat_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	// The argument points to a u32, which has the same layout for 32-bit and 64-bit callers, so
	// nothing needs converting.
	return fat_generic_ioctl(filp, cmd, arg);
}

static int fat_file_release(inode *inode, file *filp)
{
	// With the flush option, closing a file opened for writing starts write-back and then waits up
	// to a tenth of a second for congestion to ease. Errors are dropped, so close does not report
	// them.
	if ((file_mode_hint(filp) & FMODE_WRITE) && MSDOS_SB(inode->i_sb)->options.flush) {
		(void)fat_flush_inodes(inode->i_sb, inode, nullptr);
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
	}
	return 0;
}

extern "C" int fat_file_fsync(file *filp, dentry *dentry, int datasync)
{
	inode *inode = dentry->d_inode;
	int res = simple_fsync(filp, dentry, datasync);
	// The FAT's own buffers hang off the volume's fat_inode, not this file, so they need a sync of
	// their own. It runs even if the first sync failed; the first error is the one returned.
	int err = sync_mapping_buffers(MSDOS_SB(inode->i_sb)->fat_inode->i_mapping);
	return res ? res : err;
}

constinit const file_operations fat_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = fat_generic_ioctl,
	.compat_ioctl = fat_generic_compat_ioctl,
	.mmap = generic_file_mmap,
	.release = fat_file_release,
	.fsync = fat_file_fsync,
	.splice_read = generic_file_splice_read,
};

// Grows the file to size with zeros: the write path fills every block
// between the allocated size and the new end.
static int fat_cont_expand(inode *inode, loff_t size)
{
	address_space *mapping = inode->i_mapping;
	// Taken before the expansion moves i_size. Growing from 1000 to 5000 gives start 1000 and
	// count 4000, so the sync below covers bytes 1000 to 4999.
	loff_t start = inode->i_size, count = size - inode->i_size;
	int err = generic_cont_expand_simple(inode, size);
	if (err)
		return err;

	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
	mark_inode_dirty(inode);
	// Data writing is started first, then buffers and inode are written, and the data is waited
	// for last. The first error is kept; it skips only the final wait.
	if (IS_SYNC(inode)) {
		int err2;
		err = filemap_fdatawrite_range(mapping, start, start + count - 1);
		err2 = sync_mapping_buffers(mapping);
		if (!err)
			err = err2;
		err2 = write_inode_now(inode, 1);
		if (!err)
			err = err2;
		if (!err)
			err = filemap_fdatawait_range(mapping, start, start + count - 1);
	}
	return err;
}

// Keeps the first skip clusters and frees the rest; skip 0 frees the whole chain. The inode, and
// for dirsync its entry on disk, is updated before any cluster is freed, so the entry does not
// point at clusters already given back.
static int fat_free(inode *inode, int skip)
{
	super_block *sb = inode->i_sb;
	int err, wait, free_start, i_start, i_logstart;

	if (MSDOS_I(inode)->i_start == 0)
		return 0;

	// Cached chain positions may lie beyond the cut and must not outlive it.
	fat_cache_inval_inode(inode);

	wait = IS_DIRSYNC(inode);
	i_start = free_start = MSDOS_I(inode)->i_start;
	i_logstart = MSDOS_I(inode)->i_logstart;

	// The first cluster of the file goes as well.
	if (!skip) {
		MSDOS_I(inode)->i_start = 0;
		MSDOS_I(inode)->i_logstart = 0;
	}
	MSDOS_I(inode)->i_attrs |= ATTR_ARCH;
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
	inode->i_ctime.tv_nsec = inode->i_mtime.tv_nsec = 0;
	if (wait) {
		err = fat_sync_inode(inode);
		if (err) {
			// Nothing has been freed yet, so restoring the start leaves the inode owning its
			// chain.
			MSDOS_I(inode)->i_start = i_start;
			MSDOS_I(inode)->i_logstart = i_logstart;
			return err;
		}
	} else
		mark_inode_dirty(inode);

	// The rest of the chain.
	if (skip) {
		fat_entry fatent;
		int ret, fclus, dclus;

		// Finds the last cluster to keep: for skip 3 that is index 2. An EOF result means the
		// chain ends before it and there is nothing to free.
		ret = fat_get_cluster(inode, skip - 1, &fclus, &dclus);
		if (ret < 0)
			return ret;
		else if (ret == FAT_ENT_EOF)
			return 0;

		fatent_init(&fatent);
		// The kept cluster's entry names its successor. A positive value is the first cluster to
		// free and stays in ret while the entry is overwritten with the end mark.
		ret = fat_ent_read(inode, &fatent, dclus);
		if (ret == FAT_ENT_EOF) {
			fatent_brelse(&fatent);
			return 0;
		} else if (ret == FAT_ENT_FREE) {
			fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__,
				     (long long)MSDOS_I(inode)->i_pos);
			ret = -EIO;
		} else if (ret > 0) {
			err = fat_ent_write(inode, &fatent, FAT_ENT_EOF, wait);
			if (err)
				ret = err;
		}
		fatent_brelse(&fatent);
		if (ret < 0)
			return ret;

		free_start = ret;
	}
	// Counted in 512-byte units: 3 clusters of 4096 bytes give 3 << 3 = 24.
	inode->i_blocks = skip << (MSDOS_SB(sb)->cluster_bits - 9);

	return fat_free_clusters(inode, free_start);
}

extern "C" void fat_truncate(inode *inode)
{
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	const unsigned int cluster_size = sbi->cluster_size;
	int nr_clusters;

	// The allocated size comes down with the size; the partly used
	// cluster stays.
	if (MSDOS_I(inode)->mmu_private > inode->i_size)
		MSDOS_I(inode)->mmu_private = inode->i_size;

	// Rounds up: with 4096-byte clusters, size 4097 keeps 2, size 4096 keeps 1, and size 0 keeps
	// none, so the whole chain goes.
	nr_clusters = (int)((inode->i_size + (cluster_size - 1)) >> sbi->cluster_bits);

	(void)fat_free(inode, nr_clusters);
	(void)fat_flush_inodes(inode->i_sb, inode, nullptr);
}

extern "C" int fat_getattr(vfsmount *, dentry *dentry, kstat *stat)
{
	inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	stat->blksize = MSDOS_SB(inode->i_sb)->cluster_size;
	return 0;
}

static int fat_sanitize_mode(const msdos_sb_info *sbi, inode *inode, umode_t *mode_ptr)
{
	umode_t mask, perm;

	// Only what the volume can hold survives: the read and execute bits
	// must stay as the mask makes them, the write bits all or nothing.
	if (S_ISREG(inode->i_mode))
		mask = sbi->options.fs_fmask;
	else
		mask = sbi->options.fs_dmask;

	perm = *mode_ptr & ~(S_IFMT | mask);

	// With mask 022 and a file of mode 0755, a request for 0755 passes, 0700 fails here, and 0555
	// passes only if the inode can hold a read-only state.
	if ((perm & (S_IRUGO | S_IXUGO)) != (inode->i_mode & (S_IRUGO | S_IXUGO)))
		return -EPERM;
	if (fat_mode_can_hold_ro(inode)) {
		if ((perm & S_IWUGO) && ((perm & S_IWUGO) != (S_IWUGO & ~mask)))
			return -EPERM;
	} else {
		if ((perm & S_IWUGO) != (S_IWUGO & ~mask))
			return -EPERM;
	}

	*mode_ptr &= S_IFMT | perm;
	return 0;
}

static int fat_allow_set_time(msdos_sb_info *sbi, inode *inode)
{
	// For a group member the shift moves the group bits to where MAY_WRITE is tested: 020 becomes
	// 02 and passes, while a stranger fails. The owner gets 0 and is left to inode_change_ok.
	umode_t allow_utime = sbi->options.allow_utime;

	if (current_fsuid() != inode->i_uid) {
		if (in_group_p(inode->i_gid))
			allow_utime >>= 3;
		if (allow_utime & MAY_WRITE)
			return 1;
	}
	return 0;
}

#define TIMES_SET_FLAGS (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)
// Mode bits outside this set, such as setuid or sticky, make fat_setattr refuse the request.
#define FAT_VALID_MODE (S_IFREG | S_IFDIR | S_IRWXUGO)

extern "C" int fat_setattr(dentry *dentry, iattr *attr)
{
	msdos_sb_info *sbi = MSDOS_SB(dentry->d_sb);
	inode *inode = dentry->d_inode;
	unsigned int ia_valid;
	int error;

	// Growing is zero filling; the rest of the request goes on below.
	if (attr->ia_valid & ATTR_SIZE) {
		if (attr->ia_size > inode->i_size) {
			error = fat_cont_expand(inode, attr->ia_size);
			if (error || attr->ia_valid == ATTR_SIZE)
				goto out;
			// i_size is already at the new value, so inode_setattr must not handle the size again.
			attr->ia_valid &= ~ATTR_SIZE;
		}
	}

	// Setting times may be allowed to others than the owner.
	ia_valid = attr->ia_valid;
	if (ia_valid & TIMES_SET_FLAGS) {
		if (fat_allow_set_time(sbi, inode))
			attr->ia_valid &= ~TIMES_SET_FLAGS;
	}

	error = inode_change_ok(inode, attr);
	// The reduced flags serve the permission check alone; the full set is put back so the
	// requested times are still applied.
	attr->ia_valid = ia_valid;
	if (error) {
		// With quiet, the remaining changes are dropped but success is reported.
		if (sbi->options.quiet)
			error = 0;
		goto out;
	}

	if (((attr->ia_valid & ATTR_UID) && (attr->ia_uid != sbi->options.fs_uid)) ||
	    ((attr->ia_valid & ATTR_GID) && (attr->ia_gid != sbi->options.fs_gid)) ||
	    ((attr->ia_valid & ATTR_MODE) && (attr->ia_mode & ~FAT_VALID_MODE)))
		error = -EPERM;

	if (error) {
		if (sbi->options.quiet)
			error = 0;
		goto out;
	}

	// A mode the volume cannot hold is dropped without complaint.
	if (attr->ia_valid & ATTR_MODE) {
		if (fat_sanitize_mode(sbi, inode, &attr->ia_mode) < 0)
			attr->ia_valid &= ~ATTR_MODE;
	}

	// Nothing may be left once the size or mode flag has been cleared; error is then still 0.
	if (attr->ia_valid)
		error = inode_setattr(inode, attr);
out:
	return error;
}

constinit const inode_operations fat_file_inode_operations = {
	.truncate = fat_truncate,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_getattr);
EXPORT_SYMBOL_GPL(fat_setattr);
