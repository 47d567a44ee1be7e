#pragma once
// The getdents walk shared by the native and the 32-bit records: each
// record's format supplies its length, whether the inode number fits, and
// how its fields are written; the walk, the previous record's offset and
// the final one are the same for all.
#include "fs/vfs/file_internal.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/uaccess.h"

struct getdents_callback {
	char *current_dir;
	char *previous;
	int count;
	int error;
};

// Rec: static int reclen(int namlen); static bool ino_fits(u64 ino);
// static bool put_off(char *rec, loff_t off) and static bool put(char *rec,
// const char *name, int namlen, u64 ino, unsigned d_type, int reclen),
// both true after a fault.
template <class Rec>
int getdents_fill(void *cookie, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type)
{
	auto *buf = (getdents_callback *)cookie;
	int reclen = Rec::reclen(namlen);
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	if (!Rec::ino_fits(ino)) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	// A record's offset is the next one's position, known only now.
	if ((buf->previous && Rec::put_off(buf->previous, offset)) ||
	    Rec::put(buf->current_dir, name, namlen, ino, d_type, reclen)) {
		buf->error = -EFAULT;
		return -EFAULT;
	}
	buf->previous = buf->current_dir;
	buf->current_dir += reclen;
	buf->count -= reclen;
	return 0;
}

template <class Rec>
long getdents_walk(unsigned int fd, void *dirent, unsigned int count)
{
	if (!access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	getdents_callback buf = {(char *)dirent, nullptr, (int)count, 0};
	long error = vfs_readdir(f, getdents_fill<Rec>, &buf);
	if (error >= 0)
		error = buf.error;
	if (buf.previous) {
		if (Rec::put_off(buf.previous, f->f_pos))
			error = -EFAULT;
		else
			error = (long)count - buf.count;
	}
	fput(f);
	return error;
}
