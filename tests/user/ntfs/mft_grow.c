// After the in-kernel test grew $MFT/$BITMAP on the AHCI disk's volume
// (tests/kernel/ntfs_ktest.cc): the volume mounts again and its root
// lists the system files.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include "vt.h"

#define MS_RDONLY 1

static long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const char *opts)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)opts, 0);
}
static long sys_umount(const char *dir) { return vt_syscall2(__NR_umount, dir, 0); }

int main(void)
{
	mkdir("/mnt", 0755);
	vt_expect_ret("remount", sys_mount("/dev/sda", "/mnt", "ntfs", MS_RDONLY, "show_sys_files"), 0);
	DIR *d = opendir("/mnt");
	int n = 0, mft = 0;
	for (struct dirent *e; d && (e = readdir(d));) {
		n++;
		mft |= !strcmp(e->d_name, "$MFT");
	}
	if (d)
		closedir(d);
	vt_result("root-listed", d && mft, "%d entries, $MFT %s", n, mft ? "listed" : "missing");
	vt_expect_ret("umount", sys_umount("/mnt"), 0);
	vt_end();
	return 0;
}
