// Process events over the connector: the listing file, a listen request
// acknowledged, the fork, exec and exit of a child reported, malformed
// frames dropped, malformed and unknown requests, an unprivileged request refused, and silence
// after the last ignore. Numbers and layouts come from the kernel's
// headers.
#include "vorix/connector_abi.h"
#include "vorix/netlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EPERM 1
#define EINVAL 22
#define MSG_DONTWAIT 0x40

static long s_socket(int t, int p) { return vt_syscall3(__NR_socket, AF_NETLINK, t, p); }
static long s_bind(long fd, const void *a, int l) { return vt_syscall3(__NR_bind, fd, a, l); }
static long s_send(long fd, const void *b, long n)
{
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	return vt_syscall6(__NR_sendto, fd, (long)b, n, 0, (long)&to, sizeof(to));
}
static long s_recv(long fd, void *b, long n, int fl) { return vt_syscall6(__NR_recvfrom, fd, (long)b, n, fl, 0, 0); }
static long s_getpid(void) { return vt_syscall0(__NR_getpid); }

struct packet {
	struct nlmsghdr nlh;
	struct cn_message cn;
	union {
		unsigned int op;
		struct proc_event_record ev;
		unsigned char raw[32];
	} u;
} __attribute__((aligned(8)));

// A control request with the given payload length (4 for a real one).
static long send_op(long fd, unsigned op, unsigned len, unsigned seq)
{
	struct packet p;
	__builtin_memset(&p, 0, sizeof(p));
	p.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct cn_message) + len);
	p.nlh.nlmsg_type = NLMSG_DONE;
	p.nlh.nlmsg_pid = (unsigned)s_getpid();
	p.cn.id.idx = CN_IDX_PROC;
	p.cn.id.val = CN_VAL_PROC;
	p.cn.seq = seq;
	p.cn.ack = 40;
	p.cn.len = (unsigned short)len;
	p.u.op = op;
	return s_send(fd, &p, NLMSG_ALIGN(p.nlh.nlmsg_len));
}

// An unknown request (acknowledged with EINVAL if it got through) whose
// netlink length says nl_len, sent in total bytes.
static unsigned char big[16400] __attribute__((aligned(8)));
static long send_framed(long fd, unsigned nl_len, unsigned total)
{
	struct packet p;
	__builtin_memset(&p, 0, sizeof(p));
	p.nlh.nlmsg_len = nl_len;
	p.nlh.nlmsg_type = NLMSG_DONE;
	p.cn.id.idx = CN_IDX_PROC;
	p.cn.id.val = CN_VAL_PROC;
	p.cn.seq = 6;
	p.cn.ack = 40;
	p.cn.len = 4;
	p.u.op = 7;
	__builtin_memcpy(big, &p, sizeof(p));
	return s_send(fd, big, total);
}

#define EVENT_MSG_LEN (16 + 20 + 32)
static int waiting = 1;

// The next message that is an acknowledgement or names pid; 0 when there
// is none (waiting for one unless told not to: acknowledgements come
// from a worker, events from the task itself).
static int next_for(long fd, int pid, struct packet *out)
{
	for (int i = 0; i < 64; i++) {
		long n = s_recv(fd, out, sizeof(*out), waiting ? 0 : MSG_DONTWAIT);
		if (n < EVENT_MSG_LEN)
			return 0;
		struct proc_event_record *ev = &out->u.ev;
		if (ev->what == PROC_EVENT_NONE)
			return 1;
		if (ev->what == PROC_EVENT_FORK && ev->event_data.fork.child_pid == pid)
			return 1;
		if (ev->what != PROC_EVENT_FORK && ev->event_data.exec.process_pid == pid)
			return 1;
	}
	return 0;
}

static int run_child(const char *mode)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		const char *argv[] = {"/init", mode, 0};
		const char *envp[] = {0};
		vt_syscall3(__NR_execve, "/init", argv, envp);
		vt_syscall1(__NR_exit, 99);
	}
	int st = 0;
	vt_syscall4(__NR_wait4, pid, &st, 0, 0);
	return (int)pid;
}

static void check_ack(long fd, const char *name, unsigned err)
{
	struct packet p;
	int got = next_for(fd, -1, &p);
	vt_result(name, got && p.u.ev.what == 0 && p.u.ev.cpu == 0xffffffffu && p.u.ev.event_data.ack.err == err &&
				p.cn.seq == 5 && p.cn.ack == 41 && p.cn.len == 32 && p.nlh.nlmsg_type == NLMSG_DONE,
		  "got %d what %x cpu %x err %u seq %u ack %u", got, p.u.ev.what, p.u.ev.cpu, p.u.ev.event_data.ack.err,
		  p.cn.seq, p.cn.ack);
}

