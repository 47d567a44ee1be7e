// AF_INET creation and listen, raw IPv4 sockets and the receive road
// from user space: who may open them, what they receive, their ICMP
// filter and options, their sends and binds, malformed headers injected
// through a packet socket, a reset's echoed options, DF
// and identifications by path-MTU mode, an overlapping-fragment storm;
// with "flood <address>" the rate of ICMP errors a flood draws, with
// "ttl1 <address> <type>" the errors an ICMP message with TTL 1 draws.
// Numbers and layouts come from the kernel's headers.
#include "vorix/if_packet_abi.h"
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/errqueue_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/tcp_abi.h"
#include "vt.h"
#include <stdio.h>
#include <string.h>

#define EPERM 1
#define EAGAIN 11
#define EINVAL 22
#define EMSGSIZE 90
#define EADDRINUSE 98
#define ENOBUFS 105
#define EOPNOTSUPP 95
#define EAFNOSUPPORT 97
#define EADDRNOTAVAIL 99
#define EDESTADDRREQ 89
#define ESOCKTNOSUPPORT 94
#define SOL_TCP 6
#define ECONNREFUSED 111
#define EPROTONOSUPPORT 93
#define MSG_DONTWAIT_ 0x40
#define EPIPE 32
#define EACCES 13
#define ENOTCONN 107
#define EISCONN 106

