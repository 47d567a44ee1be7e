// Leaves the screens alone while the harness reads the kernel's messages
// off the foreground console: it says so on the serial console and waits
// for a line there. (The console program clears tty1 first, and a harness
// that is slow to read the screen would find it cleared.)
#include "vt.h"

int main(void)
{
	char c;
	vt_printf("vt: kmsg ready\n");
	while (vt_syscall3(__NR_read, 0, &c, 1) == 1 && c != '\n')
		;
	vt_end();
}
