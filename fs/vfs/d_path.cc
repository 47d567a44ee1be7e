// Path names of dentries: of a (mount, dentry) pair up to a root, of a
// dentry within its own tree, names made up by file systems without a
// tree, and getcwd.
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Builds path strings backwards from the end of the caller's buffer, so callers must use the
// returned pointer, not the buffer's start. prepend lowers the write pointer and the remaining
// count together, and the walkers call it while climbing d_parent links. d_path and sys_getcwd pin
// the task's root under fs->lock, then call __d_path with dcache_lock held. A result that does not
// fit comes back as ERR_PTR(-ENAMETOOLONG).
static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, namelen);
	return 0;
}

static int prepend_name(char **buffer, int *buflen, qstr *name)
{
	return prepend(buffer, buflen, (const char *)name->name, name->len);
}

extern "C" {

// dcache_lock held. The walk stops at root; an unreachable dentry gets the
// path from its own tree's top and root is updated to where it stopped.
char *__d_path(const path *path, struct path *root, char *buffer, int buflen)
{
	struct dentry *dentry = path->dentry;
	vfsmount *vfsmnt = path->mnt;
	char *end = buffer + buflen;
	char *retval;

	spin_lock(&vfsmount_lock);
	// The result can go unchecked: a zero-size buffer leaves buflen at -1, which the test below
	// catches.
	prepend(&end, &buflen, "\0", 1);
	if (d_unlinked(dentry) && (prepend(&end, &buflen, " (deleted)", 10) != 0))
		goto Elong;
	if (buflen < 1)
		goto Elong;
	// This slash is the whole answer when path is the root itself. It is not charged to buflen and
	// end stays put, so the first name prepended overwrites it.
	retval = end - 1;
	*retval = '/';

	for (;;) {
		if (dentry == root->dentry && vfsmnt == root->mnt)
			break;
		// The top of a mount adds no text: the walk hops to the dentry it is mounted on, whose
		// name then stands for it. A mount that is its own parent ends the climb.
		if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
			if (vfsmnt->mnt_parent == vfsmnt)
				goto global_root;
			dentry = vfsmnt->mnt_mountpoint;
			vfsmnt = vfsmnt->mnt_parent;
			continue;
		}
		struct dentry *parent = dentry->d_parent;
		if ((prepend_name(&end, &buflen, &dentry->d_name) != 0) || (prepend(&end, &buflen, "/", 1) != 0))
			goto Elong;
		retval = end;
		dentry = parent;
	}
out:
	spin_unlock(&vfsmount_lock);
	return retval;

global_root:
	// Steps past the leading slash, so that the top dentry's own name takes its place.
	retval += 1;
	if (prepend_name(&retval, &buflen, &dentry->d_name) != 0)
		goto Elong;
	root->mnt = vfsmnt;
	root->dentry = dentry;
	goto out;

Elong:
	retval = ERR_PTR(-ENAMETOOLONG);
	goto out;
}

char *d_path(const path *path, char *buf, int buflen)
{
	if (path->dentry->d_op && path->dentry->d_op->d_dname)
		return path->dentry->d_op->d_dname(path->dentry, buf, buflen);

	struct path root, tmp;
	fs_struct *fs = current_fs();
	read_lock(&fs->lock);
	root = fs->root;
	path_get(&root);
	read_unlock(&fs->lock);
	spin_lock(&dcache_lock);
	// __d_path may overwrite its root argument, so it gets a copy and path_put below still drops
	// the reference taken here.
	tmp = root;
	char *res = __d_path(path, &tmp, buf, buflen);
	spin_unlock(&dcache_lock);
	path_put(&root);
	return res;
}

char *dynamic_dname(dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];

	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	// sz counts the terminating NUL, so at most 63 characters fit in temp.
	if (sz > (int)sizeof(temp) || sz > buflen)
		return ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, sz);
}

char *dentry_path(dentry *dentry, char *buf, int buflen)
{
	char *end = buf + buflen;

	// No mounts are crossed, so vfsmount_lock is not needed; the guard also unlocks on the error
	// returns.
	spin_guard g(&dcache_lock);
	prepend(&end, &buflen, "\0", 1);
	if (d_unlinked(dentry) && (prepend(&end, &buflen, "//deleted", 9) != 0))
		return ERR_PTR(-ENAMETOOLONG);
	if (buflen < 1)
		return ERR_PTR(-ENAMETOOLONG);
	char *retval = end - 1;
	*retval = '/';
	while (!IS_ROOT(dentry)) {
		struct dentry *parent = dentry->d_parent;
		if ((prepend_name(&end, &buflen, &dentry->d_name) != 0) || (prepend(&end, &buflen, "/", 1) != 0))
			return ERR_PTR(-ENAMETOOLONG);
		retval = end;
		dentry = parent;
	}
	return retval;
}

long sys_getcwd(char *buf, unsigned long size)
{
	char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!page)
		return -ENOMEM;

	long error;
	struct path pwd, root;
	fs_struct *fs = current_fs();
	read_lock(&fs->lock);
	pwd = fs->pwd;
	path_get(&pwd);
	root = fs->root;
	path_get(&root);
	read_unlock(&fs->lock);

	error = -ENOENT;
	spin_lock(&dcache_lock);
	if (!d_unlinked(pwd.dentry)) {
		struct path tmp = root;
		char *cwd = __d_path(&pwd, &tmp, page, PAGE_SIZE);
		spin_unlock(&dcache_lock);
		error = PTR_ERR(cwd);
		if (IS_ERR(cwd))
			goto out;
		error = -ERANGE;
		// The length includes the NUL: "/tmp" starts 5 bytes before the page's end and returns 5.
		unsigned long len = PAGE_SIZE + page - cwd;
		if (len <= size) {
			error = (long)len;
			if (copy_to_user(buf, cwd, len))
				error = -EFAULT;
		}
	} else {
		spin_unlock(&dcache_lock);
	}
out:
	path_put(&pwd);
	path_put(&root);
	kmem_cache_free(names_cachep, page);
	return error;
}

} // extern "C"
