// ext3 extended attributes: in the spare tail of large inodes and in one
// attribute block per inode, shared between inodes with equal sets
// through the metadata block cache; every change inside a journal handle.
#include "fs/ext3/ext3.h"
#include "fs/ext_common/xattr.h"
#include "fs/ext_common/xattr_ns.h"
#include "vorix/errno.h"
#include "vorix/mbcache.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/xattr.h"

// Upper limit on h_refcount, that is, on how many inodes may share one block. A block at 1024
// takes no further user, while one at 1023 takes one more and is then full. The limit goes to the
// cache search and is tested again under the buffer lock in ext3_xattr_block_set.
#define EXT3_XATTR_REFCOUNT_MAX 1024
#define BHDR(bh) ((ext3_xattr_header *)((bh)->b_data))
// The + 1 steps over a whole header, not one byte, so the entries start right behind it.
#define BFIRST(bh) ((ext3_xattr_entry *)(BHDR(bh) + 1))

// One cache serves every mounted volume. Entries are looked up by device and block number, and
// ext3_xattr_put_super drops those of one device.
static mb_cache *ext3_xattr_cache;

// The name index is used directly as an array index, so the table needs one slot more than its
// highest index.
#define EXT3_XATTR_HANDLERS (EXT3_XATTR_INDEX_TRUSTED + 1)
// The handlers by name index (defined with them at the end).
static const xattr_handler *const *ext3_xattr_handler_map(void);

// One request to change an attribute. A null value means remove the name, and
// ext3_xattr_set_handle sets it to null halfway to turn a store into a removal. The pointers are
// borrowed from the caller.
struct ext3_xattr_info {
	int name_index;
	const char *name;
	size_t name_len;
	const void *value;
	size_t value_len;
};

// The search points into the buffer held by iloc.bh, so it is valid only while that buffer is
// held. A null s.base says the inode has no room for attributes at all.
struct ext3_xattr_ibody_state {
	ext_xattr_search s;
	ext3_iloc iloc;
};

// A null bh means the inode has no block or it has not been read yet. The search starts out
// pointing into bh, but ext3_xattr_block_set may move it to a private copy, so s.base must be
// compared with bh->b_data before it is freed.
struct ext3_xattr_block_state {
	ext_xattr_search s;
	buffer_head *bh;
};

// The space after the inode's extra fields: its magic word, then entries
// whose values count from the first one. False when there is no room.
static bool ext3_xattr_ibody_space(struct inode *inode, ext3_iloc *iloc, ext_xattr_search *s)
{
	unsigned extra = EXT3_I(inode)->i_extra_isize;
	unsigned size = EXT3_INODE_SIZE(inode->i_sb);
	// The two words are the magic and the zero word that ends an empty entry list. With 256-byte
	// inodes and 28 extra bytes, 128 + 28 + 8 = 164 fits: the magic is at 156, and the entries run
	// from 160 to 256. A 128-byte inode never passes.
	if (!extra || EXT3_GOOD_OLD_INODE_SIZE + extra + 2 * sizeof(u32) > size)
		return false;
	char *raw = (char *)ext3_raw_inode(iloc);
	s->first = (ext3_xattr_entry *)(raw + EXT3_GOOD_OLD_INODE_SIZE + extra + sizeof(u32));
	s->base = (char *)s->first;
	s->end = raw + size;
	s->here = s->first;
	return true;
}

// The magic is the word just before the first entry, which works because base equals first in the
// inode's area. It must not be used on a block search, where base is the start of the block.
static __le32 *ext3_xattr_ibody_magic(ext_xattr_search *s) { return (__le32 *)s->base - 1; }

static void ext3_xattr_bad_block(struct inode *inode, const char *function)
{
	ext3_error(inode->i_sb, function, "inode %lu: bad block %u", inode->i_ino, EXT3_I(inode)->i_file_acl);
}

// A value overlapping the entries or leaving the block makes the whole
// block bad, not just that entry.
static bool ext3_xattr_block_ok(buffer_head *bh)
{
	// Value offsets in a block count from the start of the block, so base is b_data here and not
	// the first entry.
	ext_xattr_search s = {BFIRST(bh), bh->b_data, bh->b_data + bh->b_size, nullptr, 0};
	return ext_xattr_header_ok(BHDR(bh)) && ext_xattr_space_ok(&s);
}

