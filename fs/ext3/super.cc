// ext3 volumes: mounting with the journal, the error policy, orphan
// processing at mount, statfs, sync, freeze, remount, show options,
// unmount and the inode cache.
#include "fs/ext3/ext3.h"
#include "asm/stacktrace.h"
#include "fs/ext3/options.h"
#include "fs/ext_common/error.h"
#include "fs/ext_common/export.h"
#include "fs/ext_common/mount.h"
#include "fs/ext_common/options.h"
#include "fs/ext_common/statfs.h"
#include "fs/ext_common/super.h"
#include "fs/ext_common/unmount.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/hexdump.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/xattr.h"

extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
extern "C" void kill_block_super(super_block *sb);

static int ext3_remount(super_block *sb, int *flags, char *data);
static int ext3_statfs(struct dentry *dentry, kstatfs *buf);
static void ext3_blkdev_remove(ext3_sb_info *sbi);

// Filled in at registration, through the cachep field of ext3_reg. The inodes of ext3 volumes come
// from this cache and go back to it.
static kmem_cache *ext3_inode_cachep;

static constinit const ext_msg_prefix ext3_msg = {.err = "<3>EXT3-fs", .warn = "<4>EXT3-fs warning"};

// The name is written to the caller's buffer, so it lasts as long as that buffer does.
static const char *ext3_dev(super_block *sb, char b[32]) { return bdevname(sb->s_bdev, b); }

// ---- The error policy ----

static void ext3_handle_error(super_block *sb)
{
	// Records the error and then follows the errors= policy. The state is kept twice: in memory,
	// since ext3_put_super writes s_mount_state back at unmount, and in the super block, so that
	// the next mount sees it even without a clean unmount.
	ext3_super_block *es = EXT3_SB(sb)->s_es;
	ext_bits_add(&EXT3_SB(sb)->s_mount_state, EXT3_ERROR_FS);
	ext_bits_add(&es->s_state, cpu_to_le16(EXT3_ERROR_FS));
	if (sb->s_flags & MS_RDONLY)
		return;
	// Unless the policy is to continue, the journal is aborted, so that no later transaction
	// builds on damaged metadata.
	if (!ext3_test_opt(sb, ERRORS_CONT)) {
		journal *j = EXT3_SB(sb)->s_journal;
		ext_bits_add(&EXT3_SB(sb)->s_mount_opt, EXT3_MOUNT_ABORT);
		if (j)
			journal_abort(j, -EIO);
	}
	if (ext3_test_opt(sb, ERRORS_RO))
		ext_error_remount_ro(sb, "<2>");
	(void)ext3_commit_super(sb, es, 1);
	// The panic comes after the super block was written synchronously, so the error mark has been
	// sent to the disk before the machine stops.
	if (ext3_test_opt(sb, ERRORS_PANIC)) {
		char b[32];
		panic("EXT3-fs (device %s): panic forced after error\n", ext3_dev(sb, b));
	}
}

extern "C" void ext3_error(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ext_print_error("EXT3-fs", sb, function, fmt, args);
	va_end(args);
	ext3_handle_error(sb);
}

// Returns a constant string, or nbuf for a number it has no text for. The caller keeps nbuf alive
// while it uses the result; snprintf cuts the text to its 16 bytes.
extern "C" const char *ext3_decode_error(super_block *sb, int errnum, char nbuf[16])
{
	switch (errnum) {
	case -EIO:
		return "IO failure";
	case -ENOMEM:
		return "Out of memory";
	case -EROFS:
		// A null sb comes from ext3_clear_journal_err, which decodes an error stored in the
		// journal itself. There -EROFS stands for an abort, not for a read-only mount.
		if (!sb || (EXT3_SB(sb)->s_journal && is_journal_aborted(EXT3_SB(sb)->s_journal)))
			return "Journal has aborted";
		return "Readonly filesystem";
	}
	snprintf(nbuf, 16, "error %d", -errnum);
	return nbuf;
}

// Reports a failed operation by its error number and then applies the same policy as ext3_error.
extern "C" void __ext3_std_error(super_block *sb, const char *function, int errnum)
{
	char nbuf[16], b[32];
	// A read-only volume refusing a write is no new damage.
	if (errnum == -EROFS && journal_current_handle() == nullptr && (sb->s_flags & MS_RDONLY))
		return;
	const char *errstr = ext3_decode_error(sb, errnum, nbuf);
	printk("<2>EXT3-fs error (device %s) in %s: %s\n", ext3_dev(sb, b), function, errstr);
	ext3_handle_error(sb);
}

// For failures after which the volume can't go on being written. Unlike ext3_handle_error it does
// not look at errors=continue and does not write the super block: it switches to read-only, marks
// the error in memory and aborts the journal.
extern "C" void ext3_abort(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	printk("<2>ext3_abort called.\n");
	va_start(args, fmt);
	ext_print_error("EXT3-fs", sb, function, fmt, args);
	va_end(args);
	if (ext3_test_opt(sb, ERRORS_PANIC))
		ext_error_panic("EXT3-fs");
	// A volume that is read-only already has nothing left to stop.
	if (sb->s_flags & MS_RDONLY)
		return;
	ext_error_remount_ro(sb, "<2>");
	ext_bits_add(&EXT3_SB(sb)->s_mount_state, EXT3_ERROR_FS);
	ext_bits_add(&EXT3_SB(sb)->s_mount_opt, EXT3_MOUNT_ABORT);
	if (EXT3_SB(sb)->s_journal)
		journal_abort(EXT3_SB(sb)->s_journal, -EIO);
}

extern "C" void ext3_warning(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ext_print_warning("EXT3-fs", sb, function, fmt, args);
	va_end(args);
}

extern "C" void ext3_update_dynamic_rev(super_block *sb)
{
	ext_update_dynamic_rev(sb, EXT3_SB(sb)->s_es, ext3_warning, __func__);
}

// ---- Super block and descriptors ----

extern "C" int ext3_bg_has_super(super_block *sb, int group)
{
	if (EXT3_HAS_RO_COMPAT_FEATURE(sb, EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER) && !ext3_group_sparse(group))
		return 0;
	return 1;
}

// The number of descriptor blocks at the start of a group. In the classic layout a group with a
// super block copy holds all of them and the others none. ext3_check_descriptors, statfs and the
// resize code take a group's overhead from here.
extern "C" unsigned long ext3_bg_num_gdb(super_block *sb, int group)
{
	unsigned long metagroup = group / EXT3_DESC_PER_BLOCK(sb);
	unsigned long first_meta_bg = le32_to_cpu(EXT3_SB(sb)->s_es->s_first_meta_bg);
	if (!EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_META_BG) || metagroup < first_meta_bg)
		return ext3_bg_has_super(sb, group) ? EXT3_SB(sb)->s_gdb_count : 0;
	// With META_BG the descriptors of a metagroup lie in its own first, second and last group, one
	// block in each. With 128 descriptors per block, metagroup 2 has them in groups 256, 257 and
	// 383.
	unsigned long first = metagroup * EXT3_DESC_PER_BLOCK(sb);
	if ((unsigned long)group == first || (unsigned long)group == first + 1 ||
	    (unsigned long)group == first + EXT3_DESC_PER_BLOCK(sb) - 1)
		return 1;
	return 0;
}

extern "C" ext3_group_desc *ext3_get_group_desc(super_block *sb, unsigned int block_group, buffer_head **bh)
{
	return ext_get_group_desc(sb, EXT3_SB(sb), block_group, bh, "ext3_get_group_desc", ext3_error);
}

// Refreshes the free counts and marks the super block's buffer dirty. With sync it also writes the
// buffer and returns the result of that write; without it the write comes later and 0 is returned.
extern "C" int ext3_commit_super(super_block *sb, ext3_super_block *es, int sync)
{
	buffer_head *sbh = EXT3_SB(sb)->s_sbh;
	if (!sbh)
		return 0;
	// The write time is left alone on a read-only volume.
	if (!(sb->s_flags & MS_RDONLY))
		es->s_wtime = cpu_to_le32(get_seconds());
	es->s_free_blocks_count = cpu_to_le32(ext3_count_free_blocks(sb));
	es->s_free_inodes_count = cpu_to_le32(ext3_count_free_inodes(sb));
	mark_buffer_dirty(sbh);
	if (sync)
		return sync_dirty_buffer(sbh);
	return 0;
}

extern "C" int ext3_force_commit(super_block *sb)
{
	// Nothing can have been changed through a read-only mount, so there is nothing to commit.
	if (sb->s_flags & MS_RDONLY)
		return 0;
	return journal_force_commit(EXT3_SB(sb)->s_journal);
}

// ---- Inode cache ----

