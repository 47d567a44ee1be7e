#pragma once
// The mount options ext2 and ext3 read alike: the super block's "sb=N"
// at the head of the string, and the items both understand, each file
// system passing its own option bits and name so that its texts stay its
// own. What is not common is left to the file system's own table.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct ext_mount_bits {
	const char *name;	// "EXT2", "EXT3": the (no)acl message's
	unsigned long minix_df, grpid, errors_cont, errors_ro, errors_panic, no_uid32, check, debug, oldalloc,
		xattr_user, reservation, nobh;
	bool say_reservation;	// "reservations ON" / "reservations OFF"
};

struct ext_mount_values {
	unsigned long *mount_opt;
	u32 *resuid, *resgid;
};

__BEGIN_C
// The super block's number from a leading "sb=N," (moving *data past it),
// else 1; a malformed number, an empty one included, is reported as
// "<name>: Invalid sb specification: ..." and gives 1.
unsigned long ext_get_sb_block(void **data, const char *name);

// One item of the option string: 1 when it is common and applied, 0 when
// it is common but its value is bad, -1 when it is not a common item.
int ext_parse_common_option(char *p, const ext_mount_bits *bits, ext_mount_values *v);
__END_C
