// Path lookup: copying names in, the starting point, the component walk
// through the dentry cache with mount crossing and symbolic links, the
// permission core, one-component lookups, write-access counting and
// symbolic links kept in the page cache.
//
// The walk takes no global lock across components. A cache miss locks the
// directory's i_mutex and searches again before asking the file system, so
// two walkers never create two dentries for one name. ".." steps to the
// parent under dcache_lock and to the parent mount under vfsmount_lock.
#include "vorix/namei.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/mm.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uaccess_scope.h"
#include "fs/vfs/internal.h"

extern "C" {

// Turns path names into referenced mount and dentry pairs and answers the permission questions met
// on the way. A caller copies the name in, path_init picks the start, and path_walk drives
// __link_path_walk, which hashes one component at a time, resolves it through do_lookup and moves
// nd->path forward. A symbolic link re-enters the same walk through do_follow_link, so depth is
// counted in both the nameidata and the task. nd->path holds the walk's references: a failed walk
// drops them, a successful one leaves them to the caller. nd->root is taken on first need and
// released by do_path_lookup or vfs_path_lookup.
char *getname(const char *filename)
{
	char *tmp = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (unlikely(!tmp))
		return ERR_PTR(-ENOMEM);
	// A user name is read up to the end of the task's address space at
	// most: one that reaches it without a terminator is too long.
	long len = PATH_MAX;
	long retval = -EFAULT;
	if (current_thread_info()->addr_limit.seg != KERNEL_DS) {
		unsigned long limit = test_thread_flag(THR_IA32) ? TASK_SIZE_32_OF(current->personality) : TASK_SIZE_64;
		unsigned long addr = (unsigned long)filename;
		if (addr >= limit)
			goto fail;
		// With 100 bytes left below the limit, len becomes 100, and a name that fills all of them
		// ends as -ENAMETOOLONG.
		if (limit - addr < (unsigned long)len)
			len = (long)(limit - addr);
	}
	retval = strncpy_from_user(tmp, filename, len);
	if (retval >= 0) {
		// The count leaves out the terminator, so 0 is an empty name and a count equal to len
		// means no terminator was found. A negative count keeps its own error code. Only success
		// keeps the buffer, which the caller must release with putname.
		if (retval == 0)
			retval = -ENOENT;
		else if (retval >= len)
			retval = -ENAMETOOLONG;
		else
			return tmp;
	}
fail:
	kmem_cache_free(names_cachep, tmp);
	return ERR_PTR(retval);
}

void putname(const char *name)
{
	kmem_cache_free(names_cachep, (void *)name);
}

// The caller must already be sure that the dentry is held by someone: a count of zero trips the
// BUG_ON. This is why fs->root and fs->pwd are copied and pinned under fs->lock.
void path_get(path *path)
{
	mntget(path->mnt);
	BUG_ON(path->dentry && !atomic_read(&path->dentry->d_count));
	dget(path->dentry);
}

void path_put(path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

// Drops a path made by do_lookup, whose mount is borrowed from nd unless a mount point was
// crossed. If the mounts are equal there is only a dentry to give back; dropping the mount too
// would take the reference nd->path still needs.
void path_put_conditional(path *path, nameidata *nd)
{
	dput(path->dentry);
	if (path->mnt != nd->path.mnt)
		mntput(path->mnt);
}

} // extern "C"

// The mode bits check: owner, then (with POSIX ACLs) the callback, then
// group, then others.
static int acl_permission_check(inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask))
{
	umode_t mode = inode->i_mode;

	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (current_fsuid() == inode->i_uid) {
		// The class that applies is shifted into the low three bits, where mask is compared. For
		// mode 0640 the owner gets 6, a group member 4 and others 0. The first class that matches
		// decides, so an owner without a bit is not helped by the group's.
		mode >>= 6;
	} else {
		// The callback's answer is final unless it is -EAGAIN, which falls back to the group and
		// other bits.
		if (IS_POSIXACL(inode) && (mode & S_IRWXG) && check_acl) {
			int error = check_acl(inode, mask);
			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	if ((mask & ~mode) == 0)
		return 0;
	return -EACCES;
}

extern "C" {

// Only -EACCES is open to an override by capability; success and other errors are returned
// unchanged. Even with CAP_DAC_OVERRIDE a regular file of mode 0644 cannot be executed, as it has
// no execute bit.
int generic_permission(inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask))
{
	int ret = acl_permission_check(inode, mask, check_acl);
	if (ret != -EACCES)
		return ret;
	// Read and write are always overridable; execute only when at least
	// one execute bit is set, or for a directory.
	if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO) || S_ISDIR(inode->i_mode))
		if (capable(CAP_DAC_OVERRIDE))
			return 0;
	// Searching includes reading.
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	// The mask was reduced first so that further bits, such as MAY_APPEND, do not spoil the
	// comparison with MAY_READ.
	if (mask == MAY_READ || (S_ISDIR(inode->i_mode) && !(mask & MAY_WRITE)))
		if (capable(CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}

// A grant needs the agreement of every stage: the read-only and immutable tests for writes, the
// file system's own method or generic_permission, the device cgroup and the security hook. The
// first refusal is returned.
int inode_permission(inode *inode, int mask)
{
	int retval;

	if (mask & MAY_WRITE) {
		umode_t mode = inode->i_mode;
		// Device nodes, fifos and sockets are left out, because writing to them does not change
		// the file system that holds them.
		if (IS_RDONLY(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (IS_IMMUTABLE(inode))
			return -EACCES;
	}
	if (inode->i_op->permission)
		retval = inode->i_op->permission(inode, mask);
	else
		retval = generic_permission(inode, mask, inode->i_op->check_acl);
	if (retval)
		return retval;
	TRY(devcgroup_inode_permission(inode, mask));
	return security_inode_permission(inode, mask & (MAY_READ | MAY_WRITE | MAY_EXEC | MAY_APPEND));
}

int file_permission(file *file, int mask)
{
	return inode_permission(file->f_path.dentry->d_inode, mask);
}

// i_writecount serves two uses that exclude each other: above zero it counts writers, below zero
// those who deny writing. At -1 this fails, at 2 it moves to 3. i_lock joins the test to the
// change, so deny_write_access cannot slip in between.
int get_write_access(inode *inode)
{
	spin_guard g(&inode->i_lock);
	if (atomic_read(&inode->i_writecount) < 0)
		return -ETXTBSY;
	atomic_inc(&inode->i_writecount);
	return 0;
}

int deny_write_access(file *file)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	spin_guard g(&inode->i_lock);
	if (atomic_read(&inode->i_writecount) > 0)
		return -ETXTBSY;
	atomic_dec(&inode->i_writecount);
	return 0;
}

} // extern "C"

// Search permission on a directory during the walk: the inode's own check
// is final; otherwise the mode bits with the two overriding capabilities.
static int exec_permission_lite(inode *inode)
{
	int ret;

	if (inode->i_op->permission) {
		ret = inode->i_op->permission(inode, MAY_EXEC);
		if (!ret)
			goto ok;
		return ret;
	}
	ret = acl_permission_check(inode, MAY_EXEC, inode->i_op->check_acl);
	if (!ret)
		goto ok;
	// The execute-bit condition of generic_permission is left out, since a directory passes it
	// whatever its mode.
	if (capable(CAP_DAC_OVERRIDE) || capable(CAP_DAC_READ_SEARCH))
		goto ok;
	return ret;
ok:
	// Every grant passes through here, so a capability overrides the mode bits but not the
	// security hook.
	return security_inode_permission(inode, MAY_EXEC);
}

// Reports through two channels: the return value is an error, and *out is the dentry or null for a
// miss. The caller's reference is used up unless *out is the dentry. d_revalidate must exist.
static int do_revalidate_err(dentry *dentry, nameidata *nd, struct dentry **out)
{
	int status = dentry->d_op->d_revalidate(dentry, nd);
	if (unlikely(status <= 0)) {
		// A stale entry the cache may drop is a miss; one still in use
		// stays.
		if (!status) {
			if (!d_invalidate(dentry)) {
				dput(dentry);
				*out = nullptr;
				return 0;
			}
		} else {
			dput(dentry);
			*out = nullptr;
			return status;
		}
	}
	*out = dentry;
	return 0;
}

// The slow path of a component: under the directory's i_mutex, search
// again, then ask the file system.
static dentry *real_lookup(dentry *parent, qstr *name, nameidata *nd)
{
	struct dentry *result;
	struct inode *dir = parent->d_inode;

	{
		mutex_guard g(&dir->i_mutex);
		result = d_lookup(parent, name);
		if (!result) {
			// vfs_rmdir may have removed the directory while this walk waited for the mutex;
			// nothing may be added to it any more.
			if (unlikely(IS_DEADDIR(dir)))
				return ERR_PTR(-ENOENT);
			struct dentry *dentry = d_alloc(parent, name);
			if (!dentry)
				return ERR_PTR(-ENOMEM);
			// A null result means the file system used the dentry it was given. Otherwise it
			// returned an error or another dentry to use, and the new one is dropped.
			result = dir->i_op->lookup(dir, dentry, nd);
			if (!result)
				return dentry;
			dput(dentry);
			return result;
		}
	}
	// Only a dentry found by the second search gets here, with the mutex already released. If it
	// proves stale the lookup gives -ENOENT.
	if (result->d_op && result->d_op->d_revalidate) {
		struct dentry *r;
		int err = do_revalidate_err(result, nd, &r);
		if (err)
			return ERR_PTR(err);
		if (!r)
			return ERR_PTR(-ENOENT);
		result = r;
	}
	return result;
}

// Climbs to the top of the mounts stacked on path. On entry path->mnt is borrowed from nd, so the
// first step does not drop it; later steps drop the mount taken by the step before. A return of 1
// means path->mnt now has a reference of its own.
extern "C" int __follow_mount(path *path)
{
	int res = 0;
	while (d_mountpoint(path->dentry)) {
		vfsmount *mounted = lookup_mnt(path);
		if (!mounted)
			break;
		dput(path->dentry);
		if (res)
			mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		res = 1;
	}
	return res;
}

// Here the path owns its mount reference, so the first crossing drops it as well, unlike in
// __follow_mount.
static void follow_mount(path *path)
{
	while (d_mountpoint(path->dentry)) {
		vfsmount *mounted = lookup_mnt(path);
		if (!mounted)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

extern "C" {

// Returns 0 and leaves path alone at the topmost mount, which is its own parent. The new
// references are taken under vfsmount_lock, before an unmount can change the links; the old ones
// are dropped after it, as dput may sleep.
int follow_up(path *path)
{
	vfsmount *parent;
	struct dentry *mountpoint;
	{
		spin_guard g(&vfsmount_lock);
		parent = path->mnt->mnt_parent;
		if (parent == path->mnt)
			return 0;
		mntget(parent);
		mountpoint = dget(path->mnt->mnt_mountpoint);
	}
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = parent;
	return 1;
}

int follow_down(path *path)
{
	vfsmount *mounted = lookup_mnt(path);
	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}

} // extern "C"

// A root that is already set stays, be it from an earlier call or from vfs_path_lookup. Copying
// and pinning under fs->lock keeps a concurrent change of root from freeing it in between.
static void set_root(nameidata *nd)
{
	if (!nd->root.mnt) {
		fs_struct *fs = current_fs();
		read_lock(&fs->lock);
		nd->root = fs->root;
		path_get(&nd->root);
		read_unlock(&fs->lock);
	}
}

// Climbs one directory, passing as many mount roots as lie in the way. At the root of a mount it
// steps to the mount point and loops, because the mount point stands for the same directory and
// not yet for its parent. At nd->root or the topmost mount it stays put.
static void follow_dotdot(nameidata *nd)
{
	set_root(nd);
	for (;;) {
		struct dentry *old = nd->path.dentry;
		if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
			break;
		spin_lock(&dcache_lock);
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			nd->path.dentry = dget(nd->path.dentry->d_parent);
			spin_unlock(&dcache_lock);
			dput(old);
			break;
		}
		spin_unlock(&dcache_lock);
		spin_lock(&vfsmount_lock);
		vfsmount *parent = nd->path.mnt->mnt_parent;
		if (parent == nd->path.mnt) {
			spin_unlock(&vfsmount_lock);
			break;
		}
		mntget(parent);
		nd->path.dentry = dget(nd->path.mnt->mnt_mountpoint);
		spin_unlock(&vfsmount_lock);
		dput(old);
		mntput(nd->path.mnt);
		nd->path.mnt = parent;
	}
	// The directory reached may itself be covered by a mount, and the walk has to go on from the
	// top of it.
	follow_mount(&nd->path);
}

// One component: the lock-free hash first, the file system on a miss.
static int do_lookup(nameidata *nd, qstr *name, path *path)
{
	vfsmount *mnt = nd->path.mnt;
	// A false miss costs only time, since real_lookup searches again under the mutex.
	struct dentry *dentry = __d_lookup(nd->path.dentry, name);

	if (!dentry)
		goto need_lookup;
	if (dentry->d_op && dentry->d_op->d_revalidate)
		goto need_revalidate;
done:
	// The mount is stored without a reference; __follow_mount puts a referenced one in its place
	// only on a crossing. Hence the comparison of mounts in path_to_nameidata and
	// path_put_conditional.
	path->mnt = mnt;
	path->dentry = dentry;
	__follow_mount(path);
	return 0;

need_lookup:
	dentry = real_lookup(nd->path.dentry, name, nd);
	if (IS_ERR(dentry))
		goto fail;
	goto done;

need_revalidate: {
	struct dentry *r;
	int err = do_revalidate_err(dentry, nd, &r);
	if (err)
		return err;
	if (!r)
		goto need_lookup;
	dentry = r;
	goto done;
}

fail:
	return PTR_ERR(dentry);
}

static int __link_path_walk(const char *name, nameidata *nd);

static __always_inline int link_path_walk(const char *name, nameidata *nd)
{
	struct path save = nd->path;
	int result;

	// Keep the start so that a stale walk can be retried from it.
	path_get(&save);
	result = __link_path_walk(name, nd);
	if (result == -ESTALE) {
		// The failed walk has already released its position.
		nd->path = save;
		path_get(&nd->path);
		// LOOKUP_REVAL asks file systems to check again what they have cached. There is one retry;
		// a second -ESTALE goes to the caller.
		nd->flags |= LOOKUP_REVAL;
		result = __link_path_walk(name, nd);
	}
	path_put(&save);
	return result;
}

// Walks link text from the directory in nd->path, or from nd->root if it begins with a slash. Like
// a walk, it gives up nd->path on failure, so an error pointer passed as link must release it too.
static __always_inline int __vfs_follow_link(nameidata *nd, const char *link)
{
	if (IS_ERR(link)) {
		path_put(&nd->path);
		return PTR_ERR(link);
	}
	if (*link == '/') {
		set_root(nd);
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->root);
	}
	// A parent walk's last name may point into the link text; the opener
	// (the only caller that stops at a parent after a link) copies it.
	return link_path_walk(link, nd);
}

// Takes over the references of a path from do_lookup. With equal mounts the reference nd already
// has carries on, so none is dropped.
static void path_to_nameidata(path *path, nameidata *nd)
{
	dput(nd->path.dentry);
	if (nd->path.mnt != path->mnt)
		mntput(nd->path.mnt);
	nd->path.mnt = path->mnt;
	nd->path.dentry = path->dentry;
}

static __always_inline int __do_follow_link(path *path, nameidata *nd)
{
	int error;
	void *cookie;
	struct dentry *dentry = path->dentry;

	touch_atime(path->mnt, dentry);
	nd_set_link(nd, nullptr);

	// The path_put at the end drops one dentry and one mount. If a mount was crossed, nd->path
	// takes over path's references and the dentry needs another; the mount needs one either way,
	// as it was borrowed or has just been given away.
	if (path->mnt != nd->path.mnt) {
		path_to_nameidata(path, nd);
		dget(dentry);
	}
	mntget(path->mnt);
	// A file system that fails here has let go of nd->path itself.
	cookie = dentry->d_inode->i_op->follow_link(dentry, nd);
	error = PTR_ERR(cookie);
	if (!IS_ERR(cookie)) {
		char *s = nd_get_link(nd);
		error = 0;
		// Without text the method has moved nd->path itself and nothing is left to walk. The text
		// may lie in memory that the cookie holds, such as a page, so put_link waits for the
		// nested walk to end.
		if (s)
			error = __vfs_follow_link(nd, s);
		if (dentry->d_inode->i_op->put_link)
			dentry->d_inode->i_op->put_link(dentry, nd, cookie);
	}
	path_put(path);
	return error;
}

// Nested links are limited to 8, links in one top-level walk to 40.
static inline int do_follow_link(path *path, nameidata *nd)
{
	int err = -ELOOP;
	if (current->link_count >= MAX_NESTED_LINKS)
		goto loop;
	if (current->total_link_count >= MAX_TOTAL_LINKS)
		goto loop;
	BUG_ON(nd->depth >= MAX_NESTED_LINKS);
	cond_resched();
	err = security_inode_follow_link(path->dentry, nd);
	if (err)
		goto loop;
	// link_count is the nesting and is undone below, while total_link_count grows until path_walk
	// clears it. With a limit of 40, the 41st link of a path fails with -ELOOP even if none is
	// nested in another.
	current->link_count++;
	current->total_link_count++;
	nd->depth++;
	err = __do_follow_link(path, nd);
	current->link_count--;
	nd->depth--;
	return err;
loop:
	// The link was not entered, so path and nd->path are both still held. Dropping them here lets
	// callers treat this like any failed walk.
	path_put_conditional(path, nd);
	path_put(&nd->path);
	return err;
}

// "." stays put and ".." climbs (refreshing *inode); either way there is
// nothing to look up for the component.
static bool walk_dot_component(nameidata *nd, const qstr *comp, struct inode **inode)
{
	if (comp->name[0] != '.')
		return false;
	switch (comp->len) {
	case 2:
		if (comp->name[1] != '.')
			return false;
		follow_dotdot(nd);
		*inode = nd->path.dentry->d_inode;
		return true;
	case 1:
		return true;
	default:
		return false;
	}
}

// On success nd->path is the result, or the parent directory under LOOKUP_PARENT; on error it has
// been released. Leaving the loop by break reaches the path_put at the end, while return_err skips
// it because do_follow_link has already let go.
static int __link_path_walk(const char *name, nameidata *nd)
{
	path next;
	struct inode *inode;
	int err;
	unsigned int lookup_flags = nd->flags;

	while (*name == '/')
		name++;
	if (!*name)
		goto return_reval;

	inode = nd->path.dentry->d_inode;
	// Text inside a link has its own needs: its last component is followed, and the caller's
	// LOOKUP_PARENT or LOOKUP_DIRECTORY does not apply to it.
	if (nd->depth)
		lookup_flags = LOOKUP_FOLLOW | (nd->flags & LOOKUP_CONTINUE);

	for (;;) {
		unsigned long hash;
		qstr this_;
		unsigned int c;

		nd->flags |= LOOKUP_CONTINUE;
		err = exec_permission_lite(inode);
		if (err)
			break;

		this_.name = (const unsigned char *)name;
		c = *(const unsigned char *)name;
		hash = 0;
		do {
			name++;
			hash = partial_name_hash(c, hash);
			c = *(const unsigned char *)name;
		} while (c && (c != '/'));
		// For "usr/bin" the first round ends with len 3 and name at the slash, which is then
		// skipped to reach "bin".
		this_.len = (unsigned)(name - (const char *)this_.name);
		this_.hash = end_name_hash(hash);

		if (!c)
			goto last_component;
		while (*++name == '/')
			;
		if (!*name)
			goto last_with_slashes;

		if (walk_dot_component(nd, &this_, &inode))
			continue;
		// A file system may hash names in its own way, for example ignoring case, and must do so
		// before the cache is searched.
		if (nd->path.dentry->d_op && nd->path.dentry->d_op->d_hash) {
			err = nd->path.dentry->d_op->d_hash(nd->path.dentry, &this_);
			if (err < 0)
				break;
		}
		err = do_lookup(nd, &this_, &next);
		if (err)
			break;

		err = -ENOENT;
		inode = next.dentry->d_inode;
		if (!inode)
			goto out_dput;

		if (inode->i_op->follow_link) {
			err = do_follow_link(&next, nd);
			if (err)
				goto return_err;
			err = -ENOENT;
			// Following the link moved nd->path, so the inode is read again from where it led.
			inode = nd->path.dentry->d_inode;
			if (!inode)
				break;
		} else {
			path_to_nameidata(&next, nd);
		}
		// More components follow, so this one must support lookup: "file/x" fails here.
		err = -ENOTDIR;
		if (!inode->i_op->lookup)
			break;
		continue;

last_with_slashes:
		// A trailing slash demands a directory: "link/" follows the link even if the caller did
		// not ask, and "file/" gives -ENOTDIR.
		lookup_flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
last_component:
		// The last component clears LOOKUP_CONTINUE, unless lookup_flags carries it, as for a link
		// in the middle of an outer path.
		nd->flags &= lookup_flags | ~LOOKUP_CONTINUE;
		if (lookup_flags & LOOKUP_PARENT)
			goto lookup_parent;
		if (walk_dot_component(nd, &this_, &inode))
			goto return_reval;
		if (nd->path.dentry->d_op && nd->path.dentry->d_op->d_hash) {
			err = nd->path.dentry->d_op->d_hash(nd->path.dentry, &this_);
			if (err < 0)
				break;
		}
		err = do_lookup(nd, &this_, &next);
		if (err)
			break;
		inode = next.dentry->d_inode;
		// Without LOOKUP_FOLLOW a final link is itself the result, except for a directory inode
		// that has a follow_link method.
		if (inode && inode->i_op->follow_link &&
		    ((lookup_flags & LOOKUP_FOLLOW) || S_ISDIR(inode->i_mode))) {
			err = do_follow_link(&next, nd);
			if (err)
				goto return_err;
			inode = nd->path.dentry->d_inode;
		} else {
			path_to_nameidata(&next, nd);
		}
		err = -ENOENT;
		if (!inode)
			break;
		if (lookup_flags & LOOKUP_DIRECTORY) {
			err = -ENOTDIR;
			if (!inode->i_op->lookup)
				break;
		}
		goto return_base;
lookup_parent:
		// The last name is not looked up. It points into the caller's text, which must outlive
		// each use of nd->last.
		nd->last = this_;
		nd->last_type = LAST_NORM;
		if (this_.name[0] != '.')
			goto return_base;
		if (this_.len == 1)
			nd->last_type = LAST_DOT;
		else if (this_.len == 2 && this_.name[1] == '.')
			nd->last_type = LAST_DOTDOT;
		else
			goto return_base;
return_reval:
		// Some file systems must check "." and ".." themselves.
		if (nd->path.dentry && nd->path.dentry->d_sb &&
		    (nd->path.dentry->d_sb->s_type->fs_flags & FS_REVAL_DOT)) {
			err = -ESTALE;
			if (nd->path.dentry->d_op && nd->path.dentry->d_op->d_revalidate &&
			    !nd->path.dentry->d_op->d_revalidate(nd->path.dentry, nd))
				break;
		}
return_base:
		return 0;
out_dput:
		path_put_conditional(&next, nd);
		break;
	}
	path_put(&nd->path);
return_err:
	return err;
}

extern "C" {

// Nested walks enter at link_path_walk instead, or the link total would start again at each link.
int path_walk(const char *name, nameidata *nd)
{
	current->total_link_count = 0;
	return link_path_walk(name, nd);
}

} // extern "C"

// An absolute name ignores dfd. Clearing nd->root first lets set_root and do_path_lookup tell
// whether a root was taken.
static int path_init(int dfd, const char *name, unsigned int flags, nameidata *nd)
{
	int retval = 0;
	int fput_needed;
	struct file *file;

	nd->last_type = LAST_ROOT;
	nd->flags = flags;
	nd->depth = 0;
	nd->root.mnt = nullptr;
	nd->root.dentry = nullptr;

	if (*name == '/') {
		set_root(nd);
		nd->path = nd->root;
		path_get(&nd->root);
	} else if (dfd == AT_FDCWD) {
		fs_struct *fs = current_fs();
		read_lock(&fs->lock);
		nd->path = fs->pwd;
		path_get(&fs->pwd);
		read_unlock(&fs->lock);
	} else {
		file = fget_light(dfd, &fput_needed);
		retval = -EBADF;
		if (!file)
			goto out_fail;
		struct dentry *dentry = file->f_path.dentry;
		retval = -ENOTDIR;
		if (!S_ISDIR(dentry->d_inode->i_mode))
			goto fput_fail;
		retval = file_permission(file, MAY_EXEC);
		if (retval)
			goto fput_fail;
		nd->path = file->f_path;
		path_get(&file->f_path);
		fput_light(file, fput_needed);
	}
	return 0;

fput_fail:
	fput_light(file, fput_needed);
out_fail:
	return retval;
}

extern "C" {

int do_path_lookup(int dfd, const char *name, unsigned int flags, nameidata *nd)
{
	int retval = path_init(dfd, name, flags, nd);
	if (!retval)
		retval = path_walk(name, nd);
	// An absolute name, ".." or an absolute link may have taken the root, in a failed walk too, so
	// the pointer decides and not retval.
	if (nd->root.mnt) {
		path_put(&nd->root);
		nd->root.mnt = nullptr;
	}
	return retval;
}

int path_lookup(const char *name, unsigned int flags, nameidata *nd)
{
	return do_path_lookup(AT_FDCWD, name, flags, nd);
}

int kern_path(const char *name, unsigned int flags, path *path)
{
	nameidata nd;
	int res = do_path_lookup(AT_FDCWD, name, flags, &nd);
	if (!res)
		*path = nd.path;
	return res;
}

// The starting directory also serves as the root, so ".." stops there and absolute links begin
// there.
int vfs_path_lookup(dentry *dentry, vfsmount *mnt, const char *name, unsigned int flags, nameidata *nd)
{
	nd->last_type = LAST_ROOT;
	nd->flags = flags;
	nd->depth = 0;
	nd->path.dentry = dentry;
	nd->path.mnt = mnt;
	path_get(&nd->path);
	nd->root = nd->path;
	path_get(&nd->root);

	int retval = path_walk(name, nd);
	path_put(&nd->root);
	nd->root.mnt = nullptr;
	return retval;
}

int user_path_at(int dfd, const char *name, unsigned flags, path *path)
{
	nameidata nd;
	char *tmp = getname(name);
	int err = PTR_ERR(tmp);

	// A parent lookup would leave nd.last pointing into the name that is freed below.
	BUG_ON(flags & LOOKUP_PARENT);
	if (!IS_ERR(tmp)) {
		err = do_path_lookup(dfd, tmp, flags, &nd);
		putname(tmp);
		if (!err)
			*path = nd.path;
	}
	return err;
}

// On success the caller owns nd->path and *name, and must free the name only when it is done with
// nd->last.
int user_path_parent(int dfd, const char *path, nameidata *nd, char **name)
{
	char *s = getname(path);
	if (IS_ERR(s))
		return PTR_ERR(s);
	int error = do_path_lookup(dfd, s, LOOKUP_PARENT, nd);
	if (error)
		putname(s);
	else
		*name = s;
	return error;
}

int vfs_follow_link(nameidata *nd, const char *link)
{
	return __vfs_follow_link(nd, link);
}

} // extern "C"

// The result may be a negative dentry, which is what creators look for. The directory's i_mutex
// must be held, since a miss adds a dentry. nd is null when called from the lookup_one functions.
static dentry *__lookup_hash(qstr *name, dentry *base, nameidata *nd)
{
	struct dentry *dentry;
	struct inode *inode = base->d_inode;
	int err;

	if (base->d_op && base->d_op->d_hash) {
		err = base->d_op->d_hash(base, name);
		dentry = ERR_PTR(err);
		if (err < 0)
			goto out;
	}
	dentry = __d_lookup(base, name);
	// A concurrent rename can hide an entry from the lock-free search, so a miss is confirmed
	// before a second dentry is made.
	if (!dentry)
		dentry = d_lookup(base, name);
	if (dentry && dentry->d_op && dentry->d_op->d_revalidate) {
		struct dentry *r;
		err = do_revalidate_err(dentry, nd, &r);
		if (err)
			return ERR_PTR(err);
		dentry = r;
	}
	if (!dentry) {
		struct dentry *n;
		if (unlikely(IS_DEADDIR(inode))) {
			dentry = ERR_PTR(-ENOENT);
			goto out;
		}
		n = d_alloc(base, name);
		dentry = ERR_PTR(-ENOMEM);
		if (!n)
			goto out;
		dentry = inode->i_op->lookup(inode, n, nd);
		if (dentry)
			dput(n);
		else
			dentry = n;
	}
out:
	return dentry;
}

extern "C" {

dentry *lookup_hash(nameidata *nd)
{
	int err = exec_permission_lite(nd->path.dentry->d_inode);
	if (err)
		return ERR_PTR(err);
	return __lookup_hash(&nd->last, nd->path.dentry, nd);
}

} // extern "C"

static int __lookup_one_len(const char *name, qstr *this_, dentry *, int len)
{
	unsigned long hash;
	unsigned int c;

	this_->name = (const unsigned char *)name;
	this_->len = len;
	if (!len)
		return -EACCES;
	hash = 0;
	while (len--) {
		c = *(const unsigned char *)name++;
		if (c == '/' || c == '\0')
			return -EACCES;
		hash = partial_name_hash(c, hash);
	}
	this_->hash = end_name_hash(hash);
	return 0;
}

extern "C" {

dentry *lookup_one_len(const char *name, dentry *base, int len)
{
	qstr this_;
	WARN_ON_ONCE_AT(!mutex_is_locked(&base->d_inode->i_mutex), "fs/vfs/namei.cc", __LINE__);
	int err = __lookup_one_len(name, &this_, base, len);
	if (err)
		return ERR_PTR(err);
	err = exec_permission_lite(base->d_inode);
	if (err)
		return ERR_PTR(err);
	return __lookup_hash(&this_, base, nullptr);
}

dentry *lookup_one_noperm(const char *name, dentry *base)
{
	qstr this_;
	int err = __lookup_one_len(name, &this_, base, (int)strlen(name));
	if (err)
		return ERR_PTR(err);
	return __lookup_hash(&this_, base, nullptr);
}

// Text longer than the buffer is cut without an error and gets no terminator: "/tmp" into 3 bytes
// stores "/tm" and returns 3.
int vfs_readlink(dentry *, char *buffer, int buflen, const char *link)
{
	int len = PTR_ERR(link);
	if (IS_ERR(link))
		goto out;
	len = (int)strlen(link);
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, len))
		len = -EFAULT;
out:
	return len;
}

// Calls follow_link only for its text. Little of nd is set up, so this suits methods that use
// nd_set_link and not those that move nd->path.
int generic_readlink(dentry *dentry, char *buffer, int buflen)
{
	nameidata nd;
	nd.depth = 0;
	void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
	int res = PTR_ERR(cookie);
	if (!IS_ERR(cookie)) {
		res = vfs_readlink(dentry, buffer, buflen, nd_get_link(&nd));
		if (dentry->d_inode->i_op->put_link)
			dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
	}
	return res;
}

} // extern "C"

