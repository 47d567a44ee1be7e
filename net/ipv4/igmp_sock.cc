// Group membership of sockets: joins, leaves and source filters, the
// per-socket delivery filter, the "igmp" and "mcfilter" listings and the
// membership limits.
#include "net/inet_sock.h"
#include "net/ipv4/igmp_internal.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"

int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;

// Changes to the sockets' membership lists and source lists are made under
// the routing lock, but the receive path reads them (ip_mc_sf_allow) from
// softirq context without it: every link, unlink, mode change and source
// list edit a reader could see is made under this lock, and what was
// unlinked is freed only after it.
static DEFINE_RWLOCK(ip_mc_sf_lock);

extern "C" in_device *ip_mc_find_dev(struct net *net, ip_mreqn *imr)
{
	net_device *dev = nullptr;
	if (imr->imr_ifindex) {
		// Under the routing lock the device cannot go: no reference kept.
		dev = __dev_get_by_index(net, imr->imr_ifindex);
		return dev ? __in_dev_get_rtnl(dev) : nullptr;
	}
	if (imr->imr_address.s_addr) {
		dev = ip_dev_find(net, imr->imr_address.s_addr);
		if (!dev)
			return nullptr;
		dev_put(dev);
	}
	if (!dev) {
		flowi fl{};
		fl.fl4_dst = imr->imr_multiaddr.s_addr;
		rtable *rt;
		if (ip_route_output_key(net, &rt, &fl) == 0) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

extern "C" int ip_mc_leave_src(struct sock *sk, ip_mc_socklist *iml, in_device *in_dev)
{
	ip_sf_socklist *psf = iml->sflist;
	if (!psf)
		return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, 0, nullptr, 0);
	int err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, (int)psf->sl_count,
				psf->sl_addr, 0);
	write_lock_bh(&ip_mc_sf_lock);
	iml->sflist = nullptr;
	write_unlock_bh(&ip_mc_sf_lock);
	sock_kfree_s(sk, psf, (int)IP_SFLSIZE(psf->sl_max));
	return err;
}

extern "C" int ip_mc_join_group(struct sock *sk, ip_mreqn *imr)
{
	u32 addr = imr->imr_multiaddr.s_addr;
	inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	rtnl_lock();
	int err = -ENODEV;
	in_device *in_dev = ip_mc_find_dev(net, imr);
	if (!in_dev) {
		imr->imr_ifindex = 0;
		goto done;
	}
	{
		err = -EADDRINUSE;
		int ifindex = imr->imr_ifindex, count = 0;
		for (ip_mc_socklist *i = inet->mc_list; i; i = i->next) {
			if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == ifindex)
				goto done;
			count++;
		}
		err = -ENOBUFS;
		if (count >= sysctl_igmp_max_memberships)
			goto done;
		auto *iml = (ip_mc_socklist *)sock_kmalloc(sk, sizeof(ip_mc_socklist), GFP_KERNEL);
		if (!iml)
			goto done;
		memcpy(&iml->multi, imr, sizeof(*imr));
		iml->next = inet->mc_list;
		iml->sflist = nullptr;
		iml->sfmode = MCAST_EXCLUDE;
		write_lock_bh(&ip_mc_sf_lock);
		inet->mc_list = iml;
		write_unlock_bh(&ip_mc_sf_lock);
		ip_mc_inc_group(in_dev, addr);
		err = 0;
	}
done:
	rtnl_unlock();
	return err;
}

extern "C" int ip_mc_leave_group(struct sock *sk, ip_mreqn *imr)
{
	inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	u32 group = imr->imr_multiaddr.s_addr;
	rtnl_lock();
	in_device *in_dev = ip_mc_find_dev(net, imr);
	int ifindex = imr->imr_ifindex;
	int ret = -EADDRNOTAVAIL;
	for (ip_mc_socklist **imlp = &inet->mc_list, *iml; (iml = *imlp) != nullptr; imlp = &iml->next) {
		if (iml->multi.imr_multiaddr.s_addr != group)
			continue;
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
			continue;
		}
		(void)ip_mc_leave_src(sk, iml, in_dev);
		write_lock_bh(&ip_mc_sf_lock);
		*imlp = iml->next;
		write_unlock_bh(&ip_mc_sf_lock);
		if (in_dev)
			ip_mc_dec_group(in_dev, group);
		rtnl_unlock();
		sock_kfree_s(sk, iml, sizeof(*iml));
		return 0;
	}
	if (!in_dev)
		ret = -ENODEV;
	rtnl_unlock();
	return ret;
}

