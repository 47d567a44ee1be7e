// ext2 name operations: look-up, create, mknod, symlink, link, mkdir,
// unlink, rmdir and rename over the page-cache directories.
#include "fs/ext2/ext2.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/pagemap.h"
#include "vorix/string.h"
#include "vorix/xattr.h"

// Changes directories by pairing each entry with the link count of the inode it names. New inodes
// come locked from ext2_new_inode, get their operations, and are then entered with ext2_add_link;
// ext2_add_nondir finishes this for all but directories, and on failure drops the link, the lock
// and the reference, so that the inode goes away. Directories carry extra links for "." and "..",
// which mkdir, rmdir and rename keep in step by hand. Pages returned by the entry searches are
// handed on to the helper that changes the entry, or released on the error paths.
static int ext2_add_nondir(struct dentry *dentry, struct inode *inode)
{
	int err = ext2_add_link(dentry, inode);
	if (!err) {
		d_instantiate(dentry, inode);
		unlock_new_inode(inode);
		return 0;
	}
	inode_dec_link_count(inode);
	unlock_new_inode(inode);
	iput(inode);
	return err;
}

static struct dentry *ext2_lookup(struct inode *dir, struct dentry *dentry, nameidata *)
{
	struct inode *inode = nullptr;
	if (dentry->d_name.len > EXT2_NAME_LEN)
		return ERR_PTR(-ENAMETOOLONG);
	// Inode number 0 means that the name was not found. The null inode then goes to
	// d_splice_alias, which leaves a negative dentry, so a missing name is no error here.
	unsigned long ino = ext2_inode_by_name(dir, &dentry->d_name);
	if (ino) {
		inode = ext2_iget(dir->i_sb, ino);
		if (IS_ERR(inode)) {
			// An entry that names a deleted inode is damage in the directory, so it is reported
			// through ext2_error and becomes -EIO. Other errors pass through as they are, since an
			// error pointer keeps its value across the cast.
			if (PTR_ERR(inode) == -ESTALE) {
				ext2_error(dir->i_sb, "ext2_lookup", "deleted inode referenced: %lu", ino);
				return ERR_PTR(-EIO);
			}
			return (struct dentry *)inode;
		}
	}
	return d_splice_alias(inode, dentry);
}

extern "C" struct dentry *ext2_get_parent(struct dentry *child)
{
	qstr dotdot = {.hash = 0, .len = 2, .name = (const unsigned char *)".."};
	unsigned long ino = ext2_inode_by_name(child->d_inode, &dotdot);
	if (!ino)
		return ERR_PTR(-ENOENT);
	// An error pointer from ext2_iget needs no test here: d_obtain_alias passes it through.
	return d_obtain_alias(ext2_iget(child->d_inode->i_sb, ino));
}

static int ext2_create(struct inode *dir, struct dentry *dentry, int mode, nameidata *)
{
	struct inode *inode = ext2_new_inode(dir, mode);
	if (IS_ERR(inode))
		return PTR_ERR(inode);
	inode->i_op = &ext2_file_inode_operations;
	ext2_set_aops(inode);
	inode->i_fop = &ext2_file_operations;
	mark_inode_dirty(inode);
	return ext2_add_nondir(dentry, inode);
}

static int ext2_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t rdev)
{
	struct inode *inode = ext2_new_inode(dir, mode);
	if (IS_ERR(inode))
		return PTR_ERR(inode);
	init_special_inode(inode, inode->i_mode, rdev);
	inode->i_op = &ext2_special_inode_operations;
	mark_inode_dirty(inode);
	return ext2_add_nondir(dentry, inode);
}

static int ext2_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	super_block *sb = dir->i_sb;
	// The length counts the closing NUL, so a target must be shorter than one block.
	unsigned l = strlen(symname) + 1;
	if (l > sb->s_blocksize)
		return -ENAMETOOLONG;
	struct inode *inode = ext2_new_inode(dir, S_IFLNK | S_IRWXUGO);
	if (IS_ERR(inode))
		return PTR_ERR(inode);
	// Short targets live in the inode itself, in place of the block numbers. With the 60 bytes of
	// ext2's 15 block slots, 59 characters plus the NUL still fit, and 60 characters go to a page.
	// The operations differ because reading the link must look in the matching place.
	if (l > sizeof(EXT2_I(inode)->i_data)) {
		inode->i_op = &ext2_symlink_inode_operations;
		ext2_set_aops(inode);
		int err = page_symlink(inode, symname, l);
		if (err) {
			inode_dec_link_count(inode);
			unlock_new_inode(inode);
			iput(inode);
			return err;
		}
	} else {
		inode->i_op = &ext2_fast_symlink_inode_operations;
		memcpy((char *)EXT2_I(inode)->i_data, symname, l);
		// The size leaves out the NUL that was copied along.
		inode->i_size = l - 1;
	}
	mark_inode_dirty(inode);
	return ext2_add_nondir(dentry, inode);
}

static int ext2_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	if (inode->i_nlink >= EXT2_LINK_MAX)
		return -EMLINK;
	inode->i_ctime = current_fs_time(inode->i_sb);
	// The count goes up before the entry exists, so that no name on the volume refers to an inode
	// with too few links. The extra i_count reference is the new dentry's; a failure takes both
	// back.
	inode_inc_link_count(inode);
	atomic_inc(&inode->i_count);
	int err = ext2_add_link(dentry, inode);
	if (!err) {
		d_instantiate(dentry, inode);
		return 0;
	}
	inode_dec_link_count(inode);
	iput(inode);
	return err;
}

