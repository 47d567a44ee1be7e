// Ramfs: files, directories and links that live only in the page and
// dentry caches, never written back or evicted; and rootfs, the same file
// system as the one instance that holds the initial root. A name exists
// while its dentry is pinned; unlinking drops the pin, which frees the
// file once nobody holds it. All locking is the VFS's own.
#include "fs/ramfs/internal.h"
#include "vorix/backing-dev.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/parser.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

static backing_dev_info ramfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_DIRECT | BDI_CAP_MAP_COPY | BDI_CAP_READ_MAP |
			BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
	.name = "ramfs",
};

extern "C" inode *ramfs_get_inode(super_block *sb, int mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_mode = mode;
		inode->i_uid = current_fsuid();
		inode->i_gid = current_fsgid();
		inode->i_mapping->a_ops = &ramfs_aops;
		inode->i_mapping->backing_dev_info = &ramfs_backing_dev_info;
		mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
		mapping_set_unevictable(inode->i_mapping);
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
		switch (mode & S_IFMT) {
		default:
			init_special_inode(inode, mode, dev);
			break;
		case S_IFREG:
			inode->i_op = &ramfs_file_inode_operations;
			inode->i_fop = &ramfs_file_operations;
			break;
		case S_IFDIR:
			inode->i_op = &ramfs_dir_inode_operations;
			inode->i_fop = &simple_dir_operations;
			// Directories start with "." and their name in the parent.
			inc_nlink(inode);
			break;
		case S_IFLNK:
			inode->i_op = &page_symlink_inode_operations;
			break;
		}
	}
	return inode;
}

// A new name in a set-group-ID directory takes the directory's group, and
// a new directory there inherits the bit too.
static void inherit_sgid(inode *dir, inode *inode)
{
	if (dir->i_mode & S_ISGID) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(inode->i_mode))
			inode->i_mode |= S_ISGID;
	}
}

static int ramfs_mknod(inode *dir, dentry *dentry, int mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, mode, dev);
	if (!inode)
		return -ENOSPC;
	inherit_sgid(dir, inode);
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

static int ramfs_mkdir(inode *dir, dentry *dentry, int mode)
{
	int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int ramfs_create(inode *dir, dentry *dentry, int mode, nameidata *)
{
	return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(inode *dir, dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	int l = (int)strlen(symname) + 1;
	int error = page_symlink(inode, symname, l);
	if (error) {
		iput(inode);
		return error;
	}
	inherit_sgid(dir, inode);
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

constinit const inode_operations ramfs_dir_inode_operations = {
	.create = ramfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

static constinit const super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = generic_show_options,
};

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	ramfs_mount_opts mount_opts;
};

enum { Opt_mode, Opt_err };

static const match_table_t tokens = {
	{Opt_mode, "mode=%o"},
	{Opt_err, nullptr},
};

// Options other than mode= are ignored without a word: ramfs is often
// mounted with options meant for tmpfs.
static int ramfs_parse_options(char *data, ramfs_mount_opts *opts)
{
	substring args[MAX_OPT_ARGS];
	int option;
	char *p;

	opts->mode = RAMFS_DEFAULT_MODE;
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = option & S_IALLUGO;
			break;
		default:
			// A mode that is not an octal number is an error, not
			// another option.
			if (!strncmp(p, "mode=", 5))
				return -EINVAL;
			break;
		}
	}
	return 0;
}

static int ramfs_fill_super(super_block *sb, void *data, int) __requires(sb->s_umount)
{
	ramfs_fs_info *fsi;
	struct inode *inode = nullptr;
	struct dentry *root;
	int err;

	save_mount_options(sb, (char *)data);

	fsi = (ramfs_fs_info *)kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL);
	sb->s_fs_info = fsi;
	if (!fsi) {
		err = -ENOMEM;
		goto fail;
	}
	err = ramfs_parse_options((char *)data, &fsi->mount_opts);
	if (err)
		goto fail;

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	inode = ramfs_get_inode(sb, S_IFDIR | fsi->mount_opts.mode, 0);
	if (!inode) {
		err = -ENOMEM;
		goto fail;
	}
	root = d_alloc_root(inode);
	sb->s_root = root;
	if (!root) {
		err = -ENOMEM;
		goto fail;
	}
	return 0;
fail:
	kfree(fsi);
	sb->s_fs_info = nullptr;
	iput(inode);
	return err;
}

static int ramfs_get_sb(fs_type *fs_type, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_nodev(fs_type, flags, data, ramfs_fill_super, mnt);
}

// rootfs: the first mount creates the one instance; any later mount finds
// it filled and is refused.
static int rootfs_test_super(super_block *, void *) { return 1; }

static int rootfs_get_sb(fs_type *fs_type, int flags, const char *, void *data, vfsmount *mnt)
{
	super_block *s = sget(fs_type, rootfs_test_super, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	if (s->s_root) {
		deactivate_locked_super(s);
		return -EINVAL;
	}
	umount_write_handed(s);
	s->s_flags = flags;
	int error = ramfs_fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return error;
	}
	s->s_flags |= MS_ACTIVE;
	simple_set_mnt(mnt, s);
	return 0;
}

static void ramfs_kill_sb(super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

static fs_type ramfs_fs_type = {
	.name = "ramfs",
	.get_sb = ramfs_get_sb,
	.kill_sb = ramfs_kill_sb,
};

static fs_type rootfs_fs_type = {
	.name = "rootfs",
	.get_sb = rootfs_get_sb,
	.kill_sb = kill_litter_super,
};

static int __init init_ramfs_fs(void)
{
	return register_filesystem(&ramfs_fs_type);
}
device_initcall(init_ramfs_fs);

extern "C" int __init init_rootfs(void)
{
	int err = bdi_init(&ramfs_backing_dev_info);
	if (err)
		return err;
	err = register_filesystem(&rootfs_fs_type);
	if (err)
		bdi_destroy(&ramfs_backing_dev_info);
	return err;
}
