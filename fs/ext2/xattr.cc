// ext2 extended attributes: one attribute block per inode, shared between
// inodes with equal attribute sets through the metadata block cache.
#include "fs/ext2/ext2.h"
#include "fs/ext_common/xattr.h"
#include "fs/ext_common/xattr_ns.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mbcache.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/xattr.h"

// Reads, lists, changes and drops the extended attributes of an inode, which live in one block
// named by i_file_acl. A change edits that block in place if this inode is its one user; otherwise
// it builds a copy in memory, and ext2_xattr_set2 then finds an equal block to share, keeps the
// old one or allocates a new one. The header's h_refcount counts the inodes on a block, and
// ext2_xattr_cache finds blocks by content hash. xattr_sem guards an inode's attributes, while the
// buffer lock guards the count, which other inodes can change too.
#define HDR(bh) ((ext3_xattr_header *)((bh)->b_data))
#define ENTRY(ptr) ((ext3_xattr_entry *)(ptr))
#define FIRST_ENTRY(bh) ENTRY(HDR(bh) + 1)

static mb_cache *ext2_xattr_cache;

// Sized as the highest index plus one, so that a name index can subscript the table directly.
#define EXT2_XATTR_HANDLERS (EXT3_XATTR_INDEX_TRUSTED + 1)
// The handlers by name index (defined with them at the end).
static const xattr_handler *const *ext2_xattr_handler_map(void);

static bool ext2_xattr_block_ok(buffer_head *bh)
{
	ext_xattr_search s = {FIRST_ENTRY(bh), bh->b_data, bh->b_data + bh->b_size, nullptr, 0};
	// The header is checked first, so the entries are walked only in a block that has a valid one.
	return ext_xattr_header_ok(HDR(bh)) && ext_xattr_space_ok(&s);
}

static void ext2_xattr_read_error(void *ctx, unsigned long block)
{
	struct inode *inode = (struct inode *)ctx;
	ext2_error(inode->i_sb, "ext2_xattr_cache_find", "inode %ld: block %ld read error", (long)inode->i_ino,
		   (long)block);
}

// ext2 lets a block with exactly the limit of users gain one more.
static buffer_head *ext2_xattr_cache_find(struct inode *inode, ext3_xattr_header *header)
{
	// A hit comes back locked and with a reference; ext2_xattr_set2 undoes both.
	return ext_xattr_cache_find(ext2_xattr_cache, inode->i_sb, header, EXT2_XATTR_REFCOUNT_MAX + 1,
				    ext2_xattr_read_error, inode, nullptr);
}

static void ext2_xattr_update_super_block(super_block *sb)
{
	if (EXT2_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_EXT_ATTR))
		return;
	// A revision-0 super block carries no features: it is upgraded first.
	lock_kernel();
	ext2_update_dynamic_rev(sb);
	EXT2_SET_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_EXT_ATTR);
	unlock_kernel();
	sb->s_dirt = 1;
	mark_buffer_dirty(EXT2_SB(sb)->s_sbh);
}

// The inode gives up its use of bh: the last user frees the block, whose
// buffer must then not reach the disk; another user's block loses one from
// its count, written back with write_count (not when the count only undoes
// a raise that never reached the disk). The caller keeps its reference.
static void ext2_xattr_drop_user(struct inode *inode, buffer_head *bh, bool write_count)
{
	mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, bh->b_bdev, bh->b_blocknr);
	lock_buffer(bh);
	// The count is tested under the buffer lock, so no other inode can join or leave between the
	// test and the change.
	if (HDR(bh)->h_refcount == cpu_to_le32(1)) {
		// A freed block must leave the cache, or a later lookup could share it.
		if (ce)
			mb_cache_entry_free(ce);
		ext2_free_blocks(inode, bh->b_blocknr, 1);
		unlock_buffer(bh);
		// bforget drops a reference, so one is taken for it and the caller's own stays valid.
		get_bh(bh);
		bforget(bh);
	} else {
		le32_add_cpu(&HDR(bh)->h_refcount, -1);
		if (ce)
			mb_cache_entry_release(ce);
		// Each sharing inode is charged for the whole block, so leaving takes the charge off
		// although the block lives on.
		inode_sub_bytes(inode, inode->i_sb->s_blocksize);
		if (write_count)
			mark_buffer_dirty(bh);
		unlock_buffer(bh);
	}
	mark_inode_dirty(inode);
}

