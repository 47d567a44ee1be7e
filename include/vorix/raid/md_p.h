#pragma once
// On-disk layout of md member superblocks (0.90 and version 1) and of the
// write-intent bitmap superblock. Version 1 and the bitmap are little-endian,
// 0.90 is in host order; this system is little-endian, so all fields are
// plain integers.
#include "vorix/types.h"

#define MD_SB_MAGIC 0xa92b4efcU
#define MD_SB_BYTES 4096
#define MD_SB_WORDS (MD_SB_BYTES / 4)
#define MD_RESERVED_SECTORS 128 // 64 KiB block that holds a 0.90 superblock
#define MD_SB_DISKS 27
#define MD_SB_GENERIC_WORDS 32

// Descriptor state bits (0.90).
#define MD_DISK_FAULTY 0
#define MD_DISK_ACTIVE 1
#define MD_DISK_SYNC 2
#define MD_DISK_REMOVED 3
#define MD_DISK_WRITEMOSTLY 9

// Array state bits (0.90).
#define MD_SB_CLEAN 0
#define MD_SB_BITMAP_PRESENT 8

struct mdp_disk {
	u32 number;
	u32 major;
	u32 minor;
	u32 raid_disk;
	u32 state;
	u32 reserved[27];
};
static_assert(sizeof(mdp_disk) == 128);

struct mdp_super {
	u32 md_magic;		// 0x000
	u32 major_version;
	u32 minor_version;
	u32 patch_version;
	u32 gvalid_words;	// 0x010
	u32 set_uuid0;
	u32 ctime;
	u32 level;
	u32 size;		// 0x020, KiB per member
	u32 nr_disks;
	u32 raid_disks;
	u32 md_minor;
	u32 not_persistent;	// 0x030
	u32 set_uuid1;
	u32 set_uuid2;
	u32 set_uuid3;
	u32 gstate_creserved[16]; // 0x040
	u32 utime;		// 0x080
	u32 state;
	u32 active_disks;
	u32 working_disks;
	u32 failed_disks;	// 0x090
	u32 spare_disks;
	u32 sb_csum;
	u32 events_lo;
	u32 events_hi;		// 0x0a0
	u32 cp_events_lo;
	u32 cp_events_hi;
	u32 recovery_cp;
	u64 reshape_position;	// 0x0b0
	u32 new_level;
	u32 delta_disks;
	u32 new_layout;		// 0x0c0
	u32 new_chunk;
	u32 gstate_sreserved[14];
	u32 layout;		// 0x100
	u32 chunk_size;
	u32 pstate_reserved[62];
	mdp_disk disks[MD_SB_DISKS]; // 0x200
	mdp_disk this_disk;	// 0xf80
};
static_assert(sizeof(mdp_super) == MD_SB_BYTES);
static_assert(offsetof(mdp_super, utime) == 0x80);
static_assert(offsetof(mdp_super, sb_csum) == 0x98);
static_assert(offsetof(mdp_super, reshape_position) == 0xb0);
static_assert(offsetof(mdp_super, layout) == 0x100);
static_assert(offsetof(mdp_super, disks) == 0x200);
static_assert(offsetof(mdp_super, this_disk) == 0xf80);

// Version 1 feature bits.
#define MD_FEATURE_BITMAP_OFFSET 1
#define MD_FEATURE_RECOVERY_OFFSET 2
#define MD_FEATURE_RESHAPE_ACTIVE 4
#define MD_FEATURE_ALL 7
#define MD_SB1_MAX_DEV 1920
#define MD_DISK_ROLE_SPARE 0xffff
#define MD_DISK_ROLE_FAULTY 0xfffe
#define MD_SB1_WRITEMOSTLY 1

struct mdp_superblock_1 {
	u32 magic;		// 0x00
	u32 major_version;
	u32 feature_map;
	u32 pad0;
	u8 set_uuid[16];	// 0x10
	char set_name[32];	// 0x20
	u64 ctime;		// 0x40
	u32 level;
	u32 layout;
	u64 size;		// 0x50
	u32 chunksize;
	u32 raid_disks;
	s32 bitmap_offset;	// 0x60
	u32 new_level;
	u64 reshape_position;
	u32 delta_disks;	// 0x70
	u32 new_layout;
	u32 new_chunk;
	u32 pad1;
	u64 data_offset;	// 0x80
	u64 data_size;
	u64 super_offset;	// 0x90
	u64 recovery_offset;
	u32 dev_number;		// 0xa0
	u32 cnt_corrected_read;
	u8 device_uuid[16];
	u8 devflags;		// 0xb8
	u8 pad2[7];
	u64 utime;		// 0xc0
	u64 events;
	u64 resync_offset;	// 0xd0
	u32 sb_csum;
	u32 max_dev;
	u8 pad3[32];		// 0xe0
	u16 dev_roles[];	// 0x100
};
static_assert(sizeof(mdp_superblock_1) == 256);
static_assert(offsetof(mdp_superblock_1, bitmap_offset) == 0x60);
static_assert(offsetof(mdp_superblock_1, data_offset) == 0x80);
static_assert(offsetof(mdp_superblock_1, dev_number) == 0xa0);
static_assert(offsetof(mdp_superblock_1, devflags) == 0xb8);
static_assert(offsetof(mdp_superblock_1, utime) == 0xc0);
static_assert(offsetof(mdp_superblock_1, sb_csum) == 0xd8);
static_assert(offsetof(mdp_superblock_1, max_dev) == 0xdc);

// Write-intent bitmap superblock, at the start of the bitmap area.
#define BITMAP_MAGIC 0x6d746962U
#define BITMAP_MAJOR_LO 3
#define BITMAP_MAJOR_HI 4
#define BITMAP_SB_BYTES 256
#define BITMAP_STALE 0x2
#define BITMAP_WRITE_ERROR 0x4
#define BITMAP_HOSTENDIAN 0x8000
#define COUNTER_MAX 16383

struct bitmap_super {
	u32 magic;
	u32 version;
	u8 uuid[16];
	u64 events;
	u64 events_cleared;
	u64 sync_size;
	u32 state;
	u32 chunksize;
	u32 daemon_sleep;
	u32 write_behind;
	u8 pad[256 - 64];
};
static_assert(sizeof(bitmap_super) == BITMAP_SB_BYTES);
static_assert(offsetof(bitmap_super, events) == 0x18);
static_assert(offsetof(bitmap_super, sync_size) == 0x28);
static_assert(offsetof(bitmap_super, state) == 0x30);
static_assert(offsetof(bitmap_super, write_behind) == 0x3c);
