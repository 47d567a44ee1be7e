// Neighbour-table changes over routing netlink, sent through a netlink
// socket as a program would: times in 64-bit milliseconds land in the
// table's parameters without losing their high bits, the read-only
// reachable time is ignored, and the refusals of a change.
#include "ktest_net.h"
#include "net/arp.h"
#include "net/neighbour.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/string.h"

namespace {

// A change request built attribute by attribute.
struct kt_ntbl_req {
	nlmsghdr h;
	ndtmsg m;
	char attrs[128];
	unsigned used;

	void begin(int seq)
	{
		memset(this, 0, sizeof(*this));
		h.nlmsg_type = RTM_SETNEIGHTBL;
		h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
		h.nlmsg_seq = (u32)seq;
		m.ndtm_family = AF_INET;
	}
	nla_header *put(int type, const void *data, unsigned len)
	{
		auto *a = (nla_header *)(attrs + used);
		a->type = (u16)type;
		a->len = (u16)(NLA_HDRLEN + len);
		if (data)
			memcpy(a + 1, data, len);
		used += NLA_ALIGN(NLA_HDRLEN + len);
		return a;
	}
	void put_u64(int type, u64 v) { put(type, &v, sizeof(v)); }
	// Opens a nest; close() sets its length to what was put since.
	nla_header *open(int type) { return put(type, nullptr, 0); }
	void close(nla_header *nest) { nest->len = (u16)((char *)attrs + used - (char *)nest); }
	unsigned len()
	{
		h.nlmsg_len = (u32)(NLMSG_LENGTH(sizeof(ndtmsg)) + used);
		return h.nlmsg_len;
	}
};

// The ARP table's stale time and collection interval, read under its lock.
void kt_arp_times(int *stale, int *gc)
{
	read_lock_bh(&arp_tbl.lock);
	*stale = arp_tbl.parms.gc_staletime;
	*gc = arp_tbl.gc_interval;
	read_unlock_bh(&arp_tbl.lock);
}

} // namespace

KTEST(net_neigh_table_change_keeps_long_times)
{
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	read_lock_bh(&arp_tbl.lock);
	int old_stale = arp_tbl.parms.gc_staletime;
	int old_gc = arp_tbl.gc_interval;
	read_unlock_bh(&arp_tbl.lock);

	static kt_ntbl_req req;
	req.begin(1);
	req.put(NDTA_NAME, "arp_cache", 10);
	// 2^32 ms + 5 s: cut to 32 bits it would be 5 s.
	req.put_u64(NDTA_GC_INTERVAL, (1ULL << 32) + 5000);
	nla_header *nest = req.open(NDTA_PARMS);
	req.put_u64(NDTPA_GC_STALETIME, (1ULL << 32) + 5000);
	req.put_u64(NDTPA_REACHABLE_TIME, 1234);
	req.close(nest);
	KEXPECT(ktest_netlink_request(s, &req, req.len()) == 0);
	read_lock_bh(&arp_tbl.lock);
	int stale = arp_tbl.parms.gc_staletime, reach = arp_tbl.parms.reachable_time, gc = arp_tbl.gc_interval;
	read_unlock_bh(&arp_tbl.lock);
	KEXPECT(stale == INT_MAX);
	KEXPECT(gc == INT_MAX);
	// Drawn from the base time (seconds), never the 1234 ms asked.
	KEXPECT(reach != 1234);

	// 2^31 ms does not turn negative either.
	req.begin(2);
	req.put(NDTA_NAME, "arp_cache", 10);
	nest = req.open(NDTA_PARMS);
	req.put_u64(NDTPA_GC_STALETIME, 1ULL << 31);
	req.close(nest);
	KEXPECT(ktest_netlink_request(s, &req, req.len()) == 0);
	kt_arp_times(&stale, &gc);
	KEXPECT(stale == INT_MAX);

	// Back to what it was, through the same request.
	req.begin(3);
	req.put(NDTA_NAME, "arp_cache", 10);
	req.put_u64(NDTA_GC_INTERVAL, jiffies_to_msecs((unsigned long)old_gc));
	nest = req.open(NDTA_PARMS);
	req.put_u64(NDTPA_GC_STALETIME, jiffies_to_msecs((unsigned long)old_stale));
	req.close(nest);
	KEXPECT(ktest_netlink_request(s, &req, req.len()) == 0);
	kt_arp_times(&stale, &gc);
	KEXPECT(stale == old_stale && gc == old_gc);

	// Refusals: no name, a name no table has, a set of no device.
	req.begin(4);
	req.put_u64(NDTA_GC_INTERVAL, 1000);
	KEXPECT(ktest_netlink_request(s, &req, req.len()) == -EINVAL);
	req.begin(5);
	req.put(NDTA_NAME, "no_cache", 9);
	KEXPECT(ktest_netlink_request(s, &req, req.len()) == -ENOENT);
	req.begin(6);
	req.put(NDTA_NAME, "arp_cache", 10);
	nest = req.open(NDTA_PARMS);
	u32 nosuch = 0x7ffffff0;
	req.put(NDTPA_IFINDEX, &nosuch, sizeof(nosuch));
	req.close(nest);
	KEXPECT(ktest_netlink_request(s, &req, req.len()) == -ENOENT);
	kt_arp_times(&stale, &gc);
	KEXPECT(gc == old_gc);
	sock_release(s);
}
