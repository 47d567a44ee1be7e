// A frame through a bridge between two veth pairs: sent by a packet
// socket on one outer end, across the bridge (learned destination, one
// port) and received by a packet socket on the other outer end. The
// figure is instructions per frame sent and received.
#include "bench.h"
#include "vorix/if_bridge.h"
#include "vorix/if_packet_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/veth.h"

#define FRAMES 2000
#define WARM 100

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

struct req {
	struct nlmsghdr h;
	struct ifinfomsg ifi;
	unsigned char attrs[256];
};

static unsigned char *put_attr(unsigned char *p, unsigned short type, const void *data, unsigned short len)
{
	unsigned short alen = (unsigned short)(4 + len);
	copy(p, &alen, 2);
	copy(p + 2, &type, 2);
	copy(p + 4, data, len);
	return p + ((alen + 3) & ~3);
}

// ip link add NAME type veth peer name PEER, through routing netlink.
static int add_veth(const char *name, const char *peer)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct req r;
	for (unsigned i = 0; i < sizeof(r); i++)
		((char *)&r)[i] = 0;
	r.h.nlmsg_type = RTM_NEWLINK;
	r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	unsigned char *p = put_attr(r.attrs, IFLA_IFNAME, name, (unsigned short)(slen(name) + 1));
	unsigned char *linkinfo = p;
	// Nest by hand: IFLA_LINKINFO { KIND, DATA { PEER { ifinfomsg, IFNAME } } }.
	unsigned char peerbuf[64] = {0};
	unsigned char *q = put_attr(peerbuf + 16, IFLA_IFNAME, peer, (unsigned short)(slen(peer) + 1));
	unsigned char databuf[96];
	unsigned char *d = put_attr(databuf, VETH_INFO_PEER, peerbuf, (unsigned short)(q - peerbuf));
	unsigned char infobuf[160];
	unsigned char *i = put_attr(infobuf, IFLA_INFO_KIND, "veth", 4);
	i = put_attr(i, IFLA_INFO_DATA, databuf, (unsigned short)(d - databuf));
	p = put_attr(linkinfo, IFLA_LINKINFO, infobuf, (unsigned short)(i - infobuf));
	r.h.nlmsg_len = (unsigned)(p - (unsigned char *)&r);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)&r, r.h.nlmsg_len, 0, (long)&to, sizeof(to));
	struct {
		struct nlmsghdr h;
		int error;
		char rest[64];
	} ans;
	long n = vt_syscall6(__NR_recvfrom, fd, (long)&ans, sizeof(ans), 0, 0, 0);
	vt_syscall1(__NR_close, fd);
	return n > 16 && ans.h.nlmsg_type == NLMSG_ERROR ? ans.error : -1;
}

struct ifreq_abi {
	char name[16];
	union {
		int ifindex;
		short flags;
		char pad[24];
	};
};

static int ifreq(unsigned cmd, const char *name, struct ifreq_abi *r)
{
	for (unsigned i = 0; i < sizeof(*r); i++)
		((char *)r)[i] = 0;
	copy(r->name, name, slen(name));
	return (int)vt_syscall3(__NR_ioctl, sk, cmd, r);
}

static int ifindex(const char *name)
{
	struct ifreq_abi r;
	return ifreq(0x8933, name, &r) ? -1 : r.ifindex;
}

static int up(const char *name)
{
	struct ifreq_abi r;
	if (ifreq(0x8913, name, &r))
		return -1;
	r.flags = (short)(r.flags | 1);
	return (int)vt_syscall3(__NR_ioctl, sk, 0x8914, &r);
}

// Fixed addresses keep the figure the same from boot to boot.
static int set_mac(const char *name, unsigned char last)
{
	struct ifreq_abi r;
	ifreq(0, name, &r);
	unsigned short family = 1; // Ethernet
	unsigned char mac[6] = {2, 0, 0, 0, 0, last};
	copy(r.pad, &family, 2);
	copy(r.pad + 2, mac, 6);
	return (int)vt_syscall3(__NR_ioctl, sk, 0x8924, &r);
}

static int addif(const char *br, const char *dev)
{
	struct ifreq_abi r;
	int index = ifindex(dev);
	ifreq(0, br, &r);
	r.ifindex = index;
	return (int)vt_syscall3(__NR_ioctl, sk, SIOCBRADDIF, &r);
}

static long bound(const char *dev)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0xb588);
	struct sockaddr_ll a = {AF_PACKET, 0xb588, ifindex(dev), 0, 0, 0, {0}};
	if (fd < 0 || vt_syscall3(__NR_bind, fd, &a, sizeof(a)))
		return -1;
	return fd;
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	sk = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	char br[16] = "br0";
	int bad = vt_syscall3(__NR_ioctl, sk, SIOCBRADDBR, br) != 0;
	bad |= add_veth("va", "vb") != 0 || add_veth("vc", "vd") != 0;
	bad |= set_mac("va", 0xa) || set_mac("vb", 0xb) || set_mac("vc", 0xc) || set_mac("vd", 0xd);
	bad |= addif("br0", "vb") != 0 || addif("br0", "vc") != 0;
	// No spanning tree and no forward delay: the ports forward at once.
	bad |= vt_write_file("/sys/class/net/br0/bridge/forward_delay", "0") != 1;
	bad |= up("va") || up("vb") || up("vc") || up("vd") || up("br0");
	long tx = bound("va"), rx = bound("vd"), back = bound("vc");
	bad |= tx < 0 || rx < 0 || back < 0;
	if (bad) {
		bench_fail("bridge_veth_frame", "setting up the bridge failed");
		bench_done();
	}
	unsigned char frame[60] = {2, 0, 0, 0, 0, 0xd, 2, 0, 0, 0, 0, 0xa, 0x88, 0xb5};
	unsigned char answer[60] = {2, 0, 0, 0, 0, 0xa, 2, 0, 0, 0, 0, 0xd, 0x88, 0xb5};
	struct sockaddr_ll to = {AF_PACKET, 0xb588, ifindex("va"), 0, 0, 0, {0}};
	struct sockaddr_ll to_d = {AF_PACKET, 0xb588, ifindex("vd"), 0, 0, 0, {0}};
	// The far end answers once, so that its address is learned and the
	// measured frames go to one port, not flooded.
	vt_syscall6(__NR_sendto, tx, (long)frame, 60, 0, (long)&to, sizeof(to));
	vt_syscall6(__NR_sendto, rx, (long)answer, 60, 0, (long)&to_d, sizeof(to_d));
	unsigned char buf[128];
	for (int i = 0; i < WARM && !bad; i++) {
		bad |= vt_syscall6(__NR_sendto, tx, (long)frame, 60, 0, (long)&to, sizeof(to)) != 60;
		bad |= vt_syscall6(__NR_recvfrom, rx, (long)buf, sizeof(buf), 0, 0, 0) != 60;
	}
	unsigned long t0 = bench_tsc();
	for (int i = 0; i < FRAMES && !bad; i++) {
		bad |= vt_syscall6(__NR_sendto, tx, (long)frame, 60, 0, (long)&to, sizeof(to)) != 60;
		bad |= vt_syscall6(__NR_recvfrom, rx, (long)buf, sizeof(buf), 0, 0, 0) != 60;
	}
	unsigned long t = bench_tsc() - t0;
	if (bad)
		bench_fail("bridge_veth_frame", "a frame was lost");
	else
		bench_report("bridge_veth_frame", t, 0, FRAMES);
	bench_done();
}
