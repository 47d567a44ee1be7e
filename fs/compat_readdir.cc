// Directory records of 32-bit programs: the getdents record and the
// one-entry old readdir record with 32-bit inode numbers and offsets.
#include "fs/file_internal.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/uaccess.h"

namespace {

// Fills user memory with 32-bit directory records through callbacks run by vfs_readdir. For
// getdents, compat_filldir packs records one after another and keeps its position in
// compat_getdents_callback; each record's offset is filled in only when the next entry arrives,
// and the last one by the system call from the file position. The old call stores a single entry
// through compat_fillonedir.
struct compat_dirent {
	u32 d_ino;
	u32 d_off;
	unsigned short d_reclen;
	char d_name[];
};
static_assert(__builtin_offsetof(compat_dirent, d_name) == 10);

struct compat_old_dirent {
	u32 d_ino;
	u32 d_offset;
	unsigned short d_namlen;
	char d_name[1];
};
static_assert(__builtin_offsetof(compat_old_dirent, d_name) == 10);

// current_dir is where the next record goes, previous the last complete one (null until there is
// one), and count the bytes still free.
struct compat_getdents_callback {
	char *current_dir;
	char *previous;
	int count;
	int error;
};

int compat_filldir(void *cookie, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
	auto *buf = (compat_getdents_callback *)cookie;
	// Name, its terminator and the type byte in the record's last byte.
	int reclen = ((int)__builtin_offsetof(compat_dirent, d_name) + namlen + 2 + 3) & ~3;
	// Preset for the size check, and left in place even on success. That is harmless, because a
	// stored record sets previous and the caller then returns a byte count instead.
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	u32 dino = (u32)ino;
	if (dino != ino) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	// The offset passed with this entry is the position after the previous one, so it belongs in
	// that record.
	if (buf->previous) {
		u32 off = (u32)offset;
		if (copy_to_user(buf->previous + __builtin_offsetof(compat_dirent, d_off), &off, sizeof(off)))
			goto efault;
	}
	{
		char *d = buf->current_dir;
		unsigned short rl = (unsigned short)reclen;
		unsigned char t = (unsigned char)d_type;
		char nul = 0;
		if (copy_to_user(d, &dino, 4) || copy_to_user(d + 8, &rl, 2) ||
		    copy_to_user(d + 10, name, (unsigned long)namlen) || copy_to_user(d + 10 + namlen, &nul, 1) ||
		    copy_to_user(d + reclen - 1, &t, 1))
			goto efault;
		// State moves on only after every byte was stored, so a record that faults halfway is not
		// counted.
		buf->previous = d;
		buf->current_dir = d + reclen;
		buf->count -= reclen;
	}
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

struct compat_readdir_callback {
	compat_old_dirent *dirent;
	int result;
};

int compat_fillonedir(void *cookie, const char *name, int namlen, loff_t offset, u64 ino, unsigned)
{
	auto *buf = (compat_readdir_callback *)cookie;
	// Any nonzero result, whether one entry or an error, stops the walk here.
	if (buf->result)
		return -EINVAL;
	u32 dino = (u32)ino;
	if (dino != ino) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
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
	if (!access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	// A count above 0x7fffffff turns negative, so the first entry fails the size check with
	// -EINVAL.
	compat_getdents_callback buf = {(char *)dirent, nullptr, (int)count, 0};
	long error = vfs_readdir(f, compat_filldir, &buf);
	if (error >= 0)
		error = buf.error;
	// Once a record is stored, its byte count outranks any error that ended the walk. With count
	// 64 and names of 1 and 5 bytes, 16 + 20 are used, 28 remain and 36 is returned.
	if (buf.previous) {
		u32 pos = (u32)f->f_pos;
		if (copy_to_user(buf.previous + __builtin_offsetof(compat_dirent, d_off), &pos, sizeof(pos)))
			error = -EFAULT;
		else
			error = (long)count - buf.count;
	}
	fput(f);
	return error;
}

extern "C" long compat_sys_old_readdir(unsigned int fd, void *dirent, unsigned int)
{
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	compat_readdir_callback buf = {(compat_old_dirent *)dirent, 0};
	long error = vfs_readdir(f, compat_fillonedir, &buf);
	// 1 for a stored entry or a negative error; at the end of the directory it stays 0 and the
	// walk's return value is kept.
	if (buf.result)
		error = buf.result;
	fput(f);
	return error;
}