static int ext2_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	int err;
	if (dir->i_nlink >= EXT2_LINK_MAX)
		return -EMLINK;
	// This link is the one the child's ".." will hold on the parent. It is taken first, and
	// out_dir gives it back whatever fails later.
	inode_inc_link_count(dir);
	struct inode *inode = ext2_new_inode(dir, S_IFDIR | mode);
	err = PTR_ERR(inode);
	if (IS_ERR(inode))
		goto out_dir;
	inode->i_op = &ext2_dir_inode_operations;
	inode->i_fop = &ext2_dir_operations;
	ext2_set_aops(inode);
	inode_inc_link_count(inode);
	err = ext2_make_empty(inode, dir);
	if (err)
		goto out_fail;
	err = ext2_add_link(dentry, inode);
	if (err)
		goto out_fail;
	d_instantiate(dentry, inode);
	unlock_new_inode(inode);
	return 0;

out_fail:
	// Two links go: the one the inode was created with and the one added above for ".".
	inode_dec_link_count(inode);
	inode_dec_link_count(inode);
	unlock_new_inode(inode);
	iput(inode);
out_dir:
	inode_dec_link_count(dir);
	return err;
}

static int ext2_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct page *page;
	ext3_dir_entry *de = ext2_find_entry(dir, &dentry->d_name, &page);
	if (!de)
		return -ENOENT;
	TRY(ext2_delete_entry(de, page));
	// The inode's change time is copied from the directory, so the two agree.
	inode->i_ctime = dir->i_ctime;
	inode_dec_link_count(inode);
	return 0;
}

static int ext2_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!ext2_empty_dir(inode))
		return -ENOTEMPTY;
	int err = ext2_unlink(dir, dentry);
	if (!err) {
		// ext2_unlink dropped the link of the name. What remains is the link of "." on the
		// directory itself and that of its ".." on the parent.
		inode->i_size = 0;
		inode_dec_link_count(inode);
		inode_dec_link_count(dir);
	}
	return err;
}

static int ext2_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct inode *old_inode = old_dentry->d_inode;
	struct inode *new_inode = new_dentry->d_inode;
	struct page *dir_page = nullptr;
	ext3_dir_entry *dir_de = nullptr;
	struct page *old_page;
	int err = -ENOENT;

	ext3_dir_entry *old_de = ext2_find_entry(old_dir, &old_dentry->d_name, &old_page);
	if (!old_de)
		goto out;
	// From here on a non-null dir_de stands for "a directory is being moved"; the later link
	// counting relies on it.
	if (S_ISDIR(old_inode->i_mode)) {
		err = -EIO;
		dir_de = ext2_dotdot(old_inode, &dir_page);
		if (!dir_de)
			goto out_old;
	}
	if (new_inode) {
		struct page *new_page;
		err = -ENOTEMPTY;
		if (dir_de && !ext2_empty_dir(new_inode))
			goto out_dir;
		err = -ENOENT;
		ext3_dir_entry *new_de = ext2_find_entry(new_dir, &new_dentry->d_name, &new_page);
		if (!new_de)
			goto out_dir;
		// The existing entry is pointed at the moved inode, so the target name never goes missing
		// in between. A replaced directory loses two links, for its name and its "."; the new
		// parent's count stays, as one child's ".." takes the other's place.
		ext2_set_link(new_dir, new_de, new_page, old_inode, 1);
		new_inode->i_ctime = current_fs_time(new_inode->i_sb);
		if (dir_de)
			drop_nlink(new_inode);
		inode_dec_link_count(new_inode);
	} else {
		if (dir_de) {
			err = -EMLINK;
			if (new_dir->i_nlink >= EXT2_LINK_MAX)
				goto out_dir;
		}
		err = ext2_add_link(new_dentry, old_inode);
		if (err)
			goto out_dir;
		if (dir_de)
			inode_inc_link_count(new_dir);
	}
	// By now the new name exists, and only then is the old entry deleted: a stop in between leaves
	// two names, not none.
	old_inode->i_ctime = current_fs_time(old_inode->i_sb);
	mark_inode_dirty(old_inode);
	(void)ext2_delete_entry(old_de, old_page);
	if (dir_de) {
		// The moved directory's ".." changes only with a new parent; otherwise its page is just
		// released. The old parent loses a link either way, so a plain rename within one
		// directory, which added one above, ends at the same count.
		if (old_dir != new_dir)
			ext2_set_link(old_inode, dir_de, dir_page, new_dir, 0);
		else
			page_cache_release(dir_page);
		inode_dec_link_count(old_dir);
	}
	return 0;

out_dir:
	if (dir_de)
		page_cache_release(dir_page);
out_old:
	page_cache_release(old_page);
out:
	return err;
}

constinit const inode_operations ext2_dir_inode_operations = {
	.create = ext2_create,
	.lookup = ext2_lookup,
	.link = ext2_link,
	.unlink = ext2_unlink,
	.symlink = ext2_symlink,
	.mkdir = ext2_mkdir,
	.rmdir = ext2_rmdir,
	.mknod = ext2_mknod,
	.rename = ext2_rename,
	.setattr = ext2_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_listxattr,
	.removexattr = generic_removexattr,
};

// Device nodes, FIFOs and sockets hold no names, so they get only the attribute operations.
constinit const inode_operations ext2_special_inode_operations = {
	.setattr = ext2_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_listxattr,
	.removexattr = generic_removexattr,
};
