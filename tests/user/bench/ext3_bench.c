// ext3 over a RAM disk (a volume mke2fs wrote, mounted data=ordered): a
// file created, written with 4 KiB, closed and unlinked; and 1 MiB written
// sequentially over a file followed by fsync.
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

static int create_write_unlink(void)
{
	int fd = open("/mnt/f", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0 || write(fd, buf, 4096) != 4096)
		return -1;
	close(fd);
	return unlink("/mnt/f");
}

static int write_fsync(int fd)
{
	if (pwrite(fd, buf, sizeof(buf), 0) != (long)sizeof(buf))
		return -1;
	return fsync(fd);
}

int main(void)
{
	mkdir("/mnt", 0755);
	memset(buf, 0x5a, sizeof(buf));
	if (copy_image("/images/bench.img", "/dev/ram0") || sys_mount("/dev/ram0", "/mnt", "ext3", 0, "data=ordered")) {
		bench_fail("ext3_create_write4k_unlink", "no volume");
		bench_fail("ext3_write1m_fsync", "no volume");
		bench_done();
	}
	const unsigned long n1 = 400, n2 = 16;
	int ok = 1;
	for (unsigned long i = 0; i < n1 / 16; i++)
		ok &= create_write_unlink() == 0;
	unsigned long t0 = bench_tsc();
	for (unsigned long i = 0; i < n1; i++)
		ok &= create_write_unlink() == 0;
	unsigned long t1 = bench_tsc();
	if (ok)
		bench_report("ext3_create_write4k_unlink", t1 - t0, 0, n1);
	else
		bench_fail("ext3_create_write4k_unlink", "a file operation failed");

	int fd = open("/mnt/big", O_CREAT | O_RDWR, 0644);
	ok = fd >= 0 && write_fsync(fd) == 0 && write_fsync(fd) == 0;
	t0 = bench_tsc();
	for (unsigned long i = 0; ok && i < n2; i++)
		ok &= write_fsync(fd) == 0;
	t1 = bench_tsc();
	if (ok)
		bench_report("ext3_write1m_fsync", t1 - t0, 0, n2);
	else
		bench_fail("ext3_write1m_fsync", "a write or fsync failed");
	bench_done();
}
