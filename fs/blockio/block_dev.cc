// Block devices: one bdev per openable disk or partition, living with an
// inode of the internal "bdev" file system whose page cache caches the
// device. Lookup by number and path, the open and close protocol over the
// disk's driver, exclusive claims, block sizes, invalidation and size
// changes, freezing, and the file operations of device nodes.
#include "vorix/aio.h"
#include "vorix/backing-dev.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/module.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/panic.h"
#include "asm/thread_info.h"
#include "vorix/pagemap.h"
#include "vorix/path.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/splice.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/sysfs.h"
#include "vorix/uio.h"
#include "vorix/writeback.h"
#include "fs/vfs/internal.h"
#include "fs/vfs/read_write.h"

#define BDEVFS_MAGIC 0x62646576

extern "C" {
DEFINE_SPINLOCK(bdev_lock);
}

namespace {

// Both parts share one allocation, so container_of leads from the inode to the bdev, and the
// inode's i_count is the reference count of the bdev.
struct bdev_inode {
	bdev bd;
	inode vfs_inode;
};

kmem_cache *bdev_cachep;
// Protected by bdev_lock. bdget adds a device and bdev_clear_inode removes it.
LIST_HEAD(all_bdevs);
vfsmount *bd_mnt;

inode *bdev_alloc_inode(super_block *)
{
	auto *ei = (bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

void bdev_destroy_inode(inode *ino) { kmem_cache_free(bdev_cachep, container_of(ino, bdev_inode, vfs_inode)); }

// The slab constructor runs when the cache creates an object, not at each allocation. Locks and
// lists must therefore be back in this state when an object is freed, and bdget resets other
// fields itself.
void init_once(void *foo)
{
	auto *ei = (bdev_inode *)foo;
	bdev *bd = &ei->bd;
	memset(bd, 0, sizeof(*bd));
	mutex_init(&bd->bd_mutex);
	INIT_LIST_HEAD(&bd->bd_device_inodes);
	INIT_LIST_HEAD(&bd->bd_holder_links);
	INIT_LIST_HEAD(&bd->bd_all_link);
	inode_init_once(&ei->vfs_inode);
	mutex_init(&bd->bd_fsfreeze_mutex);
}

// Detaches a device-file inode from its bdev; bdev_lock held.
void __bd_forget(inode *ino)
{
	list_del_init(&ino->i_devices);
	ino->i_bdev = nullptr;
	// The inode stops using the device's page cache and gets its own mapping back.
	ino->i_mapping = &ino->i_data;
}

void bdev_clear_inode(inode *ino)
{
	bdev *bd = &container_of(ino, bdev_inode, vfs_inode)->bd;
	spin_lock(&bdev_lock);
	// Device-file inodes must not keep a pointer to a bdev that is going away. Each pass unlinks
	// the first entry, so the loop ends when the list is empty.
	while (!list_empty(&bd->bd_device_inodes))
		__bd_forget(list_entry(bd->bd_device_inodes.next, inode, i_devices));
	list_del_init(&bd->bd_all_link);
	spin_unlock(&bdev_lock);
}

constinit const super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.destroy_inode = bdev_destroy_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.clear_inode = bdev_clear_inode,
};

int bd_get_sb(fs_type *fs_type, int, const char *, void *, vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "bdev:", &bdev_sops, BDEVFS_MAGIC, mnt);
}

fs_type bd_type = {
	.name = "bdev",
	.get_sb = bd_get_sb,
	.kill_sb = kill_anon_super,
};

// Collisions are allowed: 8:1 and 7:2 both give 9, and bdev_test then compares the full number.
unsigned long hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

int bdev_test(inode *ino, void *data) { return I_BDEV(ino)->bd_dev == *(dev_t *)data; }

int bdev_set(inode *ino, void *data)
{
	I_BDEV(ino)->bd_dev = *(dev_t *)data;
	return 0;
}

void kill_bdev(bdev *bd)
{
	// Drops the cached pages without writing them, so dirty data is lost unless the caller has
	// synced first, as set_blocksize and the last close do.
	if (mapping_nrpages(bd->bd_inode->i_mapping) == 0)
		return;
	invalidate_bh_lrus();
	truncate_inode_pages(bd->bd_inode->i_mapping, 0);
}

void flush_disk(bdev *bd)
{
	// A nonzero result means that a file system on the device still has inodes in use; this is
	// reported, not treated as an error.
	if (__invalidate_device(bd)) {
		char name[DISK_NAME_LEN] = "";
		if (bd->bd_disk)
			disk_name(bd->bd_disk, 0, name);
		printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
	}
	if (!bd->bd_disk)
		return;
	// Partitions are not read here. The flag makes a later __blkdev_get of the whole disk do it.
	if (disk_partitionable(bd->bd_disk))
		atomic_set(&bd->bd_rescan_needed, 1);
}

int __blkdev_put(bdev *bd, unsigned mode, int for_part);

// The open protocol; the caller's reference is dropped on failure.
int __blkdev_get(bdev *bd, unsigned mode, int for_part)
{
	gendisk *disk;
	int ret, partno, perm = 0;
	if (mode & FMODE_READ)
		perm |= MAY_READ;
	if (mode & FMODE_WRITE)
		perm |= MAY_WRITE;
	// for_part marks the open of a whole disk on behalf of a partition. The permission was checked
	// on the partition in the outer call, so it is not asked for again.
	if (!for_part) {
		ret = devcgroup_inode_permission(bd->bd_inode, perm);
		if (ret) {
			bdput(bd);
			return ret;
		}
	}
	lock_kernel();
restart:
	ret = -ENXIO;
	// Takes a reference on the disk and on its driver module and yields the partition number, 0
	// for the whole disk.
	disk = get_gendisk(bd->bd_dev, &partno);
	if (!disk)
		goto out_unlock_kernel;

	mutex_lock(&bd->bd_mutex);
	if (!bd->bd_open_count) {
		bd->bd_disk = disk;
		// A partition points at itself until its whole disk is open. out_clear relies on this to
		// tell whether there is a whole disk to close.
		bd->bd_whole = bd;
		if (!partno) {
			ret = -ENXIO;
			bd->bd_part = disk_get_part(disk, partno);
			if (!bd->bd_part)
				goto out_clear;
			if (disk->fops->open) {
				ret = disk->fops->open(bd, mode);
				// The driver asks for a new attempt: everything taken so far is given back, and
				// the disk is looked up again by number, since it may be a different one by then.
				if (ret == -ERESTARTSYS) {
					disk_put_part(bd->bd_part);
					bd->bd_part = nullptr;
					module_put(disk->fops->owner);
					put_disk(disk);
					bd->bd_disk = nullptr;
					mutex_unlock(&bd->bd_mutex);
					goto restart;
				}
				if (ret)
					goto out_clear;
			}
			if (!bd->bd_open_count) {
				// Capacity counts 512-byte sectors: 2048 of them give 1048576 bytes.
				bd_set_size(bd, (loff_t)get_capacity(disk) << 9);
				backing_dev_info *bdi = blk_get_backing_dev_info(bd);
				if (!bdi)
					bdi = &default_backing_dev_info;
				bd->bd_inode->i_data.backing_dev_info = bdi;
			}
			if (atomic_read(&bd->bd_rescan_needed))
				(void)rescan_partitions(disk, bd);
		} else {
			ret = -ENOMEM;
			bdev *whole = bdget_disk(disk, 0);
			if (!whole)
				goto out_clear;
			BUG_ON(for_part);
			// On failure this call has already dropped the reference to whole, so out_clear must
			// not do so; bd_whole still points at bd at that moment.
			ret = __blkdev_get(whole, mode, 1);
			if (ret)
				goto out_clear;
			bd->bd_whole = whole;
			bd->bd_inode->i_data.backing_dev_info = whole->bd_inode->i_data.backing_dev_info;
			// Looked up after the whole disk is open, because that open may have read the
			// partitions afresh.
			bd->bd_part = disk_get_part(disk, partno);
			if (!(disk->flags & DISK_UP) || !bd->bd_part || !bd->bd_part->nr_sects) {
				ret = -ENXIO;
				goto out_clear;
			}
			bd_set_size(bd, (loff_t)bd->bd_part->nr_sects << 9);
		}
	} else {
		// The first open keeps one disk and module reference for as long as the device is open, so
		// later opens return theirs. Clearing disk stops the error path from returning them twice.
		module_put(disk->fops->owner);
		put_disk(disk);
		disk = nullptr;
		// Further opens of a partition do not reach the driver: its first open holds the whole
		// disk open until its last close.
		if (bd->bd_whole == bd) {
			if (bd->bd_disk->fops->open) {
				ret = bd->bd_disk->fops->open(bd, mode);
				if (ret)
					goto out_unlock_bdev;
			}
			if (atomic_read(&bd->bd_rescan_needed))
				(void)rescan_partitions(bd->bd_disk, bd);
		}
	}
	// Counted only after success, so a failed open leaves the count as it was. On a whole disk the
	// second counter says how many of these opens stand for partitions.
	bd->bd_open_count++;
	if (for_part)
		bd->bd_part_open_count++;
	mutex_unlock(&bd->bd_mutex);
	unlock_kernel();
	return 0;

// Undoes a failed first open. A failed later open enters one label further down, because the
// fields are still in use by the other openers.
out_clear:
	disk_put_part(bd->bd_part);
	bd->bd_disk = nullptr;
	bd->bd_part = nullptr;
	bd->bd_inode->i_data.backing_dev_info = &default_backing_dev_info;
	if (bd != bd->bd_whole && bd->bd_whole)
		(void)__blkdev_put(bd->bd_whole, mode, 1);
	bd->bd_whole = nullptr;
out_unlock_bdev:
	mutex_unlock(&bd->bd_mutex);
out_unlock_kernel:
	unlock_kernel();
	if (disk) {
		module_put(disk->fops->owner);
		put_disk(disk);
	}
	bdput(bd);
	return ret;
}

int __blkdev_put(bdev *bd, unsigned mode, int for_part)
{
	int ret = 0;
	gendisk *disk = bd->bd_disk;
	bdev *victim = nullptr;

	mutex_lock(&bd->bd_mutex);
	lock_kernel();
	if (for_part)
		bd->bd_part_open_count--;
	// The last close writes the cache out before dropping it, and both happen before the driver's
	// release, while the device can still take the data.
	if (!--bd->bd_open_count) {
		(void)sync_blockdev(bd);
		kill_bdev(bd);
	}
	if (bd->bd_whole == bd) {
		if (disk->fops->release)
			ret = disk->fops->release(disk, mode);
	}
	if (!bd->bd_open_count) {
		// Read before put_disk, which may free the disk and with it the way to the module.
		module *owner = disk->fops->owner;
		disk_put_part(bd->bd_part);
		bd->bd_part = nullptr;
		bd->bd_disk = nullptr;
		bd->bd_inode->i_data.backing_dev_info = &default_backing_dev_info;
		// The whole disk behind a partition is closed after this bdev's mutex is released. Its
		// pointer has to be kept here because bd_whole is cleared now.
		if (bd != bd->bd_whole)
			victim = bd->bd_whole;
		bd->bd_whole = nullptr;
		put_disk(disk);
		module_put(owner);
	}
	unlock_kernel();
	mutex_unlock(&bd->bd_mutex);
	bdput(bd);
	if (victim)
		(void)__blkdev_put(victim, mode, 1);
	return ret;
}

// ---- Block mapping and the device's page cache ----

// The device's own block mapping: block n of the device is block n of
// its cache; nothing exists past the end.
int blkdev_get_block(inode *ino, sector_t iblock, buffer_head *bh, int create)
{
	bdev *bd = I_BDEV(ino);
	loff_t sz = i_size_read(bd->bd_inode);
	// A size of 1048576 with 4096-byte blocks gives an end of 256. A size of 0 sets no limit.
	sector_t end = sz ? (sector_t)sz >> ino->i_blkbits : ~(sector_t)0;
	// Past the end a read gets 0 and an unmapped buffer, while a request to create gets -EIO.
	if (iblock >= end)
		return create ? -EIO : 0;
	bh->b_bdev = bd;
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

// Maps up to b_size bytes of the device for direct I/O.
int blkdev_get_blocks(inode *ino, sector_t iblock, buffer_head *bh, int create)
{
	bdev *bd = I_BDEV(ino);
	loff_t sz = i_size_read(bd->bd_inode);
	sector_t end = sz ? (sector_t)sz >> ino->i_blkbits : ~(sector_t)0;
	unsigned long max_blocks = bh->b_size >> ino->i_blkbits;
	if (iblock >= end) {
		if (create)
			return -EIO;
		bh->b_size = 0;
		return 0;
	}
	// The request is cut at the end of the device: with end 256, block 254 and a b_size of 16384
	// in 4096-byte blocks, two blocks or 8192 bytes are mapped.
	if (end - iblock < max_blocks)
		max_blocks = (unsigned long)(end - iblock);
	bh->b_bdev = bd;
	bh->b_blocknr = iblock;
	bh->b_size = max_blocks << ino->i_blkbits;
	if (max_blocks)
		set_buffer_mapped(bh);
	return 0;
}

ssize_t blkdev_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs)
{
	// blkdev_open pointed f_mapping at the device's cache, so host is the inode embedded in a
	// bdev_inode. I_BDEV would compute a wrong address from the device node's own inode.
	inode *ino = iocb->ki_filp->f_mapping->host;
	return __blockdev_direct_IO(rw, iocb, ino, I_BDEV(ino), iov, offset, nr_segs, blkdev_get_blocks, nullptr,
				    DIO_NO_LOCKING);
}

int blkdev_readpage(file *, page *pg) { return block_read_full_page(pg, blkdev_get_block); }

int blkdev_writepage(page *pg, writeback_control *wbc) { return block_write_full_page(pg, blkdev_get_block, wbc); }

int blkdev_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
		       void **fsdata)
{
	*pagep = nullptr;
	return block_write_begin(f, mapping, pos, len, flags, pagep, fsdata, blkdev_get_block);
}

