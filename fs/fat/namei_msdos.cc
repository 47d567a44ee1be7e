// The "msdos" name space: every name is its 8.3 short entry.
#include "fs/fat/fat.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/namei.h"
#include "vorix/smp_lock.h"
#include "vorix/time.h"

extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
extern "C" void kill_block_super(super_block *sb);

// Names are equal when their 8.3 forms are; names that have none keep
// their ordinary hash.
static int msdos_hash(dentry *dentry, qstr *qstr)
{
	fat_mount_options *options = &MSDOS_SB(dentry->d_sb)->options;
	unsigned char msdos_name[MSDOS_NAME];
	int error = msdos_format_name(qstr->name, (int)qstr->len, msdos_name, options);
	if (!error)
		qstr->hash = full_name_hash(msdos_name, MSDOS_NAME);
	return 0;
}

// Returns 0 for equal names, as memcmp does.
static int msdos_cmp(dentry *dentry, qstr *a, qstr *b)
{
	fat_mount_options *options = &MSDOS_SB(dentry->d_sb)->options;
	unsigned char a_msdos_name[MSDOS_NAME], b_msdos_name[MSDOS_NAME];
	int error;

	error = msdos_format_name(a->name, (int)a->len, a_msdos_name, options);
	if (error)
		goto old_compare;
	error = msdos_format_name(b->name, (int)b->len, b_msdos_name, options);
	if (error)
		goto old_compare;
	error = memcmp(a_msdos_name, b_msdos_name, MSDOS_NAME);
	// With dotsOK a leading dot is the hidden bit: the names stay apart.
	if (!error && options->dotsOK && ((a->name[0] == '.') != (b->name[0] == '.')))
		error = 1;
out:
	return error;

// One of the names has no 8.3 form, so the raw bytes decide; differing lengths mean different
// names.
old_compare:
	error = 1;
	if (a->len == b->len)
		error = memcmp(a->name, b->name, a->len);
	goto out;
}

static constinit const dentry_operations msdos_dentry_operations = {
	.d_hash = msdos_hash,
	.d_compare = msdos_cmp,
};

// On success sinfo holds a buffer reference owned by the caller; on failure there is nothing to
// release. A name that cannot be converted cannot be on disk, so it counts as not found, not as
// invalid.
static int msdos_find(inode *dir, const unsigned char *name, int len, fat_slot_info *sinfo)
{
	msdos_sb_info *sbi = MSDOS_SB(dir->i_sb);
	unsigned char msdos_name[MSDOS_NAME];
	int err;

	err = msdos_format_name(name, len, msdos_name, &sbi->options);
	if (err)
		return -ENOENT;

	err = fat_scan(dir, msdos_name, sinfo);
	if (!err && sbi->options.dotsOK) {
		// The hidden bit must agree with the leading dot.
		if (name[0] == '.') {
			if (!(sinfo->de->attr & ATTR_HIDDEN))
				err = -ENOENT;
		} else {
			if (sinfo->de->attr & ATTR_HIDDEN)
				err = -ENOENT;
		}
		if (err)
			brelse(sinfo->bh);
	}
	return err;
}

// A missing name is no error: it leaves with a null inode, which d_splice_alias records as a
// negative dentry.
static dentry *msdos_lookup(inode *dir, dentry *dentry, nameidata *)
{
	super_block *sb = dir->i_sb;
	fat_slot_info sinfo;
	inode *inode;
	int err;

	lock_super(sb);

	err = msdos_find(dir, dentry->d_name.name, (int)dentry->d_name.len, &sinfo);
	if (err) {
		if (err == -ENOENT) {
			inode = nullptr;
			goto out;
		}
		goto error;
	}

	// sinfo.de points into sinfo.bh, so the buffer is released after the inode has been built from
	// it.
	inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto error;
	}
out:
	unlock_super(sb);
	dentry->d_op = &msdos_dentry_operations;
	dentry = d_splice_alias(inode, dentry);
	// A dentry other than the one passed in may come back, and it needs the msdos operations too.
	if (dentry)
		dentry->d_op = &msdos_dentry_operations;
	return dentry;

error:
	unlock_super(sb);
	return (struct dentry *)ERR_PTR(err);
}