static struct inode *ext3_alloc_inode(super_block *)
{
	// The object comes with its locks and list head set up by init_once. Just the fields that
	// differ from one use to the next are set here. The allocation must not re-enter the file
	// system, as it can happen under an open handle.
	ext3_inode_info *ei = (ext3_inode_info *)kmem_cache_alloc(ext3_inode_cachep, GFP_NOFS);
	if (!ei)
		return nullptr;
	ext3_inode_unshared(ei);
	ei->i_block_alloc_info = nullptr;
	ei->i_sync_tid = 0;
	ei->i_datasync_tid = 0;
	ei->vfs_inode.i_version = 1;
	return &ei->vfs_inode;
}

static void ext3_destroy_inode(struct inode *inode)
{
	// An inode that is freed while still linked would leave the orphan list pointing into freed
	// memory. The dump shows which inode it was and who dropped it.
	if (!list_empty(&EXT3_I(inode)->i_orphan)) {
		printk("EXT3 Inode %p: orphan list check failed!\n", (void *)EXT3_I(inode));
		print_hex_dump("<6>", "", DUMP_PREFIX_ADDRESS, 16, 4, EXT3_I(inode), sizeof(ext3_inode_info), false);
		dump_stack();
	}
	kmem_cache_free(ext3_inode_cachep, EXT3_I(inode));
}

static void init_once(void *foo)
{
	// Runs when the cache makes the object, not at each allocation. An inode therefore has to go
	// back with its locks free and its orphan list head empty.
	ext3_inode_info *ei = (ext3_inode_info *)foo;
	INIT_LIST_HEAD(&ei->i_orphan);
	init_rwsem(&ei->xattr_sem);
	mutex_init(&ei->truncate_mutex);
	inode_init_once(&ei->vfs_inode);
}

static void ext3_clear_inode(struct inode *inode)
{
	ext3_inode_unshared(EXT3_I(inode));
	// The pointer is kept aside because the reservation is given up while the inode still points
	// to its record. The record is freed last, when the inode no longer refers to it.
	ext3_block_alloc_info *rsv = EXT3_I(inode)->i_block_alloc_info;
	ext3_discard_reservation(inode);
	EXT3_I(inode)->i_block_alloc_info = nullptr;
	kfree(rsv);
}

// ---- Unmount, sync, freeze ----

static void ext3_put_super(super_block *sb)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;

	lock_kernel();
	ext3_xattr_put_super(sb);
	// The journal goes first, while the buffers it may still have to write are held. After that
	// the log has nothing more to replay.
	int jerr = journal_destroy(sbi->s_journal);
	sbi->s_journal = nullptr;
	// ext3_abort turns the volume read-only, so the block below is skipped. RECOVER then stays set
	// on the disk and the next mount replays the log.
	if (jerr < 0)
		ext3_abort(sb, "ext3_put_super", "Couldn't clean up the journal");
	if (!(sb->s_flags & MS_RDONLY)) {
		EXT3_CLEAR_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
		// The state gathered during the mount replaces the one on the disk: an error found
		// meanwhile is kept, and a valid bit cleared by update_backups stays cleared.
		es->s_state = cpu_to_le16(sbi->s_mount_state);
		(void)ext3_commit_super(sb, es, 1);
	}
	ext_release_groups(sbi->s_group_desc, sbi->s_gdb_count, &sbi->s_freeblocks_counter,
			   &sbi->s_freeinodes_counter, &sbi->s_dirs_counter);
	brelse(sbi->s_sbh);
	{
		// By now the inodes are gone, so the orphan list must be empty. An entry left on it would
		// point to memory that no longer holds an inode; the list is printed before the kernel
		// stops.
		mutex_guard g(&sbi->s_orphan_lock);
		if (!list_empty(&sbi->s_orphan)) {
			printk("<3>sb orphan head is %d\n", le32_to_cpu(es->s_last_orphan));
			printk("<3>sb_info orphan list:\n");
			list_head *l;
			list_for_each(l, &sbi->s_orphan)
			{
				struct inode *inode = &list_entry(l, ext3_inode_info, i_orphan)->vfs_inode;
				printk("<3>  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", inode->i_sb->s_id,
				       inode->i_ino, (void *)inode, inode->i_mode, inode->i_nlink,
				       EXT3_I(inode)->i_dtime);
			}
			BUG();
		}
	}
	invalidate_bdev(sb->s_bdev);
	// An external log device is given back here. With an internal journal journal_bdev is null and
	// there is nothing to return.
	if (sbi->journal_bdev && sbi->journal_bdev != sb->s_bdev)
		ext3_blkdev_remove(sbi);
	ext_free_sb_info(sb, sbi);
	unlock_kernel();
}

// A waiting sync (sync(2), unmount) also checkpoints: data that went
// through the log (journal mode, long symbolic links) sits in page-cache
// buffers that turn dirty only at commit, after the pages were written,
// and unmount would drop them before the journal wrote them home.
static int ext3_sync_fs(super_block *sb, int wait)
{
	u32 target;
	journal *j = EXT3_SB(sb)->s_journal;
	sb->s_dirt = 0;
	// Without waiting, the commit is just set going, and its result is not looked at.
	if (!wait) {
		(void)journal_start_commit(j, &target);
		return 0;
	}
	// On a read-only volume a commit still under way is waited for, but the log is not flushed.
	if (sb->s_flags & MS_RDONLY) {
		if (journal_start_commit(j, &target))
			(void)log_wait_commit(j, target);
		return 0;
	}
	// New handles are held off during the flush; otherwise the log could fill again while it is
	// being emptied. They are let in again whether or not the flush worked.
	journal_lock_updates(j);
	int err = journal_flush(j);
	journal_unlock_updates(j);
	return err;
}

// The dirty mark is dropped without a write: changes to the super block reach the disk through the
// journal or through ext3_commit_super.
static void ext3_write_super(super_block *sb) { sb->s_dirt = 0; }

// Empties the log and clears RECOVER, so that a copy taken of the frozen device mounts without a
// replay. On success the updates stay held off until ext3_unfreeze; on failure they are let in
// again at once.
static int ext3_freeze(super_block *sb)
{
	if (sb->s_flags & MS_RDONLY)
		return 0;
	journal *j = EXT3_SB(sb)->s_journal;
	journal_lock_updates(j);
	int err = journal_flush(j);
	// With a failed flush the log may still hold what the disk lacks, so RECOVER has to stay.
	if (err < 0)
		goto out;
	EXT3_CLEAR_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
	err = ext3_commit_super(sb, EXT3_SB(sb)->s_es, 1);
	if (err)
		goto out;
	journal_freeze_updates(j);
	return 0;
out:
	journal_unlock_updates(j);
	return err;
}

static int ext3_unfreeze(super_block *sb)
{
	if (!(sb->s_flags & MS_RDONLY)) {
		lock_super(sb);
		// RECOVER is back on the disk before the first new update may start. In the other order a
		// crash in between would leave a log in use that the next mount takes for empty.
		EXT3_SET_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
		(void)ext3_commit_super(sb, EXT3_SB(sb)->s_es, 1);
		unlock_super(sb);
		journal_thaw_updates(EXT3_SB(sb)->s_journal);
	}
	return 0;
}

// Asked to free a page of the device's own cache. Its buffers may belong to a transaction, so the
// journal decides about them when there is one.
static int bdev_try_to_free_page(super_block *sb, page *page, gfp_t wait)
{
	WARN_ON_AT(PageChecked(page), "fs/ext3/super", 0);
	if (!page_has_buffers(page))
		return 0;
	// The wait bit is taken out, so that freeing the page does not wait for the journal.
	if (EXT3_SB(sb)->s_journal)
		return journal_try_to_free_buffers(EXT3_SB(sb)->s_journal, page, wait & ~__GFP_WAIT);
	return try_to_free_buffers(page);
}

static const char *data_mode_string(unsigned long mode)
{
	// The mode is a two-bit field and not a set of flags: writeback, 0xC00, contains the bits of
	// both journal, 0x400, and ordered, 0x800. It has to be masked and compared as a whole.
	switch (mode & EXT3_MOUNT_DATA_FLAGS) {
	case EXT3_MOUNT_JOURNAL_DATA:
		return "journal";
	case EXT3_MOUNT_ORDERED_DATA:
		return "ordered";
	case EXT3_MOUNT_WRITEBACK_DATA:
		return "writeback";
	}
	return "unknown";
}

// Tells the shared option printer which bit of s_mount_opt carries which common option.
// ext3_show_options adds those that are ext3's own.
static constinit const ext_opt_bits ext3_opt_bits = {
	.minix_df = EXT3_MOUNT_MINIX_DF,
	.grpid = EXT3_MOUNT_GRPID,
	.errors_ro = EXT3_MOUNT_ERRORS_RO,
	.errors_cont = EXT3_MOUNT_ERRORS_CONT,
	.errors_panic = EXT3_MOUNT_ERRORS_PANIC,
	.no_uid32 = EXT3_MOUNT_NO_UID32,
	.debug = EXT3_MOUNT_DEBUG,
	.oldalloc = EXT3_MOUNT_OLDALLOC,
	.xattr_user = EXT3_MOUNT_XATTR_USER,
};

