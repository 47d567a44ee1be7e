// Freestanding i386 checks of wireless requests through the 32-bit
// socket ioctl, against the test device "wlt0" the in-kernel test left
// registered: the request's buffer reference is 32 bits wide, answers
// come back in that layout, and the size and pointer checks hold.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/netlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/wireless_abi.h"

#define E2BIG 7
#define EFAULT 14
#define EOPNOTSUPP 95
#define BAD_PTR 0xfffff000u
// The routing-netlink header is not 32-bit clean as a whole: what is used.
#define RTM_NEWLINK 16
#define IFINFOMSG_LEN 16
#define IFLA_WIRELESS 11

static long sock(int call, unsigned a, unsigned b, unsigned c)
{
	unsigned args[6] = {a, b, c, 0, 0, 0};
	return sys(__NR_socketcall, call, args);
}

static void named(struct iwreq *r, const char *name)
{
	fill(r, 0, sizeof(*r));
	for (int i = 0; name[i] && i < 15; i++)
		r->ifr_name[i] = name[i];
}

int main(void)
{
	long fd = sock(1, AF_PACKET, SOCK_RAW, 0);
	result("socket", fd >= 0, fd);
	struct iwreq r;
	result("iwreq_is_32_bytes", sizeof(r) == 32, sizeof(r));

	named(&r, "wlt0");
	long e = sys(__NR_ioctl, fd, SIOCGIWNAME, &r);
	result("name", e == 0 && same(r.u.name, "IEEE 802.11-test", 16), e);
	named(&r, "lo");
	result("name_lo", sys(__NR_ioctl, fd, SIOCGIWNAME, &r) == -EOPNOTSUPP, 0);

	char buf[40];
	fill(buf, 'x', sizeof(buf));
	named(&r, "wlt0");
	r.u.essid.pointer = buf;
	r.u.essid.length = 32;
	e = sys(__NR_ioctl, fd, SIOCGIWESSID, &r);
	result("essid_get", e == 0 && r.u.essid.length == 5 && same(buf, "vorixx", 6) && r.u.essid.pointer == buf,
	       e ? e : r.u.essid.length);
	fill(buf, 'x', sizeof(buf));
	r.u.essid.length = 4;
	e = sys(__NR_ioctl, fd, SIOCGIWESSID, &r);
	result("essid_get_short_e2big", e == -E2BIG && buf[0] == 'x', e);

	named(&r, "wlt0");
	r.u.essid.pointer = (void *)BAD_PTR;
	r.u.essid.length = 5;
	result("essid_set_bad_pointer", sys(__NR_ioctl, fd, SIOCSIWESSID, &r) == -EFAULT, 0);
	r.u.essid.pointer = "net32";
	e = sys(__NR_ioctl, fd, SIOCSIWESSID, &r);
	result("essid_set", e == 0, e);
	named(&r, "wlt0");
	fill(buf, 0, sizeof(buf));
	r.u.essid.pointer = buf;
	r.u.essid.length = 32;
	e = sys(__NR_ioctl, fd, SIOCGIWESSID, &r);
	result("essid_set_took", e == 0 && r.u.essid.length == 5 && same(buf, "net32", 6), e);

	struct iw_statistics st;
	named(&r, "wlt0");
	r.u.data.pointer = &st;
	r.u.data.length = 32;
	e = sys(__NR_ioctl, fd, SIOCGIWSTATS, &r);
	result("stats", e == 0 && r.u.data.length == 32 && st.status == 0x12 && st.miss.beacon == 6, e);
	r.u.data.length = 31;
	result("stats_short_e2big", sys(__NR_ioctl, fd, SIOCGIWSTATS, &r) == -E2BIG, 0);

	// A frequency set raises a wireless event; a 32-bit reader of the link
	// group gets it in the 32-bit layout: a 4-byte head (length, command)
	// and the first 8 bytes of the argument, 12 bytes in all.
	long nl = sock(1, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl sa;
	fill(&sa, 0, sizeof(sa));
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = 1; // link
	result("netlink_bind", nl >= 0 && sock(2, nl, (unsigned)&sa, sizeof(sa)) == 0, nl);
	named(&r, "wlt0");
	r.u.freq.m = 2412;
	r.u.freq.e = 6;
	r.u.freq.i = 7;
	e = sys(__NR_ioctl, fd, SIOCSIWFREQ, &r);
	result("freq_set", e == 0, e);
	static unsigned char msg[4096];
	int ev_len = -1, ev_head = -1, ev_cmd = -1, ev_m = -1;
	for (int tries = 0; tries < 8 && ev_len < 0; tries++) {
		long n = sock(10, nl, (unsigned)msg, sizeof(msg)); // recv
		if (n < (long)(sizeof(struct nlmsghdr) + IFINFOMSG_LEN))
			break;
		struct nlmsghdr *h = (struct nlmsghdr *)msg;
		if (h->nlmsg_type != RTM_NEWLINK)
			continue;
		unsigned off = NLMSG_HDRLEN + IFINFOMSG_LEN;
		while (off + 4 <= h->nlmsg_len && off + 4 <= (unsigned long)n) {
			unsigned short alen = *(unsigned short *)(msg + off), atype = *(unsigned short *)(msg + off + 2);
			if (alen < 4)
				break;
			if (atype == IFLA_WIRELESS && alen >= 8 + 4) {
				ev_len = alen - 4;
				ev_head = *(unsigned short *)(msg + off + 4);
				ev_cmd = *(unsigned short *)(msg + off + 6);
				ev_m = *(int *)(msg + off + 8);
				break;
			}
			off += (alen + 3u) & ~3u;
		}
	}
	result("event_32bit_layout", ev_len == 12 && ev_head == 12 && ev_cmd == SIOCSIWFREQ && ev_m == 2412,
	       ev_len * 100000 + ev_m);
	vt32_finish();
	return 0;
}
