// Local sockets from user space: socket pairs, stream, datagram and
// sequenced-packet sockets with abstract and file-system names, peer
// credentials, shutdown, the receive flags, passing descriptors and
// credentials, the collector freeing cycles of sockets in flight, the
// listen backlog, buffer sizes, poll and epoll readiness, and refused
// bad input. Numbers and layouts come from the kernel's headers.
#include "vorix/eventpoll_abi.h"
#include "vorix/fcntl.h"
#include "vorix/filter.h"
#include "vorix/poll_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/un.h"
#include "vt.h"
#include "vt_sockets.h"

#define EPERM 1
#define ESRCH 3
#define EBADF 9
#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22
#define EPIPE 32
#define EOPNOTSUPP 95
#define EMSGSIZE 90
#define EPROTOTYPE 91
#define ENOPROTOOPT 92
#define EAFNOSUPPORT 97
#define EADDRINUSE 98
#define ENOBUFS 105
#define ENOENT 2
#define EISCONN 106
#define ENOTCONN 107
#define ETOOMANYREFS 109
#define ECONNREFUSED 111
#define ECONNRESET 104
#define EACCES 13
#define EDOM 33

struct iov {
	void *base;
	unsigned long len;
};

static long s_socket(int f, int t, int p) { return vt_syscall3(__NR_socket, f, t, p); }
static long s_pair(int t, int *sv) { return vt_syscall4(__NR_socketpair, AF_UNIX, t, 0, sv); }
static long s_bind(long fd, const void *a, int l) { return vt_syscall3(__NR_bind, fd, a, l); }
static long s_listen(long fd, int b) { return vt_syscall2(__NR_listen, fd, b); }
static long s_connect(long fd, const void *a, int l) { return vt_syscall3(__NR_connect, fd, a, l); }
static long s_accept(long fd) { return vt_syscall4(__NR_accept4, fd, 0, 0, 0); }
static long s_send(long fd, const void *b, long n, int fl) { return vt_syscall6(__NR_sendto, fd, (long)b, n, fl, 0, 0); }
static long s_sendto(long fd, const void *b, long n, int fl, const void *a, int al)
{
	return vt_syscall6(__NR_sendto, fd, (long)b, n, fl, (long)a, al);
}
static long s_recv(long fd, void *b, long n, int fl) { return vt_syscall6(__NR_recvfrom, fd, (long)b, n, fl, 0, 0); }
static long s_sendmsg(long fd, struct msghdr_abi *m, int fl) { return vt_syscall3(__NR_sendmsg, fd, m, fl); }
static long s_recvmsg(long fd, struct msghdr_abi *m, int fl) { return vt_syscall3(__NR_recvmsg, fd, m, fl); }
static long s_shutdown(long fd, int how) { return vt_syscall2(__NR_shutdown, fd, how); }
static long s_setopt(long fd, int opt, const void *v, int l) { return vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, opt, (long)v, l, 0); }
static long s_getopt(long fd, int opt, void *v, int *l) { return vt_syscall6(__NR_getsockopt, fd, SOL_SOCKET, opt, (long)v, (long)l, 0); }
static long s_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long s_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long s_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long s_fcntl(long fd, int cmd, long arg) { return vt_syscall3(__NR_fcntl, fd, cmd, arg); }

static int int_opt(long fd, int opt)
{
	int v = -12345, l = sizeof(v);
	if (s_getopt(fd, opt, &v, &l) < 0)
		return -12345;
	return v;
}

static int open_fds(void)
{
	int n = 0;
	for (int fd = 0; fd < 128; fd++)
		if (s_fcntl(fd, F_GETFD, 0) >= 0)
			n++;
	return n;
}

static int mkaddr(struct sockaddr_un *a, const char *path, int abstract)
{
	char *p = (char *)a;
	for (unsigned i = 0; i < sizeof(*a); i++)
		p[i] = 0;
	a->sun_family = AF_UNIX;
	int n = 0;
	if (abstract)
		a->sun_path[n++] = 0;
	while (*path)
		a->sun_path[n++] = *path++;
	return 2 + n;
}

