// JFFS2 in the VFS: mounting on an MTD device, inodes read from their
// nodes and written as new ones, directory lookup, listing and changes,
// page reads and writes, symbolic links and device nodes, and the inode
// side of garbage collection.
#include "fs/jffs2/nodelist.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/generic_file_ops.h"
#include "vorix/splice.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/mtd.h"
#include "vorix/namei.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Connects the VFS to the node layer: an inode and its jffs2_inode_info share one allocation, and
// container_of leads from one to the other. jffs2_fill_super sets up the mount and reads inode 1
// through jffs2_iget, which lookups, file handles and the collector use as well. Metadata and hole
// nodes are written in a fixed pattern: reserve space, take the inode's sem, write the node, then
// update the in-memory state. File data goes to jffs2_write_inode_range straight from
// jffs2_write_end, so the page cache holds no unwritten data. Unmounting stops the collector
// before inodes are evicted.
struct jffs2_vfs_inode {
	jffs2_inode_info f;
	struct inode vfs_inode;
};

static inline jffs2_inode_info *JFFS2_INODE_INFO(inode *i) { return &container_of(i, jffs2_vfs_inode, vfs_inode)->f; }
static inline jffs2_sb_info *JFFS2_SB_INFO(super_block *sb) { return (jffs2_sb_info *)sb->s_fs_info; }

extern "C" int jffs2_pid(void) { return current ? task_pid_vnr(current) : 0; }

static kmem_cache *jffs2_inode_cachep;

static inode *jffs2_iget(super_block *sb, unsigned long ino);

// Has three results: the inode with a reference held, which the caller gives back through
// jffs2_gc_release_inode; nullptr when an unlinked inode is not in memory; or an error pointer
// with -EIO.
extern "C" jffs2_inode_info *jffs2_gc_fetch_inode(jffs2_sb_info *c, u32 ino, int unlinked)
{
	super_block *sb = (super_block *)c->os_priv;
	inode *i;
	if (unlinked) {
		// Its nodes go when its last user lets go: nothing to move unless
		// it is still in memory.
		i = ilookup(sb, ino);
		if (!i) {
			spin_lock(&c->inocache_lock);
			jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
			int state = ic ? ic->state : INO_STATE_CHECKEDABSENT;
			spin_unlock(&c->inocache_lock);
			// The state was read under inocache_lock, but the wait comes after the unlock because
			// its condition takes that lock itself. The wait is bounded, so it can also return
			// with the state unchanged. An inode without a cache entry counts as absent and is not
			// waited for.
			if (state != INO_STATE_CHECKEDABSENT)
				jffs2_wait_inocache_change(c, ino, state);
			return nullptr;
		}
	} else {
		i = jffs2_iget(sb, ino);
		if (IS_ERR(i)) {
			printk(KERN_WARNING "Eep. read_inode() failed for ino #%u. unlinked %d\n", ino, unlinked);
			return (jffs2_inode_info *)ERR_PTR(-EIO);
		}
	}
	// ilookup and jffs2_iget can both return an inode that was already in memory, without reading
	// it again, so a bad one has to be caught here and its reference dropped.
	if (is_bad_inode(i)) {
		printk(KERN_WARNING "Eep. read_inode() failed for ino #%u. unlinked %d\n", ino, unlinked);
		iput(i);
		return (jffs2_inode_info *)ERR_PTR(-EIO);
	}
	return JFFS2_INODE_INFO(i);
}

extern "C" void jffs2_gc_release_inode(jffs2_sb_info *, jffs2_inode_info *f)
{
	iput(&container_of(f, jffs2_vfs_inode, f)->vfs_inode);
}

extern "C" void jffs2_gc_fill_attrs(jffs2_inode_info *f, jffs2_raw_inode *ri)
{
	inode *i = &container_of(f, jffs2_vfs_inode, f)->vfs_inode;
	ri->mode = i->i_mode;
	ri->uid = (u16)i->i_uid;
	ri->gid = (u16)i->i_gid;
	ri->isize = (u32)i->i_size;
	ri->atime = (u32)i->i_atime.tv_sec;
	ri->mtime = (u32)i->i_mtime.tv_sec;
	ri->ctime = (u32)i->i_ctime.tv_sec;
}

// Two bytes while major and minor both fit in one, else the 32-bit form.
static u32 encode_dev_data(dev_t rdev, u8 *dev)
{
	// The low byte goes first: an encoded value of 0x0801 is stored as 01 08. jffs2_iget tells the
	// two forms apart by their length alone, so a caller must store exactly the returned count,
	// and dev needs room for 4 bytes.
	if (MAJOR(rdev) < 256 && MINOR(rdev) < 256) {
		u16 d = old_encode_dev(rdev);
		dev[0] = (u8)d;
		dev[1] = (u8)(d >> 8);
		return 2;
	}
	u32 d = new_encode_dev(rdev);
	for (int k = 0; k < 4; k++)
		dev[k] = (u8)(d >> (8 * k));
	return 4;
}

extern "C" u32 jffs2_gc_dev_data(jffs2_inode_info *f, u8 *buf)
{
	return encode_dev_data(container_of(f, jffs2_vfs_inode, f)->vfs_inode.i_rdev, buf);
}

static inode *jffs2_alloc_inode(super_block *)
{
	jffs2_vfs_inode *ei = (jffs2_vfs_inode *)kmem_cache_alloc(jffs2_inode_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

static void jffs2_destroy_inode(inode *inode)
{
	kmem_cache_free(jffs2_inode_cachep, container_of(inode, jffs2_vfs_inode, vfs_inode));
}

// The slab constructor runs when an object is first made, not at each allocation. The mutex set up
// here therefore lives on from one inode to the next and must be unlocked when the object is
// freed; jffs2_inode_info_set_up prepares the rest for each new use.
static void jffs2_i_init_once(void *foo)
{
	jffs2_vfs_inode *ei = (jffs2_vfs_inode *)foo;
	mutex_init(&ei->f.sem);
	inode_init_once(&ei->vfs_inode);
}

static void jffs2_clear_inode(inode *inode)
{
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	mutex_lock(&f->sem);
	jffs2_do_clear_inode(c, f);
	mutex_unlock(&f->sem);
}

static int jffs2_statfs(dentry *dentry, kstatfs *buf)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(dentry->d_sb);
	buf->f_type = JFFS2_SUPER_MAGIC;
	buf->f_bsize = 1 << PAGE_SHIFT;
	buf->f_blocks = c->flash_size >> PAGE_SHIFT;
	buf->f_files = 0;
	buf->f_ffree = 0;
	buf->f_namelen = JFFS2_MAX_NAME_LEN;
	buf->f_fsid.val[0] = JFFS2_SUPER_MAGIC;
	buf->f_fsid.val[1] = c->mtd->index;
	spin_lock(&c->erase_completion_lock);
	// Dirty space counts as available because collection can turn it into free space. The write
	// reserve is taken off with a floor of 0, as the values are unsigned: with 384 KiB dirty and
	// free and a reserve of five 64 KiB blocks, 64 KiB remain, which is 16 pages of 4 KiB.
	u32 avail = c->dirty_size + c->free_size;
	u32 resv = c->resv_blocks_write * c->sector_size;
	avail = avail > resv ? avail - resv : 0;
	spin_unlock(&c->erase_completion_lock);
	buf->f_bavail = buf->f_bfree = avail >> PAGE_SHIFT;
	return 0;
}

static void jffs2_write_super(super_block *sb);

static void jffs2_put_super(super_block *sb)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	if (sb->s_dirt)
		jffs2_write_super(sb);
	// The collector was stopped already, in jffs2_kill_sb.
	mutex_lock(&c->alloc_sem);
	if (jffs2_flush_wbuf_pad(c))
		printk(KERN_WARNING "JFFS2: the write buffer could not be written at unmount\n");
	mutex_unlock(&c->alloc_sem);
	// From here on the mount's state is being taken apart, so whatever still has to reach flash
	// must have been written above.
	jffs2_free_mount(c);
	jffs2_flash_cleanup(c);
	// The device's own caches reach the chips before it is let go.
	if (c->mtd->sync)
		c->mtd->sync(c->mtd);
	// jffs2_kill_sb frees c once the VFS is done with the super block.
	sb->s_fs_info = nullptr;
}

