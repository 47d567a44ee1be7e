// Stand-ins until the proc "ns" directory is built: no descriptor can be a
// namespace file yet, so an open one is refused as not a namespace file.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/nsproxy.h"

extern "C" {
file *proc_ns_fget(int fd)
{
	file *f = fget((unsigned int)fd);
	if (!f)
		return (file *)ERR_PTR(-EBADF);
	fput(f);
	return (file *)ERR_PTR(-EINVAL);
}
proc_ns *get_proc_ns(inode *inode) { return nullptr; }
}
