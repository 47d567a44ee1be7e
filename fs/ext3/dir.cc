// ext3 directories: the entry check every reader applies, and reading a
// directory in block order (hash order belongs to the index).
#include "fs/ext3/ext3.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

// Checks directory records and lists them, handing each used one to the caller's filldir callback.
// ext3_readdir first offers the job to the hash-order reader and falls back to its own
// block-by-block walk only on ERR_BAD_DX_DIR. The walk maps and reads each block through the block
// map without a journal handle, and has a record checked before using its name or inode.
// filp->f_pos carries the position from call to call, and filp->f_version tells whether the
// directory changed in between. Closing the file frees whatever the hash reader left in
// private_data.
extern "C" int ext3_check_dir_entry(const char *function, struct inode *dir, ext3_dir_entry *de, buffer_head *bh,
				    unsigned long offset)
{
	const char *error_msg = nullptr;
	const unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
	// Bounds are tested against the record's place in the buffer; the offset argument only goes
	// into the message.
	unsigned long in_block = (char *)de - bh->b_data;

	// The minimum comes first because callers step by rec_len: a zero length would never advance.
	// Inode 0 passes, since it marks an unused record.
	if (rlen < EXT3_DIR_REC_LEN(1))
		error_msg = "rec_len is smaller than minimal";
	else if (rlen % 4 != 0)
		error_msg = "rec_len % 4 != 0";
	else if (rlen < (unsigned)EXT3_DIR_REC_LEN(de->name_len))
		error_msg = "rec_len is too small for name_len";
	else if (in_block + rlen > dir->i_sb->s_blocksize)
		error_msg = "directory entry across blocks";
	else if (le32_to_cpu(de->inode) > le32_to_cpu(EXT3_SB(dir->i_sb)->s_es->s_inodes_count))
		error_msg = "inode out of bounds";
	if (error_msg)
		ext3_error(dir->i_sb, function,
			   "bad entry in directory #%lu: %s - offset=%lu, inode=%lu, rec_len=%d, name_len=%d", dir->i_ino,
			   error_msg, offset, (unsigned long)le32_to_cpu(de->inode), rlen, de->name_len);
	return error_msg == nullptr;
}

static bool ext3_dir_reads_by_hash(struct inode *inode)
{
	// A directory of exactly one block is read in hash order even without the index flag.
	return EXT3_HAS_COMPAT_FEATURE(inode->i_sb, EXT3_FEATURE_COMPAT_DIR_INDEX) &&
	       ((EXT3_I(inode)->i_flags & EXT3_INDEX_FL) || (inode->i_size >> inode->i_sb->s_blocksize_bits) == 1);
}

