// The NFS-server control call: a fixed front end that writes a request
// record to a control file of the server's own file system ("nfsd") and
// reads back the reply. Without that file-system type every command fails
// with the mount's error.
#include "fs/vfs/file_internal.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/nfsctl_abi.h"
#include "vorix/path.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

namespace {
struct nfsctl_command {
	const char *name;
	size_t wsize, rsize;
};
constexpr nfsctl_command nfsctl_map[NFSCTL_NR_COMMANDS] = {
	{".svc", 8, 0},	     {".add", 1136, 0},	     {".del", 1136, 0},
	{".export", 2088, 0}, {".unexport", 2088, 0}, {nullptr, 0, 0},
	{nullptr, 0, 0},      {".getfd", 1048, 32},   {".getfs", 1048, 132},
};
}  // namespace

static file *nfsctl_open(const char *name, int flags)
{
	vfsmount *mnt = do_kern_mount("nfsd", 0, "nfsd", nullptr);
	if (IS_ERR(mnt))
		return (file *)mnt;
	nameidata nd;
	int error = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &nd);
	mntput(mnt);
	if (error)
		return (file *)ERR_PTR(error);
	error = may_open(&nd.path, flags == O_RDWR ? MAY_READ | MAY_WRITE : MAY_WRITE, flags);
	if (error) {
		path_put(&nd.path);
		return (file *)ERR_PTR(error);
	}
	return dentry_open(nd.path.dentry, nd.path.mnt, flags, current_cred());
}

extern "C" long sys_nfsservctl(int cmd, void *arg, void *res)
{
	int version;
	if (copy_from_user(&version, arg, sizeof(version)))
		return -EFAULT;
	if (version != NFSCTL_VERSION)
		return -EINVAL;
	if (cmd < 0 || cmd >= NFSCTL_NR_COMMANDS || !nfsctl_map[cmd].name)
		return -EINVAL;
	const nfsctl_command &c = nfsctl_map[cmd];
	file *f = nfsctl_open(c.name, c.rsize ? O_RDWR : O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long err = -EINVAL;
	if (f->f_op && f->f_op->write)
		err = f->f_op->write(f, (const char *)arg + NFSCTL_ARG_REQUEST, c.wsize, &f->f_pos);
	if (err >= 0 && c.rsize)
		err = f->f_op && f->f_op->read ? f->f_op->read(f, (char *)res, c.rsize, &f->f_pos) : -EINVAL;
	fput(f);
	return err < 0 ? err : 0;
}
