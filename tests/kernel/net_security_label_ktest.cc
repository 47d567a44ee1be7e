// The security module sees every socket it could label: a passive open's
// SYN-ACK route, the child cloned from the listener and grafted onto the
// accepted socket, and the flows of routes looked up again later (TCP
// transmit, a rebuilt header, a re-selected source, a UDP send).
#include "net/inet_connection_sock.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/byteorder.h"
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "ktest_net.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/timer.h"

namespace {
// A working copy of the active security table plus the records its replaced hooks write. The hooks
// only note a count or the last pointer seen, so each check must follow a fresh watch().
security_operations watching_ops;
int req_flows;
struct sock *cloned_sk;
struct sock *grafted_sk;
struct socket *grafted_parent;
struct sock *labelled_sk;
void watch_req_flow(const struct request_sock *, struct flowi *) { req_flows++; }
void watch_clone(struct sock *newsk, const struct request_sock *) { cloned_sk = newsk; }
void watch_graft(struct sock *sk, struct socket *parent)
{
	grafted_sk = sk;
	grafted_parent = parent;
}
void watch_flow(struct sock *sk, u32 *) { labelled_sk = sk; }

// Copies the whole current table first, so hooks that are not replaced behave as before. The
// caller must put the returned pointer back before calling again; otherwise the saved pointer
// would be watching_ops itself and the recorders would stay installed.
security_operations *watch(void)
{
	security_operations *saved = security_ops;
	watching_ops = *saved;
	watching_ops.req_classify_flow = watch_req_flow;
	watching_ops.inet_csk_clone = watch_clone;
	watching_ops.sock_graft = watch_graft;
	watching_ops.sk_getsecid = watch_flow;
	req_flows = 0;
	cloned_sk = grafted_sk = labelled_sk = nullptr;
	grafted_parent = nullptr;
	// Published last, so a hook call finds a filled table and cleared records.
	security_ops = &watching_ops;
	return saved;
}
} // namespace

KTEST_THREADED(net_tcp_accept_passes_the_security_hooks)
{
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000001, 40431, &at);
	if (!l)
		return;
	socket *c = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &c) == 0);
	if (!c) {
		sock_release(l);
		return;
	}
	security_operations *saved = watch();
	KEXPECT(kernel_connect(c, (sockaddr *)&at, sizeof(at), O_NONBLOCK) == -EINPROGRESS);
	socket *child = nullptr;
	// The handshake may still be in progress, so accept is retried up to 50 times with a sleep of
	// at least 10 ms between tries, roughly half a second in total.
	for (int i = 0; i < 50 && kernel_accept(l, &child, O_NONBLOCK) != 0; i++)
		msleep(10);
	security_ops = saved;
	KEXPECT(child != nullptr);
	KEXPECT(req_flows >= 1);
	if (child) {
		// Both hooks must have seen the very sock that accept returned, which ties the clone to
		// the graft.
		KEXPECT(cloned_sk == child->sk);
		KEXPECT(grafted_sk == child->sk && grafted_parent == child);
	}

	// With its route dropped, the next transmit routes a labelled flow.
	lock_sock(c->sk);
	__sk_dst_reset(c->sk);
	release_sock(c->sk);
	// Watching again clears labelled_sk, so a match below can only come from this send, not from
	// the connect.
	saved = watch();
	char data[] = "x";
	kvec v = {data, 1};
	msghdr msg = {};
	const int sent = kernel_sendmsg(c, &msg, &v, 1, 1);
	security_ops = saved;
	KEXPECT(sent == 1);
	KEXPECT(labelled_sk == c->sk);

	if (child)
		sock_release(child);
	sock_release(c);
	sock_release(l);
}

KTEST_THREADED(net_udp_routes_label_their_flows)
{
	if (!ktest_loopback_up(__t))
		return;
	socket *u = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &u) == 0);
	if (!u)
		return;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(40432);
	to.sin_addr.s_addr = htonl(0x7f000001);
	KEXPECT(kernel_connect(u, (sockaddr *)&to, sizeof(to), 0) == 0);

	static const struct {
		const char *what;
		int which;
	} rows[] = {{"rebuild header", 0}, {"reselect source", 1}, {"send", 2}};
	for (const auto &r : rows) {
		// Each row drops the cached route under the socket lock, so an earlier row's lookup cannot
		// satisfy a later one.
		lock_sock(u->sk);
		__sk_dst_reset(u->sk);
		security_operations *saved = watch();
		int err = 0;
		if (r.which == 0)
			err = inet_sk_rebuild_header(u->sk);
		else if (r.which == 1)
			err = inet_sk_reselect_saddr(u->sk);
		// Rows 0 and 1 run with the lock held; the send waits for the release because the UDP send
		// path can take that lock itself.
		release_sock(u->sk);
		if (r.which == 2) {
			char data[] = "x";
			kvec v = {data, 1};
			msghdr msg = {};
			msg.msg_name = &to;
			msg.msg_namelen = sizeof(to);
			// A send returns a byte count, so 1 becomes 0 to match the other rows, and anything
			// else becomes -1.
			err = kernel_sendmsg(u, &msg, &v, 1, 1) == 1 ? 0 : -1;
		}
		security_ops = saved;
		if (err || labelled_sk != u->sk)
			printk(KERN_ERR "ktest: %s: err %d, labelled %p\n", r.what, err, labelled_sk);
		KEXPECT(err == 0);
		KEXPECT(labelled_sk == u->sk);
	}
	sock_release(u);
}
