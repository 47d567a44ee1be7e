// One TCP transfer with a known pattern, for runs over the lossy wire:
//   tcp_xfer server <port>                        accepts one connection,
//     reads to its end, prints "xfer: received <bytes> <hash>"
//   tcp_xfer client <a.b.c.d> <port> <bytes> [algorithm]
//     connects (choosing the congestion control with TCP_CONGESTION when
//     given), writes the pattern, closes, prints "xfer: sent <bytes> <hash>
//     <algorithm in use>"
// Options are set at level IPPROTO_TCP (the SOL_TCP level).
// The hash covers every byte in order, so a lost, doubled or reordered
// byte shows. Numbers and layouts come from the kernel's headers.
#include "vorix/in_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/tcp_abi.h"
#include "vt.h"
#include "vt_frames.h"

static unsigned long slen(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

static unsigned char pattern_byte(unsigned long i) { return (unsigned char)(i * 2654435761UL >> 13); }

// FNV-1a over the stream.
static unsigned long hash_add(unsigned long h, const unsigned char *p, long n)
{
	for (long i = 0; i < n; i++)
		h = (h ^ p[i]) * 0x100000001b3UL;
	return h;
}

static unsigned addr_of(const char *s)
{
	unsigned a = 0;
	for (int i = 0; i < 4; i++) {
		unsigned v = (unsigned)vt_dec(s);
		while (*s >= '0' && *s <= '9')
			s++;
		if (*s == '.')
			s++;
		a |= v << (8 * i); // network order in memory
	}
	return a;
}

static unsigned short port_of(const char *s)
{
	unsigned p = (unsigned)vt_dec(s);
	return (unsigned short)((p >> 8) | (p << 8));
}

static int server(const char *port)
{
	long s = vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0);
	int one = 1;
	vt_syscall6(__NR_setsockopt, s, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one), 0);
	struct sockaddr_in a = {AF_INET, port_of(port), {0}, {0}};
	if (vt_syscall3(__NR_bind, s, (long)&a, sizeof(a)) || vt_syscall2(__NR_listen, s, 1)) {
		vt_printf("xfer: server cannot listen\n");
		return 1;
	}
	vt_printf("xfer: listening\n");
	long c = vt_syscall3(__NR_accept, s, 0, 0);
	if (c < 0) {
		vt_printf("xfer: accept failed %ld\n", c);
		return 1;
	}
	static unsigned char buf[65536];
	unsigned long total = 0, h = 0xcbf29ce484222325UL;
	long n;
	while ((n = vt_syscall3(__NR_read, c, (long)buf, sizeof(buf))) > 0) {
		h = hash_add(h, buf, n);
		total += (unsigned long)n;
	}
	vt_printf("xfer: received %lu %lx%s\n", total, h, n < 0 ? " (read error)" : "");
	return n < 0;
}

static int client(const char *addr, const char *port, unsigned long bytes, const char *algo)
{
	long s = vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0);
	if (algo) {
		long err = vt_syscall6(__NR_setsockopt, s, IPPROTO_TCP, TCP_CONGESTION, (long)algo, (long)slen(algo), 0);
		if (err) {
			vt_printf("xfer: TCP_CONGESTION %s refused %ld\n", algo, err);
			return 1;
		}
	}
	struct sockaddr_in a = {AF_INET, port_of(port), {addr_of(addr)}, {0}};
	long err = vt_syscall3(__NR_connect, s, (long)&a, sizeof(a));
	if (err) {
		vt_printf("xfer: connect failed %ld\n", err);
		return 1;
	}
	char in_use[16] = {0};
	unsigned int len = sizeof(in_use);
	vt_syscall6(__NR_getsockopt, s, IPPROTO_TCP, TCP_CONGESTION, (long)in_use, (long)&len, 0);
	static unsigned char buf[16384];
	unsigned long sent = 0, h = 0xcbf29ce484222325UL;
	while (sent < bytes) {
		long chunk = (long)(bytes - sent < sizeof(buf) ? bytes - sent : sizeof(buf));
		for (long i = 0; i < chunk; i++)
			buf[i] = pattern_byte(sent + (unsigned long)i);
		long n = vt_syscall3(__NR_write, s, (long)buf, chunk);
		if (n <= 0) {
			vt_printf("xfer: write failed %ld after %lu\n", n, sent);
			return 1;
		}
		h = hash_add(h, buf, n);
		sent += (unsigned long)n;
	}
	vt_syscall1(__NR_close, s);
	vt_printf("xfer: sent %lu %lx %s\n", sent, h, in_use);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && argv[1][0] == 's')
		return server(argv[2]);
	if ((argc == 5 || argc == 6) && argv[1][0] == 'c')
		return client(argv[2], argv[3], vt_dec(argv[4]), argc == 6 ? argv[5] : 0);
	vt_printf("xfer: usage: tcp_xfer server <port> | client <addr> <port> <bytes> [algorithm]\n");
	return 2;
}
