// FAT volumes: the boot sector, mount options, the volume record and
// the super-block operations shared by vfat and msdos.
#include "fs/fat/fat.h"
#include "vorix/export.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/fs_struct.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/parser.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/mount.h"

// Mounts a FAT volume and serves the super-block calls made on it afterwards. fat_fill_super
// allocates the msdos_sb_info, has the mount options parsed into it, turns the boot sector into
// geometry and layout, loads the character tables and ends with the root inode and dentry. From
// then on s_fs_info carries that record, and the operations in fat_sops find their state through
// it. fat_put_super takes the record apart at unmount, and the out_fail path does the same for a
// mount that stops halfway. The caller's isvfat flag decides the second option table, some
// defaults and whether an I/O charset is loaded.
static char fat_default_iocharset[] = "ascii";

// Position of the highest set bit, so 4096 gives 12 and 3000 gives 11; it is an exact logarithm
// only for powers of two. n must not be zero, for which __builtin_clzl is undefined, and the 63
// relies on a 64-bit long.
static inline int ilog2(unsigned long n) { return 63 - __builtin_clzl(n); }

// Stores values that fat_fill_super has already brought into range. It runs before s_root is set,
// so no operation on the mounted volume can meet the three fields half written.
static void fat_free_counts_set_up(msdos_sb_info *sbi, unsigned int free_clusters, unsigned int free_clus_valid,
				   unsigned int prev_free)
{
	fat_sb_unshared(sbi);
	sbi->free_clusters = free_clusters;
	sbi->free_clus_valid = free_clus_valid;
	sbi->prev_free = prev_free;
}

// Runs before fat_fill_super makes its first inode, so the lock and the empty buckets are in place
// by the time the volume has anything to hash.
static void fat_hash_set_up(msdos_sb_info *sbi)
{
	spin_lock_init(&sbi->inode_hash_lock);
	fat_sb_unshared(sbi);
	for (unsigned long i = 0; i < FAT_HASH_SIZE; i++)
		sbi->inode_hashtable[i].first = nullptr;
}

// The dirty flag is cleared under the super-block lock and ahead of the flush, so a change that
// sets it again meanwhile is kept for the next call. A read-only mount clears the flag and writes
// nothing. This operation has no return value, so the flush result is dropped; fat_sync_fs is the
// one that reports it.
static void fat_write_super(super_block *sb)
{
	lock_super(sb);
	sb->s_dirt = 0;
	if (!(sb->s_flags & MS_RDONLY))
		(void)fat_clusters_flush(sb);
	unlock_super(sb);
}

// Does nothing and returns 0 when the super block is not dirty. Otherwise it flushes in the same
// order as fat_write_super and passes the error on. The unnamed argument is ignored, so the flush
// is the same whatever the caller asked.
static int fat_sync_fs(super_block *sb, int)
{
	int err = 0;
	if (sb->s_dirt) {
		lock_super(sb);
		sb->s_dirt = 0;
		err = fat_clusters_flush(sb);
		unlock_super(sb);
	}
	return err;
}

// Undoes fat_fill_super at unmount. The pending flush comes first, while the record and its inode
// still exist, and the record is freed last because each earlier release takes its pointer from
// it.
static void fat_put_super(super_block *sb)
{
	msdos_sb_info *sbi = MSDOS_SB(sb);

	lock_kernel();
	if (sb->s_dirt)
		fat_write_super(sb);
	iput(sbi->fat_inode);
	unload_nls(sbi->nls_disk);
	unload_nls(sbi->nls_io);
	// Compares pointers, not text: the default is a static array that must not reach kfree, while
	// a name given as a mount option is heap memory even if it also reads "ascii".
	if (sbi->options.iocharset != fat_default_iocharset)
		kfree(sbi->options.iocharset);
	sb->s_fs_info = nullptr;
	kfree(sbi);
	unlock_kernel();
}

// The option string is not read, so a remount leaves owner, masks and charsets as they were. Only
// the flags are adjusted: directory access times stay off, and on msdos access times are off for
// files as well.
static int fat_remount(super_block *sb, int *flags, char *)
{
	*flags |= MS_NODIRATIME | (MSDOS_SB(sb)->options.isvfat ? 0 : MS_NOATIME);
	return 0;
}