int blkdev_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
		     void *fsdata)
{
	int ret = block_write_end(f, mapping, pos, len, copied, pg, fsdata);
	// Gives back the lock and the reference on the page that blkdev_write_begin handed out.
	unlock_page(pg);
	page_cache_release(pg);
	return ret;
}

int blkdev_releasepage(page *pg, gfp_t wait)
{
	// A mounted file system may have its own use for the buffers, so its hook, if present, decides
	// instead of the generic release.
	super_block *super = I_BDEV(pg->mapping->host)->bd_super;
	if (super && super->s_op->bdev_try_to_free_page)
		return super->s_op->bdev_try_to_free_page(super, pg, wait);
	return try_to_free_buffers(pg);
}


// ---- File operations ----

loff_t block_llseek(file *f, loff_t offset, int origin)
{
	inode *bd_inode = f->f_mapping->host;
	mutex_guard g(&bd_inode->i_mutex);
	loff_t size = i_size_read(bd_inode);
	loff_t retval;
	switch (origin) {
	case 2:
		offset += size;
		break;
	case 1:
		offset += f->f_pos;
		break;
	default:
		break;
	}
	retval = -EINVAL;
	// The end itself is a valid position. From the end of a 1048576-byte device, an offset of -512
	// gives 1048064; a result below 0 or past the size leaves f_pos alone and returns -EINVAL.
	if (offset >= 0 && offset <= size) {
		if (offset != f->f_pos)
			f->f_pos = offset;
		retval = offset;
	}
	return retval;
}

