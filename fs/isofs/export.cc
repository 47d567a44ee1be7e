// NFS handles of ISO 9660 files: the position of the directory record
// (and of the parent's) with the generation.
#include "fs/isofs/isofs.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

// Turns cached inodes into file handles and handles back into dentries. Encoding copies the block,
// offset and generation out of the inode; decoding passes them to isofs_export_iget, which finds
// the inode again by its position and compares generations. The parent of a directory needs no
// handle words, since isofs_export_get_parent reads it from the disc.
static dentry *isofs_export_iget(super_block *sb, unsigned long block, unsigned long offset, u32 generation)
{
	if (block == 0)
		return (dentry *)ERR_PTR(-ESTALE);
	struct inode *inode = isofs_iget(sb, block, offset);
	if (IS_ERR(inode))
		return (dentry *)inode;
	// A generation of 0 in the handle matches any inode.
	if (generation && inode->i_generation != generation) {
		iput(inode);
		return (dentry *)ERR_PTR(-ESTALE);
	}
	// d_obtain_alias takes over the inode reference, even when it fails, so no iput follows.
	return d_obtain_alias(inode);
}

// The parent of a directory: the ".." record, the second of its first
// block.
static dentry *isofs_export_get_parent(dentry *child)
{
	unsigned long parent_block = 0, parent_offset = 0;
	inode *child_inode = child->d_inode;
	iso_inode_info *e_child_inode = ISOFS_I(child_inode);
	iso_directory_record *de;
	buffer_head *bh;
	dentry *rv;

	if (!S_ISDIR(child_inode->i_mode)) {
		printk(KERN_ERR "isofs: isofs_export_get_parent(): child is not a directory!\n");
		return (dentry *)ERR_PTR(-EACCES);
	}
	// A normalized directory is known by the start of its own first block; only then is the record
	// at the start of that block its ".".
	if (e_child_inode->i_iget5_offset != 0) {
		printk(KERN_ERR "isofs: isofs_export_get_parent(): child directory not normalized!\n");
		return (dentry *)ERR_PTR(-EACCES);
	}
	parent_block = e_child_inode->i_iget5_block;
	bh = isofs_sb_bread(child_inode->i_sb, parent_block);
	if (!bh)
		return (dentry *)ERR_PTR(-EACCES);
	// The first record is ".": its length leads to "..".
	de = (iso_directory_record *)bh->b_data;
	parent_offset = (unsigned long)isonum_711(de->length);
	// The extra byte is name[0], which the test below reads.
	if (parent_offset + sizeof(iso_directory_record) + 1 > child_inode->i_sb->s_blocksize) {
		brelse(bh);
		printk(KERN_ERR "isofs: Unable to find the \"..\" directory for NFS.\n");
		return (dentry *)ERR_PTR(-EACCES);
	}
	de = (iso_directory_record *)(bh->b_data + parent_offset);
	if ((isonum_711(de->name_len) != 1) || (de->name[0] != 1)) {
		brelse(bh);
		printk(KERN_ERR "isofs: Unable to find the \"..\" directory for NFS.\n");
		return (dentry *)ERR_PTR(-EACCES);
	}
	// Both positions go in as those of ".." and are used afterwards as the parent's own. de points
	// into bh, so the buffer is released only after this call.
	isofs_normalize_block_and_offset(de, &parent_block, &parent_offset,
					 ISOFS_SB(child_inode->i_sb)->s_high_sierra);
	brelse(bh);
	inode *pi = isofs_iget(child_inode->i_sb, parent_block, parent_offset);
	if (IS_ERR(pi))
		return (dentry *)pi;
	rv = d_obtain_alias(pi);
	return rv;
}

static int isofs_export_encode_fh(dentry *dentry, u32 *fh32, int *max_len, int connectable)
{
	struct inode *inode = dentry->d_inode;
	iso_inode_info *ei = ISOFS_I(inode);
	int len = *max_len;
	int type = 1;
	u16 *fh16 = (u16 *)fh32;

	// Three words, or five for a handle that also names the parent.
	if (len < 3 || (connectable && len < 5))
		return 255;

	len = 3;
	fh32[0] = (u32)ei->i_iget5_block;
	// fh16[2] and fh16[3] are the two halves of fh32[1]: the own offset, then the parent's or 0.
	// Offsets stay below the block size, 2048 at most, so 16 bits hold them.
	fh16[2] = (u16)ei->i_iget5_offset;
	fh16[3] = 0;
	fh32[2] = inode->i_generation;
	if (connectable && !S_ISDIR(inode->i_mode)) {
		struct inode *parent;
		iso_inode_info *eparent;
		// The lock keeps d_parent from changing while the parent's words are copied.
		spin_lock(&dentry->d_lock);
		parent = dentry->d_parent->d_inode;
		eparent = ISOFS_I(parent);
		fh32[3] = (u32)eparent->i_iget5_block;
		fh16[3] = (u16)eparent->i_iget5_offset;
		fh32[4] = parent->i_generation;
		spin_unlock(&dentry->d_lock);
		len = 5;
		type = 2;
	}
	*max_len = len;
	return type;
}

static dentry *isofs_fh_to_dentry(super_block *sb, void *fid, int fh_len, int fh_type)
{
	u32 *fh32 = (u32 *)fid;
	u16 *fh16 = (u16 *)fid;
	// Types 1 and 2 share their first three words, so either will do here.
	if (fh_len < 3 || fh_type > 2)
		return nullptr;
	return isofs_export_iget(sb, fh32[0], fh16[2], fh32[2]);
}

static dentry *isofs_fh_to_parent(super_block *sb, void *fid, int fh_len, int fh_type)
{
	u32 *fh32 = (u32 *)fid;
	u16 *fh16 = (u16 *)fid;
	if (fh_type != 2)
		return nullptr;
	// A type 2 handle cut short yields block 0, which ends in -ESTALE, or generation 0, which is
	// not compared.
	return isofs_export_iget(sb, fh_len > 3 ? fh32[3] : 0, fh16[3], fh_len > 4 ? fh32[4] : 0);
}

constinit const export_ops isofs_export_ops = {
	.encode_fh = isofs_export_encode_fh,
	.fh_to_dentry = isofs_fh_to_dentry,
	.fh_to_parent = isofs_fh_to_parent,
	.get_parent = isofs_export_get_parent,
};
