// Boot-time IP configuration: the "ip=", "nfsaddrs=" and "dhcpclass="
// options, the BOOTP/DHCP and RARP exchange over the opened devices, the
// settings it leaves on the chosen one, and the "pnp" listing. Devices,
// clock and the address and route calls go through ic_io so that the
// sequence runs the same over the kernel's (ipconfig_dev.cc) and a test's.
#include "net/ipconfig.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/utils.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/fs.h"
#include "vorix/if_arp_abi.h"
#include "vorix/init.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/slab.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/utsname.h"

#define NONE 0xffffffffu
#define ETH_P_IP_ 0x0800
#define ARPOP_RREPLY_ 4

int ic_enable;
int ic_set_manually;
int ic_proto_enabled = IC_PROTO_BOOTP | IC_PROTO_RARP | IC_PROTO_USE_DHCP;
int ic_host_name_set;
int ic_got_reply;
int ic_dhcp_msgtype;
int ic_proto_used;
int ic_dev_mtu;
u32 ic_myaddr = NONE, ic_servaddr = NONE, ic_gateway = NONE, ic_netmask = NONE;
u32 root_server_addr = NONE;
u32 ic_nameservers[CONF_NAMESERVERS_MAX] = {NONE, NONE, NONE};
char root_server_path[256];
char ic_domain[64];
char user_dev_name[IFNAMSIZ];
char vendor_class_identifier[253];
net_device *ic_dev;
u32 ic_dev_xid;

// A method word: 1 when it turns configuration on, with ic_proto_enabled
// narrowed as the word says; 0 for "off", "none" and unknown words.
int ic_proto_name(const char *name)
{
	if (!strcmp(name, "on") || !strcmp(name, "any"))
		return 1;
	if (!strcmp(name, "off") || !strcmp(name, "none"))
		return 0;
	if (!strcmp(name, "dhcp")) {
		ic_proto_enabled &= ~IC_PROTO_RARP;
		return 1;
	}
	if (!strcmp(name, "bootp")) {
		ic_proto_enabled &= ~(IC_PROTO_RARP | IC_PROTO_USE_DHCP);
		return 1;
	}
	if (!strcmp(name, "rarp")) {
		ic_proto_enabled &= ~(IC_PROTO_BOOTP | IC_PROTO_USE_DHCP);
		return 1;
	}
	if (!strcmp(name, "both")) {
		ic_proto_enabled &= ~IC_PROTO_USE_DHCP;
		return 1;
	}
	return 0;
}

static void copy_name(char *to, const char *from, size_t max)
{
	size_t n = strlen(from);
	if (n > max)
		n = max;
	memcpy(to, from, n);
	to[n] = 0;
}

int ip_auto_config_setup(char *addrs)
{
	ic_set_manually = 1;
	ic_enable = 1;
	if (ic_proto_name(addrs))
		return 1;
	if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
		ic_enable = 0;
		return 1;
	}
	char *ip = addrs;
	for (int num = 0; ip && num < 7; num++) {
		char *cp = strchr(ip, ':');
		if (cp)
			*cp++ = 0;
		if (*ip) {
			switch (num) {
			case 0:
			case 1:
			case 2:
			case 3: {
				u32 a = in_aton(ip);
				if (a == 0)
					a = NONE;
				u32 *slot[] = {&ic_myaddr, &ic_servaddr, &ic_gateway, &ic_netmask};
				*slot[num] = a;
				break;
			}
			case 4: {
				char *dp = strchr(ip, '.');
				if (dp) {
					*dp++ = 0;
					copy_name(init_utsname()->domainname, dp, __NEW_UTS_LEN);
				}
				copy_name(init_utsname()->nodename, ip, __NEW_UTS_LEN);
				ic_host_name_set = 1;
				break;
			}
			case 5:
				copy_name(user_dev_name, ip, IFNAMSIZ - 1);
				break;
			case 6:
				if (ic_proto_name(ip) == 0 && ic_myaddr == NONE)
					ic_enable = 0;
				break;
			default:
				break;
			}
		}
		ip = cp;
	}
	return 1;
}

