// Kernel sends over a Unix socket pair: a page's bytes through
// kernel_sendpage (the family has no sendpage of its own, so they go as
// a message) arrive whole at the peer through kernel_recvmsg.
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/net.h"
#include "vorix/string.h"
#include "vorix/swap.h"

KTEST(net_kernel_sendpage)
{
	struct socket *a = nullptr, *b = nullptr;
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &a) == 0);
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &b) == 0);
	if (!a || !b)
		return;
	KEXPECT(a->ops->socketpair(a, b) == 0);
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(pg != nullptr);
	if (pg) {
		char *p = (char *)page_address(pg);
		memset(p, 'x', PAGE_SIZE);
		memcpy(p + 100, "page bytes", 10);
		KEXPECT(kernel_sendpage(a, pg, 100, 10, 0) == 10);
		char got[32] = {};
		kvec v = {got, sizeof(got)};
		msghdr msg = {};
		KEXPECT(kernel_recvmsg(b, &msg, &v, 1, sizeof(got), MSG_DONTWAIT) == 10);
		KEXPECT(memcmp(got, "page bytes", 10) == 0);
		// Nothing more was sent than asked.
		v = {got, sizeof(got)};
		KEXPECT(kernel_recvmsg(b, &msg, &v, 1, sizeof(got), MSG_DONTWAIT) == -EAGAIN);
		put_page(pg);
	}
	sock_release(a);
	sock_release(b);
}
