// ext3 name operations: finding, adding and removing names in a directory,
// the directory inode operations on top of them, each in one journal
// handle, and the orphan list that finishes interrupted deletes and
// truncates at the next mount.
#include "fs/ext3/ext3.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/xattr.h"

// Treats a directory as blocks of variable-length records. ext3_find_entry locates a record,
// ext3_add_entry writes one into free space and ext3_delete_entry folds one into its neighbour;
// the changing operations combine them under one open handle, so that block, link counts and times
// commit together. A directory with a hashed index is tried through that first, with the linear
// scan as the fallback for a bad index. An inode that loses its last name goes on the orphan list
// under the same handle. Creating and linking start over with a new handle when space ran out and
// a retry may help.
#define EXT3_CREATE_CREDITS 23
#define EXT3_SYMLINK_CREDITS 25
#define EXT3_LINK_CREDITS 20
#define EXT3_RENAME_CREDITS 34
#define EXT3_UNLINK_CREDITS 88

// Names on disk have no terminating NUL, so the lengths must agree before the bytes are compared.
// A record with inode 0 is free space that may still hold an old name, and must not match.
static inline bool ext3_match(int len, const char *name, ext3_dir_entry *de)
{
	if (len != de->name_len || !de->inode)
		return false;
	return !memcmp(name, de->name, len);
}

// Vets a number read from disk before it goes to ext3_iget. The three named reserved inodes pass,
// and so does the range from the first ordinary inode to s_inodes_count inclusive. With a first
// inode of 11 and a count of 8192, both 11 and 8192 pass while 0, 5 and 8193 fail.
static bool ext3_valid_entry_inode(super_block *sb, unsigned long ino)
{
	return ino == EXT3_ROOT_INO || ino == EXT3_RESIZE_INO || ino == EXT3_JOURNAL_INO ||
	       (ino >= (unsigned long)EXT3_FIRST_INO(sb) && ino <= le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count));
}

// Without the filetype feature the byte stays as the caller left it. The shift brings the type
// bits of the mode down to a table index: a directory, octal 040000, gives 4.
static void ext3_set_de_type(super_block *sb, ext3_dir_entry *de, umode_t mode)
{
	if (EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_FILETYPE))
		de->file_type = ext3_type_by_mode[(mode & S_IFMT) >> 12];
}

// Looks for name in one block: 1 found (*res_dir), 0 not there, -1 bad.
static int search_dirblock(buffer_head *bh, struct inode *dir, qstr *child, unsigned long offset,
			   ext3_dir_entry **res_dir)
{
	const char *name = (const char *)child->name;
	int namelen = child->len;
	ext3_dir_entry *de = (ext3_dir_entry *)bh->b_data;
	char *dlimit = bh->b_data + dir->i_sb->s_blocksize;
	while ((char *)de < dlimit) {
		// The full record check is made only on a match, which keeps the scan over other names
		// cheap.
		if ((char *)de + namelen <= dlimit && ext3_match(namelen, name, de)) {
			if (!ext3_check_dir_entry("ext3_find_entry", dir, de, bh, offset))
				return -1;
			*res_dir = de;
			return 1;
		}
		// A length of zero would leave de in place for ever, so it ends the search as a bad block.
		int de_len = ext3_rec_len_from_disk(de->rec_len);
		if (de_len <= 0)
			return -1;
		offset += de_len;
		de = (ext3_dir_entry *)((char *)de + de_len);
	}
	return 0;
}

static constexpr int NAMEI_RA_SIZE = 8;

// The returned block carries a reference that the caller must drop, and *res_dir points into that
// block, so it is valid only while the reference is held. nullptr stands for a missing name, an
// overlong one and an unusable block alike.
extern "C" buffer_head *ext3_find_entry(struct inode *dir, qstr *entry, ext3_dir_entry **res_dir)
{
	super_block *sb = dir->i_sb;
	unsigned long start, block, nblocks;
	int err;

	*res_dir = nullptr;
	if (entry->len > EXT3_NAME_LEN)
		return nullptr;
	if (ext3_is_dx(dir)) {
		// A plain miss in the index is final. Only ERR_BAD_DX_DIR leads on to the linear scan.
		buffer_head *bh = ext3_dx_find_entry(dir, entry, res_dir, &err);
		if (bh || err != ERR_BAD_DX_DIR)
			return bh;
	}
	// Blocks are read ahead in batches of up to eight from the current
	// one, never wrapping past the end nor past where the search began.
	buffer_head *bh_use[NAMEI_RA_SIZE];
	buffer_head *ret = nullptr;
	int ra_max = 0, ra_ptr = 0, num = 0;
	nblocks = dir->i_size >> EXT3_BLOCK_SIZE_BITS(sb);
	// Starting at the block of the last linear hit keeps a run of nearby lookups short. With 5
	// blocks and a start of 3 the order is 3, 4, 0, 1, 2. A hint beyond the present end falls back
	// to 0.
	start = EXT3_I(dir)->i_dir_start_lookup;
	if (start >= nblocks)
		start = 0;
	block = start;
restart:
	do {
		if (ra_ptr >= ra_max) {
			ra_ptr = 0;
			unsigned long b = block;
			for (ra_max = 0; ra_max < NAMEI_RA_SIZE; ra_max++) {
				// num is zero only for the very first block, where block == start does not yet
				// mean that the search has come round.
				if (b >= nblocks || (num && block == start)) {
					bh_use[ra_max] = nullptr;
					break;
				}
				num++;
				buffer_head *rbh = ext3_getblk(nullptr, dir, (long)b++, 0, &err);
				bh_use[ra_max] = rbh;
				if (rbh)
					ll_rw_block(READ, 1, &rbh);
			}
		}
		// A null slot is a hole or the end marker and is passed over like a block without a match.
		buffer_head *bh = bh_use[ra_ptr++];
		if (bh) {
			// The reads were only submitted above, so the buffer's state means nothing until the
			// wait is over. A block that failed to read is reported and skipped, and the search
			// goes on with the next.
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh)) {
				ext3_error(sb, "ext3_find_entry", "reading directory #%lu offset %lu", dir->i_ino, block);
				brelse(bh);
			} else {
				int i = search_dirblock(bh, dir, entry, block << EXT3_BLOCK_SIZE_BITS(sb), res_dir);
				if (i == 1) {
					EXT3_I(dir)->i_dir_start_lookup = block;
					ret = bh;
					goto cleanup_and_exit;
				}
				brelse(bh);
				if (i < 0)
					goto cleanup_and_exit;
			}
		}
		if (++block >= nblocks)
			block = 0;
	} while (block != start);
	// The directory grew while we searched: look at the new blocks too.
	block = nblocks;
	nblocks = dir->i_size >> EXT3_BLOCK_SIZE_BITS(sb);
	if (block < nblocks) {
		// A batch taken across the wrap holds old blocks: start afresh.
		for (; ra_ptr < ra_max; ra_ptr++)
			brelse(bh_use[ra_ptr]);
		ra_ptr = ra_max = 0;
		// With start at 0 the loop runs from the old end to the new one and stops when block
		// wraps. Growth from 4 to 6 blocks scans 4 and 5.
		start = 0;
		goto restart;
	}
