// ext2 extended attributes: one attribute block per inode, shared between
// inodes with equal attribute sets through the metadata block cache.
#include "fs/ext2/ext2.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mbcache.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/xattr.h"

#define HDR(bh) ((ext3_xattr_header *)((bh)->b_data))
#define ENTRY(ptr) ((ext3_xattr_entry *)(ptr))
#define FIRST_ENTRY(bh) ENTRY(HDR(bh) + 1)

static mb_cache *ext2_xattr_cache;

static const xattr_handler *ext2_xattr_handler(int name_index);

static bool ext2_xattr_header_ok(buffer_head *bh)
{
	return HDR(bh)->h_magic == cpu_to_le32(EXT3_XATTR_MAGIC) && HDR(bh)->h_blocks == cpu_to_le32(1);
}

// Walks the entries to the end word; false when an entry runs off the block.
static bool ext2_xattr_entries_ok(buffer_head *bh, char *end)
{
	ext3_xattr_entry *entry = FIRST_ENTRY(bh);
	while ((char *)entry + sizeof(u32) <= end && !IS_LAST_ENTRY(entry)) {
		ext3_xattr_entry *next = EXT3_XATTR_NEXT(entry);
		if ((char *)next >= end)
			return false;
		entry = next;
	}
	return (char *)entry + sizeof(u32) <= end;
}

static bool ext2_xattr_value_ok(ext3_xattr_entry *entry, size_t blocksize)
{
	size_t size = le32_to_cpu(entry->e_value_size);
	return !entry->e_value_block && size <= blocksize && le16_to_cpu(entry->e_value_offs) + size <= blocksize;
}

static void ext2_xattr_cache_insert(buffer_head *bh)
{
	unsigned hash = le32_to_cpu(HDR(bh)->h_hash);
	mb_cache_entry *ce = mb_cache_entry_alloc(ext2_xattr_cache, GFP_NOFS);
	if (!ce)
		return;
	int error = mb_cache_entry_insert(ce, bh->b_bdev, bh->b_blocknr, &hash);
	if (error)
		mb_cache_entry_free(ce);	/* -EBUSY: already cached */
	else
		mb_cache_entry_release(ce);
}

static void ext2_xattr_rehash(ext3_xattr_header *header, ext3_xattr_entry *entry)
{
	if (entry)
		entry->e_hash = cpu_to_le32(ext3_xattr_entry_hash(entry, header));
	header->h_hash = cpu_to_le32(ext3_xattr_block_hash(header));
}

// Entries of two headers in one format compare equal.
static bool ext2_xattr_cmp(ext3_xattr_header *header1, ext3_xattr_header *header2, size_t blocksize)
{
	ext3_xattr_entry *entry1 = ENTRY(header1 + 1), *entry2 = ENTRY(header2 + 1);
	char *end2 = (char *)header2 + blocksize;
	while (!IS_LAST_ENTRY(entry1)) {
		if ((char *)entry2 + sizeof(u32) > end2 || IS_LAST_ENTRY(entry2))
			return false;
		if (entry1->e_hash != entry2->e_hash || entry1->e_name_index != entry2->e_name_index ||
		    entry1->e_name_len != entry2->e_name_len || entry1->e_value_size != entry2->e_value_size ||
		    memcmp(entry1->e_name, entry2->e_name, entry1->e_name_len))
			return false;
		if (entry1->e_value_block != 0 || entry2->e_value_block != 0 || !ext2_xattr_value_ok(entry2, blocksize))
			return false;
		if (memcmp((char *)header1 + le16_to_cpu(entry1->e_value_offs),
			   (char *)header2 + le16_to_cpu(entry2->e_value_offs), le32_to_cpu(entry1->e_value_size)))
			return false;
		entry1 = EXT3_XATTR_NEXT(entry1);
		entry2 = EXT3_XATTR_NEXT(entry2);
	}
	return (char *)entry2 + sizeof(u32) <= end2 && IS_LAST_ENTRY(entry2);
}

