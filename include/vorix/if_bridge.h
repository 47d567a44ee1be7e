/*
 * Fixes the binary interface for bridge control between the kernel and user programs: request
 * numbers and command words going in, fixed-layout records coming out. Both sides are compiled
 * separately, so the assertions stop the build if a record's size or a checked offset moves.
 */
#pragma once
// The bridge's user-visible numbers and records: the legacy socket and
// device ioctls, their command words, the information records they copy
// out, the forwarding-table record and the port states. Plain C: shared
// with the guest test programs.
#include "vorix/types.h"
#ifndef __cplusplus
// C++ has static_assert as a keyword; mapping it to _Static_assert lets the same checks compile as
// C.
#define static_assert _Static_assert
#endif

#define SIOCGIFBR 0x8940
#define SIOCSIFBR 0x8941
#define SIOCBRADDBR 0x89a0
#define SIOCBRDELBR 0x89a1
#define SIOCBRADDIF 0x89a2
#define SIOCBRDELIF 0x89a3
#define SIOCDEVPRIVATE 0x89f0

#define BRCTL_VERSION 1
#define BRCTL_GET_VERSION 0
#define BRCTL_GET_BRIDGES 1
#define BRCTL_ADD_BRIDGE 2
#define BRCTL_DEL_BRIDGE 3
#define BRCTL_ADD_IF 4
#define BRCTL_DEL_IF 5
#define BRCTL_GET_BRIDGE_INFO 6
#define BRCTL_GET_PORT_LIST 7
#define BRCTL_SET_BRIDGE_FORWARD_DELAY 8
#define BRCTL_SET_BRIDGE_HELLO_TIME 9
#define BRCTL_SET_BRIDGE_MAX_AGE 10
#define BRCTL_SET_AGEING_TIME 11
#define BRCTL_SET_GC_INTERVAL 12
#define BRCTL_GET_PORT_INFO 13
#define BRCTL_SET_BRIDGE_STP_STATE 14
#define BRCTL_SET_BRIDGE_PRIORITY 15
#define BRCTL_SET_PORT_PRIORITY 16
#define BRCTL_SET_PATH_COST 17
#define BRCTL_GET_FDB_ENTRIES 18

// Consecutive values, not bits, so compare them for equality. Their order is no ranking either:
// blocking (4) lies above forwarding (3).
#define BR_STATE_DISABLED 0
#define BR_STATE_LISTENING 1
#define BR_STATE_LEARNING 2
#define BR_STATE_FORWARDING 3
#define BR_STATE_BLOCKING 4

// Routing-netlink attribute carrying a port's state in family 7 link
// messages.
#define IFLA_BR_PORT_STATE 12
#define AF_BRIDGE 7

// The bridge interface's private flag.
#define IFF_EBRIDGE 0x2

// Two u64 and seven u32 fields end at 44, and the four single bytes fill up to 48, where
// ageing_time starts. Six u32 fields then end at 72, a multiple of 8, so there is no hidden
// padding.
struct __bridge_info {
	u64 designated_root;
	u64 bridge_id;
	u32 root_path_cost;
	u32 max_age;
	u32 hello_time;
	u32 forward_delay;
	u32 bridge_max_age;
	u32 bridge_hello_time;
	u32 bridge_forward_delay;
	u8 topology_change;
	u8 topology_change_detected;
	u8 root_port;
	u8 stp_enabled;
	u32 ageing_time;
	u32 gc_interval;
	u32 hello_timer_value;
	u32 tcn_timer_value;
	u32 topology_change_timer_value;
	u32 gc_timer_value;
};
static_assert(sizeof(struct __bridge_info) == 72, "bridge information record");
static_assert(__builtin_offsetof(struct __bridge_info, ageing_time) == 48, "bridge information record");

struct __port_info {
	u64 designated_root;
	u64 designated_bridge;
	u16 port_id;
	u16 designated_port;
	u32 path_cost;
	u32 designated_cost;
	u8 state;
	u8 top_change_ack;
	u8 config_pending;
	// Fourth of the single bytes after offset 28; it puts message_age_timer_value at 32.
	u8 unused0;
	u32 message_age_timer_value;
	u32 forward_delay_timer_value;
	u32 hold_timer_value;
	// Takes the record from 44 to 48 bytes, the multiple of 8 its u64 fields call for, as a named
	// field instead of implicit padding.
	u32 unused1;
};
static_assert(sizeof(struct __port_info) == 48, "port information record");
static_assert(__builtin_offsetof(struct __port_info, message_age_timer_value) == 32, "port information record");

// The address and two bytes fill 8, the timer ends at 12, and port_hi, pad0 and unused complete
// 16, so consecutive entries in an array stay aligned for the u32.
struct __fdb_entry {
	u8 mac_addr[6];
	u8 port_no;
	u8 is_local;
	u32 ageing_timer_value;
	u8 port_hi;
	u8 pad0;
	u16 unused;
};
static_assert(sizeof(struct __fdb_entry) == 16, "forwarding-table record");
static_assert(__builtin_offsetof(struct __fdb_entry, port_hi) == 12, "forwarding-table record");
