// Binding sockets to a device by name: lo and a TUN device found by name
// in the socket's namespace, the 15-byte cut of the name, the empty name
// that unbinds, unknown names, bad lengths and pointers, the privilege it
// needs, and the binding constraining which datagrams and connections a
// socket sees. Numbers and layouts come from the kernel's headers.
#include "vorix/errno.h"
#include "vorix/if_tun.h"
#include "vorix/in_abi.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#include <string.h>

#define O_RDWR 2
#define LO 0x0100007fu
#define TUN_NAME "vtbind-device-0" // 15 bytes, the longest a name can be

static unsigned short sw(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
static long sock(int type) { return vt_syscall3(__NR_socket, AF_INET, type, 0); }
static long close_(long fd) { return vt_syscall1(__NR_close, fd); }
static long bindto(long fd, const void *name, long len)
{
	return vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, (long)name, len, 0);
}
static long bind_(long fd, unsigned int addr, unsigned short port)
{
	struct sockaddr_in a = {AF_INET, sw(port), {addr}, {0}};
	return vt_syscall3(__NR_bind, fd, (long)&a, sizeof(a));
}
static long connect_(long fd, unsigned short port)
{
	struct sockaddr_in a = {AF_INET, sw(port), {LO}, {0}};
	return vt_syscall3(__NR_connect, fd, (long)&a, sizeof(a));
}
static long send_to(long fd, unsigned short port)
{
	struct sockaddr_in a = {AF_INET, sw(port), {LO}, {0}};
	return vt_syscall6(__NR_sendto, fd, (long)"x", 1, 0, (long)&a, sizeof(a));
}
static long recv_now(long fd)
{
	char c;
	return vt_syscall6(__NR_recvfrom, fd, (long)&c, 1, MSG_DONTWAIT, 0, 0);
}
static void nap(long ms)
{
	struct {
		long s, ns;
	} t = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, (long)&t, 0);
}

// Whether a datagram sent over loopback to the socket's port reaches it.
static int udp_gets(long rx, unsigned short port)
{
	long tx = sock(SOCK_DGRAM);
	send_to(tx, port);
	nap(20);
	close_(tx);
	return recv_now(rx) == 1;
}

static long tun_make(const char *name)
{
	long fd = vt_syscall3(__NR_open, (long)"/dev/net/tun", O_RDWR, 0);
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	memcpy(r.ifr_name, name, strlen(name));
	r.ifr_flags = IFF_TUN | IFF_NO_PI;
	if (fd < 0 || vt_syscall3(__NR_ioctl, fd, TUNSETIFF, (long)&r))
		return -1;
	return fd;
}

