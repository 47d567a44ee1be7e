// Generic pieces for file systems on block devices: mounting a device,
// tearing the mount down, and fsync of an inode with its buffers.
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/blkdev.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/string.h"
#include "vorix/writeback.h"

extern "C" int sync_inode(struct inode *inode, writeback_control *wbc);

static int set_bdev_super(super_block *s, void *data)
{
	bdev *bd = (bdev *)data;
	s->s_bdev = bd;
	s->s_dev = bd->bd_dev;
	s->s_bdi = blk_get_backing_dev_info(bd);
	return 0;
}

static int test_bdev_super(super_block *s, void *data) { return (void *)s->s_bdev == data; }

extern "C" {

int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
		int (*fill_super)(super_block *, void *, int), vfsmount *mnt)
{
	unsigned mode = FMODE_READ;
	if (!(flags & MS_RDONLY))
		mode |= FMODE_WRITE;
	bdev *bd = open_bdev_exclusive(dev_name, mode, fs_type);
	if (IS_ERR(bd))
		return PTR_ERR(bd);

	// A frozen device takes no new mount: its writes are held back.
	super_block *s = (super_block *)ERR_PTR(-EBUSY);
	{
		mutex_guard g(&bd->bd_fsfreeze_mutex);
		if (bd->bd_freeze_count == 0)
			s = sget(fs_type, test_bdev_super, set_bdev_super, bd);
	}
	if (IS_ERR(s)) {
		close_bdev_exclusive(bd, mode);
		return PTR_ERR(s);
	}
	if (s->s_root) {
		// Mounted already: the new mount shares it, in the same mode.
		if ((flags ^ s->s_flags) & MS_RDONLY) {
			deactivate_locked_super(s);
			close_bdev_exclusive(bd, mode);
			return -EBUSY;
		}
		close_bdev_exclusive(bd, mode);
	} else {
		char b[32];
		s->s_flags = flags;
		s->s_mode = mode;
		strlcpy(s->s_id, bdevname(bd, b), sizeof(s->s_id));
		(void)sb_set_blocksize(s, bd->bd_block_size ? (int)bd->bd_block_size : 1024);
		int error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
		s->s_flags |= MS_ACTIVE;
		bd->bd_super = s;
	}
	simple_set_mnt(mnt, s);
	return 0;
}

void kill_block_super(super_block *sb)
{
	bdev *bd = sb->s_bdev;
	unsigned mode = sb->s_mode;
	bd->bd_super = nullptr;
	if (sb->s_root)
		(void)sync_filesystem(sb);
	generic_shutdown_super(sb);
	(void)sync_blockdev(bd);
	close_bdev_exclusive(bd, mode);
}

int simple_fsync(file *, struct dentry *dentry, int datasync)
{
	struct inode *ino = dentry->d_inode;
	int ret = sync_mapping_buffers(ino->i_mapping);
	// A racy look: writing the inode out when it was just cleaned is harmless.
	unsigned long state = inode_state_snapshot(ino);
	if (!(state & I_DIRTY))
		return ret;
	if (datasync && !(state & I_DIRTY_DATASYNC))
		return ret;
	writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 0;
	int err = sync_inode(ino, &wbc);
	return ret ? ret : err;
}

}	// extern "C"
