/*
 * Declares the record tree behind sysfs and the calls that the directory, file, binary, symlink
 * and inode code share. Each sysfs_dirent carries two counters: count keeps the memory alive
 * through __sysfs_get and __sysfs_put, while active tracks users that removal has to wait for.
 * Changes to the tree are bracketed by sysfs_addrm_start, which takes sysfs_mutex, and
 * sysfs_addrm_finish, which releases it; the add and remove calls in between share one
 * sysfs_addrm_cxt.
 */
#pragma once
// Sysfs internals: the tree of records, transactions and the inode side.
#include "asm/processor.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/timekeeping.h"
#include "vorix/fs.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"
#include "vorix/sysfs.h"

struct completion;
struct sysfs_open_dirent;

struct sysfs_inode_attrs {
	iattr ia_iattr;
	void *ia_secdata;
	u32 ia_secdata_len;
};

struct sysfs_dirent {
	atomic_t count;
	atomic_t active;	/* biased by SD_DEACTIVATED_BIAS once removed */
	sysfs_dirent *parent;
	// Both members occupy the same storage, so storing the completion overwrites the sibling link;
	// a record has to be off its list before removal starts to wait.
	union {
		sysfs_dirent *sibling;		/* in the tree, or on a removal list */
		completion *deactivate_done;	/* while removal waits */
	};
	const char *name;
	const void *ns;
	// The type bits in flags tell which arm is valid; check sysfs_type() before reading one.
	union {
		struct {
			kobject *kobj;
			sysfs_dirent *children;	/* ascending ino */
		} dir;
		struct {
			sysfs_dirent *target;
		} link;
		struct {
			attribute *attr;
			sysfs_open_dirent *open;
		} attr;
		struct {
			bin_attribute *bin_attr;
			list_head buffers;	/* under sysfs_bin_lock */
		} bin;
	};
	unsigned int flags;
	unsigned long ino;
	umode_t mode;
	sysfs_inode_attrs *iattr;
};

// Added to a non-negative active count, this makes it negative without losing the number of users:
// 2 becomes INT_MIN + 2, and falls back to exactly INT_MIN when both have left.
#define SD_DEACTIVATED_BIAS INT_MIN

static inline unsigned int sysfs_type(const sysfs_dirent *sd) { return sd->flags & SYSFS_TYPE_MASK; }
// The namespace type shares flags with the record type, so it is masked out first and then shifted
// down to a small number.
static inline int sysfs_ns_type(const sysfs_dirent *sd)
{
	return (int)((sd->flags & SYSFS_NS_TYPE_MASK) >> SYSFS_NS_TYPE_SHIFT);
}

struct sysfs_addrm_cxt {
	sysfs_dirent *parent_sd;
	sysfs_dirent *removed;
};

// One namespace tag per namespace type, kept for each mounted super block in s_fs_info.
struct sysfs_super_info {
	const void *ns[KOBJ_NS_TYPES];
};
static inline sysfs_super_info *sysfs_info(super_block *sb) { return (sysfs_super_info *)sb->s_fs_info; }

// dir.cc
extern mutex sysfs_mutex;
extern spinlock_t sysfs_assoc_lock;
extern sysfs_dirent sysfs_root;
extern kmem_cache *sysfs_dir_cachep;
extern const file_operations sysfs_dir_operations;
extern const dentry_operations sysfs_dentry_ops;

sysfs_dirent *sysfs_new_dirent(const char *name, umode_t mode, int type);
void release_sysfs_dirent(sysfs_dirent *sd);
sysfs_dirent *sysfs_get_active(sysfs_dirent *sd);
void sysfs_put_active(sysfs_dirent *sd);
sysfs_dirent *sysfs_get_active_two(sysfs_dirent *sd);
void sysfs_put_active_two(sysfs_dirent *sd);
void sysfs_addrm_start(sysfs_addrm_cxt *acxt, sysfs_dirent *parent_sd) __acquires(sysfs_mutex);
[[nodiscard]] int __sysfs_add_one(sysfs_addrm_cxt *acxt, sysfs_dirent *sd);
[[nodiscard]] int sysfs_add_one(sysfs_addrm_cxt *acxt, sysfs_dirent *sd);
void sysfs_remove_one(sysfs_addrm_cxt *acxt, sysfs_dirent *sd);
void sysfs_addrm_finish(sysfs_addrm_cxt *acxt) __releases(sysfs_mutex);
sysfs_dirent *sysfs_find_dirent(sysfs_dirent *parent_sd, const void *ns, const char *name);
[[nodiscard]] int sysfs_hash_and_remove(sysfs_dirent *dir_sd, const void *ns, const char *name);
[[nodiscard]] int sysfs_create_subdir(kobject *kobj, const char *name, sysfs_dirent **p_sd);
void sysfs_remove_subdir(sysfs_dirent *sd);
[[nodiscard]] int sysfs_rename(sysfs_dirent *sd, sysfs_dirent *new_parent_sd, const void *new_ns, const char *new_name);
dentry *sysfs_lookup(inode *dir, dentry *dentry, nameidata *nd);

// file.cc
extern const file_operations sysfs_file_operations;
[[nodiscard]] int sysfs_add_file(sysfs_dirent *dir_sd, const attribute *attr, int type);
[[nodiscard]] int sysfs_add_file_mode(sysfs_dirent *dir_sd, const attribute *attr, int type, umode_t amode);

// bin.cc
extern const file_operations bin_fops;
void unmap_bin_file(sysfs_dirent *attr_sd);

// symlink.cc
extern const inode_operations sysfs_symlink_inode_operations;

// inode.cc
extern const inode_operations sysfs_dir_inode_operations;
inode *sysfs_get_inode(super_block *sb, sysfs_dirent *sd);
[[nodiscard]] int sysfs_sd_setattr(sysfs_dirent *sd, iattr *iattr);
[[nodiscard]] int sysfs_inode_init(void);

// Accepts null and hands it back. The caller must already own a reference: a count of zero means
// the record is on its way to being released, hence the warning.
static inline sysfs_dirent *__sysfs_get(sysfs_dirent *sd)
{
	if (sd) {
		WARN_ON_AT(!atomic_read(&sd->count), "fs/sysfs/sysfs", 171);
		atomic_inc(&sd->count);
	}
	return sd;
}
// Null is ignored. Whoever drops the last reference releases the record, so sd must not be touched
// after this call.
static inline void __sysfs_put(sysfs_dirent *sd)
{
	if (sd && atomic_dec_and_test(&sd->count))
		release_sysfs_dirent(sd);
}
