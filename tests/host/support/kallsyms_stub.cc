// Host stand-in for the kernel symbol table: no address has a symbol.
#include "vx_libc.h"

extern "C" {
__attribute__((weak)) const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize,
						  unsigned long *offset, char **modname,
						  char *namebuf)
{
	namebuf[0] = '\0';
	return nullptr;
}
__attribute__((weak)) int sprint_symbol(char *buffer, unsigned long address)
{
	return vx_snprintf(buffer, 32, "0x%lx", address);
}
}
