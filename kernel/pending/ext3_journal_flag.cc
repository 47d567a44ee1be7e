// Stand-in (weak) until ext3 can switch one file between data modes: the
// per-file data-journalling flag is refused, the rest of a flag change
// stands.
#include "fs/ext3/ext3.h"
#include "vorix/errno.h"

extern "C" __weak int ext3_change_inode_journal_flag(struct inode *, int) { return -EOPNOTSUPP; }
