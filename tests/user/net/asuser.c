// Runs a program as uid and gid 1000 without capabilities: asuser prog args...
#include <unistd.h>
#include "asm/unistd_64.h"

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	if (syscall(__NR_setgid, 1000) || syscall(__NR_setuid, 1000))
		return 3;
	execv(argv[1], argv + 1);
	return 4;
}
