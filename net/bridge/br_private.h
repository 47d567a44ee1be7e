#pragma once
// The bridge's records and the routines its files share: devices and
// ports, the forwarding table, the frame path and the spanning tree.
#include "vorix/compiler.h"
#include "vorix/if_bridge.h"
#include "vorix/kobject.h"
#include "vorix/list.h"
#include "vorix/netdevice.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"
#include "vorix/timer.h"
#include "vorix/types.h"

#define BR_HASH_BITS 8
#define BR_HASH_SIZE (1 << BR_HASH_BITS)
#define BR_HOLD_TIME (1 * HZ)
#define BR_PORT_BITS 10
#define BR_MAX_PORTS (1 << BR_PORT_BITS)
#define BR_VERSION "2.3"
#define BR_USER_TICK_RATE 100

// bridge.flags
#define BR_SET_MAC_ADDR 0x1
// bridge_port.flags
#define BR_HAIRPIN_MODE 0x1

enum { BR_NO_STP = 0, BR_KERNEL_STP = 1, BR_USER_STP = 2 };

struct br_id {
	u8 prio[2];
	u8 addr[6];
};
static_assert(sizeof(br_id) == 8);

struct bridge_port;

struct bridge {
	spinlock_t lock;	       // spanning-tree state, ports' contents, writers of ports
	list_head ports;	       // readers under RCU
	net_device *dev;
	spinlock_t hash_lock;	       // writers of hash
	hlist_head hash[BR_HASH_SIZE]; // readers under RCU
	unsigned long feature_limit;   // RTNL
	unsigned long flags __guarded_by(lock);
	br_id designated_root __guarded_by(lock);
	br_id bridge_id __guarded_by(lock);
	u32 root_path_cost __guarded_by(lock);
	unsigned long max_age __guarded_by(lock);
	unsigned long hello_time __guarded_by(lock);
	unsigned long forward_delay __guarded_by(lock);
	unsigned long cfg_max_age __guarded_by(lock);
	unsigned long ageing_time __guarded_by(lock);
	unsigned long cfg_hello_time __guarded_by(lock);
	unsigned long cfg_forward_delay __guarded_by(lock);
	u8 group_addr[6] __guarded_by(lock);
	u16 root_port __guarded_by(lock);
	int stp_mode; // RTNL
	u8 topology_change __guarded_by(lock);
	u8 topology_change_detected __guarded_by(lock);
	timer_list hello_timer;
	timer_list tcn_timer;
	timer_list topology_change_timer;
	timer_list gc_timer;
	kobject *port_kobj;
};

// The spanning tree decides for all of a bridge's ports at once, so a
// port's tree fields share the bridge's lock.
struct bridge_port {
	bridge *br;
	net_device *dev;
	list_head list;
	u8 priority __guarded_by(br->lock);
	u8 state __guarded_by(br->lock);
	u16 port_no;
	u8 change_ack __guarded_by(br->lock);
	u8 config_pending __guarded_by(br->lock);
	u16 port_id __guarded_by(br->lock);
	u16 designated_port __guarded_by(br->lock);
	br_id designated_root __guarded_by(br->lock);
	br_id designated_bridge __guarded_by(br->lock);
	u32 path_cost __guarded_by(br->lock);
	u32 designated_cost __guarded_by(br->lock);
	unsigned long message_age_base __guarded_by(br->lock);
	timer_list forward_delay_timer;
	timer_list hold_timer;
	timer_list message_age_timer;
	kobject kobj;
	rcu_head rcu;
	unsigned long flags __guarded_by(br->lock);
	// The name of the port's link in the bridge's brif directory, which
	// the interface's own name leaves behind when it is renamed (RTNL).
	char sysfs_name[IFNAMSIZ];
};

struct fdb_entry {
	hlist_node hlist;
	bridge_port *dst;
	rcu_head rcu;
	unsigned long last_used;
	u8 addr[6];
	u8 local_entry;
	u8 static_entry;
};

// A configuration BPDU in jiffies.
struct br_config_bpdu {
	unsigned topology_change : 1;
	unsigned topology_change_ack : 1;
	br_id root;
	u32 root_path_cost;
	br_id bridge_id;
	u16 port_id;
	int message_age;
	int max_age;
	int hello_time;
	int forward_delay;
};

