/*
 * Defines the binary messages through which user programs read and change IPv4 routes and
 * addresses. The netlink side uses small fixed headers (rtmsg, ifaddrmsg, rtnexthop) with numbered
 * attributes carrying the variable parts, while the older ioctl side passes a whole rtentry. The
 * FIB lookup service uses a single fixed record. Enumerator positions are part of the interface,
 * so a new value can go only at the end of a list.
 */
#pragma once
// IPv4 route and address messages, route ioctls and the FIB lookup
// service as user programs see them. Plain C: shared with the guest tests.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

// Route types.
enum {
	RTN_UNSPEC,
	RTN_UNICAST,
	RTN_LOCAL,
	RTN_BROADCAST,
	RTN_ANYCAST,
	RTN_MULTICAST,
	RTN_BLACKHOLE,
	RTN_UNREACHABLE,
	RTN_PROHIBIT,
	RTN_THROW,
	RTN_NAT,
	RTN_XRESOLVE,
	// A sentinel that follows the last type: it is 12 here, which makes RTN_MAX 11, the highest
	// valid type.
	__RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)

// Larger numbers mean nearer destinations, from anywhere (0) to this host (254); RT_SCOPE_NOWHERE
// marks a destination that does not exist.
#define RT_SCOPE_UNIVERSE 0
#define RT_SCOPE_SITE 200
#define RT_SCOPE_LINK 253
#define RT_SCOPE_HOST 254
#define RT_SCOPE_NOWHERE 255

#define RT_TABLE_UNSPEC 0
#define RT_TABLE_COMPAT 252
#define RT_TABLE_DEFAULT 253
#define RT_TABLE_MAIN 254
#define RT_TABLE_LOCAL 255

#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTM_F_EQUALIZE 0x400

struct rtmsg {
	unsigned char rtm_family;
	unsigned char rtm_dst_len;
	unsigned char rtm_src_len;
	unsigned char rtm_tos;
	unsigned char rtm_table;
	unsigned char rtm_protocol;
	unsigned char rtm_scope;
	unsigned char rtm_type;
	unsigned int rtm_flags;
};
static_assert(sizeof(struct rtmsg) == 12, "rtmsg");

// Route attributes; RTA_METRICS (8) and RTA_CACHEINFO (12) come with the
// shared routing-netlink helpers.
#define RTA_UNSPEC 0
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
#define RTA_MULTIPATH 9
#define RTA_FLOW 11
#define RTA_TABLE 16
// An upper bound on attribute numbers, so a table indexed by attribute needs 19 entries, 0 to 18.
#define RTA_ROUTE_MAX 18

#define RTNH_F_DEAD 0x01
#define RTNH_F_PERVASIVE 0x02
#define RTNH_F_ONLINK 0x04

// RTA_MULTIPATH holds a run of these. rtnh_len counts this header plus the attributes that follow
// it, so it is also the step to the next hop and must be at least 8.
struct rtnexthop {
	unsigned short rtnh_len;
	unsigned char rtnh_flags;
	unsigned char rtnh_hops;
	int rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8, "rtnexthop");

// Metrics (types of the attributes nested in RTA_METRICS).
enum {
	RTAX_UNSPEC,
	// Its value is a bit mask indexed by the other metric numbers: locking RTAX_MTU (2) sets 1 <<
	// 2.
	RTAX_LOCK,
	RTAX_MTU,
	RTAX_WINDOW,
	RTAX_RTT,
	RTAX_RTTVAR,
	RTAX_SSTHRESH,
	RTAX_CWND,
	RTAX_ADVMSS,
	RTAX_REORDERING,
	RTAX_HOPLIMIT,
	RTAX_INITCWND,
	RTAX_FEATURES,
	RTAX_RTO_MIN,
};

// Addresses.
struct ifaddrmsg {
	unsigned char ifa_family;
	unsigned char ifa_prefixlen;
	unsigned char ifa_flags;
	unsigned char ifa_scope;
	unsigned int ifa_index;
};
static_assert(sizeof(struct ifaddrmsg) == 8, "ifaddrmsg");

