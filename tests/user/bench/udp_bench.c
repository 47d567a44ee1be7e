// UDP over loopback: a 64-byte datagram's round trip between two sockets
// of one process (sent, received, sent back, received), and a 1 KiB
// datagram sent, the receiver drained outside the measured sends.
#include "bench.h"
#include "vorix/in_abi.h"
#include "vorix/socket_abi.h"

#define ROUNDS 1000
#define BATCH 16
#define BATCHES 64
#define LO 0x0100007fu

static BENCH_PAGE_ALIGNED char buf[2048];

// Brings lo up through the interface-flags request (name, then flags).
static int lo_up(int fd)
{
	struct {
		char name[16];
		short flags;
		char pad[22];
	} r = {"lo", 0, {0}};
	if (vt_syscall3(__NR_ioctl, fd, 0x8913, &r))
		return -1;
	r.flags |= 1;
	return vt_syscall3(__NR_ioctl, fd, 0x8914, &r) ? -1 : 0;
}

// A UDP socket bound to 127.0.0.1:port and connected to 127.0.0.1:peer.
static long udp_pair_end(unsigned short port, unsigned short peer)
{
	long fd = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in a = {AF_INET, (unsigned short)(port << 8 | port >> 8), {LO}, {0}};
	struct sockaddr_in b = {AF_INET, (unsigned short)(peer << 8 | peer >> 8), {LO}, {0}};
	if (vt_syscall3(__NR_bind, fd, &a, sizeof(a)) || vt_syscall3(__NR_connect, fd, &b, sizeof(b)))
		return -1;
	return fd;
}

static int trip(long a, long b)
{
	return vt_syscall3(__NR_write, a, buf, 64) != 64 || vt_syscall3(__NR_read, b, buf, sizeof(buf)) != 64 ||
	       vt_syscall3(__NR_write, b, buf, 64) != 64 || vt_syscall3(__NR_read, a, buf, sizeof(buf)) != 64;
}

static void round_trip(long a, long b)
{
	int bad = 0;
	for (int i = 0; !bad && i < ROUNDS / 16; i++)
		bad = trip(a, b);
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < ROUNDS; i++)
		bad = trip(a, b);
	unsigned long t = bench_tsc() - t0;
	if (bad)
		bench_fail("udp_round_trip_64_lo", "a send or receive failed");
	else
		bench_report("udp_round_trip_64_lo", t, 0, ROUNDS);
}

static void send_1k(long a, long b)
{
	int bad = 0;
	unsigned long t = 0;
	for (int k = 0; !bad && k < BATCHES + 4; k++) {
		unsigned long t0 = bench_tsc();
		for (int i = 0; !bad && i < BATCH; i++)
			bad = vt_syscall3(__NR_write, a, buf, 1024) != 1024;
		unsigned long dt = bench_tsc() - t0;
		if (k >= 4)
			t += dt;
		for (int i = 0; !bad && i < BATCH; i++)
			bad = vt_syscall3(__NR_read, b, buf, sizeof(buf)) != 1024;
	}
	if (bad)
		bench_fail("udp_send_1k_lo", "a send or receive failed");
	else
		bench_report("udp_send_1k_lo", t, 0, BATCHES * BATCH);
}

int main(void)
{
	long ctl = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	int up = ctl >= 0 && lo_up((int)ctl) == 0;
	long a = udp_pair_end(9001, 9002), b = udp_pair_end(9002, 9001);
	if (!up || a < 0 || b < 0) {
		bench_fail("udp_round_trip_64_lo", "no UDP sockets or lo");
		bench_fail("udp_send_1k_lo", "no UDP sockets or lo");
	} else {
		round_trip(a, b);
		send_1k(a, b);
	}
	bench_done();
	return 0;
}
