// TCP over loopback from user space: connect, accept and data both ways,
// a bulk transfer checked byte by byte, half-close, resets on close with
// unread data and with zero linger, refused connects, the SOL_TCP
// options, the retransmission back-off and the SYN retry limit against a
// peer that went silent (a drop rule set with nf-iptctl), malformed and
// blind segments and ICMP errors injected through raw sockets, a new SYN
// to a time-wait sock with no listener, rebinding a port held by
// time-wait sockets, segment sizes on lo with and without its segmentation
// offload, orphans reset under memory pressure, ephemeral ports from a
// namespace's own range, and many short connections
// that leave nothing behind once time-wait ends ("tw" argument: also wait
// for that). Numbers and layouts come from the kernel's headers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/fcntl.h"
#include "vorix/if_packet_abi.h"
#include "vorix/if_tun.h"
#include "vorix/in_abi.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/sched_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/tcp_abi.h"
#include "vorix/time_abi.h"
#include "vt.h"
#include "vt_sockets.h"

#define SOL_TCP 6
#define IPPROTO_TCP 6
#define LO 0x0100007fu

static unsigned short sw(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
static unsigned int sl(unsigned int v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

static long sock(int type, int proto) { return vt_syscall3(__NR_socket, AF_INET, type, proto); }
static long setopt(long fd, int level, int opt, const void *v, int l)
{
	return vt_syscall6(__NR_setsockopt, fd, level, opt, (long)v, l, 0);
}
static long getopt_(long fd, int level, int opt, void *v, int *l)
{
	return vt_syscall6(__NR_getsockopt, fd, level, opt, (long)v, (long)l, 0);
}
static long bind_(long fd, unsigned short port)
{
	struct sockaddr_in a = {AF_INET, sw(port), {LO}, {0}};
	return vt_syscall3(__NR_bind, fd, (long)&a, sizeof(a));
}
static long connect_(long fd, unsigned short port)
{
	struct sockaddr_in a = {AF_INET, sw(port), {LO}, {0}};
	return vt_syscall3(__NR_connect, fd, (long)&a, sizeof(a));
}
static long accept_(long fd) { return vt_syscall3(__NR_accept, fd, 0, 0); }
static long send_(long fd, const void *b, long n) { return vt_syscall6(__NR_sendto, fd, (long)b, n, MSG_NOSIGNAL, 0, 0); }
static long recv_(long fd, void *b, long n, int fl) { return vt_syscall6(__NR_recvfrom, fd, (long)b, n, fl, 0, 0); }
static long close_(long fd) { return vt_syscall1(__NR_close, fd); }
static void nap(long ms)
{
	struct {
		long s, ns;
	} t = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, (long)&t, 0);
}

static long listener(unsigned short port)
{
	long fd = sock(SOCK_STREAM, 0);
	int one = 1;
	setopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind_(fd, port) || vt_syscall2(__NR_listen, fd, 128))
		return -1;
	return fd;
}

// A connected pair over the listener: client first, server second.
static int pair(long lfd, unsigned short port, long fds[2])
{
	fds[0] = sock(SOCK_STREAM, 0);
	if (connect_(fds[0], port))
		return -1;
	fds[1] = accept_(lfd);
	return fds[1] < 0 ? -1 : 0;
}

