// Shared route records (fib_info with next hops): validation, sharing of
// equal records, the per-device and local-address indexes, next-hop
// choice and the route messages.
#include "net/ip_fib.h"
#include "net/ipv4/fib_lookup.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/gfp.h"
#include "vorix/inetdevice.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Turns a route request into a fib_info record and shares one record between routes with equal
// attributes. fib_create_info parses the request, resolves its next hops, then returns an existing
// equal record or links the new one into indexes by content, preferred source and device. Lookups
// reach records through fib_semantic_match, which takes a client reference that fib_res_put drops.
// Device and address events use the indexes to set or clear dead flags, and lookups skip what is
// dead. Records are linked and unlinked under fib_info_lock, while fib_multipath_lock covers the
// next-hop credits; creation also needs rtnl_mutex.
DEFINE_SPINLOCK(fib_info_lock);
static DEFINE_SPINLOCK(fib_multipath_lock);
// This table and fib_info_laddrhash both have fib_hash_size buckets and are replaced together by
// fib_hash_move. They are null, with size 0, until the first record is created.
static hlist_head *fib_info_hash;
static hlist_head *fib_info_laddrhash;
static unsigned int fib_hash_size;
unsigned int fib_info_cnt;

#define DEVINDEX_HASHBITS 8
#define DEVINDEX_HASHSIZE (1U << DEVINDEX_HASHBITS)
// Holds next hops rather than records, keyed by ifindex. Its size is fixed, so growth of the other
// two tables does not touch it.
static hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

