#pragma once
// View indexes (index.cc): a key looked up in an index's root and
// blocks, with the entry handed back for the caller to read or change.
#include "fs/ntfs/attrib.h"

// Where a lookup ended: the entry found, or the one the key would go
// before. The root's record or the block is a copy the context owns.
struct ntfs_index_context {
	ntfs_inode *idx_ni;
	INDEX_ENTRY *entry;
	u8 *data;
	u16 data_len;
	bool is_in_root;
	INDEX_ROOT *ir;
	u8 *rec;
	INDEX_BLOCK *ia;
	u8 *block;
	VCN vcn;
};

__BEGIN_C
// The index inode carries the base record (mft_no), the index's name,
// its collation rule, block size, VCN size and allocation runlist.
ntfs_index_context *ntfs_index_ctx_get(ntfs_inode *idx_ni);
void ntfs_index_ctx_put(ntfs_index_context *ictx);
// 0 found, -ENOENT not found (the context holds the insertion point),
// -EOPNOTSUPP for a collation rule not supported, -EINVAL without a key,
// -EIO for corruption, -ENOMEM; the context is filled on 0 and -ENOENT.
[[nodiscard]] int ntfs_index_lookup(const void *key, const int key_len, ntfs_index_context *ictx);
__END_C
