// UDP and UDP-Lite sockets from user space over loopback: creation through
// the protocol switch, binding and port choice, SO_REUSEADDR, echo and many
// clients, corking, ICMP errors (ECONNREFUSED and the error queue), the IP
// control messages, UDP-Lite coverage, malformed datagrams injected through
// a raw socket (and their log lines, silenced by net.core.warnings), option
// buffers of wrong sizes, the proc listings and the counters. With
// "refused <address> <port>" it only checks that a connected socket hears
// ECONNREFUSED from that peer (run across a veth).
// Numbers and layouts come from the kernel's headers.
#include <stdio.h>
#include <string.h>
#include "vorix/errqueue_abi.h"
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/tcp_abi.h"
#include "vorix/udp_abi.h"
#include "vt.h"
#include "vt_sockets.h"

#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22
#define EMSGSIZE 90
#define ENOPROTOOPT 92
#define EPROTONOSUPPORT 93
#define EADDRINUSE 98
#define ECONNREFUSED 111
#define EADDRNOTAVAIL 99
#define ENOTCONN 107
#define EDESTADDRREQ 89
#define SOCKREQ_INQ 0x541b

static unsigned short sw(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

#define LO 0x0100007fu // 127.0.0.1 in network order

static long sock(int type, int proto) { return vt_syscall3(__NR_socket, AF_INET, type, proto); }
static long setopt(long fd, int level, int opt, const void *v, int l)
{
	return vt_syscall6(__NR_setsockopt, fd, level, opt, (long)v, l, 0);
}
static long getopt_(long fd, int level, int opt, void *v, int *l)
{
	return vt_syscall6(__NR_getsockopt, fd, level, opt, (long)v, (long)l, 0);
}
static long setint(long fd, int level, int opt, int v) { return setopt(fd, level, opt, &v, sizeof(v)); }
static struct sockaddr_in sin_(unsigned int addr, unsigned short port)
{
	struct sockaddr_in a = {AF_INET, sw(port), {addr}, {0}};
	return a;
}
static long bind_(long fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in a = sin_(addr, port);
	return vt_syscall3(__NR_bind, fd, (long)&a, sizeof(a));
}
static long connect_(long fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in a = sin_(addr, port);
	return vt_syscall3(__NR_connect, fd, (long)&a, sizeof(a));
}
static long sendto_(long fd, const void *b, long n, int flags, unsigned int addr, unsigned short port)
{
	struct sockaddr_in a = sin_(addr, port);
	return vt_syscall6(__NR_sendto, fd, (long)b, n, flags, (long)&a, sizeof(a));
}
static long send_(long fd, const void *b, long n, int flags) { return vt_syscall6(__NR_sendto, fd, (long)b, n, flags, 0, 0); }
static unsigned short local_port(long fd)
{
	struct sockaddr_in a;
	int l = sizeof(a);
	if (vt_syscall3(__NR_getsockname, fd, (long)&a, (long)&l) < 0)
		return 0;
	return sw(a.sin_port);
}
static void nap(void)
{
	struct { long s, ns; } ts = {0, 5000000};
	vt_syscall2(__NR_nanosleep, (long)&ts, 0);
}
static long recv_nb(long fd, void *b, long n, struct sockaddr_in *from)
{
	int l = sizeof(*from);
	return vt_syscall6(__NR_recvfrom, fd, (long)b, n, MSG_DONTWAIT, (long)from, from ? (long)&l : 0);
}
// Polls for a datagram for a while (by count, not time).
static long recv_wait(long fd, void *b, long n, struct sockaddr_in *from)
{
	long r = -EAGAIN;
	for (int i = 0; i < 200 && r == -EAGAIN; i++) {
		r = recv_nb(fd, b, n, from);
		if (r == -EAGAIN)
			nap();
	}
	return r;
}
static long recvmsg_wait(long fd, struct msghdr_abi *m, int flags)
{
	long r = -EAGAIN;
	for (int i = 0; i < 200 && r == -EAGAIN; i++) {
		r = vt_syscall3(__NR_recvmsg, fd, (long)m, flags | MSG_DONTWAIT);
		if (r == -EAGAIN)
			nap();
	}
	return r;
}
static void close_(long fd) { vt_syscall1(__NR_close, fd); }
static int memeq(const void *a, const void *b, long n)
{
	const unsigned char *x = a, *y = b;
	for (long i = 0; i < n; i++)
		if (x[i] != y[i])
			return 0;
	return 1;
}

// One counter of /proc/net/snmp: the index-th value of the line pair
// starting with prefix (exactly, so "Udp:" is not "UdpLite:").
static long snmp(const char *prefix, int index)
{
	static char buf[8192];
	long n = vt_read_file("/proc/net/snmp", buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	int seen = 0;
	for (char *l = buf; *l;) {
		char *e = l;
		while (*e && *e != '\n')
			e++;
		int match = 1, i;
		for (i = 0; prefix[i]; i++)
			if (l[i] != prefix[i])
				match = 0;
		if (match && l[i] == ' ' && ++seen == 2) {
			char *p = l;
			for (int f = 0; f <= index && p < e; f++) {
				while (p < e && *p != ' ')
					p++;
				while (p < e && *p == ' ')
					p++;
			}
			long v = 0;
			while (p < e && *p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return v;
		}
		l = *e ? e + 1 : e;
	}
	return -1;
}
#define IN_DATAGRAMS 0
#define NO_PORTS 1
#define IN_ERRORS 2
#define OUT_DATAGRAMS 3

static unsigned short csum_add16(unsigned long s, const void *p, int len)
{
	const unsigned char *b = p;
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned long)(b[i] | b[i + 1] << 8);
	if (len & 1)
		s += b[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}
// The UDP checksum of a datagram from and to 127.0.0.1 over cov bytes.
static unsigned short udp_csum(const unsigned char *d, int cov, int len, int proto)
{
	unsigned long s = 0;
	s += (LO & 0xffff) + (LO >> 16);
	s += (LO & 0xffff) + (LO >> 16);
	s += (unsigned long)proto << 8;
	s += sw((unsigned short)len);
	unsigned short c = csum_add16(s, d, cov);
	return c ? c : 0xffff;
}

// Sends a hand-made datagram through a raw socket of protocol proto.
static long inject(int proto, unsigned short sport, unsigned short dport, int lenfield, int payload, int check_mode,
		   int cov)
{
	unsigned char d[64];
	struct udphdr *uh = (struct udphdr *)d;
	for (int i = 0; i < payload; i++)
		d[8 + i] = (unsigned char)('a' + i);
	uh->source = sw(sport);
	uh->dest = sw(dport);
	uh->len = sw((unsigned short)lenfield);
	uh->check = 0;
	int len = 8 + payload;
	if (check_mode == 1)
		uh->check = udp_csum(d, cov, len, proto);
	else if (check_mode == 2)
		uh->check = (unsigned short)(udp_csum(d, cov, len, proto) ^ 0x5555);
	long r = sock(SOCK_RAW, proto);
	if (r < 0)
		return r;
	long s = sendto_(r, d, len, 0, LO, 0);
	close_(r);
	return s;
}

static void creation(void)
{
	struct { const char *name; int proto; long want; } cases[] = {
		{"create-default", 0, 0},
		{"create-udp", IPPROTO_UDP, 0},
		{"create-udplite", IPPROTO_UDPLITE, 0},
		{"create-dgram-tcp-refused", IPPROTO_TCP, -EPROTONOSUPPORT},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long fd = sock(SOCK_DGRAM, cases[i].proto);
		vt_expect_ret(cases[i].name, fd < 0 ? fd : 0, cases[i].want);
		if (fd >= 0)
			close_(fd);
	}
	long fd = sock(SOCK_DGRAM, IPPROTO_UDPLITE);
	int v = 0, l = sizeof(v);
	getopt_(fd, SOL_SOCKET, SO_PROTOCOL, &v, &l);
	vt_result("create-udplite-protocol", v == IPPROTO_UDPLITE, "SO_PROTOCOL %d", v);
	close_(fd);
}

static void ports(void)
{
	// A narrow range fills up: four ports, then nothing for a fifth.
	vt_write_file("/proc/sys/net/ipv4/ip_local_port_range", "40000 40003\n");
	long fds[5];
	int ok = 1;
	for (int i = 0; i < 4; i++) {
		fds[i] = sock(SOCK_DGRAM, 0);
		if (bind_(fds[i], 0, 0) != 0)
			ok = 0;
		unsigned short p = local_port(fds[i]);
		if (p < 40000 || p > 40003)
			ok = 0;
		for (int j = 0; j < i; j++)
			if (local_port(fds[j]) == p)
				ok = 0;
	}
	vt_result("ephemeral-in-range", ok, "a port outside 40000-40003 or twice");
	fds[4] = sock(SOCK_DGRAM, 0);
	vt_expect_ret("ephemeral-range-full", bind_(fds[4], 0, 0), -EADDRINUSE);
	vt_expect_ret("autobind-range-full", sendto_(fds[4], "x", 1, 0, LO, 9), -EAGAIN);
	// Another namespace's range is its own, but a UDP-Lite port is not a UDP one.
	long lite = sock(SOCK_DGRAM, IPPROTO_UDPLITE);
	vt_expect_ret("udplite-own-table", bind_(lite, 0, 0), 0);
	close_(lite);
	for (int i = 0; i < 5; i++)
		close_(fds[i]);
	vt_write_file("/proc/sys/net/ipv4/ip_local_port_range", "32768 61000\n");

	long a = sock(SOCK_DGRAM, 0), b = sock(SOCK_DGRAM, 0);
	vt_expect_ret("bind-specific", bind_(a, LO, 5000), 0);
	vt_expect_ret("bind-wildcard-conflicts", bind_(b, 0, 5000), -EADDRINUSE);
	vt_expect_ret("bind-twice", bind_(a, LO, 5001), -EINVAL);
	close_(a);
	close_(b);
	a = sock(SOCK_DGRAM, 0);
	b = sock(SOCK_DGRAM, 0);
	setint(a, SOL_SOCKET, SO_REUSEADDR, 1);
	setint(b, SOL_SOCKET, SO_REUSEADDR, 1);
	vt_expect_ret("reuse-first", bind_(a, 0, 5002), 0);
	vt_expect_ret("reuse-both-share", bind_(b, 0, 5002), 0);
	long c = sock(SOCK_DGRAM, 0);
	vt_expect_ret("reuse-needs-both", bind_(c, 0, 5002), -EADDRINUSE);
	close_(a);
	close_(b);
	close_(c);
	// The bound address wins over the wildcard on one port.
	a = sock(SOCK_DGRAM, 0);
	b = sock(SOCK_DGRAM, 0);
	setint(a, SOL_SOCKET, SO_REUSEADDR, 1);
	setint(b, SOL_SOCKET, SO_REUSEADDR, 1);
	bind_(a, 0, 5003);
	bind_(b, LO, 5003);
	long s = sock(SOCK_DGRAM, 0);
	sendto_(s, "pick", 4, 0, LO, 5003);
	char buf[16];
	vt_expect_ret("lookup-bound-wins", recv_wait(b, buf, sizeof(buf), 0), 4);
	vt_expect_ret("lookup-wildcard-empty", recv_nb(a, buf, sizeof(buf), 0), -EAGAIN);
	close_(a);
	close_(b);
	close_(s);
}

static void echo_and_clients(void)
{
	long srv = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 7000);
	long in0 = snmp("Udp:", IN_DATAGRAMS), out0 = snmp("Udp:", OUT_DATAGRAMS);
	enum { N = 24 };
	long cl[N];
	for (int i = 0; i < N; i++) {
		cl[i] = sock(SOCK_DGRAM, 0);
		char m[8] = {'c', 'l', (char)('A' + i), 0};
		sendto_(cl[i], m, 4, 0, LO, 7000);
	}
	int served = 0;
	for (int i = 0; i < N; i++) {
		char m[16];
		struct sockaddr_in from;
		long n = recv_wait(srv, m, sizeof(m), &from);
		if (n != 4)
			break;
		if (sendto_(srv, m, n, 0, from.sin_addr.s_addr, sw(from.sin_port)) == n)
			served++;
	}
	int answered = 0;
	for (int i = 0; i < N; i++) {
		char m[16];
		if (recv_wait(cl[i], m, sizeof(m), 0) == 4 && m[2] == 'A' + i)
			answered++;
		close_(cl[i]);
	}
	vt_result("many-clients", served == N && answered == N, "served %d answered %d of %d", served, answered, N);
	long in1 = snmp("Udp:", IN_DATAGRAMS), out1 = snmp("Udp:", OUT_DATAGRAMS);
	vt_result("snmp-counts", in1 - in0 == 2 * N && out1 - out0 == 2 * N, "InDatagrams +%ld OutDatagrams +%ld",
		  in1 - in0, out1 - out0);

	// Truncation, MSG_TRUNC and SIOCINQ.
	long c = sock(SOCK_DGRAM, 0);
	int inq = -1;
	vt_syscall3(__NR_ioctl, srv, SOCKREQ_INQ, (long)&inq);
	vt_expect_ret("inq-empty", inq, 0);
	sendto_(c, "0123456789", 10, 0, LO, 7000);
	for (int i = 0; i < 200 && inq <= 0; i++, nap())
		vt_syscall3(__NR_ioctl, srv, SOCKREQ_INQ, (long)&inq);
	vt_expect_ret("inq-payload", inq, 10);
	char small[4];
	struct iovec_ { void *b; unsigned long l; } iov = {small, sizeof(small)};
	struct msghdr_abi m = {0, 0, &iov, 1, 0, 0, 0};
	long n = recvmsg_wait(srv, &m, MSG_TRUNC);
	vt_result("recv-truncated", n == 10 && (m.msg_flags & MSG_TRUNC) && memeq(small, "0123", 4),
		  "result %ld flags %#x", n, m.msg_flags);
	char big[70000];
	vt_expect_ret("send-too-long", sendto_(c, big, 65536, 0, LO, 7000), -EMSGSIZE);
	vt_expect_ret("send-unconnected-no-name", send_(c, "x", 1, 0), -EDESTADDRREQ);
	close_(c);
	close_(srv);
}

static void corking(void)
{
	long srv = sock(SOCK_DGRAM, 0), c = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 7001);
	connect_(c, LO, 7001);
	send_(c, "ab", 2, MSG_MORE);
	send_(c, "cd", 2, MSG_MORE);
	char buf[32];
	vt_expect_ret("more-holds", recv_nb(srv, buf, sizeof(buf), 0), -EAGAIN);
	send_(c, "ef", 2, 0);
	long n = recv_wait(srv, buf, sizeof(buf), 0);
	vt_result("more-one-datagram", n == 6 && memeq(buf, "abcdef", 6), "got %ld", n);

	setint(c, LEVEL_UDP, UDP_OPT_CORK, 1);
	send_(c, "12", 2, 0);
	send_(c, "34", 2, 0);
	vt_expect_ret("cork-holds", recv_nb(srv, buf, sizeof(buf), 0), -EAGAIN);
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 0);
	n = recv_wait(srv, buf, sizeof(buf), 0);
	vt_result("uncork-pushes", n == 4 && memeq(buf, "1234", 4), "got %ld", n);
	int v = -1, l = sizeof(v);
	getopt_(c, LEVEL_UDP, UDP_OPT_CORK, &v, &l);
	vt_result("cork-get", v == 0 && l == 4, "value %d length %d", v, l);

	// sendfile puts the file's pages into the corked datagram by reference:
	// one datagram, carrying the pages as they are when the cork is pulled.
	static char file[24000], got[24000];
	for (unsigned i = 0; i < sizeof(file); i++)
		file[i] = (char)(i * 7 + 3);
	long f = vt_syscall3(__NR_open, "/tmp/udp-sendfile", O_RDWR | O_CREAT | O_TRUNC, 0600);
	vt_syscall3(__NR_write, f, file, sizeof(file));
	long long pos = 0;
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 1);
	vt_expect_ret("sendfile-corked", vt_syscall4(__NR_sendfile64, c, f, &pos, 3000), 3000);
	vt_expect_ret("sendfile-corked-more", vt_syscall4(__NR_sendfile64, c, f, &pos, 2500), 2500);
	vt_expect_ret("sendfile-cork-holds", recv_nb(srv, got, sizeof(got), 0), -EAGAIN);
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 0);
	n = recv_wait(srv, got, sizeof(got), 0);
	vt_result("sendfile-one-datagram", n == 5500 && memeq(got, file, 5500), "got %ld", n);
	vt_expect_ret("sendfile-no-second", recv_nb(srv, got, sizeof(got), 0), -EAGAIN);

	send_(c, "head", 4, MSG_MORE);
	pos = 100;
	vt_expect_ret("sendfile-after-more", vt_syscall4(__NR_sendfile64, c, f, &pos, 1000), 1000);
	n = recv_wait(srv, got, sizeof(got), 0);
	vt_result("more-then-sendfile", n == 1004 && memeq(got, "head", 4) && memeq(got + 4, file + 100, 1000),
		  "got %ld", n);

	setint(c, LEVEL_UDP, UDP_OPT_CORK, 1);
	pos = 0;
	vt_syscall4(__NR_sendfile64, c, f, &pos, 200);
	vt_syscall4(__NR_pwrite64, f, "WXYZ", 4, 10);
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 0);
	n = recv_wait(srv, got, sizeof(got), 0);
	vt_result("sendfile-pages-by-reference", n == 200 && memeq(got, file, 10) && memeq(got + 10, "WXYZ", 4),
		  "got %ld", n);
	vt_syscall4(__NR_pwrite64, f, file + 10, 4, 10);

	// Beyond the device's MTU the datagram is built as fragments, the
	// pages split between them.
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 1);
	pos = 0;
	vt_expect_ret("sendfile-past-mtu", vt_syscall4(__NR_sendfile64, c, f, &pos, 20000), 20000);
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 0);
	n = recv_wait(srv, got, sizeof(got), 0);
	vt_result("sendfile-fragmented-datagram", n == 20000 && memeq(got, file, 20000), "got %ld", n);
	close_(f);
	close_(c);
	close_(srv);
}

