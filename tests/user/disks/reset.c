// A reset of the port asked for through /dev/sg0: the disk (the host's
// pattern, every byte of sector s at offset j ((s * 31) ^ (j * 7) ^ (s >> 8))
// & 0xff) reads the same before and after, and answers as the same device.
#include "vorix/fcntl.h"
#include "vorix/sg_abi.h"
#include "vt.h"

#include <errno.h>
#include <string.h>

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_ioctl(long fd, long req, void *arg) { return vt_syscall3(__NR_ioctl, fd, req, arg); }

#define UNLOAD "/sys/bus/scsi/devices/0:0:0:0/unload_heads"

static unsigned char pat(unsigned s, unsigned j) { return (unsigned char)(((s * 31) ^ (j * 7) ^ (s >> 8)) & 0xff); }

static unsigned char data[32 * 512];

// READ(10) of n sectors at lba, compared with the pattern.
static int read_check(long fd, unsigned lba, unsigned n)
{
	unsigned char cdb[10] = {0x28, 0, lba >> 24, lba >> 16, lba >> 8, lba, 0, n >> 8, n, 0};
	unsigned char sense[32];
	sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	memset(data, 0xee, n * 512);
	h.interface_id = 'S';
	h.dxfer_direction = SG_DXFER_FROM_DEV;
	h.cmd_len = 10;
	h.mx_sb_len = sizeof(sense);
	h.dxfer_len = n * 512;
	h.dxferp = (uintptr_t)data;
	h.cmdp = (uintptr_t)cdb;
	h.sbp = (uintptr_t)sense;
	h.timeout = 20000;
	if (sys_ioctl(fd, SG_IO, &h) || h.status || h.host_status || h.driver_status)
		return 0;
	for (unsigned s = 0; s < n; s++)
		for (unsigned j = 0; j < 512; j++)
			if (data[s * 512 + j] != pat(lba + s, j))
				return 0;
	return 1;
}

int main(void)
{
	long fd = sys_open("/dev/sg0", O_RDWR);
	if (!vt_result("open /dev/sg0", fd >= 0, "errno %ld", -fd))
		vt_end();
	vt_result("read before reset", read_check(fd, 0, 8) && read_check(fd, 5000, 32), "first sectors and 5000+32");
	for (int round = 0; round < 2; round++) {
		int what = SG_SCSI_RESET_HOST;
		vt_expect_ret("host reset", sys_ioctl(fd, SG_SCSI_RESET, &what), 0);
		vt_result("read after reset", read_check(fd, 0, 8) && read_check(fd, 8191, 1) && read_check(fd, 3000, 32),
			  "round %d", round);
	}
	// QEMU's disk does not claim head unload in its IDENTIFY words, so the
	// attribute refuses until told to try anyway; parking then goes through
	// EH, and as the disk does not confirm the unload its heads are not
	// loaded again. The disk reads on afterwards.
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	char buf[32];
	vt_result("unload_heads unsupported", vt_read_file(UNLOAD, buf, sizeof(buf)) == -EOPNOTSUPP, "%s", buf);
	vt_expect_ret("park unsupported", vt_write_file(UNLOAD, "300\n"), -EOPNOTSUPP);
	vt_expect_ret("allow unload", vt_write_file(UNLOAD, "-1\n"), 3);
	vt_expect_ret("park", vt_write_file(UNLOAD, "300\n"), 4);
	vt_expect_ret("park garbage", vt_write_file(UNLOAD, "soon\n"), -EINVAL);
	vt_expect_ret("park below -2", vt_write_file(UNLOAD, "-3\n"), -EINVAL);
	// Past 30 s: parked for 30 s, and the writer told it was cut.
	vt_expect_ret("park too long", vt_write_file(UNLOAD, "40000\n"), -EOVERFLOW);
	vt_expect_ret("park ends", vt_write_file(UNLOAD, "0\n"), 2);
	vt_expect_ret("no unload", vt_write_file(UNLOAD, "-2\n"), 3);
	vt_expect_ret("park refused", vt_write_file(UNLOAD, "1000\n"), -EOPNOTSUPP);
	vt_result("unload_heads shows", vt_read_file(UNLOAD, buf, sizeof(buf)) < 0, "%s", buf);
	vt_expect_ret("unload again", vt_write_file(UNLOAD, "-1\n"), 3);
	vt_result("unload_heads idle", vt_read_file(UNLOAD, buf, sizeof(buf)) == 2 && !strcmp(buf, "0\n"), "%s", buf);
	vt_result("read after parking", read_check(fd, 0, 8) && read_check(fd, 4000, 32), "first sectors and 4000+32");
	vt_end();
}
