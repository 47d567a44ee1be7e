// Attribute search inside an MFT record. Records are sorted by type, then
// by name (first ignoring case, then exactly), so a search stops at the
// first record that sorts after the wanted one and leaves the context at
// the place where that attribute would be inserted.
#include "fs/ntfs/attrib.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

inline const ntfschar *attr_name(const ATTR_RECORD *a)
{
	return (const ntfschar *)((const u8 *)a + a->name_offset);
}

} // namespace

extern "C" {

void ntfs_attr_init_search_ctx(ntfs_attr_search_ctx *ctx, ntfs_inode *ni, MFT_RECORD *mrec)
{
	*ctx = {};
	ctx->mrec = mrec;
	ctx->attr = (ATTR_RECORD *)((u8 *)mrec + mrec->attrs_offset);
	ctx->is_first = true;
	ctx->ntfs_ino = ni;
}

ntfs_attr_search_ctx *ntfs_attr_get_search_ctx(ntfs_inode *ni, MFT_RECORD *mrec)
{
	auto *ctx = (ntfs_attr_search_ctx *)kmem_cache_alloc(ntfs_attr_ctx_cache, GFP_NOFS);
	if (ctx)
		ntfs_attr_init_search_ctx(ctx, ni, mrec);
	return ctx;
}

void ntfs_attr_put_search_ctx(ntfs_attr_search_ctx *ctx) { kmem_cache_free(ntfs_attr_ctx_cache, ctx); }

void ntfs_attr_reinit_search_ctx(ntfs_attr_search_ctx *ctx)
{
	if (!ctx->base_ntfs_ino) {
		ctx->is_first = true;
		ctx->attr = (ATTR_RECORD *)((u8 *)ctx->mrec + ctx->mrec->attrs_offset);
		ctx->al_entry = nullptr;
		return;
	}
	ntfs_attr_init_search_ctx(ctx, ctx->base_ntfs_ino, ctx->base_mrec);
}

int ntfs_attr_record_check(const ntfs_volume *vol, const MFT_RECORD *m, const ATTR_RECORD *a)
{
	const u8 *rec_end = (const u8 *)m + m->bytes_allocated;
	const u8 *p = (const u8 *)a;
	const u8 *a_end = p + a->length;
	bool bad = false;
	if (a->length < 0x18 || a_end > rec_end || a_end < p)
		bad = true;
	else if (a->name_length && p + a->name_offset + a->name_length * sizeof(ntfschar) > a_end)
		bad = true;
	else if (!a->non_resident) {
		u32 vo = a->data.resident.value_offset, vl = a->data.resident.value_length;
		if ((u64)vo + vl > a->length || (a->name_length && a->name_offset >= vo))
			bad = true;
	} else {
		u16 mpo = a->data.non_resident.mapping_pairs_offset;
		if (a->length < 0x40 || mpo > a->length || mpo < 0x40 ||
		    (a->name_length && a->name_offset >= mpo) || a->data.non_resident.lowest_vcn < 0 ||
		    a->data.non_resident.allocated_size < 0 || a->data.non_resident.data_size < 0 ||
		    a->data.non_resident.initialized_size < 0)
			bad = true;
	}
	if (!bad)
		return 0;
	ntfs_error(vol ? vol->sb : nullptr, "Corrupt attribute 0x%x in mft record.", a->type);
	return -EIO;
}

int ntfs_attr_find(ATTR_TYPE type, const ntfschar *name, u32 name_len, IGNORE_CASE_BOOL ic, const u8 *val,
		   u32 val_len, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ctx->ntfs_ino->vol;
	const ntfschar *upcase = vol->upcase;
	u32 upcase_len = vol->upcase_len;
	ATTR_RECORD *a;
	if (ctx->is_first) {
		a = ctx->attr;
		ctx->is_first = false;
	} else {
		a = (ATTR_RECORD *)((u8 *)ctx->attr + ctx->attr->length);
	}
	u8 *rec_end = (u8 *)ctx->mrec + ctx->mrec->bytes_allocated;
	for (;; a = (ATTR_RECORD *)((u8 *)a + a->length)) {
		// The type and length words must be inside the record before
		// they are read.
		if ((u8 *)a < (u8 *)ctx->mrec || (u8 *)a + 8 > rec_end)
			break;
		ctx->attr = a;
		if (a->type > type || a->type == AT_END)
			return -ENOENT;
		// Shorter than a resident header, its name and value fields
		// would be read from whatever follows it.
		if (a->length < 0x18 || (u8 *)a + a->length > rec_end)
			break;
		if (a->type != type)
			continue;
		if (a->name_length && (u8 *)a + a->name_offset + a->name_length * sizeof(ntfschar) > rec_end)
			break;
		if (!name) {
			if (a->name_length)
				return -ENOENT;
		} else if (!ntfs_are_names_equal(name, name_len, attr_name(a), a->name_length, ic, upcase,
						 upcase_len)) {
			int rc = ntfs_collate_names(name, name_len, attr_name(a), a->name_length, 1, IGNORE_CASE,
						    upcase, upcase_len);
			if (rc == -1)
				return -ENOENT;
			if (rc)
				continue;
			rc = ntfs_collate_names(name, name_len, attr_name(a), a->name_length, 1, CASE_SENSITIVE,
						upcase, upcase_len);
			if (rc == -1)
				return -ENOENT;
			if (rc)
				continue;
		}
		if (!val)
			return 0;
		if (a->non_resident)
			continue;
		{
			u32 vl = a->data.resident.value_length;
			u16 vo = a->data.resident.value_offset;
			if ((u64)vo + vl > a->length)
				break;
			int rc = memcmp(val, (u8 *)a + vo, vl < val_len ? vl : val_len);
			if (!rc) {
				if (val_len == vl)
					return 0;
				if (val_len < vl)
					return -ENOENT;
			} else if (rc < 0) {
				return -ENOENT;
			}
		}
	}
	ntfs_error(vol->sb, "Inode is corrupt.  Run chkdsk.");
	NVolSetErrors(vol);
	return -EIO;
}

MFT_RECORD *map_extent_mft_record(ntfs_inode *base_ni, MFT_REF mref, ntfs_inode **ntfs_ino)
{
	ntfs_volume *vol = base_ni->vol;
	unsigned long no = MREF(mref);
	u16 seq = MSEQNO(mref);
	if (!base_ni->ext_rec) {
		base_ni->ext_rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
		if (!base_ni->ext_rec)
			return (MFT_RECORD *)ERR_PTR(-ENOMEM);
		base_ni->ext_no = 0;
	}
	auto *m = (MFT_RECORD *)base_ni->ext_rec;
	// Record 0 is never an extent, so 0 marks an empty scratch record.
	if (!no || base_ni->ext_no != no) {
		base_ni->ext_no = 0;
		int err = ntfs_read_mft_record(vol, no, base_ni->ext_rec);
		if (err) {
			ntfs_error(vol->sb, "Failed to map extent mft record, error code %d.", -err);
			return (MFT_RECORD *)ERR_PTR(err);
		}
		base_ni->ext_no = no;
	}
	if (seq && m->sequence_number != seq) {
		ntfs_error(vol->sb, "Found stale extent mft reference! Corrupt filesystem. Run chkdsk.");
		return (MFT_RECORD *)ERR_PTR(-EIO);
	}
	// A record that is free or another inode's cannot hold this one's
	// attributes, whatever the list says.
	if (!(m->flags & MFT_RECORD_IN_USE) || MREF(m->base_mft_record) != base_ni->mft_no ||
	    MSEQNO(m->base_mft_record) != base_ni->seq_no) {
		ntfs_error(vol->sb, "Extent mft record 0x%lx does not belong to base inode 0x%lx.", no, base_ni->mft_no);
		return (MFT_RECORD *)ERR_PTR(-EIO);
	}
	*ntfs_ino = base_ni;
	return m;
}

int load_attribute_list(ntfs_volume *vol, runlist *rl, u8 *al_start, s64 size, s64 initialized_size)
{
	if (!vol || !rl || !al_start || size <= 0 || initialized_size < 0 || initialized_size > size)
		return -EINVAL;
	if (!initialized_size) {
		memset(al_start, 0, size);
		return 0;
	}
	rwsem_read_guard held(&rl->lock);
	if (!rl->rl) {
		ntfs_error(vol->sb, "Cannot read attribute list since runlist is missing.");
		return -EIO;
	}
	// The list may not be sparse: every cluster it covers must be on disk.
	VCN clusters = (initialized_size + vol->cluster_size - 1) >> vol->cluster_size_bits;
	for (VCN vcn = 0; vcn < clusters; vcn++) {
		if (ntfs_rl_vcn_to_lcn(rl->rl, vcn) < 0) {
			ntfs_error(vol->sb, "ntfs_rl_vcn_to_lcn() failed.  Cannot read attribute list.");
			return -EIO;
		}
	}
	if (ntfs_read_runs(vol, rl->rl, 0, initialized_size, al_start)) {
		ntfs_error(vol->sb, "sb_bread() failed. Cannot read attribute list.");
		return -EIO;
	}
	memset(al_start + initialized_size, 0, size - initialized_size);
	return 0;
}

// Base inodes and $MFT say the same faults in their own words: $MFT's
// refuse the mount and ask for chkdsk.
constexpr ntfs_attr_list_msgs ntfs_inode_al_msgs = {
	.func = "read_attr_list",
	.flags_suffix = "",
	.flagged_resident = "Resident attribute list attribute in inode 0x%lx is marked encrypted/sparse which is not "
			    "true.  However, Windows allows this and chkdsk does not detect or correct it so we will "
			    "just ignore the invalid flags and pretend they are not set.",
	.size = "Attribute list attribute is corrupt or unsupported in inode 0x%lx.",
	.lowest_vcn = "Attribute list has non zero lowest_vcn.",
	.decompress = "Mapping pairs decompression failed.",
	.load = "Failed to load attribute list attribute.",
	.bounds = "Corrupt attribute list in inode.",
};
constexpr ntfs_attr_list_msgs ntfs_mft_al_msgs = {
	.func = "ntfs_read_inode_mount",
	.flags_suffix = "  Not allowed.  $MFT is corrupt.  You should run chkdsk.",
	.flagged_resident = "Resident attribute list attribute in $MFT system file is marked encrypted/sparse which "
			    "is not true.  However, Windows allows this and chkdsk does not detect or correct it so "
			    "we will just ignore the invalid flags and pretend they are not set.",
	.size = "Corrupt attribute list attribute.",
	.lowest_vcn = "Attribute list has non zero lowest_vcn. $MFT is corrupt. You should run chkdsk.",
	.decompress = "Mapping pairs decompression failed with error code %i.",
	.load = "Failed to load attribute list attribute with error code %i.",
	.bounds = "Corrupt attribute list attribute.",
};

// The formats come from the tables, so the compiler cannot check them;
// the host test holds every text to what it prints.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int read_attr_list(ntfs_inode *ni, const MFT_RECORD *m, const ATTR_RECORD *a, const ntfs_attr_list_msgs *msg)
{
	ntfs_volume *vol = ni->vol;
	super_block *sb = vol->sb;
	if (a->flags & ATTR_COMPRESSION_MASK) {
		__ntfs_error(msg->func, sb, "Attribute list attribute is compressed.%s", msg->flags_suffix);
		return -EIO;
	}
	if (a->flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
		if (a->non_resident) {
			__ntfs_error(msg->func, sb, "Non-resident attribute list attribute is encrypted/sparse.%s",
				     msg->flags_suffix);
			return -EIO;
		}
		// Windows writes such lists and chkdsk leaves them alone.
		__ntfs_warning(msg->func, sb, msg->flagged_resident, ni->mft_no);
	}
	s64 size = a->non_resident ? a->data.non_resident.data_size : a->data.resident.value_length;
	// Each entry names an attribute of a record, so a list cannot
	// sensibly exceed a few records' worth of entries per cluster.
	if (size <= 0 || size > 0x40000) {
		__ntfs_error(msg->func, sb, msg->size, ni->mft_no);
		return -EIO;
	}
	if (a->non_resident && a->data.non_resident.lowest_vcn) {
		__ntfs_error(msg->func, sb, "%s", msg->lowest_vcn);
		return -EIO;
	}
	const u8 *value = (const u8 *)a + (a->non_resident ? 0 : a->data.resident.value_offset);
	if (!a->non_resident && value + size > (const u8 *)m + vol->mft_record_size) {
		__ntfs_error(msg->func, sb, "%s", msg->bounds);
		return -EIO;
	}
	u8 *al = (u8 *)ntfs_malloc_nofs(size);
	if (!al) {
		__ntfs_error(msg->func, sb, "Not enough memory to allocate buffer for attribute list.");
		return -ENOMEM;
	}
	int err = 0;
	if (!a->non_resident) {
		memcpy(al, value, size);
	} else {
		runlist rl{};
		runlist_element *&runs = ntfs_rl_unshared(&rl);
		runs = ntfs_mapping_pairs_decompress(vol, a, nullptr);
		if (IS_ERR(runs)) {
			err = PTR_ERR(runs);
			__ntfs_error(msg->func, sb, msg->decompress, -err);
		} else {
			err = load_attribute_list(vol, &rl, al, size, a->data.non_resident.initialized_size);
			ntfs_free(runs);
			if (err) {
				__ntfs_error(msg->func, sb, msg->load, -err);
				err = err == -ENOMEM ? err : -EIO;
			}
		}
	}
	if (err) {
		ntfs_free(al);
		return err;
	}
	ni->attr_list = al;
	ni->attr_list_size = size;
	NInoSet(ni, NI_AttrList);
	return 0;
}
#pragma GCC diagnostic pop

namespace {

inline ATTR_RECORD *first_attr(MFT_RECORD *m) { return (ATTR_RECORD *)((u8 *)m + m->attrs_offset); }

// The search through the base inode's attribute list: the entry names the
// record and the instance of the attribute within it.
static int external_attr_find(ATTR_TYPE type, const ntfschar *name, u32 name_len, IGNORE_CASE_BOOL ic, VCN lowest_vcn,
		       const u8 *val, u32 val_len, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ctx->ntfs_ino->vol;
	const ntfschar *upcase = vol->upcase;
	u32 upcase_len = vol->upcase_len;
	if (!ctx->base_ntfs_ino) {
		ctx->base_ntfs_ino = ctx->ntfs_ino;
		ctx->base_mrec = ctx->mrec;
	}
	ntfs_inode *base_ni = ctx->base_ntfs_ino;
	if (ctx->mrec == ctx->base_mrec)
		ctx->base_attr = ctx->attr;
	int err = 0;
	if (type != AT_END) {
		u8 *al_start = base_ni->attr_list;
		u8 *al_end = al_start + base_ni->attr_list_size;
		if (!ctx->al_entry)
			ctx->al_entry = (ATTR_LIST_ENTRY *)al_start;
		ATTR_LIST_ENTRY *al_entry = ctx->al_entry;
		if (ctx->is_first)
			ctx->is_first = false;
		else
			al_entry = (ATTR_LIST_ENTRY *)((u8 *)al_entry + al_entry->length);
		for (ATTR_LIST_ENTRY *next;; al_entry = next) {
			u8 *p = (u8 *)al_entry;
			if (p < al_start || p > al_end)
				goto corrupt;
			ctx->al_entry = al_entry;
			if (p == al_end)
				goto not_found;
			if (p + 6 > al_end || !al_entry->length || p + al_entry->length > al_end ||
			    al_entry->length < sizeof(ATTR_LIST_ENTRY) ||
			    al_entry->name_offset + al_entry->name_length * sizeof(ntfschar) > al_entry->length)
				goto corrupt;
			next = (ATTR_LIST_ENTRY *)(p + al_entry->length);
			if (al_entry->type > type)
				goto not_found;
			if (al_entry->type != type)
				continue;
			const ntfschar *al_name = (const ntfschar *)(p + al_entry->name_offset);
			u32 al_name_len = al_entry->name_length;
			if (!name) {
				if (al_name_len)
					goto not_found;
			} else if (!ntfs_are_names_equal(al_name, al_name_len, name, name_len, ic, upcase, upcase_len)) {
				int rc = ntfs_collate_names(name, name_len, al_name, al_name_len, 1, IGNORE_CASE, upcase,
							    upcase_len);
				if (rc == -1)
					goto not_found;
				if (rc)
					continue;
				rc = ntfs_collate_names(name, name_len, al_name, al_name_len, 1, CASE_SENSITIVE, upcase,
							upcase_len);
				if (rc == -1)
					goto not_found;
				if (rc)
					continue;
			}
			// The last extent that starts at or before the wanted VCN.
			if (lowest_vcn) {
				u8 *np = (u8 *)next;
				if (np + 6 < al_end && np + next->length <= al_end && next->length >= sizeof(ATTR_LIST_ENTRY) &&
				    next->name_offset + next->name_length * sizeof(ntfschar) <= next->length &&
				    next->lowest_vcn <= lowest_vcn && next->type == al_entry->type &&
				    next->name_length == al_name_len &&
				    !ntfs_ucsncmp((const ntfschar *)(np + next->name_offset), al_name, al_name_len))
					continue;
			}
			MFT_REF mref = al_entry->mft_reference;
			if (MREF(mref) == base_ni->mft_no) {
				if (MSEQNO(mref) != base_ni->seq_no) {
					ntfs_error(vol->sb, "Found stale mft reference in attribute list of base inode 0x%lx.%s",
						   base_ni->mft_no, " Unmount and run chkdsk.");
					err = -EIO;
					goto corrupt;
				}
				ctx->mrec = ctx->base_mrec;
			} else {
				ntfs_inode *ni;
				MFT_RECORD *m = map_extent_mft_record(base_ni, mref, &ni);
				if (IS_ERR(m)) {
					err = PTR_ERR(m);
					ntfs_error(vol->sb, "Failed to map extent mft record 0x%lx of base inode 0x%lx.%s",
						   MREF(mref), base_ni->mft_no, " Unmount and run chkdsk.");
					if (err == -ENOENT)
						err = -EIO;
					goto corrupt;
				}
				ctx->mrec = m;
			}
			u8 *rec_end = (u8 *)ctx->mrec + ctx->mrec->bytes_allocated;
			for (ATTR_RECORD *a = first_attr(ctx->mrec);; a = (ATTR_RECORD *)((u8 *)a + a->length)) {
				u8 *ap = (u8 *)a;
				if (ap < (u8 *)ctx->mrec || ap + 8 > rec_end || a->type == AT_END || !a->length ||
				    ap + a->length > rec_end || a->length < 0x18)
					goto corrupt;
				if (a->instance != al_entry->instance)
					continue;
				if (a->type != al_entry->type || a->name_length != al_name_len ||
				    ap + a->name_offset + al_name_len * sizeof(ntfschar) > ap + a->length ||
				    ntfs_ucsncmp((const ntfschar *)(ap + a->name_offset), al_name, al_name_len))
					goto corrupt;
				ctx->attr = a;
				if (!val)
					return 0;
				if (!a->non_resident && a->data.resident.value_length == val_len &&
				    (u64)a->data.resident.value_offset + val_len <= a->length &&
				    !memcmp(ap + a->data.resident.value_offset, val, val_len))
					return 0;
				break;
			}
		}
	}
not_found:
	if (type == AT_END) {
		ntfs_attr_reinit_search_ctx(ctx);
		return ntfs_attr_find(AT_END, name, name_len, ic, val, val_len, ctx);
	}
	{
		// Leave the context at the insertion point of the base record,
		// keeping the list position where a new entry would go.
		ATTR_LIST_ENTRY *al = ctx->al_entry;
		ctx->mrec = ctx->base_mrec;
		ctx->attr = first_attr(ctx->mrec);
		ctx->is_first = true;
		ctx->ntfs_ino = base_ni;
		ctx->base_ntfs_ino = nullptr;
		ctx->base_mrec = nullptr;
		ctx->base_attr = nullptr;
		ctx->al_entry = al;
		int rc;
		do
			rc = ntfs_attr_find(type, name, name_len, ic, val, val_len, ctx);
		while (!rc);
		return rc;
	}
corrupt:
	if (!err) {
		ntfs_error(vol->sb, "Base inode 0x%lx contains corrupt attribute list attribute.%s", base_ni->mft_no,
			   " Unmount and run chkdsk.");
		err = -EIO;
	}
	ctx->ntfs_ino = base_ni;
	ctx->mrec = ctx->base_mrec;
	ctx->attr = ctx->base_attr ? ctx->base_attr : first_attr(ctx->mrec);
	if (err != -ENOMEM)
		NVolSetErrors(vol);
	return err;
}

} // namespace

int ntfs_attr_lookup(ATTR_TYPE type, const ntfschar *name, u32 name_len, IGNORE_CASE_BOOL ic, VCN lowest_vcn,
		     const u8 *val, u32 val_len, ntfs_attr_search_ctx *ctx)
{
	ntfs_inode *base_ni = ctx->base_ntfs_ino ? ctx->base_ntfs_ino : ctx->ntfs_ino;
	if (!NInoTest(base_ni, NI_AttrList) || type == AT_ATTRIBUTE_LIST)
		return ntfs_attr_find(type, name, name_len, ic, val, val_len, ctx);
	return external_attr_find(type, name, name_len, ic, lowest_vcn, val, val_len, ctx);
}

} // extern "C"

