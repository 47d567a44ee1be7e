// TUN/TAP devices: a program on /dev/net/tun is the other side of a
// network interface. What the system sends on the interface is read from
// the file; what is written to the file the interface receives.
#include "drivers/net/tun.h"
#include "drivers/net/tun_logic.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/aio.h"
#include "vorix/bitrev.h"
#include "vorix/capability.h"
#include "vorix/crc32.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/generic_file_ops.h"
#include "vorix/smp_lock.h"
#include "vorix/export.h"
#include "vorix/if_tun.h"
#include "vorix/init.h"
#include "vorix/miscdevice.h"
#include "vorix/nsproxy.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"

namespace {

constexpr u32 TUN_FEATURES = IFF_TUN | IFF_TAP | IFF_NO_PI | IFF_ONE_QUEUE | IFF_VNET_HDR;
constexpr unsigned long TUN_TX_QUEUE_LEN = 5000;
// An Ethernet header is 14 bytes, so two bytes of padding in front of a TAP frame put the IP
// header at offset 16, on a four-byte boundary.
constexpr int NET_IP_ALIGN = 2;

// Segmentation types of a buffer (shared info gso_type).
constexpr unsigned short SKB_GSO_TCPV4 = 1;
constexpr unsigned short SKB_GSO_UDP = 2;
constexpr unsigned short SKB_GSO_DODGY = 4;
constexpr unsigned short SKB_GSO_TCP_ECN = 8;
constexpr unsigned short SKB_GSO_TCPV6 = 16;

// tun_logic carries its own page size and fragment limit for splitting a written packet. The build
// stops if they drift from the kernel's.
static_assert(tun_logic::WRITE_PAGE == PAGE_SIZE && tun_logic::WRITE_MAX_FRAGS == MAX_SKB_FRAGS);

// Extra headroom that tun_get_user reserves in front of a written packet. It is zero until
// tun_set_encapsize is called.
u32 encapsize;

// obj_size makes sk_alloc reserve a whole tun_socket. The casts from sock to tun_socket below
// depend on that, and on the sock lying at the start of it.
proto tun_proto = {.name = "tun", .owner = nullptr, .obj_size = sizeof(tun_socket)};

// Holding the transmit lock keeps tun_net_xmit out, so the binding cannot change between its check
// and the queueing of a packet. Pair with tun_thaw.
void tun_freeze(net_device *dev) { netif_tx_lock_bh(dev); }
void tun_thaw(net_device *dev) { netif_tx_unlock_bh(dev); }

// The bit is tested and cleared in one step, so of several callers just the one that really ended
// the stop reschedules the qdisc.
void tun_wake_queue(net_device *dev)
{
	netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	if (test_and_clear_bit(__QUEUE_STATE_XOFF, &txq->state))
		__netif_schedule(txq->qdisc);
}

void tun_start_queue(net_device *dev) { clear_bit(__QUEUE_STATE_XOFF, &netdev_get_tx_queue(dev, 0)->state); }

void random_ether_addr(u8 *addr)
{
	// Clearing bit 0 makes the address unicast and setting bit 1 marks it locally administered. A
	// random first byte of 0x01 becomes 0x00 and then 0x02.
	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= 0xfe;
	addr[0] |= 0x02;
}

// ---- Transmit filter ----

unsigned filter_hash_bit(const u8 *addr) { return bitrev32(crc32_le(~0U, addr, ETH_ALEN)) >> 26; }

// Replaces the transmit filter from a user record: a tun_filter header with the addresses right
// behind it, six bytes apiece. Returns the number of addresses held for exact match, 0 if the
// filter ends up off, or a negative error. A failed copy or allocation leaves the old filter in
// force, since nothing is changed before the whole list has been read.
[[nodiscard]] int update_filter(tap_filter *filter, void *arg)
{
	tun_filter uf;
	if (copy_from_user(&uf, arg, sizeof(uf)))
		return -EFAULT;
	if (!uf.count) {
		filter->count = 0;
		return 0;
	}
	size_t alen = (size_t)ETH_ALEN * uf.count;
	auto *addr = (u8 *)kmalloc(alen, GFP_KERNEL);
	if (!addr)
		return -ENOMEM;
	int err = 0;
	if (copy_from_user(addr, (char *)arg + sizeof(uf), alen)) {
		err = -EFAULT;
		goto done;
	}
	{
		// Off while it changes: the transmit path reads it without a lock.
		filter->count = 0;
		__sync_synchronize();
		unsigned n;
		for (n = 0; n < uf.count && n < TUN_FLT_EXACT; n++)
			memcpy(filter->addr[n], addr + n * ETH_ALEN, ETH_ALEN);
		unsigned nexact = n;
		// Addresses beyond the exact slots go into a 64-bit hash mask kept as two words, which is
		// cleared first so that bits of the previous filter do not linger.
		filter->mask[0] = filter->mask[1] = 0;
		for (; n < uf.count; n++) {
			const u8 *a = addr + n * ETH_ALEN;
			// run_filter looks at the mask for multicast destinations alone, so a unicast address
			// that found no exact slot could not be matched. The filter then stays off, with count
			// still 0, and the result is 0.
			if (!(a[0] & 1)) {
				err = 0;
				goto done;
			}
			// The hash keeps six bits, so bit is 0 to 63. Bit 37, for example, lands in word 1 at
			// position 5.
			unsigned bit = filter_hash_bit(a);
			filter->mask[bit >> 5] |= 1U << (bit & 31);
		}
		if (uf.flags & TUN_FLT_ALLMULTI)
			filter->mask[0] = filter->mask[1] = ~0U;
		// The count switches the filter on, so it is stored after the addresses and the mask it
		// makes visible.
		__sync_synchronize();
		filter->count = nexact;
		err = (int)nexact;
	}
done:
	kfree(addr);
	return err;
}

// Unicast needs an exact match. Multicast may also pass by its hash bit, and since different
// addresses can share a bit, some multicast frames outside the list get through as well.
bool run_filter(const tap_filter *filter, const sk_buff *skb)
{
	const auto *eh = (const ethhdr *)skb->data;
	for (unsigned i = 0; i < filter->count; i++)
		if (!memcmp(eh->h_dest, filter->addr[i], ETH_ALEN))
			return true;
	if (eh->h_dest[0] & 1) {
		unsigned bit = filter_hash_bit(eh->h_dest);
		return (filter->mask[bit >> 5] >> (bit & 31)) & 1;
	}
	return false;
}

// A frame the interface passes on: a filter that is on and rejects it
// drops it.
bool check_filter(const tap_filter *filter, const sk_buff *skb)
{
	// A count of zero means the filter is off, whatever the mask holds.
	if (!filter->count)
		return true;
	// Shorter than an Ethernet header, the frame has no complete header to judge, so a filter that
	// is on rejects it.
	if (skb->len < ETH_HLEN)
		return false;
	return run_filter(filter, skb);
}

// ---- Attach and detach ----

[[nodiscard]] int tun_attach(tun_device *tun, file *f)
{
	// Ties an open file to an interface, one to one, with RTNL held by the caller.
	auto *b = (tun_binding *)f->private_data;
	ASSERT_RTNL();
	int err;
	tun_freeze(tun->dev);
	err = -EINVAL;
	// __tun_detach clears tun->binding but leaves b->tun set, so a file can be attached once in
	// its life.
	if (b->tun)
		goto out;
	err = -EBUSY;
	if (tun->binding)
		goto out;
	err = 0;
	// The attachment takes three references: the device hold is dropped by __tun_detach, the sock
	// hold by tun_chr_close, and the count of one is the file's own use. The count goes up after
	// b->tun is set, because __tun_get trusts that pointer once the count is nonzero.
	b->tun = tun;
	tun->binding = b;
	dev_hold(tun->dev);
	sock_hold(tun->socket.sk);
	atomic_inc(&b->count);
	tun_notify_attach(tun);
out:
	tun_thaw(tun->dev);
	return err;
}

// Runs when the binding's count has dropped to zero, with RTNL held. Clearing the binding under
// the transmit lock makes later transmits drop their packets, so the purge below is not refilled
// behind its back.
void __tun_detach(tun_device *tun)
{
	tun_freeze(tun->dev);
	tun->binding = nullptr;
	tun_thaw(tun->dev);
	// Packets still waiting in the qdisc are pushed on to tun_net_xmit, which drops them now that
	// there is no binding.
	if (!netif_tx_queue_stopped(netdev_get_tx_queue(tun->dev, 0)))
		__netif_schedule(netdev_get_tx_queue(tun->dev, 0)->qdisc);
	tun_notify_release(tun);
	skb_queue_purge(&tun->socket.sk->sk_receive_queue);
	dev_put(tun->dev);
}

// Takes a use of the attached interface, or returns null. A count that has reached zero is not
// raised again, so a detach in progress cannot be undone by a late caller. A successful call must
// be balanced by tun_put, or by the subtraction in tun_chr_close.
tun_device *__tun_get(tun_binding *b)
{
	tun_device *tun = nullptr;
	if (atomic_inc_not_zero(&b->count))
		tun = b->tun;
	return tun;
}

tun_device *tun_get(file *f) { return __tun_get((tun_binding *)f->private_data); }

// Drops one use, and the last one detaches. RTNL must not be held here, as the last use takes it.
// Reading tun->binding is valid because the caller's use keeps the interface attached.
void tun_put(tun_device *tun)
{
	tun_binding *b = tun->binding;
	if (atomic_dec_and_test(&b->count)) {
		rtnl_lock();
		__tun_detach(tun);
		rtnl_unlock();
	}
}

// ---- Network device side ----

void tun_net_uninit(net_device *dev)
{
	tun_device *tun = tun_of(dev);
	// Unregistration gives up the file's own use on its behalf. Sleeping readers are woken first
	// so they notice the state change and return -EIO. If they or others still hold uses, the last
	// tun_put does the detach instead.
	tun_binding *b = tun->binding;
	if (b) {
		wake_up_all(&tun->socket.wait);
		if (atomic_dec_and_test(&b->count))
			__tun_detach(tun);
	}
}

// The interface's memory belongs to its sock. This drops the sock's initial reference, and when
// the last one goes tun_sock_destruct frees the net_device. A file that was attached holds its own
// reference, so the tun_device stays readable until that file closes.
void tun_free_netdev(net_device *dev)
{
	tun_device *tun = tun_of(dev);
	sock_put(tun->socket.sk);
}

int tun_net_open(net_device *dev)
{
	tun_start_queue(dev);
	return 0;
}

int tun_net_close(net_device *dev)
{
	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
	return 0;
}

// Hands a packet from the stack to the reader by putting it on the sock's receive queue. A dropped
// packet is also reported as NETDEV_TX_OK, because the buffer has been consumed and must not be
// sent again.
int tun_net_xmit(sk_buff *skb, net_device *dev)
{
	tun_device *tun = tun_of(dev);
	struct sock *sk = tun->socket.sk;
	if (!tun->binding)
		goto drop;
	if ((tun->flags & TUN_TYPE_MASK) == TUN_TAP_DEV && !check_filter(&tun->txflt, skb))
		goto drop;
	tun_throttle_check(tun, skb_queue_len(&sk->sk_receive_queue));
	if (skb_queue_len(&sk->sk_receive_queue) >= netdev_tx_queue_len_hint(dev)) {
		// With TUN_ONE_QUEUE a full queue drops the packet. Otherwise the device queue is stopped
		// but this packet is still appended: at a limit of 5000 it becomes number 5001, and the
		// next read restarts the queue.
		if (tun->flags & TUN_ONE_QUEUE)
			goto drop;
		netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
		dev->stats.tx_fifo_errors++;
	}
	skb_queue_tail(&sk->sk_receive_queue, skb);
	dev->trans_start = jiffies;
	if (tun->flags & TUN_FASYNC)
		kill_fasync(&tun->fasync, SIGIO, POLL_IN);
	wake_up_interruptible_poll(&tun->socket.wait, POLLIN | POLLRDNORM | POLLRDBAND);
	return NETDEV_TX_OK;
drop:
	dev->stats.tx_dropped++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// There is no hardware list to load; destination filtering is done by txflt in tun_net_xmit.
void tun_net_mclist(net_device *) {}

int tun_net_change_mtu(net_device *dev, int new_mtu)
{
	// Reached through ndo_change_mtu from dev_set_mtu, which holds RTNL.
	ASSERT_RTNL();
	// The link header counts toward the upper bound: a TUN device with no header can go up to
	// 65535, a TAP device with its 14 bytes up to 65521.
	if (new_mtu < 68 || new_mtu + dev->hard_header_len > 65535)
		return -EINVAL;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

// Besides dispatching calls, the address of this table and of the TAP one below identifies the
// device kind in tun_set_iff, so the two must remain separate objects.
const net_device_ops tun_netdev_ops = {
	.ndo_uninit = tun_net_uninit,
	.ndo_open = tun_net_open,
	.ndo_stop = tun_net_close,
	.ndo_start_xmit = tun_net_xmit,
	.ndo_change_mtu = tun_net_change_mtu,
};

const net_device_ops tap_netdev_ops = {
	.ndo_uninit = tun_net_uninit,
	.ndo_open = tun_net_open,
	.ndo_stop = tun_net_close,
	.ndo_start_xmit = tun_net_xmit,
	.ndo_set_multicast_list = tun_net_mclist,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_change_mtu = tun_net_change_mtu,
};

void tun_net_init(net_device *dev)
{
	// Called before register_netdevice, while nothing else can see the device, which is why the
	// unpublished accessors are used. The type bits in tun->flags must already be set.
	tun_device *tun = tun_of(dev);
	switch (tun->flags & TUN_TYPE_MASK) {
	case TUN_TUN_DEV:
		dev->netdev_ops = &tun_netdev_ops;
		// TUN packets start directly at the network header, so there is no link header and no
		// hardware address.
		dev->hard_header_len = 0;
		dev->addr_len = 0;
		netdev_mtu_unpublished(dev) = 1500;
		netdev_type_unpublished(dev) = ARPHRD_NONE;
		netdev_flags_unpublished(dev) = IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST;
		netdev_tx_queue_len_unpublished(dev) = TUN_TX_QUEUE_LEN;
		break;
	case TUN_TAP_DEV:
		dev->netdev_ops = &tap_netdev_ops;
		ether_setup(dev);
		random_ether_addr(netdev_dev_addr_unpublished(dev));
		// Must follow ether_setup, which fills in a queue length of its own.
		netdev_tx_queue_len_unpublished(dev) = TUN_TX_QUEUE_LEN;
		break;
	}
}

// ---- ethtool ----

int tun_get_settings(net_device *, ethtool_cmd *cmd)
{
	cmd->supported = 0;
	cmd->advertising = 0;
	// There is no physical link behind the interface, so these are fixed nominal values.
	cmd->speed = 10;
	cmd->duplex = DUPLEX_FULL;
	cmd->port = 0;	      // twisted pair
	cmd->phy_address = 0;
	cmd->transceiver = 0; // internal
	cmd->autoneg = 0;
	cmd->maxtxpkt = 0;
	cmd->maxrxpkt = 0;
	return 0;
}

void tun_get_drvinfo(net_device *dev, ethtool_drvinfo *info)
{
	strlcpy(info->driver, "tun", sizeof(info->driver));
	strlcpy(info->version, "1.6", sizeof(info->version));
	strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
	strlcpy(info->bus_info, (tun_of(dev)->flags & TUN_TYPE_MASK) == TUN_TUN_DEV ? "tun" : "tap",
		sizeof(info->bus_info));
}

u32 tun_get_msglevel(net_device *) { return (u32)-EOPNOTSUPP; }
void tun_set_msglevel(net_device *, u32) {}
// The link counts as up while a file is attached.
u32 tun_get_link(net_device *dev) { return tun_of(dev)->binding != nullptr; }
u32 tun_get_rx_csum(net_device *dev) { return (tun_of(dev)->flags & TUN_NOCHECKSUM) == 0; }

// The flag has the opposite sense to the setting: turning receive checksumming on clears
// TUN_NOCHECKSUM, and the stack then verifies written packets itself.
int tun_set_rx_csum(net_device *dev, u32 data)
{
	tun_device *tun = tun_of(dev);
	if (data)
		tun->flags &= ~(u32)TUN_NOCHECKSUM;
	else
		tun->flags |= TUN_NOCHECKSUM;
	return 0;
}

const ethtool_ops tun_ethtool_ops = {
	.get_settings = tun_get_settings,
	.get_drvinfo = tun_get_drvinfo,
	.get_msglevel = tun_get_msglevel,
	.set_msglevel = tun_set_msglevel,
	.get_link = tun_get_link,
	.get_rx_csum = tun_get_rx_csum,
	.set_rx_csum = tun_set_rx_csum,
};

// ---- Link kind: exists for the namespace's exit; not creatable ----

void tun_setup(net_device *dev)
{
	tun_device *tun = tun_of(dev);
	// Minus one means no owner or group. While both are unset, attaching to the interface takes
	// CAP_NET_ADMIN. This runs inside alloc_netdev, before tun_set_iff fills in the other fields.
	tun->owner = (uid_t)-1;
	tun->group = (gid_t)-1;
	dev->ethtool_ops = &tun_ethtool_ops;
	dev->destructor = tun_free_netdev;
}

// Makes creation through rtnetlink fail, so interfaces come from TUNSETIFF.
int tun_validate(nla_header *[], nla_header *[]) { return -EINVAL; }

rtnl_link_ops tun_link_ops = {
	.list = {},
	.kind = "tun",
	.priv_size = sizeof(tun_device),
	.setup = tun_setup,
	.maxtype = 0,
	.policy = nullptr,
	.validate = tun_validate,
};

// ---- The socket ----

// The sock's socket is the device's own, never orphaned, and the device
// outlives the sock (its destructor frees it): no lock is needed to reach it.
void tun_sock_write_space(struct sock *sk)
{
	if (!sock_writeable(sk))
		return;
	tun_device *tun = ((tun_socket *)sk)->tun;
	// tun_chr_poll sets this bit when it finds no room to write. Clearing it here gives one wakeup
	// per such request instead of one per freed buffer.
	if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &tun->socket.flags))
		return;
	if (waitqueue_active(&tun->socket.wait))
		wake_up_interruptible_sync(&tun->socket.wait);
	kill_fasync(&tun->fasync, SIGIO, POLL_OUT);
}

// Runs when the last sock reference is dropped and frees the device together with the tun_device
// inside it.
void tun_sock_destruct(struct sock *sk) { free_netdev(((tun_socket *)sk)->tun->dev); }

// ---- Read and write ----

ssize_t tun_get_user(tun_device *tun, const iovec *iv, size_t count, int noblock)
{
	tun_pi pi = {0, htons(ETH_P_IP)};
	// Left zeroed when the interface has no vnet header, which reads as no checksum request and no
	// segmentation below.
	virtio_net_hdr gso = {};
	// len is what remains of the packet and offset is where it starts in the user's buffers, so a
	// header moves both. With 100 bytes written and both headers present (4 and 10 bytes), len
	// ends at 86 and offset at 14. count stays untouched for the return value.
	size_t len = count, offset = 0;
	bool tap = (tun->flags & TUN_TYPE_MASK) == TUN_TAP_DEV;
	net_device *dev = tun->dev;

	if (!(tun->flags & TUN_NO_PI)) {
		if (len < sizeof(pi))
			return -EINVAL;
		len -= sizeof(pi);
		if (memcpy_fromiovecend((unsigned char *)&pi, iv, 0, sizeof(pi)))
			return -EFAULT;
		offset += sizeof(pi);
	}
	if (tun->flags & TUN_VNET_HDR) {
		if (len < sizeof(gso))
			return -EINVAL;
		len -= sizeof(gso);
		if (memcpy_fromiovecend((unsigned char *)&gso, iv, (int)offset, sizeof(gso)))
			return -EFAULT;
		int r = tun_logic::check_vnet_hdr(&gso, len, false);
		if (r < 0)
			return r;
		offset += sizeof(gso);
	}
	if (tap) {
		// eth_type_trans reads the Ethernet header from the linear part, so neither the frame nor
		// a header length given by the program may be shorter than that header.
		if (len < ETH_HLEN || (gso.hdr_len && gso.hdr_len < ETH_HLEN))
			return -EINVAL;
	}

	size_t prepad = encapsize + (tap ? NET_IP_ALIGN : 0);
	// The first linear bytes go into the buffer's own data area and the rest into page fragments.
	size_t linear = tun_logic::write_linear(prepad, len, gso.hdr_len);
	int err = 0;
	sk_buff *skb = sock_alloc_send_pskb(tun->socket.sk, prepad + linear, len - linear, noblock, &err);
	if (!skb) {
		// -EAGAIN means the send buffer is full and the program can try again, so it is not
		// counted as a drop.
		if (err != -EAGAIN)
			dev->stats.rx_dropped++;
		return err;
	}
	skb_reserve(skb, (int)prepad);
	skb_put(skb, (unsigned)linear);
	// len covers both parts and data_len the fragments alone. A 3000-byte packet with 200 linear
	// bytes gets data_len 2800 and len 3000. Both must be right before the copy fills the buffer.
	skb->data_len = (unsigned)(len - linear);
	skb->len += (unsigned)(len - linear);
	if (skb_copy_datagram_from_iovec(skb, 0, iv, (int)offset, (int)len)) {
		dev->stats.rx_dropped++;
		kfree_skb(skb);
		return -EFAULT;
	}

	if (gso.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
		// The offsets come from the program, and the call refuses those that fall outside the
		// linear data.
		if (!skb_partial_csum_set(skb, gso.csum_start, gso.csum_offset)) {
			dev->stats.rx_frame_errors++;
			kfree_skb(skb);
			return -EINVAL;
		}
	} else if (tun->flags & TUN_NOCHECKSUM) {
		// Tells the stack to accept the packet without verifying its checksum.
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}

	if (tap) {
		skb->protocol = eth_type_trans(skb, dev);
	} else {
		if (tun->flags & TUN_NO_PI) {
			// With no packet information header, the protocol is taken from the first byte, where
			// an IP packet carries its version (0x45 begins a plain IPv4 header). An empty packet
			// has no such byte and is refused like an unknown version.
			u16 p = len ? tun_logic::tun_ip_proto(skb->data[0]) : 0;
			if (!p) {
				dev->stats.rx_dropped++;
				kfree_skb(skb);
				return -EINVAL;
			}
			pi.proto = p;
		}
		skb_reset_mac_header(skb);
		skb->protocol = pi.proto;
		// On the TAP path eth_type_trans sets the device itself.
		skb->dev = dev;
	}

	if (gso.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		unsigned short t;
		// ECN is a flag bit on top of the type, so it is masked off for the match and translated
		// separately below.
		switch (gso.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
		case VIRTIO_NET_HDR_GSO_TCPV4:
			t = SKB_GSO_TCPV4;
			break;
		case VIRTIO_NET_HDR_GSO_TCPV6:
			t = SKB_GSO_TCPV6;
			break;
		case VIRTIO_NET_HDR_GSO_UDP:
			t = SKB_GSO_UDP;
			break;
		default:
			dev->stats.rx_frame_errors++;
			kfree_skb(skb);
			return -EINVAL;
		}
		if (gso.gso_type & VIRTIO_NET_HDR_GSO_ECN)
			t |= SKB_GSO_TCP_ECN;
		// A segment size of zero could not divide the payload.
		if (gso.gso_size == 0) {
			dev->stats.rx_frame_errors++;
			kfree_skb(skb);
			return -EINVAL;
		}
		skb_shinfo(skb)->gso_size = gso.gso_size;
		// SKB_GSO_DODGY marks sizes that came from outside the kernel, so the stack checks the
		// headers and works out the segment count, left at zero here, before relying on them.
		skb_shinfo(skb)->gso_type = t | SKB_GSO_DODGY;
		skb_shinfo(skb)->gso_segs = 0;
	}

	(void)netif_rx_ni(skb);
	// The buffer now belongs to the stack, so the statistics use len and not skb. Written packets
	// count as received, without the leading headers, and the write succeeds even if the stack
	// discards the packet.
	dev->stats.rx_packets++;
	dev->stats.rx_bytes += len;
	return (ssize_t)count;
}

ssize_t tun_chr_aio_write(kiocb *iocb, const iovec *iv, unsigned long count, loff_t)
{
	file *f = iocb->ki_filp;
	tun_device *tun = tun_get(f);
	if (!tun)
		return -EBADFD;
	ssize_t r = tun_get_user(tun, iv, iov_length(iv, count), file_flags_hint(f) & O_NONBLOCK);
	tun_put(tun);
	return r;
}

// Copies one packet to the reader, preceded by the headers the interface is set to carry. len is
// the space left and total the position reached. len is signed so that a buffer too small for a
// header shows up as a negative value.
ssize_t tun_put_user(tun_device *tun, sk_buff *skb, const iovec *iv, ssize_t len)
{
	ssize_t total = 0;
	if (!(tun->flags & TUN_NO_PI)) {
		tun_pi pi = {0, skb->protocol};
		if ((len -= (ssize_t)sizeof(pi)) < 0)
			return -EINVAL;
		if (len < (ssize_t)skb->len)
			pi.flags |= TUN_PKT_STRIP;
		if (memcpy_toiovecend(iv, (unsigned char *)&pi, 0, sizeof(pi)))
			return -EFAULT;
		total += sizeof(pi);
	}
	if (tun->flags & TUN_VNET_HDR) {
		virtio_net_hdr gso = {};
		if ((len -= (ssize_t)sizeof(gso)) < 0)
			return -EINVAL;
		if (skb_is_gso(skb)) {
			const skb_shared_info *sinfo = skb_shinfo(skb);
			gso.hdr_len = (unsigned short)skb_headlen(skb);
			gso.gso_size = sinfo->gso_size;
			if (sinfo->gso_type & SKB_GSO_TCPV4)
				gso.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
			else if (sinfo->gso_type & SKB_GSO_TCPV6)
				gso.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
			else if (sinfo->gso_type & SKB_GSO_UDP)
				gso.gso_type = VIRTIO_NET_HDR_GSO_UDP;
			else
				return -EINVAL; // the interface's offloads admit no other
			if (sinfo->gso_type & SKB_GSO_TCP_ECN)
				gso.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
		}
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			gso.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
			// csum_start counts from the start of the buffer, while the program needs it from the
			// start of the packet. With 64 bytes of headroom a value of 98 becomes 34, just past
			// an Ethernet and a 20-byte IPv4 header.
			gso.csum_start = (unsigned short)(skb->csum_start - skb_headroom(skb));
			gso.csum_offset = skb->csum_offset;
		}
		if (memcpy_toiovecend(iv, (unsigned char *)&gso, (int)total, sizeof(gso)))
			return -EFAULT;
		total += sizeof(gso);
	}
	// A packet larger than the space left is cut, and the remainder is lost because the caller
	// frees the buffer after this one read.
	ssize_t n = len < (ssize_t)skb->len ? len : (ssize_t)skb->len;
	if (skb_copy_datagram_const_iovec(skb, 0, iv, (int)total, (int)n))
		return -EFAULT;
	total += n;
	// A packet counts as transmitted when the program has read it, not when tun_net_xmit queued
	// it.
	tun->dev->stats.tx_packets++;
	tun->dev->stats.tx_bytes += (unsigned long)n;
	return total;
}