// Needs s->here on a found entry. A null buffer asks for the size only. A 20-byte value with a
// 16-byte buffer gives -ERANGE and copies nothing.
static int ext3_xattr_copy_value(ext_xattr_search *s, void *buffer, size_t buffer_size)
{
	size_t size = le32_to_cpu(s->here->e_value_size);
	if (buffer) {
		if (size > buffer_size)
			return -ERANGE;
		memcpy(buffer, s->base + le16_to_cpu(s->here->e_value_offs), size);
	}
	return (int)size;
}

// Returns the value's size or a negative error. Only -ENODATA makes ext3_xattr_get go on to the
// block, so damage found here is reported to the caller instead of being hidden by a value from
// the block.
static int ext3_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer,
				size_t buffer_size)
{
	ext3_iloc iloc;
	ext_xattr_search s;
	if (!(EXT3_I(inode)->i_state & EXT3_STATE_XATTR))
		return -ENODATA;
	int error = TRY(ext3_get_inode_loc(inode, &iloc));
	// The state bit says attributes are present, so a missing area is an error here, unlike in
	// ext3_xattr_ibody_find.
	if (!ext3_xattr_ibody_space(inode, &iloc, &s) || !ext_xattr_space_ok(&s))
		error = -EIO;
	else
		error = ext_xattr_find_entry(&s, name_index, name, strlen(name), false);
	if (!error)
		error = ext3_xattr_copy_value(&s, buffer, buffer_size);
	brelse(iloc.bh);
	return error;
}

// The inode's attribute block, read, checked and offered for sharing;
// none with *err = -EIO when unreadable (an error, not an absent
// attribute) or damaged (after the report naming function).
static buffer_head *ext3_xattr_read_block(struct inode *inode, const char *function, int *err)
{
	super_block *sb = inode->i_sb;
	*err = -EIO;
	// The buffer is returned with a reference that the caller must drop with brelse.
	buffer_head *bh = __bread(sb->s_bdev, EXT3_I(inode)->i_file_acl, sb->s_blocksize);
	if (!bh)
		return nullptr;
	if (!ext3_xattr_block_ok(bh)) {
		ext3_xattr_bad_block(inode, function);
		brelse(bh);
		return nullptr;
	}
	ext_xattr_cache_insert(ext3_xattr_cache, bh);
	*err = 0;
	return bh;
}

static int ext3_xattr_block_get(struct inode *inode, int name_index, const char *name, void *buffer,
				size_t buffer_size)
{
	if (!EXT3_I(inode)->i_file_acl)
		return -ENODATA;
	int error;
	buffer_head *bh = ext3_xattr_read_block(inode, "ext3_xattr_block_get", &error);
	if (!bh)
		return error;
	ext_xattr_search s = {BFIRST(bh), bh->b_data, bh->b_data + bh->b_size, nullptr, 0};
	error = ext_xattr_find_entry(&s, name_index, name, strlen(name), true);
	// The search can still find damage in a block that passed the first check, so it is reported
	// here as well.
	if (error == -EIO)
		ext3_xattr_bad_block(inode, "ext3_xattr_block_get");
	if (!error)
		error = ext3_xattr_copy_value(&s, buffer, buffer_size);
	brelse(bh);
	return error;
}

static int ext3_xattr_list_entries(struct inode *inode, ext3_xattr_entry *entry, char *buffer, size_t buffer_size)
{
	return ext_xattr_list_entries(inode, entry, ext3_xattr_handler_map(), EXT3_XATTR_HANDLERS, buffer, buffer_size);
}

// Returns the bytes used by the names, or 0 when the inode holds none, so that ext3_listxattr can
// add up the two places.
static int ext3_xattr_ibody_list(struct inode *inode, char *buffer, size_t buffer_size)
{
	ext3_iloc iloc;
	ext_xattr_search s;
	if (!(EXT3_I(inode)->i_state & EXT3_STATE_XATTR))
		return 0;
	int error = TRY(ext3_get_inode_loc(inode, &iloc));
	if (!ext3_xattr_ibody_space(inode, &iloc, &s) || !ext_xattr_space_ok(&s))
		error = -EIO;
	else
		error = ext3_xattr_list_entries(inode, s.first, buffer, buffer_size);
	brelse(iloc.bh);
	return error;
}

