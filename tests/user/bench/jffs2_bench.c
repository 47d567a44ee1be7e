// JFFS2 on a blank 2 MiB RAM flash (the in-kernel case
// jffs2_flashes_left_for_user_space leaves "jffs2-rw"): 4 KiB of text-like
// bytes written over one of sixteen pages of a file, through the default
// compressor into a node on the flash, and read back.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "bench.h"

static BENCH_PAGE_ALIGNED unsigned char page[4096], back[4096];

static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *opts)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)opts, 0);
}

static int write_read(int fd, unsigned long i)
{
	long off = (long)(i % 16) * 4096;
	page[0] = (unsigned char)i;
	if (pwrite(fd, page, sizeof(page), off) != (long)sizeof(page))
		return -1;
	if (pread(fd, back, sizeof(back), off) != (long)sizeof(back))
		return -1;
	return memcmp(page, back, sizeof(page)) ? -1 : 0;
}

int main(void)
{
	mkdir("/mnt", 0755);
	static const char words[] = "flash nodes carry compressed data and their versions; ";
	for (unsigned i = 0; i < sizeof(page); i++)
		page[i] = (unsigned char)words[i % (sizeof(words) - 1)];
	int fd = -1;
	if (sys_mount("mtd:jffs2-rw", "/mnt", "jffs2", 0, 0) == 0)
		fd = open("/mnt/f", O_CREAT | O_RDWR, 0644);
	if (fd < 0) {
		bench_fail("jffs2_write4k_read", "no volume");
		bench_done();
	}
	const unsigned long n = 400;
	int ok = 1;
	for (unsigned long i = 0; i < n / 16; i++)
		ok &= write_read(fd, i) == 0;
	unsigned long t0 = bench_tsc();
	for (unsigned long i = 0; ok && i < n; i++)
		ok &= write_read(fd, i) == 0;
	unsigned long t1 = bench_tsc();
	if (ok)
		bench_report("jffs2_write4k_read", t1 - t0, 0, n);
	else
		bench_fail("jffs2_write4k_read", "a write or read failed");
	bench_done();
}
