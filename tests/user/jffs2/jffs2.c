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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vorix/mtd_abi.h"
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

static int io(int fd, unsigned long cmd, void *arg) { return ioctl(fd, cmd, arg) < 0 ? -errno : 0; }

// Bytes [ofs, ofs + len) of the device all equal to b.
static int all_bytes(int fd, long ofs, long len, unsigned char b)
{
	static unsigned char buf[0x10000];
	if (pread(fd, buf, len, ofs) != len)
		return 0;
	for (long i = 0; i < len; i++)
		if (buf[i] != b)
			return 0;
	return 1;
}

// The requests of /dev/mtdN on the flash that holds foreign data: its
// description, erasing with both request forms, bad blocks, and the
// refusals; erased whole, it then mounts as an empty file system.
static void mtd_requests(void)
{
	int fd = open("/dev/mtd5", O_RDWR);
	if (!vt_result("mtd-open", fd >= 0, "errno %d", errno))
		return;
	struct mtd_info_user info;
	memset(&info, 0xa5, sizeof(info));
	vt_expect_ret("mtd-getinfo", io(fd, MEMGETINFO, &info), 0);
	vt_result("mtd-info", info.type == 3 && info.flags == 0xc00 && info.size == 0x200000 &&
				     info.erasesize == 0x10000 && info.writesize == 1 && info.oobsize == 0,
		  "type %u flags %#x size %#x erasesize %#x writesize %u oobsize %u", info.type, info.flags, info.size,
		  info.erasesize, info.writesize, info.oobsize);
	int regions = -1;
	vt_expect_ret("mtd-regioncount", io(fd, MEMGETREGIONCOUNT, &regions), 0);
	vt_result("mtd-regions", regions == 0, "%d regions", regions);
	struct region_info_user ri = {.regionindex = 0};
	vt_expect_ret("mtd-regioninfo-none", io(fd, MEMGETREGIONINFO, &ri), -EINVAL);

	vt_result("mtd-foreign-before", !all_bytes(fd, 0x10000, 0x10000, 0xff) || !all_bytes(fd, 0, 0x10000, 0xff),
		  "nothing to erase");
	struct erase_info_user e = {.start = 0x10000, .length = 0x10000};
	vt_expect_ret("mtd-erase", io(fd, MEMERASE, &e), 0);
	vt_result("mtd-erased", all_bytes(fd, 0x10000, 0x10000, 0xff), "block 1 not erased");
	struct erase_info_user bad[] = {{0x10001, 0x10000}, {0x1f0000, 0x20000}, {0x200000, 0x10000}, {0, 0}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		char label[32];
		snprintf(label, sizeof(label), "mtd-erase-refused-%u", i);
		vt_expect_ret(label, io(fd, MEMERASE, &bad[i]), -EINVAL);
	}
	long long ofs = 0x30000;
	vt_expect_ret("mtd-badblock-good", ioctl(fd, MEMGETBADBLOCK, &ofs), 0);
	ofs = 0x200000;
	vt_expect_ret("mtd-badblock-beyond", io(fd, MEMGETBADBLOCK, &ofs), -EINVAL);
	ofs = 0;
	vt_expect_ret("mtd-markbad-unsupported", io(fd, MEMSETBADBLOCK, &ofs), -EOPNOTSUPP);
	vt_expect_ret("mtd-unknown-request", io(fd, 0x4d99, &ofs), -ENOTTY);

	int ro = open("/dev/mtd5", O_RDONLY);
	if (vt_result("mtd-open-ro", ro >= 0, "errno %d", errno)) {
		vt_expect_ret("mtd-ro-getinfo", io(ro, MEMGETINFO, &info), 0);
		struct erase_info_user64 e64 = {0, 0x200000};
		vt_expect_ret("mtd-ro-erase-refused", io(ro, MEMERASE64, &e64), -EPERM);
		vt_expect_ret("mtd-ro-markbad-refused", io(ro, MEMSETBADBLOCK, &ofs), -EPERM);
		close(ro);
	}
	struct erase_info_user64 whole = {0, 0x200000};
	vt_expect_ret("mtd-erase64", io(fd, MEMERASE64, &whole), 0);
	vt_result("mtd-erased-whole", all_bytes(fd, 0, 0x10000, 0xff) && all_bytes(fd, 0x1f0000, 0x10000, 0xff),
		  "not erased");
	close(fd);
	// A chip that reports the erase failed when it ends.
	fd = open("/dev/mtd8", O_RDWR);
	if (vt_result("mtd-failing-open", fd >= 0, "errno %d", errno)) {
		struct erase_info_user fe = {0, 0x10000};
		vt_expect_ret("mtd-erase-failed", io(fd, MEMERASE, &fe), -EIO);
		close(fd);
	}
	if (vt_expect_ret("mtd-erased-mounts", sys_mount("mtd5", "/mnt", "jffs2", 0, NULL), 0) == 1) {
		int n = count_entries("/mnt");
		vt_result("mtd-erased-empty", n == 2, "%d entries", n);
		vt_expect_ret("mtd-erased-umount", sys_umount("/mnt"), 0);
	}
}

