// Multicast group membership from user space, over raw IPv4 sockets of
// an unassigned protocol (253), which deliver multicast to members:
//   opts IFNAME                       the membership options and their refusals
//   recv IFNAME GROUP MODE [SRC] SEC  join (MODE join, include, exclude or none),
//                                     then print "mcast: from SRC N" per source
//   send SRC GROUP COUNT              COUNT datagrams from SRC to GROUP
//   igmp DST KIND                     one IGMP message: short, badsum, q10,
//                                     v1query, v2query, v3query
// Numbers and layouts come from the kernel's headers.
#include "vorix/in_abi.h"
#include "vorix/ip_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EINVAL 22
#define EAGAIN 11
#define EFAULT 14
#define ENODEV 19
#define EADDRINUSE 98
#define EADDRNOTAVAIL 99
#define ENOBUFS 105
#define ENOPROTOOPT 92
#define EPROTO 71
#define MSG_DONTWAIT_ 0x40
#define PROTO 253
#define MCAST_EXCLUDE_ 0
#define MCAST_INCLUDE_ 1

static unsigned short csum(const void *p, int len)
{
	const unsigned char *b = p;
	unsigned long s = 0;
	for (int i = 0; i + 1 < len; i += 2)
		s += (unsigned long)(b[i] | b[i + 1] << 8);
	if (len & 1)
		s += b[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

static unsigned int addr(const char *s)
{
	unsigned int a = 0, part = 0;
	int shift = 0;
	for (;; s++) {
		if (*s == '.' || !*s) {
			a |= part << shift;
			shift += 8;
			part = 0;
			if (!*s)
				break;
		} else {
			part = part * 10 + (unsigned)(*s - '0');
		}
	}
	return a; // network order on a little-endian machine
}

static void fmt_addr(unsigned int a, char *out)
{
	const unsigned char *b = (const unsigned char *)&a;
	int n = 0;
	for (int i = 0; i < 4; i++) {
		unsigned v = b[i];
		char t[4];
		int k = 0;
		do
			t[k++] = (char)('0' + v % 10);
		while ((v /= 10));
		while (k)
			out[n++] = t[--k];
		out[n++] = i < 3 ? '.' : 0;
	}
}

static long sock(int proto) { return vt_syscall3(__NR_socket, AF_INET, SOCK_RAW, proto); }
static long setopt(long fd, int opt, const void *v, long l) { return vt_syscall6(__NR_setsockopt, fd, SOL_IP, opt, (long)v, l, 0); }
static long getopt_(long fd, int opt, void *v, int *l) { return vt_syscall6(__NR_getsockopt, fd, SOL_IP, opt, (long)v, (long)l, 0); }
static void nap_ms(long ms)
{
	struct {
		long s, ns;
	} ts = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, (long)&ts, 0);
}

static int if_index(long fd, const char *name)
{
	struct {
		char name[16];
		int ifindex;
		char pad[20];
	} r = {{0}, 0, {0}};
	for (int i = 0; i < 15 && name[i]; i++)
		r.name[i] = name[i];
	return vt_syscall3(__NR_ioctl, fd, 0x8933, (long)&r) == 0 ? r.ifindex : -1;
}

static struct ip_mreqn mreqn(const char *group, int ifindex)
{
	struct ip_mreqn m = {{addr(group)}, {0}, ifindex};
	return m;
}

static void set_sin(struct mcast_sockaddr_storage *ss, unsigned int a)
{
	char *p = (char *)ss;
	for (unsigned i = 0; i < sizeof(*ss); i++)
		p[i] = 0;
	struct sockaddr_in *sin = (struct sockaddr_in *)ss;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = a;
}

// Counts "needle" lines of a file.
static int file_has(const char *path, const char *needle)
{
	static char buf[16384];
	long n = vt_read_file(path, buf, sizeof(buf));
	if (n < 0)
		return 0;
	int len = 0;
	while (needle[len])
		len++;
	for (long i = 0; i + len <= n; i++) {
		int k = 0;
		while (k < len && buf[i + k] == needle[k])
			k++;
		if (k == len)
			return 1;
	}
	return 0;
}

static void opts(const char *ifname)
{
	long s = sock(PROTO);
	int ifindex = if_index(s, ifname);
	vt_result("opts.ifindex", ifindex > 0, "no index for %s", ifname);
	struct ip_mreqn m = mreqn("224.5.0.1", ifindex);

	// Join and leave, by index, by route (old record) and refusals.
	vt_expect_ret("join.not-multicast", setopt(s, IP_ADD_MEMBERSHIP, &(struct ip_mreqn){{addr("10.0.0.1")}, {0}, ifindex}, sizeof(m)), -EINVAL);
	vt_expect_ret("join.short", setopt(s, IP_ADD_MEMBERSHIP, &m, 7), -EINVAL);
	vt_expect_ret("join.bad-pointer", setopt(s, IP_ADD_MEMBERSHIP, (void *)16, sizeof(m)), -EFAULT);
	vt_expect_ret("join.no-device", setopt(s, IP_ADD_MEMBERSHIP, &(struct ip_mreqn){{addr("224.5.0.1")}, {0}, 9999}, sizeof(m)), -ENODEV);
	vt_expect_ret("join.index", setopt(s, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	vt_expect_ret("join.twice", setopt(s, IP_ADD_MEMBERSHIP, &m, sizeof(m)), -EADDRINUSE);
	vt_result("join.listed", file_has("/proc/net/igmp", "010005E0"), "224.5.0.1 not in /proc/net/igmp");
	struct ip_mreq old = {{addr("224.5.0.2")}, {0}};
	vt_expect_ret("join.by-route", setopt(s, IP_ADD_MEMBERSHIP, &old, sizeof(old)), 0);
	vt_expect_ret("leave.by-route", setopt(s, IP_DROP_MEMBERSHIP, &old, sizeof(old)), 0);
	vt_expect_ret("leave.not-member", setopt(s, IP_DROP_MEMBERSHIP, &old, sizeof(old)), -EADDRNOTAVAIL);
	vt_expect_ret("leave.index", setopt(s, IP_DROP_MEMBERSHIP, &m, sizeof(m)), 0);
	vt_result("leave.unlisted", !file_has("/proc/net/igmp", "010005E0"), "224.5.0.1 still listed");
	long tcp = vt_syscall3(__NR_socket, AF_INET, SOCK_STREAM, 0);
	vt_expect_ret("join.stream", setopt(tcp, IP_ADD_MEMBERSHIP, &m, sizeof(m)), -EPROTO);
	vt_expect_ret("leave.stream", setopt(tcp, IP_DROP_MEMBERSHIP, &m, sizeof(m)), -EPROTO);
	vt_syscall1(__NR_close, tcp);

	// The membership limit: 20 per socket, the 21st refused.
	long ok = 0;
	for (int i = 0; i < 20; i++) {
		struct ip_mreqn mi = mreqn("224.6.0.0", ifindex);
		mi.imr_multiaddr.s_addr |= (unsigned)(i + 1) << 24;
		if (setopt(s, IP_ADD_MEMBERSHIP, &mi, sizeof(mi)) == 0)
			ok++;
	}
	vt_result("limit.twenty-joined", ok == 20, "%ld joined", ok);
	struct ip_mreqn m21 = mreqn("224.6.0.99", ifindex);
	vt_expect_ret("limit.twenty-first", setopt(s, IP_ADD_MEMBERSHIP, &m21, sizeof(m21)), -ENOBUFS);
	vt_syscall1(__NR_close, s);
	vt_result("limit.released", !file_has("/proc/net/igmp", "010006E0"), "groups left after close");

	// Source filters: include list, its limit, its read-back.
	s = sock(PROTO);
	struct ip_mreq_source ms = {addr("224.5.0.3"), 0, addr("10.9.0.1")};
	vt_expect_ret("src.block-not-member", setopt(s, IP_BLOCK_SOURCE, &ms, sizeof(ms)), -EINVAL);
	vt_expect_ret("src.short", setopt(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms) - 1), -EINVAL);
	vt_expect_ret("src.add-join", setopt(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), 0);
	vt_expect_ret("src.add-twice", setopt(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), -EADDRNOTAVAIL);
	vt_expect_ret("src.block-wrong-mode", setopt(s, IP_BLOCK_SOURCE, &ms, sizeof(ms)), -EINVAL);
	vt_result("src.mcfilter", file_has("/proc/net/mcfilter", "0xe0050003 0x0a090001      1      0"),
		  "source not in /proc/net/mcfilter");
	for (int i = 2; i <= 10; i++) {
		ms.imr_sourceaddr = addr("10.9.0.0") | (unsigned)i << 24;
		if (setopt(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)))
			vt_result("src.fill", 0, "source %d refused", i);
	}
	ms.imr_sourceaddr = addr("10.9.0.11");
	vt_expect_ret("src.eleventh", setopt(s, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), -ENOBUFS);
	struct {
		struct ip_msfilter f;
		unsigned int more[15];
	} mf = {{addr("224.5.0.3"), 0, 9, 3, {0}}, {0}};
	int len = (int)IP_MSFILTER_SIZE(3);
	vt_expect_ret("msf.get", getopt_(s, IP_MSFILTER, &mf, &len), 0);
	vt_result("msf.get-values", mf.f.imsf_fmode == MCAST_INCLUDE_ && mf.f.imsf_numsrc == 10 && len == (int)IP_MSFILTER_SIZE(3) &&
			  mf.f.imsf_slist[0] == addr("10.9.0.1") && mf.more[1] == addr("10.9.0.3"),
		  "mode %u count %u len %d", mf.f.imsf_fmode, mf.f.imsf_numsrc, len);
	len = 8;
	vt_expect_ret("msf.get-short", getopt_(s, IP_MSFILTER, &mf, &len), -EINVAL);
	ms.imr_sourceaddr = addr("10.9.0.77");
	vt_expect_ret("src.drop-unlisted", setopt(s, IP_DROP_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), -EADDRNOTAVAIL);

	// The whole filter at once: exclude two sources.
	struct {
		struct ip_msfilter f;
		unsigned int more[1];
	} set = {{addr("224.5.0.3"), 0, MCAST_EXCLUDE_, 2, {addr("10.9.0.5")}}, {addr("10.9.0.6")}};
	vt_expect_ret("msf.set-short", setopt(s, IP_MSFILTER, &set, 15), -EINVAL);
	vt_expect_ret("msf.set-lying-count", setopt(s, IP_MSFILTER, &set, (long)IP_MSFILTER_SIZE(1)), -EINVAL);
	set.f.imsf_numsrc = 11;
	vt_expect_ret("msf.set-too-many", setopt(s, IP_MSFILTER, &set, (long)IP_MSFILTER_SIZE(2)), -ENOBUFS);
	set.f.imsf_numsrc = 2;
	set.f.imsf_fmode = 7;
	vt_expect_ret("msf.set-bad-mode", setopt(s, IP_MSFILTER, &set, (long)IP_MSFILTER_SIZE(2)), -EINVAL);
	set.f.imsf_fmode = MCAST_EXCLUDE_;
	vt_expect_ret("msf.set-huge", setopt(s, IP_MSFILTER, &set, 1L << 20), -ENOBUFS);
	vt_expect_ret("msf.set", setopt(s, IP_MSFILTER, &set, (long)IP_MSFILTER_SIZE(2)), 0);
	vt_result("msf.set-mcfilter", file_has("/proc/net/mcfilter", "0xe0050003 0x0a090006      0      1") &&
			  !file_has("/proc/net/mcfilter", "0x0a090001"),
		  "mcfilter does not show the exclude list");

	// The family-independent records, read back as socket addresses.
	struct {
		struct group_filter f;
		struct mcast_sockaddr_storage more[3];
	} gf;
	gf.f.gf_interface = (unsigned)ifindex;
	set_sin(&gf.f.gf_group, addr("224.5.0.3"));
	gf.f.gf_numsrc = 4;
	len = (int)GROUP_FILTER_SIZE(4);
	vt_expect_ret("gsf.get", getopt_(s, MCAST_MSFILTER, &gf, &len), 0);
	vt_result("gsf.get-values", gf.f.gf_fmode == MCAST_EXCLUDE_ && gf.f.gf_numsrc == 2 && len == (int)GROUP_FILTER_SIZE(2) &&
			  ((struct sockaddr_in *)&gf.f.gf_slist[1])->sin_addr.s_addr == addr("10.9.0.6"),
		  "mode %u count %u len %d", gf.f.gf_fmode, gf.f.gf_numsrc, len);
	gf.f.gf_group.ss_family = 10;
	vt_expect_ret("gsf.get-family", getopt_(s, MCAST_MSFILTER, &gf, &len), -EINVAL);
	len = 20;
	vt_expect_ret("gsf.get-short", getopt_(s, MCAST_MSFILTER, &gf, &len), -EINVAL);
	// A filter naming another family is refused, group or source alike.
	gf.f.gf_fmode = MCAST_EXCLUDE_;
	gf.f.gf_numsrc = 1;
	set_sin(&gf.f.gf_slist[0], addr("10.9.0.9"));
	vt_expect_ret("gsf.set-group-family", setopt(s, MCAST_MSFILTER, &gf, (long)GROUP_FILTER_SIZE(1)), -EADDRNOTAVAIL);
	set_sin(&gf.f.gf_group, addr("224.5.0.3"));
	gf.f.gf_slist[0].ss_family = 10;
	vt_expect_ret("gsf.set-source-family", setopt(s, MCAST_MSFILTER, &gf, (long)GROUP_FILTER_SIZE(1)), -EADDRNOTAVAIL);
	// An include filter without sources leaves the group.
	set.f.imsf_fmode = MCAST_INCLUDE_;
	set.f.imsf_numsrc = 0;
	vt_expect_ret("msf.empty-include-leaves", setopt(s, IP_MSFILTER, &set, (long)IP_MSFILTER_SIZE(0)), 0);
	vt_result("msf.left", !file_has("/proc/net/igmp", "030005E0"), "224.5.0.3 still listed");

	struct group_req gr;
	gr.gr_interface = (unsigned)ifindex;
	set_sin(&gr.gr_group, addr("224.5.0.4"));
	vt_expect_ret("mcast.join-short", setopt(s, MCAST_JOIN_GROUP, &gr, sizeof(gr) - 1), -EINVAL);
	gr.gr_group.ss_family = 10;
	vt_expect_ret("mcast.join-family", setopt(s, MCAST_JOIN_GROUP, &gr, sizeof(gr)), -EADDRNOTAVAIL);
	set_sin(&gr.gr_group, addr("224.5.0.4"));
	vt_expect_ret("mcast.join", setopt(s, MCAST_JOIN_GROUP, &gr, sizeof(gr)), 0);
	struct group_source_req gsr;
	gsr.gsr_interface = (unsigned)ifindex;
	set_sin(&gsr.gsr_group, addr("224.5.0.4"));
	set_sin(&gsr.gsr_source, addr("10.9.0.8"));
	vt_expect_ret("mcast.block", setopt(s, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)), 0);
	vt_result("mcast.block-mcfilter", file_has("/proc/net/mcfilter", "0xe0050004 0x0a090008      0      1"),
		  "blocked source not listed");
	vt_expect_ret("mcast.unblock", setopt(s, MCAST_UNBLOCK_SOURCE, &gsr, sizeof(gsr)), 0);
	vt_expect_ret("mcast.unblock-again", setopt(s, MCAST_UNBLOCK_SOURCE, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);
	gsr.gsr_source.ss_family = 10;
	vt_expect_ret("mcast.block-family", setopt(s, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);
	vt_expect_ret("mcast.leave", setopt(s, MCAST_LEAVE_GROUP, &gr, sizeof(gr)), 0);
	set_sin(&gsr.gsr_source, addr("10.9.0.8"));
	set_sin(&gsr.gsr_group, addr("224.5.0.5"));
	vt_expect_ret("mcast.join-source", setopt(s, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);
	vt_expect_ret("mcast.leave-source", setopt(s, MCAST_LEAVE_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);
	vt_result("mcast.left", !file_has("/proc/net/igmp", "050005E0"), "224.5.0.5 still listed");
	// The limit of sources is a setting.
	vt_result("limit.sysctl", file_has("/proc/sys/net/ipv4/igmp_max_msf", "10") &&
			  file_has("/proc/sys/net/ipv4/igmp_max_memberships", "20"),
		  "limits not readable");
	vt_syscall1(__NR_close, s);
	vt_end();
}

static long join_as(long s, int ifindex, const char *group, const char *mode, const char *src);

// A UDP socket on port, beside others on it (address reuse), joined as
// in recv_mode: what it got, counted by sender.
static void udp_recv_mode(const char *ifname, const char *group, const char *port, const char *mode,
			  const char *src, int secs)
{
	long s = vt_syscall3(__NR_socket, AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	vt_syscall6(__NR_setsockopt, s, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one), 0);
	unsigned short p = 0;
	for (const char *c = port; *c >= '0' && *c <= '9'; c++)
		p = (unsigned short)(p * 10 + (*c - '0'));
	struct sockaddr_in me = {AF_INET, (unsigned short)(p >> 8 | p << 8), {0}, {0}};
	long r = vt_syscall3(__NR_bind, s, (long)&me, sizeof(me));
	if (!r)
		r = join_as(s, if_index(s, ifname), group, mode, src);
	if (r)
		vt_printf("mcast: udp join failed %ld\n", r);
	unsigned int from[8] = {0};
	int count[8] = {0};
	char buf[2048];
	for (int t = 0; t < secs * 50; t++) {
		struct sockaddr_in peer;
		int plen = sizeof(peer);
		while (vt_syscall6(__NR_recvfrom, s, (long)buf, sizeof(buf), MSG_DONTWAIT_, (long)&peer, (long)&plen) > 0) {
			int i = 0;
			while (i < 7 && from[i] && from[i] != peer.sin_addr.s_addr)
				i++;
			from[i] = peer.sin_addr.s_addr;
			count[i]++;
			plen = sizeof(peer);
		}
		nap_ms(20);
	}
	int any = 0;
	for (int i = 0; i < 8 && from[i]; i++) {
		char a[16];
		fmt_addr(from[i], a);
		vt_printf("mcast: from %s %d\n", a, count[i]);
		any = 1;
	}
	if (!any)
		vt_printf("mcast: nothing\n");
	vt_syscall1(__NR_close, s);
}

static long join_as(long s, int ifindex, const char *group, const char *mode, const char *src)
{
	struct ip_mreqn m = mreqn(group, ifindex);
	if (mode[0] == 'j')
		return setopt(s, IP_ADD_MEMBERSHIP, &m, sizeof(m));
	struct group_source_req gsr;
	gsr.gsr_interface = (unsigned)ifindex;
	set_sin(&gsr.gsr_group, addr(group));
	set_sin(&gsr.gsr_source, addr(src));
	if (mode[0] == 'i')
		return setopt(s, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr));
	long r = setopt(s, IP_ADD_MEMBERSHIP, &m, sizeof(m));
	return r ? r : setopt(s, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr));
}

static void recv_mode(const char *ifname, const char *group, const char *mode, const char *src, int secs)
{
	long s = sock(PROTO);
	int ifindex = if_index(s, ifname);
	struct ip_mreqn m = mreqn(group, ifindex);
	long r = 0;
	if (mode[0] == 'j') {
		r = setopt(s, IP_ADD_MEMBERSHIP, &m, sizeof(m));
	} else if (mode[0] == 'i') {
		struct group_source_req gsr;
		gsr.gsr_interface = (unsigned)ifindex;
		set_sin(&gsr.gsr_group, addr(group));
		set_sin(&gsr.gsr_source, addr(src));
		r = setopt(s, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr));
	} else if (mode[0] == 'e') {
		r = setopt(s, IP_ADD_MEMBERSHIP, &m, sizeof(m));
		struct group_source_req gsr;
		gsr.gsr_interface = (unsigned)ifindex;
		set_sin(&gsr.gsr_group, addr(group));
		set_sin(&gsr.gsr_source, addr(src));
		if (!r)
			r = setopt(s, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr));
	}
	if (r)
		vt_printf("mcast: join failed %ld\n", r);
	unsigned int from[8] = {0};
	int count[8] = {0};
	char buf[2048];
	for (int t = 0; t < secs * 50; t++) {
		long n;
		while ((n = vt_syscall6(__NR_recvfrom, s, (long)buf, sizeof(buf), MSG_DONTWAIT_, 0, 0)) > 0) {
			const struct iphdr *ip = (const struct iphdr *)buf;
			if (ip->daddr != addr(group))
				continue;
			int i = 0;
			while (i < 7 && from[i] && from[i] != ip->saddr)
				i++;
			from[i] = ip->saddr;
			count[i]++;
		}
		nap_ms(20);
	}
	int any = 0;
	for (int i = 0; i < 8 && from[i]; i++) {
		char a[16];
		fmt_addr(from[i], a);
		vt_printf("mcast: from %s %d\n", a, count[i]);
		any = 1;
	}
	if (!any)
		vt_printf("mcast: nothing\n");
	vt_syscall1(__NR_close, s);
}

