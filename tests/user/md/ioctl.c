// The md control ioctls refusing what they must: an array that has no
// members answers no queries, unknown superblock formats and devices
// without a superblock are refused, device numbers that do not fit are
// refused, and a process without the administration capability gets none
// of the commands. The disk (/dev/sda) is blank.
#include "vorix/fcntl.h"
#include "vorix/raid/md_u.h"
#include "vt.h"

#define ENODEV 19
#define EINVAL 22
#define EACCES 13
#define EOVERFLOW 75

static long md_ioctl(int fd, unsigned cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, (long)arg); }

int main(void)
{
	int fd = (int)vt_syscall3(__NR_open, (long)"/dev/md1", O_RDWR, 0);
	if (!vt_result("open md1", fd >= 0, "open: %d", fd))
		vt_end();

	mdu_version_t ver = {0};
	vt_expect_ret("version", md_ioctl(fd, RAID_VERSION, &ver), 0);
	vt_result("version 0.90.3", ver.major == 0 && ver.minor == 90 && ver.patchlevel == 3, "%d.%d.%d", ver.major,
		  ver.minor, ver.patchlevel);

	vt_expect_ret("state printout", md_ioctl(fd, PRINT_RAID_DEBUG, 0), 0);
	vt_expect_ret("auto-run finds nothing", md_ioctl(fd, RAID_AUTORUN, 0), 0);

	mdu_array_info_t info = {0};
	vt_expect_ret("unconfigured get-array-info", md_ioctl(fd, GET_ARRAY_INFO, &info), -ENODEV);
	vt_expect_ret("unconfigured set-disk-faulty", md_ioctl(fd, SET_DISK_FAULTY, (void *)0x800), -ENODEV);
	vt_expect_ret("run without members", md_ioctl(fd, RUN_ARRAY, 0), -EINVAL);

	struct {
		const char *name;
		int major, minor;
		long want;
	} formats[] = {
		{"format 2 refused", 2, 0, -EINVAL},
		{"format -1 refused", -1, 0, -EINVAL},
		{"format 1.2 taken", 1, 2, 0},
	};
	for (unsigned i = 0; i < sizeof(formats) / sizeof(formats[0]); i++) {
		mdu_array_info_t a = {0};
		a.major_version = formats[i].major;
		a.minor_version = formats[i].minor;
		vt_expect_ret(formats[i].name, md_ioctl(fd, SET_ARRAY_INFO, &a), formats[i].want);
	}

	struct {
		const char *name;
		int major, minor;
		long want;
	} disks[] = {
		{"blank disk refused", 8, 0, -EINVAL},
		{"major beyond 12 bits", 0x1000, 0, -EOVERFLOW},
		{"minor beyond 20 bits", 8, 0x100000, -EOVERFLOW},
	};
	for (unsigned i = 0; i < sizeof(disks) / sizeof(disks[0]); i++) {
		mdu_disk_info_t d = {0};
		d.major = disks[i].major;
		d.minor = disks[i].minor;
		vt_expect_ret(disks[i].name, md_ioctl(fd, ADD_NEW_DISK, &d), disks[i].want);
	}
	vt_expect_ret("still no members", md_ioctl(fd, RUN_ARRAY, 0), -EINVAL);

	// Without the capability nothing is answered, not even the version.
	vt_expect_ret("setresuid 1000", vt_syscall3(__NR_setresuid, 1000, 1000, 1000), 0);
	vt_expect_ret("user version", md_ioctl(fd, RAID_VERSION, &ver), -EACCES);
	vt_expect_ret("user stop", md_ioctl(fd, STOP_ARRAY, 0), -EACCES);
	vt_end();
}
