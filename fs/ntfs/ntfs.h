#pragma once
// The NTFS driver's shared objects: the volume as far as the library
// routines read it, runlists, messages and the name helpers.
#include "fs/ntfs/layout.h"
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/rwsem.h"

struct super_block;
struct nls_table;
struct inode;

// The volume's state bits (ntfs_volume.flags).
enum : unsigned long {
	NV_Errors = 0,
	NV_ShowSystemFiles = 1,
	NV_CaseSensitive = 2,
	NV_LogFileEmpty = 3,
	NV_QuotaOutOfDate = 4,
	NV_UsnJrnlStamped = 5,
	NV_SparseEnabled = 6,
};

// The error policy (the mount's "errors" option).
enum : u8 {
	ON_ERRORS_PANIC = 0x01,
	ON_ERRORS_REMOUNT_RO = 0x02,
	ON_ERRORS_CONTINUE = 0x04,
	ON_ERRORS_RECOVER = 0x10,
};

// Runlists (see runlist.cc).
struct runlist_element {
	VCN vcn;
	LCN lcn;
	s64 length;
};
static_assert(sizeof(runlist_element) == 24);

// A bitmap file's data as the allocators see it: where it lies and how
// many bytes it has. Pages of it are read and written through
// ntfs_map_bitmap_page (lcnalloc.h).
struct ntfs_bitmap {
	runlist_element *rl;
	s64 size;
};

// sb, the geometry, serial_no, the version, upcase, attrdef, mft_ino,
// mft_extents and compression_user are set by the mount before the volume
// is reachable and fixed until the teardown after its last user; so are
// nls_map and mft_zone_multiplier, which a remount may name again but not
// change. uid, gid, fmask, dmask and on_errors change at mount and
// remount under the super block's s_umount held for writing, and readers
// outside it take the _snapshot accessors. vol_flags changes at mount,
// remount and unmount, and is read only there, all under s_umount held
// for writing. flags changes a bit at a time atomically (NVolSet) and is
// read a word at a time (NVolTest).
struct ntfs_volume {
	super_block *sb;
	u32 sector_size;
	u8 sector_size_bits;
	u32 cluster_size;
	u32 cluster_size_mask;
	u8 cluster_size_bits;
	u32 mft_record_size;
	u32 mft_record_size_mask;
	u8 mft_record_size_bits;
	u32 index_record_size;
	u32 index_record_size_mask;
	u8 index_record_size_bits;
	LCN nr_clusters;
	LCN mft_lcn;
	LCN mftmirr_lcn;
	int mftmirr_size;
	u64 serial_no;
	unsigned long flags;
	u8 major_ver;
	u8 minor_ver;
	ntfschar *upcase;
	u32 upcase_len;
	// The mount's state (super.cc).
	u16 vol_flags;
	u32 uid, gid;
	u16 fmask, dmask;
	nls_table *nls_map;
	runlist_element *mft_rl __guarded_by(mft_rl_lock);	// $MFT's data, read whole at mount
	s64 mft_data_size __guarded_by(mft_rl_lock);
	s64 free_clusters __guarded_by(lcnbmp_lock);
	// Cluster allocation (lcnalloc.cc): $Bitmap and the zones, in clusters.
	ATTR_DEF *attrdef;
	s32 attrdef_size;
	ntfs_bitmap lcnbmp __guarded_by(lcnbmp_lock);
	rw_semaphore lcnbmp_lock;
	u8 mft_zone_multiplier;
	u8 on_errors;	// ON_ERRORS_* bits
	LCN mft_zone_start __guarded_by(lcnbmp_lock), mft_zone_end __guarded_by(lcnbmp_lock);
	LCN mft_zone_pos __guarded_by(lcnbmp_lock);
	LCN data1_zone_pos __guarded_by(lcnbmp_lock), data2_zone_pos __guarded_by(lcnbmp_lock);
	s64 mft_data_pos __guarded_by(mftbmp_lock);
	// $MFT's data size and allocation (mft_data_size is its initialised
	// size), and $MFT/$BITMAP: a set bit is a record in use (mft.cc).
	s64 mft_size __guarded_by(mft_rl_lock), mft_allocated_size __guarded_by(mft_rl_lock);
	ntfs_bitmap mftbmp __guarded_by(mftbmp_lock);
	s64 mftbmp_data_size __guarded_by(mftbmp_lock), mftbmp_allocated_size __guarded_by(mftbmp_lock);
	rw_semaphore mftbmp_lock;
	// Guards mft_rl and $MFT's sizes against a growing $MFT. The
	// allocator changes them holding mftbmp_lock as well, so a holder of
	// that lock reads them through the accessors that require it.
	rw_semaphore mft_rl_lock;
	// $MFT's data as a page cache of protected records, once mounted.
	struct inode *mft_ino;
	// The volume counts among the users of the compression buffer.
	bool compression_user;
	// $MFT's $DATA goes on in extent records: its allocation is not grown.
	bool mft_extents;
};

