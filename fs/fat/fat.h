#pragma once
// FAT volumes: the in-memory volume and inode records shared by the FAT
// core and its two name spaces (vfat, msdos).
#include "vorix/buffer_head.h"
#include "vorix/fs.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/nls.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/types.h"
#include "vorix/msdos_fs.h"
#include "fs/fat/namecheck.h"

#define MSDOS_SUPER_MAGIC 0x4d44

#define FAT_MAX_CACHE 8
#define FAT_HASH_BITS 8
#define FAT_HASH_SIZE (1UL << FAT_HASH_BITS)

// Shortname display (low byte) and creation (high byte) modes.
#define VFAT_SFN_DISPLAY_LOWER 0x0001
#define VFAT_SFN_DISPLAY_WIN95 0x0002
#define VFAT_SFN_DISPLAY_WINNT 0x0004
#define VFAT_SFN_CREATE_WIN95 0x0100
#define VFAT_SFN_CREATE_WINNT 0x0200

#define FAT_ERRORS_CONT 1
#define FAT_ERRORS_PANIC 2
#define FAT_ERRORS_RO 3

struct fat_mount_options {
	uid_t fs_uid;
	gid_t fs_gid;
	u16 fs_fmask;
	u16 fs_dmask;
	u16 codepage;
	char *iocharset;
	u16 shortname;
	u8 name_check;
	u8 errors;
	u16 allow_utime;
	unsigned quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, isvfat : 1, utf8 : 1,
		unicode_xlate : 1, numtail : 1, flush : 1, nocase : 1, usefree : 1, tz_utc : 1, rodir : 1;
};

struct fatent_operations;

// The geometry, options, code pages, directory and FAT-entry operations
// and fat_inode are set by the mount before the volume is reachable, and
// fixed after (remount changes only the super block's flags).
struct msdos_sb_info {
	unsigned short sec_per_clus;
	unsigned short cluster_bits;
	unsigned int cluster_size;
	unsigned char fats, fat_bits;
	unsigned short fat_start;
	unsigned long fat_length;
	unsigned long dir_start;
	unsigned short dir_entries;
	unsigned long data_start;
	unsigned long max_cluster;
	unsigned long root_cluster;
	unsigned long fsinfo_sector;
	struct mutex fat_lock;
	unsigned int prev_free __guarded_by(fat_lock);
	unsigned int free_clusters __guarded_by(fat_lock);
	unsigned int free_clus_valid __guarded_by(fat_lock);
	fat_mount_options options;
	nls_table *nls_disk;
	nls_table *nls_io;
	const void *dir_ops;
	int dir_per_block;
	int dir_per_block_bits;

	int fatent_shift;
	const fatent_operations *fatent_ops;
	inode *fat_inode;

	spinlock_t inode_hash_lock;
	hlist_head inode_hashtable[FAT_HASH_SIZE] __guarded_by(inode_hash_lock);
};

struct msdos_inode_info {
	spinlock_t cache_lru_lock;
	list_head cache_lru __guarded_by(cache_lru_lock);
	int nr_caches __guarded_by(cache_lru_lock);
	unsigned int cache_valid_id __guarded_by(cache_lru_lock);

	// The allocated length, first cluster and attributes: set when the
	// inode is read, then changed under vfs_inode's i_mutex.
	loff_t mmu_private;
	int i_start;
	int i_logstart;
	int i_attrs;
	// The directory entry's place and its hash link: under the volume's
	// inode_hash_lock, which the analysis cannot reach from here; write_inode
	// reads i_pos without it and compares again under it.
	loff_t i_pos;
	hlist_node i_fat_hash;
	inode vfs_inode;
};

struct fat_slot_info {
	loff_t i_pos;
	loff_t slot_off;
	int nr_slots;
	msdos_dir_entry *de;
	buffer_head *bh;
};

static inline msdos_sb_info *MSDOS_SB(super_block *sb) { return (msdos_sb_info *)sb->s_fs_info; }

// Tells the analysis that no other thread reaches the free counts or the
// inode hash: the mount sets them up before the volume is reachable.
// Generates no code.
static inline void fat_sb_unshared(msdos_sb_info *sbi) __asserts_held(&sbi->fat_lock, sbi->inode_hash_lock) { (void)sbi; }

// The free-cluster count and search start without fat_lock, for statfs
// and for FSINFO, which a mount takes as a hint and checks: a value a
// moment old is as good there.
static inline unsigned int fat_free_clusters_hint(const msdos_sb_info *sbi) __no_lock_analysis
{
	return READ_ONCE(sbi->free_clusters);
}
static inline unsigned int fat_prev_free_hint(const msdos_sb_info *sbi) __no_lock_analysis
{
	return READ_ONCE(sbi->prev_free);
}
// Whether the free count may be trusted, without fat_lock: a hint for
// statfs, which has fat_count_free_clusters look again under the lock.
static inline bool fat_free_count_known_hint(const msdos_sb_info *sbi) __no_lock_analysis
{
	return READ_ONCE(sbi->free_clusters) != 0xFFFFFFFF && READ_ONCE(sbi->free_clus_valid);
}