static int streq(const char *a, const char *b, int n)
{
	for (int i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static void test_pair_and_creds(void)
{
	int sv[2];
	char buf[16];
	vt_expect_ret("pair.create", s_pair(SOCK_STREAM, sv), 0);
	vt_expect_ret("pair.write", s_write(sv[0], "ping", 4), 4);
	vt_expect_ret("pair.read", s_read(sv[1], buf, sizeof(buf)), 4);
	VT_CHECK("pair.data", streq(buf, "ping", 4));
	struct ucred uc = {0, 99, 99};
	int l = sizeof(uc);
	vt_expect_ret("peercred.get", s_getopt(sv[0], SO_PEERCRED, &uc, &l), 0);
	VT_CHECK("peercred.values", l == 12 && uc.pid == (unsigned)vt_syscall0(__NR_getpid) &&
					    uc.uid == (unsigned)vt_syscall0(__NR_getuid));
	vt_expect_ret("opt.type", int_opt(sv[0], SO_TYPE), SOCK_STREAM);
	vt_expect_ret("opt.domain", int_opt(sv[0], SO_DOMAIN), AF_UNIX);
	int v = 1000;
	vt_expect_ret("opt.sndbuf.set", s_setopt(sv[0], SO_SNDBUF, &v, 4), 0);
	vt_expect_ret("opt.sndbuf.get", int_opt(sv[0], SO_SNDBUF), 2048);
	v = 100;
	vt_expect_ret("opt.rcvbuf.set", s_setopt(sv[0], SO_RCVBUF, &v, 4), 0);
	vt_expect_ret("opt.rcvbuf.get", int_opt(sv[0], SO_RCVBUF), 256);
	vt_expect_ret("opt.short", s_setopt(sv[0], SO_RCVBUF, &v, 3), -EINVAL);
	vt_expect_ret("opt.unknown", s_setopt(sv[0], 44, &v, 4), -ENOPROTOOPT);
	v = 0;
	vt_expect_ret("opt.rcvlowat", s_setopt(sv[0], SO_RCVLOWAT, &v, 4), 0);
	vt_expect_ret("opt.rcvlowat.get", int_opt(sv[0], SO_RCVLOWAT), 1);
	// Each set in turn on one socket: what it answers, and what the option
	// it names (or the one it touches) reads back after it.
	static const struct {
		const char *name;
		int opt, val, ret, get_opt, got;
	} opts[] = {
		{"opt.rcvlowat.negative", SO_RCVLOWAT, -1, 0, SO_RCVLOWAT, 2147483647},
		{"opt.timestamping.set", SO_TIMESTAMPING, 0x55, 0, SO_TIMESTAMPING, 0x55},
		{"opt.timestamping.bad", SO_TIMESTAMPING, 0x80, -EINVAL, SO_TIMESTAMPING, 0x55},
		{"opt.timestamping.clear", SO_TIMESTAMPING, 0, 0, SO_TIMESTAMPING, 0},
		{"opt.timestamping.all", SO_TIMESTAMPING, 0x7f, 0, SO_TIMESTAMPING, 0x7f},
		{"opt.timestamping.rxsw.off", SO_TIMESTAMPING, 0x77, 0, SO_TIMESTAMPING, 0x77},
		{"opt.timestamping.none", SO_TIMESTAMPING, 0, 0, SO_TIMESTAMPING, 0},
		{"opt.timestamp.on", SO_TIMESTAMP, 1, 0, SO_TIMESTAMP, 1},
		{"opt.timestampns.on", SO_TIMESTAMPNS, 1, 0, SO_TIMESTAMPNS, 1},
		{"opt.timestampns.hides.timestamp", SO_TIMESTAMPNS, 1, 0, SO_TIMESTAMP, 0},
		{"opt.timestamp.off", SO_TIMESTAMP, 0, 0, SO_TIMESTAMPNS, 0},
		{"opt.passcred.on", SO_PASSCRED, 1, 0, SO_PASSCRED, 1},
		{"opt.passcred.off", SO_PASSCRED, 0, 0, SO_PASSCRED, 0},
		{"opt.priority", SO_PRIORITY, 5, 0, SO_PRIORITY, 5},
		{"opt.mark", SO_MARK, 7, 0, SO_MARK, 7},
		{"opt.sndbufforce", SO_SNDBUFFORCE, 4096, 0, SO_SNDBUF, 8192},
		{"opt.rcvbufforce", SO_RCVBUFFORCE, 4096, 0, SO_RCVBUF, 8192},
	};
	for (unsigned i = 0; i < sizeof(opts) / sizeof(opts[0]); i++) {
		v = opts[i].val;
		vt_expect_ret(opts[i].name, s_setopt(sv[0], opts[i].opt, &v, 4), opts[i].ret);
		vt_expect_ret(opts[i].name, int_opt(sv[0], opts[i].get_opt), opts[i].got);
	}
	s_close(sv[0]);
	s_close(sv[1]);
}

static void test_flags_and_shutdown(void)
{
	int sv[2];
	char buf[32];
	s_pair(SOCK_STREAM, sv);
	vt_expect_ret("dontwait.empty", s_recv(sv[1], buf, 8, MSG_DONTWAIT), -EAGAIN);
	s_write(sv[0], "abcdef", 6);
	int inq = -1, outq = -1;
	vt_expect_ret("ioctl.inq", vt_syscall3(__NR_ioctl, sv[1], 0x541B, &inq), 0);
	vt_expect_ret("ioctl.inq.bytes", inq, 6);
	vt_expect_ret("ioctl.outq", vt_syscall3(__NR_ioctl, sv[0], 0x5411, &outq), 0);
	VT_CHECK("ioctl.outq.charged", outq > 6);
	// 0x8939-0x893f are the platform device requests; 0x8960 is nobody's.
	vt_expect_ret("ioctl.unknown", vt_syscall3(__NR_ioctl, sv[1], 0x8960, &inq), -EINVAL);
	vt_expect_ret("peek", s_recv(sv[1], buf, 3, MSG_PEEK), 3);
	vt_expect_ret("after.peek", s_recv(sv[1], buf, 32, 0), 6);
	VT_CHECK("peek.data", streq(buf, "abcdef", 6));

	// MSG_WAITALL gathers two writes made by a child.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		s_write(sv[0], "12345", 5);
		vt_syscall1(__NR_sched_yield, 0);
		s_write(sv[0], "67890", 5);
		vt_syscall1(__NR_exit, 0);
	}
	vt_expect_ret("waitall", s_recv(sv[1], buf, 10, MSG_WAITALL), 10);
	VT_CHECK("waitall.data", streq(buf, "1234567890", 10));
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);

	// Shutting our sending side gives the peer end of file.
	vt_expect_ret("shutdown.wr", s_shutdown(sv[0], SHUT_WR), 0);
	vt_expect_ret("shutdown.eof", s_recv(sv[1], buf, 8, 0), 0);
	vt_expect_ret("shutdown.how3", s_shutdown(sv[0], 3), 0);

	// Writing where the peer shut receiving: EPIPE and SIGPIPE (blocked
	// here, so it stays pending), none with MSG_NOSIGNAL.
	unsigned long set = 1ul << (SIGPIPE - 1), pend = 0;
	vt_syscall4(__NR_rt_sigprocmask, 0, &set, 0, 8);
	vt_expect_ret("epipe.nosignal", s_send(sv[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
	vt_syscall2(__NR_rt_sigpending, &pend, 8);
	VT_CHECK("epipe.nosignal.nosig", !(pend & set));
	vt_expect_ret("epipe", s_write(sv[0], "x", 1), -EPIPE);
	vt_syscall2(__NR_rt_sigpending, &pend, 8);
	VT_CHECK("epipe.sigpipe", (pend & set) != 0);
	s_close(sv[0]);
	s_close(sv[1]);
	// Collect the pending signal: ignore it, then unblock.
	struct {
		void *h;
		unsigned long fl;
		void *r;
		unsigned long m;
	} sa = {(void *)1, 0x04000000, 0, 0};
	vt_syscall4(__NR_rt_sigaction, SIGPIPE, &sa, 0, 8);
	vt_syscall4(__NR_rt_sigprocmask, 1, &set, 0, 8);
}

// Descriptor flags given with the type or to accept4, and what a
// non-blocking descriptor does to every receive and send path.
static void test_descriptor_flags(void)
{
	char buf[64];
	long d = s_socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	VT_CHECK("flags.socket", (s_fcntl(d, F_GETFL, 0) & O_NONBLOCK) && s_fcntl(d, F_GETFD, 0) == FD_CLOEXEC);
	struct iov v = {buf, sizeof(buf)};
	struct msghdr_abi m = {0, 0, &v, 1, 0, 0, 0};
	vt_expect_ret("nonblock.recvmsg", s_recvmsg(d, &m, 0), -EAGAIN);
	vt_expect_ret("nonblock.recvfrom", s_recv(d, buf, sizeof(buf), 0), -EAGAIN);
	vt_expect_ret("nonblock.read", s_read(d, buf, sizeof(buf)), -EAGAIN);
	s_close(d);

	int sv[2];
	vt_expect_ret("flags.socketpair", vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
	VT_CHECK("flags.socketpair.both", (s_fcntl(sv[0], F_GETFL, 0) & O_NONBLOCK) && (s_fcntl(sv[1], F_GETFL, 0) & O_NONBLOCK) &&
						  s_fcntl(sv[1], F_GETFD, 0) == 0);
	// A full send buffer answers EAGAIN on each send path in turn.
	static char fill_buf[4096];
	long r = 0;
	for (int i = 0; i < 4096 && (r = s_send(sv[0], fill_buf, sizeof(fill_buf), 0)) > 0; i++)
		;
	struct iov fv = {fill_buf, sizeof(fill_buf)};
	struct msghdr_abi fm = {0, 0, &fv, 1, 0, 0, 0};
	long rm = s_sendmsg(sv[0], &fm, 0), rw = s_write(sv[0], fill_buf, sizeof(fill_buf));
	vt_result("nonblock.sends", r == -EAGAIN && rm == -EAGAIN && rw == -EAGAIN, "send %ld, sendmsg %ld, write %ld", r,
		  rm, rw);
	s_close(sv[0]);
	s_close(sv[1]);

	// Both descriptors are given back when the pair cannot be stored.
	int before = open_fds();
	vt_expect_ret("socketpair.efault", vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, 8), -EFAULT);
	vt_expect_ret("socketpair.efault.nofds", open_fds(), before);

	// accept4's flags are its own; the listener's status flags are not
	// inherited.
	struct sockaddr_un a;
	int alen = mkaddr(&a, "vt-accept-flags", 1);
	long l = s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
	s_bind(l, &a, alen);
	s_listen(l, 4);
	long c1 = s_socket(AF_UNIX, SOCK_STREAM, 0), c2 = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_connect(c1, &a, alen);
	s_connect(c2, &a, alen);
	long n1 = vt_syscall4(__NR_accept4, l, 0, 0, 0);
	long n2 = vt_syscall4(__NR_accept4, l, 0, 0, SOCK_NONBLOCK | SOCK_CLOEXEC);
	vt_result("accept4.flags.own",
		  n1 >= 0 && n2 >= 0 && !(s_fcntl(n1, F_GETFL, 0) & O_NONBLOCK) && s_fcntl(n1, F_GETFD, 0) == 0 &&
			  (s_fcntl(n2, F_GETFL, 0) & O_NONBLOCK) && s_fcntl(n2, F_GETFD, 0) == FD_CLOEXEC,
		  "accepted %ld and %ld", n1, n2);
	vt_expect_ret("accept4.nonblock.empty", vt_syscall4(__NR_accept4, l, 0, 0, 0), -EAGAIN);
	s_close(n1);
	s_close(n2);
	s_close(c1);
	s_close(c2);
	s_close(l);
}

// The owner requests of a socket descriptor, and SIGIO to that owner when
// data reaches a socket in asynchronous mode.
static void test_owner_and_sigio(void)
{
	int sv[2];
	s_pair(SOCK_DGRAM, sv);
	int pid = (int)vt_syscall0(__NR_getpid), got = 0, pg = -pid;
	vt_expect_ret("ioctl.fiosetown", vt_syscall3(__NR_ioctl, sv[1], 0x8901, &pid), 0);
	vt_expect_ret("ioctl.fiogetown", vt_syscall3(__NR_ioctl, sv[1], 0x8903, &got), 0);
	VT_CHECK("ioctl.owner.pid", got == pid && s_fcntl(sv[1], F_GETOWN, 0) == pid);
	vt_expect_ret("ioctl.siocspgrp", vt_syscall3(__NR_ioctl, sv[1], 0x8902, &pg), 0);
	vt_expect_ret("ioctl.siocgpgrp", vt_syscall3(__NR_ioctl, sv[1], 0x8904, &got), 0);
	VT_CHECK("ioctl.owner.group", got == -pid);
	vt_expect_ret("ioctl.fiosetown.fault", vt_syscall3(__NR_ioctl, sv[1], 0x8901, 8), -EFAULT);
	vt_expect_ret("ioctl.fiogetown.fault", vt_syscall3(__NR_ioctl, sv[1], 0x8903, 8), -EFAULT);
	vt_syscall3(__NR_ioctl, sv[1], 0x8901, &pid);

	// Blocked, so that it stays pending where it can be seen.
	unsigned long set = 1ul << (SIGIO - 1), pend = 0;
	vt_syscall4(__NR_rt_sigprocmask, 0, &set, 0, 8);
	vt_expect_ret("fasync.on", s_fcntl(sv[1], F_SETFL, FASYNC), 0);
	s_write(sv[0], "x", 1);
	vt_syscall2(__NR_rt_sigpending, &pend, 8);
	VT_CHECK("fasync.sigio", (pend & set) != 0);
	struct {
		void *h;
		unsigned long fl;
		void *r;
		unsigned long m;
	} sa = {(void *)1, 0x04000000, 0, 0};
	vt_syscall4(__NR_rt_sigaction, SIGIO, &sa, 0, 8);
	vt_syscall2(__NR_rt_sigpending, &pend, 8);
	// Switched off, the next datagram signals no one.
	vt_expect_ret("fasync.off", s_fcntl(sv[1], F_SETFL, 0), 0);
	sa.h = 0;
	vt_syscall4(__NR_rt_sigaction, SIGIO, &sa, 0, 8);
	s_write(sv[0], "y", 1);
	vt_syscall2(__NR_rt_sigpending, &pend, 8);
	VT_CHECK("fasync.off.nosigio", !(pend & set));
	sa.h = (void *)1;
	vt_syscall4(__NR_rt_sigaction, SIGIO, &sa, 0, 8);
	vt_syscall4(__NR_rt_sigprocmask, 1, &set, 0, 8);
	s_close(sv[0]);
	s_close(sv[1]);
}

// The listener bound to /tmp/vt.sock, which stays open for /proc's line.
static long fs_listener = -1;

static void test_names(void)
{
	struct sockaddr_un a, got;
	int len;
	long l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	int alen = mkaddr(&a, "vt-listen", 1);
	vt_expect_ret("abstract.connect.none", s_connect(s_socket(AF_UNIX, SOCK_STREAM, 0), &a, alen), -ECONNREFUSED);
	vt_expect_ret("abstract.bind", s_bind(l, &a, alen), 0);
	vt_expect_ret("abstract.inuse", s_bind(s_socket(AF_UNIX, SOCK_STREAM, 0), &a, alen), -EADDRINUSE);
	vt_expect_ret("abstract.othertype", s_bind(s_socket(AF_UNIX, SOCK_DGRAM, 0), &a, alen), 0);
	vt_expect_ret("abstract.connect.notlistening", s_connect(s_socket(AF_UNIX, SOCK_STREAM, 0), &a, alen),
		      -ECONNREFUSED);
	vt_expect_ret("listen", s_listen(l, 5), 0);
	long c = s_socket(AF_UNIX, SOCK_STREAM, 0);
	vt_expect_ret("connect", s_connect(c, &a, alen), 0);
	vt_expect_ret("connect.again", s_connect(c, &a, alen), -EISCONN);
	long s = s_accept(l);
	VT_CHECK("accept", s >= 0);
	len = sizeof(got);
	vt_syscall3(__NR_getpeername, c, &got, &len);
	VT_CHECK("getpeername", len == alen && streq((char *)&got, (char *)&a, alen));
	len = sizeof(got);
	vt_syscall3(__NR_getsockname, s, &got, &len);
	VT_CHECK("accepted.shares.name", len == alen);
	s_write(c, "hi", 2);
	char buf[8];
	vt_expect_ret("accepted.read", s_read(s, buf, 8), 2);
	char pn[200];
	int pnl = 4;
	vt_expect_ret("peername.short", s_getopt(c, SO_PEERNAME, pn, &pnl), 0);
	VT_CHECK("peername.short.len", pnl == 4 && streq(pn, (char *)&a, 4));
	pnl = 200;
	vt_expect_ret("peername.long", s_getopt(c, SO_PEERNAME, pn, &pnl), -EINVAL);
	vt_expect_ret("acceptconn.listener", int_opt(l, SO_ACCEPTCONN), 1);
	vt_expect_ret("acceptconn.connected", int_opt(c, SO_ACCEPTCONN), 0);
	struct linger lg = {1, 5}, lgot = {0, 0};
	int lgl = sizeof(lgot);
	vt_expect_ret("linger.set", s_setopt(c, SO_LINGER, &lg, 8), 0);
	s_getopt(c, SO_LINGER, &lgot, &lgl);
	VT_CHECK("linger.get", lgl == 8 && lgot.l_onoff == 1 && lgot.l_linger == 5);
	vt_expect_ret("linger.short", s_setopt(c, SO_LINGER, &lg, 7), -EINVAL);
	vt_expect_ret("error.none", int_opt(c, SO_ERROR), 0);
	s_close(s);
	s_close(c);

	// Automatic names: zero byte and five hex digits.
	long d = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un fam = {AF_UNIX, {0}};
	vt_expect_ret("autobind", s_bind(d, &fam, 2), 0);
	len = sizeof(got);
	vt_syscall3(__NR_getsockname, d, &got, &len);
	VT_CHECK("autobind.name", len == 8 && got.sun_path[0] == 0);
	s_close(d);

	// Names longer than sun_path, and foreign families.
	char big[120] = {0};
	big[0] = AF_UNIX;
	big[2] = 'x';
	vt_expect_ret("bind.toolong", s_bind(s_socket(AF_UNIX, SOCK_STREAM, 0), big, 111), -EINVAL);
	fam.sun_family = 2;
	vt_expect_ret("bind.family", s_bind(s_socket(AF_UNIX, SOCK_STREAM, 0), &fam, 2), -EINVAL);
	vt_expect_ret("socket.family", s_socket(37, SOCK_STREAM, 0), -EAFNOSUPPORT);
	// An IPv4 stream socket is TCP; no other protocol serves that type.
	vt_expect_ret("socket.inet.stream-udp", s_socket(AF_INET, SOCK_STREAM, 17), -93);
	// The old whole-frame type asked of IPv4 is a packet socket.
	{
		long w = s_socket(AF_INET, SOCK_PACKET, 0);
		struct { unsigned short family; char data[14]; } wn;
		int wl = sizeof(wn);
		long r = vt_syscall3(__NR_getsockname, w, &wn, &wl);
		VT_CHECK("socket.inet.whole-frame-is-packet", w >= 0 && r == 0 && wn.family == 17 && wl == 16);
		s_close(w);
	}
	vt_expect_ret("socket.unix.protocol", s_socket(AF_UNIX, SOCK_STREAM, 2), -93);
	vt_expect_ret("socket.unix.rdm", s_socket(AF_UNIX, SOCK_RDM, 0), -94);
	vt_expect_ret("accept4.flags", vt_syscall4(__NR_accept4, l, 0, 0, 0x1), -EINVAL);
	vt_expect_ret("notsock", s_listen(0, 1), -88);
	vt_expect_ret("socket.type", s_socket(AF_UNIX, SOCK_STREAM | 0x100, 0), -EINVAL);
	{
		// A socket's file system reports itself.
		long st[16] = {0};
		long sfd = s_socket(AF_UNIX, SOCK_STREAM, 0);
		vt_expect_ret("socket.fstatfs", vt_syscall2(__NR_fstatfs, sfd, st), 0);
		VT_CHECK("socket.fstatfs.magic", st[0] == 0x534F434B);
		s_close(sfd);
	}

	{
		// A name longer than the caller's room is cut to the room and
		// its whole length reported; a negative room is refused. An
		// unbound IPv4 name is the family word 2 and zeros.
		long u = s_socket(AF_INET, SOCK_DGRAM, 0);
		static const struct {
			const char *name;
			int room;
			long ret;
			int len, copied;
		} rooms[] = {
			{"getsockname.room8", 8, 0, 16, 8},
			{"getsockname.room200", 200, 0, 16, 16},
			{"getsockname.room0", 0, 0, 16, 0},
			{"getsockname.room-1", -1, -EINVAL, -1, 0},
		};
		for (unsigned i = 0; i < sizeof(rooms) / sizeof(rooms[0]); i++) {
			unsigned char in[16];
			for (int k = 0; k < 16; k++)
				in[k] = 0x5a;
			int il = rooms[i].room, same_bytes = 1;
			long r = vt_syscall3(__NR_getsockname, u, in, &il);
			for (int k = 0; k < 16; k++)
				same_bytes &= in[k] == (k >= rooms[i].copied ? 0x5a : k == 0 ? AF_INET : 0);
			vt_result(rooms[i].name, r == rooms[i].ret && il == rooms[i].len && same_bytes,
				  "ret %ld, length %d, bytes %d %d", r, il, (int)in[0], (int)in[rooms[i].copied & 15]);
		}
		s_close(u);
	}

	// File-system names.
	long f = s_socket(AF_UNIX, SOCK_STREAM, 0);
	alen = mkaddr(&a, "/tmp/vt.sock", 0);
	vt_expect_ret("fs.bind", s_bind(f, &a, alen), 0);
	vt_expect_ret("fs.inuse", s_bind(s_socket(AF_UNIX, SOCK_STREAM, 0), &a, alen), -EADDRINUSE);
	s_listen(f, 2);
	fs_listener = f;
	c = s_socket(AF_UNIX, SOCK_STREAM, 0);
	vt_expect_ret("fs.connect", s_connect(c, &a, alen), 0);
	vt_expect_ret("fs.wrongtype", s_connect(s_socket(AF_UNIX, SOCK_DGRAM, 0), &a, alen), -EPROTOTYPE);
	long rf = vt_syscall3(__NR_open, "/tmp/vt.plain", O_CREAT | O_RDWR, 0666);
	s_close(rf);
	struct sockaddr_un pa;
	int palen = mkaddr(&pa, "/tmp/vt.plain", 0);
	vt_expect_ret("fs.notsocket", s_connect(s_socket(AF_UNIX, SOCK_STREAM, 0), &pa, palen), -ECONNREFUSED);
	vt_expect_ret("fs.open.refused", vt_syscall3(__NR_open, "/tmp/vt.sock", O_RDWR, 0), -6);

	// A backlog that fills: non-blocking connects see EAGAIN.
	long bl = s_socket(AF_UNIX, SOCK_STREAM, 0);
	int blen = mkaddr(&a, "vt-backlog", 1);
	s_bind(bl, &a, blen);
	s_listen(bl, 1);
	long r1 = s_connect(s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), &a, blen);
	long r2 = s_connect(s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), &a, blen);
	long r3 = s_connect(s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), &a, blen);
	VT_CHECK("backlog.fills", r1 == 0 && r2 == 0 && r3 == -EAGAIN);
	// A negative backlog, taken as unsigned, is the namespace's somaxconn.
	vt_write_file("/proc/sys/net/core/somaxconn", "3");
	long nb = s_socket(AF_UNIX, SOCK_STREAM, 0);
	blen = mkaddr(&a, "vt-backlog-negative", 1);
	s_bind(nb, &a, blen);
	vt_expect_ret("listen.negative", s_listen(nb, -1), 0);
	int queued = 0;
	long last = 0;
	while (queued < 8 && (last = s_connect(s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), &a, blen)) == 0)
		queued++;
	vt_write_file("/proc/sys/net/core/somaxconn", "128");
	vt_result("listen.negative.somaxconn", queued == 4 && last == -EAGAIN, "%d queued, then %ld", queued, last);
	vt_expect_ret("listen.unbound", s_listen(s_socket(AF_UNIX, SOCK_STREAM, 0), 1), -EINVAL);
}

