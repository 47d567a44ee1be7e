// Receive of frames whose VLAN tag the hardware stripped. This system has
// no VLAN devices, so no tag is ever matched: the frame stays on its
// device, and one tagged for a VLAN (identifier not 0) is not for this
// host.
#include "vorix/etherdevice.h"
#include "vorix/netdevice.h"

extern "C" bool vlan_hwaccel_do_receive(sk_buff **skbp)
{
	sk_buff *skb = *skbp;
	if (skb->vlan_tci & 0x0fff)
		skb->pkt_type = PACKET_OTHERHOST;
	return false;
}
