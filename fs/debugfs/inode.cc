// Debugfs: one tree shared by every mount, held by an internal mount while
// entries exist; creation, removal and renaming of entries.
#include "vorix/dcache.h"
#include "vorix/debugfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/fsnotify.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// Builds and tears down an in-memory tree of files, directories and symlinks for other kernel
// code. A creation pins the internal mount, normalises the mode, looks the name up under the
// parent's i_mutex and attaches a new inode; a removal unhooks the entry and gives the mount pin
// back. Both directions share debugfs_mount and debugfs_mount_count, and a successful creation
// keeps one pin until its entry goes. User mounts reach the same tree through get_sb_single.
static vfsmount *debugfs_mount;
static int debugfs_mount_count;
static bool debugfs_registered;
static kobject *debug_kobj;

static void *debugfs_follow_link(dentry *dentry, nameidata *nd)
{
	nd_set_link(nd, (char *)dentry->d_inode->i_private);
	return nullptr;
}

static constinit const inode_operations debugfs_link_operations = {
	.readlink = generic_readlink,
	.follow_link = debugfs_follow_link,
};

// Returns an inode not yet tied to a name, or null when none can be allocated. The type bits of
// mode pick the methods: 0100644 takes the S_IFREG case, while device nodes, FIFOs and sockets
// fall to the default, which ignores data and fops.
static inode *debugfs_get_inode(super_block *sb, int mode, dev_t dev, void *data, const file_operations *fops)
{
	inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (umode_t)mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, (umode_t)mode, dev);
		break;
	case S_IFREG:
		inode->i_fop = fops ? fops : &debugfs_file_operations;
		inode->i_private = data;
		break;
	case S_IFLNK:
		inode->i_op = &debugfs_link_operations;
		inode->i_fop = fops;
		inode->i_private = data;
		break;
	case S_IFDIR:
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = fops ? fops : &simple_dir_operations;
		inode->i_private = data;
		// Directories start with two links: "." and their name.
		inc_nlink(inode);
		break;
	}
	return inode;
}

// The caller holds the directory's i_mutex, so the test for an existing inode and the
// instantiation cannot race with another creation of the same name.
static int debugfs_mknod(inode *dir, dentry *dentry, int mode, dev_t dev, void *data, const file_operations *fops)
{
	if (dentry->d_inode)
		return -EEXIST;
	inode *inode = debugfs_get_inode(dir->i_sb, mode, dev, data, fops);
	if (!inode)
		return -EPERM;
	d_instantiate(dentry, inode);
	dget(dentry);	/* the pin until removal */
	return 0;
}

