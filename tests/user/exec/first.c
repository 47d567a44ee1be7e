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
	const char *platform = (const char *)aux_value(environ, AT_PLATFORM);
	vt_result("auxv_platform", platform != (const char *)~0UL && !strcmp(platform, "x86_64"),
		  "AT_PLATFORM is not x86_64");

	// The words a static program is started with.
	extern char _start[];
	const struct {
		const char *name;
		unsigned long type, want;
	} words[] = {
		{ "auxv_clktck", AT_CLKTCK, 100 },
		{ "auxv_phent", AT_PHENT, sizeof(Elf64_Phdr) },
		{ "auxv_base_without_interpreter", AT_BASE, 0 },
		{ "auxv_flags", AT_FLAGS, 0 },
		{ "auxv_entry", AT_ENTRY, (unsigned long)_start },
		{ "auxv_uid", AT_UID, (unsigned long)getuid() },
		{ "auxv_euid", AT_EUID, (unsigned long)geteuid() },
		{ "auxv_gid", AT_GID, (unsigned long)getgid() },
		{ "auxv_egid", AT_EGID, (unsigned long)getegid() },
		{ "auxv_not_secure", AT_SECURE, 0 },
		{ "auxv_no_execfd", AT_EXECFD, ~0UL },	/* only a misc rule's O flag passes one */
	};
	for (unsigned i = 0; i < sizeof(words) / sizeof(words[0]); i++)
		vt_result(words[i].name, aux_value(environ, words[i].type) == words[i].want, "%lx, want %lx",
			  aux_value(environ, words[i].type), words[i].want);
	// AT_PHDR holds AT_PHNUM headers, among them the loaded segments.
	const Elf64_Phdr *ph = (const Elf64_Phdr *)aux_value(environ, AT_PHDR);
	unsigned long phnum = aux_value(environ, AT_PHNUM), loads = 0;
	for (unsigned long i = 0; ph != (const Elf64_Phdr *)~0UL && phnum != ~0UL && i < phnum; i++)
		loads += ph[i].p_type == PT_LOAD;
	vt_result("auxv_phdr", loads > 0, "%lu headers at %p, %lu loadable", phnum, (const void *)ph, loads);

	// "first exec <path> <args...>": run the next program.
	if (argc >= 3 && !strcmp(argv[1], "exec")) {
		char *const envp[] = { "HOME=/", "FROM=first", NULL };
		long r = vt_syscall3(__NR_execve, argv[2], argv + 2, envp);
		vt_expect_ret("execve_returned", r, 0);
	}
	vt_end();
}
