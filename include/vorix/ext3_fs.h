#pragma once
// The on-disk format ext2 and ext3 share: geometry, super block, group
// descriptors, the on-disk inode, directory entries and the attribute
// block. Every field is little-endian on disk; the kernel runs
// little-endian, so the conversions are identities kept for the reader.
#include "vorix/types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ext2/ext3 layouts are read in place");

typedef u16 __le16;
typedef u32 __le32;
static inline u16 le16_to_cpu(__le16 v) { return v; }
static inline u32 le32_to_cpu(__le32 v) { return v; }
static inline __le16 cpu_to_le16(u16 v) { return v; }
static inline __le32 cpu_to_le32(u32 v) { return v; }
static inline void le16_add_cpu(__le16 *v, s16 d) { *v = (u16)(*v + d); }
static inline void le32_add_cpu(__le32 *v, s32 d) { *v = (u32)(*v + d); }

#define EXT3_SUPER_MAGIC 0xEF53
#define EXT3_MIN_BLOCK_SIZE 1024
#define EXT3_MAX_BLOCK_SIZE 65536
#define EXT3_MIN_BLOCK_LOG_SIZE 10
#define EXT3_GOOD_OLD_REV 0
#define EXT3_DYNAMIC_REV 1
#define EXT3_GOOD_OLD_FIRST_INO 11
#define EXT3_GOOD_OLD_INODE_SIZE 128

// Reserved inode numbers.
#define EXT3_BAD_INO 1
#define EXT3_ROOT_INO 2
#define EXT3_RESIZE_INO 7
#define EXT3_JOURNAL_INO 8

// s_state
#define EXT3_VALID_FS 0x0001
#define EXT3_ERROR_FS 0x0002

// s_errors
#define EXT3_ERRORS_CONTINUE 1
#define EXT3_ERRORS_RO 2
#define EXT3_ERRORS_PANIC 3

// Feature words.
#define EXT3_FEATURE_COMPAT_DIR_PREALLOC 0x0001
#define EXT3_FEATURE_COMPAT_HAS_JOURNAL 0x0004
#define EXT3_FEATURE_COMPAT_EXT_ATTR 0x0008
#define EXT3_FEATURE_COMPAT_RESIZE_INODE 0x0010
#define EXT3_FEATURE_COMPAT_DIR_INDEX 0x0020
#define EXT3_FEATURE_INCOMPAT_COMPRESSION 0x0001
#define EXT3_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT3_FEATURE_INCOMPAT_RECOVER 0x0004
#define EXT3_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
#define EXT3_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT3_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT3_FEATURE_RO_COMPAT_BTREE_DIR 0x0004

// s_default_mount_opts
#define EXT3_DEFM_DEBUG 0x0001
#define EXT3_DEFM_BSDGROUPS 0x0002
#define EXT3_DEFM_XATTR_USER 0x0004
#define EXT3_DEFM_ACL 0x0008
#define EXT3_DEFM_UID16 0x0010
#define EXT3_DEFM_JMODE 0x0060

// s_flags
#define EXT2_FLAGS_SIGNED_HASH 0x0001
#define EXT2_FLAGS_UNSIGNED_HASH 0x0002