static int debugfs_create_by_name(const char *name, int mode, dentry *parent, dentry **dentry, void *data,
				  const file_operations *fops)
{
	if (!parent) {
		if (debugfs_mount && debugfs_mount->mnt_sb)
			parent = debugfs_mount->mnt_sb->s_root;
	}
	if (!parent)
		return -EFAULT;
	*dentry = nullptr;
	mutex_lock(&parent->d_inode->i_mutex);
	*dentry = lookup_one_len(name, parent, (int)strlen(name));
	int error;
	if (!IS_ERR(*dentry)) {
		switch (mode & S_IFMT) {
		case S_IFDIR:
			error = debugfs_mknod(parent->d_inode, *dentry, mode, 0, data, fops);
			if (!error) {
				// The new directory's ".." is a link to the parent: a directory with three
				// subdirectories has 2 + 3 = 5 links. simple_rmdir takes the link back.
				inc_nlink(parent->d_inode);
				fsnotify_mkdir(parent->d_inode, *dentry);
			}
			break;
		case S_IFLNK:
			error = debugfs_mknod(parent->d_inode, *dentry, mode, 0, data, fops);
			break;
		default:
			error = debugfs_mknod(parent->d_inode, *dentry, mode, 0, data, fops);
			if (!error)
				fsnotify_create(parent->d_inode, *dentry);
			break;
		}
		// Drops the lookup's reference only. After a success the pin from debugfs_mknod keeps the
		// dentry alive for the caller; after a failure the pointer must not be used, and
		// debugfs_create_file clears it.
		dput(*dentry);
	} else {
		error = (int)PTR_ERR(*dentry);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
	return error;
}

extern fs_type debug_fs_type;

extern "C" {
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
			    const file_operations *fops)
{
	dentry *dentry = nullptr;
	// Must come before the parent is resolved: a null parent means the root of debugfs_mount,
	// which is there only while the mount is pinned.
	int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
	if (error)
		return nullptr;
	int m = mode;
	// Bare permissions make a regular file: 0644 becomes S_IFREG | 0644. Directories keep the
	// sticky bit (01777), files and links also setuid and setgid (07777); other types pass
	// unchanged.
	if ((m & S_IFMT) == S_IFDIR)
		m = S_IFDIR | (m & 01777);
	else if ((m & S_IFMT) == S_IFLNK)
		m = S_IFLNK | (m & 07777);
	else if ((m & S_IFMT) == 0 || (m & S_IFMT) == S_IFREG)
		m = S_IFREG | (m & 07777);
	error = debugfs_create_by_name(name, m, parent, &dentry, data, fops);
	if (error) {
		dentry = nullptr;
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	}
	return dentry;
}

dentry *debugfs_create_dir(const char *name, dentry *parent)
{
	return debugfs_create_file(name, S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO, parent, nullptr, nullptr);
}

dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target)
{
	size_t len = strlen(target);
	char *link = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!link)
		return nullptr;
	// The copy includes the terminator, so the caller's string may go away. On success the inode
	// owns it through i_private and __debugfs_remove frees it; on failure it is freed here.
	memcpy(link, target, len + 1);
	dentry *result = debugfs_create_file(name, S_IFLNK | S_IRWXUGO, parent, link, nullptr);
	if (!result)
		kfree(link);
	return result;
}
}

// The caller holds the parent's i_mutex. The result is nonzero only when simple_rmdir refuses, as
// for a directory that still has entries; such an entry stays in the tree.
static int __debugfs_remove(dentry *dentry, struct dentry *parent)
{
	int ret = 0;
	if (dentry->d_inode && !d_unhashed(dentry)) {
		// simple_unlink and simple_rmdir drop the creation pin, so without this reference the
		// dentry could be gone before d_delete.
		dget(dentry);
		switch (dentry->d_inode->i_mode & S_IFMT) {
		case S_IFDIR:
			ret = simple_rmdir(parent->d_inode, dentry);
			break;
		case S_IFLNK:
			kfree(dentry->d_inode->i_private);
			[[fallthrough]];
		default:
			simple_unlink(parent->d_inode, dentry);
			break;
		}
		if (!ret)
			d_delete(dentry);
		dput(dentry);
	}
	return ret;
}

// The sibling list is read under dcache_lock: the cache unlinks unused
// children under that lock alone, without the parent's i_mutex.
static dentry *first_child(dentry *parent)
{
	spin_guard g(&dcache_lock);
	return list_entry(parent->d_subdirs.next, struct dentry, d_u.d_child);
}

// The child after child, or null at the end of the list.
static dentry *next_child(dentry *parent, dentry *child)
{
	spin_guard g(&dcache_lock);
	if (child->d_u.d_child.next == &parent->d_subdirs)
		return nullptr;
	return list_entry(child->d_u.d_child.next, struct dentry, d_u.d_child);
}