static inline msdos_inode_info *MSDOS_I(inode *inode)
{
	return container_of(inode, msdos_inode_info, vfs_inode);
}

// Tells the analysis that no other thread reaches an inode's cluster
// cache while the slab's constructor builds it. Generates no code.
static inline void fat_inode_unshared(msdos_inode_info *ei) __asserts_held(ei->cache_lru_lock) { (void)ei; }

// The read-only bit a mode cannot express: every write bit masked off,
// or a directory without "rodir".
static inline int fat_mode_can_hold_ro(inode *inode)
{
	msdos_sb_info *sbi = MSDOS_SB(inode->i_sb);
	umode_t mask;
	if (S_ISDIR(inode->i_mode)) {
		if (!sbi->options.rodir)
			return 0;
		mask = ~sbi->options.fs_dmask;
	} else
		mask = ~sbi->options.fs_fmask;
	return (mask & 0222) ? 1 : 0;
}

static inline umode_t fat_make_mode(msdos_sb_info *sbi, u8 attrs, umode_t mode)
{
	if ((attrs & ATTR_RO) && !((attrs & ATTR_DIR) && !sbi->options.rodir))
		mode &= ~0222;
	if (attrs & ATTR_DIR)
		return (mode & ~sbi->options.fs_dmask) | S_IFDIR;
	return (mode & ~sbi->options.fs_fmask) | S_IFREG;
}

static inline u8 fat_make_attrs(inode *inode)
{
	u8 attrs = (u8)MSDOS_I(inode)->i_attrs;
	if (S_ISDIR(inode->i_mode))
		attrs |= ATTR_DIR;
	if (fat_mode_can_hold_ro(inode) && !(inode->i_mode & 0222))
		attrs |= ATTR_RO;
	return attrs;
}

static inline void fat_save_attrs(inode *inode, u8 attrs)
{
	if (fat_mode_can_hold_ro(inode))
		MSDOS_I(inode)->i_attrs = attrs & ATTR_UNUSED;
	else
		MSDOS_I(inode)->i_attrs = attrs & (ATTR_UNUSED | ATTR_RO);
}

static inline unsigned char fat_checksum(const u8 *name)
{
	unsigned char s = name[0];
	for (int i = 1; i < MSDOS_NAME; i++)
		s = (unsigned char)((s << 7) + (s >> 1) + name[i]);
	return s;
}

static inline sector_t fat_clus_to_blknr(msdos_sb_info *sbi, int clus)
{
	return ((sector_t)clus - FAT_START_ENT) * sbi->sec_per_clus + sbi->data_start;
}

static inline void fat16_towchar(wchar16_t *dst, const u8 *src, size_t len)
{
	memcpy(dst, src, len * 2);
}

static inline void fatwchar_to16(u8 *dst, const wchar16_t *src, size_t len)
{
	memcpy(dst, src, len * 2);
}

static inline u16 fat_get16(const void *p)
{
	u16 v;
	memcpy(&v, p, 2);
	return v;
}

