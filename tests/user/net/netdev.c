// Network devices from user space: frames sent by a packet socket travel
// through lo's receive path and move its counters in /proc/net/dev and
// /sys/class/net/lo/statistics; the class attributes read as documented
// and refuse bad writes; receive time stamps arrive as control messages
// and through the stamp ioctls; device settings requests with their
// errors; the platform's device requests and statistics record;
// /proc/net/sockstat; a new namespace sees its own lo in sysfs.
// Numbers and layouts come from the kernel's headers.
#include "vorix/ethtool.h"
#include "vorix/filter.h"
#include "vorix/if_packet_abi.h"
#include "vorix/if_tun.h"
#include "vorix/if_platform_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/veth.h"
#include "vt.h"
#include "vt_rtnl.h"
#include "vt_frames.h"

#include <stdio.h>
#include <string.h>

#define EPERM 1
#define EAGAIN 11
#define ENXIO 6
#define ESOCKTNOSUPPORT 94
#define ENOPROTOOPT 92
#define ENETDOWN 100
#define ENOENT 2
#define EACCES 13
#define EFAULT 14
#define ENODEV 19
#define EINVAL 22
#define ENOMEM 12
#define EBUSY 16
#define EADDRNOTAVAIL 99
#define EMSGSIZE 90
#define ENOTCONN 107
#define EOPNOTSUPP 95
#define ETOOSMALL 525
#define ENOTTY 25
#define O_RDONLY 0
#define O_WRONLY 1
#define ETH_P_ALL 0x0003
#define ARPHRD_LOOPBACK 772

static long s_close(long fd) { return vt_syscall1(__NR_close, fd); }
static unsigned short be16(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static int same_prefix(const char *s, const char *p)
{
	while (*p && *s == *p)
		s++, p++;
	return !*p;
}

// Whether the line starting at s holds w.
static int contains(const char *s, const char *w)
{
	for (; *s && *s != '\n'; s++)
		if (same_prefix(s, w))
			return 1;
	return 0;
}

static unsigned long number(const char *s)
{
	unsigned long v = 0;
	while (*s == ' ')
		s++;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

static unsigned long stat_of(const char *root, const char *name)
{
	char path[96], buf[32];
	int i = 0;
	for (const char *p = root; *p; p++)
		path[i++] = *p;
	for (const char *p = "/class/net/lo/statistics/"; *p; p++)
		path[i++] = *p;
	for (const char *p = name; *p; p++)
		path[i++] = *p;
	path[i] = 0;
	return vt_read_file(path, buf, sizeof(buf)) > 0 ? number(buf) : ~0ul;
}

// lo's received and sent packets from /proc/net/dev (fields 2 and 10).
static int procnet_lo(unsigned long *rx, unsigned long *tx)
{
	static char buf[2048];
	if (vt_read_file("/proc/net/dev", buf, sizeof(buf)) <= 0)
		return 0;
	for (char *p = buf; *p; p++) {
		if (p[0] == 'l' && p[1] == 'o' && p[2] == ':') {
			p += 3;
			unsigned long f[10];
			for (int i = 0; i < 10; i++) {
				while (*p == ' ')
					p++;
				f[i] = number(p);
				while (*p >= '0' && *p <= '9')
					p++;
			}
			*rx = f[1];
			*tx = f[9];
			return 1;
		}
	}
	return 0;
}

struct ifreq_abi {
	char name[16];
	union {
		short flags;
		void *data;
		char pad[24];
	};
};

static long link_flags(const char *name, int up)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct ifreq_abi r = {"", {0}};
	strncpy(r.name, name, sizeof(r.name) - 1);
	long err = vt_syscall3(__NR_ioctl, fd, 0x8913, &r);
	if (!err) {
		r.flags = up ? (short)(r.flags | 1) : (short)(r.flags & ~1);
		err = vt_syscall3(__NR_ioctl, fd, 0x8914, &r);
	}
	s_close(fd);
	return err;
}

static long lo_flags(int up) { return link_flags("lo", up); }

static unsigned char frame[60];

static long send_frame(long fd)
{
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 0, {0}};
	return vt_syscall6(__NR_sendto, fd, (long)frame, sizeof(frame), 0, (long)&to, sizeof(to));
}

// Loopback hands a frame to the receive softirq, which may run on another
// processor after sendto returns: a receiver waits for it, bounded.
static int frame_waiting(long fd)
{
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)fd, 1, 0};
	return vt_syscall3(__NR_poll, &pfd, 1, 10000) == 1;
}

static void test_counters(void)
{
	unsigned long rx0, tx0, rx1, tx1;
	unsigned long srx0 = stat_of("/sys", "rx_packets"), stx0 = stat_of("/sys", "tx_packets");
	unsigned long bytes0 = stat_of("/sys", "tx_bytes");
	VT_CHECK("counters.procnet-before", procnet_lo(&rx0, &tx0));
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	for (unsigned i = 0; i < sizeof(frame); i++)
		frame[i] = (unsigned char)(i < 12 ? 0 : i);
	frame[12] = 0x88, frame[13] = 0xb5;
	int sent = 0;
	for (int i = 0; i < 3; i++)
		sent += send_frame(tx) == 60;
	s_close(tx);
	VT_CHECK("counters.sent", sent == 3);
	VT_CHECK("counters.procnet-after", procnet_lo(&rx1, &tx1) && rx1 == rx0 + 3 && tx1 == tx0 + 3);
	VT_CHECK("counters.sysfs", stat_of("/sys", "rx_packets") == srx0 + 3 && stat_of("/sys", "tx_packets") == stx0 + 3);
	static char sn[81 * 8 + 1];
	long n = vt_read_file("/proc/net/softnet_stat", sn, sizeof(sn));
	// One line per online processor; the frames were counted on one of them.
	int total_seen = 0;
	for (long line = 0; line + 81 <= n; line += 81)
		for (int i = 0; i < 8; i++)
			total_seen |= sn[line + i] != '0';
	VT_CHECK("counters.softnet", n >= 81 && n % 81 == 0 && sn[8] == ' ' && sn[80] == '\n' && total_seen);
	// lo counts what its receive side sees: the frame after its link header.
	VT_CHECK("counters.sysfs-bytes", stat_of("/sys", "tx_bytes") == bytes0 + 3 * 46 && stat_of("/sys", "collisions") == 0);
}

static long plat(long fd, unsigned cmd, const char *dev, int *value, void *data)
{
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, dev);
	if (data)
		r.data = data;
	else
		memcpy(r.pad, value, sizeof(*value));
	long err = vt_syscall3(__NR_ioctl, fd, cmd, &r);
	if (!data)
		memcpy(value, r.pad, sizeof(*value));
	return err;
}

static void test_platform_requests(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	static struct tamek_dev_stats st;
	memset(&st, 0xa5, sizeof(st));
	unsigned long rx, tx;
	VT_CHECK("plat.procnet", procnet_lo(&rx, &tx));
	vt_expect_ret("plat.stats", plat(fd, SIOC_PLAT_STATS, "lo", 0, &st), 0);
	VT_CHECK("plat.stats-packets", st.rx_packets == rx && st.tx_packets == tx && rx > 0);
	VT_CHECK("plat.stats-bytes", st.rx_bytes == stat_of("/sys", "rx_bytes") && st.tx_bytes == stat_of("/sys", "tx_bytes"));
	VT_CHECK("plat.stats-counters", st.counters[0] == stat_of("/sys", "rx_errors") &&
					       st.counters[5] == stat_of("/sys", "collisions") &&
					       st.counters[16] == stat_of("/sys", "tx_window_errors"));
	// lo is up, running and a loopback; it has no driver extension.
	VT_CHECK("plat.stats-flags", (st.flags & 0x49) == 0x49);
	int ext_zero = 1;
	for (int i = 0; i < 40; i++)
		ext_zero &= st.ext[i] == 0;
	VT_CHECK("plat.stats-ext", ext_zero);
	vt_expect_ret("plat.stats-fault", plat(fd, SIOC_PLAT_STATS, "lo", 0, (void *)8), -EFAULT);
	vt_expect_ret("plat.stats-nodev", plat(fd, SIOC_PLAT_STATS, "nosuch0", 0, &st), -ENODEV);

	int v = 1234;
	vt_expect_ret("plat.opqindex-set", plat(fd, SIOC_PLAT_OPQINDEX, "lo", &v, 0), 0);
	v = 0;
	vt_expect_ret("plat.opqindex-get", plat(fd, SIOC_PLAT_GOPQINDEX, "lo", &v, 0), 0);
	vt_expect_ret("plat.opqindex-value", v, 1234);
	char buf[16];
	v = -1;
	vt_expect_ret("plat.vrfid", plat(fd, SIOC_PLAT_GVRFID, "lo", &v, 0), 0);
	VT_CHECK("plat.vrfid-value", vt_read_file("/proc/net/vrfid", buf, sizeof(buf)) > 0 && buf[0] == "0123456789abcdef"[v & 15]);
	v = 0;
	vt_expect_ret("plat.opqindex-reset", plat(fd, SIOC_PLAT_OPQINDEX, "lo", &v, 0), 0);
	s_close(fd);
}

// The interface requests lo has no use for still get their own answers;
// its broadcast address can be set for its own link type only.
static void test_device_requests(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	static const struct {
		const char *name, *dev;
		unsigned cmd;
		int value; // at offset 16: a family, a length
		long want;
	} rows[] = {
		{"ifreq.gifslave", "lo", 0x8929, 0, -EINVAL},
		{"ifreq.gifslave-nodev", "nosuch0", 0x8929, 0, -ENODEV},
		{"ifreq.sifslave", "lo", 0x8930, 0, -EINVAL},
		{"ifreq.sifmap-no-config", "lo", 0x8971, 0, -EOPNOTSUPP},
		{"ifreq.wandev-no-driver", "lo", 0x894a, 0, -EOPNOTSUPP},
		{"ifreq.bond-query-no-driver", "lo", 0x8994, 0, -EOPNOTSUPP},
		{"ifreq.hwtstamp-no-driver", "lo", 0x89b0, 0, -EOPNOTSUPP},
		{"ifreq.sifhwbroadcast-wrong-type", "lo", 0x8937, 1 /* Ethernet */, -EINVAL},
		{"ifreq.sifmetric", "lo", 0x891e, 0, -EOPNOTSUPP},
		{"ifreq.siftxqlen-negative", "lo", 0x8943, -1, -EINVAL},
		{"ifreq.unknown", "lo", 0x89c0, 0, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		struct ifreq_abi r;
		memset(&r, 0, sizeof(r));
		strcpy(r.name, rows[i].dev);
		memcpy(r.pad, &rows[i].value, sizeof(rows[i].value));
		vt_expect_ret(rows[i].name, vt_syscall3(__NR_ioctl, fd, rows[i].cmd, &r), rows[i].want);
	}
	// An alias label answers for its device and comes back as it went.
	struct ifreq_abi a = {"lo:7", {0}};
	vt_expect_ret("ifreq.alias-flags", vt_syscall3(__NR_ioctl, fd, 0x8913, &a), 0);
	vt_result("ifreq.alias-name-kept", same(a.name, "lo:7") && (a.flags & 0x8), "%s flags %x", a.name, a.flags);
	char old[64], now[64];
	long n = vt_read_file("/sys/class/net/lo/broadcast", old, sizeof(old) - 1);
	old[n > 0 ? n : 0] = 0;
	struct ifreq_abi r;
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "lo");
	const unsigned short loopback = 772;
	memcpy(r.pad, &loopback, 2);
	memcpy(r.pad + 2, "\x01\x02\x03\x04\x05\x06", 6);
	vt_expect_ret("ifreq.sifhwbroadcast", vt_syscall3(__NR_ioctl, fd, 0x8937, &r), 0);
	n = vt_read_file("/sys/class/net/lo/broadcast", now, sizeof(now) - 1);
	now[n > 0 ? n : 0] = 0;
	vt_result("ifreq.sifhwbroadcast-set", same(now, "01:02:03:04:05:06\n"), "%s", now);
	// Back to what it was (lo's broadcast is all zeros or all ones).
	memset(r.pad + 2, same_prefix(old, "ff") ? 0xff : 0, 6);
	(void)vt_syscall3(__NR_ioctl, fd, 0x8937, &r);
	s_close(fd);
}

// The opaque index of a device in VRF 2 joins the discovery group with a
// global reference, once however often it is set; elsewhere it only sets
// the index. Set and platform requests need the privilege before any
// device is looked up.
static int dev_mcast_line(const char *dev, const char *users, const char *addr)
{
	static char text[4096];
	long n = vt_read_file("/proc/net/dev_mcast", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		char name[16];
		int idx;
		if (sscanf(line, "%d %15s", &idx, name) == 2 && same(name, dev) && contains(line, users) && contains(line, addr))
			return 1;
		if (!end)
			break;
		line = end + 1;
	}
	return 0;
}

