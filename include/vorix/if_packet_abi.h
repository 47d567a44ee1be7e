#pragma once
// Packet sockets as user programs see them. Plain C: shared with the
// guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define SOL_PACKET 263
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_STATISTICS 6
#define PACKET_RX_RING 5
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

#define TPACKET_V1 0
#define TPACKET_V2 1
#define TP_STATUS_KERNEL 0
#define TP_STATUS_USER 1
#define TP_STATUS_COPY 2
#define TP_STATUS_LOSING 4
#define TP_STATUS_CSUMNOTREADY 8
// Transmit ring slots.
#define TP_STATUS_AVAILABLE 0
#define TP_STATUS_SEND_REQUEST 1
#define TP_STATUS_SENDING 2
#define TP_STATUS_WRONG_FORMAT 4
#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))

#define ETH_P_ALL 0x0003

// sll_pkttype of a received frame (the same values as the kernel's
// packet types).
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4

struct sockaddr_ll {
	unsigned short sll_family;
	unsigned short sll_protocol; // network byte order
	int sll_ifindex;
	unsigned short sll_hatype;
	unsigned char sll_pkttype;
	unsigned char sll_halen;
	unsigned char sll_addr[8];
};
static_assert(sizeof(struct sockaddr_ll) == 20, "sockaddr_ll");

// The address of the old whole-frame sockets (SOCK_PACKET): a device by
// name; on receive the family field carries the device's type.
struct sockaddr_pkt {
	unsigned short spkt_family;
	unsigned char spkt_device[14];
	unsigned short spkt_protocol; // network byte order
};
static_assert(sizeof(struct sockaddr_pkt) == 18, "sockaddr_pkt");

struct tpacket_stats {
	unsigned int tp_packets;
	unsigned int tp_drops;
};

// A membership request: the short form carries 8 address bytes, the long
// one up to 32.
struct packet_mreq {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[8];
};
static_assert(sizeof(struct packet_mreq) == 16, "packet_mreq");

struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
};
static_assert(sizeof(struct tpacket_req) == 16, "tpacket_req");

// The first version's slot header: an 8-byte status for 32-bit programs
// too, which get the same slots.
struct tpacket_hdr {
	unsigned long long tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned int tp_sec;
	unsigned int tp_usec;
	unsigned int tp_padding;
};
static_assert(sizeof(struct tpacket_hdr) == 32, "tpacket_hdr");

struct tpacket2_hdr {
	unsigned int tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned int tp_sec;
	unsigned int tp_nsec;
	unsigned short tp_vlan_tci;
	unsigned short tp_padding;
};
static_assert(sizeof(struct tpacket2_hdr) == 28, "tpacket2_hdr");

// The auxiliary-data control message of a receive (level SOL_PACKET).
struct tpacket_auxdata {
	unsigned int tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned short tp_vlan_tci;
	unsigned short tp_padding;
};
static_assert(sizeof(struct tpacket_auxdata) == 20, "tpacket_auxdata");