// A block of this device with equal contents, returned locked.
static buffer_head *ext2_xattr_cache_find(struct inode *inode, ext3_xattr_header *header)
{
	u32 hash = le32_to_cpu(header->h_hash);
	if (!header->h_hash)
		return nullptr;	/* never share */
again:
	mb_cache_entry *ce = mb_cache_entry_find_first(ext2_xattr_cache, 0, inode->i_sb->s_bdev, hash);
	while (ce) {
		if (IS_ERR(ce)) {
			if (PTR_ERR(ce) == -EAGAIN)
				goto again;
			break;
		}
		buffer_head *bh = __bread(inode->i_sb->s_bdev, ce->e_block, inode->i_sb->s_blocksize);
		if (!bh) {
			ext2_error(inode->i_sb, "ext2_xattr_cache_find", "inode %ld: block %ld read error",
				   (long)inode->i_ino, (long)ce->e_block);
		} else {
			lock_buffer(bh);
			if (le32_to_cpu(HDR(bh)->h_refcount) > EXT2_XATTR_REFCOUNT_MAX) {
				// Shared as far as it may be.
			} else if (ext2_xattr_header_ok(bh) && ext2_xattr_cmp(header, HDR(bh), inode->i_sb->s_blocksize)) {
				mb_cache_entry_release(ce);
				return bh;
			}
			unlock_buffer(bh);
			brelse(bh);
		}
		ce = mb_cache_entry_find_next(ce, 0, inode->i_sb->s_bdev, hash);
	}
	return nullptr;
}

static void ext2_xattr_update_super_block(super_block *sb)
{
	if (EXT2_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_EXT_ATTR))
		return;
	EXT2_SET_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_EXT_ATTR);
	sb->s_dirt = 1;
	mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
}

static int ext2_xattr_set2(struct inode *inode, buffer_head *old_bh, ext3_xattr_header *header)
{
	super_block *sb = inode->i_sb;
	buffer_head *new_bh = nullptr;
	int error;

	if (header) {
		new_bh = ext2_xattr_cache_find(inode, header);
		if (new_bh) {
			if (new_bh == old_bh) {
				// Keeping the block we had.
			} else {
				inode_add_bytes(inode, sb->s_blocksize);
				mark_inode_dirty(inode);
				le32_add_cpu(&HDR(new_bh)->h_refcount, 1);
			}
			unlock_buffer(new_bh);
		} else if (old_bh && header == HDR(old_bh)) {
			// Changed in place: keep it, now under its new hash.
			new_bh = old_bh;
			get_bh(new_bh);
			ext2_xattr_cache_insert(new_bh);
		} else {
			ext2_fsblk_t goal = ext2_group_first_block_no(sb, EXT2_I(inode)->i_block_group);
			int block = ext2_new_block(inode, goal, &error);
			if (error)
				goto cleanup;
			new_bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
			if (!new_bh) {
				ext2_free_blocks(inode, block, 1);
				mark_inode_dirty(inode);
				error = -EIO;
				goto cleanup;
			}
			lock_buffer(new_bh);
			memcpy(new_bh->b_data, header, new_bh->b_size);
			set_buffer_uptodate(new_bh);
			unlock_buffer(new_bh);
			ext2_xattr_cache_insert(new_bh);
			ext2_xattr_update_super_block(sb);
		}
		mark_buffer_dirty(new_bh);
		if (IS_SYNC(inode)) {
			(void)sync_dirty_buffer(new_bh);
			error = -EIO;
			if (buffer_req(new_bh) && !buffer_uptodate(new_bh))
				goto cleanup;
		}
	}

	EXT2_I(inode)->i_file_acl = new_bh ? new_bh->b_blocknr : 0;
	inode->i_ctime = current_fs_time(sb);
	if (IS_SYNC(inode)) {
		error = ext2_sync_inode(inode);
		// An inode that cannot be written now is written later; only
		// a failure other than lack of room ends the change here.
		if (error && error != -ENOSPC) {
			if (new_bh && new_bh != old_bh) {
				inode_sub_bytes(inode, sb->s_blocksize);
				mark_inode_dirty(inode);
			}
			goto cleanup;
		}
	} else
		mark_inode_dirty(inode);

	error = 0;
	if (old_bh && old_bh != new_bh) {
		mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, old_bh->b_bdev, old_bh->b_blocknr);
		lock_buffer(old_bh);
		if (HDR(old_bh)->h_refcount == cpu_to_le32(1)) {
			if (ce)
				mb_cache_entry_free(ce);
			ext2_free_blocks(inode, old_bh->b_blocknr, 1);
			mark_inode_dirty(inode);
			unlock_buffer(old_bh);
			// The block is free: its buffer must not reach the disk.
			get_bh(old_bh);
			bforget(old_bh);
		} else {
			le32_add_cpu(&HDR(old_bh)->h_refcount, -1);
			if (ce)
				mb_cache_entry_release(ce);
			inode_sub_bytes(inode, sb->s_blocksize);
			mark_inode_dirty(inode);
			mark_buffer_dirty(old_bh);
			unlock_buffer(old_bh);
		}
	}