static void test_platform_discovery_group(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int v = -1;
	// Names reach across the VRF namespaces: VRF 2's loopback is lo2.
	vt_expect_ret("plat.vrf2.gvrfid", plat(fd, SIOC_PLAT_GVRFID, "lo2", &v, 0), 0);
	vt_expect_ret("plat.vrf2.gvrfid-value", v, 2);
	for (int i = 0; i < 2; i++) {
		v = 77;
		vt_expect_ret("plat.vrf2.opqindex", plat(fd, SIOC_PLAT_OPQINDEX, "lo2", &v, 0), 0);
	}
	v = 0;
	VT_CHECK("plat.vrf2.opqindex-value", plat(fd, SIOC_PLAT_GOPQINDEX, "lo2", &v, 0) == 0 && v == 77);
	v = 5;
	vt_expect_ret("plat.vrf0.opqindex", plat(fd, SIOC_PLAT_OPQINDEX, "lo", &v, 0), 0);
	VT_CHECK("plat.vrf0.no-group", !dev_mcast_line("lo", " ", "037a4ed5d5d5"));
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		int two = 2;
		long us = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
		vt_expect_ret("plat.vrf2.enter", vt_syscall6(__NR_setsockopt, us, SOL_SOCKET, SO_TASK_VRF, (long)&two, 4, 0), 0);
		// One user, the global one.
		vt_result("plat.vrf2.group-once", dev_mcast_line("lo2", " 1     1     ", "037a4ed5d5d5"), "not listed once");
		vt_expect_ret("unpriv.setuid", vt_syscall1(__NR_setuid, 1000), 0);
		struct ifreq_abi r;
		memset(&r, 0, sizeof(r));
		strcpy(r.name, "nosuch0");
		vt_expect_ret("unpriv.sifmtu-nodev", vt_syscall3(__NR_ioctl, us, 0x8922 /* SIOCSIFMTU */, &r), -EPERM);
		vt_expect_ret("unpriv.plat-nodev", vt_syscall3(__NR_ioctl, us, SIOC_PLAT_GVRFID, &r), -EPERM);
		strcpy(r.name, "lo2");
		vt_expect_ret("unpriv.sifmetric", vt_syscall3(__NR_ioctl, us, 0x891e /* SIOCSIFMETRIC */, &r), -EPERM);
		vt_expect_ret("unpriv.gifmtu", vt_syscall3(__NR_ioctl, us, 0x8921 /* SIOCGIFMTU */, &r), 0);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("plat.vrf2.child", status == 0);
	v = 0;
	(void)plat(fd, SIOC_PLAT_OPQINDEX, "lo", &v, 0);
	s_close(fd);
}

// A set request only reads the caller's record: one in a read-only page
// succeeds and takes effect, where a get request, which writes its
// answer back, meets the fault.
static void test_set_requests_leave_the_record(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	long page = vt_syscall6(__NR_mmap, 0, 4096, 3 /* read, write */, 0x22 /* private, anonymous */, -1, 0);
	struct ifreq_abi *r = (struct ifreq_abi *)page;
	memset(r, 0, sizeof(*r));
	strcpy(r->name, "lo");
	long got = vt_syscall3(__NR_ioctl, fd, 0x8942 /* SIOCGIFTXQLEN */, r);
	int qlen;
	memcpy(&qlen, r->pad, sizeof(qlen));
	int mtu_ok = vt_syscall3(__NR_ioctl, fd, 0x8921 /* SIOCGIFMTU */, r) == 0;
	int mtu;
	memcpy(&mtu, r->pad, sizeof(mtu));
	VT_CHECK("ifreq.ro-setup", page > 0 && got == 0 && mtu_ok);
	int want = qlen + 7;
	memcpy(r->pad, &want, sizeof(want));
	(void)vt_syscall3(__NR_mprotect, page, 4096, 1 /* read */);
	vt_expect_ret("ifreq.ro-siftxqlen", vt_syscall3(__NR_ioctl, fd, 0x8943 /* SIOCSIFTXQLEN */, r), 0);
	char buf[32];
	long n = vt_read_file("/sys/class/net/lo/tx_queue_len", buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	vt_result("ifreq.ro-siftxqlen-set", (int)number(buf) == want, "%s", buf);
	vt_expect_ret("ifreq.ro-gifflags-faults", vt_syscall3(__NR_ioctl, fd, 0x8913 /* SIOCGIFFLAGS */, r), -EFAULT);
	(void)vt_syscall3(__NR_mprotect, page, 4096, 3);
	memcpy(r->pad, &mtu, sizeof(mtu));
	(void)vt_syscall3(__NR_mprotect, page, 4096, 1);
	vt_expect_ret("ifreq.ro-sifmtu", vt_syscall3(__NR_ioctl, fd, 0x8922 /* SIOCSIFMTU */, r), 0);
	(void)vt_syscall3(__NR_mprotect, page, 4096, 3);
	memcpy(r->pad, &qlen, sizeof(qlen));
	(void)vt_syscall3(__NR_ioctl, fd, 0x8943, r);
	(void)vt_syscall2(__NR_munmap, page, 4096);
	s_close(fd);
}

// Address configuration answers through a packet socket as through an
// IPv4 one: what one sets the other reads.
static void test_inet_requests(void)
{
	long pk = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	long in = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	static const struct {
		const char *name;
		unsigned set, get;
		unsigned addr;	// network order
	} rows[] = {
		{"inetreq.addr", 0x8916, 0x8915, 0x0100007f},	// 127.0.0.1
		{"inetreq.netmask", 0x891c, 0x891b, 0x000000ff},	// 255.0.0.0
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		for (int way = 0; way < 2; way++) {
			struct ifreq_abi r = {"lo", {0}};
			const unsigned short family = AF_INET;
			memcpy(r.pad, &family, 2);
			memcpy(r.pad + 4, &rows[i].addr, 4);
			char label[48];
			snprintf(label, sizeof(label), "%s-set-%s", rows[i].name, way ? "inet" : "packet");
			vt_expect_ret(label, vt_syscall3(__NR_ioctl, way ? in : pk, rows[i].set, &r), 0);
			memset(r.pad, 0, sizeof(r.pad));
			snprintf(label, sizeof(label), "%s-get-%s", rows[i].name, way ? "packet" : "inet");
			long err = vt_syscall3(__NR_ioctl, way ? pk : in, rows[i].get, &r);
			unsigned got;
			memcpy(&got, r.pad + 4, 4);
			vt_result(label, err == 0 && got == rows[i].addr, "ret %ld addr %x", err, got);
		}
	}
	s_close(in);
	s_close(pk);
}

static void test_attributes(void)
{
	static const struct {
		const char *file, *want;
	} rows[] = {
		{"addr_len", "6\n"},
		{"address", "00:00:00:00:00:00\n"},
		{"broadcast", "00:00:00:00:00:00\n"},
		{"dev_id", "0x0\n"},
		{"ifindex", "1\n"},
		{"iflink", "1\n"},
		{"type", "772\n"},
		{"mtu", "16436\n"},
		{"flags", "0x9\n"},
		{"tx_queue_len", "0\n"},
		{"link_mode", "0\n"},
		{"carrier", "1\n"},
		{"dormant", "0\n"},
		{"operstate", "unknown\n"},
		{"ifalias", ""},
		{"uevent", "INTERFACE=lo\nIFINDEX=1\n"},
	};
	static char buf[256];
	char path[64];
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int n = 0;
		for (const char *p = "/sys/class/net/lo/"; *p; p++)
			path[n++] = *p;
		for (const char *p = rows[i].file; *p; p++)
			path[n++] = *p;
		path[n] = 0;
		long r = vt_read_file(path, buf, sizeof(buf));
		vt_result(rows[i].file, r >= 0 && same(buf, rows[i].want), "read %ld: '%s'", r, r >= 0 ? buf : "");
	}
	// No link settings on lo, and a device that is down has no carrier.
	vt_expect_ret("attr.speed", vt_read_file("/sys/class/net/lo/speed", buf, sizeof(buf)), -EINVAL);
	vt_expect_ret("attr.write-mtu", vt_write_file("/sys/class/net/lo/mtu", "9000\n"), 5);
	VT_CHECK("attr.mtu-changed", vt_read_file("/sys/class/net/lo/mtu", buf, sizeof(buf)) > 0 && same(buf, "9000\n"));
	vt_expect_ret("attr.write-mtu-restore", vt_write_file("/sys/class/net/lo/mtu", "0x4034"), 6);
	VT_CHECK("attr.mtu-hex", vt_read_file("/sys/class/net/lo/mtu", buf, sizeof(buf)) > 0 && same(buf, "16436\n"));
	vt_expect_ret("attr.write-junk", vt_write_file("/sys/class/net/lo/mtu", "lots"), -EINVAL);
	// A number wider than the field is refused, not cut down to another value.
	vt_expect_ret("attr.write-mtu-wide", vt_write_file("/sys/class/net/lo/mtu", "4294968796"), -EINVAL);
	VT_CHECK("attr.mtu-kept", vt_read_file("/sys/class/net/lo/mtu", buf, sizeof(buf)) > 0 && same(buf, "16436\n"));
	vt_expect_ret("attr.write-flags-wide", vt_write_file("/sys/class/net/lo/flags", "0x100000008"), -EINVAL);
	VT_CHECK("attr.flags-kept", vt_read_file("/sys/class/net/lo/flags", buf, sizeof(buf)) > 0 && same(buf, "0x9\n"));
	vt_expect_ret("attr.write-alias", vt_write_file("/sys/class/net/lo/ifalias", "uplink-one\n"), 11);
	VT_CHECK("attr.alias", vt_read_file("/sys/class/net/lo/ifalias", buf, sizeof(buf)) > 0 && same(buf, "uplink-one\n"));
	vt_expect_ret("attr.down", lo_flags(0), 0);
	vt_expect_ret("attr.carrier-down", vt_read_file("/sys/class/net/lo/carrier", buf, sizeof(buf)), -EINVAL);
	VT_CHECK("attr.operstate-down", vt_read_file("/sys/class/net/lo/operstate", buf, sizeof(buf)) > 0 && same(buf, "down\n"));
	vt_expect_ret("attr.up", lo_flags(1), 0);
}

static long recv_with_control(long fd, void *ctl, unsigned long ctllen, struct msghdr_abi *m)
{
	static unsigned char data[128];
	struct {
		void *base;
		unsigned long len;
	} iov = {data, sizeof(data)};
	struct msghdr_abi z = {0, 0, &iov, 1, ctl, ctllen, 0};
	*m = z;
	return vt_syscall3(__NR_recvmsg, fd, m, MSG_DONTWAIT);
}

static void test_timestamps(void)
{
	long rx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	// A socket made with a protocol is bound to it on every device at once.
	struct sockaddr_ll own;
	int ownlen = sizeof(own);
	memset(&own, 0x5a, sizeof(own));
	VT_CHECK("packet.create-binds-protocol", vt_syscall3(__NR_getsockname, rx, &own, &ownlen) == 0 &&
							 own.sll_family == AF_PACKET && own.sll_protocol == be16(0x88b5) &&
							 own.sll_ifindex == 0);
	long stamp[2] = {0, 0};
	vt_expect_ret("stamp.none-yet", vt_syscall3(__NR_ioctl, rx, 0x8906, stamp), -ENOENT);
	int on = 1;
	vt_expect_ret("stamp.so-timestamp", vt_syscall6(__NR_setsockopt, rx, SOL_SOCKET, SO_TIMESTAMP, (long)&on, 4, 0), 0);
	send_frame(tx);
	long ctl[16];
	struct msghdr_abi m;
	long n = recv_with_control(rx, ctl, sizeof(ctl), &m);
	struct cmsghdr *c = (struct cmsghdr *)ctl;
	long *tv = (long *)CMSG_DATA(c);
	VT_CHECK("stamp.cmsg", n == 46 && m.msg_controllen >= CMSG_SPACE(16) && c->cmsg_level == SOL_SOCKET &&
				       c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len == CMSG_LEN(16) &&
				       tv[0] > 1000000000 && tv[1] >= 0 && tv[1] < 1000000);
	// The stamp ioctl reads what a receiver without the option last saw.
	long plain = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	vt_expect_ret("stamp.ioctl-none-yet", vt_syscall3(__NR_ioctl, plain, 0x8906, stamp), -ENOENT);
	send_frame(tx);
	n = recv_with_control(plain, ctl, sizeof(ctl), &m);
	long got[2] = {0, 0};
	vt_expect_ret("stamp.ioctl", vt_syscall3(__NR_ioctl, plain, 0x8906, got), 0);
	VT_CHECK("stamp.ioctl-value", n == 46 && m.msg_controllen == 0 && got[0] >= tv[0] && got[1] >= 0 && got[1] < 1000000);
	vt_expect_ret("stamp.ioctl-fault", vt_syscall3(__NR_ioctl, plain, 0x8906, 8), -EFAULT);
	s_close(plain);
	(void)recv_with_control(rx, ctl, sizeof(ctl), &m);
	vt_expect_ret("stamp.so-timestampns", vt_syscall6(__NR_setsockopt, rx, SOL_SOCKET, SO_TIMESTAMPNS, (long)&on, 4, 0), 0);
	send_frame(tx);
	n = recv_with_control(rx, ctl, sizeof(ctl), &m);
	VT_CHECK("stamp.cmsg-ns", n == 46 && c->cmsg_type == SCM_TIMESTAMPNS && tv[1] >= 0 && tv[1] < 1000000000);
	// Auxiliary data beside the stamp: lengths and the network offset.
	vt_expect_ret("aux.on", vt_syscall6(__NR_setsockopt, rx, SOL_PACKET, PACKET_AUXDATA, (long)&on, 4, 0), 0);
	send_frame(tx);
	n = recv_with_control(rx, ctl, sizeof(ctl), &m);
	struct cmsghdr *a = (struct cmsghdr *)((char *)ctl + CMSG_SPACE(16));
	struct tpacket_auxdata *ad = (struct tpacket_auxdata *)CMSG_DATA(a);
	VT_CHECK("aux.cmsg", n == 46 && m.msg_controllen == CMSG_SPACE(16) + CMSG_SPACE(20) && a->cmsg_level == SOL_PACKET &&
				     a->cmsg_type == PACKET_AUXDATA && ad->tp_status == TP_STATUS_USER && ad->tp_len == 46 &&
				     ad->tp_snaplen == 46 && ad->tp_mac == 0 && ad->tp_net == 0);
	int off = 0;
	vt_expect_ret("aux.off", vt_syscall6(__NR_setsockopt, rx, SOL_PACKET, PACKET_AUXDATA, (long)&off, 4, 0), 0);
	// Too small a control area: the stamp is cut and the cut reported.
	send_frame(tx);
	n = recv_with_control(rx, ctl, 8, &m);
	VT_CHECK("stamp.ctrunc", n == 46 && (m.msg_flags & MSG_CTRUNC) && m.msg_controllen == 0);
	s_close(rx);
	s_close(tx);
}

