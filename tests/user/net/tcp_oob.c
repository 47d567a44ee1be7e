// TCP urgent data over loopback: the byte sent with MSG_OOB is read out of
// band, a normal read stops at the mark, TCPREQ_ATMARK tells where the mark
// is, poll reports POLLPRI while the byte waits, the owner gets SIGURG,
// and with SO_OOBINLINE the byte stays in the stream. Numbers and layouts
// come from the kernel's headers.
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/tcp_abi.h"
#include "vt.h"

#define EINVAL 22
#define SIGURG_BIT (1ul << (23 - 1))
#define LO 0x0100007fu

static unsigned short sw(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
static long sock(void) { return vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0); }
static long send_(long fd, const void *b, long n, int fl) { return vt_syscall6(__NR_sendto, fd, (long)b, n, fl, 0, 0); }
static long recv_(long fd, void *b, long n, int fl) { return vt_syscall6(__NR_recvfrom, fd, (long)b, n, fl, 0, 0); }
static long atmark(long fd)
{
	int v = -1;
	long r = vt_syscall3(__NR_ioctl, fd, TCPREQ_ATMARK, (long)&v);
	return r < 0 ? r : v;
}
static short revents(long fd)
{
	struct pollfd p = {(int)fd, POLLIN | POLLPRI, 0};
	vt_syscall3(__NR_poll, (long)&p, 1, 1000);
	return p.revents;
}
static void nap(long ms)
{
	struct {
		long s, ns;
	} t = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, (long)&t, 0);
}

static long lfd;
static unsigned short port = 5301;

// A connected pair: client first, server second.
static int pair(long fds[2], int oobinline)
{
	struct sockaddr_in a = {AF_INET, sw(port), {LO}, {0}};
	fds[0] = sock();
	if (vt_syscall3(__NR_connect, fds[0], (long)&a, sizeof(a)))
		return -1;
	fds[1] = vt_syscall3(__NR_accept, lfd, 0, 0);
	if (fds[1] < 0)
		return -1;
	int one = 1;
	int nodelay = 1;
	vt_syscall6(__NR_setsockopt, fds[0], 6, TCP_NODELAY, (long)&nodelay, sizeof(nodelay), 0);
	if (oobinline)
		vt_syscall6(__NR_setsockopt, fds[1], SOL_SOCKET, SO_OOBINLINE, (long)&one, sizeof(one), 0);
	return 0;
}

static void closep(long fds[2])
{
	vt_syscall1(__NR_close, fds[0]);
	vt_syscall1(__NR_close, fds[1]);
}

static long ioctl_int(long fd, unsigned long req)
{
	int v = -1;
	long r = vt_syscall3(__NR_ioctl, fd, req, (long)&v);
	return r < 0 ? r : v;
}

// "ab", then "X" urgent, then "cd"; wait until all of it is in (the
// sender has nothing left unacknowledged).
static void send_marked(long fd)
{
	send_(fd, "ab", 2, 0);
	send_(fd, "X", 1, MSG_OOB);
	send_(fd, "cd", 2, 0);
	for (int i = 0; i < 100 && ioctl_int(fd, TCPREQ_OUTQ) != 0; i++)
		nap(10);
}

static void test_out_of_band(void)
{
	long p[2];
	char b[16];
	if (pair(p, 0)) {
		vt_result("oob.pair", 0, "no connection");
		return;
	}
	vt_expect_ret("oob.none-yet", recv_(p[1], b, 1, MSG_OOB), -EINVAL);
	unsigned long set = SIGURG_BIT, pend = 0;
	vt_syscall4(__NR_rt_sigprocmask, 0, (long)&set, 0, 8);
	vt_syscall3(__NR_fcntl, p[1], F_SETOWN, vt_syscall0(__NR_getpid));
	send_marked(p[0]);
	// What a read returns now: the bytes before the mark.
	vt_expect_ret("oob.inq-to-mark", ioctl_int(p[1], TCPREQ_INQ), 2);
	vt_syscall2(__NR_rt_sigpending, (long)&pend, 8);
	VT_CHECK("oob.sigurg", (pend & SIGURG_BIT) != 0);
	VT_CHECK("oob.pollpri", (revents(p[1]) & (POLLIN | POLLPRI)) == (POLLIN | POLLPRI));
	vt_expect_ret("oob.not-at-mark", atmark(p[1]), 0);
	// The read stops in front of the mark.
	long n = recv_(p[1], b, sizeof(b), 0);
	VT_CHECK("oob.read-to-mark", n == 2 && b[0] == 'a' && b[1] == 'b');
	vt_expect_ret("oob.at-mark", atmark(p[1]), 1);
	// Behind the mark only "cd" is ordinary data: with a low-water mark of
	// three bytes poll must not call the socket readable.
	int lowat = 3;
	vt_syscall6(__NR_setsockopt, p[1], SOL_SOCKET, SO_RCVLOWAT, (long)&lowat, sizeof(lowat), 0);
	VT_CHECK("oob.lowat-not-counting-mark", (revents(p[1]) & (POLLIN | POLLPRI)) == POLLPRI);
	lowat = 2;
	vt_syscall6(__NR_setsockopt, p[1], SOL_SOCKET, SO_RCVLOWAT, (long)&lowat, sizeof(lowat), 0);
	VT_CHECK("oob.lowat-reached", (revents(p[1]) & POLLIN) != 0);
	lowat = 1;
	vt_syscall6(__NR_setsockopt, p[1], SOL_SOCKET, SO_RCVLOWAT, (long)&lowat, sizeof(lowat), 0);
	// Peeking leaves the byte; reading takes it, once.
	b[0] = 0;
	vt_expect_ret("oob.peek", recv_(p[1], b, 1, MSG_OOB | MSG_PEEK), 1);
	VT_CHECK("oob.peek-byte", b[0] == 'X');
	b[0] = 0;
	vt_expect_ret("oob.read", recv_(p[1], b, sizeof(b), MSG_OOB), 1);
	VT_CHECK("oob.byte", b[0] == 'X');
	vt_expect_ret("oob.read-twice", recv_(p[1], b, 1, MSG_OOB), -EINVAL);
	VT_CHECK("oob.no-pollpri", (revents(p[1]) & POLLPRI) == 0);
	// The urgent byte is not part of the stream.
	n = recv_(p[1], b, sizeof(b), 0);
	VT_CHECK("oob.rest", n == 2 && b[0] == 'c' && b[1] == 'd');
	vt_expect_ret("oob.past-mark", atmark(p[1]), 0);
	// Collect the pending signal: ignore it, then unblock.
	struct {
		void *h;
		unsigned long fl;
		void *r;
		unsigned long m;
	} sa = {(void *)1, 0x04000000, 0, 0};
	vt_syscall4(__NR_rt_sigaction, 23, (long)&sa, 0, 8);
	vt_syscall4(__NR_rt_sigprocmask, 1, (long)&set, 0, 8);
	closep(p);
}