static void errors(void)
{
	// A closed port: the connected socket hears ECONNREFUSED.
	long c = sock(SOCK_DGRAM, 0);
	long noports0 = snmp("Udp:", NO_PORTS);
	connect_(c, LO, 7999);
	send_(c, "x", 1, 0);
	char buf[64];
	long r = -EAGAIN;
	for (int i = 0; i < 200 && r == -EAGAIN; i++, nap())
		r = recv_nb(c, buf, sizeof(buf), 0);
	vt_expect_ret("refused-connected", r, -ECONNREFUSED);
	vt_result("noports-counted", snmp("Udp:", NO_PORTS) > noports0, "NoPorts did not move");
	close_(c);

	// Unconnected without IP_RECVERR: nothing is reported.
	c = sock(SOCK_DGRAM, 0);
	sendto_(c, "x", 1, 0, LO, 7999);
	for (int i = 0; i < 20; i++)
		nap();
	vt_expect_ret("unconnected-no-error", recv_nb(c, buf, sizeof(buf), 0), -EAGAIN);
	close_(c);

	// With IP_RECVERR the error is queued with its origin and offender.
	c = sock(SOCK_DGRAM, 0);
	setint(c, SOL_IP, IP_RECVERR, 1);
	sendto_(c, "probe", 5, 0, LO, 7998);
	char data[64];
	unsigned long ctl[64];
	struct sockaddr_in from;
	struct iovec_ { void *b; unsigned long l; } iov = {data, sizeof(data)};
	struct msghdr_abi m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
	long n = recvmsg_wait(c, &m, MSG_ERRQUEUE);
	struct cmsghdr *cm = (struct cmsghdr *)ctl;
	int ok = n >= 0 && m.msg_controllen >= sizeof(*cm) && cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR;
	struct sock_extended_err *ee = (struct sock_extended_err *)CMSG_DATA(cm);
	struct sockaddr_in *off = (struct sockaddr_in *)(ee + 1);
	vt_result("recverr-queued",
		  ok && ee->ee_errno == ECONNREFUSED && ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == 3 &&
			  ee->ee_code == 3 && off->sin_family == AF_INET && off->sin_addr.s_addr == LO &&
			  (m.msg_flags & MSG_ERRQUEUE) && from.sin_port == sw(7998) && n == 5 && memeq(data, "probe", 5),
		  "result %ld errno %u origin %u type %u code %u", n, ok ? ee->ee_errno : 0, ok ? ee->ee_origin : 0,
		  ok ? ee->ee_type : 0, ok ? ee->ee_code : 0);
	vt_expect_ret("recverr-drained", vt_syscall3(__NR_recvmsg, c, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT), -EAGAIN);
	// A local error: a datagram too long for the IP layer.
	static char huge[65535];
	long s = sendto_(c, huge, 65535, 0, LO, 7998);
	m.msg_controllen = sizeof(ctl);
	n = vt_syscall3(__NR_recvmsg, c, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT);
	ee = (struct sock_extended_err *)CMSG_DATA(cm);
	vt_result("recverr-local", s == -EMSGSIZE && n >= 0 && ee->ee_origin == SO_EE_ORIGIN_LOCAL &&
					   ee->ee_errno == EMSGSIZE,
		  "send %ld recv %ld", s, n);
	close_(c);
}

