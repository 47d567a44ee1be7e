// The calls strict secure computing lets through: read, write, exit and
// the signal return, in their 64-bit and 32-bit numbers.
#include "vorix/seccomp.h"

static const int mode1_syscalls[] = {0, 1, 60, 15, 0};
static const int mode1_syscalls_32[] = {3, 4, 1, 119, 0};

bool seccomp_strict_allows(int nr, bool compat)
{
	const int *call = compat ? mode1_syscalls_32 : mode1_syscalls;
	// The first entry is compared before the end marker is honoured, so
	// that read (0) is found in the 64-bit list.
	do {
		if (*call == nr)
			return true;
	} while (*++call);
	return false;
}
