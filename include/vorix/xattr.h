#pragma once
// Extended attributes: namespaces, limits and the per-namespace handlers
// of file systems that dispatch through generic_*xattr.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct dentry;
struct inode;

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_USER_PREFIX "user."

struct xattr_handler {
	const char *prefix;
	size_t (*list)(struct inode *inode, char *list, size_t list_size, const char *name, size_t name_len);
	int (*get)(struct inode *inode, const char *name, void *buffer, size_t size);
	int (*set)(struct inode *inode, const char *name, const void *buffer, size_t size, int flags);
};

__BEGIN_C
[[nodiscard]] int xattr_permission(struct inode *inode, const char *name, int mask);
[[nodiscard]] int vfs_setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int __vfs_setxattr_noperm(struct dentry *d, const char *name, const void *value, size_t size,
					int flags);
[[nodiscard]] ssize_t vfs_getxattr(struct dentry *d, const char *name, void *value, size_t size);
[[nodiscard]] ssize_t vfs_listxattr(struct dentry *d, char *list, size_t size);
[[nodiscard]] int vfs_removexattr(struct dentry *d, const char *name);
[[nodiscard]] ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);
[[nodiscard]] ssize_t generic_getxattr(struct dentry *d, const char *name, void *buffer, size_t size);
[[nodiscard]] ssize_t generic_listxattr(struct dentry *d, char *buffer, size_t buffer_size);
[[nodiscard]] int generic_setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int generic_removexattr(struct dentry *d, const char *name);
__END_C
