// TUN/TAP devices from user space: set-interface and its refusals, frames
// both ways through a TAP with and without information headers, TUN
// protocol detection, offloads, transmit filters, persistence with owner
// and group, checksum offsets in the virtual-network header, the throttle
// files, and the queue limits. Every number and layout comes from the
// kernel's headers.
#include "vorix/errno.h"
#include "vorix/if_packet_abi.h"
#include "vorix/if_tun.h"
#include "vorix/netlink_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"
#include "vt_rtnl.h"

#include <string.h>

#define O_RDWR 2
#define O_NONBLOCK 04000
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFINDEX 0x8933
#define SIOCSIFTXQLEN 0x8943
#define IFF_UP 0x1
#define F_SETFL 4
#define FASYNC 020000

static long tun_open(void) { return vt_syscall3(__NR_open, (long)"/dev/net/tun", O_RDWR | O_NONBLOCK, 0); }

static long set_iff(long fd, const char *name, unsigned short flags, char *out)
{
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	// A name of 16 bytes or more fills the field with no terminator.
	size_t len = strlen(name);
	memcpy(r.ifr_name, name, len < sizeof(r.ifr_name) ? len : sizeof(r.ifr_name));
	r.ifr_flags = flags;
	long err = vt_syscall3(__NR_ioctl, fd, TUNSETIFF, (long)&r);
	if (out)
		memcpy(out, r.ifr_name, 16);
	return err;
}

static long tun_make(const char *name, unsigned short flags)
{
	long fd = tun_open();
	if (fd < 0 || set_iff(fd, name, flags, 0) != 0)
		return -1;
	return fd;
}

static void s_close(long fd) { vt_syscall1(__NR_close, fd); }

static int ifindex(const char *name)
{
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	strncpy(r.ifr_name, name, 15);
	long err = vt_syscall3(__NR_ioctl, s, SIOCGIFINDEX, (long)&r);
	s_close(s);
	return err ? -1 : *(int *)r.ifr_pad;
}

static long if_up(const char *name, int up)
{
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	strncpy(r.ifr_name, name, 15);
	r.ifr_flags = up ? IFF_UP : 0;
	long err = vt_syscall3(__NR_ioctl, s, SIOCSIFFLAGS, (long)&r);
	s_close(s);
	return err;
}

static long set_txqlen(const char *name, int len)
{
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	strncpy(r.ifr_name, name, 15);
	*(int *)r.ifr_pad = len;
	long err = vt_syscall3(__NR_ioctl, s, SIOCSIFTXQLEN, (long)&r);
	s_close(s);
	return err;
}

static int exists(const char *name)
{
	char path[64], buf[16];
	strcpy(path, "/sys/class/net/");
	strcat(path, name);
	strcat(path, "/ifindex");
	return vt_read_file(path, buf, sizeof(buf)) > 0;
}

// A packet socket bound to one interface: what the system sees of it.
static long pkt_socket(const char *name)
{
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0x0300); // ETH_P_ALL, network order
	struct sockaddr_ll a = {AF_PACKET, 0x0300, ifindex(name), 0, 0, 0, {0}};
	if (vt_syscall3(__NR_bind, s, (long)&a, sizeof(a)) != 0)
		return -1;
	return s;
}

static void frame(unsigned char *f, unsigned type, int seq)
{
	for (int i = 0; i < 6; i++)
		f[i] = 0xff;
	f[6] = 0x02;
	for (int i = 7; i < 12; i++)
		f[i] = (unsigned char)i;
	f[12] = (unsigned char)(type >> 8);
	f[13] = (unsigned char)type;
	for (int i = 14; i < 60; i++)
		f[i] = (unsigned char)i;
	f[59] = (unsigned char)seq;
}

static long pkt_send(const char *name, unsigned type, int seq)
{
	unsigned char f[60];
	frame(f, type, seq);
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct sockaddr_ll to = {AF_PACKET, (unsigned short)((type >> 8) | (type << 8)), ifindex(name), 0, 0, 0, {0}};
	long r = vt_syscall6(__NR_sendto, s, (long)f, sizeof(f), 0, (long)&to, sizeof(to));
	s_close(s);
	return r;
}

struct pollfd_abi {
	int fd;
	short events, revents;
};

static int poll_of(long fd)
{
	struct pollfd_abi p = {(int)fd, 0x1 | 0x4, 0};
	long r = vt_syscall3(__NR_poll, (long)&p, 1, 0);
	return r < 0 ? (int)r : p.revents;
}

