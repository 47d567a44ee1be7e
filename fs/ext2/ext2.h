#pragma once
// ext2's in-memory volume and inode, and the routines its files share.
#include "vorix/ext3_fs.h"
#include "fs/ext_common/rsv.h"
#include "fs/ext_common/sb_info.h"
#include "vorix/ext2_fs_abi.h"
#include "vorix/buffer_head.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/percpu_counter.h"
#include "vorix/rbtree.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"

struct kstatfs;
struct mb_cache;

// Mount options (s_mount_opt).
#define EXT2_MOUNT_CHECK 0x000001
#define EXT2_MOUNT_OLDALLOC 0x000002
#define EXT2_MOUNT_GRPID 0x000004
#define EXT2_MOUNT_DEBUG 0x000008
#define EXT2_MOUNT_ERRORS_CONT 0x000010
#define EXT2_MOUNT_ERRORS_RO 0x000020
#define EXT2_MOUNT_ERRORS_PANIC 0x000040
#define EXT2_MOUNT_MINIX_DF 0x000080
#define EXT2_MOUNT_NOBH 0x000100
#define EXT2_MOUNT_NO_UID32 0x000200
#define EXT2_MOUNT_XATTR_USER 0x004000
#define EXT2_MOUNT_RESERVATION 0x080000

#define test_opt(sb, opt) (EXT2_SB(sb)->s_mount_opt & EXT2_MOUNT_##opt)
#define set_opt(o, opt) ((o) |= EXT2_MOUNT_##opt)
#define clear_opt(o, opt) ((o) &= ~EXT2_MOUNT_##opt)

#define EXT2_LINK_MAX 32000
#define EXT2_NAME_LEN 255
#define EXT2_DEFAULT_RESERVE_BLOCKS 8
#define EXT2_XATTR_REFCOUNT_MAX 1024

#define EXT2_FL_INHERITED 0x0001C6CF
#define EXT2_REG_FLMASK (~(EXT3_DIRSYNC_FL | EXT3_TOPDIR_FL))
#define EXT2_OTHER_FLMASK (EXT3_NODUMP_FL | EXT3_NOATIME_FL)

// i_state
#define EXT2_STATE_NEW 0x00000001

// A block number; 32 bits on disk.
typedef unsigned long ext2_fsblk_t;
typedef unsigned long ext2_grpblk_t;

// A reservation window, kept in the volume's tree.
typedef ext_reserve_window ext2_reserve_window;
typedef ext_reserve_window_node ext2_reserve_window_node;
#define rsv_start rsv_window._rsv_start
#define rsv_end rsv_window._rsv_end
#define EXT2_RESERVE_WINDOW_NOT_ALLOCATED 0

struct ext2_block_alloc_info {
	ext2_reserve_window_node rsv_window_node;
	u32 last_alloc_logical_block;
	ext2_fsblk_t last_alloc_physical_block;
};

struct ext2_sb_info : ext_sb_info {
	// One a group, each changed under its group's ext_bgl_lock; the inode
	// placement reads them unlocked, as hints, like the descriptors' counts.
	u8 *s_debts;
};

// The on-disk fields are read into the record before the inode is
// published, then change under vfs_inode's i_mutex (setattr, flags, the
// directory operations), the ACL block under xattr_sem. i_data's block
// slots: walks read them under i_meta_lock, which splicing and cutting a
// branch take for writing with truncate_mutex held. i_state's new-inode
// bit is set before publication and cleared by the write-back that
// writes it. i_dir_start_lookup is a hint where a name search starts.
struct ext2_inode_info {
	__le32 i_data[15];
	u32 i_flags;
	u32 i_faddr;
	u8 i_frag_no;
	u8 i_frag_size;
	u16 i_state;
	u32 i_file_acl;
	u32 i_dir_acl;
	u32 i_dtime;
	u32 i_block_group;
	ext2_block_alloc_info *i_block_alloc_info __guarded_by(truncate_mutex);
	u32 i_dir_start_lookup;
	rwlock_t i_meta_lock;
	rw_semaphore xattr_sem;
	struct mutex truncate_mutex;
	inode vfs_inode;
};

