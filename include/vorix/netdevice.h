#pragma once
// Network devices: the device object with its operation tables, transmit
// queues and statistics, registration, lookups, the device notifier chain
// and the link-layer protocol handlers.
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/list.h"
#include "vorix/rcupdate.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"

struct net;
struct net_device;
struct notifier_block;
struct rtnl_link_ops;
struct Qdisc;
// A device's bus resources as SIOCGIFMAP reports and SIOCSIFMAP sets them.
struct ifmap {
	unsigned long mem_start;
	unsigned long mem_end;
	unsigned short base_addr;
	unsigned char irq;
	unsigned char dma;
	unsigned char port;
};
struct sockaddr;

#define MAX_ADDR_LEN 32
#define ETH_P_ALL 0x0003
#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

// Transmit results.
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

// Device notifier events.
#define NETDEV_UP 0x0001
#define NETDEV_DOWN 0x0002
#define NETDEV_REBOOT 0x0003
#define NETDEV_CHANGE 0x0004
#define NETDEV_REGISTER 0x0005
#define NETDEV_UNREGISTER 0x0006
#define NETDEV_CHANGEMTU 0x0007
#define NETDEV_CHANGEADDR 0x0008
#define NETDEV_GOING_DOWN 0x0009
#define NETDEV_CHANGENAME 0x000A
#define NETDEV_FEAT_CHANGE 0x000B
#define NETDEV_PRE_UP 0x000D
// A bonding master changes its link type: before (old) and after (new).
#define NETDEV_BONDING_OLDTYPE 0x000E
#define NETDEV_BONDING_NEWTYPE 0x000F
#define NETDEV_POST_INIT 0x0010
#define NETDEV_UNREGISTER_BATCH 0x0011
#define NETDEV_NOTIFY_PEERS 0x0013

enum netdev_state_t {
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
	__LINK_STATE_NOCARRIER,
	__LINK_STATE_LINKWATCH_PENDING,
	__LINK_STATE_DORMANT,
};

// Private flags: bonding roles and the route release before transmit.
#define IFF_802_1Q_VLAN 0x1
#define IFF_SLAVE_INACTIVE 0x4
#define IFF_MASTER_8023AD 0x8
#define IFF_MASTER_ALB 0x10
#define IFF_SLAVE_NEEDARP 0x40
#define IFF_MASTER_ARPMON 0x100
#define IFF_XMIT_DST_RELEASE 0x400

#define NETIF_F_SG 0x1
#define NETIF_F_IP_CSUM 0x2
#define NETIF_F_NO_CSUM 0x4
#define NETIF_F_HW_CSUM 0x8
#define NETIF_F_IPV6_CSUM 0x10
#define NETIF_F_HIGHDMA 0x20
#define NETIF_F_FRAGLIST 0x40
#define NETIF_F_HW_VLAN_TX 0x80
#define NETIF_F_HW_VLAN_RX 0x100
#define NETIF_F_HW_VLAN_FILTER 0x200
#define NETIF_F_VLAN_CHALLENGED 0x400
#define NETIF_F_GSO 0x800
#define NETIF_F_LLTX 0x1000
#define NETIF_F_NETNS_LOCAL 0x2000
#define NETIF_F_LRO 0x8000
#define NETIF_F_TSO 0x10000
#define NETIF_F_UFO 0x20000
#define NETIF_F_ALL_CSUM 0x1e

struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
		multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
		rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
		tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * sizeof(unsigned long));

// The disciplines are swapped under RTNL (no contract, as for the
// device) while the queue is deactivated, and qdisc is read by the send
// path under RCU; state takes atomic bit operations. The counters belong
// to a transmit routine that runs under _xmit_lock (called through the
// device's operations, where the analysis cannot follow the lock), and
// are summed without it.
struct netdev_queue {
	net_device *dev;
	Qdisc *qdisc;
	unsigned long state;
	Qdisc *qdisc_sleeping;
	spinlock_t _xmit_lock;
	int xmit_lock_owner __guarded_by(_xmit_lock);
	unsigned long trans_start __guarded_by(_xmit_lock);
	unsigned long tx_bytes;
	unsigned long tx_packets;
	unsigned long tx_dropped;
};

// The processor whose task holds the queue's transmit lock, or -1, read
// without the lock: only the holder sets it, to its processor and back to
// -1 before it lets go (it cannot move meanwhile), so a sender finds its
// own processor there exactly while it, or the task it interrupted, holds
// the lock.
static inline int txq_xmit_owner(const netdev_queue *txq) __no_lock_analysis
{
	return READ_ONCE(txq->xmit_lock_owner);
}