// The bitmaps once no other thread uses the volume: in its teardown.
static inline ntfs_bitmap &ntfs_lcnbmp_unshared(ntfs_volume *vol) __no_lock_analysis { return vol->lcnbmp; }
static inline ntfs_bitmap &ntfs_mftbmp_unshared(ntfs_volume *vol) __no_lock_analysis { return vol->mftbmp; }
// $MFT's runs once no other thread uses the volume: the mount's failure
// and checks, the teardown.
static inline runlist_element *&ntfs_mft_rl_unshared(ntfs_volume *vol) __no_lock_analysis { return vol->mft_rl; }
// $MFT's runs as the record allocator reads them: it alone replaces them,
// holding mftbmp_lock, so its own hold keeps them steady.
static inline runlist_element *ntfs_mft_rl_allocating(ntfs_volume *vol) __requires(vol->mftbmp_lock) __no_lock_analysis
{
	return vol->mft_rl;
}
// $MFT's sizes as a holder of mftbmp_lock reads them: the allocator
// changes them holding it as well.
static inline s64 ntfs_mft_size_held(const ntfs_volume *vol) __requires_shared(vol->mftbmp_lock) __no_lock_analysis
{
	return vol->mft_size;
}
static inline s64 ntfs_mft_data_size_held(const ntfs_volume *vol) __requires_shared(vol->mftbmp_lock) __no_lock_analysis
{
	return vol->mft_data_size;
}
static inline s64 ntfs_mft_allocated_size_held(const ntfs_volume *vol) __requires_shared(vol->mftbmp_lock)
	__no_lock_analysis
{
	return vol->mft_allocated_size;
}
// The free clusters without a lock, for statfs: a stale count is the one
// of a moment before.
static inline s64 ntfs_free_clusters_snapshot(const ntfs_volume *vol) __no_lock_analysis
{
	return READ_ONCE(vol->free_clusters);
}
// $MFT's sizes without a lock, for a count and for $MFT's page cache:
// they only grow, each after the records it takes in were formatted
// through that cache, so a stale one covers every record in use. The
// allocator stores them with WRITE_ONCE.
static inline s64 ntfs_mft_size_snapshot(const ntfs_volume *vol) __no_lock_analysis { return READ_ONCE(vol->mft_size); }
static inline s64 ntfs_mft_data_size_snapshot(const ntfs_volume *vol) __no_lock_analysis
{
	return READ_ONCE(vol->mft_data_size);
}
static inline s64 ntfs_mft_allocated_size_snapshot(const ntfs_volume *vol) __no_lock_analysis
{
	return READ_ONCE(vol->mft_allocated_size);
}

