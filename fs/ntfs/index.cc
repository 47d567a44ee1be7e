// View indexes, such as the quota index "$Q": B+trees of keys with data
// ordered by the index's collation rule. Lookups read copies of the root's
// record and of the blocks on the way down.
#include "fs/ntfs/index.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Deeper than any index a volume can hold: a longer descent is a loop.
constexpr int max_depth = 32;

// The entry lies inside [p, end) and its key and data fit inside it.
bool view_entry_ok(const u8 *p, const u8 *end)
{
	auto *ie = (const INDEX_ENTRY *)p;
	// The order of these tests matters: ie->length is read only once the fixed header is known to
	// fit. A length of at least the header's size also means walk_node moves forward on each step,
	// so a zero length on disk cannot make it spin.
	if (p + sizeof(INDEX_ENTRY) > end || ie->length < sizeof(INDEX_ENTRY) || p + ie->length > end ||
	    (ie->length & 7))
		return false;
	if ((ie->flags & INDEX_ENTRY_NODE) && ie->length < sizeof(INDEX_ENTRY) + sizeof(VCN))
		return false;
	if (ie->flags & INDEX_ENTRY_END)
		return true;
	// The key starts right after the header and must end at or before the data, and the data must
	// end within the entry.
	return sizeof(INDEX_ENTRY) + ie->key_length <= ie->data.vi.data_offset &&
	       (u32)ie->data.vi.data_offset + ie->data.vi.data_length <= ie->length;
}

// One node's entries in order: 0 when the key is found, -ENOENT at the
// first entry that sorts after it (or the end entry), -EIO.
int walk_node(ntfs_index_context *ictx, u8 *p, u8 *end, const void *key, int key_len, INDEX_ENTRY **out)
{
	ntfs_volume *vol = ictx->idx_ni->vol;
	for (;;) {
		// A node that runs out without an end entry fails here when p reaches end, so it counts as
		// corruption and not as a missing key.
		if (!view_entry_ok(p, end)) {
			ntfs_error(vol->sb, "Corrupt index.  Aborting lookup.");
			return -EIO;
		}
		// Handed out before the comparison, because on -ENOENT the caller needs this entry as the
		// insertion point or as the way down to a child.
		auto *ie = (INDEX_ENTRY *)p;
		*out = ie;
		if (ie->flags & INDEX_ENTRY_END)
			return -ENOENT;
		const u8 *k = p + sizeof(INDEX_ENTRY);
		if (key_len == ie->key_length && !memcmp(key, k, key_len))
			return 0;
		// The 32-bit rule compares 4-byte keys only; another length on
		// disk is damage.
		if (ictx->idx_ni->collation_rule == COLLATION_NTOFS_ULONG && ie->key_length != 4) {
			ntfs_error(vol->sb, "Corrupt index.  Aborting lookup.");
			return -EIO;
		}
		// With numeric keys 3 and 7 in the node, looking up 5 passes 3 (r > 0) and stops at 7 (r <
		// 0), with *out left at 7.
		int r = ntfs_collate(vol, ictx->idx_ni->collation_rule, key, key_len, k, ie->key_length);
		if (r < 0)
			return -ENOENT;
		if (!r)
			return 0;
		p += ie->length;
	}
}

// These pointers go into the copied record or block, so the context must take over that copy as
// well.
void fill(ntfs_index_context *ictx, INDEX_ENTRY *ie)
{
	ictx->entry = ie;
	ictx->data = (u8 *)ie + ie->data.vi.data_offset;
	ictx->data_len = ie->data.vi.data_length;
}

