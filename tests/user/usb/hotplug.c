// A stick pulled out while mounted, with a file open on it, then plugged
// in again: writes fail instead of being claimed, the mount can still be
// taken down, and the new stick mounts with the host's files.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vt.h"
#include "vt_files.h"
#include "vt_sys.h"

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

static int wait_state(const char *path, int present)
{
	for (int i = 0; i < 600; i++) {
		if (exists(path) == present)
			return 0;
		usleep(50000);
	}
	return -1;
}

// The stacks of the tasks a stuck removal waits on.
static void show_blocked_tasks(void)
{
	mkdir("/proc", 0755);
	sys_mount("proc", "/proc", "proc", 0, "");
	int fd = open("/proc/sysrq-trigger", O_WRONLY);
	if (fd >= 0) {
		write(fd, "w", 1);
		close(fd);
	}
}

// The usb-storage host's file in /proc/scsi, or -1.
static int proc_host(char *path, unsigned long size)
{
	for (int h = 0; h < 32; h++) {
		snprintf(path, size, "/proc/scsi/usb-storage/%d", h);
		if (exists(path))
			return h;
	}
	return -1;
}

static int open_disk(void)
{
	for (int i = 0; i < 600; i++) {
		int fd = open("/dev/sda", O_RDONLY);
		if (fd >= 0) {
			close(fd);
			return 0;
		}
		usleep(50000);
	}
	return -1;
}

int main(void)
{
	static char big[256 * 1024];
	mkdir("/mnt", 0755);
	vt_expect_ret("hp-sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, ""), 0);
	vt_result("hp-disk", open_disk() == 0, "no /dev/sda");
	vt_expect_ret("hp-mount", sys_mount("/dev/sda", "/mnt", "ext2", 0, ""), 0);
	int fd = open("/mnt/late.bin", O_CREAT | O_WRONLY, 0644);
	vt_result("hp-open", fd >= 0, "errno %d", errno);
	mkdir("/proc", 0755);
	sys_mount("proc", "/proc", "proc", 0, "");
	char host_file[64], again[64];
	vt_result("hp-proc-host", proc_host(host_file, sizeof(host_file)) >= 0, "no /proc/scsi/usb-storage/<host>");

	vt_printf("vt-usb: unplug now\n");
	if (!vt_result("hp-gone", wait_state("/sys/bus/usb/devices/1-1", 0) == 0, "1-1 still there"))
		show_blocked_tasks();
	vt_result("hp-scsi-gone", wait_state("/sys/block/sda", 0) == 0, "sda still there");
	vt_result("hp-proc-host-gone", wait_state(host_file, 0) == 0, "%s still there", host_file);
	memset(big, 0x5a, sizeof(big));
	ssize_t w = write(fd, big, sizeof(big));
	int s = fsync(fd);
	// Refused at the write or at the fsync: never reported as on the disk.
	vt_result("hp-write-refused", w < 0 || s < 0, "write %ld, fsync %d: data on a gone disk reported as written",
		  (long)w, s);
	close(fd);
	int fd2 = open("/mnt/big.bin", O_RDONLY);
	ssize_t r = fd2 >= 0 ? read(fd2, big, sizeof(big)) : -1;
	vt_result("hp-read-fails", r < 0, "read %ld of a file never cached", (long)r);
	if (fd2 >= 0)
		close(fd2);
	vt_expect_ret("hp-umount", sys_umount("/mnt"), 0);
	// The last host of the driver gone, its directory goes.
	vt_result("hp-proc-dir-gone", wait_state("/proc/scsi/usb-storage", 0) == 0, "the directory stays");

	vt_printf("vt-usb: plug now\n");
	vt_result("hp-back", wait_state("/sys/bus/usb/devices/1-1", 1) == 0, "1-1 not back");
	vt_result("hp-disk-back", open_disk() == 0, "no /dev/sda again");
	int h = proc_host(again, sizeof(again));
	vt_result("hp-proc-host-back", h >= 0 && strcmp(again, host_file), "%s", h >= 0 ? again : "none");
	vt_expect_ret("hp-mount-again", sys_mount("/dev/sda", "/mnt", "ext2", 1 /* MS_RDONLY */, ""), 0);
	fd = open("/mnt/hello.txt", O_RDONLY);
	char buf[32] = {0};
	r = fd >= 0 ? read(fd, buf, sizeof(buf)) : -1;
	vt_result("hp-read-again", r == 20 && !memcmp(buf, "written by the host\n", 20), "read %ld", (long)r);
	if (fd >= 0)
		close(fd);
	vt_expect_ret("hp-umount-again", sys_umount("/mnt"), 0);
	vt_end();
}