enum {
	IFA_UNSPEC,
	// On a point-to-point link this is the peer's address and IFA_LOCAL the interface's own; on a
	// broadcast link the two are the same.
	IFA_ADDRESS,
	IFA_LOCAL,
	IFA_LABEL,
	IFA_BROADCAST,
	IFA_ANYCAST,
	IFA_CACHEINFO,
	IFA_MULTICAST,
	IFA_FLAGS_UNUSED,
};
// Equal to IFA_FLAGS_UNUSED, the last enumerator; the two have to move together.
#define IFA_MAX 8

#define IFA_F_SECONDARY 0x01
#define IFA_F_PERMANENT 0x80

// These are group numbers, not masks: in a legacy group bitmap, group 5 is bit 4, or 0x10.
#define RTNLGRP_IPV4_IFADDR 5
#define RTNLGRP_IPV4_ROUTE 7
#define RTNLGRP_IPV4_RULE 8

// The FIB lookup service (netlink protocol 10).
#define NETLINK_FIB_LOOKUP 10
// One record serves as both question and answer: the fl_ fields and tb_id_in describe the lookup,
// and the fields from tb_id on carry its result.
struct fib_result_nl {
	unsigned int fl_addr; // network order
	unsigned int fl_mark;
	unsigned char fl_tos;
	unsigned char fl_scope;
	unsigned char tb_id_in;
	unsigned char tb_id;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	int err;
};
static_assert(sizeof(struct fib_result_nl) == 20, "fib_result_nl");

// Route ioctls.
#define RTREQ_ADD_ROUTE 0x890b
#define RTREQ_DEL_ROUTE 0x890c
#define ROUTE_FLAG_UP 0x0001
#define ROUTE_FLAG_GATEWAY 0x0002
#define ROUTE_FLAG_HOST 0x0004
#define ROUTE_FLAG_MTU 0x0040
#define ROUTE_FLAG_WINDOW 0x0080
#define ROUTE_FLAG_IRTT 0x0100
#define ROUTE_FLAG_REJECT 0x0200

// Has the 16-byte shape of a socket address. For IPv4, data[0] and data[1] are the port and
// data[2] to data[5] the address.
struct rt_sockaddr {
	unsigned short family;
	unsigned char data[14];
};

struct rtentry {
	unsigned long rt_pad1;
	struct rt_sockaddr rt_dst;
	struct rt_sockaddr rt_gateway;
	struct rt_sockaddr rt_genmask;
	unsigned short rt_flags;
	short rt_pad2;
	unsigned long rt_pad3;
	void *rt_pad4;
	short rt_metric;
	// Only a pointer travels in the record, so the device name has to be fetched from the caller's
	// memory separately.
	char *rt_dev;
	unsigned long rt_mtu;
	unsigned long rt_window;
	unsigned short rt_irtt;
};
// True only with eight-byte longs and pointers; the offsets checked below include the padding that
// rt_pad3 and rt_dev need for alignment.
static_assert(sizeof(struct rtentry) == 120, "rtentry");
static_assert(__builtin_offsetof(struct rtentry, rt_flags) == 56, "rtentry flags");
static_assert(__builtin_offsetof(struct rtentry, rt_metric) == 80, "rtentry metric");
static_assert(__builtin_offsetof(struct rtentry, rt_dev) == 88, "rtentry dev");
static_assert(__builtin_offsetof(struct rtentry, rt_irtt) == 112, "rtentry irtt");

// ARP table ioctls.
#define ARPREQ_DELETE 0x8953
#define ARPREQ_GET 0x8954
#define ARPREQ_SET 0x8955

// Address ioctls.
#define IFREQ_SET_FLAGS 0x8914
#define IFREQ_GET_ADDR 0x8915
#define IFREQ_SET_ADDR 0x8916
#define IFREQ_GET_PEER 0x8917
#define IFREQ_SET_PEER 0x8918
#define IFREQ_GET_BROADCAST 0x8919
#define IFREQ_SET_BROADCAST 0x891a
#define IFREQ_GET_NETMASK 0x891b
#define IFREQ_SET_NETMASK 0x891c
#define IFREQ_FLUSH_ADDRS 0x892a
