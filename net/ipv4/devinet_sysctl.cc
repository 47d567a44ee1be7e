// The per-device IPv4 settings under /proc/sys/net/ipv4/conf: "all",
// "default" and one directory per device, with "default" reaching the
// devices that never had a value of their own written.
#include "net/arp.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/inetdevice.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

#define NET_IPV4_CONF_ALL (-2)
#define NET_IPV4_CONF_DEFAULT (-3)

static void devinet_copy_dflt_conf(struct net *net, int i)
{
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(net, dev)
	{
		rcu_read_lock();
		in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && !test_bit(i, in_dev->cnf.state))
			in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
		rcu_read_unlock();
	}
	read_unlock(&dev_base_lock);
}

static void devinet_conf_mark(sysctl_table *table)
{
	auto *cnf = (ipv4_devconf *)table->extra1;
	struct net *net = (struct net *)table->extra2;
	int i = (int)((int *)table->data - cnf->data);
	set_bit(i, cnf->state);
	if (cnf == net->ipv4.devconf_dflt)
		devinet_copy_dflt_conf(net, i);
}

static int devinet_conf_proc(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old = *(int *)table->data;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	(void)old;
	if (write && ret == 0)
		devinet_conf_mark(table);
	return ret;
}

static int devinet_conf_sysctl(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	int *valp = (int *)table->data;
	int val;
	if (!newval || !newlen)
		return 0;
	if (newlen != sizeof(int))
		return -EINVAL;
	if (copy_from_user(&val, newval, sizeof(val)))
		return -EFAULT;
	if (val == *valp)
		return 0;
	if (oldval && oldlenp) {
		size_t len;
		if (copy_from_user(&len, oldlenp, sizeof(len)))
			return -EFAULT;
		if (len) {
			if (len > (size_t)table->maxlen)
				len = (size_t)table->maxlen;
			if (copy_to_user(oldval, valp, len))
				return -EFAULT;
			if (copy_to_user(oldlenp, &len, sizeof(len)))
				return -EFAULT;
		}
	}
	*valp = val;
	devinet_conf_mark(table);
	return 1;
}

static void inet_forward_change(struct net *net) __requires(rtnl_mutex)
{
	int on = IPV4_DEVCONF_ALL(net, FORWARDING);
	IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
	IPV4_DEVCONF((*net->ipv4.devconf_dflt), FORWARDING) = on;
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(net, dev)
	{
		if (on)
			dev_disable_lro(dev);
		rcu_read_lock();
		in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev) {
			IN_DEV_CONF_GET(in_dev, FORWARDING) = on;
			set_bit(IPV4_DEVCONF_FORWARDING - 1, in_dev->cnf.state);
		}
		rcu_read_unlock();
	}
	read_unlock(&dev_base_lock);
}

static int devinet_sysctl_forward(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)table->data;
	int val = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (write && *valp != val) {
		struct net *net = (struct net *)table->extra2;
		if (valp != &IPV4_DEVCONF((*net->ipv4.devconf_dflt), FORWARDING)) {
			if (!rtnl_trylock()) {
				// Restore and let the call be made again.
				*valp = val;
				*ppos = pos;
				return -ERESTARTSYS;
			}
			if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
				inet_forward_change(net);
			} else if (*valp) {
				auto *cnf = (ipv4_devconf *)table->extra1;
				in_device *idev = container_of(cnf, in_device, cnf);
				dev_disable_lro(idev->dev);
			}
			rtnl_unlock();
			rt_cache_flush(net, 0);
		}
	}
	return ret;
}

int ipv4_doint_and_flush(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)table->data;
	int val = *valp;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (write && *valp != val)
		rt_cache_flush((struct net *)table->extra2, 0);
	return ret;
}

// The sysctl system call's twin of ipv4_doint_and_flush: routes cached
// under the old value must not outlive it.
int ipv4_doint_and_flush_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	int ret = devinet_conf_sysctl(table, oldval, oldlenp, newval, newlen);
	if (ret == 1)
		rt_cache_flush((struct net *)table->extra2, 0);
	return ret;
}

