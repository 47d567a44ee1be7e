#pragma once
// The driver's inode as far as attribute searches and runlist mapping
// read it.
#include "fs/ntfs/ntfs.h"
#include "vorix/mutex.h"

enum : unsigned long {
	NI_Dirty = 0,
	NI_AttrList = 1,
	NI_AttrListNonResident = 2,
	NI_Attr = 3,
	NI_MstProtected = 4,
	NI_NonResident = 5,
	NI_IndexAllocPresent = 6,
	NI_Compressed = 7,
	NI_Encrypted = 8,
	NI_Sparse = 9,
	// The last truncate left the attribute out of step with i_size.
	NI_TruncateFailed = 10,
};

struct ntfs_inode {
	ntfs_volume *vol;
	unsigned long mft_no;
	u16 seq_no;
	unsigned long state;
	ATTR_TYPE type;
	ntfschar *name;
	u32 name_len;
	struct runlist runlist;
	// Held while the base record is read, changed and written back.
	struct mutex mrec_lock;
	s64 allocated_size;
	s64 initialized_size;
	s64 data_size;
	u32 attr_list_size;
	u8 *attr_list;
	s32 nr_extents;
	ntfs_inode *base_ntfs_ino;
	// The value of a resident $DATA, copied at inode set-up.
	u8 *resident;
	u32 compression_block_size;
	// Directories: the $I30 index.
	u32 index_block_size;
	COLLATION_RULE collation_rule;
	u8 index_vcn_size_bits;
	runlist_element *ia_rl;
	// The one extent record an attribute-list search has read, while the
	// inode is set up (runlists are decoded whole then).
	u8 *ext_rec;
	unsigned long ext_no;
};

static inline bool NInoTest(const ntfs_inode *ni, unsigned long bit) { return ni->state & (1UL << bit); }
static inline void NInoSet(ntfs_inode *ni, unsigned long bit) { ni->state |= 1UL << bit; }
