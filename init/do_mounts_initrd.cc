// The initial RAM-disk image path of root mounting. Images need the RAM
// disk block device, which is not built: without "/dev/ram" no image is
// loaded and start-up goes on to the ordinary root.
#include "init/do_mounts.h"

#include "asm/setup.h"
#include "vorix/fcntl.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" {
long dmi_sys_open(const char *name, int flags, int mode) __asm__("sys_open");
long dmi_sys_close(unsigned int fd) __asm__("sys_close");
long dmi_sys_unlink(const char *name) __asm__("sys_unlink");
long dmi_sys_mknod(const char *name, int mode, unsigned int dev) __asm__("sys_mknod");
}
extern int mount_initrd;
// The device to mount once the initial RAM disk's program ends; that
// program may change it through the sysctl "real-root-dev".
extern "C" int real_root_dev;
int real_root_dev;

extern "C" int __init rd_load_image(const char *from)
{
	long out_fd = dmi_sys_open("/dev/ram", O_RDWR, 0);
	if (out_fd < 0)
		return 0;
	long in_fd = dmi_sys_open(from, O_RDONLY, 0);
	if (in_fd >= 0) {
		printk(KERN_NOTICE "RAMDISK: loading images is not supported yet\n");
		(void)dmi_sys_close(in_fd);
	}
	(void)dmi_sys_close(out_fd);
	(void)dmi_sys_unlink("/dev/ram");
	return 0;
}

extern "C" int __init initrd_load(void)
{
	if (mount_initrd) {
		(void)dmi_sys_unlink("/dev/ram");
		(void)dmi_sys_mknod("/dev/ram", 0060000 | 0600, (1 << 8) | 0);
		if (rd_load_image("/initrd.image") && ROOT_DEV != Root_RAM0) {
			(void)dmi_sys_unlink("/initrd.image");
			return 1;
		}
	}
	(void)dmi_sys_unlink("/initrd.image");
	return 0;
}
