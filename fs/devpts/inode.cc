// devpts: the slave nodes of the Unix98 pseudo-terminals, one numbered
// node per allocated index, in the initial instance or in private ones
// ("newinstance"), each with its own "ptmx".
#include "vorix/tty.h"
#include "vorix/tty_major.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fsnotify.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"

// Gives each instance its own super block, whose s_fs_info holds the index allocator, the mount
// options and the ptmx node. devpts_new_index takes an index, devpts_pty_new makes the node named
// after it, and devpts_get_tty leads from a node to its terminal; devpts_pty_kill and
// devpts_kill_index undo the first two. The inode passed in selects the instance. Indexes are
// guarded by allocated_ptys_lock, names by the i_mutex of the root directory.
#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define PTMX_MINOR 2

namespace {
// setuid and setgid record that an owner was given, so "uid=0" differs from no uid at all. Without
// them a new node takes the fsuid and fsgid of the task that creates it.
struct pts_mount_opts {
	int setuid;
	int setgid;
	uid_t uid;
	gid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int newinstance;
};

struct pts_fs_info {
	ida allocated_ptys;
	pts_mount_opts mount_opts;
	// Null until mknod_ptmx has made the node; then it is the mark that stops a second one.
	dentry *ptmx_dentry;
};

// Stays null when the registration or the internal mount fails; devpts_new_index then answers
// -EIO.
vfsmount *devpts_mnt;
DEFINE_MUTEX(allocated_ptys_lock);

pts_fs_info *DEVPTS_SB(super_block *sb) { return (pts_fs_info *)sb->s_fs_info; }

// An inode on a devpts super block names its instance; anything else (the
// system-wide /dev/ptmx) names the initial one.
super_block *pts_sb_from_inode(inode *ino)
{
	if (ino && ino->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		return ino->i_sb;
	return devpts_mnt->mnt_sb;
}

// Parses "uid=,gid=,mode=,ptmxmode=,newinstance"; defaults first.
int parse_mount_options(char *data, bool remount, pts_mount_opts *opts)
{
	// A remount starts from the defaults too, so an option left out of it falls back to its
	// default. Only newinstance keeps its old value, since an instance cannot change its kind.
	opts->setuid = opts->setgid = 0;
	opts->uid = opts->gid = 0;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	if (!remount)
		opts->newinstance = 0;
	char *p = data;
	while (p && *p) {
		char *item = p;
		char *comma = strchr(p, ',');
		// Cuts the caller's string in place. Empty items, as in "uid=5,,mode=620", are skipped.
		if (comma)
			*comma = 0;
		p = comma ? comma + 1 : nullptr;
		if (!*item)
			continue;
		char *end;
		if (!strncmp(item, "uid=", 4) || !strncmp(item, "gid=", 4)) {
			long v = simple_strtol(item + 4, &end, 10);
			// Refuses an item without digits, one with trailing text, and a value that does not
			// fit an int.
			if (end == item + 4 || *end || v < INT_MIN || v > INT_MAX)
				return -EINVAL;
			if (item[0] == 'u') {
				opts->uid = (uid_t)v;
				opts->setuid = 1;
			} else {
				opts->gid = (gid_t)v;
				opts->setgid = 1;
			}
		} else if (!strncmp(item, "mode=", 5) || !strncmp(item, "ptmxmode=", 9)) {
			char *num = item[0] == 'm' ? item + 5 : item + 9;
			// Octal: "620" gives 0620, "100620" is masked by S_IALLUGO to 0620, and "68" fails
			// because parsing stops at the 8.
			unsigned long v = simple_strtoul(num, &end, 8);
			if (end == num || *end)
				return -EINVAL;
			if (item[0] == 'm')
				opts->mode = (umode_t)(v & S_IALLUGO);
			else
				opts->ptmxmode = (umode_t)(v & S_IALLUGO);
		} else if (!strcmp(item, "newinstance")) {
			if (!remount)
				opts->newinstance = 1;
		} else {
			printk(KERN_ERR "devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

int mknod_ptmx(super_block *sb)
{
	dentry *root = sb->s_root;
	pts_fs_info *fsi = DEVPTS_SB(sb);
	pts_mount_opts *opts = &fsi->mount_opts;
	mutex_guard g(&root->d_inode->i_mutex);
	// A repeated mount of the initial instance finds the node of the first one and keeps it.
	if (fsi->ptmx_dentry)
		return 0;
	dentry *d = d_alloc_name(root, "ptmx");
	if (!d) {
		printk(KERN_NOTICE "Unable to alloc dentry for ptmx node\n");
		return -ENOMEM;
	}
	inode *ino = new_inode(sb);
	if (!ino) {
		printk(KERN_ERR "Unable to alloc inode for ptmx node\n");
		dput(d);
		return -ENOMEM;
	}
	ino->i_ino = 2;
	ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
	init_special_inode(ino, S_IFCHR | opts->ptmxmode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	d_add(d, ino);
	fsi->ptmx_dentry = d;
	return 0;
}

void update_ptmx_mode(pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry) {
		inode *ino = fsi->ptmx_dentry->d_inode;
		ino->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
	}
}

int devpts_remount(super_block *sb, int *, char *data)
{
	pts_fs_info *fsi = DEVPTS_SB(sb);
	int err = parse_mount_options(data, true, &fsi->mount_opts);
	// Parsing resets ptmxmode before it reads any item, so the inode is refreshed even after an
	// error to stay in step with the options.
	update_ptmx_mode(fsi);
	return err;
}

int devpts_show_options(seq_file *seq, vfsmount *vfs)
{
	pts_mount_opts *opts = &DEVPTS_SB(vfs->mnt_sb)->mount_opts;
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", opts->uid);
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", opts->gid);
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	return 0;
}

const super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

int devpts_fill_super(super_block *s, void *, int)
{
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;
	pts_fs_info *fsi = (pts_fs_info *)kzalloc(sizeof(pts_fs_info), GFP_KERNEL);
	if (!fsi)
		goto fail;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	// From here the super block owns fsi. A later failure returns with it attached, and
	// devpts_get_sb's deactivate_locked_super leads to devpts_kill_sb, which frees it.
	s->s_fs_info = fsi;
	{
		inode *ino = new_inode(s);
		if (!ino)
			goto fail;
		ino->i_ino = 1;
		ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(s);
		ino->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
		ino->i_op = &simple_dir_inode_operations;
		ino->i_fop = &simple_dir_operations;
		ino->i_nlink = 2;
		s->s_root = d_alloc_root(ino);
		if (s->s_root)
			return 0;
		printk(KERN_ERR "devpts: get root dentry failed\n");
		iput(ino);
	}
fail:
	return -ENOMEM;
}

// During the internal mount devpts_mnt is still null, so nothing matches and sget makes a new
// super block: the initial instance. Later mounts without "newinstance" match that one.
int compare_init_pts_sb(super_block *s, void *) { return devpts_mnt ? s == devpts_mnt->mnt_sb : 0; }

int devpts_get_sb(fs_type *fs_type, int flags, const char *, void *data, vfsmount *mnt)
{
	pts_mount_opts opts;
	int error = parse_mount_options((char *)data, false, &opts);
	if (error)
		return error;
	super_block *s;
	if (opts.newinstance)
		s = sget(fs_type, nullptr, set_anon_super, nullptr);
	else
		s = sget(fs_type, compare_init_pts_sb, set_anon_super, nullptr);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	// A missing root marks a super block fresh from sget. An existing one is not filled again but
	// still takes the new options below.
	if (!s->s_root) {
		s->s_flags = (unsigned long)flags;
		error = devpts_fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return error;
		}
		s->s_flags |= MS_ACTIVE;
	}
	DEVPTS_SB(s)->mount_opts = opts;
	error = mknod_ptmx(s);
	if (error) {
		deactivate_locked_super(s);
		return error;
	}
	// Needed when mknod_ptmx found an existing node, which still has the mode of the earlier
	// options.
	update_ptmx_mode(DEVPTS_SB(s));
	simple_set_mnt(mnt, s);
	return 0;
}

void devpts_kill_sb(super_block *sb)
{
	pts_fs_info *fsi = DEVPTS_SB(sb);
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	kill_litter_super(sb);
}

fs_type devpts_fs_type = {
	.name = "devpts",
	.get_sb = devpts_get_sb,
	.kill_sb = devpts_kill_sb,
};

int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	devpts_mnt = kern_mount_data(&devpts_fs_type, nullptr);
	if (IS_ERR(devpts_mnt)) {
		err = (int)PTR_ERR(devpts_mnt);
		devpts_mnt = nullptr;
		(void)unregister_filesystem(&devpts_fs_type);
	}
	return err;
}
module_init(init_devpts_fs);
} // namespace

extern "C" {

int devpts_new_index(inode *ptmx_inode)
{
	if (!devpts_mnt)
		return -EIO;
	pts_fs_info *fsi = DEVPTS_SB(pts_sb_from_inode(ptmx_inode));
	for (;;) {
		if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
			return -ENOMEM;
		mutex_guard g(&allocated_ptys_lock);
		int index;
		int err = ida_get_new(&fsi->allocated_ptys, &index);
		// Another allocation used up the preallocation: top it up unlocked.
		if (err == -EAGAIN)
			continue;
		if (err)
			return -EIO;
		// With a pty_limit of 10, indexes 0 to 9 are handed out; 10 goes straight back to the
		// allocator so that it is not left marked as used.
		if (index >= pty_limit) {
			ida_remove(&fsi->allocated_ptys, index);
			return -EIO;
		}
		return index;
	}
}

// To be called after devpts_pty_kill: a freed index can be handed out at once, and the new node
// would then share its name with the old one.
void devpts_kill_index(inode *ptmx_inode, int idx)
{
	if (!devpts_mnt)
		return;
	pts_fs_info *fsi = DEVPTS_SB(pts_sb_from_inode(ptmx_inode));
	mutex_lock(&allocated_ptys_lock);
	ida_remove(&fsi->allocated_ptys, idx);
	mutex_unlock(&allocated_ptys_lock);
}

int devpts_pty_new(inode *ptmx_inode, tty_struct *tty)
{
	int number = tty->index;
	tty_driver *driver = tty->driver;
	BUG_ON(driver->type != TTY_DRIVER_TYPE_PTY || driver->subtype != PTY_TYPE_SLAVE);
	super_block *sb = pts_sb_from_inode(ptmx_inode);
	pts_fs_info *fsi = DEVPTS_SB(sb);
	pts_mount_opts *opts = &fsi->mount_opts;
	// With major 136 and minor_start 0, index 5 gives device 136:5.
	dev_t device = MKDEV(driver->major, driver->minor_start) + number;

	inode *ino = new_inode(sb);
	if (!ino)
		return -ENOMEM;
	// The root is inode 1 and ptmx inode 2, so index 0 becomes inode 3.
	ino->i_ino = (unsigned long)number + 3;
	ino->i_uid = opts->setuid ? opts->uid : current_fsuid();
	ino->i_gid = opts->setgid ? opts->gid : current_fsgid();
	ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
	init_special_inode(ino, S_IFCHR | opts->mode, device);
	ino->i_private = tty;

	// Fits the longest int: "-2147483648" is 11 characters, plus the terminator.
	char s[12];
	sprintf(s, "%d", number);
	dentry *root = sb->s_root;
	mutex_guard g(&root->d_inode->i_mutex);
	dentry *d = d_alloc_name(root, s);
	if (!d) {
		iput(ino);
		return -ENOMEM;
	}
	// Only a node that exists is named: the master's close kills what
	// this points at, and a failure here has put the inode already.
	tty->driver_data = ino;
	d_add(d, ino);
	fsnotify_create(root->d_inode, d);
	return 0;
}

// Returns the terminal without taking a reference on it, and null for an inode of another file
// system.
tty_struct *devpts_get_tty(inode *pts_inode, int)
{
	BUG_ON(pts_inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	if (pts_inode->i_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	// A deleted node no longer reaches its terminal.
	if (!pts_inode->i_nlink)
		return nullptr;
	return (tty_struct *)pts_inode->i_private;
}

void devpts_pty_kill(tty_struct *tty)
{
	inode *ino = (inode *)tty->driver_data;
	// Null means that devpts_pty_new did not get as far as naming a node, so there is nothing to
	// remove.
	if (!ino)
		return;
	BUG_ON(ino->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	super_block *sb = ino->i_sb;
	dentry *root = sb->s_root;
	char s[12];
	sprintf(s, "%d", tty->index);
	mutex_lock(&root->d_inode->i_mutex);
	dentry *d = lookup_one_len(s, root, (int)strlen(s));
	if (!IS_ERR(d)) {
		// The name alone is not enough: the node goes only if it still leads to this terminal's
		// inode. Dropping the link is what makes devpts_get_tty refuse files opened earlier.
		if (d->d_inode == ino) {
			drop_nlink(ino);
			d_delete(d);
			dput(d);	/* the reference creation took */
		}
		// The lookup's own reference, dropped whether or not the node matched.
		dput(d);
	}
	mutex_unlock(&root->d_inode->i_mutex);
}

} // extern "C"
