/*
 * Describes the volume's structures as packed structs to lay over raw buffers, with helpers that
 * split MFT references and find an index entry's child. The boot sector gives the place of the
 * MFT; a record's attrs_offset leads to its first ATTR_RECORD, and each attribute's length leads
 * to the next. An index starts in an INDEX_ROOT and grows into INDEX_BLOCKs, both of which reach
 * their entries through an INDEX_HEADER. Offsets and lengths are used as read from disk, so bounds
 * are up to the code that follows them.
 */
#pragma once
// The NTFS on-disk layout. Every integer on disk is little-endian, the
// order of the only processor this runs on, so the fields are plain
// integers; the offsets are checked below against the format.
#include "vorix/types.h"
#include "vorix/compiler.h"

#define NTFS_BLOCK_SIZE 512
#define NTFS_BLOCK_SIZE_BITS 9
#define NTFS_SB_MAGIC 0x5346544e
#define NTFS_MAX_NAME_LEN 255
#define NTFS_OEM_ID 0x202020205346544eULL

typedef u16 ntfschar;
typedef s64 VCN;
// Signed, so that negative values can mark runs without clusters, as LCN_HOLE does in runlists.
typedef s64 LCN;
typedef s64 LSN;
typedef u64 MFT_REF;
typedef u64 sle64_time;

// Record kinds, as the first four bytes read little-endian.
enum : u32 {
	magic_FILE = 0x454c4946,
	magic_INDX = 0x58444e49,
	magic_RSTR = 0x52545352,
	magic_RCRD = 0x44524352,
	magic_CHKD = 0x444b4843,
	magic_HOLE = 0x454c4f48,
	magic_BAAD = 0x44414142,
};

// System files by MFT record number.
enum : unsigned long {
	FILE_MFT = 0,
	FILE_MFTMirr = 1,
	FILE_LogFile = 2,
	FILE_Volume = 3,
	FILE_AttrDef = 4,
	FILE_root = 5,
	FILE_Bitmap = 6,
	FILE_Boot = 7,
	FILE_BadClus = 8,
	FILE_Secure = 9,
	FILE_UpCase = 10,
	FILE_Extend = 11,
	FILE_first_user = 24,
};

// Packing matters here: the block starts at the odd offset 0x0b, and its 25 bytes plus the 4
// unused ones put number_of_sectors at 0x28.
struct __attribute__((packed)) BIOS_PARAMETER_BLOCK {
	u16 bytes_per_sector;
	u8 sectors_per_cluster;
	u16 reserved_sectors;
	u8 fats;
	u16 root_entries;
	u16 sectors;
	u8 media_type;
	u16 sectors_per_fat;
	u16 sectors_per_track;
	u16 heads;
	u32 hidden_sectors;
	u32 large_sectors;
};

struct __attribute__((packed)) NTFS_BOOT_SECTOR {
	u8 jump[3];
	u64 oem_id;
	BIOS_PARAMETER_BLOCK bpb;
	u8 unused[4];
	s64 number_of_sectors;
	s64 mft_lcn;
	s64 mftmirr_lcn;
	// A positive value counts clusters; a negative one is a power of two in bytes, so -10 means
	// 1024. clusters_per_index_record works the same way.
	s8 clusters_per_mft_record;
	u8 reserved0[3];
	s8 clusters_per_index_record;
	u8 reserved1[3];
	u64 volume_serial_number;
	u32 checksum;
	u8 bootstrap[426];
	u16 end_of_sector_marker;
};
typedef NTFS_BOOT_SECTOR ntfs_boot_sector;
static_assert(sizeof(NTFS_BOOT_SECTOR) == 512);
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, bpb) == 0x0b);
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, number_of_sectors) == 0x28);
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, clusters_per_index_record) == 0x44);
static_assert(__builtin_offsetof(NTFS_BOOT_SECTOR, checksum) == 0x50);

