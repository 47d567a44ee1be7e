// /proc/profile after booting with profile=2: the step word, the file's
// size, counts that grow while the kernel works, positioned reads, the
// refused multiplier write and the reset.
#include "vt.h"
#include "vt_sys.h"

#define EINVAL 22

static unsigned int counters[1 << 20];

static long open_profile(int flags) { return vt_syscall3(__NR_open, "/proc/profile", flags, 0); }

// Total of the counters of kernel text, and the number of words read
// (step included).
static unsigned long long total_hits(long *words)
{
	long fd = open_profile(0);
	unsigned long long sum = 0;
	long n = 0, got;
	static unsigned int step;
	if (fd < 0)
		return 0;
	if (vt_syscall3(__NR_read, fd, &step, 4) != 4) {
		vt_syscall1(__NR_close, fd);
		return 0;
	}
	n = 1;
	unsigned int last = 0;
	while ((got = vt_syscall3(__NR_read, fd, counters, sizeof(counters))) > 0) {
		for (long i = 0; i < got / 4; i++)
			sum += counters[i];
		n += got / 4;
		last = counters[got / 4 - 1];
	}
	// The last bucket also takes every address outside the kernel's text.
	sum -= last;
	vt_syscall1(__NR_close, fd);
	*words = n;
	return sum;
}

static long now_sec(void)
{
	long ts[2];
	vt_syscall2(__NR_clock_gettime, 1, ts); // CLOCK_MONOTONIC
	return ts[0];
}

// Work done in the kernel: copying zero pages out of /dev/zero.
static void kernel_busy(void)
{
	static char buf[65536];
	long fd = vt_syscall3(__NR_open, "/dev/zero", 0, 0);
	for (int i = 0; i < 1000 && fd >= 0; i++)
		vt_syscall3(__NR_read, fd, buf, sizeof(buf));
	if (fd >= 0)
		vt_syscall1(__NR_close, fd);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long fd = open_profile(0);
	vt_result("profile-open", fd >= 0, "open: %ld", fd);
	unsigned int step = 0;
	long r = vt_syscall3(__NR_read, fd, &step, 4);
	vt_result("profile-step", r == 4 && step == 4, "read %ld, step %u", r, step);

	// The size the inode reports is the bytes a read returns.
	long long st[18];
	long s = vt_syscall2(__NR_newfstat, fd, st);
	long long size = st[6];
	long words = 0;
	unsigned long long before = total_hits(&words);
	vt_result("profile-size", s == 0 && size == words * 4 && size > 1024, "fstat %ld size %lld words %ld", s,
		  size, words);
	char c;
	r = vt_syscall4(__NR_pread64, fd, &c, 1, size);
	vt_result("profile-read-at-end", r == 0, "pread at the end: %ld", r);
	unsigned char b[3];
	r = vt_syscall4(__NR_pread64, fd, b, 3, 1);
	vt_result("profile-read-in-step", r == 3 && b[0] == 0 && b[1] == 0 && b[2] == 0, "pread %ld", r);
	vt_syscall1(__NR_close, fd);

	// Emulated ticks come unevenly: on a loaded host the emulator's timer
	// thread may wait while this processor runs, so the work is bounded by
	// time, not by rounds.
	unsigned long long after = before;
	for (long start = now_sec(); after < before + 50 && now_sec() - start < 30;) {
		kernel_busy();
		after = total_hits(&words);
	}
	vt_result("profile-counts-grow", after >= before + 50, "before %llu after %llu", before, after);

	long wfd = open_profile(1);
	int mult = 2;
	r = vt_syscall3(__NR_write, wfd, &mult, 4);
	unsigned long long kept = total_hits(&words);
	vt_result("profile-multiplier-refused", r == -EINVAL && kept >= after, "write 4: %ld, %llu then %llu", r,
		  after, kept);
	r = vt_syscall3(__NR_write, wfd, "x", 1);
	unsigned long long reset = total_hits(&words);
	vt_result("profile-reset", r == 1 && reset < kept / 2, "write 1: %ld, %llu then %llu", r, kept, reset);
	vt_syscall1(__NR_close, wfd);
	vt_end();
}