ssize_t tun_chr_aio_read(kiocb *iocb, const iovec *iv, unsigned long count, loff_t)
{
	file *f = iocb->ki_filp;
	tun_device *tun = tun_get(f);
	if (!tun)
		return -EBADFD;
	ssize_t len = (ssize_t)iov_length(iv, count);
	ssize_t ret = 0;
	struct sock *sk = tun->socket.sk;
	// iov_length is unsigned, so a total too large for ssize_t appears here as a negative number.
	if (len < 0) {
		ret = -EINVAL;
		goto out;
	}
	{
		DECLARE_WAITQUEUE(wait, current);
		add_wait_queue(&tun->socket.wait, &wait);
		for (;;) {
			// The state is set before the queue is checked. A packet arriving between the check
			// and schedule() then makes the task runnable again, where the opposite order would
			// lose that wakeup.
			set_current_state(TASK_INTERRUPTIBLE);
			sk_buff *skb = skb_dequeue(&sk->sk_receive_queue);
			if (!skb) {
				if (file_flags_hint(f) & O_NONBLOCK) {
					ret = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					ret = -ERESTARTSYS;
					break;
				}
				// Reached after tun_net_uninit has woken the reader. Packets already queued are
				// delivered before this error, since the queue is looked at first.
				if (netdev_reg_state_hint(tun->dev) != NETREG_REGISTERED) {
					ret = -EIO;
					break;
				}
				schedule();
				continue;
			}
			// The dequeue has made room, so a queue stopped by tun_net_xmit can run again.
			tun_wake_queue(tun->dev);
			ret = tun_put_user(tun, skb, iv, len);
			// The packet is used up even when copying it to the program failed.
			kfree_skb(skb);
			tun_release_check(tun, skb_queue_len(&sk->sk_receive_queue));
			break;
		}
		// Leaving the loop by break keeps the task marked as sleeping, so the state is put back
		// before it goes on.
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&tun->socket.wait, &wait);
	}