// The mount options for a reader outside s_umount (an inode set up, the
// options shown): a remount may store new ones meanwhile, and the old
// value or the new is one the mount was given.
static inline u32 ntfs_uid_snapshot(const ntfs_volume *vol) { return READ_ONCE(vol->uid); }
static inline u32 ntfs_gid_snapshot(const ntfs_volume *vol) { return READ_ONCE(vol->gid); }
static inline u16 ntfs_fmask_snapshot(const ntfs_volume *vol) { return READ_ONCE(vol->fmask); }
static inline u16 ntfs_dmask_snapshot(const ntfs_volume *vol) { return READ_ONCE(vol->dmask); }
static inline u8 ntfs_on_errors_snapshot(const ntfs_volume *vol) { return READ_ONCE(vol->on_errors); }

// Volume flags change a bit at a time and atomically: an error anywhere
// sets NV_Errors while mount or remount sets others.
static inline void NVolSet(ntfs_volume *vol, unsigned long bit) { __atomic_or_fetch(&vol->flags, 1UL << bit, __ATOMIC_RELAXED); }
static inline void NVolClear(ntfs_volume *vol, unsigned long bit)
{
	__atomic_and_fetch(&vol->flags, ~(1UL << bit), __ATOMIC_RELAXED);
}
static inline void NVolSetErrors(ntfs_volume *vol) { NVolSet(vol, NV_Errors); }
static inline bool NVolTest(const ntfs_volume *vol, unsigned long bit) { return READ_ONCE(vol->flags) & (1UL << bit); }
static inline bool NVolErrors(const ntfs_volume *vol) { return NVolTest(vol, NV_Errors); }


struct runlist {
	runlist_element *rl __guarded_by(lock);
	rw_semaphore lock;
};

// A runlist no other thread can reach: a local one, or an inode's while
// the inode is set up.
static inline runlist_element *&ntfs_rl_unshared(runlist *r) __no_lock_analysis { return r->rl; }

enum : LCN {
	LCN_HOLE = -1,
	LCN_RL_NOT_MAPPED = -2,
	LCN_ENOENT = -3,
	LCN_ENOMEM = -4,
	LCN_EIO = -5,
};

enum IGNORE_CASE_BOOL { CASE_SENSITIVE = 0, IGNORE_CASE = 1 };

__BEGIN_C
// Messages: the calling function's name leads, the device follows when
// there is a super block. Any context that may take a spin lock.
void __ntfs_error(const char *function, const super_block *sb, const char *fmt, ...) __printf(3, 4);
void __ntfs_warning(const char *function, const super_block *sb, const char *fmt, ...) __printf(3, 4);

// Multi-sector transfer protection (mst.cc).
[[nodiscard]] int post_read_mst_fixup(NTFS_RECORD *b, u32 size);
[[nodiscard]] int pre_write_mst_fixup(NTFS_RECORD *b, u32 size);
void post_write_mst_fixup(NTFS_RECORD *b);

// An empty record mft_no of the volume's record size: 0, or -ERANGE past
// 2^32 records (mft.cc).
[[nodiscard]] int ntfs_mft_record_layout(const ntfs_volume *vol, const s64 mft_no, MFT_RECORD *m);
// A free record found in $MFT/$BITMAP and its bit set: its number, or
// -ENOSPC when the bitmap has none, -EIO. Extent records are looked for
// after their base record (base_no; -1 for a base record).
s64 ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume *vol, s64 base_no)
	__requires(vol->mftbmp_lock);
// A new record in use, $MFT and its bitmap grown when they are full: its
// number, its unprotected contents in *m (written to disk already). An
// extent record names base_ref as its base. -ENOSPC, -ENOMEM, -EIO,
// -EOPNOTSUPP where $MFT cannot grow in its record.
s64 ntfs_mft_record_alloc_nolock(ntfs_volume *vol, bool is_dir, MFT_REF base_ref, bool extent, MFT_RECORD *m);
// A record (unprotected, in *m) marked free with its sequence number
// advanced, written, then its bit cleared: 0 or the write's error (the
// record is left in use then).
[[nodiscard]] int ntfs_mft_record_free(ntfs_volume *vol, unsigned long mft_no, MFT_RECORD *m);
// Writes an unprotected record and its $MFTMirr copy (write.cc, or a
// test's stand-in); zeros or data into an attribute's clusters.
[[nodiscard]] int ntfs_write_mft_record(ntfs_volume *vol, unsigned long mft_no, const u8 *rec);
[[nodiscard]] int ntfs_write_runs(ntfs_volume *vol, const runlist_element *rl, u64 offset, u32 len, const u8 *src);

