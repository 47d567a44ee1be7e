// ISO 9660 volumes: descriptors, options, inodes from directory records
// (with multi-extent files) and the block map.
#include "fs/isofs/isofs.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/generic_file_ops.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/mpage.h"
#include "vorix/pagemap.h"
#include "vorix/parser.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/splice.h"
#include "vorix/string.h"

// Mounts a volume read-only and serves its inodes and file blocks. isofs_fill_super parses the
// options, scans the descriptors, picks a directory tree and loads its root through the same
// __isofs_iget path as other inodes. An inode is identified by the block and offset of its
// directory record; isofs_read_inode fills a new one from that record and chooses its operations
// by file type. Page reads and block lookups end in isofs_get_blocks, which follows the chain of
// extents by loading the inode of each further record. The superblock info set up at mount must be
// complete before the root is read, because inode reading depends on it.
extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
extern "C" void kill_block_super(super_block *sb);
extern const dentry_operations isofs_dentry_ops[4];
extern const export_ops isofs_export_ops;

static kmem_cache *isofs_inode_cachep;

// The VFS sees only the embedded vfs_inode; ISOFS_I leads back to the enclosing object, which is
// what isofs_destroy_inode must free.
static inode *isofs_alloc_inode(super_block *)
{
	iso_inode_info *ei = (iso_inode_info *)kmem_cache_alloc(isofs_inode_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

static void isofs_destroy_inode(inode *inode) { kmem_cache_free(isofs_inode_cachep, ISOFS_I(inode)); }

// The slab cache runs this when it sets up an object, not at each allocation. A reused object
// keeps its old private fields, so isofs_iget5_set and isofs_read_inode have to assign them.
static void init_once(void *foo)
{
	iso_inode_info *ei = (iso_inode_info *)foo;
	inode_init_once(&ei->vfs_inode);
}

static void isofs_put_super(super_block *sb)
{
	isofs_sb_info *sbi = ISOFS_SB(sb);
	lock_kernel();
	// The character set pointer lives in sbi, so it is given back before sbi is freed.
	unload_nls(sbi->s_nls_iocharset);
	kfree(sbi);
	sb->s_fs_info = nullptr;
	unlock_kernel();
}

static int isofs_statfs(dentry *dentry, kstatfs *buf)
{
	super_block *sb = dentry->d_sb;
	u32 id = new_encode_dev(sb->s_bdev->bd_dev);

	buf->f_type = ISOFS_SUPER_MAGIC;
	buf->f_bsize = sb->s_blocksize;
	// The count is converted from logical blocks to s_blocksize units. Since isofs_fill_super sets
	// the block size to the logical one, the shift is 0 after a mount.
	buf->f_blocks = (ISOFS_SB(sb)->s_nzones << (ISOFS_SB(sb)->s_log_zone_size - sb->s_blocksize_bits));
	buf->f_bfree = 0;
	buf->f_bavail = 0;
	buf->f_files = ISOFS_SB(sb)->s_ninodes;
	buf->f_ffree = 0;
	buf->f_fsid.val[0] = (int)id;
	buf->f_fsid.val[1] = 0;
	buf->f_namelen = NAME_MAX;
	return 0;
}

// A request for write access succeeds but has the read-only flag put back; new option text is not
// looked at.
static int isofs_remount(super_block *, int *flags, char *)
{
	// The volume stays read-only.
	*flags |= MS_RDONLY;
	return 0;
}

static constinit const super_operations isofs_sops = {
	.alloc_inode = isofs_alloc_inode,
	.destroy_inode = isofs_destroy_inode,
	.put_super = isofs_put_super,
	.statfs = isofs_statfs,
	.remount_fs = isofs_remount,
	.show_options = generic_show_options,
};

// Filled by parse_options and used only during the mount; isofs_fill_super copies what must last
// into isofs_sb_info.
struct iso9660_options {
	unsigned int rock : 1, joliet : 1, cruft : 1, hide : 1, showassoc : 1, nocompress : 1,
		overriderockperm : 1, uid_set : 1, gid_set : 1, utf8 : 1;
	// 'n' for normal, 'a' for acorn, 'o' for off.
	unsigned char map;
	// 'r' or 's' as asked for; 'u' is resolved once it is known whether the Joliet tree is in use.
	unsigned char check;
	// One of 512, 1024 or 2048 after parsing, then replaced by the size the device was really set
	// to.
	unsigned int blocksize;
	// ISOFS_INVALID_MODE in either mode field means the option was not given, so that 0 remains a
	// usable mode.
	u32 fmode;
	u32 dmode;
	gid_t gid;
	uid_t uid;
	// Allocated by match_strdup and freed by isofs_fill_super on success and failure alike.
	char *iocharset;
	// -1: none given.
	s32 session;
	// The session start in 2048-byte sectors, or -1 when not given; the descriptor scan begins 16
	// sectors after it.
	s32 sbsector;
};

enum {
	Opt_block, Opt_check_r, Opt_check_s, Opt_cruft, Opt_gid, Opt_ignore,
	Opt_iocharset, Opt_map_a, Opt_map_n, Opt_map_o, Opt_mode, Opt_nojoliet,
	Opt_norock, Opt_sb, Opt_session, Opt_uid, Opt_unhide, Opt_utf8, Opt_err,
	Opt_nocompress, Opt_hide, Opt_showassoc, Opt_dmode, Opt_overriderockperm,
};

// Long and short spellings share a token, and the "conv=" forms are accepted without effect. The
// null pattern ends the table and yields Opt_err for anything unmatched.
static constinit const struct match_token tokens[] = {
	{Opt_norock, "norock"},
	{Opt_nojoliet, "nojoliet"},
	{Opt_unhide, "unhide"},
	{Opt_hide, "hide"},
	{Opt_showassoc, "showassoc"},
	{Opt_cruft, "cruft"},
	{Opt_utf8, "utf8"},
	{Opt_iocharset, "iocharset=%s"},
	{Opt_map_a, "map=acorn"},
	{Opt_map_a, "map=a"},
	{Opt_map_n, "map=normal"},
	{Opt_map_n, "map=n"},
	{Opt_map_o, "map=off"},
	{Opt_map_o, "map=o"},
	{Opt_session, "session=%u"},
	{Opt_sb, "sbsector=%u"},
	{Opt_check_r, "check=relaxed"},
	{Opt_check_r, "check=r"},
	{Opt_check_s, "check=strict"},
	{Opt_check_s, "check=s"},
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%u"},
	{Opt_dmode, "dmode=%u"},
	{Opt_overriderockperm, "overriderockperm"},
	{Opt_block, "block=%u"},
	{Opt_ignore, "conv=binary"},
	{Opt_ignore, "conv=b"},
	{Opt_ignore, "conv=text"},
	{Opt_ignore, "conv=t"},
	{Opt_ignore, "conv=mtext"},
	{Opt_ignore, "conv=m"},
	{Opt_ignore, "conv=auto"},
	{Opt_ignore, "conv=a"},
	{Opt_nocompress, "nocompress"},
	{Opt_err, nullptr},
};

// Returns 1 on success and 0 for an unknown option or a bad value. Every field gets its default
// before the first return, so the caller may free iocharset whatever the result. When an option is
// repeated, the later value wins.
static int parse_options(char *options, iso9660_options *popt)
{
	char *p;
	int option;

	popt->map = 'n';
	popt->rock = 1;
	popt->joliet = 1;
	popt->cruft = 0;
	popt->hide = 0;
	popt->showassoc = 0;
	popt->check = 'u';	/* not given */
	popt->nocompress = 0;
	popt->blocksize = 1024;
	popt->fmode = popt->dmode = ISOFS_INVALID_MODE;
	popt->uid_set = 0;
	popt->gid_set = 0;
	popt->gid = 0;
	popt->uid = 0;
	popt->iocharset = nullptr;
	popt->utf8 = 0;
	popt->overriderockperm = 0;
	popt->session = -1;
	popt->sbsector = -1;
	if (!options)
		return 1;

	while ((p = strsep(&options, ",")) != nullptr) {
		int token;
		substring args[MAX_OPT_ARGS];
		unsigned n;

		// Doubled or trailing commas give empty pieces, which are skipped.
		if (!*p)
			continue;

		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_norock:
			popt->rock = 0;
			break;
		case Opt_nojoliet:
			popt->joliet = 0;
			break;
		case Opt_hide:
			popt->hide = 1;
			break;
		// "unhide" sets the same bit as "showassoc" and leaves the hide bit as it is.
		case Opt_unhide:
		case Opt_showassoc:
			popt->showassoc = 1;
			break;
		case Opt_cruft:
			popt->cruft = 1;
			break;
		case Opt_utf8:
			popt->utf8 = 1;
			break;
		case Opt_iocharset:
			// A repeated "iocharset=" would otherwise leak the earlier copy.
			kfree(popt->iocharset);
			popt->iocharset = match_strdup(&args[0]);
			if (!popt->iocharset)
				return 0;
			break;
		case Opt_map_a:
			popt->map = 'a';
			break;
		case Opt_map_o:
			popt->map = 'o';
			break;
		case Opt_map_n:
			popt->map = 'n';
			break;
		case Opt_session:
			if (match_int(&args[0], &option))
				return 0;
			// The unsigned copy makes a negative number huge, so one comparison rejects both ends.
			// The stored value is one higher than the given one: "session=0" is kept as 1.
			n = option;
			if (n > 99)
				return 0;
			popt->session = n + 1;
			break;
		case Opt_sb:
			if (match_int(&args[0], &option))
				return 0;
			popt->sbsector = option;
			break;
		case Opt_check_r:
			popt->check = 'r';
			break;
		case Opt_check_s:
			popt->check = 's';
			break;
		case Opt_ignore:
			break;
		case Opt_uid:
			if (match_int(&args[0], &option))
				return 0;
			popt->uid = option;
			popt->uid_set = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return 0;
			popt->gid = option;
			popt->gid_set = 1;
			break;
		case Opt_mode:
			if (match_int(&args[0], &option))
				return 0;
			popt->fmode = option;
			break;
		case Opt_dmode:
			if (match_int(&args[0], &option))
				return 0;
			popt->dmode = option;
			break;
		case Opt_overriderockperm:
			popt->overriderockperm = 1;
			break;
		case Opt_block:
			if (match_int(&args[0], &option))
				return 0;
			n = option;
			if (n != 512 && n != 1024 && n != 2048)
				return 0;
			popt->blocksize = n;
			break;
		case Opt_nocompress:
			popt->nocompress = 1;
			break;
		// Opt_err lands here, so a single unknown option fails the whole mount.
		default:
			return 0;
		}
	}
	return 1;
}

// Runs once per mount. On failure all that was allocated here is released at out_freesbi and
// s_fs_info is cleared; the error stays -EINVAL unless a step sets another.
static int isofs_fill_super(super_block *s, void *data, int silent) __requires(s->s_umount)
{
	buffer_head *bh = nullptr;
	const u8 *pri = nullptr, *sec = nullptr, *h_pri = nullptr;
	iso9660_options opt;
	isofs_sb_info *sbi;
	unsigned long first_data_zone;
	int joliet_level = 0;
	int iso_blknum, block;
	int orig_zonesize;
	int table, error = -EINVAL;
	unsigned int vol_desc_start;
	inode *inode;
	const u8 *root;
	u8 *pri_copy = nullptr, *sec_copy = nullptr;

	// Must come before parse_options, whose strsep calls cut the string apart in place.
	save_mount_options(s, (char *)data);

	// The zeroed memory matters on the early error paths: s_nls_iocharset is then null when
	// out_freesbi hands it to unload_nls.
	sbi = (isofs_sb_info *)kzalloc(sizeof(*sbi), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	s->s_fs_info = sbi;

	if (!parse_options((char *)data, &opt))
		goto out_freesbi;

	// The device's block size, at least the requested one.
	opt.blocksize = sb_min_blocksize(s, opt.blocksize);

	sbi->s_high_sierra = 0;

	// No drive queries here: a session start comes from "sbsector".
	vol_desc_start = (opt.sbsector != -1) ? opt.sbsector : 0;
	// Neither the table of contents nor the multisession query is there
	// to answer for the session asked for.
	if (opt.session != -1 && opt.sbsector == -1) {
		printk(KERN_ERR "ISOFS: Invalid session number or type of track\n");
		printk(KERN_ERR "ISOFS: Invalid session number\n");
	}

	// The 2048-byte descriptors from block 16 of the session on.
	pri_copy = (u8 *)kmalloc(ISOFS_BLOCK_SIZE, GFP_KERNEL);
	sec_copy = (u8 *)kmalloc(ISOFS_BLOCK_SIZE, GFP_KERNEL);
	if (!pri_copy || !sec_copy) {
		error = -ENOMEM;
		goto out_freesbi;
	}
	// Sectors 16 to 99 of the session are tried until a terminator, a Joliet descriptor or a High
	// Sierra one ends the search.
	for (iso_blknum = vol_desc_start + 16; iso_blknum < (int)vol_desc_start + 100; iso_blknum++) {
		// Device blocks may be larger than a descriptor (4096-byte
		// sectors): the descriptor is then a part of one.
		u64 at = (u64)iso_blknum << ISOFS_BLOCK_BITS;
		int b = (int)(at >> s->s_blocksize_bits);
		u8 vd[ISOFS_BLOCK_SIZE];
		unsigned got = 0;
		bool fail = false;
		// Collects one descriptor from however many device blocks it takes. Sector 17 starts at
		// byte 34816: with 4096-byte blocks that is block 8 with a skip of 2048, done in one read;
		// with 512-byte blocks it is blocks 68 to 71, read in four rounds.
		while (got < ISOFS_BLOCK_SIZE) {
			u64 pos = at + got;
			unsigned skip = (unsigned)(pos & (s->s_blocksize - 1));
			unsigned n = (unsigned)s->s_blocksize - skip;
			if (n > ISOFS_BLOCK_SIZE - got)
				n = ISOFS_BLOCK_SIZE - got;
			bh = isofs_sb_bread(s, pos >> s->s_blocksize_bits);
			if (!bh) {
				fail = true;
				break;
			}
			memcpy(vd + got, bh->b_data + skip, n);
			got += n;
			brelse(bh);
		}
		if (fail) {
			printk(KERN_WARNING "%s: bread failed, dev=%s, iso_blknum=%d, block=%d\n", __func__, s->s_id,
			       iso_blknum, b);
			goto out_freesbi;
		}
		if (!strncmp((const char *)vd + ISO_VD_ID, ISO_STANDARD_ID, 5)) {
			if (vd[ISO_VD_TYPE] == ISO_VD_END)
				break;
			if (vd[ISO_VD_TYPE] == ISO_VD_PRIMARY) {
				// The first primary descriptor counts; later ones are ignored.
				if (!pri) {
					memcpy(pri_copy, vd, ISOFS_BLOCK_SIZE);
					pri = pri_copy;
				}
			} else if (vd[ISO_VD_TYPE] == ISO_VD_SUPPLEMENTARY) {
				const u8 *esc = vd + ISO_PD_ESCAPE;
				// These two bytes and one of three third bytes mark a Joliet descriptor. With
				// another third byte the level stays 0, and the tree is then not chosen below.
				if (esc[0] == 0x25 && esc[1] == 0x2f) {
					int level = 0;
					if (esc[2] == 0x40)
						level = 1;
					else if (esc[2] == 0x43)
						level = 2;
					else if (esc[2] == 0x45)
						level = 3;
					if (opt.joliet) {
						memcpy(sec_copy, vd, ISOFS_BLOCK_SIZE);
						sec = sec_copy;
						joliet_level = level;
						printk(KERN_DEBUG "ISO 9660 Extensions: Microsoft Joliet Level %d\n", level);
					}
					// The scan ends here even with "nojoliet", so a primary descriptor is used
					// only if it came earlier.
					goto root_found;
				}
			}
		} else if (!strncmp((const char *)vd + HS_VD_ID, HS_STANDARD_ID, 5)) {
			if (vd[HS_VD_TYPE] != ISO_VD_PRIMARY)
				goto out_freesbi;
			sbi->s_high_sierra = 1;
			// High Sierra records carry no Rock Ridge data; isofs_read_inode skips that parsing
			// for them too.
			opt.rock = 0;
			memcpy(pri_copy, vd, ISOFS_BLOCK_SIZE);
			h_pri = pri_copy;
			goto root_found;
		}
		// Other descriptors are skipped.
	}

	// Nothing usable.
	if (!pri && !sec) {
		if (!silent)
			printk(KERN_WARNING "ISOFS: Unable to identify CD-ROM format.\n");
		goto out_freesbi;
	}

// From here pri, sec and h_pri point into the two copies, and root will as well. The copies
// therefore have to live until the root inode has been settled.
root_found:
	if (joliet_level && (pri == nullptr || !opt.rock)) {
		// The Joliet tree serves as the primary one.
		pri = sec;
	}
	if (!pri && !h_pri) {
		if (!silent)
			printk(KERN_WARNING "ISOFS: Unable to identify CD-ROM format.\n");
		goto out_freesbi;
	}

	if (h_pri) {
		root = h_pri + HS_PD_ROOT;
		sbi->s_nzones = isonum_733(h_pri + HS_PD_VOLUME_SPACE);
		// Holds the size in bytes for now; the switch below replaces it with the shift.
		sbi->s_log_zone_size = isonum_723(h_pri + HS_PD_BLOCK_SIZE);
		sbi->s_max_size = isonum_733(h_pri + HS_PD_VOLUME_SPACE);
	} else {
		root = pri + ISO_PD_ROOT;
		sbi->s_nzones = isonum_733(pri + ISO_PD_VOLUME_SPACE);
		sbi->s_log_zone_size = isonum_723(pri + ISO_PD_BLOCK_SIZE);
		sbi->s_max_size = isonum_733(pri + ISO_PD_VOLUME_SPACE);
	}
	sbi->s_ninodes = 0;

	// The byte value is kept for the comparison below and for sb_set_blocksize. The default
	// request is 1024, so a volume with 512-byte blocks is turned down unless "block=512" is given
	// and the device allows it.
	orig_zonesize = (int)sbi->s_log_zone_size;
	// Blocks smaller than the device's cannot be read at all.
	if (orig_zonesize < (int)opt.blocksize) {
		printk(KERN_WARNING "ISOFS: Logical zone size(%d) < hardware blocksize(%u)\n", orig_zonesize,
		       opt.blocksize);
		goto out_freesbi;
	}
	// The logical block size as a shift.
	switch (sbi->s_log_zone_size) {
	case 512: sbi->s_log_zone_size = 9; break;
	case 1024: sbi->s_log_zone_size = 10; break;
	case 2048: sbi->s_log_zone_size = 11; break;
	default:
		printk(KERN_WARNING "ISOFS: Bad logical zone size %ld\n", (long)sbi->s_log_zone_size);
		goto out_freesbi;
	}

	s->s_magic = ISOFS_SUPER_MAGIC;
	s->s_maxbytes = 0xffffffff;
	s->s_flags |= MS_RDONLY;

	{
		const iso_directory_record *rootp = (const iso_directory_record *)root;
		// Data begins after the extended attribute blocks: an extent at 23 with an attribute
		// length of 1 starts its data at 24.
		first_data_zone = isonum_733(rootp->extent) + isonum_711(rootp->ext_attr_length);
		sbi->s_firstdatazone = first_data_zone;
	}

	// Reads go in logical blocks from here on.
	sb_set_blocksize(s, orig_zonesize);

	sbi->s_nls_iocharset = nullptr;
	// Only Joliet names need a conversion table, and with "utf8" none is loaded.
	if (joliet_level && !opt.utf8) {
		const char *p = opt.iocharset ? opt.iocharset : "utf8";
		sbi->s_nls_iocharset = load_nls(p);
		if (!sbi->s_nls_iocharset) {
			// Fail only when a character set was named.
			if (opt.iocharset)
				goto out_freesbi;
			sbi->s_nls_iocharset = load_nls_default();
		}
	}
	s->s_op = &isofs_sops;
	s->s_export_op = &isofs_export_ops;
	sbi->s_mapping = opt.map;
	// Only 2 or 0 is stored here. The test for 1 further down relies on the reading of the root
	// inode to change the value when it meets Rock Ridge.
	sbi->s_rock = (opt.rock ? 2 : 0);
	sbi->s_rock_offset = -1;	/* unknown until an SP entry is met */
	sbi->s_cruft = opt.cruft;
	sbi->s_hide = opt.hide;
	sbi->s_showassoc = opt.showassoc;
	sbi->s_uid = opt.uid;
	sbi->s_gid = opt.gid;
	sbi->s_uid_set = opt.uid_set;
	sbi->s_gid_set = opt.gid_set;
	sbi->s_utf8 = opt.utf8;
	sbi->s_nocompress = opt.nocompress;
	sbi->s_overriderockperm = opt.overriderockperm;
	sbi->s_joliet_level = 0;
	// The mask keeps the permission bits only; isofs_read_inode adds the file type itself.
	if (opt.fmode != ISOFS_INVALID_MODE)
		sbi->s_fmode = opt.fmode & 0777;
	else
		sbi->s_fmode = ISOFS_INVALID_MODE;
	if (opt.dmode != ISOFS_INVALID_MODE)
		sbi->s_dmode = opt.dmode & 0777;
	else
		sbi->s_dmode = ISOFS_INVALID_MODE;

	// The root of the primary tree: Rock Ridge there wins over Joliet.
	{
		const iso_directory_record *rootp = (const iso_directory_record *)root;
		// A directory is identified by the first record of its own data, hence offset 0 in the
		// call below. isofs_export_get_parent counts on this form.
		block = (int)(isonum_733(rootp->extent) + isonum_711(rootp->ext_attr_length));
	}
	if (pri == sec && sec)
		sbi->s_joliet_level = (unsigned char)joliet_level;
	inode = isofs_iget(s, block, 0);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		if (error != -ENOMEM)
			printk(KERN_WARNING "%s: get root inode failed\n", __func__);
		goto out_freesbi;
	}

	// Both trees are present and the primary root has been read. If that reading found Rock Ridge,
	// the primary tree stays and joliet_level is cleared, so that the name comparison chosen below
	// fits it.
	if (joliet_level && pri != sec && sec) {
		if (sbi->s_rock == 1) {
			joliet_level = 0;
		} else {
			const iso_directory_record *jr = (const iso_directory_record *)(sec + ISO_PD_ROOT);
			int jblock = (int)(isonum_733(jr->extent) + isonum_711(jr->ext_attr_length));
			// Both fields are switched before the second root is read, so that its inode is built
			// under the Joliet settings.
			sbi->s_rock = 0;
			sbi->s_joliet_level = (unsigned char)joliet_level;
			// When both descriptors point to the same root block, the inode already held is kept.
			if (sbi->s_firstdatazone != (unsigned long)jblock) {
				sbi->s_firstdatazone = jblock;
				printk(KERN_DEBUG "ISOFS: changing to secondary root\n");
				// The primary root's reference is dropped before the variable is reused.
				iput(inode);
				inode = isofs_iget(s, jblock, 0);
				if (IS_ERR(inode)) {
					error = (int)PTR_ERR(inode);
					if (error != -ENOMEM)
						printk(KERN_WARNING "%s: get root inode failed\n", __func__);
					goto out_freesbi;
				}
			}
		}
	} else if (pri == sec && sec) {
		sbi->s_rock = 0;
	}

	if (opt.check == 'u') {
		// Joliet names compare without regard to case.
		opt.check = joliet_level ? 'r' : 's';
	}
	// Index into the four comparison tables: 2 for Joliet plus 1 for relaxed checking. A Joliet
	// mount without "check=" gets 3, a plain one gets 0.
	table = 0;
	if (joliet_level)
		table += 2;
	if (opt.check == 'r')
		table++;

	// The root must be a directory.
	if (!S_ISDIR(inode->i_mode)) {
		printk(KERN_WARNING "isofs_fill_super: root inode is not a directory. Corrupted media?\n");
		iput(inode);
		goto out_freesbi;
	}

	// On success the root dentry owns the inode reference; on failure it is still ours to drop.
	s->s_root = d_alloc_root(inode);
	if (!s->s_root) {
		iput(inode);
		error = -ENOMEM;
		goto out_freesbi;
	}
	s->s_root->d_op = &isofs_dentry_ops[table];

	kfree(opt.iocharset);
	kfree(pri_copy);
	kfree(sec_copy);
	return 0;

// The character set is released before sbi, which holds the pointer to it. iocharset is null or an
// owned copy by the time any jump leads here.
out_freesbi:
	kfree(opt.iocharset);
	kfree(pri_copy);
	kfree(sec_copy);
	unload_nls(sbi->s_nls_iocharset);
	kfree(sbi);
	s->s_fs_info = nullptr;
	return error;
}

// Block mapping over the extents of a (possibly multi-extent) file.
extern "C" int isofs_get_blocks(inode *inode, sector_t iblock_s, buffer_head **bh, unsigned long nblocks)
{
	// Returns the number of blocks mapped, or a negative error if there were none; a failure after
	// some progress reports just the progress. A null entry in bh is given a new buffer, any other
	// entry is mapped in place. Blocks count from the start of the file.
	unsigned long b_off = (unsigned long)iblock_s;
	unsigned offset, sect_size;
	unsigned int firstext;
	unsigned long nextblk, nextoff;
	long iblock = (long)iblock_s;
	int section, rv, error;
	iso_inode_info *ei = ISOFS_I(inode);

	lock_kernel();

	error = -EIO;
	rv = 0;
	if (iblock < 0 || iblock != (long)iblock_s) {
		printk(KERN_DEBUG "%s: block number too large\n", __func__);
		goto abort;
	}

	// offset is the number of file blocks in the sections already passed, so b_off - offset is the
	// position within the current one.
	offset = 0;
	firstext = ei->i_first_extent;
	sect_size = (unsigned)(ei->i_section_size >> ISOFS_BUFFER_BITS(inode));
	nextblk = ei->i_next_section_block;
	nextoff = ei->i_next_section_offset;
	section = 0;

	while (nblocks) {
		// The last 4096-byte page the size reaches.
		if (b_off > ((inode->i_size + PAGE_SIZE - 1) >> ISOFS_BUFFER_BITS(inode))) {
			printk(KERN_DEBUG "%s: block >= EOF (%ld, %ld)\n", __func__, (long)b_off,
			       (long)inode->i_size);
			goto abort;
		}

		// The section holding the block; the last one (no next) takes
		// whatever lies past the sizes before it.
		while (nextblk && (b_off >= (offset + sect_size))) {
			struct inode *ninode;

			offset += sect_size;
			// Each further section is the inode of its own directory record, which knows its
			// extent, its size and the section after it. Say section one has 2 blocks at 100 and
			// section two starts at 500: for block 3, offset becomes 2 and the result is 500 + 3 -
			// 2 = 501.
			ninode = isofs_iget(inode->i_sb, nextblk, nextoff);
			if (IS_ERR(ninode)) {
				error = (int)PTR_ERR(ninode);
				goto abort;
			}
			firstext = ISOFS_I(ninode)->i_first_extent;
			sect_size = (unsigned)(ISOFS_I(ninode)->i_section_size >> ISOFS_BUFFER_BITS(ninode));
			nextblk = ISOFS_I(ninode)->i_next_section_block;
			nextoff = ISOFS_I(ninode)->i_next_section_offset;
			// All that is needed has been copied out, so the section's inode can go at once.
			iput(ninode);

			// Bounds the walk, so a chain of records that leads back to itself cannot hold the
			// kernel lock forever.
			if (++section > 100) {
				printk(KERN_DEBUG "%s: More than 100 file sections ?!? aborting...\n", __func__);
				printk(KERN_DEBUG "%s: block=%ld firstext=%u sect_size=%u nextblk=%lu nextoff=%lu\n",
				       __func__, (long)iblock, firstext, (unsigned)sect_size, nextblk, nextoff);
				goto abort;
			}
		}

		if (*bh) {
			map_bh(*bh, inode->i_sb->s_bdev, firstext + b_off - offset);
		} else {
			*bh = __getblk(inode->i_sb->s_bdev, firstext + b_off - offset, (unsigned)inode->i_sb->s_blocksize);
			if (!*bh)
				goto abort;
		}
		bh++;
		b_off++;
		nblocks--;
		rv++;
	}

	error = 0;
// Shared by success and failure, as the lock has to be dropped either way.
abort:
	unlock_kernel();
	return rv != 0 ? rv : error;
}

static int isofs_get_block(inode *inode, sector_t iblock, buffer_head *bh_result, int create)
{
	int ret;

	if (create) {
		printk(KERN_DEBUG "%s: Kernel tries to allocate a block\n", __func__);
		return -EROFS;
	}
	// bh_result serves as an array of one. The block count that comes back is turned into 0, which
	// is what callers of a get_block function take as success.
	ret = isofs_get_blocks(inode, iblock, &bh_result, 1);
	return ret < 0 ? ret : 0;
}

// Maps through a buffer head on the stack, used only to carry the block number back. 0 means
// failure, and isofs_bread relies on that.
extern "C" int isofs_bmap(inode *inode, sector_t block)
{
	buffer_head dummy;
	int error;

	memset(&dummy, 0, sizeof(dummy));
	dummy.b_state = 0;
	dummy.b_blocknr = (sector_t)-1000;
	error = isofs_get_block(inode, block, &dummy, 0);
	if (!error)
		return (int)dummy.b_blocknr;
	return 0;
}

extern "C" buffer_head *isofs_bread(inode *inode, sector_t block)
{
	sector_t blknr = isofs_bmap(inode, block);
	if (!blknr)
		return nullptr;
	return isofs_sb_bread(inode->i_sb, blknr);
}

static int isofs_readpage(file *, page *page) { return mpage_readpage(page, isofs_get_block); }

static u64 _isofs_bmap(address_space *mapping, u64 block)
{
	return generic_block_bmap(mapping, block, isofs_get_block);
}

static constinit const address_space_operations isofs_aops = {
	.readpage = isofs_readpage,
	.sync_page = block_sync_page,
	.bmap = _isofs_bmap,
};

static constinit const file_operations isofs_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.aio_read = generic_file_aio_read,
	.mmap = generic_file_readonly_mmap,
	.splice_read = generic_file_splice_read,
};

