#pragma once
// The mount-option table of ext3, apart from the volume so that the host
// can run it.
#include "vorix/types.h"
#include "vorix/compiler.h"

// Mount options (s_mount_opt).
#define EXT3_MOUNT_CHECK 0x000001
#define EXT3_MOUNT_OLDALLOC 0x000002
#define EXT3_MOUNT_GRPID 0x000004
#define EXT3_MOUNT_DEBUG 0x000008
#define EXT3_MOUNT_ERRORS_CONT 0x000010
#define EXT3_MOUNT_ERRORS_RO 0x000020
#define EXT3_MOUNT_ERRORS_PANIC 0x000040
#define EXT3_MOUNT_MINIX_DF 0x000080
#define EXT3_MOUNT_NOLOAD 0x000100
#define EXT3_MOUNT_ABORT 0x000200
#define EXT3_MOUNT_DATA_FLAGS 0x000C00
#define EXT3_MOUNT_JOURNAL_DATA 0x000400
#define EXT3_MOUNT_ORDERED_DATA 0x000800
#define EXT3_MOUNT_WRITEBACK_DATA 0x000C00
#define EXT3_MOUNT_UPDATE_JOURNAL 0x001000
#define EXT3_MOUNT_NO_UID32 0x002000
#define EXT3_MOUNT_XATTR_USER 0x004000
#define EXT3_MOUNT_POSIX_ACL 0x008000
#define EXT3_MOUNT_RESERVATION 0x010000
#define EXT3_MOUNT_BARRIER 0x020000
#define EXT3_MOUNT_NOBH 0x040000
#define EXT3_MOUNT_DATA_ERR_ABORT 0x400000

struct ext3_mount_args {
	unsigned long mount_opt;
	u32 resuid;
	u32 resgid;
	unsigned long commit_interval;	/* seconds; 0 = not given */
	unsigned long journal_inum;	/* journal=%u */
	unsigned long journal_devnum;	/* journal_dev=%u */
	unsigned long n_blocks_count;	/* resize=%u; 0 = not given */
};

struct ext_mount_bits;
// ext3's bits of the options both file systems read.
extern const ext_mount_bits ext3_mount_bits;

__BEGIN_C
// 1 when every item of options is understood (options is split in place),
// else 0 after the item's message. On remount the journal options, a
// changed data mode and mount-only options fail.
int ext3_parse_options(char *options, ext3_mount_args *a, int is_remount);
__END_C