// Reads until n bytes or end of stream.
static long recv_all(long fd, unsigned char *b, long n)
{
	long got = 0;
	while (got < n) {
		long r = recv_(fd, b + got, n - got, 0);
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

// The TCP line of /proc/net/sockstat: fields inuse, orphan, tw, alloc, mem.
static int sockstat_tcp(long f[5])
{
	static char buf[512];
	long n = vt_read_file("/proc/net/sockstat", buf, sizeof(buf) - 1);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	const char *p = buf;
	while (*p && !(p[0] == 'T' && p[1] == 'C' && p[2] == 'P' && p[3] == ':'))
		p++;
	for (int i = 0; i < 5; i++) {
		while (*p && (*p < '0' || *p > '9'))
			p++;
		if (!*p)
			return 0;
		for (f[i] = 0; *p >= '0' && *p <= '9'; p++)
			f[i] = f[i] * 10 + (*p - '0');
	}
	return 1;
}

static void test_basic(long lfd)
{
	long fds[2];
	if (!vt_result("connect-accept", pair(lfd, 5001, fds) == 0, "pair failed"))
		return;
	// The listener and both ends of the connection are in use; the
	// accepted end was allocated as a copy of the listener.
	long st[5] = {0};
	vt_result("sockstat-counts", sockstat_tcp(st) && st[0] >= 3 && st[3] >= 3, "inuse %ld orphan %ld tw %ld alloc %ld",
		  st[0], st[1], st[2], st[3]);
	vt_printf("sockstat: inuse %ld alloc %ld\n", st[0], st[3]);
	char buf[64];
	vt_expect_ret("send-c2s", send_(fds[0], "hello", 5), 5);
	long r = recv_all(fds[1], (unsigned char *)buf, 5);
	vt_result("recv-c2s", r == 5 && buf[0] == 'h' && buf[4] == 'o', "got %ld", r);
	vt_expect_ret("send-s2c", send_(fds[1], "world!", 6), 6);
	r = recv_all(fds[0], (unsigned char *)buf, 6);
	vt_result("recv-s2c", r == 6 && buf[5] == '!', "got %ld", r);
	// MSG_PEEK leaves the data; nothing pending afterwards is EAGAIN.
	send_(fds[0], "xy", 2);
	nap(20);
	r = recv_(fds[1], buf, 2, MSG_PEEK);
	long r2 = recv_(fds[1], buf, 2, 0);
	vt_result("peek", r == 2 && r2 == 2 && buf[1] == 'y', "peek %ld read %ld", r, r2);
	vt_expect_ret("empty-nonblock", recv_(fds[1], buf, 2, MSG_DONTWAIT), -EAGAIN);
	// A second connection to the same listener at the same time: each
	// server end gets its own client's bytes.
	long fds2[2];
	if (pair(lfd, 5001, fds2) == 0) {
		send_(fds2[0], "B2", 2);
		send_(fds[0], "A1", 2);
		char b1[2] = {0}, b2[2] = {0};
		long r1 = recv_all(fds[1], (unsigned char *)b1, 2), r3 = recv_all(fds2[1], (unsigned char *)b2, 2);
		vt_result("two-connections", r1 == 2 && r3 == 2 && b1[0] == 'A' && b2[0] == 'B', "got %ld %ld '%c' '%c'", r1, r3,
			  b1[0], b2[0]);
		close_(fds2[0]);
		close_(fds2[1]);
	} else {
		vt_result("two-connections", 0, "second pair failed");
	}
	// Orderly close: the reader sees end of stream.
	close_(fds[0]);
	vt_expect_ret("eof", recv_(fds[1], buf, 2, 0), 0);
	close_(fds[1]);
}

// lo's segmentation offload on or off through the ethtool request.
static long lo_tso(int on)
{
	struct {
		char name[16];
		void *data;
		char pad[16];
	} r = {"lo", 0, {0}};
	struct ethtool_value v = {ETHTOOL_STSO, (u32)on};
	r.data = &v;
	long fd = sock(SOCK_DGRAM, 0);
	long err = vt_syscall3(__NR_ioctl, fd, 0x8946, &r);
	close_(fd);
	return err;
}

// 1 MiB from a fresh client to the server end while a tap on lo
// records each frame lo delivered from the client's port: the largest
// TCP payload and their number. 0 when every byte arrived in order. The
// buffers are large, so that the window leaves room for buffers of
// several segments of lo's MSS.
static int tapped_xfer(long *mss, long *largest, long *frames)
{
	enum { TOTAL = 1024 * 1024 };
	static unsigned char out[TOTAL], in[TOTAL], frame[70000];
	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, sw(ETH_P_ALL));
	int big = 16 << 20;
	setopt(tap, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
	long lfd = sock(SOCK_STREAM, 0), fds[2];
	setopt(lfd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
	if (tap < 0 || bind_(lfd, 5004) || vt_syscall2(__NR_listen, lfd, 4))
		return -1;
	fds[0] = sock(SOCK_STREAM, 0);
	setopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
	if (connect_(fds[0], 5004) || (fds[1] = accept_(lfd)) < 0)
		return -1;
	close_(lfd);
	struct sockaddr_in a;
	int alen = sizeof(a), olen = sizeof(int), m = 0;
	vt_syscall3(__NR_getsockname, fds[0], (long)&a, (long)&alen);
	getopt_(fds[0], SOL_TCP, TCP_MAXSEG, &m, &olen);
	*mss = m;
	for (long i = 0; i < TOTAL; i++)
		out[i] = (unsigned char)(i * 13 + (i >> 11));
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// In pieces: each send sizes its buffers by the window seen so far.
		long done = 0;
		while (done < TOTAL) {
			long w = send_(fds[0], out + done, TOTAL - done < 32768 ? TOTAL - done : 32768);
			if (w <= 0)
				vt_syscall1(__NR_exit, 2);
			done += w;
		}
		vt_syscall1(__NR_exit, 0);
	}
	long got = recv_all(fds[1], in, TOTAL);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	close_(fds[0]);
	close_(fds[1]);
	*largest = *frames = 0;
	for (;;) {
		struct sockaddr_ll from;
		int flen = sizeof(from);
		long n = vt_syscall6(__NR_recvfrom, tap, (long)frame, sizeof(frame), MSG_DONTWAIT, (long)&from, (long)&flen);
		if (n < 0)
			break;
		// What lo received, not what was handed to it (the tap sees
		// that too, before any segmenting in software).
		if (from.sll_pkttype == PACKET_OUTGOING || n < 54 || frame[12] != 8 || frame[13] != 0 || frame[23] != IPPROTO_TCP)
			continue;
		const unsigned char *ip = frame + 14, *th = ip + (ip[0] & 15) * 4;
		if (th[0] != (a.sin_port & 0xff) || th[1] != (a.sin_port >> 8))
			continue;
		long payload = ((long)ip[2] << 8 | ip[3]) - (ip[0] & 15) * 4 - (th[12] >> 4) * 4;
		if (payload > 0) {
			(*frames)++;
			if (payload > *largest)
				*largest = payload;
		}
	}
	close_(tap);
	return got == TOTAL && status == 0 && !memcmp(in, out, TOTAL) ? 0 : -1;
}

// A device that segments takes buffers of many segments; for one that
// does not, the same stream leaves it in segments of at most the MSS.
static void test_segment_sizes(void)
{
	long mss, largest, frames;
	int ok = tapped_xfer(&mss, &largest, &frames) == 0;
	vt_printf("segments offloaded: mss %ld largest %ld frames %ld\n", mss, largest, frames);
	vt_result("segments-offloaded", ok && largest > mss && frames < 1024 * 1024 / mss,
		  "ok %d mss %ld largest %ld frames %ld", ok, mss, largest, frames);
	if (!vt_result("tso-off", lo_tso(0) == 0, "ethtool"))
		return;
	ok = tapped_xfer(&mss, &largest, &frames) == 0;
	lo_tso(1);
	vt_printf("segments in software: mss %ld largest %ld frames %ld\n", mss, largest, frames);
	vt_result("segments-in-software", ok && largest <= mss && largest > 0 && frames >= 1024 * 1024 / mss,
		  "ok %d mss %ld largest %ld frames %ld", ok, mss, largest, frames);
}

// 8 MiB through one connection, read by a blocking reader or by one that
// waits in poll and reads what is queued without blocking (so that no data
// is copied straight to it as it arrives): the receive buffer grows either way.
static void test_bulk(long lfd, int poll_reader)
{
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("bulk", 0, "pair failed");
	const long total = (poll_reader ? 4L : 8L) << 20;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		static unsigned char out[65536];
		close_(fds[1]);
		for (long off = 0; off < total; off += (long)sizeof(out)) {
			for (unsigned i = 0; i < sizeof(out); i++)
				out[i] = (unsigned char)((off + i) * 7 + ((off + i) >> 13));
			long done = 0;
			while (done < (long)sizeof(out)) {
				long w = send_(fds[0], out + done, (long)sizeof(out) - done);
				if (w <= 0)
					vt_syscall1(__NR_exit, 2);
				done += w;
			}
		}
		close_(fds[0]);
		vt_syscall1(__NR_exit, 0);
	}
	close_(fds[0]);
	int rcvbuf0 = 0, rcvbuf1 = 0, olen = sizeof(int);
	vt_syscall6(__NR_getsockopt, fds[1], SOL_SOCKET, SO_RCVBUF, (long)&rcvbuf0, (long)&olen, 0);
	static unsigned char in[32768];
	long got = 0, bad = -1;
	for (;;) {
		if (poll_reader) {
			struct pollfd pf = {(int)fds[1], POLLIN, 0};
			if (vt_syscall3(__NR_poll, (long)&pf, 1, 5000) <= 0)
				break;
		}
		long r = recv_(fds[1], in, sizeof(in), poll_reader ? MSG_DONTWAIT : 0);
		if (r == -EAGAIN && poll_reader)
			continue;
		if (r <= 0)
			break;
		for (long i = 0; i < r && bad < 0; i++)
			if (in[i] != (unsigned char)((got + i) * 7 + ((got + i) >> 13)))
				bad = got + i;
		got += r;
	}
	int status = 0;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result(poll_reader ? "bulk-4MiB-poll-reader" : "bulk-8MiB", got == total && bad < 0 && status == 0,
		  "got %ld first bad %ld status %x", got, bad, status);
	// The receive buffer grew with what the reader kept up with.
	olen = sizeof(int);
	vt_syscall6(__NR_getsockopt, fds[1], SOL_SOCKET, SO_RCVBUF, (long)&rcvbuf1, (long)&olen, 0);
	vt_result(poll_reader ? "rcvbuf-autotuned-poll-reader" : "rcvbuf-autotuned", rcvbuf1 > rcvbuf0,
		  "receive buffer %d, then %d", rcvbuf0, rcvbuf1);
	close_(fds[1]);
}

// A writer blocked by a full send buffer is not told it may write again
// until a third of the buffer is free: with two thirds of it still
// unacknowledged poll holds POLLOUT back, and gives it once the reader
// drained the connection. Small locked buffers and no offload on lo keep
// the queue's overshoot to one segment.
static void test_poll_write_space(void)
{
	const int sndbuf = 65536, rcvbuf = 16384;
	long l = sock(SOCK_STREAM, 0), fds[2] = {-1, -1};
	int one = 1;
	setopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	setopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	if (lo_tso(0) || bind_(l, 5031) || vt_syscall2(__NR_listen, l, 4) || pair(l, 5031, fds)) {
		vt_result("poll-write-space", 0, "no connection");
		goto out;
	}
	setopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	int have = 0, hl = sizeof(have);
	getopt_(fds[0], SOL_SOCKET, SO_SNDBUF, &have, &hl);
	static char chunk[1000];
	for (int i = 0; i < 10; i++) {
		while (vt_syscall6(__NR_sendto, fds[0], (long)chunk, sizeof(chunk), MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0) > 0)
			;
		nap(20);
	}
	struct pollfd pf = {(int)fds[0], POLLOUT, 0};
	vt_syscall3(__NR_poll, (long)&pf, 1, 0);
	const short full = pf.revents;
	// The reader takes a little: what the peer acknowledges leaves the
	// sender's queue, but not enough of it.
	static char sink[65536];
	long taken = 0;
	for (int i = 0; i < 40 && taken < have / 5; i++) {
		long r = recv_(fds[1], sink, have / 5 - taken, MSG_DONTWAIT);
		if (r > 0)
			taken += r;
		else
			nap(20);
	}
	nap(300);
	int outq = -1;
	vt_syscall3(__NR_ioctl, fds[0], TCPREQ_OUTQ, (long)&outq);
	pf.revents = 0;
	vt_syscall3(__NR_poll, (long)&pf, 1, 0);
	const short partly = pf.revents;
	// Drained: writable again.
	for (int i = 0; i < 100; i++) {
		long r = recv_(fds[1], sink, sizeof(sink), MSG_DONTWAIT);
		if (r <= 0) {
			vt_syscall3(__NR_ioctl, fds[0], TCPREQ_OUTQ, (long)&outq);
			if (!outq)
				break;
			nap(20);
		}
	}
	pf.revents = 0;
	vt_syscall3(__NR_poll, (long)&pf, 1, 0);
	vt_result("poll-write-space",
		  !(full & POLLOUT) && taken > 0 && !(partly & POLLOUT) && outq == 0 && (pf.revents & POLLOUT),
		  "sndbuf %d: full %#x, after %ld read %#x, drained (outq %d) %#x", have, full, taken, partly, outq,
		  pf.revents);
out:
	lo_tso(1);
	close_(fds[0]);
	close_(fds[1]);
	close_(l);
}

static void write_sysctl(const char *path, const char *val)
{
	long f = vt_syscall3(__NR_open, (long)path, 01, 0);
	long n = 0;
	while (val[n])
		n++;
	if (f >= 0) {
		vt_syscall3(__NR_write, f, (long)val, n);
		close_(f);
	}
}

// With path-MTU probing on, a connection starts from tcp_base_mss and
// grows its segments by probes the peer acknowledges; the data is intact.
static void test_mtu_probe(long lfd)
{
	write_sysctl("/proc/sys/net/ipv4/tcp_mtu_probing", "2\n");
	long fds[2];
	int r = pair(lfd, 5001, fds);
	write_sysctl("/proc/sys/net/ipv4/tcp_mtu_probing", "0\n");
	if (r)
		return (void)vt_result("mtu-probe", 0, "pair failed");
	int mss0 = 0, len = sizeof(mss0);
	getopt_(fds[0], SOL_TCP, TCP_MAXSEG, &mss0, &len);
	// Probes are cut from data waiting to be sent: a big send buffer and
	// a reader that pauses now and then keep some waiting.
	int sndbuf = 1 << 20;
	setopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	const long total = 4L << 20;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		static unsigned char out[65536];
		close_(fds[1]);
		for (long off = 0; off < total; off += (long)sizeof(out)) {
			for (unsigned i = 0; i < sizeof(out); i++)
				out[i] = (unsigned char)((off + i) * 13 + ((off + i) >> 11));
			if (send_(fds[0], out, sizeof(out)) != (long)sizeof(out))
				vt_syscall1(__NR_exit, 2);
		}
		vt_syscall1(__NR_exit, 0);
	}
	static unsigned char in[32768];
	long got = 0, bad = -1;
	for (int reads = 0; got < total; reads++) {
		if (reads % 8 == 0)
			nap(5);
		long n = recv_(fds[1], in, sizeof(in), 0);
		if (n <= 0)
			break;
		for (long i = 0; i < n && bad < 0; i++)
			if (in[i] != (unsigned char)((got + i) * 13 + ((got + i) >> 11)))
				bad = got + i;
		got += n;
	}
	int status = 0;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	int mss1 = 0;
	len = sizeof(mss1);
	getopt_(fds[0], SOL_TCP, TCP_MAXSEG, &mss1, &len);
	vt_result("mtu-probe-starts-at-base-mss", mss0 == 512, "mss %d", mss0);
	vt_result("mtu-probe-grows", mss1 >= 1024 && mss1 <= 65495, "mss %d after %ld bytes", mss1, got);
	vt_result("mtu-probe-data", got == total && bad < 0 && status == 0, "got %ld bad %ld status %x", got, bad,
		  status);
	close_(fds[0]);
	close_(fds[1]);
}

// A reader that never reads closes its window for good: the writer fills
// what it may, gets EAGAIN, keeps probing the window (backing off, as the
// peer answers each probe) without giving the connection up, and every
// byte arrives once the reader drains it.
static void test_zero_window(long lfd)
{
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("zero-window", 0, "pair failed");
	static unsigned char out[4096];
	long sent = 0;
	for (int stalls = 0; stalls < 3;) {
		for (unsigned i = 0; i < sizeof(out); i++)
			out[i] = (unsigned char)((sent + i) * 5 + ((sent + i) >> 9));
		long w = vt_syscall6(__NR_sendto, fds[0], (long)out, sizeof(out), MSG_NOSIGNAL | MSG_DONTWAIT, 0, 0);
		if (w == -EAGAIN) {
			// Let what is queued go out and the window close.
			nap(200);
			stalls++;
			continue;
		}
		if (w <= 0)
			break;
		sent += w;
		stalls = 0;
	}
	nap(2500);
	struct tcp_info ti;
	int len = sizeof(ti);
	getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
	long again = vt_syscall6(__NR_sendto, fds[0], (long)out, 1, MSG_NOSIGNAL | MSG_DONTWAIT, 0, 0);
	vt_result("zero-window-writer-blocked", again == -EAGAIN && sent > 0, "send %ld after %ld", again, sent);
	vt_result("zero-window-probing", ti.tcpi_state == 1 && ti.tcpi_backoff >= 1, "state %u probes %u backoff %u",
		  ti.tcpi_state, ti.tcpi_probes, ti.tcpi_backoff);
	static unsigned char in[8192];
	long got = 0, bad = -1;
	while (got < sent) {
		long n = recv_(fds[1], in, sizeof(in), 0);
		if (n <= 0)
			break;
		for (long i = 0; i < n && bad < 0; i++)
			if (in[i] != (unsigned char)((got + i) * 5 + ((got + i) >> 9)))
				bad = got + i;
		got += n;
	}
	vt_result("zero-window-drained", got == sent && bad < 0, "got %ld of %ld bad %ld", got, sent, bad);
	close_(fds[0]);
	close_(fds[1]);
}

// sendfile from a file to a connection, as web servers send: every byte
// arrives and each call moves the offset on.
static void test_sendfile(long lfd)
{
	static unsigned char blk[65536];
	long f = vt_syscall3(__NR_open, (long)"/tmp/sf", 0102 | 01000, 0644);
	for (unsigned i = 0; i < sizeof(blk); i++)
		blk[i] = (unsigned char)(i * 13);
	for (int i = 0; i < 16; i++)
		vt_syscall3(__NR_write, f, (long)blk, sizeof(blk));
	close_(f);
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("sendfile", 0, "pair failed");
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		close_(fds[1]);
		long in = vt_syscall3(__NR_open, (long)"/tmp/sf", 0, 0);
		long off = 0, total = 0, r;
		while ((r = vt_syscall4(__NR_sendfile64, fds[0], in, (long)&off, 1 << 20)) > 0)
			total += r;
		if (r < 0 || total != 16 * 65536)
			vt_printf("sendfile: last %ld total %ld\n", r, total);
		close_(fds[0]);
		vt_syscall1(__NR_exit, total == 16 * 65536 ? 0 : 1);
	}
	close_(fds[0]);
	long got = 0, bad = -1;
	for (;;) {
		long r = recv_(fds[1], blk, sizeof(blk), 0);
		if (r <= 0)
			break;
		for (long i = 0; i < r && bad < 0; i++)
			if (blk[i] != (unsigned char)(((got + i) & 65535) * 13))
				bad = got + i;
		got += r;
	}
	int status = 0;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("sendfile-1MiB", got == 16 * 65536 && bad < 0 && status == 0, "got %ld bad %ld status %x", got, bad, status);
	close_(fds[1]);
}