static int ext3_xattr_block_list(struct inode *inode, char *buffer, size_t buffer_size)
{
	if (!EXT3_I(inode)->i_file_acl)
		return 0;
	int error;
	buffer_head *bh = ext3_xattr_read_block(inode, "ext3_xattr_block_list", &error);
	if (!bh)
		return error;
	error = ext3_xattr_list_entries(inode, BFIRST(bh), buffer, buffer_size);
	brelse(bh);
	return error;
}

// Marks the volume as using extended attributes, once. Failure is not passed on: the bit then
// stays clear and the next successful change tries again.
static void ext3_xattr_update_super_block(journal_handle *handle, super_block *sb)
{
	if (EXT3_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_EXT_ATTR))
		return;
	if (ext3_journal_get_write_access(handle, EXT3_SB(sb)->s_sbh) == 0) {
		EXT3_SET_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_EXT_ATTR);
		(void)ext3_journal_dirty_metadata(handle, EXT3_SB(sb)->s_sbh);
	}
}

// Drops the inode's use of an attribute block: frees it when the inode
// was its only user.
static void ext3_xattr_release_block(journal_handle *handle, struct inode *inode, buffer_head *bh)
{
	// The cache entry is looked up before the buffer is locked and must be given back on every
	// path: freed with the block, or released at the end.
	mb_cache_entry *ce = mb_cache_entry_get(ext3_xattr_cache, bh->b_bdev, bh->b_blocknr);
	int error = ext3_journal_get_write_access(handle, bh);
	if (error)
		goto out;
	lock_buffer(bh);
	// The count is read under the buffer lock, since other inodes sharing the block change it
	// under the same lock.
	if (BHDR(bh)->h_refcount == cpu_to_le32(1)) {
		if (ce)
			mb_cache_entry_free(ce);
		ce = nullptr;
		unlock_buffer(bh);
		ext3_free_blocks(handle, inode, bh->b_blocknr, 1);
		// ext3_forget uses up one buffer reference, and the callers still brelse their own, so an
		// extra one is taken first.
		get_bh(bh);
		(void)ext3_forget(handle, 1, inode, bh, bh->b_blocknr);
	} else {
		le32_add_cpu(&BHDR(bh)->h_refcount, -1);
		unlock_buffer(bh);
		error = ext3_journal_dirty_metadata(handle, bh);
		if (IS_SYNC(inode))
			handle->h_sync = 1;
		// Every sharing inode is charged for the full block, so leaving it takes one block off
		// this inode's usage even though the block stays in use.
		inode_sub_bytes(inode, inode->i_sb->s_blocksize);
	}
out:
	ext3_std_error(inode->i_sb, error);
	if (ce)
		mb_cache_entry_release(ce);
}

static int ext3_xattr_ibody_find(struct inode *inode, ext3_xattr_info *i, ext3_xattr_ibody_state *is)
{
	if (!ext3_xattr_ibody_space(inode, &is->iloc, &is->s)) {
		// Having no room is not an error. The null base makes ext3_xattr_ibody_set answer -ENOSPC,
		// which sends the value to the block.
		is->s.base = nullptr;
		is->s.not_found = 1;
		return 0;
	}
	is->s.not_found = 1;
	if (EXT3_I(inode)->i_state & EXT3_STATE_XATTR) {
		if (!ext_xattr_space_ok(&is->s))
			return -EIO;
		int error = ext_xattr_find_entry(&is->s, i->name_index, i->name, i->name_len, false);
		// An absent name is a normal result and is carried by not_found, so -ENODATA becomes 0.
		if (error && error != -ENODATA)
			return error;
	}
	return 0;
}

