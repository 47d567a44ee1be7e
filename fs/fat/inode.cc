// FAT inodes: built from directory entries, found by the entry's
// position, written back into it; the block map and page-cache hooks.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/aio.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"
#include "vorix/uio.h"
#include "vorix/writeback.h"

// Builds in-memory inodes from FAT directory entries, maps file blocks to device blocks, and
// writes inode changes back into the entries. fat_build_inode reuses a live inode found by entry
// position through fat_iget, or fills and hashes a new one. The page-cache and direct I/O hooks
// map through fat_get_block, which can add a cluster when a write reaches the end of the allocated
// size mmu_private. inode_hash_lock covers both the position hash and i_pos, which lets write-back
// notice that an entry has moved. fat_init_inodecache has to succeed before any inode is
// allocated.
static int fat_add_cluster(inode *inode)
{
	int err, cluster;

	err = fat_alloc_clusters(inode, &cluster, 1);
	if (err)
		return err;
	err = fat_chain_add(inode, cluster, 1);
	if (err)
		(void)fat_free_clusters(inode, cluster);
	return err;
}

// Maps iblock and lowers *max_blocks to the run that can be used from there. Without create, an
// unmapped block returns 0 and leaves bh_result unmapped, so callers must test the buffer and not
// only the result.
static inline int __fat_get_block(inode *inode, sector_t iblock, unsigned long *max_blocks, buffer_head *bh_result,
				  int create)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	unsigned long mapped_blocks;
	sector_t phys;
	int err, offset;

	err = fat_bmap(inode, iblock, &phys, &mapped_blocks, create);
	if (err)
		return err;
	if (phys) {
		map_bh(bh_result, sb->s_bdev, phys);
		*max_blocks = *max_blocks < mapped_blocks ? *max_blocks : mapped_blocks;
		return 0;
	}
	if (!create)
		return 0;

	// Files have no holes: only the block after the allocated size.
	if (iblock != (sector_t)(MSDOS_I(inode)->mmu_private >> sb->s_blocksize_bits)) {
		fat_fs_error(sb, "corrupted file size (i_pos %lld, %lld)", (long long)MSDOS_I(inode)->i_pos,
			     (long long)MSDOS_I(inode)->mmu_private);
		return -EIO;
	}

	// With 8 blocks per cluster, block 16 has offset 0 and needs a new cluster, while block 19 has
	// offset 3, lies in a cluster already allocated and leaves 5 blocks.
	offset = (int)((unsigned long)iblock & (sbi->sec_per_clus - 1));
	if (!offset) {
		// A cluster boundary: one more cluster.
		err = fat_add_cluster(inode);
		if (err)
			return err;
	}
	// The blocks up to the end of this cluster.
	mapped_blocks = sbi->sec_per_clus - offset;
	*max_blocks = *max_blocks < mapped_blocks ? *max_blocks : mapped_blocks;
	// Advances by the blocks handed out, so the next block to be added is the one right after
	// them, as the check above demands.
	MSDOS_I(inode)->mmu_private += *max_blocks << sb->s_blocksize_bits;

	err = fat_bmap(inode, iblock, &phys, &mapped_blocks, create);
	if (err)
		return err;
	// The blocks just added must now be found, in a run of exactly the computed length; otherwise
	// the chain and the accounting disagree.
	BUG_ON(!phys);
	BUG_ON(*max_blocks != mapped_blocks);
	// Tells the caller that the disk content is stale, so parts it does not write must be zeroed
	// and not read in.
	set_buffer_new(bh_result);
	map_bh(bh_result, sb->s_bdev, phys);
	return 0;
}

static int fat_get_block(inode *inode, sector_t iblock, buffer_head *bh_result, int create)
{
	super_block *sb = inode->i_sb;
	// b_size carries the wanted length in and the mapped length out. With 512-byte blocks, 4096
	// asks for 8 blocks; if 5 are mapped, 2560 is returned.
	unsigned long max_blocks = bh_result->b_size >> inode->i_blkbits;
	int err = __fat_get_block(inode, iblock, &max_blocks, bh_result, create);
	if (err)
		return err;
	bh_result->b_size = max_blocks << sb->s_blocksize_bits;
	return 0;
}

