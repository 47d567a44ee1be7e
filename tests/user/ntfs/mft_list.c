// A volume whose $MFT runlist goes on in an extent record (ntfs-3g grew
// it into fragmented free space): it mounts, and files whose records lie
// in that extent read back with the host's checksums. Copies damaged in
// the attribute list or the extents are refused at mount.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include "vt.h"
#include "vt_files.h"

#define MS_RDONLY 1

static void check_files(const char *result)
{
	FILE *f = fopen("/images/mft-al.list", "r");
	char line[256];
	int files = 0, bad = 0;
	while (f && fgets(line, sizeof(line), f)) {
		char *img = strtok(line, "\t"), *name = strtok(NULL, "\t"), *size = strtok(NULL, "\t"),
		     *sum = strtok(NULL, "\t\n");
		if (!img || !name || !size || !sum)
			continue;
		files++;
		char full[300];
		snprintf(full, sizeof(full), "/mnt/%s", name);
		long got = -1;
		long long h = file_sum(full, &got);
		if (got != atol(size) || h != (long long)strtoul(sum, NULL, 16)) {
			vt_printf("mft-list: %s: size %ld sum %llx (want %s %s)\n", name, got, h, size, sum);
			bad++;
		}
	}
	if (f)
		fclose(f);
	vt_result(result, files > 5 && !bad, "%d of %d files differ", bad, files);
}

int main(void)
{
	mkdir("/mnt", 0755);
	mkdir("/proc", 0555);
	sys_mount("proc", "/proc", "proc", 0, NULL);
	// Every message the cases expect must reach the console.
	int fd = open("/proc/sys/kernel/printk_ratelimit_burst", O_WRONLY);
	vt_expect_ret("unlimited", fd >= 0 && write(fd, "100000", 6) == 6, 1);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("copy", copy_image("/images/m-mft-al.img", "/dev/ram0"), 0);
	if (vt_expect_ret("mount", sys_mount("/dev/ram0", "/mnt", "ntfs", MS_RDONLY, NULL), 0)) {
		check_files("extent-files");
		vt_expect_ret("umount", sys_umount("/mnt"), 0);
	}
	// Mounted read-write and unmounted again (the volume's flags are
	// written back), it mounts again with the same files.
	vt_expect_ret("rw-copy", copy_image("/images/m-mft-al.img", "/dev/ram1"), 0);
	if (vt_expect_ret("rw-mount", sys_mount("/dev/ram1", "/mnt", "ntfs", 0, NULL), 0)) {
		vt_expect_ret("rw-umount", sys_umount("/mnt"), 0);
		if (vt_expect_ret("rw-remount", sys_mount("/dev/ram1", "/mnt", "ntfs", MS_RDONLY, NULL), 0)) {
			check_files("rw-extent-files");
			vt_expect_ret("rw-umount2", sys_umount("/mnt"), 0);
		}
	}
	static const char *const bad[] = {
		"m-mal-first", "m-mal-seq", "m-mal-vcn", "m-mal-entry", "m-mal-far", "m-mal-sparse", "m-mal-short", "m-mal-alvcn",
		"m-mal-alcomp", "m-mal-alsparse", "m-mal-resident", "m-mal-big",
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		char img[64];
		snprintf(img, sizeof(img), "/images/%s.img", bad[i]);
		vt_expect_ret(bad[i], copy_image(img, "/dev/ram1") == 0 ? sys_mount("/dev/ram1", "/mnt", "ntfs", MS_RDONLY, NULL)
									: -1,
			      -EINVAL);
	}
	vt_end();
	return 0;
}
