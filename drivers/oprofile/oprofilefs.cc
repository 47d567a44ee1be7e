// The profiler's file system: one shared instance holding the control
// files, and the services with which the profiler and its back ends make
// files that read and write numbers.
#include "drivers/oprofile/oprof.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#define OPROFILEFS_MAGIC 0x6f70726f

// Held while a number file stores its value and while alloc_event_buffer copies the buffer size
// and watershed.
DEFINE_SPINLOCK(oprofilefs_lock);

namespace {

// Enough for any number; a longer write is not a number.
constexpr size_t TMPBUFSIZE = 50;

inode *oprofilefs_get_inode(super_block *sb, int mode)
{
	inode *ino = new_inode(sb);
	if (ino) {
		ino->i_mode = (umode_t)mode;
		ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	}
	return ino;
}

const super_operations s_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

// Hands the variable behind a file from its inode to the open file, where the read and write
// handlers look for it.
int default_open(inode *ino, file *filp)
{
	if (ino->i_private)
		filp->private_data = ino->i_private;
	return 0;
}

ssize_t ulong_read_file(file *filp, char *buf, size_t count, loff_t *offset)
{
	unsigned long *val = (unsigned long *)filp->private_data;
	return oprofilefs_ulong_to_user(*val, buf, count, offset);
}

// The parser stores directly into the variable, and only after the whole input has been copied in;
// a failed or empty write leaves the old value.
ssize_t ulong_write_file(file *filp, const char *buf, size_t count, loff_t *offset)
{
	unsigned long *value = (unsigned long *)filp->private_data;
	if (*offset)
		return -EINVAL;
	int retval = oprofilefs_ulong_from_user(value, buf, count);
	if (retval)
		return retval;
	return (ssize_t)count;
}

const file_operations ulong_fops = {
	.read = ulong_read_file,
	.write = ulong_write_file,
	.open = default_open,
};

// Has no write handler, so the file stays read-only whatever its mode bits are.
const file_operations ulong_ro_fops = {
	.read = ulong_read_file,
	.open = default_open,
};

ssize_t atomic_read_file(file *filp, char *buf, size_t count, loff_t *offset)
{
	atomic_t *val = (atomic_t *)filp->private_data;
	return oprofilefs_ulong_to_user((unsigned long)atomic_read(val), buf, count, offset);
}

const file_operations atomic_ro_fops = {
	.read = atomic_read_file,
	.open = default_open,
};

// Returns the new dentry, or null with nothing left behind. The reference from d_alloc_name is
// kept on success: it pins the file in memory, as no disk copy exists to look it up from.
dentry *__oprofilefs_create_file(super_block *sb, dentry *root, const char *name, const file_operations *fops,
				 int perm)
{
	dentry *d = d_alloc_name(root, name);
	if (!d)
		return nullptr;
	inode *ino = oprofilefs_get_inode(sb, S_IFREG | perm);
	if (!ino) {
		// No inode was attached, so dropping the name is the whole clean-up.
		dput(d);
		return nullptr;
	}
	ino->i_fop = fops;
	d_add(d, ino);
	return d;
}

int oprofilefs_fill_super(super_block *sb, void *, int)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = OPROFILEFS_MAGIC;
	sb->s_op = &s_ops;
	sb->s_time_gran = 1;
	inode *root_inode = oprofilefs_get_inode(sb, S_IFDIR | 0755);
	if (!root_inode)
		return -ENOMEM;
	root_inode->i_op = &simple_dir_inode_operations;
	root_inode->i_fop = &simple_dir_operations;
	dentry *root_dentry = d_alloc_root(root_inode);
	if (!root_dentry) {
		// Without a root dentry nothing owns the inode yet, so it is released by hand.
		iput(root_inode);
		return -ENOMEM;
	}
	sb->s_root = root_dentry;
	oprofile_create_files(sb, root_dentry);
	return 0;
}

int oprofilefs_get_sb(fs_type *type, int flags, const char *, void *data, vfsmount *mnt)
{
	// All mounts share one superblock. The fill function runs when that is first created, and a
	// further mount shows the same files and current settings.
	return get_sb_single(type, flags, data, oprofilefs_fill_super, mnt);
}

// kill_litter_super drops the references that keep the dentries pinned when the superblock goes
// away.
fs_type oprofilefs_type = {
	.name = "oprofilefs",
	.fs_flags = 0,
	.get_sb = oprofilefs_get_sb,
	.kill_sb = kill_litter_super,
};

}  // namespace

