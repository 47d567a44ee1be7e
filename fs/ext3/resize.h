#pragma once
// Online growth: the group a GROUP_ADD request describes, with the free
// block count the kernel derives from it.
#include "vorix/ext2_fs_abi.h"

struct ext3_new_group_data : ext3_new_group_input {
	unsigned int free_blocks_count;
};