// /dev/mtdblockN: the same bytes as /dev/mtdN, a JFFS2 mount by its path,
// and a write that reaches the flash while its neighbours stay as they were.
static void mtd_block_devices(void)
{
	static unsigned char a[0x10000], b[0x10000];
	int fc = open("/dev/mtd0", O_RDONLY), fb = open("/dev/mtdblock0", O_RDONLY);
	vt_result("mtdblock-read", fc >= 0 && fb >= 0 && pread(fc, a, sizeof(a), 0x10000) == sizeof(a) &&
					   pread(fb, b, sizeof(b), 0x10000) == sizeof(b) && !memcmp(a, b, sizeof(a)),
		  "block device reads differ");
	close(fc);
	close(fb);
	if (vt_expect_ret("mtdblock-mount", sys_mount("/dev/mtdblock1", "/mnt", "jffs2", MS_RDONLY, NULL), 0) == 1) {
		vt_result("mtdblock-mount-read", check_manifest("/images/manifest.txt", "/mnt") == 0, "files differ");
		vt_expect_ret("mtdblock-umount", sys_umount("/mnt"), 0);
	}
	for (int i = 0; i < 4096; i++)
		a[i] = (unsigned char)(i * 7 + 3);
	fb = open("/dev/mtdblock5", O_RDWR);
	vt_result("mtdblock-write", fb >= 0 && pwrite(fb, a, 4096, 0x23000) == 4096 && fsync(fb) == 0,
		  "errno %d", errno);
	close(fb);
	fc = open("/dev/mtd5", O_RDONLY);
	vt_result("mtdblock-written", fc >= 0 && pread(fc, b, 4096, 0x23000) == 4096 && !memcmp(a, b, 4096),
		  "not on the flash");
	vt_result("mtdblock-neighbours", all_bytes(fc, 0x21000, 0x2000, 0xff) && all_bytes(fc, 0x24000, 0xc000, 0xff),
		  "neighbours changed");
	close(fc);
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
	mtd_requests();

	mtd_block_devices();

	// A blank flash is an empty file system.
	if (vt_expect_ret("blank-mount", sys_mount("mtd:jffs2-blank", "/mnt", "jffs2", MS_RDONLY, NULL), 0) == 1) {
		int n = count_entries("/mnt");
		vt_result("blank-empty", n == 2, "%d entries", n);
		vt_expect_ret("blank-umount", sys_umount("/mnt"), 0);
	}
	// Mounted for writing, a blank flash is erased by the periodic
	// super-block write before anything is written: every block then
	// starts with a clean marker.
	if (vt_expect_ret("blank-rw-mount", sys_mount("mtd:jffs2-blank", "/mnt", "jffs2", 0, NULL), 0) == 1) {
		vt_expect_ret("proc", sys_mount("proc", "/proc", "proc", 0, NULL), 0);
		vt_write_file("/proc/sys/vm/dirty_writeback_centisecs", "10");
		unsigned char hdr[4] = {0};
		int got = -1;
		int fd = open("/dev/mtd6", O_RDONLY);
		for (int i = 0; fd >= 0 && i < 100; i++) {
			got = (int)pread(fd, hdr, sizeof(hdr), 0x10000);
			if (got == 4 && hdr[0] == 0x85)
				break;
			usleep(100000);
		}
		if (fd >= 0)
			close(fd);
		vt_write_file("/proc/sys/vm/dirty_writeback_centisecs", "500");
		vt_result("blank-rw-erased", got == 4 && hdr[0] == 0x85 && hdr[1] == 0x19 && hdr[2] == 0x03 && hdr[3] == 0x20,
			  "got %d: %02x %02x %02x %02x", got, hdr[0], hdr[1], hdr[2], hdr[3]);
		vt_expect_ret("blank-rw-umount", sys_umount("/mnt"), 0);
	}
	vt_end();
	return 0;
}