extern "C" ssize_t oprofilefs_str_to_user(const char *str, char *buf, size_t count, loff_t *offset)
{
	return simple_read_from_buffer(buf, count, offset, str, strlen(str));
}

// Formats the number anew on every call and lets the offset pick the part to return. For 42 the
// text is 3 bytes with its newline: the first read gets 3, and the next, at offset 3, gets 0 for
// end of file.
extern "C" ssize_t oprofilefs_ulong_to_user(unsigned long val, char *buf, size_t count, loff_t *offset)
{
	char tmpbuf[TMPBUFSIZE];
	size_t maxlen = (size_t)snprintf(tmpbuf, TMPBUFSIZE, "%lu\n", val);
	// A 64-bit number needs at most 20 digits and a newline, well below the limit.
	if (maxlen > TMPBUFSIZE)
		maxlen = TMPBUFSIZE;
	return simple_read_from_buffer(buf, count, offset, tmpbuf, maxlen);
}

// Returns 0 or a negative error, not a byte count. Base 0 lets the prefix choose the notation:
// "0x10" gives 16, "010" gives 8 and "10" gives 10. Text without a leading number stores 0 and is
// no error.
extern "C" int oprofilefs_ulong_from_user(unsigned long *val, const char *buf, size_t count)
{
	char tmpbuf[TMPBUFSIZE];
	// Success without touching *val, so callers must have given it a value.
	if (!count)
		return 0;
	// At most 49 bytes are taken, so the last of the 50 zeroed bytes stays as the terminator
	// simple_strtoul needs.
	if (count > TMPBUFSIZE - 1)
		return -EINVAL;
	memset(tmpbuf, 0, TMPBUFSIZE);
	if (copy_from_user(tmpbuf, buf, count))
		return -EFAULT;
	unsigned long flags;
	// Taken only after the copy from user space, which may fault and sleep and so must not run
	// under a spinlock.
	spin_lock_irqsave(&oprofilefs_lock, flags);
	*val = simple_strtoul(tmpbuf, nullptr, 0);
	spin_unlock_irqrestore(&oprofilefs_lock, flags);
	return 0;
}

// The file keeps the pointer, not the value: *val must live as long as the file, and a read shows
// what it holds at that moment.
extern "C" int oprofilefs_create_ulong(super_block *sb, dentry *root, const char *name, unsigned long *val)
{
	dentry *d = __oprofilefs_create_file(sb, root, name, &ulong_fops, 0644);
	if (!d)
		return -EFAULT;
	d->d_inode->i_private = val;
	return 0;
}

extern "C" int oprofilefs_create_ro_ulong(super_block *sb, dentry *root, const char *name, unsigned long *val)
{
	dentry *d = __oprofilefs_create_file(sb, root, name, &ulong_ro_fops, 0444);
	if (!d)
		return -EFAULT;
	d->d_inode->i_private = val;
	return 0;
}

extern "C" int oprofilefs_create_ro_atomic(super_block *sb, dentry *root, const char *name, atomic_t *val)
{
	dentry *d = __oprofilefs_create_file(sb, root, name, &atomic_ro_fops, 0444);
	if (!d)
		return -EFAULT;
	d->d_inode->i_private = val;
	return 0;
}

// No i_private is set, so the handlers in fops must find their data themselves. Any failure is
// reported as -EFAULT, even lack of memory.
extern "C" int oprofilefs_create_file(super_block *sb, dentry *root, const char *name, const file_operations *fops)
{
	return __oprofilefs_create_file(sb, root, name, fops, 0644) ? 0 : -EFAULT;
}

extern "C" int oprofilefs_create_file_perm(super_block *sb, dentry *root, const char *name,
					   const file_operations *fops, int perm)
{
	return __oprofilefs_create_file(sb, root, name, fops, perm) ? 0 : -EFAULT;
}

// The result serves as the root argument for files inside the directory. Callers do not release
// it; null means that nothing was created.
extern "C" dentry *oprofilefs_mkdir(super_block *sb, dentry *root, const char *name)
{
	dentry *d = d_alloc_name(root, name);
	if (!d)
		return nullptr;
	inode *ino = oprofilefs_get_inode(sb, S_IFDIR | 0755);
	if (!ino) {
		dput(d);
		return nullptr;
	}
	ino->i_op = &simple_dir_inode_operations;
	ino->i_fop = &simple_dir_operations;
	d_add(d, ino);
	return d;
}

extern "C" int oprofilefs_register(void) { return register_filesystem(&oprofilefs_type); }

extern "C" void oprofilefs_unregister(void) { (void)unregister_filesystem(&oprofilefs_type); }
