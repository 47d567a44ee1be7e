// What every part of FAT shares: the error policy, the FAT32 FSINFO
// hints, appending clusters to a chain, the second half of a rename and
// DOS time stamps.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/errno.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/stdarg.h"
#include "vorix/time.h"

// Reports filesystem errors under the mount's error policy, writes the allocation hints back to
// the FAT32 FSINFO sector, links new clusters onto a file's chain and carries out the second half
// of a rename. The chain and rename code report inconsistencies through fat_fs_error, which may
// panic or turn the mount read-only, so a caller can find the volume's state changed on return.
// For a rename, the name space code first settles the target entry and then hands everything over
// in one fat_rename_args.
extern "C" void fat_fs_error(super_block *s, const char *fmt, ...)
{
	fat_mount_options *opts = &MSDOS_SB(s)->options;
	va_list args;

	printk(KERN_ERR "FAT: Filesystem error (dev %s)\n", s->s_id);
	// One call, so that no other processor's message lands inside the line.
	char msg[256];
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	printk(KERN_ERR "    %s\n", msg);

	if (opts->errors == FAT_ERRORS_PANIC)
		panic("    FAT fs panic from previous error\n");
	else if (opts->errors == FAT_ERRORS_RO && !(s->s_flags & MS_RDONLY)) {
		sb_error_rdonly(s);
		printk(KERN_ERR "    File system has been set read-only\n");
	}
}

extern "C" int fat_clusters_flush(super_block *sb)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);
	if (sbi->fat_bits != 32)
		return 0;

	buffer_head *bh = fat_sb_bread(sb, sbi->fsinfo_sector);
	if (bh == nullptr) {
		printk(KERN_ERR "FAT: bread failed in fat_clusters_flush\n");
		return -EIO;
	}
	fat_boot_fsinfo *fsinfo = (fat_boot_fsinfo *)bh->b_data;
	// A sector without both signatures is reported and left unwritten, yet the result is still 0:
	// the values are hints, and losing them does not fail the caller.
	if (fsinfo->signature1 != FAT_FSINFO_SIG1 || fsinfo->signature2 != FAT_FSINFO_SIG2) {
		printk(KERN_ERR "FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n",
		       fsinfo->signature1, fsinfo->signature2, sbi->fsinfo_sector);
	} else {
		unsigned int free_clusters = fat_free_clusters_hint(sbi), prev_free = fat_prev_free_hint(sbi);
		// 0xFFFFFFFF stands for "not known"; the number already on disk is then kept.
		if (free_clusters != 0xFFFFFFFF)
			fsinfo->free_clusters = free_clusters;
		if (prev_free != 0xFFFFFFFF)
			fsinfo->next_cluster = prev_free;
		mark_buffer_dirty(bh);
	}
	brelse(bh);
	return 0;
}

// Writes one link, from the old tail to new_dclus. Links inside a run longer than one cluster must
// already exist.
extern "C" int fat_chain_add(inode *inode, int new_dclus, int nr_cluster)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	int ret, new_fclus, last;

	// The new run goes after the last cluster of the chain.
	last = new_fclus = 0;
	if (MSDOS_I(inode)->i_start) {
		int fclus, dclus;
		ret = fat_get_cluster(inode, FAT_ENT_EOF, &fclus, &dclus);
		if (ret < 0)
			return ret;
		// fclus counts from 0, so fclus + 1 is the chain length in clusters, checked against
		// i_blocks below.
		new_fclus = fclus + 1;
		last = dclus;
	}

	if (last) {
		fat_entry fatent;
		fatent_init(&fatent);
		ret = fat_ent_read(inode, &fatent, last);
		if (ret >= 0) {
			int wait = inode_needs_sync(inode);
			ret = fat_ent_write(inode, &fatent, new_dclus, wait);
			fatent_brelse(&fatent);
		}
		if (ret < 0)
			return ret;
	} else {
		MSDOS_I(inode)->i_start = new_dclus;
		MSDOS_I(inode)->i_logstart = new_dclus;
		// A new directory's cluster must be on disk before its entry.
		if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode)) {
			ret = fat_sync_inode(inode);
			if (ret)
				return ret;
		} else
			mark_inode_dirty(inode);
	}
	// i_blocks counts 512-byte units: with 4096-byte clusters the shift is 12 - 9 = 3, so 24
	// blocks are 3 clusters. On a mismatch the cached positions are dropped, but the append
	// stands.
	if (new_fclus != (int)(inode->i_blocks >> (sbi->cluster_bits - 9))) {
		fat_fs_error(sb, "clusters badly computed (%d != %llu)", new_fclus,
			     (unsigned long long)(inode->i_blocks >> (sbi->cluster_bits - 9)));
		fat_cache_inval_inode(inode);
	}
	inode->i_blocks += nr_cluster << (sbi->cluster_bits - 9);
	return 0;
}


