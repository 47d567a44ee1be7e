// The "vlan" link kind: creating VLAN devices through routing netlink,
// changing their flags and priority maps, and showing them in link dumps.
#include "vorix/if_vlan.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/errno.h"
#include "vorix/netlink.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"

namespace {

const nla_rule vlan_policy[IFLA_VLAN_MAX + 1] = {
	[IFLA_VLAN_UNSPEC] = {},
	[IFLA_VLAN_ID] = {PT_U16, 0},
	[IFLA_VLAN_FLAGS] = {PT_UNSPEC, sizeof(ifla_vlan_flags)},
	[IFLA_VLAN_EGRESS_QOS] = {PT_NESTED, 0},
	[IFLA_VLAN_INGRESS_QOS] = {PT_NESTED, 0},
};

const nla_rule vlan_map_policy[IFLA_VLAN_QOS_MAX + 1] = {
	[IFLA_VLAN_QOS_UNSPEC] = {},
	[IFLA_VLAN_QOS_MAPPING] = {PT_UNSPEC, sizeof(ifla_vlan_qos_mapping)},
};

[[nodiscard]] int vlan_validate_qos_map(const nla_header *attr)
{
	if (!attr)
		return 0;
	return nla_validate((const nla_header *)nla_data(attr), nla_len(attr), IFLA_VLAN_QOS_MAX, vlan_map_policy);
}

inline bool is_valid_ether_addr(const unsigned char *a)
{
	return !(a[0] & 1) && (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}

int vlan_validate(nla_header *tb[], nla_header *data[])
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const unsigned char *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	if (!data)
		return -EINVAL;
	if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_VID_MASK)
		return -ERANGE;
	if (data[IFLA_VLAN_FLAGS]) {
		const auto *flags = (const ifla_vlan_flags *)nla_data(data[IFLA_VLAN_FLAGS]);
		if ((flags->flags & flags->mask) & ~(u32)(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING))
			return -EINVAL;
	}
	int err = vlan_validate_qos_map(data[IFLA_VLAN_INGRESS_QOS]);
	if (err < 0)
		return err;
	return vlan_validate_qos_map(data[IFLA_VLAN_EGRESS_QOS]);
}