static int ext3_show_options(seq_file *seq, vfsmount *vfs)
{
	super_block *sb = vfs->mnt_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	const ext_shown_opts o = {
		.mount_opt = sbi->s_mount_opt,
		.sb_block = sbi->s_sb_block,
		.resuid = (unsigned int)sbi->s_resuid,
		.resgid = (unsigned int)sbi->s_resgid,
	};
	ext_show_common_options(seq, sbi->s_es, &ext3_opt_bits, &o);
	if (!ext3_test_opt(sb, RESERVATION))
		seq_puts(seq, ",noreservation");
	// The interval is kept in ticks and shown in seconds. Zero means that none was given, and
	// nothing is shown.
	if (sbi->s_commit_interval)
		seq_printf(seq, ",commit=%u", (unsigned)(sbi->s_commit_interval / HZ));
	if (ext3_test_opt(sb, BARRIER))
		seq_puts(seq, ",barrier=1");
	if (ext3_test_opt(sb, NOBH))
		seq_puts(seq, ",nobh");
	seq_printf(seq, ",data=%s", data_mode_string(sbi->s_mount_opt));
	if (ext3_test_opt(sb, DATA_ERR_ABORT))
		seq_puts(seq, ",data_err=abort");
	return 0;
}

static struct inode *ext3_nfs_get_inode(super_block *sb, u64 ino, u32 generation)
{
	// The inode number in a file handle comes from outside, so the lookup is given the range to
	// hold it against: from the first ordinary inode to the last one of the volume.
	return ext_nfs_get_inode(sb, ino, generation, EXT3_FIRST_INO(sb), le32_to_cpu(EXT3_SB(sb)->s_es->s_inodes_count),
				 ext3_iget);
}

static struct dentry *ext3_fh_to_dentry(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, (u32 *)fid, fh_len, fh_type, ext3_nfs_get_inode);
}

static struct dentry *ext3_fh_to_parent(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, (u32 *)fid, fh_len, fh_type, ext3_nfs_get_inode);
}

// The VFS reaches this file mostly through this table. ext3_install_ops sets it on the volume
// before the first inode is read.
static constinit const super_operations ext3_sops = {
	.alloc_inode = ext3_alloc_inode,
	.destroy_inode = ext3_destroy_inode,
	.dirty_inode = ext3_dirty_inode,
	.write_inode = ext3_write_inode,
	.delete_inode = ext3_delete_inode,
	.put_super = ext3_put_super,
	.write_super = ext3_write_super,
	.sync_fs = ext3_sync_fs,
	.freeze = ext3_freeze,
	.unfreeze = ext3_unfreeze,
	.statfs = ext3_statfs,
	.remount_fs = ext3_remount,
	.clear_inode = ext3_clear_inode,
	.show_options = ext3_show_options,
	.bdev_try_to_free_page = bdev_try_to_free_page,
};

static constinit const export_ops ext3_export_ops = {
	.fh_to_dentry = ext3_fh_to_dentry,
	.fh_to_parent = ext3_fh_to_parent,
	.get_parent = ext3_get_parent,
};

// ---- Mount ----

static int parse_options(char *options, super_block *sb, unsigned long *journal_inum,
			 unsigned long *journal_devnum, unsigned long *n_blocks_count, int is_remount)
{
	// Works on a copy and stores it after the whole string was understood. Returns 1 when it was,
	// else 0 with sbi unchanged.
	ext3_sb_info *sbi = EXT3_SB(sb);
	// The copy starts from the values in force, so an option that the string does not name keeps
	// its present value, at mount the default from the super block.
	ext3_mount_args a = {
		.mount_opt = sbi->s_mount_opt,
		.resuid = sbi->s_resuid,
		.resgid = sbi->s_resgid,
		.commit_interval = 0,
		.journal_inum = 0,
		.journal_devnum = 0,
		.n_blocks_count = 0,
	};
	if (!ext3_parse_options(options, &a, is_remount))
		return 0;
	// The abort bit is kept if an error set it while the string was being read; a plain store of
	// the copy would lose it.
	ext_bits_replace(&sbi->s_mount_opt, a.mount_opt, EXT3_MOUNT_ABORT);
	sbi->s_resuid = a.resuid;
	sbi->s_resgid = a.resgid;
	// Seconds become ticks, so commit=5 gives 5 * HZ. Zero means not given and leaves the old
	// interval.
	if (a.commit_interval)
		sbi->s_commit_interval = a.commit_interval * HZ;
	// A caller passes null for what does not concern it: remount for the two journal values, mount
	// for the block count.
	if (journal_inum)
		*journal_inum = a.journal_inum;
	if (journal_devnum)
		*journal_devnum = a.journal_devnum;
	if (n_blocks_count)
		*n_blocks_count = a.n_blocks_count;
	return 1;
}

static int ext3_check_descriptors(super_block *sb)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	const ext_desc_check c = {
		.sb = sb,
		.function = "ext3_check_descriptors",
		.groups_count = sbi->s_groups_count,
		.blocks_per_group = EXT3_BLOCKS_PER_GROUP(sb),
		.itb_per_group = sbi->s_itb_per_group,
		.get_desc = ext3_get_group_desc,
		.error = ext3_error,
		.bg_has_super = ext3_bg_has_super,
		.bg_num_gdb = ext3_bg_num_gdb,
	};
	if (!ext_check_descriptors(&c, sbi->s_es))
		return 0;
	// Once the descriptors have passed, the super block's totals are set from a fresh count
	// instead of being believed.
	sbi->s_es->s_free_blocks_count = cpu_to_le32(ext3_count_free_blocks(sb));
	sbi->s_es->s_free_inodes_count = cpu_to_le32(ext3_count_free_inodes(sb));
	return 1;
}

static ext_desc_loc ext3_desc_loc(super_block *sb)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	// The description of where descriptor blocks lie, for the shared reader in ext3_load_groups.
	return {
		.sb = sb,
		.es = sbi->s_es,
		.meta_bg = EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_META_BG) != 0,
		.desc_per_block = sbi->s_desc_per_block,
		.blocks_per_group = EXT3_BLOCKS_PER_GROUP(sb),
		.bg_has_super = ext3_bg_has_super,
	};
}

static constinit const ext_root_msgs ext3_root_msgs = {
	.iget_failed = "<3>EXT3-fs: get root inode failed\n",
	.corrupt = "<3>EXT3-fs: corrupt root inode, run e2fsck\n",
	.no_dentry = "<3>EXT3-fs: get root dentry failed\n",
};

static void ext3_init_journal_params(super_block *sb, journal *j)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	// Zero means that no interval was asked for, and the journal keeps the one it has.
	if (sbi->s_commit_interval)
		j->j_commit_interval = sbi->s_commit_interval;
	// Remount calls this on a journal in use, whose flags others change under the same lock.
	spin_lock(&j->j_state_lock);
	// The flag is set or cleared in either case, since a remount can turn an option off as well as
	// on.
	if (ext3_test_opt(sb, BARRIER))
		j->j_flags |= JFS_BARRIER;
	else
		j->j_flags &= ~JFS_BARRIER;
	if (ext3_test_opt(sb, DATA_ERR_ABORT))
		j->j_flags |= JFS_ABORT_ON_SYNCDATA_ERR;
	else
		j->j_flags &= ~JFS_ABORT_ON_SYNCDATA_ERR;
	spin_unlock(&j->j_state_lock);
}

// Where the log's first and last blocks bound a run as long as the blocks
// its inode owns, that run is the log's alone: truncation then refuses a
// file's slot naming one of its blocks.
static void ext3_note_journal_run(super_block *sb, journal *j, struct inode *journal_inode)
{
	unsigned long first, last;
	// The first and last log blocks are mapped through the inode. An empty log, a failed mapping
	// or a backward order leaves the volume without a noted run.
	if (!j->j_maxlen || journal_bmap(j, 0, &first) || journal_bmap(j, j->j_maxlen - 1, &last) || last < first)
		return;
	// i_blocks, in 512-byte units, also counts the inode's indirect blocks. A log of 8192 blocks
	// of 4 KiB needs 9 of them, so i_blocks is 65608, or 8201 blocks. A log from 1000 to 9200
	// spans exactly 8201, so the run holds nothing but the log and its mapping blocks. With a gap
	// or a foreign block in between the numbers differ.
	if (last - first + 1 != (unsigned long)(journal_inode->i_blocks >> (sb->s_blocksize_bits - 9)))
		return;
	EXT3_SB(sb)->s_journal_first = first;
	EXT3_SB(sb)->s_journal_last = last;
}

