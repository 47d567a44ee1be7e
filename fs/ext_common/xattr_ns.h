#pragma once
// The "user." and "trusted." name spaces as ext2 and ext3 both serve
// them: an empty name is refused, user names need the mount's user
// option. Fs gives user_xattr(inode), get and set of the file system.
#include "fs/ext_common/xattr.h"
#include "vorix/errno.h"
#include "vorix/xattr.h"

template <class Fs> struct ext_xattr_ns {
	static size_t user_list(struct inode *inode, char *list, size_t list_size, const char *name,
				size_t name_len)
	{
		return ext_xattr_user_list(Fs::user_xattr(inode), list, list_size, name, name_len);
	}
	static int user_get(struct inode *inode, const char *name, void *buffer, size_t size)
	{
		if (!*name)
			return -EINVAL;
		if (!Fs::user_xattr(inode))
			return -EOPNOTSUPP;
		return Fs::get(inode, EXT3_XATTR_INDEX_USER, name, buffer, size);
	}
	static int user_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
	{
		if (!*name)
			return -EINVAL;
		if (!Fs::user_xattr(inode))
			return -EOPNOTSUPP;
		return Fs::set(inode, EXT3_XATTR_INDEX_USER, name, value, size, flags);
	}
	static size_t trusted_list(struct inode *, char *list, size_t list_size, const char *name, size_t name_len)
	{
		return ext_xattr_trusted_list(list, list_size, name, name_len);
	}
	static int trusted_get(struct inode *inode, const char *name, void *buffer, size_t size)
	{
		if (!*name)
			return -EINVAL;
		return Fs::get(inode, EXT3_XATTR_INDEX_TRUSTED, name, buffer, size);
	}
	static int trusted_set(struct inode *inode, const char *name, const void *value, size_t size, int flags)
	{
		if (!*name)
			return -EINVAL;
		return Fs::set(inode, EXT3_XATTR_INDEX_TRUSTED, name, value, size, flags);
	}

	static constexpr xattr_handler user_handler = {
		.prefix = XATTR_USER_PREFIX,
		.list = user_list,
		.get = user_get,
		.set = user_set,
	};
	static constexpr xattr_handler trusted_handler = {
		.prefix = XATTR_TRUSTED_PREFIX,
		.list = trusted_list,
		.get = trusted_get,
		.set = trusted_set,
	};
};