int blkdev_open(inode *ino, file *filp)
{
	file_flags_unshared(filp) |= O_LARGEFILE;
	// The open flags are turned into mode bits before blkdev_get, which passes the mode on to the
	// driver.
	if (file_flags_hint(filp) & O_NDELAY)
		file_mode_unshared(filp) |= FMODE_NDELAY;
	if (file_flags_hint(filp) & O_EXCL)
		file_mode_unshared(filp) |= FMODE_EXCL;
	if ((file_flags_hint(filp) & O_ACCMODE) == 3)
		file_mode_unshared(filp) |= FMODE_WRITE_IOCTL;
	bdev *bd = bd_acquire(ino);
	if (!bd)
		return -ENOMEM;
	// Device nodes with the same number share one page cache through this redirection.
	filp->f_mapping = bd->bd_inode->i_mapping;
	int res = blkdev_get(bd, file_mode_hint(filp));
	// No put is needed here: a failed blkdev_get has dropped the reference from bd_acquire.
	if (res)
		return res;
	if (file_mode_hint(filp) & FMODE_EXCL) {
		// The file itself is the holder, so a second exclusive open through another file gets
		// -EBUSY.
		res = bd_claim(bd, filp);
		if (res)
			(void)blkdev_put(bd, file_mode_hint(filp));
	}
	return res;
}

