// Sends frames on lo through a packet socket: sendframes <ethertype-hex> <count>.
// Numbers and layouts come from the kernel's headers.
#include "vt.h"
#include "vt_frames.h"

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	unsigned type = (unsigned)vt_hex(argv[1]);
	int count = (int)vt_hex(argv[2]);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	if (fd < 0)
		return 1;
	unsigned char frame[60];
	vt_fill_frame(frame, type);
	// Addresses all zero: lo takes any.
	for (int i = 0; i < 12; i++)
		frame[i] = 0;
	struct sockaddr_ll to = vt_ll_to(type, 1);
	for (int i = 0; i < count; i++) {
		frame[59] = (unsigned char)i;
		if (vt_syscall6(__NR_sendto, fd, (long)frame, sizeof(frame), 0, (long)&to, sizeof(to)) != 60)
			return 1;
	}
	return 0;
}
