// Loop devices over files of an ext3 volume on the AHCI disk: their writes
// go through the backing file's page cache. An ext2 volume inside
// /mnt/inner.img is mounted through loop0 and filled; loop1 writes with
// the XOR transfer at an offset into the holes of /mnt/raw.bin. The host
// checks both volumes with e2fsck afterwards, and data.bin's contents.
#include <stdio.h>
#include <string.h>
#include "vorix/blk_abi.h"
#include "vorix/fcntl.h"
#include "vt.h"

struct loop_info64 {
	unsigned long long lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
	unsigned lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	unsigned char lo_file_name[64], lo_crypt_name[64], lo_encrypt_key[32];
	unsigned long long lo_init[2];
};
_Static_assert(sizeof(struct loop_info64) == 232, "loop_info64");

#define LO_FLAGS_USE_AOPS 2
#define LO_CRYPT_XOR 1

static long sys_open(const char *p, long flags, long mode) { return vt_syscall3(__NR_open, p, flags, mode); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_mount(const char *dev, const char *dir, const char *type)
{
	return vt_syscall6(__NR_mount, (long)dev, (long)dir, (long)type, 0, 0, 0);
}
static long sys_umount(const char *dir) { return vt_syscall2(__NR_umount, (long)dir, 0); }

// data.bin's byte i; the host script computes the same.
static unsigned char pat(unsigned long i) { return (unsigned char)((i * 7 + (i >> 12) * 13 + 1) & 0xff); }

#define DATA_SIZE (600 * 1024 + 333)
static unsigned char buf[65536];

static long attach(const char *dev, const char *file, long flags)
{
	long back = sys_open(file, flags, 0), lo = sys_open(dev, O_RDWR, 0);
	long r = back >= 0 && lo >= 0 ? vt_syscall3(__NR_ioctl, lo, LOOP_SET_FD, back) : -1;
	char name[64];
	snprintf(name, sizeof(name), "attach %s", dev);
	vt_result(name, r == 0, "open %ld/%ld, LOOP_SET_FD %ld", back, lo, r);
	if (back >= 0)
		sys_close(back);
	struct loop_info64 info;
	memset(&info, 0, sizeof(info));
	r = vt_syscall3(__NR_ioctl, lo, LOOP_GET_STATUS64, (long)&info);
	snprintf(name, sizeof(name), "%s writes through the page cache", dev);
	vt_result(name, r == 0 && (info.lo_flags & LO_FLAGS_USE_AOPS), "status %ld flags %#x", r, info.lo_flags);
	return lo;
}

static void fill_inner(void)
{
	long lo = attach("/dev/loop0", "/mnt/inner.img", O_RDWR);
	vt_expect_ret("mount inner ext2", sys_mount("/dev/loop0", "/inner", "ext2"), 0);
	long fd = sys_open("/inner/data.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	vt_result("create data.bin", fd >= 0, "%ld", fd);
	// Odd chunk sizes: the file system's blocks land at every offset of
	// the backing file's pages.
	unsigned long done = 0;
	int bad = 0;
	for (unsigned chunk = 1000; done < DATA_SIZE && !bad; chunk = chunk * 3 % 65521 + 517) {
		unsigned long n = DATA_SIZE - done < chunk ? DATA_SIZE - done : chunk;
		if (n > sizeof(buf))
			n = sizeof(buf);
		for (unsigned long i = 0; i < n; i++)
			buf[i] = pat(done + i);
		bad = vt_syscall3(__NR_write, fd, buf, n) != (long)n;
		done += n;
	}
	vt_result("write data.bin", !bad && done == DATA_SIZE, "at %lu", done);
	vt_expect_ret("fsync data.bin", vt_syscall1(__NR_fsync, fd), 0);
	sys_close(fd);
	vt_expect_ret("mkdir", vt_syscall2(__NR_mkdir, "/inner/dir", 0755), 0);
	for (int i = 0; i < 20; i++) {
		char path[64];
		snprintf(path, sizeof(path), "/inner/dir/f%02d", i);
		fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
		if (fd >= 0) {
			vt_syscall3(__NR_write, fd, path, strlen(path));
			sys_close(fd);
		}
	}
	vt_expect_ret("umount inner", sys_umount("/inner"), 0);
	vt_expect_ret("detach loop0", vt_syscall3(__NR_ioctl, lo, LOOP_CLR_FD, 0), 0);
	sys_close(lo);
}

// XOR with a 3-byte key through loop1 at backing offset 1536, written at
// device offset 512 into holes of raw.bin. The backing file was opened for
// appending, which a write through the page cache does not heed: the
// bytes land where the device puts them and the file keeps its size.
static void fill_raw(void)
{
	long lo = attach("/dev/loop1", "/mnt/raw.bin", O_RDWR | O_APPEND);
	struct loop_info64 info;
	memset(&info, 0, sizeof(info));
	info.lo_offset = 1536;
	info.lo_encrypt_type = LO_CRYPT_XOR;
	info.lo_encrypt_key_size = 3;
	memcpy(info.lo_encrypt_key, "k\x5a\xc3", 3);
	vt_expect_ret("xor status", vt_syscall3(__NR_ioctl, lo, LOOP_SET_STATUS64, (long)&info), 0);
	for (unsigned i = 0; i < 8192; i++)
		buf[i] = pat(i);
	vt_expect_ret("xor write", vt_syscall4(__NR_pwrite64, lo, buf, 8192, 512), 8192);
	vt_expect_ret("xor fsync", vt_syscall1(__NR_fsync, lo), 0);
	static unsigned char back[8192];
	memset(back, 0, sizeof(back));
	vt_expect_ret("xor read back", vt_syscall4(__NR_pread64, lo, back, 8192, 512), 8192);
	vt_result("xor round trip", !memcmp(back, buf, 8192), "differs");
	vt_expect_ret("detach loop1", vt_syscall3(__NR_ioctl, lo, LOOP_CLR_FD, 0), 0);
	sys_close(lo);

	// The file holds the masked bytes. The key starts over with every
	// transfer call, and calls start 512-aligned on the device, so the
	// key byte of device offset d is (d & 511) % 3.
	long fd = sys_open("/mnt/raw.bin", O_RDONLY, 0);
	vt_expect_ret("raw read", vt_syscall4(__NR_pread64, fd, back, 8192, 2048), 8192);
	vt_expect_ret("raw keeps its size", vt_syscall3(__NR_lseek, fd, 0, 2 /* SEEK_END */), 65536);
	sys_close(fd);
	const unsigned char key[3] = {'k', 0x5a, 0xc3};
	int bad = -1;
	for (unsigned i = 0; i < 8192 && bad < 0; i++)
		if ((unsigned char)(back[i] ^ key[((512 + i) & 511) % 3]) != pat(i))
			bad = (int)i;
	vt_result("raw holds masked bytes", bad < 0, "byte %d", bad);
}

int main(void)
{
	vt_expect_ret("mount proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_syscall2(__NR_mkdir, "/mnt", 0755);
	vt_syscall2(__NR_mkdir, "/inner", 0755);
	vt_expect_ret("mount outer ext3", sys_mount("/dev/sda", "/mnt", "ext3"), 0);
	fill_inner();
	fill_raw();
	vt_expect_ret("umount outer", sys_umount("/mnt"), 0);
	vt_syscall0(__NR_sync);
	vt_end();
	return 0;
}
