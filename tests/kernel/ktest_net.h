#pragma once
// Loopback set-up shared by the network in-kernel tests.
#include "net/net_namespace.h"
#include "vorix/byteorder.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"

// Brings the loopback device up; false (the failure recorded) when it
// cannot be.
static inline bool ktest_loopback_up(ktest_state *__t)
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
	rtnl_unlock();
	KEXPECT(err == 0);
	return err == 0;
}

// A TCP listener on the loopback device at addr:port (host order), with a
// backlog of 4; *at is its address for connects. Null when it cannot be
// made (the failure recorded).
static inline socket *ktest_loopback_listener(ktest_state *__t, u32 addr, u16 port, sockaddr_in *at)
{
	if (!ktest_loopback_up(__t))
		return nullptr;
	socket *l = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &l) == 0);
	if (!l)
		return nullptr;
	*at = {};
	at->sin_family = AF_INET;
	at->sin_port = htons(port);
	at->sin_addr.s_addr = htonl(addr);
	KEXPECT(kernel_bind(l, (sockaddr *)at, sizeof(*at)) == 0);
	KEXPECT(kernel_listen(l, 4) == 0);
	return l;
}