// Adds up the sizes of all consecutive records of a multi-extent file, starting at the inode's
// own: 4096, 4096 and 100 give 8292. It also notes where the second record lies, which
// isofs_get_blocks needs to go on from this section.
static int isofs_read_level3_size(inode *inode)
{
	unsigned long bufsize = ISOFS_BUFFER_SIZE(inode);
	int high_sierra = ISOFS_SB(inode->i_sb)->s_high_sierra;
	buffer_head *bh = nullptr;
	unsigned long block, offset, block_saved, offset_saved;
	int i = 0;
	int more_entries = 0;
	iso_directory_record *tmpde = nullptr;
	iso_inode_info *ei = ISOFS_I(inode);

	inode->i_size = 0;

	// The first record's position is the inode's own.
	ei->i_next_section_block = 0;
	ei->i_next_section_offset = 0;

	block = ei->i_iget5_block;
	offset = ei->i_iget5_offset;

	do {
		iso_directory_record *de;
		unsigned int de_len;

		if (!bh) {
			bh = isofs_sb_bread(inode->i_sb, block);
			if (!bh)
				goto out_noread;
		}
		de = (iso_directory_record *)(bh->b_data + offset);
		de_len = *(unsigned char *)de;

		// A length of 0 means that the rest of the block is padding and the records go on in the
		// next one. The continue goes to the loop test, where more_entries still holds the value
		// from the record before.
		if (de_len == 0) {
			brelse(bh);
			bh = nullptr;
			++block;
			offset = 0;
			continue;
		}

		block_saved = block;
		offset_saved = offset;
		offset += de_len;

		// A record across the block end is assembled from the next one.
		if (offset >= bufsize) {
			// slop is the part of the record inside this block. At offset 2000 with length 100 and
			// 2048-byte blocks, slop is 48 and the masked offset 52, which is both the remainder
			// to copy and the start of the next record. A record ending exactly at the block end
			// leaves offset 0 and nothing more to read.
			int slop = (int)(bufsize - offset + de_len);
			if (!tmpde) {
				// The length is a single byte, so 256 bytes hold any record; the buffer is reused
				// in later rounds.
				tmpde = (iso_directory_record *)kmalloc(256, GFP_KERNEL);
				if (!tmpde)
					goto out_nomem;
			}
			memcpy(tmpde, de, slop);
			offset &= bufsize - 1;
			block++;
			brelse(bh);
			bh = nullptr;
			if (offset) {
				bh = isofs_sb_bread(inode->i_sb, block);
				if (!bh)
					goto out_noread;
				memcpy((u8 *)tmpde + slop, bh->b_data, offset);
			}
			de = tmpde;
		}

		inode->i_size += isonum_733(de->size);
		// Only the second record's position is kept, as later ones are found through that record's
		// own inode.
		if (i == 1) {
			ei->i_next_section_block = block_saved;
			ei->i_next_section_offset = offset_saved;
		}

		// The High Sierra layout has the flags one byte earlier, hence the index of 0 or -1. Bit
		// 0x80 says that another record of the same file follows.
		more_entries = de->flags[-high_sierra] & 0x80;

		i++;
		if (i > 100)
			goto out_toomany;
	} while (more_entries);
out:
	kfree(tmpde);
	if (bh)
		brelse(bh);
	return 0;

out_nomem:
	if (bh)
		brelse(bh);
	return -ENOMEM;

out_noread:
	printk(KERN_INFO "ISOFS: unable to read i-node block %lu\n", block);
	kfree(tmpde);
	return -EIO;

out_toomany:
	printk(KERN_INFO "%s: More than 100 file sections ?!?, aborting...\n"
			 "isofs_read_level3_size: inode=%lu\n",
	       __func__, inode->i_ino);
	// The size summed so far is kept and the call still succeeds.
	goto out;
}