static int jffs2_remount_fs(super_block *sb, int *flags, char *)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	// A mount flagged read-only refuses to become writable. A device that cannot be written is
	// handled differently just below: the request succeeds, but the mount stays read-only.
	if ((c->flags & JFFS2_SB_FLAG_RO) && !(*flags & MS_RDONLY))
		return -EROFS;
	if (!(c->mtd->flags & MTD_WRITEABLE))
		*flags |= MS_RDONLY;
	bool ro = *flags & MS_RDONLY;
	// The collector is stopped even when a writable mount stays writable, and is then started
	// again below. It has to stop before alloc_sem is taken, since a pass in progress may need
	// that lock to finish.
	if (!c->mount_ro) {
		// What the collector put in the write buffer after the VFS's sync
		// goes out before the mount stops writing or the collector restarts.
		jffs2_stop_garbage_collect_thread(c);
		mutex_lock(&c->alloc_sem);
		if (jffs2_flush_wbuf_pad(c))
			printk(KERN_WARNING "JFFS2: the write buffer could not be written at remount\n");
		mutex_unlock(&c->alloc_sem);
	}
	if (!ro) {
		int ret = jffs2_start_garbage_collect_thread(c);
		if (ret < 0)
			return ret;
	}
	// Changed only after the collector has started, so a read-only mount whose collector fails to
	// start stays read-only. The start returns a thread number on success, which is why only
	// negative values count as errors.
	c->mount_ro = ro;
	*flags |= MS_NOATIME;
	return 0;
}

// Data still in the write buffer reaches flash.
static int jffs2_sync_fs(super_block *sb, int)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	if (!c || c->mount_ro)
		return 0;
	// Must come before alloc_sem is taken, because jffs2_write_super takes it too.
	jffs2_write_super(sb);
	mutex_lock(&c->alloc_sem);
	int ret = jffs2_flush_wbuf_pad(c);
	mutex_unlock(&c->alloc_sem);
	return ret;
}

// The periodic super-block write: pending erases run and data left in
// the write buffer goes out, preferably in a page the collector fills.
static void jffs2_write_super(super_block *sb)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	// Cleared before the work starts, so that a change made meanwhile can mark the super block
	// again without the mark being lost.
	sb->s_dirt = 0;
	if (!c || c->mount_ro)
		return;
	jffs2_garbage_collect_trigger(c);
	mutex_lock(&c->alloc_sem);
	(void)jffs2_erase_pending_blocks(c, -1);
	mutex_unlock(&c->alloc_sem);
	if (jffs2_flush_wbuf_gc(c, 0))
		printk(KERN_WARNING "JFFS2: flushing the write buffer failed\n");
}

static void jffs2_dirty_inode(inode *inode);

static constinit const super_operations jffs2_super_operations = {
	.alloc_inode = jffs2_alloc_inode,
	.destroy_inode = jffs2_destroy_inode,
	.dirty_inode = jffs2_dirty_inode,
	.put_super = jffs2_put_super,
	.write_super = jffs2_write_super,
	.sync_fs = jffs2_sync_fs,
	.statfs = jffs2_statfs,
	.remount_fs = jffs2_remount_fs,
	.clear_inode = jffs2_clear_inode,
};

static dentry *jffs2_lookup(inode *dir_i, dentry *target, nameidata *)
{
	if (target->d_name.len > JFFS2_MAX_NAME_LEN)
		return (dentry *)ERR_PTR(-ENAMETOOLONG);
	jffs2_inode_info *dir_f = JFFS2_INODE_INFO(dir_i);
	u32 ino = 0;
	mutex_lock(&dir_f->sem);
	for (jffs2_full_dirent *fd = dir_f->dents; fd; fd = fd->next)
		if (fd->nsize == target->d_name.len && !memcmp(fd->name, target->d_name.name, fd->nsize)) {
			ino = fd->ino;
			break;
		}
	mutex_unlock(&dir_f->sem);
	// The directory's sem is released by now, so it is not held while jffs2_iget takes the sem of
	// the inode it reads.
	struct inode *inode = nullptr;
	if (ino) {
		inode = jffs2_iget(dir_i->i_sb, ino);
		if (IS_ERR(inode)) {
			printk(KERN_WARNING "iget() failed for ino #%u\n", ino);
			return (dentry *)inode;
		}
	}
	// The inode is null when no entry matched or when the match is a deletion entry, whose ino is
	// 0. The dentry then records that the name does not exist.
	return d_splice_alias(inode, target);
}

static int jffs2_readdir(file *filp, void *dirent, filldir_t filldir)
{
	inode *inode = filp->f_path.dentry->d_inode;
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	unsigned long offset = (unsigned long)filp->f_pos;
	if (offset == 0) {
		if (filldir(dirent, ".", 1, 0, inode->i_ino, DT_DIR) < 0)
			return 0;
		filp->f_pos = offset = 1;
	}
	if (offset == 1) {
		u64 pino = filp->f_path.dentry->d_parent->d_inode->i_ino;
		if (filldir(dirent, "..", 2, 1, pino, DT_DIR) < 0)
			return 0;
		filp->f_pos = offset = 2;
	}
	// List entries start at position 2. With A, a deleted B and C in the list, their positions are
	// 2, 3 and 4; if filldir refuses C, f_pos stays 4 and the next call begins with C. After the
	// last entry f_pos is 5, and another call finds nothing to list.
	mutex_lock(&f->sem);
	unsigned long curofs = 1;
	// A position counts every entry of the list, deletion entries too, so
	// that a listing resumed at it neither repeats nor skips names.
	for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next) {
		curofs++;
		if (curofs < offset)
			continue;
		if (fd->ino && filldir(dirent, (const char *)fd->name, fd->nsize, curofs, fd->ino, fd->type) < 0)
			break;
		offset = curofs + 1;
	}
	mutex_unlock(&f->sem);
	filp->f_pos = offset;
	return 0;
}

static int jffs2_do_readpage_nolock(jffs2_inode_info *f, inode *inode, page *pg) __requires(f->sem);
// In C++ a const object at namespace scope has internal linkage unless it is first declared
// extern. These declarations let set_ops take the addresses of tables that are defined further
// down.
extern const inode_operations jffs2_dir_inode_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_symlink_inode_operations;

static u32 now_secs(super_block *sb) { return (u32)current_fs_time(sb).tv_sec; }

