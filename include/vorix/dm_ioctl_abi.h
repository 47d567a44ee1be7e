/*
 * Fixes the byte layout of every record and request code exchanged with the control device. A
 * request starts with the 312-byte dm_ioctl header, whose data_size and data_start describe the
 * buffer around it, and the other structs are payload records. Records link through 32-bit numbers
 * rather than pointers, so the layout does not depend on the pointer size of either side. The
 * command enum feeds the request codes, and the assertions at the end pin sizes and offsets.
 */
#pragma once
// The device-mapper control device's wire records, shared by the kernel
// and the guest test programs. Little-endian; offsets are fixed.
#ifdef __KERNEL__
#include "vorix/types.h"
typedef u32 dm_u32;
typedef u64 dm_u64;
typedef s32 dm_s32;
#else
#include <stdint.h>
typedef uint32_t dm_u32;
typedef uint64_t dm_u64;
typedef int32_t dm_s32;
#endif

#define DM_VERSION_MAJOR 4
#define DM_VERSION_MINOR 17
#define DM_VERSION_PATCHLEVEL 0
#define DM_VERSION_EXTRA "-ioctl (2010-03-05)"

#define DM_NAME_LEN 128
#define DM_UUID_LEN 129
#define DM_MAX_TYPE_NAME 16

struct dm_ioctl {
	dm_u32 version[3];
	dm_u32 data_size;
	dm_u32 data_start;
	dm_u32 target_count;
	dm_s32 open_count;
	dm_u32 flags;
	dm_u32 event_nr;
	// Ten 4-byte fields come before dev, which puts it at offset 40. Without this one a compiler
	// that aligns 64-bit fields to 4 bytes would place dev at 36.
	dm_u32 padding;
	dm_u64 dev;
	char name[DM_NAME_LEN];
	char uuid[DM_UUID_LEN];
	// Fills the header from 305 to 312 bytes, so no hidden tail padding is left to the compiler.
	char data[7];
};

struct dm_target_spec {
	dm_u64 sector_start;
	dm_u64 length;
	dm_s32 status;
	dm_u32 next;
	char target_type[DM_MAX_TYPE_NAME];
};

struct dm_target_deps {
	dm_u32 count;
	dm_u32 padding;
	dm_u64 dev[];
};

// The name starts at offset 12, but sizeof is 16 because dev forces 8-byte alignment. Compute
// record lengths from the offset of name: "ab" with its terminator ends at byte 15.
struct dm_name_list {
	dm_u64 dev;
	dm_u32 next;
	char name[];
};

struct dm_target_versions {
	dm_u32 next;
	dm_u32 version[3];
	char name[];
};

struct dm_target_msg {
	dm_u64 sector;
	char message[];
};

// The smallest buffer accepted: the header up to and including uuid.
#define DM_IOCTL_MIN_SIZE 305
// Where results begin: the header rounded up to 8 bytes.
#define DM_IOCTL_RESULT_OFFSET 312

// The position is the wire number. Inserting or reordering entries would renumber the commands
// after them and break existing programs; a new one belongs just before DM_NR_CMDS, which is 16
// now.
enum {
	DM_VERSION_CMD = 0,
	DM_REMOVE_ALL_CMD,
	DM_LIST_DEVICES_CMD,
	DM_DEV_CREATE_CMD,
	DM_DEV_REMOVE_CMD,
	DM_DEV_RENAME_CMD,
	DM_DEV_SUSPEND_CMD,
	DM_DEV_STATUS_CMD,
	DM_DEV_WAIT_CMD,
	DM_TABLE_LOAD_CMD,
	DM_TABLE_CLEAR_CMD,
	DM_TABLE_DEPS_CMD,
	DM_TABLE_STATUS_CMD,
	DM_LIST_VERSIONS_CMD,
	DM_TARGET_MSG_CMD,
	DM_DEV_SET_GEOMETRY_CMD,
	DM_NR_CMDS,
};

