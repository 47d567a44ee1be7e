// Packet sockets: link-layer frames of one protocol (or all) on one
// device (or all), sent and received with or without their link header.
#include "net/compat.h"
#include "net/dst.h"
#include "net/net_namespace.h"
#include "net/filter.h"
#include "net/inet_sock.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/if_packet_abi.h"
#include "vorix/init.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/printk.h"
#include "vorix/fs.h"
#include "vorix/mm_types.h"
#include "vorix/poll.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/ktime.h"
#include "vorix/time.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/uaccess.h"

namespace {

// One membership of a socket on a device (multicast, promiscuous, ...).
struct packet_mclist {
	packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short alen;
	unsigned char addr[MAX_ADDR_LEN];
	// Whether the device holds its effect: an unregistered device forgot
	// it, and the index may name it again (moved back) or another one.
	bool applied;
};

// A ring of fixed-size frame slots in blocks of contiguous pages, shared
// with the process through mmap.
struct packet_ring {
	char **pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	atomic_t pending;
};

struct packet_sock {
	struct sock sk;
	// Under sk's receive queue lock; the receive paths reach it through
	// the sock, which the analysis cannot tie to this record.
	tpacket_stats stats;
	packet_type prot_hook;
	spinlock_t bind_lock;
	// Its own byte, not a bit beside the options setsockopt writes
	// without bind_lock.
	bool running __guarded_by(bind_lock);
	unsigned auxdata : 1;
	unsigned origdev : 1;
	unsigned has_vnet_hdr : 1;
	int ifindex __guarded_by(bind_lock);
	u16 num __guarded_by(bind_lock); // network byte order
	list_head list; // under packet_sklist_lock
	packet_mclist *mclist; // under RTNL (no contract; see net_device)
	// Set up and torn down under the owner lock and pg_vec_lock, the
	// geometry swapped in with the blocks under the direction's queue
	// lock; the receive path moves the ring's head under the receive
	// queue lock, as for stats.
	packet_ring rx_ring;
	packet_ring tx_ring;
	mutex pg_vec_lock;
	atomic_t mapped;
	// The options below and the flag bits above are set by setsockopt and
	// read whole by the receive path; the flag bits under the owner lock,
	// the version, reserve and loss flag under it while no ring exists.
	int tp_version;
	unsigned int tp_hdrlen;
	unsigned int tp_reserve;
	unsigned int tp_loss;
	int copy_thresh;
};

inline packet_sock *pkt_sk(struct sock *sk) { return (packet_sock *)sk; }

// The binding read without bind_lock, for a send, a getname, the proc
// listing or the device notifier's filter: a racing bind yields the old or
// the new value, each whole.
static int pkt_ifindex_snapshot(const packet_sock *po) __no_lock_analysis { return READ_ONCE(po->ifindex); }
static u16 pkt_num_snapshot(const packet_sock *po) __no_lock_analysis { return READ_ONCE(po->num); }
static bool pkt_running_snapshot(const packet_sock *po) __no_lock_analysis { return READ_ONCE(po->running); }

// What a queued frame carries: its full length and its sender.
struct packet_skb_cb {
	unsigned int origlen;
	union {
		sockaddr_ll sll;
		sockaddr_pkt pkt;	/* whole-frame sockets */
	};
};
// Room for a hardware address of MAX_ADDR_LEN bytes behind the record.
static_assert(sizeof(packet_skb_cb) + MAX_ADDR_LEN - sizeof(((sockaddr_ll *)nullptr)->sll_addr) <=
	      sizeof(((sk_buff *)nullptr)->cb));
#define PACKET_SKB_CB(skb) ((packet_skb_cb *)((skb)->cb))

LIST_HEAD(packet_sklist);
DEFINE_RWLOCK(packet_sklist_lock);

proto packet_proto = {
	.name = "PACKET",
	.owner = nullptr,
	.obj_size = sizeof(packet_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = {},
};

extern const socket_ops packet_ops;
extern const socket_ops packet_ops_spkt;

// Whole-frame sockets get every frame of their protocol from its link
// header on, named by the device it came in on.
int packet_rcv_spkt(sk_buff *skb, net_device *dev, packet_type *pt, net_device *)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto out;
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		skb = nskb;
		if (!skb)
			return 0;
	}
	skb_dst_drop(skb);
	nf_reset(skb);
	{
		sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->pkt;
		skb_push(skb, (unsigned)(skb->data - (skb->head + skb->mac_header)));
		// The control area still holds what the layers before us kept
		// there; all of the address goes to the reader.
		memset(spkt, 0, sizeof(*spkt));
		spkt->spkt_family = netdev_type_hint(dev);
		strlcpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device));
		spkt->spkt_protocol = skb->protocol;
		if (sock_queue_rcv_skb(sk, skb) == 0)
			return 0;
	}
out:
	kfree_skb(skb);
	return 0;
}

// How many bytes of the frame the socket's filter keeps, 0 to drop it. The
// frame may be shared with other receivers: it is cut later, on our copy.
unsigned int packet_run_filter(struct sock *sk, const sk_buff *skb, unsigned int res)
{
	rcu_read_lock_bh();
	if (struct sk_filter *filter = rcu_dereference(sk->sk_filter))
		res = sk_run_filter(skb, filter->insns, (int)filter->len);
	rcu_read_unlock_bh();
	return res;
}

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
		else if (skb->pkt_type == PACKET_OUTGOING)
			// A frame going out still starts with its link header.
			skb_pull(skb, (unsigned)skb_network_offset(skb));
	}
	snaplen = skb->len;
	if (sk_has_filter_hint(sk)) {
		unsigned res = packet_run_filter(sk, skb, snaplen);
		if (!res)
			goto drop_n_restore;
		if (snaplen > res)
			snaplen = res;
	}
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk_rcvbuf_hint(sk))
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
		cb->sll.sll_hatype = netdev_type_hint(dev);
		cb->sll.sll_protocol = skb->protocol;
		cb->sll.sll_pkttype = skb->pkt_type;
		cb->sll.sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
		if (dev->header_ops && dev->header_ops->parse)
			cb->sll.sll_halen = (unsigned char)dev->header_ops->parse(skb, cb->sll.sll_addr);
		cb->origlen = skb->len;
	}
	if (pskb_trim(skb, snaplen))
		goto drop_n_acct;
	skb_set_owner_r(skb, sk);
	skb->dev = nullptr;
	skb_dst_drop(skb);
	nf_reset(skb);
	spin_lock(&sk->sk_receive_queue.lock);
	po->stats.tp_packets++;
	skb->dropcount = (u32)atomic_read(&sk->sk_drops);
	{
		// Once queued the buffer is the reader's, who may free it at once.
		const int queued_len = (int)skb->len;
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		spin_unlock(&sk->sk_receive_queue.lock);
		sk->sk_data_ready(sk, queued_len);
	}
	return 0;

