// IGMP versions 1, 2 and 3 on each IPv4 interface: the group records and
// their source counters, the reports and their timers, the queries and
// other hosts' reports, and the device hooks.
#include "net/checksum.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/route.h"
#include "net/snmp.h"
#include "net/ipv4/igmp_internal.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ip.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/random.h"
#include "vorix/rtnetlink.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "net/arp.h"

namespace {

// Joins, leaves and source filters change the group records on mc_list and note what must be
// reported. Queries and other hosts' reports enter at igmp_rcv, which starts or stops timers; the
// timer handlers build and send the reports in the version that v1_mode and v2_mode select.
// Version 3 changes are repeated while the crcount fields count down, and a group that has left
// waits on mc_tomb until its last report. A pending timer holds a reference on its group or
// device. The lock of mc_list or mc_tomb is taken before the lock of a record.
constexpr u32 all_hosts() { return __builtin_bswap32(IGMP_ALL_HOSTS); }

// Robustness count for retransmissions: the querier's value, or the
// unsolicited count when it is 0.
unsigned char igmp_rv(const in_device *in_dev) { return in_dev->mr_qrv ? in_dev->mr_qrv : IGMP_UNSOLICITED_COUNT; }

// mr_v1_seen holds the time at which the mode ends, not the time the querier was heard; 0 means
// none was heard. A forced version on the namespace or the device has the same effect without a
// time limit.
bool v1_mode(const in_device *d)
{
	return IPV4_DEVCONF_ALL(dev_net(d->dev), FORCE_IGMP_VERSION) == 1 || IN_DEV_CONF_GET(d, FORCE_IGMP_VERSION) == 1 ||
	       (d->mr_v1_seen && time_before(jiffies, d->mr_v1_seen));
}
bool v2_mode(const in_device *d)
{
	return IPV4_DEVCONF_ALL(dev_net(d->dev), FORCE_IGMP_VERSION) == 2 || IN_DEV_CONF_GET(d, FORCE_IGMP_VERSION) == 2 ||
	       (d->mr_v2_seen && time_before(jiffies, d->mr_v2_seen));
}

} // namespace

extern "C" int igmp_version(const in_device *in_dev)
{
	// Version 1 is tested first, so when both timeouts are still running the older querier
	// decides.
	if (v1_mode(in_dev))
		return 1;
	if (v2_mode(in_dev))
		return 2;
	return 3;
}

// The last reference may be the list's or a running timer's, whichever ends later. Only the record
// is freed here: its source lists must already be gone, which igmp_group_dropped sees to.
extern "C" void ip_ma_put(ip_mc_list *im)
{
	if (atomic_dec_and_test(&im->refcnt)) {
		in_dev_put(im->interface);
		kfree(im);
	}
}

// ---- timers -------------------------------------------------------------

// Returns whether this host was the group's last reporter.
static bool igmp_stop_timer(ip_mc_list *im)
{
	spin_lock_bh(&im->lock);
	// A timer that was still pending gives its reference back. A plain decrement is enough,
	// because the record is still held by its list or by the caller.
	if (del_timer(&im->timer))
		atomic_dec(&im->refcnt);
	bool reporter = im->reporter;
	im->tm_running = 0;
	im->reporter = 0;
	// A handler that is already waiting for the lock finds 0 here and does not start the timer
	// again.
	im->unsolicit_count = 0;
	spin_unlock_bh(&im->lock);
	return reporter;
}

// Picks a random delay so that the hosts of a net do not all report at once. max_delay must not be
// 0, as it is the divisor: 100 gives 0 to 99, plus 2 jiffies.
static void igmp_start_timer(ip_mc_list *im, int max_delay) __requires(im->lock)
{
	int tv = (int)(random32() % (unsigned)max_delay);
	im->tm_running = 1;
	// mod_timer returns 0 if the timer was idle, and only then is a new reference due; a pending
	// timer already has one.
	if (!mod_timer(&im->timer, jiffies + (unsigned long)tv + 2))
		atomic_inc(&im->refcnt);
}

static void igmp_gq_start_timer(in_device *in_dev)
{
	// The fallback to 1 avoids a division by zero.
	int tv = (int)(random32() % (unsigned)(in_dev->mr_maxdelay ? in_dev->mr_maxdelay : 1));
	in_dev->mr_gq_running = 1;
	if (!mod_timer(&in_dev->mr_gq_timer, jiffies + (unsigned long)tv + 2))
		in_dev_hold(in_dev);
}

static void igmp_ifc_start_timer(in_device *in_dev, int delay)
{
	int tv = (int)(random32() % (unsigned)delay);
	if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + (unsigned long)tv + 2))
		in_dev_hold(in_dev);
}

// Schedules the answer to a query. A timer due sooner than max_delay is put back unchanged: with
// max_delay 100, one with 30 jiffies left stays, and one with 500 left is drawn anew.
static void igmp_mod_timer(ip_mc_list *im, int max_delay)
{
	spin_lock_bh(&im->lock);
	im->unsolicit_count = 0;
	if (del_timer(&im->timer)) {
		// The signed difference stays right when jiffies wraps around.
		if ((long)(im->timer.expires - jiffies) < max_delay) {
			add_timer(&im->timer);
			im->tm_running = 1;
			spin_unlock_bh(&im->lock);
			return;
		}
		// The timer is no longer pending, so igmp_start_timer will take a new reference; the old
		// one has to go first.
		atomic_dec(&im->refcnt);
	}
	igmp_start_timer(im, max_delay);
	spin_unlock_bh(&im->lock);
}

// ---- building reports ---------------------------------------------------

#define IGMP_SIZE (sizeof(igmphdr) + sizeof(iphdr) + 4)

// Writes the IP header with a router alert option, so ihl is (20 + 4) >> 2 = 6. The total length
// stays 0 because the payload is yet to be added.
static void igmp_ip_header(sk_buff *skb, rtable *rt, u32 dst)
{
	skb_reset_network_header(skb);
	auto *pip = (iphdr *)skb_put(skb, sizeof(iphdr) + 4);
	pip->version = 4;
	pip->ihl = (sizeof(iphdr) + 4) >> 2;
	pip->tos = 0xc0;
	pip->frag_off = htons(IP_DF);
	// A TTL of 1 keeps the message on the local net.
	pip->ttl = 1;
	pip->daddr = dst;
	pip->saddr = rt->rt_src;
	pip->protocol = IPPROTO_IGMP;
	pip->tot_len = 0;
	pip->id = 0;
	pip->check = 0;
	auto *ra = (u8 *)(pip + 1);
	// Router alert asks routers to look at the packet although it is not addressed to them.
	ra[0] = IPOPT_RA;
	ra[1] = 4;
	ra[2] = 0;
	ra[3] = 0;
}