int nfsaddrs_config_setup(char *addrs) { return ip_auto_config_setup(addrs); }

int vendor_class_identifier_setup(char *addrs)
{
	size_t n = strlen(addrs);
	copy_name(vendor_class_identifier, addrs, sizeof(vendor_class_identifier) - 1);
	if (n >= sizeof(vendor_class_identifier))
		printk("<4>DHCP: vendorclass too long, truncated to \"%s\"", vendor_class_identifier);
	return 1;
}

__setup("ip=", ip_auto_config_setup);
__setup("nfsaddrs=", nfsaddrs_config_setup);
__setup("dhcpclass=", vendor_class_identifier_setup);

// ---- the request --------------------------------------------------------

static const u8 ic_bootp_cookie[4] = {99, 130, 83, 99};

static void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

// The vendor extensions of a request (312 bytes at e).
static void ic_bootp_init_ext(u8 *e, int dhcp, int msgtype)
{
	memcpy(e, ic_bootp_cookie, 4);
	u8 *p = e + 4;
	if (dhcp) {
		*p++ = 53;
		*p++ = 1;
		*p++ = (u8)msgtype;
		if (msgtype == DHCPREQUEST) {
			*p++ = 54;
			*p++ = 4;
			put32(p, ic_servaddr);
			p += 4;
			*p++ = 50;
			*p++ = 4;
			put32(p, ic_myaddr);
			p += 4;
		}
		static const u8 wanted[] = {55, 8, 1, 3, 6, 12, 15, 17, 26, 40};
		memcpy(p, wanted, sizeof(wanted));
		p += sizeof(wanted);
		if (*vendor_class_identifier) {
			size_t n = strlen(vendor_class_identifier);
			printk("<6>DHCP: sending class identifier \"%s\"\n", vendor_class_identifier);
			*p++ = 60;
			*p++ = (u8)n;
			memcpy(p, vendor_class_identifier, n);
			p += n;
		}
		*p = 255;
		return;
	}
	static const struct {
		u8 code, len;
	} fields[] = {{1, 4}, {3, 4}, {5, 8}, {12, 32}, {40, 32}, {17, 40}};
	for (const auto &f : fields) {
		*p++ = f.code;
		*p++ = f.len;
		memset(p, 0, f.len);
		p += f.len;
	}
	*p++ = 57;
	*p++ = 2;
	*p++ = 1;
	*p++ = 150;
	*p = 255;
}

u8 ic_bootp_hw_type(const net_device *dev)
{
	unsigned short type = netdev_type_hint(dev);
	if (type < 256)
		return (u8)type;
	if (type == ARPHRD_IEEE802_TR)
		return 6;
	if (type == ARPHRD_FDDI)
		return 1;
	printk("Unknown ARP type 0x%04x for device %s\n", type, dev->name);
	return (u8)type;
}

void ic_bootp_fill(u8 *pkt, const net_device *dev, u32 xid, unsigned secs)
{
	memset(pkt, 0, IC_BOOTP_SIZE);
	auto *h = (iphdr *)pkt;
	h->version = 4;
	h->ihl = 5;
	h->tot_len = htons(IC_BOOTP_SIZE);
	h->frag_off = htons(IP_DF);
	h->ttl = 64;
	h->protocol = IPPROTO_UDP;
	h->daddr = NONE;
	h->check = ip_fast_csum(h, h->ihl);
	u8 *u = pkt + 20;
	u16 sport = htons(68), dport = htons(67), ulen = htons(IC_BOOTP_SIZE - 20);
	memcpy(u, &sport, 2);
	memcpy(u + 2, &dport, 2);
	memcpy(u + 4, &ulen, 2);
	u8 *b = pkt + 28;
	b[0] = BOOTP_REQUEST;
	b[1] = ic_bootp_hw_type(dev);
	b[2] = (u8)dev->addr_len;
	put32(b + 4, xid);
	u16 s = htons((u16)(secs > 0xffff ? 0xffff : secs));
	memcpy(b + 8, &s, 2);
	memcpy(b + 28, netdev_dev_addr_hint(dev), dev->addr_len > 16 ? 16 : dev->addr_len);
	int dhcp = ic_proto_enabled & IC_PROTO_USE_DHCP;
	ic_bootp_init_ext(b + 236, dhcp, ic_servaddr == NONE ? DHCPDISCOVER : DHCPREQUEST);
}

