// ext2 inodes: reading and writing the on-disk inode, deletion and
// attribute changes. The block map and truncation are in block_map.cc.
#include "fs/ext2/ext2.h"
#include "fs/ext_common/inode.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/writeback.h"
#include "vorix/timekeeping.h"

// Moves inodes between their slots in the on-disk inode table and memory. Both ext2_iget and
// __ext2_write_inode find the slot through ext2_get_inode, which hands back a pointer into a
// buffer that the caller must release. Loading fills the inode and picks its operation tables
// before unlocking it for other tasks. Deletion writes the inode once more with its deletion time,
// then frees its blocks and finally its number.
extern "C" int sync_inode(struct inode *inode, writeback_control *wbc);

static bool ext2_inode_is_fast_symlink(struct inode *inode)
{
	// i_blocks counts 512-byte units and includes the ACL block. With 4096-byte blocks that block
	// accounts for 8, so a link with an ACL and i_blocks of 8 still has its target in the inode.
	int ea_blocks = EXT2_I(inode)->i_file_acl ? (inode->i_sb->s_blocksize >> 9) : 0;
	return S_ISLNK(inode->i_mode) && inode->i_blocks - ea_blocks == 0;
}

static ext3_inode *ext2_get_inode(super_block *sb, unsigned long ino, buffer_head **p)
{
	*p = nullptr;
	// Below the first ordinary inode number only the root is accepted.
	if ((ino != EXT3_ROOT_INO && ino < (unsigned long)EXT2_FIRST_INO(sb)) ||
	    ino > le32_to_cpu(EXT2_SB(sb)->s_es->s_inodes_count)) {
		ext2_error(sb, "ext2_get_inode", "bad inode number: %lu", ino);
		return ERR_PTR(-EINVAL);
	}
	unsigned long block_group = (ino - 1) / EXT2_INODES_PER_GROUP(sb);
	ext3_group_desc *gdp = ext2_get_group_desc(sb, block_group, nullptr);
	if (!gdp)
		return ERR_PTR(-EIO);
	// Inode numbers start at 1. With 128-byte inodes and 1024-byte blocks, inode 12 of group 0 has
	// offset 11 * 128 = 1408: table block 1, byte 384 within it.
	unsigned long offset = ((ino - 1) % EXT2_INODES_PER_GROUP(sb)) * EXT2_INODE_SIZE(sb);
	unsigned long block = le32_to_cpu(gdp->bg_inode_table) + (offset >> EXT2_BLOCK_SIZE_BITS(sb));
	buffer_head *bh = __bread(sb->s_bdev, block, sb->s_blocksize);
	if (!bh)
		return ERR_PTR(-EIO);
	*p = bh;
	// The mask relies on the block size being a power of two.
	offset &= EXT2_BLOCK_SIZE(sb) - 1;
	return (ext3_inode *)(bh->b_data + offset);
}

extern "C" {

void ext2_set_inode_flags(struct inode *inode) { ext_set_inode_flags(inode, EXT2_I(inode)->i_flags); }

void ext2_get_inode_flags(ext2_inode_info *ei) { ei->i_flags = ext_get_inode_flags(ei->i_flags, ei->vfs_inode.i_flags); }

void ext2_set_aops(struct inode *inode)
{
	inode->i_mapping->a_ops = test_opt(inode->i_sb, NOBH) ? &ext2_nobh_aops : &ext2_aops;
}

struct inode *ext2_iget(super_block *sb, unsigned long ino)
{
	buffer_head *bh;
	struct inode *inode = iget_locked(sb, ino);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	// An inode already in the cache is returned as it is; only a new, still locked one is filled
	// below.
	if (!(inode_state_snapshot(inode) & I_NEW))
		return inode;

	ext2_inode_info *ei = EXT2_I(inode);
	ext2_inode_unshared(ei);
	ei->i_block_alloc_info = nullptr;
	ext3_inode *raw_inode = ext2_get_inode(inode->i_sb, ino, &bh);
	long ret;
	if (IS_ERR(raw_inode)) {
		ret = PTR_ERR(raw_inode);
		goto bad_inode;
	}

	ext_inode_from_raw(inode, raw_inode, !test_opt(inode->i_sb, NO_UID32));
	ei->i_dtime = le32_to_cpu(raw_inode->i_dtime);
	// A cleared inode: deleted unless it is part of an unfinished delete.
	if (inode->i_nlink == 0 && (inode->i_mode == 0 || ei->i_dtime)) {
		brelse(bh);
		ret = -ESTALE;
		goto bad_inode;
	}
	{
		const ext_inode_fields f = {&ei->i_flags, &ei->i_file_acl, &ei->i_dir_acl, ei->i_data};
		ext_inode_fields_from_raw(inode, raw_inode, &f);
	}
	ei->i_faddr = le32_to_cpu(raw_inode->i_faddr);
	ei->i_frag_no = raw_inode->l_i_frag;
	ei->i_frag_size = raw_inode->l_i_fsize;
	// The disk value served only the test above. Zeroing it keeps a later write-back from marking
	// a live inode deleted.
	ei->i_dtime = 0;
	ei->i_state = 0;
	ei->i_block_group = (ino - 1) / EXT2_INODES_PER_GROUP(inode->i_sb);
	ei->i_dir_start_lookup = 0;

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = &ext2_file_inode_operations;
		ext2_set_aops(inode);
		inode->i_fop = &ext2_file_operations;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &ext2_dir_inode_operations;
		inode->i_fop = &ext2_dir_operations;
		ext2_set_aops(inode);
	} else if (S_ISLNK(inode->i_mode)) {
		// This test needs i_blocks and i_file_acl, so both must have been loaded by now.
		if (ext2_inode_is_fast_symlink(inode)) {
			inode->i_op = &ext2_fast_symlink_inode_operations;
			ext_fast_symlink_terminate(inode, ei->i_data, sizeof(ei->i_data));
		} else {
			inode->i_op = &ext2_symlink_inode_operations;
			ext2_set_aops(inode);
		}
	} else {
		inode->i_op = &ext2_special_inode_operations;
		ext_init_special_from_raw(inode, raw_inode);
	}
	brelse(bh);
	ext2_set_inode_flags(inode);
	// From here other tasks may use the inode, so its fields, operations and flags must be
	// complete.
	unlock_new_inode(inode);
	return inode;

bad_inode:
	iget_failed(inode);
	return ERR_PTR(ret);
}

