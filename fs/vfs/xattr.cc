// Extended attributes: the namespace rules, the system calls, and the
// handler dispatch for file systems that keep attributes per namespace.
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fsnotify.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/xattr.h"

namespace {

bool has_prefix(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// Copies a user attribute name into a 256-byte buffer.
int copy_xattr_name(char *kname, const char *uname)
{
	// The result is the length without the terminator, or the full limit if no terminator was
	// found. A 255-character name fits with its NUL; an empty name and one of 256 or more
	// characters both give -ERANGE.
	long error = strncpy_from_user(kname, uname, XATTR_NAME_MAX + 1);
	if (error == 0 || error == XATTR_NAME_MAX + 1)
		return -ERANGE;
	return error < 0 ? (int)error : 0;
}

// Runs with write access to the mount already held by on_path or on_fd. Flags, name and size are
// checked before the value is allocated, so those failures have nothing to free.
long setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags)
{
	char kname[XATTR_NAME_MAX + 1];
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	TRY(copy_xattr_name(kname, name));
	// Stays null for a zero size, which sets an empty value; kfree accepts null, so the exit path
	// is shared.
	void *kvalue = nullptr;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = kmalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			kfree(kvalue);
			return -EFAULT;
		}
	}
	int error = vfs_setxattr(d, kname, kvalue, size, flags);
	kfree(kvalue);
	return error;
}

// A zero size is a query: no buffer is allocated, nothing is copied out, and the length comes back
// as the result.
long getxattr(struct dentry *d, const char *name, void *value, size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	TRY(copy_xattr_name(kname, name));
	void *kvalue = nullptr;
	if (size) {
		// An oversized request is cut down rather than refused, since the caller's buffer may well
		// be larger than any value. This also bounds the allocation.
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		// Zeroed, so a byte that is counted in the result but was not filled in reaches the user
		// as zero.
		kvalue = kzalloc(size, GFP_KERNEL);
		if (!kvalue)
			return -ENOMEM;
	}
	long ret = vfs_getxattr(d, kname, kvalue, size);
	// Only the returned length is copied, not the whole buffer. -ERANGE at the maximum size turns
	// into -E2BIG, because retrying with a larger buffer could not help.
	if (ret > 0 && size && copy_to_user(value, kvalue, (unsigned long)ret))
		ret = -EFAULT;
	else if (ret == -ERANGE && size >= XATTR_SIZE_MAX)
		ret = -E2BIG;
	kfree(kvalue);
	return ret;
}

long listxattr(struct dentry *d, char *list, size_t size)
{
	char *klist = nullptr;
	if (size) {
		// Same scheme as getxattr: clamp the size, let zero mean a length query, and report -E2BIG
		// when even the largest list buffer is too small.
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)kmalloc(size, GFP_KERNEL);
		if (!klist)
			return -ENOMEM;
	}
	long ret = vfs_listxattr(d, klist, size);
	if (ret > 0 && size && copy_to_user(list, klist, (unsigned long)ret))
		ret = -EFAULT;
	else if (ret == -ERANGE && size >= XATTR_LIST_MAX)
		ret = -E2BIG;
	kfree(klist);
	return ret;
}

long removexattr(struct dentry *d, const char *name)
{
	char kname[XATTR_NAME_MAX + 1];
	TRY(copy_xattr_name(kname, name));
	return vfs_removexattr(d, kname);
}

// Resolves the path and runs fn on its dentry, bracketed by mount write access when write is set.
// If that access is refused, fn is skipped and the refusal returned; the path reference is dropped
// either way.
template <typename F> long on_path(const char *pathname, unsigned lookup, bool write, F fn)
{
	path p;
	TRY(user_path_at(AT_FDCWD, pathname, lookup, &p));
	long r = 0;
	if (write)
		r = mnt_want_write(p.mnt);
	if (!r) {
		r = fn(p.dentry);
		if (write)
			mnt_drop_write(p.mnt);
	}
	path_put(&p);
	return r;
}

// The descriptor counterpart of on_path: the file reference keeps the dentry and mount valid until
// fn has returned.
template <typename F> long on_fd(int fd, bool write, F fn)
{
	file *f = fget((unsigned)fd);
	if (!f)
		return -EBADF;
	long r = 0;
	if (write)
		r = mnt_want_write(f->f_path.mnt);
	if (!r) {
		r = fn(f->f_path.dentry);
		if (write)
			mnt_drop_write(f->f_path.mnt);
	}
	fput(f);
	return r;
}

