// ext2 volumes: mounting (checks, features, options), the error policy,
// statfs, sync, remount, show options, unmount and the inode cache.
#include "fs/ext2/ext2.h"
#include "fs/ext2/policy.h"
#include "fs/ext2/balloc_rsv.h"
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
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/panic.h"
#include "vorix/parser.h"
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

// Mounts and runs ext2 volumes on top of the code shared in ext_common, to which it hands tables
// of option bits, messages and callbacks. A mount goes through ext2_fill_super and
// ext2_mount_steps: super block, geometry, group descriptors, then the root inode, with one place
// that releases everything on failure. The super block lives in a buffer that s_es points into;
// s_mount_state keeps the state apart from it, so that the valid bit can be cleared on disk while
// the volume is in use and put back at unmount. Changes to the super block run under lock_kernel
// in sync, remount and unmount.
extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
extern "C" void kill_block_super(super_block *sb);
extern "C" struct dentry *ext2_get_parent(struct dentry *child);

static void ext2_sync_super(super_block *sb, ext3_super_block *es);
static int ext2_remount(super_block *sb, int *flags, char *data);
static int ext2_statfs(struct dentry *dentry, kstatfs *buf);

// Filled in through the cachep pointer of ext2_reg at registration, so no inode can be allocated
// before init_ext2_fs has run.
static kmem_cache *ext2_inode_cachep;

static constinit const ext_msg_prefix ext2_msg = {.err = "EXT2-fs", .warn = "EXT2-fs warning"};

// Records the error before anything else: the flag goes into s_mount_state, which unmount writes
// back, and into the super block, which is written at once. Panic and the switch to read-only come
// last, so the mark is already on disk for the next check. A read-only volume gets the message but
// no write.
extern "C" void ext2_error(super_block *sb, const char *function, const char *fmt, ...)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext3_super_block *es = sbi->s_es;
	va_list args;

	if (!(sb->s_flags & MS_RDONLY)) {
		ext_bits_add(&sbi->s_mount_state, EXT3_ERROR_FS);
		ext_bits_add(&es->s_state, cpu_to_le16(EXT3_ERROR_FS));
		ext2_sync_super(sb, es);
	}
	va_start(args, fmt);
	ext_print_error("EXT2-fs", sb, function, fmt, args);
	va_end(args);

	if (test_opt(sb, ERRORS_PANIC))
		ext_error_panic("EXT2-fs");
	if (test_opt(sb, ERRORS_RO))
		ext_error_remount_ro(sb, "");
}

extern "C" void ext2_warning(super_block *sb, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	ext_print_warning("EXT2-fs", sb, function, fmt, args);
	va_end(args);
}

extern "C" void ext2_update_dynamic_rev(super_block *sb)
{
	ext_update_dynamic_rev(sb, EXT2_SB(sb)->s_es, ext2_warning, __func__);
}

// Writes out what is pending, then puts the state kept in s_mount_state back into the super block.
// For a volume that was valid at mount this sets the valid bit again, which ext2_sync_fs had
// cleared, unless the mount was read-only. lock_kernel nests: ext2_write_super takes it again
// through ext2_sync_fs.
static void ext2_put_super(super_block *sb)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	lock_kernel();
	if (sb->s_dirt)
		ext2_write_super(sb);
	ext2_xattr_put_super(sb);
	if (!(sb->s_flags & MS_RDONLY)) {
		ext3_super_block *es = sbi->s_es;
		es->s_state = cpu_to_le16(sbi->s_mount_state);
		ext2_sync_super(sb, es);
	}
	// The buffer goes after the last use of es, which points into it, and sbi goes last because
	// the other pointers are read from it.
	ext_release_groups(sbi->s_group_desc, sbi->s_gdb_count, &sbi->s_freeblocks_counter,
			   &sbi->s_freeinodes_counter, &sbi->s_dirs_counter);
	kfree(sbi->s_debts);
	brelse(sbi->s_sbh);
	ext_free_sb_info(sb, sbi);
	unlock_kernel();
}