static void control_messages(void)
{
	long srv = sock(SOCK_DGRAM, 0), c = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 7002);
	setint(srv, SOL_IP, IP_PKTINFO, 1);
	setint(srv, SOL_IP, IP_RECVTTL, 1);
	setint(srv, SOL_IP, IP_RECVTOS, 1);
	setint(c, SOL_IP, IP_TTL, 17);
	setint(c, SOL_IP, IP_TOS, 0x10);
	sendto_(c, "cm", 2, 0, LO, 7002);
	char data[16];
	unsigned long ctl[32];
	struct iovec_ { void *b; unsigned long l; } iov = {data, sizeof(data)};
	struct msghdr_abi m = {0, 0, &iov, 1, ctl, sizeof(ctl), 0};
	long n = recvmsg_wait(srv, &m, 0);
	int pkt = 0, ttl = -1, tos = -1;
	unsigned char *p = (unsigned char *)ctl, *end = p + m.msg_controllen;
	while (n >= 0 && p + sizeof(struct cmsghdr) <= end) {
		struct cmsghdr *cm = (struct cmsghdr *)p;
		if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_PKTINFO) {
			struct in_pktinfo *pi = (struct in_pktinfo *)CMSG_DATA(cm);
			pkt = pi->ipi_addr.s_addr == LO && pi->ipi_ifindex == 1;
		} else if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_TTL) {
			ttl = *(int *)CMSG_DATA(cm);
		} else if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_TOS) {
			tos = *CMSG_DATA(cm);
		}
		if (cm->cmsg_len < sizeof(*cm))
			break;
		p += CMSG_ALIGN(cm->cmsg_len);
	}
	vt_result("cmsg-pktinfo", pkt, "no IP_PKTINFO for 127.0.0.1 on lo");
	vt_expect_ret("cmsg-ttl", ttl, 17);
	vt_expect_ret("cmsg-tos", tos, 0x10);

	// An IP_TTL of 0 is sent as 0, not replaced by the default.
	setint(c, SOL_IP, IP_TTL, 0);
	sendto_(c, "z", 1, 0, LO, 7002);
	m.msg_controllen = sizeof(ctl);
	n = recvmsg_wait(srv, &m, 0);
	ttl = -1;
	for (p = (unsigned char *)ctl, end = p + m.msg_controllen; n >= 0 && p + sizeof(struct cmsghdr) <= end;) {
		struct cmsghdr *cm = (struct cmsghdr *)p;
		if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_TTL)
			ttl = *(int *)CMSG_DATA(cm);
		if (cm->cmsg_len < sizeof(*cm))
			break;
		p += CMSG_ALIGN(cm->cmsg_len);
	}
	vt_expect_ret("cmsg-ttl-zero", ttl, 0);
	setint(c, SOL_IP, IP_TTL, 17);

	// IP_PKTINFO on send picks the source; a wrong length is refused.
	struct { struct cmsghdr h; struct in_pktinfo pi; } out = {{CMSG_LEN(sizeof(struct in_pktinfo)), SOL_IP, IP_PKTINFO},
								   {0, {LO}, {0}}};
	struct sockaddr_in to = sin_(LO, 7002);
	iov.b = "pk";
	iov.l = 2;
	struct msghdr_abi sm = {&to, sizeof(to), &iov, 1, &out, sizeof(out), 0};
	vt_expect_ret("cmsg-send-pktinfo", vt_syscall3(__NR_sendmsg, c, (long)&sm, 0), 2);
	out.h.cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo)) - 4;
	vt_expect_ret("cmsg-send-pktinfo-short", vt_syscall3(__NR_sendmsg, c, (long)&sm, 0), -EINVAL);
	close_(c);
	close_(srv);
}