// ---- the answer ---------------------------------------------------------

static void ic_str(char *to, size_t size, const u8 *from, int len)
{
	size_t n = (size_t)len < size - 1 ? (size_t)len : size - 1;
	memcpy(to, from, n);
	to[n] = 0;
}

static void ic_do_bootp_ext(const u8 *ext)
{
	u8 len = ext[1];
	const u8 *v = ext + 2;
	switch (ext[0]) {
	case 1:
		if (ic_netmask == NONE && len >= 4)
			memcpy(&ic_netmask, v, 4);
		break;
	case 3:
		if (ic_gateway == NONE && len >= 4)
			memcpy(&ic_gateway, v, 4);
		break;
	case 6: {
		int n = len / 4;
		if (n > CONF_NAMESERVERS_MAX)
			n = CONF_NAMESERVERS_MAX;
		for (int i = 0; i < n; i++)
			if (ic_nameservers[i] == NONE)
				memcpy(&ic_nameservers[i], v + 4 * i, 4);
		break;
	}
	case 12:
		ic_str(init_utsname()->nodename, 64, v, len);
		ic_host_name_set = 1;
		break;
	case 15:
		ic_str(ic_domain, sizeof(ic_domain), v, len);
		break;
	case 17:
		if (!root_server_path[0])
			ic_str(root_server_path, sizeof(root_server_path), v, len);
		break;
	case 26:
		if (len >= 2) {
			u16 mtu;
			memcpy(&mtu, v, 2);
			ic_dev_mtu = ntohs(mtu);
		}
		break;
	case 40:
		ic_str(init_utsname()->domainname, 64, v, len);
		break;
	}
}