out:
	tun_put(tun);
	return ret;
}

unsigned int tun_chr_poll(file *f, poll_table *wait)
{
	tun_device *tun = tun_get(f);
	if (!tun)
		return POLLERR;
	struct sock *sk = tun->socket.sk;
	unsigned int mask = 0;
	poll_wait(f, &tun->socket.wait, wait);
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	// The second test closes a gap: space freed after the first test but before the bit was set
	// would find the bit clear in tun_sock_write_space, and no wakeup would follow.
	if (sock_writeable(sk) ||
	    (!test_and_set_bit(SOCK_ASYNC_NOSPACE, &tun->socket.flags) && sock_writeable(sk)))
		mask |= POLLOUT | POLLWRNORM;
	// An interface that is going away reports the error alone, replacing the readiness bits
	// gathered above.
	if (netdev_reg_state_hint(tun->dev) != NETREG_REGISTERED)
		mask = POLLERR;
	tun_put(tun);
	return mask;
}

// ---- Set interface ----

[[nodiscard]] int tun_set_iff(struct net *net, file *f, tun_ifreq *ifr)
{
	ASSERT_RTNL();
	tun_device *tun;
	tun_socket *sk = nullptr;
	net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	int err;
	// An existing name means attaching to that interface, unless the caller insisted on a new one
	// with IFF_TUN_EXCL.
	if (dev) {
		if (ifr->ifr_flags & IFF_TUN_EXCL)
			return -EBUSY;
		// The ops table must match the requested kind. That also rules out devices of other
		// drivers, on which tun_of would yield garbage.
		if ((ifr->ifr_flags & IFF_TUN) && dev->netdev_ops == &tun_netdev_ops)
			tun = tun_of(dev);
		else if ((ifr->ifr_flags & IFF_TAP) && dev->netdev_ops == &tap_netdev_ops)
			tun = tun_of(dev);
		else
			return -EINVAL;
		const cred *c = current_cred();
		bool owner_set = tun->owner != (uid_t)-1, group_set = tun->group != (gid_t)-1;
		// An interface nobody owns is not anybody's to take.
		bool allowed = (owner_set || group_set) && !(owner_set && c->euid != tun->owner) &&
			       !(group_set && !in_egroup_p(tun->group));
		// With owner 1000 and no group, euid 1000 may attach and euid 1001 needs CAP_NET_ADMIN. If
		// both owner and group are set, both must match.
		if (!allowed && !capable(CAP_NET_ADMIN))
			return -EPERM;
		err = security_tun_dev_attach(tun->socket.sk);
		if (err < 0)
			return err;
		err = tun_attach(tun, f);
		if (err < 0)
			return err;
	} else {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		err = security_tun_dev_create();
		if (err < 0)
			return err;
		u32 type;
		const char *name;
		if (ifr->ifr_flags & IFF_TUN) {
			type = TUN_TUN_DEV;
			name = "tun%d";
		} else if (ifr->ifr_flags & IFF_TAP) {
			type = TUN_TAP_DEV;
			name = "tap%d";
		} else {
			return -EINVAL;
		}
		// A file once attached stays refused (its interface went away
		// under it); the attach below would fail only after registering
		// an interface no file holds.
		if (((tun_binding *)f->private_data)->tun)
			return -EINVAL;
		if (*ifr->ifr_name)
			name = ifr->ifr_name;
		dev = alloc_netdev(sizeof(tun_device), name, tun_setup);
		if (!dev)
			return -ENOMEM;
		dev->nd_net = net;
		dev->rtnl_link_ops = &tun_link_ops;
		tun = tun_of(dev);
		tun->dev = dev;
		tun->flags = type;
		tun->txflt.count = 0;

		err = -ENOMEM;
		sk = (tun_socket *)sk_alloc(net, AF_UNSPEC, GFP_KERNEL, &tun_proto);
		if (!sk)
			goto err_free_dev;
		init_waitqueue_head(&tun->socket.wait);
		sock_init_data(&tun->socket, &sk->sk);
		sk->sk.sk_write_space = tun_sock_write_space;
		// The largest signed 32-bit value, so in effect writers are not held back until
		// TUNSETSNDBUF sets a smaller limit.
		sk->sk.sk_sndbuf = 0x7fffffff;
		sk->tun = tun;
		security_tun_dev_post_create(&sk->sk);

		tun_net_init(dev);
		// A name holding a pattern, whether the default or one from the caller, is expanded to the
		// first free number, as tun%d to tun0.
		if (strchr(dev->name, '%')) {
			err = dev_alloc_name(dev, dev->name);
			if (err < 0)
				goto err_free_sk;
		}
		err = register_netdevice(dev);
		if (err < 0)
			goto err_free_sk;
		if (net_eq(net, &init_net) && tun_create_dev_files(dev))
			printk(KERN_ERR "Failed to create tun sysfs files\n");
		// Set after registration has succeeded. Earlier failures go through err_free_sk, where
		// sk_free would already free the device through this hook and free_netdev would free it
		// again.
		sk->sk.sk_destruct = tun_sock_destruct;
		err = tun_attach(tun, f);
		if (err < 0)
			goto failed;
	}

	// Both paths arrive here, so attaching to an existing interface replaces these three settings
	// with those of the new request. Other bits, such as TUN_PERSIST, are kept.
	if (ifr->ifr_flags & IFF_NO_PI)
		tun->flags |= TUN_NO_PI;
	else
		tun->flags &= ~(u32)TUN_NO_PI;
	if (ifr->ifr_flags & IFF_ONE_QUEUE)
		tun->flags |= TUN_ONE_QUEUE;
	else
		tun->flags &= ~(u32)TUN_ONE_QUEUE;
	if (ifr->ifr_flags & IFF_VNET_HDR)
		tun->flags |= TUN_VNET_HDR;
	else
		tun->flags &= ~(u32)TUN_VNET_HDR;
	// A persistent interface attached again must not stay stopped.
	if (netif_running(tun->dev))
		tun_wake_queue(tun->dev);
	// Returns the final name, which the caller cannot know when a pattern was expanded.
	strlcpy(ifr->ifr_name, tun->dev->name, TUN_IFNAMSIZ);
	return 0;

err_free_sk:
	sk_free(&sk->sk);
err_free_dev:
	free_netdev(dev);
// The interface is registered by this point, so its memory must not be freed here.
failed:
	return err;
}