// Stores or removes one entry in the inode's area, then makes the magic word and the state bit
// agree with whether any entry is left. The caller must already have journal write access to the
// inode's buffer and must mark it dirty afterwards.
static int ext3_xattr_ibody_set(journal_handle *handle, struct inode *inode, ext3_xattr_info *i,
				ext3_xattr_ibody_state *is)
{
	if (!is->s.base)
		return -ENOSPC;
	// Without the magic the area holds nothing: start it empty.
	if (!(EXT3_I(inode)->i_state & EXT3_STATE_XATTR)) {
		// Removing from an area that holds nothing is already done.
		if (!i->value)
			return 0;
		// The old bytes may be anything. Zeroing them also provides the zero word that ends the
		// entry list.
		memset(is->s.first, 0, is->s.end - (char *)is->s.first);
		is->s.here = is->s.first;
	}
	TRY(ext_xattr_set_entry(&is->s, i->name_index, i->name, i->name_len, i->value, i->value_len));
	if (!IS_LAST_ENTRY(is->s.first)) {
		*ext3_xattr_ibody_magic(&is->s) = cpu_to_le32(EXT3_XATTR_MAGIC);
		EXT3_I(inode)->i_state |= EXT3_STATE_XATTR;
	} else {
		*ext3_xattr_ibody_magic(&is->s) = 0;
		EXT3_I(inode)->i_state &= ~EXT3_STATE_XATTR;
	}
	return 0;
}

// Finds the name, or the place for it, in the inode's block. Having no block or no such name
// returns 0 with not_found set. bs->bh stays held even on an error, and ext3_xattr_set_handle
// drops it.
static int ext3_xattr_block_find(struct inode *inode, ext3_xattr_info *i, ext3_xattr_block_state *bs)
{
	super_block *sb = inode->i_sb;
	bs->s.not_found = 1;
	if (!EXT3_I(inode)->i_file_acl)
		return 0;
	bs->bh = __bread(sb->s_bdev, EXT3_I(inode)->i_file_acl, sb->s_blocksize);
	if (!bs->bh)
		return -EIO;
	if (!ext3_xattr_block_ok(bs->bh)) {
		ext3_xattr_bad_block(inode, "ext3_xattr_block_find");
		return -EIO;
	}
	bs->s = {BFIRST(bs->bh), bs->bh->b_data, bs->bh->b_data + bs->bh->b_size, nullptr, 0};
	int error = ext_xattr_find_entry(&bs->s, i->name_index, i->name, i->name_len, true);
	if (error == -EIO) {
		ext3_xattr_bad_block(inode, "ext3_xattr_block_find");
		return error;
	}
	return 0;
}

// Called back by the cache search when a candidate block cannot be read; ctx is the inode passed
// to ext_xattr_cache_find.
static void ext3_xattr_read_error(void *ctx, unsigned long block)
{
	struct inode *inode = (struct inode *)ctx;
	ext3_error(inode->i_sb, "ext3_xattr_cache_find", "inode %lu: block %lu read error", inode->i_ino, block);
}

