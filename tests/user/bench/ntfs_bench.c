// NTFS over a RAM disk (a volume mkntfs and ntfscp wrote, mounted
// read-only): 4 KiB reads of a file already in the page cache, and the
// root directory's 400-odd entries listed through its index blocks, per
// entry.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "bench.h"

#define MS_RDONLY 1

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

// Entries of one listing of the root, or -1.
static long list_root(void)
{
	DIR *d = opendir("/mnt");
	long n = 0;
	if (!d)
		return -1;
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

int main(void)
{
	mkdir("/mnt", 0755);
	if (copy_image("/images/m-plain.img", "/dev/ram0") || sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, NULL)) {
		bench_fail("ntfs_read_4k_cached", "no volume");
		bench_fail("ntfs_readdir_per_entry", "no volume");
		bench_done();
	}
	int fd = open("/mnt/big.bin", O_RDONLY);
	const unsigned long reads = 2000, pages = 160;
	int ok = fd >= 0;
	for (unsigned long i = 0; ok && i < pages; i++)
		ok &= pread(fd, buf, 4096, i * 4096) == 4096;
	unsigned long t0 = bench_tsc();
	for (unsigned long i = 0; ok && i < reads; i++)
		ok &= pread(fd, buf, 4096, (i % pages) * 4096) == 4096;
	unsigned long t1 = bench_tsc();
	if (ok)
		bench_report("ntfs_read_4k_cached", t1 - t0, 0, reads);
	else
		bench_fail("ntfs_read_4k_cached", "a read failed");

	const unsigned long rounds = 4;
	long entries = list_root();
	t0 = bench_tsc();
	for (unsigned long i = 0; entries > 0 && i < rounds; i++)
		ok &= list_root() == entries;
	t1 = bench_tsc();
	if (entries > 400 && ok)
		bench_report("ntfs_readdir_per_entry", t1 - t0, 0, rounds * entries);
	else
		bench_fail("ntfs_readdir_per_entry", "listing failed");
	bench_done();
}