static unsigned short sw(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
static unsigned int sl(unsigned int v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

static unsigned short csum(const void *p, int len)
{
	const unsigned char *b = p;
	unsigned long s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned long)(b[i] | b[i + 1] << 8);
	if (len & 1)
		s += b[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

static long sock(int type, int proto) { return vt_syscall3(__NR_socket, AF_INET, type, proto); }
static long setopt(long fd, int level, int opt, const void *v, int l)
{
	return vt_syscall6(__NR_setsockopt, fd, level, opt, (long)v, l, 0);
}
static long getopt_(long fd, int level, int opt, void *v, int *l)
{
	return vt_syscall6(__NR_getsockopt, fd, level, opt, (long)v, (long)l, 0);
}
static long sendto_(long fd, const void *b, long n, unsigned int addr)
{
	struct sockaddr_in to = {AF_INET, 0, {addr}, {0}};
	return vt_syscall6(__NR_sendto, fd, (long)b, n, 0, (long)&to, sizeof(to));
}
static long recv_nb(long fd, void *b, long n) { return vt_syscall6(__NR_recvfrom, fd, (long)b, n, MSG_DONTWAIT_, 0, 0); }

// Polls for a datagram for a while (by count, not time).
static long recv_wait(long fd, void *b, long n)
{
	long r = -EAGAIN;
	for (int i = 0; i < 200 && r == -EAGAIN; i++) {
		r = recv_nb(fd, b, n);
		if (r == -EAGAIN) {
			struct { long s, ns; } ts = {0, 5000000};
			vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		}
	}
	return r;
}

static long echo(long fd, unsigned int dst, unsigned short id, unsigned short seq)
{
	unsigned char m[16] = {ICMP_ECHO, 0, 0, 0, (unsigned char)(id >> 8), (unsigned char)id,
			       (unsigned char)(seq >> 8), (unsigned char)seq, 'v', 'o', 'r', 'i', 'x', '!', '!', '!'};
	unsigned short c = csum(m, sizeof(m));
	m[2] = (unsigned char)c;
	m[3] = (unsigned char)(c >> 8);
	return sendto_(fd, m, sizeof(m), dst);
}

// One counter of /proc/net/snmp or netstat: the index-th value of the
// line pair starting with prefix.
static long snmp(const char *prefix, int index)
{
	static char buf[8192];
	long n = vt_read_file(prefix[2] == 'E' ? "/proc/net/netstat" : "/proc/net/snmp", buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	int seen = 0;
	for (char *l = buf; *l;) {
		char *e = l;
		while (*e && *e != '\n')
			e++;
		int match = 1;
		for (int i = 0; prefix[i]; i++)
			if (l[i] != prefix[i])
				match = 0;
		if (match && ++seen == 2) {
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

// The FRAG line of /proc/net/sockstat: its memory figure.
static long frag_memory(void)
{
	char buf[1024];
	long n = vt_read_file("/proc/net/sockstat", buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	for (char *p = buf; *p; p++) {
		if (p[0] == 'F' && p[1] == 'R' && p[2] == 'A' && p[3] == 'G') {
			while (*p && !(p[0] == 'y' && p[1] == ' '))
				p++;
			long v = 0;
			for (p += 2; *p >= '0' && *p <= '9'; p++)
				v = v * 10 + (*p - '0');
			return v;
		}
	}
	return -1;
}

#define LO 0x0100007fu // 127.0.0.1 in network order
#define IP_IN_HDR_ERRORS 3
#define IP_IN_DELIVERS 9
#define IP_REASM_FAILS 15
#define IPEXT_IN_TRUNCATED 1

static void build_ip(unsigned char *p, int tot, int ihl, int version, unsigned short frag, int proto, unsigned short id)
{
	struct iphdr *h = (struct iphdr *)p;
	h->version = (unsigned char)version;
	h->ihl = (unsigned char)ihl;
	h->tos = 0;
	h->tot_len = sw((unsigned short)tot);
	h->id = sw(id);
	h->frag_off = sw(frag);
	h->ttl = 64;
	h->protocol = (unsigned char)proto;
	h->check = 0;
	h->saddr = LO;
	h->daddr = LO;
	h->check = csum(p, ihl * 4 < tot ? ihl * 4 : 20);
}

static void unprivileged(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("unpriv.setuid", vt_syscall1(__NR_setuid, 1000), 0);
		vt_expect_ret("unpriv.raw-icmp", sock(SOCK_RAW, IPPROTO_ICMP), -EPERM);
		vt_expect_ret("unpriv.raw-raw", sock(SOCK_RAW, IPPROTO_RAW), -EPERM);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("raw.unprivileged-refused", status == 0);
}

static void creation_and_options(void)
{
	vt_expect_ret("raw.wildcard-refused", sock(SOCK_RAW, 0), -EPROTONOSUPPORT);
	long r = sock(SOCK_RAW, IPPROTO_RAW);
	int v = 0, l = sizeof(v);
	VT_CHECK("raw.proto255-hdrincl", r >= 0 && getopt_(r, SOL_IP, IP_HDRINCL, &v, &l) == 0 && v == 1);
	long u = sock(SOCK_RAW, 17);
	int f = 1;
	vt_expect_ret("raw.filter-not-icmp", setopt(u, SOL_RAW, ICMP_FILTER, &f, 4), -EOPNOTSUPP);
	long s = sock(SOCK_RAW, IPPROTO_ICMP);
	unsigned int got[2] = {0, 0};
	l = 8;
	f = 0x5;
	setopt(s, SOL_RAW, ICMP_FILTER, &f, 4);
	VT_CHECK("raw.filter-get-4-bytes", getopt_(s, SOL_RAW, ICMP_FILTER, got, &l) == 0 && l == 4 && got[0] == 5);
	struct {
		const char *name;
		int value, want;
	} ttl[] = {{"ip.ttl-0", 0, 0}, {"ip.ttl-256", 256, -EINVAL}, {"ip.ttl-minus-2", -2, -EINVAL}, {"ip.ttl-minus-1", -1, 0}};
	for (unsigned i = 0; i < sizeof(ttl) / sizeof(ttl[0]); i++)
		vt_expect_ret(ttl[i].name, setopt(s, SOL_IP, IP_TTL, &ttl[i].value, 4), ttl[i].want);
	l = 4;
	VT_CHECK("ip.ttl-default-64", getopt_(s, SOL_IP, IP_TTL, &v, &l) == 0 && v == 64);
	unsigned char c = 0;
	l = 1;
	int five = 5;
	setopt(s, SOL_IP, IP_MULTICAST_TTL, &five, 1);
	VT_CHECK("ip.mcast-ttl-one-byte", getopt_(s, SOL_IP, IP_MULTICAST_TTL, &c, &l) == 0 && l == 1 && c == 5);
	int on = 1, off = 0;
	vt_expect_ret("ip.router-alert-off-unset", setopt(s, SOL_IP, IP_ROUTER_ALERT, &off, 4), -ENOBUFS);
	vt_expect_ret("ip.router-alert-on", setopt(s, SOL_IP, IP_ROUTER_ALERT, &on, 4), 0);
	vt_expect_ret("ip.router-alert-twice", setopt(s, SOL_IP, IP_ROUTER_ALERT, &on, 4), -EADDRINUSE);
	vt_expect_ret("ip.router-alert-raw255", setopt(r, SOL_IP, IP_ROUTER_ALERT, &on, 4), -EINVAL);
	vt_expect_ret("ip.mtu-discover-4", setopt(s, SOL_IP, IP_MTU_DISCOVER, &(int){4}, 4), -EINVAL);
	// Nothing sent and nothing in flight: the output queue of an idle sock is empty.
	long d = sock(SOCK_DGRAM, 0);
	int outq_raw = -1, outq_udp = -1;
	VT_CHECK("raw.outq-idle-zero", vt_syscall3(__NR_ioctl, s, 0x5411, (long)&outq_raw) == 0 && outq_raw == 0);
	VT_CHECK("udp.outq-idle-zero", vt_syscall3(__NR_ioctl, d, 0x5411, (long)&outq_udp) == 0 && outq_udp == 0);
	vt_syscall1(__NR_close, d);
	// A raw sock that carries TCP has no TCP state: keepalive is only its
	// flag, and no keepalive timer is armed on it.
	long t = sock(SOCK_RAW, IPPROTO_TCP);
	struct sockaddr_in lo = {AF_INET, 0, {LO}, {0}};
	vt_syscall3(__NR_connect, t, (long)&lo, sizeof(lo));
	v = 1;
	vt_expect_ret("raw.tcp-keepalive-set", setopt(t, SOL_SOCKET, SO_KEEPALIVE, &v, 4), 0);
	l = 4;
	VT_CHECK("raw.tcp-keepalive-get", getopt_(t, SOL_SOCKET, SO_KEEPALIVE, &v, &l) == 0 && v == 1);
	v = 0;
	vt_expect_ret("raw.tcp-keepalive-off", setopt(t, SOL_SOCKET, SO_KEEPALIVE, &v, 4), 0);
	v = 1;
	setopt(t, SOL_SOCKET, SO_KEEPALIVE, &v, 4);
	vt_syscall1(__NR_close, t);
	vt_syscall1(__NR_close, s);
	vt_syscall1(__NR_close, u);
	vt_syscall1(__NR_close, r);
}

static void receive_and_filter(void)
{
	long a = sock(SOCK_RAW, IPPROTO_ICMP), b = sock(SOCK_RAW, IPPROTO_ICMP);
	unsigned int filter = 1u << ICMP_ECHOREPLY;
	setopt(b, SOL_RAW, ICMP_FILTER, &filter, 4);
	long delivers = snmp("Ip:", IP_IN_DELIVERS);
	VT_CHECK("raw.send-echo", echo(a, LO, 0x4242, 1) == 16);
	unsigned char buf[256];
	long n;
	int saw_reply = 0;
	// The socket sees its own request too; look for the reply.
	for (int i = 0; i < 3 && !saw_reply; i++) {
		n = recv_wait(a, buf, sizeof(buf));
		if (n >= 28 && (buf[0] >> 4) == 4 && buf[20] == ICMP_ECHOREPLY && buf[24] == 0x42 && buf[25] == 0x42)
			saw_reply = n == 36 && buf[28] == 'v' && buf[35] == '!';
	}
	VT_CHECK("raw.reply-with-ip-header", saw_reply);
	// The filtering socket got the request, but not the reply.
	n = recv_wait(b, buf, sizeof(buf));
	VT_CHECK("raw.filtered-sees-request", n == 36 && buf[20] == ICMP_ECHO);
	vt_expect_ret("raw.filtered-drops-reply", recv_nb(b, buf, sizeof(buf)), -EAGAIN);
	VT_CHECK("snmp.in-delivers-moved", snmp("Ip:", IP_IN_DELIVERS) >= delivers + 2);
	vt_syscall1(__NR_close, a);
	vt_syscall1(__NR_close, b);
}

// Whether a line of text starts with want.
static int has_line(const char *text, const char *want)
{
	for (const char *l = text; *l;) {
		int i = 0;
		while (want[i] && l[i] == want[i])
			i++;
		if (!want[i])
			return 1;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return 0;
}

// The "raw" listing numbers each line by its list, that is the protocol.
static void listing(void)
{
	long icmp = sock(SOCK_RAW, IPPROTO_ICMP), udp = sock(SOCK_RAW, 17);
	static char buf[8192];
	long n = vt_read_file("/proc/net/raw", buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	VT_CHECK("raw.listing-header", has_line(buf, "  sl  local_address rem_address   st tx_queue rx_queue tr "
						    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"));
	VT_CHECK("raw.listing-icmp-list-1", has_line(buf, "   1: 00000000:0001 00000000:0000 07 "));
	VT_CHECK("raw.listing-udp-list-17", has_line(buf, "  17: 00000000:0011 00000000:0000 07 "));
	vt_syscall1(__NR_close, icmp);
	vt_syscall1(__NR_close, udp);
}

// A bound or connected raw socket sees only its address and peer; an ICMP
// error about a datagram it sent reaches it only with IP_RECVERR.
static void match_and_errors(void)
{
	long bound = sock(SOCK_RAW, IPPROTO_ICMP), peer = sock(SOCK_RAW, IPPROTO_ICMP);
	long local = sock(SOCK_RAW, IPPROTO_ICMP), any = sock(SOCK_RAW, IPPROTO_ICMP);
	struct sockaddr_in other = {AF_INET, 0, {0x0200007fu}, {0}}, self = {AF_INET, 0, {LO}, {0}};
	struct sockaddr_in far = {AF_INET, 0, {0x0300007fu}, {0}};
	VT_CHECK("raw.bind-other-loopback", vt_syscall3(__NR_bind, bound, (long)&other, sizeof(other)) == 0);
	VT_CHECK("raw.bind-self", vt_syscall3(__NR_bind, local, (long)&self, sizeof(self)) == 0);
	// Bound to the destination first, so only the peer can keep it out.
	VT_CHECK("raw.connect-far", vt_syscall3(__NR_bind, peer, (long)&self, sizeof(self)) == 0 &&
					    vt_syscall3(__NR_connect, peer, (long)&far, sizeof(far)) == 0);
	VT_CHECK("raw.connect-self", vt_syscall3(__NR_connect, local, (long)&self, sizeof(self)) == 0);
	VT_CHECK("raw.match-send", echo(any, LO, 0x4343, 1) == 16);
	unsigned char buf[256];
	VT_CHECK("raw.bound-to-destination-receives", recv_wait(local, buf, sizeof(buf)) == 36);
	vt_expect_ret("raw.bound-elsewhere-ignores", recv_nb(bound, buf, sizeof(buf)), -EAGAIN);
	vt_expect_ret("raw.connected-elsewhere-ignores", recv_nb(peer, buf, sizeof(buf)), -EAGAIN);
	vt_syscall1(__NR_close, bound);
	vt_syscall1(__NR_close, peer);
	vt_syscall1(__NR_close, local);
	vt_syscall1(__NR_close, any);

	// A UDP datagram to a port nobody listens on draws port unreachable.
	long quiet = sock(SOCK_RAW, IPPROTO_UDP), loud = sock(SOCK_RAW, IPPROTO_UDP);
	int on = 1, err = -1, l = 4;
	setopt(loud, SOL_IP, IP_RECVERR, &on, 4);
	unsigned char udp[12] = {0x30, 0x39, 0x00, 0x09, 0x00, 12, 0, 0, 'v', 'o', 'r', 'x'};
	VT_CHECK("raw.udp-send", sendto_(loud, udp, sizeof(udp), LO) == 12);
	for (int i = 0; i < 200 && err <= 0; i++) {
		l = 4;
		getopt_(loud, SOL_SOCKET, SO_ERROR, &err, &l);
		if (err <= 0) {
			struct { long s, ns; } ts = {0, 5000000};
			vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		}
	}
	VT_CHECK("raw.recverr-connrefused", err == ECONNREFUSED);
	// The queued error carries what was sent after the IP header.
	unsigned char back[64] = {0};
	struct { void *base; unsigned long len; } iov = {back, sizeof(back)};
	struct msghdr_abi m = {0, 0, &iov, 1, 0, 0, 0};
	long got = vt_syscall3(__NR_recvmsg, loud, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT_);
	VT_CHECK("raw.recverr-queued", got >= 8 && back[0] == 0x30 && back[1] == 0x39 && back[3] == 0x09);
	l = 4;
	err = -1;
	VT_CHECK("raw.no-recverr-no-error", getopt_(quiet, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0);
	vt_syscall1(__NR_close, quiet);
	vt_syscall1(__NR_close, loud);

	// A socket that writes its own headers gets the quoted datagram from
	// its IP header on.
	long own = sock(SOCK_RAW, IPPROTO_UDP);
	setopt(own, SOL_IP, IP_HDRINCL, &on, 4);
	setopt(own, SOL_IP, IP_RECVERR, &on, 4);
	unsigned char pkt[32];
	build_ip(pkt, sizeof(pkt), 5, 4, 0, IPPROTO_UDP, 0x99);
	__builtin_memcpy(pkt + 20, udp, sizeof(udp));
	long sent = sendto_(own, pkt, sizeof(pkt), LO);
	got = -1;
	for (int i = 0; i < 200 && got < 0; i++) {
		iov.len = sizeof(back);
		struct msghdr_abi m2 = {0, 0, &iov, 1, 0, 0, 0};
		got = vt_syscall3(__NR_recvmsg, own, (long)&m2, MSG_ERRQUEUE | MSG_DONTWAIT_);
		if (got < 0) {
			struct { long s, ns; } ts = {0, 5000000};
			vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		}
	}
	vt_result("raw.hdrincl-error-quotes-header", sent == (long)sizeof(pkt) && got >= 28 && back[0] == 0x45 &&
							 back[9] == IPPROTO_UDP && back[20] == 0x30 && back[23] == 0x09,
		  "sent %ld, queued %ld, first byte %#x", sent, got, back[0]);
	vt_syscall1(__NR_close, own);
}

// A raw socket whose queue is full drops and counts what it cannot take,
// in its line of the "raw" listing.
static void queue_drops(void)
{
	long s = sock(SOCK_RAW, 252), in = sock(SOCK_RAW, 252);
	int small = 4096;
	setopt(in, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	static unsigned char d[1000];
	int sent = 0;
	for (int i = 0; i < 40; i++)
		sent += sendto_(s, d, sizeof(d), LO) == (long)sizeof(d);
	struct { long s, ns; } ts = {0, 50000000};
	vt_syscall2(__NR_nanosleep, (long)&ts, 0);
	unsigned char buf[1100];
	int queued = 0;
	while (recv_nb(in, buf, sizeof(buf)) > 0)
		queued++;
	static char text[8192];
	long n = vt_read_file("/proc/net/raw", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	// Both sockets have a line of list 252; the sender drops nothing.
	long drops = 0;
	for (char *l = text; *l;) {
		char *e = l;
		while (*e && *e != '\n')
			e++;
		if (e - l > 6 && __builtin_memcmp(l, " 252: ", 6) == 0) {
			char *p = e;
			while (p > l && p[-1] >= '0' && p[-1] <= '9')
				p--;
			long v = 0;
			for (; p < e; p++)
				v = v * 10 + (*p - '0');
			drops += v;
		}
		l = *e ? e + 1 : e;
	}
	vt_result("raw.full-queue-drops-counted", sent == 40 && queued > 0 && queued < 40 && drops == 40 - queued,
		  "sent %d, queued %d, drops %ld", sent, queued, drops);
	vt_syscall1(__NR_close, s);
	vt_syscall1(__NR_close, in);
}

static int lo_index(long fd)
{
	struct {
		char name[16];
		int ifindex;
		char pad[20];
	} r = {"lo", 0, {0}};
	return vt_syscall3(__NR_ioctl, fd, 0x8933, (long)&r) == 0 ? r.ifindex : -1;
}

static void malformed_headers(void)
{
	long p = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int ifindex = lo_index(p);
	struct sockaddr_ll to = {AF_PACKET, sw(0x0800), ifindex, 0, 0, 0, {0}};
	struct {
		const char *name;
		int frame, tot, ihl, version, bad_csum;
		int counter;
		const char *file;
	} cases[] = {
		{"bad.version-6", 60, 46, 5, 6, 0, IP_IN_HDR_ERRORS, "Ip:"},
		{"bad.ihl-4", 60, 46, 4, 4, 0, IP_IN_HDR_ERRORS, "Ip:"},
		{"bad.checksum", 60, 46, 5, 4, 1, IP_IN_HDR_ERRORS, "Ip:"},
		{"bad.total-below-header", 60, 12, 5, 4, 0, IP_IN_HDR_ERRORS, "Ip:"},
		{"bad.options-past-frame", 40, 26, 15, 4, 0, IP_IN_HDR_ERRORS, "Ip:"},
		{"bad.truncated", 60, 200, 5, 4, 0, IPEXT_IN_TRUNCATED, "IpExt:"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned char f[128] = {0};
		f[12] = 0x08;
		build_ip(f + 14, cases[i].tot, cases[i].ihl, cases[i].version, 0, 200, 1);
		if (cases[i].bad_csum)
			f[14 + 10] ^= 1;
		long before = snmp(cases[i].file, cases[i].counter);
		long sent = vt_syscall6(__NR_sendto, p, (long)f, cases[i].frame, 0, (long)&to, sizeof(to));
		long after = before;
		for (int k = 0; k < 100 && after == before; k++)
			after = snmp(cases[i].file, cases[i].counter);
		VT_CHECK(cases[i].name, sent == cases[i].frame && after == before + 1);
	}
	vt_syscall1(__NR_close, p);
}

// A datagram over lo's MTU leaves as fragments: an option without the
// copied bit (record route) rides in the first only, the others carry
// no-ops in its place. Rows: one send, and a corked send in two pieces.
static void fragment_options(void)
{
	static unsigned char data[50000];
	const struct {
		const char *name;
		long first;
	} rows[] = {{"fragopt.one-send", sizeof(data)}, {"fragopt.corked", 1000}};
	for (unsigned k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
		long p = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, sw(0x0800));
		struct sockaddr_ll at = {AF_PACKET, sw(0x0800), lo_index(p), 0, 0, 0, {0}};
		vt_syscall3(__NR_bind, p, (long)&at, sizeof(at));
		int big = 1 << 20;
		setopt(p, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
		long u = sock(SOCK_DGRAM, 0);
		int tos = 0x28;
		unsigned char rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
		setopt(u, SOL_IP, IP_TOS, &tos, sizeof(tos));
		setopt(u, SOL_IP, IP_OPTIONS, rr, sizeof(rr));
		struct sockaddr_in to = {AF_INET, sw(7450), {LO}, {0}};
		long sent = vt_syscall6(__NR_sendto, u, (long)data, rows[k].first, rows[k].first < (long)sizeof(data) ? MSG_MORE : 0,
					(long)&to, sizeof(to));
		if (rows[k].first < (long)sizeof(data))
			sent += vt_syscall6(__NR_sendto, u, (long)data + rows[k].first, (long)sizeof(data) - rows[k].first, 0,
					    (long)&to, sizeof(to));
		int firsts = 0, later = 0, bad = 0;
		static unsigned char buf[70000];
		long n;
		while ((n = recv_nb(p, buf, sizeof(buf))) > 0) {
			if (n < 28 || buf[1] != tos || buf[9] != IPPROTO_UDP)
				continue;
			int off = ((buf[6] << 8) | buf[7]) & 0x1fff;
			if ((buf[0] & 15) != 7)
				bad++;
			else if (off == 0)
				firsts++, bad += buf[20] != 7;
			else {
				later++;
				for (int i = 20; i < 27; i++)
					bad += buf[i] != 1;
			}
		}
		vt_result(rows[k].name, sent == (long)sizeof(data) && firsts > 0 && later > 0 && bad == 0,
			  "sent %ld, first fragments %d, later %d, wrong %d", sent, firsts, later, bad);
		vt_syscall1(__NR_close, u);
		vt_syscall1(__NR_close, p);
	}
}

static void fragment_storm(void)
{
	long r = sock(SOCK_RAW, IPPROTO_RAW);
	unsigned char pkt[20 + 512];
	for (int i = 0; i < 512; i++)
		pkt[20 + i] = (unsigned char)i;
	long peak = 0;
	int sent = 0;
	for (int n = 0; n < 3000; n++) {
		// Overlapping pieces of many datagrams that never complete.
		unsigned short id = (unsigned short)(n % 600);
		unsigned short off = (unsigned short)((n * 13) % 64);
		build_ip(pkt, sizeof(pkt), 5, 4, (unsigned short)(0x2000 | off), 200, id);
		if (sendto_(r, pkt, sizeof(pkt), LO) == (long)sizeof(pkt))
			sent++;
		if (n % 100 == 0) {
			long m = frag_memory();
			if (m > peak)
				peak = m;
		}
	}
	VT_CHECK("storm.sent", sent == 3000);
	VT_CHECK("storm.memory-bounded", peak > 0 && peak <= 262144 + 65536);
	VT_CHECK("storm.evictions-counted", snmp("Ip:", IP_REASM_FAILS) > 0);
	vt_syscall1(__NR_close, r);
}

// Sends a burst of datagrams of an unknown protocol and counts the
// protocol-unreachable errors that come back.
static int flood(unsigned int dst)
{
	long r = sock(SOCK_RAW, 200);
	long icmp = sock(SOCK_RAW, IPPROTO_ICMP);
	unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (int i = 0; i < 20; i++)
		sendto_(r, data, sizeof(data), dst);
	int errors = 0;
	unsigned char buf[256];
	long n;
	while ((n = recv_wait(icmp, buf, sizeof(buf))) > 0) {
		int hl = (buf[0] & 15) * 4;
		if (n > hl && buf[hl] == ICMP_DEST_UNREACH && buf[hl + 1] == 2)
			errors++;
	}
	vt_printf("ipv4: flood drew %d errors\n", errors);
	return 0;
}

// Sends one ICMP message of the given type with TTL 1 towards dst (through
// a router) and counts the time-exceeded errors that come back.
static int ttl1(unsigned int dst, int type)
{
	long s = sock(SOCK_RAW, IPPROTO_ICMP);
	int one = 1;
	setopt(s, SOL_IP, IP_TTL, &one, 4);
	unsigned char m[36] = {(unsigned char)type, 0, 0, 0, 0, 0, 0, 1};
	// An error quotes a header: give it one, so that it looks genuine.
	build_ip(m + 8, 28, 5, 4, 0, 17, 9);
	unsigned short c = csum(m, sizeof(m));
	m[2] = (unsigned char)c;
	m[3] = (unsigned char)(c >> 8);
	sendto_(s, m, sizeof(m), dst);
	int exceeded = 0;
	unsigned char buf[256];
	long n;
	while ((n = recv_wait(s, buf, sizeof(buf))) > 0) {
		int hl = (buf[0] & 15) * 4;
		if (n > hl && buf[hl] == ICMP_TIME_EXCEEDED)
			exceeded++;
	}
	vt_printf("ipv4: ttl1 type %d drew %d time-exceeded\n", type, exceeded);
	return 0;
}

static unsigned int parse_addr(const char *s)
{
	unsigned int a = 0, part = 0;
	int shift = 0;
	for (;; s++) {
		if (*s == '.' || !*s) {
			a |= part << shift;
			shift += 8;
			part = 0;
			if (!*s)
				break;
		} else {
			part = part * 10 + (unsigned)(*s - '0');
		}
	}
	return a;
}

// How often text occurs in the kernel log.
static int klog_count(const char *text)
{
	static char log[1 << 17];
	long n = vt_syscall3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	int count = 0;
	for (char *p = log; *p; p++) {
		int i = 0;
		while (text[i] && p[i] == text[i])
			i++;
		count += !text[i];
	}
	return count;
}

// The family's protocol switch and the shared listen: a stream socket
// takes TCP only, a second listen changes only the backlog, and a
// connected stream socket cannot listen.
static void inet_family(void)
{
	struct {
		const char *name;
		int type, proto;
		long want;
	} rows[] = {
		{"inet.stream-default", SOCK_STREAM, 0, 0},
		{"inet.stream-udp-refused", SOCK_STREAM, IPPROTO_UDP, -EPROTONOSUPPORT},
		{"inet.dgram-icmp-refused", SOCK_DGRAM, IPPROTO_ICMP, -EPROTONOSUPPORT},
		{"inet.seqpacket-refused", 5, 0, -ESOCKTNOSUPPORT},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long fd = sock(rows[i].type, rows[i].proto);
		vt_expect_ret(rows[i].name, fd < 0 ? fd : 0, rows[i].want);
		if (fd >= 0) {
			int v = -1, l = sizeof(v);
			getopt_(fd, SOL_SOCKET, SO_PROTOCOL, &v, &l);
			vt_result("inet.stream-adopts-tcp", v == IPPROTO_TCP, "SO_PROTOCOL %d", v);
			vt_syscall1(__NR_close, fd);
		}
	}
	long l = sock(SOCK_STREAM, 0), c = sock(SOCK_STREAM, 0);
	int one = 1;
	setopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in at = {AF_INET, sw(7460), {LO}, {0}};
	long r = vt_syscall3(__NR_bind, l, (long)&at, sizeof(at));
	if (!r)
		r = vt_syscall2(__NR_listen, l, 7);
	if (!r)
		r = vt_syscall2(__NR_listen, l, 3);
	struct tcp_info ti = {0};
	int len = sizeof(ti);
	getopt_(l, SOL_TCP, TCP_INFO, &ti, &len);
	vt_result("inet.relisten-changes-backlog", r == 0 && ti.tcpi_state == 10 && ti.tcpi_sacked == 3,
		  "listen %ld, state %d, backlog %u", r, ti.tcpi_state, ti.tcpi_sacked);
	r = vt_syscall3(__NR_connect, c, (long)&at, sizeof(at));
	vt_expect_ret("inet.connected-cannot-listen", r ? r : vt_syscall2(__NR_listen, c, 4), -EINVAL);
	vt_syscall1(__NR_close, c);
	vt_syscall1(__NR_close, l);
	long d = sock(SOCK_DGRAM, 0);
	vt_expect_ret("inet.dgram-cannot-listen", vt_syscall2(__NR_listen, d, 4), -EOPNOTSUPP);
	vt_syscall1(__NR_close, d);

	// A new socket's IP defaults; path-MTU discovery follows ip_no_pmtu_disc.
	struct {
		const char *name;
		int opt, want;
		const char *no_pmtu_disc;
	} defaults[] = {
		{"inet.default-pmtu-want", IP_MTU_DISCOVER, IP_PMTUDISC_WANT, "0\n"},
		{"inet.default-pmtu-dont-by-sysctl", IP_MTU_DISCOVER, IP_PMTUDISC_DONT, "1\n"},
		{"inet.default-mcast-ttl-1", IP_MULTICAST_TTL, 1, "0\n"},
		{"inet.default-mcast-loop-on", IP_MULTICAST_LOOP, 1, "0\n"},
		{"inet.default-mcast-all-on", IP_MULTICAST_ALL, 1, "0\n"},
		{"inet.default-mcast-if-any", IP_MULTICAST_IF, 0, "0\n"},
	};
	for (unsigned i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		vt_write_file("/proc/sys/net/ipv4/ip_no_pmtu_disc", defaults[i].no_pmtu_disc);
		long fd = sock(SOCK_DGRAM, 0);
		int v = -1, vl = sizeof(v);
		long rc = getopt_(fd, SOL_IP, defaults[i].opt, &v, &vl);
		vt_result(defaults[i].name, rc == 0 && v == defaults[i].want, "getsockopt %ld, value %d", rc, v);
		vt_syscall1(__NR_close, fd);
	}
	vt_write_file("/proc/sys/net/ipv4/ip_no_pmtu_disc", "0\n");

	// In a namespace of its own a socket needs a protocol handler that
	// serves namespaces, or none at all (raw sockets of other protocols).
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("inet.netns-unshare", vt_syscall1(__NR_unshare, 0x40000000 /* new network namespace */), 0);
		struct {
			const char *name;
			int type, proto;
		} own[] = {
			{"inet.netns-tcp", SOCK_STREAM, 0},	     {"inet.netns-udp", SOCK_DGRAM, 0},
			{"inet.netns-udplite", SOCK_DGRAM, IPPROTO_UDPLITE}, {"inet.netns-raw-icmp", SOCK_RAW, IPPROTO_ICMP},
			{"inet.netns-raw-igmp", SOCK_RAW, 2},	     {"inet.netns-raw-unhandled", SOCK_RAW, 200},
		};
		for (unsigned i = 0; i < sizeof(own) / sizeof(own[0]); i++) {
			long fd = sock(own[i].type, own[i].proto);
			vt_expect_ret(own[i].name, fd < 0 ? fd : 0, 0);
			if (fd >= 0)
				vt_syscall1(__NR_close, fd);
		}
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("inet.netns-sockets", status == 0);
}

// What the stream and datagram tables do on their own: a send on an
// unconnected stream socket takes no port, so a later bind still works; a
// datagram whose checksum fails does not make a blocking UDP socket
// readable, and the good one behind it does. Then peer names, a second
// connect and shutdown by socket state.
static void family_operations(void)
{
	long t = sock(SOCK_STREAM, 0);
	vt_expect_ret("inet.stream-send-unconnected",
		      vt_syscall6(__NR_sendto, t, (long)"x", 1, MSG_NOSIGNAL, 0, 0), -EPIPE);
	struct sockaddr_in got = {0};
	int gl = sizeof(got);
	vt_syscall3(__NR_getsockname, t, (long)&got, (long)&gl);
	vt_result("inet.stream-send-takes-no-port", got.sin_port == 0, "port %u", sw(got.sin_port));
	struct sockaddr_in at = {AF_INET, sw(7470), {LO}, {0}};
	vt_expect_ret("inet.stream-bind-after-send", vt_syscall3(__NR_bind, t, (long)&at, sizeof(at)), 0);
	vt_syscall1(__NR_close, t);

	long u = sock(SOCK_DGRAM, 0), r = sock(SOCK_RAW, IPPROTO_UDP), tx = sock(SOCK_DGRAM, 0);
	struct sockaddr_in port = {AF_INET, sw(7471), {LO}, {0}};
	vt_expect_ret("udp.poll-bind", vt_syscall3(__NR_bind, u, (long)&port, sizeof(port)), 0);
	// Source port 12345, destination 7471, length 12, a checksum that fails.
	unsigned char bad[12] = {0x30, 0x39, 0x1d, 0x2f, 0x00, 12, 0x12, 0x34, 'b', 'a', 'd', '!'};
	VT_CHECK("udp.poll-bad-sent", sendto_(r, bad, sizeof(bad), LO) == 12);
	struct pollfd pf = {(int)u, POLLIN, 0};
	long n = vt_syscall3(__NR_poll, (long)&pf, 1, 200);
	vt_result("udp.poll-bad-checksum-not-readable", n == 0, "poll %ld, revents %#x", n, pf.revents);
	VT_CHECK("udp.poll-good-sent",
		 vt_syscall6(__NR_sendto, tx, (long)"good", 4, 0, (long)&port, sizeof(port)) == 4);
	pf.revents = 0;
	n = vt_syscall3(__NR_poll, (long)&pf, 1, 2000);
	vt_result("udp.poll-good-readable", n == 1 && (pf.revents & POLLIN), "poll %ld, revents %#x", n, pf.revents);
	char buf[16] = {0};
	vt_result("udp.poll-reads-the-good-one", recv_nb(u, buf, sizeof(buf)) == 4 && buf[0] == 'g', "read '%s'", buf);
	vt_syscall1(__NR_close, tx);
	vt_syscall1(__NR_close, r);
	vt_syscall1(__NR_close, u);

	// Names, second connects and shutdowns by state.
	long d = sock(SOCK_DGRAM, 0);
	got.sin_port = 1;
	gl = sizeof(got);
	vt_expect_ret("inet.dgram-no-peer", vt_syscall3(__NR_getpeername, d, (long)&got, (long)&gl), -ENOTCONN);
	vt_expect_ret("inet.dgram-connect", vt_syscall3(__NR_connect, d, (long)&port, sizeof(port)), 0);
	gl = sizeof(got) + 4;
	long rc = vt_syscall3(__NR_getpeername, d, (long)&got, (long)&gl);
	vt_result("inet.dgram-peer", rc == 0 && gl == 16 && got.sin_port == sw(7471) && got.sin_addr.s_addr == LO,
		  "getpeername %ld, length %d, port %u", rc, gl, sw(got.sin_port));
	// Family 0 takes the peer away again.
	struct sockaddr_in unspec = {0, 0, {0}, {0}};
	vt_expect_ret("inet.dgram-disconnect", vt_syscall3(__NR_connect, d, (long)&unspec, sizeof(unspec)), 0);
	vt_expect_ret("inet.dgram-disconnected", vt_syscall3(__NR_getpeername, d, (long)&got, (long)&gl), -ENOTCONN);
	struct sockaddr_in six = {10, sw(7471), {LO}, {0}}, bcast = {AF_INET, sw(7471), {0xff00007fu}, {0}};
	vt_expect_ret("inet.dgram-connect-short", vt_syscall3(__NR_connect, d, (long)&port, 15), -EINVAL);
	vt_expect_ret("inet.dgram-connect-family", vt_syscall3(__NR_connect, d, (long)&six, sizeof(six)), -EAFNOSUPPORT);
	vt_expect_ret("inet.dgram-broadcast-needs-option", vt_syscall3(__NR_connect, d, (long)&bcast, sizeof(bcast)),
		      -EACCES);
	int on = 1;
	setopt(d, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
	vt_expect_ret("inet.dgram-broadcast", vt_syscall3(__NR_connect, d, (long)&bcast, sizeof(bcast)), 0);
	vt_syscall1(__NR_close, d);

	long l = sock(SOCK_STREAM, 0), c = sock(SOCK_STREAM, 0), idle = sock(SOCK_STREAM, 0);
	struct sockaddr_in srv = {AF_INET, sw(7472), {LO}, {0}};
	vt_syscall3(__NR_bind, l, (long)&srv, sizeof(srv));
	vt_syscall2(__NR_listen, l, 4);
	vt_expect_ret("inet.shutdown-how-3", vt_syscall2(__NR_shutdown, idle, 3), -EINVAL);
	vt_expect_ret("inet.shutdown-unconnected", vt_syscall2(__NR_shutdown, idle, SHUT_RDWR), -ENOTCONN);
	vt_expect_ret("inet.stream-connect", vt_syscall3(__NR_connect, c, (long)&srv, sizeof(srv)), 0);
	vt_expect_ret("inet.stream-connect-again", vt_syscall3(__NR_connect, c, (long)&srv, sizeof(srv)), -EISCONN);
	// An address too short to hold a family neither disconnects nor connects.
	struct sockaddr_in zero = {0, 0, {0}, {0}};
	vt_expect_ret("inet.stream-connect-no-family", vt_syscall3(__NR_connect, c, (long)&zero, 0), -EINVAL);
	vt_expect_ret("inet.stream-still-connected", vt_syscall3(__NR_connect, c, (long)&srv, sizeof(srv)), -EISCONN);
	vt_expect_ret("inet.listener-shutdown-write", vt_syscall2(__NR_shutdown, l, SHUT_WR), 0);
	long c2 = sock(SOCK_STREAM, 0);
	vt_expect_ret("inet.listener-still-listens", vt_syscall3(__NR_connect, c2, (long)&srv, sizeof(srv)), 0);
	vt_expect_ret("inet.listener-shutdown-read", vt_syscall2(__NR_shutdown, l, SHUT_RD), 0);
	long c3 = sock(SOCK_STREAM, 0);
	vt_expect_ret("inet.listener-stopped", vt_syscall3(__NR_connect, c3, (long)&srv, sizeof(srv)), -ECONNREFUSED);
	vt_syscall1(__NR_close, c3);
	vt_syscall1(__NR_close, c2);
	vt_syscall1(__NR_close, c);
	vt_syscall1(__NR_close, idle);
	vt_syscall1(__NR_close, l);
}

// Raw sends by address family and name, the input queue's first datagram,
// binds that need an address of this host whatever ip_nonlocal_bind says.
static void send_and_bind_rules(void)
{
	long s = sock(SOCK_RAW, 253), in = sock(SOCK_RAW, 253);
	struct sockaddr_in six = {10, 0, {LO}, {0}}, none = {0, 0, {LO}, {0}};
	const char d[5] = "vrx!";
	vt_expect_ret("send.family-inet6", vt_syscall6(__NR_sendto, s, (long)d, 4, 0, (long)&six, sizeof(six)),
		      -EAFNOSUPPORT);
	vt_expect_ret("send.family-unset", vt_syscall6(__NR_sendto, s, (long)d, 4, 0, (long)&none, sizeof(none)), 4);
	vt_expect_ret("send.family-unset-again", vt_syscall6(__NR_sendto, s, (long)d, 3, 0, (long)&none, sizeof(none)),
		      3);
	int logged = klog_count("forgot to set AF_INET in raw sendmsg. Fix it!");
	vt_result("send.family-logged-once", logged == 1, "logged %d times", logged);
	vt_expect_ret("send.short-name", vt_syscall6(__NR_sendto, s, (long)d, 4, 0, (long)&none, 8), -EINVAL);
	vt_expect_ret("send.no-name-unconnected", vt_syscall6(__NR_sendto, s, (long)d, 4, 0, 0, 0), -EDESTADDRREQ);
	// An ICMP socket routes by the type and code its data begin with, as
	// far as the data reach.
	long icmp = sock(SOCK_RAW, IPPROTO_ICMP);
	struct sockaddr_in lo = {AF_INET, 0, {LO}, {0}};
	const unsigned char echo_req[2] = {ICMP_ECHO, 0};
	struct { const void *base; unsigned long len; } pieces[3] = {{echo_req, 1}, {echo_req + 1, 1}, {echo_req, 0}};
	struct {
		const char *name;
		int iovs;
		long want;
	} shorts[] = {
		{"send.icmp-type-only", 1, 1},
		{"send.icmp-type-and-code-apart", 2, 2},
		{"send.icmp-empty", 0, 0},
	};
	for (unsigned i = 0; i < sizeof(shorts) / sizeof(shorts[0]); i++) {
		struct msghdr_abi m = {&lo, sizeof(lo), shorts[i].iovs ? pieces : &pieces[2], shorts[i].iovs ? shorts[i].iovs : 1,
				       0, 0, 0};
		vt_expect_ret(shorts[i].name, vt_syscall3(__NR_sendmsg, icmp, (long)&m, 0), shorts[i].want);
	}
	vt_syscall1(__NR_close, icmp);
	int inq = -1;
	for (int i = 0; i < 200 && inq <= 0; i++) {
		vt_syscall3(__NR_ioctl, in, 0x541b, (long)&inq);
		if (inq <= 0) {
			struct { long s, ns; } ts = {0, 5000000};
			vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		}
	}
	vt_result("raw.inq-first-datagram", inq == 24, "SIOCINQ %d", inq);
	unsigned char buf[64];
	recv_nb(in, buf, sizeof(buf));
	vt_syscall3(__NR_ioctl, in, 0x541b, (long)&inq);
	vt_result("raw.inq-next-datagram", inq == 23, "SIOCINQ %d", inq);
	recv_nb(in, buf, sizeof(buf));
	vt_syscall3(__NR_ioctl, in, 0x541b, (long)&inq);
	vt_result("raw.inq-empty", inq == 0, "SIOCINQ %d", inq);

	vt_write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "1\n");
	struct sockaddr_in away = {AF_INET, 0, {0x0909090au}, {0}};
	long u = sock(SOCK_DGRAM, 0);
	vt_expect_ret("bind.udp-nonlocal-allowed", vt_syscall3(__NR_bind, u, (long)&away, sizeof(away)), 0);
	vt_expect_ret("bind.raw-nonlocal-refused", vt_syscall3(__NR_bind, s, (long)&away, sizeof(away)), -EADDRNOTAVAIL);
	vt_write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "0\n");
	struct sockaddr_in self = {AF_INET, 0, {LO}, {0}};
	vt_expect_ret("bind.raw-short", vt_syscall3(__NR_bind, s, (long)&self, 8), -EINVAL);
	vt_expect_ret("bind.raw-self", vt_syscall3(__NR_bind, s, (long)&self, sizeof(self)), 0);
	vt_syscall1(__NR_close, u);
	vt_syscall1(__NR_close, s);
	vt_syscall1(__NR_close, in);
}

// Header-included datagrams: a header length past the data is refused, a
// header shorter than 20 bytes leaves as given, and one past the MTU is
// refused with an entry on the error queue.
static void header_rules(void)
{
	long r = sock(SOCK_RAW, IPPROTO_RAW);
	unsigned char pkt[28] = {0};
	build_ip(pkt, 20, 6, 4, 0, 253, 1);
	vt_expect_ret("hdrincl.ihl-past-data", sendto_(r, pkt, 20, LO), -EINVAL);
	// Data too short to hold the header length field are sent as they
	// are: the refused datagram just before leaves a header length of 15
	// words in the memory the next one is built in.
	build_ip(pkt, 28, 15, 4, 0, 253, 1);
	sendto_(r, pkt, sizeof(pkt), LO);
	vt_expect_ret("hdrincl.empty-sent", sendto_(r, pkt, 0, LO), 0);

	long p = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, sw(0x0800));
	struct sockaddr_ll at = {AF_PACKET, sw(0x0800), lo_index(p), 0, 0, 0, {0}};
	vt_syscall3(__NR_bind, p, (long)&at, sizeof(at));
	build_ip(pkt, 28, 4, 4, 0, 253, 0);
	struct iphdr *h = (struct iphdr *)pkt;
	h->tot_len = 0;
	h->saddr = 0;
	h->check = 0x5aa5;
	long sent = sendto_(r, pkt, sizeof(pkt), LO);
	unsigned char buf[64];
	long n = -1;
	int same = 0;
	while (!same && (n = recv_wait(p, buf, sizeof(buf))) > 0)
		same = n == (long)sizeof(pkt) && buf[0] == 0x44 && __builtin_memcmp(buf, pkt, sizeof(pkt)) == 0;
	vt_result("hdrincl.short-header-unchanged", sent == (long)sizeof(pkt) && same, "sent %ld, seen %ld", sent, n);
	vt_syscall1(__NR_close, p);

	int on = 1;
	setopt(r, SOL_IP, IP_RECVERR, &on, sizeof(on));
	static unsigned char big[20000];
	build_ip(big, sizeof(big), 5, 4, 0, 253, 0);
	vt_expect_ret("hdrincl.past-mtu-refused", sendto_(r, big, sizeof(big), LO), -EMSGSIZE);
	struct { char name[16]; int mtu; char pad[20]; } ifr = {"lo", 0, {0}};
	vt_syscall3(__NR_ioctl, r, 0x8921, (long)&ifr);
	unsigned char data[64], control[128];
	struct { void *base; unsigned long len; } iov = {data, sizeof(data)};
	struct msghdr_abi m = {0, 0, &iov, 1, control, sizeof(control), 0};
	long got = vt_syscall3(__NR_recvmsg, r, (long)&m, MSG_ERRQUEUE | MSG_DONTWAIT_);
	struct cmsghdr *cm = (struct cmsghdr *)control;
	struct sock_extended_err *ee = (struct sock_extended_err *)CMSG_DATA(cm);
	int ok = got >= 0 && m.msg_controllen >= sizeof(*cm) && cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR;
	vt_result("hdrincl.past-mtu-queued", ok && ee->ee_errno == EMSGSIZE && ee->ee_origin == SO_EE_ORIGIN_LOCAL &&
						     ee->ee_info == (unsigned)ifr.mtu,
		  "recvmsg %ld, errno %u, origin %u, info %u, mtu %d", got, ok ? ee->ee_errno : 0,
		  ok ? ee->ee_origin : 0, ok ? ee->ee_info : 0, ifr.mtu);
	vt_syscall1(__NR_close, r);
}

// With the header included the kernel completes a full header: the total
// length, a zero source, the checksum, and an identification only where
// the datagram may be fragmented; a given one stays.
static void header_include(void)
{
	long r = sock(SOCK_RAW, IPPROTO_RAW), in = sock(SOCK_RAW, 253);
	const struct {
		const char *name;
		unsigned short frag, id;
		int zero_source;
		int want_id; // -1: any but 0
	} rows[] = {
		{"hdrincl.df-leaves-id-0", 0x4000, 0, 0, 0},
		{"hdrincl.id-chosen", 0, 0, 0, -1},
		{"hdrincl.id-kept", 0x4000, 0x1234, 0, 0x1234},
		{"hdrincl.source-filled", 0x4000, 7, 1, 7},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		unsigned char pkt[28] = {0}, buf[64];
		build_ip(pkt, sizeof(pkt), 5, 4, rows[i].frag, 253, rows[i].id);
		struct iphdr *h = (struct iphdr *)pkt;
		h->tot_len = 0;
		if (rows[i].zero_source)
			h->saddr = 0;
		long sent = sendto_(r, pkt, sizeof(pkt), LO);
		long n = recv_wait(in, buf, sizeof(buf));
		const struct iphdr *g = (const struct iphdr *)buf;
		int id = sw(g->id);
		VT_CHECK(rows[i].name, sent == (long)sizeof(pkt) && n == (long)sizeof(pkt) &&
					   sw(g->tot_len) == sizeof(pkt) && g->saddr == LO && csum(buf, 20) == 0 &&
					   (rows[i].want_id < 0 ? id != 0 : id == rows[i].want_id));
	}
	// A datagram past the device's MTU is refused whole, here and from a
	// packet socket, not cut.
	static unsigned char big[20000];
	build_ip(big, sizeof(big), 5, 4, 0, 253, 0);
	vt_expect_ret("hdrincl.past-mtu", sendto_(r, big, sizeof(big), LO), -EMSGSIZE);
	long p = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, sw(0x0800));
	struct sockaddr_ll at = {AF_PACKET, sw(0x0800), lo_index(p), 0, 0, 6, {0}};
	vt_expect_ret("packet.past-mtu", vt_syscall6(__NR_sendto, p, (long)big, sizeof(big), 0, (long)&at, sizeof(at)),
		      -EMSGSIZE);
	vt_syscall1(__NR_close, p);
	vt_syscall1(__NR_close, r);
	vt_syscall1(__NR_close, in);
}

// A protocol-unreachable error about a 1500-byte datagram quotes 548
// bytes of it (576 in all) and leaves with internetwork-control
// precedence over the datagram's TOS bits.
static void quoted_error(void)
{
	long r = sock(SOCK_RAW, IPPROTO_RAW), icmp = sock(SOCK_RAW, IPPROTO_ICMP);
	static unsigned char pkt[1500], buf[2048];
	build_ip(pkt, sizeof(pkt), 5, 4, 0x4000, 201, 0x77);
	struct iphdr *h = (struct iphdr *)pkt;
	h->tos = 0x10;
	h->check = 0;
	h->check = csum(pkt, 20);
	long sent = sendto_(r, pkt, sizeof(pkt), LO);
	long n, got = -1;
	while ((n = recv_wait(icmp, buf, sizeof(buf))) > 0) {
		int hl = (buf[0] & 15) * 4;
		if (n > hl + 8 && buf[hl] == ICMP_DEST_UNREACH && buf[hl + 1] == 2 && buf[hl + 8 + 9] == 201) {
			got = n;
			break;
		}
	}
	VT_CHECK("error.quotes-548-bytes", sent == (long)sizeof(pkt) && got == 576);
	VT_CHECK("error.tos-internetwork-control", got > 0 && buf[1] == 0xD0);
	vt_syscall1(__NR_close, r);
	vt_syscall1(__NR_close, icmp);
}

// A reset sent for a segment to a closed port echoes the segment's
// options, as seen leaving lo. Record route: the address recorded on
// receipt, then the sender's own in the next slot. A loose source route
// that arrived through 127.0.0.5 and 127.0.0.6 goes back to 127.0.0.6
// first, then 127.0.0.5, and its last slot names the segment's sender.
static void reset_echoes_options(void)
{
	static const struct {
		const char *name;
		unsigned char opt[12], want[12];
	} rows[] = {
		{"reset.echoes-record-route", {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		 {7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0}},
		{"reset.echoes-source-route", {131, 11, 12, 127, 0, 0, 5, 127, 0, 0, 6, 0},
		 {131, 11, 4, 127, 0, 0, 5, 127, 0, 0, 1, 0}},
	};
	vt_write_file("/proc/sys/net/ipv4/conf/all/accept_source_route", "1\n");
	vt_write_file("/proc/sys/net/ipv4/conf/lo/accept_source_route", "1\n");
	for (unsigned k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
		long r = sock(SOCK_RAW, IPPROTO_RAW), t = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, sw(0x0800));
		struct sockaddr_ll at = {AF_PACKET, sw(0x0800), lo_index(t), 0, 0, 0, {0}};
		vt_syscall3(__NR_bind, t, (long)&at, sizeof(at));
		unsigned char pkt[52] = {0}, buf[128];
		build_ip(pkt, sizeof(pkt), 8, 4, 0x4000, IPPROTO_TCP, (unsigned short)(0x51 + k));
		__builtin_memcpy(pkt + 20, rows[k].opt, 12);
		pkt[10] = pkt[11] = 0;
		unsigned short c = csum(pkt, 32);
		pkt[10] = (unsigned char)c;
		pkt[11] = (unsigned char)(c >> 8);
		// TCP: port 40001 to the closed 7451, sequence 1, SYN.
		unsigned char *tcp = pkt + 32;
		const unsigned char seg[20] = {0x9c, 0x41, 0x1d, 0x1b, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0x10, 0};
		__builtin_memcpy(tcp, seg, sizeof(seg));
		unsigned char ph[32] = {127, 0, 0, 1, 127, 0, 0, 1, 0, IPPROTO_TCP, 0, 20};
		__builtin_memcpy(ph + 12, tcp, 20);
		c = csum(ph, sizeof(ph));
		tcp[16] = (unsigned char)c;
		tcp[17] = (unsigned char)(c >> 8);
		long sent = sendto_(r, pkt, sizeof(pkt), LO);
		long n, got = -1;
		while ((n = recv_wait(t, buf, sizeof(buf))) > 0) {
			int hl = (buf[0] & 15) * 4;
			if (n >= hl + 20 && buf[9] == IPPROTO_TCP && buf[hl] == 0x1d && buf[hl + 1] == 0x1b &&
			    (buf[hl + 13] & 0x04)) {
				got = n;
				break;
			}
		}
		vt_result(rows[k].name,
			  sent == (long)sizeof(pkt) && got > 0 && (buf[0] & 15) == 8 &&
				  __builtin_memcmp(buf + 20, rows[k].want, 12) == 0,
			  "sent %ld, reset %ld, ihl %d, option %d %d %d, %d.%d.%d.%d, %d.%d.%d.%d", sent, got, buf[0] & 15,
			  buf[20], buf[21], buf[22], buf[23], buf[24], buf[25], buf[26], buf[27], buf[28], buf[29], buf[30]);
		vt_syscall1(__NR_close, r);
		vt_syscall1(__NR_close, t);
	}
	vt_write_file("/proc/sys/net/ipv4/conf/lo/accept_source_route", "0\n");
	vt_write_file("/proc/sys/net/ipv4/conf/all/accept_source_route", "0\n");
}

// Path-MTU modes on a connected sock: "do" sets DF on every datagram and
// numbers them from the sock's own counter, one apart; "don't" sends
// them without DF.
static void df_and_ids(void)
{
	const struct {
		const char *name;
		int mode, df;
	} rows[] = {{"pmtu.do-df-ids-step-1", IP_PMTUDISC_DO, 1}, {"pmtu.dont-no-df", IP_PMTUDISC_DONT, 0}};
	for (unsigned k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
		long p = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, sw(0x0800));
		struct sockaddr_ll at = {AF_PACKET, sw(0x0800), lo_index(p), 0, 0, 0, {0}};
		vt_syscall3(__NR_bind, p, (long)&at, sizeof(at));
		// A listener, so that no port-unreachable error refuses the sends.
		long l = sock(SOCK_DGRAM, 0), u = sock(SOCK_DGRAM, 0);
		struct sockaddr_in to = {AF_INET, sw(7452), {LO}, {0}};
		vt_syscall3(__NR_bind, l, (long)&to, sizeof(to));
		setopt(u, SOL_IP, IP_MTU_DISCOVER, &rows[k].mode, sizeof(int));
		vt_syscall3(__NR_connect, u, (long)&to, sizeof(to));
		long sent = 0;
		for (int i = 0; i < 3; i++)
			sent += vt_syscall6(__NR_sendto, u, (long)"pmtu", 4, 0, 0, 0);
		int seen = 0, bad = 0, prev = -1;
		unsigned char buf[256];
		long n;
		while (seen < 3 && (n = recv_wait(p, buf, sizeof(buf))) > 0) {
			if (n != 32 || buf[9] != IPPROTO_UDP || buf[22] != 0x1d || buf[23] != 0x1c)
				continue;
			int id = buf[4] << 8 | buf[5];
			bad += !(buf[6] & 0x40) != !rows[k].df;
			if (rows[k].df && prev >= 0)
				bad += id != ((prev + 1) & 0xffff);
			prev = id;
			seen++;
		}
		vt_result(rows[k].name, sent == 12 && seen == 3 && bad == 0, "sent %ld, seen %d, wrong %d", sent, seen, bad);
		vt_syscall1(__NR_close, u);
		vt_syscall1(__NR_close, l);
		vt_syscall1(__NR_close, p);
	}
	// Past the MTU "do" still sets DF, so the datagram is not cut.
	static char big[20000];
	long l = sock(SOCK_DGRAM, 0), u = sock(SOCK_DGRAM, 0);
	struct sockaddr_in to = {AF_INET, sw(7452), {LO}, {0}};
	vt_syscall3(__NR_bind, l, (long)&to, sizeof(to));
	int mode = IP_PMTUDISC_DO;
	setopt(u, SOL_IP, IP_MTU_DISCOVER, &mode, sizeof(mode));
	vt_syscall3(__NR_connect, u, (long)&to, sizeof(to));
	vt_expect_ret("pmtu.do-past-mtu-not-cut", vt_syscall6(__NR_sendto, u, (long)big, sizeof(big), 0, 0, 0), -EMSGSIZE);
	vt_syscall1(__NR_close, u);
	vt_syscall1(__NR_close, l);
}

// The n-th line of the statistics file that starts with prefix, or NULL.
static const char *stat_line(const char *text, const char *prefix, int n, char *out, unsigned long size)
{
	unsigned long pl = strlen(prefix);
	for (const char *l = text; *l;) {
		const char *e = strchr(l, '\n');
		unsigned long len = e ? (unsigned long)(e - l) : strlen(l);
		if (len >= pl && !strncmp(l, prefix, pl) && --n == 0 && len < size) {
			memcpy(out, l, len);
			out[len] = 0;
			return out;
		}
		if (!e)
			break;
		l = e + 1;
	}
	return 0;
}

static int count_fields(const char *l)
{
	int n = 0;
	for (const char *p = strchr(l, ':'); p && *p; p++)
		n += p[0] == ' ' && p[1] && p[1] != ' ';
	return n;
}

// The statistics files' text as readers parse it: names and field order
// of every header line, the ICMP message lines in groups of 16, and the
// socket summary lines.
static void statistics_text(void)
{
	static const char *const heads[][2] = {
		{"Ip:", "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos "
			"InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs "
			"ReasmFails FragOKs FragFails FragCreates"},
		{"Icmp:", "Icmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects InEchos "
			  "InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors "
			  "OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects OutEchos OutEchoReps "
			  "OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps"},
		{"Tcp:", "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
			 "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts"},
		{"Udp:", "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors"},
		{"UdpLite:", "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors"},
		{"TcpExt:", "TcpExt: SyncookiesSent SyncookiesRecv SyncookiesFailed EmbryonicRsts PruneCalled RcvPruned "
			    "OfoPruned OutOfWindowIcmps LockDroppedIcmps ArpFilter TW TWRecycled TWKilled PAWSPassive "
			    "PAWSActive PAWSEstab DelayedACKs DelayedACKLocked DelayedACKLost ListenOverflows "
			    "ListenDrops TCPPrequeued TCPDirectCopyFromBacklog TCPDirectCopyFromPrequeue "
			    "TCPPrequeueDropped TCPHPHits TCPHPHitsToUser TCPPureAcks TCPHPAcks TCPRenoRecovery "
			    "TCPSackRecovery TCPSACKReneging TCPFACKReorder TCPSACKReorder TCPRenoReorder TCPTSReorder "
			    "TCPFullUndo TCPPartialUndo TCPDSACKUndo TCPLossUndo TCPLoss TCPLostRetransmit "
			    "TCPRenoFailures TCPSackFailures TCPLossFailures TCPFastRetrans TCPForwardRetrans "
			    "TCPSlowStartRetrans TCPTimeouts TCPRenoRecoveryFail TCPSackRecoveryFail "
			    "TCPSchedulerFailed TCPRcvCollapsed TCPDSACKOldSent TCPDSACKOfoSent TCPDSACKRecv "
			    "TCPDSACKOfoRecv TCPAbortOnSyn TCPAbortOnData TCPAbortOnClose TCPAbortOnMemory "
			    "TCPAbortOnTimeout TCPAbortOnLinger TCPAbortFailed TCPMemoryPressures TCPSACKDiscard "
			    "TCPDSACKIgnoredOld TCPDSACKIgnoredNoUndo TCPSpuriousRTOs TCPMD5NotFound "
			    "TCPMD5Unexpected TCPSackShifted TCPSackMerged TCPSackShiftFallback"},
		{"IpExt:", "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts "
			   "InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets"},
	};
	static char snmp_text[16384], netstat_text[8192];
	char line[2048], values[2048];

	// 17 message types nothing else sends: each leaves one out counter.
	long r = sock(SOCK_RAW, IPPROTO_ICMP);
	int on = 1;
	setopt(r, SOL_IP, IP_HDRINCL, &on, 4);
	for (int type = 100; type < 117; type++) {
		unsigned char pkt[28] = {0};
		build_ip(pkt, sizeof(pkt), 5, 4, 0x4000, IPPROTO_ICMP, 0);
		pkt[20] = (unsigned char)type;
		unsigned short c = csum(pkt + 20, 8);
		pkt[22] = (unsigned char)c;
		pkt[23] = (unsigned char)(c >> 8);
		sendto_(r, pkt, sizeof(pkt), LO);
	}
	vt_syscall1(__NR_close, r);

	long n = vt_read_file("/proc/net/snmp", snmp_text, sizeof(snmp_text) - 1);
	snmp_text[n > 0 ? n : 0] = 0;
	n = vt_read_file("/proc/net/netstat", netstat_text, sizeof(netstat_text) - 1);
	netstat_text[n > 0 ? n : 0] = 0;
	for (unsigned i = 0; i < sizeof(heads) / sizeof(heads[0]); i++) {
		// The extended lines ("TcpExt:", "IpExt:") live in netstat.
		const char *text = strstr(heads[i][0], "Ext:") ? netstat_text : snmp_text;
		const char *h = stat_line(text, heads[i][0], 1, line, sizeof(line));
		const char *v = stat_line(text, heads[i][0], 2, values, sizeof(values));
		char name[48];
		snprintf(name, sizeof(name), "stats.header-%s", heads[i][0]);
		vt_result(name, h && !strcmp(h, heads[i][1]) && v && count_fields(v) == count_fields(h), "'%s'",
			  h ? h : "(none)");
	}

	// Every message line pair but the last holds 16 entries, names and
	// values alike; the 17 types sent above are all there.
	int pairs = 0, short_seen = 0, good = 1, found = 0;
	for (int k = 1; stat_line(snmp_text, "IcmpMsg:", 2 * k - 1, line, sizeof(line)); k++) {
		pairs++;
		int f = count_fields(line);
		if (!stat_line(snmp_text, "IcmpMsg:", 2 * k, values, sizeof(values)) || count_fields(values) != f ||
		    f < 1 || f > 16 || short_seen)
			good = 0;
		if (f < 16)
			short_seen = 1;
		for (int type = 100; type < 117; type++) {
			char want[24];
			snprintf(want, sizeof(want), " OutType%d", type);
			const char *at = strstr(line, want);
			found += at && (at[strlen(want)] == ' ' || !at[strlen(want)]);
		}
	}
	vt_result("stats.icmpmsg-groups", good && pairs >= 2 && found == 17, "%d pairs, %d found, good %d", pairs,
		  found, good);
	const char *ip = stat_line(snmp_text, "Ip:", 2, values, sizeof(values));
	vt_result("stats.ip-values", ip && !strncmp(ip, "Ip: 2 64 ", 9), "'%s'", ip ? ip : "(none)");

	// A fresh namespace has counted no message: no IcmpMsg lines at all.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		if (vt_syscall1(__NR_unshare, 0x40000000 /* new network namespace */))
			vt_syscall1(__NR_exit, 2);
		long m = vt_read_file("/proc/net/snmp", snmp_text, sizeof(snmp_text) - 1);
		snmp_text[m > 0 ? m : 0] = 0;
		vt_syscall1(__NR_exit, m <= 0 || strstr(snmp_text, "IcmpMsg") || !strstr(snmp_text, "\nUdpLite:"));
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("stats.icmpmsg-none-fresh", status == 0, "status %x", status);

	// sockstat: every line whole, in order, nothing after the last.
	char ss[1024], l[6][128];
	n = vt_read_file("/proc/net/sockstat", ss, sizeof(ss) - 1);
	ss[n > 0 ? n : 0] = 0;
	int x[5], end[6] = {-1, -1, -1, -1, -1, -1};
	int lines = 0;
	for (int i = 0; i < 6; i++)
		lines += stat_line(ss, i == 0 ? "sockets:" : i == 1 ? "TCP:" : i == 2 ? "UDP:" : i == 3 ? "UDPLITE:"
								   : i == 4 ? "RAW:" : "FRAG:", 1, l[i], sizeof(l[i])) != 0;
	if (lines == 6) {
		sscanf(l[0], "sockets: used %d%n", &x[0], &end[0]);
		sscanf(l[1], "TCP: inuse %d orphan %d tw %d alloc %d mem %d%n", &x[0], &x[1], &x[2], &x[3], &x[4], &end[1]);
		sscanf(l[2], "UDP: inuse %d mem %d%n", &x[0], &x[1], &end[2]);
		sscanf(l[3], "UDPLITE: inuse %d%n", &x[0], &end[3]);
		sscanf(l[4], "RAW: inuse %d%n", &x[0], &end[4]);
		sscanf(l[5], "FRAG: inuse %d memory %d%n", &x[0], &x[1], &end[5]);
	}
	int whole = lines == 6;
	for (int i = 0; i < 6 && whole; i++)
		whole = end[i] == (int)strlen(l[i]);
	int nl = 0;
	for (const char *q = ss; *q; q++)
		nl += *q == '\n';
	vt_result("stats.sockstat-lines", whole && nl == 6 && ss[n - 1] == '\n', "'%s'", ss);
}

int main(int argc, char **argv)
{
	if (argc == 3 && argv[1][0] == 'f')
		return flood(parse_addr(argv[2]));
	if (argc == 4 && argv[1][0] == 't')
		return ttl1(parse_addr(argv[2]), argv[3][0] - '0');
	(void)sl;
	unprivileged();
	inet_family();
	family_operations();
	creation_and_options();
	receive_and_filter();
	listing();
	match_and_errors();
	queue_drops();
	malformed_headers();
	header_include();
	send_and_bind_rules();
	header_rules();
	quoted_error();
	reset_echoes_options();
	df_and_ids();
	fragment_options();
	fragment_storm();
	statistics_text();
	vt_end();
}
