#pragma once
// The VFS core over host memory: start-up once per test program (rootfs as
// the root), an in-memory test file system "tfs" with its own symbolic
// links, and a "cachefs" whose names come from a fixed table so that its
// dentries and inodes stay cached without users (for the shrinkers).
#include <string>

#include "vorix/dcache.h"
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/namei.h"

// Brings the VFS up once; later calls do nothing.
void vfs_env_init();

// A path's text relative to the current root, or "E<errno>" for a failed
// walk (for example "E-2").
std::string walk(const char *name, unsigned flags);

// Kernel-side helpers returning 0 or -errno; names are kernel strings.
int k_mkdir(const char *name, int mode = 0755);
int k_create(const char *name);
int k_symlink(const char *target, const char *name);
int k_mount(const char *dev, const char *dir, const char *type, unsigned long flags);
int k_umount(const char *dir, int flags = 0);
int k_rename(const char *from, const char *to);

// Whether the capability check answers yes (root) or no.
void vfs_env_set_capable(bool yes);

// Frees everything whose release waited for a grace period (call with no
// other thread inside the VFS).
void vfs_env_rcu_barrier();

// cachefs: every directory holds the names "n0".."n<count-1>", files with
// inode number 1000 + index, and "d0".."d<count-1>", directories with
// 2000 + index; its dentries are cached, not pinned.
extern fs_type cachefs_type;
constexpr int cachefs_names = 64;

// The inode security hooks: a non-zero fail makes the next allocations
// fail; live counts states made and not yet released, deleted the deletes.
extern "C" int vfs_env_inode_security_fail, vfs_env_inode_security_live, vfs_env_inode_security_deleted;
// Non-zero: the buffer layer refuses to drop an inode's buffers.
extern "C" int vfs_env_buffers_busy;
// Inodes written back through write_inode_now.
extern "C" int vfs_env_inode_writes;
extern "C" int vfs_env_put_super_excl;
// Calls of the security hook that sees an inode attached to a dentry
// (negative dentries not counted).
extern "C" int vfs_env_d_instantiate_calls;
// Remounting: non-zero open_for_write makes a file count as open for
// writing, bdev_ro every device read-only; marked_ro counts the forced
// switches of open files to read-only.
extern "C" int vfs_env_open_for_write, vfs_env_marked_ro, vfs_env_bdev_ro;