static void test_dgram_seqpacket(void)
{
	struct sockaddr_un a;
	char buf[16];
	long r = s_socket(AF_UNIX, SOCK_DGRAM, 0), w = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	int alen = mkaddr(&a, "vt-dgram", 1);
	s_bind(r, &a, alen);
	vt_expect_ret("dgram.sendto", s_sendto(w, "0123456789", 10, 0, &a, alen), 10);
	struct iov v = {buf, 4};
	struct msghdr_abi m = {0, 0, &v, 1, 0, 0, 0};
	vt_expect_ret("dgram.trunc", s_recvmsg(r, &m, 0), 4);
	VT_CHECK("dgram.trunc.flag", (m.msg_flags & MSG_TRUNC) != 0);
	vt_expect_ret("dgram.rest.discarded", s_recv(r, buf, 16, MSG_DONTWAIT), -EAGAIN);
	vt_expect_ret("dgram.notconn", s_send(w, "x", 1, 0), -ENOTCONN);
	int n = 0;
	while (s_sendto(w, "q", 1, MSG_DONTWAIT, &a, alen) == 1 && n < 100)
		n++;
	vt_expect_ret("dgram.qlen", n, 11);

	int sv[2];
	s_pair(SOCK_SEQPACKET, sv);
	s_write(sv[0], "one", 3);
	s_write(sv[0], "three", 5);
	vt_expect_ret("seqpacket.first", s_read(sv[1], buf, 16), 3);
	vt_expect_ret("seqpacket.second", s_read(sv[1], buf, 16), 5);
	s_shutdown(sv[0], SHUT_WR);
	vt_expect_ret("seqpacket.eof", s_recv(sv[1], buf, 16, MSG_DONTWAIT), 0);
	s_close(sv[0]);
	s_close(sv[1]);
}

// One control message of n descriptors.
static long send_fds(long fd, const int *fds, int n, unsigned long cmsg_len_override)
{
	static unsigned long cbuf[(16 + 4 * 260 + 7) / 8];
	struct cmsghdr *c = (struct cmsghdr *)cbuf;
	c->cmsg_len = cmsg_len_override ? cmsg_len_override : CMSG_LEN(4 * n);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	for (int i = 0; i < n; i++)
		((int *)CMSG_DATA(c))[i] = fds[i];
	struct iov v = {"F", 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, CMSG_SPACE(4 * n), 0};
	return s_sendmsg(fd, &m, 0);
}

// One message with a header of counts[i] copies of fd for each i.
static long send_fds_split(long sock, int fd, const int *counts, int n)
{
	static unsigned long cbuf[(2 * 16 + 4 * 300 + 7) / 8 + 2];
	unsigned long len = 0;
	for (int i = 0; i < n; i++) {
		struct cmsghdr *c = (struct cmsghdr *)((char *)cbuf + len);
		c->cmsg_len = CMSG_LEN(4 * counts[i]);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		for (int k = 0; k < counts[i]; k++)
			((int *)CMSG_DATA(c))[k] = fd;
		len += CMSG_SPACE(4 * counts[i]);
	}
	struct iov v = {"F", 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, len, 0};
	return s_sendmsg(sock, &m, 0);
}

// Receives one message and closes every descriptor it brought: their count.
static int recv_all_fds(long sock)
{
	static unsigned long cbuf[(16 + 4 * 300 + 7) / 8];
	char b;
	struct iov v = {&b, 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, sizeof(cbuf), 0};
	if (s_recvmsg(sock, &m, 0) != 1)
		return -1;
	int n = 0;
	for (unsigned long off = 0; off + sizeof(struct cmsghdr) <= m.msg_controllen;) {
		struct cmsghdr *c = (struct cmsghdr *)((char *)cbuf + off);
		if (c->cmsg_len < CMSG_LEN(0))
			break;
		if (c->cmsg_type == SCM_RIGHTS)
			for (unsigned long k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / 4; k++, n++)
				s_close(((int *)CMSG_DATA(c))[k]);
		off += CMSG_ALIGN(c->cmsg_len);
	}
	return n;
}

static int recv_fd(long fd)
{
	unsigned long cbuf[8];
	char b;
	struct iov v = {&b, 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, sizeof(cbuf), 0};
	if (s_recvmsg(fd, &m, 0) != 1)
		return -1;
	struct cmsghdr *c = (struct cmsghdr *)cbuf;
	if (m.msg_controllen < CMSG_LEN(4) || c->cmsg_type != SCM_RIGHTS)
		return -1;
	return ((int *)CMSG_DATA(c))[0];
}

