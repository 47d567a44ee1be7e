// Sends frames on one interface through a packet socket:
// bridge_frames <interface> <destination> <source> <ethertype-hex> <count>
// with addresses as aa:bb:cc:dd:ee:ff. Numbers and layouts come from the
// kernel's headers.
#include "vt.h"
#include "vt_frames.h"

int main(int argc, char **argv)
{
	if (argc != 6)
		return 2;
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	if (fd < 0)
		return 1;
	int ifindex = vt_ifindex_of(fd, argv[1]);
	if (ifindex < 0)
		return 3;
	unsigned type = (unsigned)vt_hex(argv[4]);
	unsigned char frame[60];
	vt_fill_frame(frame, type);
	if (vt_mac(argv[2], frame) || vt_mac(argv[3], frame + 6))
		return 2;
	long count = (long)vt_hex(argv[5]);
	struct sockaddr_ll to = vt_ll_to(type, ifindex);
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