// When the queue last took a frame. The transmit path stamps it holding
// the queue's lock (a lockless driver's queue is never stamped) and
// dev_activate clears it while no frame can reach the queue; the watchdog
// reads it without the lock, where a stamp one frame old only moves a
// timeout by that frame.
static inline void txq_trans_stamp(netdev_queue *txq, unsigned long when) __no_lock_analysis
{
	WRITE_ONCE(txq->trans_start, when);
}
static inline unsigned long txq_trans_start(const netdev_queue *txq) __no_lock_analysis
{
	return READ_ONCE(txq->trans_start);
}

// Hardware addresses of a device: its own (the first is dev_addr), the
// secondary unicast ones, and the multicast list (net/core/dev_addr_lists.cc).
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_SAN 2
#define NETDEV_HW_ADDR_T_SLAVE 3
#define NETDEV_HW_ADDR_T_UNICAST 4
#define NETDEV_HW_ADDR_T_MULTICAST 5

struct netdev_hw_addr {
	list_head list;
	unsigned char addr[MAX_ADDR_LEN];
	unsigned char type;
	int refcount;
	bool synced;
	struct rcu_head rcu;
};

struct netdev_hw_addr_list {
	list_head list;
	int count;
};

struct dev_addr_list {
	dev_addr_list *next;
	u8 da_addr[MAX_ADDR_LEN];
	u8 da_addrlen;
	u8 da_synced;
	int da_users;
	int da_gusers;
};