static int fat_statfs(dentry *dentry, kstatfs *buf)
{
	super_block *sb = dentry->d_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);

	// The free count is established first when it cannot be trusted.
	if (!fat_free_count_known_hint(sbi)) {
		int err = fat_count_free_clusters(dentry->d_sb);
		if (err)
			return err;
	}

	buf->f_type = sb->s_magic;
	buf->f_bsize = sbi->cluster_size;
	// Cluster numbers run from FAT_START_ENT up to, but not including, max_cluster, so the
	// difference is the number of data clusters. Sizes here are in clusters, matching f_bsize.
	buf->f_blocks = sbi->max_cluster - FAT_START_ENT;
	buf->f_bfree = buf->f_bavail = fat_free_clusters_hint(sbi);
	u32 id = new_encode_dev(sb->s_bdev->bd_dev);
	buf->f_fsid.val[0] = (int)(id & 0xFFFFFFFFUL);
	buf->f_fsid.val[1] = 0;
	buf->f_namelen = sbi->options.isvfat ? 260 : 12;
	return 0;
}

// Writes the options as words that fat_parse_options accepts, each with its own leading comma. The
// two masks and the error policy are printed each time; flags such as quiet appear only when set.
static int fat_show_options(seq_file *m, vfsmount *mnt)
{
	msdos_sb_info *sbi = MSDOS_SB(mnt->mnt_sb);
	fat_mount_options *opts = &sbi->options;
	int isvfat = opts->isvfat;

	if (opts->fs_uid != 0)
		seq_printf(m, ",uid=%u", opts->fs_uid);
	if (opts->fs_gid != 0)
		seq_printf(m, ",gid=%u", opts->fs_gid);
	seq_printf(m, ",fmask=%04o", opts->fs_fmask);
	seq_printf(m, ",dmask=%04o", opts->fs_dmask);
	if (opts->allow_utime)
		seq_printf(m, ",allow_utime=%04o", opts->allow_utime);
	// The name comes from the table that was loaded, not from the number in the options.
	if (sbi->nls_disk)
		seq_printf(m, ",codepage=%s", sbi->nls_disk->charset);
	if (isvfat) {
		if (sbi->nls_io)
			seq_printf(m, ",iocharset=%s", sbi->nls_io->charset);

		// shortname combines a display bit with a create bit, so each case tests a pair. A vfat
		// mount given "nocase" shows up as win95, because the parser stores that same pair for it.
		switch (opts->shortname) {
		case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95:
			seq_puts(m, ",shortname=win95");
			break;
		case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT:
			seq_puts(m, ",shortname=winnt");
			break;
		case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95:
			seq_puts(m, ",shortname=mixed");
			break;
		case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95:
			seq_puts(m, ",shortname=lower");
			break;
		default:
			seq_puts(m, ",shortname=unknown");
			break;
		}
	}
	if (opts->name_check != 'n')
		seq_printf(m, ",check=%c", opts->name_check);
	if (opts->usefree)
		seq_puts(m, ",usefree");
	if (opts->quiet)
		seq_puts(m, ",quiet");
	if (opts->showexec)
		seq_puts(m, ",showexec");
	if (opts->sys_immutable)
		seq_puts(m, ",sys_immutable");
	if (!isvfat) {
		if (opts->dotsOK)
			seq_puts(m, ",dotsOK=yes");
		if (opts->nocase)
			seq_puts(m, ",nocase");
	} else {
		if (opts->utf8)
			seq_puts(m, ",utf8");
		if (opts->unicode_xlate)
			seq_puts(m, ",uni_xlate");
		// numtail is on by default and the option word is its negation, so the word is printed
		// when the flag is clear.
		if (!opts->numtail)
			seq_puts(m, ",nonumtail");
		// Listed for vfat only: on msdos the flag is set by default and no word in the msdos
		// tables changes it.
		if (opts->rodir)
			seq_puts(m, ",rodir");
	}
	if (opts->flush)
		seq_puts(m, ",flush");
	if (opts->tz_utc)
		seq_puts(m, ",tz=UTC");
	if (opts->errors == FAT_ERRORS_CONT)
		seq_puts(m, ",errors=continue");
	else if (opts->errors == FAT_ERRORS_PANIC)
		seq_puts(m, ",errors=panic");
	else
		seq_puts(m, ",errors=remount-ro");
	return 0;
}