// The next frame of protocol 0x88b5 on a tap, with its packet type.
static long tap_next(long fd, unsigned char *buf, unsigned long len, int flags, struct sockaddr_ll *from)
{
	for (int i = 0; i < 16; i++) {
		int fl = sizeof(*from);
		if (!frame_waiting(fd))
			return -1;
		long n = vt_syscall6(__NR_recvfrom, fd, (long)buf, len, MSG_DONTWAIT | flags, (long)from, (long)&fl);
		if (n < 0 || from->sll_protocol == be16(0x88b5))
			return n;
	}
	return -1;
}

static long tap_on_lo(int type)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, type, be16(ETH_P_ALL));
	struct sockaddr_ll a = {AF_PACKET, be16(ETH_P_ALL), 1, 0, 0, 0, {0}};
	(void)vt_syscall3(__NR_bind, fd, &a, sizeof(a));
	static unsigned char junk[128];
	while (vt_syscall6(__NR_recvfrom, fd, (long)junk, sizeof(junk), MSG_DONTWAIT, 0, 0) >= 0)
		;
	return fd;
}

// Taps of every protocol see each frame on lo going out and coming in: a
// raw tap from the link header on, a datagram tap from the network header
// on, both ways. A filter's verdict cuts the tap's copy only, never the
// frame other receivers get; the drop count rides on each queued frame.
static void test_taps(void)
{
	long dg = tap_on_lo(SOCK_DGRAM), raw = tap_on_lo(SOCK_RAW);
	// A datagram sender: lo builds the link header in front of the data.
	long dtx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, 0);
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 6, {0}};
	VT_CHECK("tap.sent", vt_syscall6(__NR_sendto, dtx, (long)(frame + 14), 46, 0, (long)&to, sizeof(to)) == 46);
	s_close(dtx);
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	static const struct {
		const char *name;
		int raw;
		int pkttype;
		long len;
		int at;	/* where the frame's network part begins in the copy */
	} rows[] = {
		{"tap.dgram-outgoing", 0, PACKET_OUTGOING, 46, 0},
		{"tap.dgram-incoming", 0, PACKET_HOST, 46, 0},
		{"tap.raw-outgoing", 1, PACKET_OUTGOING, 60, 14},
		{"tap.raw-incoming", 1, PACKET_HOST, 60, 14},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		static unsigned char got[128];
		struct sockaddr_ll from;
		memset(got, 0, sizeof(got));
		long n = tap_next(rows[i].raw ? raw : dg, got, sizeof(got), 0, &from);
		int at = rows[i].at;
		vt_result(rows[i].name, n == rows[i].len && from.sll_pkttype == rows[i].pkttype && !memcmp(got + at, frame + 14, 46),
			  "len %ld type %d byte %d", n, from.sll_pkttype, got[at]);
	}
	// Keep 20 bytes: the tap gets 20 (the full 46 with the truncate flag),
	// the receiver of the protocol all 46.
	struct sock_filter keep20 = {BPF_RET | BPF_K, 0, 0, 20};
	struct sock_fprog prog = {1, &keep20};
	vt_expect_ret("tap.filter", vt_syscall6(__NR_setsockopt, dg, SOL_SOCKET, SO_ATTACH_FILTER, (long)&prog, sizeof(prog), 0), 0);
	long rx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	send_frame(tx);
	static unsigned char got[128];
	struct sockaddr_ll from;
	vt_expect_ret("tap.filter-cut", tap_next(dg, got, sizeof(got), 0, &from), 20);
	vt_expect_ret("tap.filter-cut-trunc", tap_next(dg, got, sizeof(got), MSG_TRUNC, &from), 46);
	VT_CHECK("tap.filter-others-arrives", frame_waiting(rx));
	vt_expect_ret("tap.filter-others-whole", vt_syscall6(__NR_recvfrom, rx, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0), 46);
	s_close(rx);
	s_close(dg);
	// A small receive buffer: most of 80 frames are dropped, and the next
	// frame queued carries the count.
	int small = 2048, on = 1;
	vt_expect_ret("tap.rcvbuf", vt_syscall6(__NR_setsockopt, raw, SOL_SOCKET, SO_RCVBUF, (long)&small, 4, 0), 0);
	vt_expect_ret("tap.rxq-ovfl", vt_syscall6(__NR_setsockopt, raw, SOL_SOCKET, SO_RXQ_OVFL, (long)&on, 4, 0), 0);
	for (int i = 0; i < 40; i++)
		send_frame(tx);
	while (vt_syscall6(__NR_recvfrom, raw, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0) >= 0)
		;
	send_frame(tx);
	long ctl[8];
	struct msghdr_abi m;
	long n = recv_with_control(raw, ctl, sizeof(ctl), &m);
	struct cmsghdr *c = (struct cmsghdr *)ctl;
	unsigned drops = n > 0 && m.msg_controllen >= CMSG_LEN(4) && c->cmsg_type == SO_RXQ_OVFL ? *(unsigned *)CMSG_DATA(c) : 0;
	vt_result("tap.drop-count", n == 60 && drops >= 4, "len %ld controllen %lu drops %u", n, (unsigned long)m.msg_controllen, drops);
	// A raw frame shorter than its link header is refused, not looped back
	// for receivers to read past its end.
	struct sockaddr_ll lo_to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 0, {0}};
	vt_expect_ret("tap.raw-short-refused",
		      vt_syscall6(__NR_sendto, tx, (long)frame, 13, 0, (long)&lo_to, sizeof(lo_to)), -EINVAL);
	vt_expect_ret("tap.raw-header-only-sent",
		      vt_syscall6(__NR_sendto, tx, (long)frame, 14, 0, (long)&lo_to, sizeof(lo_to)), 14);
	s_close(raw);
	s_close(tx);
}

static void test_sockstat(void)
{
	char buf[128];
	VT_CHECK("sockstat.read", vt_read_file("/proc/net/sockstat", buf, sizeof(buf)) > 0 && buf[0] == 's');
	unsigned long before = number(buf + 14);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	(void)vt_read_file("/proc/net/sockstat", buf, sizeof(buf));
	VT_CHECK("sockstat.counts", buf[13] == ' ' && number(buf + 14) == before + 1);
	s_close(fd);
	// A tap shows in the handler list with its receive function.
	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, be16(ETH_P_ALL));
	static char pt[1024];
	long n = vt_read_file("/proc/net/ptype", pt, sizeof(pt));
	int hdr = n > 25 && same_prefix(pt, "Type Device      Function\n");
	int all = 0;
	for (long i = 0; i + 4 < n; i++)
		if (pt[i] == '\n' && same_prefix(pt + i + 1, "ALL ") && contains(pt + i + 1, "packet_rcv"))
			all = 1;
	VT_CHECK("ptype.tap", hdr && all);
	s_close(tap);
}

