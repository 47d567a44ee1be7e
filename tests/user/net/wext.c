// Wireless requests from user space against the test device "wlt0" that
// the in-kernel test left registered (no wireless hardware exists): a
// device without handlers refuses, gets and sets reach the driver, an
// unprivileged set is refused, oversized and faulting payloads are refused
// without touching the caller's memory, and /proc/net/wireless shows the
// driver's record. Numbers and layouts come from the kernel's headers.
#include "vorix/mii.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/wireless_abi.h"
#include "vt.h"

#include <string.h>

#define EPERM 1
#define EFAULT 14
#define ENODEV 19
#define EINVAL 22
#define E2BIG 7
#define EOPNOTSUPP 95

static long wioctl(long fd, unsigned cmd, const char *dev, void *ptr, unsigned short len, struct iwreq *out)
{
	struct iwreq r;
	memset(&r, 0, sizeof(r));
	strncpy(r.ifr_name, dev, sizeof(r.ifr_name) - 1);
	r.u.data.pointer = ptr;
	r.u.data.length = len;
	long ret = vt_syscall3(__NR_ioctl, fd, cmd, &r);
	if (out)
		*out = r;
	return ret;
}

// An MII request on the ifreq layout: the record after the name.
struct mii_req {
	char name[16];
	struct mii_ioctl_data d;
	char pad[16];
};

static long mii(long fd, unsigned cmd, const char *dev, unsigned short phy, unsigned short reg, unsigned short val,
		struct mii_req *out)
{
	struct mii_req r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, dev, sizeof(r.name) - 1);
	r.d.phy_id = phy;
	r.d.reg_num = reg;
	r.d.val_in = val;
	long ret = vt_syscall3(__NR_ioctl, fd, cmd, &r);
	if (out)
		*out = r;
	return ret;
}

// A set that is an event command reaches link listeners as a wireless
// attribute of a new-link message: head, then the argument.
static void event_to_listener(long fd)
{
	long nl = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, RTMGRP_LINK};
	vt_expect_ret("event.bind", vt_syscall3(__NR_bind, nl, &a, sizeof(a)), 0);
	struct iwreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "wlt0");
	r.u.freq.m = 2412;
	r.u.freq.e = 6;
	vt_expect_ret("event.set-freq", vt_syscall3(__NR_ioctl, fd, SIOCSIWFREQ, &r), 0);
	static char buf[4096];
	// The event goes out from a work item: wait for it, but not forever.
	long n = -1;
	for (int i = 0; i < 50 && n < 0; i++) {
		n = vt_syscall6(__NR_recvfrom, nl, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
		if (n < 0) {
			struct {
				long s, ns;
			} ts = {0, 50000000};
			vt_syscall2(__NR_nanosleep, &ts, 0);
		}
	}
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	struct ifinfomsg *ifi = (struct ifinfomsg *)(buf + NLMSG_HDRLEN);
	int found = 0;
	if (n > 0 && h->nlmsg_type == RTM_NEWLINK) {
		char *p = (char *)ifi + NLMSG_ALIGN(sizeof(*ifi));
		while (p + 4 <= buf + h->nlmsg_len) {
			struct rtattr *at = (struct rtattr *)p;
			if (at->rta_len < 4)
				break;
			if (at->rta_type == IFLA_WIRELESS) {
				struct iw_event *ev = (struct iw_event *)(p + 4);
				found = at->rta_len == 4 + 16 && ev->len == 16 && ev->cmd == SIOCSIWFREQ &&
					ev->u.freq.m == 2412 && ev->u.freq.e == 6;
			}
			p += (at->rta_len + 3) & ~3;
		}
	}
	vt_result("event.received", found, "recv %ld type %d", n, n > 0 ? h->nlmsg_type : -1);
	vt_syscall1(__NR_close, nl);
}