// Applies one change to the block's set of attributes. The new set is built in place, in a copy of
// a shared block, or in a fresh buffer. Then an equal block from the cache, the same block or a
// newly allocated one is chosen to hold it, and the inode is pointed there. An empty set leaves
// the inode with no block. The caller holds xattr_sem for writing and must not use bs->s
// afterwards, as a private copy is freed here.
static int ext3_xattr_block_set(journal_handle *handle, struct inode *inode, ext3_xattr_info *i,
				ext3_xattr_block_state *bs)
{
	super_block *sb = inode->i_sb;
	ext_xattr_search *s = &bs->s;
	buffer_head *new_bh = nullptr;
	mb_cache_entry *ce = nullptr;
	int error = 0;

	// Such a value can never fit, so this is settled before anything is locked or allocated.
	if (i->value && i->value_len > sb->s_blocksize)
		return -ENOSPC;
	if (s->base) {
		ce = mb_cache_entry_get(ext3_xattr_cache, bs->bh->b_bdev, bs->bh->b_blocknr);
		error = ext3_journal_get_write_access(handle, bs->bh);
		if (error)
			goto cleanup;
		lock_buffer(bs->bh);
		// The count decides whether the bytes may change: with 2 or more users an edit in place
		// would alter other inodes' attributes too.
		if (BHDR(bs->bh)->h_refcount == cpu_to_le32(1)) {
			// This inode's alone: change the block in place.
			if (ce)
				mb_cache_entry_free(ce);
			// Cleared because the entry is gone; the cleanup code releases any ce that is not
			// null.
			ce = nullptr;
			error = ext_xattr_set_entry(s, i->name_index, i->name, i->name_len, i->value, i->value_len);
			if (!error) {
				// The cache entry under the old hash was dropped above, and the block goes back in
				// under its new one. An empty set has no entry to hash.
				if (!IS_LAST_ENTRY(s->first))
					ext_xattr_rehash(BHDR(bs->bh), s->here);
				ext_xattr_cache_insert(ext3_xattr_cache, bs->bh);
			}
			unlock_buffer(bs->bh);
			if (error == -EIO)
				goto bad_block;
			if (!error)
				error = ext3_journal_dirty_metadata(handle, bs->bh);
			if (error)
				goto cleanup;
			// Even a block changed in place may now equal another one, so it goes through the same
			// search for a block to share.
			goto inserted;
		}
		// Shared: the change goes into a private copy.
		long offset = (char *)s->here - bs->bh->b_data;
		unlock_buffer(bs->bh);
		// The shared block itself is not changed in this step, so the journal access is given
		// back. ext3_xattr_release_block asks for it again when the count goes down.
		journal_release_buffer(handle, bs->bh);
		if (ce)
			mb_cache_entry_release(ce);
		ce = nullptr;
		// GFP_NOFS because a journal handle is open: reclaiming memory must not call back into the
		// file system.
		char *copy = (char *)kmalloc(bs->bh->b_size, GFP_NOFS);
		if (!copy) {
			error = -ENOMEM;
			// The search still points into the buffer at this point, so there is no copy to free.
			goto cleanup_keep_base;
		}
		memcpy(copy, bs->bh->b_data, bs->bh->b_size);
		((ext3_xattr_header *)copy)->h_refcount = cpu_to_le32(1);
		*s = {(ext3_xattr_entry *)(copy + sizeof(ext3_xattr_header)), copy, copy + bs->bh->b_size,
		      (ext3_xattr_entry *)(copy + offset), s->not_found};
	} else {
		// Zeroed memory makes the entry list empty from the start, since a zero word ends it.
		char *fresh = (char *)kzalloc(sb->s_blocksize, GFP_NOFS);
		if (!fresh)
			return -ENOMEM;
		ext3_xattr_header *h = (ext3_xattr_header *)fresh;
		h->h_magic = cpu_to_le32(EXT3_XATTR_MAGIC);
		h->h_blocks = h->h_refcount = cpu_to_le32(1);
		ext3_xattr_entry *first = (ext3_xattr_entry *)(h + 1);
		*s = {first, fresh, fresh + sb->s_blocksize, first, 1};
	}
	// The copy or fresh buffer is not visible to others, so it is changed without a buffer lock.
	error = ext_xattr_set_entry(s, i->name_index, i->name, i->name_len, i->value, i->value_len);
	if (error == -EIO)
		goto bad_block;
	if (error)
		goto cleanup;
	if (!IS_LAST_ENTRY(s->first))
		ext_xattr_rehash((ext3_xattr_header *)s->base, s->here);

inserted:
	// Without entries new_bh stays null, so the inode's block number becomes 0 below and the old
	// block is released.
	if (!IS_LAST_ENTRY(s->first)) {
		// On a match this gives back a locked buffer, and ce holds the cache entry. That entry is
		// kept until the count has been raised.
		new_bh = ext_xattr_cache_find(ext3_xattr_cache, sb, (ext3_xattr_header *)s->base,
					      EXT3_XATTR_REFCOUNT_MAX, ext3_xattr_read_error, inode, &ce);
		if (new_bh) {
			unlock_buffer(new_bh);
			// Finding the inode's own block needs no new count, as this inode is already one of
			// its users.
			if (new_bh != bs->bh) {
				// Share an equal block: one more user.
				inode_add_bytes(inode, sb->s_blocksize);
				error = ext3_journal_get_write_access(handle, new_bh);
				if (!error) {
					lock_buffer(new_bh);
					// Another inode may have taken the last place since
					// the search let go of the lock: look again.
					if (le32_to_cpu(BHDR(new_bh)->h_refcount) >= EXT3_XATTR_REFCOUNT_MAX) {
						// Everything taken for this try is given back, including the charge for
						// the block, before the search runs again. The full block now fails the
						// limit, so the search passes it over.
						unlock_buffer(new_bh);
						journal_release_buffer(handle, new_bh);
						inode_sub_bytes(inode, sb->s_blocksize);
						mb_cache_entry_release(ce);
						ce = nullptr;
						brelse(new_bh);
						new_bh = nullptr;
						goto inserted;
					}
					le32_add_cpu(&BHDR(new_bh)->h_refcount, 1);
					unlock_buffer(new_bh);
					error = ext3_journal_dirty_metadata(handle, new_bh);
				}
				if (error) {
					inode_sub_bytes(inode, sb->s_blocksize);
					goto cleanup;
				}
			}
			// Counted: a release may now see the new user.
			mb_cache_entry_release(ce);
			ce = nullptr;
		} else if (bs->bh && s->base == bs->bh->b_data) {
			// The block was changed in place and stays. It needs a second reference because
			// cleanup drops new_bh and the caller drops bs->bh.
			new_bh = bs->bh;
			get_bh(new_bh);
		} else {
			// The search for a free block starts in the inode's own group, which keeps the
			// attributes near the inode.
			ext3_fsblk_t goal = ext3_group_first_block_no(sb, EXT3_I(inode)->i_block_group);
			mutex_lock(&EXT3_I(inode)->truncate_mutex);
			ext3_fsblk_t block = ext3_new_block(handle, inode, goal, &error);
			mutex_unlock(&EXT3_I(inode)->truncate_mutex);
			if (error)
				goto cleanup;
			// The old contents do not matter, so the buffer is fetched without reading the disk.
			new_bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
			if (!new_bh) {
				ext3_free_blocks(handle, inode, block, 1);
				error = -EIO;
				goto cleanup;
			}
			lock_buffer(new_bh);
			error = ext3_journal_get_create_access(handle, new_bh);
			if (error) {
				unlock_buffer(new_bh);
				brelse(new_bh);
				new_bh = nullptr;
				ext3_free_blocks(handle, inode, block, 1);
				error = -EIO;
				goto cleanup;
			}
			// Both sides are one file system block long, so the whole buffer gets defined contents
			// and can be marked up to date without a read.
			memcpy(new_bh->b_data, s->base, new_bh->b_size);
			set_buffer_uptodate(new_bh);
			unlock_buffer(new_bh);
			ext_xattr_cache_insert(ext3_xattr_cache, new_bh);
			error = ext3_journal_dirty_metadata(handle, new_bh);
			if (error)
				goto cleanup;
		}
	}

	// Only the inode in memory changes here; ext3_xattr_set_handle writes it out in the same
	// handle.
	EXT3_I(inode)->i_file_acl = new_bh ? (u32)new_bh->b_blocknr : 0;
	// The old block is let go only after the new one is in place. If three inodes share it and one
	// changes its set, the count falls from 3 to 2 and the other two keep their attributes.
	if (bs->bh && bs->bh != new_bh)
		ext3_xattr_release_block(handle, inode, bs->bh);
	error = 0;

cleanup:
	if (ce)
		mb_cache_entry_release(ce);
	brelse(new_bh);
	// Only a private copy or fresh buffer was allocated here. A base inside bs->bh belongs to the
	// buffer.
	if (!(bs->bh && s->base == bs->bh->b_data))
		kfree(s->base);
	return error;
cleanup_keep_base:
	if (ce)
		mb_cache_entry_release(ce);
	return error;
bad_block:
	ext3_xattr_bad_block(inode, "ext3_xattr_block_set");
	error = -EIO;
	goto cleanup;
}