// name must already be in its 11-byte form. On success the caller owns the buffer in sinfo.
static int msdos_add_entry(inode *dir, const unsigned char *name, int is_dir, int is_hid, int cluster,
			   timespec *ts, fat_slot_info *sinfo)
{
	msdos_sb_info *sbi = MSDOS_SB(dir->i_sb);
	msdos_dir_entry de;
	u16 time, date;
	int err;

	memcpy(de.name, name, MSDOS_NAME);
	de.attr = is_dir ? ATTR_DIR : ATTR_ARCH;
	if (is_hid)
		de.attr |= ATTR_HIDDEN;
	de.lcase = 0;
	fat_time_unix2fat(sbi, ts, &time, &date, nullptr);
	// Creation and access stamps are written as zero; this name space fills in the modification
	// time alone.
	de.cdate = de.adate = 0;
	de.ctime = 0;
	de.ctime_cs = 0;
	de.time = time;
	de.date = date;
	// The first cluster is split in two halves: 0x00012345 is stored as start 0x2345 and starthi
	// 0x0001.
	de.start = (u16)cluster;
	de.starthi = (u16)(cluster >> 16);
	de.size = 0;

	err = fat_add_entries(dir, &de, 1, sinfo);
	if (err)
		return err;

	dir->i_ctime = dir->i_mtime = *ts;
	if (IS_DIRSYNC(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
	return 0;
}

// The lock is held from the search to the insertion, so the same name cannot be added in between
// by another operation that takes it.
static int msdos_create(inode *dir, dentry *dentry, int, nameidata *)
{
	super_block *sb = dir->i_sb;
	inode *inode = nullptr;
	fat_slot_info sinfo;
	timespec ts;
	unsigned char msdos_name[MSDOS_NAME];
	int err, is_hid;

	lock_super(sb);

	err = msdos_format_name(dentry->d_name.name, (int)dentry->d_name.len, msdos_name, &MSDOS_SB(sb)->options);
	if (err)
		goto out;
	// The dot was dropped in conversion, so it has to be carried on as the hidden bit.
	is_hid = (dentry->d_name.name[0] == '.') && (msdos_name[0] != '.');
	// A name and the same name with a leading dot cannot both exist.
	if (!fat_scan(dir, msdos_name, &sinfo)) {
		brelse(sinfo.bh);
		err = -EINVAL;
		goto out;
	}

	ts = current_fs_time(sb);
	// Whole seconds, since FAT stamps hold no nanoseconds and the inode should agree with its
	// entry.
	ts.tv_nsec = 0;
	err = msdos_add_entry(dir, msdos_name, 0, is_hid, 0, &ts, &sinfo);
	if (err)
		goto out;
	inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out;
	}
	inode->i_mtime = inode->i_atime = inode->i_ctime = ts;

	d_instantiate(dentry, inode);
out:
	unlock_super(sb);
	// inode is set whenever err is 0 here; the failing paths skip the flush.
	if (!err)
		err = fat_flush_inodes(sb, dir, inode);
	return err;
}

// Emptiness is checked before the entry is searched for, so a directory still in use by files
// stays untouched.
static int msdos_rmdir(inode *dir, dentry *dentry)
{
	super_block *sb = dir->i_sb;
	inode *inode = dentry->d_inode;
	fat_slot_info sinfo;
	int err;

	lock_super(sb);
	err = fat_dir_empty(inode);
	if (err)
		goto out;
	err = msdos_find(dir, dentry->d_name.name, (int)dentry->d_name.len, &sinfo);
	if (err)
		goto out;

	err = fat_remove_entries(dir, &sinfo);	/* releases sinfo.bh */
	if (err)
		goto out;
	// The parent loses the link held by the removed directory's "..".
	drop_nlink(dir);

	clear_nlink(inode);
	inode->i_ctime = current_fs_time(sb);
	inode->i_ctime.tv_nsec = 0;
	// After this the inode is no longer tied to a directory position that may be used again.
	fat_detach(inode);
out:
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, dir, inode);
	return err;
}