cleanup_and_exit:
	// ra_ptr has already moved past the buffers that were used, so this drops the read-ahead ones
	// that nobody looked at and not the one being returned.
	for (; ra_ptr < ra_max; ra_ptr++)
		brelse(bh_use[ra_ptr]);
	return ret;
}

// A missing name is no error: inode stays nullptr and d_splice_alias makes dentry a negative
// entry.
static struct dentry *ext3_lookup(struct inode *dir, struct dentry *dentry, nameidata *)
{
	struct inode *inode = nullptr;
	if (dentry->d_name.len > EXT3_NAME_LEN)
		return ERR_PTR(-ENAMETOOLONG);
	ext3_dir_entry *de;
	buffer_head *bh = ext3_find_entry(dir, &dentry->d_name, &de);
	if (bh) {
		// Copied out before brelse, because de points into the block.
		unsigned long ino = le32_to_cpu(de->inode);
		brelse(bh);
		if (!ext3_valid_entry_inode(dir->i_sb, ino)) {
			ext3_error(dir->i_sb, "ext3_lookup", "bad inode number: %lu", ino);
			return ERR_PTR(-EIO);
		}
		inode = ext3_iget(dir->i_sb, ino);
		if (IS_ERR(inode)) {
			// A name that leads to a deleted inode is damage in the directory, so -ESTALE is
			// logged and becomes -EIO; other errors pass through unchanged.
			if (PTR_ERR(inode) == -ESTALE) {
				ext3_error(dir->i_sb, "ext3_lookup", "deleted inode referenced: %lu", ino);
				return ERR_PTR(-EIO);
			}
			return (struct dentry *)inode;
		}
	}
	return d_splice_alias(inode, dentry);
}

// Finds the parent from the ".." record in the child's own blocks, so no cached dentry for the
// parent is needed.
extern "C" struct dentry *ext3_get_parent(struct dentry *child)
{
	qstr dotdot = {.hash = 0, .len = 2, .name = (const unsigned char *)".."};
	ext3_dir_entry *de;
	buffer_head *bh = ext3_find_entry(child->d_inode, &dotdot, &de);
	if (!bh)
		return ERR_PTR(-ENOENT);
	unsigned long ino = le32_to_cpu(de->inode);
	brelse(bh);
	if (!ext3_valid_entry_inode(child->d_inode->i_sb, ino)) {
		ext3_error(child->d_inode->i_sb, "ext3_get_parent", "bad inode number: %lu", ino);
		return ERR_PTR(-EIO);
	}
	return d_obtain_alias(ext3_iget(child->d_inode->i_sb, ino));
}

// A new block at the end of the directory.
extern "C" buffer_head *ext3_append(journal_handle *handle, struct inode *inode, u32 *block, int *err)
{
	*block = inode->i_size >> inode->i_sb->s_blocksize_bits;
	buffer_head *bh = ext3_bread(handle, inode, *block, 1, err);
	if (bh) {
		// The size grows only once the block exists. With 4096-byte blocks and a size of 8192,
		// *block is 2 and the new size 12288. The inode is not marked dirty here; for
		// ext3_add_entry, add_dirent_to_buf does that.
		inode->i_size += inode->i_sb->s_blocksize;
		EXT3_I(inode)->i_disksize = inode->i_size;
		*err = ext3_journal_get_write_access(handle, bh);
		if (*err) {
			brelse(bh);
			bh = nullptr;
		}
	}
	return bh;
}

