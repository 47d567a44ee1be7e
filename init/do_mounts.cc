// Mounting the root file system when the built-in archive has no "/init":
// the root= options, the trial mounts on "/root", and the final move of
// that mount onto "/".
#include "init/do_mounts.h"

#include "asm/setup.h"
#include "vorix/async.h"
#include "vorix/device.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/timer.h"

// The system calls, bound by symbol (kernel pointers; see initramfs_root.cc).
extern "C" {
long dm_sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags,
		  const void *data) __asm__("sys_mount");
long dm_sys_chdir(const char *name) __asm__("sys_chdir");
long dm_sys_chroot(const char *name) __asm__("sys_chroot");
long dm_sys_mknod(const char *name, int mode, unsigned int dev) __asm__("sys_mknod");
long dm_sys_unlink(const char *name) __asm__("sys_unlink");
long dm_sys_newstat(const char *name, struct stat *st) __asm__("sys_newstat");
// The block layer.
void printk_all_partitions(void);
}

static char saved_root_name[64];
static const char *root_device_name;
static int root_wait;
static int root_delay;
static char *root_mount_data;
static char *root_fs_names;
int mount_initrd = 1;

static int __init load_ramdisk(char *str)
{
	rd_doload = simple_strtol(str, nullptr, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init prompt_ramdisk(char *str)
{
	rd_prompt = simple_strtol(str, nullptr, 0) & 1;
	return 1;
}
__setup("prompt_ramdisk=", prompt_ramdisk);

static int __init ramdisk_start_setup(char *str)
{
	rd_image_start = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ramdisk_start=", ramdisk_start_setup);

static int __init no_initrd(char *)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

// Option names match as prefixes: "root=x" also reaches "ro" as "ot=x",
// so ro and rw take no value.
static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
	strlcpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
	root_delay = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

// A block special node for dev, made afresh.
extern "C" long create_dev(const char *name, dev_t dev)
{
	(void)dm_sys_unlink(name);
	u32 user = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffU) << 12);
	return dm_sys_mknod(name, S_IFBLK | 0600, user);
}

// The type names to try, each NUL-terminated, ending with an empty name:
// rootfstype= split at commas, or every registered type that needs a
// device, in registration order.
static void __init get_fs_names(char *page)
{
	char *s = page;

	if (root_fs_names) {
		strlcpy(page, root_fs_names, PAGE_SIZE - 1);
		for (; *s; s++)
			if (*s == ',')
				*s = '\0';
		s[1] = '\0';
		return;
	}
	int len = get_filesystem_list(page);
	page[len] = '\0';
	char *out = page;
	for (char *line = page; line < page + len;) {
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = '\0';
		if (*line == '\t') {
			size_t n = strlen(line + 1) + 1;
			memmove(out, line + 1, n);
			out += n;
		}
		line = nl + 1;
	}
	*out = '\0';
}

static const char *device_text(char *buf, size_t n)
{
	snprintf(buf, n, "unknown-block(%u,%u)", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	return buf;
}

static int __init do_mount_root(const char *name, const char *fs, int flags, void *data)
{
	long err = dm_sys_mount(name, "/root", fs, flags, data);
	if (err)
		return (int)err;
	(void)dm_sys_chdir("/root");
	struct stat st;
	if (dm_sys_newstat(".", &st) == 0) {
		u32 d = (u32)st.st_dev;
		ROOT_DEV = root_mkdev((d & 0xfff00) >> 8, (d & 0xff) | ((d >> 12) & 0xfff00));
	}
	printk("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", fs,
	       (flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	return 0;
}

extern "C" void __init mount_block_root(const char *name, int flags)
{
	char *fs_names = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	char b[32];
	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", device_text(b, sizeof(b)));
	get_fs_names(fs_names);
retry:
	for (char *p = fs_names; *p; p += strlen(p) + 1) {
		int err = do_mount_root(name, p, flags, root_mount_data);
		switch (err) {
		case 0:
			kfree(fs_names);
			return;
		case -EACCES:
			flags |= MS_RDONLY;
			goto retry;
		case -EINVAL:
			continue;
		}
		printk("VFS: Cannot open root device \"%s\" or %s\n", root_device_name,
		       device_text(b, sizeof(b)));
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (char *p = fs_names; *p; p += strlen(p) + 1)
		printk(" %s", p);
	printk("\n");
	panic("VFS: Unable to mount root fs on %s", device_text(b, sizeof(b)));
}

extern "C" void __init mount_root(void)
{
	(void)create_dev("/dev/root", ROOT_DEV);
	mount_block_root("/dev/root", (int)root_mountflags);
}

extern "C" void __init prepare_namespace(void)
{
	if (root_delay) {
		printk(KERN_INFO "Waiting %dsec before mounting root device...\n", root_delay);
		msleep(root_delay * 1000);
	}
	wait_for_device_probe();
	md_run_setup();

	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
			mount_block_root(root_device_name, (int)root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (strncmp(root_device_name, "/dev/", 5) == 0)
			root_device_name += 5;
	}

	if (initrd_load())
		goto out;

	if (ROOT_DEV == 0 && root_wait) {
		printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
		// A name may resolve while its disk is still probing partitions.
		while (driver_probe_done() != 0 ||
		       (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
			msleep(100);
		async_synchronize_full();
	}
	// A floppy root is copied into the first RAM disk when asked.
	if (MAJOR(ROOT_DEV) == 2 && rd_doload && rd_load_disk(0))
		ROOT_DEV = Root_RAM0;
	mount_root();
out:
	(void)dm_sys_mount(".", "/", nullptr, MS_MOVE, nullptr);
	(void)dm_sys_chroot(".");
}