// Fills a new inode from the directory record at the position isofs_iget5_set stored. The record
// gives defaults first, Rock Ridge may replace them, and mount options are applied last. de points
// into bh or tmpde, so both are held until the end.
static int isofs_read_inode(inode *inode, int relocated)
{
	super_block *sb = inode->i_sb;
	isofs_sb_info *sbi = ISOFS_SB(sb);
	unsigned long bufsize = ISOFS_BUFFER_SIZE(inode);
	unsigned long block;
	int high_sierra = sbi->s_high_sierra;
	buffer_head *bh = nullptr;
	iso_directory_record *de;
	iso_directory_record *tmpde = nullptr;
	unsigned int de_len;
	unsigned long offset;
	iso_inode_info *ei = ISOFS_I(inode);
	int ret = -EIO;

	block = ei->i_iget5_block;
	bh = isofs_sb_bread(inode->i_sb, block);
	if (!bh)
		goto out_badread;

	offset = ei->i_iget5_offset;

	de = (iso_directory_record *)(bh->b_data + offset);
	de_len = *(unsigned char *)de;

	// A record may not be shorter than its fixed part.
	if (de_len < sizeof(iso_directory_record)) {
		printk(KERN_NOTICE "iso9660: Corrupted directory entry in block %lu of inode %lu\n", block,
		       inode->i_ino);
		goto fail;
	}

	if (offset + de_len > bufsize) {
		// A record at offset 2000 with length 100 in a 2048-byte block has 48 bytes here and 52 at
		// the start of the next one.
		int frag1 = (int)(bufsize - offset);

		tmpde = (iso_directory_record *)kmalloc(de_len, GFP_KERNEL);
		if (tmpde == nullptr) {
			printk(KERN_INFO "%s: out of memory\n", __func__);
			ret = -ENOMEM;
			goto fail;
		}
		memcpy(tmpde, bh->b_data + offset, frag1);
		brelse(bh);
		bh = isofs_sb_bread(inode->i_sb, ++block);
		if (!bh)
			goto out_badread;
		memcpy((char *)tmpde + frag1, bh->b_data, de_len - frag1);
		de = tmpde;
	}

	inode->i_ino = isofs_get_ino(ei->i_iget5_block, ei->i_iget5_offset, ISOFS_BUFFER_BITS(inode));

	ei->i_file_format = isofs_file_normal;

	if (de->flags[-high_sierra] & 2) {
		if (sbi->s_dmode != ISOFS_INVALID_MODE)
			inode->i_mode = S_IFDIR | sbi->s_dmode;
		else
			inode->i_mode = S_IFDIR | 0555;
		// One link: tree walkers then count the entries themselves.
		inode->i_nlink = 1;
	} else {
		if (sbi->s_fmode != ISOFS_INVALID_MODE) {
			inode->i_mode = S_IFREG | sbi->s_fmode;
		} else {
			inode->i_mode = S_IFREG | 0555;
		}
		inode->i_nlink = 1;
	}
	inode->i_uid = sbi->s_uid;
	inode->i_gid = sbi->s_gid;
	inode->i_blocks = 0;

	ei->i_format_parm[0] = 0;
	ei->i_format_parm[1] = 0;
	ei->i_format_parm[2] = 0;

	// The size of this extent alone, whereas i_size covers the whole file; isofs_get_blocks needs
	// the former to find the section's end.
	ei->i_section_size = isonum_733(de->size);
	if (de->flags[-high_sierra] & 0x80) {
		ret = isofs_read_level3_size(inode);
		if (ret < 0)
			goto fail;
		// Puts back the default error after the successful call changed it.
		ret = -EIO;
	} else {
		ei->i_next_section_block = 0;
		ei->i_next_section_offset = 0;
		inode->i_size = isonum_733(de->size);
	}

	// Some writers keep other data in the size's top byte.
	if (sbi->s_cruft)
		inode->i_size &= 0x00ffffff;

	if (de->interleave[0]) {
		printk(KERN_DEBUG "ISOFS: Interleaved files not (yet) supported.\n");
		inode->i_size = 0;
	}

	if (de->file_unit_size[0] != 0) {
		printk(KERN_DEBUG "ISOFS: File unit size != 0 for ISO file (%ld).\n", inode->i_ino);
	}

	inode->i_mtime.tv_sec = inode->i_atime.tv_sec = inode->i_ctime.tv_sec = iso_date(de->date, high_sierra);
	inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = inode->i_ctime.tv_nsec = 0;

	ei->i_first_extent = (isonum_733(de->extent) + isonum_711(de->ext_attr_length));

	// Counted in 512-byte units and rounded up: 1000 bytes give 2.
	inode->i_blocks = (inode->i_size + 511) >> 9;

	// Rock Ridge overrides what the record says.
	if (!high_sierra) {
		int err = parse_rock_ridge_inode(de, inode, relocated);
		if (err < 0) {
			ret = err;
			goto fail;
		}
		// Rock Ridge may have replaced the owner set above, so the ids named at mount are applied
		// again.
		if (sbi->s_uid_set)
			inode->i_uid = sbi->s_uid;
		if (sbi->s_gid_set)
			inode->i_gid = sbi->s_gid;
	}
	// Without "overriderockperm" the given modes act only as defaults that Rock Ridge can replace.
	// The type tested is the final one, so a symbolic link keeps its mode.
	if (S_ISDIR(inode->i_mode) && sbi->s_overriderockperm && sbi->s_dmode != ISOFS_INVALID_MODE)
		inode->i_mode = S_IFDIR | sbi->s_dmode;
	if (S_ISREG(inode->i_mode) && sbi->s_overriderockperm && sbi->s_fmode != ISOFS_INVALID_MODE)
		inode->i_mode = S_IFREG | sbi->s_fmode;

	// Has to follow the Rock Ridge step, which can change both the file type in i_mode and the
	// file format.
	if (S_ISREG(inode->i_mode)) {
		inode->i_fop = &isofs_file_operations;
		switch (ei->i_file_format) {
		case isofs_file_compressed:
			inode->i_data.a_ops = &zisofs_aops;
			break;
		default:
			inode->i_data.a_ops = &isofs_aops;
			break;
		}
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = &isofs_dir_inode_operations;
		inode->i_fop = &isofs_dir_operations;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = &page_symlink_inode_operations;
		inode->i_data.a_ops = &isofs_symlink_aops;
	} else
		// Rock Ridge gave the device number.
		init_special_inode(inode, inode->i_mode, inode->i_rdev);

	ret = 0;
out:
	kfree(tmpde);
	if (bh)
		brelse(bh);
	return ret;

out_badread:
	printk(KERN_WARNING "ISOFS: unable to read i-node block\n");
fail:
	goto out;
}

