// Kernel sends over a Unix socket pair: a page's bytes through
// kernel_sendpage (the family has no sendpage of its own, so they go as
// a message) arrive whole at the peer through kernel_recvmsg.
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/file.h"
#include "vorix/mm.h"
#include "net/socket_calls.h"
#include "vorix/module.h"
#include "vorix/percpu.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/slab.h"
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

// SO_PASSSEC asks for the sender's security context beside the bytes, after
// the credentials; with no security module there is no context to give.
namespace {
security_operations labelling_ops;
struct socket *labelled_sender;
int label_sender(struct socket *sock, sk_buff *, u32 *secid)
{
	if (sock != labelled_sender)
		return -ENOPROTOOPT;
	*secid = 7;
	return 0;
}
int label_context(u32 secid, char **secdata, u32 *seclen)
{
	char *s = (char *)kmalloc(16, GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	*seclen = (u32)snprintf(s, 16, "label:%u", secid);
	*secdata = s;
	return 0;
}
void free_context(char *secdata, u32) { kfree(secdata); }

// The control messages of one receive, as "type:data" words.
void control_words(msghdr *msg, const char *ctl, char *out, size_t room)
{
	out[0] = 0;
	size_t used = (size_t)((const char *)msg->msg_control - ctl);
	for (size_t off = 0; off + sizeof(cmsghdr) <= used;) {
		const auto *c = (const cmsghdr *)(ctl + off);
		size_t n = strlen(out);
		if (c->cmsg_type == SCM_SECURITY)
			snprintf(out + n, room - n, "%s%d:%.*s", n ? " " : "", c->cmsg_type,
				 (int)(c->cmsg_len - CMSG_LEN(0)), (const char *)CMSG_DATA(c));
		else
			snprintf(out + n, room - n, "%s%d", n ? " " : "", c->cmsg_type);
		off += CMSG_SPACE(c->cmsg_len - CMSG_LEN(0));
	}
}
} // namespace

KTEST(net_unix_passsec_delivers_the_sender_context)
{
	static const struct {
		int type;
		bool module, passsec, passcred;
		const char *want;
	} rows[] = {
		{SOCK_DGRAM, true, true, false, "3:label:7"},
		{SOCK_STREAM, true, true, true, "2 3:label:7"},
		{SOCK_SEQPACKET, true, true, false, "3:label:7"},
		{SOCK_DGRAM, true, false, false, ""},
		{SOCK_DGRAM, false, true, false, ""},
		{SOCK_STREAM, false, true, true, "2"},
	};
	for (const auto &r : rows) {
		struct socket *a = nullptr, *b = nullptr;
		KEXPECT(sock_create_kern(AF_UNIX, r.type, 0, &a) == 0);
		KEXPECT(sock_create_kern(AF_UNIX, r.type, 0, &b) == 0);
		if (!a || !b)
			return;
		KEXPECT(a->ops->socketpair(a, b) == 0);
		int one = 1;
		if (r.passsec)
			KEXPECT(kernel_setsockopt(b, SOL_SOCKET, SO_PASSSEC, (char *)&one, sizeof(one)) == 0);
		if (r.passcred)
			KEXPECT(kernel_setsockopt(b, SOL_SOCKET, SO_PASSCRED, (char *)&one, sizeof(one)) == 0);

		security_operations *saved = security_ops;
		labelling_ops = *saved;
		labelling_ops.socket_getpeersec_dgram = label_sender;
		labelling_ops.secid_to_secctx = label_context;
		labelling_ops.release_secctx = free_context;
		labelled_sender = a;
		if (r.module)
			security_ops = &labelling_ops;
		char data[] = "hi";
		kvec v = {data, 2};
		msghdr msg = {};
		const int sent = kernel_sendmsg(a, &msg, &v, 1, 2);
		security_ops = saved;
		KEXPECT(sent == 2);

		if (r.module)
			security_ops = &labelling_ops;
		char got[8] = {};
		char ctl[128] = {};
		v = {got, sizeof(got)};
		msg = {};
		msg.msg_control = ctl;
		msg.msg_controllen = sizeof(ctl);
		const int n = kernel_recvmsg(b, &msg, &v, 1, sizeof(got), MSG_DONTWAIT);
		security_ops = saved;
		KEXPECT(n == 2);
		KEXPECT(!(msg.msg_flags & MSG_CTRUNC));
		char words[64];
		control_words(&msg, ctl, words, sizeof(words));
		if (strcmp(words, r.want))
			printk(KERN_ERR "ktest: type %d module %d passsec %d: control \"%s\", want \"%s\"\n", r.type,
			       r.module, r.passsec, words, r.want);
		KEXPECT(!strcmp(words, r.want));
		sock_release(a);
		sock_release(b);
	}
}

// A family and a socket table owned by stand-in modules: the family's
// module is held across create, the table's for the socket's life, and
// either one going away refuses the socket with nothing left behind.
namespace {

module family_mod, table_mod;
int created, released;

int fake_release(struct socket *) { return ++released, 0; }
int fake_accept(struct socket *, struct socket *, int) { return 0; }

const socket_ops fake_ops = {
	.family = 36,
	.owner = &table_mod,
	.release = fake_release,
	.bind = nullptr,
	.connect = nullptr,
	.socketpair = nullptr,
	.accept = fake_accept,
};

int fake_create(struct net *, struct socket *sock, int)
{
	++created;
	sock->ops = &fake_ops;
	return 0;
}

const net_family_ops fake_family = {
	.family = 36,
	.create = fake_create,
	.owner = &family_mod,
};

extern "C" atomic_t sockets_in_use;

} // namespace

KTEST(net_socket_family_module_references)
{
	family_mod.refptr = alloc_percpu(unsigned long);
	table_mod.refptr = alloc_percpu(unsigned long);
	KEXPECT(family_mod.refptr && table_mod.refptr);
	if (!family_mod.refptr || !table_mod.refptr)
		return;
	KEXPECT(sock_register(&fake_family) == 0);
	int in_use = atomic_read(&sockets_in_use);

	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(36, SOCK_DGRAM, 0, &s) == 0 && s && created == 1);
	KEXPECT(module_refcount(&family_mod) == 0 && module_refcount(&table_mod) == 1);
	// An accepted socket shares the table and holds its module too.
	int fd = s ? sock_map_fd(s, 0) : -EINVAL;
	long nfd = fd >= 0 ? sys_accept4(fd, nullptr, nullptr, 0) : -EBADF;
	KEXPECT(fd >= 0 && nfd >= 0 && module_refcount(&table_mod) == 2);
	if (nfd >= 0)
		(void)sys_close((unsigned)nfd);
	KEXPECT(released == 1 && module_refcount(&table_mod) == 1);
	if (fd >= 0)
		(void)sys_close((unsigned)fd);
	else if (s)
		sock_release(s);
	KEXPECT(released == 2 && module_refcount(&table_mod) == 0);

	// The family's module going: create is never reached.
	family_mod.state = MODULE_STATE_GOING;
	s = nullptr;
	KEXPECT(sock_create_kern(36, SOCK_DGRAM, 0, &s) == -EAFNOSUPPORT && created == 1);
	family_mod.state = MODULE_STATE_LIVE;

	// The table's module going: what create made is released through it.
	table_mod.state = MODULE_STATE_GOING;
	KEXPECT(sock_create_kern(36, SOCK_DGRAM, 0, &s) == -EAFNOSUPPORT && created == 2 && released == 3);
	table_mod.state = MODULE_STATE_LIVE;
	KEXPECT(module_refcount(&family_mod) == 0 && module_refcount(&table_mod) == 0);
	KEXPECT(atomic_read(&sockets_in_use) == in_use);

	sock_unregister(36);
	free_percpu(family_mod.refptr);
	free_percpu(table_mod.refptr);
}