// fat_fill_super installs this table before it makes an inode, because new_inode allocates through
// alloc_inode here.
constinit const super_operations fat_sops = {
	.alloc_inode = fat_alloc_inode,
	.destroy_inode = fat_destroy_inode,
	.write_inode = fat_write_inode,
	.delete_inode = fat_delete_inode,
	.put_super = fat_put_super,
	.write_super = fat_write_super,
	.sync_fs = fat_sync_fs,
	.statfs = fat_statfs,
	.remount_fs = fat_remount,
	.clear_inode = fat_clear_inode,
	.show_options = fat_show_options,
};

// Opt_err belongs to the null pattern that closes each table. The parser takes it from the first
// table as the cue to try the second, and from the second as an unknown word.
enum {
	Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid,
	Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime, Opt_codepage,
	Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug,
	Opt_immutable, Opt_dots, Opt_nodots,
	Opt_charset, Opt_shortname_lower, Opt_shortname_win95,
	Opt_shortname_winnt, Opt_shortname_mixed, Opt_utf8_no, Opt_utf8_yes,
	Opt_uni_xl_no, Opt_uni_xl_yes, Opt_nonumtail_no, Opt_nonumtail_yes,
	Opt_obsolate, Opt_flush, Opt_tz_utc, Opt_rodir, Opt_err_cont,
	Opt_err_panic, Opt_err_ro, Opt_err,
};

// Words common to both name spaces, searched first. Entries marked Opt_obsolate have no effect,
// but having them here means a mount line that carries them is accepted with a message instead of
// failing.
static constinit const struct match_token fat_tokens[] = {
	{Opt_check_r, "check=relaxed"},
	{Opt_check_s, "check=strict"},
	{Opt_check_n, "check=normal"},
	{Opt_check_r, "check=r"},
	{Opt_check_s, "check=s"},
	{Opt_check_n, "check=n"},
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_umask, "umask=%o"},
	{Opt_dmask, "dmask=%o"},
	{Opt_fmask, "fmask=%o"},
	{Opt_allow_utime, "allow_utime=%o"},
	{Opt_codepage, "codepage=%u"},
	{Opt_usefree, "usefree"},
	{Opt_nocase, "nocase"},
	{Opt_quiet, "quiet"},
	{Opt_showexec, "showexec"},
	{Opt_debug, "debug"},
	{Opt_immutable, "sys_immutable"},
	{Opt_flush, "flush"},
	{Opt_tz_utc, "tz=UTC"},
	{Opt_err_cont, "errors=continue"},
	{Opt_err_panic, "errors=panic"},
	{Opt_err_ro, "errors=remount-ro"},
	{Opt_obsolate, "conv=binary"},
	{Opt_obsolate, "conv=text"},
	{Opt_obsolate, "conv=auto"},
	{Opt_obsolate, "conv=b"},
	{Opt_obsolate, "conv=t"},
	{Opt_obsolate, "conv=a"},
	{Opt_obsolate, "fat=%u"},
	{Opt_obsolate, "blocksize=%u"},
	{Opt_obsolate, "cvf_format=%20s"},
	{Opt_obsolate, "cvf_options=%100s"},
	{Opt_obsolate, "posix"},
	{Opt_err, nullptr},
};

// Searched for msdos mounts only, after fat_tokens, so "dots" on a vfat mount ends in -EINVAL.
static constinit const struct match_token msdos_tokens[] = {
	{Opt_nodots, "nodots"},
	{Opt_nodots, "dotsOK=no"},
	{Opt_dots, "dots"},
	{Opt_dots, "dotsOK=yes"},
	{Opt_err, nullptr},
};

