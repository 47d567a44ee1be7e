// The dual-stack diverter chain: handlers of a second protocol stack,
// newest first, asked about packets the kernel's stack does not take;
// and the platform's discovery frames, received through SNAP.
#include "net/dualstack.h"
#include "net/llc.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"

namespace {

ds_dv_hndler *ds_dv_hndler_list;
DEFINE_MUTEX(ds_dv_hndler_mutex);

const unsigned char zqd_snap_id[5] = {0x02, 0x7A, 0x4E, 0x51, 0x09};
datalink_proto *zqd_datalink;

void set_vrf(sk_buff *skb) { skb->vrf = (u8)dev_net(skb->dev)->vrfid; }

int zqd_rcv(sk_buff *skb, net_device *, packet_type *, net_device *)
{
	set_vrf(skb);
	(void)inet_dualstack_handler(DS_DV_PROTO_OTHER, skb);
	kfree_skb(skb);
	return 0;
}

} // namespace

extern "C" {

int register_dualstack_diverter(ds_dv_hndler *h)
{
	mutex_lock(&ds_dv_hndler_mutex);
	bool first = !ds_dv_hndler_list;
	h->next = ds_dv_hndler_list;
	// The record is complete before this one store publishes it.
	__atomic_store_n(&ds_dv_hndler_list, h, __ATOMIC_RELEASE);
	if (first)
		zqd_datalink = register_snap_client(zqd_snap_id, zqd_rcv);
	mutex_unlock(&ds_dv_hndler_mutex);
	return 0;
}

int deregister_dualstack_diverter(ds_dv_hndler *h)
{
	mutex_lock(&ds_dv_hndler_mutex);
	ds_dv_hndler **pp;
	for (pp = &ds_dv_hndler_list; *pp; pp = &(*pp)->next)
		if (*pp == h)
			break;
	if (!*pp) {
		mutex_unlock(&ds_dv_hndler_mutex);
		return -ENOENT;
	}
	__atomic_store_n(pp, h->next, __ATOMIC_RELEASE);
	if (!ds_dv_hndler_list && zqd_datalink) {
		unregister_snap_client(zqd_datalink);
		zqd_datalink = nullptr;
	}
	mutex_unlock(&ds_dv_hndler_mutex);
	// No packet can still be inside the removed handler after this.
	synchronize_net();
	return 0;
}

int inet_dualstack_handler(int protocol, sk_buff *skb)
{
	if (!skb->dev)
		return 1;
	set_vrf(skb);
	for (ds_dv_hndler *h = __atomic_load_n(&ds_dv_hndler_list, __ATOMIC_ACQUIRE); h;
	     h = __atomic_load_n(&h->next, __ATOMIC_ACQUIRE))
		if (h->handler(protocol, skb) == 0)
			return 0;
	return 1;
}

EXPORT_SYMBOL(register_dualstack_diverter);
EXPORT_SYMBOL(deregister_dualstack_diverter);
EXPORT_SYMBOL(inet_dualstack_handler);

} // extern "C"
