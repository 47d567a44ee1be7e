#pragma once
// tmpfs (mm/shmem.cc): the per-inode and per-mount records and the calls
// of its users (shared anonymous mappings, System V shared memory).
#include "vorix/fs.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct vm_area_struct;
struct user_struct;
struct vfsmount;

// The largest file: 16 direct, 256 x 512 and 256 x 512 x 512 indexes.
#define SHMEM_NR_DIRECT 16
#define SHMEM_MAX_INDEX (SHMEM_NR_DIRECT + 256UL * 512 + 256UL * 512 * 512)
#define SHMEM_MAX_BYTES ((loff_t)SHMEM_MAX_INDEX << 12)
static_assert(SHMEM_MAX_BYTES == 0x4020010000LL);

// Targets up to this length (with the NUL) are kept in the record.
#define SHMEM_SYMLINK_INLINE_LEN 208

// info->flags, beside VM_NORESERVE and VM_LOCKED.
#define SHMEM_PAGEIN 0x1	/* a page entered the cache since the last reset */
#define SHMEM_TRUNCATE 0x2	/* a truncation is running */

// A directory's size grows by this for each entry.
#define BOGO_DIRENT_SIZE 20

struct shmem_inode_info {
	spinlock_t lock;
	unsigned long flags;
	unsigned long alloced __guarded_by(lock);	/* data pages allocated and charged */
	unsigned long swapped __guarded_by(lock);	/* non-zero swap entries */
	unsigned long next_index __guarded_by(lock);
	void *indirect;
	unsigned long direct[SHMEM_NR_DIRECT];
	list_head swaplist;
	char inline_target[SHMEM_SYMLINK_INLINE_LEN];
	inode vfs_inode;
};

struct shmem_sb_info {
	unsigned long max_blocks;	/* 0: no limit */
	unsigned long free_blocks __guarded_by(stat_lock);
	unsigned long max_inodes;	/* 0: no limit */
	unsigned long free_inodes __guarded_by(stat_lock);
	spinlock_t stat_lock;
	umode_t mode;
	uid_t uid;
	gid_t gid;
	void *mpol;			/* never set */
};

// shmem_getpage modes.
enum sgp_type {
	SGP_READ,	/* a hole gives no page */
	SGP_CACHE,	/* allocate if missing */
	SGP_DIRTY,	/* allocate and dirty */
	SGP_WRITE,	/* allocate even beyond the size */
};

static inline shmem_inode_info *SHMEM_I(inode *inode)
{
	return container_of(inode, shmem_inode_info, vfs_inode);
}

__BEGIN_C
extern vfsmount *shm_mnt;
[[nodiscard]] int init_tmpfs(void);
[[nodiscard]] int shmem_fill_super(super_block *sb, void *data, int silent);
file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
[[nodiscard]] int shmem_zero_setup(vm_area_struct *vma);
[[nodiscard]] int shmem_lock(file *file, int lock, user_struct *user);
void shmem_truncate_range(inode *inode, loff_t start, loff_t end);
__END_C