static void test_listing(void)
{
	char buf[256];
	long fd = vt_syscall2(__NR_open, "/proc/net/connector", 0);
	long n = fd >= 0 ? vt_syscall3(__NR_read, fd, buf, sizeof(buf) - 1) : -1;
	if (n < 0)
		n = 0;
	buf[n] = 0;
	vt_result("cn listing", !__builtin_strcmp(buf, "Name            ID\ncn_proc         1:1\n"), "'%s'", buf);
	vt_syscall1(__NR_close, fd);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !__builtin_strcmp(argv[1], "exit7"))
		return 7;
	if (argc > 1 && !__builtin_strcmp(argv[1], "ignore")) {
		// Unprivileged: the request is refused, events go on.
		long fd = s_socket(SOCK_DGRAM, NETLINK_CONNECTOR);
		send_op(fd, PROC_CN_MCAST_IGNORE, 4, 5);
		return 0;
	}
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_listing();

	long fd = s_socket(SOCK_DGRAM, NETLINK_CONNECTOR);
	struct sockaddr_nl a = {AF_NETLINK, 0, (unsigned)s_getpid(), 1u << (CN_IDX_PROC - 1)};
	if (!vt_result("cn bind", fd >= 0 && s_bind(fd, &a, sizeof(a)) == 0, "fd %ld", fd))
		vt_end();
	vt_result("cn listen", send_op(fd, PROC_CN_MCAST_LISTEN, 4, 5) > 0, "send");
	check_ack(fd, "cn listen ack", 0);

	int pid = run_child("exit7");
	struct packet p;
	int got = next_for(fd, pid, &p);
	vt_result("cn fork event", got && p.u.ev.what == PROC_EVENT_FORK && p.u.ev.event_data.fork.parent_pid == 1 &&
					 p.u.ev.event_data.fork.child_tgid == pid && p.cn.len == 32 && p.cn.id.idx == 1 &&
					 p.cn.id.val == 1 && p.nlh.nlmsg_len == 16 + 20 + 32,
		  "got %d what %x parent %d", got, p.u.ev.what, p.u.ev.event_data.fork.parent_pid);
	unsigned seq = p.cn.seq, cpu = p.u.ev.cpu;
	got = next_for(fd, pid, &p);
	vt_result("cn exec event", got && p.u.ev.what == PROC_EVENT_EXEC && p.u.ev.event_data.exec.process_tgid == pid,
		  "got %d what %x", got, p.u.ev.what);
	vt_result("cn sequence", p.u.ev.cpu != cpu || p.cn.seq > seq, "seq %u after %u", p.cn.seq, seq);
	got = next_for(fd, pid, &p);
	vt_result("cn exit event", got && p.u.ev.what == PROC_EVENT_EXIT && p.u.ev.event_data.exit.exit_code == 7 << 8 &&
					 p.u.ev.event_data.exit.exit_signal == 17 && p.u.ev.time_ns != 0,
		  "got %d what %x code %u signal %u", got, p.u.ev.what, p.u.ev.event_data.exit.exit_code,
		  p.u.ev.event_data.exit.exit_signal);

	// Frames the connector must drop: too short to hold a netlink header,
	// a length below the two headers, above what arrived, above the limit,
	// too short for the payload length the connector header gives.
	send_framed(fd, 40, 15);
	send_framed(fd, 35, 40);
	send_framed(fd, 41, 40);
	send_framed(fd, 39, 40);
	send_framed(fd, 16385, 16388);
	send_op(fd, 1, 3, 5);
	send_op(fd, 1, 5, 5);
	send_op(fd, 7, 4, 5);
	check_ack(fd, "cn unknown op acked, short and long ones not", EINVAL);

	// An unprivileged process (uid 1000) may not switch events off.
	long child = vt_syscall0(__NR_fork);
	if (child == 0) {
		vt_syscall1(__NR_setuid, 1000);
		const char *argv2[] = {"/init", "ignore", 0};
		const char *envp[] = {0};
		vt_syscall3(__NR_execve, "/init", argv2, envp);
		vt_syscall1(__NR_exit, 99);
	}
	int st = 0;
	vt_syscall4(__NR_wait4, child, &st, 0, 0);
	int saw_uid = 0, saw_ack = 0;
	for (int i = 0; i < 8 && !(saw_uid && saw_ack) && next_for(fd, (int)child, &p); i++) {
		if (p.u.ev.what == PROC_EVENT_UID && p.u.ev.event_data.id.r == 1000 && p.u.ev.event_data.id.e == 1000)
			saw_uid = 1;
		if (p.u.ev.what == PROC_EVENT_NONE && p.u.ev.event_data.ack.err == EPERM)
			saw_ack = 1;
	}
	vt_result("cn uid event", saw_uid, "no uid event");
	vt_result("cn unprivileged ignore refused", saw_ack, "no refusal");
	pid = run_child("exit7");
	vt_result("cn events after refusal", next_for(fd, pid, &p) && p.u.ev.what == PROC_EVENT_FORK, "none");
	waiting = 0;
	while (next_for(fd, pid, &p))
		;

	// The last ignore turns events off and is not acknowledged; the
	// listen after it (requests are handled in order) is.
	send_op(fd, PROC_CN_MCAST_IGNORE, 4, 8);
	send_op(fd, PROC_CN_MCAST_LISTEN, 4, 9);
	waiting = 1;
	got = next_for(fd, -1, &p);
	vt_result("cn last ignore not acknowledged", got && p.u.ev.what == 0 && p.cn.seq == 9, "got %d seq %u", got,
		  p.cn.seq);
	vt_end();
}
