// Anonymous memory beyond the machine's free memory, swapped to the RAM
// disk and back: every page holds a pattern of its own index and is
// checked word by word after swap-out, in both processes after a fork
// (the child writes some of its copies), and after swapoff brings the
// pages back while a second process shares them; then tmpfs files beyond
// free memory, and two areas by priority. /proc/meminfo, /proc/swaps,
// mincore (with the read-around of a fault) and smaps follow, and the memory is all there at the end. The
// RAM disk is written in full first, so that its own pages are taken
// before the measurement and a slot written later costs no memory.
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/mman.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

#define PAGE 4096UL
#define WORDS (PAGE / 8)

static char buf[8192];

static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }

static unsigned long word(unsigned long page, unsigned long j, unsigned long seed)
{
	return (page * 0x9e3779b97f4a7c15UL) ^ (j * 0x100000001b3UL) ^ seed;
}

static void fill(unsigned long *base, unsigned long page, unsigned long seed)
{
	unsigned long *w = base + page * WORDS;
	for (unsigned long j = 0; j < WORDS; j++)
		w[j] = word(page, j, seed);
}

// The first page whose contents are wrong, or -1.
static long check(unsigned long *base, unsigned long from, unsigned long to, unsigned long seed,
		  unsigned long child_seed, unsigned long every)
{
	for (unsigned long p = from; p < to; p++) {
		unsigned long s = every && p % every == 0 ? child_seed : seed;
		unsigned long *w = base + p * WORDS;
		for (unsigned long j = 0; j < WORDS; j++)
			if (w[j] != word(p, j, s))
				return (long)p;
	}
	return -1;
}

static void write_header(long fd, unsigned last_page)
{
	memset(buf, 0, PAGE);
	unsigned version = 1;
	memcpy(buf + 1024, &version, 4);
	memcpy(buf + 1028, &last_page, 4);
	memcpy(buf + 4086, "SWAPSPACE2", 10);
	vt_syscall4(__NR_pwrite64, fd, buf, PAGE, 0);
}

