// Freestanding i386 checks of the 32-bit device-control translations that
// carry interface, route, time-stamp and clock records: each answer is the
// native one in the 32-bit layout, and none is refused as unknown.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/compat_abi.h"
#include "vorix/compat_dev_ioctl_abi.h"
#include "vorix/compat_net_abi.h"
#include "vorix/ethtool.h"
#include "vorix/in_abi.h"
#include "vorix/socket_abi.h"

typedef unsigned int u32;

#define EFAULT 14
#define ENOENT 2
#define ENOTTY 25
#define EINVAL 22
#define EAFNOSUPPORT 97
#define BAD_PTR 0xfffff000u
#define IFF_UP 0x1
#define IFF_LOOPBACK 0x8
#define ARPHRD_LOOPBACK 772

// The packet family's link address (its header's other records hold longs).
struct sockaddr_ll {
	unsigned short sll_family, sll_protocol;
	int sll_ifindex;
	unsigned short sll_hatype;
	unsigned char sll_pkttype, sll_halen, sll_addr[8];
};

static long sock(int call, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
{
	u32 args[6] = {a, b, c, d, e, f};
	return sys(__NR_socketcall, call, args);
}

static void ifreq_named(struct compat_ifreq *r, const char *name)
{
	fill(r, 0, sizeof(*r));
	for (int i = 0; name[i] && i < 15; i++)
		r->ifr_name[i] = name[i];
}

static void interface_checks(int fd)
{
	struct compat_ifreq r;
	ifreq_named(&r, "lo");
	long e = sys(__NR_ioctl, fd, 0x8933, &r);
	int index = r.ifr_ifindex;
	result("ifindex_lo", e == 0 && index > 0, e ? e : index);

	ifreq_named(&r, "");
	r.ifr_ifindex = index;
	e = sys(__NR_ioctl, fd, 0x8910, &r);
	result("ifname_by_index", e == 0 && same(r.ifr_name, "lo", 3), e);

	ifreq_named(&r, "lo");
	e = sys(__NR_ioctl, fd, 0x8913, &r);
	short flags = r.ifr_flags;
	result("ifflags_loopback", e == 0 && (flags & IFF_LOOPBACK), e ? e : flags);
	r.ifr_flags = (short)(flags | IFF_UP);
	e = sys(__NR_ioctl, fd, 0x8914, &r);
	ifreq_named(&r, "lo");
	sys(__NR_ioctl, fd, 0x8913, &r);
	result("ifflags_set_up", e == 0 && (r.ifr_flags & IFF_UP), e ? e : r.ifr_flags);

	ifreq_named(&r, "lo");
	e = sys(__NR_ioctl, fd, 0x8921, &r);
	int mtu = r.ifr_mtu;
	ifreq_named(&r, "lo");
	r.ifr_mtu = 1500;
	long s = sys(__NR_ioctl, fd, 0x8922, &r);
	ifreq_named(&r, "lo");
	sys(__NR_ioctl, fd, 0x8921, &r);
	result("ifmtu_set_and_read", e == 0 && s == 0 && r.ifr_mtu == 1500, s ? s : r.ifr_mtu);
	ifreq_named(&r, "lo");
	r.ifr_mtu = mtu;
	sys(__NR_ioctl, fd, 0x8922, &r);

	ifreq_named(&r, "lo");
	e = sys(__NR_ioctl, fd, 0x8927, &r);
	result("ifhwaddr_family", e == 0 && r.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK, e ? e : r.ifr_hwaddr.sa_family);

	// The device map narrows to 32-bit words; the bytes past it stay ours.
	struct {
		struct compat_ifreq r;
		u32 guard;
	} m;
	ifreq_named(&m.r, "lo");
	m.r.ifr_map.mem_start = 0xdeadbeef;
	m.guard = 0x5a5a5a5a;
	e = sys(__NR_ioctl, fd, 0x8970, &m.r);
	result("ifmap_narrowed", e == 0 && m.r.ifr_map.mem_start == 0 && m.guard == 0x5a5a5a5a, e);

	// The link state through a data pointer widened to 64 bits.
	struct ethtool_value v = {ETHTOOL_GLINK, 7};
	ifreq_named(&r, "lo");
	r.ifr_data = (u32)&v;
	e = sys(__NR_ioctl, fd, 0x8946, &r);
	result("ethtool_glink_through_pointer", e == 0 && v.data == 1, e ? e : (long)v.data);

	// IPv4 lists lo's one address: one 32-byte record, named "lo".
	struct compat_ifconf c = {64, 0};
	e = sys(__NR_ioctl, fd, 0x8912, &c);
	result("ifconf_size_needed", e == 0 && c.ifc_len == 32, e ? e : c.ifc_len);
	char buf[64];
	c.ifc_len = sizeof(buf);
	c.ifc_buf = (u32)buf;
	e = sys(__NR_ioctl, fd, 0x8912, &c);
	result("ifconf_into_buffer", e == 0 && c.ifc_len == 32 && buf[0] == 'l' && buf[1] == 'o' && buf[2] == 0,
	       e ? e : c.ifc_len);

	struct {
		const char *name;
		u32 cmd;
		u32 arg;
		long want;
	} bad[] = {
		{"ifflags_bad_pointer_efault", 0x8913, BAD_PTR, -EFAULT},
		{"ifconf_bad_pointer_efault", 0x8912, BAD_PTR, -EFAULT},
		{"ifname_bad_pointer_efault", 0x8910, BAD_PTR, -EFAULT},
		{"ethtool_bad_pointer_efault", 0x8946, BAD_PTR, -EFAULT},
		{"route_bad_pointer_efault", 0x890B, BAD_PTR, -EFAULT},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		e = sys(__NR_ioctl, fd, bad[i].cmd, bad[i].arg);
		result(bad[i].name, e == bad[i].want, e);
	}

	// A route whose device name cannot be read; one that reaches the
	// native IPv4 request, which refuses a destination of no family.
	struct compat_rtentry rt;
	fill(&rt, 0, sizeof(rt));
	rt.rt_dev = BAD_PTR;
	e = sys(__NR_ioctl, fd, 0x890B, &rt);
	result("route_bad_device_name_efault", e == -EFAULT, e);
	rt.rt_dev = (u32)"lo";
	e = sys(__NR_ioctl, fd, 0x890B, &rt);
	result("route_reaches_native", e == -EAFNOSUPPORT, e);
}

static unsigned char frame[60];

static void stamp_checks(void)
{
	u32 proto = 0xb588; // 0x88b5 in network order
	long fd = sock(COMPAT_SYS_SOCKET, AF_PACKET, SOCK_RAW, proto, 0, 0, 0);
	u32 tv[3] = {0, 0, 0x5a5a5a5a};
	long e = sys(__NR_ioctl, fd, 0x8906, tv);
	result("stamp_before_packet_enoent", fd >= 0 && e == -ENOENT, fd < 0 ? fd : e);
	interface_checks((int)fd); // brings the loopback device up

	struct compat_ifreq r;
	ifreq_named(&r, "lo");
	sys(__NR_ioctl, fd, 0x8933, &r);
	struct sockaddr_ll at = {AF_PACKET, (unsigned short)proto, r.ifr_ifindex, 0, 0, 0, {0}};
	e = sock(COMPAT_SYS_BIND, fd, (u32)&at, sizeof(at), 0, 0, 0);
	frame[12] = 0x88, frame[13] = 0xb5;
	long sent = sock(COMPAT_SYS_SENDTO, fd, (u32)frame, sizeof(frame), 0, (u32)&at, sizeof(at));
	unsigned char got[64];
	long n = sock(COMPAT_SYS_RECV, fd, (u32)got, sizeof(got), 0, 0, 0);
	result("frame_looped", e == 0 && sent == sizeof(frame) && n == sizeof(frame), e ? e : sent != (long)sizeof(frame) ? sent : n);

	e = sys(__NR_ioctl, fd, 0x8906, tv);
	result("stamp_as_two_words", e == 0 && tv[0] != 0 && tv[1] < 1000000 && tv[2] == 0x5a5a5a5a, e ? e : (long)tv[1]);
	u32 ts[3] = {0, 0, 0x5a5a5a5a};
	e = sys(__NR_ioctl, fd, 0x8907, ts);
	result("stampns_as_two_words", e == 0 && ts[0] == tv[0] && ts[1] < 1000000000 && ts[2] == 0x5a5a5a5a,
	       e ? e : (long)ts[1]);
	e = sys(__NR_ioctl, fd, 0x8906, BAD_PTR);
	result("stamp_bad_pointer_efault", e == -EFAULT, e);
	sys(__NR_close, fd);
}

// A UDP socket answers the same requests in the same two-word layout.
static void udp_stamp_checks(void)
{
	long fd = sock(COMPAT_SYS_SOCKET, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
	u32 ts[3] = {0, 0, 0x5a5a5a5a};
	long e = sys(__NR_ioctl, fd, 0x8907, ts);
	result("udp_stampns_before_datagram_enoent", fd >= 0 && e == -ENOENT, fd < 0 ? fd : e);
	struct sockaddr_in at = {AF_INET, 0x3930 /* port 12345 */, {0x0100007f}, {0}};
	e = sock(COMPAT_SYS_BIND, fd, (u32)&at, sizeof(at), 0, 0, 0);
	long sent = sock(COMPAT_SYS_SENDTO, fd, (u32)"stamp", 5, 0, (u32)&at, sizeof(at));
	char got[8];
	long n = sock(COMPAT_SYS_RECV, fd, (u32)got, sizeof(got), 0, 0, 0);
	result("udp_datagram_looped", e == 0 && sent == 5 && n == 5, e ? e : sent != 5 ? sent : n);
	e = sys(__NR_ioctl, fd, 0x8907, ts);
	result("udp_stampns_as_two_words", e == 0 && ts[0] != 0 && ts[1] < 1000000000 && ts[2] == 0x5a5a5a5a,
	       e ? e : (long)ts[1]);
	u32 tv[3] = {0, 0, 0x5a5a5a5a};
	e = sys(__NR_ioctl, fd, 0x8906, tv);
	result("udp_stamp_same_second", e == 0 && tv[0] == ts[0] && tv[1] == ts[1] / 1000 && tv[2] == 0x5a5a5a5a,
	       e ? e : (long)tv[1]);
	e = sys(__NR_ioctl, fd, 0x8907, BAD_PTR);
	result("udp_stampns_bad_pointer_efault", e == -EFAULT, e);

	// With SO_TIMESTAMP a 32-bit recvmsg gets the stamp as a 12-byte
	// header and two 32-bit words, the control area advanced by 20.
	int on = 1;
	e = sock(COMPAT_SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_TIMESTAMP, (u32)&on, sizeof(on), 0);
	sent = sock(COMPAT_SYS_SENDTO, fd, (u32)"tv", 2, 0, (u32)&at, sizeof(at));
	struct {
		struct compat_cmsghdr h;
		u32 tv[2], after;
	} ctl;
	fill(&ctl, 0x5a, sizeof(ctl));
	struct {
		u32 base, len;
	} iov = {(u32)got, sizeof(got)};
	struct compat_msghdr mh = {0, 0, (u32)&iov, 1, (u32)&ctl, sizeof(ctl), 0};
	n = sock(COMPAT_SYS_RECVMSG, fd, (u32)&mh, 0, 0, 0, 0);
	result("udp_recvmsg_timestamp_32bit_entry",
	       e == 0 && sent == 2 && n == 2 && mh.msg_controllen == 20 && ctl.h.cmsg_len == 20 &&
		       ctl.h.cmsg_level == SOL_SOCKET && ctl.h.cmsg_type == SCM_TIMESTAMP && ctl.tv[0] >= ts[0] &&
		       ctl.tv[1] < 1000000 && ctl.after == 0x5a5a5a5a && !(mh.msg_flags & MSG_CTRUNC),
	       e ? e : sent != 2 ? sent : n != 2 ? n : (long)mh.msg_controllen);

	// With SO_TIMESTAMPNS the stamp is a 32-bit time spec; a 16-byte area
	// takes the entry cut to its size, flagged.
	e = sock(COMPAT_SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_TIMESTAMPNS, (u32)&on, sizeof(on), 0);
	sent = sock(COMPAT_SYS_SENDTO, fd, (u32)"ns", 2, 0, (u32)&at, sizeof(at));
	fill(&ctl, 0x5a, sizeof(ctl));
	struct compat_msghdr nh = {0, 0, (u32)&iov, 1, (u32)&ctl, sizeof(ctl), 0};
	n = sock(COMPAT_SYS_RECVMSG, fd, (u32)&nh, 0, 0, 0, 0);
	result("udp_recvmsg_timestampns_32bit_entry",
	       e == 0 && sent == 2 && n == 2 && nh.msg_controllen == 20 && ctl.h.cmsg_len == 20 &&
		       ctl.h.cmsg_type == SCM_TIMESTAMPNS && ctl.tv[0] >= ts[0] && ctl.tv[1] < 1000000000 &&
		       ctl.after == 0x5a5a5a5a,
	       e ? e : n != 2 ? n : (long)nh.msg_controllen);
	sent = sock(COMPAT_SYS_SENDTO, fd, (u32)"cut", 3, 0, (u32)&at, sizeof(at));
	fill(&ctl, 0x5a, sizeof(ctl));
	struct compat_msghdr ch = {0, 0, (u32)&iov, 1, (u32)&ctl, 16, 0};
	n = sock(COMPAT_SYS_RECVMSG, fd, (u32)&ch, 0, 0, 0, 0);
	result("udp_recvmsg_timestamp_cut",
	       n == 3 && (ch.msg_flags & MSG_CTRUNC) && ch.msg_controllen == 16 && ctl.h.cmsg_len == 16 &&
		       ctl.tv[0] >= ts[0] && ctl.tv[1] == 0x5a5a5a5a,
	       n != 3 ? n : (long)ch.msg_controllen);
	sys(__NR_close, fd);
}

static void rtc_checks(void)
{
	long fd = sys(__NR_open, "/dev/rtc", 0, 0);
	u32 epoch[2] = {0, 0x5a5a5a5a};
	long e = sys(__NR_ioctl, fd, 0x8004700D, epoch);
	result("rtc_epoch_read", fd >= 0 && e == 0 && epoch[0] == 1900 && epoch[1] == 0x5a5a5a5a, fd < 0 ? fd : e ? e : (long)epoch[0]);
	e = sys(__NR_ioctl, fd, 0x4004700E, 2000);
	long e2 = sys(__NR_ioctl, fd, 0x8004700D, epoch);
	result("rtc_epoch_set_by_value", e == 0 && e2 == 0 && epoch[0] == 2000, e ? e : (long)epoch[0]);
	sys(__NR_ioctl, fd, 0x4004700E, 1900);
	e = sys(__NR_ioctl, fd, 0x8004700D, BAD_PTR);
	result("rtc_epoch_bad_pointer_efault", e == -EFAULT, e);
	// The 36-byte time record has one layout for both widths: it passes
	// through untranslated and fills exactly nine words.
	u32 tm[10];
	fill(tm, 0xa5, sizeof(tm));
	e = sys(__NR_ioctl, fd, 0x80247009, tm);
	result("rtc_read_time_same_layout", e == 0 && tm[5] >= 70 && tm[4] <= 11 && tm[3] >= 1 && tm[3] <= 31 &&
						    tm[7] == 0 && tm[8] == 0 && tm[9] == 0xa5a5a5a5,
	       e ? e : (long)tm[5]);
	// Built without interrupts, the clock has no periodic rate to report.
	e = sys(__NR_ioctl, fd, 0x8004700B, epoch);
	result("rtc_irqp_reaches_native", e == -ENOTTY, e);
	sys(__NR_close, fd);
}

// The device requests whose drivers this machine lacks still have their
// translators: on the clock, which knows none of them, each reaches the
// native call (-ENOTTY) instead of being refused as unknown (-EINVAL).
static void device_translator_checks(void)
{
	static const u32 reqs[] = {
		ATM_GETLINKRATE32, ATM_GETNAMES32, ATM_GETTYPE32, ATM_GETESI32, ATM_GETADDR32, ATM_RSTADDR32,
		ATM_ADDADDR32, ATM_DELADDR32, ATM_GETCIRANGE32, ATM_SETCIRANGE32, ATM_SETESI32, ATM_SETESIF32,
		ATM_GETSTAT32, ATM_GETSTATZ32, ATM_GETLOOP32, ATM_SETLOOP32, ATM_QUERYLOOP32, SONET_GETSTAT,
		SONET_GETSTATZ, SONET_SETDIAG, SONET_CLRDIAG, SONET_GETDIAG, SONET_SETFRAMING, SONET_GETFRAMING,
		SONET_GETFRSENSE, PPPIOCGIDLE32, PPPIOCSCOMPRESS32, PPPIOCSPASS32, PPPIOCSACTIVE32, MTIOCGET32,
		MTIOCPOS32, RAW_SETBIND, RAW_GETBIND, I2C_FUNCS, I2C_RDWR, I2C_SMBUS, SMB_IOC_GETMOUNTUID32,
		AUTOFS_IOC_SETTIMEOUT32, VIDEO_GET_EVENT, VIDEO_STILLPICTURE, VIDEO_SET_SPU_PALETTE, LPSETTIMEOUT,
	};
	long fd = sys(__NR_open, "/dev/rtc", 0, 0);
	u32 rec[16];
	long bad = 0;
	u32 bad_req = 0;
	for (unsigned i = 0; i < sizeof(reqs) / sizeof(reqs[0]); i++) {
		fill(rec, 0, sizeof(rec));
		long e = sys(__NR_ioctl, fd, reqs[i], rec);
		if (e != -ENOTTY && !bad) {
			bad = e;
			bad_req = reqs[i];
		}
	}
	result("device_translators_reach_native", fd >= 0 && !bad, fd < 0 ? fd : (long)bad_req);
	sys(__NR_close, fd);
}

int main(void)
{
	device_translator_checks();
	stamp_checks();
	udp_stamp_checks();
	rtc_checks();
	vt32_finish();
	return 0;
}