static ip_mc_socklist *ip_mc_find_membership(inet_sock *inet, u32 group, int ifindex)
{
	for (ip_mc_socklist *pmc = inet->mc_list; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
			return pmc;
	return nullptr;
}

extern "C" int ip_mc_source(int add, int omode, struct sock *sk, ip_mreq_source *mreqs, int ifindex)
{
	u32 addr = mreqs->imr_multiaddr;
	inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	int leavegroup = 0, err;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	rtnl_lock();
	ip_mreqn imr{};
	imr.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
	imr.imr_address.s_addr = mreqs->imr_interface;
	imr.imr_ifindex = ifindex;
	in_device *in_dev = ip_mc_find_dev(net, &imr);
	ip_mc_socklist *pmc;
	ip_sf_socklist *psl;
	unsigned i, j;
	if (!in_dev) {
		err = -ENODEV;
		goto done;
	}
	err = -EADDRNOTAVAIL;
	pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
	if (!pmc) {
		err = -EINVAL;
		goto done;
	}
	if (pmc->sflist && pmc->sfmode != (unsigned)omode) {
		err = -EINVAL;
		goto done;
	}
	if (pmc->sfmode != (unsigned)omode) {
		// Only an empty list changes mode: move the device's count with it.
		(void)ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 0, nullptr, 0);
		(void)ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
		write_lock_bh(&ip_mc_sf_lock);
		pmc->sfmode = (unsigned)omode;
		write_unlock_bh(&ip_mc_sf_lock);
	}
	psl = pmc->sflist;
	if (!add) {
		if (!psl)
			goto done; // -EADDRNOTAVAIL
		for (i = 0; i < psl->sl_count; i++)
			if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
				break;
		if (i == psl->sl_count)
			goto done;
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
			leavegroup = 1;
			goto done;
		}
		(void)ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
		write_lock_bh(&ip_mc_sf_lock);
		for (j = i + 1; j < psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		write_unlock_bh(&ip_mc_sf_lock);
		err = 0;
		goto done;
	}
	// Adding a source.
	if (psl && psl->sl_count >= (unsigned)sysctl_igmp_max_msf) {
		err = -ENOBUFS;
		goto done;
	}
	if (!psl || psl->sl_count == psl->sl_max) {
		unsigned count = IP_SFBLOCK;
		if (psl)
			count += psl->sl_max;
		auto *newpsl = (ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(count), GFP_KERNEL);
		if (!newpsl) {
			err = -ENOBUFS;
			goto done;
		}
		newpsl->sl_max = count;
		newpsl->sl_count = count - IP_SFBLOCK;
		if (psl) {
			for (i = 0; i < psl->sl_count; i++)
				newpsl->sl_addr[i] = psl->sl_addr[i];
		}
		write_lock_bh(&ip_mc_sf_lock);
		pmc->sflist = newpsl;
		write_unlock_bh(&ip_mc_sf_lock);
		if (psl)
			sock_kfree_s(sk, psl, (int)IP_SFLSIZE(psl->sl_max));
		psl = newpsl;
	}
	err = 0;
	for (i = 0; i < psl->sl_count; i++)
		if (psl->sl_addr[i] == mreqs->imr_sourceaddr) {
			err = -EADDRNOTAVAIL;
			goto done;
		}
	write_lock_bh(&ip_mc_sf_lock);
	psl->sl_addr[psl->sl_count++] = mreqs->imr_sourceaddr;
	write_unlock_bh(&ip_mc_sf_lock);
	(void)ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
done:
	rtnl_unlock();
	if (leavegroup)
		return ip_mc_leave_group(sk, &imr);
	return err;
}

