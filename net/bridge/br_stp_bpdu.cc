// BPDUs on the wire: encoding, sending through LLC and receiving from the
// shared spanning-tree receiver.
#include "net/bridge/br_private.h"
#include "net/llc.h"
#include "vorix/etherdevice.h"
#include "vorix/netfilter.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

// Turns spanning-tree BPDUs into bytes and back, and moves them between bridge ports and the LLC
// layer. Outgoing, a config BPDU is encoded into a stack buffer and a TCN comes from a constant
// one; both are wrapped in LLC and Ethernet headers and queued through netfilter. Incoming,
// br_stp_rcv checks the port, bridge state and destination under br->lock, decodes the frame and
// hands it to the protocol code with the lock still held. Both directions do nothing unless the
// bridge runs the kernel's own protocol.
constexpr unsigned CONFIG_BPDU_LEN = 35;
constexpr unsigned TCN_BPDU_LEN = 4;
constexpr u8 BPDU_TYPE_CONFIG = 0x00;
constexpr u8 BPDU_TYPE_TCN = 0x80;

// Wire times are 1/256 s.
inline void put_time(u8 *dest, int j)
{
	// Rounds down, and get_time rounds up to make good the lost fraction. Were HZ 100, 1 jiffy
	// would go out as 2 and come back as (200 + 255) / 256 = 1.
	unsigned t = (unsigned)(((unsigned long)j * 256) / HZ);
	dest[0] = (u8)(t >> 8);
	dest[1] = (u8)t;
}

inline int get_time(const u8 *src)
{
	unsigned t = ((unsigned)src[0] << 8) | src[1];
	return (int)((t * HZ + 255) / 256);
}

void br_send_bpdu(bridge_port *p, const u8 *data, unsigned length) __requires(&p->br->lock)
{
	// Three bytes of LLC header precede the BPDU. The Ethernet header's room is reserved in front,
	// so that llc_mac_hdr_init can push it without moving the data.
	sk_buff *skb = dev_alloc_skb(length + 3 + ETH_HLEN);
	if (!skb)
		return;
	skb_reserve(skb, ETH_HLEN);
	skb->dev = p->dev;
	skb->protocol = htons(ETH_P_802_2);
	u8 *llc = skb_put(skb, 3 + length);
	llc[0] = LLC_SAP_BSPAN;
	llc[1] = LLC_SAP_BSPAN;
	llc[2] = LLC_PDU_TYPE_U;
	memcpy(llc + 3, data, length);
	skb_reset_network_header(skb);
	// Until the hook takes the skb it belongs to this function, so a failed header means freeing
	// it here.
	if (llc_mac_hdr_init(skb, netdev_dev_addr_hint(p->dev), p->br->group_addr)) {
		kfree_skb(skb);
		return;
	}
	(void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, skb, nullptr, skb->dev, dev_queue_xmit);
}

} // namespace