static int fat_writepage(page *page, writeback_control *wbc) { return block_write_full_page(page, fat_get_block, wbc); }

static int fat_writepages(address_space *mapping, writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, fat_get_block);
}

static int fat_readpage(file *, page *page) { return mpage_readpage(page, fat_get_block); }

static int fat_readpages(file *, address_space *mapping, list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, fat_get_block);
}

static int fat_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			   page **pagep, void **fsdata)
{
	*pagep = nullptr;
	// Given mmu_private, the helper zero-fills from there up to pos, so blocks are added in order
	// and __fat_get_block does not meet a gap.
	return cont_write_begin(file, mapping, pos, len, flags, pagep, fsdata, fat_get_block,
				&MSDOS_I(mapping->host)->mmu_private);
}

static int fat_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			 page *pagep, void *fsdata)
{
	inode *inode = mapping->host;
	int err = generic_write_end(file, mapping, pos, len, copied, pagep, fsdata);
	// The first successful write while the archive bit is clear sets it and stamps the times; once
	// it is set, later writes skip this step.
	if (!(err < 0) && !(MSDOS_I(inode)->i_attrs & ATTR_ARCH)) {
		inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
		inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = 0;
		MSDOS_I(inode)->i_attrs |= ATTR_ARCH;
		mark_inode_dirty(inode);
	}
	return err;
}

static ssize_t fat_direct_IO(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs)
{
	file *file = iocb->ki_filp;
	inode *inode = file->f_mapping->host;

	if (rw == WRITE) {
		// Writing past the allocated size needs the zero fill: the
		// caller falls back to buffered writing.
		loff_t size = offset + (loff_t)iov_length(iov, nr_segs);
		// With mmu_private at 4096, writing 512 bytes at offset 4096 ends at 4608 and is declined;
		// rewriting the last 512 allocated bytes goes ahead.
		if (MSDOS_I(inode)->mmu_private < size)
			return 0;
	}
	return __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iov, offset, nr_segs, fat_get_block,
				    nullptr, DIO_LOCKING);
}

static u64 _fat_bmap(address_space *mapping, u64 block)
{
	sector_t blocknr;
	// Held for reading so that truncation, which the VFS runs with it held for writing, cannot
	// free clusters during the lookup.
	down_read(&mapping->host->i_alloc_sem);
	blocknr = generic_block_bmap(mapping, block, fat_get_block);
	up_read(&mapping->host->i_alloc_sem);
	return blocknr;
}

constinit const address_space_operations fat_aops = {
	.writepage = fat_writepage,
	.readpage = fat_readpage,
	.sync_page = block_sync_page,
	.writepages = fat_writepages,
	.readpages = fat_readpages,
	.write_begin = fat_write_begin,
	.write_end = fat_write_end,
	.bmap = _fat_bmap,
	.direct_IO = fat_direct_IO,
};

// The position hash: inodes by the position of their short entry.
static inline unsigned long fat_hash(loff_t i_pos)
{
	// The multiplication spreads neighbouring positions over the table. Keeping the top
	// FAT_HASH_BITS of the 32-bit product keeps the index below 1 << FAT_HASH_BITS.
	u32 v = (u32)((u64)i_pos * 0x9E370001UL);
	return v >> (32 - FAT_HASH_BITS);
}

extern "C" void fat_attach(inode *inode, loff_t i_pos)
{
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	hlist_head *head = sbi->inode_hashtable + fat_hash(i_pos);

	spin_lock(&sbi->inode_hash_lock);
	// Position and hash link change under one lock, so fat_iget and __fat_write_inode do not see
	// one without the other.
	MSDOS_I(inode)->i_pos = i_pos;
	hlist_add_head(&MSDOS_I(inode)->i_fat_hash, head);
	spin_unlock(&sbi->inode_hash_lock);
}