// Needs the target settled first: new_inode already detached, or fresh entries described by sinfo.
// The old entries are removed last, so a failure before that step still finds the old name on
// disk.
int fat_rename_move(fat_rename_args *m)
{
	inode *old_dir = m->old_dir, *new_dir = m->new_dir;
	inode *old_inode = m->old_inode, *new_inode = m->new_inode;
	int is_dir = S_ISDIR(old_inode->i_mode);
	int old_attrs = MSDOS_I(old_inode)->i_attrs;
	int err, corrupt = 0;

	new_dir->i_version++;
	fat_detach(old_inode);
	fat_attach(old_inode, m->new_i_pos);
	if (m->hidden > 0)
		MSDOS_I(old_inode)->i_attrs |= ATTR_HIDDEN;
	else if (m->hidden == 0)
		MSDOS_I(old_inode)->i_attrs &= ~ATTR_HIDDEN;
	if (IS_DIRSYNC(new_dir)) {
		err = fat_sync_inode(old_inode);
		if (err)
			goto error_inode;
	} else
		mark_inode_dirty(old_inode);

	// dotdot_bh is set when a directory changes parent; its ".." must then name the new parent's
	// first cluster.
	if (m->dotdot_bh) {
		int start = MSDOS_I(new_dir)->i_logstart;
		m->dotdot_de->start = (u16)start;
		m->dotdot_de->starthi = (u16)(start >> 16);
		mark_buffer_dirty_inode(m->dotdot_bh, old_inode);
		if (IS_DIRSYNC(new_dir)) {
			err = sync_dirty_buffer(m->dotdot_bh);
			if (err)
				goto error_dotdot;
		}
		drop_nlink(old_dir);
		// A replaced directory already had its ".." counted in new_dir, so the count stays level.
		if (!new_inode)
			inc_nlink(new_dir);
	}

	err = fat_remove_entries(old_dir, m->old_sinfo);	/* releases its bh */
	m->old_sinfo->bh = nullptr;
	if (err)
		goto error_dotdot;
	old_dir->i_version++;
	old_dir->i_ctime = old_dir->i_mtime = m->ts;
	if (IS_DIRSYNC(old_dir))
		(void)fat_sync_inode(old_dir);
	else
		mark_inode_dirty(old_dir);

	if (new_inode) {
		drop_nlink(new_inode);
		// The second link is the directory's own ".".
		if (is_dir)
			drop_nlink(new_inode);
		new_inode->i_ctime = m->ts;
	}
	return 0;

error_dotdot:
	// The entries share clusters now: put everything back.
	corrupt = 1;
	if (m->dotdot_bh) {
		int start = MSDOS_I(old_dir)->i_logstart;
		m->dotdot_de->start = (u16)start;
		m->dotdot_de->starthi = (u16)(start >> 16);
		mark_buffer_dirty_inode(m->dotdot_bh, old_inode);
		// Or-ing an errno into 1 makes it negative (1 | -5 is -5), while success leaves 1. The
		// report below thus appears when undoing the rename failed too.
		corrupt |= sync_dirty_buffer(m->dotdot_bh);
	}
error_inode:
	fat_detach(old_inode);
	fat_attach(old_inode, m->old_sinfo->i_pos);
	MSDOS_I(old_inode)->i_attrs = old_attrs;
	if (new_inode) {
		fat_attach(new_inode, m->new_i_pos);
		if (corrupt)
			corrupt |= fat_sync_inode(new_inode);
	} else {
		// The new entries go again.
		int err2 = fat_remove_entries(new_dir, m->sinfo);
		m->sinfo->bh = nullptr;
		if (corrupt)
			corrupt |= err2;
	}
	if (corrupt < 0) {
		fat_fs_error(new_dir->i_sb, "%s: Filesystem corrupted (i_pos %lld)", m->caller,
			     (long long)m->new_i_pos);
	}
	return err;
}

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_rename_move);
EXPORT_SYMBOL_GPL(fat_fs_error);
