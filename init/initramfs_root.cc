// The rootfs initcall: the built-in archive, then an external archive
// from the boot loader, unpacked into the in-memory root through the
// ordinary file system calls.
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "init/initramfs.h"
#include "vorix/export.h"
#include "vorix/fcntl.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/time.h"

// The system calls, bound by symbol so that this file does not depend on
// how each file system header declares them; the arguments are kernel
// pointers, which the first kernel thread's address limit allows.
extern "C" {
long initramfs_sys_open(const char *name, int flags, int mode) __asm__("sys_open");
long initramfs_sys_write(unsigned int fd, const char *buf, size_t count) __asm__("sys_write");
long initramfs_sys_close(unsigned int fd) __asm__("sys_close");
long initramfs_sys_ftruncate(unsigned int fd, unsigned long length) __asm__("sys_ftruncate");
long initramfs_sys_fchown(unsigned int fd, unsigned int uid, unsigned int gid) __asm__("sys_fchown");
long initramfs_sys_fchmod(unsigned int fd, unsigned int mode) __asm__("sys_fchmod");
long initramfs_sys_mkdir(const char *name, int mode) __asm__("sys_mkdir");
long initramfs_sys_mknod(const char *name, int mode, unsigned int dev) __asm__("sys_mknod");
long initramfs_sys_chown(const char *name, unsigned int uid, unsigned int gid) __asm__("sys_chown");
long initramfs_sys_lchown(const char *name, unsigned int uid, unsigned int gid) __asm__("sys_lchown");
long initramfs_sys_chmod(const char *name, unsigned int mode) __asm__("sys_chmod");
long initramfs_sys_symlink(const char *target, const char *name) __asm__("sys_symlink");
long initramfs_sys_link(const char *old_name, const char *new_name) __asm__("sys_link");
long initramfs_sys_unlink(const char *name) __asm__("sys_unlink");
long initramfs_sys_rmdir(const char *name) __asm__("sys_rmdir");
long initramfs_sys_newlstat(const char *name, struct stat *st) __asm__("sys_newlstat");
long initramfs_do_utimes(int dfd, const char *name, timespec *times, int flags) __asm__("do_utimes");
}

namespace {
constexpr int AT_FDCWD_ = -100;
constexpr int AT_SYMLINK_NOFOLLOW_ = 0x100;

long root_open_write(const char *name, unsigned int mode, bool truncate)
{
	return initramfs_sys_open(name, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), mode);
}
long root_write(long fd, const char *buf, size_t count) { return initramfs_sys_write(fd, buf, count); }
long root_close(long fd) { return initramfs_sys_close(fd); }
long root_ftruncate(long fd, unsigned long length) { return initramfs_sys_ftruncate(fd, length); }
long root_fchown(long fd, unsigned int uid, unsigned int gid) { return initramfs_sys_fchown(fd, uid, gid); }
long root_fchmod(long fd, unsigned int mode) { return initramfs_sys_fchmod(fd, mode); }
long root_mknod(const char *name, unsigned int mode, unsigned int dev)
{
	return initramfs_sys_mknod(name, mode, dev);
}
long root_mkdir(const char *name, unsigned int mode) { return initramfs_sys_mkdir(name, mode); }
long root_lstat_mode(const char *name, unsigned int *mode)
{
	struct stat st;
	long err = initramfs_sys_newlstat(name, &st);
	if (err == 0)
		*mode = st.st_mode;
	return err;
}
long root_set_time(const char *name, long mtime)
{
	timespec t[2] = { { .tv_sec = mtime, .tv_nsec = 0 }, { .tv_sec = mtime, .tv_nsec = 0 } };
	return initramfs_do_utimes(AT_FDCWD_, name, t, AT_SYMLINK_NOFOLLOW_);
}

const initramfs_ops root_ops = {
	.open_write = root_open_write,
	.write = root_write,
	.close = root_close,
	.ftruncate = root_ftruncate,
	.fchown = root_fchown,
	.fchmod = root_fchmod,
	.mkdir = root_mkdir,
	.mknod = root_mknod,
	.chown = initramfs_sys_chown,
	.lchown = initramfs_sys_lchown,
	.chmod = initramfs_sys_chmod,
	.symlink = initramfs_sys_symlink,
	.link = initramfs_sys_link,
	.unlink = initramfs_sys_unlink,
	.rmdir = initramfs_sys_rmdir,
	.lstat_mode = root_lstat_mode,
	.set_time = root_set_time,
};

// An external ramdisk is unpacked when it is an archive (plain, padded or
// compressed); a disk image is only kept.
bool looks_like_archive(const unsigned char *p, unsigned long len)
{
	if (len >= 6 && (!memcmp(p, "070701", 6) || !memcmp(p, "070707", 6)))
		return true;
	if (len >= 2 && p[0] == 0x1f && (p[1] == 0x8b || p[1] == 0x9e))
		return true;
	return false;
}
} // namespace

extern "C" {
extern resource crashk_res;
unsigned long isord_start, isord_end;
EXPORT_SYMBOL(isord_end);
EXPORT_SYMBOL(isord_start);

// The ramdisk is always retained; the option is accepted for its users.
static int __init retain_initrd_param(char *str)
{
	return str && *str ? 0 : 1;
}
__setup("retain_initrd", retain_initrd_param);

static int __init populate_rootfs(void)
{
	const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_end - __initramfs_start,
					   &root_ops);
	if (err)
		panic("%s", err);
	if (initrd_start) {
		isord_start = initrd_start;
		isord_end = initrd_end;
		printk(KERN_INFO "isord_start=%lx isord_end=%lx\n", isord_start, isord_end);
		if (looks_like_archive((const unsigned char *)initrd_start, initrd_end - initrd_start)) {
			printk(KERN_INFO "Unpacking external archive...\n");
			err = unpack_to_rootfs((const char *)initrd_start, initrd_end - initrd_start,
					       &root_ops);
			if (err)
				panic("external archive: %s", err);
		}
	}
	return 0;
}
rootfs_initcall(populate_rootfs);

// Frees the retained ramdisk, sparing a loaded crash kernel: the range is
// checked and cleared once, so a second call frees nothing twice.
void free_isord_mem(unsigned long start, unsigned long end)
{
	unsigned long crashk_start = (unsigned long)__va(crashk_res.start);
	unsigned long crashk_end = (unsigned long)__va(crashk_res.end);

	printk(KERN_INFO "%s:%d - rd_start 0x%lx rd_end 0x%lx crashk_start 0x%lx crashk_end 0x%lx\n",
	       "free_isord_mem", 585, start, end, crashk_start, crashk_end);
	if (start >= end || start < isord_start || end > isord_end)
		return;
	isord_start = isord_end = 0;
	if (crashk_res.end > crashk_res.start && end > crashk_start && start < crashk_end) {
		// Only the ramdisk's own parts are zeroed; the crash kernel stays.
		if (start < crashk_start) {
			memset((void *)start, 0, crashk_start - start);
			free_initrd_mem(start, crashk_start);
		}
		if (end > crashk_end + 1) {
			memset((void *)(crashk_end + 1), 0, end - crashk_end - 1);
			free_initrd_mem(crashk_end + 1, end);
		}
	} else {
		free_initrd_mem(start, end);
	}
}
EXPORT_SYMBOL(free_isord_mem);
}
