// The IPv4 rule tables as user programs exchange them through the socket
// options of the IP level: rules, their match and target records, and
// the request records of each option. Machine byte order, except addresses
// and ports (network order). Plain C: shared with the guest test programs.
#pragma once
#include <stdint.h>
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define XT_FUNCTION_MAXNAMELEN 30
#define XT_EXTENSION_MAXNAMELEN 29
#define XT_TABLE_MAXNAMELEN 32
#define IFNAMSIZ_XT 16

// Socket options of level SOL_IP.
#define IPT_BASE_CTL 64
#define IPT_SO_SET_REPLACE (IPT_BASE_CTL)
#define IPT_SO_SET_ADD_COUNTERS (IPT_BASE_CTL + 1)
#define IPT_SO_SET_MAX IPT_SO_SET_ADD_COUNTERS
#define IPT_SO_GET_INFO (IPT_BASE_CTL)
#define IPT_SO_GET_ENTRIES (IPT_BASE_CTL + 1)
#define IPT_SO_GET_REVISION_MATCH (IPT_BASE_CTL + 2)
#define IPT_SO_GET_REVISION_TARGET (IPT_BASE_CTL + 3)
#define IPT_SO_GET_TAMEK_COUNTERS (IPT_BASE_CTL + 4)
#define IPT_SO_GET_MAX IPT_SO_GET_TAMEK_COUNTERS
// The original destination of a tracked (possibly translated) connection.
#define SO_ORIGINAL_DST 80

// Address translation requests: the data of the "SNAT" and "DNAT" targets.
#define IP_NAT_RANGE_MAP_IPS 0x1
#define IP_NAT_RANGE_PROTO_SPECIFIED 0x2
#define IP_NAT_RANGE_PROTO_RANDOM 0x4
#define IP_NAT_RANGE_PERSISTENT 0x8
struct nf_nat_addr_range {
	uint32_t flags;
	uint32_t min_ip, max_ip;
	uint16_t min, max;
};
static_assert(sizeof(struct nf_nat_addr_range) == 16, "nf_nat_addr_range");
struct nf_nat_range_set {
	uint32_t rangesize;
	struct nf_nat_addr_range range[1];
};
static_assert(sizeof(struct nf_nat_range_set) == 20, "nf_nat_range_set");

// Standard-target verdicts: -(netfilter verdict) - 1; XT_RETURN goes back
// to the calling chain.
#define XT_RETURN (-5)
#define XT_CONTINUE 0xFFFFFFFF
#define XT_STANDARD_TARGET ""
#define XT_ERROR_TARGET "ERROR"

#define IPT_F_FRAG 0x01
#define IPT_F_GOTO 0x02
#define IPT_F_MASK 0x03
#define IPT_INV_VIA_IN 0x01
#define IPT_INV_VIA_OUT 0x02
#define IPT_INV_TOS 0x04
#define IPT_INV_SRCIP 0x08
#define IPT_INV_DSTIP 0x10
#define IPT_INV_FRAG 0x20
#define IPT_INV_PROTO 0x40
#define IPT_INV_MASK 0x7F

struct ipt_ip {
	uint32_t src, dst;
	uint32_t smsk, dmsk;
	char iniface[IFNAMSIZ_XT], outiface[IFNAMSIZ_XT];
	unsigned char iniface_mask[IFNAMSIZ_XT], outiface_mask[IFNAMSIZ_XT];
	uint16_t proto;
	uint8_t flags;
	uint8_t invflags;
};
static_assert(sizeof(struct ipt_ip) == 84, "ipt_ip");

// Packets and bytes, and both again as of the last counter-delta report.
struct xt_counters {
	uint64_t pcnt, bcnt;
	uint64_t pcnt_last, bcnt_last;
};
static_assert(sizeof(struct xt_counters) == 32, "layout");
#ifdef __cplusplus
using xt_rule_counters = xt_counters;
#endif

struct xt_match;
struct xt_target;

struct xt_entry_match {
	union {
		struct {
			uint16_t match_size;
			char name[XT_EXTENSION_MAXNAMELEN];
			uint8_t revision;
		} user;
		struct {
			uint16_t match_size;
			struct xt_match *match;
		} kernel;
		uint16_t match_size;
	} u;
	unsigned char data[0];
};
static_assert(sizeof(struct xt_entry_match) == 32, "layout");
#ifdef __cplusplus
using ipt_rule_match = xt_entry_match;
#endif

struct xt_entry_target {
	union {
		struct {
			uint16_t target_size;
			char name[XT_EXTENSION_MAXNAMELEN];
			uint8_t revision;
		} user;
		struct {
			uint16_t target_size;
			struct xt_target *target;
		} kernel;
		uint16_t target_size;
	} u;
	unsigned char data[0];
};
static_assert(sizeof(struct xt_entry_target) == 32, "layout");
#ifdef __cplusplus
using ipt_rule_target = xt_entry_target;
#endif

struct xt_standard_target {
	struct xt_entry_target target;
	int verdict;
};
struct xt_error_target {
	struct xt_entry_target target;
	char errorname[XT_FUNCTION_MAXNAMELEN];
};

// A 32-bit program sees match and target data rounded to 4 bytes and no
// padding before the rules of a request; the kernel converts.
#if defined(__i386__)
#define XT_ALIGN(s) (((s) + 3u) & ~3u)
#define XT_ABI_PAD(name)
#define XT_ABI_SIZE(native, i386) (i386)
#else
#define XT_ALIGN(s) (((s) + 7u) & ~7u)
#define XT_ABI_PAD(name) uint32_t name;
#define XT_ABI_SIZE(native, i386) (native)
#endif

