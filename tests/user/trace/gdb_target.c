// The program the debugger runs: a breakpoint in vt_gdb_mark, a counter to
// read, and an exit status to see at the end. With "signal" it sends
// itself SIGUSR1 and exits with 20 plus the times its handler ran.
#include <signal.h>
#include <string.h>
#include "vt.h"

volatile int vt_gdb_counter = 1234;
static volatile int vt_gdb_signals;

__attribute__((noinline)) int vt_gdb_mark(int x)
{
	vt_gdb_counter += x;
	return vt_gdb_counter;
}

static void on_usr1(int sig)
{
	(void)sig;
	vt_gdb_signals++;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "signal")) {
		signal(SIGUSR1, on_usr1);
		raise(SIGUSR1);
		return 20 + vt_gdb_signals;
	}
	return vt_gdb_mark(3) == 1237 ? 7 : 1;
}
