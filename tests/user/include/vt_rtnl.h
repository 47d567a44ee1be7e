#pragma once
// One rtnetlink request and the error its acknowledgement carries, for the
// tests that change links the way an administrator's tools do.
#include "vorix/netlink_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

// 0 or the negative error acknowledged; -1 when no acknowledgement came.
static __attribute__((unused)) long vt_rtnl_ack(const void *req, unsigned long len)
{
	long fd = vt_syscall3(__NR_socket, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	vt_syscall6(__NR_sendto, fd, (long)req, (long)len, 0, (long)&to, sizeof(to));
	struct {
		struct nlmsghdr h;
		int error;
		char rest[64];
	} ans;
	long n = vt_syscall6(__NR_recvfrom, fd, (long)&ans, sizeof(ans), 0, 0, 0);
	vt_syscall1(__NR_close, fd);
	return n > 16 && ans.h.nlmsg_type == NLMSG_ERROR ? ans.error : -1;
}