#define DEVINET_SYSCTL(attr, name, mval, proc, strategy) \
	{IPV4_DEVCONF_##attr, name, &ipv4_devconf_all.data[IPV4_DEVCONF_##attr - 1], sizeof(int), mval, nullptr, \
	 nullptr, proc, strategy, &ipv4_devconf_all, nullptr}
#define DEVINET_ENTRY(attr, name, mval, proc) DEVINET_SYSCTL(attr, name, mval, proc, devinet_conf_sysctl)
#define DEVINET_RW(attr, name) DEVINET_ENTRY(attr, name, 0644, devinet_conf_proc)
#define DEVINET_FLUSH(attr, name) \
	DEVINET_SYSCTL(attr, name, 0644, ipv4_doint_and_flush, ipv4_doint_and_flush_strategy)

static constexpr int DEVINET_ENTRIES = 23;
static const sysctl_table devinet_sysctl_template[DEVINET_ENTRIES + 1] = {
	DEVINET_ENTRY(FORWARDING, "forwarding", 0644, devinet_sysctl_forward),
	DEVINET_ENTRY(MC_FORWARDING, "mc_forwarding", 0444, proc_dointvec),
	DEVINET_RW(ACCEPT_REDIRECTS, "accept_redirects"),
	DEVINET_RW(SECURE_REDIRECTS, "secure_redirects"),
	DEVINET_RW(SHARED_MEDIA, "shared_media"),
	DEVINET_RW(RP_FILTER, "rp_filter"),
	DEVINET_RW(SEND_REDIRECTS, "send_redirects"),
	DEVINET_RW(ACCEPT_SOURCE_ROUTE, "accept_source_route"),
	DEVINET_RW(SRC_VMARK, "src_valid_mark"),
	DEVINET_RW(PROXY_ARP, "proxy_arp"),
	DEVINET_RW(MEDIUM_ID, "medium_id"),
	DEVINET_RW(BOOTP_RELAY, "bootp_relay"),
	DEVINET_RW(LOG_MARTIANS, "log_martians"),
	DEVINET_RW(TAG, "tag"),
	DEVINET_RW(ARPFILTER, "arp_filter"),
	DEVINET_RW(ARP_ANNOUNCE, "arp_announce"),
	DEVINET_RW(ARP_IGNORE, "arp_ignore"),
	DEVINET_RW(ARP_ACCEPT, "arp_accept"),
	DEVINET_RW(ARP_NOTIFY, "arp_notify"),
	DEVINET_FLUSH(NOXFRM, "disable_xfrm"),
	DEVINET_FLUSH(NOPOLICY, "disable_policy"),
	DEVINET_FLUSH(FORCE_IGMP_VERSION, "force_igmp_version"),
	DEVINET_FLUSH(PROMOTE_SECONDARIES, "promote_secondaries"),
	{},
};

struct devinet_sysctl_table {
	sysctl_table_header *sysctl_header;
	sysctl_table devinet_vars[DEVINET_ENTRIES + 1];
	char *dev_name;
};

static int __devinet_sysctl_register(struct net *net, const char *dev_name, int ctl_name, ipv4_devconf *p)
{
	auto *t = (devinet_sysctl_table *)kmalloc(sizeof(devinet_sysctl_table), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	memcpy(t->devinet_vars, devinet_sysctl_template, sizeof(t->devinet_vars));
	for (int i = 0; i < DEVINET_ENTRIES; i++) {
		t->devinet_vars[i].data = (char *)t->devinet_vars[i].data - (char *)&ipv4_devconf_all + (char *)p;
		t->devinet_vars[i].extra1 = p;
		t->devinet_vars[i].extra2 = net;
	}
	size_t len = strlen(dev_name) + 1;
	t->dev_name = (char *)kmalloc(len, GFP_KERNEL);
	if (!t->dev_name)
		goto free;
	memcpy(t->dev_name, dev_name, len);
	{
		const sysctl_path ctl_path[] = {
			{"net", 3}, {"ipv4", 5}, {"conf", 16}, {t->dev_name, ctl_name}, {},
		};
		t->sysctl_header = register_net_sysctl_table(net, ctl_path, t->devinet_vars);
	}
	if (!t->sysctl_header)
		goto free_name;
	p->sysctl = (sysctl_table_header *)t;
	return 0;
free_name:
	kfree(t->dev_name);
free:
	kfree(t);
	return -ENOBUFS;
}

static void __devinet_sysctl_unregister(ipv4_devconf *cnf)
{
	auto *t = (devinet_sysctl_table *)cnf->sysctl;
	if (!t)
		return;
	cnf->sysctl = nullptr;
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t->dev_name);
	kfree(t);
}