// The whole-page allocations runlists and big tables live in.
void *ntfs_malloc_nofs(unsigned long size);
void ntfs_free(void *addr);

LCN ntfs_rl_vcn_to_lcn(const runlist_element *rl, VCN vcn);
runlist_element *ntfs_rl_find_vcn_nolock(runlist_element *rl, VCN vcn);
runlist_element *ntfs_runlists_merge(runlist_element *drl, runlist_element *srl);
runlist_element *ntfs_mapping_pairs_decompress(const ntfs_volume *vol, const ATTR_RECORD *attr,
					       runlist_element *old_rl);
int ntfs_get_size_for_mapping_pairs(const ntfs_volume *vol, const runlist_element *rl, VCN first_vcn,
				    VCN last_vcn);
int ntfs_mapping_pairs_build(const ntfs_volume *vol, s8 *dst, int dst_len, const runlist_element *rl,
			     VCN first_vcn, VCN last_vcn, VCN *stop_vcn);
[[nodiscard]] int ntfs_rl_truncate_nolock(const ntfs_volume *vol, runlist *runlist, s64 new_length)
	__requires(runlist->lock);
[[nodiscard]] int ntfs_rl_punch_nolock(const ntfs_volume *vol, runlist *runlist, VCN start, s64 length)
	__requires(runlist->lock);

// Names and the upcase table (unistr.cc, upcase.cc).
bool ntfs_are_names_equal(const ntfschar *s1, size_t s1_len, const ntfschar *s2, size_t s2_len,
			  IGNORE_CASE_BOOL ic, const ntfschar *upcase, u32 upcase_size);
int ntfs_collate_names(const ntfschar *name1, u32 name1_len, const ntfschar *name2, u32 name2_len, int err_val,
		       IGNORE_CASE_BOOL ic, const ntfschar *upcase, u32 upcase_len);
int ntfs_ucsncmp(const ntfschar *s1, const ntfschar *s2, size_t n);
int ntfs_ucsncasecmp(const ntfschar *s1, const ntfschar *s2, size_t n, const ntfschar *upcase, u32 upcase_size);
void ntfs_upcase_name(ntfschar *name, u32 name_len, const ntfschar *upcase, u32 upcase_len);
void ntfs_file_upcase_value(FILE_NAME_ATTR *file_name_attr, const ntfschar *upcase, u32 upcase_len);
int ntfs_file_compare_values(const FILE_NAME_ATTR *file_name_attr1, const FILE_NAME_ATTR *file_name_attr2,
			     int err_val, IGNORE_CASE_BOOL ic, const ntfschar *upcase, u32 upcase_len);
ntfschar *generate_default_upcase(void);
extern const u8 legal_ansi_char_array[0x40];

// Object caches of the driver (super.cc).
struct kmem_cache;
extern kmem_cache *ntfs_index_ctx_cache;
extern kmem_cache *ntfs_attr_ctx_cache;
extern kmem_cache *ntfs_name_cache;

// View index collation (collate.cc).
bool ntfs_is_collation_rule_supported(COLLATION_RULE cr);
int ntfs_collate(ntfs_volume *vol, COLLATION_RULE cr, const void *data1, int data1_len, const void *data2,
		 int data2_len);
__END_C

#define ntfs_error(sb, ...) __ntfs_error(__func__, sb, __VA_ARGS__)
#define ntfs_warning(sb, ...) __ntfs_warning(__func__, sb, __VA_ARGS__)
