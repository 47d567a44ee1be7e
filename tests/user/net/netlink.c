// Netlink sockets from user space: creation errors, automatic and explicit
// port ids, unicast between user sockets, a full receiver, multicast with
// overrun reporting, the options, uevents of a kernel socket, the listing
// file, and what an unprivileged process may not do. Numbers and layouts
// come from the kernel's headers.
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/if_packet_abi.h"
#include "vorix/scsi_netlink_abi.h"
#include "vorix/socket_abi.h"
#include "vorix/fcntl.h"
#include "vorix/filter.h"
#include "vorix/genetlink_abi.h"
#include "vt.h"

// Raw system calls report failure as a negated error number, so the expectations below are written
// as -EINVAL and the like and compared directly with the call's result.
#define EPERM 1
#define EAGAIN 11
#define EINVAL 22
#define ENOPROTOOPT 92
#define EPROTONOSUPPORT 93
#define ESOCKTNOSUPPORT 94
#define EOPNOTSUPP 95
#define EADDRINUSE 98
#define ENOBUFS 105
#define ENODEV 19
#define ENXIO 6
#define EMSGSIZE 90
#define ENETDOWN 100
#define ECONNREFUSED 111
#define EBADMSG 74
#define EPROTOTYPE 91
#define ESRCH 3
#define ENOENT 2
#define EBUSY 16

// The family is fixed to AF_NETLINK here. The wrappers after it take any descriptor and address,
// which is why test_packet opens its AF_PACKET sockets with the bare system call but reuses the
// rest.
static long s_socket(int t, int p) { return vt_syscall3(__NR_socket, AF_NETLINK, t, p); }
static long s_bind(long fd, const void *a, int l) { return vt_syscall3(__NR_bind, fd, a, l); }
static long s_sendto(long fd, const void *b, long n, int fl, const void *a, int al)
{
	return vt_syscall6(__NR_sendto, fd, (long)b, n, fl, (long)a, al);
}
// The address length al is read and written: the caller sets it to the room in a, and the kernel
// puts the source address's length there. Callers that don't care about the source pass 0 for
// both.
static long s_recvfrom(long fd, void *b, long n, int fl, void *a, int *al)
{
	return vt_syscall6(__NR_recvfrom, fd, (long)b, n, fl, (long)a, (long)al);
}
static long s_setopt(long fd, int lvl, int opt, const void *v, int l) { return vt_syscall6(__NR_setsockopt, fd, lvl, opt, (long)v, l, 0); }
static long s_getopt(long fd, int lvl, int opt, void *v, int *l) { return vt_syscall6(__NR_getsockopt, fd, lvl, opt, (long)v, (long)l, 0); }
static long s_getname(long fd, void *a, int *l) { return vt_syscall3(__NR_getsockname, fd, a, l); }
static long s_close(long fd) { return vt_syscall1(__NR_close, fd); }

// Builds an address for both directions. When binding, pid 0 asks for an automatic port id; as a
// destination it means the kernel. The groups argument is a bit mask with group 1 in bit 0, unlike
// the membership options, which take a group number.
static struct sockaddr_nl nladdr(unsigned pid, unsigned groups)
{
	struct sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
	return a;
}

// Asks the kernel which port id a socket holds; an unbound one gives 0. The address starts out as
// 7, 7 so that a call which reports success without writing anything can't pass for an unbound
// socket, and a failure gives a number that no check expects.
static unsigned port_of(long fd)
{
	struct sockaddr_nl a = nladdr(7, 7);
	int l = sizeof(a);
	if (s_getname(fd, &a, &l) < 0 || l != sizeof(a))
		return 0xdeadbeef;
	return a.nl_pid;
}

// Opens a raw netlink socket and binds it in one step. The result is a descriptor or some negative
// number: the error of the socket call, or plain -1 when the bind fails. Callers can therefore
// test the sign but not learn why the bind was refused.
static long bound(int proto, unsigned pid, unsigned groups)
{
	long fd = s_socket(SOCK_RAW, proto);
	struct sockaddr_nl a = nladdr(pid, groups);
	if (fd >= 0 && s_bind(fd, &a, sizeof(a)) < 0) {
		// Without this a refused bind would leave the descriptor open for the rest of the run.
		s_close(fd);
		return -1;
	}
	return fd;
}

