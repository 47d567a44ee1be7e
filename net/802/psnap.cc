// SNAP over 802.2 SAP 0xAA: clients found by their 5-byte identifier.
#include "net/llc.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Carries SNAP clients over one shared LLC service access point, which snap_init opens. Received
// frames reach snap_rcv, which looks up their first five bytes in a client list and hands the
// frame to the match; sent frames go through snap_request, which puts the client's five bytes in
// front. Writers of the list hold snap_lock, while the receive path reads it under RCU.
LIST_HEAD(snap_list);
DEFINE_SPINLOCK(snap_lock);
llc_sap *snap_sap;
packet_type snap_packet_type = {
	.type = __builtin_bswap16(0x0004),
	.dev = nullptr,
	.func = nullptr,
	.tap_owner = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

datalink_proto *find_snap_client_locked(const unsigned char *desc)
{
	datalink_proto *p;
	list_for_each_entry(p, &snap_list, node)
		if (!memcmp(p->type, desc, 5))
			return p;
	return nullptr;
}

// Returns the client's result, or 1 after freeing a frame that is too short or has no client. Once
// rcvfunc is called, the buffer is the client's.
int snap_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
	int rc = 1;
	(void)pt;
	if (!pskb_may_pull(skb, 5))
		goto drop;
	{
		rcu_read_lock();
		datalink_proto *proto = find_snap_client_locked(skb->head + skb->transport_header);
		if (proto) {
			// Past the identifier: the client sees its own payload, and a
			// receive checksum no longer covers the identifier.
			skb->transport_header += 5;
			skb_pull_rcsum(skb, 5);
			rc = proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
		}
		rcu_read_unlock();
		if (!proto)
			goto drop;
	}
	return rc;
drop:
	kfree_skb(skb);
	return rc;
}

int snap_request(datalink_proto *dl, sk_buff *skb, const unsigned char *dest)
{
	memcpy(skb_push(skb, 5), dl->type, 5);
	(void)llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
	return 0;
}

} // namespace

extern "C" {

datalink_proto *find_snap_client(const unsigned char *desc)
{
	rcu_read_lock();
	datalink_proto *p = find_snap_client_locked(desc);
	rcu_read_unlock();
	return p;
}

// Returns null both for an identifier already registered and when memory runs out. Check and
// insertion share one hold of snap_lock, so two callers cannot add the same identifier.
datalink_proto *register_snap_client(const unsigned char *desc, llc_rcv_func rcvfunc)
{
	datalink_proto *proto = nullptr;
	spin_lock_bh(&snap_lock);
	if (find_snap_client_locked(desc))
		goto out;
	proto = (datalink_proto *)kmalloc(sizeof(*proto), GFP_ATOMIC);
	if (proto) {
		memcpy(proto->type, desc, 5);
		proto->rcvfunc = rcvfunc;
		proto->header_length = 5 + 3;
		proto->request = snap_request;
		proto->sap = nullptr;
		list_add_rcu(&proto->node, &snap_list);
	}
out:
	spin_unlock_bh(&snap_lock);
	synchronize_net();
	return proto;
}

void unregister_snap_client(datalink_proto *proto)
{
	spin_lock_bh(&snap_lock);
	list_del_rcu(&proto->node);
	spin_unlock_bh(&snap_lock);
	// Receivers may still be using the unlinked entry, so it is freed only after they have left.
	synchronize_net();
	kfree(proto);
}

int __init snap_init(void)
{
	snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
	if (!snap_sap) {
		printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
		return -EBUSY;
	}
	return 0;
}

} // extern "C"

module_init(snap_init);
