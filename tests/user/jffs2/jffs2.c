// JFFS2 images made by the host's mkfs.jffs2, loaded into RAM flashes
// through /dev/mtdN: every file reads back with its size and checksum with
// each compressor, symbolic links point where they did, a data node with
// a bad CRC is dropped and its range reads as zeros, an unknown incompatible node refuses
// the mount.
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

#define MS_RDONLY 1

static int check_manifest(const char *list, const char *mnt)
{
	FILE *f = fopen(list, "r");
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
		char full[700];
		snprintf(full, sizeof(full), "%s%s", mnt, path);
		long got_size = -1;
		long long got = file_sum(full, &got_size);
		files++;
		if (got < 0 || (unsigned)got != sum || got_size != size) {
			if (!bad)
				vt_printf("%s: sum %llx size %ld, want %x %ld\n", path, got, got_size, sum, size);
			bad++;
		}
	}
	if (f)
		fclose(f);
	return files > 0 && !bad ? 0 : -1;
}

static int check_links(const char *mnt)
{
	FILE *f = fopen("/images/links.txt", "r");
	char line[512], path[256], target[256], full[600], got[256];
	int n = 0;
	while (f && fgets(line, sizeof(line), f)) {
		if (sscanf(line, "%255s %255s", path, target) != 2)
			continue;
		snprintf(full, sizeof(full), "%s%s", mnt, path);
		ssize_t l = readlink(full, got, sizeof(got) - 1);
		if (l < 0 || (got[l] = 0, strcmp(got, target))) {
			vt_printf("%s: readlink %zd\n", path, l);
			return -1;
		}
		n++;
	}
	if (f)
		fclose(f);
	return n == 3 ? 0 : -1;
}

static int count_entries(const char *dir)
{
	DIR *d = opendir(dir);
	int n = 0;
	if (!d)
		return -errno;
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

static void mount_and_read(const char *name, const char *img, const char *dev)
{
	char label[64];
	snprintf(label, sizeof(label), "%s-load", name);
	if (vt_expect_ret(label, copy_image(img, dev), 0) != 1)
		return;
	snprintf(label, sizeof(label), "%s-mount", name);
	const char *src = dev + 5; /* "mtdN" */
	if (vt_expect_ret(label, sys_mount(src, "/mnt", "jffs2", MS_RDONLY, NULL), 0) != 1)
		return;
	snprintf(label, sizeof(label), "%s-read", name);
	vt_result(label, check_manifest("/images/manifest.txt", "/mnt") == 0, "files differ");
	snprintf(label, sizeof(label), "%s-links", name);
	vt_result(label, check_links("/mnt") == 0, "links differ");
	snprintf(label, sizeof(label), "%s-listing", name);
	// ".", "..", 11 names and 2 links at the top.
	int n = count_entries("/mnt");
	vt_result(label, n == 15, "%d entries", n);
	struct stat st;
	snprintf(label, sizeof(label), "%s-modes", name);
	vt_result(label, stat("/mnt/dir/sub", &st) == 0 && S_ISDIR(st.st_mode) && stat("/mnt/README", &st) == 0 &&
			 S_ISREG(st.st_mode) && st.st_size == 1000 && lstat("/mnt/link", &st) == 0 &&
			 S_ISLNK(st.st_mode),
		  "modes");
	snprintf(label, sizeof(label), "%s-umount", name);
	vt_expect_ret(label, sys_umount("/mnt"), 0);
}

int main(void)
{
	mkdir("/mnt", 0755);
	mount_and_read("zlib", "/images/zlib.jffs2", "/dev/mtd0");
	mount_and_read("none", "/images/none.jffs2", "/dev/mtd1");
	mount_and_read("rtime", "/images/rtime.jffs2", "/dev/mtd2");

	// One damaged data node: only its range is lost.
	vt_expect_ret("bad-data-load", copy_image("/images/bad-data.jffs2", "/dev/mtd3"), 0);
	if (vt_expect_ret("bad-data-mount", sys_mount("mtd3", "/mnt", "jffs2", MS_RDONLY, NULL), 0) == 1) {
		vt_result("bad-data-others", check_manifest("/images/manifest.txt", "/mnt") == 0, "files differ");
		vt_result("bad-data-dropped", check_manifest("/images/damaged.txt", "/mnt") == 0, "damaged file");
		vt_expect_ret("bad-data-umount", sys_umount("/mnt"), 0);
	}

	vt_expect_ret("incompat-load", copy_image("/images/incompat.jffs2", "/dev/mtd4"), 0);
	vt_expect_ret("incompat-refused", sys_mount("mtd4", "/mnt", "jffs2", MS_RDONLY, NULL), -EINVAL);

	// Something other than JFFS2 is never erased to make room.
	vt_expect_ret("foreign-load", copy_image("/images/manifest.txt", "/dev/mtd5"), 0);
	vt_expect_ret("foreign-refused", sys_mount("mtd5", "/mnt", "jffs2", MS_RDONLY, NULL), -EIO);

	// A blank flash is an empty file system.
	if (vt_expect_ret("blank-mount", sys_mount("mtd:jffs2-blank", "/mnt", "jffs2", MS_RDONLY, NULL), 0) == 1) {
		int n = count_entries("/mnt");
		vt_result("blank-empty", n == 2, "%d entries", n);
		vt_expect_ret("blank-umount", sys_umount("/mnt"), 0);
	}
	vt_end();
	return 0;
}
