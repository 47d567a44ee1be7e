#pragma once
// What user space sees of ext2 and ext3: the inode-flag, version and
// reservation-window ioctls and the flag bits they carry.

#define EXT2_IOC_GETFLAGS 0x80086601
#define EXT2_IOC_SETFLAGS 0x40086602
#define EXT2_IOC_GETVERSION 0x80087601
#define EXT2_IOC_SETVERSION 0x40087602
#define EXT2_IOC_GETRSVSZ 0x80086605
#define EXT2_IOC_SETRSVSZ 0x40086606
#define EXT2_IOC32_GETFLAGS 0x80046601
#define EXT2_IOC32_SETFLAGS 0x40046602
#define EXT2_IOC32_GETVERSION 0x80047601
#define EXT2_IOC32_SETVERSION 0x40047602

// Flag bits: no change to the data or the names, and data only appended.
#define EXT2_IMMUTABLE_FL 0x00000010
#define EXT2_APPEND_FL 0x00000020
#define EXT2_FL_USER_VISIBLE 0x0003DFFF
#define EXT2_FL_USER_MODIFIABLE 0x000380FF
#define EXT2_MAX_RESERVE_BLOCKS 1027

// ext3's requests: the same flag, version and window numbers, and online
// growth of the volume.
#define EXT3_IOC_GETFLAGS 0x80086601
#define EXT3_IOC_SETFLAGS 0x40086602
#define EXT3_IOC_GETVERSION 0x80086603
#define EXT3_IOC_SETVERSION 0x40086604
#define EXT3_IOC_GETRSVSZ 0x80086605
#define EXT3_IOC_SETRSVSZ 0x40086606
#define EXT3_IOC_GROUP_EXTEND 0x40086607
#define EXT3_IOC_GROUP_ADD 0x40186608
#define EXT3_IOC_GETVERSION_OLD 0x80087601
#define EXT3_IOC_SETVERSION_OLD 0x40087602
#define EXT3_IOC32_GETFLAGS 0x80046601
#define EXT3_IOC32_SETFLAGS 0x40046602
#define EXT3_IOC32_GETVERSION 0x80046603
#define EXT3_IOC32_SETVERSION 0x40046604
#define EXT3_IOC32_GETRSVSZ 0x80046605
#define EXT3_IOC32_SETRSVSZ 0x40046606
#define EXT3_IOC32_GROUP_EXTEND 0x40046607
#define EXT3_IOC32_GETVERSION_OLD 0x80047601
#define EXT3_IOC32_SETVERSION_OLD 0x40047602

// The group EXT3_IOC_GROUP_ADD appends, as user space lays it out.
struct ext3_new_group_input {
	unsigned int group;
	unsigned int block_bitmap;
	unsigned int inode_bitmap;
	unsigned int inode_table;
	unsigned int blocks_count;
	unsigned short reserved_blocks;
	unsigned short unused;
};
#ifdef __cplusplus
static_assert(sizeof(ext3_new_group_input) == 24, "the GROUP_ADD request is 24 bytes");
#else
_Static_assert(sizeof(struct ext3_new_group_input) == 24, "the GROUP_ADD request is 24 bytes");
#endif