// Resets what differs from one use to the next. The locks are not touched, since init_once sets
// them up when the slab object is made, not at each allocation. The reservation pointer must start
// null: the ioctls read null as no reservation, and ext2_clear_inode frees whatever it finds.
static struct inode *ext2_alloc_inode(super_block *)
{
	ext2_inode_info *ei = (ext2_inode_info *)kmem_cache_alloc(ext2_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ext2_inode_unshared(ei);
	ei->i_block_alloc_info = nullptr;
	ei->vfs_inode.i_version = 1;
	return &ei->vfs_inode;
}

static void ext2_destroy_inode(struct inode *inode) { kmem_cache_free(ext2_inode_cachep, EXT2_I(inode)); }

// Slab constructor: an object keeps this state across free and reuse, so an inode must be freed
// with its locks released and its lists empty.
static void init_once(void *foo)
{
	ext2_inode_info *ei = (ext2_inode_info *)foo;
	rwlock_init(&ei->i_meta_lock);
	init_rwsem(&ei->xattr_sem);
	mutex_init(&ei->truncate_mutex);
	inode_init_once(&ei->vfs_inode);
}

static void ext2_clear_inode(struct inode *inode)
{
	ext2_inode_unshared(EXT2_I(inode));
	ext2_block_alloc_info *rsv = EXT2_I(inode)->i_block_alloc_info;
	// Indirect blocks stay with the device; only their links to this
	// inode go.
	invalidate_inode_buffers(inode);
	// Discarding the reservation needs the info still attached to the inode, so the pointer is
	// cleared and the memory freed only afterwards. A null rsv is fine for kfree.
	ext2_discard_reservation(inode);
	EXT2_I(inode)->i_block_alloc_info = nullptr;
	kfree(rsv);
}

// Tells the shared show-options code which ext2 bit stands for which option. nobh and reservation
// are not in it; ext2_show_options prints those itself.
static constinit const ext_opt_bits ext2_opt_bits = {
	.minix_df = EXT2_MOUNT_MINIX_DF,
	.grpid = EXT2_MOUNT_GRPID,
	.errors_ro = EXT2_MOUNT_ERRORS_RO,
	.errors_cont = EXT2_MOUNT_ERRORS_CONT,
	.errors_panic = EXT2_MOUNT_ERRORS_PANIC,
	.no_uid32 = EXT2_MOUNT_NO_UID32,
	.debug = EXT2_MOUNT_DEBUG,
	.oldalloc = EXT2_MOUNT_OLDALLOC,
	.xattr_user = EXT2_MOUNT_XATTR_USER,
};

static int ext2_show_options(seq_file *seq, vfsmount *vfs)
{
	super_block *sb = vfs->mnt_sb;
	ext2_sb_info *sbi = EXT2_SB(sb);
	const ext_shown_opts o = {
		.mount_opt = sbi->s_mount_opt,
		.sb_block = sbi->s_sb_block,
		.resuid = (unsigned int)sbi->s_resuid,
		.resgid = (unsigned int)sbi->s_resgid,
	};
	ext_show_common_options(seq, sbi->s_es, &ext2_opt_bits, &o);
	if (test_opt(sb, NOBH))
		seq_puts(seq, ",nobh");
	// Only the absence of reservations is shown.
	if (!test_opt(sb, RESERVATION))
		seq_puts(seq, ",noreservation");
	return 0;
}

// A write of the super block that failed (a disk pulled away) left its
// buffer not up to date; the copy in memory is still the one to write.
static void ext2_dirty_super_buffer(super_block *sb)
{
	buffer_head *sbh = EXT2_SB(sb)->s_sbh;
	if (buffer_write_io_error(sbh)) {
		printk(KERN_ERR "EXT2-fs (%s): previous I/O error to superblock detected\n", sb->s_id);
		// Clearing the error bit keeps one failure from being reported again at the next write.
		clear_buffer_write_io_error(sbh);
		set_buffer_uptodate(sbh);
	}
	mark_buffer_dirty(sbh);
}

// The first call after mounting a valid volume clears the valid bit and waits for the write, so
// that a crash from then on leaves a volume marked for checking. Later calls find the bit gone and
// only stamp the time and mark the buffer dirty, leaving the write to the block layer. The wait
// argument is ignored.
static int ext2_sync_fs(super_block *sb, int)
{
	ext3_super_block *es = EXT2_SB(sb)->s_es;
	// A read-only mount writes nothing, not even the state.
	if (sb->s_flags & MS_RDONLY) {
		sb->s_dirt = 0;
		return 0;
	}
	lock_kernel();
	if (es->s_state & cpu_to_le16(EXT3_VALID_FS)) {
		es->s_state &= cpu_to_le16(~EXT3_VALID_FS);
		es->s_free_blocks_count = cpu_to_le32(ext2_count_free_blocks(sb));
		es->s_free_inodes_count = cpu_to_le32(ext2_count_free_inodes(sb));
		es->s_mtime = cpu_to_le32(get_seconds());
		ext2_sync_super(sb, es);
	} else {
		es->s_wtime = cpu_to_le32(get_seconds());
		ext2_dirty_super_buffer(sb);
	}
	sb->s_dirt = 0;
	unlock_kernel();
	return 0;
}

extern "C" void ext2_write_super(super_block *sb)
{
	if (!(sb->s_flags & MS_RDONLY))
		(void)ext2_sync_fs(sb, 1);
	else
		sb->s_dirt = 0;
}

// Turns the inode number and generation of a file handle into an inode. The shared code is given
// the volume's first ordinary inode and its inode count as the range to judge the number by, and
// ext2_iget to read it.
static struct inode *ext2_nfs_get_inode(super_block *sb, u64 ino, u32 generation)
{
	return ext_nfs_get_inode(sb, ino, generation, EXT2_FIRST_INO(sb), le32_to_cpu(EXT2_SB(sb)->s_es->s_inodes_count),
				 ext2_iget);
}

static struct dentry *ext2_fh_to_dentry(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, (u32 *)fid, fh_len, fh_type, ext2_nfs_get_inode);
}