// With tcp_mem at one page, sendfile reserves its send memory page by
// page: the reservation finds the pressure, the send buffer is moderated
// down to what is queued, and one non-blocking call queues far less than
// an offload-sized segment. Everything queued still arrives.
static void test_sendfile_pressure(long lfd)
{
	static char saved[64];
	long n = vt_read_file("/proc/sys/net/ipv4/tcp_mem", saved, sizeof(saved) - 1);
	if (n <= 0)
		return (void)vt_result("sendfile-pressure", 0, "tcp_mem unreadable");
	saved[n] = 0;
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("sendfile-pressure", 0, "pair failed");
	int sndbuf0 = 0, sndbuf1 = 0, len = sizeof(int);
	getopt_(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf0, &len);
	vt_syscall3(__NR_fcntl, fds[0], F_SETFL, O_NONBLOCK);
	long in = vt_syscall3(__NR_open, (long)"/tmp/sf", 0, 0);
	long off = 0;
	write_sysctl("/proc/sys/net/ipv4/tcp_mem", "1 1 1");
	long r = vt_syscall4(__NR_sendfile64, fds[0], in, (long)&off, 1 << 20);
	len = sizeof(int);
	getopt_(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf1, &len);
	write_sysctl("/proc/sys/net/ipv4/tcp_mem", saved);
	close_(in);
	vt_result("sendfile-pressure", r > 0 && r < 32768 && sndbuf1 < sndbuf0, "queued %ld sndbuf %d -> %d", r,
		  sndbuf0, sndbuf1);
	static unsigned char blk[8192];
	long got = 0, bad = -1;
	while (got < r) {
		long k = recv_(fds[1], blk, sizeof(blk), 0);
		if (k <= 0)
			break;
		for (long i = 0; i < k && bad < 0; i++)
			if (blk[i] != (unsigned char)(((got + i) & 65535) * 13))
				bad = got + i;
		got += k;
	}
	vt_result("sendfile-pressure-arrives", got == r && bad < 0, "got %ld of %ld bad %ld", got, r, bad);
	close_(fds[0]);
	close_(fds[1]);
}

// A TcpExt counter of /proc/net/netstat by name, -1 when not found.
static long tcp_ext(const char *name)
{
	static char buf[8192];
	long n = vt_read_file("/proc/net/netstat", buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	// Field index of the name on the first TcpExt line, then that field
	// of the second.
	char *names = strstr(buf, "TcpExt:"), *values = names ? strstr(names + 7, "TcpExt:") : 0;
	if (!values)
		return -1;
	int idx = -1, f = 0;
	size_t nl = strlen(name);
	for (char *p = names + 7; p < values && *p != '\n'; f++) {
		while (*p == ' ')
			p++;
		if (!strncmp(p, name, nl) && (p[nl] == ' ' || p[nl] == '\n')) {
			idx = f;
			break;
		}
		while (*p && *p != ' ' && *p != '\n')
			p++;
	}
	if (idx < 0)
		return -1;
	char *p = values + 7;
	for (f = 0; f < idx; f++) {
		while (*p == ' ')
			p++;
		while (*p && *p != ' ' && *p != '\n')
			p++;
	}
	return strtol(p, 0, 10);
}

// Orphans under TCP memory pressure (tcp_mem at one page): one closed with
// more than 2048 bytes queued for a peer that reads nothing is reset at
// close; one closed before the pressure is reset by its next window probe.
// The peer reads what had arrived, then the reset.
static void test_orphan_memory(long lfd)
{
	static char saved[64];
	long n = vt_read_file("/proc/sys/net/ipv4/tcp_mem", saved, sizeof(saved) - 1);
	if (n <= 0)
		return (void)vt_result("orphan-memory", 0, "tcp_mem unreadable");
	saved[n] = 0;
	static const struct {
		const char *name;
		int pressure_at_close;
	} rows[] = {{"orphan-reset-at-close", 1}, {"orphan-reset-by-probe", 0}};
	static unsigned char blk[16384];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long fds[2];
		if (pair(lfd, 5001, fds)) {
			vt_result(rows[i].name, 0, "pair failed");
			continue;
		}
		long aborts0 = tcp_ext("TCPAbortOnMemory");
		vt_syscall3(__NR_fcntl, fds[0], F_SETFL, O_NONBLOCK);
		long sent = 0, r;
		while ((r = send_(fds[0], blk, sizeof(blk))) > 0)
			sent += r;
		if (rows[i].pressure_at_close)
			write_sysctl("/proc/sys/net/ipv4/tcp_mem", "1 1 1");
		close_(fds[0]);
		if (!rows[i].pressure_at_close) {
			nap(20);
			write_sysctl("/proc/sys/net/ipv4/tcp_mem", "1 1 1");
		}
		// At close the reset is immediate; a probe waits for its timer.
		long aborts = tcp_ext("TCPAbortOnMemory");
		for (int t = 0; t < 200 && aborts == aborts0 && !rows[i].pressure_at_close; t++) {
			nap(50);
			aborts = tcp_ext("TCPAbortOnMemory");
		}
		write_sysctl("/proc/sys/net/ipv4/tcp_mem", saved);
		// The reset reaches the peer before it reads (anything it sends
		// later would be refused as well, so that proves nothing).
		nap(100);
		int soerr = 0, len = sizeof(soerr);
		getopt_(fds[1], SOL_SOCKET, SO_ERROR, &soerr, &len);
		struct timeval tmo = {3, 0};
		setopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tmo, sizeof(tmo));
		long got = 0;
		while ((r = recv_(fds[1], blk, sizeof(blk), 0)) > 0)
			got += r;
		vt_result(rows[i].name, aborts == aborts0 + 1 && soerr == ECONNRESET && r == 0 && got < sent,
			  "aborts %ld -> %ld, peer error %d, sent %ld, peer read %ld then %ld", aborts0, aborts, soerr, sent,
			  got, r);
		close_(fds[1]);
	}
}

// A megabyte spliced from the receiving socket into a pipe and read from
// there, every byte in order; the sender's end closes the stream.
static void test_splice(long lfd)
{
	static unsigned char blk[65536];
	long fds[2];
	int pfd[2];
	if (pair(lfd, 5001, fds) || vt_syscall1(__NR_pipe, (long)pfd))
		return (void)vt_result("splice", 0, "pair or pipe failed");
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		close_(fds[1]);
		for (long sent = 0; sent < (1 << 20);) {
			for (unsigned i = 0; i < sizeof(blk); i++)
				blk[i] = (unsigned char)((sent + i) * 7 + 3);
			long r = send_(fds[0], blk, sizeof(blk));
			if (r <= 0)
				vt_syscall1(__NR_exit, 1);
			sent += r;
		}
		close_(fds[0]);
		vt_syscall1(__NR_exit, 0);
	}
	close_(fds[0]);
	long got = 0, bad = -1, r;
	while ((r = vt_syscall6(__NR_splice, fds[1], 0, pfd[1], 0, 16384, 0)) > 0) {
		long n = vt_syscall3(__NR_read, pfd[0], (long)blk, r);
		if (n != r) {
			bad = got;
			break;
		}
		for (long i = 0; i < n && bad < 0; i++)
			if (blk[i] != (unsigned char)((got + i) * 7 + 3))
				bad = got + i;
		got += n;
	}
	int status = 0;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("splice-to-pipe", r == 0 && got == (1 << 20) && bad < 0 && status == 0,
		  "last %ld got %ld first bad %ld status %x", r, got, bad, status);
	// The listener has nothing to splice.
	vt_expect_ret("splice-listener", vt_syscall6(__NR_splice, lfd, 0, pfd[1], 0, 100, 0), -107);
	close_(fds[1]);
	close_(pfd[0]);
	close_(pfd[1]);
}

static void test_half_close(long lfd)
{
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("half-close", 0, "pair failed");
	char buf[16];
	send_(fds[0], "req", 3);
	vt_syscall2(__NR_shutdown, fds[0], SHUT_WR);
	long r = recv_all(fds[1], (unsigned char *)buf, 16);
	vt_result("half-close-eof", r == 3, "got %ld", r);
	// Poll tells the two halves apart: the side that shut its sending
	// has no room to write, the side that met the FIN still has.
	const struct {
		const char *name;
		long fd;
		short revents;
	} polls[] = {
		{"half-close-poll-shut", fds[0], 0},
		{"half-close-poll-peer", fds[1], POLLIN | POLLRDHUP | POLLOUT},
	};
	for (unsigned i = 0; i < sizeof(polls) / sizeof(polls[0]); i++) {
		struct pollfd p = {(int)polls[i].fd, POLLIN | POLLOUT | POLLRDHUP, 0};
		vt_syscall3(__NR_poll, &p, 1, 0);
		vt_result(polls[i].name, p.revents == polls[i].revents, "revents %#x", (unsigned)p.revents);
	}
	// The other direction still flows.
	vt_expect_ret("half-close-reply", send_(fds[1], "reply", 5), 5);
	close_(fds[1]);
	r = recv_all(fds[0], (unsigned char *)buf, 16);
	vt_result("half-close-read", r == 5 && buf[0] == 'r', "got %ld", r);
	vt_expect_ret("send-after-shutdown", send_(fds[0], "x", 1), -EPIPE);
	close_(fds[0]);
}

static void test_resets(long lfd)
{
	long fds[2];
	char buf[16];
	// Closing with unread data resets the peer.
	if (pair(lfd, 5001, fds) == 0) {
		send_(fds[0], "unread", 6);
		nap(50);
		close_(fds[1]);
		nap(50);
		long r = recv_(fds[0], buf, sizeof(buf), 0);
		vt_result("rst-unread", r == -ECONNRESET, "got %ld", r);
		close_(fds[0]);
	}
	// Zero linger aborts.
	if (pair(lfd, 5001, fds) == 0) {
		struct linger l = {1, 0};
		setopt(fds[0], SOL_SOCKET, SO_LINGER, &l, sizeof(l));
		const long aborts0 = tcp_ext("TCPAbortOnData");
		close_(fds[0]);
		nap(50);
		long r = recv_(fds[1], buf, sizeof(buf), 0);
		vt_result("rst-linger0", r == -ECONNRESET, "got %ld", r);
		const long aborts1 = tcp_ext("TCPAbortOnData");
		vt_result("rst-linger0-counted", aborts0 >= 0 && aborts1 == aborts0 + 1, "TCPAbortOnData %ld -> %ld",
			  aborts0, aborts1);
		close_(fds[1]);
	}
	long fd = sock(SOCK_STREAM, 0);
	vt_expect_ret("refused", connect_(fd, 5999), -ECONNREFUSED);
	close_(fd);
}

