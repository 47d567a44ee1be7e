#pragma once
// Debugfs: debugging files published with one call each. Every creator
// returns the new entry or null; entries live until their creator removes
// them, whether or not user space mounted the file system.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct dentry;
struct file_operations;

struct debugfs_blob_wrapper {
	void *data;
	unsigned long size;
};

#define DEBUGFS_MAGIC 0x64626720

__BEGIN_C
extern const file_operations debugfs_file_operations;
dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
			    const file_operations *fops);
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *dest);
void debugfs_remove(dentry *dentry);
void debugfs_remove_recursive(dentry *dentry);
dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name);
dentry *debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value);
dentry *debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value);
dentry *debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value);
dentry *debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value);
dentry *debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value);
dentry *debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value);
dentry *debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value);
dentry *debugfs_create_bool(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob_wrapper *blob);
bool debugfs_initialized(void);
__END_C
