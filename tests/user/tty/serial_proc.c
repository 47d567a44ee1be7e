// Opens and closes of a serial line against readers of its /proc file.
// The opens and closes wait for the port's mutex that the /proc reader
// holds, while holding the big kernel lock, and they contend for
// that lock when they wake: the kernel's mutex checks must stay quiet
// (the harness rejects their warning) and every open must succeed.
#include "vt.h"
#include "vorix/errno.h"

#define O_RDWR 2
#define O_NOCTTY 0400
#define O_NONBLOCK 04000

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }

enum { ROUNDS = 1000 };

static long spawn_reader(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		static char buf[4096];
		for (;;)
			if (vt_read_file("/proc/tty/driver/serial", buf, sizeof(buf)) <= 0)
				vt_syscall1(__NR_exit, 3);
	}
	return pid;
}

static long spawn_opener(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		for (int i = 0; i < ROUNDS; i++) {
			long fd = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
			if (fd < 0)
				vt_syscall1(__NR_exit, 1);
			sys_close(fd);
		}
		vt_syscall1(__NR_exit, 0);
	}
	return pid;
}

int main(void)
{
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	static char buf[4096];
	long n = vt_read_file("/proc/tty/driver/serial", buf, sizeof(buf));
	if (!vt_result("the serial driver's /proc file", n > 0, "%ld", n))
		vt_end();

	long readers[2] = {spawn_reader(), spawn_reader()};
	long openers[3] = {spawn_opener(), spawn_opener(), spawn_opener()};
	for (int i = 0; i < 3; i++) {
		int status = -1;
		vt_syscall4(__NR_wait4, openers[i], &status, 0, 0);
		vt_result("opens and closes against /proc readers", status == 0, "status %x", status);
	}
	for (int i = 0; i < 2; i++) {
		vt_syscall2(__NR_kill, readers[i], 9);
		vt_syscall4(__NR_wait4, readers[i], 0, 0, 0);
	}
	vt_end();
}
