// NFS handles of FAT files: the inode number and generation, backed by
// the directory-entry position and start clusters for a cold cache.
#include "fs/fat/fat.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"

// Packs a FAT inode's identity into five words and turns them back into a dentry. Decoding first
// looks for a cached inode with the same number and generation, then falls back to the
// directory-entry position, checked against the start cluster. Parents are found through the ".."
// entry, with the super block locked.
#define FAT_FID_TYPE 3
#define FAT_FID_WORDS 5

static int fat_encode_fh(dentry *de, u32 *fh, int *lenp, int)
{
	int len = *lenp;
	inode *inode = de->d_inode;
	u32 ipos_h, ipos_m, ipos_l;

	if (len < FAT_FID_WORDS)
		return 255;	/* no room */

	// The position is split so its low byte fits above the 28-bit cluster numbers: 0x12345 gives
	// 0x123, 0x40000000 and 0x50000000, which the decoder joins back into 0x12345.
	ipos_h = (u32)(MSDOS_I(inode)->i_pos >> 8);
	ipos_m = (u32)((MSDOS_I(inode)->i_pos & 0xf0) << 24);
	ipos_l = (u32)((MSDOS_I(inode)->i_pos & 0x0f) << 28);
	*lenp = FAT_FID_WORDS;
	fh[0] = (u32)inode->i_ino;
	fh[1] = inode->i_generation;
	fh[2] = ipos_h;
	fh[3] = ipos_m | (u32)MSDOS_I(inode)->i_logstart;
	// Holding d_lock keeps d_parent from changing while its start cluster is read.
	spin_lock(&de->d_lock);
	fh[4] = ipos_l | (u32)MSDOS_I(de->d_parent->d_inode)->i_logstart;
	spin_unlock(&de->d_lock);
	return FAT_FID_TYPE;
}

static dentry *fat_fh_to_dentry(super_block *sb, void *fid, int fh_len, int fh_type)
{
	u32 *fh = (u32 *)fid;
	inode *inode = nullptr;
	dentry *result;

	if (fh_type != FAT_FID_TYPE || fh_len < FAT_FID_WORDS)
		return nullptr;

	inode = ilookup(sb, fh[0]);
	if (inode && inode->i_generation != fh[1]) {
		iput(inode);
		inode = nullptr;
	}
	if (!inode) {
		// Cold cache: the entry's position, if the start cluster agrees.
		loff_t i_pos = ((loff_t)fh[2] << 8) | ((fh[3] >> 24) & 0xf0) | (fh[4] >> 28);
		inode = fat_iget(sb, i_pos);
		// The slot may since have been reused by another file, so a different start cluster drops
		// the inode and the handle becomes stale.
		if (inode && MSDOS_I(inode)->i_logstart != (int)(fh[3] & 0x0fffffff)) {
			iput(inode);
			inode = nullptr;
		}
	}
	if (!inode)
		return (dentry *)ERR_PTR(-ESTALE);

	result = d_obtain_alias(inode);
	if (!IS_ERR(result))
		result->d_op = sb->s_root->d_op;
	return result;
}

static dentry *fat_get_parent(dentry *child)
{
	super_block *sb = child->d_sb;
	buffer_head *bh;
	msdos_dir_entry *de;
	loff_t i_pos;
	dentry *parent;
	inode *inode;
	int err;

	lock_super(sb);
	err = fat_get_dotdot_entry(child->d_inode, &bh, &de, &i_pos);
	if (err) {
		parent = (dentry *)ERR_PTR(err);
		goto out;
	}
	inode = fat_build_inode(sb, de, i_pos);
	// The entry lies inside bh, so the buffer is released only once the inode has been built.
	brelse(bh);
	if (IS_ERR(inode)) {
		parent = (dentry *)inode;
		goto out;
	}

	parent = d_obtain_alias(inode);
	if (!IS_ERR(parent))
		parent->d_op = sb->s_root->d_op;
out:
	unlock_super(sb);
	return parent;
}

constinit const export_ops fat_export_ops = {
	.encode_fh = fat_encode_fh,
	.fh_to_dentry = fat_fh_to_dentry,
	.get_parent = fat_get_parent,
};
