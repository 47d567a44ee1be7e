/*
 * Fixes the numbers and record layouts with which user programs query, assemble, run and stop an
 * array through ioctl. Both sides compile these same definitions, so changing a value or a field
 * breaks programs already built.
 */
#pragma once
// The md control interface shared by the kernel and user programs: the
// ioctl commands on an array's block device and their records.
#include "vorix/types.h"

#ifndef __cplusplus
// C11 spells the check _Static_assert and requires the message, so every use passes one.
#define md_abi_assert _Static_assert
#else
#define md_abi_assert static_assert
#endif

#define RAID_VERSION 0x800c0910U
// Bits 16 to 29 hold the argument's size: 0x0048 here is 72, the size asserted for
// mdu_array_info_t, so growing a record changes its command.
#define GET_ARRAY_INFO 0x80480911U
#define GET_DISK_INFO 0x80140912U
#define PRINT_RAID_DEBUG 0x913U
#define RAID_AUTORUN 0x914U
// The size bits hold 0x1000, matching the 4096-byte path buffer.
#define GET_BITMAP_FILE 0x90000915U
#define MD_BITMAP_FILE_PATH 4096 /* GET_BITMAP_FILE: the path buffer */
#define ADD_NEW_DISK 0x40140921U
#define HOT_REMOVE_DISK 0x922U
#define SET_ARRAY_INFO 0x40480923U
#define HOT_ADD_DISK 0x928U
#define SET_DISK_FAULTY 0x929U
#define SET_BITMAP_FILE 0x4004092bU
#define RUN_ARRAY 0x400c0930U
#define STOP_ARRAY 0x932U
#define STOP_ARRAY_RO 0x933U
#define RESTART_ARRAY_RW 0x934U

typedef struct mdu_version_t {
	int major;
	int minor;
	int patchlevel;
} mdu_version_t;
md_abi_assert(sizeof(mdu_version_t) == 12, "mdu_version_t");

typedef struct mdu_array_info_t {
	int major_version;
	int minor_version;
	int patch_version;
	int ctime;
	int level;
	int size;
	int nr_disks;
	int raid_disks;
	int md_minor;
	int not_persistent;
	int utime;
	int state;
	int active_disks;
	int working_disks;
	int failed_disks;
	int spare_disks;
	int layout;
	int chunk_size;
} mdu_array_info_t;
md_abi_assert(sizeof(mdu_array_info_t) == 72, "mdu_array_info_t");

typedef struct mdu_disk_info_t {
	int number;
	int major;
	int minor;
	int raid_disk;
	int state;
} mdu_disk_info_t;
md_abi_assert(sizeof(mdu_disk_info_t) == 20, "mdu_disk_info_t");

typedef struct mdu_param_t {
	int personality;
	int chunk_size;
	int max_fault;
} mdu_param_t;
md_abi_assert(sizeof(mdu_param_t) == 12, "mdu_param_t");