// The filter table through the netfilter tests' own client (its output in
// /tmp/iptctl.out).
static int iptctl(const char *args)
{
	char cmd[128];
	snprintf(cmd, sizeof(cmd), "/bin/nf-iptctl %s > /tmp/iptctl.out 2>&1", args);
	return system(cmd);
}

// Packets the first INPUT rule has seen, or -1.
static long rule0_pkts(void)
{
	if (iptctl("show"))
		return -1;
	FILE *f = fopen("/tmp/iptctl.out", "r");
	char line[128];
	unsigned long pkts;
	long got = -1;
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "iptctl: rule 0 standard pkts %lu", &pkts) == 1)
			got = (long)pkts;
	if (f)
		fclose(f);
	return got;
}

static long now_ms(void)
{
	struct timespec t;
	vt_syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, (long)&t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The peer goes silent mid-transfer (its INPUT drops the connection's
// segments): each retransmission of the unacknowledged byte doubles the
// timeout (TCP_INFO's rto at each backoff), and the timer follows it (the
// gaps between retransmissions grow by the same factor).
static void inject_icmp(long raw, int code, unsigned short mtu, unsigned short sport, unsigned short dport,
			unsigned int seq);
#define inject_unreach(raw, sport, dport, seq) inject_icmp(raw, 1, 0, sport, dport, seq)

static void test_rto_backoff(void)
{
	long lfd = listener(5002), fds[2];
	if (lfd < 0 || pair(lfd, 5002, fds))
		return (void)vt_result("rto-backoff", 0, "pair failed");
	char buf[8];
	send_(fds[0], "ab", 2);
	recv_all(fds[1], (unsigned char *)buf, 2);
	if (!vt_result("rto-peer-silent", iptctl("drop-tcp IN 5002") == 0, "iptctl failed"))
		return;
	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, sw(ETH_P_ALL));
	send_(fds[0], "c", 1);
	unsigned rto_at[8] = {0};
	long seen_at[8] = {0};
	int top = -1, changed = 0, bad_retrans = 0;
	for (long end = now_ms() + 8000; now_ms() < end && top < 4;) {
		struct tcp_info ti;
		int len = sizeof(ti);
		getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
		int b = ti.tcpi_backoff;
		if (b < 8 && !rto_at[b]) {
			rto_at[b] = ti.tcpi_rto;
			seen_at[b] = now_ms();
			bad_retrans += ti.tcpi_retransmits != b;
		} else if (b < 8 && rto_at[b] != ti.tcpi_rto) {
			changed++;
		}
		if (b > top)
			top = b;
		nap(10);
	}
	// A host-unreachable for the segment at SND.UNA takes back one step of
	// the backoff (the tap gives the segment's sequence).
	{
		struct sockaddr_in ca;
		int alen = sizeof(ca);
		vt_syscall3(__NR_getsockname, fds[0], (long)&ca, (long)&alen);
		static unsigned char frame[2048];
		long seq = -1;
		for (;;) {
			long n = vt_syscall6(__NR_recvfrom, tap, (long)frame, sizeof(frame), MSG_DONTWAIT, 0, 0);
			if (n < 0)
				break;
			const unsigned char *ip = frame + 14, *t = ip + (ip[0] & 15) * 4;
			if (n >= 55 && frame[12] == 8 && frame[23] == IPPROTO_TCP && ((t[2] << 8) | t[3]) == 5002 &&
			    ((t[0] << 8) | t[1]) == sw(ca.sin_port) && (n - 14 - (ip[0] & 15) * 4 - (t[12] >> 4) * 4) == 1)
				seq = (long)((unsigned)t[4] << 24 | (unsigned)t[5] << 16 | (unsigned)t[6] << 8 | t[7]);
		}
		long icmp = sock(SOCK_RAW, IPPROTO_ICMP);
		struct tcp_info ti;
		int len = sizeof(ti);
		getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
		const int b0 = ti.tcpi_backoff;
		if (seq >= 0 && icmp >= 0)
			inject_unreach(icmp, sw(ca.sin_port), 5002, (unsigned int)seq);
		nap(20);
		len = sizeof(ti);
		getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
		vt_result("rto-unreach-reverts-backoff", seq >= 0 && b0 >= 2 && ti.tcpi_backoff == b0 - 1,
			  "seq %ld, backoff %d -> %d", seq, b0, (int)ti.tcpi_backoff);
		close_(icmp);
		close_(tap);
	}
	iptctl("flush");
	int doubling = top >= 4 && !changed && !bad_retrans;
	char why[200] = "";
	for (int b = 1; b <= 4 && b <= top; b++) {
		if (rto_at[b - 1] && rto_at[b] && rto_at[b] != 2 * rto_at[b - 1])
			doubling = 0;
		snprintf(why + strlen(why), sizeof(why) - strlen(why), " %u", rto_at[b]);
	}
	vt_result("rto-doubles", doubling && rto_at[1] >= 200000, "backoff reached %d, rto %u then%s us; %d changes %d bad counts",
		  top, rto_at[0], why, changed, bad_retrans);
	// Expected 400 ms from the first to the second retransmission, 1600 ms
	// from the third to the fourth.
	long first = seen_at[2] - seen_at[1], last = seen_at[4] - seen_at[3];
	vt_result("rto-gaps-grow", top >= 4 && seen_at[1] && last * 2 > first * 3, "gaps %ld ms then %ld ms", first, last);
	struct linger l = {1, 0};
	setopt(fds[0], SOL_SOCKET, SO_LINGER, &l, sizeof(l));
	close_(fds[0]);
	close_(fds[1]);
	close_(lfd);
}

// The sequence of the last 1-byte segment from sport to dport the tap saw,
// or -1.
static long tap_last_seq(long tap, unsigned short sport, unsigned short dport)
{
	static unsigned char frame[2048];
	long seq = -1;
	for (;;) {
		long n = vt_syscall6(__NR_recvfrom, tap, (long)frame, sizeof(frame), MSG_DONTWAIT, 0, 0);
		if (n < 0)
			return seq;
		const unsigned char *ip = frame + 14, *t = ip + (ip[0] & 15) * 4;
		if (n >= 55 && frame[12] == 8 && frame[23] == IPPROTO_TCP && ((t[2] << 8) | t[3]) == dport &&
		    ((t[0] << 8) | t[1]) == sport && (n - 14 - (ip[0] & 15) * 4 - (t[12] >> 4) * 4) == 1)
			seq = (long)((unsigned)t[4] << 24 | (unsigned)t[5] << 16 | (unsigned)t[6] << 8 | t[7]);
	}
}

// A sender that may not fragment, told twice that its path is smaller than
// the route can go (the first fragmentation-needed locks the route at its
// floor, the second asks below it), ends with EMSGSIZE when its peer stays
// silent; one that may fragment ends with the plain time-out. The route
// cache is flushed after, since the loopback route was locked.
static void test_frag_needed_soft_error(void)
{
	static const struct {
		const char *name;
		int pmtudisc;
		long want;
	} rows[] = {
		{"frag-needed-df-emsgsize", IP_PMTUDISC_DO, -EMSGSIZE},
		{"frag-needed-nodf-timeout", IP_PMTUDISC_DONT, -ETIMEDOUT},
	};
	char old[16] = "15\n";
	long n = vt_read_file("/proc/sys/net/ipv4/tcp_retries2", old, sizeof(old) - 1);
	if (n > 0)
		old[n] = 0;
	write_sysctl("/proc/sys/net/ipv4/tcp_retries2", "3\n");
	long lfd = listener(5004);
	long icmp = sock(SOCK_RAW, IPPROTO_ICMP);
	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, sw(ETH_P_ALL));
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long fds[2];
		if (lfd < 0 || icmp < 0 || tap < 0 || pair(lfd, 5004, fds)) {
			vt_result(rows[i].name, 0, "set-up failed");
			continue;
		}
		setopt(fds[0], SOL_IP, IP_MTU_DISCOVER, &rows[i].pmtudisc, sizeof(int));
		struct sockaddr_in ca;
		int alen = sizeof(ca);
		vt_syscall3(__NR_getsockname, fds[0], (long)&ca, (long)&alen);
		iptctl("drop-tcp IN 5004");
		tap_last_seq(tap, 0, 0);
		send_(fds[0], "x", 1);
		nap(50);
		long seq = tap_last_seq(tap, sw(ca.sin_port), 5004);
		if (seq >= 0) {
			inject_icmp(icmp, 4, 300, sw(ca.sin_port), 5004, (unsigned int)seq);
			inject_icmp(icmp, 4, 400, sw(ca.sin_port), 5004, (unsigned int)seq);
		}
		char c;
		long r = recv_(fds[0], &c, 1, 0);
		vt_result(rows[i].name, seq >= 0 && r == rows[i].want, "seq %ld, recv %ld", seq, r);
		iptctl("flush");
		write_sysctl("/proc/sys/net/ipv4/route/flush", "1\n");
		close_(fds[0]);
		close_(fds[1]);
	}
	write_sysctl("/proc/sys/net/ipv4/tcp_retries2", old);
	close_(tap);
	close_(icmp);
	close_(lfd);
}

// With the SYN retry limit N (the socket's TCP_SYNCNT, or tcp_syn_retries),
// a connect that hears nothing fails with ETIMEDOUT at the first time-out
// at least the span of N doublings from the minimum RTO after its first
// SYN: from a 3 s initial RTO that is the second SYN for N up to 4 and the
// third for N = 5. The SYNs are counted by the rule that drops them.
static void test_syn_retries(void)
{
	static const struct {
		const char *name;
		int n, by_sysctl, syns;
	} rows[] = {{"syncnt-1", 1, 0, 2}, {"syn-retries-sysctl-2", 2, 1, 2}, {"syncnt-5", 5, 0, 3}};
	char old[16] = "5\n";
	long n = vt_read_file("/proc/sys/net/ipv4/tcp_syn_retries", old, sizeof(old) - 1);
	if (n > 0)
		old[n] = 0;
	if (!vt_result("syn-drop-rule", iptctl("drop-tcp IN 5003") == 0, "iptctl failed"))
		return;
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long before = rule0_pkts(), fd = sock(SOCK_STREAM, 0);
		if (rows[i].by_sysctl) {
			write_sysctl("/proc/sys/net/ipv4/tcp_syn_retries", rows[i].n == 2 ? "2\n" : "1\n");
		} else {
			int v = rows[i].n;
			setopt(fd, SOL_TCP, TCP_SYNCNT, &v, sizeof(v));
		}
		long r = connect_(fd, 5003);
		long after = rule0_pkts();
		write_sysctl("/proc/sys/net/ipv4/tcp_syn_retries", old);
		vt_result(rows[i].name, r == -ETIMEDOUT && before >= 0 && after - before == rows[i].syns,
			  "connect %ld, %ld SYNs", r, after - before);
		close_(fd);
	}
	iptctl("flush");
}