drop_n_acct:
	atomic_inc(&sk->sk_drops);
	spin_lock(&sk->sk_receive_queue.lock);
	po->stats.tp_drops = (unsigned)atomic_read(&sk->sk_drops);
	spin_unlock(&sk->sk_receive_queue.lock);
drop_n_restore:
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb(skb);
	return 0;
}

// A slot's address and status word (its width by version).
void *packet_slot(const packet_ring *rb, unsigned int position)
{
	unsigned int pg_vec_pos = position / rb->frames_per_block;
	unsigned int frame_offset = position % rb->frames_per_block;
	return rb->pg_vec[pg_vec_pos] + frame_offset * rb->frame_size;
}

// The version is checked when set: another one here is a corrupted socket.
[[noreturn]] void packet_bad_version()
{
	printk(KERN_ERR "TPACKET version not supported\n");
	BUG();
	__builtin_unreachable();
}

unsigned long __packet_get_status(const packet_sock *po, void *frame)
{
	__asm__ __volatile__("" ::: "memory");
	switch (po->tp_version) {
	case TPACKET_V1:
		return ((volatile tpacket_hdr *)frame)->tp_status;
	case TPACKET_V2:
		return ((volatile tpacket2_hdr *)frame)->tp_status;
	}
	packet_bad_version();
}

void __packet_set_status(const packet_sock *po, void *frame, unsigned long status)
{
	switch (po->tp_version) {
	case TPACKET_V1:
		((volatile tpacket_hdr *)frame)->tp_status = status;
		break;
	case TPACKET_V2:
		((volatile tpacket2_hdr *)frame)->tp_status = (unsigned int)status;
		break;
	default:
		packet_bad_version();
	}
	__sync_synchronize();
}

void *packet_lookup_frame(const packet_sock *po, const packet_ring *rb, unsigned int position, unsigned long status)
{
	void *h = packet_slot(rb, position);
	return __packet_get_status(po, h) == status ? h : nullptr;
}

void *packet_previous_frame(const packet_sock *po, const packet_ring *rb, unsigned long status)
{
	unsigned int previous = rb->head ? rb->head - 1 : rb->frame_max;
	return packet_lookup_frame(po, rb, previous, status);
}

// The receive hook while a receive ring exists: the frame is copied into
// the next free slot, or counted as dropped when the process is behind.
int tpacket_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
	struct sock *sk = (struct sock *)pt->af_packet_priv;
	packet_sock *po = pkt_sk(sk);
	unsigned char *skb_head = skb->data;
	unsigned int skb_len = skb->len;
	sk_buff *copy_skb = nullptr;
	unsigned long status = TP_STATUS_LOSING | TP_STATUS_USER;
	unsigned int snaplen, macoff, netoff;
	void *h;

	if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
		goto drop;
	if (dev->header_ops) {
		if (sk->sk_type != SOCK_DGRAM)
			skb_push(skb, (unsigned)(skb->data - (skb->head + skb->mac_header)));
		else if (skb->pkt_type == PACKET_OUTGOING)
			// A frame going out still starts with its link header.
			skb_pull(skb, (unsigned)skb_network_offset(skb));
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		status |= TP_STATUS_CSUMNOTREADY;
	snaplen = skb->len;
	if (sk_has_filter_hint(sk)) {
		unsigned res = packet_run_filter(sk, skb, snaplen);
		if (!res)
			goto drop_n_restore;
		if (snaplen > res)
			snaplen = res;
	}
	if (sk->sk_type == SOCK_DGRAM) {
		macoff = netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
	} else {
		unsigned int maclen = (unsigned)(skb->head + skb->network_header - skb->data);
		netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
		macoff = netoff - maclen;
	}
	if (macoff + snaplen > po->rx_ring.frame_size) {
		if (po->copy_thresh && atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize < sk_rcvbuf_hint(sk)) {
			if (skb_shared(skb)) {
				copy_skb = skb_clone(skb, GFP_ATOMIC);
			} else {
				copy_skb = skb_get(skb);
				skb_head = skb->data;
			}
			if (copy_skb) {
				// The full copy is read like any queued frame.
				packet_skb_cb *cb = PACKET_SKB_CB(copy_skb);
				memset(cb, 0, sizeof(*cb));
				cb->sll.sll_family = AF_PACKET;
				cb->sll.sll_hatype = netdev_type_hint(dev);
				cb->sll.sll_protocol = skb->protocol;
				cb->sll.sll_pkttype = skb->pkt_type;
				cb->sll.sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
				if (dev->header_ops && dev->header_ops->parse)
					cb->sll.sll_halen = (unsigned char)dev->header_ops->parse(skb, cb->sll.sll_addr);
				cb->origlen = copy_skb->len;
				skb_set_owner_r(copy_skb, sk);
			}
		}
		snaplen = po->rx_ring.frame_size > macoff ? po->rx_ring.frame_size - macoff : 0;
	}
	spin_lock(&sk->sk_receive_queue.lock);
	// A socket hooked while its ring was being changed (the device came
	// up meanwhile) can get here with the ring gone or replaced since the
	// sizes above were taken: they are checked again against the ring
	// the lock now shows.
	if (!po->rx_ring.pg_vec) {
		spin_unlock(&sk->sk_receive_queue.lock);
		if (copy_skb)
			kfree_skb(copy_skb);
		goto drop_n_restore;
	}
	if (macoff + snaplen > po->rx_ring.frame_size)
		snaplen = po->rx_ring.frame_size > macoff ? po->rx_ring.frame_size - macoff : 0;
	h = packet_lookup_frame(po, &po->rx_ring, po->rx_ring.head, TP_STATUS_KERNEL);
	if (!h)
		goto ring_is_full;
	po->rx_ring.head = po->rx_ring.head != po->rx_ring.frame_max ? po->rx_ring.head + 1 : 0;
	po->stats.tp_packets++;
	if (copy_skb) {
		status |= TP_STATUS_COPY;
		__skb_queue_tail(&sk->sk_receive_queue, copy_skb);
	}
	if (!po->stats.tp_drops)
		status &= ~(unsigned long)TP_STATUS_LOSING;
	spin_unlock(&sk->sk_receive_queue.lock);

	if (skb_copy_bits(skb, 0, (u8 *)h + macoff, (int)snaplen))
		memset((u8 *)h + macoff, 0, snaplen);
	{
		s64 stamp = skb->tstamp ? skb->tstamp : ktime_get_real();
		timespec ts = ns_to_timespec(stamp);
		if (po->tp_version == TPACKET_V1) {
			auto *h1 = (tpacket_hdr *)h;
			h1->tp_len = skb->len;
			h1->tp_snaplen = snaplen;
			h1->tp_mac = (unsigned short)macoff;
			h1->tp_net = (unsigned short)netoff;
			h1->tp_sec = (unsigned int)ts.tv_sec;
			h1->tp_usec = (unsigned int)(ts.tv_nsec / 1000);
		} else {
			auto *h2 = (tpacket2_hdr *)h;
			h2->tp_len = skb->len;
			h2->tp_snaplen = snaplen;
			h2->tp_mac = (unsigned short)macoff;
			h2->tp_net = (unsigned short)netoff;
			h2->tp_sec = (unsigned int)ts.tv_sec;
			h2->tp_nsec = (unsigned int)ts.tv_nsec;
			h2->tp_vlan_tci = (unsigned short)(skb->vlan_tci & ~0x1000);
			h2->tp_padding = 0;
		}
		auto *sll = (sockaddr_ll *)((u8 *)h + TPACKET_ALIGN(sizeof(tpacket_hdr)));
		sll->sll_halen = 0;
		if (dev->header_ops && dev->header_ops->parse)
			sll->sll_halen = (unsigned char)dev->header_ops->parse(skb, sll->sll_addr);
		sll->sll_family = AF_PACKET;
		sll->sll_hatype = netdev_type_hint(dev);
		sll->sll_protocol = skb->protocol;
		sll->sll_pkttype = skb->pkt_type;
		sll->sll_ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
	}
	// The content is in place before the process may see the slot.
	__packet_set_status(po, h, status);
	sk->sk_data_ready(sk, 0);

drop_n_restore:
	if (skb_head != skb->data && skb_shared(skb)) {
		skb->data = skb_head;
		skb->len = skb_len;
	}
drop:
	kfree_skb(skb);
	return 0;

ring_is_full:
	po->stats.tp_drops++;
	spin_unlock(&sk->sk_receive_queue.lock);
	sk->sk_data_ready(sk, 0);
	if (copy_skb)
		kfree_skb(copy_skb);
	goto drop_n_restore;
}

