// The architecture's debugfs directory, "x86", for the debugging files of
// other parts of the x86 code.
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/init.h"

dentry *arch_debugfs_dir;

static int __init arch_kdebugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("x86", nullptr);
	return arch_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(arch_kdebugfs_init);
