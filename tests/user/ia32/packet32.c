// Freestanding i386 checks of packet sockets: the options of level
// SOL_PACKET through socketcall take and give the records of the native
// calls, and the rings map into a 32-bit process with the slot layouts of
// both header versions (the first one's status 8 bytes wide here too).
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/compat_abi.h"
#include "vorix/compat_net_abi.h"
#include "vorix/if_packet_abi.h"
#include "vorix/socket_abi.h"

typedef unsigned int u32;

#define EINVAL 22
#define EBUSY 16
#define ENOPROTOOPT 92
#define EADDRNOTAVAIL 99
#define ARPHRD_LOOPBACK 772

static long sock(int call, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
{
	u32 args[6] = {a, b, c, d, e, f};
	return sys(__NR_socketcall, call, args);
}

static unsigned short be16(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

static long setopt(long fd, int opt, const void *v, int len)
{
	return sock(COMPAT_SYS_SETSOCKOPT, fd, SOL_PACKET, opt, (u32)v, len, 0);
}

static long getopt(long fd, int opt, void *v, int *len)
{
	return sock(COMPAT_SYS_GETSOCKOPT, fd, SOL_PACKET, opt, (u32)v, (u32)len, 0);
}

static unsigned char frame[60];

// One frame of protocol 0x88b5 through lo, seen by lo's receive path.
static long send_frame(long fd)
{
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 6, {0}};
	return sock(COMPAT_SYS_SENDTO, fd, (u32)frame, sizeof(frame), 0, (u32)&to, sizeof(to));
}

static long map_ring(long fd, u32 len) { return sys(__NR_mmap2, 0, len, 3, 1, fd, 0); }

static void option_checks(long fd)
{
	int v = TPACKET_V2 + 1;
	result("version_bad", setopt(fd, PACKET_VERSION, &v, 4) == -EINVAL, setopt(fd, PACKET_VERSION, &v, 4));
	v = TPACKET_V1;
	int len = 4;
	long e = getopt(fd, PACKET_HDRLEN, &v, &len);
	result("hdrlen_v1", e == 0 && v == 32 && len == 4, e ? e : v);
	v = TPACKET_V2;
	len = 8;
	e = getopt(fd, PACKET_HDRLEN, &v, &len);
	result("hdrlen_v2", e == 0 && v == 28 && len == 4, e ? e : v);
	v = 64;
	e = setopt(fd, PACKET_RESERVE, &v, 4);
	v = 0;
	len = 4;
	long g = getopt(fd, PACKET_RESERVE, &v, &len);
	result("reserve", e == 0 && g == 0 && v == 64, e ? e : g ? g : v);
	v = 0;
	(void)setopt(fd, PACKET_RESERVE, &v, 4);
	result("copy_thresh_get", getopt(fd, PACKET_COPY_THRESH, &v, &len) == -ENOPROTOOPT, v);
	struct packet_mreq mr = {1, PACKET_MR_PROMISC, 0, {0}};
	e = setopt(fd, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr));
	long d = setopt(fd, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr));
	long again = setopt(fd, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr));
	result("membership", e == 0 && d == 0 && again == -EADDRNOTAVAIL, e ? e : d ? d : again);
}

