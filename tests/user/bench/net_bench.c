// Local-socket benchmarks beside the pipe ones: a one-byte ping-pong round
// trip between two processes over a stream socket pair, stream throughput
// as instructions per 64 KiB written by one process and read by another,
// an ICMP echo round trip over loopback through a raw socket, and the same
// stream figures over loopback TCP with a connect/accept/close cycle.
#include "bench.h"
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/socket_abi.h"

#define PINGS 2000
#define CHUNK 65536
#define CHUNKS 200

static BENCH_PAGE_ALIGNED char buf[CHUNK];

static void child_exit(int ok)
{
	for (;;)
		(void)vt_syscall1(__NR_exit_group, ok ? 0 : 1);
}

static int unix_pair(int sv[2]) { return vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, sv) == 0 ? 0 : -1; }
static int (*pair)(int sv[2]) = unix_pair;
static const char *ping_name = "unix_stream_ping_pong";
static const char *tput_name = "unix_stream_throughput_64k";

#define TCP_PORT 5301
static int tcp_listener = -1;

// A connected loopback TCP pair: the connecting end and the accepted one,
// both without Nagle's delay so that one-byte messages go at once.
static int tcp_pair(int sv[2])
{
	struct sockaddr_in a = {AF_INET, (unsigned short)((TCP_PORT >> 8) | ((TCP_PORT & 0xff) << 8)), {0x0100007f}, {0}};
	int one = 1;
	sv[0] = (int)vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0);
	if (sv[0] < 0 || vt_syscall3(__NR_connect, sv[0], (long)&a, sizeof(a)))
		return -1;
	sv[1] = (int)vt_syscall3(__NR_accept, tcp_listener, 0, 0);
	if (sv[1] < 0)
		return -1;
	vt_syscall6(__NR_setsockopt, sv[0], 6, 1, (long)&one, sizeof(one), 0);
	vt_syscall6(__NR_setsockopt, sv[1], 6, 1, (long)&one, sizeof(one), 0);
	return 0;
}

static void ping_pong(void)
{
	int sv[2];
	if (pair(sv)) {
		bench_fail(ping_name, "socketpair failed");
		return;
	}
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c;
		for (int i = 0; i < PINGS + PINGS / 16; i++)
			if (xfer(__NR_read, sv[1], &c, 1) || xfer(__NR_write, sv[1], &c, 1))
				child_exit(0);
		child_exit(1);
	}
	char c = 'x';
	int bad = pid < 0;
	for (int i = 0; !bad && i < PINGS / 16; i++)
		bad = xfer(__NR_write, sv[0], &c, 1) || xfer(__NR_read, sv[0], &c, 1);
	bench_sync_tick();
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < PINGS; i++)
		bad = xfer(__NR_write, sv[0], &c, 1) || xfer(__NR_read, sv[0], &c, 1);
	unsigned long t = bench_tsc() - t0;
	bad |= pid > 0 && reap(pid);
	vt_syscall1(__NR_close, sv[0]);
	vt_syscall1(__NR_close, sv[1]);
	if (bad)
		bench_fail(ping_name, "a transfer or the child failed");
	else
		bench_report(ping_name, t, 0, PINGS);
}

// The reader acknowledges the last chunk, so the figure covers every byte
// having arrived.
static void throughput(void)
{
	int sv[2];
	if (pair(sv)) {
		bench_fail(tput_name, "socketpair failed");
		return;
	}
	long total = (long)CHUNK * (CHUNKS + CHUNKS / 16);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		static BENCH_PAGE_ALIGNED char in[CHUNK];
		int acked = 0;
		for (long got = 0; got < total;) {
			long n = vt_syscall3(__NR_read, sv[1], in, CHUNK);
			if (n <= 0)
				child_exit(0);
			got += n;
			if (!acked && got >= (long)CHUNK * (CHUNKS / 16)) {
				acked = 1;
				if (xfer(__NR_write, sv[1], in, 1))
					child_exit(0);
			}
		}
		child_exit(!xfer(__NR_write, sv[1], in, 1));
	}
	int bad = pid < 0;
	char c;
	for (int i = 0; !bad && i < CHUNKS / 16; i++)
		bad = xfer(__NR_write, sv[0], buf, CHUNK);
	bad = bad || xfer(__NR_read, sv[0], &c, 1);
	bench_sync_tick();
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < CHUNKS; i++)
		bad = xfer(__NR_write, sv[0], buf, CHUNK);
	bad = bad || xfer(__NR_read, sv[0], &c, 1);
	unsigned long t = bench_tsc() - t0;
	bad |= pid > 0 && reap(pid);
	vt_syscall1(__NR_close, sv[0]);
	vt_syscall1(__NR_close, sv[1]);
	if (bad)
		bench_fail(tput_name, "a transfer or the child failed");
	else
		bench_report(tput_name, t, 0, CHUNKS);
}

