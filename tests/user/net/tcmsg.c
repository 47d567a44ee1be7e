// Traffic-control, neighbour and rule requests over routing netlink that
// the kernel must refuse with the right error, and the few that must
// succeed around them. Numbers and layouts come from the kernel's headers.
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/pkt_sched_abi.h"
#include "vorix/neighbour_abi.h"
#include "vorix/fib_rules_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define ENOENT 2
#define ENODEV 19
#define EINVAL 22
#define EEXIST 17
#define EOPNOTSUPP 95
#define ERANGE 34
#define EAFNOSUPPORT 97

static long s_socket(int t, int p) { return vt_syscall3(__NR_socket, AF_NETLINK, t, p); }
static long s_sendto(long fd, const void *b, long n, int fl, const void *a, int al)
{
	return vt_syscall6(__NR_sendto, fd, (long)b, n, fl, (long)a, al);
}
static long s_recvfrom(long fd, void *b, long n, int fl) { return vt_syscall6(__NR_recvfrom, fd, (long)b, n, fl, 0, 0); }

struct tcreq {
	struct nlmsghdr h;
	struct tcmsg t;
	unsigned char attrs[256];
};

static unsigned char *attr_at(struct tcreq *r, unsigned *off, int type, int len, const void *data)
{
	struct rtattr *a = (struct rtattr *)(r->attrs + *off);
	a->rta_len = (unsigned short)(sizeof(*a) + len);
	a->rta_type = (unsigned short)type;
	unsigned char *p = (unsigned char *)(a + 1);
	for (int i = 0; i < len; i++)
		p[i] = data ? ((const unsigned char *)data)[i] : 0;
	*off += (unsigned)((sizeof(*a) + len + 3) & ~3u);
	return (unsigned char *)a;
}

enum { K = 1 << 0, O4 = 1 << 1, RATE_BAD = 1 << 2, RATE_OK = 1 << 3, STAB_BAD = 1 << 4, KIND_LONG = 1 << 5 };

// The kernel's answer to one request: 0, or the negative error.
static long tc_request(long fd, int type, int flags, int ifindex, unsigned handle, unsigned parent, unsigned info,
		       const char *kind, int extra, int trunc)
{
	static struct tcreq r;
	char *p = (char *)&r;
	for (unsigned i = 0; i < sizeof(r); i++)
		p[i] = 0;
	unsigned off = 0;
	if (kind)
		attr_at(&r, &off, TCA_KIND, (int)__builtin_strlen(kind) + 1, kind);
	if (extra & O4) {
		unsigned limit = 50;
		attr_at(&r, &off, TCA_OPTIONS, 4, &limit);
	}
	if (extra & (RATE_BAD | RATE_OK)) {
		struct gnet_estimator e = {(signed char)((extra & RATE_BAD) ? 4 : 0), 2};
		attr_at(&r, &off, TCA_RATE, sizeof(e), &e);
	}
	if (extra & STAB_BAD) {
		unsigned start = off;
		struct rtattr *nest = (struct rtattr *)attr_at(&r, &off, TCA_STAB, 0, 0);
		struct tc_sizespec s = {0};
		s.tsize = 3;
		unsigned short data[4] = {1, 2, 3, 4};
		attr_at(&r, &off, TCA_STAB_BASE, sizeof(s), &s);
		attr_at(&r, &off, TCA_STAB_DATA, sizeof(data), data);
		nest->rta_len = (unsigned short)(off - start);
	}
	if (extra & KIND_LONG) {
		// An attribute claiming more bytes than the message holds.
		struct rtattr *a = (struct rtattr *)attr_at(&r, &off, TCA_KIND, 4, "pfi");
		a->rta_len = 200;
	}
	r.h.nlmsg_len = (unsigned)(sizeof(r.h) + sizeof(r.t) + off);
	if (trunc)
		r.h.nlmsg_len = sizeof(r.h) + (unsigned)trunc;
	r.h.nlmsg_type = (unsigned short)type;
	r.h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
	r.h.nlmsg_seq = 9;
	r.t.tcm_ifindex = ifindex;
	r.t.tcm_handle = handle;
	r.t.tcm_parent = parent;
	r.t.tcm_info = info;
	struct sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
	if (s_sendto(fd, &r, r.h.nlmsg_len, 0, &k, sizeof(k)) < 0)
		return -1000;
	static char buf[8192];
	for (;;) {
		long n = s_recvfrom(fd, buf, sizeof(buf), 0);
		if (n < (long)sizeof(struct nlmsghdr))
			return -1001;
		struct nlmsghdr *h = (struct nlmsghdr *)buf;
		if (h->nlmsg_type == NLMSG_ERROR)
			return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	}
}