struct net_device_ops {
	int (*ndo_init)(net_device *dev);
	void (*ndo_uninit)(net_device *dev);
	int (*ndo_open)(net_device *dev);
	int (*ndo_stop)(net_device *dev);
	int (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
	u16 (*ndo_select_queue)(net_device *dev, sk_buff *skb);
	void (*ndo_change_rx_flags)(net_device *dev, int flags);
	void (*ndo_set_rx_mode)(net_device *dev);
	void (*ndo_set_multicast_list)(net_device *dev);
	int (*ndo_set_mac_address)(net_device *dev, void *addr);
	int (*ndo_validate_addr)(net_device *dev);
	int (*ndo_do_ioctl)(net_device *dev, void *ifr, int cmd);
	int (*ndo_set_config)(net_device *dev, ifmap *map);
	int (*ndo_change_mtu)(net_device *dev, int new_mtu);
	int (*ndo_neigh_setup)(net_device *dev, void *parms);
	void (*ndo_tx_timeout)(net_device *dev);
	net_device_stats *(*ndo_get_stats)(net_device *dev);
	// Hardware VLAN support of a driver (net/8021q/).
	void (*ndo_vlan_rx_register)(net_device *dev, struct vlan_dev_group *grp);
	void (*ndo_vlan_rx_add_vid)(net_device *dev, unsigned short vid);
	void (*ndo_vlan_rx_kill_vid)(net_device *dev, unsigned short vid);
	void *ndo_reserved[4];
	int (*ndo_rx_filter)(net_device *dev, sk_buff *skb);
	int (*ndo_rcv)(sk_buff *skb, net_device *dev);
};

struct header_ops {
	int (*create)(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
		      unsigned len);
	int (*parse)(const sk_buff *skb, unsigned char *haddr);
	int (*rebuild)(sk_buff *skb);
	int (*cache)(const void *neigh, void *hh);
	void (*cache_update)(void *hh, const net_device *dev, const unsigned char *haddr);
};

enum {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
	NETREG_DUMMY,
};

__BEGIN_C
extern rwlock_t dev_base_lock;
__END_C

// Configuration (name, flags, addresses, mtu, master, counts of promiscuous
// and all-multicast users, features, queue length, registration state and
// lists) is changed under RTNL. The fields that name rtnl_mutex have every
// writer after registration hold it; a driver's setup fills them on a
// device not yet registered, and readers without RTNL come through the
// accessors below. The analysis follows broadcast and the bytes behind
// dev_addr only as far as a read of one byte: their unlocked readers were
// routed by hand. The name names no lock: a listed device's changes
// through netdev_set_listed_name, under RTNL and dev_base_lock, and
// messages print it everywhere without either, where a rename in flight
// only garbles a message. ifindex and iflink are set by registration
// before the device is listed; a namespace move may give it a new ifindex,
// on a device closed and unlisted once the lookups are done with it, so
// only a holder of a reference reads it then and sees either index.
// vlan_features, the header lengths and room, addr_len and priv_flags are
// set by the driver's setup (a VLAN's header length by its init) before
// registration, and nothing changes them after. The lookup links are also
// changed under dev_base_lock (list_netdevice, unlist_netdevice and a
// rename hold both), and readers hold RTNL, dev_base_lock or RCU: the
// analysis names one lock per field, so they carry none. The operations,
// sizes, queues and resources are set by the driver before registration;
// state takes atomic bit operations; the statistics and stamps (stats,
// last_rx, trans_start) are stored by the device's own paths without a
// lock and read as sums and ages.
struct net_device {
	char name[IFNAMSIZ];
	hlist_node name_hlist;
	char *ifalias __guarded_by(rtnl_mutex);
	unsigned long mem_end, mem_start, base_addr;
	unsigned int irq;
	unsigned char if_port, dma;
	unsigned long state;
	list_head dev_list;
	list_head napi_list; // changed only by the driver, through netif_napi_add and _del
	list_head unreg_list __guarded_by(rtnl_mutex); // on a batch being unregistered
	unsigned long features __guarded_by(rtnl_mutex);
	hlist_node index_hlist;
	int ifindex;
	int iflink;
	net_device_stats stats;
	const net_device_ops *netdev_ops;
	const struct ethtool_ops *ethtool_ops;
	const struct header_ops *header_ops;
	unsigned int flags __guarded_by(rtnl_mutex);
	unsigned short gflags __guarded_by(rtnl_mutex);
	unsigned short priv_flags;
	unsigned short padded;
	unsigned char operstate __guarded_by(dev_base_lock);
	unsigned char link_mode __guarded_by(dev_base_lock);
	// The platform's settings, set by its ioctls under RTNL.
	int opqindex __guarded_by(rtnl_mutex);
	u32 platform_attr1 __guarded_by(rtnl_mutex), platform_attr2 __guarded_by(rtnl_mutex);
	int punt_to_diverter __guarded_by(rtnl_mutex);
	unsigned int mtu __guarded_by(rtnl_mutex);
	unsigned short type __guarded_by(rtnl_mutex);
	unsigned short hard_header_len;
	unsigned short needed_headroom, needed_tailroom;
	net_device *master __guarded_by(rtnl_mutex);
	// Wireless-extension hooks and the wireless device data of a driver
	// that has them (none in this system's own drivers).
	const struct iw_handler_def *wireless_handlers;
	struct iw_public_data *wireless_data;
	void *ieee80211_ptr;
	// When enslaved to a bridge: published and cleared with
	// rcu_assign_pointer, the port freed after a grace period.
	struct bridge_port *br_port __guarded_by(rtnl_mutex);
	unsigned char addr_len;
	unsigned short dev_id;
	unsigned int promiscuity __guarded_by(rtnl_mutex);
	unsigned int allmulti __guarded_by(rtnl_mutex);
	void *ip_ptr;
	unsigned long last_rx;
	unsigned char *dev_addr __pt_guarded_by(rtnl_mutex);
	// Where dev_addr points when the own address list has no entry: its
	// bytes are written through dev_addr.
	unsigned char perm_addr[MAX_ADDR_LEN] __guarded_by(rtnl_mutex);
	unsigned char broadcast[MAX_ADDR_LEN] __guarded_by(rtnl_mutex);
	netdev_queue rx_queue;
	netdev_queue *_tx;
	unsigned int num_tx_queues, real_num_tx_queues;
	Qdisc *qdisc;
	unsigned long tx_queue_len __guarded_by(rtnl_mutex);
	spinlock_t tx_global_lock;
	unsigned long trans_start;
	int watchdog_timeo;
	timer_list watchdog_timer;
	atomic_t refcnt;
	list_head todo_list; // on the todo list under RTNL, then on netdev_run_todo's own
	int reg_state __guarded_by(rtnl_mutex);
	void (*destructor)(net_device *dev);
	struct net *nd_net __guarded_by(rtnl_mutex);
	const struct rtnl_link_ops *rtnl_link_ops;
	unsigned long vlan_features;
	unsigned int gso_max_size __guarded_by(rtnl_mutex);
	unsigned short gso_max_segs;
	// The class "net" device in sysfs, the link watch's queue link and
	// the uc/mc address lists (net/core/net-sysfs.cc, link_watch.cc,
	// dev_addr_lists.cc).
	struct device dev;
	const struct attribute_group *sysfs_groups[4];
	list_head link_watch_list; // under the link watch's list lock
	netdev_hw_addr_list dev_addrs __guarded_by(rtnl_mutex);
	netdev_hw_addr_list uc __guarded_by(addr_list_lock);
	int uc_promisc __guarded_by(addr_list_lock);
	struct dev_addr_list *mc_list __guarded_by(addr_list_lock);
	int mc_count __guarded_by(addr_list_lock);
	spinlock_t addr_list_lock;
} __attribute__((aligned(32)));

// A receive handler for one link-layer protocol (ETH_P_ALL: every packet).
struct packet_type {
	u16 type; // network byte order
	net_device *dev;
	int (*func)(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
	void *tap_owner;
	void *af_packet_priv;
	list_head list;
	// Offload hooks of a protocol handler (no dev): software segmentation
	// and receive merging.
	int (*gso_send_check)(sk_buff *skb);
	sk_buff *(*gso_segment)(sk_buff *skb, int features);
	sk_buff **(*gro_receive)(sk_buff **head, sk_buff *skb);
	int (*gro_complete)(sk_buff *skb);
};

__BEGIN_C
net_device *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(net_device *), unsigned int queue_count);
void free_netdev(net_device *dev);
[[nodiscard]] int register_netdevice(net_device *dev) __requires(rtnl_mutex);
[[nodiscard]] int register_netdev(net_device *dev);
void unregister_netdevice_queue(net_device *dev, list_head *head) __requires(rtnl_mutex);
void unregister_netdevice_many(list_head *head) __requires(rtnl_mutex);
void unregister_netdev(net_device *dev);
// Called with RTNL held; lets go of it before it waits for the devices'
// last references.
void netdev_run_todo(void) __releases(rtnl_mutex);
[[nodiscard]] int dev_alloc_name(net_device *dev, const char *name);
int dev_valid_name(const char *name);

net_device *__dev_get_by_name(struct net *net, const char *name);
net_device *dev_get_by_name(struct net *net, const char *name);
net_device *__dev_get_by_index(struct net *net, int ifindex);
net_device *dev_get_by_index(struct net *net, int ifindex);
net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
net_device *dev_get_by_name_rcu(struct net *net, const char *name);
net_device *dev_get_by_opqindex(int index);
net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
net_device *dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask);
void init_dummy_netdev(net_device *dev);
void netdev_bonding_change(net_device *dev, unsigned long event) __requires(rtnl_mutex);
// The "netdev=" boot option's table: 1 stored, 0 no name or no free slot.
int netdev_boot_setup(char *str);
int netdev_boot_setup_check(net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);
void dev_txq_stats_fold(const net_device *dev, net_device_stats *stats);