extern "C" {

// Looks in the inode first and then in the block, under one read lock, so a change that moves a
// value between the two is never seen halfway.
int ext3_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	if (!name)
		return -EINVAL;
	if (strlen(name) > 255)
		return -ERANGE;
	rwsem_read_guard g(&EXT3_I(inode)->xattr_sem);
	int error = ext3_xattr_ibody_get(inode, name_index, name, buffer, buffer_size);
	if (error != -ENODATA)
		return error;
	return ext3_xattr_block_get(inode, name_index, name, buffer, buffer_size);
}

ssize_t ext3_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = dentry->d_inode;
	rwsem_read_guard g(&EXT3_I(inode)->xattr_sem);
	int ret = TRY(ext3_xattr_ibody_list(inode, buffer, buffer_size));
	// With a 100-byte buffer and 30 bytes from the inode, the block's names go to offset 30 with
	// 70 bytes left. A null buffer must stay null, or the block listing would take it for a real
	// one.
	if (buffer) {
		buffer += ret;
		buffer_size -= ret;
	}
	int ret2 = TRY(ext3_xattr_block_list(inode, buffer, buffer_size));
	return ret + ret2;
}

// Stores, replaces or removes one attribute inside the caller's handle. The inode's area is tried
// first and the block takes what does not fit; a copy of the name left in the other place is then
// removed. With XATTR_REPLACE a missing name gives -ENODATA, and with XATTR_CREATE an existing one
// gives -EEXIST. Removing a missing name without flags succeeds and changes nothing.
int ext3_xattr_set_handle(journal_handle *handle, struct inode *inode, int name_index, const char *name,
			  const void *value, size_t value_len, int flags)
{
	ext3_xattr_info i = {name_index, name, 0, value, value_len};
	ext3_xattr_ibody_state is = {};
	// The block is searched only when the inode lacks the name: until then
	// nothing was found in it.
	ext3_xattr_block_state bs = {};
	bs.s.not_found = 1;
	int error;

	if (!name)
		return -EINVAL;
	// Measured only after the null check, which is why the request starts with length 0.
	i.name_len = strlen(name);
	if (i.name_len > 255)
		return -ERANGE;
	rwsem_write_guard g(&EXT3_I(inode)->xattr_sem);
	error = ext3_get_inode_loc(inode, &is.iloc);
	if (error)
		goto cleanup;
	// Needed before the first byte of the inode's buffer changes, including the wipe just below.
	error = ext3_journal_get_write_access(handle, is.iloc.bh);
	if (error)
		goto cleanup;
	// A new inode's slot on disk may hold old bytes, so it is cleared before it is searched.
	// Dropping the flag keeps a later call from wiping the attributes stored now.
	if (EXT3_I(inode)->i_state & EXT3_STATE_NEW) {
		memset(ext3_raw_inode(&is.iloc), 0, EXT3_INODE_SIZE(inode->i_sb));
		EXT3_I(inode)->i_state &= ~EXT3_STATE_NEW;
	}
	error = ext3_xattr_ibody_find(inode, &i, &is);
	if (error)
		goto cleanup;
	if (is.s.not_found) {
		error = ext3_xattr_block_find(inode, &i, &bs);
		if (error)
			goto cleanup;
	}
	if (is.s.not_found && bs.s.not_found) {
		error = -ENODATA;
		if (flags & XATTR_REPLACE)
			goto cleanup;
		error = 0;
		if (!value)
			goto cleanup;
	} else {
		error = -EEXIST;
		if (flags & XATTR_CREATE)
			goto cleanup;
	}
	if (!value) {
		if (!is.s.not_found)
			error = ext3_xattr_ibody_set(handle, inode, &i, &is);
		else if (!bs.s.not_found)
			error = ext3_xattr_block_set(handle, inode, &i, &bs);
	} else {
		error = ext3_xattr_ibody_set(handle, inode, &i, &is);
		if (!error && !bs.s.not_found) {
			// The new value is in the inode, so the one in the block is out of date. The same
			// request with a null value removes it.
			i.value = nullptr;
			error = ext3_xattr_block_set(handle, inode, &i, &bs);
		} else if (error == -ENOSPC) {
			// The block was not searched if the name was found in the inode. It must be read now,
			// or ext3_xattr_block_set would start from an empty set and lose the block's other
			// attributes.
			if (EXT3_I(inode)->i_file_acl && !bs.s.base) {
				error = ext3_xattr_block_find(inode, &i, &bs);
				if (error)
					goto cleanup;
			}
			error = ext3_xattr_block_set(handle, inode, &i, &bs);
			if (error)
				goto cleanup;
			// The old value in the inode goes only after the block has the new one, so a failed
			// store leaves the old value readable.
			if (!is.s.not_found) {
				i.value = nullptr;
				error = ext3_xattr_ibody_set(handle, inode, &i, &is);
			}
		}
	}
	if (!error) {
		ext3_xattr_update_super_block(handle, inode->i_sb);
		inode->i_ctime.tv_sec = current_fs_time(inode->i_sb).tv_sec;
		inode->i_ctime.tv_nsec = 0;
		// Also carries the new block number and change time to disk, so it must come after both
		// are set.
		error = ext3_mark_iloc_dirty(handle, inode, &is.iloc);
		is.iloc.bh = nullptr;	/* consumed */
		if (IS_SYNC(inode))
			handle->h_sync = 1;
	}
cleanup:
	brelse(is.iloc.bh);
	brelse(bs.bh);
	return error;
}

