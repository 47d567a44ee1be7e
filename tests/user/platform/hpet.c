// The HPET device: read-only opens, one comparator per open, the rate's
// rules, the register page mapped and its counter running, and the
// comparator's interrupts counted by read. Numbers and layouts come from
// the kernel's header.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "vorix/hpet_abi.h"
#include "vt.h"

// Folds the ioctl result into 0 or a negative errno, so a test can compare a single value; a
// positive return also becomes 0.
static long call(int fd, unsigned long req, unsigned long arg) { return ioctl(fd, req, arg) < 0 ? -errno : 0; }
static long rd(int fd, void *buf, size_t n)
{
	long r = read(fd, buf, n);
	return r < 0 ? -errno : r;
}

// An unprivileged caller's rate limit is the sysctl's, not a fixed 64.
static void test_max_freq(int fd)
{
	char buf[32];
	long n = vt_read_file("/proc/sys/dev/hpet/max-user-freq", buf, sizeof buf);
	vt_result("hpet max-user-freq", n > 0 && !strcmp(buf, "64\n"), "%s", buf);
	vt_expect_ret("hpet max-user-freq raised", vt_write_file("/proc/sys/dev/hpet/max-user-freq", "128\n") < 0, 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		// Bits keep the two failures apart: 1 means 128 was refused, 4 means 129 did not fail with
		// EACCES, 5 means both. The 2 above stands for a failed setuid.
		_exit((call(fd, HPET_SET_FREQ, 128) == 0 ? 0 : 1) | (call(fd, HPET_SET_FREQ, 129) == -EACCES ? 0 : 4));
	}
	// If waitpid fails, -1 stays in place and WIFEXITED is false for it, so the result cannot pass
	// by accident.
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("hpet rate up to the raised limit", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
	vt_expect_ret("hpet max-user-freq restored", vt_write_file("/proc/sys/dev/hpet/max-user-freq", "64\n") < 0, 0);
}

static void test_map(int fd)
{
	errno = 0;
	void *p = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
	vt_result("hpet mmap two pages", p == MAP_FAILED && errno == EINVAL, "errno %d", errno);
	errno = 0;
	p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 4096);
	vt_result("hpet mmap offset", p == MAP_FAILED && errno == EINVAL, "errno %d", errno);
	// Volatile makes the compiler perform both counter reads below instead of reusing the first
	// value.
	volatile uint64_t *regs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	if (!vt_result("hpet mmap", regs != MAP_FAILED, "errno %d", errno))
		return;
	uint64_t cap = regs[0];
	// The upper 32 bits of the capability register give the tick period in femtoseconds; 100000000
	// is 100 ns, the longest the HPET specification allows.
	vt_result("hpet period", (cap >> 32) > 0 && (cap >> 32) <= 100000000, "cap %lx", (unsigned long)cap);
	// The page is indexed in 64-bit words, so byte offset 0xf0 of the main counter is word 30.
	uint64_t c1 = regs[0xf0 / 8];
	for (volatile int i = 0; i < 100000; i++)
		;
	uint64_t c2 = regs[0xf0 / 8];
	vt_result("hpet counter runs", c2 > c1, "%lx then %lx", (unsigned long)c1, (unsigned long)c2);
	void *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_result("hpet mmap writable refused", w == MAP_FAILED, "errno %d", errno);
	munmap((void *)regs, 4096);
}

// Takes one pending SIGIO, waiting at most wait_ns, which has to stay below one second because it
// goes straight into tv_nsec. The caller must have SIGIO blocked; a wait of 0 only takes what is
// already pending.
static int sigio_taken(long wait_ns)
{
	sigset_t set;
	struct timespec wait = {0, wait_ns};
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	return sigtimedwait(&set, NULL, &wait) == SIGIO;
}