int register_netdevice_notifier(notifier_block *nb);
[[nodiscard]] int unregister_netdevice_notifier(notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, net_device *dev) __requires(rtnl_mutex);
void netdev_state_change(net_device *dev) __requires(rtnl_mutex);

void dev_add_pack(packet_type *pt);
void __dev_remove_pack(packet_type *pt);
void dev_remove_pack(packet_type *pt);
void synchronize_net(void);

[[nodiscard]] int dev_open(net_device *dev) __requires(rtnl_mutex);
int dev_close(net_device *dev) __requires(rtnl_mutex);
unsigned int dev_get_flags(const net_device *dev);
[[nodiscard]] int dev_change_flags(net_device *dev, unsigned int flags) __requires(rtnl_mutex);
[[nodiscard]] int dev_set_mtu(net_device *dev, int new_mtu) __requires(rtnl_mutex);
[[nodiscard]] int dev_change_name(net_device *dev, const char *newname) __requires(rtnl_mutex);
[[nodiscard]] int dev_set_alias(net_device *dev, const char *alias, size_t len) __requires(rtnl_mutex);
[[nodiscard]] int dev_change_net_namespace(net_device *dev, struct net *net, const char *pat) __requires(rtnl_mutex);
[[nodiscard]] int dev_change_net_namespace_nosysfs(net_device *dev, struct net *net) __requires(rtnl_mutex);
[[nodiscard]] int dev_set_mac_address(net_device *dev, struct sockaddr *sa) __requires(rtnl_mutex);
[[nodiscard]] int netdev_set_master(net_device *slave, net_device *master) __requires(rtnl_mutex);
void dev_disable_lro(net_device *dev) __requires(rtnl_mutex);
void dev_promisc_mf(net_device *dev, signed char value);
void dev_load(struct net *net, const char *name);
void default_device_exit(struct net *net);
void default_device_exit_batch(list_head *net_list);
const net_device_stats *dev_get_stats(net_device *dev);

[[nodiscard]] int dev_ioctl(struct net *net, unsigned int cmd, void *arg);
// A family's entries of the interface list (SIOCGIFCONF): writes them for
// dev to buf (user memory; none when only counting), at most len bytes,
// and returns the bytes written or needed, or a negative error.
typedef int gifconf_func_t(net_device *dev, char *buf, int len);
[[nodiscard]] int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
[[nodiscard]] int tamek_dev_get_stats(net_device *dev, void *ubuf);
[[nodiscard]] int dev_queue_xmit(sk_buff *skb);
int netif_rx(sk_buff *skb);
int netif_receive_skb(sk_buff *skb);