static inline ext2_sb_info *EXT2_SB(super_block *sb) { return (ext2_sb_info *)sb->s_fs_info; }
static inline ext2_inode_info *EXT2_I(struct inode *inode) { return container_of(inode, ext2_inode_info, vfs_inode); }
// Tells the analysis that no other task reaches the inode (it is being
// set up or torn down), so that its truncate_mutex is not needed. Generates
// no code.
static inline void ext2_inode_unshared(ext2_inode_info *ei) __asserts_held(&ei->truncate_mutex)
{
	(void)ei;
}
#define EXT2_BLOCK_SIZE(s) ((s)->s_blocksize)
#define EXT2_BLOCK_SIZE_BITS(s) ((s)->s_blocksize_bits)
#define EXT2_ADDR_PER_BLOCK(s) (EXT2_BLOCK_SIZE(s) / sizeof(u32))
#define EXT2_ADDR_PER_BLOCK_BITS(s) (EXT2_SB(s)->s_addr_per_block_bits)
#define EXT2_INODE_SIZE(s) (EXT2_SB(s)->s_inode_size)
#define EXT2_FIRST_INO(s) (EXT2_SB(s)->s_first_ino)
#define EXT2_BLOCKS_PER_GROUP(s) (EXT2_SB(s)->s_blocks_per_group)
#define EXT2_INODES_PER_GROUP(s) (EXT2_SB(s)->s_inodes_per_group)
#define EXT2_DESC_PER_BLOCK(s) (EXT2_SB(s)->s_desc_per_block)
#define EXT2_DESC_PER_BLOCK_BITS(s) (EXT2_SB(s)->s_desc_per_block_bits)

#define EXT2_HAS_COMPAT_FEATURE(sb, mask) (EXT2_SB(sb)->s_es->s_feature_compat & cpu_to_le32(mask))
#define EXT2_HAS_RO_COMPAT_FEATURE(sb, mask) (EXT2_SB(sb)->s_es->s_feature_ro_compat & cpu_to_le32(mask))
#define EXT2_HAS_INCOMPAT_FEATURE(sb, mask) (EXT2_SB(sb)->s_es->s_feature_incompat & cpu_to_le32(mask))
#define EXT2_SET_COMPAT_FEATURE(sb, mask) (EXT2_SB(sb)->s_es->s_feature_compat |= cpu_to_le32(mask))
#define EXT2_SET_RO_COMPAT_FEATURE(sb, mask) (EXT2_SB(sb)->s_es->s_feature_ro_compat |= cpu_to_le32(mask))

#define EXT2_FEATURE_INCOMPAT_SUPP (EXT3_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_META_BG)
#define EXT2_FEATURE_RO_COMPAT_SUPP \
	(EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT3_FEATURE_RO_COMPAT_LARGE_FILE | EXT3_FEATURE_RO_COMPAT_BTREE_DIR)

__BEGIN_C
// balloc.cc
ext3_group_desc *ext2_get_group_desc(super_block *sb, unsigned int block_group, buffer_head **bh);
buffer_head *read_block_bitmap(super_block *sb, unsigned int block_group);
ext2_fsblk_t ext2_new_blocks(struct inode *inode, ext2_fsblk_t goal, unsigned long *count, int *errp)
	__requires(&EXT2_I(inode)->truncate_mutex);
ext2_fsblk_t ext2_new_block(struct inode *inode, unsigned long goal, int *errp)
	__requires(&EXT2_I(inode)->truncate_mutex);
void ext2_free_blocks(struct inode *inode, unsigned long block, unsigned long count);
unsigned long ext2_count_free_blocks(super_block *sb);
int ext2_bg_has_super(super_block *sb, int group);
unsigned long ext2_bg_num_gdb(super_block *sb, int group);
// The descriptor blocks at the group's head as they lie on disk, meta
// groups counted.
unsigned long ext2_group_desc_blocks(super_block *sb, int group);
void ext2_init_block_alloc_info(struct inode *inode) __requires(&EXT2_I(inode)->truncate_mutex);
void ext2_discard_reservation(struct inode *inode) __requires(&EXT2_I(inode)->truncate_mutex);

