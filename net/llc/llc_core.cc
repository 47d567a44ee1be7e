// LLC: the registry of service access points, reception of 802.2 frames
// with their demultiplexing by destination SAP, and sending unnumbered
// information frames.
#include "net/llc.h"
#include "net/net_namespace.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

LIST_HEAD(llc_sap_list);
DEFINE_RWLOCK(llc_sap_list_lock);

void (*llc_station_handler)(sk_buff *skb);
void (*llc_type_handlers[2])(llc_sap *sap, sk_buff *skb);

constexpr u16 ETH_P_TR_802_2 = 0x0011;
constexpr int LLC_VRF_ALLOWED = 2;

llc_sap *__llc_sap_find(unsigned char sap_value)
{
	llc_sap *sap;
	list_for_each_entry(sap, &llc_sap_list, node)
		if (sap->laddr.lsap == sap_value)
			return sap;
	return nullptr;
}

// The frame's kind by its control field: SAP or connection handler.
int llc_pdu_type(const u8 *pdu)
{
	u8 ctrl = pdu[2];
	if ((ctrl & 3) != LLC_PDU_TYPE_U)
		return LLC_DEST_CONN;
	switch (ctrl & 0xEC) {
	case 0x00: // UI
	case 0xAC: // XID
	case 0xE0: // TEST
		return LLC_DEST_SAP;
	case 0x6C: // SABME
	case 0x40: // DISC
	case 0x60: // UA
	case 0x0C: // DM
	case 0x84: // FRMR
		return LLC_DEST_CONN;
	default:
		return LLC_DEST_INVALID;
	}
}

