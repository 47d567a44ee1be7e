// Direct I/O through a file of an ext2 volume with 4096-byte blocks on a
// disk of 512-byte sectors: a write finer than the file system's block
// into a newly allocated block leaves zeroes, not the old contents of the
// disk, around it; holes read as zeroes; a read that runs past the end of
// the file returns only the bytes up to it; a write into a hole inside
// the file is finished through the page cache; an extending write that
// fails keeps no blocks past the end of the file; the alignment falls back
// to the disk's sector, and a buffer misaligned even to that is refused.
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vorix/stat.h"
#include "vt.h"

#define EFAULT 14
#define ENOTBLK 15
#define EINVAL 22
#define OLD 0xaa

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, (long)p, flags, 0644); }
static long pread(long fd, void *b, long n, long off) { return vt_syscall4(__NR_pread64, fd, (long)b, n, off); }
static long pwrite(long fd, const void *b, long n, long off) { return vt_syscall4(__NR_pwrite64, fd, (long)b, n, off); }

static unsigned char buf[64 * 1024] __attribute__((aligned(4096)));
static unsigned char back[16 * 1024] __attribute__((aligned(4096)));

// Every byte of back[from, to) is v; reports the first that is not.
static int all(const char *name, long from, long to, unsigned char v)
{
	for (long i = from; i < to; i++)
		if (back[i] != v)
			return vt_result(name, 0, "byte %ld is %x, not %x", i, back[i], v);
	return vt_result(name, 1, "%s", "");
}

int main(void)
{
	vt_syscall2(__NR_mkdir, "/mnt", 0755);
	vt_expect_ret("mount the disk's ext2", vt_syscall6(__NR_mount, (long)"/dev/sda", (long)"/mnt", (long)"ext2", 0, 0, 0),
		      0);

	// Blocks that held data and were freed again: what a new block may
	// show if the parts a write does not cover are not zeroed.
	long old = sys_open("/mnt/old", O_CREAT | O_RDWR);
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = OLD;
	for (int i = 0; i < 16; i++)
		vt_expect_ret("fill a file", pwrite(old, buf, sizeof(buf), (long)i * (long)sizeof(buf)), sizeof(buf));
	vt_expect_ret("fsync it", vt_syscall1(__NR_fsync, old), 0);
	vt_syscall1(__NR_close, old);
	vt_expect_ret("remove it", vt_syscall1(__NR_unlink, "/mnt/old"), 0);
	vt_syscall0(__NR_sync);

	long d = sys_open("/mnt/new", O_CREAT | O_RDWR | O_DIRECT);
	vt_result("open a new file for direct I/O", d >= 0, "%ld", d);
	for (unsigned i = 0; i < 512; i++)
		buf[i] = 0x11;
	vt_expect_ret("a sector into a new block", pwrite(d, buf, 512, 1024), 512);
	vt_expect_ret("the size it gives", vt_syscall2(__NR_ftruncate, d, 4096), 0);
	vt_expect_ret("read the block", pread(d, back, 4096, 0), 4096);
	all("zeroes before the sector", 0, 1024, 0);
	all("the sector", 1024, 1536, 0x11);
	all("zeroes after the sector", 1536, 4096, 0);

	vt_expect_ret("a size past a hole", vt_syscall2(__NR_ftruncate, d, 65536 + 100), 0);
	for (unsigned i = 0; i < sizeof(back); i++)
		back[i] = 0x77;
	vt_expect_ret("read a hole", pread(d, back, 8192, 16384), 8192);
	all("a hole reads as zeroes", 0, 8192, 0);
	vt_expect_ret("a read past the end stops there", pread(d, back, 8192, 65536), 100);

	for (unsigned i = 0; i < 8192; i++)
		buf[i] = (unsigned char)(i * 13 + 5);
	vt_expect_ret("a write into a hole", pwrite(d, buf, 8192, 32768), 8192);
	vt_expect_ret("read it back", pread(d, back, 8192, 32768), 8192);
	int same = 1;
	for (unsigned i = 0; i < 8192; i++)
		same &= back[i] == buf[i];
	vt_result("the hole holds what was written", same, "differs");

	vt_expect_ret("a sector at a sector's offset", pread(d, back + 512, 512, 1024), 512);
	vt_result("is the sector", back[512] == 0x11 && back[1023] == 0x11, "%x %x", back[512], back[1023]);
	vt_expect_ret("a buffer misaligned to the sector", pread(d, back + 1, 512, 1024), -EINVAL);
	vt_expect_ret("an offset misaligned to the sector", pread(d, back, 512, 1000), -EINVAL);
	vt_syscall1(__NR_close, d);

	// Four pages of which the last two are not mapped: the extending write
	// fails, and the blocks it allocated past the end go again.
	unsigned char *half = (unsigned char *)vt_syscall6(__NR_mmap, 0, 4 * 4096, PROT_READ | PROT_WRITE,
							  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	half[0] = 1;
	half[4096] = 2;
	vt_syscall2(__NR_munmap, (long)half + 2 * 4096, 2 * 4096);
	long f = sys_open("/mnt/short", O_CREAT | O_RDWR | O_DIRECT);
	vt_expect_ret("an extending write into unmapped memory", pwrite(f, half, 4 * 4096, 0), -EFAULT);
	struct stat st;
	vt_expect_ret("stat it", vt_syscall2(__NR_newfstat, f, &st), 0);
	vt_result("the file stays empty, with no blocks", st.st_size == 0 && st.st_blocks == 0, "size %ld blocks %ld",
		  st.st_size, st.st_blocks);
	vt_syscall1(__NR_close, f);
	vt_expect_ret("a regular file is no device to mount",
		      vt_syscall6(__NR_mount, (long)"/mnt/new", (long)"/mnt", (long)"ext2", 0, 0, 0), -ENOTBLK);
	vt_expect_ret("unmount", vt_syscall2(__NR_umount, "/mnt", 0), 0);
	vt_end();
	return 0;
}
