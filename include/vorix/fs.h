#pragma once
// The VFS object model: inodes and their page caches, open files, super
// blocks, file-system types and the operation tables file systems fill.
//
// Lock order (outermost first; see also vorix/dcache.h and vorix/mount.h):
//   s_umount -> s_vfs_rename_mutex -> i_mutex (parent before child; for two
//   unrelated directories the one at the lower address first) ->
//   i_alloc_sem -> dcache_lock -> inode_lock -> i_lock;
//   iprune_sem -> inode_lock; sb_lock and file_systems_lock are leaves.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/dcache.h"
#include "vorix/fcntl.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/path.h"
#include "vorix/prio_tree.h"
#include "vorix/radix-tree.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/stat.h"
#include "vorix/time.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct backing_dev_info;
struct bdev;
struct cdev;
struct cred;
struct export_ops;
struct fiemap_extent_info;
struct file;
struct file_lock;
struct iovec;
struct kiocb;
struct kstatfs;
struct module;
struct nameidata;
struct page;
struct pid;
struct pipe_inode_info;
struct poll_table_struct;
struct seq_file;
struct vfsmount;
struct vm_area_struct;
struct writeback_control;
struct xattr_handler;
struct mtd_device;

#define PATH_MAX 4096
#define NAME_MAX 255

// Permission masks.
#define MAY_EXEC 0x01
#define MAY_WRITE 0x02
#define MAY_READ 0x04
#define MAY_APPEND 0x08
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20

// f_mode bits.
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_LSEEK 0x4
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define FMODE_EXEC 0x20
#define FMODE_NDELAY 0x40
#define FMODE_EXCL 0x80
#define FMODE_WRITE_IOCTL 0x100
#define FMODE_RANDOM 0x1000	/* fadvise random: no readahead windows */

// Super block (mount) flags.
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_KERNMOUNT 0x400000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
// Kept in s_flags only: an error switched the volume read-only since the
// last remount or orphan cleanup began (sb_flags_begin).
#define MS_ERROR_RO 0x20000000
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION)
#define MS_MGC_VAL 0xC0ED0000
#define MS_MGC_MSK 0xffff0000

// i_flags bits.
#define S_SYNC 0x1
#define S_NOATIME 0x2
#define S_APPEND 0x4
#define S_IMMUTABLE 0x8
#define S_DEAD 0x10
#define S_NOQUOTA 0x20
#define S_DIRSYNC 0x40
#define S_NOCMTIME 0x80
#define S_SWAPFILE 0x100
#define S_PRIVATE 0x200

// i_state bits.
#define I_DIRTY_SYNC 0x1
#define I_DIRTY_DATASYNC 0x2
#define I_DIRTY_PAGES 0x4
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)
#define I_NEW 0x8
#define I_WILL_FREE 0x10
#define I_FREEING 0x20
#define I_CLEAR 0x40
#define __I_LOCK 7
#define I_LOCK (1 << __I_LOCK)
#define __I_SYNC 8
#define I_SYNC (1 << __I_SYNC)

// Attribute-change bits of iattr.ia_valid.
#define ATTR_MODE 0x1
#define ATTR_UID 0x2
#define ATTR_GID 0x4
#define ATTR_SIZE 0x8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80
#define ATTR_MTIME_SET 0x100
#define ATTR_FORCE 0x200
#define ATTR_ATTR_FLAG 0x400
#define ATTR_KILL_SUID 0x800
#define ATTR_KILL_SGID 0x1000
#define ATTR_FILE 0x2000
#define ATTR_KILL_PRIV 0x4000
#define ATTR_OPEN 0x8000
#define ATTR_TIMES_SET 0x10000

// fs_type flags.
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_REVAL_DOT 0x4000
#define FS_RENAME_DOES_D_MOVE 0x8000

// Directory-entry types passed to filldir.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

#define MAX_LFS_FILESIZE 0x7fffffffffffffffLL
#define MAX_NON_LFS ((1UL << 31) - 1)

// Device numbers, kernel encoding: major in bits 20-31, minor in 0-19.
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

// The user encoding: minor bits 0-7, major bits 8-19, minor bits 8-19 at 20.
static inline u32 new_encode_dev(dev_t dev)
{
	unsigned major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}
static inline dev_t new_decode_dev(u32 dev)
{
	unsigned major = (dev & 0xfff00) >> 8;
	unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}
static inline u16 old_encode_dev(dev_t dev) { return (u16)((MAJOR(dev) << 8) | MINOR(dev)); }
static inline dev_t old_decode_dev(u16 val) { return MKDEV((val >> 8) & 255, val & 255); }

typedef int (*filldir_t)(void *cookie, const char *name, int namelen, loff_t offset, u64 ino, unsigned d_type);

// Per-open readahead window.
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

struct inode;
struct address_space;
struct super_block;