static long meminfo_free_kb(void)
{
	char buf[512];
	long fd = vt_syscall3(__NR_open, "/proc/meminfo", 0, 0);
	long n = s_read(fd, buf, sizeof(buf) - 1);
	s_close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	for (char *p = buf; *p; p++) {
		if (streq(p, "MemFree:", 8)) {
			p += 8;
			while (*p == ' ')
				p++;
			long v = 0;
			while (*p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return v;
		}
	}
	return -1;
}

static void test_rights(void)
{
	int sv[2], pfd[2];
	char buf[8];
	int before = open_fds();
	s_pair(SOCK_STREAM, sv);
	vt_syscall2(__NR_pipe2, pfd, 0);
	vt_expect_ret("rights.send", send_fds(sv[0], &pfd[1], 1, 0), 1);
	int got = recv_fd(sv[1]);
	VT_CHECK("rights.recv", got >= 0 && got != pfd[1]);
	s_write(got, "via", 3);
	vt_expect_ret("rights.works", s_read(pfd[0], buf, 8), 3);
	s_close(got);

	// A stream read ends with the buffer that brought files, though more
	// bytes wait behind it.
	send_fds(sv[0], &pfd[0], 1, 0);
	s_write(sv[0], "cd", 2);
	unsigned long cbuf[8];
	char rd[8];
	struct iov rv = {rd, sizeof(rd)};
	struct msghdr_abi rm = {0, 0, &rv, 1, cbuf, sizeof(cbuf), 0};
	vt_expect_ret("rights.read.stops", s_recvmsg(sv[1], &rm, 0), 1);
	s_close(((int *)CMSG_DATA((struct cmsghdr *)cbuf))[0]);
	vt_expect_ret("rights.read.rest", s_recv(sv[1], rd, sizeof(rd), 0), 2);

	int many[254];
	for (int i = 0; i < 254; i++)
		many[i] = pfd[0];
	vt_expect_ret("rights.254", send_fds(sv[0], many, 254, 0), -EINVAL);
	// The limit is on the message, whatever the number of headers.
	static const struct {
		const char *name;
		int first, second;
		long want;
	} split[] = {
		{"rights.split.200+100", 200, 100, -EINVAL},
		{"rights.split.127+127", 127, 127, -EINVAL},
		{"rights.split.126+127", 126, 127, 1},
	};
	for (unsigned i = 0; i < sizeof(split) / sizeof(split[0]); i++) {
		int counts[2] = {split[i].first, split[i].second};
		int base = open_fds();
		long r = send_fds_split(sv[0], pfd[0], counts, 2);
		int got = r == 1 ? recv_all_fds(sv[1]) : 0;
		vt_result(split[i].name, r == split[i].want && got == (r == 1 ? counts[0] + counts[1] : 0) &&
						 open_fds() == base,
			  "sendmsg %ld, %d received", r, got);
	}
	vt_expect_ret("rights.badfd", send_fds(sv[0], (int[]){77}, 1, 0), -EBADF);
	vt_expect_ret("rights.badlen", send_fds(sv[0], &pfd[0], 1, 9999), -EINVAL);
	vt_expect_ret("rights.shortlen", send_fds(sv[0], &pfd[0], 1, 8), -EINVAL);

	// Bad message headers.
	struct iov v = {buf, 1};
	struct msghdr_abi m = {0, 0, &v, 1025, 0, 0, 0};
	vt_expect_ret("msghdr.iovlen", s_sendmsg(sv[0], &m, 0), -EMSGSIZE);
	struct msghdr_abi m2 = {0, 0, &v, 1, buf, 0x80000000ul, 0};
	vt_expect_ret("msghdr.controllen", s_sendmsg(sv[0], &m2, 0), -ENOBUFS);
	vt_expect_ret("msghdr.fault", s_sendmsg(sv[0], (void *)8, 0), -EFAULT);
	// The header is read before the descriptor is looked at, both ways.
	vt_expect_ret("msghdr.fault.badfd.send", s_sendmsg(999, (void *)8, 0), -EFAULT);
	vt_expect_ret("msghdr.fault.badfd.recv", s_recvmsg(999, (void *)8, 0), -EFAULT);
	vt_expect_ret("msghdr.badfd.recv", s_recvmsg(999, &m, 0), -EBADF);
	struct iov huge[2] = {{0, 0x7fffffffful}, {0, 0x7fffffffful}};
	struct msghdr_abi m3 = {0, 0, huge, 2, 0, 0, 0};
	vt_expect_ret("msghdr.overflow", s_sendmsg(sv[0], &m3, MSG_DONTWAIT), -EFAULT);
	vt_expect_ret("msghdr.namelen", s_sendto(sv[0], buf, 1, 0, buf, 129), -EINVAL);
	s_close(sv[0]);
	s_close(sv[1]);
	s_close(pfd[0]);
	s_close(pfd[1]);
	vt_expect_ret("rights.nofdleak", open_fds(), before);

	// Cycles in flight: each socket queued in the other's receive queue
	// (and one in its own), then closed; the collector frees them all.
	long free0 = meminfo_free_kb();
	for (int i = 0; i < 400; i++) {
		int a[2];
		s_pair(SOCK_STREAM, a);
		send_fds(a[0], &a[0], 1, 0);
		send_fds(a[1], &a[1], 1, 0);
		s_close(a[0]);
		s_close(a[1]);
	}
	// The collection runs when a local socket is released.
	int y[2];
	s_pair(SOCK_STREAM, y);
	s_close(y[0]);
	s_close(y[1]);
	// Sockets and files are freed after grace periods, partly on other
	// processors, and their pages may sit in those processors' lists for
	// a while: wait for them. 800 sockets kept would be megabytes.
	long free1 = meminfo_free_kb();
	for (int i = 0; i < 100 && free1 < free0 - 512; i++) {
		struct { long s, ns; } ts = {0, 20000000};
		vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		free1 = meminfo_free_kb();
	}
	vt_result("gc.cycles.freed", free1 >= free0 - 1024, "free %ld kB before, %ld kB after", free0, free1);
	vt_expect_ret("gc.nofdleak", open_fds(), before);

	// Nesting: a socket sent inside a socket, five levels deep.
	int lv[6][2];
	long r = 0;
	long devnull = vt_syscall3(__NR_open, "/dev/null", O_RDWR, 0);
	for (int i = 0; i < 6; i++)
		s_pair(SOCK_DGRAM, lv[i]);
	for (int i = 0; i < 6 && r >= 0; i++)
		r = send_fds(lv[i][0], i ? &lv[i - 1][1] : (int[]){(int)devnull}, 1, 0);
	vt_expect_ret("rights.toomanyrefs", r, -ETOOMANYREFS);
	for (int i = 0; i < 6; i++) {
		s_close(lv[i][0]);
		s_close(lv[i][1]);
	}
	s_close(devnull);
}

static void test_credentials(void)
{
	int sv[2];
	s_pair(SOCK_DGRAM, sv);
	int one = 1;
	s_setopt(sv[1], SO_PASSCRED, &one, 4);
	unsigned long cbuf[8];
	struct cmsghdr *c = (struct cmsghdr *)cbuf;
	c->cmsg_len = CMSG_LEN(12);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_CREDENTIALS;
	struct ucred *uc = (struct ucred *)CMSG_DATA(c);
	uc->pid = (unsigned)vt_syscall0(__NR_getpid);
	uc->uid = 0;
	uc->gid = 0;
	struct iov v = {"C", 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, CMSG_SPACE(12), 0};
	vt_expect_ret("creds.own", s_sendmsg(sv[0], &m, 0), 1);
	char b;
	unsigned long rbuf[8];
	struct iov rv = {&b, 1};
	struct msghdr_abi rm = {0, 0, &rv, 1, rbuf, sizeof(rbuf), 0};
	vt_expect_ret("creds.recv", s_recvmsg(sv[1], &rm, 0), 1);
	struct cmsghdr *rc = (struct cmsghdr *)rbuf;
	struct ucred *ru = (struct ucred *)CMSG_DATA(rc);
	VT_CHECK("creds.delivered", rc->cmsg_type == SCM_CREDENTIALS && ru->pid == uc->pid && ru->uid == 0);

	// An unprivileged sender cannot claim another uid.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall1(__NR_setgid, 1000);
		vt_syscall1(__NR_setuid, 1000);
		uc->pid = (unsigned)vt_syscall0(__NR_getpid);
		uc->uid = 0;
		uc->gid = 1000;
		long e = s_sendmsg(sv[0], &m, 0);
		// Nor its parent's pid with its own ids.
		uc->pid = (unsigned)vt_syscall0(__NR_getppid);
		uc->uid = 1000;
		long e2 = s_sendmsg(sv[0], &m, 0);
		vt_syscall1(__NR_exit, (e == -EPERM ? 0 : 1) | (e2 == -EPERM ? 0 : 2));
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	VT_CHECK("creds.forge.refused", status == 0);

	// Messages refused whoever sends them; a pid no process has is
	// refused even to a sender that may claim any.
	static const struct {
		const char *name;
		unsigned long len;
		int type;
		unsigned pid;
		long want;
	} refused[] = {
		{"creds.len.short", CMSG_LEN(8), SCM_CREDENTIALS, 0, -EINVAL},
		{"creds.len.long", CMSG_LEN(16), SCM_CREDENTIALS, 0, -EINVAL},
		{"cmsg.type.unknown", CMSG_LEN(12), 99, 0, -EINVAL},
		{"creds.pid.none", CMSG_LEN(12), SCM_CREDENTIALS, 0x3ffffff0, -ESRCH},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		c->cmsg_len = refused[i].len;
		c->cmsg_type = refused[i].type;
		uc->pid = refused[i].pid ? refused[i].pid : (unsigned)vt_syscall0(__NR_getpid);
		uc->uid = uc->gid = 0;
		vt_expect_ret(refused[i].name, s_sendmsg(sv[0], &m, 0), refused[i].want);
	}
	c->cmsg_len = CMSG_LEN(12);
	c->cmsg_type = SCM_RIGHTS;
	long nl = s_socket(AF_NETLINK, SOCK_RAW, 0);
	vt_expect_ret("rights.netlink", s_sendmsg(nl, &m, 0), -EINVAL);
	s_close(nl);
	c->cmsg_type = SCM_CREDENTIALS;

	// Credentials into a receiver's control area too small: none at all
	// in 8 bytes, a cut message in 20; both flagged.
	static const struct {
		const char *name;
		unsigned long room, len_back;
	} small[] = {{"creds.room8", 8, 0}, {"creds.room20", 20, 20}};
	for (unsigned i = 0; i < sizeof(small) / sizeof(small[0]); i++) {
		s_send(sv[0], "s", 1, 0);
		for (int k = 0; k < 8; k++)
			rbuf[k] = ~0UL;
		struct msghdr_abi sm = {0, 0, &rv, 1, rbuf, small[i].room, 0};
		long got = s_recvmsg(sv[1], &sm, 0);
		vt_result(small[i].name,
			  got == 1 && (sm.msg_flags & MSG_CTRUNC) && sm.msg_controllen == small[i].len_back &&
				  rc->cmsg_len == (small[i].room >= 16 ? small[i].room : ~0UL) && rbuf[3] == ~0UL,
			  "recvmsg %ld, flags %#x, control %lu, header %lu", got, sm.msg_flags, sm.msg_controllen,
			  rc->cmsg_len);
	}

	// Its own pid is the number its pid namespace gives it; the receiver
	// sees the number of its own namespace.
	pid = vt_syscall6(__NR_clone, 0x20000000 /* CLONE_NEWPID */ | 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (pid == 0) {
		vt_syscall1(__NR_setgid, 1000);
		vt_syscall1(__NR_setuid, 1000);
		uc->pid = (unsigned)vt_syscall0(__NR_getpid);
		uc->uid = 1000;
		uc->gid = 1000;
		long e = s_sendmsg(sv[0], &m, 0);
		vt_syscall1(__NR_exit, uc->pid == 1 && e == 1 ? 0 : 1);
	}
	status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	VT_CHECK("creds.own.pidns", pid > 0 && status == 0);
	rm.msg_control = rbuf;
	rm.msg_controllen = sizeof(rbuf);
	ru->pid = 0;
	long got_pidns = s_recvmsg(sv[1], &rm, MSG_DONTWAIT);
	VT_CHECK("creds.own.pidns.delivered", got_pidns == 1 && ru->pid == (unsigned)pid && ru->uid == 1000);
	s_close(sv[0]);
	s_close(sv[1]);

	// A socket that passes credentials gets a name of its own before it
	// connects or sends: the zero byte and five hex digits.
	struct sockaddr_un a, got;
	int alen = mkaddr(&a, "vt-pc-listen", 1), gl;
	long l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_bind(l, &a, alen);
	s_listen(l, 2);
	long pc = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_setopt(pc, SO_PASSCRED, &one, 4);
	vt_expect_ret("passcred.connect", s_connect(pc, &a, alen), 0);
	gl = sizeof(got);
	vt_syscall3(__NR_getsockname, pc, &got, &gl);
	vt_expect_ret("passcred.connect.autobind", gl, 8);
	s_close(pc);
	s_close(l);
	long r = s_socket(AF_UNIX, SOCK_DGRAM, 0), w = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	alen = mkaddr(&a, "vt-pc-dgram", 1);
	s_bind(r, &a, alen);
	s_setopt(w, SO_PASSCRED, &one, 4);
	s_sendto(w, "a", 1, 0, &a, alen);
	char byte;
	struct iov v1 = {&byte, 1};
	struct msghdr_abi am = {&got, sizeof(got), &v1, 1, 0, 0, 0};
	vt_expect_ret("passcred.send", s_recvmsg(r, &am, 0), 1);
	vt_expect_ret("passcred.send.autobind", (long)am.msg_namelen, 8);
	s_close(r);
	s_close(w);
}

static void test_poll(void)
{
	int sv[2];
	s_pair(SOCK_STREAM, sv);
	struct pollfd p = {sv[1], POLLIN | POLLOUT, 0};
	vt_expect_ret("poll.writable", vt_syscall3(__NR_poll, &p, 1, 0), 1);
	VT_CHECK("poll.empty.mask", p.revents == POLLOUT);
	long ep = vt_syscall1(__NR_epoll_create1, 0);
	struct epoll_event ev = {EPOLLIN, 7};
	vt_expect_ret("epoll.add", vt_syscall4(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, sv[1], &ev), 0);
	vt_expect_ret("epoll.none", vt_syscall4(__NR_epoll_wait, ep, &ev, 1, 0), 0);
	s_write(sv[0], "r", 1);
	vt_expect_ret("epoll.ready", vt_syscall4(__NR_epoll_wait, ep, &ev, 1, 1000), 1);
	VT_CHECK("epoll.data", ev.data == 7 && (ev.events & EPOLLIN));
	vt_expect_ret("poll.readable", vt_syscall3(__NR_poll, &p, 1, 0), 1);
	VT_CHECK("poll.readable.mask", p.revents == (POLLIN | POLLOUT));
	s_close(sv[0]);
	vt_syscall3(__NR_poll, &p, 1, 0);
	VT_CHECK("poll.hup", (p.revents & POLLHUP) != 0);
	s_close(sv[1]);
	s_close(ep);
	long never = s_socket(AF_UNIX, SOCK_STREAM, 0);
	struct pollfd q = {(int)never, POLLIN, 0};
	vt_syscall3(__NR_poll, &q, 1, 0);
	VT_CHECK("poll.never.connected.hup", (q.revents & POLLHUP) != 0);
	s_close(never);
}

// Room to send on a datagram socket: a receiver that is not connected back
// takes no more once its queue is full, and poll says so until it reads;
// a receiver connected back is bounded by the sender's buffer alone. A
// sequenced-packet socket whose peer closed shows a hang-up.
static void test_dgram_poll(void)
{
	static const struct {
		const char *name;
		int connected_back;
		short full, drained;	// POLLOUT after 20 sends, after one read
	} cases[] = {
		{"dgram.poll.oneway", 0, 0, POLLOUT},
		{"dgram.poll.pair", 1, POLLOUT, POLLOUT},
	};
	char buf[8];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int sv[2];
		if (cases[i].connected_back) {
			s_pair(SOCK_DGRAM, sv);
		} else {
			struct sockaddr_un a;
			int alen = mkaddr(&a, cases[i].name, 1);
			sv[1] = (int)s_socket(AF_UNIX, SOCK_DGRAM, 0);
			sv[0] = (int)s_socket(AF_UNIX, SOCK_DGRAM, 0);
			s_bind(sv[1], &a, alen);
			s_connect(sv[0], &a, alen);
		}
		struct pollfd p = {sv[0], POLLOUT, 0};
		vt_syscall3(__NR_poll, &p, 1, 0);
		VT_CHECK(cases[i].name, p.revents == POLLOUT);
		for (int n = 0; n < 20; n++)
			s_send(sv[0], "q", 1, MSG_DONTWAIT);
		vt_syscall3(__NR_poll, &p, 1, 0);
		VT_CHECK(cases[i].name, p.revents == cases[i].full);
		s_recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
		vt_syscall3(__NR_poll, &p, 1, 0);
		VT_CHECK(cases[i].name, p.revents == cases[i].drained);
		s_close(sv[0]);
		s_close(sv[1]);
	}
	int sp[2];
	s_pair(SOCK_SEQPACKET, sp);
	s_close(sp[0]);
	struct pollfd q = {sp[1], POLLIN | POLLOUT, 0};
	vt_syscall3(__NR_poll, &q, 1, 0);
	VT_CHECK("seqpacket.poll.hup", (q.revents & POLLHUP) && (q.revents & POLLIN));
	s_close(sp[1]);
}

static long attach(long fd, struct sock_filter *f, int n)
{
	struct sock_fprog prog = {(unsigned short)n, f};
	return s_setopt(fd, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

static void test_filter(void)
{
	int sv[2];
	char buf[8];
	s_pair(SOCK_DGRAM, sv);
	// Drop datagrams whose first byte is 'D'; keep the first 3 bytes of others.
	struct sock_filter drop_d[] = {
		BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 'D', 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0),
		BPF_STMT(BPF_RET | BPF_K, 3),
	};
	vt_expect_ret("filter.attach", attach(sv[1], drop_d, 4), 0);
	vt_expect_ret("filter.dropped.send", s_write(sv[0], "Drop", 4), 4);
	vt_expect_ret("filter.kept.send", s_write(sv[0], "Keep", 4), 4);
	vt_expect_ret("filter.kept.trimmed", s_recv(sv[1], buf, 8, MSG_DONTWAIT), 3);
	VT_CHECK("filter.kept.data", streq(buf, "Kee", 3));
	vt_expect_ret("filter.dropped.gone", s_recv(sv[1], buf, 8, MSG_DONTWAIT), -EAGAIN);

	// Programs the checker refuses.
	struct sock_filter jump_out[] = {
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 0),
		BPF_STMT(BPF_RET | BPF_K, 0),
	};
	vt_expect_ret("filter.jump.out", attach(sv[1], jump_out, 2), -EINVAL);
	struct sock_filter ja_out[] = {BPF_STMT(BPF_JMP | BPF_JA, 1), BPF_STMT(BPF_RET | BPF_K, 0)};
	vt_expect_ret("filter.ja.out", attach(sv[1], ja_out, 2), -EINVAL);
	struct sock_filter mem_out[] = {BPF_STMT(BPF_LD | BPF_MEM, 16), BPF_STMT(BPF_RET | BPF_A, 0)};
	vt_expect_ret("filter.mem.out", attach(sv[1], mem_out, 2), -EINVAL);
	struct sock_filter no_ret[] = {BPF_STMT(BPF_LD | BPF_IMM, 1)};
	vt_expect_ret("filter.noreturn", attach(sv[1], no_ret, 1), -EINVAL);
	vt_expect_ret("filter.empty", attach(sv[1], no_ret, 0), -EINVAL);
	struct sock_filter div0[] = {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)};
	vt_expect_ret("filter.div0", attach(sv[1], div0, 2), -EINVAL);
	struct sock_fprog nullprog = {1, 0};
	vt_expect_ret("filter.null", s_setopt(sv[1], SO_ATTACH_FILTER, &nullprog, sizeof(nullprog)), -EINVAL);
	vt_expect_ret("filter.fault", attach(sv[1], (struct sock_filter *)8, 1), -EFAULT);
	vt_expect_ret("filter.detach", s_setopt(sv[1], SO_DETACH_FILTER, &sv[0], 4), 0);
	vt_expect_ret("filter.detach.again", s_setopt(sv[1], SO_DETACH_FILTER, &sv[0], 4), -ENOENT);
	vt_expect_ret("filter.after.detach", s_write(sv[0], "Drop", 4), 4);
	vt_expect_ret("filter.after.detach.recv", s_recv(sv[1], buf, 8, MSG_DONTWAIT), 4);
	s_close(sv[0]);
	s_close(sv[1]);
}