struct ext3_super_block {
	__le32 s_inodes_count;		/* 0 */
	__le32 s_blocks_count;
	__le32 s_r_blocks_count;
	__le32 s_free_blocks_count;
	__le32 s_free_inodes_count;	/* 16 */
	__le32 s_first_data_block;
	__le32 s_log_block_size;
	__le32 s_log_frag_size;
	__le32 s_blocks_per_group;	/* 32 */
	__le32 s_frags_per_group;
	__le32 s_inodes_per_group;
	__le32 s_mtime;
	__le32 s_wtime;			/* 48 */
	__le16 s_mnt_count;
	__le16 s_max_mnt_count;		/* read as signed */
	__le16 s_magic;
	__le16 s_state;
	__le16 s_errors;		/* 60 */
	__le16 s_minor_rev_level;
	__le32 s_lastcheck;		/* 64 */
	__le32 s_checkinterval;
	__le32 s_creator_os;
	__le32 s_rev_level;
	__le16 s_def_resuid;		/* 80 */
	__le16 s_def_resgid;
	__le32 s_first_ino;		/* 84 */
	__le16 s_inode_size;		/* 88 */
	__le16 s_block_group_nr;
	__le32 s_feature_compat;	/* 92 */
	__le32 s_feature_incompat;
	__le32 s_feature_ro_compat;
	u8 s_uuid[16];			/* 104 */
	char s_volume_name[16];		/* 120 */
	char s_last_mounted[64];	/* 136 */
	__le32 s_algorithm_usage_bitmap; /* 200 */
	u8 s_prealloc_blocks;		/* 204 */
	u8 s_prealloc_dir_blocks;
	__le16 s_reserved_gdt_blocks;	/* 206 */
	u8 s_journal_uuid[16];		/* 208 */
	__le32 s_journal_inum;		/* 224 */
	__le32 s_journal_dev;
	__le32 s_last_orphan;
	__le32 s_hash_seed[4];		/* 236 */
	u8 s_def_hash_version;		/* 252 */
	u8 s_reserved_char_pad;
	u16 s_reserved_word_pad;
	__le32 s_default_mount_opts;	/* 256 */
	__le32 s_first_meta_bg;		/* 260 */
	u32 s_unused_264[22];		/* 264..351 */
	__le32 s_flags;			/* 352 */
	u32 s_reserved[167];		/* 356..1023 */
};
static_assert(sizeof(ext3_super_block) == 1024);
static_assert(__builtin_offsetof(ext3_super_block, s_magic) == 56);
static_assert(__builtin_offsetof(ext3_super_block, s_errors) == 60);
static_assert(__builtin_offsetof(ext3_super_block, s_rev_level) == 76);
static_assert(__builtin_offsetof(ext3_super_block, s_first_ino) == 84);
static_assert(__builtin_offsetof(ext3_super_block, s_feature_compat) == 92);
static_assert(__builtin_offsetof(ext3_super_block, s_uuid) == 104);
static_assert(__builtin_offsetof(ext3_super_block, s_reserved_gdt_blocks) == 206);
static_assert(__builtin_offsetof(ext3_super_block, s_journal_inum) == 224);
static_assert(__builtin_offsetof(ext3_super_block, s_hash_seed) == 236);
static_assert(__builtin_offsetof(ext3_super_block, s_def_hash_version) == 252);
static_assert(__builtin_offsetof(ext3_super_block, s_default_mount_opts) == 256);
static_assert(__builtin_offsetof(ext3_super_block, s_first_meta_bg) == 260);
static_assert(__builtin_offsetof(ext3_super_block, s_flags) == 352);

struct ext3_group_desc {
	__le32 bg_block_bitmap;
	__le32 bg_inode_bitmap;
	__le32 bg_inode_table;
	__le16 bg_free_blocks_count;
	__le16 bg_free_inodes_count;
	__le16 bg_used_dirs_count;
	__le16 bg_pad;
	__le32 bg_reserved[3];
};
static_assert(sizeof(ext3_group_desc) == 32);
static_assert(__builtin_offsetof(ext3_group_desc, bg_free_blocks_count) == 12);
static_assert(__builtin_offsetof(ext3_group_desc, bg_used_dirs_count) == 16);

#define EXT3_NDIR_BLOCKS 12
#define EXT3_IND_BLOCK EXT3_NDIR_BLOCKS
#define EXT3_DIND_BLOCK (EXT3_IND_BLOCK + 1)
#define EXT3_TIND_BLOCK (EXT3_DIND_BLOCK + 1)
#define EXT3_N_BLOCKS (EXT3_TIND_BLOCK + 1)

struct ext3_inode {
	__le16 i_mode;			/* 0 */
	__le16 i_uid;
	__le32 i_size;
	__le32 i_atime;			/* 8 */
	__le32 i_ctime;
	__le32 i_mtime;			/* 16 */
	__le32 i_dtime;
	__le16 i_gid;			/* 24 */
	__le16 i_links_count;
	__le32 i_blocks;		/* 28 */
	__le32 i_flags;			/* 32 */
	__le32 l_i_reserved1;
	__le32 i_block[EXT3_N_BLOCKS];	/* 40 */
	__le32 i_generation;		/* 100 */
	__le32 i_file_acl;		/* 104 */
	__le32 i_dir_acl;		/* 108: i_size_high for regular files */
	__le32 i_faddr;			/* 112 */
	u8 l_i_frag;			/* 116 */
	u8 l_i_fsize;
	__le16 i_pad1;
	__le16 l_i_uid_high;		/* 120 */
	__le16 l_i_gid_high;
	__le32 l_i_reserved2;		/* 124 */
	__le16 i_extra_isize;		/* 128 */
	__le16 i_pad2;
};
#define i_size_high i_dir_acl
static_assert(sizeof(ext3_inode) == 132);
static_assert(__builtin_offsetof(ext3_inode, i_block) == 40);
static_assert(__builtin_offsetof(ext3_inode, i_generation) == 100);
static_assert(__builtin_offsetof(ext3_inode, i_file_acl) == 104);
static_assert(__builtin_offsetof(ext3_inode, i_faddr) == 112);
static_assert(__builtin_offsetof(ext3_inode, l_i_frag) == 116);
static_assert(__builtin_offsetof(ext3_inode, l_i_uid_high) == 120);
static_assert(__builtin_offsetof(ext3_inode, i_extra_isize) == 128);