int ic_bootp_answer(net_device *dev, u32 dev_xid, const u8 *pkt, int len)
{
	if (len < 28)
		return IC_DROP_SHORT;
	auto *h = (const iphdr *)pkt;
	if (h->ihl != 5 || h->version != 4 || h->protocol != IPPROTO_UDP)
		return IC_DROP_HEADER;
	if (h->frag_off & htons(IP_OFFSET | IP_MF)) {
		if (net_ratelimit())
			printk("<3>DHCP/BOOTP: Ignoring fragmented reply.\n");
		return IC_DROP_FRAGMENT;
	}
	int tot = ntohs(h->tot_len);
	if (len < tot || tot < 28)
		return IC_DROP_SHORT;
	if (ip_fast_csum(h, h->ihl))
		return IC_DROP_CHECKSUM;
	u16 sport, dport, ulen;
	memcpy(&sport, pkt + 20, 2);
	memcpy(&dport, pkt + 22, 2);
	memcpy(&ulen, pkt + 24, 2);
	if (sport != htons(67) || dport != htons(68))
		return IC_DROP_PORTS;
	if (tot < ntohs(ulen) + 20 || ntohs(ulen) < 8 + 236)
		return IC_DROP_SHORT;
	if (ic_got_reply)
		return IC_DROP_LATE;
	const u8 *b = pkt + 28;
	u32 xid;
	memcpy(&xid, b + 4, 4);
	if (b[0] != BOOTP_REPLY || xid != dev_xid) {
		if (net_ratelimit())
			printk("<3>DHCP/BOOTP: Reply not for us, op[%x] xid[%x]\n", b[0], xid);
		return IC_DROP_NOT_OURS;
	}
	if (dev_xid != ic_dev_xid) {
		if (net_ratelimit())
			printk("<3>DHCP/BOOTP: Ignoring delayed packet \n");
		return IC_DROP_NOT_OURS;
	}
	const u8 *ext = b + 236;
	const u8 *end = pkt + tot;
	u32 yiaddr, siaddr, giaddr;
	memcpy(&yiaddr, b + 16, 4);
	memcpy(&siaddr, b + 20, 4);
	memcpy(&giaddr, b + 24, 4);
	bool cookie = end - ext >= 4 && !memcmp(ext, ic_bootp_cookie, 4);
	if (cookie && (ic_proto_enabled & IC_PROTO_USE_DHCP)) {
		int mt = 0;
		u32 server_id = NONE;
		for (const u8 *p = ext + 4; p < end && *p != 255;) {
			if (*p == 0) {
				p++;
				continue;
			}
			if (p + 2 > end || p + 2 + p[1] > end)
				break;
			if (p[0] == 53 && p[1] >= 1)
				mt = p[2];
			if (p[0] == 54 && p[1] >= 4)
				memcpy(&server_id, p + 2, 4);
			p += 2 + p[1];
		}
		switch (mt) {
		case DHCPOFFER:
			if (ic_myaddr != NONE)
				return IC_DROP_OFFER_LATE;
			ic_myaddr = yiaddr;
			ic_servaddr = server_id;
			// The server the offer names wins over the header's.
			if (server_id != NONE && server_id != siaddr)
				siaddr = server_id;
			break;
		case DHCPACK:
			if (memcmp(netdev_dev_addr_hint(dev), b + 28, dev->addr_len))
				return IC_DROP_NOT_OURS;
			break;
		default:
			ic_myaddr = NONE;
			ic_servaddr = NONE;
			return IC_DROP_DHCP_TYPE;
		}
		ic_dhcp_msgtype = mt;
	}
	if (cookie) {
		for (const u8 *p = ext + 4; p < end && *p != 255;) {
			if (*p == 0) {
				p++;
				continue;
			}
			if (p + 2 > end || p + 2 + p[1] > end)
				break;
			ic_do_bootp_ext(p);
			p += 2 + p[1];
		}
	}
	ic_dev = dev;
	ic_myaddr = yiaddr;
	ic_servaddr = siaddr;
	if (ic_gateway == NONE && giaddr)
		ic_gateway = giaddr;
	if (ic_nameservers[0] == NONE)
		ic_nameservers[0] = ic_servaddr;
	ic_got_reply = IC_PROTO_BOOTP;
	return IC_TAKEN;
}

int ic_rarp_answer(net_device *dev, const u8 *msg, int len)
{
	arphdr rarp;
	if (len < (int)sizeof(rarp))
		return IC_DROP_SHORT;
	memcpy(&rarp, msg, sizeof(rarp));
	if (rarp.ar_hln != dev->addr_len || ntohs(rarp.ar_hrd) != netdev_type_hint(dev) || rarp.ar_pro != htons(ETH_P_IP_) ||
	    rarp.ar_pln != 4)
		return IC_DROP_HEADER;
	if (rarp.ar_op != htons(ARPOP_RREPLY_))
		return IC_DROP_NOT_OURS;
	int hln = rarp.ar_hln;
	if (len < (int)sizeof(rarp) + 2 * (hln + 4))
		return IC_DROP_SHORT;
	if (ic_got_reply)
		return IC_DROP_LATE;
	const u8 *sha = msg + sizeof(rarp), *sip = sha + hln, *tha = sip + 4, *tip = tha + hln;
	u32 sender, target;
	memcpy(&sender, sip, 4);
	memcpy(&target, tip, 4);
	if (memcmp(tha, netdev_dev_addr_hint(dev), (size_t)hln))
		return IC_DROP_NOT_OURS;
	if (ic_servaddr != NONE && ic_servaddr != sender)
		return IC_DROP_NOT_OURS;
	ic_dev = dev;
	if (ic_myaddr == NONE)
		ic_myaddr = target;
	ic_servaddr = sender;
	ic_got_reply = IC_PROTO_RARP;
	return IC_TAKEN;
}

