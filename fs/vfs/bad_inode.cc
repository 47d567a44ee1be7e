// Bad inodes: what an inode becomes when its file system cannot read it.
// Every operation fails with -EIO (poll reports an error) so that users
// holding it see a clear failure instead of stale data.
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/fs.h"

// Supplies two operation tables full of failing stubs and the functions that switch an inode over
// to them. make_bad_inode installs both tables, is_bad_inode recognises the inode by its i_op
// pointer, and iget_failed does the whole sequence for an inode whose set-up failed. The stubs
// ignore their arguments and touch no state, so they work on a half-initialised inode.
#define POLLERR 0x0008

static loff_t bad_file_llseek(file *, loff_t, int) { return -EIO; }
static ssize_t bad_file_read(file *, char *, size_t, loff_t *) { return -EIO; }
static ssize_t bad_file_write(file *, const char *, size_t, loff_t *) { return -EIO; }
static ssize_t bad_file_aio_read(kiocb *, const iovec *, unsigned long, loff_t) { return -EIO; }
static ssize_t bad_file_aio_write(kiocb *, const iovec *, unsigned long, loff_t) { return -EIO; }
static int bad_file_readdir(file *, void *, filldir_t) { return -EIO; }
// The return value is an event mask, not an error code, so failure is reported as POLLERR; a
// negative number would read as a set of unrelated events.
static unsigned int bad_file_poll(file *, poll_table_struct *) { return POLLERR; }
static int bad_file_ioctl(inode *, file *, unsigned int, unsigned long) { return -EIO; }
static long bad_file_unlocked_ioctl(file *, unsigned, unsigned long) { return -EIO; }
static long bad_file_compat_ioctl(file *, unsigned int, unsigned long) { return -EIO; }
static int bad_file_mmap(file *, vm_area_struct *) { return -EIO; }
// Opening fails as well, so no new file can be opened on a bad inode through this table.
static int bad_file_open(inode *, file *) { return -EIO; }
static int bad_file_flush(file *, void *) { return -EIO; }
static int bad_file_release(inode *, file *) { return -EIO; }
static int bad_file_fsync(file *, dentry *, int) { return -EIO; }
static int bad_file_aio_fsync(kiocb *, int) { return -EIO; }
static int bad_file_fasync(int, file *, int) { return -EIO; }
static int bad_file_lock(file *, int, file_lock *) { return -EIO; }
static ssize_t bad_file_sendpage(file *, page *, int, size_t, loff_t *, int) { return -EIO; }
// The result is an address, so the error travels as a very large unsigned value at the top of the
// range, where callers recognise error codes.
static unsigned long bad_file_get_unmapped_area(file *, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return -EIO;
}
static int bad_file_check_flags(int) { return -EIO; }
static int bad_file_flock(file *, int, file_lock *) { return -EIO; }
static ssize_t bad_file_splice_write(pipe_inode_info *, file *, loff_t *, size_t, unsigned int) { return -EIO; }
static ssize_t bad_file_splice_read(file *, loff_t *, pipe_inode_info *, size_t, unsigned int) { return -EIO; }

