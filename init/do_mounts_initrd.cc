// The initial RAM disk: an image the built-in archive carries as
// /initrd.image is loaded into the first RAM disk and, unless that is the
// root itself, mounted while its start program /vorixrc prepares the real
// root.
#include "init/do_mounts.h"

#include "asm/setup.h"
#include "init/boot_options.h"
#include "init/start_steps.h"
#include "vorix/blk_abi.h"
#include "vorix/fcntl.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/syscalls.h"

extern int mount_initrd;
// The device to mount once the initial RAM disk's program ends; that
// program may change it through the sysctl "real-root-dev".
extern "C" int real_root_dev;
int real_root_dev;

namespace {

long old_fd, root_fd;

int __init do_vorixrc(void *shell)
{
	static const char *const argv[] = {"vorixrc", nullptr};
	(void)sys_close((unsigned int)old_fd);
	(void)sys_close((unsigned int)root_fd);
	(void)sys_setsid();
	return kernel_execve((const char *)shell, argv, envp_init);
}

// Runs /vorixrc inside the RAM disk, then mounts the root it chose, with
// the RAM disk moved under it (or freed when it has no /initrd).
void __init handle_initrd(void)
{
	real_root_dev = (int)new_encode_dev(ROOT_DEV);
	(void)create_dev("/dev/root.old", Root_RAM0);
	mount_block_root("/dev/root.old", (int)(root_mountflags & ~MS_RDONLY));
	(void)sys_mkdir("/old", 0700);
	root_fd = sys_open("/", 0, 0);
	old_fd = sys_open("/old", 0, 0);
	(void)sys_chdir("/root");
	(void)sys_mount((char *)".", (char *)"/", nullptr, MS_MOVE, nullptr);
	(void)sys_chroot(".");

	current->flags |= PF_FREEZER_SKIP;
	long pid = kernel_thread(do_vorixrc, (void *)"/vorixrc", SIGCHLD);
	if (pid > 0)
		while (pid != sys_wait4(-1, nullptr, 0, nullptr))
			(void)sys_sched_yield();
	current->flags &= ~PF_FREEZER_SKIP;

	// The RAM disk goes under the archive's /old, the archive is the root again.
	(void)sys_fchdir((unsigned int)old_fd);
	(void)sys_mount((char *)"/", (char *)".", nullptr, MS_MOVE, nullptr);
	(void)sys_fchdir((unsigned int)root_fd);
	(void)sys_chroot(".");
	(void)sys_close((unsigned int)old_fd);
	(void)sys_close((unsigned int)root_fd);

	if (new_decode_dev((u32)real_root_dev) == Root_RAM0) {
		(void)sys_chdir("/old");
		return;
	}
	ROOT_DEV = new_decode_dev((u32)real_root_dev);
	mount_root();

	printk(KERN_NOTICE "Trying to move old root to /initrd ... ");
	long error = sys_mount((char *)"/old", (char *)"/root/initrd", nullptr, MS_MOVE, nullptr);
	if (!error) {
		printk("okay\n");
		return;
	}
	long fd = sys_open("/dev/root.old", O_RDWR, 0);
	printk(error == -ENOENT ? "/initrd does not exist. Ignored.\n" : "failed\n");
	printk(KERN_NOTICE "Unmounting old root\n");
	(void)sys_umount((char *)"/old", MNT_DETACH);
	printk(KERN_NOTICE "Trying to free ramdisk memory ... ");
	if (fd < 0) {
		error = fd;
	} else {
		error = sys_ioctl((unsigned int)fd, BLKFLSBUF, 0);
		(void)sys_close((unsigned int)fd);
	}
	printk(!error ? "okay\n" : "failed\n");
}

} // namespace

extern "C" int __init initrd_load(void)
{
	if (mount_initrd) {
		(void)create_dev("/dev/ram", Root_RAM0);
		// A RAM-disk root keeps the image; any other root runs /vorixrc
		// from it first.
		if (rd_load_image("/initrd.image") && ROOT_DEV != Root_RAM0) {
			(void)sys_unlink("/initrd.image");
			handle_initrd();
			return 1;
		}
	}
	(void)sys_unlink("/initrd.image");
	return 0;
}