// The auxiliary data of a receive, as a 32-bit control message.
static void auxdata_checks(long rx, long tx)
{
	int on = 1;
	long e = setopt(rx, PACKET_AUXDATA, &on, 4);
	send_frame(tx);
	unsigned char data[64];
	u32 iov[2] = {(u32)data, sizeof(data)};
	union {
		unsigned char bytes[64];
		struct compat_cmsghdr h;
	} control;
	fill(&control, 0x5a, sizeof(control));
	struct compat_msghdr m = {0, 0, (u32)iov, 1, (u32)&control, sizeof(control), 0};
	long n = sock(COMPAT_SYS_RECVMSG, rx, (u32)&m, 0, 0, 0, 0);
	struct tpacket_auxdata aux;
	for (unsigned i = 0; i < sizeof(aux); i++)
		((unsigned char *)&aux)[i] = control.bytes[sizeof(struct compat_cmsghdr) + i];
	result("auxdata", e == 0 && n == 46 && m.msg_controllen == COMPAT_CMSG_SPACE(sizeof(aux)) &&
				  control.h.cmsg_len == COMPAT_CMSG_LEN(sizeof(aux)) && control.h.cmsg_level == SOL_PACKET &&
				  control.h.cmsg_type == PACKET_AUXDATA && aux.tp_status == TP_STATUS_USER && aux.tp_len == 46 &&
				  aux.tp_snaplen == 46,
	       e ? e : n != 46 ? n : (long)m.msg_controllen);
	on = 0;
	(void)setopt(rx, PACKET_AUXDATA, &on, 4);
}

// Frames through the multi-message receive: MSG_WAITFORONE is the call's
// own flag, never one the packet receive is asked to take.
static void recvmmsg_checks(long tx)
{
	long rx = sock(COMPAT_SYS_SOCKET, AF_PACKET, SOCK_DGRAM, be16(0x88b5), 0, 0, 0);
	unsigned char d[2][64];
	u32 iov[2][2] = {{(u32)d[0], sizeof(d[0])}, {(u32)d[1], sizeof(d[1])}};
	struct compat_mmsghdr mm[2];
	fill(mm, 0, sizeof(mm));
	for (int i = 0; i < 2; i++) {
		mm[i].msg_hdr.msg_iov = (u32)iov[i];
		mm[i].msg_hdr.msg_iovlen = 1;
	}
	send_frame(tx);
	long r = sys(__NR_recvmmsg, rx, mm, 2, MSG_WAITFORONE, 0);
	long r2 = sys(__NR_recvmmsg, rx, mm, 2, MSG_DONTWAIT, 0);
	result("recvmmsg_waitforone", r == 1 && mm[0].msg_len == 46 && r2 == -11, r == 1 ? r2 : r);
	sys(__NR_close, rx);
}

// A receive ring of the first version: the 8-byte status, the lengths
// after it, the address record at 32 and the frame at 80.
static void ring_v1_checks(long rx, long tx)
{
	// The frame of the auxiliary-data check, counted until read.
	struct tpacket_stats st = {0, 0};
	int len = sizeof(st);
	long e = getopt(rx, PACKET_STATISTICS, &st, &len);
	result("statistics_before", e == 0 && len == 8 && st.tp_packets == 1 && st.tp_drops == 0, e ? e : (long)st.tp_packets);
	struct tpacket_req req = {4096, 1, 2048, 2};
	e = setopt(rx, PACKET_RX_RING, &req, sizeof(req));
	result("v1_ring", e == 0, e);
	long base = map_ring(rx, 4096);
	result("v1_mmap", base > 0 || base < -4095, base);
	if (base <= 0 && base >= -4095)
		return;
	int v = TPACKET_V2;
	result("v1_version_busy", setopt(rx, PACKET_VERSION, &v, 4) == -EBUSY, 0);
	send_frame(tx);
	volatile struct tpacket_hdr *h = (volatile struct tpacket_hdr *)base;
	for (int i = 0; i < 1000000 && h->tp_status == TP_STATUS_KERNEL; i++)
		;
	const struct sockaddr_ll *sll = (const struct sockaddr_ll *)((char *)base + 32);
	result("v1_slot", h->tp_status == TP_STATUS_USER && h->tp_len == 46 && h->tp_snaplen == 46 && h->tp_mac == 80 &&
				  h->tp_net == 80 && same((char *)base + 80, frame + 14, 46),
	       (long)h->tp_status);
	result("v1_address", sll->sll_family == AF_PACKET && sll->sll_ifindex == 1 && sll->sll_hatype == ARPHRD_LOOPBACK &&
				     sll->sll_protocol == be16(0x88b5),
	       sll->sll_ifindex);
	len = sizeof(st);
	e = getopt(rx, PACKET_STATISTICS, &st, &len);
	result("v1_statistics", e == 0 && len == 8 && st.tp_packets == 1 && st.tp_drops == 0, e ? e : (long)st.tp_packets);
	sys(__NR_munmap, base, 4096);
}

