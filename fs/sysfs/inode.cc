// Sysfs inodes, made on demand from records and dropped as soon as unused;
// attribute changes are kept in the record so they outlive the inode and
// show through every super block.
#include "fs/sysfs/sysfs.h"
#include "vorix/err.h"
#include "vorix/backing-dev.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/pagemap.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// Fills inodes from sysfs_dirent records and writes attribute changes back into them.
// sysfs_get_inode sets an inode up when it is new; getattr and permission refresh it from the
// record under sysfs_mutex first, as a change may have come through another inode or
// sysfs_chmod_file. Changed attributes are kept in sd->iattr, which is allocated when first
// needed. The inode holds a reference to its record until sysfs_delete_inode.
static constinit const address_space_operations sysfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

static backing_dev_info sysfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "sysfs",
};

int sysfs_setattr(dentry *dentry, iattr *iattr);
int sysfs_getattr(vfsmount *mnt, dentry *dentry, kstat *stat);
int sysfs_permission(inode *inode, int mask);
int sysfs_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags);

static constinit const inode_operations sysfs_inode_operations = {
	.permission = sysfs_permission,
	.setattr = sysfs_setattr,
	.getattr = sysfs_getattr,
	.setxattr = sysfs_setxattr,
};

constinit const inode_operations sysfs_dir_inode_operations = {
	.lookup = sysfs_lookup,
	.permission = sysfs_permission,
	.setattr = sysfs_setattr,
	.getattr = sysfs_getattr,
	.setxattr = sysfs_setxattr,
};

int sysfs_inode_init(void) { return bdi_init(&sysfs_backing_dev_info); }

// Supplies defaults for the fields a first change does not cover: the record's mode, owner and
// group 0, and the present time.
static sysfs_inode_attrs *sysfs_init_inode_attrs(sysfs_dirent *sd)
{
	auto *attrs = (sysfs_inode_attrs *)kzalloc(sizeof(sysfs_inode_attrs), GFP_KERNEL);
	if (!attrs)
		return nullptr;
	iattr *ia = &attrs->ia_iattr;
	ia->ia_mode = sd->mode;
	ia->ia_uid = 0;
	ia->ia_gid = 0;
	ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
	return attrs;
}

// Copies only the fields flagged in ia_valid. sysfs_setattr and sysfs_chmod_file call it with
// sysfs_mutex held, which keeps two callers from both allocating sd->iattr.
int sysfs_sd_setattr(sysfs_dirent *sd, iattr *ia)
{
	sysfs_inode_attrs *sd_attrs = sd->iattr;
	if (!sd_attrs) {
		sd_attrs = sysfs_init_inode_attrs(sd);
		if (!sd_attrs)
			return -ENOMEM;
		sd->iattr = sd_attrs;
	}
	iattr *iattrs = &sd_attrs->ia_iattr;
	unsigned int ia_valid = ia->ia_valid;
	if (ia_valid & ATTR_UID)
		iattrs->ia_uid = ia->ia_uid;
	if (ia_valid & ATTR_GID)
		iattrs->ia_gid = ia->ia_gid;
	if (ia_valid & ATTR_ATIME)
		iattrs->ia_atime = ia->ia_atime;
	if (ia_valid & ATTR_MTIME)
		iattrs->ia_mtime = ia->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		iattrs->ia_ctime = ia->ia_ctime;
	if (ia_valid & ATTR_MODE) {
		// The mode is kept in both places: sysfs_refresh_inode takes it from sd->mode, which
		// exists even without an iattr.
		iattrs->ia_mode = sd->mode = ia->ia_mode;
	}
	return 0;
}

int sysfs_setattr(dentry *dentry, iattr *ia)
{
	inode *ino = dentry->d_inode;
	sysfs_dirent *sd = (sysfs_dirent *)dentry->d_fsdata;
	if (!sd)
		return -EINVAL;
	mutex_guard g(&sysfs_mutex);
	TRY(inode_change_ok(ino, ia));
	// The content is produced by the owner: a size change means nothing.
	ia->ia_valid &= ~ATTR_SIZE;
	// A caller outside the file's group and without CAP_FSETID cannot keep the group-ID bit: 02755
	// becomes 0755.
	if (ia->ia_valid & ATTR_MODE) {
		if (!in_group_p(ino->i_gid) && !capable(CAP_FSETID))
			ia->ia_mode &= ~S_ISGID;
	}
	// The inode goes first, so if this fails the record stays unchanged.
	TRY(inode_setattr(ino, ia));
	return sysfs_sd_setattr(sd, ia);
}