// Indexed by route type. A nonzero error is what a lookup returns for that type; 0 means a next
// hop is chosen. scope is the smallest scope value such a route may have: a local route needs host
// scope (254), so one with link scope (253) is refused.
const fib_prop fib_props[RTN_MAX + 1] = {
	{0, RT_SCOPE_NOWHERE},		  // RTN_UNSPEC
	{0, RT_SCOPE_UNIVERSE},		  // RTN_UNICAST
	{0, RT_SCOPE_HOST},		  // RTN_LOCAL
	{0, RT_SCOPE_LINK},		  // RTN_BROADCAST
	{0, RT_SCOPE_LINK},		  // RTN_ANYCAST
	{0, RT_SCOPE_UNIVERSE},		  // RTN_MULTICAST
	{-EINVAL, RT_SCOPE_UNIVERSE},	  // RTN_BLACKHOLE
	{-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, // RTN_UNREACHABLE
	{-EACCES, RT_SCOPE_UNIVERSE},	  // RTN_PROHIBIT
	{-EAGAIN, RT_SCOPE_UNIVERSE},	  // RTN_THROW
	{-EINVAL, RT_SCOPE_NOWHERE},	  // RTN_NAT
	{-EINVAL, RT_SCOPE_NOWHERE},	  // RTN_XRESOLVE
};

// Opens a block that endfor_nexthops closes, so the two must be paired. nhsel and nh live outside
// the loop, so after a break they still name the chosen hop; nhsel equals fib_nhs when the loop
// ran to its end.
#define for_nexthops(fi) \
	{ \
		int nhsel; \
		const fib_nh *nh; \
		for (nhsel = 0, nh = (fi)->fib_nh; nhsel < (fi)->fib_nhs; nh++, nhsel++)
#define change_nexthops(fi) \
	{ \
		int nhsel; \
		fib_nh *nexthop_nh; \
		for (nhsel = 0, nexthop_nh = (fib_nh *)((fi)->fib_nh); nhsel < (fi)->fib_nhs; nexthop_nh++, nhsel++)
#define endfor_nexthops(fi) }

// Drops the device references and frees the record. A record not marked fib_dead may still be
// linked in the indexes, so it is only reported and stays allocated; callers set the mark first.
void free_fib_info(fib_info *fi)
{
	if (!fi->fib_dead) {
		printk("<4>Freeing alive fib_info %p\n", fi);
		return;
	}
	change_nexthops(fi) {
		if (nexthop_nh->nh_dev)
			dev_put(nexthop_nh->nh_dev);
		nexthop_nh->nh_dev = nullptr;
	}
	endfor_nexthops(fi);
	fib_info_cnt--;
	kfree(fi);
}

void fib_info_put(fib_info *fi)
{
	if (atomic_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}

// Gives back the references of a lookup result and clears them, so a second call on the same
// result does nothing.
void fib_res_put(fib_result *res)
{
	if (res->fi)
		fib_info_put(res->fi);
	if (res->r)
		fib_rule_put(res->r);
	res->fi = nullptr;
	res->r = nullptr;
}

// Drops one route's reference. fib_treeref counts the routes using the record; together they own a
// single reference in fib_clntref, which is given up with the last route. A lookup result that
// still holds a client reference keeps the memory alive after the record has left the indexes.
void fib_release_info(fib_info *fi)
{
	spin_lock_bh(&fib_info_lock);
	if (fi && --fi->fib_treeref == 0) {
		hlist_del(&fi->fib_hash);
		if (fi->fib_prefsrc)
			hlist_del(&fi->fib_lhash);
		change_nexthops(fi) {
			if (!nexthop_nh->nh_dev)
				continue;
			hlist_del(&nexthop_nh->nh_hash);
		}
		endfor_nexthops(fi);
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
	spin_unlock_bh(&fib_info_lock);
}

// Returns true when the hops differ. They are compared by position, so the same hops in another
// order count as different. Both records must have equal fib_nhs, which fib_find_info checks
// first. The dead flag is ignored because it is state, not configuration.
static bool nh_comp(const fib_info *fi, const fib_info *ofi)
{
	const fib_nh *onh = ofi->fib_nh;
	for_nexthops(fi) {
		if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw || nh->nh_scope != onh->nh_scope ||
		    nh->nh_weight != onh->nh_weight || ((nh->nh_flags ^ onh->nh_flags) & ~RTNH_F_DEAD))
			return true;
		onh++;
	}
	endfor_nexthops(fi);
	return false;
}

static inline unsigned int fib_devindex_hashfn(unsigned int val)
{
	unsigned int mask = DEVINDEX_HASHSIZE - 1;
	// Folds the higher bytes into the low one: ifindex 259 (0x103) gives 0x103 ^ 0x1 = 0x102,
	// masked to bucket 2.
	return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & mask;
}

// Gateways and metrics are not hashed, so records that differ only there share a bucket and
// fib_find_info tells them apart. The mask needs fib_hash_size to be a power of two, which
// doubling from 1 provides.
static inline unsigned int fib_info_hashfn(const fib_info *fi)
{
	unsigned int mask = fib_hash_size - 1;
	unsigned int val = (unsigned)fi->fib_nhs;
	val ^= (unsigned)fi->fib_protocol;
	val ^= fi->fib_prefsrc;
	val ^= fi->fib_priority;
	for_nexthops(fi) { val ^= fib_devindex_hashfn((unsigned)nh->nh_oif); }
	endfor_nexthops(fi);
	return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

// Finds a record equal to nfi in the same namespace, whatever its dead flag. It takes no lock
// itself; fib_create_info calls it with rtnl_mutex held.
static fib_info *fib_find_info(const fib_info *nfi)
{
	if (!fib_hash_size)
		return nullptr;
	hlist_head *head = &fib_info_hash[fib_info_hashfn(nfi)];
	for (hlist_node *n = head->first; n; n = n->next) {
		fib_info *fi = container_of(n, fib_info, fib_hash);
		if (fi->fib_net != nfi->fib_net)
			continue;
		if (fi->fib_nhs != nfi->fib_nhs)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_prefsrc == fi->fib_prefsrc &&
		    nfi->fib_priority == fi->fib_priority &&
		    memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(fi->fib_metrics)) == 0 &&
		    ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 && (nfi->fib_nhs == 0 || !nh_comp(fi, nfi)))
			return fi;
	}
	return nullptr;
}

// Returns 0 when a live next hop through dev already uses gw, and -1 otherwise.
int ip_fib_check_default(u32 gw, net_device *dev)
{
	spin_lock(&fib_info_lock);
	hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned)dev->ifindex)];
	for (hlist_node *n = head->first; n; n = n->next) {
		fib_nh *nh = container_of(n, fib_nh, nh_hash);
		if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) {
			spin_unlock(&fib_info_lock);
			return 0;
		}
	}
	spin_unlock(&fib_info_lock);
	return -1;
}