// Searched for vfat mounts only. The bare words utf8, uni_xlate and nonumtail mean the same as
// their "=yes" forms.
static constinit const struct match_token vfat_tokens[] = {
	{Opt_charset, "iocharset=%s"},
	{Opt_shortname_lower, "shortname=lower"},
	{Opt_shortname_win95, "shortname=win95"},
	{Opt_shortname_winnt, "shortname=winnt"},
	{Opt_shortname_mixed, "shortname=mixed"},
	{Opt_utf8_no, "utf8=0"},
	{Opt_utf8_no, "utf8=no"},
	{Opt_utf8_no, "utf8=false"},
	{Opt_utf8_yes, "utf8=1"},
	{Opt_utf8_yes, "utf8=yes"},
	{Opt_utf8_yes, "utf8=true"},
	{Opt_utf8_yes, "utf8"},
	{Opt_uni_xl_no, "uni_xlate=0"},
	{Opt_uni_xl_no, "uni_xlate=no"},
	{Opt_uni_xl_no, "uni_xlate=false"},
	{Opt_uni_xl_yes, "uni_xlate=1"},
	{Opt_uni_xl_yes, "uni_xlate=yes"},
	{Opt_uni_xl_yes, "uni_xlate=true"},
	{Opt_uni_xl_yes, "uni_xlate"},
	{Opt_nonumtail_no, "nonumtail=0"},
	{Opt_nonumtail_no, "nonumtail=no"},
	{Opt_nonumtail_no, "nonumtail=false"},
	{Opt_nonumtail_yes, "nonumtail=1"},
	{Opt_nonumtail_yes, "nonumtail=yes"},
	{Opt_nonumtail_yes, "nonumtail=true"},
	{Opt_nonumtail_yes, "nonumtail"},
	{Opt_rodir, "rodir"},
	{Opt_err, nullptr},
};