// One read's progress through the page cache; is_partially_uptodate gets it.
struct read_descriptor_t {
	size_t written;
	size_t count;
	union {
		char *buf;
		void *data;
	} arg;
	int error;
};

struct address_space_operations {
	int (*writepage)(page *page, writeback_control *wbc);
	int (*readpage)(file *filp, page *page);
	void (*sync_page)(page *page);
	int (*writepages)(address_space *mapping, writeback_control *wbc);
	int (*set_page_dirty)(page *page);
	int (*readpages)(file *filp, address_space *mapping, list_head *pages, unsigned nr_pages);
	int (*write_begin)(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			   page **pagep, void **fsdata);
	int (*write_end)(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			 page *page, void *fsdata);
	u64 (*bmap)(address_space *mapping, u64 block);
	void (*invalidatepage)(page *page, unsigned long offset);
	int (*releasepage)(page *page, gfp_t gfp);
	ssize_t (*direct_IO)(int rw, kiocb *iocb, const iovec *iov, loff_t offset, unsigned long nr_segs);
	void *unused_12;	/* filled by no table */
	void *unused_13;
	int (*launder_page)(page *page);
	int (*is_partially_uptodate)(page *page, void *desc, unsigned long from);
	int (*error_remove_page)(address_space *mapping, page *page);
};

// The global locks the records below name (defined in fs/vfs/inode.cc,
// fs/vfs/super.cc and fs/vfs/file_table.cc).
__BEGIN_C
extern spinlock_t inode_lock;
extern spinlock_t sb_lock;
extern spinlock_t files_lock;
__END_C

// The page cache of one file.
struct address_space {
	inode *host;
	radix_tree_root page_tree __guarded_by(tree_lock);
	spinlock_t tree_lock;
	unsigned int i_mmap_writable __guarded_by(i_mmap_lock);
	prio_tree_root i_mmap __guarded_by(i_mmap_lock);
	list_head i_mmap_nonlinear __guarded_by(i_mmap_lock);
	spinlock_t i_mmap_lock;
	unsigned int truncate_count __guarded_by(i_mmap_lock);
	unsigned long nrpages __guarded_by(tree_lock);
	unsigned long writeback_index;
	const address_space_operations *a_ops;
	unsigned long flags;		/* allocation mask and error bits, changed atomically */
	struct backing_dev_info *backing_dev_info;
	spinlock_t private_lock;
	list_head private_list;	/* assoc_mapping's private_lock */
	address_space *assoc_mapping;
	struct mutex unmap_mutex;
};

struct iattr;
struct kstat;

