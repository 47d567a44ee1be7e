// Stand-ins for the special-file operations until their subsystem exists: a block device node can be created and
// looked at, but opening it fails clearly.
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "fs/internal.h"

static int special_open_unavailable(inode *, file *) { return -ENXIO; }

extern "C" {
constinit const file_operations def_blk_fops = {.open = special_open_unavailable};
}