// Stores each default first and then applies the words from left to right, so the last of two
// conflicting words wins. The defaults precede the null test, which gives a mount without options
// a complete set too. The option string is cut up in place. On an error the settings made so far
// stay in opts, and fat_fill_super discards the whole record.
static int fat_parse_options(char *options, int is_vfat, int silent, int *debug, fat_mount_options *opts)
{
	char *p;
	substring args[MAX_OPT_ARGS];
	int option;
	char *iocharset;

	opts->isvfat = is_vfat;

	opts->fs_uid = current_uid();
	opts->fs_gid = current_gid();
	opts->fs_fmask = opts->fs_dmask = (u16)current_umask();
	// Marks the option as not given. A given value is masked to the group and other write bits, at
	// most 022, so it cannot equal the mark. The mark is resolved after the loop, from the final
	// directory mask: 022 gives 0, and 002 gives 020.
	opts->allow_utime = 0xFFFF;
	opts->codepage = 437;
	opts->iocharset = fat_default_iocharset;
	if (is_vfat) {
		// The same pair that "shortname=mixed" selects.
		opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;
		opts->rodir = 0;
	} else {
		opts->shortname = 0;
		opts->rodir = 1;
	}
	opts->name_check = 'n';
	opts->quiet = opts->showexec = opts->sys_immutable = opts->dotsOK = 0;
	opts->utf8 = opts->unicode_xlate = 0;
	opts->numtail = 1;
	opts->usefree = opts->nocase = 0;
	opts->tz_utc = 0;
	opts->flush = 0;
	opts->errors = FAT_ERRORS_RO;
	*debug = 0;

	if (!options)
		goto out;

	// strsep puts a NUL over each comma, so p is a string of its own. Doubled or trailing commas
	// yield empty words, which are skipped.
	while ((p = strsep(&options, ",")) != nullptr) {
		int token;
		if (!*p)
			continue;

		token = match_token(p, fat_tokens, args);
		if (token == Opt_err) {
			if (is_vfat)
				token = match_token(p, vfat_tokens, args);
			else
				token = match_token(p, msdos_tokens, args);
		}
		switch (token) {
		case Opt_check_s:
			opts->name_check = 's';
			break;
		case Opt_check_r:
			opts->name_check = 'r';
			break;
		case Opt_check_n:
			opts->name_check = 'n';
			break;
		case Opt_usefree:
			opts->usefree = 1;
			break;
		case Opt_nocase:
			if (!is_vfat)
				opts->nocase = 1;
			else {
				// For vfat, "nocase" is the win95 short-name policy.
				opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
			}
			break;
		case Opt_quiet:
			opts->quiet = 1;
			break;
		case Opt_showexec:
			opts->showexec = 1;
			break;
		case Opt_debug:
			*debug = 1;
			break;
		case Opt_immutable:
			opts->sys_immutable = 1;
			break;
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			opts->fs_uid = option;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			opts->fs_gid = option;
			break;
		// Sets both masks at once, so order matters: "umask=022,dmask=002" ends with 022 for files
		// and 002 for directories, while the reverse order ends with 022 for both.
		case Opt_umask:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->fs_fmask = opts->fs_dmask = (u16)option;
			break;
		case Opt_dmask:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->fs_dmask = (u16)option;
			break;
		case Opt_fmask:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->fs_fmask = (u16)option;
			break;
		case Opt_allow_utime:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			// Other bits are dropped without an error: 0777 is stored as 022.
			opts->allow_utime = option & (S_IWGRP | S_IWOTH);
			break;
		case Opt_codepage:
			if (match_int(&args[0], &option))
				return -EINVAL;
			opts->codepage = (u16)option;
			break;
		case Opt_flush:
			opts->flush = 1;
			break;
		case Opt_tz_utc:
			opts->tz_utc = 1;
			break;
		case Opt_err_cont:
			opts->errors = FAT_ERRORS_CONT;
			break;
		case Opt_err_panic:
			opts->errors = FAT_ERRORS_PANIC;
			break;
		case Opt_err_ro:
			opts->errors = FAT_ERRORS_RO;
			break;

		// msdos specific
		case Opt_dots:
			opts->dotsOK = 1;
			break;
		case Opt_nodots:
			opts->dotsOK = 0;
			break;

		// vfat specific
		case Opt_charset:
			if (opts->iocharset != fat_default_iocharset)
				kfree(opts->iocharset);
			iocharset = match_strdup(&args[0]);
			if (!iocharset)
				return -ENOMEM;
			opts->iocharset = iocharset;
			break;
		case Opt_shortname_lower:
			opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95;
			break;
		case Opt_shortname_win95:
			opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
			break;
		case Opt_shortname_winnt:
			opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT;
			break;
		case Opt_shortname_mixed:
			opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95;
			break;
		case Opt_utf8_no:
			opts->utf8 = 0;
			break;
		case Opt_utf8_yes:
			opts->utf8 = 1;
			break;
		case Opt_uni_xl_no:
			opts->unicode_xlate = 0;
			break;
		case Opt_uni_xl_yes:
			opts->unicode_xlate = 1;
			break;
		// The word is negative and the flag positive, so "nonumtail=no" turns numtail on.
		case Opt_nonumtail_no:
			opts->numtail = 1;
			break;
		case Opt_nonumtail_yes:
			opts->numtail = 0;
			break;
		case Opt_rodir:
			opts->rodir = 1;
			break;

		case Opt_obsolate:
			printk(KERN_INFO "FAT: \"%s\" option is obsolete, not supported now\n", p);
			break;
		default:
			if (!silent)
				printk(KERN_ERR "FAT: Unrecognized mount option \"%s\" or missing value\n", p);
			return -EINVAL;
		}
	}

out:
	// A warning only; the mount goes on with the charset as given.
	if (!strcmp(opts->iocharset, "utf8")) {
		printk(KERN_ERR "FAT: utf8 is not a recommended IO charset for FAT filesystems, filesystem will be "
				"case sensitive!\n");
	}

	// The owner of times: the group and others' write bits the directory
	// mask leaves.
	if (opts->allow_utime == (u16)0xFFFF)
		opts->allow_utime = ~opts->fs_dmask & (S_IWGRP | S_IWOTH);
	// Settled after the loop, so uni_xlate beats utf8 whichever came first.
	if (opts->unicode_xlate)
		opts->utf8 = 0;
	return 0;
}

