/*
 * Joins received frames to the protocols that want them. An llc_sap pairs one access point number
 * with a receive function; a datalink_proto puts an 802.2 or SNAP client on top of a sap, with its
 * own receive and request functions. Spanning-tree and GARP users register an stp_proto instead,
 * which carries a group address. What is opened or registered here has a matching close or
 * unregister call.
 */
#pragma once
// IEEE 802.2 LLC: service access points, reception and unnumbered-frame
// sending, the 802.2 and SNAP client layers and the spanning-tree / GARP
// demultiplexer.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct sk_buff;
struct net_device;
struct packet_type;

#define LLC_SAP_STATE_ACTIVE 2
#define LLC_SAP_SNAP 0xAA
#define LLC_SAP_BSPAN 0x42
#define LLC_PDU_TYPE_U 3
#define LLC_DEST_SAP 1
#define LLC_DEST_CONN 2
#define LLC_DEST_INVALID 0

typedef int (*llc_rcv_func)(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);

struct llc_sap {
	unsigned char state;
	atomic_t refcnt;
	llc_rcv_func rcv_func;
	struct {
		unsigned char lsap;
	} laddr;
	list_head node;
	// The list head may be read with the lock held shared, but changing it needs the lock held for
	// writing.
	struct {
		rwlock_t lock;
		void *first __guarded_by(lock);
	} sk_list;
};

struct datalink_proto {
	// Room for either kind of client: an 802.2 type is a single byte, while a SNAP identifier
	// takes five, three for the organization and two for the protocol.
	unsigned char type[8];
	llc_sap *sap;
	unsigned short header_length;
	llc_rcv_func rcvfunc;
	int (*request)(datalink_proto *, sk_buff *, const unsigned char *);
	list_head node;
};

struct stp_proto {
	unsigned char group_address[6];
	// The handler is passed the registered record as its first argument, so it can reach data
	// without a global of its own.
	void (*rcv)(const stp_proto *, sk_buff *, net_device *);
	void *data;
};

__BEGIN_C
llc_sap *llc_sap_open(unsigned char lsap, llc_rcv_func func);
void llc_sap_close(llc_sap *sap);
llc_sap *llc_sap_find(unsigned char sap_value);
void llc_sap_put(llc_sap *sap);
void llc_add_pack(int type, void (*handler)(llc_sap *sap, sk_buff *skb));
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(sk_buff *skb));
int llc_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
[[nodiscard]] int llc_mac_hdr_init(sk_buff *skb, const unsigned char *sa, const unsigned char *da);
[[nodiscard]] int llc_build_and_send_ui_pkt(llc_sap *sap, sk_buff *skb, const unsigned char *dmac, unsigned char dsap);
int llc_init(void);

datalink_proto *register_8022_client(unsigned char type, llc_rcv_func func);
void unregister_8022_client(datalink_proto *proto);

datalink_proto *register_snap_client(const unsigned char *desc, llc_rcv_func rcvfunc);
void unregister_snap_client(datalink_proto *proto);
datalink_proto *find_snap_client(const unsigned char *desc);
[[nodiscard]] int snap_init(void);

[[nodiscard]] int stp_proto_register(const stp_proto *proto);
void stp_proto_unregister(const stp_proto *proto);
__END_C
