// Packet sockets: link-layer frames of one protocol (or all) on one
// device (or all), sent and received with or without their link header.
#include "net/net_namespace.h"
#include "net/filter.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/if_packet_abi.h"
#include "vorix/init.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

struct packet_sock {
	struct sock sk;
	tpacket_stats stats;
	packet_type prot_hook;
	spinlock_t bind_lock;
	unsigned running : 1;
	int ifindex;
	u16 num; // network byte order
	list_head list;
};

inline packet_sock *pkt_sk(struct sock *sk) { return (packet_sock *)sk; }

// What a queued frame carries: its full length and its sender.
struct packet_skb_cb {
	unsigned int origlen;
	sockaddr_ll sll;
};
static_assert(sizeof(packet_skb_cb) <= sizeof(((sk_buff *)nullptr)->cb));
#define PACKET_SKB_CB(skb) ((packet_skb_cb *)((skb)->cb))

LIST_HEAD(packet_sklist);
DEFINE_RWLOCK(packet_sklist_lock);

proto packet_proto = {
	.name = "PACKET",
	.owner = nullptr,
	.obj_size = sizeof(packet_sock),
	.slab = nullptr,
	.inuse = {},
	.node = {},
};

extern const socket_ops packet_ops;

int packet_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	packet_sock *po = pkt_sk(sk);
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	unsigned int snaplen;

	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	skb->dev = dev;
	if (dev->header_ops) {
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned)(skb->data - (skb->head + skb->mac_header)));
	}
	snaplen = skb->len;
	if (sk->sk_filter) {
		unsigned res = (unsigned)sk_filter(sk, skb) == 0 ? snaplen : 0;
		if (!res)
			goto drop_n_restore;
		if (snaplen > res)
			snaplen = res;
	}
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf)
		goto drop_n_acct;
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			goto drop_n_acct;
		if (skb_head != skb->data) {
			skb->data = skb_head;
			skb->len = skb_len;
		}
		kfree_skb(skb);
		skb = nskb;
	}
	{
		packet_skb_cb *cb = PACKET_SKB_CB(skb);
		memset(cb, 0, sizeof(*cb));
		cb->sll.sll_family = AF_PACKET;
		cb->sll.sll_hatype = dev->type;
		cb->sll.sll_protocol = skb->protocol;
		cb->sll.sll_pkttype = skb->pkt_type;
		cb->sll.sll_ifindex = orig_dev ? dev->ifindex : dev->ifindex;
		if (dev->header_ops && dev->header_ops->parse)
			cb->sll.sll_halen = (unsigned char)dev->header_ops->parse(skb, cb->sll.sll_addr);
		cb->origlen = skb->len;
	}
	if (snaplen < skb->len)
		skb_trim(skb, snaplen);
	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	spin_lock(&sk->sk_receive_queue.lock);
	po->stats.tp_packets++;
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	spin_unlock(&sk->sk_receive_queue.lock);
	sk->sk_data_ready(sk, (int)skb->len);
	return 0;

drop_n_acct:
	atomic_inc(&sk->sk_drops);
	po->stats.tp_drops = (unsigned)atomic_read(&sk->sk_drops);
drop_n_restore:
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb(skb);
	return 0;
}

void packet_unhook(packet_sock *po)
{
	if (po->running) {
		__dev_remove_pack(&po->prot_hook);
		po->running = 0;
		po->num = 0;
		spin_unlock(&po->bind_lock);
		synchronize_net();
		__sock_put(&po->sk);
		spin_lock(&po->bind_lock);
	}
}

void packet_hook(packet_sock *po)
{
	dev_add_pack(&po->prot_hook);
	sock_hold(&po->sk);
	po->running = 1;
}

int packet_do_bind(struct sock *sk, net_device *dev, u16 protocol)
{
	packet_sock *po = pkt_sk(sk);
	lock_sock(sk);
	spin_lock(&po->bind_lock);
	packet_unhook(po);
	po->num = protocol;
	po->prot_hook.type = protocol;
	po->prot_hook.dev = dev;
	po->ifindex = dev ? dev->ifindex : 0;
	if (protocol) {
		if (!dev || (dev->flags & IFF_UP)) {
			packet_hook(po);
		} else {
			sk->sk_err = ENETDOWN;
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_error_report(sk);
		}
	}
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return 0;
}

void packet_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
}

} // namespace