// On 0 the caller owns the route in *rt; on -1 no reference is held.
static int igmp_route(net_device *dev, u32 dst, rtable **rt)
{
	flowi fl{};
	fl.oif = dev->ifindex;
	fl.fl4_dst = dst;
	fl.proto = IPPROTO_IGMP;
	if (ip_route_output_key(dev_net(dev), rt, &fl))
		return -1;
	// Without a source address the report could not be filled in, so the route is given back.
	if ((*rt)->rt_src == 0) {
		ip_rt_put(*rt);
		return -1;
	}
	return 0;
}

// Returns an empty version 3 report that owns its route, or null. size is the room for the IP
// packet, and the link header and tail room come on top.
static sk_buff *igmpv3_newpack(net_device *dev, int size)
{
	// Rounds the link header room up to 16 bytes: 14 + 0 + 15 = 29 becomes 16.
	unsigned hlen = (unsigned)(dev->hard_header_len + dev->needed_headroom + 15) & ~15u;
	sk_buff *skb = alloc_skb((unsigned)size + hlen + dev->needed_tailroom, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	rtable *rt;
	if (igmp_route(dev, htonl(IGMPV3_ALL_MCR), &rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	igmp_ip_header(skb, rt, rt->rt_dst);
	skb_set_transport_header(skb, (int)(sizeof(iphdr) + 4));
	auto *pig = (igmpv3_report *)skb_put(skb, sizeof(igmpv3_report));
	pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	pig->resv1 = 0;
	pig->csum = 0;
	pig->resv2 = 0;
	pig->ngrec = 0;
	return skb;
}

// Takes over skb. The checksum runs from the report header to the tail, so it can be computed only
// after the last record is in; the field is 0 until then.
static int igmpv3_sendpack(sk_buff *skb)
{
	auto *pig = (igmpv3_report *)skb_transport_header(skb);
	int len = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
	pig->csum = ip_compute_csum(pig, len);
	return ip_local_out(skb);
}

static int grec_size(ip_mc_list *pmc, int type, int gdel, int sdel) __requires(pmc->lock);

// Tells whether a source belongs in a record of the given type. gdeleted means the group is on
// mc_tomb, sdeleted that the source comes from the group's tomb list. grec_size and add_grec both
// ask here, so the space counted and the sources written agree.
static int is_in(ip_mc_list *pmc, ip_sf_list *psf, int type, int gdeleted, int sdeleted) __requires(pmc->lock)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return 0;
		// In the answer to a group-and-source query only the sources marked by igmp_marksources
		// are reported.
		if (pmc->gsquery && !psf->sf_gsresp)
			return 0;
		if (pmc->sfmode == MCAST_INCLUDE)
			return 1;
		if (psf->sf_count[MCAST_INCLUDE])
			return type == IGMPV3_MODE_IS_INCLUDE;
		// A source is excluded only if every excluding filter lists it. With three such filters
		// and a source listed by two, the third still wants it, so it is left out of the record.
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_CHANGE_TO_INCLUDE:
		// A deleted group yields no sources, so add_grec writes an empty change-to-include record,
		// which in version 3 means leaving the group.
		if (gdeleted || sdeleted)
			return 0;
		return psf->sf_count[MCAST_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return 0;
		if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
			return 0;
		return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->sf_crcount)
			return 0;
		// In include mode the allowed sources are the live ones, 1 ^ 0; in exclude mode they are
		// those taken off the block list, 0 ^ 1, which are found on the tomb list.
		return (pmc->sfmode == MCAST_INCLUDE) ^ sdeleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		// The reverse of the case above: in include mode the removed sources are blocked, or all
		// of them if the group is gone, and in exclude mode the newly listed ones.
		if (pmc->sfmode == MCAST_INCLUDE)
			return gdeleted || (psf->sf_crcount && sdeleted);
		return psf->sf_crcount && !gdeleted && !sdeleted;
	}
	return 0;
}

static int grec_size(ip_mc_list *pmc, int type, int gdel, int sdel) __requires(pmc->lock)
{
	int scount = 0;
	for (ip_sf_list *psf = sdel ? pmc->tomb : pmc->sources; psf; psf = psf->sf_next)
		if (is_in(pmc, psf, type, gdel, sdel))
			scount++;
	return scount;
}

// Once a packet has its route and device, the MTU sets the limit rather than the buffer: 1500 less
// 40 bytes used leaves 1460. A null skb gives 0, which makes add_grec start a new packet.
static int avail_room(sk_buff *skb)
{
	if (!skb)
		return 0;
	if (skb_dst(skb) && skb->dev)
		return (int)netdev_mtu_hint(skb->dev) - (int)skb->len;
	return skb_tailroom(skb);
}

// Opens a record with no sources and adds it to the report's count, starting a packet if there is
// none. On null, *ppgr has not been set.
static sk_buff *add_grhead(sk_buff *skb, ip_mc_list *pmc, int type, igmpv3_grec **ppgr)
{
	net_device *dev = pmc->interface->dev;
	if (!skb)
		skb = igmpv3_newpack(dev, (int)netdev_mtu_hint(dev));
	if (!skb)
		return nullptr;
	auto *pgr = (igmpv3_grec *)skb_put(skb, sizeof(igmpv3_grec));
	pgr->grec_type = (u8)type;
	pgr->grec_auxwords = 0;
	pgr->grec_nsrcs = 0;
	pgr->grec_mca = pmc->multiaddr;
	auto *pih = (igmpv3_report *)skb_transport_header(skb);
	pih->ngrec = htons((u16)(ntohs(pih->ngrec) + 1));
	*ppgr = pgr;
	return skb;
}

// Appends the group's record to skb and returns the packet to go on filling, which may be a
// different one: full packets are sent on the way. Null in or out means that no packet is pending,
// so calls can be chained, as igmpv3_send_cr does.
static sk_buff *add_grec(sk_buff *skb, ip_mc_list *pmc, int type, int gdeleted, int sdeleted) __requires(pmc->lock)
{
	if (pmc->multiaddr == all_hosts())
		return skb;
	bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	// An exclude list cannot be spread over several packets, since each such record replaces the
	// one before it. It is cut short instead, and the host then receives some traffic it did not
	// want, but misses none.
	bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
	ip_sf_list **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
	if (!*psf_list)
		goto empty_source;

	{
		auto *pih = skb ? (igmpv3_report *)skb_transport_header(skb) : nullptr;
		// If the full exclude record does not fit behind the earlier ones, those are sent first,
		// so that it is cut only when a whole packet is too small. Ten sources need 8 + 10 * 4 =
		// 48 bytes.
		if (truncate && pih && pih->ngrec &&
		    avail_room(skb) < (int)sizeof(igmpv3_grec) + grec_size(pmc, type, gdeleted, sdeleted) * 4) {
			(void)igmpv3_sendpack(skb);
			skb = igmpv3_newpack(pmc->interface->dev, (int)netdev_mtu_hint(pmc->interface->dev));
		}
	}
	{
		bool first = true;
		int scount = 0;
		igmpv3_grec *pgr = nullptr;
		ip_sf_list *psf_prev = nullptr, *psf_next;
		for (ip_sf_list *psf = *psf_list; psf; psf = psf_next) {
			psf_next = psf->sf_next;
			if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			// The mark is used up by this answer; left set, it would show up in a later one.
			if (isquery)
				psf->sf_gsresp = 0;
			// The first source also needs the record header, 12 bytes in all; each later one needs
			// 4.
			if (avail_room(skb) < 4 + (first ? (int)sizeof(igmpv3_grec) : 0)) {
				if (truncate && !first)
					break; // the rest of the record is cut
				// The count goes in before the send, because pgr points into the packet that is
				// given away.
				if (pgr)
					pgr->grec_nsrcs = htons((u16)scount);
				if (skb)
					(void)igmpv3_sendpack(skb);
				skb = igmpv3_newpack(pmc->interface->dev, (int)netdev_mtu_hint(pmc->interface->dev));
				first = true;
				scount = 0;
			}
			if (first) {
				skb = add_grhead(skb, pmc, type, &pgr);
				first = false;
			}
			if (!skb)
				return nullptr;
			auto *psrc = (u32 *)skb_put(skb, sizeof(u32));
			*psrc = psf->sf_inaddr;
			scount++;
			// Each record sent uses up one repeat of the change. An entry that exists only to
			// announce a removal is unlinked and freed with its last repeat; psf_prev then stays
			// where it is, since it still precedes the next entry.
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
				psf->sf_crcount--;
				if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
					if (psf_prev)
						psf_prev->sf_next = psf->sf_next;
					else
						*psf_list = psf->sf_next;
					kfree(psf);
					continue;
				}
			}
			psf_prev = psf;
		}
		if (!scount)
			goto empty_source;
		if (pgr)
			pgr->grec_nsrcs = htons((u16)scount);
		if (isquery)
			pmc->gsquery = 0;
		return skb;
	}

