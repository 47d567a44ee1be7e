// FAT volumes made by the host's mkfs.fat and mtools: every file of the
// tree reads back with its size and checksum under vfat (FAT12/16/32,
// utf8 names) and msdos; the listing ioctls and the attribute ioctls; a
// write workload on the FAT32 disk (sda) and an msdos one on the FAT12
// disk (sdb), both listed as "fatsum SUM SIZE PATH" for the host's
// mtools and fsck.fat, one of them running out of space inside a page,
// and a third on a "sync" mount (sdc) left mounted at the end;
// damaged volumes refused or failing with EIO, a root without entries.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"
#include "vorix/msdos_fs_abi.h"

#define MS_REMOUNT 0x20
#define MS_SYNCHRONOUS 0x10

static long sys_ioctl(int fd, unsigned long cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }

// Every manifest file (or the 8.3 ones only) matches the mounted tree.
static void check_manifest(const char *name, const char *mnt, int short_only)
{
	FILE *f = fopen("/images/manifest.txt", "r");
	char line[512];
	int files = 0, bad = 0;
	while (f && fgets(line, sizeof(line), f)) {
		unsigned sum;
		long size;
		char flag[4];
		int off;
		if (sscanf(line, "%x %ld %3s %n", &sum, &size, flag, &off) != 3)
			continue;
		char *path = line + off;
		path[strcspn(path, "\n")] = 0;
		if (short_only && flag[0] != 's')
			continue;
		char full[600];
		snprintf(full, sizeof(full), "%s%s", mnt, path);
		long got_size = -1;
		long long got = file_sum(full, &got_size);
		files++;
		if (got < 0 || (unsigned)got != sum || got_size != size) {
			if (!bad) {
				char msg[800];
				snprintf(msg, sizeof(msg), "%s: %s: sum %llx size %ld, want %x %ld\n", name, path, got,
					 got_size, sum, size);
				vt_printf("%s", msg);
			}
			bad++;
		}
	}
	if (f)
		fclose(f);
	vt_result(name, files > 0 && !bad, "%d of %d files differ", bad, files);
}

// open(O_CREAT) as a result: 0 (the file is closed again) or -errno.
static long create_ret(const char *path, int flags)
{
	int fd = open(path, O_CREAT | O_WRONLY | flags, 0644);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}

static int write_pattern(const char *path, long size, int seed)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -errno;
	for (long off = 0; off < size;) {
		long n = size - off < (long)sizeof(buf) ? size - off : (long)sizeof(buf);
		for (long i = 0; i < n; i++)
			buf[i] = (unsigned char)((off + i) * 13 + seed + ((off + i) >> 11));
		if (write(fd, buf, n) != n) {
			int e = errno;
			close(fd);
			return -e;
		}
		off += n;
	}
	return close(fd) ? -errno : 0;
}

// The final state of a written volume, for the host to compare.
static void list_sums(const char *mnt, const char *rel)
{
	char dir[700];
	snprintf(dir, sizeof(dir), "%s%s", mnt, rel);
	DIR *d = opendir(dir);
	struct dirent *e;
	while (d && (e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		char sub[700], full[1400];
		snprintf(sub, sizeof(sub), "%s/%s", rel, e->d_name);
		snprintf(full, sizeof(full), "%s%s", mnt, sub);
		struct stat st;
		if (stat(full, &st))
			continue;
		if (S_ISDIR(st.st_mode)) {
			vt_printf("fatdir %s\n", sub);
			list_sums(mnt, sub);
		} else {
			long size;
			long long sum = file_sum(full, &size);
			char line[1600];
			snprintf(line, sizeof(line), "fatsum %08llx %ld %s\n", sum, size, sub);
			vt_printf("%s", line);
		}
	}
	if (d)
		closedir(d);
}

static void read_volumes(void)
{
	vt_expect_ret("fat12-copy", copy_image("/images/fat12.img", "/dev/ram0"), 0);
	vt_expect_ret("fat16-copy", copy_image("/images/fat16.img", "/dev/ram1"), 0);

	vt_expect_ret("fat12-msdos-mount", sys_mount("/dev/ram0", "/mnt", "msdos", 1, NULL), 0);
	check_manifest("fat12-msdos-read", "/mnt", 1);
	// msdos shows short names in lower case.
	struct stat st;
	vt_expect_ret("fat12-msdos-lower", stat("/mnt/data/nested/deep.txt", &st), 0);
	vt_expect_ret("fat12-msdos-umount", sys_umount("/mnt"), 0);

	vt_expect_ret("fat12-vfat-mount", sys_mount("/dev/ram0", "/mnt", "vfat", 1, NULL), 0);
	check_manifest("fat12-vfat-read", "/mnt", 1);
	vt_expect_ret("fat12-vfat-umount", sys_umount("/mnt"), 0);

	vt_expect_ret("fat16-mount", sys_mount("/dev/ram1", "/mnt", "vfat", 1, "utf8,shortname=mixed"), 0);
	check_manifest("fat16-read", "/mnt", 0);
	// Long names match without regard to case, short aliases reach the
	// same file.
	long size;
	vt_expect_ret("fat16-case-insensitive", file_sum("/mnt/a LONG file NAME with spaces.TXT", &size) > 0, 1);
	vt_expect_ret("fat16-alias", file_sum("/mnt/ALONGF~1.TXT", &size) > 0 && size == 4095, 1);

	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	struct __fat_dirent de[2];
	int found = 0, calls = 0;
	long r;
	while ((r = sys_ioctl(fd, VFAT_IOCTL_READDIR_BOTH, de)) > 0 && calls++ < 100) {
		if (!strcmp(de[0].d_name, "ALONGF~1.TXT") && !strcmp(de[1].d_name, "A long file name with spaces.txt") &&
		    de[1].d_reclen == 32)
			found = 1;
	}
	vt_result("fat16-readdir-both", found && r == 0, "found %d r %ld", found, r);
	lseek(fd, 0, SEEK_SET);
	found = 0;
	calls = 0;
	while ((r = sys_ioctl(fd, VFAT_IOCTL_READDIR_SHORT, de)) > 0 && calls++ < 100)
		if (!strcmp(de[0].d_name, "ALONGF~1.TXT") && de[1].d_name[0] == 0)
			found = 1;
	vt_result("fat16-readdir-short", found && r == 0, "found %d r %ld", found, r);
	close(fd);

	fd = open("/mnt/BIG.BIN", O_RDONLY);
	unsigned attr = 0;
	vt_expect_ret("fat16-get-attributes", sys_ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attr), 0);
	vt_result("fat16-attributes-archive", attr == FAT_ATTR_ARCH, "attr %#x", attr);
	// A seek stops at the largest file size, 2 GiB - 1 below FAT32.
	vt_expect_ret("fat16-seek-to-largest-size", lseek(fd, 0x7fffffffL, SEEK_SET), 0x7fffffffL);
	vt_expect_ret("fat16-seek-past-largest-size", lseek(fd, 1, SEEK_CUR) < 0 ? -errno : 0, -EINVAL);
	close(fd);

	// Read-only mount: no write reaches the volume.
	vt_expect_ret("fat16-ro-create", create_ret("/mnt/new.txt", 0), -EROFS);
	vt_expect_ret("fat16-umount", sys_umount("/mnt"), 0);
}

