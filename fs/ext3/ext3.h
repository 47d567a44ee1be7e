#pragma once
// ext3's in-memory volume and inode, the routines its files share, and the
// entry points of the hashed index, attributes, ioctls and growth.
#include "vorix/ext3_fs.h"
#include "vorix/buffer_head.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/jbd.h"
#include "vorix/mutex.h"
#include "vorix/percpu_counter.h"
#include "vorix/rbtree.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "fs/ext3/options.h"
#include "fs/ext_common/rsv.h"
#include "fs/ext_common/sb_info.h"

struct kstatfs;
struct xattr_handler;
struct ext3_new_group_data;

#define ext3_test_opt(sb, opt) (EXT3_SB(sb)->s_mount_opt & EXT3_MOUNT_##opt)
#define ext3_set_opt(o, opt) ((o) |= EXT3_MOUNT_##opt)
#define ext3_clear_opt(o, opt) ((o) &= ~EXT3_MOUNT_##opt)

#define EXT3_LINK_MAX 32000
#define EXT3_NAME_LEN 255
#define EXT3_DEFAULT_RESERVE_BLOCKS 8
#define EXT3_MAX_RESERVE_BLOCKS 1027

// s_mount_state's in-memory bit while orphans are processed at mount.
#define EXT3_ORPHAN_FS 0x0004

#define EXT3_FL_INHERITED 0x0001C6CF
#define EXT3_FL_USER_VISIBLE 0x0003DFFF
#define EXT3_FL_USER_MODIFIABLE 0x000380FF

// i_state
#define EXT3_STATE_JDATA 0x00000001
#define EXT3_STATE_NEW 0x00000002
#define EXT3_STATE_XATTR 0x00000004
#define EXT3_STATE_FLUSH_ON_CLOSE 0x00000008

// The index cannot be used: the caller reads the directory linearly.
#define ERR_BAD_DX_DIR (-75000)

typedef unsigned long ext3_fsblk_t;
typedef unsigned long ext3_grpblk_t;

typedef ext_reserve_window ext3_reserve_window;
typedef ext_reserve_window_node ext3_reserve_window_node;
#define EXT3_RESERVE_WINDOW_NOT_ALLOCATED 0

struct ext3_block_alloc_info {
	ext3_reserve_window_node rsv_window_node;
	u32 last_alloc_logical_block;
	ext3_fsblk_t last_alloc_physical_block;
};

// The hash setup, the journal, its device and its blocks are set by the
// mount before the volume is reachable, and fixed until put_super;
// s_commit_interval changes at mount and remount (s_umount held for
// writing, under the big kernel lock), show_options reads it a word at a
// time.
struct ext3_sb_info : ext_sb_info {
	u32 s_hash_seed[4];
	int s_def_hash_version;
	int s_hash_unsigned;	/* 3 when the volume hashes names unsigned */
	journal *s_journal;
	list_head s_orphan __guarded_by(s_orphan_lock);
	struct mutex s_orphan_lock;
	struct mutex s_resize_lock;	/* taken before the resizer's journal handle */
	unsigned long s_commit_interval;
	bdev *journal_bdev;
	// The internal journal's blocks, its map's too, when they make one
	// run (both 0 when not): no file may own one.
	unsigned long s_journal_first, s_journal_last;
};

// The on-disk fields are read into the record before the inode is
// published, then change under vfs_inode's i_mutex (setattr, flags, the
// directory operations), the ACL block under xattr_sem; i_data's block
// slots under truncate_mutex, walks reading them unlocked and checking
// the chain they read again. i_dir_start_lookup is a hint where a name
// search starts; fsync reads the transaction ids a word at a time.
struct ext3_inode_info {
	__le32 i_data[15];
	u32 i_flags;
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	u32 i_state;
	ext3_block_alloc_info *i_block_alloc_info __guarded_by(truncate_mutex);
	u32 i_dir_start_lookup;
	rw_semaphore xattr_sem;
	list_head i_orphan;	/* the volume's s_orphan_lock */
	loff_t i_disksize;	/* the size the journal has committed */
	u16 i_extra_isize;
	struct mutex truncate_mutex;
	u32 i_sync_tid;		/* last transaction that changed the inode */
	u32 i_datasync_tid;	/* ... that changed its data */
	inode vfs_inode;
};