// The receive handlers: frames for this host on a device of the initial
// namespace, checked under one lock; they always consume the buffer.
static DEFINE_SPINLOCK(ic_recv_lock);
static ic_device *ic_find_dev(const net_device *dev);

// The IP layer holds the same buffer: make it ours before it is
// linearised. None when no clone could be made (the buffer is then freed).
static sk_buff *ic_own_skb(sk_buff *skb)
{
	if (!skb_shared(skb))
		return skb;
	sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	return nskb;
}

int ic_bootp_recv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	skb = ic_own_skb(skb);
	if (!skb)
		return 0;
	if (skb->pkt_type != PACKET_OTHERHOST && net_eq(dev_net(dev), &init_net) && skb_linearize(skb) == 0) {
		spin_lock(&ic_recv_lock);
		ic_device *d = ic_find_dev(dev);
		if (d)
			(void)ic_bootp_answer(dev, d->xid, skb->data, (int)skb->len);
		spin_unlock(&ic_recv_lock);
	}
	kfree_skb(skb);
	return 0;
}

int ic_rarp_recv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	skb = ic_own_skb(skb);
	if (!skb)
		return 0;
	if (skb->pkt_type != PACKET_OTHERHOST && net_eq(dev_net(dev), &init_net) && skb_linearize(skb) == 0) {
		spin_lock(&ic_recv_lock);
		if (ic_find_dev(dev))
			(void)ic_rarp_answer(dev, skb->data, (int)skb->len);
		spin_unlock(&ic_recv_lock);
	}
	kfree_skb(skb);
	return 0;
}

// ---- the listing and the start-up step ----------------------------------

static int pnp_seq_show(seq_file *seq, void *)
{
	if (ic_proto_used & IC_PROTO_RARP)
		seq_puts(seq, "#PROTO: RARP\n");
	else if (ic_proto_used & IC_PROTO_BOOTP)
		seq_printf(seq, "#PROTO: %s\n", (ic_proto_used & IC_PROTO_USE_DHCP) ? "DHCP" : "BOOTP");
	else
		seq_puts(seq, "#MANUAL\n");
	if (ic_domain[0])
		seq_printf(seq, "domain %s\n", ic_domain);
	for (u32 ns : ic_nameservers)
		if (ns != NONE)
			seq_printf(seq, "nameserver %pI4\n", &ns);
	if (ic_servaddr != NONE)
		seq_printf(seq, "bootserver %pI4\n", &ic_servaddr);
	return 0;
}

static int pnp_seq_open(inode *inode, file *file) { return single_open_net(inode, file, pnp_seq_show); }

static constexpr file_operations pnp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pnp_seq_open,
	.release = single_release_net,
};

// ---- devices, requests and the settings ---------------------------------

const ic_ops *ic_io;
ic_device *ic_first_dev;
int ic_proto_have_if;

static bool ic_dev_wanted(const net_device *dev)
{
	if (user_dev_name[0])
		return !strcmp(dev->name, user_dev_name);
	return (netdev_flags_hint(dev) & (IFF_BROADCAST | IFF_POINTOPOINT)) && strncmp(dev->name, "dummy", 5);
}

