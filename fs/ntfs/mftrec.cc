// Records as inodes see them: mapped into a private copy under the
// inode's record lock, marked dirty and written back, new records handed
// out as inodes or as extents of a base inode, extents freed, and the
// extent inode objects that stand for them.
#include "fs/ntfs/vfs.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern kmem_cache *ntfs_inode_cache;

namespace {

const char S[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

inline void get_ni(ntfs_inode *ni) { __atomic_add_fetch(&ni->count, 1, __ATOMIC_ACQ_REL); }
inline void put_ni(ntfs_inode *ni) { __atomic_sub_fetch(&ni->count, 1, __ATOMIC_ACQ_REL); }

// The extent array grows four entries at a time.
int attach_extent(ntfs_inode *base_ni, ntfs_inode *ni) __requires(base_ni->extent_lock)
{
	if (!(base_ni->nr_extents & 3)) {
		auto **tmp = (ntfs_inode **)kmalloc((base_ni->nr_extents + 4) * sizeof(ntfs_inode *), GFP_NOFS);
		if (!tmp)
			return -ENOMEM;
		if (base_ni->nr_extents) {
			memcpy(tmp, base_ni->extent_ntfs_inos, base_ni->nr_extents * sizeof(ntfs_inode *));
			kfree(base_ni->extent_ntfs_inos);
		}
		base_ni->extent_ntfs_inos = tmp;
	}
	base_ni->extent_ntfs_inos[base_ni->nr_extents++] = ni;
	return 0;
}

} // namespace

extern "C" {

// Directory indexes share one name, never copied or freed.
const ntfschar ntfs_I30[5] = {'$', 'I', '3', '0', 0};

ntfs_inode *ntfs_new_extent_inode(super_block *sb, unsigned long mft_no)
{
	auto *ni = (ntfs_inode *)kmem_cache_alloc(ntfs_inode_cache, GFP_NOFS);
	if (!ni) {
		__ntfs_error("ntfs_alloc_extent_inode", sb, "Allocation of NTFS inode structure failed.");
		return nullptr;
	}
	memset(ni, 0, sizeof(*ni));
	__ntfs_init_inode(sb, ni);
	ni->mft_no = mft_no;
	ni->type = AT_UNUSED;
	ni->name = nullptr;
	ni->name_len = 0;
	return ni;
}

void ntfs_clear_extent_inode(ntfs_inode *ni)
{
	BUG_ON(NInoTest(ni, NI_Attr));
	BUG_ON(!ntfs_has_base(ni));
	if (NInoTest(ni, NI_Dirty) && ni->base_ntfs_ino && !is_bad_inode(VFS_I(ni->base_ntfs_ino)))
		ntfs_error(ni->vol->sb, "Clearing dirty extent inode!  Losing data!  This is a BUG!!!");
	__ntfs_clear_inode(ni);
	BUG_ON(ntfs_mrec_unshared(ni));
	BUG_ON(__atomic_sub_fetch(&ni->count, 1, __ATOMIC_ACQ_REL) != 0);
	kmem_cache_free(ntfs_inode_cache, ni);
}

// Generic inodes of one record number: the base (type 0) and the
// attribute and index inodes, told apart by type and name.
int ntfs_test_inode(struct inode *vi, ntfs_inode_key *na)
{
	if (vi->i_ino != na->mft_no)
		return 0;
	ntfs_inode *ni = NTFS_I(vi);
	if (!NInoTest(ni, NI_Attr))
		return na->type == AT_UNUSED;
	if (ni->type != na->type || ni->name_len != na->name_len)
		return 0;
	return !na->name_len || !memcmp(ni->name, na->name, na->name_len * sizeof(ntfschar));
}

int ntfs_init_locked_inode(struct inode *vi, ntfs_inode_key *na)
{
	ntfs_inode *ni = NTFS_I(vi);
	vi->i_ino = na->mft_no;
	ni->type = na->type;
	if (na->type == AT_INDEX_ALLOCATION)
		NInoSet(ni, NI_MstProtected);
	ni->name = na->name;
	ni->name_len = na->name_len;
	if (na->type == AT_UNUSED) {
		BUG_ON(na->name);
		BUG_ON(na->name_len);
		return 0;
	}
	NInoSet(ni, NI_Attr);
	if (na->name_len && na->name != ntfs_I30) {
		auto *name = (ntfschar *)kmalloc((na->name_len + 1) * sizeof(ntfschar), GFP_ATOMIC);
		if (!name) {
			// The inode is destroyed next: its teardown must not free
			// the caller's name.
			ni->name = nullptr;
			ni->name_len = 0;
			return -ENOMEM;
		}
		memcpy(name, na->name, na->name_len * sizeof(ntfschar));
		name[na->name_len] = 0;
		ni->name = name;
	}
	return 0;
}

// Reads the inode's record into a private copy, which it keeps.
static int read_mft_record_locked(ntfs_inode *ni, MFT_RECORD **m) __requires(ni->mrec_lock)
{
	ntfs_volume *vol = ni->vol;
	BUG_ON(ni->mrec);
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	int err = rec ? ntfs_read_mft_record(vol, ni->mft_no, rec) : -ENOMEM;
	if (err) {
		if (err == -EIO)
			NVolSetErrors(vol);
		kfree(rec);
		return err;
	}
	ni->mrec = rec;
	*m = (MFT_RECORD *)rec;
	return 0;
}

int ntfs_map_mft_record(ntfs_inode *ni, MFT_RECORD **m)
{
	ntfs_volume *vol = ni->vol;
	get_ni(ni);
	mutex_lock(&ni->mrec_lock);
	int err = read_mft_record_locked(ni, m);
	if (err) {
		mutex_unlock(&ni->mrec_lock);
		put_ni(ni);
		__ntfs_error("map_mft_record", vol->sb, "Failed with error code %lu.", (unsigned long)-err);
	}
	return err;
}

MFT_RECORD *map_mft_record(ntfs_inode *ni)
{
	MFT_RECORD *m;
	int err = ntfs_map_mft_record(ni, &m);
	if (err)
		return (MFT_RECORD *)ERR_PTR(err);
	ntfs_mrec_handed_over(ni);
	return m;
}

void unmap_mft_record(ntfs_inode *ni)
{
	BUG_ON(!ni->mrec);
	// The copy is the only place a change lives: one still dirty goes to
	// disk before it is dropped.
	if (NInoTest(ni, NI_Dirty))
		(void)write_mft_record_nolock(ni, (MFT_RECORD *)ni->mrec, 1);
	kfree(ni->mrec);
	ni->mrec = nullptr;
	mutex_unlock(&ni->mrec_lock);
	put_ni(ni);
}

void __mark_mft_record_dirty(ntfs_inode *ni)
{
	ntfs_inode *base_ni = ni;
	if (ntfs_has_base(ni))
		base_ni = ni->base_ntfs_ino;
	if (base_ni)
		__mark_inode_dirty(VFS_I(base_ni), I_DIRTY_SYNC | I_DIRTY_DATASYNC);
}

void mark_mft_record_dirty(ntfs_inode *ni)
{
	BUG_ON(NInoTest(ni, NI_Attr));
	if (__atomic_fetch_or(&ni->state, 1UL << NI_Dirty, __ATOMIC_ACQ_REL) & (1UL << NI_Dirty))
		return;
	__mark_mft_record_dirty(ni);
}

int write_mft_record_nolock(ntfs_inode *ni, MFT_RECORD *m, int sync)
{
	ntfs_volume *vol = ni->vol;
	BUG_ON(NInoTest(ni, NI_Attr));
	(void)sync;
	if (!(__atomic_fetch_and(&ni->state, ~(1UL << NI_Dirty), __ATOMIC_ACQ_REL) & (1UL << NI_Dirty)))
		return 0;
	// Records go out whole and synchronously, their $MFTMirr copy with
	// them (ntfs_write_mft_record).
	int err = ntfs_write_mft_record(vol, ni->mft_no, (const u8 *)m);
	if (err == -ENOMEM) {
		ntfs_error(vol->sb, "Not enough memory to write mft record.  Redirtying so the write is retried "
				    "later.");
		mark_mft_record_dirty(ni);
		return 0;
	}
	if (err == -EIO)
		ntfs_error(vol->sb, "I/O error while writing mft record 0x%lx!  Marking base inode as bad.  You "
				    "should unmount the volume and run chkdsk.", ni->mft_no);
	if (err)
		NVolSetErrors(vol);
	return err;
}

// Records are written whole from a mapped copy, so a record of a dirty
// $MFT page may go out unless an inode holds it mapped or dirty: its own
// write-back writes it then.
bool ntfs_may_write_mft_record(ntfs_volume *vol, const unsigned long mft_no, const MFT_RECORD *m,
			       ntfs_inode **locked_ni)
{
	*locked_ni = nullptr;
	ntfs_inode_key na = {mft_no, AT_UNUSED, nullptr, 0};
	super_block *sb = vol->sb;
	struct inode *vi = ilookup5_nowait(sb, mft_no, (int (*)(struct inode *, void *))ntfs_test_inode, &na);
	if (vi) {
		ntfs_inode *ni = NTFS_I(vi);
		get_ni(ni);
		if (NInoTest(ni, NI_Dirty) || !mutex_trylock(&ni->mrec_lock)) {
			put_ni(ni);
			iput(vi);
			return false;
		}
		*locked_ni = ni;
		ntfs_mrec_handed_over(ni);
		return true;
	}
	if (m->magic != magic_FILE || !m->base_mft_record)
		return true;
	na.mft_no = MREF(m->base_mft_record);
	vi = ilookup5_nowait(sb, na.mft_no, (int (*)(struct inode *, void *))ntfs_test_inode, &na);
	if (!vi)
		return true;
	ntfs_inode *base_ni = NTFS_I(vi);
	mutex_lock(&base_ni->extent_lock);
	ntfs_inode *eni = nullptr;
	for (int i = 0; i < base_ni->nr_extents; i++)
		if (base_ni->extent_ntfs_inos[i]->mft_no == mft_no) {
			eni = base_ni->extent_ntfs_inos[i];
			break;
		}
	if (!eni) {
		mutex_unlock(&base_ni->extent_lock);
		iput(vi);
		return true;
	}
	get_ni(eni);
	mutex_unlock(&base_ni->extent_lock);
	if (!mutex_trylock(&eni->mrec_lock)) {
		put_ni(eni);
		iput(vi);
		return false;
	}
	iput(vi);
	__atomic_fetch_and(&eni->state, ~(1UL << NI_Dirty), __ATOMIC_ACQ_REL);
	*locked_ni = eni;
	ntfs_mrec_handed_over(eni);
	return true;
}

ntfs_inode *ntfs_mft_record_alloc(ntfs_volume *vol, const int mode, ntfs_inode *base_ni, MFT_RECORD **mrec)
{
	BUG_ON(mode && base_ni);
	if (base_ni) {
		BUG_ON(ntfs_has_base(base_ni));
	} else if (!S_ISREG(mode) && !S_ISDIR(mode)) {
		return (ntfs_inode *)ERR_PTR(-EOPNOTSUPP);
	}
	super_block *sb = vol->sb;
	u8 *rec = (u8 *)kmalloc(vol->mft_record_size, GFP_NOFS);
	if (!rec)
		return (ntfs_inode *)ERR_PTR(-ENOMEM);
	MFT_REF base_ref = base_ni ? MK_MREF(base_ni->mft_no, base_ni->seq_no) : 0;
	s64 bit = ntfs_mft_record_alloc_nolock(vol, S_ISDIR(mode), base_ref, base_ni, (MFT_RECORD *)rec);
	if (bit < 0) {
		kfree(rec);
		return (ntfs_inode *)ERR_PTR(bit);
	}
	auto *m = (MFT_RECORD *)rec;
	ntfs_inode *ni;
	if (base_ni) {
		ni = ntfs_new_extent_inode(sb, bit);
		int err = ni ? 0 : -ENOMEM;
		if (ni) {
			ni->seq_no = m->sequence_number;
			ntfs_nr_extents_unshared(ni) = -1;
			ni->base_ntfs_ino = base_ni;
			mutex_lock(&base_ni->extent_lock);
			err = attach_extent(base_ni, ni);
			mutex_unlock(&base_ni->extent_lock);
			if (err) {
				ntfs_error(sb, "Failed to allocate internal buffer.");
				ntfs_clear_extent_inode(ni);
			}
		}
		if (err) {
			ntfs_error(sb, "Failed to map allocated extent mft record 0x%llx.", (long long)bit);
			goto free_record;
		}
	} else {
		struct inode *vi = new_inode(sb);
		if (!vi)
			goto free_record;
		ni = NTFS_I(vi);
		__ntfs_init_inode(sb, ni);
		vi->i_ino = bit;
		vi->i_version = 1;
		vi->i_uid = ntfs_uid_snapshot(vol);
		vi->i_gid = ntfs_gid_snapshot(vol);
		ni->mft_no = bit;
		if (S_ISDIR(mode)) {
			vi->i_mode = S_IFDIR | (0777 & ~ntfs_dmask_snapshot(vol));
			NInoSet(ni, NI_MstProtected);
			ni->type = AT_INDEX_ALLOCATION;
			ni->name = (ntfschar *)ntfs_I30;
			ni->name_len = 4;
			ni->index_block_size = 4096;
			ni->collation_rule = COLLATION_FILE_NAME;
			ni->index_vcn_size_bits =
				4096 >= vol->cluster_size ? vol->cluster_size_bits : NTFS_BLOCK_SIZE_BITS;
			vi->i_op = &ntfs_dir_inode_ops;
			vi->i_fop = &ntfs_dir_ops;
		} else {
			vi->i_mode = S_IFREG | (0777 & ~ntfs_fmask_snapshot(vol));
			ni->type = AT_DATA;
			vi->i_op = &ntfs_file_inode_ops;
			vi->i_fop = &ntfs_file_ops;
		}
		if (sb->s_flags & MS_RDONLY)
			vi->i_mode &= ~0222;
		vi->i_mapping->a_ops = &ntfs_aops;
		vi->i_atime = vi->i_mtime = vi->i_ctime = current_fs_time(sb);
		vi->i_size = 0;
		vi->i_blocks = 0;
		vi->i_blkbits = sb->s_blocksize_bits;
		ni->seq_no = m->sequence_number;
		vi->i_generation = m->sequence_number;
		__insert_inode_hash(vi, vi->i_ino);
	}
	// The record stays mapped for the caller, who fills it in.
	get_ni(ni);
	mutex_lock(&ni->mrec_lock);
	ni->mrec = rec;
	*mrec = m;
	ntfs_mrec_handed_over(ni);
	return ni;
free_record:
	if (ntfs_mft_record_free(vol, bit, m)) {
		ntfs_error(sb, "Failed to clear bit in mft bitmap.%s", S);
		NVolSetErrors(vol);
	}
	kfree(rec);
	return (ntfs_inode *)ERR_PTR(-ENOMEM);
}

int ntfs_extent_mft_record_free(ntfs_inode *ni, MFT_RECORD *m)
{
	ntfs_volume *vol = ni->vol;
	ntfs_inode *base_ni = ni->base_ntfs_ino;
	BUG_ON(NInoTest(ni, NI_Attr));
	BUG_ON(!ntfs_has_base(ni));
	BUG_ON(!base_ni);
	mutex_lock(&base_ni->extent_lock);
	BUG_ON(base_ni->nr_extents <= 0);
	// The caller's mapping and the set-up reference are all it may have.
	if (__atomic_load_n(&ni->count, __ATOMIC_ACQUIRE) > 2) {
		mutex_unlock(&base_ni->extent_lock);
		ntfs_error(vol->sb, "Tried to free busy extent inode 0x%lx, not freeing.", ni->mft_no);
		return -EBUSY;
	}
	int i = 0;
	while (i < base_ni->nr_extents && base_ni->extent_ntfs_inos[i] != ni)
		i++;
	if (i == base_ni->nr_extents) {
		mutex_unlock(&base_ni->extent_lock);
		ntfs_error(vol->sb, "Extent inode 0x%lx is not attached to its base inode 0x%lx.", ni->mft_no,
			   base_ni->mft_no);
		BUG();
	}
	base_ni->nr_extents--;
	memmove(base_ni->extent_ntfs_inos + i, base_ni->extent_ntfs_inos + i + 1,
		(base_ni->nr_extents - i) * sizeof(ntfs_inode *));
	mutex_unlock(&base_ni->extent_lock);
	// Written free before its bit is cleared: a crash between leaves a
	// record allocated and unused, never one in use and free.
	int err = ntfs_mft_record_free(vol, ni->mft_no, m);
	if (err) {
		mutex_lock(&base_ni->extent_lock);
		if (attach_extent(base_ni, ni)) {
			ntfs_error(vol->sb, "Failed to allocate internal buffer during rollback.%s", S);
			NVolSetErrors(vol);
		}
		mutex_unlock(&base_ni->extent_lock);
		mark_mft_record_dirty(ni);
		return err;
	}
	__atomic_fetch_and(&ni->state, ~(1UL << NI_Dirty), __ATOMIC_ACQ_REL);
	// Held since the caller mapped the record; dropped only on success,
	// which no contract can say.
	ntfs_mrec_locked(ni);
	unmap_mft_record(ni);
	ntfs_clear_extent_inode(ni);
	return 0;
}

} // extern "C"