static int msdos_mkdir(inode *dir, dentry *dentry, int)
{
	super_block *sb = dir->i_sb;
	fat_slot_info sinfo;
	inode *inode;
	unsigned char msdos_name[MSDOS_NAME];
	timespec ts;
	int err, is_hid, cluster;

	lock_super(sb);

	err = msdos_format_name(dentry->d_name.name, (int)dentry->d_name.len, msdos_name, &MSDOS_SB(sb)->options);
	if (err)
		goto out;
	is_hid = (dentry->d_name.name[0] == '.') && (msdos_name[0] != '.');
	if (!fat_scan(dir, msdos_name, &sinfo)) {
		brelse(sinfo.bh);
		err = -EINVAL;
		goto out;
	}

	ts = current_fs_time(sb);
	ts.tv_nsec = 0;
	// The new directory's cluster is prepared before the entry that points to it, so the entry
	// never names an unprepared one. Until that entry exists, a failure must give the cluster
	// back.
	cluster = fat_alloc_new_dir(dir, &ts);
	if (cluster < 0) {
		err = cluster;
		goto out;
	}
	err = msdos_add_entry(dir, msdos_name, 1, is_hid, cluster, &ts, &sinfo);
	if (err)
		goto out_free;
	// For the ".." of the new directory.
	inc_nlink(dir);

	inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		// The entry already refers to the cluster, so this path must not go through out_free.
		goto out;
	}
	// One link for the name in the parent and one for the directory's own ".".
	inode->i_nlink = 2;
	inode->i_mtime = inode->i_atime = inode->i_ctime = ts;

	d_instantiate(dentry, inode);

	unlock_super(sb);
	return fat_flush_inodes(sb, dir, inode);

out_free:
	(void)fat_free_clusters(dir, cluster);
out:
	unlock_super(sb);
	return err;
}

static int msdos_unlink(inode *dir, dentry *dentry)
{
	inode *inode = dentry->d_inode;
	super_block *sb = inode->i_sb;
	fat_slot_info sinfo;
	int err;

	lock_super(sb);
	err = msdos_find(dir, dentry->d_name.name, (int)dentry->d_name.len, &sinfo);
	if (err)
		goto out;

	err = fat_remove_entries(dir, &sinfo);	/* releases sinfo.bh */
	if (err)
		goto out;
	clear_nlink(inode);
	inode->i_ctime = current_fs_time(sb);
	inode->i_ctime.tv_nsec = 0;
	fat_detach(inode);
out:
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, dir, inode);
	return err;
}