static struct dentry *ext2_fh_to_parent(super_block *sb, void *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, (u32 *)fid, fh_len, fh_type, ext2_nfs_get_inode);
}

static constinit const super_operations ext2_sops = {
	.alloc_inode = ext2_alloc_inode,
	.destroy_inode = ext2_destroy_inode,
	.write_inode = ext2_write_inode,
	.delete_inode = ext2_delete_inode,
	.put_super = ext2_put_super,
	.write_super = ext2_write_super,
	.sync_fs = ext2_sync_fs,
	.statfs = ext2_statfs,
	.remount_fs = ext2_remount,
	.clear_inode = ext2_clear_inode,
	.show_options = ext2_show_options,
};

// With these a file handle can be turned back into a dentry; get_parent, from the name operations,
// finds the directory above through "..".
static constinit const export_ops ext2_export_ops = {
	.fh_to_dentry = ext2_fh_to_dentry,
	.fh_to_parent = ext2_fh_to_parent,
	.get_parent = ext2_get_parent,
};

// ext2's own items; those ext3 reads too are in the common table.
enum { Opt_xip, Opt_ignore, Opt_err, Opt_quota, Opt_usrquota, Opt_grpquota };

// The entry with a null pattern ends the table, and match_token returns its Opt_err for a word
// that matches nothing.
static constinit const struct match_token tokens[] = {
	{Opt_xip, "xip"},
	{Opt_grpquota, "grpquota"},
	{Opt_ignore, "noquota"},
	{Opt_quota, "quota"},
	{Opt_usrquota, "usrquota"},
	{Opt_err, nullptr},
};

// Serves both the defaults at mount and the shared option parser, so the two set the same bits. It
// holds more than ext2_opt_bits, as check, reservation and nobh can be given too.
static constinit const ext_mount_bits ext2_mount_bits = {
	.name = "EXT2",
	.minix_df = EXT2_MOUNT_MINIX_DF,
	.grpid = EXT2_MOUNT_GRPID,
	.errors_cont = EXT2_MOUNT_ERRORS_CONT,
	.errors_ro = EXT2_MOUNT_ERRORS_RO,
	.errors_panic = EXT2_MOUNT_ERRORS_PANIC,
	.no_uid32 = EXT2_MOUNT_NO_UID32,
	.check = EXT2_MOUNT_CHECK,
	.debug = EXT2_MOUNT_DEBUG,
	.oldalloc = EXT2_MOUNT_OLDALLOC,
	.xattr_user = EXT2_MOUNT_XATTR_USER,
	.reservation = EXT2_MOUNT_RESERVATION,
	.nobh = EXT2_MOUNT_NOBH,
	.say_reservation = true,
};

// Returns 1 for success and 0 for a bad option, the reverse of the errno style used elsewhere. The
// string is cut up in place by strsep. Options before a bad one have already been stored through
// v, so a caller that must not keep them has to parse into copies.
static int parse_options(char *options, ext_mount_values *v)
{
	char *p;
	substring args[MAX_OPT_ARGS];

	if (!options)
		return 1;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		// Zero is a common option with a bad value, a positive result one that was taken, and a
		// negative one a word to look up in ext2's own table. In "xip,,quota" the empty item is
		// skipped, the other two only print a message, and the result is 1.
		int common = ext_parse_common_option(p, &ext2_mount_bits, v);
		if (common == 0)
			return 0;
		if (common > 0)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_xip:
			printk("EXT2 xip option not supported\n");
			break;
		case Opt_quota:
		case Opt_usrquota:
		case Opt_grpquota:
			printk("<3>EXT2-fs: quota operations not supported.\n");
			break;
		case Opt_ignore:
			break;
		default:
			return 0;
		}
	}
	return 1;
}