empty_source:
	// Allow and block records without sources say nothing. An empty mode record does have a
	// meaning, such as exclude nothing for a plain join, so it is written below.
	if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
		return skb;
	// A mode change is reported only while repeats remain, but a query is answered even with an
	// empty list.
	if (pmc->crcount || isquery) {
		if (skb && avail_room(skb) < (int)sizeof(igmpv3_grec)) {
			(void)igmpv3_sendpack(skb);
			skb = nullptr;
		}
		igmpv3_grec *pgr = nullptr;
		skb = add_grhead(skb, pmc, type, &pgr);
	}
	if (isquery)
		pmc->gsquery = 0;
	return skb;
}

// Reports the current state: of every group on the device if pmc is null, as a general query
// wants, or else of that one. Several groups share a packet as long as they fit.
static int igmpv3_send_report(in_device *in_dev, ip_mc_list *pmc)
{
	sk_buff *skb = nullptr;
	if (!pmc) {
		read_lock_bh(&in_dev->mc_list_lock);
		for (pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
			// add_grec would skip this group too; testing here saves taking its lock.
			if (pmc->multiaddr == all_hosts())
				continue;
			spin_lock_bh(&pmc->lock);
			int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
			skb = add_grec(skb, pmc, type, 0, 0);
			spin_unlock_bh(&pmc->lock);
		}
		read_unlock_bh(&in_dev->mc_list_lock);
	} else {
		spin_lock_bh(&pmc->lock);
		int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
		skb = add_grec(skb, pmc, type, 0, 0);
		spin_unlock_bh(&pmc->lock);
	}
	if (!skb)
		return 0;
	return igmpv3_sendpack(skb);
}

static int igmp_send_report(in_device *in_dev, ip_mc_list *pmc, int type)
{
	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return igmpv3_send_report(in_dev, pmc);
	u32 group = pmc ? pmc->multiaddr : 0;
	// Version 1 and 2 reports go to the group itself, so that its other members hear them and stay
	// silent. A leave goes to the routers.
	u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(IGMP_ALL_ROUTER) : group;
	net_device *dev = in_dev->dev;
	rtable *rt;
	if (igmp_route(dev, dst, &rt))
		return -1;
	unsigned hlen = (unsigned)(dev->hard_header_len + dev->needed_headroom + 15) & ~15u;
	sk_buff *skb = alloc_skb(IGMP_SIZE + hlen + dev->needed_tailroom, GFP_ATOMIC);
	if (!skb) {
		// The route has no owner yet on this path. After skb_dst_set it goes with the packet.
		ip_rt_put(rt);
		return -1;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	skb_reserve(skb, (int)hlen);
	igmp_ip_header(skb, rt, dst);
	skb_set_transport_header(skb, (int)(sizeof(iphdr) + 4));
	auto *ih = (igmphdr *)skb_put(skb, sizeof(igmphdr));
	ih->type = (u8)type;
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	ih->csum = ip_compute_csum(ih, sizeof(igmphdr));
	return ip_local_out(skb);
}

// ---- timer handlers -----------------------------------------------------

static void igmp_gq_timer_expire(unsigned long data)
{
	auto *in_dev = (in_device *)data;
	in_dev->mr_gq_running = 0;
	(void)igmpv3_send_report(in_dev, nullptr);
	// Gives back the reference that igmp_gq_start_timer took.
	in_dev_put(in_dev);
}

// Frees the sources that have no repeats left and keeps the rest in order, moving the list head if
// the first ones go.
static void igmpv3_clear_zeros(ip_sf_list **ppsf)
{
	ip_sf_list *prev = nullptr, *next;
	for (ip_sf_list *psf = *ppsf; psf; psf = next) {
		next = psf->sf_next;
		if (psf->sf_crcount == 0) {
			if (prev)
				prev->sf_next = next;
			else
				*ppsf = next;
			kfree(psf);
		} else {
			prev = psf;
		}
	}
}

// Sends one round of state changes and lowers each counter by one. The rounds follow one another
// through igmp_ifc_timer_expire. Records of deleted and live groups are gathered in the same
// packet.
static void igmpv3_send_cr(in_device *in_dev)
{
	sk_buff *skb = nullptr;

	// Deleted groups first.
	spin_lock_bh(&in_dev->mc_tomb_lock);
	ip_mc_list *pmc_prev = nullptr, *pmc_next;
	for (ip_mc_list *pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
		pmc_next = pmc->next;
		spin_lock(&pmc->lock);
		// For a group left in include mode, blocking its sources is the leave: first those that
		// were live, then those already being removed.
		if (pmc->sfmode == MCAST_INCLUDE) {
			skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 0);
			skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 1);
		}
		if (pmc->crcount) {
			// For a group left in exclude mode, the leave is a change to an empty include list.
			if (pmc->sfmode == MCAST_EXCLUDE)
				skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, 1, 0);
			pmc->crcount--;
			// Entries that need no further repeat would otherwise keep the record on mc_tomb for
			// good.
			if (pmc->crcount == 0) {
				igmpv3_clear_zeros(&pmc->tomb);
				igmpv3_clear_zeros(&pmc->sources);
			}
		}
		bool spent = pmc->crcount == 0 && !pmc->tomb && !pmc->sources;
		spin_unlock(&pmc->lock);
		if (spent) {
			if (pmc_prev)
				pmc_prev->next = pmc_next;
			else
				in_dev->mc_tomb = pmc_next;
			// The tomb record has its own reference on the device, taken in igmpv3_add_delrec.
			in_dev_put(pmc->interface);
			kfree(pmc);
		} else {
			pmc_prev = pmc;
		}
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);

	read_lock_bh(&in_dev->mc_list_lock);
	for (ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->lock);
		int type, dtype;
		// The list of an exclude filter names unwanted sources, so a new entry is a block and a
		// removed one an allow. With an include filter it is the other way round.
		if (pmc->sfcount[MCAST_EXCLUDE]) {
			type = IGMPV3_BLOCK_OLD_SOURCES;
			dtype = IGMPV3_ALLOW_NEW_SOURCES;
		} else {
			type = IGMPV3_ALLOW_NEW_SOURCES;
			dtype = IGMPV3_BLOCK_OLD_SOURCES;
		}
		skb = add_grec(skb, pmc, type, 0, 0);
		skb = add_grec(skb, pmc, dtype, 0, 1);
		if (pmc->crcount) {
			type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
			skb = add_grec(skb, pmc, type, 0, 0);
			pmc->crcount--;
		}
		spin_unlock_bh(&pmc->lock);
	}
	read_unlock_bh(&in_dev->mc_list_lock);
	if (skb)
		(void)igmpv3_sendpack(skb);
}

