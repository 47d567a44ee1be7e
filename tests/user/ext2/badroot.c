// ext2 and ext3 volumes whose root inode, root directory or inode geometry
// is damaged (tests/user/ext2/data/mkbadroot.sh): each is refused with its
// errno and leaves the volume's bitmaps and inode table as they were, or
// mounts and then meets the damage as errors, never as a crash, under the
// continue and the remount-ro error policies. After each, a good volume
// mounts and takes file work, and at the end every object cache is
// validated, so that memory the damaged mounts freed or overran shows as
// an allocator report.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"

#define IMG_BLOCKS 2048
#define MS_RDONLY 1
#define MS_REMOUNT 32

// The mount's result on each file system, and for a mounted volume what
// the operations on its root gave (ops_line's text).
struct bad_root {
	const char *kind;
	long ext2, ext3;
	const char *ext2_ops, *ext3_ops;
};

#define REFUSED "ls -5 stat 2 create 5 mkdir 5 rmdir 2 rename 2 unlink 2"
#define EXT3_REFUSED "ls 0 stat 2 create 5 mkdir 5 rmdir 2 rename 2 unlink 2"
#define ALL_DONE "ls 5 stat 0 create 0 mkdir 0 rmdir 0 rename 0 unlink 0"

static const struct bad_root cases[] = {
	{"reg", -EINVAL, -EINVAL, NULL, NULL},
	// ext3 reads no inode without links outside orphan processing.
	{"reg-unlinked", -EINVAL, -ESTALE, NULL, NULL},
	{"nlink0", -EINVAL, -ESTALE, NULL, NULL},
	{"mode0", -EINVAL, -EINVAL, NULL, NULL},
	{"symlink", -EINVAL, -EINVAL, NULL, NULL},
	{"chr", -EINVAL, -EINVAL, NULL, NULL},
	{"deleted", -ESTALE, -ESTALE, NULL, NULL},
	{"size0", -EINVAL, -EINVAL, NULL, NULL},
	{"blocks0", -EINVAL, -EINVAL, NULL, NULL},
	// ext3 reads the root whatever the count says, then no other inode.
	{"icount1", -EINVAL, 0, NULL, EXT3_REFUSED},
	// ext2 checks the directory by pages, the holes after the first
	// block included; ext3 by blocks, passing over the holes.
	{"size-huge", 0, 0, REFUSED, ALL_DONE},
	{"block-far", 0, 0, REFUSED, EXT3_REFUSED},
	{"block-sb", 0, 0, REFUSED, EXT3_REFUSED},
	// The reserved inodes, the journal's among them, stay out of the
	// allocator's range.
	{"first-ino0", -EINVAL, -EINVAL, NULL, NULL},
	{"first-ino-huge", 0, 0, "ls 5 stat 22 create 5 mkdir 5 rmdir 2 rename 22 unlink 22",
	 "ls 5 stat 5 create 28 mkdir 28 rmdir 2 rename 5 unlink 5"},
	{"not-dot", 0, 0, ALL_DONE, ALL_DONE},
	{"reclen0", 0, 0, REFUSED, EXT3_REFUSED},
};

static int err_of(long r) { return r < 0 ? (int)errno : 0; }

// What the volume's root gives: its entries (or the errno of the listing),
// then the errno (0: done) of a look-up, a new file, a new directory and
// its removal, a directory's rename, and an unlink.
static void ops_line(char *out, size_t len)
{
	struct stat st;
	int entries = 0;
	DIR *d = opendir("/mnt");
	errno = 0;
	while (d && readdir(d) && entries < 1000)
		entries++;
	int ls = d ? (errno ? -errno : entries) : -errno;
	if (d)
		closedir(d);
	int look = err_of(stat("/mnt/hello.txt", &st));
	int fd = open("/mnt/new", O_CREAT | O_WRONLY, 0644);
	int create = fd < 0 ? errno : 0;
	if (fd >= 0) {
		memset(buf, 0x33, 3000);
		if (write(fd, buf, 3000) != 3000)
			create = errno ? errno : -1;
		close(fd);
	}
	int mk = err_of(mkdir("/mnt/d", 0755));
	int rm = err_of(rmdir("/mnt/d"));
	int mv = err_of(rename("/mnt/sub", "/mnt/sub2"));
	int ul = err_of(unlink("/mnt/hello.txt"));
	snprintf(out, len, "ls %d stat %d create %d mkdir %d rmdir %d rename %d unlink %d", ls, look, create, mk, rm,
		 mv, ul);
}

// The blocks from the group descriptors up to the inode table's end of
// dev and of the image: the same, or the first block that differs.
static int metadata_differs(const char *dev, const char *img)
{
	int a = open(dev, O_RDONLY), b = open(img, O_RDONLY);
	unsigned char x[1024], y[1024];
	int differs = -1;
	if (a >= 0 && b >= 0 && pread(b, y, sizeof(y), 2048) == sizeof(y)) {
		unsigned itable = y[8] | y[9] << 8 | y[10] << 16 | (unsigned)y[11] << 24;
		differs = 0;
		// 64 inodes of 256 bytes.
		for (unsigned blk = 2; blk < itable + 16 && blk < IMG_BLOCKS && !differs; blk++)
			if (pread(a, x, sizeof(x), (off_t)blk * 1024) != sizeof(x) ||
			    pread(b, y, sizeof(y), (off_t)blk * 1024) != sizeof(y) || memcmp(x, y, sizeof(x)))
				differs = (int)blk;
	}
	if (a >= 0)
		close(a);
	if (b >= 0)
		close(b);
	return differs;
}