static void options(void)
{
	long u = sock(SOCK_DGRAM, 0), lite = sock(SOCK_DGRAM, IPPROTO_UDPLITE);
	int big[256] = {5};
	struct { const char *name; long fd; int level, opt; const void *val; int len; long want; } cases[] = {
		{"opt-cork-short", u, LEVEL_UDP, UDP_OPT_CORK, big, 2, -EINVAL},
		{"opt-cork-huge", u, LEVEL_UDP, UDP_OPT_CORK, big, sizeof(big), 0},
		{"opt-cork-fault", u, LEVEL_UDP, UDP_OPT_CORK, (void *)8, 4, -EFAULT},
		{"opt-unknown-udp", u, LEVEL_UDP, 77, big, 4, -ENOPROTOOPT},
		{"opt-encap-bad", u, LEVEL_UDP, UDP_OPT_ENCAP, (int[]){9}, 4, -ENOPROTOOPT},
		{"opt-coverage-on-udp", u, LEVEL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, big, 4, -ENOPROTOOPT},
		{"opt-ttl-256", u, SOL_IP, IP_TTL, (int[]){256}, 4, -EINVAL},
		{"opt-ttl-minus2", u, SOL_IP, IP_TTL, (int[]){-2}, 4, -EINVAL},
		{"opt-ttl-empty", u, SOL_IP, IP_TTL, big, 0, -EINVAL},
		{"opt-ttl-zero", u, SOL_IP, IP_TTL, (int[]){0}, 4, 0},
		{"opt-ttl-huge-buffer", u, SOL_IP, IP_TTL, big, sizeof(big), 0},
		{"opt-options-over-40", u, SOL_IP, IP_OPTIONS, big, 44, -EINVAL},
		{"opt-mtu-discover-4", u, SOL_IP, IP_MTU_DISCOVER, (int[]){4}, 4, -EINVAL},
		{"opt-mcast-if-short", u, SOL_IP, IP_MULTICAST_IF, big, 2, -EINVAL},
		{"opt-mcast-if-unknown", u, SOL_IP, IP_MULTICAST_IF, (int[]){0x0101010a}, 4, -EADDRNOTAVAIL},
		{"opt-mcast-if-lo", u, SOL_IP, IP_MULTICAST_IF, (unsigned int[]){LO}, 4, 0},
		{"opt-mcast-ttl-byte", u, SOL_IP, IP_MULTICAST_TTL, (unsigned char[]){5}, 1, 0},
		{"opt-router-alert-udp", u, SOL_IP, IP_ROUTER_ALERT, (int[]){1}, 4, -EINVAL},
		{"opt-level-6", u, 6, 1, big, 4, -ENOPROTOOPT},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, setopt(cases[i].fd, cases[i].level, cases[i].opt, cases[i].val, cases[i].len),
			      cases[i].want);
	unsigned char b = 0;
	int l = 1;
	getopt_(u, SOL_IP, IP_MULTICAST_TTL, &b, &l);
	vt_result("opt-mcast-ttl-get-byte", b == 5 && l == 1, "value %u length %d", b, l);
	unsigned int a = 0;
	l = 4;
	getopt_(u, SOL_IP, IP_MULTICAST_IF, &a, &l);
	vt_result("opt-mcast-if-get", a == LO && l == 4, "value %#x", a);
	int v = 0;
	setint(u, SOL_IP, IP_TTL, -1);
	l = 4;
	getopt_(u, SOL_IP, IP_TTL, &v, &l);
	vt_expect_ret("opt-ttl-default", v, 64);
	l = 4;
	vt_expect_ret("opt-mtu-unconnected", getopt_(u, SOL_IP, IP_MTU, &v, &l), -ENOTCONN);
	l = 4;
	vt_expect_ret("opt-coverage-get-on-udp", getopt_(u, LEVEL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &v, &l), 0);

	// The coverage values stored, as a table.
	struct { int set, want; } cov[] = {{5, 8}, {70000, 65535}, {-1, 8}, {0, 0}, {8, 8}, {100, 100}};
	int covok = 1;
	for (unsigned i = 0; i < sizeof(cov) / sizeof(cov[0]); i++) {
		setint(lite, LEVEL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, cov[i].set);
		l = 4;
		getopt_(lite, LEVEL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &v, &l);
		if (v != cov[i].want) {
			covok = 0;
			vt_printf("coverage %d stored as %d, not %d\n", cov[i].set, v, cov[i].want);
		}
	}
	vt_result("opt-coverage-table", covok, "see above");
	close_(u);
	close_(lite);
}