// Chooses the tables by file type, so i_mode must be set first. Special files get only their inode
// operations here; jffs2_mknod and jffs2_iget complete them with init_special_inode.
static void set_ops(inode *inode)
{
	switch (inode->i_mode & S_IFMT) {
	case S_IFDIR:
		inode->i_op = &jffs2_dir_inode_operations;
		inode->i_fop = &jffs2_dir_operations;
		break;
	case S_IFREG:
		inode->i_op = &jffs2_file_inode_operations;
		inode->i_fop = &jffs2_file_operations;
		inode->i_mapping->a_ops = &jffs2_file_address_operations;
		break;
	case S_IFLNK:
		inode->i_op = &jffs2_symlink_inode_operations;
		break;
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		// Their attribute changes are nodes too.
		inode->i_op = &jffs2_file_inode_operations;
		break;
	}
}

// A new inode with its first raw inode filled in (not yet written).
static inode *jffs2_new_inode(inode *dir_i, int mode, jffs2_raw_inode *ri)
{
	super_block *sb = dir_i->i_sb;
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	jffs2_inode_info_set_up(f);
	f->is_dir = S_ISDIR(mode);
	int ret = jffs2_do_new_inode(c, f, mode, ri);
	if (ret) {
		// Cleared so that the eviction started by iput does not see a cache entry for an inode
		// that was never set up.
		f->inocache = nullptr;
		make_bad_inode(inode);
		iput(inode);
		return (struct inode *)ERR_PTR(ret);
	}
	inode->i_nlink = 1;
	inode->i_ino = ri->ino;
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	// In a setgid directory the new inode takes the directory's group, and a new subdirectory also
	// inherits the bit itself. The mode and owners are copied to ri only after this, so that flash
	// holds the final values.
	if (dir_i->i_mode & S_ISGID) {
		inode->i_gid = dir_i->i_gid;
		if (S_ISDIR(mode))
			inode->i_mode |= S_ISGID;
	}
	ri->mode = inode->i_mode;
	ri->uid = (u16)inode->i_uid;
	ri->gid = (u16)inode->i_gid;
	u32 t = now_secs(sb);
	inode->i_atime.tv_sec = inode->i_mtime.tv_sec = inode->i_ctime.tv_sec = t;
	inode->i_atime.tv_nsec = inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = 0;
	ri->atime = ri->mtime = ri->ctime = t;
	inode->i_blocks = 0;
	inode->i_size = 0;
	// The hash is keyed by inode number, so i_ino must be in place by now. Later jffs2_iget calls
	// for this number then find this inode instead of reading it from flash.
	__insert_inode_hash(inode, inode->i_ino);
	set_ops(inode);
	return inode;
}

// Writes the inode's first node (data: a link target) as its metadata.
static int write_first_node(jffs2_sb_info *c, jffs2_inode_info *f, jffs2_raw_inode *ri, const unsigned char *data,
			    u32 len)
{
	u32 alloclen;
	// Space is reserved before f->sem is taken, as in jffs2_do_setattr and jffs2_write_begin; the
	// opposite order here could deadlock against those paths.
	int ret = jffs2_reserve_space(c, sizeof(*ri) + len, &alloclen, ALLOC_NORMAL);
	if (ret)
		return ret;
	mutex_lock(&f->sem);
	ri->totlen = sizeof(*ri) + len;
	// Covers the first 8 bytes of the header, the length included, so totlen has to be final
	// before this line.
	ri->hdr_crc = jffs2_crc(ri, 8);
	ri->isize = ri->dsize = ri->csize = len;
	ri->compr = JFFS2_COMPR_NONE;
	ri->data_crc = jffs2_crc(data, len);
	// The 60 bytes end just before data_crc and node_crc. The fields ahead of those two must be
	// final here, as a later change would make the node fail its check.
	ri->node_crc = jffs2_crc(ri, 60);
	jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, data, len, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(fn);
	}
	// A link target is data of the metadata node, not a fragment.
	fn->size = 0;
	f->metadata = fn;
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);
	return 0;
}

// A regular file leaves its first node and its name to jffs2_do_create. The other types write
// their node first and add the name last, so a failure in between leaves an inode without a name
// rather than a name without an inode. On success the dentry takes over the inode's reference.
static int jffs2_mknod_common(inode *dir_i, dentry *dentry, int mode, const char *target, inode **out,
			      const u8 *devdata = nullptr, u32 devlen = 0)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
	jffs2_inode_info *dir_f = JFFS2_INODE_INFO(dir_i);
	if (dentry->d_name.len > JFFS2_MAX_NAME_LEN)
		return -ENAMETOOLONG;
	u32 tlen = target ? (u32)strlen(target) : 0;
	if (tlen > JFFS2_MAX_NAME_LEN)
		return -ENAMETOOLONG;
	jffs2_raw_inode ri;
	inode *inode = jffs2_new_inode(dir_i, mode, &ri);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	if (S_ISREG(mode)) {
		int ret = jffs2_do_create(c, dir_f, f, &ri, (const char *)dentry->d_name.name, (int)dentry->d_name.len);
		if (ret) {
			// With both counts at zero, the iput treats the inode as deleted, and no half-made
			// file stays behind.
			f->inocache->pino_nlink = 0;
			clear_nlink(inode);
			iput(inode);
			return ret;
		}
		dir_i->i_mtime = dir_i->i_ctime = inode->i_ctime;
		d_instantiate(dentry, inode);
		*out = inode;
		return 0;
	}
	int ret = devdata ? write_first_node(c, f, &ri, devdata, devlen)
			  : write_first_node(c, f, &ri, (const unsigned char *)target, tlen);
	if (!ret && target) {
		// Room for the terminating zero is needed because jffs2_follow_link and jffs2_do_setattr
		// use the target as a string; the node on flash holds only the tlen bytes.
		f->target = (unsigned char *)kmalloc(tlen + 1, GFP_KERNEL);
		if (!f->target)
			ret = -ENOMEM;
		else
			memcpy(f->target, target, tlen + 1);
		inode->i_size = tlen;
	}
	if (!ret) {
		if (S_ISDIR(mode))
			f->inocache->pino_nlink = dir_f->inocache->ino;
		// Shifting the type bits down by 12 gives the directory entry type: S_IFDIR, 0x4000,
		// becomes 4, which is DT_DIR, and S_IFREG, 0x8000, becomes 8, DT_REG.
		ret = jffs2_do_link(c, dir_f, (u32)inode->i_ino, (u8)((mode & S_IFMT) >> 12),
				    (const char *)dentry->d_name.name, (int)dentry->d_name.len, ri.ctime);
	}
	if (ret) {
		// Nothing links to it: its nodes go when the inode does.
		f->inocache->pino_nlink = 0;
		clear_nlink(inode);
		iput(inode);
		return ret;
	}
	dir_i->i_mtime = dir_i->i_ctime = inode->i_ctime;
	// A new directory is linked by its name and by its own ".", and its ".." adds a link to the
	// parent. jffs2_iget counts the same way when it reads a directory back.
	if (S_ISDIR(mode)) {
		inode->i_nlink = 2;
		inc_nlink(dir_i);
	}
	d_instantiate(dentry, inode);
	*out = inode;
	return 0;
}

