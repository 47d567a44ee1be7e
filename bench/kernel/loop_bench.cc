// The floor under every in-kernel figure: what a benchmark's own loop
// costs per operation, with nothing in it.
#include "vorix/compiler.h"
#include "vorix/ktest.h"

KBENCH(loop_overhead, 200000)
{
	for (unsigned long i = 0; i < __iterations; i++)
		barrier();
}
