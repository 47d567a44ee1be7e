// The system-wide profiler from user space: its file system and control
// files, their refusals, and a profiling run with the timer source over a
// busy loop whose samples come back through "buffer" as an event stream
// naming this process and this program's file.
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vt.h"
#include "vt_sys.h"

// Drives the profiler through text files under one mount point, and each later step relies on
// state left by the one before. The first checks read default settings, so they must run before
// anything writes them; sizes and watershed are then set, because opening "buffer" tests them.
// With the buffer open, "enable" starts sampling, a spin loop makes samples, and the words read
// back go through a small state machine that follows the current pid, cookie and user or kernel
// mode. Closing the buffer ends the run.
#define ESC (~0UL)
#define D "/dev/oprofile"

static long sys_open(const char *p, long flags) { return vt_syscall3(__NR_open, (long)p, flags, 0); }
static long sys_read(long fd, void *b, unsigned long n) { return vt_syscall3(__NR_read, fd, (long)b, (long)n); }
static long sys_write(long fd, const void *b, unsigned long n) { return vt_syscall3(__NR_write, fd, (long)b, (long)n); }
static void sys_close(long fd) { vt_syscall1(__NR_close, fd); }

// Returns the byte count of the write or the negative error of the open or write, so callers can
// compare one value. The terminating null is not sent: "0x10" gives 4.
static long put(const char *name, const char *text)
{
	char path[128] = D "/";
	strcat(path, name);
	long fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return r;
}

static long get(const char *name, char *buf, unsigned long size)
{
	char path[128] = D "/";
	strcat(path, name);
	return vt_read_file(path, buf, size);
}

// Compares the whole text including any newline, so "8\n" and "0" are different kinds of answer. A
// mismatch is reported here with the text that was read; the caller's check then records the 0.
static int get_is(const char *name, const char *want)
{
	char buf[64];
	long n = get(name, buf, sizeof(buf));
	if (n < 0 || strcmp(buf, want)) {
		vt_result(name, 0, "read %ld \"%s\", want \"%s\"", n, n < 0 ? "" : buf, want);
		return 0;
	}
	return 1;
}

// Gives ~0UL when the file can't be read, which callers use to tell a missing file from a zero.
// Parsing stops at the first non-digit, such as the newline.
static unsigned long get_num(const char *name)
{
	char buf[64];
	if (get(name, buf, sizeof(buf)) < 0)
		return ~0UL;
	unsigned long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (unsigned long)(*p - '0');
	return v;
}

// Volatile, so the compiler must carry out each addition and cannot drop the loop in busy_loop.
static volatile unsigned long sink;

// Spins in user mode, the thing the samples must find.
__attribute__((noinline)) static void busy_loop(unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		sink += i * 7;
}

static void files_and_settings(void)
{
	VT_CHECK("cpu_type is the timer", get_is("cpu_type", "timer"));
	VT_CHECK("pointer_size", get_is("pointer_size", "8\n"));
	VT_CHECK("buffer_size default", get_is("buffer_size", "131072\n"));
	VT_CHECK("buffer_watershed default", get_is("buffer_watershed", "32768\n"));
	VT_CHECK("cpu_buffer_size default", get_is("cpu_buffer_size", "8192\n"));
	VT_CHECK("enable reads 0", get_is("enable", "0"));
	vt_expect_ret("buffer_size takes hex", put("buffer_size", "0x10"), 4);
	VT_CHECK("buffer_size is 16", get_is("buffer_size", "16\n"));
	vt_expect_ret("buffer_size takes octal", put("buffer_size", "010"), 3);
	VT_CHECK("buffer_size is 8", get_is("buffer_size", "8\n"));
	vt_expect_ret("a 60-character number is refused",
		      put("buffer_watershed", "123456789012345678901234567890123456789012345678901234567890"), -EINVAL);
	VT_CHECK("watershed unchanged", get_is("buffer_watershed", "32768\n"));
	vt_expect_ret("enable before buffer is open", put("enable", "1"), -EINVAL);
	// The write is accepted either way, but the values read back fit a setting that keeps just the
	// lowest bit: 2 reads as 0, 3 as 1.
	vt_expect_ret("enhanced_backtrace 2 accepted", put("enhanced_backtrace", "2"), 1);
	VT_CHECK("enhanced_backtrace still 0", get_is("enhanced_backtrace", "0\n"));
	vt_expect_ret("enhanced_backtrace 3", put("enhanced_backtrace", "3"), 1);
	VT_CHECK("enhanced_backtrace now 1", get_is("enhanced_backtrace", "1\n"));
	vt_expect_ret("dump returns the count", put("dump", "x"), 1);
	VT_CHECK("stats of cpu0 exist", get_num("stats/cpu0/sample_received") != ~0UL);
	VT_CHECK("global stats exist", get_num("stats/event_lost_overflow") == 0);

	// A watershed as large as the buffer cannot be set up.
	put("buffer_size", "1024");
	put("buffer_watershed", "1024");
	vt_expect_ret("watershed equal to size", sys_open(D "/buffer", O_RDONLY), -EINVAL);
	// Leaves a usable pair behind, 256 under 1024, for the open that unprivileged_open tries next.
	put("buffer_watershed", "256");
}