// ialloc.cc
struct inode *ext2_new_inode(struct inode *dir, int mode);
void ext2_free_inode(struct inode *inode);
unsigned long ext2_count_free_inodes(super_block *sb);
unsigned long ext2_count_dirs(super_block *sb);
buffer_head *read_inode_bitmap(super_block *sb, unsigned long block_group);

// inode.cc
struct inode *ext2_iget(super_block *sb, unsigned long ino);
[[nodiscard]] int ext2_write_inode(struct inode *inode, int wait);
[[nodiscard]] int __ext2_write_inode(struct inode *inode, int do_sync);
[[nodiscard]] int ext2_sync_inode(struct inode *inode);
void ext2_delete_inode(struct inode *inode);
[[nodiscard]] int ext2_get_blocks(struct inode *inode, sector_t iblock, unsigned long maxblocks, buffer_head *bh_result, int create);
[[nodiscard]] int ext2_get_block(struct inode *inode, sector_t iblock, buffer_head *bh_result, int create);
void ext2_truncate(struct inode *inode);
[[nodiscard]] int ext2_setattr(struct dentry *dentry, iattr *iattr);
void ext2_set_inode_flags(struct inode *inode);
void ext2_get_inode_flags(ext2_inode_info *ei);
[[nodiscard]] int ext2_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len);
void ext2_set_aops(struct inode *inode);

// dir.cc
[[nodiscard]] int ext2_add_link(struct dentry *dentry, struct inode *inode);
unsigned long ext2_inode_by_name(struct inode *dir, qstr *child);
[[nodiscard]] int ext2_make_empty(struct inode *inode, struct inode *parent);
ext3_dir_entry *ext2_find_entry(struct inode *dir, qstr *child, struct page **res_page);
[[nodiscard]] int ext2_delete_entry(ext3_dir_entry *dir, struct page *page);
int ext2_empty_dir(struct inode *inode);
ext3_dir_entry *ext2_dotdot(struct inode *dir, struct page **p);
void ext2_set_link(struct inode *dir, ext3_dir_entry *de, struct page *page, struct inode *inode, int update_times);

// super.cc
void ext2_error(super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext2_warning(super_block *sb, const char *function, const char *fmt, ...) __printf(3, 4);
void ext2_update_dynamic_rev(super_block *sb);
void ext2_write_super(super_block *sb);

// ioctl.cc
[[nodiscard]] long ext2_ioctl(file *filp, unsigned int cmd, unsigned long arg);
[[nodiscard]] long ext2_compat_ioctl(file *file, unsigned int cmd, unsigned long arg);

// xattr.cc
[[nodiscard]] ssize_t ext2_listxattr(struct dentry *dentry, char *buffer, size_t size);
[[nodiscard]] int ext2_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
[[nodiscard]] int ext2_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags);
void ext2_xattr_delete_inode(struct inode *inode);
void ext2_xattr_put_super(super_block *sb);
[[nodiscard]] int init_ext2_xattr(void);
void exit_ext2_xattr(void);

extern const xattr_handler *ext2_xattr_handlers[];
extern const file_operations ext2_file_operations;
extern const file_operations ext2_dir_operations;
extern const inode_operations ext2_file_inode_operations;
extern const inode_operations ext2_dir_inode_operations;
extern const inode_operations ext2_special_inode_operations;
extern const inode_operations ext2_fast_symlink_inode_operations;
extern const inode_operations ext2_symlink_inode_operations;
extern const address_space_operations ext2_aops;
extern const address_space_operations ext2_nobh_aops;
__END_C

static inline ext2_fsblk_t ext2_group_first_block_no(super_block *sb, unsigned long group_no)
{
	return group_no * (ext2_fsblk_t)EXT2_BLOCKS_PER_GROUP(sb) + le32_to_cpu(EXT2_SB(sb)->s_es->s_first_data_block);
}