static inline ext3_sb_info *EXT3_SB(super_block *sb) { return (ext3_sb_info *)sb->s_fs_info; }
static inline ext3_inode_info *EXT3_I(struct inode *inode) { return container_of(inode, ext3_inode_info, vfs_inode); }
// Tells the analysis that no other task reaches the inode (it is being
// set up or torn down), so that its truncate_mutex is not needed. Generates
// no code.
static inline void ext3_inode_unshared(ext3_inode_info *ei) __asserts_held(&ei->truncate_mutex)
{
	(void)ei;
}
#define EXT3_BLOCK_SIZE(s) ((s)->s_blocksize)
#define EXT3_BLOCK_SIZE_BITS(s) ((s)->s_blocksize_bits)
#define EXT3_ADDR_PER_BLOCK(s) (EXT3_BLOCK_SIZE(s) / sizeof(u32))
#define EXT3_ADDR_PER_BLOCK_BITS(s) (EXT3_SB(s)->s_addr_per_block_bits)
#define EXT3_INODE_SIZE(s) (EXT3_SB(s)->s_inode_size)
#define EXT3_FIRST_INO(s) (EXT3_SB(s)->s_first_ino)
#define EXT3_BLOCKS_PER_GROUP(s) (EXT3_SB(s)->s_blocks_per_group)
#define EXT3_INODES_PER_GROUP(s) (EXT3_SB(s)->s_inodes_per_group)
#define EXT3_DESC_PER_BLOCK(s) (EXT3_SB(s)->s_desc_per_block)
#define EXT3_DESC_PER_BLOCK_BITS(s) (EXT3_SB(s)->s_desc_per_block_bits)

#define EXT3_HAS_COMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_compat & cpu_to_le32(mask))
#define EXT3_HAS_RO_COMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_ro_compat & cpu_to_le32(mask))
#define EXT3_HAS_INCOMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_incompat & cpu_to_le32(mask))
#define EXT3_SET_COMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_compat |= cpu_to_le32(mask))
#define EXT3_SET_RO_COMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_ro_compat |= cpu_to_le32(mask))
#define EXT3_SET_INCOMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_incompat |= cpu_to_le32(mask))
#define EXT3_CLEAR_INCOMPAT_FEATURE(sb, mask) (EXT3_SB(sb)->s_es->s_feature_incompat &= ~cpu_to_le32(mask))

#define EXT3_FEATURE_INCOMPAT_SUPP \
	(EXT3_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_RECOVER | EXT3_FEATURE_INCOMPAT_META_BG)
#define EXT3_FEATURE_RO_COMPAT_SUPP \
	(EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT3_FEATURE_RO_COMPAT_LARGE_FILE | EXT3_FEATURE_RO_COMPAT_BTREE_DIR)