// Returns the flags to add to the mount, MS_RDONLY or 0, not an error code. Both ext2_fill_super
// and ext2_remount act on it.
static int ext2_setup_super(super_block *sb, ext3_super_block *es, int read_only)
{
	int res = 0;
	ext2_sb_info *sbi = EXT2_SB(sb);

	if (le32_to_cpu(es->s_rev_level) > EXT3_DYNAMIC_REV) {
		printk("EXT2-fs warning: revision level too high, forcing read-only mode\n");
		res = MS_RDONLY;
	}
	// Forced read-only, the volume is not written either: not its state,
	// not its mount count.
	if (read_only || res)
		return res;
	ext_mount_checks(&ext2_msg, "fsck", es, sbi->s_mount_state);
	// At mount this clears the valid bit on disk through ext2_sync_fs. During a remount to
	// read-write, MS_RDONLY is still set on sb, so it merely resets s_dirt, and ext2_remount
	// writes the super block itself.
	ext2_write_super(sb);
	if (test_opt(sb, DEBUG))
		printk("[EXT II FS %s, %s, bs=%lu, fs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "0.5b", "95/08/09",
		       sb->s_blocksize, sbi->s_frag_size, sbi->s_groups_count, EXT2_BLOCKS_PER_GROUP(sb),
		       EXT2_INODES_PER_GROUP(sb), sbi->s_mount_opt);
	return res;
}

// Needs the descriptor blocks already loaded, since the shared check fetches each group through
// ext2_get_group_desc. The result is a truth value: zero means corrupted.
static int ext2_check_descriptors(super_block *sb)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	const ext_desc_check c = {
		.sb = sb,
		.function = "ext2_check_descriptors",
		.groups_count = sbi->s_groups_count,
		.blocks_per_group = EXT2_BLOCKS_PER_GROUP(sb),
		.itb_per_group = sbi->s_itb_per_group,
		.get_desc = ext2_get_group_desc,
		.error = ext2_error,
		.bg_has_super = ext2_bg_has_super,
		.bg_num_gdb = ext2_group_desc_blocks,
	};
	return ext_check_descriptors(&c, sbi->s_es);
}

static ext_desc_loc ext2_desc_loc(super_block *sb)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	return {
		.sb = sb,
		.es = sbi->s_es,
		.meta_bg = EXT2_HAS_INCOMPAT_FEATURE(sb, EXT3_FEATURE_INCOMPAT_META_BG) != 0,
		.desc_per_block = sbi->s_desc_per_block,
		.blocks_per_group = EXT2_BLOCKS_PER_GROUP(sb),
		.bg_has_super = ext2_bg_has_super,
	};
}

static constinit const ext_root_msgs ext2_root_msgs = {
	.iget_failed = nullptr,
	.corrupt = "<3>EXT2-fs: corrupt root inode, run e2fsck\n",
	.no_dentry = "<3>EXT2-fs: get root inode failed\n",
};

// What the mount's steps hand on to each other.
struct ext2_mount_ctx {
	bh_ref bh; // the super block's buffer, the volume's once mounted
	unsigned long sb_block;
	// Block that holds the super block at the current block size. Set by ext2_read_sb_at and used
	// again to find the group descriptors.
	unsigned long logic_sb_block;
	int silent;
};

// Keeps quiet when silent is set, as when the kernel tries one file system type after another, but
// still returns -EINVAL.
static int ext2_cantfind(super_block *sb, const ext2_mount_ctx *m)
{
	if (!m->silent)
		printk("VFS: Can't find an ext2 filesystem on dev %s.\n", sb->s_id);
	return -EINVAL;
}

// Places the super block for a given block size and reads its block. With the usual sb_block of 1,
// counted in units of 1024 bytes, 1024-byte blocks put it at block 1, offset 0, and 4096-byte
// blocks at block 0, offset 1024. s_es points into the buffer held by m, so it is good only as
// long as that buffer is.
static ext3_super_block *ext2_read_sb_at(super_block *sb, ext2_sb_info *sbi, ext2_mount_ctx *m, int blocksize)
{
	unsigned long offset;
	m->logic_sb_block = ext_sb_block_at(m->sb_block, blocksize, &offset);
	m->bh.reset(__bread(sb->s_bdev, m->logic_sb_block, sb->s_blocksize));
	if (!m->bh)
		return nullptr;
	sbi->s_es = (ext3_super_block *)(((char *)m->bh->b_data) + offset);
	return sbi->s_es;
}