extern "C" {

// Resizing in place: the records behind a move, the record's own length
// is stored only when it stays a record (0 removes it). A record whose
// used size ends inside a is corrupt: -EIO.
int ntfs_attr_record_resize(MFT_RECORD *m, ATTR_RECORD *a, u32 new_size)
{
	new_size = (new_size + 7) & ~7u;
	if (new_size == a->length)
		return 0;
	u8 *end = (u8 *)a + a->length;
	if (end > (u8 *)m + m->bytes_in_use)
		return -EIO;
	u32 new_muse = m->bytes_in_use - a->length + new_size;
	if (new_muse > m->bytes_allocated)
		return -ENOSPC;
	memmove((u8 *)a + new_size, end, m->bytes_in_use - (end - (u8 *)m));
	m->bytes_in_use = new_muse;
	if (new_size >= 8)
		a->length = new_size;
	return 0;
}

int ntfs_resident_attr_value_resize(MFT_RECORD *m, ATTR_RECORD *a, u32 new_size)
{
	u32 old_size = a->data.resident.value_length;
	int err = ntfs_attr_record_resize(m, a, a->data.resident.value_offset + new_size);
	if (err)
		return err;
	if (new_size > old_size)
		memset((u8 *)a + a->data.resident.value_offset + old_size, 0, new_size - old_size);
	a->data.resident.value_length = new_size;
	return 0;
}

// The $AttrDef entry of type, or null: the table is sorted by type.
static const ATTR_DEF *ntfs_attr_find_in_attrdef(const ntfs_volume *vol, ATTR_TYPE type)
{
	const ATTR_DEF *ad = vol->attrdef;
	const ATTR_DEF *end = ad ? (const ATTR_DEF *)((const u8 *)ad + vol->attrdef_size) : nullptr;
	for (; ad && ad + 1 <= end && ad->type; ad++) {
		if (ad->type > type)
			break;
		if (ad->type == type)
			return ad;
	}
	return nullptr;
}

int ntfs_attr_size_bounds_check(const ntfs_volume *vol, ATTR_TYPE type, s64 size)
{
	if (type == AT_ATTRIBUTE_LIST && size > 0x40000)
		return -ERANGE;
	const ATTR_DEF *ad = ntfs_attr_find_in_attrdef(vol, type);
	if (!ad)
		return -ENOENT;
	if ((ad->min_size > 0 && size < ad->min_size) || (ad->max_size > 0 && size > ad->max_size))
		return -ERANGE;
	return 0;
}

int ntfs_attr_can_be_non_resident(const ntfs_volume *vol, ATTR_TYPE type)
{
	const ATTR_DEF *ad = ntfs_attr_find_in_attrdef(vol, type);
	if (!ad)
		return -ENOENT;
	return ad->flags & ATTR_DEF_RESIDENT ? -EPERM : 0;
}

int ntfs_attr_can_be_resident(const ntfs_volume *, ATTR_TYPE type)
{
	return type == AT_INDEX_ALLOCATION ? -EPERM : 0;
}

// The inode's runlist is complete in memory: no fragment is ever mapped
// here, so an unmapped region stays LCN_RL_NOT_MAPPED. The caller holds
// the runlist lock (for writing when write_locked).
// The extent of ni's attribute holding vcn, its mapping pairs merged into
// ni's runlist. The lookup runs on a context of its own over a fresh copy
// of the base record, so a caller's context is left as it was; only the
// base inode's scratch extent record is read again if the lookup moved it.
int ntfs_map_runlist_nolock(ntfs_inode *ni, VCN vcn, ntfs_attr_search_ctx *ctx)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = NInoTest(ni, NI_Attr) && ni->base_ntfs_ino ? ni->base_ntfs_ino : ni;
	(void)ctx;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return -ENOMEM;
	unsigned long old_ext = base_ni->ext_no;
	int err = ntfs_read_mft_record(vol, base_ni->mft_no, rec);
	if (!err) {
		ntfs_attr_search_ctx c;
		ntfs_attr_init_search_ctx(&c, base_ni, (MFT_RECORD *)rec);
		err = ntfs_attr_lookup(ni->type, ni->name, ni->name_len, CASE_SENSITIVE, vcn, nullptr, 0, &c);
		if (err == -ENOENT)
			err = -EIO;
		ATTR_RECORD *a = c.attr;
		if (!err && (!a->non_resident || ntfs_attr_record_check(vol, c.mrec, a)))
			err = -EIO;
		if (!err) {
			VCN end_vcn = a->data.non_resident.highest_vcn;
			if (end_vcn <= 0 && !a->data.non_resident.lowest_vcn)
				end_vcn = (ni->allocated_size >> vol->cluster_size_bits) - 1;
			if (vcn && vcn > end_vcn)
				err = -ENOENT;
		}
		if (!err) {
			runlist_element *rl = ntfs_mapping_pairs_decompress(vol, a, ni->runlist.rl);
			if (IS_ERR(rl))
				err = PTR_ERR(rl);
			else
				ni->runlist.rl = rl;
		}
	}
	kfree(rec);
	if (base_ni->ext_rec && base_ni->ext_no != old_ext) {
		base_ni->ext_no = 0;
		if (old_ext && !ntfs_read_mft_record(vol, old_ext, base_ni->ext_rec))
			base_ni->ext_no = old_ext;
	}
	return err;
}

