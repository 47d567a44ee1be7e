#pragma once
// TUN/TAP devices: the ioctl requests on /dev/net/tun, the interface
// request record and flags, the packet-information and virtual-network
// headers (shared with user space), and, for the kernel, the throttle
// notifier and the head-room setting.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define TUN_MINOR 200

#define TUNSETNOCSUM 0x400454c8
#define TUNSETDEBUG 0x400454c9
#define TUNSETIFF 0x400454ca
#define TUNSETPERSIST 0x400454cb
#define TUNSETOWNER 0x400454cc
#define TUNSETLINK 0x400454cd
#define TUNSETGROUP 0x400454ce
#define TUNGETFEATURES 0x800454cf
#define TUNSETOFFLOAD 0x400454d0
#define TUNSETTXFILTER 0x400454d1
#define TUNGETIFF 0x800454d2
#define TUNGETSNDBUF 0x800454d3
#define TUNSETSNDBUF 0x400454d4

// Interface request flags (the 16-bit flags of the request record).
#define IFF_TUN 0x0001
#define IFF_TAP 0x0002
#define IFF_NO_PI 0x1000
#define IFF_ONE_QUEUE 0x2000
#define IFF_VNET_HDR 0x4000
#define IFF_TUN_EXCL 0x8000

// TUNSETOFFLOAD bits.
#define TUN_F_CSUM 0x01
#define TUN_F_TSO4 0x02
#define TUN_F_TSO6 0x04
#define TUN_F_TSO_ECN 0x08
#define TUN_F_UFO 0x10

// Packet-information header: flags in host order, protocol in network order.
#define TUN_PKT_STRIP 0x0001
struct tun_pi {
	unsigned short flags;
	unsigned short proto;
};
static_assert(sizeof(struct tun_pi) == 4, "tun_pi");

// Virtual-network header, host byte order.
#define VIRTIO_NET_HDR_F_NEEDS_CSUM 1
#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_ECN 0x80
struct virtio_net_hdr {
	unsigned char flags;
	unsigned char gso_type;
	unsigned short hdr_len;
	unsigned short gso_size;
	unsigned short csum_start;
	unsigned short csum_offset;
};
static_assert(sizeof(struct virtio_net_hdr) == 10, "virtio_net_hdr");

// TUNSETTXFILTER record, followed by count 6-byte addresses.
#define TUN_FLT_ALLMULTI 0x0001
struct tun_filter {
	unsigned short flags;
	unsigned short count;
	unsigned char addr[][6];
};
static_assert(sizeof(struct tun_filter) == 4, "tun_filter");

// The 40-byte interface request record of TUNSETIFF, TUNGETIFF and the
// socket-interface requests (a name, then flags or a socket address).
#define TUN_IFNAMSIZ 16
struct tun_ifreq {
	char ifr_name[TUN_IFNAMSIZ];
	union {
		unsigned short ifr_flags;
		struct {
			unsigned short sa_family;
			char sa_data[14];
		} ifr_hwaddr;
		char ifr_pad[24];
	};
};
static_assert(sizeof(struct tun_ifreq) == 40, "tun_ifreq");

// Throttle event codes (the low 3 bits of the event value; the rest is
// the interface's throttle count).
#define TUN_THROTTLE_EVENT 1
#define TUN_RELEASE_EVENT 2

#ifdef __KERNEL__
#include "vorix/compiler.h"
#include "vorix/types.h"

struct notifier_block;

__BEGIN_C
// Listeners run in softirq context with a transmit queue lock held, or in
// process context; they must not sleep. Register returns 0; unregister 0
// or -ENOENT, and returns only once no CPU still runs the listener.
int register_tun_notify(notifier_block *nb);
int unregister_tun_notify(notifier_block *nb);
void tun_set_encapsize(u32 size);
__END_C
#endif