// The common start of MFT_RECORD and INDEX_BLOCK. On disk the last two bytes of every 512-byte
// block hold the update sequence number, and the array at usa_ofs keeps the bytes they replaced.
// usa_count includes the number itself: 3 for a 1024-byte record.
struct __attribute__((packed)) NTFS_RECORD {
	u32 magic;
	u16 usa_ofs;
	u16 usa_count;
};
typedef NTFS_RECORD ntfs_record;

enum : u16 {
	MFT_RECORD_IN_USE = 0x0001,
	MFT_RECORD_IS_DIRECTORY = 0x0002,
};

struct __attribute__((packed)) MFT_RECORD {
	u32 magic;
	u16 usa_ofs;
	u16 usa_count;
	LSN lsn;
	u16 sequence_number;
	u16 link_count;
	u16 attrs_offset;
	u16 flags;
	u32 bytes_in_use;
	u32 bytes_allocated;
	MFT_REF base_mft_record;
	u16 next_attr_instance;
	// The short header lacks this field and the next, so their bytes can belong to whatever
	// follows it, such as the update sequence array.
	u16 reserved;
	u32 mft_record_number;
};
typedef MFT_RECORD mft_record;
static_assert(sizeof(MFT_RECORD) == 0x30);
static_assert(__builtin_offsetof(MFT_RECORD, next_attr_instance) == 0x28);
// The header before version 3.1 ends where the reserved field starts.
#define MFT_RECORD_OLD_SIZE 0x2a

// Attributes in a record are sorted by ascending type. AT_END takes the place of a further
// attribute, so test the type before reading length or anything after it.
enum : u32 {
	AT_UNUSED = 0,
	AT_STANDARD_INFORMATION = 0x10,
	AT_ATTRIBUTE_LIST = 0x20,
	AT_FILE_NAME = 0x30,
	AT_OBJECT_ID = 0x40,
	AT_SECURITY_DESCRIPTOR = 0x50,
	AT_VOLUME_NAME = 0x60,
	AT_VOLUME_INFORMATION = 0x70,
	AT_DATA = 0x80,
	AT_INDEX_ROOT = 0x90,
	AT_INDEX_ALLOCATION = 0xa0,
	AT_BITMAP = 0xb0,
	AT_REPARSE_POINT = 0xc0,
	AT_EA_INFORMATION = 0xd0,
	AT_EA = 0xe0,
	AT_END = 0xffffffff,
};
typedef u32 ATTR_TYPE;

enum : u16 {
	ATTR_COMPRESSION_MASK = 0x00ff,
	ATTR_IS_COMPRESSED = 0x0001,
	ATTR_IS_ENCRYPTED = 0x4000,
	ATTR_IS_SPARSE = 0x8000,
};
enum : u8 { RESIDENT_ATTR_IS_INDEXED = 0x01 };

struct __attribute__((packed)) ATTR_RECORD {
	ATTR_TYPE type;
	u32 length;
	u8 non_resident;
	u8 name_length;
	u16 name_offset;
	u16 flags;
	u16 instance;
	// non_resident selects the arm. The resident one ends at 0x18, so a valid resident record can
	// be shorter than sizeof(ATTR_RECORD).
	union __attribute__((packed)) {
		struct __attribute__((packed)) {
			u32 value_length;
			u16 value_offset;
			u8 flags;
			s8 reserved;
		} resident;
		struct __attribute__((packed)) {
			VCN lowest_vcn;
			// Inclusive: an extent of 8 clusters starting at VCN 0 has 7 here.
			VCN highest_vcn;
			u16 mapping_pairs_offset;
			u8 compression_unit;
			u8 reserved[5];
			s64 allocated_size;
			s64 data_size;
			s64 initialized_size;
			// Present only in compressed or sparse attributes; otherwise the header ends at 0x40,
			// and the name or the mapping pairs may start here.
			s64 compressed_size;
		} non_resident;
	} data;
};
typedef ATTR_RECORD attr_record;
static_assert(sizeof(ATTR_RECORD) == 0x48);
static_assert(__builtin_offsetof(ATTR_RECORD, data.resident.value_offset) == 0x14);
static_assert(__builtin_offsetof(ATTR_RECORD, data.non_resident.mapping_pairs_offset) == 0x20);
static_assert(__builtin_offsetof(ATTR_RECORD, data.non_resident.allocated_size) == 0x28);
static_assert(__builtin_offsetof(ATTR_RECORD, data.non_resident.compressed_size) == 0x40);