// IP-level options that act on a TCP connection: packet options as
// control messages (the TTL one is the multicast TTL, 1 on a stream socket),
// and IP options shrinking the segment size.
static void stream_ip_options(void)
{
	long l = sock(SOCK_STREAM, 0), c = sock(SOCK_STREAM, 0), u = sock(SOCK_DGRAM, 0);
	bind_(l, LO, 0);
	vt_syscall2(__NR_listen, l, 1);
	connect_(c, LO, local_port(l));
	long a = vt_syscall3(__NR_accept, l, 0, 0);

	unsigned char ctl[64];
	int len = sizeof(ctl);
	vt_expect_ret("pktoptions-dgram", getopt_(u, SOL_IP, IP_PKTOPTIONS, ctl, &len), -ENOPROTOOPT);
	len = sizeof(ctl);
	long r = getopt_(c, SOL_IP, IP_PKTOPTIONS, ctl, &len);
	vt_result("pktoptions-none", r == 0 && len == 0, "ret %ld length %d", r, len);
	setint(c, SOL_IP, IP_PKTINFO, 1);
	setint(c, SOL_IP, IP_RECVTTL, 1);
	setint(c, SOL_IP, IP_TTL, 7);
	memset(ctl, 0, sizeof(ctl));
	len = sizeof(ctl);
	r = getopt_(c, SOL_IP, IP_PKTOPTIONS, ctl, &len);
	struct cmsghdr *cm = (struct cmsghdr *)ctl;
	struct in_pktinfo *pi = (struct in_pktinfo *)CMSG_DATA(cm);
	struct cmsghdr *cm2 = (struct cmsghdr *)(ctl + CMSG_SPACE(sizeof(*pi)));
	int ttl = 0;
	memcpy(&ttl, CMSG_DATA(cm2), sizeof(ttl));
	vt_result("pktoptions-pktinfo-ttl",
		  r == 0 && len == (int)(CMSG_SPACE(sizeof(*pi)) + CMSG_SPACE(sizeof(int))) && cm->cmsg_level == SOL_IP &&
			  cm->cmsg_type == IP_PKTINFO && pi->ipi_addr.s_addr == LO && pi->ipi_spec_dst.s_addr == LO &&
			  cm2->cmsg_type == IP_TTL && ttl == 1,
		  "ret %ld length %d type %d addr %#x ttl %d", r, len, cm->cmsg_type, pi->ipi_addr.s_addr, ttl);

	int mss = 0, mss2 = 0;
	len = sizeof(mss);
	getopt_(c, IPPROTO_TCP, TCP_MAXSEG, &mss, &len);
	unsigned char opts[8] = {1, 1, 1, 1, 1, 1, 1, 0};
	vt_expect_ret("ipoptions-on-connection", setopt(c, SOL_IP, IP_OPTIONS, opts, sizeof(opts)), 0);
	len = sizeof(mss2);
	getopt_(c, IPPROTO_TCP, TCP_MAXSEG, &mss2, &len);
	vt_result("ipoptions-shrink-mss", mss2 == mss - 8, "mss %d then %d", mss, mss2);
	setopt(c, SOL_IP, IP_OPTIONS, opts, 0);
	len = sizeof(mss2);
	getopt_(c, IPPROTO_TCP, TCP_MAXSEG, &mss2, &len);
	vt_result("ipoptions-cleared-mss", mss2 == mss, "mss %d then %d", mss, mss2);
	close_(a);
	close_(c);
	close_(l);
	close_(u);
}

static void udplite(void)
{
	long srv = sock(SOCK_DGRAM, IPPROTO_UDPLITE), c = sock(SOCK_DGRAM, IPPROTO_UDPLITE);
	bind_(srv, LO, 7100);
	setint(c, LEVEL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, 8);
	sendto_(c, "lite-data", 9, 0, LO, 7100);
	char buf[32];
	long n = recv_wait(srv, buf, sizeof(buf), 0);
	vt_result("lite-partial-delivered", n == 9 && memeq(buf, "lite-data", 9), "got %ld", n);
	// A receiver that needs full coverage drops the partial datagram.
	setint(srv, LEVEL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, 0);
	long e0 = snmp("UdpLite:", IN_ERRORS);
	sendto_(c, "lite-data", 9, 0, LO, 7100);
	for (int i = 0; i < 20; i++)
		nap();
	vt_expect_ret("lite-full-required", recv_nb(srv, buf, sizeof(buf), 0), -EAGAIN);
	vt_result("lite-full-required-counted", snmp("UdpLite:", IN_ERRORS) == e0 + 1, "InErrors %ld -> %ld", e0,
		  snmp("UdpLite:", IN_ERRORS));
	// Coverage beyond the datagram, below 8, and a zero checksum are all errors.
	struct { const char *name; int lenfield, mode; } bad[] = {
		{"lite-coverage-beyond", 40, 1},
		{"lite-coverage-7", 7, 1},
		{"lite-zero-checksum", 0, 0},
	};
	setint(srv, LEVEL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, 8);
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		e0 = snmp("UdpLite:", IN_ERRORS);
		inject(IPPROTO_UDPLITE, 1234, 7100, bad[i].lenfield, 12, bad[i].mode, 20);
		for (int k = 0; k < 20; k++)
			nap();
		long got = recv_nb(srv, buf, sizeof(buf), 0);
		vt_result(bad[i].name, got == -EAGAIN && snmp("UdpLite:", IN_ERRORS) == e0 + 1, "recv %ld InErrors +%ld",
			  got, snmp("UdpLite:", IN_ERRORS) - e0);
	}
	close_(c);
	close_(srv);
}

// Malformed UDP datagrams from a raw socket: each dropped and counted, or
// delivered as the header rules say.
// 1 when the kernel log holds the text.
static int klog_has(const char *text)
{
	static char log[65536];
	long n = vt_syscall3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
	if (n <= 0)
		return 0;
	log[n] = 0;
	return strstr(log, text) != 0;
}