// Steps over the entries by their aligned lengths. An entry shorter than its header stops the
// walk, so a length of 0 cannot loop forever. The last entry may lack its padding: length 13 with
// 13 bytes left subtracts 16, leaves -3 and is accepted.
static int fib_count_nexthops(nla_header *rtnh_head, int remaining)
{
	int nhs = 0;
	auto *rtnh = (rtnexthop *)rtnh_head;
	while (remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining) {
		nhs++;
		remaining -= NLA_ALIGN(rtnh->rtnh_len);
		rtnh = (rtnexthop *)((char *)rtnh + NLA_ALIGN(rtnh->rtnh_len));
	}
	// Anything left over means a malformed list.
	return remaining > 0 ? 0 : nhs;
}

static nla_header *rtnh_attrs(rtnexthop *rtnh) { return (nla_header *)((char *)rtnh + NLA_ALIGN(sizeof(*rtnh))); }
static int rtnh_attrlen(rtnexthop *rtnh) { return rtnh->rtnh_len - (int)NLA_ALIGN(sizeof(*rtnh)); }

static int fib_get_nhs(fib_info *fi, nla_header *head, int remaining, fib_config *cfg)
{
	auto *rtnh = (rtnexthop *)head;
	change_nexthops(fi) {
		if (remaining < (int)sizeof(*rtnh) || rtnh->rtnh_len < sizeof(*rtnh) || rtnh->rtnh_len > remaining)
			return -EINVAL;
		// The low eight flag bits come from the hop, the higher ones from the route as a whole.
		nexthop_nh->nh_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
		nexthop_nh->nh_oif = rtnh->rtnh_ifindex;
		// The message carries the weight minus one, so rtnh_hops 0 means weight 1; fib_dump_info
		// does the reverse.
		nexthop_nh->nh_weight = rtnh->rtnh_hops + 1;
		int attrlen = rtnh_attrlen(rtnh);
		if (attrlen > 0) {
			nla_header *nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
			nexthop_nh->nh_gw = nla ? nla_get_u32(nla) : 0;
		}
		remaining -= NLA_ALIGN(rtnh->rtnh_len);
		rtnh = (rtnexthop *)((char *)rtnh + NLA_ALIGN(rtnh->rtnh_len));
	}
	endfor_nexthops(fi);
	return 0;
}