static void igmp_ifc_timer_expire(unsigned long data)
{
	auto *in_dev = (in_device *)data;
	igmpv3_send_cr(in_dev);
	// The restart takes its own reference before the one of this run is dropped. From a count of 2
	// the handler runs three times; records that began with a crcount of 2 are used up after the
	// second run.
	if (in_dev->mr_ifc_count) {
		in_dev->mr_ifc_count--;
		igmp_ifc_start_timer(in_dev, IGMP_UNSOLICITED_REPORT_INTERVAL);
	}
	in_dev_put(in_dev);
}

// Versions 1 and 2 have no state-change reports, so this does nothing in those modes. Otherwise a
// delay of 1 makes the random part 0, and the first report goes out 2 jiffies later.
static void igmp_ifc_event(in_device *in_dev)
{
	if (v1_mode(in_dev) || v2_mode(in_dev))
		return;
	in_dev->mr_ifc_count = igmp_rv(in_dev);
	igmp_ifc_start_timer(in_dev, 1);
}

static void igmp_timer_expire(unsigned long data)
{
	auto *im = (ip_mc_list *)data;
	in_device *in_dev = im->interface;
	spin_lock(&im->lock);
	im->tm_running = 0;
	// Unsolicited reports are repeated in case one is lost. The restart takes a reference of its
	// own, separate from the one dropped at the end.
	if (im->unsolicit_count) {
		im->unsolicit_count--;
		igmp_start_timer(im, IGMP_UNSOLICITED_REPORT_INTERVAL);
	}
	// Remembers that this host reported last; on leaving, version 2 sends a leave message only in
	// that case.
	im->reporter = 1;
	// igmpv3_send_report takes the same lock, so it must be free before the report is built.
	spin_unlock(&im->lock);
	if (v1_mode(in_dev))
		(void)igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
	else if (v2_mode(in_dev))
		(void)igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
	else
		(void)igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
	ip_ma_put(im);
}

// ---- receive ------------------------------------------------------------

// Marks the sources of a group-and-source query; 1 when the group has
// something to answer.
static int igmp_xmarksources(ip_mc_list *pmc, int nsrcs, const u32 *srcs) __requires(pmc->lock)
{
	int i, scount = 0;
	for (ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		if (scount == nsrcs)
			break;
		for (i = 0; i < nsrcs; i++) {
			// With an include-mode filter on the group no source is
			// taken as excluded: answering too often is safe.
			if (pmc->sfcount[MCAST_INCLUDE] || pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
				continue;
			if (srcs[i] == psf->sf_inaddr) {
				scount++;
				break;
			}
		}
	}
	// The answer will give the state of the whole group, so it must not be narrowed to marked
	// sources.
	pmc->gsquery = 0;
	// If the query lists two sources and every excluding filter blocks both, scount is 2 and no
	// answer is due. If one of them is still wanted, the group reports.
	if (scount == nsrcs)
		return 0; // every listed source is excluded: nothing to report
	return 1;
}

// In include mode, marks the queried sources that this host wants; is_in reads the marks and
// add_grec clears them. Returns 0 if none matches, and the group then stays silent.
static int igmp_marksources(ip_mc_list *pmc, int nsrcs, const u32 *srcs) __requires(pmc->lock)
{
	if (pmc->sfmode == MCAST_EXCLUDE)
		return igmp_xmarksources(pmc, nsrcs, srcs);
	int i, scount = 0;
	for (ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		if (scount == nsrcs)
			break;
		for (i = 0; i < nsrcs; i++)
			if (srcs[i] == psf->sf_inaddr) {
				psf->sf_gsresp = 1;
				scount++;
				break;
			}
	}
	// Without a match the flag is cleared, so that a later answer is not limited to sources nobody
	// marked.
	if (!scount) {
		pmc->gsquery = 0;
		return 0;
	}
	pmc->gsquery = 1;
	return 1;
}

static void igmpv3_clear_delrec(in_device *in_dev);

// Another member has already told the routers about the group, so the pending report is dropped
// and this host no longer counts as the last reporter.
static void igmp_heard_report(in_device *in_dev, u32 group)
{
	if (group == all_hosts())
		return;
	read_lock(&in_dev->mc_list_lock);
	for (ip_mc_list *im = in_dev->mc_list; im; im = im->next)
		if (im->multiaddr == group) {
			(void)igmp_stop_timer(im);
			break;
		}
	read_unlock(&in_dev->mc_list_lock);
}

// The version of a query follows from its size: 8 bytes with code 0 is version 1, 8 bytes with
// another code version 2, and 12 or more version 3. Sizes in between are ignored.
static void igmp_heard_query(in_device *in_dev, sk_buff *skb, int len)
{
	auto *ih = (igmphdr *)skb_transport_header(skb);
	auto *ih3 = (igmpv3_query *)skb_transport_header(skb);
	int max_delay;
	int mark = 0;
	u32 group = ih->group;

	if (len == 8) {
		if (ih->code == 0) {
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
			// Version 1 has only general queries, so the group field is disregarded and 0 selects
			// every group.
			group = 0;
		} else {
			// The code counts tenths of a second: 100 asks for an answer within 10 seconds.
			max_delay = ih->code * (HZ / IGMP_TIMER_SCALE);
			in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
		}
		// An older querier: forget the version 3 state changes.
		in_dev->mr_ifc_count = 0;
		// Gives back the reference of a timer that was still pending.
		if (del_timer(&in_dev->mr_ifc_timer))
			__in_dev_put(in_dev);
		igmpv3_clear_delrec(in_dev);
	} else if (len < 12) {
		return;
	} else {
		if (!pskb_may_pull(skb, sizeof(igmpv3_query)))
			return;
		// A pull can move the header, so the pointer is taken again after each one.
		ih3 = (igmpv3_query *)skb_transport_header(skb);
		if (ih3->nsrcs) {
			if (!pskb_may_pull(skb, sizeof(igmpv3_query) + ntohs(ih3->nsrcs) * sizeof(u32)))
				return;
			ih3 = (igmpv3_query *)skb_transport_header(skb);
		}
		max_delay = (int)igmpv3_mrc(ih3->code) * (HZ / IGMP_TIMER_SCALE);
		// igmp_start_timer divides by this value, so it must be at least 1.
		if (!max_delay)
			max_delay = 1;
		in_dev->mr_maxdelay = (unsigned long)max_delay;
		// A robustness value of 0 in the query leaves the earlier one in force.
		if (ih3->qrv_s & 7)
			in_dev->mr_qrv = ih3->qrv_s & 7;
		if (!group) {
			if (ih3->nsrcs)
				return; // a general query with sources is malformed
			// A general query gets one combined report through the device's timer instead of one
			// timer for each group.
			igmp_gq_start_timer(in_dev);
			return;
		}
		mark = ih3->nsrcs != 0;
	}

	read_lock(&in_dev->mc_list_lock);
	for (ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
		if (group && group != im->multiaddr)
			continue;
		if (im->multiaddr == all_hosts())
			continue;
		spin_lock_bh(&im->lock);
		int changed;
		// A pending answer for the whole group must not shrink to a few sources: 0 && 1 stays 0. A
		// pending answer about sources stays narrow only if this query also names sources.
		if (im->tm_running)
			im->gsquery = im->gsquery && mark;
		else
			im->gsquery = (unsigned char)mark;
		// The sources are compared only if the answer is limited to them; any other query always
		// needs an answer.
		changed = !im->gsquery || igmp_marksources(im, ntohs(ih3->nsrcs), ih3->srcs);
		spin_unlock_bh(&im->lock);
		// igmp_mod_timer takes im->lock itself, so it is called after the unlock.
		if (changed)
			igmp_mod_timer(im, max_delay);
	}
	read_unlock(&in_dev->mc_list_lock);
}

static void igmp_rcv_drop(sk_buff *skb, struct net *net)
{
	IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
	kfree_skb(skb);
}

// Consumes skb and returns 0 in each case. It reads the device's IGMP state under RCU, so the
// caller must hold the RCU read lock.
extern "C" int igmp_rcv(sk_buff *skb)
{
	in_device *in_dev = __in_dev_get_rcu(skb->dev);
	struct net *net = dev_net(skb->dev);
	if (!in_dev) {
		kfree_skb(skb);
		return 0;
	}
	int len = (int)skb->len;
	if (!pskb_may_pull(skb, sizeof(igmphdr))) {
		igmp_rcv_drop(skb, net);
		return 0;
	}
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (!csum_fold(skb->csum))
			break;
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = 0;
		if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))) {
			igmp_rcv_drop(skb, net);
			return 0;
		}
		break;
	default:
		break;
	}

	auto *ih = (igmphdr *)skb_transport_header(skb);
	switch (ih->type) {
	case IGMP_HOST_MEMBERSHIP_QUERY:
		igmp_heard_query(in_dev, skb, len);
		break;
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT:
		// Our own report looped back has an output route.
		if (skb_rtable(skb)->fl.iif == 0)
			break;
		// A report sent to this host alone was not heard by the routers, so it must not silence
		// our own.
		if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST)
			igmp_heard_report(in_dev, ih->group);
		break;
	default:
		break;
	}
	kfree_skb(skb);
	return 0;
}