// Places the name in de, or in the first record of bh with room. Consumes
// bh except when the answer is -ENOSPC.
extern "C" int add_dirent_to_buf(journal_handle *handle, struct dentry *dentry, struct inode *inode, ext3_dir_entry *de,
			     buffer_head *bh)
{
	struct inode *dir = dentry->d_parent->d_inode;
	const char *name = (const char *)dentry->d_name.name;
	int namelen = dentry->d_name.len;
	unsigned long offset = 0;
	unsigned short reclen = EXT3_DIR_REC_LEN(namelen);
	int nlen, rlen, err;
	char *top;

	if (!de) {
		de = (ext3_dir_entry *)bh->b_data;
		// The last position at which the new record still fits. A seven-character name needs 16
		// bytes, so in a 4096-byte block top is at 4080, and a de beyond it means no room.
		top = bh->b_data + dir->i_sb->s_blocksize - reclen;
		while ((char *)de <= top) {
			if (!ext3_check_dir_entry("ext3_add_entry", dir, de, bh, offset)) {
				brelse(bh);
				return -EIO;
			}
			if (ext3_match(namelen, name, de)) {
				brelse(bh);
				return -EEXIST;
			}
			nlen = EXT3_DIR_REC_LEN(de->name_len);
			rlen = ext3_rec_len_from_disk(de->rec_len);
			// A used record offers only the slack behind its name, a free one its whole length. A
			// 40-byte record with a five-character name needs 16, which leaves 24, enough for a
			// name of up to 16 characters.
			if ((de->inode ? rlen - nlen : rlen) >= reclen)
				break;
			de = (ext3_dir_entry *)((char *)de + rlen);
			offset += rlen;
		}
		if ((char *)de > top)
			return -ENOSPC;
	}
	// The journal must be told before the first byte changes, so a failure here leaves the block
	// as it was.
	err = ext3_journal_get_write_access(handle, bh);
	if (err) {
		ext3_std_error(dir->i_sb, err);
		brelse(bh);
		return err;
	}
	nlen = EXT3_DIR_REC_LEN(de->name_len);
	rlen = ext3_rec_len_from_disk(de->rec_len);
	// Splits a used record: the old one shrinks to what its name needs and the new one takes the
	// rest, 40 becoming 16 + 24, so the lengths still add up to the block. A free record is reused
	// with its length unchanged.
	if (de->inode) {
		ext3_dir_entry *de1 = (ext3_dir_entry *)((char *)de + nlen);
		de1->rec_len = ext3_rec_len_to_disk(rlen - nlen);
		de->rec_len = ext3_rec_len_to_disk(nlen);
		de = de1;
	}
	// Covers the case where ext3_set_de_type writes nothing.
	de->file_type = EXT3_FT_UNKNOWN;
	if (inode) {
		de->inode = cpu_to_le32(inode->i_ino);
		ext3_set_de_type(dir->i_sb, de, inode->i_mode);
	} else {
		de->inode = 0;
	}
	de->name_len = namelen;
	memcpy(de->name, name, namelen);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	ext3_update_dx_flag(dir);
	// A directory reader that remembers i_version can tell from the change that its position may
	// be out of date.
	dir->i_version++;
	(void)ext3_mark_inode_dirty(handle, dir);
	err = ext3_journal_dirty_metadata(handle, bh);
	if (err)
		ext3_std_error(dir->i_sb, err);
	brelse(bh);
	return 0;
}

// Tries the hashed index, then the existing blocks in order, then a new block at the end. In the
// scan, any answer from add_dirent_to_buf other than -ENOSPC is final.
static int ext3_add_entry(journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = dentry->d_parent->d_inode;
	super_block *sb = dir->i_sb;
	buffer_head *bh;
	ext3_dir_entry *de;
	int retval;
	bool dx_fallback = false;
	unsigned blocksize = sb->s_blocksize;
	u32 block, blocks;

	if (!dentry->d_name.len)
		return -EINVAL;
	if (ext3_is_dx(dir)) {
		retval = ext3_dx_add_entry(handle, dentry, inode);
		if (retval != ERR_BAD_DX_DIR)
			return retval;
		// The index cannot be used, so the directory carries on as a linear one. dx_fallback keeps
		// the code below from building a new index in the same call.
		EXT3_I(dir)->i_flags &= ~EXT3_INDEX_FL;
		dx_fallback = true;
		(void)ext3_mark_inode_dirty(handle, dir);
	}
	blocks = dir->i_size >> sb->s_blocksize_bits;
	for (block = 0; block < blocks; block++) {
		bh = ext3_bread(handle, dir, block, 0, &retval);
		// A hole leaves retval at 0, which must not be returned as success.
		if (!bh)
			return retval ? retval : -EIO;
		retval = add_dirent_to_buf(handle, dentry, inode, nullptr, bh);
		if (retval != -ENOSPC)
			return retval;
		// make_indexed_dir consumes the block whatever it answers.
		if (blocks == 1 && !dx_fallback && EXT3_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_DIR_INDEX))
			return make_indexed_dir(handle, dentry, inode, bh);
		brelse(bh);
	}
	bh = ext3_append(handle, dir, &block, &retval);
	if (!bh)
		return retval;
	de = (ext3_dir_entry *)bh->b_data;
	// One free record spanning the whole block. Because its inode is 0, add_dirent_to_buf takes it
	// over without splitting it.
	de->inode = 0;
	de->rec_len = ext3_rec_len_to_disk(blocksize);
	return add_dirent_to_buf(handle, dentry, inode, de, bh);
}

// Walks from the start of the block, since a record does not say where its predecessor begins and
// that predecessor has to absorb the freed length.
static int ext3_delete_entry(journal_handle *handle, struct inode *dir, ext3_dir_entry *de_del, buffer_head *bh)
{
	ext3_dir_entry *de = (ext3_dir_entry *)bh->b_data, *pde = nullptr;
	unsigned i = 0;
	while (i < bh->b_size) {
		if (!ext3_check_dir_entry("ext3_delete_entry", dir, de, bh, i))
			return -EIO;
		if (de == de_del) {
			TRY(ext3_journal_get_write_access(handle, bh));
			// Record lengths of 12 and 16 become one of 28, and later scans step over the deleted
			// name, whose bytes stay in place. The first record of a block has no predecessor, so
			// it is marked free by inode 0 and keeps its length.
			if (pde)
				pde->rec_len = ext3_rec_len_to_disk(ext3_rec_len_from_disk(pde->rec_len) +
								    ext3_rec_len_from_disk(de->rec_len));
			else
				de->inode = 0;
			dir->i_version++;
			return ext3_journal_dirty_metadata(handle, bh);
		}
		i += ext3_rec_len_from_disk(de->rec_len);
		pde = de;
		de = ext3_next_entry(de);
	}
	// de_del is not at a record boundary in this block. ext3_rename takes this answer as a sign to
	// look the name up again.
	return -ENOENT;
}

