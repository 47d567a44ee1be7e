// A segment for which no socket exists is offered to the diverter chain
// before TCP answers it: a handler that takes it stops the reset, one
// that declines lets it go out, and port 179 is never answered nor
// offered. Seen from a connecting socket over the loopback device.
#include "net/dualstack.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/byteorder.h"
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/timer.h"

namespace {

int dv_answer, dv_tcp_calls;

int dv_handler(int protocol, sk_buff *)
{
	if (protocol != IPPROTO_TCP)
		return 1;
	dv_tcp_calls++;
	return dv_answer;
}

} // namespace

KTEST_THREADED(net_tcp_no_socket_asks_the_diverters)
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
	rtnl_unlock();
	KEXPECT(err == 0);
	if (err)
		return;
	ds_dv_hndler dv = {dv_handler, nullptr};
	KEXPECT(register_dualstack_diverter(&dv) == 0);
	static const struct {
		u16 sport, port;
		int answer; // the handler's
		int calls;
		bool refused; // a reset came back
	} cases[] = {
		{0, 40404, 1, 1, true},
		{0, 40405, 0, 1, false},
		{0, 179, 1, 0, false},
		{0, 179, 0, 0, false},
		{179, 40406, 1, 0, false},
	};
	for (const auto &c : cases) {
		dv_answer = c.answer;
		dv_tcp_calls = 0;
		socket *s = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
		if (!s)
			break;
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(c.port);
		to.sin_addr.s_addr = htonl(0x7f000001);
		if (c.sport) {
			sockaddr_in from = to;
			from.sin_port = htons(c.sport);
			KEXPECT(kernel_bind(s, (sockaddr *)&from, sizeof(from)) == 0);
		}
		KEXPECT(kernel_connect(s, (sockaddr *)&to, sizeof(to), O_NONBLOCK) == -EINPROGRESS);
		// The loopback device delivers from its softirq.
		for (int i = 0; i < 50 && !s->sk->sk_err && !dv_tcp_calls; i++)
			msleep(10);
		msleep(20);
		KEXPECT(dv_tcp_calls == c.calls);
		KEXPECT((s->sk->sk_err == ECONNREFUSED) == c.refused);
		sock_release(s);
	}
	KEXPECT(deregister_dualstack_diverter(&dv) == 0);
}
