// Hostile use of shared memory and sockets: SHM_INFO over a huge-page
// segment, a set-uid program writing the user's bytes into an inherited
// routing socket, descriptors parked in flight beyond the file limit, and
// packet rings whose sizes overflow. The unprivileged cases run as uid
// 1000; the ring needs root. pid 1 sets the system up and ends the run.
#include "vorix/if_packet_abi.h"
#include "vorix/ipc_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/resource_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EPERM 1
#define EINVAL 22
#define ETOOMANYREFS 109
#define UNPRIVILEGED 1000
#define HUGE_SIZE (2UL << 20)

static long sys_fork(void) { return vt_syscall0(__NR_fork); }
static __attribute__((noreturn)) void sys_exit(int code)
{
	vt_syscall1(__NR_exit, code);
	for (;;)
		;
}
static long wait_for(long pid, int *status) { return vt_syscall4(__NR_wait4, pid, status, 0, 0); }

static int become_user(void)
{
	return vt_syscall1(__NR_setgid, UNPRIVILEGED) == 0 && vt_syscall1(__NR_setuid, UNPRIVILEGED) == 0;
}

// Runs fn in a child as the unprivileged user; the child's results count
// through its own lines, so only a crash or a bad exit is reported here.
static void as_user(const char *name, void (*fn)(void))
{
	long pid = sys_fork();
	if (pid == 0) {
		if (!become_user())
			sys_exit(2);
		fn();
		sys_exit(vt_failed ? 1 : 0);
	}
	int status = -1;
	long w = wait_for(pid, &status);
	vt_result(name, w == pid && status == 0, "wait %ld status %x", w, status);
}

// SHM_INFO reads each segment's statistics from its own file system: the
// huge-page segment counts its huge page in small pages beside the two
// small pages of an ordinary segment.
static void shm_info_with_huge_segment(void)
{
	long huge = vt_syscall3(__NR_shmget, IPC_PRIVATE, HUGE_SIZE, IPC_CREAT | SHM_HUGETLB | 0600);
	long small = vt_syscall3(__NR_shmget, IPC_PRIVATE, 8192, IPC_CREAT | 0600);
	if (!vt_result("shm_huge_created", huge >= 0 && small >= 0, "huge %ld small %ld", huge, small))
		return;
	long h = vt_syscall3(__NR_shmat, huge, 0, 0);
	long s = vt_syscall3(__NR_shmat, small, 0, 0);
	if (vt_result("shm_attached", h > 0 && s > 0, "huge %lx small %lx", h, s)) {
		*(volatile char *)h = 1;
		((volatile char *)s)[0] = 1;
		((volatile char *)s)[4096] = 1;
	}
	struct shm_info info;
	long r = 0;
	for (int i = 0; i < 3 && r >= 0; i++)
		r = vt_syscall3(__NR_shmctl, 0, SHM_INFO, &info);
	vt_result("shm_info_huge_rss", r >= 0 && info.used_ids == 2 && info.shm_rss == HUGE_SIZE / 4096 + 2 &&
		  info.shm_swp == 0, "ret %ld ids %d rss %lu swp %lu", r, info.used_ids, info.shm_rss, info.shm_swp);
	vt_syscall1(__NR_shmdt, h);
	vt_syscall1(__NR_shmdt, s);
	vt_syscall3(__NR_shmctl, huge, IPC_RMID, 0);
	vt_syscall3(__NR_shmctl, small, IPC_RMID, 0);
}

static long s_close(long fd) { return vt_syscall1(__NR_close, fd); }

// The routing socket, the request and its answer.
struct mtu_req {
	struct nlmsghdr nh;
	struct ifinfomsg ifi;
	struct rtattr rta;
	unsigned int mtu;
};

