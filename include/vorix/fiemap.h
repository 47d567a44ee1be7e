#pragma once
// The extent map of FS_IOC_FIEMAP: the user request and its extent
// records (user visible), and the kernel's fill state.
#include "vorix/types.h"

#include "vorix/fiemap_abi.h"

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
