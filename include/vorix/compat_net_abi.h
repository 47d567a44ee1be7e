#pragma once
// The 32-bit (i386) records of the interface and route requests and of the
// multicast-filter socket options. Fixed-size fields only, so the layouts
// are the same when this is built for either word size. Plain C: shared
// with the 32-bit guest test programs.
#include "vorix/compat_abi.h"

// Interface request: a 16-byte name and a 16-byte union.
struct compat_ifmap {
	unsigned int mem_start, mem_end;
	unsigned short base_addr;
	unsigned char irq, dma, port;
	unsigned char __pad[3];
};
struct compat_ifreq {
	char ifr_name[16];
	union {
		struct {
			unsigned short sa_family;
			unsigned char sa_data[14];
		} ifr_hwaddr;
		short ifr_flags;
		int ifr_ifindex;
		int ifr_mtu;
		int ifr_qlen;
		char ifr_newname[16];
		unsigned int ifr_data;
		struct compat_ifmap ifr_map;
	};
};
VX_COMPAT_ASSERT(sizeof(struct compat_ifmap) == 16 && sizeof(struct compat_ifreq) == 32, "compat_ifreq");

struct compat_ifconf {
	int ifc_len;
	unsigned int ifc_buf;
};
VX_COMPAT_ASSERT(sizeof(struct compat_ifconf) == 8, "compat_ifconf");

// IPv4 route entry: 84 bytes, the 64-bit fields of the native entry are
// 32-bit words here.
struct compat_rtentry {
	unsigned int rt_pad1;
	unsigned char rt_dst[16], rt_gateway[16], rt_genmask[16];
	unsigned short rt_flags;
	short rt_pad2;
	unsigned int rt_pad3;
	unsigned char rt_tos, rt_class;
	short rt_pad4;
	short rt_metric;
	unsigned short __pad5;
	unsigned int rt_dev;
	unsigned int rt_mtu, rt_window;
	unsigned short rt_irtt;
	unsigned short __pad6;
};
VX_COMPAT_ASSERT(sizeof(struct compat_rtentry) == 84 && offsetof(struct compat_rtentry, rt_flags) == 52 &&
			 offsetof(struct compat_rtentry, rt_metric) == 64 && offsetof(struct compat_rtentry, rt_dev) == 68 &&
			 offsetof(struct compat_rtentry, rt_mtu) == 72 && offsetof(struct compat_rtentry, rt_irtt) == 80,
		 "compat_rtentry");

// IPv6 route message: 72 bytes, its info word 32 bits wide.
struct compat_in6_rtmsg {
	unsigned char rtmsg_dst[16], rtmsg_src[16], rtmsg_gateway[16];
	unsigned int rtmsg_type;
	unsigned short rtmsg_dst_len, rtmsg_src_len;
	unsigned int rtmsg_metric, rtmsg_info, rtmsg_flags;
	int rtmsg_ifindex;
};
VX_COMPAT_ASSERT(sizeof(struct compat_in6_rtmsg) == 72 && offsetof(struct compat_in6_rtmsg, rtmsg_info) == 60,
		 "compat_in6_rtmsg");

// Multicast-filter options (levels of the IP families): the address
// storage follows a 32-bit interface word with no padding.
#define COMPAT_MCAST_JOIN_GROUP 42
#define COMPAT_MCAST_BLOCK_SOURCE 43
#define COMPAT_MCAST_UNBLOCK_SOURCE 44
#define COMPAT_MCAST_LEAVE_GROUP 45
#define COMPAT_MCAST_JOIN_SOURCE_GROUP 46
#define COMPAT_MCAST_LEAVE_SOURCE_GROUP 47
#define COMPAT_MCAST_MSFILTER 48

struct compat_sockaddr_storage {
	unsigned short ss_family;
	unsigned char __data[126];
};
struct compat_group_req {
	unsigned int gr_interface;
	struct compat_sockaddr_storage gr_group;
};
struct compat_group_source_req {
	unsigned int gsr_interface;
	struct compat_sockaddr_storage gsr_group, gsr_source;
};
// The header of a source filter; the sources follow it.
struct compat_group_filter_head {
	unsigned int gf_interface;
	struct compat_sockaddr_storage gf_group;
	unsigned int gf_fmode, gf_numsrc;
};
VX_COMPAT_ASSERT(sizeof(struct compat_group_req) == 132 && sizeof(struct compat_group_source_req) == 260 &&
			 sizeof(struct compat_group_filter_head) == 140,
		 "compat multicast records");