// Device nodes carry their number as the data of their only node: two
// bytes while major and minor both fit in one, else the 32-bit encoding.
static int jffs2_mknod(inode *dir_i, dentry *dentry, int mode, dev_t rdev)
{
	u8 dev[4];
	u32 devlen = 0;
	// FIFOs and sockets pass with devlen 0 and so get a node without data; types other than these
	// four are refused.
	if (S_ISBLK(mode) || S_ISCHR(mode)) {
		devlen = encode_dev_data(rdev, dev);
	} else if (!S_ISFIFO(mode) && !S_ISSOCK(mode)) {
		return -EINVAL;
	}
	inode *inode;
	int ret = jffs2_mknod_common(dir_i, dentry, mode, nullptr, &inode, dev, devlen);
	// The inode pointer is set only on success, so it must not be touched when ret is nonzero.
	if (!ret)
		init_special_inode(inode, inode->i_mode, rdev);
	return ret;
}

static int jffs2_create(inode *dir_i, dentry *dentry, int mode, nameidata *)
{
	inode *inode;
	return jffs2_mknod_common(dir_i, dentry, (mode & ~S_IFMT) | S_IFREG, nullptr, &inode);
}

static int jffs2_mkdir(inode *dir_i, dentry *dentry, int mode)
{
	inode *inode;
	return jffs2_mknod_common(dir_i, dentry, (mode & ~S_IFMT) | S_IFDIR, nullptr, &inode);
}

static int jffs2_symlink(inode *dir_i, dentry *dentry, const char *target)
{
	inode *inode;
	// An empty target is refused before an inode is made for it.
	if (!*target)
		return -EINVAL;
	return jffs2_mknod_common(dir_i, dentry, S_IFLNK | S_IRWXUGO, target, &inode);
}

static int jffs2_unlink(inode *dir_i, dentry *dentry)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
	inode *dead = dentry->d_inode;
	int ret = jffs2_do_unlink(c, JFFS2_INODE_INFO(dir_i), (const char *)dentry->d_name.name,
				  (int)dentry->d_name.len, JFFS2_INODE_INFO(dead), now_secs(dir_i->i_sb));
	if (!ret) {
		// Guards against lowering a count that is already zero, which would wrap around.
		if (dead->i_nlink)
			drop_nlink(dead);
		dir_i->i_mtime = dir_i->i_ctime = current_fs_time(dir_i->i_sb);
	}
	return ret;
}

static int jffs2_rmdir(inode *dir_i, dentry *dentry)
{
	jffs2_inode_info *f = JFFS2_INODE_INFO(dentry->d_inode);
	mutex_lock(&f->sem);
	// Deletion entries stay in the list with ino 0, so a non-null list does not mean that the
	// directory is in use; only an entry with an inode number makes it non-empty.
	for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
		if (fd->ino) {
			mutex_unlock(&f->sem);
			return -ENOTEMPTY;
		}
	mutex_unlock(&f->sem);
	int ret = jffs2_unlink(dir_i, dentry);
	if (!ret) {
		// jffs2_unlink lowered the count by one, from 2 to 1 for an empty directory. This removes
		// the link of its own "." as well, and the parent loses the one that came from "..".
		clear_nlink(dentry->d_inode);
		drop_nlink(dir_i);
	}
	return ret;
}

static int jffs2_link(dentry *old_dentry, inode *dir_i, dentry *dentry)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(dir_i->i_sb);
	inode *inode = old_dentry->d_inode;
	// Besides the usual rule, a directory's pino_nlink holds its parent's number, so it has no
	// place for a link count.
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	if (!f->inocache)
		return -EIO;
	int ret = jffs2_do_link(c, JFFS2_INODE_INFO(dir_i), (u32)inode->i_ino, (u8)((inode->i_mode & S_IFMT) >> 12),
				(const char *)dentry->d_name.name, (int)dentry->d_name.len, now_secs(dir_i->i_sb));
	if (ret)
		return ret;
	mutex_lock(&f->sem);
	// Raised only once the new entry is written, so that a failed jffs2_do_link leaves the count
	// matching the names on flash.
	f->inocache->pino_nlink++;
	mutex_unlock(&f->sem);
	inc_nlink(inode);
	// d_instantiate hands a reference to the new dentry, and the one already held belongs to the
	// old dentry.
	atomic_inc(&inode->i_count);
	d_instantiate(dentry, inode);
	dir_i->i_mtime = dir_i->i_ctime = current_fs_time(dir_i->i_sb);
	return 0;
}

// The new name is written before the old one goes, so a power cut leaves
// at least one of them.
static int jffs2_rename(inode *old_dir_i, dentry *old_dentry, inode *new_dir_i, dentry *new_dentry)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(old_dir_i->i_sb);
	inode *inode = old_dentry->d_inode;
	struct inode *victim = new_dentry->d_inode;
	// An existing directory may be replaced only while it has no live entries. This is checked
	// before anything is written, so a refusal leaves both names as they were.
	if (victim && S_ISDIR(victim->i_mode)) {
		jffs2_inode_info *vf = JFFS2_INODE_INFO(victim);
		bool empty = true;
		mutex_lock(&vf->sem);
		for (jffs2_full_dirent *fd = vf->dents; fd && empty; fd = fd->next)
			empty = !fd->ino;
		mutex_unlock(&vf->sem);
		if (!empty)
			return -ENOTEMPTY;
	}
	u32 t = now_secs(old_dir_i->i_sb);
	int ret = jffs2_do_link(c, JFFS2_INODE_INFO(new_dir_i), (u32)inode->i_ino, (u8)((inode->i_mode & S_IFMT) >> 12),
				(const char *)new_dentry->d_name.name, (int)new_dentry->d_name.len, t);
	if (ret)
		return ret;
	if (victim) {
		// Its entry was just replaced; only the link count is left to drop.
		jffs2_inode_info *vf = JFFS2_INODE_INFO(victim);
		mutex_lock(&vf->sem);
		if (S_ISDIR(victim->i_mode)) {
			vf->inocache->pino_nlink = 0;
			clear_nlink(victim);
			drop_nlink(new_dir_i);
		} else {
			if (vf->inocache->pino_nlink)
				vf->inocache->pino_nlink--;
			drop_nlink(victim);
		}
		mutex_unlock(&vf->sem);
	}
	// Between the two flash writes a file has two names, so its count goes from 1 to 2 here and
	// back to 1 after the old name is gone. A directory has its new parent's number stored
	// instead.
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	if (S_ISDIR(inode->i_mode))
		f->inocache->pino_nlink = JFFS2_INODE_INFO(new_dir_i)->inocache->ino;
	else
		f->inocache->pino_nlink++;
	// The null inode argument marks the difference from jffs2_unlink: only the old name goes,
	// while the inode lives on under the new one.
	ret = jffs2_do_unlink(c, JFFS2_INODE_INFO(old_dir_i), (const char *)old_dentry->d_name.name,
			      (int)old_dentry->d_name.len, nullptr, t);
	if (ret) {
		// Both names stay: the new one counts as a link of its own (its
		// pino_nlink was raised above), and the VFS is told so.
		mutex_lock(&f->sem);
		inc_nlink(inode);
		mutex_unlock(&f->sem);
		printk(KERN_NOTICE "jffs2_rename(): Link succeeded, unlink failed (err %d). You now have a hard link\n",
		       ret);
		// If the new name had no inode before, its dentry is attached now and needs a reference of
		// its own.
		if (!new_dentry->d_inode) {
			atomic_inc(&inode->i_count);
			d_instantiate(new_dentry, inode);
		}
		new_dir_i->i_mtime = new_dir_i->i_ctime = current_fs_time(new_dir_i->i_sb);
		return ret;
	}
	if (!S_ISDIR(inode->i_mode) && f->inocache->pino_nlink)
		f->inocache->pino_nlink--;
	// A directory's ".." moves its link from the old parent to the new one; within one parent
	// nothing changes. If it replaced an empty directory elsewhere, the new parent lost one link
	// for the victim and gains one here, so its count ends as it began.
	if (S_ISDIR(inode->i_mode) && old_dir_i != new_dir_i) {
		drop_nlink(old_dir_i);
		inc_nlink(new_dir_i);
	}
	old_dir_i->i_mtime = old_dir_i->i_ctime = new_dir_i->i_mtime = new_dir_i->i_ctime =
		current_fs_time(old_dir_i->i_sb);
	return 0;
}