static void bad_input(void)
{
	long srv = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 7200);
	// Every drop below may log: no line may be lost to the rate limit.
	vt_write_file("/proc/sys/net/core/message_burst", "1000\n");
	struct { const char *name; int lenfield, payload, mode; long want; } cases[] = {
		{"bad-length-over-packet", 40, 12, 1, -EAGAIN},
		{"bad-length-below-header", 4, 12, 1, -EAGAIN},
		{"bad-checksum", 20, 12, 2, -EAGAIN},
		{"length-under-packet-trims", 14, 12, 3, 6},
		{"zero-checksum-accepted", 20, 12, 0, 12},
		{"good-checksum", 20, 12, 1, 12},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long e0 = snmp("Udp:", IN_ERRORS);
		int mode = cases[i].mode;
		unsigned char d[64];
		if (mode == 3) {
			// The checksum covers what the length field says.
			for (int k = 0; k < cases[i].payload; k++)
				d[8 + k] = (unsigned char)('a' + k);
			struct udphdr *uh = (struct udphdr *)d;
			uh->source = sw(1234);
			uh->dest = sw(7200);
			uh->len = sw((unsigned short)cases[i].lenfield);
			uh->check = 0;
			uh->check = udp_csum(d, cases[i].lenfield, cases[i].lenfield, IPPROTO_UDP);
			long r = sock(SOCK_RAW, IPPROTO_UDP);
			sendto_(r, d, 8 + cases[i].payload, 0, LO, 0);
			close_(r);
		} else {
			inject(IPPROTO_UDP, 1234, 7200, cases[i].lenfield, cases[i].payload, mode, 8 + cases[i].payload);
		}
		char buf[64];
		long got = recv_wait(srv, buf, sizeof(buf), 0);
		long de = snmp("Udp:", IN_ERRORS) - e0;
		vt_result(cases[i].name, got == cases[i].want && de == (cases[i].want < 0 ? 1 : 0),
			  "recv %ld (want %ld) InErrors +%ld", got, cases[i].want, de);
	}
	// The drops above were logged (net.core.warnings is on), and so is a
	// bad checksum found on the way to a port nobody holds (one for a
	// socket is found when it is read); with warnings off a short datagram
	// from another port leaves no line.
	inject(IPPROTO_UDP, 1234, 7299, 20, 12, 2, 20);
	vt_write_file("/proc/sys/net/core/warnings", "0\n");
	inject(IPPROTO_UDP, 1235, 7200, 40, 12, 1, 20);
	vt_write_file("/proc/sys/net/core/warnings", "1\n");
	vt_write_file("/proc/sys/net/core/message_burst", "10\n");
	struct { const char *name, *line; int want; } logs[] = {
		{"log-short-packet", "UDP: short packet: From 127.0.0.1:1234 40/20 to 127.0.0.1:7200", 1},
		{"log-short-below-header", "UDP: short packet: From 127.0.0.1:1234 4/20 to 127.0.0.1:7200", 1},
		{"log-bad-checksum", "UDP: bad checksum. From 127.0.0.1:1234 to 127.0.0.1:7299 ulen 20", 1},
		{"log-warnings-off", "From 127.0.0.1:1235", 0},
	};
	for (unsigned i = 0; i < sizeof(logs) / sizeof(logs[0]); i++)
		vt_result(logs[i].name, klog_has(logs[i].line) == logs[i].want, "'%s' %s", logs[i].line,
			  logs[i].want ? "missing" : "present");
	close_(srv);
}

static void proc_listing(void)
{
	long fd = sock(SOCK_DGRAM, 0);
	bind_(fd, LO, 7300);
	static char buf[16384];
	long n = vt_read_file("/proc/net/udp", buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	int lines = 0, width_ok = 1, found = 0;
	unsigned long ino = 0;
	for (char *l = buf; *l;) {
		char *e = l;
		while (*e && *e != '\n')
			e++;
		if (e - l != 127)
			width_ok = 0;
		if (memeq(l + 6, "0100007F:1C84", 13)) {
			found = 1;
			// After the addresses: state, queues, timer, retransmits, uid,
			// timeout, inode.
			sscanf(l + 6, "%*x:%*x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*d %*d %lu", &ino);
		}
		lines++;
		l = *e ? e + 1 : e;
	}
	vt_result("proc-udp-width", n > 0 && width_ok && lines >= 2, "%d lines, width ok %d", lines, width_ok);
	vt_result("proc-udp-socket", found, "no line for 127.0.0.1:7300");
	const unsigned long fd_ino = socket_inode(fd);
	vt_result("proc-udp-inode", fd_ino && ino == fd_ino, "proc %lu, fd %lu", ino, fd_ino);
	close_(fd);
	long lite = sock(SOCK_DGRAM, IPPROTO_UDPLITE);
	bind_(lite, 0, 7301);
	n = vt_read_file("/proc/net/udplite", buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	found = 0;
	for (char *p = buf; *p; p++)
		if (memeq(p, "00000000:1C85", 13))
			found = 1;
	vt_result("proc-udplite-socket", found, "no line for 0.0.0.0:7301");
	close_(lite);
	char s[512];
	n = vt_read_file("/proc/sys/net/ipv4/udp_mem", s, sizeof(s) - 1);
	vt_result("sysctl-udp-mem", n > 5, "udp_mem unreadable");
	n = vt_read_file("/proc/sys/net/ipv4/udp_rmem_min", s, sizeof(s) - 1);
	s[n > 0 ? n : 0] = 0;
	vt_result("sysctl-udp-rmem-min", n > 0 && memeq(s, "4096", 4), "udp_rmem_min '%s'", s);
}

static void disconnect_and_limits(void)
{
	// Disconnecting gives back an automatic port but keeps a bound one.
	long a = sock(SOCK_DGRAM, 0), b = sock(SOCK_DGRAM, 0);
	connect_(a, LO, 7400);
	bind_(b, LO, 7401);
	connect_(b, LO, 7400);
	int auto_port = local_port(a) != 0;
	struct sockaddr_in un = {AF_UNSPEC, 0, {0}, {0}};
	vt_expect_ret("disconnect", vt_syscall3(__NR_connect, a, (long)&un, sizeof(un)), 0);
	vt_syscall3(__NR_connect, b, (long)&un, sizeof(un));
	struct sockaddr_in peer;
	int l = sizeof(peer);
	vt_expect_ret("disconnect-no-peer", vt_syscall3(__NR_getpeername, a, (long)&peer, (long)&l), -ENOTCONN);
	vt_result("disconnect-autoport-released", auto_port && local_port(a) == 0, "port %u", local_port(a));
	vt_expect_ret("disconnect-no-destination", send_(a, "x", 1, 0), -EDESTADDRREQ);
	vt_expect_ret("disconnect-bound-port-kept", local_port(b), 7401);
	// Disconnected, it hears every peer again, not only the old one.
	long o = sock(SOCK_DGRAM, 0);
	sendto_(o, "any", 3, 0, LO, 7401);
	char got3[8];
	vt_expect_ret("disconnect-any-peer", recv_wait(b, got3, sizeof(got3), 0), 3);
	close_(o);
	close_(a);
	close_(b);

	// A small receive buffer: what does not fit is dropped and counted.
	long srv = sock(SOCK_DGRAM, 0), c = sock(SOCK_DGRAM, 0);
	setint(srv, SOL_SOCKET, SO_RCVBUF, 2048);
	bind_(srv, LO, 7402);
	long e0 = snmp("Udp:", IN_ERRORS);
	char m[200] = {0};
	for (int i = 0; i < 40; i++)
		sendto_(c, m, sizeof(m), 0, LO, 7402);
	int got = 0;
	char buf[256];
	while (recv_wait(srv, buf, sizeof(buf), 0) == (long)sizeof(m))
		got++;
	long dropped = snmp("Udp:", IN_ERRORS) - e0;
	vt_result("rcvbuf-drops-counted", got > 0 && got < 40 && dropped == 40 - got, "received %d, InErrors +%ld", got,
		  dropped);
	close_(c);
	close_(srv);
}

static void encap_and_large(void)
{
	// An encapsulation socket has no IPsec behind it: its datagrams are
	// consumed and counted as delivered, never queued.
	long srv = sock(SOCK_DGRAM, 0), c = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 7500);
	vt_expect_ret("encap-set", setint(srv, LEVEL_UDP, UDP_OPT_ENCAP, UDP_ENCAP_ESPINUDP), 0);
	long in0 = snmp("Udp:", IN_DATAGRAMS);
	sendto_(c, "esp-data", 8, 0, LO, 7500);
	char buf[16];
	for (int i = 0; i < 20; i++)
		nap();
	vt_expect_ret("encap-consumed", recv_nb(srv, buf, sizeof(buf), 0), -EAGAIN);
	vt_result("encap-counted", snmp("Udp:", IN_DATAGRAMS) == in0 + 1, "InDatagrams +%ld",
		  snmp("Udp:", IN_DATAGRAMS) - in0);
	close_(srv);

	// Larger than lo's MTU: fragmented, summed in software over every
	// fragment, reassembled and checked at the receiver.
	srv = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 7501);
	static unsigned char big[40000], back[40000];
	for (unsigned i = 0; i < sizeof(big); i++)
		big[i] = (unsigned char)(i * 31 + 7);
	long e0 = snmp("Udp:", IN_ERRORS);
	vt_expect_ret("large-sent", sendto_(c, big, sizeof(big), 0, LO, 7501), (long)sizeof(big));
	long n = recv_wait(srv, back, sizeof(back), 0);
	vt_result("large-intact", n == (long)sizeof(big) && memeq(big, back, sizeof(big)) && snmp("Udp:", IN_ERRORS) == e0,
		  "received %ld", n);
	// Corked pieces end up in one checked datagram too.
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 1);
	connect_(c, LO, 7501);
	for (int k = 0; k < 4; k++)
		send_(c, big + k * 9000, 9000, 0);
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 0);
	n = recv_wait(srv, back, sizeof(back), 0);
	vt_result("large-corked-intact", n == 36000 && memeq(big, back, 36000), "received %ld", n);
	// A send that would take the datagram past 65535 bytes is refused and
	// the datagram corked so far is dropped with it; the next one is whole.
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 1);
	send_(c, big, sizeof(big), 0);
	vt_expect_ret("corked-past-64k", send_(c, big, sizeof(big), 0), -EMSGSIZE);
	send_(c, big, 1000, 0);
	setint(c, LEVEL_UDP, UDP_OPT_CORK, 0);
	n = recv_wait(srv, back, sizeof(back), 0);
	vt_result("corked-past-64k-flushed", n == 1000 && memeq(big, back, 1000), "received %ld", n);
	close_(c);
	close_(srv);
}