// Interrupts are counted between reads, and signalled to an asynchronous
// owner.
static void test_counting(int fd)
{
	unsigned long n1 = 0, n2 = 0;
	struct timespec quarter = {0, 250000000};
	// At the 64 Hz set by main, 250 ms spans about 16 periods. Asking for just 3 leaves room for a
	// slow machine, and the read straight after must report fewer because the first one reset the
	// count.
	nanosleep(&quarter, NULL);
	long r = rd(fd, &n1, sizeof n1);
	long r2 = rd(fd, &n2, sizeof n2);
	vt_result("hpet interrupts counted between reads", r == 8 && r2 == 8 && n1 >= 3 && n2 < n1, "%lu then %lu",
		  n1, n2);

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	// Must come before O_ASYNC is set: the default action of SIGIO ends the process, and
	// sigtimedwait needs the signal to stay pending.
	sigprocmask(SIG_BLOCK, &set, NULL);
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETOWN, getpid());
	vt_expect_ret("hpet fasync on", fcntl(fd, F_SETFL, fl | O_ASYNC) < 0 ? -errno : 0, 0);
	(void)sigio_taken(0);
	// The call above discarded a SIGIO that was already pending, so the one awaited here comes
	// from a later interrupt.
	r = rd(fd, &n1, sizeof n1);
	vt_result("hpet sigio", r == 8 && sigio_taken(500000000), "read %ld", r);
	vt_expect_ret("hpet fasync off", fcntl(fd, F_SETFL, fl) < 0 ? -errno : 0, 0);
	vt_expect_ret("hpet read bad buffer", rd(fd, (void *)8, 8), -EFAULT);
}

// Expects a rate to be set and interrupts to be off. On the full path it returns with interrupts
// enabled on purpose, so that the caller's close has something to stop.
static void test_interrupts(int fd, int periodic_cap)
{
	unsigned long n = 0;
	long r = call(fd, HPET_IRQ_ENABLE, 0);
	if (!vt_expect_ret("hpet irq enable", r, 0))
		return;
	vt_expect_ret("hpet irq enable twice", call(fd, HPET_IRQ_ENABLE, 0), -EBUSY);
	r = rd(fd, &n, sizeof n);
	vt_result("hpet one-shot interrupt", r == 8 && n >= 1, "read %ld count %lu", r, n);
	// Re-armed a period later by the handler.
	r = rd(fd, &n, sizeof n);
	vt_result("hpet re-armed interrupt", r == 8 && n >= 1, "read %ld count %lu", r, n);
	test_counting(fd);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	// No timeout: a missing interrupt would hang here rather than report a failure.
	r = poll(&p, 1, -1);
	vt_result("hpet poll", r == 1 && (p.revents & POLLIN), "poll %ld revents %x", r, p.revents);
	vt_expect_ret("hpet irq disable", call(fd, HPET_IRQ_DISABLE, 0), 0);
	vt_expect_ret("hpet irq disable again", call(fd, HPET_IRQ_DISABLE, 0), 0);
	if (periodic_cap) {
		vt_expect_ret("hpet periodic on", call(fd, HPET_PERIODIC_ON, 0), 0);
		vt_expect_ret("hpet periodic enable", call(fd, HPET_IRQ_ENABLE, 0), 0);
		int got = 0;
		for (int i = 0; i < 3; i++)
			got += rd(fd, &n, sizeof n) == 8;
		vt_result("hpet periodic interrupts", got == 3, "%d reads", got);
		vt_expect_ret("hpet periodic disable", call(fd, HPET_IRQ_DISABLE, 0), 0);
		vt_expect_ret("hpet periodic off", call(fd, HPET_PERIODIC_OFF, 0), 0);
		// Left running for the close to stop.
		vt_expect_ret("hpet periodic on again", call(fd, HPET_PERIODIC_ON, 0), 0);
	} else {
		vt_expect_ret("hpet periodic not capable", call(fd, HPET_PERIODIC_ON, 0), -ENXIO);
	}
	vt_expect_ret("hpet enable for close", call(fd, HPET_IRQ_ENABLE, 0), 0);
}

// The close stopped the comparator: interrupt and periodic mode off.
static void test_released(int fd, unsigned timer)
{
	volatile uint64_t *regs = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	if (!vt_result("hpet mmap after release", regs != MAP_FAILED, "errno %d", errno))
		return;
	// Each comparator has a 0x20-byte register block starting at 0x100; for timer 2 that is offset
	// 0x140, word 40.
	uint64_t cfg = regs[(0x100 + 0x20 * timer) / 8];
	// Mask 0xc covers bit 2, interrupt enable, and bit 3, periodic type.
	vt_result("hpet comparator stopped by close", (cfg & 0xc) == 0, "config %lx", (unsigned long)cfg);
	munmap((void *)regs, 4096);
}