extern "C" void fat_detach(inode *inode)
{
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	spin_lock(&sbi->inode_hash_lock);
	// Position 0 means no directory entry, and __fat_write_inode then writes nothing. The node is
	// reinitialised, so detaching twice or attaching again later works.
	MSDOS_I(inode)->i_pos = 0;
	hlist_del_init(&MSDOS_I(inode)->i_fat_hash);
	spin_unlock(&sbi->inode_hash_lock);
}

extern "C" inode *fat_iget(super_block *sb, loff_t i_pos)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	hlist_head *head = sbi->inode_hashtable + fat_hash(i_pos);
	inode *found = nullptr;

	spin_lock(&sbi->inode_hash_lock);
	for (hlist_node *n = head->first; n; n = n->next) {
		msdos_inode_info *i = container_of(n, msdos_inode_info, i_fat_hash);
		BUG_ON(i->vfs_inode.i_sb != sb);
		// Different positions can share a bucket, so the full position is compared.
		if (i->i_pos != i_pos)
			continue;
		// igrab gives null for an inode being freed; the search goes on in case a newer one has
		// the same position. On success the caller owns a reference.
		found = igrab(&i->vfs_inode);
		if (found)
			break;
	}
	spin_unlock(&sbi->inode_hash_lock);
	return found;
}

static int is_exec(const unsigned char *extension)
{
	// Extensions in a directory entry are three bytes with no terminator, hence the comparison
	// limited to 3.
	static const unsigned char exe_extensions[][3] = {{'E', 'X', 'E'}, {'C', 'O', 'M'}, {'B', 'A', 'T'}};
	for (const auto &e : exe_extensions)
		if (!strncmp((const char *)extension, (const char *)e, 3))
			return 1;
	return 0;
}

static int fat_calc_dir_size(inode *inode)
{
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	int ret, fclus, dclus;

	inode->i_size = 0;
	if (MSDOS_I(inode)->i_start == 0)
		return 0;
	// The entry stores 0 as a directory's size, so the chain is walked to its end. fclus is the
	// index of the last cluster: 2 with 4096-byte clusters gives 12288 bytes.
	ret = fat_get_cluster(inode, FAT_ENT_EOF, &fclus, &dclus);
	if (ret < 0)
		return ret;
	inode->i_size = (loff_t)(fclus + 1) << sbi->cluster_bits;
	return 0;
}

