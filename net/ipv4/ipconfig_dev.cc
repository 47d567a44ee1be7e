// The kernel side of boot-time IP configuration: devices opened with their
// flags, requests sent as link-layer broadcasts, the 1-jiffy clock and the
// address, MTU and route calls made on kernel buffers.
#include "net/arp.h"
#include "net/ipconfig.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "vorix/errno.h"
#include "vorix/if_arp_abi.h"
#include "vorix/inetdevice.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/timer.h"
#include "vorix/uaccess_scope.h"

#define IFREQ_SET_MTU 0x8922
#define ETH_P_IP_ 0x0800
#define ETH_P_RARP_ 0x8035
#define ARPOP_RREQUEST_ 3

static int ic_k_open(net_device *dev)
{
	ASSERT_RTNL();
	return dev_change_flags(dev, dev->flags | IFF_UP);
}
static int ic_k_close(net_device *dev, unsigned short flags)
{
	ASSERT_RTNL();
	return dev_change_flags(dev, flags);
}

static int ic_k_send_bootp(net_device *dev, const u8 *pkt, int len)
{
	int hlen = (int)((dev->hard_header_len + dev->needed_headroom + 15) & ~15u);
	sk_buff *skb = alloc_skb((unsigned)(len + hlen + dev->needed_tailroom), GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	memcpy(skb_put(skb, (unsigned)len), pkt, (size_t)len);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP_);
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, ETH_P_IP_, netdev_broadcast_hint(dev), netdev_dev_addr_hint(dev), (unsigned)len) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return dev_queue_xmit(skb) < 0 ? -EIO : 0;
}

static int ic_k_send_rarp(net_device *dev)
{
	arp_send(ARPOP_RREQUEST_, ETH_P_RARP_, 0, dev, 0, nullptr, netdev_dev_addr_hint(dev), netdev_dev_addr_hint(dev));
	return 0;
}

static packet_type bootp_packet_type;
static packet_type rarp_packet_type;

static void ic_k_handlers(int bootp, int rarp, int on)
{
	bootp_packet_type.type = htons(ETH_P_IP_);
	bootp_packet_type.func = ic_bootp_recv;
	rarp_packet_type.type = htons(ETH_P_RARP_);
	rarp_packet_type.func = ic_rarp_recv;
	if (bootp)
		on ? dev_add_pack(&bootp_packet_type) : dev_remove_pack(&bootp_packet_type);
	if (rarp)
		on ? dev_add_pack(&rarp_packet_type) : dev_remove_pack(&rarp_packet_type);
}

static void ic_k_sleep(unsigned ms) { msleep(ms); }
static void ic_k_tick(void) { schedule_timeout_uninterruptible(1); }
static unsigned long ic_k_now(void) { return jiffies_to_msecs(jiffies); }
static u32 ic_k_random(void)
{
	u32 v;
	get_random_bytes(&v, sizeof(v));
	return v;
}

static int ic_k_addr(unsigned cmd, void *ifr)
{
	kernel_uaccess_scope k;
	return devinet_ioctl(&init_net, cmd, ifr);
}
static int ic_k_mtu(void *ifr)
{
	kernel_uaccess_scope k;
	return dev_ioctl(&init_net, IFREQ_SET_MTU, ifr);
}
static int ic_k_route(unsigned cmd, rtentry *rt)
{
	kernel_uaccess_scope k;
	return ip_rt_ioctl(&init_net, cmd, rt);
}

static const ic_ops ic_kernel_ops = {
	.dev_open = ic_k_open,
	.dev_close = ic_k_close,
	.send_bootp = ic_k_send_bootp,
	.send_rarp = ic_k_send_rarp,
	.handlers = ic_k_handlers,
	.sleep_ms = ic_k_sleep,
	.tick = ic_k_tick,
	.now_ms = ic_k_now,
	.random = ic_k_random,
	.addr_ioctl = ic_k_addr,
	.mtu_ioctl = ic_k_mtu,
	.route_ioctl = ic_k_route,
};

static int __init ip_auto_config(void)
{
	ic_io = &ic_kernel_ops;
	return ic_auto_config();
}
late_initcall(ip_auto_config);
