// Sends broadcast frames on one interface through a packet socket:
// veth_frames <interface> <ethertype-hex> <count>. Numbers and layouts
// come from the kernel's headers.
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

// The interface request record of the socket ioctls: a 16-byte name,
// then the index.
struct ifindex_req {
	char name[16];
	int ifindex;
	char pad[20];
};

static int ifindex_of(long fd, const char *name)
{
	struct ifindex_req r = {{0}, 0, {0}};
	for (int i = 0; name[i] && i < 15; i++)
		r.name[i] = name[i];
	if (vt_syscall3(__NR_ioctl, fd, 0x8933, (long)&r) != 0)
		return -1;
	return r.ifindex;
}

int main(int argc, char **argv)
{
	if (argc != 4)
		return 2;
	unsigned type = (unsigned)hex(argv[2]);
	int count = (int)hex(argv[3]);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	if (fd < 0)
		return 1;
	int ifindex = ifindex_of(fd, argv[1]);
	if (ifindex <= 0)
		return 3;
	unsigned char frame[60] = {0};
	for (int i = 0; i < 6; i++)
		frame[i] = 0xff;
	frame[6] = 0x02;
	frame[12] = (unsigned char)(type >> 8);
	frame[13] = (unsigned char)type;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)i;
	struct sockaddr_ll to = {AF_PACKET, (unsigned short)((type >> 8) | (type << 8)), ifindex, 0, 0, 0, {0}};
	for (int i = 0; i < count; i++) {
		frame[59] = (unsigned char)i;
		if (vt_syscall6(__NR_sendto, fd, (long)frame, sizeof(frame), 0, (long)&to, sizeof(to)) != 60)
			return 1;
	}
	return 0;
}