static void test_set_iff(void)
{
	long fd = tun_open();
	unsigned int features = 0;
	vt_expect_ret("features", vt_syscall3(__NR_ioctl, fd, TUNGETFEATURES, (long)&features), 0);
	VT_CHECK("features.value", features == 0x7003);
	char buf[8];
	vt_expect_ret("unattached.read", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), -EBADFD);
	vt_expect_ret("unattached.ioctl", vt_syscall3(__NR_ioctl, fd, TUNSETPERSIST, 1), -EBADFD);
	vt_expect_ret("unattached.poll", poll_of(fd), 0x8 /* POLLERR */);
	// Refusals: no type, patterns the numbering cannot fill, a bad name.
	static const struct {
		const char *name;
		unsigned short flags;
		long err;
	} bad[] = {
		{"vt-none", 0, -EINVAL},   {"vt-no-type", IFF_NO_PI, -EINVAL},
		{"a%sb", IFF_TUN, -EINVAL}, {"x%d%d", IFF_TAP, -EINVAL},
		{"x%", IFF_TUN, -EINVAL},  {"a/b", IFF_TUN, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		char name[40];
		strcpy(name, "bad-iff.");
		strcat(name, bad[i].name);
		vt_expect_ret(name, set_iff(fd, bad[i].name, bad[i].flags, 0), bad[i].err);
	}
	char got[16];
	vt_expect_ret("default-name", set_iff(fd, "", IFF_TUN, got), 0);
	VT_CHECK("default-name.tun0", !strcmp(got, "tun0"));
	vt_expect_ret("reissue", set_iff(fd, "other", IFF_TUN, 0), -EINVAL);
	struct tun_ifreq r;
	memset(&r, 0xa5, sizeof(r));
	vt_expect_ret("getiff", vt_syscall3(__NR_ioctl, fd, TUNGETIFF, (long)&r), 0);
	VT_CHECK("getiff.value", !strcmp(r.ifr_name, "tun0") && r.ifr_flags == IFF_TUN);
	// Nothing but the name and the flags: the rest of the record is zero.
	int clean = 1;
	for (unsigned i = 4; i < sizeof(r); i++)
		if (((unsigned char *)&r)[i] && (i < 16 || i > 17))
			clean = 0;
	VT_CHECK("getiff.rest-zero", clean);
	long fd2 = tun_open();
	vt_expect_ret("busy", set_iff(fd2, "tun0", IFF_TUN, 0), -EBUSY);
	vt_expect_ret("wrong-type", set_iff(fd2, "tun0", IFF_TAP, 0), -EINVAL);
	vt_expect_ret("exclusive", set_iff(fd2, "tun0", IFF_TUN | IFF_TUN_EXCL, 0), -EBUSY);
	// A name of 16 bytes or more is cut to 15.
	vt_expect_ret("long-name", set_iff(fd2, "abcdefghijklmnopqrst", IFF_TAP, got), 0);
	VT_CHECK("long-name.cut", !strcmp(got, "abcdefghijklmno") && exists("abcdefghijklmno"));
	s_close(fd2);
	VT_CHECK("close-removes", !exists("abcdefghijklmno"));
	vt_expect_ret("offload.leftover", vt_syscall3(__NR_ioctl, fd, TUNSETOFFLOAD, TUN_F_TSO4), -EINVAL);
	vt_expect_ret("offload.csum-tso", vt_syscall3(__NR_ioctl, fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4), 0);
	vt_expect_ret("offload.unknown", vt_syscall3(__NR_ioctl, fd, TUNSETOFFLOAD, 0x20 | TUN_F_CSUM), -EINVAL);
	vt_expect_ret("txfilter.tun", vt_syscall3(__NR_ioctl, fd, TUNSETTXFILTER, (long)buf), -EINVAL);
	int sndbuf = 0;
	vt_expect_ret("sndbuf.set", vt_syscall3(__NR_ioctl, fd, TUNSETSNDBUF, (long)&(int){65536}), 0);
	vt_expect_ret("sndbuf.get", vt_syscall3(__NR_ioctl, fd, TUNGETSNDBUF, (long)&sndbuf), 0);
	VT_CHECK("sndbuf.value", sndbuf == 65536);
	vt_expect_ret("unknown-request", vt_syscall3(__NR_ioctl, fd, 0x400454ff, 0), -EINVAL);
	// TUN without information headers: the protocol from the version nibble.
	s_close(fd);
	VT_CHECK("tun0.gone", !exists("tun0"));
	fd = tun_make("vtun", IFF_TUN | IFF_NO_PI);
	vt_expect_ret("vtun.up", if_up("vtun", 1), 0);
	unsigned char ip[28] = {0x45};
	vt_expect_ret("tun.write-ipv4", vt_syscall3(__NR_write, fd, (long)ip, sizeof(ip)), sizeof(ip));
	ip[0] = 0x60;
	vt_expect_ret("tun.write-ipv6", vt_syscall3(__NR_write, fd, (long)ip, sizeof(ip)), sizeof(ip));
	ip[0] = 0x10;
	vt_expect_ret("tun.write-other", vt_syscall3(__NR_write, fd, (long)ip, sizeof(ip)), -EINVAL);
	vt_expect_ret("tun.write-empty", vt_syscall3(__NR_write, fd, (long)ip, 0), -EINVAL);
	s_close(fd);
}

// Deletes an interface over rtnetlink, as a link removal by an
// administrator does: its acknowledged error.
static long del_link(const char *name)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifi;
	} r;
	memset(&r, 0, sizeof(r));
	r.h.nlmsg_len = sizeof(r);
	r.h.nlmsg_type = RTM_DELLINK;
	r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	r.ifi.ifi_index = ifindex(name);
	return vt_rtnl_ack(&r, sizeof(r));
}

