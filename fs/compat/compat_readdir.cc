// Directory records of 32-bit programs: the getdents record and the
// one-entry old readdir record with 32-bit inode numbers and offsets.
#include "fs/vfs/file_internal.h"
#include "fs/vfs/getdents.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/uaccess.h"

namespace {

// Writes directory entries in the 32-bit layouts, straight into user memory. For getdents,
// compat_dirent_rec supplies the record's size, inode check and field writes, and the shared
// getdents_walk template drives them. The old call runs vfs_readdir itself with compat_fillonedir,
// which accepts one entry and leaves its outcome in the callback's result field.
struct compat_dirent {
	u32 d_ino;
	u32 d_off;
	unsigned short d_reclen;
	char d_name[];
};
// put writes at the literal offsets 8 and 10, which hold only while this does. sizeof would give
// 12 because of tail padding, so the size sum starts from the offset.
static_assert(__builtin_offsetof(compat_dirent, d_name) == 10);

struct compat_old_dirent {
	u32 d_ino;
	u32 d_offset;
	unsigned short d_namlen;
	char d_name[1];
};
static_assert(__builtin_offsetof(compat_old_dirent, d_name) == 10);

// Name, its terminator and the type byte in the record's last byte; an
// inode number past 32 bits cannot be given.
struct compat_dirent_rec {
	// Rounds up to a multiple of four: a 1-byte name needs 10 + 1 + 2 = 13 and takes 16, a 5-byte
	// name needs 17 and takes 20.
	static int reclen(int namlen) { return ((int)__builtin_offsetof(compat_dirent, d_name) + namlen + 2 + 3) & ~3; }
	static bool ino_fits(u64 ino) { return (u32)ino == ino; }
	// Returns true on a fault, as put does. put leaves bytes 4 to 7 alone, so the offset has to
	// come from here.
	static bool put_off(char *rec, loff_t offset)
	{
		u32 off = (u32)offset;
		return copy_to_user(rec + __builtin_offsetof(compat_dirent, d_off), &off, sizeof(off));
	}
	static bool put(char *d, const char *name, int namlen, u64 ino, unsigned d_type, int reclen)
	{
		u32 dino = (u32)ino;
		unsigned short rl = (unsigned short)reclen;
		unsigned char t = (unsigned char)d_type;
		char nul = 0;
		// For a 4-byte name the terminator lands at 14 and the type at 15. Shorter names leave the
		// bytes between the two unwritten.
		return copy_to_user(d, &dino, 4) || copy_to_user(d + 8, &rl, 2) ||
		       copy_to_user(d + 10, name, (unsigned long)namlen) || copy_to_user(d + 10 + namlen, &nul, 1) ||
		       copy_to_user(d + reclen - 1, &t, 1);
	}
};

struct compat_readdir_callback {
	compat_old_dirent *dirent;
	int result;
};

int compat_fillonedir(void *cookie, const char *name, int namlen, loff_t offset, u64 ino, unsigned)
{
	auto *buf = (compat_readdir_callback *)cookie;
	// Nonzero after the first entry or after an error, so a second call ends the walk.
	if (buf->result)
		return -EINVAL;
	u32 dino = (u32)ino;
	if (dino != ino) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	// Becomes 1, the value the system call returns for one entry; a fault below replaces it.
	buf->result++;
	compat_old_dirent *d = buf->dirent;
	u32 off = (u32)offset;
	unsigned short nl = (unsigned short)namlen;
	char nul = 0;
	if (!access_ok(VERIFY_WRITE, d, __builtin_offsetof(compat_old_dirent, d_name) + namlen + 1) ||
	    copy_to_user(&d->d_ino, &dino, 4) || copy_to_user(&d->d_offset, &off, 4) ||
	    copy_to_user(&d->d_namlen, &nl, 2) || copy_to_user(d->d_name, name, (unsigned long)namlen) ||
	    copy_to_user(d->d_name + namlen, &nul, 1)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

} // namespace

extern "C" long compat_sys_getdents(unsigned int fd, void *dirent, unsigned int count)
{
	return getdents_walk<compat_dirent_rec>(fd, dirent, count);
}

extern "C" long compat_sys_old_readdir(unsigned int fd, void *dirent, unsigned int)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	compat_readdir_callback buf = {(compat_old_dirent *)dirent, 0};
	long error = vfs_readdir(f, compat_fillonedir, &buf);
	// A result of 0 means no entry was offered, so the walk's own code stands: 0 at the end of the
	// directory.
	if (buf.result)
		error = buf.result;
	fput(f);
	return error;
}
