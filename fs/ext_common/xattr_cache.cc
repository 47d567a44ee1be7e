// The kernel side of the shared attribute code: listing names through
// the handlers, attribute blocks in the metadata block cache keyed by
// their hash, and the search for a block to share.
#include "fs/ext_common/xattr.h"
#include "vorix/buffer_head.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mbcache.h"
#include "vorix/xattr.h"

extern "C" {

// Turns stored entries into listed names and finds an existing block to share. Listing picks a
// handler by each entry's name index and adds up the lengths the handlers return. Sharing has two
// halves: the insert files a block under its header hash, and the search walks the cache entries
// with that hash, compares the contents under the buffer lock and returns a match still locked.
const xattr_handler *ext_xattr_handler_of(const xattr_handler *const *map, int n, int name_index)
{
	return name_index > 0 && name_index < n ? map[name_index] : nullptr;
}

int ext_xattr_list_entries(struct inode *inode, const ext3_xattr_entry *entry, const xattr_handler *const *map,
			   int n, char *buffer, size_t buffer_size)
{
	size_t rest = buffer_size;
	for (; !IS_LAST_ENTRY(entry); entry = EXT3_XATTR_NEXT(entry)) {
		const xattr_handler *handler = ext_xattr_handler_of(map, n, entry->e_name_index);
		// Entries whose index has no handler are left out of the listing and its length.
		if (!handler)
			continue;
		size_t size = handler->list(inode, buffer, rest, entry->e_name, entry->e_name_len);
		if (buffer) {
			// Tested before the subtraction, so rest cannot wrap while a buffer is being filled.
			if (size > rest)
				return -ERANGE;
			buffer += size;
		}
		// Without a buffer rest may wrap, which is harmless in unsigned arithmetic: from size 0,
		// one 9-byte name still yields 0 - (0 - 9) = 9 at the end.
		rest -= size;
	}
	return (int)(buffer_size - rest);
}

size_t ext_xattr_user_list(bool enabled, char *list, size_t list_size, const char *name, size_t name_len)
{
	if (!enabled)
		return 0;
	return ext_xattr_list_name(XATTR_USER_PREFIX, sizeof(XATTR_USER_PREFIX) - 1, list, list_size, name, name_len);
}

size_t ext_xattr_trusted_list(char *list, size_t list_size, const char *name, size_t name_len)
{
	if (!capable(CAP_SYS_ADMIN))
		return 0;
	return ext_xattr_list_name(XATTR_TRUSTED_PREFIX, sizeof(XATTR_TRUSTED_PREFIX) - 1, list, list_size, name,
				   name_len);
}

void ext_xattr_cache_insert(mb_cache *cache, buffer_head *bh)
{
	unsigned hash = le32_to_cpu(((ext3_xattr_header *)bh->b_data)->h_hash);
	// GFP_NOFS keeps the allocation from re-entering the file system. If it fails, the block
	// merely cannot be found for sharing.
	mb_cache_entry *ce = mb_cache_entry_alloc(cache, GFP_NOFS);
	if (!ce)
		return;
	if (mb_cache_entry_insert(ce, bh->b_bdev, bh->b_blocknr, &hash))
		mb_cache_entry_free(ce);	/* -EBUSY: already cached */
	else
		mb_cache_entry_release(ce);
}

buffer_head *ext_xattr_cache_find(mb_cache *cache, super_block *sb, const ext3_xattr_header *header,
				  unsigned full, void (*read_error)(void *ctx, unsigned long block), void *ctx,
				  mb_cache_entry **pce)
{
	u32 hash = le32_to_cpu(header->h_hash);
	if (!header->h_hash)
		return nullptr;	/* never share */
again:
	mb_cache_entry *ce = mb_cache_entry_find_first(cache, 0, sb->s_bdev, hash);
	while (ce) {
		if (IS_ERR(ce)) {
			// The walk cannot go on from this error, so it starts over at the first entry with the
			// hash.
			if (PTR_ERR(ce) == -EAGAIN)
				goto again;
			break;
		}
		buffer_head *bh = __bread(sb->s_bdev, ce->e_block, sb->s_blocksize);
		if (!bh) {
			read_error(ctx, (unsigned long)ce->e_block);
		} else {
			// The user count and the contents are judged under the lock, and a match keeps it, so
			// the caller can add its user before another lock holder changes the block.
			lock_buffer(bh);
			const ext3_xattr_header *other = (const ext3_xattr_header *)bh->b_data;
			if (le32_to_cpu(other->h_refcount) >= full) {
				// Shared as far as it may be.
			} else if (ext_xattr_header_ok(other) && ext_xattr_cmp(header, other, sb->s_blocksize) == 0) {
				if (pce)
					*pce = ce;
				else
					mb_cache_entry_release(ce);
				return bh;
			}
			unlock_buffer(bh);
			brelse(bh);
		}
		ce = mb_cache_entry_find_next(ce, 0, sb->s_bdev, hash);
	}
	return nullptr;
}

}	// extern "C"