static void test_options(long lfd)
{
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("options", 0, "pair failed");
	int v = 1, len = sizeof(v);
	vt_expect_ret("nodelay-set", setopt(fds[0], SOL_TCP, TCP_NODELAY, &v, sizeof(v)), 0);
	v = 0;
	getopt_(fds[0], SOL_TCP, TCP_NODELAY, &v, &len);
	vt_result("nodelay-get", v == 1 && len == 4, "v %d len %d", v, len);
	len = sizeof(v);
	getopt_(fds[0], SOL_TCP, TCP_MAXSEG, &v, &len);
	vt_result("maxseg", v > 0 && v <= 65495, "mss %d", v);
	v = 30;
	vt_expect_ret("keepidle-set", setopt(fds[0], SOL_TCP, TCP_KEEPIDLE, &v, sizeof(v)), 0);
	len = sizeof(v);
	getopt_(fds[0], SOL_TCP, TCP_KEEPIDLE, &v, &len);
	vt_result("keepidle-get", v == 30, "v %d", v);
	v = 0;
	vt_expect_ret("keepcnt-zero", setopt(fds[0], SOL_TCP, TCP_KEEPCNT, &v, sizeof(v)), -EINVAL);
	vt_expect_ret("short-optlen", setopt(fds[0], SOL_TCP, TCP_NODELAY, &v, 2), -EINVAL);
	vt_expect_ret("unknown-opt", setopt(fds[0], SOL_TCP, 99, &v, sizeof(v)), -ENOPROTOOPT);
	len = -1;
	vt_expect_ret("get-negative-optlen", getopt_(fds[0], SOL_TCP, TCP_NODELAY, &v, &len), -EINVAL);
#define NO_GET (-2147483647 - 1)
	// Ranges and what reads back (fin timeout 60 s; defer-accept seconds
	// become SYN-ACK retransmissions of 3, 6, 12 s and back).
	static const struct {
		const char *name;
		int opt, val;
		long ret;
		int get; // read back after a successful set, unless NO_GET
	} opts[] = {
		{"maxseg-87", TCP_MAXSEG, 87, -EINVAL, NO_GET},
		{"maxseg-88", TCP_MAXSEG, 88, 0, NO_GET},
		{"maxseg-32768", TCP_MAXSEG, 32768, -EINVAL, NO_GET},
		{"keepcnt-128", TCP_KEEPCNT, 128, -EINVAL, NO_GET},
		{"keepcnt-127", TCP_KEEPCNT, 127, 0, 127},
		{"syncnt-128", TCP_SYNCNT, 128, -EINVAL, NO_GET},
		{"linger2-above-fin-timeout", TCP_LINGER2, 100, 0, 60},
		{"linger2-negative", TCP_LINGER2, -5, 0, -1},
		{"linger2-30", TCP_LINGER2, 30, 0, 30},
		{"defer-accept-1", TCP_DEFER_ACCEPT, 1, 0, 3},
		{"defer-accept-4", TCP_DEFER_ACCEPT, 4, 0, 9},
		{"defer-accept-10", TCP_DEFER_ACCEPT, 10, 0, 21},
		{"window-clamp-0-connected", TCP_WINDOW_CLAMP, 0, -EINVAL, NO_GET},
		{"window-clamp-10", TCP_WINDOW_CLAMP, 10, 0, 128},
		{"info-read-only", TCP_INFO, 1, -ENOPROTOOPT, NO_GET},
	};
	for (unsigned i = 0; i < sizeof(opts) / sizeof(opts[0]); i++) {
		int val = opts[i].val, got = 0;
		long r = setopt(fds[0], SOL_TCP, opts[i].opt, &val, sizeof(val));
		len = sizeof(got);
		if (r == 0 && opts[i].get != NO_GET)
			getopt_(fds[0], SOL_TCP, opts[i].opt, &got, &len);
		vt_result(opts[i].name, r == opts[i].ret && (r || opts[i].get == NO_GET || got == opts[i].get),
			  "set %ld, read %d", r, got);
	}
	// Bound to lo by name (a whole interface request's length, as programs
	// pass it), the connection still carries data; an unknown name is refused.
	char ifr[40] = "lo";
	vt_expect_ret("bind-to-device", setopt(fds[0], SOL_SOCKET, SO_BINDTODEVICE, ifr, sizeof(ifr)), 0);
	vt_expect_ret("bind-to-unknown-device", setopt(fds[0], SOL_SOCKET, SO_BINDTODEVICE, "nosuch0", 8), -ENODEV);
	send_(fds[0], "d", 1);
	char d = 0;
	recv_(fds[1], &d, 1, 0);
	vt_result("bound-carries-data", d == 'd', "got %d", d);
	struct tcp_info ti;
	len = sizeof(ti);
	long r = getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
	vt_result("tcp-info", r == 0 && len == 104 && ti.tcpi_state == 1 && ti.tcpi_snd_cwnd > 0, "r %ld len %d st %d",
		  r, len, ti.tcpi_state);
	// The idle times are milliseconds: a tenth of a second after the
	// last byte each way, not a hundred seconds.
	nap(100);
	len = sizeof(ti);
	r = getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
	vt_result("tcp-info-idle-ms",
		  r == 0 && ti.tcpi_last_data_sent >= 100 && ti.tcpi_last_data_sent < 5000 &&
			  ti.tcpi_last_ack_recv < 5000,
		  "sent %u ack %u ms ago", ti.tcpi_last_data_sent, ti.tcpi_last_ack_recv);
	char name[16] = {0};
	len = sizeof(name);
	r = getopt_(fds[0], SOL_TCP, TCP_CONGESTION, name, &len);
	vt_result("congestion-name", r == 0 && name[0] != 0, "r %ld", r);
	vt_expect_ret("congestion-unknown", setopt(fds[0], SOL_TCP, TCP_CONGESTION, "nosuch", 6), -2);
	close_(fds[0]);
	close_(fds[1]);

	// An accepted connection takes the listener's socket options, except
	// its priority, which starts at 0.
	long pl = listener(5012);
	int prio = 5, ka = 1;
	setopt(pl, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio));
	setopt(pl, SOL_SOCKET, SO_KEEPALIVE, &ka, sizeof(ka));
	if (pair(pl, 5012, fds))
		return (void)vt_result("accepted-options", 0, "pair failed");
	prio = ka = -1;
	len = sizeof(prio);
	getopt_(fds[1], SOL_SOCKET, SO_PRIORITY, &prio, &len);
	len = sizeof(ka);
	getopt_(fds[1], SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
	vt_result("accepted-priority-zero-keepalive-kept", prio == 0 && ka == 1, "priority %d keepalive %d", prio, ka);
	close_(fds[0]);
	close_(fds[1]);
	close_(pl);
}