struct __attribute__((packed)) STANDARD_INFORMATION {
	sle64_time creation_time;
	sle64_time last_data_change_time;
	sle64_time last_mft_change_time;
	sle64_time last_access_time;
	u32 file_attributes;
};

enum : u8 {
	FILE_NAME_POSIX = 0,
	FILE_NAME_WIN32 = 1,
	FILE_NAME_DOS = 2,
	FILE_NAME_WIN32_AND_DOS = 3,
};

struct __attribute__((packed)) FILE_NAME_ATTR {
	MFT_REF parent_directory;
	sle64_time creation_time;
	sle64_time last_data_change_time;
	sle64_time last_mft_change_time;
	sle64_time last_access_time;
	s64 allocated_size;
	s64 data_size;
	u32 file_attributes;
	u32 reserved;
	u8 file_name_length;
	u8 file_name_type;
	// file_name_length counts characters, not bytes: a 5-character name makes the attribute value
	// 0x42 + 10 = 76 bytes long.
	ntfschar file_name[0];
};
typedef FILE_NAME_ATTR file_name_attr;
static_assert(__builtin_offsetof(FILE_NAME_ATTR, file_name_length) == 0x40);
static_assert(__builtin_offsetof(FILE_NAME_ATTR, file_name) == 0x42);

enum : u16 {
	VOLUME_IS_DIRTY = 0x0001,
	VOLUME_RESIZE_LOG_FILE = 0x0002,
	VOLUME_UPGRADE_ON_MOUNT = 0x0004,
	VOLUME_MOUNTED_ON_NT4 = 0x0008,
	VOLUME_DELETE_USN_UNDERWAY = 0x0010,
	VOLUME_REPAIR_OBJECT_ID = 0x0020,
	VOLUME_CHKDSK_UNDERWAY = 0x4000,
	VOLUME_MODIFIED_BY_CHKDSK = 0x8000,
	// The union of every flag above except VOLUME_MOUNTED_ON_NT4 and VOLUME_DELETE_USN_UNDERWAY.
	VOLUME_MUST_MOUNT_RO_MASK = 0xc027,
};

struct __attribute__((packed)) VOLUME_INFORMATION {
	u64 reserved;
	u8 major_ver;
	u8 minor_ver;
	u16 flags;
};
static_assert(sizeof(VOLUME_INFORMATION) == 12);

// Says which MFT record holds an attribute extent: mft_reference names the record and instance the
// attribute within it. An attribute split over several records has one entry per extent, told
// apart by lowest_vcn.
struct __attribute__((packed)) ATTR_LIST_ENTRY {
	ATTR_TYPE type;
	u16 length;
	u8 name_length;
	u8 name_offset;
	VCN lowest_vcn;
	MFT_REF mft_reference;
	u16 instance;
	ntfschar name[0];
};
typedef ATTR_LIST_ENTRY attr_list_entry;
static_assert(__builtin_offsetof(ATTR_LIST_ENTRY, instance) == 0x18);
static_assert(__builtin_offsetof(ATTR_LIST_ENTRY, name) == 0x1a);

enum : u8 {
	// The first pair is for the header in an INDEX_ROOT, the second for the one in an INDEX_BLOCK;
	// in both, 1 means that there are child nodes.
	SMALL_INDEX = 0,
	LARGE_INDEX = 1,
	LEAF_NODE = 0,
	INDEX_NODE = 1,
};