void tun_get_iff(tun_device *tun, tun_ifreq *ifr)
{
	strlcpy(ifr->ifr_name, tun->dev->name, TUN_IFNAMSIZ);
	ifr->ifr_flags = tun_request_flags(tun);
}

[[nodiscard]] int set_offload(net_device *dev, unsigned long arg) __requires(rtnl_mutex)
{
	unsigned long features;
	int err = tun_logic::offload_features(dev->features, arg, &features);
	if (err)
		return err;
	unsigned long old = dev->features;
	dev->features = features;
	// Listeners are notified when the set really changed, not on a repeated request.
	if (old != features)
		netdev_features_change(dev);
	return 0;
}

long tun_chr_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	auto *b = (tun_binding *)f->private_data;
	void *argp = (void *)arg;
	tun_ifreq ifr;
	int sndbuf;
	long ret;

	// Command numbers with 0x89 in the second byte, such as 0x8927, are the socket interface
	// requests and take the same record as TUNSETIFF.
	if (cmd == TUNSETIFF || ((cmd >> 8) & 0xff) == 0x89)
		if (copy_from_user(&ifr, argp, sizeof(ifr)))
			return -EFAULT;
	// Answered before the lookup, so it works on a file that has no interface yet.
	if (cmd == TUNGETFEATURES) {
		u32 features = TUN_FEATURES;
		return copy_to_user(argp, &features, sizeof(features)) ? -EFAULT : 0;
	}

	rtnl_lock();
	tun_device *tun = __tun_get(b);
	if (cmd == TUNSETIFF && !tun) {
		// The name comes from user space and may lack a terminator, which the string functions in
		// tun_set_iff need.
		ifr.ifr_name[TUN_IFNAMSIZ - 1] = '\0';
		ret = tun_set_iff(b->net, f, &ifr);
		if (!ret && copy_to_user(argp, &ifr, sizeof(ifr)))
			ret = -EFAULT;
		goto unlock;
	}
	ret = -EBADFD;
	if (!tun)
		goto unlock;
	ret = 0;
	switch (cmd) {
	case TUNGETIFF:
		// Not copied in: whatever the name and flags leave is the
		// stack's, and goes out with the record.
		memset(&ifr, 0, sizeof(ifr));
		tun_get_iff(tun, &ifr);
		if (copy_to_user(argp, &ifr, sizeof(ifr)))
			ret = -EFAULT;
		break;
	case TUNSETNOCSUM:
		if (arg)
			tun->flags |= TUN_NOCHECKSUM;
		else
			tun->flags &= ~(u32)TUN_NOCHECKSUM;
		break;
	case TUNSETPERSIST:
		if (arg)
			tun->flags |= TUN_PERSIST;
		else
			tun->flags &= ~(u32)TUN_PERSIST;
		break;
	case TUNSETOWNER:
		tun->owner = (uid_t)arg;
		break;
	case TUNSETGROUP:
		tun->group = (gid_t)arg;
		break;
	case TUNSETLINK:
		// The link type may change while the interface is down; one that is up gives -EBUSY.
		if (tun->dev->flags & IFF_UP)
			ret = -EBUSY;
		else
			tun->dev->type = (unsigned short)arg;
		break;
	case TUNSETOFFLOAD:
		ret = set_offload(tun->dev, arg);
		break;
	case TUNSETTXFILTER:
		ret = -EINVAL;
		if ((tun->flags & TUN_TYPE_MASK) == TUN_TAP_DEV)
			ret = update_filter(&tun->txflt, argp);
		break;
	case 0x8927: // SIOCGIFHWADDR
		memcpy(ifr.ifr_hwaddr.sa_data, tun->dev->dev_addr, ETH_ALEN);
		ifr.ifr_hwaddr.sa_family = tun->dev->type;
		if (copy_to_user(argp, &ifr, sizeof(ifr)))
			ret = -EFAULT;
		break;
	case 0x8924: // SIOCSIFHWADDR
		ret = dev_set_mac_address(tun->dev, (struct sockaddr *)&ifr.ifr_hwaddr);
		break;
	case TUNGETSNDBUF:
		sndbuf = tun->socket.sk->sk_sndbuf;
		if (copy_to_user(argp, &sndbuf, sizeof(sndbuf)))
			ret = -EFAULT;
		break;
	case TUNSETSNDBUF:
		if (copy_from_user(&sndbuf, argp, sizeof(sndbuf)))
			ret = -EFAULT;
		else
			tun->socket.sk->sk_sndbuf = sndbuf;
		break;
	default:
		ret = -EINVAL;
		break;
	}