int __ext2_write_inode(struct inode *inode, int do_sync)
{
	ext2_inode_info *ei = EXT2_I(inode);
	super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	buffer_head *bh;
	ext3_inode *raw_inode = ext2_get_inode(sb, ino, &bh);
	int err = 0;

	// Every lookup failure becomes -EIO, even the -EINVAL for a bad number.
	if (IS_ERR(raw_inode))
		return -EIO;
	// A new inode's whole slot is cleared first: bytes past 128 too.
	if (ei->i_state & EXT2_STATE_NEW)
		memset(raw_inode, 0, EXT2_SB(sb)->s_inode_size);
	// Flags changed on the VFS inode are folded back into i_flags before it is stored.
	ext2_get_inode_flags(ei);
	ext_inode_to_raw(raw_inode, inode, !test_opt(sb, NO_UID32), ei->i_dtime, ei->i_flags, ei->i_file_acl);
	raw_inode->i_size = cpu_to_le32((u32)inode->i_size);
	raw_inode->i_faddr = cpu_to_le32(ei->i_faddr);
	raw_inode->l_i_frag = ei->i_frag_no;
	raw_inode->l_i_fsize = ei->i_frag_size;
	// i_dir_acl and i_size_high name the same on-disk word, so a regular file stores the upper
	// half of its size there and other types their directory ACL.
	if (!S_ISREG(inode->i_mode))
		raw_inode->i_dir_acl = cpu_to_le32(ei->i_dir_acl);
	else {
		raw_inode->i_size_high = cpu_to_le32((u32)(inode->i_size >> 32));
		// A size of 2^31 bytes or more needs the large-file feature recorded in the superblock.
		// Once it is set on a dynamic-revision volume, later writes skip this step.
		if (inode->i_size > 0x7fffffffLL) {
			if (!EXT2_HAS_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_LARGE_FILE) ||
			    EXT2_SB(sb)->s_es->s_rev_level == cpu_to_le32(EXT3_GOOD_OLD_REV)) {
				lock_kernel();
				ext2_update_dynamic_rev(sb);
				EXT2_SET_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_LARGE_FILE);
				unlock_kernel();
				ext2_write_super(sb);
			}
		}
	}
	ext_blocks_to_raw(raw_inode, inode, ei->i_data);
	mark_buffer_dirty(bh);
	if (do_sync) {
		(void)sync_dirty_buffer(bh);
		// The buffer's own state reveals a failed write. Without do_sync the buffer is only marked
		// dirty, and 0 says nothing about the disk.
		if (buffer_req(bh) && !buffer_uptodate(bh)) {
			char b[32];
			printk("IO error syncing ext2 inode [%s:%08lx]\n", bdevname(sb->s_bdev, b),
			       (unsigned long)ino);
			err = -EIO;
		}
	}
	// Later writes must keep the slot's other bytes, so the clearing happens only for the first
	// one.
	ei->i_state &= ~EXT2_STATE_NEW;
	brelse(bh);
	return err;
}

int ext2_write_inode(struct inode *inode, int wait) { return __ext2_write_inode(inode, wait); }

int ext2_sync_inode(struct inode *inode)
{
	writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	// Zero asks for no data pages, just the inode itself.
	wbc.nr_to_write = 0;
	return sync_inode(inode, &wbc);
}

void ext2_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	if (is_bad_inode(inode))
		goto no_delete;
	// A nonzero time together with a zero link count makes ext2_iget refuse the inode as stale.
	EXT2_I(inode)->i_dtime = (u32)get_seconds();
	mark_inode_dirty(inode);
	(void)__ext2_write_inode(inode, inode_needs_sync(inode));
	inode->i_size = 0;
	if (inode->i_blocks)
		ext2_truncate(inode);
	// This comes last because clearing the bitmap bit lets ext2_new_inode reuse the number. It
	// also calls clear_inode, which the bad-inode path must do itself.
	ext2_free_inode(inode);
	return;
no_delete:
	clear_inode(inode);
}

int ext2_setattr(struct dentry *dentry, iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	// A refused change returns here, before any attribute is touched.
	TRY(inode_change_ok(inode, iattr));
	return inode_setattr(inode, iattr);
}

}	// extern "C"