static int ext3_readdir(file *filp, void *dirent, filldir_t filldir)
{
	int error = 0;
	unsigned long offset;
	int i, stored;
	ext3_dir_entry *de;
	super_block *sb;
	int err;
	struct inode *inode = filp->f_path.dentry->d_inode;
	int ret = 0;
	bool hole_reported = false;

	sb = inode->i_sb;
	if (ext3_dir_reads_by_hash(inode)) {
		err = ext3_dx_readdir(filp, dirent, filldir);
		if (err != ERR_BAD_DX_DIR)
			return err;
	}
	stored = 0;
	offset = filp->f_pos & (sb->s_blocksize - 1);

	while (!error && !stored && filp->f_pos < inode->i_size) {
		unsigned long blk = filp->f_pos >> EXT3_BLOCK_SIZE_BITS(sb);
		buffer_head map_bh = {};
		buffer_head *bh = nullptr;
		map_bh.b_state = 0;
		map_bh.b_size = sb->s_blocksize;
		// No handle and create 0: this only looks up. A result of zero or below leaves bh null, as
		// does a failed read, and both are handled as a hole.
		err = ext3_get_blocks_handle(nullptr, inode, blk, 1, &map_bh, 0);
		if (err > 0) {
			// The directory's blocks are read ahead on the device's
			// cache, a page at a time as this reader reaches them.
			file_ra_state *ra = &filp->f_ra;
			// Converts a device block to a page index: with 1K blocks and 4K pages, block 1003
			// gives 1003 >> 2 = 250.
			unsigned long index = (unsigned long)(map_bh.b_blocknr >> (PAGE_CACHE_SHIFT - inode->i_blkbits));
			if (index < ra->start || index >= ra->start + ra->size)
				page_cache_sync_readahead(sb->s_bdev->bd_inode->i_mapping, ra, filp, index, 1);
			ra->prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;
			bh = ext3_bread(nullptr, inode, blk, 0, &err);
		}
		if (!bh) {
			if (!hole_reported) {
				ext3_error(sb, "ext3_readdir", "directory #%lu contains a hole at offset %lld", inode->i_ino,
					   (long long)filp->f_pos);
				hole_reported = true;
			}
			// i_blocks counts 512-byte sectors, so a huge i_size over few blocks cannot keep the
			// loop skipping holes for long.
			if (filp->f_pos > (loff_t)inode->i_blocks << 9)
				break;
			// Moves to the next block's start: position 5000 with 4096-byte blocks has offset 904,
			// giving 8192.
			filp->f_pos += sb->s_blocksize - offset;
			offset = 0;
			continue;
		}
	revalidate:
		// The directory changed since the last call: resynchronise
		// on a record boundary at or before the old offset.
		if (filp->f_version != inode->i_version) {
			// Record starts are found only by walking from the block's start. With records at 0,
			// 12, 24 and 40, an old offset of 30 ends at 40.
			for (i = 0; i < (int)sb->s_blocksize && i < (int)offset;) {
				de = (ext3_dir_entry *)(bh->b_data + i);
				if (ext3_rec_len_from_disk(de->rec_len) < EXT3_DIR_REC_LEN(1))
					break;
				i += ext3_rec_len_from_disk(de->rec_len);
			}
			offset = i;
			filp->f_pos = (filp->f_pos & ~(loff_t)(sb->s_blocksize - 1)) | offset;
			filp->f_version = inode->i_version;
		}
		bool bad = false;
		while (!error && filp->f_pos < inode->i_size && offset < sb->s_blocksize) {
			de = (ext3_dir_entry *)(bh->b_data + offset);
			if (!ext3_check_dir_entry("ext3_readdir", inode, de, bh, offset)) {
				// The rest of the block is not trusted. A call that
				// has delivered nothing reads on: an empty answer
				// would end the caller's listing at this block.
				filp->f_pos = (filp->f_pos | (sb->s_blocksize - 1)) + 1;
				bad = true;
				break;
			}
			offset += ext3_rec_len_from_disk(de->rec_len);
			if (le32_to_cpu(de->inode)) {
				u64 version = filp->f_version;
				unsigned char d_type = DT_UNKNOWN;
				if (EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_FILETYPE) &&
				    de->file_type < EXT3_FT_MAX)
					d_type = ext3_filetype_table[de->file_type];
				// A nonzero return leaves f_pos on this record, so the next call offers it again.
				// The error itself is not returned.
				error = filldir(dirent, de->name, de->name_len, filp->f_pos, le32_to_cpu(de->inode), d_type);
				if (error)
					break;
				if (version != filp->f_version)
					goto revalidate;
				stored++;
			}
			filp->f_pos += ext3_rec_len_from_disk(de->rec_len);
		}
		offset = 0;
		brelse(bh);
		// stored also ends the outer loop, so a call stops after the first block that delivered
		// something; without a bad record it returns 0.
		if (bad && stored)
			ret = stored;
	}
	return ret;
}

extern "C" int ext3_release_dir(struct inode *, file *filp)
{
	if (filp->private_data)
		ext3_htree_free_dir_info(filp->private_data);
	return 0;
}

// constinit makes the compiler insist on constant initialisation, so the table needs no
// constructor at run time.
constinit const file_operations ext3_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = ext3_readdir,
	.unlocked_ioctl = ext3_ioctl,
	.compat_ioctl = ext3_compat_ioctl,
	.release = ext3_release_dir,
	.fsync = ext3_sync_file,
};