// Reads the super block at the device's smallest block size, takes the
// options it names and those given and checks its features, then reads
// it again at the volume's own block size.
static int ext2_read_super(super_block *sb, ext2_sb_info *sbi, ext2_mount_ctx *m, char *options)
{
	char b[32];
	int blocksize = sb_min_blocksize(sb, EXT3_MIN_BLOCK_SIZE);
	if (!blocksize) {
		printk("EXT2-fs: unable to set blocksize\n");
		return -EINVAL;
	}
	ext3_super_block *es = ext2_read_sb_at(sb, sbi, m, blocksize);
	if (!es) {
		printk("EXT2-fs: unable to read superblock\n");
		return -EINVAL;
	}
	sb->s_magic = le16_to_cpu(es->s_magic);
	if (sb->s_magic != EXT3_SUPER_MAGIC)
		return ext2_cantfind(sb, m);

	// Defaults first, then the mount options, so that the given options win.
	ext_default_options(sbi, &ext2_mount_bits);
	ext_mount_values v = {.mount_opt = &sbi->s_mount_opt, .resuid = &sbi->s_resuid, .resgid = &sbi->s_resgid};
	if (!parse_options(options, &v))
		return -EINVAL;
	// POSIX ACLs stay off whatever flags the mount came with; ext2_remount does the same.
	sb->s_flags &= ~MS_POSIXACL;
	// The read-only flag matters here because unknown features of the read-only compatible kind
	// bar only a writable mount.
	if (ext_check_features(&ext2_msg, bdevname(sb->s_bdev, b), es, EXT2_FEATURE_INCOMPAT_SUPP,
			       EXT2_FEATURE_RO_COMPAT_SUPP, sb->s_flags & MS_RDONLY))
		return -EINVAL;

	if (le32_to_cpu(es->s_log_block_size) > EXT3_MAX_BLOCK_SIZE / EXT3_MIN_BLOCK_SIZE)
		return ext2_cantfind(sb, m);
	// The size is stored as a shift: 2 gives 1024 << 2 = 4096. The mask keeps the shift below the
	// width of an int.
	blocksize = EXT3_MIN_BLOCK_SIZE << (le32_to_cpu(es->s_log_block_size) & 31);
	if (blocksize < EXT3_MIN_BLOCK_SIZE || blocksize > EXT3_MAX_BLOCK_SIZE)
		return ext2_cantfind(sb, m);
	if (sb->s_blocksize == (unsigned long)blocksize)
		return 0;
	// The buffer has the old block size and must be let go before the device's size changes. From
	// here to the second read, es and s_es point at nothing usable.
	m->bh.reset();
	if (!sb_set_blocksize(sb, blocksize)) {
		printk("<3>EXT2-fs: blocksize too small for device.\n");
		return -EINVAL;
	}
	es = ext2_read_sb_at(sb, sbi, m, blocksize);
	if (!es) {
		printk("EXT2-fs: Couldn't read superblock on 2nd try.\n");
		return -EINVAL;
	}
	if (es->s_magic != cpu_to_le16(EXT3_SUPER_MAGIC)) {
		printk("EXT2-fs: Magic mismatch, very weird !\n");
		return -EINVAL;
	}
	return 0;
}

