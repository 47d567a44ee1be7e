#pragma once
// The boot parameter block that the loader hands over: the published x86
// boot protocol layout, 8192 bytes on this platform, with the
// board-information address in its last 8 bytes.
#include "vorix/types.h"
#include "vorix/compiler.h"

#define E820MAX 128
#define BOOT_PARAMS_SIZE 8192
#define COMMAND_LINE_SIZE 2048
#define SETUP_E820_EXT 1

struct __attribute__((packed)) e820entry {
	u64 addr;
	u64 size;
	u32 type;
};
static_assert(sizeof(e820entry) == 20);

struct __attribute__((packed)) screen_info {
	u8 orig_x;		/* 0x00 */
	u8 orig_y;		/* 0x01 */
	u16 ext_mem_k;		/* 0x02 */
	u16 orig_video_page;	/* 0x04 */
	u8 orig_video_mode;	/* 0x06 */
	u8 orig_video_cols;	/* 0x07 */
	u8 flags;		/* 0x08 */
	u8 unused2;		/* 0x09 */
	u16 orig_video_ega_bx;	/* 0x0a */
	u16 unused3;		/* 0x0c */
	u8 orig_video_lines;	/* 0x0e */
	u8 orig_video_isVGA;	/* 0x0f */
	u16 orig_video_points;	/* 0x10 */
	u8 rest[0x40 - 0x12];
};
static_assert(sizeof(screen_info) == 0x40);

struct __attribute__((packed)) setup_header {
	u8 setup_sects;		/* 0x1f1 */
	u16 root_flags;		/* 0x1f2 */
	u32 syssize;		/* 0x1f4 */
	u16 ram_size;		/* 0x1f8 */
	u16 vid_mode;		/* 0x1fa */
	u16 root_dev;		/* 0x1fc */
	u16 boot_flag;		/* 0x1fe */
	u16 jump;		/* 0x200 */
	u32 header;		/* 0x202 */
	u16 version;		/* 0x206 */
	u32 realmode_swtch;	/* 0x208 */
	u16 start_sys;		/* 0x20c */
	u16 kernel_version;	/* 0x20e */
	u8 type_of_loader;	/* 0x210 */
	u8 loadflags;		/* 0x211 */
	u16 setup_move_size;	/* 0x212 */
	u32 code32_start;	/* 0x214 */
	u32 ramdisk_image;	/* 0x218 */
	u32 ramdisk_size;	/* 0x21c */
	u32 bootsect_kludge;	/* 0x220 */
	u16 heap_end_ptr;	/* 0x224 */
	u8 ext_loader_ver;	/* 0x226 */
	u8 ext_loader_type;	/* 0x227 */
	u32 cmd_line_ptr;	/* 0x228 */
	u32 initrd_addr_max;	/* 0x22c */
	u32 kernel_alignment;	/* 0x230 */
	u8 relocatable_kernel;	/* 0x234 */
	u8 _pad2[3];		/* 0x235 */
	u32 cmdline_size;	/* 0x238 */
	u32 hardware_subarch;	/* 0x23c */
	u64 hardware_subarch_data; /* 0x240 */
	u32 payload_offset;	/* 0x248 */
	u32 payload_length;	/* 0x24c */
	u64 setup_data;		/* 0x250 */
};

struct __attribute__((packed)) boot_params {
	struct screen_info screen_info;	/* 0x000 */
	u8 apm_bios_info[0x14];		/* 0x040 */
	u8 _pad2[4];			/* 0x054 */
	u64 tboot_addr;			/* 0x058 */
	u8 ist_info[0x10];		/* 0x060 */
	u8 _pad3[16];			/* 0x070 */
	u8 hd0_info[16];		/* 0x080 */
	u8 hd1_info[16];		/* 0x090 */
	u8 sys_desc_table[0x10];	/* 0x0a0 */
	u8 _pad4[144];			/* 0x0b0 */
	u8 edid_info[0x80];		/* 0x140 */
	u8 efi_info[0x20];		/* 0x1c0 */
	u32 alt_mem_k;			/* 0x1e0 */
	u32 scratch;			/* 0x1e4 */
	u8 e820_entries;		/* 0x1e8 */
	u8 eddbuf_entries;		/* 0x1e9 */
	u8 edd_mbr_sig_buf_entries;	/* 0x1ea */
	u8 _pad6[6];			/* 0x1eb */
	struct setup_header hdr;	/* 0x1f1 */
	u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
	u32 edd_mbr_sig_buffer[16];	/* 0x290 */
	struct e820entry e820_map[E820MAX];	/* 0x2d0 */
	u8 _pad8[48];			/* 0xcd0 */
	u8 eddbuf[0x1ec];		/* 0xd00 */
	u8 _pad9[276];			/* 0xeec */
	u8 _pad10[BOOT_PARAMS_SIZE - 0x1000 - 8];
	u64 bdinfo_addr;		/* 0x1ff8 */
};
static_assert(sizeof(boot_params) == BOOT_PARAMS_SIZE);
static_assert(__builtin_offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_params, e820_map) == 0x2d0);
static_assert(__builtin_offsetof(boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(boot_params, hdr.version) == 0x206);
static_assert(__builtin_offsetof(boot_params, hdr.type_of_loader) == 0x210);
static_assert(__builtin_offsetof(boot_params, hdr.ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(boot_params, hdr.setup_data) == 0x250);
static_assert(__builtin_offsetof(boot_params, bdinfo_addr) == 0x1ff8);

struct __attribute__((packed)) setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
};

extern "C" boot_params boot_params;
