// The Intel AGP driver on a machine with an Intel host bridge but no
// integrated graphics: the driver is registered (unless "agp=off" is on
// the command line) and leaves the bridge alone, so there is no AGP
// device either.
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vt.h"

#include <string.h>

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_readlink(const char *p, char *buf, long n) { return vt_syscall3(__NR_readlink, p, buf, n); }

static int is_dir(const char *path)
{
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return 0;
	sys_close(fd);
	return 1;
}

int main(void)
{
	char cmdline[512], vendor[16], device[16], link[256];
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	if (vt_read_file("/proc/cmdline", cmdline, sizeof(cmdline)) < 0)
		cmdline[0] = 0;
	int off = strstr(cmdline, "agp=off") != 0;
	vt_expect_ret("host-bridge-vendor", vt_read_file("/sys/bus/pci/devices/0000:00:00.0/vendor", vendor,
							  sizeof(vendor)), 7);
	vt_expect_ret("host-bridge-device", vt_read_file("/sys/bus/pci/devices/0000:00:00.0/device", device,
							  sizeof(device)), 7);
	vendor[6] = device[6] = 0;
	vt_printf("vt: host bridge %s:%s\n", vendor, device);
	vt_result("intel-host-bridge", strncmp(vendor, "0x8086", 6) == 0, "vendor %s", vendor);
	vt_result("driver-registered", is_dir("/sys/bus/pci/drivers/agpgart-intel") == !off, "off=%d", off);
	vt_expect_ret("bridge-not-bound",
		      sys_readlink("/sys/bus/pci/devices/0000:00:00.0/driver", link, sizeof(link)), -ENOENT);
	vt_result("no-agp-device", !is_dir("/sys/class/misc/agpgart"), "an AGP device was registered");
	vt_end();
}
