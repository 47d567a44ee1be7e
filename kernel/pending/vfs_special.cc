// Stand-ins for the device control group until its subsystem exists: no
// group restricts device nodes.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "fs/internal.h"

extern "C" {
int devcgroup_inode_permission(inode *, int) { return 0; }
int devcgroup_inode_mknod(int, dev_t) { return 0; }
}