void packet_unhook(packet_sock *po) __requires(&po->bind_lock)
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

void packet_hook(packet_sock *po) __requires(&po->bind_lock)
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
	// The device was looked up before bind_lock: its unregistration may
	// have been announced since, with this socket not yet bound to it, and
	// no later event would undo a binding to it. Such a socket is as one
	// whose device went away.
	const bool unlisted = dev && netdev_reg_state_hint(dev) != NETREG_REGISTERED;
	po->num = protocol;
	po->prot_hook.type = protocol;
	po->prot_hook.dev = unlisted ? nullptr : dev;
	po->ifindex = unlisted ? -1 : dev ? dev->ifindex : 0;
	if (protocol) {
		if (!unlisted && (!dev || (netdev_flags_hint(dev) & IFF_UP))) {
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

// Frames sent from the transmit ring: when the device is done, the slot
// goes back to the process.
void tpacket_destruct_skb(sk_buff *skb)
{
	packet_sock *po = pkt_sk(skb->sk);
	void *ph = skb_shinfo(skb)->destructor_arg;
	// The status word is the process's memory too, so a value it wrote
	// while the frame was out is no kernel fault: the slot is given back.
	BUG_ON(atomic_read(&po->tx_ring.pending) == 0);
	atomic_dec(&po->tx_ring.pending);
	__packet_set_status(po, ph, TP_STATUS_AVAILABLE);
	put_page(virt_to_page(ph));
	sock_wfree(skb);
}

void packet_increment_head(packet_ring *rb)
{
	rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0;
}

// Builds the frame of one slot: the link header in the linear part, the
// rest attached as references to the ring's own pages (no copy).
int tpacket_fill_skb(packet_sock *po, sk_buff *skb, void *frame, net_device *dev, int size_max, u16 proto,
		     const unsigned char *addr)
{
	struct socket *sock = sk_socket_owned(&po->sk);
	int tp_len = po->tp_version == TPACKET_V1 ? (int)((tpacket_hdr *)frame)->tp_len
						  : (int)((tpacket2_hdr *)frame)->tp_len;
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk_priority_hint(&po->sk);
	skb_shinfo(skb)->destructor_arg = frame;
	if (tp_len < 0 || tp_len > size_max) {
		printk(KERN_ERR "packet size is too long (%d > %d)\n", tp_len, size_max);
		return -EMSGSIZE;
	}
	skb_reserve(skb, (int)(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16));
	skb->network_header = skb->mac_header = (u32)(skb->data - skb->head);
	unsigned char *data = (unsigned char *)frame + po->tp_hdrlen - sizeof(sockaddr_ll);
	int to_write = tp_len;
	if (sock->type == SOCK_DGRAM) {
		if (dev->header_ops && dev->header_ops->create &&
		    dev->header_ops->create(skb, dev, ntohs(proto), addr, nullptr, (unsigned)tp_len) < 0)
			return -EINVAL;
	} else if (dev->hard_header_len) {
		if (to_write <= dev->hard_header_len) {
			printk(KERN_ERR "packet size is too short (%d < %d)\n", tp_len, dev->hard_header_len);
			return -EINVAL;
		}
		memcpy(skb_put(skb, dev->hard_header_len), data, dev->hard_header_len);
		skb->network_header = skb->tail;
		data += dev->hard_header_len;
		to_write -= dev->hard_header_len;
	}
	// The payload stays charged to the send buffer while it is referenced.
	skb->data_len = (unsigned)to_write;
	skb->len += (unsigned)to_write;
	skb->truesize += (unsigned)to_write;
	atomic_add(to_write, &po->sk.sk_wmem_alloc);
	unsigned long offset = (unsigned long)data & (PAGE_SIZE - 1);
	int len = to_write < (int)(PAGE_SIZE - offset) ? to_write : (int)(PAGE_SIZE - offset);
	while (to_write) {
		int nr_frags = skb_shinfo(skb)->nr_frags;
		if (nr_frags >= MAX_SKB_FRAGS) {
			printk(KERN_ERR "Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
			return -EFAULT;
		}
		page *pg = virt_to_page(data);
		get_page(pg);
		skb_fill_page_desc(skb, nr_frags, pg, (int)offset, len);
		data += len;
		to_write -= len;
		offset = 0;
		len = to_write < (int)PAGE_SIZE ? to_write : (int)PAGE_SIZE;
	}
	return tp_len;
}

// Sends every slot the process marked, without copying their payload;
// a blocking call returns only when the device has completed them all.
int tpacket_snd(packet_sock *po, msghdr *msg)
{
	struct sock *sk = &po->sk;
	auto *saddr = (sockaddr_ll *)msg->msg_name;
	const unsigned char *addr = nullptr;
	int ifindex, err, len_sum = 0;
	u16 proto;
	void *ph;
	net_device *dev;
	unsigned int size_max;
	const bool need_wait = !(msg->msg_flags & MSG_DONTWAIT);

	mutex_lock(&po->pg_vec_lock);
	// The sender saw the ring without the lock; it may have been removed
	// since.
	err = -EBUSY;
	if (!po->tx_ring.pg_vec)
		goto out;
	if (!saddr) {
		ifindex = pkt_ifindex_snapshot(po);
		proto = pkt_num_snapshot(po);
	} else {
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(sockaddr_ll))
			goto out;
		if (msg->msg_namelen < saddr->sll_halen + (int)__builtin_offsetof(sockaddr_ll, sll_addr))
			goto out;
		ifindex = saddr->sll_ifindex;
		proto = saddr->sll_protocol;
		addr = saddr->sll_addr;
	}
	dev = dev_get_by_index(sock_net(sk), ifindex);
	err = -ENXIO;
	if (!dev)
		goto out;
	err = -ENETDOWN;
	if (!(netdev_flags_hint(dev) & IFF_UP))
		goto out_put;
	{
		size_max = po->tx_ring.frame_size - (po->tp_hdrlen - (unsigned)sizeof(sockaddr_ll));
		unsigned int frame_max = netdev_mtu_hint(dev) + dev->hard_header_len;
		if (size_max > frame_max)
			size_max = frame_max;
		do {
			ph = packet_lookup_frame(po, &po->tx_ring, po->tx_ring.head, TP_STATUS_SEND_REQUEST);
			if (!ph) {
				// Waiting for the device to give slots back is a wait
				// like any other: a signal ends it, with what went out.
				if (need_wait && atomic_read(&po->tx_ring.pending) && signal_pending(current)) {
					err = len_sum ? len_sum : -ERESTARTSYS;
					goto out_put;
				}
				yield();
				continue;
			}
			unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
			unsigned tlen = dev->needed_tailroom;
			sk_buff *skb = sock_alloc_send_skb(sk, hlen + tlen + sizeof(sockaddr_ll), !need_wait, &err);
			if (!skb)
				goto out_put;
			int tp_len = tpacket_fill_skb(po, skb, ph, dev, (int)size_max, proto, addr);
			if (tp_len < 0) {
				kfree_skb(skb);
				if (po->tp_loss) {
					__packet_set_status(po, ph, TP_STATUS_AVAILABLE);
					packet_increment_head(&po->tx_ring);
					continue;
				}
				__packet_set_status(po, ph, TP_STATUS_WRONG_FORMAT);
				err = tp_len;
				goto out_put;
			}
			// The destructor writes the slot's status when the device
			// lets go, which may be after close freed the ring; a frame
			// with no payload holds none of its pages otherwise.
			get_page(virt_to_page(ph));
			skb->destructor = tpacket_destruct_skb;
			__packet_set_status(po, ph, TP_STATUS_SENDING);
			atomic_inc(&po->tx_ring.pending);
			int rc = dev_queue_xmit(skb);
			// A dropped frame whose slot came back is offered again; an
			// error the device reports is not taken for success.
			if (rc != NET_XMIT_SUCCESS && rc != NET_XMIT_CN) {
				err = rc > 0 ? -ENOBUFS : rc;
				if (__packet_get_status(po, ph) == TP_STATUS_AVAILABLE) {
					__packet_set_status(po, ph, TP_STATUS_SEND_REQUEST);
					goto out_put;
				}
			}
			packet_increment_head(&po->tx_ring);
			len_sum += tp_len;
		} while (ph || (need_wait && atomic_read(&po->tx_ring.pending)));
		err = len_sum;
	}
out_put:
	dev_put(dev);
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

void free_pg_vec(char **pg_vec, unsigned int order, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++)
		if (pg_vec[i])
			free_pages((unsigned long)pg_vec[i], order);
	kfree(pg_vec);
}

char **alloc_pg_vec(const tpacket_req *req, unsigned int order)
{
	auto **pg_vec = (char **)kzalloc(req->tp_block_nr * sizeof(char *), GFP_KERNEL);
	if (!pg_vec)
		return nullptr;
	// A ring larger than memory fails as a request, not through the OOM
	// killer: the process asked for it, and may get ENOMEM.
	for (unsigned int i = 0; i < req->tp_block_nr; i++) {
		pg_vec[i] = (char *)__get_free_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY,
						     order);
		if (!pg_vec[i]) {
			free_pg_vec(pg_vec, order, req->tp_block_nr);
			return nullptr;
		}
	}
	return pg_vec;
}

// Creates, replaces or removes one ring (a zero request removes it).
int packet_set_ring(struct sock *sk, tpacket_req *req, int closing, int tx_ring)
{
	packet_sock *po = pkt_sk(sk);
	packet_ring *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
	sk_buff_head *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
	char **pg_vec = nullptr;
	unsigned int order = 0, frames_per_block = 0;
	bool was_running, hooked_meanwhile;
	u16 num;
	int err;
	// The owner lock covers the checks too: a second request, or a
	// version, reserve or loss change, cannot slip in between the checks
	// and the swap.
	lock_sock(sk);
	if (!closing) {
		err = -EBUSY;
		if (atomic_read(&po->mapped))
			goto out;
		if (atomic_read(&rb->pending))
			goto out;
	}
	if (req->tp_block_nr) {
		err = -EBUSY;
		if (rb->pg_vec)
			goto out;
		po->tp_hdrlen = TPACKET_ALIGN(sizeof(tpacket_hdr)) + sizeof(sockaddr_ll);
		err = -EINVAL;
		if ((int)req->tp_block_size <= 0 || req->tp_block_size % PAGE_SIZE)
			goto out;
		// The ring's bytes fit 32 bits; that also keeps the block vector
		// (at most 2^20 pointers) within what the allocator can give.
		if (req->tp_block_nr > UINT_MAX / req->tp_block_size)
			goto out;
		// Wide sum: a huge reserve must not wrap below the frame size.
		if ((u64)req->tp_frame_size < (u64)po->tp_hdrlen + po->tp_reserve ||
		    req->tp_frame_size & (TPACKET_ALIGNMENT - 1))
			goto out;
		// Kept aside until the swap: the receive path indexes the live
		// ring's blocks with it.
		frames_per_block = req->tp_block_size / req->tp_frame_size;
		if (frames_per_block == 0)
			goto out;
		// Computed wide: a wrapped product must not pass for the count.
		if ((u64)frames_per_block * req->tp_block_nr != req->tp_frame_nr)
			goto out;
		order = get_order(req->tp_block_size);
		pg_vec = alloc_pg_vec(req, order);
		err = -ENOMEM;
		if (!pg_vec)
			goto out;
	} else if (req->tp_frame_nr) {
		err = -EINVAL;
		goto out;
	}
	spin_lock(&po->bind_lock);
	was_running = po->running;
	num = po->num;
	if (was_running) {
		__dev_remove_pack(&po->prot_hook);
		po->num = 0;
		po->running = 0;
		__sock_put(sk);
	}
	spin_unlock(&po->bind_lock);
	synchronize_net();
	err = -EBUSY;
	mutex_lock(&po->pg_vec_lock);
	if (closing || atomic_read(&po->mapped) == 0) {
		err = 0;
		spin_lock_bh(&rb_queue->lock);
		char **old = rb->pg_vec;
		rb->pg_vec = pg_vec;
		pg_vec = old;
		rb->frames_per_block = frames_per_block;
		rb->frame_max = req->tp_frame_nr - 1;
		rb->head = 0;
		rb->frame_size = req->tp_frame_size;
		spin_unlock_bh(&rb_queue->lock);
		unsigned int old_order = rb->pg_vec_order, old_len = rb->pg_vec_len;
		rb->pg_vec_order = order;
		rb->pg_vec_len = req->tp_block_nr;
		order = old_order;
		req->tp_block_nr = old_len;
		rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
		po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_rcv;
		skb_queue_purge(rb_queue);
		if (atomic_read(&po->mapped))
			printk(KERN_ERR "packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
	}
	mutex_unlock(&po->pg_vec_lock);
	spin_lock(&po->bind_lock);
	// Hooked by the device's coming up while the request waited: a frame
	// may still be filling a slot of the old ring, which waits for it.
	hooked_meanwhile = !was_running && po->running;
	if (was_running && !po->running) {
		po->num = num;
		if (po->ifindex != -1) {
			sock_hold(sk);
			po->running = 1;
			dev_add_pack(&po->prot_hook);
		} else {
			// The device went away while the hook was off, and the
			// notifier passed over the socket as not running: left as
			// it would have left it, not hooked to every device.
			sk->sk_err = ENETDOWN;
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_error_report(sk);
		}
	}
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	if (pg_vec && hooked_meanwhile)
		synchronize_net();
	if (pg_vec)
		free_pg_vec(pg_vec, order, req->tp_block_nr);
	return err;
out:
	release_sock(sk);
	return err;
}

bool packet_has_ring(const packet_sock *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

void packet_mm_open(vm_area_struct *vma)
{
	auto *sock = (struct socket *)vma->vm_file->private_data;
	if (sock->sk)
		atomic_inc(&pkt_sk(sock->sk)->mapped);
}

void packet_mm_close(vm_area_struct *vma)
{
	auto *sock = (struct socket *)vma->vm_file->private_data;
	if (sock->sk)
		atomic_dec(&pkt_sk(sock->sk)->mapped);
}

const vm_operations_struct packet_mmap_ops = {
	.open = packet_mm_open,
	.close = packet_mm_close,
};

int packet_mmap(struct file *, struct socket *sock, vm_area_struct *vma)
{
	struct sock *sk = sock->sk;
	packet_sock *po = pkt_sk(sk);
	if (vma->vm_pgoff)
		return -EINVAL;
	int err = -EINVAL;
	mutex_lock(&po->pg_vec_lock);
	unsigned long expected = 0;
	packet_ring *rings[] = {&po->rx_ring, &po->tx_ring};
	for (packet_ring *rb : rings)
		if (rb->pg_vec)
			expected += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
	unsigned long size = vma->vm_end - vma->vm_start;
	if (expected && size == expected) {
		unsigned long start = vma->vm_start;
		err = 0;
		for (packet_ring *rb : rings) {
			if (!rb->pg_vec)
				continue;
			for (unsigned int i = 0; i < rb->pg_vec_len && !err; i++) {
				page *pg = virt_to_page(rb->pg_vec[i]);
				for (unsigned int pg_num = 0; pg_num < rb->pg_vec_pages; pg_num++, pg++) {
					err = vm_insert_page(vma, start, pg);
					if (err)
						break;
					start += PAGE_SIZE;
				}
			}
		}
		if (!err) {
			atomic_inc(&po->mapped);
			vma->vm_ops = &packet_mmap_ops;
		}
	}
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

unsigned int packet_poll(struct file *file, struct socket *sock, poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	packet_sock *po = pkt_sk(sk);
	unsigned int mask = datagram_poll(file, sock, wait);
	spin_lock_bh(&sk->sk_receive_queue.lock);
	if (po->rx_ring.pg_vec && !packet_previous_frame(po, &po->rx_ring, TP_STATUS_KERNEL))
		mask |= POLLIN | POLLRDNORM;
	spin_unlock_bh(&sk->sk_receive_queue.lock);
	spin_lock_bh(&sk->sk_write_queue.lock);
	if (po->tx_ring.pg_vec && packet_lookup_frame(po, &po->tx_ring, po->tx_ring.head, 0))
		mask |= POLLOUT | POLLWRNORM;
	spin_unlock_bh(&sk->sk_write_queue.lock);
	return mask;
}

// Applies (+1) or removes (-1) one membership on its device.
int packet_dev_mc(net_device *dev, const packet_mclist *i, int what) __requires(rtnl_mutex)
{
	switch (i->type) {
	case PACKET_MR_MULTICAST:
		if (what > 0)
			return dev_mc_add(dev, (void *)i->addr, i->alen, 0);
		return dev_mc_delete(dev, (void *)i->addr, i->alen, 0);
	case PACKET_MR_PROMISC:
		return dev_set_promiscuity(dev, what);
	case PACKET_MR_ALLMULTI:
		return dev_set_allmulti(dev, what);
	case PACKET_MR_UNICAST:
		if (what > 0)
			return dev_unicast_add(dev, (void *)i->addr);
		return dev_unicast_delete(dev, (void *)i->addr);
	}
	return 0;
}

// Takes a membership that is going away off its device, if the device
// still holds it.
void packet_dev_mc_forget(struct sock *sk, const packet_mclist *ml) __requires(rtnl_mutex)
{
	if (!ml->applied)
		return;
	if (net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex))
		(void)packet_dev_mc(dev, ml, -1);
}

struct packet_mreq_max {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[MAX_ADDR_LEN];
};

bool same_membership(const packet_mclist *ml, const packet_mreq_max *mreq)
{
	return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
	       !memcmp(ml->addr, mreq->mr_address, ml->alen);
}

int packet_mc_add(struct sock *sk, const packet_mreq_max *mreq)
{
	packet_sock *po = pkt_sk(sk);
	rtnl_lock();
	int err = -ENODEV;
	net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
	if (!dev)
		goto done;
	err = -EINVAL;
	if (mreq->mr_alen > dev->addr_len)
		goto done;
	{
		err = -ENOBUFS;
		auto *i = (packet_mclist *)kmalloc(sizeof(packet_mclist), GFP_KERNEL);
		if (!i)
			goto done;
		err = 0;
		for (packet_mclist *ml = po->mclist; ml; ml = ml->next) {
			if (same_membership(ml, mreq)) {
				if (!ml->applied) {
					err = packet_dev_mc(dev, ml, 1);
					ml->applied = !err;
				}
				if (!err)
					ml->count++;
				kfree(i);
				goto done;
			}
		}
		i->type = mreq->mr_type;
		i->ifindex = mreq->mr_ifindex;
		i->alen = mreq->mr_alen;
		memcpy(i->addr, mreq->mr_address, i->alen);
		i->count = 1;
		i->applied = true;
		i->next = po->mclist;
		po->mclist = i;
		err = packet_dev_mc(dev, i, 1);
		if (err) {
			po->mclist = i->next;
			kfree(i);
		}
	}
done:
	rtnl_unlock();
	return err;
}

int packet_mc_drop(struct sock *sk, const packet_mreq_max *mreq)
{
	rtnl_lock();
	for (packet_mclist **mlp = &pkt_sk(sk)->mclist, *ml; (ml = *mlp); mlp = &ml->next) {
		if (same_membership(ml, mreq)) {
			if (--ml->count == 0) {
				*mlp = ml->next;
				packet_dev_mc_forget(sk, ml);
				kfree(ml);
			}
			rtnl_unlock();
			return 0;
		}
	}
	rtnl_unlock();
	return -EADDRNOTAVAIL;
}

void packet_flush_mclist(struct sock *sk)
{
	packet_sock *po = pkt_sk(sk);
	if (!po->mclist)
		return;
	rtnl_lock();
	while (packet_mclist *ml = po->mclist) {
		po->mclist = ml->next;
		packet_dev_mc_forget(sk, ml);
		kfree(ml);
	}
	rtnl_unlock();
}

// Runs when the last reference goes: release has emptied the queue and
// every frame sent has given its charge back, unless a reference was lost.
void packet_sock_destruct(struct sock *sk)
{
	skb_queue_purge(&sk->sk_error_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Attempt to release alive packet socket: %p\n", sk);
	} else {
		WARN_ON_AT(atomic_read(&sk->sk_rmem_alloc), "net/packet/af_packet", __LINE__);
		WARN_ON_AT(atomic_read(&sk->sk_wmem_alloc), "net/packet/af_packet", __LINE__);
	}
	skb_queue_purge(&sk->sk_receive_queue);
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
	packet_flush_mclist(sk);
	for (int tx = 0; tx < 2; tx++) {
		if ((tx ? po->tx_ring : po->rx_ring).pg_vec) {
			tpacket_req req = {};
			(void)packet_set_ring(sk, &req, 1, tx);
		}
	}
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
	const int ifindex = pkt_ifindex_snapshot(po);
	sll->sll_ifindex = ifindex;
	sll->sll_protocol = pkt_num_snapshot(po);
	net_device *dev = ifindex > 0 ? dev_get_by_index(sock_net(sk), ifindex) : nullptr;
	if (dev) {
		sll->sll_hatype = netdev_type_hint(dev);
		sll->sll_halen = dev->addr_len < MAX_ADDR_LEN ? dev->addr_len : MAX_ADDR_LEN;
		// Callers give a whole address store: a hardware address longer
		// than the record's 8 bytes continues past it.
		memcpy((u8 *)uaddr + __builtin_offsetof(sockaddr_ll, sll_addr), netdev_dev_addr_hint(dev), sll->sll_halen);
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

	if (pkt_sk(sk)->tx_ring.pg_vec)
		return tpacket_snd(pkt_sk(sk), msg);
	if (!saddr) {
		packet_sock *po = pkt_sk(sk);
		ifindex = pkt_ifindex_snapshot(po);
		proto = pkt_num_snapshot(po);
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
	if (!(netdev_flags_hint(dev) & IFF_UP))
		goto out_unlock;
	err = -EMSGSIZE;
	if (len > netdev_mtu_hint(dev) + (size_t)reserve)
		goto out_unlock;
	// A raw frame must hold its own link header: receivers read the whole
	// header (a shorter frame looped back or through a pair of devices
	// would hand them the bytes past its end).
	err = -EINVAL;
	if (len < (size_t)reserve)
		goto out_unlock;
	{
		unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
		unsigned tlen = dev->needed_tailroom;
		skb = sock_alloc_send_skb(sk, len + hlen + tlen, msg->msg_flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto out_unlock;
		skb_reserve(skb, (int)hlen);
		skb_reset_network_header(skb);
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
	skb->priority = sk_priority_hint(sk);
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

int packet_bind_spkt(struct socket *sock, sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (addr_len != (int)sizeof(sockaddr))
		return -EINVAL;
	// The name need not end within the address: its 14 bytes are all
	// there is to read.
	char name[sizeof(uaddr->sa_data) + 1];
	memcpy(name, uaddr->sa_data, sizeof(uaddr->sa_data));
	name[sizeof(uaddr->sa_data)] = 0;
	net_device *dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	int err = packet_do_bind(sk, dev, pkt_num_snapshot(pkt_sk(sk)));
	dev_put(dev);
	return err;
}

int packet_getname_spkt(struct socket *sock, sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	if (peer)
		return -EOPNOTSUPP;
	uaddr->sa_family = AF_PACKET;
	memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
	const int ifindex = pkt_ifindex_snapshot(pkt_sk(sk));
	net_device *dev = ifindex > 0 ? dev_get_by_index(sock_net(sk), ifindex) : nullptr;
	if (dev) {
		strncpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
		dev_put(dev);
	}
	*uaddr_len = (int)sizeof(*uaddr);
	return 0;
}

int packet_sendmsg_spkt(kiocb *, struct socket *sock, msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	auto *saddr = (sockaddr_pkt *)msg->msg_name;
	if (!saddr)
		return -ENOTCONN;
	if (msg->msg_namelen < (int)sizeof(sockaddr))
		return -EINVAL;
	u16 proto = msg->msg_namelen == (int)sizeof(sockaddr_pkt) ? saddr->spkt_protocol : 0;
	// The name's last byte always ends it.
	char name[sizeof(saddr->spkt_device)];
	memcpy(name, saddr->spkt_device, sizeof(name));
	name[sizeof(name) - 1] = 0;
	net_device *dev = dev_get_by_name(sock_net(sk), name);
	if (!dev)
		return -ENODEV;
	int err = -ENETDOWN;
	sk_buff *skb = nullptr;
	if (!(netdev_flags_hint(dev) & IFF_UP))
		goto out_unlock;
	err = -EMSGSIZE;
	if (len > netdev_mtu_hint(dev) + (size_t)dev->hard_header_len)
		goto out_unlock;
	{
		unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
		skb = sock_wmalloc(sk, len + hlen, 0, GFP_KERNEL);
		err = -ENOBUFS;
		if (!skb)
			goto out_unlock;
		skb_reserve(skb, (int)hlen);
		skb_reset_network_header(skb);
		// The caller's data begin with the link header.
		if (dev->header_ops) {
			skb->data -= dev->hard_header_len;
			skb->tail -= dev->hard_header_len;
			if (len < dev->hard_header_len)
				skb_reset_network_header(skb);
		}
	}
	err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len) ? -EFAULT : 0;
	if (err) {
		kfree_skb(skb);
		goto out_unlock;
	}
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk_priority_hint(sk);
	(void)dev_queue_xmit(skb);
	dev_put(dev);
	return (int)len;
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
	bool spkt = sock->type == SOCK_PACKET;
	msg->msg_namelen = spkt ? (int)sizeof(sockaddr_pkt)
				: (int)__builtin_offsetof(sockaddr_ll, sll_addr) + PACKET_SKB_CB(skb)->sll.sll_halen;
	copied = (int)skb->len;
	if ((size_t)copied > len) {
		copied = (int)len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
	if (!err) {
		sock_recv_ts_and_drops(msg, sk, skb);
		// A hardware address longer than the record's 8 bytes continues
		// past it, in the control area and in the caller's buffer.
		if (msg->msg_name)
			memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sll, (size_t)msg->msg_namelen);
		if (pkt_sk(sk)->auxdata) {
			tpacket_auxdata aux;
			aux.tp_status = TP_STATUS_USER | (skb->ip_summed == CHECKSUM_PARTIAL ? TP_STATUS_CSUMNOTREADY : 0);
			aux.tp_len = PACKET_SKB_CB(skb)->origlen;
			aux.tp_snaplen = skb->len;
			aux.tp_mac = 0;
			aux.tp_net = (unsigned short)skb_network_offset(skb);
			aux.tp_vlan_tci = (unsigned short)(skb->vlan_tci & ~0x1000);
			aux.tp_padding = 0;
			(void)put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
		}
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
	// Address, route and ARP configuration work through a packet socket
	// too, in every namespace.
	case RTREQ_ADD_ROUTE:
	case RTREQ_DEL_ROUTE:
	case IFREQ_SET_FLAGS:
	case IFREQ_GET_ADDR:
	case IFREQ_SET_ADDR:
	case IFREQ_GET_PEER:
	case IFREQ_SET_PEER:
	case IFREQ_GET_BROADCAST:
	case IFREQ_SET_BROADCAST:
	case IFREQ_GET_NETMASK:
	case IFREQ_SET_NETMASK:
	case ARPREQ_DELETE:
	case ARPREQ_GET:
	case ARPREQ_SET:
		return inet_ioctl(sock, cmd, arg);
	}
	return -ENOIOCTLCMD;
}

int packet_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	packet_sock *po = pkt_sk(sk);
	if (level != SOL_PACKET)
		return -ENOPROTOOPT;
	int val, err;
	switch (optname) {
	case PACKET_ADD_MEMBERSHIP:
	case PACKET_DROP_MEMBERSHIP: {
		packet_mreq_max mreq;
		int len = (int)optlen;
		memset(&mreq, 0, sizeof(mreq));
		if (len < (int)sizeof(packet_mreq))
			return -EINVAL;
		if (len > (int)sizeof(mreq))
			len = sizeof(mreq);
		if (copy_from_user(&mreq, optval, (unsigned long)len))
			return -EFAULT;
		if (len < mreq.mr_alen + (int)__builtin_offsetof(packet_mreq, mr_address))
			return -EINVAL;
		return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq) : packet_mc_drop(sk, &mreq);
	}
	case PACKET_RX_RING:
	case PACKET_TX_RING: {
		tpacket_req req;
		if (optlen < sizeof(req))
			return -EINVAL;
		if (copy_from_user(&req, optval, sizeof(req)))
			return -EFAULT;
		return packet_set_ring(sk, &req, 0, optname == PACKET_TX_RING);
	}
	case PACKET_COPY_THRESH:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		po->copy_thresh = val;
		return 0;
	case PACKET_VERSION:
		if (packet_has_ring(po))
			return -EBUSY;
		if (optlen != sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		if (val != TPACKET_V1 && val != TPACKET_V2)
			return -EINVAL;
		// Stored under the owner lock, which ring set-up holds from its
		// checks to its swap: the slots' shape cannot change under a ring.
		lock_sock(sk);
		err = packet_has_ring(po) ? -EBUSY : 0;
		if (!err)
			po->tp_version = val;
		release_sock(sk);
		return err;
	case PACKET_RESERVE:
	case PACKET_LOSS:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (packet_has_ring(po))
			return -EBUSY;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		lock_sock(sk);
		err = packet_has_ring(po) ? -EBUSY : 0;
		if (!err && optname == PACKET_RESERVE)
			po->tp_reserve = (unsigned)val;
		else if (!err)
			po->tp_loss = !!val;
		release_sock(sk);
		return err;
	case PACKET_AUXDATA:
	case PACKET_ORIGDEV:
		if (optlen < sizeof(val))
			return -EINVAL;
		if (copy_from_user(&val, optval, sizeof(val)))
			return -EFAULT;
		// The flags share a word: two stores at once must not undo
		// each other.
		lock_sock(sk);
		if (optname == PACKET_AUXDATA)
			po->auxdata = !!val;
		else
			po->origdev = !!val;
		release_sock(sk);
		return 0;
	}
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
	if (optname != PACKET_STATISTICS) {
		// A version given in fewer than four bytes is read as the low ones.
		int val = 0;
		switch (optname) {
		case PACKET_AUXDATA:
			val = po->auxdata;
			break;
		case PACKET_ORIGDEV:
			val = po->origdev;
			break;
		case PACKET_VERSION:
			val = po->tp_version;
			break;
		case PACKET_HDRLEN:
			if (len > (int)sizeof(int))
				len = sizeof(int);
			if (copy_from_user(&val, optval, (unsigned long)len))
				return -EFAULT;
			if (val == TPACKET_V1)
				val = sizeof(tpacket_hdr);
			else if (val == TPACKET_V2)
				val = sizeof(tpacket2_hdr);
			else
				return -EINVAL;
			break;
		case PACKET_RESERVE:
			val = (int)po->tp_reserve;
			break;
		case PACKET_LOSS:
			val = (int)po->tp_loss;
			break;
		default:
			return -ENOPROTOOPT;
		}
		if (len > (int)sizeof(int))
			len = sizeof(int);
		if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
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
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;
	struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	sock_init_data(sock, sk);
	packet_sock *po = pkt_sk(sk);
	sk->sk_family = AF_PACKET;
	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->prot_hook.af_packet_priv = sk;
	INIT_LIST_HEAD(&po->prot_hook.list);
	spin_lock(&po->bind_lock);
	po->num = (u16)protocol;
	if (protocol) {
		po->prot_hook.type = (u16)protocol;
		packet_hook(po);
	}
	spin_unlock(&po->bind_lock);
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
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = compat_sock_stamp_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
};

const socket_ops packet_ops_spkt = {
	.family = AF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.compat_ioctl = compat_sock_stamp_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = packet_sendmsg_spkt,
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
	ASSERT_RTNL();
	auto *dev = (net_device *)data;
	read_lock(&packet_sklist_lock);
	packet_sock *po;
	list_for_each_entry(po, &packet_sklist, list) {
		if (!net_eq(sock_net(&po->sk), dev_net(dev)))
			continue;
		// Memberships name a device of their own, whatever the socket is
		// bound to. They stay listed; the device forgets them.
		if (msg == NETDEV_UNREGISTER)
			for (packet_mclist *ml = po->mclist; ml; ml = ml->next)
				if (ml->ifindex == dev->ifindex && ml->applied) {
					(void)packet_dev_mc(dev, ml, -1);
					ml->applied = false;
				}
		// Compared under bind_lock: a bind in progress may be moving the
		// socket to or from this device.
		spin_lock(&po->bind_lock);
		if (dev->ifindex != po->ifindex) {
			spin_unlock(&po->bind_lock);
			continue;
		}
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

// /proc/net/packet: the namespace's packet sockets.
int packet_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
	read_lock(&packet_sklist_lock);
	packet_sock *po;
	list_for_each_entry(po, &packet_sklist, list) {
		struct sock *s = &po->sk;
		if (!net_eq(sock_net(s), net))
			continue;
		unsigned int uid = 0;
		unsigned long ino = 0;
		read_lock_bh(&s->sk_callback_lock);
		if (s->sk_socket) {
			inode *i = SOCK_INODE(s->sk_socket);
			uid = i->i_uid;
			ino = i->i_ino;
		}
		read_unlock_bh(&s->sk_callback_lock);
		seq_printf(seq, "%p %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt),
			   s->sk_type, ntohs(pkt_num_snapshot(po)), pkt_ifindex_snapshot(po), pkt_running_snapshot(po), (unsigned)sk_rmem_alloc_get(s), uid, ino);
	}
	read_unlock(&packet_sklist_lock);
	return 0;
}

int packet_seq_open(inode *inode, file *file) { return single_open_net(inode, file, packet_seq_show); }

constexpr file_operations packet_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = packet_seq_open,
	.release = single_release_net,
};

int packet_net_init(struct net *net) { return proc_net_fops_create(net, "packet", 0, &packet_seq_fops) ? 0 : -ENOMEM; }

void packet_net_exit(struct net *net) { proc_net_remove(net, "packet"); }

pernet_operations packet_net_ops = {
	.list = {},
	.init = packet_net_init,
	.exit = packet_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init packet_init()
{
	int rc = proto_register(&packet_proto, 0);
	if (rc != 0)
		return rc;
	if (sock_register(&packet_family_ops))
		return -ENOBUFS;
	if (register_pernet_subsys(&packet_net_ops))
		return -ENOMEM;
	return register_netdevice_notifier(&packet_netdev_notifier);
}

} // namespace

module_init(packet_init);
