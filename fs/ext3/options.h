#pragma once
// The mount-option table of ext3, apart from the volume so that the host
// can run it.
#include "vorix/types.h"
#include "vorix/compiler.h"

struct ext3_mount_args {
	unsigned long mount_opt;
	u32 resuid;
	u32 resgid;
	unsigned long commit_interval;	/* seconds; 0 = not given */
	unsigned long journal_inum;	/* journal=%u */
	unsigned long journal_devnum;	/* journal_dev=%u */
	unsigned long n_blocks_count;	/* resize=%u; 0 = not given */
};

__BEGIN_C
// 1 when every item of options is understood (options is split in place),
// else 0 after the item's message. On remount the journal options, a
// changed data mode and mount-only options fail.
int ext3_parse_options(char *options, ext3_mount_args *a, int is_remount);
__END_C