// A request of any type: a fixed header of hlen bytes (its first byte the
// family, the int at ifoff the interface when ifoff >= 0), one optional
// attribute, the message cut to trunc bytes of payload when trunc > 0.
static long raw_request(long fd, int type, int flags, unsigned hlen, unsigned char family, int ifoff, int ifindex,
			int atype, int alen, int trunc)
{
	static unsigned char buf[256];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = 0;
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	unsigned char *body = buf + sizeof(*h);
	body[0] = family;
	if (ifoff >= 0)
		*(int *)(body + ifoff) = ifindex;
	unsigned len = sizeof(*h) + ((hlen + 3) & ~3u);
	if (atype) {
		struct rtattr *a = (struct rtattr *)(buf + len);
		a->rta_type = (unsigned short)atype;
		a->rta_len = (unsigned short)(sizeof(*a) + alen);
		len += (unsigned)((sizeof(*a) + alen + 3) & ~3u);
	}
	h->nlmsg_len = trunc ? sizeof(*h) + (unsigned)trunc : len;
	h->nlmsg_type = (unsigned short)type;
	h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
	h->nlmsg_seq = 10;
	struct sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
	if (s_sendto(fd, buf, h->nlmsg_len, 0, &k, sizeof(k)) < 0)
		return -1000;
	static char rbuf[8192];
	for (;;) {
		long n = s_recvfrom(fd, rbuf, sizeof(rbuf), 0);
		if (n < (long)sizeof(struct nlmsghdr))
			return -1001;
		struct nlmsghdr *r = (struct nlmsghdr *)rbuf;
		if (r->nlmsg_type == NLMSG_ERROR)
			return ((struct nlmsgerr *)NLMSG_DATA(r))->error;
		if (r->nlmsg_type == NLMSG_DONE)
			return 0;
	}
}

#define CREATE (NLM_F_CREATE | NLM_F_EXCL)
#define ROOT TC_H_ROOT

