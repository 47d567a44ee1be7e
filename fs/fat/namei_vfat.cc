// The "vfat" name space: long names in UTF-16 slots before an 8.3 alias.
#include "fs/fat/fat.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/time.h"

// Connects the vfat filesystem type to the VFS and implements its directory operations on long
// names. New names go through vfat_add_entry and vfat_build_slots, which lay out the UTF-16 slots
// and the 8.3 entry in memory before fat_add_entries stores them together; existing ones are found
// by vfat_find. Trailing dots are stripped in hashing, comparing, searching and adding alike.
// Negative dentries carry the directory's i_version in d_time, so operations that add a name must
// raise that version. Directory operations run under the superblock lock.
extern "C" int get_sb_bdev(fs_type *fs_type, int flags, const char *dev_name, void *data,
			   int (*fill_super)(super_block *, void *, int), vfsmount *mnt);
extern "C" void kill_block_super(super_block *sb);

// A negative dentry stays while its directory has not changed since.
static int vfat_revalidate_shortname(dentry *dentry)
{
	int ret = 1;
	spin_lock(&dentry->d_lock);
	// d_time is the directory's version when the name was found missing. A later addition raises
	// the version, and the name, or an alias equal to it, is searched for again.
	if (dentry->d_time != dentry->d_parent->d_inode->i_version)
		ret = 0;
	spin_unlock(&dentry->d_lock);
	return ret;
}

static int vfat_revalidate(dentry *dentry, nameidata *)
{
	if (dentry->d_inode)
		return 1;
	return vfat_revalidate_shortname(dentry);
}

// As vfat_revalidate, but also drops a negative dentry when a name is about to be made. "readme"
// may have been looked up before "README" is created, and reusing that dentry would store the old
// spelling.
static int vfat_revalidate_ci(dentry *dentry, nameidata *nd)
{
	if (dentry->d_inode)
		return 1;
	// Without an intent (the NFS server) the name cannot be trusted.
	if (!nd)
		return 0;
	// A create or rename target takes exactly the name typed.
	if (!(nd->flags & (LOOKUP_CONTINUE | LOOKUP_PARENT))) {
		if (nd->flags & (LOOKUP_CREATE | LOOKUP_RENAME_TARGET))
			return 0;
	}
	return vfat_revalidate_shortname(dentry);
}

// "foo" and "foo." are one name to vfat_cmp, so they must hash alike.
static int vfat_hash(dentry *, qstr *qstr)
{
	qstr->hash = full_name_hash(qstr->name, vfat_striptail_len(qstr->len, qstr->name));
	return 0;
}

// Folds to lower case byte by byte, matching the comparison in vfat_cmpi. If the two disagreed, a
// cached name would be missed under another case.
static int vfat_hashi(dentry *dentry, qstr *qstr)
{
	nls_table *t = MSDOS_SB(dentry->d_inode->i_sb)->nls_io;
	const unsigned char *name = qstr->name;
	unsigned int len = vfat_striptail_len(qstr->len, qstr->name);
	unsigned long hash = 0;
	while (len--)
		hash = partial_name_hash(nls_tolower(t, *name++), hash);
	qstr->hash = end_name_hash(hash);
	return 0;
}

// Returns 0 for equal names and 1 otherwise, ignoring case and trailing dots.
static int vfat_cmpi(dentry *dentry, qstr *a, qstr *b)
{
	nls_table *t = MSDOS_SB(dentry->d_inode->i_sb)->nls_io;
	unsigned int alen = vfat_striptail_len(a->len, a->name);
	unsigned int blen = vfat_striptail_len(b->len, b->name);
	if (alen == blen) {
		if (nls_strnicmp(t, a->name, b->name, alen) == 0)
			return 0;
	}
	return 1;
}

static int vfat_cmp(dentry *, qstr *a, qstr *b)
{
	unsigned int alen = vfat_striptail_len(a->len, a->name);
	unsigned int blen = vfat_striptail_len(b->len, b->name);
	if (alen == blen) {
		if (strncmp((const char *)a->name, (const char *)b->name, alen) == 0)
			return 0;
	}
	return 1;
}

