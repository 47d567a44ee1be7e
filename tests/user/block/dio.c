// Direct I/O on a RAM disk: aligned transfers bypass the cache and are
// found by buffered reads after the caches are dropped (and the other
// way round); a misaligned buffer, offset or length is refused; a seek
// reaches the size of the disk and no further; a read running past the
// end of the disk stops there; a write whose buffer
// runs into unmapped memory fails, and the blocks it had mapped for the
// missing pages are written with zeroes, not left as they were.
#include "vorix/blk_abi.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define EFAULT 14
#define EINVAL 22

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, (long)p, flags, 0); }
static long pread(long fd, void *b, long n, long off) { return vt_syscall4(__NR_pread64, fd, (long)b, n, off); }
static long pwrite(long fd, const void *b, long n, long off) { return vt_syscall4(__NR_pwrite64, fd, (long)b, n, off); }

static unsigned char buf[8 * 4096] __attribute__((aligned(4096)));
static unsigned char back[8 * 4096] __attribute__((aligned(4096)));

static void drop_caches(void)
{
	long fd = sys_open("/proc/sys/vm/drop_caches", O_WRONLY);
	vt_syscall3(__NR_write, fd, (long)"3\n", 2);
	vt_syscall1(__NR_close, fd);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long d = sys_open("/dev/ram0", O_RDWR | O_DIRECT), c = sys_open("/dev/ram0", O_RDWR);
	vt_result("open with O_DIRECT", d >= 0 && c >= 0, "%ld %ld", d, c);
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (unsigned char)(i * 11 + i / 4096);
	vt_expect_ret("direct write", pwrite(d, buf, sizeof(buf), 40960), sizeof(buf));
	drop_caches();
	vt_expect_ret("buffered read", pread(c, back, sizeof(back), 40960), sizeof(back));
	int same = 1;
	for (unsigned i = 0; i < sizeof(buf); i++)
		same &= back[i] == buf[i];
	vt_result("direct write reached the disk", same, "differs");

	for (unsigned i = 0; i < 4096; i++)
		buf[i] = (unsigned char)~i;
	vt_expect_ret("buffered write", pwrite(c, buf, 4096, 81920), 4096);
	vt_expect_ret("fsync", vt_syscall1(__NR_fsync, c), 0);
	vt_expect_ret("direct read", pread(d, back, 4096, 81920), 4096);
	same = 1;
	for (unsigned i = 0; i < 4096; i++)
		same &= back[i] == buf[i];
	vt_result("direct read sees the disk", same, "differs");

	static const struct {
		const char *name;
		long off, len, shift;
	} bad[] = {
		{"misaligned buffer", 0, 4096, 1},
		{"misaligned offset", 100, 4096, 0},
		{"misaligned length", 0, 100, 0},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		vt_expect_ret(bad[i].name, pread(d, back + bad[i].shift, bad[i].len, bad[i].off), -EINVAL);
		vt_expect_ret(bad[i].name, pwrite(d, back + bad[i].shift, bad[i].len, bad[i].off), -EINVAL);
	}
	vt_expect_ret("512-byte aligned buffer", pread(d, back + 512, 512, 512), 512);

	unsigned long long size = 0;
	vt_syscall3(__NR_ioctl, d, BLKGETSIZE64, (long)&size);
	// The device's size is the last place a seek may reach.
	long sz = (long)size;
	vt_expect_ret("seek to the end", vt_syscall3(__NR_lseek, d, 0, 2), sz);
	vt_expect_ret("seek to the size", vt_syscall3(__NR_lseek, d, sz, 0), sz);
	vt_expect_ret("seek a byte past the size", vt_syscall3(__NR_lseek, d, sz + 1, 0), -EINVAL);
	vt_expect_ret("seek a byte past the end", vt_syscall3(__NR_lseek, d, 1, 2), -EINVAL);
	vt_expect_ret("seek back from the end", vt_syscall3(__NR_lseek, d, -512, 1), sz - 512);
	vt_expect_ret("seek before the start", vt_syscall3(__NR_lseek, d, -sz - 1, 2), -EINVAL);
	vt_expect_ret("the position stays", vt_syscall3(__NR_lseek, d, 0, 1), sz - 512);
	vt_expect_ret("read past the end stops there", pread(d, back, 8192, (long)size - 4096), 4096);
	vt_expect_ret("write past the end stops there", pwrite(d, buf, 8192, (long)size - 4096), 4096);

	// Four pages of which the last two are not mapped.
	unsigned char *half = (unsigned char *)vt_syscall6(__NR_mmap, 0, 4 * 4096, PROT_READ | PROT_WRITE,
							  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	for (unsigned i = 0; i < 2 * 4096; i++)
		half[i] = (unsigned char)(i * 7 + 1);
	vt_syscall2(__NR_munmap, (long)half + 2 * 4096, 2 * 4096);
	for (unsigned i = 0; i < 4 * 4096; i++)
		buf[i] = 0x5a;
	vt_expect_ret("write before the fault", pwrite(d, buf, 4 * 4096, 131072), 4 * 4096);
	vt_expect_ret("write into unmapped memory", pwrite(d, half, 4 * 4096, 131072), -EFAULT);
	vt_expect_ret("read it back", pread(d, back, 4 * 4096, 131072), 4 * 4096);
	int head = 1, zeroed = 1;
	for (unsigned i = 0; i < 2 * 4096; i++)
		head &= back[i] == (unsigned char)(i * 7 + 1);
	for (unsigned i = 2 * 4096; i < 4 * 4096; i++)
		zeroed &= back[i] == 0;
	vt_result("pages before the fault were written", head, "differs");
	vt_result("blocks of the missing pages hold zeroes", zeroed, "old data kept");
	vt_end();
	return 0;
}