// The socket's inode number, from its /proc/self/fd link "socket:[N]".
static unsigned long socket_inode(long fd)
{
	char path[64], link[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	long n = vt_syscall3(__NR_readlink, path, link, sizeof(link) - 1);
	unsigned long ino = 0;
	if (n > 0) {
		link[n] = 0;
		sscanf(link, "socket:[%lu]", &ino);
	}
	return ino;
}

// The line of /proc/net/protocols for a protocol, laid out from its size.
static int protocol_line(const char *table, const char *name, int sockets, const char *slab)
{
	char want[256];
	unsigned size = 0;
	for (const char *l = table; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : NULL) {
		char nm[16];
		if (sscanf(l, "%15s %u", nm, &size) != 2 || strcmp(nm, name))
			continue;
		int n = snprintf(want, sizeof(want), "%-9s %4u %6d  %6d   %-3s %6u   %-3s  %-10s", name, size, sockets, -1, "NI",
				 0u, slab, "kernel");
		for (int i = 0; i < 19; i++)
			n += snprintf(want + n, sizeof(want) - (size_t)n, " %2c", 'n');
		snprintf(want + n, sizeof(want) - (size_t)n, "\n");
		return !strncmp(l, want, strlen(want));
	}
	return 0;
}

// /proc/net/sockstat past its first line, /proc/net/protocols and
// /proc/net/packet with two packet sockets open, one of them bound.
static void test_proc_net_files(void)
{
	static char buf[4096];
	long n = vt_read_file("/proc/net/sockstat", buf, sizeof(buf));
	const char *rest = n > 0 ? strchr(buf, '\n') : NULL;
	VT_CHECK("sockstat.protocol-lines",
		 rest && !strcmp(rest + 1, "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\nUDP: inuse 0 mem 0\nUDPLITE: inuse 0\n"
					   "RAW: inuse 0\nFRAG: inuse 0 memory 0\n"));

	long tap = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, be16(ETH_P_ALL));
	long idle = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, 0);
	n = vt_read_file("/proc/net/protocols", buf, sizeof(buf));
	VT_CHECK("protocols.header", n > 0 && same_prefix(buf, "protocol  size sockets  memory press maxhdr  slab module     "
								   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n"));
	VT_CHECK("protocols.packet", n > 0 && protocol_line(buf, "PACKET", 2, "no"));
	VT_CHECK("protocols.unix", n > 0 && protocol_line(buf, "UNIX", 0, "yes"));

	// A frame queued on the tap is charged to it.
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	send_frame(tx);
	s_close(tx);
	VT_CHECK("packet.tap-queued", frame_waiting(tap));
	n = vt_read_file("/proc/net/packet", buf, sizeof(buf));
	VT_CHECK("packet.header", n > 0 && same_prefix(buf, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n"));
	int seen_tap = 0, seen_idle = 0;
	unsigned long tap_ino = socket_inode(tap), idle_ino = socket_inode(idle);
	for (const char *l = n > 0 ? strchr(buf, '\n') : NULL; l && l[1]; l = strchr(l + 1, '\n')) {
		unsigned long sk, ino;
		int ref, type, iface, running;
		unsigned proto, rmem, uid;
		if (sscanf(l + 1, "%lx %d %d %x %d %d %u %u %lu", &sk, &ref, &type, &proto, &iface, &running, &rmem, &uid,
			   &ino) != 9)
			continue;
		if (ino == tap_ino && type == SOCK_RAW && proto == ETH_P_ALL && iface == 0 && running == 1 && uid == 0 &&
		    ref >= 1 && rmem > 0)
			seen_tap = 1;
		if (ino == idle_ino && type == SOCK_DGRAM && proto == 0 && iface == 0 && running == 0 && rmem == 0)
			seen_idle = 1;
	}
	VT_CHECK("packet.bound-socket", tap_ino && seen_tap);
	VT_CHECK("packet.unbound-socket", idle_ino && seen_idle);
	s_close(idle);
	s_close(tap);
	n = vt_read_file("/proc/net/packet", buf, sizeof(buf));
	VT_CHECK("packet.closed", n > 0 && !strchr(buf, '\n')[1]);
}

static long ethtool(long fd, const char *dev, void *data)
{
	struct ifreq_abi r = {{0}, {0}};
	for (int i = 0; dev[i]; i++)
		r.name[i] = dev[i];
	r.data = data;
	return vt_syscall3(__NR_ioctl, fd, 0x8946, &r);
}

static void test_ethtool(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct ethtool_value v;
	static const struct {
		const char *name;
		unsigned cmd;
		long want;
		unsigned data;
	} gets[] = {
		{"ethtool.glink", ETHTOOL_GLINK, 0, 1},
		{"ethtool.gsg", ETHTOOL_GSG, 0, 1},
		{"ethtool.gtso", ETHTOOL_GTSO, 0, 1},
		{"ethtool.gtxcsum", ETHTOOL_GTXCSUM, 0, 1},
		{"ethtool.gufo", ETHTOOL_GUFO, 0, 0},
		{"ethtool.gset-none", ETHTOOL_GSET, -EOPNOTSUPP, 0},
		{"ethtool.gdrvinfo-none", ETHTOOL_GDRVINFO, -EOPNOTSUPP, 0},
		{"ethtool.unknown-0d", 0x0d, -EOPNOTSUPP, 0},
		{"ethtool.unknown-big", 0x99, -EOPNOTSUPP, 0},
		{"ethtool.ssg-none", ETHTOOL_SSG, -EOPNOTSUPP, 0},
	};
	for (unsigned i = 0; i < sizeof(gets) / sizeof(gets[0]); i++) {
		static unsigned char big[256];
		struct ethtool_value *p = gets[i].cmd == ETHTOOL_GSET || gets[i].cmd == ETHTOOL_GDRVINFO ? (void *)big : &v;
		p->cmd = gets[i].cmd;
		p->data = 77;
		long r = ethtool(fd, "lo", p);
		vt_result(gets[i].name, r == gets[i].want && (r || p->data == gets[i].data), "ret %ld data %u", r,
			  p->data);
	}
	struct ethtool_perm_addr pa = {ETHTOOL_GPERMADDR, 4};
	vt_expect_ret("ethtool.permaddr-small", ethtool(fd, "lo", &pa), -ETOOSMALL);
	vt_expect_ret("ethtool.nodev", ethtool(fd, "nope0", &v), -ENODEV);
	// lo has no multicast filter to program.
	struct ifreq_abi mr = {"lo", {0}};
	vt_expect_ret("mcast.add-lo", vt_syscall3(__NR_ioctl, fd, 0x8931, &mr), -EINVAL);
	char mc[64];
	vt_expect_ret("mcast.proc-empty", vt_read_file("/proc/net/dev_mcast", mc, sizeof(mc)), 0);
	vt_expect_ret("ethtool.fault", ethtool(fd, "lo", (void *)8), -EFAULT);
	struct ethtool_value off = {ETHTOOL_STSO, 0};
	vt_expect_ret("ethtool.stso-off", ethtool(fd, "lo", &off), 0);
	v.cmd = ETHTOOL_GTSO;
	VT_CHECK("ethtool.tso-now-off", ethtool(fd, "lo", &v) == 0 && v.data == 0);
	off.data = 1;
	vt_expect_ret("ethtool.stso-on", ethtool(fd, "lo", &off), 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// Unprivileged: reading is allowed for the listed commands only.
		int failed_before = vt_failed;
		vt_expect_ret("unpriv.setuid", vt_syscall1(__NR_setuid, 1000), 0);
		struct ethtool_value w = {ETHTOOL_GSG, 0};
		vt_expect_ret("unpriv.gsg", ethtool(fd, "lo", &w), 0);
		w.cmd = ETHTOOL_GLINK;
		vt_expect_ret("unpriv.glink", ethtool(fd, "lo", &w), -EPERM);
		w.cmd = ETHTOOL_STSO;
		vt_expect_ret("unpriv.stso", ethtool(fd, "lo", &w), -EPERM);
		vt_expect_ret("unpriv.mtu", vt_write_file("/sys/class/net/lo/mtu", "1500"), -EACCES);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("ethtool.unprivileged", status == 0);
	s_close(fd);
}

static long popt(long fd, int opt, const void *v, int l) { return vt_syscall6(__NR_setsockopt, fd, SOL_PACKET, opt, (long)v, l, 0); }

static void test_ring(void)
{
	long rx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	static const struct {
		const char *name;
		struct tpacket_req req;
		long want;
	} geo[] = {
		{"ring.frames-mismatch", {4096, 4, 2048, 7}, -EINVAL},
		{"ring.frame-unaligned", {4096, 4, 2040, 8}, -EINVAL},
		{"ring.frame-below-header", {4096, 4, 48, 340}, -EINVAL},
		{"ring.block-not-pages", {1000, 4, 496, 8}, -EINVAL},
		{"ring.frame-bigger-than-block", {4096, 4, 8192, 0}, -EINVAL},
		{"ring.remove-without", {0, 0, 0, 0}, 0},
		{"ring.remove-frames", {0, 0, 0, 8}, -EINVAL},
		// More than the machine's memory, in one block or in pages.
		{"ring.block-beyond-memory", {1u << 30, 1, 1u << 30, 1}, -ENOMEM},
		{"ring.blocks-beyond-memory", {4096, 65536, 4096, 65536}, -ENOMEM},
		{"ring.block-size-negative", {0x80000000u, 1, 4096, 0x80000}, -EINVAL},
		{"ring.ok", {8192, 2, 2048, 8}, 0},
		{"ring.again-busy", {8192, 2, 2048, 8}, -EBUSY},
	};
	for (unsigned i = 0; i < sizeof(geo) / sizeof(geo[0]); i++)
		vt_expect_ret(geo[i].name, popt(rx, PACKET_RX_RING, &geo[i].req, sizeof(geo[i].req)), geo[i].want);
	// A reserve so large that header plus reserve would wrap is refused.
	long rx2 = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	unsigned huge = 0xfffffff0u;
	vt_expect_ret("ring.reserve-set", popt(rx2, PACKET_RESERVE, &huge, 4), 0);
	struct tpacket_req wrap = {4096, 1, 64, 64};
	vt_expect_ret("ring.reserve-wraps", popt(rx2, PACKET_RX_RING, &wrap, sizeof(wrap)), -EINVAL);
	s_close(rx2);
	int v1 = TPACKET_V2;
	vt_expect_ret("ring.version-busy", popt(rx, PACKET_VERSION, &v1, 4), -EBUSY);
	int hl = TPACKET_V2, hll = 4;
	VT_CHECK("ring.hdrlen", vt_syscall6(__NR_getsockopt, rx, SOL_PACKET, PACKET_HDRLEN, (long)&hl, (long)&hll, 0) == 0 && hl == 28);
	vt_expect_ret("ring.mmap-size", vt_syscall6(__NR_mmap, 0, 4096, 3, 1, rx, 0), -EINVAL);
	long base = vt_syscall6(__NR_mmap, 0, 16384, 3, 1, rx, 0);
	vt_result("ring.mmap", base > 0, "returned %ld", base);
	if (base <= 0)
		return;
	unsigned char *ring = (unsigned char *)base;
	for (int i = 0; i < 3; i++)
		send_frame(tx);
	struct tpacket_hdr *h = (struct tpacket_hdr *)ring;
	struct sockaddr_ll *sll = (struct sockaddr_ll *)(ring + 32);
	int same_bytes = 1;
	for (int i = 0; i < 46; i++)
		same_bytes &= ring[80 + i] == frame[14 + i];
	VT_CHECK("ring.slot0", h->tp_status == TP_STATUS_USER && h->tp_len == 46 && h->tp_snaplen == 46 &&
				       h->tp_mac == 80 && h->tp_net == 80 && h->tp_sec > 1000000000u && h->tp_usec < 1000000u &&
				       same_bytes);
	VT_CHECK("ring.slot0-addr", sll->sll_family == AF_PACKET && sll->sll_ifindex == 1 &&
					    sll->sll_protocol == be16(0x88b5) && sll->sll_hatype == ARPHRD_LOOPBACK);
	VT_CHECK("ring.slot2", ((struct tpacket_hdr *)(ring + 2 * 2048))->tp_status == TP_STATUS_USER &&
				       ((struct tpacket_hdr *)(ring + 3 * 2048))->tp_status == TP_STATUS_KERNEL);
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)rx, 1, 0};
	VT_CHECK("ring.poll", vt_syscall3(__NR_poll, &pfd, 1, 0) == 1 && (pfd.revents & 1));
	// Five more fill the ring; the sixth is dropped.
	for (int i = 0; i < 6; i++)
		send_frame(tx);
	int all_user = 1;
	for (int i = 0; i < 8; i++)
		all_user &= ((struct tpacket_hdr *)(ring + i * 2048))->tp_status == TP_STATUS_USER;
	VT_CHECK("ring.full", all_user);
	h->tp_status = TP_STATUS_KERNEL;
	send_frame(tx);
	VT_CHECK("ring.losing", h->tp_status == (TP_STATUS_USER | TP_STATUS_LOSING));
	struct tpacket_stats st = {0, 0};
	int sl = sizeof(st);
	vt_expect_ret("ring.stats", vt_syscall6(__NR_getsockopt, rx, SOL_PACKET, PACKET_STATISTICS, (long)&st, (long)&sl, 0), 0);
	VT_CHECK("ring.stats-values", st.tp_packets == 10 && st.tp_drops == 1);
	struct tpacket_req none = {0, 0, 0, 0};
	vt_expect_ret("ring.remove-mapped", popt(rx, PACKET_RX_RING, &none, sizeof(none)), -EBUSY);
	vt_expect_ret("ring.munmap", vt_syscall2(__NR_munmap, base, 16384), 0);
	vt_expect_ret("ring.remove", popt(rx, PACKET_RX_RING, &none, sizeof(none)), 0);
	// Without the ring the socket receives as before.
	send_frame(tx);
	static unsigned char got[64];
	VT_CHECK("ring.plain-arrives", frame_waiting(rx));
	vt_expect_ret("ring.plain-again", vt_syscall6(__NR_recvfrom, rx, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0), 46);
	// Slots too small for the frame: cut in the slot, whole through recv.
	int thresh = 1;
	vt_expect_ret("ring.copy-thresh", popt(rx, PACKET_COPY_THRESH, &thresh, 4), 0);
	struct tpacket_req small = {4096, 1, 112, 36};
	vt_expect_ret("ring.small", popt(rx, PACKET_RX_RING, &small, sizeof(small)), 0);
	base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, rx, 0);
	vt_result("ring.small-mmap", base > 0, "returned %ld", base);
	if (base > 0) {
		send_frame(tx);
		h = (struct tpacket_hdr *)base;
		VT_CHECK("ring.cut", h->tp_status == (TP_STATUS_USER | TP_STATUS_COPY) && h->tp_len == 46 && h->tp_snaplen == 32);
		struct sockaddr_ll from;
		int fl = sizeof(from);
		long n = vt_syscall6(__NR_recvfrom, rx, (long)got, sizeof(got), MSG_DONTWAIT, (long)&from, (long)&fl);
		VT_CHECK("ring.copy", n == 46 && got[45] == frame[59] && from.sll_ifindex == 1 && from.sll_family == AF_PACKET);
		vt_syscall2(__NR_munmap, base, 4096);
	}

	// The second header version: a 32-bit status, the stamp in
	// nanoseconds of the receive, the tag field and its padding zero.
	long rx2v = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	int ver = TPACKET_V2;
	vt_expect_ret("ring.v2-version", popt(rx2v, PACKET_VERSION, &ver, 4), 0);
	struct tpacket_req v2req = {4096, 1, 2048, 2};
	vt_expect_ret("ring.v2", popt(rx2v, PACKET_RX_RING, &v2req, sizeof(v2req)), 0);
	base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, rx2v, 0);
	vt_result("ring.v2-mmap", base > 0, "returned %ld", base);
	if (base > 0) {
		long before[2], after[2];
		vt_syscall2(__NR_clock_gettime, 0, (long)before);
		send_frame(tx);
		VT_CHECK("ring.v2-arrives", frame_waiting(rx2v));
		vt_syscall2(__NR_clock_gettime, 0, (long)after);
		struct tpacket2_hdr *h2 = (struct tpacket2_hdr *)base;
		long long at = h2->tp_sec * 1000000000LL + h2->tp_nsec;
		VT_CHECK("ring.v2-slot", h2->tp_status == TP_STATUS_USER && h2->tp_len == 46 && h2->tp_snaplen == 46 &&
						 h2->tp_mac == 80 && h2->tp_net == 80 && h2->tp_vlan_tci == 0 && h2->tp_padding == 0 &&
						 ((struct sockaddr_ll *)((char *)base + 32))->sll_ifindex == 1 &&
						 !memcmp((char *)base + 80, frame + 14, 46));
		vt_result("ring.v2-stamp", at >= before[0] * 1000000000LL + before[1] && at <= after[0] * 1000000000LL + after[1],
			  "%u.%u not in %ld.%ld..%ld.%ld", h2->tp_sec, h2->tp_nsec, before[0], before[1], after[0], after[1]);
		vt_syscall2(__NR_munmap, base, 4096);
	}
	s_close(rx2v);

	// Memberships: a promiscuous one shows in lo's flags until dropped.
	struct packet_mreq mr = {1, PACKET_MR_PROMISC, 0, {0}};
	char buf[32];
	vt_expect_ret("member.add", popt(rx, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	vt_expect_ret("member.add-again", popt(rx, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	VT_CHECK("member.promisc", vt_read_file("/sys/class/net/lo/flags", buf, sizeof(buf)) > 0 && same(buf, "0x109\n"));
	vt_expect_ret("member.drop", popt(rx, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
	VT_CHECK("member.still", vt_read_file("/sys/class/net/lo/flags", buf, sizeof(buf)) > 0 && same(buf, "0x109\n"));
	vt_expect_ret("member.drop-last", popt(rx, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), 0);
	VT_CHECK("member.left", vt_read_file("/sys/class/net/lo/flags", buf, sizeof(buf)) > 0 && same(buf, "0x9\n"));
	vt_expect_ret("member.drop-none", popt(rx, PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr)), -EADDRNOTAVAIL);
	// Identical multicast requests share one entry, and the device's list
	// holds the address once, until the last drop.
	static const struct {
		const char *name;
		int add;
		long want;
		int users;
	} mc[] = {
		{"member.mc-add", 1, 0, 1},
		{"member.mc-add-again", 1, 0, 1},
		{"member.mc-drop", 0, 0, 1},
		{"member.mc-drop-last", 0, 0, 0},
		{"member.mc-drop-none", 0, -EADDRNOTAVAIL, 0},
	};
	struct packet_mreq group = {1, PACKET_MR_MULTICAST, 6, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}};
	for (unsigned i = 0; i < sizeof(mc) / sizeof(mc[0]); i++) {
		long r = popt(rx, mc[i].add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &group, sizeof(group));
		static char list[1024];
		long n = vt_read_file("/proc/net/dev_mcast", list, sizeof(list) - 1);
		list[n > 0 ? n : 0] = 0;
		int users = 0;
		for (char *l = list; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : NULL) {
			int index, u, g;
			char name[16], addr[40];
			if (sscanf(l, "%d %15s %d %d %39s", &index, name, &u, &g, addr) == 5 && index == 1 && !strcmp(addr, "01005e0000fb"))
				users = u;
		}
		vt_result(mc[i].name, r == mc[i].want && users == mc[i].users, "returned %ld users %d", r, users);
	}
	// The list's text: index, name and both counts in fixed columns, then the address.
	vt_expect_ret("member.mc-text-add", popt(rx, PACKET_ADD_MEMBERSHIP, &group, sizeof(group)), 0);
	{
		static char list[1024];
		long n = vt_read_file("/proc/net/dev_mcast", list, sizeof(list) - 1);
		list[n > 0 ? n : 0] = 0;
		const char *line = "1    lo              1     0     01005e0000fb\n";
		char *at = strstr(list, line);
		VT_CHECK("member.mc-text", at && (at == list || at[-1] == '\n'));
	}
	vt_expect_ret("member.mc-text-drop", popt(rx, PACKET_DROP_MEMBERSHIP, &group, sizeof(group)), 0);
	struct packet_mreq bad = {1, PACKET_MR_MULTICAST, 15, {0}};
	vt_expect_ret("member.alen-15", popt(rx, PACKET_ADD_MEMBERSHIP, &bad, sizeof(bad)), -EINVAL);
	bad.mr_alen = 6;
	bad.mr_ifindex = 999;
	vt_expect_ret("member.nodev", popt(rx, PACKET_ADD_MEMBERSHIP, &bad, sizeof(bad)), -ENODEV);
	vt_expect_ret("member.short", popt(rx, PACKET_ADD_MEMBERSHIP, &bad, 12), -EINVAL);
	// A membership left at close is dropped with the socket.
	vt_expect_ret("member.add-close", popt(rx, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	s_close(rx);
	VT_CHECK("member.closed", vt_read_file("/sys/class/net/lo/flags", buf, sizeof(buf)) > 0 && same(buf, "0x9\n"));
	s_close(tx);
}

static long gopt(long fd, int level, int opt, void *v, int *l) { return vt_syscall6(__NR_getsockopt, fd, level, opt, (long)v, (long)l, 0); }

// Option requests of level SOL_PACKET: what each refuses, what it stores
// and what reading gives back; the queue ioctls.
static void test_options(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	vt_expect_ret("opt.stream", vt_syscall3(__NR_socket, AF_PACKET, SOCK_STREAM, 0), -ESOCKTNOSUPPORT);
	static const struct {
		const char *name;
		int level, opt, value, len;
		long want;
	} set[] = {
		{"opt.set-level", 0, PACKET_AUXDATA, 1, 4, -ENOPROTOOPT},
		{"opt.set-unknown", SOL_PACKET, 99, 1, 4, -ENOPROTOOPT},
		{"opt.set-statistics", SOL_PACKET, PACKET_STATISTICS, 1, 4, -ENOPROTOOPT},
		{"opt.set-hdrlen", SOL_PACKET, PACKET_HDRLEN, 1, 4, -ENOPROTOOPT},
		{"opt.version-2", SOL_PACKET, PACKET_VERSION, 2, 4, -EINVAL},
		{"opt.version-short", SOL_PACKET, PACKET_VERSION, 1, 2, -EINVAL},
		{"opt.reserve-short", SOL_PACKET, PACKET_RESERVE, 1, 2, -EINVAL},
		{"opt.thresh-long", SOL_PACKET, PACKET_COPY_THRESH, 1, 8, -EINVAL},
		{"opt.auxdata-short", SOL_PACKET, PACKET_AUXDATA, 1, 2, -EINVAL},
		{"opt.origdev", SOL_PACKET, PACKET_ORIGDEV, 2, 8, 0},
		{"opt.loss", SOL_PACKET, PACKET_LOSS, 5, 4, 0},
		{"opt.reserve", SOL_PACKET, PACKET_RESERVE, 64, 4, 0},
	};
	for (unsigned i = 0; i < sizeof(set) / sizeof(set[0]); i++) {
		int v[2] = {set[i].value, 0};
		vt_expect_ret(set[i].name, vt_syscall6(__NR_setsockopt, fd, set[i].level, set[i].opt, (long)v, set[i].len, 0),
			      set[i].want);
	}
	// Reading: an int, cut to the length asked for; the header length of
	// the version given in the buffer.
	static const struct {
		const char *name;
		int opt, in, len;
		long want;
		int out, outlen;
	} get[] = {
		{"opt.get-origdev", PACKET_ORIGDEV, 0, 8, 0, 1, 4},
		{"opt.get-loss", PACKET_LOSS, 0, 4, 0, 1, 4},
		{"opt.get-reserve", PACKET_RESERVE, 0, 4, 0, 64, 4},
		{"opt.get-version", PACKET_VERSION, 0x5a5a, 4, 0, TPACKET_V1, 4},
		{"opt.hdrlen-v1", PACKET_HDRLEN, TPACKET_V1, 4, 0, 32, 4},
		{"opt.hdrlen-v2", PACKET_HDRLEN, TPACKET_V2, 8, 0, 28, 4},
		{"opt.hdrlen-other", PACKET_HDRLEN, 2, 4, -EINVAL, 2, 4},
		{"opt.hdrlen-one-byte", PACKET_HDRLEN, 0x7f7f7f00 | TPACKET_V2, 1, 0, 0x7f7f7f00 | 28, 1},
		{"opt.get-membership", PACKET_ADD_MEMBERSHIP, 0, 4, -ENOPROTOOPT, 0, 4},
		{"opt.get-negative", PACKET_AUXDATA, 0, -1, -EINVAL, 0, -1},
	};
	for (unsigned i = 0; i < sizeof(get) / sizeof(get[0]); i++) {
		int v[2] = {get[i].in, 0}, len = get[i].len;
		long r = gopt(fd, SOL_PACKET, get[i].opt, v, &len);
		vt_result(get[i].name, r == get[i].want && v[0] == get[i].out && len == get[i].outlen,
			  "returned %ld value %d length %d", r, v[0], len);
	}
	// The ring's parameters are fixed while a ring exists.
	struct tpacket_req req = {4096, 1, 2048, 2};
	vt_expect_ret("opt.ring", popt(fd, PACKET_RX_RING, &req, sizeof(req)), 0);
	vt_expect_ret("opt.ring-mmap-offset", vt_syscall6(__NR_mmap, 0, 4096, 3, 1, fd, 4096), -EINVAL);
	int one = 1;
	vt_expect_ret("opt.reserve-busy", popt(fd, PACKET_RESERVE, &one, 4), -EBUSY);
	vt_expect_ret("opt.loss-busy", popt(fd, PACKET_LOSS, &one, 4), -EBUSY);
	s_close(fd);

	// The queued-length ioctl: the first frame's, 0 with none.
	long rx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	static unsigned char got[64];
	vt_expect_ret("opt.recv-flags", vt_syscall6(__NR_recvfrom, rx, (long)got, sizeof(got), MSG_DONTWAIT | 1 /* out of band */, 0, 0),
		      -EINVAL);
	struct sockaddr_ll inet = {2 /* AF_INET */, be16(0x88b5), 1, 0, 0, 0, {0}};
	vt_expect_ret("opt.bind-family", vt_syscall3(__NR_bind, rx, &inet, sizeof(inet)), -EINVAL);
	// The MTU bounds a datagram send's data, a raw one's beyond the
	// link header (of another protocol: rx gets none of these).
	static unsigned char big[16436 + 14 + 1];
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b7), 1, 0, 0, 6, {0}};
	static const struct {
		const char *name;
		int raw;
		long len, want;
	} mtu[] = {
		{"opt.dgram-mtu", 0, 16436, 16436},
		{"opt.dgram-over-mtu", 0, 16437, -EMSGSIZE},
		{"opt.raw-mtu", 1, 16450, 16450},
		{"opt.raw-over-mtu", 1, 16451, -EMSGSIZE},
	};
	long dtx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, 0);
	for (unsigned i = 0; i < sizeof(mtu) / sizeof(mtu[0]); i++)
		vt_expect_ret(mtu[i].name, vt_syscall6(__NR_sendto, mtu[i].raw ? tx : dtx, (long)big, mtu[i].len, 0, (long)&to, sizeof(to)),
			      mtu[i].want);
	s_close(dtx);
	int inq = -1;
	VT_CHECK("opt.inq-empty", vt_syscall3(__NR_ioctl, rx, 0x541B, &inq) == 0 && inq == 0);
	send_frame(tx);
	send_frame(tx);
	VT_CHECK("opt.inq-arrives", frame_waiting(rx));
	VT_CHECK("opt.inq", vt_syscall3(__NR_ioctl, rx, 0x541B, &inq) == 0 && inq == 46);
	s_close(rx);
	s_close(tx);
}

// One transmit slot: a length and the frame at the data offset (32).
static void tx_slot(unsigned char *ring, int i, unsigned len, const unsigned char *data, unsigned n)
{
	struct tpacket_hdr *h = (struct tpacket_hdr *)(ring + i * 2048);
	for (unsigned k = 0; k < n; k++)
		ring[i * 2048 + 32 + k] = data[k];
	h->tp_len = len;
	h->tp_status = TP_STATUS_SEND_REQUEST;
}

static unsigned long tx_status(const unsigned char *ring, int i) { return ((const struct tpacket_hdr *)(ring + i * 2048))->tp_status; }

static long tx_kick(long fd, int flags)
{
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 6, {0}};
	return vt_syscall6(__NR_sendto, fd, 0, 0, flags, (long)&to, sizeof(to));
}

// How many frames rx holds, each checked against frame's payload.
static int drain_same(long rx)
{
	static unsigned char got[64];
	int n = 0;
	long r;
	while ((r = vt_syscall6(__NR_recvfrom, rx, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0)) > 0) {
		int ok = r == 46;
		for (int i = 0; ok && i < 46; i++)
			ok = got[i] == frame[14 + i];
		n += ok ? 1 : 1000;
	}
	return n;
}

// Ring transmission: slots the process marks are sent as they stand
// (raw: link header included; datagram: the header built for them) and
// seen by a second packet socket; bad slots stop the call or, with the
// loss flag, are skipped.
static void test_tx_ring(void)
{
	long rx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct tpacket_req req = {4096, 2, 2048, 4};
	vt_expect_ret("txring.set", popt(tx, PACKET_TX_RING, &req, sizeof(req)), 0);
	vt_expect_ret("txring.again-busy", popt(tx, PACKET_TX_RING, &req, sizeof(req)), -EBUSY);
	int one = 1;
	vt_expect_ret("txring.loss-busy", popt(tx, PACKET_LOSS, &one, 4), -EBUSY);
	long base = vt_syscall6(__NR_mmap, 0, 8192, 3, 1, tx, 0);
	vt_result("txring.mmap", base > 0, "returned %ld", base);
	if (base <= 0)
		return;
	unsigned char *ring = (unsigned char *)base;
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)tx, 4, 0};
	VT_CHECK("txring.poll-writable", vt_syscall3(__NR_poll, &pfd, 1, 0) == 1 && (pfd.revents & 4));
	vt_expect_ret("txring.nothing", tx_kick(tx, MSG_DONTWAIT), 0);
	tx_slot(ring, 0, 60, frame, 60);
	tx_slot(ring, 1, 60, frame, 60);
	vt_expect_ret("txring.send-two", tx_kick(tx, 0), 120);
	VT_CHECK("txring.slots-back", tx_status(ring, 0) == TP_STATUS_AVAILABLE && tx_status(ring, 1) == TP_STATUS_AVAILABLE);
	vt_expect_ret("txring.received", drain_same(rx), 2);
	// The head is at slot 2 now: an overlong slot stops the call there.
	tx_slot(ring, 2, 3000, frame, 60);
	tx_slot(ring, 3, 60, frame, 60);
	vt_expect_ret("txring.too-long", tx_kick(tx, 0), -EMSGSIZE);
	VT_CHECK("txring.wrong-format", tx_status(ring, 2) == TP_STATUS_WRONG_FORMAT && tx_status(ring, 3) == TP_STATUS_SEND_REQUEST);
	tx_slot(ring, 2, 10, frame, 10);
	vt_expect_ret("txring.too-short", tx_kick(tx, 0), -EINVAL);
	tx_slot(ring, 2, 60, frame, 60);
	vt_expect_ret("txring.resend", tx_kick(tx, 0), 120);
	vt_expect_ret("txring.received-again", drain_same(rx), 2);
	// The destination is checked as for a plain send.
	tx_slot(ring, 0, 60, frame, 60);
	struct sockaddr_ll nowhere = {AF_PACKET, be16(0x88b5), 999, 0, 0, 0, {0}};
	vt_expect_ret("txring.short-address", vt_syscall6(__NR_sendto, tx, 0, 0, 0, (long)&nowhere, 12), -EINVAL);
	vt_expect_ret("txring.no-device", vt_syscall6(__NR_sendto, tx, 0, 0, 0, (long)&nowhere, sizeof(nowhere)), -ENXIO);
	VT_CHECK("txring.kept", tx_status(ring, 0) == TP_STATUS_SEND_REQUEST);
	vt_expect_ret("txring.sent-after", tx_kick(tx, 0), 60);
	vt_expect_ret("txring.received-after", drain_same(rx), 1);
	struct tpacket_req none = {0, 0, 0, 0};
	vt_expect_ret("txring.remove-mapped", popt(tx, PACKET_TX_RING, &none, sizeof(none)), -EBUSY);
	vt_expect_ret("txring.munmap", vt_syscall2(__NR_munmap, base, 8192), 0);
	vt_expect_ret("txring.remove", popt(tx, PACKET_TX_RING, &none, sizeof(none)), 0);
	vt_expect_ret("txring.plain-send", send_frame(tx), 60);
	vt_expect_ret("txring.plain-received", drain_same(rx), 1);
	s_close(tx);

	// A datagram socket with the loss flag: the bad slot is skipped, the
	// payload after it gets its link header from the device.
	tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	vt_expect_ret("txring.loss", popt(tx, PACKET_LOSS, &one, 4), 0);
	struct tpacket_req small = {4096, 1, 2048, 2};
	vt_expect_ret("txring.dgram-set", popt(tx, PACKET_TX_RING, &small, sizeof(small)), 0);
	base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, tx, 0);
	vt_result("txring.dgram-mmap", base > 0, "returned %ld", base);
	if (base > 0) {
		ring = (unsigned char *)base;
		tx_slot(ring, 0, 3000, frame + 14, 46);
		tx_slot(ring, 1, 46, frame + 14, 46);
		vt_expect_ret("txring.dgram-send", tx_kick(tx, 0), 46);
		VT_CHECK("txring.skipped", tx_status(ring, 0) == TP_STATUS_AVAILABLE && tx_status(ring, 1) == TP_STATUS_AVAILABLE);
		vt_expect_ret("txring.dgram-received", drain_same(rx), 1);
		vt_syscall2(__NR_munmap, base, 4096);
	}
	s_close(tx);

	// The second header version: a 32-bit status and the length at 4.
	tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int v2 = TPACKET_V2;
	vt_expect_ret("txring.v2-version", popt(tx, PACKET_VERSION, &v2, 4), 0);
	vt_expect_ret("txring.v2-set", popt(tx, PACKET_TX_RING, &small, sizeof(small)), 0);
	base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, tx, 0);
	vt_result("txring.v2-mmap", base > 0, "returned %ld", base);
	if (base > 0) {
		ring = (unsigned char *)base;
		struct tpacket2_hdr *h2 = (struct tpacket2_hdr *)ring;
		for (int k = 0; k < 60; k++)
			ring[32 + k] = frame[k];
		h2->tp_len = 60;
		h2->tp_status = TP_STATUS_SEND_REQUEST;
		// The word after the status is the length, not more status.
		vt_expect_ret("txring.v2-send", tx_kick(tx, 0), 60);
		VT_CHECK("txring.v2-back", h2->tp_status == TP_STATUS_AVAILABLE && h2->tp_len == 60);
		vt_expect_ret("txring.v2-received", drain_same(rx), 1);
		vt_syscall2(__NR_munmap, base, 4096);
	}
	s_close(tx);

	// Both rings in one mapping, the receive ring first: a frame sent from
	// the second page comes back into the first, where a raw slot keeps
	// the link header just before the network header.
	long both = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, be16(0x88b5));
	vt_expect_ret("both.rx", popt(both, PACKET_RX_RING, &small, sizeof(small)), 0);
	vt_expect_ret("both.tx", popt(both, PACKET_TX_RING, &small, sizeof(small)), 0);
	vt_expect_ret("both.mmap-one-ring", vt_syscall6(__NR_mmap, 0, 4096, 3, 1, both, 0), -EINVAL);
	base = vt_syscall6(__NR_mmap, 0, 8192, 3, 1, both, 0);
	vt_result("both.mmap", base > 0, "returned %ld", base);
	if (base > 0) {
		tx_slot((unsigned char *)base + 4096, 0, 60, frame, 60);
		vt_expect_ret("both.send", tx_kick(both, 0), 60);
		VT_CHECK("both.arrives", frame_waiting(both));
		struct tpacket_hdr *h = (struct tpacket_hdr *)base;
		VT_CHECK("both.slot", h->tp_status == TP_STATUS_USER && h->tp_len == 60 && h->tp_snaplen == 60 &&
					      h->tp_mac == 66 && h->tp_net == 80 && !memcmp((char *)base + 66, frame, 60));
		vt_syscall2(__NR_munmap, base, 8192);
	}
	s_close(both);
	(void)drain_same(rx);
	s_close(rx);
}