static int bad_inode_create(inode *, dentry *, int, nameidata *) { return -EIO; }
// Lookup returns a pointer, and null would mean "no error", so the code is wrapped with ERR_PTR.
static dentry *bad_inode_lookup(inode *, dentry *, nameidata *) { return ERR_PTR(-EIO); }
static int bad_inode_link(dentry *, inode *, dentry *) { return -EIO; }
static int bad_inode_unlink(inode *, dentry *) { return -EIO; }
static int bad_inode_symlink(inode *, dentry *, const char *) { return -EIO; }
static int bad_inode_mkdir(inode *, dentry *, int) { return -EIO; }
static int bad_inode_rmdir(inode *, dentry *) { return -EIO; }
static int bad_inode_mknod(inode *, dentry *, int, dev_t) { return -EIO; }
static int bad_inode_rename(inode *, dentry *, inode *, dentry *) { return -EIO; }
static int bad_inode_readlink(dentry *, char *, int) { return -EIO; }
// Since the permission check itself fails, callers that ask first are turned away before they
// reach another operation.
static int bad_inode_permission(inode *, int) { return -EIO; }
static int bad_inode_setattr(dentry *, iattr *) { return -EIO; }
static int bad_inode_getattr(vfsmount *, dentry *, kstat *) { return -EIO; }
static int bad_inode_setxattr(dentry *, const char *, const void *, size_t, int) { return -EIO; }
static ssize_t bad_inode_getxattr(dentry *, const char *, void *, size_t) { return -EIO; }
static ssize_t bad_inode_listxattr(dentry *, char *, size_t) { return -EIO; }
static int bad_inode_removexattr(dentry *, const char *) { return -EIO; }

extern "C" {

// Methods not listed here stay null, so a new member of file_operations needs its own stub if null
// would select a default that appears to succeed.
constinit const file_operations bad_file_ops = {
	.owner = nullptr,
	.llseek = bad_file_llseek,
	.read = bad_file_read,
	.write = bad_file_write,
	.aio_read = bad_file_aio_read,
	.aio_write = bad_file_aio_write,
	.readdir = bad_file_readdir,
	.poll = bad_file_poll,
	.ioctl = bad_file_ioctl,
	.unlocked_ioctl = bad_file_unlocked_ioctl,
	.compat_ioctl = bad_file_compat_ioctl,
	.mmap = bad_file_mmap,
	.open = bad_file_open,
	.flush = bad_file_flush,
	.release = bad_file_release,
	.fsync = bad_file_fsync,
	.aio_fsync = bad_file_aio_fsync,
	.fasync = bad_file_fasync,
	.lock = bad_file_lock,
	.sendpage = bad_file_sendpage,
	.get_unmapped_area = bad_file_get_unmapped_area,
	.check_flags = bad_file_check_flags,
	.flock = bad_file_flock,
	.splice_write = bad_file_splice_write,
	.splice_read = bad_file_splice_read,
};

// The address of this table also serves as the mark of a bad inode, so it must not be copied or
// installed for any other purpose.
constinit const inode_operations bad_inode_ops = {
	.create = bad_inode_create,
	.lookup = bad_inode_lookup,
	.link = bad_inode_link,
	.unlink = bad_inode_unlink,
	.symlink = bad_inode_symlink,
	.mkdir = bad_inode_mkdir,
	.rmdir = bad_inode_rmdir,
	.mknod = bad_inode_mknod,
	.rename = bad_inode_rename,
	.readlink = bad_inode_readlink,
	.permission = bad_inode_permission,
	.setattr = bad_inode_setattr,
	.getattr = bad_inode_getattr,
	.setxattr = bad_inode_setxattr,
	.getxattr = bad_inode_getxattr,
	.listxattr = bad_inode_listxattr,
	.removexattr = bad_inode_removexattr,
};

// Converts the inode in place; existing references stay valid and the caller keeps its own.
void make_bad_inode(inode *inode)
{
	// Off the hash, the inode is no longer found by number, so a later lookup can try a fresh read
	// instead of getting the bad one.
	remove_inode_hash(inode);
	// A regular file with no permission bits: the contents of i_mode may be unread or wrong, and
	// this keeps the inode from being treated as a directory or device.
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}

// Compares the table's address, so it holds only for inodes that went through make_bad_inode and
// have kept that i_op.
int is_bad_inode(inode *inode) { return inode->i_op == &bad_inode_ops; }

// For a new inode, still locked, that could not be read. It consumes the caller's reference, so
// the inode must not be used afterwards.
void iget_failed(inode *inode)
{
	// Mark it bad before unlocking: tasks waiting for the new inode wake at the unlock and must
	// find the failing operations in place.
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

} // extern "C"
