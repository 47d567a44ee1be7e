#pragma once
// 802.1Q VLAN devices: the tagged header, the group of VLAN devices of
// one real device, the private state of a VLAN device and the entry
// points the network core, drivers and the configuration paths use
// (net/8021q/).
#include "vorix/compiler.h"
#include "vorix/etherdevice.h"
#include "vorix/if_vlan_abi.h"
#include "vorix/list.h"
#include "vorix/netdevice.h"
#include "vorix/percpu.h"
#include "vorix/rcupdate.h"
#include "vorix/types.h"

struct proc_dir_entry;
struct napi_struct;
struct rtnl_link_ops;

// The buffer's tag field: the tag control information of a frame whose
// tag the hardware removed or will insert, with this bit; 0 when none.
#define VLAN_TAG_PRESENT 0x1000
#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN (VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS)
#define VLAN_GRP_HASH_SHIFT 5
#define VLAN_GRP_HASH_SIZE (1 << VLAN_GRP_HASH_SHIFT)
#define VLAN_GRP_HASH_MASK (VLAN_GRP_HASH_SIZE - 1)

struct vlan_hdr {
	u16 h_vlan_TCI;
	u16 h_vlan_encapsulated_proto;
} __attribute__((packed));
static_assert(sizeof(vlan_hdr) == VLAN_HLEN);

struct vlan_ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	u16 h_vlan_proto;
	u16 h_vlan_TCI;
	u16 h_vlan_encapsulated_proto;
} __attribute__((packed));
static_assert(sizeof(vlan_ethhdr) == VLAN_ETH_HLEN);
static_assert(__builtin_offsetof(vlan_ethhdr, h_vlan_TCI) == 14);

struct vlan_dev_group {
	net_device *real_dev;
	unsigned int nr_vlans;
	int killall; // set while the real device is unregistered
	hlist_node hlist; // in vlan_group_hash, under RTNL; read under RCU
	net_device **vlan_devices_arrays[VLAN_GROUP_ARRAY_SPLIT_PARTS];
	rcu_head rcu;
};

struct vlan_priority_mapping {
	u32 priority;
	u32 vlan_qos; // already shifted into bits 15 to 13
	vlan_priority_mapping *next;
};

struct vlan_rx_stats {
	unsigned long rx_packets;
	unsigned long rx_bytes;
	unsigned long multicast;
	unsigned long rx_errors;
};

struct vlan_device_state {
	unsigned int nr_ingress_mappings;
	u32 ingress_priority_map[8];
	unsigned int nr_egress_mappings;
	vlan_priority_mapping *egress_priority_map[16];
	u16 vlan_id;
	u16 flags;
	net_device *real_dev;
	unsigned char real_dev_addr[ETH_ALEN];
	proc_dir_entry *dent;
	unsigned long cnt_inc_headroom_on_tx;
	unsigned long cnt_encap_on_xmit;
	vlan_rx_stats *rx_stats; // per processor
};

static inline vlan_device_state *vlan_dev_info(const net_device *dev)
{
	return (vlan_device_state *)netdev_priv(dev);
}

static inline bool is_vlan_dev(const net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

static inline net_device *vlan_group_get_device(const vlan_dev_group *vg, u16 vlan_id)
{
	net_device **array = rcu_dereference(
		const_cast<vlan_dev_group *>(vg)->vlan_devices_arrays[vlan_id / VLAN_GROUP_ARRAY_PART_LEN]);
	return array ? rcu_dereference(array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN]) : nullptr;
}

static inline void vlan_group_set_device(vlan_dev_group *vg, u16 vlan_id, net_device *dev)
{
	net_device **array = vg->vlan_devices_arrays[vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
	if (array)
		rcu_assign_pointer(array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN], dev);
}

// The tag bits the egress map gives a buffer's priority, 0 when none.
static inline u16 vlan_dev_get_egress_qos_mask(const net_device *dev, const sk_buff *skb)
{
	for (const vlan_priority_mapping *mp = vlan_dev_info(dev)->egress_priority_map[skb->priority & 15]; mp;
	     mp = mp->next)
		if (mp->priority == skb->priority)
			return (u16)mp->vlan_qos;
	return 0;
}

static inline u32 vlan_get_ingress_priority(const net_device *dev, u16 vlan_tci)
{
	return vlan_dev_info(dev)->ingress_priority_map[(vlan_tci >> VLAN_PRIO_SHIFT) & 7];
}

__BEGIN_C
extern hlist_head vlan_group_hash[VLAN_GRP_HASH_SIZE];
extern const char vlan_fullname[];
extern const char vlan_version[];
extern rtnl_link_ops vlan_link_ops;
extern int vlan_net_id;

unsigned int vlan_grp_hashfn(unsigned int idx);
vlan_dev_group *__vlan_find_group(net_device *real_dev);
net_device *__find_vlan_dev(net_device *real_dev, u16 vlan_id);
net_device *vlan_dev_real_dev(const net_device *dev);
u16 vlan_dev_vlan_id(const net_device *dev);
int __vlan_hwaccel_rx(sk_buff *skb, vlan_dev_group *grp, u16 vlan_tci, int polling);
int vlan_gro_receive(napi_struct *napi, vlan_dev_group *grp, unsigned int vlan_tci, sk_buff *skb);
int vlan_gro_frags(napi_struct *napi, vlan_dev_group *grp, unsigned int vlan_tci);

// Frames (net/8021q/vlan_frame.cc).
int vlan_skb_recv(sk_buff *skb, net_device *dev, packet_type *ptype, net_device *orig_dev);
int vlan_dev_hard_start_xmit(sk_buff *skb, net_device *dev);
int vlan_dev_hwaccel_hard_start_xmit(sk_buff *skb, net_device *dev);
int vlan_dev_hard_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr,
			 const void *saddr, unsigned int len);
int vlan_dev_rebuild_header(sk_buff *skb);
extern const header_ops vlan_header_ops;

// The device (net/8021q/vlan_dev.cc).
void vlan_setup(net_device *dev);
[[nodiscard]] int vlan_dev_change_flags(const net_device *dev, u32 flags, u32 mask);
void vlan_dev_set_ingress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_set_egress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio);
void vlan_dev_get_realdev_name(const net_device *dev, char *result);
void vlan_dev_free_egress_map(const net_device *dev);

// Groups and events (net/8021q/vlan.cc).
[[nodiscard]] int vlan_check_real_dev(net_device *real_dev, u16 vlan_id);
[[nodiscard]] int register_vlan_dev(net_device *dev);
void unregister_vlan_dev(net_device *dev, list_head *head);

// Link kind and /proc/net/vlan (vlan_netlink.cc, vlanproc.cc).
[[nodiscard]] int vlan_netlink_init(void);
void vlan_netlink_fini(void);
[[nodiscard]] int vlan_proc_init(struct net *net);
void vlan_proc_cleanup(struct net *net);
[[nodiscard]] int vlan_proc_add_dev(net_device *vlandev);
int vlan_proc_rem_dev(net_device *vlandev);
__END_C

// Per namespace.
struct vlan_net {
	proc_dir_entry *proc_vlan_dir;
	proc_dir_entry *proc_vlan_conf;
	u16 name_type;
};