// A child hammers one option of a socket while the parent sets up or
// removes its rings: each call must see the ring wholly there or wholly
// absent.
static volatile int *race_stop;

static long race_child(long fd, int what)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid)
		return pid;
	int bad = 0;
	while (!*race_stop) {
		if (what == 0) {
			// A reserve too large for the parent's slots, then none.
			unsigned big = 4000, none = 0;
			if (popt(fd, PACKET_RESERVE, &big, 4) == -EBUSY || popt(fd, PACKET_RESERVE, &none, 4) == -EBUSY)
				break;
		} else {
			struct sockaddr_ll to = {AF_PACKET, be16(0x88b6), 1, 0, 0, 6, {0}};
			long r = vt_syscall6(__NR_sendto, fd, 0, 0, MSG_DONTWAIT, (long)&to, sizeof(to));
			bad |= r != 0 && r != -EBUSY && r != -EAGAIN;
		}
	}
	vt_syscall1(__NR_exit, bad);
	return 0;
}

static void test_ring_races(void)
{
	race_stop = (volatile int *)vt_syscall6(__NR_mmap, 0, 4096, 3, 0x21 /* shared, anonymous */, -1, 0);
	if ((long)race_stop < 0)
		return;
	struct tpacket_req req = {4096, 1, 2048, 2}, none = {0, 0, 0, 0};
	// The ring's check of the reserve and its swap are one step for a
	// reserve change: a ring never exists with a reserve its slots lack
	// room for.
	int stale = 0, created = 0;
	for (int round = 0; round < 16; round++) {
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
		*race_stop = 0;
		long pid = race_child(fd, 0);
		long r = -EINVAL;
		for (int tries = 0; tries < 1000 && r == -EINVAL; tries++)
			r = popt(fd, PACKET_RX_RING, &req, sizeof(req));
		*race_stop = 1;
		vt_syscall4(__NR_wait4, pid, 0, 0, 0);
		unsigned reserve = 1;
		int rl = 4;
		(void)gopt(fd, SOL_PACKET, PACKET_RESERVE, &reserve, &rl);
		created += r == 0;
		stale += r == 0 && reserve != 0;
		s_close(fd);
	}
	vt_result("race.reserve-under-ring", created > 0 && stale == 0, "%d rings, %d with the reserve changed under them", created, stale);

	// Two requests at once for one socket's receive ring, of different
	// shapes: one ring is made, the other request is refused.
	int both = 0, neither = 0;
	struct tpacket_req wide = {8192, 1, 2048, 4}, tall = {4096, 4, 4096, 4};
	for (int round = 0; round < 16; round++) {
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
		race_stop[0] = 0;
		race_stop[1] = 1;
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			while (!race_stop[0])
				;
			race_stop[1] = (int)popt(fd, PACKET_RX_RING, &wide, sizeof(wide));
			vt_syscall1(__NR_exit, 0);
		}
		race_stop[0] = 1;
		long r = popt(fd, PACKET_RX_RING, &tall, sizeof(tall));
		vt_syscall4(__NR_wait4, pid, 0, 0, 0);
		both += r == 0 && race_stop[1] == 0;
		neither += r != 0 && race_stop[1] != 0;
		s_close(fd);
	}
	vt_result("race.one-ring", both == 0 && neither == 0, "%d rounds made both rings, %d neither", both, neither);

	// Two flags set at once from two processes: neither store undoes the
	// other.
	{
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
		*race_stop = 0;
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			for (int i = 0; !*race_stop; i++) {
				int v = i & 1;
				popt(fd, PACKET_AUXDATA, &v, 4);
			}
			vt_syscall1(__NR_exit, 0);
		}
		int lost = 0;
		for (int i = 0; i < 20000 && !lost; i++) {
			int v = i & 1, got = -1, len = 4;
			popt(fd, PACKET_ORIGDEV, &v, 4);
			gopt(fd, SOL_PACKET, PACKET_ORIGDEV, &got, &len);
			lost = got != v;
		}
		*race_stop = 1;
		vt_syscall4(__NR_wait4, pid, 0, 0, 0);
		VT_CHECK("race.flags", !lost);
		s_close(fd);
	}

	// A send that saw the transmit ring just before it was removed fails
	// with EBUSY, not through the freed ring.
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	*race_stop = 0;
	long pid = race_child(fd, 1);
	int failed = 0;
	for (int round = 0; round < 64; round++) {
		failed |= popt(fd, PACKET_TX_RING, &req, sizeof(req)) != 0;
		failed |= popt(fd, PACKET_TX_RING, &none, sizeof(none)) != 0;
	}
	*race_stop = 1;
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("race.send-while-removed", !failed && status == 0, "ring changes %s, sender status %#x", failed ? "failed" : "ok", status);
	s_close(fd);
	vt_syscall2(__NR_munmap, (long)race_stop, 4096);
}