// Both rings of the second version in one mapping: a frame put in the
// transmit ring comes back into the receive ring.
static void ring_v2_checks(long fd)
{
	int v = TPACKET_V2;
	long e = setopt(fd, PACKET_VERSION, &v, 4);
	result("v2_version", e == 0, e);
	struct tpacket_req req = {4096, 1, 2048, 2};
	long r = setopt(fd, PACKET_RX_RING, &req, sizeof(req));
	long t = setopt(fd, PACKET_TX_RING, &req, sizeof(req));
	result("v2_rings", r == 0 && t == 0, r ? r : t);
	long base = map_ring(fd, 8192);
	result("v2_mmap", base > 0 || base < -4095, base);
	if (base <= 0 && base >= -4095)
		return;
	unsigned char *ring = (unsigned char *)base;
	volatile struct tpacket2_hdr *out = (volatile struct tpacket2_hdr *)(ring + 4096);
	for (int i = 0; i < 60; i++)
		ring[4096 + 32 + i] = frame[i];
	out->tp_len = 60;
	out->tp_status = TP_STATUS_SEND_REQUEST;
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 6, {0}};
	e = sock(COMPAT_SYS_SENDTO, fd, 0, 0, 0, (u32)&to, sizeof(to));
	result("v2_send", e == 60 && out->tp_status == TP_STATUS_AVAILABLE, e);
	volatile struct tpacket2_hdr *in = (volatile struct tpacket2_hdr *)ring;
	for (int i = 0; i < 1000000 && in->tp_status == TP_STATUS_KERNEL; i++)
		;
	result("v2_slot", in->tp_status == TP_STATUS_USER && in->tp_len == 60 && in->tp_snaplen == 60 && in->tp_mac == 66 &&
				  in->tp_net == 80 && in->tp_vlan_tci == 0 && same(ring + 66, frame, 60),
	       (long)in->tp_status);
	sys(__NR_munmap, base, 8192);
}

// lo up (read its flags, set them with the up bit).
static long lo_up(long fd)
{
	struct compat_ifreq r;
	fill(&r, 0, sizeof(r));
	r.ifr_name[0] = 'l', r.ifr_name[1] = 'o';
	long e = sys(__NR_ioctl, fd, 0x8913, &r);
	if (e)
		return e;
	r.ifr_flags = (short)(r.ifr_flags | 0x1);
	return sys(__NR_ioctl, fd, 0x8914, &r);
}

int main(void)
{
	for (int i = 0; i < 60; i++)
		frame[i] = (unsigned char)(i < 12 ? 0 : i);
	frame[12] = 0x88, frame[13] = 0xb5;
	long rx = sock(COMPAT_SYS_SOCKET, AF_PACKET, SOCK_DGRAM, be16(0x88b5), 0, 0, 0);
	long tx = sock(COMPAT_SYS_SOCKET, AF_PACKET, SOCK_RAW, 0, 0, 0, 0);
	long both = sock(COMPAT_SYS_SOCKET, AF_PACKET, SOCK_RAW, be16(0x88b5), 0, 0, 0);
	result("sockets", rx >= 0 && tx >= 0 && both >= 0, rx < 0 ? rx : tx < 0 ? tx : both);
	long e = lo_up(tx);
	result("lo_up", e == 0, e);
	option_checks(rx);
	auxdata_checks(rx, tx);
	ring_v1_checks(rx, tx);
	ring_v2_checks(both);
	recvmmsg_checks(tx);
	vt32_finish();
	return 0;
}