static void unprivileged(long fd)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long r = vt_syscall1(__NR_setuid, 1000);
		char essid[8] = "intrude";
		struct iwreq got;
		long set = wioctl(fd, SIOCSIWESSID, "wlt0", essid, 7, 0);
		long get = wioctl(fd, SIOCGIWNAME, "wlt0", 0, 0, &got);
		long mget = mii(fd, SIOCGMIIREG, "mii0", 5, MII_BMSR, 0, 0);
		long mset = mii(fd, SIOCSMIIREG, "mii0", 5, MII_BMCR, 0, 0);
		int ok = r == 0 && set == -EPERM && get == 0 && mget == -EPERM && mset == -EPERM;
		vt_syscall1(__NR_exit, ok ? 0 : 1 + (set != -EPERM) + 2 * (mget != -EPERM) + 4 * (mset != -EPERM));
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("uid1000.set-refused-get-allowed", status == 0, "child status %#x", status);
}

int main(void)
{
	vt_expect_ret("mount.proc", vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
	long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	vt_result("socket", fd >= 0, "%ld", fd);
	struct iwreq r;

	vt_expect_ret("name.lo", wioctl(fd, SIOCGIWNAME, "lo", 0, 0, 0), -EOPNOTSUPP);
	vt_expect_ret("name.nodev", wioctl(fd, SIOCGIWNAME, "nosuch0", 0, 0, 0), -ENODEV);
	vt_expect_ret("name.wlt0", wioctl(fd, SIOCGIWNAME, "wlt0", 0, 0, &r), 0);
	vt_result("name.value", memcmp(r.u.name, "IEEE 802.11-test", 16) == 0, "'%.16s'", r.u.name);
	// The alias part of the name is cut off.
	vt_expect_ret("name.alias", wioctl(fd, SIOCGIWNAME, "wlt0:3", 0, 0, 0), 0);
	// A family that knows no requests at all still passes wireless and
	// device-private ones on to the device.
	long nl = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	vt_expect_ret("name.netlink-socket", wioctl(nl, SIOCGIWNAME, "wlt0", 0, 0, 0), 0);
	vt_expect_ret("devprivate.netlink-socket.nodev", wioctl(nl, 0x89F0, "nosuch0", 0, 0, 0), -ENODEV);
	vt_syscall1(__NR_close, nl);

	char buf[64];
	memset(buf, 'x', sizeof(buf));
	vt_expect_ret("essid.get", wioctl(fd, SIOCGIWESSID, "wlt0", buf, 32, &r), 0);
	vt_result("essid.value", r.u.data.length == 5 && memcmp(buf, "vorixx", 6) == 0, "len %d", r.u.data.length);
	memset(buf, 'x', sizeof(buf));
	vt_expect_ret("essid.get-short", wioctl(fd, SIOCGIWESSID, "wlt0", buf, 4, 0), -E2BIG);
	vt_result("essid.get-short-untouched", buf[0] == 'x' && buf[4] == 'x', "buffer written");
	vt_expect_ret("essid.get-fault", wioctl(fd, SIOCGIWESSID, "wlt0", (void *)8, 32, 0), -EFAULT);

	static char big[5000];
	memset(big, 'a', sizeof(big));
	vt_expect_ret("essid.set-too-long", wioctl(fd, SIOCSIWESSID, "wlt0", big, 40, 0), -EFAULT);
	vt_expect_ret("essid.set-huge", wioctl(fd, SIOCSIWESSID, "wlt0", big, 65535, 0), -EFAULT);
	vt_expect_ret("essid.set-fault", wioctl(fd, SIOCSIWESSID, "wlt0", (void *)8, 5, 0), -EFAULT);
	vt_expect_ret("essid.set-null", wioctl(fd, SIOCSIWESSID, "wlt0", 0, 5, 0), -EFAULT);
	vt_expect_ret("essid.set", wioctl(fd, SIOCSIWESSID, "wlt0", "guest-net", 9, 0), 0);
	memset(buf, 0, sizeof(buf));
	vt_expect_ret("essid.get-again", wioctl(fd, SIOCGIWESSID, "wlt0", buf, 32, &r), 0);
	vt_result("essid.set-took", r.u.data.length == 9 && strcmp(buf, "guest-net") == 0, "'%s'", buf);

	// Token counts: more spy addresses than there is room for, fewer
	// thresholds than one record.
	vt_expect_ret("spy.too-many", wioctl(fd, SIOCSIWSPY, "wlt0", big, 9, 0), -E2BIG);
	vt_expect_ret("spy.set", wioctl(fd, SIOCSIWSPY, "wlt0", big, 2, 0), 0);
	vt_expect_ret("thrspy.no-handler", wioctl(fd, SIOCSIWTHRSPY, "wlt0", big, 0, 0), -EOPNOTSUPP);
	vt_expect_ret("scan.no-handler", wioctl(fd, SIOCGIWSCAN, "wlt0", big, 65535, 0), -EOPNOTSUPP);

	struct iw_statistics st;
	vt_expect_ret("stats.short", wioctl(fd, SIOCGIWSTATS, "wlt0", &st, 31, 0), -E2BIG);
	vt_expect_ret("stats.get", wioctl(fd, SIOCGIWSTATS, "wlt0", &st, 32, &r), 0);
	vt_result("stats.value", r.u.data.length == 32 && st.status == 0x12 && st.miss.beacon == 6, "len %d status %#x",
		  r.u.data.length, st.status);
	vt_expect_ret("stats.lo", wioctl(fd, SIOCGIWSTATS, "lo", &st, 32, 0), -EOPNOTSUPP);

	// MII requests reach the PHY of an interface that has one.
	struct mii_req m;
	vt_expect_ret("mii.getphy", mii(fd, SIOCGMIIPHY, "mii0", 0, MII_PHYSID2, 0, &m), 0);
	vt_result("mii.getphy-value", m.d.phy_id == 5 && m.d.val_out == 0x0cc2, "phy %d val %d", m.d.phy_id, m.d.val_out);
	vt_expect_ret("mii.setreg", mii(fd, SIOCSMIIREG, "mii0", 5, MII_ADVERTISE, 0x01e1, 0), 0);
	vt_expect_ret("mii.getreg", mii(fd, SIOCGMIIREG, "mii0", 5, MII_ADVERTISE, 0, &m), 0);
	vt_result("mii.getreg-value", m.d.val_out == 0x01e1, "%d", m.d.val_out);
	vt_expect_ret("mii.bad-reg", mii(fd, SIOCSMIIREG, "mii0", 5, 32, 0x8000, 0), -EINVAL);
	vt_expect_ret("mii.bad-phy", mii(fd, SIOCSMIIREG, "mii0", 40, 0, 0x8000, 0), -EINVAL);
	vt_expect_ret("mii.bad-reg-read", mii(fd, SIOCGMIIREG, "mii0", 5, 0xffff, 0, 0), -EINVAL);
	vt_expect_ret("mii.lo", mii(fd, SIOCGMIIPHY, "lo", 0, 0, 0, 0), -EOPNOTSUPP);
	vt_expect_ret("mii.nodev", mii(fd, SIOCGMIIPHY, "nosuch0", 0, 0, 0, 0), -ENODEV);
	vt_expect_ret("mii.getreg-after", mii(fd, SIOCGMIIREG, "mii0", 5, MII_BMCR, 0, &m), 0);
	vt_result("mii.bad-writes-did-nothing", m.d.val_out == 0, "bmcr %d", m.d.val_out);

	event_to_listener(fd);
	unprivileged(fd);

	static char text[2048];
	long n = vt_read_file("/proc/net/wireless", text, sizeof(text));
	const char *want = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
			   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
			   "  wlt0: 0012   70.  -56   -95        1      2      3      4      5        6\n";
	vt_result("proc.wireless", n > 0 && strcmp(text, want) == 0, "read %ld:\n%s", n, text);
	// Printing cleared the updated bits.
	n = vt_read_file("/proc/net/wireless", text, sizeof(text));
	vt_result("proc.wireless-cleared", n > 0 && strstr(text, "   70   -56 ") != 0, "%s", text);
	vt_end();
}