static unsigned short tcp_csum(unsigned int s, unsigned int d, const unsigned char *seg, int len)
{
	unsigned long sum = (s & 0xffff) + (s >> 16) + (d & 0xffff) + (d >> 16) + sw(IPPROTO_TCP) + sw((unsigned short)len);
	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)(seg[i] | seg[i + 1] << 8);
	if (len & 1)
		sum += seg[len - 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

// A segment to 127.0.0.1:dport from sport through a raw socket.
static void inject(long raw, unsigned short sport, unsigned short dport, unsigned int seq, unsigned int ack,
		   unsigned char flags, int doff_words, int len, int good_csum)
{
	unsigned char seg[64] = {0};
	struct tcphdr *th = (struct tcphdr *)seg;
	th->source = sw(sport);
	th->dest = sw(dport);
	th->seq = sl(seq);
	th->ack_seq = sl(ack);
	seg[12] = (unsigned char)(doff_words << 4);
	seg[13] = flags;
	th->window = sw(1024);
	th->check = 0;
	th->check = tcp_csum(LO, LO, seg, len);
	if (!good_csum)
		th->check ^= 0x1234;
	struct sockaddr_in to = {AF_INET, 0, {LO}, {0}};
	vt_syscall6(__NR_sendto, raw, (long)seg, len, 0, (long)&to, sizeof(to));
}

static long snmp_field(const char *name)
{
	static char buf[8192];
	if (vt_read_file("/proc/net/snmp", buf, sizeof(buf)) <= 0)
		return -1;
	// The "Tcp:" header line names the fields; the next line has values.
	char *h = buf;
	while (*h && !(h[0] == 'T' && h[1] == 'c' && h[2] == 'p' && h[3] == ':'))
		while (*h && *h++ != '\n')
			;
	char *v = h;
	while (*v && *v != '\n')
		v++;
	if (!*v)
		return -1;
	v++;
	int idx = -1, n = 0;
	for (char *p = h + 4; *p && *p != '\n';) {
		while (*p == ' ')
			p++;
		const char *q = name;
		char *s = p;
		while (*q && *s == *q)
			s++, q++;
		if (!*q && (*s == ' ' || *s == '\n'))
			idx = n;
		while (*p && *p != ' ' && *p != '\n')
			p++;
		n++;
	}
	if (idx < 0)
		return -1;
	char *p = v + 4;
	for (int i = 0; i <= idx; i++) {
		while (*p == ' ')
			p++;
		long val = 0;
		if (*p == '-')
			p++;
		while (*p >= '0' && *p <= '9')
			val = val * 10 + (*p++ - '0');
		if (i == idx)
			return val;
	}
	return -1;
}

static void test_bad_input(long lfd)
{
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("bad-input", 0, "pair failed");
	struct sockaddr_in a;
	int alen = sizeof(a);
	vt_syscall3(__NR_getsockname, fds[0], (long)&a, (long)&alen);
	unsigned short cport = sw(a.sin_port);
	long raw = sock(SOCK_RAW, IPPROTO_TCP);
	if (!vt_result("raw-socket", raw >= 0, "socket %ld", raw))
		return;
	long errs0 = snmp_field("InErrs");
	// Bad checksum, data offset past the segment, offset below 5, SYN+FIN,
	// SYN+RST, no flags at all: all counted as errors and dropped.
	inject(raw, cport, 5001, 1, 0, TCPHDR_ACK, 5, 20, 0);
	inject(raw, cport, 5001, 1, 0, TCPHDR_ACK, 15, 24, 1);
	inject(raw, cport, 5001, 1, 0, TCPHDR_ACK, 3, 20, 1);
	inject(raw, cport, 5001, 1, 0, TCPHDR_SYN | TCPHDR_FIN, 5, 20, 1);
	inject(raw, cport, 5001, 1, 0, TCPHDR_SYN | TCPHDR_RST, 5, 20, 1);
	inject(raw, cport, 5001, 1, 0, 0, 5, 20, 1);
	// An option list that runs past the header: a length byte of 40 in a
	// 4-byte option area; the segment itself is a blind out-of-window ACK.
	{
		unsigned char seg[24] = {0};
		struct tcphdr *th = (struct tcphdr *)seg;
		th->source = sw(cport);
		th->dest = sw(5001);
		th->seq = sl(7);
		seg[12] = 6 << 4;
		seg[13] = TCPHDR_ACK;
		seg[20] = 8; // timestamp kind
		seg[21] = 40;
		th->check = tcp_csum(LO, LO, seg, 24);
		struct sockaddr_in to = {AF_INET, 0, {LO}, {0}};
		vt_syscall6(__NR_sendto, raw, (long)seg, 24, 0, (long)&to, sizeof(to));
	}
	// Blind RST and SYN with sequence numbers far outside the window.
	inject(raw, cport, 5001, 0x12345678, 0, TCPHDR_RST, 5, 20, 1);
	inject(raw, cport, 5001, 0x22345678, 0, TCPHDR_SYN, 5, 20, 1);
	nap(100);
	long errs1 = snmp_field("InErrs");
	vt_result("bad-counted", errs0 >= 0 && errs1 - errs0 >= 6, "InErrs %ld -> %ld", errs0, errs1);
	char buf[8];
	vt_expect_ret("survives-send", send_(fds[0], "ok", 2), 2);
	long r = recv_all(fds[1], (unsigned char *)buf, 2);
	vt_result("survives-blind", r == 2 && buf[0] == 'o', "got %ld", r);
	close_(raw);
	close_(fds[0]);
	close_(fds[1]);
}

// CurrEstab counts the connections now established: both ends of each
// new pair, none of them once closed.
static void test_curr_estab(long lfd)
{
	long p[3][2];
	int n = 0;
	nap(50);
	long c0 = snmp_field("CurrEstab");
	while (n < 3 && pair(lfd, 5001, p[n]) == 0)
		n++;
	long c1 = snmp_field("CurrEstab");
	for (int i = 0; i < n; i++) {
		close_(p[i][0]);
		close_(p[i][1]);
	}
	nap(100);
	long c2 = snmp_field("CurrEstab");
	vt_result("curr-estab", n == 3 && c1 - c0 == 6 && c2 == c0, "pairs %d, CurrEstab %ld -> %ld -> %ld", n, c0,
		  c1, c2);
}

// A SYN that a time-wait sock would take for a new incarnation, on a port
// nobody listens on any more, is answered with the old connection's ACK.
static void test_tw_syn_no_listener(long lfd)
{
	long raw = sock(SOCK_RAW, IPPROTO_TCP);
	long fds[2];
	if (raw < 0 || pair(lfd, 5001, fds))
		return (void)vt_result("tw-syn-no-listener", 0, "raw %ld or pair failed", raw);
	struct sockaddr_in a;
	int alen = sizeof(a);
	vt_syscall3(__NR_getsockname, fds[0], (long)&a, (long)&alen);
	const unsigned short cport = sw(a.sin_port);
	close_(fds[0]);
	char c;
	recv_(fds[1], &c, 1, 0);
	close_(fds[1]);
	// The accepted side's FIN gives the time-wait sock's next sequence.
	unsigned char pkt[128];
	unsigned int fin_seq = 0;
	int have_fin = 0;
	for (int tries = 0; tries < 100 && !have_fin; tries++) {
		long n = recv_(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n == -EAGAIN) {
			nap(10);
			continue;
		}
		const unsigned char *t = pkt + (pkt[0] & 15) * 4;
		const struct tcphdr *th = (const struct tcphdr *)t;
		if (n >= 40 && th->source == sw(5001) && th->dest == sw(cport) && (t[13] & TCPHDR_FIN)) {
			fin_seq = sl(th->seq);
			have_fin = 1;
		}
	}
	if (!have_fin) {
		close_(raw);
		return (void)vt_result("tw-syn-no-listener", 0, "no FIN seen");
	}
	// Drop what came before, the ACK of that FIN among it.
	nap(50);
	while (recv_(raw, pkt, sizeof(pkt), MSG_DONTWAIT) != -EAGAIN)
		;
	inject(raw, 5001, cport, fin_seq + 1000, 0, TCPHDR_SYN, 5, 20, 1);
	int acked = 0;
	for (int tries = 0; tries < 50 && !acked; tries++) {
		long n = recv_(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
		if (n == -EAGAIN) {
			nap(10);
			continue;
		}
		const unsigned char *t = pkt + (pkt[0] & 15) * 4;
		const struct tcphdr *th = (const struct tcphdr *)t;
		if (n >= 40 && th->source == sw(cport) && th->dest == sw(5001) && (t[13] & TCPHDR_ACK) &&
		    !(t[13] & (TCPHDR_SYN | TCPHDR_RST)))
			acked = sl(th->ack_seq) == fin_seq + 1;
	}
	vt_result("tw-syn-no-listener", acked, "no ACK of %u from the time-wait sock", fin_seq + 1);
	close_(raw);
}

// An ICMP host-unreachable from lo quoting 8 bytes of a TCP header that
// went from sport to dport.
static void inject_icmp(long raw, int code, unsigned short mtu, unsigned short sport, unsigned short dport,
			unsigned int seq)
{
	unsigned char m[36] = {0};
	m[0] = 3; // destination unreachable
	m[1] = (unsigned char)code;
	m[6] = (unsigned char)(mtu >> 8);
	m[7] = (unsigned char)mtu;
	unsigned char *ip = m + 8;
	ip[0] = 0x45;
	ip[3] = 40;
	ip[8] = 64;
	ip[9] = IPPROTO_TCP;
	memcpy(ip + 12, &(unsigned int){LO}, 4);
	memcpy(ip + 16, &(unsigned int){LO}, 4);
	const unsigned short ps = sw(sport), pd = sw(dport);
	const unsigned int sq = sl(seq);
	memcpy(ip + 20, &ps, 2);
	memcpy(ip + 22, &pd, 2);
	memcpy(ip + 24, &sq, 4);
	unsigned long sum = 0;
	for (int i = 0; i < (int)sizeof(m); i += 2)
		sum += (unsigned long)(m[i] | m[i + 1] << 8);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	unsigned short c = (unsigned short)~sum;
	memcpy(m + 2, &c, 2);
	struct sockaddr_in to = {AF_INET, 0, {LO}, {0}};
	vt_syscall6(__NR_sendto, raw, (long)m, sizeof(m), 0, (long)&to, sizeof(to));
}

// ICMP errors quoting TCP: one quoting a SYN-ACK gives up its request when
// it names the request's own sequence (the handshake's last ACK then finds
// nothing to accept) and is counted out of window otherwise; one quoting a
// sequence an established connection never sent is counted and ignored.
static void test_icmp_errors(long lfd)
{
	long raw = sock(SOCK_RAW, IPPROTO_TCP), icmp = sock(SOCK_RAW, IPPROTO_ICMP);
	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, sw(ETH_P_ALL));
	if (!vt_result("icmp-raw-sockets", raw >= 0 && icmp >= 0 && tap >= 0, "raw %ld icmp %ld tap %ld", raw, icmp, tap))
		return;
	static unsigned char frame[2048];
	static const struct {
		const char *name;
		unsigned int seq_off;
		int want_accept;
	} rows[] = {
		{"icmp-synack-other-seq", 5, 1},
		{"icmp-synack-drops-request", 0, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const unsigned short port = (unsigned short)(5220 + i), from = (unsigned short)(41020 + i);
		long l = listener(port);
		vt_syscall3(__NR_fcntl, l, F_SETFL, O_NONBLOCK);
		// The SYN-ACK must not reach the stack: the reset it draws from
		// the unbound port would end the request first. A tap still sees it.
		char rule[32];
		snprintf(rule, sizeof(rule), "drop-tcp IN %u", from);
		if (iptctl(rule)) {
			vt_result(rows[i].name, 0, "iptctl failed");
			close_(l);
			continue;
		}
		inject(raw, from, port, 1000, 0, TCPHDR_SYN, 5, 20, 1);
		unsigned int isn = 0;
		int have = 0;
		for (int tries = 0; tries < 100 && !have; tries++) {
			struct sockaddr_ll fa;
			int flen = sizeof(fa);
			long n = vt_syscall6(__NR_recvfrom, tap, (long)frame, sizeof(frame), MSG_DONTWAIT, (long)&fa, (long)&flen);
			if (n == -EAGAIN) {
				nap(10);
				continue;
			}
			if (n < 54 || fa.sll_pkttype == PACKET_OUTGOING || frame[12] != 8 || frame[13] != 0 ||
			    frame[23] != IPPROTO_TCP)
				continue;
			const unsigned char *ip = frame + 14, *t = ip + (ip[0] & 15) * 4;
			if (((t[0] << 8) | t[1]) == port && ((t[2] << 8) | t[3]) == from && (t[13] & TCPHDR_SYN)) {
				isn = (unsigned)t[4] << 24 | (unsigned)t[5] << 16 | (unsigned)t[6] << 8 | t[7];
				have = 1;
			}
		}
		iptctl("flush");
		if (!have) {
			vt_result(rows[i].name, 0, "no SYN-ACK");
			close_(l);
			continue;
		}
		long oow0 = tcp_ext("OutOfWindowIcmps");
		inject_unreach(icmp, port, from, isn + rows[i].seq_off);
		nap(50);
		long oow1 = tcp_ext("OutOfWindowIcmps");
		inject(raw, from, port, 1001, isn + 1, TCPHDR_ACK, 5, 20, 1);
		long a = -EAGAIN;
		for (int tries = 0; tries < 20 && a == -EAGAIN; tries++) {
			nap(10);
			a = accept_(l);
		}
		vt_result(rows[i].name, (a >= 0) == rows[i].want_accept && oow1 - oow0 == (rows[i].want_accept ? 1 : 0),
			  "accept %ld, OutOfWindowIcmps %ld -> %ld", a, oow0, oow1);
		if (a >= 0) {
			struct linger lg = {1, 0};
			setopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
			close_(a);
		}
		close_(l);
	}
	long fds[2];
	if (!pair(lfd, 5001, fds)) {
		struct sockaddr_in a;
		int alen = sizeof(a);
		vt_syscall3(__NR_getsockname, fds[0], (long)&a, (long)&alen);
		long oow0 = tcp_ext("OutOfWindowIcmps");
		struct tcp_info ti;
		int len = sizeof(ti);
		getopt_(fds[0], SOL_TCP, TCP_INFO, &ti, &len);
		inject_unreach(icmp, sw(a.sin_port), 5001, 0x40000000u);
		nap(50);
		long oow1 = tcp_ext("OutOfWindowIcmps");
		char buf[2];
		send_(fds[0], "ok", 2);
		long r = recv_all(fds[1], (unsigned char *)buf, 2);
		vt_result("icmp-established-out-of-window", oow1 - oow0 == 1 && r == 2, "OutOfWindowIcmps %ld -> %ld, read %ld",
			  oow0, oow1, r);
		close_(fds[0]);
		close_(fds[1]);
	}
	close_(tap);
	close_(icmp);
	close_(raw);
}

// The answer to a SYN injected from a port nobody listens on: the
// SYN-ACK's window is 4, 3 or 2 segments of the listener's MSS by its size,
// and it carries ECE only when tcp_ecn takes up the SYN's offer. A connect
// with tcp_ecn at 1 offers ECN in its own SYN.
static void test_syn_answers(void)
{
	static const struct {
		const char *name;
		int maxseg, ecn;
		unsigned short want_window;
		int want_ece;
	} rows[] = {
		{"synack-4-segments", 1460, 0, 4 * 1460, 0},
		{"synack-3-segments", 2960, 0, 3 * 2960, 0},
		{"synack-2-segments", 5000, 0, 2 * 5000, 0},
		{"synack-ecn", 5000, 1, 2 * 5000, 1},
	};
	long raw = sock(SOCK_RAW, IPPROTO_TCP);
	if (!vt_result("syn-raw-socket", raw >= 0, "socket %ld", raw))
		return;
	unsigned char pkt[128];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const unsigned short port = (unsigned short)(5200 + i), from = (unsigned short)(41000 + i);
		vt_write_file("/proc/sys/net/ipv4/tcp_ecn", rows[i].ecn ? "1\n" : "0\n");
		long l = sock(SOCK_STREAM, 0);
		setopt(l, SOL_TCP, TCP_MAXSEG, &rows[i].maxseg, sizeof(int));
		if (bind_(l, port) || vt_syscall2(__NR_listen, l, 8)) {
			vt_result(rows[i].name, 0, "listen failed");
			close_(l);
			continue;
		}
		inject(raw, from, port, 1000, 0, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, 5, 20, 1);
		long n = -1;
		const struct tcphdr *th = 0;
		for (int tries = 0; tries < 100 && !th; tries++) {
			n = recv_(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
			if (n == -EAGAIN) {
				nap(10);
				continue;
			}
			const struct tcphdr *t = (const struct tcphdr *)(pkt + (pkt[0] & 15) * 4);
			if (n >= 40 && t->source == sw(port) && t->dest == sw(from) && (pkt[(pkt[0] & 15) * 4 + 13] & TCPHDR_SYN))
				th = t;
		}
		if (!th) {
			vt_result(rows[i].name, 0, "no SYN-ACK (last read %ld)", n);
		} else {
			unsigned char flags = ((const unsigned char *)th)[13];
			vt_result(rows[i].name, sw(th->window) == rows[i].want_window && !!(flags & TCPHDR_ECE) == rows[i].want_ece,
				  "window %u flags %02x", sw(th->window), flags);
		}
		close_(l);
	}

	// A SYN asking for a window shift of 15 is taken as 14, and said so.
	{
		long l = listener(5211);
		unsigned char seg[24] = {0};
		struct tcphdr *th = (struct tcphdr *)seg;
		th->source = sw(41010);
		th->dest = sw(5211);
		th->seq = sl(1000);
		th->window = sw(1024);
		seg[12] = 6 << 4;
		seg[13] = TCPHDR_SYN;
		seg[20] = 3; // window scale
		seg[21] = 3;
		seg[22] = 15;
		seg[23] = 1; // no-operation
		th->check = tcp_csum(LO, LO, seg, 24);
		struct sockaddr_in to = {AF_INET, 0, {LO}, {0}};
		vt_syscall6(__NR_sendto, raw, (long)seg, 24, 0, (long)&to, sizeof(to));
		static char log[65536];
		long n = 0;
		int seen = 0;
		for (int tries = 0; tries < 50 && !seen; tries++) {
			nap(10);
			n = vt_syscall3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
			if (n > 0) {
				log[n] = 0;
				seen = strstr(log, "tcp_parse_options: Illegal window scaling value 15 >14 received.") != 0;
			}
		}
		vt_result("syn-wscale-15-logged", seen, "no line in the kernel log (read %ld)", n);
		close_(l);
	}

	// Our own SYN, seen on its way in through lo.
	vt_write_file("/proc/sys/net/ipv4/tcp_ecn", "1\n");
	long l = listener(5210);
	long c = sock(SOCK_STREAM, 0);
	int offered = 0;
	if (l >= 0 && !connect_(c, 5210)) {
		for (int tries = 0; tries < 50 && !offered; tries++) {
			long n = recv_(raw, pkt, sizeof(pkt), MSG_DONTWAIT);
			if (n == -EAGAIN)
				break;
			const unsigned char *t = pkt + (pkt[0] & 15) * 4;
			if (n >= 40 && ((const struct tcphdr *)t)->dest == sw(5210) && (t[13] & (TCPHDR_SYN | TCPHDR_ACK)) == TCPHDR_SYN)
				offered = (t[13] & (TCPHDR_ECE | TCPHDR_CWR)) == (TCPHDR_ECE | TCPHDR_CWR);
		}
	}
	vt_result("syn-offers-ecn", offered, "no SYN with ECE and CWR");
	vt_write_file("/proc/sys/net/ipv4/tcp_ecn", "0\n");
	close_(c);
	close_(l);
	close_(raw);
}

// A simultaneous open with ECN offered by both: the SYN whose answer is a
// SYN-ACK was held back by a drop rule; the SYN-ACK keeps ECE (ECN was
// agreed) and drops CWR (which only the offer carries), and both ends
// connect once the rule goes.
static void test_simultaneous_open(void)
{
	vt_write_file("/proc/sys/net/ipv4/tcp_ecn", "1\n");
	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, sw(ETH_P_ALL));
	long a = sock(SOCK_STREAM, 0), b = sock(SOCK_STREAM, 0);
	if (tap < 0 || bind_(a, 5301) || bind_(b, 5302) || iptctl("drop-tcp IN 5302")) {
		vt_result("simultaneous-open", 0, "set-up failed");
		goto out;
	}
	vt_syscall3(__NR_fcntl, a, F_SETFL, O_NONBLOCK);
	vt_syscall3(__NR_fcntl, b, F_SETFL, O_NONBLOCK);
	long ra = connect_(a, 5302); // its SYN is dropped
	long rb = connect_(b, 5301); // reaches a in SYN-SENT
	nap(50);
	iptctl("flush");
	static unsigned char frame[2048];
	int flags = -1;
	for (;;) {
		struct sockaddr_ll from;
		int flen = sizeof(from);
		long n = vt_syscall6(__NR_recvfrom, tap, (long)frame, sizeof(frame), MSG_DONTWAIT, (long)&from, (long)&flen);
		if (n < 0)
			break;
		if (from.sll_pkttype == PACKET_OUTGOING || n < 54 || frame[12] != 8 || frame[13] != 0 || frame[23] != IPPROTO_TCP)
			continue;
		const unsigned char *ip = frame + 14, *th = ip + (ip[0] & 15) * 4;
		if (((th[0] << 8) | th[1]) == 5301 && ((th[2] << 8) | th[3]) == 5302 &&
		    (th[13] & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK)) {
			flags = th[13];
			break;
		}
	}
	vt_result("simultaneous-open-synack", flags >= 0 && (flags & TCPHDR_ECE) && !(flags & TCPHDR_CWR),
		  "connects %ld %ld, SYN-ACK flags %#x", ra, rb, flags);
	// Both ends get there through the retransmissions.
	int ea = -1, eb = -1;
	for (int t = 0; t < 100 && (ea || eb); t++) {
		struct tcp_info ia, ib;
		int la = sizeof(ia), lb = sizeof(ib);
		getopt_(a, SOL_TCP, TCP_INFO, &ia, &la);
		getopt_(b, SOL_TCP, TCP_INFO, &ib, &lb);
		ea = ia.tcpi_state != 1;
		eb = ib.tcpi_state != 1;
		if (ea || eb)
			nap(100);
	}
	vt_result("simultaneous-open-connects", !ea && !eb, "a %s, b %s", ea ? "not established" : "established",
		  eb ? "not established" : "established");
out:
	iptctl("flush");
	vt_write_file("/proc/sys/net/ipv4/tcp_ecn", "0\n");
	close_(a);
	close_(b);
	close_(tap);
}

// A reader peeking for ten bytes has seen "hello" and sleeps for more when
// another reader takes three of them: the peek goes on from where that
// one stopped ("lo", then the next data), and the race is logged. (Going
// on after "hello" would show the bytes that follow as if they came after
// data no longer in the stream.)
static void test_peek_race(long lfd)
{
	long fds[2];
	if (pair(lfd, 5001, fds))
		return (void)vt_result("peek-race", 0, "pair failed");
	int p[2];
	vt_syscall1(__NR_pipe, (long)p);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char buf[16] = {0};
		long n = recv_(fds[1], buf, 10, MSG_PEEK | MSG_WAITALL);
		vt_syscall3(__NR_write, p[1], (long)buf, n > 0 ? n : 0);
		vt_syscall1(__NR_exit, 0);
	}
	nap(200); // the peeker waits for data
	send_(fds[0], "hello", 5);
	nap(200); // it has seen "hello" and waits for more
	char took[4] = {0};
	long t = recv_(fds[1], took, 3, 0);
	send_(fds[0], "world12345", 10);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	char got[16] = {0};
	long n = vt_syscall3(__NR_read, p[0], (long)got, sizeof(got) - 1);
	static char log[65536];
	long l = vt_syscall3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
	if (l > 0)
		log[l] = 0;
	vt_result("peek-race", t == 3 && n == 10 && !memcmp(got, "hellolowor", 10) && l > 0 &&
				       strstr(log, "Application bug, race in MSG_PEEK."),
		  "took %ld, peeked %ld '%s'", t, n, got);
	close_(p[0]);
	close_(p[1]);
	close_(fds[0]);
	close_(fds[1]);
}