static journal *ext3_get_journal(super_block *sb, unsigned int journal_inum)
{
	// The reference is dropped on each early return; after success the journal owns it. Null
	// stands for any failure, with the reason printed.
	inode_ref journal_inode(ext3_iget(sb, journal_inum));
	if (IS_ERR(journal_inode.get())) {
		printk("<3>EXT3-fs: no journal found.\n");
		return nullptr;
	}
	if (!journal_inode->i_nlink) {
		// Dropping the last reference to an inode without links would start to delete it. Marked
		// bad, it is just let go.
		make_bad_inode(journal_inode.get());
		printk("<3>EXT3-fs: journal inode is deleted.\n");
		return nullptr;
	}
	// The log's blocks are found through the inode's block map, so it has to be a regular file.
	if (!S_ISREG(journal_inode->i_mode)) {
		printk("<3>EXT3-fs: invalid journal inode.\n");
		return nullptr;
	}
	journal *j = journal_init_inode(journal_inode.get());
	if (!j) {
		printk("<3>EXT3-fs: Could not load journal inode\n");
		return nullptr;
	}
	(void)journal_inode.release(); // the journal's now
	j->j_private = sb;
	ext3_init_journal_params(sb, j);
	ext3_note_journal_run(sb, j, j->j_inode);
	return j;
}

static void ext3_blkdev_put(bdev *bd)
{
	// The reverse of the opening order: the exclusive claim goes before the device is closed.
	bd_release(bd);
	(void)blkdev_put(bd, FMODE_READ | FMODE_WRITE);
}

// The log's device goes back with its writes on the disk and its cache
// dropped, so that a later open sees what this mount left there.
static void ext3_blkdev_remove(ext3_sb_info *sbi)
{
	// Called for internal journals as well, which have no device. The pointer is cleared at the
	// end, so a second call, as when ext3_load_journal fails and ext3_unwind_mount follows, does
	// nothing.
	if (!sbi->journal_bdev)
		return;
	(void)sync_blockdev(sbi->journal_bdev);
	invalidate_bdev(sbi->journal_bdev);
	ext3_blkdev_put(sbi->journal_bdev);
	sbi->journal_bdev = nullptr;
}

// The log on device bd after its super block, which must mark a journal
// device and carry the UUID this volume names.
static journal *ext3_open_dev_journal(super_block *sb, bdev *bd, int blocksize)
{
	// The super block sits 1024 bytes into the device. With 1 KiB blocks that is block 1 at offset
	// 0, with 4 KiB blocks block 0 at offset 1024. The log then starts at block 2 or block 1.
	unsigned long sb_block = EXT3_MIN_BLOCK_SIZE / blocksize;
	unsigned long offset = EXT3_MIN_BLOCK_SIZE % blocksize;
	// The device takes the volume's block size before the read. If it refuses, no read is tried
	// and the null buffer is reported below.
	bh_ref bh(set_blocksize(bd, blocksize) ? nullptr : __bread(bd, sb_block, (unsigned)blocksize));
	if (!bh) {
		printk("<3>EXT3-fs: couldn't read superblock of external journal\n");
		return nullptr;
	}
	auto *es = (ext3_super_block *)(bh->b_data + offset);
	if (le16_to_cpu(es->s_magic) != EXT3_SUPER_MAGIC ||
	    !(le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)) {
		printk("<3>EXT3-fs: external journal has bad superblock\n");
		return nullptr;
	}
	// This keeps a volume from replaying the log of another one when device numbers have moved.
	if (memcmp(EXT3_SB(sb)->s_es->s_journal_uuid, es->s_uuid, 16)) {
		printk("<3>EXT3-fs: journal UUID does not match\n");
		return nullptr;
	}
	unsigned long len = le32_to_cpu(es->s_blocks_count);
	unsigned long start = sb_block + 1;
	// es points into this buffer and is not used after this; the length was copied out above.
	bh.reset();
	journal *j = journal_init_dev(bd, sb->s_bdev, (int)start, (int)len, blocksize);
	if (!j)
		printk("<3>EXT3-fs: failed to create device journal\n");
	return j;
}

// The journal on a device of its own: an ext3 super block marked as a
// journal device at 1 KiB, whose UUID this volume names, and the log in
// the blocks after it.
static journal *ext3_get_dev_journal(super_block *sb, dev_t j_dev)
{
	char b[32];
	// Opened for writing even when the mount is read-only, because a replay has to write.
	bdev *bd = open_by_devnum(j_dev, FMODE_READ | FMODE_WRITE);
	if (IS_ERR(bd)) {
		printk("<3>EXT3: failed to open journal device %s: %ld\n", __bdevname(j_dev, b), PTR_ERR(bd));
		return nullptr;
	}
	// The claim shuts out another exclusive user, such as a second mount with the same log device.
	// Until it is held, a plain close is the right way out; after it, ext3_blkdev_put.
	if (bd_claim(bd, sb)) {
		printk("<3>EXT3: failed to claim external journal device.\n");
		(void)blkdev_put(bd, FMODE_READ | FMODE_WRITE);
		return nullptr;
	}
	int blocksize = (int)sb->s_blocksize;
	journal *j = nullptr;
	if ((unsigned)blocksize < bdev_logical_block_size(bd))
		printk("<3>EXT3-fs: blocksize too small for journal device.\n");
	else
		j = ext3_open_dev_journal(sb, bd, blocksize);
	if (!j)
		goto out_bdev;
	j->j_private = sb;
	// The journal's own super block has to be in memory before its user count can be read. Its
	// fields are big-endian, unlike those of the ext3 super block.
	ll_rw_block(READ, 1, &j->j_sb_buffer);
	wait_on_buffer(j->j_sb_buffer);
	if (!buffer_uptodate(j->j_sb_buffer)) {
		printk("<3>EXT3-fs: I/O error on journal device\n");
		goto out_journal;
	}
	// A log shared by several volumes would hold blocks of the others too. One user is the one
	// number accepted.
	if (be32_to_cpu(j->j_superblock->s_nr_users) != 1) {
		printk("<3>EXT3-fs: External journal has more than one user (unsupported) - %d\n",
		       be32_to_cpu(j->j_superblock->s_nr_users));
		goto out_journal;
	}
	// From here ext3_blkdev_remove is in charge of closing the device. On the earlier failures
	// journal_bdev is still null, so it is closed below.
	EXT3_SB(sb)->journal_bdev = bd;
	ext3_init_journal_params(sb, j);
	return j;
out_journal:
	(void)journal_destroy(j);
out_bdev:
	ext3_blkdev_put(bd);
	return nullptr;
}

static void ext3_clear_journal_err(super_block *sb, ext3_super_block *es)
{
	journal *j = EXT3_SB(sb)->s_journal;
	// An error that stopped the last mount may have been recorded in the journal alone. It is
	// moved to the super block, where a checker looks for it.
	int j_errno = journal_errno(j);
	if (j_errno) {
		char nbuf[16];
		const char *errstr = ext3_decode_error(nullptr, j_errno, nbuf);
		ext3_warning(sb, __func__, "Filesystem error recorded from previous mount: %s", errstr);
		ext3_warning(sb, __func__, "Marking fs in need of filesystem check.");
		// The error is written to the super block before it is cleared in the journal. A crash in
		// between leaves it in both places, not in neither.
		ext_bits_add(&EXT3_SB(sb)->s_mount_state, EXT3_ERROR_FS);
		ext_bits_add(&es->s_state, cpu_to_le16(EXT3_ERROR_FS));
		(void)ext3_commit_super(sb, es, 1);
		(void)journal_clear_err(j);
	}
}