// ---- source filter bookkeeping ------------------------------------------

// Marks every source's state before a change.
static void sf_markstate(ip_mc_list *pmc) __requires(pmc->lock)
{
	// sf_oldin records whether the source is part of the effective filter: excluded by every
	// excluding filter and included by none, or, without such filters, included by at least one.
	// sf_setstate repeats the same test after the change.
	unsigned long mca_xcount = pmc->sfcount[MCAST_EXCLUDE];
	for (ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		if (pmc->sfcount[MCAST_EXCLUDE])
			psf->sf_oldin = mca_xcount == psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
		else
			psf->sf_oldin = psf->sf_count[MCAST_INCLUDE] != 0;
}

// Compares each source with the state sf_markstate saved and sets up reports for those that
// changed; returns how many did. It must run under the same hold of the lock as the marking, or
// the comparison means nothing.
static int sf_setstate(ip_mc_list *pmc) __requires(pmc->lock)
{
	int qrv = pmc->interface->mr_qrv;
	int mca_xcount = (int)pmc->sfcount[MCAST_EXCLUDE];
	int rv = 0;
	for (ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
		int new_in;
		if (pmc->sfcount[MCAST_EXCLUDE])
			new_in = mca_xcount == (int)psf->sf_count[MCAST_EXCLUDE] && !psf->sf_count[MCAST_INCLUDE];
		else
			new_in = psf->sf_count[MCAST_INCLUDE] != 0;
		if (new_in) {
			if (!psf->sf_oldin) {
				// The source has come back while its removal was still being announced. The tomb
				// entry goes, otherwise both an allow and a block would be sent for it.
				ip_sf_list *prev = nullptr, *dpsf;
				for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next) {
					if (dpsf->sf_inaddr == psf->sf_inaddr)
						break;
					prev = dpsf;
				}
				if (dpsf) {
					if (prev)
						prev->sf_next = dpsf->sf_next;
					else
						pmc->tomb = dpsf->sf_next;
					kfree(dpsf);
				}
				psf->sf_crcount = (unsigned char)qrv;
				rv++;
			}
		} else if (psf->sf_oldin) {
			psf->sf_crcount = 0;
			ip_sf_list *dpsf;
			for (dpsf = pmc->tomb; dpsf; dpsf = dpsf->sf_next)
				if (dpsf->sf_inaddr == psf->sf_inaddr)
					break;
			if (!dpsf) {
				// The tomb gets a copy, because the entry itself stays in the list for the filters
				// that still count it. Without memory this one change goes unreported.
				dpsf = (ip_sf_list *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
				if (!dpsf)
					continue;
				*dpsf = *psf;
				dpsf->sf_next = pmc->tomb;
				pmc->tomb = dpsf;
			}
			// A removal that is already being announced starts over with the full number of
			// repeats.
			dpsf->sf_crcount = (unsigned char)qrv;
			rv++;
		}
	}
	return rv;
}

// Takes one filter's claim off a source. Returns -ESRCH if there was none, 1 if the source is gone
// and its removal has to be reported, and 0 otherwise.
static int ip_mc_del1_src(ip_mc_list *pmc, int sfmode, u32 *psfsrc) __requires(pmc->lock)
{
	ip_sf_list *psf, *psf_prev = nullptr;
	for (psf = pmc->sources; psf; psf = psf->sf_next) {
		if (psf->sf_inaddr == *psfsrc)
			break;
		psf_prev = psf;
	}
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	if (psf->sf_count[sfmode] == 0)
		ip_rt_multicast_event(pmc->interface);
	int rv = 0;
	if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
		in_device *in_dev = pmc->interface;
		if (psf_prev)
			psf_prev->sf_next = psf->sf_next;
		else
			pmc->sources = psf->sf_next;
		// The entry leaves the source list here, so sf_setstate will not see it; it moves to the
		// tomb itself. A source that was not in effect, or one under version 1 or 2, needs no
		// report and is freed.
		if (psf->sf_oldin && !v1_mode(in_dev) && !v2_mode(in_dev)) {
			psf->sf_crcount = igmp_rv(in_dev);
			psf->sf_next = pmc->tomb;
			pmc->tomb = psf;
			rv = 1;
		} else {
			kfree(psf);
		}
	}
	return rv;
}