cleanup:
	brelse(new_bh);
	return error;
}

extern "C" {

int ext2_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	buffer_head *bh = nullptr;
	ext3_xattr_entry *entry;
	size_t name_len, size;
	char *end;
	int error;

	if (!name)
		return -EINVAL;
	down_read(&EXT2_I(inode)->xattr_sem);
	error = -ENODATA;
	if (!EXT2_I(inode)->i_file_acl)
		goto cleanup;
	bh = __bread(inode->i_sb->s_bdev, EXT2_I(inode)->i_file_acl, inode->i_sb->s_blocksize);
	error = -EIO;
	if (!bh)
		goto cleanup;
	end = bh->b_data + bh->b_size;
	if (!ext2_xattr_header_ok(bh) || !ext2_xattr_entries_ok(bh, end)) {
	bad_block:
		ext2_error(inode->i_sb, "ext2_xattr_get", "inode %ld: bad block %d", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		error = -EIO;
		goto cleanup;
	}
	name_len = strlen(name);
	error = -ERANGE;
	if (name_len > 255)
		goto cleanup;
	entry = FIRST_ENTRY(bh);
	while (!IS_LAST_ENTRY(entry)) {
		if (name_index == entry->e_name_index && name_len == entry->e_name_len &&
		    memcmp(name, entry->e_name, name_len) == 0)
			goto found;
		entry = EXT3_XATTR_NEXT(entry);
	}
	ext2_xattr_cache_insert(bh);
	error = -ENODATA;
	goto cleanup;
found:
	if (!ext2_xattr_value_ok(entry, inode->i_sb->s_blocksize))
		goto bad_block;
	ext2_xattr_cache_insert(bh);
	size = le32_to_cpu(entry->e_value_size);
	if (buffer) {
		error = -ERANGE;
		if (size > buffer_size)
			goto cleanup;
		memcpy(buffer, bh->b_data + le16_to_cpu(entry->e_value_offs), size);
	}
	error = size;
cleanup:
	brelse(bh);
	up_read(&EXT2_I(inode)->xattr_sem);
	return error;
}

ssize_t ext2_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = dentry->d_inode;
	buffer_head *bh = nullptr;
	size_t rest = buffer_size;
	int error;

	down_read(&EXT2_I(inode)->xattr_sem);
	error = 0;
	if (!EXT2_I(inode)->i_file_acl)
		goto cleanup;
	bh = __bread(inode->i_sb->s_bdev, EXT2_I(inode)->i_file_acl, inode->i_sb->s_blocksize);
	error = -EIO;
	if (!bh)
		goto cleanup;
	if (!ext2_xattr_header_ok(bh) || !ext2_xattr_entries_ok(bh, bh->b_data + bh->b_size)) {
		ext2_error(inode->i_sb, "ext2_xattr_list", "inode %ld: bad block %d", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		error = -EIO;
		goto cleanup;
	}
	ext2_xattr_cache_insert(bh);
	for (ext3_xattr_entry *entry = FIRST_ENTRY(bh); !IS_LAST_ENTRY(entry); entry = EXT3_XATTR_NEXT(entry)) {
		const xattr_handler *handler = ext2_xattr_handler(entry->e_name_index);
		if (!handler)
			continue;
		size_t size = handler->list(inode, buffer, rest, entry->e_name, entry->e_name_len);
		if (buffer) {
			if (size > rest) {
				error = -ERANGE;
				goto cleanup;
			}
			buffer += size;
		}
		rest -= size;
	}
	error = buffer_size - rest;
cleanup:
	brelse(bh);
	up_read(&EXT2_I(inode)->xattr_sem);
	return error;
}

int ext2_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags)
{
	super_block *sb = inode->i_sb;
	buffer_head *bh = nullptr;
	ext3_xattr_header *header = nullptr;
	ext3_xattr_entry *here, *last;
	size_t name_len, free, min_offs = sb->s_blocksize;
	int not_found = 1, error;
	char *end;

	if (!value)
		value_len = 0;
	if (!name)
		return -EINVAL;
	name_len = strlen(name);
	if (name_len > 255 || value_len > sb->s_blocksize)
		return -ERANGE;
	down_write(&EXT2_I(inode)->xattr_sem);
	if (EXT2_I(inode)->i_file_acl) {
		bh = __bread(sb->s_bdev, EXT2_I(inode)->i_file_acl, sb->s_blocksize);
		error = -EIO;
		if (!bh)
			goto cleanup;
		header = HDR(bh);
		end = bh->b_data + bh->b_size;
		if (!ext2_xattr_header_ok(bh) || !ext2_xattr_entries_ok(bh, end)) {
		bad_block:
			ext2_error(sb, "ext2_xattr_set", "inode %ld: bad block %d", (long)inode->i_ino,
				   EXT2_I(inode)->i_file_acl);
			error = -EIO;
			goto cleanup;
		}
		// Find the named attribute, keeping the lowest value offset.
		here = FIRST_ENTRY(bh);
		while (!IS_LAST_ENTRY(here)) {
			if (!here->e_value_block && here->e_value_size) {
				size_t offs = le16_to_cpu(here->e_value_offs);
				if (offs < min_offs)
					min_offs = offs;
			}
			not_found = name_index - here->e_name_index;
			if (!not_found)
				not_found = name_len - here->e_name_len;
			if (!not_found)
				not_found = memcmp(name, here->e_name, name_len);
			if (not_found <= 0)
				break;
			here = EXT3_XATTR_NEXT(here);
		}
		last = here;
		while (!IS_LAST_ENTRY(last)) {
			if (!last->e_value_block && last->e_value_size) {
				size_t offs = le16_to_cpu(last->e_value_offs);
				if (offs < min_offs)
					min_offs = offs;
			}
			last = EXT3_XATTR_NEXT(last);
		}
		free = min_offs - ((char *)last - (char *)header) - sizeof(u32);
		if ((ssize_t)free < 0 || min_offs > sb->s_blocksize)
			goto bad_block;
	} else {
		free = sb->s_blocksize - sizeof(ext3_xattr_header) - sizeof(u32);
		here = last = nullptr;
	}

	if (not_found) {
		error = -ENODATA;
		if (flags & XATTR_REPLACE)
			goto cleanup;
		error = 0;
		if (value == nullptr)
			goto cleanup;
	} else {
		error = -EEXIST;
		if (flags & XATTR_CREATE)
			goto cleanup;
		if (!here->e_value_block && here->e_value_size) {
			if (!ext2_xattr_value_ok(here, sb->s_blocksize))
				goto bad_block;
			free += EXT3_XATTR_SIZE(le32_to_cpu(here->e_value_size));
		}
		free += EXT3_XATTR_LEN(name_len);
	}
	error = -ENOSPC;
	if (free < EXT3_XATTR_LEN(name_len) + EXT3_XATTR_SIZE(value_len))
		goto cleanup;

	// Here we know that we can set the new attribute.
	if (header) {
		mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, bh->b_bdev, bh->b_blocknr);
		lock_buffer(bh);
		if (header->h_refcount == cpu_to_le32(1)) {
			if (ce)
				mb_cache_entry_free(ce);
			// Change it in place, still locked.
		} else {
			int offset;
			if (ce)
				mb_cache_entry_release(ce);
			unlock_buffer(bh);
			header = (ext3_xattr_header *)kmalloc(bh->b_size, GFP_KERNEL);
			error = -ENOMEM;
			if (!header)
				goto cleanup;
			memcpy(header, HDR(bh), bh->b_size);
			header->h_refcount = cpu_to_le32(1);
			offset = (char *)here - bh->b_data;
			here = ENTRY((char *)header + offset);
			offset = (char *)last - bh->b_data;
			last = ENTRY((char *)header + offset);
		}
	} else {
		header = (ext3_xattr_header *)kzalloc(sb->s_blocksize, GFP_KERNEL);
		error = -ENOMEM;
		if (!header)
			goto cleanup;
		end = (char *)header + sb->s_blocksize;
		header->h_magic = cpu_to_le32(EXT3_XATTR_MAGIC);
		header->h_blocks = header->h_refcount = cpu_to_le32(1);
		last = here = ENTRY(header + 1);
	}

	if (not_found) {
		// Insert the new name.
		size_t size = EXT3_XATTR_LEN(name_len);
		size_t rest = (char *)last - (char *)here + sizeof(u32);
		memmove((char *)here + size, here, rest);
		memset(here, 0, size);
		here->e_name_index = name_index;
		here->e_name_len = name_len;
		memcpy(here->e_name, name, name_len);
	} else {
		if (!here->e_value_block && here->e_value_size) {
			char *first_val = (char *)header + min_offs;
			size_t offs = le16_to_cpu(here->e_value_offs);
			char *val = (char *)header + offs;
			size_t size = EXT3_XATTR_SIZE(le32_to_cpu(here->e_value_size));

			if (size == EXT3_XATTR_SIZE(value_len)) {
				// The same padded size: overwrite in place.
				here->e_value_size = cpu_to_le32(value_len);
				memset(val + size - EXT3_XATTR_PAD, 0, EXT3_XATTR_PAD);
				memcpy(val, value, value_len);
				goto skip_replace;
			}
			// Remove the old value, moving lower values up.
			memmove(first_val + size, first_val, val - first_val);
			memset(first_val, 0, size);
			here->e_value_offs = 0;
			min_offs += size;
			for (last = ENTRY(header + 1); !IS_LAST_ENTRY(last); last = EXT3_XATTR_NEXT(last)) {
				size_t o = le16_to_cpu(last->e_value_offs);
				if (!last->e_value_block && o < offs)
					last->e_value_offs = cpu_to_le16(o + size);
			}
		}
		if (value == nullptr) {
			// Remove the name.
			size_t size = EXT3_XATTR_LEN(name_len);
			last = ENTRY((char *)last - size);
			memmove(here, (char *)here + size, (char *)last - (char *)here + sizeof(u32));
			memset(last, 0, size);
		}
	}

	if (value != nullptr) {
		here->e_value_size = cpu_to_le32(value_len);
		if (value_len) {
			size_t size = EXT3_XATTR_SIZE(value_len);
			char *val = (char *)header + min_offs - size;
			here->e_value_offs = cpu_to_le16((char *)val - (char *)header);
			memset(val + size - EXT3_XATTR_PAD, 0, EXT3_XATTR_PAD);
			memcpy(val, value, value_len);
		}
	}