// Attributes and size changes are one new metadata node.
static int jffs2_do_setattr(inode *inode, iattr *iattr)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	unsigned int ivalid = iattr->ia_valid;
	if (S_ISLNK(inode->i_mode) && (ivalid & ATTR_SIZE))
		return -EINVAL;
	u32 alloclen;
	// The new node replaces the metadata node, so it carries its data: a
	// link's target, a device's number.
	u8 dev[4];
	const unsigned char *mdata = nullptr;
	u32 mdatalen = 0;
	if (S_ISLNK(inode->i_mode) && f->target) {
		// The string is stored without its terminating zero, just as write_first_node stored it.
		mdata = f->target;
		mdatalen = (u32)strlen((const char *)f->target);
	} else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
		mdatalen = encode_dev_data(inode->i_rdev, dev);
		mdata = dev;
	}
	// Room for the header and the carried data, reserved before f->sem for the same lock order as
	// in write_first_node.
	int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen, ALLOC_NORMAL);
	if (ret)
		return ret;
	mutex_lock(&f->sem);
	jffs2_raw_inode ri = {};
	ri.magic = JFFS2_MAGIC_BITMASK;
	ri.nodetype = JFFS2_NODETYPE_INODE;
	ri.totlen = sizeof(ri) + mdatalen;
	ri.hdr_crc = jffs2_crc(&ri, 8);
	ri.ino = (u32)inode->i_ino;
	// Raised under f->sem, so two writers of one inode cannot use the same version. The higher
	// version is what makes this node win over older ones when the inode is read back.
	ri.version = ++f->highest_version;
	ri.uid = (u16)((ivalid & ATTR_UID) ? iattr->ia_uid : inode->i_uid);
	ri.gid = (u16)((ivalid & ATTR_GID) ? iattr->ia_gid : inode->i_gid);
	// The type bits come from the inode whatever the caller passed, so a mode change cannot turn
	// one file type into another.
	ri.mode = (ivalid & ATTR_MODE) ? ((inode->i_mode & S_IFMT) | (iattr->ia_mode & ~S_IFMT)) : inode->i_mode;
	ri.isize = (u32)((ivalid & ATTR_SIZE) ? iattr->ia_size : inode->i_size);
	ri.atime = (u32)((ivalid & ATTR_ATIME) ? iattr->ia_atime.tv_sec : inode->i_atime.tv_sec);
	ri.mtime = (u32)((ivalid & ATTR_MTIME) ? iattr->ia_mtime.tv_sec : inode->i_mtime.tv_sec);
	ri.ctime = (u32)((ivalid & ATTR_CTIME) ? iattr->ia_ctime.tv_sec : inode->i_ctime.tv_sec);
	ri.offset = 0;
	ri.csize = ri.dsize = mdatalen;
	ri.compr = JFFS2_COMPR_NONE;
	// Growing a file: the new bytes are a hole node.
	if ((ivalid & ATTR_SIZE) && iattr->ia_size > inode->i_size) {
		// Growing from 1000 to 5000 bytes gives offset 1000, dsize 4000 and csize 0: the hole
		// takes up a header on flash and no data.
		ri.compr = JFFS2_COMPR_ZERO;
		ri.dsize = (u32)(iattr->ia_size - inode->i_size);
		ri.offset = (u32)inode->i_size;
	}
	ri.data_crc = jffs2_crc(mdata, mdatalen);
	ri.node_crc = jffs2_crc(&ri, 60);
	jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(fn);
	}
	// The inode changes only after the node is written, so a failed write leaves its attributes
	// alone. The values come from ri rather than from iattr, so that memory agrees with flash even
	// where a node field is narrower. i_size is still the old size at this point, and the
	// comparisons below depend on that.
	inode->i_atime.tv_sec = ri.atime;
	inode->i_mtime.tv_sec = ri.mtime;
	inode->i_ctime.tv_sec = ri.ctime;
	inode->i_mode = ri.mode;
	inode->i_uid = ri.uid;
	inode->i_gid = ri.gid;
	jffs2_full_dnode *old_metadata = f->metadata;
	if ((ivalid & ATTR_SIZE) && inode->i_size > iattr->ia_size)
		jffs2_truncate_fragtree(c, f, (u32)iattr->ia_size);
	if ((ivalid & ATTR_SIZE) && inode->i_size < iattr->ia_size) {
		// The hole node is data and carries the attributes from now on:
		// the old metadata node is superseded, as when writing past the end.
		ret = jffs2_add_full_dnode_to_inode(c, f, fn);
		if (ret) {
			jffs2_mark_node_obsolete(c, fn->raw);
			kfree(fn);
			// The old metadata node stays in use, as f->metadata still points at it, so it must
			// not be retired below.
			old_metadata = nullptr;
		} else {
			f->metadata = nullptr;
		}
	} else {
		fn->size = 0;
		f->metadata = fn;
	}
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);
	// The old node is retired only after its replacement has been written and the in-memory
	// pointer has moved on, so there is no moment at which the attributes exist nowhere.
	if (old_metadata) {
		jffs2_mark_node_obsolete(c, old_metadata->raw);
		kfree(old_metadata);
	}
	if (ivalid & ATTR_SIZE) {
		// Runs with f->sem released: jffs2_readpage takes that sem while its page is locked, and
		// vmtruncate waits for page locks, so holding the sem here could deadlock.
		int r = vmtruncate(inode, iattr->ia_size);
		if (r && !ret)
			ret = r;
		// Counts 512-byte units, rounded up: 5000 bytes give 10.
		inode->i_blocks = (inode->i_size + 511) >> 9;
	}
	return ret;
}

// Attributes changed behind the file system's back reach flash as a
// fresh metadata node taken from the inode itself.
static void jffs2_dirty_inode(inode *inode)
{
	// Without this bit nothing changed that needs a node of its own, so flash is spared a write.
	if (!(inode_state_snapshot(inode) & I_DIRTY_DATASYNC))
		return;
	iattr ia = {};
	// ATTR_SIZE is left out, so jffs2_do_setattr neither truncates nor adds a hole here. Its
	// permission check lies in jffs2_setattr and is not passed through, since these values are
	// already in the inode.
	ia.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	ia.ia_mode = inode->i_mode;
	ia.ia_uid = inode->i_uid;
	ia.ia_gid = inode->i_gid;
	ia.ia_atime = inode->i_atime;
	ia.ia_mtime = inode->i_mtime;
	ia.ia_ctime = inode->i_ctime;
	if (jffs2_do_setattr(inode, &ia))
		printk(KERN_WARNING "JFFS2: attributes of ino #%lu not written\n", (unsigned long)inode->i_ino);
}