int main(void)
{
	// test_max_freq reads and writes its sysctl through this mount.
	mount("proc", "/proc", "proc", 0, NULL);
	errno = 0;
	int w = open("/dev/hpet", O_RDWR);
	vt_result("hpet open for writing", w < 0 && errno == EINVAL, "fd %d errno %d", w, errno);
	int fd = open("/dev/hpet", O_RDONLY);
	if (!vt_result("hpet open", fd >= 0, "errno %d", errno))
		vt_end();
	// The kernel keeps comparators 0 and 1; the emulator has three.
	errno = 0;
	int second = open("/dev/hpet", O_RDONLY);
	vt_result("hpet no free comparator", second < 0 && errno == EBUSY, "fd %d errno %d", second, errno);

	struct hpet_timer_report info;
	// Filled with ones so that the zero fields checked below must have been written by the kernel.
	memset(&info, 0xff, sizeof info);
	vt_expect_ret("hpet info", call(fd, HPET_GET_INFO, (unsigned long)&info), 0);
	vt_result("hpet info fields", info.rep_block == 0 && info.rep_timer == 2 && info.rep_freq_hz == 0 &&
					      info.rep_pad == 0,
		  "block %u timer %u freq %lu", info.rep_block, info.rep_timer, info.rep_freq_hz);
	unsigned long n;
	vt_expect_ret("hpet read without rate", rd(fd, &n, sizeof n), -EIO);
	vt_expect_ret("hpet enable without rate", call(fd, HPET_IRQ_ENABLE, 0), -EIO);
	vt_expect_ret("hpet rate 0", call(fd, HPET_SET_FREQ, 0), -EINVAL);
	// Bit 32 alone leaves the low 32 bits zero, so this rate is nonzero as a long but zero once
	// cut to 32 bits.
	vt_expect_ret("hpet rate low half 0", call(fd, HPET_SET_FREQ, 1UL << 32), -EINVAL);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(call(fd, HPET_SET_FREQ, 65) == -EACCES ? 0 : 1);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("hpet rate 65 unprivileged", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
	test_max_freq(fd);
	// The child in test_max_freq shared this open and set 128 on it; this brings the rate to the
	// 64 that later checks and timings rely on.
	vt_expect_ret("hpet rate 64", call(fd, HPET_SET_FREQ, 64), 0);
	// A rate but no interrupts yet: nothing to wait for.
	int fl = fcntl(fd, F_GETFL);
	fcntl(fd, F_SETFL, fl | O_NONBLOCK);
	vt_expect_ret("hpet nonblocking read", rd(fd, &n, sizeof n), -EAGAIN);
	// Back to blocking, since the interrupt tests wait inside read.
	fcntl(fd, F_SETFL, fl);
	vt_expect_ret("hpet short read", rd(fd, &n, 4), -EINVAL);
	// Also refreshes the flags and timer number that test_interrupts and test_released are given
	// later.
	vt_expect_ret("hpet info again", call(fd, HPET_GET_INFO, (unsigned long)&info), 0);
	vt_result("hpet info rate", info.rep_freq_hz == 64, "freq %lu", info.rep_freq_hz);
	vt_expect_ret("hpet unknown request", call(fd, 0x6807, 0), -EINVAL);
	vt_expect_ret("hpet info bad pointer", call(fd, HPET_GET_INFO, 8), -EFAULT);
	test_map(fd);
	test_interrupts(fd, (info.rep_flags & HPET_INFO_PERIODIC) != 0);
	close(fd);
	fd = open("/dev/hpet", O_RDONLY);
	vt_result("hpet open after release", fd >= 0, "errno %d", errno);
	// A fresh open must not inherit the earlier 64 Hz; with no rate, read fails at once instead of
	// waiting.
	vt_expect_ret("hpet rate cleared", rd(fd, &n, sizeof n), -EIO);
	test_released(fd, info.rep_timer);
	close(fd);
	vt_end();
}
