// Super block checks shared by ext2 and ext3.
#include "fs/ext_common/super.h"
#include "fs/ext_common/balloc.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/timekeeping.h"

extern "C" {

// Decides whether a volume's super block and group descriptors can be used for mounting or for
// going writable, and also finds descriptor blocks, sums descriptor counts and prints the options
// in force. What differs between the file systems, such as supported feature masks, message
// prefixes and descriptor lookups, comes in through parameters. The checks return 0 for good and a
// negative value for bad, except ext_check_descriptors, which returns 1 for good and 0 for bad.
// On-disk fields are little-endian and are converted wherever their value is used.
int ext_remount_rw_features(const char *prefix, const char *dev, const ext3_super_block *es, u32 ro_compat_supp)
{
	if (u32 features = le32_to_cpu(es->s_feature_ro_compat) & ~ro_compat_supp) {
		printk("%s: %s: couldn't remount RDWR because of unsupported optional features (%x).\n", prefix, dev,
		       features);
		return -EROFS;
	}
	return 0;
}

int ext_check_features(const ext_msg_prefix *pfx, const char *dev, const ext3_super_block *es, u32 incompat_supp,
		       u32 ro_compat_supp, bool read_only)
{
	if (le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV &&
	    (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
		printk("%s: feature flags set on rev 0 fs, running e2fsck is recommended\n", pfx->warn);
	// Masking leaves the unknown bits: flags 5 against supported 3 leave 4. An unknown
	// incompatible feature stops even a read-only mount.
	if (u32 features = le32_to_cpu(es->s_feature_incompat) & ~incompat_supp) {
		printk("%s: %s: couldn't mount because of unsupported optional features (%x).\n", pfx->err, dev,
		       features);
		return -1;
	}
	// Unknown ro_compat features matter just for writing, so a read-only mount passes here and
	// ext_remount_rw_features tests them again when it turns writable.
	if (!read_only) {
		if (u32 features = le32_to_cpu(es->s_feature_ro_compat) & ~ro_compat_supp) {
			printk("%s: %s: couldn't mount RDWR because of unsupported optional features (%x).\n", pfx->err,
			       dev, features);
			return -1;
		}
	}
	return 0;
}

int ext_inode_geometry(const ext_msg_prefix *pfx, const ext3_super_block *es, int blocksize, int *inode_size,
		       int *first_ino)
{
	// Revision 0 has fixed values for these, so the super block's fields are not consulted.
	if (le32_to_cpu(es->s_rev_level) == EXT3_GOOD_OLD_REV) {
		*inode_size = EXT3_GOOD_OLD_INODE_SIZE;
		*first_ino = EXT3_GOOD_OLD_FIRST_INO;
		return 0;
	}
	int size = le16_to_cpu(es->s_inode_size);
	*inode_size = size;
	*first_ino = le32_to_cpu(es->s_first_ino);
	// size & (size - 1) is zero for a power of two: 256 passes, while 384 leaves 256 and is
	// refused. Zero fails the first test. The outputs are already written, so after -1 they hold
	// the refused values.
	if (size < EXT3_GOOD_OLD_INODE_SIZE || (size & (size - 1)) || size > blocksize) {
		printk("%s: unsupported inode size: %d\n", pfx->err, size);
		return -1;
	}
	// A first inode past the reserved ones keeps the root and the journal
	// (of an ext3 volume, ext2 mounts too) out of the allocator's hands.
	if (*first_ino <= EXT3_JOURNAL_INO) {
		printk("%s: unsupported first inode: %d\n", pfx->err, *first_ino);
		return -1;
	}
	return 0;
}

unsigned long ext_descriptor_loc(const ext_desc_loc *l, unsigned long logic_sb_block, int nr)
{
	unsigned long first_meta_bg = le32_to_cpu(l->es->s_first_meta_bg);
	// Without meta groups, or before the first of them, the descriptor blocks directly follow the
	// super block.
	if (!l->meta_bg || (unsigned long)nr < first_meta_bg)
		return logic_sb_block + nr + 1;
	// Descriptor block nr sits in the first group it describes, after that group's super block
	// copy if there is one. With 32 descriptors per block, 8192 blocks per group and first data
	// block 1, nr 3 gives group 96 and block 786433, or 786434 with a copy.
	unsigned long bg = l->desc_per_block * nr;
	return bg * l->blocks_per_group + le32_to_cpu(l->es->s_first_data_block) + (l->bg_has_super(l->sb, bg) ? 1 : 0);
}

void ext_update_dynamic_rev(super_block *sb, ext3_super_block *es,
			    void (*warn)(super_block *sb, const char *function, const char *fmt, ...),
			    const char *function)
{
	if (le32_to_cpu(es->s_rev_level) > EXT3_GOOD_OLD_REV)
		return;
	warn(sb, function, "updating to rev %d because of new feature flag, running e2fsck is recommended",
	     EXT3_DYNAMIC_REV);
	// The inode fields get the values revision 0 implied, because ext_inode_geometry reads them
	// once the revision is raised. Just the super block in memory changes here; writing it out is
	// left to the caller.
	es->s_first_ino = cpu_to_le32(EXT3_GOOD_OLD_FIRST_INO);
	es->s_inode_size = cpu_to_le16(EXT3_GOOD_OLD_INODE_SIZE);
	es->s_rev_level = cpu_to_le32(EXT3_DYNAMIC_REV);
}

// A group's bitmap is one block, so it can describe at most blocksize * 8 items: 8192 for
// 1024-byte blocks, 32768 for 4096.
int ext_check_group_sizes(const ext_msg_prefix *pfx, unsigned long blocksize, unsigned long blocks_per_group,
			  unsigned long frags_per_group, unsigned long inodes_per_group)
{
	if (blocks_per_group > blocksize * 8) {
		printk("%s: #blocks per group too big: %lu\n", pfx->err, blocks_per_group);
		return -1;
	}
	if (frags_per_group > blocksize * 8) {
		printk("%s: #fragments per group too big: %lu\n", pfx->err, frags_per_group);
		return -1;
	}
	if (inodes_per_group > blocksize * 8) {
		printk("%s: #inodes per group too big: %lu\n", pfx->err, inodes_per_group);
		return -1;
	}
	return 0;
}

// -EINVAL comes back without a message, -1 after one was printed.
int ext_count_groups(const ext_msg_prefix *pfx, const ext3_super_block *es, unsigned long blocks_per_group,
		     unsigned long inodes_per_group, unsigned long *groups_count)
{
	if (blocks_per_group == 0)
		return -EINVAL;
	// A volume with no blocks past its first data block, or more inodes
	// than its groups hold, is not one to trust.
	if (le32_to_cpu(es->s_blocks_count) <= le32_to_cpu(es->s_first_data_block))
		return -EINVAL;
	// Rounds up, so a partial last group counts. With first data block 1 and 8192 blocks per
	// group, 16385 blocks make 2 groups and 16386 make 3. The test above keeps the subtraction
	// from wrapping.
	unsigned long n =
		(le32_to_cpu(es->s_blocks_count) - le32_to_cpu(es->s_first_data_block) - 1) / blocks_per_group + 1;
	*groups_count = n;
	// Widened to 64 bits so that the product cannot wrap where long has 32. *groups_count is
	// already set when this fails.
	if ((u64)n * inodes_per_group < le32_to_cpu(es->s_inodes_count)) {
		printk("%s: inodes count %u exceeds the groups' %lu inodes\n", pfx->err, le32_to_cpu(es->s_inodes_count),
		       n * inodes_per_group);
		return -1;
	}
	return 0;
}

// Stops at the first bad group. A descriptor that cannot be had also gives 0, with no message from
// here.
int ext_check_descriptors(const ext_desc_check *c, const ext3_super_block *es)
{
	unsigned long first_data = le32_to_cpu(es->s_first_data_block);
	for (unsigned long i = 0; i < c->groups_count; i++) {
		ext3_group_desc *gdp = c->get_desc(c->sb, i, nullptr);
		if (!gdp)
			return 0;
		unsigned long first = i * c->blocks_per_group + first_data;
		// The last group may be short, so it ends at the volume's last block.
		unsigned long last = i == c->groups_count - 1 ? le32_to_cpu(es->s_blocks_count) - 1
							   : first + c->blocks_per_group - 1;
		unsigned long bb = le32_to_cpu(gdp->bg_block_bitmap), ib = le32_to_cpu(gdp->bg_inode_bitmap);
		unsigned long it = le32_to_cpu(gdp->bg_inode_table);
		if (bb < first || bb > last) {
			c->error(c->sb, c->function, "Block bitmap for group %d not in group (block %lu)!", (int)i, bb);
			return 0;
		}
		if (ib < first || ib > last) {
			c->error(c->sb, c->function, "Inode bitmap for group %d not in group (block %lu)!", (int)i, ib);
			return 0;
		}
		// The table's last block must fit as well: 214 blocks starting at 300 end at 513.
		if (it < first || it + c->itb_per_group - 1 > last) {
			c->error(c->sb, c->function, "Inode table for group %d not in group (block %lu)!", (int)i, it);
			return 0;
		}
		// A bitmap on other metadata would have allocation write its bits
		// over that, and the metadata's writes change the bitmap.
		const ext_meta_layout l = {c->sb, es, c->groups_count, c->blocks_per_group, c->itb_per_group,
					   c->get_desc, c->bg_has_super, c->bg_num_gdb};
		// The first block after the super block and descriptor copies at the group's head; both
		// bitmaps and the inode table must lie at or beyond it.
		unsigned long head_end = first + ext_group_head_blocks(&l, i);
		if (bb < head_end || bb == ib || ext_in_range(bb, it, c->itb_per_group)) {
			c->error(c->sb, c->function, "Block bitmap for group %d overlaps other metadata (block %lu)!",
				 (int)i, bb);
			return 0;
		}
		// Equality with the block bitmap was ruled out above, so it is not tested again.
		if (ib < head_end || ext_in_range(ib, it, c->itb_per_group)) {
			c->error(c->sb, c->function, "Inode bitmap for group %d overlaps other metadata (block %lu)!",
				 (int)i, ib);
			return 0;
		}
		if (it < head_end) {
			c->error(c->sb, c->function, "Inode table for group %d overlaps other metadata (block %lu)!",
				 (int)i, it);
			return 0;
		}
	}
	return 1;
}

void ext_mount_checks(const ext_msg_prefix *pfx, const char *fsck, ext3_super_block *es, unsigned long mount_state)
{
	// At most one warning is printed, the first that applies. The maximal mount count is read as
	// signed, so a negative value such as 0xFFFF turns that test off.
	if (!(mount_state & EXT3_VALID_FS))
		printk("%s: mounting unchecked fs, running %s is recommended\n", pfx->warn, fsck);
	else if (mount_state & EXT3_ERROR_FS)
		printk("%s: mounting fs with errors, running e2fsck is recommended\n", pfx->warn);
	else if ((s16)le16_to_cpu(es->s_max_mnt_count) >= 0 &&
		 le16_to_cpu(es->s_mnt_count) >= (u16)(s16)le16_to_cpu(es->s_max_mnt_count))
		printk("%s: maximal mount count reached, running e2fsck is recommended\n", pfx->warn);
	else if (le32_to_cpu(es->s_checkinterval) &&
		 le32_to_cpu(es->s_lastcheck) + le32_to_cpu(es->s_checkinterval) <= get_seconds())
		printk("%s: checktime reached, running e2fsck is recommended\n", pfx->warn);
	// Done after the tests, so a stored maximum of 0 can still give the warning on this mount and
	// becomes 20 for later ones.
	if (!le16_to_cpu(es->s_max_mnt_count))
		es->s_max_mnt_count = cpu_to_le16(20);
	le16_add_cpu(&es->s_mnt_count, 1);
}

unsigned long ext_sum_descs(super_block *sb, unsigned long groups_count,
			    ext3_group_desc *(*get_desc)(super_block *sb, unsigned int group, buffer_head **bh),
			    ext_desc_count what)
{
	unsigned long count = 0;
	for (unsigned long i = 0; i < groups_count; i++) {
		ext3_group_desc *desc = get_desc(sb, i, nullptr);
		// A group without a descriptor is left out of the sum, and the caller is not told.
		if (!desc)
			continue;
		switch (what) {
		case EXT_FREE_BLOCKS:
			count += le16_to_cpu(desc->bg_free_blocks_count);
			break;
		case EXT_FREE_INODES:
			count += le16_to_cpu(desc->bg_free_inodes_count);
			break;
		case EXT_USED_DIRS:
			count += le16_to_cpu(desc->bg_used_dirs_count);
			break;
		}
	}
	return count;
}

// Items begin with a comma so that they can follow text already written. What is shown is mainly
// what differs from the defaults, those in the super block included.
void ext_show_common_options(seq_file *seq, const ext3_super_block *es, const ext_opt_bits *bits,
			     const ext_shown_opts *o)
{
	unsigned long def_mount_opts = le32_to_cpu(es->s_default_mount_opts);
	unsigned long opt = o->mount_opt;

	if (o->sb_block != 1)
		seq_printf(seq, ",sb=%lu", o->sb_block);
	if (opt & bits->minix_df)
		seq_puts(seq, ",minixdf");
	if (opt & bits->grpid)
		seq_puts(seq, ",grpid");
	// A cleared bit needs a word just when the super block's default would set it; user_xattr is
	// treated the same way below.
	if (!(opt & bits->grpid) && (def_mount_opts & EXT3_DEFM_BSDGROUPS))
		seq_puts(seq, ",nogrpid");
	// An id of 0 is shown if the super block names another default, since leaving it out would
	// suggest that default.
	if (o->resuid != 0 || le16_to_cpu(es->s_def_resuid) != 0)
		seq_printf(seq, ",resuid=%u", o->resuid);
	if (o->resgid != 0 || le16_to_cpu(es->s_def_resgid) != 0)
		seq_printf(seq, ",resgid=%u", o->resgid);
	if (opt & bits->errors_ro) {
		int def_errors = le16_to_cpu(es->s_errors);
		// Remounting read-only is shown just when the super block asks for panic or continue, as
		// it then overrides that setting.
		if (def_errors == EXT3_ERRORS_PANIC || def_errors == EXT3_ERRORS_CONTINUE)
			seq_puts(seq, ",errors=remount-ro");
	}
	if (opt & bits->errors_cont)
		seq_puts(seq, ",errors=continue");
	if (opt & bits->errors_panic)
		seq_puts(seq, ",errors=panic");
	if (opt & bits->no_uid32)
		seq_puts(seq, ",nouid32");
	if (opt & bits->debug)
		seq_puts(seq, ",debug");
	if (opt & bits->oldalloc)
		seq_puts(seq, ",oldalloc");
	if (opt & bits->xattr_user)
		seq_puts(seq, ",user_xattr");
	if (!(opt & bits->xattr_user) && (def_mount_opts & EXT3_DEFM_XATTR_USER))
		seq_puts(seq, ",nouser_xattr");
}
}