extern "C" int ip_mc_msfilter(struct sock *sk, ip_msfilter *msf, int ifindex)
{
	u32 addr = msf->imsf_multiaddr;
	inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	int leavegroup = 0, err;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	rtnl_lock();
	ip_mreqn imr{};
	imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
	imr.imr_address.s_addr = msf->imsf_interface;
	imr.imr_ifindex = ifindex;
	in_device *in_dev = ip_mc_find_dev(net, &imr);
	ip_mc_socklist *pmc;
	ip_sf_socklist *newpsl, *psl;
	if (!in_dev) {
		err = -ENODEV;
		goto done;
	}
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
		leavegroup = 1;
		err = 0;
		goto done;
	}
	pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
	if (!pmc) {
		err = -EINVAL;
		goto done;
	}
	if (msf->imsf_numsrc) {
		newpsl = (ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL);
		if (!newpsl) {
			err = -ENOBUFS;
			goto done;
		}
		newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
		memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(u32));
		err = ip_mc_add_src(in_dev, &msf->imsf_multiaddr, (int)msf->imsf_fmode, (int)newpsl->sl_count,
				    newpsl->sl_addr, 0);
		if (err) {
			sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->sl_max));
			goto done;
		}
	} else {
		newpsl = nullptr;
		(void)ip_mc_add_src(in_dev, &msf->imsf_multiaddr, (int)msf->imsf_fmode, 0, nullptr, 0);
	}
	psl = pmc->sflist;
	if (psl)
		(void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
	else
		(void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
	write_lock_bh(&ip_mc_sf_lock);
	pmc->sflist = newpsl;
	pmc->sfmode = msf->imsf_fmode;
	write_unlock_bh(&ip_mc_sf_lock);
	if (psl)
		sock_kfree_s(sk, psl, (int)IP_SFLSIZE(psl->sl_max));
	err = 0;
done:
	rtnl_unlock();
	if (leavegroup)
		return ip_mc_leave_group(sk, &imr);
	return err;
}

extern "C" int ip_mc_msfget(struct sock *sk, ip_msfilter *msf, ip_msfilter *optval, int *optlen)
{
	u32 addr = msf->imsf_multiaddr;
	inet_sock *inet = inet_sk(sk);
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	rtnl_lock();
	ip_mreqn imr{};
	imr.imr_multiaddr.s_addr = msf->imsf_multiaddr;
	imr.imr_address.s_addr = msf->imsf_interface;
	in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev) {
		rtnl_unlock();
		return -ENODEV;
	}
	ip_mc_socklist *pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
	if (!pmc) {
		rtnl_unlock();
		return -EADDRNOTAVAIL;
	}
	msf->imsf_fmode = pmc->sfmode;
	ip_sf_socklist *psl = pmc->sflist;
	rtnl_unlock();
	unsigned count = psl ? psl->sl_count : 0;
	unsigned copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
	msf->imsf_numsrc = count;
	if (put_user((int)IP_MSFILTER_SIZE(copycount), optlen) || copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	if (copycount && copy_to_user(&optval->imsf_slist[0], psl->sl_addr, copycount * sizeof(u32)))
		return -EFAULT;
	return 0;
}

extern "C" int ip_mc_gsfget(struct sock *sk, group_filter *gsf, group_filter *optval, int *optlen)
{
	auto *psin = (sockaddr_in *)&gsf->gf_group;
	if (psin->sin_family != AF_INET)
		return -EINVAL;
	u32 addr = psin->sin_addr.s_addr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	rtnl_lock();
	ip_mc_socklist *pmc = ip_mc_find_membership(inet_sk(sk), addr, (int)gsf->gf_interface);
	if (!pmc) {
		rtnl_unlock();
		return -EADDRNOTAVAIL;
	}
	gsf->gf_fmode = pmc->sfmode;
	ip_sf_socklist *psl = pmc->sflist;
	rtnl_unlock();
	unsigned count = psl ? psl->sl_count : 0;
	unsigned copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	gsf->gf_numsrc = count;
	if (put_user((int)GROUP_FILTER_SIZE(copycount), optlen) ||
	    copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned i = 0; i < copycount; i++) {
		mcast_sockaddr_storage ss;
		memset(&ss, 0, sizeof(ss));
		auto *sin = (sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

extern "C" int ip_mc_sf_allow(struct sock *sk, u32 loc_addr, u32 rmt_addr, int dif)
{
	inet_sock *inet = inet_sk(sk);
	if (!ipv4_is_multicast(loc_addr))
		return 1;
	int ret = 1;
	read_lock_bh(&ip_mc_sf_lock);
	ip_mc_socklist *pmc;
	for (pmc = inet->mc_list; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
			break;
	if (!pmc) {
		ret = inet->mc_all;
	} else if (!pmc->sflist) {
		ret = pmc->sfmode == MCAST_EXCLUDE;
	} else {
		ip_sf_socklist *psl = pmc->sflist;
		unsigned i;
		for (i = 0; i < psl->sl_count; i++)
			if (psl->sl_addr[i] == rmt_addr)
				break;
		if (pmc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
			ret = 0;
		else if (pmc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
			ret = 0;
	}
	read_unlock_bh(&ip_mc_sf_lock);
	return ret;
}

extern "C" void ip_mc_drop_socket(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	if (!inet->mc_list)
		return;
	struct net *net = sock_net(sk);
	rtnl_lock();
	ip_mc_socklist *iml;
	while ((iml = inet->mc_list) != nullptr) {
		write_lock_bh(&ip_mc_sf_lock);
		inet->mc_list = iml->next;
		write_unlock_bh(&ip_mc_sf_lock);
		in_device *in_dev = inetdev_by_index(net, iml->multi.imr_ifindex);
		(void)ip_mc_leave_src(sk, iml, in_dev);
		if (in_dev) {
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
			in_dev_put(in_dev);
		}
		sock_kfree_s(sk, iml, sizeof(*iml));
	}
	rtnl_unlock();
}

// ---- listings -----------------------------------------------------------

// The next group of the walk, or none at the end of a device's list.
static ip_mc_list *igmp_mc_get_next(in_device *in_dev, ip_mc_list *im) __requires_shared(in_dev->mc_list_lock)
{
	return im ? im->next : in_dev->mc_list;
}

static ip_sf_list *igmp_mcf_get_next(ip_mc_list *im, ip_sf_list *psf) __requires(im->lock)
{
	return psf ? psf->sf_next : im->sources;
}

static const char *igmp_querier(in_device *in_dev)
{
	switch (igmp_version(in_dev)) {
	case 1:
		return "V1";
	case 2:
		return "V2";
	default:
		return "V3";
	}
}

static int igmp_mc_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	read_lock(&dev_base_lock);
	net_device *dev;
	for_each_netdev(net, dev) {
		in_device *in_dev = in_dev_get(dev);
		if (!in_dev)
			continue;
		read_lock_bh(&in_dev->mc_list_lock);
		for (ip_mc_list *im = igmp_mc_get_next(in_dev, nullptr); im; im = igmp_mc_get_next(in_dev, im)) {
			if (im == in_dev->mc_list)
				seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count,
					   igmp_querier(in_dev));
			spin_lock_bh(&im->lock);
			int running = im->tm_running, reporter = im->reporter;
			long delta = running ? (long)(im->timer.expires - jiffies) : 0;
			spin_unlock_bh(&im->lock);
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, running,
				   running ? (unsigned long)(delta < 0 ? 0 : delta * 100 / HZ) : 0UL, reporter);
		}
		read_unlock_bh(&in_dev->mc_list_lock);
		in_dev_put(in_dev);
	}
	read_unlock(&dev_base_lock);
	return 0;
}

static int igmp_mcf_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
	read_lock(&dev_base_lock);
	net_device *dev;
	for_each_netdev(net, dev) {
		in_device *in_dev = in_dev_get(dev);
		if (!in_dev)
			continue;
		read_lock_bh(&in_dev->mc_list_lock);
		for (ip_mc_list *im = igmp_mc_get_next(in_dev, nullptr); im; im = igmp_mc_get_next(in_dev, im)) {
			spin_lock_bh(&im->lock);
			for (ip_sf_list *psf = igmp_mcf_get_next(im, nullptr); psf; psf = igmp_mcf_get_next(im, psf))
				seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
					   ntohl(im->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
					   psf->sf_count[MCAST_EXCLUDE]);
			spin_unlock_bh(&im->lock);
		}
		read_unlock_bh(&in_dev->mc_list_lock);
		in_dev_put(in_dev);
	}
	read_unlock(&dev_base_lock);
	return 0;
}

static int igmp_mc_seq_open(inode *inode, file *file) { return single_open_net(inode, file, igmp_mc_seq_show); }
static int igmp_mcf_seq_open(inode *inode, file *file) { return single_open_net(inode, file, igmp_mcf_seq_show); }

static constexpr file_operations igmp_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mc_seq_open,
	.release = single_release_net,
};
static constexpr file_operations igmp_mcf_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = igmp_mcf_seq_open,
	.release = single_release_net,
};

static int igmp_net_init(struct net *net)
{
	if (!proc_net_fops_create(net, "igmp", 0444, &igmp_mc_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "mcfilter", 0444, &igmp_mcf_seq_fops)) {
		proc_net_remove(net, "igmp");
		return -ENOMEM;
	}
	return 0;
}

static void igmp_net_exit(struct net *net)
{
	proc_net_remove(net, "mcfilter");
	proc_net_remove(net, "igmp");
}

static pernet_operations igmp_net_ops = {
	.init = igmp_net_init,
	.exit = igmp_net_exit,
};

extern "C" int igmp_mc_proc_init(void) { return register_pernet_subsys(&igmp_net_ops); }

// The limits, beside the other IPv4 settings.
static sysctl_table igmp_table[] = {
	{65, "igmp_max_memberships", &sysctl_igmp_max_memberships, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
	 sysctl_intvec, nullptr, nullptr},
	{96, "igmp_max_msf", &sysctl_igmp_max_msf, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, sysctl_intvec,
	 nullptr, nullptr},
	{},
};
static const sysctl_path igmp_ctl_path[] = {{"net", 3}, {"ipv4", 5}, {}};

static int __init igmp_sysctl_init(void)
{
	return register_net_sysctl_rotable(igmp_ctl_path, igmp_table) ? 0 : -ENOMEM;
}
device_initcall(igmp_sysctl_init);