static ip_mc_list *ip_mc_find(in_device *in_dev, u32 mca) __requires_shared(in_dev->mc_list_lock)
{
	ip_mc_list *pmc;
	for (pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		if (pmc->multiaddr == mca)
			break;
	return pmc;
}

// The group's record, locked, in *pmcp; false when there is none. Its lock
// is taken before the list's is let go, so that the record cannot leave in
// between.
static bool ip_mc_lock_record(in_device *in_dev, u32 mca, ip_mc_list **pmcp) __try_acquires(true, (*pmcp)->lock)
{
	read_lock_bh(&in_dev->mc_list_lock);
	*pmcp = ip_mc_find(in_dev, mca);
	if (!*pmcp) {
		read_unlock_bh(&in_dev->mc_list_lock);
		return false;
	}
	spin_lock_bh(&(*pmcp)->lock);
	read_unlock_bh(&in_dev->mc_list_lock);
	return true;
}

// The mode record carries the full source list, so repeats still pending for single sources are
// cancelled. The group counter makes igmpv3_send_cr send the record.
static void ip_mc_mode_changed(ip_mc_list *pmc, in_device *in_dev) __requires(pmc->lock)
{
	pmc->crcount = in_dev->mr_ifc_count = igmp_rv(in_dev);
	for (ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
		psf->sf_crcount = 0;
	igmp_ifc_event(in_dev);
}

// Removes sources from a group's filter. With delta 0 the filter itself goes as well, and its mode
// count drops by one; otherwise only its list changes.
extern "C" int ip_mc_del_src(in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	ip_mc_list *pmc;
	if (!ip_mc_lock_record(in_dev, *pmca, &pmc))
		return -ESRCH;
	sf_markstate(pmc);
	int err = 0;
	if (!delta) {
		if (!pmc->sfcount[sfmode]) {
			spin_unlock_bh(&pmc->lock);
			return -EINVAL;
		}
		pmc->sfcount[sfmode]--;
	}
	int changerec = 0;
	for (int i = 0; i < sfcount; i++) {
		int rv = ip_mc_del1_src(pmc, sfmode, &psfsrc[i]);
		changerec |= rv > 0;
		// Keeps the first error but goes on, so the remaining sources are still removed.
		if (!err && rv < 0)
			err = rv;
	}
	// When the last excluding filter is gone and including ones remain, the group changes to
	// include mode. That record covers the single source changes too.
	if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE]) {
		pmc->sfmode = MCAST_INCLUDE;
		ip_mc_mode_changed(pmc, in_dev);
	} else if (sf_setstate(pmc) || changerec) {
		igmp_ifc_event(pmc->interface);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

// Adds one filter's claim on a source. A new entry goes to the end of the list, where the search
// left psf_prev, and starts with both counts at 0.
static int ip_mc_add1_src(ip_mc_list *pmc, int sfmode, u32 *psfsrc) __requires(pmc->lock)
{
	ip_sf_list *psf, *psf_prev = nullptr;
	for (psf = pmc->sources; psf; psf = psf->sf_next) {
		if (psf->sf_inaddr == *psfsrc)
			break;
		psf_prev = psf;
	}
	if (!psf) {
		psf = (ip_sf_list *)kzalloc(sizeof(*psf), GFP_ATOMIC);
		if (!psf)
			return -ENOBUFS;
		psf->sf_inaddr = *psfsrc;
		if (psf_prev)
			psf_prev->sf_next = psf;
		else
			pmc->sources = psf;
	}
	psf->sf_count[sfmode]++;
	if (psf->sf_count[sfmode] == 1)
		ip_rt_multicast_event(pmc->interface);
	return 0;
}

// Adds sources to a group's filter, and with delta 0 also counts a new filter of that mode. Either
// all the sources are added or none.
extern "C" int ip_mc_add_src(in_device *in_dev, u32 *pmca, int sfmode, int sfcount, u32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	ip_mc_list *pmc;
	if (!ip_mc_lock_record(in_dev, *pmca, &pmc))
		return -ESRCH;
	sf_markstate(pmc);
	int isexclude = pmc->sfmode == MCAST_EXCLUDE;
	if (!delta)
		pmc->sfcount[sfmode]++;
	int err = 0, i;
	for (i = 0; i < sfcount; i++) {
		err = ip_mc_add1_src(pmc, sfmode, &psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->sfcount[sfmode]--;
		// Entry i failed and added nothing, so only those before it are undone: a failure at 2
		// removes 0 and 1.
		for (int j = 0; j < i; j++)
			(void)ip_mc_del1_src(pmc, sfmode, &psfsrc[j]);
	} else if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
		// One excluding filter is enough to put the whole group in exclude mode.
		pmc->sfmode = pmc->sfcount[MCAST_EXCLUDE] ? MCAST_EXCLUDE : MCAST_INCLUDE;
		ip_mc_mode_changed(pmc, in_dev);
	} else if (sf_setstate(pmc)) {
		igmp_ifc_event(in_dev);
	}
	spin_unlock_bh(&pmc->lock);
	return err;
}

// Frees both lists and returns the group to the state ip_mc_new_group gives it: exclude mode with
// one filter and no sources, which accepts every sender.
static void ip_mc_clear_src(ip_mc_list *pmc) __requires(pmc->lock)
{
	ip_sf_list *next;
	for (ip_sf_list *psf = pmc->tomb; psf; psf = next) {
		next = psf->sf_next;
		kfree(psf);
	}
	pmc->tomb = nullptr;
	for (ip_sf_list *psf = pmc->sources; psf; psf = next) {
		next = psf->sf_next;
		kfree(psf);
	}
	pmc->sources = nullptr;
	pmc->sfmode = MCAST_EXCLUDE;
	pmc->sfcount[MCAST_INCLUDE] = 0;
	pmc->sfcount[MCAST_EXCLUDE] = 1;
}

// ---- deleted groups -----------------------------------------------------

// Fills a tomb record from its group's state; the record is not yet on
// mc_tomb, so no other path reaches it.
static void igmpv3_fill_delrec(ip_mc_list *pmc, ip_mc_list *im, unsigned char crcount) __requires(im->lock)
	__no_lock_analysis
{
	pmc->crcount = crcount;
	pmc->sfmode = im->sfmode;
	if (pmc->sfmode == MCAST_INCLUDE) {
		// The lists are moved, not copied, and the group's pointers cleared, so that
		// ip_mc_clear_src does not free them a second time. In exclude mode they stay behind,
		// since the leave record is empty.
		pmc->tomb = im->tomb;
		pmc->sources = im->sources;
		im->tomb = im->sources = nullptr;
		for (ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
			psf->sf_crcount = pmc->crcount;
	}
}

static void igmpv3_add_delrec(in_device *in_dev, ip_mc_list *im)
{
	// Allocated before the lock is taken, as GFP_KERNEL may sleep. Without memory the leave is not
	// reported.
	auto *pmc = (ip_mc_list *)kzalloc(sizeof(ip_mc_list), GFP_KERNEL);
	if (!pmc)
		return;
	spin_lock_bh(&im->lock);
	spin_lock_init(&pmc->lock);
	in_dev_hold(in_dev);
	pmc->interface = im->interface;
	pmc->multiaddr = im->multiaddr;
	igmpv3_fill_delrec(pmc, im, igmp_rv(in_dev));
	spin_unlock_bh(&im->lock);
	spin_lock_bh(&in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
}

// The record is off mc_tomb: no other path reaches it.
static void igmpv3_free_delrec(ip_mc_list *pmc) __no_lock_analysis
{
	ip_sf_list *next;
	for (ip_sf_list *psf = pmc->tomb; psf; psf = next) {
		next = psf->sf_next;
		kfree(psf);
	}
	for (ip_sf_list *psf = pmc->sources; psf; psf = next) {
		next = psf->sf_next;
		kfree(psf);
	}
	in_dev_put(pmc->interface);
	kfree(pmc);
}

// Cancels the pending leave of a group that is joined again. The record is unlinked under the lock
// and freed after it.
static void igmpv3_del_delrec(in_device *in_dev, u32 multiaddr)
{
	spin_lock_bh(&in_dev->mc_tomb_lock);
	ip_mc_list *pmc, *prev = nullptr;
	for (pmc = in_dev->mc_tomb; pmc; pmc = pmc->next) {
		if (pmc->multiaddr == multiaddr)
			break;
		prev = pmc;
	}
	if (pmc) {
		if (prev)
			prev->next = pmc->next;
		else
			in_dev->mc_tomb = pmc->next;
	}
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	if (pmc)
		igmpv3_free_delrec(pmc);
}

// Forgets the pending removals, both the deleted groups and the tomb lists of the live ones. Each
// list is detached under its lock and freed afterwards, so the locks are held only briefly.
static void igmpv3_clear_delrec(in_device *in_dev)
{
	spin_lock_bh(&in_dev->mc_tomb_lock);
	ip_mc_list *pmc = in_dev->mc_tomb;
	in_dev->mc_tomb = nullptr;
	spin_unlock_bh(&in_dev->mc_tomb_lock);
	for (ip_mc_list *next; pmc; pmc = next) {
		next = pmc->next;
		igmpv3_free_delrec(pmc);
	}
	read_lock_bh(&in_dev->mc_list_lock);
	for (pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
		spin_lock_bh(&pmc->lock);
		ip_sf_list *psf = pmc->tomb;
		pmc->tomb = nullptr;
		spin_unlock_bh(&pmc->lock);
		for (ip_sf_list *next; psf; psf = next) {
			next = psf->sf_next;
			kfree(psf);
		}
	}
	read_unlock_bh(&in_dev->mc_list_lock);
}

// ---- group announce and drop --------------------------------------------

static void ip_mc_filter_add(in_device *in_dev, u32 addr)
{
	u8 buf[MAX_ADDR_LEN];
	net_device *dev = in_dev->dev;
	// The device gets an address only if the group could be mapped to one. ip_mc_filter_del makes
	// the same test, so additions and removals stay in balance.
	if (arp_mc_map(addr, buf, dev, 0) == 0)
		(void)dev_mc_add(dev, buf, dev->addr_len, 0);
}

static void ip_mc_filter_del(in_device *in_dev, u32 addr)
{
	u8 buf[MAX_ADDR_LEN];
	net_device *dev = in_dev->dev;
	if (arp_mc_map(addr, buf, dev, 0) == 0)
		(void)dev_mc_delete(dev, buf, dev->addr_len, 0);
}

// Withdraws a group from the device and from the routers but leaves it on mc_list. The loaded flag
// lets it be called again without removing the address twice.
static void igmp_group_dropped(ip_mc_list *im)
{
	in_device *in_dev = im->interface;
	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (im->multiaddr == all_hosts())
		return;
	bool reporter = igmp_stop_timer(im);
	if (!in_dev->dead) {
		if (v1_mode(in_dev)) {
			// Version 1 has no leave.
		} else if (v2_mode(in_dev)) {
			// If another host reported last, the group still has a member there and no leave is
			// needed.
			if (reporter)
				(void)igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		} else {
			// Must come before ip_mc_clear_src below, because the tomb record takes over the
			// source lists.
			igmpv3_add_delrec(in_dev, im);
			igmp_ifc_event(in_dev);
		}
	}
	spin_lock_bh(&im->lock);
	ip_mc_clear_src(im);
	spin_unlock_bh(&im->lock);
}

// Starts the version-3 state-change reports of a group that joined.
static void igmp_announce_change(ip_mc_list *im, in_device *in_dev)
{
	spin_lock_bh(&im->lock);
	im->crcount = in_dev->mr_ifc_count = igmp_rv(in_dev);
	spin_unlock_bh(&im->lock);
	igmp_ifc_event(in_dev);
}

// Counterpart of igmp_group_dropped: puts the address in the device filter once and starts the
// reports. The all-hosts group gets its address but is never reported.
static void igmp_group_added(ip_mc_list *im)
{
	in_device *in_dev = im->interface;
	if (!im->loaded) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (im->multiaddr == all_hosts() || in_dev->dead)
		return;
	if (v1_mode(in_dev) || v2_mode(in_dev)) {
		spin_lock_bh(&im->lock);
		igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
		spin_unlock_bh(&im->lock);
		return;
	}
	igmp_announce_change(im, in_dev);
}

// A new group before mc_list holds it: no other path reaches it.
static ip_mc_list *ip_mc_new_group(in_device *in_dev, u32 addr) __no_lock_analysis
{
	auto *im = (ip_mc_list *)kzalloc(sizeof(ip_mc_list), GFP_KERNEL);
	if (!im)
		return nullptr;
	// users counts the joins and refcnt the references. The first reference is that of mc_list,
	// dropped in ip_mc_dec_group or ip_mc_destroy_dev.
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	// A plain join excludes nothing, so traffic from any source is accepted until a filter says
	// otherwise.
	im->sfmode = MCAST_EXCLUDE;
	im->sfcount[MCAST_EXCLUDE] = 1;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	setup_timer(&im->timer, igmp_timer_expire, (unsigned long)im);
	im->unsolicit_count = IGMP_UNSOLICITED_COUNT;
	return im;
}

extern "C" void ip_mc_inc_group(in_device *in_dev, u32 addr)
{
	ASSERT_RTNL();
	ip_mc_list *im;
	for (im = in_dev_mc_list_rtnl(in_dev); im; im = im->next)
		if (im->multiaddr == addr) {
			// A further join only counts up and adds one more excluding filter without sources; no
			// new record is made.
			im->users++;
			(void)ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	im = ip_mc_new_group(in_dev, addr);
	if (!im)
		return;
	write_lock_bh(&in_dev->mc_list_lock);
	im->next = in_dev->mc_list;
	in_dev->mc_list = im;
	in_dev->mc_count++;
	write_unlock_bh(&in_dev->mc_list_lock);
	// A leave of the same group may still be repeating and would contradict this join, so it goes
	// before the join is announced.
	igmpv3_del_delrec(in_dev, im->multiaddr);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}

extern "C" void ip_mc_dec_group(in_device *in_dev, u32 addr)
{
	ASSERT_RTNL();
	// RTNL keeps the list as it is; the write lock is for its readers.
	for (ip_mc_list **ip = &in_dev->mc_list, *i; (i = *ip) != nullptr; ip = &i->next) {
		if (i->multiaddr != addr)
			continue;
		// Only the last leave removes the group. It is unlinked before its reports are handled,
		// and the list's reference is dropped last, because a running timer handler may still hold
		// its own.
		if (--i->users == 0) {
			write_lock_bh(&in_dev->mc_list_lock);
			*ip = i->next;
			in_dev->mc_count--;
			write_unlock_bh(&in_dev->mc_list_lock);
			igmp_group_dropped(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
			return;
		}
		break;
	}
}

// Reports a membership again without changing it, for instance to make the routers notice it anew.
extern "C" void ip_mc_rejoin_group(ip_mc_list *im)
{
	in_device *in_dev = im->interface;
	if (im->multiaddr == all_hosts())
		return;
	if (v1_mode(in_dev) || v2_mode(in_dev)) {
		igmp_mod_timer(im, IGMP_INITIAL_REPORT_DELAY);
		return;
	}
	igmp_announce_change(im, in_dev);
}

// Together with ip_mc_remap, takes the groups off the device and puts them back, while the
// membership records stay on mc_list.
extern "C" void ip_mc_unmap(in_device *in_dev)
{
	ASSERT_RTNL();
	for (ip_mc_list *i = in_dev_mc_list_rtnl(in_dev); i; i = i->next)
		igmp_group_dropped(i);
}

extern "C" void ip_mc_remap(in_device *in_dev)
{
	ASSERT_RTNL();
	for (ip_mc_list *i = in_dev_mc_list_rtnl(in_dev); i; i = i->next)
		igmp_group_added(i);
}

// Stops multicast on the device but keeps the groups. They are dropped first, because that may
// start the change timer and add tomb records; only then are the timers stopped and the tomb
// cleared.
extern "C" void ip_mc_down(in_device *in_dev)
{
	ASSERT_RTNL();
	for (ip_mc_list *i = in_dev_mc_list_rtnl(in_dev); i; i = i->next)
		igmp_group_dropped(i);
	// With the count at 0, a handler that is still running does not start the timer again.
	in_dev->mr_ifc_count = 0;
	if (del_timer(&in_dev->mr_ifc_timer))
		__in_dev_put(in_dev);
	in_dev->mr_gq_running = 0;
	if (del_timer(&in_dev->mr_gq_timer))
		__in_dev_put(in_dev);
	igmpv3_clear_delrec(in_dev);
	// Takes back the join made in ip_mc_up.
	ip_mc_dec_group(in_dev, all_hosts());
}

// Before dev->ip_ptr names in_dev: no other path reaches it.
extern "C" void ip_mc_init_dev(in_device *in_dev) __no_lock_analysis
{
	ASSERT_RTNL();
	in_dev->mc_tomb = nullptr;
	in_dev->mr_gq_running = 0;
	setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, (unsigned long)in_dev);
	in_dev->mr_ifc_count = 0;
	in_dev->mc_count = 0;
	setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, (unsigned long)in_dev);
	// These values hold until a version 3 query brings the querier's own.
	in_dev->mr_qrv = IGMP_UNSOLICITED_COUNT;
	in_dev->mr_maxdelay = IGMP_QUERY_RESPONSE_INTERVAL;
	rwlock_init(&in_dev->mc_list_lock);
	spin_lock_init(&in_dev->mc_tomb_lock);
}

extern "C" void ip_mc_up(in_device *in_dev)
{
	ASSERT_RTNL();
	// Every host belongs to this group. The loop below meets it a second time, but its loaded flag
	// is already set, so nothing more happens to it.
	ip_mc_inc_group(in_dev, all_hosts());
	for (ip_mc_list *i = in_dev_mc_list_rtnl(in_dev); i; i = i->next)
		igmp_group_added(i);
}

extern "C" void ip_mc_destroy_dev(in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_down(in_dev);
	write_lock_bh(&in_dev->mc_list_lock);
	ip_mc_list *i;
	// The lock is let go while a group is dropped, since that may sleep in an allocation and takes
	// other locks. The head is therefore read afresh on each pass.
	while ((i = in_dev->mc_list) != nullptr) {
		in_dev->mc_list = i->next;
		in_dev->mc_count--;
		write_unlock_bh(&in_dev->mc_list_lock);
		igmp_group_dropped(i);
		ip_ma_put(i);
		write_lock_bh(&in_dev->mc_list_lock);
	}
	write_unlock_bh(&in_dev->mc_list_lock);
}

// ---- delivery decision --------------------------------------------------

extern "C" int ip_check_mc(in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto)
{
	int rv = 0;
	read_lock(&in_dev->mc_list_lock);
	ip_mc_list *im;
	for (im = in_dev->mc_list; im; im = im->next)
		if (im->multiaddr == mc_addr)
			break;
	// IGMP messages to a joined group are accepted from any source, so that source filters cannot
	// hide reports and queries.
	if (im && proto == IPPROTO_IGMP) {
		rv = 1;
	} else if (im) {
		spin_lock_bh(&im->lock);
		ip_sf_list *psf;
		for (psf = im->sources; psf; psf = psf->sf_next)
			if (psf->sf_inaddr == src_addr)
				break;
		// A listed source is accepted if a filter includes it or if at least one excluding filter
		// does not list it: 2 of 3 gives 1, 3 of 3 gives 0. An unlisted source needs an excluding
		// filter to exist. A group that was not joined keeps 0.
		if (psf)
			rv = psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
		else
			rv = im->sfcount[MCAST_EXCLUDE] != 0;
		// A source of 0 asks about the group as a whole, so the filter does not apply.
		if (src_addr == 0)
			rv = 1;
		spin_unlock_bh(&im->lock);
	}
	read_unlock(&in_dev->mc_list_lock);
	return rv;
}

// ---- the protocol -------------------------------------------------------

const net_protocol igmp_protocol = {
	.handler = igmp_rcv,
	.netns_ok = 1,
};