static constinit const dentry_operations vfat_ci_dentry_ops = {
	.d_revalidate = vfat_revalidate_ci,
	.d_hash = vfat_hashi,
	.d_compare = vfat_cmpi,
};

static constinit const dentry_operations vfat_dentry_ops = {
	.d_revalidate = vfat_revalidate,
	.d_hash = vfat_hash,
	.d_compare = vfat_cmp,
};

// The exists callback for vfat_create_shortname: 0 means taken. Just the answer is wanted, so the
// buffer is released at once. Any scan failure counts as free.
static int vfat_find_form(void *dir, const unsigned char *name)
{
	fat_slot_info sinfo;
	int err = fat_scan((inode *)dir, name, &sinfo);
	if (err)
		return -ENOENT;
	brelse(sinfo.bh);
	return 0;
}

static int vfat_build_slots(inode *dir, const unsigned char *name, int len, int is_dir, int cluster, timespec *ts,
			    msdos_dir_slot *slots, int *nr_slots)
{
	msdos_sb_info *sbi = MSDOS_SB(dir->i_sb);
	fat_mount_options *opts = &sbi->options;
	msdos_dir_slot *ps;
	msdos_dir_entry *de;
	unsigned char cksum, lcase;
	unsigned char msdos_name[MSDOS_NAME];
	wchar16_t *uname;
	u16 time, date;
	u8 time_cs;
	int err, ulen, usize, i;
	loff_t offset;

	*nr_slots = 0;

	uname = (wchar16_t *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!uname)
		return -ENOMEM;

	err = xlate_to_uni(name, len, (unsigned char *)uname, &ulen, &usize, opts->unicode_xlate, opts->utf8,
			   sbi->nls_io);
	if (err)
		goto out_free;

	err = vfat_is_used_badchars(uname, ulen);
	if (err)
		goto out_free;

	err = vfat_create_shortname(sbi->nls_disk, uname, ulen, msdos_name, &lcase, opts->shortname, opts->numtail,
				    jiffies, vfat_find_form, dir);
	if (err < 0)
		goto out_free;
	else if (err == 1) {
		// The alias says it all, so the 8.3 entry goes in the first slot. err is cleared because 1
		// is not a failure.
		de = (msdos_dir_entry *)slots;
		err = 0;
		goto shortname;
	}

	// The long name: slots stored last-first, each 13 units.
	cksum = fat_checksum(msdos_name);

	*nr_slots = usize / 13;
	// "longfilename.txt" has 16 units, padded to 26, so two slots: id 2 comes first with units 13
	// to 25, then id 1 with units 0 to 12. The 5, 6 and 2 units copied below make up the 13.
	for (ps = slots, i = *nr_slots; i > 0; i--, ps++) {
		ps->id = (u8)i;
		ps->attr = ATTR_EXT;
		ps->reserved = 0;
		ps->alias_checksum = cksum;
		ps->start = 0;
		offset = (i - 1) * 13;
		fatwchar_to16(ps->name0_4, uname + offset, 5);
		fatwchar_to16(ps->name5_10, uname + offset + 5, 6);
		fatwchar_to16(ps->name11_12, uname + offset + 11, 2);
	}
	// Marks the slot stored first, which holds the end of the name; in the example its id becomes
	// 0x42.
	slots[0].id |= 0x40;
	// ps has moved past the last long slot, so the 8.3 entry follows directly.
	de = (msdos_dir_entry *)ps;

shortname:
	(*nr_slots)++;
	memcpy(de->name, msdos_name, MSDOS_NAME);
	de->attr = is_dir ? ATTR_DIR : ATTR_ARCH;
	de->lcase = lcase;
	fat_time_unix2fat(sbi, ts, &time, &date, &time_cs);
	de->time = de->ctime = time;
	de->date = de->cdate = de->adate = date;
	// Keeps the part of the creation time that the two-second DOS format cannot hold.
	de->ctime_cs = time_cs;
	de->start = (u16)cluster;
	de->starthi = (u16)(cluster >> 16);
	de->size = 0;
out_free:
	kfree(uname);
	return err;
}