static int jffs2_setattr(dentry *dentry, iattr *iattr)
{
	int ret = inode_change_ok(dentry->d_inode, iattr);
	if (ret)
		return ret;
	return jffs2_do_setattr(dentry->d_inode, iattr);
}

static int jffs2_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep,
			     void **)
{
	inode *inode = mapping->host;
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	u32 pageofs = (u32)(index << PAGE_SHIFT);
	// Offsets and sizes in a node are 32 bits wide; jffs2_fill_super sets s_maxbytes to match.
	if (pos > 0xFFFFFFFFLL)
		return -EFBIG;
	page *pg = grab_cache_page_write_begin(mapping, index, flags);
	if (!pg)
		return -ENOMEM;
	*pagep = pg;
	int ret = 0;
	// With 4 KiB pages, a write at 10000 in a file of 1000 bytes falls in page 2, which starts at
	// 8192. The hole node then has offset 1000 and dsize 7192, and i_size becomes 8192 before any
	// of the new data is written. A write that starts in the page holding the end of the file
	// needs no such node.
	if (pageofs > inode->i_size) {
		// A hole up to the start of this page.
		u32 alloclen;
		ret = jffs2_reserve_space(c, sizeof(jffs2_raw_inode), &alloclen, ALLOC_NORMAL);
		if (ret)
			goto out_page;
		mutex_lock(&f->sem);
		jffs2_raw_inode ri = {};
		ri.magic = JFFS2_MAGIC_BITMASK;
		ri.nodetype = JFFS2_NODETYPE_INODE;
		ri.totlen = sizeof(ri);
		ri.hdr_crc = jffs2_crc(&ri, 8);
		ri.ino = f->inocache->ino;
		ri.version = ++f->highest_version;
		ri.mode = inode->i_mode;
		ri.uid = (u16)inode->i_uid;
		ri.gid = (u16)inode->i_gid;
		ri.isize = pageofs;
		ri.atime = ri.ctime = ri.mtime = now_secs(inode->i_sb);
		ri.offset = (u32)inode->i_size;
		ri.dsize = pageofs - (u32)inode->i_size;
		ri.csize = 0;
		ri.compr = JFFS2_COMPR_ZERO;
		ri.node_crc = jffs2_crc(&ri, 60);
		ri.data_crc = 0;
		jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_NORMAL);
		if (IS_ERR(fn)) {
			ret = (int)PTR_ERR(fn);
			jffs2_complete_reservation(c);
			mutex_unlock(&f->sem);
			goto out_page;
		}
		ret = jffs2_add_full_dnode_to_inode(c, f, fn);
		if (f->metadata) {
			jffs2_mark_node_obsolete(c, f->metadata->raw);
			kfree(f->metadata);
			f->metadata = nullptr;
		}
		if (ret) {
			jffs2_mark_node_obsolete(c, fn->raw);
			kfree(fn);
			jffs2_complete_reservation(c);
			mutex_unlock(&f->sem);
			goto out_page;
		}
		// i_size is raised under f->sem, and only after the hole is part of the inode, so the size
		// does not cover a range that the fragments do not describe.
		jffs2_complete_reservation(c);
		inode->i_size = pageofs;
		mutex_unlock(&f->sem);
	}
	// The page is read in full even if it is about to be overwritten, because jffs2_write_end may
	// write bytes around the copied range and insists on an up-to-date page.
	if (!PageUptodate(pg)) {
		mutex_lock(&f->sem);
		ret = jffs2_do_readpage_nolock(f, inode, pg);
		mutex_unlock(&f->sem);
		if (ret)
			goto out_page;
	}
	// The page goes back locked and with a reference held; jffs2_write_end releases both. The
	// error path below does the same for a failed start.
	return 0;
out_page:
	unlock_page(pg);
	page_cache_release(pg);
	return ret;
}

static int jffs2_write_end(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied, page *pg, void *)
{
	inode *inode = mapping->host;
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	BUG_ON(!PageUptodate(pg));
	u32 start = (u32)(pos & (PAGE_SIZE - 1));
	u32 end = start + copied;
	// A write that reaches the end of the page writes the whole page again, so that one full page
	// can replace its smaller pieces. Otherwise the start is only rounded down to a multiple of 4:
	// start 1001 with 100 bytes copied writes 101 bytes from 1000.
	u32 aligned_start = end == PAGE_SIZE ? 0 : start & ~3u;
	jffs2_raw_inode ri = {};
	ri.ino = (u32)inode->i_ino;
	ri.mode = inode->i_mode;
	ri.uid = (u16)inode->i_uid;
	ri.gid = (u16)inode->i_gid;
	ri.isize = (u32)inode->i_size;
	ri.atime = ri.ctime = ri.mtime = now_secs(inode->i_sb);
	u32 writtenlen = 0;
	int ret = jffs2_write_inode_range(c, f, &ri, (const unsigned char *)page_address(pg) + aligned_start,
					  (u32)(pg->index << PAGE_SHIFT) + aligned_start, end - aligned_start,
					  &writtenlen);
	if (ret)
		SetPageError(pg);
	// The extra bytes in front were not the caller's, so they are taken off: 101 written with 1
	// below gives 100. If the write stopped within those extra bytes, the caller's count is 0.
	u32 below = start - aligned_start;
	writtenlen = writtenlen > below ? writtenlen - below : 0;
	// The size follows what was really written, not what was copied, so after a partial write the
	// file ends at its last stored byte.
	if (writtenlen && (u64)pos + writtenlen > (u64)inode->i_size) {
		inode->i_size = pos + writtenlen;
		inode->i_blocks = (inode->i_size + 511) >> 9;
		inode->i_ctime.tv_sec = inode->i_mtime.tv_sec = ri.ctime;
	}
	// Part of the copied data did not reach flash, so the page no longer matches the file;
	// clearing the flag makes the next use read it again.
	if (start + writtenlen < end) {
		SetPageError(pg);
		ClearPageUptodate(pg);
	}
	unlock_page(pg);
	page_cache_release(pg);
	// Progress takes precedence over the error: a partial write returns its length, and the error
	// code appears only when none of the caller's bytes were written.
	return writtenlen ? (int)writtenlen : ret;
}

// Nodes of the file still in the write buffer reach flash.
static int jffs2_fsync(file *, dentry *dentry, int)
{
	inode *inode = dentry->d_inode;
	return jffs2_flush_wbuf_gc(JFFS2_SB_INFO(inode->i_sb), (u32)inode->i_ino);
}

// No command of its own: every ioctl is unknown here.
static long jffs2_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }

constinit const file_operations jffs2_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = jffs2_readdir,
	.unlocked_ioctl = jffs2_ioctl,
	.fsync = jffs2_fsync,
};

constinit const inode_operations jffs2_dir_inode_operations = {
	.create = jffs2_create,
	.lookup = jffs2_lookup,
	.link = jffs2_link,
	.unlink = jffs2_unlink,
	.symlink = jffs2_symlink,
	.mkdir = jffs2_mkdir,
	.rmdir = jffs2_rmdir,
	.mknod = jffs2_mknod,
	.rename = jffs2_rename,
	.setattr = jffs2_setattr,
};

