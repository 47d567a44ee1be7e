// RAID arrays at start-up, before the root is mounted: the kernel's
// auto-run assembles the arrays found on partitions of the auto-detect
// type, unless "raid=noautodetect" says otherwise.
#include "init/do_mounts.h"

#include "vorix/device.h"
#include "vorix/fcntl.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/raid/md_u.h"
#include "vorix/stat.h"
#include "vorix/string.h"

extern "C" {
long dmm_sys_open(const char *name, int flags, int mode) __asm__("sys_open");
long dmm_sys_close(unsigned int fd) __asm__("sys_close");
long dmm_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) __asm__("sys_ioctl");
long dmm_sys_mknod(const char *name, int mode, unsigned int dev) __asm__("sys_mknod");
long dmm_sys_unlink(const char *name) __asm__("sys_unlink");
}

static int __initdata raid_noautodetect;
static int __initdata raid_autopart;

// Every word is tested against every keyword, in this order.
static int __init raid_setup(char *str)
{
	while (*str) {
		char *comma = strchr(str, ',');
		size_t wlen = comma ? (size_t)(comma - str) : strlen(str);
		if (!strncmp(str, "noautodetect", wlen))
			raid_noautodetect = 1;
		if (!strncmp(str, "autodetect", wlen))
			raid_noautodetect = 0;
		if (!strncmp(str, "partitionable", wlen) || !strncmp(str, "part", wlen))
			raid_autopart = 1;
		str += wlen;
		if (*str == ',')
			str++;
	}
	return 1;
}
__setup("raid=", raid_setup);

extern "C" void __init md_run_setup(void)
{
	(void)dmm_sys_unlink("/dev/md0");
	(void)dmm_sys_mknod("/dev/md0", S_IFBLK | 0600, (9U << 8) | 0U);
	if (raid_noautodetect) {
		printk(KERN_INFO "md: Skipping autodetection of RAID arrays. (raid=autodetect will force)\n");
		return;
	}
	printk(KERN_INFO "md: Waiting for all devices to be available before autodetect\n");
	printk(KERN_INFO "md: If you don't use raid, use raid=noautodetect\n");
	wait_for_device_probe();
	long fd = dmm_sys_open("/dev/md0", 0, 0);
	if (fd >= 0) {
		(void)dmm_sys_ioctl((unsigned)fd, RAID_AUTORUN, (unsigned long)raid_autopart);
		(void)dmm_sys_close((unsigned)fd);
	}
}