int blkdev_close(inode *, file *filp)
{
	bdev *bd = I_BDEV(filp->f_mapping->host);
	// The claim goes first, because the last close clears bd_whole, which bd_release follows.
	if (bd_held_by(bd, filp))
		bd_release(bd);
	return blkdev_put(bd, file_mode_hint(filp));
}

long block_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	bdev *bd = I_BDEV(f->f_mapping->host);
	// The mode given to the driver follows the file's present O_NDELAY flag, not the one it had at
	// open.
	unsigned mode = file_mode_hint(f);
	if (file_flags_hint(f) & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	return blkdev_ioctl(bd, mode, cmd, arg);
}

int block_fsync(file *filp, dentry *, int) { return sync_blockdev(I_BDEV(filp->f_mapping->host)); }

ssize_t blkdev_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos)
{
	return generic_file_aio_write(iocb, iov, nr_segs, pos);
}

} // namespace

extern "C" {

// Valid only for inodes allocated by bdev_alloc_inode; the address is computed, not looked up.
bdev *I_BDEV(inode *ino) { return &container_of(ino, bdev_inode, vfs_inode)->bd; }

constinit const address_space_operations def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.sync_page = block_sync_page,
	.writepages = generic_writepages,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.releasepage = blkdev_releasepage,
	.direct_IO = blkdev_direct_IO,
};

