// Multi-sector transfer protection: the last word of every 512-byte block
// of a protected record carries the update sequence number on disk, so a
// write torn between sectors shows when the record is read back.
#include "fs/ntfs/ntfs.h"
#include "vorix/errno.h"

namespace {

// The update sequence array, when the header describes protection that
// fits a record of the given size; null otherwise.
u16 *usa_of(NTFS_RECORD *b, u32 size, u16 *count)
{
	u16 usa_ofs = b->usa_ofs;
	u16 n = (u16)(b->usa_count - 1);
	// The array holds the USN and then one word per block: all n + 1
	// words must lie inside the record.
	if ((size & (NTFS_BLOCK_SIZE - 1)) || (usa_ofs & 1) || (u32)usa_ofs + (((u32)n + 1) << 1) > size ||
	    (size >> NTFS_BLOCK_SIZE_BITS) != n)
		return nullptr;
	*count = n;
	return (u16 *)((u8 *)b + usa_ofs);
}

inline u16 *block_tail(NTFS_RECORD *b, u32 i)
{
	return (u16 *)((u8 *)b + (i + 1) * NTFS_BLOCK_SIZE - sizeof(u16));
}

} // namespace

extern "C" {

int post_read_mst_fixup(NTFS_RECORD *b, u32 size)
{
	u16 n;
	u16 *usa = usa_of(b, size, &n);
	// A header that describes no protection passes as it is.
	if (!usa)
		return 0;
	u16 usn = usa[0];
	for (u32 i = 0; i < n; i++) {
		if (*block_tail(b, i) != usn) {
			b->magic = magic_BAAD;
			return -EINVAL;
		}
	}
	for (u32 i = 0; i < n; i++)
		*block_tail(b, i) = usa[i + 1];
	return 0;
}

int pre_write_mst_fixup(NTFS_RECORD *b, u32 size)
{
	if (!b || b->magic == magic_BAAD || b->magic == magic_HOLE)
		return -EINVAL;
	u16 n;
	u16 *usa = usa_of(b, size, &n);
	if (!usa)
		return -EINVAL;
	// 0 and 0xffff are never used, so a freshly zeroed or erased sector
	// can never pass as protected.
	u16 usn = (u16)(usa[0] + 1);
	if (usn == 0xffff || usn == 0)
		usn = 1;
	usa[0] = usn;
	for (u32 i = 0; i < n; i++) {
		u16 *tail = block_tail(b, i);
		usa[i + 1] = *tail;
		*tail = usn;
	}
	return 0;
}

void post_write_mst_fixup(NTFS_RECORD *b)
{
	u16 *usa = (u16 *)((u8 *)b + b->usa_ofs);
	u16 n = (u16)(b->usa_count - 1);
	for (u32 i = 0; i < n; i++)
		*block_tail(b, i) = usa[i + 1];
}

} // extern "C"
