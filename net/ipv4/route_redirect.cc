// What the network tells the routing cache: ICMP redirects received and
// sent, path-MTU learning from "fragmentation needed", and the peer
// record of an entry.
#include "net/arp.h"
#include "net/icmp.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/ipv4/route_internal.h"
#include "net/ip_fib.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netevent.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/in.h"
#include "vorix/inetdevice.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Keeps cached IPv4 routes in step with ICMP reports, and advises hosts that send through a
// needless hop. The redirect and MTU handlers each try four keys, pairing the reported source or
// zero with the device's index or zero, because an output route is cached under the key it was
// asked for. The namespace's generation id goes into the hash and is compared again in the entry,
// so stale entries never match. A redirect replaces an entry with a copy, while an MTU report
// edits the entry in place. The peer record bound to a route is shared with such a copy.
static inline int cur_genid(struct net *net) { return atomic_read(&net->ipv4.rt_genid); }

// Moves cached output routes for daddr from old_gw to new_gw. The in_dev reference taken here is
// dropped on the normal end, the failed allocation and the rejection.
void ip_rt_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, net_device *dev)
{
	const u32 skeys[2] = {saddr, 0};
	const int ikeys[2] = {dev->ifindex, 0};
	in_device *in_dev = in_dev_get(dev);
	struct net *net;
	if (!in_dev)
		return;
	net = dev_net(dev);
	if (new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
	    ipv4_is_zeronet(new_gw))
		goto reject_redirect;
	// A redirect is kept only as a cache entry, so it is refused once the rebuild count passes the
	// namespace's limit.
	if (net->ipv4.current_rt_cache_rebuild_count > ipv4_core(net)->sysctl_rt_cache_rebuild_count)
		goto reject_redirect;
	// Without shared media the new gateway has to be on link together with the old one; with it,
	// being a unicast address is enough.
	if (!IN_DEV_SHARED_MEDIA(in_dev)) {
		if (!inet_addr_onlink(in_dev, new_gw, old_gw))
			goto reject_redirect;
		if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev) == 0)
			goto reject_redirect;
	} else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
		goto reject_redirect;
	}

	for (int i = 0; i < 2; i++) {
		for (int k = 0; k < 2; k++) {
			unsigned hash = rt_hash(daddr, skeys[i], ikeys[k], cur_genid(net));
			rtable **rthp = &rt_hash_table[hash].chain;
			rcu_read_lock();
			rtable *rth;
			while ((rth = *rthp) != nullptr) {
				if (rth->fl.fl4_dst != daddr || rth->fl.fl4_src != skeys[i] || rth->fl.oif != ikeys[k] ||
				    rth->fl.iif != 0 || rth->rt_genid != cur_genid(net) || !net_eq(dev_net(rth->dst.dev), net)) {
					rthp = (rtable **)&rth->dst.next;
					continue;
				}
				// The key fits, but the route must also be free of error and still run through
				// old_gw on this device. Otherwise the walk ends here and the next key is tried.
				if (rth->rt_dst != daddr || rth->rt_src != saddr || rth->dst.error || rth->rt_gateway != old_gw ||
				    rth->dst.dev != dev)
					break;
				// The reference keeps rth alive once the RCU section ends, through the allocation,
				// the neighbour work and the notifier.
				dst_hold(&rth->dst);
				rcu_read_unlock();
				auto *rt = (rtable *)dst_alloc(&ipv4_dst_ops);
				if (!rt) {
					ip_rt_put(rth);
					in_dev_put(in_dev);
					return;
				}
				// A copy of the old entry that goes to the new gateway.
				rt->fl = rth->fl;
				rt->idev = rth->idev;
				rt->rt_flags = rth->rt_flags;
				rt->rt_type = rth->rt_type;
				rt->rt_dst = rth->rt_dst;
				rt->rt_src = rth->rt_src;
				rt->rt_iif = rth->rt_iif;
				rt->rt_spec_dst = rth->rt_spec_dst;
				memcpy(rt->dst.metrics, rth->dst.metrics, sizeof(rt->dst.metrics));
				rt->dst.error = rth->dst.error;
				rt->dst.input = rth->dst.input;
				rt->dst.output = rth->dst.output;
				rt->dst.flags = rth->dst.flags;
				rt->dst.expires = rth->dst.expires;
				rt->dst.dev = rth->dst.dev;
				// The copied pointers to device, idev and peer each need a count of their own, as
				// both entries are released separately.
				dev_hold(rt->dst.dev);
				if (rt->idev)
					in_dev_hold(rt->idev);
				rt->dst.obsolete = 0;
				rt->dst.lastuse = jiffies;
				rt->dst.path = &rt->dst;
				rt->dst.neighbour = nullptr;
				rt->dst.hh = nullptr;
				rt->dst.next = nullptr;
				// The destination's history (IP identification, TCP
				// timestamp) goes on with the new path.
				rt->peer = rth->peer;
				if (rt->peer)
					atomic_inc(&rt->peer->refcnt);
				atomic_set(&rt->dst.__refcnt, 1);
				rt->dst.__use = 1;
				rt->rt_genid = cur_genid(net);
				rt->rt_flags |= RTCF_REDIRECTED;
				rt->rt_gateway = new_gw;
				if (rth->dst.neighbour)
					neigh_confirm(rth->dst.neighbour);
				// The switch waits for a valid link address of the new gateway. Until then
				// resolution is started, the copy is dropped and the old route stays cached.
				if (arp_bind_neighbour(&rt->dst) || !rt->dst.neighbour ||
				    !(neigh_nud_hint(rt->dst.neighbour) & NUD_VALID)) {
					if (rt->dst.neighbour)
						neigh_event_send(rt->dst.neighbour, nullptr);
					ip_rt_put(rth);
					rt_drop(rt);
					goto do_next;
				}
				{
					netevent_redirect netevent = {&rth->dst, &rt->dst};
					call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
				}
				rt_del(hash, rth);
				if (!rt_intern_hash(hash, rt, &rt, nullptr))
					ip_rt_put(rt);
				goto do_next;
			}
			rcu_read_unlock();
		do_next:;
		}
	}
	in_dev_put(in_dev);
	return;

