// Attribute blocks in the metadata block cache, keyed by their hash, and
// the search for a block to share.
#include "fs/ext_common/xattr.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mbcache.h"

extern "C" {

void ext_xattr_cache_insert(mb_cache *cache, buffer_head *bh)
{
	unsigned hash = le32_to_cpu(((ext3_xattr_header *)bh->b_data)->h_hash);
	mb_cache_entry *ce = mb_cache_entry_alloc(cache, GFP_NOFS);
	if (!ce)
		return;
	if (mb_cache_entry_insert(ce, bh->b_bdev, bh->b_blocknr, &hash))
		mb_cache_entry_free(ce);	/* -EBUSY: already cached */
	else
		mb_cache_entry_release(ce);
}

buffer_head *ext_xattr_cache_find(mb_cache *cache, super_block *sb, const ext3_xattr_header *header,
				  unsigned full, void (*read_error)(void *ctx, unsigned long block), void *ctx)
{
	u32 hash = le32_to_cpu(header->h_hash);
	if (!header->h_hash)
		return nullptr;	/* never share */
again:
	mb_cache_entry *ce = mb_cache_entry_find_first(cache, 0, sb->s_bdev, hash);
	while (ce) {
		if (IS_ERR(ce)) {
			if (PTR_ERR(ce) == -EAGAIN)
				goto again;
			break;
		}
		buffer_head *bh = __bread(sb->s_bdev, ce->e_block, sb->s_blocksize);
		if (!bh) {
			read_error(ctx, (unsigned long)ce->e_block);
		} else {
			lock_buffer(bh);
			const ext3_xattr_header *other = (const ext3_xattr_header *)bh->b_data;
			if (le32_to_cpu(other->h_refcount) >= full) {
				// Shared as far as it may be.
			} else if (ext_xattr_header_ok(other) && ext_xattr_cmp(header, other, sb->s_blocksize) == 0) {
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