unlock:
	// RTNL is released before tun_put, which takes it itself if this was the last use. After a
	// TUNSETIFF that attached, tun is still null here, so the file's own use is left in place.
	rtnl_unlock();
	if (tun)
		tun_put(tun);
	return ret;
}

int tun_chr_fasync(int fd, file *f, int on)
{
	tun_device *tun = tun_get(f);
	if (!tun) {
		// An interface removed under the file still holds the file on
		// its list (its memory stays while the file does): leaving it
		// must work, or the entry outlives the file.
		tun_device *gone = READ_ONCE(((tun_binding *)f->private_data)->tun);
		if (gone && !on) {
			lock_kernel();
			int ret = fasync_helper(fd, f, 0, &gone->fasync);
			unlock_kernel();
			return ret < 0 ? ret : 0;
		}
		return -EBADFD;
	}
	lock_kernel();
	int ret = fasync_helper(fd, f, on, &tun->fasync);
	// fasync_helper returns a positive value when the list changed, and that is turned into 0
	// further down. TUN_FASYNC is set once the signal owner has been set without error.
	if (ret >= 0) {
		if (on)
			ret = f_setown(f, (unsigned long)current->pid, 0);
		if (!on || !ret) {
			// The other settings in the word change under RTNL, not
			// under this lock: one change must not undo another.
			rtnl_lock();
			if (on)
				tun->flags |= TUN_FASYNC;
			else
				tun->flags &= ~(u32)TUN_FASYNC;
			rtnl_unlock();
		}
		if (ret > 0)
			ret = 0;
	}
	unlock_kernel();
	tun_put(tun);
	return ret;
}