// Builds the root inode from the volume record, as the root has no directory entry to read. That
// is why its position is 0 and its times are fixed at zero. The layout and the options must
// already be in the record.
static int fat_read_root(inode *inode)
{
	super_block *sb = inode->i_sb;
	msdos_sb_info *sbi = MSDOS_SB(sb);
	int error;

	MSDOS_I(inode)->i_pos = 0;
	inode->i_uid = sbi->options.fs_uid;
	inode->i_gid = sbi->options.fs_gid;
	inode->i_version++;
	inode->i_generation = 0;
	inode->i_mode = fat_make_mode(sbi, ATTR_DIR, 0777);
	inode->i_op = (const inode_operations *)sbi->dir_ops;
	inode->i_fop = &fat_dir_operations;
	// A FAT32 root is a cluster chain whose length is found by following it to the end. On the
	// other widths the root is a fixed area, sized by its number of entries: 512 entries of 32
	// bytes make 16384 bytes.
	if (sbi->fat_bits == 32) {
		MSDOS_I(inode)->i_start = (int)sbi->root_cluster;
		error = 0;
		int fclus, dclus;
		inode->i_size = 0;
		if (MSDOS_I(inode)->i_start) {
			error = fat_get_cluster(inode, FAT_ENT_EOF, &fclus, &dclus);
			if (error < 0)
				return error;
			// fclus is the index of the chain's last cluster, counted from 0. With fclus 2 and
			// 4096-byte clusters the size is 3 << 12 = 12288. The cast widens the number before
			// the shift, which could otherwise overflow an int.
			inode->i_size = (loff_t)(fclus + 1) << sbi->cluster_bits;
		}
	} else {
		MSDOS_I(inode)->i_start = 0;
		inode->i_size = sbi->dir_entries * sizeof(msdos_dir_entry);
	}
	// Rounds up to whole clusters and counts in 512-byte units: 12288 bytes in 4096-byte clusters
	// give 24. The mask works only because the cluster size is a power of two.
	inode->i_blocks = ((inode->i_size + (sbi->cluster_size - 1)) & ~((loff_t)sbi->cluster_size - 1)) >> 9;
	MSDOS_I(inode)->i_logstart = 0;
	MSDOS_I(inode)->mmu_private = inode->i_size;

	fat_save_attrs(inode, ATTR_DIR);
	inode->i_mtime.tv_sec = inode->i_atime.tv_sec = inode->i_ctime.tv_sec = 0;
	inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = inode->i_ctime.tv_nsec = 0;
	// The two added are the links a directory has without any subdirectory. The count is taken
	// after the start cluster and size have been set.
	inode->i_nlink = fat_subdirs(inode) + 2;
	return 0;
}

