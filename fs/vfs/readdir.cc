// Directory reading: a directory's readdir operation turned into records
// in a user buffer (getdents, getdents64, the one-entry old readdir).
#include "vorix/dcache.h"
#include "vorix/dirent_abi.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/mutex.h"
#include "vorix/security.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/file_internal.h"
#include "fs/vfs/getdents.h"

// Feeds directory entries to user memory through filler callbacks that vfs_readdir passes to the
// filesystem while holding the directory's i_mutex. The getdents calls share getdents_walk,
// instantiated with a record type that knows the layout: its length, how to write an entry and how
// to fill the offset. Since put receives no offset, put_off writes that field separately. The old
// call has its own filler, which accepts a single entry. Literal offsets in the put functions
// depend on the layout asserts.
static_assert(__builtin_offsetof(user_dirent64, d_name) == 19);

// The name starts at byte 18 but alignment pads sizeof to 24, so record lengths must come from
// offsetof.
struct user_dirent {
	unsigned long d_ino;
	unsigned long d_off;
	unsigned short d_reclen;
	char d_name[];
};
static_assert(__builtin_offsetof(user_dirent, d_name) == 18);

struct old_user_dirent {
	unsigned long d_ino;
	unsigned long d_offset;
	unsigned short d_namlen;
	char d_name[1];
};

namespace {

// Rounds up to a multiple of 8: 24 stays 24, 25 becomes 32.
constexpr int align8(int n) { return (n + 7) & ~7; }

struct readdir_callback {
	old_user_dirent *dirent;
	// Zero until an entry arrives, 1 once it is stored, -EFAULT if storing it failed.
	int result;
};

struct dirent64_rec {
	// The extra byte is the terminator: "abc" needs 19 + 3 + 1 = 23 and takes 24.
	static int reclen(int namlen) { return align8((int)__builtin_offsetof(user_dirent64, d_name) + namlen + 1); }
	static bool ino_fits(u64) { return true; }
	static bool put_off(char *rec, loff_t offset)
	{
		s64 off = offset;
		return copy_to_user(rec + __builtin_offsetof(user_dirent64, d_off), &off, sizeof(off));
	}
	// A record of a name up to this long is built here and copied out
	// at once: one user copy in place of one per field.
	static constexpr int SHORT_NAME = 255;
	// Returns true on failure. The offset goes out as zero until put_off sets it.
	static bool put(char *d, const char *name, int namlen, u64 ino, unsigned d_type, int reclen)
	{
		u64 dino = ino;
		s64 zero = 0;
		unsigned short rl = (unsigned short)reclen;
		unsigned char t = (unsigned char)d_type;
		char nul = 0;
		if (namlen <= SHORT_NAME) {
			char rec[19 + SHORT_NAME + 1];
			memcpy(rec, &dino, 8);
			memcpy(rec + 8, &zero, 8);
			memcpy(rec + 16, &rl, 2);
			rec[18] = (char)t;
			memcpy(rec + 19, name, (unsigned long)namlen);
			rec[19 + namlen] = nul;
			// Stops at the terminator, so alignment padding is not written: "abc" copies 23 bytes
			// of its 24. At 255 characters the 275-byte buffer is exactly full.
			return copy_to_user(d, rec, (unsigned long)(20 + namlen)) != 0;
		}
		return copy_to_user(d, &dino, 8) || copy_to_user(d + 8, &zero, 8) || copy_to_user(d + 16, &rl, 2) ||
		       copy_to_user(d + 18, &t, 1) || copy_to_user(d + 19, name, (unsigned long)namlen) ||
		       copy_to_user(d + 19 + namlen, &nul, 1);
	}
};

// The type in the record's last byte, past the name's terminator.
struct dirent_rec {
	// Two extra bytes, for terminator and type. "abc" takes 24: name at 18 to 20, terminator at
	// 21, type at 23.
	static int reclen(int namlen) { return align8((int)__builtin_offsetof(user_dirent, d_name) + namlen + 2); }
	static bool ino_fits(u64) { return true; }
	static bool put_off(char *rec, loff_t offset)
	{
		unsigned long off = (unsigned long)offset;
		return copy_to_user(rec + __builtin_offsetof(user_dirent, d_off), &off, sizeof(off));
	}
	static bool put(char *d, const char *name, int namlen, u64 ino, unsigned d_type, int reclen)
	{
		unsigned long dino = ino;
		unsigned short rl = (unsigned short)reclen;
		unsigned char t = (unsigned char)d_type;
		char nul = 0;
		return copy_to_user(d, &dino, 8) || copy_to_user(d + 16, &rl, 2) ||
		       copy_to_user(d + 18, name, (unsigned long)namlen) || copy_to_user(d + 18 + namlen, &nul, 1) ||
		       copy_to_user(d + reclen - 1, &t, 1);
	}
};

int fillonedir(void *cookie, const char *name, int namlen, loff_t offset, u64 ino, unsigned)
{
	readdir_callback *buf = (readdir_callback *)cookie;
	// A second entry is turned away with an error, which tells the filesystem to stop; the result
	// of the first stays in place.
	if (buf->result)
		return -EINVAL;
	buf->result++;
	old_user_dirent *d = buf->dirent;
	if (!access_ok(1, d, __builtin_offsetof(old_user_dirent, d_name) + namlen))
		goto efault;
	{
		unsigned long dino = ino;
		unsigned long off = (unsigned long)offset;
		unsigned short nl = (unsigned short)namlen;
		char nul = 0;
		if (copy_to_user(&d->d_ino, &dino, 8) || copy_to_user(&d->d_offset, &off, 8) ||
		    copy_to_user(&d->d_namlen, &nl, 2) || copy_to_user(d->d_name, name, (unsigned long)namlen) ||
		    copy_to_user(d->d_name + namlen, &nul, 1))
			goto efault;
	}
	return 0;
efault:
	buf->result = -EFAULT;
	return -EFAULT;
}

} // namespace

extern "C" {

int vfs_readdir(file *f, filldir_t filler, void *buf)
{
	if (!f->f_op || !f->f_op->readdir)
		return -ENOTDIR;
	inode *ino = f->f_path.dentry->d_inode;
	TRY(security_file_permission(f, MAY_READ));
	// The wait for the mutex can be broken by a fatal signal, and its error is passed on.
	int res = mutex_lock_killable(&ino->i_mutex);
	if (res)
		return res;
	res = -ENOENT;
	// Tested under the mutex, because the directory may have been removed while this task waited.
	// The access time is updated even when readdir returns an error.
	if (!IS_DEADDIR(ino)) {
		res = f->f_op->readdir(f, buf, filler);
		if (!(file_flags_hint(f) & O_NOATIME))
			touch_atime(f->f_path.mnt, f->f_path.dentry);
	}
	mutex_unlock(&ino->i_mutex);
	return res;
}

long sys_getdents64(unsigned int fd, void *dirent, unsigned int count)
{
	return getdents_walk<dirent64_rec>(fd, dirent, count);
}

long sys_getdents(unsigned int fd, void *dirent, unsigned int count)
{
	return getdents_walk<dirent_rec>(fd, dirent, count);
}

long sys_old_readdir(unsigned int fd, void *dirent, unsigned int)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	readdir_callback buf = {(old_user_dirent *)dirent, 0};
	long error = vfs_readdir(f, fillonedir, &buf);
	// The filler's result outranks readdir's: 1 for a stored entry, -EFAULT for a failed copy. If
	// no entry came, readdir's own value stands, such as 0 at the end.
	if (buf.result)
		error = buf.result;
	fput(f);
	return error;
}

} // extern "C"