extern "C" {
void debugfs_remove(dentry *dentry)
{
	if (!dentry)
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	mutex_lock(&parent->d_inode->i_mutex);
	int ret = __debugfs_remove(dentry, parent);
	mutex_unlock(&parent->d_inode->i_mutex);
	// A directory that was refused still exists and still needs its pin on the mount.
	if (!ret)
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_remove_recursive(dentry *dentry)
{
	if (!dentry)
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	parent = dentry;
	mutex_lock(&parent->d_inode->i_mutex);
	// A depth-first walk without recursion, holding one directory's i_mutex at a time. For a/b/f
	// started at a: step down to b, remove f, climb to a, remove b, then leave the loop and remove
	// a under its own parent. Three entries give back three mount pins.
	for (;;) {
		if (list_empty(&parent->d_subdirs)) {
			mutex_unlock(&parent->d_inode->i_mutex);
			if (parent == dentry)
				break;
			parent = parent->d_parent;
			mutex_lock(&parent->d_inode->i_mutex);
			continue;
		}
		struct dentry *child = first_child(parent);
	next_sibling:
		// A child with children of its own is emptied first.
		if (!list_empty(&child->d_subdirs)) {
			mutex_unlock(&parent->d_inode->i_mutex);
			parent = child;
			mutex_lock(&parent->d_inode->i_mutex);
			continue;
		}
		__debugfs_remove(child, parent);
		if (first_child(parent) == child) {
			// Still there (not ours to remove): try the following ones.
			struct dentry *sibling = next_child(parent, child);
			if (sibling) {
				child = sibling;
				goto next_sibling;
			}
			mutex_unlock(&parent->d_inode->i_mutex);
			break;
		}
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	}
	parent = dentry->d_parent;
	mutex_lock(&parent->d_inode->i_mutex);
	__debugfs_remove(dentry, parent);
	mutex_unlock(&parent->d_inode->i_mutex);
	simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name)
{
	dentry *dentry = nullptr, *trap;
	char *old_name = nullptr;
	// The trap is the entry that would close a loop: the source as an ancestor of the new
	// directory, or the target as an ancestor of the old one.
	trap = lock_rename(new_dir, old_dir);
	if (!old_dir->d_inode || !new_dir->d_inode)
		goto exit;
	if (!old_dentry->d_inode || old_dentry == trap || d_mountpoint(old_dentry))
		goto exit;
	dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
	if (IS_ERR(dentry) || dentry == trap || dentry->d_inode)
		goto exit;
	// The move swaps the two names in place: watchers need a copy of the old.
	old_name = kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
	if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry))
		goto exit;
	// From here old_dentry itself carries the new name and parent, which is why it is the one
	// returned.
	d_move(old_dentry, dentry);
	// A failed copy of the name costs the notification, not the rename.
	if (old_name)
		fsnotify_move(old_dir->d_inode, new_dir->d_inode, old_name, S_ISDIR(old_dentry->d_inode->i_mode),
			      nullptr, old_dentry);
	kfree(old_name);
	unlock_rename(new_dir, old_dir);
	dput(dentry);
	return old_dentry;
exit:
	kfree(old_name);
	if (dentry && !IS_ERR(dentry))
		dput(dentry);
	unlock_rename(new_dir, old_dir);
	return nullptr;
}

bool debugfs_initialized(void) { return debugfs_registered; }
}

static int debug_fill_super(super_block *sb, void *data, int silent)
{
	static const tree_descr debug_files[] = {{""}};
	return simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
}

static int debug_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, debug_fill_super, mnt);
}

// kill_litter_super also drops the pins of entries that are still in the tree at teardown.
constinit fs_type debug_fs_type = {
	.name = "debugfs",
	.get_sb = debug_get_sb,
	.kill_sb = kill_litter_super,
};

static int __init debugfs_init(void)
{
	// This becomes /sys/kernel/debug, the usual mount point; it is put back if the registration
	// fails.
	debug_kobj = kobject_create_and_add("debug", kernel_kobj);
	if (!debug_kobj)
		return -EINVAL;
	int retval = register_filesystem(&debug_fs_type);
	if (retval)
		kobject_put(debug_kobj);
	else
		debugfs_registered = true;
	return retval;
}
// Runs ahead of the device and module initcalls, so those can already create entries.
core_initcall(debugfs_init);

EXPORT_SYMBOL_GPL(debugfs_create_file);
EXPORT_SYMBOL_GPL(debugfs_create_dir);
EXPORT_SYMBOL_GPL(debugfs_create_symlink);
EXPORT_SYMBOL_GPL(debugfs_remove);
EXPORT_SYMBOL_GPL(debugfs_remove_recursive);
EXPORT_SYMBOL_GPL(debugfs_rename);
EXPORT_SYMBOL_GPL(debugfs_initialized);