static int count_lines(const char *path)
{
	static char buf[16384];
	if (vt_read_file(path, buf, sizeof(buf)) < 0)
		return -1;
	int n = 0;
	for (char *p = buf; *p; p++)
		n += *p == '\n';
	return n;
}

static int contains(const char *hay, const char *needle)
{
	int n = 0;
	while (needle[n])
		n++;
	for (; *hay; hay++)
		if (streq(hay, needle, n))
			return 1;
	return 0;
}

// The state and inode columns of the /proc/net/unix line that ends with
// " name"; 0 when there is none.
static int proc_unix_cols(const char *buf, const char *name, unsigned *st, unsigned long *ino)
{
	int n = 0;
	while (name[n])
		n++;
	for (const char *line = buf; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		if (end - line > n && line[end - line - n - 1] == ' ' && streq(end - n, name, n))
			return sscanf(line, "%*s %*x %*x %*x %*x %x %lu", st, ino) == 2;
		line = *end ? end + 1 : end;
	}
	return 0;
}

// The number of the /proc/net/unix line that ends with " name" (name not
// NULL) or whose inode column is ino; -1 when there is none.
static int proc_unix_line(const char *buf, const char *name, unsigned long ino)
{
	int n = 0, no = 0;
	while (name && name[n])
		n++;
	for (const char *line = buf; *line; no++) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		unsigned long i = 0;
		if (name ? end - line > n && line[end - line - n - 1] == ' ' && streq(end - n, name, n)
			 : sscanf(line, "%*s %*x %*x %*x %*x %*x %lu", &i) == 1 && i == ino)
			return no;
		line = *end ? end + 1 : end;
	}
	return -1;
}

// A release runs the collector while files are in flight.
static void gc_release_one(void)
{
	int y[2];
	s_pair(SOCK_STREAM, y);
	s_close(y[0]);
	s_close(y[1]);
}