// The receive queue and inode of a listener's /proc/net/tcp line on
// lo:port; -1 when there is no such line.
static long proc_listener_rx_queue(unsigned short port, unsigned long *ino)
{
	static char buf[1 << 18];
	long n = vt_read_file("/proc/net/tcp", buf, sizeof(buf) - 1);
	if (n < 0)
		return -1;
	buf[n] = 0;
	char key[48];
	snprintf(key, sizeof(key), "0100007F:%04X 00000000:0000 0A ", port);
	const char *p = strstr(buf, key);
	// After the state: the queues, the timer, retransmits, uid, probes, inode.
	unsigned long rx = 0;
	*ino = 0;
	if (!p || sscanf(p + strlen(key), "%*x:%lx %*x:%*x %*x %*u %*d %lu", &rx, ino) != 2)
		return -1;
	return (long)rx;
}

// A listener counts the connections waiting for accept, in TCP_INFO (with
// its backlog limit) and in /proc/net/tcp; accepting takes them off.
static void test_listen_backlog(void)
{
	long lfd = sock(SOCK_STREAM, 0);
	int one = 1;
	setopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	long r = bind_(lfd, 5005);
	if (!r)
		r = vt_syscall2(__NR_listen, lfd, 7);
	long c[2] = {sock(SOCK_STREAM, 0), sock(SOCK_STREAM, 0)};
	for (int i = 0; i < 2 && !r; i++)
		r = connect_(c[i], 5005);
	nap(50); // the handshakes' last ACKs queue the children
	struct {
		unsigned int waiting, limit;
		long rx_queue;
		unsigned long ino;
	} seen[2];
	for (int round = 0; round < 2; round++) {
		struct tcp_info ti = {0};
		int len = sizeof(ti);
		getopt_(lfd, SOL_TCP, TCP_INFO, &ti, &len);
		seen[round].waiting = ti.tcpi_unacked;
		seen[round].limit = ti.tcpi_sacked;
		seen[round].rx_queue = proc_listener_rx_queue(5005, &seen[round].ino);
		if (round == 0)
			for (int i = 0; i < 2; i++)
				close_(accept_(lfd));
	}
	vt_result("listen-backlog-counted",
		  !r && seen[0].waiting == 2 && seen[0].limit == 7 && seen[0].rx_queue == 2 && seen[1].waiting == 0 &&
			  seen[1].limit == 7 && seen[1].rx_queue == 0,
		  "r %ld, waiting %u/%u limit %u/%u proc %ld/%ld", r, seen[0].waiting, seen[1].waiting, seen[0].limit,
		  seen[1].limit, seen[0].rx_queue, seen[1].rx_queue);
	const unsigned long ino = socket_inode(lfd);
	vt_result("listen-proc-inode", ino && seen[0].ino == ino && seen[1].ino == ino, "proc %lu/%lu, fd %lu",
		  seen[0].ino, seen[1].ino, ino);
	close_(c[0]);
	close_(c[1]);
	close_(lfd);
}