// What the options set, as /proc/mounts shows them: numbers in any base,
// masks, vfat's and msdos's own words, the rules that tie options
// together; a word nothing knows refuses the mount; a remount keeps
// the options it started with.
static void mount_options(void)
{
	static const struct {
		const char *type, *opts, *shown;
	} rows[] = {
		{"vfat", "uid=0x10,gid=010,umask=007", ",uid=16,gid=8,fmask=0007,dmask=0007,allow_utime=0020,codepage=cp437,"
		 "iocharset=ascii,shortname=mixed,errors=remount-ro"},
		{"vfat", "dmask=022,fmask=0133,allow_utime=0777,check=strict,usefree,quiet,showexec,sys_immutable",
		 ",fmask=0133,dmask=0022,allow_utime=0022,codepage=cp437,iocharset=ascii,shortname=mixed,check=s,"
		 "usefree,quiet,showexec,sys_immutable,"},
		{"vfat", "nocase,utf8,uni_xlate,nonumtail,rodir,flush,tz=UTC,errors=continue,iocharset=iso8859-1",
		 ",iocharset=iso8859-1,shortname=win95,uni_xlate,nonumtail,rodir,flush,tz=UTC,errors=continue"},
		{"vfat", "shortname=lower,nonumtail=1,utf8=yes,nonumtail=no,check=r,errors=panic",
		 ",shortname=lower,check=r,utf8,errors=panic"},
		{"vfat", "shortname=winnt,conv=b,posix,debug", ",shortname=winnt,errors=remount-ro"},
		{"msdos", "dots,nocase,check=relaxed,codepage=437", ",codepage=cp437,check=r,dotsOK=yes,nocase,errors="},
		{"msdos", "dotsOK=yes,nodots", ",codepage=cp437,errors=remount-ro"},
	};
	mkdir("/proc", 0755);
	sys_mount("proc", "/proc", "proc", 0, NULL);
	static char mounts[4096];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char name[48];
		snprintf(name, sizeof(name), "opts-%u-mount", i);
		if (vt_expect_ret(name, sys_mount("/dev/ram1", "/mnt", rows[i].type, 1, rows[i].opts), 0) != 1)
			continue;
		long n = vt_read_file("/proc/mounts", mounts, sizeof(mounts) - 1);
		mounts[n > 0 ? n : 0] = 0;
		char *line = strstr(mounts, "/dev/ram1 /mnt ");
		if (line)
			line[strcspn(line, "\n")] = 0;
		snprintf(name, sizeof(name), "opts-%u-shown", i);
		vt_result(name, line && strstr(line, rows[i].shown), "%s: want %s", line ? line : "(none)", rows[i].shown);
		if (i == 0) {
			// The new uid is not read: the old options stay.
			vt_expect_ret("opts-remount", sys_mount("/dev/ram1", "/mnt", "vfat", MS_REMOUNT | 1, "uid=5"), 0);
			n = vt_read_file("/proc/mounts", mounts, sizeof(mounts) - 1);
			mounts[n > 0 ? n : 0] = 0;
			vt_result("opts-remount-keeps", strstr(mounts, ",uid=16,gid=8,") && !strstr(mounts, "uid=5"),
				  "%s", mounts);
		}
		sys_umount("/mnt");
	}
	static const struct {
		const char *type, *opts;
	} refused[] = {
		{"vfat", "bogus"}, {"vfat", "uid="}, {"vfat", "umask=9"}, {"vfat", "dots"}, {"msdos", "utf8"},
		{"msdos", "iocharset=ascii"}, {"vfat", "codepage=999"}, {"vfat", "iocharset=nosuch"},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char name[64];
		snprintf(name, sizeof(name), "opts-refused-%s-%s", refused[i].type, refused[i].opts);
		vt_expect_ret(name, sys_mount("/dev/ram1", "/mnt", refused[i].type, 1, refused[i].opts), -EINVAL);
	}
	// "usefree" trusts FSINFO's free count (read from sector 1 when the
	// boot sector names none) only where its signatures hold; without it
	// the FAT is counted.
	static const struct {
		const char *img, *opts;
		int stored;
	} counts[] = {
		{"/images/fsinfo-count.img", "usefree", 1}, {"/images/fsinfo-count.img", NULL, 0},
		{"/images/fsinfo-zero.img", "usefree", 1}, {"/images/fsinfo-bad.img", "usefree", 0},
	};
	for (unsigned i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
		char name[96];
		snprintf(name, sizeof(name), "usefree-%s-%s", counts[i].img + 8, counts[i].opts ? counts[i].opts : "none");
		copy_image(counts[i].img, "/dev/ram2");
		struct statfs sfs;
		long r = sys_mount("/dev/ram2", "/mnt", "vfat", 1, counts[i].opts);
		long bfree = r == 0 && statfs("/mnt", &sfs) == 0 ? (long)sfs.f_bfree : r;
		vt_result(name, counts[i].stored ? bfree == 1234 : bfree > 8000, "free %ld", bfree);
		if (r == 0)
			sys_umount("/mnt");
	}
	// With a trusted count of 0 an allocation fails at once; counted, the
	// volume has room.
	copy_image("/images/fsinfo-count.img", "/dev/ram2");
	int dev = open("/dev/ram2", O_WRONLY);
	static const unsigned char zero[4];
	vt_expect_ret("usefree-none-left-patch", dev >= 0 && pwrite(dev, zero, 4, 512 + 0x1e8) == 4, 1);
	if (dev >= 0)
		close(dev);
	static const struct {
		const char *opts;
		long want;
	} writes[] = {{"usefree", -ENOSPC}, {NULL, 0}};
	for (unsigned i = 0; i < 2; i++) {
		char name[64];
		snprintf(name, sizeof(name), "usefree-none-left-write-%s", writes[i].opts ? writes[i].opts : "counted");
		if (sys_mount("/dev/ram2", "/mnt", "vfat", 0, writes[i].opts) != 0) {
			vt_result(name, 0, "mount failed");
			continue;
		}
		vt_expect_ret(name, write_pattern(writes[i].opts ? "/mnt/a.bin" : "/mnt/b.bin", 5000, 1), writes[i].want);
		sys_umount("/mnt");
	}
	// A stored count above the volume's clusters is not believed, even
	// with "usefree": the FAT is counted.
	copy_image("/images/fsinfo-count.img", "/dev/ram2");
	dev = open("/dev/ram2", O_WRONLY);
	static const unsigned char over[4] = {0xff, 0xff, 0xff, 0x7f};
	vt_expect_ret("usefree-over-patch", dev >= 0 && pwrite(dev, over, 4, 512 + 0x1e8) == 4, 1);
	if (dev >= 0)
		close(dev);
	if (vt_expect_ret("usefree-over-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 1, "usefree"), 0) == 1) {
		struct statfs sfs;
		int r = statfs("/mnt", &sfs);
		vt_result("usefree-over-counted", r == 0 && sfs.f_bfree > 8000 && sfs.f_bfree <= sfs.f_blocks,
			  "free %ld of %ld", r == 0 ? (long)sfs.f_bfree : -1L, r == 0 ? (long)sfs.f_blocks : -1L);
		sys_umount("/mnt");
	}
	// Their room is wanted by the volumes that follow.
	for (unsigned i = 0; i < sizeof(counts) / sizeof(counts[0]); i++)
		unlink(counts[i].img);
	// utf8 as the I/O set mounts, with the warning.
	if (vt_expect_ret("opts-iocharset-utf8", sys_mount("/dev/ram1", "/mnt", "vfat", 1, "iocharset=utf8"), 0) == 1)
		sys_umount("/mnt");
}

