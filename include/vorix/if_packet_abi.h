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
#define PACKET_AUXDATA 8

#define ETH_P_ALL 0x0003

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

struct tpacket_stats {
	unsigned int tp_packets;
	unsigned int tp_drops;
};
