// Listens on a TCP port, takes one connection and prints the destination
// its peer originally aimed at (the SO_ORIGINAL_DST option), and how the
// option refuses a short buffer and a UDP socket. Numbers and layouts
// come from the kernel's headers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "vorix/in_abi.h"
#include "vorix/netfilter_ipv4_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define vt_syscall5(n, a, b, c, d, e) vt_syscall6((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	unsigned port = (unsigned)atoi(argv[1]);
	long ls = vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0);
	int one = 1;
	vt_syscall5(__NR_setsockopt, ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	unsigned char sin[16] = {AF_INET, 0, (unsigned char)(port >> 8), (unsigned char)port};
	if (vt_syscall3(__NR_bind, ls, sin, sizeof(sin)) < 0 || vt_syscall2(__NR_listen, ls, 1) < 0) {
		printf("origdst: cannot listen\n");
		return 1;
	}
	printf("origdst: listening\n");
	fflush(stdout);
	long s = vt_syscall3(__NR_accept, ls, 0, 0);
	if (s < 0) {
		printf("origdst: accept %ld\n", s);
		return 1;
	}
	unsigned char dst[16];
	int len = 15;
	long r = vt_syscall5(__NR_getsockopt, s, SOL_IP, SO_ORIGINAL_DST, dst, &len);
	printf("origdst: short %ld\n", r);
	len = sizeof(dst);
	memset(dst, 0, sizeof(dst));
	r = vt_syscall5(__NR_getsockopt, s, SOL_IP, SO_ORIGINAL_DST, dst, &len);
	if (r < 0)
		printf("origdst: get %ld\n", r);
	else
		printf("origdst: family %u dst %u.%u.%u.%u:%u\n", dst[0] | dst[1] << 8, dst[4], dst[5], dst[6], dst[7],
		       dst[2] << 8 | dst[3]);
	long u = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	len = sizeof(dst);
	printf("origdst: udp %ld\n", vt_syscall5(__NR_getsockopt, u, SOL_IP, SO_ORIGINAL_DST, dst, &len));
	return 0;
}
