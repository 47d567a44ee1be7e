// An ICMP echo round trip across a veth pair: this namespace's end is
// 10.9.0.1, the peer end sits in a child's namespace as 10.9.0.2 and the
// kernel there answers. A raw ICMP socket sends each request and reads the
// reply; the first echoes resolve the peer through ARP before the measure.
#include "bench.h"
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/veth.h"

#define ECHOS 2000
// The clone flag of a new network namespace (the kernel's sched.h).
#define CLONE_NEWNET 0x40000000
#define IFREQ_GET_FLAGS 0x8913
#define IFREQ_SET_HWADDR 0x8924
#define IFREQ_GET_INDEX 0x8933
#define PEER_ADDR 0x0209000a /* 10.9.0.2 in network order */
// Differs from PEER_ADDR in the last byte only, so both ends fall inside the same /24 and reach
// each other without a gateway.
#define OWN_ADDR 0x0109000a

// The socket that carries the interface ioctls. The child replaces its own copy after leaving the
// parent's namespace.
static long sk;

static void copy(void *d, const void *s, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		((char *)d)[i] = ((const char *)s)[i];
}

static unsigned slen(const char *s)
{
	unsigned n = 0;
	while (s[n])
		n++;
	return n;
}

// Writes one netlink attribute, a 4-byte header and the data, and returns where the next one
// starts. The stored length excludes padding: "vown" with its NUL is 5 bytes, so the length is 9
// and the result p + 12. The caller must provide the room.
static unsigned char *put_attr(unsigned char *p, unsigned short type, const void *data, unsigned short len)
{
	unsigned short alen = (unsigned short)(4 + len);
	copy(p, &alen, 2);
	copy(p + 2, &type, 2);
	copy(p + 4, data, len);
	return p + ((alen + 3) & ~3);
}

struct req {
	struct nlmsghdr h;
	struct ifinfomsg ifi;
	unsigned char attrs[256];
};

// Sends one request on a socket of its own and returns the kernel's verdict. An acknowledgement is
// an NLMSG_ERROR message whose error is 0, so 0 means success; any other answer gives -1.
static int rtnl_call(struct req *r, unsigned char *end)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	// Only the part filled up to end is sent, not the whole 256-byte attribute area.
	r->h.nlmsg_len = (unsigned)(end - (unsigned char *)r);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)r, r->h.nlmsg_len, 0, (long)&to, sizeof(to));
	struct {
		struct nlmsghdr h;
		int error;
		char rest[64];
	} ans;
	long n = vt_syscall6(__NR_recvfrom, fd, (long)&ans, sizeof(ans), 0, 0, 0);
	vt_syscall1(__NR_close, fd);
	return n > 16 && ans.h.nlmsg_type == NLMSG_ERROR ? ans.error : -1;
}

static void req_init(struct req *r, unsigned short type, unsigned short flags)
{
	for (unsigned i = 0; i < sizeof(*r); i++)
		((char *)r)[i] = 0;
	r->h.nlmsg_type = type;
	// NLM_F_ACK asks for an answer on success too; without it the recvfrom in rtnl_call would wait
	// for a message that does not come.
	r->h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
}