int vlan_changelink(net_device *dev, nla_header *[], nla_header *data[])
{
	if (!data)
		return 0;
	if (data[IFLA_VLAN_FLAGS]) {
		const auto *flags = (const ifla_vlan_flags *)nla_data(data[IFLA_VLAN_FLAGS]);
		int err = vlan_dev_change_flags(dev, flags->flags, flags->mask);
		if (err < 0)
			return err;
	}
	nla_header *attr;
	int rem;
	if (data[IFLA_VLAN_INGRESS_QOS]) {
		nla_for_each_attr(attr, nla_data(data[IFLA_VLAN_INGRESS_QOS]), nla_len(data[IFLA_VLAN_INGRESS_QOS]), rem) {
			if (nla_len(attr) < (int)sizeof(ifla_vlan_qos_mapping))
				continue;
			const auto *m = (const ifla_vlan_qos_mapping *)nla_data(attr);
			vlan_dev_set_ingress_priority(dev, m->to, (u16)m->from);
		}
	}
	if (data[IFLA_VLAN_EGRESS_QOS]) {
		nla_for_each_attr(attr, nla_data(data[IFLA_VLAN_EGRESS_QOS]), nla_len(data[IFLA_VLAN_EGRESS_QOS]), rem) {
			if (nla_len(attr) < (int)sizeof(ifla_vlan_qos_mapping))
				continue;
			const auto *m = (const ifla_vlan_qos_mapping *)nla_data(attr);
			int err = vlan_dev_set_egress_priority(dev, m->from, (u16)m->to);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

int vlan_get_tx_queues(struct net *net, nla_header *tb[], unsigned int *num_tx_queues,
		       unsigned int *real_num_tx_queues)
{
	if (!tb[IFLA_LINK])
		return -EINVAL;
	net_device *real_dev = __dev_get_by_index(net, (int)nla_get_u32(tb[IFLA_LINK]));
	if (!real_dev)
		return -ENODEV;
	*num_tx_queues = real_dev->num_tx_queues;
	*real_num_tx_queues = real_dev->real_num_tx_queues;
	return 0;
}

int vlan_newlink(struct net *src_net, net_device *dev, nla_header *tb[], nla_header *data[])
{
	// Reached through the link operations from rtnl_newlink, under RTNL.
	ASSERT_RTNL();
	vlan_device_state *vlan = vlan_dev_info(dev);
	if (!data || !data[IFLA_VLAN_ID])
		return -EINVAL;
	if (!tb[IFLA_LINK])
		return -EINVAL;
	net_device *real_dev = __dev_get_by_index(src_net, (int)nla_get_u32(tb[IFLA_LINK]));
	if (!real_dev)
		return -ENODEV;
	vlan->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
	vlan->real_dev = real_dev;
	vlan->flags = VLAN_FLAG_REORDER_HDR;
	int err = vlan_check_real_dev(real_dev, vlan->vlan_id);
	if (err < 0)
		return err;
	if (!tb[IFLA_MTU])
		dev->mtu = real_dev->mtu;
	else if (dev->mtu > real_dev->mtu)
		return -EINVAL;
	err = vlan_changelink(dev, tb, data);
	if (err >= 0)
		err = register_vlan_dev(dev);
	// The caller frees the device but knows nothing of its mappings.
	if (err < 0)
		vlan_dev_free_egress_map(dev);
	return err;
}

size_t vlan_qos_map_size(unsigned int n)
{
	if (n == 0)
		return 0;
	// IFLA_VLAN_{EGRESS,INGRESS}_QOS + n * IFLA_VLAN_QOS_MAPPING
	return (size_t)nla_total_size(sizeof(nla_header)) + (size_t)nla_total_size(sizeof(ifla_vlan_qos_mapping)) * n;
}

size_t vlan_get_size(const net_device *dev)
{
	const vlan_device_state *vlan = vlan_dev_info(dev);
	return (size_t)nla_total_size(2) + (size_t)nla_total_size(sizeof(ifla_vlan_flags)) +
	       vlan_qos_map_size(vlan->nr_ingress_mappings) + vlan_qos_map_size(vlan->nr_egress_mappings);
}

int vlan_fill_info(sk_buff *skb, const net_device *dev)
{
	const vlan_device_state *vlan = vlan_dev_info(dev);
	if (nla_put_u16(skb, IFLA_VLAN_ID, vlan->vlan_id))
		return -EMSGSIZE;
	if (vlan->flags) {
		ifla_vlan_flags f = {vlan->flags, 0xffffffff};
		if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof(f), &f))
			return -EMSGSIZE;
	}
	if (vlan->nr_ingress_mappings) {
		nla_header *nest = nla_nest_start(skb, IFLA_VLAN_INGRESS_QOS);
		if (!nest)
			return -EMSGSIZE;
		for (u32 i = 0; i < 8; i++) {
			if (!vlan->ingress_priority_map[i])
				continue;
			ifla_vlan_qos_mapping m = {i, vlan->ingress_priority_map[i]};
			if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, nest);
	}
	if (vlan->nr_egress_mappings) {
		nla_header *nest = nla_nest_start(skb, IFLA_VLAN_EGRESS_QOS);
		if (!nest)
			return -EMSGSIZE;
		for (const vlan_priority_mapping *head : vlan->egress_priority_map) {
			for (const vlan_priority_mapping *pm = head; pm; pm = pm->next) {
				if (!pm->vlan_qos)
					continue;
				ifla_vlan_qos_mapping m = {pm->priority, (pm->vlan_qos >> VLAN_PRIO_SHIFT) & 7};
				if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m))
					return -EMSGSIZE;
			}
		}
		nla_nest_end(skb, nest);
	}
	return 0;
}

} // namespace

rtnl_link_ops vlan_link_ops = {
	.list = {},
	.kind = "vlan",
	.priv_size = sizeof(vlan_device_state),
	.setup = vlan_setup,
	.maxtype = IFLA_VLAN_MAX,
	.policy = vlan_policy,
	.validate = vlan_validate,
	.newlink = vlan_newlink,
	.changelink = vlan_changelink,
	.dellink = unregister_vlan_dev,
	.get_size = vlan_get_size,
	.fill_info = vlan_fill_info,
	.get_xstats_size = nullptr,
	.fill_xstats = nullptr,
	.get_tx_queues = vlan_get_tx_queues,
};

extern "C" {

int vlan_netlink_init(void) { return rtnl_link_register(&vlan_link_ops); }

void vlan_netlink_fini(void) { rtnl_link_unregister(&vlan_link_ops); }

} // extern "C"