// Finds the first handler whose prefix starts the name and moves *name past that prefix: with a
// handler for "user.", "user.mime" leaves "mime". The table ends with a null pointer, and order
// matters if one prefix begins another. On failure *name is unchanged.
const xattr_handler *xattr_resolve_name(const xattr_handler **handlers, const char **name)
{
	if (!*name || !handlers)
		return nullptr;
	for (const xattr_handler *h; (h = *handlers) != nullptr; handlers++) {
		size_t n = strlen(h->prefix);
		if (!strncmp(h->prefix, *name, n)) {
			*name += n;
			return h;
		}
	}
	return nullptr;
}

} // namespace

extern "C" {

int xattr_permission(inode *ino, const char *name, int mask)
{
	// Comes first so that it covers every namespace, including those that return early below.
	if (mask & MAY_WRITE) {
		if (IS_IMMUTABLE(ino) || IS_APPEND(ino))
			return -EPERM;
	}
	// These names skip the ordinary inode permission check; the decision is left to the security
	// hooks and the file system's own methods.
	if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	}
	if (has_prefix(name, XATTR_USER_PREFIX)) {
		if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
			return -EPERM;
		// In a sticky directory, write permission alone is not enough: the caller must also own
		// the directory or hold CAP_FOWNER.
		if (S_ISDIR(ino->i_mode) && (ino->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    current_fsuid() != ino->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	}
	return inode_permission(ino, mask);
}

// Does the store without any permission check or locking of its own; vfs_setxattr makes the checks
// and holds i_mutex around the call. The file system's method takes precedence, and its error is
// final: the security module is tried only when there is no such method.
int __vfs_setxattr_noperm(struct dentry *d, const char *name, const void *value, size_t size, int flags)
{
	inode *ino = d->d_inode;
	if (ino->i_op && ino->i_op->setxattr) {
		int error = ino->i_op->setxattr(d, name, value, size, flags);
		if (!error) {
			fsnotify_xattr(d);
			security_inode_post_setxattr(d, name, value, size, flags);
		}
		return error;
	}
	if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
		// sizeof counts the terminating NUL, so subtracting 1 skips exactly the prefix and passes
		// on the bare suffix.
		int error = security_inode_setsecurity(ino, name + sizeof(XATTR_SECURITY_PREFIX) - 1, value, size, flags);
		if (!error)
			fsnotify_xattr(d);
		return error;
	}
	return -EOPNOTSUPP;
}

int vfs_setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags)
{
	inode *ino = d->d_inode;
	TRY(xattr_permission(ino, name, MAY_WRITE));
	// Held to the end of the function, so the security hook's decision and the store happen under
	// one hold of i_mutex.
	mutex_guard g(&ino->i_mutex);
	TRY(security_inode_setxattr(d, name, value, size, flags));
	return __vfs_setxattr_noperm(d, name, value, size, flags);
}

ssize_t xattr_getsecurity(inode *ino, const char *name, void *value, size_t size)
{
	void *buffer = nullptr;
	// A length query: the false argument asks for no allocation, so there is no buffer to release
	// here.
	if (!value || !size)
		return security_inode_getsecurity(ino, name, &buffer, false);
	ssize_t len = security_inode_getsecurity(ino, name, &buffer, true);
	if (len < 0)
		return len;
	// With a 30-byte value and a 20-byte buffer nothing is copied and -ERANGE is returned; the
	// buffer obtained above must still be released.
	if ((size_t)len > size) {
		len = -ERANGE;
	} else {
		memcpy(value, buffer, (size_t)len);
	}
	security_release_secctx((char *)buffer, (u32)(len > 0 ? len : 0));
	return len;
}

ssize_t vfs_getxattr(struct dentry *d, const char *name, void *value, size_t size)
{
	inode *ino = d->d_inode;
	TRY(xattr_permission(ino, name, MAY_READ));
	TRY(security_inode_getxattr(d, name));
	if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
		ssize_t ret = xattr_getsecurity(ino, name + sizeof(XATTR_SECURITY_PREFIX) - 1, value, size);
		// Only -EOPNOTSUPP from the security module falls through to the file system; any other
		// result, error or length, is the answer.
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	if (ino->i_op && ino->i_op->getxattr)
		return ino->i_op->getxattr(d, name, value, size);
	return -EOPNOTSUPP;
}

ssize_t vfs_listxattr(struct dentry *d, char *list, size_t size)
{
	TRY(security_inode_listxattr(d));
	inode *ino = d->d_inode;
	if (ino->i_op && ino->i_op->listxattr)
		return ino->i_op->listxattr(d, list, size);
	ssize_t r = security_inode_listsecurity(ino, list, size);
	if (size && (size_t)r > size)
		return -ERANGE;
	return r;
}