extern "C" {

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	packet_sock *po = pkt_sk(sk);
	write_lock_bh(&packet_sklist_lock);
	list_del(&po->list);
	write_unlock_bh(&packet_sklist_lock);
	spin_lock(&po->bind_lock);
	packet_unhook(po);
	spin_unlock(&po->bind_lock);
	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge(&sk->sk_receive_queue);
	sock_prot_inuse_add(sock_net(sk), &packet_proto, -1);
	sock_put(sk);
	return 0;
}

int packet_bind(struct socket *sock, sockaddr *uaddr, int addr_len)
{
	auto *sll = (sockaddr_ll *)uaddr;
	struct sock *sk = sock->sk;
	if (addr_len < (int)sizeof(sockaddr_ll) || sll->sll_family != AF_PACKET)
		return -EINVAL;
	net_device *dev = nullptr;
	if (sll->sll_ifindex) {
		dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
		if (!dev)
			return -ENODEV;
	}
	int err = packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
	if (dev)
		dev_put(dev);
	return err;
}

int packet_getname(struct socket *sock, sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	packet_sock *po = pkt_sk(sk);
	auto *sll = (sockaddr_ll *)uaddr;
	if (peer)
		return -EOPNOTSUPP;
	memset(sll, 0, sizeof(*sll));
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = po->ifindex;
	sll->sll_protocol = po->num;
	net_device *dev = po->ifindex > 0 ? dev_get_by_index(sock_net(sk), po->ifindex) : nullptr;
	if (dev) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len;
		memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len < 8 ? dev->addr_len : 8);
		dev_put(dev);
	}
	*uaddr_len = (int)__builtin_offsetof(sockaddr_ll, sll_addr) + sll->sll_halen;
	return 0;
}

int packet_sendmsg(kiocb *, struct socket *sock, msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	auto *saddr = (sockaddr_ll *)msg->msg_name;
	int ifindex, err, reserve = 0;
	u16 proto;
	const unsigned char *addr = nullptr;

	if (!saddr) {
		packet_sock *po = pkt_sk(sk);
		ifindex = po->ifindex;
		proto = po->num;
	} else {
		if (msg->msg_namelen < (int)sizeof(sockaddr_ll))
			return -EINVAL;
		if (msg->msg_namelen < saddr->sll_halen + (int)__builtin_offsetof(sockaddr_ll, sll_addr))
			return -EINVAL;
		ifindex = saddr->sll_ifindex;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
	}
	net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
	if (!dev)
		return -ENXIO;
	if (sock->type == SOCK_RAW)
		reserve = dev->hard_header_len;
	sk_buff *skb;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out_unlock;
	err = -EMSGSIZE;
	if (len > dev->mtu + (size_t)reserve)
		goto out_unlock;
	{
		unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
		unsigned tlen = dev->needed_tailroom;
		skb = sock_alloc_send_skb(sk, len + hlen + tlen, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_unlock;
		skb_reserve(skb, (int)hlen);
	}
	if (sock->type == SOCK_DGRAM && dev->header_ops && dev->header_ops->create) {
		int offset = dev->header_ops->create(skb, dev, ntohs(proto), addr, nullptr, (unsigned)len);
		if (offset < 0) {
			err = -EINVAL;
			goto out_free;
		}
	}
	err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len) ? -EFAULT : 0;
	if (err)
		goto out_free;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->sk_priority;
	skb->mac_header = (u32)(skb->data - skb->head);
	err = dev_queue_xmit(skb);
	// A positive result other than congestion means the frame was
	// dropped; a negative one is the device's error.
	if (err > 0 && err != NET_XMIT_CN)
		err = -ENOBUFS;
	else if (err > 0)
		err = 0;
	dev_put(dev);
	return err < 0 ? err : (int)len;
out_free:
	kfree_skb(skb);
out_unlock:
	dev_put(dev);
	return err;
}

