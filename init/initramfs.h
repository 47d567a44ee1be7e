#pragma once
// The archive unpacker (init/initramfs.cc) and the file operations it
// works through: in the kernel the ordinary system calls on the in-memory
// root (init/initramfs_root.cc), in the host tests a model of a tree.
#include "vorix/types.h"

struct initramfs_ops {
	// Opens for writing, creating with mode; truncate unless the name was
	// just made a hard link. Descriptor or negative errno.
	long (*open_write)(const char *name, unsigned int mode, bool truncate);
	long (*write)(long fd, const char *buf, size_t count);
	long (*close)(long fd);
	long (*ftruncate)(long fd, unsigned long length);
	long (*fchown)(long fd, unsigned int uid, unsigned int gid);
	long (*fchmod)(long fd, unsigned int mode);
	long (*mkdir)(const char *name, unsigned int mode);
	long (*mknod)(const char *name, unsigned int mode, unsigned int dev);
	long (*chown)(const char *name, unsigned int uid, unsigned int gid);
	long (*lchown)(const char *name, unsigned int uid, unsigned int gid);
	long (*chmod)(const char *name, unsigned int mode);
	long (*symlink)(const char *target, const char *name);
	long (*link)(const char *old_name, const char *new_name);
	long (*unlink)(const char *name);
	long (*rmdir)(const char *name);
	// The file type and mode of name without following a final link, or
	// a negative errno.
	long (*lstat_mode)(const char *name, unsigned int *mode);
	// Access and modification time, without following a final link.
	long (*set_time)(const char *name, long mtime);
};

// Unpacks one memory area (plain and compressed newc pieces, zero padding
// between them). Returns null, or the first error's message, which the
// caller turns into the panic text. A check pass over each compressed
// piece runs before it is unpacked, so a damaged stream leaves no files.
const char *unpack_to_rootfs(const char *buf, unsigned long len, const initramfs_ops *ops);