int tun_chr_open(inode *, file *f)
{
	auto *b = (tun_binding *)kmalloc(sizeof(tun_binding), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	// Zero means not attached: __tun_get returns null until tun_attach raises the count.
	atomic_set(&b->count, 0);
	b->tun = nullptr;
	// The namespace is fixed at open time and held until close, so a later TUNSETIFF creates or
	// finds the interface there, whatever namespace its caller is in.
	b->net = get_net(current->nsproxy->net_ns);
	f->private_data = b;
	return 0;
}

int tun_chr_close(inode *, file *f)
{
	auto *b = (tun_binding *)f->private_data;
	// Under RTNL before the count is looked at: an unregistration between
	// the two would drop the file's use first and leave the count short
	// of zero, so the interface would never be detached nor freed.
	rtnl_lock();
	tun_device *tun = __tun_get(b);
	if (tun) {
		net_device *dev = tun->dev;
		// The file's own use and the one just taken.
		if (atomic_add_return(-2, &b->count) == 0)
			__tun_detach(tun);
		// A persistent interface outlives the file and can be attached again by another. One that
		// is already being unregistered must not be queued a second time.
		if (!(tun->flags & TUN_PERSIST) && dev->reg_state == NETREG_REGISTERED)
			unregister_netdevice_queue(dev, nullptr);
	}
	rtnl_unlock();
	// b->tun is still set after a detach, so this releases the sock reference from tun_attach in
	// either case. It can be the last one and free the interface, so nothing of it may be touched
	// afterwards.
	if (b->tun)
		sock_put(b->tun->socket.sk);
	put_net(b->net);
	kfree(b);
	return 0;
}

// Plain read and write go through the do_sync helpers, which call the aio versions, so there is a
// single data path.
const file_operations tun_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = tun_chr_aio_read,
	.aio_write = tun_chr_aio_write,
	.readdir = nullptr,
	.poll = tun_chr_poll,
	.ioctl = nullptr,
	.unlocked_ioctl = tun_chr_ioctl,
	.compat_ioctl = nullptr,
	.mmap = nullptr,
	.open = tun_chr_open,
	.flush = nullptr,
	.release = tun_chr_close,
	.fsync = nullptr,
	.aio_fsync = nullptr,
	.fasync = tun_chr_fasync,
};