static void test_proc_net(void)
{
	static char buf[16384];
	VT_CHECK("procnet.unix.read", vt_read_file("/proc/net/unix", buf, sizeof(buf)) > 0);
	VT_CHECK("procnet.unix.header", streq(buf, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
	VT_CHECK("procnet.unix.abstract", contains(buf, " @vt-listen\n"));
	VT_CHECK("procnet.unix.fs", contains(buf, " /tmp/vt.sock\n"));
	// A listener has its socket: unconnected, with the socket's inode.
	unsigned st = 0;
	unsigned long ino = 0;
	VT_CHECK("procnet.unix.fs.line", proc_unix_cols(buf, "/tmp/vt.sock", &st, &ino));
	VT_CHECK("procnet.unix.fs.state", st == 1); // unconnected
	VT_CHECK("procnet.unix.fs.inode", ino != 0 && ino == socket_inode(fs_listener));
	{
		// Sockets without a name come after the named ones, however old.
		static char big[65536];
		long u = s_socket(AF_UNIX, SOCK_DGRAM, 0), b = s_socket(AF_UNIX, SOCK_DGRAM, 0);
		struct sockaddr_un o;
		s_bind(b, &o, mkaddr(&o, "vt-order", 1));
		vt_read_file("/proc/net/unix", big, sizeof(big));
		int lu = proc_unix_line(big, 0, socket_inode(u)), lb = proc_unix_line(big, "@vt-order", 0);
		VT_CHECK("procnet.unix.unbound.last", lb > 0 && lu > lb);
		s_close(u);
		s_close(b);
	}
	vt_read_file("/proc/net/vrfid", buf, sizeof(buf));
	VT_CHECK("procnet.vrfid.init", streq(buf, "0\n", 3));
	vt_read_file("/proc/sys/net/core/somaxconn", buf, sizeof(buf));
	VT_CHECK("sysctl.somaxconn", streq(buf, "128\n", 5));
	vt_read_file("/proc/sys/net/unix/max_dgram_qlen", buf, sizeof(buf));
	VT_CHECK("sysctl.max_dgram_qlen", streq(buf, "10\n", 4));

	// A new limit applies to sockets made afterwards only.
	long old = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	long fd = vt_syscall3(__NR_open, "/proc/sys/net/unix/max_dgram_qlen", O_RDWR, 0);
	vt_expect_ret("sysctl.max_dgram_qlen.write", s_write(fd, "2\n", 2), 2);
	s_close(fd);
	long r = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un a, b;
	int alen = mkaddr(&a, "vt-qlen", 1), blen = mkaddr(&b, "vt-qlen-old", 1);
	s_bind(r, &a, alen);
	s_bind(old, &b, blen);
	long w = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	int n = 0, m = 0;
	while (s_sendto(w, "q", 1, MSG_DONTWAIT, &a, alen) == 1 && n < 50)
		n++;
	while (s_sendto(w, "q", 1, MSG_DONTWAIT, &b, blen) == 1 && m < 50)
		m++;
	VT_CHECK("sysctl.max_dgram_qlen.new", n == 3 && m == 11);
	fd = vt_syscall3(__NR_open, "/proc/sys/net/unix/max_dgram_qlen", O_RDWR, 0);
	s_write(fd, "10\n", 3);
	s_close(fd);
	s_close(r);
	s_close(w);
	s_close(old);

	// Cycles of sockets in flight leave no socket behind in the table.
	int lines0 = count_lines("/proc/net/unix");
	for (int i = 0; i < 50; i++) {
		int x[2];
		s_pair(SOCK_STREAM, x);
		send_fds(x[0], &x[0], 1, 0);
		send_fds(x[1], &x[1], 1, 0);
		s_close(x[0]);
		s_close(x[1]);
	}
	// The collection runs when a local socket is released.
	int y[2];
	s_pair(SOCK_STREAM, y);
	s_close(y[0]);
	s_close(y[1]);
	vt_expect_ret("gc.table.empty", count_lines("/proc/net/unix"), lines0);

	// What the collector must reclaim and what it must leave, counted in
	// the table after a release has run a collection.
	struct sockaddr_un la;
	int lalen = mkaddr(&la, "vt-gc-listener", 1);
	long l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_bind(l, &la, lalen);
	s_listen(l, 4);
	long c = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_connect(c, &la, lalen);
	int lfd = (int)l;
	send_fds(c, &lfd, 1, 0); // into the pending connection's queue
	s_close(c);
	s_close(l);
	gc_release_one();
	vt_expect_ret("gc.listener.in.embryo", count_lines("/proc/net/unix"), lines0);

	// p[1] and q[1] each sit in the other's queue. While p[1] is still
	// open, both stay; once it is closed, nothing can reach either.
	int p[2], q[2];
	s_pair(SOCK_DGRAM, p);
	s_pair(SOCK_DGRAM, q);
	send_fds(p[0], &q[1], 1, 0);
	send_fds(q[0], &p[1], 1, 0);
	s_close(q[1]);
	s_close(q[0]);
	gc_release_one();
	vt_expect_ret("gc.cycle.open.kept", count_lines("/proc/net/unix"), lines0 + 3);
	s_close(p[1]);
	gc_release_one();
	vt_expect_ret("gc.cycle.closed.freed", count_lines("/proc/net/unix"), lines0 + 1);
	s_close(p[0]);

	// A peek leaves the passed socket in flight, so the cycle it closes
	// is still found.
	s_pair(SOCK_DGRAM, p);
	send_fds(p[0], &p[0], 1, 0);
	char byte;
	unsigned long cbuf[8];
	struct iov v = {&byte, 1};
	struct msghdr_abi pm = {0, 0, &v, 1, cbuf, sizeof(cbuf), 0};
	vt_expect_ret("gc.peek", s_recvmsg(p[1], &pm, MSG_PEEK), 1);
	s_close(((int *)CMSG_DATA((struct cmsghdr *)cbuf))[0]);
	s_close(p[0]);
	s_close(p[1]);
	gc_release_one();
	vt_expect_ret("gc.peek.still.inflight", count_lines("/proc/net/unix"), lines0);

	// A cycle left by closes alone, which release no socket: only a send
	// that finds more than 16000 files in flight collects it.
	s_pair(SOCK_STREAM, p);
	send_fds(p[0], &p[0], 1, 0);
	send_fds(p[1], &p[1], 1, 0);
	s_close(p[0]);
	s_close(p[1]);
	int live[2];
	s_pair(SOCK_STREAM, live);
	long carried = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	static int copies[253];
	for (int i = 0; i < 253; i++)
		copies[i] = (int)carried;
	int sent = 0;
	while (sent < 64 && send_fds(live[0], copies, 253, 0) == 1) // 16192 in flight
		sent++;
	VT_CHECK("gc.forced.below", sent == 64 && count_lines("/proc/net/unix") == lines0 + 5);
	vt_expect_ret("gc.forced.send", s_send(live[0], "x", 1, 0), 1);
	vt_expect_ret("gc.forced.collected", count_lines("/proc/net/unix"), lines0 + 3);
	s_close(live[0]);
	s_close(live[1]);
	s_close(carried);
	gc_release_one();
	vt_expect_ret("gc.forced.table", count_lines("/proc/net/unix"), lines0);
}

#define CLONE_NEWNET 0x40000000
// setns takes the type first: its name's bytes as a little-endian number.
#define NSTYPE_NET 0x74656e
#define NSTYPE_UTS 0x737475

static void test_netns(void)
{
	char buf[256];
	long self = vt_syscall3(__NR_open, "/proc/self/ns/net", 0, 0);
	VT_CHECK("ns.open", self >= 0);
	vt_expect_ret("ns.read", s_read(self, buf, 8), -EINVAL);
	vt_expect_ret("ns.user", vt_syscall3(__NR_open, "/proc/self/ns/user", 0, 0), -EPERM);
	long plain = vt_syscall3(__NR_open, "/tmp/vt.plain", 0, 0);
	vt_expect_ret("setns.notns", vt_syscall2(__NR_setns, 0, plain), -EINVAL);
	s_close(plain);
	vt_expect_ret("setns.badfd", vt_syscall2(__NR_setns, 0, 1000), -EBADF);

	int to_child[2], to_parent[2];
	vt_syscall2(__NR_pipe2, to_child, 0);
	vt_syscall2(__NR_pipe2, to_parent, 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long e = vt_syscall1(__NR_unshare, CLONE_NEWNET);
		vt_read_file("/proc/net/vrfid", buf, sizeof(buf));
		int ok = e == 0 && streq(buf, "ff\n", 3);
		if (!ok)
			vt_printf("vt: unshare %ld vrfid %s\n", e, buf);
		// The abstract name space is the namespace's own.
		struct sockaddr_un a;
		int alen = mkaddr(&a, "vt-listen", 1);
		long s = s_socket(AF_UNIX, SOCK_STREAM, 0);
		ok = ok && s_bind(s, &a, alen) == 0;
		ok = ok && count_lines("/proc/net/unix") == 2;
		s_write(to_parent[1], ok ? "y" : "n", 1);
		s_read(to_child[0], buf, 1);
		vt_syscall1(__NR_exit, 0);
	}
	s_read(to_parent[0], buf, 1);
	VT_CHECK("netns.child.view", buf[0] == 'y');

	// Join the child's namespace through its ns file, then come back.
	char path[64] = "/proc/";
	int n = 6;
	char digits[16];
	int d = 0;
	for (long p = pid; p; p /= 10)
		digits[d++] = (char)('0' + p % 10);
	while (d)
		path[n++] = digits[--d];
	const char *tail = "/ns/net";
	while (*tail)
		path[n++] = *tail++;
	path[n] = 0;
	long other = vt_syscall3(__NR_open, path, 0, 0);
	VT_CHECK("netns.open.child", other >= 0);
	vt_expect_ret("setns.wrongtype", vt_syscall2(__NR_setns, NSTYPE_UTS, other), -EINVAL);
	vt_expect_ret("setns.child", vt_syscall2(__NR_setns, NSTYPE_NET, other), 0);
	vt_read_file("/proc/net/vrfid", buf, sizeof(buf));
	VT_CHECK("setns.vrfid", streq(buf, "ff\n", 3));
	static char ubuf[4096];
	vt_read_file("/proc/net/unix", ubuf, sizeof(ubuf));
	VT_CHECK("setns.unix.own", contains(ubuf, "@vt-listen") && count_lines("/proc/net/unix") == 2);
	vt_expect_ret("setns.back", vt_syscall2(__NR_setns, 0, self), 0);
	vt_read_file("/proc/net/vrfid", buf, sizeof(buf));
	VT_CHECK("setns.back.vrfid", streq(buf, "0\n", 2));
	s_write(to_child[1], "x", 1);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);

	// VRFs: the boot namespaces 0, 1, 2, 4, 8 and 16.
	long vs = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	vt_expect_ret("vrf.get", int_opt(vs, SO_VRF), 0);
	int v = 3;
	vt_expect_ret("vrf.none", s_setopt(vs, SO_VRF, &v, 4), -EINVAL);
	v = 4;
	vt_expect_ret("vrf.move", s_setopt(vs, SO_VRF, &v, 4), 0);
	vt_expect_ret("vrf.moved", int_opt(vs, SO_VRF), 4);
	struct sockaddr_un fam = {AF_UNIX, {0}};
	long bound = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	s_bind(bound, &fam, 2);
	vt_expect_ret("vrf.bound.refused", s_setopt(bound, SO_VRF, &v, 4), -EINVAL);
	v = 8;
	vt_expect_ret("vrf.task", s_setopt(vs, SO_TASK_VRF, &v, 4), 0);
	vt_expect_ret("vrf.task.socket.stays", int_opt(vs, SO_VRF), 4);
	long later = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	vt_expect_ret("vrf.task.new.socket", int_opt(later, SO_VRF), 8);
	vt_read_file("/proc/net/vrfid", buf, sizeof(buf));
	VT_CHECK("vrf.task.procnet", streq(buf, "8\n", 2));
	v = 0;
	vt_expect_ret("vrf.task.back", s_setopt(vs, SO_TASK_VRF, &v, 4), 0);
	vt_read_file("/proc/net/vrfid", buf, sizeof(buf));
	VT_CHECK("vrf.task.back.procnet", streq(buf, "0\n", 2));
	s_close(vs);
	s_close(bound);
	s_close(later);
	s_close(other);
	s_close(self);
	for (int i = 0; i < 2; i++) {
		s_close(to_child[i]);
		s_close(to_parent[i]);
	}
}

static void test_edges(void)
{
	struct sockaddr_un a;
	char buf[16];

	// Releasing a listener resets the connections still queued on it.
	long l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	int alen = mkaddr(&a, "vt-reset", 1);
	s_bind(l, &a, alen);
	s_listen(l, 4);
	long c = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_connect(c, &a, alen);
	s_close(l);
	vt_expect_ret("listener.release.reset", s_recv(c, buf, 4, 0), -ECONNRESET);
	vt_expect_ret("listener.release.eof", s_recv(c, buf, 4, 0), 0);
	s_close(c);

	// Closing with bytes unread resets the peer.
	int up[2];
	s_pair(SOCK_STREAM, up);
	s_write(up[0], "lost", 4);
	s_close(up[1]);
	vt_expect_ret("unread.release.reset", s_recv(up[0], buf, 4, 0), -ECONNRESET);
	vt_expect_ret("unread.release.eof", s_recv(up[0], buf, 4, 0), 0);
	s_close(up[0]);

	// A blocking connect to a full queue completes once accept makes room.
	l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	alen = mkaddr(&a, "vt-full", 1);
	s_bind(l, &a, alen);
	s_listen(l, 0);
	long first = s_socket(AF_UNIX, SOCK_STREAM, 0);
	vt_expect_ret("full.first", s_connect(first, &a, alen), 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long s2 = s_socket(AF_UNIX, SOCK_STREAM, 0);
		vt_syscall1(__NR_exit, s_connect(s2, &a, alen) == 0 ? 0 : 1);
	}
	long acc = s_accept(l);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	VT_CHECK("full.blocking.connect.completes", acc >= 0 && status == 0);
	s_close(acc);
	s_close(first);
	s_close(l);

	// listen with a larger backlog lets a blocked connector in (a lost
	// wake-up leaves it asleep, and the run ends at its time limit).
	l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	alen = mkaddr(&a, "vt-grow", 1);
	s_bind(l, &a, alen);
	s_listen(l, 0);
	first = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_connect(first, &a, alen);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long s2 = s_socket(AF_UNIX, SOCK_STREAM, 0);
		vt_syscall1(__NR_exit, s_connect(s2, &a, alen) == 0 ? 0 : 1);
	}
	// The pause lets the child reach its wait first; it passes either way.
	struct { long s, ns; } pause = {0, 200000000};
	vt_syscall2(__NR_nanosleep, (long)&pause, 0);
	s_listen(l, 2);
	status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	VT_CHECK("listen.grow.wakes.connector", status == 0);
	s_close(first);
	s_close(l);

	// A datagram peer that goes away: refused once, then not connected.
	long d1 = s_socket(AF_UNIX, SOCK_DGRAM, 0), d2 = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	alen = mkaddr(&a, "vt-gone", 1);
	s_bind(d2, &a, alen);
	vt_expect_ret("dgram.connect", s_connect(d1, &a, alen), 0);
	s_close(d2);
	vt_expect_ret("dgram.peer.gone", s_send(d1, "x", 1, 0), -ECONNREFUSED);
	vt_expect_ret("dgram.peer.gone.again", s_send(d1, "x", 1, 0), -ENOTCONN);
	s_close(d1);

	// Re-connecting elsewhere drops what was queued, and the old peer,
	// which pointed back, learns of it once.
	struct sockaddr_un ax, ay, az;
	int lx = mkaddr(&ax, "vt-rc-x", 1), ly = mkaddr(&ay, "vt-rc-y", 1), lz = mkaddr(&az, "vt-rc-z", 1);
	long x = s_socket(AF_UNIX, SOCK_DGRAM, 0), y = s_socket(AF_UNIX, SOCK_DGRAM, 0), z = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	s_bind(x, &ax, lx);
	s_bind(y, &ay, ly);
	s_bind(z, &az, lz);
	s_connect(x, &ay, ly);
	s_connect(y, &ax, lx);
	s_send(y, "m", 1, 0);
	vt_expect_ret("dgram.connected.elsewhere", s_sendto(z, "m", 1, 0, &ax, lx), -EPERM);
	vt_expect_ret("dgram.reconnect", s_connect(x, &az, lz), 0);
	vt_expect_ret("dgram.reconnect.purged", s_recv(x, buf, 16, MSG_DONTWAIT), -EAGAIN);
	vt_expect_ret("dgram.reconnect.old.reset", s_recv(y, buf, 16, MSG_DONTWAIT), -ECONNRESET);
	vt_expect_ret("dgram.reconnect.old.once", s_recv(y, buf, 16, MSG_DONTWAIT), -EAGAIN);
	s_close(x);
	s_close(y);
	s_close(z);

	// A datagram may fill the send buffer but for 32 bytes.
	int dp[2];
	s_pair(SOCK_DGRAM, dp);
	int sb = int_opt(dp[0], SO_SNDBUF);
	static char whole[1 << 18];
	if (sb - 31 <= (int)sizeof(whole)) {
		vt_expect_ret("dgram.msgsize.fits", s_send(dp[0], whole, sb - 32, MSG_DONTWAIT), sb - 32);
		vt_expect_ret("dgram.msgsize.over", s_send(dp[0], whole, sb - 31, MSG_DONTWAIT), -EMSGSIZE);
	} else {
		vt_result("dgram.msgsize.fits", 0, "send buffer of %d bytes", sb);
	}
	s_close(dp[0]);
	s_close(dp[1]);

	// Received descriptors: close-on-exec on request, and a control area
	// too small for all of them.
	int sv[2], pfd[2];
	s_pair(SOCK_DGRAM, sv);
	vt_syscall2(__NR_pipe2, pfd, 0);
	int three[3] = {pfd[0], pfd[1], pfd[0]};
	send_fds(sv[0], three, 1, 0);
	unsigned long cbuf[8];
	char b;
	struct iov v = {&b, 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, sizeof(cbuf), 0};
	vt_expect_ret("cloexec.recv", s_recvmsg(sv[1], &m, MSG_CMSG_CLOEXEC), 1);
	int got = ((int *)CMSG_DATA((struct cmsghdr *)cbuf))[0];
	vt_expect_ret("cloexec.flag", s_fcntl(got, F_GETFD, 0), 1);
	s_close(got);
	int before = open_fds();
	send_fds(sv[0], three, 3, 0);
	struct msghdr_abi small = {0, 0, &v, 1, cbuf, 20, 0};
	vt_expect_ret("ctrunc.recv", s_recvmsg(sv[1], &small, 0), 1);
	VT_CHECK("ctrunc.flag", (small.msg_flags & MSG_CTRUNC) && small.msg_controllen == 20);
	VT_CHECK("ctrunc.one.installed", open_fds() == before + 1);
	s_close(((int *)CMSG_DATA((struct cmsghdr *)cbuf))[0]);
	vt_expect_ret("ctrunc.nofdleak", open_fds(), before);
	// A control length past 32 bits still holds all three: 2^34 + 20
	// would give room for one, and 2^34 + 16 for none, if narrowed first.
	static const unsigned long huge_len[] = {(1UL << 34) + 20, (1UL << 34) + 16};
	for (int h = 0; h < 2; h++) {
		send_fds(sv[0], three, 3, 0);
		for (int k = 0; k < 8; k++)
			cbuf[k] = 0;
		struct msghdr_abi wide = {0, 0, &v, 1, cbuf, huge_len[h], 0};
		vt_expect_ret("hugectl.recv", s_recvmsg(sv[1], &wide, 0), 1);
		struct cmsghdr *wc = (struct cmsghdr *)cbuf;
		VT_CHECK("hugectl.all", !(wide.msg_flags & MSG_CTRUNC) && wide.msg_controllen == CMSG_SPACE(12) &&
						wc->cmsg_len == CMSG_LEN(12) && open_fds() == before + 3);
		for (unsigned long k = 0; wc->cmsg_len > CMSG_LEN(0) && k < (wc->cmsg_len - CMSG_LEN(0)) / 4; k++)
			s_close(((int *)CMSG_DATA(wc))[k]);
	}
	vt_expect_ret("hugectl.nofdleak", open_fds(), before);
	s_close(sv[0]);
	s_close(sv[1]);
	s_close(pfd[0]);
	s_close(pfd[1]);

	// One read never merges the bytes of two senders with other credentials.
	s_pair(SOCK_STREAM, sv);
	s_write(sv[0], "aa", 2);
	long pid2 = vt_syscall0(__NR_fork);
	if (pid2 == 0) {
		vt_syscall1(__NR_setuid, 1000);
		vt_syscall1(__NR_exit, s_write(sv[0], "bb", 2) == 2 ? 0 : 1);
	}
	vt_syscall4(__NR_wait4, pid2, 0, 0, 0);
	vt_expect_ret("senders.first", s_recv(sv[1], buf, 16, 0), 2);
	VT_CHECK("senders.first.data", streq(buf, "aa", 2));
	vt_expect_ret("senders.second", s_recv(sv[1], buf, 16, 0), 2);
	VT_CHECK("senders.second.data", streq(buf, "bb", 2));

	// A receive time-out ends an empty wait with EAGAIN.
	struct {
		long sec, usec;
	} tv = {0, 1000}, tvgot = {9, 9};
	vt_expect_ret("rcvtimeo.set", s_setopt(sv[1], SO_RCVTIMEO, &tv, sizeof(tv)), 0);
	int gl = sizeof(tvgot);
	s_getopt(sv[1], SO_RCVTIMEO, &tvgot, &gl);
	VT_CHECK("rcvtimeo.get", gl == 16 && tvgot.sec == 0 && tvgot.usec == 1000);
	vt_expect_ret("rcvtimeo.expires", s_recv(sv[1], buf, 16, 0), -EAGAIN);
	tv.usec = 1000000;
	vt_expect_ret("rcvtimeo.bad", s_setopt(sv[1], SO_RCVTIMEO, &tv, sizeof(tv)), -33);
	// A low-water mark holds a stream receive until that many bytes came,
	// though one sender writes them in two pieces.
	tv.usec = 0;
	s_setopt(sv[1], SO_RCVTIMEO, &tv, sizeof(tv));
	int lw = 4;
	vt_expect_ret("rcvlowat.set", s_setopt(sv[1], SO_RCVLOWAT, &lw, sizeof(lw)), 0);
	long lwpid = vt_syscall0(__NR_fork);
	if (lwpid == 0) {
		struct { long s, ns; } ts = {0, 50000000};
		s_write(sv[0], "cc", 2);
		vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		vt_syscall1(__NR_exit, s_write(sv[0], "dd", 2) == 2 ? 0 : 1);
	}
	vt_expect_ret("rcvlowat.waits", s_recv(sv[1], buf, 16, 0), 4);
	VT_CHECK("rcvlowat.data", streq(buf, "ccdd", 4));
	vt_syscall4(__NR_wait4, lwpid, 0, 0, 0);
	s_close(sv[0]);
	s_close(sv[1]);

	// The accepted socket's peer credentials are the connecting process's.
	l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	alen = mkaddr(&a, "vt-cred", 1);
	s_bind(l, &a, alen);
	s_listen(l, 4);
	int gate[2];
	vt_syscall2(__NR_pipe2, gate, 0);
	long pid3 = vt_syscall0(__NR_fork);
	if (pid3 == 0) {
		long cs = s_socket(AF_UNIX, SOCK_STREAM, 0);
		long r = s_connect(cs, &a, alen);
		s_read(gate[0], buf, 1);
		vt_syscall1(__NR_exit, r == 0 ? 0 : 1);
	}
	acc = s_accept(l);
	struct ucred uc = {0, 0, 0};
	int ul = sizeof(uc);
	s_getopt(acc, SO_PEERCRED, &uc, &ul);
	VT_CHECK("accept.peercred", uc.pid == (unsigned)pid3);
	s_write(gate[1], "x", 1);
	vt_syscall4(__NR_wait4, pid3, 0, 0, 0);
	s_close(acc);

	// A peer in a user namespace of its own is seen with the id of the
	// user that made the namespace, and the overflow group.
	long pid5 = vt_syscall6(__NR_clone, 0x10000000 /* CLONE_NEWUSER */ | 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (pid5 == 0) {
		vt_syscall1(__NR_setgid, 7);
		vt_syscall1(__NR_setuid, 5);
		long cs = s_socket(AF_UNIX, SOCK_STREAM, 0);
		long r = s_connect(cs, &a, alen);
		s_read(gate[0], buf, 1);
		vt_syscall1(__NR_exit, r == 0 ? 0 : 1);
	}
	if (pid5 > 0) {
		acc = s_accept(l);
		struct ucred nc = {0, 0, 0};
		ul = sizeof(nc);
		s_getopt(acc, SO_PEERCRED, &nc, &ul);
		VT_CHECK("accept.peercred.userns", nc.uid == (unsigned)vt_syscall0(__NR_geteuid) && nc.gid == 65534);
		s_write(gate[1], "x", 1);
		vt_syscall4(__NR_wait4, pid5, 0, 0, 0);
		s_close(acc);
	} else {
		VT_CHECK("clone.newuser", 0);
	}
	s_close(l);
	s_close(gate[0]);
	s_close(gate[1]);

	// The connecting socket's peer credentials are the listener's, as they
	// were when it called listen (after a change of ids).
	int ready[2], done[2];
	vt_syscall2(__NR_pipe2, ready, 0);
	vt_syscall2(__NR_pipe2, done, 0);
	alen = mkaddr(&a, "vt-lcred", 1);
	long pid4 = vt_syscall0(__NR_fork);
	if (pid4 == 0) {
		long ls = s_socket(AF_UNIX, SOCK_STREAM, 0);
		int ok = s_bind(ls, &a, alen) == 0 && vt_syscall3(__NR_setresgid, 4321, 4321, 4321) == 0 &&
			 vt_syscall3(__NR_setresuid, 1234, 1234, 1234) == 0 && s_listen(ls, 4) == 0;
		s_write(ready[1], ok ? "y" : "n", 1);
		s_read(done[0], buf, 1);
		vt_syscall1(__NR_exit, ok ? 0 : 1);
	}
	char ok = 0;
	s_read(ready[0], &ok, 1);
	c = s_socket(AF_UNIX, SOCK_STREAM, 0);
	long cr = s_connect(c, &a, alen);
	struct ucred lc = {0, 0, 0};
	ul = sizeof(lc);
	s_getopt(c, SO_PEERCRED, &lc, &ul);
	vt_result("connect.peercred.listener", ok == 'y' && cr == 0 && ul == 12 && lc.pid == (unsigned)pid4 &&
						 lc.uid == 1234 && lc.gid == 4321,
		  "listener %c connect %ld: pid %u (want %ld) uid %u gid %u", ok, cr, lc.pid, pid4, lc.uid, lc.gid);
	s_write(done[1], "x", 1);
	vt_syscall4(__NR_wait4, pid4, 0, 0, 0);
	s_close(c);
	for (int i = 0; i < 2; i++) {
		s_close(ready[i]);
		s_close(done[i]);
	}
}

// Refusals of the stream, sequenced-packet and datagram entry points, each
// on a socket in the state that calls for it.
static void test_refusals(void)
{
	struct sockaddr_un a, unspec = {0, {0}};
	int alen = mkaddr(&a, "vt-refuse", 1);
	long l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_bind(l, &a, alen);
	s_listen(l, 4);
	int st[2];
	s_pair(SOCK_STREAM, st);
	long lone = s_socket(AF_UNIX, SOCK_STREAM, 0), sq = s_socket(AF_UNIX, SOCK_SEQPACKET, 0);
	long dg = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	char b[4] = "x";
	const struct {
		const char *name;
		long got, want;
	} cases[] = {
		{"stream.sendto.connected", s_sendto(st[0], b, 1, 0, &a, alen), -EISCONN},
		{"stream.sendto.unconnected", s_sendto(lone, b, 1, 0, &a, alen), -EOPNOTSUPP},
		{"stream.send.unconnected", s_send(lone, b, 1, MSG_NOSIGNAL), -ENOTCONN},
		{"stream.send.oob", s_send(st[0], b, 1, MSG_OOB), -EOPNOTSUPP},
		{"stream.recv.oob", s_recv(st[1], b, 1, MSG_OOB), -EOPNOTSUPP},
		{"stream.recv.unconnected", s_recv(lone, b, 1, MSG_DONTWAIT), -EINVAL},
		{"stream.connect.listening", s_connect(l, &a, alen), -EINVAL},
		{"stream.accept.unconnected", s_accept(lone), -EINVAL},
		{"seqpacket.send.unconnected", s_send(sq, b, 1, MSG_NOSIGNAL), -ENOTCONN},
		{"seqpacket.recv.unconnected", s_recv(sq, b, 1, MSG_DONTWAIT), -ENOTCONN},
		{"dgram.listen", s_listen(dg, 1), -EOPNOTSUPP},
		{"dgram.send.oob", s_sendto(dg, b, 1, MSG_OOB, &a, alen), -EOPNOTSUPP},
		{"dgram.recv.oob", s_recv(dg, b, 1, MSG_OOB | MSG_DONTWAIT), -EOPNOTSUPP},
		{"dgram.connect.unspec", s_connect(dg, &unspec, 2), 0},
		{"dgram.unspec.notconn", s_send(dg, b, 1, 0), -ENOTCONN},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, cases[i].got, cases[i].want);

	// A sequenced-packet peer gone with bytes unread: the reset comes
	// first and once, then the shut sending side.
	int sp[2];
	s_pair(SOCK_SEQPACKET, sp);
	s_send(sp[1], b, 1, 0);
	s_close(sp[0]);
	vt_expect_ret("seqpacket.error.first", s_send(sp[1], b, 1, MSG_NOSIGNAL), -ECONNRESET);
	vt_expect_ret("seqpacket.error.cleared", s_send(sp[1], b, 1, MSG_NOSIGNAL), -EPIPE);
	s_close(sp[1]);
	s_close(l);
	s_close(st[0]);
	s_close(st[1]);
	s_close(lone);
	s_close(sq);
	s_close(dg);
}

// Reads the verdict a child writes into done[1], killing a child that has
// not given one within 20 seconds (a lost wake-up, which would otherwise
// hold the run until its time limit), and reaps it.
#define STR_(x) #x
#define STR(x) STR_(x)
void unix_restorer(void);
__asm__(".text\n.globl unix_restorer\nunix_restorer:\n\tmov $" STR(__NR_rt_sigreturn) ", %eax\n\tsyscall\n\thlt\n");
static void on_usr1(int sig) { (void)sig; }

static int child_says_yes(long pid, int done[2])
{
	char c = 0;
	struct pollfd pd = {done[0], POLLIN, 0};
	if (vt_syscall3(__NR_poll, &pd, 1, 20000) == 1)
		s_read(done[0], &c, 1);
	else
		vt_syscall2(__NR_kill, pid, SIGKILL);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	s_close(done[0]);
	s_close(done[1]);
	return c == 'y';
}

// Flow control: a stream write is cut into buffers of at most half the send
// buffer less 64 bytes and never above 15872, so a write that does not wait
// stops on a buffer boundary; a writer blocked on a full buffer keeps what it
// sent when the peer shuts its receiving; a datagram sender blocked on a full
// queue is let go by one receive.
static void test_flow(void)
{
	static char big[1 << 18];
	static const struct {
		const char *name;
		int sndbuf, chunk;	// the value set (the kernel doubles it)
	} cuts[] = {
		{"stream.chunk.capped", 32768, 15872},
		{"stream.chunk.half", 8192, 8192 - 64},
	};
	int sv[2];
	for (unsigned i = 0; i < sizeof(cuts) / sizeof(cuts[0]); i++) {
		s_pair(SOCK_STREAM, sv);
		s_setopt(sv[0], SO_SNDBUF, &cuts[i].sndbuf, 4);
		long n = s_send(sv[0], big, sizeof(big), MSG_DONTWAIT);
		long got = 0, r;
		while ((r = s_recv(sv[1], big, sizeof(big), MSG_DONTWAIT)) > 0)
			got += r;
		vt_result(cuts[i].name, n > 0 && n < (long)sizeof(big) && n % cuts[i].chunk == 0 && got == n,
			  "sent %ld (buffers of %d), read %ld", n, cuts[i].chunk, got);
		s_close(sv[0]);
		s_close(sv[1]);
	}

	// The child blocks SIGPIPE: a signal sent by mistake stays pending. It
	// tells its verdict through a pipe; a writer that stays asleep is
	// seen as a pipe still empty long after the shutdown.
	s_pair(SOCK_STREAM, sv);
	int small = 8192, done[2];
	s_setopt(sv[0], SO_SNDBUF, &small, 4);
	vt_syscall2(__NR_pipe2, done, 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		unsigned long set = 1ul << (SIGPIPE - 1), pend = 0;
		vt_syscall4(__NR_rt_sigprocmask, 0, &set, 0, 8);
		long n = s_write(sv[0], big, sizeof(big));
		vt_syscall2(__NR_rt_sigpending, &pend, 8);
		s_write(done[1], n > 0 && n < (long)sizeof(big) && !(pend & set) ? "y" : "n", 1);
		vt_syscall1(__NR_exit, 0);
	}
	int inq = 0;
	for (int tries = 0; tries < 1000 && inq <= 0; tries++) {
		struct { long s, ns; } ts = {0, 10000000};
		vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		vt_syscall3(__NR_ioctl, sv[1], 0x541B, &inq);
	}
	s_shutdown(sv[1], SHUT_RD);
	VT_CHECK("stream.partial.then.shut", inq > 0 && child_says_yes(pid, done));
	s_close(sv[0]);
	s_close(sv[1]);

	// A zero-byte read waits for data like any other, then returns 0 and
	// leaves the byte queued; with nothing coming, its time-out ends it.
	s_pair(SOCK_STREAM, sv);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct { long s, ns; } ts = {0, 100000000};
		vt_syscall2(__NR_nanosleep, (long)&ts, 0);
		vt_syscall1(__NR_exit, s_write(sv[0], "w", 1) == 1 ? 0 : 1);
	}
	char one[1];
	vt_expect_ret("stream.zero.read.waits", s_recv(sv[1], one, 0, 0), 0);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	vt_expect_ret("stream.zero.read.leaves", s_recv(sv[1], one, 1, MSG_DONTWAIT), 1);
	struct { long sec, usec; } tv = {0, 20000};
	s_setopt(sv[1], SO_RCVTIMEO, &tv, sizeof(tv));
	vt_expect_ret("stream.zero.read.timeout", s_recv(sv[1], one, 0, 0), -EAGAIN);
	s_close(sv[0]);
	s_close(sv[1]);

	// An accept asleep on an empty queue ends with EINVAL once the
	// listener shuts its receiving side.
	struct sockaddr_un la;
	int lalen = mkaddr(&la, "vt-shut-accept", 1);
	long l = s_socket(AF_UNIX, SOCK_STREAM, 0);
	s_bind(l, &la, lalen);
	s_listen(l, 1);
	vt_syscall2(__NR_pipe2, done, 0);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		s_write(done[1], s_accept(l) == -EINVAL ? "y" : "n", 1);
		vt_syscall1(__NR_exit, 0);
	}
	struct { long s, ns; } nap = {0, 100000000};
	vt_syscall2(__NR_nanosleep, (long)&nap, 0);
	s_shutdown(l, SHUT_RD);
	VT_CHECK("accept.shut.listener", child_says_yes(pid, done));
	s_close(l);

	// A datagram sender on a full queue, let go by one receive.
	struct sockaddr_un a;
	int alen = mkaddr(&a, "vt-flow", 1);
	long r = s_socket(AF_UNIX, SOCK_DGRAM, 0), w = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	s_bind(r, &a, alen);
	while (s_sendto(w, "q", 1, MSG_DONTWAIT, &a, alen) == 1)
		;
	vt_syscall2(__NR_pipe2, done, 0);
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long sent = s_sendto(w, "z", 1, 0, &a, alen);
		s_write(done[1], sent == 1 ? "y" : "n", 1);
		vt_syscall1(__NR_exit, 0);
	}
	// The pause lets the child reach its wait first; it passes either way.
	struct { long s, ns; } pause = {0, 200000000};
	vt_syscall2(__NR_nanosleep, (long)&pause, 0);
	char c;
	s_recv(r, &c, 1, 0);
	VT_CHECK("dgram.full.sender.woken", child_says_yes(pid, done));

	// Two senders asleep on the full queue: a receive wakes the first
	// alone. When it leaves on a signal instead of sending, the room goes
	// to the second. Either sender's datagram passes; none means the room
	// was lost with the one that left (on one processor the woken sender
	// runs only after the signal has come).
	while (s_sendto(w, "q", 1, MSG_DONTWAIT, &a, alen) == 1)
		;
	vt_syscall2(__NR_pipe2, done, 0);
	long senders[2];
	for (int i = 0; i < 2; i++) {
		senders[i] = vt_syscall0(__NR_fork);
		if (senders[i] == 0) {
			struct k_sigaction ka = {on_usr1, SA_RESTORER, unix_restorer, 0};
			vt_syscall4(__NR_rt_sigaction, SIGUSR1, &ka, 0, 8);
			long sent = s_sendto(w, i ? "b" : "a", 1, 0, &a, alen);
			s_write(done[1], sent == 1 ? (i ? "b" : "a") : "i", 1);
			vt_syscall1(__NR_exit, 0);
		}
		vt_wait_sleeping(senders[i]);
	}
	s_recv(r, &c, 1, 0);
	vt_syscall2(__NR_kill, senders[0], SIGUSR1);
	int delivered = 0;
	for (int looks = 0; looks < 2 && !delivered; looks++) {
		struct pollfd pd = {done[0], POLLIN, 0};
		if (vt_syscall3(__NR_poll, &pd, 1, 5000) != 1)
			break;
		s_read(done[0], &c, 1);
		delivered = c != 'i';
	}
	VT_CHECK("dgram.full.room.passed.on", delivered);
	for (int i = 0; i < 2; i++) {
		vt_syscall2(__NR_kill, senders[i], SIGKILL);
		vt_syscall4(__NR_wait4, senders[i], 0, 0, 0);
	}
	s_close(done[0]);
	s_close(done[1]);
	s_close(r);
	s_close(w);
}

