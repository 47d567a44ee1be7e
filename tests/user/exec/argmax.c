// Argument limits of execve: one string of 131072 bytes with its NUL is
// accepted, one byte more is refused with E2BIG, and so is a total beyond
// a quarter of the stack limit, while nearly that quarter passes and 128
// KiB pass whatever the limit; a refused execve leaves the caller running.
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "exec_run.h"

#define MAX_ARG_STRLEN 131072
static char big[MAX_ARG_STRLEN + 2];

static void small_stack(unsigned long unused)
{
	(void)unused;
	struct rlimit r = { 256 << 10, 256 << 10 };
	setrlimit(RLIMIT_STACK, &r);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "count"))
		return argc;
	if (argc == 3 && !strcmp(argv[1], "child")) {
		vt_result("longest_string_accepted", strlen(argv[2]) == MAX_ARG_STRLEN - 1,
			  "length %lu", (unsigned long)strlen(argv[2]));
		vt_end();
	}
	char *envp[] = { "HOME=/", NULL };
	memset(big, 'a', MAX_ARG_STRLEN);
	big[MAX_ARG_STRLEN] = 0;	// 131072 characters: one too many
	char *too_long[] = { argv[0], "child", big, NULL };
	vt_expect_ret("string_over_limit", vt_syscall3(__NR_execve, argv[0], too_long, envp), -7);

	// 24 strings of 128 KiB: 3 MiB, beyond a quarter of the 8 MiB stack limit.
	big[MAX_ARG_STRLEN - 1] = 0;
	char *many[27] = { argv[0], "child" };
	for (int i = 2; i < 26; i++)
		many[i] = big;
	many[26] = NULL;
	vt_expect_ret("total_over_stack_quarter", vt_syscall3(__NR_execve, argv[0], many, envp), -7);

	// 15 strings of 128 KiB: under a quarter of the 8 MiB limit.
	many[2 + 15] = NULL;
	many[1] = "count";
	vt_expect_ret("total_under_stack_quarter", run_in_child(argv[0], many, EXEC_KEEP_PERSONALITY), 17);
	// 96 KiB with a 256 KiB limit: above its quarter, within the 128 KiB
	// every exec may use.
	static char part[32 << 10];
	memset(part, 'b', sizeof(part) - 1);
	char *small[] = { argv[0], "count", part, part, part, NULL };
	vt_expect_ret("small_stack_limit_allows_128k", run_in_prepared_child(argv[0], small, small_stack, 0), 5);

	char *bad_vector[] = { argv[0], (char *)8, NULL };
	vt_expect_ret("unreadable_string", vt_syscall3(__NR_execve, argv[0], bad_vector, envp), -14);

	char *longest[] = { argv[0], "child", big, NULL };
	long r = vt_syscall3(__NR_execve, argv[0], longest, envp);
	vt_result("longest_string_accepted", 0, "execve returned %ld", r);
	vt_end();
}