static inline u32 fat_get32(const void *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

static inline buffer_head *fat_sb_bread(super_block *sb, sector_t block)
{
	return __bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}

static inline buffer_head *fat_sb_getblk(super_block *sb, sector_t block)
{
	return __getblk(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}

// What the boot sector says (fat_read_boot_sector) and the layout made
// from it (fat_compute_layout), apart from any device.
struct fat_boot_geometry {
	unsigned reserved, fats, media, sector_size, sec_per_clus;
	unsigned long fat_length, fat32_length, root_cluster;
	unsigned info_sector, dir_entries, sectors;
	unsigned long total_sect;
};

struct fat_layout {
	unsigned long fat_start, fat_length, dir_start, dir_entries, data_start, max_cluster, root_cluster;
	int fat_bits;
};

// The FAT access position (fatent.cc).
struct fat_entry {
	int entry;
	union {
		u8 *ent12_p[2];
		u16 *ent16_p;
		u32 *ent32_p;
	} u;
	int nr_bhs;
	buffer_head *bhs[2];
	inode *fat_inode;
};

static inline void fatent_init(fat_entry *fatent)
{
	fatent->nr_bhs = 0;
	fatent->entry = 0;
	fatent->u.ent32_p = nullptr;
	fatent->bhs[0] = fatent->bhs[1] = nullptr;
	fatent->fat_inode = nullptr;
}

static inline void fatent_set_entry(fat_entry *fatent, int entry)
{
	fatent->entry = entry;
	fatent->u.ent32_p = nullptr;
}

static inline void fatent_brelse(fat_entry *fatent)
{
	fatent->u.ent32_p = nullptr;
	for (int i = 0; i < fatent->nr_bhs; i++)
		brelse(fatent->bhs[i]);
	fatent->nr_bhs = 0;
	fatent->bhs[0] = fatent->bhs[1] = nullptr;
	fatent->fat_inode = nullptr;
}

__BEGIN_C
extern const file_operations fat_dir_operations;
extern const file_operations fat_file_operations;
extern const inode_operations fat_file_inode_operations;
extern const address_space_operations fat_aops;
extern const super_operations fat_sops;
extern const export_ops fat_export_ops;

// fatent.cc
void fat_ent_access_init(super_block *sb);
[[nodiscard]] int fat_ent_read(inode *inode, fat_entry *fatent, int entry);
[[nodiscard]] int fat_ent_write(inode *inode, fat_entry *fatent, int new_ent, int wait);
[[nodiscard]] int fat_alloc_clusters(inode *inode, int *cluster, int nr_cluster);
[[nodiscard]] int fat_free_clusters(inode *inode, int cluster);
[[nodiscard]] int fat_count_free_clusters(super_block *sb);
[[nodiscard]] int fat_mirror_bhs(super_block *sb, buffer_head **bhs, int nr_bhs);
[[nodiscard]] int fat_sync_bhs(buffer_head **bhs, int nr_bhs);

// cache.cc
void fat_cache_inval_inode(inode *inode);
[[nodiscard]] int fat_get_cluster(inode *inode, int cluster, int *fclus, int *dclus);
[[nodiscard]] int fat_bmap(inode *inode, sector_t sector, sector_t *phys, unsigned long *mapped_blocks, int create);

// dir.cc
[[nodiscard]] int fat_search_long(inode *inode, const unsigned char *name, int name_len, fat_slot_info *sinfo);
[[nodiscard]] int fat_scan(inode *dir, const unsigned char *name, fat_slot_info *sinfo);
[[nodiscard]] int fat_get_dotdot_entry(inode *dir, buffer_head **bh, msdos_dir_entry **de, loff_t *i_pos);
[[nodiscard]] int fat_dir_empty(inode *dir);
int fat_subdirs(inode *dir);
[[nodiscard]] int fat_add_entries(inode *dir, void *slots, int nr_slots, fat_slot_info *sinfo);
[[nodiscard]] int fat_remove_entries(inode *dir, fat_slot_info *sinfo);
[[nodiscard]] int fat_alloc_new_dir(inode *dir, timespec *ts);

// misc.cc: a rename once its new entry exists (made, or the victim's);
// moves the inode there, repoints "..", removes the old entries, and on a
// failure puts everything back.
struct fat_rename_args {
	inode *old_dir, *new_dir, *old_inode, *new_inode;
	fat_slot_info *old_sinfo, *sinfo;
	buffer_head *dotdot_bh;		// a directory changing parent, else nullptr
	msdos_dir_entry *dotdot_de;
	loff_t new_i_pos;
	timespec ts;
	int hidden;			// ATTR_HIDDEN to set (1) or clear (0); -1 leaves it
	const char *caller;		// names the rename in the corruption report
};
[[nodiscard]] int fat_rename_move(fat_rename_args *m);

// inode.cc
void fat_attach(inode *inode, loff_t i_pos);
void fat_detach(inode *inode);
inode *fat_iget(super_block *sb, loff_t i_pos);
inode *fat_build_inode(super_block *sb, msdos_dir_entry *de, loff_t i_pos);
[[nodiscard]] int fat_sync_inode(inode *inode);
[[nodiscard]] int fat_fill_super(super_block *sb, void *data, int silent, const inode_operations *fs_dir_inode_ops,
				 int isvfat);
[[nodiscard]] int fat_flush_inodes(super_block *sb, inode *i1, inode *i2);
int fat_setattr(dentry *dentry, iattr *attr);
int fat_getattr(vfsmount *mnt, dentry *dentry, kstat *stat);
void fat_truncate(inode *inode);
long fat_generic_ioctl(file *filp, unsigned int cmd, unsigned long arg);
int fat_file_fsync(file *filp, dentry *dentry, int datasync);

inode *fat_alloc_inode(super_block *sb);
void fat_destroy_inode(inode *inode);
int fat_write_inode(inode *inode, int wait);
void fat_delete_inode(inode *inode);
void fat_clear_inode(inode *inode);
[[nodiscard]] int fat_init_inodecache(void);

// misc.cc
__printf(2, 3) void fat_fs_error(super_block *s, const char *fmt, ...);
[[nodiscard]] int fat_clusters_flush(super_block *sb);
[[nodiscard]] int fat_chain_add(inode *inode, int new_dclus, int nr_cluster);
void fat_time_fat2unix(msdos_sb_info *sbi, timespec *ts, u16 time, u16 date, u8 time_cs);
void fat_time_unix2fat(msdos_sb_info *sbi, timespec *ts, u16 *time, u16 *date, u8 *time_cs);

int init_fat_fs(void);
[[nodiscard]] int fat_read_boot_sector(const u8 *raw, int silent, fat_boot_geometry *g);
[[nodiscard]] int fat_compute_layout(const fat_boot_geometry *g, unsigned long blocksize, int silent, fat_layout *l);
__END_C


#define MAX_BUF_PER_PAGE ((int)(PAGE_SIZE / 512))

static inline u8 *bhs_data(const buffer_head *bh) { return (u8 *)bh->b_data; }

// The cluster-cache object cache (cache.cc) and its set-up.
__BEGIN_C
[[nodiscard]] int fat_cache_init(void);
void fat_cache_destroy(void);
void fat_cache_init_inode(msdos_inode_info *ei);
__END_C