struct inode_operations {
	int (*create)(inode *dir, dentry *dentry, int mode, nameidata *nd);
	dentry *(*lookup)(inode *dir, dentry *dentry, nameidata *nd);
	int (*link)(dentry *old_dentry, inode *dir, dentry *dentry);
	int (*unlink)(inode *dir, dentry *dentry);
	int (*symlink)(inode *dir, dentry *dentry, const char *symname);
	int (*mkdir)(inode *dir, dentry *dentry, int mode);
	int (*rmdir)(inode *dir, dentry *dentry);
	int (*mknod)(inode *dir, dentry *dentry, int mode, dev_t dev);
	int (*rename)(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
	int (*readlink)(dentry *dentry, char *buffer, int buflen);
	void *(*follow_link)(dentry *dentry, nameidata *nd);
	void (*put_link)(dentry *dentry, nameidata *nd, void *cookie);
	void (*truncate)(inode *inode);
	int (*permission)(inode *inode, int mask);
	int (*check_acl)(inode *inode, int mask);
	int (*setattr)(dentry *dentry, iattr *attr);
	int (*getattr)(vfsmount *mnt, dentry *dentry, kstat *stat);
	int (*setxattr)(dentry *dentry, const char *name, const void *value, size_t size, int flags);
	ssize_t (*getxattr)(dentry *dentry, const char *name, void *buffer, size_t size);
	ssize_t (*listxattr)(dentry *dentry, char *buffer, size_t size);
	int (*removexattr)(dentry *dentry, const char *name);
	void (*truncate_range)(inode *inode, loff_t start, loff_t end);
	long (*fallocate)(inode *inode, int mode, loff_t offset, loff_t len);
	int (*fiemap)(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len);
};

struct file_operations {
	module *owner;
	loff_t (*llseek)(file *filp, loff_t offset, int origin);
	ssize_t (*read)(file *filp, char *buf, size_t count, loff_t *pos);
	ssize_t (*write)(file *filp, const char *buf, size_t count, loff_t *pos);
	ssize_t (*aio_read)(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
	ssize_t (*aio_write)(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
	int (*readdir)(file *filp, void *cookie, filldir_t filldir);
	unsigned int (*poll)(file *filp, poll_table_struct *wait);
	int (*ioctl)(inode *inode, file *filp, unsigned int cmd, unsigned long arg);
	long (*unlocked_ioctl)(file *filp, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(file *filp, unsigned int cmd, unsigned long arg);
	int (*mmap)(file *filp, vm_area_struct *vma);
	int (*open)(inode *inode, file *filp);
	int (*flush)(file *filp, void *owner_id);
	int (*release)(inode *inode, file *filp);
	int (*fsync)(file *filp, dentry *dentry, int datasync);
	int (*aio_fsync)(kiocb *iocb, int datasync);
	int (*fasync)(int fd, file *filp, int on);
	int (*lock)(file *filp, int cmd, file_lock *fl);
	ssize_t (*sendpage)(file *filp, page *page, int offset, size_t size, loff_t *pos, int more);
	unsigned long (*get_unmapped_area)(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
					   unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(file *filp, int cmd, file_lock *fl);
	ssize_t (*splice_write)(pipe_inode_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags);
	ssize_t (*splice_read)(file *in, loff_t *ppos, pipe_inode_info *pipe, size_t len, unsigned int flags);
	int (*setlease)(file *filp, long arg, file_lock **lease);
};

// A file pins the module of its operations from open to the final release;
// a null owner (built-in code) needs no reference and costs no call. Null
// from fops_get: the owner is being unloaded.
__BEGIN_C
int try_module_get(module *mod);
void module_put(module *mod);
__END_C
static inline const file_operations *fops_get(const file_operations *fops)
{
	if (fops && fops->owner && !try_module_get(fops->owner))
		return nullptr;
	return fops;
}
static inline void fops_put(const file_operations *fops)
{
	if (fops && fops->owner)
		module_put(fops->owner);
}

struct inode {
	hlist_node i_hash __guarded_by(inode_lock);
	list_head i_list __guarded_by(inode_lock);
	list_head i_sb_list __guarded_by(inode_lock);
	list_head i_dentry __guarded_by(dcache_lock);	/* aliases */
	// i_ino, i_rdev, i_blkbits, i_sb, i_op, i_fop, i_data, i_generation and
	// i_security are set at allocation or by the file system's fill before
	// unlock_new_inode publishes the inode, and fixed after. The link count,
	// owner, mode, size, times and i_flags change under i_mutex (the file
	// system's own operations, setattr); readers take them unlocked a word
	// at a time (i_size through i_size_read).
	unsigned long i_ino;
	atomic_t i_count;
	unsigned int i_nlink;
	uid_t i_uid;
	gid_t i_gid;
	dev_t i_rdev;
	// i_lock for a file's; a directory's is bumped under its i_mutex,
	// which readdir holds to compare it.
	u64 i_version;
	loff_t i_size;
	timespec i_atime;
	timespec i_mtime;
	timespec i_ctime;
	// i_blocks and i_bytes: i_lock in the byte-accounting helpers (attr.cc);
	// a filesystem counting its own blocks uses its own lock (ext2/ext3 the
	// inode's i_mutex or truncate mutex, tmpfs stat_lock); readers snapshot.
	u64 i_blocks;
	unsigned int i_blkbits;
	unsigned short i_bytes;
	umode_t i_mode;
	spinlock_t i_lock;
	struct mutex i_mutex;
	rw_semaphore i_alloc_sem;
	const inode_operations *i_op;
	const file_operations *i_fop;
	super_block *i_sb;
	// The big kernel lock, which the analysis cannot name: it is taken
	// recursively and let go while its holder sleeps in a lock wait.
	// Unlocked tests go through inode_has_locks_hint.
	file_lock *i_flock;
	// i_data's own, or a block device node's device mapping, which open
	// and forget point it at under bdev_lock.
	address_space *i_mapping;
	address_space i_data;
	// A device node's link to its device (i_devices, i_bdev, i_cdev): under
	// bdev_lock or cdev_lock by its kind; a pipe's under its i_mutex.
	list_head i_devices;
	union {
		pipe_inode_info *i_pipe;
		bdev *i_bdev;
		cdev *i_cdev;
	};
	u32 i_generation;
	u32 i_fsnotify_mask __guarded_by(i_lock);
	hlist_head i_fsnotify_mark_entries __guarded_by(i_lock);
	list_head inotify_watches __guarded_by(inotify_mutex);
	struct mutex inotify_mutex;
	unsigned long i_state __guarded_by(inode_lock);
	unsigned long dirtied_when __guarded_by(inode_lock);
	unsigned int i_flags;
	atomic_t i_writecount;
	void *i_security;
	void *i_private;		/* the file system's */
};

// Snapshots without the covering lock, for hints that are rechecked or can
// afford to be stale, and for records only their caller can reach.
static inline unsigned long mapping_nrpages(const address_space *m) __no_lock_analysis
{
	return READ_ONCE(m->nrpages);
}
static inline unsigned long inode_state_snapshot(const inode *inode) __no_lock_analysis
{
	return READ_ONCE(inode->i_state);
}
// Whether the inode has locks or leases at all, for the test before the
// lock paths: one taken racing the test is as if taken just after it,
// and the paths walk the list again under the big kernel lock.
static inline bool inode_has_locks_hint(const inode *ino) { return ino->i_flock != nullptr; }
// The events watched on the inode, for the test before notifying: an
// event racing a watch's change is seen or not, as if it came just
// before or after it.
static inline u32 inode_fsnotify_mask_hint(const inode *ino) __no_lock_analysis { return READ_ONCE(ino->i_fsnotify_mask); }

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	uid_t ia_uid;
	gid_t ia_gid;
	loff_t ia_size;
	timespec ia_atime;
	timespec ia_mtime;
	timespec ia_ctime;
	file *ia_file;
};

// Signal owner of a file for asynchronous I/O.
struct fown_struct {
	rwlock_t lock;
	struct pid *pid __guarded_by(lock);
	int pid_type __guarded_by(lock);
	uid_t uid __guarded_by(lock);
	uid_t euid __guarded_by(lock);
	int signum;		/* read and written whole, no lock */
};

// The owner of a file past its last reference: no signal path reaches
// the file any more, so no lock.
static inline struct pid *&released_file_owner(fown_struct *fown) __no_lock_analysis { return fown->pid; }

// The path, operations, cred, mapping and f_security are set at open
// before the file is installed, and fixed after. Once installed, f_flags
// changes under f_lock (fcntl, FIONBIO, fasync) and f_mode only there
// too (fadvise's FMODE_RANDOM, a forced read-only remount dropping
// FMODE_WRITE); both are read a word at a time (file_flags_hint,
// file_mode_hint). f_pos, f_version and f_ra belong to the file's current user:
// threads sharing a file order its position themselves. private_data is
// the opener's.
struct file {
	union {
		list_head fu_list __guarded_by(files_lock);	/* on sb->s_files or a tty's list */
		rcu_head fu_rcuhead;
	} f_u;
	struct path f_path;
	const file_operations *f_op;
	spinlock_t f_lock;
	atomic_long_t f_count;
	unsigned int f_flags __guarded_by(f_lock);
	unsigned int f_mode __guarded_by(f_lock);
	loff_t f_pos;
	fown_struct f_owner;
	const cred *f_cred;
	file_ra_state f_ra;
	u64 f_version;
	void *f_security;
	void *private_data;
	list_head f_ep_links __guarded_by(f_lock);	/* epoll items watching this file */
	address_space *f_mapping;
};
#define f_list f_u.fu_list

// The status flags and mode without f_lock: each is one word its writers
// rewrite whole, so one read sees it from before or after a change. An
// operation that several bits steer reads it once into a local. A plain
// read, so a single test folds into the load on the read and write paths.
static inline unsigned int file_flags_hint(const file *f) __no_lock_analysis { return f->f_flags; }
static inline unsigned int file_mode_hint(const file *f) __no_lock_analysis { return f->f_mode; }
// The flags and mode of a file not yet installed, which only its opener
// can reach.
static inline unsigned int &file_flags_unshared(file *f) __no_lock_analysis { return f->f_flags; }
static inline unsigned int &file_mode_unshared(file *f) __no_lock_analysis { return f->f_mode; }
#define f_dentry f_path.dentry
#define f_vfsmnt f_path.mnt

struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_spare[5];
};

struct super_operations {
	inode *(*alloc_inode)(super_block *sb);
	void (*destroy_inode)(inode *inode);
	void (*dirty_inode)(inode *inode);
	int (*write_inode)(inode *inode, int wait);
	void (*drop_inode)(inode *inode);
	void (*delete_inode)(inode *inode);
	void (*put_super)(super_block *sb);
	void (*write_super)(super_block *sb);
	int (*sync_fs)(super_block *sb, int wait);
	int (*freeze)(super_block *sb);
	int (*unfreeze)(super_block *sb);
	int (*statfs)(dentry *dentry, kstatfs *buf);
	int (*remount_fs)(super_block *sb, int *flags, char *data);
	void (*clear_inode)(inode *inode);
	void (*umount_begin)(super_block *sb);
	int (*show_options)(seq_file *m, vfsmount *mnt);
	int (*show_stats)(seq_file *m, vfsmount *mnt);
	int (*bdev_try_to_free_page)(super_block *sb, page *page, gfp_t wait);
};

struct export_ops {
	int (*encode_fh)(dentry *de, u32 *fh, int *max_len, int connectable);
	dentry *(*fh_to_dentry)(super_block *sb, void *fid, int fh_len, int fh_type);
	dentry *(*fh_to_parent)(super_block *sb, void *fid, int fh_len, int fh_type);
	void *unused_3;
	dentry *(*get_parent)(dentry *child);
};

struct fs_type;

// Quota state: only its locks exist in this system.
struct quota_info {
	struct mutex dqio_mutex;
	struct mutex dqonoff_mutex;
	rw_semaphore dqptr_sem;
};

#define S_BIAS (1 << 30)

// The identity, sizes, operations, root, devices, s_id, s_fs_info and the
// rest of the mount's setup are set by sget and fill_super before the
// mount completes (s_umount held for writing meanwhile) and fixed after,
// s_root until the unmount clears it. s_flags changes at mount and
// remount under s_umount held for writing, but error paths switch it
// read-only under no lock, so after mount it changes only
// through the sb_flags_* helpers below; both are read a word at a time.
// s_dirt is a hint: set unlocked by writers, cleared by the write_super
// that then writes.
struct super_block {
	list_head s_list __guarded_by(sb_lock);	/* on super_blocks */
	dev_t s_dev;
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	unsigned char s_dirt;
	loff_t s_maxbytes;
	fs_type *s_type;
	const super_operations *s_op;
	const void *dq_op;
	const void *s_qcop;
	const export_ops *s_export_op;
	unsigned long s_flags;
	unsigned long s_magic;
	dentry *s_root;
	rw_semaphore s_umount;
	struct mutex s_lock;
	int s_count __guarded_by(sb_lock);
	atomic_t s_active;
	void *s_security;
	const xattr_handler **s_xattr;
	list_head s_inodes __guarded_by(inode_lock);
	hlist_head s_anon __guarded_by(dcache_lock);
	list_head s_files __guarded_by(files_lock);
	list_head s_dentry_lru __guarded_by(dcache_lock);
	int s_nr_dentry_unused __guarded_by(dcache_lock);
	bdev *s_bdev;
	backing_dev_info *s_bdi;
	mtd_device *s_mtd;
	list_head s_instances __guarded_by(sb_lock);
	quota_info s_dquot;
	int s_frozen __guarded_by(s_umount);	/* and the device's freeze mutex */
	wait_queue_head_t s_wait_unfrozen;
	char s_id[32];
	void *s_fs_info;
	unsigned int s_mode;
	struct mutex s_vfs_rename_mutex;
	u32 s_time_gran;
	char *s_subtype;
	char *s_options __guarded_by(s_umount);	/* display reads it under RCU */
	int s_need_sync __guarded_by(sb_lock);	/* marked for the running global sync */
};

// For writers waiting out a freeze: they recheck it after each wake-up.
static inline int sb_frozen_hint(const super_block *sb) __no_lock_analysis { return READ_ONCE(sb->s_frozen); }

// s_flags after mount. A remount's whole-word store keeps a read-only
// switch an error made since the remount began: the error cannot take
// s_umount, so the remount would undo it and leave a damaged volume
// writable.
static inline void sb_flags_set(super_block *sb, unsigned long bits)
{
	__atomic_fetch_or(&sb->s_flags, bits, __ATOMIC_RELAXED);
}
static inline void sb_flags_clear(super_block *sb, unsigned long bits)
{
	__atomic_fetch_and(&sb->s_flags, ~bits, __ATOMIC_RELAXED);
}
// The error policy's read-only switch.
static inline void sb_error_rdonly(super_block *sb) { sb_flags_set(sb, MS_RDONLY | MS_ERROR_RO); }
// Under s_umount held for writing (or an unpublished super block): from
// here on sb_flags_update keeps an error's switch.
static inline void sb_flags_begin(super_block *sb) { sb_flags_clear(sb, MS_ERROR_RO); }
// s_flags = (s_flags & ~mask) | bits, read-only kept after an error's switch.
static inline void sb_flags_update(super_block *sb, unsigned long mask, unsigned long bits)
{
	unsigned long old = __atomic_load_n(&sb->s_flags, __ATOMIC_RELAXED);
	unsigned long v;
	do {
		v = (old & ~mask) | bits;
		if (old & MS_ERROR_RO)
			v |= MS_RDONLY | MS_ERROR_RO;
	} while (!__atomic_compare_exchange_n(&sb->s_flags, &old, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

struct fs_type {
	const char *name;
	int fs_flags;
	int (*get_sb)(fs_type *type, int flags, const char *dev_name, void *data, vfsmount *mnt);
	void (*kill_sb)(super_block *sb);
	module *owner;
	fs_type *next;
	list_head fs_supers;
};
// The same record under its longer name.
typedef fs_type file_system_type;

struct inodes_stat_t {
	int nr_inodes;
	int nr_unused;
	int dummy[5];
};

__BEGIN_C
extern inodes_stat_t inodes_stat;
extern const inode_operations empty_iops;
extern const file_operations empty_fops;
extern const address_space_operations empty_aops;
extern const inode_operations bad_inode_ops;
extern const file_operations bad_file_ops;
extern list_head super_blocks;

// Inodes (fs/vfs/inode.cc).
inode *new_inode(super_block *sb);
inode *iget_locked(super_block *sb, unsigned long ino);
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
		    int (*set)(inode *, void *), void *data);
inode *ilookup(super_block *sb, unsigned long ino);
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *igrab(inode *inode);
unsigned long iunique(super_block *sb, unsigned long max_reserved);
[[nodiscard]] int insert_inode_locked(inode *inode);
[[nodiscard]] int insert_inode_locked4(inode *inode, unsigned long hashval, int (*test)(struct inode *, void *), void *data);
void __insert_inode_hash(inode *inode, unsigned long hashval);
void remove_inode_hash(inode *inode);
void inode_add_to_lists(super_block *sb, inode *inode);
void unlock_new_inode(inode *inode);
void iget_failed(inode *inode);
void __iget(inode *inode) __requires(inode_lock);
void iput(inode *inode);
void generic_drop_inode(inode *inode) __releases(inode_lock);
void generic_delete_inode(inode *inode);
int generic_detach_inode(inode *inode);
void clear_inode(inode *inode);
void destroy_inode(inode *inode);
[[nodiscard]] int inode_init_always(super_block *sb, inode *inode);
void inode_init_once(inode *inode);
void address_space_init_once(address_space *mapping);
int invalidate_inodes(super_block *sb);
int shrink_icache_memory(int nr, gfp_t gfp_mask);
void touch_atime(vfsmount *mnt, dentry *dentry);
void file_update_time(file *file);
int inode_needs_sync(inode *inode);
u64 bmap(inode *inode, u64 block);
void init_special_inode(inode *inode, umode_t mode, dev_t rdev);
void wake_up_inode(inode *inode);
int inode_wait(void *word);
void inode_init_early(void);
void inode_init(void);
timespec current_fs_time(super_block *sb);
timespec timespec_trunc(timespec t, unsigned gran);
void make_bad_inode(inode *inode);
int is_bad_inode(inode *inode);
// Stacked file systems (fs/vfs/stack.cc): the upper inode takes the lower
// one's size, or its attributes with the link count from get_nlinks when given.
void fsstack_copy_inode_size(inode *dst, inode *src);
void fsstack_copy_attr_all(inode *dst, const inode *src, int (*get_nlinks)(inode *));
// Writeback hooks the block layer provides.
void __mark_inode_dirty(inode *inode, int flags);
[[nodiscard]] int write_inode_now(inode *inode, int sync);
[[nodiscard]] int sync_inode(inode *inode, writeback_control *wbc);

// Permission and write access (fs/vfs/namei.cc).
[[nodiscard]] int inode_permission(inode *inode, int mask);
[[nodiscard]] int generic_permission(inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask));
[[nodiscard]] int file_permission(file *file, int mask);
[[nodiscard]] int get_write_access(inode *inode);
[[nodiscard]] int deny_write_access(file *file);

// Directory operations (fs/vfs/namei.cc).
[[nodiscard]] int vfs_create(inode *dir, dentry *dentry, int mode, nameidata *nd);
[[nodiscard]] int vfs_mkdir(inode *dir, dentry *dentry, int mode);
[[nodiscard]] int vfs_mknod(inode *dir, dentry *dentry, int mode, dev_t dev);
[[nodiscard]] int vfs_symlink(inode *dir, dentry *dentry, const char *oldname);
[[nodiscard]] int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry);
[[nodiscard]] int vfs_rmdir(inode *dir, dentry *dentry);
[[nodiscard]] int vfs_unlink(inode *dir, dentry *dentry);
[[nodiscard]] int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);
[[nodiscard]] int vfs_readlink(dentry *dentry, char *buffer, int buflen, const char *link);
[[nodiscard]] int generic_readlink(dentry *dentry, char *buffer, int buflen);
[[nodiscard]] int page_readlink(dentry *dentry, char *buffer, int buflen);
void *page_follow_link_light(dentry *dentry, nameidata *nd);
void page_put_link(dentry *dentry, nameidata *nd, void *cookie);
[[nodiscard]] int __page_symlink(inode *inode, const char *symname, int len, int nofs);
[[nodiscard]] int page_symlink(inode *inode, const char *symname, int len);
extern const inode_operations page_symlink_inode_operations;
char *getname(const char *filename);
void putname(const char *name);

// Attributes and stat (fs/vfs/attr.cc, fs/vfs/stat.cc).
[[nodiscard]] int inode_change_ok(const inode *inode, iattr *attr);
[[nodiscard]] int inode_newsize_ok(const inode *inode, loff_t offset);
[[nodiscard]] int inode_setattr(inode *inode, iattr *attr);
[[nodiscard]] int notify_change(dentry *dentry, iattr *attr);
void generic_fillattr(inode *inode, kstat *stat);
[[nodiscard]] int vfs_getattr(vfsmount *mnt, dentry *dentry, kstat *stat);
[[nodiscard]] int vfs_stat(const char *name, kstat *stat);
[[nodiscard]] int vfs_lstat(const char *name, kstat *stat);
[[nodiscard]] int vfs_fstat(unsigned int fd, kstat *stat);
[[nodiscard]] int vfs_fstatat(int dfd, const char *filename, kstat *stat, int flag);
void inode_add_bytes(inode *inode, loff_t bytes);
void inode_sub_bytes(inode *inode, loff_t bytes);
loff_t inode_get_bytes(inode *inode);
void inode_set_bytes(inode *inode, loff_t bytes);

// Super blocks (fs/vfs/super.cc).
super_block *sget(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
		  void *data);
void deactivate_super(super_block *sb);
void deactivate_locked_super(super_block *sb);
void put_super(super_block *sb);
// fs/vfs/sync.cc
[[nodiscard]] int sync_filesystem(super_block *sb);
[[nodiscard]] int vfs_fsync_range(file *file, dentry *dentry, loff_t start, loff_t end, int datasync);
[[nodiscard]] int vfs_fsync(file *file, dentry *dentry, int datasync);
// The write-out of O_SYNC files after a write (fs/blockio/fs-writeback.cc).
[[nodiscard]] int generic_write_sync(file *file, loff_t pos, loff_t count);
[[nodiscard]] int do_sync_mapping_range(address_space *mapping, loff_t offset, loff_t endbyte, unsigned int flags);
void drop_super(super_block *sb);
super_block *user_get_super(dev_t dev);
// The device's mounted super block: pinned with s_umount shared (drop_super
// undoes it), or active with s_umount held for writing.
super_block *get_super(bdev *bd);
super_block *get_active_super(bdev *bd);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
[[nodiscard]] int set_anon_super(super_block *s, void *data);
[[nodiscard]] int get_sb_nodev(fs_type *fs_type, int flags, void *data,
			       int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
[[nodiscard]] int get_sb_single(fs_type *fs_type, int flags, void *data,
				int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
[[nodiscard]] int get_sb_ns(fs_type *fs_type, int flags, void *data,
			    int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
[[nodiscard]] int get_sb_pseudo(fs_type *fs_type, const char *name, const super_operations *ops,
				unsigned long magic, vfsmount *mnt);
void simple_set_mnt(vfsmount *mnt, super_block *sb);
[[nodiscard]] int do_remount_sb(super_block *sb, int flags, void *data, int force) __requires(sb->s_umount);
void save_mount_options(super_block *sb, char *options) __requires(sb->s_umount);
void replace_mount_options(super_block *sb, char *options) __requires(sb->s_umount);
// s_umount held for writing on a super block sget handed back, dropped
// through kill_sb or get_sb.
static inline void umount_write_handed(super_block *sb) __asserts_held(sb->s_umount) { (void)sb; }
vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data);
vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data);
vfsmount *kern_mount_data(fs_type *type, void *data);
[[nodiscard]] int vfs_statfs(dentry *dentry, kstatfs *buf);
void sync_supers(void);
void lock_super(super_block *sb) __acquires(&sb->s_lock);
void unlock_super(super_block *sb) __releases(&sb->s_lock);
[[nodiscard]] long sys_ustat(unsigned dev, void *ubuf);

// File-system types (fs/vfs/filesystems.cc).
[[nodiscard]] int register_filesystem(fs_type *fs);
[[nodiscard]] int unregister_filesystem(fs_type *fs);
fs_type *get_fs_type(const char *name);
void put_filesystem(fs_type *fs);
void get_filesystem(fs_type *fs);
int get_filesystem_list(char *buf);

// The simple-file-system library (fs/vfs/libfs.cc).
int simple_getattr(vfsmount *mnt, dentry *dentry, kstat *stat);
int simple_statfs(dentry *dentry, kstatfs *buf);
dentry *simple_lookup(inode *dir, dentry *dentry, nameidata *nd);
int simple_sync_file(file *file, dentry *dentry, int datasync);
int simple_link(dentry *old_dentry, inode *dir, dentry *dentry);
int simple_empty(dentry *dentry);
int simple_unlink(inode *dir, dentry *dentry);
[[nodiscard]] int simple_rmdir(inode *dir, dentry *dentry);
[[nodiscard]] int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
int simple_readpage(file *file, page *page);
[[nodiscard]] int simple_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		       page **pagep, void **fsdata);
int simple_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		     page *page, void *fsdata);
[[nodiscard]] int dcache_dir_open(inode *inode, file *file);
int dcache_dir_close(inode *inode, file *file);
loff_t dcache_dir_lseek(file *file, loff_t offset, int origin);
int dcache_readdir(file *filp, void *dirent, filldir_t filldir);
[[nodiscard]] ssize_t generic_read_dir(file *filp, char *buf, size_t siz, loff_t *ppos);
[[nodiscard]] int simple_pin_fs(fs_type *type, vfsmount **mount, int *count);
void simple_release_fs(vfsmount **mount, int *count);
[[nodiscard]] ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
[[nodiscard]] ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_operations simple_dentry_operations;
struct tree_descr {
	const char *name;
	const file_operations *ops;
	int mode;
};
[[nodiscard]] int simple_fill_super(super_block *s, int magic, const tree_descr *files);
extern const super_operations simple_super_operations;
int simple_prepare_write(file *file, page *page, unsigned from, unsigned to);
[[nodiscard]] int simple_attr_open(inode *inode, file *file, int (*get)(void *, u64 *), int (*set)(void *, u64), const char *fmt);
int simple_attr_release(inode *inode, file *file);
[[nodiscard]] ssize_t simple_attr_read(file *file, char *buf, size_t len, loff_t *ppos);
[[nodiscard]] ssize_t simple_attr_write(file *file, const char *buf, size_t len, loff_t *ppos);
char *simple_transaction_get(file *file, const char *buf, size_t size);
void simple_transaction_set(file *file, size_t n);
[[nodiscard]] ssize_t simple_transaction_read(file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(inode *inode, file *file);
dentry *generic_fh_to_dentry(super_block *sb, u32 *fid, int fh_len, int fh_type,
			     inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
dentry *generic_fh_to_parent(super_block *sb, u32 *fid, int fh_len, int fh_type,
			     inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
int nonseekable_open(inode *inode, file *filp);
loff_t generic_file_llseek(file *file, loff_t offset, int origin);
loff_t default_llseek(file *file, loff_t offset, int origin);
loff_t no_llseek(file *file, loff_t offset, int origin);

// Anonymous inodes (fs/vfs/anon_inodes.cc).
[[nodiscard]] int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);
file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);

// Directory cookies (fs/vfs/dcookies.cc) and cache dropping (fs/vfs/drop_caches.cc).
[[nodiscard]] int get_dcookie(path *path, unsigned long *cookie);
void *dcookie_register(void);
void dcookie_unregister(void *handle);
extern int sysctl_drop_caches;
struct sysctl_table;
int drop_caches_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Start-up.
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
void mnt_init(void);
// The root file system type, registered by mnt_init (fs/ramfs).
[[nodiscard]] int init_rootfs(void);
__END_C

static inline bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}
static inline void mark_inode_dirty(inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
static inline void inc_nlink(inode *inode) { inode->i_nlink++; }
static inline void drop_nlink(inode *inode) { inode->i_nlink--; }
static inline void clear_nlink(inode *inode) { inode->i_nlink = 0; }
static inline void inode_inc_link_count(inode *inode)
{
	inc_nlink(inode);
	mark_inode_dirty(inode);
}
static inline void inode_dec_link_count(inode *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
}
static inline loff_t i_size_read(const inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(inode *inode, loff_t i_size) { WRITE_ONCE(inode->i_size, i_size); }
static inline unsigned iminor(const inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const inode *inode) { return MAJOR(inode->i_rdev); }
static inline void put_write_access(inode *inode) { atomic_dec(&inode->i_writecount); }
static inline void allow_write_access(file *file)
{
	if (file)
		atomic_inc(&file->f_path.dentry->d_inode->i_writecount);
}
#define __IS_FLG(inode, flg) ((inode)->i_sb->s_flags & (flg))
#define IS_SYNC(inode) (__IS_FLG(inode, MS_SYNCHRONOUS) || ((inode)->i_flags & S_SYNC))
#define IS_DIRSYNC(inode) (__IS_FLG(inode, MS_SYNCHRONOUS | MS_DIRSYNC) || ((inode)->i_flags & (S_SYNC | S_DIRSYNC)))
#define IS_MANDLOCK(inode) __IS_FLG(inode, MS_MANDLOCK)
#define IS_NOATIME(inode) (__IS_FLG(inode, MS_RDONLY | MS_NOATIME) || ((inode)->i_flags & S_NOATIME))
#define IS_I_VERSION(inode) __IS_FLG(inode, MS_I_VERSION)
#define IS_POSIXACL(inode) __IS_FLG(inode, MS_POSIXACL)
#define IS_APPEND(inode) ((inode)->i_flags & S_APPEND)
#define IS_IMMUTABLE(inode) ((inode)->i_flags & S_IMMUTABLE)
#define IS_DEADDIR(inode) ((inode)->i_flags & S_DEAD)
#define IS_NOCMTIME(inode) ((inode)->i_flags & S_NOCMTIME)
#define IS_SWAPFILE(inode) ((inode)->i_flags & S_SWAPFILE)
#define IS_PRIVATE(inode) ((inode)->i_flags & S_PRIVATE)
static inline bool IS_RDONLY(const inode *inode) { return inode->i_sb->s_flags & MS_RDONLY; }


#ifdef __cplusplus
#include "vorix/ref_owner.h"
using inode_ref = ref_owner<inode, iput>;
#endif