int sysfs_setxattr(dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	sysfs_dirent *sd = (sysfs_dirent *)dentry->d_fsdata;
	if (!sd)
		return -EINVAL;
	{
		// Under the mutex, as setattr makes them: two makers at once
		// would each install their own and lose the other's changes.
		mutex_guard g(&sysfs_mutex);
		if (!sd->iattr) {
			sd->iattr = sysfs_init_inode_attrs(sd);
			if (!sd->iattr)
				return -ENOMEM;
		}
	}
	if (strncmp(name, "security.", 9) != 0)
		return -EINVAL;
	// Adding 9 skips the prefix, so "security.foo" is passed on as "foo".
	int error = security_inode_setsecurity(dentry->d_inode, name + 9, value, size, flags);
	if (error)
		return error;
	void *secdata = nullptr;
	u32 secdata_len = 0;
	error = security_inode_getsecctx(dentry->d_inode, &secdata, &secdata_len);
	if (error)
		return error;
	// The mutex covers only the swap of pointer and length, which sysfs_refresh_inode reads as a
	// pair. The old context is released after the swap, when the record no longer points to it.
	mutex_lock(&sysfs_mutex);
	sysfs_inode_attrs *iattrs = sd->iattr;
	void *old = iattrs->ia_secdata;
	u32 old_len = iattrs->ia_secdata_len;
	iattrs->ia_secdata = secdata;
	iattrs->ia_secdata_len = secdata_len;
	mutex_unlock(&sysfs_mutex);
	if (old)
		security_release_secctx((char *)old, old_len);
	return 0;
}

static int sysfs_count_nlink(sysfs_dirent *sd)
{
	int nr = 0;
	for (sysfs_dirent *child = sd->dir.children; child; child = child->sibling)
		if (sysfs_type(child) == SYSFS_TYPE_DIR)
			nr++;
	// The 2 stands for the directory's entry in its parent and its own "."; each subdirectory adds
	// a "..". Three subdirectories and four files give 5.
	return nr + 2;
}

static void sysfs_refresh_inode(sysfs_dirent *sd, inode *ino)
{
	sysfs_inode_attrs *iattrs = sd->iattr;
	ino->i_mode = sd->mode;
	// Without saved attributes only the mode is copied; owner and times stay as the inode has
	// them.
	if (iattrs) {
		ino->i_uid = iattrs->ia_iattr.ia_uid;
		ino->i_gid = iattrs->ia_iattr.ia_gid;
		ino->i_atime = iattrs->ia_iattr.ia_atime;
		ino->i_mtime = iattrs->ia_iattr.ia_mtime;
		ino->i_ctime = iattrs->ia_iattr.ia_ctime;
		if (iattrs->ia_secdata)
			(void)security_inode_notifysecctx(ino, iattrs->ia_secdata, iattrs->ia_secdata_len);
	}
	if (sysfs_type(sd) == SYSFS_TYPE_DIR)
		ino->i_nlink = (unsigned)sysfs_count_nlink(sd);
}

int sysfs_getattr(vfsmount *, dentry *dentry, kstat *stat)
{
	sysfs_dirent *sd = (sysfs_dirent *)dentry->d_fsdata;
	inode *ino = dentry->d_inode;
	mutex_lock(&sysfs_mutex);
	sysfs_refresh_inode(sd, ino);
	mutex_unlock(&sysfs_mutex);
	generic_fillattr(ino, stat);
	return 0;
}

int sysfs_permission(inode *ino, int mask)
{
	sysfs_dirent *sd = (sysfs_dirent *)ino->i_private;
	mutex_lock(&sysfs_mutex);
	sysfs_refresh_inode(sd, ino);
	mutex_unlock(&sysfs_mutex);
	return generic_permission(ino, mask, nullptr);
}

static void sysfs_init_inode(sysfs_dirent *sd, inode *ino)
{
	ino->i_private = __sysfs_get(sd);
	ino->i_mapping->a_ops = &sysfs_aops;
	ino->i_mapping->backing_dev_info = &sysfs_backing_dev_info;
	ino->i_op = &sysfs_inode_operations;
	ino->i_mode = sd->mode;
	// Set before the refresh, so that times saved in the record replace them.
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_kernel_time();
	sysfs_refresh_inode(sd, ino);

	switch (sysfs_type(sd)) {
	case SYSFS_TYPE_DIR:
		ino->i_op = &sysfs_dir_inode_operations;
		ino->i_fop = &sysfs_dir_operations;
		break;
	case SYSFS_KOBJ_ATTR:
		// The length of the text is unknown until show runs, so a full page is reported.
		ino->i_size = PAGE_SIZE;
		ino->i_fop = &sysfs_file_operations;
		break;
	case SYSFS_KOBJ_BIN_ATTR:
		ino->i_size = (loff_t)sd->bin.bin_attr->size;
		ino->i_fop = &bin_fops;
		break;
	case SYSFS_KOBJ_LINK:
		ino->i_op = &sysfs_symlink_inode_operations;
		break;
	default:
		BUG();
	}
	// Comes last because it wakes those waiting in iget_locked for this inode, who must find it
	// complete.
	unlock_new_inode(ino);
}

inode *sysfs_get_inode(super_block *sb, sysfs_dirent *sd)
{
	inode *ino = iget_locked(sb, sd->ino);
	// I_NEW marks an inode iget_locked has just made; a cached one is returned as it is.
	if (ino && (inode_state_snapshot(ino) & I_NEW))
		sysfs_init_inode(sd, ino);
	return ino;
}

void sysfs_delete_inode(inode *ino)
{
	sysfs_dirent *sd = (sysfs_dirent *)ino->i_private;
	truncate_inode_pages(&ino->i_data, 0);
	clear_inode(ino);
	// Dropped last, after the inode has been cleared.
	__sysfs_put(sd);
}