// Runs the change in a handle of its own. When space runs out, the handle is closed before the
// retry, as blocks freed by a running transaction become usable only after it commits.
int ext3_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags)
{
	int error, retries = 0;
retry:
	journal_handle *handle = ext3_journal_start(inode, EXT3_DATA_TRANS_BLOCKS(inode->i_sb));
	if (IS_ERR(handle))
		return PTR_ERR(handle);
	error = ext3_xattr_set_handle(handle, inode, name_index, name, value, value_len, flags);
	int error2 = ext3_journal_stop(handle);
	if (error == -ENOSPC && ext3_should_retry_alloc(inode->i_sb, &retries))
		goto retry;
	// The error of the change itself comes first; the journal's counts only when the change
	// succeeded.
	return error ? error : error2;
}

// Gives up the inode's use of its block when the inode is deleted. Attributes inside the inode
// need no work here. If the block cannot be read or its header is bad, the error is reported and
// the block number stays as it is.
void ext3_xattr_delete_inode(journal_handle *handle, struct inode *inode)
{
	super_block *sb = inode->i_sb;
	if (!EXT3_I(inode)->i_file_acl)
		return;
	buffer_head *bh = __bread(sb->s_bdev, EXT3_I(inode)->i_file_acl, sb->s_blocksize);
	if (!bh) {
		ext3_error(sb, "ext3_xattr_delete_inode", "inode %lu: block %u read error", inode->i_ino,
			   EXT3_I(inode)->i_file_acl);
		return;
	}
	// Only the header is checked, since releasing the block uses its count and not its entries.
	if (!ext_xattr_header_ok(BHDR(bh))) {
		ext3_xattr_bad_block(inode, "ext3_xattr_delete_inode");
	} else {
		ext3_xattr_release_block(handle, inode, bh);
		EXT3_I(inode)->i_file_acl = 0;
	}
	brelse(bh);
}

