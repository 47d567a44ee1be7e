// md-poll FILE MS: waits up to MS milliseconds for the sysfs attribute FILE
// to be marked changed; prints "changed" or "unchanged". Numbers and
// layouts come from the kernel's headers.
#include <stdio.h>
#include <stdlib.h>
#include "vorix/fcntl.h"
#include "vorix/poll_abi.h"
#include "vt.h"

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	long fd = sys_open(argv[1], O_RDONLY);
	if (fd < 0)
		return 2;
	char buf[64];
	// The first read arms the wait.
	if (sys_read(fd, buf, sizeof(buf)) < 0)
		return 2;
	struct pollfd p = {.fd = (int)fd, .events = POLLPRI};
	long n = vt_syscall3(__NR_poll, &p, 1, atoi(argv[2]));
	puts(n > 0 && (p.revents & POLLPRI) ? "changed" : "unchanged");
	return 0;
}