static int ext3_load_journal(super_block *sb, ext3_super_block *es, unsigned long journal_devnum)
{
	unsigned int journal_inum = le32_to_cpu(es->s_journal_inum);
	dev_t journal_dev;
	int err = 0;
	int really_read_only;

	// A device number from the options stands in for the stored one, for a log device whose number
	// has changed. It is stored further down, once the log has loaded.
	if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
		printk("<6>EXT3-fs: external journal device major/minor numbers have changed\n");
		journal_dev = new_decode_dev(journal_devnum);
	} else
		journal_dev = new_decode_dev(le32_to_cpu(es->s_journal_dev));

	// Whether the device itself can be written, which is not the same as a read-only mount: a
	// replay writes to the disk even when the mount is read-only.
	really_read_only = bdev_read_only(sb->s_bdev);
	if (EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MS_RDONLY)) {
		printk("<6>EXT3-fs: INFO: recovery required on readonly filesystem.\n");
		if (really_read_only) {
			printk("<3>EXT3-fs: write access unavailable, cannot proceed.\n");
			return -EROFS;
		}
		printk("<6>EXT3-fs: write access will be enabled during recovery.\n");
	}
	// One place for the log is allowed. If both are named, it can't be told which holds the latest
	// changes.
	if (journal_inum && journal_dev) {
		printk("<3>EXT3-fs: filesystem has both journal and inode journals!\n");
		return -EINVAL;
	}
	journal *j = journal_inum ? ext3_get_journal(sb, journal_inum) : ext3_get_dev_journal(sb, journal_dev);
	if (!j)
		return -EINVAL;

	// The format is changed just when the options ask for it and the device can be written.
	if (!really_read_only && ext3_test_opt(sb, UPDATE_JOURNAL)) {
		err = journal_update_format(j);
		if (err) {
			printk("<3>EXT3-fs: error updating journal.\n");
			(void)journal_destroy(j);
			ext3_blkdev_remove(EXT3_SB(sb));
			return err;
		}
	}
	// Without RECOVER the log was emptied at the last unmount, and what it still holds must not be
	// replayed. The second argument says whether the wipe may write.
	if (!EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER))
		err = journal_wipe(j, !really_read_only);
	if (!err)
		err = journal_load(j);
	if (err) {
		printk("<3>EXT3-fs: error loading journal.\n");
		(void)journal_destroy(j);
		ext3_blkdev_remove(EXT3_SB(sb));
		return err;
	}
	// Set after the load has worked. On the failures above the journal is destroyed on the spot,
	// and ext3_unwind_mount finds no pointer to destroy a second time.
	EXT3_SB(sb)->s_journal = j;
	ext3_clear_journal_err(sb, es);
	// The new device number is kept in the super block, so the next mount finds the log without
	// the option.
	if (journal_devnum && journal_devnum != le32_to_cpu(es->s_journal_dev)) {
		es->s_journal_dev = cpu_to_le32(journal_devnum);
		(void)ext3_commit_super(sb, es, 1);
	}
	return 0;
}

static int ext3_create_journal(super_block *sb, ext3_super_block *es, unsigned int journal_inum)
{
	// Making a log writes to the inode's blocks and to the super block, which a read-only mount
	// must not do.
	if (sb->s_flags & MS_RDONLY) {
		printk("<3>EXT3-fs: readonly filesystem when trying to create journal.\n");
		return -EROFS;
	}
	journal *j = ext3_get_journal(sb, journal_inum);
	if (!j)
		return -EINVAL;
	printk("<6>EXT3-fs: creating new journal on inode %u\n", journal_inum);
	if (journal_create(j)) {
		printk("<3>EXT3-fs: error creating journal.\n");
		(void)journal_destroy(j);
		return -EIO;
	}
	EXT3_SB(sb)->s_journal = j;
	// The revision goes up first, because feature flags have a meaning just from the dynamic
	// revision on.
	ext3_update_dynamic_rev(sb);
	// RECOVER and the journal's inode number are written together before the log is used. After a
	// crash the next mount then knows that there is a log and where it is.
	EXT3_SET_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
	EXT3_SET_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_HAS_JOURNAL);
	es->s_journal_inum = cpu_to_le32(journal_inum);
	sb->s_dirt = 1;
	(void)ext3_commit_super(sb, es, 1);
	return 0;
}

static void ext3_mark_recovery_complete(super_block *sb, ext3_super_block *es)
{
	// Empties the log, and on a read-only volume clears RECOVER. ext3_fill_super calls it after
	// the replay, ext3_remount on the way to read-only. It takes lock_super itself, so it must be
	// called without it.
	journal *j = EXT3_SB(sb)->s_journal;
	journal_lock_updates(j);
	// After a failed flush the log may still be needed, so the flag stays as it is.
	if (journal_flush(j) < 0)
		goto out;
	lock_super(sb);
	// A writable volume goes on using the log, and RECOVER has to stay set for as long as it does.
	if (EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & MS_RDONLY)) {
		EXT3_CLEAR_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
		sb->s_dirt = 0;
		(void)ext3_commit_super(sb, es, 1);
	}
	unlock_super(sb);
out:
	journal_unlock_updates(j);
}

static int ext3_setup_super(super_block *sb, ext3_super_block *es, int read_only)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	int res = 0;
	char b[32];

	// The result is a set of flags: 0, or MS_RDONLY when the volume must not be written.
	// ext3_fill_super adds it to the flags; ext3_remount keeps the volume read-only for it.
	if (le32_to_cpu(es->s_rev_level) > EXT3_DYNAMIC_REV) {
		printk("<3>EXT3-fs warning: revision level too high, forcing read-only mode\n");
		res = MS_RDONLY;
	}
	// For a read-only mount the super block is not touched.
	if (read_only || res)
		return res;
	ext_mount_checks(&ext3_msg, "e2fsck", es, sbi->s_mount_state);
	es->s_mtime = cpu_to_le32(get_seconds());
	ext3_update_dynamic_rev(sb);
	// Set for as long as the volume is writable, so that a crash leads to a replay.
	// ext3_put_super, ext3_freeze and the switch to read-only clear it after emptying the log.
	EXT3_SET_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
	(void)ext3_commit_super(sb, es, 1);
	if (ext3_test_opt(sb, DEBUG))
		printk("<6>[EXT3 FS bs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", sb->s_blocksize,
		       ext_groups_count(sbi), EXT3_BLOCKS_PER_GROUP(sb), EXT3_INODES_PER_GROUP(sb), sbi->s_mount_opt);
	printk("<6>EXT3 FS on %s, ", ext3_dev(sb, b));
	if (!sbi->journal_bdev)
		printk("internal journal\n");
	else {
		char jb[32];
		printk("external journal on %s\n", bdevname(sbi->journal_bdev, jb));
	}
	return res;
}

static void ext3_orphan_cleanup(super_block *sb, ext3_super_block *es)
{
	// An error meanwhile keeps the volume read-only.
	sb_flags_begin(sb);
	unsigned long s_flags = sb->s_flags;
	int nr_orphans = 0, nr_truncates = 0;
	char b[32];

	// The head of the list of inodes that were being deleted or truncated when the volume was last
	// in use. Zero means that there are none.
	if (!es->s_last_orphan)
		return;
	if (bdev_read_only(sb->s_bdev)) {
		printk("<3>EXT3-fs: write access unavailable, skipping orphan cleanup.\n");
		return;
	}
	// The mask picks the read-only-compatible features that this code does not know. With one of
	// them set, the volume may be read but not changed.
	if (EXT3_HAS_RO_COMPAT_FEATURE(sb, ~EXT3_FEATURE_RO_COMPAT_SUPP)) {
		printk("<6>EXT3-fs: %s: Skipping orphan cleanup due to unknown ROCOMPAT features\n", ext3_dev(sb, b));
		return;
	}
	if (EXT3_SB(sb)->s_mount_state & EXT3_ERROR_FS) {
		// Orphans on a damaged volume are left to the checker.
		es->s_last_orphan = 0;
		return;
	}
	// The cleanup has to write, so a read-only mount is made writable for its duration. The saved
	// flags put the state back at the end.
	if (s_flags & MS_RDONLY) {
		printk("<6>EXT3-fs: %s: orphan cleanup on readonly fs\n", ext3_dev(sb, b));
		sb_flags_clear(sb, MS_RDONLY);
	}
	// Takes the inode at the head until the list is empty. Finishing its truncation or deletion
	// takes it off the list and moves s_last_orphan to the next one.
	while (es->s_last_orphan) {
		struct inode *inode = ext3_orphan_get(sb, le32_to_cpu(es->s_last_orphan));
		if (IS_ERR(inode)) {
			// An inode that can't be read gives no way to the next one, so the rest of the list is
			// given up.
			es->s_last_orphan = 0;
			break;
		}
		{
			// The inode joins the list in memory too, as it would have in normal use, so that its
			// removal works the usual way.
			mutex_guard g(&EXT3_SB(sb)->s_orphan_lock);
			list_add(&EXT3_I(inode)->i_orphan, &EXT3_SB(sb)->s_orphan);
		}
		// Links left mean that a truncation was cut short: it is run again to the recorded size.
		// With no links the file was deleted while in use, and the iput below, as the last
		// reference, frees it.
		if (inode->i_nlink) {
			printk("<7>%s: truncating inode %lu to %lld bytes\n", "ext3_orphan_cleanup", inode->i_ino,
			       (long long)inode->i_size);
			ext3_truncate(inode);
			nr_truncates++;
		} else {
			printk("<7>%s: deleting unreferenced inode %lu\n", "ext3_orphan_cleanup", inode->i_ino);
			nr_orphans++;
		}
		iput(inode);
	}
	if (nr_orphans)
		printk("<6>EXT3-fs: %s: %d orphan inode%s deleted\n", ext3_dev(sb, b), nr_orphans,
		       nr_orphans == 1 ? "" : "s");
	if (nr_truncates)
		printk("<6>EXT3-fs: %s: %d truncate%s cleaned up\n", ext3_dev(sb, b), nr_truncates,
		       nr_truncates == 1 ? "" : "s");
	sb_flags_update(sb, ~0UL, s_flags);
}