// Removes this device's cache entries at unmount, while those of other volumes stay.
void ext3_xattr_put_super(super_block *sb) { mb_cache_shrink(sb->s_bdev); }

// Must succeed before any attribute block is read or changed, since those paths use the cache
// without a null check.
int init_ext3_xattr(void)
{
	ext3_xattr_cache = mb_cache_create("ext3_xattr", nullptr, sizeof(mb_cache_entry), 1, 6);
	return ext3_xattr_cache ? 0 : -ENOMEM;
}

void exit_ext3_xattr(void)
{
	// The check lets this run even when the cache was never created.
	if (ext3_xattr_cache)
		mb_cache_destroy(ext3_xattr_cache);
	ext3_xattr_cache = nullptr;
}

}	// extern "C"

// The two name spaces.

struct ext3_xattr_fs {
	// The user name space depends on a mount option, so it can differ from one volume to the next.
	static bool user_xattr(struct inode *inode) { return ext3_test_opt(inode->i_sb, XATTR_USER); }
	static int get(struct inode *inode, int index, const char *name, void *buffer, size_t size)
	{
		return ext3_xattr_get(inode, index, name, buffer, size);
	}
	static int set(struct inode *inode, int index, const char *name, const void *value, size_t size, int flags)
	{
		return ext3_xattr_set(inode, index, name, value, size, flags);
	}
};
using ext3_xattr_ns = ext_xattr_ns<ext3_xattr_fs>;

// Indexed by the name index stored in an entry. The null slots are indexes without a handler here.
static constinit const xattr_handler *const ext3_xattr_handler_slots[EXT3_XATTR_HANDLERS] = {
	[0] = nullptr,
	[EXT3_XATTR_INDEX_USER] = &ext3_xattr_ns::user_handler,
	[EXT3_XATTR_INDEX_POSIX_ACL_ACCESS] = nullptr,
	[EXT3_XATTR_INDEX_POSIX_ACL_DEFAULT] = nullptr,
	[EXT3_XATTR_INDEX_TRUSTED] = &ext3_xattr_ns::trusted_handler,
};

static const xattr_handler *const *ext3_xattr_handler_map(void) { return ext3_xattr_handler_slots; }

// A plain list ended by null, unlike the table above, where a null may stand between handlers.
constinit const xattr_handler *ext3_xattr_handlers[] = {
	&ext3_xattr_ns::user_handler,
	&ext3_xattr_ns::trusted_handler,
	nullptr,
};
