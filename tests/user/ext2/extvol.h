#pragma once
// What the ext2 and ext3 volume tests share: mounting, checksums of files
// and patterns, copying an image onto a device, the manifest of the tree
// mke2fs was given, a walk over everything, and the dump of a volume on the
// console ("ext2img N HEX" per non-zero 1 KiB block) for the host's checks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"
#include "vorix/fiemap_abi.h"

#ifndef IMG_SIZE
#define IMG_SIZE (4 << 20)
#endif

static long sys_listxattr(const char *p, char *l, unsigned long s) { return vt_syscall3(__NR_listxattr, p, l, s); }
static long sys_ioctl(int fd, unsigned long cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }
// Every line of the manifest matches what the mounted tree shows.
static void check_manifest(const char *name, const char *list, const char *mnt)
{
	FILE *f = fopen(list, "r");
	char type[4], path[256], extra[256];
	long size;
	int lines = 0, bad = 0;
	while (f && fscanf(f, "%3s %255s %ld %255s", type, path, &size, extra) == 4) {
		char full[512];
		struct stat st;
		snprintf(full, sizeof(full), "%s%s", mnt, path);
		lines++;
		if (lstat(full, &st) < 0) {
			vt_printf("manifest: %s: lstat errno %d\n", path, errno);
			bad++;
			continue;
		}
		if (type[0] == 'f') {
			long got_size = -1;
			long long sum = file_sum(full, &got_size);
			if (!S_ISREG(st.st_mode) || got_size != size || sum != (long long)strtoul(extra, NULL, 16)) {
				vt_printf("manifest: %s: size %ld sum %llx\n", path, got_size, sum);
				bad++;
			}
		} else if (type[0] == 'l') {
			char target[256] = "";
			long n = readlink(full, target, sizeof(target) - 1);
			if (!S_ISLNK(st.st_mode) || n != size || strcmp(target, extra)) {
				vt_printf("manifest: %s: link %ld '%s'\n", path, n, target);
				bad++;
			}
		} else if (type[0] == 'd') {
			DIR *d = opendir(full);
			int n = 0;
			struct dirent *de;
			while (d && (de = readdir(d)))
				if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
					n++;
			if (d)
				closedir(d);
			if (!S_ISDIR(st.st_mode) || n != atoi(extra)) {
				vt_printf("manifest: %s: %d entries\n", path, n);
				bad++;
			}
		}
	}
	if (f)
		fclose(f);
	vt_result(name, lines > 40 && bad == 0, "%d of %d entries differ", bad, lines);
}

static int write_pattern(const char *path, int flags, long len, int seed)
{
	int fd = open(path, flags, 0644);
	if (fd < 0)
		return -errno;
	for (long i = 0; i < len; i++)
		buf[i] = (unsigned char)(i * 13 + seed);
	long n = write(fd, buf, len);
	close(fd);
	return n == len ? 0 : -1;
}

static unsigned pattern_sum(long len, int seed, unsigned h)
{
	for (long i = 0; i < len; i++) {
		unsigned char c = (unsigned char)(i * 13 + seed);
		h = (h ^ c) * 16777619u;
	}
	return h;
}

// A kernel message printed in the middle of a dump line would break it:
// while a dump runs only emergencies reach the console (syslog action 6
// lowers the console level to its minimum, 7 gives the old one back).
static void console_quiet(int quiet) { (void)vt_syscall3(__NR_syslog, quiet ? 6 : 7, 0, 0); }

static void dump_image(const char *dev)
{
	int fd = open(dev, O_RDONLY);
	static const char hex[] = "0123456789abcdef";
	static char line[2 * 1024 + 32];
	int blocks = 0;
	console_quiet(1);
	for (int b = 0; b < IMG_SIZE / 1024; b++) {
		unsigned char blk[1024];
		if (read(fd, blk, sizeof(blk)) != sizeof(blk))
			break;
		int zero = 1;
		for (int i = 0; i < 1024 && zero; i++)
			zero = !blk[i];
		if (zero)
			continue;
		int n = sprintf(line, "ext2img %d ", b);
		for (int i = 0; i < 1024; i++) {
			line[n++] = hex[blk[i] >> 4];
			line[n++] = hex[blk[i] & 15];
		}
		line[n++] = '\n';
		write(1, line, n);
		blocks++;
	}
	close(fd);
	console_quiet(0);
	vt_printf("ext2img end %d\n", blocks);
}