skip_replace:
	if (IS_LAST_ENTRY(ENTRY(header + 1))) {
		// This block is now empty.
		if (bh && header == HDR(bh))
			unlock_buffer(bh);
		error = ext2_xattr_set2(inode, bh, nullptr);
	} else {
		ext2_xattr_rehash(header, here);
		if (bh && header == HDR(bh))
			unlock_buffer(bh);
		error = ext2_xattr_set2(inode, bh, header);
	}

cleanup:
	if (!(bh && header == HDR(bh)))
		kfree(header);
	brelse(bh);
	up_write(&EXT2_I(inode)->xattr_sem);
	return error;
}

void ext2_xattr_delete_inode(struct inode *inode)
{
	buffer_head *bh = nullptr;
	down_write(&EXT2_I(inode)->xattr_sem);
	if (!EXT2_I(inode)->i_file_acl)
		goto cleanup;
	bh = __bread(inode->i_sb->s_bdev, EXT2_I(inode)->i_file_acl, inode->i_sb->s_blocksize);
	if (!bh) {
		ext2_error(inode->i_sb, "ext2_xattr_delete_inode", "inode %ld: block %d read error", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		goto cleanup;
	}
	if (!ext2_xattr_header_ok(bh)) {
		ext2_error(inode->i_sb, "ext2_xattr_delete_inode", "inode %ld: bad block %d", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		goto cleanup;
	}
	{
		mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, bh->b_bdev, bh->b_blocknr);
		lock_buffer(bh);
		if (HDR(bh)->h_refcount == cpu_to_le32(1)) {
			if (ce)
				mb_cache_entry_free(ce);
			ext2_free_blocks(inode, EXT2_I(inode)->i_file_acl, 1);
			get_bh(bh);
			bforget(bh);
			unlock_buffer(bh);
		} else {
			le32_add_cpu(&HDR(bh)->h_refcount, -1);
			if (ce)
				mb_cache_entry_release(ce);
			mark_buffer_dirty(bh);
			if (IS_SYNC(inode))
				(void)sync_dirty_buffer(bh);
			inode_sub_bytes(inode, inode->i_sb->s_blocksize);
			unlock_buffer(bh);
		}
	}
	EXT2_I(inode)->i_file_acl = 0;
cleanup:
	brelse(bh);
	up_write(&EXT2_I(inode)->xattr_sem);
}

void ext2_xattr_put_super(super_block *sb) { mb_cache_shrink(sb->s_bdev); }

int init_ext2_xattr(void)
{
	ext2_xattr_cache = mb_cache_create("ext2_xattr", nullptr, sizeof(mb_cache_entry), 1, 6);
	return ext2_xattr_cache ? 0 : -ENOMEM;
}

void exit_ext2_xattr(void) { mb_cache_destroy(ext2_xattr_cache); }

}	// extern "C"