// An interface removed under its file detaches it: the file is refused
// from then on, and a new set-interface on it leaves no interface behind.
static void test_unregistered(void)
{
	long fd = tun_make("vgone", IFF_TAP | IFF_NO_PI);
	VT_CHECK("unreg.made", fd >= 0 && exists("vgone"));
	vt_expect_ret("unreg.delete", del_link("vgone"), 0);
	VT_CHECK("unreg.gone", !exists("vgone"));
	char buf[64];
	vt_expect_ret("unreg.read", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), -EBADFD);
	vt_expect_ret("unreg.write", vt_syscall3(__NR_write, fd, (long)buf, sizeof(buf)), -EBADFD);
	vt_expect_ret("unreg.poll", poll_of(fd), 0x8 /* POLLERR */);
	vt_expect_ret("unreg.reissue", set_iff(fd, "vorphan", IFF_TAP, 0), -EINVAL);
	VT_CHECK("unreg.no-orphan", !exists("vorphan"));
	s_close(fd);
	VT_CHECK("unreg.still-none", !exists("vorphan"));
	// A reader asleep on the queue wakes with -EIO when the interface goes.
	fd = tun_make("vgone", IFF_TAP | IFF_NO_PI);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall3(__NR_fcntl, fd, F_SETFL, 0);
		long r = vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf));
		vt_syscall1(__NR_exit, r == -EIO ? 0 : r < 0 ? (int)-r : 100);
	}
	VT_CHECK("unreg.reader-asleep", vt_wait_sleeping(pid));
	vt_expect_ret("unreg.delete-read", del_link("vgone"), 0);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("unreg.reader-eio", status == 0, "status %#x", status);
	VT_CHECK("unreg.gone-read", !exists("vgone"));
	s_close(fd);
	// The name is free again for a new file.
	fd = tun_make("vgone", IFF_TUN);
	VT_CHECK("unreg.name-reused", fd >= 0 && exists("vgone"));
	s_close(fd);
	VT_CHECK("unreg.closed", !exists("vgone"));
}

static int sigio_taken(void)
{
	unsigned long set = 1UL << (SIGIO - 1);
	struct {
		long sec, nsec;
	} zero = {0, 0};
	return vt_syscall4(__NR_rt_sigtimedwait, (long)&set, 0, (long)&zero, 8) == SIGIO;
}

// SIGIO for a queued frame once the file asked for it; the file can leave
// the list again also when its interface was removed first (as its close
// does), or the entry would outlive the file.
static void test_fasync(void)
{
	unsigned long set = 1UL << (SIGIO - 1);
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&set, 0, 8);
	long fd = tun_make("vasync", IFF_TAP | IFF_NO_PI);
	if_up("vasync", 1);
	vt_expect_ret("fasync.on", vt_syscall3(__NR_fcntl, fd, F_SETFL, O_NONBLOCK | FASYNC), 0);
	(void)sigio_taken();
	vt_expect_ret("fasync.send", pkt_send("vasync", 0x88b5, 1), 60);
	VT_CHECK("fasync.sigio", sigio_taken());
	vt_expect_ret("fasync.off", vt_syscall3(__NR_fcntl, fd, F_SETFL, O_NONBLOCK), 0);
	vt_expect_ret("fasync.send-off", pkt_send("vasync", 0x88b5, 2), 60);
	VT_CHECK("fasync.quiet", !sigio_taken());
	vt_expect_ret("fasync.on-again", vt_syscall3(__NR_fcntl, fd, F_SETFL, O_NONBLOCK | FASYNC), 0);
	vt_expect_ret("fasync.delete", del_link("vasync"), 0);
	vt_expect_ret("fasync.off-after-delete", vt_syscall3(__NR_fcntl, fd, F_SETFL, O_NONBLOCK), 0);
	vt_expect_ret("fasync.on-after-delete", vt_syscall3(__NR_fcntl, fd, F_SETFL, O_NONBLOCK | FASYNC), -EBADFD);
	s_close(fd);
	(void)sigio_taken();
	vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, (long)&set, 0, 8);
}

// A frame to the given destination sent on the interface.
static long pkt_send_dest(const char *name, const unsigned char *dest, int seq)
{
	unsigned char f[60];
	frame(f, 0x88b5, seq);
	memcpy(f, dest, 6);
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct sockaddr_ll to = {AF_PACKET, 0xb588, ifindex(name), 0, 0, 0, {0}};
	long r = vt_syscall6(__NR_sendto, s, (long)f, sizeof(f), 0, (long)&to, sizeof(to));
	s_close(s);
	return r;
}

// The filter's hash bit of an address: the top 6 bits of the bit-reversed
// Ethernet CRC32 (reflected, seeded with all ones, no final inversion).
static unsigned hash_bit(const unsigned char *a)
{
	unsigned crc = ~0U;
	for (int i = 0; i < 6; i++) {
		crc ^= a[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320U : 0);
	}
	unsigned rev = 0;
	for (int k = 0; k < 32; k++)
		rev |= ((crc >> k) & 1) << (31 - k);
	return rev >> 26;
}