// Three cases: the target name is the source entry itself and just the hidden bit changes, an
// existing target is replaced, or a new entry is added. The last two end in fat_rename_move. The
// caller holds the superblock lock and passes converted names.
static int do_msdos_rename(inode *old_dir, unsigned char *old_name, dentry *old_dentry, inode *new_dir,
			   unsigned char *new_name, dentry *new_dentry, int is_hid)
{
	buffer_head *dotdot_bh;
	msdos_dir_entry *dotdot_de = nullptr;
	inode *old_inode, *new_inode;
	fat_slot_info old_sinfo, sinfo;
	timespec ts;
	loff_t dotdot_i_pos, new_i_pos;
	int err, old_attrs, is_dir, update_dotdot;

	// Nulled first, because the common exit hands all three to brelse whatever was reached.
	old_sinfo.bh = sinfo.bh = dotdot_bh = nullptr;
	old_inode = old_dentry->d_inode;
	new_inode = new_dentry->d_inode;

	err = fat_scan(old_dir, old_name, &old_sinfo);
	if (err) {
		// The VFS has a dentry for this name, so an entry missing on disk is reported as an I/O
		// error.
		err = -EIO;
		goto out;
	}

	is_dir = S_ISDIR(old_inode->i_mode);
	// Within one parent ".." stays right, and dotdot_bh remains null to say so.
	update_dotdot = (is_dir && old_dir != new_dir);
	if (update_dotdot) {
		if (fat_get_dotdot_entry(old_inode, &dotdot_bh, &dotdot_de, &dotdot_i_pos) < 0) {
			err = -EIO;
			goto out;
		}
	}

	old_attrs = MSDOS_I(old_inode)->i_attrs;
	err = fat_scan(new_dir, new_name, &sinfo);
	if (!err) {
		if (!new_inode) {
			// Only a change of the leading dot of one entry.
			if (sinfo.de != old_sinfo.de) {
				err = -EINVAL;
				goto out;
			}
			if (is_hid)
				MSDOS_I(old_inode)->i_attrs |= ATTR_HIDDEN;
			else
				MSDOS_I(old_inode)->i_attrs &= ~ATTR_HIDDEN;
			if (IS_DIRSYNC(old_dir)) {
				err = fat_sync_inode(old_inode);
				if (err) {
					// The inode could not be written, so memory goes back to the old attributes.
					MSDOS_I(old_inode)->i_attrs = old_attrs;
					goto out;
				}
			} else
				mark_inode_dirty(old_inode);

			old_dir->i_version++;
			old_dir->i_ctime = old_dir->i_mtime = current_fs_time(old_dir->i_sb);
			if (IS_DIRSYNC(old_dir))
				(void)fat_sync_inode(old_dir);
			else
				mark_inode_dirty(old_dir);
			goto out;
		}
	}

	ts = current_fs_time(old_inode->i_sb);
	ts.tv_nsec = 0;
	if (new_inode) {
		// A target inode whose entry was not found: err still holds the result of the scan.
		if (err)
			goto out;
		if (is_dir) {
			err = fat_dir_empty(new_inode);
			if (err)
				goto out;
		}
		// The replaced file's entry is reused for the moved one. Its position is saved before the
		// detach so that fat_rename_move can attach either inode there.
		new_i_pos = MSDOS_I(new_inode)->i_pos;
		fat_detach(new_inode);
	} else {
		// Cluster 0 is a placeholder; the moved inode writes its own start once it is attached to
		// this entry.
		err = msdos_add_entry(new_dir, new_name, is_dir, is_hid, 0, &ts, &sinfo);
		if (err)
			goto out;
		new_i_pos = sinfo.i_pos;
	}
	{
		// is_hid is 0 or 1 here, so the hidden bit is set or cleared to match the new name.
		fat_rename_args m = {old_dir, new_dir, old_inode, new_inode, &old_sinfo, &sinfo, dotdot_bh,
				     dotdot_de, new_i_pos, ts, is_hid, "do_msdos_rename"};
		err = fat_rename_move(&m);
	}
out:
	brelse(sinfo.bh);
	brelse(dotdot_bh);
	brelse(old_sinfo.bh);
	return err;
}

// Both names are converted before anything on disk changes, so an invalid target fails with the
// source intact.
static int msdos_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	super_block *sb = old_dir->i_sb;
	unsigned char old_msdos_name[MSDOS_NAME], new_msdos_name[MSDOS_NAME];
	int err, is_hid;

	lock_super(sb);

	err = msdos_format_name(old_dentry->d_name.name, (int)old_dentry->d_name.len, old_msdos_name,
				&MSDOS_SB(old_dir->i_sb)->options);
	if (err)
		goto out;
	err = msdos_format_name(new_dentry->d_name.name, (int)new_dentry->d_name.len, new_msdos_name,
				&MSDOS_SB(new_dir->i_sb)->options);
	if (err)
		goto out;

	is_hid = (new_dentry->d_name.name[0] == '.') && (new_msdos_name[0] != '.');

	err = do_msdos_rename(old_dir, old_msdos_name, old_dentry, new_dir, new_msdos_name, new_dentry, is_hid);
out:
	unlock_super(sb);
	if (!err)
		err = fat_flush_inodes(sb, old_dir, new_dir);
	return err;
}

constinit const inode_operations msdos_dir_inode_operations = {
	.create = msdos_create,
	.lookup = msdos_lookup,
	.unlink = msdos_unlink,
	.mkdir = msdos_mkdir,
	.rmdir = msdos_rmdir,
	.rename = msdos_rename,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

// The root dentry gets the name operations here, as it never passes through msdos_lookup.
static int msdos_fill_super(super_block *sb, void *data, int silent)
{
	int res = fat_fill_super(sb, data, silent, &msdos_dir_inode_operations, 0);
	if (res)
		return res;
	sb->s_flags |= MS_NOATIME;
	sb->s_root->d_op = &msdos_dentry_operations;
	return 0;
}

static int msdos_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, msdos_fill_super, mnt);
}

static fs_type msdos_fs_type = {
	.name = "msdos",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = msdos_get_sb,
	.kill_sb = kill_block_super,
};

extern "C" int init_msdos_fs(void) { return register_filesystem(&msdos_fs_type); }

module_init(init_msdos_fs);