int devinet_sysctl_register(in_device *idev)
{
	if (idev->arp_parms)
		(void)neigh_sysctl_register(idev->dev, idev->arp_parms, 5, 17, "ipv4", nullptr, nullptr);
	return __devinet_sysctl_register(dev_net(idev->dev), idev->dev->name, idev->dev->ifindex, &idev->cnf);
}

void devinet_sysctl_unregister(in_device *idev)
{
	__devinet_sysctl_unregister(&idev->cnf);
	if (idev->arp_parms)
		neigh_sysctl_unregister(idev->arp_parms);
}

static const sysctl_table ctl_forward_entry[] = {
	{8, "ip_forward", &ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1], sizeof(int), 0644, nullptr, nullptr,
	 devinet_sysctl_forward, devinet_conf_sysctl, &ipv4_devconf_all, nullptr},
	{},
};

int devinet_net_init(struct net *net)
{
	int err = -ENOMEM;
	ipv4_devconf *all = &ipv4_devconf_all, *dflt = &ipv4_devconf_dflt;
	auto *tbl = (sysctl_table *)kmalloc(sizeof(ctl_forward_entry), GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	memcpy(tbl, ctl_forward_entry, sizeof(ctl_forward_entry));
	if (net != &init_net) {
		all = (ipv4_devconf *)kmalloc(sizeof(*all), GFP_KERNEL);
		dflt = (ipv4_devconf *)kmalloc(sizeof(*dflt), GFP_KERNEL);
		if (!all || !dflt)
			goto err_alloc;
		memcpy(all, &ipv4_devconf_all, sizeof(*all));
		memcpy(dflt, &ipv4_devconf_dflt, sizeof(*dflt));
		all->sysctl = dflt->sysctl = nullptr;
	}
	tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
	tbl[0].extra1 = all;
	tbl[0].extra2 = net;
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	err = __devinet_sysctl_register(net, "all", NET_IPV4_CONF_ALL, all);
	if (err < 0)
		goto err_reg_all;
	err = __devinet_sysctl_register(net, "default", NET_IPV4_CONF_DEFAULT, dflt);
	if (err < 0)
		goto err_reg_dflt;
	{
		const sysctl_path net_ipv4_path[] = {{"net", 3}, {"ipv4", 5}, {}};
		net->ipv4.forw_hdr = register_net_sysctl_table(net, net_ipv4_path, tbl);
	}
	err = -ENOMEM;
	if (!net->ipv4.forw_hdr)
		goto err_reg_ctl;
	net->ipv4.forw_table = tbl;
	return 0;
err_reg_ctl:
	__devinet_sysctl_unregister(dflt);
err_reg_dflt:
	__devinet_sysctl_unregister(all);
err_reg_all:
err_alloc:
	if (all != &ipv4_devconf_all)
		kfree(all);
	if (dflt != &ipv4_devconf_dflt)
		kfree(dflt);
	kfree(tbl);
	return err;
}

void devinet_net_exit(struct net *net)
{
	unregister_net_sysctl_table(net->ipv4.forw_hdr);
	kfree(net->ipv4.forw_table);
	__devinet_sysctl_unregister(net->ipv4.devconf_dflt);
	__devinet_sysctl_unregister(net->ipv4.devconf_all);
	if (net->ipv4.devconf_all != &ipv4_devconf_all)
		kfree(net->ipv4.devconf_all);
	if (net->ipv4.devconf_dflt != &ipv4_devconf_dflt)
		kfree(net->ipv4.devconf_dflt);
}