reject_redirect:
	if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
		printk("<6>Redirect from %pI4 on %s about %pI4 ignored.\n  Advised path = %pI4 -> %pI4\n", &old_gw,
		       dev->name, &new_gw, &saddr, &daddr);
	in_dev_put(in_dev);
}

// Redirects back off exponentially per route: with load L the first goes at once, the second after
// more than 2L, the third after more than 4L, until ip_rt_redirect_number is reached.
void ip_rt_send_redirect(sk_buff *skb)
{
	rtable *rt = skb_rtable(skb);
	rcu_read_lock();
	in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
	if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev)) {
		rcu_read_unlock();
		return;
	}
	int log_martians = IN_DEV_LOG_MARTIANS(in_dev);
	rcu_read_unlock();
	if (time_after(jiffies, rt->dst.rate_last + (unsigned long)ip_rt_redirect_silence))
		rt->dst.rate_tokens = 0;
	if (rt->dst.rate_tokens >= (u32)ip_rt_redirect_number) {
		// The time is renewed although nothing is sent, so a host that keeps ignoring redirects
		// gets none until it has been quiet for the whole silence period.
		rt->dst.rate_last = jiffies;
		return;
	}
	if (rt->dst.rate_tokens == 0 ||
	    time_after(jiffies, rt->dst.rate_last + ((unsigned long)ip_rt_redirect_load << rt->dst.rate_tokens))) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->rt_gateway);
		rt->dst.rate_last = jiffies;
		++rt->dst.rate_tokens;
		if (log_martians && rt->dst.rate_tokens == (u32)ip_rt_redirect_number && net_ratelimit())
			printk("<4>host %pI4/if%d ignores redirects for %pI4 to %pI4.\n", &rt->rt_src, rt->rt_iif,
			       &rt->rt_dst, &rt->rt_gateway);
	}
}