// A datagram whose sum comes to zero leaves with 0xffff in its checksum
// field, since 0 would say it carries none (and UDP-Lite drops that): seen
// on the wire through a raw socket and delivered intact. Over lo a single
// UDP buffer is left to the device to sum, so the cases here are UDP-Lite,
// a UDP datagram too long for one buffer (both summed in software), and a
// corked one whose first piece was meant for the device but which grew
// past one buffer (past the MTU: the device gathers what fits).
static unsigned char zero_sum_wire[70000];
static int zero_sum_case(int proto, long len, unsigned short port, long first)
{
	static unsigned char d[40008];
	long raw = sock(SOCK_RAW, proto), srv = sock(SOCK_DGRAM, proto), c = sock(SOCK_DGRAM, proto);
	bind_(srv, LO, port);
	bind_(c, LO, (unsigned short)(port - 1));
	for (long i = 0; i < len; i++)
		d[8 + i] = (unsigned char)(i * 7 + 1);
	struct udphdr *uh = (struct udphdr *)d;
	uh->source = sw((unsigned short)(port - 1));
	uh->dest = sw(port);
	uh->len = sw((unsigned short)(8 + len));
	uh->check = 0;
	d[8 + len - 2] = d[8 + len - 1] = 0;
	// The last word makes the sum all ones: its complement, the checksum, is 0.
	unsigned short fill = udp_csum(d, (int)(8 + len), (int)(8 + len), proto);
	d[8 + len - 2] = (unsigned char)fill;
	d[8 + len - 1] = (unsigned char)(fill >> 8);
	long s;
	if (first)
		s = sendto_(c, d + 8, first, MSG_MORE, LO, port) + sendto_(c, d + 8 + first, len - first, 0, LO, port);
	else
		s = sendto_(c, d + 8, len, 0, LO, port);
	long n = 0;
	unsigned short seen = 0;
	for (int i = 0; i < 20; i++) {
		n = recv_wait(raw, zero_sum_wire, sizeof(zero_sum_wire), 0);
		if (n < 28)
			break;
		struct udphdr *w = (struct udphdr *)(zero_sum_wire + (zero_sum_wire[0] & 15) * 4);
		if (w->dest == sw(port)) {
			seen = w->check;
			break;
		}
	}
	long got = recv_wait(srv, zero_sum_wire, sizeof(zero_sum_wire), 0);
	int ok = s == len && seen == 0xffff && got == len && memeq(zero_sum_wire, d + 8, (unsigned long)len);
	if (!ok)
		vt_printf("proto %d: sent %d, checksum field %x, received %d\n", proto, (int)s, (unsigned)seen, (int)got);
	close_(raw);
	close_(c);
	close_(srv);
	return ok;
}

static void zero_sum_sent_as_ffff(void)
{
	vt_result("zero-sum-lite-as-ffff", zero_sum_case(IPPROTO_UDPLITE, 4, 7601, 0), "see above");
	vt_result("zero-sum-fragments-as-ffff", zero_sum_case(IPPROTO_UDP, 40000, 7603, 0), "see above");
	vt_result("zero-sum-corked-as-ffff", zero_sum_case(IPPROTO_UDP, 40000, 7605, 1000), "see above");
	// Corked past the device's MTU: fragments from a first piece whose
	// payload is not a multiple of 8, and from one with page fragments.
	vt_result("corked-fragments-1000", zero_sum_case(IPPROTO_UDP, 40000, 7607, 1000), "see above");
	vt_result("corked-fragments-9000", zero_sum_case(IPPROTO_UDP, 36000, 7609, 9000), "see above");
}

// An ICMP error about a datagram from 127.0.0.1:lport to 127.0.0.1:peer,
// sent to ourselves from a raw ICMP socket as a router would send it.
static void inject_icmp(int type, int code, unsigned short mtu, unsigned short lport, unsigned short peer)
{
	unsigned char m[36] = {0};
	m[0] = (unsigned char)type;
	m[1] = (unsigned char)code;
	m[6] = (unsigned char)(mtu >> 8);
	m[7] = (unsigned char)mtu;
	unsigned char *ip = m + 8;
	ip[0] = 0x45;
	ip[3] = 28;
	ip[8] = 64;
	ip[9] = IPPROTO_UDP;
	memcpy(ip + 12, &(unsigned int){LO}, 4);
	memcpy(ip + 16, &(unsigned int){LO}, 4);
	unsigned short ipsum = csum_add16(0, ip, 20);
	memcpy(ip + 10, &ipsum, 2);
	unsigned short sp = sw(lport), dp = sw(peer), ul = sw(8);
	memcpy(ip + 20, &sp, 2);
	memcpy(ip + 22, &dp, 2);
	memcpy(ip + 24, &ul, 2);
	unsigned short sum = csum_add16(0, m, sizeof(m));
	memcpy(m + 2, &sum, 2);
	long r = sock(SOCK_RAW, IPPROTO_ICMP);
	sendto_(r, m, sizeof(m), 0, LO, 0);
	close_(r);
}

static int sock_error(long fd)
{
	int e = -1, l = sizeof(e);
	getopt_(fd, SOL_SOCKET, SO_ERROR, &e, &l);
	return e;
}