static int tcp_bad_lines; // lines of /proc/net/tcp not 150 bytes long
static unsigned long tcp_tw_when_max; // the longest time-wait timer seen

static int count_tcp_lines(int *tw)
{
	static char buf[1 << 18];
	long n = vt_read_file("/proc/net/tcp", buf, sizeof(buf));
	int lines = 0;
	*tw = 0;
	tcp_bad_lines = 0;
	tcp_tw_when_max = 0;
	// Each line 150 bytes, the entries numbered 0, 1, 2, ... without a gap.
	for (long i = 0, start = 0, line = 0; i < n; i++)
		if (buf[i] == '\n') {
			if (i + 1 - start != 150)
				tcp_bad_lines++;
			if (line > 0) {
				const char *q = buf + start;
				while (*q == ' ')
					q++;
				long v = 0;
				while (*q >= '0' && *q <= '9')
					v = v * 10 + (*q++ - '0');
				if (v != line - 1)
					tcp_bad_lines++;
			}
			line++;
			start = i + 1;
		}
	for (long i = 0; i < n; i++) {
		if (buf[i] != '\n' || i + 1 >= n)
			continue;
		lines++;
		// " NN: AAAAAAAA:PPPP AAAAAAAA:PPPP ST"
		const char *p = buf + i + 1;
		while (*p == ' ')
			p++;
		while (*p && *p != ':')
			p++;
		if (*p && p[30] == '0' && p[31] == '6') {
			(*tw)++;
			// " 00000000:00000000 03:WWWWWWWW": the timer and its time.
			unsigned int tr = 0;
			unsigned long when = 0;
			if (sscanf(p + 51, "%x:%lx", &tr, &when) == 2 && tr == 3 && when > tcp_tw_when_max)
				tcp_tw_when_max = when;
		}
	}
	return lines;
}

// With time-wait recycling on, a closed connection whose peer's timestamp
// is kept in the peer record lets its tuple go after a few RTOs, not 60 s.
static void test_recycle(long lfd)
{
	int tw0, tw1, tw2;
	count_tcp_lines(&tw0);
	// The host route keeps the RTT of earlier connections (the simultaneous
	// open's took seconds), and a time-wait lasts a few of its RTOs: start
	// from a fresh route, as a loopback connection would find it.
	vt_write_file("/proc/sys/net/ipv4/route/flush", "0\n");
	if (!vt_result("recycle-on", vt_write_file("/proc/sys/net/ipv4/tcp_tw_recycle", "1\n") >= 0, "write failed"))
		return;
	int failed = 0;
	for (int i = 0; i < 20; i++) {
		long fds[2];
		if (pair(lfd, 5001, fds)) {
			failed = i + 1;
			break;
		}
		send_(fds[0], "x", 1);
		char c;
		recv_(fds[1], &c, 1, 0);
		close_(fds[0]);
		close_(fds[1]);
	}
	nap(50);
	count_tcp_lines(&tw1);
	nap(3000);
	count_tcp_lines(&tw2);
	vt_write_file("/proc/sys/net/ipv4/tcp_tw_recycle", "0\n");
	vt_result("recycled-time-wait-ends", !failed && tw1 > tw0 && tw2 <= tw0, "failed %d time-wait %d, %d, then %d",
		  failed, tw0, tw1, tw2);
}

// With the time-wait limit reached, closed connections leave no time-wait
// sock and say so (earlier time-wait socks may run out meanwhile).
static void test_tw_overflow(long lfd)
{
	static char old[32];
	long ol = vt_read_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", old, sizeof(old) - 1);
	if (!vt_result("tw-limit-read", ol > 0, "read %ld", ol))
		return;
	old[ol] = 0;
	int tw0, tw1;
	count_tcp_lines(&tw0);
	char lim[16];
	snprintf(lim, sizeof(lim), "%d\n", tw0);
	vt_write_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", lim);
	int failed = 0;
	for (int i = 0; i < 5; i++) {
		long fds[2];
		if (pair(lfd, 5001, fds)) {
			failed = i + 1;
			break;
		}
		close_(fds[0]);
		close_(fds[1]);
	}
	nap(50);
	count_tcp_lines(&tw1);
	vt_write_file("/proc/sys/net/ipv4/tcp_max_tw_buckets", old);
	static char log[65536];
	long l = vt_syscall3(__NR_syslog, 3, (long)log, sizeof(log) - 1);
	if (l > 0)
		log[l] = 0;
	vt_result("tw-overflow", !failed && tw1 <= tw0 && l > 0 && strstr(log, "TCP: time wait bucket table overflow"),
		  "failed %d time-wait %d then %d", failed, tw0, tw1);
}

static void test_many(long lfd, int wait_tw)
{
	int failed = 0;
	for (int i = 0; i < 1000 && !failed; i++) {
		long fds[2];
		if (pair(lfd, 5001, fds)) {
			failed = i + 1;
			break;
		}
		close_(fds[0]);
		close_(fds[1]);
	}
	vt_result("thousand-connections", !failed, "failed at %d", failed);
	nap(500);
	int tw;
	int lines = count_tcp_lines(&tw);
	// Left: the listener and the time-wait sockets, nothing else.
	// Each closed connection holds its tuple for the whole time-wait period.
	vt_result("only-time-wait-left", lines == 1 + tw && tw >= 1000, "lines %d time-wait %d", lines, tw);
	// The remaining time is in hundredths of a second: at most the 60 s.
	vt_result("time-wait-timer-ticks", tcp_tw_when_max > 0 && tcp_tw_when_max <= 6000, "longest %lu",
		  tcp_tw_when_max);
	// Read in many pieces: every line padded to 150 bytes, none lost or
	// doubled where one read ends and the next begins.
	vt_result("proc-tcp-lines", tcp_bad_lines == 0, "%d lines not 150 bytes or out of sequence", tcp_bad_lines);
	if (wait_tw) {
		// The period is 60 s; the reaping runs in timers and work that
		// a loaded host can hold back, so wait for it (bounded).
		nap(60000);
		for (int i = 0; i < 60; i++) {
			lines = count_tcp_lines(&tw);
			if (lines == 1 && tw == 0)
				break;
			nap(2000);
		}
		vt_result("time-wait-ends", lines == 1 && tw == 0, "lines %d time-wait %d", lines, tw);
		static char ss[512];
		vt_read_file("/proc/net/sockstat", ss, sizeof(ss));
		vt_printf("%s", ss);
	}
}

// The accepted end closes first and holds the port in time-wait; a new
// socket allowing reuse still binds and listens on that port, round after
// round with ever more time-wait owners on it.
static void test_tw_rebind(void)
{
	int failed = 0;
	long err = 0;
	long l = listener(5003);
	for (int i = 0; i < 20 && l >= 0 && !failed; i++) {
		long fds[2];
		if (pair(l, 5003, fds)) {
			failed = i + 1;
			break;
		}
		close_(fds[1]);
		char c;
		recv_(fds[0], &c, 1, 0);
		close_(fds[0]);
		close_(l);
		nap(20);
		l = sock(SOCK_STREAM, 0);
		int one = 1;
		setopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		err = bind_(l, 5003);
		if (!err)
			err = vt_syscall2(__NR_listen, l, 128);
		if (err)
			failed = i + 1;
	}
	close_(l);
	int tw;
	count_tcp_lines(&tw);
	vt_result("time-wait-rebind", !failed && tw >= 20, "round %d: %ld, time-wait %d", failed, err, tw);
	// Without reuse the time-wait owners' own address counts: theirs is
	// taken, another local address on the port is not.
	struct {
		const char *name;
		unsigned int addr;
		long want;
	} rows[] = {
		{"time-wait-holds-address", LO, -EADDRINUSE},
		{"time-wait-other-address", 0x0200007fu, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long fd = sock(SOCK_STREAM, 0);
		struct sockaddr_in a = {AF_INET, sw(5003), {rows[i].addr}, {0}};
		vt_expect_ret(rows[i].name, vt_syscall3(__NR_bind, fd, (long)&a, sizeof(a)), rows[i].want);
		close_(fd);
	}
}

// The ephemeral ports of a namespace come from its own range: narrowed to
// one port, a bind to port 0 and a connect without a bind both get that
// port, and a second connect to the same place finds the range used up.
// The child exits with the number of the step that failed.
static int netns_port_range_child(void)
{
	if (vt_syscall1(__NR_unshare, CLONE_NEWNET))
		return 1;
	if (vt_write_file("/proc/sys/net/ipv4/ip_local_port_range", "40100 40100\n") < 0)
		return 2;
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "lo");
	r.ifr_flags = IFF_UP;
	long ctl = sock(SOCK_DGRAM, 0);
	if (vt_syscall3(__NR_ioctl, ctl, IFREQ_SET_FLAGS, (long)&r))
		return 3;
	close_(ctl);
	struct sockaddr_in a;
	int alen = sizeof(a);
	long b = sock(SOCK_STREAM, 0);
	if (bind_(b, 0) || vt_syscall3(__NR_getsockname, b, (long)&a, (long)&alen) || sw(a.sin_port) != 40100)
		return 4;
	close_(b);
	long l = listener(5001);
	long c = sock(SOCK_STREAM, 0);
	alen = sizeof(a);
	if (l < 0 || connect_(c, 5001) || vt_syscall3(__NR_getsockname, c, (long)&a, (long)&alen) ||
	    sw(a.sin_port) != 40100)
		return 5;
	long c2 = sock(SOCK_STREAM, 0);
	if (connect_(c2, 5001) != -EADDRNOTAVAIL)
		return 6;
	close_(c2);
	close_(c);
	close_(l);
	return 0;
}

static void test_netns_port_range(void)
{
	char before[64] = "", after[64] = "";
	vt_read_file("/proc/sys/net/ipv4/ip_local_port_range", before, sizeof(before) - 1);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0)
		vt_syscall1(__NR_exit, netns_port_range_child());
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_read_file("/proc/sys/net/ipv4/ip_local_port_range", after, sizeof(after) - 1);
	vt_result("netns-port-range", status == 0 && !strcmp(before, after), "status %#x, range %s then %s", status,
		  before, after);
}

int main(int argc, char **argv)
{
	long lfd = listener(5001);
	if (!vt_result("listen", lfd >= 0, "listen %ld", lfd))
		vt_end();
	test_basic(lfd);
	test_bulk(lfd, 0);
	test_bulk(lfd, 1);
	test_segment_sizes();
	test_mtu_probe(lfd);
	test_zero_window(lfd);
	test_poll_write_space();
	test_sendfile(lfd);
	test_sendfile_pressure(lfd);
	test_orphan_memory(lfd);
	test_splice(lfd);
	test_half_close(lfd);
	test_peek_race(lfd);
	test_resets(lfd);
	test_options(lfd);
	test_listen_backlog();
	test_rto_backoff();
	test_frag_needed_soft_error();
	test_syn_retries();
	test_bad_input(lfd);
	test_curr_estab(lfd);
	test_tw_syn_no_listener(lfd);
	test_icmp_errors(lfd);
	test_syn_answers();
	test_simultaneous_open();
	test_recycle(lfd);
	test_tw_overflow(lfd);
	test_tw_rebind();
	test_netns_port_range();
	test_many(lfd, argc > 1);
	close_(lfd);
	vt_end();
}