int ntfs_map_runlist(ntfs_inode *ni, VCN vcn)
{
	down_write(&ni->runlist.lock);
	int err = 0;
	if (ntfs_rl_vcn_to_lcn(ni->runlist.rl, vcn) <= LCN_RL_NOT_MAPPED)
		err = ntfs_map_runlist_nolock(ni, vcn, nullptr);
	up_write(&ni->runlist.lock);
	return err;
}

// Held for reading or for writing as a flag says, which no contract can.
LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode *ni, const VCN vcn, const bool write_locked) __no_lock_analysis
{
	if (vcn < 0)
		return LCN_EIO;
	if (!ni->runlist.rl && !ni->allocated_size)
		return LCN_ENOENT;
	LCN lcn = ntfs_rl_vcn_to_lcn(ni->runlist.rl, vcn);
	if (lcn >= LCN_HOLE || lcn != LCN_RL_NOT_MAPPED)
		return lcn >= LCN_HOLE || lcn == LCN_ENOENT ? lcn : LCN_EIO;
	// Mapping changes the runlist: a reader's lock is given up for the
	// writer's and taken back afterwards.
	if (!write_locked) {
		up_read(&ni->runlist.lock);
		down_write(&ni->runlist.lock);
	}
	lcn = ntfs_rl_vcn_to_lcn(ni->runlist.rl, vcn);
	if (lcn == LCN_RL_NOT_MAPPED) {
		int err = ntfs_map_runlist_nolock(ni, vcn, nullptr);
		lcn = !err ? ntfs_rl_vcn_to_lcn(ni->runlist.rl, vcn)
		      : err == -ENOENT ? LCN_ENOENT
		      : err == -ENOMEM ? LCN_ENOMEM : LCN_EIO;
	}
	if (!write_locked)
		downgrade_write(&ni->runlist.lock);
	if (lcn < LCN_HOLE && lcn != LCN_ENOENT && lcn != LCN_ENOMEM)
		lcn = LCN_EIO;
	if (lcn < LCN_HOLE && lcn != LCN_ENOENT)
		ntfs_error(ni->vol->sb, "Failed with error code %lli.", (long long)lcn);
	return lcn;
}

} // extern "C"
