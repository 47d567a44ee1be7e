// The program the debugger runs: a breakpoint in vt_gdb_mark, a counter to
// read, and an exit status to see at the end.
#include "vt.h"

volatile int vt_gdb_counter = 1234;

__attribute__((noinline)) int vt_gdb_mark(int x)
{
	vt_gdb_counter += x;
	return vt_gdb_counter;
}

int main(void)
{
	return vt_gdb_mark(3) == 1237 ? 7 : 1;
}
