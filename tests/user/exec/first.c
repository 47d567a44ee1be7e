// The first program of the exec cases: checks what it was started with
// (descriptors 0-2, arguments, environment, the auxiliary vector) and,
// when asked, replaces itself with another program.
#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vt.h"

extern char **environ;

static unsigned long aux_value(char **envp, unsigned long type)
{
	while (*envp)
		envp++;
	for (unsigned long *av = (unsigned long *)(envp + 1); av[0] != AT_NULL; av += 2)
		if (av[0] == type)
			return av[1];
	return ~0UL;
}

int main(int argc, char **argv)
{
	vt_result("console_descriptors", vt_syscall3(__NR_write, 2, "", 0) == 0,
		  "descriptor 2 is not writable");
	vt_printf("vt: argc=%d argv0=%s\n", argc, argc ? argv[0] : "(none)");
	vt_result("home_in_environment", getenv("HOME") && !strcmp(getenv("HOME"), "/"),
		  "HOME is %s", getenv("HOME"));
	vt_result("auxv_pagesz", aux_value(environ, AT_PAGESZ) == 4096, "AT_PAGESZ %lx",
		  aux_value(environ, AT_PAGESZ));
	unsigned long execfn = aux_value(environ, AT_EXECFN);
	vt_result("auxv_execfn", execfn != ~0UL && !strcmp((char *)execfn, argv[0]),
		  "AT_EXECFN does not name the program");
	const char *random = (const char *)aux_value(environ, AT_RANDOM);
	vt_result("auxv_random", random != (const char *)~0UL, "no AT_RANDOM");

	// "first exec <path> <args...>": run the next program.
	if (argc >= 3 && !strcmp(argv[1], "exec")) {
		char *const envp[] = { "HOME=/", "FROM=first", NULL };
		long r = vt_syscall3(__NR_execve, argv[2], argv + 2, envp);
		vt_expect_ret("execve_returned", r, 0);
	}
	vt_end();
}