static void test_netns(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("netns.unshare", vt_syscall1(__NR_unshare, 0x40000000), 0);
		(void)vt_syscall2(__NR_mkdir, "/sys2", 0755);
		vt_expect_ret("netns.mount", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys2", (long)"sysfs", 0, 0, 0), 0);
		char buf[32];
		// The new namespace's lo (its own index), quiet counters, no alias.
		long r = vt_read_file("/sys2/class/net/lo/ifindex", buf, sizeof(buf));
		vt_result("netns.lo", r > 0 && number(buf) > 1, "read %ld '%s'", r, buf);
		VT_CHECK("netns.quiet", stat_of("/sys2", "tx_packets") == 0);
		vt_expect_ret("netns.no-alias", vt_read_file("/sys2/class/net/lo/ifalias", buf, sizeof(buf)), 0);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("netns.own-sysfs", status == 0);
	VT_CHECK("netns.parent-counters", stat_of("/sys", "tx_packets") > 0);
}

static unsigned char *put_attr(unsigned char *p, unsigned short type, const void *data, unsigned short len)
{
	unsigned short alen = (unsigned short)(4 + len);
	memcpy(p, &alen, 2);
	memcpy(p + 2, &type, 2);
	memcpy(p + 4, data, len);
	return p + ((alen + 3) & ~3);
}

// One link request over rtnetlink: its acknowledged error.
static long rtnl_link(int index, unsigned short flags, const unsigned char *attrs, unsigned long alen)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
		unsigned char attrs[256];
	} r;
	memset(&r, 0, sizeof(r));
	r.h.nlmsg_type = RTM_NEWLINK;
	r.h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
	r.ifi.ifi_index = index;
	memcpy(r.attrs, attrs, alen);
	r.h.nlmsg_len = (unsigned)(sizeof(r.h) + sizeof(r.ifi) + alen);
	return vt_rtnl_ack(&r, r.h.nlmsg_len);
}

// Moves the device into the network namespace of process pid.
static long move_link_to(int index, long pid)
{
	unsigned char attrs[16];
	unsigned pid32 = (unsigned)pid;
	unsigned char *p = put_attr(attrs, IFLA_NET_NS_PID, &pid32, 4);
	return rtnl_link(index, 0, attrs, (unsigned long)(p - attrs));
}

static long add_veth(const char *name, const char *peer)
{
	unsigned char attrs[256];
	unsigned char *p = put_attr(attrs, IFLA_IFNAME, name, (unsigned short)(strlen(name) + 1));
	unsigned char peerbuf[64] = {0}; // an ifinfomsg, then the name
	unsigned char *q = put_attr(peerbuf + sizeof(struct ifinfomsg), IFLA_IFNAME, peer, (unsigned short)(strlen(peer) + 1));
	unsigned char databuf[96], infobuf[160];
	unsigned char *d = put_attr(databuf, VETH_INFO_PEER, peerbuf, (unsigned short)(q - peerbuf));
	unsigned char *i = put_attr(infobuf, IFLA_INFO_KIND, "veth", 4);
	i = put_attr(i, IFLA_INFO_DATA, databuf, (unsigned short)(d - databuf));
	p = put_attr(p, IFLA_LINKINFO, infobuf, (unsigned short)(i - infobuf));
	return rtnl_link(0, NLM_F_CREATE | NLM_F_EXCL, attrs, (unsigned long)(p - attrs));
}