// The generic options' edges: refused numbers both ways, what getsockopt
// writes back for odd lengths, the buffer-size doubling and its cap, the
// time-out conversion, and the privilege checks of an ordinary user.
static void test_option_edges(void)
{
	int sv[2];
	s_pair(SOCK_STREAM, sv);
	static const int set_refused[] = {0, SO_TYPE, SO_ERROR, 15, SO_PEERCRED, SO_SNDLOWAT, SO_PEERNAME,
					  SO_ACCEPTCONN, SO_PEERSEC, 37, SO_PROTOCOL, SO_DOMAIN, 44};
	static const int get_refused[] = {0, 15, 22, SO_BINDTODEVICE, SO_ATTACH_FILTER, SO_DETACH_FILTER,
					  SO_SNDBUFFORCE, SO_RCVBUFFORCE, SO_TASK_VRF, 37, 44};
	int v = 1, got, l;
	for (unsigned i = 0; i < sizeof(set_refused) / sizeof(set_refused[0]); i++)
		vt_expect_ret("optedge.set.refused", s_setopt(sv[0], set_refused[i], &v, 4), -ENOPROTOOPT);
	for (unsigned i = 0; i < sizeof(get_refused) / sizeof(get_refused[0]); i++) {
		l = 4;
		vt_expect_ret("optedge.get.refused", s_getopt(sv[0], get_refused[i], &got, &l), -ENOPROTOOPT);
	}
	vt_expect_ret("optedge.protocol", int_opt(sv[0], SO_PROTOCOL), 0);

	// getsockopt stores the smaller of the caller's and the value's length.
	unsigned char b[8];
	const struct {
		int len, ret, len_after, stored;
	} lens[] = {{-1, -EINVAL, -1, 0}, {0, 0, 0, 0}, {2, 0, 2, 2}, {8, 0, 4, 4}};
	for (unsigned i = 0; i < sizeof(lens) / sizeof(lens[0]); i++) {
		for (unsigned k = 0; k < sizeof(b); k++)
			b[k] = 0xaa;
		l = lens[i].len;
		vt_expect_ret("optedge.getlen", s_getopt(sv[0], SO_TYPE, b, &l), lens[i].ret);
		int stored = 0;
		while (stored < 8 && b[stored] != 0xaa)
			stored++;
		VT_CHECK("optedge.getlen.stored", l == lens[i].len_after && stored == lens[i].stored &&
							  (!stored || b[0] == SOCK_STREAM));
	}

	char num[32] = "";
	vt_read_file("/proc/sys/net/core/wmem_max", num, sizeof(num));
	int wmem_max = 0;
	for (char *c = num; *c >= '0' && *c <= '9'; c++)
		wmem_max = wmem_max * 10 + (*c - '0');
	const struct {
		int opt, val, get_opt, got;
	} bufs[] = {
		{SO_SNDBUF, 1024, SO_SNDBUF, 2048}, {SO_SNDBUF, 1025, SO_SNDBUF, 2050},
		{SO_SNDBUF, -1, SO_SNDBUF, 2 * wmem_max}, {SO_SNDBUF, wmem_max + 1, SO_SNDBUF, 2 * wmem_max},
		{SO_RCVBUF, 128, SO_RCVBUF, 256}, {SO_RCVBUF, 129, SO_RCVBUF, 258},
		{SO_SNDBUFFORCE, -1, SO_SNDBUF, 2048}, {SO_RCVBUFFORCE, 2 * wmem_max, SO_RCVBUF, 4 * wmem_max},
	};
	VT_CHECK("optedge.wmem_max", wmem_max > 0);
	for (unsigned i = 0; i < sizeof(bufs) / sizeof(bufs[0]); i++) {
		v = bufs[i].val;
		vt_expect_ret("optedge.buf.set", s_setopt(sv[0], bufs[i].opt, &v, 4), 0);
		vt_expect_ret("optedge.buf.get", int_opt(sv[0], bufs[i].get_opt), bufs[i].got);
	}

	struct {
		long sec, usec;
	} tv;
	const struct {
		long sec, usec;
		int len, ret;
		long got_sec, got_usec;
	} tmo[] = {
		{1, 1, 16, 0, 1, 1000},	{0, 0, 16, 0, 0, 0}, {2, 999999, 16, 0, 3, 0}, {-1, 0, 16, 0, 0, 0},
		{0, 1000000, 16, -EDOM, 0, 0}, {0, -1, 16, -EDOM, 0, 0}, {1, 0, 15, -EINVAL, 0, 0},
		{9223372036854774L, 0, 16, 0, 0, 0}, {9223372036854773L, 0, 16, 0, 9223372036854773L, 0},
	};
	for (unsigned i = 0; i < sizeof(tmo) / sizeof(tmo[0]); i++) {
		tv.sec = 7;
		tv.usec = 7000;
		s_setopt(sv[0], SO_SNDTIMEO, &tv, 16);
		tv.sec = tmo[i].sec;
		tv.usec = tmo[i].usec;
		vt_expect_ret("optedge.timeo.set", s_setopt(sv[0], SO_SNDTIMEO, &tv, tmo[i].len), tmo[i].ret);
		l = 16;
		s_getopt(sv[0], SO_SNDTIMEO, &tv, &l);
		if (tmo[i].ret)
			VT_CHECK("optedge.timeo.kept", l == 16 && tv.sec == 7 && tv.usec == 7000);
		else
			VT_CHECK("optedge.timeo.get", l == 16 && tv.sec == tmo[i].got_sec && tv.usec == tmo[i].got_usec);
	}

	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("optedge.unpriv.setuid", vt_syscall1(__NR_setuid, 1000), 0);
		int sb = int_opt(sv[0], SO_SNDBUF), rb = int_opt(sv[0], SO_RCVBUF);
		const struct {
			int opt, val, ret;
		} priv[] = {
			{SO_DEBUG, 1, -EACCES},	  {SO_DEBUG, 0, 0},	      {SO_PRIORITY, 6, 0},
			{SO_PRIORITY, 7, -EPERM}, {SO_PRIORITY, -1, -EPERM}, {SO_MARK, 1, -EPERM},
			{SO_SNDBUFFORCE, 65536, -EPERM}, {SO_RCVBUFFORCE, 65536, -EPERM},
		};
		for (unsigned i = 0; i < sizeof(priv) / sizeof(priv[0]); i++) {
			v = priv[i].val;
			vt_expect_ret("optedge.unpriv", s_setopt(sv[0], priv[i].opt, &v, 4), priv[i].ret);
		}
		VT_CHECK("optedge.unpriv.kept", int_opt(sv[0], SO_PRIORITY) == 6 && int_opt(sv[0], SO_DEBUG) == 0 &&
							int_opt(sv[0], SO_MARK) == 0 && int_opt(sv[0], SO_SNDBUF) == sb &&
							int_opt(sv[0], SO_RCVBUF) == rb);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("optedge.unpriv.done", status == 0);
	s_close(sv[0]);
	s_close(sv[1]);
}