// Moves the inode from old_bh to a block holding header, or to none if header is null. header
// either lies inside old_bh (changed in place) or is a separate buffer that the caller frees. The
// new block is secured first, then the inode is pointed at it, and only then is the old one given
// up, so a failed allocation leaves the inode as it was. The caller must not hold old_bh's lock,
// since dropping a user takes it.
static int ext2_xattr_set2(struct inode *inode, buffer_head *old_bh, ext3_xattr_header *header)
{
	super_block *sb = inode->i_sb;
	buffer_head *new_bh = nullptr;
	int error;

	if (header) {
		new_bh = ext2_xattr_cache_find(inode, header);
		if (new_bh) {
			// Setting a value that is already there on a shared block ends here: the copy equals
			// the block it came from. With three users the count stays 3, as this inode is already
			// among them.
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
			// The cleanup releases new_bh and the caller releases old_bh, so the one buffer needs
			// two references.
			get_bh(new_bh);
			ext_xattr_cache_insert(ext2_xattr_cache, new_bh);
		} else {
			// The search for a free block starts at the first block of the inode's own group.
			ext2_fsblk_t goal = ext2_group_first_block_no(sb, EXT2_I(inode)->i_block_group);
			mutex_lock(&EXT2_I(inode)->truncate_mutex);
			int block = ext2_new_block(inode, goal, &error);
			mutex_unlock(&EXT2_I(inode)->truncate_mutex);
			if (error)
				goto cleanup;
			new_bh = __getblk(sb->s_bdev, block, sb->s_blocksize);
			if (!new_bh) {
				// Without a buffer the block cannot be filled, so it goes back at once.
				ext2_free_blocks(inode, block, 1);
				mark_inode_dirty(inode);
				error = -EIO;
				goto cleanup;
			}
			lock_buffer(new_bh);
			memcpy(new_bh->b_data, header, new_bh->b_size);
			// The whole block was just written in memory, so it counts as up to date without a
			// read.
			set_buffer_uptodate(new_bh);
			unlock_buffer(new_bh);
			// Inserted only once filled, because from here on other inodes may find and share it.
			ext_xattr_cache_insert(ext2_xattr_cache, new_bh);
			ext2_xattr_update_super_block(sb);
		}
		mark_buffer_dirty(new_bh);
		if (IS_SYNC(inode)) {
			(void)sync_dirty_buffer(new_bh);
			// Preset for the failure exit below; otherwise the inode sync further down overwrites
			// it.
			error = -EIO;
			// The inode never came to use the block whose write failed.
			if (buffer_req(new_bh) && !buffer_uptodate(new_bh)) {
				if (new_bh != old_bh)
					ext2_xattr_drop_user(inode, new_bh, false);
				goto cleanup;
			}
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

	// Also clears an -ENOSPC that was let through above.
	error = 0;
	if (old_bh && old_bh != new_bh)
		ext2_xattr_drop_user(inode, old_bh, true);
cleanup:
	brelse(new_bh);
	return error;
}

extern "C" {

// Returns the length of the value, or a negative error. A null buffer only asks for the length:
// for a 20-byte value it gives 20, while a 16-byte buffer gives -ERANGE and nothing is copied.
int ext2_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size)
{
	buffer_head *bh = nullptr;
	ext_xattr_search s;
	size_t name_len, size;
	int error;

	if (!name)
		return -EINVAL;
	rwsem_read_guard g(&EXT2_I(inode)->xattr_sem);
	error = -ENODATA;
	if (!EXT2_I(inode)->i_file_acl)
		goto cleanup;
	bh = __bread(inode->i_sb->s_bdev, EXT2_I(inode)->i_file_acl, inode->i_sb->s_blocksize);
	error = -EIO;
	if (!bh)
		goto cleanup;
	if (!ext2_xattr_block_ok(bh)) {
	bad_block:
		ext2_error(inode->i_sb, "ext2_xattr_get", "inode %ld: bad block %d", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		error = -EIO;
		goto cleanup;
	}
	name_len = strlen(name);
	error = -ERANGE;
	// Tested after the block is read, so an inode without attributes answers -ENODATA even for an
	// overlong name.
	if (name_len > 255)
		goto cleanup;
	s = {FIRST_ENTRY(bh), bh->b_data, bh->b_data + bh->b_size, nullptr, 0};
	error = ext_xattr_find_entry(&s, name_index, name, name_len, false);
	if (error == -EIO)
		goto bad_block;
	// Done even if the name was not found: the block itself is valid and can be shared.
	ext_xattr_cache_insert(ext2_xattr_cache, bh);
	if (error)
		goto cleanup;
	size = le32_to_cpu(s.here->e_value_size);
	if (buffer) {
		error = -ERANGE;
		if (size > buffer_size)
			goto cleanup;
		// The value offset counts from the start of the block, not from the entry.
		memcpy(buffer, bh->b_data + le16_to_cpu(s.here->e_value_offs), size);
	}
	error = size;
cleanup:
	brelse(bh);
	return error;
}

ssize_t ext2_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	struct inode *inode = dentry->d_inode;
	buffer_head *bh = nullptr;
	int error;

	rwsem_read_guard g(&EXT2_I(inode)->xattr_sem);
	error = 0;
	if (!EXT2_I(inode)->i_file_acl)
		goto cleanup;
	bh = __bread(inode->i_sb->s_bdev, EXT2_I(inode)->i_file_acl, inode->i_sb->s_blocksize);
	error = -EIO;
	if (!bh)
		goto cleanup;
	if (!ext2_xattr_block_ok(bh)) {
		ext2_error(inode->i_sb, "ext2_xattr_list", "inode %ld: bad block %d", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		error = -EIO;
		goto cleanup;
	}
	ext_xattr_cache_insert(ext2_xattr_cache, bh);
	error = ext_xattr_list_entries(inode, FIRST_ENTRY(bh), ext2_xattr_handler_map(), EXT2_XATTR_HANDLERS, buffer,
				       buffer_size);
cleanup:
	brelse(bh);
	return error;
}

// A null value removes the attribute, while a non-null value of length 0 stores an empty one.
// Removing a missing name succeeds, unless XATTR_REPLACE turns it into -ENODATA.
int ext2_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags)
{
	super_block *sb = inode->i_sb;
	buffer_head *bh = nullptr;
	ext3_xattr_header *header = nullptr;
	ext_xattr_search s = {};
	size_t name_len;
	int error;

	if (!value)
		value_len = 0;
	if (!name)
		return -EINVAL;
	name_len = strlen(name);
	if (name_len > 255 || value_len > sb->s_blocksize)
		return -ERANGE;
	rwsem_write_guard g(&EXT2_I(inode)->xattr_sem);
	if (EXT2_I(inode)->i_file_acl) {
		bh = __bread(sb->s_bdev, EXT2_I(inode)->i_file_acl, sb->s_blocksize);
		error = -EIO;
		if (!bh)
			goto cleanup;
		header = HDR(bh);
		if (!ext2_xattr_block_ok(bh)) {
		bad_block:
			ext2_error(sb, "ext2_xattr_set", "inode %ld: bad block %d", (long)inode->i_ino,
				   EXT2_I(inode)->i_file_acl);
			error = -EIO;
			goto cleanup;
		}
		s = {FIRST_ENTRY(bh), bh->b_data, bh->b_data + bh->b_size, nullptr, 0};
		// Only corruption matters here; a missing name is reported through s.not_found.
		if (ext_xattr_find_entry(&s, name_index, name, name_len, true) == -EIO)
			goto bad_block;
	} else
		s.not_found = 1;

	if (s.not_found) {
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
	}
	// For a first attribute, entry and value must fit beside the header and the four-byte end
	// mark. With 1024-byte blocks and a 32-byte header that leaves 988 bytes.
	if (header) {
		error = ext_xattr_fits(&s, name_len, value, value_len);
		if (error == -EIO)
			goto bad_block;
	} else
		error = EXT3_XATTR_LEN(name_len) + EXT3_XATTR_SIZE(value_len) >
				sb->s_blocksize - sizeof(ext3_xattr_header) - sizeof(u32)
			? -ENOSPC
			: 0;
	if (error)
		goto cleanup;

	// Here we know that we can set the new attribute.
	if (header) {
		// The cached hash describes the old contents, so the entry must go before the block is
		// edited.
		mb_cache_entry *ce = mb_cache_entry_get(ext2_xattr_cache, bh->b_bdev, bh->b_blocknr);
		lock_buffer(bh);
		if (header->h_refcount == cpu_to_le32(1)) {
			if (ce)
				mb_cache_entry_free(ce);
			// Change it in place, still locked.
		} else {
			if (ce)
				mb_cache_entry_release(ce);
			unlock_buffer(bh);
			// Other inodes still use this block, so the edit goes to a private copy with a count
			// of one.
			header = (ext3_xattr_header *)kmalloc(bh->b_size, GFP_KERNEL);
			error = -ENOMEM;
			if (!header)
				goto cleanup;
			memcpy(header, HDR(bh), bh->b_size);
			header->h_refcount = cpu_to_le32(1);
			// The search pointed into the buffer; each pointer moves to the same offset in the
			// copy.
			s.here = ENTRY((char *)header + ((char *)s.here - bh->b_data));
			s.first = ENTRY(header + 1);
			s.base = (char *)header;
			s.end = (char *)header + bh->b_size;
		}
	} else {
		// The zeroes already end the entry list, so the new block starts as a valid empty one.
		header = (ext3_xattr_header *)kzalloc(sb->s_blocksize, GFP_KERNEL);
		error = -ENOMEM;
		if (!header)
			goto cleanup;
		header->h_magic = cpu_to_le32(EXT3_XATTR_MAGIC);
		header->h_blocks = header->h_refcount = cpu_to_le32(1);
		s = {ENTRY(header + 1), (char *)header, (char *)header + sb->s_blocksize, ENTRY(header + 1), 1};
	}

	(void)ext_xattr_set_entry(&s, name_index, name, name_len, value, value_len);
	// No first entry means the last attribute was removed. Both branches unlock before
	// ext2_xattr_set2, which may lock the same buffer again.
	if (IS_LAST_ENTRY(ENTRY(header + 1))) {
		// This block is now empty.
		if (bh && header == HDR(bh))
			unlock_buffer(bh);
		error = ext2_xattr_set2(inode, bh, nullptr);
	} else {
		// The hash must be current before the cache lookup, and an in-place block is still locked
		// while it changes.
		ext_xattr_rehash(header, s.here);
		if (bh && header == HDR(bh))
			unlock_buffer(bh);
		error = ext2_xattr_set2(inode, bh, header);
	}

cleanup:
	// header is freed only if it is a separate buffer; when edited in place it is part of bh.
	if (!(bh && header == HDR(bh)))
		kfree(header);
	brelse(bh);
	return error;
}

// Gives up the block of an inode that is going away. Only the header is checked, since the count
// is all that is needed and no entry is read.
void ext2_xattr_delete_inode(struct inode *inode)
{
	buffer_head *bh = nullptr;
	rwsem_write_guard g(&EXT2_I(inode)->xattr_sem);
	if (!EXT2_I(inode)->i_file_acl)
		goto cleanup;
	bh = __bread(inode->i_sb->s_bdev, EXT2_I(inode)->i_file_acl, inode->i_sb->s_blocksize);
	if (!bh) {
		ext2_error(inode->i_sb, "ext2_xattr_delete_inode", "inode %ld: block %d read error", (long)inode->i_ino,
			   EXT2_I(inode)->i_file_acl);
		goto cleanup;
	}
	if (!ext_xattr_header_ok(HDR(bh))) {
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
			// As in ext2_xattr_drop_user, bforget uses up this extra reference and the cleanup
			// releases the first.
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
	// Reached only once the block was given up; after a read error or a bad header the field keeps
	// its value.
	EXT2_I(inode)->i_file_acl = 0;
cleanup:
	brelse(bh);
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

struct ext2_xattr_fs {
	static bool user_xattr(struct inode *inode) { return test_opt(inode->i_sb, XATTR_USER); }
	static int get(struct inode *inode, int index, const char *name, void *buffer, size_t size)
	{
		return ext2_xattr_get(inode, index, name, buffer, size);
	}
	static int set(struct inode *inode, int index, const char *name, const void *value, size_t size, int flags)
	{
		return ext2_xattr_set(inode, index, name, value, size, flags);
	}
};
using ext2_xattr_ns = ext_xattr_ns<ext2_xattr_fs>;

// Indexed by the name index stored in an entry; the ACL indexes have no handler here.
static constinit const xattr_handler *const ext2_xattr_handler_slots[EXT2_XATTR_HANDLERS] = {
	[0] = nullptr,
	[EXT3_XATTR_INDEX_USER] = &ext2_xattr_ns::user_handler,
	[EXT3_XATTR_INDEX_POSIX_ACL_ACCESS] = nullptr,
	[EXT3_XATTR_INDEX_POSIX_ACL_DEFAULT] = nullptr,
	[EXT3_XATTR_INDEX_TRUSTED] = &ext2_xattr_ns::trusted_handler,
};

static const xattr_handler *const *ext2_xattr_handler_map(void) { return ext2_xattr_handler_slots; }

// Unlike the table above, this list is not indexed: it is packed and ends with a null.
constinit const xattr_handler *ext2_xattr_handlers[] = {
	&ext2_xattr_ns::user_handler,
	&ext2_xattr_ns::trusted_handler,
	nullptr,
};