static void test_inline(void)
{
	long p[2];
	char b[16];
	if (pair(p, 1)) {
		vt_result("inline.pair", 0, "no connection");
		return;
	}
	send_marked(p[0]);
	vt_expect_ret("inline.inq-all", ioctl_int(p[1], TCPREQ_INQ), 5);
	long n = recv_(p[1], b, sizeof(b), 0);
	VT_CHECK("inline.read-to-mark", n == 2 && b[0] == 'a');
	vt_expect_ret("inline.at-mark", atmark(p[1]), 1);
	vt_expect_ret("inline.no-oob", recv_(p[1], b, 1, MSG_OOB), -EINVAL);
	n = recv_(p[1], b, sizeof(b), 0);
	VT_CHECK("inline.byte-in-stream", n == 3 && b[0] == 'X' && b[1] == 'c' && b[2] == 'd');
	closep(p);
}

// Only the newest urgent byte is out of band: an older unread one is
// stepped over in the stream.
static void test_second_mark(void)
{
	long p[2];
	char b[16];
	if (pair(p, 0)) {
		vt_result("second.pair", 0, "no connection");
		return;
	}
	send_(p[0], "aY", 2, MSG_OOB);
	nap(50);
	send_(p[0], "bZ", 2, MSG_OOB);
	nap(50);
	vt_expect_ret("second.oob", recv_(p[1], b, 1, MSG_OOB), 1);
	VT_CHECK("second.newest", b[0] == 'Z');
	long got = 0;
	for (;;) {
		long n = recv_(p[1], b + got, (long)sizeof(b) - got, MSG_DONTWAIT);
		if (n <= 0)
			break;
		got += n;
	}
	VT_CHECK("second.stream", got == 3 && b[0] == 'a' && b[1] == 'Y' && b[2] == 'b');
	closep(p);
}

// An urgent byte left unread at the mark when a newer one comes is
// dropped from the stream: it was never part of it.
static void test_unread_mark(void)
{
	long p[2];
	char b[16];
	if (pair(p, 0)) {
		vt_result("unread.pair", 0, "no connection");
		return;
	}
	send_(p[0], "aY", 2, MSG_OOB);
	nap(50);
	long n = recv_(p[1], b, sizeof(b), 0);
	VT_CHECK("unread.to-mark", n == 1 && b[0] == 'a');
	vt_expect_ret("unread.at-mark", atmark(p[1]), 1);
	send_(p[0], "bZ", 2, MSG_OOB);
	nap(50);
	n = recv_(p[1], b, sizeof(b), MSG_DONTWAIT);
	VT_CHECK("unread.stream", n == 1 && b[0] == 'b');
	vt_expect_ret("unread.oob", recv_(p[1], b, 1, MSG_OOB), 1);
	VT_CHECK("unread.newest", b[0] == 'Z');
	closep(p);
}

int main(void)
{
	struct sockaddr_in a = {AF_INET, sw(port), {LO}, {0}};
	int one = 1;
	lfd = sock();
	vt_syscall6(__NR_setsockopt, lfd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one), 0);
	if (vt_syscall3(__NR_bind, lfd, (long)&a, sizeof(a)) || vt_syscall2(__NR_listen, lfd, 8)) {
		vt_result("listen", 0, "cannot listen");
		vt_end();
		return 1;
	}
	test_out_of_band();
	test_inline();
	test_second_mark();
	test_unread_mark();
	vt_end();
	return 0;
}