misc_device tun_miscdev = {
	.minor = TUN_MINOR,
	.name = "tun",
	.fops = &tun_fops,
	.list = {},
	.parent = nullptr,
	.this_device = nullptr,
	.nodename = "net/tun",
	.node_mode = 0,
};

} // namespace

extern "C" {

// The reverse of the mapping in tun_set_iff. Settings made by other requests, such as persistence,
// are not included.
unsigned short tun_request_flags(const tun_device *tun)
{
	unsigned short flags = (tun->flags & TUN_TYPE_MASK) == TUN_TUN_DEV ? IFF_TUN : IFF_TAP;
	if (tun->flags & TUN_NO_PI)
		flags |= IFF_NO_PI;
	if (tun->flags & TUN_ONE_QUEUE)
		flags |= IFF_ONE_QUEUE;
	if (tun->flags & TUN_VNET_HDR)
		flags |= IFF_VNET_HDR;
	return flags;
}

// Affects packets written from now on; those already allocated keep the headroom they have.
void tun_set_encapsize(u32 size) { encapsize = size; }

int __init tun_init(void)
{
	printk(KERN_INFO "tun: %s, %s\n", "Universal TUN/TAP device driver", "1.6");
	int ret = rtnl_link_register(&tun_link_ops);
	if (ret) {
		printk(KERN_ERR "tun: Can't register link_ops\n");
		return ret;
	}
	ret = misc_register(&tun_miscdev);
	if (ret) {
		printk(KERN_ERR "tun: Can't register misc device %d\n", TUN_MINOR);
		goto err_link;
	}
	// Needs this_device, which misc_register fills in, so it comes last. The labels below undo the
	// completed steps in reverse order.
	ret = tun_create_global_files(tun_miscdev.this_device);
	if (ret)
		goto err_misc;
	return 0;
err_misc:
	(void)misc_deregister(&tun_miscdev);
err_link:
	rtnl_link_unregister(&tun_link_ops);
	return ret;
}

void tun_cleanup(void)
{
	tun_remove_global_files(tun_miscdev.this_device);
	(void)misc_deregister(&tun_miscdev);
	rtnl_link_unregister(&tun_link_ops);
}

} // extern "C"

EXPORT_SYMBOL(tun_set_encapsize);
device_initcall(tun_init);