// The link text is page 0 of the inode's mapping, cut at 4095 bytes.
static char *page_getlink(dentry *dentry, page **ppage)
{
	address_space *mapping = dentry->d_inode->i_mapping;
	page *page = read_mapping_page(mapping, 0, nullptr);
	if (IS_ERR(page))
		return ERR_CAST(page);
	*ppage = page;
	char *kaddr = (char *)page_address(page);
	loff_t size = i_size_read(dentry->d_inode);
	kaddr[size < (loff_t)PAGE_SIZE - 1 ? size : (loff_t)PAGE_SIZE - 1] = 0;
	return kaddr;
}

extern "C" {

int page_readlink(dentry *dentry, char *buffer, int buflen)
{
	page *page = nullptr;
	char *s = page_getlink(dentry, &page);
	int res = vfs_readlink(dentry, buffer, buflen, s);
	if (page) {
		page_cache_release(page);
	}
	return res;
}

// The page is the cookie and keeps the text in place until page_put_link. If the read fails the
// cookie is null, and the error travels as the link text, where __vfs_follow_link finds it.
void *page_follow_link_light(dentry *dentry, nameidata *nd)
{
	page *page = nullptr;
	nd_set_link(nd, page_getlink(dentry, &page));
	return page;
}

void page_put_link(dentry *, nameidata *nd, void *cookie)
{
	page *page = (struct page *)cookie;
	if (page) {
		page_cache_release(page);
	}
	(void)nd;
}

// len counts the terminator, which is not stored: "abc" comes with len 4 and 3 bytes are written.
// A short write starts over from the beginning.
int __page_symlink(inode *inode, const char *symname, int len, int nofs)
{
	address_space *mapping = inode->i_mapping;
	page *page;
	void *fsdata;
	int err;
	unsigned flags = AOP_FLAG_UNINTERRUPTIBLE;
	if (nofs)
		flags |= AOP_FLAG_NOFS;

retry:
	err = pagecache_write_begin(nullptr, mapping, 0, len - 1, flags, &page, &fsdata);
	if (err)
		goto fail;
	memcpy(page_address(page), symname, len - 1);
	err = pagecache_write_end(nullptr, mapping, 0, len - 1, len - 1, page, fsdata);
	if (err < 0)
		goto fail;
	if (err < len - 1)
		goto retry;
	mark_inode_dirty(inode);
	return 0;
fail:
	return err;
}

int page_symlink(inode *inode, const char *symname, int len)
{
	// A mapping without __GFP_FS must not allocate in a way that re-enters the file system, which
	// could deadlock on its own locks.
	return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & __GFP_FS));
}

constinit const inode_operations page_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};

} // extern "C"
