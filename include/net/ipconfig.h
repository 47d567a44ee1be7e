#pragma once
// Boot-time IP configuration: the settings the boot options fill, the
// request that asks for them and the answer that brings them.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct net_device;
struct packet_type;
struct sk_buff;
struct seq_file;
struct rtentry;

#define IC_PROTO_BOOTP 0x01
#define IC_PROTO_RARP 0x02
#define IC_PROTO_USE_DHCP 0x100
#define CONF_NAMESERVERS_MAX 3

#define BOOTP_REQUEST 1
#define BOOTP_REPLY 2
#define DHCPDISCOVER 1
#define DHCPOFFER 2
#define DHCPREQUEST 3
#define DHCPACK 5

// The whole request datagram: IP and UDP headers, the fixed part and
// 312 bytes of extensions.
#define IC_BOOTP_SIZE 576

// What became of an answer.
enum {
	IC_TAKEN = 0,
	IC_DROP_SHORT,
	IC_DROP_HEADER,
	IC_DROP_FRAGMENT,
	IC_DROP_CHECKSUM,
	IC_DROP_PORTS,
	IC_DROP_LATE,
	IC_DROP_NOT_OURS,
	IC_DROP_OFFER_LATE,
	IC_DROP_DHCP_TYPE,
};

// One opened device: its flags before opening, the methods it can use and
// its transaction id (0 when it cannot do BOOTP).
struct ic_device {
	ic_device *next;
	net_device *dev;
	unsigned short flags;
	unsigned short able;
	u32 xid;
};

// What the configuration asks of devices, the clock and the address and
// route layers; the start-up step installs the kernel's, tests their own.
struct ic_ops {
	int (*dev_open)(net_device *dev);
	int (*dev_close)(net_device *dev, unsigned short flags);
	int (*send_bootp)(net_device *dev, const u8 *pkt, int len);
	int (*send_rarp)(net_device *dev);
	void (*handlers)(int bootp, int rarp, int on);
	void (*sleep_ms)(unsigned ms);
	void (*tick)(void);
	unsigned long (*now_ms)(void);
	u32 (*random)(void);
	int (*addr_ioctl)(unsigned cmd, void *ifr);
	int (*mtu_ioctl)(void *ifr);
	int (*route_ioctl)(unsigned cmd, rtentry *rt);
};

// The 40-byte address request record: name, then an IPv4 socket address.
struct ic_ifreq {
	char name[16];
	unsigned short family;
	unsigned short port;
	u32 addr;
	u8 pad[16];
};
static_assert(sizeof(ic_ifreq) == 40, "ic_ifreq");

#define IC_OPEN_RETRIES 1
#define IC_PASSES 6
#define IC_DEV_WAIT_MS 500
#define IC_BASE_TIMEOUT_MS 2000
#define IC_MAX_TIMEOUT_MS 30000
#define IC_MIN_BOOTP_MTU 364

__BEGIN_C
extern const ic_ops *ic_io;
extern ic_device *ic_first_dev;
extern int ic_proto_have_if;
extern int ic_enable, ic_set_manually, ic_proto_enabled, ic_host_name_set, ic_got_reply, ic_dhcp_msgtype;
extern int ic_proto_used, ic_dev_mtu;
extern u32 ic_myaddr, ic_servaddr, ic_gateway, ic_netmask, root_server_addr;
extern u32 ic_nameservers[CONF_NAMESERVERS_MAX];
extern char root_server_path[256];
extern char ic_domain[64];
extern char user_dev_name[16];
extern char vendor_class_identifier[253];
extern net_device *ic_dev;
extern u32 ic_dev_xid;

int ic_proto_name(const char *name);
int ip_auto_config_setup(char *addrs);
int nfsaddrs_config_setup(char *addrs);
int vendor_class_identifier_setup(char *addrs);
unsigned char ic_bootp_hw_type(const net_device *dev);
// The request of dev with transaction id xid, secs seconds after the first.
void ic_bootp_fill(u8 *pkt, const net_device *dev, u32 xid, unsigned secs);
// Checks and takes an answer (IP header on) that dev received while the
// device with id dev_xid was being tried: IC_TAKEN or why it was dropped.
int ic_bootp_answer(net_device *dev, u32 dev_xid, const u8 *pkt, int len);
// Checks and takes a RARP answer (ARP header on) that dev received.
int ic_rarp_answer(net_device *dev, const u8 *msg, int len);
int ic_bootp_recv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int ic_rarp_recv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int ic_open_devs(void);
void ic_close_devs(void);
int ic_dynamic(void);
int ic_setup_routes(void);
// The whole start-up sequence after the listing exists: 0 when configured
// or not asked for, else negative.
int ic_auto_config(void);
__END_C
