// md-poll FILE MS [HOLD_MS]: waits up to MS milliseconds for FILE (a sysfs
// attribute or /proc/mdstat) to be marked changed since its first read;
// prints "changed" or "unchanged". With HOLD_MS the file is held open that
// long before the first read. Numbers and layouts come from the kernel's
// headers.
#include <stdio.h>
#include <stdlib.h>
#include "vorix/fcntl.h"
#include "vorix/poll_abi.h"
#include "vt.h"

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }

int main(int argc, char **argv)
{
	if (argc != 3 && argc != 4)
		return 2;
	long fd = sys_open(argv[1], O_RDONLY);
	if (fd < 0)
		return 2;
	if (argc == 4) {
		long ms = atol(argv[3]);
		struct {
			long sec, nsec;
		} ts = {ms / 1000, (ms % 1000) * 1000000};
		vt_syscall2(__NR_nanosleep, &ts, 0);
	}
	char buf[64];
	// The first read arms the wait.
	if (sys_read(fd, buf, sizeof(buf)) < 0)
		return 2;
	struct pollfd p = {.fd = (int)fd, .events = POLLPRI};
	long n = vt_syscall3(__NR_poll, &p, 1, atoi(argv[2]));
	puts(n > 0 && (p.revents & POLLPRI) ? "changed" : "unchanged");
	return 0;
}