static void test_create(void)
{
	// The refusals cover the type and the protocol separately: a stream type on a protocol that
	// exists, then numbers past the end, below zero, and inside the range but with nothing
	// registered.
	static const struct {
		const char *name;
		int type, proto;
		long want;
	} cases[] = {
		{"create.stream", SOCK_STREAM, NETLINK_KOBJECT_UEVENT, -ESOCKTNOSUPPORT},
		{"create.proto32", SOCK_RAW, 32, -EPROTONOSUPPORT},
		{"create.negative", SOCK_RAW, -1, -EPROTONOSUPPORT},
		{"create.unregistered", SOCK_DGRAM, 5, -EPROTONOSUPPORT},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, s_socket(cases[i].type, cases[i].proto), cases[i].want);
	// Datagram sockets are accepted as well as the raw ones used elsewhere. Listening has no
	// meaning for either, hence the refusal that follows.
	long fd = s_socket(SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	VT_CHECK("create.dgram", fd >= 0);
	vt_expect_ret("ops.listen", vt_syscall2(__NR_listen, fd, 1), -EOPNOTSUPP);
	s_close(fd);
}

// The checks depend on their order. Sockets a and b autobind first and second, c stays unbound
// until it sends, and the byte c sends is left in a's queue for the unicast checks further down.
// An earlier uevent socket still holding the process id as its port would shift the numbers.
static void test_ports(void)
{
	long a = bound(NETLINK_KOBJECT_UEVENT, 0, 0);
	long b = bound(NETLINK_KOBJECT_UEVENT, 0, 0);
	long c = s_socket(SOCK_RAW, NETLINK_KOBJECT_UEVENT);
	// The first takes the process id, the later ones count down from -4097.
	vt_expect_ret("autobind.first", port_of(a), vt_syscall0(__NR_getpid));
	// Port ids are unsigned, so -4097 is stored as 4294963199. The cast brings back the signed
	// form used in the expectation.
	vt_expect_ret("autobind.second", (int)port_of(b), -4097);
	vt_expect_ret("unbound.port", port_of(c), 0);
	char x = 'x';
	struct sockaddr_nl to = nladdr(port_of(a), 0);
	// Sending from an unbound socket binds it on the way. The process id belongs to a and -4097 to
	// b, so c ends up with -4098.
	vt_expect_ret("autobind.on-send", s_sendto(c, &x, 1, 0, &to, sizeof(to)), 1);
	vt_expect_ret("autobind.third", (int)port_of(c), -4098);

	// The three refused binds have to come first: they must leave d unbound, or the explicit bind
	// after them would fail. Once that one has succeeded, moving to a different port is refused.
	long d = s_socket(SOCK_RAW, NETLINK_KOBJECT_UEVENT);
	struct sockaddr_nl taken = nladdr(port_of(a), 0);
	vt_expect_ret("bind.in-use", s_bind(d, &taken, sizeof(taken)), -EADDRINUSE);
	// A sockaddr_nl takes 12 bytes, so 8 end before the groups field.
	vt_expect_ret("bind.short", s_bind(d, &taken, 8), -EINVAL);
	struct sockaddr_nl wrong = {AF_UNIX, 0, 4242, 0};
	vt_expect_ret("bind.family", s_bind(d, &wrong, sizeof(wrong)), -EINVAL);
	struct sockaddr_nl mine = nladdr(4242, 0);
	vt_expect_ret("bind.explicit", s_bind(d, &mine, sizeof(mine)), 0);
	vt_expect_ret("bind.explicit.port", port_of(d), 4242);
	struct sockaddr_nl other = nladdr(4243, 0);
	vt_expect_ret("bind.rebind", s_bind(d, &other, sizeof(other)), -EINVAL);

	// Unicast between user sockets: the sender's port id is the source.
	char buf[16];
	// The non-zero start values make sure that the zero group mask checked below was written by
	// the kernel.
	struct sockaddr_nl from = nladdr(1, 1);
	int fl = sizeof(from);
	// This reads the byte queued by the autobind.on-send check. The call has no MSG_DONTWAIT, so
	// it would wait here if that send had delivered nothing.
	vt_expect_ret("unicast.recv", s_recvfrom(a, buf, sizeof(buf), 0, &from, &fl), 1);
	VT_CHECK("unicast.source", fl == sizeof(from) && (int)from.nl_pid == -4098 && from.nl_groups == 0 && buf[0] == 'x');
	// Port 4243 has no owner because the rebind of d to it was refused above.
	vt_expect_ret("unicast.nobody", s_sendto(c, &x, 1, 0, &other, sizeof(other)), -ECONNREFUSED);
	vt_expect_ret("unicast.short-addr", s_sendto(c, &x, 1, 0, &other, 6), -EINVAL);
	vt_expect_ret("recv.oob", s_recvfrom(a, buf, 1, MSG_OOB, 0, 0), -EOPNOTSUPP);

	// A full receiver: a user sender gets EAGAIN and the receiver is not
	// told of an overrun.
	int small = 1;
	vt_expect_ret("full.rcvbuf", s_setopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
	struct sockaddr_nl tob = nladdr(port_of(b), 0);
	long r = 0;
	int sent = 0;
	// The limit of 1000 ends the loop if the receiver never fills up. In that case r is still 16
	// and the check for -EAGAIN fails instead of the test hanging.
	while (sent < 1000 && (r = s_sendto(c, buf, 16, MSG_DONTWAIT, &tob, sizeof(tob))) == 16)
		sent++;
	VT_CHECK("full.eagain", r == -EAGAIN && sent > 0);
	// The first read must return a queued message and not an error. For unicast the sender is told
	// of the full queue, so no overrun is recorded against b. Compare the flood in test_multicast,
	// where the receiver is told.
	vt_expect_ret("full.no-enobufs", s_recvfrom(b, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), 16);
	// MSG_TRUNC gives the whole length of a longer message.
	while (s_recvfrom(b, buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
		;
	// The queue of b was emptied just above, which makes this message the next one read and leaves
	// room for it.
	vt_expect_ret("trunc.send", s_sendto(c, "0123456789", 10, 0, &tob, sizeof(tob)), 10);
	// Four bytes are copied but the result is 10, which tells a reader how large a buffer it would
	// have needed.
	vt_expect_ret("trunc.len", s_recvfrom(b, buf, 4, MSG_TRUNC, 0, 0), 10);
	s_close(a);
	s_close(b);
	s_close(c);
	s_close(d);
}

// Four sockets take part: tx sends, rx subscribes at bind time, other joins through the option,
// and quiet subscribes but turns overrun reports off. They first share one message, then a flood
// that rx and quiet can't hold.
static void test_multicast(void)
{
	long tx = bound(NETLINK_KOBJECT_UEVENT, 0, 0);
	long rx = bound(NETLINK_KOBJECT_UEVENT, 0, 1);
	long quiet = bound(NETLINK_KOBJECT_UEVENT, 0, 1);
	long other = bound(NETLINK_KOBJECT_UEVENT, 0, 0);
	int one = 1, v = 0, l = sizeof(v);
	// The option takes a group number while bind takes a mask. Number 1 and mask 1 happen to name
	// the same group, so other now listens to what rx and quiet listen to.
	vt_expect_ret("opt.join", s_setopt(other, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &one, sizeof(one)), 0);
	vt_expect_ret("opt.no-enobufs", s_setopt(quiet, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof(one)), 0);
	vt_expect_ret("opt.get", s_getopt(quiet, SOL_NETLINK, NETLINK_NO_ENOBUFS, &v, &l), 0);
	VT_CHECK("opt.get.value", v == 1 && l == 4);
	// Two bytes can't hold the int that the option returns, so the call is refused instead of
	// giving a cut value.
	l = 2;
	vt_expect_ret("opt.get.short", s_getopt(quiet, SOL_NETLINK, NETLINK_PKTINFO, &v, &l), -EINVAL);
	// Group numbers start at 1, and the mask in an address has 32 bits, so 0 and 33 lie just
	// outside it on either side. An unknown option and an unknown level give the same error.
	static const struct {
		const char *name;
		int level, opt, val;
		long want;
	} bad[] = {
		{"opt.group0", SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 0, -EINVAL},
		{"opt.group33", SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33, -EINVAL},
		{"opt.unknown", SOL_NETLINK, 99, 1, -ENOPROTOOPT},
		{"opt.level", SOL_NETLINK + 1, NETLINK_PKTINFO, 1, -ENOPROTOOPT},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		vt_expect_ret(bad[i].name, s_setopt(rx, bad[i].level, bad[i].opt, &bad[i].val, 4), bad[i].want);

	// To group 1: every subscriber but the sender gets it; the unicast
	// part goes to port 0, the kernel socket, which takes no input.
	struct sockaddr_nl grp = nladdr(0, 1);
	// The error concerns the unicast part alone and doesn't mean that the multicast failed. The
	// three receives below show that the copies were delivered all the same.
	vt_expect_ret("mcast.send", s_sendto(tx, "m", 1, 0, &grp, sizeof(grp)), -ECONNREFUSED);
	char buf[64];
	struct sockaddr_nl from;
	int fl = sizeof(from);
	vt_expect_ret("mcast.rx", s_recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl), 1);
	// The source carries the sender's port id together with the mask of the group it was sent to,
	// so a reader can tell multicast from unicast, where the groups field is 0.
	VT_CHECK("mcast.source", from.nl_pid == port_of(tx) && from.nl_groups == 1);
	vt_expect_ret("mcast.joined", s_recvfrom(other, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), 1);
	vt_expect_ret("mcast.quiet", s_recvfrom(quiet, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), 1);

	// Flood: the slow subscriber learns of the loss once, then reads on;
	// the one that opted out never hears of it.
	int small = 1;
	(void)s_setopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	(void)s_setopt(quiet, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	(void)s_setopt(other, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &one, sizeof(one));
	// The results are ignored because an attempt may return the same -ECONNREFUSED as above even
	// when its copies are delivered. Nobody reads during the loop, so 50 messages of 64 bytes
	// overrun the two shrunken queues.
	for (int i = 0; i < 50; i++)
		(void)s_sendto(tx, buf, 64, 0, &grp, sizeof(grp));
	// The recorded overrun comes out ahead of the messages that did fit, and reading it clears it.
	// The next read therefore returns 64 bytes from the queue.
	vt_expect_ret("flood.enobufs", s_recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -ENOBUFS);
	vt_expect_ret("flood.then-data", s_recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), 64);
	// With NETLINK_NO_ENOBUFS set, the first read after the same flood already returns data.
	vt_expect_ret("flood.quiet", s_recvfrom(quiet, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), 64);
	// This socket left the group before the flood and its one earlier message has been read, so
	// its queue must be empty.
	vt_expect_ret("flood.dropped-member", s_recvfrom(other, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);
	s_close(tx);
	s_close(rx);
	s_close(quiet);
	s_close(other);
}


// A link request as it goes over the wire: 16 bytes of netlink header, 16 of link data, then
// attributes from offset 32. A length of 32 thus means no attributes, and 40 means one attribute
// of 8 bytes.
struct rtreq {
	struct nlmsghdr h;
	struct ifinfomsg i;
	unsigned char attrs[64];
};

// Sends len bytes of a routing request to the kernel.
static long rt_send(long fd, struct rtreq *r, unsigned len)
{
	struct sockaddr_nl k = nladdr(0, 0);
	return s_sendto(fd, r, len, 0, &k, sizeof(k));
}

// Builds a request with the fields not given set to zero. The length goes into the header as it
// is, without a check against the struct or against what is sent later, which lets the malformed
// cases lie about it. Callers fill in attributes and flags themselves. The sequence number is
// fixed at 77, and the dump check looks for it in the answer.
static struct rtreq rt_make(int type, int flags, unsigned len, int ifindex)
{
	struct rtreq r;
	char *p = (char *)&r;
	for (unsigned i = 0; i < sizeof(r); i++)
		p[i] = 0;
	r.h.nlmsg_len = len;
	r.h.nlmsg_type = (unsigned short)type;
	r.h.nlmsg_flags = (unsigned short)flags;
	r.h.nlmsg_seq = 77;
	r.i.ifi_index = ifindex;
	return r;
}

// The next message's error (or 1 for a message that is not an error),
// with its length; -1000 when nothing is queued.
static int rt_reply(long fd, unsigned *len, int *type)
{
	// The buffer is shared by all calls, so results leave through the return value and the two
	// pointers. One call takes one datagram and looks at its first message alone, so a dump, which
	// can pack several messages into a datagram, needs a loop of its own.
	static char buf[8192];
	long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	// A failed receive lands here too, since its result is negative. The length and type are then
	// left as the caller had them.
	if (n < (long)sizeof(struct nlmsghdr))
		return -1000;
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	*len = h->nlmsg_len;
	*type = h->nlmsg_type;
	if (h->nlmsg_type != NLMSG_ERROR)
		return 1;
	// An acknowledgement is an error message with error 0. A return of 0 therefore means accepted,
	// and a negative one refused.
	return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
}

static void test_rtnetlink(void)
{
	long fd = bound(NETLINK_ROUTE, 0, 0);
	VT_CHECK("rtnl.open", fd >= 0);
	// Another protocol is another port space.
	long twin = bound(NETLINK_ROUTE, 4242, 0);
	VT_CHECK("rtnl.same-port-other-protocol", twin >= 0);
	s_close(twin);
	// The expected lengths follow from the layout. A refusal holds a 16-byte header, a 4-byte
	// error and the whole request: a 20-byte request gives 40, and one of 32 gives 52. Success
	// returns just the request's header, so 16 + 4 + 16 = 36. Refusals arrive even without
	// NLM_F_ACK, while a message without NLM_F_REQUEST is not acted on and is answered only if it
	// asks for an acknowledgement.
	static const struct {
		const char *name;
		int type, flags;
		unsigned len;
		int ifindex, attr_type;
		int want;	  // the acknowledgement's error, or -1000 for no answer
		unsigned ack_len; // its length
	} cases[] = {
		{"rtnl.type84", 84, NLM_F_REQUEST | NLM_F_ACK, 20, 0, 0, -EOPNOTSUPP, 40},
		{"rtnl.no-family", RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 16, 0, 0, 0, 36},
		{"rtnl.short-link", RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 20, 1, 0, -EINVAL, 40},
		{"rtnl.no-such-index", RTM_GETLINK, NLM_F_REQUEST, 32, 9999, 0, -ENODEV, 52},
		{"rtnl.no-index-no-name", RTM_GETLINK, NLM_F_REQUEST, 32, 0, 0, -EINVAL, 52},
		{"rtnl.set-unknown-attr", RTM_SETLINK, NLM_F_REQUEST, 40, 1, 30, -EINVAL, 60},
		{"rtnl.set-nothing-ack", RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 32, 1, 0, 0, 36},
		{"rtnl.not-request", RTM_GETLINK, NLM_F_ACK, 32, 1, 0, 0, 36},
		{"rtnl.not-request-no-ack", RTM_GETLINK, 0, 32, 1, 0, -1000, 0},
		{"rtnl.len-past-data", RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 200, 1, 0, -1000, 0},
		{"rtnl.truncated-header", RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 10, 1, 0, -1000, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct rtreq r = rt_make(cases[i].type, cases[i].flags, cases[i].len, cases[i].ifindex);
		// Normally the bytes sent match the length in the header. For the case that claims 200,
		// only 40 are sent, so the header points past the data. The case of 10 sends less than a
		// full header.
		unsigned sent = cases[i].len < 64 ? cases[i].len : 40;
		if (cases[i].attr_type) {
			struct rtattr *a = (struct rtattr *)r.attrs;
			// Four bytes of attribute header and four of value, which stay zero from rt_make. It
			// fills bytes 32 to 39 of the 40-byte request.
			a->rta_len = 8;
			a->rta_type = (unsigned short)cases[i].attr_type;
		}
		long n = rt_send(fd, &r, sent);
		unsigned len = 0;
		int type = 0;
		int got = rt_reply(fd, &len, &type);
		// When no answer came, len was never written, so it is compared only if there was one.
		vt_result(cases[i].name, n == (long)sent && got == cases[i].want && (got == -1000 || len == cases[i].ack_len),
			  "send %ld, answer %d (len %u), want %d (len %u)", n, got, len, cases[i].want, cases[i].ack_len);
		// Empties the queue, so that a surplus answer to this case isn't taken for the answer to
		// the next.
		while (rt_reply(fd, &len, &type) != -1000)
			;
	}

	// A get by name answers with the link; attributes a reader may add
	// beyond those known are ignored.
	struct rtreq r = rt_make(RTM_GETLINK, NLM_F_REQUEST, 48, 0);
	struct rtattr *a = (struct rtattr *)r.attrs;
	// The length counts the 4-byte header and "lo" with its terminator, which makes 7, without the
	// padding. The next attribute starts at the following multiple of 4, offset 8, and the request
	// adds up to 32 + 8 + 8 = 48 bytes.
	a->rta_len = 7;
	a->rta_type = IFLA_IFNAME;
	r.attrs[4] = 'l', r.attrs[5] = 'o', r.attrs[6] = 0;
	a = (struct rtattr *)(r.attrs + 8);
	a->rta_len = 8;
	a->rta_type = 29;
	unsigned len = 0;
	int type = 0;
	vt_expect_ret("rtnl.get-by-name.send", rt_send(fd, &r, 48), 48);
	// A result of 1 means that a message other than an error came back. No acknowledgement was
	// asked for, so nothing should be left in the queue to disturb the dump below.
	VT_CHECK("rtnl.get-by-name", rt_reply(fd, &len, &type) == 1 && type == RTM_NEWLINK);

	// A dump: links with NLM_F_MULTI, then DONE with 0 and no acknowledgement.
	r = rt_make(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, 32, 0);
	vt_expect_ret("rtnl.dump.send", rt_send(fd, &r, 32), 32);
	static char buf[8192];
	long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	VT_CHECK("rtnl.dump.first", n > 0 && h->nlmsg_type == RTM_NEWLINK && (h->nlmsg_flags & NLM_F_MULTI) &&
					    h->nlmsg_seq == 77);
	int done = 0, links = 0;
	// Goes through the datagrams one at a time and the messages within each. The DONE message
	// carries a result: 0 sets done to 1, while anything else sets it to -1, which also ends the
	// loop but fails the check. A failed receive leaves n negative, so the inner loop doesn't run.
	// Ten rounds are the limit in case DONE never comes.
	for (int k = 0; k < 10 && !done; k++) {
		int rem = (int)n;
		for (h = (struct nlmsghdr *)buf; NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_type == RTM_NEWLINK)
				links++;
			if (h->nlmsg_type == NLMSG_DONE)
				done = *(int *)NLMSG_DATA(h) == 0 ? 1 : -1;
		}
		if (!done)
			n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	}
	VT_CHECK("rtnl.dump.done", done == 1 && links >= 1);
	// The request had NLM_F_ACK set, but DONE already closes the exchange, so no acknowledgement
	// may follow it.
	VT_CHECK("rtnl.dump.no-ack", rt_reply(fd, &len, &type) == -1000);
	s_close(fd);
}

// Looks for s as one whole string in a buffer of zero-terminated strings. Matching starts at the
// beginning of the buffer or just after a zero, and the terminator must lie within n. With
// "ACTION=change" in the buffer, "ACTION=chang" and "change" are both not found.
static int has(const char *buf, int n, const char *s)
{
	// The step is empty because the body moves i itself, to the terminator of the current string
	// and then one past it.
	for (int i = 0; i < n; i += 0) {
		int j = 0;
		while (s[j] && i + j < n && buf[i + j] == s[j])
			j++;
		if (!s[j] && i + j < n && buf[i + j] == 0)
			return 1;
		while (i < n && buf[i])
			i++;
		i++;
	}
	return 0;
}

static void test_uevent(void)
{
	// The listener has to exist before the event is triggered, because a multicast is delivered to
	// current subscribers and not kept for later ones.
	long rx = bound(NETLINK_KOBJECT_UEVENT, 0, 1);
	long fd = vt_syscall3(__NR_open, "/sys/bus/platform/uevent", O_WRONLY, 0);
	VT_CHECK("uevent.open", fd >= 0);
	vt_expect_ret("uevent.trigger", vt_syscall3(__NR_write, fd, "change\n", 7), 7);
	s_close(fd);
	char buf[1024];
	// Port 0 is what marks the kernel as sender, so the address starts with other values to show
	// that the zero was really filled in.
	struct sockaddr_nl from = nladdr(9, 9);
	int fl = sizeof(from);
	// The read doesn't wait: the event is expected in the queue by the time the write to the
	// uevent file has returned.
	long n = s_recvfrom(rx, buf, sizeof(buf) - 1, MSG_DONTWAIT, &from, &fl);
	VT_CHECK("uevent.received", n > 0);
	if (n > 0) {
		VT_CHECK("uevent.header", has(buf, (int)n, "change@/bus/platform"));
		VT_CHECK("uevent.vars", has(buf, (int)n, "ACTION=change") && has(buf, (int)n, "DEVPATH=/bus/platform"));
		VT_CHECK("uevent.no-helper-vars", !has(buf, (int)n, "HOME=/"));
		VT_CHECK("uevent.from-kernel", from.nl_pid == 0 && from.nl_groups == 1);
	}
	s_close(rx);
}

// The names of the links a dump lists, comma-separated.
static void uevent_trigger(void)
{
	// No result is checked here. A trigger that fails shows up in the caller as an event that
	// never arrives.
	long fd = vt_syscall3(__NR_open, "/sys/bus/platform/uevent", O_WRONLY, 0);
	(void)vt_syscall3(__NR_write, fd, "change\n", 7);
	s_close(fd);
}

// A listener whose filter keeps only the first 4 bytes of a uevent cuts
// its own copy, never what the listeners after it get: neither when the
// cut copy is queued nor when it finds the listener's queue full.
static void test_uevent_filter(void)
{
	long full = bound(NETLINK_KOBJECT_UEVENT, 0, 1);
	// The last to subscribe is visited first.
	long cut = bound(NETLINK_KOBJECT_UEVENT, 0, 1);
	// A one-instruction filter. The value it returns is the number of bytes to keep, so 4 accepts
	// the message but cuts it to 4 bytes.
	struct sock_filter keep4[] = {{BPF_RET | BPF_K, 0, 0, 4}};
	struct sock_fprog prog = {1, keep4};
	vt_expect_ret("ufilter.attach", s_setopt(cut, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)), 0);
	char buf[1024];
	uevent_trigger();
	vt_expect_ret("ufilter.cut", s_recvfrom(cut, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), 4);
	long n = s_recvfrom(full, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	// Finding the ACTION string proves more than the length does: it lies after the header string,
	// well past the first 4 bytes.
	vt_result("ufilter.others-whole", n > 4 && has(buf, (int)n, "ACTION=change"), "%ld bytes", n);

	// The filtering listener overruns: its cut copy is refused.
	int small = 1;
	(void)s_setopt(cut, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	// These events go unread by cut, whose shrunken queue fills up. They also pile up in full,
	// which is emptied next so that its following read returns the fourth event, the one sent
	// while cut has no room.
	for (int i = 0; i < 3; i++)
		uevent_trigger();
	while (s_recvfrom(full, buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
		;
	uevent_trigger();
	n = s_recvfrom(full, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	vt_result("ufilter.overrun-others-whole", n > 4 && has(buf, (int)n, "ACTION=change"), "%ld bytes", n);
	// The refused copy counts as an overrun for the filtering socket, and the report comes ahead
	// of whatever it has queued.
	vt_expect_ret("ufilter.overrun-reported", s_recvfrom(cut, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -ENOBUFS);
	s_close(cut);
	s_close(full);
}

// A port id taken in one network namespace is free in another.
static void test_netns_ports(void)
{
	// The parent keeps this port for the whole test. If it were closed before the child binds, the
	// child's success would prove nothing.
	long mine = bound(NETLINK_KOBJECT_UEVENT, 4343, 0);
	VT_CHECK("netns.port", mine >= 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// The child changes namespace before it opens its socket, because a socket belongs to the
		// namespace it was created in. A failed unshare skips the bind and goes into the exit code
		// as a failure.
		int ok = vt_syscall1(__NR_unshare, 0x40000000) == 0;
		ok = ok && bound(NETLINK_KOBJECT_UEVENT, 4343, 0) >= 0;
		// The child has to end here. If it returned, it would run the remaining tests a second
		// time.
		vt_syscall1(__NR_exit, ok ? 0 : 1);
	}
	// Starting from -1 means that a wait which stores nothing counts as a failure. A status of 0
	// stands for a child that exited normally with code 0.
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("netns.port-free-elsewhere", status == 0);
	s_close(mine);
}

// A process in a new pid namespace autobinds to the number that
// namespace gives it.
static void test_pidns_autobind(void)
{
	// With no stack given, the child continues on a copy of the parent's, as after a fork. It is
	// process 1 in its new pid namespace, but it still shares the network namespace, so port 1 has
	// to be free there: a socket still bound to it would make autobinding choose another number.
	long pid = vt_syscall6(__NR_clone, 0x20000000 /* CLONE_NEWPID */ | 17 /* SIGCHLD */, 0, 0, 0, 0, 0);
	if (pid == 0) {
		long fd = bound(NETLINK_KOBJECT_UEVENT, 0, 0);
		long me = vt_syscall0(__NR_getpid);
		vt_syscall1(__NR_exit, fd >= 0 && me == 1 && port_of(fd) == 1 ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("pidns.autobind", pid > 0 && status == 0);
}

// Options set at once from two processes on one socket: neither store
// undoes the other (it matters with more than one processor).
static void test_option_race(void)
{
	// The mapping is shared so that the child sees the parent's store to the stop flag after the
	// fork. In ordinary memory each process would have its own copy and the child would never
	// stop.
	volatile int *stop = (volatile int *)vt_syscall6(__NR_mmap, 0, 4096, 3, 0x21 /* shared, anonymous */, -1, 0);
	// A failed mapping comes back as a negative error number. The test then ends without reporting
	// a result.
	if ((long)stop < 0)
		return;
	// Opened before the fork, so both processes work on the same socket and not on two separate
	// ones.
	long fd = bound(NETLINK_KOBJECT_UEVENT, 0, 0);
	*stop = 0;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		for (int i = 0; !*stop; i++) {
			int v = i & 1;
			(void)s_setopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &v, 4);
		}
		vt_syscall1(__NR_exit, 0);
	}
	int lost = 0, i = 0;
	// The parent alternates one option between 0 and 1 and reads it back at once, while the child
	// does the same to a different option. The child never touches NETLINK_BROADCAST_ERROR, so a
	// value that differs means its store overwrote the parent's. Since got starts at -1, a failed
	// read also counts as lost.
	for (; i < 100000 && !lost; i++) {
		int v = i & 1, got = -1, len = 4;
		(void)s_setopt(fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &v, 4);
		(void)s_getopt(fd, SOL_NETLINK, NETLINK_BROADCAST_ERROR, &got, &len);
		lost = got != v;
	}
	*stop = 1;
	// The flag must be set before this wait, because the child loops until it sees it.
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	vt_result("opt.race", !lost, "lost at round %d", i);
	s_close(fd);
}

// A generic netlink request: 16 bytes of netlink header and 4 of generic header, so attributes
// start at offset 20.
struct gnreq {
	struct nlmsghdr h;
	struct genlmsghdr g;
	unsigned char attrs[32];
};

// A controller request for command cmd naming the family by name (or by
// identifier when name is null and id is non-zero); its length.
static unsigned gn_make(struct gnreq *r, int type, int flags, int cmd, const char *name, unsigned short id)
{
	char *p = (char *)r;
	for (unsigned i = 0; i < sizeof(*r); i++)
		p[i] = 0;
	unsigned len = sizeof(r->h) + sizeof(r->g);
	// An attribute begins with two 16-bit numbers, its length and its type, followed by the value.
	unsigned short *a = (unsigned short *)r->attrs;
	if (name) {
		unsigned n = 0;
		while (name[n])
			n++;
		// The length counts the header and the terminator but not the padding. For "nlctrl" that
		// is 4 + 6 + 1 = 11, while the request grows by the padded 12, from 20 to 32 bytes. Names
		// are limited to 27 characters by the 32 bytes of attrs.
		a[0] = (unsigned short)(4 + n + 1);
		a[1] = CTRL_ATTR_FAMILY_NAME;
		for (unsigned i = 0; i <= n; i++)
			r->attrs[4 + i] = (unsigned char)name[i];
		len += (4 + n + 1 + 3) & ~3u;
	} else if (id) {
		// Four bytes of header and a 16-bit identifier make 6, padded to 8. With neither a name
		// nor an identifier, the request stays at 20 bytes and has no attribute.
		a[0] = 6;
		a[1] = CTRL_ATTR_FAMILY_ID;
		a[2] = id;
		len += 8;
	}
	r->h.nlmsg_len = len;
	r->h.nlmsg_type = (unsigned short)type;
	r->h.nlmsg_flags = (unsigned short)flags;
	r->h.nlmsg_seq = 91;
	r->g.cmd = (unsigned char)cmd;
	r->g.version = 1;
	return len;
}

// The answer to one controller request: 1 and the family identifier it
// describes, an acknowledgement's error, or -1000 for nothing.
static int gn_ask(long fd, const char *name, unsigned short id, int cmd, int type, int flags, unsigned len_override,
		  int *fam_id)
{
	struct gnreq r;
	unsigned len = gn_make(&r, type, flags, cmd, name, id);
	// The override changes both the length in the header and the number of bytes sent, so the
	// message is truly shorter, not just mislabelled. At 16 nothing is left of the generic header.
	if (len_override)
		r.h.nlmsg_len = len = len_override;
	struct sockaddr_nl k = nladdr(0, 0);
	// The values -2000 here and -3000 at the end are outside the expected answers, so a short send
	// or an unexpected message can't be mistaken for one of them.
	if (s_sendto(fd, &r, len, 0, &k, sizeof(k)) != (long)len)
		return -2000;
	static char buf[4096];
	long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	if (n < (long)sizeof(struct nlmsghdr))
		return -1000;
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	// Returns before fam_id is touched, so after a refusal the caller still has its own start
	// value. A described family without an identifier attribute gives -1 instead.
	if (h->nlmsg_type == NLMSG_ERROR)
		return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
	*fam_id = -1;
	int alen = (int)h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
	unsigned char *at = (unsigned char *)NLMSG_DATA(h) + GENL_HDRLEN;
	// Walks the attributes behind the two headers. A length below 4 would keep the loop from
	// moving on, and one above alen would lead outside the message, so both end it. The step is
	// rounded up, 6 becoming 8, and may take alen below zero after the last attribute, which ends
	// the loop as well.
	while (alen >= 4) {
		unsigned short al = *(unsigned short *)at, ty = *(unsigned short *)(at + 2);
		if (al < 4 || al > alen)
			break;
		if (ty == CTRL_ATTR_FAMILY_ID)
			*fam_id = *(unsigned short *)(at + 4);
		int step = (al + 3) & ~3;
		alen -= step;
		at += step;
	}
	return h->nlmsg_type == GENL_ID_CTRL && ((struct genlmsghdr *)NLMSG_DATA(h))->cmd == CTRL_CMD_NEWFAMILY ? 1 : -3000;
}

// The controller answers by name and by identifier and refuses what its
// dispatcher cannot serve; a family confined to the initial namespace is
// not seen from another one.
static void test_genl(void)
{
	long fd = bound(NETLINK_GENERIC, 0, 0);
	VT_CHECK("genl.open", fd >= 0);
	// The message type selects the family that handles the request, and the attribute names the
	// family being asked about. That is why type 1000 fails even with a valid name. A len of 0
	// keeps the natural length. The overlong name must give -EINVAL for a malformed attribute and
	// not -ENOENT for an unknown family.
	static const struct {
		const char *name;
		const char *fam;
		unsigned short id;
		int cmd, type, flags;
		unsigned len;
		int want, want_id;
	} cases[] = {
		{"genl.by-name", "nlctrl", 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, 1, GENL_ID_CTRL},
		{"genl.by-id", 0, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, 1, GENL_ID_CTRL},
		{"genl.neither", 0, 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, -EINVAL, 0},
		{"genl.no-such-name", "nosuch", 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, -ENOENT, 0},
		{"genl.no-such-id", 0, 1000, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, -ENOENT, 0},
		{"genl.no-such-family", "nlctrl", 0, CTRL_CMD_GETFAMILY, 1000, NLM_F_REQUEST, 0, -ENOENT, 0},
		{"genl.no-such-command", "nlctrl", 0, CTRL_CMD_GETOPS, GENL_ID_CTRL, NLM_F_REQUEST, 0, -EOPNOTSUPP, 0},
		{"genl.no-genl-header", 0, 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 16, -EINVAL, 0},
		{"genl.bad-name-attr", "nlctrl-is-far-too-long", 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0,
		 -EINVAL, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int id = 0;
		int got = gn_ask(fd, cases[i].fam, cases[i].id, cases[i].cmd, cases[i].type, cases[i].flags, cases[i].len, &id);
		// The identifier is compared only when a family was described, since a refusal leaves id
		// at 0.
		vt_result(cases[i].name, got == cases[i].want && (got != 1 || id == cases[i].want_id), "answer %d, id %d",
			  got, id);
		char buf[4096];
		while (s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
			;
	}

	// A dump lists every family, nlctrl among them, ends with NLMSG_DONE
	// and is not acknowledged.
	struct gnreq r;
	unsigned len = gn_make(&r, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, CTRL_CMD_GETFAMILY, 0, 0);
	struct sockaddr_nl k = nladdr(0, 0);
	vt_expect_ret("genl.dump.send", s_sendto(fd, &r, len, 0, &k, sizeof(k)), len);
	int fams = 0, ctrl = 0, done = 0, other = 0;
	static char buf[8192];
	// The count limits the loop if the dump never finishes, and an empty queue ends it early. In
	// both cases done stays 0 and the check below fails.
	for (int reads = 0; reads < 64 && !done; reads++) {
		long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_DONE) {
				done = 1;
				continue;
			}
			// Replies to the dump carry NLM_F_MULTI and the request's sequence number 91. Anything
			// else is counted in other, which must remain 0.
			if (h->nlmsg_type != GENL_ID_CTRL || !(h->nlmsg_flags & NLM_F_MULTI) || h->nlmsg_seq != 91) {
				other++;
				continue;
			}
			fams++;
			// The search starts behind the first attribute's 4-byte header, directly at its value.
			// It matters because has() matches from the start of a string, and the header's bytes
			// would otherwise be taken as the beginning of the name.
			ctrl |= has((char *)NLMSG_DATA(h) + GENL_HDRLEN + 4, (int)h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN - 4,
				    "nlctrl");
		}
	}
	vt_result("genl.dump", done && ctrl && fams >= 1 && !other, "%d families, nlctrl %d, done %d, other %d", fams,
		  ctrl, done, other);
	vt_expect_ret("genl.dump.no-ack", s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0), -EAGAIN);

	// A second dump asked for while the first still runs is refused.
	struct gnreq two[2];
	len = gn_make(&two[0], GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY, 0, 0);
	(void)gn_make(&two[1], GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY, 0, 0);
	// A sequence number of its own tells the second request's answer from the first's. It is set
	// before the copy below, which would otherwise carry the old number.
	two[1].h.nlmsg_seq = 92;
	// Without attributes a request is 20 bytes, but the array elements lie further apart. Moving
	// the second one to offset 20 makes the two adjacent, as messages in one buffer must be.
	__builtin_memmove((char *)two + len, &two[1], len);
	// Sending both in one call makes the second arrive before anything has been read, while the
	// first dump is still unfinished.
	vt_expect_ret("genl.dump2.send", s_sendto(fd, two, 2 * len, 0, &k, sizeof(k)), 2 * len);
	int busy = 0, done2 = 0;
	for (int reads = 0; reads < 64 && !done2; reads++) {
		long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
		if (n <= 0)
			break;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			// The first dump must still run to its end, so the refusal of the second may not
			// cancel it.
			if (h->nlmsg_type == NLMSG_DONE && h->nlmsg_seq == 91)
				done2 = 1;
			if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == 92)
				busy = ((struct nlmsgerr *)NLMSG_DATA(h))->error;
		}
	}
	vt_result("genl.dump.busy", busy == -EBUSY && done2, "second dump %d, first done %d", busy, done2);

	int acpi = -1;
	int in_init = gn_ask(fd, "acpi_event", 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, &acpi);
	// The identifier has to be above the controller's own. This lookup also proves that the family
	// exists here, without which the -ENOENT in the child would mean nothing.
	VT_CHECK("genl.acpi-family", in_init == 1 && acpi > GENL_ID_CTRL);
	s_close(fd);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int ok = vt_syscall1(__NR_unshare, 0x40000000) == 0;
		// A fresh socket, opened after the unshare, so that the lookups are answered for the new
		// namespace. Finding nlctrl first shows that the channel works there and that the missing
		// family is not a general failure.
		long f = bound(NETLINK_GENERIC, 0, 0);
		int id = 0;
		ok = ok && f >= 0 && gn_ask(f, "nlctrl", 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, &id) == 1;
		ok = ok && gn_ask(f, "acpi_event", 0, CTRL_CMD_GETFAMILY, GENL_ID_CTRL, NLM_F_REQUEST, 0, &id) == -ENOENT;
		vt_syscall1(__NR_exit, ok ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("genl.other-namespace", status == 0);
}

// Asks for a dump of the links in the caller's namespace and returns how many there are. The names
// go into one string with a comma after each, so a lone loopback device gives "lo,". It opens its
// own socket on each call, which lets a child use it after changing namespace.
static int dump_links(char *names, int room)
{
	long fd = bound(NETLINK_ROUTE, 0, 0);
	struct rtreq r = rt_make(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 32, 0);
	(void)rt_send(fd, &r, 32);
	static char buf[8192];
	int links = 0, used = 0, done = 0;
	names[0] = 0;
	for (int k = 0; k < 10 && !done; k++) {
		long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
		int rem = (int)n;
		for (struct nlmsghdr *h = (struct nlmsghdr *)buf; n > 0 && NLMSG_OK(h, rem); h = NLMSG_NEXT(h, rem)) {
			if (h->nlmsg_type == NLMSG_DONE)
				done = 1;
			if (h->nlmsg_type != RTM_NEWLINK)
				continue;
			links++;
			// What is left for attributes once the 16-byte header and the 16 bytes of link data
			// are taken off.
			int alen = (int)h->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
			struct rtattr *a = (struct rtattr *)((char *)NLMSG_DATA(h) + sizeof(struct ifinfomsg));
			// The same walk as in gn_ask: a length below 4 or beyond the rest of the message ends
			// it, and steps are rounded up to a multiple of 4.
			while (alen >= 4 && a->rta_len >= 4 && a->rta_len <= alen) {
				if (a->rta_type == IFLA_IFNAME)
					for (char *c = (char *)(a + 1); *c && used < room - 2; c++)
						names[used++] = *c;
				int step = (a->rta_len + 3) & ~3;
				alen -= step;
				a = (struct rtattr *)((char *)a + step);
			}
			names[used++] = ',';
			names[used] = 0;
		}
	}
	s_close(fd);
	return links;
}

static void test_namespace(void)
{
	char names[256];
	// The loopback device is expected first in the list, whatever other links the initial
	// namespace has.
	dump_links(names, sizeof(names));
	VT_CHECK("netns.initial-has-lo", names[0] == 'l' && names[1] == 'o' && names[2] == ',');
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// A new namespace starts with a loopback device of its own only.
		int ok = vt_syscall1(__NR_unshare, 0x40000000) == 0;
		int links = dump_links(names, sizeof(names));
		// The terminator directly after "lo," and the count of 1 together rule out a further link,
		// even one without a name.
		ok = ok && links == 1 && names[0] == 'l' && names[1] == 'o' && names[2] == ',' && names[3] == 0;
		vt_syscall1(__NR_exit, ok ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	VT_CHECK("netns.new-has-own-lo", status == 0);
}

// Swaps the two bytes, which gives network order on a little-endian machine: 0x88b5 becomes
// 0xb588.
static unsigned short be16(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

// Brings the link with index 1 up or down and returns the acknowledgement's error: 0 when
// accepted, -1000 when no answer came. The change mask limits the request to IFF_UP, so with up at
// 0 that flag is cleared and the others are left alone.
static int lo_set_up(int up)
{
	long fd = bound(NETLINK_ROUTE, 0, 0);
	struct rtreq r = rt_make(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 32, 1);
	r.i.ifi_flags = up ? IFF_UP : 0;
	r.i.ifi_change = IFF_UP;
	(void)rt_send(fd, &r, 32);
	unsigned len;
	int type;
	int err = rt_reply(fd, &len, &type);
	s_close(fd);
	return err;
}

// lo's transmitted and received packet counts from a link request.
static int lo_counts(unsigned *tx, unsigned *rx)
{
	long fd = bound(NETLINK_ROUTE, 0, 0);
	struct rtreq r = rt_make(RTM_GETLINK, NLM_F_REQUEST, 32, 1);
	(void)rt_send(fd, &r, 32);
	static char buf[4096];
	long n = s_recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	s_close(fd);
	struct nlmsghdr *h = (struct nlmsghdr *)buf;
	// Returns 0 without touching the counters if there is no link in the answer; the caller checks
	// the result along with the numbers.
	if (n <= 0 || h->nlmsg_type != RTM_NEWLINK)
		return 0;
	int alen = (int)h->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
	struct rtattr *a = (struct rtattr *)((char *)NLMSG_DATA(h) + sizeof(struct ifinfomsg));
	while (alen >= 4 && a->rta_len >= 4 && a->rta_len <= alen) {
		// The counters follow the 4-byte attribute header directly.
		if (a->rta_type == IFLA_STATS) {
			struct rtnl_link_stats *st = (struct rtnl_link_stats *)(a + 1);
			*tx = st->tx_packets;
			*rx = st->rx_packets;
			return 1;
		}
		int step = (a->rta_len + 3) & ~3;
		alen -= step;
		a = (struct rtattr *)((char *)a + step);
	}
	return 0;
}

// Sends frames over lo and watches them from two sides: rx takes all protocols with the link
// header, dg takes one protocol without it. The exact counts checked below depend on how many
// frames have gone out so far, so an additional send anywhere would change them.
static void test_packet(void)
{
	vt_expect_ret("packet.lo-up", lo_set_up(1), 0);
	unsigned tx0 = 0, rx0 = 0, tx1 = 0, rx1 = 0;
	VT_CHECK("packet.counts-before", lo_counts(&tx0, &rx0));
	long rx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, be16(ETH_P_ALL));
	long dg = vt_syscall3(__NR_socket, AF_PACKET, SOCK_DGRAM, be16(0x88b5));
	// Protocol 0 receives nothing, so this socket can send without collecting copies of its own
	// frames.
	long tx = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
	VT_CHECK("packet.sockets", rx >= 0 && dg >= 0 && tx >= 0);
	struct sockaddr_ll lo = {AF_PACKET, be16(ETH_P_ALL), 1, 0, 0, 0, {0}};
	vt_expect_ret("packet.bind", s_bind(rx, &lo, sizeof(lo)), 0);
	// A protocol of 0 in the address keeps the one given when the socket was opened, so dg still
	// receives 0x88b5 after this bind.
	lo.sll_protocol = 0;
	vt_expect_ret("packet.bind-dgram", s_bind(dg, &lo, sizeof(lo)), 0);

	unsigned char frame[60];
	// Twelve zero bytes for the two addresses, then the protocol in bytes 12 and 13, then bytes
	// that hold their own offset. The pattern shows where a received copy begins.
	for (unsigned i = 0; i < sizeof(frame); i++)
		frame[i] = (unsigned char)(i < 12 ? 0 : i);
	frame[12] = 0x88, frame[13] = 0xb5;
	struct sockaddr_ll to = {AF_PACKET, be16(0x88b5), 1, 0, 0, 0, {0}};
	vt_expect_ret("packet.send", s_sendto(tx, frame, sizeof(frame), 0, &to, sizeof(to)), 60);
	unsigned char got[128];
	struct sockaddr_ll from;
	// Goes in as the size of the whole struct and comes back as 18: 12 bytes up to the hardware
	// address plus the 6 bytes that an address has.
	int fl = sizeof(from);
	long n = s_recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, &from, &fl);
	int same = n == 60;
	for (int i = 0; same && i < 60; i++)
		same = got[i] == frame[i];
	VT_CHECK("packet.raw-receives-frame", same);
	// A tap sees the frame leave (outgoing) and then come back in over lo.
	VT_CHECK("packet.source", from.sll_family == AF_PACKET && from.sll_ifindex == 1 &&
				  from.sll_protocol == be16(0x88b5) && from.sll_hatype == ARPHRD_LOOPBACK &&
				  from.sll_pkttype == 4 && fl == 18);
	// The second copy of the same frame, now as received: its packet type is 0, for this host,
	// where the first had 4, for outgoing.
	n = s_recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, &from, &fl);
	same = n == 60;
	for (int i = 0; same && i < 60; i++)
		same = got[i] == frame[i];
	VT_CHECK("packet.raw-receives-looped-frame", same && from.sll_pkttype == 0 && from.sll_ifindex == 1);
	// A datagram socket gets the frame without its link header.
	n = s_recvfrom(dg, got, sizeof(got), MSG_DONTWAIT, 0, 0);
	// The 14-byte header is gone, so 60 - 14 = 46 bytes remain, from the one holding 14 to the one
	// holding 59.
	VT_CHECK("packet.dgram-strips-header", n == 46 && got[0] == 14 && got[45] == 59);
	// The comma operator runs the send first and compares the receive's result. That result is the
	// frame's full 60 bytes although 10 are copied.
	vt_expect_ret("packet.trunc", (s_sendto(tx, frame, 60, 0, &to, sizeof(to)),
				       s_recvfrom(rx, got, 10, MSG_DONTWAIT | MSG_TRUNC, 0, 0)), 60);
	(void)s_recvfrom(dg, got, sizeof(got), MSG_DONTWAIT, 0, 0);
	(void)s_recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, 0, 0);
	struct tpacket_stats st = {0, 0};
	int sl = sizeof(st);
	vt_expect_ret("packet.stats", s_getopt(rx, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	// Two frames were sent and rx saw both of them twice, leaving and coming in, which makes 4.
	VT_CHECK("packet.stats.values", st.tp_packets == 4 && st.tp_drops == 0);
	VT_CHECK("packet.counts-after", lo_counts(&tx1, &rx1) && tx1 == tx0 + 2 && rx1 == rx0 + 2);
	// A full receive buffer drops each copy and counts it: three frames,
	// each seen leaving and coming back in over lo.
	int tiny = 1;
	vt_expect_ret("packet.rcvbuf-tiny", s_setopt(rx, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
	for (int i = 0; i < 3; i++)
		(void)s_sendto(tx, frame, sizeof(frame), 0, &to, sizeof(to));
	sl = sizeof(st);
	vt_expect_ret("packet.stats-full", s_getopt(rx, SOL_PACKET, PACKET_STATISTICS, &st, &sl), 0);
	// Reading the statistics also resets them, so these numbers cover the last three frames alone:
	// 3 x 2 = 6 copies, not 10. Dropped copies are included in the packet count, so both values
	// are 6.
	VT_CHECK("packet.stats-full.values", st.tp_drops == 6 && st.tp_packets == 6);
	int roomy = 65536;
	(void)s_setopt(rx, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof(roomy));

	struct sockaddr_ll nodev = {AF_PACKET, be16(0x88b5), 999, 0, 0, 0, {0}};
	// One byte more than a 14-byte link header with 16436 bytes behind it, so the frame is just
	// too long for the device.
	static unsigned char big[16436 + 15];
	// Not static, unlike the other tables, because it holds the addresses of local variables. The
	// length of 12 stops short of the hardware address field. A missing device gives a different
	// error for a bind than for a send.
	const struct {
		const char *name;
		int op; // 0 bind, 1 send
		const void *addr;
		int alen;
		const void *buf;
		long len;
		long want;
	} bad[] = {
		{"packet.bind-short", 0, &lo, 12, 0, 0, -EINVAL},
		{"packet.bind-nodev", 0, &nodev, sizeof(nodev), 0, 0, -ENODEV},
		{"packet.send-nodev", 1, &nodev, sizeof(nodev), frame, 60, -ENXIO},
		{"packet.send-short-addr", 1, &to, 12, frame, 60, -EINVAL},
		{"packet.send-too-long", 1, &to, sizeof(to), big, sizeof(big), -EMSGSIZE},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		long r = bad[i].op == 0 ? s_bind(tx, bad[i].addr, bad[i].alen)
					: s_sendto(tx, bad[i].buf, bad[i].len, 0, bad[i].addr, bad[i].alen);
		vt_expect_ret(bad[i].name, r, bad[i].want);
	}
	// Taking the device down has two effects to check: new sends fail, and a socket already bound
	// to it finds the error waiting at its next receive. Lo is brought up again before the sockets
	// are closed.
	vt_expect_ret("packet.lo-down", lo_set_up(0), 0);
	vt_expect_ret("packet.send-down", s_sendto(tx, frame, 60, 0, &to, sizeof(to)), -ENETDOWN);
	vt_expect_ret("packet.bound-down-error", s_recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, 0, 0), -ENETDOWN);
	(void)lo_set_up(1);
	s_close(rx);
	s_close(dg);
	s_close(tx);
}

static void test_proc(void)
{
	// Gives the listing a socket with a port id that is easy to recognise. It has to stay open
	// until the file has been read.
	long keep = bound(NETLINK_KOBJECT_UEVENT, 31337, 0);
	long fd = vt_syscall3(__NR_open, "/proc/net/netlink", O_RDONLY, 0);
	char buf[4096];
	// One byte is held back for the terminator stored below. A single read is made, so a socket
	// listed beyond the first 4095 bytes would not be found.
	long n = fd >= 0 ? vt_syscall3(__NR_read, fd, buf, sizeof(buf) - 1) : -1;
	VT_CHECK("proc.read", n > 0);
	if (n > 0) {
		buf[n] = 0;
		const char *hdr = "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops\n";
		int ok = 1;
		for (int i = 0; hdr[i]; i++)
			ok &= buf[i] == hdr[i];
		VT_CHECK("proc.header", ok);
		int found = 0;
		// Looks for the text " 15  31337", the protocol number followed by the port id. The two
		// spaces between them come from the column layout, so the check also fixes the spacing.
		for (long i = 0; i + 10 < n; i++)
			if (buf[i] == ' ' && buf[i + 1] == '1' && buf[i + 2] == '5' && buf[i + 3] == ' ' &&
			    buf[i + 4] == ' ' && buf[i + 5] == '3' && buf[i + 6] == '1' && buf[i + 7] == '3' &&
			    buf[i + 8] == '3' && buf[i + 9] == '7')
				found = 1;
		VT_CHECK("proc.socket-listed", found);
		// An idle socket has nothing charged for sending.
		char wmem[16] = "";
		// Splits each line into its first six columns; Pid is the third and Wmem the sixth. The
		// pointers lead into buf and the columns aren't terminated, so the port id is compared
		// together with the space after it, or 313370 would match too. The heading line goes
		// through the same loop and simply doesn't match.
		for (char *line = buf; *line;) {
			char *f[6];
			int nf = 0;
			char *p = line;
			while (*p && *p != '\n' && nf < 6) {
				while (*p == ' ')
					p++;
				f[nf++] = p;
				while (*p && *p != ' ' && *p != '\n')
					p++;
			}
			if (nf == 6 && f[2][0] == '3' && f[2][1] == '1' && f[2][2] == '3' && f[2][3] == '3' && f[2][4] == '7' &&
			    f[2][5] == ' ') {
				int i = 0;
				for (; i < 15 && f[5][i] && f[5][i] != ' '; i++)
					wmem[i] = f[5][i];
				wmem[i] = 0;
			}
			while (*line && *line != '\n')
				line++;
			if (*line)
				line++;
		}
		// If no line matched, wmem is still empty and the check fails.
		vt_result("proc.wmem-idle", wmem[0] == '0' && wmem[1] == 0, "Wmem '%s'", wmem);
	}
	s_close(fd);
	s_close(keep);
}

static void test_unprivileged(void)
{
	// Gives up root for the whole process with no way back, so this test has to be the last one.
	vt_expect_ret("unpriv.setuid", vt_syscall1(__NR_setuid, 1000), 0);
	// The uevent protocol lets anyone listen but not send to its group.
	long rx = bound(NETLINK_KOBJECT_UEVENT, 0, 1);
	VT_CHECK("unpriv.listen", rx >= 0);
	struct sockaddr_nl grp = nladdr(0, 1);
	// Subscribing to the group was allowed above, but sending to it is not, and neither is making
	// it the default destination with connect.
	vt_expect_ret("unpriv.send-group", s_sendto(rx, "x", 1, 0, &grp, sizeof(grp)), -EPERM);
	vt_expect_ret("unpriv.connect-group", vt_syscall3(__NR_connect, rx, &grp, sizeof(grp)), -EPERM);
	vt_expect_ret("unpriv.packet", vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0), -EPERM);
	// Routing netlink: anyone may read and listen, only the privileged change.
	long fd = bound(NETLINK_ROUTE, 0, RTMGRP_LINK);
	VT_CHECK("unpriv.rtnl-listen", fd >= 0);
	struct rtreq r = rt_make(RTM_GETLINK, NLM_F_REQUEST, 32, 1);
	unsigned len;
	int type;
	(void)rt_send(fd, &r, 32);
	// A result of 1 is the link itself, so reading works without privilege.
	vt_expect_ret("unpriv.getlink", rt_reply(fd, &len, &type), 1);
	r = rt_make(RTM_SETLINK, NLM_F_REQUEST, 32, 1);
	r.i.ifi_flags = IFF_UP;
	r.i.ifi_change = IFF_UP;
	(void)rt_send(fd, &r, 32);
	vt_expect_ret("unpriv.setlink", rt_reply(fd, &len, &type), -EPERM);
	// The socket subscribes to link changes, so a change that took effect in spite of the refusal
	// would leave a notice here.
	vt_expect_ret("unpriv.setlink.no-event", rt_reply(fd, &len, &type), -1000);
	s_close(fd);
	s_close(rx);
}

// The SCSI transport channel: each message of a buffer gets its own
// answer, a bad one does not stop the next, a vendor message whose
// header or announced data runs past its length is refused, and one for
// a vendor no driver registered finds nobody.
static void test_scsi_transport(void)
{
	long fd = bound(NETLINK_SCSITRANSPORT, 0, 0);
	VT_CHECK("scsi.open", fd >= 0);
	// The array is sent as one buffer, with sizeof of an element as the message length, so each
	// message begins where the one before it ends.
	struct scsi_msg {
		struct nlmsghdr h;
		struct scsi_nl_host_vendor_msg v;
	} m[5];
	__builtin_memset(m, 0, sizeof(m));
	for (int i = 0; i < 5; i++) {
		m[i].h.nlmsg_len = sizeof(m[i]);
		m[i].h.nlmsg_type = SCSI_TRANSPORT_MSG;
		m[i].h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		m[i].h.nlmsg_seq = 100 + i;
		m[i].v.snlh = (struct scsi_nl_hdr){SCSI_NL_VERSION, SCSI_NL_TRANSPORT, SCSI_NL_MAGIC,
						   SCSI_NL_SHOST_VENDOR, sizeof(m[i].v)};
		m[i].v.vendor_id = (SCSI_NL_VID_TYPE_PCI << 56) | 0x8086;
	}
	// Four of the messages are spoiled in one field each and the fifth stays well formed. The
	// third announces a length that covers the common header but not the vendor part, and the
	// fourth promises 64 bytes of data that it doesn't contain.
	m[0].v.snlh.version = 2;
	m[1].h.nlmsg_type = SCSI_TRANSPORT_MSG + 1;
	m[2].v.snlh.msglen = sizeof(struct scsi_nl_hdr);
	m[3].v.vmsg_datalen = 64;
	struct sockaddr_nl k = nladdr(0, 0);
	VT_CHECK("scsi.send", s_sendto(fd, m, sizeof(m), 0, &k, sizeof(k)) == (long)sizeof(m));
	unsigned len;
	int type;
	// The answers are read in the order of the messages, one datagram for each, so a missing
	// answer would shift all the checks after it.
	vt_expect_ret("scsi.version-2", rt_reply(fd, &len, &type), -EPROTOTYPE);
	vt_expect_ret("scsi.other-type", rt_reply(fd, &len, &type), -EBADMSG);
	vt_expect_ret("scsi.vendor-header-short", rt_reply(fd, &len, &type), -EINVAL);
	vt_expect_ret("scsi.vendor-data-short", rt_reply(fd, &len, &type), -EINVAL);
	vt_expect_ret("scsi.no-vendor-driver", rt_reply(fd, &len, &type), -ESRCH);
	s_close(fd);
}

int main(void)
{
	// The uevent tests write to a file under /sys and test_proc reads one under /proc. The results
	// aren't checked here; a missing mount shows up as a failure to open those files.
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	test_create();
	test_ports();
	test_multicast();
	test_uevent();
	test_uevent_filter();
	test_pidns_autobind();
	test_netns_ports();
	test_option_race();
	test_genl();
	test_rtnetlink();
	test_namespace();
	test_packet();
	test_scsi_transport();
	test_proc();
	test_unprivileged();
	vt_end();
	return 0;
}