// Returns 0 with s_root set, or a negative error with s_fs_info null again. A jump to out_invalid
// means the contents are no acceptable FAT volume and ends in -EINVAL; out_fail keeps the error
// already set. Neither label releases bh, so each jump made while it is held must release it
// first.
extern "C" int fat_fill_super(super_block *sb, void *data, int silent, const inode_operations *fs_dir_inode_ops,
			      int isvfat)
{
	inode *root_inode = nullptr, *fat_inode = nullptr;
	buffer_head *bh;
	msdos_sb_info *sbi;
	fat_boot_geometry g;
	fat_layout l;
	u16 logical_sector_size;
	int debug;
	long error;
	char buf[50];
	// What holds when no FSINFO can be used: 0xFFFFFFFF for a free count that is not known, and a
	// search starting at the first data cluster.
	unsigned int free_clusters = 0xFFFFFFFF, free_clus_valid = 0, prev_free = FAT_START_ENT;

	// Zeroed memory, so a character table that was not loaded yet is null when out_fail gets
	// there.
	sbi = (msdos_sb_info *)kzalloc(sizeof(msdos_sb_info), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sb->s_fs_info = sbi;

	sb->s_flags |= MS_NODIRATIME;
	sb->s_magic = MSDOS_SUPER_MAGIC;
	sb->s_op = &fat_sops;
	sb->s_export_op = &fat_export_ops;
	sbi->dir_ops = fs_dir_inode_ops;

	error = fat_parse_options((char *)data, isvfat, silent, &debug, &sbi->options);
	if (error)
		goto out_fail;

	error = -EIO;
	// The volume's sector size is only known once the boot sector is read, so the first read uses
	// a block size the device can manage, at least 512.
	sb_min_blocksize(sb, 512);
	bh = fat_sb_bread(sb, 0);
	if (bh == nullptr) {
		printk(KERN_ERR "FAT: unable to read boot sector\n");
		goto out_fail;
	}

	// Decoded into g, so the geometry outlives the buffer, which is given up below if the block
	// size changes.
	error = fat_read_boot_sector(bhs_data(bh), silent, &g);
	if (error) {
		brelse(bh);
		goto out_invalid;
	}
	logical_sector_size = g.sector_size;

	// The block size can be raised to the volume's sector size but not lowered below what the
	// device allows: 512-byte sectors on a device with 4096-byte blocks are refused.
	if (logical_sector_size < sb->s_blocksize) {
		printk(KERN_ERR "FAT: logical sector size too small for device (logical sector size = %u)\n",
		       logical_sector_size);
		brelse(bh);
		error = -EIO;
		goto out_fail;
	}
	// A volume with 2048-byte sectors on a 512-byte device gets here. The old buffer is released
	// before the block size changes, then the sector is read again at the new size. The geometry
	// in g is kept from the first read.
	if (logical_sector_size > sb->s_blocksize) {
		brelse(bh);
		if (!sb_set_blocksize(sb, logical_sector_size)) {
			printk(KERN_ERR "FAT: unable to set blocksize %u\n", logical_sector_size);
			error = -EIO;
			goto out_fail;
		}
		bh = fat_sb_bread(sb, 0);
		if (bh == nullptr) {
			printk(KERN_ERR "FAT: unable to read boot sector (logical sector size = %lu)\n",
			       sb->s_blocksize);
			error = -EIO;
			goto out_fail;
		}
	}

	// With 512-byte blocks and 8 sectors to a cluster this gives 4096 and, below, 12 bits.
	sbi->cluster_size = sb->s_blocksize * g.sec_per_clus;
	sbi->cluster_bits = (unsigned short)ilog2(sbi->cluster_size);
	sbi->sec_per_clus = g.sec_per_clus;
	sbi->fats = g.fats;

	error = fat_compute_layout(&g, sb->s_blocksize, silent, &l);
	if (error) {
		brelse(bh);
		goto out_invalid;
	}
	sbi->fat_start = (unsigned short)l.fat_start;
	sbi->fat_length = l.fat_length;
	sbi->fat_bits = (unsigned char)l.fat_bits;
	sbi->root_cluster = l.root_cluster;
	sbi->dir_start = l.dir_start;
	sbi->dir_entries = (unsigned short)l.dir_entries;
	sbi->data_start = l.data_start;
	sbi->max_cluster = l.max_cluster;
	// A 512-byte block holds 16 entries of 32 bytes, hence 4 bits.
	sbi->dir_per_block = (int)(sb->s_blocksize / sizeof(msdos_dir_entry));
	sbi->dir_per_block_bits = ilog2(sbi->dir_per_block);

	if (sbi->fat_bits == 32) {
		buffer_head *fsinfo_bh;
		fat_boot_fsinfo *fsinfo;

		// Must be FAT32: the largest file is 4 GiB less a byte.
		sb->s_maxbytes = 0xffffffff;
		sbi->fsinfo_sector = g.info_sector;
		if (sbi->fsinfo_sector == 0)
			sbi->fsinfo_sector = 1;

		fsinfo_bh = fat_sb_bread(sb, sbi->fsinfo_sector);
		if (fsinfo_bh == nullptr) {
			printk(KERN_ERR "FAT: bread failed, FSINFO block (sector = %lu)\n", sbi->fsinfo_sector);
			brelse(bh);
			error = -EIO;
			goto out_fail;
		}

		fsinfo = (fat_boot_fsinfo *)fsinfo_bh->b_data;
		// A bad signature is not fatal: the volume mounts with the free count unknown.
		if (fsinfo->signature1 != FAT_FSINFO_SIG1 || fsinfo->signature2 != FAT_FSINFO_SIG2) {
			printk(KERN_WARNING "FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n",
			       fsinfo->signature1, fsinfo->signature2, sbi->fsinfo_sector);
		} else {
			// The stored count is taken over either way, but marked valid only if the mount asked
			// for it.
			if (sbi->options.usefree)
				free_clus_valid = 1;
			free_clusters = fsinfo->free_clusters;
			prev_free = fsinfo->next_cluster;
		}
		brelse(fsinfo_bh);
	}

	// The FSINFO count cannot exceed the clusters.
	if (free_clusters != 0xFFFFFFFF && free_clusters > sbi->max_cluster - FAT_START_ENT)
		free_clusters = 0xFFFFFFFF;
	// Brings the stored hint into the range of clusters. With max_cluster 1000, a hint of 1500
	// becomes 500, and one of 1000 becomes 0, which is then raised to FAT_START_ENT.
	prev_free %= sbi->max_cluster;
	if (prev_free < FAT_START_ENT)
		prev_free = FAT_START_ENT;
	fat_free_counts_set_up(sbi, free_clusters, free_clus_valid, prev_free);

	brelse(bh);

	// A FAT32 root outside the data area is no root.
	if (sbi->fat_bits == 32 &&
	    (sbi->root_cluster < FAT_START_ENT || sbi->root_cluster >= sbi->max_cluster)) {
		if (!silent)
			printk(KERN_ERR "FAT: bogus root directory cluster (%lu)\n", sbi->root_cluster);
		error = -EINVAL;
		goto out_invalid;
	}

	fat_hash_set_up(sbi);
	fat_ent_access_init(sb);

	// The number was cut to 16 bits when parsed, so the longest text is "cp65535", well within
	// buf. The default gives "cp437".
	sprintf(buf, "cp%d", sbi->options.codepage);
	sbi->nls_disk = load_nls(buf);
	if (!sbi->nls_disk) {
		printk(KERN_ERR "FAT: codepage %s not found\n", buf);
		error = -EINVAL;
		goto out_fail;
	}

	// The I/O table is used for vfat only.
	if (sbi->options.isvfat) {
		sbi->nls_io = load_nls(sbi->options.iocharset);
		if (!sbi->nls_io) {
			printk(KERN_ERR "FAT: IO charset %s not found\n", sbi->options.iocharset);
			error = -EINVAL;
			goto out_fail;
		}
	}

	error = -ENOMEM;
	fat_inode = new_inode(sb);
	if (!fat_inode)
		goto out_fail;
	MSDOS_I(fat_inode)->i_pos = 0;
	sbi->fat_inode = fat_inode;
	root_inode = new_inode(sb);
	if (!root_inode)
		goto out_fail;
	root_inode->i_ino = MSDOS_ROOT_INO;
	root_inode->i_version = 1;
	error = fat_read_root(root_inode);
	if (error < 0)
		goto out_fail;
	// fat_read_root has left 0 in error; without this line a failing d_alloc_root would be
	// returned as a successful mount.
	error = -ENOMEM;
	__insert_inode_hash(root_inode, root_inode->i_ino);
	// On success the dentry owns the root inode's reference. On failure it is still held here and
	// is dropped at out_fail.
	sb->s_root = d_alloc_root(root_inode);
	if (!sb->s_root) {
		printk(KERN_ERR "FAT: get root inode failed\n");
		goto out_fail;
	}
	return 0;

// Replaces whatever error led here and falls through to the common cleanup. A silent mount prints
// nothing.
out_invalid:
	error = -EINVAL;
	if (!silent)
		printk(KERN_INFO "VFS: Can't find a valid FAT filesystem on dev %s.\n", sb->s_id);

out_fail:
	// The inodes are put while s_fs_info still leads to the record; only then are the tables and
	// the record itself released.
	if (fat_inode)
		iput(fat_inode);
	if (root_inode)
		iput(root_inode);
	unload_nls(sbi->nls_io);
	unload_nls(sbi->nls_disk);
	if (sbi->options.iocharset != fat_default_iocharset)
		kfree(sbi->options.iocharset);
	sb->s_fs_info = nullptr;
	kfree(sbi);
	return (int)error;
}

// The cluster cache comes first and is destroyed again if the inode cache cannot be made, so a
// failure leaves neither behind.
extern "C" int init_fat_fs(void)
{
	int err = fat_cache_init();
	if (err)
		return err;
	err = fat_init_inodecache();
	if (err) {
		fat_cache_destroy();
		return err;
	}
	return 0;
}

module_init(init_fat_fs);

// The helpers the two name spaces share, for either built as a module.
EXPORT_SYMBOL_GPL(fat_fill_super);
