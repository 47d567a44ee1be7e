// ISO 9660 images made by the host's xorriso: every file reads back with
// its size and checksum through Rock Ridge (with zisofs files), through
// Joliet and through the plain name mappings; symbolic links and modes
// come from Rock Ridge; damaged images fail their reads with EIO and end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"


// Every manifest file, or those whose name is not longer than skip_longer
// and that do not lie under skip_dir.
static void check_manifest(const char *name, const char *mnt, unsigned skip_longer, const char *skip_dir)
{
	FILE *f = fopen("/images/manifest.txt", "r");
	char line[512];
	int files = 0, bad = 0;
	while (f && fgets(line, sizeof(line), f)) {
		unsigned sum;
		long size;
		int off;
		if (sscanf(line, "%x %ld %n", &sum, &size, &off) != 2)
			continue;
		char *path = line + off;
		path[strcspn(path, "\n")] = 0;
		const char *base = strrchr(path, '/');
		if (skip_longer && strlen(base) > skip_longer)
			continue;
		if (skip_dir && !strncmp(path, skip_dir, strlen(skip_dir)))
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

static int count_entries(const char *dir, int *err)
{
	DIR *d = opendir(dir);
	int n = 0;
	*err = 0;
	if (!d) {
		*err = errno;
		return -1;
	}
	errno = 0;
	while (readdir(d))
		n++;
	*err = errno;
	closedir(d);
	return n;
}

static int rr_entries;

static void rock_ridge(void)
{
	vt_expect_ret("rr-copy", copy_image("/images/rr.iso", "/dev/ram0"), 0);
	if (vt_expect_ret("rr-mount", sys_mount("/dev/ram0", "/mnt", "iso9660", 1, NULL), 0) != 1)
		return;
	check_manifest("rr-read", "/mnt", 0, NULL);
	FILE *f = fopen("/images/links.txt", "r");
	char path[256], target[256];
	int links = 0, bad = 0;
	while (f && fscanf(f, "%255s %255s", path, target) == 2) {
		char full[300], got[300];
		snprintf(full, sizeof(full), "/mnt%s", path);
		long n = readlink(full, got, sizeof(got) - 1);
		links++;
		if (n < 0 || (got[n] = 0, strcmp(got, target)))
			bad++;
	}
	if (f)
		fclose(f);
	vt_result("rr-symlinks", links == 3 && !bad, "%d of %d links differ", bad, links);
	struct stat st;
	vt_expect_ret("rr-stat", stat("/mnt/README.TXT", &st), 0);
	vt_result("rr-mode", (st.st_mode & 07777) == 0640 && S_ISREG(st.st_mode), "mode %o", st.st_mode);
	vt_expect_ret("rr-case-sensitive", stat("/mnt/readme.txt", &st) ? -errno : 0, -ENOENT);
	// The image gives this file access, modification and change times of
	// 2001, 2004 and 2008 (tests/user/isofs/data/mkimages.py).
	vt_expect_ret("rr-times-stat", stat("/mnt/MixedCase.Txt", &st), 0);
	vt_result("rr-times", st.st_atime == 1000000000 && st.st_mtime == 1100000000 && st.st_ctime == 1200000000,
		  "atime %ld mtime %ld ctime %ld", (long)st.st_atime, (long)st.st_mtime, (long)st.st_ctime);
	int err, n = count_entries("/mnt", &err);
	rr_entries = n;
	vt_result("rr-list", n >= 13 && err == 0, "%d entries, errno %d", n, err);
	int fd = open("/mnt/new", O_CREAT | O_WRONLY, 0644);
	vt_expect_ret("rr-read-only", fd < 0 ? -errno : 0, -EROFS);
	if (fd >= 0)
		close(fd);
	// Read the middle of a compressed file first: the whole block fills.
	fd = open("/mnt/z/compressed.txt", O_RDONLY);
	char piece[16];
	lseek(fd, 200000, SEEK_SET);
	vt_expect_ret("rr-zisofs-seek-read", read(fd, piece, sizeof(piece)), sizeof(piece));
	close(fd);
	// Past the end of a compressed file its last page holds zeros.
	// (300000 bytes: the last page starts at 299008, 992 bytes in it.)
	fd = open("/mnt/z/compressed.txt", O_RDONLY);
	unsigned char *m = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 299008);
	int zero = m != MAP_FAILED;
	for (int i = 992; zero && i < 4096; i++)
		zero = m[i] == 0;
	vt_result("rr-zisofs-tail-zero", zero, "byte past the end not 0");
	if (m != MAP_FAILED)
		munmap(m, 4096);
	close(fd);
	vt_expect_ret("rr-umount", sys_umount("/mnt"), 0);

	// Without Rock Ridge the Joliet tree shows, without regard to case.
	vt_expect_ret("rr-norock-mount", sys_mount("/dev/ram0", "/mnt", "iso9660", 1, "norock"), 0);
	// Without Rock Ridge no ZF entry is seen: the stored bytes show.
	check_manifest("rr-norock-joliet-read", "/mnt", 60, "/z/");
	long size;
	vt_expect_ret("rr-norock-case", file_sum("/mnt/readme.txt", &size) > 0 && size == 1000, 1);
	vt_expect_ret("rr-norock-umount", sys_umount("/mnt"), 0);
	// nocompress: the stored bytes of a zisofs file.
	vt_expect_ret("rr-nocompress-mount", sys_mount("/dev/ram0", "/mnt", "iso9660", 1, "nocompress"), 0);
	vt_expect_ret("rr-nocompress-raw", file_sum("/mnt/z/compressed.txt", &size) > 0 && size < 300000, 1);
	vt_expect_ret("rr-nocompress-umount", sys_umount("/mnt"), 0);
}

static void plain_and_joliet(void)
{
	long size;
	struct stat st;
	vt_expect_ret("joliet-copy", copy_image("/images/joliet.iso", "/dev/ram1"), 0);
	vt_expect_ret("joliet-mount", sys_mount("/dev/ram1", "/mnt", "iso9660", 1, "utf8"), 0);
	check_manifest("joliet-read", "/mnt", 60, NULL);
	vt_expect_ret("joliet-umount", sys_umount("/mnt"), 0);

	vt_expect_ret("plain-copy", copy_image("/images/plain.iso", "/dev/ram2"), 0);
	vt_expect_ret("plain-mount", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, "mode=0644,dmode=0700"), 0);
	vt_expect_ret("plain-map-normal", file_sum("/mnt/readme.txt", &size) > 0 && size == 1000, 1);
	vt_expect_ret("plain-mode", stat("/mnt/readme.txt", &st) == 0 && (st.st_mode & 0777) == 0644, 1);
	vt_expect_ret("plain-dmode", stat("/mnt/dir", &st) == 0 && (st.st_mode & 0777) == 0700, 1);
	vt_expect_ret("plain-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("plain-map-off-mount", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, "map=off,mode=644"), 0);
	vt_expect_ret("plain-map-off", file_sum("/mnt/README.TXT;1", &size) > 0 && size == 1000, 1);
	// 644 read as decimal is 01204, masked to 0204.
	vt_expect_ret("plain-mode-decimal", stat("/mnt/README.TXT;1", &st) == 0 && (st.st_mode & 0777) == 0204, 1);
	vt_expect_ret("plain-map-off-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("opt-session-100", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, "session=100"), -EINVAL);
	// No drive answers for the session: the first one's descriptors serve.
	vt_expect_ret("opt-session-1", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, "session=1"), 0);
	sys_umount("/mnt");
	vt_expect_ret("opt-block-4096", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, "block=4096"), -EINVAL);
	vt_expect_ret("opt-unknown", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, "frobnicate"), -EINVAL);
}

