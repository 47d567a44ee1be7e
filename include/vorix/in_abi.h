/*
 * Fixes the numbers and record layouts that IPv4 socket calls pass across the user boundary, so
 * changing a value, a field's order or a size breaks programs already built against them. Size
 * assertions pin several of the records, with a message because C11's _Static_assert requires one.
 * The two source filter records end in a one-element array that stands for a variable number of
 * sources, and a size macro beside each turns a source count into a byte length.
 */
#pragma once
// IPv4 socket numbers and layouts as user programs see them: protocol
// numbers, addresses, the SOL_IP options and their records. Plain C:
// shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_GRE 47
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255
#define IPPROTO_MAX 256

#define SOL_IP 0
// The level is part of an option's identity: ICMP_FILTER here and IP_TOS at SOL_IP are both 1.
#define SOL_RAW 255

#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_RECVORIGDSTADDR 20
// Same number as the option that requests it, so one switch cannot have a case for both names.
#define IP_ORIGDSTADDR IP_RECVORIGDSTADDR
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49

#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3

// The raw ICMP type filter (level SOL_RAW).
#define ICMP_FILTER 1

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
// Same bits as INADDR_BROADCAST, so a result of this value cannot be told from 255.255.255.255.
#define INADDR_NONE 0xffffffffu
// Host order, like the other INADDR_ values: convert with htonl before storing in s_addr.
#define INADDR_LOOPBACK 0x7f000001u
#define IN_LOOPBACKNET 127

// Addresses in network byte order.
struct in_addr {
	unsigned int s_addr;
};

struct sockaddr_in {
	unsigned short sin_family;
	unsigned short sin_port; // network order
	struct in_addr sin_addr;
	// Pads the 8 bytes of family, port and address to 16.
	unsigned char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in");

struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};
static_assert(sizeof(struct in_pktinfo) == 12, "in_pktinfo");

struct ip_mreq {
	struct in_addr imr_multiaddr;
	struct in_addr imr_interface;
};

// Starts with the same 8 bytes as ip_mreq, then adds the interface index.
struct ip_mreqn {
	struct in_addr imr_multiaddr;
	struct in_addr imr_address;
	int imr_ifindex;
};
static_assert(sizeof(struct ip_mreqn) == 12, "ip_mreqn");

struct ip_mreq_source {
	unsigned int imr_multiaddr;
	unsigned int imr_interface;
	unsigned int imr_sourceaddr;
};

// Source filters: the IP_MSFILTER record, its sources after the header.
struct ip_msfilter {
	unsigned int imsf_multiaddr;
	unsigned int imsf_interface;
	unsigned int imsf_fmode;
	unsigned int imsf_numsrc;
	// The first source is already counted in sizeof, which is why the size macro takes one word
	// off.
	unsigned int imsf_slist[1];
};
static_assert(sizeof(struct ip_msfilter) == 20, "ip_msfilter");
// No sources give 20 - 4 = 16 bytes, three give 28.
#define IP_MSFILTER_SIZE(numsrc) (sizeof(struct ip_msfilter) - sizeof(unsigned int) + (numsrc) * sizeof(unsigned int))

// The family-independent MCAST_* records: addresses in 128-byte storage
// aligned to 8, so 4 bytes of padding follow the interface word.
struct mcast_sockaddr_storage {
	unsigned short ss_family;
	char __data[126];
} __attribute__((aligned(8)));
struct group_req {
	unsigned int gr_interface;
	struct mcast_sockaddr_storage gr_group;
};
struct group_source_req {
	unsigned int gsr_interface;
	struct mcast_sockaddr_storage gsr_group;
	struct mcast_sockaddr_storage gsr_source;
};
// The mode and count fill 8 bytes, so the list starts at 8 + 128 + 8 = 144 without further
// padding.
struct group_filter {
	unsigned int gf_interface;
	struct mcast_sockaddr_storage gf_group;
	unsigned int gf_fmode;
	unsigned int gf_numsrc;
	struct mcast_sockaddr_storage gf_slist[1];
};
static_assert(sizeof(struct group_req) == 136 && sizeof(struct group_source_req) == 264 &&
		      sizeof(struct group_filter) == 272,
	      "multicast group records");
// 272 - 128 = 144 bytes of header plus 128 for each source: two sources take 400.
#define GROUP_FILTER_SIZE(numsrc) \
	(sizeof(struct group_filter) - sizeof(struct mcast_sockaddr_storage) + \
	 (numsrc) * sizeof(struct mcast_sockaddr_storage))

struct icmp_filter {
	unsigned int data;
};
