// A USB stick on QEMU's EHCI: the disk the host made shows up as sda,
// carries the host's files, and takes a file of ours that the host then
// reads out of the image.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "vorix/blk_abi.h"
#include "vt.h"
#include "vt_files.h"
#include "vt_sys.h"
#include <stdio.h>

#define BIG (300 * 1024 + 123)

static unsigned char pattern(unsigned long i) { return (unsigned char)((i * 131) ^ (i >> 9)); }

static int read_all(const char *path, unsigned char *data, int max)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	int n = 0, r;
	while (n < max && (r = read(fd, data + n, max - n)) > 0)
		n += r;
	close(fd);
	return n;
}

static unsigned char data[BIG + 4096];

// A disk whose device appears only after the hub thread and the scan
// thread are done: wait for it, bounded.
static int wait_for(const char *path)
{
	for (int i = 0; i < 600; i++) {
		int fd = open(path, O_RDONLY);
		if (fd >= 0) {
			close(fd);
			return 0;
		}
		usleep(50000);
	}
	return -1;
}

static void expect_attr(const char *name, const char *path, const char *want)
{
	char got[128];
	int n = read_all(path, (unsigned char *)got, sizeof(got) - 1);
	got[n > 0 ? n : 0] = 0;
	vt_result(name, n >= 0 && !strcmp(got, want), "%s: \"%s\", not \"%s\"", path, got, want);
}

// A host driver without a geometry of its own gets the BIOS one: from a
// partition table whose cylinder/head/sector ends agree with its sector
// numbers, 4 heads and 16 sectors here (one partition from sector 1 to
// the end of cylinder 9, 640 sectors), cylinders from the capacity. The
// volume's first sector is put back after.
static void bios_geometry(void)
{
	static unsigned char saved[512], mbr[512];
	int fd = open("/dev/sda", O_RDWR);
	if (!vt_result("usb-geometry-read", fd >= 0 && pread(fd, saved, 512, 0) == 512, "fd %d", fd))
		return;
	memcpy(mbr, saved, 512);
	static const unsigned char entry[16] = {0, 0, 2, 0, 0x83, 3, 16, 9, 1, 0, 0, 0, 0x7f, 2, 0, 0};
	memset(mbr + 0x1be, 0, 64);
	memcpy(mbr + 0x1be, entry, 16);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	struct hd_geometry g = {0};
	long w = pwrite(fd, mbr, 512, 0);
	int r = ioctl(fd, HDIO_GETGEO, &g);
	vt_result("usb-geometry-from-partition-table",
		  w == 512 && r == 0 && g.heads == 4 && g.sectors == 16 && g.cylinders == 16384 / 64,
		  "write %ld ioctl %d: %u/%u/%u", w, r, g.heads, g.sectors, g.cylinders);
	// Without a signature the table tells nothing: the made-up geometry
	// of 1024 cylinders where that fits (1 head of 16 sectors for 8 MiB).
	mbr[511] = 0;
	w = pwrite(fd, mbr, 512, 0);
	r = ioctl(fd, HDIO_GETGEO, &g);
	vt_result("usb-geometry-without-table", w == 512 && r == 0 && g.heads == 1 && g.sectors == 16 &&
		  g.cylinders == 1024, "write %ld ioctl %d: %u/%u/%u", w, r, g.heads, g.sectors,
		  g.cylinders);
	vt_expect_ret("usb-geometry-put-back", pwrite(fd, saved, 512, 0), 512);
	close(fd);
}

// The driver's text file for its host under /proc/scsi/usb-storage: what
// the stick is and how it is driven; writes are taken up to 3072 bytes.
static void proc_host_file(void)
{
	mkdir("/proc", 0555);
	vt_expect_ret("usb-mount-proc", sys_mount("proc", "/proc", "proc", 0, ""), 0);
	char path[64], text[1024];
	int host = -1, n = -1;
	for (int h = 0; h < 16 && n < 0; h++) {
		snprintf(path, sizeof(path), "/proc/scsi/usb-storage/%d", h);
		n = read_all(path, (unsigned char *)text, sizeof(text) - 1);
		host = h;
	}
	text[n > 0 ? n : 0] = 0;
	char head[64];
	snprintf(head, sizeof(head), "   Host scsi%d: usb-storage\n", host);
	vt_result("usb-proc-host-file", n > 0 && !strncmp(text, head, strlen(head)) &&
		  strstr(text, "\n      Product: QEMU USB HARDDRIVE\n") && strstr(text, "\n    Transport: Bulk\n") &&
		  strstr(text, "\n     Protocol: Transparent SCSI\n"), "%s: %d \"%s\"", path, n, text);
	static char big[3073];
	memset(big, 'x', sizeof(big));
	int fd = open(path, O_WRONLY);
	long w = fd >= 0 ? write(fd, big, 3072) : -1;
	long w2 = fd >= 0 ? write(fd, big, sizeof(big)) : -1;
	int e2 = errno;
	vt_result("usb-proc-host-write", w == 3072 && w2 < 0 && e2 == EOVERFLOW, "wrote %ld, then %ld errno %d", w,
		  w2, e2);
	if (fd >= 0)
		close(fd);
}

static int put_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	int n = fd >= 0 ? (int)write(fd, text, strlen(text)) : -1;
	if (fd >= 0)
		close(fd);
	return n;
}