static inline bridge *br_of(const net_device *dev) { return (bridge *)netdev_priv(dev); }
// Times cross the user boundary in clock ticks of 100 per second.
static inline unsigned long br_jiffies_to_ticks(unsigned long j) { return j / (HZ / BR_USER_TICK_RATE); }
static inline unsigned long br_ticks_to_jiffies(unsigned long t) { return t * (HZ / BR_USER_TICK_RATE); }
static inline bool br_is_root_bridge(const bridge *br) __requires(&br->lock)
{
	return !__builtin_memcmp(&br->bridge_id, &br->designated_root, 8);
}
static inline bool is_group_ether(const u8 *a) { return a[0] & 1; }
static inline bool is_zero_ether(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_valid_ether(const u8 *a) { return !is_group_ether(a) && !is_zero_ether(a); }
// How long a learned address lasts, read without the bridge lock by the
// frame path and the table's ageing: a rule a change behind only ages an
// entry by the old one until the next look.
static inline unsigned long hold_time(const bridge *br) __no_lock_analysis
{
	return READ_ONCE(br->topology_change) ? READ_ONCE(br->forward_delay) : READ_ONCE(br->ageing_time);
}
// The forward delay, for the ageing timer's next run without the lock:
// a stale value only moves that run.
static inline unsigned long br_forward_delay_hint(const bridge *br) __no_lock_analysis
{
	return READ_ONCE(br->forward_delay);
}
// A port's state read without the bridge lock, by the frame path and the
// link reports: a frame judged by the state of a moment before a change
// is one the port passed or dropped just before it, and a report is of
// one moment either way.
static inline u8 br_port_state_hint(const bridge_port *p) __no_lock_analysis { return READ_ONCE(p->state); }
// The hairpin switch for the frame path: a change made from sysfs holds
// from the next frame either way.
static inline bool br_port_hairpin(const bridge_port *p) __no_lock_analysis
{
	return READ_ONCE(p->flags) & BR_HAIRPIN_MODE;
}
// Tell the analysis that br is p->br, so the caller holds the one lock
// under both names: a port found on br's list or made for it is br's.
// Generate no code.
static inline void br_port_lock_held(const bridge *br, const bridge_port *p) __requires(&br->lock)
	__asserts_held(&p->br->lock)
{
	(void)br;
	(void)p;
}
static inline void br_lock_held_via(const bridge_port *p, const bridge *br) __requires(&p->br->lock)
	__asserts_held(&br->lock)
{
	(void)p;
	(void)br;
}
static inline bool has_expired(const bridge *br, const fdb_entry *f)
{
	return !f->static_entry && time_after_eq(jiffies, f->last_used + hold_time(br));
}

__BEGIN_C
extern const u8 br_group_address[6];
extern const char *const br_port_state_names[5];
extern int (*br_should_route_hook)(sk_buff *skb);

// br_device.cc
void br_dev_setup(net_device *dev);
int br_dev_xmit(sk_buff *skb, net_device *dev);
// br_if.cc
[[nodiscard]] int br_add_bridge(struct net *net, const char *name);
[[nodiscard]] int br_del_bridge(struct net *net, const char *name);
[[nodiscard]] int br_add_if(bridge *br, net_device *dev);
[[nodiscard]] int br_del_if(bridge *br, net_device *dev);
int br_min_mtu(const bridge *br);
void br_features_recompute(bridge *br) __requires(rtnl_mutex);
void br_port_carrier_check(bridge_port *p);
void br_net_exit(struct net *net);
// br_fdb.cc
[[nodiscard]] int br_fdb_init(void);
void br_fdb_fini(void);
void br_fdb_set_salt(u32 salt);
u32 br_mac_hash(const u8 *mac);
fdb_entry *__br_fdb_get(bridge *br, const u8 *addr);
void br_fdb_update(bridge *br, bridge_port *source, const u8 *addr);
[[nodiscard]] int br_fdb_insert(bridge *br, bridge_port *source, const u8 *addr);
void br_fdb_changeaddr(bridge_port *p, const u8 *newaddr);
void br_fdb_delete_by_port(bridge *br, const bridge_port *p, int do_all);
void br_fdb_flush(bridge *br);
void br_fdb_cleanup(unsigned long data);
int br_fdb_fillbuf(bridge *br, void *buf, unsigned long maxnum, unsigned long skip);
// br_input.cc, br_forward.cc
sk_buff *br_handle_frame(bridge_port *p, sk_buff *skb);
int br_handle_frame_finish(sk_buff *skb);
void br_deliver(const bridge_port *to, sk_buff *skb);
void br_forward(const bridge_port *to, sk_buff *skb);
void br_flood_deliver(bridge *br, sk_buff *skb);
void br_flood_forward(bridge *br, sk_buff *skb);
int br_dev_queue_push_xmit(sk_buff *skb);
int br_forward_finish(sk_buff *skb);
// br_stp*.cc
void br_log_state(const bridge_port *p) __requires(&p->br->lock);
bridge_port *br_get_port(bridge *br, u16 port_no);
void br_init_port(bridge_port *p) __requires(&p->br->lock);
void br_become_designated_port(bridge_port *p) __requires(&p->br->lock);
void br_become_root_bridge(bridge *br) __requires(&br->lock);
void br_configuration_update(bridge *br) __requires(&br->lock);
void br_port_state_selection(bridge *br) __requires(&br->lock);
void br_received_config_bpdu(bridge_port *p, const br_config_bpdu *bpdu) __requires(&p->br->lock);
void br_received_tcn_bpdu(bridge_port *p) __requires(&p->br->lock);
void br_transmit_config(bridge_port *p) __requires(&p->br->lock);
void br_transmit_tcn(bridge *br) __requires(&br->lock);
void br_topology_change_detection(bridge *br) __requires(&br->lock);
void br_config_bpdu_generation(bridge *br) __requires(&br->lock);
bool br_is_designated_for_some_port(const bridge *br) __requires(&br->lock);
void br_stp_enable_bridge(bridge *br);
void br_stp_disable_bridge(bridge *br);
void br_stp_enable_port(bridge_port *p) __requires(&p->br->lock);
void br_stp_disable_port(bridge_port *p) __requires(&p->br->lock);
void br_stp_set_enabled(bridge *br, unsigned long val);
bool br_stp_recalculate_bridge_id(bridge *br) __requires(rtnl_mutex, &br->lock);
void br_stp_change_bridge_id(bridge *br, const u8 *addr) __requires(rtnl_mutex, &br->lock);
void br_stp_set_bridge_priority(bridge *br, u16 newprio) __requires(&br->lock);
void br_stp_set_port_priority(bridge_port *p, u8 newprio) __requires(&p->br->lock);
void br_stp_set_path_cost(bridge_port *p, u32 path_cost) __requires(&p->br->lock);
void br_stp_timer_init(bridge *br);
void br_stp_port_timer_init(bridge_port *p);
unsigned long br_timer_value(const timer_list *timer);
void br_send_config_bpdu(bridge_port *p, const br_config_bpdu *bpdu) __requires(&p->br->lock);
void br_send_tcn_bpdu(bridge_port *p) __requires(&p->br->lock);
void br_stp_rcv(const struct stp_proto *proto, sk_buff *skb, net_device *dev);
// The wire decode of a BPDU (the data after the LLC header): 1 config,
// 2 TCN, 0 nothing usable.
int br_bpdu_decode(const u8 *buf, unsigned len, br_config_bpdu *bpdu);
unsigned br_bpdu_encode_config(const br_config_bpdu *bpdu, u8 *buf);
// br_ioctl.cc
int br_dev_ioctl(net_device *dev, void *ifr, int cmd);
int br_ioctl_deviceless_stub(struct net *net, unsigned int cmd, void *uarg);
// br_sysfs_*.cc
[[nodiscard]] int br_sysfs_addbr(net_device *dev);
void br_sysfs_delbr(net_device *dev);
[[nodiscard]] int br_sysfs_addif(bridge_port *p);
[[nodiscard]] int br_sysfs_renameif(bridge_port *p);
extern kobj_type brport_ktype;
// br_netlink.cc
[[nodiscard]] int br_netlink_init(void);
void br_netlink_fini(void);
void br_ifinfo_notify(int event, bridge_port *port);
__END_C