// Fills one whole page and records the outcome in its flags. The caller holds f->sem and the page
// lock; "nolock" means that the page is still locked on return, which jffs2_write_begin relies on.
static int jffs2_do_readpage_nolock(jffs2_inode_info *f, inode *inode, page *pg)
{
	jffs2_sb_info *c = JFFS2_SB_INFO(inode->i_sb);
	BUG_ON(!PageLocked(pg));
	unsigned char *buf = (unsigned char *)page_address(pg);
	int ret = jffs2_read_inode_range(c, f, buf, (u32)(pg->index << PAGE_SHIFT), PAGE_SIZE);
	if (ret) {
		ClearPageUptodate(pg);
		SetPageError(pg);
	} else {
		SetPageUptodate(pg);
		ClearPageError(pg);
	}
	return ret;
}

static int jffs2_do_readpage_unlock(jffs2_inode_info *f, inode *inode, page *pg) __requires(f->sem)
{
	int ret = jffs2_do_readpage_nolock(f, inode, pg);
	unlock_page(pg);
	return ret;
}

// Entered with the page locked. The helper unlocks it on failure as well, because whoever waits
// for the page learns the result from its flags.
static int jffs2_readpage(file *, page *pg)
{
	jffs2_inode_info *f = JFFS2_INODE_INFO(pg->mapping->host);
	mutex_lock(&f->sem);
	int ret = jffs2_do_readpage_unlock(f, pg->mapping->host, pg);
	mutex_unlock(&f->sem);
	return ret;
}

// There is no writepage: jffs2_write_end hands data to the node layer before it returns and does
// not leave the page dirty. That is also why the file operations map files with
// generic_file_readonly_mmap, as changes made through a shared mapping would have no way to flash.
constinit const address_space_operations jffs2_file_address_operations = {
	.readpage = jffs2_readpage,
	.write_begin = jffs2_write_begin,
	.write_end = jffs2_write_end,
};

constinit const file_operations jffs2_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write,
	.unlocked_ioctl = jffs2_ioctl,
	.mmap = generic_file_readonly_mmap,
	.open = generic_file_open,
	.fsync = jffs2_fsync,
	.splice_read = generic_file_splice_read,
};

// Special files share this table through set_ops, so an operation added here would apply to them
// too.
constinit const inode_operations jffs2_file_inode_operations = {
	.setattr = jffs2_setattr,
};

static void *jffs2_follow_link(dentry *dentry, nameidata *nd)
{
	jffs2_inode_info *f = JFFS2_INODE_INFO(dentry->d_inode);
	if (!f->target) {
		printk(KERN_ERR "jffs2_follow_link(): can't find symlink target\n");
		// The error goes in as the link text: the walk and readlink
		// report it and keep their own references to let go of.
		nd_set_link(nd, (char *)ERR_PTR(-EIO));
		return nullptr;
	}
	// The link text is lent from the inode, not copied, so there is nothing to release afterwards
	// and no cookie to return.
	nd_set_link(nd, (char *)f->target);
	return nullptr;
}

constinit const inode_operations jffs2_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = jffs2_follow_link,
	.setattr = jffs2_setattr,
};

// Fills an inode iget_locked just made (I_NEW, reached by nobody else).
static inode *jffs2_iget(super_block *sb, unsigned long ino)
{
	inode *inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// An inode already in memory is returned as it is. Only the caller that finds I_NEW fills it
	// in, while others asking for the same number wait until unlock_new_inode.
	if (!(inode_state_snapshot(inode) & I_NEW))
		return inode;
	jffs2_inode_info *f = JFFS2_INODE_INFO(inode);
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	jffs2_inode_info_set_up(f);
	f->inocache = nullptr;
	f->is_dir = 0;
	jffs2_raw_inode latest;
	mutex_lock(&f->sem);
	int ret = jffs2_do_read_inode(c, f, (u32)inode->i_ino, &latest);
	if (ret) {
		// The sem is released first because iget_failed drops the reference, and the eviction that
		// follows takes f->sem in jffs2_clear_inode.
		mutex_unlock(&f->sem);
		iget_failed(inode);
		return (struct inode *)ERR_PTR(ret);
	}
	inode->i_mode = latest.mode;
	inode->i_uid = latest.uid;
	inode->i_gid = latest.gid;
	inode->i_size = latest.isize;
	inode->i_atime.tv_sec = latest.atime;
	inode->i_mtime.tv_sec = latest.mtime;
	inode->i_ctime.tv_sec = latest.ctime;
	inode->i_atime.tv_nsec = inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = 0;
	// Right for files only. In a directory this field holds the parent's number, so the S_IFDIR
	// case below replaces the count.
	inode->i_nlink = f->inocache->pino_nlink;
	inode->i_blocks = (inode->i_size + 511) >> 9;
	set_ops(inode);
	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		break;
	case S_IFDIR: {
		f->is_dir = 1;
		// A directory's links: itself, its name, and each subdirectory's "..".
		inode->i_nlink = 2;
		// A deleted subdirectory stays in the list with ino 0 and is not counted. With three live
		// subdirectories the count becomes 2 + 3 = 5.
		for (jffs2_full_dirent *fd = f->dents; fd; fd = fd->next)
			if (fd->type == DT_DIR && fd->ino)
				inc_nlink(inode);
		if (inode->i_ino == 1)
			inc_nlink(inode);
		break;
	}
	case S_IFREG:	/* its cache starts empty: clear_inode saw it so */
		break;
	case S_IFBLK:
	case S_IFCHR: {
		// The device number is the metadata node's data: 2 or 4 bytes.
		u32 len = f->metadata ? f->metadata->size : 0;
		// A missing metadata node shows up as length 0 and is refused here too, so f->metadata is
		// not null in the read below.
		if (len != 2 && len != 4) {
			printk(KERN_NOTICE "Device node has strange size %d\n", (int)len);
			ret = -EIO;
			break;
		}
		u8 raw[4] = {};
		ret = jffs2_read_dnode(c, f, f->metadata, raw, 0, (int)len);
		if (ret) {
			printk(KERN_NOTICE "Read device numbers for inode %lu failed\n", (unsigned long)inode->i_ino);
			break;
		}
		// Reverses encode_dev_data: the bytes 01 08 become 0x0801 again before decoding, and the
		// length selects the matching decoder.
		dev_t rdev = len == 2 ? old_decode_dev((u16)(raw[0] | raw[1] << 8))
				      : new_decode_dev((u32)(raw[0] | raw[1] << 8 | raw[2] << 16 | raw[3] << 24));
		init_special_inode(inode, inode->i_mode, rdev);
		break;
	}
	case S_IFSOCK:
	case S_IFIFO:
		init_special_inode(inode, inode->i_mode, 0);
		break;
	default:
		printk(KERN_WARNING "jffs2_read_inode(): Bogus imode %o for ino %lu\n", inode->i_mode,
		       (unsigned long)inode->i_ino);
	}
	mutex_unlock(&f->sem);
	if (ret) {
		iget_failed(inode);
		return (struct inode *)ERR_PTR(ret);
	}
	// The inode becomes visible to waiting callers only now, with its attributes and operations
	// complete.
	unlock_new_inode(inode);
	return inode;
}

// File handles: an inode number is all a handle needs here.
static inode *jffs2_nfs_get_inode(super_block *sb, u64 ino, u32) { return jffs2_iget(sb, (unsigned long)ino); }

static dentry *jffs2_fh_to_dentry(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, (u32 *)fid, fh_len, fh_type, jffs2_nfs_get_inode);
}

static dentry *jffs2_fh_to_parent(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, (u32 *)fid, fh_len, fh_type, jffs2_nfs_get_inode);
}