// ip link add NAME type veth peer name PEER.
static int add_veth(const char *name, const char *peer)
{
	struct req r;
	req_init(&r, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	unsigned char *p = put_attr(r.attrs, IFLA_IFNAME, name, (unsigned short)(slen(name) + 1));
	// The peer's description opens with a zeroed 16-byte ifinfomsg, and its attributes follow;
	// hence the offset below.
	unsigned char peerbuf[64] = {0};
	unsigned char *q = put_attr(peerbuf + 16, IFLA_IFNAME, peer, (unsigned short)(slen(peer) + 1));
	unsigned char databuf[96];
	// The nesting is built from the inside out, since each attribute needs the finished length of
	// what it wraps. For "vpeer" the peer block is 28 bytes, databuf 32, infobuf 44 and the link
	// info 48.
	unsigned char *d = put_attr(databuf, VETH_INFO_PEER, peerbuf, (unsigned short)(q - peerbuf));
	unsigned char infobuf[160];
	unsigned char *i = put_attr(infobuf, IFLA_INFO_KIND, "veth", 4);
	i = put_attr(i, IFLA_INFO_DATA, databuf, (unsigned short)(d - databuf));
	p = put_attr(p, IFLA_LINKINFO, infobuf, (unsigned short)(i - infobuf));
	return rtnl_call(&r, p);
}

struct ifreq_abi {
	char name[16];
	union {
		int ifindex;
		short flags;
		struct sockaddr_in addr;
		char pad[24];
	};
};

// Clears the request and fills in the name before the ioctl, so old contents of r are lost.
// Callers that need only a prepared request pass cmd 0 and ignore the result. Names must stay
// below 16 bytes to keep their NUL.
static int ifreq(unsigned cmd, const char *name, struct ifreq_abi *r)
{
	for (unsigned i = 0; i < sizeof(*r); i++)
		((char *)r)[i] = 0;
	copy(r->name, name, slen(name));
	return (int)vt_syscall3(__NR_ioctl, sk, cmd, r);
}

// ip link set NAME netns PID.
static int move_to(const char *name, long pid)
{
	struct ifreq_abi f;
	if (ifreq(IFREQ_GET_INDEX, name, &f))
		return -1;
	struct req r;
	req_init(&r, RTM_NEWLINK, 0);
	r.ifi.ifi_index = f.ifindex;
	unsigned pid32 = (unsigned)pid;
	return rtnl_call(&r, put_attr(r.attrs, IFLA_NET_NS_PID, &pid32, 4));
}

// A fixed hardware address keeps the figure the same from boot to boot.
static int set_mac(const char *name, unsigned char last)
{
	struct ifreq_abi r;
	ifreq(0, name, &r);
	unsigned short family = 1; // Ethernet
	unsigned char mac[6] = {2, 0, 0, 0, 9, last};
	// pad overlays the socket address in the union: two bytes of family, then the hardware
	// address.
	copy(r.pad, &family, 2);
	copy(r.pad + 2, mac, 6);
	return (int)vt_syscall3(__NR_ioctl, sk, IFREQ_SET_HWADDR, &r);
}

// The address (a /24) and the interface up.
static int configure(const char *name, unsigned addr)
{
	struct ifreq_abi r;
	ifreq(0, name, &r);
	r.addr.sin_family = AF_INET;
	r.addr.sin_addr.s_addr = addr;
	if (vt_syscall3(__NR_ioctl, sk, IFREQ_SET_ADDR, &r))
		return -1;
	// Prepared afresh, so nothing from the address request carries over into the netmask one.
	ifreq(0, name, &r);
	r.addr.sin_family = AF_INET;
	r.addr.sin_addr.s_addr = 0x00ffffff;
	if (vt_syscall3(__NR_ioctl, sk, IFREQ_SET_NETMASK, &r))
		return -1;
	if (ifreq(IFREQ_GET_FLAGS, name, &r))
		return -1;
	// The flags just read are written back with one bit added, which keeps the others as they
	// were.
	r.flags = (short)(r.flags | 1);
	return (int)vt_syscall3(__NR_ioctl, sk, IFREQ_SET_FLAGS, &r);
}

// Internet checksum over 16-bit words taken low byte first; the caller stores it low byte first to
// match. For sequence 0 the words add up to 0x341a, so the result is 0xcbe5 and the bytes sent are
// e5 cb. len must be even, as a last odd byte is not added.
static unsigned short icmp_csum(const unsigned char *b, int len)
{
	unsigned long s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned long)(b[i] | b[i + 1] << 8);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

static int echo_once(long fd, unsigned short seq)
{
	unsigned char m[16] = {ICMP_ECHO, 0, 0, 0, 0x12, 0x34, (unsigned char)(seq >> 8), (unsigned char)seq};
	unsigned short c = icmp_csum(m, sizeof(m));
	m[2] = (unsigned char)c;
	m[3] = (unsigned char)(c >> 8);
	struct sockaddr_in to = {AF_INET, 0, {PEER_ADDR}, {0}};
	if (vt_syscall6(__NR_sendto, fd, (long)m, sizeof(m), 0, (long)&to, sizeof(to)) != sizeof(m))
		return -1;
	unsigned char buf[128];
	long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, sizeof(buf), 0, 0, 0);
	// A raw socket delivers the IP header too: 20 bytes without options, then 8 of ICMP, so the
	// type is at offset 20.
	return n >= 28 && buf[20] == ICMP_ECHOREPLY ? 0 : -1;
}

// Holds the peer's namespace open and never returns. It reports the namespace, waits for the
// interface, reports 'y' or 'n', then sleeps until the parent has finished measuring, because the
// namespace would go away with it.
static void child(int to_parent, int from_parent)
{
	char c = 0;
	int ok = vt_syscall1(__NR_unshare, CLONE_NEWNET) == 0;
	// Opened after unshare, because an interface ioctl looks names up in the namespace its socket
	// was created in.
	sk = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	vt_syscall3(__NR_write, to_parent, &c, 1);
	// The parent has moved the peer end here.
	vt_syscall3(__NR_read, from_parent, &c, 1);
	ok = ok && configure("vpeer", PEER_ADDR) == 0;
	c = ok ? 'y' : 'n';
	vt_syscall3(__NR_write, to_parent, &c, 1);
	vt_syscall3(__NR_read, from_parent, &c, 1);
	for (;;)
		(void)vt_syscall1(__NR_exit_group, 0);
}

int main(void)
{
	int up[2], down[2];
	char c = 0;
	sk = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	int bad = vt_syscall1(__NR_pipe, up) || vt_syscall1(__NR_pipe, down);
	bad |= add_veth("vown", "vpeer") != 0;
	bad |= set_mac("vown", 1) || set_mac("vpeer", 2);
	long pid = bad ? -1 : vt_syscall0(__NR_fork);
	if (pid == 0)
		child(up[1], down[0]);
	bad |= pid < 0 || vt_syscall3(__NR_read, up[0], &c, 1) != 1;
	// Must follow the child's first byte: before that the pid may still be in this namespace, and
	// the move would leave the peer here.
	bad |= move_to("vpeer", pid) != 0;
	vt_syscall3(__NR_write, down[1], &c, 1);
	bad |= vt_syscall3(__NR_read, up[0], &c, 1) != 1 || c != 'y';
	bad |= configure("vown", OWN_ADDR) != 0;
	long fd = vt_syscall3(__NR_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP);
	// A lost reply ends the run instead of blocking it.
	long tv[2] = {2, 0};
	bad |= fd < 0 || vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv), 0) != 0;
	if (bad) {
		bench_fail("icmp_echo_round_trip_veth", "setting up the pair failed");
		bench_done();
	}
	for (int i = 0; !bad && i < ECHOS / 16; i++)
		bad = echo_once(fd, (unsigned short)i);
	unsigned long t0 = bench_tsc();
	for (int i = 0; !bad && i < ECHOS; i++)
		bad = echo_once(fd, (unsigned short)i);
	unsigned long t = bench_tsc() - t0;
	// Releases the child from its last read so that wait4 can return; the time was already taken
	// above.
	vt_syscall3(__NR_write, down[1], &c, 1);
	int status;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	if (bad)
		bench_fail("icmp_echo_round_trip_veth", "an echo went unanswered");
	else
		bench_report("icmp_echo_round_trip_veth", t, 0, ECHOS);
	bench_done();
}