// A High Sierra volume keeps its record flags a byte earlier: its files
// read, and a directory listed has the inode number it is found under.
static void high_sierra(void)
{
	long size;
	vt_expect_ret("hs-copy", copy_image("/images/hs.iso", "/dev/ram2"), 0);
	if (vt_expect_ret("hs-mount", sys_mount("/dev/ram2", "/mnt", "iso9660", 1, NULL), 0) != 1)
		return;
	vt_expect_ret("hs-read", file_sum("/mnt/readme.txt", &size) > 0 && size == 1000, 1);
	vt_expect_ret("hs-deep-read", file_sum("/mnt/dir/sub/file.txt", &size) > 0 && size == 4096, 1);
	DIR *d = opendir("/mnt");
	struct dirent *e;
	int dirs = 0, bad = 0;
	while (d && (e = readdir(d))) {
		char full[300];
		struct stat st;
		snprintf(full, sizeof(full), "/mnt/%s", e->d_name);
		if (e->d_name[0] == '.' || stat(full, &st) || !S_ISDIR(st.st_mode))
			continue;
		dirs++;
		if (st.st_ino != e->d_ino) {
			vt_printf("hs: %s listed as %lu, found as %lu\n", e->d_name, (unsigned long)e->d_ino,
				  (unsigned long)st.st_ino);
			bad++;
		}
	}
	if (d)
		closedir(d);
	vt_result("hs-dir-ino", dirs >= 3 && !bad, "%d of %d directories differ", bad, dirs);
	vt_expect_ret("hs-umount", sys_umount("/mnt"), 0);
}

