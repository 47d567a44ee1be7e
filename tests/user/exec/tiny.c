// A freestanding program: no C library, only the kernel's entry.
#include "vt.h"

int main(int argc, char **argv, char **envp)
{
	vt_result("freestanding_start", argc >= 1 && argv[0] && envp, "argc %d", argc);
	vt_end();
}
