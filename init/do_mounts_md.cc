// RAID arrays at start-up, before the root is mounted: the kernel's
// auto-run assembles the arrays found on partitions of the auto-detect
// type, unless "raid=noautodetect" says otherwise; then each "md=" option
// names an array ("md=N,dev,dev..." or "md=dN,..." for a partitionable
// one), assembled from its members' superblocks or, with a level given,
// described by the option alone.
#include "init/do_mounts.h"
#include "init/do_mounts_md.h"

#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/fcntl.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/blk_abi.h"
#include "vorix/raid/md_p.h"
#include "vorix/raid/md_u.h"
#include "vorix/stat.h"
#include "vorix/string.h"

extern "C" {
long dmm_sys_open(const char *name, int flags, int mode) __asm__("sys_open");
long dmm_sys_close(unsigned int fd) __asm__("sys_close");
long dmm_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) __asm__("sys_ioctl");
long dmm_sys_mknod(const char *name, int mode, unsigned int dev) __asm__("sys_mknod");
long dmm_sys_unlink(const char *name) __asm__("sys_unlink");
long dmm_sys_newstat(const char *name, struct stat *st) __asm__("sys_newstat");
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

// The members of one array: each name resolved, or the device of the
// block node of that name when one exists; the first unknown name ends the
// list. Returns the number found.
static int __init md_members(char *devname, dev_t *devices)
{
	int n = 0;
	while (n < MD_SB_DISKS && devname) {
		char *next = strchr(devname, ',');
		if (next)
			*next++ = 0;
		dev_t dev = name_to_dev_t(devname);
		if (strncmp(devname, "/dev/", 5) == 0)
			devname += 5;
		char comp_name[64];
		snprintf(comp_name, 63, "/dev/%s", devname);
		struct stat st;
		if (dmm_sys_newstat(comp_name, &st) == 0 && S_ISBLK(st.st_mode)) {
			u32 r = (u32)st.st_rdev;
			dev = root_mkdev((r & 0xfff00) >> 8, (r & 0xff) | ((r >> 12) & 0xfff00));
		}
		if (!dev) {
			printk(KERN_WARNING "md: Unknown device name: %s\n", devname);
			break;
		}
		devices[n++] = dev;
		devname = next;
	}
	return n;
}

static void __init md_setup_drive(const md_setup_arg *arg)
{
	int minor = arg->minor, partitioned = arg->partitioned;
	char name[16];
	snprintf(name, sizeof(name), "/dev/md%s%d", partitioned ? "_d" : "", minor);
	dev_t dev = partitioned ? root_mkdev((unsigned)mdp_major, (unsigned)minor << 6)
				: root_mkdev(9, (unsigned)minor);
	(void)create_dev(name, dev);

	// The list is cut up in place; the message shows it whole.
	char *names = arg->device_names;
	size_t names_len = strlen(names);
	dev_t devices[MD_SB_DISKS];
	int ndev = md_members(names, devices);
	for (size_t i = 0; i < names_len; i++)
		if (!names[i])
			names[i] = ',';
	if (!ndev)
		return;
	printk(KERN_INFO "md: Loading md%s%d: %s\n", partitioned ? "_d" : "", minor, names);

	long fd = dmm_sys_open(name, 0, 0);
	if (fd < 0) {
		printk(KERN_ERR "md: open failed - cannot start array %s\n", name);
		return;
	}
	if (dmm_sys_ioctl((unsigned)fd, SET_ARRAY_INFO, 0) == -EBUSY) {
		printk(KERN_WARNING "md: Ignoring md=%d, already autodetected. (Use raid=noautodetect)\n",
		       minor);
		(void)dmm_sys_close((unsigned)fd);
		return;
	}

	long err = 0;
	if (arg->level != MD_LEVEL_NONE) {
		// Not persistent: the command line is the array's only description.
		mdu_array_info_t ainfo = {};
		ainfo.level = arg->level;
		ainfo.raid_disks = ndev;
		ainfo.md_minor = minor;
		ainfo.not_persistent = 1;
		ainfo.state = 1 << MD_SB_CLEAN;
		ainfo.chunk_size = arg->chunk;
		err = dmm_sys_ioctl((unsigned)fd, SET_ARRAY_INFO, (unsigned long)&ainfo);
		for (int i = 0; !err && i < ndev; i++) {
			mdu_disk_info_t dinfo = {};
			dinfo.number = i;
			dinfo.raid_disk = i;
			dinfo.state = (1 << MD_DISK_ACTIVE) | (1 << MD_DISK_SYNC);
			dinfo.major = (int)MAJOR(devices[i]);
			dinfo.minor = (int)MINOR(devices[i]);
			err = dmm_sys_ioctl((unsigned)fd, ADD_NEW_DISK, (unsigned long)&dinfo);
		}
	} else {
		// The superblocks say the rest; a member that does not fit is
		// left out by the array itself.
		for (int i = 0; i < ndev; i++) {
			mdu_disk_info_t dinfo = {};
			dinfo.major = (int)MAJOR(devices[i]);
			dinfo.minor = (int)MINOR(devices[i]);
			(void)dmm_sys_ioctl((unsigned)fd, ADD_NEW_DISK, (unsigned long)&dinfo);
		}
	}
	if (!err)
		err = dmm_sys_ioctl((unsigned)fd, RUN_ARRAY, 0);
	if (err) {
		printk(KERN_WARNING "md: starting md%d failed\n", minor);
	} else {
		(void)dmm_sys_close((unsigned)fd);
		fd = dmm_sys_open(name, 0, 0);
		if (fd >= 0)
			(void)dmm_sys_ioctl((unsigned)fd, BLKRRPART, 0);
	}
	if (fd >= 0)
		(void)dmm_sys_close((unsigned)fd);
}

static void __init md_setup_drives(void)
{
	for (int ent = 0; ent < md_setup_ents; ent++)
		md_setup_drive(&md_setup_args[ent]);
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