#define ECHOS 500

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

static unsigned short icmp_csum(const unsigned char *b, int len)
{
	unsigned long s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned long)(b[i] | b[i + 1] << 8);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

// One echo request to 127.0.0.1 and its reply read back; the socket also
// sees its own request, which is read and skipped.
static int echo_once(int fd, unsigned short seq)
{
	unsigned char m[16] = {ICMP_ECHO, 0, 0, 0, 0x12, 0x34, (unsigned char)(seq >> 8), (unsigned char)seq};
	unsigned short c = icmp_csum(m, sizeof(m));
	m[2] = (unsigned char)c;
	m[3] = (unsigned char)(c >> 8);
	struct sockaddr_in to = {AF_INET, 0, {0x0100007f}, {0}};
	if (vt_syscall6(__NR_sendto, fd, (long)m, sizeof(m), 0, (long)&to, sizeof(to)) != sizeof(m))
		return -1;
	unsigned char buf[128];
	for (int i = 0; i < 2; i++) {
		long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0);
		if (n < 28)
			return -1;
		if (buf[20] == ICMP_ECHOREPLY)
			return 0;
	}
	return -1;
}

static void icmp_echo(void)
{
	int fd = (int)vt_syscall3(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (fd < 0 || lo_up(fd)) {
		bench_fail("icmp_echo_round_trip_lo", "no raw socket or lo");
		return;
	}
	int bad = 0;
	for (int i = 0; !bad && i < ECHOS / 16; i++)
		bad = echo_once(fd, (unsigned short)i);
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < ECHOS; i++)
		bad = echo_once(fd, (unsigned short)i);
	unsigned long t = bench_tsc() - t0;
	vt_syscall1(__NR_close, fd);
	if (bad)
		bench_fail("icmp_echo_round_trip_lo", "an echo went unanswered");
	else
		bench_report("icmp_echo_round_trip_lo", t, 0, ECHOS);
}

#define CYCLES 200

// One connect, its accept, and both ends closed (the connecting end
// first, so that the time-wait state stays on its side).
static void connect_cycle(void)
{
	int bad = 0;
	unsigned long t0 = 0;
	for (int i = 0; !bad && i < CYCLES + CYCLES / 16; i++) {
		if (i == CYCLES / 16)
			t0 = bench_tsc();
		int sv[2];
		bad = tcp_pair(sv);
		vt_syscall1(__NR_close, sv[0]);
		vt_syscall1(__NR_close, sv[1]);
	}
	unsigned long t = bench_tsc() - t0;
	if (bad)
		bench_fail("tcp_connect_accept_close", "a connect or accept failed");
	else
		bench_report("tcp_connect_accept_close", t, 0, CYCLES);
}

static int tcp_setup(void)
{
	struct sockaddr_in a = {AF_INET, (unsigned short)((TCP_PORT >> 8) | ((TCP_PORT & 0xff) << 8)), {0x0100007f}, {0}};
	tcp_listener = (int)vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0);
	if (tcp_listener < 0 || vt_syscall3(__NR_bind, tcp_listener, (long)&a, sizeof(a)) ||
	    vt_syscall2(__NR_listen, tcp_listener, 64))
		return -1;
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	for (int i = 0; i < CHUNK; i++)
		buf[i] = (char)i;
	ping_pong();
	throughput();
	icmp_echo();
	if (tcp_setup()) {
		bench_fail("tcp_ping_pong", "no loopback listener");
	} else {
		pair = tcp_pair;
		ping_name = "tcp_ping_pong";
		tput_name = "tcp_throughput_64k";
		ping_pong();
		throughput();
		connect_cycle();
	}
	bench_done();
}
