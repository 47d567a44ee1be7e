// Spanning-tree and GARP frames on SAP 0x42, handed to the record of
// their group address.
#include "net/llc.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/rcupdate.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

// Shares one LLC service access point between a plain spanning-tree protocol and up to sixteen
// GARP protocols. Registration publishes a record in a slot and opens the access point for the
// first one; stp_pdu_rcv picks the slot from the destination address and calls the record's rcv.
// The mutex serialises writers, while receivers read the slots without it.
constexpr u8 GARP_ADDR_MIN = 0x20;
constexpr u8 GARP_ADDR_MAX = 0x2F;
constexpr int GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN;

const stp_proto *garp_protos[GARP_ADDR_RANGE + 1];
const stp_proto *stp_proto_plain;
llc_sap *sap;
unsigned int sap_registered;
DEFINE_MUTEX(stp_proto_mutex);

bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }

int stp_pdu_rcv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	const u8 *pdu = skb->head + skb->network_header;
	const auto *eh = (const ethhdr *)(skb->head + skb->mac_header);
	const stp_proto *proto;
	if (pdu[0] != LLC_SAP_BSPAN || pdu[1] != LLC_SAP_BSPAN || pdu[2] != 0x03)
		goto err;
	if (eh->h_dest[5] >= GARP_ADDR_MIN && eh->h_dest[5] <= GARP_ADDR_MAX) {
		// The slot depends on the last address byte alone: 0x21 gives slot 1, 0x2F gives slot 15.
		// The whole address is therefore compared before the frame is delivered.
		proto = __atomic_load_n(&garp_protos[eh->h_dest[5] - GARP_ADDR_MIN], __ATOMIC_ACQUIRE);
		if (proto && memcmp(eh->h_dest, proto->group_address, ETH_ALEN))
			goto err;
	} else {
		proto = __atomic_load_n(&stp_proto_plain, __ATOMIC_ACQUIRE);
	}
	if (!proto)
		goto err;
	proto->rcv(proto, skb, dev);
	return 0;
err:
	kfree_skb(skb);
	return 0;
}

} // namespace

extern "C" {

int stp_proto_register(const stp_proto *proto)
{
	int err = 0;
	bool plain = is_zero_ether_addr(proto->group_address);
	// A GARP record's slot comes from its address: it must have one.
	if (!plain && (proto->group_address[5] < GARP_ADDR_MIN || proto->group_address[5] > GARP_ADDR_MAX))
		return -EINVAL;
	mutex_lock(&stp_proto_mutex);
	if (sap_registered++ == 0) {
		sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
		if (!sap) {
			// Back to zero, so that the next registration tries to open the access point again.
			sap_registered = 0;
			err = -ENOMEM;
			goto out;
		}
	}
	if (plain)
		__atomic_store_n(&stp_proto_plain, proto, __ATOMIC_RELEASE);
	else
		__atomic_store_n(&garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto, __ATOMIC_RELEASE);
out:
	mutex_unlock(&stp_proto_mutex);
	return err;
}

void stp_proto_unregister(const stp_proto *proto)
{
	mutex_lock(&stp_proto_mutex);
	if (is_zero_ether_addr(proto->group_address))
		__atomic_store_n(&stp_proto_plain, nullptr, __ATOMIC_RELEASE);
	else
		__atomic_store_n(&garp_protos[proto->group_address[5] - GARP_ADDR_MIN], nullptr, __ATOMIC_RELEASE);
	// Receivers that loaded the old pointer under RCU finish before the access point is let go and
	// the caller regains its record.
	synchronize_rcu();
	if (--sap_registered == 0)
		llc_sap_put(sap);
	mutex_unlock(&stp_proto_mutex);
}

} // extern "C"