int packet_recvmsg(kiocb *, struct socket *sock, msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	int copied, err;
	if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | (int)0x80000000))
		return -EINVAL;
	sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	msg->msg_namelen = (int)__builtin_offsetof(sockaddr_ll, sll_addr) + PACKET_SKB_CB(skb)->sll.sll_halen;
	copied = (int)skb->len;
	if ((size_t)copied > len) {
		copied = (int)len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (!err) {
		sock_recv_ts_and_drops(msg, sk, skb);
		if (msg->msg_name)
			memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sll, sizeof(sockaddr_ll));
		if (flags & MSG_TRUNC)
			copied = (int)PACKET_SKB_CB(skb)->origlen;
	}
	skb_free_datagram(sk, skb);
	return err ? err : copied;
}

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	switch (cmd) {
	case 0x5411: /* SIOCOUTQ */
		return put_user(sk_wmem_alloc_get(sk), (int *)arg) ? -EFAULT : 0;
	case 0x541B: { /* SIOCINQ */
		int amount = 0;
		spin_lock_bh(&sk->sk_receive_queue.lock);
		if (sk_buff *skb = skb_peek(&sk->sk_receive_queue))
			amount = (int)skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int *)arg) ? -EFAULT : 0;
	}
	case 0x8906: /* SIOCGSTAMP */
		return sock_get_timestamp(sk, (void *)arg);
	case 0x8907: /* SIOCGSTAMPNS */
		return sock_get_timestampns(sk, (void *)arg);
	}
	return -ENOIOCTLCMD;
}

int packet_setsockopt(struct socket *, int level, int, char *, unsigned int)
{
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	return -ENOPROTOOPT;
}

int packet_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	packet_sock *po = pkt_sk(sock->sk);
	int len;
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (optname != PACKET_STATISTICS)
		return -ENOPROTOOPT;
	if (len > (int)sizeof(tpacket_stats))
		len = sizeof(tpacket_stats);
	spin_lock_bh(&po->sk.sk_receive_queue.lock);
	tpacket_stats st = po->stats;
	memset(&po->stats, 0, sizeof(po->stats));
	spin_unlock_bh(&po->sk.sk_receive_queue.lock);
	st.tp_packets += st.tp_drops;
	if (put_user(len, optlen) || copy_to_user(optval, &st, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int packet_create(struct net *net, struct socket *sock, int protocol)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	sock->ops = &packet_ops;
	sock_init_data(sock, sk);
	packet_sock *po = pkt_sk(sk);
	sk->sk_family = AF_PACKET;
	po->num = (u16)protocol;
	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_lock);
	po->prot_hook.func = packet_rcv;
	po->prot_hook.af_packet_priv = sk;
	INIT_LIST_HEAD(&po->prot_hook.list);
	if (protocol) {
		po->prot_hook.type = (u16)protocol;
		packet_hook(po);
	}
	write_lock_bh(&packet_sklist_lock);
	list_add(&po->list, &packet_sklist);
	write_unlock_bh(&packet_sklist_lock);
	sock_prot_inuse_add(net, &packet_proto, 1);
	return 0;
}

} // extern "C"

namespace {

const socket_ops packet_ops = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

const net_family_ops packet_family_ops = {
	.family = AF_PACKET,
	.create = packet_create,
	.owner = nullptr,
};

// A bound device going down detaches the socket, with ENETDOWN.
int packet_notifier(notifier_block *, unsigned long msg, void *data)
{
	auto *dev = (net_device *)data;
	read_lock(&packet_sklist_lock);
	packet_sock *po;
	list_for_each_entry(po, &packet_sklist, list) {
		if (!net_eq(sock_net(&po->sk), dev_net(dev)) || dev->ifindex != po->ifindex)
			continue;
		spin_lock(&po->bind_lock);
		switch (msg) {
		case NETDEV_UNREGISTER:
		case NETDEV_DOWN:
			if (po->running) {
				__dev_remove_pack(&po->prot_hook);
				__sock_put(&po->sk);
				po->running = 0;
				po->sk.sk_err = ENETDOWN;
				if (!sock_flag(&po->sk, SOCK_DEAD))
					po->sk.sk_error_report(&po->sk);
			}
			if (msg == NETDEV_UNREGISTER) {
				po->ifindex = -1;
				po->prot_hook.dev = nullptr;
			}
			break;
		case NETDEV_UP:
			if (po->num && !po->running)
				packet_hook(po);
			break;
		}
		spin_unlock(&po->bind_lock);
	}
	read_unlock(&packet_sklist_lock);
	return NOTIFY_DONE;
}

notifier_block packet_netdev_notifier = {
	.notifier_call = packet_notifier,
	.next = nullptr,
	.priority = 0,
};

int __init packet_init()
{
	int rc = proto_register(&packet_proto, 0);
	if (rc != 0)
		return rc;
	if (sock_register(&packet_family_ops))
		return -ENOBUFS;
	return register_netdevice_notifier(&packet_netdev_notifier);
}

} // namespace

module_init(packet_init);