static void test_tap_frames(void)
{
	long fd = tun_make("vtap", IFF_TAP | IFF_NO_PI);
	vt_expect_ret("tap.up", if_up("vtap", 1), 0);
	long ps = pkt_socket("vtap");
	VT_CHECK("tap.pkt-socket", ps >= 0);
	// The system sends: the program reads the bare frame.
	vt_expect_ret("tap.send", pkt_send("vtap", 0x88b5, 7), 60);
	unsigned char buf[128], want[60];
	frame(want, 0x88b5, 7);
	long n = vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf));
	vt_result("tap.read", n == 60 && !memcmp(buf, want, 60), "read %ld", n);
	vt_expect_ret("tap.poll-writable", poll_of(fd), 0x4);
	pkt_send("vtap", 0x88b5, 8);
	vt_expect_ret("tap.poll-readable", poll_of(fd), 0x5);
	vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf));
	// The hardware address through the socket-interface requests (an
	// Ethernet address changes only while the interface is down).
	struct tun_ifreq hw;
	memset(&hw, 0, sizeof(hw));
	hw.ifr_hwaddr.sa_family = 1;
	memcpy(hw.ifr_hwaddr.sa_data, "\x02\x00\x00\x00\x00\x2a", 6);
	vt_expect_ret("tap.set-hwaddr-up", vt_syscall3(__NR_ioctl, fd, 0x8924, (long)&hw), -EBUSY);
	if_up("vtap", 0);
	vt_expect_ret("tap.set-hwaddr", vt_syscall3(__NR_ioctl, fd, 0x8924, (long)&hw), 0);
	if_up("vtap", 1);
	memset(&hw, 0, sizeof(hw));
	vt_expect_ret("tap.get-hwaddr", vt_syscall3(__NR_ioctl, fd, 0x8927, (long)&hw), 0);
	VT_CHECK("tap.hwaddr", hw.ifr_hwaddr.sa_family == 1 && !memcmp(hw.ifr_hwaddr.sa_data, "\x02\x00\x00\x00\x00\x2a", 6));
	vt_expect_ret("tap.read-empty", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), -EAGAIN);
	// The program writes: the system receives it.
	frame(buf, 0x88b6, 3);
	vt_expect_ret("tap.write", vt_syscall3(__NR_write, fd, (long)buf, 60), 60);
	unsigned char got[128];
	long m = -1;
	for (int i = 0; i < 4; i++) {
		m = vt_syscall6(__NR_recvfrom, ps, (long)got, sizeof(got), 0x40 /* MSG_DONTWAIT */, 0, 0);
		if (m == 60 && got[12] == 0x88 && got[13] == 0xb6)
			break;
	}
	vt_result("tap.injected", m == 60 && !memcmp(got, buf, 60), "got %ld", m);
	vt_expect_ret("tap.write-short", vt_syscall3(__NR_write, fd, (long)buf, 10), -EINVAL);
	// Transmit filters: exact entries, then hash bits; a unicast address
	// among the hashed ones leaves the filter off.
	struct {
		struct tun_filter h;
		unsigned char a[9][6];
	} flt;
	memset(&flt, 0, sizeof(flt));
	flt.h.count = 9;
	for (int i = 0; i < 9; i++) {
		flt.a[i][0] = 0x01;
		flt.a[i][5] = (unsigned char)i;
	}
	vt_expect_ret("txfilter.nine-multicast", vt_syscall3(__NR_ioctl, fd, TUNSETTXFILTER, (long)&flt), 8);
	// The broadcast frame matches neither an entry nor, by its hash, the mask.
	pkt_send("vtap", 0x88b5, 1);
	vt_expect_ret("txfilter.drops", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), -EAGAIN);
	// An exact entry passes, and so does the hashed ninth address; a group
	// address of another hash bit and a unicast one are dropped.
	unsigned char other[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
	while (hash_bit(other) == hash_bit(flt.a[8]) || hash_bit(other) == hash_bit((const unsigned char *)"\xff\xff\xff\xff\xff\xff"))
		other[5]++;
	static const unsigned char stranger[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
	pkt_send_dest("vtap", flt.a[3], 1);
	vt_expect_ret("txfilter.exact-passes", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), 60);
	pkt_send_dest("vtap", flt.a[8], 2);
	vt_expect_ret("txfilter.hashed-passes", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), 60);
	// Another group address of the same bit passes too: the bit is the
	// address's CRC, not a trace of the address itself.
	unsigned char twin[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
	while (hash_bit(twin) != hash_bit(flt.a[8]))
		twin[5]++;
	pkt_send_dest("vtap", twin, 5);
	vt_expect_ret("txfilter.same-hash-passes", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), 60);
	pkt_send_dest("vtap", other, 3);
	vt_expect_ret("txfilter.other-hash-drops", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), -EAGAIN);
	pkt_send_dest("vtap", stranger, 4);
	vt_expect_ret("txfilter.unicast-drops", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), -EAGAIN);
	// All multicast: every group address passes, the entries stay.
	flt.h.flags = TUN_FLT_ALLMULTI;
	vt_expect_ret("txfilter.allmulti", vt_syscall3(__NR_ioctl, fd, TUNSETTXFILTER, (long)&flt), 8);
	pkt_send("vtap", 0x88b5, 3);
	vt_expect_ret("txfilter.allmulti-passes", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), 60);
	flt.h.flags = 0;
	flt.a[8][0] = 0x02;
	vt_expect_ret("txfilter.unicast", vt_syscall3(__NR_ioctl, fd, TUNSETTXFILTER, (long)&flt), 0);
	pkt_send("vtap", 0x88b5, 2);
	vt_expect_ret("txfilter.off", vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf)), 60);
	vt_expect_ret("txfilter.fault", vt_syscall3(__NR_ioctl, fd, TUNSETTXFILTER, 16), -EFAULT);
	s_close(ps);
	s_close(fd);

	// With information headers: the protocol and the truncation bit.
	fd = tun_make("vtap-pi", IFF_TAP);
	if_up("vtap-pi", 1);
	pkt_send("vtap-pi", 0x88b5, 1);
	vt_expect_ret("pi.read-3", vt_syscall3(__NR_read, fd, (long)buf, 3), -EINVAL);
	pkt_send("vtap-pi", 0x88b5, 2);
	n = vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf));
	struct tun_pi *pi = (struct tun_pi *)buf;
	vt_result("pi.read", n == 64 && pi->flags == 0 && pi->proto == 0xb588 && buf[4 + 59] == 2, "read %ld", n);
	pkt_send("vtap-pi", 0x88b5, 3);
	n = vt_syscall3(__NR_read, fd, (long)buf, 54);
	vt_result("pi.truncated", n == 54 && pi->flags == TUN_PKT_STRIP, "read %ld flags %u", n, pi->flags);
	frame(buf + 4, 0x88b6, 4);
	vt_expect_ret("pi.write-3", vt_syscall3(__NR_write, fd, (long)buf, 3), -EINVAL);
	vt_expect_ret("pi.write", vt_syscall3(__NR_write, fd, (long)buf, 64), 64);
	vt_expect_ret("pi.write-short", vt_syscall3(__NR_write, fd, (long)buf, 4 + 13), -EINVAL);
	s_close(fd);

	// Virtual-network headers: a checksum request beyond the frame and an
	// unknown segmentation type are refused.
	fd = tun_make("vtap-vnet", IFF_TAP | IFF_NO_PI | IFF_VNET_HDR);
	if_up("vtap-vnet", 1);
	unsigned char v[10 + 60];
	memset(v, 0, sizeof(v));
	frame(v + 10, 0x88b6, 5);
	vt_expect_ret("vnet.plain", vt_syscall3(__NR_write, fd, (long)v, sizeof(v)), sizeof(v));
	vt_expect_ret("vnet.short", vt_syscall3(__NR_write, fd, (long)v, 9), -EINVAL);
	struct virtio_net_hdr *h = (struct virtio_net_hdr *)v;
	h->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
	h->csum_start = 50;
	h->csum_offset = 20;
	vt_expect_ret("vnet.csum-beyond", vt_syscall3(__NR_write, fd, (long)v, sizeof(v)), -EINVAL);
	h->flags = 0;
	h->gso_type = 2;
	h->gso_size = 100;
	vt_expect_ret("vnet.gso-type", vt_syscall3(__NR_write, fd, (long)v, sizeof(v)), -EINVAL);
	h->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
	h->gso_size = 0;
	vt_expect_ret("vnet.gso-size", vt_syscall3(__NR_write, fd, (long)v, sizeof(v)), -EINVAL);
	h->gso_type = 0;
	pkt_send("vtap-vnet", 0x88b5, 6);
	n = vt_syscall3(__NR_read, fd, (long)v, sizeof(v));
	vt_result("vnet.read", n == 70 && v[0] == 0 && v[1] == 0 && v[10 + 59] == 6, "read %ld", n);
	s_close(fd);
}

