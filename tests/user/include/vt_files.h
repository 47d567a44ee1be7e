#pragma once
// What the volume tests share: the mount calls, an FNV checksum of a
// file's contents and an image copied onto a device, over one 1 MiB buffer
// (the tests' own code may use it too).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include "vt.h"

#define VT_UNUSED __attribute__((unused))

static unsigned char buf[1 << 20];

static VT_UNUSED long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags,
				const char *opts)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)opts, 0);
}
static VT_UNUSED long sys_umount(const char *dir) { return vt_syscall2(__NR_umount, dir, 0); }

static VT_UNUSED unsigned fnv(const unsigned char *p, long n, unsigned h)
{
	while (n-- > 0)
		h = (h ^ *p++) * 16777619u;
	return h;
}

// The checksum of a file read in chunks of the given size, or -errno.
static VT_UNUSED long long file_sum_chunked(const char *path, long chunk, long *size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	unsigned h = 2166136261u;
	long n, total = 0;
	while ((n = read(fd, buf, chunk)) > 0) {
		h = fnv(buf, n, h);
		total += n;
	}
	int err = n < 0 ? errno : 0;
	close(fd);
	if (err)
		return -err;
	*size = total;
	return h;
}

static VT_UNUSED long long file_sum(const char *path, long *size) { return file_sum_chunked(path, sizeof(buf), size); }

static VT_UNUSED int copy_image(const char *img, const char *dev)
{
	int in = open(img, O_RDONLY), out = open(dev, O_WRONLY);
	long n;
	if (in < 0 || out < 0)
		return -1;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, n) != n)
			return -1;
	fsync(out);
	close(in);
	close(out);
	return 0;
}