static const unsigned short mtu_plateau[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};

// The first smaller plateau wins, so the table must stay in descending order. 1500 gives 1492,
// 1492 gives 576, and 128 or less gives 68.
static inline unsigned short guess_mtu(unsigned short old_mtu)
{
	for (unsigned short p : mtu_plateau)
		if (old_mtu > p)
			return p;
	return 68;
}

// Returns the MTU settled on for a matching route, the reported value when no route took one, or 0
// when path-MTU discovery is off.
unsigned short ip_rt_frag_needed(struct net *net, const iphdr *iph, unsigned short new_mtu, net_device *dev)
{
	unsigned short old_mtu = ntohs(iph->tot_len);
	unsigned short est_mtu = 0;
	const u32 skeys[2] = {iph->saddr, 0};
	const int ikeys[2] = {dev->ifindex, 0};
	u32 daddr = iph->daddr;
	if (sysctl_ip_no_pmtu_disc)
		return 0;
	for (int k = 0; k < 2; k++) {
		for (int i = 0; i < 2; i++) {
			unsigned hash = rt_hash(daddr, skeys[i], ikeys[k], cur_genid(net));
			rcu_read_lock();
			for (rtable *rth = rt_hash_table[hash].chain; rth; rth = rt_next(rth)) {
				unsigned short mtu = new_mtu;
				if (rth->fl.fl4_dst != daddr || rth->fl.fl4_src != skeys[i] || rth->rt_dst != daddr ||
				    rth->rt_src != iph->saddr || rth->fl.oif != ikeys[k] || rth->fl.iif != 0 ||
				    dst_metric_locked(&rth->dst, RTAX_MTU) || !net_eq(dev_net(rth->dst.dev), net) ||
				    rth->rt_genid != cur_genid(net))
					continue;
				// A report under 68, or not below the size of the packet that failed, says nothing
				// usable, so the next plateau is guessed.
				if (new_mtu < 68 || new_mtu >= old_mtu) {
					// Some routers count the header twice in tot_len: 1520 with a 20-byte header
					// becomes 1500, which then guesses 1492.
					if (mtu == 0 && old_mtu >= dst_mtu(&rth->dst) && old_mtu >= 68 + (iph->ihl << 2))
						old_mtu -= (unsigned short)(iph->ihl << 2);
					mtu = guess_mtu(old_mtu);
				}
				if (mtu <= dst_mtu(&rth->dst)) {
					if (mtu < dst_mtu(&rth->dst)) {
						if (rth->dst.neighbour)
							neigh_confirm(rth->dst.neighbour);
						if (mtu < ip_rt_min_pmtu) {
							mtu = (unsigned short)ip_rt_min_pmtu;
							// Locking the metric at the floor makes dst_metric_locked skip this
							// entry for later reports.
							rth->dst.metrics[RTAX_LOCK - 1] |= (1 << RTAX_MTU);
						}
						rth->dst.metrics[RTAX_MTU - 1] = mtu;
						unsigned long expires = jiffies + (unsigned long)ip_rt_mtu_expires;
						// Zero means "no expiry" in this field, so a sum that wraps to 0 is moved
						// to 1.
						if (!expires)
							expires = 1;
						if (!rth->dst.expires || time_before(expires, rth->dst.expires))
							rth->dst.expires = expires;
					}
					est_mtu = mtu;
				}
			}
			rcu_read_unlock();
		}
	}
	return est_mtu ? est_mtu : new_mtu;
}

void rt_bind_peer(rtable *rt, int create)
{
	static DEFINE_SPINLOCK(rt_peer_lock);
	inet_peer *peer = inet_getpeer(rt->rt_dst, create);
	spin_lock_bh(&rt_peer_lock);
	// The lookup runs outside the lock, so two callers may both bring a peer. The first one is
	// stored and the loser's reference is returned below.
	if (!rt->peer) {
		rt->peer = peer;
		peer = nullptr;
	}
	spin_unlock_bh(&rt_peer_lock);
	if (peer)
		inet_putpeer(peer);
}