// Takes the LLC header off (transport header after it) and trims an
// 802.2 frame to the length its 802.3 header gives.
bool llc_fixup_skb(sk_buff *skb)
{
	if (!pskb_may_pull(skb, 3))
		return false;
	u8 *pdu = skb->data;
	unsigned int llc_len = (pdu[2] & 3) == LLC_PDU_TYPE_U ? 3 : 4;
	if (!pskb_may_pull(skb, llc_len))
		return false;
	skb->network_header = (u32)(skb->data - skb->head);
	skb->transport_header = skb->network_header + llc_len;
	__skb_pull(skb, llc_len);
	if (skb->protocol == htons(ETH_P_802_2)) {
		auto *eth = (ethhdr *)(skb->head + skb->mac_header);
		int data_size = (int)ntohs(eth->h_proto) - (int)llc_len;
		if (data_size < 0 || (int)skb->len < data_size)
			return false;
		// A receive checksum over the fill bytes no longer matches the data.
		if ((int)skb->len > data_size && skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (pskb_trim(skb, (unsigned)data_size))
			return false;
	}
	return true;
}

packet_type llc_packet_type = {
	.type = __builtin_bswap16(ETH_P_802_2),
	.dev = nullptr,
	.func = llc_rcv,
	.tap_owner = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

packet_type llc_tr_packet_type = {
	.type = __builtin_bswap16(ETH_P_TR_802_2),
	.dev = nullptr,
	.func = llc_rcv,
	.tap_owner = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

} // namespace

extern "C" {

llc_sap *llc_sap_open(unsigned char lsap, llc_rcv_func func)
{
	llc_sap *sap = nullptr;
	write_lock_bh(&llc_sap_list_lock);
	if (__llc_sap_find(lsap))
		goto out;
	sap = (llc_sap *)kzalloc(sizeof(*sap), GFP_ATOMIC);
	if (!sap)
		goto out;
	sap->state = LLC_SAP_STATE_ACTIVE;
	atomic_set(&sap->refcnt, 1);
	rwlock_init(&sap->sk_list.lock);
	sap->laddr.lsap = lsap;
	sap->rcv_func = func;
	list_add_tail(&sap->node, &llc_sap_list);
out:
	write_unlock_bh(&llc_sap_list_lock);
	return sap;
}

void llc_sap_close(llc_sap *sap)
{
	read_lock_bh(&sap->sk_list.lock);
	bool busy = sap->sk_list.first;
	read_unlock_bh(&sap->sk_list.lock);
	if (busy)
		printk(KERN_WARNING "llc_sap_close: sockets still open on SAP %02X\n", sap->laddr.lsap);
	write_lock_bh(&llc_sap_list_lock);
	list_del(&sap->node);
	write_unlock_bh(&llc_sap_list_lock);
	kfree(sap);
}

void llc_sap_put(llc_sap *sap)
{
	if (atomic_dec_and_test(&sap->refcnt))
		llc_sap_close(sap);
}

llc_sap *llc_sap_find(unsigned char sap_value)
{
	read_lock_bh(&llc_sap_list_lock);
	llc_sap *sap = __llc_sap_find(sap_value);
	// A record whose last reference is gone is being closed: it stays
	// listed until llc_sap_close takes the write lock.
	if (sap && !atomic_inc_not_zero(&sap->refcnt))
		sap = nullptr;
	read_unlock_bh(&llc_sap_list_lock);
	return sap;
}

void llc_add_pack(int type, void (*handler)(llc_sap *sap, sk_buff *skb))
{
	if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
		llc_type_handlers[type - 1] = handler;
}

void llc_remove_pack(int type)
{
	if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
		llc_type_handlers[type - 1] = nullptr;
}

void llc_set_station_handler(void (*handler)(sk_buff *skb)) { llc_station_handler = handler; }

int llc_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
	struct net *net = dev_net(dev);
	// This platform's LLC serves the initial namespace and VRF 2 only.
	if (net != &init_net && net->vrfid != LLC_VRF_ALLOWED)
		goto drop;
	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!nskb)
			return 0;
		skb = nskb;
	}
	if (!llc_fixup_skb(skb))
		goto drop;
	{
		const u8 *pdu = skb->head + skb->network_header;
		u8 dsap = pdu[0];
		if (dsap == 0) {
			if (!llc_station_handler)
				goto drop;
			llc_station_handler(skb);
			return 0;
		}
		llc_sap *sap = llc_sap_find(dsap);
		if (!sap)
			goto drop;
		if (sap->rcv_func) {
			sk_buff *cskb = skb_clone(skb, GFP_ATOMIC);
			if (cskb)
				sap->rcv_func(cskb, dev, pt, orig_dev);
		}
		int dest = llc_pdu_type(pdu);
		void (*rcv)(llc_sap *, sk_buff *) = dest ? llc_type_handlers[dest - 1] : nullptr;
		if (rcv)
			rcv(sap, skb);
		else
			kfree_skb(skb);
		llc_sap_put(sap);
		return 0;
	}
drop:
	kfree_skb(skb);
	return 0;
}

int llc_mac_hdr_init(sk_buff *skb, const unsigned char *sa, const unsigned char *da)
{
	unsigned short type = netdev_type_hint(skb->dev);
	switch (type) {
	case ARPHRD_ETHER:
	case ARPHRD_LOOPBACK: {
		unsigned short len = (unsigned short)skb->len;
		auto *eth = (ethhdr *)skb_push(skb, sizeof(ethhdr));
		skb->mac_header = (u32)(skb->data - skb->head);
		eth->h_proto = htons(len);
		memcpy(eth->h_dest, da, ETH_ALEN);
		memcpy(eth->h_source, sa, ETH_ALEN);
		return 0;
	}
	default:
		printk(KERN_WARNING "device type not supported: %d\n", type);
		return -EINVAL;
	}
}

int llc_build_and_send_ui_pkt(llc_sap *sap, sk_buff *skb, const unsigned char *dmac, unsigned char dsap)
{
	u8 *pdu = skb_push(skb, 3);
	pdu[0] = dsap;
	pdu[1] = sap->laddr.lsap;
	pdu[2] = 0x03;
	int rc = llc_mac_hdr_init(skb, netdev_dev_addr_hint(skb->dev), dmac);
	if (rc == 0)
		return dev_queue_xmit(skb);
	kfree_skb(skb);
	return rc;
}

int __init llc_init(void)
{
	dev_add_pack(&llc_packet_type);
	dev_add_pack(&llc_tr_packet_type);
	return 0;
}

} // extern "C"

module_init(llc_init);