// On success the caller owns the buffer in sinfo and should raise the directory's i_version, which
// this method leaves alone. The slots are only a staging copy and are freed on both outcomes.
static int vfat_add_entry(inode *dir, qstr *qname, int is_dir, int cluster, timespec *ts, fat_slot_info *sinfo)
{
	msdos_dir_slot *slots;
	unsigned int len;
	int err, nr_slots;

	len = vfat_striptail_len(qname->len, qname->name);
	// A name made up of dots alone has nothing left to store.
	if (len == 0)
		return -ENOENT;

	slots = (msdos_dir_slot *)kmalloc(sizeof(*slots) * MSDOS_SLOTS, GFP_NOFS);
	if (slots == nullptr)
		return -ENOMEM;

	err = vfat_build_slots(dir, qname->name, (int)len, is_dir, cluster, ts, slots, &nr_slots);
	if (err)
		goto cleanup;

	err = fat_add_entries(dir, slots, nr_slots, sinfo);
	if (err)
		goto cleanup;

	// The directory's times change with the entries.
	dir->i_ctime = dir->i_mtime = dir->i_atime = *ts;
	if (IS_DIRSYNC(dir))
		(void)fat_sync_inode(dir);
	else
		mark_inode_dirty(dir);
cleanup:
	kfree(slots);
	return err;
}

// On success sinfo holds a buffer reference for the caller. Both the long name and the alias can
// lead here to the same file, which vfat_lookup has to allow for.
static int vfat_find(inode *dir, qstr *qname, fat_slot_info *sinfo)
{
	unsigned int len = vfat_striptail_len(qname->len, qname->name);
	if (len == 0)
		return -ENOENT;
	return fat_search_long(dir, qname->name, (int)len, sinfo);
}

// A missing name becomes a negative dentry stamped with the directory's version. A found one may
// already have a dentry under its other name, long or 8.3, which is then reused so that the inode
// does not get a second one.
static dentry *vfat_lookup(inode *dir, dentry *dentry, nameidata *)
{
	super_block *sb = dir->i_sb;
	fat_slot_info sinfo;
	inode *inode;
	struct dentry *alias;
	bool connected;
	int err;

	lock_super(sb);

	err = vfat_find(dir, &dentry->d_name, &sinfo);
	if (err) {
		if (err == -ENOENT) {
			inode = nullptr;
			goto out;
		}
		goto error;
	}

	inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto error;
	}

	// The file was reached before under its other name.
	alias = d_find_alias(inode);
	connected = false;
	if (alias) {
		spin_lock(&alias->d_lock);
		// A disconnected alias has no known place in the tree yet; d_splice_alias below can deal
		// with it.
		connected = !(alias->d_flags & DCACHE_DISCONNECTED);
		spin_unlock(&alias->d_lock);
	}
	if (alias && connected) {
		unlock_super(sb);
		// The existing dentry takes over the name just used. A directory keeps its old name, as
		// other dentries may hang below it.
		if (!S_ISDIR(inode->i_mode))
			d_move(alias, dentry);
		// The alias holds its own inode reference, so the one from fat_build_inode goes. The
		// reference from d_find_alias passes to the caller.
		iput(inode);
		return alias;
	} else if (alias)
		dput(alias);

out:
	unlock_super(sb);
	// The root's operations were chosen at mount time, so copying them gives the whole tree one
	// case rule.
	dentry->d_op = sb->s_root->d_op;
	dentry->d_time = dentry->d_parent->d_inode->i_version;
	dentry = d_splice_alias(inode, dentry);
	if (dentry) {
		// The dentry that came back may be a different one and needs the same setup.
		dentry->d_op = sb->s_root->d_op;
		dentry->d_time = dentry->d_parent->d_inode->i_version;
	}
	return dentry;

error:
	unlock_super(sb);
	return (struct dentry *)ERR_PTR(err);
}