// The inode, fragment and group geometry and the number of groups.
static int ext2_read_geometry(super_block *sb, ext2_sb_info *sbi, ext2_mount_ctx *m)
{
	ext3_super_block *es = sbi->s_es;

	// The smaller of two limits. At 1024-byte blocks the block map decides, with 16843020 blocks
	// or 17247252480 bytes; at 4096 the 32-bit i_blocks does, with 535820284 blocks or
	// 2194719883264 bytes.
	sb->s_maxbytes = ext2_max_size(sb->s_blocksize_bits);
	if (ext_inode_geometry(&ext2_msg, es, sb->s_blocksize, &sbi->s_inode_size, &sbi->s_first_ino))
		return -EINVAL;
	// Bounded before it is used as a shift count; the zero test that follows guards the division.
	if (le32_to_cpu(es->s_log_frag_size) > 16)
		return ext2_cantfind(sb, m);
	sbi->s_frag_size = EXT3_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_frag_size);
	if (sbi->s_frag_size == 0)
		return ext2_cantfind(sb, m);
	sbi->s_frags_per_block = sb->s_blocksize / sbi->s_frag_size;
	if (!ext_read_geometry(sbi, m->bh.get(), sb->s_blocksize))
		return ext2_cantfind(sb, m);

	if (sb->s_blocksize != m->bh->b_size) {
		if (!m->silent)
			printk("VFS: Unsupported blocksize on dev %s.\n", sb->s_id);
		return -EINVAL;
	}
	// Fragments smaller than a block are refused, so a mounted volume has one fragment per block.
	if (sb->s_blocksize != sbi->s_frag_size) {
		printk("EXT2-fs: fragsize %lu != blocksize %lu (not supported yet)\n", sbi->s_frag_size,
		       sb->s_blocksize);
		return -EINVAL;
	}
	if (ext_check_group_sizes(&ext2_msg, sb->s_blocksize, sbi->s_blocks_per_group, sbi->s_frags_per_group,
				  sbi->s_inodes_per_group))
		return -EINVAL;
	int err = ext_count_groups(&ext2_msg, es, EXT2_BLOCKS_PER_GROUP(sb), sbi->s_inodes_per_group,
				   &sbi->s_groups_count);
	// With -EINVAL the volume is reported as not ext2; other failures add no message here. The
	// mount fails with -EINVAL in both cases.
	if (err == -EINVAL)
		return ext2_cantfind(sb, m);
	return err ? -EINVAL : 0;
}

// The group descriptors, read and checked, the allocator's debts and the
// counters summed over the groups. On failure s_gdb_count counts the
// descriptor blocks held.
static int ext2_load_groups(super_block *sb, ext2_sb_info *sbi, const ext2_mount_ctx *m)
{
	int db_count = ext_alloc_group_descs(sbi);
	if (db_count < 0) {
		printk("EXT2-fs: not enough memory\n");
		return -EINVAL;
	}
	// One zeroed byte for each group. The directory placement in ext2_find_group_orlov caps its
	// debt limit at 255, which a byte can hold.
	sbi->s_debts = (u8 *)kzalloc(sbi->s_groups_count, GFP_KERNEL);
	if (!sbi->s_debts) {
		printk("EXT2-fs: not enough memory\n");
		return -EINVAL;
	}
	const ext_desc_loc loc = ext2_desc_loc(sb);
	int i = ext_read_group_descs(sb, sbi, &loc, m->logic_sb_block, db_count);
	// Stored before the test, so that after a short read the release frees just the blocks that
	// were read.
	sbi->s_gdb_count = i;
	if (i < db_count) {
		printk("EXT2-fs: unable to read group descriptors\n");
		return -EINVAL;
	}
	if (!ext2_check_descriptors(sb)) {
		printk("EXT2-fs: group descriptors corrupted!\n");
		return -EINVAL;
	}
	// A random start keeps inode generations from running through the same numbers after each
	// mount, so an old file handle is unlikely to match a new inode.
	get_random_bytes(&sbi->s_next_generation, sizeof(u32));
	spin_lock_init(&sbi->s_next_gen_lock);
	ext_init_rsv_windows(sbi, "ext2");
	// Comes after the check, because the sums are taken from the descriptors.
	if (ext_init_counters(sb, sbi, ext2_get_group_desc)) {
		printk("<3>EXT2-fs: insufficient memory\n");
		return -EINVAL;
	}
	return 0;
}

// The steps that can refuse the mount; what they took stays in sbi and m
// for the caller to release.
static int ext2_mount_steps(super_block *sb, ext2_sb_info *sbi, ext2_mount_ctx *m, char *options)
{
	TRY(ext2_read_super(sb, sbi, m, options));
	TRY(ext2_read_geometry(sb, sbi, m));
	TRY(ext2_load_groups(sb, sbi, m));
	// The operations must be in place before the root inode is read, as ext2_iget allocates it
	// through alloc_inode.
	sb->s_op = &ext2_sops;
	sb->s_export_op = &ext2_export_ops;
	sb->s_xattr = ext2_xattr_handlers;
	return ext_set_root(sb, ext2_iget(sb, EXT3_ROOT_INO), &ext2_root_msgs);
}