// The index block at vcn into buf, checked.
int read_block(ntfs_index_context *ictx, VCN vcn, u8 *buf)
{
	ntfs_inode *ni = ictx->idx_ni;
	ntfs_volume *vol = ni->vol;
	u32 bs = ni->index_block_size;
	// The unit of a VCN varies: with index_vcn_size_bits of 9, VCN 8 is byte 4096. The caller has
	// already refused negative VCNs.
	u64 off = (u64)vcn << ni->index_vcn_size_bits;
	if (off + bs > (u64)ni->initialized_size) {
		ntfs_error(vol->sb, "Out of bounds check failed.  Corrupt inode 0x%lx or driver bug.", ni->mft_no);
		return -EIO;
	}
	int err = ntfs_read_runs(vol, ni->ia_rl, off, bs, buf);
	if (err) {
		ntfs_error(vol->sb, "Failed to map index page, error %ld.", (long)err);
		return err;
	}
	auto *ib = (INDEX_BLOCK *)buf;
	// The fix-ups are undone in place before the block's fields are relied on. A block lying in a
	// hole was read as zeros and is refused here too.
	if (post_read_mst_fixup((NTFS_RECORD *)buf, bs) || ib->magic != magic_INDX) {
		ntfs_error(vol->sb, "Index record with vcn 0x%llx is corrupt.  Corrupt inode 0x%lx.  Run chkdsk.",
			   (unsigned long long)vcn, ni->mft_no);
		return -EIO;
	}
	if (ib->index_block_vcn != vcn) {
		ntfs_error(vol->sb, "Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx).  "
				    "Inode 0x%lx is corrupt or driver bug.",
			   (unsigned long long)ib->index_block_vcn, (unsigned long long)vcn, ni->mft_no);
		return -EIO;
	}
	// For a 4096-byte block allocated_size must be 4072. This ties the on-disk size to the buffer,
	// and the next check relies on it to keep the entries inside buf.
	if (ib->index.allocated_size + 0x18 != bs) {
		ntfs_error(vol->sb, "Index buffer (VCN 0x%llx) of inode 0x%lx has a size (%u) differing from the index "
				    "specified size (%u).  Inode is corrupt or driver bug.",
			   (unsigned long long)vcn, ni->mft_no, ib->index.allocated_size + 0x18, bs);
		return -EIO;
	}
	if (ib->index.index_length > ib->index.allocated_size ||
	    (u64)ib->index.entries_offset + sizeof(INDEX_ENTRY) > ib->index.index_length) {
		ntfs_error(vol->sb, "Size of index buffer (VCN 0x%llx) of inode 0x%lx exceeds maximum size.",
			   (unsigned long long)vcn, ni->mft_no);
		return -EIO;
	}
	return 0;
}

} // namespace