// Everything reachable under path is looked at: no result is checked,
// only that the system survives.
static int walk(const char *path, int depth)
{
	DIR *d = opendir(path);
	struct dirent *de;
	int n = 0;
	if (!d || depth > 8)
		return 0;
	while ((de = readdir(d)) && n < 400) {
		char p[512], l[256], x[256];
		struct stat st;
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
			continue;
		snprintf(p, sizeof(p), "%s/%s", path, de->d_name);
		n++;
		if (lstat(p, &st) < 0)
			continue;
		(void)sys_listxattr(p, x, sizeof(x));
		if (S_ISDIR(st.st_mode))
			n += walk(p, depth + 1);
		else if (S_ISREG(st.st_mode)) {
			// A damaged size can claim terabytes of holes: read the head only.
			int fd = open(p, O_RDONLY);
			for (int k = 0; fd >= 0 && k < 8 && read(fd, buf, 65536) > 0; k++)
				;
			if (fd >= 0)
				close(fd);
		}
		else if (S_ISLNK(st.st_mode))
			(void)readlink(p, l, sizeof(l));
	}
	closedir(d);
	return n;
}


// The extents FIEMAP reports for the whole file; 0 when it fails.
static unsigned extents(int fd)
{
	struct {
		struct fiemap fm;
		struct fiemap_extent fe[32];
	} map = {.fm = {.fm_start = 0, .fm_length = ~0ULL, .fm_extent_count = 32}};
	if (sys_ioctl(fd, FS_IOC_FIEMAP, &map))
		return 0;
	return map.fm.fm_mapped_extents;
}

// The blocks of the volume on dev that differ from the image base, as
// "craftimg NAME BASE N HEX" lines and "craftimg NAME end COUNT", for the
// host to check the volume rebuilt from its own copy of base.
static void dump_changes(const char *dev, const char *base, const char *name)
{
	static const char hex[] = "0123456789abcdef";
	static char line[2 * 1024 + 128];
	int fd = open(dev, O_RDONLY), bfd = open(base, O_RDONLY), blocks = 0;
	const char *base_name = strrchr(base, '/') ? strrchr(base, '/') + 1 : base;
	console_quiet(1);
	for (int b = 0; fd >= 0 && bfd >= 0 && b < IMG_SIZE / 1024; b++) {
		unsigned char blk[1024], was[1024];
		if (read(fd, blk, sizeof(blk)) != sizeof(blk) || read(bfd, was, sizeof(was)) != sizeof(was))
			break;
		if (!memcmp(blk, was, sizeof(blk)))
			continue;
		int n = sprintf(line, "craftimg %s %s %d ", name, base_name, b);
		for (int i = 0; i < 1024; i++) {
			line[n++] = hex[blk[i] >> 4];
			line[n++] = hex[blk[i] & 15];
		}
		line[n++] = '\n';
		(void)!write(1, line, n);
		blocks++;
	}
	if (fd >= 0)
		close(fd);
	if (bfd >= 0)
		close(bfd);
	console_quiet(0);
	vt_printf("craftimg %s end %d\n", name, blocks);
}

// Lays the blocks of a difference craft.py wrote (block number, 1 KiB) over
// the volume on dev: 0, or -1.
static int apply_diff(const char *diff, const char *dev)
{
	int in = open(diff, O_RDONLY), out = open(dev, O_WRONLY);
	unsigned char rec[4 + 1024];
	int ret = in >= 0 && out >= 0 ? 0 : -1;
	while (ret == 0 && read(in, rec, sizeof(rec)) == (long)sizeof(rec)) {
		unsigned n = rec[0] | rec[1] << 8 | rec[2] << 16 | (unsigned)rec[3] << 24;
		if (pwrite(out, rec + 4, 1024, (off_t)n * 1024) != 1024)
			ret = -1;
	}
	if (out >= 0)
		fsync(out);
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ret;
}