// The entry is made with cluster 0, as an empty file owns none. If building the inode fails, the
// entry stays on disk and the error is returned.
static int vfat_create(inode *dir, dentry *dentry, int, nameidata *)
{
	super_block *sb = dir->i_sb;
	inode *inode;
	fat_slot_info sinfo;
	timespec ts;
	int err;

	lock_super(sb);

	ts = current_fs_time(sb);
	ts.tv_nsec = 0;
	err = vfat_add_entry(dir, &dentry->d_name, 0, 0, &ts, &sinfo);
	if (err)
		goto out;
	// Makes negative dentries in this directory stale. The new dentry is stamped after this, so it
	// carries the raised version.
	dir->i_version++;

	inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out;
	}
	inode->i_version++;
	inode->i_mtime = inode->i_atime = inode->i_ctime = ts;

	dentry->d_time = dentry->d_parent->d_inode->i_version;
	d_instantiate(dentry, inode);
out:
	unlock_super(sb);
	return err;
}

// The directory must be empty before its entry is looked up and removed; a failure up to the
// removal leaves link counts and inode as they were.
static int vfat_rmdir(inode *dir, dentry *dentry)
{
	inode *inode = dentry->d_inode;
	super_block *sb = dir->i_sb;
	fat_slot_info sinfo;
	int err;

	lock_super(sb);

	err = fat_dir_empty(inode);
	if (err)
		goto out;
	err = vfat_find(dir, &dentry->d_name, &sinfo);
	if (err)
		goto out;

	err = fat_remove_entries(dir, &sinfo);	/* releases sinfo.bh */
	if (err)
		goto out;
	// Drops the link that the removed directory's ".." held on its parent.
	drop_nlink(dir);

	clear_nlink(inode);
	inode->i_mtime = inode->i_atime = current_fs_time(sb);
	inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = 0;
	fat_detach(inode);
out:
	unlock_super(sb);
	return err;
}

// The inode is detached from its slot but lives on until its last user lets go, so an open file
// remains usable.
static int vfat_unlink(inode *dir, dentry *dentry)
{
	inode *inode = dentry->d_inode;
	super_block *sb = dir->i_sb;
	fat_slot_info sinfo;
	int err;

	lock_super(sb);

	err = vfat_find(dir, &dentry->d_name, &sinfo);
	if (err)
		goto out;

	err = fat_remove_entries(dir, &sinfo);	/* releases sinfo.bh */
	if (err)
		goto out;
	clear_nlink(inode);
	inode->i_mtime = inode->i_atime = current_fs_time(sb);
	inode->i_mtime.tv_nsec = inode->i_atime.tv_nsec = 0;
	fat_detach(inode);
out:
	unlock_super(sb);
	return err;
}

static int vfat_mkdir(inode *dir, dentry *dentry, int)
{
	super_block *sb = dir->i_sb;
	inode *inode;
	fat_slot_info sinfo;
	timespec ts;
	int err, cluster;

	lock_super(sb);

	ts = current_fs_time(sb);
	ts.tv_nsec = 0;
	// Allocated before the name is checked, so an invalid or existing name fails in vfat_add_entry
	// and the cluster is returned through out_free.
	cluster = fat_alloc_new_dir(dir, &ts);
	if (cluster < 0) {
		err = cluster;
		goto out;
	}
	err = vfat_add_entry(dir, &dentry->d_name, 1, cluster, &ts, &sinfo);
	if (err)
		goto out_free;
	dir->i_version++;
	inc_nlink(dir);

	inode = fat_build_inode(sb, sinfo.de, sinfo.i_pos);
	brelse(sinfo.bh);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		// The entry is in the directory: its cluster must stay.
		goto out;
	}
	inode->i_version++;
	// The name in the parent and the directory's own ".".
	inode->i_nlink = 2;
	inode->i_mtime = inode->i_atime = inode->i_ctime = ts;

	dentry->d_time = dentry->d_parent->d_inode->i_version;
	d_instantiate(dentry, inode);

	unlock_super(sb);
	return 0;

out_free:
	(void)fat_free_clusters(dir, cluster);
out:
	unlock_super(sb);
	return err;
}

