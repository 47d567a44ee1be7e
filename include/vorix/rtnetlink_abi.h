/*
 * Fixes the numbers and record layouts that cross the user-kernel boundary in routing-netlink
 * messages. A link message is an ifinfomsg followed by attributes, each headed by an rtattr and
 * typed by an IFLA_ value; IFLA_LINKINFO and IFLA_VFINFO_LIST nest further attributes that have
 * numberings of their own. Existing values and field order must stay put, so a new enumerator goes
 * just before its __..._MAX sentinel. The size assertions stop the build, in C and C++ alike, when
 * a checked struct changes size.
 */
#pragma once
// Routing-netlink messages and interface flags as user programs see them.
// Plain C: shared with the guest test programs.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define IFNAMSIZ 16
#define IFALIASZ 256

#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
// From this bit on a flag no longer fits in 16 bits; ifi_flags is 32 bits wide and carries them
// all.
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000
#define IFF_VOLATILE \
	(IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING | \
	 IFF_LOWER_UP | IFF_DORMANT)

#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NONE 0xfffe

#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38
#define RTM_NEWTCLASS 40
#define RTM_DELTCLASS 41
#define RTM_GETTCLASS 42
#define RTM_NEWTFILTER 44
#define RTM_DELTFILTER 45
#define RTM_GETTFILTER 46
#define RTM_MAX 83
// Types come in groups of four from RTM_BASE, the low two bits giving the operation: 0 new, 1
// delete, 2 get, 3 set. So 83 + 1 - 16 is 68 types, and 68 >> 2 is 17 families.
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTM_NR_FAMILIES (RTM_NR_MSGTYPES >> 2)

#define RTNLGRP_NONE 0
#define RTNLGRP_LINK 1
#define RTNLGRP_NEIGH 3
#define RTNLGRP_TC 4
#define RTNLGRP_MAX 22
// A bit mask, not a group number: group n has bit 1 << (n - 1), so the two agree for group 1,
// while group 3 would be mask 4.
#define RTMGRP_LINK 1

struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned int ifi_flags;
	unsigned int ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16, "ifinfomsg");

struct rtgenmsg {
	unsigned char rtgen_family;
};

// Attributes: as the netlink attribute header.
struct rtattr {
	unsigned short rta_len;
	unsigned short rta_type;
};

enum {
	IFLA_UNSPEC,
	IFLA_ADDRESS,
	IFLA_BROADCAST,
	IFLA_IFNAME,
	IFLA_MTU,
	IFLA_LINK,
	IFLA_QDISC,
	IFLA_STATS,
	IFLA_COST,
	IFLA_PRIORITY,
	IFLA_MASTER,
	IFLA_WIRELESS,
	IFLA_PROTINFO,
	IFLA_TXQLEN,
	IFLA_MAP,
	IFLA_WEIGHT,
	IFLA_OPERSTATE,
	IFLA_LINKMODE,
	IFLA_LINKINFO,
	IFLA_NET_NS_PID,
	IFLA_NET_NS_VRFID,
	IFLA_IFALIAS,
	IFLA_NUM_VF,
	IFLA_VF_UNUSED,
	IFLA_NUM_VFINFO,
	IFLA_VFINFO_LIST,
	__IFLA_MAX
};
// The highest valid type, 25 here; a table indexed by type needs IFLA_MAX + 1 slots.
#define IFLA_MAX (__IFLA_MAX - 1)

enum {
	IF_OPER_UNKNOWN,
	IF_OPER_NOTPRESENT,
	IF_OPER_DOWN,
	IF_OPER_LOWERLAYERDOWN,
	IF_OPER_TESTING,
	IF_OPER_DORMANT,
	IF_OPER_UP,
};

struct rtnl_link_stats {
	// 23 counters of 32 bits make the 92 bytes; the byte counts wrap after 4 GiB.
	unsigned int rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
		multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
		rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
		tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(struct rtnl_link_stats) == 92, "rtnl_link_stats");

struct rtnl_link_ifmap {
	unsigned long long mem_start;
	unsigned long long mem_end;
	unsigned long long base_addr;
	unsigned short irq;
	unsigned char dma;
	unsigned char port;
};
// The fields take 28 bytes and eight-byte alignment adds four of tail padding, which has to be
// zeroed before a copy to user space.
static_assert(sizeof(struct rtnl_link_ifmap) == 32, "rtnl_link_ifmap");

// Nested in IFLA_LINKINFO: the link kind, its own data and statistics.
enum {
	IFLA_INFO_UNSPEC,
	IFLA_INFO_KIND,
	IFLA_INFO_DATA,
	IFLA_INFO_XSTATS,
	__IFLA_INFO_MAX
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

// IFLA_VFINFO_LIST holds IFLA_VF_INFO entries, each with settings for one
// virtual function of the device.
enum { IFLA_VF_INFO_UNSPEC, IFLA_VF_INFO };
enum { IFLA_VF_UNSPEC, IFLA_VF_MAC, IFLA_VF_VLAN, IFLA_VF_TX_RATE };

// Route attributes families share through the routing-netlink helpers.
#define RTA_METRICS 8
#define RTA_CACHEINFO 12
#define RTAX_MAX 13

// The cache information of a route (RTA_CACHEINFO): times in 1/100 s.
struct rta_cacheinfo {
	unsigned int rta_clntref;
	unsigned int rta_lastuse;
	int rta_expires;
	unsigned int rta_error;
	unsigned int rta_used;
	unsigned int rta_id;
	unsigned int rta_ts;
	unsigned int rta_tsage;
};
static_assert(sizeof(struct rta_cacheinfo) == 32, "rta_cacheinfo");
