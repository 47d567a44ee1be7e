// The change journal ($UsnJrnl) records changes this driver does not log,
// so a volume it writes has the journal stamped as emptied: readers of the
// journal then know that changes before the stamp are lost.
#include "fs/ntfs/vfs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"

namespace {

constexpr ntfschar usnjrnl_name[] = {'$', 'U', 's', 'n', 'J', 'r', 'n', 'l'};
constexpr ntfschar max_name[] = {'$', 'M', 'a', 'x'};
constexpr ntfschar j_name[] = {'$', 'J'};

struct __attribute__((packed)) USN_HEADER {
	s64 maximum_size;
	s64 allocation_delta;
	u64 journal_id;
	s64 lowest_valid_usn;
};
static_assert(sizeof(USN_HEADER) == 32);

ATTR_RECORD *find_stream(ntfs_volume *vol, ntfs_inode *ni, u8 *rec, const ntfschar *name, u32 len)
{
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, ni, (MFT_RECORD *)rec);
	if (ntfs_attr_find(AT_DATA, name, len, CASE_SENSITIVE, nullptr, 0, &ctx) ||
	    ntfs_attr_record_check(vol, ctx.mrec, ctx.attr))
		return nullptr;
	return ctx.attr;
}

// Finds the journal and checks its header: 1 when it is to be stamped (its
// record read into rec, *uh and *j_size from it), 0 when there is nothing
// to stamp (none, one being deleted, nothing logged since the last stamp),
// -1 when it cannot be loaded (logged).
int load_and_init_usnjrnl(ntfs_volume *vol, u8 *rec, ntfs_inode *ni, USN_HEADER **uh, s64 *j_size)
{
	// No journal before version 3.0.
	if (vol->major_ver < 3) {
		NVolSet(vol, NV_UsnJrnlStamped);
		return 0;
	}
	struct inode *ext = ntfs_iget(vol->sb, FILE_Extend);
	MFT_REF mref = 0;
	int r = IS_ERR(ext) ? (int)PTR_ERR(ext) : ntfs_lookup_inode_by_name(NTFS_I(ext), usnjrnl_name, 8, &mref);
	if (!IS_ERR(ext))
		iput(ext);
	if (!r) {
		NVolSet(vol, NV_UsnJrnlStamped);
		return 0;
	}
	if (r < 0) {
		ntfs_error(vol->sb, "Failed to find inode number for $UsnJrnl.");
		return -1;
	}
	ni->vol = vol;
	ni->mft_no = MREF(mref);
	if (ntfs_read_mft_record(vol, ni->mft_no, rec)) {
		ntfs_error(vol->sb, "Failed to load $UsnJrnl.");
		return -1;
	}
	// One being deleted counts as none.
	if (vol->vol_flags & VOLUME_DELETE_USN_UNDERWAY) {
		NVolSet(vol, NV_UsnJrnlStamped);
		return 0;
	}
	ATTR_RECORD *max = find_stream(vol, ni, rec, max_name, 4), *j = nullptr;
	if (!max) {
		ntfs_error(vol->sb, "Failed to load $UsnJrnl/$DATA/$Max attribute.");
	} else if (max->non_resident) {
		// The header is written back with the record, so it must live in it.
		ntfs_error(vol->sb, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
	} else if (max->data.resident.value_length < sizeof(USN_HEADER)) {
		ntfs_error(vol->sb, "Found corrupt $UsnJrnl/$DATA/$Max attribute (size is 0x%llx but should be at least "
				    "0x%zx bytes).", (unsigned long long)max->data.resident.value_length, sizeof(USN_HEADER));
	} else if (!(j = find_stream(vol, ni, rec, j_name, 2))) {
		ntfs_error(vol->sb, "Failed to load $UsnJrnl/$DATA/$J attribute.");
	} else if (!j->non_resident || !(j->flags & ATTR_IS_SPARSE)) {
		ntfs_error(vol->sb, "$UsnJrnl/$DATA/$J attribute is resident and/or not sparse.");
	} else {
		*uh = (USN_HEADER *)((u8 *)max + max->data.resident.value_offset);
		*j_size = j->data.non_resident.data_size;
		if ((*uh)->allocation_delta > (*uh)->maximum_size) {
			ntfs_error(vol->sb, "Allocation delta (0x%llx) exceeds maximum size (0x%llx).  $UsnJrnl is corrupt.",
				   (long long)(*uh)->allocation_delta, (long long)(*uh)->maximum_size);
		} else if ((*uh)->lowest_valid_usn > *j_size) {
			ntfs_error(vol->sb, "$UsnJrnl has lowest valid usn (0x%llx) which is out of bounds (0x%llx).  "
					    "$UsnJrnl is corrupt.", (long long)(*uh)->lowest_valid_usn, (long long)*j_size);
		} else if ((*uh)->lowest_valid_usn == *j_size) {
			NVolSet(vol, NV_UsnJrnlStamped);
			return 0;
		} else {
			return 1;
		}
	}
	return -1;
}

// The journal's record and the extent records a look-up read, for one of
// the above.
struct usnjrnl_rec {
	u8 *rec;
	ntfs_inode ni{};
	explicit usnjrnl_rec(ntfs_volume *vol) : rec((u8 *)kmalloc(vol->mft_record_size, GFP_NOFS)) {}
	~usnjrnl_rec()
	{
		kfree(rec);
		kfree(ni.ext_rec);
	}
};

} // namespace

extern "C" {

bool ntfs_load_usnjrnl(ntfs_volume *vol)
{
	if (NVolTest(vol, NV_UsnJrnlStamped))
		return true;
	usnjrnl_rec r(vol);
	USN_HEADER *uh;
	s64 j_size;
	return r.rec && load_and_init_usnjrnl(vol, r.rec, &r.ni, &uh, &j_size) >= 0;
}

bool ntfs_stamp_usnjrnl(ntfs_volume *vol)
{
	if (NVolTest(vol, NV_UsnJrnlStamped))
		return true;
	usnjrnl_rec r(vol);
	USN_HEADER *uh;
	s64 j_size;
	int todo = r.rec ? load_and_init_usnjrnl(vol, r.rec, &r.ni, &uh, &j_size) : -1;
	if (todo <= 0)
		return !todo;
	timespec now = current_fs_time(vol->sb);
	uh->lowest_valid_usn = j_size;
	uh->journal_id = (u64)now.tv_sec * 10000000 + now.tv_nsec / 100 + NTFS_TIME_OFFSET;
	if (ntfs_write_mft_record(vol, r.ni.mft_no, r.rec))
		return false;
	NVolSet(vol, NV_UsnJrnlStamped);
	return true;
}

} // extern "C"
