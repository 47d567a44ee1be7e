#pragma once
// The extent-map request as user programs see it, and the block-map
// request. Plain C: shared with the guest test programs.

#ifndef __cplusplus
#define static_assert _Static_assert
#endif

struct fiemap {
	unsigned long long fm_start;
	unsigned long long fm_length;
	unsigned int fm_flags;
	unsigned int fm_mapped_extents;
	unsigned int fm_extent_count;
	unsigned int fm_reserved;
};
static_assert(sizeof(struct fiemap) == 32, "fiemap");

struct fiemap_extent {
	unsigned long long fe_logical;
	unsigned long long fe_physical;
	unsigned long long fe_length;
	unsigned long long fe_reserved64[2];
	unsigned int fe_flags;
	unsigned int fe_reserved[3];
};
static_assert(sizeof(struct fiemap_extent) == 56 && __builtin_offsetof(struct fiemap_extent, fe_flags) == 40, "fiemap_extent");

// The requests: a block's device block, and the extent map.
#ifndef FIBMAP
#define FIBMAP 1
#endif
#ifndef FS_IOC_FIEMAP
#define FS_IOC_FIEMAP 0xC020660B
#endif

#define FIEMAP_MAX_EXTENTS (0xffffffffU / sizeof(struct fiemap_extent))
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