static void send_mode(const char *src, const char *group, int count)
{
	long s = sock(PROTO);
	struct sockaddr_in me = {AF_INET, 0, {addr(src)}, {0}};
	long r = vt_syscall3(__NR_bind, s, (long)&me, sizeof(me));
	if (r)
		vt_printf("mcast: bind %s failed %ld\n", src, r);
	struct sockaddr_in to = {AF_INET, 0, {addr(group)}, {0}};
	int sent = 0;
	for (int i = 0; i < count; i++) {
		if (vt_syscall6(__NR_sendto, s, (long)"mcast-data", 10, 0, (long)&to, sizeof(to)) == 10)
			sent++;
		nap_ms(10);
	}
	vt_printf("mcast: sent %d\n", sent);
	vt_syscall1(__NR_close, s);
}

static void igmp_mode(const char *dst, const char *kind)
{
	long s = sock(IPPROTO_IGMP);
	unsigned char m[12] = {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	int len = 8;
	if (kind[0] == 's') { // short
		len = 4;
		m[0] = 0x16;
	} else if (kind[0] == 'b') { // a report with a bad checksum
		m[0] = 0x16;
		*(unsigned int *)(m + 4) = addr("224.1.1.1");
	} else if (kind[0] == 'q') { // 10 bytes: neither version 2 nor 3
		len = 10;
	} else if (kind[1] == '2') {
		m[1] = 100;
	} else if (kind[1] == '3') {
		m[1] = 10;
		m[8] = 2;
		len = 12;
	}
	unsigned short c = csum(m, len);
	m[2] = (unsigned char)c;
	m[3] = (unsigned char)(c >> 8);
	if (kind[0] == 'b')
		m[2] ^= 0x55;
	struct sockaddr_in to = {AF_INET, 0, {addr(dst)}, {0}};
	long r = vt_syscall6(__NR_sendto, s, (long)m, len, 0, (long)&to, sizeof(to));
	vt_printf("mcast: igmp %s sent %ld\n", kind, r);
	vt_syscall1(__NR_close, s);
}

static int num(const char *s)
{
	int v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + *s++ - '0';
	return v;
}

int main(int argc, char **argv)
{
	if (argc >= 3 && argv[1][0] == 'o')
		opts(argv[2]);
	else if (argc >= 6 && argv[1][0] == 'u')
		udp_recv_mode(argv[2], argv[3], argv[4], argv[5], argc > 7 ? argv[6] : "0.0.0.0", num(argv[argc - 1]));
	else if (argc >= 5 && argv[1][0] == 'r')
		recv_mode(argv[2], argv[3], argv[4], argc > 6 ? argv[5] : "0.0.0.0", num(argv[argc - 1]));
	else if (argc >= 5 && argv[1][0] == 's')
		send_mode(argv[2], argv[3], num(argv[4]));
	else if (argc >= 4 && argv[1][0] == 'i')
		igmp_mode(argv[2], argv[3]);
	else
		vt_printf("usage: mcast opts|recv|udp|send|igmp ...\n");
	return 0;
}
