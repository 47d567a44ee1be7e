// RAID arrays at start-up, before the root is mounted: the kernel's
// auto-run assembles the arrays found on partitions of the auto-detect
// type, unless "raid=noautodetect" says otherwise; then each "md=" option
// names an array ("md=N,dev,dev..." or "md=dN,..." for a partitionable
// one) assembled from its members' superblocks.
#include "init/do_mounts.h"

#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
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

extern "C" int mdp_major;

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

#define MD_SETUP_MAX 8
static char *__initdata md_setup_args[MD_SETUP_MAX];
static int __initdata md_setup_count;

static int __init md_setup(char *str)
{
	if (md_setup_count < MD_SETUP_MAX)
		md_setup_args[md_setup_count++] = str;
	return 1;
}
__setup("md=", md_setup);

// One "md=" array: its node made, each member (a /dev name or major:minor)
// added by its device number, then run; the superblocks say the rest.
static void __init md_setup_drive(char *arg)
{
	bool partitioned = *arg == 'd';
	char *p = arg + partitioned;
	char *end;
	unsigned long minor = simple_strtoul(p, &end, 10);
	if (end == p || *end != ',' || minor >= 256)
		return;
	char *devices = end + 1;
	printk(KERN_INFO "md: Loading md%s%lu: %s\n", partitioned ? "_d" : "", minor, devices);
	char name[16];
	snprintf(name, sizeof(name), partitioned ? "/dev/md_d%lu" : "/dev/md%lu", minor);
	unsigned dev = partitioned ? ((unsigned)mdp_major << 8) | (unsigned)(minor << 6) : (9U << 8) | (unsigned)minor;
	(void)dmm_sys_unlink(name);
	(void)dmm_sys_mknod(name, S_IFBLK | 0600, dev);
	long fd = dmm_sys_open(name, 0, 0);
	if (fd < 0) {
		printk(KERN_ERR "md: open failed - cannot start array %s\n", name);
		return;
	}
	// Members of 0.90 format; the first superblock read gives the array.
	mdu_array_info_t array = {};
	array.minor_version = 90;
	long err = dmm_sys_ioctl((unsigned)fd, SET_ARRAY_INFO, (unsigned long)&array);
	int members = 0;
	for (char *d = devices; *d && !err;) {
		char *comma = strchr(d, ',');
		if (comma)
			*comma = 0;
		dev_t member = name_to_dev_t(d);
		if (!member) {
			err = -ENODEV;
		} else {
			mdu_disk_info_t info = {};
			info.major = (int)MAJOR(member);
			info.minor = (int)MINOR(member);
			err = dmm_sys_ioctl((unsigned)fd, ADD_NEW_DISK, (unsigned long)&info);
			members++;
		}
		if (comma)
			*comma = ',';
		d = comma ? comma + 1 : d + strlen(d);
	}
	if (!err && !members)
		err = -EINVAL;
	if (!err)
		err = dmm_sys_ioctl((unsigned)fd, RUN_ARRAY, 0);
	if (err)
		printk(KERN_WARNING "md: starting md%lu failed\n", minor);
	(void)dmm_sys_close((unsigned)fd);
}

static void __init md_setup_drives(void)
{
	for (int i = 0; i < md_setup_count; i++)
		md_setup_drive(md_setup_args[i]);
}

extern "C" void __init md_run_setup(void)
{
	(void)dmm_sys_unlink("/dev/md0");
	(void)dmm_sys_mknod("/dev/md0", S_IFBLK | 0600, (9U << 8) | 0U);
	if (raid_noautodetect) {
		printk(KERN_INFO "md: Skipping autodetection of RAID arrays. (raid=autodetect will force)\n");
		md_setup_drives();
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
	md_setup_drives();
}