static unsigned long dev_flags(const char *root, const char *dev)
{
	char path[64], buf[32];
	snprintf(path, sizeof(path), "%s/class/net/%s/flags", root, dev);
	long n = vt_read_file(path, buf, sizeof(buf) - 1);
	if (n <= 0)
		return ~0UL;
	buf[n] = 0;
	unsigned long v = 0;
	for (const char *c = buf + 2; *c && *c != '\n'; c++)
		v = v * 16 + (unsigned long)(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
	return v;
}

// A device leaving the namespace takes no membership with it, also one of
// a socket bound elsewhere: moved away, the device is not left promiscuous.
static void test_membership_leaves_with_device(void)
{
	vt_expect_ret("leave.veth", add_veth("pkm0", "pkm1"), 0);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int index = vt_ifindex_of(fd, "pkm0");
	struct packet_mreq mr = {index, PACKET_MR_PROMISC, 0, {0}};
	vt_expect_ret("leave.promisc", popt(fd, PACKET_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
	VT_CHECK("leave.promisc-applied", (dev_flags("/sys", "pkm0") & 0x100) != 0);
	int ready[2], go[2];
	vt_syscall1(__NR_pipe, (long)ready);
	vt_syscall1(__NR_pipe, (long)go);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c = 0;
		long ok = vt_syscall1(__NR_unshare, 0x40000000) == 0;
		vt_syscall3(__NR_write, ready[1], (long)&c, 1);
		vt_syscall3(__NR_read, go[0], (long)&c, 1);
		(void)vt_syscall2(__NR_mkdir, "/sys3", 0755);
		ok &= vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys3", (long)"sysfs", 0, 0, 0) == 0;
		unsigned long flags = dev_flags("/sys3", "pkm0");
		vt_syscall1(__NR_exit, !ok ? 2 : flags == ~0UL ? 3 : (flags & 0x100) ? 4 : 0);
	}
	char c = 0;
	vt_syscall3(__NR_read, ready[0], (long)&c, 1);
	vt_expect_ret("leave.move", move_link_to(index, pid), 0);
	vt_syscall3(__NR_write, go[1], (long)&c, 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("leave.not-promisc-after-move", status == 0, "child status %x", status);
	// The entry stays listed and goes at close, with no device to touch.
	s_close(fd);
	for (int i = 0; i < 2; i++) {
		s_close(ready[i]);
		s_close(go[i]);
	}
}

// One broadcast frame of protocol 0x88b5 out of the named veth end.
static long veth_send(long fd, const char *dev)
{
	static unsigned char f[60];
	vt_fill_frame(f, 0x88b5);
	struct sockaddr_ll to = vt_ll_to(0x88b5, vt_ifindex_of(fd, dev));
	return vt_syscall6(__NR_sendto, fd, (long)f, sizeof(f), 0, (long)&to, sizeof(to));
}

// Sends out of dev until rx has a frame: a device just up drops what it is
// given until its carrier has been seen, which happens later, elsewhere.
static int veth_delivers(long fd, const char *dev, long rx)
{
	for (int i = 0; i < 40; i++) {
		if (veth_send(fd, dev) != 60)
			return 0;
		struct {
			int fd;
			short events, revents;
		} pfd = {(int)rx, 1, 0};
		if (vt_syscall3(__NR_poll, &pfd, 1, 250) == 1)
			return 1;
	}
	return 0;
}

static long recv_now(long fd)
{
	static unsigned char got[128];
	return vt_syscall6(__NR_recvfrom, fd, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0);
}

// A socket bound to a device that is down reports it once and receives
// from the moment the device comes up. A device that leaves the namespace
// and comes back (same index) is bound no more, and no longer holds the
// memberships it had: none is taken off it a second time, by a drop or at
// close, and asking again puts it back on.
static void test_device_leaves_and_returns(void)
{
	vt_expect_ret("return.veth", add_veth("pkr0", "pkr1"), 0);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	int index = vt_ifindex_of(fd, "pkr0");
	long bound = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, 0);
	struct sockaddr_ll at = vt_ll_to(0x88b5, index);
	vt_expect_ret("return.bind-down", vt_syscall3(__NR_bind, bound, &at, sizeof(at)), 0);
	vt_expect_ret("return.bind-down-error", recv_now(bound), -ENETDOWN);
	vt_expect_ret("return.bind-down-once", recv_now(bound), -EAGAIN);
	(void)link_flags("pkr1", 1);
	vt_expect_ret("return.up", link_flags("pkr0", 1), 0);
	VT_CHECK("return.up-arrives", veth_delivers(fd, "pkr1", bound));
	vt_expect_ret("return.up-received", recv_now(bound), 46);

	struct packet_mreq promisc = {index, PACKET_MR_PROMISC, 0, {0}}, allmulti = {index, PACKET_MR_ALLMULTI, 0, {0}};
	vt_expect_ret("return.promisc", popt(fd, PACKET_ADD_MEMBERSHIP, &promisc, sizeof(promisc)), 0);
	vt_expect_ret("return.allmulti", popt(fd, PACKET_ADD_MEMBERSHIP, &allmulti, sizeof(allmulti)), 0);
	long parent = vt_syscall0(__NR_getpid);
	int ready[2], go[2];
	vt_syscall1(__NR_pipe, (long)ready);
	vt_syscall1(__NR_pipe, (long)go);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char c = 0;
		long ok = vt_syscall1(__NR_unshare, 0x40000000) == 0;
		vt_syscall3(__NR_write, ready[1], (long)&c, 1);
		vt_syscall3(__NR_read, go[0], (long)&c, 1);
		ok &= move_link_to(index, parent) == 0;
		vt_syscall1(__NR_exit, !ok);
	}
	char c = 0;
	vt_syscall3(__NR_read, ready[0], (long)&c, 1);
	vt_expect_ret("return.move-away", move_link_to(index, pid), 0);
	vt_expect_ret("return.gone-error", recv_now(bound), -ENETDOWN);
	struct sockaddr_ll own;
	int ownlen = sizeof(own);
	long r = vt_syscall3(__NR_getsockname, bound, &own, &ownlen);
	vt_result("return.gone-index", r == 0 && own.sll_ifindex == -1 && own.sll_protocol == be16(0x88b5),
		  "returned %ld index %d", r, own.sll_ifindex);
	vt_syscall3(__NR_write, go[1], (long)&c, 1);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("return.moved-back", status == 0 && vt_ifindex_of(fd, "pkr0") == index, "child status %x", status);
	VT_CHECK("return.forgotten", (dev_flags("/sys", "pkr0") & 0x300) == 0);

	// Up again, the device feeds a new socket, not the one it left.
	vt_expect_ret("return.up-again", link_flags("pkr0", 1), 0);
	long fresh = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, 0);
	vt_expect_ret("return.bind-fresh", vt_syscall3(__NR_bind, fresh, &at, sizeof(at)), 0);
	while (recv_now(bound) > 0) // what came in before it left
		;
	VT_CHECK("return.fresh-arrives", veth_delivers(fd, "pkr1", fresh));
	vt_expect_ret("return.not-revived", recv_now(bound), -EAGAIN);
	s_close(fresh);
	s_close(bound);

	static const struct {
		const char *name;
		int add;
		unsigned long promisc;
	} rows[] = {
		{"return.promisc-again", 1, 0x100},
		{"return.drop-stale", 0, 0x100},
		{"return.drop-last", 0, 0},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		r = popt(fd, rows[i].add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &promisc, sizeof(promisc));
		unsigned long flags = dev_flags("/sys", "pkr0");
		vt_result(rows[i].name, r == 0 && (flags & 0x100) == rows[i].promisc, "returned %ld flags %lx", r, flags);
	}
	s_close(fd);
	VT_CHECK("return.closed", (dev_flags("/sys", "pkr0") & 0x300) == 0);
	for (int i = 0; i < 2; i++) {
		s_close(ready[i]);
		s_close(go[i]);
	}
}

// The old whole-frame sockets: bound by device name, sending and
// receiving frames from their link header on, with the device's name and
// type in the address.
static void test_whole_frame_socket(void)
{
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_PACKET, be16(0x88b6));
	VT_CHECK("spkt.socket", fd >= 0);
	struct { unsigned short family; char data[14]; } lo = {AF_PACKET, "lo"}, none = {AF_PACKET, "nosuch0"};
	vt_expect_ret("spkt.bind", vt_syscall3(__NR_bind, fd, &lo, sizeof(lo)), 0);
	vt_expect_ret("spkt.bind-length", vt_syscall3(__NR_bind, fd, &lo, 18), -EINVAL);
	vt_expect_ret("spkt.bind-no-device", vt_syscall3(__NR_bind, fd, &none, sizeof(none)), -ENODEV);
	struct { unsigned short family; char data[14]; } name;
	int namelen = sizeof(name);
	memset(&name, 0x5a, sizeof(name));
	long r = vt_syscall3(__NR_getsockname, fd, &name, &namelen);
	VT_CHECK("spkt.getname", r == 0 && namelen == 16 && name.family == AF_PACKET && !strcmp(name.data, "lo") &&
				    name.data[13] == 0);

	static unsigned char out[60], in[128];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (unsigned char)(i < 12 ? 0 : i);
	out[12] = 0x88, out[13] = 0xb6;
	struct sockaddr_pkt to = {AF_PACKET, "lo", be16(0x88b6)};
	vt_expect_ret("spkt.send", vt_syscall6(__NR_sendto, fd, (long)out, sizeof(out), 0, (long)&to, sizeof(to)), 60);
	struct sockaddr_pkt from;
	int fromlen = sizeof(from);
	memset(&from, 0, sizeof(from));
	VT_CHECK("spkt.frame-arrives", frame_waiting(fd));
	r = vt_syscall6(__NR_recvfrom, fd, (long)in, sizeof(in), 0x40 /* MSG_DONTWAIT */, (long)&from, (long)&fromlen);
	VT_CHECK("spkt.receive-whole-frame", r == 60 && !memcmp(in, out, 60));
	VT_CHECK("spkt.receive-address", fromlen == 18 && from.spkt_family == 772 /* loopback */ &&
						 !strcmp((char *)from.spkt_device, "lo") && from.spkt_protocol == be16(0x88b6));
	vt_expect_ret("spkt.send-no-address", vt_syscall6(__NR_sendto, fd, (long)out, sizeof(out), 0, 0, 0), -ENOTCONN);
	vt_expect_ret("spkt.send-short-address", vt_syscall6(__NR_sendto, fd, (long)out, sizeof(out), 0, (long)&to, 10),
		      -EINVAL);
	struct sockaddr_pkt gone = {AF_PACKET, "nosuch0", 0};
	vt_expect_ret("spkt.send-no-device",
		      vt_syscall6(__NR_sendto, fd, (long)out, sizeof(out), 0, (long)&gone, sizeof(gone)), -ENODEV);
	s_close(fd);
}

// A device name that fills all 14 bytes of the bind address has no
// terminator there; it still names the device.
static void test_whole_frame_full_name(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("spkt.full-name.unshare", vt_syscall1(__NR_unshare, 0x40000000), 0);
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_PACKET, be16(0x88b6));
		struct ifreq_abi r = {"lo", {0}};
		memcpy(r.pad, "abcdefghijklmn", 15);
		vt_expect_ret("spkt.full-name.rename", vt_syscall3(__NR_ioctl, fd, 0x8923 /* SIOCSIFNAME */, &r), 0);
		struct { unsigned short family; char data[14]; } full = {AF_PACKET, {0}};
		memcpy(full.data, "abcdefghijklmn", 14);
		vt_expect_ret("spkt.full-name.bind", vt_syscall3(__NR_bind, fd, &full, sizeof(full)), 0);
		struct { unsigned short family; char data[14]; } name;
		int namelen = sizeof(name);
		long ret = vt_syscall3(__NR_getsockname, fd, &name, &namelen);
		VT_CHECK("spkt.full-name.getname", ret == 0 && !memcmp(name.data, "abcdefghijklmn", 14));
		// A send's name ends at its last byte: the first 13 name no device.
		static unsigned char out[60];
		struct sockaddr_pkt to = {AF_PACKET, {0}, be16(0x88b6)};
		memcpy(to.spkt_device, "abcdefghijklmn", 14);
		vt_expect_ret("spkt.full-name.send", vt_syscall6(__NR_sendto, fd, (long)out, sizeof(out), 0, (long)&to, sizeof(to)),
			      -ENODEV);
		s_close(fd);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("spkt.full-name", status == 0);
}

// Renaming: a device that is up keeps its name, even when asked for the
// same one; down, its own name changes nothing and a free one is taken.
static void test_rename_up(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int failed_before = vt_failed;
		vt_expect_ret("rename.unshare", vt_syscall1(__NR_unshare, 0x40000000), 0);
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
		static const struct {
			const char *name, *to;
			int up;
			long want;
		} rows[] = {
			{"rename.up-same-name", "lo", 1, -EBUSY},
			{"rename.up-other-name", "lo9", 1, -EBUSY},
			{"rename.down-same-name", "lo", 0, 0},
			{"rename.down-other-name", "lo9", 0, 0},
		};
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			lo_flags(rows[i].up);
			struct ifreq_abi r = {"lo", {0}};
			strcpy(r.pad, rows[i].to);
			vt_expect_ret(rows[i].name, vt_syscall3(__NR_ioctl, fd, 0x8923 /* SIOCSIFNAME */, &r), rows[i].want);
		}
		s_close(fd);
		vt_syscall1(__NR_exit, vt_failed != failed_before);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("rename", status == 0);
}


static void pause_ms(long ms)
{
	long ts[2] = {0, ms * 1000000};
	vt_syscall2(__NR_nanosleep, (long)ts, 0);
}

