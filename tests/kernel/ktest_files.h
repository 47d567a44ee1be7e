#pragma once
// Files opened by path from in-kernel tests; buffers are kernel memory, so
// callers hold a kernel_uaccess_scope.
#include "vorix/dirent_abi.h"
#include "vorix/fcntl.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess_scope.h"

// The write's count, or the open's or write's error.
static inline long write_text(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = sys_write((unsigned)fd, text, strlen(text));
	(void)sys_close((unsigned)fd);
	return r;
}

// Up to n - 1 bytes of the file, NUL-terminated; the read's count, or the
// open's or read's error.
static inline long read_text(const char *path, char *buf, long n)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long r = sys_read((unsigned)fd, buf, (size_t)n - 1);
	(void)sys_close((unsigned)fd);
	buf[r > 0 ? r : 0] = 0;
	return r;
}

// Whether the directory's listing names the entry; a directory that cannot
// be opened names none.
static inline bool dir_lists(const char *path, const char *name)
{
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return false;
	char buf[512];
	bool found = false;
	long n;
	while (!found && (n = sys_getdents64((unsigned)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n && !found; off += ((user_dirent64 *)(buf + off))->d_reclen)
			found = strcmp(((user_dirent64 *)(buf + off))->d_name, name) == 0;
	}
	(void)sys_close((unsigned)fd);
	return found;
}