int ic_open_devs(void)
{
	net_device *dev;
	ic_device **last = &ic_first_dev;
	ic_first_dev = nullptr;
	ic_proto_have_if = 0;
	rtnl_lock();
	for_each_netdev(&init_net, dev) {
		if ((dev->flags & IFF_LOOPBACK) && ic_io->dev_open(dev) < 0)
			printk("<3>IP-Config: Failed to open %s\n", dev->name);
	}
	for_each_netdev(&init_net, dev) {
		if ((dev->flags & IFF_LOOPBACK) || !ic_dev_wanted(dev))
			continue;
		unsigned short oflags = (unsigned short)dev->flags;
		int able = 0;
		if (dev->mtu >= IC_MIN_BOOTP_MTU)
			able |= IC_PROTO_BOOTP | IC_PROTO_USE_DHCP;
		else
			printk("<4>DHCP/BOOTP: Ignoring device %s, MTU %d too small", dev->name, (int)dev->mtu);
		if (!(dev->flags & IFF_NOARP))
			able |= IC_PROTO_RARP;
		able &= ic_proto_enabled;
		if (ic_proto_enabled && !able)
			continue;
		if (ic_io->dev_open(dev) < 0) {
			printk("<3>IP-Config: Failed to open %s\n", dev->name);
			continue;
		}
		auto *d = (ic_device *)kmalloc(sizeof(ic_device), GFP_KERNEL);
		if (!d) {
			(void)ic_io->dev_close(dev, oflags);
			continue;
		}
		d->dev = dev;
		d->flags = oflags;
		d->able = (unsigned short)able;
		d->xid = (able & IC_PROTO_BOOTP) ? ic_io->random() : 0;
		d->next = nullptr;
		*last = d;
		last = &d->next;
		ic_proto_have_if |= able;
	}
	rtnl_unlock();
	if (!ic_first_dev) {
		if (user_dev_name[0])
			printk("<3>IP-Config: Device `%s' not found.\n", user_dev_name);
		else
			printk("<3>IP-Config: No network devices available.\n");
		return -ENODEV;
	}
	return 0;
}

void ic_close_devs(void)
{
	rtnl_lock();
	ic_device *next;
	for (ic_device *d = ic_first_dev; d; d = next) {
		next = d->next;
		if (d->dev != ic_dev && ic_io->dev_close(d->dev, d->flags) < 0)
			printk("<3>IP-Config: Failed to close %s\n", d->dev->name);
		kfree(d);
	}
	ic_first_dev = nullptr;
	rtnl_unlock();
}

static ic_device *ic_find_dev(const net_device *dev)
{
	for (ic_device *d = ic_first_dev; d; d = d->next)
		if (d->dev == dev)
			return d;
	return nullptr;
}

static bool ic_before(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }

int ic_dynamic(void)
{
	int do_bootp = ic_proto_have_if & IC_PROTO_BOOTP;
	int do_rarp = ic_proto_have_if & IC_PROTO_RARP;
	int dhcp = ic_proto_enabled & IC_PROTO_USE_DHCP;
	if (!ic_proto_enabled) {
		printk("<3>IP-Config: Incomplete network configuration information.\n");
		return -1;
	}
	if ((ic_proto_enabled ^ ic_proto_have_if) & IC_PROTO_BOOTP)
		printk("<3>DHCP/BOOTP: No suitable device found.\n");
	if ((ic_proto_enabled ^ ic_proto_have_if) & IC_PROTO_RARP)
		printk("<3>RARP: No suitable device found.\n");
	if (!do_bootp && !do_rarp)
		return -1;
	if (do_bootp)
		for (u32 &ns : ic_nameservers)
			ns = NONE;
	ic_got_reply = 0;
	ic_dhcp_msgtype = 0;
	ic_io->handlers(do_bootp, do_rarp, 1);
	printk("<5>Sending %s%s%s requests .", do_bootp ? (dhcp ? "DHCP" : "BOOTP") : "",
	       do_bootp && do_rarp ? " and " : "", do_rarp ? "RARP" : "");
	unsigned long start = ic_io->now_ms();
	unsigned long timeout = IC_BASE_TIMEOUT_MS + ic_io->random() % 1000;
	int passes = IC_PASSES;
	static u8 pkt[IC_BOOTP_SIZE];
	ic_device *d = ic_first_dev;
	for (;;) {
		ic_dev_xid = d->xid;
		if (do_bootp && (d->able & IC_PROTO_BOOTP)) {
			ic_bootp_fill(pkt, d->dev, d->xid, (unsigned)((ic_io->now_ms() - start) / 1000));
			if (ic_io->send_bootp(d->dev, pkt, IC_BOOTP_SIZE) < 0)
				printk("E");
		}
		if (do_rarp && (d->able & IC_PROTO_RARP) && ic_io->send_rarp(d->dev) < 0)
			printk("E");
		unsigned long until = ic_io->now_ms() + (d->next ? IC_DEV_WAIT_MS : timeout);
		while (ic_before(ic_io->now_ms(), until) && !ic_got_reply)
			ic_io->tick();
		if ((ic_got_reply & IC_PROTO_BOOTP) && dhcp && ic_dhcp_msgtype == DHCPOFFER) {
			// An offer: ask for it on the same device at once.
			printk(",");
			ic_got_reply = 0;
			ic_dhcp_msgtype = 0;
			continue;
		}
		if (ic_got_reply) {
			printk(" OK\n");
			break;
		}
		if ((d = d->next))
			continue;
		if (!--passes) {
			printk(" timed out!\n");
			break;
		}
		d = ic_first_dev;
		timeout = timeout * 7 / 4;
		if (timeout > IC_MAX_TIMEOUT_MS)
			timeout = IC_MAX_TIMEOUT_MS;
		printk(".");
	}
	ic_io->handlers(do_bootp, do_rarp, 0);
	if (!ic_got_reply) {
		ic_myaddr = NONE;
		return -1;
	}
	printk("IP-Config: Got %s answer from %pI4, ",
	       (ic_got_reply & IC_PROTO_RARP) ? "RARP" : (dhcp ? "DHCP" : "BOOTP"), &ic_servaddr);
	printk("my address is %pI4\n", &ic_myaddr);
	return 0;
}