static int ext2_fill_super(super_block *sb, void *data, int silent)
{
	// Takes the address of data, so that its own option can be stepped over and the rest left for
	// parse_options.
	unsigned long sb_block = ext_get_sb_block(&data, "EXT2-fs");
	auto *sbi = ext_new_sb_info<ext2_sb_info>(sb, sb_block);
	if (!sbi)
		return -ENOMEM;
	// bh starts out empty, so the failure path may reset it however early the steps stopped.
	ext2_mount_ctx m = {.sb_block = sb_block, .silent = silent};
	int ret = ext2_mount_steps(sb, sbi, &m, (char *)data);
	if (ret) {
		ext_release_groups(sbi->s_group_desc, sbi->s_gdb_count, &sbi->s_freeblocks_counter,
				   &sbi->s_freeinodes_counter, &sbi->s_dirs_counter);
		kfree(sbi->s_debts);
		m.bh.reset();
		ext_free_sb_info(sb, sbi);
		return ret;
	}
	(void)m.bh.release(); // kept as s_sbh
	// A journal only draws a warning: the feature is a compatible one, and the mount goes on
	// without using it.
	if (EXT2_HAS_COMPAT_FEATURE(sb, EXT3_FEATURE_COMPAT_HAS_JOURNAL))
		ext2_warning(sb, "ext2_fill_super", "mounting ext3 filesystem as ext2");
	// Adds MS_RDONLY when the revision is too high, even if the caller asked for a writable mount.
	sb->s_flags |= ext2_setup_super(sb, sbi->s_es, sb->s_flags & MS_RDONLY);
	return 0;
}

// Brings the free counts and the write time up to date and waits until the super block is written.
// Callers set s_state first, because it goes out in the same write.
static void ext2_sync_super(super_block *sb, ext3_super_block *es)
{
	es->s_free_blocks_count = cpu_to_le32(ext2_count_free_blocks(sb));
	es->s_free_inodes_count = cpu_to_le32(ext2_count_free_inodes(sb));
	es->s_wtime = cpu_to_le32(get_seconds());
	ext2_dirty_super_buffer(sb);
	(void)sync_dirty_buffer(EXT2_SB(sb)->s_sbh);
	sb->s_dirt = 0;
}

// Changes options and the read-only state of a mounted volume. New options are kept even when the
// read-only state stays as it is; only a refused switch to read-write puts the old ones back.
static int ext2_remount(super_block *sb, int *flags, char *data)
{
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext3_super_block *es;
	unsigned long old_mount_opt = sbi->s_mount_opt;
	unsigned long old_sb_flags = sb->s_flags;
	uid_t old_resuid = sbi->s_resuid;
	gid_t old_resgid = sbi->s_resgid;
	int err;

	lock_kernel();
	{
		// Parsed aside, so that the paths reading the options unlocked
		// never see them half changed, nor changed by a remount refused.
		unsigned long opt = old_mount_opt;
		uid_t resuid = old_resuid;
		gid_t resgid = old_resgid;
		ext_mount_values v = {.mount_opt = &opt, .resuid = &resuid, .resgid = &resgid};
		if (!parse_options(data, &v)) {
			unlock_kernel();
			return -EINVAL;
		}
		WRITE_ONCE(sbi->s_mount_opt, opt);
		WRITE_ONCE(sbi->s_resuid, resuid);
		WRITE_ONCE(sbi->s_resgid, resgid);
	}
	sb_flags_clear(sb, MS_POSIXACL);
	es = sbi->s_es;
	if ((*flags & MS_RDONLY) == (sb->s_flags & MS_RDONLY)) {
		unlock_kernel();
		return 0;
	}
	if (*flags & MS_RDONLY) {
		// Nothing to write if the valid bit is already in the super block, or if the volume was
		// not valid when mounted. After a clean mount and one sync, the bit is missing in s_state
		// but present in s_mount_state, so the state is put back and written below.
		if (le16_to_cpu(es->s_state) & EXT3_VALID_FS || !(sbi->s_mount_state & EXT3_VALID_FS)) {
			unlock_kernel();
			return 0;
		}
		ext_bits_replace(&es->s_state, cpu_to_le16(sbi->s_mount_state), cpu_to_le16(EXT3_ERROR_FS));
		es->s_mtime = cpu_to_le32(get_seconds());
	} else {
		char b[32];
		// The features are checked again because a read-only mount may have let in some that rule
		// out writing.
		err = ext_remount_rw_features("EXT2-fs", bdevname(sb->s_bdev, b), es, EXT2_FEATURE_RO_COMPAT_SUPP);
		if (err)
			goto restore_opts;
		// The state is taken anew from the super block, as a check may have changed it while the
		// volume was read-only.
		ext_bits_replace(&sbi->s_mount_state, le16_to_cpu(es->s_state), EXT3_ERROR_FS);
		if (ext2_setup_super(sb, es, 0)) {
			// Stays read-only, written not at all; the caller sets
			// the flags it is handed back.
			*flags |= MS_RDONLY;
			unlock_kernel();
			return 0;
		}
		// Cleared only after the features and the revision have passed, so until then no write
		// path sees a writable volume.
		sb_flags_clear(sb, MS_RDONLY);
	}
	ext2_sync_super(sb, es);
	unlock_kernel();
	return 0;
restore_opts:
	WRITE_ONCE(sbi->s_mount_opt, old_mount_opt);
	WRITE_ONCE(sbi->s_resuid, old_resuid);
	WRITE_ONCE(sbi->s_resgid, old_resgid);
	sb_flags_update(sb, ~0UL, old_sb_flags);
	unlock_kernel();
	return err;
}

