// A set-uid-root program that echoes its input, in one write, to
// descriptor 3: whatever the caller left there receives the bytes with
// the program's rights.
#include "vt.h"

int main(void)
{
	static char buf[4096];
	long n = vt_syscall3(__NR_read, 0, buf, sizeof(buf));
	if (n <= 0)
		return 1;
	return vt_syscall3(__NR_write, 3, buf, n) == n ? 0 : 1;
}