// A directory keeps its parent's number where files keep their link count.
static dentry *jffs2_get_parent(dentry *child)
{
	inode *dir = child->d_inode;
	if (!dir || !S_ISDIR(dir->i_mode))
		return (dentry *)ERR_PTR(-ENOTDIR);
	jffs2_inode_info *f = JFFS2_INODE_INFO(dir);
	u32 pino = f->inocache->pino_nlink;
	printk(KERN_DEBUG "[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", jffs2_pid(), __func__,
	       f->inocache->ino, pino);
	// d_obtain_alias accepts an error pointer and passes the error on, so the result of jffs2_iget
	// goes in unchecked.
	return d_obtain_alias(jffs2_iget(dir->i_sb, pino));
}

static constinit const export_ops jffs2_export_ops = {
	.fh_to_dentry = jffs2_fh_to_dentry,
	.fh_to_parent = jffs2_fh_to_parent,
	.get_parent = jffs2_get_parent,
};

// The device's write buffer, then the scan and build of the medium.
static int jffs2_do_fill_super(jffs2_sb_info *c)
{
	int ret = jffs2_flash_setup(c);
	if (ret)
		return ret;
	// At least five whole blocks are required: with 64 KiB blocks a device below 320 KiB is
	// refused. The test for zero comes first because the message divides by the block size.
	if (!c->sector_size || c->flash_size < 5 * c->sector_size) {
		printk(KERN_ERR "jffs2: Too few erase blocks (%d)\n", c->sector_size ? c->flash_size / c->sector_size : 0);
		jffs2_flash_cleanup(c);
		return -EINVAL;
	}
	// From here a failure undoes jffs2_flash_setup as well, so on error jffs2_fill_super has only
	// the structure itself left to free.
	ret = jffs2_do_mount_fs(c);
	if (ret)
		jffs2_flash_cleanup(c);
	return ret;
}

static int jffs2_fill_super(super_block *sb, void *, int)
{
	jffs2_sb_info *c = (jffs2_sb_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	c->mtd = sb->s_mtd;
	c->os_priv = sb;
	// A device that cannot be written forces a read-only mount, and the flag is copied to the
	// super block so that the VFS refuses writes too.
	c->mount_ro = (sb->s_flags & MS_RDONLY) || !(c->mtd->flags & MTD_WRITEABLE);
	if (c->mount_ro)
		sb->s_flags |= MS_RDONLY;
	c->flash_size = (u32)c->mtd->size;
	c->sector_size = c->mtd->erasesize;
	// A tail shorter than a block belongs to no block: counted as space,
	// it would be free space nothing can ever write.
	if (c->sector_size && c->flash_size % c->sector_size) {
		// With 128 KiB blocks, a device of 1000 KiB is cut to 896 KiB, which is 7 whole blocks.
		c->flash_size -= c->flash_size % c->sector_size;
		printk(KERN_INFO "jffs2: Flash size not aligned to erasesize, reducing to %dKiB\n", c->flash_size / 1024);
	}
	c->cleanmarker_size = sizeof(jffs2_unknown_node);
	// The locks and the wait queue must be ready before jffs2_do_fill_super, since the scan and
	// whatever it calls may use them.
	mutex_init(&c->alloc_sem);
	mutex_init(&c->erase_free_sem);
	spin_lock_init(&c->erase_completion_lock);
	spin_lock_init(&c->inocache_lock);
	init_waitqueue_head(&c->inocache_wq);
	sb->s_fs_info = c;
	int ret = jffs2_do_fill_super(c);
	if (ret) {
		kfree(c);
		// Cleared on failure because jffs2_kill_sb frees whatever it finds here, and the structure
		// is already gone.
		sb->s_fs_info = nullptr;
		return ret;
	}
	// Must be set before the root is read, because jffs2_iget allocates its inode through these
	// operations.
	sb->s_op = &jffs2_super_operations;
	sb->s_export_op = &jffs2_export_ops;
	sb->s_magic = JFFS2_SUPER_MAGIC;
	// Reading never writes: no access times go to flash.
	sb->s_flags |= MS_NOATIME;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_maxbytes = 0xFFFFFFFF;
	inode *root_i = jffs2_iget(sb, 1);
	if (IS_ERR(root_i)) {
		ret = (int)PTR_ERR(root_i);
		goto fail;
	}
	sb->s_root = d_alloc_root(root_i);
	if (!sb->s_root) {
		iput(root_i);
		ret = -ENOMEM;
		goto fail;
	}
	// The collector starts last: it fetches inodes through jffs2_iget, which needs the operations
	// and the finished mount.
	if (!c->mount_ro) {
		ret = jffs2_start_garbage_collect_thread(c);
		if (ret < 0) {
			// Dropping the root dentry also drops its inode. With s_root null, the generic
			// shutdown does not call jffs2_put_super for a mount that is torn down right below.
			dput(sb->s_root);
			sb->s_root = nullptr;
			goto fail;
		}
	}
	return 0;
fail:
	jffs2_free_mount(c);
	jffs2_flash_cleanup(c);
	kfree(c);
	sb->s_fs_info = nullptr;
	return ret;
}

static int jffs2_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_mtd(fs_type, flags, dev_name, data, jffs2_fill_super, mnt);
}

// The collector reads and releases inodes of its own: it stops before the
// VFS walks the super block's inodes to evict them, which it does with the
// inode lock dropped now and then, so the list must stay still.
static void jffs2_kill_sb(super_block *sb)
{
	// Fetched up front because jffs2_put_super, called from kill_mtd_super, clears s_fs_info while
	// the structure must outlive that call. After a failed mount the pointer is null, and both the
	// stop and the kfree do nothing.
	jffs2_sb_info *c = JFFS2_SB_INFO(sb);
	if (c && !(sb->s_flags & MS_RDONLY))
		jffs2_stop_garbage_collect_thread(c);
	kill_mtd_super(sb);
	kfree(c);
}

static fs_type jffs2_fs_type = {
	.name = "jffs2",
	.get_sb = jffs2_get_sb,
	.kill_sb = jffs2_kill_sb,
};

extern "C" int init_jffs2_fs(void)
{
	printk(KERN_INFO "JFFS2 version 2.2. (NAND) compressors zlib and rtime, rubin read only\n");
	// Holds the combined structure, and jffs2_i_init_once prepares each object when the slab makes
	// it.
	jffs2_inode_cachep = kmem_cache_create("jffs2_i", sizeof(jffs2_vfs_inode), 0, SLAB_RECLAIM_ACCOUNT,
					       jffs2_i_init_once);
	if (!jffs2_inode_cachep) {
		printk(KERN_ERR "JFFS2 error: Failed to initialise inode cache\n");
		return -ENOMEM;
	}
	int ret = jffs2_compressors_init();
	if (ret) {
		printk(KERN_ERR "JFFS2 error: Failed to initialise compressors\n");
		goto out_cache;
	}
	// Registration comes last because a mount can arrive as soon as it succeeds, and mounting
	// needs both the inode cache and the compressors. The labels below undo the steps in reverse
	// order.
	ret = register_filesystem(&jffs2_fs_type);
	if (ret) {
		printk(KERN_ERR "JFFS2 error: Failed to register filesystem\n");
		goto out_compr;
	}
	return 0;
out_compr:
	jffs2_compressors_exit();
out_cache:
	kmem_cache_destroy(jffs2_inode_cachep);
	return ret;
}
module_init(init_jffs2_fs);