extern "C" {

// Null when out of memory. The zeroed context can be put without any lookup, since kfree ignores
// null pointers.
ntfs_index_context *ntfs_index_ctx_get(ntfs_inode *idx_ni)
{
	auto *ictx = (ntfs_index_context *)kmem_cache_zalloc(ntfs_index_ctx_cache, GFP_NOFS);
	if (ictx)
		ictx->idx_ni = idx_ni;
	return ictx;
}

void ntfs_index_ctx_put(ntfs_index_context *ictx)
{
	kfree(ictx->rec);
	kfree(ictx->block);
	kmem_cache_free(ntfs_index_ctx_cache, ictx);
}

// Use a context that holds no earlier result: rec and block are assigned without freeing what was
// there.
int ntfs_index_lookup(const void *key, const int key_len, ntfs_index_context *ictx)
{
	ntfs_inode *idx_ni = ictx->idx_ni;
	ntfs_volume *vol = idx_ni->vol;
	if (!key || key_len <= 0)
		return -EINVAL;
	if (!ntfs_is_collation_rule_supported(idx_ni->collation_rule)) {
		ntfs_error(vol->sb, "Index uses unsupported collation rule 0x%x.  Aborting lookup.",
			   idx_ni->collation_rule);
		return -EOPNOTSUPP;
	}
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return -ENOMEM;
	int err = ntfs_read_mft_record(vol, idx_ni->mft_no, rec);
	if (err) {
		ntfs_error(vol->sb, "map_mft_record() failed with error code %ld.", (long)-err);
		kfree(rec);
		return err;
	}
	// The root of a view index is in the base record itself.
	ntfs_inode base{};
	base.vol = vol;
	base.mft_no = idx_ni->mft_no;
	ntfs_attr_search_ctx actx;
	ntfs_attr_init_search_ctx(&actx, &base, (MFT_RECORD *)rec);
	err = ntfs_attr_find(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, CASE_SENSITIVE, nullptr, 0, &actx);
	if (!err)
		err = ntfs_attr_record_check(vol, actx.mrec, actx.attr);
	// Every failure becomes -EIO, even -ENOENT from the search, so that a missing root is not
	// taken for a missing key.
	if (err || actx.attr->non_resident || actx.attr->data.resident.value_length < sizeof(INDEX_ROOT)) {
		ntfs_error(vol->sb, "Index root attribute missing in inode 0x%lx.", idx_ni->mft_no);
		kfree(rec);
		return -EIO;
	}
	ATTR_RECORD *a = actx.attr;
	auto *ir = (INDEX_ROOT *)((u8 *)a + a->data.resident.value_offset);
	u8 *vend = (u8 *)ir + a->data.resident.value_length;
	u8 *index = (u8 *)&ir->index;
	// Both offsets count from the index header, not from the start of the root value.
	u8 *p = index + ir->index.entries_offset, *end = index + ir->index.index_length;
	if (end > vend || p > end) {
		ntfs_error(vol->sb, "Corrupt index.  Aborting lookup.");
		kfree(rec);
		return -EIO;
	}
	INDEX_ENTRY *ie;
	err = walk_node(ictx, p, end, key, key_len, &ie);
	if (err == -EIO) {
		kfree(rec);
		return err;
	}
	// The search ends in the root on a match or when there is no child to follow. The context now
	// owns rec, so it is not freed here.
	if (!err || !(ie->flags & INDEX_ENTRY_NODE)) {
		ictx->is_in_root = true;
		ictx->ir = ir;
		ictx->rec = rec;
		fill(ictx, ie);
		return err;
	}
	if (!idx_ni->ia_rl) {
		ntfs_error(vol->sb, "No index allocation attribute but index entry requires one.  Inode 0x%lx is corrupt "
				    "or driver bug.", idx_ni->mft_no);
		kfree(rec);
		return -EIO;
	}
	// Copied out first, because ie points into rec and dangles once that is freed.
	VCN vcn = *ntfs_ie_subnode_vcn(ie);
	kfree(rec);
	// One buffer serves each level in turn, so only the last block read remains.
	u8 *block = (u8 *)kmalloc(idx_ni->index_block_size, GFP_NOFS);
	if (!block)
		return -ENOMEM;
	for (int depth = 0;; depth++) {
		if (vcn < 0) {
			ntfs_error(vol->sb, "Negative child node vcn in inode 0x%lx.", idx_ni->mft_no);
			err = -EIO;
			break;
		}
		// At most 32 blocks are read, at depths 0 to 31.
		if (depth == max_depth) {
			ntfs_error(vol->sb, "Corrupt index.  Aborting lookup.");
			err = -EIO;
			break;
		}
		err = read_block(ictx, vcn, block);
		if (err)
			break;
		auto *ib = (INDEX_BLOCK *)block;
		index = (u8 *)&ib->index;
		err = walk_node(ictx, index + ib->index.entries_offset, index + ib->index.index_length, key, key_len,
				&ie);
		// -ENOENT is no failure at this point: it may mean that the key lies in a child.
		if (err == -EIO)
			break;
		if (!err || !(ie->flags & INDEX_ENTRY_NODE)) {
			ictx->is_in_root = false;
			ictx->ia = ib;
			ictx->block = block;
			ictx->vcn = vcn;
			fill(ictx, ie);
			return err;
		}
		if (!(ib->index.flags & INDEX_NODE)) {
			ntfs_error(vol->sb, "Index entry with child node found in a leaf node in inode 0x%lx.",
				   idx_ni->mft_no);
			err = -EIO;
			break;
		}
		// Must be taken before the next read_block overwrites the block that ie points into.
		vcn = *ntfs_ie_subnode_vcn(ie);
	}
	// Only errors arrive here; a finished search has returned with the block in the context's
	// hands.
	kfree(block);
	return err;
}

} // extern "C"