struct __attribute__((packed)) INDEX_HEADER {
	// Offsets and lengths count from this header, not from the enclosing structure: in an
	// INDEX_BLOCK, where the header sits at 0x18, an entries_offset of 0x28 means byte 0x40 of the
	// block.
	u32 entries_offset;
	u32 index_length;
	u32 allocated_size;
	u8 flags;
	u8 reserved[3];
};
typedef INDEX_HEADER index_header;

enum : u32 {
	COLLATION_BINARY = 0x00,
	COLLATION_FILE_NAME = 0x01,
	COLLATION_UNICODE_STRING = 0x02,
	COLLATION_NTOFS_ULONG = 0x10,
	COLLATION_NTOFS_SID = 0x11,
	COLLATION_NTOFS_SECURITY_HASH = 0x12,
	COLLATION_NTOFS_ULONGS = 0x13,
};
typedef u32 COLLATION_RULE;

struct __attribute__((packed)) INDEX_ROOT {
	ATTR_TYPE type;
	COLLATION_RULE collation_rule;
	u32 index_block_size;
	u8 clusters_per_index_block;
	u8 reserved[3];
	INDEX_HEADER index;
};
typedef INDEX_ROOT index_root;
static_assert(sizeof(INDEX_ROOT) == 0x20);

struct __attribute__((packed)) INDEX_BLOCK {
	u32 magic;
	u16 usa_ofs;
	u16 usa_count;
	LSN lsn;
	VCN index_block_vcn;
	INDEX_HEADER index;
};
typedef INDEX_BLOCK index_block;
static_assert(sizeof(INDEX_BLOCK) == 0x28);

enum : u16 {
	INDEX_ENTRY_NODE = 0x01,
	INDEX_ENTRY_END = 0x02,
};

struct __attribute__((packed)) INDEX_ENTRY_HEADER {
	union __attribute__((packed)) {
		MFT_REF indexed_file;
		struct __attribute__((packed)) {
			u16 data_offset;
			u16 data_length;
			u32 reservedV;
		} vi;
	} data;
	u16 length;
	u16 key_length;
	u16 flags;
	u16 reserved;
};
static_assert(sizeof(INDEX_ENTRY_HEADER) == 16);
typedef INDEX_ENTRY_HEADER INDEX_ENTRY;
typedef INDEX_ENTRY index_entry;

// The sub-node VCN sits in the entry's last eight bytes.
static inline VCN *ntfs_ie_subnode_vcn(INDEX_ENTRY *ie)
{
	// Valid only for an entry with INDEX_ENTRY_NODE set, whose length then includes the VCN: a
	// length of 0x58 puts it at 0x50.
	return (VCN *)((u8 *)ie + ie->length - sizeof(VCN));
}

enum : u32 { ATTR_DEF_RESIDENT = 0x40 };

struct __attribute__((packed)) ATTR_DEF {
	ntfschar name[0x40];
	ATTR_TYPE type;
	u32 display_rule;
	COLLATION_RULE collation_rule;
	u32 flags;
	s64 min_size;
	s64 max_size;
};
typedef ATTR_DEF attr_def;
static_assert(sizeof(ATTR_DEF) == 160);

#define MFT_REF_MASK 0x0000ffffffffffffULL
static inline unsigned long MREF(MFT_REF r) { return (unsigned long)(r & MFT_REF_MASK); }
static inline u16 MSEQNO(MFT_REF r) { return (u16)(r >> 48); }
// The cast must come before the shift, as a u16 would be promoted only to int; the mask keeps high
// bits of no out of the sequence number. Record 5 with sequence 2 gives 0x0002000000000005.
static inline MFT_REF MK_MREF(unsigned long no, u16 seq) { return ((MFT_REF)seq << 48) | (no & MFT_REF_MASK); }

// The 100 ns intervals from 1601 to 1970.
#define NTFS_TIME_OFFSET 116444736000000000LL
