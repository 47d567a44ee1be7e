#pragma once
// Dentries: cached names linking a parent, a component and an inode (or no
// inode for a negative entry), and the global dentry cache.
//
// Lock order (outermost first):
//   s_vfs_rename_mutex -> directory i_mutex (ancestor first, then the other
//   parent, then the victim) -> dcache_lock -> rename_lock -> d_lock (the
//   dentry at the lower address first when two are held);
//   dcache_lock -> vfsmount_lock and dcache_lock -> sb_lock.
//   inode_lock is never taken under dcache_lock; iput and dput are never
//   called with dcache_lock or a d_lock held.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/seqlock.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct inode;
struct super_block;
struct nameidata;
struct path;
struct vfsmount;

// The global locks the dentry names (fs/vfs/dcache.cc, fs/vfs/namespace.cc).
__BEGIN_C
extern spinlock_t dcache_lock;
extern spinlock_t vfsmount_lock;
__END_C

// The name record of lookups: hash, length and the bytes (NUL-terminated
// when stored in a dentry).
struct qstr {
	unsigned int hash;
	unsigned int len;
	const unsigned char *name;
};

#define QSTR_INIT(n, l) {0, (l), (const unsigned char *)(n)}

// h = (h + (c << 4) + (c >> 4)) * 11 over the bytes, in 64-bit arithmetic.
static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash)
{
	return (prevhash + (c << 4) + (c >> 4)) * 11;
}
static inline unsigned int end_name_hash(unsigned long hash) { return (unsigned int)hash; }
static inline unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
	unsigned long hash = 0;
	while (len--)
		hash = partial_name_hash(*name++, hash);
	return end_name_hash(hash);
}

#define DNAME_INLINE_LEN_MIN 32

struct dentry_operations;

struct dentry {
	atomic_t d_count;
	unsigned int d_flags __guarded_by(d_lock);
	spinlock_t d_lock;
	// Mounts stacked here: changed under mnt_ns_sem held for writing (not
	// always with vfsmount_lock too), read unlocked as a hint.
	int d_mounted;
	inode *d_inode;			/* null: negative dentry */
	hlist_node d_hash;		/* dentry_hashtable bucket or sb->s_anon */
	dentry *d_parent;		/* a root points to itself */
	qstr d_name;
	list_head d_lru __guarded_by(dcache_lock);	/* on sb->s_dentry_lru */
	union {
		list_head d_child __guarded_by(dcache_lock);	/* on the parent's d_subdirs */
		rcu_head d_rcu;		/* once dead */
	} d_u;
	list_head d_subdirs __guarded_by(dcache_lock);
	list_head d_alias __guarded_by(dcache_lock);	/* on d_inode->i_dentry */
	unsigned long d_time;
	const dentry_operations *d_op;
	super_block *d_sb;
	void *d_fsdata;
	unsigned char d_iname[DNAME_INLINE_LEN_MIN];
};

struct dentry_operations {
	int (*d_revalidate)(dentry *dentry, nameidata *nd);
	int (*d_hash)(dentry *dentry, qstr *name);
	int (*d_compare)(dentry *dentry, qstr *a, qstr *b);
	int (*d_delete)(dentry *dentry);
	void (*d_release)(dentry *dentry);
	void (*d_iput)(dentry *dentry, inode *inode);
	char *(*d_dname)(dentry *dentry, char *buffer, int buflen);
};

// A network file system renamed the file aside instead of removing it while
// it was still open: the name still exists and is not deleted here.
#define DCACHE_NFSFS_RENAMED 0x0002
#define DCACHE_DISCONNECTED 0x0004
#define DCACHE_REFERENCED 0x0008
#define DCACHE_UNHASHED 0x0010
#define DCACHE_INOTIFY_PARENT_WATCHED 0x0020
#define DCACHE_COOKIE 0x0040
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x0080

struct dentry_stat_t {
	int nr_dentry;
	int nr_unused;
	int age_limit;
	int want_pages;
	int dummy[2];
};

__BEGIN_C
extern seqlock_t rename_lock;
extern dentry_stat_t dentry_stat;
extern int sysctl_vfs_cache_pressure;

dentry *d_alloc(dentry *parent, const qstr *name);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_root(inode *root_inode);
void d_instantiate(dentry *entry, inode *inode);
dentry *d_instantiate_unique(dentry *entry, inode *inode);
void d_rehash(dentry *entry);
void _d_rehash(dentry *entry);
dentry *d_splice_alias(inode *inode, dentry *dentry);
dentry *d_materialise_unique(dentry *dentry, inode *inode);
dentry *d_add_ci(dentry *dentry, inode *inode, qstr *name);
dentry *d_obtain_alias(inode *inode);
dentry *d_find_alias(inode *inode);
dentry *d_lookup(dentry *parent, qstr *name);
dentry *__d_lookup(dentry *parent, qstr *name);
dentry *d_hash_and_lookup(dentry *dir, qstr *name);
int d_validate(dentry *dentry, struct dentry *dparent);
unsigned long find_inode_number(dentry *dir, qstr *name);
dentry *dget_locked(dentry *dentry) __requires(dcache_lock);
void dput(dentry *dentry);
void d_delete(dentry *dentry);
void __d_drop(dentry *dentry);
void d_drop(dentry *dentry);
[[nodiscard]] int d_invalidate(dentry *dentry);
void d_prune_aliases(inode *inode);
void d_move(dentry *dentry, struct dentry *target);
void d_genocide(dentry *root);
int have_submounts(dentry *parent);
int is_subdir(dentry *new_dentry, dentry *old_dentry);
dentry *d_ancestor(dentry *p1, dentry *p2);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_parent(dentry *parent);
int shrink_dcache_memory(int nr, gfp_t gfp_mask);
void shrink_dcache_for_umount(super_block *sb);
void prune_dcache(int count);
char *d_path(const path *path, char *buf, int buflen);
char *__d_path(const path *path, struct path *root, char *buffer, int buflen);
char *dentry_path(dentry *dentry, char *buf, int buflen);
char *dynamic_dname(dentry *dentry, char *buffer, int buflen, const char *fmt, ...) __printf(4, 5);
[[nodiscard]] long sys_getcwd(char *buf, unsigned long size);
__END_C

static inline dentry *dget(dentry *dentry)
{
	if (dentry)
		atomic_inc(&dentry->d_count);
	return dentry;
}
// A snapshot of the flags without d_lock, for tests that are hints (an
// event nobody watches may be skipped) or that hold dcache_lock, which
// every change to the hashed state also takes.
static inline unsigned int d_flags_snapshot(const dentry *dentry) __no_lock_analysis
{
	return READ_ONCE(dentry->d_flags);
}
static inline bool d_unhashed(const dentry *dentry) { return d_flags_snapshot(dentry) & DCACHE_UNHASHED; }
static inline bool d_unlinked(const dentry *dentry)
{
	return d_unhashed(dentry) && dentry->d_parent != dentry;
}
static inline bool IS_ROOT(const dentry *dentry) { return dentry == dentry->d_parent; }
// A hint without vfsmount_lock: the mount lookup that follows takes it.
static inline bool d_mountpoint(const dentry *dentry) __no_lock_analysis { return dentry->d_mounted; }
static inline void d_add(dentry *entry, inode *inode)
{
	d_instantiate(entry, inode);
	d_rehash(entry);
}
static inline dentry *dget_parent(dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	struct dentry *ret = dget(dentry->d_parent);
	spin_unlock(&dentry->d_lock);
	return ret;
}

#ifdef __cplusplus
#include "vorix/ref_owner.h"
using dentry_ref = ref_owner<dentry, dput>;
#endif
