// /proc/net/dev_mcast of every namespace: each device's multicast list.
#include "vorix/netdevice.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/seq_file.h"

namespace {

void *dev_mc_seq_start(seq_file *seq, loff_t *pos) __acquires_shared(dev_base_lock)
{
	auto *net = ((seq_net_private *)seq->private_)->net;
	read_lock(&dev_base_lock);
	loff_t off = 0;
	net_device *dev;
	for_each_netdev(net, dev)
		if (off++ == *pos)
			return dev;
	return nullptr;
}

void *dev_mc_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	auto *net = ((seq_net_private *)seq->private_)->net;
	++*pos;
	net_device *dev = (net_device *)v;
	return dev->dev_list.next == &net->dev_base_head ? nullptr : list_entry(dev->dev_list.next, net_device, dev_list);
}

void dev_mc_seq_stop(seq_file *, void *) __releases_shared(dev_base_lock) { read_unlock(&dev_base_lock); }

int dev_mc_seq_show(seq_file *seq, void *v)
{
	net_device *dev = (net_device *)v;
	spin_lock_bh(&dev->addr_list_lock);
	for (const dev_addr_list *m = dev->mc_list; m; m = m->next) {
		seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, m->da_users, m->da_gusers);
		for (int i = 0; i < m->da_addrlen; i++)
			seq_printf(seq, "%02x", m->da_addr[i]);
		seq_putc(seq, '\n');
	}
	spin_unlock_bh(&dev->addr_list_lock);
	return 0;
}

constexpr seq_operations dev_mc_seq_ops = {
	.start = dev_mc_seq_start,
	.stop = dev_mc_seq_stop,
	.next = dev_mc_seq_next,
	.show = dev_mc_seq_show,
};

int dev_mc_seq_open(inode *inode, file *file) { return seq_open_net(inode, file, &dev_mc_seq_ops, sizeof(seq_net_private)); }

constexpr file_operations dev_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_mc_seq_open,
	.release = seq_release_net,
};

int dev_mc_net_init(struct net *net) { return proc_net_fops_create(net, "dev_mcast", 0, &dev_mc_seq_fops) ? 0 : -ENOMEM; }
void dev_mc_net_exit(struct net *net) { proc_net_remove(net, "dev_mcast"); }

pernet_operations dev_mc_net_ops = {
	.list = LIST_HEAD_INIT(dev_mc_net_ops.list),
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init dev_mcast_init() { return register_pernet_subsys(&dev_mc_net_ops); }

} // namespace

subsys_initcall(dev_mcast_init);