// A large frame whose writer names its headers keeps only those in the
// linear part and the rest in pages: the system still receives every byte,
// also with a checksum request that widens the headers.
static void test_vnet_paged(void)
{
	long fd = tun_make("vpage", IFF_TAP | IFF_NO_PI | IFF_VNET_HDR);
	vt_expect_ret("paged.up", if_up("vpage", 1), 0);
	long ps = pkt_socket("vpage");
	static unsigned char v[10 + 80000], got[80100];
	memset(v, 0, 10);
	struct virtio_net_hdr *h = (struct virtio_net_hdr *)v;
	frame(v + 10, 0x88b7, 1);
	for (int i = 60; i < 80000; i++)
		v[10 + i] = (unsigned char)(i * 7 + i / 256);
	static const struct {
		const char *name;
		unsigned short hdr_len, csum_start, csum_offset;
		unsigned len;
		long want;
	} cases[] = {
		{"paged.headers", 14, 0, 0, 9000, 10 + 9000},
		{"paged.csum", 14, 34, 16, 6000, 10 + 6000},
		{"paged.below-page", 20, 0, 0, 3000, 10 + 3000},
		// More than a buffer's fragments hold past the headers.
		{"paged.past-fragments", 14, 0, 0, 80000, 10 + 80000},
		{"paged.beyond", 9001, 0, 0, 9000, -EINVAL},
		{"paged.tap-short-header", 13, 0, 0, 9000, -EINVAL},
	};
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		h->hdr_len = cases[c].hdr_len;
		h->flags = cases[c].csum_start ? VIRTIO_NET_HDR_F_NEEDS_CSUM : 0;
		h->csum_start = cases[c].csum_start;
		h->csum_offset = cases[c].csum_offset;
		v[10 + 59] = (unsigned char)c;
		long r = vt_syscall3(__NR_write, fd, (long)v, 10 + cases[c].len);
		vt_expect_ret(cases[c].name, r, cases[c].want);
		if (r < 0)
			continue;
		long m = -1;
		for (int i = 0; i < 4; i++) {
			m = vt_syscall6(__NR_recvfrom, ps, (long)got, sizeof(got), 0x40 /* MSG_DONTWAIT */, 0, 0);
			if (m > 59 && got[13] == 0xb7 && got[59] == c)
				break;
		}
		char name[48];
		strcpy(name, cases[c].name);
		strcat(name, ".received");
		vt_result(name, m == (long)cases[c].len && !memcmp(got, v + 10, cases[c].len), "got %ld", m);
	}
	s_close(ps);
	s_close(fd);
}

static long child_attach(unsigned uid, unsigned gid, const char *name)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall1(__NR_setgid, gid);
		vt_syscall3(__NR_setresuid, uid, uid, uid);
		long fd = tun_open();
		long r = set_iff(fd, name, IFF_TUN, 0);
		vt_syscall1(__NR_exit, r == 0 ? 0 : r == -EPERM ? 1 : 2);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	return (status >> 8) & 0xff;
}

