#pragma once
// The boot parameter block as the loader fills it: the x86 boot protocol
// layout, 8192 bytes on this platform, with the board-information address
// in its last 8 bytes. Only the fields the loader writes are named; the
// offsets are checked below so the block matches what the kernel reads.
#include "loader.h"

#define BOOT_BLOCK_SIZE 8192
#define BOOT_CMDLINE_SIZE 2048
#define BOOT_E820_MAX 128

#define E820_RAM 1
#define E820_RESERVED 2
#define E820_UNUSABLE 5

#define BOOT_PROTOCOL_VERSION 0x206	/* <= 0x208: no set-up data chain */
#define BOOT_LOADER_TYPE 0xff		/* "undefined" loader identifier */
#define BOOT_HDR_MAGIC 0x53726448	/* "HdrS" */

struct __attribute__((packed)) boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
};
static_assert(sizeof(boot_e820_entry) == 20);

struct __attribute__((packed)) boot_block {
	u8 orig_x;			/* 0x000 cursor column */
	u8 orig_y;			/* 0x001 cursor row */
	u16 ext_mem_k;			/* 0x002 */
	u16 orig_video_page;		/* 0x004 */
	u8 orig_video_mode;		/* 0x006 */
	u8 orig_video_cols;		/* 0x007 */
	u8 _pad0[0x0e - 0x08];
	u8 orig_video_lines;		/* 0x00e */
	u8 orig_video_isVGA;		/* 0x00f */
	u16 orig_video_points;		/* 0x010 */
	u8 _pad1[0x1e0 - 0x012];
	u32 alt_mem_k;			/* 0x1e0 */
	u32 scratch;			/* 0x1e4 */
	u8 e820_entries;		/* 0x1e8 */
	u8 _pad2[0x1f2 - 0x1e9];
	u16 root_flags;			/* 0x1f2 */
	u8 _pad3[0x1fa - 0x1f4];
	u16 vid_mode;			/* 0x1fa */
	u16 root_dev;			/* 0x1fc */
	u16 boot_flag;			/* 0x1fe */
	u16 jump;			/* 0x200 */
	u32 header;			/* 0x202 */
	u16 version;			/* 0x206 */
	u8 _pad4[0x210 - 0x208];
	u8 type_of_loader;		/* 0x210 */
	u8 loadflags;			/* 0x211 */
	u8 _pad5[0x218 - 0x212];
	u32 ramdisk_image;		/* 0x218 */
	u32 ramdisk_size;		/* 0x21c */
	u8 _pad6[0x228 - 0x220];
	u32 cmd_line_ptr;		/* 0x228 */
	u8 _pad7[0x238 - 0x22c];
	u32 cmdline_size;		/* 0x238 */
	u8 _pad8[0x250 - 0x23c];
	u64 setup_data;			/* 0x250 */
	u8 _pad9[0x2d0 - 0x258];
	boot_e820_entry e820_map[BOOT_E820_MAX];	/* 0x2d0 */
	u8 _pad10[0x1ff8 - 0xcd0];
	u64 bdinfo_addr;		/* 0x1ff8 */
};
static_assert(sizeof(boot_block) == BOOT_BLOCK_SIZE);
static_assert(__builtin_offsetof(boot_block, orig_y) == 0x001);
static_assert(__builtin_offsetof(boot_block, ext_mem_k) == 0x002);
static_assert(__builtin_offsetof(boot_block, orig_video_cols) == 0x007);
static_assert(__builtin_offsetof(boot_block, orig_video_lines) == 0x00e);
static_assert(__builtin_offsetof(boot_block, orig_video_isVGA) == 0x00f);
static_assert(__builtin_offsetof(boot_block, alt_mem_k) == 0x1e0);
static_assert(__builtin_offsetof(boot_block, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_block, root_flags) == 0x1f2);
static_assert(__builtin_offsetof(boot_block, vid_mode) == 0x1fa);
static_assert(__builtin_offsetof(boot_block, header) == 0x202);
static_assert(__builtin_offsetof(boot_block, version) == 0x206);
static_assert(__builtin_offsetof(boot_block, type_of_loader) == 0x210);
static_assert(__builtin_offsetof(boot_block, ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(boot_block, ramdisk_size) == 0x21c);
static_assert(__builtin_offsetof(boot_block, cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(boot_block, cmdline_size) == 0x238);
static_assert(__builtin_offsetof(boot_block, setup_data) == 0x250);
static_assert(__builtin_offsetof(boot_block, e820_map) == 0x2d0);
static_assert(__builtin_offsetof(boot_block, bdinfo_addr) == 0x1ff8);
