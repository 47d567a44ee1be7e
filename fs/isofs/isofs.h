/*
 * Turns raw ISO 9660 bytes into numbers and holds the volume and inode state that the name, Rock
 * Ridge and inode code share. An inode is identified by the block and offset of its directory
 * record. A directory's pair is first normalized to its own extent, so that different records
 * naming it agree. The pair goes through isofs_iget to __isofs_iget, and the symlink reader later
 * uses the stored pair to read the record again.
 */
#pragma once
// ISO 9660 volumes (with High Sierra, Joliet, Rock Ridge and zisofs): the
// on-disc records and the in-memory volume and inode records.
#include "vorix/buffer_head.h"
#include "vorix/fs.h"
#include "vorix/nls.h"
#include "vorix/types.h"

#define ISOFS_SUPER_MAGIC 0x9660
#define ISOFS_BLOCK_BITS 11
#define ISOFS_BLOCK_SIZE 2048
#define ISO_VD_PRIMARY 1
#define ISO_VD_SUPPLEMENTARY 2
#define ISO_VD_END 255
#define ISO_STANDARD_ID "CD001"
#define HS_STANDARD_ID "CDROM"

// The fields of the descriptors and records this system reads; both-order
// numbers are read from their little-endian half.
static inline unsigned isonum_711(const u8 *p) { return p[0]; }
static inline int isonum_712(const u8 *p) { return (s8)p[0]; }
static inline unsigned isonum_721(const u8 *p) { return p[0] | (p[1] << 8); }
static inline unsigned isonum_723(const u8 *p) { return isonum_721(p); }
static inline unsigned isonum_731(const u8 *p)
{
	// The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
	return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned)p[3] << 24);
}
static inline unsigned isonum_733(const u8 *p) { return isonum_731(p); }

// Byte arrays alone leave no padding, so the struct can overlay a record at any address.
// System-use data follows the name at an even offset: a 4-byte name ends at 37, so the data starts
// at 38.
struct iso_directory_record {
	u8 length[1];
	u8 ext_attr_length[1];
	u8 extent[8];
	u8 size[8];
	u8 date[7];
	u8 flags[1];
	u8 file_unit_size[1];
	u8 interleave[1];
	u8 volume_sequence_number[4];
	u8 name_len[1];
	char name[];
};
static_assert(sizeof(iso_directory_record) == 33);

// Record offsets in the descriptors.
#define ISO_VD_TYPE 0
#define ISO_VD_ID 1
#define ISO_PD_VOLUME_SPACE 80
#define ISO_PD_ESCAPE 88
#define ISO_PD_BLOCK_SIZE 128
#define ISO_PD_ROOT 156
#define HS_VD_TYPE 8
#define HS_VD_ID 9
#define HS_PD_VOLUME_SPACE 88
#define HS_PD_BLOCK_SIZE 136
#define HS_PD_ROOT 180

enum isofs_file_format { isofs_file_normal = 0, isofs_file_sparse = 1, isofs_file_compressed = 2 };

struct isofs_sb_info {
	unsigned long s_ninodes;
	unsigned long s_nzones;
	unsigned long s_firstdatazone;
	unsigned long s_log_zone_size;
	unsigned long s_max_size;
	// Bytes to skip before the Rock Ridge entries, stored by check_sp; at -1 nothing is skipped.
	int s_rock_offset;
	unsigned char s_joliet_level;
	unsigned char s_mapping;
	// s_rock needs two bits: while it is 2 and s_rock_offset is still -1, parse_rock_ridge_inode
	// tries again past an XA block. An ER entry sets it to 1.
	unsigned int s_high_sierra : 1, s_rock : 2, s_utf8 : 1, s_cruft : 1, s_nocompress : 1, s_hide : 1,
		s_showassoc : 1, s_overriderockperm : 1, s_uid_set : 1, s_gid_set : 1;
	u32 s_fmode;
	u32 s_dmode;
	gid_t s_gid;
	uid_t s_uid;
	nls_table *s_nls_iocharset;
};