static int ic_setup_if(void)
{
	ic_ifreq ir{};
	int err;
	auto set = [&](unsigned cmd, u32 addr) {
		memset(&ir, 0, sizeof(ir));
		copy_name(ir.name, ic_dev->name, IFNAMSIZ - 1);
		ir.family = AF_INET;
		ir.addr = addr;
		return ic_io->addr_ioctl(cmd, &ir);
	};
	if ((err = set(IFREQ_SET_ADDR, ic_myaddr)) < 0) {
		printk("<3>IP-Config: Unable to set interface address (%d).\n", err);
		return -1;
	}
	if ((err = set(IFREQ_SET_NETMASK, ic_netmask)) < 0) {
		printk("<3>IP-Config: Unable to set interface netmask (%d).\n", err);
		return -1;
	}
	if ((err = set(IFREQ_SET_BROADCAST, ic_myaddr | ~ic_netmask)) < 0) {
		printk("<3>IP-Config: Unable to set interface broadcast address (%d).\n", err);
		return -1;
	}
	if (ic_dev_mtu) {
		memset(&ir, 0, sizeof(ir));
		copy_name(ir.name, ic_dev->name, IFNAMSIZ - 1);
		int mtu = ic_dev_mtu;
		memcpy(&ir.family, &mtu, sizeof(mtu));
		if ((err = ic_io->mtu_ioctl(&ir)) < 0)
			printk("<3>IP-Config: Unable to set interface mtu to %d (%d).\n", ic_dev_mtu, err);
	}
	return 0;
}

static void ic_put_sin(rt_sockaddr *sa, u32 addr)
{
	sa->family = AF_INET;
	memcpy(sa->data + 2, &addr, 4);
}

int ic_setup_routes(void)
{
	if (ic_gateway == NONE)
		return 0;
	if ((ic_gateway ^ ic_myaddr) & ic_netmask) {
		printk("<3>IP-Config: Gateway not on directly connected network.\n");
		return -1;
	}
	rtentry rm;
	memset(&rm, 0, sizeof(rm));
	ic_put_sin(&rm.rt_dst, 0);
	ic_put_sin(&rm.rt_genmask, 0);
	ic_put_sin(&rm.rt_gateway, ic_gateway);
	rm.rt_flags = ROUTE_FLAG_UP | ROUTE_FLAG_GATEWAY;
	int err = ic_io->route_ioctl(RTREQ_ADD_ROUTE, &rm);
	if (err < 0) {
		printk("<3>IP-Config: Cannot add default route (%d).\n", err);
		return -1;
	}
	return 0;
}

