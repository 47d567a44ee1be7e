// Console writes racing kernel messages on another processor: the line
// discipline writes with interrupts disabled, so a write that finds the
// console mutex taken queues its bytes; every byte must still reach the
// screen, in order.
#include "vt.h"
#include "vorix/vt.h"

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_NOCTTY 0400

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_lseek(long fd, long off, int whence) { return vt_syscall3(__NR_lseek, fd, off, whence); }

int main(void)
{
	long t1 = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!vt_result("open tty1", t1 >= 0, "%ld", t1))
		vt_end();
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long k = sys_open("/dev/kmsg", O_WRONLY);
		for (int i = 0; i < 400; i++)
			sys_write(k, "<7>vt-stress noise\n", 19);
		vt_syscall1(__NR_exit, 0);
	}
	// 24 rows of 79 letters each, written a few bytes at a time.
	sys_write(t1, "\033[H\033[2J", 7);
	for (int r = 0; r < 24; r++)
		for (int c = 0; c < 79; c += 3) {
			char b[3];
			int n = 0;
			for (int j = c; j < c + 3 && j < 79; j++)
				b[n++] = (char)('a' + (r + j) % 26);
			sys_write(t1, b, n);
			if (c + 3 >= 79)
				sys_write(t1, "\r\n", 2);
		}
	int status;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	// One more write drains anything still queued.
	sys_write(t1, "", 0);
	sys_write(t1, "!", 1);
	long v = sys_open("/dev/vcs1", O_RDONLY);
	char row[80];
	int bad = -1;
	for (int r = 0; r < 24 && bad < 0; r++) {
		sys_lseek(v, r * 80, 0);
		if (sys_read(v, row, 80) != 80) {
			bad = r;
			break;
		}
		for (int j = 0; j < 79; j++)
			if (row[j] != 'a' + (r + j) % 26) {
				bad = r;
				break;
			}
	}
	sys_close(v);
	vt_result("every byte on the screen in order", bad < 0, "row %d differs", bad);
	vt_end();
}
