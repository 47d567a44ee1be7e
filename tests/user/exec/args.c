// Prints its arguments, one line each, so that the case can check what an
// interpreter or an exec passed on.
#include "vt.h"

int main(int argc, char **argv, char **envp)
{
	for (int i = 0; i < argc; i++)
		vt_printf("vt: arg[%d]=<%s>\n", i, argv[i]);
	for (int i = 0; envp[i]; i++)
		vt_printf("vt: env=<%s>\n", envp[i]);
	vt_end();
}