static void test_names(void)
{
	long fd = sock(SOCK_DGRAM);
	struct {
		const char *name;
		const void *val;
		long len;
		long want;
	} rows[] = {
		{"lo", "lo", 2, 0},
		{"lo-terminated", "lo", 3, 0},
		{"lo-trailing-bytes", "lo\0zzzzzzzzzzzzzzzzz", 20, 0},
		{"tun-by-name", TUN_NAME, 15, 0},
		// Only 15 bytes are read: the 16th and later are not the name.
		{"sixteenth-byte-dropped", TUN_NAME "Xyz", 18, 0},
		{"unknown", "nosuch0", 7, -ENODEV},
		{"prefix-of-a-name", "vtbind", 6, -ENODEV},
		{"empty-unbinds", "", 1, 0},
		{"zero-length-unbinds", 0, 0, 0},
		{"negative-length", "lo", -1, -EINVAL},
		{"bad-pointer", (const void *)8, 2, -EFAULT},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		vt_expect_ret(rows[i].name, bindto(fd, rows[i].val, rows[i].len), rows[i].want);
	char buf[16];
	int len = sizeof(buf);
	vt_expect_ret("get-refused", vt_syscall6(__NR_getsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, (long)buf, (long)&len, 0),
		      -ENOPROTOOPT);
	close_(fd);
}

// The receive lookups honour the binding; an unknown name keeps the old
// one, an empty name drops it.
static void test_udp_receive(void)
{
	long lo_rx = sock(SOCK_DGRAM), tun_rx = sock(SOCK_DGRAM);
	bindto(lo_rx, "lo", 2);
	bind_(lo_rx, 0, 7101);
	vt_result("udp-bound-lo-gets", udp_gets(lo_rx, 7101), "nothing arrived");
	bindto(tun_rx, TUN_NAME, 15);
	bind_(tun_rx, 0, 7102);
	vt_result("udp-bound-elsewhere-misses", !udp_gets(tun_rx, 7102), "a loopback datagram arrived");
	bindto(tun_rx, "nosuch0", 7);
	vt_result("udp-unknown-keeps-binding", !udp_gets(tun_rx, 7102), "a loopback datagram arrived");
	bindto(tun_rx, 0, 0);
	vt_result("udp-unbound-gets", udp_gets(tun_rx, 7102), "nothing arrived");
	// A connected socket's cached route goes with its old binding: bound
	// to the device that is down, it cannot send.
	long c = sock(SOCK_DGRAM);
	connect_(c, 7101);
	long first = vt_syscall6(__NR_sendto, c, (long)"x", 1, 0, 0, 0);
	bindto(c, TUN_NAME, 15);
	long second = vt_syscall6(__NR_sendto, c, (long)"x", 1, 0, 0, 0);
	vt_result("route-dropped-on-bind", first == 1 && second < 0, "sent %ld, then %ld", first, second);
	close_(c);
	close_(lo_rx);
	close_(tun_rx);
}

// A listener bound to another device is not found for a loopback connect.
static void test_tcp_listener(void)
{
	struct {
		const char *name;
		const char *dev;
		long want;
	} rows[] = {
		{"tcp-listener-lo", "lo", 0},
		{"tcp-listener-elsewhere", TUN_NAME, -ECONNREFUSED},
		{"tcp-listener-unbound", "", 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long l = sock(SOCK_STREAM), c = sock(SOCK_STREAM);
		unsigned short port = (unsigned short)(7110 + i);
		bindto(l, rows[i].dev, (long)strlen(rows[i].dev));
		bind_(l, 0, port);
		vt_syscall2(__NR_listen, l, 4);
		vt_expect_ret(rows[i].name, connect_(c, port), rows[i].want);
		close_(c);
		close_(l);
	}
}

// Two sockets share a port only when both are bound to devices, and to
// different ones.
static void test_port_sharing(void)
{
	struct {
		const char *name;
		const char *first, *second;
		long want;
	} rows[] = {
		{"share-two-devices", "lo", TUN_NAME, 0},
		{"share-device-then-none", "lo", "", -EADDRINUSE},
		{"share-none-then-device", "", "lo", -EADDRINUSE},
		{"share-one-device", "lo", "lo", -EADDRINUSE},
	};
	const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (unsigned t = 0; t < 2; t++) {
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			long a = sock(types[t]), b = sock(types[t]);
			unsigned short port = (unsigned short)(7120 + t * 10 + i);
			bindto(a, rows[i].first, (long)strlen(rows[i].first));
			bind_(a, 0, port);
			bindto(b, rows[i].second, (long)strlen(rows[i].second));
			long got = bind_(b, 0, port);
			vt_result(rows[i].name, got == rows[i].want, "%s: %ld", types[t] == SOCK_DGRAM ? "udp" : "tcp", got);
			close_(a);
			close_(b);
		}
	}
}

// Without CAP_NET_RAW every name is refused, the empty one too.
static void test_unprivileged(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		if (vt_syscall1(__NR_setgid, 1000) || vt_syscall1(__NR_setuid, 1000))
			vt_syscall1(__NR_exit, 3);
		long fd = sock(SOCK_DGRAM);
		long a = bindto(fd, "lo", 2), b = bindto(fd, "", 1), c = bindto(fd, "nosuch0", 7);
		vt_syscall1(__NR_exit, a == -EPERM && b == -EPERM && c == -EPERM ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("unprivileged-refused", status == 0, "status %x", status);
}

int main(void)
{
	long s = sock(SOCK_DGRAM);
	struct tun_ifreq lo;
	memset(&lo, 0, sizeof(lo));
	strcpy(lo.ifr_name, "lo");
	lo.ifr_flags = IFF_UP;
	long up = vt_syscall3(__NR_ioctl, s, IFREQ_SET_FLAGS, (long)&lo);
	close_(s);
	if (!vt_result("lo-up", up == 0, "%ld", up))
		vt_end();
	long tun = tun_make(TUN_NAME);
	if (!vt_result("tun-made", tun >= 0, "tun %ld", tun))
		vt_end();
	test_names();
	test_udp_receive();
	test_tcp_listener();
	test_port_sharing();
	test_unprivileged();
	close_(tun);
	vt_end();
}