// Settles the target, either taking over an existing entry or adding slots for a new name, and
// leaves the switch and its undoing to fat_rename_move. The superblock lock is held throughout.
static int vfat_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	buffer_head *dotdot_bh;
	msdos_dir_entry *dotdot_de = nullptr;
	inode *old_inode, *new_inode;
	fat_slot_info old_sinfo, sinfo;
	timespec ts;
	loff_t dotdot_i_pos, new_i_pos;
	int err, is_dir, update_dotdot;
	super_block *sb = old_dir->i_sb;

	// Nulled so that the exit can hand them to brelse from any point.
	old_sinfo.bh = sinfo.bh = dotdot_bh = nullptr;
	old_inode = old_dentry->d_inode;
	new_inode = new_dentry->d_inode;
	lock_super(sb);
	err = vfat_find(old_dir, &old_dentry->d_name, &old_sinfo);
	if (err)
		goto out;

	is_dir = S_ISDIR(old_inode->i_mode);
	// ".." needs rewriting when a directory gets a new parent; otherwise dotdot_bh stays null and
	// fat_rename_move skips that step.
	update_dotdot = (is_dir && old_dir != new_dir);
	if (update_dotdot) {
		if (fat_get_dotdot_entry(old_inode, &dotdot_bh, &dotdot_de, &dotdot_i_pos) < 0) {
			err = -EIO;
			goto out;
		}
	}

	ts = current_fs_time(sb);
	ts.tv_nsec = 0;
	if (new_inode) {
		if (is_dir) {
			// A directory may replace only an empty one, and this must be known before the target
			// is detached.
			err = fat_dir_empty(new_inode);
			if (err)
				goto out;
		}
		// The target's slots and spelling are kept and will describe the moved file. sinfo stays
		// unfilled, which is fine because fat_rename_move reads it only when there is no
		// new_inode.
		new_i_pos = MSDOS_I(new_inode)->i_pos;
		fat_detach(new_inode);
	} else {
		// The new entry starts with cluster 0 until the moved inode is written to it.
		err = vfat_add_entry(new_dir, &new_dentry->d_name, is_dir, 0, &ts, &sinfo);
		if (err)
			goto out;
		new_i_pos = sinfo.i_pos;
	}
	{
		// Hidden is -1, which leaves the attribute alone: a leading dot is an ordinary character
		// in a long name.
		fat_rename_args m = {old_dir, new_dir, old_inode, new_inode, &old_sinfo, &sinfo, dotdot_bh,
				     dotdot_de, new_i_pos, ts, -1, "vfat_rename"};
		err = fat_rename_move(&m);
	}
out:
	brelse(sinfo.bh);
	brelse(dotdot_bh);
	brelse(old_sinfo.bh);
	unlock_super(sb);
	return err;
}

constinit const inode_operations vfat_dir_inode_operations = {
	.create = vfat_create,
	.lookup = vfat_lookup,
	.unlink = vfat_unlink,
	.mkdir = vfat_mkdir,
	.rmdir = vfat_rmdir,
	.rename = vfat_rename,
	.setattr = fat_setattr,
	.getattr = fat_getattr,
};

static int vfat_fill_super(super_block *sb, void *data, int silent)
{
	int res = fat_fill_super(sb, data, silent, &vfat_dir_inode_operations, 1);
	if (res)
		return res;
	// check=strict makes cached names match by exact case; other settings ignore case. vfat_lookup
	// copies this choice from the root to the dentries below.
	if (MSDOS_SB(sb)->options.name_check != 's')
		sb->s_root->d_op = &vfat_ci_dentry_ops;
	else
		sb->s_root->d_op = &vfat_dentry_ops;
	return 0;
}

static int vfat_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_bdev(fs_type, flags, dev_name, data, vfat_fill_super, mnt);
}

static fs_type vfat_fs_type = {
	.name = "vfat",
	.fs_flags = FS_REQUIRES_DEV,
	.get_sb = vfat_get_sb,
	.kill_sb = kill_block_super,
};

extern "C" int init_vfat_fs(void) { return register_filesystem(&vfat_fs_type); }

module_init(init_vfat_fs);
