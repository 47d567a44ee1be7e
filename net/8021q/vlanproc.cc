// /proc/net/vlan: "config", listing the namespace's VLAN devices, and one
// file per VLAN device with its counters and priority maps.
#include "vorix/if_vlan.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/stat.h"
#include "vorix/string.h"

namespace {

const char *const vlan_name_type_str[VLAN_NAME_TYPE_HIGHEST] = {
	"VLAN_NAME_TYPE_PLUS_VID",
	"VLAN_NAME_TYPE_RAW_PLUS_VID",
	"VLAN_NAME_TYPE_PLUS_VID_NO_PAD",
	"VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD",
};

inline vlan_net *vlan_pernet(struct net *net) { return (vlan_net *)net_generic_ptr(net, vlan_net_id); }

int vlan_config_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	u16 name_type = vlan_pernet(net)->name_type;
	seq_puts(seq, "VLAN Dev name\t | VLAN ID\n");
	seq_printf(seq, "Name-Type: %s\n", name_type < VLAN_NAME_TYPE_HIGHEST ? vlan_name_type_str[name_type] : "UNKNOWN");
	rcu_read_lock();
	read_lock(&dev_base_lock);
	net_device *dev;
	for_each_netdev(net, dev) {
		if (!is_vlan_dev(dev))
			continue;
		const vlan_device_state *vlan = vlan_dev_info(dev);
		seq_printf(seq, "%-15s| %d  | %s\n", dev->name, vlan->vlan_id, vlan->real_dev->name);
	}
	read_unlock(&dev_base_lock);
	rcu_read_unlock();
	return 0;
}

int vlan_config_open(inode *inode, file *file) { return single_open_net(inode, file, vlan_config_show); }

constexpr file_operations vlan_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vlan_config_open,
	.release = single_release_net,
};

int vlandev_seq_show(seq_file *seq, void *)
{
	auto *vlandev = (net_device *)seq->private_;
	if (!is_vlan_dev(vlandev))
		return 0;
	const vlan_device_state *vlan = vlan_dev_info(vlandev);
	const net_device_stats *stats = dev_get_stats(vlandev);
	static const char fmt[] = "%30s %12lu\n";
	seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", vlandev->name, vlan->vlan_id,
		   (int)(vlan->flags & VLAN_FLAG_REORDER_HDR), vlandev->priv_flags);
	seq_printf(seq, fmt, "total frames received", stats->rx_packets);
	seq_printf(seq, fmt, "total bytes received", stats->rx_bytes);
	seq_printf(seq, fmt, "Broadcast/Multicast Rcvd", stats->multicast);
	seq_puts(seq, "\n");
	seq_printf(seq, fmt, "total frames transmitted", stats->tx_packets);
	seq_printf(seq, fmt, "total bytes transmitted", stats->tx_bytes);
	seq_printf(seq, fmt, "total headroom inc", vlan->cnt_inc_headroom_on_tx);
	seq_printf(seq, fmt, "total encap on xmit", vlan->cnt_encap_on_xmit);
	seq_printf(seq, "Device: %s", vlan->real_dev->name);
	const u32 *in = vlan->ingress_priority_map;
	seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", in[0], in[1],
		   in[2], in[3], in[4], in[5], in[6], in[7]);
	seq_printf(seq, " EGRESS priority mappings: ");
	for (const vlan_priority_mapping *head : vlan->egress_priority_map)
		for (const vlan_priority_mapping *mp = head; mp; mp = mp->next)
			seq_printf(seq, "%u:%hu ", mp->priority, (unsigned short)((mp->vlan_qos >> VLAN_PRIO_SHIFT) & 7));
	seq_puts(seq, "\n");
	return 0;
}

int vlandev_seq_open(inode *inode, file *file) { return single_open(file, vlandev_seq_show, PDE(inode)->data); }

constexpr file_operations vlandev_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vlandev_seq_open,
	.release = single_release,
};

} // namespace

extern "C" {

void vlan_proc_cleanup(struct net *net)
{
	vlan_net *vn = vlan_pernet(net);
	if (vn->proc_vlan_conf)
		remove_proc_entry("config", vn->proc_vlan_dir);
	if (vn->proc_vlan_dir)
		proc_net_remove(net, "vlan");
	vn->proc_vlan_conf = nullptr;
	vn->proc_vlan_dir = nullptr;
}

int vlan_proc_init(struct net *net)
{
	vlan_net *vn = vlan_pernet(net);
	vn->proc_vlan_dir = proc_net_mkdir(net, "vlan", net->proc_net);
	if (vn->proc_vlan_dir) {
		vn->proc_vlan_conf = proc_create("config", S_IFREG | 0600, vn->proc_vlan_dir, &vlan_fops);
		if (vn->proc_vlan_conf)
			return 0;
	}
	printk(KERN_ERR "%s: can't create entry in proc filesystem!\n", "vlan_proc_init");
	vlan_proc_cleanup(net);
	return -ENOBUFS;
}

int vlan_proc_add_dev(net_device *vlandev)
{
	vlan_device_state *vlan = vlan_dev_info(vlandev);
	vlan_net *vn = vlan_pernet(dev_net(vlandev));
	vlan->dent = proc_create_data(vlandev->name, S_IFREG | 0600, vn->proc_vlan_dir, &vlandev_fops, vlandev);
	return vlan->dent ? 0 : -ENOBUFS;
}

int vlan_proc_rem_dev(net_device *vlandev)
{
	vlan_device_state *vlan = vlan_dev_info(vlandev);
	if (vlan->dent) {
		// The entry's name goes with the entry.
		char name[IFNAMSIZ];
		strlcpy(name, vlan->dent->name, sizeof(name));
		remove_proc_entry(name, vlan_pernet(dev_net(vlandev))->proc_vlan_dir);
		vlan->dent = nullptr;
	}
	return 0;
}

} // extern "C"
