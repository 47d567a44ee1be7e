// Anonymous inodes: files with no name in any directory (event counters,
// epoll instances, signal and timer descriptors) all share one inode of an
// internal pseudo file system; each file gets its own unhashed dentry.
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "fs/vfs/internal.h"

#define ANON_INODE_FS_MAGIC 0x09041934

static vfsmount *anon_inode_mnt;
static inode *anon_inode_inode;

static int anon_inodefs_get_sb(fs_type *fs_type, int, const char *, void *, vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "anon_inode:", nullptr, ANON_INODE_FS_MAGIC, mnt);
}

// The name shown for such a file is its type, such as "anon_inode:[eventfd]".
static char *anon_inodefs_dname(dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "%s:%s", "anon_inode", dentry->d_name.name);
}

static fs_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.get_sb = anon_inodefs_get_sb,
	.kill_sb = kill_anon_super,
};

// Nobody looks these names up again: drop the dentry at its last reference.
static int anon_inodefs_delete_dentry(dentry *dentry) __requires(dentry->d_lock)
{
	dentry->d_flags |= DCACHE_UNHASHED;
	return 1;
}

static constinit const dentry_operations anon_inodefs_dentry_operations = {
	.d_delete = anon_inodefs_delete_dentry,
	.d_dname = anon_inodefs_dname,
};

static constinit const file_operations anon_inode_fops = {};

// Anonymous files have no pages to write back.
static int anon_set_page_dirty(page *page) { return 0; }

static constinit const address_space_operations anon_aops = {
	.set_page_dirty = anon_set_page_dirty,
};

extern "C" {

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags)
{
	qstr this_;
	struct dentry *dentry;
	struct file *file;
	int error;

	if (IS_ERR(anon_inode_inode))
		return ERR_PTR(-ENODEV);
	// The file's final release drops this reference.
	if (fops && !fops_get(fops))
		return ERR_PTR(-ENOENT);

	error = -ENOMEM;
	this_.name = (const unsigned char *)name;
	this_.len = (unsigned)strlen(name);
	this_.hash = 0;
	dentry = d_alloc(anon_inode_mnt->mnt_sb->s_root, &this_);
	if (!dentry) {
		fops_put(fops);
		return ERR_PTR(error);
	}

	// The shared inode is never unused while start-up holds it.
	atomic_inc(&anon_inode_inode->i_count);

	dentry->d_op = &anon_inodefs_dentry_operations;
	{
		// Unhashed, but kept from being killed at its first release.
		spin_guard g(&dentry->d_lock);
		dentry->d_flags &= ~DCACHE_UNHASHED;
	}
	d_instantiate(dentry, anon_inode_inode);

	error = -ENFILE;
	file = alloc_file(anon_inode_mnt, dentry, FMODE_READ | FMODE_WRITE, fops);
	if (!file) {
		dput(dentry);
		fops_put(fops);
		return ERR_PTR(error);
	}
	file->f_mapping = anon_inode_inode->i_mapping;
	file->f_pos = 0;
	file_flags_unshared(file) = O_RDWR | (flags & O_NONBLOCK);
	file->f_version = 0;
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags)
{
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}

} // extern "C"

// The shared inode: readable and writable by its owner only, marked dirty
// from the start so writeback never picks it up.
static inode *anon_inode_mkinode(void)
{
	struct inode *inode = new_inode(anon_inode_mnt->mnt_sb);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	inode->i_fop = &anon_inode_fops;
	inode->i_mapping->a_ops = &anon_aops;
	{
		// On its super block's lists already, where i_state is read under inode_lock.
		spin_guard g(&inode_lock);
		inode->i_state = I_DIRTY;
	}
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return inode;
}

static int __init anon_inode_init(void)
{
	int error = register_filesystem(&anon_inode_fs_type);
	if (error)
		goto err_exit;
	anon_inode_mnt = kern_mount_data(&anon_inode_fs_type, nullptr);
	if (IS_ERR(anon_inode_mnt)) {
		error = (int)PTR_ERR(anon_inode_mnt);
		goto err_unregister_filesystem;
	}
	anon_inode_inode = anon_inode_mkinode();
	if (IS_ERR(anon_inode_inode)) {
		error = (int)PTR_ERR(anon_inode_inode);
		goto err_mntput;
	}
	return 0;

err_mntput:
	mntput(anon_inode_mnt);
err_unregister_filesystem:
	(void)unregister_filesystem(&anon_inode_fs_type);
err_exit:
	panic(KERN_ERR "anon_inode_init() failed (%d)\n", error);
}
fs_initcall(anon_inode_init);
