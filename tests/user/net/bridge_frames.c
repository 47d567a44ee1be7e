// Sends frames on one interface through a packet socket:
// bridge_frames <interface> <destination> <source> <ethertype-hex> <count>
// with addresses as aa:bb:cc:dd:ee:ff. Numbers and layouts come from the
// kernel's headers.
#include "vorix/if_packet_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

static int hexdigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

static unsigned long hex(const char *s)
{
	unsigned long v = 0;
	if (s[0] == '0' && s[1] == 'x')
		s += 2;
	for (; *s; s++)
		v = v * 16 + (unsigned long)hexdigit(*s);
	return v;
}

static int mac(const char *s, unsigned char *out)
{
	for (int i = 0; i < 6; i++) {
		if (!s[0] || !s[1])
			return -1;
		out[i] = (unsigned char)(hexdigit(s[0]) << 4 | hexdigit(s[1]));
		s += 2;
		if (i < 5 && *s++ != ':')
			return -1;
	}
	return 0;
}

struct ifindex_req {
	char name[16];
	int ifindex;
	char pad[20];
};

int main(int argc, char **argv)
{
	if (argc != 6)
		return 2;
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	if (fd < 0)
		return 1;
	struct ifindex_req r = {{0}, 0, {0}};
	for (int i = 0; argv[1][i] && i < 15; i++)
		r.name[i] = argv[1][i];
	if (vt_syscall3(__NR_ioctl, fd, 0x8933, (long)&r) != 0)
		return 3;
	unsigned char frame[60] = {0};
	if (mac(argv[2], frame) || mac(argv[3], frame + 6))
		return 2;
	unsigned type = (unsigned)hex(argv[4]);
	long count = (long)hex(argv[5]);
	frame[12] = (unsigned char)(type >> 8);
	frame[13] = (unsigned char)type;
	for (int i = 14; i < 60; i++)
		frame[i] = (unsigned char)i;
	struct sockaddr_ll to = {AF_PACKET, (unsigned short)((type >> 8) | (type << 8)), r.ifindex, 0, 0, 0, {0}};
	for (long i = 0; i < count; i++) {
		frame[58] = (unsigned char)(i >> 8);
		frame[59] = (unsigned char)i;
		long n = vt_syscall6(__NR_sendto, fd, (long)frame, sizeof(frame), 0, (long)&to, sizeof(to));
		// A port that went away mid-run ends the run quietly.
		if (n != 60)
			return n == -6 || n == -19 || n == -100 ? 0 : 1;
	}
	return 0;
}