// Support is tested before permission, so a file system without the method gives -EOPNOTSUPP
// whoever asks.
int vfs_removexattr(struct dentry *d, const char *name)
{
	inode *ino = d->d_inode;
	if (!ino->i_op || !ino->i_op->removexattr)
		return -EOPNOTSUPP;
	TRY(xattr_permission(ino, name, MAY_WRITE));
	TRY(security_inode_removexattr(d, name));
	int error;
	{
		// The inner block ends the guard's scope, so i_mutex is released before the notification
		// is sent.
		mutex_guard g(&ino->i_mutex);
		error = ino->i_op->removexattr(d, name);
	}
	if (!error)
		fsnotify_xattr(d);
	return error;
}

ssize_t generic_getxattr(struct dentry *d, const char *name, void *buffer, size_t size)
{
	const xattr_handler *h = xattr_resolve_name(d->d_sb->s_xattr, &name);
	if (!h)
		return -EOPNOTSUPP;
	return h->get(d->d_inode, name, buffer, size);
}

// With a null buffer it adds up what the handlers report; otherwise each handler writes directly
// after the previous one's output.
ssize_t generic_listxattr(struct dentry *d, char *buffer, size_t buffer_size)
{
	const xattr_handler **handlers = d->d_sb->s_xattr;
	if (!handlers)
		return -EOPNOTSUPP;
	size_t size = 0;
	if (!buffer) {
		for (const xattr_handler *h; (h = *handlers) != nullptr; handlers++)
			size += h->list(d->d_inode, nullptr, 0, nullptr, 0);
	} else {
		char *buf = buffer;
		for (const xattr_handler *h; (h = *handlers) != nullptr; handlers++) {
			size = h->list(d->d_inode, buf, buffer_size, nullptr, 0);
			// Compared with the space still left: of 20 bytes a first handler using 12 leaves 8,
			// so a second needing 10 gives -ERANGE. The check must precede the subtraction, which
			// would otherwise wrap.
			if (size > buffer_size)
				return -ERANGE;
			buf += size;
			buffer_size -= size;
		}
		size = (size_t)(buf - buffer);
	}
	return (ssize_t)size;
}

int generic_setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags)
{
	const xattr_handler *h = xattr_resolve_name(d->d_sb->s_xattr, &name);
	if (!h)
		return -EOPNOTSUPP;
	if (size == 0)
		value = "";	/* an empty value, not a removal */
	return h->set(d->d_inode, name, value, size, flags);
}

int generic_removexattr(struct dentry *d, const char *name)
{
	const xattr_handler *h = xattr_resolve_name(d->d_sb->s_xattr, &name);
	if (!h)
		return -EOPNOTSUPP;
	// Removal goes through the same set callback: a null value marks it, which is why
	// generic_setxattr substitutes "" for an empty one. XATTR_REPLACE requires that the attribute
	// already exists.
	return h->set(d->d_inode, name, nullptr, 0, XATTR_REPLACE);
}

long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags)
{
	return on_path(pathname, LOOKUP_FOLLOW, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}
long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags)
{
	// A lookup of 0 omits LOOKUP_FOLLOW, so a final symbolic link is itself the target; the other
	// l-prefixed calls do the same.
	return on_path(pathname, 0, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}
long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
	return on_fd(fd, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}
long sys_getxattr(const char *pathname, const char *name, void *value, size_t size)
{
	// Reading passes false for write, so no write access to the mount is requested and a read-only
	// mount does not stand in the way.
	return on_path(pathname, LOOKUP_FOLLOW, false, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}
long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size)
{
	return on_path(pathname, 0, false, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}
long sys_fgetxattr(int fd, const char *name, void *value, size_t size)
{
	return on_fd(fd, false, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}
long sys_listxattr(const char *pathname, char *list, size_t size)
{
	return on_path(pathname, LOOKUP_FOLLOW, false, [&](struct dentry *d) { return listxattr(d, list, size); });
}
long sys_llistxattr(const char *pathname, char *list, size_t size)
{
	return on_path(pathname, 0, false, [&](struct dentry *d) { return listxattr(d, list, size); });
}
long sys_flistxattr(int fd, char *list, size_t size)
{
	return on_fd(fd, false, [&](struct dentry *d) { return listxattr(d, list, size); });
}
long sys_removexattr(const char *pathname, const char *name)
{
	return on_path(pathname, LOOKUP_FOLLOW, true, [&](struct dentry *d) { return removexattr(d, name); });
}
long sys_lremovexattr(const char *pathname, const char *name)
{
	return on_path(pathname, 0, true, [&](struct dentry *d) { return removexattr(d, name); });
}
long sys_fremovexattr(int fd, const char *name)
{
	return on_fd(fd, true, [&](struct dentry *d) { return removexattr(d, name); });
}

} // extern "C"