// Inode flags (i_flags).
#define EXT3_SECRM_FL 0x00000001
#define EXT3_UNRM_FL 0x00000002
#define EXT3_COMPR_FL 0x00000004
#define EXT3_SYNC_FL 0x00000008
#define EXT3_IMMUTABLE_FL 0x00000010
#define EXT3_APPEND_FL 0x00000020
#define EXT3_NODUMP_FL 0x00000040
#define EXT3_NOATIME_FL 0x00000080
#define EXT3_DIRTY_FL 0x00000100
#define EXT3_COMPRBLK_FL 0x00000200
#define EXT3_NOCOMPR_FL 0x00000400
#define EXT3_ECOMPR_FL 0x00000800
#define EXT3_INDEX_FL 0x00001000
#define EXT3_IMAGIC_FL 0x00002000
#define EXT3_JOURNAL_DATA_FL 0x00004000
#define EXT3_NOTAIL_FL 0x00008000
#define EXT3_DIRSYNC_FL 0x00010000
#define EXT3_TOPDIR_FL 0x00020000

// Directory entries.
struct ext3_dir_entry {
	__le32 inode;
	__le16 rec_len;
	u8 name_len;
	u8 file_type;
	char name[255];
};
static_assert(__builtin_offsetof(ext3_dir_entry, name) == 8);

#define EXT3_DIR_PAD 4
#define EXT3_DIR_ROUND (EXT3_DIR_PAD - 1)
#define EXT3_DIR_REC_LEN(name_len) (((name_len) + 8 + EXT3_DIR_ROUND) & ~EXT3_DIR_ROUND)
#define EXT3_MAX_REC_LEN ((1 << 16) - 1)

static inline unsigned ext3_rec_len_from_disk(__le16 dlen)
{
	unsigned len = le16_to_cpu(dlen);
	return len == EXT3_MAX_REC_LEN ? 1 << 16 : len;
}
static inline __le16 ext3_rec_len_to_disk(unsigned len)
{
	return cpu_to_le16(len == (1 << 16) ? EXT3_MAX_REC_LEN : len);
}

// The hashed directory index. Block 0 of an indexed directory is the root:
// "." and ".." as ordinary entries, ".." covering the rest of the block,
// then the root info and its entry array. Index nodes hold one empty entry
// spanning the block, then their array; both read as valid directory
// blocks to code that ignores the index.
struct dx_entry {
	__le32 hash;
	__le32 block;
};
static_assert(sizeof(dx_entry) == 8);

// The first entry of every array: its hash word holds limit and count.
struct dx_countlimit {
	__le16 limit;
	__le16 count;
};
static_assert(sizeof(dx_countlimit) == 4);

struct fake_dirent {
	__le32 inode;
	__le16 rec_len;
	u8 name_len;
	u8 file_type;
};
static_assert(sizeof(fake_dirent) == 8);

struct dx_root_info {
	__le32 reserved_zero;
	u8 hash_version;
	u8 info_length;		/* 8 */
	u8 indirect_levels;
	u8 unused_flags;
};
static_assert(sizeof(dx_root_info) == 8);

struct dx_root {
	fake_dirent dot;
	char dot_name[4];
	fake_dirent dotdot;
	char dotdot_name[4];
	dx_root_info info;
	dx_entry entries[];
};
static_assert(sizeof(dx_root) == 32);
static_assert(__builtin_offsetof(dx_root, dotdot) == 12);
static_assert(__builtin_offsetof(dx_root, info) == 24);
static_assert(__builtin_offsetof(dx_root, info.hash_version) == 28);
static_assert(__builtin_offsetof(dx_root, info.indirect_levels) == 30);

struct dx_node {
	fake_dirent fake;
	dx_entry entries[];
};
static_assert(sizeof(dx_node) == 8);

#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5

// Hash-order directory positions: hash >> 1; this one ends the directory.
#define EXT3_HTREE_EOF 0x7FFFFFFF

enum {
	EXT3_FT_UNKNOWN = 0,
	EXT3_FT_REG_FILE = 1,
	EXT3_FT_DIR = 2,
	EXT3_FT_CHRDEV = 3,
	EXT3_FT_BLKDEV = 4,
	EXT3_FT_FIFO = 5,
	EXT3_FT_SOCK = 6,
	EXT3_FT_SYMLINK = 7,
	EXT3_FT_MAX = 8,
};

// Mode type (mode >> 12) to file-type code, and code to readdir type.
static constexpr u8 ext3_type_by_mode[16] = {
	[0] = EXT3_FT_UNKNOWN, [1] = EXT3_FT_FIFO,	[2] = EXT3_FT_CHRDEV, [3] = 0,
	[4] = EXT3_FT_DIR,     [5] = 0,			[6] = EXT3_FT_BLKDEV, [7] = 0,
	[8] = EXT3_FT_REG_FILE, [9] = 0,		[10] = EXT3_FT_SYMLINK, [11] = 0,
	[12] = EXT3_FT_SOCK,   [13] = 0,		[14] = 0,	      [15] = 0,
};
static constexpr u8 ext3_filetype_table[EXT3_FT_MAX] = {0, 8, 4, 2, 6, 1, 12, 10};