int main(void)
{
	vt_syscall5(__NR_mount, "proc", "/proc", "proc", 0, 0);
	vt_syscall3(__NR_mknod, "/ram0", 060600, (1 << 8) | 0);

	// The whole disk is written once: its pages are allocated now.
	long fd = vt_syscall2(__NR_open, "/ram0", O_RDWR);
	long size = vt_syscall3(__NR_lseek, fd, 0, 2);
	vt_syscall3(__NR_lseek, fd, 0, 0);
	memset(buf, 0xa5, sizeof(buf));
	for (long off = 0; off < size; off += (long)sizeof(buf))
		vt_syscall3(__NR_write, fd, buf, sizeof(buf));
	unsigned slots = (unsigned)(size / (long)PAGE);
	write_header(fd, slots);
	vt_syscall1(__NR_fsync, fd);
	vt_syscall1(__NR_close, fd);

	long start_kb = vt_meminfo_kb("MemFree") + vt_meminfo_kb("Cached");
	vt_expect_ret("swapon", vt_syscall2(__NR_swapon, "/ram0", 0x8000 | 5), 0);
	long total = vt_meminfo_kb("SwapTotal");
	vt_result("SwapTotal is the area", total == (long)(slots - 1) * 4, "%ld kB for %u slots", total, slots);
	vt_result("SwapFree is all of it", vt_meminfo_kb("SwapFree") == total, "%ld", vt_meminfo_kb("SwapFree"));

	// Free memory plus half the swap: reclaim must swap pages out. After
	// the fork below every page holds a slot (parent and child share what
	// was swapped in), so the whole fill must fit in the area.
	long free_kb = vt_meminfo_kb("MemFree");
	unsigned long pages = (unsigned long)(free_kb + total / 2) / 4;
	if (pages > (unsigned long)total / 4 * 7 / 8)
		pages = (unsigned long)total / 4 * 7 / 8;
	unsigned long *base = (unsigned long *)vt_syscall6(__NR_mmap, 0, pages * PAGE, PROT_READ | PROT_WRITE,
							   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if ((long)base < 0 && (long)base > -4096) {
		vt_result("mmap", 0, "%ld", (long)base);
		vt_end();
	}
	for (unsigned long p = 0; p < pages; p++)
		fill(base, p, 1);
	long used = total - vt_meminfo_kb("SwapFree");
	vt_result("pages went to swap", used > 0, "MemFree was %ld kB, %lu pages, %ld kB swap used", free_kb, pages,
		  used);
	read_file("/proc/swaps");
	vt_result("/proc/swaps counts them", strstr(buf, "/ram0") && !strstr(buf, "partition\t0\t0"), "%s", buf);
	// Pages out of memory are not resident; the last ones touched are.
	static unsigned char vec[1 << 16];
	unsigned long n = pages < sizeof(vec) ? pages : sizeof(vec);
	unsigned long out = 0;
	long r = vt_syscall3(__NR_mincore, base, n * PAGE, vec);
	for (unsigned long p = 0; p < n; p++)
		out += !(vec[p] & 1);
	vt_result("mincore sees pages out", r == 0 && out > 0 && out < n && (vec[n - 1] & 1), "r %ld, %lu of %lu out",
		  r, out, n);
	// One read fault on a page in the middle of a run that is out brings
	// the other slots in use of its aligned window into the swap cache,
	// where mincore counts them resident; no other access touches the run.
	// A page's slot neighbours are its virtual ones only if it went out
	// with them: one left in another processor's LRU batch while the fill
	// moved on is reclaimed later, among other pages. So up to four faults,
	// each in the middle of its own run, and one of them must bring in a
	// neighbour that was out before it.
	{
		enum { HALF = 64, TRIES = 4 };
		static unsigned char before[2 * HALF], around[2 * HALF];
		long p0 = -1, in = -1, before_kb = vt_meminfo_kb("SwapCached");
		unsigned long run = 0;
		int tries = 0;
		for (unsigned long p = 0; p < n && in <= 0 && tries < TRIES; p++) {
			run = vec[p] & 1 ? 0 : run + 1;
			if (run < 2 * HALF)
				continue;
			run = 0;
			p0 = (long)(p + 1 - HALF);
			tries++;
			unsigned long *win = base + (unsigned long)(p0 - HALF) * WORDS;
			if (vt_syscall3(__NR_mincore, win, 2 * HALF * PAGE, before)) {
				in = -2;
				break;
			}
			volatile unsigned long *w = base + (unsigned long)p0 * WORDS;
			(void)*w;
			in = 0;
			if (vt_syscall3(__NR_mincore, win, 2 * HALF * PAGE, around) || !(around[HALF] & 1)) {
				in = -3;
				break;
			}
			for (int k = 0; k < 2 * HALF; k++)
				in += k != HALF && (around[k] & 1) && !(before[k] & 1);
		}
		vt_result("read-around brings the window in", p0 >= 0 && in > 0,
			  "%d tries, last page %ld, %ld neighbours brought in, SwapCached %ld -> %ld kB", tries, p0, in,
			  before_kb, vt_meminfo_kb("SwapCached"));
	}
	long smaps_swap = 0;
	{
		long sfd = vt_syscall2(__NR_open, "/proc/self/smaps", O_RDONLY);
		static char sm[65536];
		long got = 0, k;
		while (got < (long)sizeof(sm) - 1 && (k = vt_syscall3(__NR_read, sfd, sm + got, sizeof(sm) - 1 - got)) > 0)
			got += k;
		vt_syscall1(__NR_close, sfd);
		sm[got] = 0;
		for (char *q = sm; (q = strstr(q, "\nSwap:")); q++) {
			char *d = q + 6;
			while (*d == ' ')
				d++;
			long v = 0;
			while (*d >= '0' && *d <= '9')
				v = v * 10 + (*d++ - '0');
			smaps_swap += v;
		}
	}
	// Reading the files may itself bring a few of this program's pages
	// back (and free their slots, swap being half full).
	long used_now = total - vt_meminfo_kb("SwapFree");
	vt_result("smaps counts the swapped pages", smaps_swap > 0 && smaps_swap <= used_now + 64, "%ld kB of %ld kB",
		  smaps_swap, used_now);
	long bad = check(base, 0, pages, 1, 1, 0);
	vt_result("every page read back", bad < 0, "page %ld of %lu", bad, pages);

	// Both sides of a fork see their own data; the child writes every
	// 64th page, the parent none. The copy is more than the guess of
	// free memory allows: commit without counting.
	fd = vt_syscall2(__NR_open, "/proc/sys/vm/overcommit_memory", O_WRONLY);
	vt_expect_ret("overcommit without counting", vt_syscall3(__NR_write, fd, "1", 1), 1);
	vt_syscall1(__NR_close, fd);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long b = check(base, 0, pages, 1, 1, 0);
		for (unsigned long p = 0; p < pages; p += 64)
			fill(base, p, 2);
		if (b < 0)
			b = check(base, 0, pages, 1, 2, 64);
		vt_syscall1(__NR_exit, b < 0 ? 0 : 1);
	}
	int status = -1;
	long w = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("the child saw its pages", status == 0, "fork %ld wait %ld status %x", pid, w, status);
	bad = check(base, 0, pages, 1, 1, 0);
	vt_result("the parent's pages are its own", bad < 0, "page %ld", bad);

	// Swapoff needs room for what is out: keep as much as half the free
	// memory held. A second process shares those slots while they come
	// back.
	unsigned long keep = (unsigned long)free_kb / 4 / 2;
	vt_syscall2(__NR_munmap, base + keep * WORDS, (pages - keep) * PAGE);
	int pfd[2];
	vt_syscall1(__NR_pipe, pfd);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c;
		vt_syscall3(__NR_read, pfd[0], &c, 1);
		long b = check(base, 0, keep, 1, 1, 0);
		vt_syscall1(__NR_exit, b < 0 ? 0 : 1);
	}
	long before = total - vt_meminfo_kb("SwapFree");
	vt_printf("before swapoff: MemFree %ld kB, SwapFree %ld kB, SwapCached %ld kB, %lu pages kept\n",
		  vt_meminfo_kb("MemFree"), vt_meminfo_kb("SwapFree"), vt_meminfo_kb("SwapCached"), keep);
	vt_expect_ret("swapoff with pages out", vt_syscall1(__NR_swapoff, "/ram0"), 0);
	vt_result("swap was in use before swapoff", before > 0, "%ld kB", before);
	vt_result("SwapTotal is 0 after swapoff", vt_meminfo_kb("SwapTotal") == 0 && vt_meminfo_kb("SwapFree") == 0, "%ld",
		  vt_meminfo_kb("SwapTotal"));
	read_file("/proc/swaps");
	vt_result("/proc/swaps is empty", !strstr(buf, "/ram0"), "%s", buf);
	vt_syscall3(__NR_write, pfd[1], "x", 1);
	status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("the sharer's pages came back", status == 0, "status %x", status);
	bad = check(base, 0, keep, 1, 1, 0);
	vt_result("the pages came back", bad < 0, "page %ld", bad);
	vt_syscall2(__NR_munmap, base, keep * PAGE);

	// A tmpfs file beyond free memory: written, read back exactly, read
	// again after swapoff took its pages back, and its slots freed with it.
	vt_expect_ret("swapon again", vt_syscall2(__NR_swapon, "/ram0", 0), 0);
	vt_syscall2(__NR_mkdir, "/t", 0755);
	vt_expect_ret("mount tmpfs", vt_syscall5(__NR_mount, "tmpfs", "/t", "tmpfs", 0, "size=200m"), 0);
	free_kb = vt_meminfo_kb("MemFree");
	pages = (unsigned long)(free_kb + total / 2) / 4;
	fd = vt_syscall3(__NR_open, "/t/big", O_CREAT | O_RDWR, 0600);
	unsigned long *pg = (unsigned long *)buf;
	for (unsigned long p = 0; p < pages; p++) {
		for (unsigned long j = 0; j < WORDS; j++)
			pg[j] = word(p, j, 3);
		vt_syscall3(__NR_write, fd, pg, PAGE);
	}
	used = total - vt_meminfo_kb("SwapFree");
	vt_result("tmpfs pages went to swap", used > 0, "MemFree was %ld kB, %lu pages, %ld kB swap used", free_kb,
		  pages, used);
	for (int round = 0; round < 2; round++) {
		bad = -1;
		for (unsigned long p = 0; p < pages && bad < 0; p++) {
			if (vt_syscall4(__NR_pread64, fd, pg, PAGE, p * PAGE) != (long)PAGE)
				bad = (long)p;
			for (unsigned long j = 0; j < WORDS && bad < 0; j++)
				if (pg[j] != word(p, j, 3))
					bad = (long)p;
		}
		vt_result(round ? "the tmpfs file after another pass" : "the tmpfs file read back", bad < 0,
			  "page %ld of %lu", bad, pages);
	}
	// Swapoff needs room: the file is cut to half of free memory first.
	keep = (unsigned long)free_kb / 4 / 2;
	vt_expect_ret("truncate the file", vt_syscall2(__NR_ftruncate, fd, keep * PAGE), 0);
	used = total - vt_meminfo_kb("SwapFree");
	vt_expect_ret("swapoff with tmpfs pages out", vt_syscall1(__NR_swapoff, "/ram0"), 0);
	vt_result("some were out", used > 0, "%ld kB", used);
	bad = -1;
	for (unsigned long p = 0; p < keep && bad < 0; p++) {
		vt_syscall4(__NR_pread64, fd, pg, PAGE, p * PAGE);
		for (unsigned long j = 0; j < WORDS && bad < 0; j++)
			if (pg[j] != word(p, j, 3))
				bad = (long)p;
	}
	vt_result("the tmpfs pages came back", bad < 0, "page %ld", bad);
	vt_syscall1(__NR_close, fd);
	vt_syscall1(__NR_unlink, "/t/big");

	// Unlinking a file with pages out gives their slots back (a page
	// that reclaim holds at that moment leaves the swap cache later).
	vt_expect_ret("swapon a third time", vt_syscall2(__NR_swapon, "/ram0", 0), 0);
	fd = vt_syscall3(__NR_open, "/t/big2", O_CREAT | O_RDWR, 0600);
	for (unsigned long p = 0; p < pages; p++)
		vt_syscall3(__NR_write, fd, buf, PAGE);
	vt_syscall1(__NR_close, fd);
	used = total - vt_meminfo_kb("SwapFree");
	vt_syscall1(__NR_unlink, "/t/big2");
	vt_result("an unlinked file frees its slots", used > 32 && vt_meminfo_kb("SwapFree") >= total - 32, "%ld kB used, %ld free",
		  used, vt_meminfo_kb("SwapFree"));
	vt_expect_ret("swapoff after the files", vt_syscall1(__NR_swapoff, "/ram0"), 0);

	// Two areas: the higher priority fills before the other is used.
	vt_syscall3(__NR_mknod, "/ram1", 060600, (1 << 8) | 1);
	fd = vt_syscall2(__NR_open, "/ram1", O_RDWR);
	memset(buf, 0x5a, sizeof(buf));
	for (int i = 0; i < 1024 * 4096 / (int)sizeof(buf); i++)
		vt_syscall3(__NR_write, fd, buf, sizeof(buf));
	write_header(fd, 1024);
	vt_syscall1(__NR_close, fd);
	vt_expect_ret("swapon the small area first", vt_syscall2(__NR_swapon, "/ram1", 0x8000 | 10), 0);
	vt_expect_ret("swapon the large area second", vt_syscall2(__NR_swapon, "/ram0", 0x8000 | 5), 0);
	// 6 MiB past what is free: more than the small area holds, and no more,
	// since the reclaim this asks for runs close to the reserves.
	free_kb = vt_meminfo_kb("MemFree");
	pages = (unsigned long)(free_kb + 6144) / 4;
	base = (unsigned long *)vt_syscall6(__NR_mmap, 0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
					    -1, 0);
	for (unsigned long p = 0; p < pages; p++)
		fill(base, p, 4);
	read_file("/proc/swaps");
	unsigned size1 = 0, used1 = 0, size0 = 0, used0 = 0;
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0) {
		char *t = strstr(line, "partition\t");
		if (!t || (line[0] != '/'))
			continue;
		t += strlen("partition\t");
		unsigned sz = 0, us = 0;
		while (*t >= '0' && *t <= '9')
			sz = sz * 10 + (unsigned)(*t++ - '0');
		t++;
		while (*t >= '0' && *t <= '9')
			us = us * 10 + (unsigned)(*t++ - '0');
		if (!strncmp(line, "/ram1", 5))
			size1 = sz, used1 = us;
		else if (!strncmp(line, "/ram0", 5))
			size0 = sz, used0 = us;
	}
	vt_result("the higher priority filled first", size1 == 4092 && used1 + 64 >= size1 && used0 > 0 && size0 > 0,
		  "%s", buf);
	bad = check(base, 0, pages, 4, 4, 0);
	vt_result("pages across both areas read back", bad < 0, "page %ld", bad);
	vt_syscall2(__NR_munmap, base, pages * PAGE);
	vt_expect_ret("swapoff the small area", vt_syscall1(__NR_swapoff, "/ram1"), 0);
	vt_expect_ret("swapoff the large area", vt_syscall1(__NR_swapoff, "/ram0"), 0);
	long end_kb = vt_meminfo_kb("MemFree") + vt_meminfo_kb("Cached");
	// Nothing swapped stays behind: what is missing is the second RAM
	// disk's 4 MiB and a little slack.
	vt_result("the memory came back", end_kb + 4096 + 1024 >= start_kb && vt_meminfo_kb("SwapCached") == 0,
		  "start %ld kB, end %ld kB, SwapCached %ld kB", start_kb, end_kb, vt_meminfo_kb("SwapCached"));
	vt_end();
}
