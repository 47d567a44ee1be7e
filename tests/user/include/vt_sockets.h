#pragma once
// What the socket tests share: a socket's inode number as /proc names it.
#include <stdio.h>
#include "vt.h"

// The socket's inode number, from its /proc/self/fd link "socket:[N]"; 0
// when the link cannot be read.
static __attribute__((unused)) unsigned long socket_inode(long fd)
{
	char path[64], link[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	long n = vt_syscall3(__NR_readlink, (long)path, (long)link, sizeof(link) - 1);
	unsigned long ino = 0;
	if (n > 0) {
		link[n] = 0;
		sscanf(link, "socket:[%lu]", &ino);
	}
	return ino;
}