// Extended-attribute blocks.
#define EXT3_XATTR_MAGIC 0xEA020000
#define EXT3_XATTR_INDEX_USER 1
#define EXT3_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define EXT3_XATTR_INDEX_POSIX_ACL_DEFAULT 3
#define EXT3_XATTR_INDEX_TRUSTED 4

struct ext3_xattr_header {
	__le32 h_magic;
	__le32 h_refcount;
	__le32 h_blocks;
	__le32 h_hash;
	u32 h_reserved[4];
};
static_assert(sizeof(ext3_xattr_header) == 32);

struct ext3_xattr_entry {
	u8 e_name_len;
	u8 e_name_index;
	__le16 e_value_offs;
	__le32 e_value_block;
	__le32 e_value_size;
	__le32 e_hash;
	char e_name[];
};
static_assert(sizeof(ext3_xattr_entry) == 16);
static_assert(__builtin_offsetof(ext3_xattr_entry, e_value_size) == 8);

#define EXT3_XATTR_PAD 4
#define EXT3_XATTR_ROUND (EXT3_XATTR_PAD - 1)
#define EXT3_XATTR_LEN(name_len) (((name_len) + EXT3_XATTR_ROUND + sizeof(ext3_xattr_entry)) & ~EXT3_XATTR_ROUND)
#define EXT3_XATTR_NEXT(entry) ((ext3_xattr_entry *)((char *)(entry) + EXT3_XATTR_LEN((entry)->e_name_len)))
#define EXT3_XATTR_SIZE(size) (((size) + EXT3_XATTR_ROUND) & ~EXT3_XATTR_ROUND)
#define IS_LAST_ENTRY(entry) (*(const u32 *)(entry) == 0)

#define EXT3_XATTR_NAME_HASH_SHIFT 5
#define EXT3_XATTR_VALUE_HASH_SHIFT 16
#define EXT3_XATTR_BLOCK_HASH_SHIFT 16

// The hash of one entry: name bytes as signed bytes, then the stored
// (padded) value words.
static inline u32 ext3_xattr_entry_hash(const ext3_xattr_entry *entry, const void *block)
{
	u32 hash = 0;
	for (int n = 0; n < entry->e_name_len; n++) {
		s32 c = (signed char)entry->e_name[n];
		hash = (hash << EXT3_XATTR_NAME_HASH_SHIFT) ^ (hash >> (32 - EXT3_XATTR_NAME_HASH_SHIFT)) ^ (u32)c;
	}
	if (entry->e_value_block == 0 && entry->e_value_size != 0) {
		const __le32 *value = (const __le32 *)((const char *)block + le16_to_cpu(entry->e_value_offs));
		for (u32 n = (le32_to_cpu(entry->e_value_size) + EXT3_XATTR_ROUND) / EXT3_XATTR_PAD; n; n--) {
			hash = (hash << EXT3_XATTR_VALUE_HASH_SHIFT) ^
			       (hash >> (32 - EXT3_XATTR_VALUE_HASH_SHIFT)) ^ le32_to_cpu(*value++);
		}
	}
	return hash;
}

// The block hash over the entries' hashes; 0 (never shared) once an entry
// has none.
static inline u32 ext3_xattr_block_hash(const ext3_xattr_header *header)
{
	u32 hash = 0;
	const ext3_xattr_entry *here = (const ext3_xattr_entry *)(header + 1);
	while (!IS_LAST_ENTRY(here)) {
		if (!here->e_hash)
			return 0;
		hash = (hash << EXT3_XATTR_BLOCK_HASH_SHIFT) ^ (hash >> (32 - EXT3_XATTR_BLOCK_HASH_SHIFT)) ^
		       le32_to_cpu(here->e_hash);
		here = EXT3_XATTR_NEXT(here);
	}
	return hash;
}

// Which groups carry a copy of the super block: all without SPARSE_SUPER,
// else 0, 1 and the powers of 3, 5 and 7.
static inline bool ext3_test_root(unsigned long a, unsigned b)
{
	for (;;) {
		if (a < b)
			return false;
		if (a == b)
			return true;
		if (a % b)
			return false;
		a /= b;
	}
}
static inline bool ext3_group_sparse(unsigned long group)
{
	if (group <= 1)
		return true;
	if (!(group & 1))
		return false;
	return ext3_test_root(group, 7) || ext3_test_root(group, 5) || ext3_test_root(group, 3);
}
