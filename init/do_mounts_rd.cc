// RAM-disk images at start-up: a file system image (plain or compressed)
// copied from a file or a floppy into the first RAM disk.
#include "init/do_mounts.h"

#include "asm/setup.h"
#include "vorix/blk_abi.h"
#include "vorix/decompress.h"
#include "vorix/fcntl.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/termios.h"

namespace {

constexpr int BLOCK = 1024;

// Image headers are read from byte buffers at odd offsets.
u16 le16_at(const unsigned char *p) { return (u16)(p[0] | p[1] << 8); }
u32 le32_at(const unsigned char *p) { return le16_at(p) | (u32)le16_at(p + 2) << 16; }
u64 le64_at(const unsigned char *p) { return le32_at(p) | (u64)le32_at(p + 4) << 32; }
u32 be32_at(const unsigned char *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The image found at the start block: its size in KiB (0 when it is
// compressed), or -1 when none is there.
int identify_ramdisk_image(long fd, int start_block, decompress_fn *decompressor)
{
	auto *buf = (unsigned char *)kmalloc(512, GFP_KERNEL);
	if (!buf)
		return -1;
	int nblocks = -1;
	memset(buf, 0xe5, 512);
	(void)sys_lseek((unsigned int)fd, (long)start_block * BLOCK, 0);
	(void)sys_read((unsigned int)fd, (char *)buf, 512);
	const char *name = nullptr;
	u32 w0 = le32_at(buf), w1 = le32_at(buf + 4);
	*decompressor = decompress_method(buf, 512, &name);
	if (*decompressor) {
		printk(KERN_NOTICE "RAMDISK: %s image found at block %d\n", name, start_block);
		nblocks = 0;
	} else if (!memcmp(buf, "-rom1fs-", 8)) {
		printk(KERN_NOTICE "RAMDISK: romfs filesystem found at block %d\n", start_block);
		nblocks = (int)((be32_at(buf + 8) + BLOCK - 1) / BLOCK);
	} else if (w0 == 0x28cd3d45) {
		printk(KERN_NOTICE "RAMDISK: cramfs filesystem found at block %d\n", start_block);
		nblocks = (int)((w1 + BLOCK - 1) / BLOCK);
	} else if (w0 == 0x73717368) {
		printk(KERN_NOTICE "RAMDISK: squashfs filesystem found at block %d\n", start_block);
		nblocks = (int)((le64_at(buf + 40) + BLOCK - 1) / BLOCK);
	} else {
		// Minix and ext2 keep their super block in the image's second block.
		(void)sys_lseek((unsigned int)fd, (long)(start_block + 1) * BLOCK, 0);
		(void)sys_read((unsigned int)fd, (char *)buf, 512);
		u16 minix_magic = le16_at(buf + 16);
		if (minix_magic == 0x137f || minix_magic == 0x138f) {
			printk(KERN_NOTICE "RAMDISK: Minix filesystem found at block %d\n", start_block);
			nblocks = le16_at(buf + 2) << le16_at(buf + 10);
		} else if (le16_at(buf + 56) == 0xef53) {
			printk(KERN_NOTICE "RAMDISK: ext2 filesystem found at block %d\n", start_block);
			nblocks = (int)(le32_at(buf + 4) << le32_at(buf + 24));
		} else {
			printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
		}
	}
	(void)sys_lseek((unsigned int)fd, (long)start_block * BLOCK, 0);
	kfree(buf);
	return nblocks;
}

// The decompressor's view of the two files.
long crd_infd, crd_outfd;
bool crd_error;
bool crd_short_write_seen;

int crd_fill(void *buf, unsigned int len)
{
	long r = sys_read((unsigned int)crd_infd, (char *)buf, len);
	if (r < 0)
		printk(KERN_ERR "RAMDISK: error while reading compressed data");
	else if (r == 0)
		printk(KERN_ERR "RAMDISK: EOF while reading compressed data");
	return (int)r;
}

int crd_flush(void *buf, unsigned int len)
{
	long written = sys_write((unsigned int)crd_outfd, (const char *)buf, len);
	if (written != (long)len) {
		if (!crd_short_write_seen)
			printk(KERN_ERR "RAMDISK: incomplete write (%d != %d)\n", (int)written, (int)len);
		crd_short_write_seen = true;
		crd_error = true;
		return -1;
	}
	return (int)written;
}

void crd_report(const char *x)
{
	printk(KERN_ERR "%s\n", x);
	crd_error = true;
}

bool crd_load(long in_fd, long out_fd, decompress_fn deco)
{
	crd_infd = in_fd;
	crd_outfd = out_fd;
	crd_error = false;
	crd_short_write_seen = false;
	int result = deco(nullptr, 0, crd_fill, crd_flush, nullptr, nullptr, crd_report);
	return result == 0 && !crd_error;
}

// Blocks the caller for ENTER on the console, for a floppy change.
void change_floppy(const char *what)
{
	long fd = sys_open("/dev/root", O_RDWR | O_NDELAY, 0);
	if (fd >= 0) {
		(void)sys_ioctl((unsigned int)fd, 0x025a /* eject */, 0);
		(void)sys_close((unsigned int)fd);
	}
	printk(KERN_NOTICE "VFS: Insert %s and press ENTER\n", what);
	fd = sys_open("/dev/console", O_RDWR, 0);
	if (fd < 0)
		return;
	termios t;
	(void)sys_ioctl((unsigned int)fd, TCGETS, (unsigned long)&t);
	t.c_lflag &= ~ICANON;
	(void)sys_ioctl((unsigned int)fd, TCSETSF, (unsigned long)&t);
	char c;
	(void)sys_read((unsigned int)fd, &c, 1);
	t.c_lflag |= ICANON;
	(void)sys_ioctl((unsigned int)fd, TCSETSF, (unsigned long)&t);
	(void)sys_close((unsigned int)fd);
}

long size_kib(long fd)
{
	unsigned long sectors = 0;
	if (sys_ioctl((unsigned int)fd, BLKGETSIZE, (unsigned long)&sectors) < 0)
		return 0;
	return (long)(sectors >> 1);
}

// A plain image of nblocks KiB, from as many source-sized disks as it takes.
bool copy_image(const char *from, long &in_fd, long out_fd, int nblocks)
{
	long rd_kib = size_kib(out_fd);
	if (nblocks > rd_kib) {
		printk("RAMDISK: image too big! (%dKiB/%ldKiB)\n", nblocks, rd_kib);
		return false;
	}
	long devblocks = strcmp(from, "/initrd.image") == 0 ? nblocks : size_kib(in_fd);
	if (devblocks == 0) {
		printk(KERN_ERR "RAMDISK: could not determine device size\n");
		return false;
	}
	char *buf = (char *)kmalloc(BLOCK, GFP_KERNEL);
	if (!buf) {
		printk(KERN_ERR "RAMDISK: could not allocate buffer\n");
		return false;
	}
	long disks = (nblocks + devblocks - 1) / devblocks;
	printk(KERN_NOTICE "RAMDISK: Loading %dKiB [%ld disk%s] into ram disk... ", nblocks, disks,
	       disks > 1 ? "s" : "");
	static const char rotator[4] = {'|', '/', '-', '\\'};
	int spin = 0, disk = 1;
	bool ok = true;
	for (int i = 0, in_disk = 0; i < nblocks; i++, in_disk++) {
		if (in_disk && in_disk % devblocks == 0) {
			printk("done disk #%d.\n", disk++);
			in_disk = 0;
			if (sys_close((unsigned int)in_fd)) {
				printk("Error closing the disk.\n");
				ok = false;
				break;
			}
			char what[32];
			snprintf(what, sizeof(what), "disk #%d", disk);
			change_floppy(what);
			in_fd = sys_open(from, O_RDONLY, 0);
			if (in_fd < 0) {
				printk("Error opening disk.\n");
				ok = false;
				break;
			}
			printk("Loading disk #%d... ", disk);
		}
		(void)sys_read((unsigned int)in_fd, buf, BLOCK);
		(void)sys_write((unsigned int)out_fd, buf, BLOCK);
		if (!(i % 16)) {
			printk("%c\b", rotator[spin & 3]);
			spin++;
		}
	}
	if (ok)
		printk("done.\n");
	kfree(buf);
	return ok;
}

} // namespace

extern "C" int __init rd_load_image(const char *from)
{
	long out_fd = sys_open("/dev/ram", O_RDWR, 0);
	if (out_fd < 0)
		return 0;
	long in_fd = sys_open(from, O_RDONLY, 0);
	if (in_fd < 0) {
		(void)sys_close((unsigned int)out_fd);
		return 0;
	}
	decompress_fn decompressor = nullptr;
	int nblocks = identify_ramdisk_image(in_fd, rd_image_start, &decompressor);
	bool ok = false;
	if (nblocks == 0 && decompressor)
		ok = crd_load(in_fd, out_fd, decompressor);
	else if (nblocks > 0)
		ok = copy_image(from, in_fd, out_fd, nblocks);
	if (in_fd >= 0)
		(void)sys_close((unsigned int)in_fd);
	(void)sys_close((unsigned int)out_fd);
	(void)sys_unlink("/dev/ram");
	return ok;
}

extern "C" int __init rd_load_disk(int n)
{
	if (rd_prompt)
		change_floppy("root floppy disk to be loaded into RAM disk");
	(void)create_dev("/dev/root", ROOT_DEV);
	(void)create_dev("/dev/ram", root_mkdev(1, (unsigned)n));
	return rd_load_image("/dev/root");
}