// A good volume of the same file system takes files after the damaged one.
static void good_work(const char *fs, const char *kind, const char *policy)
{
	char name[96], img[64];
	snprintf(img, sizeof(img), "/images/%s-good.img", fs);
	snprintf(name, sizeof(name), "%s-%s-%s-good-after", fs, kind, policy);
	long r = copy_image(img, "/dev/ram0");
	if (!r)
		r = sys_mount("/dev/ram0", "/mnt", fs, 0, NULL);
	if (r) {
		vt_result(name, 0, "mount %ld", r);
		return;
	}
	int fd = open("/mnt/sub/work", O_CREAT | O_RDWR, 0644);
	for (int i = 0; i < 20000; i++)
		buf[i] = (unsigned char)(i * 7 + 1);
	long w = fd >= 0 ? write(fd, buf, 20000) : -1;
	if (fd >= 0)
		close(fd);
	unsigned want = fnv(buf, 20000, 2166136261u);
	long size = 0;
	long long sum = file_sum("/mnt/sub/work", &size);
	int ok = w == 20000 && sum == want && size == 20000;
	ok &= mkdir("/mnt/dir2", 0755) == 0 && rename("/mnt/sub/work", "/mnt/dir2/work") == 0;
	ok &= unlink("/mnt/dir2/work") == 0 && rmdir("/mnt/dir2") == 0 && unlink("/mnt/hello.txt") == 0;
	long u = sys_umount("/mnt");
	vt_result(name, ok && u == 0, "write %ld size %ld umount %ld", w, size, u);
}

// Whether /dev/ram1's super block is read-only (the "ro" after the source
// in mountinfo), -1 when it is not mounted.
static int ram1_rdonly(void)
{
	static char info[8192];
	if (vt_read_file("/proc/self/mountinfo", info, sizeof(info)) <= 0)
		return -1;
	const char *at = strstr(info, " /dev/ram1 ");
	return at ? !strncmp(at + 11, "ro", 2) : -1;
}

// Under errors=continue every operation meets the damage and its errno is
// checked; under errors=remount-ro the first error makes the rest refuse,
// and only the mount's result and the survival count.
static void bad_case(const char *fs, const struct bad_root *c, const char *policy)
{
	char name[96], img[64], ops[160];
	long want = !strcmp(fs, "ext2") ? c->ext2 : c->ext3;
	const char *want_ops = !strcmp(fs, "ext2") ? c->ext2_ops : c->ext3_ops;
	int cont = !strcmp(policy, "continue");
	char opts[32];
	snprintf(opts, sizeof(opts), "errors=%s", policy);
	snprintf(img, sizeof(img), "/images/%s-%s.img", fs, c->kind);
	snprintf(name, sizeof(name), "%s-%s-%s-mount", fs, c->kind, policy);
	if (copy_image(img, "/dev/ram1")) {
		vt_result(name, 0, "no image %s", img);
		return;
	}
	long r = sys_mount("/dev/ram1", "/mnt", fs, 0, opts);
	vt_expect_ret(name, r, want);
	if (r == 0) {
		ops_line(ops, sizeof(ops));
		snprintf(name, sizeof(name), "%s-%s-ops", fs, c->kind);
		if (cont)
			vt_result(name, want_ops && !strcmp(ops, want_ops), "%s", ops);
		// ext2's switch to read-only on an error lasts until a remount asks
		// for read-write (ext3's abort outlasts that).
		if (!cont && !strcmp(fs, "ext2")) {
			int was = ram1_rdonly();
			long m = sys_mount("/dev/ram1", "/mnt", fs, MS_REMOUNT, NULL);
			int now = ram1_rdonly();
			snprintf(name, sizeof(name), "%s-%s-remount-rw", fs, c->kind);
			vt_result(name, m == 0 && now == 0, "read-only %d, remount %ld, read-only %d", was, m, now);
		}
		snprintf(name, sizeof(name), "%s-%s-%s-umount", fs, c->kind, policy);
		vt_expect_ret(name, sys_umount("/mnt"), 0);
	} else {
		// A refused volume's allocation state is not touched.
		snprintf(name, sizeof(name), "%s-%s-%s-untouched", fs, c->kind, policy);
		int d = metadata_differs("/dev/ram1", img);
		vt_result(name, d == 0, "block %d differs", d);
	}
	good_work(fs, c->kind, policy);
}

// Every cache's objects checked; the reports go to the console.
static void validate_caches(void)
{
	mkdir("/sys", 0755);
	long r = sys_mount("sysfs", "/sys", "sysfs", 0, NULL);
	DIR *d = r == 0 ? opendir("/sys/kernel/slab") : NULL;
	struct dirent *de;
	int n = 0;
	while (d && (de = readdir(d))) {
		char p[300];
		if (de->d_name[0] == '.')
			continue;
		snprintf(p, sizeof(p), "/sys/kernel/slab/%s/validate", de->d_name);
		if (vt_write_file(p, "1") > 0)
			n++;
	}
	if (d)
		closedir(d);
	vt_result("caches-validated", n > 10, "mount %ld, %d caches", r, n);
}

int main(void)
{
	mkdir("/mnt", 0755);
	mkdir("/proc", 0755);
	(void)sys_mount("proc", "/proc", "proc", 0, NULL);
	static const char *const fss[] = {"ext2", "ext3"}, *const policies[] = {"continue", "remount-ro"};
	for (unsigned p = 0; p < 2; p++)
		for (unsigned f = 0; f < 2; f++)
			for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
				bad_case(fss[f], &cases[i], policies[p]);
	validate_caches();
	vt_end();
}