// The loopback device of every namespace (drivers/net/loopback.cc).
extern struct pernet_operations loopback_net_ops;
__END_C

static inline void *netdev_priv(const net_device *dev) { return (char *)dev + sizeof(net_device); }
// The namespace for every path, most without RTNL: it changes only in a
// namespace move, on a device closed and unlisted once the lookups are
// done with it, so only a holder of a reference may see either namespace.
static inline struct net *dev_net(const net_device *dev) __no_lock_analysis { return dev->nd_net; }
// The namespace a driver's setup gives a device not yet registered.
static inline struct net *&dev_net_unpublished(net_device *dev) __no_lock_analysis { return dev->nd_net; }
static inline void dev_hold(net_device *dev) { atomic_inc(&dev->refcnt); }
static inline void dev_put(net_device *dev) { atomic_dec(&dev->refcnt); }
static inline bool netif_running(const net_device *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
static inline bool netif_carrier_ok(const net_device *dev) { return !test_bit(__LINK_STATE_NOCARRIER, &dev->state); }
static inline bool netif_device_present(net_device *dev) { return test_bit(__LINK_STATE_PRESENT, &dev->state); }
static inline bool netif_dormant(const net_device *dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
// The operational state and link mode for a holder of RTNL or of
// dev_base_lock: every writer holds both.
static inline u8 netdev_operstate(const net_device *dev) __no_lock_analysis { return READ_ONCE(dev->operstate); }
static inline u8 netdev_link_mode(const net_device *dev) __no_lock_analysis { return READ_ONCE(dev->link_mode); }
// The promiscuous and all-multicast bits the user asked for, for a report
// of the flags: the ioctl and dump readers hold dev_base_lock or nothing
// (a dump's RTNL is the netlink callback lock, out of the analysis' sight),
// and a report made next to a change may show either side of it.
static inline unsigned short netdev_gflags_snapshot(const net_device *dev) __no_lock_analysis
{
	return READ_ONCE(dev->gflags);
}
// The registration state for a reader without RTNL (a sysfs file under
// dev_base_lock, a carrier event, a tun reader): the state only moves
// forward, and the reader only decides whether to go on, while the
// unregistration waits for its reference or removes its file first.
static inline int netdev_reg_state_hint(const net_device *dev) __no_lock_analysis
{
	return READ_ONCE(dev->reg_state);
}
// The registration state of a device on no list, which only its caller
// reaches: a dummy being set up, one on the todo list once RTNL is let go,
// one being freed.
static inline int &netdev_reg_state_unlisted(net_device *dev) __no_lock_analysis { return dev->reg_state; }
// The master for the receive path, which runs without RTNL:
// netdev_set_master waits for the receivers before it lets the old one go.
static inline net_device *netdev_master_rcu(const net_device *dev) __no_lock_analysis
{
	return READ_ONCE(dev->master);
}
// The bridge port for the receive path, under RCU: one load, as the
// pointer may be cleared meanwhile, and a removed port is freed only
// after its readers are done.
static inline struct bridge_port *netdev_br_port_rcu(const net_device *dev) __no_lock_analysis
{
	return READ_ONCE(dev->br_port);
}
// The platform's settings for the lookup by opaque index and /proc under
// dev_base_lock, and the receive path's punt decision, which hold no
// RTNL: a lookup, report or frame next to a change sees either value.
static inline int netdev_opqindex_hint(const net_device *dev) __no_lock_analysis { return dev->opqindex; }
static inline u32 netdev_platform_attr1_hint(const net_device *dev) __no_lock_analysis { return dev->platform_attr1; }
static inline u32 netdev_platform_attr2_hint(const net_device *dev) __no_lock_analysis { return dev->platform_attr2; }
static inline int netdev_punt_to_diverter_hint(const net_device *dev) __no_lock_analysis
{
	return dev->punt_to_diverter;
}
// The alias of a device being freed, which nothing else reaches.
static inline char *netdev_ifalias_unlisted(const net_device *dev) __no_lock_analysis { return dev->ifalias; }
// The field hints below are plain loads, as these paths read the fields
// before they named a lock: a path that reads a field twice keeps one load
// (READ_ONCE cost the frame paths up to a dozen instructions), an aligned
// word cannot tear, and a stale value is what each hint's reason allows.
// The transmit queue length for the transmit path, a tun reader and a
// report (ioctl, sysfs): a length changed next to a frame bounds the
// frames after it, and a report may show either side of the change.
static inline unsigned long netdev_tx_queue_len_hint(const net_device *dev) __no_lock_analysis
{
	return dev->tx_queue_len;
}
// The queue length a driver's setup gives a device not yet registered.
static inline unsigned long &netdev_tx_queue_len_unpublished(net_device *dev) __no_lock_analysis
{
	return dev->tx_queue_len;
}
// The interface flags for the transmit and receive paths, route and
// neighbour set-up, the bridge's timers and the reports, which hold no
// RTNL: a frame or lookup next to a change (a device going up or down)
// sees either side of it, and closing the device waits for the frames in
// flight before it lets its resources go.
static inline unsigned int netdev_flags_hint(const net_device *dev) __no_lock_analysis { return dev->flags; }
// The flags a driver's setup gives a device not yet registered.
static inline unsigned int &netdev_flags_unpublished(net_device *dev) __no_lock_analysis { return dev->flags; }
// The link type for ARP, packet sockets, LLC and the reports, which hold
// no RTNL: tun changes it only on a device that is down, so a frame in
// flight next to the change is one the old type built.
static inline unsigned short netdev_type_hint(const net_device *dev) __no_lock_analysis { return dev->type; }
// The link type a driver's setup gives a device not yet registered.
static inline unsigned short &netdev_type_unpublished(net_device *dev) __no_lock_analysis { return dev->type; }
// The features for the transmit and receive paths, socket route caps and
// reports, which hold no RTNL: a frame built or sent next to a change may
// use either side of it, and the device takes both while it changes.
static inline unsigned long netdev_features_hint(const net_device *dev) __no_lock_analysis
{
	return dev->features;
}
// The features a driver's setup gives a device not yet registered.
static inline unsigned long &netdev_features_unpublished(net_device *dev) __no_lock_analysis { return dev->features; }
// The largest segmentation buffer, for a socket's route caps, which hold
// no RTNL: a VLAN takes its real device's anew when that one's features
// change, and a socket set up next to it keeps either size, as it would
// have had it set up just before.
static inline unsigned int netdev_gso_max_size_hint(const net_device *dev) __no_lock_analysis
{
	return dev->gso_max_size;
}
// The MTU for the transmit and receive paths and reports, which hold no
// RTNL: a frame sized next to a change of it is sized for either side,
// as a frame already queued would be.
static inline unsigned int netdev_mtu_hint(const net_device *dev) __no_lock_analysis { return dev->mtu; }
// The MTU a driver's setup gives a device not yet registered.
static inline unsigned int &netdev_mtu_unpublished(net_device *dev) __no_lock_analysis { return dev->mtu; }
// The hardware address for the transmit and receive paths, ARP, the
// bridge's forwarding and STP frames and the reports, which hold no RTNL:
// a frame built or matched next to an administrator's change of it may
// carry either address. (The analysis sees a read of one byte, not one
// through the pointer handed on: those readers come here by hand.)
static inline const unsigned char *netdev_dev_addr_hint(const net_device *dev) __no_lock_analysis
{
	return dev->dev_addr;
}
// The hardware address a driver's setup gives a device not yet registered.
static inline unsigned char *netdev_dev_addr_unpublished(net_device *dev) __no_lock_analysis { return dev->dev_addr; }
// The broadcast address for the receive path, ARP and reports, which hold
// no RTNL: an administrator's change of it may meet a frame classified or
// addressed with either address. (The analysis does not follow the array
// once it decays to a pointer: its unlocked readers come through here by
// hand.)
static inline const unsigned char *netdev_broadcast_hint(const net_device *dev) __no_lock_analysis
{
	return dev->broadcast;
}
// The broadcast address a driver's setup gives a device not yet registered.
static inline unsigned char *netdev_broadcast_unpublished(net_device *dev) __no_lock_analysis { return dev->broadcast; }
static inline bool netif_oper_up(const net_device *dev)
{
	u8 state = netdev_operstate(dev);
	return state == IF_OPER_UP || state == IF_OPER_UNKNOWN;
}
static inline netdev_queue *netdev_get_tx_queue(const net_device *dev, unsigned int index) { return &dev->_tx[index]; }
#define alloc_netdev(sizeof_priv, name, setup) alloc_netdev_mq(sizeof_priv, name, setup, 1)
#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)

// The receive path (net/core/dev_rx.cc) and transmit path (net/core/dev_tx.cc).
#define NETDEV_TX_LOCKED 0x20
#define NETDEV_TX_MASK 0xf0
#define NET_XMIT_MASK 0x0f
#define NETIF_F_GRO 0x4000
#define NETIF_F_FCOE_CRC 0x1000000
#define NETIF_F_GSO_SHIFT 16
#define NETIF_F_GSO_MASK 0x00ff0000
#define NETIF_F_V4_CSUM (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)
#define NETIF_F_V6_CSUM (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)
#define NETIF_F_GEN_CSUM (NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)
#define NETIF_F_GSO_ROBUST 0x40000
#define NETIF_F_TSO_ECN 0x80000
#define NETIF_F_TSO6 0x100000
// A master offers these when any of its slaves does.
#define NETIF_F_ONE_FOR_ALL                                                                     \
	(NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_GSO_ROBUST |   \
	 NETIF_F_TSO_ECN | NETIF_F_TSO6)
// The transmit path drops the segmentation features of a device sent more
// segments than it takes, without RTNL: in one atomic step, so that a
// change made under RTNL meanwhile is not lost. A change that instead
// puts the bits back is undone by the next such frame.
static inline void netdev_features_drop_gso(net_device *dev) __no_lock_analysis
{
	__atomic_fetch_and(&dev->features, ~(unsigned long)NETIF_F_GSO_MASK, __ATOMIC_RELAXED);
}

enum netdev_queue_state_t { __QUEUE_STATE_XOFF, __QUEUE_STATE_FROZEN };
enum { NAPI_STATE_SCHED, NAPI_STATE_DISABLE, NAPI_STATE_NPSVC };
enum gro_result { GRO_MERGED, GRO_MERGED_FREE, GRO_HELD, GRO_NORMAL, GRO_DROP };
#define MAX_GRO_SKBS 8
#define IF_LINK_MODE_DEFAULT 0
#define IF_LINK_MODE_DORMANT 1
#define GRO_MAX_HEAD 160

struct napi_struct {
	list_head poll_list;
	unsigned long state;
	int weight;
	int (*poll)(napi_struct *napi, int budget);
	unsigned int gro_count;
	net_device *dev;
	list_head dev_list;
	sk_buff *gro_list;
	sk_buff *skb;
};

struct softnet_data {
	struct Qdisc *output_queue;
	sk_buff_head input_pkt_queue;
	list_head poll_list;
	sk_buff *completion_queue;
	napi_struct backlog;
};

struct netif_rx_stats {
	u32 total;
	u32 dropped;
	u32 time_squeeze;
	u32 cpu_collision;
};

__BEGIN_C
extern int netdev_max_backlog;
extern int netdev_budget;
extern int weight_p;
extern atomic_t netstamp_needed;
extern list_head ptype_base[16];
extern list_head ptype_all;
softnet_data *softnet_data_of(int cpu);
netif_rx_stats *netdev_rx_stat_of(int cpu);

int netif_rx_ni(sk_buff *skb);
void netif_napi_add(net_device *dev, napi_struct *napi, int (*poll)(napi_struct *, int), int weight);
void netif_napi_del(napi_struct *napi);
void __napi_schedule(napi_struct *n);
void napi_complete(napi_struct *n);
void __napi_complete(napi_struct *n);
int napi_gro_receive(napi_struct *napi, sk_buff *skb);
sk_buff *napi_get_frags(napi_struct *napi);
int napi_gro_frags(napi_struct *napi);
void napi_gro_flush(napi_struct *napi);
void napi_reuse_skb(napi_struct *napi, sk_buff *skb);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
void net_timestamp(sk_buff *skb);
void netdev_rx_csum_fault(net_device *dev);
void flush_backlog(net_device *dev);
void net_rx_action(struct softirq_action *h);

[[nodiscard]] int dev_hard_start_xmit(sk_buff *skb, net_device *dev, netdev_queue *txq);
netdev_queue *dev_pick_tx(net_device *dev, sk_buff *skb);
u16 skb_tx_hash(const net_device *dev, const sk_buff *skb);
sk_buff *skb_gso_segment(sk_buff *skb, int features);
[[nodiscard]] int skb_checksum_help(sk_buff *skb);
void netif_device_detach(net_device *dev);
void netif_device_attach(net_device *dev);
void __netif_schedule(struct Qdisc *q);
int dev_forward_skb(net_device *dev, sk_buff *skb);
void skb_set_dev(sk_buff *skb, net_device *dev);
void net_tx_action(struct softirq_action *h);
void dev_gso_skb_destructor(sk_buff *skb);
void netdev_features_change(net_device *dev) __requires(rtnl_mutex);
void netif_carrier_on(net_device *dev);
// The transmit watchdog and the device-wide transmit lock
// (net/sched/sch_watchdog.cc).
void netif_tx_lock(net_device *dev);
void netif_tx_unlock(net_device *dev);
void netif_tx_lock_bh(net_device *dev);
void netif_tx_unlock_bh(net_device *dev);
void __netdev_watchdog_up(net_device *dev);
void dev_watchdog_down(net_device *dev);
void dev_watchdog(unsigned long arg);
unsigned long dev_trans_start(net_device *dev);
char *netdev_drivername(const net_device *dev, char *buffer, int len);
unsigned long netdev_fix_features(unsigned long features, const char *name);
unsigned long netdev_increment_features(unsigned long all, unsigned long one, unsigned long mask);
void netif_carrier_off(net_device *dev);
void netif_notify_peers(net_device *dev);
void linkwatch_fire_event(net_device *dev);
void linkwatch_run_queue(void) __requires(rtnl_mutex);
void linkwatch_forget_dev(net_device *dev) __requires(rtnl_mutex);
[[nodiscard]] int netdev_register_kobject(net_device *dev);
[[nodiscard]] int netdev_class_create_file(const class_attribute *class_attr);
void netdev_class_remove_file(const class_attribute *class_attr);
void netdev_unregister_kobject(net_device *dev);
[[nodiscard]] int netdev_kobject_init(void);

[[nodiscard]] int dev_addr_init(net_device *dev);
void dev_addr_flush(net_device *dev);
[[nodiscard]] int dev_addr_add(net_device *dev, unsigned char *addr, unsigned char addr_type) __requires(rtnl_mutex);
[[nodiscard]] int dev_addr_del(net_device *dev, unsigned char *addr, unsigned char addr_type) __requires(rtnl_mutex);
[[nodiscard]] int dev_addr_add_multiple(net_device *to_dev, net_device *from_dev, unsigned char addr_type) __requires(rtnl_mutex);
[[nodiscard]] int dev_addr_del_multiple(net_device *to_dev, net_device *from_dev, unsigned char addr_type) __requires(rtnl_mutex);
[[nodiscard]] int dev_unicast_add(net_device *dev, void *addr) __requires(rtnl_mutex);
[[nodiscard]] int dev_unicast_delete(net_device *dev, void *addr) __requires(rtnl_mutex);
[[nodiscard]] int dev_unicast_sync(net_device *to, net_device *from) __requires(from->addr_list_lock);
void dev_unicast_unsync(net_device *to, net_device *from);
void dev_unicast_flush(net_device *dev);
[[nodiscard]] int dev_mc_add(net_device *dev, void *addr, int alen, int glbl);
[[nodiscard]] int dev_mc_delete(net_device *dev, void *addr, int alen, int glbl);
[[nodiscard]] int dev_mc_sync(net_device *to, net_device *from) __requires(from->addr_list_lock);
void dev_mc_unsync(net_device *to, net_device *from);
void dev_addr_discard(net_device *dev);
[[nodiscard]] int dev_set_promiscuity(net_device *dev, int inc) __requires(rtnl_mutex);
[[nodiscard]] int dev_set_allmulti(net_device *dev, int inc) __requires(rtnl_mutex);
void dev_set_rx_mode(net_device *dev);
void __dev_set_rx_mode(net_device *dev) __requires(dev->addr_list_lock);
void dev_change_rx_flags(net_device *dev, int flags) __requires(rtnl_mutex);
// Set by the bridge while it is loaded: consumes a frame received on one
// of its ports (none returned) or gives it back for local delivery.
extern sk_buff *(*br_handle_frame_hook)(struct bridge_port *p, sk_buff *skb);
// A frame with a hardware-stripped VLAN tag: true when it was moved to a
// VLAN device and must be received again (net/8021q/vlan_core.cc).
bool vlan_hwaccel_do_receive(sk_buff **skbp);
extern u32 skb_tx_hashrnd;
__END_C

static inline bool napi_schedule_prep(napi_struct *n)
{
	return !test_bit(NAPI_STATE_DISABLE, &n->state) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
static inline void napi_schedule(napi_struct *n)
{
	if (napi_schedule_prep(n))
		__napi_schedule(n);
}
static inline void napi_enable(napi_struct *n)
{
	__asm__ __volatile__("" ::: "memory");
	clear_bit(NAPI_STATE_SCHED, &n->state);
}
static inline bool netif_tx_queue_stopped(const netdev_queue *q) { return test_bit(__QUEUE_STATE_XOFF, &q->state); }
static inline bool netif_tx_queue_frozen(const netdev_queue *q) { return test_bit(__QUEUE_STATE_FROZEN, &q->state); }
static inline void netif_tx_stop_queue(netdev_queue *q) { set_bit(__QUEUE_STATE_XOFF, &q->state); }
static inline bool netif_queue_stopped(const net_device *dev) { return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)); }
