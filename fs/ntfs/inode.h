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

// Identity, the key, the base link and the index geometry are set while
// the inode is set up, before it is hashed or attached, and fixed after;
// so are attr_list and ia_rl. resident changes in truncate under the
// lock of page 0, which its readers take. The sizes change under the
// VFS inode's i_mutex (and the runlist lock where the runlist changes
// with them); the page code reads them without either through the
// _snapshot accessors, as it reads i_size. ext_rec and ext_no are used
// under mrec_lock, or while the inode is set up or torn down; count and
// state change atomically (state through NInoSet and NInoClear).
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
	// Base inodes: how many extent inodes extent_ntfs_inos holds. -1
	// marks an extent or an attribute inode, whose base is base_ntfs_ino.
	s32 nr_extents __guarded_by(extent_lock);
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
	// References held by mappings and the allocator's bookkeeping: 1 once
	// set up, and teardown drops it from 1 to 0.
	int count;
	// The record while it is mapped (map_mft_record): a private copy,
	// written back while NI_Dirty when it is unmapped.
	u8 *mrec __guarded_by(mrec_lock);
	// Base inodes: the extent inodes attached to them.
	struct mutex extent_lock;
	ntfs_inode **extent_ntfs_inos __guarded_by(extent_lock);
};

// The fields of an inode no other thread can reach: one being set up
// before it is hashed or attached, or torn down after its last user.
static inline s32 &ntfs_nr_extents_unshared(ntfs_inode *ni) __no_lock_analysis { return ni->nr_extents; }
static inline ntfs_inode **&ntfs_extents_unshared(ntfs_inode *ni) __no_lock_analysis { return ni->extent_ntfs_inos; }
static inline u8 *&ntfs_mrec_unshared(ntfs_inode *ni) __no_lock_analysis { return ni->mrec; }
// Whether the inode has a base (an extent or attribute inode), without
// extent_lock: the -1 saying so is set before the inode is shared and
// stays, and a base's count under the lock never goes below 0.
static inline bool ntfs_has_base(const ntfs_inode *ni) __no_lock_analysis { return READ_ONCE(ni->nr_extents) < 0; }

// The sizes as the page code reads them, without i_mutex (as it reads
// i_size): a page read racing a size change sees the old size or the
// new, and the writer changes them with WRITE_ONCE.
static inline s64 ntfs_initialized_size_snapshot(const ntfs_inode *ni) { return READ_ONCE(ni->initialized_size); }
static inline s64 ntfs_allocated_size_snapshot(const ntfs_inode *ni) { return READ_ONCE(ni->allocated_size); }

// What tells the generic inodes of one record apart: the base inode has
// type 0 and no name, attribute and index inodes their type and name.
struct ntfs_inode_key {
	unsigned long mft_no;
	ATTR_TYPE type;
	ntfschar *name;
	u32 name_len;
};

__BEGIN_C
extern const ntfschar ntfs_I30[5];
// Records mapped into a private copy under mrec_lock (mftrec.cc): 0 with
// the copy in *m and the lock held, or -ENOMEM, -ENOENT past the mft or
// -EIO with nothing held.
[[nodiscard]] int ntfs_map_mft_record(ntfs_inode *ni, MFT_RECORD **m) __try_acquires(0, ni->mrec_lock);
// The same as the record or an error pointer, whose value the analysis
// cannot tie to the lock: a caller says it holds it (ntfs_mrec_locked).
MFT_RECORD *map_mft_record(ntfs_inode *ni);
void unmap_mft_record(ntfs_inode *ni) __releases(ni->mrec_lock);
void __mark_mft_record_dirty(ntfs_inode *ni);
void mark_mft_record_dirty(ntfs_inode *ni);
[[nodiscard]] int write_mft_record_nolock(ntfs_inode *ni, MFT_RECORD *m, int sync);
// True when the record may be written; *locked_ni is then an inode whose
// mrec_lock this took for the caller, or null.
bool ntfs_may_write_mft_record(ntfs_volume *vol, const unsigned long mft_no, const MFT_RECORD *m,
			       ntfs_inode **locked_ni);
// A new record, mapped (its inode's mrec_lock held), as a base inode
// (mode S_IFREG or S_IFDIR; its generic inode hashed, link count still 0)
// or as an extent of base_ni (mode 0): the inode or an error pointer.
ntfs_inode *ntfs_mft_record_alloc(ntfs_volume *vol, const int mode, ntfs_inode *base_ni, MFT_RECORD **mrec);
// The caller has the record mapped: freed, it is unmapped; a failure
// leaves it mapped.
[[nodiscard]] int ntfs_extent_mft_record_free(ntfs_inode *ni, MFT_RECORD *m);
ntfs_inode *ntfs_new_extent_inode(super_block *sb, unsigned long mft_no);
void ntfs_clear_extent_inode(ntfs_inode *ni);
int ntfs_test_inode(struct inode *vi, ntfs_inode_key *na);
int ntfs_init_locked_inode(struct inode *vi, ntfs_inode_key *na);
__END_C

// Bits change one at a time and atomically, as writeback and truncate
// change bits of the same inode at once; a set bit publishes what was
// set up before it (NI_NonResident the sizes, for the page code).
static inline bool NInoTest(const ntfs_inode *ni, unsigned long bit)
{
	return __atomic_load_n(&ni->state, __ATOMIC_ACQUIRE) & (1UL << bit);
}
static inline void NInoSet(ntfs_inode *ni, unsigned long bit) { __atomic_fetch_or(&ni->state, 1UL << bit, __ATOMIC_ACQ_REL); }
static inline void NInoClear(ntfs_inode *ni, unsigned long bit)
{
	__atomic_fetch_and(&ni->state, ~(1UL << bit), __ATOMIC_ACQ_REL);
}

// An inode's record lock passed on through a pointer (an error pointer, an
// out-parameter that may be null, the inode returned): the giver hands it
// over, whoever gets the inode says it holds it. Neither generates code.
// The lock leaves through a value no contract can name.
static inline void ntfs_mrec_handed_over(ntfs_inode *ni) __releases(ni->mrec_lock) __no_lock_analysis { (void)ni; }
static inline void ntfs_mrec_locked(ntfs_inode *ni) __asserts_held(ni->mrec_lock) { (void)ni; }
