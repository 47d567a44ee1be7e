/*
 * Maps raw FAT sectors onto structs and supplies the constants needed to interpret them. A 32-byte
 * directory slot is either an msdos_dir_entry or an msdos_dir_slot, and attr lies at byte 11 in
 * both, so it can be tested before a layout is chosen. The static asserts make a misplaced field
 * fail the build rather than misread a disk.
 */
#pragma once
// The FAT on-disk layout: the boot sector, the FAT32 FSINFO sector, short
// directory entries and long-name slots.
#include "vorix/types.h"
#include "vorix/msdos_fs_abi.h"

#define SECTOR_SIZE 512
#define SECTOR_BITS 9
// 512 / 32 = 16 directory entries per 512-byte sector, hence the shift of 4 below.
#define MSDOS_DPB (SECTOR_SIZE / 32)
#define MSDOS_DPB_BITS 4
#define MSDOS_ROOT_INO 1
#define MSDOS_DIR_BITS 5
#define FAT_MAX_DIR_ENTRIES 65536
// 65536 entries of 32 bytes make 2 MiB.
#define FAT_MAX_DIR_SIZE (FAT_MAX_DIR_ENTRIES << MSDOS_DIR_BITS)

#define ATTR_NONE 0
#define ATTR_RO FAT_ATTR_RO
#define ATTR_HIDDEN FAT_ATTR_HIDDEN
#define ATTR_SYS FAT_ATTR_SYS
#define ATTR_VOLUME FAT_ATTR_VOLUME
#define ATTR_DIR FAT_ATTR_DIR
#define ATTR_ARCH FAT_ATTR_ARCH
#define ATTR_UNUSED (ATTR_VOLUME | ATTR_ARCH | ATTR_SYS | ATTR_HIDDEN)
// All four low bits together (0x0f) mark a long-name slot, so compare for equality; a plain volume
// label has only 0x08.
#define ATTR_EXT (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME)

#define CASE_LOWER_BASE 8
#define CASE_LOWER_EXT 16

#define DELETED_FLAG 0xe5
// Evaluates n twice, so pass no expression with side effects.
#define IS_FREE(n) (!*(n) || *(n) == DELETED_FLAG)

#define FAT_LFN_LEN 255
#define MSDOS_NAME 11
// A slot holds 13 characters, so 255 need 20 slots, plus the short entry.
#define MSDOS_SLOTS 21
#define MSDOS_DOT ".          "
#define MSDOS_DOTDOT "..         "

#define FAT_START_ENT 2
#define MAX_FAT12 0xFF4
#define MAX_FAT16 0xFFF4
#define MAX_FAT32 0x0FFFFFF6
#define BAD_FAT12 0xFF7
#define BAD_FAT16 0xFFF7
#define BAD_FAT32 0x0FFFFFF7
#define EOF_FAT12 0xFFF
#define EOF_FAT16 0xFFFF
#define EOF_FAT32 0x0FFFFFFF
#define FAT_ENT_FREE 0
#define FAT_ENT_BAD BAD_FAT32
#define FAT_ENT_EOF EOF_FAT32

#define FAT_FSINFO_SIG1 0x41615252
#define FAT_FSINFO_SIG2 0x61417272

// The boot sector's fields, at their byte offsets (multi-byte fields may
// be unaligned, so they are read byte by byte).
struct fat_boot_sector {
	u8 ignored[3];
	u8 system_id[8];
	u8 sector_size[2];
	u8 sec_per_clus;
	u8 reserved[2];
	u8 fats;
	u8 dir_entries[2];
	u8 sectors[2];
	u8 media;
	u8 fat_length[2];
	u8 secs_track[2];
	u8 heads[2];
	u8 hidden[4];
	u8 total_sect[4];
	u8 fat32_length[4];
	u8 flags[2];
	u8 version[2];
	u8 root_cluster[4];
	u8 info_sector[2];
	u8 backup_boot[2];
	u8 reserved2[12];
};
static_assert(sizeof(fat_boot_sector) == 64);
static_assert(__builtin_offsetof(fat_boot_sector, media) == 0x15);
static_assert(__builtin_offsetof(fat_boot_sector, root_cluster) == 0x2C);
static_assert(__builtin_offsetof(fat_boot_sector, info_sector) == 0x30);

struct fat_boot_fsinfo {
	u32 signature1;
	// 480 bytes of padding put signature2 at 484 and free_clusters at 488 (0x1E8).
	u32 reserved1[120];
	u32 signature2;
	u32 free_clusters;
	u32 next_cluster;
	u32 reserved2[4];
};
static_assert(sizeof(fat_boot_fsinfo) == 512);
static_assert(__builtin_offsetof(fat_boot_fsinfo, free_clusters) == 0x1E8);

struct msdos_dir_entry {
	u8 name[MSDOS_NAME];
	u8 attr;
	u8 lcase;
	u8 ctime_cs;
	u16 ctime;
	u16 cdate;
	u16 adate;
	// High half of the first cluster number on FAT32: starthi 1 with start 2 is cluster 0x10002.
	u16 starthi;
	u16 time, date, start;
	u32 size;
};
static_assert(sizeof(msdos_dir_entry) == 32);
static_assert(__builtin_offsetof(msdos_dir_entry, starthi) == 20);
static_assert(__builtin_offsetof(msdos_dir_entry, size) == 28);

struct __attribute__((packed)) msdos_dir_slot {
	u8 id;
	u8 name0_4[10];
	u8 attr;
	u8 reserved;
	u8 alias_checksum;
	u8 name5_10[12];
	u16 start;
	u8 name11_12[4];
};
static_assert(sizeof(msdos_dir_slot) == 32);
static_assert(__builtin_offsetof(msdos_dir_slot, name5_10) == 14);
static_assert(__builtin_offsetof(msdos_dir_slot, name11_12) == 28);
// 8 + 8 + 2 + 256 = 274 bytes, padded to 280; two records give the 0x230 size inside
// VFAT_IOCTL_READDIR_BOTH.
static_assert(sizeof(__fat_dirent) == 280);
static_assert(sizeof(compat_dirent) == 268);
