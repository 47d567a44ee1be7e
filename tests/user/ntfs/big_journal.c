// A volume whose $LogFile is larger than 64 MiB, on the AHCI disk
// (tests/machine/ntfs_journal_check.py made it): it mounts read-write, a
// file is overwritten, and the write is there after a read-only remount.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"

#define MS_RDONLY 1

static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *opts)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)opts, 0);
}
static long sys_umount(const char *dir) { return vt_syscall2(__NR_umount, dir, 0); }

int main(void)
{
	static const char text[] = "Vorix";
	char back[sizeof(text)] = "";
	mkdir("/mnt", 0755);
	vt_expect_ret("rw-mount", sys_mount("/dev/sda", "/mnt", "ntfs", 0, ""), 0);
	int fd = open("/mnt/hello.txt", O_WRONLY);
	long n = fd < 0 ? -errno : pwrite(fd, text, 5, 0);
	vt_result("rw-write", n == 5, "pwrite %ld errno %d", n, errno);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("rw-umount", sys_umount("/mnt"), 0);
	vt_expect_ret("ro-mount", sys_mount("/dev/sda", "/mnt", "ntfs", MS_RDONLY, ""), 0);
	fd = open("/mnt/hello.txt", O_RDONLY);
	n = fd < 0 ? -errno : pread(fd, back, 5, 0);
	vt_result("ro-read", n == 5 && !memcmp(back, text, 5), "pread %ld '%s'", n, back);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("ro-umount", sys_umount("/mnt"), 0);
	vt_end();
	return 0;
}
