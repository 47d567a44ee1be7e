// ext3 inode allocation: the group choice (shared with ext2: Orlov, the old
// spread, or near the directory), the inode bitmaps through the journal,
// the initial state of a new inode, and reading an orphan at mount.
#include "fs/ext3/ext3.h"
#include "fs/ext_common/ialloc.h"
#include "fs/ext_common/super.h"
#include "fs/ext2/policy.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

static ext_group_table ext3_group_stats_read(super_block *sb)
{
	return ext_group_stats_read(sb, EXT3_SB(sb), ext3_get_group_desc, nullptr);
}

static buffer_head *ext3_read_inode_bitmap(super_block *sb, unsigned long block_group)
{
	ext3_group_desc *desc = ext3_get_group_desc(sb, block_group, nullptr);
	if (!desc)
		return nullptr;
	buffer_head *bh = ext3_sb_bread(sb, le32_to_cpu(desc->bg_inode_bitmap));
	if (!bh)
		ext3_error(sb, "read_inode_bitmap", "Cannot read inode bitmap - block_group = %lu, inode_bitmap = %u",
			   block_group, le32_to_cpu(desc->bg_inode_bitmap));
	return bh;
}

extern "C" {

void ext3_free_inode(journal_handle *handle, struct inode *inode)
{
	super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	int is_directory = S_ISDIR(inode->i_mode);
	buffer_head *bitmap_bh = nullptr, *bh2;
	ext3_group_desc *gdp;
	int err = 0, fatal;

	if (atomic_read(&inode->i_count) > 1) {
		printk("ext3_free_inode: inode has count=%d\n", atomic_read(&inode->i_count));
		return;
	}
	if (inode->i_nlink) {
		printk("ext3_free_inode: inode has nlink=%d\n", inode->i_nlink);
		return;
	}
	if (!sb) {
		printk("ext3_free_inode: inode on nonexistent device\n");
		return;
	}
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	clear_inode(inode);
	if (ino < (unsigned long)EXT3_FIRST_INO(sb) || ino > le32_to_cpu(es->s_inodes_count)) {
		ext3_error(sb, "ext3_free_inode", "reserved or nonexistent inode %lu", ino);
		return;
	}
	unsigned long block_group = (ino - 1) / EXT3_INODES_PER_GROUP(sb);
	unsigned long bit = (ino - 1) % EXT3_INODES_PER_GROUP(sb);
	bitmap_bh = ext3_read_inode_bitmap(sb, block_group);
	if (!bitmap_bh)
		return;
	fatal = ext3_journal_get_write_access(handle, bitmap_bh);
	if (fatal)
		goto error_return;
	if (!ext2_clear_bit_atomic(bit, (u8 *)bitmap_bh->b_data)) {
		ext3_error(sb, "ext3_free_inode", "bit already cleared for inode %lu", ino);
	} else {
		gdp = ext3_get_group_desc(sb, block_group, &bh2);
		fatal = gdp ? ext3_journal_get_write_access(handle, bh2) : -EIO;
		if (fatal)
			goto error_return;
		spin_lock(ext_bgl_lock(sbi, block_group));
		le16_add_cpu(&gdp->bg_free_inodes_count, 1);
		if (is_directory)
			le16_add_cpu(&gdp->bg_used_dirs_count, -1);
		spin_unlock(ext_bgl_lock(sbi, block_group));
		percpu_counter_inc(&sbi->s_freeinodes_counter);
		if (is_directory)
			percpu_counter_dec(&sbi->s_dirs_counter);
		err = ext3_journal_dirty_metadata(handle, bh2);
		if (!fatal)
			fatal = err;
	}
	err = ext3_journal_dirty_metadata(handle, bitmap_bh);
	if (!fatal)
		fatal = err;
	sb->s_dirt = 1;
error_return:
	brelse(bitmap_bh);
	ext3_std_error(sb, fatal);
}

// The state of a new inode numbered ino in group: owner and group by the
// directory's rules, times, empty block map, the flags it inherits.
static void ext3_init_new_inode(journal_handle *handle, struct inode *inode, struct inode *dir, int mode,
				unsigned long ino, long group)
{
	super_block *sb = inode->i_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_inode_info *ei = EXT3_I(inode);
	ext3_inode_unshared(ei);

	ext_init_new_inode_ids(sb, inode, dir, mode, ino, ext3_test_opt(sb, GRPID));
	memset(ei->i_data, 0, sizeof(ei->i_data));
	ei->i_dir_start_lookup = 0;
	ei->i_disksize = 0;
	// Only the directory flags that mean something for the new type pass
	// down: a device node or symlink takes no data or sync modes.
	ei->i_flags = EXT3_I(dir)->i_flags & EXT3_FL_INHERITED;
	if (S_ISREG(mode))
		ei->i_flags &= ~(EXT3_DIRSYNC_FL | EXT3_TOPDIR_FL);
	else if (!S_ISDIR(mode))
		ei->i_flags &= EXT3_NODUMP_FL | EXT3_NOATIME_FL;
	ei->i_file_acl = 0;
	ei->i_dir_acl = 0;
	ei->i_dtime = 0;
	ei->i_block_alloc_info = nullptr;
	ei->i_block_group = group;
	ei->i_extra_isize = EXT3_INODE_SIZE(sb) > EXT3_GOOD_OLD_INODE_SIZE ? sizeof(ext3_inode) - EXT3_GOOD_OLD_INODE_SIZE
									   : 0;
	ext3_set_inode_flags(inode);
	if (IS_DIRSYNC(inode))
		handle->h_sync = 1;
	spin_lock(&sbi->s_next_gen_lock);
	inode->i_generation = sbi->s_next_generation++;
	spin_unlock(&sbi->s_next_gen_lock);
	ei->i_state = EXT3_STATE_NEW;
}

// A live inode of this number had its bit clear: the bit and the free
// count are right now, the directory count is not; the new inode goes
// without the delete path, which would write over the live one's slot.
static void ext3_new_inode_in_use(journal_handle *handle, struct inode *inode, int mode, long group,
				  ext3_group_desc *gdp, buffer_head *bh2)
{
	super_block *sb = inode->i_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_error(sb, "ext3_new_inode", "inode %lu in use but free in its bitmap", inode->i_ino);
	if (S_ISDIR(mode)) {
		spin_lock(ext_bgl_lock(sbi, group));
		le16_add_cpu(&gdp->bg_used_dirs_count, -1);
		spin_unlock(ext_bgl_lock(sbi, group));
		percpu_counter_dec(&sbi->s_dirs_counter);
		(void)__ext3_journal_dirty_metadata("ext3_new_inode", handle, bh2);
	}
	make_bad_inode(inode);
}

struct inode *ext3_new_inode(journal_handle *handle, struct inode *dir, int mode)
{
	super_block *sb = dir->i_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	buffer_head *bh2 = nullptr;
	ext3_group_desc *gdp = nullptr;
	long group;
	unsigned long ino = 0;
	int err;

	if (!dir || !dir->i_nlink)
		return ERR_PTR(-EPERM);
	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR(-ENOMEM);
	buffer_head *bitmap_bh = nullptr;
	{
		ext_group_table t = ext3_group_stats_read(sb);
		if (!t.g) {
			err = -ENOMEM;
			goto fail;
		}
		group = ext_find_inode_group(sb, sbi, &t, dir, EXT3_I(dir)->i_block_group, EXT3_I(dir)->i_flags, mode,
					     ext3_test_opt(sb, OLDALLOC));
		kfree(t.g);
	}
	err = -ENOSPC;
	if (group < 0)
		goto out;

	for (unsigned long i = 0; i < ext_groups_count(sbi); i++) {
		err = -EIO;
		gdp = ext3_get_group_desc(sb, group, &bh2);
		if (!gdp)
			goto fail;
		brelse(bitmap_bh);
		bitmap_bh = ext3_read_inode_bitmap(sb, group);
		if (!bitmap_bh)
			goto fail;
		ino = 0;
		for (;;) {
			ino = find_next_zero_bit((unsigned long *)bitmap_bh->b_data, EXT3_INODES_PER_GROUP(sb), ino);
			if (ino >= EXT3_INODES_PER_GROUP(sb))
				break;
			// The reserved inodes of group 0 are never handed out,
			// whatever a damaged bitmap says.
			if (group == 0 && ino + 1 < (unsigned long)EXT3_FIRST_INO(sb)) {
				ino = EXT3_FIRST_INO(sb) - 1;
				continue;
			}
			err = ext3_journal_get_write_access(handle, bitmap_bh);
			if (err)
				goto fail;
			if (!ext2_set_bit_atomic(ino, (u8 *)bitmap_bh->b_data)) {
				err = ext3_journal_dirty_metadata(handle, bitmap_bh);
				if (err)
					goto fail;
				goto got;
			}
			journal_release_buffer(handle, bitmap_bh);
			if (++ino >= EXT3_INODES_PER_GROUP(sb))
				break;
		}
		if (++group == (long)ext_groups_count(sbi))
			group = 0;
	}
	err = -ENOSPC;
	goto out;
got:
	ino += group * EXT3_INODES_PER_GROUP(sb) + 1;
	if (ino < (unsigned long)EXT3_FIRST_INO(sb) || ino > le32_to_cpu(es->s_inodes_count)) {
		ext3_error(sb, "ext3_new_inode", "reserved inode or inode > inodes count - block_group = %d, inode=%lu",
			   (int)group, ino);
		err = -EIO;
		goto fail;
	}
	err = ext3_journal_get_write_access(handle, bh2);
	if (err)
		goto fail;
	spin_lock(ext_bgl_lock(sbi, group));
	le16_add_cpu(&gdp->bg_free_inodes_count, -1);
	if (S_ISDIR(mode))
		le16_add_cpu(&gdp->bg_used_dirs_count, 1);
	spin_unlock(ext_bgl_lock(sbi, group));
	err = ext3_journal_dirty_metadata(handle, bh2);
	if (err)
		goto fail;
	percpu_counter_dec(&sbi->s_freeinodes_counter);
	if (S_ISDIR(mode))
		percpu_counter_inc(&sbi->s_dirs_counter);
	sb->s_dirt = 1;

	ext3_init_new_inode(handle, inode, dir, mode, ino, group);
	if (insert_inode_locked(inode) < 0) {
		ext3_new_inode_in_use(handle, inode, mode, group, gdp, bh2);
		err = -EINVAL;
		goto fail_drop;
	}
	err = ext3_mark_inode_dirty(handle, inode);
	if (err) {
		ext3_std_error(sb, err);
		goto fail_drop;
	}
	brelse(bitmap_bh);
	return inode;

fail:
	ext3_std_error(sb, err);
out:
	brelse(bitmap_bh);
	iput(inode);
	return ERR_PTR(err);
fail_drop:
	// Past insert_inode_locked the inode leaves without the delete path.
	inode->i_nlink = 0;
	unlock_new_inode(inode);
	brelse(bitmap_bh);
	iput(inode);
	return ERR_PTR(err);
}

// The inode at the head of the orphan list; a number or bitmap bit that
// cannot be an orphan is reported.
struct inode *ext3_orphan_get(super_block *sb, unsigned long ino)
{
	unsigned long max_ino = le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count);
	struct inode *inode = nullptr;
	int err = -EIO;
	if (ino > max_ino || ino < (unsigned long)EXT3_FIRST_INO(sb)) {
		ext3_warning(sb, __func__, "bad orphan ino %lu!  e2fsck was run?", ino);
		return ERR_PTR(-EIO);
	}
	unsigned long block_group = (ino - 1) / EXT3_INODES_PER_GROUP(sb);
	unsigned long bit = (ino - 1) % EXT3_INODES_PER_GROUP(sb);
	bh_ref bitmap_bh(ext3_read_inode_bitmap(sb, block_group));
	if (!bitmap_bh) {
		ext3_warning(sb, __func__, "inode bitmap error for orphan %lu", ino);
		return ERR_PTR(-EIO);
	}
	if (!ext2_test_bit(bit, (const u8 *)bitmap_bh->b_data))
		goto bad_orphan;
	inode = ext3_iget(sb, ino);
	if (IS_ERR(inode)) {
		err = PTR_ERR(inode);
		inode = nullptr;
		goto bad_orphan;
	}
	// A linked orphan that cannot be truncated would never leave the
	// list, and the cleanup would take it again forever.
	if (inode->i_nlink && !ext3_can_truncate(inode))
		goto bad_orphan;
	// An orphan's link to the next one is its deletion time slot.
	if (EXT3_I(inode)->i_dtime > max_ino)
		goto bad_orphan;
	return inode;

bad_orphan:
	ext3_warning(sb, __func__, "bad orphan inode %lu!  e2fsck was run?", ino);
	printk("<5>ext3_test_bit(bit=%d, block=%llu) = %d\n", (int)bit, (unsigned long long)bitmap_bh->b_blocknr,
	       ext2_test_bit(bit, (const u8 *)bitmap_bh->b_data));
	printk("<5>inode=%p\n", (void *)inode);
	if (inode) {
		printk("<5>is_bad_inode(inode)=%d\n", is_bad_inode(inode));
		printk("<5>NEXT_ORPHAN(inode)=%u\n", EXT3_I(inode)->i_dtime);
		printk("<5>max_ino=%lu\n", max_ino);
		printk("<5>i_nlink=%u\n", inode->i_nlink);
		// No blocks are freed on a bad orphan's account.
		if (inode->i_nlink == 0)
			inode->i_blocks = 0;
		iput(inode);
	}
	return ERR_PTR(err);
}

unsigned long ext3_count_free_inodes(super_block *sb)
{
	return ext_sum_descs(sb, ext_groups_count(EXT3_SB(sb)), ext3_get_group_desc, EXT_FREE_INODES);
}

unsigned long ext3_count_dirs(super_block *sb)
{
	return ext_sum_descs(sb, ext_groups_count(EXT3_SB(sb)), ext3_get_group_desc, EXT_USED_DIRS);
}

}	// extern "C"