// A tun device, up, that keeps every frame sent to it until its file is
// read.
static long tun_holder(const char *test, const char *name)
{
	long fd = vt_syscall3(__NR_open, (long)"/dev/net/tun", 2 | 04000 /* read-write, non-blocking */, 0);
	struct tun_ifreq tr;
	memset(&tr, 0, sizeof(tr));
	memcpy(tr.ifr_name, name, strlen(name));
	tr.ifr_flags = IFF_TUN | IFF_NO_PI;
	long r = vt_syscall3(__NR_ioctl, fd, TUNSETIFF, (long)&tr);
	if (r == 0)
		r = link_flags(name, 1);
	vt_expect_ret(test, r, 0);
	return fd;
}

// A blocking ring send waiting for a device that never gives its frame
// back ends when the process is killed.
static void test_ring_send_killed(void)
{
	long holder = tun_holder("killed.tun", "pkk0");
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	struct tpacket_req req = {4096, 1, 2048, 2};
	vt_expect_ret("killed.tx-ring", popt(fd, PACKET_TX_RING, &req, sizeof(req)), 0);
	long base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, fd, 0);
	if (base <= 0) {
		vt_result("killed.tx-mmap", 0, "returned %ld", base);
		return;
	}
	tx_slot((unsigned char *)base, 0, 46, frame + 14, 46);
	vt_syscall2(__NR_munmap, base, 4096);
	long sender = vt_syscall0(__NR_fork);
	if (sender == 0) {
		struct sockaddr_ll to = vt_ll_to(0x88b5, vt_ifindex_of(fd, "pkk0"));
		vt_syscall6(__NR_sendto, fd, 0, 0, 0, (long)&to, sizeof(to));
		vt_syscall1(__NR_exit, 0);
	}
	pause_ms(200);
	vt_syscall2(__NR_kill, sender, 9);
	int status = -1, gone = 0;
	for (int i = 0; i < 30 && !gone; i++) {
		gone = vt_syscall4(__NR_wait4, sender, (long)&status, 1 /* no hang */, 0) == sender;
		if (!gone)
			pause_ms(100);
	}
	vt_result("killed.sender-dies", gone && (status & 0x7f) == 9, "gone %d status %#x", gone, status);
	static unsigned char got[128];
	vt_expect_ret("killed.frame-held", vt_syscall3(__NR_read, holder, (long)got, sizeof(got)), 46);
	if (!gone)
		vt_syscall4(__NR_wait4, sender, 0, 0, 0);
	s_close(fd);
	s_close(holder);
}

// An empty frame from the transmit ring, held by a device when its socket
// closes: the slot it gives back when the device lets go must still be
// the closed ring's, not a page someone else has been given since.
static void test_ring_empty_frame_outlives_socket(void)
{
	long holder = tun_holder("outlive.tun", "pko0");
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	struct tpacket_req req = {4096, 1, 4096, 1};
	vt_expect_ret("outlive.tx-ring", popt(fd, PACKET_TX_RING, &req, sizeof(req)), 0);
	long base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, fd, 0);
	if (base <= 0) {
		vt_result("outlive.tx-mmap", 0, "returned %ld", base);
		return;
	}
	tx_slot((unsigned char *)base, 0, 0, frame, 0);
	vt_syscall2(__NR_munmap, base, 4096);
	struct sockaddr_ll to = vt_ll_to(0x88b5, vt_ifindex_of(fd, "pko0"));
	vt_expect_ret("outlive.send", vt_syscall6(__NR_sendto, fd, 0, 0, MSG_DONTWAIT, (long)&to, sizeof(to)), 0);
	s_close(fd);
	// The pages just freed are the next ones given out: a new ring's
	// slots, each marked by the process.
	long next = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	struct tpacket_req many = {4096, 32, 4096, 32};
	vt_expect_ret("outlive.next-ring", popt(next, PACKET_TX_RING, &many, sizeof(many)), 0);
	base = vt_syscall6(__NR_mmap, 0, 32 * 4096, 3, 1, next, 0);
	if (base > 0) {
		for (int i = 0; i < 32; i++)
			((struct tpacket_hdr *)(base + i * 4096))->tp_status = TP_STATUS_WRONG_FORMAT;
		static unsigned char got[128];
		vt_expect_ret("outlive.frame-held", vt_syscall3(__NR_read, holder, (long)got, sizeof(got)), 0);
		int kept = 0;
		for (int i = 0; i < 32; i++)
			kept += ((struct tpacket_hdr *)(base + i * 4096))->tp_status == TP_STATUS_WRONG_FORMAT;
		vt_result("outlive.slots-untouched", kept == 32, "%d of 32 slots kept their mark", kept);
		vt_syscall2(__NR_munmap, base, 32 * 4096);
	}
	s_close(next);
	s_close(holder);
}

// A receive ring removed while the socket's device comes up: the request
// found the socket unhooked, waits (a ring send holds the rings), and the
// device's coming up hooks the socket meanwhile. Frames flood in, each held
// a while by a long filter, as the ring goes: none may reach for it then.
static void test_ring_removed_under_receive(void)
{
	long holder = tun_holder("underrx.tun", "pkh0");
	vt_expect_ret("underrx.veth", add_veth("pkf0", "pkf1"), 0);
	(void)link_flags("pkf1", 1);
	volatile int *stop = (volatile int *)vt_syscall6(__NR_mmap, 0, 4096, 3, 0x21 /* shared, anonymous */, -1, 0);
	static struct sock_filter slow[2048];
	for (int i = 0; i < 2047; i++)
		slow[i] = (struct sock_filter){BPF_LD | BPF_W | BPF_LEN, 0, 0, 0};
	slow[2047] = (struct sock_filter){BPF_RET | BPF_K, 0, 0, 0xffff};
	struct sock_fprog prog = {2048, slow};
	int bad = 0;
	for (int round = 0; round < 4 && (long)stop > 0; round++) {
		(void)link_flags("pkf0", 0);
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
		struct sockaddr_ll at = vt_ll_to(0x88b5, vt_ifindex_of(fd, "pkf0"));
		bad |= (vt_syscall3(__NR_bind, fd, &at, sizeof(at)) != 0) << 0;
		(void)recv_now(fd); // the device's being down, reported
		bad |= (vt_syscall6(__NR_setsockopt, fd, SOL_SOCKET, SO_ATTACH_FILTER, (long)&prog, sizeof(prog), 0) != 0) << 1;
		struct tpacket_req req = {4096, 1, 2048, 2}, none = {0, 0, 0, 0};
		bad |= (popt(fd, PACKET_RX_RING, &req, sizeof(req)) != 0) << 2;
		bad |= (popt(fd, PACKET_TX_RING, &req, sizeof(req)) != 0) << 3;
		long base = vt_syscall6(__NR_mmap, 0, 8192, 3, 1, fd, 0);
		if (base <= 0) {
			bad |= 1 << 8;
			break;
		}
		tx_slot((unsigned char *)base + 4096, 0, 46, frame + 14, 46);
		vt_syscall2(__NR_munmap, base, 8192);
		long sender = vt_syscall0(__NR_fork);
		if (sender == 0) {
			struct sockaddr_ll to = vt_ll_to(0x88b5, vt_ifindex_of(fd, "pkh0"));
			vt_syscall1(__NR_exit, vt_syscall6(__NR_sendto, fd, 0, 0, 0, (long)&to, sizeof(to)) != 46);
		}
		pause_ms(100);
		long ringer = vt_syscall0(__NR_fork);
		if (ringer == 0)
			vt_syscall1(__NR_exit, popt(fd, PACKET_RX_RING, &none, sizeof(none)) != 0);
		pause_ms(100);
		bad |= (link_flags("pkf0", 1) != 0) << 4;
		*stop = 0;
		long flooder = vt_syscall0(__NR_fork);
		if (flooder == 0) {
			long out = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
			while (!*stop)
				(void)veth_send(out, "pkf1");
			vt_syscall1(__NR_exit, 0);
		}
		pause_ms(200);
		static unsigned char got[128];
		bad |= (vt_syscall3(__NR_read, holder, (long)got, sizeof(got)) != 46) << 5;
		int st_sender = -1, st_ringer = -1;
		vt_syscall4(__NR_wait4, sender, (long)&st_sender, 0, 0);
		vt_syscall4(__NR_wait4, ringer, (long)&st_ringer, 0, 0);
		pause_ms(50);
		*stop = 1;
		vt_syscall4(__NR_wait4, flooder, 0, 0, 0);
		bad |= (st_sender != 0) << 6 | (st_ringer != 0) << 7;
		s_close(fd);
	}
	vt_result("underrx.rounds", !bad, "calls failed: %#x", bad);
	(void)link_flags("pkf0", 0);
	s_close(holder);
}

// A ring request waits with the socket's receive hook taken off while a
// ring send holds the rings (its frame held by a tun device nobody reads);
// meanwhile the device the socket is bound to goes away. The hook must not
// come back with no device, which would feed the socket every device's
// frames.
static void test_ring_rehook_after_unregister(void)
{
	long holder = tun_holder("rehook.tun", "pkq0");
	vt_expect_ret("rehook.veth", add_veth("pku0", "pku1"), 0);
	vt_expect_ret("rehook.veth-up", link_flags("pku0", 1), 0);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	int bound = vt_ifindex_of(fd, "pku0");
	struct sockaddr_ll at = vt_ll_to(0x88b5, bound);
	vt_expect_ret("rehook.bind", vt_syscall3(__NR_bind, fd, &at, sizeof(at)), 0);
	struct tpacket_req req = {4096, 1, 2048, 2};
	vt_expect_ret("rehook.tx-ring", popt(fd, PACKET_TX_RING, &req, sizeof(req)), 0);
	long base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, fd, 0);
	if (base <= 0) {
		vt_result("rehook.tx-mmap", 0, "returned %ld", base);
		return;
	}
	tx_slot((unsigned char *)base, 0, 46, frame + 14, 46);
	vt_syscall2(__NR_munmap, base, 4096);
	long sender = vt_syscall0(__NR_fork);
	if (sender == 0) {
		struct sockaddr_ll to = vt_ll_to(0x88b5, vt_ifindex_of(fd, "pkq0"));
		vt_syscall1(__NR_exit, vt_syscall6(__NR_sendto, fd, 0, 0, 0, (long)&to, sizeof(to)) != 46);
	}
	pause_ms(200);
	long ringer = vt_syscall0(__NR_fork);
	if (ringer == 0)
		vt_syscall1(__NR_exit, popt(fd, PACKET_RX_RING, &req, sizeof(req)) != 0);
	pause_ms(200);
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
	} del;
	memset(&del, 0, sizeof(del));
	del.h.nlmsg_type = RTM_DELLINK;
	del.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	del.ifi.ifi_index = bound;
	del.h.nlmsg_len = sizeof(del);
	vt_expect_ret("rehook.delete", vt_rtnl_ack(&del, del.h.nlmsg_len), 0);
	static unsigned char got[128];
	vt_expect_ret("rehook.tun-read", vt_syscall3(__NR_read, holder, (long)got, sizeof(got)), 46);
	int st_sender = -1, st_ringer = -1;
	vt_syscall4(__NR_wait4, sender, (long)&st_sender, 0, 0);
	vt_syscall4(__NR_wait4, ringer, (long)&st_ringer, 0, 0);
	vt_result("rehook.calls", st_sender == 0 && st_ringer == 0, "sender %#x ring %#x", st_sender, st_ringer);
	vt_expect_ret("rehook.gone-error", recv_now(fd), -ENETDOWN);
	base = vt_syscall6(__NR_mmap, 0, 8192, 3, 1, fd, 0);
	if (base > 0) {
		long lo = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
		send_frame(lo);
		send_frame(lo);
		s_close(lo);
		VT_CHECK("rehook.not-every-device", ((struct tpacket_hdr *)base)->tp_status == TP_STATUS_KERNEL);
		vt_syscall2(__NR_munmap, base, 8192);
	}
	struct sockaddr_ll own;
	int ownlen = sizeof(own);
	long r = vt_syscall3(__NR_getsockname, fd, &own, &ownlen);
	vt_result("rehook.name", r == 0 && own.sll_ifindex == -1 && own.sll_protocol == be16(0x88b5), "returned %ld index %d protocol %#x",
		  r, own.sll_ifindex, own.sll_protocol);
	s_close(fd);
	s_close(holder);
}

int main(void)
{
	(void)vt_syscall2(__NR_mkdir, "/proc", 0755);
	(void)vt_syscall2(__NR_mkdir, "/sys", 0755);
	vt_expect_ret("mount.proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	vt_expect_ret("mount.sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	vt_expect_ret("lo.up", lo_flags(1), 0);
	test_counters();
	test_platform_requests();
	test_device_requests();
	test_set_requests_leave_the_record();
	test_platform_discovery_group();
	test_inet_requests();
	test_attributes();
	test_timestamps();
	test_taps();
	test_sockstat();
	test_proc_net_files();
	test_ethtool();
	test_options();
	test_ring();
	test_tx_ring();
	test_ring_races();
	test_netns();
	test_membership_leaves_with_device();
	test_device_leaves_and_returns();
	test_ring_rehook_after_unregister();
	test_ring_send_killed();
	test_ring_empty_frame_outlives_socket();
	test_ring_removed_under_receive();
	test_whole_frame_socket();
	test_whole_frame_full_name();
	test_rename_up();
	vt_end();
}
