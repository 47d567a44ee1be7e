// Extent reports (FS_IOC_FIEMAP): the checks and the record writer shared
// by every file system, and the walk for block-mapped files through their
// get_block routine.
#include "vorix/buffer_head.h"
#include "vorix/errno.h"
#include "vorix/fiemap.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"

extern "C" {

int fiemap_check_flags(fiemap_extent_info *fieinfo, u32 fs_flags)
{
	u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
	if (incompat) {
		fieinfo->fi_flags = incompat;
		return -EBADR;
	}
	return 0;
}

int fiemap_fill_next_extent(fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
	// Only counting.
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	fiemap_extent extent = {};
	extent.fe_logical = logical;
	extent.fe_physical = phys;
	extent.fe_length = len;
	extent.fe_flags = flags;
	if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent, sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Runs that follow each other on the file and on the disk are reported as
// one extent, hence MERGED on all of them. Only an extent followed by
// nothing but holes up to the end of the file is LAST: a request that
// ends inside the file never gets one.
// The caller holds i_mutex (or otherwise keeps the block map still).
int __generic_block_fiemap(struct inode *ino, fiemap_extent_info *fieinfo, u64 start, u64 len, get_block_t *get_block)
{
	int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
	if (ret)
		return ret;
	const unsigned blkbits = ino->i_blkbits;
	const s64 blocksize = (s64)1 << blkbits;
	const u64 isize = (u64)i_size_read(ino);
	const bool whole_file = isize < len;
	s64 length = (s64)(whole_file ? isize : len);
	sector_t block = start >> blkbits;
	u64 logical = 0, phys = 0, size = 0;
	for (;;) {
		buffer_head map = {};
		map.b_size = (size_t)(length > blocksize ? length : blocksize);
		ret = get_block(ino, block, &map, 0);
		if (ret < 0)
			break;
		ret = 0;
		if (!buffer_mapped(&map)) {
			block++;
			length -= blocksize;
			const bool past_eof = ((u64)block << blkbits) >= isize;
			if (past_eof || length <= 0) {
				if (size)
					ret = fiemap_fill_next_extent(fieinfo, logical, phys, size,
								      FIEMAP_EXTENT_MERGED | (past_eof ? FIEMAP_EXTENT_LAST : 0));
				break;
			}
		} else {
			u64 run_logical = (u64)block << blkbits, run_phys = (u64)map.b_blocknr << blkbits;
			// Data beyond a request that ends inside the file: the pending
			// extent is not the file's last.
			if (length <= 0 && !whole_file) {
				if (size)
					ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
				break;
			}
			if (size && logical + size == run_logical && phys + size == run_phys) {
				size += map.b_size;
			} else {
				if (size) {
					ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, FIEMAP_EXTENT_MERGED);
					if (ret)
						break;
				}
				logical = run_logical;
				phys = run_phys;
				size = map.b_size;
			}
			length -= (s64)map.b_size;
			block += map.b_size >> blkbits;
		}
		cond_resched();
	}
	// A full extent array ends the walk, not an error.
	return ret == 1 ? 0 : ret;
}

int generic_block_fiemap(struct inode *ino, fiemap_extent_info *fieinfo, u64 start, u64 len, get_block_t *get_block)
{
	mutex_lock(&ino->i_mutex);
	int ret = __generic_block_fiemap(ino, fieinfo, start, len, get_block);
	mutex_unlock(&ino->i_mutex);
	return ret;
}

}	// extern "C"