// The key of an inode, handed by iget5_locked to the two callbacks below.
struct isofs_iget5_callback_data {
	unsigned long block;
	unsigned long offset;
};

// Different positions can share a hash value, so the full pair is compared.
static int isofs_iget5_test(inode *ino, void *data)
{
	iso_inode_info *i = ISOFS_I(ino);
	isofs_iget5_callback_data *b = (isofs_iget5_callback_data *)data;
	return (i->i_iget5_block == b->block) && (i->i_iget5_offset == b->offset);
}

// Stores the key before the inode becomes visible to other lookups; isofs_read_inode later takes
// the record's position from here.
static int isofs_iget5_set(inode *ino, void *data)
{
	iso_inode_info *i = ISOFS_I(ino);
	isofs_iget5_callback_data *b = (isofs_iget5_callback_data *)data;
	i->i_iget5_block = b->block;
	i->i_iget5_offset = b->offset;
	return 0;
}

// Returns a referenced inode or an error pointer, never null. The relocated flag has an effect
// only if the inode is not cached yet, since a cached one is returned as it is.
extern "C" inode *__isofs_iget(super_block *sb, unsigned long block, unsigned long offset, int relocated)
{
	unsigned long hashval;
	inode *inode;
	isofs_iget5_callback_data data;
	long ret;

	if (offset >= 1ul << sb->s_blocksize_bits)
		return (struct inode *)ERR_PTR(-EINVAL);

	data.block = block;
	data.offset = offset;

	// The offset is below the block size, so the two parts do not overlap: block 20 and offset 100
	// with 2048-byte blocks give 40960 + 100 = 41060.
	hashval = (block << sb->s_blocksize_bits) | offset;

	inode = iget5_locked(sb, hashval, &isofs_iget5_test, &isofs_iget5_set, &data);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);

	// A new inode comes back locked and other lookups of it wait. It must therefore be either
	// unlocked or failed; iget_failed marks it bad, wakes the waiters and drops the reference.
	if (inode_state_snapshot(inode) & I_NEW) {
		ret = isofs_read_inode(inode, relocated);
		if (ret < 0) {
			iget_failed(inode);
			inode = (struct inode *)ERR_PTR(ret);
		} else {
			unlock_new_inode(inode);
		}
	}

	return inode;
}

static int isofs_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, isofs_fill_super, mnt);
}

static fs_type iso9660_fs_type = {
	.name = "iso9660",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = isofs_get_sb,
	.kill_sb = kill_block_super,
};

// Registration comes last, because a mount may follow at once and needs the inode cache and the
// decompression set up. The labels undo the steps in reverse order.
extern "C" int init_iso9660_fs(void)
{
	isofs_inode_cachep = kmem_cache_create("isofs_inode_cache", sizeof(iso_inode_info), 0,
					       SLAB_RECLAIM_ACCOUNT, init_once);
	if (!isofs_inode_cachep)
		return -ENOMEM;
	int err = zisofs_init();
	if (err)
		goto out1;
	err = register_filesystem(&iso9660_fs_type);
	if (err)
		goto out2;
	return 0;
out2:
	zisofs_cleanup();
out1:
	kmem_cache_destroy(isofs_inode_cachep);
	return err;
}

module_init(init_iso9660_fs);
