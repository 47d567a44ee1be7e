#pragma once
// The TUN/TAP driver's own records, shared by the device core
// (drivers/net/tun.cc) and its throttle and sysfs side (tun_throttle.cc).
#include "net/sock.h"
#include "vorix/atomic.h"
#include "vorix/etherdevice.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/types.h"

struct fasync_struct;
struct tun_device;

// One per open file of /dev/net/tun.
struct tun_binding {
	atomic_t count; // uses of the binding; 0: no interface attached
	tun_device *tun;
	struct net *net;
};

#define TUN_FLT_EXACT 8
struct tap_filter {
	unsigned int count; // exact addresses in use; 0: filter off
	u32 mask[2];
	unsigned char addr[TUN_FLT_EXACT][ETH_ALEN];
};

// Private flags of a tun_device.
#define TUN_TUN_DEV 0x0001
#define TUN_TAP_DEV 0x0002
#define TUN_TYPE_MASK 0x000f
#define TUN_FASYNC 0x0010
#define TUN_NOCHECKSUM 0x0020
#define TUN_NO_PI 0x0040
#define TUN_ONE_QUEUE 0x0080
#define TUN_PERSIST 0x0100
#define TUN_VNET_HDR 0x0200

struct tun_device {
	tun_binding *binding; // null while detached; changed with the queues frozen
	u32 flags;
	uid_t owner; // (uid_t)-1: anybody
	gid_t group; // (gid_t)-1: any
	net_device *dev;
	fasync_struct *fasync;
	tap_filter txflt;
	struct socket socket;
	int throttled;
	unsigned long throttle_count;
};

struct tun_socket {
	struct sock sk;
	tun_device *tun;
};

static inline tun_device *tun_of(const net_device *dev) { return (tun_device *)netdev_priv(dev); }

__BEGIN_C
// The throttle side (drivers/net/tun_throttle.cc).
void tun_throttle_check(tun_device *tun, unsigned long depth);
void tun_release_check(tun_device *tun, unsigned long depth);
void tun_notify_attach(tun_device *tun);
void tun_notify_release(tun_device *tun);
[[nodiscard]] int tun_create_dev_files(net_device *dev);
[[nodiscard]] int tun_create_global_files(struct device *misc);
void tun_remove_global_files(struct device *misc);
// The request flags user space sees for an interface.
unsigned short tun_request_flags(const tun_device *tun);
__END_C