// What the mount's steps hand on to each other.
struct ext3_mount_ctx {
	bh_ref bh; // the super block's buffer, the volume's once mounted
	// sb_block is the place asked for at mount. logic_sb_block is the block that holds it at the
	// block size in use, worked out again after the size changes, and the descriptors are looked
	// for from there.
	unsigned long sb_block;
	unsigned long logic_sb_block;
	unsigned long journal_inum;
	unsigned long journal_devnum;
	int blocksize;
	int silent;
};

static int ext3_cantfind(super_block *sb, const ext3_mount_ctx *m)
{
	// Silent is set when the kernel just tries out file system types; another type may then still
	// fit, and a message would mislead.
	if (!m->silent)
		printk("<3>VFS: Can't find ext3 filesystem on dev %s.\n", sb->s_id);
	return -EINVAL;
}

static ext3_super_block *ext3_read_sb_at(super_block *sb, ext3_sb_info *sbi, ext3_mount_ctx *m, int blocksize)
{
	unsigned long offset;
	// A super block at 1 KiB is block 1 with 1 KiB blocks, and lies inside block 0 with larger
	// ones. Each call replaces the buffer, so a pointer into the super block from an earlier call
	// must not be used afterwards.
	m->logic_sb_block = ext_sb_block_at(m->sb_block, blocksize, &offset);
	m->bh.reset(ext3_sb_bread(sb, m->logic_sb_block));
	if (!m->bh)
		return nullptr;
	sbi->s_es = (ext3_super_block *)(m->bh->b_data + offset);
	return sbi->s_es;
}

// The data mode the super block names as its default.
static void ext3_default_data_mode(ext3_sb_info *sbi, const ext3_super_block *es)
{
	// The bits are added to an empty field, so this runs before the options are read. A value not
	// listed leaves the field zero, and ext3_choose_data_mode then decides.
	switch (le32_to_cpu(es->s_default_mount_opts) & EXT3_DEFM_JMODE) {
	case 0x20:
		sbi->s_mount_opt |= EXT3_MOUNT_JOURNAL_DATA;
		break;
	case 0x40:
		sbi->s_mount_opt |= EXT3_MOUNT_ORDERED_DATA;
		break;
	case 0x60:
		sbi->s_mount_opt |= EXT3_MOUNT_WRITEBACK_DATA;
		break;
	}
}

// Reads the super block at the device's smallest block size, takes the
// options it names and those given and checks its features, then reads
// it again at the volume's own block size.
static int ext3_read_super(super_block *sb, ext3_sb_info *sbi, ext3_mount_ctx *m, char *options)
{
	char b[32];
	int blocksize = sb_min_blocksize(sb, EXT3_MIN_BLOCK_SIZE);
	if (!blocksize) {
		printk("<3>EXT3-fs: unable to set blocksize\n");
		return -EINVAL;
	}
	ext3_super_block *es = ext3_read_sb_at(sb, sbi, m, blocksize);
	if (!es) {
		printk("<3>EXT3-fs: unable to read superblock\n");
		return -EINVAL;
	}
	// The magic is checked before anything else in the block is believed.
	sb->s_magic = le16_to_cpu(es->s_magic);
	if (sb->s_magic != EXT3_SUPER_MAGIC)
		return ext3_cantfind(sb, m);

	// The order sets the precedence: the defaults named by the super block first, then the given
	// options on top of them.
	ext_default_options(sbi, &ext3_mount_bits);
	ext3_default_data_mode(sbi, es);
	if (!parse_options(options, sb, &m->journal_inum, &m->journal_devnum, nullptr, 0))
		return -EINVAL;
	sb->s_flags &= ~MS_POSIXACL;
	if (ext_check_features(&ext3_msg, ext3_dev(sb, b), es, EXT3_FEATURE_INCOMPAT_SUPP,
			       EXT3_FEATURE_RO_COMPAT_SUPP, sb->s_flags & MS_RDONLY))
		return -EINVAL;

	// The exponent comes from the disk, so it is bounded before it is used as a shift. 1024 << 6
	// is 65536, and the range check below narrows the size further.
	if (le32_to_cpu(es->s_log_block_size) > 6) {
		printk("<3>EXT3-fs: Unsupported filesystem blocksize %u on %s.\n", le32_to_cpu(es->s_log_block_size),
		       ext3_dev(sb, b));
		return -EINVAL;
	}
	blocksize = EXT3_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_block_size);
	if (blocksize < EXT3_MIN_BLOCK_SIZE || blocksize > EXT3_MAX_BLOCK_SIZE) {
		printk("<3>EXT3-fs: Unsupported filesystem blocksize %d on %s.\n", blocksize, ext3_dev(sb, b));
		return -EINVAL;
	}
	m->blocksize = blocksize;
	// The first read was already made at the right size, so the buffer and s_es can stay.
	if (sb->s_blocksize == (unsigned long)blocksize)
		return 0;
	unsigned hardsect = bdev_logical_block_size(sb->s_bdev);
	// A device can't transfer less than its logical block, so smaller file system blocks can't be
	// read one at a time.
	if ((unsigned)blocksize < hardsect) {
		printk("<3>EXT3-fs: blocksize %d too small for device blocksize %d.\n", blocksize, hardsect);
		return -EINVAL;
	}
	// The buffer has the old block size and must be let go before the size changes. es is stale
	// from here until the second read.
	m->bh.reset();
	if (!sb_set_blocksize(sb, blocksize)) {
		printk("<3>EXT3-fs: bad blocksize %d.\n", blocksize);
		return -EINVAL;
	}
	es = ext3_read_sb_at(sb, sbi, m, blocksize);
	if (!es) {
		printk("<3>EXT3-fs: Can't read superblock on 2nd try.\n");
		return -EINVAL;
	}
	// The second read finds the super block through a different block and offset. If the magic is
	// gone, the two reads do not agree on the place.
	if (es->s_magic != cpu_to_le16(EXT3_SUPER_MAGIC)) {
		printk("<3>EXT3-fs: Magic mismatch, very weird !\n");
		return -EINVAL;
	}
	return 0;
}

// The inode, fragment and group geometry, the directory hash, and the
// number of groups.
static int ext3_read_geometry(super_block *sb, ext3_sb_info *sbi, ext3_mount_ctx *m)
{
	ext3_super_block *es = sbi->s_es;
	int blocksize = m->blocksize;
	char b[32];

	sb->s_maxbytes = ext3_max_size(sb->s_blocksize_bits);
	if (ext_inode_geometry(&ext3_msg, es, blocksize, &sbi->s_inode_size, &sbi->s_first_ino))
		return -EINVAL;
	// Again a bound before a shift by a value from the disk.
	if (le32_to_cpu(es->s_log_frag_size) > 6)
		return ext3_cantfind(sb, m);
	sbi->s_frag_size = EXT3_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_frag_size);
	// Fragments smaller than a block are not supported, which is why the number per block below is
	// 1.
	if (sbi->s_frag_size != (unsigned long)blocksize) {
		printk("<3>EXT3-fs: fragsize %lu != blocksize %u (unsupported)\n", sbi->s_frag_size, blocksize);
		return -EINVAL;
	}
	sbi->s_frags_per_block = 1;
	if (!ext_read_geometry(sbi, m->bh.get(), blocksize))
		return ext3_cantfind(sb, m);
	for (int i = 0; i < 4; i++)
		sbi->s_hash_seed[i] = le32_to_cpu(es->s_hash_seed[i]);
	sbi->s_def_hash_version = es->s_def_hash_version;
	// The directory hash depends on whether bytes of a name count as signed. A volume that records
	// neither way is marked signed when it can be written, so that the choice holds from then on.
	u32 fl = le32_to_cpu(es->s_flags);
	if (fl & EXT2_FLAGS_UNSIGNED_HASH)
		sbi->s_hash_unsigned = 3;
	else if (!(fl & EXT2_FLAGS_SIGNED_HASH) && !(sb->s_flags & MS_RDONLY))
		es->s_flags |= cpu_to_le32(EXT2_FLAGS_SIGNED_HASH);

	if (ext_check_group_sizes(&ext3_msg, blocksize, sbi->s_blocks_per_group, sbi->s_frags_per_group,
				  sbi->s_inodes_per_group))
		return -EINVAL;
	// blocksize >> 9 is the number of sectors in a block, 8 with 4 KiB. The limit keeps the
	// volume's size in bytes within 64 bits.
	if ((u64)le32_to_cpu(es->s_blocks_count) > (~(u64)0 >> 9) / (blocksize >> 9)) {
		printk("<3>EXT3-fs: filesystem on %s: too large to mount safely\n", ext3_dev(sb, b));
		return -EINVAL;
	}
	int err = ext_count_groups(&ext3_msg, es, EXT3_BLOCKS_PER_GROUP(sb), sbi->s_inodes_per_group,
				   &sbi->s_groups_count);
	// The shared code tells two failures apart. -EINVAL is answered like a volume that is not
	// ext3; others have been reported and just refuse the mount.
	if (err == -EINVAL)
		return ext3_cantfind(sb, m);
	return err ? -EINVAL : 0;
}

