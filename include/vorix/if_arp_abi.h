#pragma once
// ARP packets and the ARP ioctl request as user programs see them.
// Plain C: shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

// ARP on the wire (the fixed part; addresses follow).
#define ARPHRD_NETROM 0
#define ARPHRD_ETHER 1
#define ARPHRD_AX25 3
#define ARPHRD_IEEE802 6
#define ARPHRD_DLCI 15
#define ARPHRD_INFINIBAND 32
#define ARPHRD_FDDI 774
#define ARPHRD_IEEE802_TR 800
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2
struct arphdr {
	unsigned short ar_hrd;
	unsigned short ar_pro;
	unsigned char ar_hln;
	unsigned char ar_pln;
	unsigned short ar_op;
};
static_assert(sizeof(struct arphdr) == 8, "arphdr");

// The ARP ioctl request.
#define ATF_COM 0x02
#define ATF_PERM 0x04
#define ATF_PUBL 0x08
#define ATF_USETRAILERS 0x10
#define ATF_NETMASK 0x20
#define ATF_DONTPUB 0x40
struct arpreq_sockaddr {
	unsigned short sa_family;
	char sa_data[14];
};
struct arpreq {
	struct arpreq_sockaddr arp_pa;
	struct arpreq_sockaddr arp_ha;
	int arp_flags;
	struct arpreq_sockaddr arp_netmask;
	char arp_dev[16];
};
static_assert(sizeof(struct arpreq) == 68, "arpreq");