static int ext2_statfs(struct dentry *dentry, kstatfs *buf)
{
	super_block *sb = dentry->d_sb;
	ext2_sb_info *sbi = EXT2_SB(sb);
	ext3_super_block *es = sbi->s_es;

	// A volume mounted minixdf counts no overhead, and caches none: a
	// remount to bsddf must not find its zero.
	const u32 blocks = le32_to_cpu(READ_ONCE(es->s_blocks_count));
	long overhead = 0;
	// A negative result means that no overhead is cached for this block count. Since the count
	// goes along with the cached value, a volume of a different size is worked out afresh.
	if (!test_opt(sb, MINIX_DF) && (overhead = ext_overhead_cached(sbi, blocks)) < 0) {
		const ext_overhead o = {
			.sb = sb,
			.es = es,
			.groups_count = sbi->s_groups_count,
			.itb_per_group = sbi->s_itb_per_group,
			.bg_has_super = ext2_bg_has_super,
			.bg_num_gdb = ext2_bg_num_gdb,
			.resched = false,
		};
		overhead = (long)ext_overhead_blocks(&o);
		ext_overhead_store(sbi, blocks, (unsigned long)overhead);
	}
	buf->f_type = EXT3_SUPER_MAGIC;
	buf->f_bsize = sb->s_blocksize;
	buf->f_blocks = blocks - (unsigned long)overhead;
	buf->f_bfree = ext2_count_free_blocks(sb);
	// Refreshes the copy in memory only; nothing marks the buffer dirty here, so it reaches the
	// disk with the next super block write.
	es->s_free_blocks_count = cpu_to_le32(buf->f_bfree);
	buf->f_bavail = buf->f_bfree - le32_to_cpu(es->s_r_blocks_count);
	// The subtraction above is unsigned and would wrap to a huge number: with 1000 blocks free and
	// 1200 reserved the answer must be 0. With 5000 free it is 3800.
	if (buf->f_bfree < le32_to_cpu(es->s_r_blocks_count))
		buf->f_bavail = 0;
	buf->f_files = le32_to_cpu(es->s_inodes_count);
	buf->f_ffree = ext2_count_free_inodes(sb);
	es->s_free_inodes_count = cpu_to_le32(buf->f_ffree);
	buf->f_namelen = EXT2_NAME_LEN;
	ext_statfs_fsid(buf, es);
	return 0;
}

// get_sb_bdev opens the device and calls ext2_fill_super for a volume not yet mounted.
static int ext2_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, ext2_fill_super, mnt);
}

static fs_type ext2_fs_type = {
	.name = "ext2",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = ext2_get_sb,
	.kill_sb = kill_block_super,
};

// Everything registration needs in one table, so that init and exit work from the same data.
// inode_size covers the whole ext2_inode_info, as the VFS inode is embedded in it.
static constinit const ext_fs_reg ext2_reg = {
	.type = &ext2_fs_type,
	.cachep = &ext2_inode_cachep,
	.cache_name = "ext2_inode_cache",
	.inode_size = sizeof(ext2_inode_info),
	.init_once = init_once,
	.init_xattr = init_ext2_xattr,
	.exit_xattr = exit_ext2_xattr,
};

extern "C" int init_ext2_fs(void) { return ext_register_fs(&ext2_reg); }

extern "C" void exit_ext2_fs(void) { ext_unregister_fs(&ext2_reg); }

device_initcall(init_ext2_fs);
