// vfat over a RAM disk (a FAT16 volume mkfs.fat and mtools wrote): a
// cached 4 KiB read from a file, and one directory entry listed (the
// root of 17 long-named entries read through getdents).
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "bench.h"

static BENCH_PAGE_ALIGNED unsigned char buf[1 << 20];

static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *opts)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)opts, 0);
}

static int copy_image(const char *img, const char *dev)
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

// Entries of one full listing of the directory open at fd.
static long list_once(int fd)
{
	long entries = 0, n;
	lseek(fd, 0, SEEK_SET);
	while ((n = vt_syscall3(__NR_getdents64, fd, buf, 32768)) > 0) {
		for (long off = 0; off < n;) {
			unsigned short reclen;
			memcpy(&reclen, buf + off + 16, sizeof(reclen));
			off += reclen;
			entries++;
		}
	}
	return n < 0 ? -1 : entries;
}

int main(void)
{
	mkdir("/mnt", 0755);
	if (copy_image("/images/fat16.img", "/dev/ram0") || sys_mount("/dev/ram0", "/mnt", "vfat", 1, "utf8")) {
		bench_fail("vfat_read4k_cached", "no volume");
		bench_fail("vfat_readdir_entry", "no volume");
		bench_done();
	}
	int fd = open("/mnt/BIG.BIN", O_RDONLY);
	const unsigned long n1 = 2000;
	int ok = fd >= 0;
	for (unsigned long i = 0; i < 64 && ok; i++)
		ok = pread(fd, buf, 4096, (i % 64) * 4096) == 4096;
	unsigned long t0 = bench_tsc();
	for (unsigned long i = 0; i < n1 && ok; i++)
		ok = pread(fd, buf, 4096, (i % 64) * 4096) == 4096;
	unsigned long t1 = bench_tsc();
	if (ok)
		bench_report("vfat_read4k_cached", t1 - t0, 0, n1);
	else
		bench_fail("vfat_read4k_cached", "a read failed");
	close(fd);

	int dfd = open("/mnt", O_RDONLY | O_DIRECTORY);
	const unsigned long n2 = 40;
	long per = list_once(dfd), total = 0;
	unsigned long t2 = bench_tsc();
	for (unsigned long i = 0; i < n2 && per > 0; i++)
		total += list_once(dfd);
	unsigned long t3 = bench_tsc();
	if (per > 0 && total == per * (long)n2)
		bench_report("vfat_readdir_entry", t3 - t2, 0, (unsigned long)total);
	else
		bench_fail("vfat_readdir_entry", "a listing failed");
	close(dfd);
	bench_done();
	return 0;
}