int main(void)
{
	long fd = s_socket(SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
	VT_CHECK("tc.open", fd >= 0 && vt_syscall3(__NR_bind, fd, (long)&a, sizeof(a)) == 0);
	static const struct {
		const char *name;
		int type, flags, ifindex;
		unsigned handle, parent, info;
		const char *kind;
		int extra, trunc;
		long want;
	} cases[] = {
		{"tc.truncated-header", RTM_NEWQDISC, CREATE, 1, 0, ROOT, 0, "pfifo", 0, 10, -EINVAL},
		{"tc.attr-past-end", RTM_NEWQDISC, CREATE, 1, 0, ROOT, 0, 0, KIND_LONG, 0, -ENOENT},
		{"tc.no-device", RTM_NEWQDISC, CREATE, 999, 0, ROOT, 0, "pfifo", 0, 0, -ENODEV},
		{"tc.unknown-kind", RTM_NEWQDISC, CREATE, 1, 0, ROOT, 0, "nosuchkind", 0, 0, -ENOENT},
		{"tc.no-kind", RTM_NEWQDISC, CREATE, 1, 0, ROOT, 0, 0, 0, 0, -ENOENT},
		{"tc.kind-too-long", RTM_NEWQDISC, CREATE, 1, 0, ROOT, 0, "a_kind_name_too_long", 0, 0, -ERANGE},
		{"tc.mq-single-queue", RTM_NEWQDISC, CREATE, 1, 0, ROOT, 0, "mq", 0, 0, -EOPNOTSUPP},
		{"tc.handle-minor", RTM_NEWQDISC, CREATE, 1, 0x10005, ROOT, 0, "pfifo", 0, 0, -EINVAL},
		{"tc.no-parent-qdisc", RTM_NEWQDISC, CREATE, 1, 0, 0x50001, 0, "pfifo", 0, 0, -ENOENT},
		{"tc.bad-estimator", RTM_NEWQDISC, CREATE, 1, 0x10000, ROOT, 0, "pfifo", RATE_BAD, 0, -EINVAL},
		{"tc.bad-size-table", RTM_NEWQDISC, CREATE, 1, 0x10000, ROOT, 0, "pfifo", STAB_BAD, 0, -EINVAL},
		{"tc.without-create", RTM_NEWQDISC, 0, 1, 0x10000, ROOT, 0, "pfifo", 0, 0, -ENOENT},
		{"tc.add", RTM_NEWQDISC, CREATE, 1, 0x10000, ROOT, 0, "pfifo", O4 | RATE_OK, 0, 0},
		{"tc.add-again", RTM_NEWQDISC, CREATE, 1, 0x10000, ROOT, 0, "pfifo", 0, 0, -EEXIST},
		{"tc.change-other-kind", RTM_NEWQDISC, 0, 1, 0x10000, ROOT, 0, "bfifo", 0, 0, -EINVAL},
		{"tc.change", RTM_NEWQDISC, 0, 1, 0x10000, ROOT, 0, "pfifo", O4, 0, 0},
		{"tc.get-by-handle", RTM_GETQDISC, 0, 1, 0x10000, 0, 0, 0, 0, 0, 0},
		{"tc.get-wrong-handle", RTM_GETQDISC, 0, 1, 0x20000, ROOT, 0, 0, 0, 0, -EINVAL},
		{"tc.class-no-classes", RTM_NEWTCLASS, CREATE, 1, 0x10001, 0x10000, 0, 0, 0, 0, -EINVAL},
		{"tc.class-no-qdisc", RTM_GETTCLASS, 0, 1, 0x70001, 0x70000, 0, 0, 0, 0, -ENOENT},
		{"tc.filter-prio0-no-create", RTM_DELTFILTER, 0, 1, 0, 0x10000, 3, 0, 0, 0, -ENOENT},
		{"tc.filter-classless", RTM_NEWTFILTER, CREATE, 1, 1, 0x10000, 0x10003, "cgroup", 0, 0, -EINVAL},
		{"tc.filter-no-qdisc", RTM_NEWTFILTER, CREATE, 1, 1, 0x70000, 0x10003, "cgroup", 0, 0, -EINVAL},
		{"tc.filter-no-device", RTM_NEWTFILTER, CREATE, 999, 1, 0, 0x10003, "cgroup", 0, 0, -ENODEV},
		{"tc.del-without-parent", RTM_DELQDISC, 0, 1, 0x10000, 0, 0, 0, 0, 0, -EINVAL},
		{"tc.del", RTM_DELQDISC, 0, 1, 0, ROOT, 0, 0, 0, 0, 0},
		{"tc.get-after-del", RTM_GETQDISC, 0, 1, 0, ROOT, 0, 0, 0, 0, -ENOENT},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name,
			      tc_request(fd, cases[i].type, cases[i].flags, cases[i].ifindex, cases[i].handle,
					 cases[i].parent, cases[i].info, cases[i].kind, cases[i].extra, cases[i].trunc),
			      cases[i].want);

	// Neighbour and rule messages: the checks before the family's own, and
	// family 10, which no table serves here.
	static const struct {
		const char *name;
		int type, flags;
		unsigned hlen;
		unsigned char family;
		int ifoff, ifindex, atype, alen, trunc;
		long want;
	} other[] = {
		{"neigh.short", RTM_DELNEIGH, 0, sizeof(struct ndmsg), 2, 4, 1, NDA_DST, 4, 6, -EINVAL},
		{"neigh.no-dst", RTM_NEWNEIGH, CREATE, sizeof(struct ndmsg), 2, 4, 1, 0, 0, 0, -EINVAL},
		{"neigh.no-device", RTM_NEWNEIGH, CREATE, sizeof(struct ndmsg), 2, 4, 999, NDA_DST, 4, 0, -ENODEV},
		{"neigh.no-family", RTM_NEWNEIGH, CREATE, sizeof(struct ndmsg), 10, 4, 1, NDA_DST, 4, 0, -EAFNOSUPPORT},
		{"neigh.del-no-family", RTM_DELNEIGH, 0, sizeof(struct ndmsg), 10, 4, 1, NDA_DST, 4, 0, -EAFNOSUPPORT},
		{"neigh.dump", RTM_GETNEIGH, NLM_F_DUMP, 1, 0, -1, 0, 0, 0, 0, 0},
		{"neightbl.no-name", RTM_SETNEIGHTBL, 0, sizeof(struct ndtmsg), 2, -1, 0, 0, 0, 0, -EINVAL},
		{"rule.short", RTM_NEWRULE, CREATE, sizeof(struct fib_rule_hdr), 2, -1, 0, 0, 0, 4, -EINVAL},
		{"rule.no-family", RTM_NEWRULE, CREATE, sizeof(struct fib_rule_hdr), 10, -1, 0, 0, 0, 0, -EAFNOSUPPORT},
		{"rule.del-no-family", RTM_DELRULE, 0, sizeof(struct fib_rule_hdr), 10, -1, 0, 0, 0, 0, -EAFNOSUPPORT},
	};
	for (unsigned i = 0; i < sizeof(other) / sizeof(other[0]); i++)
		vt_expect_ret(other[i].name,
			      raw_request(fd, other[i].type, other[i].flags, other[i].hlen, other[i].family, other[i].ifoff,
					  other[i].ifindex, other[i].atype, other[i].alen, other[i].trunc),
			      other[i].want);
	vt_end();
	return 0;
}