// Takes over the caller's inode reference. On success the dentry gets it; on failure the link is
// dropped and iput lets the inode go. The entry is written before d_instantiate, so the dentry
// does not show a name that the directory lacks.
static int ext3_add_nondir(journal_handle *handle, struct dentry *dentry, struct inode *inode)
{
	int err = ext3_add_entry(handle, dentry, inode);
	if (!err) {
		(void)ext3_mark_inode_dirty(handle, inode);
		d_instantiate(dentry, inode);
		unlock_new_inode(inode);
		return 0;
	}
	drop_nlink(inode);
	(void)ext3_mark_inode_dirty(handle, inode);
	unlock_new_inode(inode);
	iput(inode);
	return err;
}

// credits bounds the blocks the handle may modify. With h_sync set, stopping the handle waits for
// the commit, so changes to a dirsync directory are on disk when the call returns. An error handle
// is passed back for the caller to test.
static journal_handle *ext3_start_dirop(struct inode *dir, int credits)
{
	journal_handle *handle = ext3_journal_start(dir, credits);
	if (!IS_ERR(handle) && IS_DIRSYNC(dir))
		handle->h_sync = 1;
	return handle;
}

static int ext3_create(struct inode *dir, struct dentry *dentry, int mode, nameidata *)
{
	int retries = 0, err;
retry:
	journal_handle *handle = ext3_start_dirop(dir, EXT3_CREATE_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	struct inode *inode = ext3_new_inode(handle, dir, mode);
	// Means something only if inode is an error pointer; otherwise ext3_add_nondir overwrites it.
	err = PTR_ERR(inode);
	if (!IS_ERR(inode)) {
		inode->i_op = &ext3_file_inode_operations;
		inode->i_fop = &ext3_file_operations;
		ext3_set_aops(inode);
		err = ext3_add_nondir(handle, dentry, inode);
	}
	(void)ext3_journal_stop(handle);
	// The handle is stopped first, because blocks freed in a running transaction become usable
	// only after its commit. retries is declared before the label so that the count survives the
	// jump.
	if (err == -ENOSPC && ext3_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

static int ext3_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t rdev)
{
	int retries = 0, err;
retry:
	journal_handle *handle = ext3_start_dirop(dir, EXT3_CREATE_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	struct inode *inode = ext3_new_inode(handle, dir, mode);
	err = PTR_ERR(inode);
	if (!IS_ERR(inode)) {
		init_special_inode(inode, inode->i_mode, rdev);
		// Replaces only the inode operations; the file operations stay as init_special_inode chose
		// them for the mode.
		inode->i_op = &ext3_special_inode_operations;
		err = ext3_add_nondir(handle, dentry, inode);
	}
	(void)ext3_journal_stop(handle);
	if (err == -ENOSPC && ext3_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

// Fills the new directory's first block completely before adding its name to dir, so a failure
// only has to discard the new inode.
static int ext3_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	journal_handle *handle;
	struct inode *inode;
	buffer_head *dir_block;
	ext3_dir_entry *de;
	int err, retries = 0;
	unsigned blocksize = dir->i_sb->s_blocksize;

	// The new directory's ".." is a link to dir, so dir must have room for one more.
	if (dir->i_nlink >= EXT3_LINK_MAX)
		return -EMLINK;
retry:
	handle = ext3_start_dirop(dir, EXT3_CREATE_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	inode = ext3_new_inode(handle, dir, S_IFDIR | mode);
	err = PTR_ERR(inode);
	if (IS_ERR(inode))
		goto out_stop;
	inode->i_op = &ext3_dir_inode_operations;
	inode->i_fop = &ext3_dir_operations;
	inode->i_size = EXT3_I(inode)->i_disksize = blocksize;
	dir_block = ext3_bread(handle, inode, 0, 1, &err);
	if (!dir_block)
		goto out_clear_inode;
	err = ext3_journal_get_write_access(handle, dir_block);
	if (err) {
		brelse(dir_block);
		goto out_clear_inode;
	}
	de = (ext3_dir_entry *)dir_block->b_data;
	de->inode = cpu_to_le32(inode->i_ino);
	de->name_len = 1;
	de->rec_len = ext3_rec_len_to_disk(EXT3_DIR_REC_LEN(de->name_len));
	strcpy(de->name, ".");
	ext3_set_de_type(dir->i_sb, de, S_IFDIR);
	de = ext3_next_entry(de);
	de->inode = cpu_to_le32(dir->i_ino);
	// "." takes 12 bytes and ".." the rest, 4084 in a 4096-byte block. The two records thus cover
	// the block, and later names are split off from the slack of "..".
	de->rec_len = ext3_rec_len_to_disk(blocksize - EXT3_DIR_REC_LEN(1));
	de->name_len = 2;
	strcpy(de->name, "..");
	ext3_set_de_type(dir->i_sb, de, S_IFDIR);
	// One link for the name in dir and one for the directory's own ".".
	inode->i_nlink = 2;
	err = ext3_journal_dirty_metadata(handle, dir_block);
	brelse(dir_block);
	if (err)
		goto out_clear_inode;
	err = ext3_mark_inode_dirty(handle, inode);
	if (!err)
		err = ext3_add_entry(handle, dentry, inode);
	if (err) {
out_clear_inode:
		// Earlier failures jump in here too. A count of zero makes the final iput delete the inode
		// along with any block it was given.
		clear_nlink(inode);
		unlock_new_inode(inode);
		(void)ext3_mark_inode_dirty(handle, inode);
		iput(inode);
		goto out_stop;
	}
	// Counted only now that the entry is in place, so the failure paths have nothing to undo in
	// dir.
	inc_nlink(dir);
	(void)ext3_mark_inode_dirty(handle, dir);
	d_instantiate(dentry, inode);
	unlock_new_inode(inode);
out_stop:
	(void)ext3_journal_stop(handle);
	if (err == -ENOSPC && ext3_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

// Only "." and ".." left. An unreadable block answers "not empty": a
// directory must never be dropped with names in it.
static int empty_dir(struct inode *inode)
{
	unsigned long offset;
	ext3_dir_entry *de, *de1;
	super_block *sb = inode->i_sb;
	int err = 0;

	// A directory too short for the two fixed records is not read at all. bh is then null with err
	// 0, which draws a warning and not an error.
	bh_ref bh(inode->i_size < EXT3_DIR_REC_LEN(1) + EXT3_DIR_REC_LEN(2) ? nullptr
									  : ext3_bread(nullptr, inode, 0, 0, &err));
	if (!bh) {
		if (err)
			ext3_error(inode->i_sb, __func__, "error %d reading directory #%lu offset 0", err, inode->i_ino);
		else
			ext3_warning(inode->i_sb, __func__, "bad directory (dir #%lu) - no data block", inode->i_ino);
		return 0;
	}
	de = (ext3_dir_entry *)bh->b_data;
	de1 = ext3_next_entry(de);
	// The bounds test comes first, so de1 is read only if it lies inside the block.
	if ((char *)de1 + EXT3_DIR_REC_LEN(2) > bh->b_data + sb->s_blocksize ||
	    le32_to_cpu(de->inode) != inode->i_ino || !le32_to_cpu(de1->inode) || strncmp(".", de->name, 1) ||
	    strncmp("..", de1->name, 2)) {
		ext3_warning(inode->i_sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", inode->i_ino);
		return 0;
	}
	offset = ext3_rec_len_from_disk(de->rec_len) + ext3_rec_len_from_disk(de1->rec_len);
	de = ext3_next_entry(de1);
	while ((loff_t)offset < inode->i_size) {
		// offset runs through the whole directory but de through a single block, so the next block
		// is loaded at the end of each. With 4096-byte blocks, offset 4096 gives block 1.
		if ((void *)de >= (void *)(bh->b_data + sb->s_blocksize)) {
			bh.reset();
			err = 0;
			bh.reset(ext3_bread(nullptr, inode, offset >> EXT3_BLOCK_SIZE_BITS(sb), 0, &err));
			if (!bh) {
				if (err)
					ext3_error(sb, __func__, "error %d reading directory #%lu offset %lu", err,
						   inode->i_ino, offset);
				else
					ext3_error(sb, __func__, "directory #%lu contains a hole at offset %lu",
						   inode->i_ino, offset);
				return 0;
			}
			de = (ext3_dir_entry *)bh->b_data;
		}
		if (!ext3_check_dir_entry("empty_dir", inode, de, bh.get(), offset))
			return 0;
		// Free records carry inode 0 and are passed over; the first live one settles the answer.
		if (le32_to_cpu(de->inode))
			return 0;
		offset += ext3_rec_len_from_disk(de->rec_len);
		de = ext3_next_entry(de);
	}
	return 1;
}

// ---- The orphan list ----

static int ext3_orphan_link(journal_handle *handle, struct inode *inode, ext3_sb_info *sbi)
	__requires(&sbi->s_orphan_lock)
{
	// Linking an inode twice would overwrite its i_dtime and lose the rest of the chain.
	if (!list_empty(&EXT3_I(inode)->i_orphan))
		return 0;
	// Both blocks are reserved before either is changed, so a failure up to here leaves the chain
	// intact.
	TRY(ext3_journal_get_write_access(handle, sbi->s_sbh));
	ext3_iloc iloc;
	TRY(ext3_reserve_inode_write(handle, inode, &iloc));
	// The inode's link to the next orphan is its deletion-time slot.
	EXT3_I(inode)->i_dtime = le32_to_cpu(sbi->s_es->s_last_orphan);
	// The inode becomes the new head. With 12 at the head, adding 20 stores 12 in inode 20 and 20
	// in the superblock, giving 20 -> 12.
	sbi->s_es->s_last_orphan = cpu_to_le32(inode->i_ino);
	int err = ext3_journal_dirty_metadata(handle, sbi->s_sbh);
	int rc = ext3_mark_iloc_dirty(handle, inode, &iloc);
	if (!err)
		err = rc;
	// list_add inserts at the front as well, so memory and disk keep the same order.
	// ext3_orphan_del relies on that to find the on-disk predecessor.
	if (!err)
		list_add(&EXT3_I(inode)->i_orphan, &sbi->s_orphan);
	return err;
}

extern "C" int ext3_orphan_add(journal_handle *handle, struct inode *inode)
{
	ext3_sb_info *sbi = EXT3_SB(inode->i_sb);
	int err;
	{
		// The guard's scope ends before ext3_std_error, so an error is handled without
		// s_orphan_lock held.
		mutex_guard g(&sbi->s_orphan_lock);
		err = ext3_orphan_link(handle, inode, sbi);
	}
	ext3_std_error(inode->i_sb, err);
	return err;
}

// Takes the inode off the in-memory list and, given a handle, off the on-disk chain. An inode that
// is on no list gives 0, so callers need not check first.
extern "C" int ext3_orphan_del(journal_handle *handle, struct inode *inode)
{
	super_block *sb = inode->i_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_iloc iloc;
	unsigned long ino_next;
	list_head *prev;
	int err;

	mutex_guard g(&sbi->s_orphan_lock);
	if (list_empty(&EXT3_I(inode)->i_orphan))
		return 0;
	// Both neighbours are read before list_del_init, which points the entry at itself and loses
	// them.
	ino_next = EXT3_I(inode)->i_dtime;
	prev = EXT3_I(inode)->i_orphan.prev;
	list_del_init(&EXT3_I(inode)->i_orphan);
	// Without a handle only the in-memory list changes; the on-disk
	// chain is then fixed by the next mount.
	if (!handle)
		return 0;
	err = ext3_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto out_err;
	// The on-disk chain links one way, so whatever pointed at this inode must now point at its
	// successor: the superblock if it was the head, else the previous inode. Removing 20 from 30
	// -> 20 -> 12 stores 12 in inode 30.
	if (prev == &sbi->s_orphan) {
		err = ext3_journal_get_write_access(handle, sbi->s_sbh);
		// iloc.bh stays ours until ext3_mark_iloc_dirty takes it over, so each failure before that
		// has to release it.
		if (err) {
			brelse(iloc.bh);
			goto out_err;
		}
		sbi->s_es->s_last_orphan = cpu_to_le32(ino_next);
		err = ext3_journal_dirty_metadata(handle, sbi->s_sbh);
	} else {
		ext3_iloc iloc2;
		struct inode *i_prev = &list_entry(prev, ext3_inode_info, i_orphan)->vfs_inode;
		err = ext3_reserve_inode_write(handle, i_prev, &iloc2);
		if (err) {
			brelse(iloc.bh);
			goto out_err;
		}
		EXT3_I(i_prev)->i_dtime = ino_next;
		err = ext3_mark_iloc_dirty(handle, i_prev, &iloc2);
	}
	if (err) {
		brelse(iloc.bh);
		goto out_err;
	}
	// The slot was borrowed as a link; left alone, it would pass for a deletion time.
	EXT3_I(inode)->i_dtime = 0;
	err = ext3_mark_iloc_dirty(handle, inode, &iloc);
out_err:
	ext3_std_error(inode->i_sb, err);
	return err;
}

// Starts the removal of dentry's name: the handle, and the entry, which
// must still name the dentry's inode. 0, or the error (*bh may be set).
static int ext3_start_remove(struct inode *dir, struct dentry *dentry, journal_handle **handle, buffer_head **bh,
			     ext3_dir_entry **de)
{
	*bh = nullptr;
	*handle = ext3_start_dirop(dir, EXT3_UNLINK_CREDITS);
	if (IS_ERR(*handle))
		return PTR_ERR(*handle);
	*bh = ext3_find_entry(dir, &dentry->d_name, de);
	if (!*bh)
		return -ENOENT;
	if (le32_to_cpu((*de)->inode) != dentry->d_inode->i_ino)
		return -EIO;
	return 0;
}

static int ext3_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	journal_handle *handle;
	buffer_head *bh;
	ext3_dir_entry *de;
	int retval = ext3_start_remove(dir, dentry, &handle, &bh, &de);
	// With an error handle there is nothing to stop or release. Other failures go through
	// end_rmdir, since the handle is already running.
	if (IS_ERR(handle))
		return retval;
	if (retval)
		goto end_rmdir;
	retval = -ENOTEMPTY;
	if (!empty_dir(inode))
		goto end_rmdir;
	retval = ext3_delete_entry(handle, dir, de, bh);
	if (retval)
		goto end_rmdir;
	if (inode->i_nlink != 2)
		ext3_warning(inode->i_sb, "ext3_rmdir", "empty directory has nlink!=2 (%d)", inode->i_nlink);
	inode->i_version++;
	// Drops the name and the directory's own "." together, so the inode is without links when it
	// joins the orphan list.
	clear_nlink(inode);
	inode->i_size = 0;
	(void)ext3_orphan_add(handle, inode);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	(void)ext3_mark_inode_dirty(handle, inode);
	// Gives back the link that the removed directory's ".." held on dir. A count of 1 or less is
	// left as it is.
	if (dir->i_nlink > 1)
		drop_nlink(dir);
	ext3_update_dx_flag(dir);
	(void)ext3_mark_inode_dirty(handle, dir);
end_rmdir:
	(void)ext3_journal_stop(handle);
	brelse(bh);
	return retval;
}

static int ext3_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	journal_handle *handle;
	buffer_head *bh;
	ext3_dir_entry *de;
	int retval = ext3_start_remove(dir, dentry, &handle, &bh, &de);
	if (IS_ERR(handle))
		return retval;
	if (retval)
		goto end_unlink;
	// The count disagrees with the name just found. Setting it to 1 lets drop_nlink below arrive
	// at 0 instead of going past it.
	if (!inode->i_nlink) {
		ext3_warning(inode->i_sb, "ext3_unlink", "Deleting nonexistent file (%lu), %d", inode->i_ino,
			     inode->i_nlink);
		inode->i_nlink = 1;
	}
	retval = ext3_delete_entry(handle, dir, de, bh);
	if (retval)
		goto end_unlink;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	ext3_update_dx_flag(dir);
	(void)ext3_mark_inode_dirty(handle, dir);
	drop_nlink(inode);
	// The last name is gone but the file may still be open: the orphan
	// entry frees it after a crash.
	if (!inode->i_nlink)
		(void)ext3_orphan_add(handle, inode);
	inode->i_ctime = dir->i_ctime;
	(void)ext3_mark_inode_dirty(handle, inode);
	retval = 0;
end_unlink:
	(void)ext3_journal_stop(handle);
	brelse(bh);
	return retval;
}

static int ext3_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	journal_handle *handle;
	struct inode *inode;
	int l, err, retries = 0;

	// l includes the terminating NUL: the target "a/b" gives l = 4 and, when stored in the inode,
	// an i_size of 3.
	l = strlen(symname) + 1;
	if (l > (int)dir->i_sb->s_blocksize)
		return -ENAMETOOLONG;
retry:
	handle = ext3_start_dirop(dir, EXT3_SYMLINK_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	inode = ext3_new_inode(handle, dir, S_IFLNK | S_IRWXUGO);
	err = PTR_ERR(inode);
	if (IS_ERR(inode))
		goto out_stop;
	// A target that does not fit in i_data goes to a data page. A shorter one is kept in the
	// inode, in the space otherwise used for block pointers, and needs no block.
	if (l > (int)sizeof(EXT3_I(inode)->i_data)) {
		inode->i_op = &ext3_symlink_inode_operations;
		ext3_set_aops(inode);
		err = __page_symlink(inode, symname, l, 1);
		// Undone by hand, because ext3_add_nondir, which cleans up after a failed entry, has not
		// been reached.
		if (err) {
			clear_nlink(inode);
			unlock_new_inode(inode);
			(void)ext3_mark_inode_dirty(handle, inode);
			iput(inode);
			goto out_stop;
		}
	} else {
		inode->i_op = &ext3_fast_symlink_inode_operations;
		memcpy((char *)&EXT3_I(inode)->i_data, symname, l);
		inode->i_size = l - 1;
	}
	EXT3_I(inode)->i_disksize = inode->i_size;
	err = ext3_add_nondir(handle, dentry, inode);
out_stop:
	(void)ext3_journal_stop(handle);
	if (err == -ENOSPC && ext3_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

static int ext3_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int err, retries = 0;
	if (inode->i_nlink >= EXT3_LINK_MAX)
		return -EMLINK;
	// A file whose last name went (open, unlinked) gets no new name.
	if (inode->i_nlink == 0)
		return -ENOENT;
retry:
	journal_handle *handle = ext3_start_dirop(dir, EXT3_LINK_CREDITS);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	inode->i_ctime = current_fs_time(inode->i_sb);
	// Link count and reference go up before the name is written, so the name does not appear on an
	// inode whose count leaves it out. On success the dentry keeps the reference; on failure both
	// are taken back, and a retry starts from the same state.
	inc_nlink(inode);
	atomic_inc(&inode->i_count);
	err = ext3_add_entry(handle, dentry, inode);
	if (!err) {
		(void)ext3_mark_inode_dirty(handle, inode);
		d_instantiate(dentry, inode);
	} else {
		drop_nlink(inode);
		iput(inode);
	}
	(void)ext3_journal_stop(handle);
	if (err == -ENOSPC && ext3_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

// The ".." record of a directory: its block and the record.
static buffer_head *ext3_dotdot(journal_handle *handle, struct inode *inode, ext3_dir_entry **res, int *err)
{
	// bh_ref drops the block on the early returns. release() at the end hands the reference to the
	// caller, who must hold it as long as *res is in use.
	bh_ref bh(ext3_bread(handle, inode, 0, 0, err));
	if (!bh) {
		// A hole holds no "..": the move must fail, not pass for done.
		if (!*err)
			*err = -EIO;
		return nullptr;
	}
	ext3_dir_entry *de = (ext3_dir_entry *)bh->b_data;
	// The first record must be sound and leave room for ".." before its length is used to step to
	// the second.
	if (!ext3_check_dir_entry("ext3_rename", inode, de, bh.get(), 0) ||
	    ext3_rec_len_from_disk(de->rec_len) + EXT3_DIR_REC_LEN(2) > inode->i_sb->s_blocksize) {
		*err = -EIO;
		return nullptr;
	}
	de = ext3_next_entry(de);
	if (!ext3_check_dir_entry("ext3_rename", inode, de, bh.get(), (char *)de - bh->b_data) || de->name_len != 2 ||
	    memcmp(de->name, "..", 2)) {
		*err = -EIO;
		return nullptr;
	}
	*res = de;
	return bh.release();
}

// Checks first, then writes the new name, removes the old one and last repoints the ".." of a
// moved directory. In between, the inode has two names rather than none, and the single handle
// keeps these stages from being committed apart.
static int ext3_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		       struct dentry *new_dentry)
{
	journal_handle *handle;
	struct inode *old_inode, *new_inode;
	buffer_head *old_bh = nullptr, *new_bh = nullptr, *dir_bh = nullptr;
	ext3_dir_entry *old_de, *new_de, *dir_de = nullptr;
	int retval, flush_file = 0;

	old_bh = new_bh = dir_bh = nullptr;
	handle = ext3_journal_start(old_dir, 2 * EXT3_DATA_TRANS_BLOCKS(old_dir->i_sb) + EXT3_INDEX_EXTRA_TRANS_BLOCKS +
						     2);
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	if (IS_DIRSYNC(old_dir) || IS_DIRSYNC(new_dir))
		handle->h_sync = 1;

	old_bh = ext3_find_entry(old_dir, &old_dentry->d_name, &old_de);
	old_inode = old_dentry->d_inode;
	retval = -ENOENT;
	if (!old_bh || le32_to_cpu(old_de->inode) != old_inode->i_ino)
		goto end_rename;
	new_inode = new_dentry->d_inode;
	new_bh = ext3_find_entry(new_dir, &new_dentry->d_name, &new_de);
	if (new_bh && !new_inode) {
		brelse(new_bh);
		new_bh = nullptr;
	}
	if (S_ISDIR(old_inode->i_mode)) {
		if (new_inode) {
			retval = -ENOTEMPTY;
			if (!empty_dir(new_inode))
				goto end_rename;
		}
		// Fetched before anything changes, so a directory with a damaged ".." is refused while
		// nothing needs undoing. dir_bh stays held for the rewrite and later also marks that a
		// directory is being moved.
		dir_bh = ext3_dotdot(handle, old_inode, &dir_de, &retval);
		if (!dir_bh)
			goto end_rename;
		retval = -EIO;
		if (le32_to_cpu(dir_de->inode) != old_dir->i_ino)
			goto end_rename;
		retval = -EMLINK;
		// new_dir gains a link only when a directory arrives from another parent and replaces
		// nothing. Within one parent, loss and gain cancel out, and a replaced directory's link is
		// reused.
		if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT3_LINK_MAX)
			goto end_rename;
	}
	if (!new_bh) {
		retval = ext3_add_entry(handle, new_dentry, old_inode);
		if (retval)
			goto end_rename;
	} else {
		retval = ext3_journal_get_write_access(handle, new_bh);
		if (retval)
			goto end_rename;
		// Replacing a name rewrites the inode number in place, so the record's length and its
		// neighbours stay as they are and no space is needed.
		new_de->inode = cpu_to_le32(old_inode->i_ino);
		ext3_set_de_type(new_dir->i_sb, new_de, old_inode->i_mode);
		new_dir->i_version++;
		new_dir->i_ctime = new_dir->i_mtime = current_fs_time(new_dir->i_sb);
		(void)ext3_mark_inode_dirty(handle, new_dir);
		retval = ext3_journal_dirty_metadata(handle, new_bh);
		brelse(new_bh);
		new_bh = nullptr;
		if (retval)
			goto end_rename;
	}
	old_inode->i_ctime = current_fs_time(old_dir->i_sb);
	(void)ext3_mark_inode_dirty(handle, old_inode);

	// Remove the old name: the entry may have moved if the add above
	// touched the same block, so look it up again when it no longer
	// matches.
	if (le32_to_cpu(old_de->inode) != old_inode->i_ino || old_de->name_len != old_dentry->d_name.len ||
	    strncmp(old_de->name, (const char *)old_dentry->d_name.name, old_de->name_len) ||
	    (retval = ext3_delete_entry(handle, old_dir, old_de, old_bh)) == -ENOENT) {
		buffer_head *old_bh2;
		ext3_dir_entry *old_de2;
		old_bh2 = ext3_find_entry(old_dir, &old_dentry->d_name, &old_de2);
		if (old_bh2) {
			retval = ext3_delete_entry(handle, old_dir, old_de2, old_bh2);
			brelse(old_bh2);
		}
	}
	if (retval) {
		ext3_warning(old_dir->i_sb, "ext3_rename", "Deleting old file (%lu), %d, error=%d", old_dir->i_ino,
			     old_dir->i_nlink, retval);
	}
	// The replaced inode loses its name here. For a directory, the second drop below stands for
	// its own ".".
	if (new_inode) {
		drop_nlink(new_inode);
		new_inode->i_ctime = current_fs_time(new_inode->i_sb);
	}
	old_dir->i_ctime = old_dir->i_mtime = current_fs_time(old_dir->i_sb);
	ext3_update_dx_flag(old_dir);
	if (dir_bh) {
		retval = ext3_journal_get_write_access(handle, dir_bh);
		if (retval)
			goto end_rename;
		dir_de->inode = cpu_to_le32(new_dir->i_ino);
		retval = ext3_journal_dirty_metadata(handle, dir_bh);
		if (retval)
			goto end_rename;
		// The moved ".." no longer counts for old_dir but for new_dir. If a directory was
		// replaced, its ".." had already been counted there, so new_dir stays the same and the
		// replaced one goes from 2 links to 0.
		drop_nlink(old_dir);
		if (new_inode) {
			drop_nlink(new_inode);
		} else {
			inc_nlink(new_dir);
			ext3_update_dx_flag(new_dir);
			(void)ext3_mark_inode_dirty(handle, new_dir);
		}
	}
	(void)ext3_mark_inode_dirty(handle, old_dir);
	if (new_inode) {
		(void)ext3_mark_inode_dirty(handle, new_inode);
		if (!new_inode->i_nlink)
			(void)ext3_orphan_add(handle, new_inode);
		if (ext3_should_writeback_data(new_inode))
			flush_file = 1;
	}
	retval = 0;
end_rename:
	// Any of the three may still be null, depending on where the function gave up.
	brelse(dir_bh);
	brelse(old_bh);
	brelse(new_bh);
	(void)ext3_journal_stop(handle);
	// Without ordered data, a file renamed over another would reach the
	// disk long after the commit that dropped the old one's blocks.
	if (retval == 0 && flush_file)
		(void)filemap_flush(old_inode->i_mapping);
	return retval;
}

// ext3_mkdir installs this table on each directory it creates, which routes later name operations
// there to the handlers above.
constinit const inode_operations ext3_dir_inode_operations = {
	.create = ext3_create,
	.lookup = ext3_lookup,
	.link = ext3_link,
	.unlink = ext3_unlink,
	.symlink = ext3_symlink,
	.mkdir = ext3_mkdir,
	.rmdir = ext3_rmdir,
	.mknod = ext3_mknod,
	.rename = ext3_rename,
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_listxattr,
	.removexattr = generic_removexattr,
};

// Set by ext3_mknod. Such an inode holds no names, so only attribute operations are listed.
constinit const inode_operations ext3_special_inode_operations = {
	.setattr = ext3_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext3_listxattr,
	.removexattr = generic_removexattr,
};