#define ISOFS_INVALID_MODE ((u32)-1)

struct iso_inode_info {
	unsigned long i_iget5_block;
	unsigned long i_iget5_offset;
	unsigned int i_first_extent;
	unsigned char i_file_format;
	// A ZF entry fills the first two bytes; the second is the block size shift, accepted from 12
	// to 17.
	unsigned char i_format_parm[3];
	unsigned long i_next_section_block;
	unsigned long i_next_section_offset;
	loff_t i_section_size;
	inode vfs_inode;
};

static inline isofs_sb_info *ISOFS_SB(super_block *sb) { return (isofs_sb_info *)sb->s_fs_info; }
static inline iso_inode_info *ISOFS_I(inode *inode) { return container_of(inode, iso_inode_info, vfs_inode); }

static inline unsigned int isofs_get_ino(unsigned long block, unsigned long offset, unsigned long bufbits)
{
	// Records are longer than 32 bytes, so no two in a block share a slot. With 2048-byte blocks,
	// block 100 and offset 64 give 100 * 64 + 2 = 6402.
	return (unsigned int)((block << (bufbits - 5)) | (offset >> 5));
}

// A directory's identity is its own extent at offset 0. High Sierra
// records keep their flags a byte earlier.
static inline void isofs_normalize_block_and_offset(iso_directory_record *de, unsigned long *block,
						    unsigned long *offset, int high_sierra)
{
	// The index is 0 or -1, so high_sierra must be 0 or 1; -1 lands on the last byte of date.
	if (de->flags[-high_sierra] & 2) {
		*offset = 0;
		*block = (unsigned long)isonum_733(de->extent) + (unsigned long)isonum_711(de->ext_attr_length);
	}
}

#define ISOFS_BUFFER_SIZE(i) ((i)->i_sb->s_blocksize)
#define ISOFS_BUFFER_BITS(i) ((i)->i_sb->s_blocksize_bits)

static inline buffer_head *isofs_sb_bread(super_block *sb, sector_t block)
{
	return __bread(sb->s_bdev, block, (unsigned)sb->s_blocksize);
}

__BEGIN_C
extern const inode_operations isofs_dir_inode_operations;
extern const file_operations isofs_dir_operations;
extern const address_space_operations isofs_symlink_aops;
extern const address_space_operations zisofs_aops;
extern const export_ops isofs_export_ops;

// util.cc: pure routines.
int iso_date(const u8 *p, int flag);
int isofs_name_translate(iso_directory_record *de, char *newn, inode *inode);
int get_joliet_filename(iso_directory_record *de, unsigned char *outname, inode *inode);
// Can append a comma, three hex digits and a terminator, so retname needs five bytes beyond the
// translated name.
int get_acorn_filename(iso_directory_record *de, char *retname, inode *inode);
int isofs_joliet_translate(const u8 *name, int len, unsigned char *outname, int utf8, nls_table *nls);

// inode.cc
inode *__isofs_iget(super_block *sb, unsigned long block, unsigned long offset, int relocated);
[[nodiscard]] int isofs_get_blocks(inode *inode, sector_t iblock, buffer_head **bh, unsigned long nblocks);
int isofs_bmap(inode *inode, sector_t block);
buffer_head *isofs_bread(inode *inode, sector_t block);
int init_iso9660_fs(void);

// rock.cc
int get_rock_ridge_filename(iso_directory_record *de, char *retname, inode *inode);
int parse_rock_ridge_inode(iso_directory_record *de, inode *inode, int relocated);

// compress.cc
[[nodiscard]] int zisofs_init(void);
void zisofs_cleanup(void);
__END_C

static inline inode *isofs_iget(super_block *sb, unsigned long block, unsigned long offset)
{
	return __isofs_iget(sb, block, offset, 0);
}