// A name is given once; abstract names are their whole length, zeros
// included; a file-system name is cut at the given length and gets its
// terminator; a peer needs write permission on the node.
static void test_bind_rules(void)
{
	struct sockaddr_un a, b, got;
	char big[128];
	int len;

	long s = s_socket(AF_UNIX, SOCK_STREAM, 0);
	int alen = mkaddr(&a, "vt-once", 1), blen = mkaddr(&b, "vt-twice", 1);
	vt_expect_ret("rebind.first", s_bind(s, &a, alen), 0);
	vt_expect_ret("rebind.name", s_bind(s, &b, blen), -EINVAL);
	struct sockaddr_un fam = {AF_UNIX, {0}};
	vt_expect_ret("rebind.auto", s_bind(s, &fam, 2), 0);
	len = sizeof(big);
	vt_syscall3(__NR_getsockname, s, big, &len);
	VT_CHECK("rebind.keeps.name", len == alen && streq(big, (char *)&a, alen));
	// The second name stayed free.
	vt_expect_ret("rebind.other.free", s_bind(s_socket(AF_UNIX, SOCK_STREAM, 0), &b, blen), 0);
	s_close(s);

	s = s_socket(AF_UNIX, SOCK_SEQPACKET, 0);
	vt_expect_ret("autobind.seqpacket", s_bind(s, &fam, 2), 0);
	len = sizeof(got);
	vt_syscall3(__NR_getsockname, s, &got, &len);
	int hex = len == 8 && got.sun_path[0] == 0;
	for (int i = 1; i < 6; i++) {
		char c = got.sun_path[i];
		hex &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
	}
	VT_CHECK("autobind.hex5", hex);
	s_close(s);

	// A name and the same name with one more zero byte are two names.
	long r5 = s_socket(AF_UNIX, SOCK_DGRAM, 0), r6 = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	long w = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	alen = mkaddr(&a, "vt-z", 1);
	vt_expect_ret("abstract.zero.short", s_bind(r5, &a, alen), 0);
	vt_expect_ret("abstract.zero.long", s_bind(r6, &a, alen + 1), 0);
	vt_expect_ret("abstract.zero.send", s_sendto(w, "6", 1, 0, &a, alen + 1), 1);
	char c = 0;
	VT_CHECK("abstract.zero.reaches", s_recv(r6, &c, 1, MSG_DONTWAIT) == 1 && c == '6' &&
					      s_recv(r5, &c, 1, MSG_DONTWAIT) == -EAGAIN);
	vt_expect_ret("abstract.zero.none", s_sendto(w, "7", 1, 0, &a, alen + 2), -ECONNREFUSED);
	s_close(r5);
	s_close(r6);

	// Bytes past the given length are not part of the name.
	long f = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	alen = mkaddr(&a, "/tmp/vt.noterm", 0);
	a.sun_path[alen - 2] = 'Z';
	vt_expect_ret("fs.noterm.bind", s_bind(f, &a, alen), 0);
	len = sizeof(big);
	vt_syscall3(__NR_getsockname, f, big, &len);
	VT_CHECK("fs.noterm.name", len == alen + 1 && streq(big + 2, "/tmp/vt.noterm", alen - 1));
	blen = mkaddr(&b, "/tmp/vt.noterm", 0);
	vt_expect_ret("fs.noterm.reached", s_sendto(w, "n", 1, 0, &b, blen + 1), 1);
	s_close(f);

	// A path filling all of sun_path.
	f = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	char *p = (char *)&a;
	for (unsigned i = 0; i < sizeof(a); i++)
		p[i] = 'a';
	a.sun_family = AF_UNIX;
	for (int i = 0; i < 5; i++)
		a.sun_path[i] = "/tmp/"[i];
	vt_expect_ret("fs.full.bind", s_bind(f, &a, sizeof(a)), 0);
	len = sizeof(big);
	vt_syscall3(__NR_getsockname, f, big, &len);
	VT_CHECK("fs.full.name", len == (int)sizeof(a) + 1 && streq(big, (char *)&a, sizeof(a)) && big[sizeof(a)] == 0);

	// Root may send to a node it cannot write; another user may not.
	vt_syscall2(__NR_chmod, big + 2, 0555);
	vt_expect_ret("fs.readonly.root", s_sendto(w, "r", 1, 0, &a, sizeof(a)), 1);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall1(__NR_setgid, 1000);
		vt_syscall1(__NR_setuid, 1000);
		long e = s_sendto(w, "u", 1, 0, &a, sizeof(a));
		vt_syscall1(__NR_exit, e == -13 /* EACCES */ ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	VT_CHECK("fs.readonly.refused", status == 0);
	s_close(f);
	s_close(w);
}

#define MODLOG "/tmp/vt.modreq"

// Run as the module loader ("/init -q -- NAME"): the name goes to the log
// and no module is had.
static int module_loader(int argc, char **argv)
{
	long fd = vt_syscall3(__NR_open, MODLOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
	const char *name = argv[argc - 1];
	unsigned long n = 0;
	while (name[n])
		n++;
	vt_syscall3(__NR_write, fd, name, n);
	vt_syscall3(__NR_write, fd, "\n", 1);
	s_close(fd);
	return 1;
}

// Requests of a facility that is not there ask for its module first,
// and so does a family that is not registered.
static void test_module_requests(void)
{
	char buf[64] = {0};
	vt_expect_ret("modprobe.set", vt_write_file("/proc/sys/kernel/modprobe", "/init"), 5);
	vt_syscall1(__NR_unlink, MODLOG);
	long fd = s_socket(AF_UNIX, SOCK_DGRAM, 0);
	vt_expect_ret("ioctl.dlci.nopkg", vt_syscall3(__NR_ioctl, fd, 0x8980, buf), -65);
	vt_expect_ret("socket.unregistered.family", s_socket(AF_INET6, SOCK_STREAM, 0), -EAFNOSUPPORT);
	s_close(fd);
	vt_read_file(MODLOG, buf, sizeof(buf));
	vt_result("module.requests", streq(buf, "dlci\nnet-pf-10\n", 16), "asked for %s", buf);
	vt_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
}

int main(int argc, char **argv)
{
	if (argc > 1 && streq(argv[1], "-q", 3))
		return module_loader(argc, argv);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_module_requests();
	test_pair_and_creds();
	test_flags_and_shutdown();
	test_descriptor_flags();
	test_owner_and_sigio();
	test_names();
	test_bind_rules();
	test_dgram_seqpacket();
	test_rights();
	test_credentials();
	test_poll();
	test_dgram_poll();
	test_filter();
	test_proc_net();
	test_netns();
	test_edges();
	test_refusals();
	test_option_edges();
	test_flow();
	vt_end();
}
