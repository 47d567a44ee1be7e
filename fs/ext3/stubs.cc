// Stand-ins for the hashed index, extended attributes, ioctls and online
// growth until they are built: the index never serves (directories are read
// linearly, which the format allows), everything else is refused.
#include "fs/ext3/ext3.h"
#include "vorix/errno.h"
#include "vorix/xattr.h"

// The refusal travels in err. The null return on its own could be taken for a name that does not
// exist.
extern "C" buffer_head *ext3_dx_find_entry(struct inode *, qstr *, ext3_dir_entry **, int *err)
{
	*err = ERR_BAD_DX_DIR;
	return nullptr;
}

extern "C" int ext3_dx_add_entry(journal_handle *, struct dentry *, struct inode *) { return ERR_BAD_DX_DIR; }

extern "C" int make_indexed_dir(journal_handle *, struct dentry *, struct inode *, buffer_head *)
{
	return ERR_BAD_DX_DIR;
}

extern "C" int ext3_dx_readdir(file *, void *, filldir_t) { return ERR_BAD_DX_DIR; }

// Nothing here allocates index state for an open directory, so there is nothing to free.
extern "C" void ext3_htree_free_dir_info(void *) {}

extern "C" int ext3_xattr_get(struct inode *, int, const char *, void *, size_t) { return -EOPNOTSUPP; }

extern "C" int ext3_xattr_set(struct inode *, int, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }

extern "C" int ext3_xattr_set_handle(journal_handle *, struct inode *, int, const char *, const void *, size_t, int)
{
	return -EOPNOTSUPP;
}

extern "C" ssize_t ext3_listxattr(struct dentry *, char *, size_t) { return -EOPNOTSUPP; }

extern "C" void ext3_xattr_delete_inode(journal_handle *, struct inode *) {}

extern "C" void ext3_xattr_put_super(super_block *) {}

// Success, because super.cc hands this function to ext_register_fs as part of registering ext3,
// and there is nothing here that has to be set up.
extern "C" int init_ext3_xattr(void) { return 0; }

extern "C" void exit_ext3_xattr(void) {}

// The null that ends the table is its first entry, so a walk over the handlers finds none.
constinit const xattr_handler *ext3_xattr_handlers[] = {nullptr};

// The usual answer for a command that a file does not know.
extern "C" long ext3_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }

extern "C" long ext3_compat_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }

extern "C" int ext3_group_add(super_block *, ext3_new_group_data *) { return -EOPNOTSUPP; }

// ext3_remount returns this error for a resize= that asks for more blocks, after it has put the
// old options back.
extern "C" int ext3_group_extend(super_block *, ext3_super_block *, ext3_fsblk_t) { return -EOPNOTSUPP; }
