// Stand-ins for the special-file operations and the device control group
// until their subsystems exist: a block device node can be created and
// looked at, but opening it fails clearly.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "fs/internal.h"

static int special_open_unavailable(inode *, file *) { return -ENXIO; }

extern "C" {
constinit const file_operations def_blk_fops = {.open = special_open_unavailable};

// No device control group exists, so no group restricts device nodes.
int devcgroup_inode_permission(inode *, int) { return 0; }
int devcgroup_inode_mknod(int, dev_t) { return 0; }
}