// A leading dotted quad (parts of 1 to 3 digits) ending at ':' or at the
// end is split off the root path; NONE when there is none.
static u32 ic_root_addr(char *path)
{
	char *cp = path;
	for (int part = 0; part < 4; part++) {
		char *start = cp;
		while (*cp >= '0' && *cp <= '9')
			cp++;
		if (cp == start || cp - start > 3)
			return NONE;
		if (part < 3) {
			if (*cp != '.')
				return NONE;
			cp++;
		}
	}
	if (*cp != ':' && *cp)
		return NONE;
	char save = *cp;
	*cp = 0;
	u32 addr = in_aton(path);
	char *rest = save ? cp + 1 : cp;
	memmove(path, rest, strlen(rest) + 1);
	return addr;
}

static void ic_dotted(char *to, u32 addr)
{
	const u8 *q = (const u8 *)&addr;
	char *p = to;
	for (int i = 0; i < 4; i++) {
		unsigned v = q[i];
		if (v >= 100)
			*p++ = (char)('0' + v / 100);
		if (v >= 10)
			*p++ = (char)('0' + v / 10 % 10);
		*p++ = (char)('0' + v % 10);
		if (i < 3)
			*p++ = '.';
	}
	*p = 0;
}

static int ic_configure(void)
{
	for (int tries = 0;; tries++) {
		ic_io->sleep_ms(500);
		int err = ic_open_devs();
		if (err < 0)
			return err;
		ic_io->sleep_ms(1000);
		if (ic_myaddr == NONE || ic_first_dev->next) {
			if (ic_dynamic() < 0) {
				// An offer may have named a device: none was chosen.
				ic_dev = nullptr;
				ic_close_devs();
				if (tries < IC_OPEN_RETRIES) {
					printk("<3>IP-Config: Reopening network devices...\n");
					continue;
				}
				printk("<3>IP-Config: Auto-configuration of network failed.\n");
				return -1;
			}
		} else {
			ic_dev = ic_first_dev->dev;
		}
		return 0;
	}
}

int ic_auto_config(void)
{
	proc_net_fops_create(&init_net, "pnp", 0444, &pnp_seq_fops);
	if (!ic_enable)
		return 0;
	int err = ic_configure();
	if (err < 0)
		return err;
	u32 addr = ic_root_addr(root_server_path);
	if (root_server_addr == NONE)
		root_server_addr = addr != NONE ? addr : ic_servaddr;
	if (!ic_host_name_set)
		ic_dotted(init_utsname()->nodename, ic_myaddr);
	if (ic_netmask == NONE) {
		const u8 *q = (const u8 *)&ic_myaddr;
		if (q[0] < 128)
			ic_netmask = htonl(0xff000000u);
		else if (q[0] < 192)
			ic_netmask = htonl(0xffff0000u);
		else if (q[0] < 224)
			ic_netmask = htonl(0xffffff00u);
		else {
			printk("<3>IP-Config: Unable to guess netmask for address %pI4\n", &ic_myaddr);
			ic_dev = nullptr;
			ic_close_devs();
			return -1;
		}
		printk("IP-Config: Guessing netmask %pI4\n", &ic_netmask);
	}
	ic_close_devs();
	if (ic_setup_if() < 0 || ic_setup_routes() < 0)
		return -1;
	ic_proto_used = ic_got_reply | (ic_proto_enabled & IC_PROTO_USE_DHCP);
	printk("IP-Config: Complete:");
	printk("\n     device=%s", ic_dev->name);
	printk(", addr=%pI4", &ic_myaddr);
	printk(", mask=%pI4", &ic_netmask);
	printk(", gw=%pI4", &ic_gateway);
	printk(",\n     host=%s, domain=%s, nis-domain=%s", init_utsname()->nodename, ic_domain,
	       init_utsname()->domainname);
	printk(",\n     bootserver=%pI4", &ic_servaddr);
	printk(", rootserver=%pI4", &root_server_addr);
	printk(", rootpath=%s", root_server_path);
	if (ic_dev_mtu)
		printk(", mtu=%d", ic_dev_mtu);
	printk("\n");
	return 0;
}