static void unprivileged_open(void)
{
	// The user id is changed in a child, so this process keeps the privilege that profiling_run
	// needs. The child exits 0 just for -EPERM, and status starts at -1 so that a failed wait
	// cannot pass.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall1(__NR_setuid, 1000);
		long fd = sys_open(D "/buffer", O_RDONLY);
		vt_syscall1(__NR_exit, fd == -EPERM ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("unprivileged open refused", status == 0, "status %x", status);
}

static unsigned long words[65536];

static void profiling_run(void)
{
	put("buffer_size", "65536");
	put("buffer_watershed", "16384");
	long fd = sys_open(D "/buffer", O_RDONLY);
	if (!vt_result("buffer opens", fd >= 0, "%ld", fd))
		return;
	vt_expect_ret("second open is busy", sys_open(D "/buffer", O_RDONLY), -EBUSY);
	vt_expect_ret("enable", put("enable", "1"), 1);
	VT_CHECK("enable reads 1", get_is("enable", "1"));
	vt_expect_ret("depth while running", put("backtrace_depth", "4"), -EBUSY);
	vt_expect_ret("a short read is refused", sys_read(fd, words, 64), -EINVAL);
	busy_loop(300000000UL);
	vt_expect_ret("disable", put("enable", "0"), 1);
	unsigned long received = get_num("stats/cpu0/sample_received") + get_num("stats/cpu1/sample_received");
	vt_result("samples received", received > 0 && received != ~0UL, "%lu", received);

	// The conversion runs every 100 ticks: read until this process shows.
	long pid = vt_syscall0(__NR_getpid);
	unsigned long my_user_samples = 0, cookie_of_mine = 0, cpu_headers = 0, kernel_samples = 0;
	int saw_ctx = 0, tries = 0;
	while (!saw_ctx && tries++ < 6) {
		// The first pass reads at once. Later passes spin and write "dump" first; sampling is
		// already off, so the spin just lets time pass for the conversion.
		if (tries > 1) {
			busy_loop(20000000UL);
			put("dump", "1");
		}
		long n = sys_read(fd, words, sizeof(words));
		if (!vt_result("buffer read", n >= 0 && n % 8 == 0, "%ld", n))
			break;
		// The parser starts afresh with each read: until a context and a cookie have been seen in
		// this block, no sample counts as ours.
		unsigned long cnt = (unsigned long)n / 8, cur_pid = 0, cookie = ~0UL;
		int user = 0;
		for (unsigned long i = 0; i < cnt; i++) {
			// A word other than ESC begins a two-word sample. The i++ below steps over its second
			// word and the loop's own step moves to the next entry.
			if (words[i] != ESC) {
				if (i + 1 >= cnt)
					break;
				if (user && cur_pid == (unsigned long)pid && cookie && cookie != ~0UL) {
					my_user_samples++;
					cookie_of_mine = cookie;
				} else if (!user) {
					kernel_samples++;
				}
				i++;
				continue;
			}
			if (i + 1 >= cnt)
				break;
			unsigned long code = words[++i];
			switch (code) {
			case 1:
				cur_pid = words[i + 1];
				if (cur_pid == (unsigned long)pid)
					saw_ctx = 1;
				// With ESC at index 0, the code is at 1 and the pid at 2. Adding 5 puts i on the
				// tgid at 6, and the loop goes on at 7.
				i += 5;	/* pid, cookie, ESC, 7, tgid */
				break;
			case 2:
				cpu_headers++;
				i++;
				user = 0;
				cookie = ~0UL;
				break;
			case 3:
				cookie = words[++i];
				break;
			case 4:
				user = 0;
				break;
			case 5:
				user = 1;
				break;
			default:
				break;
			}
		}
	}
	vt_result("the stream has CPU headers", cpu_headers > 0, "%lu", cpu_headers);
	vt_result("the stream names this process", saw_ctx, "pid %ld", pid);
	vt_result("user samples of this program", my_user_samples > 0, "%lu", my_user_samples);
	if (cookie_of_mine) {
		char path[256];
		long r = vt_syscall3(__NR_lookup_dcookie, (long)cookie_of_mine, (long)path, sizeof(path));
		// The result is used as the length of the path, and the terminator is added by hand when
		// there is room for it.
		if (r > 0 && r < (long)sizeof(path))
			path[r] = 0;
		vt_result("the cookie names this program", r > 0 && strstr(path, "init") != 0, "%ld %s", r,
			  r > 0 ? path : "");
	}
	sys_close(fd);
	VT_CHECK("closing stops profiling", get_is("enable", "0"));
	// Closed and shut down: it opens again.
	fd = sys_open(D "/buffer", O_RDONLY);
	vt_result("buffer reopens", fd >= 0, "%ld", fd);
	if (fd >= 0)
		sys_close(fd);
}

int main(void)
{
	vt_syscall2(__NR_mkdir, (long)D, 0755);
	long r = vt_syscall6(__NR_mount, (long)"none", (long)D, (long)"oprofilefs", 0, 0, 0);
	if (vt_expect_ret("mount oprofilefs", r, 0)) {
		files_and_settings();
		unprivileged_open();
		profiling_run();
	}
	vt_end();
}