// The group descriptors, read and checked, and the counters summed over
// them. On failure s_gdb_count counts the descriptor blocks held.
static int ext3_load_groups(super_block *sb, ext3_sb_info *sbi, const ext3_mount_ctx *m)
{
	int db_count = ext_alloc_group_descs(sbi);
	if (db_count < 0) {
		printk("<3>EXT3-fs: not enough memory\n");
		return -EINVAL;
	}
	const ext_desc_loc loc = ext3_desc_loc(sb);
	int i = ext_read_group_descs(sb, sbi, &loc, m->logic_sb_block, db_count);
	// Stored before the check, so that after a partial read ext3_unwind_mount releases exactly the
	// buffers that were read.
	sbi->s_gdb_count = i;
	if (i < db_count) {
		printk("<3>EXT3-fs: can't read group descriptor %d\n", i);
		return -EINVAL;
	}
	// Each descriptor names blocks that will be read and written later, so they are checked before
	// the counters are summed from them.
	if (!ext3_check_descriptors(sb)) {
		printk("<3>EXT3-fs: group descriptors corrupted!\n");
		return -EINVAL;
	}
	get_random_bytes(&sbi->s_next_generation, sizeof(u32));
	spin_lock_init(&sbi->s_next_gen_lock);
	if (ext_init_counters(sb, sbi, ext3_get_group_desc)) {
		printk("<3>EXT3-fs: insufficient memory\n");
		return -EINVAL;
	}
	ext_init_rsv_windows(sbi, "ext3");
	return 0;
}

static void ext3_install_ops(super_block *sb, ext3_sb_info *sbi)
{
	// Runs before the journal is opened: reading the journal's inode already allocates an inode
	// through ext3_sops, and the orphan list and locks must exist before the cleanup or a resize
	// uses them.
	sb->s_op = &ext3_sops;
	sb->s_export_op = &ext3_export_ops;
	sb->s_xattr = ext3_xattr_handlers;
	INIT_LIST_HEAD(&sbi->s_orphan);
	mutex_init(&sbi->s_orphan_lock);
	mutex_init(&sbi->s_resize_lock);
	sb->s_root = nullptr;
}

// Loads the volume's journal, or makes one in the inode the options
// name: a volume is never mounted without one.
static int ext3_open_journal(super_block *sb, ext3_sb_info *sbi, const ext3_mount_ctx *m)
{
	char b[32];
	// With NOLOAD the existing log is passed over, and the mount then goes on just if the options
	// name an inode for a new journal.
	if (!ext3_test_opt(sb, NOLOAD) && EXT3_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_HAS_JOURNAL))
		return ext3_load_journal(sb, sbi->s_es, m->journal_devnum);
	if (m->journal_inum)
		return ext3_create_journal(sb, sbi->s_es, m->journal_inum);
	if (!m->silent)
		printk("<3>ext3: No journal on filesystem on %s\n", ext3_dev(sb, b));
	return -EINVAL;
}

// The data mode the journal can carry.
static int ext3_choose_data_mode(super_block *sb, ext3_sb_info *sbi)
{
	// Runs after the journal is open, because the journal's features limit the choice. Ordered and
	// writeback data need revoke records; journalled data does not ask for them here.
	switch (sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) {
	case 0:
		// Ordered by default: writeback would show other files' old
		// blocks after a crash.
		if (journal_check_available_features(sbi->s_journal, 0, 0, JFS_FEATURE_INCOMPAT_REVOKE))
			sbi->s_mount_opt |= EXT3_MOUNT_ORDERED_DATA;
		else
			sbi->s_mount_opt |= EXT3_MOUNT_JOURNAL_DATA;
		break;
	case EXT3_MOUNT_ORDERED_DATA:
	case EXT3_MOUNT_WRITEBACK_DATA:
		if (!journal_check_available_features(sbi->s_journal, 0, 0, JFS_FEATURE_INCOMPAT_REVOKE)) {
			printk("<3>EXT3-fs: Journal does not support requested data journaling mode\n");
			return -EINVAL;
		}
		break;
	default:
		break;
	}
	// Taken as a hint and not as a fault: with another data mode the option is dropped with a
	// warning, and the mount goes on.
	if (ext3_test_opt(sb, NOBH) &&
	    (sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != EXT3_MOUNT_WRITEBACK_DATA) {
		printk("<4>EXT3-fs: Ignoring nobh option - its supported only with writeback mode\n");
		sbi->s_mount_opt &= ~EXT3_MOUNT_NOBH;
	}
	return 0;
}

// The steps that can refuse the mount; what they took stays in sbi and m
// for ext3_unwind_mount.
static int ext3_mount_steps(super_block *sb, ext3_sb_info *sbi, ext3_mount_ctx *m, char *options,
			    bool *needs_recovery)
{
	// The order is fixed by what a step needs: the super block gives the geometry, the geometry
	// finds the descriptors, and with the descriptors inodes can be read, first the journal's and
	// at last the root.
	TRY(ext3_read_super(sb, sbi, m, options));
	TRY(ext3_read_geometry(sb, sbi, m));
	TRY(ext3_load_groups(sb, sbi, m));
	ext3_install_ops(sb, sbi);
	// Whether recovery is needed is noted before the journal is opened, since creating a journal
	// sets RECOVER itself.
	ext3_super_block *es = sbi->s_es;
	*needs_recovery = es->s_last_orphan != 0 || EXT3_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_RECOVER);
	TRY(ext3_open_journal(sb, sbi, m));
	TRY(ext3_choose_data_mode(sb, sbi));
	return ext_set_root(sb, ext3_iget(sb, EXT3_ROOT_INO), &ext3_root_msgs);
}

// Undoes a refused mount, latest first: the journal, its device, the
// counters and the descriptor buffers.
static void ext3_unwind_mount(ext3_sb_info *sbi)
{
	// The journal is destroyed while its device is still open, as it may have to write to it. With
	// no journal loaded this step is passed over.
	if (sbi->s_journal) {
		(void)journal_destroy(sbi->s_journal);
		sbi->s_journal = nullptr;
	}
	ext3_blkdev_remove(sbi);
	ext_release_groups(sbi->s_group_desc, sbi->s_gdb_count, &sbi->s_freeblocks_counter,
			   &sbi->s_freeinodes_counter, &sbi->s_dirs_counter);
}

static int ext3_fill_super(super_block *sb, void *data, int silent)
{
	// The super block's place is taken from the options first, because it is needed before the
	// others can be read.
	unsigned long sb_block = ext_get_sb_block(&data, "EXT3-fs");
	auto *sbi = ext_new_sb_info<ext3_sb_info>(sb, sb_block);
	if (!sbi)
		return -ENOMEM;
	// The caller holds the kernel lock. It is let go for the slow reads and the replay, and both
	// ways out below take it again before they return.
	unlock_kernel();
	ext3_mount_ctx m = {.sb_block = sb_block, .silent = silent};
	bool needs_recovery = false;
	int ret = ext3_mount_steps(sb, sbi, &m, (char *)data, &needs_recovery);
	if (ret) {
		ext3_unwind_mount(sbi);
		// The context still owns the super block's buffer after a failure. After success the
		// release below leaves it to the mounted volume.
		m.bh.reset();
		ext_free_sb_info(sb, sbi);
		lock_kernel();
		return ret;
	}
	(void)m.bh.release(); // kept as s_sbh
	ext3_super_block *es = sbi->s_es;
	// This can add MS_RDONLY for a revision that is too high, and has to come before the cleanup,
	// which looks at the flags.
	sb->s_flags |= ext3_setup_super(sb, es, sb->s_flags & MS_RDONLY);
	// The mark stands just while orphans are processed, so that code reached from there can tell
	// the cleanup from normal use.
	sbi->s_mount_state |= EXT3_ORPHAN_FS;
	ext3_orphan_cleanup(sb, es);
	sbi->s_mount_state &= ~EXT3_ORPHAN_FS;
	if (needs_recovery)
		printk("<6>EXT3-fs: recovery complete.\n");
	// Comes after the cleanup, whose own changes went through the log: on a read-only mount the
	// log must be empty when RECOVER is cleared.
	ext3_mark_recovery_complete(sb, es);
	printk("<6>EXT3-fs: mounted filesystem with %s data mode.\n", data_mode_string(sbi->s_mount_opt));
	lock_kernel();
	return 0;
}