// A crafted volume (tests/user/ext2/data/craft.py), the difference from its
// base laid over a copy of that: what the guest does on it, and whether the
// mount is to be refused.
#define MS_RDONLY 1
// CRAFT_CUT: /big.bin cut back into its double-indirect range and written
// again past the cut.
enum crafted_op { CRAFT_RM, CRAFT_WRITE, CRAFT_RM_WRITE, CRAFT_CUT };
struct crafted {
	const char *base, *diff, *name;
	enum crafted_op op;
	int refused;
};

// Mounts it with errors=continue, so the whole damage is met, and works on
// it: a refused mount must give EINVAL; a mounted one must have recorded the
// error in the super block by its umount and must still show the untouched
// parts of the tree intact when mounted again (the damage is not spread by
// freeing or allocating over metadata); the volume then goes to the host,
// whose e2fsck may find blocks left allocated, nothing worse.
static void crafted_case(const struct crafted *c, const char *type, const char *dev)
{
	char name[96];
	snprintf(name, sizeof(name), "%s-image", c->name);
	if (vt_expect_ret(name, copy_image(c->base, dev) | apply_diff(c->diff, dev), 0) != 1)
		return;
	long r = sys_mount(dev, "/mnt", type, 0, "errors=continue");
	snprintf(name, sizeof(name), "%s-mount", c->name);
	if (c->refused) {
		vt_expect_ret(name, r, -EINVAL);
		if (r == 0)
			sys_umount("/mnt");
		return;
	}
	if (vt_expect_ret(name, r, 0) != 1)
		return;
	(void)walk("/mnt", 0);
	if (c->op == CRAFT_CUT) {
		(void)truncate("/mnt/big.bin", 270 * 1024);
		int fd = open("/mnt/big.bin", O_WRONLY);
		memset(buf, 0x6b, 20 * 1024);
		(void)!pwrite(fd, buf, 20 * 1024, 600 * 1024);
		close(fd);
	} else if (c->op != CRAFT_WRITE) {
		(void)unlink("/mnt/big.bin");
	}
	if (c->op == CRAFT_WRITE || c->op == CRAFT_RM_WRITE) {
		(void)mkdir("/mnt/new-dir", 0755);
		for (int i = 0; i < 6; i++) {
			char p[64];
			snprintf(p, sizeof(p), "/mnt/new-dir/f%d", i);
			(void)write_pattern(p, O_CREAT | O_WRONLY, 100000, i);
		}
	}
	snprintf(name, sizeof(name), "%s-umount", c->name);
	vt_expect_ret(name, sys_umount("/mnt"), 0);
	unsigned char sb[1024];
	int fd = open(dev, O_RDONLY);
	long n = fd >= 0 ? pread(fd, sb, sizeof(sb), 1024) : -1;
	if (fd >= 0)
		close(fd);
	int state = n == sizeof(sb) ? sb[58] | sb[59] << 8 : -1;
	snprintf(name, sizeof(name), "%s-error-recorded", c->name);
	vt_result(name, state >= 0 && (state & 2), "state %x", state);
	snprintf(name, sizeof(name), "%s-intact", c->name);
	r = sys_mount(dev, "/mnt", type, MS_RDONLY, "errors=continue");
	long size = -1;
	long long sum = r == 0 ? file_sum("/mnt/hello.txt", &size) : r;
	long long want = fnv((const unsigned char *)"hello, ext2\n", 12, 2166136261u);
	int names = r == 0 ? walk("/mnt/dir", 0) : 0;
	vt_result(name, r == 0 && size == 12 && sum == want && names >= 40, "mount %ld size %ld sum %llx, %d names in /dir",
		  r, size, sum, names);
	if (r == 0)
		sys_umount("/mnt");
	dump_changes(dev, c->base, c->name);
}
