// 802.2 clients: a protocol bound to one service access point, sending
// unnumbered information frames to the same SAP on the far side.
#include "net/llc.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"

namespace {

int p8022_request(datalink_proto *dl, sk_buff *skb, const unsigned char *dest)
{
	(void)llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
	return 0;
}

} // namespace

extern "C" {

datalink_proto *register_8022_client(unsigned char type, llc_rcv_func func)
{
	auto *proto = (datalink_proto *)kmalloc(sizeof(datalink_proto), GFP_ATOMIC);
	if (!proto)
		return nullptr;
	proto->sap = llc_sap_open(type, func);
	if (!proto->sap) {
		kfree(proto);
		return nullptr;
	}
	proto->type[0] = type;
	proto->header_length = 3;
	proto->request = p8022_request;
	proto->rcvfunc = func;
	return proto;
}

void unregister_8022_client(datalink_proto *proto)
{
	llc_sap_put(proto->sap);
	kfree(proto);
}

} // extern "C"
