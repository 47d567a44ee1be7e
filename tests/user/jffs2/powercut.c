// A power cut under JFFS2 on a flash over a disk: the cutting boot writes
// a file per round, fsyncs it and says so, and rewrites one shared file;
// QEMU is killed once a round is reported. The checking boot scans the
// volume: every reported file has exactly its contents, a later file is a
// prefix of what was being written, and each page of the shared file is
// one of the versions written (or none, cut just after a truncation),
// never anything else.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"

#define SIZE 20000
#define ROUNDS 40

// The host's check (jffs2_powercut.py) makes the same bytes.
static void pattern(unsigned seed, unsigned char *p, long n)
{
	unsigned x = seed * 2654435761u;
	for (long i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		p[i] = (unsigned char)"abcdefghij"[(x >> 16) % 10];
	}
}

static unsigned char want[SIZE], got[SIZE + 1];

static long slurp(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long total = 0, r;
	while ((r = read(fd, got + total, sizeof(got) - total)) > 0)
		total += r;
	close(fd);
	return r < 0 ? -1 : total;
}

static int put(const char *path, unsigned seed)
{
	pattern(seed, want, SIZE);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	int ok = write(fd, want, SIZE) == SIZE && fsync(fd) == 0;
	close(fd);
	return ok ? 0 : -1;
}

static void cut(void)
{
	for (int i = 1; i <= ROUNDS; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/mnt/f%d", i);
		if (put(name, i) || put("/mnt/shared", 1000 + i)) {
			vt_printf("round %d failed: errno %d\n", i, errno);
			break;
		}
		vt_printf("pc-step %d\n", i);
	}
	vt_end();
}

static void check(int reported)
{
	int exact = 1, prefix = 1, i;
	for (i = 1; i <= reported; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/mnt/f%d", i);
		pattern(i, want, SIZE);
		if (slurp(name) != SIZE || memcmp(got, want, SIZE)) {
			vt_printf("%s differs\n", name);
			exact = 0;
		}
	}
	vt_result("fsynced-files", exact, "a reported file differs");
	for (; i <= ROUNDS; i++) {
		char name[32];
		snprintf(name, sizeof(name), "/mnt/f%d", i);
		long n = slurp(name);
		if (n == -ENOENT)
			break;
		pattern(i, want, SIZE);
		if (n < 0 || n > SIZE || memcmp(got, want, n))
			prefix = 0;
	}
	vt_result("later-files", prefix, "f%d is not a prefix of its data", i);
	// Cut between the rewrite's truncation and its first page, the file
	// is rightly empty.
	long n = slurp("/mnt/shared");
	int pages = n >= 0 && n <= SIZE;
	for (long p = 0; pages && p < n; p += 4096) {
		long len = n - p < 4096 ? n - p : 4096;
		int found = 0;
		for (int v = reported; v <= ROUNDS && !found; v++) {
			pattern(1000 + v, want, SIZE);
			found = !memcmp(got + p, want + p, len);
		}
		pages = found;
	}
	vt_result("shared-pages", pages, "shared: %ld bytes, a page from no version", n);
}

int main(int argc, char **argv)
{
	mkdir("/mnt", 0755);
	if (vt_expect_ret("mount", sys_mount("mtd:jffs2-disk", "/mnt", "jffs2", 0, NULL), 0) != 1) {
		vt_end();
		return 0;
	}
	if (argc > 1 && !strcmp(argv[1], "cut"))
		cut();
	else if (argc > 2 && !strcmp(argv[1], "check"))
		check(atoi(argv[2]));
	vt_expect_ret("umount", sys_umount("/mnt"), 0);
	vt_end();
	return 0;
}
