// UDP-Lite over IPv4: the UDP code with its own port table, checksums
// over a chosen coverage, and no memory charge.
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/sock.h"
#include "net/udp.h"
#include "vorix/printk.h"
#include "vorix/socket.h"

int udplite_rcv(sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

void udplite_err(sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, &udplite_table); }

static int udplite_sk_init(struct sock *sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}

static const net_protocol udplite_protocol = {
	.handler = udplite_rcv,
	.err_handler = udplite_err,
	.gso_send_check = nullptr,
	.gso_segment = nullptr,
	.gro_receive = nullptr,
	.gro_complete = nullptr,
	.no_policy = 1,
	.netns_ok = 1,
};

proto udplite_prot = {
	.name = "UDP-Lite",
	.owner = nullptr,
	.obj_size = sizeof(udp_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = {},
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.accept = nullptr,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udp_destroy_sock,
	.shutdown = nullptr,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.compat_setsockopt = compat_udp_setsockopt,
	.compat_getsockopt = compat_udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.bind = nullptr,
	.backlog_rcv = udp_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.memory_allocated = nullptr,
};

static inet_protosw udplite4_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.capability = -1,
	.no_check = 0,
	.flags = INET_PROTOSW_PERMANENT,
};

void udplite4_register(void)
{
	udp_table_init(&udplite_table);
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;
	inet_register_protosw(&udplite4_protosw);
	if (udplite4_proc_init())
		printk("<3>%s: Cannot register /proc!\n", "udplite4_register");
	return;

out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	printk("<2>%s: Cannot add UDP-Lite protocol.\n", "udplite4_register");
}
