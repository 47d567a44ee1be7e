#pragma once
// The IPv4 side of a network device: its addresses and its settings.
#include "net/netns_ipv4.h"
#include "net/net_namespace.h"
#include "vorix/atomic.h"
#include "vorix/bitmap.h"
#include "vorix/compiler.h"
#include "vorix/netdevice.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"

struct neigh_parms;
struct notifier_block;
struct sysctl_table_header;
struct ip_mc_list;

// Setting n is data[n - 1].
enum {
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING,
	IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS,
	IPV4_DEVCONF_SECURE_REDIRECTS,
	IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA,
	IPV4_DEVCONF_RP_FILTER,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY,
	IPV4_DEVCONF_LOG_MARTIANS,
	IPV4_DEVCONF_TAG,
	IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID,
	IPV4_DEVCONF_NOXFRM,
	IPV4_DEVCONF_NOPOLICY,
	IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE,
	IPV4_DEVCONF_ARP_IGNORE,
	IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
	IPV4_DEVCONF_ARP_NOTIFY,
	IPV4_DEVCONF_ACCEPT_LOCAL,
	IPV4_DEVCONF_SRC_VMARK,
	__IPV4_DEVCONF_MAX
};
#define IPV4_DEVCONF_MAX (__IPV4_DEVCONF_MAX - 1)

struct ipv4_devconf {
	sysctl_table_header *sysctl;
	int data[IPV4_DEVCONF_MAX];
	DECLARE_BITMAP(state, IPV4_DEVCONF_MAX);
};

// dev and arp_parms are set before the device's ip_ptr publishes the
// record; dead is set under RTNL (no contract; see net_device).
struct in_device {
	net_device *dev;
	atomic_t refcnt;
	int dead;
	struct in_ifaddr *ifa_list; // under RTNL; read under RCU
	// Multicast state (the IGMP side); changes of the group list hold RTNL
	// as well.
	struct ip_mc_list *mc_list __guarded_by(mc_list_lock);
	rwlock_t mc_list_lock;
	int mc_count __guarded_by(mc_list_lock);
	spinlock_t mc_tomb_lock;
	struct ip_mc_list *mc_tomb __guarded_by(mc_tomb_lock); // groups left, still to be reported
	// The querier's state, stored without a lock by the query receive
	// path, the timers and the group changes: each a single word, and a
	// stale one only moves a report's timing, count or version.
	unsigned long mr_v1_seen;
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay;
	unsigned char mr_qrv;
	unsigned char mr_gq_running;
	unsigned char mr_ifc_count;
	timer_list mr_gq_timer;
	timer_list mr_ifc_timer;
	neigh_parms *arp_parms;
	ipv4_devconf cnf; // sysctl words, each read whole
	struct rcu_head rcu_head;
};

struct in_ifaddr {
	in_ifaddr *ifa_next;
	in_device *ifa_dev;
	struct rcu_head rcu_head;
	u32 ifa_local; // network order
	u32 ifa_address;
	u32 ifa_mask;
	u32 ifa_broadcast;
	unsigned char ifa_scope;
	unsigned char ifa_flags;
	unsigned char ifa_prefixlen;
	char ifa_label[IFNAMSIZ];
};

#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IN_DEV_CONF_GET(in_dev, attr) IPV4_DEVCONF((in_dev)->cnf, attr)
#define IN_DEV_NET_CONF(in_dev, attr) IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr)
#define IN_DEV_ANDCONF(in_dev, attr) (IN_DEV_NET_CONF(in_dev, attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ORCONF(in_dev, attr) (IN_DEV_NET_CONF(in_dev, attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_MAXCONF(in_dev, attr) \
	(IN_DEV_NET_CONF(in_dev, attr) > IN_DEV_CONF_GET((in_dev), attr) ? IN_DEV_NET_CONF(in_dev, attr) \
									  : IN_DEV_CONF_GET((in_dev), attr))