// A datagram the system sends on a TUN with checksum offload leaves its
// checksum to the reader: the virtual-network header says where.
static void test_vnet_csum_read(void)
{
	long fd = tun_make("vcsum", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
	vt_expect_ret("vcsum.offload", vt_syscall3(__NR_ioctl, fd, TUNSETOFFLOAD, TUN_F_CSUM), 0);
	long in = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	struct tun_ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "vcsum");
	r.ifr_hwaddr.sa_family = AF_INET;
	memcpy(r.ifr_hwaddr.sa_data + 2, "\x0a\x09\x00\x01", 4); // 10.9.0.1
	vt_expect_ret("vcsum.up", if_up("vcsum", 1), 0);
	vt_expect_ret("vcsum.addr", vt_syscall3(__NR_ioctl, in, 0x8916 /* SIOCSIFADDR */, (long)&r), 0);
	memcpy(r.ifr_hwaddr.sa_data + 2, "\x0a\x09\x00\x02", 4); // the far end, 10.9.0.2
	vt_expect_ret("vcsum.peer", vt_syscall3(__NR_ioctl, in, 0x8918 /* SIOCSIFDSTADDR */, (long)&r), 0);
	struct {
		unsigned short family, port;
		unsigned char addr[4], zero[8];
	} to = {AF_INET, 0x0900, {10, 9, 0, 2}, {0}};
	vt_expect_ret("vcsum.send", vt_syscall6(__NR_sendto, in, (long)"hello", 5, 0, (long)&to, sizeof(to)), 5);
	unsigned char buf[128];
	const struct virtio_net_hdr *h = (const struct virtio_net_hdr *)buf;
	long n = vt_syscall3(__NR_read, fd, (long)buf, sizeof(buf));
	vt_result("vcsum.header", n == 10 + 20 + 8 + 5 && (h->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
				  h->csum_start == 20 && h->csum_offset == 6 && buf[10] == 0x45,
		  "read %ld flags %u start %u offset %u", n, h->flags, h->csum_start, h->csum_offset);
	s_close(in);
	s_close(fd);
}

static void test_persist(void)
{
	long fd = tun_make("vpers", IFF_TUN);
	vt_expect_ret("persist.set", vt_syscall3(__NR_ioctl, fd, TUNSETPERSIST, 1), 0);
	vt_expect_ret("persist.owner", vt_syscall3(__NR_ioctl, fd, TUNSETOWNER, 1000), 0);
	s_close(fd);
	VT_CHECK("persist.kept", exists("vpers"));
	char buf[64];
	long n = vt_read_file("/sys/class/net/vpers/owner", buf, sizeof(buf));
	VT_CHECK("persist.owner-file", n > 0 && !strncmp(buf, "1000\n", 5));
	n = vt_read_file("/sys/class/net/vpers/group", buf, sizeof(buf));
	VT_CHECK("persist.group-file", n > 0 && !strncmp(buf, "-1\n", 3));
	n = vt_read_file("/sys/class/net/vpers/tun_flags", buf, sizeof(buf));
	VT_CHECK("persist.flags-file", n > 0 && !strncmp(buf, "0x1\n", 4));
	vt_expect_ret("persist.owner-attaches", child_attach(1000, 1000, "vpers"), 0);
	vt_expect_ret("persist.other-refused", child_attach(1001, 1001, "vpers"), 1);
	// By group: members may attach, others not.
	fd = tun_make("vpers", IFF_TUN);
	vt_syscall3(__NR_ioctl, fd, TUNSETOWNER, -1);
	vt_syscall3(__NR_ioctl, fd, TUNSETGROUP, 2000);
	s_close(fd);
	vt_expect_ret("persist.group-attaches", child_attach(1001, 2000, "vpers"), 0);
	vt_expect_ret("persist.group-other", child_attach(1001, 1001, "vpers"), 1);
	// Nobody's interface is only an administrator's.
	fd = tun_make("vpers", IFF_TUN);
	vt_syscall3(__NR_ioctl, fd, TUNSETGROUP, -1);
	s_close(fd);
	vt_expect_ret("persist.unowned-refused", child_attach(1000, 1000, "vpers"), 1);
	vt_expect_ret("persist.create-refused", child_attach(1000, 1000, "vnew"), 1);
	VT_CHECK("persist.no-new", !exists("vnew"));
	fd = tun_make("vpers", IFF_TUN);
	VT_CHECK("persist.root-attaches", fd >= 0);
	vt_expect_ret("persist.link-up", (if_up("vpers", 1), vt_syscall3(__NR_ioctl, fd, TUNSETLINK, 1)), -EBUSY);
	if_up("vpers", 0);
	vt_expect_ret("persist.link", vt_syscall3(__NR_ioctl, fd, TUNSETLINK, 1), 0);
	vt_expect_ret("persist.clear", vt_syscall3(__NR_ioctl, fd, TUNSETPERSIST, 0), 0);
	s_close(fd);
	VT_CHECK("persist.gone", !exists("vpers"));
}

static long write_text(const char *path, const char *text) { return vt_write_file(path, text); }

static void test_throttle(void)
{
	char buf[64];
	const char *g = "/sys/class/misc/tun/";
	// Every write is taken whole; a value out of its bounds changes
	// nothing, and text without a number is 0.
	static const struct {
		const char *file;
		const char *text;
		const char *after;
	} writes[] = {
		{"throttle_enable", "101", "1\n"},	     {"throttle_enable", "abc", "0\n"},
		{"throttle_enable", "1\n", "1\n"},	     {"throttle_threshold", "0", "2\n"},
		{"throttle_threshold", "8", "2\n"},	     {"unthrottle_threshold", "91", "8\n"},
		{"unthrottle_threshold", "2", "8\n"},      {"unthrottle_threshold", "-5", "8\n"},
		{"throttle_threshold", "3", "3\n"},	     {"unthrottle_threshold", "50", "50\n"},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		char path[80], name[80];
		strcpy(path, g);
		strcat(path, writes[i].file);
		strcpy(name, "settings.");
		strcat(name, writes[i].file);
		strcat(name, "=");
		strcat(name, writes[i].text[0] ? writes[i].text : "empty");
		if (name[strlen(name) - 1] == '\n')
			name[strlen(name) - 1] = 0;
		vt_expect_ret(name, write_text(path, writes[i].text), (long)strlen(writes[i].text));
		long n = vt_read_file(path, buf, sizeof(buf) - 1);
		buf[n > 0 ? n : 0] = 0;
		strcat(name, ".value");
		vt_result(name, !strcmp(buf, writes[i].after), "'%s'", buf);
	}
	long n = vt_read_file("/sys/class/misc/tun/throttle_threshold", buf, sizeof(buf));
	VT_CHECK("settings.read", n == 2 && !strncmp(buf, "3\n", 2));

	// 100 packets of room: the throttle comes once fewer than 3% are free,
	// once, and the release once more than half is free again.
	long fd = tun_make("vthr", IFF_TAP | IFF_NO_PI);
	vt_expect_ret("throttle.qlen", set_txqlen("vthr", 100), 0);
	if_up("vthr", 1);
	for (int i = 0; i < 99; i++)
		pkt_send("vthr", 0x88b5, i);
	n = vt_read_file("/sys/class/net/vthr/throttle_stats", buf, sizeof(buf));
	vt_result("throttle.once", n > 0 && !strcmp(buf, "throttle_count:1 queue_depth:99\n"), "'%s'", buf);
	n = vt_read_file("/sys/class/net/vthr/throttle_notify", buf, sizeof(buf));
	VT_CHECK("throttle.flag", n == 2 && buf[0] == '1');
	unsigned char f[128];
	for (int i = 0; i < 48; i++)
		vt_syscall3(__NR_read, fd, (long)f, sizeof(f));
	n = vt_read_file("/sys/class/net/vthr/throttle_notify", buf, sizeof(buf));
	VT_CHECK("throttle.still", n == 2 && buf[0] == '1');
	vt_syscall3(__NR_read, fd, (long)f, sizeof(f));
	n = vt_read_file("/sys/class/net/vthr/throttle_notify", buf, sizeof(buf));
	VT_CHECK("throttle.half-not-more", n == 2 && buf[0] == '1');
	vt_syscall3(__NR_read, fd, (long)f, sizeof(f));
	n = vt_read_file("/sys/class/net/vthr/throttle_notify", buf, sizeof(buf));
	VT_CHECK("throttle.released", n == 2 && buf[0] == '0');
	// A full queue stops, counts a FIFO error and still takes the packet;
	// the rest wait in the queueing layer.
	for (int i = 0; i < 60; i++)
		pkt_send("vthr", 0x88b5, i);
	n = vt_read_file("/sys/class/net/vthr/throttle_stats", buf, sizeof(buf));
	vt_result("throttle.again", n > 0 && !strcmp(buf, "throttle_count:2 queue_depth:101\n"), "'%s'", buf);
	n = vt_read_file("/sys/class/net/vthr/statistics/tx_fifo_errors", buf, sizeof(buf));
	VT_CHECK("throttle.fifo-error", n == 2 && buf[0] == '1');
	// With no length limit the queue counts as free: a read releases.
	vt_expect_ret("throttle.qlen0-live", set_txqlen("vthr", 0), 0);
	vt_syscall3(__NR_read, fd, (long)f, sizeof(f));
	n = vt_read_file("/sys/class/net/vthr/throttle_notify", buf, sizeof(buf));
	VT_CHECK("throttle.qlen0-released", n == 2 && buf[0] == '0');
	vt_expect_ret("throttle.notify-write", write_text("/sys/class/net/vthr/throttle_notify", "x"), 1);
	n = vt_read_file("/sys/class/net/vthr/throttle_notify", buf, sizeof(buf));
	VT_CHECK("throttle.notify-clears", n == 2 && buf[0] == '0');
	s_close(fd);
	// No length limit (set before the first up, so no queueing
	// discipline): no percentage, no division; the packet is queued.
	fd = tun_make("vzero", IFF_TAP | IFF_NO_PI);
	vt_expect_ret("throttle.qlen0", set_txqlen("vzero", 0), 0);
	if_up("vzero", 1);
	vt_expect_ret("throttle.qlen0-send", pkt_send("vzero", 0x88b5, 1), 60);
	vt_expect_ret("throttle.qlen0-read", vt_syscall3(__NR_read, fd, (long)f, sizeof(f)), 60);
	n = vt_read_file("/sys/class/net/vzero/throttle_stats", buf, sizeof(buf));
	vt_result("throttle.qlen0-stats", n > 0 && !strcmp(buf, "throttle_count:0 queue_depth:0\n"), "'%s'", buf);
	s_close(fd);
	// One-queue mode drops what does not fit.
	fd = tun_make("vone", IFF_TAP | IFF_NO_PI | IFF_ONE_QUEUE);
	set_txqlen("vone", 10);
	if_up("vone", 1);
	for (int i = 0; i < 15; i++)
		pkt_send("vone", 0x88b5, i);
	n = vt_read_file("/sys/class/net/vone/statistics/tx_dropped", buf, sizeof(buf));
	vt_result("one-queue.drops", n == 2 && buf[0] == '5', "'%s'", buf);
	n = vt_read_file("/sys/class/net/vone/throttle_stats", buf, sizeof(buf));
	vt_result("one-queue.depth", n > 0 && !strcmp(buf, "throttle_count:1 queue_depth:10\n"), "'%s'", buf);
	s_close(fd);
	VT_CHECK("one-queue.gone", !exists("vone"));
	write_text("/sys/class/misc/tun/unthrottle_threshold", "8");
	write_text("/sys/class/misc/tun/throttle_threshold", "2");
}

// An interface made in another namespace lives there, without the
// initial namespace's per-interface files, and goes with its file.
static void test_netns(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int bad = vt_syscall1(__NR_unshare, 0x40000000) != 0;
		long fd = tun_make("vns", IFF_TAP | IFF_NO_PI);
		bad |= fd < 0;
		bad |= ifindex("vns") <= 0;
		bad |= exists("vns"); // /sys shows the initial namespace
		bad |= if_up("vns", 1) != 0;
		bad |= pkt_send("vns", 0x88b5, 1) != 60;
		unsigned char f[64];
		bad |= vt_syscall3(__NR_read, fd, (long)f, sizeof(f)) != 60;
		vt_syscall1(__NR_exit, bad);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("netns.own-interface", status == 0);
	VT_CHECK("netns.not-here", ifindex("vns") < 0);
}

// A tap's reader takes one frame of protocol 0x88b5; its last byte, or
// -1 when none comes.
static int tap_take(long tap)
{
	for (int i = 0; i < 16; i++) {
		struct pollfd_abi p = {(int)tap, 0x1, 0};
		if (vt_syscall3(__NR_poll, (long)&p, 1, 2000) != 1)
			return -1;
		unsigned char f[128];
		long n = vt_syscall3(__NR_read, tap, (long)f, sizeof(f));
		if (n == 60 && f[12] == 0x88 && f[13] == 0xb5)
			return f[59];
	}
	return -1;
}

// A frame sent from a transmit ring keeps its slot until the device is
// done with it, and a tap device is done when its reader takes the frame:
// a blocking send waits for that, and the ring stays until then.
static void test_tx_ring_completion(void)
{
	long tap = tun_make("tpr0", IFF_TAP | IFF_NO_PI);
	VT_CHECK("txdone.tap", tap >= 0 && if_up("tpr0", 1) == 0);
	long s = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	struct tpacket_req req = {4096, 1, 2048, 2}, none = {0, 0, 0, 0};
	vt_expect_ret("txdone.ring", vt_syscall6(__NR_setsockopt, s, SOL_PACKET, PACKET_TX_RING, (long)&req, sizeof(req), 0), 0);
	long base = vt_syscall6(__NR_mmap, 0, 4096, 3, 1, s, 0);
	vt_result("txdone.mmap", base > 0, "returned %ld", base);
	if (base <= 0)
		return;
	struct tpacket_hdr *slot[2] = {(struct tpacket_hdr *)base, (struct tpacket_hdr *)(base + 2048)};
	struct sockaddr_ll to = {AF_PACKET, 0xb588, ifindex("tpr0"), 0, 0, 0, {0}};
	for (int i = 0; i < 2; i++) {
		frame((unsigned char *)slot[i] + 32, 0x88b5, i + 1);
		slot[i]->tp_len = 60;
		slot[i]->tp_status = TP_STATUS_SEND_REQUEST;
	}
	vt_expect_ret("txdone.send", vt_syscall6(__NR_sendto, s, 0, 0, MSG_DONTWAIT, (long)&to, sizeof(to)), 120);
	VT_CHECK("txdone.sending", slot[0]->tp_status == TP_STATUS_SENDING && slot[1]->tp_status == TP_STATUS_SENDING);
	vt_expect_ret("txdone.read", tap_take(tap), 1);
	VT_CHECK("txdone.done", slot[0]->tp_status == TP_STATUS_AVAILABLE && slot[1]->tp_status == TP_STATUS_SENDING);
	vt_expect_ret("txdone.read-second", tap_take(tap), 2);

	// Blocking: the call ends when the reader has taken the frame.
	slot[0]->tp_status = TP_STATUS_SEND_REQUEST;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long ts[2] = {0, 300000000};
		vt_syscall2(__NR_nanosleep, (long)ts, 0);
		vt_syscall1(__NR_exit, tap_take(tap) == 1 ? 0 : 1);
	}
	long r = vt_syscall6(__NR_sendto, s, 0, 0, 0, (long)&to, sizeof(to));
	unsigned long after = slot[0]->tp_status;
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("txdone.blocking-waits", r == 60 && after == TP_STATUS_AVAILABLE && status == 0,
		  "returned %ld status %lu child %x", r, after, status);

	// A frame still out keeps the ring, mapped or not.
	slot[1]->tp_status = TP_STATUS_SEND_REQUEST;
	vt_expect_ret("txdone.send-again", vt_syscall6(__NR_sendto, s, 0, 0, MSG_DONTWAIT, (long)&to, sizeof(to)), 60);
	vt_syscall2(__NR_munmap, base, 4096);
	vt_expect_ret("txdone.remove-pending",
		      vt_syscall6(__NR_setsockopt, s, SOL_PACKET, PACKET_TX_RING, (long)&none, sizeof(none), 0), -EBUSY);
	vt_expect_ret("txdone.read-last", tap_take(tap), 2);
	vt_expect_ret("txdone.remove", vt_syscall6(__NR_setsockopt, s, SOL_PACKET, PACKET_TX_RING, (long)&none, sizeof(none), 0), 0);
	s_close(s);
	s_close(tap);
}

int main(void)
{
	(void)vt_syscall2(__NR_mkdir, "/proc", 0755);
	(void)vt_syscall2(__NR_mkdir, "/sys", 0755);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_expect_ret("mount.sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	test_set_iff();
	test_unregistered();
	test_fasync();
	test_tap_frames();
	test_vnet_csum_read();
	test_vnet_paged();
	test_persist();
	test_throttle();
	test_netns();
	test_tx_ring_completion();
	vt_end();
}