// The manifest's sum and size of one file.
static int manifest_entry(const char *want, unsigned *sum, long *size)
{
	FILE *f = fopen("/images/manifest.txt", "r");
	char line[512];
	int found = 0;
	while (f && !found && fgets(line, sizeof(line), f)) {
		int off;
		if (sscanf(line, "%x %ld %n", sum, size, &off) != 2)
			continue;
		line[strcspn(line, "\n")] = 0;
		found = !strcmp(line + off, want);
	}
	if (f)
		fclose(f);
	return found;
}

// One file in three sections: read whole, across each section's end, and
// listed once under its name.
static void multi_extent(void)
{
	unsigned sum;
	long want, size = -1;
	int err;
	vt_expect_ret("multi-copy", copy_image("/images/multi.iso", "/dev/ram3"), 0);
	if (vt_expect_ret("multi-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) != 1)
		return;
	if (vt_expect_ret("multi-manifest", manifest_entry("/big.bin", &sum, &want), 1) == 1) {
		long long got = file_sum("/mnt/big.bin", &size);
		vt_result("multi-read", got >= 0 && (unsigned)got == sum && size == want, "sum %llx size %ld, want %x %ld",
			  got, size, sum, want);
	}
	// Bytes either side of the section ends at blocks 100 and 250.
	int fd = open("/mnt/big.bin", O_RDONLY);
	static const long ends[] = {100 * 2048, 250 * 2048};
	for (int i = 0; i < 2; i++) {
		unsigned char b[16];
		long at = ends[i] - 8;
		int ok = fd >= 0 && pread(fd, b, sizeof(b), at) == (ssize_t)sizeof(b);
		for (int k = 0; ok && k < 16; k++)
			ok = b[k] == (unsigned char)((at + k) * 131 + 3 * 17 + ((at + k) >> 7));
		vt_result(i ? "multi-second-end" : "multi-first-end", ok, "bytes at %ld differ", at);
	}
	if (fd >= 0)
		close(fd);
	vt_result("multi-listed-once", count_entries("/mnt", &err) == 3 && err == 0, "errno %d", err);
	sys_umount("/mnt");
}

static void damaged(void)
{
	int err, n;
	long size;
	struct stat st;
	copy_image("/images/bad-dirrec.iso", "/dev/ram3");
	if (vt_expect_ret("bad-dirrec-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) == 1) {
		n = count_entries("/mnt", &err);
		vt_expect_ret("bad-dirrec-list-eio", err, EIO);
		sys_umount("/mnt");
	}
	static const char *ce[] = {"/images/bad-ce-loop.iso", "/images/bad-ce-past.iso"};
	for (int i = 0; i < 2; i++) {
		char name[64];
		copy_image(ce[i], "/dev/ram3");
		snprintf(name, sizeof(name), "%s-mount", ce[i]);
		if (vt_expect_ret(name, sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) != 1)
			continue;
		// The damaged record is neither listed nor found; the rest reads.
		n = count_entries("/mnt", &err);
		snprintf(name, sizeof(name), "%s-list", ce[i]);
		vt_result(name, n >= 10 && err == 0, "%d entries, errno %d", n, err);
		snprintf(name, sizeof(name), "%s-others", ce[i]);
		vt_expect_ret(name, file_sum("/mnt/README.TXT", &size) > 0 && size == 1000, 1);
		sys_umount("/mnt");
	}
	// A continuation area reached through one in the last bytes of a block.
	copy_image("/images/ce-hop.iso", "/dev/ram3");
	if (vt_expect_ret("ce-hop-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) == 1) {
		check_manifest("ce-hop-read", "/mnt", 0, NULL);
		sys_umount("/mnt");
	}
	// An entry too long for what is left: the record is neither listed
	// nor found, under any name.
	copy_image("/images/bad-px.iso", "/dev/ram3");
	if (vt_expect_ret("bad-px-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) == 1) {
		n = count_entries("/mnt", &err);
		vt_result("bad-px-not-listed", n == rr_entries - 1 && err == 0, "%d entries of %d, errno %d", n,
			  rr_entries, err);
		vt_expect_ret("bad-px-others", file_sum("/mnt/README.TXT", &size) > 0 && size == 1000, 1);
		sys_umount("/mnt");
	}
	// Relocated directories that name themselves or each other fail to
	// open instead of waiting on themselves; a link component longer than
	// its entry fails instead of showing the bytes after it.
	copy_image("/images/bad-links.iso", "/dev/ram3");
	if (vt_expect_ret("bad-links-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) == 1) {
		static const char *loops[] = {"/mnt/dir/sub", "/mnt/d0", "/mnt/z"};
		for (int i = 0; i < 3; i++) {
			char name[64];
			snprintf(name, sizeof(name), "bad-links-reloc %s", loops[i]);
			vt_expect_ret(name, stat(loops[i], &st) ? -errno : 0, -EIO);
		}
		char got[300];
		vt_expect_ret("bad-links-sl-overlong", readlink("/mnt/link-to-readme", got, sizeof(got)) < 0 ? -errno : 0,
			      -EIO);
		vt_expect_ret("bad-links-others", file_sum("/mnt/README.TXT", &size) > 0 && size == 1000, 1);
		vt_expect_ret("bad-links-dir", file_sum("/mnt/dir/sub/file.txt", &size), -EIO);
		sys_umount("/mnt");
	}
	// A Joliet root that is no directory record fails the mount.
	copy_image("/images/bad-joliet-root.iso", "/dev/ram3");
	vt_expect_ret("bad-joliet-root", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), -EIO);
	copy_image("/images/bad-zone-256.iso", "/dev/ram3");
	vt_expect_ret("bad-zone-256", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), -EINVAL);
	copy_image("/images/bad-zisofs.iso", "/dev/ram3");
	if (vt_expect_ret("bad-zisofs-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) == 1) {
		vt_expect_ret("bad-zisofs-eio", file_sum("/mnt/z/compressed.txt", &size), -EIO);
		vt_expect_ret("bad-zisofs-others", file_sum("/mnt/z/small.txt", &size) > 0 && size == 100, 1);
		sys_umount("/mnt");
	}
	// A block whose input ends before its output: its pages fail.
	copy_image("/images/bad-zisofs-short.iso", "/dev/ram3");
	if (vt_expect_ret("bad-zisofs-short-mount", sys_mount("/dev/ram3", "/mnt", "iso9660", 1, NULL), 0) == 1) {
		int fd = open("/mnt/z/compressed.txt", O_RDONLY);
		char b[64];
		// The block's last page (blocks of 32 KiB), past what the input gives.
		vt_expect_ret("bad-zisofs-short-eio", pread(fd, b, sizeof(b), 32768 - 64) < 0 ? -errno : 0, -EIO);
		close(fd);
		sys_umount("/mnt");
	}
}

// The image on a disk of 4096-byte sectors: refused, not read past.
static void big_sectors(void)
{
	int fd = -1;
	for (int i = 0; i < 600 && (fd = open("/dev/sda", O_RDONLY)) < 0; i++)
		usleep(50000);
	if (vt_expect_ret("4k-disk", fd >= 0, 1) != 1)
		return;
	close(fd);
	vt_expect_ret("4k-mount", sys_mount("/dev/sda", "/mnt", "iso9660", 1, NULL), -EINVAL);
	vt_expect_ret("4k-mount-block-2048", sys_mount("/dev/sda", "/mnt", "iso9660", 1, "block=2048"), -EINVAL);
}

int main(void)
{
	mkdir("/mnt", 0755);
	if (getenv("isofscase") && !strcmp(getenv("isofscase"), "4k")) {
		big_sectors();
		vt_end();
		return 0;
	}
	rock_ridge();
	plain_and_joliet();
	high_sierra();
	multi_extent();
	damaged();
	vt_end();
	return 0;
}