// A host scan at scan trace level 3 over the disk already there: the
// console shows the unit found again and the LUN-by-LUN scan.
static void rescan_trace(void)
{
	char path[64];
	int n = -1;
	vt_expect_ret("usb-trace-level", put_text("/proc/sys/dev/scsi/logging_level", "192\n"), 4);
	for (int h = 0; h < 8 && n < 0; h++) {
		snprintf(path, sizeof(path), "/sys/class/scsi_host/host%d/proc_name", h);
		char name[32] = "";
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		int r = (int)read(fd, name, sizeof(name) - 1);
		close(fd);
		if (r > 0 && !strncmp(name, "usb-storage", 11)) {
			snprintf(path, sizeof(path), "/sys/class/scsi_host/host%d/scan", h);
			n = put_text(path, "- - -\n");
		}
	}
	vt_expect_ret("usb-rescan", n, 6);
	put_text("/proc/sys/dev/scsi/logging_level", "0\n");
}

int main(void)
{
	mkdir("/mnt", 0755);
	vt_expect_ret("usb-mount-sysfs", sys_mount("sysfs", "/sys", "sysfs", 0, ""), 0);
	vt_result("usb-disk-appears", wait_for("/dev/sda") == 0, "no /dev/sda");
	proc_host_file();
	// What QEMU's device says of itself, through sysfs.
	// The boot line says where QEMU put the disk and what else is there.
	const char *disk = getenv("usbdisk") ? getenv("usbdisk") : "1-1";
	char path[128], want[64];
#define ATTR(test, dev, name, text)                                                   \
	do {                                                                          \
		snprintf(path, sizeof(path), "/sys/bus/usb/devices/%s/%s", dev, name); \
		snprintf(want, sizeof(want), "%s\n", text);                           \
		expect_attr(test, path, want);                                        \
	} while (0)
	ATTR("usb-sysfs-vendor", disk, "idVendor", "46f4");
	ATTR("usb-sysfs-product-id", disk, "idProduct", "0001");
	ATTR("usb-sysfs-product", disk, "product", "QEMU USB HARDDRIVE");
	ATTR("usb-sysfs-speed", disk, "speed", getenv("usbspeed") ? getenv("usbspeed") : "480");
	ATTR("usb-sysfs-config", disk, "bConfigurationValue", "1");
	snprintf(want, sizeof(want), "%s:1.0", disk);
	ATTR("usb-sysfs-class", want, "bInterfaceClass", "08");
	snprintf(want, sizeof(want), "%s:1.0", disk);
	ATTR("usb-sysfs-protocol", want, "bInterfaceProtocol", "50");
	ATTR("usb-sysfs-roothub", "usb1", "bDeviceClass", "09");
	ATTR("usb-sysfs-roothub-ports", "usb1", "maxchild", getenv("usbports") ? getenv("usbports") : "6");
	if (getenv("usbkbd")) {
		// A keyboard behind QEMU's hub: the hub's port and the tier below it.
		const char *kbd = getenv("usbkbd");
		ATTR("usb-sysfs-hub-class", getenv("usbhub"), "bDeviceClass", "09");
		ATTR("usb-sysfs-hub-ports", getenv("usbhub"), "maxchild", "8");
		ATTR("usb-sysfs-kbd-product", kbd, "product", "QEMU USB Keyboard");
		ATTR("usb-sysfs-kbd-devpath", kbd, "devpath", kbd + 2);
		snprintf(want, sizeof(want), "%s:1.0", kbd);
		ATTR("usb-sysfs-kbd-class", want, "bInterfaceClass", "03");
	}
	vt_expect_ret("usb-mount", sys_mount("/dev/sda", "/mnt", "ext2", 0, ""), 0);

	int n = read_all("/mnt/hello.txt", data, sizeof(data));
	vt_result("usb-read-small", n == 20 && !memcmp(data, "written by the host\n", 20), "read %d bytes", n);
	n = read_all("/mnt/big.bin", data, sizeof(data));
	int bad = -1;
	for (int i = 0; i < n && bad < 0; i++)
		if (data[i] != pattern(i))
			bad = i;
	vt_result("usb-read-big", n == BIG && bad < 0, "read %d bytes, first difference at %d", n, bad);

	for (int i = 0; i < BIG; i++)
		data[i] = pattern(i + 7);
	int fd = open("/mnt/vorix.bin", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	int w = fd >= 0 ? (int)write(fd, data, BIG) : -1;
	vt_result("usb-write", w == BIG && fsync(fd) == 0, "wrote %d", w);
	if (fd >= 0)
		close(fd);
	mkdir("/mnt/dir", 0755);
	fd = open("/mnt/dir/note.txt", O_CREAT | O_WRONLY, 0644);
	vt_result("usb-write-small", fd >= 0 && write(fd, "from vorix\n", 11) == 11, "note");
	if (fd >= 0)
		close(fd);
	vt_expect_ret("usb-umount", sys_umount("/mnt"), 0);

	// Read back through a fresh mount: the data came from the disk, not the cache.
	vt_expect_ret("usb-remount", sys_mount("/dev/sda", "/mnt", "ext2", 1 /* MS_RDONLY */, ""), 0);
	memset(data, 0, sizeof(data));
	n = read_all("/mnt/vorix.bin", data, sizeof(data));
	bad = -1;
	for (int i = 0; i < n && bad < 0; i++)
		if (data[i] != pattern(i + 7))
			bad = i;
	vt_result("usb-read-back", n == BIG && bad < 0, "read %d bytes, first difference at %d", n, bad);
	vt_expect_ret("usb-umount2", sys_umount("/mnt"), 0);
	bios_geometry();
	rescan_trace();
	vt_end();
}