// Data modes of one inode.
static inline bool ext3_should_journal_data(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode))
		return true;
	if ((EXT3_SB(inode->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA)
		return true;
	return (EXT3_I(inode)->i_flags & EXT3_JOURNAL_DATA_FL) != 0;
}
static inline bool ext3_should_order_data(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode) || (EXT3_I(inode)->i_flags & EXT3_JOURNAL_DATA_FL))
		return false;
	return (EXT3_SB(inode->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_ORDERED_DATA;
}
static inline bool ext3_should_writeback_data(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode) || (EXT3_I(inode)->i_flags & EXT3_JOURNAL_DATA_FL))
		return false;
	return (EXT3_SB(inode->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_WRITEBACK_DATA;
}

// An indexed directory: the volume has the feature and the inode the flag.
static inline bool ext3_is_dx(struct inode *dir)
{
	return EXT3_HAS_COMPAT_FEATURE(dir->i_sb, EXT3_FEATURE_COMPAT_DIR_INDEX) &&
	       (EXT3_I(dir)->i_flags & EXT3_INDEX_FL);
}

// Without the feature an index flag means nothing and goes.
static inline void ext3_update_dx_flag(struct inode *inode)
{
	if (!EXT3_HAS_COMPAT_FEATURE(inode->i_sb, EXT3_FEATURE_COMPAT_DIR_INDEX))
		EXT3_I(inode)->i_flags &= ~EXT3_INDEX_FL;
}

static inline ext3_dir_entry *ext3_next_entry(ext3_dir_entry *p)
{
	return (ext3_dir_entry *)((char *)p + ext3_rec_len_from_disk(p->rec_len));
}

static inline ext3_fsblk_t ext3_group_first_block_no(super_block *sb, unsigned long group_no)
{
	return group_no * (ext3_fsblk_t)EXT3_BLOCKS_PER_GROUP(sb) + le32_to_cpu(EXT3_SB(sb)->s_es->s_first_data_block);
}

static inline buffer_head *ext3_sb_bread(super_block *sb, sector_t block)
{
	return __bread(sb->s_bdev, block, sb->s_blocksize);
}
static inline buffer_head *ext3_sb_getblk(super_block *sb, sector_t block)
{
	return __getblk(sb->s_bdev, block, sb->s_blocksize);
}
static inline buffer_head *ext3_sb_find_get_block(super_block *sb, sector_t block)
{
	return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}

// Where an inode lives on disk.
struct ext3_iloc {
	buffer_head *bh;
	unsigned long offset;
	unsigned long block_group;
};
static inline ext3_inode *ext3_raw_inode(ext3_iloc *iloc)
{
	return (ext3_inode *)(iloc->bh->b_data + iloc->offset);
}

// Journal credits.
#define EXT3_SINGLEDATA_TRANS_BLOCKS 8U
#define EXT3_XATTR_TRANS_BLOCKS 6U
#define EXT3_DATA_TRANS_BLOCKS(sb) (EXT3_SINGLEDATA_TRANS_BLOCKS + EXT3_XATTR_TRANS_BLOCKS - 2)
#define EXT3_RESERVE_TRANS_BLOCKS 12U
#define EXT3_INDEX_EXTRA_TRANS_BLOCKS 8
#define EXT3_DELETE_TRANS_BLOCKS(sb) (2 * EXT3_DATA_TRANS_BLOCKS(sb) + 64)
#define EXT3_MAX_TRANS_DATA 64U

__BEGIN_C
// super.cc: the error policy and the super block.
void ext3_error(super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext3_abort(super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext3_warning(super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void __ext3_std_error(super_block *sb, const char *function, int errnum);
const char *ext3_decode_error(super_block *sb, int errnum, char nbuf[16]);
void ext3_update_dynamic_rev(super_block *sb);
[[nodiscard]] int ext3_commit_super(super_block *sb, ext3_super_block *es, int sync);
[[nodiscard]] int ext3_force_commit(super_block *sb);
ext3_group_desc *ext3_get_group_desc(super_block *sb, unsigned int block_group, buffer_head **bh);
int ext3_bg_has_super(super_block *sb, int group);
unsigned long ext3_bg_num_gdb(super_block *sb, int group);

// ext3_jbd.cc: the journal glue.
journal_handle *ext3_journal_start_sb(super_block *sb, int nblocks);
journal_handle *ext3_journal_start(struct inode *inode, int nblocks);
int __ext3_journal_stop(const char *where, journal_handle *handle);
[[nodiscard]] int __ext3_journal_get_undo_access(const char *where, journal_handle *handle, buffer_head *bh);
[[nodiscard]] int __ext3_journal_get_write_access(const char *where, journal_handle *handle, buffer_head *bh);
[[nodiscard]] int __ext3_journal_forget(const char *where, journal_handle *handle, buffer_head *bh);
[[nodiscard]] int __ext3_journal_revoke(const char *where, journal_handle *handle, unsigned long blocknr, buffer_head *bh);
[[nodiscard]] int __ext3_journal_get_create_access(const char *where, journal_handle *handle, buffer_head *bh);
int __ext3_journal_dirty_metadata(const char *where, journal_handle *handle, buffer_head *bh);
void ext3_journal_abort_handle(const char *caller, const char *err_fn, buffer_head *bh, journal_handle *handle,
			       int err);
[[nodiscard]] int ext3_journal_dirty_data(journal_handle *handle, buffer_head *bh);

// balloc.cc
buffer_head *ext3_read_block_bitmap(super_block *sb, unsigned int block_group);
ext3_fsblk_t ext3_new_blocks(journal_handle *handle, struct inode *inode, ext3_fsblk_t goal, unsigned long *count,
			     int *errp) __requires(&EXT3_I(inode)->truncate_mutex);
ext3_fsblk_t ext3_new_block(journal_handle *handle, struct inode *inode, ext3_fsblk_t goal, int *errp)
	__requires(&EXT3_I(inode)->truncate_mutex);
void ext3_free_blocks(journal_handle *handle, struct inode *inode, ext3_fsblk_t block, unsigned long count);
void ext3_free_blocks_sb(journal_handle *handle, super_block *sb, ext3_fsblk_t block, unsigned long count,
			 unsigned long *pdquot_freed_blocks);
ext3_fsblk_t ext3_count_free_blocks(super_block *sb);
void ext3_init_block_alloc_info(struct inode *inode) __requires(&EXT3_I(inode)->truncate_mutex);
void ext3_discard_reservation(struct inode *inode) __requires(&EXT3_I(inode)->truncate_mutex);
int ext3_should_retry_alloc(super_block *sb, int *retries);
void ext3_rsv_window_add(super_block *sb, ext3_reserve_window_node *rsv);

// ialloc.cc
struct inode *ext3_new_inode(journal_handle *handle, struct inode *dir, int mode);
void ext3_free_inode(journal_handle *handle, struct inode *inode);
struct inode *ext3_orphan_get(super_block *sb, unsigned long ino);
unsigned long ext3_count_free_inodes(super_block *sb);
unsigned long ext3_count_dirs(super_block *sb);

// inode.cc
struct inode *ext3_iget(super_block *sb, unsigned long ino);
[[nodiscard]] int ext3_write_inode(struct inode *inode, int wait);
void ext3_dirty_inode(struct inode *inode);
void ext3_delete_inode(struct inode *inode);
// Finds and reads the inode's block; with in_mem, a block whose other
// slots are all free is zeroed rather than read. -EIO.
[[nodiscard]] int __ext3_get_inode_loc(struct inode *inode, ext3_iloc *iloc, int in_mem);
[[nodiscard]] int ext3_get_inode_loc(struct inode *inode, ext3_iloc *iloc);
[[nodiscard]] int ext3_reserve_inode_write(journal_handle *handle, struct inode *inode, ext3_iloc *iloc);
int ext3_mark_iloc_dirty(journal_handle *handle, struct inode *inode, ext3_iloc *iloc);
[[nodiscard]] int ext3_mark_inode_dirty(journal_handle *handle, struct inode *inode);
[[nodiscard]] int ext3_get_block(struct inode *inode, sector_t iblock, buffer_head *bh_result, int create);
int ext3_blocks_for_truncate(struct inode *inode);
[[nodiscard]] int ext3_block_truncate_page(journal_handle *handle, struct page *page, address_space *mapping,
					    loff_t from);
void ext3_wait_for_tail_page_commit(struct inode *inode, loff_t size);
[[nodiscard]] int ext3_get_blocks_handle(journal_handle *handle, struct inode *inode, sector_t iblock, unsigned long maxblocks,
			   buffer_head *bh_result, int create);
buffer_head *ext3_getblk(journal_handle *handle, struct inode *inode, long block, int create, int *errp);
buffer_head *ext3_bread(journal_handle *handle, struct inode *inode, int block, int create, int *errp);
int ext3_forget(journal_handle *handle, int is_metadata, struct inode *inode, buffer_head *bh,
		ext3_fsblk_t blocknr);
// Whether the block map of inode may be cut: not for append-only or
// immutable inodes, nor for fast symbolic links and special files.
bool ext3_can_truncate(struct inode *inode);
void ext3_truncate(struct inode *inode);
// After a write that failed or copied short: the pages and blocks it
// left past the size go. Called with the inode's mutex held, no handle.
void ext3_truncate_failed_write(struct inode *inode);
[[nodiscard]] int ext3_setattr(struct dentry *dentry, iattr *attr);
void ext3_set_inode_flags(struct inode *inode);
void ext3_get_inode_flags(ext3_inode_info *ei);
void ext3_set_aops(struct inode *inode);
[[nodiscard]] int ext3_change_inode_journal_flag(struct inode *inode, int val);
int ext3_writepage_trans_blocks(struct inode *inode);
long long ext3_max_size(int bits);

// dir.cc / namei.cc
int ext3_check_dir_entry(const char *function, struct inode *dir, ext3_dir_entry *de, buffer_head *bh,
			 unsigned long offset);
buffer_head *ext3_find_entry(struct inode *dir, qstr *entry, ext3_dir_entry **res_dir);
buffer_head *ext3_append(journal_handle *handle, struct inode *inode, u32 *block, int *err);
// Places the name into de, or the first record of bh with room; consumes
// bh except when it answers -ENOSPC.
[[nodiscard]] int add_dirent_to_buf(journal_handle *handle, struct dentry *dentry, struct inode *inode, ext3_dir_entry *de,
		      buffer_head *bh);
[[nodiscard]] int ext3_orphan_add(journal_handle *handle, struct inode *inode);
[[nodiscard]] int ext3_orphan_del(journal_handle *handle, struct inode *inode);
struct dentry *ext3_get_parent(struct dentry *child);
int ext3_release_dir(struct inode *inode, file *filp);

// fsync.cc
[[nodiscard]] int ext3_sync_file(file *filp, struct dentry *dentry, int datasync);

// ---- Entry points of the hashed index, attributes, ioctls and growth ----

// Indexed directories. ext3_dx_find_entry / ext3_dx_add_entry answer
// ERR_BAD_DX_DIR when the index cannot serve: the caller goes linear.
// make_indexed_dir converts a full one-block directory (it takes the buffer
// unless it answers ERR_BAD_DX_DIR); ext3_dx_readdir reads in hash order.
buffer_head *ext3_dx_find_entry(struct inode *dir, qstr *entry, ext3_dir_entry **res_dir, int *err);
[[nodiscard]] int ext3_dx_add_entry(journal_handle *handle, struct dentry *dentry, struct inode *inode);
[[nodiscard]] int make_indexed_dir(journal_handle *handle, struct dentry *dentry, struct inode *inode, buffer_head *bh);
[[nodiscard]] int ext3_dx_readdir(file *filp, void *dirent, filldir_t filldir);
void ext3_htree_free_dir_info(void *info);

// Extended attributes.
[[nodiscard]] int ext3_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
[[nodiscard]] int ext3_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags);
[[nodiscard]] int ext3_xattr_set_handle(journal_handle *handle, struct inode *inode, int name_index, const char *name,
			  const void *value, size_t value_len, int flags);
[[nodiscard]] ssize_t ext3_listxattr(struct dentry *dentry, char *buffer, size_t size);
void ext3_xattr_delete_inode(journal_handle *handle, struct inode *inode);
void ext3_xattr_put_super(super_block *sb);
[[nodiscard]] int init_ext3_xattr(void);
void exit_ext3_xattr(void);
extern const xattr_handler *ext3_xattr_handlers[];

// ioctls and online growth.
[[nodiscard]] long ext3_ioctl(file *filp, unsigned int cmd, unsigned long arg);
[[nodiscard]] long ext3_compat_ioctl(file *filp, unsigned int cmd, unsigned long arg);
[[nodiscard]] int ext3_group_add(super_block *sb, ext3_new_group_data *input);
[[nodiscard]] int ext3_group_extend(super_block *sb, ext3_super_block *es, ext3_fsblk_t n_blocks_count);

extern const file_operations ext3_file_operations;
extern const file_operations ext3_dir_operations;
extern const inode_operations ext3_file_inode_operations;
extern const inode_operations ext3_dir_inode_operations;
extern const inode_operations ext3_special_inode_operations;
extern const inode_operations ext3_fast_symlink_inode_operations;
extern const inode_operations ext3_symlink_inode_operations;
__END_C

#define ext3_journal_stop(handle) __ext3_journal_stop(__func__, (handle))
#define ext3_journal_get_undo_access(handle, bh) __ext3_journal_get_undo_access(__func__, (handle), (bh))
#define ext3_journal_get_write_access(handle, bh) __ext3_journal_get_write_access(__func__, (handle), (bh))
#define ext3_journal_revoke(handle, blocknr, bh) __ext3_journal_revoke(__func__, (handle), (blocknr), (bh))
#define ext3_journal_get_create_access(handle, bh) __ext3_journal_get_create_access(__func__, (handle), (bh))
#define ext3_journal_dirty_metadata(handle, bh) __ext3_journal_dirty_metadata(__func__, (handle), (bh))
#define ext3_journal_forget(handle, bh) __ext3_journal_forget(__func__, (handle), (bh))
#define ext3_std_error(sb, errnum)                            \
	do {                                                  \
		if ((errnum))                                 \
			__ext3_std_error((sb), __func__, (errnum)); \
	} while (0)