// ICMP errors from the wire to a connected socket: a hard one sets the
// socket error, a soft one only with IP_RECVERR, source quench never, and
// fragmentation-needed (with the MTU the route takes from it) not under
// IP_PMTUDISC_DONT. Last in the run: those rows lower the loopback route's
// MTU.
static void icmp_error_table(void)
{
	const struct {
		const char *name;
		int type, code, recverr, pmtu;
		int want;
	} rows[] = {
		{"icmp-param-problem-eproto", 12, 0, 0, IP_PMTUDISC_WANT, 71},
		{"icmp-time-exceeded-recverr", 11, 0, 1, IP_PMTUDISC_WANT, 113},
		{"icmp-source-quench-ignored", 4, 0, 1, IP_PMTUDISC_WANT, 0},
		{"icmp-frag-needed-dont-ignored", 3, 4, 1, IP_PMTUDISC_DONT, 0},
		{"icmp-frag-needed-emsgsize", 3, 4, 0, IP_PMTUDISC_DO, EMSGSIZE},
	};
	long srv = sock(SOCK_DGRAM, 0);
	bind_(srv, LO, 0);
	unsigned short peer = local_port(srv);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long c = sock(SOCK_DGRAM, 0);
		bind_(c, LO, 0);
		connect_(c, LO, peer);
		setint(c, SOL_IP, IP_RECVERR, rows[i].recverr);
		setint(c, SOL_IP, IP_MTU_DISCOVER, rows[i].pmtu);
		// The connect cached the route that fragmentation-needed lowers.
		send_(c, "x", 1, 0);
		inject_icmp(rows[i].type, rows[i].code, 1200, local_port(c), peer);
		int e = 0;
		for (int t = 0; t < (rows[i].want ? 200 : 20) && !(e = sock_error(c)); t++)
			nap();
		vt_result(rows[i].name, e == rows[i].want, "error %d, want %d", e, rows[i].want);
		close_(c);
	}
	char buf[8];
	while (recv_nb(srv, buf, sizeof(buf), 0) > 0)
		;
	close_(srv);
}

// Peeking leaves the datagram, reports MSG_TRUNC on a short buffer and the
// whole length with MSG_TRUNC asked; the datagram counts once, when first
// seen. SIOCINQ throws away a head datagram with a bad checksum and gives
// the next one's length.
static void peek_and_inq(void)
{
	long s = sock(SOCK_DGRAM, 0);
	bind_(s, LO, 0);
	unsigned short port = local_port(s);
	long c = sock(SOCK_DGRAM, 0);
	long in0 = snmp("Udp:", IN_DATAGRAMS);
	sendto_(c, "hello", 5, 0, LO, port);
	char b[16] = {0};
	struct iovec_ { void *b; unsigned long l; } iov = {b, 2};
	struct msghdr_abi m = {0, 0, &iov, 1, 0, 0, 0};
	long n = recvmsg_wait(s, &m, MSG_PEEK);
	vt_result("peek-short-truncated", n == 2 && (m.msg_flags & MSG_TRUNC) && memeq(b, "he", 2), "result %ld flags %#x", n,
		  m.msg_flags);
	m.msg_flags = 0;
	n = vt_syscall3(__NR_recvmsg, s, (long)&m, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
	vt_result("peek-trunc-full-length", n == 5, "result %ld", n);
	iov.l = sizeof(b);
	n = recv_nb(s, b, sizeof(b), 0);
	vt_result("peek-then-read", n == 5 && memeq(b, "hello", 5), "result %ld", n);
	vt_result("peek-counted-once", snmp("Udp:", IN_DATAGRAMS) - in0 == 1, "InDatagrams moved %ld",
		  snmp("Udp:", IN_DATAGRAMS) - in0);

	long err0 = snmp("Udp:", IN_ERRORS);
	inject(IPPROTO_UDP, 4444, port, 12, 4, 2, 12);
	sendto_(c, "good!!!", 7, 0, LO, port);
	int inq = -1;
	for (int t = 0; t < 200 && inq <= 0; t++, nap())
		vt_syscall3(__NR_ioctl, s, SOCKREQ_INQ, (long)&inq);
	vt_result("inq-skips-bad-head", inq == 7, "SIOCINQ %d", inq);
	vt_result("inq-bad-head-counted", snmp("Udp:", IN_ERRORS) - err0 == 1, "InErrors moved %ld",
		  snmp("Udp:", IN_ERRORS) - err0);
	close_(c);
	close_(s);
}

// A broadcast reaches every socket of the port; with none there, no
// port-unreachable is counted.
static void broadcast(void)
{
	// The limited broadcast, routed out of loopback by the sender's address.
	const unsigned int bcast = 0xffffffffu;
	long r[3];
	for (int i = 0; i < 3; i++) {
		r[i] = sock(SOCK_DGRAM, 0);
		setint(r[i], SOL_SOCKET, SO_REUSEADDR, 1);
		bind_(r[i], 0, 5077);
	}
	long c = sock(SOCK_DGRAM, 0);
	bind_(c, LO, 0);
	setint(c, SOL_SOCKET, SO_BROADCAST, 1);
	long sent = sendto_(c, "all", 3, 0, bcast, 5077);
	int got = 0;
	char b[8];
	for (int i = 0; i < 3; i++)
		got += recv_wait(r[i], b, sizeof(b), 0) == 3;
	vt_result("broadcast-three-copies", sent == 3 && got == 3, "sent %ld, copies %d", sent, got);
	for (int i = 0; i < 3; i++)
		close_(r[i]);
	long np0 = snmp("Udp:", NO_PORTS);
	sendto_(c, "none", 4, 0, bcast, 5077);
	for (int i = 0; i < 20; i++)
		nap();
	vt_result("broadcast-unheard-no-noports", snmp("Udp:", NO_PORTS) == np0, "NoPorts moved");
	close_(c);
}

static int refused(const char *addr, const char *port)
{
	unsigned int a = 0, part = 0, shift = 0;
	for (const char *p = addr;; p++) {
		if (*p == '.' || !*p) {
			a |= part << shift;
			shift += 8;
			part = 0;
			if (!*p)
				break;
		} else {
			part = part * 10 + (unsigned)(*p - '0');
		}
	}
	unsigned short pt = 0;
	for (const char *p = port; *p; p++)
		pt = (unsigned short)(pt * 10 + (*p - '0'));
	long c = sock(SOCK_DGRAM, 0);
	connect_(c, a, pt);
	long r = -EAGAIN;
	char buf[8];
	for (int i = 0; i < 400 && r == -EAGAIN; i++) {
		if (i % 50 == 0)
			send_(c, "x", 1, 0);
		nap();
		r = recv_nb(c, buf, sizeof(buf), 0);
	}
	vt_printf("udp: refused %s\n", r == -ECONNREFUSED ? "ok" : "FAILED");
	return r == -ECONNREFUSED ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc == 4 && argv[1][0] == 'r')
		return refused(argv[2], argv[3]);
	creation();
	ports();
	echo_and_clients();
	corking();
	errors();
	control_messages();
	options();
	stream_ip_options();
	udplite();
	bad_input();
	proc_listing();
	disconnect_and_limits();
	encap_and_large();
	zero_sum_sent_as_ffff();
	peek_and_inq();
	broadcast();
	icmp_error_table();
	vt_end();
	return 0;
}