// ---- Remount and statfs ----

static int ext3_remount(super_block *sb, int *flags, char *data)
{
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;
	// The flags and options as they were, for restore_opts. Whatever fails after the parsing goes
	// back to them.
	unsigned long old_sb_flags = sb->s_flags;
	unsigned long old_opts = sbi->s_mount_opt;
	uid_t old_resuid = sbi->s_resuid;
	gid_t old_resgid = sbi->s_resgid;
	unsigned long old_commit = sbi->s_commit_interval;
	unsigned long n_blocks_count = 0;
	int err;
	char b[32];

	lock_kernel();
	lock_super(sb);
	if (!parse_options(data, sb, nullptr, nullptr, &n_blocks_count, 1)) {
		err = -EINVAL;
		goto restore_opts;
	}
	// The abort bit is set by the options or by an earlier error. Either way the volume stops
	// being written here.
	if (sbi->s_mount_opt & EXT3_MOUNT_ABORT)
		ext3_abort(sb, "ext3_remount", "Abort forced by user");
	sb_flags_clear(sb, MS_POSIXACL);
	ext3_init_journal_params(sb, sbi->s_journal);

	// Entered when the read-only state changes or when resize= asks for more blocks than there
	// are. A plain change of options needs nothing further.
	if ((*flags & MS_RDONLY) != (sb->s_flags & MS_RDONLY) || n_blocks_count > le32_to_cpu(es->s_blocks_count)) {
		// After an abort the log can't take changes, so the volume neither becomes writable nor
		// grows.
		if (sbi->s_mount_opt & EXT3_MOUNT_ABORT) {
			err = -EROFS;
			goto restore_opts;
		}
		if (*flags & MS_RDONLY) {
			// Set before the log is flushed: ext3_mark_recovery_complete clears RECOVER just on a
			// volume that is read-only.
			sb_flags_set(sb, MS_RDONLY);
			// A volume that was valid when mounted gets its valid bit back on the way to
			// read-only. An error bit set since then is kept.
			if ((sbi->s_mount_state & EXT3_VALID_FS) && !(le16_to_cpu(es->s_state) & EXT3_VALID_FS))
				ext_bits_replace(&es->s_state, cpu_to_le16(sbi->s_mount_state), cpu_to_le16(EXT3_ERROR_FS));
			// ext3_mark_recovery_complete takes lock_super itself, so holding it across the call
			// would deadlock.
			unlock_super(sb);
			ext3_mark_recovery_complete(sb, es);
			lock_super(sb);
		} else {
			err = ext_remount_rw_features("<4>EXT3-fs", ext3_dev(sb, b), es, EXT3_FEATURE_RO_COMPAT_SUPP);
			if (err)
				goto restore_opts;
			// Orphans are processed at mount alone. Some can be left when the device was not
			// writable then, and a writable volume must not start with an old list.
			if (es->s_last_orphan) {
				printk("<4>EXT3-fs: %s: couldn't remount RDWR because of unprocessed orphan inode list.  "
				       "Please umount/remount instead.\n",
				       ext3_dev(sb, b));
				err = -EINVAL;
				goto restore_opts;
			}
			ext3_clear_journal_err(sb, es);
			// The state is taken from the super block again, as a checker may have changed it
			// while the volume was read-only. An error already known in memory stays.
			ext_bits_replace(&sbi->s_mount_state, le16_to_cpu(es->s_state), EXT3_ERROR_FS);
			if (n_blocks_count) {
				err = ext3_group_extend(sb, es, n_blocks_count);
				if (err)
					goto restore_opts;
			}
			// A revision too high stays read-only: the flags handed back
			// are what the remount applies.
			if (!ext3_setup_super(sb, es, 0))
				sb_flags_clear(sb, MS_RDONLY);
			else
				*flags |= MS_RDONLY;
		}
	}
	unlock_super(sb);
	unlock_kernel();
	return 0;
restore_opts:
	// An abort meanwhile, the remount's own included, stays, and so does
	// its read-only switch.
	sb_flags_update(sb, ~0UL, old_sb_flags);
	// The options are put back except for the abort bit, which keeps its present value. The locks
	// are then released in the reverse order of taking.
	ext_bits_replace(&sbi->s_mount_opt, old_opts, EXT3_MOUNT_ABORT);
	sbi->s_resuid = old_resuid;
	sbi->s_resgid = old_resgid;
	sbi->s_commit_interval = old_commit;
	unlock_super(sb);
	unlock_kernel();
	return err;
}

static int ext3_statfs(struct dentry *dentry, kstatfs *buf)
{
	super_block *sb = dentry->d_sb;
	ext3_sb_info *sbi = EXT3_SB(sb);
	ext3_super_block *es = sbi->s_es;

	// A volume mounted minixdf counts no overhead, and caches none: a
	// remount to bsddf must not find its zero.
	const u32 blocks = le32_to_cpu(READ_ONCE(es->s_blocks_count));
	// The block count is read once above and used for the cache, the group check and the result,
	// so a grow meanwhile can't mix two sizes. A negative answer from the cache means that it
	// holds nothing for this count.
	long overhead = 0;
	if (!ext3_test_opt(sb, MINIX_DF) && (overhead = ext_overhead_cached(sbi, blocks)) < 0) {
		const ext_overhead o = {
			.sb = sb,
			.es = es,
			.groups_count = ext_groups_count(sbi),
			.itb_per_group = sbi->s_itb_per_group,
			.bg_has_super = ext3_bg_has_super,
			.bg_num_gdb = ext3_bg_num_gdb,
			.resched = true,
		};
		overhead = (long)ext_overhead_blocks(&o);
		// A grow adds its blocks before its group: cache only a pair
		// that agrees, or the new group's overhead is never counted.
		const unsigned long first = le32_to_cpu(es->s_first_data_block);
		// The groups that this many blocks need, rounded up. With first block 1 and 8192 per
		// group, 16385 blocks need 2. If a grow has just made it 24577 while the group count is
		// still 2, 3 are needed and the result is not stored.
		if (o.groups_count == (blocks - first + sbi->s_blocks_per_group - 1) / sbi->s_blocks_per_group)
			ext_overhead_store(sbi, blocks, (unsigned long)overhead);
	}
	buf->f_type = EXT3_SUPER_MAGIC;
	buf->f_bsize = sb->s_blocksize;
	// What the volume offers to files: the fixed metadata is left out, except with minixdf, where
	// overhead is zero.
	buf->f_blocks = blocks - (unsigned long)overhead;
	// The exact sum over the CPUs. With changes under way it can be below zero for a moment, which
	// would show as a huge number, so it is cut to 0.
	s64 bfree = percpu_counter_sum(&sbi->s_freeblocks_counter);
	if (bfree < 0)
		bfree = 0;
	s64 ffree = percpu_counter_sum(&sbi->s_freeinodes_counter);
	if (ffree < 0)
		ffree = 0;
	buf->f_bfree = bfree;
	// Ordinary users don't get the reserved blocks. With 500 free and 800 reserved the answer is 0
	// instead of a wrapped difference.
	buf->f_bavail = (u64)bfree > le32_to_cpu(es->s_r_blocks_count) ? bfree - le32_to_cpu(es->s_r_blocks_count) : 0;
	buf->f_files = le32_to_cpu(es->s_inodes_count);
	buf->f_ffree = ffree;
	buf->f_namelen = EXT3_NAME_LEN;
	ext_statfs_fsid(buf, es);
	return 0;
}

static int ext3_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, ext3_fill_super, mnt);
}

// ext3 needs a block device, and unmounting goes through the common routine for such volumes,
// which calls ext3_put_super on the way.
static fs_type ext3_fs_type = {
	.name = "ext3",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ext3_get_sb,
	.kill_sb = kill_block_super,
};

// What registration needs in one table: the type, the inode cache with its constructor, and the
// set-up and tear-down of the extended attributes.
static constinit const ext_fs_reg ext3_reg = {
	.type = &ext3_fs_type,
	.cachep = &ext3_inode_cachep,
	.cache_name = "ext3_inode_cache",
	.inode_size = sizeof(ext3_inode_info),
	.init_once = init_once,
	.init_xattr = init_ext3_xattr,
	.exit_xattr = exit_ext3_xattr,
};

extern "C" int init_ext3_fs(void) { return ext_register_fs(&ext3_reg); }

extern "C" void exit_ext3_fs(void) { ext_unregister_fs(&ext3_reg); }

// Run once during boot with the other device-level set-up, before a volume can be mounted as ext3.
device_initcall(init_ext3_fs);