constinit const file_operations def_blk_fops = {
	.llseek = block_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = blkdev_aio_write,
	.unlocked_ioctl = block_ioctl,
	.compat_ioctl = compat_blkdev_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_open,
	.release = blkdev_close,
	.fsync = block_fsync,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

super_block *blockdev_superblock;

static int __init bdev_cache_init(void)
{
	// The cache has to exist before the mount below, whose inodes come from bdev_alloc_inode.
	// Lookups by number need that mount, so a failure here is fatal.
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					init_once);
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	bd_mnt = vfs_kern_mount(&bd_type, 0, "bdev", nullptr);
	if (IS_ERR(bd_mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = bd_mnt->mnt_sb;
	return 0;
}
core_initcall(bdev_cache_init);

// The partition opens of a bdev iget5_locked has just made (I_NEW):
// nobody else reaches it before unlock_new_inode, so no bd_mutex.
static unsigned &new_bdev_part_opens(bdev *bd) __no_lock_analysis { return bd->bd_part_open_count; }

bdev *bdget(dev_t dev)
{
	inode *ino = iget5_locked(bd_mnt->mnt_sb, hash(dev), bdev_test, bdev_set, &dev);
	if (!ino)
		return nullptr;
	bdev *bd = &container_of(ino, bdev_inode, vfs_inode)->bd;
	// Only the caller that created the inode fills it in. Others looking for the same number wait
	// until unlock_new_inode.
	if (inode_state_snapshot(ino) & I_NEW) {
		bd->bd_whole = nullptr;
		bd->bd_inode = ino;
		bd->bd_block_size = 1U << ino->i_blkbits;
		new_bdev_part_opens(bd) = 0;
		atomic_set(&bd->bd_rescan_needed, 0);
		ino->i_mode = S_IFBLK;
		ino->i_rdev = dev;
		// This pointer to itself is not counted as a reference. bd_forget recognises such inodes
		// by their super block and does not drop one.
		ino->i_bdev = bd;
		ino->i_data.a_ops = &def_blk_aops;
		mapping_set_gfp_mask(&ino->i_data, GFP_USER);
		ino->i_data.backing_dev_info = &default_backing_dev_info;
		spin_lock(&bdev_lock);
		list_add(&bd->bd_all_link, &all_bdevs);
		spin_unlock(&bdev_lock);
		unlock_new_inode(ino);
	}
	return bd;
}

bdev *bdgrab(bdev *bd)
{
	// The caller must already hold a reference; this adds another, to be given back with bdput.
	atomic_inc(&bd->bd_inode->i_count);
	return bd;
}

void bdput(bdev *bd) { iput(bd->bd_inode); }

long nr_blockdev_pages(void)
{
	long ret = 0;
	bdev *bd;
	spin_guard g(&bdev_lock);
	list_for_each_entry(bd, &all_bdevs, bd_all_link)
		ret += (long)mapping_nrpages(bd->bd_inode->i_mapping);
	return ret;
}

// Writes out (and with wait, waits on) every device's cache: data
// written to a device node reaches the disk on sync even though no file
// system holds the device. References are dropped one device later,
// outside bdev_lock, so the list position stays valid.
void sync_all_bdevs(int wait)
{
	inode *old = nullptr;
	bdev *bd;
	spin_lock(&bdev_lock);
	list_for_each_entry(bd, &all_bdevs, bd_all_link) {
		inode *ino = bd->bd_inode;
		// Racy reads: a device skipped or synced needlessly is harmless.
		if (inode_state_snapshot(ino) & (I_FREEING | I_CLEAR | I_WILL_FREE | I_NEW) ||
		    !mapping_nrpages(ino->i_mapping))
			continue;
		atomic_inc(&ino->i_count);
		spin_unlock(&bdev_lock);
		(void)__sync_blockdev(bd, wait);
		iput(old);
		old = ino;
		spin_lock(&bdev_lock);
	}
	spin_unlock(&bdev_lock);
	iput(old);
}

bdev *bd_acquire(inode *ino)
{
	{
		spin_guard g(&bdev_lock);
		// The fast path: the inode has remembered its bdev, and bdev_lock keeps that pointer in
		// place until the caller's reference is counted.
		bdev *bd = ino->i_bdev;
		if (bd) {
			atomic_inc(&bd->bd_inode->i_count);
			return bd;
		}
	}
	bdev *bd = bdget(ino->i_rdev);
	if (bd) {
		spin_guard g(&bdev_lock);
		// bdget ran without the lock, so another task may have attached the inode meanwhile.
		// Otherwise a second reference is taken for the remembered pointer, besides the caller's
		// own.
		if (!ino->i_bdev) {
			atomic_inc(&bd->bd_inode->i_count);
			ino->i_bdev = bd;
			ino->i_mapping = bd->bd_inode->i_mapping;
			list_add(&ino->i_devices, &bd->bd_device_inodes);
		}
	}
	return bd;
}

void bd_forget(inode *ino)
{
	bdev *bd = nullptr;
	spin_lock(&bdev_lock);
	if (ino->i_bdev) {
		if (ino->i_sb != blockdev_superblock)
			bd = ino->i_bdev;
		__bd_forget(ino);
	}
	spin_unlock(&bdev_lock);
	// Drops the reference bd_acquire took for the remembered pointer. This waits until the lock is
	// released because the last iput leads to bdev_clear_inode, which takes bdev_lock itself.
	if (bd)
		iput(bd->bd_inode);
}

int bd_claim(bdev *bd, void *holder)
{
	int res;
	spin_guard g(&bdev_lock);
	// A device has one holder, which may claim it repeatedly. While a partition is held, its whole
	// disk carries the address of bd_claim as a marker: other partitions can still be claimed, but
	// the whole disk cannot. A whole disk with a real holder blocks its partitions.
	if (bd->bd_holder == holder)
		res = 0;
	else if (bd->bd_holder)
		res = -EBUSY;
	else if (bd->bd_whole == bd)
		res = 0;
	else if (bd->bd_whole->bd_holder == (void *)bd_claim)
		res = 0;
	else if (bd->bd_whole->bd_holder)
		res = -EBUSY;
	else
		res = 0;
	if (!res) {
		// The order matters when bd is the whole disk itself: the marker is written first and then
		// replaced by the real holder. Its count rises by two, which bd_release takes off again in
		// its two steps.
		bd->bd_whole->bd_holder_count++;
		bd->bd_whole->bd_holder = (void *)bd_claim;
		bd->bd_holder_count++;
		bd->bd_holder = holder;
	}
	return res;
}

void bd_release(bdev *bd)
{
	spin_lock(&bdev_lock);
	// The marker disappears with the last claim below this disk, which makes the whole disk
	// claimable again.
	if (!--bd->bd_whole->bd_holder_count)
		bd->bd_whole->bd_holder = nullptr;
	if (!--bd->bd_holder_count)
		bd->bd_holder = nullptr;
	spin_unlock(&bdev_lock);
}

// A stacking disk's claim on this device, with the sysfs links both ways.
struct bdev_holder {
	list_head list;
	// Claims by the same disk share one entry and one pair of links; this counts them.
	int count;
	kobject *sdir;	/* the claimant's "slaves" directory */
	kobject *hdev;	/* the claimant's device */
	kobject *hdir;	/* this device's "holders" directory */
	kobject *sdev;	/* this device's own device */
};

static void bd_holder_put_objects(bdev_holder *bo)
{
	kobject_put(bo->sdir);
	kobject_put(bo->hdev);
	kobject_put(bo->hdir);
	kobject_put(bo->sdev);
}

static bool bd_holder_grab_objects(bdev *bd, bdev_holder *bo)
{
	// These references belong to the entry and are separate from the one bd_claim_by_disk took on
	// the directory. Either all four objects are held on return or none is.
	bo->sdir = kobject_get(bo->sdir);
	bo->hdev = bo->sdir ? kobject_get(bo->sdir->parent) : nullptr;
	bo->sdev = bd->bd_part ? kobject_get(&part_to_dev(bd->bd_part)->kobj) : nullptr;
	bo->hdir = bd->bd_part ? kobject_get(bd->bd_part->holder_dir) : nullptr;
	if (bo->sdir && bo->hdev && bo->sdev && bo->hdir)
		return true;
	bd_holder_put_objects(bo);
	bo->sdir = bo->hdev = bo->sdev = bo->hdir = nullptr;
	return false;
}

int bd_claim_by_disk(bdev *bd, void *holder, gendisk *disk)
{
	// A successful claim keeps this reference, even when it only raises the count of an existing
	// entry. bd_release_from_disk gives back one per call.
	kobject *sdir = kobject_get(disk->slave_dir);
	if (!sdir)
		return -EINVAL;
	// Allocated before the mutex is taken and before it is known to be needed; a repeated claim
	// frees it again.
	auto *bo = (bdev_holder *)kzalloc(sizeof(bdev_holder), GFP_KERNEL);
	if (!bo) {
		kobject_put(sdir);
		return -ENOMEM;
	}
	bo->count = 1;
	bo->sdir = sdir;
	int res;
	mutex_lock(&bd->bd_mutex);
	res = bd_claim(bd, holder);
	if (res)
		goto fail_free;
	bdev_holder *tmp;
	list_for_each_entry(tmp, &bd->bd_holder_links, list) {
		// The links exist already, so the claim just counted by bd_claim needs nothing more than a
		// higher count here.
		if (tmp->sdir == sdir) {
			tmp->count++;
			goto done_free;
		}
	}
	if (!bd_holder_grab_objects(bd, bo)) {
		res = -EBUSY;
		goto fail_release;
	}
	res = sysfs_create_link(bo->sdir, bo->sdev, kobject_name(bo->sdev));
	if (res)
		goto fail_objects;
	res = sysfs_create_link(bo->hdir, bo->hdev, kobject_name(bo->hdev));
	if (res) {
		sysfs_remove_link(bo->sdir, kobject_name(bo->sdev));
		goto fail_objects;
	}
	list_add_tail(&bo->list, &bd->bd_holder_links);
	mutex_unlock(&bd->bd_mutex);
	return 0;

// The labels undo the steps in reverse and fall through: first the objects, then the claim, the
// mutex and the memory.
fail_objects:
	bd_holder_put_objects(bo);
fail_release:
	bd_release(bd);
	mutex_unlock(&bd->bd_mutex);
	kfree(bo);
	kobject_put(sdir);
	return res;
done_free:
	mutex_unlock(&bd->bd_mutex);
	kfree(bo);
	return 0;
fail_free:
	mutex_unlock(&bd->bd_mutex);
	kfree(bo);
	kobject_put(sdir);
	return res;
}

void bd_release_from_disk(bdev *bd, gendisk *disk)
{
	kobject *sdir = disk->slave_dir;
	// Without this directory bd_claim_by_disk refused the claim, so there is nothing to undo.
	if (!sdir)
		return;
	mutex_lock(&bd->bd_mutex);
	bd_release(bd);
	bdev_holder *bo;
	list_for_each_entry(bo, &bd->bd_holder_links, list) {
		if (bo->sdir != sdir)
			continue;
		BUG_ON(bo->count <= 0);
		if (--bo->count == 0) {
			list_del(&bo->list);
			// The links go before the objects, since their names are read from those objects.
			sysfs_remove_link(bo->sdir, kobject_name(bo->sdev));
			sysfs_remove_link(bo->hdir, kobject_name(bo->hdev));
			bd_holder_put_objects(bo);
			kfree(bo);
		}
		break;
	}
	mutex_unlock(&bd->bd_mutex);
	// The directory reference the claim took.
	kobject_put(sdir);
}

bdev *lookup_bdev(const char *pathname)
{
	if (!pathname || !*pathname)
		return ERR_PTR(-EINVAL);
	path p;
	int error = kern_path(pathname, LOOKUP_FOLLOW, &p);
	if (error)
		return ERR_PTR(error);
	inode *ino = p.dentry->d_inode;
	bdev *bd;
	// Each check is preceded by the error it would return, so the fail label needs no case
	// distinction.
	error = -ENOTBLK;
	if (!S_ISBLK(ino->i_mode))
		goto fail;
	error = -EACCES;
	if (p.mnt->mnt_flags & MNT_NODEV)
		goto fail;
	error = -ENOMEM;
	bd = bd_acquire(ino);
	if (!bd)
		goto fail;
	// The bdev has a reference of its own from bd_acquire, so the path can go. The caller has to
	// drop that reference.
	path_put(&p);
	return bd;
fail:
	path_put(&p);
	return ERR_PTR(error);
}

int blkdev_get(bdev *bd, unsigned mode) { return __blkdev_get(bd, mode, 0); }
int blkdev_put(bdev *bd, unsigned mode) { return __blkdev_put(bd, mode, 0); }

bdev *open_by_devnum(dev_t dev, unsigned mode)
{
	bdev *bd = bdget(dev);
	if (!bd)
		return ERR_PTR(-ENOMEM);
	// On failure blkdev_get has dropped the reference from bdget, so just the error is left to
	// return.
	int err = blkdev_get(bd, mode);
	return err ? ERR_PTR(err) : bd;
}

bdev *open_bdev_exclusive(const char *p, unsigned mode, void *holder)
{
	bdev *bd = lookup_bdev(p);
	if (IS_ERR(bd))
		return bd;
	int error = blkdev_get(bd, mode);
	if (error)
		return ERR_PTR(error);
	error = -EACCES;
	if ((mode & FMODE_WRITE) && bdev_read_only(bd))
		goto blkdev_put;
	// The claim must follow the open, because bd_claim reads bd_whole, which __blkdev_get sets.
	error = bd_claim(bd, holder);
	if (error)
		goto blkdev_put;
	return bd;
blkdev_put:
	(void)blkdev_put(bd, mode);
	return ERR_PTR(error);
}

void close_bdev_exclusive(bdev *bd, unsigned mode)
{
	// The claim is released while the device is still open; after the last close bd_whole would be
	// null.
	bd_release(bd);
	(void)blkdev_put(bd, mode);
}

void bd_set_size(bdev *bd, loff_t size)
{
	unsigned bsize = bdev_logical_block_size(bd);
	bd->bd_inode->i_size = size;
	// Finds the largest block size up to a page that divides the device size. From 512, a size of
	// 1049600 stops at 1024 because that bit is set in it, while 1048576 goes on up to the page
	// size.
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bd->bd_block_size = bsize;
	bd->bd_inode->i_blkbits = (unsigned)__builtin_ctz(bsize);
}

int set_blocksize(bdev *bd, int size)
{
	// The last test is zero only for powers of two, which the count of trailing zeros below
	// depends on.
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if (size < (int)bdev_logical_block_size(bd))
		return -EINVAL;
	// Dirty data is written while the old block size still holds. The cache is emptied afterwards
	// because its buffers were cut to the old size.
	if (bd->bd_block_size != (unsigned)size) {
		(void)sync_blockdev(bd);
		bd->bd_block_size = (unsigned)size;
		bd->bd_inode->i_blkbits = (unsigned)__builtin_ctz((unsigned)size);
		kill_bdev(bd);
	}
	return 0;
}

int sb_set_blocksize(super_block *sb, int size)
{
	// The result is the reverse of set_blocksize: 0 means failure, and success returns the size.
	// On failure the super block keeps its old values.
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)__builtin_ctz((unsigned)size);
	return sb->s_blocksize;
}

int sb_min_blocksize(super_block *sb, int size)
{
	int minsize = (int)bdev_logical_block_size(sb->s_bdev);
	// A request below the device's logical block size is raised to it instead of failing: 512 on a
	// device with 4096-byte blocks becomes 4096.
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

int __sync_blockdev(bdev *bd, int wait)
{
	if (!bd)
		return 0;
	// Without wait the writes are just started, and errors that show up later are not reported
	// here.
	if (!wait)
		return filemap_flush(bd->bd_inode->i_mapping);
	return filemap_write_and_wait(bd->bd_inode->i_mapping);
}

int sync_blockdev(bdev *bd) { return __sync_blockdev(bd, 1); }

int fsync_bdev(bdev *bd)
{
	// A mounted file system is synced as a whole, since it may hold changes that have not reached
	// the device's cache. Without one the cache is all there is.
	super_block *sb = get_super(bd);
	if (sb) {
		int res = sync_filesystem(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bd);
}

void invalidate_bdev(bdev *bd)
{
	address_space *mapping = bd->bd_inode->i_mapping;
	// Unlike kill_bdev this leaves pages that are dirty or in use in the cache.
	if (mapping_nrpages(mapping) == 0)
		return;
	invalidate_bh_lrus();
	// A page still in a processor's LRU-add batch holds a reference that
	// makes it look busy, and would stay cached.
	(void)lru_add_drain_all();
	(void)invalidate_mapping_pages(mapping, 0, ~0UL);
}

int __invalidate_device(bdev *bd)
{
	super_block *sb = get_super(bd);
	int res = 0;
	if (sb) {
		// Cached directory entries hold references to inodes, so they are shrunk first; otherwise
		// unused inodes would count as busy.
		shrink_dcache_sb(sb);
		res = invalidate_inodes(sb);
		drop_super(sb);
	}
	invalidate_bdev(bd);
	return res;
}

void check_disk_size_change(gendisk *disk, bdev *bd)
{
	loff_t disk_size = (loff_t)get_capacity(disk) << 9;
	loff_t bdev_size = i_size_read(bd->bd_inode);
	if (disk_size != bdev_size) {
		char name[DISK_NAME_LEN];
		disk_name(disk, 0, name);
		printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", name, (long long)bdev_size,
		       (long long)disk_size);
		// The new size is stored before the flush, so whatever reads the device afterwards sees
		// it. The caller holds bd_mutex.
		i_size_write(bd->bd_inode, disk_size);
		flush_disk(bd);
	}
}

int revalidate_disk(gendisk *disk)
{
	int ret = 0;
	if (disk->fops->revalidate_disk)
		ret = disk->fops->revalidate_disk(disk);
	bdev *bd = bdget_disk(disk, 0);
	// Without a bdev there is no cached size to correct, and the driver's result stands alone.
	if (!bd)
		return ret;
	mutex_lock(&bd->bd_mutex);
	check_disk_size_change(disk, bd);
	mutex_unlock(&bd->bd_mutex);
	bdput(bd);
	return ret;
}

int check_disk_change(bdev *bd)
{
	gendisk *disk = bd->bd_disk;
	const bdev_operations *bdops = disk->fops;
	// The device must be open, since bd_disk is used without a test. A driver without
	// media_changed counts as unchanged.
	if (!bdops->media_changed || !bdops->media_changed(disk))
		return 0;
	flush_disk(bd);
	if (bdops->revalidate_disk)
		(void)bdops->revalidate_disk(disk);
	return 1;
}

// A frozen file system keeps the active reference get_active_super gave
// (with s_umount, a hold the analysis cannot follow) until its thaw.
super_block *freeze_bdev(bdev *bd) __no_lock_analysis
{
	mutex_guard g(&bd->bd_fsfreeze_mutex);
	// Freezes nest: later ones only raise the count, and a thaw has effect when it returns to 0.
	if (++bd->bd_freeze_count > 1) {
		// Only the first freeze holds the file system.
		super_block *sb = get_super(bd);
		if (sb)
			drop_super(sb);
		return sb;
	}
	super_block *sb = get_active_super(bd);
	// Without a mounted file system the count stays raised and null is returned. thaw_bdev accepts
	// that null and just lowers the count.
	if (!sb)
		goto out;
	if (sb->s_flags & MS_RDONLY) {
		sb->s_frozen = 2;
		__atomic_thread_fence(__ATOMIC_RELEASE);
		up_write(&sb->s_umount);
		goto out;
	}
	// Two stages: at 1 the file system's data is synced, and at 2 the device's cache is written
	// and the file system's own freeze runs.
	sb->s_frozen = 1;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	(void)sync_filesystem(sb);
	sb->s_frozen = 2;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	(void)sync_blockdev(sb->s_bdev);
	if (sb->s_op->freeze) {
		int error = sb->s_op->freeze(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			// A failed freeze is taken back completely, including the count and the active
			// reference, so the caller must not thaw after an error pointer.
			sb->s_frozen = 0;
			deactivate_locked_super(sb);
			bd->bd_freeze_count--;
			return ERR_PTR(error);
		}
	}
	up_write(&sb->s_umount);
out:
	(void)sync_blockdev(bd);
	return sb;
}

// deactivate_locked_super drops s_umount, which its callers mostly got
// from sget out of the analysis' sight, so its declaration cannot say so.
static void deactivate_held(super_block *sb) __releases(sb->s_umount) __no_lock_analysis
{
	deactivate_locked_super(sb);
}

int thaw_bdev(bdev *bd, super_block *sb)
{
	mutex_guard g(&bd->bd_fsfreeze_mutex);
	// A thaw without a matching freeze does nothing and reports success.
	if (!bd->bd_freeze_count)
		return 0;
	if (--bd->bd_freeze_count > 0 || !sb)
		return 0;
	BUG_ON(sb->s_bdev != bd);
	down_write(&sb->s_umount);
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze) {
		int error = sb->s_op->unfreeze(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			// The file system stays frozen and counted as such, so the thaw can be tried again.
			sb->s_frozen = 2;
			bd->bd_freeze_count++;
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb->s_frozen = 0;
	// Makes the cleared state visible before wake_up looks for sleepers; otherwise a task could
	// still see the old state and sleep on with nobody to wake it.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up(&sb->s_wait_unfrozen);
	// Gives back the active reference the freeze kept.
	deactivate_held(sb);
	return 0;
}

int ioctl_by_bdev(bdev *bd, unsigned cmd, unsigned long arg)
{
	mm_segment_t old = current_thread_info()->addr_limit;
	// Lets ioctl handlers that copy from user memory accept a kernel pointer in arg. The old limit
	// must be restored before returning, or the thread would keep the wider range.
	current_thread_info()->addr_limit.seg = ~0UL;
	int res = blkdev_ioctl(bd, 0, cmd, arg);
	current_thread_info()->addr_limit = old;
	return res;
}

} // extern "C"