// Returns 0 when the record fits the request and nonzero otherwise, including -EINVAL for a
// malformed hop list. Fields left at zero in the request match anything.
int fib_nh_match(fib_config *cfg, fib_info *fi)
{
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	// A device or gateway given directly is compared with the first hop only, and fc_mp is then
	// not looked at.
	if (cfg->fc_oif || cfg->fc_gw) {
		if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
		    (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
			return 0;
		return 1;
	}
	if (!cfg->fc_mp)
		return 0;
	auto *rtnh = (rtnexthop *)cfg->fc_mp;
	int remaining = cfg->fc_mp_len;
	for_nexthops(fi) {
		if (remaining < (int)sizeof(*rtnh) || rtnh->rtnh_len < sizeof(*rtnh) || rtnh->rtnh_len > remaining)
			return -EINVAL;
		if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
			return 1;
		int attrlen = rtnh_attrlen(rtnh);
		if (attrlen > 0) {
			nla_header *nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
			if (nla && nla_get_u32(nla) != nh->nh_gw)
				return 1;
		}
		remaining -= NLA_ALIGN(rtnh->rtnh_len);
		rtnh = (rtnexthop *)((char *)rtnh + NLA_ALIGN(rtnh->rtnh_len));
	}
	endfor_nexthops(fi);
	return 0;
}

// Resolves one next hop: its device and scope, from the gateway's own route
// unless the hop is declared on-link.
static int fib_check_nh(fib_config *cfg, fib_info *fi, fib_nh *nh) __requires(rtnl_mutex)
{
	struct net *net = cfg->nl_net;
	if (nh->nh_gw) {
		// An on-link gateway is taken as directly reachable through the named device, so no route
		// to it is looked up. It must still be a unicast address, and the device must be up.
		if (nh->nh_flags & RTNH_F_ONLINK) {
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			if (inet_addr_type(net, nh->nh_gw) != RTN_UNICAST)
				return -EINVAL;
			net_device *dev = __dev_get_by_index(net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->nh_dev = dev;
			dev_hold(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		flowi fl = {};
		fl.fl4_dst = nh->nh_gw;
		// The gateway has to be reached by a route of narrower scope than the new one, and at
		// least link scope. Universe (0) gives 1, raised to 253; link (253) gives 254. Since
		// fib_semantic_match skips aliases of smaller scope, a gateway reachable only through a
		// universe-scope route is refused.
		fl.fl4_scope = (u8)(cfg->fc_scope + 1 > RT_SCOPE_LINK ? cfg->fc_scope + 1 : RT_SCOPE_LINK);
		fl.oif = nh->nh_oif;
		fib_result res = {};
		int err = fib_lookup(net, &fl, &res);
		if (err)
			return err;
		err = -EINVAL;
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			goto out;
		nh->nh_scope = res.scope;
		nh->nh_oif = FIB_RES_OIF(res);
		nh->nh_dev = FIB_RES_DEV(res);
		if (!nh->nh_dev)
			goto out;
		// The hop needs its own device reference, because fib_res_put gives up the record the
		// device was read from. If the device turns out to be down, free_fib_info drops this
		// reference.
		dev_hold(nh->nh_dev);
		err = -ENETDOWN;
		if (!(nh->nh_dev->flags & IFF_UP))
			goto out;
		err = 0;
	out:
		fib_res_put(&res);
		return err;
	}
	if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
		return -EINVAL;
	net_device *dev = __dev_get_by_index(net, nh->nh_oif);
	in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	if (!in_dev)
		return -ENODEV;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	nh->nh_dev = dev;
	dev_hold(dev);
	nh->nh_scope = RT_SCOPE_HOST;
	return 0;
}

static inline unsigned int fib_laddr_hashfn(u32 val)
{
	unsigned int mask = fib_hash_size - 1;
	return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

static hlist_head *fib_hash_alloc(unsigned bytes)
{
	return (hlist_head *)kzalloc(bytes, GFP_KERNEL);
}

static void fib_hash_move(hlist_head *new_info_hash, hlist_head *new_laddrhash, unsigned int new_size)
{
	unsigned int old_size = fib_hash_size;
	spin_lock_bh(&fib_info_lock);
	hlist_head *old_info_hash = fib_info_hash;
	hlist_head *old_laddrhash = fib_info_laddrhash;
	// Set before the loops because both hash functions take their mask from it; old_size keeps the
	// bound of the old tables.
	fib_hash_size = new_size;
	for (unsigned i = 0; i < old_size; i++) {
		hlist_node *n = old_info_hash[i].first;
		while (n) {
			// Saved first, since hlist_add_head overwrites the node's next pointer.
			hlist_node *next = n->next;
			fib_info *fi = container_of(n, fib_info, fib_hash);
			hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
			n = next;
		}
	}
	for (unsigned i = 0; i < old_size; i++) {
		hlist_node *n = old_laddrhash[i].first;
		while (n) {
			hlist_node *next = n->next;
			fib_info *fi = container_of(n, fib_info, fib_lhash);
			hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
			n = next;
		}
	}
	fib_info_hash = new_info_hash;
	fib_info_laddrhash = new_laddrhash;
	spin_unlock_bh(&fib_info_lock);
	// On the first growth the old tables are null, which kfree ignores.
	kfree(old_info_hash);
	kfree(old_laddrhash);
}

// Returns a record carrying one tree reference for the caller, to be dropped with
// fib_release_info, or an ERR_PTR. Holding rtnl_mutex throughout keeps another creation from
// linking an equal record between the search and the insertion.
fib_info *fib_create_info(fib_config *cfg)
{
	int err;
	fib_info *fi = nullptr;
	fib_info *ofi;
	int nhs = 1;
	struct net *net = cfg->nl_net;

	if (cfg->fc_type > RTN_MAX)
		return (fib_info *)ERR_PTR(-EINVAL);
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
		return (fib_info *)ERR_PTR(-EINVAL);
	if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
		if (nhs == 0)
			return (fib_info *)ERR_PTR(-EINVAL);
	}

	// The tables double once there are as many records as buckets: 0, 1, 2, 4 and so on. They are
	// allocated before fib_hash_move takes its spinlock, as GFP_KERNEL may sleep. If memory is
	// short the old tables stay in use with longer chains; the request fails only when there are
	// none at all.
	if (fib_info_cnt >= fib_hash_size) {
		unsigned int new_size = fib_hash_size << 1;
		if (!new_size)
			new_size = 1;
		unsigned bytes = new_size * (unsigned)sizeof(hlist_head);
		hlist_head *new_info_hash = fib_hash_alloc(bytes);
		hlist_head *new_laddrhash = fib_hash_alloc(bytes);
		if (!new_info_hash || !new_laddrhash) {
			kfree(new_info_hash);
			kfree(new_laddrhash);
		} else {
			fib_hash_move(new_info_hash, new_laddrhash, new_size);
		}
		if (!fib_hash_size)
			return (fib_info *)ERR_PTR(-ENOBUFS);
	}

	// The hops sit behind the record in the same allocation. Zeroing matters: a null nh_dev tells
	// free_fib_info that a hop holds no device yet.
	fi = (fib_info *)kzalloc(sizeof(*fi) + (unsigned)nhs * sizeof(fib_nh), GFP_KERNEL);
	if (!fi)
		return (fib_info *)ERR_PTR(-ENOBUFS);
	fib_info_cnt++;
	fi->fib_net = net;
	fi->fib_protocol = cfg->fc_protocol;
	fi->fib_flags = cfg->fc_flags;
	fi->fib_priority = cfg->fc_priority;
	fi->fib_prefsrc = cfg->fc_prefsrc;
	fi->fib_nhs = nhs;
	change_nexthops(fi) { nexthop_nh->nh_parent = fi; }
	endfor_nexthops(fi);

	if (cfg->fc_mx) {
		nla_header *nla;
		int remaining;
		nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining)
		{
			int type = nla_type(nla);
			if (type) {
				err = -EINVAL;
				// Metric type n goes to slot n - 1, so the type is bounded before it is used as an
				// index. Type 0 is skipped.
				if (type > RTAX_MAX || nla_len(nla) < 4)
					goto failure;
				fi->fib_metrics[type - 1] = nla_get_u32(nla);
			}
		}
	}

	if (cfg->fc_mp) {
		err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg);
		if (err != 0)
			goto failure;
		err = -EINVAL;
		// A device or gateway given beside a hop list must agree with the first hop.
		if (cfg->fc_oif && fi->fib_nh->nh_oif != cfg->fc_oif)
			goto failure;
		if (cfg->fc_gw && fi->fib_nh->nh_gw != cfg->fc_gw)
			goto failure;
	} else {
		fib_nh *nh = fi->fib_nh;
		nh->nh_oif = cfg->fc_oif;
		nh->nh_gw = cfg->fc_gw;
		nh->nh_flags = cfg->fc_flags;
		nh->nh_weight = 1;
	}

	// Types that only produce an error may not name a device, gateway or hop list. Their single
	// hop stays without a device, so the hop checks are skipped and the device index leaves it
	// out.
	if (fib_props[cfg->fc_type].error) {
		err = -EINVAL;
		if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
			goto failure;
		goto link_it;
	}

	err = -EINVAL;
	if (cfg->fc_scope > RT_SCOPE_HOST)
		goto failure;
	// A host-scope route has exactly one hop and no gateway. Its hop gets scope nowhere, which
	// fib_sync_down_dev spares unless forced.
	if (cfg->fc_scope == RT_SCOPE_HOST) {
		fib_nh *nh = fi->fib_nh;
		if (nhs != 1 || nh->nh_gw)
			goto failure;
		nh->nh_scope = RT_SCOPE_NOWHERE;
		nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
		err = -ENODEV;
		if (!nh->nh_dev)
			goto failure;
	} else {
		change_nexthops(fi) {
			err = fib_check_nh(cfg, fi, nexthop_nh);
			if (err != 0)
				goto failure;
		}
		endfor_nexthops(fi);
	}

	// The preferred source must be a local address. The exception is the local route for that very
	// address, which may be what makes it local in the first place.
	if (fi->fib_prefsrc) {
		if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
			if (inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL) {
				err = -EINVAL;
				goto failure;
			}
	}

link_it:
	ofi = fib_find_info(fi);
	// The new record is in no index yet, so it can be freed directly. The existing one gains only
	// a tree reference, since its routes share one client reference.
	if (ofi) {
		fi->fib_dead = 1;
		free_fib_info(fi);
		ofi->fib_treeref++;
		return ofi;
	}

	fi->fib_treeref++;
	atomic_inc(&fi->fib_clntref);
	spin_lock_bh(&fib_info_lock);
	hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
	if (fi->fib_prefsrc)
		hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
	// The hops are added at the bucket heads under one hold of the lock, so those of one record
	// that share a bucket stay adjacent. fib_sync_down_dev and fib_sync_up rely on this when they
	// compare with prev_fi.
	change_nexthops(fi) {
		if (!nexthop_nh->nh_dev)
			continue;
		hlist_add_head(&nexthop_nh->nh_hash,
			       &fib_info_devhash[fib_devindex_hashfn((unsigned)nexthop_nh->nh_dev->ifindex)]);
	}
	endfor_nexthops(fi);
	spin_unlock_bh(&fib_info_lock);
	return fi;

failure:
	// free_fib_info refuses a record without this mark. It then releases the devices of the hops
	// resolved so far.
	fi->fib_dead = 1;
	free_fib_info(fi);
	return (fib_info *)ERR_PTR(err);
}

// Picks the first alias that fits the flow and has a live next hop. Returns 0 with res filled and
// a client reference taken, a negative error for types such as unreachable, or 1 when nothing
// fits.
int fib_semantic_match(list_head *head, const flowi *flp, fib_result *res, int prefixlen)
{
	fib_alias *fa;
	list_for_each_entry(fa, head, fa_list)
	{
		// An alias with TOS 0 accepts any flow.
		if (fa->fa_tos && fa->fa_tos != flp->fl4_tos)
			continue;
		if (fa->fa_scope < flp->fl4_scope)
			continue;
		fib_alias_accessed(fa);
		int err = fib_props[fa->fa_type].error;
		if (err != 0)
			return err;
		fib_info *fi = fa->fa_info;
		if (fi->fib_flags & RTNH_F_DEAD)
			continue;
		switch (fa->fa_type) {
		case RTN_UNICAST:
		case RTN_LOCAL:
		case RTN_BROADCAST:
		case RTN_ANYCAST:
		case RTN_MULTICAST:
			for_nexthops(fi) {
				if (nh->nh_flags & RTNH_F_DEAD)
					continue;
				if (!flp->oif || flp->oif == nh->nh_oif)
					break;
			}
			// True only if the loop stopped at a hop that is alive and, when the flow names a
			// device, uses that device.
			if (nhsel < fi->fib_nhs) {
				res->prefixlen = (unsigned char)prefixlen;
				res->nh_sel = (unsigned char)nhsel;
				res->type = fa->fa_type;
				res->scope = fa->fa_scope;
				res->fi = fa->fa_info;
				atomic_inc(&res->fi->fib_clntref);
				return 0;
			}
			endfor_nexthops(fi);
			continue;
		default:
			printk("<4>fib_semantic_match bad type %#x\n", fa->fa_type);
			return -EINVAL;
		}
	}
	return 1;
}

u32 __fib_res_prefsrc(fib_result *res)
{
	return inet_select_addr(FIB_RES_DEV(*res), FIB_RES_GW(*res), res->scope);
}

// Expects the list sorted by falling TOS and, within one TOS, by rising priority value. Returns
// the first alias at or after the position for tos and prio, so the caller must compare both
// before taking it as an exact match. Null means that the position is the end of the list.
fib_alias *fib_find_alias(list_head *fah, u8 tos, u32 prio)
{
	if (fah) {
		fib_alias *fa;
		list_for_each_entry(fa, fah, fa_list)
		{
			if (fa->fa_tos > tos)
				continue;
			if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
				return fa;
		}
	}
	return nullptr;
}

// Judges a default route by the neighbour state of its first gateway. Returns 0 if the route can
// be used now, and 1 if the caller should go on looking; a fallback candidate may then be noted in
// last_resort and last_idx.
int fib_detect_death(fib_info *fi, int order, fib_info **last_resort, int *last_idx, int dflt)
{
	int state = NUD_NONE;
	neighbour *n = arp_tbl.hash ? neigh_lookup(&arp_tbl, &fi->fib_nh[0].nh_gw, fi->fib_dev) : nullptr;
	if (n) {
		state = neigh_nud_hint(n);
		neigh_release(n);
	}
	if (state == NUD_REACHABLE)
		return 0;
	// A valid but unconfirmed neighbour is good enough, except for the route at index dflt, which
	// is only noted as a fallback.
	if ((state & NUD_VALID) && order != dflt)
		return 0;
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

// Spreads flows over the hops by weight. Each hop holds credits in nh_power, fib_power is their
// sum, and a choice costs one credit. With weights 3 and 1 the sum is 4; the first hop is chosen
// three times, going 3, 2, 1, then the second once, and the empty sum starts a refill.
void fib_select_multipath(const flowi *, fib_result *res)
{
	fib_info *fi = res->fi;
	spin_lock_bh(&fib_multipath_lock);
	if (fi->fib_power <= 0) {
		int power = 0;
		change_nexthops(fi) {
			if (!(nexthop_nh->nh_flags & RTNH_F_DEAD)) {
				power += nexthop_nh->nh_weight;
				nexthop_nh->nh_power = nexthop_nh->nh_weight;
			}
		}
		endfor_nexthops(fi);
		fi->fib_power = power;
		// No hop is alive, so there is no sum to divide by and hop 0 is reported.
		if (power <= 0) {
			spin_unlock_bh(&fib_multipath_lock);
			res->nh_sel = 0;
			return;
		}
	}
	int w = (int)(jiffies % (unsigned)fi->fib_power);
	change_nexthops(fi) {
		if (!(nexthop_nh->nh_flags & RTNH_F_DEAD) && nexthop_nh->nh_power) {
			if ((w -= nexthop_nh->nh_power) <= 0) {
				nexthop_nh->nh_power--;
				fi->fib_power--;
				res->nh_sel = (unsigned char)nhsel;
				spin_unlock_bh(&fib_multipath_lock);
				return;
			}
		}
	}
	endfor_nexthops(fi);
	res->nh_sel = 0;
	spin_unlock_bh(&fib_multipath_lock);
}

// Marks the records of this namespace that prefer the given source address as dead and returns how
// many matched. Address 0 means no preference, and such records are not in this index.
int fib_sync_down_addr(struct net *net, u32 local)
{
	int ret = 0;
	if (!fib_info_laddrhash || local == 0)
		return 0;
	hlist_head *head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
	for (hlist_node *n = head->first; n; n = n->next) {
		fib_info *fi = container_of(n, fib_info, fib_lhash);
		if (fi->fib_net != net)
			continue;
		if (fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

int fib_sync_down_dev(net_device *dev, int force)
{
	int ret = 0;
	int scope = RT_SCOPE_NOWHERE;
	fib_info *prev_fi = nullptr;
	// No hop has scope -1, so a forced call spares none of the device's hops. Otherwise hops of
	// scope nowhere stay alive.
	if (force)
		scope = -1;
	hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned)dev->ifindex)];
	for (hlist_node *n = head->first; n; n = n->next) {
		fib_nh *nh = container_of(n, fib_nh, nh_hash);
		fib_info *fi = nh->nh_parent;
		if (nh->nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		int dead = 0;
		change_nexthops(fi) {
			if (nexthop_nh->nh_flags & RTNH_F_DEAD)
				dead++;
			else if (nexthop_nh->nh_dev == dev && nexthop_nh->nh_scope != scope) {
				nexthop_nh->nh_flags |= RTNH_F_DEAD;
				spin_lock_bh(&fib_multipath_lock);
				// The hop's unused credits leave the sum too, or fib_select_multipath could draw a
				// number that no live hop covers.
				fi->fib_power -= nexthop_nh->nh_power;
				nexthop_nh->nh_power = 0;
				spin_unlock_bh(&fib_multipath_lock);
				dead++;
			}
			// Above 1, force kills the whole record even if other devices still serve it. With two
			// hops on two devices, force 1 gives dead = 1 and the record lives; force 2 sets dead
			// to 2.
			if (force > 1 && nexthop_nh->nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		}
		endfor_nexthops(fi);
		if (dead == fi->fib_nhs) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

// Revives the dead hops on a device that is up and has IPv4 configuration, and returns the number
// of records left with a live hop. Hops of scope nowhere are not revived.
int fib_sync_up(net_device *dev)
{
	int ret = 0;
	if (!(dev->flags & IFF_UP))
		return 0;
	fib_info *prev_fi = nullptr;
	hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned)dev->ifindex)];
	for (hlist_node *n = head->first; n; n = n->next) {
		fib_nh *nh = container_of(n, fib_nh, nh_hash);
		fib_info *fi = nh->nh_parent;
		if (nh->nh_dev != dev || fi == prev_fi)
			continue;
		prev_fi = fi;
		int alive = 0;
		change_nexthops(fi) {
			if (!(nexthop_nh->nh_flags & RTNH_F_DEAD)) {
				alive++;
				continue;
			}
			if (!nexthop_nh->nh_dev || !(nexthop_nh->nh_dev->flags & IFF_UP))
				continue;
			if (nexthop_nh->nh_dev != dev || !__in_dev_get_rtnl(dev))
				continue;
			if (nexthop_nh->nh_scope == RT_SCOPE_NOWHERE)
				continue;
			alive++;
			spin_lock_bh(&fib_multipath_lock);
			// The hop comes back without credits, which keeps fib_power equal to the sum; it gets
			// its share at the next refill.
			nexthop_nh->nh_power = 0;
			nexthop_nh->nh_flags &= ~RTNH_F_DEAD;
			spin_unlock_bh(&fib_multipath_lock);
		}
		endfor_nexthops(fi);
		if (alive > 0) {
			fi->fib_flags &= ~RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

int fib_dump_info(sk_buff *skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope, u32 dst, int dst_len,
		  u8 tos, fib_info *fi, unsigned int flags)
{
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(rtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = (rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = 2;
	rtm->rtm_dst_len = (unsigned char)dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = tos;
	// The header field has only eight bits. Larger ids show as RT_TABLE_COMPAT there and in full
	// in RTA_TABLE.
	rtm->rtm_table = (unsigned char)(tb_id < 256 ? tb_id : RT_TABLE_COMPAT);
	rtm->rtm_type = type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = scope;
	rtm->rtm_protocol = (unsigned char)fi->fib_protocol;
	if (nla_put_u32(skb, RTA_TABLE, tb_id))
		goto fail;
	if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst))
		goto fail;
	if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
		goto fail;
	if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
		goto fail;
	if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc))
		goto fail;
	if (fi->fib_nhs == 1) {
		if (fi->fib_nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, fi->fib_nh->nh_gw))
			goto fail;
		if (fi->fib_nh->nh_oif && nla_put_u32(skb, RTA_OIF, (u32)fi->fib_nh->nh_oif))
			goto fail;
	}
	if (fi->fib_nhs > 1) {
		nla_header *mp = nla_nest_start(skb, RTA_MULTIPATH);
		if (!mp)
			goto fail;
		for_nexthops(fi) {
			auto *rtnh = (rtnexthop *)nla_reserve_nohdr(skb, sizeof(rtnexthop));
			if (!rtnh)
				goto fail;
			rtnh->rtnh_flags = (unsigned char)(nh->nh_flags & 0xFF);
			rtnh->rtnh_hops = (unsigned char)(nh->nh_weight - 1);
			rtnh->rtnh_ifindex = nh->nh_oif;
			if (nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw))
				goto fail;
			// Set last, because the length must include the gateway attribute just written.
			rtnh->rtnh_len = (unsigned short)(skb_tail_pointer(skb) - (unsigned char *)rtnh);
		}
		endfor_nexthops(fi);
		nla_nest_end(skb, mp);
	}
	return nlmsg_end(skb, nlh);
fail:
	// Removes the half-written message, so a buffer shared with earlier messages stays well
	// formed.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The estimate must cover what fib_dump_info writes, or the notification fails with -EMSGSIZE. Two
// hops give 152 + 4 + 56 = 212 bytes.
static size_t fib_nlmsg_size(fib_info *fi)
{
	size_t payload = 152;
	if (fi->fib_nhs)
		payload += 4 + (size_t)fi->fib_nhs * 28;
	return payload;
}

// Tells listeners of the IPv4 route group about a change to one alias. The sequence number is that
// of the causing request, or 0 without one.
void rtmsg_fib(int event, u32 key, fib_alias *fa, int dst_len, u32 tb_id, fib_config *cfg, unsigned int nlm_flags)
{
	u32 seq = cfg->nlh ? cfg->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;
	sk_buff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_dump_info(skb, cfg->pid, seq, event, tb_id, fa->fa_type, fa->fa_scope, key, dst_len, fa->fa_tos,
			    fa->fa_info, nlm_flags);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, cfg->nl_net, cfg->pid, RTNLGRP_IPV4_ROUTE, cfg->nlh, GFP_KERNEL);
	return;
errout:
	// Listeners get the error on their sockets, so they can learn that they missed a change.
	rtnl_set_sk_err(cfg->nl_net, RTNLGRP_IPV4_ROUTE, err);
}