struct ipt_entry {
	struct ipt_ip ip;
	uint32_t nfcache;
	uint16_t target_offset;
	uint16_t next_offset;
	uint32_t comefrom;
	struct xt_counters counters;
	uint8_t log_flag;
	uint8_t report_hook;
	uint16_t rule_group;
	uint32_t rule_id;
	unsigned char elems[0];
};
static_assert(sizeof(struct ipt_entry) == 136, "layout");
static_assert(__builtin_offsetof(struct ipt_entry, counters) == 96, "layout");
static_assert(__builtin_offsetof(struct ipt_entry, log_flag) == 128, "layout");
#ifdef __cplusplus
using ipt_rule = ipt_entry;
#endif

struct ipt_getinfo {
	char name[XT_TABLE_MAXNAMELEN];
	uint32_t valid_hooks;
	uint32_t hook_entry[5];
	uint32_t underflow[5];
	uint32_t num_entries;
	uint32_t size;
};
static_assert(sizeof(struct ipt_getinfo) == 84, "layout");
#ifdef __cplusplus
using ipt_info_request = ipt_getinfo;
#endif

struct ipt_replace {
	char name[XT_TABLE_MAXNAMELEN];
	uint32_t valid_hooks;
	uint32_t num_entries;
	uint32_t size;
	uint32_t hook_entry[5];
	uint32_t underflow[5];
	uint32_t num_counters;
	struct xt_counters *counters;
	struct ipt_entry entries[0];
};
static_assert(sizeof(struct ipt_replace) == XT_ABI_SIZE(96, 92), "layout");
static_assert(__builtin_offsetof(struct ipt_replace, counters) == 88, "layout");
#ifdef __cplusplus
using ipt_replace_request = ipt_replace;
#endif

struct ipt_get_entries {
	char name[XT_TABLE_MAXNAMELEN];
	uint32_t size;
	XT_ABI_PAD(pad)
	struct ipt_entry entrytable[0];
};
static_assert(sizeof(struct ipt_get_entries) == XT_ABI_SIZE(40, 36), "layout");
#ifdef __cplusplus
using ipt_rules_request = ipt_get_entries;
#endif

struct xt_counters_info {
	char name[XT_TABLE_MAXNAMELEN];
	uint32_t num_counters;
	XT_ABI_PAD(pad)
	struct xt_counters counters[0];
};
static_assert(sizeof(struct xt_counters_info) == XT_ABI_SIZE(40, 36), "layout");
#ifdef __cplusplus
using xt_counters_request = xt_counters_info;
#endif

struct xt_get_revision {
	char name[XT_EXTENSION_MAXNAMELEN];
	uint8_t revision;
};
static_assert(sizeof(struct xt_get_revision) == 30, "layout");
#ifdef __cplusplus
using xt_revision_request = xt_get_revision;
#endif

struct ipt_counter_deltas {
	char name[XT_TABLE_MAXNAMELEN];
	uint32_t num;
	uint32_t count;
	uint32_t start;
	uint32_t hook;
};
static_assert(sizeof(struct ipt_counter_deltas) == 48, "layout");

struct ipt_counter_delta {
	uint32_t rule_id;
	uint16_t rule_group;
	uint16_t pad;
	uint64_t pcnt;
	uint64_t bcnt;
};
static_assert(sizeof(struct ipt_counter_delta) == 24, "layout");

// Match data of "icmp", "tcp" and "udp" (ports in host order).
struct ipt_icmp {
	uint8_t type;
	uint8_t code[2];
	uint8_t invflags;
};
#define IPT_ICMP_INV 0x01
struct xt_tcp {
	uint16_t spts[2];
	uint16_t dpts[2];
	uint8_t option;
	uint8_t flg_mask;
	uint8_t flg_cmp;
	uint8_t invflags;
};
static_assert(sizeof(struct xt_tcp) == 12, "layout");
#define XT_TCP_INV_SRCPT 0x01
#define XT_TCP_INV_DSTPT 0x02
#define XT_TCP_INV_FLAGS 0x04
#define XT_TCP_INV_OPTION 0x08
#define XT_TCP_INV_MASK 0x0F
struct xt_udp {
	uint16_t spts[2];
	uint16_t dpts[2];
	uint8_t invflags;
	uint8_t pad;
};
static_assert(sizeof(struct xt_udp) == 10, "layout");
#define XT_UDP_INV_SRCPT 0x01
#define XT_UDP_INV_DSTPT 0x02
#define XT_UDP_INV_MASK 0x03

// Target data of "REJECT" and "LOG".
enum ipt_reject_with {
	IPT_ICMP_NET_UNREACHABLE,
	IPT_ICMP_HOST_UNREACHABLE,
	IPT_ICMP_PROT_UNREACHABLE,
	IPT_ICMP_PORT_UNREACHABLE,
	IPT_ICMP_ECHOREPLY,
	IPT_ICMP_NET_PROHIBITED,
	IPT_ICMP_HOST_PROHIBITED,
	IPT_TCP_RESET,
	IPT_ICMP_ADMIN_PROHIBITED
};
struct ipt_reject_info {
	uint32_t with;
};
#define IPT_LOG_TCPSEQ 0x01
#define IPT_LOG_TCPOPT 0x02
#define IPT_LOG_IPOPT 0x04
#define IPT_LOG_UID 0x08
#define IPT_LOG_MASK 0x1f
struct ipt_log_info {
	unsigned char level;
	unsigned char logflags;
	char prefix[30];
};
static_assert(sizeof(struct ipt_log_info) == 32, "layout");
