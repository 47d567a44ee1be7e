// A swap file on ext2: a volume mke2fs wrote with a file mkswap made is
// copied onto the RAM disk and mounted; swapon finds the file's blocks
// through bmap; anonymous memory beyond free memory goes out to it and
// comes back intact; swapoff brings back what is out; then unmount.
#include <string.h>

#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define PAGE 4096UL
#define WORDS (PAGE / 8)

static char buf[1 << 16];

static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }

static unsigned long word(unsigned long page, unsigned long j) { return (page * 0x9e3779b97f4a7c15UL) ^ (j * 31); }

static long check(unsigned long *base, unsigned long pages)
{
	for (unsigned long p = 0; p < pages; p++)
		for (unsigned long j = 0; j < WORDS; j++)
			if (base[p * WORDS + j] != word(p, j))
				return (long)p;
	return -1;
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	long in = vt_syscall2(__NR_open, "/swap-ext2.img", O_RDONLY);
	long out = vt_syscall2(__NR_open, "/dev/ram0", O_RDWR);
	long n, copied = 0;
	while ((n = vt_syscall3(__NR_read, in, buf, sizeof(buf))) > 0)
		copied += vt_syscall3(__NR_write, out, buf, n);
	vt_syscall1(__NR_fsync, out);
	vt_syscall1(__NR_close, out);
	vt_syscall1(__NR_close, in);
	vt_result("volume copied", copied == 12L << 20, "%ld bytes", copied);
	// The archive's copy goes: its memory is needed.
	vt_syscall1(__NR_unlink, "/swap-ext2.img");
	vt_syscall2(__NR_mkdir, "/mnt", 0755);
	vt_expect_ret("mount ext2", vt_syscall5(__NR_mount, "/dev/ram0", "/mnt", "ext2", 0, 0), 0);

	vt_expect_ret("swapon the file", vt_syscall2(__NR_swapon, "/mnt/swapfile", 0), 0);
	long total = vt_meminfo_kb("SwapTotal");
	// mkswap's last page is the file's last page index; the header and
	// that index itself are not slots.
	vt_result("SwapTotal is the file less its header", total == ((8L << 20) / (long)PAGE - 2) * 4, "%ld kB", total);
	read_file("/proc/swaps");
	vt_result("/proc/swaps lists a file", strstr(buf, "/mnt/swapfile") && strstr(buf, "file"), "%s", buf);
	vt_expect_ret("the file is busy while swapped on", vt_syscall2(__NR_swapon, "/mnt/swapfile", 0), -16);

	// A quarter of the file beyond free memory: the watermarks and the DMA
	// zone's reserve keep about 3 MiB of "free" memory from any program,
	// and pages read back hold their slots while they are cached, so half
	// the file beyond free memory filled it in some runs (a true OOM).
	long free_kb = vt_meminfo_kb("MemFree");
	unsigned long pages = (unsigned long)(free_kb + total / 4) / 4;
	unsigned long *base = (unsigned long *)vt_syscall6(__NR_mmap, 0, pages * PAGE, PROT_READ | PROT_WRITE,
							   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	vt_result("mmap", (long)base > 0 || (long)base < -4096, "%ld", (long)base);
	for (unsigned long p = 0; p < pages; p++)
		for (unsigned long j = 0; j < WORDS; j++)
			base[p * WORDS + j] = word(p, j);
	long used = total - vt_meminfo_kb("SwapFree");
	vt_result("pages went to the file", used > 0, "%ld kB of %ld kB, %lu pages", used, total, pages);
	long bad = check(base, pages);
	vt_result("every page read back", bad < 0, "page %ld of %lu", bad, pages);

	// Keep what half the free memory holds; swapoff brings it all back.
	unsigned long keep = (unsigned long)free_kb / 4 / 2;
	vt_syscall2(__NR_munmap, base + keep * WORDS, (pages - keep) * PAGE);
	vt_expect_ret("swapoff with pages out", vt_syscall1(__NR_swapoff, "/mnt/swapfile"), 0);
	vt_result("SwapTotal is 0", vt_meminfo_kb("SwapTotal") == 0, "%ld", vt_meminfo_kb("SwapTotal"));
	bad = check(base, keep);
	vt_result("the kept pages are intact after swapoff", bad < 0, "page %ld of %lu", bad, keep);
	vt_syscall2(__NR_munmap, base, keep * PAGE);
	vt_expect_ret("unmount", vt_syscall2(__NR_umount, "/mnt", 0), 0);
	vt_end();
}
