// Counts the frames of one protocol that reach the protocol handlers of
// an interface within a time: bridge_recv <interface> <ethertype-hex>
// <milliseconds>; prints the count. Numbers and layouts come from the
// kernel's headers.
#include "vorix/if_packet_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

static unsigned long hex(const char *s)
{
	unsigned long v = 0;
	if (s[0] == '0' && s[1] == 'x')
		s += 2;
	for (; *s; s++)
		v = v * 16 + (unsigned long)(*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
	return v;
}

struct ifindex_req {
	char name[16];
	int ifindex;
	char pad[20];
};

struct timeval_abi {
	long sec, usec;
};

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	unsigned type = (unsigned)hex(argv[2]);
	unsigned short be = (unsigned short)((type >> 8) | (type << 8));
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, be);
	struct ifindex_req r = {{0}, 0, {0}};
	for (int i = 0; argv[1][i] && i < 15; i++)
		r.name[i] = argv[1][i];
	if (fd < 0 || vt_syscall3(__NR_ioctl, fd, 0x8933, (long)&r) != 0)
		return 3;
	struct sockaddr_ll a = {AF_PACKET, be, r.ifindex, 0, 0, 0, {0}};
	if (vt_syscall3(__NR_bind, fd, &a, sizeof(a)))
		return 4;
	long ms = 0;
	for (const char *s = argv[3]; *s; s++)
		ms = ms * 10 + (*s - '0');
	struct timeval_abi tv = {ms / 1000, (ms % 1000) * 1000};
	vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv), 0);
	// Ready once bound: the caller waits for this file.
	long f = vt_syscall3(__NR_open, "/tmp/recv-ready", 0101, 0644);
	vt_syscall1(__NR_close, f);
	unsigned char buf[256];
	int n = 0;
	while (vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0) > 0)
		n++;
	vt_printf("%d\n", n);
	return 0;
}