// The two name spaces.

static size_t ext2_xattr_list_name(const char *prefix, size_t prefix_len, char *list, size_t list_size,
				   const char *name, size_t name_len)
{
	const size_t total_len = prefix_len + name_len + 1;
	if (list && total_len <= list_size) {
		memcpy(list, prefix, prefix_len);
		memcpy(list + prefix_len, name, name_len);
		list[prefix_len + name_len] = '\0';
	}
	return total_len;
}

static size_t ext2_xattr_user_list(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len)
{
	if (!test_opt(inode->i_sb, XATTR_USER))
		return 0;
	return ext2_xattr_list_name(XATTR_USER_PREFIX, sizeof(XATTR_USER_PREFIX) - 1, list, list_size, name, name_len);
}

static int ext2_xattr_user_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	if (strcmp(name, "") == 0)
		return -EINVAL;
	if (!test_opt(inode->i_sb, XATTR_USER))
		return -EOPNOTSUPP;
	return ext2_xattr_get(inode, EXT3_XATTR_INDEX_USER, name, buffer, size);
}

static int ext2_xattr_user_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (strcmp(name, "") == 0)
		return -EINVAL;
	if (!test_opt(inode->i_sb, XATTR_USER))
		return -EOPNOTSUPP;
	return ext2_xattr_set(inode, EXT3_XATTR_INDEX_USER, name, value, size, flags);
}

