#pragma once
// The extent map of FS_IOC_FIEMAP: the user request and its extent
// records (user visible), and the kernel's fill state.
#include "vorix/types.h"

struct fiemap {
	u64 fm_start;
	u64 fm_length;
	u32 fm_flags;
	u32 fm_mapped_extents;
	u32 fm_extent_count;
	u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32);

struct fiemap_extent {
	u64 fe_logical;
	u64 fe_physical;
	u64 fe_length;
	u64 fe_reserved64[2];
	u32 fe_flags;
	u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56 && __builtin_offsetof(fiemap_extent, fe_flags) == 40);

#define FIEMAP_MAX_EXTENTS (0xffffffffU / sizeof(fiemap_extent))
#define FIEMAP_FLAG_SYNC 0x00000001
#define FIEMAP_FLAG_XATTR 0x00000002
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST 0x00000001
#define FIEMAP_EXTENT_UNKNOWN 0x00000002
#define FIEMAP_EXTENT_DELALLOC 0x00000004
#define FIEMAP_EXTENT_ENCODED 0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400
#define FIEMAP_EXTENT_UNWRITTEN 0x00000800
#define FIEMAP_EXTENT_MERGED 0x00001000

struct fiemap_extent_info {
	unsigned int fi_flags;
	unsigned int fi_extents_mapped;
	unsigned int fi_extents_max;
	fiemap_extent *fi_extents_start;	/* user memory */
};

#ifdef __cplusplus
extern "C" {
#endif
// -EBADR with the unsupported request flags left in fi_flags, else 0.
[[nodiscard]] int fiemap_check_flags(fiemap_extent_info *fieinfo, u32 fs_flags);
// 0 for more, 1 when the array is full or this was the last extent,
// -EFAULT.
[[nodiscard]] int fiemap_fill_next_extent(fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags);
#ifdef __cplusplus
}
#endif