static int fat_fill_inode(inode *inode, msdos_dir_entry *de)
{
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	int error;

	// Stays 0 until fat_attach, so an inode dropped after a failed fill is not written to any
	// entry.
	MSDOS_I(inode)->i_pos = 0;
	inode->i_uid = sbi->options.fs_uid;
	inode->i_gid = sbi->options.fs_gid;
	inode->i_version++;
	inode->i_generation = (u32)get_seconds();

	if ((de->attr & ATTR_DIR) && !IS_FREE(de->name)) {
		// Directories get an even generation and files an odd one, so the two kinds differ even
		// when created in the same second.
		inode->i_generation &= ~1;
		inode->i_mode = fat_make_mode(sbi, de->attr, 0777);
		inode->i_op = (const inode_operations *)sbi->dir_ops;
		inode->i_fop = &fat_dir_operations;

		MSDOS_I(inode)->i_start = de->start;
		// Only FAT32 keeps the upper half of the start cluster in starthi: start 5 with starthi 2
		// gives 0x20005. For other widths the field is ignored.
		if (sbi->fat_bits == 32)
			MSDOS_I(inode)->i_start |= (de->starthi << 16);
		MSDOS_I(inode)->i_logstart = MSDOS_I(inode)->i_start;
		error = fat_calc_dir_size(inode);
		if (error < 0)
			return error;
		MSDOS_I(inode)->mmu_private = inode->i_size;
		inode->i_nlink = fat_subdirs(inode);
	} else {
		inode->i_generation |= 1;
		// With showexec, only names ending in one of the listed extensions keep execute bits. The
		// extension starts at byte 8 of the short name.
		inode->i_mode = fat_make_mode(sbi, de->attr, ((sbi->options.showexec && !is_exec(de->name + 8)) ? 0666 : 0777));
		MSDOS_I(inode)->i_start = de->start;
		if (sbi->fat_bits == 32)
			MSDOS_I(inode)->i_start |= (de->starthi << 16);
		MSDOS_I(inode)->i_logstart = MSDOS_I(inode)->i_start;
		inode->i_size = de->size;
		inode->i_op = &fat_file_inode_operations;
		inode->i_fop = &fat_file_operations;
		inode->i_mapping->a_ops = &fat_aops;
		MSDOS_I(inode)->mmu_private = inode->i_size;
	}
	if (de->attr & ATTR_SYS) {
		if (sbi->options.sys_immutable)
			inode->i_flags |= S_IMMUTABLE;
	}
	fat_save_attrs(inode, de->attr);

	// Rounded up to whole clusters, then counted in 512-byte units: size 5000 with 4096-byte
	// clusters becomes 8192, or 16.
	inode->i_blocks = ((inode->i_size + (sbi->cluster_size - 1)) & ~((loff_t)sbi->cluster_size - 1)) >> 9;

	fat_time_fat2unix(sbi, &inode->i_mtime, de->time, de->date, 0);
	// Only vfat uses the extra time fields. The access field is a date alone, so its time is
	// passed as 0; without vfat the modification time stands for all three.
	if (sbi->options.isvfat) {
		fat_time_fat2unix(sbi, &inode->i_ctime, de->ctime, de->cdate, de->ctime_cs);
		fat_time_fat2unix(sbi, &inode->i_atime, 0, de->adate, 0);
	} else
		inode->i_ctime = inode->i_atime = inode->i_mtime;
	return 0;
}

// Returns a referenced inode or an ERR_PTR value, not null, so callers must test with IS_ERR.
extern "C" inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, loff_t i_pos)
{
	inode *inode;
	int err;

	// One entry must have one inode; a second would hold its own copy of size and start cluster,
	// and the two would drift apart.
	inode = fat_iget(sb, i_pos);
	if (inode)
		goto out;
	inode = new_inode(sb);
	if (!inode) {
		inode = (struct inode *)ERR_PTR(-ENOMEM);
		goto out;
	}
	// FAT stores no inode numbers, so a unique one above the root's is made up for as long as the
	// inode lives in memory.
	inode->i_ino = iunique(sb, MSDOS_ROOT_INO);
	inode->i_version = 1;
	err = fat_fill_inode(inode, de);
	if (err) {
		iput(inode);
		inode = (struct inode *)ERR_PTR(err);
		goto out;
	}
	// Published only after filling has succeeded, so fat_iget cannot return a half-built inode.
	fat_attach(inode, i_pos);
	__insert_inode_hash(inode, inode->i_ino);
out:
	return inode;
}

static int __fat_write_inode(inode *inode, int wait)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	buffer_head *bh;
	msdos_dir_entry *raw_entry;
	loff_t i_pos;
	int err;

	if (inode->i_ino == MSDOS_ROOT_INO)
		return 0;