extern "C" {

const u8 br_group_address[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// Needs room for 35 bytes in buf. Numbers go out high byte first, so a cost of 100 becomes 00 00
// 00 64; the two identifiers are byte arrays already in wire order and are copied as they are.
unsigned br_bpdu_encode_config(const br_config_bpdu *bpdu, u8 *buf)
{
	buf[0] = 0;
	buf[1] = 0;
	buf[2] = 0;
	buf[3] = BPDU_TYPE_CONFIG;
	buf[4] = (u8)((bpdu->topology_change ? 0x01 : 0) | (bpdu->topology_change_ack ? 0x80 : 0));
	memcpy(buf + 5, &bpdu->root, 8);
	buf[13] = (u8)(bpdu->root_path_cost >> 24);
	buf[14] = (u8)(bpdu->root_path_cost >> 16);
	buf[15] = (u8)(bpdu->root_path_cost >> 8);
	buf[16] = (u8)bpdu->root_path_cost;
	memcpy(buf + 17, &bpdu->bridge_id, 8);
	buf[25] = (u8)(bpdu->port_id >> 8);
	buf[26] = (u8)bpdu->port_id;
	put_time(buf + 27, bpdu->message_age);
	put_time(buf + 29, bpdu->max_age);
	put_time(buf + 31, bpdu->hello_time);
	put_time(buf + 33, bpdu->forward_delay);
	return CONFIG_BPDU_LEN;
}

// Returns 1 for a config BPDU, 2 for a TCN and 0 for anything else; bpdu is filled only for 1. A
// TCN needs just its four bytes, so padding after them does no harm.
int br_bpdu_decode(const u8 *buf, unsigned len, br_config_bpdu *bpdu)
{
	if (len < TCN_BPDU_LEN || buf[0] || buf[1] || buf[2])
		return 0;
	if (buf[3] == BPDU_TYPE_TCN)
		return 2;
	if (buf[3] != BPDU_TYPE_CONFIG || len < CONFIG_BPDU_LEN)
		return 0;
	bpdu->topology_change = (buf[4] & 0x01) ? 1 : 0;
	bpdu->topology_change_ack = (buf[4] & 0x80) ? 1 : 0;
	memcpy(&bpdu->root, buf + 5, 8);
	bpdu->root_path_cost = ((u32)buf[13] << 24) | ((u32)buf[14] << 16) | ((u32)buf[15] << 8) | buf[16];
	memcpy(&bpdu->bridge_id, buf + 17, 8);
	bpdu->port_id = (u16)((buf[25] << 8) | buf[26]);
	bpdu->message_age = get_time(buf + 27);
	bpdu->max_age = get_time(buf + 29);
	bpdu->hello_time = get_time(buf + 31);
	bpdu->forward_delay = get_time(buf + 33);
	return 1;
}

void br_send_config_bpdu(bridge_port *p, const br_config_bpdu *bpdu)
{
	if (p->br->stp_mode != BR_KERNEL_STP)
		return;
	u8 buf[CONFIG_BPDU_LEN];
	// The encoder runs while the arguments are evaluated, so buf is filled before br_send_bpdu
	// reads it.
	br_send_bpdu(p, buf, br_bpdu_encode_config(bpdu, buf));
}

void br_send_tcn_bpdu(bridge_port *p)
{
	if (p->br->stp_mode != BR_KERNEL_STP)
		return;
	static const u8 buf[TCN_BPDU_LEN] = {0, 0, 0, BPDU_TYPE_TCN};
	br_send_bpdu(p, buf, TCN_BPDU_LEN);
}

// Takes ownership of the skb and frees it on every path.
void br_stp_rcv(const stp_proto *, sk_buff *skb, net_device *dev)
{
	bridge_port *p = netdev_br_port_rcu(dev);
	if (!p || !pskb_may_pull(skb, TCN_BPDU_LEN)) {
		kfree_skb(skb);
		return;
	}
	// Only now: the pull may have moved the frame's buffer.
	const u8 *dest = ((const ethhdr *)skb_mac_header(skb))->h_dest;
	bridge *br = p->br;
	spin_lock(&br->lock);
	br_port_lock_held(br, p);
	if (br->stp_mode != BR_KERNEL_STP || !(netdev_flags_hint(br->dev) & IFF_UP) || p->state == BR_STATE_DISABLED ||
	    memcmp(dest, br->group_addr, ETH_ALEN))
		goto out;
	{
		br_config_bpdu bpdu;
		unsigned len = skb->len;
		// Four bytes are certain to be linear so far. A frame of 35 or more is pulled up to the
		// whole config BPDU; a shorter one, say 20 bytes, is passed on unpulled, because the
		// decoder then reads no further than the type byte.
		if (len >= CONFIG_BPDU_LEN && !pskb_may_pull(skb, CONFIG_BPDU_LEN))
			goto out;
		switch (br_bpdu_decode(skb->data, len < CONFIG_BPDU_LEN ? len : CONFIG_BPDU_LEN, &bpdu)) {
		case 1:
			br_received_config_bpdu(p, &bpdu);
			break;
		case 2:
			br_received_tcn_bpdu(p);
			break;
		}
	}
out:
	spin_unlock(&br->lock);
	kfree_skb(skb);
}

} // extern "C"