static size_t ext2_xattr_trusted_list(struct inode *, char *list, size_t list_size, const char *name, size_t name_len)
{
	if (!capable(CAP_SYS_ADMIN))
		return 0;
	return ext2_xattr_list_name(XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1, list, list_size, name,
				    name_len);
}

static int ext2_xattr_trusted_get(struct inode *inode, const char *name, void *buffer, size_t size)
{
	if (strcmp(name, "") == 0)
		return -EINVAL;
	return ext2_xattr_get(inode, EXT3_XATTR_INDEX_TRUSTED, name, buffer, size);
}

static int ext2_xattr_trusted_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (strcmp(name, "") == 0)
		return -EINVAL;
	return ext2_xattr_set(inode, EXT3_XATTR_INDEX_TRUSTED, name, value, size, flags);
}

static constinit const xattr_handler ext2_xattr_user_handler = {
	.prefix = XATTR_USER_PREFIX,
	.list = ext2_xattr_user_list,
	.get = ext2_xattr_user_get,
	.set = ext2_xattr_user_set,
};

static constinit const xattr_handler ext2_xattr_trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.list = ext2_xattr_trusted_list,
	.get = ext2_xattr_trusted_get,
	.set = ext2_xattr_trusted_set,
};

static constinit const xattr_handler *const ext2_xattr_handler_map[] = {
	[0] = nullptr,
	[EXT3_XATTR_INDEX_USER] = &ext2_xattr_user_handler,
	[EXT3_XATTR_INDEX_POSIX_ACL_ACCESS] = nullptr,
	[EXT3_XATTR_INDEX_POSIX_ACL_DEFAULT] = nullptr,
	[EXT3_XATTR_INDEX_TRUSTED] = &ext2_xattr_trusted_handler,
};

static const xattr_handler *ext2_xattr_handler(int name_index)
{
	if (name_index > 0 && name_index < (int)(sizeof(ext2_xattr_handler_map) / sizeof(ext2_xattr_handler_map[0])))
		return ext2_xattr_handler_map[name_index];
	return nullptr;
}

constinit const xattr_handler *ext2_xattr_handlers[] = {
	&ext2_xattr_user_handler,
	&ext2_xattr_trusted_handler,
	nullptr,
};