static long lo_mtu(void)
{
	char buf[32];
	long n = vt_read_file("/sys/class/net/lo/mtu", buf, sizeof(buf));
	if (n <= 0)
		return -1;
	long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

static long lo_index(void)
{
	char buf[32];
	if (vt_read_file("/sys/class/net/lo/ifindex", buf, sizeof(buf)) <= 0)
		return -1;
	return buf[0] - '0';
}

static struct mtu_req mtu_request(unsigned int mtu)
{
	struct mtu_req r = {
		.nh = {sizeof(r), RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 77, 0},
		.ifi = {.ifi_family = 0, .ifi_index = (int)lo_index()},
		.rta = {sizeof(struct rtattr) + 4, IFLA_MTU},
		.mtu = mtu,
	};
	return r;
}

static long route_socket(void) { return vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

// The error code of the acknowledgement waiting on the socket.
static long ack_of(long fd)
{
	struct {
		struct nlmsghdr nh;
		struct nlmsgerr err;
		char rest[64];
	} ack;
	long n = vt_syscall6(__NR_recvfrom, fd, (long)&ack, sizeof(ack), 0x40 /* MSG_DONTWAIT */, 0, 0);
	if (n < (long)(sizeof(ack.nh) + sizeof(ack.err)) || ack.nh.nlmsg_type != NLMSG_ERROR)
		return -1000 - n;
	return ack.err.error;
}

// Runs the set-uid-root echo with the request on its input and the
// routing socket as descriptor 3, as the unprivileged user; with nl < 0
// that user opens the socket itself. The result is the acknowledgement's
// error code.
static long echo_through_setuid(long nl, unsigned int mtu)
{
	int p[2];
	if (vt_syscall1(__NR_pipe, p))
		return -2000;
	long pid = sys_fork();
	if (pid == 0) {
		s_close(p[0]);
		if (!become_user())
			sys_exit(2);
		if (nl < 0)
			nl = route_socket();
		long echo = sys_fork();
		if (echo == 0) {
			struct mtu_req r = mtu_request(mtu);
			int q[2];
			vt_syscall1(__NR_pipe, q);
			vt_syscall3(__NR_write, q[1], &r, sizeof(r));
			vt_syscall2(__NR_dup2, q[0], 0);
			vt_syscall2(__NR_dup2, nl, 3);
			char *argv[] = {"/bin/nlecho-root", 0};
			vt_syscall3(__NR_execve, argv[0], argv, 0);
			sys_exit(3);
		}
		int status = -1;
		long ack = wait_for(echo, &status) == echo && status == 0 ? ack_of(nl) : -3000 - status;
		vt_syscall3(__NR_write, p[1], &ack, sizeof(ack));
		sys_exit(0);
	}
	s_close(p[1]);
	long ack = -4000;
	vt_syscall3(__NR_read, p[0], &ack, sizeof(ack));
	s_close(p[0]);
	wait_for(pid, 0);
	return ack;
}

// The opener's rights count as well as the writer's: the user's socket
// written by a set-uid program changes nothing, a root socket written by
// the same program does, and the user writing into root's socket does not.
static void setuid_echo_cases(void)
{
	long before = lo_mtu();
	long err = echo_through_setuid(-1, 1280);
	vt_result("setuid_echo_user_socket", err == -EPERM && lo_mtu() == before,
		  "ack %ld mtu %ld before %ld", err, lo_mtu(), before);

	long nl = route_socket();
	err = echo_through_setuid(nl, 1500);
	long changed = lo_mtu();
	vt_result("setuid_echo_root_socket", err == 0 && changed == 1500, "ack %ld mtu %ld", err, changed);

	long pid = sys_fork();
	if (pid == 0) {
		struct mtu_req r = mtu_request((unsigned)before);
		sys_exit(become_user() && vt_syscall3(__NR_write, nl, &r, sizeof(r)) == sizeof(r) ? 0 : 1);
	}
	int status = -1;
	wait_for(pid, &status);
	err = ack_of(nl);
	vt_result("user_writes_root_socket", status == 0 && err == -EPERM && lo_mtu() == 1500,
		  "status %x ack %ld mtu %ld", status, err, lo_mtu());
	struct mtu_req r = mtu_request((unsigned)before);
	vt_syscall3(__NR_write, nl, &r, sizeof(r));
	err = ack_of(nl);
	vt_result("mtu_restored", err == 0 && lo_mtu() == before, "ack %ld mtu %ld", err, lo_mtu());
	s_close(nl);
}

// Descriptors in flight, against a file limit of 300.
#define BATCH 200
struct iov {
	void *base;
	unsigned long len;
};

static long send_batch(long via, int n)
{
	static int fds[BATCH];
	static unsigned long cbuf[(sizeof(struct cmsghdr) + 4 * BATCH + 7) / 8];
	int made = 0;
	for (; made < n; made++) {
		fds[made] = (int)vt_syscall3(__NR_socket, AF_UNIX, SOCK_DGRAM, 0);
		if (fds[made] < 0)
			break;
	}
	if (made < n)
		return -5000 - made;
	struct cmsghdr *c = (struct cmsghdr *)cbuf;
	c->cmsg_len = CMSG_LEN(4 * n);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	for (int i = 0; i < n; i++)
		((int *)CMSG_DATA(c))[i] = fds[i];
	struct iov v = {"F", 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, CMSG_SPACE(4 * n), 0};
	long r = vt_syscall3(__NR_sendmsg, via, &m, 0);
	for (int i = 0; i < n; i++)
		s_close(fds[i]);
	return r;
}

// Receives one message and closes the descriptors it brought: how many.
static long recv_batch(long from, int flags)
{
	static unsigned long cbuf[(sizeof(struct cmsghdr) + 4 * 253 + 7) / 8];
	char b;
	struct iov v = {&b, 1};
	struct msghdr_abi m = {0, 0, &v, 1, cbuf, sizeof(cbuf), 0};
	long r = vt_syscall3(__NR_recvmsg, from, &m, flags);
	if (r != 1)
		return r < 0 ? r : -6000;
	struct cmsghdr *c = (struct cmsghdr *)cbuf;
	if (m.msg_controllen < CMSG_LEN(4) || c->cmsg_type != SCM_RIGHTS)
		return 0;
	long n = (long)(c->cmsg_len - CMSG_LEN(0)) / 4;
	for (long i = 0; i < n; i++)
		s_close(((int *)CMSG_DATA(c))[i]);
	return n;
}

static long pair(int sv[2]) { return vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_DGRAM, 0, sv); }

static int limit_files(unsigned long n)
{
	struct rlimit rl = {n, n};
	return vt_syscall2(__NR_setrlimit, RLIMIT_NOFILE, &rl) == 0;
}

static void inflight_cases(void)
{
	int sv[2];
	if (!vt_result("nofile_300", limit_files(300) && pair(sv) == 0, "setrlimit or socketpair"))
		return;
	long first = send_batch(sv[0], BATCH);
	long second = send_batch(sv[0], BATCH);
	long third = send_batch(sv[0], BATCH);
	vt_result("inflight_beyond_limit", first == 1 && second == -ETOOMANYREFS && third == -ETOOMANYREFS,
		  "sends %ld %ld %ld", first, second, third);
	// A peek leaves the charge; receiving the message gives it back.
	long peeked = recv_batch(sv[1], 2 /* MSG_PEEK */);
	long got = recv_batch(sv[1], 0);
	long again = send_batch(sv[0], BATCH);
	vt_result("inflight_received_uncharges", peeked == BATCH && got == BATCH && again == 1,
		  "peek %ld recv %ld send %ld", peeked, got, again);
	// Closing the receiver with the message queued gives it back too.
	s_close(sv[0]);
	s_close(sv[1]);
	long fresh = pair(sv) == 0 ? send_batch(sv[0], BATCH) : -7000;
	long more = send_batch(sv[0], BATCH);
	vt_result("inflight_freed_uncharges", fresh == 1 && more == -ETOOMANYREFS, "send %ld then %ld", fresh,
		  more);
	s_close(sv[0]);
	s_close(sv[1]);
}

// The administrator is not held to the limit.
static void inflight_as_root(void)
{
	long pid = sys_fork();
	if (pid == 0) {
		int sv[2];
		if (!limit_files(300) || pair(sv))
			sys_exit(2);
		long a = send_batch(sv[0], BATCH), b = send_batch(sv[0], BATCH);
		sys_exit(a == 1 && b == 1 ? 0 : 1);
	}
	int status = -1;
	wait_for(pid, &status);
	vt_result("inflight_root_beyond_limit", status == 0, "status %x", status);
}

// Ring sizes that overflow are refused before anything is allocated; a
// plain ring still works.
static void packet_ring_sizes(void)
{
	static const struct {
		const char *name;
		struct tpacket_req req;
		long want;
	} cases[] = {
		{"ring_block_nr_huge", {4096, 0x80000001U, 4096, 0x80000001U}, -EINVAL},
		{"ring_bytes_wrap", {0x7ffff000U, 3, 0x7ffff000U, 3}, -EINVAL},
		{"ring_plain", {4096, 4, 2048, 8}, 0},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long fd = vt_syscall3(__NR_socket, AF_PACKET, SOCK_RAW, 0);
		struct tpacket_req req = cases[i].req;
		long r = vt_syscall6(__NR_setsockopt, fd, SOL_PACKET, PACKET_RX_RING, (long)&req, sizeof(req), 0);
		vt_result(cases[i].name, fd >= 0 && r == cases[i].want, "fd %ld ret %ld", fd, r);
		s_close(fd);
	}
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long w1 = vt_write_file("/proc/sys/vm/nr_hugepages", "2\n");
	long w2 = vt_write_file("/proc/sys/vm/hugetlb_shm_group", "1000\n");
	vt_result("setup", w1 > 0 && w2 > 0, "nr_hugepages %ld hugetlb_shm_group %ld", w1, w2);
	as_user("user_shm_info", shm_info_with_huge_segment);
	setuid_echo_cases();
	as_user("user_inflight", inflight_cases);
	inflight_as_root();
	packet_ring_sizes();
	vt_end();
}