static void write_fat32(void)
{
	long size;
	if (vt_expect_ret("fat32-mount", sys_mount("/dev/sda", "/mnt", "vfat", 0, "utf8"), 0) != 1)
		return;
	check_manifest("fat32-read", "/mnt", 0);

	// A short alias looked up before its file exists is found once the
	// file is made under its long name.
	vt_expect_ret("w-alias-absent", access("/mnt/ALIASN~1.TXT", F_OK) ? -errno : 0, -ENOENT);
	vt_expect_ret("w-alias-create", create_ret("/mnt/Alias name here.txt", 0), 0);
	vt_expect_ret("w-alias-found", access("/mnt/ALIASN~1.TXT", F_OK) ? -errno : 0, 0);
	vt_expect_ret("w-alias-unlink", unlink("/mnt/Alias name here.txt"), 0);

	// Long names, deep directories, a file over many clusters.
	vt_expect_ret("w-mkdir", mkdir("/mnt/New Directory With Long Name", 0755), 0);
	char path[1024] = "/mnt/New Directory With Long Name";
	int ok = 1;
	for (int i = 0; i < 10 && ok; i++) {
		size_t l = strlen(path);
		snprintf(path + l, sizeof(path) - l, "/sub directory %d", i);
		ok = mkdir(path, 0755) == 0;
	}
	vt_result("w-deep-dirs", ok, "mkdir %s: %s", path, strerror(errno));
	strcat(path, "/deep file.bin");
	vt_expect_ret("w-deep-file", write_pattern(path, 5000, 1), 0);
	vt_expect_ret("w-big", write_pattern("/mnt/many clusters.bin", 1234567, 2), 0);
	vt_expect_ret("w-big-size", file_sum("/mnt/many clusters.bin", &size) > 0 && size == 1234567, 1);
	vt_expect_ret("w-utf8", write_pattern("/mnt/gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac.txt", 999, 3), 0);
	vt_expect_ret("w-short", write_pattern("/mnt/SHORT.TXT", 10, 4), 0);
	vt_expect_ret("w-exists-case", create_ret("/mnt/short.txt", O_EXCL),
		      -EEXIST);
	for (int i = 0; i < 12; i++) {
		char n[64];
		snprintf(n, sizeof(n), "/mnt/Long File Name %d.txt", i);
		ok &= write_pattern(n, 100 + i, 5 + i) == 0;
	}
	vt_result("w-numeric-tails", ok, "a write failed");

	// A full directory cluster (512-byte clusters hold 16 entries) and a
	// 250-character name: its 21 entries take two new clusters at once.
	ok = mkdir("/mnt/full", 0755) == 0;
	for (int i = 0; i < 14 && ok; i++) {
		char n[64];
		snprintf(n, sizeof(n), "/mnt/full/F%d.TXT", i);
		ok = write_pattern(n, 10 + i, 20 + i) == 0;
	}
	char big_name[300] = "/mnt/full/";
	for (int i = 0; i < 246; i++)
		big_name[10 + i] = (char)('a' + i % 26);
	strcpy(big_name + 256, ".bin");
	ok = ok && write_pattern(big_name, 3333, 40) == 0;
	vt_result("w-two-cluster-run", ok && file_sum(big_name, &size) > 0 && size == 3333, "%s", strerror(errno));

	// Renames between long and short names, and over a file.
	vt_expect_ret("w-rename-long-short", rename("/mnt/Old Name.txt", "/mnt/OLDNAME.TXT"), 0);
	vt_expect_ret("w-rename-short-long", rename("/mnt/SHORT.TXT", "/mnt/Now a long name.txt"), 0);
	vt_expect_ret("w-rename-over", rename("/mnt/Long File Name 0.txt", "/mnt/Long File Name 1.txt"), 0);
	vt_expect_ret("w-rename-dir", rename("/mnt/New Directory With Long Name/sub directory 0",
					     "/mnt/moved directory"), 0);

	// Truncates down and up, unlinks, rmdir.
	vt_expect_ret("w-truncate-down", truncate("/mnt/many clusters.bin", 70001), 0);
	vt_expect_ret("w-truncate-up", truncate("/mnt/BIG.BIN", 400000), 0);
	vt_expect_ret("w-unlink", unlink("/mnt/Long File Name 5.txt"), 0);
	vt_expect_ret("w-unlink-gone", access("/mnt/Long File Name 5.txt", F_OK) ? -errno : 0, -ENOENT);
	vt_expect_ret("w-rmdir-notempty", rmdir("/mnt/DATA") ? -errno : 0, -ENOTEMPTY);
	vt_expect_ret("w-mkdir-rmdir", mkdir("/mnt/gone", 0755) || rmdir("/mnt/gone") ? -errno : 0, 0);
	vt_expect_ret("w-bad-name", create_ret("/mnt/a:b", 0), -EINVAL);
	char longname[300];
	memset(longname, 'x', sizeof(longname));
	memcpy(longname, "/mnt/", 5);
	longname[5 + 256] = 0;
	vt_expect_ret("w-too-long", create_ret(longname, 0), -ENAMETOOLONG);

	// A full volume: ENOSPC, and the space comes back.
	int fd = open("/mnt/filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	long n, total = 0;
	memset(buf, 0x5a, sizeof(buf));
	while ((n = write(fd, buf, sizeof(buf))) > 0)
		total += n;
	int e = errno;
	close(fd);
	vt_result("w-full", n < 0 && e == ENOSPC && total > (30 << 20), "n %ld errno %d total %ld", n, e, total);
	vt_expect_ret("w-full-unlink", unlink("/mnt/filler"), 0);
	vt_expect_ret("w-after-full", write_pattern("/mnt/after full.bin", 100000, 9), 0);

	vt_expect_ret("w-sync", sys_umount("/mnt"), 0);
	vt_expect_ret("w-remount", sys_mount("/dev/sda", "/mnt", "vfat", 1, "utf8"), 0);
	list_sums("/mnt", "");
	vt_expect_ret("w-umount", sys_umount("/mnt"), 0);
}

static void write_msdos(void)
{
	if (vt_expect_ret("m-mount", sys_mount("/dev/sdb", "/mnt", "msdos", 0, "dots"), 0) != 1)
		return;
	vt_expect_ret("m-create", write_pattern("/mnt/readme.txt", 3000, 11), 0);
	int fd = open("/mnt/README.TXT", O_RDONLY);
	vt_expect_ret("m-same-83", fd >= 0, 1);
	close(fd);
	vt_expect_ret("m-truncated-name", write_pattern("/mnt/verylongname.text", 10, 12), 0);
	vt_expect_ret("m-truncated-same", access("/mnt/VERYLONG.TEX", F_OK), 0);
	vt_expect_ret("m-mkdir", mkdir("/mnt/dir", 0755), 0);
	vt_expect_ret("m-nested", write_pattern("/mnt/dir/file.bin", 20000, 13), 0);
	vt_expect_ret("m-hidden", write_pattern("/mnt/.profile", 5, 14), 0);
	vt_expect_ret("m-hidden-not-plain", access("/mnt/profile", F_OK) ? -errno : 0, -ENOENT);
	vt_expect_ret("m-hidden-clash", create_ret("/mnt/profile", 0), -EINVAL);
	vt_expect_ret("m-plain-not-hidden", access("/mnt/.readme.txt", F_OK) ? -errno : 0, -ENOENT);
	vt_expect_ret("m-star", create_ret("/mnt/a*b", 0), -EINVAL);
	vt_expect_ret("m-rename", rename("/mnt/dir/file.bin", "/mnt/moved.bin"), 0);

	// A page written with only three 512-byte clusters left: ENOSPC, and
	// the clusters taken for its first blocks are given back. The empty
	// file stays for the host's fsck.fat.
	int ffd = open("/mnt/filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	long n, total = 0;
	memset(buf, 0x5a, 512);
	while ((n = write(ffd, buf, 512)) == 512)
		total += n;
	struct statfs sfs;
	long before = ftruncate(ffd, total - 3 * 512) == 0 && statfs("/mnt", &sfs) == 0 ? (long)sfs.f_bfree : -1;
	close(ffd);
	vt_result("m-three-free", before == 3 && sfs.f_bsize == 512, "%ld free of %ld bytes", before, (long)sfs.f_bsize);
	int pfd = open("/mnt/nospace.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	memset(buf, 0xa5, 4096);
	n = write(pfd, buf, 4096);
	int e = errno;
	struct stat st;
	long size = fstat(pfd, &st) == 0 ? (long)st.st_size : -1;
	close(pfd);
	long after = statfs("/mnt", &sfs) == 0 ? (long)sfs.f_bfree : -1;
	vt_result("m-page-nospace", n < 0 && e == ENOSPC && size == 0 && after == before,
		  "write %ld errno %d, size %ld, %ld clusters free after, %ld before", n, e, size, after, before);
	vt_expect_ret("m-filler-unlink", unlink("/mnt/filler"), 0);
	vt_expect_ret("m-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("m-remount", sys_mount("/dev/sdb", "/mnt", "msdos", 1, NULL), 0);
	list_sums("/mnt", "");
	vt_expect_ret("m-umount2", sys_umount("/mnt"), 0);
}

static int listed(const char *dir, const char *want);

// Whether every FAT copy of the volume on dev holds the same bytes as
// the first; -1 when the volume cannot be read.
static int fats_agree(const char *dev)
{
	unsigned char bs[512];
	int fd = open(dev, O_RDONLY);
	if (fd < 0 || pread(fd, bs, sizeof(bs), 0) != (long)sizeof(bs)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	long bps = bs[11] | bs[12] << 8, res = bs[14] | bs[15] << 8, nfats = bs[16];
	long fatsz = bs[22] | bs[23] << 8;
	if (!fatsz)
		fatsz = bs[36] | bs[37] << 8 | bs[38] << 16 | (long)bs[39] << 24;
	long len = fatsz * bps;
	unsigned char *first = malloc(len), *copy = malloc(len);
	int same = first && copy && pread(fd, first, len, res * bps) == len;
	for (long k = 1; same && k < nfats; k++)
		same = pread(fd, copy, len, (res + k * fatsz) * bps) == len && !memcmp(first, copy, len);
	free(first);
	free(copy);
	close(fd);
	return same;
}

static void damaged(void)
{
	static const struct {
		const char *img;
		long want;
	} refused[] = {
		{"/images/bad-media.img", -EINVAL},   {"/images/bad-secsize.img", -EINVAL},
		{"/images/bad-reserved.img", -EINVAL}, {"/images/bad-fats.img", -EINVAL},
		{"/images/bad-clusters.img", -EINVAL}, {"/images/bad-count.img", -EINVAL},
		{"/images/fsinfo-past.img", -EIO},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		copy_image(refused[i].img, "/dev/ram2");
		if (vt_expect_ret(refused[i].img, sys_mount("/dev/ram2", "/mnt", "vfat", 1, NULL), refused[i].want) != 1)
			sys_umount("/mnt");
	}
	// Slots whose checksum is not the alias's: the short name alone.
	copy_image("/images/bad-checksum.img", "/dev/ram2");
	if (vt_expect_ret("bad-checksum-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 1, NULL), 0) == 1) {
		struct stat st;
		vt_expect_ret("bad-checksum-long-gone", stat("/mnt/MixedCase.Txt", &st) ? -errno : 0, -ENOENT);
		vt_expect_ret("bad-checksum-short", stat("/mnt/MIXEDC~1.TXT", &st), 0);
		// A run cut by a plain entry: that entry is listed, the rest of
		// the run is not, the alias still reaches the file.
		vt_expect_ret("cut-run-entry", listed("/mnt", "X.TXT"), 1);
		vt_expect_ret("cut-run-long-gone", listed("/mnt", "A long file name with spaces.txt"), 0);
		vt_expect_ret("cut-run-alias", stat("/mnt/ALONGF~1.TXT", &st) == 0 && st.st_size == 4095, 1);
		sys_umount("/mnt");
	}
	// A root that holds no entry lists the two dots and ends.
	copy_image("/images/root-zero.img", "/dev/ram2");
	if (vt_expect_ret("root-zero-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 1, NULL), 0) == 1) {
		DIR *d = opendir("/mnt");
		int names = 0, dots = 0;
		for (struct dirent *ent; d && names < 10 && (ent = readdir(d)); names++)
			dots += !strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..");
		if (d)
			closedir(d);
		vt_result("root-zero-list", d && names == 2 && dots == 2, "%d names, %d dots", names, dots);
		sys_umount("/mnt");
	}
	// Chains that loop, run past the end or into free space: the read
	// fails with EIO, the rest of the volume reads.
	static const char *chains[] = {"/images/chain-loop.img", "/images/chain-past.img", "/images/chain-free.img"};
	for (unsigned i = 0; i < 3; i++) {
		copy_image(chains[i], "/dev/ram2");
		char name[80];
		snprintf(name, sizeof(name), "%s-mount", chains[i]);
		if (vt_expect_ret(name, sys_mount("/dev/ram2", "/mnt", "vfat", 1, "errors=continue"), 0) != 1)
			continue;
		long size;
		struct stat st;
		snprintf(name, sizeof(name), "%s-eio", chains[i]);
		if (i == 0)
			vt_expect_ret(name, stat("/mnt/DATA/BLOCK.BIN", &st) ? -errno : 0, -EIO);
		else
			vt_expect_ret(name, file_sum("/mnt/BIG.BIN", &size), -EIO);
		snprintf(name, sizeof(name), "%s-others", chains[i]);
		vt_expect_ret(name, file_sum("/mnt/PAGE.BIN", &size) > 0 && size == 4097, 1);
		sys_umount("/mnt");
	}
	// Freeing a chain that runs into free space stops there and says so;
	// with errors=continue the volume stays writable, by default it is
	// made read-only.
	static const struct {
		const char *opts;
		long write;
	} policies[] = {{"errors=continue", 0}, {NULL, -EROFS}};
	for (unsigned i = 0; i < 2; i++) {
		char name[64];
		const char *w = policies[i].opts ? policies[i].opts : "default";
		copy_image("/images/chain-free.img", "/dev/ram2");
		snprintf(name, sizeof(name), "chain-free-rw-mount-%s", w);
		if (vt_expect_ret(name, sys_mount("/dev/ram2", "/mnt", "vfat", 0, policies[i].opts), 0) != 1)
			continue;
		unlink("/mnt/BIG.BIN");
		struct stat st;
		snprintf(name, sizeof(name), "chain-free-unlinked-%s", w);
		vt_expect_ret(name, stat("/mnt/BIG.BIN", &st) ? -errno : 0, -ENOENT);
		snprintf(name, sizeof(name), "chain-free-write-after-%s", w);
		vt_expect_ret(name, write_pattern("/mnt/after.bin", 3000, 5), policies[i].write);
		sys_umount("/mnt");
		// The clusters freed before the walk met free space are free in
		// the second FAT as well.
		snprintf(name, sizeof(name), "chain-free-fats-agree-%s", w);
		vt_expect_ret(name, fats_agree("/dev/ram2"), 1);
	}
}

// The volume's head (its FAT already chains 2 MiB from cluster 2 for the
// root's FULL) and then that directory: ".", "..", and F0000002.TXT on.
static int fill_full_dir(const char *img, const char *dev)
{
	if (copy_image(img, dev))
		return -1;
	unsigned char bs[512];
	int fd = open(dev, O_RDWR);
	if (fd < 0 || pread(fd, bs, sizeof(bs), 0) != (long)sizeof(bs))
		return -1;
	long bps = bs[11] | bs[12] << 8, res = bs[14] | bs[15] << 8, nfats = bs[16];
	long rootents = bs[17] | bs[18] << 8, fatsz = bs[22] | bs[23] << 8;
	long data = (res + nfats * fatsz) * bps + rootents * 32;
	// In pieces of 2048 entries: the guest's memory is short.
	static unsigned char piece[2048 * 32];
	int ok = 1;
	for (int n = 0; ok && n < 65536; n++) {
		unsigned char *e = piece + (n % 2048) * 32;
		memset(e, 0, 32);
		if (n < 2) {
			memcpy(e, n ? "..         " : ".          ", 11);
			e[26] = n ? 0 : 2;
		} else {
			char name[12];
			snprintf(name, sizeof(name), "F%07dTXT", n);
			memcpy(e, name, 11);
		}
		e[11] = n < 2 ? 0x10 : 0x20;
		if (n % 2048 == 2047)
			ok = pwrite(fd, piece, sizeof(piece), data + (long)(n - 2047) * 32) == (long)sizeof(piece);
	}
	close(fd);
	return ok ? 0 : -1;
}

// Directories grow by whole clusters: a run that finds free entries
// only at a subdirectory's end puts the rest in a new cluster; the
// FAT12/16 root cannot grow and fills up with ENOSPC.
static void dir_growth(void)
{
	copy_image("/images/fat12.img", "/dev/ram2");
	if (vt_expect_ret("grow-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 0, NULL), 0) != 1)
		return;
	struct statfs sfs;
	int per = statfs("/mnt", &sfs) == 0 ? (int)(sfs.f_bsize / 32) : 16;
	char path[80];
	int ok = mkdir("/mnt/grow", 0755) == 0;
	// "." and "..", then short names up to one free entry before the end.
	for (int i = 0; ok && i < per - 3; i++) {
		snprintf(path, sizeof(path), "/mnt/grow/S%02d.TXT", i);
		ok = create_ret(path, O_EXCL) == 0;
	}
	ok = ok && write_pattern("/mnt/grow/A name that needs three slots.txt", 777, 21) == 0;
	vt_result("grow-split-run", ok, "%s", strerror(errno));
	int made = 0;
	long r = 0;
	while (made < 1000 && (r = create_ret((snprintf(path, sizeof(path), "/mnt/R%03d", made), path), O_EXCL)) == 0)
		made++;
	vt_result("grow-root-full", r == -ENOSPC && made > 100, "%d made, then %ld", made, r);
	vt_expect_ret("grow-umount", sys_umount("/mnt"), 0);
	if (vt_expect_ret("grow-remount", sys_mount("/dev/ram2", "/mnt", "vfat", 1, NULL), 0) != 1)
		return;
	long size = 0;
	int names = 0;
	DIR *d = opendir("/mnt/grow");
	for (struct dirent *ent; d && names < 100 && (ent = readdir(d));)
		names++;
	if (d)
		closedir(d);
	vt_result("grow-read-back",
		  names == per && file_sum("/mnt/grow/A name that needs three slots.txt", &size) > 0 && size == 777 &&
			  access("/mnt/grow/S00.TXT", F_OK) == 0,
		  "%d names of %d, size %ld", names, per, size);
	sys_umount("/mnt");

	// A directory holding its 65536 entries takes no more, short or long,
	// and keeps every one it has.
	vt_expect_ret("full-dir-fill", fill_full_dir("/images/dir-full.img", "/dev/ram2"), 0);
	if (vt_expect_ret("full-dir-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 0, NULL), 0) != 1)
		return;
	struct statfs before, after;
	int counted = statfs("/mnt", &before) == 0;
	vt_expect_ret("full-dir-short", create_ret("/mnt/FULL/NEW.TXT", O_EXCL), -ENOSPC);
	vt_expect_ret("full-dir-long", create_ret("/mnt/FULL/a name of three slots here.txt", O_EXCL), -ENOSPC);
	vt_expect_ret("full-dir-mkdir", mkdir("/mnt/FULL/sub", 0755) ? -errno : 0, -ENOSPC);
	struct stat st;
	vt_expect_ret("full-dir-last", stat("/mnt/FULL/F0065535.TXT", &st), 0);
	vt_expect_ret("full-dir-size", stat("/mnt/FULL", &st) == 0 && st.st_size == 2 << 20, 1);
	// The refused subdirectory's cluster is free again, in every FAT.
	counted = counted && statfs("/mnt", &after) == 0;
	vt_result("full-dir-no-leak", counted && after.f_bfree == before.f_bfree, "%ld free before, %ld after",
		  (long)before.f_bfree, counted ? (long)after.f_bfree : -1L);
	sys_umount("/mnt");
	vt_expect_ret("full-dir-fats-agree", fats_agree("/dev/ram2"), 1);
}

// What a FAT entry can hold: owner and group are the mount's, a mode
// survives only as the read-only bit, the root takes no attributes; with
// "quiet" the refusals succeed without changing anything.
static void attributes(void)
{
	copy_image("/images/fat12.img", "/dev/ram2");
	if (vt_expect_ret("attr-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 0, "umask=0"), 0) != 1)
		return;
	const char *f = "/mnt/attr.txt";
	create_ret(f, 0);
	static const struct {
		const char *name;
		int mode;	// chmod to this, or -1 for chown to user 1
		long ret;
		int shown, attr;	// the mode and attributes afterwards
	} rows[] = {
		{"attr-chown", -1, -EPERM, 0777, FAT_ATTR_ARCH},
		{"attr-chmod-some-write", 0757, 0, 0777, FAT_ATTR_ARCH},
		{"attr-chmod-exec", 0666, 0, 0777, FAT_ATTR_ARCH},
		{"attr-chmod-readonly", 0555, 0, 0555, FAT_ATTR_ARCH | FAT_ATTR_RO},
		{"attr-chmod-writable", 0777, 0, 0777, FAT_ATTR_ARCH},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long r = rows[i].mode < 0 ? chown(f, 1, -1) : chmod(f, rows[i].mode);
		r = r ? -errno : 0;
		struct stat st = {};
		unsigned attr = 0;
		int fd = open(f, O_RDONLY);
		stat(f, &st);
		sys_ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attr);
		close(fd);
		vt_result(rows[i].name,
			  r == rows[i].ret && (int)(st.st_mode & 0777) == rows[i].shown && (int)attr == rows[i].attr &&
				  st.st_uid == 0,
			  "ret %ld mode %o attr %#x uid %d", r, (unsigned)(st.st_mode & 0777), attr, (int)st.st_uid);
	}
	int fd = open("/mnt", O_RDONLY | O_DIRECTORY);
	unsigned a = FAT_ATTR_ARCH | FAT_ATTR_DIR;
	vt_expect_ret("attr-root-archive", sys_ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a), -EINVAL);
	a = FAT_ATTR_DIR;
	vt_expect_ret("attr-root-dir", sys_ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a), 0);
	close(fd);
	// A write sets the archive bit again, and a write past the end fills
	// the gap with zeros on the volume.
	struct statfs sfs;
	long free_before = statfs("/mnt", &sfs) == 0 ? (long)sfs.f_bfree : -1;
	fd = open(f, O_RDWR);
	a = 0;
	unsigned cleared = 1, after = 0;
	sys_ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a);
	sys_ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &cleared);
	long w = pwrite(fd, "x", 1, 100000);
	sys_ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &after);
	close(fd);
	vt_result("attr-write-archive", cleared == 0 && w == 1 && after == FAT_ATTR_ARCH, "cleared %#x write %ld after %#x",
		  cleared, w, after);
	vt_expect_ret("attr-umount", sys_umount("/mnt"), 0);
	if (vt_expect_ret("attr-quiet-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 0, "quiet"), 0) != 1)
		return;
	struct stat st = {};
	long r = chown(f, 1, -1) ? -errno : 0;
	stat(f, &st);
	vt_result("attr-quiet-chown", r == 0 && st.st_uid == 0, "ret %ld uid %d", r, (int)st.st_uid);
	fd = open(f, O_RDONLY);
	long n = fd >= 0 ? read(fd, buf, 100001) : -1;
	int zeros = 1;
	for (long i = 0; i < n - 1; i++)
		zeros &= buf[i] == 0;
	close(fd);
	vt_result("attr-gap-zero", n == 100001 && zeros && buf[100000] == 'x', "read %ld zeros %d", n, zeros);
	// Truncating to nothing gives every cluster back.
	long free_after = truncate(f, 0) == 0 && statfs("/mnt", &sfs) == 0 ? (long)sfs.f_bfree : -2;
	vt_result("attr-truncate-free", free_after == free_before, "%ld free, %ld before", free_after, free_before);
	sys_umount("/mnt");
}

// Name rules at creation, per name space and check level: what is
// refused, and what is the same name as an existing file.
static void name_rules(void)
{
	static const struct {
		const char *type, *opts, *path;
		long want;
	} rows[] = {
		{"vfat", NULL, "/mnt/trailing ", -EINVAL},
		{"vfat", NULL, "/mnt/foo.txt", -EEXIST},	// FOO.TXT exists
		{"vfat", NULL, "/mnt/same.", -EEXIST},	// "same" exists
		{"vfat", NULL, "/mnt/...", -ENOENT},
		{"msdos", NULL, "/mnt/verylongname.text", 0},
		{"msdos", NULL, "/mnt/a+b.c", 0},
		{"msdos", NULL, "/mnt/abc", -EEXIST},	// ABC exists
		{"msdos", NULL, "/mnt/a*b", -EINVAL},
		{"msdos", "check=strict", "/mnt/verylongname.text", -EINVAL},
		{"msdos", "check=strict", "/mnt/verylongname.txt", -EINVAL},
		{"msdos", "check=strict", "/mnt/a+b.c", -EINVAL},
		{"msdos", "check=strict", "/mnt/ABC", -EINVAL},
		{"msdos", "check=relaxed", "/mnt/a*b", 0},
		{"msdos", NULL, "/mnt/ ", -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char name[96];
		snprintf(name, sizeof(name), "names-%s-%s-%s", rows[i].type, rows[i].opts ? rows[i].opts : "default",
			 rows[i].path + 5);
		copy_image("/images/fat12.img", "/dev/ram2");
		if (sys_mount("/dev/ram2", "/mnt", rows[i].type, 0, rows[i].opts)) {
			vt_result(name, 0, "mount: %s", strerror(errno));
			continue;
		}
		// msdos with check=strict takes lower case only.
		long pre = strcmp(rows[i].type, "msdos") ? create_ret("/mnt/FOO.TXT", O_EXCL) | create_ret("/mnt/same", O_EXCL)
							 : create_ret("/mnt/abc", O_EXCL);
		long r = create_ret(rows[i].path, O_EXCL);
		vt_result(name, pre == 0 && r == rows[i].want, "pre %ld, got %ld want %ld", pre, r, rows[i].want);
		sys_umount("/mnt");
	}
	// The short alias vfat makes for a long name, reachable by itself.
	static const struct {
		const char *opts, *path, *alias;
	} aliases[] = {
		{NULL, "/mnt/Long File Name.txt", "/mnt/LONGFI~1.TXT"},
		{"nonumtail", "/mnt/Long File Name.txt", "/mnt/LONGFILE.TXT"},
		{NULL, "/mnt/...test", "/mnt/TEST~1"},
		{"nonumtail", "/mnt/...test", "/mnt/TEST"},
	};
	for (unsigned i = 0; i < sizeof(aliases) / sizeof(aliases[0]); i++) {
		char name[96];
		snprintf(name, sizeof(name), "alias-%s-%s", aliases[i].opts ? aliases[i].opts : "default", aliases[i].alias + 5);
		copy_image("/images/fat12.img", "/dev/ram2");
		if (sys_mount("/dev/ram2", "/mnt", "vfat", 0, aliases[i].opts)) {
			vt_result(name, 0, "mount: %s", strerror(errno));
			continue;
		}
		long r = create_ret(aliases[i].path, O_EXCL);
		long a = access(aliases[i].alias, F_OK) ? -errno : 0;
		vt_result(name, r == 0 && a == 0, "create %ld, alias %ld", r, a);
		sys_umount("/mnt");
	}
}

static int listed(const char *dir, const char *want)
{
	DIR *d = opendir(dir);
	int found = 0;
	for (struct dirent *ent; d && !found && (ent = readdir(d));)
		found = !strcmp(ent->d_name, want);
	if (d)
		closedir(d);
	return found;
}

// Short names that winnt stores without a long name (one part in lower
// case), as each display rule shows them.
static void short_name_display(void)
{
	copy_image("/images/fat12.img", "/dev/ram2");
	if (vt_expect_ret("shown-create-mount", sys_mount("/dev/ram2", "/mnt", "vfat", 0, "shortname=winnt"), 0) != 1)
		return;
	vt_expect_ret("shown-create", create_ret("/mnt/notes.TXT", O_EXCL) | create_ret("/mnt/READ.me", O_EXCL), 0);
	sys_umount("/mnt");
	static const struct {
		const char *opts, *base_lower, *ext_lower;
	} rows[] = {
		{"shortname=winnt", "notes.TXT", "READ.me"},
		{"shortname=win95", "NOTES.TXT", "READ.ME"},
		{"shortname=lower", "notes.txt", "read.me"},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		char name[64];
		snprintf(name, sizeof(name), "shown-%s", rows[i].opts);
		if (sys_mount("/dev/ram2", "/mnt", "vfat", 1, rows[i].opts)) {
			vt_result(name, 0, "mount: %s", strerror(errno));
			continue;
		}
		vt_result(name, listed("/mnt", rows[i].base_lower) && listed("/mnt", rows[i].ext_lower), "want %s and %s",
			  rows[i].base_lower, rows[i].ext_lower);
		sys_umount("/mnt");
	}
}

// A "sync" mount: every change is on the disk when its call returns, so
// the machine restarts with the volume still mounted and the host finds
// the listing on the disk, clean. A run of 21 entries that takes two
// 512-byte clusters at once is among them.
static void write_sync(void)
{
	if (vt_expect_ret("s-mount", sys_mount("/dev/sdc", "/mnt", "vfat", MS_SYNCHRONOUS, NULL), 0) != 1)
		return;
	vt_expect_ret("s-mkdir", mkdir("/mnt/A long directory name", 0755), 0);
	int ok = mkdir("/mnt/full", 0755) == 0;
	for (int i = 0; i < 14 && ok; i++) {
		char n[64];
		snprintf(n, sizeof(n), "/mnt/full/F%d.TXT", i);
		ok = create_ret(n, O_EXCL) == 0;
	}
	// The last change: nothing after it writes its blocks again.
	char big_name[300] = "/mnt/full/";
	for (int i = 0; i < 246; i++)
		big_name[10 + i] = (char)('A' + i % 26);
	strcpy(big_name + 256, ".txt");
	vt_result("s-two-cluster-run", ok && create_ret(big_name, O_EXCL) == 0, "%s", strerror(errno));
	list_sums("/mnt", "");
}

int main(void)
{
	mkdir("/mnt", 0755);
	read_volumes();
	mount_options();
	damaged();
	dir_growth();
	attributes();
	name_rules();
	short_name_display();
	write_fat32();
	write_msdos();
	write_sync();
	vt_end();
	return 0;
}