#define DM_IOCTL_TYPE 0xfd
// Read-write request codes over the 312-byte header; the kernel checks
// only the type and the number.
#define DM_IOCTL_CODE(nr) ((3u << 30) | ((dm_u32)sizeof(struct dm_ioctl) << 16) | (DM_IOCTL_TYPE << 8) | (nr))
// Worked through: 3 << 30 is 0xC0000000, size 312 (0x138) adds 0x01380000 and the type adds
// 0xFD00, so DM_VERSION is 0xC138FD00 and DM_TABLE_LOAD, number 9, is 0xC138FD09.
#define DM_VERSION DM_IOCTL_CODE(DM_VERSION_CMD)
#define DM_REMOVE_ALL DM_IOCTL_CODE(DM_REMOVE_ALL_CMD)
#define DM_LIST_DEVICES DM_IOCTL_CODE(DM_LIST_DEVICES_CMD)
#define DM_DEV_CREATE DM_IOCTL_CODE(DM_DEV_CREATE_CMD)
#define DM_DEV_REMOVE DM_IOCTL_CODE(DM_DEV_REMOVE_CMD)
#define DM_DEV_RENAME DM_IOCTL_CODE(DM_DEV_RENAME_CMD)
#define DM_DEV_SUSPEND DM_IOCTL_CODE(DM_DEV_SUSPEND_CMD)
#define DM_DEV_STATUS DM_IOCTL_CODE(DM_DEV_STATUS_CMD)
#define DM_DEV_WAIT DM_IOCTL_CODE(DM_DEV_WAIT_CMD)
#define DM_TABLE_LOAD DM_IOCTL_CODE(DM_TABLE_LOAD_CMD)
#define DM_TABLE_CLEAR DM_IOCTL_CODE(DM_TABLE_CLEAR_CMD)
#define DM_TABLE_DEPS DM_IOCTL_CODE(DM_TABLE_DEPS_CMD)
#define DM_TABLE_STATUS DM_IOCTL_CODE(DM_TABLE_STATUS_CMD)
#define DM_LIST_VERSIONS DM_IOCTL_CODE(DM_LIST_VERSIONS_CMD)
#define DM_TARGET_MSG DM_IOCTL_CODE(DM_TARGET_MSG_CMD)
#define DM_DEV_SET_GEOMETRY DM_IOCTL_CODE(DM_DEV_SET_GEOMETRY_CMD)

// Bits of dm_ioctl::flags.
#define DM_READONLY_FLAG (1u << 0)
// The bit numbers are wire values, so the gaps at 2, 7 and 9 cannot be closed up.
#define DM_SUSPEND_FLAG (1u << 1)
#define DM_PERSISTENT_DEV_FLAG (1u << 3)
#define DM_STATUS_TABLE_FLAG (1u << 4)
#define DM_ACTIVE_PRESENT_FLAG (1u << 5)
#define DM_INACTIVE_PRESENT_FLAG (1u << 6)
#define DM_BUFFER_FULL_FLAG (1u << 8)
#define DM_SKIP_LOCKFS_FLAG (1u << 10)
#define DM_NOFLUSH_FLAG (1u << 11)
#define DM_QUERY_INACTIVE_TABLE_FLAG (1u << 12)
#define DM_UEVENT_GENERATED_FLAG (1u << 13)

// dev: minor bits 0-7, major in 8-19, minor bits 8-19 in 20-31.
static inline dm_u64 dm_encode_dev(unsigned major, unsigned minor)
{
	// Major 253 (0xfd) and minor 300 (0x12c) give 0x2c | 0xfd00 | 0x100000 = 0x10fd2c. A major
	// above 12 bits or a minor above 20 bits is cut off silently.
	return (dm_u64)((minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & ~0xffu) << 12));
}
static inline unsigned dm_decode_major(dm_u64 dev) { return (unsigned)((dev & 0xfff00u) >> 8); }
// The shift by 12 also brings major bits down into bits 0-7; the 0xfff00 mask drops them. For
// 0x10fd2c it leaves 0x100, and with 0x2c the minor is 300 again.
static inline unsigned dm_decode_minor(dm_u64 dev) { return (unsigned)((dev & 0xffu) | ((dev >> 12) & 0xfff00u)); }

#ifdef __cplusplus
static_assert(sizeof(struct dm_ioctl) == 312);
static_assert(__builtin_offsetof(struct dm_ioctl, dev) == 40);
static_assert(__builtin_offsetof(struct dm_ioctl, name) == 48);
static_assert(__builtin_offsetof(struct dm_ioctl, uuid) == 176);
static_assert(__builtin_offsetof(struct dm_ioctl, data) == 305);
static_assert(sizeof(struct dm_target_spec) == 40);
static_assert(__builtin_offsetof(struct dm_name_list, name) == 12);
static_assert(__builtin_offsetof(struct dm_target_versions, name) == 16);
#endif