retry:
	// Read without the lock because fetching the block may sleep. The position is compared again
	// under the lock, and a change starts the whole lookup over with the new block.
	i_pos = MSDOS_I(inode)->i_pos;
	if (!i_pos)
		return 0;

	bh = fat_sb_bread(sb, i_pos >> sbi->dir_per_block_bits);
	if (!bh) {
		printk(KERN_ERR "FAT: unable to read inode block for updating (i_pos %lld)\n", (long long)i_pos);
		return -EIO;
	}
	spin_lock(&sbi->inode_hash_lock);
	if (i_pos != MSDOS_I(inode)->i_pos) {
		// Renamed meanwhile.
		spin_unlock(&sbi->inode_hash_lock);
		brelse(bh);
		goto retry;
	}

	// The position packs block and slot together. With 16 entries per block, position 291 means
	// block 18, slot 3.
	raw_entry = &((msdos_dir_entry *)(bh->b_data))[i_pos & (sbi->dir_per_block - 1)];
	if (S_ISDIR(inode->i_mode))
		raw_entry->size = 0;
	else
		raw_entry->size = (u32)inode->i_size;
	raw_entry->attr = fat_make_attrs(inode);
	raw_entry->start = (u16)MSDOS_I(inode)->i_logstart;
	raw_entry->starthi = (u16)(MSDOS_I(inode)->i_logstart >> 16);
	fat_time_unix2fat(sbi, &inode->i_mtime, &raw_entry->time, &raw_entry->date, nullptr);
	if (sbi->options.isvfat) {
		// The entry keeps no time of day for access, so that half of the result is discarded.
		u16 atime;
		fat_time_unix2fat(sbi, &inode->i_ctime, &raw_entry->ctime, &raw_entry->cdate, &raw_entry->ctime_cs);
		fat_time_unix2fat(sbi, &inode->i_atime, &atime, &raw_entry->adate, nullptr);
	}
	spin_unlock(&sbi->inode_hash_lock);
	mark_buffer_dirty(bh);
	err = 0;
	if (wait)
		err = sync_dirty_buffer(bh);
	brelse(bh);
	return err;
}

extern "C" int fat_write_inode(inode *inode, int wait) { return __fat_write_inode(inode, wait); }

extern "C" int fat_sync_inode(inode *inode) { return __fat_write_inode(inode, 1); }

extern "C" void fat_delete_inode(inode *inode)
{
	// Cached pages go first, so none still refers to clusters about to be freed. Size 0 then makes
	// fat_truncate release the entire chain.
	truncate_inode_pages(&inode->i_data, 0);
	inode->i_size = 0;
	fat_truncate(inode);
	clear_inode(inode);
}

extern "C" void fat_clear_inode(inode *inode)
{
	fat_cache_inval_inode(inode);
	// The inode must leave the position hash before its memory is released, or fat_iget would walk
	// into a freed object.
	fat_detach(inode);
}

extern "C" int fat_flush_inodes(super_block *sb, inode *i1, inode *i2)
{
	int ret = 0;
	if (!MSDOS_SB(sb)->options.flush)
		return 0;
	// Inodes go first because writing them dirties directory buffers in the block device's
	// mapping, which is flushed last. Writing is started but not waited for, and an error stops
	// the later steps.
	if (i1)
		ret = write_inode_now(i1, 0);
	if (!ret && i2)
		ret = write_inode_now(i2, 0);
	if (!ret) {
		address_space *mapping = sb->s_bdev->bd_inode->i_mapping;
		ret = filemap_flush(mapping);
	}
	return ret;
}

static kmem_cache *fat_inode_cachep;

extern "C" inode *fat_alloc_inode(super_block *)
{
	msdos_inode_info *ei = (msdos_inode_info *)kmem_cache_alloc(fat_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	return &ei->vfs_inode;
}

extern "C" void fat_destroy_inode(inode *inode) { kmem_cache_free(fat_inode_cachep, MSDOS_I(inode)); }

// The slab runs this when an object is first constructed, not at every allocation, so an inode
// must be freed with its hash node unlinked and its lists empty.
static void init_once(void *foo)
{
	msdos_inode_info *ei = (msdos_inode_info *)foo;
	fat_cache_init_inode(ei);
	INIT_HLIST_NODE(&ei->i_fat_hash);
	inode_init_once(&ei->vfs_inode);
}

extern "C" int fat_init_inodecache(void)
{
	fat_inode_cachep = kmem_cache_create("fat_inode_cache", sizeof(msdos_inode_info), 0, SLAB_RECLAIM_ACCOUNT,
					     init_once);
	return fat_inode_cachep ? 0 : -ENOMEM;
}

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_build_inode);
EXPORT_SYMBOL_GPL(fat_detach);
EXPORT_SYMBOL_GPL(fat_flush_inodes);
EXPORT_SYMBOL_GPL(fat_sync_inode);
EXPORT_SYMBOL_GPL(fat_attach);