#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), MC_FORWARDING)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF((in_dev), ACCEPT_SOURCE_ROUTE)
#define IN_DEV_BOOTP_RELAY(in_dev) IN_DEV_ANDCONF((in_dev), BOOTP_RELAY)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_IDTAG(in_dev) IN_DEV_CONF_GET(in_dev, TAG)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET(in_dev, MEDIUM_ID)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_RX_REDIRECTS(in_dev) \
	((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) || \
	 (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_ORCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)

#define for_primary_ifa(in_dev) \
	{ \
		for (in_ifaddr *ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY_K); \
		     ifa = ifa->ifa_next) {
#define for_ifa(in_dev) \
	{ \
		for (in_ifaddr *ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next) {
#define endfor_ifa(in_dev) \
	} \
	}
#define IFA_F_SECONDARY_K 0x01

// Address notifier events.
#define NETDEV_ADDR_UP 1
#define NETDEV_ADDR_DOWN 2

__BEGIN_C
extern ipv4_devconf ipv4_devconf_all;
extern ipv4_devconf ipv4_devconf_dflt;

in_device *inetdev_init(net_device *dev);
void in_dev_finish_destroy(in_device *idev);
in_device *inetdev_by_index(struct net *net, int ifindex);
// The local address to use towards dst on dev with at most the given
// scope, or 0; any context.
u32 inet_select_addr(const net_device *dev, u32 dst, int scope);
u32 inet_confirm_addr(in_device *in_dev, u32 dst, u32 local, int scope);
u32 confirm_addr_indev(in_device *in_dev, u32 dst, u32 local, int scope);
int inet_addr_onlink(in_device *in_dev, u32 a, u32 b);
in_ifaddr *inet_ifa_byprefix(in_device *in_dev, u32 prefix, u32 mask);
[[nodiscard]] int __inet_insert_ifa(in_ifaddr *ifa, struct nlmsghdr *nlh, u32 pid);
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh, u32 pid);
void inet_flush_addr(in_device *in_dev);
int register_inetaddr_notifier(notifier_block *nb);
int unregister_inetaddr_notifier(notifier_block *nb);
// SIOC address requests from an inet socket (user memory at arg).
[[nodiscard]] int devinet_ioctl(struct net *net, unsigned int cmd, void *arg);
int inetdev_event(notifier_block *nb, unsigned long event, void *ptr);
void devinet_init(void);
__END_C

static inline in_device *__in_dev_get_rcu(const net_device *dev) { return (in_device *)rcu_dereference(dev->ip_ptr); }
static inline in_device *__in_dev_get_rtnl(const net_device *dev) { return (in_device *)dev->ip_ptr; }
static inline void in_dev_hold(in_device *idev) { atomic_inc(&idev->refcnt); }
static inline in_device *in_dev_get(const net_device *dev)
{
	rcu_read_lock();
	in_device *idev = __in_dev_get_rcu(dev);
	if (idev)
		in_dev_hold(idev);
	rcu_read_unlock();
	return idev;
}
static inline void in_dev_put(in_device *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}
#define __in_dev_put(idev) atomic_dec(&(idev)->refcnt)

// The first group without mc_list_lock: for walks under RTNL, which every
// change of the list holds too, and for the last reference's check.
static inline struct ip_mc_list *in_dev_mc_list_rtnl(const in_device *idev) __no_lock_analysis { return idev->mc_list; }

static inline bool inet_ifa_match(u32 addr, const in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
static inline bool inet_ifa_same_subnet(const in_ifaddr *a, const in_ifaddr *b)
{
	return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}
// Mask of a prefix length, network order.
static inline u32 inet_make_mask(int logmask)
{
	return logmask ? __builtin_bswap32(~((1u << (32 - logmask)) - 1)) : 0;
}
static inline int inet_mask_len(u32 mask)
{
	u32 hmask = __builtin_bswap32(mask);
	return hmask ? 32 - __builtin_ctz(hmask) : 0;
}
// True when mask (network order) is not contiguous ones from the top, or
// leaves bits of addr set outside it.
static inline bool bad_mask(u32 mask, u32 addr)
{
	if (addr & ~mask)
		return true;
	u32 hmask = ~__builtin_bswap32(mask);
	return hmask & (hmask + 1);
}
